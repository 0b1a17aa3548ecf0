// The we driver: WD/SMC 8003 and 8013 boards and the SMC 8216/8416 boards, a DP8390-
// compatible interface chip behind a board ASIC with 8 to 64 KB of buffer memory mapped
// into the ISA hole. The ISA front end identifies the board; we_config programs the ASIC,
// fills the DP8390 core's hooks and attaches.
//
// Rules:
// - The shared memory is switched on only inside a hook that touches it, and off again
//   before the hook returns, so that other 8-bit devices in the same 128 KB range keep
//   working; nothing else touches MSR and LAAR after attach.
// - Match and attach run during autoconfiguration; the hooks at IPL_NET through the core.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "dev/nic/dp8390var.h"
#include "dev/nic/if_wereg.h"

struct intr_handler;

struct we_softc {                          // fields in this order
    dp8390_softc sc_dp8390;
    bus_space_tag sc_asict;
    bus_space_handle sc_asich;
    uint8_t sc_laar_proto;
    uint8_t sc_msr_proto;
    uint8_t sc_type;                       // the card ID
    int sc_16bitp;                         // 16-bit memory access
    int sc_maddr;                          // physical address of the shared memory
    intr_handler* sc_ih;
};

extern cfdriver we_cd;
extern const cfattach we_isa_ca;

// The board's name, or null for an ID that is not one of ours; each out may be null.
const char* we_board_params(bus_space_tag asict, bus_space_handle asich, uint8_t* typep, int* memsizep,
                            int* is16bitp, int* is790p);
// 0 once the interface is attached; 1 after printing why not.
[[nodiscard]] int we_config(device* self, we_softc* wsc, const char* typestr);

int we_isa_match(device* parent, cfdata* cf, void* aux);
void we_isa_attach(device* parent, device* self, void* aux);

// The core's hooks.
int we_test_mem(dp8390_softc* sc);
int we_ring_copy(dp8390_softc* sc, int src, char* dst, uint16_t amount);
int we_write_mbuf(dp8390_softc* sc, mbuf* m, int buf);
void we_read_hdr(dp8390_softc* sc, int buf, dp8390_ring* hdr);
void we_recv_int(dp8390_softc* sc);
void we_init_card(dp8390_softc* sc);
void we_media_init(dp8390_softc* sc);
int we_mediachange(dp8390_softc* sc);
void we_mediastatus(dp8390_softc* sc, ifmediareq* req);
void we_set_media(we_softc* wsc, uint32_t media);
