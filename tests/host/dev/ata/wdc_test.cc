// The channel core, the command engine and IDENTIFY on the task-file model: the probe's
// classification, resets and their waits, interrupts and the watchdog, PIO word widths,
// the model-name byte order, and mode selection and downgrade.
#include "tests/host/dev/ata/ata_fixture.h"

#include <algorithm>

#include "sys/disklabel.h"

namespace ata_test {
namespace {

struct wdc_core : ata_fixture {
    device child{};
    // Mode selection for drive 0 as if a disk "wd0" had attached to it.
    void probe_caps() {
        strcpy(child.dev_name, "wd0");
        drv(0)->drive_flags = DRV_ATA;
        drv(0)->chnl_softc = &ch;
        drv(0)->drv_softc = &child;
        wdc_probe_caps(drv(0));
    }
};

TEST_F(wdc_core, probe_classifies_the_drive_positions) {
    struct {
        const char* name;
        bool d0, d1, atapi1, no_controller;
        int cap;
        int mask;
        uint16_t flags0, flags1;
        bool reset_written;
        uint8_t absent_reads;
    } cases[] = {
        {"floating bus", false, false, false, false, 0, 0, 0, 0, false, 0xff},
        {"one disk", true, false, false, false, 0, 1, DRV_ATA, 0, true, 0xff},
        {"disk and ATAPI", true, true, true, false, 0, 3, DRV_ATA, DRV_ATAPI, true, 0xff},
        {"ISA match: no controller record", true, false, false, true, 0, 1, DRV_ATA | DRV_OLD, 0, true, 0xff},
        {"pre-ATA controller", true, false, false, false, WDC_CAP_PREATA, 1, DRV_ATA | DRV_OLD, 0, true, 0xff},
        {"single-drive controller", true, true, false, false, WDC_CAP_SINGLE_DRIVE, 3, DRV_ATA, 0, true, 0xff},
        // Registers that read as zeros take no writes: no drive, not two.
        {"empty bus reading zeros", false, false, false, false, 0, 0, 0, 0, true, 0x00},
        {"disk, empty slot reading zeros", true, false, false, false, 0, 1, DRV_ATA, 0, true, 0x00},
        {"ATAPI, empty slot reading zeros", false, true, true, false, 0, 2, 0, DRV_ATAPI, true, 0x00},
    };
    for (auto& c : cases) {
        SetUp();
        m.drive[0].present = c.d0;
        m.drive[1].present = c.d1;
        m.drive[1].atapi = c.atapi1;
        m.absent_reads = c.absent_reads;
        wdc.cap = c.cap;
        if (c.no_controller) ch.wdc = nullptr;
        EXPECT_EQ(wdcprobe(&ch), c.mask) << c.name;
        EXPECT_EQ(ch.ch_drive[0].drive_flags, c.flags0) << c.name;
        EXPECT_EQ(ch.ch_drive[1].drive_flags, c.flags1) << c.name;
        bool reset = false;
        for (auto& w : hosted::port_writes())
            if (w.port == m.ctl && (w.value & WDCTL_RST)) reset = true;
        EXPECT_EQ(reset, c.reset_written) << c.name;
    }
}

TEST_F(wdc_core, reset_reports_a_drive_that_stays_busy_and_an_empty_mask_waits_not_at_all) {
    m.set_disk(0, "D", 1000);
    EXPECT_EQ(__wdcwait_reset(&ch, 0), 0);
    EXPECT_LT(m.fake_seconds(), 0.001) << "nothing to wait for";
    ch.ch_drive[0].drive_flags = DRV_ATA;
    m.drive[0].reset_busy_reads = 5;
    EXPECT_EQ(wdcreset(&ch, 1), 0);
    EXPECT_EQ(hosted::console_text(), "");
    m.drive[0].reset_busy_reads = 1 << 30;
    EXPECT_EQ(wdcreset(&ch, 1), 1);
    EXPECT_EQ(hosted::console_text(), "wdc0 channel 0: reset failed for drive 0\n");
    EXPECT_GT(m.fake_seconds(), 30.0) << "the full allowance was waited";
}

TEST_F(wdc_core, identify_failing_once_is_retried_after_a_second_and_the_disk_attaches) {
    m.set_disk(0, "QEMU HARDDISK", 20000);
    m.drive[0].identify_failures = 1;
    std::string out = attach();
    EXPECT_THAT(out, ::testing::HasSubstr("wd0 at wdc0 channel 0 drive 0: <QEMU HARDDISK>\n"));
    EXPECT_GT(m.fake_seconds(), 1.0);
    ASSERT_NE(wd(0), nullptr);
    EXPECT_EQ(drv(0)->drv_softc, &wd(0)->sc_dev);
    EXPECT_TRUE(drv(0)->drive_flags & DRV_ATA);
    EXPECT_EQ(drv(1)->drive_flags, 0);
}

TEST_F(wdc_core, a_drive_answering_no_identify_is_dropped_unless_it_passes_the_old_drive_test) {
    m.set_disk(0, "D", 1000);
    m.drive[0].identify_failures = 2;
    std::string out = attach();
    EXPECT_EQ(out.find("wd0"), std::string::npos) << out;
    EXPECT_EQ(drv(0)->drive_flags, 0);
}

TEST_F(wdc_core, a_drive_without_identify_on_a_pre_ata_controller_runs_as_an_old_drive) {
    m.set_disk(0, "D", 1000);
    m.drive[0].identify_failures = 100;
    wdc.cap |= WDC_CAP_PREATA | WDC_CAP_NOIRQ;
    std::string out = attach();
    EXPECT_THAT(out, ::testing::HasSubstr("wd0 at wdc0 channel 0 drive 0: <ST506>\n"
                                          "wd0: drive supports 1-sector PIO transfers, chs addressing\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("1024 cyl, 8 head, 17 sec, 512 bytes/sect x 139264 sectors\n"));
    ASSERT_NE(wd(0), nullptr);
    EXPECT_EQ(drv(0)->ata_vers, -1);
    disklabel lab;
    wdgetdefaultlabel(wd(0), &lab);
    EXPECT_EQ(lab.d_type, 6) << "an invented ST506 identity";
    auto cmds = m.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), WDCC_RECAL), cmds.end()) << "the old-drive test recalibrates";
}

TEST_F(wdc_core, polled_command_on_a_controller_without_interrupts_never_arms_the_watchdog) {
    m.set_disk(0, "D", 1000);
    wdc.cap |= WDC_CAP_NOIRQ;
    drv(0)->drive_flags = DRV_ATA;
    drv(0)->chnl_softc = &ch;
    ata_params p;
    EXPECT_EQ(wdc_ata_get_parms(drv(0), 0, &p), GP_OK);
    EXPECT_FALSE(callout_active(&ch.ch_callout));
    EXPECT_EQ(ch.ch_flags, 0);
    EXPECT_TRUE(q.sc_xfer.empty());
}

TEST_F(wdc_core, a_waiting_command_in_the_cold_phase_is_polled) {
    m.set_disk(0, "D", 1000);
    drv(0)->drive_flags = DRV_ATA;
    drv(0)->chnl_softc = &ch;
    ata_params p;
    EXPECT_EQ(wdc_ata_get_parms(drv(0), CMDF_WAIT, &p), GP_OK) << "done before returning";
    EXPECT_FALSE(callout_active(&ch.ch_callout));
}

TEST_F(wdc_core, the_32_bit_data_port_is_used_when_both_identify_reads_agree) {
    m.set_disk(0, "D", 1000);
    wdc.cap = WDC_CAP_DATA16 | WDC_CAP_DATA32;
    probe_caps();
    EXPECT_THAT(hosted::console_text(), ::testing::StartsWith("wd0: 32-bit data port\n"));
    EXPECT_TRUE(drv(0)->drive_flags & DRV_CAP32);
    EXPECT_GT(m.data_reads[4], 0);
}

TEST_F(wdc_core, data_port_moves_32_bit_words_then_the_16_bit_rest) {
    m.set_disk(0, "D", 1000);
    drv(0)->chnl_softc = &ch;
    struct { uint16_t flags; int len, w4, w2; } cases[] = {
        {DRV_CAP32, 6, 1, 1}, {DRV_CAP32, 8, 2, 0}, {0, 6, 0, 3},
    };
    for (auto& c : cases) {
        m.data_reads[2] = m.data_reads[4] = 0;
        drv(0)->drive_flags = c.flags;
        uint8_t buf[8];
        wdc_pio_read(&ch, drv(0), buf, c.len);
        EXPECT_EQ(m.data_reads[4], c.w4) << c.len;
        EXPECT_EQ(m.data_reads[2], c.w2) << c.len;
    }
}

TEST_F(wdc_core, interrupt_without_a_waiting_transfer_only_reads_status) {
    m.set_disk(0, "D", 1000);
    m.irq_pending = true;
    EXPECT_EQ(wdcintr(&ch), 0);
    EXPECT_FALSE(m.irq_pending) << "the status read cleared it";
    wdc.sc_dev.dev_flags = 0;
    EXPECT_EQ(wdcintr(&ch), 0);
}

TEST_F(wdc_core, short_command_gets_a_whole_second_and_a_lost_interrupt_is_reported) {
    m.set_disk(0, "D", 1000);
    drv(0)->drive_flags = DRV_ATA;
    drv(0)->chnl_softc = &ch;
    cold = 0;
    m.script(0, WDCC_SETFEATURES, {WDCS_DRDY | WDCS_DSC, 0, true});   // interrupt lost
    wdc_command cmd{};
    cmd.r_command = WDCC_SETFEATURES;
    cmd.timeout = 300;
    int done = 0;
    cmd.callback = [](void* a) { ++*static_cast<int*>(a); };
    cmd.callback_arg = &done;
    EXPECT_EQ(wdc_exec_command(drv(0), &cmd), ATA_R_QUEUED);
    EXPECT_EQ(ch.ch_callout.c_time - hardclock_ticks, static_cast<uint64_t>(hz)) << "rounded up to a second";
    hosted::clock_tick(hz - 1);
    EXPECT_EQ(done, 0) << "a sub-second command must not time out early";
    hosted::clock_tick(1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(hosted::console_text(), "wdc0:0:0: lost interrupt\n\ttype: ata tc_bcount: 0 tc_skip: 0\n");
    EXPECT_TRUE(cmd.flags & CMDF_DONE);
    EXPECT_FALSE(cmd.flags & CMDF_TIMEOUT) << "the drive had finished: a missed interrupt";
}

TEST_F(wdc_core, a_drive_still_busy_when_the_watchdog_fires_times_the_command_out) {
    m.set_disk(0, "D", 1000);
    drv(0)->drive_flags = DRV_ATA;
    drv(0)->chnl_softc = &ch;
    m.script(0, WDCC_SETFEATURES, {WDCS_DRDY, 0, true, true});   // no interrupt, stays busy
    wdc_command cmd{};
    cmd.r_command = WDCC_SETFEATURES;
    cmd.timeout = 2505;
    EXPECT_EQ(wdc_exec_command(drv(0), &cmd), ATA_R_QUEUED);
    const int ticks = (2505 * hz + 999) / 1000;   // whole ticks, rounded up
    hosted::clock_tick(ticks - 1);
    EXPECT_FALSE(cmd.flags & CMDF_DONE);
    hosted::clock_tick(1);
    EXPECT_EQ(cmd.flags & (CMDF_DONE | CMDF_TIMEOUT), CMDF_DONE | CMDF_TIMEOUT);
    EXPECT_TRUE(q.sc_xfer.empty());
    EXPECT_EQ(ch.ch_flags & CHF_ACTIVE, 0);
}

TEST_F(wdc_core, identify_strings_are_byte_swapped_except_for_two_packet_makers) {
    struct { bool atapi; const char* as_sent; const char* want; } cases[] = {
        {false, "QEMU HARDDISK", "QEMU HARDDISK"},
        {true, "NEC CD", "NEC CD"},            // sent in natural order and kept so
        {true, "FX48", "FX48"},
        {true, "QEMU DVD", "QEMU DVD"},
    };
    for (auto& c : cases) {
        SetUp();
        m.set_disk(0, "", 1000);
        m.drive[0].atapi = c.atapi;
        m.drive[0].identify[0] = c.atapi ? 0x8580 : 0x0040;
        if (c.atapi && (c.as_sent[0] == 'N' || c.as_sent[0] == 'F')) {
            // These makers send the bytes in order: each word's low byte first.
            for (int i = 0; i < 20; ++i) {
                uint8_t a = 2 * i < (int)strlen(c.as_sent) ? c.as_sent[2 * i] : ' ';
                uint8_t b = 2 * i + 1 < (int)strlen(c.as_sent) ? c.as_sent[2 * i + 1] : ' ';
                m.drive[0].identify[27 + i] = static_cast<uint16_t>(b << 8 | a);
            }
        } else {
            put_string(m.drive[0].identify, 27, 20, c.as_sent);
        }
        drv(0)->drive_flags = c.atapi ? DRV_ATAPI : DRV_ATA;
        drv(0)->chnl_softc = &ch;
        ata_params p;
        ASSERT_EQ(wdc_ata_get_parms(drv(0), CMDF_POLL, &p), GP_OK);
        std::string model(reinterpret_cast<char*>(p.atap_model), 40);
        model = model.substr(0, model.find_last_not_of(' ') + 1);
        EXPECT_EQ(model, c.want) << c.as_sent;
    }
}

TEST_F(wdc_core, mode_selection_prints_the_first_accepted_modes_within_the_limits) {
    m.set_disk(0, "D", 1000);
    m.drive[0].identify[53] = 0x0007;
    m.drive[0].identify[63] = 0x0007;      // multiword 0-2
    m.drive[0].identify[88] = 0x003f;      // Ultra-DMA 0-5
    wdc.cap = WDC_CAP_DATA16 | WDC_CAP_MODE | WDC_CAP_DMA | WDC_CAP_UDMA;
    wdc.PIO_cap = 4;
    wdc.DMA_cap = 2;
    wdc.UDMA_cap = 2;
    probe_caps();
    EXPECT_EQ(hosted::console_text(),
              "wd0: drive supports PIO mode 4, DMA mode 2, Ultra-DMA mode 5 (Ultra/100)\n");
    EXPECT_EQ(drv(0)->PIO_mode, 4);
    EXPECT_EQ(drv(0)->DMA_mode, 2);
    EXPECT_EQ(drv(0)->UDMA_mode, 2) << "limited by the controller";
    EXPECT_EQ(drv(0)->ata_vers, 4);
    // The downgrade chain: Ultra-DMA 2 → 1 → multiword DMA → PIO, then nothing.
    drv(0)->UDMA_mode = 5;
    hosted::console_clear();
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) results.push_back(wdc_downgrade_mode(drv(0)));
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 0}));
    EXPECT_THAT(hosted::console_text(), ::testing::ContainsRegex(
        "downgrading to Ultra-DMA mode 2\n(.|\n)*downgrading to Ultra-DMA mode 1\n(.|\n)*"
        "downgrading to DMA mode 2\n(.|\n)*downgrading to PIO mode 4\n"));
    EXPECT_EQ(drv(0)->state, 0) << "each downgrade resets the channel";
}

TEST_F(wdc_core, mode_bits_beyond_pio_4_leave_the_modes_alone) {
    m.set_disk(0, "D", 1000);
    m.drive[0].identify[64] = 0x0020;
    m.drive[0].identify[63] = 0x0007;
    wdc.cap = WDC_CAP_DATA16 | WDC_CAP_DMA;
    probe_caps();
    EXPECT_FALSE(drv(0)->drive_flags & (DRV_DMA | DRV_MODE));
}

TEST_F(wdc_core, dma_error_accounting) {
    struct { uint8_t errs; uint32_t xfers; uint8_t want_errs; uint32_t want_xfers; } cases[] = {
        {3, 0, 3, 0}, {0, 4001, 1, 1}, {1, 10, 2, 10},
    };
    for (auto& c : cases) {
        drv(0)->chnl_softc = &ch;
        drv(0)->n_dmaerrs = c.errs;
        drv(0)->n_xfers = c.xfers;
        ata_dma_error(drv(0));
        EXPECT_EQ(drv(0)->n_dmaerrs, c.want_errs);
        EXPECT_EQ(drv(0)->n_xfers, c.want_xfers);
    }
}

TEST_F(wdc_core, lba48_registers_go_out_high_halves_first) {
    wdccommandext(&ch, 1, WDCC_READ_EXT, 0x12'3456'789aULL, 0x0102);
    std::vector<std::pair<uint16_t, uint32_t>> got;
    for (auto& w : hosted::port_writes())
        if (w.port >= m.base && w.port <= m.base + 7) got.push_back({w.port - m.base, w.value});
    // Block 0x12_3456_789a: bits 40-47 0x00, 32-39 0x12, 24-31 0x34, then 0x56, 0x78, 0x9a.
    std::vector<std::pair<uint16_t, uint32_t>> want =
{{6, 0x50}, {1, 0}, {2, 0x01}, {5, 0x00}, {4, 0x12}, {3, 0x34},
            {1, 0}, {2, 0x02}, {5, 0x56}, {4, 0x78}, {3, 0x9a}, {7, WDCC_READ_EXT}};
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ata_test
