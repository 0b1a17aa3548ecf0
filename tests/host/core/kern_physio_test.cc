// Raw transfers: pieces clamped to 64 KB at the right blocks, short pieces, offsets inside a
// block, empty and failing pieces, a driver that completes later, and the header pool.
#include "tests/host/core/proc_fixture.h"

#include "core/physio.h"
#include "core/pool.h"
#include "core/uio.h"
#include "vm/uvm_buf.h"

namespace {
constexpr uint32_t UBUF = 0x100000;
constexpr uint32_t MB = 1 << 20;

struct piece { daddr_t blkno; int32_t bcount; uint32_t flags; dev_t dev; };
std::vector<piece> pieces;
int32_t short_on = -1;                     // the piece that comes back short by 1000 bytes
int32_t bogus_resid = 0;                   // when not 0, every piece's residual
int32_t cut_to = -1;                       // when not -1, the device ends after this many bytes
bool fail_piece_without_number;
buf* pending;                              // a piece left for the test to complete

void strategy_now(buf* bp) {
    pieces.push_back({bp->b_blkno, bp->b_bcount, bp->b_flags, bp->b_dev});
    bp->b_data[0] = static_cast<char>(pieces.size());
    bp->b_resid = static_cast<int32_t>(pieces.size()) - 1 == short_on ? 1000 : 0;
    if (bogus_resid != 0) bp->b_resid = bogus_resid;
    if (cut_to >= 0 && bp->b_bcount > cut_to) bp->b_bcount = cut_to;   // as a label bounds check cuts
    if (fail_piece_without_number) bp->b_flags |= B_ERROR;
    biodone(bp);
}
void strategy_later(buf* bp) {
    pieces.push_back({bp->b_blkno, bp->b_bcount, bp->b_flags, bp->b_dev});
    pending = bp;
}
int vslock_error;
}  // namespace

int uvm_vslock(proc*, vaddr_t, vsize_t, int) { return vslock_error; }

class raw_io : public proc_world {
protected:
    void SetUp() override {
        proc_world::SetUp();
        static bool pool_ready = false;
        if (!pool_ready) {
            pool_init(&bufpool, sizeof(buf), 0, 0, 0, "bufpl", nullptr);
            pool_ready = true;
        }
        hosted::user_memory_reset(UBUF, 2 * MB);
        pieces.clear();
        short_on = -1;
        bogus_resid = 0;
        cut_to = -1;
        fail_piece_without_number = false;
        vslock_error = 0;
        pending = nullptr;
        p = hosted::proc_make(70);
        curproc = p;
    }
    uio make_uio(iovec* iov, int n, off_t offset, int rw = UIO_READ) {
        uint32_t total = 0;
        for (int i = 0; i < n; ++i) total += iov[i].iov_len;
        return uio{iov, n, offset, total, UIO_USERSPACE, rw, p};
    }
    static void* at(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
    proc* p = nullptr;
};

TEST_F(raw_io, one_megabyte_in_sixteen_pieces) {
    iovec iov{at(UBUF), MB};
    uio u = make_uio(&iov, 1, 10 * 512);
    ASSERT_EQ(physio(strategy_now, nullptr, 0x1234, B_READ | B_ORDERED | B_ASYNC, physio_clamp_size, &u), 0);
    ASSERT_EQ(pieces.size(), 16u);
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].blkno, daddr_t(10 + 128 * i));
        EXPECT_EQ(pieces[i].bcount, 65536);
        EXPECT_EQ(pieces[i].flags & ~B_DONE, B_READ | B_ORDERED | B_BUSY | B_PHYS | B_RAW)
            << "only the read and ordered flags pass";
        EXPECT_EQ(pieces[i].dev, 0x1234u);
        EXPECT_EQ(hosted::user_memory_ptr(UBUF + 65536 * i, 1)[0], i + 1) << "mapped at its piece";
    }
    EXPECT_EQ(u.uio_resid, 0u);
    EXPECT_EQ(u.uio_offset, 10 * 512 + MB);
    EXPECT_EQ(iov.iov_len, 0u);
    EXPECT_EQ(p->p_holdcnt, 0);
}

TEST_F(raw_io, short_piece_ends_the_transfer) {
    short_on = 1;
    iovec iov[2] = {{at(UBUF), MB}, {at(UBUF + MB), 4096}};
    uio u = make_uio(iov, 2, 0, UIO_WRITE);
    EXPECT_EQ(physio(strategy_now, nullptr, 0, 0, physio_clamp_size, &u), 0);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].flags & B_READ, 0u);
    EXPECT_EQ(u.uio_resid, MB + 4096 - (65536 + 64536));
    EXPECT_EQ(u.uio_offset, 65536 + 64536);
    EXPECT_EQ(iov[1].iov_len, 4096u) << "the next iovec is not touched";
}

// A piece the driver cut at the device's end moved only what was left of it: the uio must not
// claim the rest.
TEST_F(raw_io, a_piece_cut_by_the_driver_counts_only_what_it_moved) {
    cut_to = 512;
    iovec iov = {at(UBUF), 4096};
    uio u = make_uio(&iov, 1, 0);
    EXPECT_EQ(physio(strategy_now, nullptr, 0, B_READ, physio_clamp_size, &u), 0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(u.uio_resid, 4096u - 512);
    EXPECT_EQ(u.uio_offset, 512);
}

TEST_F(raw_io, offsets_empty_vectors_and_failures) {
    // An offset inside a block: refused before anything is issued.
    iovec iov[2] = {{at(UBUF), 0}, {at(UBUF), 1024}};
    uio u = make_uio(iov, 2, 100);
    EXPECT_EQ(physio(strategy_now, nullptr, 0, B_READ, physio_clamp_size, &u), EINVAL);
    EXPECT_TRUE(pieces.empty());
    // The empty first vector is skipped.
    u = make_uio(iov, 2, 512);
    EXPECT_EQ(physio(strategy_now, nullptr, 0, B_READ, physio_clamp_size, &u), 0);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].bcount, 1024);
    EXPECT_EQ(pieces[0].blkno, 1);
    // Wiring fails: its error, nothing moved.
    iov[1] = {at(UBUF), 1024};
    u = make_uio(iov, 2, 0);
    vslock_error = EFAULT;
    EXPECT_EQ(physio(strategy_now, nullptr, 0, B_READ, physio_clamp_size, &u), EFAULT);
    EXPECT_EQ(u.uio_resid, 1024u);
    EXPECT_EQ(iov[1].iov_len, 1024u);
    EXPECT_EQ(pieces.size(), 1u);
    // A residual beyond the piece counts as nothing moved; a negative one as all of it.
    vslock_error = 0;
    bogus_resid = 100000;
    EXPECT_EQ(physio(strategy_now, nullptr, 0, B_READ, physio_clamp_size, &u), 0);
    EXPECT_EQ(u.uio_resid, 1024u);
    EXPECT_EQ(iov[1].iov_len, 1024u);
    bogus_resid = -7;
    EXPECT_EQ(physio(strategy_now, nullptr, 0, B_READ, physio_clamp_size, &u), 0);
    EXPECT_EQ(u.uio_resid, 0u);
    EXPECT_EQ(u.uio_offset, 1024);
    bogus_resid = 0;
    iov[1] = {at(UBUF), 1024};
    u = make_uio(iov, 2, 0);
    // A driver error without a number is an I/O error.
    vslock_error = 0;
    fail_piece_without_number = true;
    EXPECT_EQ(physio(strategy_now, nullptr, 0, B_READ, physio_clamp_size, &u), EIO);
}

TEST_F(raw_io, waits_for_a_later_completion_on_a_private_header) {
    buf own{};
    iovec iov{at(UBUF), 4096};
    uio u = make_uio(&iov, 1, 0);
    int err = -1;
    hosted::proc_spawn(p, [&] { err = physio(strategy_later, &own, 5, B_READ, physio_clamp_size, &u); });
    hosted::sched_run();
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending, &own);
    EXPECT_STREQ(p->p_wmesg, "physio");
    EXPECT_EQ(p->p_holdcnt, 1) << "held in memory while its pages are wired";
    pending->b_resid = 0;
    biodone(pending);
    wakeup(pending);                        // completion wakes the header's sleepers
    hosted::sched_run();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(u.uio_resid, 0u);
    EXPECT_EQ(own.b_flags & (B_BUSY | B_PHYS | B_RAW), 0u);
    // A pool header still wanted cannot go back.
    buf* bp = getphysbuf();
    bp->b_flags = B_WANTED;
    EXPECT_EQ(hosted::expect_panic([&] { putphysbuf(bp); }), "putphysbuf: private buf B_WANTED");
    bp->b_flags = 0;
    putphysbuf(bp);
}
