// Hook lists: run orders, once-only shutdown hooks, removal, and the mount-root choice.
#include "tests/host/support/hosted.h"

#include "tests/host/support/kmem.h"

#include "core/hooks.h"
#include "core/malloc.h"

namespace {
// Shared by all the hook functions below, so one comparison checks both which hooks ran and in
// what order. SetUp empties it for each test.
std::vector<std::string> calls;

class hooks_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (kmem_map == nullptr) kmem_map_init();
    }
    void SetUp() override { calls.clear(); }
};

void note(void* arg) { calls.push_back(static_cast<const char*>(arg)); }
// The "+p" is added only for a non-null process, which lets a test see whether the run passed its
// process on to the hook.
void note_proc(proc* p, void* arg) {
    calls.push_back(std::string(static_cast<const char*>(arg)) + (p ? "+p" : ""));
}
// The reason comes before the name, so "1B" means that hook B was called with reason 1.
void note_power(int why, void* arg) { calls.push_back(std::to_string(why) + static_cast<const char*>(arg)); }
void note_device(device* d) { calls.push_back("dev" + std::to_string(reinterpret_cast<uintptr_t>(d))); }

char A[] = "A", B[] = "B", C[] = "C";

TEST_F(hooks_fixture, shutdown_hooks_run_newest_first_and_once) {
    ASSERT_NE(shutdownhook_establish(note, A), nullptr);
    hook_entry* b = shutdownhook_establish(note, B);
    ASSERT_NE(shutdownhook_establish(note, C), nullptr);
    // B is taken out of the middle, so the run must get from C to A across the gap. The second run
    // adds nothing because the first has emptied the list.
    shutdownhook_disestablish(b);
    shutdownhooks_run();
    shutdownhooks_run();
    EXPECT_EQ(calls, (std::vector<std::string>{"C", "A"}));
    EXPECT_EQ(shutdownhook_list.first, nullptr);
}

TEST_F(hooks_fixture, exec_and_exit_hooks_get_the_process_newest_first) {
    // The address is made up; note_proc compares it with null and does not read through it.
    proc* p = reinterpret_cast<proc*>(0x1234);
    hook_entry* a = exechook_establish(note_proc, A);
    hook_entry* b = exechook_establish(note_proc, B);
    hook_entry* x = exithook_establish(note_proc, C);
    exechooks_run(p);
    exithooks_run(p);
    EXPECT_EQ(calls, (std::vector<std::string>{"B+p", "A+p", "C+p"}));
    // Removal in constant time from any position.
    calls.clear();
    exechook_disestablish(b);
    // Running these hooks does not remove them, unlike the shutdown hooks, so each is
    // disestablished by hand. Only this run still finds one, A, which gets no "+p" for the null
    // process.
    exechooks_run(nullptr);
    exechook_disestablish(a);
    exechooks_run(nullptr);
    exithook_disestablish(x);
    exithooks_run(nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"A"}));
    EXPECT_EQ(exechook_list.first, nullptr);
    EXPECT_EQ(exithook_list.first, nullptr);
}

TEST_F(hooks_fixture, mount_root_hooks_call_only_the_newest_for_the_root_device) {
    // The devices are small integers used as pointers; note_device prints the number and reads
    // nothing behind it.
    auto* d1 = reinterpret_cast<device*>(1);
    auto* d2 = reinterpret_cast<device*>(2);
    ASSERT_NE(mountroothook_establish(note_device, d1), nullptr);
    ASSERT_NE(mountroothook_establish(note_device, d2), nullptr);
    ASSERT_NE(mountroothook_establish(note_device, d1), nullptr);
    device* saved = root_device;
    root_device = d1;
    // Two hooks are registered for d1 and one for d2, yet a single "dev1" is expected: the run
    // stops at the first match. The later run with no root device adds nothing.
    mountroothooks_run();
    root_device = nullptr;
    mountroothooks_run();
    root_device = saved;
    EXPECT_EQ(calls, (std::vector<std::string>{"dev1"}));
    mountroothook_destroy();
    EXPECT_EQ(mountroothook_list.first, nullptr);
}

TEST_F(hooks_fixture, power_hooks_resume_oldest_first_others_newest_first) {
    powerhook* a = powerhook_establish(note_power, A);
    powerhook* b = powerhook_establish(note_power, B);
    // Reasons 0 and 3, the two resumes, walk from the oldest hook, giving "0A", "0B". The others
    // walk from the newest, and so does 7, which is none of the named reasons.
    for (int why : {int(PWR_SUSPEND), int(PWR_RESUME), int(PWR_STANDBY), int(PWR_SOFTRESUME), 7}) powerhooks_run(why);
    EXPECT_EQ(calls, (std::vector<std::string>{"1B", "1A", "0A", "0B", "2B", "2A", "3A", "3B", "7B", "7A"}));
    calls.clear();
    powerhook* c = powerhook_establish(note_power, C);
    // The list is now C, B, A from the head. Resume starts at the tail, so removing A must move
    // the tail link to B for the next run to give "0B", "0C".
    powerhook_disestablish(a);             // the tail
    powerhooks_run(PWR_RESUME);
    powerhook_disestablish(c);             // the head
    powerhooks_run(PWR_SUSPEND);
    powerhook_disestablish(b);
    powerhooks_run(PWR_SUSPEND);
    EXPECT_EQ(calls, (std::vector<std::string>{"0B", "0C", "1B"}));
    EXPECT_EQ(powerhooks.first, nullptr);
    EXPECT_EQ(powerhooks.last, nullptr);
}

TEST_F(hooks_fixture, generic_lists_destroy_frees_every_entry) {
    hook_list l{};
    ASSERT_NE(hook_establish(&l, note_proc, A), nullptr);
    ASSERT_NE(hook_establish(&l, note_proc, B), nullptr);
    hook_run(&l, nullptr);
    hook_destroy(&l);
    // The list must be left empty and not just have its entries freed, or this run would walk
    // freed memory.
    hook_run(&l, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(l.first, nullptr);
}
TEST_F(hooks_fixture, establishing_and_removing_returns_the_memory) {
    auto cycle = [] {
        hook_entry* e[20];
        powerhook* p[20];
        for (int i = 0; i < 20; ++i) {
            e[i] = shutdownhook_establish(note, A);
            p[i] = powerhook_establish(note_power, A);
        }
        for (int i = 0; i < 20; ++i) {
            shutdownhook_disestablish(e[i]);
            powerhook_disestablish(p[i]);
        }
    };
    // The first round lets the allocator take the pages it may keep for reuse. Counting starts
    // after it, so growth over the next 100 rounds of 40 hooks means lost entries.
    cycle();
    int pages = hosted::kmem_pages_outstanding();
    for (int i = 0; i < 100; ++i) cycle();
    EXPECT_EQ(hosted::kmem_pages_outstanding(), pages);
    EXPECT_EQ(shutdownhook_list.first, nullptr);
}
}  // namespace
