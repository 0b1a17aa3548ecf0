// The ti driver: the PCI driver of the Alteon Tigon 1 and Tigon 2 gigabit Ethernet chips.
// The chip runs a downloaded firmware program; driver and firmware talk through a shared
// block of rings in host memory, a command ring and mailboxes in the register space, and a
// 2 KB window onto the board's memory. Its record, the firmware image table (ti_fw.cc) and
// the routines (if_ti.cc).
//
// Rules:
// - The interrupt runs at IPL_NET and masks the chip through the host mailbox while it works;
//   the interface hooks and the jumbo pool's release raise the levels they need.
// - Everything the firmware writes (ring producer and consumer indexes, return descriptors)
//   is its word, not a promise: indexes are taken modulo their ring, lengths checked against
//   the buffer posted, before anything is touched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/pci/pcivar.h"
#include "core/subr_autoconf.h"
#include "dev/nic/if_tireg.h"
#include "net/if_ether.h"
#include "net/if_media.h"

struct hook_entry;
struct intr_handler;

struct ti_product {                        // a null name ends the table
    uint16_t ti_vendor;
    uint16_t ti_product;
    const char* ti_name;
};
extern const ti_product ti_products[];

// One firmware segment: where it goes in board memory, how long it is, and its bytes (none:
// the area is cleared).
struct ti_fw_segment {
    uint32_t addr;
    uint32_t len;
    const uint8_t* data;
};
// A chip generation's image: text, read-only data, data, the small zeroed area and the
// zeroed area, written in this order, and the start address.
struct ti_firmware_image {
    ti_fw_segment text, rodata, data, sbss, bss;
    uint32_t start;
};
// The images by generation (index 1 Tigon 1, 2 Tigon 2). The chip maker's programs are not
// shipped: the shipped images carry the segment table without text, and such an image
// cannot be started.
extern const ti_firmware_image ti_tigon1_firmware, ti_tigon2_firmware;
extern const ti_firmware_image* ti_firmware[3];
inline bool ti_firmware_present(const ti_firmware_image* fw) { return fw != nullptr && fw->text.data != nullptr; }

struct ti_send_map {                       // a pooled transmit map
    bus_dmamap_t txdmamap;                 // 9018 bytes, 40 segments
    ti_send_map* next;
};
struct ti_jumbo_slot {
    int slot;
    ti_jumbo_slot* next;
};
struct ti_mcast_entry {                    // an address programmed into the chip
    uint8_t mc_addr[ETHER_ADDR_LEN];
    ti_mcast_entry* next;
};

struct ti_softc;
using ti_encap_fn = int (*)(ti_softc* sc, mbuf* m, uint32_t* txidx);
using ti_txeof_fn = void (*)(ti_softc* sc);

struct ti_softc {
    device sc_dev;
    ethercom sc_ethercom;
    bus_space_handle sc_bhandle;
    bus_space_handle sc_lhandle;           // the handle when mapped linear, else 0
    bus_space_tag sc_btag;
    bus_size_t sc_sz;
    bus_dma_tag* sc_dmat;
    intr_handler* sc_ih;
    hook_entry* sc_sdhook;
    ifmedia sc_ifmedia;
    int sc_hwrev;                          // 1 Tigon 1, 2 Tigon 2
    int sc_copper;
    uint32_t sc_linkstat;                  // TI_EV_CODE_*; 2 down

    ti_shared_block* sc_rdata;
    uint32_t sc_rdata_phys;
    bus_dmamap_t sc_rdata_map;
    bus_dma_segment sc_rdata_seg;
    int sc_rdata_nseg;

    mbuf* sc_tx_chain[TI_TX_RING_CNT];
    mbuf* sc_rx_std_chain[TI_STD_RX_RING_CNT];
    mbuf* sc_rx_jumbo_chain[TI_JUMBO_RX_RING_CNT];
    mbuf* sc_rx_mini_chain[TI_MINI_RX_RING_CNT];
    bus_dmamap_t sc_rx_std_map[TI_STD_RX_RING_CNT];
    bus_dmamap_t sc_rx_mini_map[TI_MINI_RX_RING_CNT];
    ti_send_map* sc_tx_map[TI_TX_RING_CNT];   // the map in use, at its packet's last slot
    ti_send_map* sc_txmap_free;
    ti_send_map sc_txmaps[TI_TX_MAPS];

    // The jumbo pool.
    char* sc_jumbo_buf;
    uint32_t sc_jumbo_phys;
    bus_dmamap_t sc_jumbo_map;
    bus_dma_segment sc_jumbo_seg;
    int sc_jumbo_nseg;
    char* sc_jslots[TI_JSLOTS];
    ti_jumbo_slot sc_jentries[TI_JSLOTS];
    ti_jumbo_slot* sc_jfree;
    ti_jumbo_slot* sc_jinuse;

    ti_mcast_entry* sc_mcast;

    uint16_t sc_tx_saved_considx;
    uint16_t sc_rx_saved_considx;
    uint16_t sc_std;
    uint16_t sc_mini;
    uint16_t sc_jumbo;
    uint16_t sc_ev_saved_considx;
    uint16_t sc_cmd_saved_prodidx;
    int sc_tx_cnt;                         // send descriptors in use

    uint32_t sc_stat_ticks, sc_rx_coal_ticks, sc_tx_coal_ticks, sc_rx_max_coal_bds, sc_tx_max_coal_bds,
        sc_tx_buf_ratio;
    int sc_if_flags;

    ti_encap_fn sc_encap;
    ti_txeof_fn sc_txeof;
};

inline ifnet* ti_ifp(ti_softc* sc) { return &sc->sc_ethercom.ec_if; }
inline uint32_t CSR_READ_4(const ti_softc* sc, uint32_t r) { return bus_space_read_4(sc->sc_btag, sc->sc_bhandle, r); }
inline void CSR_WRITE_4(const ti_softc* sc, uint32_t r, uint32_t v) {
    bus_space_write_4(sc->sc_btag, sc->sc_bhandle, r, v);
}

extern const cfattach ti_ca;
extern cfdriver ti_cd;
const ti_product* ti_lookup(const pci_attach_args* pa);
int ti_match(device* parent, cfdata* cf, void* aux);
void ti_attach(device* parent, device* self, void* aux);

void ti_command(ti_softc* sc, uint32_t cmd);
void ti_command_ext(ti_softc* sc, uint32_t cmd, const uint32_t* args, int count);
int ti_eeprom_send_byte(ti_softc* sc, int byte);
int ti_eeprom_read_byte(ti_softc* sc, int addr, uint8_t* dest);
int ti_eeprom_read(ti_softc* sc, uint8_t* dest, int off, int cnt);
void ti_nic_memory_write(ti_softc* sc, uint32_t addr, uint32_t len, const uint8_t* src);
[[nodiscard]] int ti_loadfw(ti_softc* sc);
[[nodiscard]] int ti_chip_setup(ti_softc* sc);
[[nodiscard]] int ti_slot64_check(ti_softc* sc);
[[nodiscard]] int ti_gib_setup(ti_softc* sc);
void ti_init(ti_softc* sc);
void ti_init_finish(ti_softc* sc);
void ti_stop(ti_softc* sc);
void ti_shutdown(void* arg);
void ti_watchdog(ifnet* ifp);

[[nodiscard]] int ti_jumbo_pool_create(ti_softc* sc);
char* ti_jumbo_get(ti_softc* sc);
void ti_jfree(mbuf* m, char* buf, uint32_t size, void* arg);
[[nodiscard]] int ti_std_rxbuf(ti_softc* sc, int i, mbuf* m, bus_dmamap_t map);
[[nodiscard]] int ti_mini_rxbuf(ti_softc* sc, int i, mbuf* m, bus_dmamap_t map);
[[nodiscard]] int ti_jumbo_rxbuf(ti_softc* sc, int i, mbuf* m);
[[nodiscard]] int ti_std_ring_fill(ti_softc* sc);
[[nodiscard]] int ti_jumbo_ring_fill(ti_softc* sc);
[[nodiscard]] int ti_mini_ring_fill(ti_softc* sc);
void ti_std_ring_free(ti_softc* sc);
void ti_jumbo_ring_free(ti_softc* sc);
void ti_mini_ring_free(ti_softc* sc);
[[nodiscard]] int ti_send_ring_setup(ti_softc* sc);
void ti_send_ring_free(ti_softc* sc);
void ti_rxintr(ti_softc* sc);
int ti_encap_hwrev1(ti_softc* sc, mbuf* m, uint32_t* txidx);
int ti_encap_hwrev2(ti_softc* sc, mbuf* m, uint32_t* txidx);
void ti_txeof_hwrev1(ti_softc* sc);
void ti_txeof_hwrev2(ti_softc* sc);
void ti_start(ifnet* ifp);
int ti_intr(void* arg);
void ti_process_events(ti_softc* sc);
void ti_stats_refresh(ti_softc* sc);

int ti_mediachange(ifnet* ifp);
void ti_mediastatus(ifnet* ifp, ifmediareq* req);
[[nodiscard]] int ti_ioctl(ifnet* ifp, uint32_t cmd, void* data);
[[nodiscard]] int ti_address_ioctl(ifnet* ifp, uint32_t cmd, void* data);
void ti_mcast_add(ti_softc* sc, const uint8_t* addr);
void ti_mcast_del(ti_softc* sc, const uint8_t* addr);
void ti_mcast_program(ti_softc* sc);
