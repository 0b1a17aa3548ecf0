// Autoconfiguration over a miniature table: row choice, unit numbering and the driver
// arrays, name limits, deferred steps, detach, and the bus print texts.
#include "tests/host/support/hosted.h"

#include "tests/host/support/kmem.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/autoconf.h"
#include "core/subr_autoconf.h"

namespace {

// Runs the autoconfiguration framework over a small table whose match answers the tests set
// through the priority array. Attach functions and deferred steps append to the event list, so a
// test can compare the exact order in which the framework called them. SetUp copies the constant
// rows into the working table, resets the drivers, lists and queues, and attaches root0. Each test
// then raises some priorities and calls found() to attach children below that root.
std::vector<std::string> events;
int priority[16];                          // what each row's match answers, by row index

// The row index comes from pointer subtraction, so the row passed in must lie in config_table and
// not in the constant copy. An answer of 0 means no match, and among the rest the highest wins.
int row_match(device*, cfdata* cf, void*) { return priority[cf - config_table]; }
void plain_attach(device*, device* self, void*) { events.push_back("attach " + std::string(self->dev_name)); }
int ok_detach(device*, int) { return 0; }

// The bus row: its attach offers one child, which defers a step until its own children exist.
void deferred_step(device* dev) { events.push_back("deferred " + std::string(dev->dev_name)); }
// The step is deferred on the child itself but waits for its parent: it runs once bus_attach has
// returned, not when this function does.
void child_attach(device*, device* self, void*) {
    events.push_back("attach " + std::string(self->dev_name));
    config_defer(self, deferred_step);
}
int child_print(void*, const char*) { return UNCONF; }
// The begin and end events bracket the nested config_found, which shows that the child attaches
// inside its parent's attach.
void bus_attach(device*, device* self, void* aux) {
    events.push_back("attach " + std::string(self->dev_name) + " begin");
    (void)config_found(self, aux, child_print);
    events.push_back("attach " + std::string(self->dev_name) + " end");
}

constexpr cfattach root_ca = {sizeof(device), row_match, plain_attach, ok_detach, nullptr};
// Asks for 8 bytes beyond the device record, as a driver with private data of its own would.
constexpr cfattach plain_ca = {sizeof(device) + 8, row_match, plain_attach, ok_detach, nullptr};
// Without a detach function config_detach answers EOPNOTSUPP, and a forced detach panics.
constexpr cfattach nodetach_ca = {sizeof(device), row_match, plain_attach, nullptr, nullptr};
constexpr cfattach bus_ca = {sizeof(device), row_match, bus_attach, ok_detach, nullptr};
constexpr cfattach child_ca = {sizeof(device), row_match, child_attach, ok_detach, nullptr};

// The drivers are not constant because attaching and detaching change their unit array and its
// length.
cfdriver root_cd = {nullptr, "root", DV_DULL, 0};
cfdriver first_cd = {nullptr, "first", DV_DULL, 0};
cfdriver second_cd = {nullptr, "second", DV_DULL, 0};
cfdriver star_cd = {nullptr, "st", DV_DULL, 0};
cfdriver long_cd = {nullptr, "abcdefghijklm", DV_DULL, 0};   // 13 characters
cfdriver nodetach_cd = {nullptr, "nodet", DV_DULL, 0};
cfdriver bus_cd = {nullptr, "bus", DV_DULL, 0};
cfdriver child_cd = {nullptr, "kid", DV_DULL, 0};

// The order must match the rows of the constant table below, since these values index config_table
// and priority and also name parents. R_END is 8, the index of the closing null row.
enum : int16_t { R_ROOT, R_FIRST, R_SECOND, R_STAR, R_LONG, R_NODET, R_BUS, R_CHILD, R_END };
// A parent list holds the row indexes a device may attach under and ends with -1.
constexpr int16_t at_root[] = {R_ROOT, -1};
constexpr int16_t at_bus[] = {R_BUS, -1};
constexpr int16_t none[] = {-1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const no_names[] = {nullptr};

// Fixed rows start as FSTATE_NOTFOUND and can attach once; star rows stay FSTATE_STAR and can
// attach again and again. The long-named row starts at unit 9, so that its second unit needs two
// digits.
constexpr cfdata pristine[] = {
    {&root_ca, &root_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&plain_ca, &first_cd, 0, FSTATE_NOTFOUND, any_loc, 0, at_root, no_names},
    {&plain_ca, &second_cd, 0, FSTATE_NOTFOUND, any_loc, 0, at_root, no_names},
    {&plain_ca, &star_cd, 0, FSTATE_STAR, any_loc, 0, at_root, no_names},
    {&plain_ca, &long_cd, 9, FSTATE_STAR, any_loc, 0, at_root, no_names},
    {&nodetach_ca, &nodetach_cd, 0, FSTATE_NOTFOUND, any_loc, 0, at_root, no_names},
    {&bus_ca, &bus_cd, 0, FSTATE_NOTFOUND, any_loc, 0, at_root, no_names},
    {&child_ca, &child_cd, 0, FSTATE_STAR, any_loc, 0, at_bus, no_names},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

}  // namespace

// The framework changes row states here, so SetUp refills it from the constant rows. R_END + 1
// gives 9 entries, which must equal the number of rows copied.
cfdata config_table[R_END + 1];
const int16_t config_root_table[] = {R_ROOT, -1};

// The machine's parts, as the framework calls them.
void configure() {}
std::vector<device*> registered;
void cpu_device_register(device* dev, void*) { registered.push_back(dev); }

namespace {

class autoconf_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();
        memcpy(config_table, pristine, sizeof pristine);
        // The drivers outlive a test, and some tests leave devices attached. Dropping the array
        // and its length makes unit numbers start afresh, while the name and class are kept.
        for (cfdriver* cd : {&root_cd, &first_cd, &second_cd, &star_cd, &long_cd, &nodetach_cd,
                             &bus_cd, &child_cd})
            *cd = {nullptr, cd->cd_name, cd->cd_class, 0};
        device_list.init();
        deferred_config_queue.init();
        interrupt_config_queue.init();
        config_pending = 0;
        for (int& p : priority) p = 0;
        // The root row has to match before config_root_found is called, or the fixture has no
        // parent to offer children to.
        priority[R_ROOT] = 1;
        events.clear();
        registered.clear();
        hosted::console_clear();
        // While cold is set, config_interrupts queues its steps instead of running them.
        cold = 1;
        root = config_root_found("root", nullptr);
        ASSERT_NE(root, nullptr);
        // Drops the "attach root0" event so that tests see only their own. The console text and
        // the registered list are kept, because the first test checks what attaching the root left
        // in them.
        events.clear();
    }
    void TearDown() override { cold = 0; }

    // Passes no print function, so a search that finds nothing leaves the console untouched.
    device* found() { return config_found(root, nullptr, nullptr); }
    device* root = nullptr;
};

TEST_F(autoconf_fixture, root_line_and_equal_priorities_go_to_the_earlier_row) {
    EXPECT_EQ(hosted::console_text(), "root0 (root)");
    EXPECT_EQ(root->dev_parent, nullptr);
    EXPECT_EQ(registered, std::vector<device*>{root});

    // Both rows answer 2, and a later row must be strictly higher to replace the best so far, so
    // the first one keeps the match.
    priority[R_FIRST] = priority[R_SECOND] = 2;
    device* d = found();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->dev_name, "first0");
    EXPECT_EQ(d->dev_cfdata, &config_table[R_FIRST]);
    EXPECT_EQ(config_table[R_FIRST].cf_fstate, FSTATE_FOUND);
    EXPECT_EQ(d->dev_flags, DVF_ACTIVE);
    EXPECT_EQ(first_cd.cd_devs[0], d);
    EXPECT_NE(hosted::console_text().find("first0 at root0"), std::string::npos);

    // The found row is out of the search; a strictly higher later row wins over nothing.
    priority[R_SECOND] = 1;
    d = found();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->dev_name, "second0");
    // Priority 0 everywhere: nothing attaches, and without a print function nothing prints.
    size_t len = hosted::console_text().size();
    // The two fixed rows still answer 2 and 1, but both are found and therefore skipped, and the
    // root row names no parent it could attach under.
    EXPECT_EQ(found(), nullptr);
    EXPECT_EQ(hosted::console_text().size(), len);
    EXPECT_EQ(config_root_found("nosuch", nullptr), nullptr);
    EXPECT_NE(hosted::console_text().find("root device nosuch not configured\n"), std::string::npos);
}

TEST_F(autoconf_fixture, unconfigured_child_gets_the_print_functions_text) {
    struct { int answer; const char* text; } cases[] = {
        {QUIET, "child"}, {UNCONF, "child not configured\n"}, {UNSUPP, "child unsupported\n"},
    };
    for (auto& c : cases) {
        // Static, because the print function is a plain function pointer: its lambda cannot
        // capture a local but can read a static.
        static int answer;
        answer = c.answer;
        hosted::console_clear();
        EXPECT_EQ(config_found(root, nullptr, [](void*, const char* pnp) {
                      // With no match, the print function receives the parent's name and its
                      // answer picks the text that the framework adds after "child".
                      EXPECT_STREQ(pnp, "root0");
                      printf("child");
                      return answer;
                  }),
                  nullptr);
        EXPECT_EQ(hosted::console_text(), c.text);
    }
}

TEST_F(autoconf_fixture, star_units_fill_the_lowest_free_slot_and_the_array_doubles) {
    priority[R_STAR] = 1;
    device* u[5];
    for (int i = 0; i < 3; ++i) u[i] = found();
    EXPECT_STREQ(u[2]->dev_name, "st2");
    // A star row is not marked found, which is why the same row can supply all five units.
    EXPECT_EQ(config_table[R_STAR].cf_fstate, FSTATE_STAR);
    EXPECT_EQ(config_detach(u[1], DETACH_QUIET), 0);
    // Detaching the middle unit only empties its slot; the array stays because units 0 and 2 still
    // use it.
    EXPECT_EQ(star_cd.cd_devs[1], nullptr);
    u[1] = found();                          // units 0 and 2 attached: the next is 1
    EXPECT_EQ(u[1]->dev_unit, 1);
    u[3] = found();
    EXPECT_EQ(star_cd.cd_ndevs, 4);
    u[4] = found();                          // units 0-3 fill the array of 4
    EXPECT_EQ(u[4]->dev_unit, 4);
    EXPECT_EQ(star_cd.cd_ndevs, 8);
    // Growing from 4 to 8 entries must carry over the old pointers and leave the new, unused slots
    // null, since a null slot is what marks a unit as free.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(star_cd.cd_devs[i], u[i]) << i;
    for (int i = 5; i < 8; ++i) EXPECT_EQ(star_cd.cd_devs[i], nullptr) << i;

    // The last unit gone, the array goes with it.
    hosted::console_clear();
    // Flags of 0 instead of DETACH_QUIET, so that each detach prints the line looked for next.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(config_detach(u[i], 0), 0);
    EXPECT_NE(hosted::console_text().find("st4 detached\n"), std::string::npos);
    EXPECT_EQ(star_cd.cd_devs, nullptr);
    EXPECT_EQ(star_cd.cd_ndevs, 0);
    EXPECT_EQ(device_list.count(), 1u);      // the root only
}

TEST_F(autoconf_fixture, name_of_fifteen_characters_attaches_sixteen_panics) {
    priority[R_LONG] = 1;
    // The limit counts the terminating zero: 13 letters, the digit 9 and the zero make 15. The
    // next unit is 10, whose two digits bring the total to 16, and that panics.
    device* d = found();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->dev_name, "abcdefghijklm9");
    EXPECT_EQ(hosted::expect_panic([&] { (void)found(); }), "config_attach: device name too long");
}

TEST_F(autoconf_fixture, deferred_step_runs_right_after_the_parents_attach) {
    priority[R_BUS] = 1;
    priority[R_CHILD] = 1;
    device* bus = found();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"attach bus0 begin", "attach kid0",
                                                "attach bus0 end", "deferred kid0"}));
    EXPECT_EQ(config_pending, 0);
    EXPECT_TRUE(deferred_config_queue.empty());
    // The root has no parent whose attach could be waited for, so deferring on it is refused with
    // a panic.
    EXPECT_EQ(hosted::expect_panic([&] { config_defer(root, deferred_step); }),
              "config_defer: can't defer config of a root device");
}

TEST_F(autoconf_fixture, interrupt_steps_queue_while_cold_and_run_at_once_after) {
    priority[R_FIRST] = 1;
    device* d = found();
    config_interrupts(d, deferred_step);
    EXPECT_EQ(config_pending, 1);
    EXPECT_EQ(events, std::vector<std::string>{"attach first0"});
    // Called with a null device, it runs the queued step although the parent of first0 is root0.
    config_process_deferred(interrupt_config_queue, nullptr);
    EXPECT_EQ(events.back(), "deferred first0");
    EXPECT_EQ(config_pending, 0);

    cold = 0;
    config_interrupts(d, deferred_step);
    // The three events are the attach, the step run from the queue and the step run directly.
    EXPECT_EQ(events.size(), 3u);          // ran at once
    EXPECT_EQ(config_pending, 0);
    EXPECT_TRUE(interrupt_config_queue.empty());
}

// A device detached before its deferred steps ran takes them with it, from either queue;
// the steps of other devices stay and run.
TEST_F(autoconf_fixture, detach_drops_the_steps_the_device_deferred) {
    priority[R_STAR] = 1;
    device* gone = found();
    device* kept = found();
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(kept, nullptr);
    config_interrupts(gone, deferred_step);
    config_interrupts(kept, deferred_step);
    config_interrupts(gone, deferred_step);
    config_defer(gone, deferred_step);
    // Three interrupt steps and one deferred step are pending. The last stays queued because the
    // attach of root0, the parent, is already over. Detaching st0 removes its three, so the count
    // falls from 4 to 1.
    EXPECT_EQ(config_pending, 4);
    EXPECT_EQ(config_detach(gone, DETACH_QUIET), 0);
    EXPECT_EQ(config_pending, 1);
    EXPECT_TRUE(deferred_config_queue.empty());
    config_process_deferred(interrupt_config_queue, nullptr);
    EXPECT_EQ(events.back(), "deferred st1");
    EXPECT_EQ(std::count(events.begin(), events.end(), "deferred st0"), 0);
    EXPECT_EQ(config_pending, 0);
}

TEST_F(autoconf_fixture, detach_without_a_function_is_not_supported_and_forced_panics) {
    priority[R_NODET] = 1;
    device* d = found();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(config_detach(d, 0), EOPNOTSUPP);
    EXPECT_EQ(nodetach_cd.cd_devs[0], d);    // still attached
    EXPECT_EQ(config_table[R_NODET].cf_fstate, FSTATE_FOUND);
    EXPECT_EQ(config_activate(d), EOPNOTSUPP);
    // The number in the panic text is the error from the failed detach, here EOPNOTSUPP.
    EXPECT_EQ(hosted::expect_panic([&] { (void)config_detach(d, DETACH_FORCE); }),
              "config_detach: forced detach of nodet0 failed (45)");

    // A detached fixed row is searchable again.
    priority[R_FIRST] = 1;
    device* f = found();
    EXPECT_EQ(config_detach(f, DETACH_QUIET), 0);
    EXPECT_EQ(config_table[R_FIRST].cf_fstate, FSTATE_NOTFOUND);
    // Neither the refused detach nor the quiet one may print a detach line.
    EXPECT_EQ(hosted::console_text().find("detached"), std::string::npos);
    // The other matching row is still attached and so out of the search, which leaves the freed
    // row and its unit 0.
    EXPECT_STREQ(found()->dev_name, "first0");
}

TEST_F(autoconf_fixture, private_data_smaller_than_the_device_record_panics) {
    // One byte short of the device record that every attached device must begin with. It is static
    // because the table row keeps a pointer to it.
    static const cfattach small_ca = {sizeof(device) - 1, row_match, plain_attach, nullptr, nullptr};
    // Changes only the working table; the next SetUp restores the row.
    config_table[R_FIRST].cf_attach = &small_ca;
    priority[R_FIRST] = 1;
    EXPECT_EQ(hosted::expect_panic([&] { (void)found(); }), "config_attach");
}

TEST(evcnt, attach_links_with_lengths_and_detach_unlinks) {
    evcnt a, b;
    // A nonzero start proves that attaching clears the count.
    a.ev_count = 99;
    evcnt_attach(&a, 1, nullptr, "isa", "intr");
    evcnt_attach(&b, 2, &a, "pci", "errors");
    EXPECT_EQ(a.ev_count, 0u);
    EXPECT_EQ(a.ev_grouplen, 3);
    EXPECT_EQ(b.ev_namelen, 6);
    EXPECT_EQ(b.ev_parent, &a);
    // Expects the global list to be empty beforehand, as new counters go to the tail and this one
    // must come first.
    EXPECT_EQ(evcnt_list.first, &a);
    EXPECT_EQ(evcnt_list_head::next(&a), &b);
    evcnt_detach(&a);
    EXPECT_EQ(evcnt_list.first, &b);
    // Both counters live on the stack, so they must be unlinked before the test returns or the
    // global list would point at dead memory.
    evcnt_detach(&b);
    EXPECT_TRUE(evcnt_list.empty());
}

}  // namespace
