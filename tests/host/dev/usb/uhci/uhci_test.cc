// uhci set-up and the controller as a whole: the schedule skeleton, misbehaving resets and
// starts, the interrupt routine's status handling, power events, the pools and the bus
// methods.
#include "tests/host/dev/usb/uhci/uhci_fixture.h"

#include "tests/host/dev/usb/usb_dma_arena.h"

#include "core/hooks.h"
#include "dev/usb/usb_mem.h"
#include "sys/errno.h"

namespace uhcitest {
namespace {

// Looks for the hook by its argument, the softc, so it finds one whatever function was registered
// with it.
bool hook_for(const void* arg) {
    for (powerhook* p = powerhooks.first; p != nullptr; p = p->ph_list.next)
        if (p->ph_arg == arg) return true;
    return false;
}

// Walks the free list through link.std. Descriptors in use are not on it, so the count falls with
// each allocation and rises with each free.
int count_tds(const uhci_softc* sc) {
    int n = 0;
    for (uhci_soft_td* p = sc->sc_freetds; p != nullptr; p = p->link.std) ++n;
    return n;
}

// The values written to one register, oldest first, taken from the log of port writes. Only writes
// that start exactly at the register's port count, and they are cut to 16 bits.
std::vector<uint16_t> writes_to(uint32_t reg) {
    std::vector<uint16_t> v;
    for (const hosted::port_write& w : hosted::port_writes())
        if (w.port == uhci_model::base + reg) v.push_back(static_cast<uint16_t>(w.value));
    return v;
}

using uhci_setup = uhci_fixture;

TEST_F(uhci_setup, init_builds_the_schedule_skeleton_and_starts) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(chip.gresets, 1);
    EXPECT_EQ(chip.hcresets, 1);
    EXPECT_EQ(chip.flbase, usb_dmaaddr(&sc->sc_dma));
    // The controller needs the frame list aligned to 4 KiB: 1024 entries of 4 bytes fill one page
    // exactly.
    EXPECT_EQ(chip.flbase & 0xfff, 0u);
    EXPECT_EQ(chip.intr, UHCI_INTR_ALL);
    EXPECT_EQ(chip.cmd, UHCI_CMD_MAXP | UHCI_CMD_RS);
    EXPECT_EQ(chip.sts & UHCI_STS_HCH, 0);
    // Every entry leads through its virtual frame to the three lists and the last queue head.
    for (int f : {0, 1, 127, 128, 129, 1023}) {
        // Frame list entries outnumber the virtual frames and wrap round them: with 128 of these,
        // frame 129 shares virtual frame 1 and frame 1023 uses 127.
        const uhci_vframe& vf = sc->sc_vframes[f % UHCI_VFRAMELIST_COUNT];
        // Starts as true so that the check below passes only if the walk really stored false.
        bool looped = true;
        std::vector<sched_node> n = chip.walk(f, &looped);
        EXPECT_FALSE(looped) << f;
        // Fatal on a wrong length, because the lines below index the six nodes directly.
        ASSERT_EQ(n.size(), 6u) << f;
        EXPECT_FALSE(n[0].qh);
        EXPECT_EQ(n[0].addr, vf.htd->physaddr) << f;
        EXPECT_EQ(vf.htd->td.td_status, uint32_t{UHCI_TD_IOS}) << "isochronous and inactive";
        EXPECT_EQ(n[1].addr, vf.hqh->physaddr) << f;
        EXPECT_EQ(n[2].addr, sc->sc_lctl_start->physaddr) << f;
        // The order is the priority within a frame: both control lists come before bulk, which
        // gets the time they leave.
        EXPECT_EQ(n[3].addr, sc->sc_hctl_start->physaddr) << f;
        EXPECT_EQ(n[4].addr, sc->sc_bulk_start->physaddr) << f;
        EXPECT_EQ(n[5].addr, sc->sc_last_qh->physaddr) << f;
        for (size_t i = 1; i < n.size(); ++i) EXPECT_TRUE(n[i].qh) << f << " node " << i;
    }
    // The last queue head holds an inactive descriptor; the others hold nothing.
    const uhci_td* dummy = uhci_model::at<uhci_td>(sc->sc_last_qh->qh.qh_elink);
    EXPECT_EQ(dummy->td_status & UHCI_TD_ACTIVE, 0u);
    EXPECT_EQ(sc->sc_hctl_start->qh.qh_elink, uint32_t{UHCI_PTR_T});
    EXPECT_TRUE(hook_for(sc));
    // Set-up may already have let frames pass, so the three frames are counted from here.
    int before = chip.frames_run;
    chip.run_frames(3);
    EXPECT_EQ(chip.frames_run, before + 3);
}

TEST_F(uhci_setup, misbehaving_controllers_at_init) {
    struct init_case {
        const char* name;
        bool reset_sticks, wont_run, no_memory;
        usbd_status want;
        const char* message;
    };
    const init_case cases[] = {
        {"a reset bit that never clears: go on", true, false, false, USBD_NORMAL_COMPLETION,
         "uhci0: controller did not reset\n"},
        {"a controller that will not run", false, true, false, USBD_IOERROR, "uhci0: cannot start\n"},
        {"no memory for the frame list", false, false, true, USBD_NOMEM, ""},
    };
    for (const auto& c : cases) {
        // Each case needs a controller and a softc that no earlier init has touched, so the
        // fixture is taken down and set up again by hand; gtest does this only once per test.
        TearDown();
        SetUp();
        chip.reset_sticks = c.reset_sticks;
        chip.wont_run = c.wont_run;
        dma().fail_alloc = c.no_memory ? 1 : 0;
        size_t from = hosted::console_text().size();
        EXPECT_EQ(init(), c.want) << c.name;
        // Allocation works again before the next round, whose SetUp and init must not inherit the
        // failure.
        dma().fail_alloc = 0;
        EXPECT_EQ(console_since(from), c.message) << c.name;
        bool ok = c.want == USBD_NORMAL_COMPLETION;
        // A controller given up leaves nothing that can call into it.
        EXPECT_EQ(hook_for(sc), ok) << c.name;
        EXPECT_EQ(sc->sc_shutdownhook != nullptr, ok) << c.name;
        EXPECT_EQ(chip.intr, ok ? UHCI_INTR_ALL : 0) << c.name;
        if (!ok) sc->sc_bus.methods = nullptr;   // nothing for the fixture to stop
    }
}

TEST_F(uhci_setup, the_interrupt_routine_acknowledges_and_schedules) {
    struct intr_case {
        const char* name;
        uint16_t status;
        int claimed;
        std::vector<uint16_t> acks;
        const char* message;
        bool dying;
    };
    // Halted is a state and not a cause of interrupts. It is therefore left out of the
    // acknowledging write, and alone it does not make the interrupt ours, yet in both cases it
    // marks the controller as dying.
    const intr_case cases[] = {
        {"nothing: not ours", 0, 0, {}, "", false},
        {"a completion", UHCI_STS_USBINT, 1, {UHCI_STS_USBINT}, "", false},
        {"an error and resume detect", UHCI_STS_USBEI | UHCI_STS_RD, 1, {UHCI_STS_USBEI | UHCI_STS_RD}, "", false},
        {"host system error", UHCI_STS_HSE, 1, {UHCI_STS_HSE}, "uhci0: host system error\n", false},
        {"process error, halted", UHCI_STS_HCPE | UHCI_STS_HCH, 1, {UHCI_STS_HCPE},
         "uhci0: host controller process error\nuhci0: host controller halted\n", true},
        {"halted alone: not claimed, but dying", UHCI_STS_HCH, 0, {}, "uhci0: host controller halted\n", true},
    };
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    // The test calls the handler itself, with status values set by hand; interrupts delivered by
    // the model would disturb the counts.
    interrupts = false;
    for (const auto& c : cases) {
        // The halted cases leave this set, and a dying controller is not looked at, so it has to
        // be cleared before each case.
        sc->sc_dying = 0;
        soft_pending() = 0;
        // Empties the write log, so that only this case's acknowledgements are compared; the model
        // then has to claim its ports again.
        hosted::ports_reset();
        chip.attach();
        chip.sts = c.status;
        size_t from = hosted::console_text().size();
        int counted = sc->sc_bus.no_intrs;
        EXPECT_EQ(interrupt(), c.claimed) << c.name;
        EXPECT_EQ(sc->sc_bus.no_intrs - counted, c.claimed) << c.name;
        EXPECT_EQ(writes_to(UHCI_STS), c.acks) << c.name;
        EXPECT_EQ(console_since(from), c.message) << c.name;
        EXPECT_EQ(sc->sc_dying != 0, c.dying) << c.name;
        // Each claimed interrupt, errors included, leaves one soft interrupt pending, and an
        // unclaimed one leaves none.
        EXPECT_EQ(soft_pending(), c.claimed) << c.name;
    }
    // Once dying, the controller is not looked at; a second halt is not announced again.
    hosted::ports_reset();
    chip.attach();
    chip.sts = UHCI_STS_USBINT | UHCI_STS_HCH;
    size_t from = hosted::console_text().size();
    EXPECT_EQ(interrupt(), 0);
    // Called directly, below the checks of interrupt(), to show that the inner routine still
    // claims the completion but prints no second halt message.
    EXPECT_EQ(uhci_intr1(sc), 1);
    EXPECT_EQ(console_since(from), "");
    // While polled the routine leaves the controller alone; while suspended it acknowledges
    // everything and claims nothing.
    sc->sc_dying = 0;
    sc->sc_bus.use_polling = 1;
    chip.sts = UHCI_STS_USBINT;
    EXPECT_EQ(interrupt(), 0);
    // The bit must stay set, since whoever polls has to find the completion there.
    EXPECT_EQ(chip.sts, UHCI_STS_USBINT);
    sc->sc_bus.use_polling = 0;
    sc->sc_suspend = PWR_SUSPEND;
    from = hosted::console_text().size();
    EXPECT_EQ(interrupt(), 0);
    EXPECT_EQ(console_since(from), "uhci0: interrupt while not operating ignored\n");
    EXPECT_EQ(chip.sts, 0);
    sc->sc_suspend = PWR_RESUME;
}

TEST_F(uhci_setup, suspend_and_resume_keep_the_schedule_and_the_hub_timer) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    uint8_t buf[1];
    done_record rec;
    (void)start_root_intr(buf, &rec);
    ASSERT_TRUE(callout_pending(&sc->sc_poll_handle));
    // Values that differ from those the registers are given below, so that the resume has to
    // restore them from what the suspend saved.
    chip.frnum = 0x123;
    chip.sof = 0x47;

    uhci_power(PWR_SUSPEND, sc);
    EXPECT_FALSE(callout_pending(&sc->sc_poll_handle));
    EXPECT_EQ(chip.cmd & (UHCI_CMD_RS | UHCI_CMD_EGSM), UHCI_CMD_EGSM);
    EXPECT_NE(chip.sts & UHCI_STS_HCH, 0);
    EXPECT_EQ(chip.intr, 0);
    EXPECT_EQ(sc->sc_suspend, PWR_SUSPEND);
    EXPECT_EQ(sc->sc_bus.use_polling, 0);

    // What a suspend loses; and firmware that started the schedule again.
    chip.flbase = 0;
    chip.frnum = 0;
    chip.sof = 0x40;
    chip.cmd |= UHCI_CMD_RS;
    chip.sts &= ~UHCI_STS_HCH;
    // Empties the log, so that the first command write found below is the first one the resume
    // made.
    hosted::ports_reset();
    chip.attach();
    uhci_power(PWR_RESUME, sc);
    std::vector<uint16_t> cmds = writes_to(UHCI_CMD);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0] & UHCI_CMD_RS, 0) << "stopped first";
    EXPECT_EQ(writes_to(UHCI_FRNUM), std::vector<uint16_t>{0x123});
    EXPECT_EQ(writes_to(UHCI_SOF), std::vector<uint16_t>{0x47});
    // Global resume must have been signalled at some point and be off again at the end, so the log
    // is searched here and the register is read after it.
    EXPECT_NE(std::find_if(cmds.begin(), cmds.end(), [](uint16_t v) { return v & UHCI_CMD_FGR; }), cmds.end());
    EXPECT_EQ(chip.cmd & (UHCI_CMD_EGSM | UHCI_CMD_FGR), 0);
    EXPECT_EQ(chip.flbase, usb_dmaaddr(&sc->sc_dma));
    EXPECT_EQ(chip.intr, UHCI_INTR_ALL);
    EXPECT_EQ(chip.sts & UHCI_STS_HCH, 0);
    EXPECT_EQ(sc->sc_suspend, PWR_RESUME);
    EXPECT_EQ(sc->sc_bus.use_polling, 0);
    // The hub's interrupt transfer was still waiting when the suspend stopped its timer, so the
    // resume has to start the timer again.
    EXPECT_TRUE(callout_pending(&sc->sc_poll_handle));

    // The software events touch nothing.
    size_t n = hosted::port_writes().size();
    for (int why : {3, 4, 5}) uhci_power(why, sc);
    EXPECT_EQ(hosted::port_writes().size(), n);

    uhci_shutdown(sc);
    EXPECT_NE(chip.sts & UHCI_STS_HCH, 0);
}

TEST_F(uhci_setup, pools_grow_by_128_and_reuse_last_freed_first) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    int have = count_tds(sc);
    std::vector<uhci_soft_td*> taken;
    // Takes one more than the free list holds. The last call has to add a block of 128, of which
    // 127 stay free.
    for (int i = 0; i <= have; ++i) taken.push_back(uhci_alloc_std(sc));
    EXPECT_EQ(count_tds(sc), UHCI_STD_CHUNK - 1) << "one new block of 128";
    for (uhci_soft_td* std : taken) {
        EXPECT_EQ(std->physaddr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&std->td)));
        // The low bits of a schedule link are flags, so a descriptor's bus address must leave them
        // clear.
        EXPECT_EQ(std->physaddr % UHCI_TD_ALIGN, 0u);
        // The or of the four words is zero only if each of them is, so this checks that a
        // descriptor comes out cleared, whether old or new.
        EXPECT_EQ(std->td.td_link | std->td.td_status | std->td.td_token | std->td.td_buffer, 0u);
    }
    uhci_free_std(sc, taken[3]);
    uhci_free_std(sc, taken[7]);
    EXPECT_EQ(uhci_alloc_std(sc), taken[7]);
    EXPECT_EQ(uhci_alloc_std(sc), taken[3]);
    for (uhci_soft_td* std : taken) uhci_free_std(sc, std);
    EXPECT_EQ(count_tds(sc), have + UHCI_STD_CHUNK) << "freeing never shrinks";

    // A transfer buffer of 1 KiB first fills the descriptor pool for its chain.
    sc->sc_freetds = nullptr;
    usb_dma d;
    ASSERT_EQ(sc->sc_bus.methods->allocm(&sc->sc_bus, &d, 1024), USBD_NORMAL_COMPLETION);
    EXPECT_GE(count_tds(sc), 128);
    sc->sc_bus.methods->freem(&sc->sc_bus, &d);

    // Transfer records are recycled, zeroed, pointing back at the controller.
    usb_xfer* x = sc->sc_bus.methods->allocx(&sc->sc_bus);
    // A leftover value that shows whether the record is zeroed when it is handed out again.
    x->length = 77;
    sc->sc_bus.methods->freex(&sc->sc_bus, x);
    usb_xfer* y = sc->sc_bus.methods->allocx(&sc->sc_bus);
    EXPECT_EQ(y, x);
    EXPECT_EQ(y->length, 0u);
    // Zeroing the record also wipes its back pointers, so allocx has to set them again each time.
    EXPECT_EQ(uhci_xfer_of(y)->iinfo.sc, sc);
    EXPECT_EQ(uhci_xfer_of(y)->iinfo.xfer, y);
    sc->sc_bus.methods->freex(&sc->sc_bus, y);
}

TEST_F(uhci_setup, activate_is_not_supported_and_deactivate_without_child_is_nothing) {
    ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(uhci_activate(&sc->sc_bus.bdev, DVACT_ACTIVATE), EOPNOTSUPP);
    EXPECT_EQ(uhci_activate(&sc->sc_bus.bdev, DVACT_DEACTIVATE), 0);
}

}  // namespace
}  // namespace uhcitest
