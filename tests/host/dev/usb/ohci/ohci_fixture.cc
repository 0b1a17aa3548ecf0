// The shared fixture of the ohci driver's tests; see ohci_fixture.h.
#include "tests/host/dev/usb/ohci/ohci_fixture.h"

#include <deque>
#include <memory>

#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/sched.h"

#include "core/hooks.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "dev/usb/usb_mem.h"

namespace ohcitest {

// Runs the ohci driver against a modelled controller whose time moves only when it is ticked.
// After SetUp, init starts the driver; device and open build the records a pipe needs, and xfer
// and request prepare transfers whose completions are recorded in done. Each frame of run ticks
// the model, then takes the hard interrupt, then the soft one. Code that sleeps goes through
// in_process, which alternates between the process and the controller. The wrapped services at the
// end count delays and queue tasks in svc.
services& svc() {
    static services s;
    return s;
}

namespace {

// Records live as long as the test program: the driver's pools never return their DMA
// memory, and the controller records and devices reach it.
struct arena {
    // Pointers to these records are held elsewhere, so none may move when another is added: the
    // softcs sit behind unique_ptr, and a deque leaves its elements in place when it grows at the
    // end.
    std::vector<std::unique_ptr<ohci_softc>> softcs;
    std::deque<usb_device> devices;
    std::deque<usb_endpoint_descriptor> edescs;
    std::deque<usb_endpoint> endpoints;
    std::deque<usb_interface> ifaces;
    std::map<usb_xfer*, std::vector<uint8_t>> buffers;
};
arena& kept() {
    static arena a;
    return a;
}

// Null outside a test; completions that arrive then are dropped.
std::vector<completion>* recorder;

void record(usb_xfer* xfer, void*, usbd_status status) {
    // The length is copied now because the transfer may be reused or freed after its callback.
    if (recorder != nullptr) recorder->push_back({xfer, status, xfer->actlen});
}

void advance_ms(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i)
        if (current_model() != nullptr) current_model()->tick();
}

}  // namespace

void ohci_test::SetUp() {
    if (kmem_map == nullptr) kmem_map_init();
    hosted::sched_reset();
    hosted::set_main_pid(1);
    cold = 0;
    hosted::intr_reset();
    hosted::clock_start();
    hosted::ports_reset();
    svc() = {};
    hc = ohci_model{};                     // a fresh controller (the port model keeps its address)
    done.clear();
    // Remembers where this test's output begins, so console_since_setup can leave out earlier text
    // without clearing it.
    console_start_ = hosted::console_text().size();
    current_model() = &hc;
    recorder = &done;
    kept().softcs.push_back(std::make_unique<ohci_softc>());
    sc = kept().softcs.back().get();
    memset(static_cast<void*>(sc), 0, sizeof *sc);
    strcpy(sc->sc_bus.bdev.dev_name, "ohci0");
    sc->iot = I386_BUS_SPACE_IO;
    // The handle is the model's own base, so the driver's register accesses reach the model's
    // ports.
    sc->ioh = ohci_model::base;
    sc->sc_size = ohci_model::span;
    sc->sc_bus.dmatag = &dma.tag;
    sc->sc_id_vendor = 0x106b;
    strcpy(sc->sc_vendor, "vendor 0x106b");
}

void ohci_test::TearDown() {
    // A hook left in place would still be called for this controller in later tests.
    if (sc->sc_powerhook != nullptr) powerhook_disestablish(sc->sc_powerhook);
    if (sc->sc_shutdownhook != nullptr) shutdownhook_disestablish(sc->sc_shutdownhook);
    sc->sc_powerhook = nullptr;
    sc->sc_shutdownhook = nullptr;
    callout_stop(&sc->sc_tmo_rhsc);
    // done goes away with the fixture, so nothing may be recorded into it any more.
    recorder = nullptr;
    current_model() = nullptr;
    hosted::ports_reset();
    hosted::sched_reset();
}

usbd_status ohci_test::init() {
    // The model has to answer at its ports before ohci_init touches the registers.
    hc.attach();
    return ohci_init(sc);
}

usb_device* ohci_test::device(uint8_t addr, uint8_t speed, uint8_t mps0) {
    usb_device& d = kept().devices.emplace_back();
    memset(static_cast<void*>(&d), 0, sizeof d);
    d.bus = &sc->sc_bus;
    d.address = addr;
    d.speed = speed;
    d.def_ep_desc = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0, UE_CONTROL, {mps0, 0}, 0};
    // The endpoint points into its own device record, another reason that record must not move.
    d.def_ep.edesc = &d.def_ep_desc;
    return &d;
}

usb_pipe* ohci_test::open(usb_device* dev, uint8_t epaddr, uint8_t type, uint16_t mps, uint8_t ival,
                          usbd_status* err) {
    usb_endpoint* ep = &dev->def_ep;
    usb_interface* iface = nullptr;
    // Only a control pipe at address 0 uses the endpoint built into the device; any other pipe
    // gets its own descriptor, endpoint and interface.
    if (epaddr != 0 || type != UE_CONTROL) {
        usb_endpoint_descriptor& ed = kept().edescs.emplace_back();
        ed = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, epaddr, type, {0, 0}, ival};
        // Stored as two bytes, low byte first: 64 becomes {64, 0} and 512 becomes {0, 2}.
        usb_setw(ed.wMaxPacketSize, mps);
        ep = &kept().endpoints.emplace_back();
        ep->edesc = &ed;
        ep->refcnt = 0;
        iface = &kept().ifaces.emplace_back();
        memset(static_cast<void*>(iface), 0, sizeof *iface);
        iface->device = dev;
    } else {
        // Replaces the packet size that device was given.
        usb_setw(dev->def_ep_desc.wMaxPacketSize, mps);
    }
    // The driver keeps its own state behind the generic pipe, so the size comes from the bus
    // record and init must have run before.
    auto* pipe = static_cast<usb_pipe*>(malloc(sc->sc_bus.pipe_size, M_USB, M_ZERO));
    pipe->device = dev;
    pipe->iface = iface;
    pipe->endpoint = ep;
    pipe->refcnt = 1;
    pipe->queue.init();
    pipe->interval = USBD_DEFAULT_INTERVAL;
    usbd_status e = sc->sc_bus.methods->open_pipe(pipe);
    if (err != nullptr) *err = e;
    if (e != USBD_NORMAL_COMPLETION) {
        // A refused pipe is freed here; the caller gets null and finds the reason in err.
        free(pipe, M_USB);
        return nullptr;
    }
    ep->refcnt++;
    if (iface == nullptr) dev->default_pipe = pipe;
    return pipe;
}

void ohci_test::close(usb_pipe* pipe) {
    pipe->methods->close(pipe);
    free(pipe, M_USB);
}

usb_xfer* ohci_test::xfer(usb_pipe* pipe, uint32_t len, uint16_t flags, uint32_t timeout) {
    usb_xfer* x = usbd_alloc_xfer(pipe->device);
    std::vector<uint8_t>& b = kept().buffers[x];
    b.assign(len, 0);
    usbd_setup_xfer(x, pipe, nullptr, b.data(), len, flags, timeout, record);
    return x;
}

usb_xfer* ohci_test::request(usb_pipe* pipe, const usb_device_request& req, uint16_t flags, uint32_t timeout) {
    usb_xfer* x = usbd_alloc_xfer(pipe->device);
    std::vector<uint8_t>& b = kept().buffers[x];
    b.assign(usb_getw(req.wLength), 0);
    usbd_setup_default_xfer(x, pipe->device, nullptr, timeout, &req, b.data(), usb_getw(req.wLength), flags, record);
    // Set last, so the request goes to the pipe passed in, whichever one the setup call took from
    // the device.
    x->pipe = pipe;
    return x;
}

std::vector<uint8_t>& ohci_test::buffer(usb_xfer* x) { return kept().buffers[x]; }

void ohci_test::interrupt() {
    // At most eight rounds, so an interrupt that the driver does not quiet cannot hang the test.
    for (int i = 0; i < 8 && hc.interrupting(); ++i) {
        spl_guard s(IPL_BIO);
        (void)ohci_intr(sc);
    }
}

void ohci_test::soft() {
    while (svc().soft_pending > 0) {
        // Cleared before the handler runs, so a request made inside it leads to another round.
        // Several requests made earlier collapse into one call.
        svc().soft_pending = 0;
        spl_guard s(IPL_USB);
        sc->sc_bus.methods->soft_intr(&sc->sc_bus);
    }
}

void ohci_test::run(int frames) {
    for (int i = 0; i < frames; ++i) {
        hc.tick();
        interrupt();
        soft();
    }
}

void ohci_test::in_process(std::function<void()> body) {
    bool finished = false;
    hosted::fiber_spawn(20, [&] {
        body();
        finished = true;
    });
    // Each round lets the process run until it waits or ends, then gives the controller one frame
    // to finish what it waits for. Sixteen rounds bound a wait that would not end.
    for (int i = 0; i < 16 && !finished; ++i) {
        hosted::fibers_run();
        run(1);
    }
    EXPECT_TRUE(finished) << "the process still waits";
}

void ohci_test::run_tasks() {
    std::vector<usb_task*> tasks;
    // The queue is emptied first, so a task added while these run waits for the next call and does
    // not disturb the loop.
    tasks.swap(svc().tasks);
    for (usb_task* t : tasks) {
        // Cleared before the task runs, because usb_add_task ignores a task still marked as queued
        // and it could not queue itself again.
        t->onqueue = 0;
        in_process([t] { t->fun(t->arg); });
    }
}

int ohci_test::free_tds() const {
    int n = 0;
    for (ohci_soft_td* t = sc->sc_freetds; t != nullptr; t = t->nexttd) ++n;
    return n;
}

int ohci_test::free_eds() const {
    int n = 0;
    for (ohci_soft_ed* e = sc->sc_freeeds; e != nullptr; e = e->next) ++n;
    return n;
}

std::string ohci_test::console_since_setup() const { return hosted::console_text().substr(console_start_); }

}  // namespace ohcitest

// ---- the bus device's services the driver calls, wrapped

extern "C" void __wrap__Z12usb_delay_msP7usb_busj(usb_bus*, unsigned ms) {
    ohcitest::svc().delay_ms += ms;
    // Only the model moves; ohci_intr is not called here, so a raised interrupt waits for
    // interrupt().
    ohcitest::advance_ms(ms);
}

extern "C" void __wrap__Z17usb_schedsoftintrP7usb_bus(usb_bus* bus) {
    // In polling mode the handler runs at once instead of waiting for a call to soft().
    if (bus->use_polling) bus->methods->soft_intr(bus);
    else ohcitest::svc().soft_pending++;
}

extern "C" void __wrap__Z12usb_add_taskP10usb_deviceP8usb_task(usb_device*, usb_task* task) {
    // A task already queued is not added twice, so it runs once however often it was requested.
    if (task->onqueue) return;
    task->onqueue = 1;
    ohcitest::svc().tasks.push_back(task);
}

extern "C" void __wrap__Z12usb_rem_taskP10usb_deviceP8usb_task(usb_device*, usb_task* task) {
    if (!task->onqueue) return;
    task->onqueue = 0;
    std::erase(ohcitest::svc().tasks, task);
}

// Busy waits are counted and move the model's time.
extern "C" void __wrap__Z5delayj(uint32_t usec) {
    static uint64_t carry;
    ohcitest::svc().delay_us += usec;
    // The model moves in whole milliseconds, so the rest is carried over: two waits of 700 us give
    // no tick and then one, with 400 us left.
    carry += usec;
    ohcitest::advance_ms(carry / 1000);
    carry %= 1000;
}
