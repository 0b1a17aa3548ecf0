// adv: AdvanSys ASC (narrow) SCSI host adapters. Two halves share one record:
// - the chip library (advlib.cc, advlib_queue.cc): register and local-RAM access, the EEPROM
//   configuration, the start-up with the microcode load, the queue blocks that carry commands
//   to the microcode, the interrupt service, aborts and bus resets;
// - the host driver (adv.cc): CCBs in DMA memory, the storage framework's request entry,
//   completions from the library's callback, time-outs.
// Front ends (adv_pci.cc, adv_isa.cc) fill the record's bus fields, call adv_init, establish
// adv_intr and call adv_attach.
//
// Rules:
// - The library and the CCB lists are used at IPL_BIO; the library's waits poll with delay().
// - A CCB is free, waiting (on the waiting list), or in the chip; a completion, an abort found
//   in the chip, a failed DMA load or a bus reset ends it.
// - An attach whose chip cannot be brought up (no signature, no microcode, a bad load) prints
//   its message and leaves the adapter unattached: the system goes on without it.
// - After a bus reset the chip reports nothing for the commands it held: the driver ends them
//   itself.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/advlibreg.h"

struct buf;
struct intr_handler;

constexpr int ASC_MAX_TID = 7;
constexpr int ASC_MAX_SG_LIST = 50;
constexpr int ASC_MAX_QNO = 0xf8;
constexpr int ASC_MIN_TOTAL_QNG = 9;
constexpr int ASC_MAX_TOTAL_QNG = 240;
constexpr int ASC_MIN_TAG_Q_PER_DVC = 4;

// ---- What the host hands the library.
struct asc_sg_entry {
    uint32_t addr;
    uint32_t bytes;
};
struct asc_sg_table {                      // the SG head
    uint16_t entry_cnt;
    uint16_t queue_cnt;
    uint16_t entry_to_copy;
    uint16_t res;
    asc_sg_entry sg_list[ASC_MAX_SG_LIST];
};

struct asc_request {                       // fields in this order
    uint8_t status;
    uint8_t q_no;                          // set by the library
    uint8_t cntl;                          // ASC_QC_*
    uint8_t sg_queue_cnt;
    uint8_t target_id;                     // the target as a bit
    uint8_t target_lun;
    uint32_t data_addr;
    uint32_t data_cnt;
    uint32_t sense_addr;
    uint8_t sense_len;
    uint8_t extra_bytes;
    uint32_t ccb_ptr;                      // the CCB's bus address, returned at completion
    uint8_t target_ix;                     // LUN * 8 + target
    uint8_t flag;
    uint8_t cdb_len;
    uint8_t tag_code;
    uint16_t vm_id;
    const uint8_t* cdbptr;
    asc_sg_table* sg_head;                 // none for a plain request
};

struct asc_done_info {
    uint32_t ccb_ptr;
    uint8_t target_ix;
    uint8_t flag;
    uint8_t cdb_len;
    uint8_t tag_code;
    uint16_t vm_id;
    uint8_t done_stat;                     // ASC_QD_*
    uint8_t host_stat;                     // ASC_QHSTA_*
    uint8_t scsi_stat;
    uint8_t byte35;
    uint8_t q_status;
    uint8_t q_no;
    uint8_t cntl;
    uint8_t sense_len;
    uint8_t extra_bytes;
    uint32_t remain_bytes;
};

// ---- The host's CCBs.
constexpr int ADV_MAX_CCBS = 32;
constexpr uint32_t ADV_MAXPHYS = 200704;
constexpr int ADV_OVERRUN_BSIZE = 0x40;
constexpr uint32_t ADV_OVERRUN_AREA = 72;
constexpr int ADV_CCB_HASH_SIZE = 32;
constexpr int ADV_CCB_HASH_SHIFT = 9;
constexpr uint32_t adv_ccb_hash(uint32_t addr) { return (addr >> ADV_CCB_HASH_SHIFT) & (ADV_CCB_HASH_SIZE - 1); }

struct adv_ccb {
    asc_sg_table sghead;                   // first: what the chip reads
    asc_request scsiq;
    uint8_t sense[32];
    callout ccb_watchdog;
    list_link<adv_ccb> link;               // free or waiting list
    adv_ccb* nexthash;
    uint32_t hashkey;                      // the CCB's bus address
    scsipi_xfer* xs;
    int flags;                             // ADV_CCB_*
    int timeout;                           // ms
    bus_dmamap_t dmamap_xfer;
};
enum : int {
    ADV_CCB_ALLOC = 0x01, ADV_CCB_ABORT = 0x02,
    ADV_CCB_IN_CHIP = 0x04,                // queued to the microcode and not ended since
    ADV_CCB_WATCHDOG = 0x10,
};
using adv_ccb_list = tailq_head<adv_ccb, &adv_ccb::link>;

struct adv_control {
    adv_ccb ccbs[ADV_MAX_CCBS];
    uint8_t overrun_buf[ADV_OVERRUN_AREA];
};
constexpr uint32_t ADV_CCBS_SIZE = sizeof(adv_ccb) * ADV_MAX_CCBS;

struct adv_softc;
using asc_isr_callback = void (*)(adv_softc*, asc_done_info*);

struct adv_softc {
    device sc_dev;
    device* sc_child;                      // the scsibus
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap_control;
    intr_handler* sc_ih;
    adv_control* sc_control;
    bus_dma_segment sc_control_seg;
    int sc_control_nsegs;
    adv_ccb* sc_ccbhash[ADV_CCB_HASH_SIZE];
    adv_ccb_list sc_free_ccb, sc_waiting_ccb;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    uint16_t sc_reqcnt[ASC_MAX_TID + 1];

    // ---- The library's part.
    uint16_t bus_type;                     // ASC_IS_*
    uint8_t chip_version;
    uint16_t pci_device_id;
    uint8_t bug_fix_cntl;                  // ASC_BUG_FIX_*
    uint32_t max_dma_count;
    uint8_t max_total_qng;
    uint8_t cur_total_qng;
    uint8_t last_q_shortage;
    uint8_t scsi_reset_wait;               // seconds
    uint8_t max_tag_qng[ASC_MAX_TID + 1];
    uint8_t cur_dvc_qng[ASC_MAX_TID + 1];
    uint8_t max_dvc_qng[ASC_MAX_TID + 1];
    const uint8_t* sdtr_period_tbl;
    uint8_t max_sdtr_index;
    uint8_t host_init_sdtr_index;
    uint8_t init_sdtr;                     // negotiation configured (from the EEPROM)
    uint8_t sdtr_enable;                   // initial synchronous negotiation wanted
    uint8_t sdtr_done;
    uint8_t disc_enable;
    uint8_t cmd_qng_enabled;
    uint8_t use_tagged_qng;
    uint8_t can_tagged_qng;
    uint8_t unit_not_ready;
    uint8_t queue_full_or_busy;
    uint8_t pci_fix_asyn_xfer;
    uint8_t pci_fix_asyn_xfer_always;
    uint16_t dvc_cntl;                     // the EEPROM's control word
    uint8_t irq_no;
    uint8_t isa_dma_channel;
    uint8_t isa_dma_speed;
    uint8_t chip_scsi_id;
    uint32_t overrun_buf;                  // bus address
    uint8_t sdtr_data[ASC_MAX_TID + 1];    // recorded synchronous data per target
    asc_isr_callback isr_callback;
};
enum : uint8_t { ASC_BUG_FIX_IF_NOT_DWB = 0x01, ASC_BUG_FIX_ASYN_USE_SYN = 0x02 };

// The EEPROM configuration block (16 words), as bytes.
struct asceep_config {
    uint16_t cfg_lsw;
    uint16_t cfg_msw;
    uint8_t init_sdtr;
    uint8_t disc_enable;
    uint8_t use_cmd_qng;
    uint8_t start_motor;
    uint8_t max_total_qng;
    uint8_t max_tag_qng;
    uint8_t bios_scan;
    uint8_t power_up_wait;
    uint8_t no_scam;
    uint8_t chip_scsi_id_dma_speed;        // bits 0-2 id, bit 3 rewrite mark, bits 4-7 DMA speed
    uint8_t adapter_info[14];
    uint16_t cntl;
    uint16_t chksum;
};
static_assert(sizeof(asceep_config) == 2 * ASC_EEP_CFG_WORDS);

// ---- The microcode image the library loads (advmcode.cc). Empty as shipped: the chip
// maker's image is not part of this system. Tests put a synthetic one here.
struct asc_mcode {
    const uint8_t* image;
    uint16_t size;                         // bytes
    uint32_t chksum;                       // sum of the image's 16-bit little-endian words
};
extern asc_mcode asc_mcode_image;
constexpr uint16_t ASC_MCODE_SHIPPED_SIZE = 0x08fe;
constexpr uint32_t ASC_MCODE_SHIPPED_CHKSUM = 0x012B5442;

// ---- Chip library, registers and start-up (advlib.cc). IPL_BIO or autoconfiguration.
int AscFindSignature(bus_space_tag iot, bus_space_handle ioh);
void AscInitDefaults(adv_softc* sc);
int AscConfigFromEeprom(adv_softc* sc);
int AscApplyConfig(adv_softc* sc);
int AscBringUpChip(adv_softc* sc);
int AscReadChipIrq(bus_space_tag iot, bus_space_handle ioh, uint16_t bus_type);
int AscReadIsaDmaChannel(bus_space_tag iot, bus_space_handle ioh);
void AscDisableHostInterrupt(bus_space_tag iot, bus_space_handle ioh);
void AscEnableHostInterrupt(bus_space_tag iot, bus_space_handle ioh);
bool AscSetTargetSync(bus_space_tag iot, bus_space_handle ioh, uint8_t data, int id);
// The running-chip form: the RISC halted around the load, then started.
void AscSetRunChipSynRegAtID(adv_softc* sc, uint8_t data, int id);
bool AscStartChip(bus_space_tag iot, bus_space_handle ioh);
bool AscStopChip(bus_space_tag iot, bus_space_handle ioh);
bool AscIsChipHalted(bus_space_tag iot, bus_space_handle ioh);
bool AscResetChipAndScsiBus(bus_space_tag iot, bus_space_handle ioh);
bool AscSetPCAddr(bus_space_tag iot, bus_space_handle ioh, uint16_t addr);
void AscWaitSeconds(int seconds);
// The microcode copied to local RAM at 0, its sums stored; 0, or 2 when the loaded words do
// not add up to `chksum`.
int AscLoadMicroCode(bus_space_tag iot, bus_space_handle ioh, const uint8_t* image, uint16_t size, uint32_t chksum);

// Local RAM.
uint8_t AscReadLramByte(bus_space_tag iot, bus_space_handle ioh, uint16_t addr);
uint16_t AscReadLramWord(bus_space_tag iot, bus_space_handle ioh, uint16_t addr);
uint32_t AscReadLramDWord(bus_space_tag iot, bus_space_handle ioh, uint16_t addr);
void AscWriteLramByte(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, uint8_t v);
void AscWriteLramWord(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, uint16_t v);
void AscWriteLramDWord(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, uint32_t v);
void AscMemWordSetLram(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, uint16_t v, int words);
void AscMemWordCopyToLram(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, const uint16_t* src, int words);
void AscMemWordCopyFromLram(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, uint16_t* dst, int words);
void AscMemDWordCopyToLram(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, const uint32_t* src, int dwords);
uint32_t AscMemSumLramWord(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, int words);

// EEPROM.
uint16_t AscReadEEPWord(bus_space_tag iot, bus_space_handle ioh, uint8_t addr);
uint16_t AscWriteEEPWord(bus_space_tag iot, bus_space_handle ioh, uint8_t addr, uint16_t v);
uint16_t AscGetEEPConfig(bus_space_tag iot, bus_space_handle ioh, asceep_config* cfg);
int AscSetEEPConfig(bus_space_tag iot, bus_space_handle ioh, asceep_config* cfg);

// ---- Chip library, queues and interrupt service (advlib_queue.cc). IPL_BIO.
void AscInitQueueBlocks(adv_softc* sc);    // the blocks linked into the free list and heads
void AscInitQueueVars(adv_softc* sc);      // the microcode's queue variables
int AscExeScsiQueue(adv_softc* sc, asc_request* scsiq);
int AscIsr(adv_softc* sc);
int AscIsrQDone(adv_softc* sc);
int AscAbortCommand(adv_softc* sc, uint32_t ccb);
int AscResetScsiBus(adv_softc* sc);
// Aborts the target's commands and sends it a BUS DEVICE RESET (no caller in the driver).
int AscResetTarget(adv_softc* sc, uint8_t target_ix);
void AscApplyInquiry(adv_softc* sc, int tid, const uint8_t* inq);
int AscCountFreeQueues(adv_softc* sc, int n);
bool AscStopQueueExe(bus_space_tag iot, bus_space_handle ioh);
void AscStartQueueExe(bus_space_tag iot, bus_space_handle ioh);
void AscCleanUpBusyQueue(bus_space_tag iot, bus_space_handle ioh);

// ---- Host driver (adv.cc).
int adv_init(adv_softc* sc);
// 0 when attached; otherwise the message is printed, the chip left halted with its
// interrupt off, and nothing of the attach kept.
int adv_attach(adv_softc* sc);
int adv_detach(adv_softc* sc, int flags);
int adv_intr(void* arg);
void adv_scsi_cmd(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void adv_minphys(buf* bp);
adv_ccb* adv_ccb_phys_kv(adv_softc* sc, uint32_t addr);
void adv_timeout(void* arg);
int adv_poll(adv_softc* sc, scsipi_xfer* xs, int count);

// ---- Front ends.
extern cfdriver adv_cd;
extern const cfattach adv_pci_ca, adv_isa_ca;
int adv_pci_match(device* parent, cfdata* cf, void* aux);
void adv_pci_attach(device* parent, device* self, void* aux);
int adv_isa_match(device* parent, cfdata* cf, void* aux);
void adv_isa_attach(device* parent, device* self, void* aux);
constexpr uint16_t PCI_VENDOR_ADVSYS = 0x10cd;
constexpr uint16_t PCI_PRODUCT_ADVSYS_1200A = 0x1100, PCI_PRODUCT_ADVSYS_1200B = 0x1200,
                   PCI_PRODUCT_ADVSYS_ULTRA = 0x1300;
// The ports an ISA row with a wildcard port is probed at, in order.
extern const uint16_t adv_isa_ioports[11];
