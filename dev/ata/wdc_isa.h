// The ATA controller on the ISA bus: fixed channels named by the configuration table's
// "wdc" rows under "isa" (port 0x1f0 irq 14, port 0x170 irq 15), optionally with ISA DMA
// through an 8237 channel, and IDE interfaces found by ISA Plug-and-Play (for a "wdc" row
// under an "isapnp" bus). Both front ends fill one controller with one channel.
#pragma once

#include <cstdint>

#include "core/subr_autoconf.h"
#include "dev/ata/wdcvar.h"

struct isa_chipset;

struct wdc_isa_softc {
    wdc_softc sc_wdcdev;                   // first
    wdc_channel* wdc_chanptr;              // the one-entry channel array
    wdc_channel sc_channel;
    isa_chipset* sc_ic;
    void* sc_ih;
    int sc_drq;                            // ISA DMA request line (fixed channels only), or -1
};

extern cfdriver wdc_cd;
extern const cfattach wdc_isa_ca;
extern const cfattach wdc_isapnp_ca;

// aux: isa_attach_args. 1 when drives answered at the row's ports.
int wdc_isa_match(device* parent, cfdata* cf, void* aux);
void wdc_isa_attach(device* parent, device* self, void* aux);

// The one channel of either front end: numbered, tied to the controller and given an empty
// transfer queue; false (with the message) when the queue cannot be had.
bool wdc_isa_channel_setup(wdc_isa_softc* sc);

// ISA DMA. Setup checks the DRQ can carry 65536 bytes and makes its map, or removes DMA.
void wdc_isa_dma_setup(wdc_isa_softc* sc);
// The DMA hooks (arg: the wdc_isa_softc).
[[nodiscard]] int wdc_isa_dma_init(void* arg, int channel, int drive, void* databuf, uint32_t datalen, int flags);
void wdc_isa_dma_start(void* arg, int channel, int drive);
int wdc_isa_dma_finish(void* arg, int channel, int drive, int force);

// aux: isapnp_attach_args.
int wdc_isapnp_match(device* parent, cfdata* cf, void* aux);
void wdc_isapnp_attach(device* parent, device* self, void* aux);
