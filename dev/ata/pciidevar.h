// PCI IDE controllers: the controller and channel records, the product table, the services
// the chip-family routines share (channel set-up, register mapping, interrupts) and the
// bus-master DMA engine with its physical region descriptor tables.
//
// Rules:
// - Attach, the chip routines and the first set-modes calls run during configuration.
// - The DMA hooks and the interrupt handlers run at IPL_BIO; a set-modes hook may run again
//   there when the ATA layer lowers a drive's mode.
// - A drive's descriptor table and transfer map are made once, at the first set-modes call
//   that finds the drive using DMA, and kept.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "bus/pci/pcivar.h"
#include "core/util.h"
#include "dev/ata/wdcvar.h"

// ---- Hardware formats.

// Bus-master register block: 8 bytes per channel at channel * 8.
constexpr bus_size_t IDEDMA_CMD = 0x00, IDEDMA_CTL = 0x02, IDEDMA_TBL = 0x04, IDEDMA_SCH_OFFSET = 0x08;
constexpr uint8_t IDEDMA_CMD_START = 0x01;       // bit 0: start (1) / stop (0)
constexpr uint8_t IDEDMA_CMD_WRITE = 0x08;       // bit 3: 1 = device to memory (a read)
constexpr uint8_t IDEDMA_CTL_ACT = 0x01, IDEDMA_CTL_ERR = 0x02, IDEDMA_CTL_INTR = 0x04;
constexpr uint8_t IDEDMA_CTL_DRV_DMA(int d) { return static_cast<uint8_t>(0x20 << d); }

// Physical region descriptor, little-endian.
struct idedma_table {
    uint32_t base_addr;
    uint32_t byte_count;                   // bits 0-15 (0 = 65536); bit 31 ends the table
};
static_assert(size_is<idedma_table, 8>());
constexpr uint32_t IDEDMA_BYTE_COUNT_EOT = 0x80000000u;
constexpr int NIDEDMA_TABLES = 17;         // 65536 bytes starting mid-page
constexpr uint32_t IDEDMA_TBL_ALIGN = 0x10000, IDEDMA_BYTE_COUNT_MAX = 0x10000;
constexpr uint32_t IDEDMA_BYTE_COUNT_ALIGN = 0x10000;

// The base address register of the bus-master block, and of native channel c's ranges.
constexpr int PCIIDE_REG_BUS_MASTER_DMA = 0x20;
constexpr int pciide_reg_cmd_base(int c) { return 0x10 + 8 * c; }
constexpr int pciide_reg_ctl_base(int c) { return 0x14 + 8 * c; }
constexpr bus_size_t PCIIDE_CTL_SUBREGION = 2;   // byte 2 of a native control range

// PCI interface byte (bits 8-15 of the class register).
constexpr int PCIIDE_INTERFACE_PCI(int c) { return 0x01 << (2 * c); }
constexpr int PCIIDE_INTERFACE_SETTABLE(int c) { return 0x02 << (2 * c); }
constexpr int PCIIDE_INTERFACE_BUS_MASTER_DMA = 0x80;
constexpr uint32_t PCI_SUBCLASS_MASS_STORAGE_IDE = 0x01, PCI_CLASS_MASS_STORAGE = 0x01;

// Compatibility-mode resources.
constexpr bus_addr_t pciide_compat_cmd_base(int c) { return c == 0 ? 0x1f0 : 0x170; }
constexpr bus_addr_t pciide_compat_ctl_base(int c) { return c == 0 ? 0x3f6 : 0x376; }
constexpr int pciide_compat_irq(int c) { return c == 0 ? 14 : 15; }
constexpr bus_size_t PCIIDE_COMPAT_CMD_SIZE = 8, PCIIDE_COMPAT_CTL_SIZE = 1;
constexpr int PCIIDE_NUM_CHANNELS = 2;

// ---- Records.

struct pciide_softc;

// Product flags.
enum : int { IDE_PCI_CLASS_OVERRIDE = 0x1, IDE_16BIT_IOSPACE = 0x2 };

struct pciide_product_desc {
    uint32_t ide_product;
    int ide_flags;
    const char* ide_name;                  // null: the chip routine prints its own
    void (*chip_map)(pciide_softc* sc, pci_attach_args* pa);   // null ends a vendor's rows
};

struct pciide_vendor_desc {
    uint32_t ide_vendor;
    const pciide_product_desc* ide_products;   // null ends the table
};

extern const pciide_vendor_desc pciide_vendors[];
extern const pciide_product_desc default_product_desc;

struct pciide_dma_maps {
    bus_dmamap_t dmamap_table;             // the descriptor table
    idedma_table* dma_table;               // its kernel address
    bus_dmamap_t dmamap_xfer;              // the data of the current transfer
    int dma_flags;                         // of the last pciide_dma_init
};

struct pciide_channel {
    wdc_channel wdc_chan;                  // first
    const char* name;                      // "primary" or "secondary"
    int hw_ok;                             // cleared when the channel is given up
    int compat;                            // a compatibility-mode channel
    void* ih;                              // its interrupt cookie
    bus_space_handle ctl_baseioh;          // a native channel's whole control range
    pciide_dma_maps dma_maps[2];
};

struct pciide_softc {
    wdc_softc sc_wdcdev;                   // first
    pci_chipset_tag sc_pc;
    pci_tag sc_tag;
    void* sc_pci_ih;                       // the shared native-PCI interrupt
    int sc_dma_ok;
    bus_space_tag sc_dma_iot;
    bus_space_handle sc_dma_ioh;
    bus_dma_tag* sc_dmat;
    uint32_t sc_chip_data[2];              // the chip routine's own words
    const pciide_product_desc* sc_pp;
    wdc_channel* wdc_chanarray[PCIIDE_NUM_CHANNELS];
    pciide_channel pciide_channels[PCIIDE_NUM_CHANNELS];
};

extern cfdriver pciide_cd;
extern const cfattach pciide_ca;

// ---- Autoconfiguration.
int pciide_match(device* parent, cfdata* cf, void* aux);
void pciide_attach(device* parent, device* self, void* aux);

// ---- Services for the chip routines.
using pciide_intr_fn = int (*)(void* arg);
const pciide_product_desc* pciide_lookup_product(uint32_t id);
int pciide_chipen(pciide_softc* sc, pci_attach_args* pa);
void pciide_mapreg_dma(pciide_softc* sc, pci_attach_args* pa);
int pciide_chansetup(pciide_softc* sc, int channel, int interface);
void pciide_mapchan(pci_attach_args* pa, pciide_channel* cp, int interface, bus_size_t* cmdsizep,
                    bus_size_t* ctlsizep, pciide_intr_fn pci_intr);
// pciide_mapchan for a function whose one channel sits at compatibility channel compatchan.
void pciide_mapchan_at(pci_attach_args* pa, pciide_channel* cp, int interface, int compatchan,
                       bus_size_t* cmdsizep, bus_size_t* ctlsizep, pciide_intr_fn pci_intr);
int pciide_mapregs_compat(pci_attach_args* pa, pciide_channel* cp, int compatchan,
                          bus_size_t* cmdsizep, bus_size_t* ctlsizep);
int pciide_mapregs_native(pci_attach_args* pa, pciide_channel* cp, bus_size_t* cmdsizep,
                          bus_size_t* ctlsizep, pciide_intr_fn pci_intr);
int pciide_chan_candisable(pciide_channel* cp);
void pciide_map_compat_intr(pci_attach_args* pa, pciide_channel* cp, int compatchan, int interface);
void pciide_channel_dma_setup(pciide_channel* cp);
[[nodiscard]] int pciide_dma_table_setup(pciide_softc* sc, int channel, int drive);
void pciide_print_modes(pciide_channel* cp);
void pciide_irqack(wdc_channel* chp);
int pciide_compat_intr(void* arg);         // arg: the pciide_channel
int pciide_pci_intr(void* arg);            // arg: the pciide_softc
void* pciide_machdep_compat_intr_establish(device* dev, pci_attach_args* pa, int chan,
                                           pciide_intr_fn func, void* arg);

// The DMA hooks (arg: the pciide_softc).
[[nodiscard]] int pciide_dma_init(void* arg, int channel, int drive, void* databuf, uint32_t datalen,
                                  int flags);
void pciide_dma_start(void* arg, int channel, int drive);
int pciide_dma_finish(void* arg, int channel, int drive, int force);

// The channel record of a wdc_channel that belongs to a PCI IDE controller.
inline pciide_channel* pciide_chan(wdc_channel* chp) { return reinterpret_cast<pciide_channel*>(chp); }
inline pciide_softc* pciide_sc(wdc_channel* chp) { return reinterpret_cast<pciide_softc*>(chp->wdc); }
// The drives of a channel that are present.
inline bool pciide_drive_present(const ata_drive_data& d) {
    return (d.drive_flags & (DRV_ATA | DRV_ATAPI | DRV_OLD)) != 0;
}
// Reads a configuration byte or writes one back into its word.
uint8_t pciide_conf_read_1(pciide_softc* sc, int reg);
void pciide_conf_write_1(pciide_softc* sc, int reg, uint8_t v);

// The per-channel steps every family takes: set-up, the chip's enable bit (bit c of
// enabled_mask), mapping and attach with pci_intr, the empty-channel check, the compatibility
// interrupt and one set-modes call. The result has bit c set for each channel found empty,
// whose enable bit the chip routine then clears.
int pciide_map_channels(pciide_softc* sc, pci_attach_args* pa, int interface, int enabled_mask,
                        pciide_intr_fn pci_intr);
// Sets the DMA-capable bits (IDEDMA_CTL_DRV_DMA) of a channel's bus-master status, when any.
void pciide_set_dma_capable(pciide_softc* sc, int channel, uint8_t bits);
// The first lines of a chip routine's DMA set-up: "bus-master DMA support present", the
// register mapping with its reasons, the newline.
void pciide_dma_line(pciide_softc* sc, pci_attach_args* pa);

// Bus-master register bytes of a channel (the block must be mapped: sc_dma_ok).
uint8_t pciide_dma_read_1(pciide_softc* sc, int channel, bus_size_t reg);
void pciide_dma_write_1(pciide_softc* sc, int channel, bus_size_t reg, uint8_t v);
// The common capabilities of a chip routine once its DMA line is out: 16/32-bit data and
// mode control, PIO limit 4; with DMA also DMA and the acknowledge hook, multiword limit 2
// and Ultra-DMA up to udma_limit (0: none); the set-modes hook, both channels.
void pciide_set_caps(pciide_softc* sc, uint8_t udma_limit, void (*set_modes)(wdc_channel*));
// What a present drive's transfers use by the common rule: Ultra-DMA when both sides can
// (DRV_DMA cleared), else multiword DMA with DRV_DMA, else PIO (DRV_UDMA cleared in both);
// modes beyond the controller's limits are lowered to them first.
enum class pciide_xfer_kind { pio, mwdma, udma };
pciide_xfer_kind pciide_drive_xfer(pciide_softc* sc, ata_drive_data* drvp);
// The loop of a set-modes hook: the channel's descriptor tables first, then fn(drive, drvp,
// kind) for each present drive with its transfer kind by the common rule. The result holds
// the DMA-capable bits of the drives that use either DMA.
template <class F>
uint8_t pciide_each_drive(wdc_channel* chp, F fn) {
    pciide_softc* sc = pciide_sc(chp);
    pciide_channel_dma_setup(pciide_chan(chp));
    uint8_t idedma_ctl = 0;
    for (int drive = 0; drive < 2; ++drive) {
        ata_drive_data* drvp = &chp->ch_drive[drive];
        if (!pciide_drive_present(*drvp)) continue;
        pciide_xfer_kind how = pciide_drive_xfer(sc, drvp);
        fn(drive, drvp, how);
        if (how != pciide_xfer_kind::pio) idedma_ctl |= IDEDMA_CTL_DRV_DMA(drive);
    }
    return idedma_ctl;
}
// Multiword DMA on a timing shared with PIO: PIO lowered to DMA + 2, DMA to PIO - 2 (0 when
// PIO <= 2), and DMA 0 forces PIO 0.
void pciide_mwdma_pio_rule(ata_drive_data* drvp);
// Native interrupt by the bus-master status: wdcintr for each usable native channel whose
// interrupt bit is set (and, with need_idle, the active bit clear); a channel that did not
// take it is reported as bogus and, with ack_bogus, its status written back. 1 when a
// channel took it.
int pciide_bmstatus_intr(pciide_softc* sc, bool need_idle, bool ack_bogus);
// Native interrupt by a chip's pending bits: wdcintr for each usable native channel whose bit
// is in pending_mask; "bogus intr" when it declines.
int pciide_claim_pending(pciide_softc* sc, int pending_mask);

// ---- Chip routines.
void default_chip_map(pciide_softc* sc, pci_attach_args* pa);
void piix_setup_chip(pciide_softc* sc, pci_attach_args* pa);
void piix_setup_channel(wdc_channel* chp);
void piix3_4_setup_channel(wdc_channel* chp);
uint32_t piix_setup_idetim_timings(uint8_t mode, uint8_t dma, uint8_t channel);
uint32_t piix_setup_idetim_drvs(ata_drive_data* drvp);
uint32_t piix_setup_sidetim_timings(uint8_t mode, uint8_t dma, uint8_t channel);
void amd7x6_chip_map(pciide_softc* sc, pci_attach_args* pa);
void amd7x6_setup_channel(wdc_channel* chp);
void apollo_chip_map(pciide_softc* sc, pci_attach_args* pa);
void apollo_setup_channel(wdc_channel* chp);
// CMD PCI0640-0649.
void cmd_chip_map(pciide_softc* sc, pci_attach_args* pa);
void cmd0643_9_chip_map(pciide_softc* sc, pci_attach_args* pa);
void cmd_channel_map(pci_attach_args* pa, pciide_softc* sc, int channel);
void cmd0643_9_setup_channel(wdc_channel* chp);
int cmd_pci_intr(void* arg);
void cmd646_9_irqack(wdc_channel* chp);
// Cypress 82C693.
void cy693_chip_map(pciide_softc* sc, pci_attach_args* pa);
void cy693_setup_channel(wdc_channel* chp);
// SiS 5597/5598.
void sis_chip_map(pciide_softc* sc, pci_attach_args* pa);
void sis_setup_channel(wdc_channel* chp);
int sis_hostbr_match(pci_attach_args* pa);
// Acer M5229.
void acer_chip_map(pciide_softc* sc, pci_attach_args* pa);
void acer_setup_channel(wdc_channel* chp);
int acer_pci_intr(void* arg);
// HighPoint HPT366/370/370A/374.
void hpt_chip_map(pciide_softc* sc, pci_attach_args* pa);
void hpt_setup_channel(wdc_channel* chp);
int hpt_pci_intr(void* arg);
// Promise Ultra33 to Ultra133.
void pdc202xx_setup_chip(pciide_softc* sc, pci_attach_args* pa);
void pdc202xx_setup_channel(wdc_channel* chp);
void pdc_tx2_setup_channel(wdc_channel* chp);
int pdc202xx_pci_intr(void* arg);
int pdc_status_pci_intr(void* arg);
// OPTi 82c621 family; its timing registers through a window in the command block.
void opti_chip_map(pciide_softc* sc, pci_attach_args* pa);
void opti_setup_channel(wdc_channel* chp);
uint8_t opti_read_config(wdc_channel* chp, int reg);
void opti_write_config(wdc_channel* chp, int reg, uint8_t v);
// Acard ATP850U/ATP860.
void acard_chip_map(pciide_softc* sc, pci_attach_args* pa);
void acard_setup_channel(wdc_channel* chp);
int acard_pci_intr(void* arg);
// ServerWorks OSB4/CSB5.
void serverworks_chip_map(pciide_softc* sc, pci_attach_args* pa);
void serverworks_setup_channel(wdc_channel* chp);
int serverworks_pci_intr(void* arg);
// Symphony Labs 82C105 / Winbond W83C553F.
void sl82c105_chip_map(pciide_softc* sc, pci_attach_args* pa);
void sl82c105_setup_channel(wdc_channel* chp);
int sl82c105_bridge_check(pci_attach_args* pa);
