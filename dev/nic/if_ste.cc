// The ste driver: product table, attach, reset, the EEPROM, bit-banged MII, the receive
// filter and statistics, init and stop, the transmit list, the interrupt and receive.
// See if_stevar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order (the interrupt is disestablished, the registers unmapped).
// - Everything else runs at IPL_NET.
// - A start pass links its new descriptors to each other, ends the batch with a null next
//   pointer and only then links the previous last descriptor to the batch: the chip never
//   follows a half-written batch, and is restarted once when it had run off the list.
#include "dev/nic/if_stevar.h"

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

// Drives a PCI Ethernet chip through two descriptor lists in one shared DMA block, with a software
// slot beside each descriptor holding its mbuf and map. Attach finds the chip and fills in the
// ifnet; ste_init builds the lists and starts the chip, and ste_stop halts it before buffers are
// freed. Packets go out through ste_start and are reclaimed by ste_txintr, while ste_rxintr passes
// frames up and refills the slots. ste_intr dispatches to both and runs ste_init again after a
// transmit or host error. IFF_RUNNING gates the start and interrupt paths.
constinit const cfattach ste_ca = {
    .ca_devsize = sizeof(ste_softc),
    .ca_match = ste_match,
    .ca_attach = ste_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const ste_product ste_products[] = {
    {0x13f0, 0x0201, "Sundance ST-201 10/100 Ethernet"},
    {0x1186, 0x1002, "D-Link DL-1002 10/100 Ethernet"},
    {0, 0, nullptr},
};

// Nonzero makes ste_rxintr copy frames of up to COPY_MAX bytes into a fresh mbuf and keep the
// receive buffer in place; at 0 each good frame gives its buffer away.
int ste_copy_small = 0;

namespace {

constexpr int STE_PCI_IOBA = 0x10, STE_PCI_MMBA = 0x14;
// Seconds that a batch may stay unfinished before ste_watchdog runs; ste_start arms it and
// ste_txintr clears it once nothing is pending.
constexpr int TX_TIMEOUT = 5;
// Bounds the loop in ste_intr, so causes that keep arriving cannot hold the CPU there.
constexpr int INTR_ROUNDS = 16;
constexpr int TXSTATUS_POLLS = 32;         // status entries per interrupt pass (the FIFO is small)
constexpr int COPY_MAX = 214;

inline ste_softc* ste_of(ifnet* ifp) { return static_cast<ste_softc*>(ifp->if_softc); }
// The cast holds only while the device structure is the first member of ste_softc.
inline ste_softc* ste_of(device* d) { return reinterpret_cast<ste_softc*>(d); }
inline uint8_t CSR_READ_1(const ste_softc* sc, uint32_t r) { return bus_space_read_1(sc->sc_st, sc->sc_sh, r); }
inline uint16_t CSR_READ_2(const ste_softc* sc, uint32_t r) { return bus_space_read_2(sc->sc_st, sc->sc_sh, r); }
inline uint32_t CSR_READ_4(const ste_softc* sc, uint32_t r) { return bus_space_read_4(sc->sc_st, sc->sc_sh, r); }
inline void CSR_WRITE_1(const ste_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->sc_st, sc->sc_sh, r, v); }
inline void CSR_WRITE_2(const ste_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->sc_st, sc->sc_sh, r, v); }
inline void CSR_WRITE_4(const ste_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->sc_st, sc->sc_sh, r, v); }

// Offsets into the control block serve two uses: bus_dmamap_sync takes them as they are, and
// CDADDR turns them into the bus addresses the chip follows.
constexpr uint32_t CDTXOFF(int x) { return offsetof(ste_control_data, scd_txdescs) + sizeof(ste_tfd) * x; }
constexpr uint32_t CDRXOFF(int x) { return offsetof(ste_control_data, scd_rxdescs) + sizeof(ste_rfd) * x; }
// Adding an offset to segment 0 is right only because the whole control block is loaded as one
// contiguous segment.
inline uint32_t CDADDR(const ste_softc* sc, uint32_t off) { return sc->sc_cddmamap->dm_segs[0].ds_addr + off; }

void ste_cdtxsync(ste_softc* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDTXOFF(x), sizeof(ste_tfd), ops);
}
void ste_cdrxsync(ste_softc* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDRXOFF(x), sizeof(ste_rfd), ops);
}

// Hands receive slot x's buffer to the chip: data 2 bytes in, status 0.
void ste_init_rxdesc(ste_softc* sc, int x) {
    ste_slot* ds = &sc->sc_rxsoft[x];
    ste_rfd* rfd = &sc->sc_control_data->scd_rxdescs[x];
    // The 14-byte Ethernet header then ends at offset 16, which leaves the IP header on a 4-byte
    // boundary. The CPU pointer and the bus address below must move by the same 2 bytes.
    ds->ds_mbuf->m_data = ds->ds_mbuf->m_ext.ext_buf + 2;
    rfd->rfd_frag.frag_addr = ds->ds_dmamap->dm_segs[0].ds_addr + 2;
    rfd->rfd_frag.frag_len = STE_RXFRAG_LEN;
    // Each receive descriptor points to its successor and the last one back to the first, so this
    // list has no end for the chip to run off.
    rfd->rfd_next = CDADDR(sc, CDRXOFF(STE_NEXTRX(x)));
    // Clearing the status also clears the DMADONE bit, which is where ste_rxintr stops. It has to
    // happen before the sync that gives the descriptor to the chip.
    rfd->rfd_status = 0;
    ste_cdrxsync(sc, x, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Runs from ste_alloc_dma when creating the slot maps failed, so some of the maps may not exist
// yet.
void ste_release_dma(ste_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    nic_slot_maps_destroy(t, sc->sc_rxsoft, &ste_slot::ds_dmamap);
    nic_slot_maps_destroy(t, sc->sc_txsoft, &ste_slot::ds_dmamap);
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(ste_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_cddmamap);
    sc->sc_control_data = nullptr;
}

int ste_alloc_dma(ste_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(ste_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_cddmamap);
    if (error != 0) return error;
    sc->sc_control_data = static_cast<ste_control_data*>(kva);
    // A transmit map may have up to STE_NTXFRAGS segments, one per fragment entry of the
    // descriptor; a receive descriptor has a single fragment, so its buffer must map as one
    // segment. The rx maps are not tried when the tx maps fail.
    if ((error = nic_slot_maps_create(t, name, "tx", sc->sc_txsoft, &ste_slot::ds_dmamap, MCLBYTES, STE_NTXFRAGS,
                                      MCLBYTES)) != 0 ||
        (error = nic_slot_maps_create(t, name, "rx", sc->sc_rxsoft, &ste_slot::ds_dmamap, MCLBYTES, 1,
                                      MCLBYTES)) != 0) {
        ste_release_dma(sc);
        return error;
    }
    // A null mbuf is how ste_init knows that a slot still needs a buffer.
    for (ste_slot& ds : sc->sc_rxsoft) ds.ds_mbuf = nullptr;
    return 0;
}

uint32_t ste_mii_bitbang_read(device* self) { return CSR_READ_1(ste_of(self), STE_PHYCTL); }
void ste_mii_bitbang_write(device* self, uint32_t v) {
    CSR_WRITE_1(ste_of(self), STE_PHYCTL, static_cast<uint8_t>(v));
}
// Data in and data out share one bit, so the direction bit decides who drives the line: set for
// host to PHY, clear (0) for PHY to host.
constinit const mii_bitbang_ops ste_mii_bitbang_ops = {
    .mbo_read = ste_mii_bitbang_read,
    .mbo_write = ste_mii_bitbang_write,
    .mbo_mdo = STE_PHYCTL_MDATA,
    .mbo_mdi = STE_PHYCTL_MDATA,
    .mbo_mdc = STE_PHYCTL_MCLK,
    .mbo_dir_host2phy = STE_PHYCTL_MDIR,
    .mbo_dir_phy2host = 0,
};

}  // namespace

// Walks the table up to the entry with a null name; vendor and product must both agree. Match uses
// it as a yes or no, attach to get the name to print.
const ste_product* ste_lookup(const pci_attach_args* pa) {
    for (const ste_product* p = ste_products; p->ste_name != nullptr; ++p)
        if (pci_vendor(pa->pa_id) == p->ste_vendor && pci_product(pa->pa_id) == p->ste_product) return p;
    return nullptr;
}

int ste_match(device*, cfdata*, void* aux) { return ste_lookup(static_cast<pci_attach_args*>(aux)) != nullptr; }

void ste_attach(device*, device* self, void* aux) {
    ste_softc* sc = ste_of(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    ifnet* ifp = ste_ifp(sc);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    callout_init(&sc->sc_tick_ch);
    const ste_product* sp = ste_lookup(pa);
    if (sp == nullptr) {
        printf("\n");
        panic("ste_attach: impossible");
    }
    printf(": %s\n", sp->ste_name);

    // Memory space is tried first and I/O space only if that fails. Both fill the same tag and
    // handle, so the CSR accessors work unchanged with either.
    if (pci_bar_map(pa, STE_PCI_MMBA, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->sc_st, &sc->sc_sh,
                    nullptr, &sc->sc_sz) != 0 &&
        pci_bar_map(pa, STE_PCI_IOBA, PCI_MAPREG_TYPE_IO, 0, &sc->sc_st, &sc->sc_sh, nullptr, &sc->sc_sz) != 0) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    // From here on every early return unmaps the registers, until keep() near the end of attach
    // cancels it.
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, sc->sc_sz); });
    sc->sc_dmat = pa->pa_dmat;
    // The chip fetches descriptors and moves packet data by itself, which needs bus mastering
    // turned on.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    if (!nic_pci_wake(pa, name)) return;
    // The handler is hooked before the descriptor memory exists. That works because ste_intr
    // leaves the lists alone until ste_init has set IFF_RUNNING.
    if ((sc->sc_ih = nic_pci_intr_establish(pa, name, ste_intr, sc)) == nullptr) return;
    // Declared after unmap_regs and so destroyed before it: the handler reads registers and must
    // be gone before they are unmapped.
    undo unhook_intr([&] { pci_intr_disestablish(pc, sc->sc_ih); sc->sc_ih = nullptr; });

    if (ste_alloc_dma(sc) != 0) return;

    ste_reset(sc);
    uint8_t enaddr[ETHER_ADDR_LEN];
    for (int i = 0; i < 3; ++i) {
        uint16_t w;
        // Three EEPROM words from word 16 hold the station address, low byte first: a word of
        // 0x1100 gives the bytes 00 and 11.
        ste_read_eeprom(sc, 16 + i, &w);
        enaddr[2 * i] = static_cast<uint8_t>(w);
        enaddr[2 * i + 1] = static_cast<uint8_t>(w >> 8);
    }
    printf("%s: Ethernet address %s\n", name, ether_sprintf(enaddr));

    sc->sc_mii.mii_ifp = ifp;
    sc->sc_mii.mii_readreg = ste_mii_readreg;
    sc->sc_mii.mii_writereg = ste_mii_writereg;
    sc->sc_mii.mii_statchg = ste_mii_statchg;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, ste_mediachange, ste_mediastatus);
    mii_attach(self, &sc->sc_mii, static_cast<int>(0xffffffff), -1, -1, 0);
    // With no PHY found there would be no media to select, so a lone "none" entry is added and
    // chosen.
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = ste_ioctl;
    ifp->if_start = ste_start;
    ifp->if_watchdog = ste_watchdog;
    ifp->if_init = ste_init;
    ifp->if_stop = ste_stop;
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    // Set only here at attach; ste_intr raises it on underruns, and ste_init loads the current
    // value, so a raised threshold survives a restart.
    sc->sc_txthresh = STE_TXTHRESH_INIT;
    // Kept for ste_init, which writes it to the DMA control register after each reset. Memory
    // write-and-invalidate is disabled unless the bus code allows it.
    sc->sc_DmaCtrl = (pa->pa_flags & PCI_FLAGS_MWI_OKAY) ? 0u : uint32_t(STE_DMACTL_MWI_DISABLE);
    sc->sc_ethercom.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);

    unmap_regs.keep();
    unhook_intr.keep();
    sc->sc_sdhook = shutdownhook_establish(ste_shutdown, sc);
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
}

// Raises the priority itself because ste_stop asserts IPL_NET. The chip's DMA is thereby stopped
// before the system goes down.
void ste_shutdown(void* arg) {
    auto* sc = static_cast<ste_softc*>(arg);
    spl_guard s(IPL_NET);
    ste_stop(ste_ifp(sc), 1);
}

// Sets the reset bits, waits 50 ms, then polls the busy bit once per millisecond for up to
// STE_POLLS tries. A timeout is only reported and the caller carries on. Register settings do not
// outlast this, which is why ste_init programs them all afterwards.
void ste_reset(ste_softc* sc) {
    CSR_WRITE_4(sc, STE_ASICCTL, CSR_READ_4(sc, STE_ASICCTL) | STE_ASICCTL_RESET);
    delay(50000);
    int i;
    for (i = 0; i < STE_POLLS; ++i) {
        delay(1000);
        if ((CSR_READ_4(sc, STE_ASICCTL) & STE_ASICCTL_RESET_BUSY) == 0) break;
    }
    if (i == STE_POLLS) printf("%s: reset failed to complete\n", sc->sc_dev.dev_name);
    delay(1000);
}

// Must follow each stall request before list pointers are changed or buffers freed. It polls every
// 2 microseconds; i reaches STE_POLLS only if the loop never broke out, and that case just prints
// a message.
void ste_dmahalt_wait(ste_softc* sc) {
    int i;
    for (i = 0; i < STE_POLLS; ++i) {
        delay(2);
        if ((CSR_READ_4(sc, STE_DMACTL) & STE_DMACTL_DMA_HALTINPROG) == 0) break;
    }
    if (i == STE_POLLS) printf("%s: DMA halt timed out\n", sc->sc_dev.dev_name);
}

// Returns 0 once the EEPROM is idle and 1 after STE_POLLS tries, about 1 ms apart.
int ste_eeprom_wait(ste_softc* sc) {
    for (int i = 0; i < STE_POLLS; ++i) {
        if ((CSR_READ_2(sc, STE_EEPROM_CTL) & STE_EEPROM_BUSY) == 0) return 0;
        delay(1000);
    }
    return 1;
}

// Waits for idle, issues the read command, waits again and takes the data register. The word
// number is cut to 8 bits so that it cannot spill into the command bits. A timeout prints a
// message but does not end the read.
void ste_read_eeprom(ste_softc* sc, int word, uint16_t* data) {
    if (ste_eeprom_wait(sc)) printf("%s: EEPROM failed to come ready\n", sc->sc_dev.dev_name);
    CSR_WRITE_2(sc, STE_EEPROM_CTL, static_cast<uint16_t>(STE_EEPROM_READ | (word & 0xff)));
    if (ste_eeprom_wait(sc)) printf("%s: EEPROM read timed out\n", sc->sc_dev.dev_name);
    *data = CSR_READ_2(sc, STE_EEPROM_DATA);
}

int ste_mii_readreg(device* self, int phy, int reg) {
    return mii_bitbang_read_reg(self, &ste_mii_bitbang_ops, phy, reg);
}

void ste_mii_writereg(device* self, int phy, int reg, int val) {
    mii_bitbang_write_reg(self, &ste_mii_bitbang_ops, phy, reg, val);
}

// Called by the MII layer when the link mode changes. It alters just the duplex bit in the softc
// copy, so the large-frame bit chosen by ste_init is kept.
void ste_mii_statchg(device* self) {
    ste_softc* sc = ste_of(self);
    if (sc->sc_mii.mii_media_active & IFM_FDX) sc->sc_MacCtrl0 |= STE_MACCTL0_FULLDUPLEX;
    else sc->sc_MacCtrl0 &= static_cast<uint16_t>(~STE_MACCTL0_FULLDUPLEX);
    CSR_WRITE_2(sc, STE_MACCTL0, sc->sc_MacCtrl0);
}

int ste_mediachange(ifnet* ifp) {
    // On an interface that is down the choice is only remembered; ste_init applies it through its
    // own mii_media_change.
    if (if_flags_of(ifp) & IFF_UP) (void)mii_media_change(&ste_of(ifp)->sc_mii);
    return 0;
}

void ste_mediastatus(ifnet* ifp, ifmediareq* req) {
    ste_softc* sc = ste_of(ifp);
    mii_media_report(&sc->sc_mii, req);
}

// IPL_NET.
void ste_set_filter(ste_softc* sc) {
    ifnet* ifp = ste_ifp(sc);
    // Four 16-bit words form a 64-bit hash table, filled here and written to the chip only when it
    // will be used.
    uint16_t hash[4] = {};
    uint8_t mode = STE_RXMODE_UNICAST;
    if (if_flags_of(ifp) & IFF_BROADCAST) mode |= STE_RXMODE_BROADCAST;
    bool allmulti = false;
    if (if_flags_of(ifp) & IFF_PROMISC) {
        mode |= STE_RXMODE_PROMISC;
        allmulti = true;
    } else {
        bool any = false;
        for (ether_multi* enm = sc->sc_ethercom.ec_multiaddrs.first; enm != nullptr;
             enm = ether_multi_list::next(enm)) {
            // An entry covering an address range cannot be expressed as single hash bits, so the
            // filter falls back to all multicast and the partly built table is ignored.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                allmulti = true;
                break;
            }
            uint32_t crc = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN);
            // The low six CRC bits pick the table bit: two select the word, four the bit in it.
            // For low bits 0x2b that is word 2, bit 11, so hash[2] gains 0x0800. Two addresses may
            // share a bit, which does no harm.
            hash[(crc >> 4) & 3] = static_cast<uint16_t>(hash[(crc >> 4) & 3] | 1u << (crc & 0xf));
            any = true;
        }
        if (!allmulti) {
            if (any) mode |= STE_RXMODE_MULTIHASH;
            if_flags_clear(ifp, IFF_ALLMULTI);
        }
    }
    if (allmulti) {
        if_flags_set(ifp, IFF_ALLMULTI);
        mode |= STE_RXMODE_ALLMULTI;
    }
    // Skipped under all-multicast or promiscuous mode, where the hash does not decide what is
    // received.
    if ((if_flags_of(ifp) & IFF_ALLMULTI) == 0)
        for (int i = 0; i < 4; ++i) CSR_WRITE_2(sc, STE_MAR0 + 2u * i, hash[i]);
    sc->sc_ReceiveMode = mode;
    CSR_WRITE_1(sc, STE_RX_MODE, mode);
}

// Reads (and so clears) the statistics counters. IPL_NET.
void ste_stats_update(ste_softc* sc) {
    ifnet* ifp = ste_ifp(sc);
    // Counters that are not reported are still read, so that they too start again from zero.
    for (uint32_t r = 0x68; r <= 0x6e; r += 2) (void)CSR_READ_2(sc, r);
    ifp->if_data.ifi_opackets += CSR_READ_2(sc, 0x70);
    ifp->if_data.ifi_ipackets += CSR_READ_2(sc, 0x72);
    (void)CSR_READ_1(sc, 0x74);            // a byte: a 16-bit read would clear 0x75 unseen
    // Because reading clears, each value is a difference since the last call and is added to the
    // running totals, never assigned. Three byte counters feed collisions, and two feed output
    // errors.
    ifp->if_data.ifi_collisions += CSR_READ_1(sc, 0x75);
    ifp->if_data.ifi_collisions += CSR_READ_1(sc, 0x76);
    ifp->if_data.ifi_collisions += CSR_READ_1(sc, 0x77);
    (void)CSR_READ_1(sc, 0x78);
    ifp->if_data.ifi_ierrors += CSR_READ_1(sc, 0x79);
    ifp->if_data.ifi_oerrors += CSR_READ_1(sc, 0x7a);
    ifp->if_data.ifi_oerrors += CSR_READ_1(sc, 0x7b);
    for (uint32_t r = 0x7c; r <= 0x7f; ++r) (void)CSR_READ_1(sc, r);
}

// Runs once a second from ste_init until ste_stop: it polls the PHY, collects the counters before
// they can grow far, and re-arms itself.
void ste_tick(void* arg) {
    auto* sc = static_cast<ste_softc*>(arg);
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    ste_stats_update(sc);
    callout_reset(&sc->sc_tick_ch, hz, ste_tick, sc);
}

// Process context; runs at IPL_NET.
int ste_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    ste_softc* sc = ste_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        // ENETRESET means that the multicast list changed while the interface is in use. Reloading
        // the filter is enough, so the lists and the link are left alone and the caller sees
        // success.
        if (error == ENETRESET) {
            ste_set_filter(sc);
            error = 0;
        }
        break;
    }
    // Returns at once unless the interface is running and has room, so calling it after any
    // request is harmless.
    ste_start(ifp);
    return error;
}

// Runs when a batch is still pending after TX_TIMEOUT. ste_init drops the packets already in the
// transmit slots; those still on the interface queue are sent by ste_start.
void ste_watchdog(ifnet* ifp) {
    printf("%s: device timeout\n", ste_of(ifp)->sc_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    (void)ste_init(ifp);
    ste_start(ifp);
}

// ---- Init and stop. IPL_NET.

int ste_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    ste_softc* sc = ste_of(ifp);
    int error = 0;

    // With disable 0 the receive buffers stay in their slots and are reused below, so a restart
    // needs no new memory.
    ste_stop(ifp, 0);
    ste_reset(sc);

    memset(sc->sc_control_data->scd_txdescs, 0, sizeof sc->sc_control_data->scd_txdescs);
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, CDTXOFF(0), sizeof sc->sc_control_data->scd_txdescs,
                    BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_txpending = 0;
    sc->sc_txdirty = 0;
    // The last slot counts as the one used before, so the first packet goes to slot 0, where
    // sc_txdirty already points.
    sc->sc_txlast = STE_NTXDESC - 1;

    for (int i = 0; i < STE_NRXDESC; ++i) {
        if (sc->sc_rxsoft[i].ds_mbuf != nullptr) {
            ste_init_rxdesc(sc, i);
            continue;
        }
        // Only empty slots are filled. One failure releases every receive buffer and leaves by
        // out, with IFF_RUNNING still clear from ste_stop, since the ring is never run with gaps.
        if ((error = ste_add_rxbuf(sc, i)) != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", sc->sc_dev.dev_name, i, error);
            ste_rxdrain(sc);
            goto out;
        }
    }
    sc->sc_rxptr = 0;

    {
        // Byte i of the station address goes to its own byte register.
        const auto* ea = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
        for (int i = 0; i < ETHER_ADDR_LEN; ++i) CSR_WRITE_1(sc, STE_PAR0 + i, ea[i]);
    }
    ste_set_filter(sc);

    // The chip starts at descriptor 0, matching sc_rxptr; if the two differed, ste_rxintr would
    // wait on a slot the chip fills last.
    CSR_WRITE_4(sc, STE_RX_DMALIST_PTR, CDADDR(sc, CDRXOFF(0)));
    CSR_WRITE_1(sc, STE_TX_DMAPOLL_PERIOD, 0x7f);
    CSR_WRITE_1(sc, STE_RX_DMAPOLL_PERIOD, 0x40);
    CSR_WRITE_2(sc, STE_TX_STARTTHRESH, static_cast<uint16_t>(sc->sc_txthresh));
    CSR_WRITE_1(sc, STE_TX_RECLAIM_THRESH, 0x20);

    sc->sc_IntEnable = STE_INTRS;
    CSR_WRITE_2(sc, STE_ISR, 0xffff);
    CSR_WRITE_2(sc, STE_IMR, sc->sc_IntEnable);
    CSR_WRITE_4(sc, STE_DMACTL, sc->sc_DmaCtrl | STE_DMACTL_RXDMA_COMPLETE);

    // Has to precede the media change: ste_mii_statchg adds the duplex bit to this value and is
    // the place that writes it to the register.
    sc->sc_MacCtrl0 = (sc->sc_ethercom.ec_capenable & ETHERCAP_VLAN_MTU) ? STE_MACCTL0_RCVLARGEFRAMES : 0;
    (void)mii_media_change(&sc->sc_mii);

    // The MAC is enabled last, when the filter, the receive list and the media settings are
    // already in place.
    CSR_WRITE_2(sc, STE_MACCTL1, STE_MACCTL1_INIT);
    callout_reset(&sc->sc_tick_ch, hz, ste_tick, sc);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);

out:
    if (error != 0) printf("%s: interface not running\n", sc->sc_dev.dev_name);
    return error;
}

// Quiets the chip from the outside in: timer and PHY, interrupt mask, MAC, then DMA. The mbufs are
// freed only after the DMA halt, since the chip could otherwise still read or write them. A
// nonzero disable also gives up the receive buffers, as at shutdown; ste_init passes 0.
void ste_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    ste_softc* sc = ste_of(ifp);
    callout_stop(&sc->sc_tick_ch);
    mii_stop_all(&sc->sc_mii);
    CSR_WRITE_2(sc, STE_IMR, 0);
    CSR_WRITE_2(sc, STE_MACCTL1, STE_MACCTL1_STOP);
    CSR_WRITE_4(sc, STE_DMACTL, STE_DMACTL_RXDMA_STALL_BOTH);
    ste_dmahalt_wait(sc);
    nic_slots_drain(sc->sc_dmat, sc->sc_txsoft, &ste_slot::ds_mbuf, &ste_slot::ds_dmamap);
    sc->sc_txpending = 0;
    if (disable) ste_rxdrain(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

// ---- Transmit. IPL_NET.

void ste_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    ste_softc* sc = ste_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    // Both flags are tested at once: the interface must be running and the transmit list must not
    // be marked full.
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;

    // Remembered so that the loop can tell the batch's first packet from later ones, and so that
    // the old tail can be linked to the batch at the end.
    const int opending = sc->sc_txpending, olast = sc->sc_txlast;
    ste_tfd* descs = sc->sc_control_data->scd_txdescs;
    while (sc->sc_txpending < STE_NTXDESC) {
        // The packet is only looked at here and dequeued once it is mapped, so running out of
        // resources leaves it at the head of the queue.
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) break;
        int x = STE_NEXTTX(sc->sc_txlast);
        ste_slot* ds = &sc->sc_txsoft[x];
        bus_dmamap_t dmamap = ds->ds_dmamap;
        mbuf* copy = nullptr;
        if (t->dmamap_load_mbuf(t, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0) {
            if (m0->m_pkthdr.len > MCLBYTES) {
                // No map or copy can ever take it: dropped, not left to block the queue.
                m_freem(IF_DEQUEUE(&ifp->if_snd));
                ++ifp->if_data.ifi_oerrors;
                continue;
            }
            // The chain did not map, for instance because it has too many pieces, so its data is
            // copied into a new mbuf. If that fails as well, the pass ends and a later ste_start
            // tries the same packet again.
            if ((copy = nic_tx_copy(t, dmamap, sc->sc_dev.dev_name, m0, false)) == nullptr) break;
        }
        (void)IF_DEQUEUE(&ifp->if_snd);
        if (copy != nullptr) {
            m_freem(m0);
            m0 = copy;
        }
        bus_dmamap_sync(t, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);

        ste_tfd* tfd = &descs[x];
        uint32_t total = 0;
        for (int seg = 0; seg < dmamap->dm_nsegs; ++seg) {
            tfd->tfd_frags[seg].frag_addr = dmamap->dm_segs[seg].ds_addr;
            tfd->tfd_frags[seg].frag_len = dmamap->dm_segs[seg].ds_len;
            total += dmamap->dm_segs[seg].ds_len;
        }
        // Marks where the packet ends; the chip gathers fragments until it meets this bit.
        tfd->tfd_frags[dmamap->dm_nsegs - 1].frag_len |= STE_FRAG_LAST;
        // The slot number goes beside the low two bits of the packet length: 1514 bytes leave 2
        // there.
        tfd->tfd_ctl = static_cast<uint32_t>(x) << STE_TXCTL_INDEX_SHIFT | (total & 3);
        tfd->tfd_next = 0;
        // Linked from the batch's previous descriptor; the first is linked after the loop.
        if (sc->sc_txpending != opending) {
            descs[sc->sc_txlast].tfd_next = CDADDR(sc, CDTXOFF(x));
            ste_cdtxsync(sc, sc->sc_txlast, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        }
        ste_cdtxsync(sc, x, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

        // The slot owns the chain from here until ste_txintr or ste_stop releases it.
        ds->ds_mbuf = m0;
        ++sc->sc_txpending;
        sc->sc_txlast = x;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }
    // A full list stops further passes until ste_txintr clears the flag.
    if (sc->sc_txpending == STE_NTXDESC) if_flags_set(ifp, IFF_OACTIVE);

    if (sc->sc_txpending != opending) {
        int first = STE_NEXTTX(olast);
        if (opending == 0) sc->sc_txdirty = first;
        // Only the batch's last descriptor asks for a DMA interrupt, so a batch of ten packets
        // needs one; ste_txintr then sweeps up all the finished slots.
        descs[sc->sc_txlast].tfd_ctl |= STE_TXCTL_DMAINTR;
        ste_cdtxsync(sc, sc->sc_txlast, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        // Only now can the chip reach the batch.
        descs[olast].tfd_next = CDADDR(sc, CDTXOFF(first));
        ste_cdtxsync(sc, olast, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        // An engine that ran off the end of the list is pointed at the batch.
        if (CSR_READ_4(sc, STE_TX_DMALIST_PTR) == 0) {
            CSR_WRITE_4(sc, STE_DMACTL, STE_DMACTL_TXDMA_STALL);
            ste_dmahalt_wait(sc);
            CSR_WRITE_4(sc, STE_TX_DMALIST_PTR, CDADDR(sc, CDTXOFF(first)));
            CSR_WRITE_4(sc, STE_DMACTL, STE_DMACTL_TXDMA_UNSTALL);
        }
        ifp->if_timer = TX_TIMEOUT;
    }
}

void ste_txintr(ste_softc* sc) {
    ifnet* ifp = ste_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    // Cleared even if nothing turns out to be finished; the ste_start at the end of ste_intr sets
    // it again if the list is still full.
    if_flags_clear(ifp, IFF_OACTIVE);
    int i = sc->sc_txdirty;
    for (; sc->sc_txpending > 0; i = STE_NEXTTX(i)) {
        ste_cdtxsync(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        // Slots complete in list order, so the first unfinished one ends the sweep. With
        // sc_txdirty 5, three pending and slots 5 and 6 done, it ends with sc_txdirty 7 and one
        // pending.
        if ((sc->sc_control_data->scd_txdescs[i].tfd_ctl & STE_TXCTL_DMADONE) == 0) break;
        ste_slot* ds = &sc->sc_txsoft[i];
        nic_tx_done(t, ds->ds_dmamap, &ds->ds_mbuf);
        --sc->sc_txpending;
    }
    sc->sc_txdirty = i;
    // The timer is left running while packets are pending, so a stuck one still reaches the
    // watchdog.
    if (sc->sc_txpending == 0) ifp->if_timer = 0;
}

// ---- Receive. IPL_NET.

void ste_rxintr(ste_softc* sc) {
    ifnet* ifp = ste_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    int i = sc->sc_rxptr;
    // Goes at most once round the ring per call, so a steady stream of frames cannot keep it here;
    // the position is saved in sc_rxptr for the next call.
    for (int n = 0; n < STE_NRXDESC; ++n, i = STE_NEXTRX(i)) {
        ste_slot* ds = &sc->sc_rxsoft[i];
        // The descriptor must be synced before its status is read, or the CPU could act on an old
        // value.
        ste_cdrxsync(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t status = sc->sc_control_data->scd_rxdescs[i].rfd_status;
        if ((status & STE_RXSTAT_DMADONE) == 0) break;
        if (ds->ds_mbuf == nullptr) break;     // never posted: not the chip's to fill
        // A frame error is counted by the chip's statistics.
        if (status & STE_RXSTAT_FRAME_ERR) {
            ste_init_rxdesc(sc, i);
            continue;
        }
        bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        uint32_t len = status & STE_RXSTAT_LEN_MASK;
        // A length the buffer cannot hold, or shorter than a header, is the chip's error.
        if (len > STE_RX_BUFLEN || len < ETHER_HDR_LEN) {
            ++ifp->if_data.ifi_ierrors;
            bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
            ste_init_rxdesc(sc, i);
            continue;
        }
        mbuf* m;
        if (ste_copy_small != 0 && len <= COPY_MAX) {
            m = m_gethdr(M_DONTWAIT, MT_DATA);
            if (m != nullptr) {
                // The copy gets the same 2-byte shift as the receive buffer, so the IP header
                // stays aligned in it.
                m->m_data += 2;
                memcpy(mtod(m), mtod(ds->ds_mbuf), len);
            }
            bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
            ste_init_rxdesc(sc, i);
        } else {
            // Saved first, because a successful ste_add_rxbuf puts a new mbuf into the slot. If
            // there is no replacement, the old buffer goes back to the chip and this frame is
            // dropped as an input error: the ring never loses a buffer to a shortage.
            m = ds->ds_mbuf;
            if (ste_add_rxbuf(sc, i) != 0) {
                m = nullptr;
                bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
                ste_init_rxdesc(sc, i);
            }
        }
        if (m == nullptr) {
            ++ifp->if_data.ifi_ierrors;
            continue;
        }
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.len = m->m_len = static_cast<int32_t>(len);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ifp->if_input(ifp, m);
    }
    sc->sc_rxptr = i;
}

// Puts a new buffer into the slot and rewrites its descriptor to point there. On failure the
// descriptor is not touched, which lets ste_rxintr repost the old buffer while ste_init gives up.
int ste_add_rxbuf(ste_softc* sc, int idx) {
    ste_slot* ds = &sc->sc_rxsoft[idx];
    if (int error = nic_rx_replace(sc->sc_dmat, ds->ds_dmamap, &ds->ds_mbuf, sc->sc_dev.dev_name, idx,
                                   "ste_add_rxbuf");
        error != 0)
        return error;
    ste_init_rxdesc(sc, idx);
    return 0;
}

// The chip must already be halted, as its descriptors still hold the addresses of these buffers.
// Both callers, ste_stop and the failure path of ste_init, come here after the halt.
void ste_rxdrain(ste_softc* sc) {
    nic_slots_drain(sc->sc_dmat, sc->sc_rxsoft, &ste_slot::ds_mbuf, &ste_slot::ds_dmamap);
}

// ---- The interrupt. IPL_NET.

int ste_intr(void* arg) {
    auto* sc = static_cast<ste_softc*>(arg);
    ifnet* ifp = ste_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    // PCI interrupt lines can be shared; 0 tells the dispatcher that this chip did not raise it.
    if ((CSR_READ_2(sc, STE_ISR) & STE_ISR_INTLATCH) == 0) return 0;
    bool wantinit = false;
    for (int round = 0; round < INTR_ROUNDS && !wantinit; ++round) {
        uint16_t isr = CSR_READ_2(sc, STE_ISR_ACK);    // reading acknowledges
        // The loop ends when no enabled cause is left, so events that arrive during the handling
        // are picked up in the same interrupt.
        if ((isr & sc->sc_IntEnable) == 0) break;
        // A stopped interface's lists are not the chip's: the causes are only acknowledged.
        if ((if_flags_of(ifp) & IFF_RUNNING) == 0) continue;
        if (isr & STE_INT_RX_DMADONE) ste_rxintr(sc);
        if (isr & (STE_INT_TX_DMADONE | STE_INT_TX_DONE)) ste_txintr(sc);
        if (isr & STE_INT_STATS) ste_stats_update(sc);
        if (isr & STE_INT_TX_DONE) {
            // Only an entry with an error stops the transmitter; plain completions need no
            // re-initialisation.
            for (int n = 0; n < TXSTATUS_POLLS; ++n) {
                uint8_t txstat = CSR_READ_1(sc, STE_TX_STATUS);
                if ((txstat & STE_TXSTATUS_VALID) == 0) break;
                if (txstat & STE_TXSTATUS_UNDERRUN) {
                    // Each underrun adds 32 bytes up to the maximum, so 100 would become 132. The
                    // chip gets the new value from the ste_init that wantinit requests.
                    sc->sc_txthresh = sc->sc_txthresh + 32 > STE_TXTHRESH_MAX ? STE_TXTHRESH_MAX
                                                                              : sc->sc_txthresh + 32;
                    printf("%s: transmit underrun, new threshold: %d bytes\n", name,
                           static_cast<int>(sc->sc_txthresh));
                }
                if (txstat & STE_TXSTATUS_RECLAIMERR) printf("%s: Tx FIFO release error\n", name);
                if (txstat & STE_TXSTATUS_EXCESSCOLLS) printf("%s: excessive collisions\n", name);
                if (txstat & (STE_TXSTATUS_UNDERRUN | STE_TXSTATUS_RECLAIMERR | STE_TXSTATUS_EXCESSCOLLS))
                    wantinit = true;
                // The write removes the entry just read, so that the next read shows the following
                // one.
                CSR_WRITE_2(sc, STE_TX_STATUS, 0);
            }
        }
        if (isr & STE_INT_HOSTERR) {
            printf("%s: Host interface error\n", name);
            wantinit = true;
        }
    }
    if ((if_flags_of(ifp) & IFF_RUNNING) == 0) return 1;
    // Restarting waits until the loop is over, so the lists are not rebuilt while causes are still
    // being handled.
    if (wantinit) (void)ste_init(ifp);
    CSR_WRITE_2(sc, STE_IMR, sc->sc_IntEnable);
    // Slots freed above, or a list emptied by ste_init, can now take packets that were left on the
    // queue.
    ste_start(ifp);
    return 1;
}
