// HighPoint (Triones) HPT366/370/370A/374 IDE functions: a 32-bit bus-speed word per drive
// from the chip's table set, the cable bits, and the native interrupt told apart by the
// bus-master status. The HPT366 has one channel per PCI function.
//
// Rules:
// - The chip routine runs once during configuration; the set-modes hook runs then and again
//   at IPL_BIO whenever the ATA layer lowers a drive's mode.
// - The HPT366 table ends at PIO mode 3: a drive capable of PIO 4 runs at PIO 3 there, so no
//   unknown timing word is ever programmed.
#include "core/kprintf.h"
#include "dev/ata/pciidevar.h"

namespace {
// The four words of the two channels lie side by side: channel 1, drive 0 gives 0x48, and the last
// one, 0x4c, ends just below hpt_csr1_reg(0).
constexpr int hpt_idetim_reg(int c, int d) { return 0x40 + 8 * c + 4 * d; }
constexpr int hpt_csr1_reg(int c) { return 0x50 + 4 * c; }
constexpr uint8_t HPT_CSR1_CHAN_EN = 0x04;
constexpr int HPT_CSEL = 0x5a;
// The bit order runs against the channel number: channel 0 tests 0x02 and channel 1 tests 0x01.
constexpr uint8_t hpt_csel_cbl(int c) { return static_cast<uint8_t>(1u << (1 - c)); }   // 40-conductor
constexpr uint8_t HPT_CSEL_IRQDIS = 0x10;
constexpr int HPT_SC2 = 0x5b;
constexpr uint8_t HPT_SC2_MAEN = 0x01, HPT_SC2_OSC_EN = 0x20;

// Each table is indexed directly by mode number, with no bounds check at the lookup. The Ultra-DMA
// tables hold five, six and seven entries, which matches the caps 4, 5 and 6 chosen in
// hpt_chip_map, so a cap must never be raised without extending its table.
constexpr uint32_t hpt366_pio[] = {0x00d0a7aa, 0x00c8a753, 0x00c8a742, 0x00c8a731};
constexpr uint32_t hpt366_dma[] = {0x20c8a797, 0x20c8a742, 0x20c8a731};
constexpr uint32_t hpt366_udma[] = {0x10c8a731, 0x10cba731, 0x10caa731, 0x10cfa731, 0x10c9a731};
constexpr uint32_t hpt370_pio[] = {0x06914e8a, 0x06914e65, 0x06514e33, 0x06514e22, 0x06514e21};
constexpr uint32_t hpt370_dma[] = {0x26514e97, 0x26514e33, 0x26514e21};
constexpr uint32_t hpt370_udma[] = {0x16514e31, 0x164d4e31, 0x16494e31, 0x166d4e31, 0x16454e31, 0x1a85f442};
constexpr uint32_t hpt374_pio[] = {0x0ac1f48a, 0x0ac1f465, 0x0a81f454, 0x0a81f443, 0x0a81f442};
constexpr uint32_t hpt374_dma[] = {0x228082ea, 0x22808254, 0x22808242};
constexpr uint32_t hpt374_udma[] = {0x121882ea, 0x12148254, 0x120c8242, 0x128c8242, 0x12ac8242, 0x12848242, 0x12808242};
constexpr uint8_t HPT366_PIO_MAX = 3;

constexpr uint32_t HPT366 = 0x0004, HPT374 = 0x0008;
// Product 0x0004 is shared by several chips, so the revision has to be tested as well as the
// product.
bool is_hpt366(uint32_t product, uint32_t rev) { return product == HPT366 && rev == 1; }
bool is_hpt370_up(uint32_t product, uint32_t rev) {
    return product == HPT374 || (product == HPT366 && (rev == 3 || rev == 4));
}

const char* sc_name(pciide_softc* sc) { return sc->sc_wdcdev.sc_dev.dev_name; }
}  // namespace

// During configuration.
void hpt_chip_map(pciide_softc* sc, pci_attach_args* pa) {
    const uint32_t product = pci_product(pa->pa_id);
    const uint32_t rev = pci_revision(pa->pa_class);
    printf(": Triones/Highpoint ");
    if (product == HPT374) printf("HPT374 IDE Controller\n");
    else if (product == HPT366 && rev == 3) printf("HPT370 IDE Controller\n");
    else if (product == HPT366 && rev == 4) printf("HPT370A IDE Controller\n");
    else if (product == HPT366 && rev == 1) printf("HPT366 IDE Controller\n");
    else if (product == HPT366) printf("unknown HPT IDE controller rev %d\n", static_cast<int>(rev));
    else printf("unknown HPT IDE controller 0x%x\n", static_cast<unsigned>(product));
    if (pciide_chipen(sc, pa) == 0) return;
    int interface;
    if (pci_subclass(pa->pa_class) == PCI_SUBCLASS_MASS_STORAGE_IDE) {
        interface = static_cast<int>(pci_interface(pa->pa_class));
    } else {
        // Under another subclass the interface byte is not taken as an IDE one, so a value is made
        // up: bus mastering, with channel 0 in native mode, and channel 1 too on the chips that
        // have one.
        interface = PCIIDE_INTERFACE_BUS_MASTER_DMA | PCIIDE_INTERFACE_PCI(0);
        if (is_hpt370_up(product, rev)) interface |= PCIIDE_INTERFACE_PCI(1);
    }
    pciide_dma_line(sc, pa);
    const bool one_channel = is_hpt366(product, rev);
    // The number matters beyond the mode limit, because hpt_setup_channel takes the HPT374 tables
    // when UDMA_cap is 6. An unknown revision of product 0x0004 gets 5 and with it the HPT370
    // tables.
    pciide_set_caps(sc, one_channel ? 4 : product == HPT374 ? 6 : 5, hpt_setup_channel);
    int compatchan = 0;
    if (one_channel) {
        // This count is also how hpt_setup_channel recognises an HPT366 later, so it must be set
        // before the first channel is set up.
        sc->sc_wdcdev.nchannels = 1;
        if (pa->pa_function > 1) {
            printf("%s: unexpected PCI function %d\n", sc_name(sc), pa->pa_function);
            return;
        }
        // Function 1 holds the secondary channel, yet its softc still keeps it in
        // pciide_channels[0]. Only the compatibility channel number differs.
        compatchan = pa->pa_function;
    }
    for (int c = 0; c < sc->sc_wdcdev.nchannels; ++c) {
        pciide_channel* cp = &sc->pciide_channels[c];
        if (pciide_chansetup(sc, c, interface) == 0) continue;
        // The enable bit is tested on the two-channel chips only. A disabled channel is skipped
        // and the loop goes on to the next.
        if (!one_channel && !(pciide_conf_read_1(sc, hpt_csr1_reg(c)) & HPT_CSR1_CHAN_EN)) {
            printf("%s: %s channel ignored (disabled)\n", sc_name(sc), cp->name);
            continue;
        }
        bus_size_t cmdsize, ctlsize;
        pciide_mapchan_at(pa, cp, interface, one_channel ? compatchan : c, &cmdsize, &ctlsize, hpt_pci_intr);
        // No further channel after a mapping failure; the channels already attached still
        // get their interrupts enabled below.
        if (!cp->hw_ok) break;
        hpt_setup_channel(&cp->wdc_chan);
    }
    // The interrupt-disable bit is cleared only once the channels have been mapped and set up. The
    // read and mask keep the register's other bits, among them the cable bits.
    if (is_hpt370_up(product, rev))
        pciide_conf_write_1(sc, HPT_CSEL, static_cast<uint8_t>(pciide_conf_read_1(sc, HPT_CSEL) & ~HPT_CSEL_IRQDIS));
    // Only the MAEN bit survives from the old value; the rest is rewritten with OSC_EN set. An old
    // 0x41 becomes 0x21.
    if (product == HPT374)
        pciide_conf_write_1(sc, HPT_SC2,
                            static_cast<uint8_t>((pciide_conf_read_1(sc, HPT_SC2) & HPT_SC2_MAEN) | HPT_SC2_OSC_EN));
}

// Picks the chip's table set, lowers each drive's modes to what chip and cable allow, and writes
// one timing word per drive. The lowered modes are stored back in the drive data, so later runs
// start from them.
void hpt_setup_channel(wdc_channel* chp) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel* cp = pciide_chan(chp);
    const int channel = chp->channel;
    const uint32_t *pio = hpt370_pio, *dma = hpt370_dma, *udma = hpt370_udma;
    const bool hpt366 = sc->sc_wdcdev.nchannels == 1;
    if (hpt366) {
        pio = hpt366_pio, dma = hpt366_dma, udma = hpt366_udma;
    } else if (sc->sc_wdcdev.UDMA_cap == 6) {
        pio = hpt374_pio, dma = hpt374_dma, udma = hpt374_udma;
    }
    const uint8_t cable = pciide_conf_read_1(sc, HPT_CSEL);
    uint8_t idedma_ctl = pciide_each_drive(chp, [&](int drive, ata_drive_data* drvp, pciide_xfer_kind how) {
        const int reg = hpt_idetim_reg(channel, drive);
        const uint32_t before = pci_conf_read(sc->sc_pc, sc->sc_tag, reg);
        // This comes before the DMA choice because the multiword rule below reads PIO_mode. A
        // drive at PIO 4 and DMA 2 on an HPT366 drops to PIO 3 and then to DMA 1.
        if (hpt366 && drvp->PIO_mode > HPT366_PIO_MAX) drvp->PIO_mode = HPT366_PIO_MAX;
        uint32_t after;
        if (how == pciide_xfer_kind::udma) {
            // A 40-conductor cable carries Ultra-DMA 2 at most, so mode 4 becomes 2 before the
            // table is indexed.
            if ((cable & hpt_csel_cbl(channel)) && drvp->UDMA_mode > 2) drvp->UDMA_mode = 2;
            after = udma[drvp->UDMA_mode];
        } else if (how == pciide_xfer_kind::mwdma) {
            // Multiword DMA is held to PIO mode minus 2: PIO 3 with DMA 2 gives DMA 1. The test
            // for PIO 3 or more keeps the subtraction from going negative, since PIO 0 would
            // otherwise store 254 and index far past the table.
            if (drvp->PIO_mode >= 3 && drvp->DMA_mode + 2 > drvp->PIO_mode)
                drvp->DMA_mode = static_cast<uint8_t>(drvp->PIO_mode - 2);
            after = dma[drvp->DMA_mode];
        } else {
            after = pio[drvp->PIO_mode];
        }
        // The word is replaced as a whole, and only the transfer kind in use selects it: a drive
        // on Ultra-DMA gets the same word whatever its PIO mode.
        pci_conf_write(sc->sc_pc, sc->sc_tag, reg, after);
        if (wdcdebug_mask & 0x10)
            printf("%s: bus speed register set to 0x%08x (BIOS 0x%08x)\n",
                   drvp->drv_softc != nullptr ? drvp->drv_softc->dev_name : sc_name(sc), after, before);
    });
    pciide_set_dma_capable(sc, channel, idedma_ctl);
    pciide_print_modes(cp);
}

// IPL_BIO.
int hpt_pci_intr(void* arg) { return pciide_bmstatus_intr(static_cast<pciide_softc*>(arg), true, true); }
