// The ATA controller channel core: controller and channel records, the transfer queue, the
// command engine and the register writers shared by the disk path and the bus front ends.
//
// Rules:
// - The queue, the channel flags and every transfer change at IPL_BIO: wdcintr runs in the
//   controller's interrupt, the watchdog raises the level itself, submitters raise it.
// - Probe and attach run during configuration with polled commands; register sequences
//   busy-wait with delay and never sleep.
// - Only the transfer at the head of a queue runs; it owns its channel until it frees itself.
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"
#include "core/callout.h"
#include "core/lib/queue.h"
#include "core/subr_autoconf.h"
#include "dev/ata/atavar.h"

struct buf;
struct pool;
struct scsipi_channel;
struct wdc_channel;
struct wdc_xfer;

// Controller capabilities.
enum : int {
    WDC_CAP_DATA16 = 0x0001, WDC_CAP_DATA32 = 0x0002, WDC_CAP_MODE = 0x0004,
    WDC_CAP_DMA = 0x0008, WDC_CAP_UDMA = 0x0010, WDC_CAP_HWLOCK = 0x0020,
    WDC_CAP_ATA_NOSTREAM = 0x0040, WDC_CAP_ATAPI_NOSTREAM = 0x0080,
    WDC_CAP_SINGLE_RESET = 0x0100, WDC_CAP_PREATA = 0x0200, WDC_CAP_IRQACK = 0x0400,
    WDC_CAP_SINGLE_DRIVE = 0x0800, WDC_CAP_NOIRQ = 0x1000, WDC_CAP_SELECT = 0x2000,
};
enum : int { WDC_DMA_READ = 0x01 };
enum : int { WDC_DMAST_NOIRQ = 0x01, WDC_DMAST_ERR = 0x02, WDC_DMAST_UNDER = 0x04 };

// One controller; the bus front end embeds it first in its own record.
struct wdc_softc {
    device sc_dev;
    int cap;
    uint8_t PIO_cap, DMA_cap, UDMA_cap;
    int nchannels;
    wdc_channel** channels;
    // The ATAPI adapter's reference count and enable hook count the users of the controller.
    int sc_refcnt;
    int (*sc_enable)(device* dev, int on);
    void* dma_arg;
    int (*dma_init)(void* arg, int channel, int drive, void* data, uint32_t len, int flags);
    void (*dma_start)(void* arg, int channel, int drive);
    int (*dma_finish)(void* arg, int channel, int drive, int force);
    int dma_status;
    int (*claim_hw)(wdc_channel* chp, int maysleep);
    void (*free_hw)(wdc_channel* chp);
    void (*set_modes)(wdc_channel* chp);
    void (*select)(wdc_channel* chp, int drive);
    void (*irqack)(wdc_channel* chp);
};

// Channel flags.
enum : int { CHF_ACTIVE = 0x01, CHF_IRQ_WAIT = 0x10, CHF_DMA_WAIT = 0x20 };

struct wdc_channel;
struct channel_queue;

struct wdc_channel {
    callout ch_callout;                    // the channel's watchdog
    int channel;                           // 0 primary, 1 secondary
    wdc_softc* wdc;                        // null during an ISA match
    bus_space_tag cmd_iot;
    bus_space_handle cmd_ioh;
    bus_space_tag ctl_iot;
    bus_space_handle ctl_ioh;
    bus_space_tag data32iot;
    bus_space_handle data32ioh;
    int ch_flags;
    uint8_t ch_status;                     // status register as last read by wdcwait
    uint8_t ch_error;                      // error register then (0 unless the error bit)
    ata_drive_data ch_drive[2];
    device* atapibus;
    channel_queue* ch_queue;
};

// Transfer flags.
enum : int {
    XF_ATAPI = 0x01, XF_TIMEDOUT = 0x02, XF_POLL = 0x04, XF_DMA = 0x08, XF_NODMA = 0x20,
    XF_DUMP = 0x40,                        // crash dump: discards whatever is still queued
};

struct wdc_xfer {
    int c_flags;
    wdc_channel* c_chp;
    uint8_t c_drive;
    void* cmd;                             // wdc_command, ata_bio_request or ATAPI request
    void* c_databuf;
    int c_bcount;
    int c_skip;
    int c_dscpoll;
    list_link<wdc_xfer> c_xferchain;
    void (*c_start)(wdc_channel* chp, wdc_xfer* xfer);
    int (*c_intr)(wdc_channel* chp, wdc_xfer* xfer, int irq);
    void (*c_kill_xfer)(wdc_channel* chp, wdc_xfer* xfer);
};

// The transfer queue of one channel, or of the channels that cannot work at once: first in,
// first out.
struct channel_queue {
    tailq_head<wdc_xfer, &wdc_xfer::c_xferchain> sc_xfer;
};
static_assert(sizeof(channel_queue) == 8);

extern int wdcdebug_mask;
extern const ata_bustype wdc_ata_bustype;

// ---- Channel core (wdc.cc).
int wdcprobe(wdc_channel* chp);
void wdcattach(wdc_channel* chp);
int wdcreset(wdc_channel* chp, int verbose);
int __wdcwait_reset(wdc_channel* chp, int drv_mask);
int wdcwait(wdc_channel* chp, int mask, int bits, int timeout);
void wdc_reset_channel(ata_drive_data* drvp);
void wdc_probe_caps(ata_drive_data* drvp);
int wdc_downgrade_mode(ata_drive_data* drvp);
void wdc_print_modes(wdc_channel* chp);
[[nodiscard]] int wdc_addref(wdc_channel* chp);
void wdc_delref(wdc_channel* chp);
[[nodiscard]] int wdcactivate(device* self, int act);
[[nodiscard]] int wdcdetach(device* self, int flags);
int wdprint(void* aux, const char* pnp);
// Selects a drive: the controller's select hook first, then the drive/head register.
void wdc_select(wdc_channel* chp, int drive, uint8_t sdh);

// ---- Transfer queue and commands (wdc_xfer.cc).
// "wdcspl": the transfer records; set up by the first channel attach (later calls do nothing).
extern pool wdc_xfer_pool;
void wdc_xfer_pool_init();
wdc_xfer* wdc_get_xfer(int flags);
enum : int { WDC_NOSLEEP = 0x01, WDC_CANSLEEP = 0x00 };
void wdc_free_xfer(wdc_channel* chp, wdc_xfer* xfer);
void wdc_exec_xfer(wdc_channel* chp, wdc_xfer* xfer);
void wdcstart(wdc_channel* chp);
void wdcrestart(void* v);
int wdcintr(void* arg);
void wdctimeout(void* arg);
// Arms the channel watchdog for `ms` milliseconds, rounded up to ticks, at least one second.
void wdc_arm_watchdog(wdc_channel* chp, int ms);
int wdc_dmawait(wdc_channel* chp, wdc_xfer* xfer, int timeout);
void wdc_kill_pending(wdc_channel* chp);
int wdc_exec_command(ata_drive_data* drvp, wdc_command* cmd);
void wdccommand(wdc_channel* chp, uint8_t drive, uint8_t command, uint16_t cylin, uint8_t head,
                uint8_t sector, uint8_t count, uint8_t precomp);
void wdccommandext(wdc_channel* chp, uint8_t drive, uint8_t command, uint64_t blkno, uint16_t count);
void wdccommandshort(wdc_channel* chp, int drive, int command);
void __wdcerror(wdc_channel* chp, const char* msg);
void wdcbit_bucket(wdc_channel* chp, int size);
// PIO data: 32-bit words through the 32-bit handle with DRV_CAP32 (then 16-bit words for the
// rest), else 16-bit words.
void wdc_pio_read(wdc_channel* chp, const ata_drive_data* drvp, void* buf, int len);
void wdc_pio_write(wdc_channel* chp, const ata_drive_data* drvp, const void* buf, int len);

// ---- Disk transfers (ata_wdc.cc).
int wdc_ata_bio(ata_drive_data* drvp, ata_bio_request* req);
int wdc_ata_addref(ata_drive_data* drvp);
void wdc_ata_delref(ata_drive_data* drvp);
void wdc_ata_kill_pending(ata_drive_data* drvp);
int wdc_ata_err(ata_drive_data* drvp, ata_bio_request* req);

// ---- IDENTIFY and modes (ata.cc).
int wdc_ata_get_parms(ata_drive_data* drvp, uint16_t flags, ata_params* prms);
int wdc_ata_set_mode(ata_drive_data* drvp, uint8_t mode, uint16_t flags);
void ata_dma_error(ata_drive_data* drvp);

// ---- ATAPI drives on the channel (atapi_wdc.cc): the channel as a host adapter of the
// SCSI/ATAPI mid-layer, with its ATAPI bus.
void wdc_atapibus_attach(wdc_channel* chp);
// Clamps a transfer to 64 KB, then to the default limit.
void wdc_atapi_minphys(buf* bp);
// Polled: resets the packet drive and reads its IDENTIFY PACKET DEVICE; 0 or -1.
int wdc_atapi_get_params(scsipi_channel* chan, int drive, int flags, ata_params* id);
