// The MB86960 core: the Ethernet controller of the AT-1700 and FMV-18x boards. The chip
// keeps received frames in its own buffer, drained word by word through the buffer memory
// port, and has a transmit buffer in two halves: frames (each behind a length word) are
// written into one half while the chip sends the other. A bus front end maps the ports,
// fills the record's bus fields and hooks, calls mb86960_attach and mb86960_config, and
// establishes mb86960_intr at IPL_NET.
//
// Rules:
// - Everything that touches the chip runs at IPL_NET; the bank behind ports 8-15 is left
//   on the buffer memory port while the controller runs.
// - The multicast filter is written only while neither half holds frames: switching banks
//   with the controller stopped flushes the transmit buffer. Until then the interface stays
//   output-active and the change waits as pending.
// - Counts read from the chip are clamped to what the driver handed it: the frame counts of
//   the halves never go below 0; the interrupt and receive loops are bounded per call.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/subr_autoconf.h"
#include "dev/nic/mb86960reg.h"
#include "net/if_ether.h"
#include "net/if_media.h"

struct ifmediareq;

// Status bits.
enum : int { MB86960_STAT_ENABLED = 0x01, MB86960_STAT_ATTACHED = 0x02 };
// Chip types.
enum : int32_t { MB86960_TYPE_86960 = 0, MB86960_TYPE_86965 = 1 };

constexpr int MB86960_RX_FRAMES = 960;     // frames one receive pass takes, and drain attempts
constexpr int MB86960_INTR_ROUNDS = 16;    // status rounds one interrupt call serves
constexpr int MB86960_TXLEN_MIN = ETHER_MIN_FRAMELEN;      // a transmit entry's smallest frame
constexpr int MB86960_TXROOM = 1516;       // room one more frame may need (length word included)

struct mb86960_softc {                     // fields in this order; front ends append theirs
    device sc_dev;
    ethercom sc_ec;
    ifmedia sc_media;
    bus_space_tag sc_bst;
    bus_space_handle sc_bsh;
    int32_t type;                          // MB86960_TYPE_*
    uint8_t proto_dlcr4, proto_dlcr5, proto_dlcr6, proto_dlcr7, proto_bmpr13;
    void (*init_card)(mb86960_softc* sc);  // at the start of mb86960_init
    void (*stop_card)(mb86960_softc* sc);  // at the end of mb86960_stop
    uint16_t txb_size;                     // bytes in one half
    uint16_t txb_free;                     // free bytes in the half being filled
    uint8_t txb_count;                     // frames in the half being filled
    uint8_t txb_sched;                     // frames in the half being sent
    uint8_t filter_change;                 // a multicast filter waits for an idle transmitter
    uint8_t filter[8];
    uint8_t sc_enaddr[ETHER_ADDR_LEN];
    int sc_stat;                           // MB86960_STAT_*
    // Power and media hooks; no front end of this system sets them.
    int (*sc_enable)(mb86960_softc* sc);
    void (*sc_disable)(mb86960_softc* sc);
    int (*sc_mediachange)(mb86960_softc* sc);
    void (*sc_mediastatus)(mb86960_softc* sc, ifmediareq* req);
};

inline ifnet* mb86960_ifp(mb86960_softc* sc) { return &sc->sc_ec.ec_if; }

void mb86960_attach(mb86960_softc* sc, int32_t type, const uint8_t* enaddr);
void mb86960_config(mb86960_softc* sc, const uint32_t* media, int nmedia, uint32_t defmedia);
int mb86960_intr(void* arg);
void mb86960_init(mb86960_softc* sc);
void mb86960_stop(mb86960_softc* sc);
void mb86960_reset(mb86960_softc* sc);
void mb86960_start(ifnet* ifp);
void mb86960_watchdog(ifnet* ifp);
int mb86960_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int mb86960_mediachange(ifnet* ifp);
void mb86960_mediastatus(ifnet* ifp, ifmediareq* req);
[[nodiscard]] int mb86960_enable(mb86960_softc* sc);
void mb86960_disable(mb86960_softc* sc);
int mb86960_activate(device* self, int act);
int mb86960_detach(mb86960_softc* sc);
void mb86960_dump(int level, mb86960_softc* sc);
// The 8-byte multicast filter for the interface's groups: all ones (and IFF_ALLMULTI) when
// promiscuous or a group is a range.
void mb86960_getmcaf(ethercom* ec, uint8_t* af);
