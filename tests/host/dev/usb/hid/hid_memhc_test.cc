// The keyboard over the memory host controller: a boot keyboard behind an 8-port hub is
// enumerated, attached through uhidev, ukbd and wskbd, types through its interrupt pipe and
// through console polling, gets its LEDs set, and goes away when unplugged.
#include "tests/host/support/hosted.h"

#include <map>
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"

#include "core/autoconf.h"
#include "core/callout.h"
#include "core/kern_clock.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/uhub.h"
#include "dev/usb/ukbdvar.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbvar.h"
#include "dev/wscons/wsconsio.h"
#include "dev/wscons/wskbdio.h"
#include "dev/wscons/wskbdvar.h"
#include "tests/host/dev/usb/usb_memhc.h"
#include "tests/host/dev/usb/usb_table.h"

using namespace usbtest;
using ::testing::HasSubstr;

namespace {
std::vector<std::pair<int, int>> keys;     // what reached the keyboard layer
}

// Kernel memory: the blocks live, with their types; a record watched for its free, and
// whether its repeat callout was still armed then.
namespace {
std::map<void*, int> live;
const void* watched = nullptr;
const callout* watched_callout = nullptr;
bool watched_freed = false, watched_pending = false;
}  // namespace

extern "C" {
void __wrap__Z5delayj(uint32_t) {}
void __wrap__Z11wskbd_inputP6deviceii(device*, int type, int value) { keys.emplace_back(type, value); }
void __real__Z11wskbd_inputP6deviceii(device*, int type, int value);
void* __real__Z11kern_mallocj11malloc_typei(uint32_t size, malloc_type type, int flags);
void __real__Z9kern_freePv11malloc_type(void* addr, malloc_type type);
void* __wrap__Z11kern_mallocj11malloc_typei(uint32_t size, malloc_type type, int flags) {
    void* p = __real__Z11kern_mallocj11malloc_typei(size, type, flags);
    if (p != nullptr) live[p] = type;
    return p;
}
void __wrap__Z9kern_freePv11malloc_type(void* addr, malloc_type type) {
    if (addr != nullptr && addr == watched) {
        watched_freed = true;
        watched_pending = callout_pending(watched_callout);
    }
    live.erase(addr);
    __real__Z9kern_freePv11malloc_type(addr, type);
}
}

// The configuration: the controller, its bus, hubs, and the keyboard's chain at hubs.
cfdata config_table[8];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace {
constexpr int16_t at_uhidev[] = {4, -1};
constexpr int16_t at_ukbd[] = {5, -1};
constexpr int uhidev_locs[] = {LOC_ANY};
constexpr const char* const uhidev_locnames[] = {"reportid", nullptr};
constexpr int wskbd_locs[] = {LOC_ANY, LOC_ANY};
constexpr const char* const wskbd_locnames[] = {"console", "mux", nullptr};

constexpr int DOWN = WSCONS_EVENT_KEY_DOWN, UP = WSCONS_EVENT_KEY_UP;
constexpr uint8_t KBD_EP = UE_DIR_IN | 1;

class hid_memhc_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();
        core_rows(config_table, {&uhidev_cd, &ukbd_cd, &wskbd_cd});
        config_table[4] = {&uhidev_ca, &uhidev_cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
        config_table[5] = {&ukbd_ca, &ukbd_cd, 0, FSTATE_STAR, uhidev_locs, 0, at_uhidev, uhidev_locnames};
        config_table[6] = {&wskbd_ca, &wskbd_cd, 0, FSTATE_STAR, wskbd_locs, 0, at_ukbd, wskbd_locnames};
        config_table[7] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
        device_list.init();
        hosted::intr_reset();
        hosted::clock_start();
        cold = 1;
        keys.clear();
        hosted::console_clear();

        hub = model::hub(8);
        kbd = model::keyboard();
        cfg.root.plug(1, hub);
        hub->plug(1, kbd);
        memhc_next = &cfg;
        hcdev = config_root_found("memhc", nullptr);
        ASSERT_NE(hcdev, nullptr);
        hc = reinterpret_cast<memhc_softc*>(hcdev)->hc;
        hc->feed();                        // the hubs' reports of the plugging
        cold = 0;
    }
    void TearDown() override {
        usb_bus* bus = &hc->sc->sc_bus;
        EXPECT_EQ(config_detach(bus->usbctl, DETACH_FORCE), 0);
        bus->usbctl = nullptr;
        EXPECT_EQ(hc->xfers_live, 0) << "transfer records left";
        EXPECT_EQ(hc->pipes_live, 0) << "pipes left";
        EXPECT_EQ(config_detach(hcdev, DETACH_FORCE), 0);
    }
    ukbd_softc* ukbd() const { return ukbd_cd.cd_ndevs > 0 ? reinterpret_cast<ukbd_softc*>(ukbd_cd.cd_devs[0]) : nullptr; }
    void explore() {
        usb_bus* bus = &hc->sc->sc_bus;
        bus->needs_explore = 1;
        usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
    }
    void type(std::vector<uint8_t> report) {
        kbd->in_data[KBD_EP].push_back(std::move(report));
        hc->feed();
    }
    // The data of each SET_REPORT the keyboard was sent.
    std::vector<std::vector<uint8_t>> set_reports() const {
        std::vector<std::vector<uint8_t>> v;
        for (size_t i = 0; i < kbd->requests.size(); ++i)
            if (kbd->requests[i].bmRequestType == UT_WRITE_CLASS_INTERFACE && kbd->requests[i].bRequest == UR_SET_REPORT)
                v.push_back(kbd->request_data[i]);
        return v;
    }

    memhc_config cfg;
    std::shared_ptr<model> hub, kbd;
    memhc* hc = nullptr;
    device* hcdev = nullptr;
};

TEST_F(hid_memhc_test, keyboard_behind_a_hub_attaches_types_and_is_unplugged) {
    const std::string& text = hosted::console_text();
    EXPECT_THAT(text, HasSubstr("uhub1 at uhub0 port 1"));
    EXPECT_THAT(text, HasSubstr("uhidev0 at uhub1 port 1 configuration 1 interface 0\n"
                                "uhidev0: vendor 0x0627 product 0x0001, rev 1.10/0.00, addr 3, iclass 3/1\n"
                                "ukbd0 at uhidev0\n"
                                "wskbd0 at ukbd0"));
    EXPECT_EQ(kbd->count(UT_WRITE_CLASS_INTERFACE, UR_SET_IDLE), 1);
    EXPECT_EQ(kbd->count(UT_READ_INTERFACE, UR_GET_DESCRIPTOR), 1) << "the report descriptor";
    EXPECT_EQ(set_reports(), (std::vector<std::vector<uint8_t>>{{0x07}, {0x00}})) << "the LEDs flash";
    ASSERT_NE(ukbd(), nullptr);

    ASSERT_EQ(ukbd_enable(ukbd(), 1), 0);
    type({0x02, 0, 0x04, 0, 0, 0, 0, 0});
    type({0x00, 0, 0x04, 0x05, 0, 0, 0, 0});
    type({0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{
                        {DOWN, 0xe1}, {DOWN, 0x04}, {UP, 0xe1}, {DOWN, 0x05}, {UP, 0x04}, {UP, 0x05}}));
    int leds = WSKBD_LED_CAPS | WSKBD_LED_SCROLL;
    EXPECT_EQ(ukbd_ioctl(ukbd(), KEYBOARD_SET_LEDS, &leds, 0, nullptr), 0);
    hc->feed();
    EXPECT_EQ(set_reports().back(), (std::vector<uint8_t>{0x06}));

    hosted::console_clear();
    hub->unplug(1);
    explore();
    EXPECT_THAT(hosted::console_text(), HasSubstr("uhidev0: at uhub1 port 1 (addr 3) disconnected\n"));
    EXPECT_EQ(ukbd(), nullptr);
    EXPECT_TRUE(wskbd_cd.cd_ndevs == 0 || wskbd_cd.cd_devs[0] == nullptr);
}

TEST_F(hid_memhc_test, console_polling_reads_keys_from_the_bus) {
    ASSERT_EQ(ukbd_enable(ukbd(), 1), 0);
    kbd->in_data[KBD_EP].push_back({0, 0, 0x28, 0, 0, 0, 0, 0});
    kbd->in_data[KBD_EP].push_back({0, 0, 0, 0, 0, 0, 0, 0});
    ukbd_cnpollc(ukbd(), 1);
    int kind = 0, data = 0;
    ukbd_cngetc(ukbd(), &kind, &data);
    EXPECT_EQ(kind, DOWN);
    EXPECT_EQ(data, 0x28);
    ukbd_cngetc(ukbd(), &kind, &data);
    EXPECT_EQ(kind, UP);
    EXPECT_EQ(data, 0x28);
    ukbd_cnpollc(ukbd(), 0);
    EXPECT_TRUE(keys.empty()) << "polled keys go to the console only";
    EXPECT_EQ(hc->sc->sc_bus.use_polling, 0);
    // Interrupt-driven again afterwards.
    type({0, 0, 0x29, 0, 0, 0, 0, 0});
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{DOWN, 0x29}}));
}

// A keyboard the console polled (its interrupt transfer completed while the bus was polled)
// and that is then disabled, or unplugged while enabled, gives its interrupt transfer back
// through the controller before the record is freed: the controller holds none of it after.
TEST_F(hid_memhc_test, a_polled_keyboard_gives_its_transfer_back_when_closed) {
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "disabled");
        ASSERT_NE(ukbd(), nullptr);
        ASSERT_EQ(ukbd_enable(ukbd(), 1), 0);
        // A new key each time (disabling the keyboard let the last one go): its report ends a
        // console read.
        const uint8_t key = unplug ? 0x29 : 0x28;
        kbd->in_data[KBD_EP].push_back({0, 0, key, 0, 0, 0, 0, 0});
        ukbd_cnpollc(ukbd(), 1);
        int kind = 0, data = 0;
        ukbd_cngetc(ukbd(), &kind, &data);
        EXPECT_EQ(kind, DOWN);
        EXPECT_EQ(data, key);
        ukbd_cnpollc(ukbd(), 0);
        int aborts = hc->aborts;
        if (unplug) {
            hub->unplug(1);
            explore();
            EXPECT_EQ(ukbd(), nullptr);
        } else {
            EXPECT_EQ(ukbd_enable(ukbd(), 0), 0);
        }
        EXPECT_EQ(hc->aborts, aborts + 1) << "the controller's abort";
        for (usb_xfer* x : hc->waiting) EXPECT_NE(x->pipe->device->address, kbd->address) << "still held";
    }
}

// A keyboard whose interrupt endpoint stalls inside the first transfer's start: uhidev's
// callback, run before the open returns, clears the halt through the pipe it was given,
// and the keyboard types through the re-armed pipe.
TEST_F(hid_memhc_test, an_endpoint_stalled_in_its_first_start_is_cleared_through_the_pipe) {
    auto kbd2 = model::keyboard();
    kbd2->intr_start_stalls = 1;
    cold = 1;                              // the enumeration's waits are busy ones
    hub->plug(2, kbd2);
    hc->feed();
    explore();
    cold = 0;
    ASSERT_GE(ukbd_cd.cd_ndevs, 2);
    auto* k2 = reinterpret_cast<ukbd_softc*>(ukbd_cd.cd_devs[1]);
    ASSERT_NE(k2, nullptr) << "the second keyboard attached";
    EXPECT_EQ(kbd2->intr_start_stalls, 1) << "its pipe opens when it is enabled";

    ASSERT_EQ(ukbd_enable(k2, 1), 0);
    EXPECT_EQ(kbd2->intr_start_stalls, 0) << "the first start stalled";
    EXPECT_EQ(kbd2->count(UT_WRITE_ENDPOINT, UR_CLEAR_FEATURE), 2) << "the open's clear, then the callback's";
    for (const auto& r : kbd2->requests)
        if (r.bmRequestType == UT_WRITE_ENDPOINT && r.bRequest == UR_CLEAR_FEATURE) {
            EXPECT_EQ(usb_getw(r.wValue), UF_ENDPOINT_HALT);
            EXPECT_EQ(usb_getw(r.wIndex), KBD_EP) << "the interrupt endpoint's halt";
        }
    EXPECT_EQ(kbd2->halted, 0);
    kbd2->in_data[KBD_EP].push_back({0, 0, 0x04, 0, 0, 0, 0, 0});
    hc->feed();
    kbd2->in_data[KBD_EP].push_back({0, 0, 0, 0, 0, 0, 0, 0});
    hc->feed();
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{DOWN, 0x04}, {UP, 0x04}}));
}

// A keyboard plugged in and pulled out, twice, gives back all the kernel memory its attach
// took: wskbd's detach frees the key map and its internal record, and stops the repeat of a
// key held at the unplug before its record is freed.
TEST_F(hid_memhc_test, a_keyboard_plugged_in_and_out_gives_back_its_memory_and_its_repeat) {
    // The bus's event queue (bounded, for a reader of the control device) is emptied first:
    // what it holds is not the keyboard's.
    auto drain_events = [] {
        spl_guard s(IPL_USB);
        usb_event ue;
        while (usb_get_next_event(&ue)) {
        }
    };
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        drain_events();
        const std::map<void*, int> before = live;
        auto kbd2 = model::keyboard();
        cold = 1;                          // the enumeration's waits are busy ones
        hub->plug(2, kbd2);
        hc->feed();
        explore();
        cold = 0;
        ASSERT_GE(wskbd_cd.cd_ndevs, 2);
        auto* ws = reinterpret_cast<wskbd_softc*>(wskbd_cd.cd_devs[1]);
        ASSERT_NE(ws, nullptr);
        ASSERT_TRUE(ws->sc_own_id);
        EXPECT_EQ(live.count(ws->sc_map), 1u) << "the key map";
        EXPECT_EQ(live.count(ws->id), 1u) << "the internal record";
        {
            spl_guard s(IPL_TTY);
            __real__Z11wskbd_inputP6deviceii(&ws->sc_base.me_dv, DOWN, 0x04);   // held: repeats
        }
        ASSERT_TRUE(callout_pending(&ws->sc_repeat_ch));

        watched = ws;
        watched_callout = &ws->sc_repeat_ch;
        watched_freed = watched_pending = false;
        cold = 1;
        hub->unplug(2);
        explore();
        cold = 0;
        watched = nullptr;
        EXPECT_TRUE(watched_freed) << "the keyboard's record went";
        EXPECT_FALSE(watched_pending) << "with its repeat still armed";
        hosted::clock_tick(hz);            // a repeat armed on the freed record would run now
        drain_events();

        std::vector<std::string> left, gone;
        for (const auto& [p, type] : live)
            if (!before.count(p)) left.push_back("type " + std::to_string(type));
        for (const auto& [p, type] : before)
            if (!live.count(p)) gone.push_back("type " + std::to_string(type));
        EXPECT_EQ(left, std::vector<std::string>{}) << "blocks the keyboard left behind";
        EXPECT_EQ(gone, std::vector<std::string>{});
    }
}

// A report descriptor flooding the parser (200 report ids, each with items no parser knows,
// and pushes past the stack's limit) on a keyboard plugged in through the controller: the
// complaints come once for the descriptor, not once per item or per walk, and the device
// attaches with its reports.
TEST_F(hid_memhc_test, a_flood_of_unknown_items_from_a_plugged_device_is_reported_once) {
    auto kbd2 = model::keyboard();
    std::vector<uint8_t> d = kbd2->report_desc;
    for (int id = 1; id <= 200; ++id) {
        // A collection with the id and a one-byte constant input field: the id has a report.
        d.insert(d.end(), {0xa1, 0x01, 0x85, static_cast<uint8_t>(id), 0x75, 0x08, 0x95, 0x01, 0x81, 0x01});
        for (int k = 0; k < 5; ++k) d.insert(d.end(), {0xd0, 0xe4, 0xf8, 0x0c, 0xfe, 0x00, 0x20});
        d.push_back(0xc0);
    }
    for (int i = 0; i < 40; ++i) d.push_back(0xa4);        // Push, past the limit
    kbd2->report_desc = d;
    // The HID descriptor in the configuration gives the report descriptor's new length.
    std::vector<uint8_t>& cd = kbd2->configs[0];
    for (size_t at = 0; at + 9 <= cd.size() && cd[at] != 0; at += cd[at])
        if (cd[at + 1] == UDESC_HID) {
            cd[at + 7] = static_cast<uint8_t>(d.size());
            cd[at + 8] = static_cast<uint8_t>(d.size() >> 8);
        }
    hosted::console_clear();
    cold = 1;                              // the enumeration's waits are busy ones
    hub->plug(2, kbd2);
    hc->feed();
    explore();
    cold = 0;
    const std::string text = hosted::console_text();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const size_t complaints = count("Main bTag=") + count("Global bTag=") + count("Local bTag=") +
                              count("default bType=") + count("Push past");
    EXPECT_EQ(complaints, 1u) << text.substr(0, 2000);
    EXPECT_THAT(text, HasSubstr(": 200 report ids\n"));
    cold = 1;
    hub->unplug(2);
    explore();
    cold = 0;
}

}  // namespace
