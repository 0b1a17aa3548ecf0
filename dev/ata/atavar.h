// What an ATA disk driver and its controller share: the per-drive record, the attach
// arguments, the disk request and plain-command records, and the bus-type operation table.
//
// Rules:
// - Drive records and requests change at IPL_BIO (the controller's completion runs there).
// - A request or command record belongs to its submitter and must stay valid until done.
#pragma once

#include <cstdint>

#include "dev/ata/atareg.h"

struct device;
struct disklabel;
struct wdc_channel;

// Drive flags.
enum : uint16_t {
    DRV_ATA = 0x0001, DRV_ATAPI = 0x0002, DRV_OLD = 0x0004, DRV_CAP32 = 0x0008,
    DRV_DMA = 0x0010, DRV_UDMA = 0x0020, DRV_MODE = 0x0040, DRV_RESET = 0x0080,
    DRV_DMAERR = 0x0100, DRV_ATAPIST = 0x0100,
};

// One drive position of a channel.
struct ata_drive_data {
    uint8_t drive;                         // 0 or 1
    int8_t ata_vers;                       // 0 unknown, -1 no IDENTIFY, 2 or 4
    uint16_t drive_flags;
    uint8_t PIO_mode, DMA_mode, UDMA_mode;
    uint8_t PIO_cap, DMA_cap, UDMA_cap;    // best modes found at attach
    uint8_t state;                         // set-up state; 0 = set up again first
    uint8_t n_dmaerrs;                     // starts at 3
    uint32_t n_xfers;                      // DMA transfers, stops at 4001
    device* drv_softc;                     // attached child, or null
    wdc_channel* chnl_softc;
};

// Disk set-up states (drive state byte).
enum : uint8_t {
    RESET = 0, RECAL = 1, RECAL_WAIT = 2, PIOMODE = 3, PIOMODE_WAIT = 4, DMAMODE = 5,
    DMAMODE_WAIT = 6, GEOMETRY = 7, GEOMETRY_WAIT = 8, SETMULTI = 9, SETMULTI_WAIT = 10,
    READY = 11,
};

// The sector size of every ATA disk here, as IDENTIFY gives it: transfers are sized and
// placed by it, never by a label's sector size.
constexpr int ATA_SECSIZE = 512;

// A disk transfer request. The disk driver hands over only requests the drive can address:
// without ABIO_LBA48 they end below 2^28, and without ABIO_LBA the label's geometry has
// 1-16 tracks of 1-255 sectors.
enum : uint16_t {
    ABIO_POLL = 0x02, ABIO_DONE = 0x04, ABIO_SINGLE = 0x08, ABIO_LBA = 0x10, ABIO_READ = 0x20,
    ABIO_CORR = 0x40, ABIO_LBA48 = 0x80,
    ABIO_DUMP = 0x100,                     // crash dump: transfers still queued are discarded
};
enum : int { ABE_NONE = 0, ABE_ERROR = 1, ABE_FAULT = 2, ABE_DMA = 3, ABE_TIMEOUT = 4, ABE_NODEV = 5 };
constexpr int NBADSECT = 127;

struct ata_bio_request {
    uint16_t flags;
    int multi;                             // sectors per block in multiple mode
    disklabel* lp;
    int32_t blkno;                         // next absolute sector
    int blkdone;
    int nblks, nbytes;                     // current data block
    int bcount;                            // bytes left; on completion not done
    char* databuf;
    int error;
    uint8_t r_error;                       // error register for ABE_ERROR
    int32_t badsect[NBADSECT];             // ended by -1
};

// A plain ATA command.
enum : uint16_t {
    CMDF_READ = 0x0001, CMDF_WRITE = 0x0002, CMDF_WAIT = 0x0008, CMDF_POLL = 0x0010,
    CMDF_DONE = 0x0020, CMDF_XFDONE = 0x0040, CMDF_ERROR = 0x0080, CMDF_TIMEOUT = 0x0100,
    CMDF_DF = 0x0200, CMDF_READREG = 0x0400,
};
struct wdc_command {
    uint8_t r_command;
    uint8_t r_head;
    uint16_t r_cyl;
    uint8_t r_sector;
    uint8_t r_count;
    uint8_t r_precomp;                     // features; on read-back the error register
    uint8_t r_st_bmask;                    // ready mask
    uint8_t r_st_pmask;                    // completion mask
    uint8_t r_error;
    uint16_t flags;
    int timeout;                           // ms
    void* data;
    int bcount;
    void (*callback)(void*);
    void* callback_arg;
};

// Results of ata_bio and ata_exec_command, and of the parameter and mode calls.
enum : int { ATA_R_COMPLETE = 1, ATA_R_QUEUED = 2, ATA_R_AGAIN = 3 };
enum : int { GP_OK = 0, GP_ERR = 1, GP_AGAIN = 2 };
enum : int { ATAERR_NONE = 0, ATAERR_FATAL = 2 };
constexpr int SCSIPI_BUSTYPE_ATA = 2;

// How a disk driver reaches its controller; slots in this order.
struct ata_bustype {
    int bustype_type;
    int (*ata_bio)(ata_drive_data* drvp, ata_bio_request* req);
    void (*ata_reset_channel)(ata_drive_data* drvp);
    int (*ata_exec_command)(ata_drive_data* drvp, wdc_command* cmd);
    int (*ata_get_params)(ata_drive_data* drvp, uint16_t flags, ata_params* prms);
    int (*ata_addref)(ata_drive_data* drvp);
    void (*ata_delref)(ata_drive_data* drvp);
    void (*ata_kill_pending)(ata_drive_data* drvp);
};

// Handed to each disk child.
struct ata_attach_args {
    const ata_bustype* aa_bus;
    int aa_channel;
    int aa_openings;
    ata_drive_data* aa_drv_data;
};

// Locators of a disk row: channel, drive.
enum : int { ATACF_CHANNEL = 0, ATACF_DRIVE = 1 };
