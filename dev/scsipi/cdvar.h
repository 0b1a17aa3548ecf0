// The CD-ROM (and DVD) driver of the SCSI/ATAPI mid-layer: block major 6 and character
// major 15, reads through a bounce buffer when a request does not fall on drive blocks, a
// default label covering the whole disc, and the audio, table-of-contents, sub-channel,
// tray and DVD structure requests. Operations that differ between bus types go through
// cd_ops (the ATAPI instance is in cd_atapi.cc).
//
// Rules:
// - The queue changes and cdstart runs at IPL_BIO (from the strategy routine, from the
//   mid-layer when an opening frees, and from completion).
// - Opens, closes and label changes are serialised by the driver lock ("cdlck", interruptible).
// - Everything a drive answers (capacities, TOC headers, lengths) is checked before it sizes
//   a copy or indexes a table.
#pragma once

#include <cstdint>

#include "core/disk.h"
#include "core/subr_autoconf.h"
#include "core/types.h"
#include "dev/scsipi/scsipiconf.h"
#include "sys/cdio.h"

struct proc;
struct uio;
struct cd_ops;

enum : int {
    CD_LOCKED = 0x1, CD_WANTED = 0x2,
    CD_WLABEL = 0x4,                       // label-write enable; never set
    CD_LABELLING = 0x8,                    // a label is being set
};

struct cd_parms {
    int blksize;                           // drive block size in bytes
    uint32_t disksize;                     // blocks
};

struct cd_softc {                          // fields in this order
    device sc_dev;
    disk sc_dk;
    int flags;                             // CD_*
    scsipi_periph* periph;
    cd_parms params;
    buf_queue queue;                       // pending buffers, by disksort_block
    char name[16];                         // the pattern's vendor string (the model on ATAPI)
    const cd_ops* ops;
};

// Bus-type operations, slots in this order.
struct cd_ops {
    int (*cdo_setchan)(cd_softc* cd, int p0, int p1, int p2, int p3, uint32_t flags);
    int (*cdo_getvol)(cd_softc* cd, ioc_vol* vol, uint32_t flags);
    int (*cdo_setvol)(cd_softc* cd, const ioc_vol* vol, uint32_t flags);
    int (*cdo_set_pa_immed)(cd_softc* cd, uint32_t flags);
    int (*cdo_load_unload)(cd_softc* cd, int options, int slot);
};
extern const cd_ops cd_atapi_ops;

constexpr uint32_t CD_BLOCK_MAJOR = 6, CD_CHAR_MAJOR = 15;
constexpr uint32_t CD_RAW_PART = 3;        // the whole disc: no label check, no offset
constexpr int CD_MAXPARTITIONS = 16;
constexpr int CD_DEFAULT_BLKSIZE = 2048;
constexpr uint32_t CD_DEFAULT_DISKSIZE = 400000;   // blocks, when the drive cannot say
constexpr int CD_TOC_MAX_ENTRIES = 100;    // 99 tracks and the lead-out

// Minor: partition modulo 8 in bits 0-2, the unit in bits 3-18, bit 19 for partitions 8-15.
constexpr uint32_t cd_unit(dev_t dev) { return (dev_minor(dev) >> 3) & 0xffff; }
constexpr uint32_t cd_part(dev_t dev) { return (dev_minor(dev) & 7) | ((dev_minor(dev) >> 19) & 1) << 3; }
constexpr uint32_t cd_minor(uint32_t unit, uint32_t part) { return unit << 3 | (part & 7) | (part >> 3) << 19; }
static_assert(cd_part(dev_make(CD_BLOCK_MAJOR, cd_minor(2, 11))) == 11 &&
              cd_unit(dev_make(CD_BLOCK_MAJOR, cd_minor(2, 11))) == 2);

extern cfdriver cd_cd;
extern const cfattach cd_ca;

// Attachment (cd_atapi.cc for the ATAPI glue).
int cd_atapi_match(device* parent, cfdata* cf, void* aux);
void cd_atapi_attach(device* parent, device* self, void* aux);
void cdattach(cd_softc* cd, scsipi_periph* periph, const cd_ops* ops);
int cd_activate(device* self, int act);
int cd_detach(device* self, int flags);

// Device switch.
int cdopen(dev_t dev, int flags, int fmt, proc* p);
int cdclose(dev_t dev, int flags, int fmt, proc* p);
int cdread(dev_t dev, uio* uio, int flags);
int cdwrite(dev_t dev, uio* uio, int flags);
int cdioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
void cdstrategy(buf* bp);
int cdsize(dev_t dev);
int cddump(dev_t dev, daddr_t blkno, void* va, uint32_t size);

// Mid-layer hooks and internals.
void cdstart(scsipi_periph* periph);
void cddone(scsipi_xfer* xs);
void cdbounce(buf* bp);
void cdminphys(buf* bp);
int cd_interpret_sense(scsipi_xfer* xs);
uint32_t cd_size(cd_softc* cd, uint32_t flags);
[[nodiscard]] int cd_get_parms(cd_softc* cd, uint32_t flags);
[[nodiscard]] int cd_play(cd_softc* cd, int blkno, int nblks);
[[nodiscard]] int cd_play_msf(cd_softc* cd, int startm, int starts, int startf, int endm, int ends, int endf);
[[nodiscard]] int cd_play_tracks(cd_softc* cd, int strack, int sindex, int etrack, int eindex);
[[nodiscard]] int cd_pause(cd_softc* cd, int go);
[[nodiscard]] int cd_reset(cd_softc* cd);
[[nodiscard]] int cd_read_subchannel(cd_softc* cd, int format, int data_format, int track, void* data,
                                     int len, uint32_t flags);
[[nodiscard]] int cd_read_toc(cd_softc* cd, int format, int start, void* data, int len, uint32_t flags,
                              int control);
// The header and the whole table in minute/second/frame form; the header's track numbers
// are checked (last not below first). 0 or an error.
struct cd_toc {
    ioc_toc_header header;
    cd_toc_entry entries[CD_TOC_MAX_ENTRIES];
};
[[nodiscard]] int cd_load_toc(cd_softc* cd, cd_toc* toc, uint32_t flags);
void lba2msf(uint32_t lba, uint8_t* m, uint8_t* s, uint8_t* f);
uint32_t msf2lba(uint8_t m, uint8_t s, uint8_t f);
void cdgetdefaultlabel(cd_softc* cd, disklabel* lp);
void cdgetdisklabel(cd_softc* cd);
// The driver lock of open, close and label changes; an interrupted wait's error.
[[nodiscard]] int cdlock(cd_softc* cd);
void cdunlock(cd_softc* cd);

// Command bytes the driver sends.
enum : uint8_t {
    CD_READ_CD_CAPACITY = 0x25,
    CD_READ_SUBCHANNEL = 0x42,
    CD_PLAY_10 = 0x45,
    CD_PLAY_MSF = 0x47,
    CD_PAUSE_RESUME = 0x4b,
    CD_LOAD_UNLOAD = 0xa6,
};
// Page codes of the audio control page (current and changeable values).
constexpr uint8_t CD_AUDIO_PAGE = 0x0e, CD_AUDIO_PAGE_CHANGEABLE = 0x4e;
// START STOP UNIT types.
enum : int { CD_SSS_STOP = 0, CD_SSS_START = 1, CD_SSS_LOEJ = 2 };
// PREVENT ALLOW MEDIUM REMOVAL types.
enum : int { CD_PR_ALLOW = 0, CD_PR_PREVENT = 1 };
