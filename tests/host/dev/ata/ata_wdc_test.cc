// Disk transfers on the task-file model: the set-up sequence, multi-sector blocks,
// cylinder/head/sector, 28-bit and 48-bit addressing, bad-sector rerouting, status decoding,
// and polled transfers queued behind interrupt-driven ones.
#include "tests/host/dev/ata/ata_fixture.h"

#include "sys/disklabel.h"

namespace ata_test {
namespace {

// Runs the disk transfer code against the scripted task-file model and checks both what the caller
// gets back and which commands reached the drive. SetUp gives drive 0 a patterned medium, a label
// and an empty request; read() fills the request, hands it to wdc_ata_bio and delivers the
// interrupts, and data_is() checks the bytes. The tests share drv(0), req, label and m, and steer
// the driver through drv(0)->state: as SetUp leaves it, the set-up commands run first, while READY
// goes straight to the transfer. Tables call SetUp again where a case needs a new start.
struct ata_bio_fixture : ata_fixture {
    disklabel label{};
    ata_bio_request req{};
    std::vector<uint8_t> data;

    void SetUp() override {
        ata_fixture::SetUp();
        m.set_disk(0, "D", 4096);
        // A byte is its sector number plus its offset, modulo 256, because 512 is a multiple of
        // 256: sector 100 starts with 100, 101, 102. Sectors 256 apart look alike, so a test that
        // must tell two sectors apart has to pick numbers that differ modulo 256.
        for (size_t i = 0; i < m.drive[0].media.size(); ++i) m.drive[0].media[i] = static_cast<uint8_t>(i / 512 + i);
        drv(0)->drive_flags = DRV_ATA;
        drv(0)->chnl_softc = &ch;
        label.d_secsize = 512;
        label.d_nsectors = 63;
        label.d_ntracks = 16;
        label.d_ncylinders = 4;
        label.d_secperunit = 4096;
        req = ata_bio_request{};
        req.lp = &label;
        req.multi = 1;
        // -1 ends the bad-sector list, so it is empty unless a test fills it.
        req.badsect[0] = -1;
    }
    // One read of n sectors from blkno; returns ata_bio's result.
    int read(int32_t blkno, int n, uint16_t flags) {
        // Cleared first, so that bytes of an earlier read can't pass for this one's. The request
        // points into this vector, which must not be resized until the transfer is over.
        data.assign(static_cast<size_t>(n) * 512, 0);
        req.blkno = blkno;
        req.blkdone = 0;
        req.bcount = n * 512;
        req.databuf = reinterpret_cast<char*>(data.data());
        req.flags = static_cast<uint16_t>(flags | ABIO_READ);
        // The result is taken before any interrupt is delivered: a read without ABIO_POLL gives
        // ATA_R_QUEUED here and is completed by run_irqs.
        int r = wdc_ata_bio(drv(0), &req);
        run_irqs();
        return r;
    }
    // Recomputes SetUp's pattern for sectors counted from first: after a read from 100, data[512]
    // must be 101.
    bool data_is(int32_t first) {
        for (size_t i = 0; i < data.size(); ++i)
            if (data[i] != static_cast<uint8_t>(first * 512 + i + (first + i / 512)))
                return false;
        return true;
    }
};

TEST_F(ata_bio_fixture, set_up_then_one_read_multiple_moves_blocks_of_multi_sectors) {
    // Ten sectors with four to a block make blocks of 4, 4 and 2 under one command; the short last
    // block needs no command of its own.
    req.multi = 4;
    EXPECT_EQ(read(100, 10, ABIO_LBA), ATA_R_QUEUED);
    EXPECT_TRUE(req.flags & ABIO_DONE);
    EXPECT_EQ(req.error, ABE_NONE);
    EXPECT_EQ(req.bcount, 0);
    EXPECT_EQ(m.commands(), (std::vector<uint8_t>{WDCC_RECAL, WDCC_SETMULTI, WDCC_READMULTI}));
    EXPECT_EQ(m.cmds.back().count, 10u) << "the whole piece in one command";
    EXPECT_EQ(m.cmds.back().lba, 100u);
    EXPECT_TRUE(data_is(100));
    EXPECT_EQ(drv(0)->state, READY);
    // A sector is 256 reads of 16 bits, so 2560 in all. A surplus read would change the count even
    // if the data came out right.
    EXPECT_EQ(m.data_reads[2], 10 * 256);
}

// Bus-master engines move 16-bit words from even addresses: a buffer at an odd address
// goes by PIO on a DMA drive, and comes back right; an even one is handed to the DMA hooks.
TEST_F(ata_bio_fixture, an_odd_buffer_address_goes_by_pio_on_a_dma_drive) {
    // Static because the hooks are plain function pointers, whose lambdas can't capture. A static
    // outlives the test, hence the explicit 0.
    static int dma_inits;
    dma_inits = 0;
    wdc.cap |= WDC_CAP_DMA;
    // A nonzero result refuses the transfer, so an even buffer shows up as ABE_DMA with no engine
    // behind it.
    wdc.dma_init = [](void*, int, int, void*, uint32_t, int) { ++dma_inits; return 5; };
    wdc.dma_start = [](void*, int, int) {};
    wdc.dma_finish = [](void*, int, int, int) { return 0; };
    drv(0)->drive_flags |= DRV_DMA;
    std::vector<uint8_t> raw(4 * 512 + 2);
    // The odd address goes first, while a count of 0 still proves that the DMA hook was not
    // called.
    for (int odd : {1, 0}) {
        req.blkno = 200;
        req.blkdone = 0;
        req.bcount = 4 * 512;
        req.databuf = reinterpret_cast<char*>(raw.data() + odd);
        req.flags = ABIO_LBA | ABIO_READ;
        (void)wdc_ata_bio(drv(0), &req);
        run_irqs();
        ASSERT_TRUE(req.flags & ABIO_DONE) << odd;
        if (odd) {
            EXPECT_EQ(dma_inits, 0);
            EXPECT_EQ(req.error, ABE_NONE);
            data.assign(raw.begin() + 1, raw.begin() + 1 + 4 * 512);
            EXPECT_TRUE(data_is(200));
        } else {
            EXPECT_EQ(dma_inits, 1);
            EXPECT_EQ(req.error, ABE_DMA);
        }
    }
}

// A drive that refuses a DMA command (an address past its end, a sector it cannot read)
// says nothing about DMA: only the engine's errors, time-outs and interface CRC errors step
// the drive down. A refused read at the end of a disk once took it to PIO for good.
TEST_F(ata_bio_fixture, only_transfer_faults_step_a_dma_drive_down) {
    static int dma_status;
    // Each row pairs the drive's answer with the engine's. The fourth member of an outcome is
    // stay_busy, and an empty outcome is plain success, so the engine-error row fails although the
    // drive reports no error. WDCE_CRC appears twice: it steps the drive down with DRV_UDMA and is
    // an ordinary drive error with DRV_DMA.
    struct { const char* name; uint16_t dflags; outcome drive; int engine; int error; bool downgrade; } cases[] = {
        {"aborted command", DRV_DMA, {WDCS_DRDY | WDCS_ERR, WDCE_ABRT}, 0, ABE_ERROR, false},
        {"id not found", DRV_DMA, {WDCS_DRDY | WDCS_ERR, WDCE_IDNF}, 0, ABE_ERROR, false},
        {"uncorrectable data", DRV_UDMA, {WDCS_DRDY | WDCS_ERR, WDCE_UNC}, 0, ABE_ERROR, false},
        {"device fault", DRV_DMA, {WDCS_DRDY | WDCS_DWF}, 0, ABE_FAULT, false},
        {"bad block bit without Ultra-DMA", DRV_DMA, {WDCS_DRDY | WDCS_ERR, WDCE_CRC}, 0, ABE_ERROR, false},
        {"engine error", DRV_DMA, {}, WDC_DMAST_ERR, ABE_DMA, true},
        {"interface CRC error", DRV_UDMA, {WDCS_DRDY | WDCS_ERR, WDCE_CRC}, 0, ABE_ERROR, true},
        {"drive stays busy", DRV_DMA, {WDCS_DRDY, 0, false, true}, 0, ABE_TIMEOUT, true},
    };
    for (auto& c : cases) {
        // A step-down leaves changed flags and modes behind, so each case starts anew.
        SetUp();
        hosted::console_clear();
        wdc.cap |= WDC_CAP_DMA | WDC_CAP_UDMA | WDC_CAP_MODE;
        wdc.dma_init = [](void*, int, int, void*, uint32_t, int) { return 0; };
        wdc.dma_start = [](void*, int, int) {};
        wdc.dma_finish = [](void*, int, int, int) { return dma_status; };
        dma_status = c.engine;
        drv(0)->drive_flags = static_cast<uint16_t>(DRV_ATA | DRV_MODE | c.dflags);
        drv(0)->DMA_mode = drv(0)->DMA_cap = 2;
        drv(0)->UDMA_mode = drv(0)->UDMA_cap = 2;
        drv(0)->n_dmaerrs = 3;                // as after attach: the first counted error steps down
        drv(0)->state = READY;
        m.script(0, WDCC_READDMA, c.drive);
        // Sector 4095 is the last of the 4096. The read is polled, so the row that stays busy
        // times out inside the call.
        read(4095, 1, ABIO_LBA | ABIO_POLL);
        ASSERT_TRUE(req.flags & ABIO_DONE) << c.name;
        EXPECT_EQ(req.error, c.error) << c.name;
        EXPECT_EQ(m.cmds.back().command, WDCC_READDMA) << c.name;
        // A step-down can show in two ways: the flag is gone, or DRV_UDMA stays with a lower mode
        // number. The second condition catches the latter.
        const bool still = (drv(0)->drive_flags & c.dflags) != 0 &&
                           (c.dflags != DRV_UDMA || drv(0)->UDMA_mode == 2);
        EXPECT_EQ(!still, c.downgrade) << c.name;
        EXPECT_EQ(hosted::console_text().find("downgrading") != std::string::npos, c.downgrade)
            << c.name << ": " << hosted::console_text();
        EXPECT_EQ(drv(0)->n_dmaerrs, 3) << c.name;
    }
}

TEST_F(ata_bio_fixture, addressing_arithmetic) {
    // In the 28-bit rows the block number is cut across the registers: 0x3abcdef gives sector
    // 0xef, cylinder 0xabcd and head 0x3. Sectors count from 1 in the first row only, hence 48 for
    // the remainder 47 of 2000 / 63.
    struct { uint16_t flags; int32_t blkno; uint8_t cmd; uint16_t cyl; uint8_t head, sector; uint64_t lba; } cases[] = {
        // 63 sectors a track, 16 tracks: block 2000 is track 31 (cylinder 1, head 15), sector 48.
        {0, 2000, WDCC_READ, 1, 15, 48, 2000},
        {ABIO_LBA, 0x3abcdef, WDCC_READ, 0xabcd, 0x3, 0xef, 0x3abcdef},   // past the model's end: only the command counts
        {ABIO_LBA, 0x1000, WDCC_READ, 0x0010, 0x0, 0x00, 0x1000},
        {ABIO_LBA48, 0x345, WDCC_READ_EXT, 0, 0, 0, 0x345},
    };
    for (auto& c : cases) {
        SetUp();
        // READY keeps the set-up commands out, so the read is what gets recorded.
        drv(0)->state = READY;
        read(c.blkno, 1, c.flags);
        ASSERT_FALSE(m.cmds.empty());
        const command_record& r = m.cmds.back();
        EXPECT_EQ(r.command, c.cmd) << c.blkno;
        EXPECT_EQ(r.lba, c.lba) << c.blkno;
        // A 48-bit address goes through the same registers in two passes, so there is no single
        // cylinder, head and sector to compare.
        if (!(c.flags & ABIO_LBA48)) {
            EXPECT_EQ(r.cyl, c.cyl) << c.blkno;
            EXPECT_EQ(r.head, c.head) << c.blkno;
            EXPECT_EQ(r.sector, c.sector) << c.blkno;
            EXPECT_EQ((r.sdh & WDSD_LBA) != 0, (c.flags & ABIO_LBA) != 0);
        } else {
            EXPECT_EQ(r.sdh, 0x40) << "48-bit commands select with the LBA bit alone";
        }
    }
}

TEST_F(ata_bio_fixture, chs_drive_gets_the_label_geometry_first) {
    // Without ABIO_LBA the drive must know the geometry before a cylinder, head and sector mean
    // anything to it. With multi at 1 no SET MULTIPLE is sent.
    read(10, 1, 0);
    ASSERT_EQ(m.commands(), (std::vector<uint8_t>{WDCC_RECAL, WDCC_INIT_DEV_PARAMS, WDCC_READ}));
    EXPECT_EQ(m.cmds[1].cyl, 4);
    // The head field carries the highest head number, 16 - 1, while the count below is the number
    // of sectors itself.
    EXPECT_EQ(m.cmds[1].head, 15);
    EXPECT_EQ(m.cmds[1].count, 63u);
}

TEST_F(ata_bio_fixture, a_listed_bad_sector_is_read_from_its_spare_one_sector_at_a_time) {
    label.d_flags = D_BADSECT;
    req.badsect[0] = 5;
    req.badsect[1] = -1;
    drv(0)->state = READY;
    // Blocks of 8 would allow one READ MULTIPLE for all four sectors; with the bad sector among
    // them, the good ones go by single READs too.
    req.multi = 8;
    read(3, 4, ABIO_LBA);
    // Spare of entry 0: 4096 - 63 - 0 - 1.
    std::vector<uint64_t> lbas;
    for (auto& c : m.cmds) lbas.push_back(c.lba);
    EXPECT_EQ(lbas, (std::vector<uint64_t>{3, 4, 4032, 6}));
    for (auto& c : m.cmds) EXPECT_EQ(c.command, WDCC_READ);
    // The spare starts with 4032 mod 256 = 192, where sector 5 itself would give 5.
    EXPECT_EQ(data[2 * 512], static_cast<uint8_t>(4032 * 512 + 4032)) << "sector 5 came from the spare";
    EXPECT_EQ(data[3 * 512], static_cast<uint8_t>(6 * 512 + 6));
}

TEST_F(ata_bio_fixture, status_decoding) {
    // Status and error go straight into the channel; no command runs. The WDCE_MC and WDCE_MCR
    // rows return ATAERR_NONE although req.error is ABE_ERROR, so the two answers are checked
    // apart.
    struct { uint8_t st, err; uint16_t dflags; int want, error; bool corr, dmaerr; } cases[] = {
        {WDCS_DRDY, 0, 0, ATAERR_NONE, ABE_NONE, false, false},
        {WDCS_BSY, 0, 0, ATAERR_FATAL, ABE_TIMEOUT, false, false},
        {WDCS_DRDY | WDCS_DWF, 0, 0, ATAERR_FATAL, ABE_FAULT, false, false},
        {WDCS_DRDY | WDCS_ERR, WDCE_UNC, 0, ATAERR_FATAL, ABE_ERROR, false, false},
        {WDCS_DRDY | WDCS_ERR, WDCE_MC, 0, ATAERR_NONE, ABE_ERROR, false, false},
        {WDCS_DRDY | WDCS_ERR, WDCE_MCR, 0, ATAERR_NONE, ABE_ERROR, false, false},
        {WDCS_DRDY | WDCS_ERR, WDCE_CRC, DRV_UDMA, ATAERR_FATAL, ABE_ERROR, false, true},
        {WDCS_DRDY | WDCS_CORR, 0, 0, ATAERR_NONE, ABE_NONE, true, false},
    };
    for (auto& c : cases) {
        ch.ch_status = c.st;
        ch.ch_error = c.err;
        // Rewritten for each row, or DRV_DMAERR from the CRC row would still be set in the row
        // after it.
        drv(0)->drive_flags = static_cast<uint16_t>(DRV_ATA | c.dflags);
        req.flags = 0;
        EXPECT_EQ(wdc_ata_err(drv(0), &req), c.want) << int(c.st) << "/" << int(c.err);
        EXPECT_EQ(req.error, c.error) << int(c.st) << "/" << int(c.err);
        EXPECT_EQ((req.flags & ABIO_CORR) != 0, c.corr);
        EXPECT_EQ((drv(0)->drive_flags & DRV_DMAERR) != 0, c.dmaerr);
    }
}

TEST_F(ata_bio_fixture, a_drive_not_ready_for_recalibrate_starts_over_next_time) {
    m.drive[0].status = 0;                 // never ready
    read(0, 1, ABIO_LBA | ABIO_POLL);
    EXPECT_EQ(req.error, ABE_TIMEOUT);
    EXPECT_EQ(drv(0)->state, RESET) << "a later polled attempt must not meet a bad state";
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wdc0:0:0: not ready, st=0x00, err=0x00\n"));
    m.drive[0].status = WDCS_DRDY | WDCS_DSC;
    hosted::console_clear();
    read(0, 1, ABIO_LBA | ABIO_POLL);
    EXPECT_EQ(req.error, ABE_NONE);
    EXPECT_TRUE(data_is(0));
}

// Here the drive accepts the recalibrate and then hangs, so the wait after the command fails, not
// the one before it as in the previous test.
TEST_F(ata_bio_fixture, recalibrate_timeout_ends_the_request) {
    m.script(0, WDCC_RECAL, {WDCS_DRDY, 0, false, true});   // stays busy
    read(0, 1, ABIO_LBA | ABIO_POLL);
    EXPECT_EQ(req.error, ABE_TIMEOUT);
    EXPECT_EQ(drv(0)->state, RESET);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wdc0:0:0: recal timed out\n"));
}

TEST_F(ata_bio_fixture, polled_transfer_waits_behind_a_queued_one_and_a_dump_discards_them) {
    drv(0)->state = READY;
    std::vector<uint8_t> buf(512);
    req.blkno = 7;
    req.bcount = 512;
    req.databuf = reinterpret_cast<char*>(buf.data());
    req.flags = ABIO_READ | ABIO_LBA;
    EXPECT_EQ(wdc_ata_bio(drv(0), &req), ATA_R_QUEUED);
    // cmd and the request ahead of it must both stay valid until run_irqs has let them finish.
    wdc_command cmd{};
    cmd.r_command = WDCC_SETFEATURES;
    cmd.flags = CMDF_POLL;
    cmd.timeout = 1000;
    EXPECT_EQ(wdc_exec_command(drv(0), &cmd), ATA_R_QUEUED) << "it waits its turn";
    EXPECT_FALSE(req.flags & ABIO_DONE);
    run_irqs();
    EXPECT_TRUE(req.flags & ABIO_DONE) << "the queued read was not dropped";
    EXPECT_EQ(req.error, ABE_NONE);
    EXPECT_TRUE(cmd.flags & CMDF_DONE) << "the polled command ran after it";
    EXPECT_TRUE(q.sc_xfer.empty());

    // A crash dump's polled write goes ahead of whatever is queued.
    ata_bio_request other = req;
    other.flags = ABIO_READ | ABIO_LBA;
    EXPECT_EQ(wdc_ata_bio(drv(0), &other), ATA_R_QUEUED);
    ata_bio_request dump = req;
    dump.flags = ABIO_LBA | ABIO_POLL | ABIO_DUMP;
    dump.blkno = 9;
    // Complete on return with no interrupt delivered, so the queue is empty below because the dump
    // itself removed the waiting read.
    EXPECT_EQ(wdc_ata_bio(drv(0), &dump), ATA_R_COMPLETE);
    EXPECT_EQ(dump.error, ABE_NONE);
    EXPECT_TRUE(q.sc_xfer.empty());
}

TEST_F(ata_bio_fixture, killing_the_queue_ends_every_request_as_aborted) {
    drv(0)->state = READY;
    std::vector<uint8_t> buf(1024);
    // The first request is started on the drive and the second waits behind it; the kill has to
    // end both.
    ata_bio_request a = req, b = req;
    for (ata_bio_request* r : {&a, &b}) {
        r->blkno = 1;
        r->bcount = 512;
        r->databuf = reinterpret_cast<char*>(buf.data());
        r->flags = ABIO_READ | ABIO_LBA;
        EXPECT_EQ(wdc_ata_bio(drv(0), r), ATA_R_QUEUED);
    }
    wdc_ata_kill_pending(drv(0));
    for (ata_bio_request* r : {&a, &b}) {
        EXPECT_TRUE(r->flags & ABIO_DONE);
        EXPECT_EQ(r->error, ABE_NODEV);
        EXPECT_EQ(r->r_error, WDCE_ABRT);
    }
    EXPECT_TRUE(q.sc_xfer.empty());
    EXPECT_EQ(ch.ch_flags & CHF_ACTIVE, 0);
    EXPECT_FALSE(callout_pending(&ch.ch_callout)) << "the first one's watchdog is stopped";
    EXPECT_EQ(ch.ch_flags, 0) << "no interrupt is awaited any more";
    // A drive may still interrupt for a read that was killed. The result 0 means that wdcintr
    // claimed nothing.
    m.irq_pending = true;
    EXPECT_EQ(wdcintr(&ch), 0) << "a late interrupt finds nothing to finish";
}

}  // namespace
}  // namespace ata_test
