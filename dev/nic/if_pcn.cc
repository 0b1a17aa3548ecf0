// The pcn driver: register access, the variant table, attach with its two media schemes
// (the built-in 10 Mb/s ports of the Am79c970 and Am79c970A, an MII PHY on the later
// chips), the initialization block, the rings, the interrupt with transmit completion and
// receive, the filter, stop, the watchdog and the ioctl. See if_pcnvar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order, the interrupt and the register mapping included.
// - Everything else runs at IPL_NET.
// - One transmit descriptor is always left free; a packet takes its descriptors from the
//   next free one on, its first descriptor handed to the chip last.
#include "dev/nic/if_pcnvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/util.h"
#include "dev/nic/lancevar.h"
#include "dev/nic/nic_dma.h"
#include "net/bpf.h"
#include "sys/errno.h"

// Drives AMD PCnet-PCI Ethernet chips through indexed registers and a block of DMA memory that
// holds the transmit ring, the receive ring and the initialization block. pcn_attach identifies
// the variant and sets up the interrupt, DMA maps and media; pcn_init then builds the rings and
// the block, has the chip read them and starts it. pcn_start turns queued packets into
// descriptors, and pcn_intr sends completions to pcn_txintr and arrivals to pcn_rxintr. Conditions
// the chip cannot continue from lead back into pcn_init, which stops and resets it first. The
// softc is the shared state, kept consistent by running at IPL_NET.
int pcn_copy_small = 0;

constinit const cfattach pcn_ca = {
    .ca_devsize = sizeof(pcn_softc),
    .ca_match = pcn_match,
    .ca_attach = pcn_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// Searched by part id in pcn_lookup_variant. The entry with id 0 both ends the search and serves
// as the result for an unknown chip, so it must stay last.
constinit const pcn_variant pcn_variants[] = {
    {"Am79c970 PCnet-PCI", pcn_79c970_mediainit, PARTID_Am79c970},
    {"Am79c970A PCnet-PCI II", pcn_79c970_mediainit, PARTID_Am79c970A},
    {"Am79c971 PCnet-FAST", pcn_79c971_mediainit, PARTID_Am79c971},
    {"Am79c972 PCnet-FAST+", pcn_79c971_mediainit, PARTID_Am79c972},
    {"Am79c973 PCnet-FAST III", pcn_79c971_mediainit, PARTID_Am79c973},
    {"Am79c975 PCnet-FAST III", pcn_79c971_mediainit, PARTID_Am79c975},
    {"Unknown PCnet-PCI variant", pcn_79c971_mediainit, 0},
};

namespace {

constexpr uint16_t PCI_VENDOR_AMD = 0x1022, PCI_PRODUCT_AMD_PCNET_PCI = 0x2000;
constexpr int PCN_MATCH = 10;              // above the LANCE driver's front end for the chip
constexpr int PCN_PCI_CBIO = 0x10;         // the I/O base address register
constexpr int PCN_INTR_ROUNDS = 16;        // status passes per interrupt
constexpr int INIT_POLLS = 10000;          // 10 us apart
constexpr int SPND_POLLS = 10000;          // 5 us apart
constexpr int PCN_TX_TIMEOUT = 5;          // seconds

// FIFO watermark texts by setting, per chip family.
constexpr const char* const pcn_79c970_rcvfw[] = {"16 bytes", "64 bytes", "128 bytes"};
// These tables are indexed by the setting itself: start point 2 prints as "128 bytes". The
// start-point tables need an entry for every value up to LE_C80_XMTSP_MAX, because pcn_txintr
// raises the setting that far and prints its text.
constexpr const char* const pcn_79c970_xmtsp[] = {"8 bytes", "64 bytes", "128 bytes", "248 bytes"};
constexpr const char* const pcn_79c970_xmtfw[] = {"16 bytes", "64 bytes", "128 bytes"};
constexpr const char* const pcn_79c971_rcvfw[] = {"16 bytes", "64 bytes", "112 bytes"};
constexpr const char* const pcn_79c971_xmtsp[] = {"20 bytes", "64 bytes", "128 bytes", "248 bytes"};
constexpr const char* const pcn_79c971_xmtsp_sram[] = {"44 bytes", "64 bytes", "128 bytes", "store-and-forward"};
constexpr const char* const pcn_79c971_xmtfw[] = {"16 bytes", "64 bytes", "108 bytes"};

pcn_softc* pcn_of(ifnet* ifp) { return static_cast<pcn_softc*>(ifp->if_softc); }
bool pcn_is_79c970(int id) { return id == PARTID_Am79c970 || id == PARTID_Am79c970A; }

// Syncs transmit descriptors [x, x + n), in two pieces when the range wraps.
void pcn_cdtxsync(pcn_softc* sc, int x, int n, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    // With a ring of N descriptors, x = N - 2 and n = 5 syncs two descriptors at the end here,
    // then goes on with x = 0 and n = 3. A range ending exactly at the ring's end takes one sync.
    if (x + n > PCN_NTXDESC) {
        bus_dmamap_sync(t, sc->sc_cddmamap, PCN_CDTXOFF(x), 16u * (PCN_NTXDESC - x), ops);
        n -= PCN_NTXDESC - x;
        x = 0;
    }
    bus_dmamap_sync(t, sc->sc_cddmamap, PCN_CDTXOFF(x), 16u * n, ops);
}
void pcn_cdrxsync(pcn_softc* sc, int x, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, PCN_CDRXOFF(x), sizeof(pcn_desc), ops);
}
// Descriptors of a job, first to last: how many, counting the wrap.
int pcn_descs_between(int first, int last) { return ((last - first) & (PCN_NTXDESC - 1)) + 1; }

// Hands a receive slot's buffer to the chip again.
void pcn_init_rxdesc(pcn_softc* sc, int x) {
    pcn_rxsoft* rxs = &sc->sc_rxsoft[x];
    pcn_desc* d = &sc->sc_control_data->pcd_rxdescs[x];
    mbuf* m = rxs->rxs_mbuf;
    // The processor's data pointer and the chip's address move by the same offset, so pcn_rxintr
    // finds the frame where the chip stored it.
    m->m_data = m->m_ext.ext_buf + PCN_RXBUF_OFFSET;
    pcn_desc_addr(sc, d) = rxs->rxs_dmamap->dm_segs[0].ds_addr + PCN_RXBUF_OFFSET;
    pcn_desc_status(sc, d) = 0;
    // The control word carries the ownership bit that pcn_rxintr tests, so it is written after the
    // address and the cleared status. The sync that follows makes the whole descriptor visible to
    // the chip.
    pcn_desc_ctl(d) = PCN_RXDESC_ARMED;
    pcn_cdrxsync(sc, x, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Every map and the control data, released in reverse order of their making. Each step
// undoes only what exists, so attach can call it from any point after the control data.
void pcn_release_dma(pcn_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    nic_slot_maps_destroy(t, sc->sc_rxsoft, &pcn_rxsoft::rxs_dmamap);
    nic_slot_maps_destroy(t, sc->sc_txsoft, &pcn_txsoft::txs_dmamap);
    void* kva = sc->sc_control_data;
    nic_control_data_free(t, sizeof(pcn_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva, &sc->sc_cddmamap);
    // Cleared so that no pointer to the freed rings and initialization block remains in the softc.
    sc->sc_control_data = nullptr;
}

// Control data and maps: 0, or the step failed with its message printed and nothing left.
int pcn_alloc_dma(pcn_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(pcn_control_data), &sc->sc_cdseg, &sc->sc_cdnseg, &kva,
                                       &sc->sc_cddmamap);
    if (error != 0) return error;
    sc->sc_control_data = static_cast<pcn_control_data*>(kva);
    for (int i = 0; i < PCN_TXQUEUELEN; ++i) {
        // A transmit map takes at most MCLBYTES in PCN_NTXSEGS pieces. pcn_start relies on this:
        // it drops longer packets, and copies one whose chain does not load.
        if ((error = t->dmamap_create(t, MCLBYTES, PCN_NTXSEGS, MCLBYTES, 0, 0, &sc->sc_txsoft[i].txs_dmamap)) != 0) {
            // The slot is emptied before the release so that pcn_release_dma does not take a
            // failed creation for a map to destroy.
            sc->sc_txsoft[i].txs_dmamap = nullptr;
            printf("%s: unable to create tx DMA map %d, error = %d\n", name, i, error);
            pcn_release_dma(sc);
            return error;
        }
    }
    for (int i = 0; i < PCN_NRXDESC; ++i) {
        if ((error = t->dmamap_create(t, MCLBYTES, 1, MCLBYTES, 0, 0, &sc->sc_rxsoft[i].rxs_dmamap)) != 0) {
            sc->sc_rxsoft[i].rxs_dmamap = nullptr;
            printf("%s: unable to create rx DMA map %d, error = %d\n", name, i, error);
            pcn_release_dma(sc);
            return error;
        }
        sc->sc_rxsoft[i].rxs_mbuf = nullptr;
    }
    return 0;
}

}  // namespace

// ---- Register access.

uint32_t pcn_csr_read(pcn_softc* sc, uint32_t reg) {
    // One address register selects the target for both the CSR and the BCR data ports, so every
    // access is a pair of steps. An interrupt handler running between the two would leave another
    // register selected; callers on a live chip must therefore hold IPL_NET.
    bus_space_write_4(sc->sc_st, sc->sc_sh, PCN32_RAP, reg);
    return bus_space_read_4(sc->sc_st, sc->sc_sh, PCN32_RDP);
}
void pcn_csr_write(pcn_softc* sc, uint32_t reg, uint32_t val) {
    bus_space_write_4(sc->sc_st, sc->sc_sh, PCN32_RAP, reg);
    bus_space_write_4(sc->sc_st, sc->sc_sh, PCN32_RDP, val);
}
uint32_t pcn_bcr_read(pcn_softc* sc, uint32_t reg) {
    bus_space_write_4(sc->sc_st, sc->sc_sh, PCN32_RAP, reg);
    return bus_space_read_4(sc->sc_st, sc->sc_sh, PCN32_BDP);
}
void pcn_bcr_write(pcn_softc* sc, uint32_t reg, uint32_t val) {
    bus_space_write_4(sc->sc_st, sc->sc_sh, PCN32_RAP, reg);
    bus_space_write_4(sc->sc_st, sc->sc_sh, PCN32_BDP, val);
}

// Resets the chip from either access mode, then puts it into 32-bit mode: the reset
// register is read the 16-bit way and the 32-bit way, and a 32-bit write to the data port
// selects 32-bit accesses.
void pcn_reset(pcn_softc* sc) {
    (void)bus_space_read_2(sc->sc_st, sc->sc_sh, PCN16_RESET);
    (void)bus_space_read_4(sc->sc_st, sc->sc_sh, PCN32_RESET);
    // Gives the chip a millisecond to come out of reset before the write that fixes the access
    // width.
    delay(1000);
    bus_space_write_4(sc->sc_st, sc->sc_sh, PCN32_RDP, 0);
}

const pcn_variant* pcn_lookup_variant(uint32_t chipid) {
    const pcn_variant* v = pcn_variants;
    // Stops at the id 0 entry at the latest, so the result is never null and callers use it
    // without a test. An unknown part is thus handled as an MII chip.
    for (; v->pcv_chipid != 0; ++v)
        if (static_cast<uint32_t>(v->pcv_chipid) == chipid) break;
    return v;
}

// ---- Attach. Autoconfiguration.

int pcn_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    if (pci_vendor(pa->pa_id) == PCI_VENDOR_AMD && pci_product(pa->pa_id) == PCI_PRODUCT_AMD_PCNET_PCI)
        return PCN_MATCH;
    return 0;
}

void pcn_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<pcn_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    ifnet* ifp = pcn_ifp(sc);
    pci_chipset_tag pc = pa->pa_pc;
    const char* name = self->dev_name;

    // Done before any step that can fail or reach pcn_stop, which stops this callout on MII chips.
    callout_init(&sc->sc_tick_ch);
    printf(": AMD PCnet-PCI Ethernet\n");

    bus_size_t iosize = 0;
    if (pci_bar_map(pa, PCN_PCI_CBIO, PCI_MAPREG_TYPE_IO, 0, &sc->sc_st, &sc->sc_sh, nullptr, &iosize) != 0) {
        printf("%s: unable to map device registers\n", name);
        return;
    }
    // Runs when attach returns early, unless keep() is called below. Locals are destroyed in
    // reverse order, so the interrupt, guarded later, is removed before the registers its handler
    // reads are unmapped.
    undo unmap_regs([&] { i386_memio_unmap(sc->sc_st, sc->sc_sh, iosize); });
    sc->sc_dmat = pa->pa_dmat;
    // The chip fetches descriptors and moves packet data by itself, which needs bus mastering
    // enabled in the command register.
    pci_conf_write(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pa_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    int pmreg;
    if (pci_capability_search(pc, pa->pa_tag, PCI_CAP_PWRMGMT, &pmreg, nullptr) != 0) {
        // State 0 is fully on and needs nothing. States 1 and 2 are left by writing 0 to the power
        // register; state 3 ends the attach.
        uint32_t pmode = pci_conf_read(pc, pa->pa_tag, pmreg + PCI_PMCSR) & PCI_PMCSR_STATE_MASK;
        if (pmode == 3) {
            printf("%s: unable to wake from power state D3\n", name);
            return;
        }
        if (pmode != 0) {
            printf("%s: waking up from power date D%d\n", name, static_cast<int>(pmode));
            pci_conf_write(pc, pa->pa_tag, pmreg + PCI_PMCSR, 0);
        }
    }

    // From the reset on the chip takes 32-bit accesses only: the address PROM too is read a
    // word at a time, low byte first.
    pcn_reset(sc);
    uint8_t enaddr[ETHER_ADDR_LEN];
    uint32_t lo = bus_space_read_4(sc->sc_st, sc->sc_sh, PCN32_APROM);
    uint32_t hi = bus_space_read_4(sc->sc_st, sc->sc_sh, PCN32_APROM + 4);
    // For the address 00:11:22:33:44:55, lo reads 0x33221100 and the low half of hi 0x5544.
    // Shifting lo by 0, 8, 16 and 24 gives the first four bytes in order.
    for (int i = 0; i < 4; ++i) enaddr[i] = static_cast<uint8_t>(lo >> (8 * i));
    enaddr[4] = static_cast<uint8_t>(hi);
    enaddr[5] = static_cast<uint8_t>(hi >> 8);

    // CSR88 holds the chip's identification; its part number selects the variant and with it the
    // media scheme, and its version is only printed.
    uint32_t chipid = pcn_csr_read(sc, LE_CSR88);
    sc->sc_variant = pcn_lookup_variant(chipid_partid(chipid));
    printf("%s: %s rev %d, Ethernet address %s\n", name, sc->sc_variant->pcv_desc,
           static_cast<int>(chipid_ver(chipid)), ether_sprintf(enaddr));

    pci_intr_handle ih;
    if (pci_intr_map(pa, &ih) != 0) {
        printf("%s: unable to map interrupt\n", name);
        return;
    }
    const char* intrstr = pci_intr_string(pc, ih);
    // The handler goes in before the rings exist. An interrupt from another device on the same
    // line is turned away by the DVF_ACTIVE test at the top of pcn_intr, before any ring is
    // touched.
    sc->sc_ih = pci_intr_establish(pc, ih, IPL_NET, pcn_intr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: unable to establish interrupt", name);
        if (intrstr != nullptr) printf(" at %s", intrstr);
        printf("\n");
        return;
    }
    undo unhook_intr([&] { pci_intr_disestablish(pc, sc->sc_ih); sc->sc_ih = nullptr; });
    printf("%s: interrupting at %s\n", name, intrstr);

    // On failure this has already released its own memory and maps, so it needs no guard here. No
    // step after it returns early, so attach never has to release them later.
    if (pcn_alloc_dma(sc) != 0) return;

    // Needs sc_variant, and for the MII chips working register access, since it probes for a PHY
    // at once.
    sc->sc_variant->pcv_mediainit(sc);

    int id = sc->sc_variant->pcv_chipid;
    if (pcn_is_79c970(id)) {
        sc->sc_rcvfw_desc = pcn_79c970_rcvfw;
        sc->sc_xmtsp_desc = pcn_79c970_xmtsp;
        sc->sc_xmtfw_desc = pcn_79c970_xmtfw;
    } else {
        sc->sc_rcvfw_desc = pcn_79c971_rcvfw;
        // With SRAM on the board the start points mean something else.
        sc->sc_xmtsp_desc = (pcn_bcr_read(sc, LE_BCR25) & 0xff) != 0 ? pcn_79c971_xmtsp_sram : pcn_79c971_xmtsp;
        sc->sc_xmtfw_desc = pcn_79c971_xmtfw;
    }
    // Indexes into the tables chosen above: on an Am79c970 they mean 64, 64 and 16 bytes. They are
    // set here and not in pcn_init, so a start point raised after an underrun survives a
    // reinitialization.
    sc->sc_rcvfw = 1;
    sc->sc_xmtsp = 1;
    sc->sc_xmtfw = 0;

    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = pcn_ioctl;
    ifp->if_start = pcn_start;
    ifp->if_watchdog = pcn_watchdog;
    ifp->if_init = pcn_init;
    ifp->if_stop = pcn_stop;
    // A queue limit that is already set is kept; only an unset one gets the system default.
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;
    if_attach(ifp);
    ether_ifattach(ifp, enaddr);

    // The interface is now attached and uses the registers and the interrupt, so neither may be
    // undone on return.
    unmap_regs.keep();
    unhook_intr.keep();

    sc->sc_sdhook = shutdownhook_establish(pcn_shutdown, sc);
    // A missing hook only means the chip is not stopped at shutdown; the interface works without
    // it, so attach still succeeds.
    if (sc->sc_sdhook == nullptr) printf("%s: WARNING: unable to establish shutdown hook\n", name);
}

void pcn_shutdown(void* arg) {
    auto* sc = static_cast<pcn_softc*>(arg);
    spl_guard s(IPL_NET);
    // The nonzero argument makes pcn_stop release the receive buffers too, as no init is to
    // follow.
    pcn_stop(pcn_ifp(sc), 1);
}

// ---- Media.

void pcn_79c970_mediainit(pcn_softc* sc) {
    ifmedia* ifm = &sc->sc_mii.mii_media;
    // Full duplex is offered on the Am79c970A alone of the two chips that use this scheme.
    bool fdx = sc->sc_variant->pcv_chipid == PARTID_Am79c970A;
    ifmedia_init(ifm, 0, pcn_79c970_mediachange, pcn_79c970_mediastatus);
    printf("%s: ", sc->sc_dev.dev_name);
    const char* sep = "";
    auto add = [&](uint32_t media, uint32_t data, const char* str) {
        ifmedia_add(ifm, IFM_ETHER | media, data, nullptr);
        printf("%s%s", sep, str);
        sep = ", ";
    };
    // The data word of an entry is the port selection that pcn_79c970_mediachange puts into CSR15.
    // The automatic entries carry 0, which is not used, because the chip then selects the port.
    add(IFM_10_5, PORTSEL_AUI, "10base5");
    if (fdx) add(IFM_10_5 | IFM_FDX, PORTSEL_AUI, "10base5-FDX");
    add(IFM_10_T, PORTSEL_10T, "10baseT");
    if (fdx) add(IFM_10_T | IFM_FDX, PORTSEL_10T, "10baseT-FDX");
    add(IFM_AUTO, 0, "auto");
    if (fdx) add(IFM_AUTO | IFM_FDX, 0, "auto-FDX");
    printf("\n");
    ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
}

int pcn_79c970_mediachange(ifnet* ifp) {
    pcn_softc* sc = pcn_of(ifp);
    const ifmedia_entry* e = sc->sc_mii.mii_media.ifm_cur;
    if (e == nullptr) return 0;
    uint32_t media = e->ifm_media;
    uint32_t bcr2 = pcn_bcr_read(sc, LE_BCR2);
    if (ifm_subtype(media) == IFM_AUTO) {
        // With automatic selection the port bits in CSR15 are left alone. A fixed port needs both
        // steps below: automatic selection off, then the port written, with the other mode bits
        // preserved.
        pcn_bcr_write(sc, LE_BCR2, bcr2 | LE_B2_ASEL);
    } else {
        pcn_bcr_write(sc, LE_BCR2, bcr2 & ~LE_B2_ASEL);
        uint32_t csr15 = pcn_csr_read(sc, LE_CSR15) & ~LE_C15_PORTSEL_MASK;
        pcn_csr_write(sc, LE_CSR15, csr15 | (e->ifm_data << LE_C15_PORTSEL_SHIFT & LE_C15_PORTSEL_MASK));
    }
    uint32_t bcr9 = 0;
    // Full duplex on 10base5 takes a second bit for the AUI port: 10base5-FDX gives FDEN and
    // AUIFD, while 10baseT-FDX and auto-FDX give FDEN alone. A half-duplex choice leaves 0, and
    // writing it clears an earlier full-duplex setting.
    if (media & IFM_FDX) bcr9 = ifm_subtype(media) == IFM_10_5 ? LE_B9_FDEN | LE_B9_AUIFD : LE_B9_FDEN;
    pcn_bcr_write(sc, LE_BCR9, bcr9);
    return 0;
}

void pcn_79c970_mediastatus(ifnet* ifp, ifmediareq* req) {
    pcn_softc* sc = pcn_of(ifp);
    const ifmedia_entry* e = sc->sc_mii.mii_media.ifm_cur;
    // No link state is read from the chip: the status stays 0, with no claim that it is valid, and
    // the active medium reported is simply the selected one.
    req->ifm_status = 0;
    req->ifm_active = static_cast<int32_t>(e != nullptr ? e->ifm_media : IFM_ETHER | IFM_NONE);
}

void pcn_79c971_mediainit(pcn_softc* sc) {
    sc->sc_flags |= PCN_F_HAS_MII;
    // Means no PHY has answered yet. It must be set, along with the register hooks, before
    // mii_attach, whose probing goes through pcn_mii_readreg and settles the address.
    sc->sc_phyaddr = -1;
    sc->sc_mii.mii_ifp = pcn_ifp(sc);
    sc->sc_mii.mii_readreg = pcn_mii_readreg;
    sc->sc_mii.mii_writereg = pcn_mii_writereg;
    sc->sc_mii.mii_statchg = pcn_mii_statchg;
    ifmedia* ifm = &sc->sc_mii.mii_media;
    ifmedia_init(ifm, 0, pcn_79c971_mediachange, pcn_79c971_mediastatus);
    mii_attach(&sc->sc_dev, &sc->sc_mii, static_cast<int>(0xffffffff), -1, -1, 0);
    // Without a PHY the list gets a single "none" entry, so there is still a current medium to
    // select and report.
    if (sc->sc_mii.mii_phys.first == nullptr) {
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }
}

int pcn_79c971_mediachange(ifnet* ifp) {
    // While the interface is down the choice is only remembered in the media record; pcn_init
    // calls this function again through ifm_change.
    if (if_flags_of(ifp) & IFF_UP) (void)mii_media_change(&pcn_of(ifp)->sc_mii);
    return 0;
}

void pcn_79c971_mediastatus(ifnet* ifp, ifmediareq* req) {
    pcn_softc* sc = pcn_of(ifp);
    mii_media_report(&sc->sc_mii, req);
}

// The driver talks to the first PHY that answers; every other address reads 0 without a
// management frame.
int pcn_mii_readreg(device* self, int phy, int reg) {
    auto* sc = reinterpret_cast<pcn_softc*>(self);
    if (sc->sc_phyaddr != -1 && sc->sc_phyaddr != phy) return 0;
    // BCR33 takes the PHY and register numbers, five bits each, and the data then passes through
    // BCR34. The address must be written first, for reads and writes alike.
    pcn_bcr_write(sc, LE_BCR33, uint32_t(phy & 0x1f) << LE_B33_PHYAD_SHIFT | uint32_t(reg & 0x1f));
    uint32_t rv = pcn_bcr_read(sc, LE_BCR34) & 0xffff;
    // All ones is what an undriven management bus reads, so it counts as no answer and must not
    // claim the PHY address.
    if (rv == 0xffff) return 0;
    if (sc->sc_phyaddr == -1) sc->sc_phyaddr = phy;
    return static_cast<int>(rv);
}

void pcn_mii_writereg(device* self, int phy, int reg, int val) {
    auto* sc = reinterpret_cast<pcn_softc*>(self);
    pcn_bcr_write(sc, LE_BCR33, uint32_t(phy & 0x1f) << LE_B33_PHYAD_SHIFT | uint32_t(reg & 0x1f));
    pcn_bcr_write(sc, LE_BCR34, static_cast<uint32_t>(val) & 0xffff);
}

void pcn_mii_statchg(device* self) {
    auto* sc = reinterpret_cast<pcn_softc*>(self);
    // The chip's duplex setting has to agree with what the PHY negotiated. Any medium without the
    // full-duplex flag writes 0 and so returns the chip to half duplex.
    pcn_bcr_write(sc, LE_BCR9, (sc->sc_mii.mii_media_active & IFM_FDX) ? uint32_t(LE_B9_FDEN) : 0u);
}

void pcn_tick(void* arg) {
    auto* sc = static_cast<pcn_softc*>(arg);
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->sc_mii);
    // Rearms itself once a second. pcn_init starts the chain and pcn_stop breaks it, so it does
    // not run on a stopped interface.
    callout_reset(&sc->sc_tick_ch, hz, pcn_tick, sc);
}

// ---- Init and stop. IPL_NET.

int pcn_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    pcn_softc* sc = pcn_of(ifp);
    const char* name = sc->sc_dev.dev_name;
    int id = sc->sc_variant->pcv_chipid;
    int error = 0;

    // Halts the chip and frees pending transmit packets before the ring is cleared below. The
    // argument 0 keeps the receive buffers, which are used again.
    pcn_stop(ifp, 0);
    pcn_reset(sc);

    // The software style decides the descriptor and initialization block layout the chip expects,
    // so it is settled before any descriptor is filled.
    sc->sc_swstyle = id == PARTID_Am79c970 ? LE_B20_SSTYLE_PCNETPCI2 : LE_B20_SSTYLE_PCNETPCI3;
    pcn_bcr_write(sc, LE_BCR20, static_cast<uint32_t>(sc->sc_swstyle));

    // Zeroed descriptors have the ownership bit clear, so the chip finds nothing to send when it
    // starts. The indexes and counts below must be reset with them to describe an empty ring.
    memset(sc->sc_control_data->pcd_txdescs, 0, sizeof sc->sc_control_data->pcd_txdescs);
    pcn_cdtxsync(sc, 0, PCN_NTXDESC, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_txfree = PCN_NTXDESC;
    sc->sc_txnext = 0;
    for (pcn_txsoft& txs : sc->sc_txsoft) txs.txs_mbuf = nullptr;
    sc->sc_txsfree = PCN_TXQUEUELEN;
    sc->sc_txsnext = 0;
    sc->sc_txsdirty = 0;

    for (int i = 0; i < PCN_NRXDESC; ++i) {
        // A buffer kept from the last run is only armed again; a new one is allocated just for an
        // empty slot. After pcn_stop with disable set, every slot is empty.
        if (sc->sc_rxsoft[i].rxs_mbuf != nullptr) {
            pcn_init_rxdesc(sc, i);
            continue;
        }
        if ((error = pcn_add_rxbuf(sc, i)) != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", name, i, error);
            // A partly filled ring is not started: all buffers go back, and the interface stays
            // without IFF_RUNNING.
            pcn_rxdrain(sc);
            goto out;
        }
    }
    sc->sc_rxptr = 0;

    sc->sc_mode = 0;
    if (if_flags_of(ifp) & IFF_PROMISC) sc->sc_mode |= LE_MODE_PROM;
    if ((if_flags_of(ifp) & IFF_BROADCAST) == 0) sc->sc_mode |= LE_MODE_DRCVBC;
    if (sc->sc_flags & PCN_F_HAS_MII) {
        // The port is fixed to MII, so the chip's own port selection is switched off here, and its
        // automatic PHY setup by the BCR32 bit below. The MII layer alone then manages the PHY.
        pcn_bcr_write(sc, LE_BCR2, pcn_bcr_read(sc, LE_BCR2) & ~LE_B2_ASEL);
        sc->sc_mode |= LE_MODE_PORTSEL_MII;
        pcn_bcr_write(sc, LE_BCR32, pcn_bcr_read(sc, LE_BCR32) | LE_B32_DANAS);
    }

    {
        pcn_init_block* ib = &sc->sc_control_data->pcd_initblock;
        const auto* lla = reinterpret_cast<const uint8_t*>(LLADDR(ifp->if_sadl));
        ib->init_rdra = PCN_CDADDR(sc, PCN_CDRXOFF(0));
        ib->init_tdra = PCN_CDADDR(sc, PCN_CDTXOFF(0));
        ib->init_mode = le_init_mode(sc->sc_mode);
        // The station address is packed low byte first, as it was read from the PROM:
        // 00:11:22:33:44:55 becomes 0x33221100 and 0x5544.
        ib->init_padr[0] = uint32_t(lla[0]) | uint32_t(lla[1]) << 8 | uint32_t(lla[2]) << 16 | uint32_t(lla[3]) << 24;
        ib->init_padr[1] = uint32_t(lla[4]) | uint32_t(lla[5]) << 8;
        ib->init_pad = 0;
        // Fills the multicast filter in the block, so it has to come before the sync that hands
        // the block to the chip.
        pcn_set_filter(sc);
    }

    pcn_csr_write(sc, LE_CSR3, LE_C3_DEFAULT);
    pcn_csr_write(sc, LE_CSR4, LE_C4_DEFAULT);
    sc->sc_csr5 = LE_C5_DEFAULT;
    pcn_csr_write(sc, LE_CSR5, sc->sc_csr5);
    // The optional registers are touched by generation: CSR7 only on chips after the Am79c970A,
    // burst mode on all but the Am79c970, and the memory command bit again only after the
    // Am79c970A.
    if (!pcn_is_79c970(id)) pcn_csr_write(sc, LE_CSR7, LE_C7_DEFAULT);
    if (id != PARTID_Am79c970) {
        uint32_t reg = pcn_bcr_read(sc, LE_BCR18) | LE_B18_BURST;
        if (id != PARTID_Am79c970A) reg |= LE_B18_MEMCMD;
        pcn_bcr_write(sc, LE_BCR18, reg);
    }
    pcn_csr_write(sc, LE_CSR80, le_c80(sc->sc_rcvfw, sc->sc_xmtsp, sc->sc_xmtfw));

    {
        bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, PCN_CDINITOFF, sizeof(pcn_init_block),
                        BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        uint32_t ibaddr = PCN_CDADDR(sc, PCN_CDINITOFF);
        // The block's bus address goes in as two halves: 0x01234560 is written as 0x4560 to CSR1
        // and 0x0123 to CSR2. Both must be in place before INIT, which makes the chip fetch the
        // block.
        pcn_csr_write(sc, LE_CSR1, ibaddr & 0xffff);
        pcn_csr_write(sc, LE_CSR2, ibaddr >> 16);
        pcn_csr_write(sc, LE_CSR0, LE_C0_INIT);
        delay(100);
        int i;
        // Waits at least 100 ms in all, 10000 polls of 10 us, before giving up. The index equals
        // INIT_POLLS afterwards only if no poll saw the done bit.
        for (i = 0; i < INIT_POLLS; ++i) {
            if (pcn_csr_read(sc, LE_CSR0) & LE_C0_IDON) break;
            delay(10);
        }
        bus_dmamap_sync(sc->sc_dmat, sc->sc_cddmamap, PCN_CDINITOFF, sizeof(pcn_init_block),
                        BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if (i == INIT_POLLS) {
            printf("%s: timeout processing init block\n", name);
            error = EIO;
            goto out;
        }
    }

    (void)sc->sc_mii.mii_media.ifm_change(ifp);
    // The media hook runs after the block has been read, because the block's mode word loads the
    // port selection and would replace a port chosen earlier. This write then starts the chip,
    // enables its interrupt and acknowledges the initialization-done bit.
    pcn_csr_write(sc, LE_CSR0, LE_C0_INEA | LE_C0_STRT | LE_C0_IDON);
    if (sc->sc_flags & PCN_F_HAS_MII) callout_reset(&sc->sc_tick_ch, hz, pcn_tick, sc);
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);

out:
    if (error != 0) printf("%s: interface not running\n", name);
    return error;
}

void pcn_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    pcn_softc* sc = pcn_of(ifp);
    if (sc->sc_flags & PCN_F_HAS_MII) {
        callout_stop(&sc->sc_tick_ch);
        mii_stop_all(&sc->sc_mii);
    }
    // The chip must stop its DMA before the maps are unloaded and the packets freed; otherwise it
    // could still read memory that has been reused.
    pcn_csr_write(sc, LE_CSR0, LE_C0_STOP);
    for (pcn_txsoft& txs : sc->sc_txsoft) {
        if (txs.txs_mbuf == nullptr) continue;
        sc->sc_dmat->dmamap_unload(sc->sc_dmat, txs.txs_dmamap);
        m_freem(txs.txs_mbuf);
        txs.txs_mbuf = nullptr;
    }
    // Kept buffers spare pcn_init a full round of allocation. The transmit counts are not reset
    // here; pcn_init does that before the ring is used again.
    if (disable) pcn_rxdrain(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;
}

// The filter lives in the initialization block: it takes effect at the next init. It is
// the LANCE family's logical address filter.
void pcn_set_filter(pcn_softc* sc) {
    spl_assert(IPL_NET);
    lance_setladrf(&sc->sc_ethercom, sc->sc_control_data->pcd_initblock.init_ladrf);
}

// ---- Transmit. IPL_NET.

void pcn_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    pcn_softc* sc = pcn_of(ifp);
    bus_dma_tag* t = sc->sc_dmat;
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    // Remembered so that the watchdog is started at the end only if this call queued something.
    int ofree = sc->sc_txfree;

    while (mbuf* m0 = ifp->if_snd.ifq_head) {
        if (sc->sc_txsfree == 0) {
            // Every job slot is in use. The flag keeps later calls out until pcn_txintr clears it.
            if_flags_set(ifp, IFF_OACTIVE);
            break;
        }
        // Longer than a cluster: no copy could hold it, and no frame is that long.
        if (m0->m_pkthdr.len > MCLBYTES) {
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        pcn_txsoft* txs = &sc->sc_txsoft[sc->sc_txsnext];
        bus_dmamap_t map = txs->txs_dmamap;
        mbuf* copy = nullptr;
        // The packet is tried as it is. If the chain does not load, for instance because it has
        // too many pieces, a copy is loaded instead; if that fails too, the packet stays at the
        // head of the queue for a later call.
        if (t->dmamap_load_mbuf(t, map, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0 &&
            (copy = nic_tx_copy(t, map, sc->sc_dev.dev_name, m0, false)) == nullptr)
            break;
        // One descriptor always stays free.
        if (map->dm_nsegs > sc->sc_txfree - 1) {
            if_flags_set(ifp, IFF_OACTIVE);
            t->dmamap_unload(t, map);
            if (copy != nullptr) m_freem(copy);
            break;
        }
        (void)IF_DEQUEUE(&ifp->if_snd);
        // The job keeps the mbuf whose memory the chip reads, so the original can be freed as soon
        // as the copy stands in for it.
        if (copy != nullptr) {
            m_freem(m0);
            m0 = copy;
        }
        bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);

        pcn_desc* descs = sc->sc_control_data->pcd_txdescs;
        int first = sc->sc_txnext, nexttx = first, lasttx = first;
        for (int seg = 0; seg < map->dm_nsegs; ++seg, nexttx = PCN_NEXTTX(nexttx)) {
            pcn_desc* d = &descs[nexttx];
            pcn_desc_addr(sc, d) = map->dm_segs[seg].ds_addr;
            pcn_desc_status(sc, d) = 0;
            // Every descriptor but the first gets its ownership bit here. For three segments, the
            // second and third are owned while the first is not, so a chip polling the ring cannot
            // begin a half-built packet.
            pcn_desc_ctl(d) = LE_D1_ONES | le_bcnt(map->dm_segs[seg].ds_len) | (nexttx != first ? uint32_t(LE_D1_OWN) : 0u);
            lasttx = nexttx;
        }
        // Completion interrupts for every eighth packet only.
        if ((sc->sc_txsnext & 7) == 0) pcn_desc_ctl(&descs[lasttx]) |= LE_T1_LTINT;
        pcn_desc_ctl(&descs[lasttx]) |= LE_D1_ENP;
        // The chip may take the packet from here on.
        pcn_desc_ctl(&descs[first]) |= LE_D1_OWN | LE_D1_STP;
        pcn_cdtxsync(sc, first, map->dm_nsegs, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        // Asks the chip to look at the ring now instead of at its next poll. The interrupt enable
        // bit is written along with it, since a write without it would turn interrupts off; the
        // zeros in the cause bits leave pending causes alone.
        pcn_csr_write(sc, LE_CSR0, LE_C0_INEA | LE_C0_TDMD);

        txs->txs_mbuf = m0;
        txs->txs_firstdesc = first;
        // pcn_txintr judges the job by its last descriptor and finds the range to sync from the
        // pair.
        txs->txs_lastdesc = lasttx;
        sc->sc_txfree -= map->dm_nsegs;
        sc->sc_txnext = nexttx;
        --sc->sc_txsfree;
        sc->sc_txsnext = PCN_NEXTTXS(sc->sc_txsnext);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    if (sc->sc_txsfree == 0 || sc->sc_txfree == 0) if_flags_set(ifp, IFF_OACTIVE);
    // Each call that queues a packet restarts the five seconds; pcn_txintr stops the timer once no
    // job is left.
    if (sc->sc_txfree != ofree) ifp->if_timer = PCN_TX_TIMEOUT;
}

void pcn_watchdog(ifnet* ifp) {
    pcn_softc* sc = pcn_of(ifp);
    // Completions are signalled for every eighth packet only: look before judging.
    pcn_txintr(sc);
    // Descriptors still in use after that pass mean the chip has stalled. Reinitializing drops the
    // packets it held and empties the ring; those still in the interface queue are sent by
    // pcn_start below.
    if (sc->sc_txfree != PCN_NTXDESC) {
        printf("%s: device timeout (txfree %d txsfree %d)\n", sc->sc_dev.dev_name, sc->sc_txfree, sc->sc_txsfree);
        ++ifp->if_data.ifi_oerrors;
        (void)pcn_init(ifp);
    }
    pcn_start(ifp);
}

// Process context; runs at IPL_NET.
int pcn_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    pcn_softc* sc = pcn_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->sc_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        // The result says that the receive filter changed and the hardware has to be told.
        if (error == ENETRESET) {
            // The filter lives in the initialization block: a running chip is initialised
            // again; a stopped one gets it when it is brought up.
            error = (if_flags_of(ifp) & IFF_RUNNING) ? pcn_init(ifp) : 0;
        }
        break;
    }
    pcn_start(ifp);
    return error;
}

// Transmitter underruns move the start point up, suspending the chip while CSR80 changes.
void pcn_spnd(pcn_softc* sc) {
    spl_assert(IPL_NET);
    pcn_csr_write(sc, LE_CSR5, sc->sc_csr5 | LE_C5_SPND);
    for (int i = 0; i < SPND_POLLS; ++i) {
        // The chip shows the suspend bit only once it has really paused, so it is read back, for
        // at least 50 ms in all. On timeout the caller carries on after the warning.
        if (pcn_csr_read(sc, LE_CSR5) & LE_C5_SPND) return;
        delay(5);
    }
    printf("%s: WARNING: chip failed to enter suspended state\n", sc->sc_dev.dev_name);
}

void pcn_txintr(pcn_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = pcn_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    pcn_desc* descs = sc->sc_control_data->pcd_txdescs;
    if_flags_clear(ifp, IFF_OACTIVE);

    int i;
    // Jobs finish in the order they were queued, so the scan runs from the oldest and ends at the
    // first unfinished one or when all slots are free.
    for (i = sc->sc_txsdirty; sc->sc_txsfree != PCN_TXQUEUELEN; i = PCN_NEXTTXS(i)) {
        pcn_txsoft* txs = &sc->sc_txsoft[i];
        // The count allows for the wrap: in a ring of N, a job from N - 2 to 1 gives ((3 - N) & (N
        // - 1)) + 1 = 4 descriptors. The sync must come before the ownership bit is read.
        pcn_cdtxsync(sc, txs->txs_firstdesc, pcn_descs_between(txs->txs_firstdesc, txs->txs_lastdesc),
                     BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if (pcn_desc_ctl(&descs[txs->txs_lastdesc]) & LE_D1_OWN) break;

        int j = txs->txs_firstdesc;
        uint32_t tmd1 = pcn_desc_ctl(&descs[j]);
        // Looks for the first descriptor of the job with an error. It stops there, or at the last
        // one if the packet went out well, and tmd1 is then that descriptor's word.
        while ((tmd1 & LE_D1_ERR) == 0 && j != txs->txs_lastdesc) {
            j = PCN_NEXTTX(j);
            tmd1 = pcn_desc_ctl(&descs[j]);
        }
        if (tmd1 & LE_D1_ERR) {
            ++ifp->if_data.ifi_oerrors;
            uint32_t tmd2 = pcn_desc_status(sc, &descs[j]);
            if (tmd2 & LE_T2_UFLO) {
                // The first underrun moves the start point from 1 to 2, so more of a packet is
                // buffered before sending begins. At the maximum the underrun is only reported.
                if (sc->sc_xmtsp < LE_C80_XMTSP_MAX) {
                    ++sc->sc_xmtsp;
                    printf("%s: transmit underrun; new threshold: %s\n", name, sc->sc_xmtsp_desc[sc->sc_xmtsp]);
                    pcn_spnd(sc);
                    pcn_csr_write(sc, LE_CSR80, le_c80(sc->sc_rcvfw, sc->sc_xmtsp, sc->sc_xmtfw));
                    pcn_csr_write(sc, LE_CSR5, sc->sc_csr5);   // and resume
                } else {
                    printf("%s: transmit underrun\n", name);
                }
            } else if (tmd2 & LE_T2_BUFF) {
                printf("%s: transmit buffer error\n", name);
            }
            if (tmd2 & LE_T2_LCOL) ++ifp->if_data.ifi_collisions;
            // A retry error means the chip gave up after 16 attempts, each of which met a
            // collision.
            if (tmd2 & LE_T2_RTRY) ifp->if_data.ifi_collisions += 16;
        } else {
            // The chip tells one collision from several but gives no number, so several are
            // counted as two, the least it can have been.
            if (tmd1 & LE_T1_ONE) ++ifp->if_data.ifi_collisions;
            else if (tmd1 & LE_T1_MORE) ifp->if_data.ifi_collisions += 2;
            ++ifp->if_data.ifi_opackets;
        }
        // The segment count is taken from the map before nic_tx_done releases it, and equals what
        // pcn_start subtracted.
        sc->sc_txfree += txs->txs_dmamap->dm_nsegs;
        nic_tx_done(t, txs->txs_dmamap, &txs->txs_mbuf);
        ++sc->sc_txsfree;
    }
    sc->sc_txsdirty = i;
    if (sc->sc_txsfree == PCN_TXQUEUELEN) ifp->if_timer = 0;
}

// ---- Receive. IPL_NET.

// 1 when the chip must be initialised again.
int pcn_rxintr(pcn_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = pcn_ifp(sc);
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    int i = sc->sc_rxptr;
    // One pass over the ring at most: a re-armed descriptor is the chip's again.
    for (int n = 0; n < PCN_NRXDESC; ++n, i = PCN_NEXTRX(i)) {
        pcn_rxsoft* rxs = &sc->sc_rxsoft[i];
        pcn_desc* d = &sc->sc_control_data->pcd_rxdescs[i];
        pcn_cdrxsync(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t rmd1 = pcn_desc_ctl(d);
        // The chip still owns this slot, so the scan ends here and the next call resumes at the
        // same index.
        if (rmd1 & LE_D1_OWN) break;

        // A buffer is meant to hold a whole frame, so a finished descriptor must carry both the
        // start and end marks. Otherwise the ring is given up: sc_rxptr is not saved, since
        // pcn_init sets it to 0 again.
        if ((rmd1 & (LE_D1_STP | LE_D1_ENP)) != (LE_D1_STP | LE_D1_ENP)) {
            printf("%s: packet spilled into next buffer\n", name);
            return 1;
        }
        if (rmd1 & LE_D1_ERR) {
            ++ifp->if_data.ifi_ierrors;
            // On an overflow the other error bits are not examined. In every error case the frame
            // is dropped and its buffer handed straight back to the chip.
            if (rmd1 & LE_R1_OFLO) {
                printf("%s: overflow error\n", name);
            } else {
                if (rmd1 & LE_R1_FRAM) printf("%s: %s\n", name, "framing error");
                if (rmd1 & LE_R1_CRC) printf("%s: %s\n", name, "CRC error");
                if (rmd1 & LE_R1_BUFF) printf("%s: %s\n", name, "buffer error");
            }
            pcn_init_rxdesc(sc, i);
            continue;
        }
        // A count the buffer cannot hold, or shorter than any frame: not a frame.
        uint32_t bytes = pcn_desc_status(sc, d) & LE_R2_MCNT_MASK;
        if (bytes < PCN_RX_MIN_BYTES || bytes > PCN_RXBUF_LEN) {
            ++ifp->if_data.ifi_ierrors;
            pcn_init_rxdesc(sc, i);
            continue;
        }
        // The chip's count includes the checksum, which is cut off here: 64 bytes received become
        // a length of 60. The range test above keeps the result from going negative.
        int len = static_cast<int>(bytes) - ETHER_CRC_LEN;
        bus_dmamap_sync(t, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);

        mbuf* m;
        // With pcn_copy_small set, a frame that fits a header mbuf behind the same offset is
        // copied, and the cluster stays in its slot. It is 0 by default, which passes clusters up
        // directly.
        if (pcn_copy_small != 0 && len <= MHLEN - PCN_RXBUF_OFFSET) {
            m = m_gethdr(M_DONTWAIT, MT_DATA);
            if (m == nullptr) {
                ++ifp->if_data.ifi_ierrors;
                pcn_init_rxdesc(sc, i);
                continue;
            }
            m->m_data += PCN_RXBUF_OFFSET;
            memcpy(mtod(m), mtod(rxs->rxs_mbuf), static_cast<size_t>(len));
            // Only after the copy may the buffer go back, because the chip can write to it as soon
            // as the descriptor is armed.
            pcn_init_rxdesc(sc, i);
        } else {
            m = rxs->rxs_mbuf;
            // The slot gets its replacement before the full buffer goes up the stack. If there is
            // none, the old buffer is still in the slot, so the frame is dropped and the buffer
            // used again; the ring never has a hole.
            if (pcn_add_rxbuf(sc, i) != 0) {
                ++ifp->if_data.ifi_ierrors;
                pcn_init_rxdesc(sc, i);
                continue;
            }
        }
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.len = m->m_len = len;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ifp->if_input(ifp, m);
        ++ifp->if_data.ifi_ipackets;
    }
    // The next call starts at the first slot not handled. After a full pass that is the slot this
    // call began with.
    sc->sc_rxptr = i;
    return 0;
}

// A fresh cluster for receive slot `idx`, handed to the chip: 0, or an error (no memory, or
// a map that would not load) with nothing changed.
int pcn_add_rxbuf(pcn_softc* sc, int idx) {
    pcn_rxsoft* rxs = &sc->sc_rxsoft[idx];
    if (int error = nic_rx_renew(sc->sc_dmat, rxs->rxs_dmamap, &rxs->rxs_mbuf, sc->sc_dev.dev_name, idx,
                                 "pcn_add_rxbuf");
        error != 0)
        return error;
    // The new buffer has another bus address, so the descriptor has to be rewritten before the
    // chip may use the slot.
    pcn_init_rxdesc(sc, idx);
    return 0;
}

void pcn_rxdrain(pcn_softc* sc) {
    for (pcn_rxsoft& rxs : sc->sc_rxsoft) {
        // May only run with the chip halted, as in pcn_stop after STOP and in pcn_init after the
        // reset. Emptied slots are null, so a second call does nothing, and pcn_init knows to
        // refill them.
        if (rxs.rxs_mbuf == nullptr) continue;
        sc->sc_dmat->dmamap_unload(sc->sc_dmat, rxs.rxs_dmamap);
        m_freem(rxs.rxs_mbuf);
        rxs.rxs_mbuf = nullptr;
    }
}

// ---- The interrupt. IPL_NET: 1 when the chip was interrupting.

int pcn_intr(void* arg) {
    auto* sc = static_cast<pcn_softc*>(arg);
    ifnet* ifp = pcn_ifp(sc);
    const char* name = sc->sc_dev.dev_name;
    if ((sc->sc_dev.dev_flags & DVF_ACTIVE) == 0) return 0;
    int handled = 0, wantinit = 0;
    // A chip that never stops interrupting is served a bounded number of times.
    for (int round = 0; round < PCN_INTR_ROUNDS && !wantinit; ++round) {
        uint32_t csr0 = pcn_csr_read(sc, LE_CSR0);
        if ((csr0 & LE_C0_INTR) == 0) break;
        // Writing back the causes just read acknowledges those and no others. Doing it before the
        // rings are scanned means an event arriving during the scan raises a new cause, which the
        // next round sees.
        pcn_csr_write(sc, LE_CSR0, csr0 & LE_C0_ACK);
        handled = 1;
        if (csr0 & LE_C0_RINT) wantinit = pcn_rxintr(sc);
        if (csr0 & LE_C0_TINT) pcn_txintr(sc);
        if (csr0 & LE_C0_ERR) {
            if (csr0 & LE_C0_BABL) ++ifp->if_data.ifi_oerrors;
            if (csr0 & LE_C0_MISS) ++ifp->if_data.ifi_ierrors;
            if (csr0 & LE_C0_MERR) {
                printf("%s: memory error\n", name);
                // No further status is examined after a memory error, as the chip is about to be
                // reset anyway.
                wantinit = 1;
                break;
            }
        }
        // The receiver or transmitter can be found off while the chip is meant to run; it takes a
        // new initialization to turn it on again.
        if ((csr0 & LE_C0_RXON) == 0) {
            printf("%s: receiver disabled\n", name);
            ++ifp->if_data.ifi_ierrors;
            wantinit = 1;
        }
        if ((csr0 & LE_C0_TXON) == 0) {
            printf("%s: transmitter disabled\n", name);
            ++ifp->if_data.ifi_oerrors;
            wantinit = 1;
        }
    }
    if (handled) {
        // Done once, after the loop, however many causes asked for it. pcn_start then uses
        // descriptors freed by completions, or the fresh ring, and returns at once if the
        // initialization failed.
        if (wantinit) (void)pcn_init(ifp);
        pcn_start(ifp);
    }
    return handled;
}
