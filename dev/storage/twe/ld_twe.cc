// The units of a 3ware controller as logical disks; see twevar.h.
//
// A request that finds no free CCB or no bounce buffer is a passing shortage: the disk keeps
// it and tries again when a command completes, or 10 ms later.
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "dev/storage/twe/twevar.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

// Each unit's buffers come in through ld_twe_start, are turned into read or write commands by
// ld_twe_dobio and end in ld_twe_done, which hands the result to the disk layer. Buffers that hit
// a shortage wait on the disk's sc_wait queue, which is emptied in order of arrival by
// ld_twe_run_waiting. That runs from the disk's callout and, through ld_twe_restart_all, after a
// completion on any unit, because all units draw on one pool of CCBs. Dumps take the same
// ld_twe_dobio but poll for their end, so they need no interrupt. The queue is touched at IPL_BIO.
constinit const cfattach ld_twe_ca = {
    .ca_devsize = sizeof(ld_twe_softc),
    .ca_match = ld_twe_match,
    .ca_attach = ld_twe_attach,
    .ca_detach = ld_twe_detach,
    .ca_activate = nullptr,
};

namespace {
// The cast holds only while the device record is the first member of twe_softc.
twe_softc* parent_of(ld_twe_softc* sc) { return reinterpret_cast<twe_softc*>(sc->sc_ld.dev.dev_parent); }

bool is_shortage(int error) { return error == EAGAIN || error == ENOMEM; }

void ld_twe_retry(void* arg);

// IPL_BIO. Starts the kept requests in order until a shortage recurs; a hard error ends
// its request.
void ld_twe_run_waiting(ld_twe_softc* sc) {
    while (buf* bp = sc->sc_wait.first()) {
        buf_queue_remove(&sc->sc_wait, bp);
        int error = ld_twe_dobio(sc, bp->b_data, bp->b_bcount, static_cast<int>(bp->b_rawblkno),
                                 (bp->b_flags & B_READ) == 0, bp);
        if (error == 0) continue;
        if (is_shortage(error)) {
            // Back at the head, so the order of arrival holds.
            sc->sc_wait.bq.insert_head(bp);
            // Rounded up so that the delay is at least one tick: hz 100 gives 1 tick, hz 1000
            // gives 10.
            callout_reset(&sc->sc_retry, (hz + 99) / 100, ld_twe_retry, sc);
            return;
        }
        bp->b_flags |= B_ERROR;
        bp->b_error = error;
        bp->b_resid = bp->b_bcount;
        ld_done(&sc->sc_ld, bp);
    }
}

void ld_twe_retry(void* arg) {
    spl_guard s(IPL_BIO);
    ld_twe_run_waiting(static_cast<ld_twe_softc*>(arg));
}
}  // namespace

void ld_twe_restart_all(twe_softc* sc) {
    spl_guard s(IPL_BIO);
    // Slots and bounce memory are shared, so a completion on one unit may unblock another unit's
    // queue.
    for (ld_twe_softc* ld : sc->sc_units)
        if (ld != nullptr && ld->sc_wait.first() != nullptr) ld_twe_run_waiting(ld);
}

// The controller offers only units with a capacity, and twe_submatch has already compared the
// locator.
int ld_twe_match(device*, cfdata*, void*) { return 1; }

void ld_twe_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<ld_twe_softc*>(self);
    auto* twe = reinterpret_cast<twe_softc*>(parent);
    auto* twea = static_cast<twe_attach_args*>(aux);
    ld_softc* ld = &sc->sc_ld;
    sc->sc_hwunit = twea->twea_unit;
    sc->sc_wait.init();
    callout_init(&sc->sc_retry);
    ld->flags = LD_ENABLED;
    ld->maxxfer = TWE_MAX_XFER;
    // The disk layer counts sectors in an int: a larger capacity is served up to its limit.
    uint32_t sectors = twe->sc_dsize[sc->sc_hwunit];
    ld->secperunit = sectors > 0x7fffffffu ? 0x7fffffff : static_cast<int>(sectors);
    ld->secsize = TWE_SECTOR_SIZE;
    // Slot 0 is kept for parameter requests; the rest are divided evenly among the units, so the
    // controller must have counted them before the first disk attaches.
    ld->maxqueuecnt = (TWE_MAX_QUEUECNT - 1) / (twe->sc_nunits > 0 ? twe->sc_nunits : 1);
    ld->start = ld_twe_start;
    ld->dump = ld_twe_dump;
    ld->flush = nullptr;
    printf("\n");
    // ld_twe_restart_all finds the disk through this entry, so it is set before ld_attach makes
    // the disk usable.
    twe->sc_units[sc->sc_hwunit] = sc;
    ld_attach(ld);
}

int ld_twe_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<ld_twe_softc*>(self);
    // If the disk layer refuses, nothing has been undone yet and the disk stays in service.
    int error = ld_begin_detach(&sc->sc_ld, (flags & DETACH_FORCE) ? LD_DETACH_FORCE : 0);
    if (error != 0) return error;
    ld_end_detach(&sc->sc_ld);
    spl_guard s(IPL_BIO);
    callout_stop(&sc->sc_retry);
    parent_of(sc)->sc_units[sc->sc_hwunit] = nullptr;
    return 0;
}

// With a buf the command is queued and 0 means only that it was accepted; with a null bp the call
// waits and returns the command's own result. On an error before queueing, the CCB is already
// released and bp is untouched, so the caller may keep it or fail it.
int ld_twe_dobio(ld_twe_softc* sc, void* data, int datasize, int blkno, bool dowrite, buf* bp) {
    twe_softc* twe = parent_of(sc);
    twe_ccb* ccb;
    int error = twe_ccb_alloc(twe, &ccb, dowrite ? TWE_CCB_DATA_OUT : TWE_CCB_DATA_IN);
    if (error != 0) return error;
    ccb->ccb_data = data;
    ccb->ccb_datasize = datasize;
    twe_cmd* tc = ccb->ccb_cmd;
    tc->opcode = dowrite ? TWE_OP_WRITE : TWE_OP_READ;
    tc->size = 3;
    tc->unit_host = static_cast<uint8_t>(sc->sc_hwunit);
    // The controller counts sectors: 65536 bytes in 512-byte sectors give 128.
    tc->count = static_cast<uint16_t>(datasize / TWE_SECTOR_SIZE);
    tc->lba = static_cast<uint32_t>(blkno);
    if ((error = twe_ccb_map(twe, ccb)) != 0) {
        twe_ccb_free(twe, ccb);
        return error;
    }
    if (bp == nullptr) {
        spl_guard s(IPL_BIO);
        error = twe_ccb_poll(twe, ccb, 2000);
        twe_ccb_unmap(twe, ccb);
        twe_ccb_free(twe, ccb);
        return error;
    }
    ccb->ccb_callback = ld_twe_done;
    ccb->ccb_context = bp;
    // Replaces the controller set by twe_ccb_alloc, since ld_twe_done casts the owner back to the
    // disk.
    ccb->ccb_owner = &sc->sc_ld.dev;
    twe_ccb_enqueue(twe, ccb);
    return 0;
}

int ld_twe_start(ld_softc* ld, buf* bp) {
    auto* sc = reinterpret_cast<ld_twe_softc*>(ld);
    spl_guard s(IPL_BIO);
    if (sc->sc_wait.first() != nullptr) {  // keep the order of arrival behind the kept ones
        disksort_tail(&sc->sc_wait, bp);
        return 0;
    }
    int error = ld_twe_dobio(sc, bp->b_data, bp->b_bcount, static_cast<int>(bp->b_rawblkno),
                             (bp->b_flags & B_READ) == 0, bp);
    if (is_shortage(error)) {
        disksort_tail(&sc->sc_wait, bp);
        // The timer is needed when no command is running, as then no completion would restart the
        // queue.
        callout_reset(&sc->sc_retry, (hz + 99) / 100, ld_twe_retry, sc);
        return 0;
    }
    // A hard error goes back to the caller with the buf not ended here.
    return error;
}

int ld_twe_dump(ld_softc* ld, void* data, int blkno, int blkcnt) {
    return ld_twe_dobio(reinterpret_cast<ld_twe_softc*>(ld), data, blkcnt * ld->secsize, blkno, true, nullptr);
}

void ld_twe_done(twe_ccb* ccb, int error) {
    auto* sc = reinterpret_cast<ld_twe_softc*>(ccb->ccb_owner);
    twe_softc* twe = parent_of(sc);
    auto* bp = static_cast<buf*>(ccb->ccb_context);
    // Unmapping copies a bounce buffer back, so it must come before ld_done gives the data to its
    // reader. Freeing the CCB before the restart lets a waiting request take it.
    twe_ccb_unmap(twe, ccb);
    twe_ccb_free(twe, ccb);
    if (error != 0) {
        bp->b_flags |= B_ERROR;
        bp->b_error = error;
        bp->b_resid = bp->b_bcount;
    } else {
        bp->b_resid = 0;
    }
    ld_done(&sc->sc_ld, bp);
    ld_twe_restart_all(twe);
}
