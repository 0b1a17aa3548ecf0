// Symphony Labs 82C105 and Winbond W83C553F IDE functions: a control word per drive whose
// low 13 bits hold the command on and off times, shared by PIO and multiword DMA. DMA stays
// off beside an early W83C553F south bridge.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
constexpr int SYMPH_IDECSR = 0x40;
constexpr uint32_t symph_chan_en(int c) { return c == 0 ? 0x01u : 0x10u; }
constexpr int symph_pxdx_reg(int c, int d) { return (c == 0 ? 0x44 : 0x4c) + 4 * d; }
constexpr uint32_t PxDx_TIME_MASK = 0x1fff;      // bits 8-12 on, bits 0-7 off

struct symph_timing { uint8_t on, off; };
constexpr symph_timing pio_timing[] = {{5, 13}, {4, 7}, {3, 4}, {2, 2}, {2, 0}};
constexpr symph_timing dma_timing[] = {{7, 7}, {2, 1}, {2, 0}};

uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }
}  // namespace

int sl82c105_bridge_check(pci_attach_args* pa) {
    return pci_vendor(pa->pa_id) == 0x1050 && pci_product(pa->pa_id) == 0x0565 && pci_revision(pa->pa_class) < 6 ? 1 : 0;
}

// During configuration.
void sl82c105_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    if (pciide_chipen(sc, pa) == 0) return;
    printf("%s: bus-master DMA support present", sc->sc_wdcdev.sc_dev.dev_name);
    // The early W83C553F loses data with the IDE function's DMA.
    if (pci_device_search(sl82c105_bridge_check, nullptr)) {
        printf(" but disabled due to 83c553 rev. <= 0x05");
        sc->sc_dma_ok = 0;
    } else {
        pciide_mapreg_dma(sc, pa);
    }
    printf("\n");
    pciide_set_caps(sc, 0, sl82c105_setup_channel);
    const uint32_t idecsr = conf_read(sc, SYMPH_IDECSR);
    int enabled = 0;
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c)
        if (idecsr & symph_chan_en(c)) enabled |= 1 << c;
    // Empty channels stay on in the chip.
    (void)pciide_map_channels(sc, pa, static_cast<int>(pci_interface(pa->pa_class)), enabled, pciide_pci_intr);
}

void sl82c105_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    pciide_channel_dma_setup(cp);
    for (int drive = 0; drive < 2; ++drive) {
        const int reg = symph_pxdx_reg(chp->channel, drive);
        uint32_t pxdx = conf_read(sc, reg) & ~PxDx_TIME_MASK;
        ata_drive_data* drvp = &chp->ch_drive[drive];
        if (pciide_drive_present(*drvp)) {
            if (pciide_drive_xfer(sc, drvp) == pciide_xfer_kind::mwdma) {
                // One timing for PIO and DMA: DMA only where the PIO mode can carry it.
                if (drvp->PIO_mode <= 2) {
                    drvp->drive_flags &= ~DRV_DMA;
                } else {
                    if (drvp->DMA_mode > drvp->PIO_mode - 2) drvp->DMA_mode = static_cast<uint8_t>(drvp->PIO_mode - 2);
                    if (drvp->DMA_mode == 0) drvp->drive_flags &= ~DRV_DMA;
                }
            }
            const symph_timing& t = (drvp->drive_flags & DRV_DMA) ? dma_timing[drvp->DMA_mode] : pio_timing[drvp->PIO_mode];
            pxdx |= static_cast<uint32_t>(t.on) << 8 | t.off;
        }
        pci_conf_write(sc->sc_pc, sc->sc_tag, reg, pxdx);
    }
    pciide_print_modes(cp);
}
