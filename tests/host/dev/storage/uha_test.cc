// The uha core, its ISA front end and the board routines on the MSCP board model.
#include "tests/host/dev/storage/uha_fixture.h"

#include "core/kern_clock.h"
#include "dev/scsipi/scsiconf.h"
#include "core/physio.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

namespace storagetest {
namespace {

using S = std::string;

// Takes the driver from board detection through attach, transfers, errors and time-outs to the ISA
// front end. Tests set the model's identity and faults, attach through the fixture, issue requests
// and compare the transfer's error, the console text and what the board model recorded. Table rows
// start with next_case() where a row needs a fresh board, because an attach or a reset changes
// shared state. Commands that hang stay in the model's held list until an abort, a reset or
// finish_held() takes them out. Recovery tests close with a command that must succeed.
bool has(const S& text, const S& part) { return text.find(part) != S::npos; }

class UhaTest : public uha_fixture {};

// Opcode 0 is TEST UNIT READY, which moves no data, so tests can use it without a buffer.
const std::vector<uint8_t> tur_cdb = {0, 0, 0, 0, 0, 0};

// ---- Probe.

TEST_F(UhaTest, FindDecodesTheConfigurationPorts) {
    struct row {
        const char* what;
        bool board;
        // In config1 the rows show the DRQ in bits 0xc0 and the IRQ in bits 0x30. For example 0x50
        // is 0x40, DRQ 6, plus 0x10, IRQ 14, and 0xa0 is 0x80, DRQ 7, plus 0x20, IRQ 11. Model 1
        // has 0xc0 set as well, which is illegal on model 0, and must ignore it. The SCSI id is
        // the low three bits of config2, so 0x0d gives 5.
        uint8_t id1, config1, config2;
        bool reset_hangs;
        int found, drq, irq;
        const char* msg;
    } rows[] = {
        {"no board: the ports read 0xff", false, 0x40, 0x00, 7, false, 0, 0, 0, ""},
        {"another product", true, 0x30, 0x00, 7, false, 0, 0, 0, ""},
        {"DRQ 5, IRQ 15", true, 0x40, 0x00, 7, false, 1, 5, 15, ""},
        {"DRQ 6, IRQ 14", true, 0x40, 0x50, 7, false, 1, 6, 14, ""},
        {"DRQ 7, IRQ 11", true, 0x40, 0xa0, 7, false, 1, 7, 11, ""},
        {"DRQ 5, IRQ 10", true, 0x40, 0x30, 7, false, 1, 5, 10, ""},
        {"DRQ bits 0xc0", true, 0x40, 0xc0, 7, false, 0, 0, 0, "u14_find: illegal drq setting c0\n"},
        {"model 1: no DRQ, whatever the bits", true, 0x41, 0xe0, 0x0d, false, 1, -1, 11, ""},
        {"model 2", true, 0x42, 0x00, 7, false, 0, 0, 0, "u14_find: unknown model 2\n"},
        {"reset never ends", true, 0x40, 0x00, 7, true, 0, 0, 0, "u14_find: board timed out during reset\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        model.id1 = r.id1;
        model.config1 = r.config1;
        model.config2 = r.config2;
        model.reset_hangs = r.reset_hangs;
        if (r.board) model.attach();
        // Filled with -2 because -1 is a real answer, no DRQ; a field the probe forgot to set
        // would show.
        uha_probe_data d{-2, -2, -2};
        size_t m = mark();
        EXPECT_EQ(u14_find(I386_BUS_SPACE_IO, 0x330, &d), r.found);
        EXPECT_EQ(since(m), r.msg);
        if (r.found) {
            EXPECT_EQ(d.sc_drq, r.drq);
            EXPECT_EQ(d.sc_irq, r.irq);
            EXPECT_EQ(d.sc_scsi_dev, r.config2 & 7);
            // Finding the board costs exactly one reset; the attach does another, as the doorbell
            // list in the time-out test shows.
            EXPECT_EQ(model.resets, 1);
        }
        if (!r.board) {
            EXPECT_EQ(model.now_us, 0u);   // an empty slot costs no wait at boot
        }
    }
}

// ---- Attach.

TEST_F(UhaTest, Model0CascadesItsDrqModel1AddressesAll32Bits) {
    model.config1 = 0x20 | 0x40;           // IRQ 11, DRQ 6
    S text = attach_isa();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(text, "uha0 at isa0 port 0x330-0x33f irq 11 drq 6\nscsibus0 at uha0: 8 targets, 8 luns per target\n");
    EXPECT_EQ(model.lmask, 0xd1);
    EXPECT_EQ(model.smask, 0x91);
    EXPECT_EQ(sc->sc_dmaflags, 0);
    // Model 0 transfers through its DRQ, so that channel must be in cascade mode; model 1 has no
    // DRQ and must leave all eight channels alone.
    EXPECT_TRUE(isadma.cascaded(6));
    EXPECT_EQ(sc->sc_adapter.openings, 32);
    EXPECT_EQ(sc->sc_channel.id, 7);
    nictest::isa_intr i = nictest::isa_intr_on(11);
    EXPECT_EQ(i.fun, u14_intr);
    EXPECT_EQ(i.arg, sc);
    EXPECT_EQ(i.type, IST_EDGE);
    // A completion brings back only a bus address, so each MSCP's own address has to lead back to
    // that same MSCP.
    for (int k = 0; k < UHA_MSCP_MAX; ++k)
        EXPECT_EQ(uha_mscp_phys_kv(sc, sc->sc_mscps[k].hashkey), &sc->sc_mscps[k]) << k;

    next_case();
    // The low nibble of this byte is the model number, so 0x41 is model 1.
    model.id1 = 0x41;
    model.units[0].make_disk(64);
    text = attach_isa();
    ASSERT_NE(sc, nullptr);
    EXPECT_TRUE(has(text, "uha0 at isa0 port 0x330-0x33f irq 11\n")) << text;
    EXPECT_EQ(sc->sc_dmaflags, BUS_DMA_BUS1);
    for (int ch = 0; ch < 8; ++ch) EXPECT_FALSE(isadma.cascaded(ch)) << ch;
    // The flag has to reach both kinds of map, the one for the MSCP area and the one each MSCP
    // uses for its data; the softc field alone would not change any mapping.
    EXPECT_NE(sc->sc_dmamap_mscp->dm_flags & BUS_DMA_BUS1, 0);
    EXPECT_NE(sc->sc_mscps[0].dmamap_xfer->dm_flags & BUS_DMA_BUS1, 0);
    EXPECT_EQ(read10(periph(0), 0, 8).xs.error, XERR_NONE);
}

TEST_F(UhaTest, MscpAreaAndMapFailuresStopTheAttach) {
    struct row {
        const char* what;
        // A pointer to the model's counter member, so that one loop can arm a different failing
        // call in each row.
        int nictest::dma_model::*knob;
        // Which call of that kind fails. The area creates the first map, so failing the second
        // creation hits the first MSCP's transfer map.
        int nth;
        const char* msg;
    } rows[] = {
        {"allocate", &nictest::dma_model::fail_alloc, 1, "uha0: unable to allocate mscps, error = 12\n"},
        {"map", &nictest::dma_model::fail_map, 1, "uha0: unable to map mscps, error = 12\n"},
        {"create", &nictest::dma_model::fail_create, 1, "uha0: unable to create mscp DMA map, error = 12\n"},
        {"load", &nictest::dma_model::fail_load, 1, "uha0: unable to load mscp DMA map, error = 12\n"},
        {"first MSCP map", &nictest::dma_model::fail_create, 2,
         "uha0: can't create mscp DMA map, error = 12\nuha0: unable to initialize mscp, error = 12\n"
         "uha0: unable to create mscps\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        dma.base.*r.knob = r.nth;
        S text = attach_isa();
        EXPECT_TRUE(has(text, r.msg)) << text;
        EXPECT_FALSE(has(text, "scsibus")) << text;
        if (r.nth == 1) {                  // the area's own steps: given back
            EXPECT_EQ(dma.base.mem_live, 0);
            EXPECT_EQ(dma.base.mem_mapped, 0);
            EXPECT_EQ(dma.base.maps_live, 0);
        }
    }
    next_case();
    model.units[0].make_disk(64);
    dma.base.fail_create = 4;              // the area's map, two MSCP maps, then a failure
    S text = attach_isa();
    ASSERT_NE(sc, nullptr);
    EXPECT_TRUE(has(text, "uha0: WARNING: only 2 of 32 mscps created\n")) << text;
    // The openings must shrink to the MSCPs that exist: creation 1 is the area, 2 and 3 are MSCPs,
    // and 4 fails. With 32 openings the upper layer could send commands that have no MSCP.
    EXPECT_EQ(sc->sc_adapter.openings, 2);
    EXPECT_EQ(read10(periph(0), 0, 8).xs.error, XERR_NONE);
}

// ---- Transfers.

TEST_F(UhaTest, ReadAndWrite64KibFromUnalignedBuffers) {
    model.units[0].make_disk(1024);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    // 128 blocks of 512 bytes are 65536, read from byte 5120 of the image.
    request& r = read10(p, 10, 128);
    ASSERT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);
    EXPECT_EQ(r.bytes(), slice(model.units[0].image, 10 * 512, 65536));
    EXPECT_TRUE(r.guards_intact());
    std::vector<uint8_t> out(65536);
    // The factor 13 is odd, so the pattern repeats only after 256 bytes, and data shifted by less
    // than that would not compare equal.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 13 + 5);
    request& w = write10(p, 300, 128, out);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 0);
    EXPECT_EQ(slice(model.units[0].image, 300 * 512, 65536), out);
    // 64 KiB is 16 pages, and a buffer that starts inside a page touches 17. The DMA tag places
    // each page on its own, so none of the segments merge.
    EXPECT_EQ(model.sg_counts, (std::vector<int>{17, 17}));
    EXPECT_EQ(model.data_lengths, (std::vector<uint32_t>{65536, 65536}));
    EXPECT_EQ(model.bad_addresses, 0);
    EXPECT_EQ(dma.base.loads_live, 1);     // the MSCP area: the transfer maps unloaded
}

TEST_F(UhaTest, ListSizesUpToTheLargestTransfer) {
    struct row {
        uint16_t blocks;
        size_t offset;
        // One entry per page touched: 80 blocks are 40960 bytes, exactly 10 pages. A single block
        // at 0xf00 ends at 0x1100 and crosses into a second page. 256 blocks fill 32 pages, and
        // the offset of 0x100 adds the 33rd.
        int segs;
    } rows[] = {{80, 0, 10}, {1, 0xf00, 2}, {256, 0x100, 33}};   // 40 KiB; across a page; 128 KiB
    for (const row& r : rows) {
        SCOPED_TRACE(r.blocks);
        next_case();
        model.units[0].make_disk(512);
        attach_isa();
        ASSERT_NE(sc, nullptr);
        // Keeps the MSCP with the board, so its fields can be read before completion hands it back
        // to the driver.
        model.units[0].hang_next = true;
        request& x = make(periph(0), read10_cdb(0, r.blocks), size_t(r.blocks) * 512, XFER_DATA_IN, r.offset);
        submit(x);
        // The held value is a bus address and has to be translated before the host can read
        // through it.
        const auto* m = reinterpret_cast<const uha_mscp_hw*>(dma.host(held(), sizeof(uha_mscp_hw)));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->opcode, UHA_SDET | UHA_MSCP_ALWAYS | UHA_MSCP_SG);
        EXPECT_EQ(m->sgth, r.segs);
        // The length is three bytes, low one first: 131072 is stored as 0x00, 0x00, 0x02.
        EXPECT_EQ(m->data_length[0] | m->data_length[1] << 8 | m->data_length[2] << 16, r.blocks * 512);
        EXPECT_EQ(m->req_sense_length, 32);
        model.finish_held(held());
        EXPECT_EQ(x.xs.error, XERR_NONE);
        EXPECT_EQ(x.bytes(), slice(model.units[0].image, 0, size_t(r.blocks) * 512));
    }
    buf b{};
    b.b_bcount = 300000;
    uha_minphys(&b);
    EXPECT_EQ(b.b_bcount, MAXPHYS);        // the board's 128 KiB, then the system's limit
}

TEST_F(UhaTest, StatusesMapToErrors) {
    struct row {
        const char* what;
        // An empty value leaves the status to the disk model; a set one replaces it for the next
        // command.
        std::optional<uint8_t> host, target;
        bool absent;
        int error;
        const char* msg;
    } rows[] = {
        {"selection time-out", {}, {}, true, XERR_SELTIMEOUT, ""},
        {"busy", {}, 0x08, false, XERR_BUSY, ""},
        {"check condition", {}, 0x02, false, XERR_SENSE, ""},
        {"other host status", 0x1a, {}, false, XERR_DRIVER_ERROR, "uha0: host_stat 1a\n"},
        {"other target status", {}, 0x18, false, XERR_DRIVER_ERROR, "uha0: target_stat 18\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        next_case();
        if (!r.absent) model.units[1].make_disk(64);
        attach_isa();
        ASSERT_NE(sc, nullptr);
        model.units[1].host_stat_next = r.host;
        model.units[1].status_next = r.target;
        size_t m = mark();
        request& x = run(periph(1), tur_cdb, 0, 0);
        ASSERT_TRUE(x.xs.status & XFER_DONE);
        EXPECT_EQ(x.xs.error, r.error);
        EXPECT_EQ(since(m), r.msg);
        if (r.error == XERR_SENSE) {
            const auto* s = reinterpret_cast<const uint8_t*>(&x.xs.sense);
            // In fixed-format sense data byte 2 holds the key, 6 for unit attention, and byte 12
            // the additional code, 0x29 for a reset or power-on.
            EXPECT_EQ(s[2], 0x06);
            EXPECT_EQ(s[12], 0x29);
            // Bytes from 18 on lie past the usual sense length, so the pattern there shows that
            // the full 32 bytes requested in the MSCP arrived.
            for (int i = 18; i < 32; ++i) EXPECT_EQ(s[i], uint8_t(0xa0 + i)) << i;   // all 32 bytes
        }
    }
}

TEST_F(UhaTest, DmaLoadFailuresAndTheResetRequest) {
    struct row {
        int error, xerr;
        const char* msg;
    } rows[] = {{ENOMEM, XERR_RESOURCE_SHORTAGE, ""},
                {EAGAIN, XERR_RESOURCE_SHORTAGE, ""},
                {EINVAL, XERR_DRIVER_ERROR, "uha0: error 22 loading DMA map\n"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.error);
        next_case();
        model.units[0].make_disk(64);
        attach_isa();
        ASSERT_NE(sc, nullptr);
        // Armed after the attach, so that the next load to fail is the transfer's and not the MSCP
        // area's.
        dma.base.fail_load = 1;
        dma.base.fail_error = r.error;
        size_t m = mark();
        request& x = read10(periph(0), 0, 8);
        ASSERT_TRUE(x.xs.status & XFER_DONE);
        EXPECT_EQ(x.xs.error, r.xerr);
        EXPECT_EQ(since(m), r.msg);
        // The command must fail before the start doorbell is rung, as the board would otherwise
        // work on an MSCP with no valid data list.
        EXPECT_EQ(std::count(model.doorbells.begin(), model.doorbells.end(), 0x01), 0);
        // The MSCP taken for the failed transfer is back at the head of the free list with its
        // flags cleared; otherwise every failed load would cost one of the 32.
        EXPECT_EQ(sc->sc_free_mscp.first->flags, 0);   // given back first
    }
    // A reset request: opcode 4 and no command bytes.
    size_t ran = model.units[0].cdbs.size();
    // The request carries INQUIRY bytes on purpose: the driver has to leave them out when the
    // reset flag is set.
    request& rst = run(periph(0), {0x12, 0, 0, 0, 36, 0}, 0, XFER_RESET);
    EXPECT_EQ(rst.xs.error, XERR_NONE);
    // The MSCP just used is first on the free list, and its hardware part still holds what the
    // board was given.
    const uha_mscp_hw& m = sc->sc_free_mscp.first->hw;
    EXPECT_EQ(m.opcode, UHA_RESET_DEV | UHA_MSCP_ALWAYS);
    EXPECT_EQ(m.scsi_cmd_length, 0);
    EXPECT_EQ(model.units[0].cdbs.size(), ran);
}

// ---- Time-outs and a board that stops answering.

TEST_F(UhaTest, TimeoutPostsOneAbortAndTheAbortEndsTheTransfer) {
    model.units[0].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    model.units[0].hang_next = true;
    request& x = run(periph(0), tur_cdb, 0, 0);
    EXPECT_FALSE(x.xs.status & XFER_DONE);
    size_t m = mark();
    // One tick more than a second, enough for the request's time-out to fire once but not for a
    // second one.
    ticks(hz + 1);
    EXPECT_EQ(since(m), "probe(uha0:0:0:0): timed out\n");
    // The model answers the abort at once by posting the held MSCP, so the transfer ends within
    // the same tick call.
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    // The abort leaves the MSCP without an error status, so the driver has to remember by itself
    // that this command had timed out.
    EXPECT_EQ(x.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(model.doorbells, (std::vector<uint8_t>{0xc0, 0xc0, 0x01, 0x10}));   // match, attach, start, abort
}

TEST_F(UhaTest, SecondTimeoutAgainResetsTheBoardEndsItWith6OthersWith8AndThaws) {
    model.units[0].make_disk(64);
    model.units[1].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    model.ignore_abort = true;
    model.units[0].hang_next = true;
    model.units[1].hang_next = true;
    request& a = run(periph(0), tur_cdb, 0, 0);
    request& b = make(periph(1), read10_cdb(0, 8), 4096, XFER_DATA_IN);
    // In milliseconds, and longer than the roughly three seconds that a needs for both of its
    // time-outs, so b is ended by the board reset and not by its own time-out.
    b.xs.timeout = 5000;
    submit(b);
    int resets = model.resets;
    // Cleared so that the values checked below can only come from a new initialisation.
    model.lmask = model.smask = 0;
    size_t m = mark();
    ticks(hz + 1);                         // a: abort posted, ignored
    EXPECT_FALSE(a.xs.status & XFER_DONE);
    ticks(2 * hz + 1);                     // a again: the board is reset
    EXPECT_EQ(since(m), "probe(uha0:0:0:0): timed out\nprobe(uha0:0:0:0): timed out AGAIN\n");
    EXPECT_EQ(model.resets, resets + 1);
    EXPECT_EQ(model.lmask, 0xd1);          // initialised again
    EXPECT_EQ(model.smask, 0x91);
    ASSERT_TRUE(a.xs.status & XFER_DONE);
    ASSERT_TRUE(b.xs.status & XFER_DONE);
    // The command that caused the reset reports its time-out, while the bystander reports the
    // reset, which tells the upper layer that b itself was not at fault.
    EXPECT_EQ(a.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(b.xs.error, XERR_RESET);
    // The freeze is a count, so whatever the reset added must be taken off again or the channel
    // would accept no further commands.
    EXPECT_EQ(sc->sc_channel.freeze, 0);
    EXPECT_EQ(dma.base.loads_live, 1);
    // This runs to about nine seconds, well past b's five; a callout left armed would fire on a
    // transfer that has already ended.
    ticks(6 * hz);                         // b's callout went with it
    model.ignore_abort = false;
    EXPECT_EQ(read10(periph(0), 0, 4).xs.error, XERR_NONE);
}

TEST_F(UhaTest, PolledCommandThatNeverEndsIsResetNotLeftWithTheBoard) {
    model.units[0].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    model.ignore_abort = true;
    model.units[0].hang_next = true;
    size_t m = mark();
    // A polled command gets no clock ticks here, so the driver has to measure its time by delay(),
    // which moves the model's clock.
    request& x = make(periph(0), tur_cdb, 0, XFER_POLL);
    x.xs.timeout = 500;
    submit(x);
    // Holds as soon as submit() returns: abort, second time-out and reset all happen inside that
    // call.
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_TIMEOUT);
    EXPECT_EQ(since(m), "probe(uha0:0:0:0): timed out\nprobe(uha0:0:0:0): timed out AGAIN\n");
    // Succeeds although aborts are still ignored, because the reset made the board drop the
    // hanging command.
    EXPECT_EQ(run(periph(0), tur_cdb, 0, XFER_POLL).xs.error, XERR_NONE);
}

TEST_F(UhaTest, BoardThatStaysBusyEndsTheTransferWith3AndIsReset) {
    model.units[0].make_disk(64);
    model.units[1].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    model.units[1].hang_next = true;
    // Started before the board turns busy, so it is really held there when the reset comes.
    request& other = run(periph(1), tur_cdb, 0, 0);
    // From here the model ignores start commands but still obeys a reset, which is the driver's
    // only way out.
    model.busy = true;
    int resets = model.resets;
    size_t m = mark();
    request& x = read10(periph(0), 0, 8);
    ASSERT_TRUE(x.xs.status & XFER_DONE);
    EXPECT_EQ(x.xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(since(m), "uha0: uha_start_mbox, board not responding\n");
    EXPECT_EQ(model.resets, resets + 1);
    ASSERT_TRUE(other.xs.status & XFER_DONE);  // the reset lost it: ended, not left waiting
    EXPECT_EQ(other.xs.error, XERR_RESET);
    EXPECT_EQ(sc->sc_channel.freeze, 0);
    // The failed transfer and the one lost in the reset must both have unloaded their maps; only
    // the MSCP area stays loaded.
    EXPECT_EQ(dma.base.loads_live, 1);
    model.busy = false;
    EXPECT_EQ(read10(periph(0), 0, 8).xs.error, XERR_NONE);
}

TEST_F(UhaTest, HostileCompletionsAreReportedAndSkipped) {
    model.units[0].make_disk(64);
    attach_isa();
    ASSERT_NE(sc, nullptr);
    struct row {
        const char* what;
        int which;                         // 0 no MSCP, 1 a free MSCP, 2 inside an MSCP
        const char* msg;
    } rows[] = {
        {"an address naming no MSCP", 0, "uha0: BAD MSCP RETURNED!\n"},
        {"inside an MSCP", 2, "uha0: BAD MSCP RETURNED!\n"},
        {"a free MSCP", 1, "uha0: exiting ccb not allocated!\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Taken from the free list, so the address is valid but no command is running on it.
        uint32_t key = sc->sc_free_mscp.first->hashkey;
        // The third case lies 36 bytes into the MSCP: the lookup has to compare for the exact
        // start address and not accept any address within the area.
        uint32_t addr = r.which == 0 ? 0x00fedcba : r.which == 1 ? key : key + 36;
        size_t m = mark();
        model.post(addr);
        EXPECT_EQ(since(m), r.msg);
    }
    // Shows that the free list survived: had the idle MSCP been freed again, the list would be
    // damaged for the commands that follow.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read10(periph(0), 0, 4).xs.error, XERR_NONE);
}

// ---- Front end.

TEST_F(UhaTest, IsaMatchNeedsAFixedPortAndTheBoardsOwnLines) {
    struct row {
        uint8_t id1;
        int port, irq, drq;
        // The board reports IRQ 11 and DRQ 6 by default. A locator of LOC_ANY accepts that, and a
        // fixed one has to equal it, so 10 and 5 are refused. The port is the exception and must
        // be given. Model 1 has no DRQ, so even 6 is refused there.
        bool match;
    } rows[] = {{0x40, 0x330, LOC_ANY, LOC_ANY, true}, {0x40, 0x330, 11, 6, true}, {0x40, 0x330, 10, LOC_ANY, false},
                {0x40, 0x330, LOC_ANY, 5, false},     {0x40, LOC_ANY, LOC_ANY, LOC_ANY, false},
                {0x41, 0x330, 11, LOC_ANY, true},     {0x41, 0x330, LOC_ANY, 6, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.id1 * 100000 + r.port * 100 + r.irq * 10 + r.drq);
        next_case();
        model.id1 = r.id1;
        model.attach();
        nictest::isa_args a(r.port, LOC_ANY, 0, r.irq, r.drq);
        EXPECT_EQ(uha_isa_ca.ca_match(nictest::isa_bus(), &config_table[0], &a.ia), r.match ? 1 : 0);
        if (r.match) {
            // A successful match also fills in the resources it found, replacing the wildcards, so
            // that the bus can reserve them.
            EXPECT_EQ(a.ia.ia_io[0].ir_size, 16);
            EXPECT_EQ(a.ia.ia_irq[0].ir_irq, 11);
            EXPECT_EQ(a.ia.ia_ndrq, r.id1 == 0x40 ? 1 : 0);
            EXPECT_EQ(a.ia.ia_drq[0].ir_drq, r.id1 == 0x40 ? 6 : -1);
        }
    }
    // Gone between match and attach: the message, and the ports given back.
    next_case();
    model.attach();
    nictest::isa_args a(0x330);
    ASSERT_EQ(uha_isa_ca.ca_match(nictest::isa_bus(), &config_table[0], &a.ia), 1);
    // Changes the product id after the match succeeded, so that the second look at the board,
    // during the attach, no longer recognises it.
    model.id0 = 0;
    size_t m = mark();
    // Attaches directly, without another match that would already turn the board down.
    config_attach(nictest::isa_bus(), &config_table[0], &a.ia, isa_print);
    EXPECT_TRUE(has(since(m), "uha0: u14_find failed\n")) << since(m);
    bus_space_handle h;
    // Mapping the same 16 ports succeeds only if the failed attach has released them, because the
    // port extent refuses a range that is already taken.
    EXPECT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x330, 16, 0, &h), 0);
}

}  // namespace
}  // namespace storagetest
