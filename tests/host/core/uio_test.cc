// uio_move and ureadc over several iovecs, kernel and user space, with faults.
#include "tests/host/support/hosted.h"

#include "tests/host/support/kmem.h"

#include "core/lib/libkern.h"
#include "core/uio.h"

namespace {
// Checks how uio_move and ureadc advance a uio: the bytes moved, the residual, the offset and the
// iovecs left. Most tests describe a small buffer through several iovecs, some of them empty, and
// compare every counter after the call. Kernel-space cases use local arrays, while user-space
// cases use the simulated memory at UBASE, where a chosen range can be made to fault.
constexpr uint32_t UBASE = 0x10000;

// Four iovecs of lengths 0, 5, 0, 7 over `space`.
struct scattered {
    iovec iov[4];
    uio u{};
    // u points at this object's own iov array, so a copy would still refer to the original's
    // iovecs. The offset starts at 100 to make its advance visible.
    scattered(char* space, int seg, int rw) {
        iov[0] = {space, 0};
        iov[1] = {space, 5};
        iov[2] = {space + 5, 0};
        iov[3] = {space + 5, 7};
        u = {iov, 4, 100, 12, seg, rw, nullptr};
    }
};

char* uaddr(uint32_t a) { return reinterpret_cast<char*>(static_cast<uintptr_t>(a)); }

TEST(uio_move, kernel_space_skips_empty_iovecs_and_stops_at_the_residual) {
    // An iovec is dropped when a later pass finds it empty, not when it is used up. Moving 5 bytes
    // drops only the leading empty one and leaves 3; moving 9 also drops the finished one and the
    // next empty one, leaving 1. A count of 0 drops none.
    struct {
        int32_t n;
        uint32_t moved;
        int iovs_left;                     // iovecs left afterwards
    } cases[] = {{20, 12, 1}, {12, 12, 1}, {3, 3, 3}, {5, 5, 3}, {9, 9, 1}, {0, 0, 4},
                 {-1, 0, 4}, {INT32_MIN, 0, 4}};  // a negative count moves nothing
    for (auto& c : cases) {
        char dst[12] = {};
        char src[21] = "abcdefghijklmnopqrst";
        scattered s(dst, UIO_SYSSPACE, UIO_READ);
        EXPECT_EQ(uio_move(src, c.n, &s.u), 0);
        EXPECT_EQ(s.u.uio_resid, 12 - c.moved) << c.n;
        EXPECT_EQ(s.u.uio_offset, 100 + c.moved) << c.n;
        EXPECT_EQ(s.u.uio_iovcnt, c.iovs_left) << c.n;
        EXPECT_EQ(std::string(dst, c.moved), std::string(src, c.moved)) << c.n;
        // The byte after the last one moved must still be zero; when all 12 moved there is none,
        // so the last byte is checked instead.
        EXPECT_EQ(dst[c.moved < 12 ? c.moved : 11], c.moved < 12 ? 0 : 'l') << "nothing beyond " << c.n;
    }
    // Write: from the described space into the buffer.
    char space[12];
    memcpy(space, "ABCDEFGHIJKL", 12);
    char buf[12] = {};
    scattered w(space, UIO_SYSSPACE, UIO_WRITE);
    EXPECT_EQ(uio_move(buf, sizeof buf, &w.u), 0);
    EXPECT_EQ(std::string(buf, 12), "ABCDEFGHIJKL");
    EXPECT_EQ(w.iov[3].iov_base, space + 12);
    EXPECT_EQ(w.iov[3].iov_len, 0u);
}

TEST(uio_move, residual_smaller_than_the_iovecs_bounds_the_move) {
    char dst[12] = {};
    scattered s(dst, UIO_SYSSPACE, UIO_READ);
    // Smaller than both the count and the first non-empty iovec. Comparing dst as a C string also
    // shows that the fifth byte stayed zero.
    s.u.uio_resid = 4;
    EXPECT_EQ(uio_move(const_cast<char*>("abcdefghijkl"), 12, &s.u), 0);
    EXPECT_EQ(s.u.uio_resid, 0u);
    EXPECT_EQ(std::string(dst), "abcd");
    // And a residual larger than the iovecs describe stops when they run out.
    char d2[12] = {};
    scattered t(d2, UIO_SYSSPACE, UIO_READ);
    t.u.uio_resid = 1000;
    // Returns 0 although 88 of the 100 bytes did not move, so a short move shows only in the
    // residual. The source is read no further than the 12 bytes the iovecs take.
    EXPECT_EQ(uio_move(const_cast<char*>("abcdefghijkl"), 100, &t.u), 0);
    EXPECT_EQ(t.u.uio_resid, 1000u - 12);
    EXPECT_EQ(t.u.uio_iovcnt, 0);
}

TEST(uio_move, user_fault_midway_keeps_the_pieces_already_moved) {
    for (int rw : {UIO_READ, UIO_WRITE}) {
        hosted::user_memory_reset(UBASE, 0x1000);
        hosted::user_memory_fault(UBASE + 0x100, UBASE + 0x200);
        // The last piece starts at 0x101f0, inside the faulting range. The first 5 bytes move, the
        // empty iovec is skipped, and 12 - 5 = 7 remain.
        iovec iov[3] = {{uaddr(UBASE), 5}, {uaddr(UBASE + 0x10), 0}, {uaddr(UBASE + 0x1f0), 7}};
        uio u = {iov, 3, 0, 12, UIO_USERSPACE, rw, nullptr};
        char buf[12];
        memcpy(buf, "0123456789ab", 12);
        EXPECT_EQ(uio_move(buf, sizeof buf, &u), 14) << rw;
        EXPECT_EQ(u.uio_resid, 7u) << rw;
        EXPECT_EQ(u.uio_offset, 5) << rw;
        EXPECT_EQ(u.uio_iov, &iov[2]) << rw;
        EXPECT_EQ(iov[2].iov_len, 7u) << "the failed piece is not advanced";
        EXPECT_EQ(iov[0].iov_base, uaddr(UBASE + 5));
        // On a write the zeroed user memory replaces the digits in buf, which shows the first
        // piece arrived.
        if (rw == UIO_READ) {
            EXPECT_EQ(memcmp(hosted::user_memory_ptr(UBASE, 5), "01234", 5), 0);
        } else {
            EXPECT_EQ(memcmp(buf, "\0\0\0\0\0", 5), 0) << "user bytes came in";
        }
    }
}

TEST(ureadc, stores_bytes_skipping_empty_iovecs) {
    hosted::user_memory_reset(UBASE, 0x1000);
    iovec iov[3] = {{uaddr(UBASE), 0}, {uaddr(UBASE + 8), 1}, {uaddr(UBASE + 0x20), 2}};
    uio u = {iov, 3, 7, 3, UIO_USERSPACE, UIO_READ, nullptr};
    EXPECT_EQ(ureadc('x', &u), 0);
    EXPECT_EQ(ureadc('y', &u), 0);
    EXPECT_EQ(*hosted::user_memory_ptr(UBASE + 8, 1), 'x');
    EXPECT_EQ(*hosted::user_memory_ptr(UBASE + 0x20, 1), 'y');
    EXPECT_EQ(u.uio_resid, 1u);
    EXPECT_EQ(u.uio_offset, 9);
    // Faults the second byte of the last iovec, which is where 'z' would go after 'y' took the
    // first.
    hosted::user_memory_fault(UBASE + 0x21, UBASE + 0x22);
    EXPECT_EQ(ureadc('z', &u), 14);
    EXPECT_EQ(u.uio_resid, 1u) << "nothing advanced on a fault";

    char k[2] = {};
    iovec kv[2] = {{k, 0}, {k, 2}};
    uio ku = {kv, 2, 0, 2, UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(ureadc('k', &ku), 0);
    EXPECT_EQ(k[0], 'k');
}

TEST(uio_move, allocates_nothing) {
    // (Also what links the hosted page source ahead of the kernel's own memory map.)
    int pages = hosted::kmem_pages_outstanding();
    char dst[12];
    scattered s(dst, UIO_SYSSPACE, UIO_READ);
    EXPECT_EQ(uio_move(const_cast<char*>("abcdefghijkl"), 12, &s.u), 0);
    EXPECT_EQ(hosted::kmem_pages_outstanding(), pages);
}

TEST(ureadc, inconsistent_descriptions_panic) {
    char k[2];
    iovec kv[2] = {{k, 0}, {k, 0}};
    uio none = {kv, 2, 0, 0, UIO_SYSSPACE, UIO_READ, nullptr};
    // A residual of 0 panics before the iovecs matter; with a residual of 5, the search runs
    // through both empty iovecs and finds none left.
    EXPECT_EQ(hosted::expect_panic([&] { (void)ureadc('a', &none); }), "ureadc: non-positive resid");
    uio empty = {kv, 2, 0, 5, UIO_SYSSPACE, UIO_READ, nullptr};
    EXPECT_EQ(hosted::expect_panic([&] { (void)ureadc('a', &empty); }), "ureadc: non-positive iovcnt");
}
}  // namespace
