// A uhci controller over the register and schedule model of uhci_model.h, on the USB tests'
// DMA arena (usb_dma_arena.h), with the USB core's transfer code above it and device records
// made by hand. Time passes only through the driver's busy-waits (delay is wrapped: each
// millisecond is a frame of the model) and the test's own frames() and ticks().
//
// The soft interrupt and the "usbtask" thread are the test's: usb_schedsoftintr (wrapped)
// runs the soft interrupt at once while the bus is polled and otherwise marks it pending for
// pump(); usb_add_task (wrapped) keeps the task for run_tasks(), which runs it as a process.
#pragma once

#include "tests/host/dev/usb/uhci/uhci_model.h"
#include "tests/host/support/fibers.h"
#include "tests/host/support/intr_model.h"

#include <memory>

#include "dev/usb/uhcivar.h"
#include "dev/usb/usbdi.h"

namespace usbtest {
struct dma_arena;
}

namespace uhcitest {

// The program's DMA arena: the USB DMA allocator keeps its blocks for ever.
usbtest::dma_arena& dma();

// What a transfer's callback saw.
struct done_record {
    int calls = 0;
    usbd_status status = USBD_NOT_STARTED;
    uint32_t actlen = 0;
};
void record_done(usb_xfer* xfer, void* priv, usbd_status status);

class uhci_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // uhci_init over the model, cold (its waits busy-wait); its result.
    usbd_status init();
    // A device at `addr` (full speed unless `low`), its endpoint 0 with packet size `maxp0`.
    usb_device* device_at(int addr, bool low = false, int maxp0 = 8);
    // An endpoint descriptor kept for the fixture's life.
    usb_endpoint* endpoint(uint8_t address, uint8_t type, uint16_t maxp, uint8_t interval = 0);
    // A pipe on dev's endpoint, opened by the controller (no interface: a default pipe).
    usbd_status open(usb_device* dev, usb_endpoint* ep, usb_pipe** pipe, int ival = USBD_DEFAULT_INTERVAL);
    usb_pipe* open_ok(usb_device* dev, usb_endpoint* ep, int ival = USBD_DEFAULT_INTERVAL);
    usb_pipe* default_pipe(usb_device* dev) { return open_ok(dev, &dev->def_ep); }

    // A transfer on `pipe` recording its completion in `rec`.
    usb_xfer* xfer(usb_pipe* pipe, void* buf, uint32_t len, uint16_t flags, uint32_t timeout, done_record* rec);
    usb_xfer* request(usb_pipe* pipe, const usb_device_request& req, void* buf, uint16_t flags, uint32_t timeout,
                      done_record* rec);
    // The root hub at address 1: its device, control pipe and a repeating status-change
    // transfer on its interrupt pipe (the hub driver's), started; one byte of port bits.
    usb_device* root_hub();
    usb_pipe* root_ctrl();
    usb_xfer* start_root_intr(uint8_t* buf, done_record* rec);
    // A request on the root hub's control pipe, synchronous; its status and bytes.
    usbd_status root_request(const usb_device_request& req, std::vector<uint8_t>* data);
    // Runs the soft interrupt while it is pending.
    void pump();
    // n frames of the model, then pump.
    void frames(int n);
    // n clock ticks (callouts), then pump.
    void ticks(int n);
    // Runs the queued tasks, each in a process of its own, until none is left or they sleep.
    void run_tasks();
    // The status register's interrupt delivered at IPL_BIO.
    int interrupt();

    // The controller's schedule as the model sees it from frame `f`.
    std::vector<sched_node> walk(int f, bool* looped = nullptr) const { return chip.walk(f, looped); }
    std::string console_since(size_t from) const { return hosted::console_text().substr(from); }

    uhci_model chip;
    uhci_softc* sc = nullptr;
    bool interrupts = true;                // the model's interrupt reaches uhci_intr
    std::vector<std::unique_ptr<usb_device>> devices;
    std::vector<std::unique_ptr<usb_endpoint_descriptor>> edescs;
    std::vector<std::unique_ptr<usb_endpoint>> endpoints;
    std::vector<usb_xfer*> xfers;          // freed at the end
    std::vector<usb_pipe*> pipes;          // closed at the end, where still open
    usb_device* root_ = nullptr;
    usb_pipe* root_ctrl_ = nullptr;
};

usb_device_request make_req(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len);

// The hosted soft-interrupt and task records.
int& soft_pending();
std::vector<usb_task*>& tasks();
uint64_t& delayed_us();

}  // namespace uhcitest
