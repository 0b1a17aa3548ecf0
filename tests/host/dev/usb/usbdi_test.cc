// Pipes and transfers over the memory host controller: the completion order with callbacks
// that free or resubmit, short and zero-length transfers, aborts and submissions during
// them, failed starts, stalls on the default pipe, repeating interrupt transfers, polling.
#include "tests/host/support/hosted.h"

#include "core/autoconf.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "tests/host/dev/usb/usb_fixture.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/sched.h"

using namespace usbtest;
using ::testing::HasSubstr;

namespace {

constexpr uint8_t ep_bulk_in = 0x81, ep_bulk_out = 0x02, ep_intr_in = 0x83;

// A device with one test interface (bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83) on
// root port 1, attached by "uif".
class usbdi_test : public usb_fixture {
protected:
    // Enumerates with inline completion; pipes are opened before a test switches modes
    // (opening sends a request, which the test's own context cannot wait for).
    void start() {
        dev_model = model::device(0x4444, 0x0001, 0x0100,
                                  {{test_iface_class, 0, 0, {{ep_bulk_in, UE_BULK}, {ep_bulk_out, UE_BULK},
                                                             {ep_intr_in, UE_INTERRUPT}}}});
        cfg.root.plug(1, dev_model);
        attach(cfg);
        ASSERT_NE(dev_at(2), nullptr);
        dev = dev_at(2);
        iface = &dev->ifaces[0];
        hc->feed();                              // the hubs' status reports of the plugging
    }
    bool waiting(usb_xfer* x) const { return std::count(hc->waiting.begin(), hc->waiting.end(), x) == 1; }
    void set_mode(completion m) { hc->mode = m; }
    void TearDown() override {
        if (hc != nullptr) hc->mode = completion::inline_done;
        for (usb_pipe* p : pipes) {
            (void)usbd_abort_pipe(p);
            EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
        }
        for (usb_xfer* x : xfers) (void)usbd_free_xfer(x);
        usb_fixture::TearDown();
    }
    usb_pipe* open(uint8_t ep) {
        usb_pipe* p = nullptr;
        EXPECT_EQ(usbd_open_pipe(iface, ep, 0, &p), USBD_NORMAL_COMPLETION);
        pipes.push_back(p);
        return p;
    }
    usb_xfer* xfer() {
        usb_xfer* x = usbd_alloc_xfer(dev);
        EXPECT_NE(x, nullptr);
        xfers.push_back(x);
        return x;
    }
    // The test no longer frees this one (its callback did).
    void forget(usb_xfer* x) { std::erase(xfers, x); }

    memhc_config cfg;
    std::shared_ptr<model> dev_model;
    usb_device* dev = nullptr;
    usb_interface* iface = nullptr;
    std::vector<usb_pipe*> pipes;
    std::vector<usb_xfer*> xfers;
};

struct seen {
    int calls = 0;
    usbd_status status = USBD_NOT_STARTED;
    int dones_at_callback = -1;
    uint32_t actlen = 0;
};

struct callback_ctx {
    usbdi_test* t;
    memhc* hc;
    seen s;
    enum { keep, free_it, resubmit_once } action = keep;
    int resubmits = 0;
    usbd_status resubmit_status = USBD_NOT_STARTED;
};

void record_cb(usb_xfer* x, void* priv, usbd_status st) {
    auto* c = static_cast<callback_ctx*>(priv);
    c->s.calls++;
    c->s.status = st;
    c->s.dones_at_callback = c->hc->dones;
    c->s.actlen = x->actlen;
    if (c->action == callback_ctx::free_it) {
        (void)usbd_free_xfer(x);
    } else if (c->action == callback_ctx::resubmit_once && c->resubmits++ == 0) {
        c->resubmit_status = usbd_transfer(x);
    }
}

// A repeating interrupt transfer into buf, reported to ctx.
usb_pipe* open_intr(usb_interface* iface, callback_ctx* ctx, uint8_t (&buf)[8]) {
    usb_pipe* p = nullptr;
    EXPECT_EQ(usbd_open_pipe_intr(iface, ep_intr_in, USBD_SHORT_XFER_OK, &p, ctx, buf, sizeof buf, record_cb, 10),
              USBD_NORMAL_COMPLETION);
    return p;
}

// The done method runs before the callback; the callback may free the record or submit it
// again, and completion touches it no more (the sanitizer build sees any later access).
TEST_F(usbdi_test, callbacks_that_free_or_resubmit) {
    start();
    usb_pipe* out = open(ep_bulk_out);
    set_mode(completion::pumped);
    struct {
        const char* name;
        decltype(callback_ctx::action) action;
        int calls;
    } cases[] = {
        {"kept", callback_ctx::keep, 1},
        {"freed by its callback", callback_ctx::free_it, 1},
        {"resubmitted by its callback", callback_ctx::resubmit_once, 2},
    };
    for (const auto& c : cases) {
        callback_ctx ctx{this, hc, {}, c.action};
        usb_xfer* x = xfer();
        if (c.action == callback_ctx::free_it) forget(x);
        uint8_t data[4] = {1, 2, 3, 4};
        usbd_setup_xfer(x, out, &ctx, data, sizeof data, 0, USBD_NO_TIMEOUT, record_cb);
        int dones = hc->dones;
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS) << c.name;
        EXPECT_EQ(ctx.s.calls, 0) << c.name << ": pumped completion waits for the soft interrupt";
        hc->pump();
        hc->pump();
        EXPECT_EQ(ctx.s.calls, c.calls) << c.name;
        EXPECT_EQ(ctx.s.status, USBD_NORMAL_COMPLETION) << c.name;
        EXPECT_GT(ctx.s.dones_at_callback, dones) << c.name << ": the done method ran first";
        if (c.action == callback_ctx::resubmit_once) {
            EXPECT_EQ(ctx.resubmit_status, USBD_IN_PROGRESS);
        }
        EXPECT_TRUE(out->queue.empty()) << c.name;
        EXPECT_EQ(out->running, 0) << c.name;
    }
    EXPECT_EQ(dev_model->out_data[ep_bulk_out].size(), 4u);
}

// A repeating interrupt transfer is re-armed after its callback has seen the data, keeps
// its place at the head of the queue, and goes with the pipe.
TEST_F(usbdi_test, repeating_interrupt_transfer_rearmed_after_callback) {
    start();
    callback_ctx ctx{this, hc, {}};
    uint8_t buf[8];
    usb_pipe* p = open_intr(iface, &ctx, buf);
    ASSERT_NE(p, nullptr);
    set_mode(completion::pumped);
    usb_xfer* x = p->intrxfer;
    for (int report = 1; report <= 2; ++report) {
        dev_model->in_data[ep_intr_in].push_back({static_cast<uint8_t>(report), 0, 4});
        int dones = hc->dones;
        hc->feed();
        EXPECT_EQ(ctx.s.calls, report);
        EXPECT_EQ(ctx.s.actlen, 3u);
        EXPECT_EQ(buf[0], report);
        EXPECT_EQ(ctx.s.dones_at_callback, dones) << "re-armed only after the callback";
        EXPECT_EQ(p->queue.first, x);
        EXPECT_TRUE(waiting(x));
    }
    EXPECT_EQ(usbd_abort_pipe(p), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(ctx.s.status, USBD_CANCELLED);
    EXPECT_FALSE(waiting(x));
    EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);   // frees the repeating transfer
}

struct short_case {
    const char* name;
    std::vector<uint8_t> answer;
    uint16_t flags;
    ep_mode mode;
    uint32_t overreport;
    usbd_status want;
    uint32_t want_actlen;
};

// Short reads, failed reads that keep their status, and a device that claims more than was
// asked: the count is cut to the request before any copy (the guard bytes stay).
TEST_F(usbdi_test, short_and_overlong_answers) {
    start();
    usb_pipe* in = open(ep_bulk_in);
    const short_case cases[] = {
        {"full", std::vector<uint8_t>(16, 7), 0, ep_mode::answer, 0, USBD_NORMAL_COMPLETION, 16},
        {"short", std::vector<uint8_t>(10, 7), 0, ep_mode::answer, 0, USBD_SHORT_XFER, 10},
        {"short allowed", std::vector<uint8_t>(10, 7), USBD_SHORT_XFER_OK, ep_mode::answer, 0,
         USBD_NORMAL_COMPLETION, 10},
        {"stalled keeps its status", std::vector<uint8_t>(16, 7), 0, ep_mode::stall, 0, USBD_STALLED, 0},
        {"claims 40 bytes more", std::vector<uint8_t>(16, 7), 0, ep_mode::answer, 40, USBD_NORMAL_COMPLETION, 16},
    };
    for (const auto& c : cases) {
        dev_model->modes[ep_bulk_in] = c.mode;
        dev_model->in_data[ep_bulk_in] = {c.answer};
        dev_model->halted = 0;
        hc->overreport = c.overreport;
        uint8_t buf[16 + 8];
        memset(buf, 0xee, sizeof buf);
        usb_xfer* x = xfer();
        usbd_setup_xfer(x, in, nullptr, buf, 16, c.flags, USBD_NO_TIMEOUT, nullptr);
        EXPECT_EQ(usbd_sync_transfer(x), c.want) << c.name;
        EXPECT_EQ(x->actlen, c.want_actlen) << c.name;
        for (int i = 16; i < 24; ++i) EXPECT_EQ(buf[i], 0xee) << c.name << ": byte " << i;
        if (c.want_actlen != 0) {
            EXPECT_EQ(buf[0], 7) << c.name;
        }
    }
    hc->overreport = 0;
    dev_model->modes.clear();
}

// A zero-length transfer takes no DMA buffer and is one zero-length packet on the wire.
TEST_F(usbdi_test, zero_length_transfers) {
    start();
    usb_pipe* out = open(ep_bulk_out);
    usb_xfer* x = xfer();
    usbd_setup_xfer(x, out, nullptr, nullptr, 0, 0, USBD_NO_TIMEOUT, nullptr);
    EXPECT_EQ(usbd_sync_transfer(x), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(x->rqflags & (URQ_AUTO_DMABUF | URQ_DEV_DMABUF), 0);
    ASSERT_EQ(dev_model->out_data[ep_bulk_out].size(), 1u);
    EXPECT_TRUE(dev_model->out_data[ep_bulk_out][0].empty());

    usb_device_request req;
    usb_fill_request(&req, UT_WRITE_INTERFACE, UR_SET_INTERFACE, 0, 0, 0);
    EXPECT_EQ(usbd_do_request(dev, &req, nullptr), USBD_NORMAL_COMPLETION);
}

// Submitting while the pipe is being aborted is refused; transfers never handed to the
// controller are completed in software; every one is completed once with CANCELLED.
TEST_F(usbdi_test, submit_during_abort) {
    start();
    dev_model->modes[ep_bulk_in] = ep_mode::never;
    usb_pipe* in = open(ep_bulk_in);
    callback_ctx a{this, hc, {}, callback_ctx::resubmit_once}, b{this, hc, {}};
    uint8_t buf[2][8];
    usb_xfer* xa = xfer();
    usb_xfer* xb = xfer();
    usbd_setup_xfer(xa, in, &a, buf[0], 8, 0, USBD_NO_TIMEOUT, record_cb);
    usbd_setup_xfer(xb, in, &b, buf[1], 8, 0, USBD_NO_TIMEOUT, record_cb);
    ASSERT_EQ(usbd_transfer(xa), USBD_IN_PROGRESS);
    ASSERT_EQ(usbd_transfer(xb), USBD_IN_PROGRESS);
    EXPECT_EQ(usbd_abort_pipe(in), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(a.s.calls, 1);
    EXPECT_EQ(a.s.status, USBD_CANCELLED);
    EXPECT_EQ(a.resubmit_status, USBD_CANCELLED) << "a submission during the abort";
    EXPECT_EQ(b.s.calls, 1);
    EXPECT_EQ(b.s.status, USBD_CANCELLED);
    EXPECT_EQ(hc->aborts, 1) << "only the started transfer reaches the controller";
    EXPECT_TRUE(in->queue.empty());
    EXPECT_EQ(in->running, 0);
    EXPECT_EQ(in->aborting, 0);
}

// A pipe closed with transfers queued stays open (PENDING_REQUESTS); after the abort the
// close frees it.
TEST_F(usbdi_test, close_with_queued_transfers) {
    start();
    dev_model->modes[ep_bulk_in] = ep_mode::never;
    usb_pipe* in = nullptr;
    ASSERT_EQ(usbd_open_pipe(iface, ep_bulk_in, USBD_EXCLUSIVE_USE, &in), USBD_NORMAL_COMPLETION);
    usb_pipe* again = nullptr;
    EXPECT_EQ(usbd_open_pipe(iface, ep_bulk_in, USBD_EXCLUSIVE_USE, &again), USBD_IN_USE);
    EXPECT_EQ(usbd_open_pipe(iface, 0x85, 0, &again), USBD_BAD_ADDRESS);
    uint8_t buf[8];
    usb_xfer* x = xfer();
    usbd_setup_xfer(x, in, nullptr, buf, 8, 0, USBD_NO_TIMEOUT, nullptr);
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    EXPECT_EQ(usbd_close_pipe(in), USBD_PENDING_REQUESTS);
    EXPECT_EQ(in->refcnt, 0);
    EXPECT_EQ(iface->endpoints[0].refcnt, 1);
    EXPECT_EQ(usbd_abort_pipe(in), USBD_NORMAL_COMPLETION);
    int pipes_before = hc->pipes_live;
    EXPECT_EQ(usbd_close_pipe(in), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(hc->pipes_live, pipes_before - 1);
    EXPECT_EQ(iface->endpoints[0].refcnt, 0);
}

// A start that fails is never left queued: at submission its error is returned without a
// callback; behind another transfer it is completed once with the error.
TEST_F(usbdi_test, failed_start_leaves_nothing_queued) {
    start();
    usb_pipe* out = open(ep_bulk_out);
    set_mode(completion::pumped);
    uint8_t data[8] = {};
    callback_ctx a{this, hc, {}}, b{this, hc, {}};
    usb_xfer* xa = xfer();
    usbd_setup_xfer(xa, out, &a, data, sizeof data, 0, USBD_NO_TIMEOUT, record_cb);
    hc->fail_start = 1;
    EXPECT_EQ(usbd_transfer(xa), USBD_IOERROR);
    EXPECT_EQ(a.s.calls, 0);
    EXPECT_TRUE(out->queue.empty());
    EXPECT_EQ(out->running, 0);
    EXPECT_EQ(xa->rqflags & URQ_AUTO_DMABUF, 0) << "the automatic buffer went back";

    usb_xfer* xb = xfer();
    usbd_setup_xfer(xb, out, &b, data, sizeof data, 0, USBD_NO_TIMEOUT, record_cb);
    ASSERT_EQ(usbd_transfer(xa), USBD_IN_PROGRESS);
    ASSERT_EQ(usbd_transfer(xb), USBD_IN_PROGRESS);   // queued behind
    hc->fail_start = 1;
    hosted::console_clear();
    hc->pump();
    EXPECT_EQ(a.s.calls, 1);
    EXPECT_EQ(a.s.status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(b.s.calls, 1);
    EXPECT_EQ(b.s.status, USBD_IOERROR);
    EXPECT_THAT(hosted::console_text(), HasSubstr("usbd_start_next: error=13\n"));
    EXPECT_TRUE(out->queue.empty());
    EXPECT_EQ(out->running, 0);

    // The pipe still works.
    hc->mode = completion::inline_done;
    usbd_setup_xfer(xa, out, nullptr, data, sizeof data, 0, USBD_NO_TIMEOUT, nullptr);
    EXPECT_EQ(usbd_sync_transfer(xa), USBD_NORMAL_COMPLETION);
}

// A timed-out transfer on an interface pipe leaves the next one queued until a new
// submission; a failed one on the default pipe lets the queue go on.
TEST_F(usbdi_test, timeout_on_interface_pipe_holds_the_queue) {
    start();
    dev_model->modes[ep_bulk_in] = ep_mode::never;
    usb_pipe* in = open(ep_bulk_in);
    uint8_t buf[3][8];
    callback_ctx a{this, hc, {}}, b{this, hc, {}};
    usb_xfer* xa = xfer();
    usb_xfer* xb = xfer();
    usbd_setup_xfer(xa, in, &a, buf[0], 8, 0, 20, record_cb);
    usbd_setup_xfer(xb, in, &b, buf[1], 8, 0, USBD_NO_TIMEOUT, record_cb);
    ASSERT_EQ(usbd_transfer(xa), USBD_IN_PROGRESS);
    ASSERT_EQ(usbd_transfer(xb), USBD_IN_PROGRESS);
    int starts = hc->starts;
    hosted::clock_tick(10);
    EXPECT_EQ(a.s.status, USBD_TIMEOUT);
    EXPECT_EQ(hc->starts, starts) << "the next transfer waits";
    EXPECT_EQ(in->running, 0);
    EXPECT_EQ(in->queue.first, xb);
    usb_xfer* xc = xfer();
    usbd_setup_xfer(xc, in, nullptr, buf[2], 8, 0, USBD_NO_TIMEOUT, nullptr);
    ASSERT_EQ(usbd_transfer(xc), USBD_IN_PROGRESS);
    EXPECT_EQ(hc->starts, starts + 1) << "a new submission starts the queue's head";
    EXPECT_TRUE(waiting(xb));
    EXPECT_EQ(usbd_abort_pipe(in), USBD_NORMAL_COMPLETION);   // while the callbacks' records live
    EXPECT_EQ(b.s.status, USBD_CANCELLED);
}

// A callback that submits again from inside a timed-out completion (a driver moving on to its
// recovery step) is a new submission: it starts the queue's head, whether that is a transfer
// held from before the failure or the callback's own. Left queued behind a pipe marked idle it
// would never start.
TEST_F(usbdi_test, submission_from_a_timeout_callback_starts_the_queue) {
    start();
    dev_model->modes[ep_bulk_in] = ep_mode::never;
    usb_pipe* in = open(ep_bulk_in);
    const struct {
        const char* name;
        bool held_before;      // a second transfer was queued behind the one that times out
    } cases[] = {
        {"nothing held", false},
        {"one held from before", true},
    };
    for (const auto& c : cases) {
        uint8_t buf[2][8];
        callback_ctx a{this, hc, {}}, b{this, hc, {}};
        a.action = callback_ctx::resubmit_once;
        usb_xfer* xa = xfer();
        usb_xfer* xb = xfer();
        usbd_setup_xfer(xa, in, &a, buf[0], 8, 0, 20, record_cb);
        usbd_setup_xfer(xb, in, &b, buf[1], 8, 0, USBD_NO_TIMEOUT, record_cb);
        ASSERT_EQ(usbd_transfer(xa), USBD_IN_PROGRESS) << c.name;
        if (c.held_before) {
            ASSERT_EQ(usbd_transfer(xb), USBD_IN_PROGRESS) << c.name;
        }
        int starts = hc->starts;
        for (int t = 0; t < 10 && a.s.calls == 0; t++) hosted::clock_tick(1);   // to the first time-out only
        EXPECT_EQ(a.s.status, USBD_TIMEOUT) << c.name;
        EXPECT_EQ(a.resubmit_status, USBD_IN_PROGRESS) << c.name;
        EXPECT_EQ(hc->starts, starts + 1) << c.name << ": the callback's submission starts the head";
        EXPECT_EQ(in->running, 1) << c.name;
        EXPECT_TRUE(waiting(c.held_before ? xb : xa)) << c.name;
        EXPECT_EQ(usbd_abort_pipe(in), USBD_NORMAL_COMPLETION) << c.name;
        EXPECT_EQ(a.s.status, USBD_CANCELLED) << c.name << ": the resubmitted one ended too";
        EXPECT_EQ(in->running, 0) << c.name;
        EXPECT_EQ(in->queue.first, nullptr) << c.name;
    }
}

struct stall_case {
    const char* name;
    bool halt_bit;
    int get_status, clear_feature;
};

// A stalled default-pipe request is followed by one GET_STATUS of endpoint 0 and, when its
// halt bit is set, one CLEAR_FEATURE; the first STALLED is returned.
TEST_F(usbdi_test, stall_on_default_pipe) {
    start();
    const stall_case cases[] = {
        {"halted", true, 1, 1},
        {"not halted", false, 1, 0},
    };
    for (const auto& c : cases) {
        dev_model->requests.clear();
        bool halt = c.halt_bit;
        dev_model->hook = [halt](model& m, const usb_device_request& r, uint8_t*, uint32_t&, usbd_status& st) {
            if (r.bmRequestType != (UT_VENDOR | UT_WRITE_DEVICE)) return false;
            if (halt) m.halted |= 1;
            st = USBD_STALLED;
            return true;
        };
        usb_device_request req;
        usb_fill_request(&req, UT_VENDOR | UT_WRITE_DEVICE, 0x42, 0, 0, 0);
        EXPECT_EQ(usbd_do_request(dev, &req, nullptr), USBD_STALLED) << c.name;
        EXPECT_EQ(dev_model->count(UT_READ_ENDPOINT, UR_GET_STATUS), c.get_status) << c.name;
        EXPECT_EQ(dev_model->count(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE), c.clear_feature) << c.name;
        EXPECT_EQ(dev_model->halted, 0) << c.name;
    }
    dev_model->hook = nullptr;
}

// Opening a pipe to endpoint 1 clears its halt (and toggle); the default pipe sends nothing.
TEST_F(usbdi_test, open_clears_the_endpoint_stall) {
    start();
    dev_model->requests.clear();
    int toggles = hc->cleartoggles;
    open(ep_bulk_in);
    ASSERT_EQ(dev_model->requests.size(), 1u);
    EXPECT_EQ(dev_model->requests[0].bmRequestType, UT_WRITE_ENDPOINT);
    EXPECT_EQ(dev_model->requests[0].bRequest, UR_CLEAR_FEATURE);
    EXPECT_EQ(usb_getw(dev_model->requests[0].wIndex), ep_bulk_in);
    EXPECT_EQ(hc->cleartoggles, toggles + 1);
}

// While polled, completions wait for the bus's poll; the interrupt transfer's data arrives
// through usbd_dopoll and every completion clears the pipe's running flag.
TEST_F(usbdi_test, polled_interrupt_transfer) {
    start();
    callback_ctx ctx{this, hc, {}};
    uint8_t buf[8];
    usb_pipe* p = open_intr(iface, &ctx, buf);
    ASSERT_NE(p, nullptr);
    set_mode(completion::polled);
    usbd_set_polling(dev, 1);
    dev_model->in_data[ep_intr_in].push_back({0, 0, 0x04, 0, 0, 0, 0, 0});
    EXPECT_EQ(ctx.s.calls, 0);
    usbd_dopoll(iface);
    EXPECT_EQ(ctx.s.calls, 1);
    EXPECT_EQ(buf[2], 0x04);
    EXPECT_EQ(p->running, 0);
    usbd_set_polling(dev, 0);
    EXPECT_EQ(bus()->use_polling, 0);
    (void)usbd_abort_pipe(p);
    EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
}

// An abort takes back through the controller every transfer the controller was handed, also
// where the pipe reads idle: a repeating transfer re-armed by a polled completion, the next
// transfer a polled completion started, and a transfer held since a time-out that a new
// submission started. Ended past the controller, the record would be freed while the
// controller still holds it (and a controller's own time-out skips a record not marked as
// handed over).
TEST_F(usbdi_test, abort_takes_back_every_transfer_the_controller_holds) {
    start();
    uint8_t ibuf[8];
    callback_ctx ictx{this, hc, {}};
    usb_pipe* intr = open_intr(iface, &ictx, ibuf);
    ASSERT_NE(intr, nullptr);
    usb_pipe* in = open(ep_bulk_in);
    dev_model->modes[ep_bulk_in] = ep_mode::never;
    uint8_t buf[3][8];
    const struct {
        const char* name;
        std::function<usb_pipe*(std::vector<usb_xfer*>& held)> setup;
    } cases[] = {
        {"repeating transfer after a polled completion",
         [&](std::vector<usb_xfer*>& held) {
             set_mode(completion::polled);
             usbd_set_polling(dev, 1);
             dev_model->in_data[ep_intr_in].push_back({1, 2, 3});
             usbd_dopoll(iface);
             usbd_set_polling(dev, 0);
             set_mode(completion::inline_done);
             EXPECT_EQ(ictx.s.calls, 1);
             held.push_back(intr->intrxfer);
             return intr;
         }},
        {"next transfer started by a polled completion",
         [&](std::vector<usb_xfer*>& held) {
             usb_xfer* xa = xfer();
             usb_xfer* xb = xfer();
             usbd_setup_xfer(xa, in, nullptr, buf[0], 8, 0, USBD_NO_TIMEOUT, nullptr);
             usbd_setup_xfer(xb, in, nullptr, buf[1], 8, 0, USBD_NO_TIMEOUT, nullptr);
             EXPECT_EQ(usbd_transfer(xa), USBD_IN_PROGRESS);
             EXPECT_EQ(usbd_transfer(xb), USBD_IN_PROGRESS);
             set_mode(completion::polled);
             usbd_set_polling(dev, 1);
             dev_model->modes[ep_bulk_in] = ep_mode::answer;
             dev_model->in_data[ep_bulk_in].push_back({9});
             usbd_dopoll(iface);                // xa ends; xb is started and waits
             dev_model->modes[ep_bulk_in] = ep_mode::never;
             usbd_set_polling(dev, 0);
             set_mode(completion::inline_done);
             EXPECT_TRUE(waiting(xb));
             held.push_back(xb);
             return in;
         }},
        {"held transfer started by a new submission",
         [&](std::vector<usb_xfer*>& held) {
             usb_xfer* xa = xfer();
             usb_xfer* xb = xfer();
             usb_xfer* xc = xfer();
             usbd_setup_xfer(xa, in, nullptr, buf[0], 8, 0, 20, nullptr);
             usbd_setup_xfer(xb, in, nullptr, buf[1], 8, 0, USBD_NO_TIMEOUT, nullptr);
             usbd_setup_xfer(xc, in, nullptr, buf[2], 8, 0, USBD_NO_TIMEOUT, nullptr);
             EXPECT_EQ(usbd_transfer(xa), USBD_IN_PROGRESS);
             EXPECT_EQ(usbd_transfer(xb), USBD_IN_PROGRESS);
             hosted::clock_tick(10);            // xa times out; xb is held
             EXPECT_EQ(usbd_transfer(xc), USBD_IN_PROGRESS);
             EXPECT_TRUE(waiting(xb));
             EXPECT_EQ(xb->state, USBD_XFER_ACTIVE) << "handed over";
             EXPECT_EQ(xc->state, USBD_XFER_QUEUED);
             held.push_back(xb);
             return in;
         }},
    };
    for (const auto& c : cases) {
        std::vector<usb_xfer*> held;
        usb_pipe* p = c.setup(held);
        int aborts = hc->aborts;
        EXPECT_EQ(usbd_abort_pipe(p), USBD_NORMAL_COMPLETION) << c.name;
        EXPECT_EQ(hc->aborts, aborts + 1) << c.name << ": the controller's abort";
        for (usb_xfer* x : held) EXPECT_FALSE(waiting(x)) << c.name << ": the controller let it go";
        EXPECT_TRUE(p->queue.empty()) << c.name;
    }
    EXPECT_EQ(usbd_close_pipe(intr), USBD_NORMAL_COMPLETION);
}

// Every completion is counted under its endpoint's type, failures and cancels included.
TEST_F(usbdi_test, request_counters) {
    start();
    uint32_t before[4];
    memcpy(before, bus()->stats, sizeof before);
    usb_pipe* out = open(ep_bulk_out);             // one control request (the halt clear)
    uint8_t data[4] = {};
    usb_xfer* x = xfer();
    usbd_setup_xfer(x, out, nullptr, data, 4, 0, USBD_NO_TIMEOUT, nullptr);
    EXPECT_EQ(usbd_sync_transfer(x), USBD_NORMAL_COMPLETION);
    dev_model->modes[ep_bulk_out] = ep_mode::stall;
    EXPECT_EQ(usbd_sync_transfer(x), USBD_STALLED);
    EXPECT_EQ(bus()->stats[UE_CONTROL] - before[UE_CONTROL], 1u);
    EXPECT_EQ(bus()->stats[UE_BULK] - before[UE_BULK], 2u);
    dev_model->modes.clear();
}

// A synchronous bulk transfer sleeps until done: one that times out returns TIMEOUT and
// clears the endpoint's stall; one whose sleep a signal ends aborts the pipe and returns
// INTERRUPTED.
TEST_F(usbdi_test, bulk_transfer_timeout_and_signal) {
    start();
    usb_pipe* in = open(ep_bulk_in);
    dev_model->modes[ep_bulk_in] = ep_mode::never;
    hosted::sched_reset();
    cold = 0;                                    // the transfer's submitter really sleeps
    proc* p = hosted::proc_make(30);
    usb_xfer* x = xfer();
    uint8_t buf[8];
    uint32_t size = sizeof buf;
    usbd_status st = USBD_NOT_STARTED;
    hosted::fiber_id f = hosted::proc_spawn(p, [&] { st = usbd_bulk_transfer(x, in, 0, 20, buf, &size, "usbtst"); });
    hosted::sched_run();
    EXPECT_EQ(hosted::fiber_wmesg(f), "usbtst");
    dev_model->requests.clear();
    hosted::clock_tick(10);
    hosted::sched_run();
    EXPECT_EQ(st, USBD_TIMEOUT);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(dev_model->count(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE), 1) << "the stall cleared";

    st = USBD_NOT_STARTED;
    size = sizeof buf;
    f = hosted::proc_spawn(p, [&] { st = usbd_bulk_transfer(x, in, 0, USBD_NO_TIMEOUT, buf, &size, "usbtst"); });
    hosted::sched_run();
    ASSERT_TRUE(hosted::fiber_interrupt(f, 4));
    hosted::sched_run();
    EXPECT_EQ(st, USBD_INTERRUPTED);
    EXPECT_TRUE(in->queue.empty()) << "the pipe was aborted";
    EXPECT_EQ(x->status, USBD_CANCELLED);
    cold = 1;
}

// An alternate setting whose endpoints cannot be built (it promises two, one follows) is
// refused; the interface stays on its old setting with its endpoints, which still open,
// and the device is not told to switch.
TEST_F(usbdi_test, a_failed_switch_of_alternate_setting_keeps_the_old_one) {
    dev_model = model::device(0x4444, 0x0001, 0x0100, {{test_iface_class, 0, 0, {{ep_bulk_in, UE_BULK}}}});
    std::vector<uint8_t>& cd = dev_model->configs[0];
    const std::vector<uint8_t> alt{9, UDESC_INTERFACE, 0, 1, 2, test_iface_class, 0, 0, 0,
                                   7, UDESC_ENDPOINT, ep_bulk_out, UE_BULK, 8, 0, 0};
    cd.insert(cd.end(), alt.begin(), alt.end());
    fix_total_length(cd);
    cfg.root.plug(1, dev_model);
    attach(cfg);
    dev = dev_at(2);
    ASSERT_NE(dev, nullptr);
    iface = &dev->ifaces[0];
    usb_endpoint* endpoints = iface->endpoints;
    usb_interface_descriptor* idesc = iface->idesc;
    ASSERT_NE(endpoints, nullptr);
    dev_model->requests.clear();

    EXPECT_EQ(usbd_set_interface(iface, 1), USBD_INVAL);
    EXPECT_EQ(iface->altindex, 0);
    EXPECT_EQ(iface->idesc, idesc);
    EXPECT_EQ(iface->endpoints, endpoints);
    for (const usb_device_request& r : dev_model->requests) EXPECT_NE(r.bRequest, UR_SET_INTERFACE);
    usb_pipe* p = open(ep_bulk_in);
    EXPECT_NE(p, nullptr);
}

}  // namespace
