// The units of a 3ware controller as logical disks: whole-disk transfers aligned and through
// bounce buffers, the packets, failed commands, a full command queue, CCB shortages kept and
// retried, commands the controller never answers, and dumps.
#include "tests/host/dev/storage/twe/twe_fixture.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"

namespace twetest {
namespace {

class ld_twe_fixture : public twe_fixture {};

TEST_F(ld_twe_fixture, a_whole_unit_written_and_read_back_aligned_and_bounced) {
    constexpr uint32_t sectors = 1024;     // 512 KiB
    constexpr size_t chunk = 65536;
    struct row {
        const char* name;
        size_t offset;                     // into the buffer's block
    } rows[] = {{"aligned", 0}, {"bounced", 0x104}};
    for (const row& r : rows) {
        next_case();
        model.add_unit(1, sectors);
        attach();
        std::vector<uint8_t> image(size_t(sectors) * 512);
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        for (size_t off = 0; off < image.size(); off += chunk) {
            req& w = io(0, false, static_cast<int>(off / 512), chunk, r.offset, &image[off]);
            ASSERT_TRUE(w.done()) << r.name;
            EXPECT_EQ(w.b.b_error, 0) << r.name;
        }
        EXPECT_EQ(fnv_checksum(model.units[1].media.data(), image.size()), fnv_checksum(image.data(), image.size())) << r.name;
        std::vector<uint8_t> back;
        for (size_t off = 0; off < image.size(); off += chunk) {
            req& rd = io(0, true, static_cast<int>(off / 512), chunk, r.offset);
            ASSERT_TRUE(rd.done()) << r.name;
            EXPECT_EQ(rd.b.b_resid, 0) << r.name;
            EXPECT_TRUE(rd.guards_intact()) << r.name;
            back.insert(back.end(), rd.data, rd.data + chunk);
        }
        EXPECT_EQ(fnv_checksum(back.data(), back.size()), fnv_checksum(image.data(), image.size())) << r.name;
        // The last write's packet: opcode and list offset, the unit, 128 blocks, the block
        // address, a list of whole pages (17 segments when bounced or unaligned pages).
        const std::vector<uint8_t>& p = model.packets[model.packets.size() - 1 - 8];
        EXPECT_EQ(p[0], 0x63) << r.name;
        EXPECT_EQ(p[3], 1) << r.name;
        EXPECT_EQ(p[6] | p[7] << 8, 128) << r.name;
        EXPECT_EQ(p[8] | p[9] << 8, 1024 - 128) << r.name;
        int nseg = (p[1] - 3) / 2;
        EXPECT_GE(nseg, 16) << r.name;
        EXPECT_LE(nseg, 17) << r.name;
        for (size_t i = 12 + 8 * size_t(nseg); i < 12 + 8 * 62; ++i) ASSERT_EQ(p[i], 0) << r.name << " entry byte " << i;
        EXPECT_EQ(model.packets.back()[0], 0x62) << r.name;
        EXPECT_EQ(free_ccbs(), 128) << r.name;
    }
}

TEST_F(ld_twe_fixture, a_command_the_unit_fails_ends_its_buffer_with_5) {
    model.add_unit(0, 64).fails = true;
    attach();
    req& r = io(0, true, 8, 4096);
    ASSERT_TRUE(r.done());
    EXPECT_NE(r.b.b_flags & B_ERROR, 0u);
    EXPECT_EQ(r.b.b_error, 5);
    EXPECT_EQ(r.b.b_resid, 4096);
    EXPECT_EQ(free_ccbs(), 128);
}

TEST_F(ld_twe_fixture, a_command_issued_while_the_queue_is_full_is_sent_after_the_next_response) {
    model.add_unit(0, 64);
    attach();
    model.hold = true;
    req& a = io(0, true, 0, 512);
    model.cmd_full = true;
    size_t sent = model.packets.size();
    req& b = io(0, true, 1, 512);
    EXPECT_FALSE(b.done());
    EXPECT_EQ(model.packets.size(), sent);  // kept on the pending queue
    model.cmd_full = false;
    model.hold = false;
    model.release();                        // a's response starts b
    EXPECT_TRUE(a.done());
    EXPECT_TRUE(b.done());
    EXPECT_EQ(b.b.b_error, 0);
    EXPECT_EQ(memcmp(b.data, &model.units[0].media[512], 512), 0);
}

TEST_F(ld_twe_fixture, a_missing_ccb_keeps_the_request_until_a_completion_or_10_ms) {
    model.add_unit(0, 64);
    attach();
    // All but one CCB taken elsewhere.
    std::vector<twe_ccb*> taken;
    for (twe_ccb* c; twe_ccb_alloc(sc, &c, 0) == 0;) taken.push_back(c);
    ASSERT_EQ(taken.size(), 128u);
    twe_ccb_free(sc, taken.back());
    taken.pop_back();
    model.hold = true;
    req& a = io(0, true, 0, 512);           // takes the last CCB
    req& b = io(0, true, 2, 512);           // none left: kept, not failed
    req& c = io(0, true, 4, 512);
    EXPECT_FALSE(b.done());
    EXPECT_FALSE(c.done());
    model.hold = false;
    model.release();                        // a's completion frees its CCB: b, then c
    for (req* r : {&a, &b, &c}) {
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->b.b_error, 0);
    }
    EXPECT_EQ(memcmp(c.data, &model.units[0].media[4 * 512], 512), 0);

    // With no completion to come, the 10 ms retry picks it up.
    twe_ccb* last;
    ASSERT_EQ(twe_ccb_alloc(sc, &last, 0), 0);
    req& d = io(0, false, 6, 512);
    EXPECT_FALSE(d.done());
    for (twe_ccb* t : taken) twe_ccb_free(sc, t);
    twe_ccb_free(sc, last);
    hosted::clock_tick(2);
    ASSERT_TRUE(d.done());
    EXPECT_EQ(d.b.b_error, 0);
    EXPECT_EQ(free_ccbs(), 128);
}

TEST_F(ld_twe_fixture, a_missing_bounce_buffer_keeps_the_request_until_10_ms_later) {
    model.add_unit(0, 64);
    attach();
    kmem_alloc_fails() = true;
    req& r = io(0, true, 3, 1024, 0x10);   // unaligned: needs a bounce buffer
    EXPECT_FALSE(r.done());
    EXPECT_EQ(free_ccbs(), 128);            // its CCB went back
    hosted::clock_tick(2);
    EXPECT_FALSE(r.done());                 // still short: tried again and kept
    kmem_alloc_fails() = false;
    hosted::clock_tick(2);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 0);
    EXPECT_EQ(memcmp(r.data, &model.units[0].media[3 * 512], 1024), 0);
    EXPECT_TRUE(r.guards_intact());
}

TEST_F(ld_twe_fixture, a_command_unanswered_for_60_s_ends_with_5_and_its_ccb_waits_for_its_id) {
    model.add_unit(0, 64);
    attach();
    model.hold = true;
    req& r = io(0, true, 0, 512);
    hosted::clock_tick(55 * hz);
    EXPECT_FALSE(r.done());
    size_t from = mark();
    hosted::clock_tick(10 * hz);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 5);
    EXPECT_TRUE(has(console_since(from), "ld0")) << console_since(from);
    EXPECT_EQ(free_ccbs(), 127);            // still out with the controller
    // The late answer returns the slot without ending anything a second time.
    model.hold = false;
    from = mark();
    model.release();
    EXPECT_EQ(console_since(from), "");
    EXPECT_EQ(free_ccbs(), 128);
    req& again = io(0, true, 1, 512);
    ASSERT_TRUE(again.done());
    EXPECT_EQ(again.b.b_error, 0);
    EXPECT_EQ(memcmp(again.data, &model.units[0].media[512], 512), 0);
}

TEST_F(ld_twe_fixture, a_polled_command_that_times_out_keeps_the_reserved_ccb_until_its_id_returns) {
    model.add_unit(0, 64);
    attach();
    model.hold = true;
    void* buf = nullptr;
    EXPECT_EQ(twe_param_get(sc, TWE_TABLE_AEN, TWE_PARAM_AEN, 2, nullptr, &buf), 1);
    EXPECT_EQ(buf, nullptr);
    // Not reusable while the controller may still answer it.
    EXPECT_EQ(twe_param_get(sc, TWE_TABLE_AEN, TWE_PARAM_AEN, 2, nullptr, &buf), 35);
    size_t from = mark();
    model.post_aen(0x0305);                 // its fetch cannot start either
    EXPECT_EQ(console_since(from), "twe0: unable to retrieve AEN (35)\n");
    EXPECT_EQ(sc->sc_flags & TWE_AEN_OUTSTANDING, 0);
    EXPECT_EQ(model.ctl_writes.back(), 0x00040000u);
    model.hold = false;
    model.release();
    ASSERT_EQ(twe_param_get(sc, TWE_TABLE_AEN, TWE_PARAM_AEN, 2, nullptr, &buf), 0);
    free(buf, M_DEVBUF);
}

TEST_F(ld_twe_fixture, dumps_are_polled_writes) {
    model.add_unit(0, 64);
    attach();
    std::vector<uint8_t> data(8 * 512, 0x5a);
    ld_softc* ld = &disk(0)->sc_ld;
    EXPECT_EQ(ld->dump(ld, data.data(), 16, 8), 0);
    EXPECT_EQ(memcmp(&model.units[0].media[16 * 512], data.data(), data.size()), 0);
    EXPECT_EQ(model.packets.back()[0], 0x63);
    model.units[0].fails = true;
    EXPECT_EQ(ld->dump(ld, data.data(), 16, 8), 5);
    EXPECT_EQ(free_ccbs(), 128);
}

TEST_F(ld_twe_fixture, detach_removes_the_disk_and_its_restart_hook) {
    model.add_unit(0, 64);
    model.add_unit(1, 64);
    attach();
    ld_twe_softc* d = disk(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(config_detach(&d->sc_ld.dev, 0), 0);
    EXPECT_EQ(disk(1), nullptr);
    req& r = io(0, true, 0, 512);           // the other disk carries on
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.b.b_error, 0);
}

}  // namespace
}  // namespace twetest
