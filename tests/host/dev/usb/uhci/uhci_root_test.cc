// The uhci root hub: standard and hub requests answered from built-in descriptors and the
// port registers, port status translation, the port reset and its shared change flag, and
// the status-change timer.
#include "tests/host/dev/usb/uhci/uhci_fixture.h"

#include "core/kern_clock.h"

namespace uhcitest {
namespace {

using bytes = std::vector<uint8_t>;

class uhci_root : public uhci_fixture {
protected:
    void SetUp() override {
        uhci_fixture::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a controller
        // that did not start.
        ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
        (void)root_ctrl();
    }
    // wPortStatus and wPortChange of a root port.
    std::pair<uint16_t, uint16_t> port_status(int port) {
        bytes b;
        EXPECT_EQ(root_request(make_req(UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, port, 4), &b), USBD_NORMAL_COMPLETION);
        // A reply of any other length gives a pair that matches no expected status, instead of
        // reading past the end of the vector.
        if (b.size() != 4) return {0xffff, 0xffff};
        return {usb_getw(b.data()), usb_getw(b.data() + 2)};
    }
    // The feature selector travels in wValue and the port, counted from 1, in wIndex; there is no
    // data stage.
    usbd_status port_feature(uint8_t req, uint16_t sel, int port) {
        return root_request(make_req(UT_WRITE_CLASS_OTHER, req, sel, port, 0), nullptr);
    }
};

// Builds the string descriptor expected for `s` when the caller has `room` bytes. The length byte
// tells the full size even when the text is cut: the 13 characters of "UHCI root hub" give 28 also
// for a room of 4. At least two bytes come back, which is why the one-byte case in the table is
// written out as {28}.
bytes utf16(const char* s, size_t room) {
    bytes b = {static_cast<uint8_t>(2 * strlen(s) + 2), UDESC_STRING};
    // A character is added only when both its bytes fit. With room 4 the first one brings the size
    // from 2 to 4, and the next would need 6.
    for (const char* p = s; *p != '\0' && b.size() + 2 <= room; ++p) {
        b.push_back(static_cast<uint8_t>(*p));
        b.push_back(0);
    }
    return b;
}

const bytes device_desc = {0x12, 0x01, 0x00, 0x01, 0x09, 0x00, 0x00, 0x40, 0x86, 0x80,
                           0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
// 9 + 9 + 7 = 25 bytes sent as one block. A read of 12 bytes therefore ends 3 bytes into the
// interface descriptor, and a read of 255 stops at 25.
const bytes config_set = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x40, 0x00,   // configuration
                          0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,   // interface
                          0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0xff};              // endpoint
// The same nine bytes answer a read of 9 or 40 bytes, and a wValue of 0 or 0x2900.
const bytes hub_desc = {0x09, 0x29, 0x02, 0x0a, 0x00, 0x32, 0x00, 0x00, 0x00};

// The count is clamped to the vector's size, so a large n cannot run past its end.
bytes first(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + std::min(n, b.size())); }

TEST_F(uhci_root, requests_are_answered_from_the_built_in_descriptors) {
    struct req_case {
        const char* name;
        usb_device_request req;
        usbd_status want;
        // Empty both for a refused request and for one that succeeds without moving a byte, such
        // as a status read into one byte.
        bytes data;
    };
    // The cases run in order on one controller, and some depend on earlier ones: configuration 2
    // is refused, 1 is stored, and GET_CONFIG then reads the 1 back. For GET_DESCRIPTOR the high
    // byte of wValue is the type and the low byte the index, so 0x0302 asks for string 2.
    const req_case cases[] = {
        {"device descriptor, the controller's vendor", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 18),
         USBD_NORMAL_COMPLETION, device_desc},
        {"device descriptor, first 8 bytes", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 8),
         USBD_NORMAL_COMPLETION, first(device_desc, 8)},
        {"device descriptor with an index", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0101, 0, 18), USBD_IOERROR, {}},
        {"configuration, 9 bytes: itself only", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0200, 0, 9),
         USBD_NORMAL_COMPLETION, first(config_set, 9)},
        {"configuration, 12 bytes: the interface cut", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0200, 0, 12),
         USBD_NORMAL_COMPLETION, first(config_set, 12)},
        {"configuration, 255 bytes: all 25", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0200, 0, 255),
         USBD_NORMAL_COMPLETION, config_set},
        {"string 0: no language table", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0300, 0, 255),
         USBD_NORMAL_COMPLETION, {0}},
        {"string 1: the vendor", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0301, 0x0409, 255),
         USBD_NORMAL_COMPLETION, utf16("Intel", 255)},
        {"string 2: the product", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0302, 0x0409, 255),
         USBD_NORMAL_COMPLETION, utf16("UHCI root hub", 255)},
        {"string 2 cut to 4 bytes", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0302, 0x0409, 4),
         USBD_NORMAL_COMPLETION, utf16("UHCI root hub", 4)},
        {"string 2, one byte", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0302, 0x0409, 1),
         USBD_NORMAL_COMPLETION, {28}},
        {"string 3: a single 0", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0303, 0, 255),
         USBD_NORMAL_COMPLETION, {0}},
        {"another descriptor type", make_req(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0700, 0, 8), USBD_IOERROR, {}},
        {"device status: self-powered", make_req(UT_READ_DEVICE, UR_GET_STATUS, 0, 0, 2), USBD_NORMAL_COMPLETION,
         {1, 0}},
        {"endpoint status", make_req(UT_READ_ENDPOINT, UR_GET_STATUS, 0, 0x81, 2), USBD_NORMAL_COMPLETION, {0, 0}},
        {"status into one byte: nothing", make_req(UT_READ_DEVICE, UR_GET_STATUS, 0, 0, 1), USBD_NORMAL_COMPLETION, {}},
        {"interface", make_req(UT_READ_INTERFACE, UR_GET_INTERFACE, 0, 0, 1), USBD_NORMAL_COMPLETION, {0}},
        {"configuration 2", make_req(UT_WRITE_DEVICE, UR_SET_CONFIG, 2, 0, 0), USBD_IOERROR, {}},
        {"configuration 1", make_req(UT_WRITE_DEVICE, UR_SET_CONFIG, 1, 0, 0), USBD_NORMAL_COMPLETION, {}},
        {"the configuration stored", make_req(UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1), USBD_NORMAL_COMPLETION, {1}},
        {"address 128", make_req(UT_WRITE_DEVICE, UR_SET_ADDRESS, 128, 0, 0), USBD_IOERROR, {}},
        {"device SET_FEATURE", make_req(UT_WRITE_DEVICE, UR_SET_FEATURE, 1, 0, 0), USBD_IOERROR, {}},
        {"interface SET_FEATURE", make_req(UT_WRITE_INTERFACE, UR_SET_FEATURE, 0, 0, 0), USBD_IOERROR, {}},
        {"endpoint CLEAR_FEATURE", make_req(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0, 0x81, 0), USBD_NORMAL_COMPLETION, {}},
        {"a vendor request", make_req(0xc0, 1, 0, 0, 4), USBD_IOERROR, {}},
        {"hub descriptor", make_req(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 0, 0, 9), USBD_NORMAL_COMPLETION, hub_desc},
        {"hub descriptor, long read", make_req(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 0, 0, 40),
         USBD_NORMAL_COMPLETION, hub_desc},
        {"hub descriptor named by its type", make_req(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 0x2900, 0, 9),
         USBD_NORMAL_COMPLETION, hub_desc},
        {"hub descriptor of index 1", make_req(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 0x2901, 0, 9), USBD_IOERROR, {}},
        {"hub GET_DESCRIPTOR of another type", make_req(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 9),
         USBD_IOERROR, {}},
        {"hub status", make_req(UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, 4), USBD_NORMAL_COMPLETION, {0, 0, 0, 0}},
        {"hub status into 2 bytes", make_req(UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, 2), USBD_IOERROR, {}},
        {"hub SET_DESCRIPTOR", make_req(UT_WRITE_CLASS_DEVICE, UR_SET_DESCRIPTOR, 0, 0, 0), USBD_IOERROR, {}},
        {"hub CLEAR_FEATURE", make_req(UT_WRITE_CLASS_DEVICE, UR_CLEAR_FEATURE, 0, 0, 0), USBD_NORMAL_COMPLETION, {}},
        {"port 0 status", make_req(UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 0, 4), USBD_IOERROR, {}},
        {"port 3 status", make_req(UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 3, 4), USBD_IOERROR, {}},
        {"port status into 2 bytes", make_req(UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 1, 2), USBD_IOERROR, {}},
        {"port power off", make_req(UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_PORT_POWER, 1, 0), USBD_IOERROR, {}},
        {"port SET_FEATURE of a change bit", make_req(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_C_PORT_CONNECTION, 1, 0),
         USBD_IOERROR, {}},
        {"port 3 SET_FEATURE", make_req(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_ENABLE, 3, 0), USBD_IOERROR, {}},
    };
    for (const auto& c : cases) {
        // A fresh vector for each case, so bytes from an earlier answer cannot satisfy a later
        // one.
        bytes b;
        EXPECT_EQ(root_request(c.req, &b), c.want) << c.name;
        EXPECT_EQ(b, c.data) << c.name;
    }
    // The address it was given: 5 is its own from now on.
    EXPECT_EQ(root_request(make_req(UT_WRITE_DEVICE, UR_SET_ADDRESS, 5, 0, 0), nullptr), USBD_NORMAL_COMPLETION);
    // USB addresses have 7 bits, which is why 128 is refused in the table. The address changes
    // after the loop, so all the cases above ran at the old one.
    EXPECT_EQ(sc->sc_addr, 5);
}

// Port power is always on: switching it on succeeds without touching a register.
TEST_F(uhci_root, port_power_is_not_switched) {
    size_t writes = chip.port_writes.size();
    EXPECT_EQ(port_feature(UR_SET_FEATURE, UHF_PORT_POWER, 1), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(chip.port_writes.size(), writes);
    // Port 2 has nothing plugged in and still reports power: the bit does not depend on a device
    // or on the request made for port 1.
    EXPECT_EQ(port_status(2).first, UPS_PORT_POWER);
}

TEST_F(uhci_root, port_status_translates_the_port_registers) {
    // A low-speed device on port 1 and an over-current on port 2 give each port its own status and
    // its own change bit, so a mix-up of the two registers would show.
    chip.plug(1, true);
    chip.over_current(2);
    EXPECT_EQ(port_status(1), std::make_pair(uint16_t(UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER | UPS_LOW_SPEED),
                                             uint16_t(UPS_C_CONNECT_STATUS)));
    EXPECT_EQ(port_status(2), std::make_pair(uint16_t(UPS_OVERCURRENT_INDICATOR | UPS_PORT_POWER),
                                             uint16_t(UPS_C_OVERCURRENT_INDICATOR)));
    // Setting a bit writes the kept bits and that bit: a pending change stays pending.
    EXPECT_EQ(port_feature(UR_SET_FEATURE, UHF_PORT_SUSPEND, 1), USBD_NORMAL_COMPLETION);
    // The connect change bit is cleared by writing a one to it. Writing back the value just read
    // would acknowledge the change before the hub driver had seen it, so the write must carry the
    // suspend bit alone.
    EXPECT_EQ(chip.port_writes.back(), std::make_pair(1, uint16_t(UHCI_PORTSC_SUSP)));
    EXPECT_EQ(port_status(1).first & UPS_SUSPEND, UPS_SUSPEND);
    EXPECT_EQ(port_status(1).second, UPS_C_CONNECT_STATUS);
    // Suspend is off again before the changes are cleared, so the write compared below has nothing
    // in it but the change bit.
    EXPECT_EQ(port_feature(UR_CLEAR_FEATURE, UHF_PORT_SUSPEND, 1), USBD_NORMAL_COMPLETION);
    // Clearing a change writes its one bit.
    EXPECT_EQ(port_feature(UR_CLEAR_FEATURE, UHF_C_PORT_CONNECTION, 1), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(chip.port_writes.back(), std::make_pair(1, uint16_t(UHCI_PORTSC_CSC)));
    EXPECT_EQ(port_status(1).second, 0);
    EXPECT_EQ(port_feature(UR_CLEAR_FEATURE, UHF_C_PORT_OVER_CURRENT, 2), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(port_status(2).second, 0);
    // The line state.
    chip.portsc[0] |= 0x20;
    bytes b;
    EXPECT_EQ(root_request(make_req(UT_READ_CLASS_OTHER, UR_GET_BUS_STATE, 0, 1, 1), &b), USBD_NORMAL_COMPLETION);
    // The line state sits in bits 4 and 5 of the port register and is returned shifted down: 0x20
    // becomes 2. The braces make a vector of one byte with value 2, not one of two bytes.
    EXPECT_EQ(b, bytes{2});
}

TEST_F(uhci_root, a_port_reset_enables_the_port_and_reports_reset_change_on_both_ports) {
    chip.plug(2);
    // Emptied so that entries 0 to 2 below are the writes of the reset itself.
    chip.port_writes.clear();
    // The delay counter is a running total that already includes the set-up, so only the
    // difference is compared: at least 260 ms, or 260000 microseconds.
    uint64_t before = delayed_us();
    EXPECT_EQ(port_feature(UR_SET_FEATURE, UHF_PORT_RESET, 2), USBD_NORMAL_COMPLETION);
    EXPECT_GE(delayed_us() - before, 260u * 1000);
    // Reset on, reset off, then the whole register back with enable (the changes the reset
    // left are acknowledged with it).
    ASSERT_EQ(chip.port_writes.size(), 3u);
    EXPECT_EQ(chip.port_writes[0].second, UHCI_PORTSC_PR);
    EXPECT_EQ(chip.port_writes[1].second, 0);
    // The connect change is written back as a one here and so acknowledged, which leaves port 2
    // with the reset change alone.
    EXPECT_EQ(chip.port_writes[2].second, UHCI_PORTSC_CCS | UHCI_PORTSC_CSC | UHCI_PORTSC_PE);
    // Only port 2 was reset, but the driver keeps one reset flag for the whole hub and reports it
    // in the change word of each port.
    for (int port : {1, 2}) EXPECT_EQ(port_status(port).second & UPS_C_PORT_RESET, UPS_C_PORT_RESET) << port;
    EXPECT_EQ(port_status(2).first,
              uint16_t(UPS_CURRENT_CONNECT_STATUS | UPS_PORT_ENABLED | UPS_PORT_POWER));
    EXPECT_EQ(port_status(2).second, UPS_C_PORT_RESET) << "the connect change went with the enable";
    size_t writes = chip.port_writes.size();
    EXPECT_EQ(port_feature(UR_CLEAR_FEATURE, UHF_C_PORT_RESET, 1), USBD_NORMAL_COMPLETION);
    // The reset change is held in the driver and not in a port register, so clearing it writes
    // nothing. Clearing it through port 1 also takes it away from port 2.
    EXPECT_EQ(chip.port_writes.size(), writes);
    for (int port : {1, 2}) EXPECT_EQ(port_status(port).second, 0) << port;
    EXPECT_EQ(port_feature(UR_CLEAR_FEATURE, UHF_PORT_ENABLE, 2), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(port_status(2).first & UPS_PORT_ENABLED, 0);
}

TEST_F(uhci_root, the_status_change_timer_reports_changed_ports) {
    // Filled with a value that no expected report has, so the bits checked later must have been
    // written by the timer.
    uint8_t buf[1] = {0xee};
    done_record rec;
    usb_xfer* x = start_root_intr(buf, &rec);
    // The endpoint's interval of 255 ms in clock ticks, rounded down: at hz 100 it would be 25.
    EXPECT_EQ(sc->sc_ival, 255 * hz / 1000);
    ticks(sc->sc_ival);
    EXPECT_EQ(rec.calls, 0) << "no change, no report";

    chip.over_current(2);
    // One tick short of the interval and then the last one: the report has to come on the exact
    // tick, not merely some time later.
    ticks(sc->sc_ival - 1);
    EXPECT_EQ(rec.calls, 0);
    ticks(1);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.actlen, 1u);
    // Bit n stands for port n and bit 0 for the hub itself, so port 2 alone gives 0x04; with port
    // 1 added the next report is 0x06.
    EXPECT_EQ(buf[0], 0x04);

    chip.plug(1);                          // port 2's change is still there too
    ticks(sc->sc_ival);
    EXPECT_EQ(rec.calls, 2);
    EXPECT_EQ(buf[0], 0x06);
    EXPECT_EQ(x->pipe->queue.first, x) << "it repeats";

    // Cleared before the abort, because a repeating transfer goes back on the queue when it
    // completes.
    x->pipe->repeat = 0;
    x->pipe->methods->abort(x);
    // The abort completes the transfer through the same callback, so the cancelled status arrives
    // as a third call.
    EXPECT_EQ(rec.calls, 3);
    EXPECT_EQ(rec.status, USBD_CANCELLED);
    EXPECT_FALSE(callout_pending(&sc->sc_poll_handle));
    EXPECT_EQ(sc->sc_intr_xfer, nullptr);
    // The changes on both ports are still unacknowledged, so a timer that had survived the abort
    // would report them within these three intervals.
    ticks(3 * sc->sc_ival);
    EXPECT_EQ(rec.calls, 3);
}

TEST_F(uhci_root, only_the_hub_endpoints_open_at_the_root_address) {
    usb_pipe* p = nullptr;
    // Both endpoints differ from the hub's interrupt endpoint 0x81, the first only by its number;
    // any such open has to be refused with USBD_INVAL.
    EXPECT_EQ(open(root_hub(), endpoint(0x82, UE_INTERRUPT, 8, 255), &p), USBD_INVAL);
    EXPECT_EQ(open(root_hub(), endpoint(0x01, UE_BULK, 64), &p), USBD_INVAL);
}

}  // namespace
}  // namespace uhcitest
