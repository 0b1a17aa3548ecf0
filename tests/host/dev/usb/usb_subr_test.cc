// Enumeration: addresses, the first descriptor reads, quirks and strings, offering a device
// to drivers as a whole, by interface and generically, power budgets, and the hostile
// descriptors a device may send.
#include "tests/host/support/hosted.h"

#include "core/lib/libkern.h"
#include "core/types.h"
#include "core/malloc.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "tests/host/dev/usb/usb_fixture.h"

using namespace usbtest;
using ::testing::HasSubstr;

namespace {

class usb_subr_test : public usb_fixture {};

TEST_F(usb_subr_test, root_hub_and_a_device_attach_while_cold) {
    memhc_config cfg;
    cfg.root.plug(1, model::device(test_vendor, test_product, 0x0100));
    attach(cfg);
    const std::string& out = hosted::console_text();
    EXPECT_THAT(out, HasSubstr("usb0 at memhc0: USB revision 1.0\n"));
    EXPECT_THAT(out, HasSubstr("uhub0 at usb0\nuhub0: vendor 0x1209 product 0x0001, class 9/0, rev 1.10/1.00, addr 1\n"));
    EXPECT_THAT(out, HasSubstr("uhub0: 2 ports with 2 removable, self powered\n"));
    EXPECT_THAT(out, HasSubstr("utest0 at uhub0 port 1\n"));
    ASSERT_NE(root_hub(), nullptr);
    EXPECT_EQ(root_hub()->address, 1);
    ASSERT_NE(dev_at(2), nullptr);
    EXPECT_EQ(dev_at(2)->powersrc, &root_hub()->hub->ports[0]);
    EXPECT_EQ(driver_log(), std::vector<std::string>{"utest0 attach"});
}

}  // namespace

namespace {

using strings = std::vector<std::string>;

// Lines of the console that contain `part`.
strings lines_with(const std::string& part) { return console_lines_with(part); }

struct tries_case {
    int failures;
    bool attaches;
};

// The first 8 descriptor bytes get three tries, each failed one followed by 200 ms; after the
// third failure the port is disabled and the address is free again.
TEST_F(usb_subr_test, three_descriptor_tries) {
    for (const tries_case& c : {tries_case{2, true}, tries_case{3, false}}) {
        SetUp();
        memhc_config cfg;
        auto dev = model::device(test_vendor, test_product, 0x0100);
        dev->desc_failures = c.failures;
        cfg.root.plug(1, dev);
        attach(cfg);
        EXPECT_EQ(dev_at(2) != nullptr, c.attaches) << c.failures;
        EXPECT_GE(delay_total(), static_cast<uint64_t>(c.failures) * 200 * 1000) << c.failures;
        if (!c.attaches) {
            EXPECT_EQ(lines_with("device problem"), strings{"uhub0: device problem, disabling port 1"});
            EXPECT_FALSE(cfg.root.ports[0].status & UPS_PORT_ENABLED);
        }
        detach();
    }
}

// All 127 addresses taken: the next device is refused with the bus's name in the message.
TEST_F(usb_subr_test, the_128th_device) {
    memhc_config cfg;
    attach(cfg);
    usb_device* taken = root_hub();
    for (int a = 2; a < USB_MAX_DEVICES; ++a) bus()->devices[a] = taken;
    EXPECT_EQ(usbd_get_new_address(bus()), -1);
    usb_port port{};
    port.parent = root_hub();
    port.power = USB_MAX_POWER;
    hosted::console_clear();
    EXPECT_EQ(usbd_new_device(hcdev, bus(), 1, USB_SPEED_FULL, 1, &port), USBD_NO_ADDR);
    EXPECT_EQ(hosted::console_text(), "memhc0: No free USB addresses, new device ignored.\n");
    for (int a = 2; a < USB_MAX_DEVICES; ++a) bus()->devices[a] = nullptr;
    EXPECT_EQ(usbd_get_new_address(bus()), 2);
}

struct first_desc_case {
    const char* name;
    int byte, value;                       // one byte of the device descriptor changed
};

// A first descriptor of the wrong type, too short, or with packet size 0 ends enumeration.
TEST_F(usb_subr_test, bad_first_descriptor) {
    const first_desc_case cases[] = {
        {"wrong type", 1, UDESC_CONFIG},
        {"shorter than 18", 0, 17},
        {"packet size 0", 7, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        memhc_config cfg;
        auto dev = model::device(test_vendor, test_product, 0x0100);
        dev->ddesc[c.byte] = static_cast<uint8_t>(c.value);
        cfg.root.plug(1, dev);
        attach(cfg);
        EXPECT_EQ(dev_at(2), nullptr) << c.name;
        EXPECT_EQ(lines_with("device problem").size(), 1u) << c.name;
        EXPECT_TRUE(driver_log().empty()) << c.name;
        detach();
    }
}

// A configuration needing more than its port's budget is refused: 500 mA behind a
// bus-powered hub (100 mA ports) fails, 100 mA there and 500 mA at the root hub are fine.
TEST_F(usb_subr_test, power_budget) {
    memhc_config cfg;
    auto hub = model::hub(2, false);
    auto big = model::device(0x4444, 1, 1, {{test_iface_class}}, 250);
    auto small = model::device(0x4444, 2, 1, {{test_iface_class}}, 50);
    auto big_at_root = model::device(0x4444, 3, 1, {{test_iface_class}}, 250);
    hub->plug(1, big);
    hub->plug(2, small);
    cfg.root.plug(1, hub);
    cfg.root.plug(2, big_at_root);
    attach(cfg);
    EXPECT_THAT(hosted::console_text(), HasSubstr("uhub1: 2 ports with 2 removable, bus powered\n"));
    EXPECT_EQ(lines_with("power budget"),
              strings{"memhc0: device addr 3 (config 1) exceeds power budget, 500 mA > 100 mA"});
    EXPECT_EQ(lines_with("uif"), (strings{"uif0 at uhub1 port 2 configuration 1 interface 0",
                                          "uif1 at uhub0 port 2 configuration 1 interface 0"}));
    EXPECT_EQ(big->config, 0);
}

struct match_case {
    const char* name;
    std::shared_ptr<model> (*make)();
    strings attach_lines;                  // console lines naming a test driver
    std::vector<int> set_configs;          // SET_CONFIGURATION values in order
};

std::shared_ptr<model> whole_device() { return model::device(test_vendor, test_product, 0x0100); }
// Configuration 1 has nothing for a driver, configuration 2 a test interface.
std::shared_ptr<model> second_config() {
    auto m = model::device(0x4444, 1, 1, {{0x01}});
    auto two = model::device(0x4444, 1, 1, {{0x01}, {test_iface_class}});
    std::vector<uint8_t> cd = two->configs[0];
    cd[5] = 2;
    m->configs.push_back(cd);
    m->ddesc[17] = 2;
    return m;
}
std::shared_ptr<model> nothing_two_configs() {
    auto m = model::device(0x4444, 1, 1, {{0x01}});
    std::vector<uint8_t> cd = m->configs[0];
    cd[5] = 7;
    m->configs.push_back(cd);
    m->ddesc[17] = 2;
    return m;
}
std::shared_ptr<model> nothing_one_config() { return model::device(0x4444, 1, 1, {{0x01}}); }
std::shared_ptr<model> claiming() {
    return model::device(0x4444, 1, 1, {{claim_iface_class}, {test_iface_class}, {test_iface_class}});
}
std::shared_ptr<model> two_interfaces() {
    return model::device(0x4444, 1, 1, {{test_iface_class}, {0x01}, {test_iface_class}});
}

// The passes of matching: the whole device by vendor and product, then each configuration
// interface by interface (a driver may claim more), and a generic driver last, with the
// first configuration selected again when there are several.
TEST_F(usb_subr_test, matching_passes) {
    const match_case cases[] = {
        {"vendor and product", whole_device, {"utest0 at uhub0 port 1"}, {}},
        {"interface of the second configuration", second_config,
         {"uif0 at uhub0 port 1 configuration 2 interface 1"}, {1, 2}},
        {"generic, back to the first configuration", nothing_two_configs, {"ugen0 at uhub0 port 1"}, {1, 7, 1}},
        {"generic, one configuration kept", nothing_one_config, {"ugen0 at uhub0 port 1"}, {1}},
        {"interfaces one by one", two_interfaces,
         {"uif0 at uhub0 port 1 configuration 1 interface 0", "uif1 at uhub0 port 1 configuration 1 interface 2"},
         {1}},
        {"a driver claims the interfaces after its own", claiming,
         {"uif0 at uhub0 port 1 configuration 1 interface 0"}, {1}},
    };
    for (const auto& c : cases) {
        SetUp();
        memhc_config cfg;
        auto dev = c.make();
        cfg.root.plug(1, dev);
        attach(cfg);
        strings got;
        for (const char* d : {"utest", "uif", "ugen"})
            for (const std::string& l : lines_with(std::string(d)))
                if (l.find(" at ") != std::string::npos) got.push_back(l);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.attach_lines) << c.name;
        std::vector<int> sets;
        for (const auto& r : dev->requests)
            if (r.bmRequestType == UT_WRITE_DEVICE && r.bRequest == UR_SET_CONFIG) sets.push_back(usb_getw(r.wValue));
        EXPECT_EQ(sets, c.set_configs) << c.name;
        ASSERT_NE(dev_at(2), nullptr) << c.name;
        int children = 0;
        for (device** d = dev_at(2)->subdevs; d != nullptr && *d != nullptr; ++d) ++children;
        EXPECT_EQ(children, static_cast<int>(c.attach_lines.size())) << c.name;
        detach();
    }
}

struct string_case {
    const char* name;
    uint16_t vendor, product, release;
    std::vector<uint8_t> manufacturer;     // string descriptor 1 (empty: none)
    std::vector<uint8_t> product_str;      // string descriptor 2
    const char* want;                      // the vendor and product part of the description
};

std::vector<uint8_t> swapped(const std::u16string& s) {
    std::vector<uint8_t> d = string_descriptor(s);
    for (size_t i = 2; i + 1 < d.size(); i += 2) std::swap(d[i], d[i + 1]);
    return d;
}

// Strings: ASCII, non-ASCII shown as '?', spaces trimmed, byte-swapped characters for a
// device with that quirk, none read for a device without usable strings, and a string
// descriptor too short for its own header counts as empty.
TEST_F(usb_subr_test, strings_and_quirks) {
    const string_case cases[] = {
        {"plain", 0x4444, 1, 1, string_descriptor(u"  ACME "), string_descriptor(u"Wid\u20acget"), "ACME Wid?get"},
        {"swapped quirk", 0x1608, 0x0001, 0x0094, swapped(u"Inside"), swapped(u"Edgeport"), "Inside Edgeport"},
        {"no strings quirk", 0x046e, 0x6782, 0x0100, string_descriptor(u"Never"), string_descriptor(u"Read"),
         "vendor 0x046e product 0x6782"},
        {"one-byte string", 0x4444, 1, 1, {1, UDESC_STRING}, string_descriptor(u"Thing"), "vendor 0x4444 Thing"},
        {"empty after trimming", 0x4444, 1, 1, string_descriptor(u"   "), {}, "vendor 0x4444 product 0x0001"},
    };
    for (const auto& c : cases) {
        SetUp();
        memhc_config cfg;
        auto dev = model::device(c.vendor, c.product, c.release, {{0x01}});
        dev->ddesc[14] = 1;
        dev->ddesc[15] = 2;
        dev->strings[0] = {4, UDESC_STRING, 0x09, 0x04};
        if (!c.manufacturer.empty()) dev->strings[1] = c.manufacturer;
        if (!c.product_str.empty()) dev->strings[2] = c.product_str;
        cfg.root.plug(1, dev);
        attach(cfg);
        ASSERT_NE(dev_at(2), nullptr) << c.name;
        char info[USB_DEVINFO_SIZE];
        usbd_devinfo(dev_at(2), 1, info);
        EXPECT_EQ(std::string(info).substr(0, std::string(info).find(", class")), c.want) << c.name;
        bool no_strings = c.vendor == 0x046e;
        int string_reads = 0;
        for (const auto& r : dev->requests)
            if (r.bRequest == UR_GET_DESCRIPTOR && r.wValue[1] == UDESC_STRING) string_reads++;
        if (no_strings) {
            EXPECT_EQ(string_reads, 0) << c.name;
        } else {
            EXPECT_GT(string_reads, 0) << c.name;
        }
        detach();
    }
}

TEST(usbd_errstr, names_and_numbers) {
    const std::pair<int, const char*> cases[] = {
        {0, "NORMAL_COMPLETION"}, {4, "INVAL"}, {11, "NO_POWER"}, {17, "STALLED"}, {18, "INTERRUPTED"},
        {19, "19"}, {-1, "-1"}, {9999, "9999"},
    };
    for (auto [code, name] : cases) EXPECT_STREQ(usbd_errstr(static_cast<usbd_status>(code)), name);
}

TEST(usbd_find_quirk, rows_and_any_release) {
    auto quirk = [](uint16_t v, uint16_t p, uint16_t r) {
        std::vector<uint8_t> d = device_descriptor(v, p, r);
        return usbd_find_quirk(reinterpret_cast<usb_device_descriptor*>(d.data()))->uq_flags;
    };
    EXPECT_EQ(quirk(0x0458, 0x0001, 0x0100), UQ_NO_SET_PROTO);
    EXPECT_EQ(quirk(0x0458, 0x0001, 0x0101), 0u) << "release must match";
    EXPECT_EQ(quirk(0x0870, 0x0001, 0x0100), UQ_ASSUME_CM_OVER_DATA | UQ_NO_STRINGS);
    EXPECT_EQ(quirk(0x03f0, 0x0404, 0x1234), UQ_BROKEN_BIDIR) << "any release";
    EXPECT_EQ(quirk(0x1527, 0x0201, 0x0100), UQ_AU_INP_ASYNC) << "the last row before the end";
    EXPECT_EQ(quirk(0x4444, 0x0001, 0x0001), 0u);
}

struct hostile_case {
    const char* name;
    std::function<void(model&)> spoil;
    bool attaches;                         // a driver still gets the device
    const char* message;                   // a console line it causes, or none
};

std::vector<uint8_t>& cd0(model& m) { return m.configs[0]; }

// Configuration descriptors a device may send to break the walks: too short a total
// length, a second read claiming more than the first, an endpoint descriptor shorter than
// 7 bytes, a zero-length descriptor, endpoints missing.
TEST_F(usb_subr_test, hostile_configuration_descriptors) {
    const hostile_case cases[] = {
        {"total length 8", [](model& m) { cd0(m)[2] = 8; }, false, nullptr},
        {"second read claims 200 bytes more",
         [](model& m) {
             m.hook = [](model& self, const usb_device_request& r, uint8_t* data, uint32_t& actlen, usbd_status& st) {
                 if (r.bRequest != UR_GET_DESCRIPTOR || r.wValue[1] != UDESC_CONFIG || usb_getw(r.wLength) == 9)
                     return false;
                 std::vector<uint8_t> cd = self.configs[0];
                 uint32_t n = std::min<uint32_t>(usb_getw(r.wLength), static_cast<uint32_t>(cd.size()));
                 usb_setw(&cd[2], static_cast<uint32_t>(cd.size() + 200));
                 memcpy(data, cd.data(), n);
                 actlen = n;
                 st = USBD_NORMAL_COMPLETION;
                 return true;
             };
         },
         true, nullptr},
        {"endpoint of 5 bytes",
         [](model& m) {
             std::vector<uint8_t>& cd = cd0(m);
             cd[18] = 5;
             cd.resize(cd.size() - 2);
             fix_total_length(cd);
         },
         false, "usbd_fill_iface_data: bad descriptor(s): short endpoint"},
        {"zero-length descriptor before the endpoint",
         [](model& m) {
             std::vector<uint8_t>& cd = cd0(m);
             cd.insert(cd.begin() + 18, {0, 0});
             fix_total_length(cd);
         },
         false, "usbd_fill_iface_data: bad descriptor(s): 0 length"},
        {"endpoint missing",
         [](model& m) {
             std::vector<uint8_t>& cd = cd0(m);
             cd.resize(18);
             fix_total_length(cd);
         },
         false, "usbd_fill_iface_data: bad descriptor(s): out of data"},
    };
    for (const auto& c : cases) {
        SetUp();
        memhc_config cfg;
        auto dev = model::device(0x4444, 1, 1, {{test_iface_class, 0, 0, {{0x81, UE_BULK}}}});
        c.spoil(*dev);
        cfg.root.plug(1, dev);
        attach(cfg);
        EXPECT_EQ(!lines_with("uif0 at").empty(), c.attaches) << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(lines_with("usbd_fill_iface_data"), strings{c.message}) << c.name;
        }
        if (!c.attaches) {
            EXPECT_EQ(dev_at(2), nullptr) << c.name << ": enumeration fails";
            EXPECT_EQ(lines_with("device problem").size(), 1u) << c.name;
        }
        if (c.attaches) {
            ASSERT_NE(dev_at(2), nullptr);
            EXPECT_EQ(usb_getw(dev_at(2)->cdesc->wTotalLength), dev->configs[0].size()) << c.name;
        }
        detach();
    }
}

// The HID descriptor is the one after the interface's own, before the next interface; one
// shorter than 9 bytes is none (its length field would lie past it).
TEST_F(usb_subr_test, hid_descriptor_walk) {
    struct hid_case {
        const char* name;
        std::vector<uint8_t> after_iface0;   // descriptors between interface 0 and interface 1
        std::vector<uint8_t> after_iface1;
        usbd_status want;
    };
    const std::vector<uint8_t> hid = {9, UDESC_HID, 0x10, 0x01, 0, 1, UDESC_REPORT, 3, 0};
    const hid_case cases[] = {
        {"present", hid, {}, USBD_NORMAL_COMPLETION},
        {"only after the next interface", {}, hid, USBD_IOERROR},
        {"7 bytes", {7, UDESC_HID, 0x10, 0x01, 0, 1, UDESC_REPORT}, {}, USBD_IOERROR},
    };
    for (const auto& c : cases) {
        SetUp();
        memhc_config cfg;
        auto dev = model::device(0x4444, 1, 1, {{test_iface_class}, {0x01}});
        std::vector<uint8_t>& cd = dev->configs[0];
        cd.insert(cd.begin() + 27, c.after_iface1.begin(), c.after_iface1.end());
        cd.insert(cd.begin() + 18, c.after_iface0.begin(), c.after_iface0.end());
        fix_total_length(cd);
        dev->report_desc = {0x05, 0x01, 0xc0};
        cfg.root.plug(1, dev);
        attach(cfg);
        ASSERT_NE(dev_at(2), nullptr) << c.name;
        void* desc = nullptr;
        int size = 0;
        EXPECT_EQ(usbd_read_report_desc(&dev_at(2)->ifaces[0], &desc, &size, M_TEMP), c.want) << c.name;
        if (c.want == USBD_NORMAL_COMPLETION) {
            EXPECT_EQ(size, 3);
            EXPECT_EQ(static_cast<uint8_t*>(desc)[0], 0x05);
            free(desc, M_TEMP);
        }
        detach();
    }
}

// The device-information record of a hub and of a device behind it.
TEST_F(usb_subr_test, device_information) {
    memhc_config cfg;
    cfg.root.plug(2, model::device(test_vendor, test_product, 0x0123));
    attach(cfg);
    usb_device_info di;
    usbd_fill_deviceinfo(root_hub(), &di, 1);
    EXPECT_EQ(di.udi_addr, 1);
    EXPECT_EQ(di.udi_nports, 2);
    EXPECT_EQ(di.udi_ports[0], USB_PORT_POWERED);
    EXPECT_EQ(di.udi_ports[1], 2);
    EXPECT_STREQ(di.udi_devnames[0], "uhub0");
    EXPECT_EQ(di.udi_power, 0) << "self-powered";
    EXPECT_EQ(di.udi_class, UDCLASS_HUB);
    usbd_fill_deviceinfo(dev_at(2), &di, 1);
    EXPECT_STREQ(di.udi_vendor, "vendor 0x1234");
    EXPECT_STREQ(di.udi_product, "product 0x5678");
    EXPECT_STREQ(di.udi_release, "1.23");
    EXPECT_EQ(di.udi_releaseNo, 0x0123);
    EXPECT_EQ(di.udi_power, 100);
    EXPECT_EQ(di.udi_nports, 0);
    EXPECT_EQ(di.udi_cookie, static_cast<uint32_t>(dev_at(2)->cookie));
    EXPECT_EQ(dev_at(2)->cookie, root_hub()->cookie + 1);
}

}  // namespace

namespace {

struct busdev_case {
    const char* name;
    std::function<void(memhc_config&)> spoil;
    const char* message;                   // the bus device's complaint
    bool dying;
};

// The bus device on a controller: an unsupported revision, a root hub that cannot be read
// or is no hub leave it dying (and the control device refuses it), with nothing leaked.
TEST_F(usb_subr_test, bus_device_attach_failures) {
    const busdev_case cases[] = {
        {"revision 2.0 is high speed", [](memhc_config& c) { c.usbrev = USBREV_2_0; }, nullptr, false},
        {"unknown revision", [](memhc_config& c) { c.usbrev = USBREV_UNKNOWN; },
         "usb0 at memhc0: USB revision unknown, not supported", true},
        {"root hub unreadable", [](memhc_config& c) { c.root.desc_failures = 3; }, "usb0: root hub problem, error=13",
         true},
        {"root device not a hub",
         [](memhc_config& c) {
             c.root.ddesc = device_descriptor(0x1209, 0x0002, 0x0100);
             c.root.configs = model::device(0x1209, 2, 1)->configs;
         },
         "usb0: root device is not a hub", true},
    };
    for (const auto& c : cases) {
        SetUp();
        memhc_config cfg;
        c.spoil(cfg);
        attach(cfg);
        ASSERT_NE(usb(), nullptr) << c.name;
        EXPECT_EQ(usb()->sc_dying != 0, c.dying) << c.name;
        if (c.message != nullptr) {
            EXPECT_EQ(lines_with(c.message), strings{c.message}) << c.name;
            EXPECT_EQ(usbopen(dev_make(55, 0), 0, 0, nullptr), EIO) << c.name;
        } else {
            EXPECT_EQ(root_hub()->speed, USB_SPEED_HIGH) << c.name;
        }
        EXPECT_EQ(bus()->use_polling, 0) << c.name << ": polled only while attaching cold";
        detach();
    }
}

}  // namespace
