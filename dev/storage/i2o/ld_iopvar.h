// Logical disks on I2O block-storage devices ("ld" at "iop"): block reads and writes as I2O
// block requests, polled dump writes and cache flushes, through two initiators (requests,
// and the device's events).
//
// Rules:
// - Start runs at IPL_BIO from the logical-disk layer and never sleeps; a request that finds
//   no wrapper or no free IOP frame is kept on the disk's list and started again on the next
//   completion or 10 ms later, never failed for that.
// - The transfer limit is lowered so that an unaligned page list always fits the frame.
#pragma once

#include "core/callout.h"
#include "dev/ld/ldvar.h"
#include "dev/storage/i2o/iopvar.h"
#include "fs/vfs/buf.h"

enum : int { LD_IOP_CLAIMED = 0x1, LD_IOP_NEW_EVTMASK = 0x2 };

struct ld_iop_softc {                      // fields in this order
    ld_softc sc_ld;
    iop_initiator sc_ii;
    iop_initiator sc_eventii;
    int sc_flags;
    buf_queue sc_wait;                     // accepted, waiting for a wrapper or frame
    callout sc_retry;                      // 10 ms after a shortage
};

extern const cfattach ld_iop_ca;
int ld_iop_match(device* parent, cfdata* cf, void* aux);
void ld_iop_attach(device* parent, device* self, void* aux);
int ld_iop_detach(device* self, int flags);
int ld_iop_start(ld_softc* ld, buf* bp);
int ld_iop_dump(ld_softc* ld, void* data, int blkno, int blkcnt);
int ld_iop_flush(ld_softc* ld);
void ld_iop_intr(device* dv, iop_msg* im, void* reply);
void ld_iop_intr_event(device* dv, iop_msg* im, void* reply);
void ld_iop_adjqparam(device* dv, int n);
void ld_iop_unconfig(ld_iop_softc* sc, bool evreg);
