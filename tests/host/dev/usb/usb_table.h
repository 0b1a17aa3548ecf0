// The first rows of a configuration table over the memory host controller, for tests that
// attach real class drivers: row 0 the controller, row 1 its bus, row 2 the root hub and row
// 3 hubs behind hubs; drivers at hubs use at_hubs with the USB locators.
#pragma once

#include "tests/host/support/hosted.h"

#include "core/autoconf.h"
#include "core/malloc.h"
#include "core/subr_autoconf.h"
#include "dev/usb/uhub.h"
#include "dev/usb/usbvar.h"
#include "tests/host/dev/usb/usb_memhc.h"

namespace usbtest {

inline constexpr int16_t at_hubs[] = {2, 3, -1};
inline constexpr int any_usb_locs[] = {-1, -1, -1, -1, -1, -1};
inline constexpr const char* const usb_locnames[] = {"port", "configuration", "interface", "vendor", "product",
                                                     "release", nullptr};
inline constexpr int no_locs[] = {LOC_ANY};
inline constexpr const char* const no_names[] = {nullptr};

// Forgets the units of the drivers (the core's and `more`) and fills rows 0-3.
inline void core_rows(cfdata* table, std::initializer_list<cfdriver*> more) {
    static constexpr int16_t none[] = {-1};
    static constexpr int16_t at_memhc[] = {0, -1};
    static constexpr int16_t at_usb[] = {1, -1};
    auto forget = [](cfdriver* cd) {
        if (cd->cd_devs != nullptr) free(cd->cd_devs, M_DEVBUF);
        cd->cd_devs = nullptr;
        cd->cd_ndevs = 0;
    };
    for (cfdriver* cd : {&memhc_cd, &usb_cd, &uhub_cd}) forget(cd);
    for (cfdriver* cd : more) forget(cd);
    table[0] = {&memhc_ca, &memhc_cd, 0, FSTATE_STAR, no_locs, 0, none, no_names};
    table[1] = {&usb_ca, &usb_cd, 0, FSTATE_STAR, no_locs, USB_CF_EXPLORE_COLD, at_memhc, no_names};
    table[2] = {&uhub_ca, &uhub_cd, 0, FSTATE_STAR, no_locs, 0, at_usb, no_names};
    table[3] = {&uhub_uhub_ca, &uhub_cd, 0, FSTATE_STAR, any_usb_locs, 0, at_hubs, usb_locnames};
}

}  // namespace usbtest
