// ahc bring-up: allocation, chip reset and pause, the on-chip SCB probe, SCB storage and its
// growth, ahc_init's settings and attach line, ahc_attach's openings, and ahc_free by level.
#include "tests/host/dev/storage/ahc_fixture.h"

namespace ahctest {
namespace {

using ahc_init_f = ahc_fixture;

// A PCI chip whose BIOS never ran: defaults, own id 7, termination on, every target allowed
// to disconnect, user goal wide at period 9 with offset 0xff.
TEST_F(ahc_init_f, bios_less_pci_chip_takes_the_defaults) {
    chip.slots = 16;
    std::string text = bring_up({.chip = AHC_AIC7880 | AHC_PCI, .features = 0x4001, .flags = AHC_PAGESCBS, .our_id = 3});
    ASSERT_EQ(init_result, 0) << text;
    EXPECT_NE(text.find("Wide Channel A, SCSI Id=7, 16/255 SCBs\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ahc0: Host Adapter Bios disabled.  Using default SCSI device parameters\n"),
              std::string::npos);
    EXPECT_EQ(sc->our_id, 7);
    EXPECT_EQ(chip.reg(0x02) & 0x01, 1);     // termination
    EXPECT_EQ(chip.reg(0x05), 7);
    EXPECT_EQ(chip.reg(0x11), 0xa4);
    EXPECT_EQ(chip.reg(0x01), 0x88);
    tmode_tstate* ts = sc->enabled_targets[7];
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->discenable, 0xffff);
    EXPECT_EQ(ts->ultraenb, 0xffff);
    for (int t = 0; t < 16; ++t) {
        const ahc_tinfo& ti = ts->transinfo[t];
        EXPECT_EQ(ti.user.width, 1) << t;
        EXPECT_EQ(ti.user.period, 9) << t;
        EXPECT_EQ(ti.user.offset, 0xff) << t;
        EXPECT_TRUE(ti.goal.width == ti.user.width && ti.goal.period == ti.user.period && ti.goal.offset == ti.user.offset) << t;
    }
    // Scratch set-up and the queues.
    EXPECT_EQ(chip.scratch32(0x41), sc->scb_data->hscb_busaddr);
    EXPECT_EQ(chip.scratch32(0x45), sc->shared_data_busaddr);
    EXPECT_EQ(chip.scratch32(0x49), sc->shared_data_busaddr + 768);
    const uint8_t cdb_sizes[8] = {5, 9, 9, 0, 15, 11, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(chip.reg(0x20 + i), cdb_sizes[i]);
    EXPECT_EQ(chip.reg(0x58), 0x5a);
    EXPECT_EQ(chip.reg(0x34), 0x08);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(sc->qoutfifo[i], 0xff);
        EXPECT_EQ(sc->untagged_scbs[i], 0xff);
    }
    EXPECT_TRUE(chip.running);               // program loaded and restarted
    EXPECT_FALSE(chip.paused());
}

// BIOS settings: per-target rates from scratch 0x20+, disconnection from 0x32/0x33, the
// Ultra mask on Ultra chips.
TEST_F(ahc_init_f, bios_settings_become_user_goals) {
    chip.reg(0x20) = 0x0f;                   // rate field 0 (10.0 on fast, 20.0 on Ultra)
    chip.reg(0x21) = 0x80 | 0x4f;            // wide, rate field 4: period 50
    chip.reg(0x22) = 0x00;                   // asynchronous
    chip.reg(0x30) = 0x01;                   // Ultra on target 0
    chip.reg(0x32) = 0x02;                   // target 1 may not disconnect
    std::string text = bring_up({.defaults = false});
    ASSERT_EQ(init_result, 0) << text;
    tmode_tstate* ts = sc->enabled_targets[7];
    EXPECT_EQ(ts->transinfo[0].user.period, 12);
    EXPECT_EQ(ts->transinfo[0].user.offset, 0xff);
    EXPECT_EQ(ts->transinfo[1].user.period, 50);
    EXPECT_EQ(ts->transinfo[1].user.width, 1);
    EXPECT_EQ(ts->transinfo[2].user.period, 0);
    EXPECT_EQ(ts->transinfo[2].user.offset, 0);
    EXPECT_EQ(ts->discenable, 0xfffd);
    EXPECT_EQ(ts->ultraenb, 0x0001);
}

// Openings by on-chip slots: paging below 255 slots.
TEST_F(ahc_init_f, slots_decide_paging_and_openings) {
    struct row {
        int slots;
        bool paging;
        const char* line;
        int openings, per_periph;
    };
    const row rows[] = {
        {3, true, "3/255 SCBs\n", 255, 16},
        {255, false, "255 SCBs\n", 255, 16},
    };
    for (const row& r : rows) {
        next_case();
        chip.slots = r.slots;
        std::string text = bring_up();
        ASSERT_EQ(init_result, 0) << text;
        EXPECT_EQ(sc->scb_data->maxhscbs, r.slots);
        EXPECT_EQ((sc->flags & AHC_PAGESCBS) != 0, r.paging) << r.slots;
        EXPECT_NE(text.find(r.line), std::string::npos) << text;
        EXPECT_EQ(sc->sc_adapter.openings, r.openings);
        EXPECT_EQ(sc->sc_adapter.max_periph, r.per_periph);
        EXPECT_EQ(sc->sc_channel.ntargets, 16);
        EXPECT_EQ(sc->sc_channel.id, 7);
        EXPECT_NE(sc->sc_child, nullptr);
    }
}

// The probe stops where a slot does not keep its value or aliases slot 0; the free list of
// slots is chained and every tag is free.
TEST_F(ahc_init_f, scb_probe_and_slot_chain) {
    for (int slots : {1, 3, 16, 32}) {
        next_case();
        chip.slots = slots;
        ASSERT_EQ(alloc({}), 0);
        EXPECT_EQ(ahc_probe_scbs(sc), slots);
        ASSERT_EQ(ahc_init_scb_data(sc), 0);
        for (int i = 0; i < slots; ++i) {
            EXPECT_EQ(chip.slot_byte(i, 0x19), 0xff) << i;           // tag
            EXPECT_EQ(chip.slot_byte(i, 0x1a), i == slots - 1 ? 0xff : i + 1) << i;
        }
        EXPECT_EQ(sc->scb_data->numscbs, 30);
        EXPECT_EQ(sc->scb_data->init_level, 3);
        ahc_free(sc);
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(dma.mem_live, 0);
    }
}

// Growth stops at exactly 255 SCBs: eight full pages and a ninth with 15. Each SCB's CDB
// store address and SG address are its own.
TEST_F(ahc_init_f, growth_stops_at_255) {
    ASSERT_EQ(alloc({}), 0);
    ASSERT_EQ(ahc_init_scb_data(sc), 0);
    for (int i = 0; i < 20; ++i) ahc_scb_grow(sc);
    ahc_scb_data* sd = sc->scb_data;
    EXPECT_EQ(sd->numscbs, 255);
    int pages = 0;
    for (ahc_sg_page* p = sd->sg_first; p != nullptr; p = p->next) ++pages;
    EXPECT_EQ(pages, 9);
    EXPECT_EQ(sd->sg_last->vaddr + 14 * AHC_NSEG, sd->scbarray[254].sg_list);
    for (int t : {0, 29, 30, 254}) {
        ahc_scb* s = &sd->scbarray[t];
        EXPECT_EQ(s->hscb->tag, t);
        EXPECT_EQ(s->hscb->cdb32_busaddr, sd->hscb_busaddr + t * 64 + 32);
        EXPECT_EQ(s->sg_list_phys, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->sg_list + 1)));
    }
    int free_count = 0;
    for (ahc_scb* s = sd->free_scbs; s != nullptr; s = s->free_next) ++free_count;
    EXPECT_EQ(free_count, 255);
    ahc_free(sc);
    EXPECT_EQ(dma.maps_live, 0);
    EXPECT_EQ(dma.mem_live, 0);
}

// A failure at each DMA step of bring-up; ahc_free releases exactly what was made.
TEST_F(ahc_init_f, failures_are_released_by_level) {
    struct row {
        const char* name;
        int fail_alloc;                    // the n-th DMA memory allocation fails
        int want;
        const char* msg;
    };
    const row rows[] = {
        {"shared area", 1, 12, "ahc0: failed to allocate DMA mem for shared data, error = 12\n"},
        {"hardware SCBs", 2, 12, "ahc0: failed to allocate DMA mem for hardware SCB structures, error = 12\n"},
        {"sense area", 3, 12, "ahc0: failed to allocate DMA mem for sense buffers, error = 12\n"},
        {"first SG page", 4, 12, "ahc0: ahc_init_scb_data - Unable to allocate initial scbs\n"},
    };
    for (const row& r : rows) {
        next_case();
        dma.fail_alloc = r.fail_alloc;
        std::string text = bring_up();
        EXPECT_EQ(init_result, r.want) << r.name;
        EXPECT_NE(text.find(r.msg), std::string::npos) << r.name << ": " << text;
        ahc_free(sc);
        EXPECT_EQ(dma.maps_live, 0) << r.name;
        EXPECT_EQ(dma.mem_live, 0) << r.name;
        EXPECT_EQ(dma.mem_mapped, 0) << r.name;
    }
    next_case();
    dma.fail_load = 1;
    std::string text = bring_up();
    EXPECT_EQ(init_result, 12);
    EXPECT_NE(text.find("ahc0: failed to load DMA map for shared data, error = 12\n"), std::string::npos) << text;
    ahc_free(sc);
    EXPECT_EQ(dma.mem_live + dma.maps_live + dma.mem_mapped, 0);
}

// A chip with no on-chip SCB slot fails the attach with a message instead of panicking.
TEST_F(ahc_init_f, no_scb_slot_fails_the_attach) {
    chip.slots = 0;
    std::string text = bring_up();
    EXPECT_EQ(init_result, -1);
    EXPECT_NE(text.find("ahc0: No SCB space found\n"), std::string::npos) << text;
    ahc_free(sc);
    EXPECT_EQ(dma.mem_live + dma.maps_live, 0);
}

// Without a program the attach fails cleanly and nothing is written to the sequencer RAM.
TEST_F(ahc_init_f, empty_program_is_refused) {
    ahc_seqprog = &ahc_shipped_program;
    std::string text = bring_up();
    EXPECT_EQ(init_result, -1);
    EXPECT_NE(text.find("ahc0: no sequencer program available\n"), std::string::npos) << text;
    EXPECT_TRUE(chip.seqram.empty());
    EXPECT_EQ(sc->sc_child, nullptr);
    ahc_free(sc);
    EXPECT_EQ(dma.mem_live + dma.maps_live, 0);
}

// Pausing waits a bounded time; a sequencer that never stops is reset instead.
TEST_F(ahc_init_f, pause_is_bounded_and_falls_back_to_chip_reset) {
    ASSERT_EQ(alloc({}), 0);
    chip.pause_ack = false;
    int resets = chip.chip_resets;
    delayed_usec() = 0;
    size_t m = mark();
    EXPECT_FALSE(ahc_pause(sc));
    EXPECT_NE(console_since(m).find("ahc0: sequencer did not pause\n"), std::string::npos);
    EXPECT_LE(delayed_usec(), 1000u + 1000u * 1000u);   // the pause wait, then the reset's
    EXPECT_EQ(chip.chip_resets, resets + 1);
}

// Reset: an acknowledgement that never comes only warns; an unsupported bus layout fails;
// wide and twin chips set their features.
TEST_F(ahc_init_f, reset_reads_the_bus_layout) {
    struct row {
        uint8_t sblkctl;
        uint32_t chip;
        int want;
        uint32_t features;
    };
    const row rows[] = {
        {0x00, AHC_AIC7870 | AHC_PCI, 0, 0},
        {0x02, AHC_AIC7870 | AHC_PCI, 0, AHC_WIDE},
        {0x08, AHC_AIC7770 | AHC_VL, 0, AHC_TWIN},
        {0x08, AHC_AIC7870 | AHC_PCI, 0, 0},       // PCI chips ignore the channel bit
        {0x0a, AHC_AIC7770 | AHC_VL, -1, AHC_WIDE | AHC_TWIN},
    };
    for (const row& r : rows) {
        next_case();
        chip.sblkctl_reset = r.sblkctl;
        chip.attach();
        size_t m = mark();
        EXPECT_EQ(alloc({.chip = r.chip, .features = 0x4000, .flags = 0}), r.want) << int(r.sblkctl);
        if (r.want == 0) {
            EXPECT_EQ(sc->features & (AHC_WIDE | AHC_TWIN), r.features) << int(r.sblkctl);
        } else {
            EXPECT_NE(console_since(m).find(" Unsupported adapter type.  Ignoring\n"), std::string::npos);
        }
    }
    next_case();
    chip.reset_ack = false;
    size_t m = mark();
    EXPECT_EQ(alloc({}), 0);
    EXPECT_NE(console_since(m).find("ahc0: WARNING - Failed chip reset!  Trying to initialize anyway.\n"),
              std::string::npos);
}

// Interrupt type: level kept from the chip on VL boards, dropped on PCI.
TEST_F(ahc_init_f, pause_and_unpause_values) {
    chip.hcntrl_power_on = 0x08;
    chip.attach();
    ASSERT_EQ(alloc({.chip = AHC_AIC7770 | AHC_VL, .features = 0x4000, .flags = 0}), 0);
    EXPECT_EQ(sc->unpause, 0x0a);
    EXPECT_EQ(sc->pause, 0x0e);
    next_case();
    chip.hcntrl_power_on = 0x08;
    chip.attach();
    ASSERT_EQ(alloc({}), 0);
    EXPECT_EQ(sc->unpause, 0x02);
}

// Two channels: B set up first, both ids in the line, B attached after A.
TEST_F(ahc_init_f, twin_channel_line_and_channels) {
    chip.sblkctl_reset = 0x08;
    chip.reg(0x5b) = 0x40;                   // reset bus B at start
    chip.attach();
    std::string text = bring_up({.chip = AHC_AIC7770 | AHC_VL, .features = 0x4000, .flags = 0});
    ASSERT_EQ(init_result, 0) << text;
    EXPECT_NE(text.find("Twin Channel, A SCSI Id=7, B SCSI Id=7, primary A, 16/255 SCBs\n"), std::string::npos)
        << text;
    EXPECT_TRUE(sc->flags & AHC_RESET_BUS_B);
    EXPECT_EQ(chip.reg(0x1f) & 0x08, 0);     // channel A addressed again
    EXPECT_EQ(sc->sc_adapter.nchannels, 2);
    EXPECT_EQ(sc->sc_channel_b.channel, 1);
    EXPECT_EQ(sc->sc_channel.ntargets, 8);
    EXPECT_NE(sc->enabled_targets[15], nullptr);
}


// Shutdown resets the chip but keeps each channel's termination, and clears the scratch
// state a BIOS would take over; activation requests answer as the core defines.
TEST_F(ahc_init_f, shutdown_keeps_termination_and_clears_scratch) {
    chip.sblkctl_reset = 0x08;
    chip.attach();
    std::string text = bring_up({.chip = AHC_AIC7770 | AHC_VL, .features = 0x4000, .flags = 0});
    ASSERT_EQ(init_result, 0) << text;
    chip.reg(0x02) = 0x07;                   // channel A's (the chip addresses A now)
    int resets = chip.chip_resets;
    ahc_shutdown(sc);
    EXPECT_EQ(chip.chip_resets, resets + 1);
    EXPECT_EQ(chip.reg(0x02), 0x07);
    for (uint32_t r = 0x20; r <= 0x5e; ++r) EXPECT_EQ(chip.reg(r), 0) << std::hex << r;
    EXPECT_EQ(chip.reg(0x00), 0);
    EXPECT_EQ(chip.reg(0x86), 0);
    EXPECT_EQ(ahc_activate(sc, 0), 45);
    EXPECT_EQ(ahc_activate(sc, 7), 0);
}

}  // namespace
}  // namespace ahctest
