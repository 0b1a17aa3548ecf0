// The ahc command path: a transfer from the mid-layer becomes an SCB (untagged-table entry,
// rate and offset of its target, CDB in the SCB's store, data map and SG list), goes on
// the pending list and into the input queue; tags the sequencer posts in the completion
// queue finish their SCBs, with the residual and, for an automatic REQUEST SENSE, the sense
// data. The adapter's minphys and ioctl hooks.
//
// Rules:
// - ahc_action runs with IPL_BIO left and raises it around every step that touches the
//   free list, the untagged table, the pending list, the queues or the chip.
// - A tag from the completion queue is used only when it names an active SCB.
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "dev/storage/aic7xxxreg.h"
#include "dev/storage/aic7xxxvar.h"
#include "fs/vfs/buf.h"
#include "include/sys/scsiio.h"

namespace {
// The softc is recovered by casting the adapter's dev pointer, which holds as long as that device
// object sits at the very start of the softc.
ahc_softc* softc_of(scsipi_channel* chan) { return reinterpret_cast<ahc_softc*>(chan->adapter->dev); }

// The shared area has three parts of 256 bytes, as the calls below use it: the completion queue at
// 0, the input queue at 256 and the untagged table at 512. The offset passed here must match the
// part just written or about to be read.
void shared_sync(ahc_softc* sc, uint32_t off, uint32_t len, int ops) {
    sc->parent_dmat->dmamap_sync(sc->parent_dmat, sc->shared_data_dmamap, off, len, ops);
}

// Takes the head of the free list. An empty list is grown first, and the head is read again
// afterwards because growing may yield nothing. The caller must handle null.
ahc_scb* scb_get(ahc_softc* sc) {
    spl_guard s(IPL_BIO);
    ahc_scb_data* sd = sc->scb_data;
    if (sd->free_scbs == nullptr) ahc_scb_grow(sc);
    ahc_scb* scb = sd->free_scbs;
    if (scb != nullptr) sd->free_scbs = scb->free_next;
    return scb;
}

// 0xff marks a slot with no untagged command. Until it is put back, the next untagged command for
// the same target and lun panics in run_xfer. The slot index comes from the SCB's tcl, which
// ahc_scb_release leaves in place.
void untagged_clear(ahc_softc* sc, ahc_scb* scb) {
    sc->untagged_scbs[scb->hscb->tcl] = 0xff;
    shared_sync(sc, 512, 256, BUS_DMASYNC_PREWRITE);
}

// Fills an SCB in stages and hands it on: ahc_scb_map_data adds the CDB and the data map, then
// ahc_scb_start queues it. The IPL is raised per step and not for the whole method, since the data
// map load further on may sleep.
void run_xfer(ahc_softc* sc, scsipi_channel* chan, scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    bool chan_b = chan->channel == 1;
    char letter = chan_b ? 'B' : 'A';
    uint8_t target = static_cast<uint8_t>(periph->target), lun = static_cast<uint8_t>(periph->lun);
    // Target in the high nibble, channel B in bit 3, lun in the low three bits: target 3, channel
    // B, lun 2 gives 0x30 | 0x08 | 0x02 = 0x3a.
    uint8_t tcl = static_cast<uint8_t>(target << 4 | (chan_b ? 0x08 : 0) | (lun & 7));
    bool tagged = ahc_tagged_enabled(sc, xs) != 0;
    {
        spl_guard s(IPL_BIO);
        // The table has one slot per tcl, so a second untagged command to the same target and lun
        // would overwrite the tag of the first. The mid-layer has to hold it back.
        if (!tagged && sc->untagged_scbs[tcl] != 0xff) panic("ahc_action: not tagged and device busy");
    }
    uint8_t our_id = chan_b ? sc->our_id_b : sc->our_id;
    ahc_scb* scb = scb_get(sc);
    if (scb == nullptr) {
        // Nothing has been recorded for this transfer yet, so there is nothing to undo before it
        // is given back.
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    ahc_hw_scb* h = scb->hscb;
    scb->xs = xs;
    h->tcl = tcl;
    if (xs->tag_type != 0) {
        // Bits are OR-ed into control here and below, which relies on ahc_scb_release having
        // zeroed it. The tag bit also tells the completion path whether there is an untagged slot
        // to free.
        h->control |= SCBC_TAG;
    } else {
        spl_guard s(IPL_BIO);
        sc->untagged_scbs[tcl] = h->tag;
        shared_sync(sc, 512, 256, BUS_DMASYNC_PREWRITE);
    }
    int ci = chan_b ? 1 : 0;
    // The first command on a channel does the bus reset if the flags ask for one. It runs before
    // this SCB is on the pending list.
    if (!sc->inited_channels[ci]) {
        if (sc->flags & (chan_b ? AHC_RESET_BUS_B : AHC_RESET_BUS_A)) {
            spl_guard s(IPL_BIO);
            (void)ahc_channel_reset(sc, letter, true);
        }
        sc->inited_channels[ci] = 1;
    }
    ahc_target_addr a;
    ahc_target_addr_make(&a, our_id, target, lun, letter, ROLE_INITIATOR);
    tmode_tstate* ts;
    ahc_tinfo* ti = ahc_tinfo_of(sc, &a, &ts);
    // 0 means no command has gone to this target and no transfer mode was set. The first command
    // then asks for negotiation; set_xfer_mode stores 2, which skips this step.
    if (sc->inited_targets[a.target_offset] == 0) {
        spl_guard s(IPL_BIO);
        ahc_msg_request_update(sc, &a, ti, true, false);
        sc->inited_targets[a.target_offset] = 1;
    }
    h->scsirate = ti->scsirate;
    h->scsioffset = ti->current.offset;
    if (ts->ultraenb & a.target_mask) h->control |= SCBC_ULTRA;
    if (ts->discenable & a.target_mask) h->control |= SCBC_DISCENB;
    // A reset request carries no CDB and no data. It goes out as a message, so it bypasses the
    // mapping and is started with zero segments.
    if (xs->control & XFER_RESET) {
        h->cdb_pointer = 0;
        scb->flags |= SCB_DEVICE_RESET;
        h->control |= SCBC_MK_MESSAGE;
        ahc_scb_start(scb, nullptr, 0);
        return;
    }
    ahc_scb_map_data(sc, xs, scb);
}

void set_xfer_mode(ahc_softc* sc, scsipi_channel* chan, scsipi_xfer_mode* xm) {
    spl_guard s(IPL_BIO);
    bool chan_b = chan->channel == 1;
    ahc_target_addr a;
    ahc_target_addr_make(&a, static_cast<uint8_t>(chan->id), static_cast<uint8_t>(xm->xm_target), 0,
                         chan_b ? 'B' : 'A', ROLE_INITIATOR);
    tmode_tstate* ts;
    (void)ahc_tinfo_of(sc, &a, &ts);
    // Any value but 0 keeps run_xfer from asking for the initial negotiation again.
    sc->inited_targets[a.target_offset] = 2;
    // tagdisable wins over the mid-layer's wish: a target whose tags were turned off by
    // ahc_tags_set does not get them back through this request.
    if ((xm->xm_mode & CAP_TAGGED) && !(ts->tagdisable & a.target_mask)) ahc_tags_set(sc, &a, true);
    ahc_xfer_mode_report(sc, &a);
}
}  // namespace

// Below 0x20000 ms the product comes first to keep precision, and it fits 32 bits for hz up to
// 32768. Above that the division comes first and the part below a second is lost. With hz = 100,
// 250 ms gives 25 ticks and 200500 ms gives 20000. A time shorter than one tick gives 0.
int ahc_ms_to_ticks(uint32_t ms) {
    uint32_t h = static_cast<uint32_t>(hz);
    return static_cast<int>(ms < 0x20000 ? ms * h / 1000 : ms / 1000 * h);
}

// Walks from the SCB through its transfer to the channel, so scb->xs must already be set.
ahc_softc* ahc_softc_of_scb(const ahc_scb* scb) { return softc_of(scb->xs->periph->channel); }

void ahc_action(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    ahc_softc* sc = softc_of(chan);
    switch (req) {
    case REQ_RUN_XFER: run_xfer(sc, chan, static_cast<scsipi_xfer*>(arg)); return;
    // Nothing to do on request, because scb_get grows the pool itself when the free list runs
    // empty.
    case REQ_GROW_RESOURCES: return;
    case REQ_SET_XFER_MODE: set_xfer_mode(sc, chan, static_cast<scsipi_xfer_mode*>(arg)); return;
    }
}

void ahc_minphys(buf* bp) {
    if (static_cast<uint32_t>(bp->b_bcount) > AHC_MAXXFER) bp->b_bcount = AHC_MAXXFER;
    physio_clamp_size(bp);
}

// Handles the bus reset and refuses other commands with 25 before touching the chip. The reset
// hits the channel the request came in on, along with the commands outstanding there.
int ahc_scsipi_ioctl(scsipi_channel* chan, uint32_t cmd, void*, int, proc*) {
    if (cmd != SCBUS_IOC_RESET) return 25;
    ahc_softc* sc = softc_of(chan);
    spl_guard s(IPL_BIO);
    (void)ahc_channel_reset(sc, chan->channel == 1 ? 'B' : 'A', true);
    return 0;
}

// Returns 0 or 1. Channel B targets use the upper half of the mask: target 3 on channel B is bit
// 11.
int ahc_tagged_enabled(ahc_softc* sc, scsipi_xfer* xs) {
    scsipi_periph* p = xs->periph;
    bool chan_b = p->channel->channel == 1;
    tmode_tstate* ts = ahc_tstate_of(sc, chan_b ? 'B' : 'A');
    int off = p->target + (chan_b ? 8 : 0);
    return (ts->tagenable >> off) & 1;
}

// Turning tags off is sticky: it also sets the tagdisable bit, and turning them on does not clear
// that bit.
void ahc_tags_set(ahc_softc* sc, const ahc_target_addr* addr, bool enable) {
    tmode_tstate* ts;
    (void)ahc_tinfo_of(sc, addr, &ts);
    if (enable) {
        ts->tagenable |= addr->target_mask;
    } else {
        ts->tagenable &= ~addr->target_mask;
        ts->tagdisable |= addr->target_mask;
    }
}

void ahc_scb_map_data(ahc_softc* sc, scsipi_xfer* xs, ahc_scb* scb) {
    ahc_hw_scb* h = scb->hscb;
    // ahc_scb_start reads XFER_DONE in status as a sign that the transfer ended early, so an old
    // value must not survive to that test.
    xs->status = 0;
    xs->resid = 0;
    // A CDB longer than the SCB's store is cut to the store's size, so the copy stays inside it.
    // cdb_len is the copied length.
    uint32_t len = static_cast<uint32_t>(xs->cmd_len) <= sizeof h->cdb32 ? static_cast<uint32_t>(xs->cmd_len)
                                                                          : sizeof h->cdb32;
    memcpy(h->cdb32, xs->cmd, len);
    h->cdb_len = static_cast<uint8_t>(len);
    // The chip fetches the CDB from the SCB's own store by bus address, so the caller's buffer
    // need not be reachable by DMA.
    h->cdb_pointer = h->cdb32_busaddr;
    if (xs->data_len == 0) {
        ahc_scb_start(scb, nullptr, 0);
        return;
    }
    bus_dma_tag* t = sc->parent_dmat;
    int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING |
                ((xs->control & XFER_DATA_IN) ? BUS_DMA_READ : BUS_DMA_WRITE);
    // When the load fails the SCB is not on the pending list yet, so giving back the untagged slot
    // and the SCB undoes the setup. The transfer ends with a resource shortage.
    if (t->dmamap_load(t, scb->dmamap, xs->data, static_cast<uint32_t>(xs->data_len), nullptr, flags) != 0) {
        spl_guard s(IPL_BIO);
        if (!ahc_tagged_enabled(sc, xs)) untagged_clear(sc, scb);
        ahc_scb_release(sc, scb);
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    ahc_scb_start(scb, scb->dmamap->dm_segs, scb->dmamap->dm_nsegs);
}

// Takes the SCB over from setup to the chip. With nsegs 0 the segment pointer is not read and may
// be null.
void ahc_scb_start(ahc_scb* scb, bus_dma_segment* segs, int nsegs) {
    scsipi_xfer* xs = scb->xs;
    ahc_softc* sc = ahc_softc_of_scb(scb);
    ahc_hw_scb* h = scb->hscb;
    bus_dma_tag* t = sc->parent_dmat;
    if (nsegs > 0) {
        // The first segment goes into the SCB itself and also into element 0 of the list, so the
        // list stays complete for the residual computation.
        h->data_pointer = segs[0].ds_addr;
        h->data_count = segs[0].ds_len;
        for (int i = 0; i < nsegs; ++i) scb->sg_list[i] = {segs[i].ds_addr, segs[i].ds_len};
        h->sg_pointer = scb->sg_list_phys;
        // The data must be synced before the tag is queued, since the chip may start the transfer
        // as soon as it sees the tag.
        t->dmamap_sync(t, scb->dmamap, 0, scb->dmamap->dm_mapsize,
                       (xs->control & XFER_DATA_IN) ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    } else {
        // The SCB comes from a free list and may still hold the pointers of its last command.
        h->sg_pointer = 0;
        h->data_pointer = 0;
        h->data_count = 0;
    }
    h->sg_count = static_cast<uint8_t>(nsegs);
    scb->sg_count = static_cast<uint32_t>(nsegs);

    spl_guard s(IPL_BIO);
    // The transfer is already marked done, so its resources are given back without a second
    // scsipi_done. The tag bit is tested before the release, which zeroes control.
    if (xs->status & XFER_DONE) {          // aborted meanwhile
        if (!(h->control & SCBC_TAG)) untagged_clear(sc, scb);
        if (nsegs > 0) t->dmamap_unload(t, scb->dmamap);
        ahc_scb_release(sc, scb);
        return;
    }
    // The SCB becomes pending and active before its tag is queued, because the completion side
    // drops a tag that names no active SCB.
    sc->pending_ccbs.insert_head(scb);
    scb->flags |= SCB_ACTIVE;
    // A polled command gets no timer; the loop at the end of this method keeps its time.
    if (!(xs->control & XFER_POLL))
        callout_reset(&xs->timer, ahc_ms_to_ticks(static_cast<uint32_t>(xs->timeout)), ahc_scb_timeout, scb);
    sc->qinfifo[sc->qinfifonext++] = h->tag;
    // The new entry is synced before the chip is told the new queue position, or it could fetch an
    // old tag.
    shared_sync(sc, 256, 256, BUS_DMASYNC_PREWRITE);
    // With queue registers the position can be written while the sequencer runs. Otherwise the
    // sequencer is paused around the write.
    if (sc->features & AHC_QUEUE_REGS) {
        ahc_outb(sc, AHC_HNSCB_QOFF, sc->qinfifonext);
    } else {
        (void)ahc_pause(sc);
        ahc_outb(sc, AHC_KERNEL_QINPOS, sc->qinfifonext);
        ahc_unpause(sc);
    }
    if (!(xs->control & XFER_POLL)) return;
    // One poll may have served another command's interrupt, so the loop goes on until this
    // transfer is done. The timeout thus applies to each wait, not to the whole command, and
    // IPL_BIO is held throughout.
    while (!(xs->status & XFER_DONE)) {
        if (ahc_poll_intr(sc, xs->timeout) != 0) {
            if (!(xs->control & XFER_SILENT)) printf("cmd fail\n");
            ahc_scb_timeout(scb);
            break;
        }
    }
}

// Looks once per millisecond, ms - 1 times: 10 gives nine looks, 1 or less gives none and fails at
// once. Returning 0 says that some interrupt was handled, not that the caller's command finished.
int ahc_poll_intr(ahc_softc* sc, int ms) {
    for (int i = 0; i < ms - 1; ++i) {
        delay(1000);
        if (ahc_inb(sc, AHC_INTSTAT) & INT_ANY) {
            (void)ahc_intr(sc);
            return 0;
        }
    }
    printf("%s: board is not responding\n", ahc_name(sc));
    return 5;
}

void ahc_drain_qoutfifo(ahc_softc* sc) {
    shared_sync(sc, 0, 256, BUS_DMASYNC_POSTREAD);
    // At most one lap: a queue the chip keeps refilling cannot hold the interrupt forever.
    for (int n = 0; n < 256 && sc->qoutfifo[sc->qoutfifonext] != 0xff; ++n) {
        uint8_t tag = sc->qoutfifo[sc->qoutfifonext];
        // 0xff marks an empty slot, so the entry must be wiped or the next lap would read the old
        // tag again. Slot and index are settled before ahc_scb_done calls out, so a nested drain
        // would start at the next entry.
        sc->qoutfifo[sc->qoutfifonext] = 0xff;
        sc->qoutfifonext++;
        ahc_scb* scb = ahc_scb_of_tag(sc, tag);
        if (scb == nullptr) {
            // The index has already moved on; the cast makes the position before 0 print as 255.
            printf("%s: WARNING no command for scb %d (cmdcmplt)\nQOUTPOS = %d\n", ahc_name(sc), tag,
                   static_cast<uint8_t>(sc->qoutfifonext - 1));
            continue;
        }
        // An automatic REQUEST SENSE keeps the residual of the command it replaced.
        if (scb->flags & SCB_SENSE)
            scb->hscb->residual_sg_count = 0;
        else if (scb->hscb->residual_sg_count != 0)
            ahc_residual_compute(scb);
        else
            scb->xs->resid = 0;
        ahc_scb_done(sc, scb);
    }
}

// The chip's residual segment count is taken at most as the SCB's own, so only elements of
// its list are read; the residual is at most the transfer's length.
void ahc_residual_compute(ahc_scb* scb) {
    ahc_hw_scb* h = scb->hscb;
    scsipi_xfer* xs = scb->xs;
    // With the disconnected bit set the residual bytes are not used, and xs->resid keeps its
    // value.
    if (!(h->control & SCBC_DISCONNECTED)) {
        // A 24-bit count with the low byte first: bytes 0x00, 0x02, 0x00 mean 512.
        uint32_t resid = h->residual_data_count[0] | h->residual_data_count[1] << 8 | h->residual_data_count[2] << 16;
        uint32_t left = h->residual_sg_count;
        if (left > scb->sg_count) left = scb->sg_count;
        // The chip's segment count includes the one it stopped in, whose rest is already in resid,
        // so one fewer is added. With four segments of 4096, a count of 3 and 512 bytes left, i
        // runs over 2 and 3 and the sum is 512 + 8192 = 8704. A count of 0 or 1 adds nothing.
        for (uint32_t i = scb->sg_count - (left > 0 ? left - 1 : 0); i < scb->sg_count; ++i) resid += scb->sg_list[i].len;
        uint32_t len = xs->data_len > 0 ? static_cast<uint32_t>(xs->data_len) : 0;
        xs->resid = static_cast<int>(resid > len ? len : resid);
    }
    h->residual_sg_count = 0;
}

// Finishes an SCB and gives its transfer back. The caller must be at IPL_BIO, because the pending
// list changes before the release raises the level itself.
void ahc_scb_done(ahc_softc* sc, ahc_scb* scb) {
    scsipi_xfer* xs = scb->xs;
    bus_dma_tag* t = sc->parent_dmat;
    // Taken off the list first, so the recovery loop below does not restart this command's own
    // timer.
    sc->pending_ccbs.remove(scb);
    scb->flags &= ~SCB_ACTIVE;
    callout_stop(&xs->timer);
    // After an automatic REQUEST SENSE the map still describes the command's original data, since
    // only the SG list was replaced. That data is synced and unloaded here.
    if (xs->data_len != 0 && scb->dmamap->dm_nsegs != 0) {
        t->dmamap_sync(t, scb->dmamap, 0, scb->dmamap->dm_mapsize,
                       (xs->control & XFER_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
        t->dmamap_unload(t, scb->dmamap);
    }
    // bad_status zeroes control when it turns a command into a REQUEST SENSE, so even a command
    // that began tagged frees its untagged slot here.
    if (!(scb->hscb->control & SCBC_TAG)) untagged_clear(sc, scb);
    // The end of recovery gives the other pending commands a full timeout again. Queue entries
    // still holding this tag are removed, because the SCB is about to be reused.
    if (scb->flags & SCB_RECOVERY_SCB) {
        for (ahc_scb* p = sc->pending_ccbs.first; p != nullptr; p = p->pending.next)
            if (!(p->xs->control & XFER_POLL))
                callout_reset(&p->xs->timer, ahc_ms_to_ticks(static_cast<uint32_t>(p->xs->timeout)), ahc_scb_timeout, p);
        (void)ahc_qinfifo_search(sc, ahc_scb_target(scb), ahc_scb_channel(scb), ahc_scb_lun(scb), scb->hscb->tag,
                                 ROLE_INITIATOR, 0, SEARCH_REMOVE);
        if (xs->error != XERR_NONE) xs->error = XERR_TIMEOUT;
        scsi_print_addr(xs->periph);
        printf("no longer in timeout, status = %x\n", xs->scsi_status);
    }
    // The sense slot is found by tag, the same one bad_status gave the chip. Zeroing first leaves
    // no old bytes behind a short copy, and an error set earlier keeps the sense from being
    // reported.
    if (xs->error == XERR_NONE && (scb->flags & SCB_SENSE)) {
        memset(&xs->sense, 0, sizeof xs->sense);
        uint32_t n = scb->sg_list[0].len < sizeof xs->sense ? scb->sg_list[0].len : sizeof xs->sense;
        memcpy(&xs->sense, sc->scb_data->sense + scb->hscb->tag * AHC_SENSE_SIZE, n);
        xs->error = XERR_SENSE;
    }
    // The flag goes away with the thaw, so one freeze is undone once.
    if (scb->flags & SCB_FREEZE_QUEUE) {
        scsipi_periph_thaw(xs->periph, 1);
        scb->flags &= ~SCB_FREEZE_QUEUE;
    }
    // Read before the release clears the flags. A requeue then replaces whatever error was set
    // above, and the SCB is already free when scsipi_done runs.
    bool requeue = scb->flags & SCB_REQUEUE;
    ahc_scb_release(sc, scb);
    if (requeue) xs->error = XERR_REQUEUE;
    scsipi_done(xs);
}

// Puts the SCB at the head of the free list. The tag in the hardware SCB stays, as it is the SCB's
// identity. A recovery SCB also thaws the channel, or both channels of a twin adapter, and must do
// so before its flags are cleared.
void ahc_scb_release(ahc_softc* sc, ahc_scb* scb) {
    spl_guard s(IPL_BIO);
    if (scb->flags & SCB_RECOVERY_SCB) {
        scsipi_channel_thaw(&sc->sc_channel, 1);
        if (ahc_is_twin(sc)) scsipi_channel_thaw(&sc->sc_channel_b, 1);
    }
    scb->flags = 0;
    scb->hscb->control = 0;
    scb->hscb->status = 0;
    scb->free_next = sc->scb_data->free_scbs;
    sc->scb_data->free_scbs = scb;
}
