// Cypress 82C693 IDE functions: one channel per PCI function (function 1 the primary,
// function 2 the secondary), a command-timing word for PIO and one DMA timing per channel
// kept in the chip's own register file behind the hyperCache index/data ports.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
// - sc_chip_data[0] holds the function's compatibility channel number.
#include "arch/i386/pci-host/pci_bridges.h"
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
constexpr int CY_CMD_CTRL = 0x4c;                // 16 bits per drive at 16d
constexpr int cy_dma_idx(int compatchan) { return 0x30 + compatchan; }   // primary 0x30, secondary 0x31

constexpr uint8_t cy_pio_pulse[] = {9, 4, 3, 2, 2};
constexpr uint8_t cy_pio_rec[] = {9, 7, 4, 2, 0};

// One hyperCache register file per machine.
const cy82c693_handle* cy_handle;

const char* sc_name(pciide_softc* sc) { return sc->sc_wdcdev.sc_dev.dev_name; }
uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }
}  // namespace

// During configuration.
void cy693_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    int compatchan;
    switch (pa->pa_function) {
    case 1: compatchan = 0; break;
    case 2: compatchan = 1; break;
    default: printf("%s: unexpected PCI function %d\n", sc_name(sc), pa->pa_function); return;
    }
    sc->sc_chip_data[0] = static_cast<uint32_t>(compatchan);
    const int interface = static_cast<int>(pci_interface(pa->pa_class));
    if (interface & PCIIDE_INTERFACE_BUS_MASTER_DMA) {
        pciide_dma_line(sc, pa);
    } else {
        printf("%s: hardware does not support DMA\n", sc_name(sc));
        sc->sc_dma_ok = 0;
    }
    cy_handle = cy82c693_init(pa->pa_iot);
    if (cy_handle == nullptr) {
        printf("%s: unable to map hyperCache control registers\n", sc_name(sc));
        sc->sc_dma_ok = 0;
    }
    pciide_set_caps(sc, 0, cy693_setup_channel);
    sc->sc_wdcdev.nchannels = 1;
    if (pciide_chansetup(sc, 0, interface) == 0) return;
    pciide_channel* cp = &sc->pciide_channels[0];
    bus_size_t cmdsize, ctlsize;
    pciide_mapchan_at(pa, cp, interface, compatchan, &cmdsize, &ctlsize, pciide_pci_intr);
    if (!cp->hw_ok) return;
    if (pciide_chan_candisable(cp)) {
        // Nothing on the channel: the whole function goes off, bus mastering included.
        pci_conf_write(sc->sc_pc, sc->sc_tag, PCI_COMMAND_STATUS_REG, 0);
        sc->sc_dma_ok = 0;
    }
    pciide_map_compat_intr(pa, cp, compatchan, interface);
    if (!cp->hw_ok) return;
    if (wdcdebug_mask & 0x10) printf("cy693_chip_map: old timings reg 0x%x\n", conf_read(sc, CY_CMD_CTRL));
    cy693_setup_channel(&cp->wdc_chan);
    if (wdcdebug_mask & 0x10) printf("cy693_chip_map: new timings reg 0x%x\n", conf_read(sc, CY_CMD_CTRL));
}

// The chip keeps one DMA timing per channel: both DMA drives run at the lower mode.
void cy693_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    uint32_t cy_cmd_ctrl = conf_read(sc, CY_CMD_CTRL);
    pciide_channel_dma_setup(cp);
    int dma_mode = -1;
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data* drvp = &chp->ch_drive[drive];
        if (!pciide_drive_present(*drvp)) continue;
        if (pciide_drive_xfer(sc, drvp) == pciide_xfer_kind::mwdma && (dma_mode < 0 || drvp->DMA_mode < dma_mode))
            dma_mode = drvp->DMA_mode;
        uint32_t pulse = cy_pio_pulse[drvp->PIO_mode], rec = cy_pio_rec[drvp->PIO_mode];
        // The same pulse and recovery for writes (bits 8-15) and reads (bits 0-7).
        uint32_t bits = pulse << 12 | rec << 8 | pulse << 4 | rec;
        cy_cmd_ctrl = (cy_cmd_ctrl & ~(0xffffu << (16 * drive))) | bits << (16 * drive);
    }
    uint8_t idedma_ctl = 0;
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data* drvp = &chp->ch_drive[drive];
        if (!pciide_drive_present(*drvp) || !(drvp->drive_flags & DRV_DMA)) continue;
        drvp->DMA_mode = static_cast<uint8_t>(dma_mode);
        idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
    }
    pci_conf_write(sc->sc_pc, sc->sc_tag, CY_CMD_CTRL, cy_cmd_ctrl);
    if (cy_handle != nullptr)
        cy82c693_write(cy_handle, cy_dma_idx(static_cast<int>(sc->sc_chip_data[0])),
                       static_cast<uint8_t>(dma_mode < 0 ? 0 : dma_mode));
    pciide_set_dma_capable(sc, chp->channel, idedma_ctl);
    pciide_print_modes(cp);
}
