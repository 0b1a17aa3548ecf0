// The ATA disk driver: one unit per ATA drive a controller offers, block major 0 and
// character major 3, with labels, retries, crash dumps and an ATA command pass-through.
//
// Rules:
// - The queue, the current buffer and the request change at IPL_BIO; completion (wddone)
//   arrives there from the controller.
// - Label and open/close changes are serialised by the per-disk lock ("wdlck").
// - One buffer is current at a time; it stays current across retries until wddone ends it.
#pragma once

#include <cstdint>

#include "core/callout.h"
#include "core/disk.h"
#include "core/hooks.h"
#include "core/subr_autoconf.h"
#include "core/types.h"
#include "dev/ata/atavar.h"

struct proc;
struct uio;

enum : int {
    WDF_LOCKED = 0x01, WDF_WANTED = 0x02, WDF_WLABEL = 0x04, WDF_LABELLING = 0x08, WDF_LOADED = 0x10,
    WDF_LBA = 0x40, WDF_KLABEL = 0x80, WDF_LBA48 = 0x100,
    WDF_CLIPPED = 0x200,                   // more sectors than block numbers reach: sc_capacity is cut
};

struct wd_softc {
    device sc_dev;
    disk sc_dk;
    buf_queue sc_q;
    callout sc_restart_ch;
    ata_bio_request sc_wdc_bio;
    buf* sc_bp;                            // current buffer
    device* sc_parent;
    ata_drive_data* drvp;
    const ata_bustype* atabus;
    int openings;
    ata_params sc_params;
    int sc_flags;
    uint32_t sc_capacity;
    int retries;
    hook_entry* sc_sdhook;
};

constexpr int WD_BLOCK_MAJOR = 0, WD_CHAR_MAJOR = 3;
constexpr int WD_RAW_PART = 3;             // the whole disk: no label check, no offset
constexpr int WDMAXPARTITIONS = 16;
constexpr int WDIORETRIES = 5;

// Minor: partition modulo 8 in bits 0-2, the unit in bits 3-18, bit 19 for partitions 8-15.
constexpr uint32_t wd_unit(dev_t dev) { return (dev_minor(dev) >> 3) & 0xffff; }
constexpr uint32_t wd_part(dev_t dev) { return (dev_minor(dev) & 7) | ((dev_minor(dev) >> 19) & 1) << 3; }

extern cfdriver wd_cd;
extern const cfattach wd_ca;

int wd_match(device* parent, cfdata* cf, void* aux);
void wdattach(device* parent, device* self, void* aux);
int wd_detach(device* self, int flags);
int wd_activate(device* self, int act);

int wdopen(dev_t dev, int flags, int fmt, proc* p);
int wdclose(dev_t dev, int flags, int fmt, proc* p);
int wdread(dev_t dev, uio* uio, int flags);
int wdwrite(dev_t dev, uio* uio, int flags);
void wdstrategy(buf* bp);
int wdioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
int wdsize(dev_t dev);
int wddump(dev_t dev, daddr_t blkno, void* va, uint32_t size);
// Called by the bus type when the current request ends; the outcome is in the request.
void wddone(device* self);
void wdstart(wd_softc* wd);
void __wdstart(wd_softc* wd, buf* bp);
void wdrestart(void* v);
[[nodiscard]] int wdlock(wd_softc* wd);
void wdunlock(wd_softc* wd);
void wdgetdefaultlabel(wd_softc* wd, disklabel* lp);
void wdgetdisklabel(wd_softc* wd);
void bad144intern(wd_softc* wd);
void wdperror(const wd_softc* wd);
int wd_get_params(wd_softc* wd, uint16_t flags, ata_params* params);
void wd_flushcache(wd_softc* wd, uint16_t flags);
void wd_shutdown(void* arg);
void wd_user_strat(buf* bp);
