// Promise Ultra33 to Ultra133 IDE functions: a state word with the channel enables and
// cable bits, a timing word per drive (none on the TX2 generation, which takes its modes
// from the drives' SET FEATURES commands), and clock, DMA-mode, system-control and ATAPI
// registers in the bus-master block.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hooks run then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
// - Registers in the bus-master block are touched only while it is mapped (sc_dma_ok).
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
constexpr int PDC2xx_STATE = 0x50;
constexpr uint32_t PDC2xx_STATE_RAID = 0x0001, PDC2xx_STATE_NATIVE = 0x0080;
// The enable bits moved between generations: 0x1000 and 0x2000 in the Ultra66 group, 0x2 and 0x4
// on the other chips.
constexpr uint32_t pdc2xx_state_en(bool ultra66_group, int c) { return ultra66_group ? 0x1000u << c : 0x2u << c; }
constexpr uint32_t pdc262_state_80p(int c) { return 0x400u << c; }   // set: 40-conductor cable
constexpr int pdc2xx_tim_reg(int c, int d) { return 0x60 + 8 * c + 4 * d; }
// Timing word fields.
constexpr uint32_t pdc2xx_tim_set_pa(uint32_t v) { return v & 0xf; }
// Together with the fields beside it this fills the word without overlap: pa in bits 0-3, flags in
// 4-7, pb in 8-12, mb in 13-15 and mc in 16-19. A value too large for its field is cut off
// silently by the mask.
constexpr uint32_t pdc2xx_tim_set_pb(uint32_t v) { return (v & 0x1f) << 8; }
constexpr uint32_t pdc2xx_tim_set_mb(uint32_t v) { return (v & 0x7) << 13; }
constexpr uint32_t pdc2xx_tim_set_mc(uint32_t v) { return (v & 0xf) << 16; }
constexpr uint32_t PDC2xx_TIM_PRE = 0x10, PDC2xx_TIM_IORDY = 0x20, PDC2xx_TIM_ERRDY = 0x40,
                   PDC2xx_TIM_SYNC = 0x80, PDC2xx_TIM_IORDYp = 0x400000;
// In the bus-master block.
constexpr bus_size_t PDC262_U66 = 0x11;
// Channel 0 has bit 0x02 and channel 1 bit 0x08, both in one shared register, so a change for one
// channel must preserve the other's bit.
constexpr uint8_t pdc262_u66_en(int c) { return static_cast<uint8_t>(0x2u << (2 * c)); }
constexpr bus_size_t PDC2xx_PM = 0x1a, PDC2xx_SM = 0x1b;
constexpr uint8_t PDC2xx_DMA_IDE_COMPAT = 0x01;
constexpr bus_size_t PDC2xx_SCR = 0x1c;
// Gives 0x400 for channel 0 and 0x4000 for channel 1.
constexpr uint32_t pdc2xx_scr_int(int c) { return 0x400u << (4 * c); }
constexpr bus_size_t pdc262_atapi_reg(int c) { return 0x20 + 4 * c; }
constexpr uint32_t PDC262_ATAPI_UDMA = 0x4000;
// Indexed by drive. Read through the fields above, both words hold the PIO 0 and DMA 0 entries of
// the tables below (pa 9, pb 0x13, mb 3, mc 5), and drive 0 adds PDC2xx_TIM_IORDYp.
constexpr uint32_t PDC2xx_TIM_DEFAULT[2] = {0x00457309, 0x00057309};

constexpr uint8_t pdc2xx_pa[] = {9, 5, 3, 2, 1};
constexpr uint8_t pdc2xx_pb[] = {0x13, 0x0c, 8, 6, 4};
constexpr uint8_t pdc2xx_dma_mb[] = {3, 3, 3};
constexpr uint8_t pdc2xx_dma_mc[] = {5, 4, 3};
// Six entries, for Ultra-DMA 0 to 5, which covers the highest cap pdc202xx_setup_chip passes.
constexpr uint8_t pdc2xx_udma_mb[] = {3, 2, 1, 2, 1, 1};
constexpr uint8_t pdc2xx_udma_mc[] = {3, 2, 1, 2, 1, 1};

// The groups are nested: the TX2 products are part of the Ultra100 group, and that group is part
// of this one. A product in none of them is handled as an Ultra33, so a new product ID must be
// added here as well as to the narrower group.
bool is_ultra66_group(uint32_t p) {
    return p == 0x4d38 || p == 0x4d30 || p == 0x0d30 || p == 0x4d68 || p == 0x6268 || p == 0x4d69;
}
bool is_ultra100_group(uint32_t p) { return p != 0x4d38 && is_ultra66_group(p); }
bool is_tx2_group(uint32_t p) { return p == 0x4d68 || p == 0x6268 || p == 0x4d69; }

// Without a product entry the result is 0, which belongs to no group and so takes the Ultra33
// path.
uint32_t product_of(pciide_softc* sc) { return sc->sc_pp != nullptr ? sc->sc_pp->ide_product : 0; }
const char* sc_name(pciide_softc* sc) { return sc->sc_wdcdev.sc_dev.dev_name; }
uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }
void conf_write(pciide_softc* sc, int reg, uint32_t v) { pci_conf_write(sc->sc_pc, sc->sc_tag, reg, v); }
uint32_t bm_read_4(pciide_softc* sc, bus_size_t reg) { return bus_space_read_4(sc->sc_dma_iot, sc->sc_dma_ioh, reg); }
void bm_write_4(pciide_softc* sc, bus_size_t reg, uint32_t v) {
    bus_space_write_4(sc->sc_dma_iot, sc->sc_dma_ioh, reg, v);
}
uint8_t bm_read_1(pciide_softc* sc, bus_size_t reg) { return bus_space_read_1(sc->sc_dma_iot, sc->sc_dma_ioh, reg); }
void bm_write_1(pciide_softc* sc, bus_size_t reg, uint8_t v) {
    bus_space_write_1(sc->sc_dma_iot, sc->sc_dma_ioh, reg, v);
}

// The chip's defaults before the drives are known: timings, system control, IDE-compatible DMA.
void pdc202xx_defaults(pciide_softc* sc, bool ultra66_group) {
    const bool debug = wdcdebug_mask & 0x10;
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c) {
        for (int d = 0; d < 2; ++d) {
            // The old word is read only for the debug message; the default replaces it entirely.
            uint32_t old = conf_read(sc, pdc2xx_tim_reg(c, d));
            conf_write(sc, pdc2xx_tim_reg(c, d), PDC2xx_TIM_DEFAULT[d]);
            if (debug)
                printf("pdc202xx_setup_chip: channel %d drive %d initial timings  0x%x, now 0x%x\n", c, d, old,
                       PDC2xx_TIM_DEFAULT[d]);
        }
    }
    // The timing words above are in configuration space and can be written regardless, but
    // everything from here on is in the bus-master block.
    if (!sc->sc_dma_ok) return;
    uint32_t scr = bm_read_4(sc, PDC2xx_SCR);
    uint32_t new_scr = ultra66_group ? 0x01130020 : 0x01130001;
    bm_write_4(sc, PDC2xx_SCR, new_scr);
    if (debug) printf("pdc202xx_setup_chip: initial SCR  0x%x, now 0x%x\n", scr, new_scr);
    // The mode registers are read and written back with one bit added, unlike the system control
    // word, which is replaced.
    uint8_t pm = static_cast<uint8_t>(bm_read_1(sc, PDC2xx_PM) | PDC2xx_DMA_IDE_COMPAT);
    uint8_t sm = static_cast<uint8_t>(bm_read_1(sc, PDC2xx_SM) | PDC2xx_DMA_IDE_COMPAT);
    bm_write_1(sc, PDC2xx_PM, pm);
    bm_write_1(sc, PDC2xx_SM, sm);
    if (debug) printf("pdc202xx_setup_chip: primary mode 0x%x, secondary mode 0x%x\n", pm, sm);
}
}  // namespace

// During configuration.
void pdc202xx_setup_chip(pciide_softc* sc, pci_attach_args* pa) {
    const uint32_t product = pci_product(pa->pa_id);
    const bool tx2 = is_tx2_group(product), u66 = is_ultra66_group(product);
    uint32_t st = 0;
    // The TX2 chips have no state word, so st stays 0 for them. That is why each later test of an
    // enable bit is guarded by !tx2; without the guard their channels would look disabled.
    if (!tx2) {
        st = conf_read(sc, PDC2xx_STATE);
        if (wdcdebug_mask & 0x10) printf("pdc202xx_setup_chip: controller state 0x%x\n", st);
        // Only the local copy changes here. The chip sees it in the single write at the end, so
        // the early return below leaves the register as it was.
        st &= ~PDC2xx_STATE_RAID;          // the channels as plain IDE
    }
    if (pciide_chipen(sc, pa) == 0) return;
    int interface = PCIIDE_INTERFACE_SETTABLE(0) | PCIIDE_INTERFACE_SETTABLE(1);
    // TX2 channels are taken as native without a test; on the older chips one state bit decides
    // for both channels.
    if (tx2 || (st & PDC2xx_STATE_NATIVE)) interface |= PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
    pciide_dma_line(sc, pa);
    // The cap bounds the index into the Ultra-DMA tables: 5 for the Ultra100 group, 4 for product
    // 0x4d38 and 2 for the rest.
    pciide_set_caps(sc, is_ultra100_group(product) ? 5 : product == 0x4d38 ? 4 : 2,
                    tx2 ? pdc_tx2_setup_channel : pdc202xx_setup_channel);
    // The defaults must go in before the loop, because set_modes then overwrites them for the
    // drives it finds. Run afterwards, this would undo the negotiated timings.
    if (!tx2) pdc202xx_defaults(sc, u66);
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c) {
        pciide_channel* cp = &sc->pciide_channels[c];
        if (pciide_chansetup(sc, c, interface) == 0) continue;
        if (!tx2 && !(st & pdc2xx_state_en(u66, c))) {
            printf("%s: %s channel ignored (disabled)\n", sc_name(sc), cp->name);
            continue;
        }
        bus_size_t cmdsize, ctlsize;
        pciide_mapchan(pa, cp, interface, &cmdsize, &ctlsize,
                       is_ultra100_group(product) ? pdc_status_pci_intr : pdc202xx_pci_intr);
        if (!cp->hw_ok) continue;
        // An empty channel loses its enable bit in the local copy only, so it stays usable until
        // the loop has finished with both channels.
        if (!tx2 && pciide_chan_candisable(cp)) st &= ~pdc2xx_state_en(u66, c);
        pciide_map_compat_intr(pa, cp, c, interface);
        sc->sc_wdcdev.set_modes(&cp->wdc_chan);
    }
    if (!tx2) {
        if (wdcdebug_mask & 0x10) printf("pdc202xx_setup_chip: new controller state 0x%x\n", st);
        // One write carries both changes gathered in st: the RAID bit cleared and the empty
        // channels switched off.
        conf_write(sc, PDC2xx_STATE, st);
    }
}

// Settles the channel's Ultra-DMA modes and clock first, then writes a timing word for each drive
// from the settled modes. The order matters, since the clock bit and the table lookups both depend
// on modes the cable rule may have lowered.
void pdc202xx_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    const uint32_t product = product_of(sc);
    if ((wdcdebug_mask & 0x10) && sc->sc_dma_ok)
        printf("pdc202xx_setup_channel %s: scr 0x%x\n", sc_name(sc), bm_read_4(sc, PDC2xx_SCR));
    pciide_channel_dma_setup(cp);          // the clock rule below reads the settled flags
    ata_drive_data* drv = chp->ch_drive;
    auto uses_udma = [sc](const ata_drive_data& d) {
        return pciide_drive_present(d) && (sc->sc_wdcdev.cap & WDC_CAP_UDMA) && (d.drive_flags & DRV_UDMA);
    };
    // A drive may carry both DMA flags; Ultra-DMA wins, so multiword counts only when uses_udma is
    // false.
    auto uses_mwdma = [&](const ata_drive_data& d) {
        return pciide_drive_present(d) && (d.drive_flags & DRV_DMA) && !uses_udma(d);
    };
    if (is_ultra66_group(product)) {
        // The Ultra-66 clock serves the whole channel: both drives above Ultra-DMA 2, or neither.
        const uint32_t st = conf_read(sc, PDC2xx_STATE);
        // Drive 0 at Ultra-DMA 4 beside drive 1 at Ultra-DMA 2 makes this true, and both end at 2.
        // A partner on multiword DMA or PIO does not count as low and leaves the fast drive alone.
        const bool low = (uses_udma(drv[0]) && drv[0].UDMA_mode <= 2) || (uses_udma(drv[1]) && drv[1].UDMA_mode <= 2);
        if ((st & pdc262_state_80p(channel)) || low) {
            for (int d = 0; d < 2; ++d)
                if (drv[d].UDMA_mode > 2) drv[d].UDMA_mode = 2;
        }
        if (sc->sc_dma_ok) {
            // Evaluated after the limit above, so a channel just brought down to mode 2 no longer
            // counts as fast.
            const bool fast =
                (uses_udma(drv[0]) && drv[0].UDMA_mode > 2) || (uses_udma(drv[1]) && drv[1].UDMA_mode > 2);
            // The channel's bit is cleared first and set again only if needed, so a rerun after a
            // mode was lowered also turns the fast clock off. The other channel's bit is kept.
            uint8_t u66 = static_cast<uint8_t>(bm_read_1(sc, PDC262_U66) & ~pdc262_u66_en(channel));
            if (fast) u66 |= pdc262_u66_en(channel);
            bm_write_1(sc, PDC262_U66, u66);
            // The flags of both drives are joined because the register is per channel: one ATAPI
            // drive is enough to need it written.
            if ((drv[0].drive_flags | drv[1].drive_flags) & DRV_ATAPI) {
                // True only when one drive uses Ultra-DMA and the other multiword DMA; the ATAPI
                // Ultra-DMA bit is then left clear for the channel.
                const bool mixed =
                    (uses_udma(drv[0]) && uses_mwdma(drv[1])) || (uses_udma(drv[1]) && uses_mwdma(drv[0]));
                uint32_t atapi = mixed ? 0 : PDC262_ATAPI_UDMA;
                bm_write_4(sc, pdc262_atapi_reg(channel), atapi);
                if (wdcdebug_mask & 0x10)
                    printf("pdc202xx_setup_channel %s:%d: ATAPI 0x%x\n", sc_name(sc), channel, atapi);
            }
        }
    }
    uint8_t idedma_ctl = pciide_each_drive(chp, [&](int drive, ata_drive_data* drvp, pciide_xfer_kind how) {
        uint32_t mb = pdc2xx_dma_mb[0], mc = pdc2xx_dma_mc[0];   // PIO only: DMA mode 0's
        if (how == pciide_xfer_kind::udma) {
            mb = pdc2xx_udma_mb[drvp->UDMA_mode];
            mc = pdc2xx_udma_mc[drvp->UDMA_mode];
        } else if (how == pciide_xfer_kind::mwdma) {
            mb = pdc2xx_dma_mb[drvp->DMA_mode];
            mc = pdc2xx_dma_mc[drvp->DMA_mode];
        }
        // The word is built from nothing rather than merged with the old one, so stale flags
        // cannot linger. For drive 0, an ATA disk at PIO 4 and Ultra-DMA 4, pa 1, pb 4, mb 1 and
        // mc 1 with all the flags give 0x4124f1.
        uint32_t time = pdc2xx_tim_set_mb(mb) | pdc2xx_tim_set_mc(mc) | pdc2xx_tim_set_pa(pdc2xx_pa[drvp->PIO_mode]) |
                        pdc2xx_tim_set_pb(pdc2xx_pb[drvp->PIO_mode]) | PDC2xx_TIM_SYNC | PDC2xx_TIM_ERRDY;
        if (drvp->drive_flags & DRV_ATA) time |= PDC2xx_TIM_PRE;
        if (drvp->PIO_mode >= 3) {
            time |= PDC2xx_TIM_IORDY;
            // This flag goes into drive 0's word only, as in the default words.
            if (drive == 0) time |= PDC2xx_TIM_IORDYp;
        }
        if (wdcdebug_mask & 0x10)
            printf("pdc202xx_setup_channel: %s:%d:%d timings 0x%x\n", sc_name(sc), channel, drive, time);
        conf_write(sc, pdc2xx_tim_reg(channel, drive), time);
    });
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    pciide_print_modes(cp);
}

// The TX2 generation reports the channel's cable through its own bus-master range: bit 0x04
// of byte 3 after 0x0b is written to byte 1 means Ultra-DMA 2 at most.
void pdc_tx2_setup_channel(wdc_channel* chp) {
    // Unlike pdc202xx_setup_channel this writes no timing words: the modes left in the drive data
    // are the whole result, apart from the DMA-capable bits.
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    bool cable40 = false;
    // The cable can be read only through the bus-master range. If that is not mapped, cable40
    // stays false and no register is touched.
    if (sc->sc_dma_ok) {
        // The write must come before the read, as it makes byte 3 show the cable bit.
        pciide_dma_write_1(sc, channel, 1, 0x0b);
        cable40 = pciide_dma_read_1(sc, channel, 3) & 0x04;
    }
    uint8_t idedma_ctl = pciide_each_drive(chp, [&](int, ata_drive_data* drvp, pciide_xfer_kind how) {
        if (how == pciide_xfer_kind::udma && cable40 && drvp->UDMA_mode > 2) drvp->UDMA_mode = 2;
    });
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    pciide_print_modes(cp);
}

// IPL_BIO. Ultra33 and Ultra66: the pending bits of the system control word.
int pdc202xx_pci_intr(void* arg) {
    auto* sc = static_cast<pciide_softc*>(arg);
    // The system control word is out of reach without the bus-master block, so the generic handler
    // takes over.
    if (!sc->sc_dma_ok) return pciide_pci_intr(sc);
    // Read once, so both channels are judged by the same snapshot.
    const uint32_t scr = bm_read_4(sc, PDC2xx_SCR);
    int rv = 0;
    for (int c = 0; c < sc->sc_wdcdev.nchannels; ++c) {
        pciide_channel* cp = &sc->pciide_channels[c];
        // Compatibility channels are skipped because they interrupt on their own ISA lines, not on
        // this one.
        if (!cp->hw_ok || cp->compat || !(scr & pdc2xx_scr_int(c))) continue;
        // One channel that accepts the interrupt is enough to claim it. A pending bit whose
        // channel declines is logged and does not raise the result, so if no channel accepts, 0 is
        // returned.
        if (wdcintr(&cp->wdc_chan) != 0) rv = 1;
        else printf("%s:%d: bogus intr (reg 0x%x)\n", sc_name(sc), c, scr);
    }
    return rv;
}

// IPL_BIO. The Ultra100 group: the bus-master status of each native channel.
int pdc_status_pci_intr(void* arg) {
    auto* sc = static_cast<pciide_softc*>(arg);
    if (!sc->sc_dma_ok) return pciide_pci_intr(sc);
    int pending = 0;
    // The status of both channels is gathered before any is serviced. Bit c stands for channel c,
    // so an interrupt from channel 1 alone passes 2 to pciide_claim_pending.
    for (int c = 0; c < sc->sc_wdcdev.nchannels; ++c)
        if (pciide_dma_read_1(sc, c, IDEDMA_CTL) & IDEDMA_CTL_INTR) pending |= 1 << c;
    return pciide_claim_pending(sc, pending);
}
