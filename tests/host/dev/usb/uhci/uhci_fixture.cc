// The uhci test fixture of uhci_fixture.h.
#include "tests/host/dev/usb/uhci/uhci_fixture.h"

#include "tests/host/dev/usb/usb_dma_arena.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "core/autoconf.h"
#include "core/malloc.h"
#include "vm/uvm_km.h"

namespace uhcitest {

namespace {
// Brings up a uhci softc over the chip model for each test, stands in for the USB core when pipes
// are opened, and takes it all down again. The wrapped driver calls at the end land in
// function-local statics: soft interrupts become a count that pump() drains, tasks a queue that
// run_tasks() drains, and delays advance the chip that current_chip points to. init() has to run
// before a pipe is opened, because open() goes through sc_bus.methods, which SetUp() does not fill
// in.
uhci_model* current_chip;
}

usbtest::dma_arena& dma() { return usbtest::dma_arena_main(); }
int& soft_pending() {
    static int n;
    return n;
}
std::vector<usb_task*>& tasks() {
    static std::vector<usb_task*> t;
    return t;
}
uint64_t& delayed_us() {
    static uint64_t us;
    return us;
}

// Transfers without a record get this callback too, hence the null check. calls is incremented
// rather than set, so a transfer completed twice shows as 2.
void record_done(usb_xfer* xfer, void* priv, usbd_status status) {
    auto* r = static_cast<done_record*>(priv);
    if (r == nullptr) return;
    r->calls++;
    r->status = status;
    r->actlen = xfer->actlen;
}

void uhci_fixture::SetUp() {
    hosted::intr_reset(0);
    if (kmem_map == nullptr) kmem_map_init();
    hosted::sched_reset();
    hosted::ports_reset();
    hosted::console_clear();
    hosted::clock_start();
    // These statics outlive a fixture, so what an earlier test left in them is dropped here.
    soft_pending() = 0;
    tasks().clear();
    delayed_us() = 0;
    chip.attach();
    current_chip = &chip;
    // The model calls this from raise(), in the middle of driver activity. With interrupts false
    // the call is dropped, but the status bits stay set in the chip.
    chip.on_irq = [this] {
        if (!interrupts || sc == nullptr) return;
        (void)interrupt();
    };
    sc = new uhci_softc();
    strcpy(sc->sc_bus.bdev.dev_name, "uhci0");
    sc->iot = I386_BUS_SPACE_IO;
    sc->ioh = uhci_model::base;
    sc->sc_size = uhci_model::span;
    sc->sc_bus.dmatag = &dma().tag;
    sc->sc_id_vendor = 0x8086;
    strcpy(sc->sc_vendor, "Intel");
    cold = 1;
}

void uhci_fixture::TearDown() {
    cold = 1;
    // Keeps the frames run by delays during the teardown from entering the driver's interrupt
    // handler.
    interrupts = false;
    if (sc->sc_bus.methods != nullptr) {
        callout_stop(&sc->sc_poll_handle);
        // The records the callbacks write into were the test body's: gone now.
        for (usb_xfer* x : xfers) {
            callout_stop(&x->timeout_handle);
            x->callback = nullptr;
            x->priv = nullptr;
        }
        for (usb_pipe* p : pipes) {
            if (p == nullptr) continue;
            (void)usbd_abort_pipe(p);
            // The test may have left another count; with 1, the close below drops the last
            // reference.
            p->refcnt = 1;
            // Must come before the close, which releases the pipe; a transfer left in xfers would
            // be freed a second time below.
            if (p->intrxfer != nullptr) std::erase(xfers, p->intrxfer);   // the close frees it
            (void)usbd_close_pipe(p);
        }
        for (usb_xfer* x : xfers) (void)usbd_free_xfer(x);
        (void)uhci_detach(sc, 0);
        (void)uhci_run(sc, 0);
    }
    delete sc;
    sc = nullptr;
    // The chip is a member of the fixture, so delays from here on must not reach it.
    current_chip = nullptr;
    hosted::fibers_reset();
    hosted::intr_reset(0xffffffffu);
    hosted::ports_reset();
    cold = 0;
}

usbd_status uhci_fixture::init() {
    cold = 1;
    usbd_status err = uhci_init(sc);
    return err;
}

// Only the low byte of the packet size is filled in, so maxp0 must stay below 256. The record
// lives on the heap, so def_ep.edesc and the returned pointer stay valid as devices grows.
usb_device* uhci_fixture::device_at(int addr, bool low, int maxp0) {
    auto d = std::make_unique<usb_device>();
    *d = {};
    d->bus = &sc->sc_bus;
    d->address = static_cast<uint8_t>(addr);
    d->speed = low ? USB_SPEED_LOW : USB_SPEED_FULL;
    d->def_ep_desc = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0, UE_CONTROL,
                      {static_cast<uint8_t>(maxp0), 0}, 0};
    d->def_ep.edesc = &d->def_ep_desc;
    devices.push_back(std::move(d));
    return devices.back().get();
}

// The packet size is stored low byte first: 1023 (0x3ff) becomes 0xff, 0x03.
usb_endpoint* uhci_fixture::endpoint(uint8_t address, uint8_t type, uint16_t maxp, uint8_t interval) {
    edescs.push_back(std::make_unique<usb_endpoint_descriptor>());
    usb_endpoint_descriptor* ed = edescs.back().get();
    *ed = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, address, type,
           {static_cast<uint8_t>(maxp), static_cast<uint8_t>(maxp >> 8)}, interval};
    endpoints.push_back(std::make_unique<usb_endpoint>());
    endpoints.back()->edesc = ed;
    return endpoints.back().get();
}

// On failure the pipe is freed, *pipe is left untouched and TearDown() never sees it.
usbd_status uhci_fixture::open(usb_device* dev, usb_endpoint* ep, usb_pipe** pipe, int ival) {
    // pipe_size is the controller's, which keeps its own state behind the generic usb_pipe.
    auto* p = static_cast<usb_pipe*>(malloc(sc->sc_bus.pipe_size, M_USB, M_ZERO));
    p->device = dev;
    p->endpoint = ep;
    p->refcnt = 1;
    p->interval = ival;
    p->queue.init();
    usbd_status err = sc->sc_bus.methods->open_pipe(p);
    if (err != USBD_NORMAL_COMPLETION) {
        free(p, M_USB);
        return err;
    }
    ep->refcnt++;
    pipes.push_back(p);
    *pipe = p;
    return err;
}

usb_pipe* uhci_fixture::open_ok(usb_device* dev, usb_endpoint* ep, int ival) {
    usb_pipe* p = nullptr;
    EXPECT_EQ(open(dev, ep, &p, ival), USBD_NORMAL_COMPLETION);
    return p;
}

// Only prepares the transfer; the caller starts it. The fixture owns it, so a test must not free
// it.
usb_xfer* uhci_fixture::xfer(usb_pipe* pipe, void* buf, uint32_t len, uint16_t flags, uint32_t timeout,
                             done_record* rec) {
    usb_xfer* x = usbd_alloc_xfer(pipe->device);
    EXPECT_NE(x, nullptr);
    xfers.push_back(x);
    usbd_setup_xfer(x, pipe, rec, buf, len, flags, timeout, record_done);
    return x;
}

usb_xfer* uhci_fixture::request(usb_pipe* pipe, const usb_device_request& req, void* buf, uint16_t flags,
                                uint32_t timeout, done_record* rec) {
    usb_xfer* x = usbd_alloc_xfer(pipe->device);
    EXPECT_NE(x, nullptr);
    xfers.push_back(x);
    usbd_setup_default_xfer(x, pipe->device, rec, timeout, &req, buf, usb_getw(req.wLength), flags, record_done);
    // The setup call takes a device rather than a pipe, and device_at() gives its device no
    // default pipe.
    x->pipe = pipe;
    return x;
}

usb_device_request make_req(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len) {
    usb_device_request r;
    usb_fill_request(&r, type, req, value, index, len);
    return r;
}

usb_device* uhci_fixture::root_hub() {
    if (root_ == nullptr) {
        // Set before any pipe is opened, so that the driver takes address 1 for its own hub.
        sc->sc_addr = 1;
        root_ = device_at(1, false, 64);
    }
    return root_;
}

usb_pipe* uhci_fixture::root_ctrl() {
    if (root_ctrl_ == nullptr) root_ctrl_ = default_pipe(root_hub());
    return root_ctrl_;
}

usb_xfer* uhci_fixture::start_root_intr(uint8_t* buf, done_record* rec) {
    usb_pipe* pipe = open_ok(root_hub(), endpoint(UE_DIR_IN | 1, UE_INTERRUPT, 8, 255));
    usb_xfer* x = xfer(pipe, buf, 1, USBD_SHORT_XFER_OK, 0, rec);
    // Also tells TearDown() that closing the pipe frees this transfer.
    pipe->intrxfer = x;
    pipe->repeat = 1;
    EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    return x;
}

usbd_status uhci_fixture::root_request(const usb_device_request& req, std::vector<uint8_t>* data) {
    // One guard byte past the request: a wLength of 4 gives five bytes, and the fifth must still
    // be 0xee.
    std::vector<uint8_t> buf(usb_getw(req.wLength) + 1, 0xee);
    usb_xfer* x = request(root_ctrl(), req, buf.data(), USBD_SYNCHRONOUS | USBD_SHORT_XFER_OK, 1000, nullptr);
    usbd_status err = usbd_transfer(x);
    EXPECT_EQ(buf.back(), 0xee) << "nothing past wLength";
    if (data != nullptr) data->assign(buf.begin(), buf.begin() + x->actlen);
    return err;
}

void uhci_fixture::pump() {
    for (int n = 0; soft_pending() > 0 && n < 100; ++n) {
        // Cleared before the call, so a soft interrupt scheduled by the handler itself gets
        // another pass. The bound of 100 passes ends a handler that keeps rescheduling itself.
        soft_pending() = 0;
        uhci_softintr(&sc->sc_bus);
    }
}

void uhci_fixture::frames(int n) {
    for (int i = 0; i < n; ++i) {
        chip.run_frames(1);
        // Pumping after each frame lets the driver act on completions before the next frame runs.
        pump();
    }
}

void uhci_fixture::ticks(int n) {
    hosted::clock_tick(n);
    pump();
}

void uhci_fixture::run_tasks() {
    while (!tasks().empty()) {
        usb_task* t = tasks().front();
        tasks().erase(tasks().begin());
        // Cleared before the task runs, so that it can queue itself again.
        t->onqueue = 0;
        hosted::fiber_spawn(40, [t] { t->fun(t->arg); });
        hosted::fibers_run();
    }
}

int uhci_fixture::interrupt() {
    spl_guard s(IPL_BIO);
    return uhci_intr(sc);
}

}  // namespace uhcitest

// Busy-waits pass the model's time.
extern "C" void __wrap__Z5delayj(uint32_t usec) {
    // Summed even when no chip is current.
    uhcitest::delayed_us() += usec;
    if (uhcitest::current_chip != nullptr) uhcitest::current_chip->advance_us(usec);
}
extern "C" void __wrap__Z17usb_schedsoftintrP7usb_bus(usb_bus* bus) {
    if (bus->use_polling) bus->methods->soft_intr(bus);
    else ++uhcitest::soft_pending();
}
extern "C" void __wrap__Z12usb_add_taskP10usb_deviceP8usb_task(usb_device*, usb_task* t) {
    // A task already waiting is not queued twice, so two adds before run_tasks() give one run.
    if (t->onqueue) return;
    t->onqueue = 1;
    uhcitest::tasks().push_back(t);
}
extern "C" void __wrap__Z12usb_rem_taskP10usb_deviceP8usb_task(usb_device*, usb_task* t) {
    if (!t->onqueue) return;
    t->onqueue = 0;
    std::erase(uhcitest::tasks(), t);
}
