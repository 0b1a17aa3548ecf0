// Acer Labs M5229 IDE functions: the channel enables in the interface byte, one FIFO and
// Ultra-DMA word for all four drives, a PIO timing byte per drive, and (before revision
// 0xc2) the chip's own interrupt-status byte.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
constexpr int ACER_CDRC = 0x43;                  // bits 0x70: channel status read-only
constexpr int ACER_0x4A = 0x4a;                  // bit c: 40-conductor cable on channel c
constexpr int ACER_0x4B = 0x4b;
constexpr uint8_t ACER_0x4B_UDMA66 = 0x01, ACER_0x4B_CDETECT = 0x08;
constexpr int ACER_CCAR = 0x4d;                  // bit 0x80: channel status read-only
constexpr int ACER_CCAR_LO = 0x50;               // bit 0x02: interface bits writable
constexpr int ACER_0x53 = 0x53;
constexpr uint8_t ACER_0x53_DMA = 0x01, ACER_0x53_FIFO_DIS = 0x02;
constexpr int ACER_FTH_UDMA = 0x54;
constexpr int acer_bit(int c, int d) { return 8 * c + 4 * d; }
constexpr uint32_t acer_fth_mask(int c, int d) { return 3u << (acer_bit(c, d) + 2); }
constexpr uint32_t acer_fth_val(int c, int d, uint32_t v) { return v << (acer_bit(c, d) + 2); }
constexpr uint32_t acer_udma_mask(int c, int d) { return 0xfu << (16 + acer_bit(c, d)); }
constexpr uint32_t acer_udma_en(int c, int d) { return 1u << (16 + acer_bit(c, d) + 3); }
constexpr uint32_t acer_udma_tim(int c, int d, uint32_t v) { return v << (16 + acer_bit(c, d)); }
constexpr int acer_idetim_reg(int c, int d) { return 0x5a + 4 * c + d; }
constexpr int ACER_CHIDS = 0x75;                 // bit c: interrupt on channel c
constexpr uint8_t ACER_CHSTATUS_RO_BITS = 0x70;
constexpr uint32_t ACER_CHANSTATUS_EN = 0x40;    // in the interface byte
constexpr uint32_t acer_chan_en(int c) { return 0x20u >> c; }

constexpr uint8_t acer_udma[] = {4, 3, 2, 1, 0, 7};
constexpr uint8_t acer_pio[] = {0x0c, 0x58, 0x44, 0x33, 0x31};

uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }
void conf_write(pciide_softc* sc, int reg, uint32_t v) { pci_conf_write(sc->sc_pc, sc->sc_tag, reg, v); }
void conf_modify_1(pciide_softc* sc, int reg, uint8_t clear, uint8_t set) {
    pciide_conf_write_1(sc, reg, static_cast<uint8_t>((pciide_conf_read_1(sc, reg) & ~clear) | set));
}
}  // namespace

// During configuration.
void acer_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    if (pciide_chipen(sc, pa) == 0) return;
    const uint32_t rev = pci_revision(pa->pa_class);
    pciide_dma_line(sc, pa);
    uint8_t udma_limit = 0;
    if (rev >= 0x20) udma_limit = rev >= 0xc4 ? 5 : rev >= 0xc2 ? 4 : 2;
    pciide_set_caps(sc, udma_limit, acer_setup_channel);
    conf_modify_1(sc, ACER_0x53, ACER_0x53_DMA | ACER_0x53_FIFO_DIS, ACER_0x53_DMA);
    conf_modify_1(sc, ACER_CCAR_LO, 0, 0x02);
    conf_modify_1(sc, ACER_CDRC, ACER_CHSTATUS_RO_BITS, 0);
    conf_modify_1(sc, ACER_CCAR, 0x80, 0);
    // Channel status enable in the interface byte, then the byte as the chip now shows it.
    conf_write(sc, PCI_CLASS_REG, conf_read(sc, PCI_CLASS_REG) | ACER_CHANSTATUS_EN << 8);
    const int interface = static_cast<int>(pci_interface(conf_read(sc, PCI_CLASS_REG)));
    if (rev >= 0xc2) conf_modify_1(sc, ACER_0x4B, 0, ACER_0x4B_CDETECT);
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c) {
        pciide_channel* cp = &sc->pciide_channels[c];
        if (pciide_chansetup(sc, c, interface) == 0) continue;
        if (!(interface & acer_chan_en(c))) {
            printf("%s: %s channel ignored (disabled)\n", sc->sc_wdcdev.sc_dev.dev_name, cp->name);
            continue;
        }
        bus_size_t cmdsize, ctlsize;
        pciide_mapchan(pa, cp, interface, &cmdsize, &ctlsize, rev >= 0xc2 ? pciide_pci_intr : acer_pci_intr);
        if (!cp->hw_ok) continue;
        if (pciide_chan_candisable(cp))
            conf_write(sc, PCI_CLASS_REG, conf_read(sc, PCI_CLASS_REG) & ~(acer_chan_en(c) << 8));
        pciide_map_compat_intr(pa, cp, c, interface);
        acer_setup_channel(&cp->wdc_chan);
    }
}

void acer_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    uint32_t fifo_udma = conf_read(sc, ACER_FTH_UDMA);
    if (wdcdebug_mask & 0x10) printf("acer_setup_channel: old fifo/udma reg 0x%x\n", fifo_udma);
    pciide_channel_dma_setup(cp);          // the cable rule below reads the settled flags
    ata_drive_data* d0 = &chp->ch_drive[0];
    ata_drive_data* d1 = &chp->ch_drive[1];
    // Ultra-DMA above 2 needs the 80-conductor cable.
    if (((d0->drive_flags | d1->drive_flags) & DRV_UDMA) && (pciide_conf_read_1(sc, ACER_0x4A) & (1u << channel))) {
        if (d0->UDMA_mode > 2) d0->UDMA_mode = 2;
        if (d1->UDMA_mode > 2) d1->UDMA_mode = 2;
    }
    uint8_t idedma_ctl = pciide_each_drive(chp, [&](int drive, ata_drive_data* drvp, pciide_xfer_kind how) {
        if (wdcdebug_mask & 0x10)
            printf("acer_setup_channel: old timings reg for channel %d drive %d 0x%x\n", channel, drive,
                   pciide_conf_read_1(sc, acer_idetim_reg(channel, drive)));
        fifo_udma &= ~(acer_fth_mask(channel, drive) | acer_udma_mask(channel, drive));
        if (how == pciide_xfer_kind::pio) {
            fifo_udma |= acer_fth_val(channel, drive, 1);
        } else {
            fifo_udma |= acer_fth_val(channel, drive, 2);
            if (how == pciide_xfer_kind::udma) {
                fifo_udma |= acer_udma_en(channel, drive) | acer_udma_tim(channel, drive, acer_udma[drvp->UDMA_mode]);
                if (drvp->UDMA_mode >= 3) conf_modify_1(sc, ACER_0x4B, 0, ACER_0x4B_UDMA66);
            } else {
                pciide_mwdma_pio_rule(drvp);
            }
        }
        pciide_conf_write_1(sc, acer_idetim_reg(channel, drive), acer_pio[drvp->PIO_mode]);
    });
    if (wdcdebug_mask & 0x10) printf("acer_setup_channel: new fifo/udma reg 0x%x\n", fifo_udma);
    conf_write(sc, ACER_FTH_UDMA, fifo_udma);
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    pciide_print_modes(cp);
}

// IPL_BIO.
int acer_pci_intr(void* arg) {
    auto* sc = static_cast<pciide_softc*>(arg);
    return pciide_claim_pending(sc, pciide_conf_read_1(sc, ACER_CHIDS) & 3);
}
