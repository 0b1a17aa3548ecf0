// The keyboard controller over the scripted 8042: polled commands with resends and
// time-outs, the interrupt-driven queue, bytes held while polled, slot ownership, the ISA
// probe and attach through the configuration rows, and the console path.
#include "tests/host/dev/pckbc/pckbc_fixture.h"

#include "core/lib/libkern.h"

#include "bus/isa/isavar.h"
#include "core/sleep.h"
#include "dev/pckbc/pckbdvar.h"
#include "dev/wscons/wskbdvar.h"
#include "sys/errno.h"

namespace kbctest {
namespace {

using kbc = kbc_fixture;

// The fixture tests set switches in the model m, call the driver, then compare the bytes the model
// recorded, the bytes that reached input[] and the console text. Polled calls fetch their answers
// from the port themselves. Queued commands move on only when the test calls run_intr(), ticks the
// clock or runs the fibers, so the order of those steps is part of each case. A free count back at
// PCKBC_NCMDS shows that no command record was lost. The kbc_attach tests run the match first and
// hand the same ia to config_attach().
TEST_F(kbc, polled_command_resends_five_times_at_most) {
    struct resend_case { int resends; int want; size_t sends; };
    // Five resends make six sends, the last of them acknowledged. With six the sixth send is
    // refused as well, and the driver gives up without a seventh.
    constexpr resend_case cases[] = {{0, 0, 1}, {5, 0, 6}, {6, EIO, 6}};
    for (const auto& c : cases) {
        m.kbd_rx.clear();
        m.out.clear();
        m.resends = c.resends;
        uint8_t cmd = KBC_ENABLE;
        EXPECT_EQ(pckbc_poll_cmd(&t, 0, &cmd, 1, 0, nullptr, 0), c.want) << c.resends << " resends";
        EXPECT_EQ(m.kbd_rx.size(), c.sends) << c.resends << " resends";
    }
}

TEST_F(kbc, polled_command_errors_and_responses) {
    uint8_t reset = KBC_RESET, resp[4] = {};
    // The keyboard answers 0xfa, then 0xaa; the acknowledgement is consumed and only the second
    // byte lands in resp.
    ASSERT_EQ(pckbc_poll_cmd(&t, 0, &reset, 1, 1, resp, 1), 0);
    EXPECT_EQ(resp[0], 0xaa);

    // Acknowledged, but the answer byte never comes: timed out.
    uint8_t echo = 0xee;
    // The model treats 0xee as an ordinary byte, so it acknowledges it and sends nothing more.
    EXPECT_EQ(pckbc_poll_cmd(&t, 0, &echo, 1, 1, resp, 0), ETIMEDOUT);

    // Nothing at all: no acknowledgement.
    m.kbd_silent = true;
    EXPECT_EQ(pckbc_poll_cmd(&t, 0, &echo, 1, 0, nullptr, 0), EIO);
    m.kbd_silent = false;

    // Over-long requests, also negative lengths, are refused before anything is sent.
    m.kbd_rx.clear();
    uint8_t five[5] = {};
    EXPECT_EQ(pckbc_poll_cmd(&t, 0, five, 5, 0, nullptr, 0), EINVAL);
    // A negative length would pass a check against the upper limit alone, so it needs its own
    // case.
    EXPECT_EQ(pckbc_poll_cmd(&t, 0, five, -1, 0, nullptr, 0), EINVAL);
    EXPECT_EQ(pckbc_enqueue_cmd(&t, 0, five, 1, -1, 0, nullptr), EINVAL);
    EXPECT_TRUE(m.kbd_rx.empty());
    // A refused request must not keep a record from the free queue either.
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);

    // A controller that never takes a byte: the send fails.
    m.ibf_stuck = true;
    // The model drops the byte without recording it, so the failure comes from the send and not
    // from a missing acknowledgement.
    EXPECT_EQ(pckbc_poll_cmd(&t, 0, &echo, 1, 0, nullptr, 0), EIO);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pckbc_cmd: send error\n"));
}

TEST_F(kbc, keyboard_that_never_acknowledges_cannot_hold_the_command_loop) {
    // 0x1e is neither an acknowledgement nor a resend request, and another one follows each byte
    // sent, so the answers alone never end the loop.
    m.junk_answer = 0x1e;                  // a key byte to everything
    uint8_t cmd = KBC_ENABLE;
    EXPECT_EQ(pckbc_poll_cmd(&t, 0, &cmd, 1, 0, nullptr, 0), EIO);
    // An upper bound, not an exact count: what matters is that the sending stops.
    EXPECT_LE(m.kbd_rx.size(), 200u);
}

TEST_F(kbc, interrupt_driven_commands_complete_from_the_interrupt) {
    const uint8_t leds[2] = {KBC_MODEIND, 0x04};
    ASSERT_EQ(pckbc_enqueue_cmd(&t, 0, leds, 2, 0, 0, nullptr), 0);
    // The acknowledgement already waits in m.out, but the second byte goes out only once the
    // interrupt handler has read it.
    EXPECT_EQ(m.kbd_rx, (std::vector<uint8_t>{0xed})) << "only the first byte before the acknowledgement";
    EXPECT_TRUE(callout_pending(&t.t_cleanup));
    // The queue is now 0xfa, 0x1e. Handling 0xfa sends 0x04, whose own acknowledgement lines up
    // behind 0x1e, so the key is read while the command still waits.
    m.key({0x1e});                         // a key press arrives behind the acknowledgement
    run_intr();
    EXPECT_EQ(m.kbd_rx, (std::vector<uint8_t>{0xed, 0x04}));
    EXPECT_EQ(input[0], (std::vector<int>{0x1e})) << "not an answer: goes to the keyboard";
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);
    EXPECT_TRUE(slots[0].cmdqueue.empty());
    // With the queue empty there is nothing left to time out.
    EXPECT_FALSE(callout_pending(&t.t_cleanup));

    // Resends through the interrupt, then a failure after five.
    m.kbd_rx.clear();
    m.resends = 2;
    const uint8_t en = KBC_ENABLE;
    ASSERT_EQ(pckbc_enqueue_cmd(&t, 0, &en, 1, 0, 0, nullptr), 0);
    run_intr();
    // One first send and two repeats.
    EXPECT_EQ(m.kbd_rx.size(), 3u);
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);
    // One more than the driver allows, so the command fails in the interrupt path and its record
    // must still come back.
    m.resends = 6;
    ASSERT_EQ(pckbc_enqueue_cmd(&t, 0, &en, 1, 0, 0, nullptr), 0);
    run_intr();
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pckbc: cmd failed\n"));
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);
}

TEST_F(kbc, queue_of_five_then_no_memory_and_the_timeout_flushes_it) {
    m.kbd_silent = true;
    const uint8_t en = KBC_ENABLE;
    // The command already sent keeps its record until it is answered, so PCKBC_NCMDS requests use
    // up the free queue although only the first has gone out.
    for (int i = 0; i < PCKBC_NCMDS; ++i) ASSERT_EQ(pckbc_enqueue_cmd(&t, 0, &en, 1, 0, 0, nullptr), 0);
    EXPECT_EQ(pckbc_enqueue_cmd(&t, 0, &en, 1, 0, 0, nullptr), ENOMEM);
    // hz ticks are one second, enough for the cleanup callout to fire. It empties the whole queue,
    // not just the command at its head.
    hosted::clock_tick(hz);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pckbc: command timeout\n"));
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);
    EXPECT_TRUE(slots[0].cmdqueue.empty());
}

TEST_F(kbc, synchronous_command_without_answer_returns_after_one_second) {
    m.kbd_silent = true;
    int err = -1;
    // A synchronous command sleeps, so it needs a fiber of its own while the test body goes on to
    // move the clock.
    hosted::fiber_spawn(20, [&] {
        const uint8_t dis = KBC_DISABLE;
        err = pckbc_enqueue_cmd(&t, 0, &dis, 1, 0, 1, nullptr);
    });
    hosted::fibers_run();
    // The starting value -1 is still there, which shows that the call has not returned.
    EXPECT_EQ(err, -1) << "asleep until the answer or the timeout";
    hosted::clock_tick(hz);
    // The tick only makes the sleeper ready; it returns with its error once the fibers run again.
    hosted::fibers_run();
    EXPECT_EQ(err, EAGAIN);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pckbc: command timeout\n"));
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);
}

TEST_F(kbc, timeout_fails_a_second_waiting_command_which_returns_its_own_record) {
    m.kbd_silent = true;
    int first = -1, second = -1;
    const uint8_t dis = KBC_DISABLE;
    hosted::fiber_spawn(20, [&] { first = pckbc_enqueue_cmd(&t, 0, &dis, 1, 0, 1, nullptr); });
    hosted::fiber_spawn(21, [&] { second = pckbc_enqueue_cmd(&t, 0, &dis, 1, 0, 1, nullptr); });
    hosted::fibers_run();
    // Only the head of the queue is sent, so the keyboard has seen one byte for two commands.
    EXPECT_EQ(m.kbd_rx.size(), 1u) << "the second waits behind the first";
    hosted::clock_tick(hz);
    hosted::fibers_run();
    // Whichever runs first times out and flushes the other, which fails with 5.
    EXPECT_THAT((std::vector<int>{first, second}), ::testing::UnorderedElementsAre(EAGAIN, EIO));
    // Each sleeping caller gives back its own record, so a flush that freed it too would put it on
    // the free queue twice.
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS) << "each record back once";
}

TEST_F(kbc, synchronous_command_is_woken_by_its_answer) {
    // Holding the answers back lets the command fall asleep first, so the wakeup itself is tested.
    m.queue_answers = true;
    int err = -1;
    uint8_t resp[1] = {};
    hosted::fiber_spawn(20, [&] {
        const uint8_t reset = KBC_RESET;
        err = pckbc_enqueue_cmd(&t, 0, &reset, 1, 1, 1, resp);
    });
    hosted::fibers_run();
    m.release_held();
    // The handler takes 0xfa and 0xaa and completes the command; err is set only when the fiber
    // runs again below.
    run_intr();
    hosted::fibers_run();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(resp[0], 0xaa);
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);
}

TEST_F(kbc, synchronous_command_during_the_cold_start_fails_instead_of_freeing_a_queued_record) {
    // During a cold start a sleep returns at once, so the caller goes on while its command is
    // still queued. The record must leave that queue before it is freed.
    cold = 1;
    m.queue_answers = true;                // the answer would only come by interrupt
    const uint8_t dis = KBC_DISABLE;
    EXPECT_EQ(pckbc_enqueue_cmd(&t, 0, &dis, 1, 0, 1, nullptr), ETIMEDOUT);
    // cold is a global that later tests share. The check above is an EXPECT, so this line runs
    // even when it fails.
    cold = 0;
    EXPECT_TRUE(slots[0].cmdqueue.empty());
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);
}

TEST_F(kbc, byte_arriving_while_polled_is_held_for_the_next_poll) {
    pckbc_set_poll(&t, 0, 1);
    m.key({0x1e});
    {
        // The handler runs at the level of the real line. It empties the controller, but in polled
        // mode the byte goes to poll_data and not to the input handler.
        spl_guard s(IPL_TTY);
        (void)pckbcintr(&sc);
    }
    EXPECT_TRUE(m.out.empty());
    EXPECT_TRUE(input[0].empty());
    EXPECT_EQ(pckbc_poll_byte(&t, 0, 0), 0x1e);
    // -1 marks the holder as empty, so the byte cannot be returned twice.
    EXPECT_EQ(slots[0].poll_data, -1);

    // A polled synchronous command runs at once.
    const uint8_t en = KBC_ENABLE;
    // Synchronous, yet called without a fiber: in polled mode the command is carried out by
    // polling and never sleeps.
    EXPECT_EQ(pckbc_enqueue_cmd(&t, 0, &en, 1, 0, 1, nullptr), 0);
    EXPECT_EQ(free_cmds(0), PCKBC_NCMDS);

    // Leaving polled mode delivers what arrived meanwhile.
    m.key({0x30});
    // No interrupt runs for this byte, so the switch itself has to read the controller and pass
    // the byte on.
    pckbc_set_poll(&t, 0, 0);
    EXPECT_EQ(input[0], (std::vector<int>{0x30}));
}

TEST_F(kbc, auxiliary_bytes_follow_status_bit_only_with_an_auxiliary_port) {
    // Slot 1 has its data now, but t_haveaux is still 0, so the status bit is ignored.
    t.t_slotdata[1] = &slots[1];
    m.push(0x08, true);
    run_intr();
    EXPECT_EQ(input[0], (std::vector<int>{0x08})) << "no auxiliary port: everything is the keyboard's";
    t.t_haveaux = 1;
    m.push(0x09, true);
    m.push(0x1e);
    run_intr();
    EXPECT_EQ(input[1], (std::vector<int>{0x09}));
    EXPECT_EQ(input[0], (std::vector<int>{0x08, 0x1e}));
    // A polled read of slot 0 drops an auxiliary byte in its way.
    m.push(0x0a, true);
    m.push(0x2c);
    // 0x0a is first in the queue; the poll reads it, discards it and returns the next byte.
    EXPECT_EQ(pckbc_poll_byte(&t, 0, 1), 0x2c);

    t.t_slotdata[1] = nullptr;
    m.push(0x0b, true);
    run_intr();
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pckbcintr: no dev for slot 1\n"));
    // The byte is read even though nobody wants it. Left in place it would block all later ones.
    EXPECT_TRUE(m.out.empty());
}

TEST_F(kbc, translation_follows_the_command_byte) {
    EXPECT_EQ(pckbc_xt_translation(&t, 1, 1), 0) << "never on the auxiliary slot";
    // Translation is already off on the auxiliary slot, so asking for that succeeds.
    EXPECT_EQ(pckbc_xt_translation(&t, 1, 0), 1);
    ASSERT_EQ(pckbc_xt_translation(&t, 0, 1), 1);
    EXPECT_EQ(m.cmdbyte & KC8_TRANS, KC8_TRANS);
    m.ibf_stuck = true;
    EXPECT_EQ(pckbc_xt_translation(&t, 0, 0), 0);
    // The new command byte never reached the controller, so the driver's copy must go back to the
    // old one.
    EXPECT_EQ(t.t_cmdbyte & KC8_TRANS, KC8_TRANS) << "kept as the controller has it";
}

TEST(pckbc_set_inputhandler, bad_slot_panics) {
    pckbc_internal t{};
    pckbc_softc sc{};
    t.t_sc = &sc;
    // Slots are 0 and 1, so 2 is the first bad index.
    EXPECT_EQ(hosted::expect_panic([&] { pckbc_set_inputhandler(&t, 2, nullptr, nullptr, "x"); }),
              "pckbc_set_inputhandler: bad slot 2");
}

// The ISA probe and attach with the configuration rows: pckbc0, its keyboard and the keyboard layer.
struct kbc_attach : kbc_fixture {
    isa_softc isa{};
    // -1 leaves the address open, so the match may choose it; irq does the same for the line.
    isa_io io{-1, 0};
    isa_irq irq{-1};
    isa_attach_args ia{};
    void SetUp() override {
        // The base set-up comes first because it resets the ports and the configuration rows used
        // below.
        kbc_fixture::SetUp();
        strcpy(isa.sc_dev.dev_name, "isa0");
        isa.sc_dev.dev_cfdata = &config_table[ROW_ISA];
        ia.ia_iot = I386_BUS_SPACE_IO;
        ia.ia_io = &io;
        ia.ia_nio = 1;
        ia.ia_irq = &irq;
        ia.ia_nirq = 1;
    }
};

TEST_F(kbc_attach, self_test_probe_then_keyboard_and_keyboard_layer_attach) {
    ASSERT_EQ(pckbc_isa_match(&isa.sc_dev, &config_table[ROW_PCKBC], &ia), 1);
    // Five ports from 0x60 reach up to the command port at 0x64.
    EXPECT_EQ(ia.ia_io[0].ir_size, 5);
    // The match claims no line; the attach sets one up for the slot, as the irq 1 message shows.
    EXPECT_EQ(ia.ia_nirq, 0);
    device* dv = config_attach(&isa.sc_dev, &config_table[ROW_PCKBC], &ia, isa_print);
    ASSERT_NE(dv, nullptr);
    const std::string& out = hosted::console_text();
    EXPECT_THAT(out, ::testing::HasSubstr("pckbc0 at isa0 port 0x60-0x64\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("pckbd0 at pckbc0\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("pckbc0: using irq 1 for kbd slot\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("wskbd0 at pckbd0 mux 1\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("pckbc0 (aux slot) not configured\n"));
    // Masking with both bits and comparing with one also proves that the auxiliary interrupt is
    // off.
    EXPECT_EQ(m.cmdbyte & (KC8_KENABLE | KC8_MENABLE), KC8_KENABLE);
    EXPECT_EQ(m.cmdbyte & KC8_TRANS, KC8_TRANS);
    // Reset, set 2 behind the translating controller, and quiet until enabled.
    EXPECT_THAT(m.kbd_rx, ::testing::ElementsAre(0xff, 0xf0, 0x02, 0xf0, 0x02, 0xf5));
    // The cast relies on the device record being the first member of the softc.
    auto* kbc_sc = reinterpret_cast<pckbc_softc*>(dv);
    EXPECT_NE(kbc_sc->id->t_slotdata[0], nullptr);
    EXPECT_EQ(kbc_sc->id->t_slotdata[1], nullptr) << "nothing attached to the auxiliary slot";
    // The port was found although no driver took its slot; the two facts are kept apart.
    EXPECT_EQ(kbc_sc->id->t_haveaux, 1);
}

TEST_F(kbc_attach, failed_self_test_and_foreign_resources_refuse) {
    m.selftest_ok = false;
    EXPECT_EQ(pckbc_isa_match(&isa.sc_dev, &config_table[ROW_PCKBC], &ia), 0);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("kbc selftest: fc\n"));
    // Each cause is put back before the next is tried, so every refusal has a single reason.
    m.selftest_ok = true;
    io.ir_addr = 0x300;
    EXPECT_EQ(pckbc_isa_match(&isa.sc_dev, &config_table[ROW_PCKBC], &ia), 0);
    io.ir_addr = -1;
    irq.ir_irq = 12;
    EXPECT_EQ(pckbc_isa_match(&isa.sc_dev, &config_table[ROW_PCKBC], &ia), 0);
}

TEST_F(kbc_attach, keyboard_with_a_bad_reset_answer_is_not_attached) {
    m.reset_answer = 0x55;
    // The controller is in order, so the match succeeds; the refusal comes from the keyboard's own
    // probe during the attach.
    ASSERT_EQ(pckbc_isa_match(&isa.sc_dev, &config_table[ROW_PCKBC], &ia), 1);
    (void)config_attach(&isa.sc_dev, &config_table[ROW_PCKBC], &ia, isa_print);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pckbdprobe: reset response 0x55\n"));
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("pckbc0 (kbd slot) not configured\n"));
}

TEST_F(kbc_attach, console_set_up_gives_its_ports_back_when_it_fails) {
    bus_space_handle h;
    // Occupies only the command port, so the console set-up fails on that one and has to release
    // the data port.
    ASSERT_EQ(i386_memio_map(I386_BUS_SPACE_IO, 0x64, 1, 0, &h), 0);
    EXPECT_EQ(pckbc_cnattach(I386_BUS_SPACE_IO, 0x60, 4, 0), ENXIO);
    i386_memio_unmap(I386_BUS_SPACE_IO, h, 1);
    // This time both ports can be mapped and the failure comes later, so both have to be released.
    m.ibf_stuck = true;                    // the command byte cannot be written
    EXPECT_EQ(pckbc_cnattach(I386_BUS_SPACE_IO, 0x60, 4, 0), EIO);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("kbc: cmd word write error\n"));
    EXPECT_FALSE(pckbc_console);
    m.ibf_stuck = false;
    // A range still claimed cannot be mapped again, so success here shows that both failures
    // cleaned up.
    ASSERT_EQ(pckbc_cnattach(I386_BUS_SPACE_IO, 0x60, 4, 0), 0) << "both ports were released";
}

TEST_F(kbc_attach, console_keyboard_answers_polled_reads_before_and_after_attach) {
    ASSERT_EQ(pckbc_cnattach(I386_BUS_SPACE_IO, 0x60, 4, 0), 0);
    EXPECT_TRUE(wskbd_console_initted);
    // No reset here, unlike the normal attach, and the last byte is KBC_ENABLE, so the keyboard
    // can be used at once.
    EXPECT_THAT(m.kbd_rx, ::testing::ElementsAre(0xf0, 0x02, 0xf4));
    // A release is the press code plus 0x80. The keys are a, then b between shift down (0x2a) and
    // shift up (0xaa), then return; only the presses of a, b and return give characters.
    m.key({0x1e, 0x9e, 0x2a, 0x30, 0xb0, 0xaa, 0x1c, 0x9c});
    EXPECT_EQ(wskbd_cngetc(0), 'a');
    EXPECT_EQ(wskbd_cngetc(0), 'B');
    EXPECT_EQ(wskbd_cngetc(0), '\r');

    // The ISA attach adopts the console's controller; the console keyboard stays enabled.
    ASSERT_EQ(pckbc_isa_match(&isa.sc_dev, &config_table[ROW_PCKBC], &ia), 1);
    // The controller is already in use by the console, so the match must not run the self-test on
    // it.
    EXPECT_THAT(m.ctl_cmds, ::testing::Not(::testing::Contains(KBC_SELFTEST)));
    // Cleared so that the check for KBC_DISABLE below sees only what the attach sent.
    m.kbd_rx.clear();
    ASSERT_NE(config_attach(&isa.sc_dev, &config_table[ROW_PCKBC], &ia, isa_print), nullptr);
    EXPECT_EQ(pckbc_console_attached, 1);
    EXPECT_THAT(hosted::console_text(), ::testing::HasSubstr("wskbd0 at pckbd0: console keyboard\n"));
    EXPECT_THAT(m.kbd_rx, ::testing::Not(::testing::Contains(KBC_DISABLE)));
    // Polled console input now goes through the attached keymap.
    wskbd_cnpollc(0, 1);
    m.key({0x10, 0x90});
    EXPECT_EQ(wskbd_cngetc(0), 'q');
    // Ends the polled mode begun above.
    wskbd_cnpollc(0, 0);
}

}  // namespace
}  // namespace kbctest
