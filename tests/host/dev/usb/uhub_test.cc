// The hub driver over hub models: descriptors of many ports, depth, power sources, status
// changes, port errors, and unplugging and replugging within one exploration.
#include "tests/host/support/hosted.h"

#include "core/kprintf.h"
#include "dev/usb/uhub.h"
#include "dev/usb/usbdi.h"
#include "tests/host/dev/usb/usb_fixture.h"

using namespace usbtest;
using ::testing::HasSubstr;
using strings = std::vector<std::string>;

namespace {

class uhub_test : public usb_fixture {};

strings lines_with(const std::string& part) { return console_lines_with(part); }

std::vector<int> hub_descriptor_lengths(const model& m) {
    std::vector<int> v;
    for (const auto& r : m.requests)
        if (r.bmRequestType == UT_READ_CLASS_DEVICE && r.bRequest == UR_GET_DESCRIPTOR) v.push_back(usb_getw(r.wLength));
    return v;
}

struct ports_case {
    int ports;
    std::vector<int> reads;                // wLength of each hub-descriptor read
    const char* line;
};

// Hubs of 8 ports or more have their descriptor read twice, the second read never longer
// than the 40-byte buffer; one port is "port", not "ports".
TEST_F(uhub_test, hub_descriptor_reads) {
    const ports_case cases[] = {
        {1, {9}, "uhub1: 1 port with 1 removable, self powered"},
        {7, {9}, "uhub1: 7 ports with 7 removable, self powered"},
        {8, {9, 10}, "uhub1: 8 ports with 8 removable, self powered"},
        {15, {9, 11}, "uhub1: 15 ports with 15 removable, self powered"},
        {255, {9, 40}, "uhub1: 255 ports with 255 removable, self powered"},
    };
    for (const auto& c : cases) {
        SetUp();
        memhc_config cfg;
        auto hub = model::hub(c.ports);
        cfg.root.plug(1, hub);
        attach(cfg);
        EXPECT_EQ(hub_descriptor_lengths(*hub), c.reads) << c.ports;
        EXPECT_EQ(lines_with("uhub1: "), (strings{"uhub1: vendor 0x0409 product 0x55aa, class 9/0, rev 1.10/1.01, addr 2",
                                                  c.line}))
            << c.ports;
        int powered = 0;
        for (const hub_port& p : hub->ports) powered += (p.status & UPS_PORT_POWER) != 0;
        EXPECT_EQ(powered, c.ports);
        detach();
    }
}

// Five hubs deep is the limit: the sixth is ignored with the limit in its message.
TEST_F(uhub_test, depth_six_is_ignored) {
    memhc_config cfg;
    std::vector<std::shared_ptr<model>> hubs;
    for (int i = 0; i < 6; ++i) hubs.push_back(model::hub(1));
    cfg.root.plug(1, hubs[0]);
    for (int i = 1; i < 6; ++i) hubs[i - 1]->plug(1, hubs[i]);
    attach(cfg);
    EXPECT_EQ(lines_with("exceeded"), strings{"uhub6: hub depth (5) exceeded, hub ignored"});
    EXPECT_EQ(lines_with("uhub5: 1 port").size(), 1u);
    EXPECT_TRUE(lines_with("uhub6: 1 port").empty());
    EXPECT_EQ(dev_at(7)->hub, nullptr);
    EXPECT_EQ(dev_at(7)->depth, 6);
}

// A bus-powered hub behind a bus-powered hub is refused.
TEST_F(uhub_test, bus_powered_behind_bus_powered) {
    memhc_config cfg;
    auto outer = model::hub(2, false);
    auto inner = model::hub(2, false);
    outer->plug(1, inner);
    cfg.root.plug(1, outer);
    attach(cfg);
    EXPECT_EQ(lines_with("ignored"), strings{"uhub2: bus powered hub connected to bus powered hub, ignored"});
    EXPECT_EQ(dev_at(3)->hub, nullptr);
}

// The status-change interrupt only asks for an exploration; the exploration finds the new
// device.
TEST_F(uhub_test, status_change_asks_for_exploration) {
    memhc_config cfg;
    attach(cfg);
    hc->feed();
    bus()->needs_explore = 0;
    cfg.root.plug(2, model::device(test_vendor, test_product, 1));
    EXPECT_EQ(dev_at(2), nullptr);
    hc->feed();
    EXPECT_EQ(bus()->needs_explore, 1);
    EXPECT_EQ(dev_at(2), nullptr) << "nothing is enumerated from the interrupt";
    usb_discover(usb());
    EXPECT_EQ(bus()->needs_explore, 0);
    ASSERT_NE(dev_at(2), nullptr);
    EXPECT_EQ(driver_log(), strings{"utest0 attach"});
}

// A device unplugged and another plugged in before the next exploration: the old one is
// disconnected and the new one enumerated in the same pass, also behind a second hub.
TEST_F(uhub_test, replug_in_one_pass) {
    memhc_config cfg;
    auto hub = model::hub(4);
    cfg.root.plug(1, hub);
    hub->plug(3, model::device(test_vendor, test_product, 1));
    attach(cfg);
    ASSERT_EQ(driver_log(), strings{"utest0 attach"});
    hosted::console_clear();
    hub->unplug(3);
    hub->plug(3, model::device(0x4444, 1, 1, {{test_iface_class}}));
    explore();
    EXPECT_EQ(driver_log(), (strings{"utest0 attach", "utest0 detach", "uif0 attach"}));
    EXPECT_THAT(hosted::console_text(), HasSubstr("utest0: at uhub1 port 3 (addr 3) disconnected\n"));
    EXPECT_THAT(hosted::console_text(), HasSubstr("uif0 at uhub1 port 3 configuration 1 interface 0\n"));
    ASSERT_NE(dev_at(3), nullptr) << "the freed address is the lowest";
    EXPECT_EQ(usb_getw(dev_at(3)->ddesc.idVendor), 0x4444);

    // Unplugging the hub takes everything behind it.
    hosted::console_clear();
    cfg.root.unplug(1);
    explore();
    EXPECT_EQ(driver_log().back(), "uif0 detach");
    EXPECT_THAT(hosted::console_text(), HasSubstr("uhub1: at uhub0 port 1 (addr 2) disconnected\n"));
    for (int a = 2; a < 8; ++a) EXPECT_EQ(dev_at(a), nullptr) << a;
}

// Port errors on a port whose device never enumerates: the first restarts silently, the
// second to fifth say so and restart, the sixth also gives up and restarts nothing.
TEST_F(uhub_test, port_error_sequence) {
    memhc_config cfg;
    auto dev = model::device(test_vendor, test_product, 1);
    dev->desc_failures = 1000;
    cfg.root.plug(1, dev);
    attach(cfg);
    EXPECT_EQ(lines_with("device problem").size(), 1u);
    auto resets = [&] {
        int n = 0;
        for (const auto& r : cfg.root.requests)
            n += r.bmRequestType == UT_WRITE_CLASS_OTHER && r.bRequest == UR_SET_FEATURE &&
                 usb_getw(r.wValue) == UHF_PORT_RESET;
        return n;
    };
    std::vector<int> reset_counts;
    strings want;
    for (int i = 1; i <= 6; ++i) {
        hosted::console_clear();
        int before = resets();
        cfg.root.port_error(1);
        explore();
        reset_counts.push_back(resets() - before);
        strings got = lines_with("port error");
        if (i == 1) {
            EXPECT_TRUE(got.empty()) << i;
        } else if (i < 6) {
            EXPECT_EQ(got, strings{"uhub0: port error, restarting port 1"}) << i;
        } else {
            EXPECT_EQ(got, (strings{"uhub0: port error, restarting port 1", "uhub0: port error, giving up port 1"}));
        }
    }
    EXPECT_EQ(reset_counts, (std::vector<int>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(root_hub()->hub->ports[0].restartcnt, 6);

    // A good enumeration clears the count.
    dev->desc_failures = 0;
    cfg.root.unplug(1);
    cfg.root.plug(1, dev);
    explore();
    EXPECT_EQ(driver_log(), strings{"utest0 attach"});
    EXPECT_EQ(root_hub()->hub->ports[0].restartcnt, 0);
}

// An enable change on a port that is still enabled is reported and changes nothing.
TEST_F(uhub_test, illegal_enable_change) {
    memhc_config cfg;
    cfg.root.plug(1, model::device(test_vendor, test_product, 1));
    attach(cfg);
    hosted::console_clear();
    cfg.root.ports[0].change |= UPS_C_PORT_ENABLED;
    explore();
    EXPECT_EQ(lines_with("enable"), strings{"uhub0: illegal enable change, port 1"});
    EXPECT_EQ(driver_log(), strings{"utest0 attach"});
    EXPECT_EQ(cfg.root.ports[0].change & UPS_C_PORT_ENABLED, 0);
}

// A port whose reset never completes is reported and left alone.
TEST_F(uhub_test, reset_timeout) {
    memhc_config cfg;
    cfg.root.ports[1].reset_fails = true;
    cfg.root.plug(2, model::device(test_vendor, test_product, 1));
    attach(cfg);
    EXPECT_EQ(lines_with("reset failed"), strings{"uhub0: port 2 reset failed"});
    EXPECT_EQ(dev_at(2), nullptr);
}

// A hub whose status endpoint stalls inside the first transfer's start: the callback, run
// before the open returns, clears the halt through the pipe it was given, and the pipe
// still reports the next change.
TEST_F(uhub_test, a_status_endpoint_stalled_in_its_first_start_is_cleared_through_the_pipe) {
    memhc_config cfg;
    auto hub = model::hub(4);
    hub->intr_start_stalls = 1;
    cfg.root.plug(1, hub);
    attach(cfg);
    ASSERT_NE(dev_at(2), nullptr);
    ASSERT_NE(dev_at(2)->hub, nullptr);
    EXPECT_EQ(hub->intr_start_stalls, 0) << "the first start stalled";
    EXPECT_EQ(hub->count(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE), 2) << "the open's clear, then the callback's";
    for (const auto& r : hub->requests)
        if (r.bmRequestType == UT_WRITE_ENDPOINT && r.bRequest == UR_CLEAR_FEATURE) {
            EXPECT_EQ(usb_getw(r.wValue), UF_ENDPOINT_HALT);
            EXPECT_EQ(usb_getw(r.wIndex), UE_DIR_IN | 1) << "the status endpoint's halt";
        }
    EXPECT_EQ(hub->halted, 0);

    hc->feed();
    bus()->needs_explore = 0;
    hub->plug(2, model::device(test_vendor, test_product, 1));
    hc->feed();
    EXPECT_EQ(bus()->needs_explore, 1) << "the re-armed pipe reports the change";
    explore();
    EXPECT_EQ(driver_log(), strings{"utest0 attach"});
}

}  // namespace
