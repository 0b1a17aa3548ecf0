// adw: AdvanSys wide SCSI host adapters (ASB-3940UW-00, ASB-3940U2W-00, ASB-3940U3W-00 on
// the ASC-3550, ASC-38C0800 and ASC-38C1600 chips). The host half (adw.cc) owns the control
// area of CCBs and the carrier memory, builds request blocks from the mid-layer's transfers
// and ends them; the wide library (adwlib.cc, adwlib_intr.cc) reads the EEPROM, loads the
// microcode, starts the chip, and passes request blocks to the microcode through two carrier
// queues. A PCI front end (adw_pci.cc) sets the chip type, calls adw_init, establishes
// adw_intr at IPL_BIO and calls adw_attach.
//
// Rules:
// - CCB lists, the carrier lists and the outstanding count change only at IPL_BIO.
// - A CCB is free, or allocated: waiting (briefly) or pending (its request with the chip).
// - Carrier addresses, request pointers and counts the chip hands back are checked before
//   they are used; a completion naming something that is not ours is reported and skipped.
// - Without a microcode image for its chip the adapter is not attached.
#pragma once

#include <cstdint>

#include "arch/i386/bus_dma.h"
#include "arch/i386/bus_space.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/adwlibreg.h"

struct intr_handler;
struct buf;

// ---- Scatter/gather blocks: 128 bytes, chained.
constexpr int ADW_NO_OF_SG_PER_BLOCK = 15;
constexpr int ADW_NUM_SG_BLOCK = 17;
struct adw_sg_entry {
    uint32_t sg_addr;
    uint32_t sg_count;
};
struct adw_sg_block {
    uint8_t reserved1, reserved2, reserved3;
    uint8_t sg_cnt;                        // entries in this block
    uint32_t sg_ptr;                       // the next block's bus address; 0 on the last
    adw_sg_entry sg_list[ADW_NO_OF_SG_PER_BLOCK];
};
static_assert(size_is<adw_sg_block, 128>());

// ---- CCBs: 63 in the control area, whose last word holds the carrier array's address.
constexpr int ADW_MAX_CCB = 63;
constexpr uint32_t ADW_MAXPHYS = 1040384;  // 254 pages
constexpr int ADW_MAX_SEGS = 255;
enum : int { ADW_CCB_ALLOC = 0x01, ADW_CCB_ABORTING = 0x02, ADW_CCB_ABORTED = 0x04 };

struct adw_ccb {                           // fields in this order
    adw_request scsiq;                     // first: its bus address is the CCB's
    adw_sg_block sg_block[ADW_NUM_SG_BLOCK];
    uint8_t scsi_sense[32];
    list_link<adw_ccb> chain;              // free, waiting or pending list
    adw_ccb* nexthash;
    uint32_t hashkey;                      // the CCB's bus address
    scsipi_xfer* xs;
    int flags;                             // ADW_CCB_*
    int timeout;                           // ms
    bus_dmamap_t dmamap_xfer;
};
static_assert(size_is<adw_ccb, 2308>() && offsetof(adw_ccb, sg_block) == 68 && offsetof(adw_ccb, scsi_sense) == 2244);
using adw_ccb_list = tailq_head<adw_ccb, &adw_ccb::chain>;

struct adw_control {
    adw_ccb ccbs[ADW_MAX_CCB];
    adw_carrier* carriers;                 // the carrier array's kernel address
};
static_assert(size_is<adw_control, 145408>());

constexpr int ADW_CCB_HASH_SIZE = 32;
constexpr int ADW_CCB_HASH_SHIFT = 9;
constexpr uint32_t adw_ccb_hash(uint32_t addr) { return (addr >> ADW_CCB_HASH_SHIFT) & (ADW_CCB_HASH_SIZE - 1); }

struct adw_softc;
using adw_isr_callback_t = void (*)(adw_softc* sc, adw_request* req);
using adw_async_callback_t = void (*)(adw_softc* sc, uint8_t code);

struct adw_softc {                         // host part, then the library's fields, in order
    device sc_dev;
    bus_space_tag sc_iot;
    bus_space_handle sc_ioh;
    bus_dma_tag* sc_dmat;
    bus_dmamap_t sc_dmamap_control;        // the control area's one segment
    bus_dmamap_t sc_dmamap_carrier;        // the carrier area's one segment
    intr_handler* sc_ih;
    adw_control* sc_control;
    adw_ccb* sc_ccbhash[ADW_CCB_HASH_SIZE];
    adw_ccb_list sc_free_ccb, sc_waiting_ccb, sc_pending_ccb;
    scsipi_adapter sc_adapter;
    scsipi_channel sc_channel;
    adw_isr_callback_t isr_callback;       // a finished request block
    adw_async_callback_t async_callback;   // a microcode event
    // ---- The library's fields.
    uint16_t bios_ctrl;
    uint16_t wdtr_able;                    // wide-negotiation targets
    uint16_t sdtr_able;                    // synchronous-negotiation targets
    uint16_t ultra_able;                   // ASC-3550
    uint16_t sdtr_speed1, sdtr_speed2, sdtr_speed3, sdtr_speed4;   // 4 bits per target
    uint16_t tagqng_able;
    uint16_t ppr_able;                     // ASC-38C1600
    uint16_t start_motor;
    uint8_t max_dvc_qng;                   // commands per device
    uint8_t scsi_reset_wait;               // seconds
    uint8_t max_host_qng;
    uint8_t chip_type;                     // ADW_CHIP_*, set by the front end
    uint16_t no_scam;                      // SCAM tolerance
    uint8_t chip_scsi_id;                  // 0-15
    uint32_t carr_pending_cnt;             // requests outstanding on carriers
    adw_carrier* carr_freelist;
    adw_carrier* icq_sp;                   // the command queue's stopper
    adw_carrier* irq_sp;                   // the response queue's head
    // Configuration.
    uint16_t disc_enable;
    uint16_t chip_version;
    uint8_t termination;                   // ADW_TERM_*; 0 automatic
    uint16_t spare1, spare2;
    uint16_t control_flag;                 // bit 0: ignore DMA parity errors (set by the front end)
    uint16_t mcode_date;
    uint16_t mcode_version;
    uint16_t pci_slot_info;                // non-zero for a second PCI function
    uint16_t serial1, serial2, serial3;
    // Wide/sync renegotiation notes of the transfer-settings print, kept between calls.
    bool print_wdtr_reneg, print_sdtr_reneg;
};

// ---- adw.cc: the host half.
// Signature, chip reset and EEPROM configuration; 0, or 1 with its message printed.
[[nodiscard]] int adw_init(adw_softc* sc);
// Control area, CCBs, carriers, chip start-up and the bus below; 0, or 1 with everything it
// took released.
[[nodiscard]] int adw_attach(adw_softc* sc);
int adw_intr(void* arg);
void adw_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg);
void adw_minphys(buf* bp);
adw_ccb* adw_ccb_phys_kv(adw_softc* sc, uint32_t busaddr);
void adw_timeout(void* arg);

// ---- adwlib.cc: EEPROM, microcode and start-up.
[[nodiscard]] int adwlib_init_from_eeprom(adw_softc* sc);   // the EEPROM warning bits
[[nodiscard]] int adwlib_init_driver(adw_softc* sc);        // 0 or ADW_ERR_* / ADW_WARN_*
void adwlib_reset_chip(bus_space_tag iot, bus_space_handle ioh);
[[nodiscard]] int adwlib_reset_and_reinit(adw_softc* sc);   // 1 when the chip runs again
// The 30 configuration words read, summing words 0-20 (the returned sum).
uint16_t adwlib_eeprom_read_config(bus_space_tag iot, bus_space_handle ioh, uint16_t* cfg);
void adwlib_eeprom_write_config(bus_space_tag iot, bus_space_handle ioh, uint16_t* cfg);
// Expands `mc` into local RAM of `ram_bytes` bytes and checks its sum; 0, or
// ADW_ERR_MCODE_CHKSUM for a wrong sum or an image that does not expand within its bounds.
[[nodiscard]] int adwlib_load_microcode(bus_space_tag iot, bus_space_handle ioh, const adw_mcode& mc, uint32_t ram_bytes);
// The microcode image of a chip type, or null when none is available.
const adw_mcode* adwlib_mcode_for(uint8_t chip_type);
uint16_t adwlib_read_word_lram(bus_space_tag iot, bus_space_handle ioh, uint16_t addr);
void adwlib_write_word_lram(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, uint16_t v);
uint8_t adwlib_read_byte_lram(bus_space_tag iot, bus_space_handle ioh, uint16_t addr);
void adwlib_write_byte_lram(bus_space_tag iot, bus_space_handle ioh, uint16_t addr, uint8_t v);

// ---- adwlib_intr.cc: carriers, requests and the interrupt service.
// 1 queued, 0 busy (no free carrier), -1 invalid target or not one of our CCBs.
int adwlib_exec_request(adw_softc* sc, adw_request* req);
int adwlib_isr(adw_softc* sc);             // 1 when the chip had an interrupt
int adwlib_send_idle_cmd(adw_softc* sc, uint16_t cmd, uint32_t param);   // status, or -1
int adwlib_reset_scsi_bus(adw_softc* sc);  // 1 on success, else the failing status
// Carriers zeroed and chained; the free-list head (carrier 252).
adw_carrier* adwlib_init_carriers(bus_dmamap_t map, adw_carrier* carriers);
void adwlib_inquiry_done(adw_softc* sc, adw_request* req);
// The carrier a bus address names (flags ignored), or null when it is outside the area.
adw_carrier* adwlib_carrier_kva(adw_softc* sc, uint32_t busaddr);

// ---- adw_pci.cc
extern const cfattach adw_pci_ca;
extern cfdriver adw_cd;
int adw_pci_match(device* parent, cfdata* cf, void* aux);
void adw_pci_attach(device* parent, device* self, void* aux);
