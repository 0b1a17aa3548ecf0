// The compiled-in autoconfiguration table: which drivers may attach under which parents,
// with which locators.
//
// Rows are listed only for drivers that are in the kernel; a driver adds its rows (and its
// row index below) when it lands. Row indexes name parents, so rows are never reordered.
//
// Rules:
// - The rows' states and the drivers' unit arrays change as devices attach and detach, so
//   those records are writable; everything they point at is constant.
#include "arch/i386/mainbus.h"
#include "arch/i386/npx.h"
#include "arch/i386/pci-host/pci_bridges.h"
#include "bus/isa/isavar.h"
#include "bus/pci/pcivar.h"
#include "bus/pci/ppbvar.h"
#include "bus/pci/pucvar.h"
#include "core/subr_autoconf.h"
#include "dev/ata/pciidevar.h"
#include "dev/ata/wdc_isa.h"
#include "dev/ata/wdvar.h"
#include "dev/console/pcdisplay.h"
#include "dev/console/vgavar.h"
#include "dev/floppy/fdvar.h"
#include "dev/mii/phy_by_id.h"
#include "dev/mii/phy_special.h"
#include "dev/nic/if_depcavar.h"
#include "dev/nic/if_ecvar.h"
#include "dev/nic/if_epic_pci.h"
#include "dev/nic/if_ex_pci.h"
#include "dev/nic/if_fxp_pci.h"
#include "dev/nic/cs89x0var.h"
#include "dev/nic/elink3_attach.h"
#include "dev/nic/anvar.h"
#include "dev/nic/wivar.h"
#include "dev/nic/if_aivar.h"
#include "dev/nic/if_efvar.h"
#include "dev/nic/if_egvar.h"
#include "dev/nic/if_elvar.h"
#include "dev/nic/if_ixvar.h"
#include "dev/nic/if_iyvar.h"
#include "dev/nic/lemacvar.h"
#include "dev/nic/mb86960_isa.h"
#include "dev/nic/smc91cxxvar.h"
#include "dev/nic/tropicvar.h"
#include "dev/nic/pdqvar.h"
#include "dev/nic/if_le_isa.h"
#include "dev/nic/if_le_pci.h"
#include "dev/nic/if_pcnvar.h"
#include "dev/nic/if_rtk_pci.h"
#include "dev/nic/if_sf_pci.h"
#include "dev/nic/if_sipvar.h"
#include "dev/nic/if_stevar.h"
#include "dev/nic/if_stgevar.h"
#include "dev/nic/if_tivar.h"
#include "dev/nic/if_tlp_pci.h"
#include "dev/nic/if_tlvar.h"
#include "dev/nic/if_vrvar.h"
#include "dev/nic/if_wevar.h"
#include "dev/nic/if_wmvar.h"
#include "dev/nic/ne2000var.h"
#include "dev/pckbc/pckbdvar.h"
#include "dev/scsipi/cdvar.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/sdvar.h"
#include "dev/storage/advvar.h"
#include "dev/storage/ahc_isa.h"
#include "dev/storage/ahc_pci.h"
#include "dev/storage/adwvar.h"
#include "dev/storage/aic6360var.h"
#include "dev/storage/ihavar.h"
#include "dev/storage/bhavar.h"
#include "dev/storage/ahavar.h"
#include "dev/storage/uhavar.h"
#include "dev/storage/wdsvar.h"
#include "dev/storage/pcscpvar.h"
#include "dev/storage/seavar.h"
#include "dev/storage/siop_pci.h"
#include "dev/storage/twe/twevar.h"
#include "dev/storage/cacvar.h"
#include "dev/storage/mlxvar.h"
#include "dev/storage/dptvar.h"
#include "dev/storage/icpvar.h"
#include "dev/storage/aacvar.h"
#include "dev/storage/mly/mlyvar.h"
#include "dev/storage/i2o/iopvar.h"
#include "dev/storage/i2o/iopspvar.h"
#include "dev/storage/i2o/ld_iopvar.h"
#include "dev/usb/if_auereg.h"
#include "dev/usb/if_cuereg.h"
#include "dev/usb/if_kuereg.h"
#include "dev/usb/if_urlreg.h"
#include "dev/storage/trmvar.h"
#include "dev/usb/ohci_pci.h"
#include "dev/usb/uhci_pci.h"
#include "dev/usb/uhidev.h"
#include "dev/usb/uhub.h"
#include "dev/usb/ukbdvar.h"
#include "dev/usb/umassvar.h"
#include "dev/usb/usbvar.h"
#include "dev/wscons/wskbdvar.h"
#include "dev/wscons/wsdisplayvar.h"

namespace {
enum : int16_t {
    ROW_MAINBUS0 = 0,
    ROW_PCI = 1,
    ROW_PCHB = 2,
    ROW_PCIB = 3,
    ROW_PPB = 4,
    ROW_ISA0 = 5,
    ROW_NPX0 = 6,
    ROW_PUC = 7,
    ROW_WDC0 = 8,
    ROW_WDC1 = 9,
    ROW_WD = 10,
    ROW_PCIIDE = 11,
    ROW_VGA_PCI = 12,
    ROW_VGA_ISA = 13,
    ROW_PCDISPLAY0 = 14,
    ROW_WM = 15,
    ROW_FXP = 16,
    ROW_PHYS = 17,                         // the PHY drivers, one row each, in match order
    // After the PHY rows (18 of them).
    ROW_PCKBC0 = ROW_PHYS + 18,
    ROW_PCKBD = ROW_PCKBC0 + 1,
    ROW_WSKBD = ROW_PCKBC0 + 2,
    ROW_WSDISPLAY0 = ROW_PCKBC0 + 3,
    ROW_WSDISPLAY = ROW_PCKBC0 + 4,
    ROW_FDC0 = ROW_PCKBC0 + 5,
    ROW_FD = ROW_PCKBC0 + 6,
    ROW_ATAPIBUS = ROW_PCKBC0 + 7,
    ROW_SCSIBUS = ROW_PCKBC0 + 8,
    ROW_SD = ROW_PCKBC0 + 9,
    ROW_CD = ROW_PCKBC0 + 10,
    ROW_RTK = ROW_PCKBC0 + 11,
    ROW_PCN = ROW_PCKBC0 + 12,
    ROW_TLP = ROW_PCKBC0 + 13,
    ROW_SIOP = ROW_PCKBC0 + 14,
    ROW_PCSCP = ROW_PCKBC0 + 15,
    ROW_NE0 = ROW_PCKBC0 + 16,
    ROW_NE1 = ROW_PCKBC0 + 17,
    ROW_NE_PCI = ROW_PCKBC0 + 18,
    ROW_NE_ISAPNP = ROW_PCKBC0 + 19,
    ROW_WE0 = ROW_PCKBC0 + 20,
    ROW_WE1 = ROW_PCKBC0 + 21,
    ROW_EC0 = ROW_PCKBC0 + 22,
    ROW_LE_PCI = ROW_PCKBC0 + 23,
    ROW_NELE0 = ROW_PCKBC0 + 24,
    ROW_BICC0 = ROW_PCKBC0 + 25,
    ROW_DEPCA0 = ROW_PCKBC0 + 26,
    ROW_LE_NELE = ROW_PCKBC0 + 27,
    ROW_LE_BICC = ROW_PCKBC0 + 28,
    ROW_LE_DEPCA = ROW_PCKBC0 + 29,
    ROW_OHCI = ROW_PCKBC0 + 30,
    ROW_UHCI = ROW_PCKBC0 + 31,
    ROW_USB = ROW_PCKBC0 + 32,
    ROW_UHUB_ROOT = ROW_PCKBC0 + 33,       // the root hub of a bus
    ROW_UHUB = ROW_PCKBC0 + 34,            // hubs behind hubs
    ROW_UHIDEV = ROW_PCKBC0 + 35,
    ROW_UKBD = ROW_PCKBC0 + 36,
    ROW_UMASS = ROW_PCKBC0 + 37,
    ROW_AUE = ROW_PCKBC0 + 38,
    ROW_URL = ROW_PCKBC0 + 39,
    ROW_URLPHY = ROW_PCKBC0 + 40,          // the RTL8150L's internal PHY, below url only
    ROW_CUE = ROW_PCKBC0 + 41,
    ROW_KUE = ROW_PCKBC0 + 42,
    ROW_AHC_PCI = ROW_PCKBC0 + 43,
    ROW_AHC_ISA = ROW_PCKBC0 + 44,         // AHA-284x boards in the EISA-style slots
    ROW_VR = ROW_PCKBC0 + 45,
    ROW_EX = ROW_PCKBC0 + 46,
    ROW_EPIC = ROW_PCKBC0 + 47,
    ROW_SF = ROW_PCKBC0 + 48,
    ROW_TL = ROW_PCKBC0 + 49,
    ROW_WD_UMASS = ROW_PCKBC0 + 50,        // the disk of an ISD-ATA bridge
    ROW_SEA0 = ROW_PCKBC0 + 51,
    ROW_AIC0 = ROW_PCKBC0 + 52,
    ROW_AIC_ISAPNP = ROW_PCKBC0 + 53,
    ROW_IHA = ROW_PCKBC0 + 54,
    ROW_TRM = ROW_PCKBC0 + 55,
    ROW_EP_ISA = ROW_PCKBC0 + 56,
    ROW_EP_ISAPNP = ROW_PCKBC0 + 57,
    ROW_EP_PCI = ROW_PCKBC0 + 58,
    ROW_CS0 = ROW_PCKBC0 + 59,
    ROW_SM0 = ROW_PCKBC0 + 60,
    ROW_EF0 = ROW_PCKBC0 + 61,
    ROW_AI0 = ROW_PCKBC0 + 62,
    ROW_IX0 = ROW_PCKBC0 + 63,
    ROW_EL0 = ROW_PCKBC0 + 64,
    ROW_EG0 = ROW_PCKBC0 + 65,
    ROW_IY0 = ROW_PCKBC0 + 66,
    ROW_LC0 = ROW_PCKBC0 + 67,
    ROW_BHA_PCI = ROW_PCKBC0 + 68,
    ROW_BHA0 = ROW_PCKBC0 + 69,
    ROW_BHA1 = ROW_PCKBC0 + 70,
    ROW_SIP = ROW_PCKBC0 + 71,
    ROW_GSIP = ROW_PCKBC0 + 72,
    ROW_STE = ROW_PCKBC0 + 73,
    ROW_STGE = ROW_PCKBC0 + 74,
    ROW_TI = ROW_PCKBC0 + 75,
    ROW_TWE = ROW_PCKBC0 + 76,
    ROW_LD_TWE = ROW_PCKBC0 + 77,
    ROW_TR0 = ROW_PCKBC0 + 78,
    ROW_TR1 = ROW_PCKBC0 + 79,
    ROW_TR_ISA = ROW_PCKBC0 + 80,
    ROW_TR_ISAPNP = ROW_PCKBC0 + 81,
    ROW_ATE0 = ROW_PCKBC0 + 82,
    ROW_FMV0 = ROW_PCKBC0 + 83,
    ROW_ADW = ROW_PCKBC0 + 84,
    ROW_ADV_PCI = ROW_PCKBC0 + 85,
    ROW_ADV0 = ROW_PCKBC0 + 86,
    ROW_CAC = ROW_PCKBC0 + 87,
    ROW_LD_CAC = ROW_PCKBC0 + 88,
    ROW_MLX = ROW_PCKBC0 + 89,
    ROW_LD_MLX = ROW_PCKBC0 + 90,
    ROW_DPT = ROW_PCKBC0 + 91,
    ROW_ICP = ROW_PCKBC0 + 92,
    ROW_LD_ICP = ROW_PCKBC0 + 93,
    ROW_ICPSP = ROW_PCKBC0 + 94,
    ROW_AAC = ROW_PCKBC0 + 95,
    ROW_LD_AAC = ROW_PCKBC0 + 96,
    ROW_MLY = ROW_PCKBC0 + 97,
    ROW_IOP = ROW_PCKBC0 + 98,
    ROW_LD_IOP = ROW_PCKBC0 + 99,
    ROW_IOPSP = ROW_PCKBC0 + 100,
    ROW_AN_PCI = ROW_PCKBC0 + 101,
    ROW_AN_ISAPNP = ROW_PCKBC0 + 102,
    ROW_WI_PCI = ROW_PCKBC0 + 103,
    ROW_AHA0 = ROW_PCKBC0 + 104,
    ROW_AHA1 = ROW_PCKBC0 + 105,
    ROW_UHA0 = ROW_PCKBC0 + 106,
    ROW_UHA1 = ROW_PCKBC0 + 107,
    ROW_WDS0 = ROW_PCKBC0 + 108,
    ROW_WDS1 = ROW_PCKBC0 + 109,
    ROW_FPA = ROW_PCKBC0 + 110,
};

constexpr int16_t no_parents[] = {-1};
constexpr int16_t at_twe[] = {ROW_TWE, -1};
constexpr int twe_child_locators[] = {LOC_ANY};
constexpr const char* const twe_child_locnames[] = {"unit", nullptr};
constexpr int16_t at_cac[] = {ROW_CAC, -1};
constexpr int16_t at_mlx[] = {ROW_MLX, -1};
constexpr int16_t at_icp[] = {ROW_ICP, -1};
constexpr int16_t at_aac[] = {ROW_AAC, -1};
constexpr int16_t at_iop[] = {ROW_IOP, -1};
constexpr int iop_child_locators[] = {LOC_ANY};
constexpr const char* const iop_child_locnames[] = {"tid", nullptr};
constexpr int no_locators[] = {LOC_ANY};
constexpr const char* const no_locnames[] = {nullptr};

constexpr int16_t pci_parents[] = {ROW_MAINBUS0, ROW_PCHB, ROW_PPB, -1};
constexpr int pci_locators[] = {LOC_ANY};
constexpr const char* const pci_locnames[] = {"bus", nullptr};

constexpr int16_t at_pci[] = {ROW_PCI, -1};
constexpr int pci_child_locators[] = {LOC_ANY, LOC_ANY};
constexpr const char* const pci_child_locnames[] = {"dev", "function", nullptr};

constexpr int16_t isa_parents[] = {ROW_MAINBUS0, ROW_PCIB, -1};

constexpr int16_t at_isa0[] = {ROW_ISA0, -1};
constexpr const char* const isa_child_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq",
                                                    "drq2", nullptr};
//                                   port  size iomem    iosiz irq  drq      drq2
constexpr int npx0_locators[] = {0xf0, 0, LOC_ANY, 0, 13, LOC_ANY, LOC_ANY};
constexpr int wdc0_locators[] = {0x1f0, 0, LOC_ANY, 0, 14, LOC_ANY, LOC_ANY};
constexpr int wdc1_locators[] = {0x170, 0, LOC_ANY, 0, 15, LOC_ANY, LOC_ANY};
static_assert(sizeof npx0_locators / sizeof npx0_locators[0] == ISACF_NLOCS);
static_assert(sizeof wdc0_locators / sizeof wdc0_locators[0] == ISACF_NLOCS);
static_assert(sizeof wdc1_locators / sizeof wdc1_locators[0] == ISACF_NLOCS);

// Disks on any ATA controller (ISA or PCI IDE), at any channel and drive.
constexpr int16_t at_wdc[] = {ROW_WDC0, ROW_WDC1, ROW_PCIIDE, -1};
constexpr int16_t at_umass[] = {ROW_UMASS, -1};
constexpr int ata_child_locators[] = {LOC_ANY, LOC_ANY};
constexpr const char* const ata_child_locnames[] = {"channel", "drive", nullptr};
// The text displays find their fixed ports and memory themselves.
constexpr int display_locators[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof display_locators / sizeof display_locators[0] == ISACF_NLOCS);

// PHYs attach below every network driver with an MII bus.
constexpr int16_t at_mii_nics[] = {ROW_WM, ROW_FXP, ROW_RTK, ROW_PCN, ROW_TLP, ROW_NE0, ROW_NE1, ROW_NE_PCI,
                                   ROW_NE_ISAPNP, ROW_AUE, ROW_URL, ROW_VR, ROW_EX, ROW_EPIC, ROW_SF, ROW_TL,
                                   ROW_EP_ISA, ROW_EP_ISAPNP, ROW_EP_PCI, ROW_SM0, ROW_SIP, ROW_GSIP, ROW_STE,
                                   ROW_STGE, -1};
constexpr int phy_locators[] = {LOC_ANY};
constexpr int16_t at_url[] = {ROW_URL, -1};
constexpr const char* const phy_locnames[] = {"phy", nullptr};
constexpr int pckbc0_locators[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof pckbc0_locators / sizeof pckbc0_locators[0] == ISACF_NLOCS);

constexpr int16_t at_pckbc0[] = {ROW_PCKBC0, -1};
constexpr int pckbd_locators[] = {PCKBCCF_SLOT_DEFAULT};
constexpr const char* const pckbc_child_locnames[] = {"slot", nullptr};

constexpr int16_t at_keyboards[] = {ROW_PCKBD, ROW_UKBD, -1};
//                                  console mux
constexpr int wskbd_locators[] = {-1, 1};
constexpr const char* const wskbd_locnames[] = {"console", "mux", nullptr};

// The displays of the workstation console: the console's first, joined to the keyboard's
// multiplexer 1, then any other.
constexpr int16_t at_display[] = {ROW_VGA_PCI, ROW_VGA_ISA, ROW_PCDISPLAY0, -1};
//                                        console kbdmux
constexpr int wsdisplay0_locators[] = {1, 1};
constexpr int wsdisplay_locators[] = {LOC_ANY, 1};
constexpr const char* const wsdisplay_locnames[] = {"console", "kbdmux", nullptr};

//                                port  size iomem    iosiz irq drq drq2
constexpr int fdc0_locators[] = {0x3f0, 0, LOC_ANY, 0, 6, 2, LOC_ANY};
static_assert(sizeof fdc0_locators / sizeof fdc0_locators[0] == ISACF_NLOCS);
// Floppy drives: a wildcard row takes drives 0 and 1 of any controller.
constexpr int16_t at_fdc[] = {ROW_FDC0, -1};
constexpr int fd_locators[] = {LOC_ANY};
static_assert(sizeof fd_locators / sizeof fd_locators[0] == FDCCF_NLOCS);
constexpr const char* const fd_locnames[] = {"drive", nullptr};
// The ATAPI bus of any ATA channel with packet drives (ISA or PCI IDE), and of a USB
// mass-storage device with the ATAPI or UFI command set.
constexpr int16_t at_atapi_hosts[] = {ROW_WDC0, ROW_WDC1, ROW_PCIIDE, ROW_UMASS, -1};
constexpr int atapibus_locators[] = {LOC_ANY};
constexpr const char* const atapibus_locnames[] = {"channel", nullptr};
// The SCSI buses of the host adapters.
constexpr int16_t at_scsi_adapters[] = {ROW_SIOP, ROW_PCSCP, ROW_UMASS, ROW_AHC_PCI, ROW_AHC_ISA, ROW_SEA0,
                                         ROW_AIC0, ROW_AIC_ISAPNP, ROW_IHA, ROW_TRM, ROW_BHA_PCI, ROW_BHA0,
                                         ROW_BHA1, ROW_ADW, ROW_ADV_PCI, ROW_ADV0, ROW_DPT, ROW_ICPSP,
                                         ROW_MLY, ROW_IOPSP, ROW_AHA0, ROW_AHA1, ROW_UHA0, ROW_UHA1, ROW_WDS0,
                                         ROW_WDS1, -1};
constexpr int scsibus_locators[] = {LOC_ANY};
constexpr const char* const scsibus_locnames[] = {"channel", nullptr};
// Disks on any SCSI bus, at any target and lun.
constexpr int16_t at_scsibus[] = {ROW_SCSIBUS, -1};
constexpr int scsi_unit_locators[] = {LOC_ANY, LOC_ANY};
constexpr const char* const scsi_unit_locnames[] = {"target", "lun", nullptr};
// CD drives at any drive position of any ATAPI bus.
constexpr int16_t at_atapibus[] = {ROW_ATAPIBUS, -1};
constexpr int cd_locators[] = {LOC_ANY};
constexpr const char* const cd_locnames[] = {"drive", nullptr};
// The DP8390 boards at their fixed ISA resources (the board with its own processor shares ne0's).
//                               port  size iomem    iosiz irq drq      drq2
constexpr int ne0_locators[] = {0x280, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY};
constexpr int ne1_locators[] = {0x300, 0, LOC_ANY, 0, 10, LOC_ANY, LOC_ANY};
constexpr int we0_locators[] = {0x280, 0, 0xd0000, 0, 9, LOC_ANY, LOC_ANY};
constexpr int we1_locators[] = {0x300, 0, 0xcc000, 0, 10, LOC_ANY, LOC_ANY};
// AHA-284x boards: every slot is scanned, at whatever line the board is set to.
constexpr int ahc_isa_locators[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr int ec0_locators[] = {0x250, 0, 0xd8000, 0, 9, LOC_ANY, LOC_ANY};
// The BusLogic boards at their two ISA-compatible ports; the board tells its IRQ and DRQ.
constexpr int bha0_locators[] = {0x330, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr int bha1_locators[] = {0x334, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof bha0_locators / sizeof bha0_locators[0] == ISACF_NLOCS);
// adv0 finds its port among the board's own (every locator a wildcard).
constexpr int adv0_locators[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof adv0_locators / sizeof adv0_locators[0] == ISACF_NLOCS);
// The Adaptec 154x boards at their two usual ports; the board tells its IRQ and DRQ.
constexpr int aha0_locators[] = {0x330, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr int aha1_locators[] = {0x334, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof aha0_locators / sizeof aha0_locators[0] == ISACF_NLOCS);
// The MSCP boards at their two usual ports; the board tells its IRQ and DRQ.
constexpr int uha0_locators[] = {0x330, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr int uha1_locators[] = {0x340, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof uha0_locators / sizeof uha0_locators[0] == ISACF_NLOCS);
// The wds boards cannot tell their lines: every row names its port, IRQ and DRQ.
constexpr int wds0_locators[] = {0x350, 0, LOC_ANY, 0, 15, 6, LOC_ANY};
constexpr int wds1_locators[] = {0x358, 0, LOC_ANY, 0, 11, 5, LOC_ANY};
static_assert(sizeof wds0_locators / sizeof wds0_locators[0] == ISACF_NLOCS);
static_assert(sizeof ne0_locators / sizeof ne0_locators[0] == ISACF_NLOCS);
static_assert(sizeof ne1_locators / sizeof ne1_locators[0] == ISACF_NLOCS);
static_assert(sizeof we0_locators / sizeof we0_locators[0] == ISACF_NLOCS);
static_assert(sizeof we1_locators / sizeof we1_locators[0] == ISACF_NLOCS);
static_assert(sizeof ec0_locators / sizeof ec0_locators[0] == ISACF_NLOCS);
// Cards of the Plug-and-Play bus. No "isapnp" row is configured (the read-port search
// without a card costs seconds at every boot), so the row has no parent to attach under.
constexpr int16_t at_isapnp[] = {-1};
//                                  port     size iomem    iosiz irq      drq
constexpr int isapnp_child_locators[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY};
constexpr const char* const isapnp_child_locnames[] = {"port", "size", "iomem", "iosiz", "irq", "drq", nullptr};
// The LANCE boards on ISA, each with its le child.
//                                 port  size iomem    iosiz  irq drq      drq2
constexpr int nele0_locators[] = {0x320, 0, LOC_ANY, 0, 9, 7, LOC_ANY};
constexpr int bicc0_locators[] = {0x320, 0, LOC_ANY, 0, 10, 7, LOC_ANY};
constexpr int depca0_locators[] = {0x300, 0, 0xc8000, 32768, 5, LOC_ANY, LOC_ANY};
static_assert(sizeof nele0_locators / sizeof nele0_locators[0] == ISACF_NLOCS);
static_assert(sizeof bicc0_locators / sizeof bicc0_locators[0] == ISACF_NLOCS);
static_assert(sizeof depca0_locators / sizeof depca0_locators[0] == ISACF_NLOCS);
// A Seagate or Future Domain SCSI board, found by its BIOS signature.
//                              port     size iomem    iosiz irq drq      drq2
constexpr int sea0_locators[] = {LOC_ANY, 0, 0xc8000, 0, 5, LOC_ANY, LOC_ANY};
static_assert(sizeof sea0_locators / sizeof sea0_locators[0] == ISACF_NLOCS);
// An AIC-6360 board at its fixed port and IRQ.
//                              port   size iomem    iosiz irq drq      drq2
constexpr int aic0_locators[] = {0x340, 0, LOC_ANY, 0, 11, LOC_ANY, LOC_ANY};
static_assert(sizeof aic0_locators / sizeof aic0_locators[0] == ISACF_NLOCS);
constexpr int16_t at_nele0[] = {ROW_NELE0, -1};
constexpr int16_t at_bicc0[] = {ROW_BICC0, -1};
constexpr int16_t at_depca0[] = {ROW_DEPCA0, -1};
// The Etherlink III cards: on ISA found through the ID port wherever their EEPROMs put them.
constexpr int ep_isa_locators[] = {LOC_ANY, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof ep_isa_locators / sizeof ep_isa_locators[0] == ISACF_NLOCS);
// The CS8900 at its port; the interrupt line and memory window come from its EEPROM.
//                              port  size iomem    iosiz irq      drq      drq2
constexpr int cs0_locators[] = {0x300, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof cs0_locators / sizeof cs0_locators[0] == ISACF_NLOCS);
// The SMC91C9x and the EtherExpress 16 at their port and line.
constexpr int sm0_locators[] = {0x300, 0, LOC_ANY, 0, 10, LOC_ANY, LOC_ANY};
static_assert(sizeof sm0_locators / sizeof sm0_locators[0] == ISACF_NLOCS);
// The SRAM board at its port, its line from the EEPROM.
constexpr int iy0_locators[] = {0x360, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof iy0_locators / sizeof iy0_locators[0] == ISACF_NLOCS);
// The LEMAC board at its port; its window and line come from the board.
constexpr int lc0_locators[] = {0x320, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof lc0_locators / sizeof lc0_locators[0] == ISACF_NLOCS);
constexpr int tr0_locators[] = {0xa20, 0, 0xd8000, 0, LOC_ANY, LOC_ANY, LOC_ANY};
constexpr int tr1_locators[] = {0xa24, 0, 0xd0000, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof tr0_locators / sizeof tr0_locators[0] == ISACF_NLOCS &&
              sizeof tr1_locators / sizeof tr1_locators[0] == ISACF_NLOCS);
// The MB86960 boards (AT-1700 family, FMV-18x) at their port; the line comes from the board.
constexpr int ate0_locators[] = {0x2a0, 0, LOC_ANY, 0, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof ate0_locators / sizeof ate0_locators[0] == ISACF_NLOCS);
// The single-buffer board.
constexpr int el0_locators[] = {0x300, 0, LOC_ANY, 0, 9, LOC_ANY, LOC_ANY};
static_assert(sizeof el0_locators / sizeof el0_locators[0] == ISACF_NLOCS);
// The 82586 boards: the 3C507 and the StarLAN board share their row's resources.
constexpr int ef0_locators[] = {0x360, 0, 0xd0000, 0, 7, LOC_ANY, LOC_ANY};
static_assert(sizeof ef0_locators / sizeof ef0_locators[0] == ISACF_NLOCS);
// USB: a bus on every host controller, its root hub, and below any hub more hubs and HID
// devices, each taking any port, configuration, interface, vendor, product and release.
constexpr int16_t at_usb_hcs[] = {ROW_OHCI, ROW_UHCI, -1};
constexpr int16_t at_usb[] = {ROW_USB, -1};
constexpr int16_t at_uhubs[] = {ROW_UHUB_ROOT, ROW_UHUB, -1};
//                                  port configuration interface vendor product release
constexpr int uhub_child_locators[] = {LOC_ANY, LOC_ANY, LOC_ANY, LOC_ANY, LOC_ANY, LOC_ANY};
static_assert(sizeof uhub_child_locators / sizeof uhub_child_locators[0] == USBCF_NLOCS);
constexpr const char* const uhub_child_locnames[] = {"port", "configuration", "interface", "vendor", "product",
                                                     "release", nullptr};
constexpr int16_t at_uhidev[] = {ROW_UHIDEV, -1};
constexpr int uhidev_child_locators[] = {LOC_ANY};
static_assert(sizeof uhidev_child_locators / sizeof uhidev_child_locators[0] == UHIDBUSCF_NLOCS);
constexpr const char* const uhidev_child_locnames[] = {"reportid", nullptr};
}  // namespace

cfdriver mainbus_cd = {nullptr, "mainbus", DV_DULL, 0};
cfdriver pchb_cd = {nullptr, "pchb", DV_DULL, 0};
cfdriver pcib_cd = {nullptr, "pcib", DV_DULL, 0};
cfdriver ppb_cd = {nullptr, "ppb", DV_DULL, 0};
cfdriver isa_cd = {nullptr, "isa", DV_DULL, 0};
cfdriver npx_cd = {nullptr, "npx", DV_DULL, 0};
cfdriver puc_cd = {nullptr, "puc", DV_DULL, 0};
cfdriver wm_cd = {nullptr, "wm", DV_IFNET, 0};
cfdriver fxp_cd = {nullptr, "fxp", DV_IFNET, 0};
cfdriver rtk_cd = {nullptr, "rtk", DV_IFNET, 0};
cfdriver pcn_cd = {nullptr, "pcn", DV_IFNET, 0};
cfdriver tlp_cd = {nullptr, "tlp", DV_IFNET, 0};
cfdriver sip_cd = {nullptr, "sip", DV_IFNET, 0};
cfdriver gsip_cd = {nullptr, "gsip", DV_IFNET, 0};
cfdriver ste_cd = {nullptr, "ste", DV_IFNET, 0};
cfdriver stge_cd = {nullptr, "stge", DV_IFNET, 0};
cfdriver ti_cd = {nullptr, "ti", DV_IFNET, 0};
cfdriver siop_cd = {nullptr, "siop", DV_DULL, 0};
cfdriver pcscp_cd = {nullptr, "pcscp", DV_DULL, 0};
cfdriver ahc_cd = {nullptr, "ahc", DV_DULL, 0};
cfdriver sea_cd = {nullptr, "sea", DV_DULL, 0};
cfdriver aic_cd = {nullptr, "aic", DV_DULL, 0};
cfdriver iha_cd = {nullptr, "iha", DV_DULL, 0};
cfdriver trm_cd = {nullptr, "trm", DV_DULL, 0};
cfdriver bha_cd = {nullptr, "bha", DV_DULL, 0};
cfdriver adv_cd = {nullptr, "adv", DV_DULL, 0};
cfdriver aha_cd = {nullptr, "aha", DV_DULL, 0};
cfdriver uha_cd = {nullptr, "uha", DV_DULL, 0};
cfdriver wds_cd = {nullptr, "wds", DV_DULL, 0};
cfdriver ne_cd = {nullptr, "ne", DV_IFNET, 0};
cfdriver we_cd = {nullptr, "we", DV_IFNET, 0};
cfdriver ec_cd = {nullptr, "ec", DV_IFNET, 0};
cfdriver le_cd = {nullptr, "le", DV_IFNET, 0};
cfdriver nele_cd = {nullptr, "nele", DV_DULL, 0};
cfdriver bicc_cd = {nullptr, "bicc", DV_DULL, 0};
cfdriver depca_cd = {nullptr, "depca", DV_DULL, 0};
cfdriver ep_cd = {nullptr, "ep", DV_IFNET, 0};
cfdriver cs_cd = {nullptr, "cs", DV_IFNET, 0};
cfdriver sm_cd = {nullptr, "sm", DV_IFNET, 0};
cfdriver ef_cd = {nullptr, "ef", DV_IFNET, 0};
cfdriver ai_cd = {nullptr, "ai", DV_IFNET, 0};
cfdriver ix_cd = {nullptr, "ix", DV_IFNET, 0};
cfdriver el_cd = {nullptr, "el", DV_IFNET, 0};
cfdriver eg_cd = {nullptr, "eg", DV_IFNET, 0};
cfdriver iy_cd = {nullptr, "iy", DV_IFNET, 0};
cfdriver lc_cd = {nullptr, "lc", DV_IFNET, 0};
cfdriver tr_cd = {nullptr, "tr", DV_IFNET, 0};
cfdriver ate_cd = {nullptr, "ate", DV_IFNET, 0};
cfdriver fmv_cd = {nullptr, "fmv", DV_IFNET, 0};
cfdriver fpa_cd = {nullptr, "fpa", DV_IFNET, 0};
cfdriver ohci_cd = {nullptr, "ohci", DV_DULL, 0};
cfdriver uhci_cd = {nullptr, "uhci", DV_DULL, 0};
cfdriver vr_cd = {nullptr, "vr", DV_IFNET, 0};
cfdriver ex_cd = {nullptr, "ex", DV_IFNET, 0};
cfdriver epic_cd = {nullptr, "epic", DV_IFNET, 0};
cfdriver sf_cd = {nullptr, "sf", DV_IFNET, 0};
cfdriver tl_cd = {nullptr, "tl", DV_IFNET, 0};
cfdriver twe_cd = {nullptr, "twe", DV_DULL, 0};
cfdriver adw_cd = {nullptr, "adw", DV_DULL, 0};
cfdriver cac_cd = {nullptr, "cac", DV_DULL, 0};
cfdriver dpt_cd = {nullptr, "dpt", DV_DULL, 0};
cfdriver icp_cd = {nullptr, "icp", DV_DULL, 0};
cfdriver icpsp_cd = {nullptr, "icpsp", DV_DULL, 0};
cfdriver aac_cd = {nullptr, "aac", DV_DULL, 0};
cfdriver iopsp_cd = {nullptr, "iopsp", DV_DULL, 0};
cfdriver an_cd = {nullptr, "an", DV_IFNET, 0};
cfdriver wi_cd = {nullptr, "wi", DV_IFNET, 0};

cfdata config_table[] = {
    /* ROW_MAINBUS0 */ {&mainbus_ca, &mainbus_cd, 0, FSTATE_NOTFOUND, no_locators, 0, no_parents,
                        no_locnames},
    /* ROW_PCI */ {&pci_ca, &pci_cd, 0, FSTATE_STAR, pci_locators, 0, pci_parents, pci_locnames},
    /* ROW_PCHB */ {&pchb_ca, &pchb_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci,
                    pci_child_locnames},
    /* ROW_PCIB */ {&pcib_ca, &pcib_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci,
                    pci_child_locnames},
    /* ROW_PPB */ {&ppb_ca, &ppb_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci,
                   pci_child_locnames},
    /* ROW_ISA0 */ {&isa_ca, &isa_cd, 0, FSTATE_NOTFOUND, no_locators, 0, isa_parents, no_locnames},
    /* ROW_NPX0 */ {&npx_ca, &npx_cd, 0, FSTATE_NOTFOUND, npx0_locators, 0, at_isa0,
                    isa_child_locnames},
    /* ROW_PUC */ {&puc_ca, &puc_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci,
                   pci_child_locnames},
    /* ROW_WDC0 */ {&wdc_isa_ca, &wdc_cd, 0, FSTATE_NOTFOUND, wdc0_locators, 0, at_isa0,
                    isa_child_locnames},
    /* ROW_WDC1 */ {&wdc_isa_ca, &wdc_cd, 1, FSTATE_NOTFOUND, wdc1_locators, 0, at_isa0,
                    isa_child_locnames},
    /* ROW_WD */ {&wd_ca, &wd_cd, 0, FSTATE_STAR, ata_child_locators, 0, at_wdc,
                  ata_child_locnames},
    /* ROW_PCIIDE */ {&pciide_ca, &pciide_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci,
                      pci_child_locnames},
    /* ROW_VGA_PCI */ {&vga_pci_ca, &vga_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci,
                       pci_child_locnames},
    /* ROW_VGA_ISA */ {&vga_isa_ca, &vga_cd, 0, FSTATE_STAR, display_locators, 0, at_isa0,
                       isa_child_locnames},
    /* ROW_PCDISPLAY0 */ {&pcdisplay_ca, &pcdisplay_cd, 0, FSTATE_NOTFOUND, display_locators, 0,
                          at_isa0, isa_child_locnames},
    /* ROW_WM */ {&wm_ca, &wm_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_FXP */ {&fxp_pci_ca, &fxp_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_PHYS: the generic PHY last, below every PHY matched by identifier */
    {&acphy_ca, &acphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&amhphy_ca, &amhphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&bmtphy_ca, &bmtphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&brgphy_ca, &brgphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&nsphy_ca, &nsphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&nsphyter_ca, &nsphyter_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&glxtphy_ca, &glxtphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&gphyter_ca, &gphyter_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&qsphy_ca, &qsphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&inphy_ca, &inphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&iophy_ca, &iophy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&lxtphy_ca, &lxtphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&icsphy_ca, &icsphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&sqphy_ca, &sqphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&tqphy_ca, &tqphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&dmphy_ca, &dmphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&pnaphy_ca, &pnaphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    {&ukphy_ca, &ukphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_mii_nics, phy_locnames},
    /* ROW_PCKBC0 */ {&pckbc_isa_ca, &pckbc_cd, 0, FSTATE_NOTFOUND, pckbc0_locators, 0, at_isa0,
                      isa_child_locnames},
    /* ROW_PCKBD */ {&pckbd_ca, &pckbd_cd, 0, FSTATE_STAR, pckbd_locators, 0, at_pckbc0,
                     pckbc_child_locnames},
    /* ROW_WSKBD */ {&wskbd_ca, &wskbd_cd, 0, FSTATE_STAR, wskbd_locators, 0, at_keyboards, wskbd_locnames},
    /* ROW_WSDISPLAY0 */ {&wsdisplay_emul_ca, &wsdisplay_cd, 0, FSTATE_NOTFOUND, wsdisplay0_locators, 0,
                          at_display, wsdisplay_locnames},
    /* ROW_WSDISPLAY */ {&wsdisplay_emul_ca, &wsdisplay_cd, 1, FSTATE_STAR, wsdisplay_locators, 0,
                         at_display, wsdisplay_locnames},
    /* ROW_FDC0 */ {&fdc_isa_ca, &fdc_cd, 0, FSTATE_NOTFOUND, fdc0_locators, 0, at_isa0,
                    isa_child_locnames},
    /* ROW_FD */ {&fd_ca, &fd_cd, 0, FSTATE_STAR, fd_locators, 0, at_fdc, fd_locnames},
    /* ROW_ATAPIBUS */ {&atapibus_ca, &atapibus_cd, 0, FSTATE_STAR, atapibus_locators, 0, at_atapi_hosts,
                        atapibus_locnames},
    /* ROW_SCSIBUS */ {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, scsibus_locators, 0, at_scsi_adapters,
                       scsibus_locnames},
    /* ROW_SD */ {&sd_scsibus_ca, &sd_cd, 0, FSTATE_STAR, scsi_unit_locators, 0, at_scsibus,
                  scsi_unit_locnames},
    /* ROW_CD */ {&cd_ca, &cd_cd, 0, FSTATE_STAR, cd_locators, 0, at_atapibus, cd_locnames},
    /* ROW_RTK */ {&rtk_pci_ca, &rtk_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    // The LANCE driver's PCI front end matches the PCnet chip too, below pcn's answer.
    /* ROW_PCN */ {&pcn_ca, &pcn_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_TLP */ {&tlp_pci_ca, &tlp_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_SIOP */ {&siop_pci_ca, &siop_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_PCSCP */ {&pcscp_ca, &pcscp_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci,
                     pci_child_locnames},
    /* ROW_NE0 */ {&ne_isa_ca, &ne_cd, 0, FSTATE_NOTFOUND, ne0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_NE1 */ {&ne_isa_ca, &ne_cd, 1, FSTATE_NOTFOUND, ne1_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_NE_PCI */ {&ne_pci_ca, &ne_cd, 2, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_NE_ISAPNP */ {&ne_isapnp_ca, &ne_cd, 2, FSTATE_STAR, isapnp_child_locators, 0, at_isapnp,
                         isapnp_child_locnames},
    /* ROW_WE0 */ {&we_isa_ca, &we_cd, 0, FSTATE_NOTFOUND, we0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_WE1 */ {&we_isa_ca, &we_cd, 1, FSTATE_NOTFOUND, we1_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_EC0 */ {&ec_ca, &ec_cd, 0, FSTATE_NOTFOUND, ec0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_LE_PCI */ {&le_pci_ca, &le_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_NELE0 */ {&nele_ca, &nele_cd, 0, FSTATE_NOTFOUND, nele0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_BICC0 */ {&bicc_ca, &bicc_cd, 0, FSTATE_NOTFOUND, bicc0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_DEPCA0 */ {&depca_isa_ca, &depca_cd, 0, FSTATE_NOTFOUND, depca0_locators, 0, at_isa0,
                      isa_child_locnames},
    /* ROW_LE_NELE */ {&le_nele_ca, &le_cd, 0, FSTATE_STAR, no_locators, 0, at_nele0, no_locnames},
    /* ROW_LE_BICC */ {&le_bicc_ca, &le_cd, 0, FSTATE_STAR, no_locators, 0, at_bicc0, no_locnames},
    /* ROW_LE_DEPCA */ {&le_depca_ca, &le_cd, 0, FSTATE_STAR, no_locators, 0, at_depca0, no_locnames},
    /* ROW_OHCI */ {&ohci_pci_ca, &ohci_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_UHCI */ {&uhci_pci_ca, &uhci_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_USB */ {&usb_ca, &usb_cd, 0, FSTATE_STAR, no_locators, 0, at_usb_hcs, no_locnames},
    /* ROW_UHUB_ROOT */ {&uhub_ca, &uhub_cd, 0, FSTATE_STAR, no_locators, 0, at_usb, no_locnames},
    /* ROW_UHUB */ {&uhub_uhub_ca, &uhub_cd, 0, FSTATE_STAR, uhub_child_locators, 0, at_uhubs,
                    uhub_child_locnames},
    /* ROW_UHIDEV */ {&uhidev_ca, &uhidev_cd, 0, FSTATE_STAR, uhub_child_locators, 0, at_uhubs,
                      uhub_child_locnames},
    /* ROW_UKBD */ {&ukbd_ca, &ukbd_cd, 0, FSTATE_STAR, uhidev_child_locators, 0, at_uhidev, uhidev_child_locnames},
    /* ROW_UMASS */ {&umass_ca, &umass_cd, 0, FSTATE_STAR, uhub_child_locators, 0, at_uhubs, uhub_child_locnames},
    /* ROW_AUE */ {&aue_ca, &aue_cd, 0, FSTATE_STAR, uhub_child_locators, 0, at_uhubs, uhub_child_locnames},
    /* ROW_URL */ {&url_ca, &url_cd, 0, FSTATE_STAR, uhub_child_locators, 0, at_uhubs, uhub_child_locnames},
    /* ROW_URLPHY */ {&urlphy_ca, &urlphy_cd, 0, FSTATE_STAR, phy_locators, 0, at_url, phy_locnames},
    /* ROW_CUE */ {&cue_ca, &cue_cd, 0, FSTATE_STAR, uhub_child_locators, 0, at_uhubs, uhub_child_locnames},
    /* ROW_KUE */ {&kue_ca, &kue_cd, 0, FSTATE_STAR, uhub_child_locators, 0, at_uhubs, uhub_child_locnames},
    /* ROW_AHC_PCI */ {&ahc_pci_ca, &ahc_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_AHC_ISA */ {&ahc_isa_ca, &ahc_cd, 0, FSTATE_STAR, ahc_isa_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_VR */ {&vr_ca, &vr_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_EX */ {&ex_pci_ca, &ex_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_EPIC */ {&epic_pci_ca, &epic_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_SF */ {&sf_pci_ca, &sf_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_TL */ {&tl_ca, &tl_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_WD_UMASS */ {&wd_ca, &wd_cd, 0, FSTATE_STAR, ata_child_locators, 0, at_umass, ata_child_locnames},
    /* ROW_SEA0 */ {&sea_ca, &sea_cd, 0, FSTATE_NOTFOUND, sea0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_AIC0 */ {&aic_isa_ca, &aic_cd, 0, FSTATE_NOTFOUND, aic0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_AIC_ISAPNP */ {&aic_isapnp_ca, &aic_cd, 1, FSTATE_STAR, isapnp_child_locators, 0, at_isapnp,
                          isapnp_child_locnames},
    /* ROW_IHA */ {&iha_pci_ca, &iha_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_TRM */ {&trm_ca, &trm_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_EP_ISA */ {&ep_isa_ca, &ep_cd, 0, FSTATE_STAR, ep_isa_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_EP_ISAPNP */ {&ep_isapnp_ca, &ep_cd, 0, FSTATE_STAR, isapnp_child_locators, 0, at_isapnp,
                         isapnp_child_locnames},
    /* ROW_EP_PCI */ {&ep_pci_ca, &ep_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_CS0 */ {&cs_isa_ca, &cs_cd, 0, FSTATE_NOTFOUND, cs0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_SM0 */ {&sm_isa_ca, &sm_cd, 0, FSTATE_NOTFOUND, sm0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_EF0 */ {&ef_ca, &ef_cd, 0, FSTATE_NOTFOUND, ef0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_AI0 */ {&ai_ca, &ai_cd, 0, FSTATE_NOTFOUND, ef0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_IX0 */ {&ix_ca, &ix_cd, 0, FSTATE_NOTFOUND, sm0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_EL0 */ {&el_ca, &el_cd, 0, FSTATE_NOTFOUND, el0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_EG0 */ {&eg_ca, &eg_cd, 0, FSTATE_NOTFOUND, ne0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_IY0 */ {&iy_ca, &iy_cd, 0, FSTATE_NOTFOUND, iy0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_LC0 */ {&lc_isa_ca, &lc_cd, 0, FSTATE_NOTFOUND, lc0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_BHA_PCI */ {&bha_pci_ca, &bha_cd, 2, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_BHA0 */ {&bha_isa_ca, &bha_cd, 0, FSTATE_NOTFOUND, bha0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_BHA1 */ {&bha_isa_ca, &bha_cd, 1, FSTATE_NOTFOUND, bha1_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_SIP */ {&sip_ca, &sip_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_GSIP */ {&gsip_ca, &gsip_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_STE */ {&ste_ca, &ste_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_STGE */ {&stge_ca, &stge_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_TI */ {&ti_ca, &ti_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_TWE */ {&twe_ca, &twe_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_LD_TWE */ {&ld_twe_ca, &ld_cd, 0, FSTATE_STAR, twe_child_locators, 0, at_twe, twe_child_locnames},
    /* ROW_TR0 */ {&tr_isa_ca, &tr_cd, 0, FSTATE_NOTFOUND, tr0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_TR1 */ {&tr_isa_ca, &tr_cd, 1, FSTATE_NOTFOUND, tr1_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_TR_ISA */ {&tr_isa_ca, &tr_cd, 2, FSTATE_STAR, ep_isa_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_TR_ISAPNP */ {&tr_isapnp_ca, &tr_cd, 2, FSTATE_STAR, isapnp_child_locators, 0, at_isapnp,
                         isapnp_child_locnames},
    /* ROW_ATE0 */ {&ate_ca, &ate_cd, 0, FSTATE_NOTFOUND, ate0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_FMV0 */ {&fmv_ca, &fmv_cd, 0, FSTATE_NOTFOUND, ate0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_ADW */ {&adw_pci_ca, &adw_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_ADV_PCI */ {&adv_pci_ca, &adv_cd, 1, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_ADV0 */ {&adv_isa_ca, &adv_cd, 0, FSTATE_NOTFOUND, adv0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_CAC */ {&cac_pci_ca, &cac_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_LD_CAC */ {&ld_cac_ca, &ld_cd, 0, FSTATE_STAR, twe_child_locators, 0, at_cac, twe_child_locnames},
    /* ROW_MLX */ {&mlx_pci_ca, &mlx_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_LD_MLX */ {&ld_mlx_ca, &ld_cd, 0, FSTATE_STAR, twe_child_locators, 0, at_mlx, twe_child_locnames},
    /* ROW_DPT */ {&dpt_pci_ca, &dpt_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_ICP */ {&icp_pci_ca, &icp_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_LD_ICP */ {&ld_icp_ca, &ld_cd, 0, FSTATE_STAR, twe_child_locators, 0, at_icp, twe_child_locnames},
    /* ROW_ICPSP */ {&icpsp_ca, &icpsp_cd, 0, FSTATE_STAR, twe_child_locators, 0, at_icp, twe_child_locnames},
    /* ROW_AAC */ {&aac_pci_ca, &aac_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_LD_AAC */ {&ld_aac_ca, &ld_cd, 0, FSTATE_STAR, twe_child_locators, 0, at_aac, twe_child_locnames},
    /* ROW_MLY */ {&mly_ca, &mly_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_IOP */ {&iop_pci_ca, &iop_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_LD_IOP */ {&ld_iop_ca, &ld_cd, 0, FSTATE_STAR, iop_child_locators, 0, at_iop, iop_child_locnames},
    /* ROW_IOPSP */ {&iopsp_ca, &iopsp_cd, 0, FSTATE_STAR, iop_child_locators, 0, at_iop, iop_child_locnames},
    /* ROW_AN_PCI */ {&an_pci_ca, &an_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_AN_ISAPNP */ {&an_isapnp_ca, &an_cd, 0, FSTATE_STAR, isapnp_child_locators, 0, at_isapnp,
                         isapnp_child_locnames},
    /* ROW_WI_PCI */ {&wi_pci_ca, &wi_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    /* ROW_AHA0 */ {&aha_isa_ca, &aha_cd, 0, FSTATE_NOTFOUND, aha0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_AHA1 */ {&aha_isa_ca, &aha_cd, 1, FSTATE_NOTFOUND, aha1_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_UHA0 */ {&uha_isa_ca, &uha_cd, 0, FSTATE_NOTFOUND, uha0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_UHA1 */ {&uha_isa_ca, &uha_cd, 1, FSTATE_NOTFOUND, uha1_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_WDS0 */ {&wds_ca, &wds_cd, 0, FSTATE_NOTFOUND, wds0_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_WDS1 */ {&wds_ca, &wds_cd, 1, FSTATE_NOTFOUND, wds1_locators, 0, at_isa0, isa_child_locnames},
    /* ROW_FPA */ {&fpa_ca, &fpa_cd, 0, FSTATE_STAR, pci_child_locators, 0, at_pci, pci_child_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};

constinit const int16_t config_root_table[] = {ROW_MAINBUS0, -1};
