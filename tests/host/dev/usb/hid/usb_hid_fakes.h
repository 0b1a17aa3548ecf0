// What the HID multiplexer and the keyboard call below and above them, recorded: the USB
// core's pipe and request calls (wrapped at link time, see tests.cmake) and the keyboard
// layer's wskbd_input. A test sets the answers it wants and reads what was sent.
#pragma once

#include "tests/host/support/hosted.h"

#include "dev/usb/usbdivar.h"

namespace hidfake {
struct report_sent {
    int type, id;
    std::vector<uint8_t> data;
    bool async;
};
struct key_event {
    int type, value;
    bool operator==(const key_event&) const = default;
};
struct state {
    // Answers.
    std::vector<uint8_t> report_desc;      // what usbd_read_report_desc returns
    usbd_status read_desc_status = USBD_NORMAL_COMPLETION;
    usbd_status open_status = USBD_NORMAL_COMPLETION;
    std::function<void()> on_poll;         // run by usbd_dopoll
    // The interrupt pipe as usbd_open_pipe_intr was asked for it.
    int opens = 0;
    uint8_t open_addr = 0, open_flags = 0;
    void* open_priv = nullptr;
    void* open_buf = nullptr;
    uint32_t open_len = 0;
    usbd_callback open_cb = nullptr;
    usb_pipe pipe{};
    // Calls seen.
    int aborts = 0, closes = 0, stall_clears = 0, idles = 0, polls = 0;
    std::vector<int> polling;              // usbd_set_polling arguments
    std::vector<unsigned> delays;          // usbd_delay_ms
    std::vector<int> drv_events;
    std::vector<report_sent> reports;
    std::vector<key_event> keys;
};
state& fake();
void reset();

// Delivers `report` through the recorded interrupt pipe with `status`.
void deliver(const std::vector<uint8_t>& report, usbd_status status = USBD_NORMAL_COMPLETION);
}  // namespace hidfake
