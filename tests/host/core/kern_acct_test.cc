// Process accounting: the time encoding, turning accounting on and off through the system
// call, suspension on a nearly full file system and resumption, and the record appended at
// exit.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "core/cred.h"
#include "core/kern_acct.h"
#include "core/kern_kthread.h"
#include "core/proc.h"
#include "core/uio.h"
#include "vm/uvm_object.h"

namespace {
constexpr uint32_t UBASE = 0x10000, UPATH = 0x10000;
int threads_made;
proc watcher_record;
}  // namespace

// Files get their VM object without the VM system.
uvm_object* uvn_attach(vnode* vp, uint32_t) { return &vp->v_uobj; }

// The watcher thread is recorded, not run.
int kthread_create_named(void (*)(void*), void*, proc** out, const char*, ...) {
    ++threads_made;
    if (out != nullptr) *out = &watcher_record;
    return 0;
}

namespace {
class accounting : public ::testing::Test {
protected:
    void SetUp() override {
        hosted::user_memory_reset(UBASE, 0x1000);
        env.set_root(fs);
        fs.mkdir("/var");
        fs.mkfile("/var/acct");
        acct_init();
        threads_made = 0;
    }
    void TearDown() override { (void)acct(nullptr); }
    int acct(const char* path) {
        if (path != nullptr) memcpy(hosted::user_memory_ptr(UPATH, 256), path, strlen(path) + 1);
        sys_acct_args a{path != nullptr ? reinterpret_cast<const char*>(static_cast<uintptr_t>(UPATH)) : nullptr};
        int32_t rv[2];
        return sys_acct(curproc, &a, rv);
    }
    hosted::vfs_env env;
    hosted::memfs fs;
};
}  // namespace

TEST(acct_encoding, thirteen_bit_mantissa_base_eight_exponent) {
    struct enc_case { uint32_t sec, usec; uint16_t want; };
    const enc_case cases[] = {
        {0, 0, 0}, {1, 0, 64}, {0, 15625, 1}, {127, 984375, 8191},
        {128, 0, 8192 + 1024},
        {128, 109375, 8192 + 1025},        // 8199: its rounding bit rounds the mantissa up
        {1000000, 0, 5 * 8192 + 1953},     // 64000000 / 8^5, its rounding bit clear
    };
    for (const enc_case& c : cases)
        EXPECT_EQ(acct_encode_comp(c.sec, c.usec), c.want) << c.sec << "." << c.usec;
}

TEST_F(accounting, on_off_and_refusals) {
    EXPECT_EQ(acct(nullptr), 0) << "off when already off";
    // Opening a directory for writing is refused by the open itself.
    EXPECT_EQ(acct("/var"), EISDIR) << "a directory";
    EXPECT_EQ(acct_state, ACCT_STOP);
    fs.bavail = 50;
    ASSERT_EQ(acct("/var/acct"), 0);
    EXPECT_EQ(acct_state, ACCT_ACTIVE);
    EXPECT_EQ(threads_made, 1);
    EXPECT_EQ(fs.node("/var/acct")->opens, 1);
    EXPECT_EQ(acct(nullptr), 0);
    EXPECT_EQ(acct_state, ACCT_STOP);
    EXPECT_EQ(fs.node("/var/acct")->opens, 0) << "the file is closed again";
    // A user other than the superuser may do neither.
    curproc->p_cred->pc_ucred->cr_uid = 5;
    EXPECT_EQ(acct("/var/acct"), EPERM);
    curproc->p_cred->pc_ucred->cr_uid = 0;
}

TEST_F(accounting, suspended_while_nearly_full_then_records) {
    fs.bavail = 1;                         // 1 % free
    ASSERT_EQ(acct("/var/acct"), 0);
    EXPECT_EQ(acct_state, ACCT_SUSPENDED) << "suspended at once";
    proc* p = curproc;
    memcpy(p->p_comm, "longcommandname", 16);
    EXPECT_EQ(acct_write_record(p), 0);
    EXPECT_TRUE(fs.node("/var/acct")->data.empty()) << "nothing written while suspended";
    fs.bavail = 4;
    ASSERT_EQ(acct_check_space(), 0);
    EXPECT_EQ(acct_state, ACCT_SUSPENDED) << "4 % is not more than the resume mark";
    fs.bavail = 5;
    ASSERT_EQ(acct_check_space(), 0);
    EXPECT_EQ(acct_state, ACCT_ACTIVE);

    p->p_flag &= ~P_CONTROLT;
    p->p_acflag = 0x1 | 0x10;
    ASSERT_EQ(acct_write_record(p), 0);
    ASSERT_EQ(acct_write_record(p), 0);
    const std::vector<uint8_t>& d = fs.node("/var/acct")->data;
    ASSERT_EQ(d.size(), 80u) << "two records appended";
    acct_record r;
    memcpy(&r, d.data() + 40, sizeof r);
    EXPECT_EQ(std::string(r.ac_comm, 10), "longcomman");
    EXPECT_EQ(r.ac_tty, 0xffffffffu) << "no controlling terminal";
    EXPECT_EQ(r.ac_flag, 0x11);
    EXPECT_EQ(r.ac_uid, p->p_cred->p_ruid);
}
