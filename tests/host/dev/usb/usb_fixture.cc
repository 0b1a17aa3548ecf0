// The configuration table and fixture of usb_fixture.h.
#include "tests/host/dev/usb/usb_fixture.h"

#include "core/autoconf.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/usb/uhub.h"
#include "dev/usb/usbdi.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"

namespace {

// Supplies the autoconfiguration table, small test drivers and kernel hooks that let USB tests
// attach and detach devices on the host. SetUp rebuilds the table and clears state shared between
// tests; attach then starts at the root with row 0, and the parent lists lead from the controller
// to the bus, the hubs and the test drivers, which write to driver_log. TearDown detaches a
// controller that is still attached.
uint64_t delay_us;

void log_attach(device* self) { usbtest::driver_log().push_back(std::string(self->dev_name) + " attach"); }
int log_detach(device* self, int) {
    usbtest::driver_log().push_back(std::string(self->dev_name) + " detach");
    return 0;
}
void test_attach(device*, device* self, void*) {
    printf("\n");
    log_attach(self);
}

int utest_match(device*, cfdata*, void* aux) {
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    return uaa->iface == nullptr ? uaa->matchlvl : 0;
}
int uif_match(device*, cfdata*, void* aux) {
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    if (uaa->iface == nullptr) return 0;
    uint8_t cls = uaa->iface->idesc->bInterfaceClass;
    return cls == usbtest::test_iface_class || cls == usbtest::claim_iface_class ? UMATCH_IFACECLASS : 0;
}
void uif_attach(device* parent, device* self, void* aux) {
    auto* uaa = static_cast<usb_attach_arg*>(aux);
    // Claims the later interfaces by clearing their entries in the caller's array: of interfaces
    // 0, 1 and 2, a claim by 1 clears 2 and leaves 0. Entries may already be null, hence the test
    // before index is read.
    if (uaa->iface->idesc->bInterfaceClass == usbtest::claim_iface_class)
        for (int i = 0; i < uaa->nifaces; ++i)
            if (uaa->ifaces[i] != nullptr && uaa->ifaces[i]->index > uaa->iface->index) uaa->ifaces[i] = nullptr;
    test_attach(parent, self, aux);
}
int ugen_match(device*, cfdata*, void* aux) { return static_cast<usb_attach_arg*>(aux)->usegeneric ? UMATCH_GENERIC : 0; }

struct test_softc {
    device sc_dev;
};
constexpr cfattach utest_ca = {sizeof(test_softc), utest_match, test_attach, log_detach, nullptr};
constexpr cfattach uif_ca = {sizeof(test_softc), uif_match, uif_attach, log_detach, nullptr};
constexpr cfattach ugen_ca = {sizeof(test_softc), ugen_match, test_attach, log_detach, nullptr};
cfdriver utest_cd = {nullptr, "utest", DV_DULL, 0};
cfdriver uif_cd = {nullptr, "uif", DV_DULL, 0};
cfdriver ugen_cd = {nullptr, "ugen", DV_DULL, 0};

// Parent lists hold row numbers of config_table and end with -1: 0 is memhc, 1 the bus, 2 and 3
// the two hub rows. Moving a row means changing these too.
constexpr int16_t none[] = {-1};
constexpr int16_t at_memhc[] = {0, -1};
constexpr int16_t at_usb[] = {1, -1};
constexpr int16_t at_hubs[] = {2, 3, -1};
constexpr int no_locs[] = {LOC_ANY};
constexpr const char* const no_names[] = {nullptr};
constexpr int any_usb_locs[] = {-1, -1, -1, -1, -1, -1};
// Values stand in the order of usb_locnames, so vendor and product are the fourth and fifth; -1
// leaves a locator open.
constexpr int utest_locs[] = {-1, -1, -1, usbtest::test_vendor, usbtest::test_product, -1};
constexpr const char* const usb_locnames[] = {"port", "configuration", "interface", "vendor", "product", "release",
                                              nullptr};

// Unit tables from an earlier test are freed and the rows written afresh, so unit numbers start at
// 0 again.
void reset_table() {
    cfdriver* cds[] = {&usbtest::memhc_cd, &usb_cd, &uhub_cd, &utest_cd, &uif_cd, &ugen_cd};
    for (cfdriver* cd : cds) {
        if (cd->cd_devs != nullptr) free(cd->cd_devs, M_DEVBUF);
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    }
    config_table[0] = {&usbtest::memhc_ca, &usbtest::memhc_cd, 0, FSTATE_STAR, no_locs, 0, none, no_names};
    config_table[1] = {&usb_ca, &usb_cd, 0, FSTATE_STAR, no_locs, USB_CF_EXPLORE_COLD, at_memhc, no_names};
    config_table[2] = {&uhub_ca, &uhub_cd, 0, FSTATE_STAR, no_locs, 0, at_usb, no_names};
    config_table[3] = {&uhub_uhub_ca, &uhub_cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
    config_table[4] = {&utest_ca, &utest_cd, 0, FSTATE_STAR, utest_locs, 0, at_hubs, usb_locnames};
    config_table[5] = {&uif_ca, &uif_cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
    config_table[6] = {&ugen_ca, &ugen_cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
    config_table[7] = {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr};
}

}  // namespace

// The linker's wrap option sends calls of delay(unsigned int) here under this mangled name, so
// waits are added up and take no time.
extern "C" void __wrap__Z5delayj(uint32_t usec) { delay_us += usec; }

cfdata config_table[8];
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}

namespace usbtest {

std::vector<std::string>& driver_log() {
    static std::vector<std::string> log;
    return log;
}
uint64_t delay_total() { return delay_us; }

std::vector<std::string> console_lines_with(const std::string& part) {
    std::vector<std::string> v;
    const std::string& text = hosted::console_text();
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.find(part) != std::string::npos) v.push_back(line);
        // A last line without a newline has been checked by now; text that ends in one stops the
        // loop at its size and adds no empty line.
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return v;
}

void usb_fixture::SetUp() {
    if (kmem_map == nullptr) kmem_map_init();
    reset_table();
    device_list.init();
    hosted::intr_reset();
    hosted::clock_start();
    cold = 1;
    delay_us = 0;
    driver_log().clear();
    (void)events();
    hosted::console_clear();
}

void usb_fixture::TearDown() {
    if (hcdev != nullptr) detach();
    cold = 0;
}

memhc* usb_fixture::attach(memhc_config& cfg) {
    // The root call passes no argument, so the configuration travels through memhc_next and must
    // be set first.
    memhc_next = &cfg;
    hcdev = config_root_found("memhc", nullptr);
    EXPECT_NE(hcdev, nullptr);
    hc = reinterpret_cast<memhc_softc*>(hcdev)->hc;
    return hc;
}

void usb_fixture::detach() {
    // The bus goes before its controller, and the leak counts are read in between, while hc is
    // still valid. A null usbctl means there is no bus device to detach.
    if (bus()->usbctl != nullptr) {
        EXPECT_EQ(config_detach(bus()->usbctl, DETACH_FORCE), 0);
        bus()->usbctl = nullptr;
    }
    EXPECT_EQ(hc->xfers_live, 0) << "transfer records left";
    EXPECT_EQ(hc->pipes_live, 0) << "pipes left";
    EXPECT_EQ(config_detach(hcdev, DETACH_FORCE), 0);
    hcdev = nullptr;
    hc = nullptr;
}

usb_softc* usb_fixture::usb() const { return reinterpret_cast<usb_softc*>(bus()->usbctl); }

void usb_fixture::explore() {
    bus()->needs_explore = 1;
    usb_discover(usb());
}

std::vector<usb_event> usb_fixture::events() {
    std::vector<usb_event> v;
    // Holds USB interrupts off while the queue is emptied.
    spl_guard s(IPL_USB);
    usb_event ue;
    while (usb_get_next_event(&ue)) v.push_back(ue);
    return v;
}

}  // namespace usbtest
