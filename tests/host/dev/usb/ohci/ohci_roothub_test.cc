// The OHCI root hub: requests answered from built-in descriptors and the root-hub
// registers, port features as register writes, port reset, and the status-change reports.
#include "tests/host/dev/usb/ohci/ohci_fixture.h"

#include "tests/host/support/intr_model.h"

#include "core/kern_clock.h"

namespace ohcitest {
namespace {

// Opens the default pipe of the emulated root hub, so each request is answered by the driver and
// the register model with no packet on the bus.
class ohci_roothub_test : public ohci_test {
protected:
    void SetUp() override {
        ohci_test::SetUp();
        // Bits 1 and 3; the hub descriptor case expects them back as its removable byte 0x0a.
        hc.descb = 0x0a;
        ASSERT_EQ(init(), USBD_NORMAL_COMPLETION);
        root = device(0, USB_SPEED_FULL, 64);
        ctrl = open(root, 0, UE_CONTROL, 64);
        ASSERT_NE(ctrl, nullptr);
        // Proves that open() took the pipe for the root hub's; with the ordinary control methods
        // the requests would be queued to the controller instead.
        ASSERT_EQ(ctrl->methods, &ohci_root_ctrl_methods);
    }
    // Runs one request on the root hub: its status, and the bytes through *out.
    usbd_status req(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t len,
                    std::vector<uint8_t>* out = nullptr) {
        usb_device_request r;
        usb_fill_request(&r, type, request, value, index, len);
        // Makes done[0] below the completion of this request and not of an earlier one.
        done.clear();
        usb_xfer* x = request_xfer(r);
        usbd_status st = usbd_transfer(x);
        // The start reports "in progress" even though the request has already completed, so the
        // real result has to come from the completion record.
        EXPECT_EQ(st, USBD_IN_PROGRESS);
        EXPECT_EQ(done.size(), 1u);        // answered inside the start
        // If no completion came, this gives a status that no case expects instead of reading an
        // empty vector.
        usbd_status result = done.empty() ? USBD_NOT_STARTED : done[0].status;
        // Copies just the bytes the driver says it returned, so comparing vectors checks the
        // length too. It has to happen before the transfer is freed.
        if (out != nullptr) out->assign(buffer(x).begin(), buffer(x).begin() + x->actlen);
        (void)usbd_free_xfer(x);
        return result;
    }
    // Short transfers are allowed because many cases ask for more than there is, such as 255 bytes
    // of a 25-byte configuration.
    usb_xfer* request_xfer(const usb_device_request& r) { return request(ctrl, r, USBD_SHORT_XFER_OK); }

    usb_device* root = nullptr;
    usb_pipe* ctrl = nullptr;
};

using bytes = std::vector<uint8_t>;

struct request_case {
    const char* name;
    uint8_t type, request;
    uint16_t value, index, len;
    usbd_status status;
    bytes want;                            // checked when the status is NORMAL_COMPLETION
};

// Multi-byte fields are little-endian: 0x6b, 0x10 is vendor 0x106b. Near the end, 1 and 2 are the
// indexes of the vendor and product strings requested below, and 0 means no serial number string.
const bytes device_descriptor = {0x12, 0x01, 0x00, 0x01, 0x09, 0x00, 0x00, 0x40, 0x6b, 0x10,
                                 0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
// The total length 0x19 is 25 = 9 + 9 + 7, all three descriptors together. The endpoint, 0x81 with
// 8-byte packets and interval 255, is the one the status-change tests open.
const bytes config_all = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x40, 0x00,   // configuration
                          0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,   // interface
                          0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0xff};              // endpoint

// Builds a string descriptor: a length byte, the type, then two bytes per character with the upper
// one zero. "OHCI root hub" has 13 characters, so its length is 2 * 13 + 2 = 28. The length is a
// single byte, which limits the text to 126 characters.
bytes ustr(const char* s) {
    bytes b = {static_cast<uint8_t>(2 * strlen(s) + 2), UDESC_STRING};
    for (const char* p = s; *p; ++p) b.insert(b.end(), {static_cast<uint8_t>(*p), 0});
    return b;
}

TEST_F(ohci_roothub_test, standard_and_hub_requests) {
    // Read back as little-endian bytes, the status half 0x0103 gives 03 01 and the change half
    // 0x0003 gives 03 00, which the port status case expects.
    hc.ports[2] = 0x00030103;              // connected, enabled, powered; both changes
    // For descriptor requests the value carries the type in its upper byte and the index in its
    // lower, so 0x0302 is string 2. A reply cut short keeps the full size in its first byte:
    // string 2 cut to 4 bytes still begins with 28. For port requests the index is the port
    // number, counted from 1, so with three ports both 0 and 4 are refused.
    const request_case cases[] = {
        {"device descriptor, vendor from PCI", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 18, USBD_NORMAL_COMPLETION,
         device_descriptor},
        {"device descriptor cut to 8", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0100, 0, 8, USBD_NORMAL_COMPLETION,
         bytes(device_descriptor.begin(), device_descriptor.begin() + 8)},
        {"device descriptor index 1", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0101, 0, 18, USBD_IOERROR, {}},
        {"configuration alone", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0200, 0, 9, USBD_NORMAL_COMPLETION,
         bytes(config_all.begin(), config_all.begin() + 9)},
        {"configuration with all", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0200, 0, 255, USBD_NORMAL_COMPLETION, config_all},
        {"string 0: no language table", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0300, 0, 255, USBD_NORMAL_COMPLETION, {0}},
        {"string 1: the vendor", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0301, 0x409, 255, USBD_NORMAL_COMPLETION,
         ustr("vendor 0x106b")},
        {"string 2: the product", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0302, 0x409, 255, USBD_NORMAL_COMPLETION,
         ustr("OHCI root hub")},
        {"string 2 cut to 4", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0302, 0x409, 4, USBD_NORMAL_COMPLETION,
         {28, UDESC_STRING, 'O', 0}},
        {"other descriptor type", UT_READ_DEVICE, UR_GET_DESCRIPTOR, 0x0700, 0, 10, USBD_IOERROR, {}},
        {"device status: self-powered", UT_READ_DEVICE, UR_GET_STATUS, 0, 0, 2, USBD_NORMAL_COMPLETION, {1, 0}},
        {"endpoint status", UT_READ_ENDPOINT, UR_GET_STATUS, 0, 0, 2, USBD_NORMAL_COMPLETION, {0, 0}},
        {"configuration value", UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1, USBD_NORMAL_COMPLETION, {0}},
        {"interface", UT_READ_INTERFACE, UR_GET_INTERFACE, 0, 0, 1, USBD_NORMAL_COMPLETION, {0}},
        {"address 128", UT_WRITE_DEVICE, UR_SET_ADDRESS, 128, 0, 0, USBD_IOERROR, {}},
        {"configuration 2", UT_WRITE_DEVICE, UR_SET_CONFIG, 2, 0, 0, USBD_IOERROR, {}},
        {"interface feature", UT_WRITE_INTERFACE, UR_SET_FEATURE, 0, 0, 0, USBD_IOERROR, {}},
        {"device feature", UT_WRITE_DEVICE, UR_SET_FEATURE, 1, 0, 0, USBD_IOERROR, {}},
        {"clear an endpoint feature", UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE, 0, 0x81, 0, USBD_NORMAL_COMPLETION, {}},
        {"hub descriptor: 3 ports, per-port power, removable bits from B", UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR,
         0, 0, 40, USBD_NORMAL_COMPLETION, {10, 0x29, 3, 0x01, 0x00, 50, 0, 0x0a, 0x00, 0x00}},
        {"hub descriptor of another index", UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 1, 0, 40, USBD_IOERROR, {}},
        {"hub status", UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, 4, USBD_NORMAL_COMPLETION, {0, 0, 0, 0}},
        {"hub status of 2 bytes", UT_READ_CLASS_DEVICE, UR_GET_STATUS, 0, 0, 2, USBD_IOERROR, {}},
        {"hub set descriptor", UT_WRITE_CLASS_DEVICE, UR_SET_DESCRIPTOR, 0, 0, 0, USBD_IOERROR, {}},
        {"port status passes through", UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 2, 4, USBD_NORMAL_COMPLETION,
         {0x03, 0x01, 0x03, 0x00}},
        {"port status of 2 bytes", UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 2, 2, USBD_IOERROR, {}},
        {"port 0", UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 0, 4, USBD_IOERROR, {}},
        {"port past the count", UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 4, 4, USBD_IOERROR, {}},
        {"no bus-state request", UT_READ_CLASS_OTHER, UR_GET_BUS_STATE, 0, 1, 1, USBD_IOERROR, {}},
    };
    for (const auto& c : cases) {
        bytes got;
        EXPECT_EQ(req(c.type, c.request, c.value, c.index, c.len, &got), c.status) << c.name;
        // A refused request promises nothing about its bytes, so they are not compared.
        if (c.status == USBD_NORMAL_COMPLETION) {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
    // The address and configuration stick.
    EXPECT_EQ(req(UT_WRITE_DEVICE, UR_SET_ADDRESS, 1, 0, 0), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(sc->sc_addr, 1);
    EXPECT_EQ(req(UT_WRITE_DEVICE, UR_SET_CONFIG, 1, 0, 0), USBD_NORMAL_COMPLETION);
    bytes got;
    EXPECT_EQ(req(UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1, &got), USBD_NORMAL_COMPLETION);
    // The braces make one byte of value 1; parentheses would make one byte of value 0.
    EXPECT_EQ(got, bytes{1});
    // A dying controller refuses at the start.
    sc->sc_dying = 1;
    usb_device_request r;
    usb_fill_request(&r, UT_READ_DEVICE, UR_GET_CONFIG, 0, 0, 1);
    // req() does not fit here: it expects USBD_IN_PROGRESS, while this refusal comes back from
    // usbd_transfer itself.
    usb_xfer* x = request_xfer(r);
    EXPECT_EQ(usbd_transfer(x), USBD_IOERROR);
    sc->sc_dying = 0;
}

TEST_F(ohci_roothub_test, hub_descriptor_shapes) {
    struct shape_case {
        const char* name;
        uint32_t desca, descb;
        bytes want;
    };
    // In the first case OHCI_NPS wins over OHCI_PSM, giving characteristics 0x02, and the 10 in
    // the top byte of descriptor A becomes the power-on time. In the last, ports 8 to 15 need a
    // second bitmap byte, so the descriptor grows from 10 to 11 bytes and 0x8102 is stored as
    // 0x02, 0x81.
    const shape_case cases[] = {
        {"no power switching", 2 | OHCI_NPS | OHCI_PSM | (10u << 24), 0x04, {10, 0x29, 2, 0x02, 0x00, 10, 0, 0x04, 0, 0}},
        {"ganged", 1, 0, {10, 0x29, 1, 0x00, 0x00, 0, 0, 0, 0, 0}},
        {"15 ports use two removable bytes", 0xff | OHCI_PSM, 0x8102,
         {11, 0x29, 15, 0x01, 0x00, 0, 0, 0x02, 0x81, 0, 0}},
    };
    for (const auto& c : cases) {
        hc.desca = c.desca;
        hc.descb = c.descb;
        // Initialisation has already read the port count, so a changed descriptor A has to be
        // carried over by hand under the same cap: 0xff becomes 15.
        sc->sc_noport = static_cast<int>(std::min<uint32_t>(c.desca & 0xff, OHCI_MAX_PORTS));
        bytes got;
        EXPECT_EQ(req(UT_READ_CLASS_DEVICE, UR_GET_DESCRIPTOR, 0, 0, 11, &got), USBD_NORMAL_COMPLETION) << c.name;
        // All cases ask for 11 bytes, the longest descriptor; a 10-byte one must come back as 10
        // bytes with no padding.
        EXPECT_EQ(got, bytes(c.want.begin(), c.want.begin() + std::min<size_t>(c.want[0], 11))) << c.name;
    }
}

TEST_F(ohci_roothub_test, port_features_are_register_writes) {
    struct feature_case {
        uint8_t request;
        uint16_t feature;
        uint32_t written;                  // 0: refused
    };
    // Setting and clearing use different bits of the port register: enable is set with 0x2 and
    // cleared with 0x1, power with 0x100 and 0x200. Change bits are cleared by writing a one to
    // them. Zeros have no effect, so one bit is written alone; writing back a value read from the
    // register would trigger other actions.
    const feature_case cases[] = {
        {UR_CLEAR_FEATURE, UHF_PORT_ENABLE, 0x1}, {UR_CLEAR_FEATURE, UHF_PORT_SUSPEND, 0x8},
        {UR_CLEAR_FEATURE, UHF_PORT_POWER, 0x200}, {UR_CLEAR_FEATURE, UHF_C_PORT_CONNECTION, 0x10000},
        {UR_CLEAR_FEATURE, UHF_C_PORT_ENABLE, 0x20000}, {UR_CLEAR_FEATURE, UHF_C_PORT_SUSPEND, 0x40000},
        {UR_CLEAR_FEATURE, UHF_C_PORT_OVER_CURRENT, 0x80000}, {UR_CLEAR_FEATURE, UHF_C_PORT_RESET, 0x100000},
        {UR_CLEAR_FEATURE, UHF_PORT_RESET, 0}, {UR_CLEAR_FEATURE, UHF_PORT_CONNECTION, 0},
        {UR_SET_FEATURE, UHF_PORT_ENABLE, 0x2}, {UR_SET_FEATURE, UHF_PORT_SUSPEND, 0x4},
        {UR_SET_FEATURE, UHF_PORT_POWER, 0x100}, {UR_SET_FEATURE, UHF_C_PORT_CONNECTION, 0},
        {UR_SET_FEATURE, UHF_PORT_LOW_SPEED, 0},
    };
    for (const auto& c : cases) {
        // Forgets the previous case's writes, so that a refused feature shows up as ~0u, meaning
        // no write to the port register.
        hc.writes.clear();
        usbd_status st = req(UT_WRITE_CLASS_OTHER, c.request, c.feature, 3, 0);
        EXPECT_EQ(st, c.written != 0 ? USBD_NORMAL_COMPLETION : USBD_IOERROR) << int(c.request) << " " << c.feature;
        EXPECT_EQ(hc.last_write(ohci_rh_port_status(3)), c.written != 0 ? c.written : ~0u)
            << int(c.request) << " " << c.feature;
    }
}

TEST_F(ohci_roothub_test, port_reset) {
    hc.connect(1);
    uint64_t before = svc().delay_ms;
    EXPECT_EQ(req(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_RESET, 1, 0), USBD_NORMAL_COMPLETION);
    // The counter is a running total, so the difference is taken: one wait of 250 ms, spent inside
    // the request.
    EXPECT_EQ(svc().delay_ms - before, 250u);
    bytes st;
    EXPECT_EQ(req(UT_READ_CLASS_OTHER, UR_GET_STATUS, 0, 1, 4, &st), USBD_NORMAL_COMPLETION);
    // Byte 0 is the low byte of the port status and byte 2 the low byte of the changes: the reset
    // is over, the port is enabled, and the reset change waits to be cleared.
    EXPECT_EQ(st[0] & (UPS_PORT_ENABLED | UPS_RESET), UPS_PORT_ENABLED);
    EXPECT_EQ(st[2] & UPS_C_PORT_RESET, UPS_C_PORT_RESET);
    // One the controller never finishes still succeeds, after five waits (1.25 s).
    hc.reset_sticks = true;
    before = svc().delay_ms;
    EXPECT_EQ(req(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_RESET, 1, 0), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(svc().delay_ms - before, 1250u);
}

TEST_F(ohci_roothub_test, status_changes_at_most_once_a_second) {
    hosted::clock_tick(1);
    usb_pipe* intr = open(root, UE_DIR_IN | 1, UE_INTERRUPT, 8, 255);
    ASSERT_NE(intr, nullptr);
    ASSERT_EQ(intr->methods, &ohci_root_intr_methods);
    usb_xfer* x = xfer(intr, 1, USBD_SHORT_XFER_OK);
    // A repeating transfer stays with the pipe after it completes, so the second change below is
    // reported through the same record without another start.
    intr->intrxfer = x;
    intr->repeat = 1;
    ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
    // Nothing has changed yet, so unlike a control request this one stays pending.
    EXPECT_TRUE(done.empty());

    hc.connect(2);
    interrupt();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(done[0].actlen, 1u);
    // Port n is bit n of the bitmap, as bit 0 belongs to the hub itself; port 2 gives 4.
    EXPECT_EQ(buffer(x)[0], 1 << 2);
    EXPECT_EQ(hc.ier & OHCI_RHSC, 0u);     // off for a second
    // A change meanwhile is held back until the callout turns the interrupt on again.
    hc.connect(3);
    interrupt();
    EXPECT_EQ(done.size(), 1u);
    hosted::clock_tick(hz);
    EXPECT_EQ(hc.ier & OHCI_RHSC, OHCI_RHSC);
    interrupt();
    ASSERT_EQ(done.size(), 2u);
    // Port 2 is reported again because nobody has cleared its change: 4 + 8 = 12.
    EXPECT_EQ(buffer(x)[0], (1 << 2) | (1 << 3));
    // Clearing a port's last change turns it on at once; one that leaves a change does not.
    EXPECT_EQ(hc.ier & OHCI_RHSC, 0u);
    // Gives port 2 a second change beside its connect change, so that the first clear below leaves
    // one standing.
    hc.ports[2] |= OHCI_PORT_PESC;
    EXPECT_EQ(req(UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_C_PORT_CONNECTION, 2, 0), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(hc.ier & OHCI_RHSC, 0u);
    EXPECT_EQ(req(UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_C_PORT_ENABLE, 2, 0), USBD_NORMAL_COMPLETION);
    // Port 3 still has its connect change, so what counts is the port being cleared and not the
    // whole hub.
    EXPECT_EQ(hc.ier & OHCI_RHSC, OHCI_RHSC);

    // After an abort a change completes nothing.
    done.clear();
    intr->repeat = 0;                  // as usbd_abort_pipe does before the abort
    intr->methods->abort(x);           // does not sleep
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, USBD_CANCELLED);
    // The pipe no longer refers to the record, which this test frees itself after the close.
    EXPECT_EQ(intr->intrxfer, nullptr);
    done.clear();
    // The status-change interrupt was on at the last check, so this change tests that the driver
    // finds no transfer to complete.
    hc.connect(1);
    interrupt();
    EXPECT_TRUE(done.empty());
    close(intr);
    (void)usbd_free_xfer(x);
}

TEST_F(ohci_roothub_test, change_bitmap_fits_the_buffer) {
    hc.desca = 15 | OHCI_PSM;
    // The count from initialisation was 3; without this the driver would not look at ports 7 and
    // 9.
    sc->sc_noport = 15;
    usb_pipe* intr = open(root, UE_DIR_IN | 1, UE_INTERRUPT, 8, 255);
    // Fifteen ports need bits 1 to 15, which is two bytes, so a one-byte buffer is too small for
    // the whole bitmap.
    for (uint32_t len : {1u, 2u}) {
        done.clear();
        usb_xfer* x = xfer(intr, len, USBD_SHORT_XFER_OK);
        ASSERT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
        hc.ports[9] |= OHCI_PORT_CSC;
        hc.ports[7] |= OHCI_PORT_PESC;
        // Called directly, without the interrupt, so the one-second hold cannot delay the second
        // round.
        ohci_rhsc(sc, sc->sc_intrxfer);
        ASSERT_EQ(done.size(), 1u) << len;
        EXPECT_EQ(buffer(x)[0], 1 << 7) << len;
        if (len == 2) {
            // Port 9 is bit 1 of byte 1 (9 = 8 + 1). With a one-byte buffer it has no place, and
            // only port 7 is reported.
            EXPECT_EQ(buffer(x)[1], 1 << 1);
        }
        EXPECT_EQ(sc->sc_intrxfer, nullptr);   // a transfer that does not repeat is not reported to again
        (void)usbd_free_xfer(x);
    }
    close(intr);
}

}  // namespace
}  // namespace ohcitest
