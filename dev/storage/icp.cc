// The ICP-Vortex GDT controller core; see icpvar.h.
#include "dev/storage/icpvar.h"

#include "arch/i386/clock.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "sys/errno.h"

namespace {
// Runs the controller's command blocks, from probing to completion and time-out. A caller takes a
// block with icp_ccb_get, fills it and submits it through icp_ccb_enqueue, icp_ccb_wait or
// icp_ccb_poll; ccb_post writes it to the board and intr_once matches the returned ident to its
// block. The free list, run queue and waiter list are shared with the interrupt side, hence the
// IPL_BIO sections. A block that times out in the controller's hands stays off the free list until
// its ident returns. Start-up polls for its answers, because icp_intr ignores interrupts until
// icp_running is set.
constexpr int SUBMIT_TRIES = 250000;       // 10 us apart
constexpr int MAILBOX_DRAIN_TRIES = 100000; // 1 s of 10 us
constexpr int WATCHDOG_SECONDS = 5, UNANSWERED_SECONDS = 60;

const char* name(icp_softc* sc) { return sc->icp_dv.dev_name; }

void scratch_sync(icp_softc* sc, uint32_t len, int ops) {
    bus_dmamap_sync(sc->icp_dmat, sc->icp_scr_dmamap, 0, len, ops);
}

// IPL_BIO. Hands a block to the free list and runs the first waiter for one.
void ccb_free_now(icp_softc* sc, icp_ccb* ic) {
    // Dropping ACTIVE makes intr_once turn away a stray ident for this block until it is handed
    // out and posted again.
    ic->ic_flags = 0;
    ic->ic_intr = nullptr;
    ic->ic_next = sc->icp_free;
    sc->icp_free = ic;
    if (icp_waiter* w = sc->icp_waiters) {
        sc->icp_waiters = w->iw_next;
        // An empty list has its tail at the head pointer, so the next append can store through the
        // tail without a special case. The run queue follows the same rule.
        if (sc->icp_waiters == nullptr) sc->icp_waiters_tail = &sc->icp_waiters;
        // One freed block serves one waiter. It is unlinked and marked as not queued before
        // iw_run, so the callback may take the block with icp_ccb_get or queue itself again with
        // icp_ccb_wait_for.
        w->iw_queued = false;
        w->iw_run(w);
    }
}

// IPL_BIO.
void ccb_post(icp_softc* sc, icp_ccb* ic) {
    // Rounds the length up to whole 32-bit words: 13 becomes 16, and 16 stays 16.
    ic->ic_cmdlen = (ic->ic_cmdlen + 3) & ~3;
    sc->icp_ops.set_sema0(sc);
    delay(10);
    icp_put4(ic->ic_cmd + ICP_CMD_BOARDNODE, 0);
    // The controller hands this ident back on completion. Idents start at 2 because intr_once
    // takes 0 as nothing pending and 1 as an unknown service.
    icp_put4(ic->ic_cmd + ICP_CMD_COMMANDINDEX, static_cast<uint32_t>(ic->ic_ident));
    // Flag and time stamp are set before release_event, as intr_once refuses a block that isn't
    // marked posted and the watchdog measures age from this tick. Ident minus 2 is the block's
    // index in icp_ccbs.
    ic->ic_flags |= ICP_CCB_POSTED;
    sc->icp_posted_at[ic->ic_ident - 2] = hardclock_ticks;
    sc->icp_ops.copy_cmd(sc, ic);
    sc->icp_ops.release_event(sc, ic);
}

// IPL_BIO.
void run_queue_start(icp_softc* sc) {
    while (icp_ccb* ic = sc->icp_run_head) {
        // With the mailbox busy the rest stays queued, to be started by a later completion,
        // icp_ccb_enqueue or the watchdog.
        if (sc->icp_ops.test_busy(sc)) break;
        sc->icp_run_head = ic->ic_next;
        if (sc->icp_run_head == nullptr) sc->icp_run_tail = &sc->icp_run_head;
        ccb_post(sc, ic);
    }
}

// IPL_BIO. Takes `ic` off the run queue when it waits there; whether it did.
bool run_queue_remove(icp_softc* sc, icp_ccb* ic) {
    // Walks the links rather than the blocks, so the head needs no special case. If the last block
    // goes, the tail moves to the link that pointed at it: taking B from A, B leaves the tail at
    // A's ic_next.
    for (icp_ccb** pp = &sc->icp_run_head; *pp != nullptr; pp = &(*pp)->ic_next) {
        if (*pp != ic) continue;
        *pp = ic->ic_next;
        if (*pp == nullptr) sc->icp_run_tail = pp;
        return true;
    }
    return false;
}

// IPL_BIO. One completion, if the controller has one: whether it had.
int intr_once(icp_softc* sc) {
    uint8_t istatus = sc->icp_ops.get_status(sc);
    if (istatus == 0) {
        sc->icp_status = ICP_S_NO_STATUS;
        return 0;
    }
    icp_intr_ctx ctx{};
    ctx.istatus = istatus;
    sc->icp_ops.intr(sc, &ctx);
    // Kept for icp_init, which reads them after icp_cmd returns. They describe the latest
    // completion, whichever block it belonged to.
    sc->icp_status = ctx.cmd_status;
    sc->icp_info = ctx.info;
    sc->icp_info2 = ctx.info2;
    // Tested in ctx and not in the local copy, because the board's intr routine receives ctx by
    // pointer and can change it.
    if (ctx.istatus == 1) {
        printf("%s: uninitialized or unknown service (%d/%d)\n", name(sc), ctx.info, ctx.info2);
        return 1;
    }
    // The ident comes from the controller: it must name a block it holds.
    int index = ctx.istatus - 2;
    // With 10 usable blocks, idents 2 to 11 pass and 12 is refused.
    if (index < 0 || index >= sc->icp_nccbs) {
        printf("%s: icp_intr: bad command index returned\n", name(sc));
        return 1;
    }
    icp_ccb* ic = &sc->icp_ccbs[index];
    // ACTIVE alone is a block taken but not with the controller, and a free block has neither
    // flag. POSTED is cleared below, so a second completion for the same ident also stops here.
    if ((ic->ic_flags & (ICP_CCB_ACTIVE | ICP_CCB_POSTED)) != (ICP_CCB_ACTIVE | ICP_CCB_POSTED)) {
        printf("%s: icp_intr: inactive CCB identified\n", name(sc));
        return 1;
    }
    ic->ic_flags &= ~ICP_CCB_POSTED;
    ic->ic_status = ctx.cmd_status;
    if (ic->ic_flags & ICP_CCB_ABANDONED) {
        // Its command already ended; only the block comes back now.
        if (ic->ic_flags & ICP_CCB_RELEASED) ccb_free_now(sc, ic);
        else ic->ic_flags &= ~ICP_CCB_ABANDONED;
    } else if (ctx.cmd_status == ICP_S_BSY) {
        // The controller was busy, so the command returns to the head of the run queue, ahead of
        // later ones, and isn't marked completed. If the queue was empty, the tail must move to
        // this block's link. The queue isn't restarted on this path.
        ic->ic_next = sc->icp_run_head;
        sc->icp_run_head = ic;
        if (ic->ic_next == nullptr) sc->icp_run_tail = &ic->ic_next;
        return 1;
    } else {
        // Set before the owner is told, since icp_ccb_wait checks it after waking. A block with
        // neither WAIT nor a handler belongs to icp_ccb_poll, which looks for this flag itself.
        ic->ic_flags |= ICP_CCB_COMPLETED;
        if (ic->ic_flags & ICP_CCB_WAIT) wakeup(ic);
        else if (ic->ic_intr != nullptr) ic->ic_intr(ic);
    }
    if (sc->icp_run_head != nullptr) run_queue_start(sc);
    return 1;
}

// Frees what icp_init took, in reverse order.
void init_undo(icp_softc* sc, int nmaps, bool ccbs, int scratch_step) {
    // scratch_step says how far the scratch area got: 1 map created, 2 memory allocated, 3 mapped,
    // 4 loaded. Each value also undoes the lower steps, so 3 unmaps, frees and destroys but
    // doesn't unload.
    bus_dma_tag* t = sc->icp_dmat;
    callout_stop(&sc->icp_wdog_callout);
    // The map handles live in the blocks, so they are destroyed before the array is freed.
    for (int i = 0; i < nmaps; ++i) t->dmamap_destroy(t, sc->icp_ccbs[i].ic_xfer_map);
    if (ccbs) free(sc->icp_ccbs, M_DEVBUF);
    sc->icp_ccbs = nullptr;
    sc->icp_nccbs = 0;
    sc->icp_free = nullptr;
    if (scratch_step >= 4) t->dmamap_unload(t, sc->icp_scr_dmamap);
    if (scratch_step >= 3) t->dmamem_unmap(t, sc->icp_scr, ICP_SCRATCH_SIZE);
    if (scratch_step >= 2) t->dmamem_free(t, &sc->icp_scr_seg, 1);
    if (scratch_step >= 1) t->dmamap_destroy(t, sc->icp_scr_dmamap);
}

// Copies a string field of the controller's answer, which need not be terminated.
void field_string(char* dst, const uint8_t* src, int len) {
    // `dst` must have room for len + 1 bytes.
    memcpy(dst, src, static_cast<size_t>(len));
    dst[len] = 0;
}

// Own ids of the channels: the raw channel description, or one query per channel.
bool channel_ids(icp_softc* sc) {
    // Ioctl parameters and answers share the scratch area: the request is written here before
    // icp_cmd, and the answer is read from the same place afterwards.
    uint8_t* p = sc->icp_scr;
    memset(p, 0, ICP_RAW_DESC_SIZE);
    icp_put4(p, 0xffffffff);
    p[4] = ICP_MAX_CHANNELS;
    p[5] = 0;
    p[6] = 5;
    icp_put4(p + 8, 12);
    if (icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_IOCTL, ICP_IOCTL_RAW_DESC, ICP_IOCTL_CHAN_ALL, ICP_RAW_DESC_SIZE)) {
        // The ids lie 4 bytes apart after a 12-byte header, so channel 2 is read from p[20].
        for (int i = 0; i < sc->icp_nchannels; ++i) sc->icp_bus_id[i] = p[12 + 4 * i];
    } else {
        for (int i = 0; i < sc->icp_nchannels; ++i) {
            // The query names its channel in the parameter area's first word.
            memset(p, 0, ICP_CHAN_INFO_SIZE);
            icp_put4(p, static_cast<uint32_t>(i));
            if (!icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_IOCTL, ICP_IOCTL_CHAN_INFO, ICP_IOCTL_CHAN_INFO_ARG,
                         ICP_CHAN_INFO_SIZE)) {
                printf("%s: unable to get chan info", name(sc));
                return false;
            }
            sc->icp_bus_id[i] = p[8];
        }
    }
    // Ids from 0x80 up are replaced by 0x7f, whichever of the two queries supplied them.
    for (int i = 0; i < sc->icp_nchannels; ++i)
        if (sc->icp_bus_id[i] >= 0x80) sc->icp_bus_id[i] = 0x7f;
    return true;
}
}  // namespace

int icp_init(icp_softc* sc, const char* intrstr) {
    bus_dma_tag* t = sc->icp_dmat;
    if (intrstr != nullptr) printf("%s: interrupting at %s\n", name(sc), intrstr);
    sc->icp_free = nullptr;
    sc->icp_run_head = nullptr;
    sc->icp_run_tail = &sc->icp_run_head;
    sc->icp_waiters = nullptr;
    sc->icp_waiters_tail = &sc->icp_waiters;
    sc->icp_running = false;
    callout_init(&sc->icp_wdog_callout);

    int rseg;
    void* kva;
    // A single segment, because icp_cmd gives the controller dm_segs[0] as the address of the
    // whole area.
    if (t->dmamap_create(t, ICP_SCRATCH_SIZE, 1, ICP_SCRATCH_SIZE, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                         &sc->icp_scr_dmamap) != 0) {
        printf("%s: cannot create scratch dmamap\n", name(sc));
        return 1;
    }
    if (t->dmamem_alloc(t, ICP_SCRATCH_SIZE, 4096, 0, &sc->icp_scr_seg, 1, &rseg, BUS_DMA_NOWAIT) != 0) {
        printf("%s: cannot alloc scratch dmamem\n", name(sc));
        init_undo(sc, 0, false, 1);
        return 1;
    }
    if (t->dmamem_map(t, &sc->icp_scr_seg, rseg, ICP_SCRATCH_SIZE, &kva, BUS_DMA_NOWAIT) != 0) {
        printf("%s: cannot map scratch dmamem\n", name(sc));
        init_undo(sc, 0, false, 2);
        return 1;
    }
    sc->icp_scr = static_cast<uint8_t*>(kva);
    if (t->dmamap_load(t, sc->icp_scr_dmamap, kva, ICP_SCRATCH_SIZE, nullptr, BUS_DMA_NOWAIT) != 0) {
        printf("%s: cannot load scratch dmamap\n", name(sc));
        init_undo(sc, 0, false, 3);
        return 1;
    }

    sc->icp_ccbs = static_cast<icp_ccb*>(malloc(sizeof(icp_ccb) * ICP_MAXCMDS, M_DEVBUF, M_NOWAIT | M_ZERO));
    if (sc->icp_ccbs == nullptr) {
        printf("%s: malloc() failed\n", name(sc));
        init_undo(sc, 0, false, 4);
        return 1;
    }
    int n = 0;
    for (; n < ICP_MAXCMDS; ++n) {
        icp_ccb* ic = &sc->icp_ccbs[n];
        ic->ic_ident = n + 2;
        // A failure here isn't fatal: the driver goes on with the n blocks that got a map. With
        // none at all, the first icp_cmd finds no block and start-up fails there.
        if (t->dmamap_create(t, ICP_MAX_XFER, ICP_MAXSG, ICP_MAX_XFER, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                             &ic->ic_xfer_map) != 0)
            break;
    }
    sc->icp_nccbs = n;
    // Pushed from last to first, which leaves block 0 at the head of the free list.
    for (int i = n - 1; i >= 0; --i) {
        sc->icp_ccbs[i].ic_next = sc->icp_free;
        sc->icp_free = &sc->icp_ccbs[i];
    }
    auto fail = [&]() {
        init_undo(sc, n, true, 4);
        return 1;
    };

    if (!icp_cmd(sc, ICP_SERVICE_SCREEN, ICP_OP_INIT, 0, 0, 0)) {
        printf("%s: screen service init error %d\n", name(sc), sc->icp_status);
        return fail();
    }
    if (!icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_INIT, 8, 0, 0)) {
        printf("%s: cache service init error %d\n", name(sc), sc->icp_status);
        return fail();
    }
    (void)icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_UNFREEZE_IO, 0, 0, 0);
    if (!icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_MOUNT, 0xffff, 1, 0)) {
        printf("%s: cache service mount error %d\n", name(sc), sc->icp_status);
        return fail();
    }
    if (!icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_INIT, 8, 0, 0)) {
        printf("%s: cache service post-mount init error %d\n", name(sc), sc->icp_status);
        return fail();
    }
    // This is the answer to the cache init that follows the mount. It is read at once because the
    // next command overwrites icp_info, and it is capped because it bounds the loops over icp_hdr.
    uint32_t ndrives = sc->icp_info;
    if (ndrives > ICP_MAX_HDRIVES) {
        printf("%s: %u host drives reported, using %d\n", name(sc), ndrives, ICP_MAX_HDRIVES);
        ndrives = ICP_MAX_HDRIVES;
    }
    sc->icp_ndrives = static_cast<int>(ndrives);
    if (!icp_cmd(sc, ICP_SERVICE_RAW, ICP_OP_INIT, 0, 0, 0)) {
        printf("%s: raw service init error %d\n", name(sc), sc->icp_status);
        return fail();
    }

    // True only if the feature was set, could be read back and shows the scatter-gather bit. The
    // left-to-right order matters, since icp_info must come from the GET_FEAT command.
    sc->icp_raw_sg = icp_cmd(sc, ICP_SERVICE_RAW, ICP_OP_SET_FEAT, 1, 0, 0) &&
                     icp_cmd(sc, ICP_SERVICE_RAW, ICP_OP_GET_FEAT, 0, 0, 0) &&
                     (sc->icp_info & ICP_FEAT_SCATTER_GATHER) != 0;
    sc->icp_cache_sg = icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_SET_FEAT, 0, 1, 0) &&
                       icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_GET_FEAT, 0, 0, 0) &&
                       (sc->icp_info & ICP_FEAT_SCATTER_GATHER) != 0;

    if (!icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_IOCTL, ICP_IOCTL_BOARD_INFO, ICP_IOCTL_CHAN_ALL, ICP_BOARD_INFO_SIZE)) {
        printf("%s: unable to retrive board info\n", name(sc));
        return fail();
    }
    const uint8_t* bi = sc->icp_scr;
    char model[ICP_BINFO_STRING_LEN + 1], firmware[ICP_BINFO_STRING_LEN + 1];
    // The strings are copied out and the numbers read before the next ioctl reuses the scratch
    // area.
    field_string(model, bi + ICP_BINFO_TYPE_STRING, ICP_BINFO_STRING_LEN);
    field_string(firmware, bi + ICP_BINFO_RAID_STRING, ICP_BINFO_STRING_LEN);
    int nchan = bi[ICP_BINFO_CHAN_COUNT];
    uint32_t memsize = icp_get4(bi + ICP_BINFO_MEMSIZE);
    // The memory size is reported in bytes; the shift turns 67108864 into 64 MB.
    printf("%s: model <%s>, firmware <%s>, %d channel(s), %dMB memory\n", name(sc), model, firmware, nchan,
           static_cast<int>(memsize >> 20));
    if (nchan > ICP_MAX_CHANNELS) {
        printf("%s: %d channels reported, using %d\n", name(sc), nchan, ICP_MAX_CHANNELS);
        nchan = ICP_MAX_CHANNELS;
    }
    sc->icp_nchannels = nchan;

    sc->icp_nchild = 0;
    for (int i = 0; i < ICP_MAX_HDRIVES; ++i) sc->icp_hdr[i] = {};
    if (sc->icp_cache_sg) {
        for (int j = 0; j < sc->icp_ndrives; ++j) {
            // A drive that doesn't answer keeps size 0, so it is neither counted as a child here
            // nor attached below.
            if (!icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_INFO, static_cast<uint32_t>(j), 0, 0)) continue;
            sc->icp_hdr[j].hd_size = sc->icp_info;
            if (sc->icp_info != 0) ++sc->icp_nchild;
            if (icp_cmd(sc, ICP_SERVICE_CACHE, ICP_OP_DEVTYPE, static_cast<uint32_t>(j), 0, 0))
                sc->icp_hdr[j].hd_devtype = sc->icp_info;
        }
    }
    if (sc->icp_raw_sg) sc->icp_nchild += sc->icp_nchannels;
    // Every child gets at least one command, whatever the controller left usable.
    sc->icp_child_queue = 1;
    // The blocks left after the internal reserve are shared evenly: 100 among 3 children gives 33
    // each. 2 among 5 would give 0, so the value stays 1.
    if (sc->icp_nchild > 0 && (sc->icp_nccbs - ICP_INTERNAL_BLOCKS) / sc->icp_nchild > 1)
        sc->icp_child_queue = (sc->icp_nccbs - ICP_INTERNAL_BLOCKS) / sc->icp_nchild;

    if (sc->icp_raw_sg) {
        // Done before the first child is attached, so a failure can still tear everything down.
        if (!channel_ids(sc)) return fail();
        for (int i = 0; i < sc->icp_nchannels; ++i) {
            // Channels are numbered from ICPA_UNIT_SCSI up and host drives from 0; icp_print and
            // the children tell the two kinds apart by that.
            icp_attach_args icpa{ICPA_UNIT_SCSI + i};
            (void)config_found(&sc->icp_dv, &icpa, icp_print, icp_submatch);
        }
    }
    if (sc->icp_cache_sg) {
        for (int j = 0; j < sc->icp_ndrives; ++j) {
            if (sc->icp_hdr[j].hd_size == 0) continue;
            icp_attach_args icpa{j};
            (void)config_found(&sc->icp_dv, &icpa, icp_print, icp_submatch);
        }
    }
    // From here on icp_intr handles completions. The direct watchdog call makes a first pass and
    // arms the callout, which then renews itself.
    sc->icp_running = true;
    icp_watchdog(sc);
    return 0;
}

int icp_print(void* aux, const char* pnp) {
    auto* icpa = static_cast<icp_attach_args*>(aux);
    if (pnp != nullptr)
        printf("%s at %s", icpa->icpa_unit < ICPA_UNIT_SCSI ? "block device" : "SCSI channel", pnp);
    printf(" unit %d", icpa->icpa_unit);
    return UNCONF;
}

int icp_submatch(device* parent, cfdata* cf, void* aux) {
    auto* icpa = static_cast<icp_attach_args*>(aux);
    // A unit fixed in the configuration must equal the offered one, while LOC_ANY takes any; the
    // driver's own match routine then decides.
    if (cf->cf_loc[ICPCF_UNIT] != LOC_ANY && cf->cf_loc[ICPCF_UNIT] != icpa->icpa_unit) return 0;
    return cf->cf_attach->ca_match(parent, cf, aux);
}

void icp_watchdog(void* arg) {
    auto* sc = static_cast<icp_softc*>(arg);
    {
        // A completion whose interrupt was missed is picked up here, and a queue stopped by a busy
        // mailbox gets another chance.
        spl_guard s(IPL_BIO);
        (void)intr_once(sc);
        if (sc->icp_run_head != nullptr) run_queue_start(sc);
        // Commands the controller left unanswered for 60 s end now; their blocks stay
        // abandoned until their idents come back.
        uint64_t limit = static_cast<uint64_t>(UNANSWERED_SECONDS) * static_cast<uint64_t>(hz);
        for (int i = 0; i < sc->icp_nccbs; ++i) {
            icp_ccb* ic = &sc->icp_ccbs[i];
            // Skips blocks not with the controller, those already given up, and those whose
            // sleeper in icp_ccb_wait keeps its own time limit. Polled blocks have no handler and
            // are passed over by the next test.
            if ((ic->ic_flags & (ICP_CCB_POSTED | ICP_CCB_ABANDONED | ICP_CCB_WAIT)) != ICP_CCB_POSTED) continue;
            if (ic->ic_intr == nullptr || hardclock_ticks - sc->icp_posted_at[i] < limit) continue;
            printf("%s: command timed out\n", name(sc));
            // Marked before the handler runs: if that calls icp_ccb_put, the block is only noted
            // as released and can't be reused while its old ident may still come back.
            ic->ic_flags |= ICP_CCB_ABANDONED | ICP_CCB_COMPLETED;
            ic->ic_intr(ic);
        }
    }
    callout_reset(&sc->icp_wdog_callout, WATCHDOG_SECONDS * hz, icp_watchdog, sc);
}

int icp_intr(void* arg) {
    auto* sc = static_cast<icp_softc*>(arg);
    if (!sc->icp_running) return 0;
    return intr_once(sc);
}

bool icp_cmd(icp_softc* sc, int service, uint16_t opcode, uint32_t arg1, uint32_t arg2, uint32_t arg3) {
    int rv = 1;
    // Each attempt takes a fresh block, as the previous one may be abandoned. The loop ends at the
    // first success, and an empty free list ends it with false.
    for (int retries = ICP_RETRIES; retries > 0 && rv != 0; --retries) {
        icp_ccb* ic = icp_ccb_get(sc);
        if (ic == nullptr) return false;
        memset(ic->ic_cmd, 0, sizeof ic->ic_cmd);
        uint8_t* c = ic->ic_cmd;
        icp_put2(c + ICP_CMD_OPCODE, opcode);
        ic->ic_service = service;
        if (service == ICP_SERVICE_CACHE) {
            if (opcode == ICP_OP_IOCTL) {
                icp_put2(c + ICP_IOCTL_PARAM_SIZE, static_cast<uint16_t>(arg3));
                icp_put4(c + ICP_IOCTL_SUBFUNC, arg1);
                icp_put4(c + ICP_IOCTL_CHANNEL, arg2);
                icp_put4(c + ICP_IOCTL_P_PARAM, sc->icp_scr_dmamap->dm_segs[0].ds_addr);
                scratch_sync(sc, arg3, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            } else {
                icp_put2(c + ICP_CACHE_DEVICENO, static_cast<uint16_t>(arg1));
                icp_put4(c + ICP_CACHE_BLOCKNO, arg2);
            }
        } else if (service == ICP_SERVICE_RAW) {
            icp_put4(c + ICP_RAW_DIRECTION, arg1);
            // For the raw service arg3 packs two bytes: 0x0203 means target 3 and LUN 2.
            c[ICP_RAW_TARGET] = static_cast<uint8_t>(arg3);
            c[ICP_RAW_LUN] = static_cast<uint8_t>(arg3 >> 8);
            c[ICP_RAW_BUS] = static_cast<uint8_t>(arg2);
        }
        ic->ic_cmdlen = ICP_INTERNAL_CMD_LEN;
        {
            spl_guard s(IPL_BIO);
            rv = icp_ccb_poll(sc, ic);
        }
        if (service == ICP_SERVICE_CACHE && opcode == ICP_OP_IOCTL)
            scratch_sync(sc, arg3, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        icp_ccb_put(sc, ic);
    }
    // Only a command that ran counts: after a mailbox that never freed or a time-out the
    // stored status is an older command's.
    return rv == 0;
}

icp_ccb* icp_ccb_get(icp_softc* sc) {
    spl_guard s(IPL_BIO);
    icp_ccb* ic = sc->icp_free;
    if (ic == nullptr) return nullptr;
    sc->icp_free = ic->ic_next;
    ic->ic_next = nullptr;
    ic->ic_flags = ICP_CCB_ACTIVE;
    ic->ic_intr = nullptr;
    // No scatter list is carried over from the last user, so a caller that needs one must set
    // ic_sg after this call and before icp_ccb_map.
    ic->ic_sg = nullptr;
    ic->ic_nsgent = 0;
    ic->ic_xfer_size = 0;
    return ic;
}

void icp_ccb_put(icp_softc* sc, icp_ccb* ic) {
    spl_guard s(IPL_BIO);
    if (ic->ic_flags & ICP_CCB_ABANDONED) {
        // The controller still holds it: intr_once frees it when its ident comes back.
        ic->ic_flags |= ICP_CCB_RELEASED;
        ic->ic_intr = nullptr;
        return;
    }
    ccb_free_now(sc, ic);
}

void icp_ccb_wait_for(icp_softc* sc, icp_waiter* w) {
    spl_assert(IPL_BIO);
    // Linking a queued waiter twice would corrupt the list, so a repeated call does nothing. The
    // record is linked in place and must stay valid until iw_run is called.
    if (w->iw_queued) return;
    w->iw_queued = true;
    w->iw_next = nullptr;
    *sc->icp_waiters_tail = w;
    sc->icp_waiters_tail = &w->iw_next;
}

int icp_ccb_map(icp_softc* sc, icp_ccb* ic, void* data, int size, int dir) {
    bus_dma_tag* t = sc->icp_dmat;
    bus_dmamap_t map = ic->ic_xfer_map;
    int error = t->dmamap_load(t, map, data, static_cast<uint32_t>(size), nullptr,
                               BUS_DMA_NOWAIT | BUS_DMA_STREAMING |
                                   (dir & ICP_CCB_DATA_IN ? BUS_DMA_READ : BUS_DMA_WRITE));
    // Nothing is recorded in the block when the load fails, so there is nothing for icp_ccb_unload
    // to undo.
    if (error != 0) return error;
    ic->ic_xfer_size = size;
    ic->ic_nsgent = map->dm_nsegs;
    ic->ic_flags |= dir & (ICP_CCB_DATA_IN | ICP_CCB_DATA_OUT);
    if (ic->ic_sg != nullptr) {
        for (int i = 0; i < map->dm_nsegs; ++i) {
            // Entries are 8 bytes, address then length: segment 2 puts its address at offset 16
            // and its length at 20.
            icp_put4(ic->ic_sg + 8 * i, map->dm_segs[i].ds_addr);
            icp_put4(ic->ic_sg + 8 * i + 4, map->dm_segs[i].ds_len);
        }
    } else if (map->dm_nsegs > 1) {
        panic("icp_ccb_map: no SG list specified, but nsegs > 1\n");
    }
    bus_dmamap_sync(t, map, 0, map->dm_mapsize,
                    dir & ICP_CCB_DATA_OUT ? BUS_DMASYNC_PREWRITE : BUS_DMASYNC_PREREAD);
    return 0;
}

void icp_ccb_unload(icp_softc* sc, icp_ccb* ic) {
    bus_dma_tag* t = sc->icp_dmat;
    bus_dmamap_t map = ic->ic_xfer_map;
    // The direction comes from the flag set by icp_ccb_map, so this must run before icp_ccb_put,
    // which clears the flags.
    bus_dmamap_sync(t, map, 0, map->dm_mapsize,
                    ic->ic_flags & ICP_CCB_DATA_OUT ? BUS_DMASYNC_POSTWRITE : BUS_DMASYNC_POSTREAD);
    t->dmamap_unload(t, map);
}

void icp_ccb_enqueue(icp_softc* sc, icp_ccb* ic) {
    spl_guard s(IPL_BIO);
    // A null block queues nothing and just gives the run queue another try.
    if (ic != nullptr) {
        ic->ic_next = nullptr;
        *sc->icp_run_tail = ic;
        sc->icp_run_tail = &ic->ic_next;
    }
    run_queue_start(sc);
}

int icp_ccb_poll(icp_softc* sc, icp_ccb* ic) {
    spl_assert(IPL_BIO);
    int tries = SUBMIT_TRIES;
    // Waits up to 2.5 seconds for the mailbox, as 250000 tries of 10 us. On EAGAIN the command was
    // never posted, and the block still belongs to the caller.
    for (; tries > 0; --tries) {
        if (!sc->icp_ops.test_busy(sc)) break;
        delay(10);
    }
    if (tries == 0) {
        printf("%s: submit: busy\n", name(sc));
        return EAGAIN;
    }
    ccb_post(sc, ic);
    int rv = EIO;
    bool done = false;
    // The time left depends on the tries left: a mailbox free at once allows 2500000 rounds of 100
    // us, about 250 seconds. intr_once may finish other blocks meanwhile, so the loop tests this
    // block's own flag.
    for (long n = 10L * tries; n > 0; --n) {
        delay(100);
        (void)intr_once(sc);
        if (ic->ic_flags & ICP_CCB_COMPLETED) {
            done = true;
            break;
        }
    }
    if (done) {
        rv = ic->ic_status == ICP_S_OK ? 0 : EIO;
    } else {
        printf("%s: command timed out\n", name(sc));
        // Bounced back (status 7) and waiting to be posted again: simply withdrawn. Still
        // with the controller: abandoned until its ident comes back.
        if (!run_queue_remove(sc, ic)) ic->ic_flags |= ICP_CCB_ABANDONED;
    }
    for (int n = MAILBOX_DRAIN_TRIES; n > 0 && sc->icp_ops.test_busy(sc); --n) delay(10);
    return rv;
}

int icp_ccb_wait(icp_softc* sc, icp_ccb* ic, int ms) {
    // Makes intr_once wake this thread instead of calling a handler, and makes the watchdog leave
    // the block alone.
    ic->ic_flags |= ICP_CCB_WAIT;
    // Short times multiply first to keep precision; long ones divide first so that the product
    // can't overflow an int. At hz 100, 1500 ms gives 150 ticks, and 200500 ms gives 20000 because
    // the half second is dropped.
    int timo = ms < 131072 ? ms * hz / 1000 : ms / 1000 * hz;
    // Held from the enqueue through the test of COMPLETED, so the wakeup can't come between that
    // test and the sleep.
    spl_guard s(IPL_BIO);
    icp_ccb_enqueue(sc, ic);
    int error = 0;
    while ((ic->ic_flags & ICP_CCB_COMPLETED) == 0) {
        error = timed_sleep(ic, PRIBIO, "icpwccb", timo, nullptr);
        if (error != 0) break;
    }
    if ((ic->ic_flags & ICP_CCB_COMPLETED) == 0) {
        // Never answered: withdrawn when still queued, else left with the controller.
        if (!run_queue_remove(sc, ic)) ic->ic_flags |= ICP_CCB_ABANDONED;
        return error != 0 ? error : EWOULDBLOCK;
    }
    if (ic->ic_status != ICP_S_OK) {
        printf("%s: command failed; status=%x\n", name(sc), ic->ic_status);
        return EIO;
    }
    return 0;
}
