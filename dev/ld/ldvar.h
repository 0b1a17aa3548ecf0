// The logical-disk front end: the block (major 19) and raw (major 69) device of every logical
// drive an array controller offers, with its label, a request queue limited by the
// controller's command slots, a made-up geometry, crash dumps and cache flushing.
//
// A controller driver keeps, per logical drive, a record whose first member is an ld_softc.
// It fills secperunit, secsize, maxxfer, maxqueuecnt and the hooks, sets LD_ENABLED and calls
// ld_attach; it ends every request its start hook accepted with ld_done.
//
// Rules:
// - The queue, queuecnt, maxqueuecnt and the flags change at IPL_BIO. ld_done runs there (the
//   controller's interrupt level) and starts further requests from there: start hooks must
//   not sleep.
// - Opens, closes and label changes serialise on the record's lock ("ldlck", interruptible).
// - Requests reach the controller unsorted, in arrival order; it does its own ordering.
#pragma once

#include <cstdint>

#include "core/disk.h"
#include "core/subr_autoconf.h"
#include "core/types.h"

struct proc;
struct uio;
struct disklabel;

enum : int {
    LD_ENABLED = 0x1,                      // set by the controller driver before ld_attach
    LD_LOCKED = 0x2,
    LD_WANTED = 0x4,
    LD_WRITE_LABEL = 0x8,                  // the label sector may be written
    LD_LABELLING = 0x10,                   // a label is being installed
    LD_DRAIN = 0x20,                       // someone waits for queuecnt to fall
    LD_DETACH = 0x40,                      // new requests fail
};

struct ld_softc {                          // fields in this order
    device dev;
    disk dk;                               // driver hook ldstrategy
    buf_queue queue;                       // waiting for a slot, first come first served
    int queuecnt;                          // handed to the controller, not yet done
    int ncylinders, nheads, nsectors;      // made up at attach
    int flags;
    int secperunit;                        // size in sectors (controller driver)
    int secsize;                           // bytes per sector (controller driver)
    int maxxfer;                           // largest transfer in bytes; at most 65536 after attach
    int maxqueuecnt;                       // most requests handed to the controller at once
    int (*dump)(ld_softc* ld, void* data, int blkno, int nsects);   // polled write; may be null
    int (*flush)(ld_softc* ld);            // write back the controller's cache; may be null
    int (*start)(ld_softc* ld, buf* bp);   // 0: accepted, ld_done follows; else an error number
};

constexpr int LD_BLOCK_MAJOR = 19, LD_CHAR_MAJOR = 69;
constexpr int LD_RAW_PART = 3;             // the whole disk: no label check, no offset
constexpr int LD_MAXPARTITIONS = 16;
constexpr int LD_MAXXFER = 65536;
constexpr int LD_DETACH_FORCE = 0x1;       // ld_begin_detach: detach even while open
constexpr uint16_t DTYPE_LD = 15;          // d_type of the default label

// Minor: partition modulo 8 in bits 0-2, the unit in bits 3-18, bit 19 for partitions 8-15.
constexpr uint32_t ld_unit(dev_t dev) { return (dev_minor(dev) >> 3) & 0xffff; }
constexpr uint32_t ld_part(dev_t dev) { return (dev_minor(dev) & 7) | ((dev_minor(dev) >> 19) & 1) << 3; }
constexpr uint32_t ld_minor(uint32_t unit, uint32_t part) { return unit << 3 | (part & 7) | (part >> 3) << 19; }
static_assert(ld_part(dev_make(LD_BLOCK_MAJOR, ld_minor(5, 12))) == 12 &&
              ld_unit(dev_make(LD_BLOCK_MAJOR, ld_minor(5, 12))) == 5);

extern cfdriver ld_cd;

// For controller drivers. Configuration time, process context.
void ld_attach(ld_softc* ld);
// IPL_BIO; once per request the start hook accepted.
void ld_done(ld_softc* ld, buf* bp);
// May sleep ("lddrn", at most 30 s) while more requests are outstanding than `slots`:
// 0, or 35 when they did not drain in time.
[[nodiscard]] int ld_set_queue_limit(ld_softc* ld, int slots);
// 0 for a disabled unit; 16 for an open one without LD_DETACH_FORCE; else stops new
// requests and drains them (ld_set_queue_limit's answer).
[[nodiscard]] int ld_begin_detach(ld_softc* ld, int flags);
// May sleep ("lddtch") until the outstanding requests are done; then fails the queued ones,
// revokes the device nodes, detaches the disk record and flushes the cache.
void ld_end_detach(ld_softc* ld);

// Device switch.
int ldopen(dev_t dev, int flags, int fmt, proc* p);
int ldclose(dev_t dev, int flags, int fmt, proc* p);
int ldread(dev_t dev, uio* uio, int flags);
int ldwrite(dev_t dev, uio* uio, int flags);
int ldioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
void ldstrategy(buf* bp);
int ldsize(dev_t dev);
int lddump(dev_t dev, daddr_t blkno, void* va, uint32_t size);

void ldminphys(buf* bp);
void ldgetdefaultlabel(ld_softc* ld, disklabel* lp);
void ld_shutdown(void* arg);
