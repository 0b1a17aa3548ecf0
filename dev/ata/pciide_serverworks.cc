// ServerWorks OSB4 and CSB5 IDE functions: PIO and DMA timing bytes, PIO mode and Ultra-DMA
// mode fields per drive (unit u = 2c + d), the 80-conductor cable bits in the subsystem id,
// and the native interrupt told apart by the bus-master status.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
constexpr uint32_t OSB4 = 0x0211;
constexpr int SW_PIO_TIME = 0x40, SW_DMA_TIME = 0x44, SW_PIO_MODE = 0x48, SW_UDMA = 0x54;
constexpr int SW_SUBSYS = 0x2c;                  // cable of channel c: bit 14 + c of the upper half
constexpr int time_shift(int u) { return 8 * (u ^ 1); }
constexpr int mode_shift(int u) { return 16 + 4 * u; }
constexpr int SW_FN0_REG = 0x64;
constexpr uint32_t SW_FN0_CLEAR = 0x2000, SW_FN0_SET = 0x4000;

constexpr uint8_t sw_pio_modes[] = {0x5d, 0x47, 0x34, 0x22, 0x20};
constexpr uint8_t sw_dma_modes[] = {0x77, 0x21, 0x20};

uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }
void conf_write(pciide_softc* sc, int reg, uint32_t v) { pci_conf_write(sc->sc_pc, sc->sc_tag, reg, v); }
}  // namespace

// During configuration.
void serverworks_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    if (pciide_chipen(sc, pa) == 0) return;
    const uint32_t product = pci_product(pa->pa_id);
    pciide_dma_line(sc, pa);
    pciide_set_caps(sc, product == OSB4 ? 2 : pci_revision(pa->pa_class) >= 0x92 ? 5 : 4, serverworks_setup_channel);
    const int interface = static_cast<int>(pci_interface(pa->pa_class));
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c) {
        pciide_channel* cp = &sc->pciide_channels[c];
        if (pciide_chansetup(sc, c, interface) == 0) return;
        bus_size_t cmdsize, ctlsize;
        pciide_mapchan(pa, cp, interface, &cmdsize, &ctlsize, serverworks_pci_intr);
        if (!cp->hw_ok) return;
        pciide_map_compat_intr(pa, cp, c, interface);
        if (!cp->hw_ok) return;
        serverworks_setup_channel(&cp->wdc_chan);
    }
    pci_tag fn0 = pci_make_tag(pa->pa_pc, pa->pa_bus, pa->pa_device, 0);
    uint32_t reg = pci_conf_read(pa->pa_pc, fn0, SW_FN0_REG);
    pci_conf_write(pa->pa_pc, fn0, SW_FN0_REG, (reg & ~SW_FN0_CLEAR) | SW_FN0_SET);
}

void serverworks_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    uint32_t pio_time = conf_read(sc, SW_PIO_TIME), dma_time = conf_read(sc, SW_DMA_TIME);
    uint32_t pio_mode = conf_read(sc, SW_PIO_MODE), udma = conf_read(sc, SW_UDMA);
    for (int drive = 0; drive < 2; ++drive) {
        const int u = 2 * channel + drive;
        pio_time &= ~(0xffu << time_shift(u));
        dma_time &= ~(0xffu << time_shift(u));
        pio_mode &= ~(0xfu << mode_shift(u));
        udma &= ~(0xfu << mode_shift(u) | 1u << u);
    }
    const bool cable80 = (conf_read(sc, SW_SUBSYS) >> 16) & (1u << (14 + channel));
    uint8_t idedma_ctl = pciide_each_drive(chp, [&](int drive, ata_drive_data* drvp, pciide_xfer_kind how) {
        const int u = 2 * channel + drive;
        pio_time |= static_cast<uint32_t>(sw_pio_modes[drvp->PIO_mode]) << time_shift(u);
        pio_mode |= static_cast<uint32_t>(drvp->PIO_mode) << mode_shift(u);
        if (how == pciide_xfer_kind::udma) {
            if (drvp->UDMA_mode > 2 && !cable80) drvp->UDMA_mode = 2;
            udma |= static_cast<uint32_t>(drvp->UDMA_mode) << mode_shift(u) | 1u << u;
        }
        if (how != pciide_xfer_kind::pio)
            dma_time |= static_cast<uint32_t>(sw_dma_modes[drvp->DMA_mode]) << time_shift(u);
    });
    conf_write(sc, SW_PIO_TIME, pio_time);
    conf_write(sc, SW_DMA_TIME, dma_time);
    if (sc->sc_pp == nullptr || sc->sc_pp->ide_product != OSB4) conf_write(sc, SW_PIO_MODE, pio_mode);
    conf_write(sc, SW_UDMA, udma);
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    pciide_print_modes(cp);
}

// IPL_BIO.
int serverworks_pci_intr(void* arg) { return pciide_bmstatus_intr(static_cast<pciide_softc*>(arg), true, true); }
