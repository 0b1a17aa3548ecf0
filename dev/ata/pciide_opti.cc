// OPTi 82c621 family IDE functions. Their timing registers sit behind a window in each
// channel's command block: two 16-bit reads of register 1 and 0x03 written to register 2
// open it, 0x83 written to register 2 closes it. Read and write cycle timing (registers 0
// and 1) are per drive, selected by the index in the miscellaneous register, whose address
// setup time the two drives share.
//
// Rules:
// - The window is opened and closed at IPL_CLOCK, so that no other access to the command
//   block (a disk interrupt reading the status) can fall between the steps.
// - The chip routine runs once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "dev/ata/atareg.h"
#include "dev/ata/pciidevar.h"

namespace {
// Window registers.
constexpr int OPTI_REG_READ_CYCLE_TIMING = 0, OPTI_REG_WRITE_CYCLE_TIMING = 1, OPTI_REG_CONTROL = 3,
              OPTI_REG_STRAP = 5, OPTI_REG_MISC = 6;
constexpr uint8_t OPTI_CONTROL_DISABLE = 0x11, OPTI_CONTROL_ENABLE = 0x95;
constexpr uint8_t OPTI_STRAP_PCI_SPEED_MASK = 0x01;   // 0: 33 MHz, 1: 25 MHz
constexpr uint8_t OPTI_MISC_INDEX_MASK = 0x07;
constexpr int OPTI_MISC_ADDR_SETUP_SHIFT = 4;
// PCI configuration.
constexpr int OPTI_REG_INIT_CONTROL = 0x40;
constexpr uint8_t OPTI_INIT_CONTROL_CH2_DISABLE = 0x08;
constexpr int OPTI_REG_ENH_MODE = 0x43;
constexpr int opti_enh_shift(int c, int d) { return 4 * c + 2 * d; }

// [bus speed][mode]: modes 0-4 PIO, 5-7 multiword DMA 0-2.
constexpr uint8_t opti_tim_pulse[2][8] = {{5, 4, 3, 2, 2, 7, 2, 2}, {4, 3, 2, 2, 1, 5, 2, 1}};
constexpr uint8_t opti_tim_recovery[2][8] = {{9, 4, 0, 0, 0, 6, 0, 0}, {6, 2, 0, 0, 0, 4, 0, 0}};
constexpr uint8_t opti_tim_as[2][8] = {{2, 1, 1, 1, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0}};
constexpr uint8_t opti_tim_em[8] = {0, 0, 0, 1, 2, 0, 1, 2};
constexpr int OPTI_DMA_INDEX = 5;

// Opens the window, runs the access, closes it; at IPL_CLOCK throughout.
template <class F>
auto opti_window(wdc_channel* chp, F access) {
    spl_guard s(IPL_CLOCK);
    (void)bus_space_read_2(chp->cmd_iot, chp->cmd_ioh, wd_features);
    (void)bus_space_read_2(chp->cmd_iot, chp->cmd_ioh, wd_features);
    bus_space_write_1(chp->cmd_iot, chp->cmd_ioh, wd_seccnt, 0x03);
    auto r = access();
    bus_space_write_1(chp->cmd_iot, chp->cmd_ioh, wd_seccnt, 0x83);
    return r;
}
}  // namespace

uint8_t opti_read_config(wdc_channel* chp, int reg) {
    return opti_window(chp, [&] { return bus_space_read_1(chp->cmd_iot, chp->cmd_ioh, static_cast<bus_size_t>(reg)); });
}

void opti_write_config(wdc_channel* chp, int reg, uint8_t v) {
    (void)opti_window(chp, [&] {
        bus_space_write_1(chp->cmd_iot, chp->cmd_ioh, static_cast<bus_size_t>(reg), v);
        return 0;
    });
}

// During configuration.
void opti_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    if (pciide_chipen(sc, pa) == 0) return;
    printf("%s: bus-master DMA support present", sc->sc_wdcdev.sc_dev.dev_name);
    // Bus-master DMA is unreliable on the early steppings.
    if (pci_revision(pa->pa_class) <= 0x12) {
        printf(" but disabled due to chip rev. <= 0x12");
        sc->sc_dma_ok = 0;
    } else {
        pciide_mapreg_dma(sc, pa);
    }
    printf("\n");
    pciide_set_caps(sc, 0, opti_setup_channel);
    int enabled = 1;
    if (!(pciide_conf_read_1(sc, OPTI_REG_INIT_CONTROL) & OPTI_INIT_CONTROL_CH2_DISABLE)) enabled |= 2;
    // Empty channels stay on in the chip.
    (void)pciide_map_channels(sc, pa, static_cast<int>(pci_interface(pa->pa_class)), enabled, pciide_pci_intr);
}

void opti_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    const uint8_t mr = opti_read_config(chp, OPTI_REG_MISC) & static_cast<uint8_t>(~OPTI_MISC_INDEX_MASK);
    opti_write_config(chp, OPTI_REG_CONTROL, OPTI_CONTROL_DISABLE);
    const int spd = opti_read_config(chp, OPTI_REG_STRAP) & OPTI_STRAP_PCI_SPEED_MASK;
    pciide_channel_dma_setup(cp);
    int mode[2] = {-1, -1};                // no index: no drive
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data* drvp = &chp->ch_drive[drive];
        if (!pciide_drive_present(*drvp)) continue;
        if (pciide_drive_xfer(sc, drvp) == pciide_xfer_kind::mwdma) {
            pciide_mwdma_pio_rule(drvp);
            mode[drive] = drvp->DMA_mode + OPTI_DMA_INDEX;
        } else {
            mode[drive] = drvp->PIO_mode;
        }
    }
    // One address setup time serves both drives: the faster drive is slowed to the other's
    // mode, never the slower one sped up.
    if (mode[0] >= 0 && mode[1] >= 0 && opti_tim_as[spd][mode[0]] != opti_tim_as[spd][mode[1]]) {
        const int d = opti_tim_as[spd][mode[0]] < opti_tim_as[spd][mode[1]] ? 0 : 1;
        ata_drive_data* slowed = &chp->ch_drive[d];
        mode[d] = mode[1 - d];
        slowed->PIO_mode = chp->ch_drive[1 - d].PIO_mode;
        slowed->DMA_mode = 0;
        slowed->drive_flags &= ~DRV_DMA;
    }
    for (int drive = 0; drive < 2; ++drive) {
        const int m = mode[drive];
        if (m < 0) continue;
        opti_write_config(chp, OPTI_REG_MISC,
                          static_cast<uint8_t>(mr | opti_tim_as[spd][m] << OPTI_MISC_ADDR_SETUP_SHIFT | drive));
        const uint8_t tim = static_cast<uint8_t>(opti_tim_pulse[spd][m] << 4 | opti_tim_recovery[spd][m]);
        opti_write_config(chp, OPTI_REG_READ_CYCLE_TIMING, tim);
        opti_write_config(chp, OPTI_REG_WRITE_CYCLE_TIMING, tim);
        const int shift = opti_enh_shift(channel, drive);
        uint8_t em = pciide_conf_read_1(sc, OPTI_REG_ENH_MODE);
        em = static_cast<uint8_t>((em & ~(3u << shift)) | opti_tim_em[m] << shift);
        pciide_conf_write_1(sc, OPTI_REG_ENH_MODE, em);
    }
    opti_write_config(chp, OPTI_REG_CONTROL, OPTI_CONTROL_ENABLE);
    pciide_print_modes(cp);
}
