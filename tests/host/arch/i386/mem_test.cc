// The memory devices: null and zero, empty vectors, the physical-memory lock, ioctl answers
// and which offsets may be mapped.
#include "tests/host/core/proc_fixture.h"

#include "arch/i386/machdep.h"
#include "arch/i386/mem.h"
#include "core/uio.h"
#include "sys/ioctl.h"

namespace {
// Counts entries to mm_md_phys_rw, including a call that is still asleep inside it.
int phys_calls;
// Only the address is used, as the channel that timed_sleep waits on and wakeup names.
int phys_chan;
bool phys_sleeps;
}  // namespace

// The machine halves: physical memory moves one byte per call and may be told to sleep.
int mm_md_phys_rw(uio* u) {
    ++phys_calls;
    if (phys_sleeps) (void)timed_sleep(&phys_chan, PWAIT, "physio", 0, nullptr);
    char c = 'p';
    return uio_move(&c, 1, u);
}
int mm_md_kmem_rw(uio*) { return EFAULT; }

namespace {
dev_t mm(uint32_t minor) { return dev_make(2, minor); }

// The vectors point into bytes and u points at iov, so a copy of this object would still refer to
// the first one; the tests use it in place. The 0xff fill lets a zero written by the device be
// told from an untouched byte.
struct kernel_uio {
    std::vector<char> bytes;
    iovec iov[2];
    uio u;
    kernel_uio(uint32_t a, uint32_t b = 0) : bytes(a + b, '\xff') {
        iov[0] = {bytes.data(), a};
        iov[1] = {bytes.data() + a, b};
        // With b of 0 there is one vector of a bytes. With a of 0, as in kernel_uio(0, 10000), an
        // empty vector comes before the full one.
        u = {iov, b ? 2 : 1, 0, a + b, UIO_SYSSPACE, UIO_READ, nullptr};
    }
};
}  // namespace

using memdev = proc_world;

TEST_F(memdev, null_and_zero) {
    kernel_uio r(100);
    // Reading the null device succeeds but moves nothing, so all 100 bytes stay in the residual.
    EXPECT_EQ(mmrw(mm(MM_NULL), &r.u, 0), 0);
    EXPECT_EQ(r.u.uio_resid, 100u) << "end of file";
    for (uint32_t minor : {MM_NULL, MM_ZERO}) {
        kernel_uio w(5000, 3);
        w.u.uio_rw = UIO_WRITE;
        EXPECT_EQ(mmrw(mm(minor), &w.u, 0), 0);
        EXPECT_EQ(w.u.uio_resid, 0u);
        EXPECT_EQ(w.u.uio_offset, 5003);
    }
    // Zero across more than two pages and an empty vector between.
    kernel_uio z(0, 10000);
    EXPECT_EQ(mmrw(mm(MM_ZERO), &z.u, 0), 0);
    EXPECT_EQ(z.u.uio_resid, 0u);
    EXPECT_EQ(std::count(z.bytes.begin(), z.bytes.end(), 0), 10000);
    kernel_uio io(10);
    EXPECT_EQ(mmrw(mm(MM_IO), &io.u, 0), ENXIO);
    kernel_uio k(10);
    EXPECT_EQ(mmrw(mm(MM_KMEM), &k.u, 0), EFAULT);
    // A residual larger than the vectors is an inconsistency.
    kernel_uio bad(0, 0);
    // The single vector has length 0, so the one remaining byte can never be moved.
    bad.u.uio_resid = 1;
    EXPECT_EQ(hosted::expect_panic([&] { (void)mmrw(mm(MM_NULL), &bad.u, 0); }), "mmrw");
}

// Process a sleeps inside mm_md_phys_rw while it holds the lock, so b must stop at the wait named
// "mmrw" and the call count must stay at 1.
TEST_F(memdev, physical_memory_users_take_turns) {
    proc* a = hosted::proc_make(60);
    proc* b = hosted::proc_make(61);
    phys_calls = 0;
    phys_sleeps = true;
    kernel_uio ra(1), rb(1);
    int ea = -1, eb = -1;
    hosted::proc_spawn(a, [&] { ea = mmrw(mm(MM_PHYS), &ra.u, 0); });
    hosted::sched_run();
    hosted::proc_spawn(b, [&] { eb = mmrw(mm(MM_PHYS), &rb.u, 0); });
    hosted::sched_run();
    EXPECT_STREQ(b->p_wmesg, "mmrw");
    EXPECT_EQ(phys_calls, 1);
    // Cleared before the wakeup so that b's own call does not sleep as well; one run of the
    // scheduler then finishes both.
    phys_sleeps = false;
    wakeup(&phys_chan);
    hosted::sched_run();
    EXPECT_EQ(ea, 0);
    EXPECT_EQ(eb, 0);
    EXPECT_EQ(phys_calls, 2);
    EXPECT_EQ(rb.bytes[0], 'p');
}

TEST_F(memdev, ioctl_and_mmap) {
    int32_t zero = 0, one = 1;
    EXPECT_EQ(mmioctl(mm(MM_NULL), FIONBIO, &one, 0, nullptr), 0);
    EXPECT_EQ(mmioctl(mm(MM_NULL), FIOASYNC, &zero, 0, nullptr), 0);
    EXPECT_EQ(mmioctl(mm(MM_NULL), FIOASYNC, &one, 0, nullptr), EOPNOTSUPP);
    EXPECT_EQ(mmioctl(mm(MM_ZERO), TIOCGPGRP, &one, 0, nullptr), ENOTTY);
    EXPECT_EQ(mmioctl(mm(MM_PHYS), 0x1234, &one, 0, nullptr), EOPNOTSUPP);
    EXPECT_EQ(mmioctl(mm(MM_IO), FIONBIO, &one, 0, nullptr), EOPNOTSUPP);
    EXPECT_EQ(mmmmap(mm(MM_KMEM), 0, 1), 0xffffffffu);
    // The answer is a page frame number, not an address: 0x5000 / 4096 = 5.
    EXPECT_EQ(mmmmap(mm(MM_PHYS), 0x5000, 1), 5u);
    EXPECT_EQ(mmmmap(mm(MM_PHYS), -4096, 1), 0xffffffffu);
    // Beyond RAM only for the superuser.
    proc* p = hosted::proc_make(62, 5);
    proc* saved = curproc;
    curproc = p;
    // Two pages past the end of RAM, so the expected frame is physmem + 2.
    off_t beyond = off_t(physmem) * 4096 + 8192;
    EXPECT_EQ(mmmmap(mm(MM_PHYS), beyond, 1), 0xffffffffu);
    p->p_cred->pc_ucred->cr_uid = 0;
    EXPECT_EQ(mmmmap(mm(MM_PHYS), beyond, 1), static_cast<paddr_t>(beyond >> 12));
    curproc = saved;
}
