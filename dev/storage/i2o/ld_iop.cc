// Logical disks on I2O block storage; see ld_iopvar.h.
#include "dev/storage/i2o/ld_iopvar.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/sleep.h"
#include "sys/errno.h"

// Drives logical disks whose block device sits behind an I2O processor. Attach registers two
// initiators, one for block replies and one for device events, reads the geometry and hands the
// disk to the logical-disk layer. A transfer enters through ld_iop_start, becomes a frame in
// ld_iop_send and ends in ld_iop_intr, which then lets run_waiting start what was kept back.
// Requests that meet a shortage share the list sc_wait, and while it holds any, newer ones go
// behind them. Dumps and cache flushes bypass that list and wait for their own reply.
constinit const cfattach ld_iop_ca = {
    .ca_devsize = sizeof(ld_iop_softc),
    .ca_match = ld_iop_match,
    .ca_attach = ld_iop_attach,
    .ca_detach = ld_iop_detach,
    .ca_activate = nullptr,
};

namespace {
constexpr int BLOCK_FRAME_WORDS = 8;
constexpr uint32_t EVENT_MASK = 0xc6000000u, EVENT_MASK_CHANGED = 0x02000000u;
constexpr int CACHE_MAX_DEPTH = 64;        // queue depth behind an IOP of that organisation

// The cast relies on the device record being the first member of iop_softc, just as ld_iop_attach
// does with its `parent` argument.
iop_softc* iop_of(ld_iop_softc* sc) { return reinterpret_cast<iop_softc*>(sc->sc_ld.dev.dev_parent); }

// The request was not started for want of a wrapper or an IOP frame.
constexpr int SHORTAGE = -1;

// IPL_BIO. Builds and posts the block request for `bp`: 0, SHORTAGE, or an error.
int ld_iop_send(ld_iop_softc* sc, buf* bp) {
    // Once posted, the wrapper belongs to ld_iop_intr, which unmaps and frees it. On any other
    // outcome it is given back here and `bp` is left unfinished, so the caller decides between
    // keeping and failing it.
    iop_softc* iop = iop_of(sc);
    iop_msg* im = iop_msg_alloc(iop, 0);
    if (im == nullptr) return SHORTAGE;
    im->im_dvcontext = bp;
    bool write = (bp->b_flags & B_READ) == 0;
    uint32_t mb[IOP_MAX_FRAME / 4];
    mb[0] = i2o_msg_word0(BLOCK_FRAME_WORDS);
    mb[1] = i2o_msgfunc(sc->sc_ii.ii_tid, write ? I2O_RBS_BLOCK_WRITE : I2O_RBS_BLOCK_READ);
    mb[2] = sc->sc_ii.ii_ictx;
    mb[3] = im->im_tctx;
    uint32_t ctl = !write ? 0 : (bp->b_flags & B_ASYNC) ? 0x10 : 0x08;
    mb[4] = ctl | 0x10000;
    mb[5] = static_cast<uint32_t>(bp->b_bcount);
    // The widening comes before the multiplication, as byte offsets outgrow 32 bits: block 8388608
    // of 512 bytes is offset 4294967296, sent as low word 0 and high word 1.
    uint64_t ba = static_cast<uint64_t>(bp->b_rawblkno) * static_cast<uint32_t>(sc->sc_ld.secsize);
    mb[6] = static_cast<uint32_t>(ba);
    mb[7] = static_cast<uint32_t>(ba >> 32);
    int rv = iop_msg_map_bio(iop, im, mb, bp->b_data, bp->b_bcount, write);
    if (rv != 0) {
        iop_msg_free(iop, im);
        return rv;
    }
    if ((rv = iop_post(iop, mb)) != 0) {
        iop_msg_unmap(iop, im);
        iop_msg_free(iop, im);
        // A full IOP is temporary, so EAGAIN becomes SHORTAGE and the request is kept; other
        // errors reach the caller unchanged. SHORTAGE is negative and can't collide with an errno
        // value.
        return rv == EAGAIN ? SHORTAGE : rv;
    }
    return 0;
}

void ld_iop_retry(void* arg);

// Ends a request as wholly untransferred: the residual is the full length, even if part of the
// data moved before the error.
void fail_buf(ld_iop_softc* sc, buf* bp, int error) {
    bp->b_flags |= B_ERROR;
    bp->b_error = error;
    bp->b_resid = bp->b_bcount;
    ld_done(&sc->sc_ld, bp);
}

// IPL_BIO. Starts the kept requests in order until a shortage recurs.
void run_waiting(ld_iop_softc* sc) {
    while (buf* bp = sc->sc_wait.first()) {
        buf_queue_remove(&sc->sc_wait, bp);
        int rv = ld_iop_send(sc, bp);
        if (rv == 0) continue;
        if (rv == SHORTAGE) {
            // Back to the head, since it was the oldest; at the tail it would be overtaken by
            // requests that arrived later.
            sc->sc_wait.bq.insert_head(bp);
            // Rounds 10 ms up to whole ticks, so the delay is never 0: hz 100 gives 1 tick, hz 128
            // gives 2 and hz 1000 gives 10.
            callout_reset(&sc->sc_retry, (hz + 99) / 100, ld_iop_retry, sc);
            return;
        }
        fail_buf(sc, bp, rv);
    }
}

void ld_iop_retry(void* arg) {
    spl_guard s(IPL_BIO);
    run_waiting(static_cast<ld_iop_softc*>(arg));
}
}  // namespace

int ld_iop_match(device*, cfdata*, void* aux) {
    return static_cast<iop_attach_args*>(aux)->ia_class == I2O_CLASS_RANDOM_BLOCK_STORAGE ? 1 : 0;
}

void ld_iop_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<ld_iop_softc*>(self);
    auto* iop = reinterpret_cast<iop_softc*>(parent);
    auto* ia = static_cast<iop_attach_args*>(aux);
    ld_softc* ld = &sc->sc_ld;
    const char* name = ld->dev.dev_name;
    // The list, callout and flags are set up before anything can fail, because ld_iop_unconfig
    // reads sc_flags, and an interrupt or a detach uses the other two.
    sc->sc_wait.init();
    callout_init(&sc->sc_retry);
    sc->sc_flags = 0;

    sc->sc_ii.ii_dv = self;
    sc->sc_ii.ii_intr = ld_iop_intr;
    sc->sc_ii.ii_adjqparam = ld_iop_adjqparam;
    sc->sc_ii.ii_reconfig = nullptr;
    sc->sc_ii.ii_flags = 0;
    sc->sc_ii.ii_tid = static_cast<uint32_t>(ia->ia_tid);
    iop_initiator_register(iop, &sc->sc_ii);
    sc->sc_eventii.ii_dv = self;
    sc->sc_eventii.ii_intr = ld_iop_intr_event;
    sc->sc_eventii.ii_adjqparam = nullptr;
    sc->sc_eventii.ii_reconfig = nullptr;
    sc->sc_eventii.ii_flags = II_NOTCTX | II_UTILITY;
    sc->sc_eventii.ii_tid = static_cast<uint32_t>(ia->ia_tid);
    iop_initiator_register(iop, &sc->sc_eventii);

    // When registration fails no confirmation event can be expected, so ld_iop_unconfig is called
    // with false and skips its wait of up to 5 seconds.
    if (iop_util_eventreg(iop, &sc->sc_eventii, EVENT_MASK) != 0) {
        printf("%s: unable to register for events", name);
        ld_iop_unconfig(sc, false);
        return;
    }
    // One request at a time until ld_iop_adjqparam sets the real limit.
    ld->maxqueuecnt = 1;
    ld->maxxfer = iop_max_xfer(iop, BLOCK_FRAME_WORDS);
    ld->dump = ld_iop_dump;
    ld->flush = ld_iop_flush;
    ld->start = ld_iop_start;

    printf(":");
    iop_print_ident(iop, ia->ia_tid);
    // A failed claim doesn't stop the attach. The flag records success so that ld_iop_unconfig
    // releases just what was claimed.
    if (iop_util_claim(iop, &sc->sc_ii, false, 0x01000038u) == 0) sc->sc_flags |= LD_IOP_CLAIMED;

    uint8_t param[32];
    if (iop_field_get(iop, ia->ia_tid, 0x0000, param, sizeof param, nullptr) != 0) {
        ld_iop_unconfig(sc, true);
        return;
    }
    int type = param[8];
    uint32_t bsize = i2o_le32(param + 12);
    uint64_t capacity = i2o_le32(param + 16) | static_cast<uint64_t>(i2o_le32(param + 20)) << 32;
    uint32_t caps = i2o_le32(param + 24);
    // A block size of 0 gives no sectors: the disk stays disabled.
    uint64_t sectors = bsize != 0 ? capacity / bsize : 0;
    ld->secsize = static_cast<int>(bsize);
    // The capacity is in bytes and the sector count must fit an int. With 512-byte sectors, 1 TiB
    // gives 2147483648 sectors, one too many, and is cut to 0x7fffffff.
    ld->secperunit = sectors > 0x7fffffffu ? 0x7fffffff : static_cast<int>(sectors);
    const char* typestr;
    bool enable = false;
    switch (type) {
    case 0:
        typestr = "direct access";
        enable = true;
        break;
    case 4: typestr = "WORM"; break;
    case 5: typestr = "CD-ROM"; break;
    case 7: typestr = "optical"; break;
    default: typestr = "unknown"; break;
    }
    bool removable = (caps & 0x8) != 0;
    if (removable || bsize == 0) enable = false;
    printf(" %s, %s", typestr, removable ? "removeable" : "fixed");

    // Overwrites `param`, so the type, sizes and capability bits had to be taken out of it before
    // this call.
    if (iop_field_get(iop, ia->ia_tid, 0x0003, param, sizeof param, nullptr) != 0) {
        ld_iop_unconfig(sc, true);
        return;
    }
    uint32_t cache = i2o_le32(param + 8);
    if (cache != 0) printf(", %dkB cache", static_cast<int>(cache / 1024));
    printf("\n");

    uint32_t timeout = 30000000;           // microseconds
    (void)iop_field_set(iop, ia->ia_tid, 0x0001, &timeout, sizeof timeout, 8);
    (void)iop_field_set(iop, ia->ia_tid, 0x0001, &timeout, sizeof timeout, 7);

    if (enable) ld->flags |= LD_ENABLED;
    else printf("%s: device not yet supported\n", name);
    // Reached for unsupported devices too; without LD_ENABLED they are attached but not enabled.
    ld_attach(ld);
}

void ld_iop_unconfig(ld_iop_softc* sc, bool evreg) {
    iop_softc* iop = iop_of(sc);
    if (sc->sc_flags & LD_IOP_CLAIMED) {
        (void)iop_util_claim(iop, &sc->sc_ii, true, 0x01000000u);
        sc->sc_flags &= ~LD_IOP_CLAIMED;
    }
    if (evreg) {
        // Narrow the events to the mask-change confirmation and wait for it, so that no
        // event reaches an initiator about to go.
        sc->sc_flags &= ~LD_IOP_NEW_EVTMASK;
        (void)iop_util_eventreg(iop, &sc->sc_eventii, EVENT_MASK_CHANGED);
        spl_guard s(IPL_BIO);
        // The flag was cleared before the request and is tested with interrupts held off, so a
        // confirmation that came early skips the sleep and one that comes now can't slip in
        // between test and sleep. After 5 seconds teardown goes on regardless.
        if (!(sc->sc_flags & LD_IOP_NEW_EVTMASK))
            (void)timed_sleep(&sc->sc_eventii, PRIBIO, "ld_iopevt", 5 * hz, nullptr);
    }
    iop_initiator_unregister(iop, &sc->sc_eventii);
    iop_initiator_unregister(iop, &sc->sc_ii);
}

int ld_iop_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<ld_iop_softc*>(self);
    iop_softc* iop = iop_of(sc);
    // A refusal from the logical-disk layer returns before anything is changed, so the disk keeps
    // working.
    int rv = ld_begin_detach(&sc->sc_ld, (flags & DETACH_FORCE) ? LD_DETACH_FORCE : 0);
    if (rv != 0) return rv;
    if (sc->sc_ld.flags & LD_ENABLED) (void)iop_util_abort(iop, &sc->sc_ii, 0, 0, 0x70000);
    ld_end_detach(&sc->sc_ld);
    {
        spl_guard s(IPL_BIO);
        // The retry is stopped before the list is emptied, so that it can't fire later on a disk
        // that is gone.
        callout_stop(&sc->sc_retry);
        while (buf* bp = sc->sc_wait.first()) {
            buf_queue_remove(&sc->sc_wait, bp);
            fail_buf(sc, bp, EIO);
        }
    }
    ld_iop_unconfig(sc, true);
    return 0;
}

int ld_iop_start(ld_softc* ld, buf* bp) {
    auto* sc = reinterpret_cast<ld_iop_softc*>(ld);
    spl_guard s(IPL_BIO);
    // No callout is armed here: the shortage that put the first request on the list already did
    // that.
    if (sc->sc_wait.first() != nullptr) {  // behind the kept ones, in arrival order
        disksort_tail(&sc->sc_wait, bp);
        return 0;
    }
    int rv = ld_iop_send(sc, bp);
    if (rv == SHORTAGE) {
        disksort_tail(&sc->sc_wait, bp);
        callout_reset(&sc->sc_retry, (hz + 99) / 100, ld_iop_retry, sc);
        return 0;
    }
    return rv;
}

int ld_iop_dump(ld_softc* ld, void* data, int blkno, int blkcnt) {
    auto* sc = reinterpret_cast<ld_iop_softc*>(ld);
    iop_softc* iop = iop_of(sc);
    iop_msg* im = iop_msg_alloc(iop, IM_POLL);
    // A dump has no buf to keep on the list, so a shortage goes straight back to the caller.
    if (im == nullptr) return EAGAIN;
    int bcount = blkcnt * ld->secsize;
    uint64_t ba = static_cast<uint64_t>(blkno) * static_cast<uint32_t>(ld->secsize);
    uint32_t mb[IOP_MAX_FRAME / 4];
    mb[0] = i2o_msg_word0(BLOCK_FRAME_WORDS);
    mb[1] = i2o_msgfunc(sc->sc_ii.ii_tid, I2O_RBS_BLOCK_WRITE);
    mb[2] = sc->sc_ii.ii_ictx;
    mb[3] = im->im_tctx;
    mb[4] = 0x08 | 0x10000;
    mb[5] = static_cast<uint32_t>(bcount);
    mb[6] = static_cast<uint32_t>(ba);
    mb[7] = static_cast<uint32_t>(ba >> 32);
    int rv = iop_msg_map(iop, im, mb, data, bcount, true, nullptr);
    if (rv == 0) {
        rv = iop_msg_post(iop, im, mb, 60000);
        iop_msg_unmap(iop, im);
    }
    iop_msg_free(iop, im);
    return rv;
}

int ld_iop_flush(ld_softc* ld) {
    auto* sc = reinterpret_cast<ld_iop_softc*>(ld);
    iop_softc* iop = iop_of(sc);
    iop_msg* im = iop_msg_alloc(iop, IM_WAIT);
    if (im == nullptr) return EAGAIN;
    uint32_t mb[5] = {i2o_msg_word0(5), i2o_msgfunc(sc->sc_ii.ii_tid, I2O_RBS_CACHE_FLUSH), sc->sc_ii.ii_ictx,
                      im->im_tctx, 0x10000};
    int rv = iop_msg_post(iop, im, mb, 60000);
    iop_msg_free(iop, im);
    return rv;
}

void ld_iop_intr(device* dv, iop_msg* im, void* reply) {
    auto* sc = reinterpret_cast<ld_iop_softc*>(dv);
    iop_softc* iop = iop_of(sc);
    const auto* rb = static_cast<const uint8_t*>(reply);
    auto* bp = static_cast<buf*>(im->im_dvcontext);
    bool error = false;
    // The reply's status is looked at only when the message itself did not fail.
    if (im->im_flags & IM_FAIL) {
        error = true;
    } else if (rb[I2O_REPLY_STATUS] != 0) {
        printf("%s: error 0x%04x\n", sc->sc_ld.dev.dev_name, i2o_le16(rb + I2O_REPLY_DETAIL));
        error = true;
    }
    // The wrapper goes back before the buf is finished and run_waiting is called, so a kept
    // request can use it at once. `bp` was read from it earlier for that reason.
    iop_msg_unmap(iop, im);
    iop_msg_free(iop, im);
    if (error) {
        fail_buf(sc, bp, EIO);
    } else {
        // A count above the length moved the whole length.
        uint32_t moved = i2o_le32(rb + I2O_REPLY_XFERCOUNT);
        uint32_t len = static_cast<uint32_t>(bp->b_bcount);
        // Of 8192 bytes, a count of 4096 leaves 4096, while 10000 leaves 0; a plain unsigned
        // subtraction would wrap there.
        bp->b_resid = static_cast<int32_t>(moved >= len ? 0 : len - moved);
        ld_done(&sc->sc_ld, bp);
    }
    run_waiting(sc);
}

void ld_iop_intr_event(device* dv, iop_msg*, void* reply) {
    auto* sc = reinterpret_cast<ld_iop_softc*>(dv);
    const auto* rb = static_cast<const uint8_t*>(reply);
    if (i2o_le32(rb) & I2O_MSGFLAGS_FAIL) return;
    uint32_t event = i2o_le32(rb + 16);
    if (event == EVENT_MASK_CHANGED) {
        // Flag first, then wakeup: ld_iop_unconfig tests the flag before it sleeps on this
        // address.
        sc->sc_flags |= LD_IOP_NEW_EVTMASK;
        wakeup(&sc->sc_eventii);
        return;
    }
    printf("%s: event 0x%08x received\n", sc->sc_ld.dev.dev_name, event);
}

void ld_iop_adjqparam(device* dv, int n) {
    auto* sc = reinterpret_cast<ld_iop_softc*>(dv);
    // On an IOP of that organisation 200 becomes 64; on any IOP 0 or less becomes 1, so the disk
    // can still make progress.
    if (iop_orgid(iop_of(sc)) == I2O_ORG_AMI && n > CACHE_MAX_DEPTH) n = CACHE_MAX_DEPTH;
    if (n < 1) n = 1;
    (void)ld_set_queue_limit(&sc->sc_ld, n);
}
