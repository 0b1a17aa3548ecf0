// The HID multiplexer with the keyboard and the keyboard layer attached through the
// configuration table below, over recorded USB calls: attach lines, the children per report
// id, reports through the interrupt pipe (id bytes, short and bad reports, errors), the
// report requests, attach failures and detach.
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "core/subr_autoconf.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/ukbdvar.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wskbdvar.h"
#include "sys/errno.h"
#include "tests/host/dev/usb/hid/hid_fixture.h"
#include "tests/host/dev/usb/hid/usb_hid_fakes.h"

using namespace hidtest;
using hidfake::fake;
using hidfake::key_event;

// The configuration: uhidev (attached by the test), ukbd under it, wskbd under ukbd.
extern "C" {
uint32_t boot_flags;
}
namespace {
// In the configuration table a locator of -1 matches any value. That is why the same ukbd row
// attaches both to a device without report ids and to report id 1 of another.
const int usb_locs[USBCF_NLOCS] = {-1, -1, -1, -1, -1, -1};
const int uhidbus_locs[UHIDBUSCF_NLOCS] = {-1};
const int wskbd_locs[WSKBDDEVCF_NLOCS] = {-1, -1};
// Parent lists hold row indices into config_table and end with -1: ukbd may attach under row 0 and
// wskbd under row 1. Moving a row there means changing these numbers too.
const int16_t under_uhidev[] = {0, -1};
const int16_t under_ukbd[] = {1, -1};
const char* const usb_locnames[] = {"port", "configuration", "interface", "vendor", "product", "release", nullptr};
const char* const uhidbus_locnames[] = {"reportid", nullptr};
const char* const wskbd_locnames[] = {"console", "mux", nullptr};
}  // namespace
// Row 0 has no parent list, as the fixture passes that row to config_attach itself. The starred
// state lets a row serve more than one unit, and the empty last row ends the table.
cfdata config_table[] = {
    {&uhidev_ca, &uhidev_cd, 0, FSTATE_STAR, usb_locs, 0, nullptr, usb_locnames},
    {&ukbd_ca, &ukbd_cd, 0, FSTATE_STAR, uhidbus_locs, 0, under_uhidev, uhidbus_locnames},
    {&wskbd_ca, &wskbd_cd, 0, FSTATE_STAR, wskbd_locs, 0, under_ukbd, wskbd_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
// Just the terminator: nothing is configured from the root, and devices come into being through
// the fixture's attach().
const int16_t config_root_table[] = {-1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {
constexpr int DOWN = WSCONS_EVENT_KEY_DOWN, UP = WSCONS_EVENT_KEY_UP;

// The boot keyboard as report 1, and a consumer-control report 2 no driver takes.
bytes two_report_ids() {
    bytes kbd = boot_keyboard;
    // 0x85 0x01 is Report ID 1. An id applies to the items that follow it, so it has to stand
    // before the keyboard's first field and on an item boundary; otherwise some fields would count
    // under id 0.
    kbd.insert(kbd.begin() + 6, {0x85, 0x01});
    return cat({kbd, bytes{0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x02, 0x75, 0x08, 0x95, 0x01,
                           0x09, 0xe9, 0x81, 0x02, 0xc0}});
}

// A fake USB interface for the driver to attach to. uaa points to udev and iface, and these point
// to the quirks and descriptors, so a test shapes the device by changing a member before it calls
// attach().
struct uhidev_fixture : hid_env {
    device hub{};
    usb_device udev{};
    usbd_quirks quirks{};
    usb_interface_descriptor idesc{9, UDESC_INTERFACE, 0, 0, 1, UICLASS_HID, 1, 1, 0};
    // 0x81 is endpoint 1 with the IN direction bit set, and {8, 0} is a packet size of 8 with the
    // low byte first. The driver wants an interrupt IN endpoint; the failure cases swap this
    // descriptor for others.
    usb_endpoint_descriptor edesc{7, UDESC_ENDPOINT, 0x81, UE_INTERRUPT, {8, 0}, 10};
    usb_endpoint ep{&edesc, 0};
    usb_interface iface{};
    usb_attach_arg uaa{};
    // Null while nothing is attached; TearDown relies on that.
    device* dev = nullptr;

    // Runs once per test and again for each case of the attach failure test. It renews the
    // pointers and uaa, but not the contents of idesc or ep.edesc, which a test that changes them
    // within a loop has to put back.
    void SetUp() override {
        hid_env::SetUp();
        hosted::clock_start();
        hidfake::reset();
        fake().report_desc = boot_keyboard;
        strcpy(hub.dev_name, "uhub1");
        udev.quirks = &quirks;
        iface.device = &udev;
        iface.idesc = &idesc;
        iface.endpoints = &ep;
        // The first six numbers are port, configuration, interface, vendor, product and release;
        // the first three show up in the attach line as "port 1 configuration 1 interface 0".
        uaa = {1, 1, 0, 0x1234, 0x0005, 0x0100, 0, &udev, &iface, 0, nullptr, 0};
        hosted::console_clear();
    }
    void TearDown() override {
        // A device left over would hold on to its unit number, and the tests expect the names
        // uhidev0 and ukbd0.
        if (dev != nullptr) detach();
    }
    void attach() { dev = config_attach(&hub, &config_table[0], &uaa, usbd_print); }
    void detach() {
        EXPECT_EQ(config_detach(dev, DETACH_FORCE), 0);
        // Cleared so that TearDown does not detach the same device a second time.
        dev = nullptr;
    }
    uhidev_softc* sc() { return reinterpret_cast<uhidev_softc*>(dev); }
    // sc_subdevs is indexed by report id: 0 for a device without ids, 1 for the keyboard of
    // two_report_ids(). The slot is null where no driver took the report.
    ukbd_softc* kbd(int id = 0) { return reinterpret_cast<ukbd_softc*>(sc()->sc_subdevs[id]); }
};

TEST_F(uhidev_fixture, keyboard_attaches_types_through_the_pipe_and_detaches) {
    attach();
    EXPECT_THAT(hosted::console_text(),
                testing::HasSubstr("uhidev0 at uhub1 port 1 configuration 1 interface 0\n"
                                   "uhidev0: Test Keyboard, rev 1.10/1.00, addr 2, iclass 3/1\n"
                                   "ukbd0 at uhidev0\n"
                                   "wskbd0 at ukbd0"));
    EXPECT_EQ(fake().idles, 1);
    EXPECT_EQ(fake().drv_events, (std::vector<int>{USB_EVENT_DRIVER_ATTACH}));
    // One report lights the three lowest LED bits (0x07) and one puts them out. Neither has an id
    // byte, as this device has no report ids.
    ASSERT_EQ(fake().reports.size(), 2u) << "the LEDs flash once";
    EXPECT_EQ(fake().reports[0].data, (std::vector<uint8_t>{0x07}));
    EXPECT_EQ(fake().reports[1].data, (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(fake().delays, (std::vector<unsigned>{400}));
    ASSERT_NE(kbd(), nullptr);
    EXPECT_EQ(kbd()->sc_hdev.sc_isize, 8);
    EXPECT_EQ(fake().opens, 0) << "no pipe before the keyboard is enabled";

    ASSERT_EQ(ukbd_enable(kbd(), 1), 0);
    // The first enable opened the keyboard, and a second one is refused without disturbing it.
    EXPECT_EQ(ukbd_enable(kbd(), 1), EBUSY);
    EXPECT_EQ(fake().open_addr, 0x81);
    EXPECT_EQ(fake().open_flags, USBD_SHORT_XFER_OK);
    EXPECT_EQ(fake().open_len, 8u) << "one report id: no id byte";
    // Byte 0 holds the modifiers, byte 1 is constant, and key codes start at byte 2. Usage 4
    // appears and gives a DOWN; the all-zero report no longer lists it and gives the UP.
    hidfake::deliver({0, 0, 4, 0, 0, 0, 0, 0});
    hidfake::deliver({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(fake().keys, (std::vector<key_event>{{DOWN, 4}, {UP, 4}}));

    // A cancelled transfer is the pipe going away; another error clears the stall.
    hidfake::deliver({0, 0, 5, 0, 0, 0, 0, 0}, USBD_CANCELLED);
    EXPECT_EQ(fake().stall_clears, 0);
    hidfake::deliver({0, 0, 5, 0, 0, 0, 0, 0}, USBD_IOERROR);
    EXPECT_EQ(fake().stall_clears, 1);
    // The data of the two failed transfers is ignored: key 5 is in both, yet no event for it was
    // added.
    EXPECT_EQ(fake().keys.size(), 2u);

    detach();
    // The keyboard was still enabled, so detach itself has to abort and close the pipe. Closing it
    // twice would be wrong, hence the exact count below.
    EXPECT_GE(fake().aborts, 1);
    EXPECT_EQ(fake().closes, 1);
    EXPECT_EQ(fake().drv_events, (std::vector<int>{USB_EVENT_DRIVER_ATTACH, USB_EVENT_DRIVER_DETACH}));
}

TEST_F(uhidev_fixture, reports_with_ids_go_to_their_child_and_short_or_bad_ones_are_dropped) {
    fake().report_desc = two_report_ids();
    attach();
    const std::string& text = hosted::console_text();
    EXPECT_THAT(text, testing::HasSubstr("uhidev0: 2 report ids\n"));
    EXPECT_THAT(text, testing::HasSubstr("ukbd0 at uhidev0 reportid 1\n"));
    EXPECT_THAT(text, testing::HasSubstr("uhid at uhidev0 reportid 2 not configured\n"));
    // One more than the highest id, since slots run from 0: ids 1 and 2 need three, and slot 0
    // stays empty.
    EXPECT_EQ(sc()->sc_nrepid, 3);
    EXPECT_EQ(sc()->sc_subdevs[2], nullptr);
    // The keyboard's output reports carry its id first.
    ASSERT_FALSE(fake().reports.empty());
    EXPECT_EQ(fake().reports[0].id, 1);
    EXPECT_EQ(fake().reports[0].data, (std::vector<uint8_t>{0x01, 0x07}));

    ASSERT_EQ(ukbd_enable(kbd(1), 1), 0);
    EXPECT_EQ(fake().open_len, 9u) << "the largest report and its id byte";
    // The leading 1 selects the child and is taken off. The keyboard then sees modifiers 0,
    // constant 0 and key 4 at its usual offsets.
    hidfake::deliver({1, 0, 0, 4, 0, 0, 0, 0, 0});
    EXPECT_EQ(fake().keys, (std::vector<key_event>{{DOWN, 4}}));
    hosted::console_clear();
    hidfake::deliver({});                  // not even an id byte
    hidfake::deliver({2, 0xe9});           // nobody's report
    hidfake::deliver({0, 0, 0, 5});        // id 0: no child
    // These three are dropped without a word; a report for an id nobody took is normal traffic. Id
    // 7 below lies outside the three slots and does get a message.
    EXPECT_EQ(hosted::console_text(), "");
    hidfake::deliver({7, 0, 0, 5});
    EXPECT_EQ(hosted::console_text(), "uhidev_intr: bad repid 7\n");
    hidfake::deliver({1});                 // the id alone: an empty keyboard report
    // The empty report lists no keys, so key 4, held since the first report, is released.
    EXPECT_EQ(fake().keys, (std::vector<key_event>{{DOWN, 4}, {UP, 4}}));

    // What the child is handed, exactly.
    static std::vector<std::vector<uint8_t>> seen;
    seen.clear();
    // This replaces the keyboard's own handler, so reports from here on no longer produce key
    // events.
    kbd(1)->sc_hdev.sc_intr = [](uhidev*, void* data, uint32_t len) {
        auto* p = static_cast<uint8_t*>(data);
        seen.emplace_back(p, p + len);
    };
    hidfake::deliver({1, 9, 8});
    hidfake::deliver({});
    hidfake::deliver({1});
    // {1, 9, 8} arrives as {9, 8} and {1} as a call with length 0. The report without even an id
    // makes no call, so there are two entries and not three.
    EXPECT_EQ(seen, (std::vector<std::vector<uint8_t>>{{9, 8}, {}}));
}

// A hostile descriptor: report ids up to 200, and between them unknown items of every
// type (main, global, local, reserved, long) and Pushes past the limit. Attach parses it
// once per id and kind; each complaint reaches the console at most once for the whole
// descriptor.
TEST_F(uhidev_fixture, a_descriptor_of_unknown_items_is_reported_once) {
    bytes d = boot_keyboard;
    for (int id = 1; id <= 200; ++id) {
        // A collection with the id and a one-byte constant input field: the id has a report.
        d.insert(d.end(), {0xa1, 0x01, 0x85, static_cast<uint8_t>(id), 0x75, 0x08, 0x95, 0x01, 0x81, 0x01});
        // The four short prefixes have a size code of 0 and the long item a length of 0, so no
        // data follows and each is an item of its own. That makes 25 per id, or 5000 in one walk.
        for (int k = 0; k < 5; ++k) d.insert(d.end(), {0xd0, 0xe4, 0xf8, 0x0c, 0xfe, 0x00, 0x20});
        d.push_back(0xc0);
    }
    for (int i = 0; i < 40; ++i) d.push_back(0xa4);        // Push, past the limit
    fake().report_desc = d;
    attach();
    const std::string& text = hosted::console_text();
    ASSERT_NE(dev, nullptr);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        // The search resumes one character after each hit and ends when find() returns npos.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const size_t complaints = count("Main bTag=") + count("Global bTag=") + count("Local bTag=") +
                              count("default bType=") + count("Push past");
    // The sum over all kinds is 1, not 1 per kind: the first complaint silences the different ones
    // that follow as well.
    EXPECT_EQ(complaints, 1u) << text.substr(0, 2000);
    // Unknown items are skipped and do not stop the parse, so ids after the first of them are
    // still found.
    EXPECT_THAT(text, testing::HasSubstr("uhidev0: 200 report ids\n"));
}

TEST_F(uhidev_fixture, set_report_prefixes_the_id_and_refuses_what_does_not_fit) {
    fake().report_desc = two_report_ids();
    attach();
    // Drops the LED reports sent during attach, so that reports[0] below is the one sent here.
    fake().reports.clear();
    uhidev* child = &kbd(1)->sc_hdev;
    std::vector<uint8_t> big(100, 0xab);
    // The limit of 100 bytes includes the id: 100 + 1 is refused before anything is sent, while 99
    // + 1 just fits.
    EXPECT_EQ(uhidev_set_report(child, UHID_FEATURE_REPORT, big.data(), 100), USBD_INVAL);
    EXPECT_TRUE(fake().reports.empty());
    EXPECT_EQ(uhidev_set_report(child, UHID_FEATURE_REPORT, big.data(), 99), USBD_NORMAL_COMPLETION);
    ASSERT_EQ(fake().reports.size(), 1u);
    EXPECT_EQ(fake().reports[0].type, UHID_FEATURE_REPORT);
    EXPECT_EQ(fake().reports[0].data.size(), 100u);
    EXPECT_EQ(fake().reports[0].data[0], 1);
    // The last byte sent is big[98], moved up by one place behind the id.
    EXPECT_EQ(fake().reports[0].data[99], 0xab);
    EXPECT_FALSE(fake().reports[0].async);
}

TEST_F(uhidev_fixture, attach_failures_leave_no_children) {
    usb_endpoint_descriptor bulk{7, UDESC_ENDPOINT, 0x81, UE_BULK, {8, 0}, 0};
    usb_endpoint_descriptor out{7, UDESC_ENDPOINT, 0x01, UE_INTERRUPT, {8, 0}, 10};
    const bytes no_collection = {0x05, 0x07, 0x75, 0x08, 0x95, 0x06, 0x81, 0x00};
    struct {
        const char* name;
        std::function<void()> setup;
        const char* message;
        bool dying;
    } cases[] = {
        {"no endpoint", [&] { idesc.bNumEndpoints = 0; }, "uhidev0: could not read endpoint descriptor\n", true},
        {"bulk endpoint", [&] { ep.edesc = &bulk; }, "uhidev0: unexpected endpoint\n", true},
        {"OUT endpoint", [&] { ep.edesc = &out; }, "uhidev0: unexpected endpoint\n", true},
        {"descriptor unreadable", [&] { fake().read_desc_status = USBD_IOERROR; }, "uhidev0: no report descriptor\n", true},
        {"no collection", [&] { fake().report_desc = no_collection; }, nullptr, false},
    };
    for (const auto& c : cases) {
        // Called by hand to start each case with an empty console and a freshly reset fake, before
        // setup changes one thing.
        SetUp();
        c.setup();
        attach();
        if (c.message != nullptr) {
            EXPECT_THAT(hosted::console_text(), testing::HasSubstr(c.message)) << c.name;
        }
        EXPECT_THAT(hosted::console_text(), testing::Not(testing::HasSubstr("ukbd"))) << c.name;
        // A driver's attach cannot hand back a failure, so the device exists even when attach gave
        // up. sc_dying is the mark of that, and detach still has to work on it.
        EXPECT_EQ(sc()->sc_dying, c.dying ? 1 : 0) << c.name;
        EXPECT_EQ(sc()->sc_nrepid, 0) << c.name;
        EXPECT_TRUE(fake().drv_events.empty()) << c.name;
        detach();
        // SetUp does not renew these two, so the changes of one case would otherwise leak into the
        // next.
        idesc.bNumEndpoints = 1;
        ep.edesc = &edesc;
    }
}

TEST_F(uhidev_fixture, builtin_descriptor_is_used_for_its_device) {
    uaa.vendor = UHIDEV_BUILTIN_VENDOR;
    uaa.product = UHIDEV_BUILTIN_PRODUCT;
    fake().read_desc_status = USBD_IOERROR;    // it is not read from the device
    attach();
    const std::string& text = hosted::console_text();
    EXPECT_THAT(text, testing::HasSubstr("uhidev0: 3 report ids\n"));
    EXPECT_THAT(text, testing::HasSubstr("uhid at uhidev0 reportid 2 not configured\n"));
    EXPECT_THAT(text, testing::HasSubstr("uhid at uhidev0 reportid 3 not configured\n"));
    // Unlike hid_report_size, sc_isize includes the id byte when there are report ids.
    EXPECT_EQ(sc()->sc_isize, 8u) << "7 bytes of report 2 and the id byte";
}

TEST_F(uhidev_fixture, a_failed_open_leaves_the_keyboard_disabled_and_retryable) {
    attach();
    fake().open_status = USBD_NOMEM;
    EXPECT_EQ(ukbd_enable(kbd(), 1), EIO);
    // Both the open flag and the reference count have to be taken back on failure. If the flag
    // stayed set, the retry below would get EBUSY.
    EXPECT_EQ(kbd()->sc_hdev.sc_state & UHIDEV_OPEN, 0);
    EXPECT_EQ(sc()->sc_refcnt, 0);
    fake().open_status = USBD_NORMAL_COMPLETION;
    EXPECT_EQ(ukbd_enable(kbd(), 1), 0);
    // The fake counts attempts, so the failed open is one of the two, while the single close
    // belongs to the one that succeeded.
    EXPECT_EQ(fake().opens, 2);
    EXPECT_EQ(ukbd_enable(kbd(), 0), 0);
    EXPECT_EQ(fake().closes, 1);
    EXPECT_EQ(ukbd_enable(kbd(), 0), EBUSY);
}

TEST_F(uhidev_fixture, console_keyboard_is_enabled_at_attach_and_handed_on_at_detach) {
    // Has to come before attach: it marks the console as waiting for a keyboard, and the next one
    // to attach takes that claim and clears ukbd_is_console.
    ASSERT_EQ(ukbd_cnattach(), 0);
    attach();
    EXPECT_THAT(hosted::console_text(), testing::HasSubstr("wskbd0 at ukbd0: console keyboard"));
    EXPECT_EQ(ukbd_is_console, 0);
    EXPECT_EQ(kbd()->sc_console_keyboard, 1);
    EXPECT_EQ(fake().opens, 1) << "enabled at once";
    EXPECT_EQ(wskbd_console_data.t_consaccesscookie, kbd());
    hosted::console_clear();
    detach();
    EXPECT_THAT(hosted::console_text(), testing::HasSubstr("ukbd0: was console keyboard\n"));
    EXPECT_EQ(ukbd_is_console, 1) << "the next keyboard becomes the console's";
    EXPECT_EQ(wskbd_console_initted, 0);
    EXPECT_EQ(fake().closes, 1);
    // This global outlives the test. Left at 1, it would make the keyboard of a later test the
    // console's and open its pipe at attach.
    ukbd_is_console = 0;
}

TEST_F(uhidev_fixture, deactivation_reaches_the_children_and_refuses_later_enables) {
    attach();
    EXPECT_EQ(uhidev_activate(dev, DVACT_ACTIVATE), EOPNOTSUPP);
    EXPECT_EQ(ukbd_activate(&kbd()->sc_hdev.sc_dev, DVACT_ACTIVATE), EOPNOTSUPP);
    // Deactivation marks the parent and its child as dying but removes neither; the device is
    // still there for TearDown to detach.
    EXPECT_EQ(uhidev_activate(dev, DVACT_DEACTIVATE), 0);
    EXPECT_EQ(sc()->sc_dying, 1);
    EXPECT_EQ(kbd()->sc_dying, 1);
    EXPECT_EQ(ukbd_enable(kbd(), 1), EIO);
    // The enable is refused before it gets as far as opening a pipe.
    EXPECT_EQ(fake().opens, 0);
}

// A key held down (with shift) when the keyboard stops reporting: a failed report, the
// keyboard disabled, or detached. Each lets the key and the modifier go, so that the keyboard
// layer repeats nothing; a cancelled report (the pipe's own abort) is no report at all.
TEST_F(uhidev_fixture, a_held_key_is_let_go_when_the_keyboard_stops_reporting) {
    const std::vector<key_event> held = {{DOWN, 0xe1}, {DOWN, 6}};
    // The release follows the same order as the press: the modifier first, then the key.
    const std::vector<key_event> let_go = {{DOWN, 0xe1}, {DOWN, 6}, {UP, 0xe1}, {UP, 6}};
    struct {
        const char* name;
        // The fixture is passed in, so the keyboard is looked up when the step runs, after that
        // case's attach.
        std::function<void(uhidev_fixture&)> stop;
        std::vector<key_event> want;
    } cases[] = {
        {"cancelled", [](uhidev_fixture&) { hidfake::deliver({}, USBD_CANCELLED); }, held},
        {"an error", [](uhidev_fixture&) { hidfake::deliver({}, USBD_IOERROR); }, let_go},
        {"a stall", [](uhidev_fixture&) { hidfake::deliver({}, USBD_STALLED); }, let_go},
        {"a time-out", [](uhidev_fixture&) { hidfake::deliver({}, USBD_TIMEOUT); }, let_go},
        {"disabled", [](uhidev_fixture& f) { EXPECT_EQ(ukbd_enable(f.kbd(), 0), 0); }, let_go},
        {"detached", [](uhidev_fixture& f) { f.detach(); }, let_go},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hidfake::reset();
        fake().report_desc = boot_keyboard;
        attach();
        ASSERT_EQ(ukbd_enable(kbd(), 1), 0);
        // Bit 1 of the modifier byte is usage 0xe0 + 1 = 0xe1, and byte 2 holds key 6, which gives
        // the two DOWN events in held.
        hidfake::deliver({0x02, 0, 6, 0, 0, 0, 0, 0});
        c.stop(*this);
        // Compared before the detach below, because detaching releases held keys too and would add
        // two events to the cancelled case.
        EXPECT_EQ(fake().keys, c.want);
        if (dev != nullptr) detach();
    }
}

TEST_F(uhidev_fixture, detach_stops_a_held_report) {
    // Has to be set before attach, where the quirk is turned into sc_debounce. With it on, a
    // report is held back on a timer and not passed on at once.
    quirks.uq_flags = UQ_SPUR_BUT_UP;
    attach();
    ASSERT_EQ(kbd()->sc_debounce, 1);
    ASSERT_EQ(ukbd_enable(kbd(), 1), 0);
    hidfake::deliver({0, 0, 4, 0, 0, 0, 0, 0});
    detach();
    // Time in which a timer still pending would fire, on a keyboard that is gone. No event at all
    // is expected, not even an UP, since the held DOWN was never passed on.
    hosted::clock_tick(10);
    EXPECT_TRUE(fake().keys.empty());
}
}  // namespace
