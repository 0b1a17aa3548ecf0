// The stge driver: product table, attach, reset, bit-banged MII, the receive filter and
// statistics, init and stop, transmit with checksum offload, the interrupt, and receive of
// frames over one or several buffers with the chip's checksum results. See if_stgevar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order (the interrupt is disestablished, the registers unmapped).
// - Everything else runs at IPL_NET.
// - The chip is told of new transmit descriptors once per start pass.
#include "dev/nic/if_stgevar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/nic/nic_dma.h"
#include "dev/nic/nic_pci.h"
#include "net/bpf.h"
#include "net/mbuf.h"
#include "sys/errno.h"

// Drives the chip through two descriptor rings in one block of DMA memory, which the chip follows
// by bus address while the driver follows by index. Autoconfiguration enters through stge_match
// and stge_attach, and the network stack through the hooks attach installs. stge_init calls
// stge_stop, resets the chip, rebuilds both rings and sets IFF_RUNNING, without which stge_start
// queues nothing. stge_start fills transmit descriptors and stge_txintr reclaims them; stge_rxintr
// takes filled buffers, gathers them into frames and passes those up. Serious chip errors seen by
// stge_intr, and the watchdog, recover by running stge_init again.
constinit const cfattach stge_ca = {
    .ca_devsize = sizeof(stge_softc),
    .ca_match = stge_match,
    .ca_attach = stge_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// stge_lookup stops at the null name, so the zero entry has to stay last and a new product goes
// above it.
constinit const stge_product stge_products[] = {
    {0x13f0, 0x2021, "Sundance ST-2021 Gigabit Ethernet"},
    {0x143d, 0x1021, "Tamarack TC9021 Gigabit Ethernet"},
    {0x143d, 0x9021, "Tamarack TC9021 Gigabit Ethernet"},
    {0x13f0, 0x1021, "Sundance TC9021 Gigabit Ethernet"},
    {0x13f0, 0x9021, "Sundance TC9021 Gigabit Ethernet"},
    {0x1186, 0x4000, "D-Link DL-4000 Gigabit Ethernet"},
    {0, 0, nullptr},
};

// Zero leaves copying off. When nonzero, stge_rxintr copies a frame of up to COPY_MAX bytes into a
// header mbuf and frees the larger buffers it arrived in.
int stge_copy_small = 0;

namespace {

constexpr int STGE_PCI_IOBA = 0x10, STGE_PCI_MMBA = 0x14;
constexpr int TX_TIMEOUT = 5;
// Bounds the passes one interrupt makes over the status register, so that a cause that keeps
// returning cannot hold the CPU in stge_intr.
constexpr int INTR_ROUNDS = 16;
constexpr int TXSTATUS_POLLS = 32;
constexpr int COPY_MAX = 214;

inline stge_softc* stge_of(ifnet* ifp) { return static_cast<stge_softc*>(ifp->if_softc); }
inline stge_softc* stge_of(device* d) { return reinterpret_cast<stge_softc*>(d); }
inline uint8_t CSR_READ_1(const stge_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_st, sc->sc_sh, r); }
inline uint16_t CSR_READ_2(const stge_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_st, sc->sc_sh, r); }
inline uint32_t CSR_READ_4(const stge_softc* sc, uint32_t r) { return bus_space_read_4(sc->sc_st, sc->sc_sh, r); }
inline void CSR_WRITE_1(const stge_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_st, sc->sc_sh, r, v); }
inline void CSR_WRITE_2(const stge_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_st, sc->sc_sh, r, v); }
inline void CSR_WRITE_4(const stge_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, r, v); }

constexpr uint32_t CDTXOFF(int x) { return offsetof(stge_control_data, scd_txdescs) + sizeof(stge_tfd) * x; }
constexpr uint32_t CDRXOFF(int x) { return offsetof(stge_control_data, scd_rxdescs) + sizeof(stge_rfd) * x; }
// Turns an offset in the control block into the address the chip uses. It adds to segment 0 alone,
// so the block must be mapped as one contiguous segment.
inline uint32_t CDADDR(const stge_softc* sc, uint32_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }

void stge_cdtxsync(stge_softc* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDTXOFF(x), sizeof(stge_tfd), ops);
}
void stge_cdrxsync(stge_softc* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDRXOFF(x), sizeof(stge_rfd), ops);
}

// Hands receive slot x's buffer to the chip: data 2 bytes in, 2046 bytes, status 0.
void stge_init_rxdesc(stge_softc* sc, int x) {
    // The slot must hold an mbuf with its map loaded, because both are used here without a check.
    // Both a fresh buffer and one being reused come through here.
    stge_slot* ds = &sc->sc_rxsoft[x];
    stge_rfd* rfd = &sc->sc_control_data->scd_rxdescs[x];
    // A reused buffer gets its data pointer and length set afresh. Starting 2 bytes in puts the IP
    // header at offset 2 + 14 = 16, a multiple of four.
    ds->ds_mbuf->m_data = ds->ds_mbuf->m_ext.ext_buf + 2;
    ds->ds_mbuf->m_len = STGE_RX_BUFLEN;
    rfd->rfd_frag = (ds->ds_dmamap->dm_segs[0].ds_addr + 2) | STGE_FRAG_LEN(STGE_RX_BUFLEN);
    rfd->rfd_next = CDADDR(sc, CDRXOFF(STGE_NEXTRX(x)));
    // Clearing the status removes the done bit, which is what stge_rxintr tests. It comes after
    // the address and link, so the descriptor is complete before the sync lets the chip see it.
    rfd->rfd_status = 0;
    stge_cdrxsync(sc, x, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// In an empty chain sc_rxtailp points at sc_rxhead itself, so stge_rxchain_link needs no special
// case for the first buffer. This frees nothing: the caller must already have freed the chain or
// taken its head.
void stge_rxchain_reset(stge_softc* sc) {
    sc->sc_rxhead = nullptr;
    sc->sc_rxtail = nullptr;
    sc->sc_rxtailp = &sc->sc_rxhead;
    sc->sc_rxlen = 0;
}

void stge_rxchain_link(stge_softc* sc, mbuf* m) {
    *sc->sc_rxtailp = m;
    // sc_rxtail is kept beside sc_rxtailp because the length of the last buffer is corrected once
    // the whole frame length is known.
    sc->sc_rxtail = m;
    sc->sc_rxtailp = &m->m_next;
}

void stge_release_dma(stge_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    nic_slot_maps_destroy(t, sc->sc_rxsoft, &stge_slot::ds_dmamap);
    nic_slot_maps_destroy(t, sc->sc_txsoft, &stge_slot::ds_dmamap);
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(stge_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_cddmamap);
    sc->sc_control_data = nullptr;
}

// Allocates the control block, then the transmit and receive maps. A failure in either set of maps
// releases everything here, so stge_attach has only its own earlier steps to undo.
int stge_alloc_dma(stge_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(stge_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_cddmamap);
    if (error != 0) return error;
    sc->sc_control_data = static_cast<stge_control_data*>(kva);
    if ((error = nic_slot_maps_create(t, name, "tx", sc->sc_txsoft, &stge_slot::ds_dmamap, STGE_MAXTXDMA,
                                      STGE_NTXFRAGS, MCLBYTES)) != 0 ||
        (error = nic_slot_maps_create(t, name, "rx", sc->sc_rxsoft, &stge_slot::ds_dmamap, MCLBYTES, 1,
                                      MCLBYTES)) != 0) {
        stge_release_dma(sc);
        return error;
    }
    // A null mbuf marks a receive slot with no buffer: stge_init allocates for such a slot, and
    // stge_rxintr stops when it meets one.
    for (stge_slot& ds : sc->sc_rxsoft) ds.ds_mbuf = nullptr;
    return 0;
}

uint32_t stge_mii_bitbang_read(device* self) { return CSR_READ_1(stge_of(self), STGE_PHYCTRL); }
void stge_mii_bitbang_write(device* self, uint32_t v) {
    stge_softc* sc = stge_of(self);
    // The MII code supplies only its clock, data and direction bits. The bits saved in sc_PhyCtrl
    // are merged into every write, or toggling the clock would clear them.
    CSR_WRITE_1(sc, STGE_PHYCTRL, static_cast<uint8_t>(v | sc->sc_PhyCtrl));
}
// Data in and data out share one bit, so MDIR decides who drives it: set when the host sends to
// the PHY, clear when the PHY answers.
constinit const mii_bitbang_ops stge_mii_bitbang_ops = {
    .mbo_read = stge_mii_bitbang_read,
    .mbo_write = stge_mii_bitbang_write,
    .mbo_mdo = STGE_PHYCTRL_MDATA,
    .mbo_mdi = STGE_PHYCTRL_MDATA,
    .mbo_mdc = STGE_PHYCTRL_MCLK,
    .mbo_dir_host2phy = STGE_PHYCTRL_MDIR,
    .mbo_dir_phy2host = 0,
};

// The transmit control bits a packet's checksum requests ask for.
uint64_t stge_tx_csum(const mbuf* m) {
    // The TCP and UDP requests exclude each other, with TCP tested first, while the IP header
    // request is independent. A packet flagged M_CSUM_IPv4 and M_CSUM_UDPv4 gets TFD_IPCHECKSUM |
    // TFD_UDPCHECKSUM; one with no flags gets 0.
    uint32_t f = m->m_pkthdr.csum_flags;
    uint64_t c = 0;
    if (f & M_CSUM_IPv4) c |= TFD_IPCHECKSUM;
    if (f & M_CSUM_TCPv4) c |= TFD_TCPCHECKSUM;
    else if (f & M_CSUM_UDPv4) c |= TFD_UDPCHECKSUM;
    return c;
}

}  // namespace

const stge_product* stge_lookup(const pci_attach_args* pa) {
    for (const stge_product* p = stge_products; p->stge_name != nullptr; ++p)
        if (pci_vendor(pa->pa_id) == p->stge_vendor && pci_product(pa->pa_id) == p->stge_product) return p;
    return nullptr;
}

int stge_match(device*, cfdata*, void* aux) { return stge_lookup(static_cast<pci_attach_args*>(aux)) != nullptr; }

void stge_attach(device*, device* self, void* aux) {
    stge_softc* sc = stge_of(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    ifnet* ifp = stge_ifp(sc);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    callout_init(&sc->sc_tick_ch);
    const stge_product* sp = stge_lookup(pa);
    if (sp == nullptr) {
        printf("\n");
        panic("ste_attach: impossible");
    }
    sc->sc_rev = static_cast<int>(pci_revision(pci_conf_read(pc, pa->pa_tag, PCI_CLASS_REG)));
    printf(": %s, rev. %d\n", sp->stge_name, sc->sc_rev);

    // Memory space is tried first and I/O space only if that fails. Both calls fill the same tag,
    // handle and size, so the register accessors work the same with either.
    if (pci_bar_map(pa, STGE_PCI_MMBA, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->sc_st, &sc->sc_sh,
                    nullptr, &sc->sc_sz) != 0 &&
        pci_bar_map(pa, STGE_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &sc->sc_st, &sc->sc_sh, nullptr, &sc->sc_sz) != 0) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    // Until keep is called, each early return below runs the undo actions set up so far, last one
    // first: the interrupt handler is removed before the registers it reads are unmapped.
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, sc->sc_sz); });
    sc->sc_dmat = pa->pa_dmat;
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    if (!nic_pci_wake(pa, name)) return;
    if ((sc->sc_ih = nic_pci_intr_establish(pa, name, stge_intr, sc)) == nullptr) return;
    undo unhook_intr([&] { pci_intr_disestablish(pc, sc->sc_ih); sc->sc_ih = nullptr; });

    if (stge_alloc_dma(sc) != 0) return;

    // Has to be read before stge_reset, which picks its reset mask by this flag.
    sc->sc_usefiber = (CSR_READ_4(sc, STGE_ASICCTRL) & STGE_ASICCTRL_PHYSPEED1000) != 0;
    stge_reset(sc);
    uint8_t enaddr[ETHER_ADDR_LEN];
    for (int i = 0; i < 3; ++i) {
        // Each register holds two address bytes, low byte first: a word of 0x2301 gives the bytes
        // 0x01, 0x23. stge_init packs them back in the same order.
        uint16_t w = CSR_READ_2(sc, STGE_STATION_ADDR0 + 2u * i);
        enaddr[2 * i] = static_cast<uint8_t>(w);
        enaddr[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
    printf("%s: Ethernet address %s\n", name, ether_sprintf(enaddr));
    // Saved before mii_attach, because probing for PHYs goes through stge_mii_bitbang_write, which
    // merges this value into each write.
    sc->sc_PhyCtrl = CSR_READ_1(sc, STGE_PHYCTRL) & STGE_PHYCTRL_KEEP;

    sc->sc_mii.mii_ifp = ifp;
    sc->sc_mii.mii_readreg = stge_mii_readreg;
    sc->sc_mii.mii_writereg = stge_mii_writereg;
    sc->sc_mii.mii_statchg = stge_mii_statchg;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, stge_mediachange, stge_mediastatus);
    mii_attach(self, &sc->sc_mii, static_cast<int>(0xffffffff), -1, -1, MII_PHYF_PAUSE);
    // With no PHY found, a single "none" medium is added and selected, so the media ioctls still
    // have a current entry to work with.
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = stge_ioctl;
    ifp->if_start = stge_start;
    ifp->if_watchdog = stge_watchdog;
    ifp->if_init = stge_init;
    ifp->if_stop = stge_stop;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    sc->sc_txthresh = STGE_TXTHRESH_MAX;
    // This shadow is merged into both writes of STGE_DMACTL, in stge_init and stge_start. A new
    // write to that register must include it too, or the memory-write-invalidate setting is lost.
    sc->sc_DMACtrl = (pa->pa_flags & PCI_FLAGS_MWI_OKAY) ? 0u : uint32_t(STGE_DMACTL_MWI_DISABLE);
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    ifp->if_capabilities |= IFCAP_CSUM_IPv4 | IFCAP_CSUM_TCPv4 | IFCAP_CSUM_UDPv4;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);

    // Attach can no longer fail, so the mapping and the interrupt handler are kept. Missing the
    // shutdown hook brings only a warning.
    unmap_regs.keep();
    unhook_intr.keep();
    sc->sc_sdhook = shutdownhook_establish(stge_shutdown, sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
}

// Stops the chip's DMA before the system goes down, so that it does not go on writing into memory.
// The argument 1 also frees the receive buffers.
void stge_shutdown(void* arg) {
    auto* sc = static_cast<stge_softc*>(arg);
    spl_guard s(IPL_NET);
    stge_stop(stge_ifp(sc), 1);
}

// Sets the reset bits on top of the current register value, waits 50 ms, then polls every 5 ms
// until the busy bit clears. A timeout is only reported: the function returns nothing, and callers
// carry on.
void stge_reset(stge_softc* sc) {
    uint32_t mask = sc->sc_usefiber ? STGE_ASICCTRL_RESET_WIDE : STGE_ASICCTRL_RESET;
    CSR_WRITE_4(sc, STGE_ASICCTRL, CSR_READ_4(sc, STGE_ASICCTRL) | mask);
    delay(50000);
    int i;
    for (i = 0; i < STGE_POLLS; ++i) {
        delay(5000);
        if ((CSR_READ_4(sc, STGE_ASICCTRL) & STGE_ASICCTRL_RESET_BUSY) == 0) break;
    }
    if (i == STGE_POLLS) printf("%s: reset failed to complete\n", sc->sc_dev.dev_name);
    delay(1000);
}

// Polls every 2 microseconds until the DMA engines have halted. stge_stop relies on this before it
// clears the list pointers and frees buffers the chip may still be using.
void stge_dma_wait(stge_softc* sc) {
    int i;
    for (i = 0; i < STGE_POLLS; ++i) {
        delay(2);
        if ((CSR_READ_4(sc, STGE_DMACTL) & STGE_DMACTL_DMA_HALTBUSY) == 0) break;
    }
    if (i == STGE_POLLS) printf("%s: DMA wait timed out\n", sc->sc_dev.dev_name);
}

int stge_mii_readreg(device* self, int phy, int reg) {
    return mii_bitbang_read_reg(self, &stge_mii_bitbang_ops, phy, reg);
}

void stge_mii_writereg(device* self, int phy, int reg, int val) {
    mii_bitbang_write_reg(self, &stge_mii_bitbang_ops, phy, reg, val);
}

// Copies the negotiated duplex into the sc_MACCtrl shadow and writes the whole shadow, so the
// other bits set by stge_init go to the register along with it.
void stge_mii_statchg(device* self) {
    stge_softc* sc = stge_of(self);
    if (sc->sc_mii.mii_media_active & IFM_FDX) sc->sc_MACCtrl |= STGE_MACCTRL_FULLDUPLEX;
    else sc->sc_MACCtrl &= ~STGE_MACCTRL_FULLDUPLEX;
    CSR_WRITE_4(sc, STGE_MACCTRL, sc->sc_MACCtrl);
}

int stge_mediachange(ifnet* ifp) {
    // While the interface is down nothing is sent to the PHY. The selection stays in sc_mii and is
    // applied when stge_init calls mii_media_change.
    if (if_flags_of(ifp) & IFF_UP) (void)mii_media_change(&stge_of(ifp)->sc_mii);
    return 0;
}

void stge_mediastatus(ifnet* ifp, ifmediareq* req) {
    stge_softc* sc = stge_of(ifp);
    mii_media_report(&sc->sc_mii, req);
}

// IPL_NET.
void stge_set_filter(stge_softc* sc) {
    ifnet* ifp = stge_ifp(sc);
    uint32_t hash[2] = {};
    uint8_t mode = STGE_RXMODE_UNICAST;
    if (if_flags_of(ifp) & IFF_BROADCAST) mode |= STGE_RXMODE_BROADCAST;
    bool allmulti = false;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        mode |= STGE_RXMODE_PROMISC;
        allmulti = true;
    } else {
        bool any = false;
        for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr;
             enm = ether_multi_list::next(enm)) {
            // Differing low and high addresses mean a range, which the hash table is not used for.
            // The filter falls back to all multicast, and the hash bits gathered so far are never
            // written.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                allmulti = true;
                break;
            }
            // The low six bits of the CRC pick one of 64 hash bits: bit 5 chooses the word and
            // bits 0-4 the position. Low bits of 0x2a (42) give word 1, bit 10.
            uint32_t crc = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN);
            hash[(crc >> 5) & 1] |= 1u << (crc & 0x1f);
            any = true;
        }
        if (!allmulti) {
            if (any) mode |= STGE_RXMODE_MULTIHASH;
            if_flags_clear(ifp, IFF_ALLMULTI);
        }
    }
    if (allmulti) {
        if_flags_set(ifp, IFF_ALLMULTI);
        mode |= STGE_RXMODE_ALLMULTI;
    }
    // The hash registers are written only when the filter uses them. With no multicast addresses
    // both words are zero and the MULTIHASH mode bit stays off.
    if ((if_flags_of(ifp) & IFF_ALLMULTI) == 0) {
        CSR_WRITE_4(sc, STGE_HASHTABLE0, hash[0]);
        CSR_WRITE_4(sc, STGE_HASHTABLE1, hash[1]);
    }
    sc->sc_ReceiveMode = mode;
    CSR_WRITE_1(sc, STGE_RX_MODE, mode);
}

// Reads (and so clears) the statistics counters. IPL_NET.
void stge_stats_update(stge_softc* sc) {
    // Since a read clears the counter, each value is added to a running total, and reading these
    // registers anywhere else would lose counts. The discarded reads only clear their counters.
    // Runs from stge_tick and on the statistics interrupt.
    ifnet* ifp = stge_ifp(sc);
    (void)CSR_READ_4(sc, 0xa8);
    ifp->if_data.ifi_ipackets += CSR_READ_4(sc, 0xb4);
    ifp->if_data.ifi_ierrors += CSR_READ_2(sc, 0xce);
    (void)CSR_READ_4(sc, 0xd0);
    ifp->if_data.ifi_opackets += CSR_READ_4(sc, 0xdc);
    ifp->if_data.ifi_collisions += CSR_READ_4(sc, 0xe8);
    ifp->if_data.ifi_collisions += CSR_READ_4(sc, 0xec);
    ifp->if_data.ifi_collisions += CSR_READ_4(sc, 0xf0);
    ifp->if_data.ifi_oerrors += CSR_READ_2(sc, 0xfc);
    ifp->if_data.ifi_oerrors += CSR_READ_2(sc, 0xfe);
}

// Re-arms itself every hz ticks, that is once a second. stge_init starts the chain and stge_stop
// ends it.
void stge_tick(void* arg) {
    auto* sc = static_cast<stge_softc*>(arg);
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    stge_stats_update(sc);
    callout_reset(&sc->sc_tick_ch, hz, stge_tick, sc);
}

// Process context; runs at IPL_NET.
int stge_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    stge_softc* sc = stge_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        // ENETRESET means the multicast list changed in a way the hardware must learn of.
        // Reloading the filter is enough, so the caller sees success.
        if (error == ENETRESET) {
            stge_set_filter(sc);
            error = 0;
        }
        break;
    }
    stge_start(ifp);
    return error;
}

// stge_init goes through stge_stop, which frees the packets still in the ring, so those are lost.
// Packets waiting in if_snd survive and are sent by the closing stge_start.
void stge_watchdog(ifnet* ifp) {
    stge_softc* sc = stge_of(ifp);
    // Finished packets whose interrupt has not come yet are no timeout.
    stge_txintr(sc);
    if (sc->sc_txpending == 0) return;
    printf("%s: device timeout\n", sc->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    (void)stge_init(ifp);
    stge_start(ifp);
}

uint32_t stge_max_frame(stge_softc* sc) {
    // Adds the 14-byte header and 4-byte CRC, plus 4 for a VLAN tag when enabled: an MTU of 1500
    // gives 1518, or 1522 with tags. The result both programs the chip's limit and bounds the
    // receive chain in stge_rxintr.
    uint32_t extra = (sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) ? 22 : 18;
    return static_cast<uint32_t>(stge_ifp(sc)->if_data.ifi_mtu) + extra;
}

// ---- Init and stop. IPL_NET.

int stge_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    stge_softc* sc = stge_of(ifp);
    int error = 0;

    stge_stop(ifp, 0);
    stge_reset(sc);

    stge_tfd* tx = sc->sc_control_data->scd_txdescs;
    memset(tx, 0, sizeof sc->sc_control_data->scd_txdescs);
    for (int i = 0; i < STGE_NTXDESC; ++i) {
        tx[i].tfd_next = CDADDR(sc, CDTXOFF(STGE_NEXTTX(i)));
        // Every descriptor starts with the done bit set, so none belongs to the chip until
        // stge_start writes a control word without that bit.
        tx[i].tfd_control = TFD_TFDDONE;
    }
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDTXOFF(0), sizeof sc->sc_control_data->scd_txdescs,
                    BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_txpending = 0;
    sc->sc_txdirty = 0;
    // stge_start uses the descriptor after sc_txlast, so the last index here makes the first
    // packet go into descriptor 0, which is where sc_txdirty and the chip's list pointer start.
    sc->sc_txlast = STGE_NTXDESC - 1;

    for (int i = 0; i < STGE_NRXDESC; ++i) {
        // Buffers kept by stge_stop with disable 0 are posted again as they are; only empty slots
        // need an allocation.
        if (sc->sc_rxsoft[i].ds_mbuf != nullptr) {
            stge_init_rxdesc(sc, i);
            continue;
        }
        if ((error = stge_add_rxbuf(sc, i)) != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", sc->sc_dev.dev_name, i, error);
            // The receive ring is filled completely or not at all: one failed slot frees the
            // buffers of the others. IFF_RUNNING was cleared by stge_stop and stays clear.
            stge_rxdrain(sc);
            goto out;
        }
    }
    sc->sc_rxptr = 0;
    sc->sc_rxdiscard = 0;
    stge_rxchain_reset(sc);

    {
        // Loads the address the interface has now, which may differ from the one attach read. It
        // is written on each start because the chip has just been reset.
        const auto* ea = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
        for (int i = 0; i < 3; ++i)
            CSR_WRITE_2(sc, STGE_STATION_ADDR0 + 2u * i, static_cast<uint16_t>(ea[2 * i] | ea[2 * i + 1] << 8));
    }
    CSR_WRITE_4(sc, STGE_RMON_STATS_MASK, 0xffffffff);
    CSR_WRITE_4(sc, STGE_STATS_MASK, 0x38e7fe);
    stge_set_filter(sc);

    CSR_WRITE_4(sc, STGE_TFDLISTPTR_HI, 0);
    // The list pointers are loaded only after both rings are linked and synced, since the chip may
    // follow them from here on.
    CSR_WRITE_4(sc, STGE_TFDLISTPTR_LO, CDADDR(sc, CDTXOFF(sc->sc_txdirty)));
    CSR_WRITE_4(sc, STGE_RFDLISTPTR_HI, 0);
    CSR_WRITE_4(sc, STGE_RFDLISTPTR_LO, CDADDR(sc, CDRXOFF(0)));
    CSR_WRITE_1(sc, STGE_TX_DMAPOLL_PERIOD, 0x7f);
    CSR_WRITE_1(sc, STGE_RX_DMAPOLL_PERIOD, 0x40);
    CSR_WRITE_2(sc, STGE_TX_STARTTHRESH, static_cast<uint16_t>(sc->sc_txthresh));
    CSR_WRITE_4(sc, STGE_RX_DMA_INTCTRL, 0x2000008);

    sc->sc_IntEnable = STGE_INTRS;
    CSR_WRITE_2(sc, STGE_ISR, 0xffff);
    CSR_WRITE_2(sc, STGE_IMR, sc->sc_IntEnable);
    CSR_WRITE_4(sc, STGE_DMACTL, sc->sc_DMACtrl | STGE_DMACTL_RXEARLY_DISABLE);
    CSR_WRITE_2(sc, STGE_FLOWON_THRESH, 0x740);
    CSR_WRITE_2(sc, STGE_FLOWOFF_THRESH, 0);
    CSR_WRITE_2(sc, STGE_MAX_FRAME, static_cast<uint16_t>(stge_max_frame(sc)));

    sc->sc_MACCtrl = 0;
    CSR_WRITE_4(sc, STGE_MACCTRL, sc->sc_MACCtrl);
    // Changes only the shadow. stge_mii_statchg writes it to the register together with the duplex
    // bit once the link's state is known.
    sc->sc_MACCtrl |= STGE_MACCTRL_INIT;
    if (sc->sc_rev > 5) {
        CSR_WRITE_2(sc, STGE_DEBUGCTRL, CSR_READ_2(sc, STGE_DEBUGCTRL) | 0x200);
        CSR_WRITE_2(sc, STGE_DEBUGCTRL, CSR_READ_2(sc, STGE_DEBUGCTRL) | 0x10);
    }
    (void)mii_media_change(&sc->sc_mii);

    callout_reset(&sc->sc_tick_ch, hz, stge_tick, sc);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);

out:
    if (error != 0) printf("%s: interface not running\n", sc->sc_dev.dev_name);
    return error;
}

// The order matters: interrupts are masked and the MAC stopped, then the DMA halt is awaited, and
// only then are the list pointers cleared and buffers freed. Freeing earlier could let the chip
// use memory already given to something else.
void stge_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    stge_softc* sc = stge_of(ifp);
    callout_stop(&sc->sc_tick_ch);
    mii_stop_all(&sc->sc_mii);
    CSR_WRITE_2(sc, STGE_IMR, 0);
    CSR_WRITE_4(sc, STGE_MACCTRL, STGE_MACCTRL_STOP);
    stge_dma_wait(sc);
    CSR_WRITE_4(sc, STGE_TFDLISTPTR_HI, 0);
    CSR_WRITE_4(sc, STGE_TFDLISTPTR_LO, 0);
    CSR_WRITE_4(sc, STGE_RFDLISTPTR_HI, 0);
    CSR_WRITE_4(sc, STGE_RFDLISTPTR_LO, 0);
    nic_slots_drain(sc->sc_dmat, sc->sc_txsoft, &stge_slot::ds_mbuf, &stge_slot::ds_dmamap);
    sc->sc_txpending = 0;
    // With disable 0 the receive buffers stay in their slots for the next stge_init. Buffers of a
    // half-gathered frame are no longer in any slot, so freeing that chain separately frees
    // nothing twice.
    if (disable) stge_rxdrain(sc);
    // A frame half gathered when the receiver stopped is not finished by the next start.
    m_freem(sc->sc_rxhead);
    stge_rxchain_reset(sc);
    sc->sc_rxdiscard = 0;
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

// ---- Transmit. IPL_NET.

void stge_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    stge_softc* sc = stge_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    // One descriptor is always left unused. Its done bit stays set, so the chip, following the
    // links around the ring, finds a descriptor that is not its own instead of running into the
    // oldest pending one.
    constexpr int MAX_PENDING = STGE_NTXDESC - 1;
    if (ifp->if_snd.ifq_head != nullptr && sc->sc_txpending == MAX_PENDING) {
        if_flags_set(ifp, IFF_OACTIVE);
        return;
    }
    const int opending = sc->sc_txpending, olast = sc->sc_txlast;
    auto drop = [&] {
        printf("%s: Tx packet consumes too many DMA segments, dropping...\n", name);
        m_freem(IF_DEQUEUE(&ifp->if_snd));
        ++ifp->if_data.ifi_oerrors;
    };
    while (sc->sc_txpending < MAX_PENDING) {
        // The packet is only looked at here and dequeued after its map has loaded, so a temporary
        // failure leaves it at the head and keeps the order of sending.
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) break;
        int x = STGE_NEXTTX(sc->sc_txlast);
        stge_slot* ds = &sc->sc_txsoft[x];
        bus_dmamap_t dmamap = ds->ds_dmamap;
        mbuf* copy = nullptr;
        int error = t->dmamap_load_mbuf(t, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
        if (error == EFBIG) {
            // More pieces than the map takes: a flat copy goes instead, so that a
            // retransmission of the same layout is not lost each time.
            if (m0->m_pkthdr.len > MCLBYTES || (copy = nic_tx_copy(t, dmamap, name, m0, false)) == nullptr) {
                drop();
                continue;
            }
        } else if (error != 0) {
            if (static_cast<uint32_t>(m0->m_pkthdr.len) > STGE_MAXTXDMA) {
                drop();                    // no map can ever take it: not left to block the queue
                continue;
            }
            // A passing shortage: the packet stays queued and a later call of stge_start tries it
            // again.
            break;
        }
        (void)IF_DEQUEUE(&ifp->if_snd);
        // Read before the swap below, since the original mbuf with its checksum requests is freed
        // when a flat copy takes its place.
        uint64_t control = stge_tx_csum(m0);
        if (copy != nullptr) {
            m_freem(m0);
            m0 = copy;
        }
        bus_dmamap_sync(t, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);

        stge_tfd* tfd = &sc->sc_control_data->scd_txdescs[x];
        for (int seg = 0; seg < dmamap->dm_nsegs; ++seg)
            tfd->tfd_frags[seg] = dmamap->dm_segs[seg].ds_addr | STGE_FRAG_LEN(dmamap->dm_segs[seg].ds_len);
        control |= TFD_FRAGCOUNT(dmamap->dm_nsegs) | TFD_WORDALIGN | static_cast<uint64_t>(x);
        // Only descriptors whose index is a multiple of the spacing ask for a DMA interrupt. Those
        // between are reclaimed with them, as stge_txintr walks over all finished descriptors from
        // sc_txdirty on.
        if (x % STGE_TXINTR_SPACING == 0) control |= TFD_TXDMAINDICATE;
        // Written last: a control word without the done bit hands the descriptor over.
        tfd->tfd_control = control;
        stge_cdtxsync(sc, x, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

        ds->ds_mbuf = m0;
        ++sc->sc_txpending;
        sc->sc_txlast = x;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }
    if (sc->sc_txpending == MAX_PENDING) if_flags_set(ifp, IFF_OACTIVE);
    if (sc->sc_txpending != opending) {
        // One poll request for the whole pass.
        CSR_WRITE_4(sc, STGE_DMACTL, sc->sc_DMACtrl | STGE_DMACTL_TXPOLLNOW);
        // If nothing was pending before this pass, the oldest pending descriptor is the first one
        // filled here, the one after the old sc_txlast.
        if (opending == 0) sc->sc_txdirty = STGE_NEXTTX(olast);
        ifp->if_timer = TX_TIMEOUT;
    }
}

// Reclaims in ring order and stops at the first descriptor without the done bit, which becomes
// sc_txdirty. OACTIVE is cleared even if nothing was finished; stge_start sets it again when the
// ring is still full.
void stge_txintr(stge_softc* sc) {
    ifnet* ifp = stge_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    if_flags_clear(ifp, IFF_OACTIVE);
    int i = sc->sc_txdirty;
    for (; sc->sc_txpending > 0; i = STGE_NEXTTX(i)) {
        stge_cdtxsync(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if ((sc->sc_control_data->scd_txdescs[i].tfd_control & TFD_TFDDONE) == 0) break;
        stge_slot* ds = &sc->sc_txsoft[i];
        nic_tx_done(t, ds->ds_dmamap, &ds->ds_mbuf);
        --sc->sc_txpending;
    }
    sc->sc_txdirty = i;
    if (sc->sc_txpending == 0) ifp->if_timer = 0;
}

// ---- Receive. IPL_NET.

void stge_rxintr(stge_softc* sc) {
    ifnet* ifp = stge_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    int i = sc->sc_rxptr;
    // At most one trip around the ring per call, so a steady stream of frames cannot keep the loop
    // going for ever. The first descriptor not yet done ends it and is where the next call
    // resumes.
    for (int n = 0; n < STGE_NRXDESC; ++n, i = STGE_NEXTRX(i)) {
        stge_slot* ds = &sc->sc_rxsoft[i];
        stge_cdrxsync(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint64_t status = sc->sc_control_data->scd_rxdescs[i].rfd_status;
        if ((status & RFD_RFDDONE) == 0) break;
        if (ds->ds_mbuf == nullptr) break;     // never posted: not the chip's to fill
        bool last = (status & RFD_FRAMEEND) != 0;
        // The start of this frame was dropped, so its remaining buffers go straight back to the
        // chip unread, up to and including the one marked as the frame's end.
        if (sc->sc_rxdiscard) {
            stge_init_rxdesc(sc, i);
            if (last) sc->sc_rxdiscard = 0;
            continue;
        }
        bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        mbuf* m = ds->ds_mbuf;
        // Frees what has been gathered of the current frame and counts one error. The argument
        // says whether more buffers of that frame will follow and must be skipped.
        auto drop_chain = [&](bool rest_follows) {
            ++ifp->if_data.ifi_ierrors;
            if (rest_follows) sc->sc_rxdiscard = 1;
            m_freem(sc->sc_rxhead);
            stge_rxchain_reset(sc);
        };
        // The slot gets its new buffer before the old one is passed on. If none can be had, the
        // old one is posted again and the frame is lost instead, so the ring never runs short of
        // buffers.
        if (stge_add_rxbuf(sc, i) != 0) {
            bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
            stge_init_rxdesc(sc, i);
            drop_chain(!last);
            continue;
        }
        if (sc->sc_rxhead != nullptr) m->m_flags &= ~M_PKTHDR;   // only the first carries the header
        stge_rxchain_link(sc, m);
        if (!last) {
            // A chain longer than any frame the chip is set to take is the chip gone wrong.
            sc->sc_rxlen += m->m_len;
            // Each buffer but the last counts 2046 bytes. With an MTU of 1500 the limit is 1518 or
            // 1522, so a first buffer not marked as the end is already too much and the frame is
            // dropped.
            if (static_cast<uint32_t>(sc->sc_rxlen) > stge_max_frame(sc)) drop_chain(true);
            continue;
        }
        *sc->sc_rxtailp = nullptr;
        mbuf* head = sc->sc_rxhead;
        mbuf* tail = sc->sc_rxtail;
        int before = sc->sc_rxlen;
        stge_rxchain_reset(sc);
        // Frames the chip flags are counted by its statistics.
        if (status & RFD_ERRORS) {
            m_freem(head);
            continue;
        }
        // The length must end inside the last buffer and cover a header.
        int len = static_cast<int>(status & RFD_LEN_MASK);
        // The chip reports the length of the whole frame. With one full buffer before the last,
        // before is 2046 and len may run from 2046 to 4092; a len of 3000 leaves 954 bytes in the
        // tail. A smaller len would make the tail's length negative, a larger one would reach past
        // its buffer.
        if (len < before || len > before + static_cast<int>(STGE_RX_BUFLEN) || len < ETHER_HDR_LEN) {
            ++ifp->if_data.ifi_ierrors;
            m_freem(head);
            continue;
        }
        tail->m_len = len - before;
        head->m_pkthdr.len = len;
        // The slot already holds a replacement, so the original chain is freed whether or not the
        // copy succeeds. Without an mbuf for the copy the frame is dropped and counted as an input
        // error.
        if (stge_copy_small != 0 && len <= COPY_MAX) {
            mbuf* c = m_gethdr(M_DONTWAIT, MT_DATA);
            if (c != nullptr) {
                c->m_data += 2;
                m_copydata(head, 0, len, mtod(c));
                c->m_len = c->m_pkthdr.len = len;
            }
            m_freem(head);
            if (c == nullptr) {
                ++ifp->if_data.ifi_ierrors;
                continue;
            }
            head = c;
        }
        // A detected protocol means the chip checked that checksum, and the error bit adds the
        // matching BAD flag. A good IP header with a bad UDP checksum gives M_CSUM_IPv4 |
        // M_CSUM_UDPv4 | M_CSUM_TCP_UDP_BAD. With nothing detected the flags stay 0.
        uint32_t csum = 0;
        if (status & RFD_IPDETECTED) {
            csum |= M_CSUM_IPv4;
            if (status & RFD_IPERROR) csum |= M_CSUM_IPv4_BAD;
        }
        if (status & RFD_TCPDETECTED) {
            csum |= M_CSUM_TCPv4;
            if (status & RFD_TCPERROR) csum |= M_CSUM_TCP_UDP_BAD;
        } else if (status & RFD_UDPDETECTED) {
            csum |= M_CSUM_UDPv4;
            if (status & RFD_UDPERROR) csum |= M_CSUM_TCP_UDP_BAD;
        }
        head->m_pkthdr.csum_flags = csum;
        head->m_pkthdr.rcvif = ifp;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, head);
        ifp->if_input(ifp, head);
    }
    sc->sc_rxptr = i;
}

// On failure the slot's descriptor is left unposted and the error returned; the caller decides
// whether to reuse the old buffer, as stge_rxintr does, or give up, as stge_init does.
int stge_add_rxbuf(stge_softc* sc, int idx) {
    stge_slot* ds = &sc->sc_rxsoft[idx];
    if (int error = nic_rx_replace(sc->sc_dmat, ds->ds_dmamap, &ds->ds_mbuf, sc->sc_dev.dev_name, idx,
                                   "stge_add_rxbuf");
        error != 0)
        return error;
    stge_init_rxdesc(sc, idx);
    return 0;
}

void stge_rxdrain(stge_softc* sc) {
    nic_slots_drain(sc->sc_dmat, sc->sc_rxsoft, &stge_slot::ds_mbuf, &stge_slot::ds_dmamap);
}

// ---- The interrupt. IPL_NET.

int stge_intr(void* arg) {
    auto* sc = static_cast<stge_softc*>(arg);
    ifnet* ifp = stge_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    // A clear latch means the interrupt came from another device on the line, so 0 is returned and
    // nothing is acknowledged.
    if ((CSR_READ_2(sc, STGE_ISR) & STGE_ISR_INTLATCH) == 0) return 0;
    bool wantinit = false;
    for (int round = 0; round < INTR_ROUNDS && !wantinit; ++round) {
        uint16_t isr = CSR_READ_2(sc, STGE_ISR_ACK);   // reading acknowledges
        if ((isr & sc->sc_IntEnable) == 0) break;
        // A stopped interface's rings are not the chip's: the causes are only acknowledged.
        if ((if_flags_of(ifp) & IFF_RUNNING) == 0) continue;
        if (isr & (STGE_INT_RX_DMADONE | STGE_INT_RFD_LISTEND)) {
            // Runs before the overflow test so that frames already complete are delivered first;
            // the re-initialisation would otherwise discard them along with the ring positions.
            stge_rxintr(sc);
            if (isr & STGE_INT_RFD_LISTEND) {
                printf("%s: receive ring overflow\n", name);
                wantinit = true;
            }
        }
        if (isr & (STGE_INT_TX_DMADONE | STGE_INT_TX_DONE)) stge_txintr(sc);
        if (isr & STGE_INT_STATS) stge_stats_update(sc);
        if (isr & STGE_INT_TX_DONE) {
            // Only an entry with an error stops the transmitter; plain completions need no
            // re-initialisation.
            for (int n = 0; n < TXSTATUS_POLLS; ++n) {
                // Takes one status entry per read until an entry without the valid bit, or
                // TXSTATUS_POLLS entries at most.
                uint32_t txstat = CSR_READ_4(sc, STGE_TX_STATUS);
                if ((txstat & STGE_TXSTATUS_VALID) == 0) break;
                if (txstat & STGE_TXSTATUS_UNDERRUN) {
                    // The threshold is kept in units of 32 bytes, hence the multiplication in the
                    // message. The chip gets the new value from stge_init, which an underrun
                    // always requests below.
                    if (sc->sc_txthresh < STGE_TXTHRESH_MAX) ++sc->sc_txthresh;
                    printf("%s: transmit underrun, new threshold: %d bytes\n", name,
                           static_cast<int>(sc->sc_txthresh * 32));
                }
                if (txstat & STGE_TXSTATUS_EXCESSCOLLS) printf("%s: excessive collisions\n", name);
                if (txstat & (STGE_TXSTATUS_UNDERRUN | STGE_TXSTATUS_EXCESSCOLLS)) wantinit = true;
            }
        }
        if (isr & STGE_INT_HOSTERR) {
            printf("%s: Host interface error\n", name);
            wantinit = true;
        }
    }
    // An interrupt on a stopped interface was still this device's, so it is claimed, but it must
    // not restart the chip or send anything.
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) return 1;
    // Done once after the loop, however many errors asked for it, because it rebuilds the rings
    // the loop was working on.
    if (wantinit) (void)stge_init(ifp);
    CSR_WRITE_2(sc, STGE_IMR, sc->sc_IntEnable);
    stge_start(ifp);
    return 1;
}
