// What the four chip models share: a whole device with bulk-in 0x81, bulk-out 0x02 and
// interrupt-in 0x83 on one vendor interface, its control and data hooks bound to the model
// (the host controller's own misbehaviour, set in the device's endpoint modes, comes
// first), the wire's two receive sources and what went out.
#pragma once

#include "tests/host/dev/usb/ether/usbe_fixture.h"

namespace usbetest {

struct chip_model {
    static constexpr uint8_t EP_RX = 0x81, EP_TX = 0x02, EP_INTR = 0x83;
    using control_fn = std::function<bool(const usb_device_request&, uint8_t*, uint32_t&, usbd_status&)>;
    using data_fn = std::function<bool(uint8_t, uint8_t*, uint32_t, uint32_t&, usbd_status&)>;

    std::shared_ptr<usbtest::model> m;
    std::deque<bytes> wire_in;             // frames the wire brings, framed by the chip when read
    std::deque<bytes> raw_in;              // whole receive transfers, sent as they are (first)
    std::vector<bytes> sent;               // frames the chip put on the wire

    chip_model(uint16_t vendor, uint16_t product, uint16_t release, const char* name, control_fn control,
               data_fn data);
    chip_model(const chip_model&) = delete;
    chip_model& operator=(const chip_model&) = delete;
    // The next receive transfer into buf: a raw one, else (while `receiving`) the next frame
    // from the wire as `frame` wraps it. False when there is none: the read waits.
    bool next_rx(bool receiving, const std::function<bytes(const bytes&)>& frame, uint8_t* buf, uint32_t len,
                 uint32_t& actlen);
};

}  // namespace usbetest

namespace usbetest {
// A driver's test fixture: its rows in the table, and chip models that live as long as the
// fixture (detach at the end still talks to them).
template <class Chip>
class chip_test : public usbe_fixture {
protected:
    chip_test(const cfattach* ca, cfdriver* cd) : ca_(ca), cd_(cd) {}
    void SetUp() override {
        usbe_fixture::SetUp();
        use_driver(ca_, cd_);
    }
    template <class... A>
    Chip& chip(A... args) {
        chips_.push_back(std::make_unique<Chip>(args...));
        return *chips_.back();
    }

private:
    const cfattach* ca_;
    cfdriver* cd_;
    std::vector<std::unique_ptr<Chip>> chips_;
};
}  // namespace usbetest
