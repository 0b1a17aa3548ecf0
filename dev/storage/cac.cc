// The Compaq array controller core; see cacvar.h.
#include "dev/storage/cacvar.h"

#include "arch/i386/clock.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/sleep.h"
#include "sys/errno.h"

namespace {
// Runs commands on the array controller through a fixed pool of command blocks in one DMA area.
// cac_cmd fills a block and either polls for its end or, given a context, queues it and returns;
// cac_ccb_start feeds the queue to the controller while its FIFO has room. Completions come back
// as bus addresses, which cac_ccb_lookup turns into blocks and cac_ccb_done finishes, from
// cac_intr or from a poll. The free list and run queue are shared with the interrupt handler, so a
// running controller's lists are handled at IPL_BIO.
constexpr int SWEEP_SECONDS = 5, UNANSWERED_SECONDS = 60;
// Completions taken per interrupt, and returned values looked at per `completed` call: a
// controller that never reads empty cannot hold the processor.
constexpr int INTR_MAX = 4 * CAC_MAX_CCBS;
constexpr int REJECT_MAX = 2 * CAC_MAX_CCBS;
bool shutdown_registered = false;

uint32_t cac_inl(cac_softc* sc, int reg) { return bus_space_read_4(sc->sc_iot, sc->sc_ioh, reg); }
void cac_outl(cac_softc* sc, int reg, uint32_t v) { bus_space_write_4(sc->sc_iot, sc->sc_ioh, reg, v); }

// Pointer arithmetic steps by sizeof(cac_ccb), while bus addresses and sync offsets step by
// CAC_CCB_SIZE, so the two sizes have to agree.
int ccb_index(const cac_softc* sc, const cac_ccb* ccb) {
    return static_cast<int>(ccb - static_cast<cac_ccb*>(sc->sc_ccbs));
}

void ccb_sync(cac_softc* sc, cac_ccb* ccb, int ops) {
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap, static_cast<uint32_t>(ccb_index(sc, ccb) * CAC_CCB_SIZE),
                    CAC_CCB_SIZE, ops);
}

// A ccb_datasize of 0 marks a block with no data loaded, so a second call does nothing. The
// direction is read from ccb_flags, so this has to run before cac_ccb_free clears them.
void data_unload(cac_softc* sc, cac_ccb* ccb) {
    if (ccb->ccb_datasize == 0) return;
    int ops = (ccb->ccb_flags & CAC_CCB_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE;
    bus_dmamap_sync(sc->sc_dmat, ccb->ccb_dmamap_xfer, 0, static_cast<uint32_t>(ccb->ccb_datasize), ops);
    sc->sc_dmat->dmamap_unload(sc->sc_dmat, ccb->ccb_dmamap_xfer);
    ccb->ccb_datasize = 0;
}

// Ends a command the controller has not answered: its data given back, its block kept out
// until the controller returns it.
void ccb_abandon(cac_softc* sc, cac_ccb* ccb) {
    // ABANDONED stops the sweep from ending the command twice and tells cac_ccb_done to recycle
    // the block without calling a handler. POSTED stays set, so cac_ccb_lookup still accepts the
    // late completion.
    data_unload(sc, ccb);
    ccb->ccb_flags |= CAC_CCB_ABANDONED;
}

// Walks the links rather than the blocks, so the head needs no special case. Removing the last
// block moves the tail back to the link that pointed at it: with A then B queued, removing B
// leaves the tail at A's ccb_next.
void queue_remove(cac_softc* sc, cac_ccb* ccb) {
    for (cac_ccb** pp = &sc->sc_ccb_queue; *pp != nullptr; pp = &(*pp)->ccb_next) {
        if (*pp != ccb) continue;
        *pp = ccb->ccb_next;
        if (*pp == nullptr) sc->sc_ccb_queue_tail = pp;
        ccb->ccb_flags &= ~CAC_CCB_QUEUED;
        return;
    }
}

void post(cac_softc* sc, cac_ccb* ccb) {
    // Set before the submit, since cac_ccb_lookup turns away a completion for a block not marked
    // posted. The new time stamp replaces the one from queueing, so a command queued for 50 s
    // still gets a full 60 s with the controller.
    ccb->ccb_flags |= CAC_CCB_POSTED;
    sc->sc_issued[ccb_index(sc, ccb)] = hardclock_ticks;
    sc->sc_cl.cl_submit(sc, ccb);
}

// Every 5 s: asynchronous commands queued or posted 60 s ago end with a time-out. A queued
// one goes straight back; a posted one waits for the controller to return it.
void cac_sweep(void* arg) {
    auto* sc = static_cast<cac_softc*>(arg);
    {
        spl_guard s(IPL_BIO);
        // In ticks: with hz at 100 this is 60 * 100 = 6000. As the sweep runs every 5 s, a command
        // ends roughly 60 to 65 s after its stamp.
        uint64_t limit = static_cast<uint64_t>(UNANSWERED_SECONDS) * static_cast<uint64_t>(hz);
        for (int i = 0; i < CAC_MAX_CCBS; ++i) {
            cac_ccb* ccb = static_cast<cac_ccb*>(sc->sc_ccbs) + i;
            if (ccb->ccb_handler == nullptr || (ccb->ccb_flags & CAC_CCB_ABANDONED) != 0) continue;
            if ((ccb->ccb_flags & (CAC_CCB_QUEUED | CAC_CCB_POSTED)) == 0) continue;
            if (hardclock_ticks - sc->sc_issued[i] < limit) continue;
            // Copied out first because cac_ccb_free clears the handler and may let a waiter take
            // the block at once.
            cac_handler h = ccb->ccb_handler;
            device* dv = ccb->ccb_dv;
            void* ctx = ccb->ccb_context;
            if (ccb->ccb_flags & CAC_CCB_QUEUED) {
                queue_remove(sc, ccb);
                data_unload(sc, ccb);
                cac_ccb_free(sc, ccb);
            } else {
                ccb_abandon(sc, ccb);
            }
            h(dv, ctx, CAC_RET_TIMED_OUT);
        }
    }
    callout_reset(&sc->sc_sweep, SWEEP_SECONDS * hz, cac_sweep, sc);
}
}  // namespace

constinit const cac_linkage cac_l0 = {
    .cl_completed = cac_l0_completed,
    .cl_fifo_full = cac_l0_fifo_full,
    .cl_intr_enable = cac_l0_intr_enable,
    .cl_intr_pending = cac_l0_intr_pending,
    .cl_submit = cac_l0_submit,
};

// Checks a bus address from the controller before it becomes a pointer: it must lie in the block
// area, fall on a block boundary and name a posted block. An address of sc_ccbs_paddr + 2 *
// CAC_CCB_SIZE gives block 2; one byte more is refused with a message and nullptr. The sync makes
// the controller's writes, such as the error byte, visible to the caller.
cac_ccb* cac_ccb_lookup(cac_softc* sc, uint32_t busaddr) {
    uint32_t off = busaddr - sc->sc_ccbs_paddr;
    if (busaddr < sc->sc_ccbs_paddr || off >= static_cast<uint32_t>(CAC_CCBS_SIZE) || off % CAC_CCB_SIZE != 0) {
        printf("%s: completion names no command list: %lx\n", sc->sc_dv.dev_name, static_cast<unsigned long>(busaddr));
        return nullptr;
    }
    cac_ccb* ccb = static_cast<cac_ccb*>(sc->sc_ccbs) + off / CAC_CCB_SIZE;
    if ((ccb->ccb_flags & CAC_CCB_POSTED) == 0) {
        printf("%s: completion of a command list not posted: %lx\n", sc->sc_dv.dev_name,
               static_cast<unsigned long>(busaddr));
        return nullptr;
    }
    ccb_sync(sc, ccb, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    return ccb;
}

cac_ccb* cac_l0_completed(cac_softc* sc) {
    // A refused value does not end the search, since a good completion may sit behind it; an empty
    // FIFO, read as 0, or REJECT_MAX refusals do.
    for (int n = 0; n < REJECT_MAX; ++n) {
        uint32_t v = cac_inl(sc, CAC_REG_DONE_FIFO);
        if (v == 0) return nullptr;
        if (v & CAC_FAILED_BITS)
            printf("%s: failed command list returned: %lx\n", sc->sc_dv.dev_name, static_cast<unsigned long>(v));
        if (cac_ccb* ccb = cac_ccb_lookup(sc, v & ~CAC_FAILED_BITS)) return ccb;
    }
    return nullptr;
}

int cac_l0_fifo_full(cac_softc* sc) { return cac_inl(sc, CAC_REG_CMD_FIFO) == 0; }

void cac_l0_intr_enable(cac_softc* sc, int on) { cac_outl(sc, CAC_REG_INTR_MASK, on ? 1 : 0); }

int cac_l0_intr_pending(cac_softc* sc) { return (cac_inl(sc, CAC_REG_INTR_PENDING) & CAC_INTR_PENDING) != 0; }

void cac_l0_submit(cac_softc* sc, cac_ccb* ccb) {
    ccb_sync(sc, ccb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    cac_outl(sc, CAC_REG_CMD_FIFO, ccb->ccb_paddr);
}

// Builds the block pool, queries the controller, attaches a child for each unit and only then
// enables interrupts. Returns 0, or -1 after printing what failed, with sc_ready still false. The
// caller must already have set sc_dmat, the register mapping and sc_cl.
int cac_init(cac_softc* sc, const char* intrstr, int startfw) {
    const char* name = sc->sc_dv.dev_name;
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", name, intrstr);
    sc->sc_ready = false;
    sc->sc_ccb_free = nullptr;
    sc->sc_ccb_queue = nullptr;
    sc->sc_ccb_queue_tail = &sc->sc_ccb_queue;
    sc->sc_waiters.init();
    callout_init(&sc->sc_sweep);

    bus_dma_tag* t = sc->sc_dmat;
    bus_dma_segment seg;
    int rseg, error;
    // One segment is asked for, so the area is contiguous on the bus and a block's address is the
    // base plus its index times CAC_CCB_SIZE.
    if ((error = t->dmamem_alloc(t, CAC_CCBS_SIZE, 4096, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to allocate CCBs, error = %d\n", name, error);
        return -1;
    }
    if ((error = t->dmamem_map(t, &seg, rseg, CAC_CCBS_SIZE, &sc->sc_ccbs, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map CCBs, error = %d\n", name, error);
        return -1;
    }
    if ((error = t->dmamap_create(t, CAC_CCBS_SIZE, 1, CAC_CCBS_SIZE, 0, BUS_DMA_NOWAIT, &sc->sc_dmamap)) != 0) {
        printf("%s: unable to create CCB DMA map, error = %d\n", name, error);
        return -1;
    }
    if ((error = t->dmamap_load(t, sc->sc_dmamap, sc->sc_ccbs, CAC_CCBS_SIZE, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to load CCB DMA map, error = %d\n", name, error);
        return -1;
    }
    sc->sc_ccbs_paddr = sc->sc_dmamap->dm_segs[0].ds_addr;
    memset(sc->sc_ccbs, 0, CAC_CCBS_SIZE);

    cac_ccb* ccbs = static_cast<cac_ccb*>(sc->sc_ccbs);
    for (int i = 0; i < CAC_MAX_CCBS; ++i) {
        cac_ccb* ccb = &ccbs[i];
        if ((error = t->dmamap_create(t, CAC_MAX_XFER, CAC_SG_SIZE, CAC_MAX_XFER, 0,
                                      BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &ccb->ccb_dmamap_xfer)) != 0) {
            printf("%s: can't create ccb dmamap (%d)\n", name, error);
            // Not fatal by itself: the blocks already on the free list are used, and the rest stay
            // zeroed, which the sweep skips for their null handler.
            break;
        }
        ccb->ccb_flags = 0;
        ccb->ccb_paddr = sc->sc_ccbs_paddr + static_cast<uint32_t>(i * CAC_CCB_SIZE);
        ccb->ccb_next = sc->sc_ccb_free;
        sc->sc_ccb_free = ccb;
    }

    uint8_t info[CAC_CTRL_INFO_SIZE];
    if (startfw && cac_cmd(sc, CAC_CMD_START_FIRMWARE, info, sizeof info, 0, 0, CAC_CCB_DATA_IN, nullptr) != 0) {
        printf("%s: CAC_CMD_START_FIRMWARE failed\n", name);
        return -1;
    }
    if (cac_cmd(sc, CAC_CMD_GET_CTRL_INFO, info, sizeof info, 0, 0, CAC_CCB_DATA_IN, nullptr) != 0) {
        printf("%s: CAC_CMD_GET_CTRL_INFO failed\n", name);
        return -1;
    }
    sc->sc_nunits = info[0];
    sc->sc_ready = true;
    for (int i = 0; i < sc->sc_nunits; ++i) {
        cac_attach_args caca{i};
        config_found(&sc->sc_dv, &caca, cac_print, cac_submatch);
    }
    if (!shutdown_registered) {
        shutdownhook_establish(cac_shutdown, nullptr);
        shutdown_registered = true;
    }
    callout_reset(&sc->sc_sweep, SWEEP_SECONDS * hz, cac_sweep, sc);
    sc->sc_cl.cl_intr_enable(sc, 1);
    return 0;
}

void cac_shutdown(void*) {
    uint8_t buf[512];
    for (int i = 0; i < cac_cd.cd_ndevs; ++i) {
        auto* sc = reinterpret_cast<cac_softc*>(cac_cd.cd_devs[i]);
        if (sc == nullptr || !sc->sc_ready) continue;
        memset(buf, 0, sizeof buf);
        buf[0] = 1;
        (void)cac_cmd(sc, CAC_CMD_FLUSH_CACHE, buf, sizeof buf, 0, 0, CAC_CCB_DATA_OUT, nullptr);
    }
}

// Fills a block and issues it in one of two ways. With a context, 0 means accepted and the handler
// will report the result; EAGAIN or a load error means that the handler will not be called.
// Without one, the call polls and returns 0, ENOMEM, the load error, EIO for a rejected command,
// EBUSY after the time-out, or -1 when the FIFO is full.
int cac_cmd(cac_softc* sc, int command, void* data, int datasize, int drive, int blkno, int flags,
            const cac_context* context) {
    // Asynchronous callers (the disks' start hooks) may be at interrupt level: they never
    // sleep, and wait on the controller's waiter list instead.
    bool nosleep = context != nullptr || cold || panicking || (cpl & CPL_IN_HW_HANDLER) != 0;
    cac_ccb* ccb = cac_ccb_alloc(sc, nosleep ? 1 : 0);
    if (ccb == nullptr) {
        if (context != nullptr) return EAGAIN;
        printf("%s: unable to alloc CCB", sc->sc_dv.dev_name);
        return ENOMEM;
    }
    int size = 0, nsegs = 0;
    ccb->ccb_datasize = 0;
    if (data != nullptr && datasize > 0) {
        bus_dma_tag* t = sc->sc_dmat;
        bus_dmamap_t map = ccb->ccb_dmamap_xfer;
        int dir = (flags & CAC_CCB_DATA_IN) ? BUS_DMA_READ : BUS_DMA_WRITE;
        int error = t->dmamap_load(t, map, data, static_cast<uint32_t>(datasize), nullptr,
                                   BUS_DMA_NOWAIT | BUS_DMA_STREAMING | dir);
        if (error != 0) {
            cac_ccb_free(sc, ccb);
            return error;
        }
        bus_dmamap_sync(t, map, 0, static_cast<uint32_t>(datasize),
                        (flags & CAC_CCB_DATA_IN) ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
        nsegs = map->dm_nsegs < CAC_SG_SIZE ? map->dm_nsegs : CAC_SG_SIZE;
        for (int i = 0; i < nsegs; ++i) {
            ccb->ccb_seg[i].length = map->dm_segs[i].ds_len;
            ccb->ccb_seg[i].addr = map->dm_segs[i].ds_addr;
            size += static_cast<int>(map->dm_segs[i].ds_len);
        }
        ccb->ccb_datasize = datasize;
    }
    for (int i = nsegs; i < CAC_SG_SIZE; ++i) ccb->ccb_seg[i] = {0, 0};
    ccb->ccb_hdr.drive = static_cast<uint8_t>(drive);
    ccb->ccb_hdr.priority = 0;
    ccb->ccb_hdr.size = CAC_REQ_WORDS;
    ccb->ccb_req.next = 0;
    ccb->ccb_req.command = static_cast<uint8_t>(command);
    ccb->ccb_req.error = 0;
    // Whole 512-byte sectors, rounded up: 512 bytes give 1023 / 512 = 1, and 513 bytes give 1024 /
    // 512 = 2.
    ccb->ccb_req.bcount = static_cast<uint16_t>((size + 511) / 512);
    ccb->ccb_req.sgcount = static_cast<uint8_t>(nsegs);
    ccb->ccb_req.blkno = static_cast<uint32_t>(blkno);
    ccb->ccb_req.reserved = 0;
    ccb->ccb_flags = flags & (CAC_CCB_DATA_IN | CAC_CCB_DATA_OUT);

    // Held to the end of the call, so that during a poll cac_intr cannot take the completion being
    // waited for.
    spl_guard s(IPL_BIO);
    if (context != nullptr) {
        ccb->ccb_handler = context->cc_handler;
        ccb->ccb_dv = context->cc_dv;
        ccb->ccb_context = context->cc_context;
        // A full FIFO leaves it on the run queue, posted after the next completion: that is
        // an accepted command, and its handler will be called.
        (void)cac_ccb_start(sc, ccb);
        return 0;
    }
    ccb->ccb_handler = nullptr;
    ccb->ccb_dv = nullptr;
    ccb->ccb_context = nullptr;
    int rv;
    if (!sc->sc_cl.cl_fifo_full(sc)) {
        post(sc, ccb);
        rv = cac_ccb_poll(sc, ccb, 2000);
        // With no handler set, cac_ccb_done leaves the block allocated, so its error byte can
        // still be read here.
        if (rv == 0 && (ccb->ccb_req.error & CAC_RET_CMD_REJECTED) != 0) rv = EIO;
    } else {
        data_unload(sc, ccb);
        rv = -1;
    }
    if (rv == EBUSY) ccb_abandon(sc, ccb);   // the controller still holds it
    else cac_ccb_free(sc, ccb);
    return rv;
}

// Appends the block, if given, and posts from the head while the FIFO has room, so commands go out
// in the order queued. A null block only drains the queue, as cac_intr does after each completion.
// EBUSY means that blocks are left queued, not that the new one was refused.
int cac_ccb_start(cac_softc* sc, cac_ccb* ccb) {
    spl_assert(IPL_BIO);
    if (ccb != nullptr) {
        ccb->ccb_next = nullptr;
        ccb->ccb_flags |= CAC_CCB_QUEUED;
        sc->sc_issued[ccb_index(sc, ccb)] = hardclock_ticks;
        *sc->sc_ccb_queue_tail = ccb;
        sc->sc_ccb_queue_tail = &ccb->ccb_next;
    }
    while (cac_ccb* head = sc->sc_ccb_queue) {
        if (sc->sc_cl.cl_fifo_full(sc)) return EBUSY;
        sc->sc_ccb_queue = head->ccb_next;
        if (sc->sc_ccb_queue == nullptr) sc->sc_ccb_queue_tail = &sc->sc_ccb_queue;
        head->ccb_flags &= ~CAC_CCB_QUEUED;
        post(sc, head);
    }
    return 0;
}

int cac_ccb_poll(cac_softc* sc, cac_ccb* wantccb, int ms) {
    spl_assert(IPL_BIO);
    // Only empty reads count against the limit: 2000 ms gives 20000 tries of 100 us, or 2 s. Other
    // commands' completions are finished on the way, so their handlers can run inside this call.
    for (int tries = ms * 10; tries > 0;) {
        cac_ccb* ccb = sc->sc_cl.cl_completed(sc);
        if (ccb == nullptr) {
            delay(100);
            --tries;
            continue;
        }
        bool mine = ccb == wantccb;
        cac_ccb_done(sc, ccb);
        if (mine) return 0;
    }
    printf("%s: timeout\n", sc->sc_dv.dev_name);
    return EBUSY;
}

void cac_ccb_done(cac_softc* sc, cac_ccb* ccb) {
    spl_assert(IPL_BIO);
    ccb->ccb_flags &= ~CAC_CCB_POSTED;
    if (ccb->ccb_flags & CAC_CCB_ABANDONED) {
        // Its command was ended already; only the block comes back.
        ccb->ccb_flags &= ~CAC_CCB_ABANDONED;
        ccb->ccb_handler = nullptr;
        cac_ccb_free(sc, ccb);
        return;
    }
    data_unload(sc, ccb);
    int error = ccb->ccb_req.error;
    if (ccb->ccb_handler != nullptr) {
        cac_handler h = ccb->ccb_handler;
        device* dv = ccb->ccb_dv;
        void* ctx = ccb->ccb_context;
        // Freed before the handler runs, so that the handler can issue a new command even if the
        // pool was empty.
        cac_ccb_free(sc, ccb);
        h(dv, ctx, error);
        return;
    }
    if (error & CAC_RET_SOFT_ERROR) printf("%s: soft error; array may be degraded\n", sc->sc_dv.dev_name);
    if (error & CAC_RET_HARD_ERROR) printf("%s: hard error\n", sc->sc_dv.dev_name);
    if (error & CAC_RET_CMD_REJECTED) printf("%s: invalid request\n", sc->sc_dv.dev_name);
}

int cac_intr(void* arg) {
    auto* sc = static_cast<cac_softc*>(arg);
    // The sc_ready test comes first: the PCI front end establishes this handler before it fills in
    // sc_cl, and on a shared line it can be called that early.
    if (!sc->sc_ready || !sc->sc_cl.cl_intr_pending(sc)) return 0;
    for (int n = 0; n < INTR_MAX; ++n) {
        cac_ccb* ccb = sc->sc_cl.cl_completed(sc);
        if (ccb == nullptr) break;
        cac_ccb_done(sc, ccb);
        (void)cac_ccb_start(sc, nullptr);
    }
    return 1;
}

cac_ccb* cac_ccb_alloc(cac_softc* sc, int nosleep) {
    spl_guard s(IPL_BIO);
    // Tested again after each wake-up, since another caller may have taken the block meanwhile.
    // With nosleep set, an empty list gives nullptr.
    while (sc->sc_ccb_free == nullptr && !nosleep)
        (void)timed_sleep(&sc->sc_ccb_free, PRIBIO, "cacccb", 0, nullptr);
    cac_ccb* ccb = sc->sc_ccb_free;
    if (ccb != nullptr) sc->sc_ccb_free = ccb->ccb_next;
    return ccb;
}

void cac_ccb_free(cac_softc* sc, cac_ccb* ccb) {
    spl_guard s(IPL_BIO);
    ccb->ccb_flags = 0;
    ccb->ccb_handler = nullptr;
    bool was_empty = sc->sc_ccb_free == nullptr;
    ccb->ccb_next = sc->sc_ccb_free;
    sc->sc_ccb_free = ccb;
    if (was_empty) wakeup_one(&sc->sc_ccb_free);
    // Those waiting for a block, in order, while blocks last.
    sc->sc_waiters.run([sc] { return sc->sc_ccb_free != nullptr; });
}

int cac_free_count(const cac_softc* sc) {
    int n = 0;
    // The bound ends the walk even if the list has become a loop; a result of CAC_MAX_CCBS + 1
    // then shows it.
    for (const cac_ccb* c = sc->sc_ccb_free; c != nullptr && n <= CAC_MAX_CCBS; c = c->ccb_next) ++n;
    return n;
}

int cac_print(void* aux, const char* pnp) {
    auto* caca = static_cast<cac_attach_args*>(aux);
    if (pnp != nullptr) printf("block device at %s", pnp);
    printf(" unit %d", caca->cac_unit);
    return UNCONF;
}

int cac_submatch(device* parent, cfdata* cf, void* aux) {
    auto* caca = static_cast<cac_attach_args*>(aux);
    if (cf->cf_loc[CACCF_UNIT] != LOC_ANY && cf->cf_loc[CACCF_UNIT] != caca->cac_unit) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}
