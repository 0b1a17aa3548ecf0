// AMD 756/766/768 and VIA Apollo IDE functions. Both keep one channel-enable byte and, per
// drive, a data-timing byte (pulse width and recovery, shared by PIO and multiword DMA) and
// an Ultra-DMA byte; drive d of channel c uses byte 3 - 2c - d of each word.
//
// Rules:
// - The chip routines run once during configuration; the set-modes hooks run then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
// Configuration registers (the same offsets on both families).
constexpr int AMD_CHANSTATUS_EN = 0x40, AMD_DATATIM = 0x48, AMD_UDMA = 0x50;
constexpr int APO_IDECONF = 0x40, APO_CTLMISC = 0x44, APO_DATATIM = 0x48, APO_UDMA = 0x50;
constexpr uint8_t chan_enable_bit(int c) { return static_cast<uint8_t>(1u << (1 - c)); }
constexpr int unit_shift(int c, int d) { return 8 * (3 - 2 * c - d); }
constexpr uint32_t channel_half(int c) { return c == 0 ? 0xffff0000u : 0x0000ffffu; }
constexpr uint32_t datatim_byte(uint8_t pulse, uint8_t recov) { return static_cast<uint32_t>(pulse << 4 | recov); }
constexpr uint32_t UDMA_EN = 0x80, UDMA_EN_MTH = 0x40;   // Ultra-DMA on, timing by mode
constexpr uint32_t apo_udma_clk66(int c) { return 0x08u << unit_shift(c, 1); }

constexpr uint8_t amd_pio_set[] = {10, 10, 10, 2, 2};
constexpr uint8_t amd_pio_rec[] = {8, 8, 8, 2, 0};
constexpr uint8_t amd_udma_tim[] = {2, 1, 0, 4, 5, 6};
constexpr uint8_t apollo_pio_set[] = {10, 10, 10, 2, 2};
constexpr uint8_t apollo_pio_rec[] = {8, 8, 8, 2, 0};
constexpr uint8_t apollo_udma100_tim[] = {0x0f, 0x07, 0x04, 0x02, 0x01, 0x00};
constexpr uint8_t apollo_udma66_tim[] = {3, 3, 2, 1, 0};
constexpr uint8_t apollo_udma33_tim[] = {3, 2, 0};

uint32_t conf_read(pciide_softc* sc, int reg) { return pci_conf_read(sc->sc_pc, sc->sc_tag, reg); }
void conf_write(pciide_softc* sc, int reg, uint32_t v) { pci_conf_write(sc->sc_pc, sc->sc_tag, reg, v); }

// What a drive's timing is made of, after the shared-timing clamp.
enum class use { pio, mwdma, udma };

// The mode choice every shared-timing family makes for one present drive: Ultra-DMA when
// both sides can, else multiword DMA, else PIO. Returns the data-timing mode before the clamp.
int shared_timing_mode(pciide_softc* sc, ata_drive_data* drvp, use* how) {
    // The timing tables end at the controller's limits.
    const wdc_softc& wdc = sc->sc_wdcdev;
    if (drvp->PIO_mode > wdc.PIO_cap) drvp->PIO_mode = wdc.PIO_cap;
    if (drvp->DMA_mode > wdc.DMA_cap) drvp->DMA_mode = wdc.DMA_cap;
    if (drvp->UDMA_mode > wdc.UDMA_cap) drvp->UDMA_mode = wdc.UDMA_cap;
    if ((sc->sc_wdcdev.cap & WDC_CAP_UDMA) && (drvp->drive_flags & DRV_UDMA)) {
        drvp->drive_flags &= ~DRV_DMA;
        *how = use::udma;
        return drvp->PIO_mode;
    }
    if (drvp->drive_flags & DRV_DMA) {
        drvp->drive_flags &= ~DRV_UDMA;
        *how = use::mwdma;
        int dma = drvp->DMA_mode + 2;
        return drvp->PIO_mode < dma ? drvp->PIO_mode : dma;
    }
    *how = use::pio;
    return drvp->PIO_mode;
}

// One timing serves PIO and multiword DMA: below PIO 3 both fall back to mode 0.
int shared_timing_clamp(ata_drive_data* drvp, int mode) {
    if (mode >= 3) {
        drvp->PIO_mode = static_cast<uint8_t>(mode);
        if (drvp->drive_flags & DRV_DMA) drvp->DMA_mode = static_cast<uint8_t>(mode - 2);
        return mode;
    }
    drvp->PIO_mode = 0;
    drvp->DMA_mode = 0;
    return 0;
}

// The chip routine's common part once the DMA line is out: capabilities and limits.
void shared_timing_caps(pciide_softc* sc, uint8_t udma_limit, void (*set_modes)(wdc_channel*)) {
    wdc_softc& wdc = sc->sc_wdcdev;
    wdc.cap |= WDC_CAP_DATA16 | WDC_CAP_DATA32 | WDC_CAP_MODE;
    if (sc->sc_dma_ok) {
        wdc.cap |= WDC_CAP_DMA | WDC_CAP_IRQACK;
        if (udma_limit != 0) wdc.cap |= WDC_CAP_UDMA;
        wdc.irqack = pciide_irqack;
    }
    wdc.PIO_cap = 4;
    wdc.DMA_cap = 2;
    wdc.UDMA_cap = udma_limit;
    wdc.set_modes = set_modes;
    wdc.channels = sc->wdc_chanarray;
    wdc.nchannels = PCIIDE_NUM_CHANNELS;
}

// Maps both channels by the enable byte at 0x40 and clears the bit of an empty one.
void shared_timing_channels(pciide_softc* sc, pci_attach_args* pa) {
    uint8_t chanenable = pciide_conf_read_1(sc, AMD_CHANSTATUS_EN);
    int enabled = 0;
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c)
        if (chanenable & chan_enable_bit(c)) enabled |= 1 << c;
    int empty = pciide_map_channels(sc, pa, static_cast<int>(pci_interface(pa->pa_class)), enabled,
                                    pciide_pci_intr);
    if (empty == 0) return;
    for (int c = 0; c < PCIIDE_NUM_CHANNELS; ++c)
        if (empty & (1 << c)) chanenable &= static_cast<uint8_t>(~chan_enable_bit(c));
    pciide_conf_write_1(sc, AMD_CHANSTATUS_EN, chanenable);
}
}  // namespace

// During configuration.
void amd7x6_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    if (pciide_chipen(sc, pa) == 0) return;
    pciide_dma_line(sc, pa);
    uint32_t product = pci_product(pa->pa_id);
    shared_timing_caps(sc, product == 0x7411 || product == 0x7441 ? 5 : 4, amd7x6_setup_channel);
    if (wdcdebug_mask & 0x10)
        printf("amd7x6_chip_map: Channel enable=0x%x\n", pciide_conf_read_1(sc, AMD_CHANSTATUS_EN));
    shared_timing_channels(sc, pa);
}

namespace {
// A shared-timing family's tables and its two choices: the Ultra-DMA bits of one drive and
// whether multiword DMA may be used.
struct shared_timing_family {
    int datatim_reg, udma_reg;
    const uint8_t* pulse;
    const uint8_t* recov;
    uint32_t (*udma_bits)(pciide_softc* sc, int channel, int drive, uint8_t mode);
    bool (*mwdma_ok)(pciide_softc* sc, int channel, int drive);
};

void shared_timing_setup_channel(wdc_channel* chp, const shared_timing_family& f) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    uint32_t datatim = conf_read(sc, f.datatim_reg) & ~channel_half(channel);
    uint32_t udmatim = conf_read(sc, f.udma_reg) & ~channel_half(channel);
    pciide_channel_dma_setup(cp);
    uint8_t idedma_ctl = 0;
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data* drvp = &chp->ch_drive[drive];
        if (!pciide_drive_present(*drvp)) continue;
        use how;
        int mode = shared_timing_mode(sc, drvp, &how);
        if (how == use::mwdma && !f.mwdma_ok(sc, channel, drive)) {
            drvp->drive_flags &= ~DRV_DMA;
            mode = drvp->PIO_mode;
            how = use::pio;
        }
        if (how == use::udma) udmatim |= f.udma_bits(sc, channel, drive, drvp->UDMA_mode);
        if (how != use::pio) idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
        mode = shared_timing_clamp(drvp, mode);
        datatim |= datatim_byte(f.pulse[mode], f.recov[mode]) << unit_shift(channel, drive);
    }
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    pciide_print_modes(cp);
    conf_write(sc, f.datatim_reg, datatim);
    conf_write(sc, f.udma_reg, udmatim);
}

uint32_t amd_udma_bits(pciide_softc*, int channel, int drive, uint8_t mode) {
    return (UDMA_EN | UDMA_EN_MTH | (amd_udma_tim[mode] & 7u)) << unit_shift(channel, drive);
}
// Multiword DMA is broken on the first AMD756 steppings.
bool amd_mwdma_ok(pciide_softc* sc, int channel, int drive) {
    uint32_t rev = pci_revision(conf_read(sc, PCI_CLASS_REG));
    if (sc->sc_pp == nullptr || sc->sc_pp->ide_product != 0x7409 || rev >= 4) return true;
    printf("%s:%d:%d: multi-word DMA disabled due to chip revision\n", sc->sc_wdcdev.sc_dev.dev_name, channel,
           drive);
    return false;
}
uint32_t apollo_udma_bits(pciide_softc* sc, int channel, int drive, uint8_t mode) {
    // By the controller's limit: the 100 MHz or 66 MHz table with the channel's 66 MHz clock,
    // or the 33 MHz table.
    const uint8_t limit = sc->sc_wdcdev.UDMA_cap;
    uint32_t tim = limit == 5 ? apollo_udma100_tim[mode] : limit == 4 ? apollo_udma66_tim[mode] : apollo_udma33_tim[mode];
    uint32_t clock = limit >= 4 ? apo_udma_clk66(channel) : 0;
    return clock | (UDMA_EN | UDMA_EN_MTH | (tim & 0xf)) << unit_shift(channel, drive);
}
bool apollo_mwdma_ok(pciide_softc*, int, int) { return true; }

constexpr shared_timing_family amd_family = {AMD_DATATIM, AMD_UDMA, amd_pio_set, amd_pio_rec, amd_udma_bits,
                                             amd_mwdma_ok};
constexpr shared_timing_family apollo_family = {APO_DATATIM, APO_UDMA, apollo_pio_set, apollo_pio_rec,
                                                apollo_udma_bits, apollo_mwdma_ok};
}  // namespace

void amd7x6_setup_channel(wdc_channel* chp) { shared_timing_setup_channel(chp, amd_family); }

namespace {
struct apollo_bridge {
    uint32_t product;
    uint32_t max_rev;                      // rows for this product up to this revision
    const char* name;
    uint8_t udma_limit;
};
constexpr apollo_bridge apollo_bridges[] = {
    {0x0586, 0x01, "VT82C586 (Apollo VP) controller\n", 0},
    {0x0586, 0xff, "VT82C586 (Apollo VP) ATA33 controller\n", 2},
    {0x0596, 0x11, "VT82C596A (Apollo Pro) ATA33 controller\n", 2},
    {0x0596, 0xff, "VT82C596A (Apollo Pro) ATA66 controller\n", 4},
    {0x0686, 0x3f, "VT82C686A (Apollo KX133) ATA66 controller\n", 4},
    {0x0686, 0xff, "VT82C686A (Apollo KX133) ATA100 controller\n", 5},
    {0x8231, 0xff, "VT8231 ATA100 controller\n", 5},
    {0x3074, 0xff, "VT8233 ATA100 controller\n", 5},
    {0x3147, 0xff, "VT8233A ATA133 controller\n", 5},
};
}  // namespace

// During configuration. The IDE function's generation is that of the south bridge at
// function 0 of the same device.
void apollo_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    pci_tag bridge = pci_make_tag(pa->pa_pc, pa->pa_bus, pa->pa_device, 0);
    uint32_t id = pci_conf_read(pa->pa_pc, bridge, PCI_ID_REG);
    uint32_t rev = pci_revision(pci_conf_read(pa->pa_pc, bridge, PCI_CLASS_REG));
    const char* name = "unknown ATA controller\n";
    uint8_t udma_limit = 0;
    if (pci_vendor(id) == 0x1106) {
        for (const apollo_bridge& b : apollo_bridges) {
            if (b.product == pci_product(id) && rev <= b.max_rev) {
                name = b.name;
                udma_limit = b.udma_limit;
                break;
            }
        }
    }
    printf(": VIA Technologies %s", name);
    if (pciide_chipen(sc, pa) == 0) return;
    pciide_dma_line(sc, pa);
    shared_timing_caps(sc, udma_limit, apollo_setup_channel);
    if (wdcdebug_mask & 0x10)
        printf("apollo_chip_map: old APO_IDECONF=0x%x, APO_CTLMISC=0x%x, APO_DATATIM=0x%x, APO_UDMA=0x%x\n",
               conf_read(sc, APO_IDECONF), conf_read(sc, APO_CTLMISC), conf_read(sc, APO_DATATIM),
               conf_read(sc, APO_UDMA));
    shared_timing_channels(sc, pa);
    if (wdcdebug_mask & 0x10)
        printf("apollo_chip_map: APO_DATATIM=0x%x, APO_UDMA=0x%x\n", conf_read(sc, APO_DATATIM),
               conf_read(sc, APO_UDMA));
}

void apollo_setup_channel(wdc_channel* chp) { shared_timing_setup_channel(chp, apollo_family); }
