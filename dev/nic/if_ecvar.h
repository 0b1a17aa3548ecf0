// The ec driver: the 3Com 3C503 ISA board, a DP8390 whose buffer memory is reached through
// an 8 KB shared-memory window controlled by the board's gate array. On 16-bit boards the
// window shows bank 1 (the receive ring) and is switched to bank 0 only while a frame is
// copied into a transmit buffer.
//
// Rules:
// - Match and attach run during autoconfiguration; the hooks at IPL_NET through the core.
// - The window shows bank 1 outside ec_write_mbuf.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "dev/nic/dp8390var.h"
#include "dev/nic/if_ecreg.h"

struct intr_handler;

struct ec_softc {                          // fields in this order
    dp8390_softc sc_dp8390;
    bus_space_tag sc_asict;                // the gate array
    bus_space_handle sc_asich;
    int sc_16bitp;
    intr_handler* sc_ih;
};

extern cfdriver ec_cd;
extern const cfattach ec_ca;

int ec_match(device* parent, cfdata* cf, void* aux);
void ec_attach(device* parent, device* self, void* aux);

// The core's hooks.
int ec_test_mem(dp8390_softc* sc);
void ec_read_hdr(dp8390_softc* sc, int buf, dp8390_ring* hdr);
int ec_ring_copy(dp8390_softc* sc, int src, char* dst, uint16_t amount);
int ec_write_mbuf(dp8390_softc* sc, mbuf* m, int buf);
void ec_init_card(dp8390_softc* sc);
void ec_media_init(dp8390_softc* sc);
int ec_mediachange(dp8390_softc* sc);
void ec_mediastatus(dp8390_softc* sc, ifmediareq* req);
// 0, or 22 for a word that is not Ethernet 10BASE2 or 10BASE5.
int ec_set_media(ec_softc* esc, uint32_t media);
// 0 when the window clears; 1 after printing the first offset that does not.
int ec_check_mem(ec_softc* esc);
// `count` bytes of the window from `off`, rounded up to even and read as words on 16-bit
// boards.
void ec_window_read(ec_softc* esc, int off, uint8_t* dst, int count);
