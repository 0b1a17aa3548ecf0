// ahc messages and negotiation: the sync table walks, the parser's answers to SDTR and WDTR
// (the edge cases as one table), MESSAGE REJECT handling, the message-in store bound, the
// byte loop, and the settings the negotiation leaves.
#include "tests/host/dev/storage/ahc_cmd_fixture.h"

namespace ahctest {
namespace {

using ahc_msg = ahc_cmd_base;

std::vector<uint8_t> out_bytes(ahc_softc* sc) { return {sc->msgout_buf, sc->msgout_buf + sc->msgout_len}; }

TEST_F(ahc_msg, sync_table_walks) {
    up();
    struct row {
        uint32_t features;
        uint32_t period;
        int entry;
        uint32_t want_period;
        const char* want_rate;
    };
    const row rows[] = {
        {AHC_ULTRA, 9, AHC_SYNCRATE_ULTRA, 12, "20.0"},    // raised to the entry row
        {AHC_ULTRA, 14, AHC_SYNCRATE_ULTRA, 14, "16.0"},
        {0, 25, AHC_SYNCRATE_FAST, 25, "10.0"},
        {0, 0, AHC_SYNCRATE_FAST, 0, nullptr},
        {0, 200, AHC_SYNCRATE_FAST, 0, nullptr},         // ran off the table
        {AHC_ULTRA2, 56, AHC_SYNCRATE_ULTRA2, 0, nullptr},  // no Ultra2 value in that row
        {AHC_ULTRA2 | AHC_DT, 9, AHC_SYNCRATE_DT, 9, "80.0"},
    };
    for (const row& r : rows) {
        sc->features = r.features;
        uint32_t p = r.period;
        const ahc_syncrate* got = ahc_sync_lookup(sc, &p, r.entry);
        EXPECT_EQ(p, r.want_period) << r.period;
        if (r.want_rate == nullptr) {
            EXPECT_EQ(got, nullptr) << r.period;
        } else {
            ASSERT_NE(got, nullptr) << r.period;
            EXPECT_STREQ(got->rate, r.want_rate);
        }
    }
    // Period of a rate value; the 80.0 row has no plain rate value, so plain chips never pick it.
    sc->features = AHC_ULTRA;
    EXPECT_EQ(ahc_sync_period_of_rate(sc, 0x0f, AHC_SYNCRATE_ULTRA), 12);
    EXPECT_EQ(ahc_sync_period_of_rate(sc, 0x0f, AHC_SYNCRATE_FAST), 25);
    sc->features = AHC_ULTRA2;
    EXPECT_EQ(ahc_sync_period_of_rate(sc, 0x03, AHC_SYNCRATE_ULTRA2), 10);
    EXPECT_EQ(ahc_sync_period_of_rate(sc, 0x02, AHC_SYNCRATE_ULTRA2), 0);   // the 80.0 row is not in range
    EXPECT_EQ(ahc_sync_period_of_rate(sc, 0x02, AHC_SYNCRATE_DT), 9);
}

// The negotiation edge cases: our message or the target's, answered, rejected, limited.
TEST_F(ahc_msg, negotiation_cases) {
    struct row {
        const char* name;
        uint32_t features;
        bool expander;                     // Ultra2 behind an active expander
        std::vector<uint8_t> sent;         // our message fully sent before ("" target-initiated)
        std::vector<uint8_t> in;           // the target's message
        std::vector<uint8_t> want_out;     // what we answer (empty: nothing)
        int want_period, want_offset, want_width;
        const char* want_text;
    };
    const row rows[] = {
        {"our SDTR answered with too large an offset", AHC_ULTRA, false, {1, 3, 1, 12, 15},
         {1, 3, 1, 12, 0x20}, {0x07}, 12, 15, 0, nullptr},
        {"our SDTR answered in range", AHC_ULTRA, false, {1, 3, 1, 12, 15}, {1, 3, 1, 25, 8}, {}, 25, 8, 0, nullptr},
        {"target SDTR period 10 on Ultra2 behind an expander", 0x16f2, true, {}, {1, 3, 1, 10, 0x20},
         {1, 3, 1, 12, 0x20}, 12, 0x20, 0, nullptr},
        {"target SDTR period 10 on Ultra2 without expander", 0x16f2, false, {}, {1, 3, 1, 10, 0x20},
         {1, 3, 1, 10, 0x20}, 10, 0x20, 0, nullptr},
        {"target WDTR on a narrow chip", AHC_ULTRA, false, {}, {1, 2, 3, 1}, {1, 2, 3, 0}, 0, 0, 0, nullptr},
        {"our WDTR answered with width 2", AHC_ULTRA | AHC_WIDE, false, {1, 2, 3, 1}, {1, 2, 3, 2}, {0x07}, 0, 0, 0,
         "ahc0: target 1 requested 32Bit transfers.  Rejecting...\n"},
        {"SDTR with offset 0", AHC_ULTRA, false, {}, {1, 3, 1, 12, 0}, {1, 3, 1, 0, 0}, 0, 0, 0, nullptr},
        {"extended message of unknown kind", AHC_ULTRA, false, {}, {1, 4, 9}, {0x07}, 0, 0, 0, nullptr},
        {"ABORT from a target", AHC_ULTRA, false, {}, {0x06}, {0x07}, 0, 0, 0, nullptr},
    };
    for (const row& r : rows) {
        next_case();
        chip.sblkctl_reset = (r.features & AHC_WIDE) ? 0x02 : 0;
        up(true, r.features, (r.features & AHC_ULTRA2) ? AHC_AIC7890 | AHC_PCI : AHC_AIC7880 | AHC_PCI);
        chip.reg(0x1f) = r.expander || (r.features & AHC_ULTRA2) ? 0x08 : 0;
        chip.reg(0x0d) = r.expander ? 0x10 : 0;
        ahc_target_addr a;
        ahc_target_addr_make(&a, 7, 1, 0, 'A', ROLE_INITIATOR);
        ahc_tinfo* ti = ahc_tinfo_of(sc, &a, nullptr);
        ti->goal.period = 0;
        memcpy(sc->msgout_buf, r.sent.data(), r.sent.size());
        sc->msgout_len = sc->msgout_index = static_cast<uint32_t>(r.sent.size());
        int result = 0;
        size_t m = mark();
        for (size_t i = 0; i < r.in.size(); ++i) {
            sc->msgin_buf[i] = r.in[i];
            sc->msgin_index = static_cast<uint32_t>(i);
            result = ahc_msg_parse(sc, &a);
            if (i + 1 < r.in.size()) {
                EXPECT_EQ(result, 0) << r.name << " byte " << i;
            }
        }
        EXPECT_EQ(result, 1) << r.name;
        EXPECT_EQ(out_bytes(sc), r.want_out) << r.name;
        EXPECT_EQ(ti->current.period, r.want_period) << r.name;
        EXPECT_EQ(ti->current.offset, r.want_offset) << r.name;
        EXPECT_EQ(ti->current.width, r.want_width) << r.name;
        if (r.want_text) {
            EXPECT_NE(console_since(m).find(r.want_text), std::string::npos) << console_since(m);
        }
    }
}

// Our WDTR rejected: narrow, then SDTR at once with the goal; our SDTR rejected:
// asynchronous; a rejected tag message: untagged from then on, and the queued SCBs of the
// lun come back for requeueing.
TEST_F(ahc_msg, message_reject) {
    up(true, AHC_ULTRA | AHC_WIDE);
    ahc_target_addr a;
    ahc_target_addr_make(&a, 7, 1, 0, 'A', ROLE_INITIATOR);
    ahc_tinfo* ti = ahc_tinfo_of(sc, &a, nullptr);
    ti->goal.period = 12;
    ti->goal.offset = 8;
    ti->goal.width = 1;
    sc->msgout_len = 0;
    sc->msgout_index = 0;
    ahc_msg_put_wdtr(sc, 1);
    sc->msgin_buf[0] = 0x07;
    sc->msgin_index = 0;
    EXPECT_EQ(ahc_msg_parse(sc, &a), 1);
    EXPECT_EQ(out_bytes(sc), (std::vector<uint8_t>{1, 3, 1, 12, 8}));
    EXPECT_EQ(ti->goal.width, 0);
    sc->msgout_index = 5;
    EXPECT_EQ(ahc_msg_parse(sc, &a), 1);
    EXPECT_EQ(ti->goal.period, 0);
    EXPECT_EQ(sc->msgout_len, 0u);

    // A tagged SCB's tag message rejected.
    tmode_tstate* ts = sc->enabled_targets[7];
    ts->tagenable = 0x0002;
    request& t = make(periph(1), read10(0, 1), 512, XFER_DATA_IN);
    t.xs.tag_type = MSG_SIMPLE_Q_TAG;
    chip.targets[1].disconnect = true;
    submit(t);
    chip.load_slot(1, tag_of(t));
    chip.slot_byte(1, 0) |= SCBC_TAG;
    sc->msgout_len = 0;
    size_t m = mark();
    EXPECT_EQ(ahc_msg_parse(sc, &a), 1);
    EXPECT_NE(console_since(m).find("ahc0:A:1: refuses tagged commands.  Performing non-tagged I/O\n"),
              std::string::npos);
    EXPECT_EQ(ts->tagenable & 0x0002, 0);
    EXPECT_TRUE(ts->tagdisable & 0x0002);
    EXPECT_EQ(chip.slot_byte(1, 0) & SCBC_TAG, 0);
    EXPECT_EQ(chip.reg(0x34), 0x80);
    EXPECT_TRUE(chip.reg(0x03) & 0x10);

    // Nothing of ours outstanding: ignored.
    chip.slot_byte(1, 0x19) = 0xff;
    chip.reg(0x54) = 0x21;
    m = mark();
    EXPECT_EQ(ahc_msg_parse(sc, &a), 1);
    EXPECT_NE(console_since(m).find("ahc0:A:1: Message reject for 21 -- ignored\n"), std::string::npos);
}

// The message-in store never passes its 8 bytes: a longer message is rejected. An applied
// IGNORE WIDE RESIDUE completes its message.
TEST_F(ahc_msg, message_in_bounds_and_wide_residue) {
    up(true, AHC_ULTRA | AHC_WIDE);
    ahc_target_addr a;
    ahc_target_addr_make(&a, 7, 1, 0, 'A', ROLE_INITIATOR);
    sc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
    sc->msgin_index = AHC_MSG_BUF;
    sc->msgout_len = 0;
    chip.reg(0x03) = 0xe0;
    uint8_t guard = sc->msgin_buf[AHC_MSG_BUF - 1];
    ahc_msg_phase(sc, &a);
    EXPECT_EQ(out_bytes(sc), (std::vector<uint8_t>{0x07}));
    EXPECT_EQ(sc->msgin_index, 0u);
    EXPECT_EQ(sc->msgout_len, 1u);
    EXPECT_TRUE(chip.reg(0x03) & 0x10);
    EXPECT_EQ(sc->msgin_buf[AHC_MSG_BUF - 1], guard);
    EXPECT_EQ(chip.reg(0x52), 0x04);

    // IGNORE WIDE RESIDUE of 1 on a wide target: applied, complete.
    ahc_msg_state_clear(sc);
    ahc_tinfo* ti = ahc_tinfo_of(sc, &a, nullptr);
    ti->current.width = 1;
    sc->msgin_buf[0] = 0x23;
    sc->msgin_index = 0;
    EXPECT_EQ(ahc_msg_parse(sc, &a), 0);
    sc->msgin_buf[1] = 0x01;
    sc->msgin_index = 1;
    EXPECT_EQ(ahc_msg_parse(sc, &a), 1);
    EXPECT_EQ(sc->msgout_len, 0u);
    // On a narrow target it is rejected.
    ti->current.width = 0;
    EXPECT_EQ(ahc_msg_parse(sc, &a), 1);
    EXPECT_EQ(out_bytes(sc), (std::vector<uint8_t>{0x07}));
}

// The residue moves the data pointer back one byte; at a segment boundary it steps back to
// the previous element. The chip's residual segment count is clamped to the SCB's list.
TEST_F(ahc_msg, wide_residue_arithmetic) {
    up(true, AHC_ULTRA | AHC_WIDE);
    dma.split_pages = true;
    request& r = pending(periph(1));
    uint8_t tag = tag_of(r);
    ahc_scb* s = scb(tag);
    chip.load_slot(1, tag);
    chip.reg(0x36) = 0x20;
    // One segment left, 0 bytes into it: the stop was at a segment boundary.
    s->sg_count = 2;
    s->sg_list[0] = {0x1000, 100};
    s->sg_list[1] = {0x5000, 0};
    chip.slot_byte(1, 8) = 1;                // residual segments
    chip.slot_byte(1, 9) = 0;
    for (int i = 0; i < 4; ++i) chip.reg(0x14 + i) = static_cast<uint8_t>(0x5000 >> (8 * i));
    ahc_target_addr a;
    ahc_target_addr_make(&a, 7, 1, 0, 'A', ROLE_INITIATOR);
    ahc_wide_residue(sc, &a);
    uint32_t addr = chip.reg(0x14) | chip.reg(0x15) << 8 | chip.reg(0x16) << 16 | chip.reg(0x17) << 24;
    EXPECT_EQ(addr, 0x1000u + 100 - 1);
    EXPECT_EQ(chip.slot_byte(1, 9), 1);
    // A hostile count: 200 segments left on a 2-element list reads nothing past it.
    chip.slot_byte(1, 8) = 200;
    chip.slot_byte(1, 9) = 5;
    ahc_wide_residue(sc, &a);
    EXPECT_EQ(chip.slot_byte(1, 9), 6);
}

// The byte loop of our message out: ATN dropped before the last byte, the identify and
// the negotiation built from the target's goal, then the target's answer in message in.
TEST_F(ahc_msg, host_message_loop_negotiates) {
    up(true, AHC_ULTRA | AHC_WIDE);
    request& r = pending(periph(1));
    uint8_t tag = tag_of(r);
    ahc_target_addr a;
    ahc_target_addr_make(&a, 7, 1, 0, 'A', ROLE_INITIATOR);
    ahc_tinfo* ti = ahc_tinfo_of(sc, &a, nullptr);
    ti->goal = {0, 12, 15, 0};
    ti->current = {0, 0, 0, 0};
    sc->targ_msg_req |= 0x0002;
    chip.load_slot(1, tag);
    chip.reg(0x37) = 0x10;
    chip.reg(0x34) = 0x80;
    chip.reg(0x03) = 0xa0;
    std::vector<uint8_t> sent;
    for (int i = 0; i < 6; ++i) {
        chip.interrupt(0xa1);
        sent.push_back(chip.reg(0x06));
        EXPECT_EQ(chip.reg(0x52), 0x04);
    }
    EXPECT_EQ(sent, (std::vector<uint8_t>{0xc0, 1, 3, 1, 12, 15}));   // identify with disconnect
    const uint8_t answer[] = {1, 3, 1, 12, 15};
    chip.reg(0x03) = 0xe0;
    for (uint8_t b : answer) {
        chip.reg(0x12) = b;
        chip.interrupt(0xa1);
    }
    EXPECT_EQ(ti->current.period, 12);
    EXPECT_EQ(ti->current.offset, 15);
    EXPECT_EQ(sc->targ_msg_req & 0x0002, 0);
    chip.reg(0x03) = 0xc0;                   // status phase: the exchange ends
    chip.interrupt(0xa1);
    EXPECT_EQ(chip.reg(0x52), 0x08);
    EXPECT_EQ(sc->msg_type, 0u);
    EXPECT_EQ(chip.reg(0x34), 0x08);
}

}  // namespace
}  // namespace ahctest
