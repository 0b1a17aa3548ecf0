// CMD PCI0640-0649 IDE functions: the channels set up by hand (channel 1 of the older chips
// shares channel 0's transfer queue, so the two never run commands at once), the chips' own
// interrupt-pending bits, and per-drive data and Ultra-DMA timing bytes.
//
// Rules:
// - The chip routines run once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
// - The interrupt routine and the acknowledge hook run at IPL_BIO.
#include "core/kprintf.h"
#include "core/malloc.h"
#include "dev/ata/pciidevar.h"

namespace {
// Configuration registers.
constexpr int CMD_CONF = 0x50;
constexpr uint8_t CMD_CONF_DRV0_INTR = 0x04;     // primary channel interrupt pending
constexpr uint8_t CMD_CONF_DSA1 = 0x40;          // both channels native (non-IDE class)
constexpr int CMD_CTRL = 0x51;
constexpr uint8_t CMD_CTRL_2PORT = 0x08;         // second channel enabled
constexpr int CMD_ARTTIM23 = 0x57;
constexpr uint8_t CMD_ARTTIM23_IRQ = 0x10;       // secondary interrupt pending
constexpr int CMD_DMA_MODE = 0x71;
constexpr uint8_t CMD_DMA_MULTIPLE = 0x01;
constexpr int CMD_BICSR = 0x79;                  // bit c: 80-conductor cable on channel c
constexpr int cmd_udma_tim_reg(int c) { return 0x73 + 8 * c; }
constexpr uint8_t cmd_udma_en(int d) { return static_cast<uint8_t>(1u << d); }
constexpr uint8_t cmd_udma_33(int d) { return static_cast<uint8_t>(1u << (2 + d)); }
constexpr int cmd_udma_shift(int d) { return 4 + 2 * d; }
constexpr int cmd_data_tim_reg(int c, int d) {
    return c == 0 ? (d == 0 ? 0x54 : 0x56) : (d == 0 ? 0x58 : 0x5b);
}

constexpr uint8_t cmd0643_9_data_tim_pio[] = {0xa9, 0x57, 0x44, 0x32, 0x3f};
constexpr uint8_t cmd0643_9_data_tim_dma[] = {0x87, 0x32, 0x3f};
constexpr uint8_t cmd0646_9_tim_udma[] = {3, 2, 1, 2, 1, 0};

const char* sc_name(pciide_softc* sc) { return sc->sc_wdcdev.sc_dev.dev_name; }
uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }

void cmd_map_channels(pciide_softc* sc, pci_attach_args* pa) {
    for (int channel = 0; channel < PCIIDE_NUM_CHANNELS; ++channel) {
        cmd_channel_map(pa, sc, channel);
        pciide_channel* cp = &sc->pciide_channels[channel];
        if (cp->hw_ok && sc->sc_wdcdev.set_modes != nullptr) sc->sc_wdcdev.set_modes(&cp->wdc_chan);
    }
}
}  // namespace

// During configuration.
void cmd_channel_map(pci_attach_args* pa, pciide_softc* sc, int channel) {
    pciide_channel* cp = &sc->pciide_channels[channel];
    wdc_channel* chp = &cp->wdc_chan;
    const uint32_t product = pci_product(pa->pa_id);
    int interface;
    if (pci_subclass(pa->pa_class) == PCI_SUBCLASS_MASS_STORAGE_IDE) {
        interface = static_cast<int>(pci_interface(pa->pa_class));
    } else {
        interface = PCIIDE_INTERFACE_SETTABLE(0) | PCIIDE_INTERFACE_SETTABLE(1);
        if (pciide_conf_read_1(sc, CMD_CONF) & CMD_CONF_DSA1)
            interface |= PCIIDE_INTERFACE_PCI(0) | PCIIDE_INTERFACE_PCI(1);
    }
    sc->wdc_chanarray[channel] = chp;
    cp->name = channel == 0 ? "primary" : "secondary";
    chp->channel = channel;
    chp->wdc = &sc->sc_wdcdev;
    // Channel 1 of the older chips cannot work while channel 0 does: one queue for both.
    if (channel == 0 || product == 0x0649) {
        chp->ch_queue = static_cast<channel_queue*>(malloc(sizeof(channel_queue), M_DEVBUF, M_NOWAIT | M_CANFAIL));
    } else {
        chp->ch_queue = sc->pciide_channels[0].wdc_chan.ch_queue;
    }
    if (chp->ch_queue == nullptr) {        // also channel 1 when channel 0 got no queue
        printf("%s %s channel: can't allocate memory for command queue", sc_name(sc), cp->name);
        return;
    }
    printf("%s: %s channel %s to %s mode\n", sc_name(sc), cp->name,
           (interface & PCIIDE_INTERFACE_SETTABLE(channel)) ? "configured" : "wired",
           (interface & PCIIDE_INTERFACE_PCI(channel)) ? "native-PCI" : "compatibility");
    // The first channel is always on.
    if (channel == 1 && !(pciide_conf_read_1(sc, CMD_CTRL) & CMD_CTRL_2PORT)) {
        printf("%s: %s channel ignored (disabled)\n", sc_name(sc), cp->name);
        return;
    }
    bus_size_t cmdsize, ctlsize;
    pciide_mapchan(pa, cp, interface, &cmdsize, &ctlsize, cmd_pci_intr);
    if (!cp->hw_ok) return;
    if (channel == 1 && pciide_chan_candisable(cp))
        pciide_conf_write_1(sc, CMD_CTRL, static_cast<uint8_t>(pciide_conf_read_1(sc, CMD_CTRL) & ~CMD_CTRL_2PORT));
    pciide_map_compat_intr(pa, cp, channel, interface);
}

// During configuration. The PCI0640 has no bus-master engine and no mode timing.
void cmd_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    printf("%s: hardware does not support DMA\n", sc_name(sc));
    sc->sc_dma_ok = 0;
    wdc_softc& wdc = sc->sc_wdcdev;
    wdc.cap = WDC_CAP_DATA16;
    wdc.channels = sc->wdc_chanarray;
    wdc.nchannels = PCIIDE_NUM_CHANNELS;
    cmd_map_channels(sc, pa);
}

// During configuration.
void cmd0643_9_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    pciide_dma_line(sc, pa);
    const uint32_t product = pci_product(pa->pa_id);
    const uint32_t rev = pci_revision(pa->pa_class);
    pciide_set_caps(sc, 0, cmd0643_9_setup_channel);
    wdc_softc& wdc = sc->sc_wdcdev;
    if (sc->sc_dma_ok) {
        uint8_t udma_limit = 0;
        switch (product) {
        case 0x0646:
            if (rev >= 5) {
                udma_limit = 2;
            } else if (rev >= 3) {
                // These steppings' Ultra-DMA does not work: leave both channels' timing off.
                pciide_conf_write_1(sc, cmd_udma_tim_reg(0), 0);
                pciide_conf_write_1(sc, cmd_udma_tim_reg(1), 0);
            }
            break;
        case 0x0648: udma_limit = 4; break;
        case 0x0649: udma_limit = 5; break;
        }
        if (udma_limit != 0) {
            wdc.cap |= WDC_CAP_UDMA;
            wdc.UDMA_cap = udma_limit;
        }
        if (product != 0x0643) wdc.irqack = cmd646_9_irqack;
    }
    if (wdcdebug_mask & 0x10)
        printf("cmd0643_9_chip_map: old timings reg 0x%x 0x%x\n", conf_read(sc, 0x54), conf_read(sc, 0x58));
    cmd_map_channels(sc, pa);
    // Multiple-word DMA; also clears the interrupt-disable and reset bits.
    pciide_conf_write_1(sc, CMD_DMA_MODE, CMD_DMA_MULTIPLE);
    if (wdcdebug_mask & 0x10)
        printf("cmd0643_9_chip_map: timings reg now 0x%x 0x%x\n", conf_read(sc, 0x54), conf_read(sc, 0x58));
}

// IPL_BIO.
int cmd_pci_intr(void* arg) {
    auto* sc = static_cast<pciide_softc*>(arg);
    int pending = 0;
    if (pciide_conf_read_1(sc, CMD_CONF) & CMD_CONF_DRV0_INTR) pending |= 1;
    if (pciide_conf_read_1(sc, CMD_ARTTIM23) & CMD_ARTTIM23_IRQ) pending |= 2;
    return pciide_claim_pending(sc, pending);
}

// IPL_BIO. The pending bit clears when written back with 1.
void cmd646_9_irqack(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    int reg = chp->channel == 0 ? CMD_CONF : CMD_ARTTIM23;
    pciide_conf_write_1(sc, reg, pciide_conf_read_1(sc, reg));
    pciide_irqack(chp);
}

void cmd0643_9_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    const int udma_reg_no = cmd_udma_tim_reg(channel);
    uint8_t udma_reg = pciide_conf_read_1(sc, udma_reg_no);
    uint8_t idedma_ctl = pciide_each_drive(chp, [&](int drive, ata_drive_data* drvp, pciide_xfer_kind how) {
        uint8_t tim = cmd0643_9_data_tim_pio[drvp->PIO_mode];
        if (how == pciide_xfer_kind::udma) {
            // Above Ultra-DMA 2 only with an 80-conductor cable.
            if (drvp->UDMA_mode > 2 && !(pciide_conf_read_1(sc, CMD_BICSR) & (1u << channel))) drvp->UDMA_mode = 2;
            if (drvp->UDMA_mode >= 3) udma_reg &= static_cast<uint8_t>(~cmd_udma_33(drive));
            else if (sc->sc_wdcdev.UDMA_cap > 2) udma_reg |= cmd_udma_33(drive);
            udma_reg = static_cast<uint8_t>((udma_reg & ~(3u << cmd_udma_shift(drive))) | cmd_udma_en(drive) |
                                            cmd0646_9_tim_udma[drvp->UDMA_mode] << cmd_udma_shift(drive));
            pciide_conf_write_1(sc, udma_reg_no, udma_reg);
        } else if (how == pciide_xfer_kind::mwdma) {
            if (sc->sc_wdcdev.cap & WDC_CAP_UDMA) {
                udma_reg &= static_cast<uint8_t>(~cmd_udma_en(drive));
                pciide_conf_write_1(sc, udma_reg_no, udma_reg);
            }
            if (drvp->PIO_mode >= 3 && drvp->DMA_mode + 2 > drvp->PIO_mode)
                drvp->DMA_mode = static_cast<uint8_t>(drvp->PIO_mode - 2);
            tim = cmd0643_9_data_tim_dma[drvp->DMA_mode];
        }
        pciide_conf_write_1(sc, cmd_data_tim_reg(channel, drive), tim);
    });
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    pciide_print_modes(cp);
}
