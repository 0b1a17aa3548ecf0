// USB HID under a hostile device: a keyboard, a mouse or a composite device (keyboard, mouse
// and a vendor report behind report ids), picked by the first byte, on the memory host
// controller, directly on a root port or behind a hub. The input mangles its device and
// configuration descriptors and its report descriptor (or replaces the report descriptor
// outright), decides whether control requests stall or fail, and then drives it: interrupt
// reports of any length and content (the report id byte among them), stalls and errors on
// the interrupt pipe, enable and disable, LEDs, console polling, time passing (debounce and
// repeat callouts), the device pulled, its port disabled, or plugged in again. Enumeration, uhidev, ukbd and
// wskbd attach over it (as the console keyboard when the input says so). At the end the bus
// is detached and no transfer record, pipe or device may be left.
#include "tests/fuzz/fuzz_support.h"

#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"
#include "tests/host/support/sched.h"

#include "core/autoconf.h"
#include "core/malloc.h"
#include "core/proc.h"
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

extern "C" {
void __wrap__Z5delayj(uint32_t) {}
}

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

using bytes = std::vector<uint8_t>;

// A three-button mouse with a wheel: buttons, X, Y and wheel as signed bytes.
const bytes mouse_report_desc = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
    0x81, 0x06, 0xc0, 0xc0,
};

// Report id 1 a keyboard (modifiers, a reserved byte, LEDs out, six key codes), id 2 a mouse
// (three buttons, X and Y), id 3 a vendor feature report of four bytes.
const bytes composite_report_desc = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05,
    0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01,
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,
    0xc0,
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x02, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x02,
    0x81, 0x06, 0xc0, 0xc0,
    0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x85, 0x03, 0x09, 0x02, 0x15, 0x00, 0x26, 0xff, 0x00,
    0x75, 0x08, 0x95, 0x04, 0xb1, 0x02, 0xc0,
};

// A HID device of one interface (class 3, the subclass and protocol given) with one
// interrupt IN endpoint 0x81 of maxpacket bytes, answering report_desc.
std::shared_ptr<model> hid_device(uint16_t product, uint8_t subclass, uint8_t protocol, uint8_t maxpacket,
                                  const bytes& report_desc) {
    auto m = model::device(0x1209, product, 0x0100, {{UICLASS_HID, subclass, protocol, {{UE_DIR_IN | 1, UE_INTERRUPT}}}});
    m->name = "hid";
    m->report_desc = report_desc;
    // The configuration as a HID device has it: the HID descriptor between the interface and
    // its endpoint, the endpoint's size and interval a HID device's.
    bytes& cd = m->configs[0];
    bytes rebuilt(cd.begin(), cd.begin() + 9 + 9);
    auto rl = static_cast<uint16_t>(report_desc.size());
    bytes hid{9, UDESC_HID, 0x11, 0x01, 0, 1, UDESC_REPORT, uint8_t(rl), uint8_t(rl >> 8)};
    rebuilt.insert(rebuilt.end(), hid.begin(), hid.end());
    bytes ep{7, UDESC_ENDPOINT, UE_DIR_IN | 1, UE_INTERRUPT, maxpacket, 0, 10};
    rebuilt.insert(rebuilt.end(), ep.begin(), ep.end());
    fix_total_length(rebuilt);
    cd = rebuilt;
    return m;
}

class hid_run {
public:
    void run(FuzzedDataProvider& in);

private:
    void setup();
    void attach();
    void teardown();
    void mangle(FuzzedDataProvider& in, bytes& b, int max_edits);
    void hostile(FuzzedDataProvider& in);
    void op(FuzzedDataProvider& in);
    void explore() {
        if (hc == nullptr) return;
        usb_bus* bus = &hc->sc->sc_bus;
        // As at attach: cold, so that the hub's and the keyboard's waits are busy waits here.
        cold = 1;
        bus->needs_explore = 1;
        usb_discover(reinterpret_cast<usb_softc*>(bus->usbctl));
        cold = 0;
    }
    ukbd_softc* ukbd() const {
        return ukbd_cd.cd_ndevs > 0 ? reinterpret_cast<ukbd_softc*>(ukbd_cd.cd_devs[0]) : nullptr;
    }
    uhidev_softc* uhidev() const {
        return uhidev_cd.cd_ndevs > 0 ? reinterpret_cast<uhidev_softc*>(uhidev_cd.cd_devs[0]) : nullptr;
    }
    // The hub the device hangs on: the root hub's model or the hub's.
    model& parent() { return behind_hub ? *hub : cfg.root; }

    memhc_config cfg;
    std::shared_ptr<model> dev, hub;
    memhc* hc = nullptr;
    device* hcdev = nullptr;
    bool behind_hub = false, plugged = false;
};

void hid_run::setup() {
    if (kmem_map == nullptr) kmem_map_init();
    core_rows(config_table, {&uhidev_cd, &ukbd_cd, &wskbd_cd});
    config_table[4] = {&uhidev_ca, &uhidev_cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
    config_table[5] = {&ukbd_ca, &ukbd_cd, 0, FSTATE_STAR, uhidev_locs, 0, at_uhidev, uhidev_locnames};
    config_table[6] = {&wskbd_ca, &wskbd_cd, 0, FSTATE_STAR, wskbd_locs, 0, at_ukbd, wskbd_locnames};
    config_table[7] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
    device_list.init();
    hosted::intr_reset();
    hosted::clock_start();
    hosted::sched_reset();
    hosted::console_clear();
    ukbd_is_console = 0;
}

// The controller and everything on it, attached cold as at boot.
void hid_run::attach() {
    cold = 1;
    if (behind_hub) {
        hub = model::hub(4);
        cfg.root.plug(1, hub);
        hub->plug(2, dev);
    } else {
        cfg.root.plug(1, dev);
    }
    plugged = true;
    memhc_next = &cfg;
    hcdev = config_root_found("memhc", nullptr);
    if (hcdev != nullptr) {
        hc = reinterpret_cast<memhc_softc*>(hcdev)->hc;
        hc->feed();                        // the hubs' reports of the plugging
    }
    cold = 0;
}

void hid_run::teardown() {
    if (hcdev == nullptr) return;
    if (plugged) {
        parent().unplug(behind_hub ? 2 : 1);
        plugged = false;
        explore();
    }
    usb_bus* bus = &hc->sc->sc_bus;
    if (config_detach(bus->usbctl, DETACH_FORCE) != 0) fuzz::fault("hid", "the bus did not detach");
    bus->usbctl = nullptr;
    if (hc->xfers_live != 0) fuzz::fault("hid", std::to_string(hc->xfers_live) + " transfer records left");
    if (hc->pipes_live != 0) fuzz::fault("hid", std::to_string(hc->pipes_live) + " pipes left");
    if (config_detach(hcdev, DETACH_FORCE) != 0) fuzz::fault("hid", "the controller did not detach");
    hcdev = nullptr;
    hc = nullptr;
}

// A few bytes of b overwritten, and maybe its end cut off.
void hid_run::mangle(FuzzedDataProvider& in, bytes& b, int max_edits) {
    for (int n = in.ConsumeIntegralInRange<int>(0, max_edits); n > 0 && !b.empty(); --n)
        b[in.ConsumeIntegralInRange<size_t>(0, b.size() - 1)] = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0 && !b.empty()) b.resize(in.ConsumeIntegralInRange<size_t>(0, b.size()));
}

// The device's descriptors and control answers taken over by the input.
void hid_run::hostile(FuzzedDataProvider& in) {
    model& m = *dev;
    mangle(in, m.ddesc, 2);
    for (auto& c : m.configs) mangle(in, c, 3);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:                                // the input's own report descriptor
        m.report_desc = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 160));
        break;
    case 1: {                              // items inserted into the device's
        for (int n = in.ConsumeIntegralInRange<int>(1, 4); n > 0; --n) {
            bytes item = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 5));
            size_t at = in.ConsumeIntegralInRange<size_t>(0, m.report_desc.size());
            m.report_desc.insert(m.report_desc.begin() + long(at), item.begin(), item.end());
        }
        break;
    }
    case 2:
        mangle(in, m.report_desc, 6);
        break;
    default:
        break;
    }
    if (in.ConsumeBool()) m.strings[in.ConsumeIntegralInRange<int>(0, 3)] = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 12));
    m.hook = [&in](model& md, const usb_device_request& req, uint8_t* data, uint32_t& actlen, usbd_status& st) {
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            st = USBD_STALLED;
            return true;
        case 1:
            st = USBD_IOERROR;
            return true;
        case 2: {                          // the report descriptor, cut short
            if (req.bmRequestType != UT_READ_INTERFACE || req.bRequest != UR_GET_DESCRIPTOR ||
                usb_getw(req.wValue) >> 8 != UDESC_REPORT)
                return false;
            uint32_t len = std::min<uint32_t>(usb_getw(req.wLength), uint32_t(md.report_desc.size()));
            actlen = len == 0 ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, len - 1);
            if (actlen != 0) memcpy(data, md.report_desc.data(), actlen);
            st = USBD_NORMAL_COMPLETION;
            return true;
        }
        default:
            return false;
        }
    };
    // Interrupt transfers: mostly the queued report, sometimes a stall or an error.
    m.data_hook = [&in](model& md, uint8_t ep, uint8_t*, uint32_t, uint32_t& actlen, usbd_status& st) {
        if (md.in_data[ep].empty()) return false;
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            md.in_data[ep].pop_front();
            md.halted |= static_cast<uint16_t>(1u << ue_get_addr(ep));
            actlen = 0;
            st = USBD_STALLED;
            return true;
        case 1:
            md.in_data[ep].pop_front();
            actlen = 0;
            st = USBD_IOERROR;
            return true;
        default:
            return false;
        }
    };
}

void hid_run::op(FuzzedDataProvider& in) {
    int pick = in.ConsumeIntegralInRange<int>(0, 11);
    if (getenv("MIRAST_FUZZ_TRACE") != nullptr) {
        fprintf(stderr, "%s-- op %d\n", hosted::console_text().c_str(), pick);
        hosted::console_clear();
    }
    switch (pick) {
    case 0:
    case 1:
    case 2: {                              // a report on the interrupt pipe
        uint8_t ep = uhidev() != nullptr && uhidev()->sc_ep_addr != 0 ? uhidev()->sc_ep_addr : UE_DIR_IN | 1;
        bytes r = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24));
        dev->in_data[ep].push_back(r);
        if (hc != nullptr) hc->feed();
        break;
    }
    case 3:                                // the keyboard enabled or disabled
        if (ukbd() != nullptr) (void)ukbd_enable(ukbd(), in.ConsumeBool());
        break;
    case 4: {                              // LEDs through the keyboard layer's ioctl
        if (ukbd() == nullptr) break;
        int leds = in.ConsumeIntegral<uint8_t>();
        (void)ukbd_ioctl(ukbd(), in.ConsumeBool() ? KEYBOARD_SET_LEDS : KEYBOARD_GET_LEDS, &leds, 0, nullptr);
        if (hc != nullptr) hc->feed();
        break;
    }
    case 5: {                              // the console polls the bus for a while
        if (ukbd() == nullptr) break;
        ukbd_softc* kbd = ukbd();
        ukbd_cnpollc(kbd, 1);
        for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
            if (in.ConsumeBool()) {
                uint8_t ep = uhidev()->sc_ep_addr != 0 ? uhidev()->sc_ep_addr : UE_DIR_IN | 1;
                dev->in_data[ep].push_back(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 16)));
            }
            if (uhidev()->sc_iface != nullptr) usbd_dopoll(uhidev()->sc_iface);
        }
        ukbd_cnpollc(kbd, 0);
        break;
    }
    case 6:                                // time passes: debounce, key repeat, timeouts
        for (int n = in.ConsumeIntegralInRange<int>(1, 60); n > 0; --n) hosted::clock_tick(1);
        break;
    case 7:                                // the device pulled out
        if (plugged) {
            parent().unplug(behind_hub ? 2 : 1);
            plugged = false;
            explore();
        }
        break;
    case 8:                                // its port disabled by an error
        if (plugged) {
            parent().port_error(behind_hub ? 2 : 1);
            explore();
        }
        break;
    case 9:                                // plugged in again
        if (!plugged) {
            parent().plug(behind_hub ? 2 : 1, dev);
            plugged = true;
            if (hc != nullptr) hc->feed();
            explore();
        }
        break;
    case 10:
        if (hc != nullptr) hc->feed();
        break;
    case 11:
        explore();
        break;
    }
}

void hid_run::run(FuzzedDataProvider& in) {
    setup();
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        dev = model::keyboard();
        break;
    case 1:
        dev = hid_device(0x0002, 1, 2, 4, mouse_report_desc);
        break;
    default:
        dev = hid_device(0x0003, 0, 0, 9, composite_report_desc);
        break;
    }
    behind_hub = in.ConsumeBool();
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) ukbd_is_console = 1;
    hostile(in);
    // Everything runs in a process, which sleeps where the kernel sleeps; while it sleeps,
    // the clock ticks, so that timeouts end the waits.
    bool finished = false;
    proc* p = hosted::proc_make(41);
    hosted::proc_spawn(p, [&] {
        bool alive = fuzz::guarded("hid attach", [&] { attach(); });
        if (alive && hc != nullptr)
            for (int n = 0; n < 32 && in.remaining_bytes() > 0; ++n)
                if (!fuzz::guarded("hid", [&] { op(in); })) break;
        fuzz::guarded("hid detach", [&] { teardown(); });
        finished = true;
    });
    for (int tick = 0; !finished; ++tick) {
        hosted::sched_run();
        if (finished) break;
        if (tick == 60000)
            fuzz::fault("hid", std::string("a wait that no timeout ends: ") + (p->p_wmesg != nullptr ? p->p_wmesg : "?"));
        hosted::clock_tick(1);
    }
    // A console keyboard that went away leaves the keyboard layer's console record behind
    // it, as at a real unplug; the next input starts without one.
    ukbd_is_console = 0;
    hosted::console_clear();
    fuzz::check_fixture("hid");
    if (device_list.first != nullptr) fuzz::fault("hid", std::string("a device left after detach: ") + device_list.first->dev_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_machine();
    FuzzedDataProvider in(data, size);
    auto r = std::make_unique<hid_run>();
    r->run(in);
    return 0;
}
