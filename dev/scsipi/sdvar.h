// The SCSI/ATAPI disk driver sd: the block (major 4) and raw (major 13) device of every
// direct-access or optical unit the bus probe hands it, with its geometry, label, spin-up,
// write-cache flushing and crash dumps. The bus glue (sd_scsi.cc) supplies the four disk
// operations of its bus.
//
// Rules:
// - The queue, the SD_DIRTY/SD_FLUSHING flags and sdstart run at IPL_BIO: from the strategy
//   routine, from the mid-layer when an opening frees and from completion; sdstart never sleeps.
// - Opens, closes and label changes serialise on the driver lock ("sdlck", interruptible).
// - sddump runs while the system stops: one polled command, no queue, no sleep.
#pragma once

#include <cstdint>

#include "core/disk.h"
#include "core/subr_autoconf.h"
#include "core/types.h"

struct proc;
struct uio;
struct disklabel;
struct hook_entry;
struct scsipi_periph;
struct scsipi_xfer;

// A unit's geometry as the drive (or the fallback) gives it; the shape the adapters' getgeom
// hook fills as well.
struct disk_parms {
    int heads;
    int cyls;
    int sectors;                           // per track
    int blksize;                           // bytes per sector
    int disksize;                          // sectors
    int rot_rate;                          // rpm
};
using sd_geometry = disk_parms;

// Driver flags.
enum : int {
    SD_LOCKED = 0x1,
    SD_WANTED = 0x2,                       // someone waits for the lock
    SD_WRITE_LABEL = 0x4,                  // the label sector may be written
    SD_LABELLING = 0x8,                    // a label is being set
    SD_ANCIENT = 0x10,                     // the unit reported version 0
    SD_DIRTY = 0x20,                       // written since the last cache flush
    SD_FLUSHING = 0x40,                    // a flush is in progress
};

// get_parms answers.
enum : int { SDGP_RESULT_OK = 0, SDGP_RESULT_OFFLINE = 1, SDGP_RESULT_UNFORMATTED = 2 };

// Cache bits of getcache/setcache and the cache ioctls.
enum : int {
    DKCACHE_READ = 0x1, DKCACHE_WRITE = 0x2, DKCACHE_RCHANGE = 0x100, DKCACHE_WCHANGE = 0x200,
    DKCACHE_SAVE = 0x10000,
};

struct sd_softc;

// A bus's disk operations, slots in this order.
struct sd_ops {
    int (*get_parms)(sd_softc* sd, sd_geometry* dp, uint32_t flags);   // SDGP_RESULT_*
    int (*flush)(sd_softc* sd, uint32_t flags);
    int (*getcache)(sd_softc* sd, int* bits);
    int (*setcache)(sd_softc* sd, int bits);
};

struct sd_softc {                          // fields in this order
    device dev;
    disk dk;                               // driver hook sdstrategy
    int flags;                             // SD_*
    scsipi_periph* periph;
    sd_geometry params;
    buf_queue queue;                       // pending buffers, by whole-disk block
    uint8_t type;                          // INQUIRY device type
    char name[16];                         // product string, the default label's type name
    const sd_ops* ops;
    hook_entry* shutdown_hook;
};

constexpr int SD_BLOCK_MAJOR = 4, SD_CHAR_MAJOR = 13;
constexpr int SD_RAW_PART = 3;             // the whole disk: no label check, no offset
constexpr int SD_MAXPARTITIONS = 16;
constexpr uint16_t DTYPE_SCSI = 4;         // d_type of the default label on SCSI channels

// Minor: partition modulo 8 in bits 0-2, the unit in bits 3-18, bit 19 for partitions 8-15.
constexpr uint32_t sd_unit(dev_t dev) { return (dev_minor(dev) >> 3) & 0xffff; }
constexpr uint32_t sd_part(dev_t dev) { return (dev_minor(dev) & 7) | ((dev_minor(dev) >> 19) & 1) << 3; }
constexpr uint32_t sd_minor(uint32_t unit, uint32_t part) { return unit << 3 | (part & 7) | (part >> 3) << 19; }
static_assert(sd_part(dev_make(SD_BLOCK_MAJOR, sd_minor(9, 11))) == 11 &&
              sd_unit(dev_make(SD_BLOCK_MAJOR, sd_minor(9, 11))) == 9);

extern cfdriver sd_cd;
extern const cfattach sd_scsibus_ca;

// For the bus glue: configuration time, process context; sleeps in its commands.
void sdattach(sd_softc* sd, scsipi_periph* periph, const sd_ops* ops);
[[nodiscard]] int sd_activate(device* self, int act);
[[nodiscard]] int sd_detach(device* self, int flags);

// Device switch.
int sdopen(dev_t dev, int flags, int fmt, proc* p);
int sdclose(dev_t dev, int flags, int fmt, proc* p);
int sdread(dev_t dev, uio* uio, int flags);
int sdwrite(dev_t dev, uio* uio, int flags);
int sdioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
void sdstrategy(buf* bp);
int sdsize(dev_t dev);
int sddump(dev_t dev, daddr_t blkno, void* va, uint32_t size);

// The mid-layer's hooks.
void sdstart(scsipi_periph* periph);
void sddone(scsipi_xfer* xs);
[[nodiscard]] int sd_interpret_sense(scsipi_xfer* xs);

void sdminphys(buf* bp);
void sdgetdefaultlabel(sd_softc* sd, disklabel* lp);
void sd_shutdown(void* arg);
// REASSIGN BLOCKS for one block. Process context; sleeps.
[[nodiscard]] int sd_reassign_blocks(sd_softc* sd, uint32_t blkno);

// The SCSI glue (sd_scsi.cc).
int sd_scsi_match(device* parent, cfdata* cf, void* aux);
void sd_scsi_attach(device* parent, device* self, void* aux);
// A block size a unit may report: a power of two from 256 to 65536 bytes.
constexpr bool sd_blksize_usable(uint32_t n) { return n >= 256 && n <= 65536 && (n & (n - 1)) == 0; }
