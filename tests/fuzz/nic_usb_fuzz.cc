// USB Ethernet adapters (aue, cue, kue, url) under a hostile device on the memory host
// controller. The first byte picks the adapter; it is attached and brought up on its chip
// model's own answers, and then the input decides what the device answers: every control
// request (register reads and writes, EEPROM and PHY words) may stall, fail, come back short
// or with bits flipped; every bulk and interrupt transfer likewise, and receive transfers may
// carry the input's own bytes (lengths, trailers and status words of its choosing). Between
// the device's answers the input runs the driver: frames sent, the bus fed, the driver's
// tasks, time passing (the tick task, the watchdog), down and up, multicast groups, the MTU,
// unplugging. At the end the bus is detached: no transfer record, pipe, task or mbuf may be
// left.
#include "tests/fuzz/fuzz_support.h"

#include "tests/host/dev/usb/ether/aue_model.h"
#include "tests/host/dev/usb/ether/cue_model.h"
#include "tests/host/dev/usb/ether/kue_model.h"
#include "tests/host/dev/usb/ether/url_model.h"

#include "tests/host/support/intr_model.h"

#include "core/kern_clock.h"
#include "dev/usb/if_auereg.h"
#include "dev/usb/if_cuereg.h"
#include "dev/usb/if_kuereg.h"
#include "dev/usb/if_urlreg.h"
#include "net/if.h"

using namespace usbtest;
using namespace usbetest;

namespace {

// Transfers the device never answers end by their timeouts, which the USB core does not yet
// follow with the next queued transfer on the pipe: chosen only with MIRAST_FUZZ_USB_TIMEOUTS.
bool timeouts() {
    static const bool on = getenv("MIRAST_FUZZ_USB_TIMEOUTS") != nullptr;
    return on;
}

template <class Chip>
class usbe_run final : public chip_test<Chip> {
public:
    usbe_run(const cfattach* ca, cfdriver* cd) : chip_test<Chip>(ca, cd) {}
    void TestBody() override {}
    void run(FuzzedDataProvider& in, const char* name);

private:
    void hostile(FuzzedDataProvider& in, Chip& c);
    void op(FuzzedDataProvider& in, Chip& c);
    bool plugged = true;
};

// The device's answers taken over by the input, one transfer at a time.
template <class Chip>
void usbe_run<Chip>::hostile(FuzzedDataProvider& in, Chip& c) {
    model& m = *c.m;
    auto control = m.hook;
    m.hook = [&in, control](model& md, const usb_device_request& req, uint8_t* data, uint32_t& actlen,
                            usbd_status& st) {
        if (in.remaining_bytes() == 0) return control ? control(md, req, data, actlen, st) : false;
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            st = USBD_STALLED;
            actlen = 0;
            return true;
        case 1:
            st = USBD_IOERROR;
            actlen = 0;
            return true;
        case 2: {                          // the chip's answer, cut short
            bool r = control && control(md, req, data, actlen, st);
            if (r && actlen > 0) actlen = in.ConsumeIntegralInRange<uint32_t>(0, actlen - 1);
            return r;
        }
        case 3: {                          // the chip's answer with bits flipped
            bool r = control && control(md, req, data, actlen, st);
            if (r && (req.bmRequestType & UT_READ) && actlen > 0)
                for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; --n)
                    data[in.ConsumeIntegralInRange<uint32_t>(0, actlen - 1)] ^= in.ConsumeIntegral<uint8_t>();
            return r;
        }
        case 4: {                          // a read answered with the input's bytes
            if (!(req.bmRequestType & UT_READ)) break;
            uint32_t want = usb_getw(req.wLength);
            std::vector<uint8_t> b = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<uint32_t>(0, want));
            memcpy(data, b.data(), b.size());
            actlen = uint32_t(b.size());
            st = USBD_NORMAL_COMPLETION;
            return true;
        }
        default:
            break;
        }
        return control ? control(md, req, data, actlen, st) : false;
    };
    auto bulk = m.data_hook;
    m.data_hook = [&in, bulk](model& md, uint8_t ep, uint8_t* data, uint32_t len, uint32_t& actlen,
                              usbd_status& st) {
        if (in.remaining_bytes() == 0) return bulk ? bulk(md, ep, data, len, actlen, st) : false;
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            st = USBD_STALLED;
            actlen = 0;
            return true;
        case 1:
            st = USBD_IOERROR;
            actlen = 0;
            return true;
        case 2:                            // never answered: the transfer's timeout or abort ends it
            if (!timeouts()) break;
            return false;
        case 3: {                          // the chip's answer, cut short
            bool r = bulk && bulk(md, ep, data, len, actlen, st);
            if (r && actlen > 0) actlen = in.ConsumeIntegralInRange<uint32_t>(0, actlen - 1);
            return r;
        }
        case 4: {                          // the chip's answer with bits flipped
            bool r = bulk && bulk(md, ep, data, len, actlen, st);
            if (r && ue_is_in(ep) && actlen > 0)
                for (int n = in.ConsumeIntegralInRange<int>(1, 3); n > 0; --n)
                    data[in.ConsumeIntegralInRange<uint32_t>(0, actlen - 1)] ^= in.ConsumeIntegral<uint8_t>();
            return r;
        }
        case 5:
        case 6: {                          // an IN transfer carrying the input's bytes
            if (!ue_is_in(ep)) break;
            std::vector<uint8_t> b = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<uint32_t>(0, len));
            memcpy(data, b.data(), b.size());
            actlen = uint32_t(b.size());
            st = USBD_NORMAL_COMPLETION;
            return true;
        }
        default:
            break;
        }
        return bulk ? bulk(md, ep, data, len, actlen, st) : false;
    };
}

template <class Chip>
void usbe_run<Chip>::op(FuzzedDataProvider& in, Chip& c) {
    if (this->ifp == nullptr) return;
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
    case 0:
    case 1: {                              // a frame out, of any length the interface takes
        int len = in.ConsumeIntegralInRange<int>(14, 1514);
        if (this->ifp->if_snd.ifq_len < this->ifp->if_snd.ifq_maxlen)
            this->send(test_frame(peer_mac, len, in.ConsumeIntegral<uint8_t>()));
        break;
    }
    case 2: {                              // a frame from the wire, framed by the chip
        int len = in.ConsumeIntegralInRange<int>(0, 1600);
        c.wire_in.push_back(test_frame(Chip::station, std::max(len, 14), in.ConsumeIntegral<uint8_t>()));
        break;
    }
    case 3:
        this->feed();
        break;
    case 4:
        this->run_tasks();
        break;
    case 5:                                // time passes: the tick task, the watchdog
        hosted::clock_tick(in.ConsumeIntegralInRange<int>(1, 2 * hz));
        this->run_tasks();
        break;
    case 6:
        (void)this->set_flags(0, IFF_UP);
        (void)this->set_flags(IFF_UP, 0);
        break;
    case 7: {
        mac g = {0x01, 0x00, 0x5e, 0x00, in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>()};
        (void)this->multi(in.ConsumeBool() ? SIOCADDMULTI : SIOCDELMULTI, g);
        break;
    }
    case 8:
        (void)this->set_flags(in.ConsumeBool() ? IFF_PROMISC : 0, in.ConsumeBool() ? IFF_PROMISC : 0);
        break;
    case 9:
        (void)this->set_mtu(in.ConsumeIntegralInRange<int>(0, 2000));
        break;
    case 10:
        this->softnet();
        break;
    case 11:                               // pulled out
        if (plugged && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
            plugged = false;
            this->unplug();
        }
        break;
    }
}

template <class Chip>
void usbe_run<Chip>::run(FuzzedDataProvider& in, const char* name) {
    this->SetUp();
    if constexpr (std::is_same_v<Chip, kue_model>) kue_firmware_image = &kue_shipped_firmware;
    fuzz::check_chip_fixture(name);
    Chip& c = this->chip();
    if constexpr (requires { c.phy().set_link(true); }) c.phy().set_link(true);
    else if constexpr (requires { c.phy.set_link(true); }) c.phy.set_link(true);
    bool attached = false;
    fuzz::guarded(name, [&] { attached = this->attach(c.m) != nullptr && this->ifp != nullptr; });
    if (attached) fuzz::guarded(name, [&] { this->bring_up(); });
    hosted::console_clear();
    fuzz::check_chip_fixture(name);
    if (attached) {
        hostile(in, c);
        for (int n = 0; n < 32 && in.remaining_bytes() > 0 && this->ifp != nullptr; ++n)
            if (!fuzz::guarded(name, [&] { op(in, c); })) break;
    }
    fuzz::guarded(name, [&] { this->TearDown(); });
    if constexpr (std::is_same_v<Chip, kue_model>) kue_firmware_image = &kue_shipped_firmware;
    hosted::console_clear();
    fuzz::check_chip_fixture(name);
    if (device_list.first != nullptr) fuzz::fault(name, std::string("a device left after detach: ") + device_list.first->dev_name);
}

template <class Chip>
void run_adapter(FuzzedDataProvider& in, const char* name, const cfattach* ca, cfdriver* cd) {
    auto r = std::make_unique<usbe_run<Chip>>(ca, cd);
    r->run(in, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_machine();
    if (size == 0) return 0;
    // Nothing here claims ports, but the machine logs every port write (the interrupt
    // controller's masks at each clock tick): the log starts empty for every input, so that
    // a long run does not grow it without end.
    hosted::ports_reset();
    FuzzedDataProvider in(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: run_adapter<aue_model>(in, "aue", &aue_ca, &aue_cd); break;
    case 1: run_adapter<cue_model>(in, "cue", &cue_ca, &cue_cd); break;
    case 2: run_adapter<kue_model>(in, "kue", &kue_ca, &kue_cd); break;
    case 3: run_adapter<url_model>(in, "url", &url_ca, &url_cd); break;
    }
    return 0;
}
