// Intel PIIX, PIIX3/4 and ICH IDE functions: the chip routine and the set-modes hooks that
// program the timing registers (IDETIM, SIDETIM, UDMAREG, IDE_CONFIG) from the drives' modes.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hooks run then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode, recomputing the channel's
//   registers from the drives' current modes.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
// Configuration registers.
constexpr int PIIX_IDETIM = 0x40, PIIX_SIDETIM = 0x44, PIIX_UDMAREG = 0x48, PIIX_CONFIG = 0x54;

// IDETIM, per channel (channel 1 in the upper half).
constexpr uint32_t PIIX_IDETIM_IDE = 0x8000;     // decode enable
// piix3_4_setup_channel sets this whenever it programs drive 1's own timing in SIDETIM; the first
// PIIX's hook leaves it clear.
constexpr uint32_t PIIX_IDETIM_SITRE = 0x4000;   // slave timing enable
constexpr uint32_t PIIX_IDETIM_TIME = 0x1, PIIX_IDETIM_IE = 0x2, PIIX_IDETIM_PPE = 0x4,
                   PIIX_IDETIM_DTE = 0x8;        // per drive, at bit 4d
constexpr uint32_t idetim_set(uint32_t bits, int channel) { return bits << (16 * channel); }
constexpr uint32_t idetim_channel_mask(int channel) { return 0xffffu << (16 * channel); }
constexpr uint32_t sidetim_channel_mask(int channel) { return 0xfu << (4 * channel); }
// UDMAREG: unit u = 2c + d.
constexpr uint32_t udmareg_enable(int c, int d) { return 1u << (2 * c + d); }
constexpr uint32_t udmareg_time_shift(int c, int d) { return 16 + 8 * c + 4 * d; }
// IDE_CONFIG.
constexpr uint32_t config_clk66(int c, int d) { return 1u << (2 * c + d); }
// The set-modes hook reads this bit but does not change it: set means an 80-conductor cable, which
// permits modes above Ultra-DMA 2.
constexpr uint32_t config_cable(int c, int d) { return 1u << (4 + 2 * c + d); }
constexpr uint32_t config_clk100(int c, int d) { return 1u << (12 + 2 * c + d); }
// One bit for both channels, so setting up one channel must not clear it.
constexpr uint32_t PIIX_CONFIG_PINGPONG = 1u << 10;

// These four tables are indexed by mode without a range check; PIO_cap 4 and DMA_cap 2 in
// piix_setup_chip match their last entries. The sample and recovery codes agree for DMA 2 and PIO
// 4 (2, 3) and for DMA 0 and PIO 0 or 1 (0, 0); DMA 1 (2, 2) matches no PIO mode.
constexpr uint8_t piix_isp_pio[] = {0, 0, 1, 2, 2};
constexpr uint8_t piix_rtc_pio[] = {0, 0, 0, 1, 3};
constexpr uint8_t piix_isp_dma[] = {0, 2, 2};
constexpr uint8_t piix_rtc_dma[] = {0, 2, 3};
// Modes 1, 3 and 5 share code 1, and modes 2 and 4 share code 2. The clock bits in IDE_CONFIG tell
// them apart, so code and clock must change together.
constexpr uint8_t piix4_sct_udma[] = {0, 1, 2, 1, 2, 1};

bool is_udma_product(uint32_t p) {
    switch (p) {
    case 0x2411: case 0x2421: case 0x244a: case 0x244b: case 0x248a: case 0x248b: case 0x24cb:
    case 0x7111: case 0x7199: return true;
    }
    return false;
}
bool is_ich(uint32_t p) {
    return p == 0x2411 || p == 0x2421 || p == 0x244a || p == 0x244b || p == 0x248a || p == 0x248b ||
           p == 0x24cb;
}
bool is_ich2_or_later(uint32_t p) {
    return p == 0x244a || p == 0x244b || p == 0x248a || p == 0x248b || p == 0x24cb;
}
// 0x2421 is an ICH yet ends at 2. An unlisted id would also get 2, so the caller asks
// is_udma_product first.
uint8_t udma_limit(uint32_t p) {
    if (is_ich2_or_later(p)) return 5;
    if (p == 0x2411) return 4;
    return 2;
}
// The PIO mode's sample point and recovery differ from the DMA mode's.
bool pio_dma_timings_differ(const ata_drive_data* d) {
    return piix_isp_pio[d->PIO_mode] != piix_isp_dma[d->DMA_mode] ||
           piix_rtc_pio[d->PIO_mode] != piix_rtc_dma[d->DMA_mode];
}
uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }
void conf_write(pciide_softc* sc, int reg, uint32_t v) { pci_conf_write(sc->sc_pc, sc->sc_tag, reg, v); }
}  // namespace

// PIO mode 4 on channel 1 gives (2 << 12 | 3 << 8) << 16 = 0x23000000. Callers OR the result in,
// so the field must already be clear.
uint32_t piix_setup_idetim_timings(uint8_t mode, uint8_t dma, uint8_t channel) {
    uint32_t isp = dma ? piix_isp_dma[mode] : piix_isp_pio[mode];
    uint32_t rtc = dma ? piix_rtc_dma[mode] : piix_rtc_pio[mode];
    return ((isp << 12) | (rtc << 8)) << (16 * channel);
}

// Drive 1's counterpart, with four bits per channel: PIO mode 3 on channel 1 gives 2 << 6 | 1 << 4
// = 0x90.
uint32_t piix_setup_sidetim_timings(uint8_t mode, uint8_t dma, uint8_t channel) {
    uint32_t isp = dma ? piix_isp_dma[mode] : piix_isp_pio[mode];
    uint32_t rtc = dma ? piix_rtc_dma[mode] : piix_rtc_pio[mode];
    return (isp << (4 * channel + 2)) | (rtc << (4 * channel));
}

// Returns the drive's enable bits and may lower its PIO_mode on the way. Drive 1 on channel 0 in
// PIO 4 without DMA yields 0x7 << 4 = 0x70; zero means compatible timing.
uint32_t piix_setup_idetim_drvs(ata_drive_data* drvp) {
    int channel = drvp->chnl_softc->channel;
    int drive = drvp->drive;
    int shift = 4 * drive + 16 * channel;
    if (drvp->drive_flags & DRV_DMA) {
        if (drvp->DMA_mode == 0) {
            drvp->PIO_mode = 0;
            return 0;
        }
        // One timing serves PIO and DMA: PIO keeps it only when the two agree.
        if (pio_dma_timings_differ(drvp)) drvp->PIO_mode = 0;
        // DMA_mode is 1 or 2 here, so PIO_mode is now 0 or 4. At 0, DTE keeps the fast timing for
        // DMA and leaves PIO on compatible timing; at 4, control falls through and both use the
        // fast timing.
        if (drvp->PIO_mode <= 2) return (PIIX_IDETIM_TIME | PIIX_IDETIM_DTE) << shift;
    }
    uint32_t ret = 0;
    if (drvp->PIO_mode < 2) return 0;
    ret |= PIIX_IDETIM_TIME;
    if (drvp->PIO_mode >= 3) ret |= PIIX_IDETIM_IE | PIIX_IDETIM_PPE;
    return ret << shift;
}

// During configuration.
void piix_setup_chip(pciide_softc* sc, pci_attach_args* pa) {
    if (pciide_chipen(sc, pa) == 0) return;
    pciide_dma_line(sc, pa);
    uint32_t product = pci_product(pa->pa_id);
    wdc_softc& wdc = sc->sc_wdcdev;
    wdc.cap |= WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE;
    // This gates the Ultra-DMA capability too. UDMA_cap below is set regardless, but
    // piix3_4_setup_channel tests the capability bit before it uses Ultra-DMA.
    if (sc->sc_dma_ok) {
        wdc.cap |= WDC_CAP_DMA | WDC_CAP_IRQACK;
        wdc.irqack = pciide_irqack;
        if (is_udma_product(product)) wdc.cap |= WDC_CAP_UDMA;
    }
    wdc.PIO_cap = 4;
    wdc.DMA_cap = 2;
    wdc.UDMA_cap = is_udma_product(product) ? udma_limit(product) : 0;
    wdc.set_modes = product == 0x1230 ? piix_setup_channel : piix3_4_setup_channel;
    wdc.channels = sc->wdc_chanarray;
    wdc.nchannels = PCIIDE_NUM_CHANNELS;
    uint32_t idetim = conf_read(sc, PIIX_IDETIM);
    if (wdcdebug_mask & 0x10) printf("piix_setup_chip: old idetim=0x%x\n", idetim);
    int enabled = 0;
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c)
        if (idetim & idetim_set(PIIX_IDETIM_IDE, c)) enabled |= 1 << c;
    // Both channels in compatibility mode.
    int empty = pciide_map_channels(sc, pa, 0, enabled, pciide_pci_intr);
    if (empty != 0) {
        // The set-modes hooks write this register, so the copy read before mapping may be stale.
        idetim = conf_read(sc, PIIX_IDETIM);
        for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c)
            if (empty & (1 << c)) idetim &= ~idetim_set(PIIX_IDETIM_IDE, c);
        conf_write(sc, PIIX_IDETIM, idetim);
    }
    if (wdcdebug_mask & 0x10) printf("piix_setup_chip: idetim=0x%x\n", conf_read(sc, PIIX_IDETIM));
}

// The first PIIX: one timing per channel, shared by both drives.
void piix_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    int channel = chp->channel;
    uint32_t idetim = conf_read(sc, PIIX_IDETIM);
    // The register holds both channels; the other channel's half must survive the rebuild.
    idetim &= ~idetim_channel_mask(channel);
    idetim |= idetim_set(PIIX_IDETIM_IDE, channel);
    pciide_channel_dma_setup(cp);
    ata_drive_data* d0 = &chp->ch_drive[0];
    ata_drive_data* d1 = &chp->ch_drive[1];
    bool dma0 = d0->drive_flags & DRV_DMA, dma1 = d1->drive_flags & DRV_DMA;
    // One timing serves the pair, so the modes are reconciled before it is chosen. Two DMA drives
    // take the lower mode: 2 and 1 both become 1.
    if (pciide_drive_present(*d0) && pciide_drive_present(*d1)) {
        if (dma0 && dma1) {
            uint8_t m = d0->DMA_mode < d1->DMA_mode ? d0->DMA_mode : d1->DMA_mode;
            d0->DMA_mode = d1->DMA_mode = m;
        } else if (dma0 || dma1) {
            ata_drive_data* pio = dma0 ? d1 : d0;
            const ata_drive_data* dma = dma0 ? d0 : d1;
            // Beside a DMA 2 drive, PIO 4 has the same codes and stays, while PIO 3 drops to 0 and
            // so to compatible timing.
            if (piix_isp_pio[pio->PIO_mode] != piix_isp_dma[dma->DMA_mode] ||
                piix_rtc_pio[pio->PIO_mode] != piix_rtc_dma[dma->DMA_mode])
                pio->PIO_mode = 0;
        } else if (d0->PIO_mode < 2) {
            // A slow drive falls back to compatible timing instead of dragging its partner down:
            // PIO 1 and 4 become 0 and 4, and the channel timing then comes from drive 1.
            d0->PIO_mode = 0;
        } else if (d1->PIO_mode < 2) {
            d1->PIO_mode = 0;
        } else {
            uint8_t m = d0->PIO_mode < d1->PIO_mode ? d0->PIO_mode : d1->PIO_mode;
            d0->PIO_mode = d1->PIO_mode = m;
        }
    }
    if (dma0) idetim |= piix_setup_idetim_timings(d0->DMA_mode, 1, static_cast<uint8_t>(channel));
    else if (dma1) idetim |= piix_setup_idetim_timings(d1->DMA_mode, 1, static_cast<uint8_t>(channel));
    else if (d0->PIO_mode >= 2) idetim |= piix_setup_idetim_timings(d0->PIO_mode, 0, static_cast<uint8_t>(channel));
    else idetim |= piix_setup_idetim_timings(d1->PIO_mode, 0, static_cast<uint8_t>(channel));
    uint8_t idedma_ctl = 0;
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data* drvp = &chp->ch_drive[drive];
        if (!pciide_drive_present(*drvp)) continue;
        idetim |= piix_setup_idetim_drvs(drvp);
        if (drvp->drive_flags & DRV_DMA) idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
    }
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    conf_write(sc, PIIX_IDETIM, idetim);
    pciide_print_modes(cp);
}

// PIIX3 and later: a second timing for drive 1, and Ultra-DMA from the PIIX4 on.
void piix3_4_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    const uint8_t c8 = static_cast<uint8_t>(channel);
    const uint32_t product = sc->sc_pp != nullptr ? sc->sc_pp->ide_product : 0;
    uint32_t idetim = conf_read(sc, PIIX_IDETIM);
    uint32_t sidetim = conf_read(sc, PIIX_SIDETIM);
    uint32_t udmareg = conf_read(sc, PIIX_UDMAREG);
    uint32_t ideconf = conf_read(sc, PIIX_CONFIG);
    const bool decoding = idetim & idetim_set(PIIX_IDETIM_IDE, channel);
    idetim &= ~idetim_channel_mask(channel);
    sidetim &= ~sidetim_channel_mask(channel);
    // The decode bit was sampled before the mask cleared it, and so far just local copies have
    // changed, so returning here leaves the registers as they were.
    if (!decoding) return;                 // a channel the chip leaves off stays off
    idetim |= idetim_set(PIIX_IDETIM_IDE, channel);
    pciide_channel_dma_setup(cp);
    uint8_t idedma_ctl = 0;
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data* drvp = &chp->ch_drive[drive];
        // Cleared before the presence test, so a missing drive ends with Ultra-DMA disabled.
        udmareg &= ~(udmareg_enable(channel, drive) | 3u << udmareg_time_shift(channel, drive));
        if (!pciide_drive_present(*drvp)) continue;
        if (drvp->drive_flags & (DRV_DMA | DRV_UDMA)) {
            if (is_ich(product)) ideconf |= PIIX_CONFIG_PINGPONG;
            const bool udma = (sc->sc_wdcdev.cap & WDC_CAP_UDMA) && (drvp->drive_flags & DRV_UDMA);
            if (udma) {
                // With DRV_DMA gone, piix_setup_idetim_drvs judges this drive by its PIO mode
                // alone; Ultra-DMA has its own timing in UDMAREG.
                drvp->drive_flags &= ~DRV_DMA;
                if (is_ich2_or_later(product) || product == 0x2411) {
                    // Above Ultra-DMA 2 only with an 80-conductor cable.
                    if (drvp->UDMA_mode > 2 && !(ideconf & config_cable(channel, drive))) drvp->UDMA_mode = 2;
                    if (is_ich2_or_later(product) && drvp->UDMA_mode >= 5) {
                        ideconf |= config_clk100(channel, drive);
                    } else {
                        // The hook also runs after a mode is lowered, so a drive going from 5 to 4
                        // must lose the 100 MHz bit and gain the 66 MHz one. 0x2411 skips the
                        // former.
                        if (is_ich2_or_later(product)) ideconf &= ~config_clk100(channel, drive);
                        if (drvp->UDMA_mode > 2) ideconf |= config_clk66(channel, drive);
                        else ideconf &= ~config_clk66(channel, drive);
                    }
                }
                // Channel 1, drive 0 in mode 4 gives enable bit 0x4 and code 2 at bit 24, together
                // 0x02000004.
                udmareg |= udmareg_enable(channel, drive) |
                           static_cast<uint32_t>(piix4_sct_udma[drvp->UDMA_mode]) << udmareg_time_shift(channel, drive);
            } else {
                drvp->drive_flags &= ~DRV_UDMA;
                if (drive == 0) {
                    idetim |= piix_setup_idetim_timings(drvp->DMA_mode, 1, c8);
                } else {
                    sidetim |= piix_setup_sidetim_timings(drvp->DMA_mode, 1, c8);
                    idetim |= idetim_set(PIIX_IDETIM_SITRE, channel);
                }
            }
            idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        }
        // This must come before the PIO timings are added. It drops PIO_mode to 0 unless the PIO
        // and DMA codes agree, so the OR below adds either zero or the same bits; a differing PIO
        // code would corrupt the DMA timing already there.
        idetim |= piix_setup_idetim_drvs(drvp);
        if (drive == 0) {
            idetim |= piix_setup_idetim_timings(drvp->PIO_mode, 0, c8);
        } else {
            sidetim |= piix_setup_sidetim_timings(drvp->PIO_mode, 0, c8);
            idetim |= idetim_set(PIIX_IDETIM_SITRE, channel);
        }
    }
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    // Written after both drives are worked out; the other channel's timing bits go back as they
    // were read.
    conf_write(sc, PIIX_IDETIM, idetim);
    conf_write(sc, PIIX_SIDETIM, sidetim);
    conf_write(sc, PIIX_UDMAREG, udmareg);
    conf_write(sc, PIIX_CONFIG, ideconf);
    pciide_print_modes(cp);
}
