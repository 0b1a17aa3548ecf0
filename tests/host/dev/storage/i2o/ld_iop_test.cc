// Logical disks on the IOP's block-storage devices: whole-drive transfers aligned and through
// page lists, the request frames, failed requests, geometry and disabled devices, queue
// depths, shortages kept and retried, dump and flush, and detach when the drive leaves the
// table.
#include "tests/host/dev/storage/i2o/iop_fixture.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/storage/i2o/ld_iopvar.h"

namespace ioptest {
namespace {

// Exercises the logical-disk driver against a modelled IOP. A test enters drives in the model's
// table, attach() configures a disk for each, and io() submits buffer requests; the outcome is
// then read from the request words the model recorded, from the drive's media and from the
// buffer's error and residual. Tests that attach once per table row call next_case() first, and
// reconfiguration runs through in_process because it may sleep. Disks come and go, so disk() is
// asked afresh and gives null for a unit that has left. checksum folds a whole image into 32 bits,
// so a mismatch prints two numbers.
uint32_t checksum(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

class ld_iop_fixture : public iop_fixture {
protected:
    // Units keep their number, so a detached one leaves a null slot below cd_ndevs; callers get
    // null both for that and for a unit past the end.
    ld_iop_softc* disk(int unit) const {
        return unit < ld_cd.cd_ndevs ? reinterpret_cast<ld_iop_softc*>(ld_cd.cd_devs[unit]) : nullptr;
    }
    // Runs `fn` in a process of its own (it may sleep) until it ends or sleeps.
    void in_process(std::function<void()> fn) {
        hosted::fiber_spawn(70, std::move(fn));
        hosted::fibers_run();
    }
};

TEST_F(ld_iop_fixture, a_whole_drive_written_and_read_back_aligned_and_by_page_list) {
    constexpr uint32_t sectors = 1024;     // 512 KiB
    constexpr size_t chunk = 65536;
    struct row {
        const char* name;
        size_t offset;
    } rows[] = {{"aligned", 0}, {"unaligned", 0x104}};
    for (const row& r : rows) {
        // Every row adds a drive at TID 0x10 and expects it as unit 0, which holds only if nothing
        // of the previous row is left.
        next_case();
        model.add_drive(0x10, sectors);
        attach();
        dma.split_pages = true;            // a buffer's pages are scattered
        ASSERT_NE(disk(0), nullptr) << r.name;
        EXPECT_EQ(disk(0)->sc_ld.maxxfer, 65536);
        std::vector<uint8_t> image(size_t(sectors) * 512);
        // The value depends on the byte's position, so a chunk written to the wrong sector changes
        // the checksum even if its length is right.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        for (size_t off = 0; off < image.size(); off += chunk) {
            req& w = io(0, false, static_cast<int>(off / 512), chunk, r.offset, &image[off]);
            // The model is not holding replies, so the request must have ended by the time io()
            // returns.
            ASSERT_TRUE(w.done()) << r.name;
            EXPECT_EQ(w.b.b_error, 0) << r.name;
        }
        EXPECT_EQ(checksum(model.drives[0x10].media.data(), image.size()), checksum(image.data(), image.size()))
            << r.name;
        const request wr = model.of_fn(0x31).back();
        EXPECT_EQ(wr.words[1], i2o_msgfunc(0x10, 0x31));
        EXPECT_EQ(wr.words[2], disk(0)->sc_ii.ii_ictx);
        // 0x10000 is common to reads and writes; the added 0x08 marks a synchronous write.
        EXPECT_EQ(wr.words[4], 0x10008u);
        EXPECT_EQ(wr.words[5], 65536u);
        // The device is addressed in bytes, not sectors: the last chunk starts at sector 1024 -
        // 128 = 896, so at byte 458752.
        EXPECT_EQ(wr.words[6], (sectors - 128) * 512);
        EXPECT_EQ(wr.words[7], 0u);
        // 16 or 17 pages: a page list either way at 128-byte frames.
        EXPECT_EQ(wr.words[8], 0xe4000000u | 65536) << r.name;
        std::vector<uint8_t> back;
        for (size_t off = 0; off < image.size(); off += chunk) {
            req& rd = io(0, true, static_cast<int>(off / 512), chunk, r.offset);
            ASSERT_TRUE(rd.done()) << r.name;
            EXPECT_EQ(rd.b.b_resid, 0) << r.name;
            EXPECT_TRUE(rd.guards_intact()) << r.name;
            back.insert(back.end(), rd.data, rd.data + chunk);
        }
        EXPECT_EQ(checksum(back.data(), back.size()), checksum(image.data(), image.size())) << r.name;
        EXPECT_EQ(model.of_fn(0x30).back().words[4], 0x10000u);
        // Every request must have returned its wrapper, which leaves the whole pool of sc_maxib
        // free.
        EXPECT_EQ(free_wrappers(), sc->sc_maxib) << r.name;
        EXPECT_EQ(disk(0)->sc_ld.queuecnt, 0);
    }
}

TEST_F(ld_iop_fixture, small_frames_lower_the_transfer_limit_so_the_page_list_fits) {
    model.frame_words = 16;                // 64-byte frames: 7 addresses after 8 words and a header
    model.add_drive(0x10, 256);
    attach();
    dma.split_pages = true;
    ASSERT_NE(disk(0), nullptr);
    // Seven addresses cover seven pages, but an unaligned buffer wastes part of its first and
    // last, so the limit is six pages: 6 * 4096 = 24576.
    EXPECT_EQ(disk(0)->sc_ld.maxxfer, 24576);
    std::vector<uint8_t> src(24576, 0x3c);
    // An offset of 0x200 pushes the last 512 bytes into a seventh page. Eight words, the header
    // and seven addresses then fill all 16 words of the frame.
    req& w = io(0, false, 0, 24576, 0x200, src.data());  // seven pages touched
    EXPECT_TRUE(w.done());
    EXPECT_EQ(w.b.b_error, 0);
    EXPECT_EQ(memcmp(model.drives[0x10].media.data(), src.data(), 24576), 0);
    const request rq = model.of_fn(0x31).back();
    EXPECT_EQ(rq.words.size(), 16u);
    EXPECT_EQ(rq.words[8], 0xe4000000u | 24576);
}

TEST_F(ld_iop_fixture, write_control_flags_follow_the_buffer) {
    model.add_drive(0x10, 64);
    attach();
    // Only writes carry a flag: 0x10 when the buffer is asynchronous, 0x08 when the caller waits.
    // A read carries none either way.
    struct row {
        bool read, async;
        uint32_t flags;
    } rows[] = {{false, true, 0x10}, {false, false, 0x08}, {true, false, 0}, {true, true, 0}};
    for (const row& r : rows) {
        size_t n = model.requests.size();
        (void)io(0, r.read, 4, 1024, 0, nullptr, r.async);
        ASSERT_EQ(model.requests.size(), n + 1);
        const request rq = model.requests.back();
        EXPECT_EQ(rq.fn(), r.read ? 0x30u : 0x31u);
        EXPECT_EQ(rq.words[4], 0x10000u | r.flags) << r.read << r.async;
        EXPECT_EQ(rq.words[6], 4u * 512);
    }
}

TEST_F(ld_iop_fixture, geometry_and_the_devices_left_disabled) {
    // The first row has 2^24 blocks of 512 bytes, or 2^33 bytes, which a 32-bit byte count would
    // cut to 0; the sector count must still be 16777216. The last row reports a block size of 0
    // and must give 0 sectors without a division by it.
    struct row {
        const char* name;
        int type;
        uint32_t caps, block;
        uint64_t blocks;
        const char* line;
        bool enabled;
        int sectors;
    } rows[] = {
        {"2^33 bytes", 0, 0, 512, 1ull << 24, " direct access, fixed\n", true, 16777216},
        {"removable", 0, 0x8, 512, 1024, " direct access, removeable\n", false, 1024},
        {"WORM", 4, 0, 512, 1024, " WORM, fixed\n", false, 1024},
        {"CD-ROM", 5, 0, 2048, 1024, " CD-ROM, fixed\n", false, 1024},
        {"optical", 7, 0, 512, 1024, " optical, fixed\n", false, 1024},
        {"unknown", 9, 0, 512, 1024, " unknown, fixed\n", false, 1024},
        {"block size 0", 0, 0, 0, 1024, " direct access, fixed\n", false, 0},
    };
    for (const row& r : rows) {
        next_case();
        // The drive is created with a usable block size and only afterwards told to report the
        // row's value, so a reported 0 does not reach add_drive.
        drive& d = model.add_drive(0x10, r.blocks, r.block != 0 ? r.block : 512);
        d.type = r.type;
        d.caps = r.caps;
        d.block = r.block;
        d.cache = 256 * 1024;
        std::string out = attach();
        EXPECT_TRUE(has(out, "ld0 at iop0 tid 16: <MODEL, DISK, 1.0>")) << r.name << "\n" << out;
        // Drops the newline from the row's line and adds the cache size, which the driver prints
        // on the same line: 256 * 1024 bytes become 256kB.
        EXPECT_TRUE(has(out, std::string(r.line).substr(0, std::string(r.line).size() - 1) + ", 256kB cache\n"))
            << r.name << "\n" << out;
        ld_iop_softc* ld = disk(0);
        ASSERT_NE(ld, nullptr) << r.name;
        EXPECT_EQ((ld->sc_ld.flags & LD_ENABLED) != 0, r.enabled) << r.name;
        EXPECT_EQ(ld->sc_ld.secperunit, r.sectors) << r.name;
        if (!r.enabled) {
            EXPECT_TRUE(has(out, "ld0: device not yet supported\nld0: disabled\n")) << r.name << "\n" << out;
        }
        // The time-out bases, fields 8 then 7 of the operation group.
        ASSERT_EQ(model.field_sets.size(), 2u) << r.name;
        for (int i = 0; i < 2; ++i) {
            const std::vector<uint8_t>& ops = model.field_sets[static_cast<size_t>(i)].second;
            // The target of the field write is packed as the TID above bit 16 and the group number
            // below it; the field number follows at byte 10 of the operation and its value at byte
            // 12.
            EXPECT_EQ(model.field_sets[static_cast<size_t>(i)].first, 0x10u << 16 | 0x0001);
            EXPECT_EQ(i2o_le16(&ops[10]), i == 0 ? 8 : 7);
            EXPECT_EQ(i2o_le32(&ops[12]), 30000000u);
        }
        // Every row expects exactly one claim, so a drive that ends up disabled is claimed as
        // well.
        std::vector<request> claims = model.of_fn(0x09);
        ASSERT_EQ(claims.size(), 1u);
        EXPECT_EQ(claims[0].words[4], 0x01000038u);
    }
}

TEST_F(ld_iop_fixture, queue_depths_share_the_frames_are_capped_at_64_and_never_0) {
    // The depth is the inbound frames less the event initiators less 4, shared among the drives.
    // 256 - 2 - 4 = 250 stands for the first organization, while 0x1000 is held to 64. Two drives
    // need three initiators, so 32 frames give 25 / 2 = 12 each. With 6 frames the division gives
    // 0, which is raised to 1, since a depth of 0 would let no request through.
    struct row {
        uint16_t org;
        uint32_t maxib;
        int drives;
        int depth;
    } rows[] = {
        {0x0042, 256, 1, 256 - 2 - 4},     // the IOP's and the disk's event initiators
        {0x1000, 256, 1, 64},
        {0x0042, 32, 2, (32 - 3 - 4) / 2},
        {0x0042, 6, 2, 1},                 // (6 - 3 - 4) / 2 is below 1
    };
    for (const row& r : rows) {
        next_case();
        // Both values are read while the IOP attaches, so they have to be set before attach().
        model.orgid = r.org;
        model.maxib = r.maxib;
        for (int i = 0; i < r.drives; ++i) model.add_drive(0x10 + i, 64);
        attach();
        for (int i = 0; i < r.drives; ++i) {
            ASSERT_NE(disk(i), nullptr);
            EXPECT_EQ(disk(i)->sc_ld.maxqueuecnt, r.depth) << r.org << " " << r.maxib;
        }
    }
}

TEST_F(ld_iop_fixture, a_failed_request_prints_its_detail_and_ends_with_5) {
    model.add_drive(0x10, 64).fails = true;
    attach();
    size_t start = mark();
    req& r = io(0, true, 8, 4096);
    ASSERT_TRUE(r.done());
    EXPECT_TRUE(has(console_since(start), "ld0: error 0x0011\n")) << console_since(start);
    EXPECT_EQ(r.b.b_error, EIO);
    // Nothing counts as moved when a request fails, so the residual is the full length.
    EXPECT_EQ(r.b.b_resid, 4096);
    // A transport failure ends it the same way, without the detail line.
    model.drives[0x10].fails = false;
    // Here the model fails the message itself and not the drive's operation, so the reply has no
    // detailed status to print.
    model.fail_fns.insert(0x30);
    req& t = io(0, true, 8, 4096);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(t.b.b_error, EIO);
    EXPECT_EQ(t.b.b_resid, 4096);
    EXPECT_EQ(disk(0)->sc_ld.queuecnt, 0);
}

TEST_F(ld_iop_fixture, the_residual_comes_from_the_transfer_count_and_never_underflows) {
    model.add_drive(0x10, 64);
    attach();
    // 1024 of 4096 bytes leave 3072. The last count is larger than the request, and subtracting it
    // would wrap, so the residual must stop at 0.
    for (uint32_t count : {4096u, 1024u, 0u, 0x10000000u}) {
        // Alters the reply before the driver sees it: bytes 20 to 23 hold the transfer count.
        // Other replies pass unchanged.
        model.rewrite = [count](std::vector<uint8_t>& r, uint32_t&, const request& rq) {
            if (rq.fn() == 0x30) i2o_put32(&r[20], count);
        };
        req& q = io(0, true, 0, 4096);
        ASSERT_TRUE(q.done());
        EXPECT_EQ(q.b.b_resid, count >= 4096 ? 0 : static_cast<int32_t>(4096 - count)) << count;
    }
}

TEST_F(ld_iop_fixture, a_missing_frame_or_wrapper_keeps_the_request_for_later) {
    model.add_drive(0x10, 64);
    attach();
    hosted::fibers_run();
    std::vector<uint8_t> src(4096, 0x77);
    // No free frame: kept, then sent 10 ms later.
    model.inbound_dry = true;
    req& a = io(0, false, 0, 4096, 0, src.data());
    // A second request arrives while the first is still kept, so the retry must send everything
    // that waits and not just one request.
    req& b = io(0, false, 8, 4096, 0, src.data());
    EXPECT_FALSE(a.done());
    EXPECT_FALSE(b.done());
    model.inbound_dry = false;
    hosted::clock_tick(2);
    EXPECT_TRUE(a.done());
    EXPECT_TRUE(b.done());
    EXPECT_EQ(a.b.b_error, 0);
    EXPECT_EQ(memcmp(&model.drives[0x10].media[8 * 512], src.data(), 4096), 0);
    // No wrapper: kept until a completion frees one.
    std::vector<iop_msg*> taken;
    while (iop_msg* im = iop_msg_alloc(sc, 0)) taken.push_back(im);
    // Replies are held before the one wrapper is given back; otherwise c would complete at once,
    // free the wrapper, and d would never find the pool empty.
    model.hold = true;
    iop_msg_free(sc, taken.back());
    taken.pop_back();
    req& c = io(0, true, 0, 512);          // takes the last wrapper; its reply is held
    req& d = io(0, true, 1, 512);          // none left: kept
    EXPECT_FALSE(c.done());
    EXPECT_FALSE(d.done());
    model.hold = false;
    model.release();                       // c completes, and d is sent with its wrapper
    EXPECT_TRUE(c.done());
    EXPECT_TRUE(d.done());
    EXPECT_EQ(d.b.b_error, 0);
    for (iop_msg* im : taken) iop_msg_free(sc, im);
}

TEST_F(ld_iop_fixture, dump_and_flush) {
    model.add_drive(0x10, 64);
    attach();
    std::vector<uint8_t> data(2048, 0x5e);
    ld_softc* ld = &disk(0)->sc_ld;
    // dump takes a block number and a block count, 10 and 4, and has finished when it returns,
    // with no buffer or completion to wait for.
    EXPECT_EQ(ld->dump(ld, data.data(), 10, 4), 0);
    const request rq = model.of_fn(0x31).back();
    // The first word is the size, the offset of the address list and the version: 10 words, list
    // at word 8, 1, together 0x000a0081. The ten are eight fixed words, a list header and a single
    // address.
    EXPECT_EQ(rq.words[0], 10u << 16 | 8 << 4 | 1);
    EXPECT_EQ(rq.words[4], 0x10008u);
    EXPECT_EQ(rq.words[5], 2048u);
    EXPECT_EQ(rq.words[6], 10u * 512);
    // The memory is one contiguous piece here, so the header has the simple form 0xd4000000 and
    // not the page-list form 0xe4000000.
    EXPECT_EQ(rq.words[8], 0xd4000000u | 2048);
    EXPECT_EQ(memcmp(&model.drives[0x10].media[10 * 512], data.data(), 2048), 0);
    EXPECT_EQ(ld->flush(ld), 0);
    const request fl = model.requests.back();
    // Word 3 is compared with itself because the transaction context is chosen at run time and
    // cannot be written down in advance.
    EXPECT_EQ(fl.words, (std::vector<uint32_t>{0x00050001, i2o_msgfunc(0x10, 0x37), disk(0)->sc_ii.ii_ictx,
                                               fl.words[3], 0x10000}));
    model.status_of_fn[0x37] = 3;
    EXPECT_EQ(ld->flush(ld), EIO);
}

TEST_F(ld_iop_fixture, a_bus_scan_adds_and_removes_disks) {
    model.lct = {{0x30, 0x080}};
    model.add_drive(0x11, 64);             // stays
    int scans = 0;
    // Counts scans across the whole test. The first belongs to attach() and changes nothing; each
    // reconfiguration request below then brings one more.
    model.on_scan[0x30] = [&scans](iop_model& m) {
        if (++scans == 2) {                // the request's first scan: a disk arrives
            m.add_drive(0x10, 128);
            m.change_lct();
        } else if (scans == 3) {           // the next: it leaves
            m.lct.erase(std::remove_if(m.lct.begin(), m.lct.end(), [](const lct_entry& e) { return e.tid == 0x10; }),
                        m.lct.end());
            m.change_lct();
        }
    };
    attach();
    ASSERT_NE(disk(0), nullptr);
    EXPECT_EQ(sc->sc_nii, 1);
    size_t start = mark();
    int rv = -1;
    in_process([&] { rv = iopioctl(dev_make(76, 0), IOPIOCRECONFIG, nullptr, 0, nullptr); });
    EXPECT_EQ(rv, 0);
    EXPECT_TRUE(has(console_since(start), "ld1 at iop0 tid 16:")) << console_since(start);
    EXPECT_EQ(sc->sc_nii, 2);
    EXPECT_EQ(sc->sc_nuii, 3);
    // Three initiators are now in use, the IOP's and one per disk, so each disk gets (32 - 3 - 4)
    // / 2 = 12. The disk that was already there is lowered as well, or the two together could
    // exceed the frames.
    int depth = (32 - 3 - 4) / 2;
    EXPECT_EQ(disk(0)->sc_ld.maxqueuecnt, depth);
    EXPECT_EQ(disk(1)->sc_ld.maxqueuecnt, depth);
    // The disk leaves: detached, its claim released, its events narrowed, its initiators gone;
    // the disk that stays gets the larger share.
    size_t first = model.requests.size();
    start = mark();
    in_process([&] { rv = iopioctl(dev_make(76, 0), IOPIOCRECONFIG, nullptr, 0, nullptr); });
    EXPECT_EQ(rv, 0);
    EXPECT_TRUE(has(console_since(start), "ld1 detached\n")) << console_since(start);
    // A pointer fetched before the detach would be stale by now, so the unit is looked up again.
    EXPECT_EQ(disk(1), nullptr);
    EXPECT_EQ(sc->sc_nii, 1);
    EXPECT_EQ(sc->sc_nuii, 2);
    EXPECT_EQ(disk(0)->sc_ld.maxqueuecnt, 32 - 2 - 4);
    std::vector<uint32_t> fns;
    for (size_t i = first; i < model.requests.size(); ++i)
        if (model.requests[i].tid() == 0x10) fns.push_back(model.requests[i].fn());
    // The order matters: the abort and the flush still need the claim, so its release comes after
    // them, and the change to the event registration comes last.
    EXPECT_EQ(fns, (std::vector<uint32_t>{0x01, 0x37, 0x0b, 0x13}));   // the disk layer flushes
    for (size_t i = first; i < model.requests.size(); ++i) {
        const request& q = model.requests[i];
        if (q.tid() != 0x10 || q.fn() == 0x37) continue;
        // Word 4 differs by function: 0x70000 for the abort, 0x01000000 for the claim release and
        // 0x02000000 for the event registration. The flush is skipped because its whole frame is
        // compared in dump_and_flush.
        uint32_t want = q.fn() == 0x01 ? 0x70000u : q.fn() == 0x0b ? 0x01000000u : 0x02000000u;
        EXPECT_EQ(q.words[4], want) << q.fn();
    }
    EXPECT_EQ(free_wrappers(), sc->sc_maxib);
}

TEST_F(ld_iop_fixture, a_disabled_disk_still_releases_its_claim_when_it_goes) {
    // 0x8 marks the drive removable, which leaves it attached and claimed but not enabled.
    model.add_drive(0x10, 64).caps = 0x8;
    attach();
    ASSERT_NE(disk(0), nullptr);
    EXPECT_EQ(disk(0)->sc_ld.flags & LD_ENABLED, 0);
    size_t first = model.requests.size();
    int rv = -1;
    in_process([&] { rv = config_detach(&disk(0)->sc_ld.dev, DETACH_FORCE); });
    EXPECT_EQ(rv, 0);
    std::vector<uint32_t> fns;
    for (size_t i = first; i < model.requests.size(); ++i)
        if (model.requests[i].tid() == 0x10) fns.push_back(model.requests[i].fn());
    // There is no flush either, because the disk layer was never started on this unit. The claim
    // and the event registration were made at attach and still have to be undone.
    EXPECT_EQ(fns, (std::vector<uint32_t>{0x0b, 0x13}));      // no abort: nothing was started
    EXPECT_EQ(sc->sc_nii, 0);
    // Only the IOP's own event initiator remains.
    EXPECT_EQ(sc->sc_nuii, 1);
}

TEST_F(ld_iop_fixture, a_device_event_is_printed) {
    model.add_drive(0x10, 64);
    attach();
    size_t start = mark();
    // Events are routed by TID: 0x10 reaches the disk's initiator, 0 the IOP's own. Comparing the
    // whole console text also shows that each is printed once, by one device.
    model.post_event(0x10, 0x40000000);
    model.post_event(0, 0x00000010);
    EXPECT_EQ(console_since(start), "ld0: event 0x40000000 received\niop0: event 0x00000010 received\n");
}

}  // namespace
}  // namespace ioptest
