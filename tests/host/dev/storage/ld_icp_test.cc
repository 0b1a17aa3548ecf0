// The host drives of an icp controller as logical disks: a whole drive written and read
// back through the raw partition, failed requests, cache flushes, and requests that find
// no free block.
#include "tests/host/dev/storage/icp_fixture.h"

#include "tests/host/support/fibers.h"

#include "core/kern_clock.h"
#include "sys/errno.h"

namespace icptest {
namespace {

// Sends buffer requests through the logical disk layer to a model controller and checks the
// results, the command bytes it received and the number of free command blocks. Drives are added
// before attach(), which creates a disk for each one it finds. Most tests end by counting the free
// blocks, since one kept too long is lost to later requests.
class ld_icp_test : public icp_fixture {};

TEST_F(ld_icp_test, a_whole_drive_written_and_read_back_unaligned) {
    constexpr uint32_t sectors = 1024;
    constexpr size_t chunk = 65536;
    model.add_drive(2, sectors);
    attach();
    ASSERT_NE(disk(2), nullptr);
    std::vector<uint8_t> image(size_t(sectors) * 512);
    // The pattern takes bits 13 to 20 of a product that grows with the position, so sectors stored
    // in the wrong order change the checksum.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    for (size_t off = 0; off < image.size(); off += chunk) {
        // The buffer starts 0x104 bytes into a page. Its 65536 bytes thus split into 3836, fifteen
        // pages of 4096 and a last 260, which are the 17 pieces expected below.
        req& w = io(0, false, static_cast<int>(off / 512), chunk, 0x104, &image[off]);
        ASSERT_TRUE(w.done());
        ASSERT_EQ(w.b.b_error, 0);
    }
    EXPECT_EQ(storagetest::fnv_checksum(model.drives[2].media.data(), image.size()), storagetest::fnv_checksum(image.data(), image.size()));
    // The last write: the cache service's write of 128 blocks at 896 for drive 2, through a
    // list of 17 pieces.
    const std::vector<uint8_t>& c = model.commands.back();
    EXPECT_EQ(model.services.back(), 9);
    EXPECT_EQ(c[8], 2);
    EXPECT_EQ(c[10], 2);
    // The block number is little-endian: 0x80 and 0x03 make 896, which is 1024 - 128.
    EXPECT_EQ(c[12] | c[13] << 8, 896);
    EXPECT_EQ(c[16], 128);
    // The AND is 0xff only if all four bytes are.
    EXPECT_EQ(c[20] & c[21] & c[22] & c[23], 0xff);
    EXPECT_EQ(c[24], 17);
    std::vector<uint8_t> back;
    for (size_t off = 0; off < image.size(); off += chunk) {
        req& r = io(0, true, static_cast<int>(off / 512), chunk, 0x104);
        ASSERT_TRUE(r.done());
        EXPECT_EQ(r.b.b_resid, 0);
        EXPECT_TRUE(r.guards_intact());
        back.insert(back.end(), r.data, r.data + chunk);
    }
    EXPECT_EQ(storagetest::fnv_checksum(back.data(), back.size()), storagetest::fnv_checksum(image.data(), image.size()));
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
}

TEST_F(ld_icp_test, a_failed_request_ends_with_5_and_the_controller_status) {
    model.add_drive(0, 64).fail_status = 0x0e;
    attach();
    size_t start = mark();
    req& r = io(0, true, 0, 4096);
    ASSERT_TRUE(r.done());
    EXPECT_NE(r.b.b_flags & B_ERROR, 0u);
    EXPECT_EQ(r.b.b_error, 5);
    // Nothing counts as transferred, so the residual is the full request.
    EXPECT_EQ(r.b.b_resid, 4096);
    EXPECT_TRUE(has(console_since(start), "ld0: request failed; status=0x000e\n")) << console_since(start);
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
}

TEST_F(ld_icp_test, a_flush_is_the_cache_flush_and_a_lost_one_times_out_after_30_s) {
    model.add_drive(0, 64);
    attach();
    ld_softc* ld = &disk(0)->sc_ld;
    hosted::fibers_reset();
    int error = -1;
    // The flush sleeps until the controller answers, so it needs a fiber. Starting error at -1
    // tells a returned 0 from a flush that never finished.
    hosted::fiber_spawn(20, [&] { error = ld->flush(ld); });
    hosted::fibers_run();
    EXPECT_EQ(error, 0);
    const std::vector<uint8_t>& c = model.commands.back();
    EXPECT_EQ(c[8], 4);
    EXPECT_EQ(c[12], 1);
    // Unanswered: the sleep's time-out, and the block waits for the controller.
    model.hold = true;
    error = -1;
    hosted::fiber_id f = hosted::fiber_spawn(21, [&] { error = ld->flush(ld); });
    hosted::fibers_run();
    // Ticks only run the timers; a woken fiber goes on at the next fibers_run(). After 29 seconds
    // it must still sleep, and after 31 the limit of 30 has passed.
    ticks(29 * hz);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::sleeping);
    ticks(2 * hz);
    hosted::fibers_run();
    EXPECT_EQ(hosted::fiber_state_of(f), hosted::fiber_state::done);
    EXPECT_EQ(error, EWOULDBLOCK);
    // The controller still owns the timed-out block. Freeing it now would let the late answer
    // complete some other request, so it returns only at release().
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS - 1);
    model.hold = false;
    model.release();
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
    hosted::fibers_reset();
}

TEST_F(ld_icp_test, requests_without_a_free_block_wait_for_one_and_are_never_failed) {
    model.add_drive(0, 64);
    attach();
    std::vector<icp_ccb*> taken;
    while (icp_ccb* c = icp_ccb_get(sc)) taken.push_back(c);
    ASSERT_EQ(taken.size(), size_t(ICP_MAXCMDS));
    req& a = io(0, true, 0, 512);
    req& b = io(0, true, 1, 512);
    EXPECT_FALSE(a.done());
    EXPECT_FALSE(b.done());
    EXPECT_EQ(a.b.b_flags & B_ERROR, 0u);
    // Putting the block back starts the first request at once, and its completion frees the block
    // for the second, all inside this call.
    icp_ccb_put(sc, taken.back());         // one block: a, then on its completion b
    // The block is taken off the list so that the loop at the end does not put it back twice.
    taken.pop_back();
    ASSERT_TRUE(a.done());
    ASSERT_TRUE(b.done());
    EXPECT_EQ(a.b.b_error, 0);
    EXPECT_EQ(b.b.b_error, 0);
    EXPECT_EQ(memcmp(b.data, &model.drives[0].media[512], 512), 0);
    for (icp_ccb* c : taken) icp_ccb_put(sc, c);
    EXPECT_EQ(free_ccbs(), ICP_MAXCMDS);
}

}  // namespace
}  // namespace icptest
