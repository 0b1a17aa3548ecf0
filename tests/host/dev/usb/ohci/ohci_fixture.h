// What the ohci driver's hosted tests share: the controller model of ohci_model.h on the
// port-I/O model, the USB tests' host-memory DMA arena, an initialised controller record,
// devices and pipes built by hand (as enumeration and the configuration code would), and the
// bus device's services replaced by recorders: soft interrupts are pumped by the test, tasks
// for the "usbtask" thread run in a fiber when the test says so, and every wait of the
// driver (usb_delay_ms, delay) moves the model's time instead of the host's.
#pragma once

#include "tests/host/dev/usb/usb_dma_arena.h"
#include "tests/host/dev/usb/ohci/ohci_model.h"

#include "dev/usb/ohcivar.h"

namespace ohcitest {

// The bus device's services as the tests see them.
struct services {
    int soft_pending = 0;                  // soft interrupts scheduled and not yet run
    std::vector<usb_task*> tasks;          // queued for the "usbtask" thread
    uint64_t delay_us = 0;                 // busy-waited
    uint64_t delay_ms = 0;                 // through usb_delay_ms
};
services& svc();

// One completion seen by a callback.
struct completion {
    usb_xfer* xfer;
    usbd_status status;
    uint32_t actlen;
};

class ohci_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs ohci_init against the model (set up before as the test needs).
    usbd_status init();
    // A device at `addr` (0: the root hub's address until it is set).
    usb_device* device(uint8_t addr, uint8_t speed = USB_SPEED_FULL, uint8_t mps0 = 8);
    // Opens a pipe to endpoint `epaddr` of `dev` (endpoint 0: its default pipe) the way
    // usbd_setup_pipe does; the open's status goes to *err, and a failed pipe is null.
    usb_pipe* open(usb_device* dev, uint8_t epaddr, uint8_t type, uint16_t mps, uint8_t ival = 0,
                   usbd_status* err = nullptr);
    void close(usb_pipe* pipe);
    // A transfer on `pipe` with its own buffer, completing into completions().
    usb_xfer* xfer(usb_pipe* pipe, uint32_t len, uint16_t flags = 0, uint32_t timeout = 0);
    usb_xfer* request(usb_pipe* pipe, const usb_device_request& req, uint16_t flags = 0, uint32_t timeout = 0);
    std::vector<uint8_t>& buffer(usb_xfer* x);   // the caller's buffer of a transfer

    // Frames of the model, then what the interrupt line and soft interrupts bring.
    void run(int frames = 1);
    void interrupt();                      // ohci_intr at IPL_BIO while the model interrupts
    void soft();                           // the pending soft interrupts at IPL_USB
    // Runs `body` in a process (aborts sleep until a soft interrupt has run), with frames,
    // interrupts and soft interrupts between its steps, until it is done.
    void in_process(std::function<void()> body);
    // Runs the queued "usbtask" work that way.
    void run_tasks();

    int free_tds() const;                  // on the general descriptor free list
    int free_eds() const;
    std::string console_since_setup() const;

    usbtest::dma_arena& dma = usbtest::dma_arena_main();
    ohci_model hc;
    ohci_softc* sc = nullptr;
    std::vector<completion> done;          // completions, in order
    size_t console_start_ = 0;             // where this test's console output begins
};

}  // namespace ohcitest
