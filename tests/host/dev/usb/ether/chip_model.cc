// The shared part of the chip models of chip_model.h.
#include "tests/host/dev/usb/ether/chip_model.h"

namespace usbetest {
using usbtest::model;

chip_model::chip_model(uint16_t vendor, uint16_t product, uint16_t release, const char* name, control_fn control,
                       data_fn data) {
    m = model::device(vendor, product, release,
                      {{0xff, 0, 0, {{EP_RX, UE_BULK}, {EP_TX, UE_BULK}, {EP_INTR, UE_INTERRUPT}}}});
    m->name = name;
    // The hook holds its own copy of the callback, not a reference to the constructor's argument.
    m->hook = [control](model&, const usb_device_request& req, uint8_t* d, uint32_t& actlen, usbd_status& st) {
        return control(req, d, actlen, st);
    };
    m->data_hook = [data](model& md, uint8_t ep, uint8_t* d, uint32_t len, uint32_t& actlen, usbd_status& st) {
        // An entry in `modes` bypasses the chip altogether, so its counters and queues stay as
        // they were.
        if (md.modes.count(ep) != 0) return false;
        return data(ep, d, len, actlen, st);
    };
}

bool chip_model::next_rx(bool receiving, const std::function<bytes(const bytes&)>& frame, uint8_t* buf, uint32_t len,
                         uint32_t& actlen) {
    bytes t;
    // Raw transfers ignore `receiving` and hold back wire frames until drained. Wire frames stay
    // queued while the receiver is off.
    if (!raw_in.empty()) {
        t = raw_in.front();
        raw_in.pop_front();
    } else if (!wire_in.empty() && receiving) {
        t = frame(wire_in.front());
        wire_in.pop_front();
    } else {
        return false;
    }
    // What does not fit in `len` is lost, since the transfer is already off its queue. An empty
    // raw transfer still returns true, with actlen 0.
    actlen = static_cast<uint32_t>(std::min<size_t>(t.size(), len));
    memcpy(buf, t.data(), actlen);
    return true;
}

}  // namespace usbetest
