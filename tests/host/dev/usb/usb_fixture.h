// A configuration table with the memory host controller, the bus device, the hub driver
// under both parents and three test drivers at hubs, and a fixture that attaches a memhc
// and takes it down again, checking that no transfer or pipe record is left.
//
// Test drivers (their attaches and detaches are logged by name):
// - "utest": a whole device, matched through the row's vendor 0x1234 and product 0x5678;
// - "uif": an interface of class 0xfe; an interface of class 0xfd is taken by "uif" with
//   every interface after it (claimed through the attach argument);
// - "ugen": any device offered for a generic driver.
#pragma once

#include "tests/host/support/hosted.h"

#include "tests/host/dev/usb/usb_memhc.h"
#include "dev/usb/usbvar.h"

namespace usbtest {

constexpr uint16_t test_vendor = 0x1234, test_product = 0x5678;
constexpr uint8_t test_iface_class = 0xfe, claim_iface_class = 0xfd;

// What the test drivers saw: "utest0 attach", "uif0 detach", ...
std::vector<std::string>& driver_log();
// Busy-wait time of delay() since the fixture's SetUp, in microseconds.
uint64_t delay_total();
// The console's lines (since it was last cleared) that contain `part`.
std::vector<std::string> console_lines_with(const std::string& part);

class usb_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Attaches a memhc over cfg (kept by the test) and returns it.
    memhc* attach(memhc_config& cfg);
    // Detaches the bus device and the controller, checking for leaks.
    void detach();
    usb_softc* usb() const;
    usb_bus* bus() const { return &hc->sc->sc_bus; }
    usb_device* root_hub() const { return bus()->root_hub; }
    usb_device* dev_at(int addr) const { return bus()->devices[addr]; }
    // Runs the exploration loop once more (as the bus's thread does when woken).
    void explore();
    // Events queued for the control unit, taken off the queue.
    std::vector<usb_event> events();

    memhc* hc = nullptr;
    device* hcdev = nullptr;
};

}  // namespace usbtest
