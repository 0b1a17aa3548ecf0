// The tl driver: the PCI driver of the ThunderLAN on Compaq Netelligent and NetFlex boards.
// Its record, the product tables and the routines of attach, register access, the MII and
// EEPROM lines of the serial I/O byte, statistics, the filter, the lists and the data path
// (if_tl.cc).
//
// Rules:
// - Every entry point runs at IPL_NET (the interface hooks, the interrupt; init, the
//   callouts and the ioctl raise to it); the record and the lists are guarded by that level.
// - A receive list goes back to the chip only with a loaded buffer; a buffer the driver
//   keeps is neither handed up nor freed.
// - init allocates what the lists need and releases it all when it fails part-way; stop
//   releases it all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/pci/pcivar.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/nic/i2c_bitbang.h"
#include "dev/nic/if_tlreg.h"
#include "dev/nic/tl.h"
#include "net/if_ether.h"
#include "net/mbuf.h"

struct intr_handler;
struct hook_entry;

struct tl_product {                        // no name ends a table
    uint16_t tp_product;
    int tp_tlphymedia;                     // 0x1 10BASE2, 0x2 10BASE5, 0x4 no PHY media of its own
    const char* tp_desc;
};
struct tl_vendor {                         // no table ends it
    uint16_t tv_vendor;
    const tl_product* tv_products;
};
extern const tl_vendor tl_vendors[];

struct tl_chain {                          // 20 bytes
    mbuf* m;
    bus_dmamap_t map;
    tl_chain* next;
    uint32_t hw_addr;                      // its list's bus address
    void* hw;                              // its list
};
static_assert(size_is<tl_chain, 20>());
inline tl_Rx_list* rx_list(const tl_chain* c) { return static_cast<tl_Rx_list*>(c->hw); }
inline tl_Tx_list* tx_list(const tl_chain* c) { return static_cast<tl_Tx_list*>(c->hw); }

// The lists' page.
constexpr uint32_t TL_RXLISTS_OFF = 0x000;
constexpr uint32_t TL_TXLISTS_OFF = 0x0a0;
constexpr uint32_t TL_PAD_OFF = 0x410;
static_assert(TL_RXLISTS_OFF + TL_NBUF * sizeof(tl_Rx_list) == TL_TXLISTS_OFF &&
              TL_TXLISTS_OFF + TL_NBUF * sizeof(tl_Tx_list) <= TL_PAD_OFF);

struct tl_softc {                          // fields in this order
    device sc_dev;
    bus_space_tag tl_bustag;
    bus_space_handle tl_bushandle;
    bus_dma_tag* tl_dmatag;
    const tl_product* tl_prod;             // the board's row
    intr_handler* tl_if;
    ethercom tl_ec;
    callout tl_tick_ch;
    callout tl_restart_ch;
    uint8_t tl_enaddr[ETHER_ADDR_LEN];
    i2c_bitbang_ops tl_i2c;
    mii_data tl_mii;
    bus_dma_segment ctrl_segs;
    int ctrl_nsegs;
    void* ctrl;                            // the page
    tl_chain* Rx_list;                     // 10 chains; null when absent
    void* hw_Rx_list;
    bus_dmamap_t Rx_dmamap;
    tl_chain* Tx_list;
    void* hw_Tx_list;
    bus_dmamap_t Tx_dmamap;
    tl_chain* active_Rx;
    tl_chain* last_Rx;
    tl_chain* active_Tx;
    tl_chain* last_Tx;
    tl_chain* Free_Tx;
    bus_dmamap_t null_dmamap;              // the padding zeros
    // Running totals.
    uint32_t ierr_overr, ierr_code, ierr_crc, ierr_nomem;
    uint32_t oerr_underr, oerr_deferred, oerr_coll, oerr_multicoll, oerr_exesscoll, oerr_latecoll,
        oerr_carrloss, oerr_mcopy;
    hook_entry* tl_sdhook;
    bus_size_t tl_regsize;
};

inline ifnet* tl_ifp(tl_softc* sc) { return &sc->tl_ec.ec_if; }

// ---- Attach, registers and the serial lines. Autoconfiguration unless said otherwise.
extern const cfattach tl_ca;
extern cfdriver tl_cd;
const tl_product* tl_lookup_product(uint32_t id);
int tl_pci_match(device* parent, cfdata* cf, void* aux);
void tl_pci_attach(device* parent, device* self, void* aux);
uint32_t tl_intreg_read(tl_softc* sc, uint32_t reg);
uint8_t tl_intreg_read_byte(tl_softc* sc, uint32_t reg);
void tl_intreg_write(tl_softc* sc, uint32_t reg, uint32_t val);
void tl_intreg_write_byte(tl_softc* sc, uint32_t reg, uint8_t val);
void tl_reset(tl_softc* sc);
void tl_read_stats(tl_softc* sc);
void tl_addr_filter(tl_softc* sc);
int tl_multicast_hash(const uint8_t* a);
int tl_mii_readreg(device* self, int phy, int reg);
void tl_mii_writereg(device* self, int phy, int reg, int val);
void tl_mii_statchg(device* self);
void tl_mii_sync(tl_softc* sc);
void tl_mii_sendbits(tl_softc* sc, uint32_t data, int nbits);
void tl_i2c_set(void* sc, int line);
void tl_i2c_clr(void* sc, int line);
int tl_i2c_read(void* sc, int line);
int tl_mediachange(ifnet* ifp);
void tl_mediastatus(ifnet* ifp, ifmediareq* req);
void tl_shutdown(void* arg);
void tl_ticks(void* arg);
void tl_restart(void* arg);

// ---- Init, the lists and the data path. IPL_NET.
[[nodiscard]] int tl_init(ifnet* ifp);
void tl_stop(ifnet* ifp, int disable);
void tl_start(ifnet* ifp);
void tl_watchdog(ifnet* ifp);
[[nodiscard]] int tl_ioctl(ifnet* ifp, uint32_t cmd, void* data);
int tl_intr(void* arg);
int tl_add_RxBuff(tl_softc* sc, tl_chain* c, mbuf* oldm);
