// What the MII layer and the PHY drivers use of the rest of the kernel, in one place: the
// callouts, autoconfiguration, interface media and messages, and the names under which the
// PHY code knows them where those differ from the owners' names.
//
// Rules:
// - Nothing here holds state; the PHY code includes this header instead of reaching into the
//   owners' headers one by one.
#pragma once

#include <cstdint>

#include "arch/i386/clock.h"               // delay
#include "arch/i386/intr.h"                // spl_raise, spl_restore, IPL_NET
#include "core/callout.h"                  // callout_init, callout_reset, callout_stop
#include "core/kern_clock.h"               // hz
#include "core/kprintf.h"                  // printf, panic
#include "core/sleep.h"                    // timed_sleep
#include "core/subr_autoconf.h"            // device, cfdata, config_found, config_detach
#include "include/sys/errno.h"
#include "net/if.h"
#include "net/if_media.h"                  // ifmedia_add, ifmedia_baudrate, ifmedia_delete_instance
#include "net/if_var.h"                    // ifnet
#include "net/route.h"                     // rt_ifmsg

// Media subtypes, options and status bits of Ethernet media words that the interface-media
// header leaves to the drivers.
constexpr uint32_t IFM_MANUAL = 1;
constexpr uint32_t IFM_10_T = 3;
constexpr uint32_t IFM_10_2 = 4;
constexpr uint32_t IFM_10_5 = 5;
constexpr uint32_t IFM_100_TX = 6;
constexpr uint32_t IFM_100_FX = 7;
constexpr uint32_t IFM_100_T4 = 8;
constexpr uint32_t IFM_1000_SX = 11;
constexpr uint32_t IFM_1000_T = 16;
constexpr uint32_t IFM_HPNA_1 = 17;
constexpr uint32_t IFM_FDX = 0x00100000;   // full duplex
constexpr uint32_t IFM_ETH_MASTER = 0x00000100;   // 1000BASE-T master role
constexpr uint32_t IFM_LOOP = 0x08000000;  // loopback
constexpr uint32_t IFM_AVALID = 0x1;       // status: the active bit is meaningful
constexpr uint32_t IFM_ACTIVE = 0x2;       // status: the link is up
constexpr uint32_t IFM_IMASK = 0xf0000000; // bits 28-31: PHY instance

constexpr uint32_t ifm_make_word(uint32_t type, uint32_t subtype, uint32_t options, int inst) {
    return type | subtype | options | (static_cast<uint32_t>(inst) << IFM_INST_SHIFT);
}
static_assert(ifm_make_word(IFM_ETHER, IFM_100_TX, IFM_FDX, 1) == 0x10100026);

// The interface's link state and line speed, as the PHY reports them.
inline int32_t& mii_ifp_link_state(ifnet* ifp) { return ifp->if_data.ifi_link_state; }
inline uint64_t& mii_ifp_baudrate(ifnet* ifp) { return ifp->if_data.ifi_baudrate; }
inline bool mii_ifp_up(const ifnet* ifp) { return (if_flags_of(ifp) & IFF_UP) != 0; }

// Whether a device is still active (not being detached).
inline bool mii_dev_active(const device* dev) { return (dev->dev_flags & DVF_ACTIVE) != 0; }
// The configuration name of a device's driver ("ex", "url", ...).
inline const char* mii_dev_driver_name(const device* dev) {
    return dev->dev_cfdata != nullptr && dev->dev_cfdata->cf_driver != nullptr
               ? dev->dev_cfdata->cf_driver->cd_name : "";
}
