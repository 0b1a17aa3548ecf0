// The sip driver: the PCI driver of the SiS 900 and 7016 and National DP83815 10/100
// Ethernet chips, and, built a second time with the gigabit switch, gsip for the DP83820.
// One source (if_sip.cc) holds every routine; if_gsip.cc compiles it again with
// SIP_GIGABIT set. Each build's routines carry its prefix (sip_start, gsip_start) and work on
// its own record, sip_softc or gsip_softc, both made from the template below.
//
// Rules:
// - Every entry point runs at IPL_NET (the interface hooks, the interrupt; the tick and
//   ioctl raise it); the record and the rings are guarded by that level.
// - What the chip writes into a descriptor is the device's word, not a promise: lengths
//   are checked against the buffers they describe before anything is copied or passed up.
// - Every wait on the chip is a bounded poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/pci/pcivar.h"
#include "core/callout.h"
#include "core/subr_autoconf.h"
#include "dev/mii/miivar.h"
#include "dev/nic/if_sipreg.h"
#include "net/if_ether.h"

struct hook_entry;
struct intr_handler;

template <bool Gigabit> struct sip_softc_t;
using sip_softc = sip_softc_t<false>;
using gsip_softc = sip_softc_t<true>;

// The five chip-specific operations, in this order.
template <class SC> struct sip_variant_t {
    int (*sipv_mii_readreg)(device* self, int phy, int reg);
    void (*sipv_mii_writereg)(device* self, int phy, int reg, int val);
    void (*sipv_mii_statchg)(device* self);
    void (*sipv_set_filter)(SC* sc);
    void (*sipv_read_macaddr)(SC* sc, const pci_attach_args* pa, uint8_t* enaddr);
};

template <class SC> struct sip_product_t {   // a null name ends the table
    uint16_t sip_vendor;
    uint16_t sip_product;
    const char* sip_name;
    const sip_variant_t<SC>* sip_variant;
};
using sip_product = sip_product_t<sip_softc>;
using gsip_product = sip_product_t<gsip_softc>;

// Ring and job sizes; indexes wrap with the masks.
constexpr int SIP_NTXDESC = 2048, SIP_TXQUEUELEN = 256, SIP_NTXSEGS = 16;
constexpr int SIP_NEXTTX(int x) { return (x + 1) & (SIP_NTXDESC - 1); }
constexpr uint32_t SIP_TX_DRAIN_MAX = 63, GSIP_TX_DRAIN_MAX = 255;
// The largest frame the DP83820 takes: a jumbo payload with header, tag and check sequence.
constexpr int GSIP_MAX_FRAME = ETHERMTU_JUMBO + ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN + ETHER_CRC_LEN;
constexpr int SIP_COPY_MAX = 216, GSIP_COPY_MAX = 214;   // the short-frame copy thresholds

template <bool G> struct sip_control_data_t {
    using desc = std::conditional_t<G, gsip_desc, sip_desc>;
    static constexpr int NRXDESC = G ? 256 : 128;
    desc scd_txdescs[SIP_NTXDESC];
    desc scd_rxdescs[NRXDESC];
};
static_assert(size_is<sip_control_data_t<false>, 0x6600>() &&
              offsetof(sip_control_data_t<false>, scd_rxdescs) == 0x6000);
static_assert(size_is<sip_control_data_t<true>, 0x9000>() &&
              offsetof(sip_control_data_t<true>, scd_rxdescs) == 0x8000);

struct sip_tx_job {                        // one packet on the transmit ring
    mbuf* txs_mbuf;                        // the chain being sent, or null
    bus_dmamap_t txs_dmamap;               // 2048 bytes, 16 segments of at most 2048
    int txs_firstdesc;
    int txs_lastdesc;
    sip_tx_job* txs_next;                  // on the free or the dirty queue
};

struct sip_job_queue {                     // singly linked, with the address of the last link
    sip_tx_job* head;
    sip_tx_job** tailp;
    void init() { head = nullptr; tailp = &head; }
    void append(sip_tx_job* j) { j->txs_next = nullptr; *tailp = j; tailp = &j->txs_next; }
    sip_tx_job* take() {
        sip_tx_job* j = head;
        if (j != nullptr && (head = j->txs_next) == nullptr) tailp = &head;
        return j;
    }
};

struct sip_rx_slot {                       // one receive buffer
    mbuf* rxs_mbuf;                        // a header mbuf with a cluster
    bus_dmamap_t rxs_dmamap;               // 2048 bytes, 1 segment
};

enum : int { SIPF_PAUSED = 0x1 };          // the link partner asked for a pause (SiS)

template <bool Gigabit> struct sip_softc_t {   // fields in this order
    using control_data = sip_control_data_t<Gigabit>;
    using desc = typename control_data::desc;
    static constexpr int NRXDESC = control_data::NRXDESC;
    static constexpr int NEXTRX(int x) { return (x + 1) & (NRXDESC - 1); }

    device sc_dev;
    bus_space_tag sc_st;
    bus_space_handle sc_sh;
    bus_size_t sc_sz;                      // the mapping's size
    bus_dma_tag* sc_dmat;
    ethercom sc_ethercom;
    hook_entry* sc_sdhook;
    const sip_product_t<sip_softc_t>* sc_model;
    uint32_t sc_rev;                       // the low byte of the class register
    intr_handler* sc_ih;
    mii_data sc_mii;                       // holds the ifmedia record
    callout sc_tick_ch;

    bus_dmamap_t sc_cddmamap;              // the control data
    bus_dma_segment sc_cdseg;
    int sc_cdnseg;

    sip_tx_job sc_txsoft[SIP_TXQUEUELEN];
    sip_rx_slot sc_rxsoft[NRXDESC];
    control_data* sc_control_data;

    uint32_t sc_txcfg;                     // register prototypes
    uint32_t sc_rxcfg;
    uint32_t sc_imr;
    uint32_t sc_rfcr;
    uint32_t sc_cfg;

    uint32_t sc_tx_fill_thresh;            // 32-byte units
    uint32_t sc_tx_drain_thresh;
    uint32_t sc_rx_drain_thresh;

    int sc_flags;                          // SIPF_*
    int sc_txfree;                         // free transmit descriptors
    int sc_txnext;                         // next free descriptor
    sip_job_queue sc_txfreeq;
    sip_job_queue sc_txdirtyq;
    int sc_rxptr;                          // next receive descriptor to look at

    // The DP83820 build only.
    uint32_t sc_gpior;                     // GPIOR prototype, from the EEPROM
    int sc_rxdiscard;                      // dropping the rest of a frame
    int sc_rxlen;                          // bytes of the buffers gathered before the last
    mbuf* sc_rxhead;
    mbuf* sc_rxtail;
    mbuf** sc_rxtailp;
};

template <bool G> inline uint32_t sip_csr_read(const sip_softc_t<G>* sc, uint32_t reg) {
    return bus_space_read_4(sc->sc_st, sc->sc_sh, reg);
}
template <bool G> inline void sip_csr_write(const sip_softc_t<G>* sc, uint32_t reg, uint32_t v) {
    bus_space_write_4(sc->sc_st, sc->sc_sh, reg, v);
}

// Short frames are copied into a fresh mbuf and the cluster stays in the ring when set.
extern int sip_copy_short_frames, gsip_copy_short_frames;

// The routines of one build, declared for both.
#define SIP_ROUTINES(P, SC)                                                                  \
    extern const cfattach P##_ca;                                                            \
    extern cfdriver P##_cd;                                                                  \
    extern const sip_product_t<SC> P##_products[];                                           \
    const sip_product_t<SC>* P##_lookup(const pci_attach_args* pa);                          \
    int P##_match(device* parent, cfdata* cf, void* aux);                                    \
    void P##_attach(device* parent, device* self, void* aux);                                \
    void P##_start(ifnet* ifp);                                                              \
    [[nodiscard]] int P##_ioctl(ifnet* ifp, uint32_t cmd, void* data);                       \
    void P##_watchdog(ifnet* ifp);                                                           \
    [[nodiscard]] int P##_init(ifnet* ifp);                                                  \
    void P##_stop(ifnet* ifp, int disable);                                                  \
    int P##_intr(void* arg);                                                                 \
    void P##_txintr(SC* sc);                                                                 \
    void P##_rxintr(SC* sc);                                                                 \
    void P##_reset(SC* sc);                                                                  \
    [[nodiscard]] int P##_add_rxbuf(SC* sc, int idx);                                        \
    void P##_rxdrain(SC* sc);                                                                \
    void P##_tick(void* arg);                                                                \
    void P##_shutdown(void* arg);                                                            \
    int P##_mediachange(ifnet* ifp);                                                         \
    void P##_mediastatus(ifnet* ifp, ifmediareq* req);                                       \
    void P##_read_eeprom(SC* sc, int word, int wordcnt, uint16_t* data);

SIP_ROUTINES(sip, sip_softc)
SIP_ROUTINES(gsip, gsip_softc)
#undef SIP_ROUTINES

// The chip operations of the sip build.
int sip_sis900_mii_readreg(device* self, int phy, int reg);
void sip_sis900_mii_writereg(device* self, int phy, int reg, int val);
void sip_sis900_mii_statchg(device* self);
void sip_sis900_set_filter(sip_softc* sc);
void sip_sis900_read_macaddr(sip_softc* sc, const pci_attach_args* pa, uint8_t* enaddr);
int sip_dp83815_mii_readreg(device* self, int phy, int reg);
void sip_dp83815_mii_writereg(device* self, int phy, int reg, int val);
void sip_dp83815_mii_statchg(device* self);
void sip_dp83815_set_filter(sip_softc* sc);
void sip_dp83815_read_macaddr(sip_softc* sc, const pci_attach_args* pa, uint8_t* enaddr);
// And of the gsip build.
int gsip_dp83820_mii_readreg(device* self, int phy, int reg);
void gsip_dp83820_mii_writereg(device* self, int phy, int reg, int val);
void gsip_dp83820_mii_statchg(device* self);
void gsip_dp83820_set_filter(gsip_softc* sc);
void gsip_dp83820_read_macaddr(gsip_softc* sc, const pci_attach_args* pa, uint8_t* enaddr);

// Polls of the PHY access bit (SiS) and of a zero status register (DP83815) before a read
// gives up and answers 0.
constexpr int SIP_PHY_POLLS = 1000;
