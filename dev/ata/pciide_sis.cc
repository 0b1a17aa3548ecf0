// SiS 5597/5598 IDE functions: one timing word per channel (PIO active and recovery time,
// Ultra-DMA cycle and enable per drive); the Ultra-DMA generation follows the function's
// revision, the south bridge at function 0 and the host bridge found on the PCI buses.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
constexpr int sis_tim_reg(int c) { return 0x40 + 4 * c; }   // 16 bits per drive at 16d
constexpr uint32_t SIS_TIM_UDMA_EN = 0x8000;
constexpr int SIS_CTRL0 = 0x4a;
constexpr uint8_t sis_ctrl0_chan_en(int c) { return static_cast<uint8_t>(0x02 << c); }
constexpr int SIS_MISC = 0x52;
constexpr uint8_t SIS_MISC_TIM_SEL = 0x01, SIS_MISC_GTC = 0x08;

constexpr uint8_t sis_pio_act[] = {7, 5, 4, 3, 3};
constexpr uint8_t sis_pio_rec[] = {7, 0, 5, 3, 1};
constexpr uint8_t sis_udma_tim[] = {0xe, 0xc, 0xa, 0xa, 0x9, 0x8};

constexpr uint32_t SIS_VENDOR = 0x1039;
}  // namespace

int sis_hostbr_match(pci_attach_args* pa) {
    if (pci_vendor(pa->pa_id) != SIS_VENDOR) return 0;
    switch (pci_product(pa->pa_id)) {
    case 0x0645: case 0x0650: case 0x0730: case 0x0735: return 1;
    }
    return 0;
}

// During configuration.
void sis_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    if (pciide_chipen(sc, pa) == 0) return;
    uint8_t sis_ctr0 = pciide_conf_read_1(sc, SIS_CTRL0);
    const uint32_t rev = pci_revision(pa->pa_class);
    pci_tag bridge = pci_make_tag(pa->pa_pc, pa->pa_bus, pa->pa_device, 0);
    const uint32_t bridge_id = pci_conf_read(pa->pa_pc, bridge, PCI_ID_REG);
    const uint32_t bridge_rev = pci_revision(pci_conf_read(pa->pa_pc, bridge, PCI_CLASS_REG));
    pciide_dma_line(sc, pa);
    // The 530 south bridge of the first steppings has no working Ultra-DMA.
    const bool old_530 = pci_vendor(bridge_id) == SIS_VENDOR && pci_product(bridge_id) == 0x0530 && bridge_rev <= 2;
    uint8_t udma_limit = 0;
    if (rev >= 0xd0 && !old_530) udma_limit = pci_device_search(sis_hostbr_match, nullptr) ? 5 : 2;
    pciide_set_caps(sc, udma_limit, sis_setup_channel);
    pciide_conf_write_1(sc, SIS_MISC,
                        static_cast<uint8_t>(pciide_conf_read_1(sc, SIS_MISC) | SIS_MISC_TIM_SEL | SIS_MISC_GTC));
    int enabled = 0;
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c)
        if (sis_ctr0 & sis_ctrl0_chan_en(c)) enabled |= 1 << c;
    int empty = pciide_map_channels(sc, pa, static_cast<int>(pci_interface(pa->pa_class)), enabled, pciide_pci_intr);
    if (empty == 0) return;
    sis_ctr0 = pciide_conf_read_1(sc, SIS_CTRL0);
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c)
        if (empty & (1 << c)) sis_ctr0 &= static_cast<uint8_t>(~sis_ctrl0_chan_en(c));
    pciide_conf_write_1(sc, SIS_CTRL0, sis_ctr0);
}

void sis_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    if (wdcdebug_mask & 0x10)
        printf("sis_setup_channel: old timings reg for channel %d 0x%x\n", channel,
               pci_conf_read(sc->sc_pc, sc->sc_tag, sis_tim_reg(channel)));
    uint32_t sis_tim = 0;                  // built from scratch
    uint8_t idedma_ctl = pciide_each_drive(chp, [&](int drive, ata_drive_data* drvp, pciide_xfer_kind how) {
        uint32_t bits = 0;
        if (how == pciide_xfer_kind::udma)
            bits |= static_cast<uint32_t>(sis_udma_tim[drvp->UDMA_mode]) << 12 | SIS_TIM_UDMA_EN;
        else if (how == pciide_xfer_kind::mwdma) pciide_mwdma_pio_rule(drvp);
        bits |= static_cast<uint32_t>(sis_pio_act[drvp->PIO_mode]) << 8 | sis_pio_rec[drvp->PIO_mode];
        sis_tim |= bits << (16 * drive);
    });
    if (wdcdebug_mask & 0x10)
        printf("sis_setup_channel: new timings reg for channel %d 0x%x\n", channel, sis_tim);
    pci_conf_write(sc->sc_pc, sc->sc_tag, sis_tim_reg(channel), sis_tim);
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    pciide_print_modes(cp);
}
