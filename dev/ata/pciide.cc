// PCI IDE controllers: attach through the product table's chip routine, the channel set-up
// and register mapping those routines share, the interrupt handlers, and the bus-master DMA
// engine that moves a whole disk request of up to 65536 bytes with one command.
//
// Rules:
// - Attach and the channel services run during configuration; mapping failures print one
//   line and leave the channel (or DMA) off, undoing that step's earlier mappings.
// - The DMA hooks and interrupt handlers run at IPL_BIO, from the transfer code and wdcintr.
// - Descriptors are filled straight from the transfer map's segments: no data is copied.
#include "dev/ata/pciidevar.h"

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "sys/errno.h"

cfdriver pciide_cd = {nullptr, "pciide", DV_DULL, 0};
constinit const cfattach pciide_ca = {
    .ca_devsize = sizeof(pciide_softc), .ca_match = pciide_match, .ca_attach = pciide_attach,
    .ca_detach = nullptr, .ca_activate = nullptr,
};

namespace {
constexpr int PCIIDE_CONFIG_NODMA = 0x2;   // configuration flag: DMA forced off

const char* sc_name(pciide_softc* sc) { return sc->sc_wdcdev.sc_dev.dev_name; }

bus_space_tag dma_iot(pciide_softc* sc) { return sc->sc_dma_iot; }
uint8_t dma_read_1(pciide_softc* sc, int channel, bus_size_t reg) { return pciide_dma_read_1(sc, channel, reg); }
void dma_write_1(pciide_softc* sc, int channel, bus_size_t reg, uint8_t v) { pciide_dma_write_1(sc, channel, reg, v); }
// A tag whose memory needs no synchronisation leaves the slot empty.
void dma_sync(bus_dma_tag* t, bus_dmamap_t map, int ops) {
    if (t->dmamap_sync != nullptr) t->dmamap_sync(t, map, 0, map->dm_mapsize, ops);
}
}  // namespace

uint8_t pciide_dma_read_1(pciide_softc* sc, int channel, bus_size_t reg) {
    return bus_space_read_1(sc->sc_dma_iot, sc->sc_dma_ioh, IDEDMA_SCH_OFFSET * channel + reg);
}

void pciide_dma_write_1(pciide_softc* sc, int channel, bus_size_t reg, uint8_t v) {
    bus_space_write_1(sc->sc_dma_iot, sc->sc_dma_ioh, IDEDMA_SCH_OFFSET * channel + reg, v);
}

uint8_t pciide_conf_read_1(pciide_softc* sc, int reg) {
    return static_cast<uint8_t>(pci_conf_read(sc->sc_pc, sc->sc_tag, reg & ~3) >> (8 * (reg & 3)));
}

void pciide_conf_write_1(pciide_softc* sc, int reg, uint8_t v) {
    uint32_t w = pci_conf_read(sc->sc_pc, sc->sc_tag, reg & ~3);
    int shift = 8 * (reg & 3);
    w = (w & ~(0xffu << shift)) | static_cast<uint32_t>(v) << shift;
    pci_conf_write(sc->sc_pc, sc->sc_tag, reg & ~3, w);
}

const pciide_product_desc* pciide_lookup_product(uint32_t id) {
    const pciide_vendor_desc* vp = pciide_vendors;
    for (; vp->ide_products != nullptr; ++vp)
        if (vp->ide_vendor == pci_vendor(id)) break;
    if (vp->ide_products == nullptr) return nullptr;
    for (const pciide_product_desc* pp = vp->ide_products; pp->chip_map != nullptr; ++pp)
        if (pp->ide_product == pci_product(id)) return pp;
    return nullptr;
}

int pciide_match(device*, cfdata*, void* aux) {
    auto* pa = static_cast<pci_attach_args*>(aux);
    if (pci_class(pa->pa_class) == PCI_CLASS_MASS_STORAGE &&
        pci_subclass(pa->pa_class) == PCI_SUBCLASS_MASS_STORAGE_IDE)
        return 1;
    const pciide_product_desc* pp = pciide_lookup_product(pa->pa_id);
    return pp != nullptr && (pp->ide_flags & IDE_PCI_CLASS_OVERRIDE) ? 1 : 0;
}

// During configuration.
void pciide_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<pciide_softc*>(self);
    auto* pa = static_cast<pci_attach_args*>(aux);
    sc->sc_pp = pciide_lookup_product(pa->pa_id);
    if (sc->sc_pp == nullptr) {
        sc->sc_pp = &default_product_desc;
        char devinfo[256];
        pci_device_info(pa->pa_id, pa->pa_class, 0, devinfo, sizeof devinfo);
        printf(": %s (rev. 0x%02x)\n", devinfo, pci_revision(pa->pa_class));
    } else if (sc->sc_pp->ide_name != nullptr) {
        printf(": %s (rev. 0x%02x)\n", sc->sc_pp->ide_name, pci_revision(pa->pa_class));
    }
    sc->sc_pc = pa->pa_pc;
    sc->sc_tag = pa->pa_tag;
    sc->sc_pp->chip_map(sc, pa);
    // Bus mastering only once the chip routine has settled on DMA.
    if (sc->sc_dma_ok) {
        uint32_t csr = pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG);
        pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG, csr | PCI_COMMAND_MASTER_ENABLE);
    }
}

int pciide_chipen(pciide_softc* sc, pci_attach_args* pa) {
    uint32_t csr = pci_conf_read(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG);
    if ((csr & PCI_COMMAND_IO_ENABLE) && (pa->pa_flags & PCI_FLAGS_IO_ENABLED)) return 1;
    // Off in the function itself, or in a bridge above it.
    printf("%s: device disabled (at %s)\n", sc_name(sc), (csr & PCI_COMMAND_IO_ENABLE) ? "bridge" : "device");
    return 0;
}

// Continues the chip routine's DMA line.
void pciide_mapreg_dma(pciide_softc* sc, pci_attach_args* pa) {
    int maptype = pci_bar_type(pa->pa_pc, pa->pa_tag, PCIIDE_REG_BUS_MASTER_DMA);
    switch (maptype) {
    case PCI_MAPREG_TYPE_IO: {
        bus_addr_t addr;
        if (pci_bar_info(pa->pa_pc, pa->pa_tag, PCIIDE_REG_BUS_MASTER_DMA, PCI_MAPREG_TYPE_IO, &addr,
                         nullptr, nullptr) != 0) {
            sc->sc_dma_ok = 0;
            printf(", but unused (couldn't query registers)");
            return;
        }
        if ((sc->sc_pp->ide_flags & IDE_16BIT_IOSPACE) && addr >= 0x10000) {
            sc->sc_dma_ok = 0;
            printf(", but unused (registers at unsafe address %#lx)", static_cast<unsigned long>(addr));
            return;
        }
        break;
    }
    case PCI_MAPREG_TYPE_MEM: break;
    default:
        sc->sc_dma_ok = 0;
        printf(", but unsupported register maptype (0x%x)", maptype);
        return;
    }
    sc->sc_dma_ok = pci_bar_map(pa, PCIIDE_REG_BUS_MASTER_DMA, maptype, 0, &sc->sc_dma_iot,
                                &sc->sc_dma_ioh, nullptr, nullptr) == 0;
    sc->sc_dmat = pa->pa_dmat;
    if (!sc->sc_dma_ok) {
        printf(", but unused (couldn't map registers)");
    } else {
        sc->sc_wdcdev.dma_arg = sc;
        sc->sc_wdcdev.dma_init = pciide_dma_init;
        sc->sc_wdcdev.dma_start = pciide_dma_start;
        sc->sc_wdcdev.dma_finish = pciide_dma_finish;
    }
    cfdata* cf = sc->sc_wdcdev.sc_dev.dev_cfdata;
    if (cf != nullptr && (cf->cf_flags & PCIIDE_CONFIG_NODMA)) {
        printf(", but unused (forced off by config file)");
        sc->sc_dma_ok = 0;
    }
}

int pciide_chansetup(pciide_softc* sc, int channel, int interface) {
    pciide_channel* cp = &sc->pciide_channels[channel];
    sc->wdc_chanarray[channel] = &cp->wdc_chan;
    cp->name = channel == 0 ? "primary" : "secondary";
    cp->wdc_chan.channel = channel;
    cp->wdc_chan.wdc = &sc->sc_wdcdev;
    cp->wdc_chan.ch_queue =
        static_cast<channel_queue*>(malloc(sizeof(channel_queue), M_DEVBUF, M_NOWAIT | M_CANFAIL));
    if (cp->wdc_chan.ch_queue == nullptr) {
        printf("%s %s channel: can't allocate memory for command queue", sc_name(sc), cp->name);
        return 0;
    }
    printf("%s: %s channel %s to %s mode\n", sc_name(sc), cp->name,
           (interface & PCIIDE_INTERFACE_SETTABLE(channel)) ? "configured" : "wired",
           (interface & PCIIDE_INTERFACE_PCI(channel)) ? "native-PCI" : "compatibility");
    return 1;
}

void pciide_mapchan(pci_attach_args* pa, pciide_channel* cp, int interface, bus_size_t* cmdsizep,
                    bus_size_t* ctlsizep, pciide_intr_fn pci_intr) {
    pciide_mapchan_at(pa, cp, interface, cp->wdc_chan.channel, cmdsizep, ctlsizep, pci_intr);
}

void pciide_mapchan_at(pci_attach_args* pa, pciide_channel* cp, int interface, int compatchan,
                       bus_size_t* cmdsizep, bus_size_t* ctlsizep, pciide_intr_fn pci_intr) {
    wdc_channel* wdc_cp = &cp->wdc_chan;
    if (interface & PCIIDE_INTERFACE_PCI(wdc_cp->channel))
        cp->hw_ok = pciide_mapregs_native(pa, cp, cmdsizep, ctlsizep, pci_intr);
    else
        cp->hw_ok = pciide_mapregs_compat(pa, cp, compatchan, cmdsizep, ctlsizep);
    if (!cp->hw_ok) return;
    wdc_cp->data32iot = wdc_cp->cmd_iot;
    wdc_cp->data32ioh = wdc_cp->cmd_ioh;
    wdcattach(wdc_cp);
}

int pciide_mapregs_compat(pci_attach_args* pa, pciide_channel* cp, int compatchan,
                          bus_size_t* cmdsizep, bus_size_t* ctlsizep) {
    wdc_channel* wdc_cp = &cp->wdc_chan;
    const char* name = wdc_cp->wdc->sc_dev.dev_name;
    cp->compat = 1;
    *cmdsizep = PCIIDE_COMPAT_CMD_SIZE;
    *ctlsizep = PCIIDE_COMPAT_CTL_SIZE;
    wdc_cp->cmd_iot = pa->pa_iot;
    if (i386_memio_map(wdc_cp->cmd_iot, pciide_compat_cmd_base(compatchan), PCIIDE_COMPAT_CMD_SIZE, 0,
                       &wdc_cp->cmd_ioh) != 0) {
        printf("%s: couldn't map %s channel cmd regs\n", name, cp->name);
        return 0;
    }
    wdc_cp->ctl_iot = pa->pa_iot;
    if (i386_memio_map(wdc_cp->ctl_iot, pciide_compat_ctl_base(compatchan), PCIIDE_COMPAT_CTL_SIZE, 0,
                       &wdc_cp->ctl_ioh) != 0) {
        printf("%s: couldn't map %s channel ctl regs\n", name, cp->name);
        i386_memio_unmap(wdc_cp->cmd_iot, wdc_cp->cmd_ioh, PCIIDE_COMPAT_CMD_SIZE);
        return 0;
    }
    return 1;
}

int pciide_mapregs_native(pci_attach_args* pa, pciide_channel* cp, bus_size_t* cmdsizep,
                          bus_size_t* ctlsizep, pciide_intr_fn pci_intr) {
    wdc_channel* wdc_cp = &cp->wdc_chan;
    auto* sc = pciide_sc(wdc_cp);
    const char* name = sc_name(sc);
    cp->compat = 0;
    if (sc->sc_pci_ih == nullptr) {
        pci_intr_handle ih;
        if (pci_intr_map(pa, &ih) != 0) {
            printf("%s: couldn't map native-PCI interrupt\n", name);
            return 0;
        }
        const char* intrstr = pci_intr_string(pa->pa_pc, ih);
        sc->sc_pci_ih = pci_intr_establish(pa->pa_pc, ih, IPL_BIO, pci_intr, sc);
        if (sc->sc_pci_ih == nullptr) {
            printf("%s: couldn't establish native-PCI interrupt", name);
            if (intrstr != nullptr) printf(" at %s", intrstr);
            printf("\n");
            return 0;
        }
        printf("%s: using %s for native-PCI interrupt\n", name, intrstr ? intrstr : "unknown interrupt");
    }
    cp->ih = sc->sc_pci_ih;
    int c = wdc_cp->channel;
    if (pci_bar_map(pa, pciide_reg_cmd_base(c), PCI_MAPREG_TYPE_IO, 0, &wdc_cp->cmd_iot, &wdc_cp->cmd_ioh,
                    nullptr, cmdsizep) != 0) {
        printf("%s: couldn't map %s channel cmd regs\n", name, cp->name);
        return 0;
    }
    if (pci_bar_map(pa, pciide_reg_ctl_base(c), PCI_MAPREG_TYPE_IO, 0, &wdc_cp->ctl_iot, &cp->ctl_baseioh,
                    nullptr, ctlsizep) != 0) {
        printf("%s: couldn't map %s channel ctl regs\n", name, cp->name);
        i386_memio_unmap(wdc_cp->cmd_iot, wdc_cp->cmd_ioh, *cmdsizep);
        return 0;
    }
    // The device-control register is byte 2 of the control range.
    if (i386_memio_subregion(wdc_cp->ctl_iot, cp->ctl_baseioh, PCIIDE_CTL_SUBREGION, 1, &wdc_cp->ctl_ioh) != 0) {
        printf("%s: unable to subregion %s channel ctl regs\n", name, cp->name);
        i386_memio_unmap(wdc_cp->cmd_iot, wdc_cp->cmd_ioh, *cmdsizep);
        i386_memio_unmap(wdc_cp->ctl_iot, cp->ctl_baseioh, *ctlsizep);
        return 0;
    }
    return 1;
}

int pciide_chan_candisable(pciide_channel* cp) {
    wdc_channel* wdc_cp = &cp->wdc_chan;
    if (pciide_drive_present(wdc_cp->ch_drive[0]) || pciide_drive_present(wdc_cp->ch_drive[1])) return 0;
    printf("%s: disabling %s channel (no drives)\n", wdc_cp->wdc->sc_dev.dev_name, cp->name);
    cp->hw_ok = 0;
    return 1;
}

void pciide_map_compat_intr(pci_attach_args* pa, pciide_channel* cp, int compatchan, int interface) {
    wdc_channel* wdc_cp = &cp->wdc_chan;
    if (!cp->hw_ok || (interface & PCIIDE_INTERFACE_PCI(wdc_cp->channel))) return;
    cp->ih = pciide_machdep_compat_intr_establish(&wdc_cp->wdc->sc_dev, pa, compatchan, pciide_compat_intr, cp);
    if (cp->ih == nullptr) {
        printf("%s: no compatibility interrupt for use by %s channel\n", wdc_cp->wdc->sc_dev.dev_name,
               cp->name);
        cp->hw_ok = 0;
    }
}

int pciide_map_channels(pciide_softc* sc, pci_attach_args* pa, int interface, int enabled_mask,
                        pciide_intr_fn pci_intr) {
    int empty = 0;
    for (int channel = 0; channel < sc->sc_wdcdev.nchannels; ++channel) {
        pciide_channel* cp = &sc->pciide_channels[channel];
        if (pciide_chansetup(sc, channel, interface) == 0) continue;
        if (!(enabled_mask & (1 << channel))) {
            printf("%s: %s channel ignored (disabled)\n", sc_name(sc), cp->name);
            continue;
        }
        bus_size_t cmdsize, ctlsize;
        pciide_mapchan(pa, cp, interface, &cmdsize, &ctlsize, pci_intr);
        if (!cp->hw_ok) continue;
        if (pciide_chan_candisable(cp)) empty |= 1 << channel;
        pciide_map_compat_intr(pa, cp, channel, interface);
        if (cp->hw_ok && sc->sc_wdcdev.set_modes != nullptr) sc->sc_wdcdev.set_modes(&cp->wdc_chan);
    }
    return empty;
}

void pciide_set_dma_capable(pciide_softc* sc, int channel, uint8_t bits) {
    if (bits == 0 || !sc->sc_dma_ok) return;
    dma_write_1(sc, channel, IDEDMA_CTL, bits);
}

void pciide_dma_line(pciide_softc* sc, pci_attach_args* pa) {
    printf("%s: bus-master DMA support present", sc_name(sc));
    pciide_mapreg_dma(sc, pa);
    printf("\n");
}

void pciide_print_modes(pciide_channel* cp) { wdc_print_modes(&cp->wdc_chan); }

void pciide_set_caps(pciide_softc* sc, uint8_t udma_limit, void (*set_modes)(wdc_channel*)) {
    wdc_softc& wdc = sc->sc_wdcdev;
    wdc.cap |= WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE;
    wdc.PIO_cap = 4;
    if (sc->sc_dma_ok) {
        wdc.cap |= WDC_CAP_DMA | WDC_CAP_IRQACK;
        wdc.irqack = pciide_irqack;
        wdc.DMA_cap = 2;
        if (udma_limit != 0) {
            wdc.cap |= WDC_CAP_UDMA;
            wdc.UDMA_cap = udma_limit;
        }
    }
    wdc.set_modes = set_modes;
    wdc.channels = sc->wdc_chanarray;
    wdc.nchannels = PCIIDE_NUM_CHANNELS;
}

pciide_xfer_kind pciide_drive_xfer(pciide_softc* sc, ata_drive_data* drvp) {
    // The timing tables end at the controller's limits.
    const wdc_softc& wdc = sc->sc_wdcdev;
    if (drvp->PIO_mode > wdc.PIO_cap) drvp->PIO_mode = wdc.PIO_cap;
    if (drvp->DMA_mode > wdc.DMA_cap) drvp->DMA_mode = wdc.DMA_cap;
    if (drvp->UDMA_mode > wdc.UDMA_cap) drvp->UDMA_mode = wdc.UDMA_cap;
    if ((wdc.cap & WDC_CAP_UDMA) && (drvp->drive_flags & DRV_UDMA)) {
        drvp->drive_flags &= ~DRV_DMA;
        return pciide_xfer_kind::udma;
    }
    drvp->drive_flags &= ~DRV_UDMA;
    return (drvp->drive_flags & DRV_DMA) ? pciide_xfer_kind::mwdma : pciide_xfer_kind::pio;
}

void pciide_mwdma_pio_rule(ata_drive_data* drvp) {
    int pio = drvp->PIO_mode, dma = drvp->DMA_mode;
    if (pio > dma + 2) pio = dma + 2;
    if (dma > pio - 2) dma = pio > 2 ? pio - 2 : 0;
    if (dma == 0) pio = 0;
    drvp->PIO_mode = static_cast<uint8_t>(pio);
    drvp->DMA_mode = static_cast<uint8_t>(dma);
}

// IPL_BIO.
int pciide_bmstatus_intr(pciide_softc* sc, bool need_idle, bool ack_bogus) {
    // Without the bus-master block the status cannot tell whose interrupt it is: every
    // waiting channel looks.
    if (!sc->sc_dma_ok) return pciide_pci_intr(sc);
    int rv = 0;
    for (int i = 0; i < sc->sc_wdcdev.nchannels; ++i) {
        pciide_channel* cp = &sc->pciide_channels[i];
        if (!cp->hw_ok || cp->compat) continue;   // a compatibility channel has its own line
        uint8_t st = dma_read_1(sc, i, IDEDMA_CTL);
        if (!(st & IDEDMA_CTL_INTR)) continue;
        if (need_idle && (st & IDEDMA_CTL_ACT)) continue;
        if (wdcintr(&cp->wdc_chan) != 0) {
            rv = 1;
            continue;
        }
        printf("%s:%d: bogus intr\n", sc_name(sc), i);
        if (ack_bogus) dma_write_1(sc, i, IDEDMA_CTL, st);
    }
    return rv;
}

// IPL_BIO.
int pciide_claim_pending(pciide_softc* sc, int pending_mask) {
    int rv = 0;
    for (int i = 0; i < sc->sc_wdcdev.nchannels; ++i) {
        pciide_channel* cp = &sc->pciide_channels[i];
        if (!cp->hw_ok || cp->compat || !(pending_mask & (1 << i))) continue;
        if (wdcintr(&cp->wdc_chan) != 0) rv = 1;
        else printf("%s:%d: bogus intr\n", sc_name(sc), i);
    }
    return rv;
}

// IPL_BIO.
int pciide_compat_intr(void* arg) {
    auto* cp = static_cast<pciide_channel*>(arg);
    return wdcintr(&cp->wdc_chan);
}

// IPL_BIO. Every native channel shares the function's line.
int pciide_pci_intr(void* arg) {
    auto* sc = static_cast<pciide_softc*>(arg);
    int rv = 0;
    for (int i = 0; i < sc->sc_wdcdev.nchannels; ++i) {
        pciide_channel* cp = &sc->pciide_channels[i];
        wdc_channel* wdc_cp = &cp->wdc_chan;
        if (cp->compat || !cp->hw_ok) continue;
        if (!(wdc_cp->ch_flags & CHF_IRQ_WAIT)) {
            // Nobody waits on this channel, yet its drive may hold the shared level-triggered
            // line: reading the status drops the drive's request, and the bus-master
            // interrupt bit is cleared, so the line cannot keep firing.
            (void)bus_space_read_1(wdc_cp->cmd_iot, wdc_cp->cmd_ioh, wd_status);
            if (sc->sc_dma_ok) {
                uint8_t st = dma_read_1(sc, i, IDEDMA_CTL);
                if (st & IDEDMA_CTL_INTR) {
                    dma_write_1(sc, i, IDEDMA_CTL, st);
                    if (rv == 0) rv = 1;
                }
            }
            continue;
        }
        int crv = wdcintr(wdc_cp);
        if (crv == 0) continue;
        if (crv == 1) rv = 1;
        else if (rv == 0) rv = crv;
    }
    return rv;
}

// ---- Bus-master DMA.

void pciide_channel_dma_setup(pciide_channel* cp) {
    wdc_channel* chp = &cp->wdc_chan;
    pciide_softc* sc = pciide_sc(chp);
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data* drvp = &chp->ch_drive[drive];
        if (!pciide_drive_present(*drvp)) continue;
        if (!(drvp->drive_flags & (DRV_DMA | DRV_UDMA))) continue;
        if (!(sc->sc_wdcdev.cap & WDC_CAP_DMA) || !sc->sc_dma_ok) {
            drvp->drive_flags &= ~(DRV_DMA | DRV_UDMA);
            continue;
        }
        if (pciide_dma_table_setup(sc, chp->channel, drive) != 0)
            drvp->drive_flags &= ~(DRV_DMA | DRV_UDMA);
    }
}

int pciide_dma_table_setup(pciide_softc* sc, int channel, int drive) {
    pciide_dma_maps* dma_maps = &sc->pciide_channels[channel].dma_maps[drive];
    if (dma_maps->dma_table != nullptr) return 0;
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc_name(sc);
    constexpr uint32_t dma_table_size = sizeof(idedma_table) * NIDEDMA_TABLES;
    static_assert(dma_table_size == 136);
    bus_dma_segment seg;
    int rseg;
    int error = t->dmamem_alloc(t, dma_table_size, IDEDMA_TBL_ALIGN, IDEDMA_TBL_ALIGN, &seg, 1, &rseg,
                                BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s:%d: unable to allocate table DMA for drive %d, error=%d\n", name, channel, drive, error);
        return error;
    }
    void* kva;
    if ((error = t->dmamem_map(t, &seg, rseg, dma_table_size, &kva, BUS_DMA_NOWAIT)) != 0) {
        printf("%s:%d: unable to map table DMA for drive %d, error=%d\n", name, channel, drive, error);
        return error;
    }
    dma_maps->dma_table = static_cast<idedma_table*>(kva);
    if ((error = t->dmamap_create(t, dma_table_size, 1, dma_table_size, IDEDMA_TBL_ALIGN, BUS_DMA_NOWAIT,
                                  &dma_maps->dmamap_table)) != 0) {
        printf("%s:%d: unable to create table DMA map for drive %d, error=%d\n", name, channel, drive, error);
        return error;
    }
    if ((error = t->dmamap_load(t, dma_maps->dmamap_table, dma_maps->dma_table, dma_table_size, nullptr,
                                BUS_DMA_NOWAIT)) != 0) {
        printf("%s:%d: unable to load table DMA map for drive %d, error=%d\n", name, channel, drive, error);
        return error;
    }
    if ((error = t->dmamap_create(t, IDEDMA_BYTE_COUNT_MAX, NIDEDMA_TABLES, IDEDMA_BYTE_COUNT_MAX,
                                  IDEDMA_BYTE_COUNT_ALIGN, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                                  &dma_maps->dmamap_xfer)) != 0) {
        printf("%s:%d: unable to create xfer DMA map for drive %d, error=%d\n", name, channel, drive, error);
        return error;
    }
    return 0;
}

// IPL_BIO.
int pciide_dma_init(void* arg, int channel, int drive, void* databuf, uint32_t datalen, int flags) {
    auto* sc = static_cast<pciide_softc*>(arg);
    pciide_dma_maps* dma_maps = &sc->pciide_channels[channel].dma_maps[drive];
    bus_dma_tag* t = sc->sc_dmat;
    const bool read = flags & WDC_DMA_READ;
    int error = t->dmamap_load(t, dma_maps->dmamap_xfer, databuf, datalen, nullptr, BUS_DMA_NOWAIT);
    if (error != 0) {
        printf("%s:%d: unable to load xfer DMA map for drive %d, error=%d\n", sc_name(sc), channel, drive, error);
        return error;
    }
    bus_dmamap_t xfer = dma_maps->dmamap_xfer;
    if (xfer->dm_nsegs == 0) {             // nothing to move: no table to end
        t->dmamap_unload(t, xfer);
        return EINVAL;
    }
    dma_sync(t, xfer, read ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    for (int seg = 0; seg < xfer->dm_nsegs; ++seg) {
        dma_maps->dma_table[seg].base_addr = xfer->dm_segs[seg].ds_addr;
        dma_maps->dma_table[seg].byte_count = xfer->dm_segs[seg].ds_len & 0xffff;   // 65536 is 0
    }
    dma_maps->dma_table[xfer->dm_nsegs - 1].byte_count |= IDEDMA_BYTE_COUNT_EOT;
    bus_dmamap_t table = dma_maps->dmamap_table;
    dma_sync(t, table, BUS_DMASYNC_PREWRITE);
    // Clear the interrupt and error bits of the last transfer, then load the engine stopped.
    dma_write_1(sc, channel, IDEDMA_CTL, dma_read_1(sc, channel, IDEDMA_CTL));
    bus_space_write_4(dma_iot(sc), sc->sc_dma_ioh, IDEDMA_SCH_OFFSET * channel + IDEDMA_TBL,
                      table->dm_segs[0].ds_addr);
    dma_write_1(sc, channel, IDEDMA_CMD, read ? IDEDMA_CMD_WRITE : 0);
    dma_maps->dma_flags = flags;
    return 0;
}

// IPL_BIO.
void pciide_dma_start(void* arg, int channel, int) {
    auto* sc = static_cast<pciide_softc*>(arg);
    dma_write_1(sc, channel, IDEDMA_CMD, static_cast<uint8_t>(dma_read_1(sc, channel, IDEDMA_CMD) | IDEDMA_CMD_START));
}

// IPL_BIO.
int pciide_dma_finish(void* arg, int channel, int drive, int force) {
    auto* sc = static_cast<pciide_softc*>(arg);
    pciide_dma_maps* dma_maps = &sc->pciide_channels[channel].dma_maps[drive];
    uint8_t status = dma_read_1(sc, channel, IDEDMA_CTL);
    if (!force && !(status & IDEDMA_CTL_INTR)) return WDC_DMAST_NOIRQ;   // still running
    dma_write_1(sc, channel, IDEDMA_CMD,
                static_cast<uint8_t>(dma_read_1(sc, channel, IDEDMA_CMD) & ~IDEDMA_CMD_START));
    bus_dma_tag* t = sc->sc_dmat;
    bus_dmamap_t xfer = dma_maps->dmamap_xfer;
    dma_sync(t, xfer, (dma_maps->dma_flags & WDC_DMA_READ) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    t->dmamap_unload(t, xfer);
    int error = 0;
    if (status & IDEDMA_CTL_ERR) {
        printf("%s:%d:%d: bus-master DMA error: status=0x%x\n", sc_name(sc), channel, drive, status);
        error |= WDC_DMAST_ERR;
    }
    if (!(status & IDEDMA_CTL_INTR)) {
        printf("%s:%d:%d: bus-master DMA error: missing interrupt, status=0x%x\n", sc_name(sc), channel,
               drive, status);
        error |= WDC_DMAST_NOIRQ;
    }
    if (status & IDEDMA_CTL_ACT) error |= WDC_DMAST_UNDER;   // the drive moved less than the table
    return error;
}

// IPL_BIO.
void pciide_irqack(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    dma_write_1(sc, chp->channel, IDEDMA_CTL, dma_read_1(sc, chp->channel, IDEDMA_CTL));
}
