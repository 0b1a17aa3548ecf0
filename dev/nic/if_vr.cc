// The vr driver: attach with the wake-up of a sleeping chip, the station address reloaded
// from the EEPROM, the bit-banged management port, media, init and stop, the 64-bit
// multicast hash, the two 64-entry rings, the interrupt and the watchdog. See if_vrvar.h.
//
// Rules:
// - Attach runs during autoconfiguration; a failed step prints one line and undoes the
//   earlier steps in reverse order, the interrupt and the register mapping included.
// - Everything else runs at IPL_NET.
// - The chip takes one buffer per descriptor: a packet goes out as it is only when it is one
//   4-byte-aligned segment of at least 60 bytes; anything else is copied into one buffer,
//   shorter packets padded with zeros that the copy owns.
// - A pass of vr_start hands the chip its batch with one command write, and only the last
//   descriptor of the batch asks for an interrupt.
#include "dev/nic/if_vrvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/util.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/nic/nic_dma.h"
#include "dev/nic/nic_pci.h"
#include "net/bpf.h"
#include "sys/errno.h"

// Drives VIA Rhine PCI Ethernet chips through two descriptor rings that the CPU and the chip
// share. vr_start fills transmit slots and vr_txeof reclaims them; vr_rxeof passes received frames
// up and re-arms their slots, and vr_intr calls these parts according to the cause. An ownership
// bit in each descriptor decides who may touch it, so the order of writes around that bit matters.
// vr_init rebuilds the rings after vr_stop and vr_reset, and is also the recovery path for the
// watchdog and for bus errors.
int vr_copy_small = 0;

constinit const cfattach vr_ca = {
    .ca_devsize = sizeof(vr_softc),
    .ca_match = vr_match,
    .ca_attach = vr_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

constinit const vr_product vr_products[] = {
    {0x1106, 0x3043, "VIA VT3043 (Rhine) 10/100"},
    {0x1106, 0x3065, "VIA VT6102 (Rhine II) 10/100"},
    {0x1106, 0x6100, "VIA VT86C100A (Rhine-II) 10/100"},
    {0, 0, nullptr},
};

namespace {

constexpr int VR_PCI_LOIO = 0x10;
constexpr int VR_PCI_LOMEM = 0x14;
constexpr int VR_PCI_CAPID = 0xdc;         // 1 here: power management at VR_PCI_PWRMGMTCTRL
constexpr int VR_PCI_PWRMGMTCTRL = 0xe0;   // bits 0-1 the power state
constexpr int VR_RESET_POLLS = 1000;       // 10 us apart
constexpr int VR_INTR_ROUNDS = 32;         // status passes per interrupt
constexpr int VR_TX_TIMEOUT = 5;           // seconds
constexpr int VR_RX_MIN_BYTES = ETHER_HDR_LEN + ETHER_CRC_LEN;   // the CRC stays on the frame

vr_softc* vr_of(ifnet* ifp) { return static_cast<vr_softc*>(ifp->if_softc); }

uint8_t csr_read_1(vr_softc* sc, uint32_t r) { return bus_space_read_1(sc->vr_bst, sc->vr_bsh, r); }
uint16_t csr_read_2(vr_softc* sc, uint32_t r) { return bus_space_read_2(sc->vr_bst, sc->vr_bsh, r); }
void csr_write_1(vr_softc* sc, uint32_t r, uint8_t v) { bus_space_write_1(sc->vr_bst, sc->vr_bsh, r, v); }
void csr_write_2(vr_softc* sc, uint32_t r, uint16_t v) { bus_space_write_2(sc->vr_bst, sc->vr_bsh, r, v); }
void csr_write_4(vr_softc* sc, uint32_t r, uint32_t v) { bus_space_write_4(sc->vr_bst, sc->vr_bsh, r, v); }
// A read-modify-write of the whole command word. On a live interface it needs a level that keeps
// vr_intr out between the read and the write, or one side's bits would be lost.
void cmd_set(vr_softc* sc, uint16_t bits) { csr_write_2(sc, VR_COMMAND, csr_read_2(sc, VR_COMMAND) | bits); }
void cmd_clear(vr_softc* sc, uint16_t bits) {
    csr_write_2(sc, VR_COMMAND, static_cast<uint16_t>(csr_read_2(sc, VR_COMMAND) & ~bits));
}
void rxcfg_set(vr_softc* sc, uint8_t bits, bool on) {
    uint8_t v = csr_read_1(sc, VR_RXCFG);
    csr_write_1(sc, VR_RXCFG, on ? uint8_t(v | bits) : uint8_t(v & ~bits));
}

void vr_cdsync(vr_softc* sc, uint32_t off, int ops) {
    bus_dmamap_sync(sc->vr_dmat, sc->vr_cddmamap, off, sizeof(vr_desc), ops);
}

uint32_t mii_bb_read(device* self) { return csr_read_1(reinterpret_cast<vr_softc*>(self), VR_MIICMD); }
// The bit-bang code rewrites the whole byte for a line change, so the direct-programming bit is
// added each time; without it the port would leave that mode.
void mii_bb_write(device* self, uint32_t v) {
    csr_write_1(reinterpret_cast<vr_softc*>(self), VR_MIICMD, static_cast<uint8_t>(v | VR_MIICMD_DIRECTPGM));
}
constinit const mii_bitbang_ops vr_mii_bitbang_ops = {
    .mbo_read = mii_bb_read,
    .mbo_write = mii_bb_write,
    .mbo_mdo = VR_MIICMD_DATAOUT,
    .mbo_mdi = VR_MIICMD_DATAIN,
    .mbo_mdc = VR_MIICMD_CLK,
    .mbo_dir_host2phy = VR_MIICMD_DIR,
    .mbo_dir_phy2host = 0,
};

// Hands receive slot `i`'s buffer to the chip again, the ownership word last.
void vr_init_rxdesc(vr_softc* sc, int i) {
    vr_desc* d = &sc->vr_cdata->vcd_rxdescs[i];
    d->vr_next = VR_CDADDR(sc, VR_CDRXOFF(VR_NEXTRX(i)));
    d->vr_data = sc->vr_rxsoft[i].ds_dmamap->dm_segs[0].ds_addr;
    d->vr_ctl = VR_RXCTL_ARMED;
    d->vr_status = VR_RXSTAT_ARMED;
    vr_cdsync(sc, VR_CDRXOFF(i), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Every map and the control data, in reverse order of their making; each step only what
// exists, so attach can call it from any point after the control data.
void vr_release_dma(vr_softc* sc) {
    bus_dma_tag* t = sc->vr_dmat;
    nic_slot_maps_destroy(t, sc->vr_rxsoft, &vr_descsoft::ds_dmamap);
    nic_slot_maps_destroy(t, sc->vr_txsoft, &vr_descsoft::ds_dmamap);
    void* kva = sc->vr_cdata;
    nic_control_data_free(t, sizeof(vr_control_data), &sc->vr_cdseg, &sc->vr_cdnseg, &kva, &sc->vr_cddmamap);
    sc->vr_cdata = nullptr;
}

int vr_alloc_dma(vr_softc* sc) {
    bus_dma_tag* t = sc->vr_dmat;
    const char* name = sc->vr_dev.dev_name;
    void* kva;
    int error = nic_control_data_alloc(t, name, sizeof(vr_control_data), &sc->vr_cdseg, &sc->vr_cdnseg, &kva,
                                       &sc->vr_cddmamap);
    if (error != 0) return error;
    sc->vr_cdata = static_cast<vr_control_data*>(kva);
    // One segment of at most a cluster per map. A packet spread over several segments therefore
    // fails to load, and vr_start turns to a copy.
    if ((error = nic_slot_maps_create(t, name, "tx", sc->vr_txsoft, &vr_descsoft::ds_dmamap, MCLBYTES, 1,
                                      MCLBYTES)) != 0 ||
        (error = nic_slot_maps_create(t, name, "rx", sc->vr_rxsoft, &vr_descsoft::ds_dmamap, MCLBYTES, 1,
                                      MCLBYTES)) != 0) {
        vr_release_dma(sc);
        return error;
    }
    return 0;
}

// A single cause bit gets its own text; two together, such as 0x06, match no case and read as
// unknown.
const char* vr_rx_cause(uint32_t status) {
    switch (status & VR_RXSTAT_CAUSE) {
    case 0x02: return "crc error";
    case 0x04: return "frame alignment error";
    case 0x08: return "FIFO overflow";
    case 0x10: return "received giant packet";
    case 0x20: return "received runt packet";
    case 0x40: return "system bus error";
    case 0x80: return "rx buffer error";
    default: return "unknown rx error";
    }
}

}  // namespace

// ---- Attach. Autoconfiguration.

const vr_product* vr_lookup(const pci_attach_args* pa) {
    for (const vr_product* p = vr_products; p->vr_name != nullptr; ++p)
        if (pci_vendor(pa->pa_id) == p->vr_vid && pci_product(pa->pa_id) == p->vr_did) return p;
    return nullptr;
}

int vr_match(device*, cfdata*, void* aux) { return vr_lookup(static_cast<pci_attach_args*>(aux)) != nullptr ? 1 : 0; }

// Polls up to 1000 times at 10 us, about 10 ms, until the chip clears the reset bit. A timeout is
// only reported, and the caller carries on as after a good reset.
void vr_reset(vr_softc* sc) {
    cmd_set(sc, VR_CMD_RESET);
    int i;
    for (i = 0; i < VR_RESET_POLLS; ++i) {
        delay(10);
        if ((csr_read_2(sc, VR_COMMAND) & VR_CMD_RESET) == 0) break;
    }
    if (i == VR_RESET_POLLS) printf("%s: reset never completed!\n", sc->vr_dev.dev_name);
    delay(1000);
}

void vr_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<vr_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    pci_chipset_tag pc = pa->pa_pc;
    pci_tag tag = pa->pa_tag;
    ifnet* ifp = vr_ifp(sc);
    const char* name = self->dev_name;

    callout_init(&sc->vr_tick_ch);
    const vr_product* vrp = vr_lookup(pa);
    if (vrp == nullptr) {
        printf("\n");
        panic("vr_attach: impossible");
    }
    printf(": %s Ethernet\n", vrp->vr_name);

    // A chip out of D3 has lost its base addresses and interrupt line: they are put back.
    if ((pci_conf_read(pc, tag, VR_PCI_CAPID) & 0xff) == 1) {
        uint32_t command = pci_conf_read(pc, tag, VR_PCI_PWRMGMTCTRL);
        if (command & 3) {
            // All three values must be read before the power write, since afterwards the registers
            // may no longer hold them.
            uint32_t iobase = pci_conf_read(pc, tag, VR_PCI_LOIO);
            uint32_t membase = pci_conf_read(pc, tag, VR_PCI_LOMEM);
            uint32_t irq = pci_conf_read(pc, tag, PCI_INTERRUPT_REG);
            printf("%s: chip is in D%d power mode -- setting to D0\n", name, static_cast<int>(command & 3));
            pci_conf_write(pc, tag, VR_PCI_PWRMGMTCTRL, command & ~3u);
            pci_conf_write(pc, tag, VR_PCI_LOIO, iobase);
            pci_conf_write(pc, tag, VR_PCI_LOMEM, membase);
            pci_conf_write(pc, tag, PCI_INTERRUPT_REG, irq);
        }
    }
    // Bus mastering lets the chip reach the rings and buffers in memory; without it no descriptor
    // would be fetched.
    pci_conf_write(pc, tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    // I/O space when it maps, memory space otherwise.
    if (pci_bar_map(pa, VR_PCI_LOIO, PCI_MAPREG_TYPE_IO, 0, &sc->vr_bst, &sc->vr_bsh, nullptr, &sc->vr_regsize) != 0 &&
        pci_bar_map(pa, VR_PCI_LOMEM, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &sc->vr_bst, &sc->vr_bsh,
                    nullptr, &sc->vr_regsize) != 0) {
        printf(": unable to map device registers\n");
        return;
    }
    undo unmap_regs([&] { i386_memio_unmap(sc->vr_bst, sc->vr_bsh, sc->vr_regsize); });

    if ((sc->vr_ih = nic_pci_intr_establish(pa, name, vr_intr, sc, "couldn't")) == nullptr) return;
    // Declared after the unmapping guard, so it is destroyed first: the handler is gone before the
    // registers it reads are unmapped.
    undo unhook_intr([&] {
        pci_intr_disestablish(pc, sc->vr_ih);
        sc->vr_ih = nullptr;
    });

    vr_reset(sc);
    // The station address registers are refilled after the reset, and the chip gets 200 us before
    // they are read.
    csr_write_1(sc, VR_EECSR, csr_read_1(sc, VR_EECSR) | VR_EECSR_LOAD);
    delay(200);
    for (int i = 0; i < ETHER_ADDR_LEN; ++i) sc->vr_enaddr[i] = csr_read_1(sc, VR_PAR0 + i);
    printf("%s: Ethernet address: %s\n", name, ether_sprintf(sc->vr_enaddr));

    sc->vr_dmat = pa->pa_dmat;
    if (vr_alloc_dma(sc) != 0) return;

    ifp->if_softc = sc;
    ifp->if_data.ifi_mtu = ETHERMTU;
    ifp->if_flags = static_cast<int16_t>(IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    ifp->if_ioctl = vr_ioctl;
    ifp->if_start = vr_start;
    ifp->if_watchdog = vr_watchdog;
    ifp->if_init = vr_init;
    ifp->if_stop = vr_stop;
    strlcpy(ifp->if_xname, name, IFNAMSIZ);
    if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = ifqmaxlen;

    sc->vr_mii.mii_ifp = ifp;
    sc->vr_mii.mii_readreg = vr_mii_readreg;
    sc->vr_mii.mii_writereg = vr_mii_writereg;
    sc->vr_mii.mii_statchg = vr_mii_statchg;
    ifmedia* ifm = &sc->vr_mii.mii_media;
    ifmedia_init(ifm, 0, vr_mediachange, vr_mediastatus);
    mii_attach(&sc->vr_dev, &sc->vr_mii, static_cast<int>(0xffffffff), -1, -1, 0);
    if (sc->vr_mii.mii_phys.first == nullptr) {
        // Without a PHY there is no medium to select, so a single none entry is added for
        // ifmedia_set to find.
        ifmedia_add(ifm, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(ifm, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }
    if_attach(ifp);
    ether_ifattach(ifp, sc->vr_enaddr);
    // Nothing after this point fails the attach: a missing shutdown hook only brings a warning.
    unmap_regs.keep();
    unhook_intr.keep();

    sc->vr_ats = shutdownhook_establish(vr_shutdown, sc);
    if (sc->vr_ats == nullptr) printf("%s: warning: couldn't establish shutdown hook\n", name);
}

void vr_shutdown(void* arg) {
    auto* sc = static_cast<vr_softc*>(arg);
    // vr_stop asserts IPL_NET, so the hook raises to it first. The nonzero argument below frees
    // the receive buffers as well.
    spl_guard s(IPL_NET);
    vr_stop(vr_ifp(sc), 1);
}

// ---- Media.

int vr_mii_readreg(device* self, int phy, int reg) {
    csr_write_1(reinterpret_cast<vr_softc*>(self), VR_MIICMD, VR_MIICMD_DIRECTPGM);
    return mii_bitbang_read_reg(self, &vr_mii_bitbang_ops, phy, reg);
}

void vr_mii_writereg(device* self, int phy, int reg, int val) {
    csr_write_1(reinterpret_cast<vr_softc*>(self), VR_MIICMD, VR_MIICMD_DIRECTPGM);
    mii_bitbang_write_reg(self, &vr_mii_bitbang_ops, phy, reg, val);
}

// The MAC follows the PHY's duplex; receiver and transmitter are off while it changes.
void vr_mii_statchg(device* self) {
    auto* sc = reinterpret_cast<vr_softc*>(self);
    cmd_clear(sc, VR_CMD_RX_ON | VR_CMD_TX_ON);
    if (sc->vr_mii.mii_media_active & IFM_FDX) cmd_set(sc, VR_CMD_FDX);
    else cmd_clear(sc, VR_CMD_FDX);
    // During vr_init the flag is still clear, so a link change there leaves both halves off until
    // the start command. On a running interface they come back on here.
    if (if_flags_of(vr_ifp(sc)) & IFF_RUNNING) cmd_set(sc, VR_CMD_RX_ON | VR_CMD_TX_ON);
}

int vr_mediachange(ifnet* ifp) {
    // While the interface is down nothing is programmed; vr_init applies the selected medium later
    // with its own mii_media_change call.
    if (if_flags_of(ifp) & IFF_UP) (void)mii_media_change(&vr_of(ifp)->vr_mii);
    return 0;
}

void vr_mediastatus(ifnet* ifp, ifmediareq* req) {
    vr_softc* sc = vr_of(ifp);
    mii_media_report(&sc->vr_mii, req);
}

void vr_tick(void* arg) {
    auto* sc = static_cast<vr_softc*>(arg);
    spl_guard s(IPL_NET);
    mii_periodic_tick(&sc->vr_mii);
    callout_reset(&sc->vr_tick_ch, hz, vr_tick, sc);
}

// ---- The filter: a 64-bit hash of the top six bits of the big-endian CRC. IPL_NET.

void vr_setmulti(vr_softc* sc) {
    ifnet* ifp = vr_ifp(sc);
    uint32_t hashes[2] = {0, 0};
    int mcnt = 0;
    // A promiscuous interface skips the list and falls to the accept-all setting at the end.
    if ((if_flags_of(ifp) & IFF_PROMISC) == 0) {
        bool range = false;
        for (ether_multi* enm = sc->vr_ec.ec_multiaddrs.first; enm != nullptr; enm = enm->enm_list.next) {
            // Differing low and high addresses describe a range. It gets no hash bits: the loop
            // ends and all multicast is accepted instead.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                range = true;
                break;
            }
            // The shift leaves 0 to 63. Bit 5 picks the register and the low five bits the
            // position: 37 sets bit 5 of hashes[1].
            uint32_t h = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN) >> 26;
            hashes[h >> 5] |= 1u << (h & 31);
            ++mcnt;
        }
        if (!range) {
            if_flags_clear(ifp, IFF_ALLMULTI);
            rxcfg_set(sc, VR_RXCFG_RX_MULTI, mcnt != 0);
            csr_write_4(sc, VR_MAR0, hashes[0]);
            csr_write_4(sc, VR_MAR1, hashes[1]);
            return;
        }
    }
    if_flags_set(ifp, IFF_ALLMULTI);
    rxcfg_set(sc, VR_RXCFG_RX_MULTI, true);
    csr_write_4(sc, VR_MAR0, 0xffffffff);
    csr_write_4(sc, VR_MAR1, 0xffffffff);
}

// ---- Init and stop. IPL_NET.

int vr_init(ifnet* ifp) {
    spl_assert(IPL_NET);
    vr_softc* sc = vr_of(ifp);
    const char* name = sc->vr_dev.dev_name;

    // The 0 keeps the receive buffers, which the loop below arms again instead of allocating new
    // ones.
    vr_stop(ifp, 0);
    vr_reset(sc);
    csr_write_1(sc, VR_RXCFG, csr_read_1(sc, VR_RXCFG) | VR_RXCFG_THRESH);
    csr_write_1(sc, VR_TXCFG, csr_read_1(sc, VR_TXCFG) | VR_TXCFG_THRESH);

    vr_desc* txd = sc->vr_cdata->vcd_txdescs;
    for (int i = 0; i < VR_NTXDESC; ++i) {
        // Status 0 leaves the slot with the driver. The links close the ring here once, and
        // vr_start does not write them again.
        txd[i] = {0, 0, 0, VR_CDADDR(sc, VR_CDTXOFF(VR_NEXTTX(i)))};
    }
    bus_dmamap_sync(sc->vr_dmat, sc->vr_cddmamap, VR_CDTXOFF(0), sizeof sc->vr_cdata->vcd_txdescs,
                    BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->vr_txpending = 0;
    sc->vr_txdirty = 0;
    // vr_start begins at the slot after this one, so the first packet lands in slot 0, which is
    // also the address given to the chip below.
    sc->vr_txlast = VR_NTXDESC - 1;

    for (int i = 0; i < VR_NRXDESC; ++i) {
        if (sc->vr_rxsoft[i].ds_mbuf != nullptr) {
            vr_init_rxdesc(sc, i);
            continue;
        }
        if (int error = vr_add_rxbuf(sc, i); error != 0) {
            printf("%s: unable to allocate or map rx buffer %d, error = %d\n", name, i, error);
            // A ring with a gap is not started: the buffers loaded so far are freed and the
            // interface stays without IFF_RUNNING.
            vr_rxdrain(sc);
            printf("%s: interface not running\n", name);
            return error;
        }
    }
    sc->vr_rxptr = 0;

    rxcfg_set(sc, VR_RXCFG_RX_PROMISC, (if_flags_of(ifp) & IFF_PROMISC) != 0);
    rxcfg_set(sc, VR_RXCFG_RX_BROAD, (if_flags_of(ifp) & IFF_BROADCAST) != 0);
    vr_setmulti(sc);

    csr_write_4(sc, VR_RXADDR, VR_CDADDR(sc, VR_CDRXOFF(sc->vr_rxptr)));
    csr_write_4(sc, VR_TXADDR, VR_CDADDR(sc, VR_CDTXOFF(VR_NEXTTX(sc->vr_txlast))));

    // The duplex the media change gave the MAC survives the start command.
    (void)mii_media_change(&sc->vr_mii);
    csr_write_2(sc, VR_COMMAND, static_cast<uint16_t>(VR_CMD_RUN | (csr_read_2(sc, VR_COMMAND) & VR_CMD_FDX)));
    // Stale causes are cleared before the mask opens, so the first interrupt reports something
    // new.
    csr_write_2(sc, VR_ISR, 0xffff);
    csr_write_2(sc, VR_IMR, VR_INTRS);

    // Must come before vr_start, which returns at once unless this flag is set and IFF_OACTIVE is
    // clear. That call sends what was queued while the interface was down.
    if_flags_set(ifp, IFF_RUNNING);
    if_flags_clear(ifp, IFF_OACTIVE);
    callout_reset(&sc->vr_tick_ch, hz, vr_tick, sc);
    vr_start(ifp);
    return 0;
}

// Halts the chip, masks it and drops the packets in the transmit ring. Receive buffers go only
// when disable is nonzero, which lets vr_init restart without allocating them anew.
void vr_stop(ifnet* ifp, int disable) {
    spl_assert(IPL_NET);
    vr_softc* sc = vr_of(ifp);
    callout_stop(&sc->vr_tick_ch);
    mii_stop_all(&sc->vr_mii);
    ifp->if_timer = 0;
    cmd_set(sc, VR_CMD_STOP);
    cmd_clear(sc, VR_CMD_RX_ON | VR_CMD_TX_ON);
    csr_write_2(sc, VR_IMR, 0);
    csr_write_4(sc, VR_TXADDR, 0);
    csr_write_4(sc, VR_RXADDR, 0);
    // The buffers may be freed only now that the chip has been told to stop and its ring addresses
    // are cleared, since it reads them by DMA.
    nic_slots_drain(sc->vr_dmat, sc->vr_txsoft, &vr_descsoft::ds_mbuf, &vr_descsoft::ds_dmamap);
    sc->vr_txpending = 0;
    if (disable) vr_rxdrain(sc);
    if_flags_clear(ifp, IFF_RUNNING | IFF_OACTIVE);
}

// Process context; runs at IPL_NET.
int vr_ioctl(ifnet* ifp, uint32_t cmd, void* data) {
    vr_softc* sc = vr_of(ifp);
    spl_guard s(IPL_NET);
    int error;
    switch (cmd) {
    case SIOCSIFMEDIA:
    case SIOCGIFMEDIA:
        error = ifmedia_ioctl(ifp, static_cast<ifreq*>(data), &sc->vr_mii.mii_media, cmd);
        break;
    default:
        error = ether_ioctl(ifp, cmd, data);
        // ENETRESET is how the Ethernet layer reports a changed multicast list. Reloading the
        // filter is enough, so the interface is not restarted.
        if (error == ENETRESET) {
            vr_setmulti(sc);
            error = 0;
        }
        break;
    }
    return error;
}

// ---- Transmit. IPL_NET.

void vr_start(ifnet* ifp) {
    spl_assert(IPL_NET);
    vr_softc* sc = vr_of(ifp);
    bus_dma_tag* t = sc->vr_dmat;
    if ((if_flags_of(ifp) & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;
    vr_desc* descs = sc->vr_cdata->vcd_txdescs;
    const int opending = sc->vr_txpending;
    const int first = VR_NEXTTX(sc->vr_txlast);
    int last = sc->vr_txlast;

    while (sc->vr_txpending < VR_NTXDESC) {
        // Only looked at, not taken off: if no copy can be made below, the packet stays at the
        // head of the queue for a later call.
        mbuf* m0 = ifp->if_snd.ifq_head;
        if (m0 == nullptr) break;
        // No copy could hold it, and the chip could not send it.
        if (m0->m_pkthdr.len > MCLBYTES) {
            m_freem(IF_DEQUEUE(&ifp->if_snd));
            ++ifp->if_data.ifi_oerrors;
            continue;
        }
        int next = VR_NEXTTX(last);
        vr_descsoft* ds = &sc->vr_txsoft[next];
        bus_dmamap_t map = ds->ds_dmamap;
        mbuf* copy = nullptr;
        // The load is tried last, so a misaligned or short packet goes straight to the copy. A
        // packet in several segments fails the load and is copied too.
        bool as_is = (reinterpret_cast<uintptr_t>(m0->m_data) & 3) == 0 && m0->m_pkthdr.len >= VR_MIN_FRAMELEN &&
                     t->dmamap_load_mbuf(t, map, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) == 0;
        if (!as_is && (copy = nic_tx_copy(t, map, sc->vr_dev.dev_name, m0, true)) == nullptr) break;
        (void)IF_DEQUEUE(&ifp->if_snd);
        if (copy != nullptr) {
            m_freem(m0);
            m0 = copy;
        }
        bus_dmamap_sync(t, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        ds->ds_mbuf = m0;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);

        vr_desc* d = &descs[next];
        d->vr_data = map->dm_segs[0].ds_addr;
        d->vr_ctl = (map->dm_mapsize & VR_TXCTL_BUFLEN) | VR_TXCTL_FIXED;
        // Say the last used slot is 62 and three packets are queued: they go to 63, 0 and 1. Slots
        // 0 and 1 are marked owned here while 63 stays at 0, so a chip still running through the
        // ring stops at 63 and cannot start on a half-built batch.
        d->vr_status = next == first ? 0 : VR_OWN;   // the first goes to the chip last
        vr_cdsync(sc, VR_CDTXOFF(next), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        ++sc->vr_txpending;
        last = next;
    }
    if (sc->vr_txpending == VR_NTXDESC) if_flags_set(ifp, IFF_OACTIVE);
    if (sc->vr_txpending == opending) return;

    // With an empty ring the oldest outstanding slot is the batch's first. Otherwise older packets
    // are still waiting and the mark stays.
    if (opending == 0) sc->vr_txdirty = first;
    sc->vr_txlast = last;
    // In a batch of one this is also the first descriptor, still owned by the driver, so the flag
    // is in place before the handover.
    descs[last].vr_ctl |= VR_TXCTL_FINT;
    vr_cdsync(sc, VR_CDTXOFF(last), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    // The handover: the rest of the batch is synchronised by now, and the chip may take it at any
    // moment from here on.
    descs[first].vr_status = VR_OWN;
    vr_cdsync(sc, VR_CDTXOFF(first), BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    cmd_set(sc, VR_CMD_TX_ON | VR_CMD_TX_GO);
    ifp->if_timer = VR_TX_TIMEOUT;
}

void vr_txeof(vr_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = vr_ifp(sc);
    bus_dma_tag* t = sc->vr_dmat;
    if_flags_clear(ifp, IFF_OACTIVE);
    int i = sc->vr_txdirty;
    for (; sc->vr_txpending > 0; i = VR_NEXTTX(i)) {
        vr_desc* d = &sc->vr_cdata->vcd_txdescs[i];
        vr_cdsync(sc, VR_CDTXOFF(i), BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t status = d->vr_status;
        if (status & VR_OWN) break;
        vr_descsoft* ds = &sc->vr_txsoft[i];
        nic_tx_done(t, ds->ds_dmamap, &ds->ds_mbuf);
        if (status & VR_TXSTAT_ERR) {
            ++ifp->if_data.ifi_oerrors;
            if (status & VR_TXSTAT_COLLISION) ++ifp->if_data.ifi_collisions;
            if (status & VR_TXSTAT_ABT_COLL) ++ifp->if_data.ifi_collisions;
        }
        ifp->if_data.ifi_collisions += vr_txstat_collcnt(status);
        ++ifp->if_data.ifi_opackets;
        --sc->vr_txpending;
    }
    sc->vr_txdirty = i;
    // While packets remain the timer runs on, so a stall among them still reaches the watchdog.
    if (sc->vr_txpending == 0) ifp->if_timer = 0;
}

// Runs when packets stayed in the ring past the 5 seconds. The restart discards those, while the
// interface queue is kept and, if vr_init succeeds, sent by its closing vr_start.
void vr_watchdog(ifnet* ifp) {
    vr_softc* sc = vr_of(ifp);
    printf("%s: device timeout\n", sc->vr_dev.dev_name);
    ++ifp->if_data.ifi_oerrors;
    (void)vr_init(ifp);
}

// ---- Receive. IPL_NET.

// A fresh cluster for receive slot `i`, handed to the chip: 0, or 55 with the old buffer kept.
int vr_add_rxbuf(vr_softc* sc, int i) {
    // On failure the descriptor is left as the chip returned it, not armed; vr_rxeof then arms it
    // itself with the kept buffer.
    vr_descsoft* ds = &sc->vr_rxsoft[i];
    if (int error = nic_rx_replace(sc->vr_dmat, ds->ds_dmamap, &ds->ds_mbuf, sc->vr_dev.dev_name, i, "vr_add_rxbuf",
                                   "unable to load");
        error != 0)
        return error;
    vr_init_rxdesc(sc, i);
    return 0;
}

// Call only with the receiver stopped, since the chip writes into these buffers.
void vr_rxdrain(vr_softc* sc) {
    nic_slots_drain(sc->vr_dmat, sc->vr_rxsoft, &vr_descsoft::ds_mbuf, &vr_descsoft::ds_dmamap);
}

void vr_rxeof(vr_softc* sc) {
    spl_assert(IPL_NET);
    ifnet* ifp = vr_ifp(sc);
    bus_dma_tag* t = sc->vr_dmat;
    int i = sc->vr_rxptr;
    // One pass over the ring at most: a re-armed descriptor is the chip's again.
    for (int n = 0; n < VR_NRXDESC; ++n, i = VR_NEXTRX(i)) {
        vr_desc* d = &sc->vr_cdata->vcd_rxdescs[i];
        vr_cdsync(sc, VR_CDRXOFF(i), BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        uint32_t status = d->vr_status;
        if (status & VR_OWN) break;
        if (status & VR_RXSTAT_ERR) {
            ++ifp->if_data.ifi_ierrors;
            printf("%s: receive error: %s\n", sc->vr_dev.dev_name, vr_rx_cause(status));
            // The same buffer goes straight back. A slot passed over without arming would stop the
            // chip there on its next round.
            vr_init_rxdesc(sc, i);
            continue;
        }
        // A length beyond the buffer or below a header and its CRC is not a frame.
        uint32_t len = vr_rxbytes(status);
        if (len < VR_RX_MIN_BYTES || len > VR_RXBUF_LEN) {
            ++ifp->if_data.ifi_ierrors;
            vr_init_rxdesc(sc, i);
            continue;
        }
        vr_descsoft* ds = &sc->vr_rxsoft[i];
        bus_dmamap_sync(t, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        mbuf* m;
        // Off while vr_copy_small is 0. When it is set, a small frame moves to a header mbuf and
        // the cluster stays in its slot, so no new cluster is needed.
        if (vr_copy_small != 0 && len <= static_cast<uint32_t>(MHLEN)) {
            m = m_gethdr(M_DONTWAIT, MT_DATA);
            if (m == nullptr) {
                ++ifp->if_data.ifi_ierrors;
                vr_init_rxdesc(sc, i);
                continue;
            }
            // The copy comes before the re-arm, after which the chip may overwrite the buffer.
            memcpy(mtod(m), mtod(ds->ds_mbuf), len);
            vr_init_rxdesc(sc, i);
        } else {
            m = ds->ds_mbuf;
            // The filled buffer leaves the slot only if a new one takes its place. Otherwise the
            // frame is dropped, the old buffer is armed again, and m must not be handed up, as it
            // still belongs to the slot.
            if (vr_add_rxbuf(sc, i) != 0) {
                ++ifp->if_data.ifi_ierrors;
                vr_init_rxdesc(sc, i);
                continue;
            }
        }
        // The length below still includes the 4 CRC bytes, and this flag tells the upper layer so.
        m->m_flags |= M_HASFCS;
        ++ifp->if_data.ifi_ipackets;
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.len = m->m_len = static_cast<int>(len);
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        ifp->if_input(ifp, m);
    }
    // Either the first slot the chip still owns, or the starting slot again after a full round.
    sc->vr_rxptr = i;
}

// The receiver stopped (out of buffers, an error, an overflow): what it filled is taken and
// it restarts at the next descriptor.
void vr_rxeoc(vr_softc* sc) {
    // Receiving first moves vr_rxptr past the filled slots, so the restart address below is that
    // of the next slot to be written.
    vr_rxeof(sc);
    cmd_clear(sc, VR_CMD_RX_ON);
    csr_write_4(sc, VR_RXADDR, VR_CDADDR(sc, VR_CDRXOFF(sc->vr_rxptr)));
    cmd_set(sc, VR_CMD_RX_ON);
    cmd_set(sc, VR_CMD_RX_GO);
}

// ---- The interrupt. IPL_NET: 1 when the chip was interrupting.

int vr_intr(void* arg) {
    auto* sc = static_cast<vr_softc*>(arg);
    ifnet* ifp = vr_ifp(sc);
    const char* name = sc->vr_dev.dev_name;
    // An interrupt on a downed interface is answered with a full stop and not claimed, which
    // leaves it to other handlers on a shared line.
    if ((if_flags_of(ifp) & IFF_UP) == 0) {
        vr_stop(ifp, 1);
        return 0;
    }
    csr_write_2(sc, VR_IMR, 0);
    int claimed = 0;
    bool refill = false;
    // A chip that never stops interrupting is served a bounded number of times.
    for (int round = 0; round < VR_INTR_ROUNDS; ++round) {
        uint16_t status = csr_read_2(sc, VR_ISR);
        // Acknowledged before the work, so an event that arrives meanwhile sets its bit again and
        // is met in the next round.
        if (status != 0) csr_write_2(sc, VR_ISR, status);
        if ((status & VR_INTRS) == 0) break;
        claimed = 1;
        if (status & VR_ISR_RX_OK) vr_rxeof(sc);
        if (status & VR_ISR_RX_RESTART) vr_rxeoc(sc);
        if (status & VR_ISR_TX_OK) {
            vr_txeof(sc);
            refill = true;
        }
        if (status & (VR_ISR_TX_UNDERRUN | VR_ISR_TX_ABRT)) {
            if (status & VR_ISR_TX_UNDERRUN) printf("%s: transmit underrun\n", name);
            if (status & VR_ISR_TX_ABRT) printf("%s: transmit aborted\n", name);
            ++ifp->if_data.ifi_oerrors;
            refill = true;
            vr_txeof(sc);
            // Packets still in the ring would wait in vain if the transmitter had halted, so it is
            // started again.
            if (sc->vr_txpending != 0) {
                cmd_set(sc, VR_CMD_TX_ON);
                cmd_set(sc, VR_CMD_TX_GO);
            }
        }
        if (status & VR_ISR_BUSERR) {
            printf("%s: PCI bus error\n", name);
            // vr_init ends with its own vr_start, so this round asks for no further call after the
            // loop.
            refill = false;
            (void)vr_init(ifp);
        }
    }
    // A chip that could not be brought up again stays masked.
    if (if_flags_of(ifp) & IFF_RUNNING) csr_write_2(sc, VR_IMR, VR_INTRS);
    if (refill) vr_start(ifp);
    return claimed;
}
