// The OHCI interrupt routine: causes, their acknowledgement and blocking, rate-limited
// reports, and a done queue from a controller that cannot be trusted.
#include "tests/host/dev/usb/ohci/ohci_fixture.h"

#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"

#include "core/kern_clock.h"
#include "dev/usb/usb_mem.h"

namespace ohcitest {
namespace {

template <class T>
T* at(uint32_t a) { return reinterpret_cast<T*>(static_cast<uintptr_t>(a)); }

class ohci_intr_test : public ohci_test {
protected:
    void SetUp() override {
        ohci_test::SetUp();
        hosted::clock_tick(1);             // the rate limits need a clock that has started
        ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
        sc->sc_addr = 1;
        dev = device(2);
        pipe = open(dev, 0x02, UE_BULK, 64);
    }
    int intr() {
        spl_guard s(IPL_BIO);
        return ohci_intr(sc);
    }
    size_t count(const std::string& text) const {
        std::string all = console_since_setup();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    usb_device* dev = nullptr;
    usb_pipe* pipe = nullptr;
};

TEST_F(ohci_intr_test, not_ours) {
    EXPECT_EQ(intr(), 0);                  // nothing pending
    hc.raise(OHCI_SF);                     // pending, but not enabled: acknowledged, not claimed
    EXPECT_EQ(intr(), 0);
    EXPECT_EQ(hc.isr, 0u);
    hc.raise(OHCI_RD);
    sc->sc_bus.use_polling = 1;            // polled: the line is not looked at
    EXPECT_EQ(intr(), 0);
    sc->sc_bus.use_polling = 0;
    sc->sc_dying = 1;
    EXPECT_EQ(intr(), 0);
    EXPECT_EQ(hc.isr, OHCI_RD);
    sc->sc_dying = 0;
}

TEST_F(ohci_intr_test, unhandled_causes_are_reported_once_and_blocked) {
    struct cause_case {
        uint32_t cause;
        const char* message;
    };
    const cause_case cases[] = {
        {OHCI_RD, "ohci0: resume detect\nohci0: blocking intrs 0x8\n"},
        {OHCI_UE, "ohci0: unrecoverable error, controller halted\nohci0: blocking intrs 0x10\n"},
    };
    for (const auto& c : cases) {
        hc.raise(c.cause);
        EXPECT_EQ(intr(), 1);
        EXPECT_EQ(count(c.message), 1u) << c.message;
        EXPECT_EQ(hc.ier & c.cause, 0u);
        EXPECT_EQ(sc->sc_eintrs & c.cause, 0u);
        hc.raise(c.cause);
        EXPECT_EQ(intr(), 0);
        EXPECT_EQ(count(c.message), 1u) << c.message;
    }
    EXPECT_EQ(hc.control & OHCI_HCFS_MASK, OHCI_HCFS_RESET);   // halted by the error
    EXPECT_EQ(sc->sc_bus.intr_context, 0);
    EXPECT_EQ(sc->sc_bus.no_intrs, 2);
}

TEST_F(ohci_intr_test, scheduling_overruns_are_rate_limited) {
    for (int i = 0; i < 3; ++i) {
        hc.raise(OHCI_SO);
        EXPECT_EQ(intr(), 1);
    }
    EXPECT_EQ(count("ohci0: 1 scheduling overruns\n"), 1u);
    EXPECT_EQ(count("scheduling overruns"), 1u);
    hosted::clock_tick(hz / 4 + 1);
    hc.raise(OHCI_SO);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(count("ohci0: 3 scheduling overruns\n"), 1u);
    EXPECT_EQ(hc.ier & OHCI_SO, OHCI_SO);  // a handled cause stays on
}

TEST_F(ohci_intr_test, done_head_with_other_causes) {
    usb_xfer* x = xfer(pipe, 10);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    hc.raise(OHCI_SO);                     // makes the controller set bit 0 of the done head
    hc.tick();
    EXPECT_EQ(at<ohci_hcca>(hc.hcca)->hcca_done_head & OHCI_DONE_INTRS, OHCI_DONE_INTRS);
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(count("ohci0: 1 scheduling overruns\n"), 1u);
    EXPECT_EQ(at<ohci_hcca>(hc.hcca)->hcca_done_head, 0u);
    EXPECT_EQ(hc.isr, 0u);
    soft();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
}

TEST_F(ohci_intr_test, hostile_done_queues) {
    struct hostile_case {
        const char* name;
        bool unknown_tail;                 // the queue runs into an address of nothing
        bool loop;                         // the newest descriptor points at itself
        uint32_t only;                     // the whole queue is this address (0: a real queue)
    };
    const hostile_case cases[] = {
        {"an address in neither hash ends the walk", true, false, 0},
        {"a loop ends the walk", false, true, 0},
        {"a queue of nothing", false, false, 0x00001230},
    };
    for (const auto& c : cases) {
        done.clear();
        hosted::clock_tick(hz);            // past the message's rate limit
        std::string before = console_since_setup();
        int tds = free_tds();
        usb_xfer* x = xfer(pipe, 10);
        if (c.only == 0) {
            ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS) << c.name;
        }
        if (c.unknown_tail) hc.inject_done = {0x00ff0010};
        if (c.only != 0) hc.inject_done = {c.only};
        hc.loop_done = c.loop;
        run(2);
        std::string said = console_since_setup().substr(before.size());
        EXPECT_THAT(said, ::testing::HasSubstr("ohci_add_done: addr 0x")) << c.name;
        EXPECT_THAT(said, ::testing::HasSubstr(" not found\n")) << c.name;
        // What was real still completes, once.
        ASSERT_EQ(done.size(), c.only == 0 ? 1u : 0u) << c.name;
        if (c.only == 0) {
            EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION) << c.name;
        }
        EXPECT_EQ(free_tds(), tds) << c.name;
        EXPECT_EQ(sc->sc_sdone, nullptr);
        (void)usbd_free_xfer(x);
    }
    // Many at once: one message within the rate limit.
    hosted::clock_tick(hz);
    std::string before = console_since_setup();
    for (int i = 0; i < 5; ++i) {
        hc.inject_done = {0x00ff0020};
        run(1);
    }
    std::string said = console_since_setup().substr(before.size());
    EXPECT_EQ(said, "ohci0: ohci_add_done: addr 0x00ff0020 not found\n");
}

TEST_F(ohci_intr_test, a_descriptor_freed_by_an_abort_is_skipped) {
    // The controller reports a descriptor after the driver took it back: nothing of it is
    // looked at again.
    usb_xfer* x = xfer(pipe, 10);
    hc.device = [](const packet&) { return with(reply::nak); };
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    auto* std = static_cast<ohci_soft_td*>(x->hcpriv);
    uint32_t stale = std->physaddr;
    in_process([&] { ohci_abort_xfer(x, USBD_CANCELLED); });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_CANCELLED);
    hc.inject_done = {stale};              // freed: in neither hash
    hc.tick();
    interrupt();
    soft();
    EXPECT_EQ(done.size(), 1u);
    EXPECT_THAT(console_since_setup(), ::testing::HasSubstr("not found\n"));
}

}  // namespace
}  // namespace ohcitest
