// The smc91cxx driver core: the SMC 91C90/91C92, 91C94/91C96, 91C95, 91C100 and 91C100FD.
// The registers are a 16-byte window banked by the bank-select register; frames live in the
// chip's own buffer memory, whose packets the on-chip MMU allocates, queues and releases by
// number. The 91C100 family reaches an external PHY through a bit-banged management
// register. A bus front end maps the window, sets the flags and calls smc91cxx_attach, then
// establishes smc91cxx_intr at IPL_NET.
//
// Rules:
// - The bank is global chip state: everything runs at IPL_NET (or during attach), and the
//   chip is left in bank 2 after initialisation, media and MII operations.
// - Every wait on the MMU is a bounded poll ending with a message; one receive call takes
//   a bounded number of frames.
// - The chip's byte counts are checked against the frame sizes before anything is copied.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/mii/miivar.h"
#include "dev/nic/smc91cxxreg.h"
#include "net/if_ether.h"

struct intr_handler;

// Flags.
enum : uint32_t { SMC_FLAGS_ENABLED = 0x01, SMC_FLAGS_ATTACHED = 0x02, SMC_FLAGS_HAS_MII = 0x04 };

struct smc91cxx_softc {                    // fields in this order
    device sc_dev;
    ethercom sc_ec;
    mii_data sc_mii;                       // its first member is the interface's media list
    callout sc_mii_callout;
    bus_space_tag sc_bst;
    bus_space_handle sc_bsh;
    int (*sc_enable)(smc91cxx_softc*);     // no front end of this system sets the hooks
    void (*sc_disable)(smc91cxx_softc*);
    uint32_t sc_flags;
    uint8_t sc_chipid;
};

struct sm_isa_softc {
    smc91cxx_softc sc_smc;
    intr_handler* sc_ih;
};

inline ifnet* smc_ifp(smc91cxx_softc* sc) { return &sc->sc_ec.ec_if; }

extern const char* const smc91cxx_idstrs[16];
extern const mii_bitbang_ops smc91cxx_mii_bitbang_ops;

constexpr int SMC_MMU_POLLS = 10000;       // MMU busy reads before giving up
constexpr int SMC_ALLOC_POLLS = 1000;      // allocation-done polls, 1 us apart
constexpr int SMC_RX_FRAMES = 64;          // frames one receive call takes

void smc91cxx_attach(smc91cxx_softc* sc, const uint8_t* enaddr);
void smc91cxx_init(smc91cxx_softc* sc);
void smc91cxx_stop(smc91cxx_softc* sc);
void smc91cxx_reset(smc91cxx_softc* sc);
void smc91cxx_watchdog(ifnet* ifp);
int smc91cxx_ioctl(ifnet* ifp, uint32_t cmd, void* data);
[[nodiscard]] int smc91cxx_set_media(smc91cxx_softc* sc, uint32_t media);
int smc91cxx_mediachange(ifnet* ifp);
void smc91cxx_mediastatus(ifnet* ifp, ifmediareq* req);
int smc91cxx_mii_readreg(device* self, int phy, int reg);
void smc91cxx_mii_writereg(device* self, int phy, int reg, int value);
void smc91cxx_mii_statchg(device* self);
void smc91cxx_tick(void* arg);
[[nodiscard]] int smc91cxx_enable(smc91cxx_softc* sc);
void smc91cxx_disable(smc91cxx_softc* sc);
int smc91cxx_activate(device* self, int act);
int smc91cxx_detach(device* self, int flags);
void smc91cxx_start(ifnet* ifp);
void smc91cxx_read(smc91cxx_softc* sc);
int smc91cxx_intr(void* arg);

extern const cfattach sm_isa_ca;
extern cfdriver sm_cd;
int sm_isa_match(device* parent, cfdata* cf, void* aux);
void sm_isa_attach(device* parent, device* self, void* aux);
