// Acard ATP850U and ATP860/ATP860-A IDE functions: active and recovery counts per drive and
// an Ultra-DMA mode field per drive, in different places on the two generations, and a
// control word with the cable bits and the per-channel PIO enable.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
constexpr uint32_t ATP850U = 0x0005;
// ATP850U: timing word per channel, drive d at 16d; Ultra-DMA 2 bits per drive.
constexpr int atp850_idetime_reg(int c) { return 0x40 + 4 * c; }
constexpr uint32_t atp850_idetime(int d, uint32_t act, uint32_t rec) { return (act << 8 | rec) << (16 * d); }
constexpr int ATP850_UDMA = 0x54;
constexpr uint32_t atp850_udma_mask(int c) { return 0xfu << (4 * c); }
constexpr uint32_t atp850_udma_mode(int c, int d, uint32_t v) { return v << (4 * c + 2 * d); }
// ATP860: one timing word, a byte per drive; Ultra-DMA 4 bits per drive.
constexpr int ATP860_IDETIME = 0x40;
constexpr uint32_t atp860_idetime_mask(int c) { return 0xffffu << (16 * c); }
constexpr uint32_t atp860_idetime(int c, int d, uint32_t act, uint32_t rec) {
    return (act << 4 | rec) << (8 * (2 * c + d));
}
constexpr int ATP860_UDMA = 0x44;
constexpr uint32_t atp860_udma_mask(int c) { return 0xffu << (8 * c); }
constexpr uint32_t atp860_udma_mode(int c, int d, uint32_t v) { return v << (8 * c + 4 * d); }
// Both.
constexpr int ATP8x0_CTRL = 0x48;
constexpr uint32_t atp8x0_ctrl_80p(int c) { return 1u << (8 + c); }   // set: 40-conductor
constexpr uint32_t atp8x0_ctrl_en(int c) { return 0x20000u << c; }
constexpr uint32_t ATP860_CTRL_INT = 0x10000;                          // interrupt disable

constexpr uint8_t acard_act_udma[] = {3, 3, 3, 3, 3};
constexpr uint8_t acard_rec_udma[] = {1, 1, 1, 1, 1};
constexpr uint8_t acard_udma_conf[] = {1, 2, 3, 4, 5};
constexpr uint8_t acard_act_dma[] = {0, 3, 3};
constexpr uint8_t acard_rec_dma[] = {0x0a, 3, 1};
constexpr uint8_t acard_act_pio[] = {0, 0, 0, 3, 3};
constexpr uint8_t acard_rec_pio[] = {0, 0x0a, 8, 3, 1};

uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }
void conf_write(pciide_softc* sc, int reg, uint32_t v) { pci_conf_write(sc->sc_pc, sc->sc_tag, reg, v); }
bool is_atp850(pciide_softc* sc) { return sc->sc_pp != nullptr && sc->sc_pp->ide_product == ATP850U; }
}  // namespace

// During configuration.
void acard_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    if (pciide_chipen(sc, pa) == 0) return;
    const uint32_t product = pci_product(pa->pa_id);
    int interface;
    if (pci_subclass(pa->pa_class) == PCI_SUBCLASS_MASS_STORAGE_IDE)
        interface = static_cast<int>(pci_interface(pa->pa_class));
    else
        interface = PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
    pciide_dma_line(sc, pa);
    pciide_set_caps(sc, product == ATP850U ? 2 : 4, acard_setup_channel);
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c) {
        pciide_channel* cp = &sc->pciide_channels[c];
        if (pciide_chansetup(sc, c, interface) == 0) continue;
        bus_size_t cmdsize, ctlsize;
        pciide_mapchan(pa, cp, interface, &cmdsize, &ctlsize, pciide_pci_intr);
        // No further channel after a mapping failure; the chip's interrupt is still enabled
        // below for the channels already attached.
        if (!cp->hw_ok) break;
        acard_setup_channel(&cp->wdc_chan);
    }
    if (product != ATP850U) conf_write(sc, ATP8x0_CTRL, conf_read(sc, ATP8x0_CTRL) & ~ATP860_CTRL_INT);
}

void acard_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    const bool atp850 = is_atp850(sc);
    uint32_t idetime, udma_mode;
    if (atp850) {
        idetime = 0;
        udma_mode = conf_read(sc, ATP850_UDMA) & ~atp850_udma_mask(channel);
    } else {
        idetime = conf_read(sc, ATP860_IDETIME) & ~atp860_idetime_mask(channel);
        udma_mode = conf_read(sc, ATP860_UDMA) & ~atp860_udma_mask(channel);
        ata_drive_data* drv = chp->ch_drive;
        if (((drv[0].drive_flags | drv[1].drive_flags) & DRV_UDMA) &&
            (conf_read(sc, ATP8x0_CTRL) & atp8x0_ctrl_80p(channel))) {
            for (int d = 0; d < 2; ++d)
                if (drv[d].UDMA_mode > 2) drv[d].UDMA_mode = 2;
        }
    }
    uint8_t idedma_ctl = pciide_each_drive(chp, [&](int drive, ata_drive_data* drvp, pciide_xfer_kind how) {
        uint32_t act, rec;
        if (how == pciide_xfer_kind::udma) {
            act = acard_act_udma[drvp->UDMA_mode];
            rec = acard_rec_udma[drvp->UDMA_mode];
            udma_mode |= atp850 ? atp850_udma_mode(channel, drive, acard_udma_conf[drvp->UDMA_mode])
                                : atp860_udma_mode(channel, drive, acard_udma_conf[drvp->UDMA_mode]);
        } else if (how == pciide_xfer_kind::mwdma) {
            act = acard_act_dma[drvp->DMA_mode];
            rec = acard_rec_dma[drvp->DMA_mode];
        } else {
            drvp->drive_flags &= ~(DRV_DMA | DRV_UDMA);
            act = acard_act_pio[drvp->PIO_mode];
            rec = acard_rec_pio[drvp->PIO_mode];
            conf_write(sc, ATP8x0_CTRL, conf_read(sc, ATP8x0_CTRL) | atp8x0_ctrl_en(channel));
        }
        idetime |= atp850 ? atp850_idetime(drive, act, rec) : atp860_idetime(channel, drive, act, rec);
    });
    pciide_print_modes(cp);
    conf_write(sc, atp850 ? atp850_idetime_reg(channel) : ATP860_IDETIME, idetime);
    conf_write(sc, atp850 ? ATP850_UDMA : ATP860_UDMA, udma_mode);
    pciide_set_dma_capable(sc, channel, idedma_ctl);
}

// IPL_BIO. Installed by no chip routine: the functions run on the common native handler.
int acard_pci_intr(void* arg) {
    auto* sc = static_cast<pciide_softc*>(arg);
    if (!sc->sc_dma_ok) return pciide_pci_intr(sc);
    int rv = 0;
    for (int c = 0; c < sc->sc_wdcdev.nchannels; ++c) {
        pciide_channel* cp = &sc->pciide_channels[c];
        if (!cp->hw_ok) continue;
        uint8_t st = pciide_dma_read_1(sc, c, IDEDMA_CTL);
        if (!(st & IDEDMA_CTL_INTR)) continue;
        if (!(cp->wdc_chan.ch_flags & CHF_IRQ_WAIT)) {
            // Nobody waits: the drive's request and the status bit are cleared all the same.
            (void)wdcintr(&cp->wdc_chan);
            pciide_dma_write_1(sc, c, IDEDMA_CTL, st);
            continue;
        }
        if (wdcintr(&cp->wdc_chan) != 0) rv = 1;
        else printf("%s:%d: bogus intr\n", sc->sc_wdcdev.sc_dev.dev_name, c);
    }
    return rv;
}
