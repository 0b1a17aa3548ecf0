// The adw host half: probing the chip, the control area of CCBs and the carrier memory,
// request blocks built from the mid-layer's transfers, their completion from the library's
// callbacks, microcode events, time-outs and the bus reset. See adwvar.h.
//
// Rules:
// - CCB lists and the hash change at IPL_BIO; nothing here sleeps.
// - A CCB's transfer map is unloaded and the CCB freed before scsipi_done.
// - Attach failures, the chip's start-up errors among them, leave the board unattached with
//   everything attach took given back; the front end then undoes its own steps.
#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "core/util.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/adwvar.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

namespace {

constexpr uint32_t CONTROL_SIZE = sizeof(adw_control);

// Converts milliseconds to clock ticks. Above 131071 ms the division comes first so that ms * hz
// cannot overflow an int, at the cost of the odd milliseconds: 131999 ms counts as 131 seconds.
// Below that the product is formed first: with hz at 100, 250 ms gives 25 ticks and 5 ms rounds
// down to 0.
int mstohz(int ms) { return ms > 131071 ? ms / 1000 * hz : ms * hz / 1000; }

// Adds the CCB's offset in the kernel mapping to the bus address of the area's first segment. This
// holds because alloc_area accepts a single segment, so both views of the control area are
// contiguous.
uint32_t ccb_busaddr(adw_softc* sc, const adw_ccb* ccb) {
    return sc->sc_dmamap_control->dm_segs[0].ds_addr +
           static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(ccb) - reinterpret_cast<const uint8_t*>(sc->sc_control));
}

// Syncs one CCB's slice of the control map, found by its byte offset, and leaves its neighbours
// alone. A tag with no sync hook is skipped.
void sync_ccb(adw_softc* sc, adw_ccb* ccb, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync == nullptr) return;
    auto off = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(ccb) - reinterpret_cast<uint8_t*>(sc->sc_control));
    t->dmamap_sync(t, sc->sc_dmamap_control, off, sizeof(adw_ccb), ops);
}

// Null when the free list is empty. ADW_CCB_ALLOC marks the CCB as owned by a request;
// adw_isr_callback ignores completions for a CCB without it.
adw_ccb* adw_get_ccb(adw_softc* sc) {
    spl_guard s(IPL_BIO);
    adw_ccb* ccb = sc->sc_free_ccb.remove_head();
    if (ccb != nullptr) ccb->flags |= ADW_CCB_ALLOC;
    return ccb;
}

// Clearing the flags also drops the time-out state, so the next user starts fresh, and with xs
// null a late completion is turned away by adw_isr_callback. Call unload_xfer first: it needs xs.
void adw_free_ccb(adw_softc* sc, adw_ccb* ccb) {
    spl_guard s(IPL_BIO);
    ccb->flags = 0;
    ccb->xs = nullptr;
    sc->sc_free_ccb.insert_head(ccb);
}

// Takes the direction and length from ccb->xs, so it must run before adw_free_ccb. A transfer
// without data had no map loaded by adw_build_req, hence the same data_len test here. The sync
// comes before the unload, while the mapping still exists.
void unload_xfer(adw_softc* sc, adw_ccb* ccb) {
    scsipi_xfer* xs = ccb->xs;
    if (xs == nullptr || xs->data_len == 0) return;
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync != nullptr)
        t->dmamap_sync(t, ccb->dmamap_xfer, 0, ccb->dmamap_xfer->dm_mapsize,
                       (xs->control & XFER_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
    t->dmamap_unload(t, ccb->dmamap_xfer);
}

// One DMA area: allocated (one segment), mapped coherent, its map made and loaded; each
// failure prints its line of `msgs` (allocate, map, create, load) and undoes the earlier steps.
struct area_messages {
    const char* alloc;
    const char* map;
    const char* create;
    const char* load;
};
// Each format takes the device name and then the error number, the order in which alloc_area
// passes them.
constexpr area_messages control_messages = {
    "%s: unable to allocate control structures, error = %d\n", "%s: unable to map control structures, error = %d\n",
    "%s: unable to create control DMA map, error = %d\n", "%s: unable to load control DMA map, error = %d\n"};
constexpr area_messages carrier_messages = {
    "%s: unable to allocate carrier structures, error = %d\n", "%s: unable to map carrier structures, error = %d\n",
    "%s: unable to create carriers DMA map, error = %d\n", "%s: unable to load carriers DMA map, error = %d\n"};

// Each finished step arms an undo guard, and a failing return runs the armed ones in reverse
// order. The caller's pointer is stored only once all four steps have worked.
int alloc_area(adw_softc* sc, uint32_t size, uint32_t align, const area_messages& msgs, bus_dma_segment* seg,
               void** kvap, bus_dmamap_t* mapp) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    int rseg = 0, error;
    // One segment at most: ccb_busaddr and the scatter/gather block addresses are plain offsets
    // from the start of the area.
    if ((error = t->dmamem_alloc(t, size, align, 0, seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf(msgs.alloc, name, error);
        return error;
    }
    undo free_mem([&] { t->dmamem_free(t, seg, 1); });
    void* kva;
    if ((error = t->dmamem_map(t, seg, rseg, size, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf(msgs.map, name, error);
        return error;
    }
    undo unmap([&] { t->dmamem_unmap(t, kva, size); });
    if ((error = t->dmamap_create(t, size, 1, size, 0, BUS_DMA_NOWAIT, mapp)) != 0) {
        printf(msgs.create, name, error);
        return error;
    }
    undo destroy([&] { t->dmamap_destroy(t, *mapp); });
    if ((error = t->dmamap_load(t, *mapp, kva, size, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf(msgs.load, name, error);
        return error;
    }
    // From here the memory belongs to the caller, so the guards are disarmed; free_area is the
    // matching release.
    destroy.keep();
    unmap.keep();
    free_mem.keep();
    *kvap = kva;
    return 0;
}

// Undoes alloc_area step by step in reverse: the map is unloaded before it is destroyed, and the
// mapping goes before the memory under it.
void free_area(adw_softc* sc, uint32_t size, bus_dma_segment* seg, void* kva, bus_dmamap_t map) {
    bus_dma_tag* t = sc->sc_dmat;
    t->dmamap_unload(t, map);
    t->dmamap_destroy(t, map);
    t->dmamem_unmap(t, kva, size);
    t->dmamem_free(t, seg, 1);
}

// The control area, zeroed.
int alloc_control(adw_softc* sc, bus_dma_segment* seg) {
    void* kva;
    if (int e = alloc_area(sc, CONTROL_SIZE, 4096, control_messages, seg, &kva, &sc->sc_dmamap_control); e != 0)
        return e;
    sc->sc_control = static_cast<adw_control*>(kva);
    // Must come before adw_create_ccbs, which writes the DMA maps and hash links into this memory.
    memset(kva, 0, CONTROL_SIZE);
    return 0;
}

void free_control(adw_softc* sc, bus_dma_segment* seg) {
    free_area(sc, CONTROL_SIZE, seg, sc->sc_control, sc->sc_dmamap_control);
    sc->sc_control = nullptr;
}

// The carrier area, its kernel address in the control area's last word.
int adw_alloc_carriers(adw_softc* sc, bus_dma_segment* seg) {
    void* kva;
    if (int e = alloc_area(sc, ADW_CARRIER_AREA_SIZE, 16, carrier_messages, seg, &kva, &sc->sc_dmamap_carrier); e != 0)
        return e;
    // The pointer lives inside the control area, so that area must be allocated first and released
    // last.
    sc->sc_control->carriers = static_cast<adw_carrier*>(kva);
    return 0;
}

// Reads the carrier address out of the control area, so it has to run before free_control.
void free_carriers(adw_softc* sc, bus_dma_segment* seg) {
    free_area(sc, ADW_CARRIER_AREA_SIZE, seg, sc->sc_control->carriers, sc->sc_dmamap_carrier);
    sc->sc_control->carriers = nullptr;
}

// Up to `count` CCBs made and put on the free list; the number made.
int adw_create_ccbs(adw_softc* sc, int count) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    int i;
    for (i = 0; i < count; ++i) {
        // CCBs are made from index 0 up, so after a failure the first i of them are complete and
        // the rest are unused.
        adw_ccb* ccb = &sc->sc_control->ccbs[i];
        int error = t->dmamap_create(t, ADW_MAXPHYS, ADW_MAX_SEGS, ADW_MAXPHYS, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                                     &ccb->dmamap_xfer);
        if (error != 0) {
            printf("%s: unable to create CCB DMA map, error = %d\n", name, error);
            printf("%s: unable to initialize ccb, error = %d\n", name, error);
            // CCBs made so far are kept. The caller learns the count and sizes the adapter's
            // openings by it.
            break;
        }
        // The bus address doubles as the CCB's identity: adw_build_req gives it to the chip as
        // ccb_ptr, and adw_ccb_phys_kv turns it back into a kernel pointer through this hash. The
        // chains are not changed when a CCB is allocated or freed.
        ccb->hashkey = ccb_busaddr(sc, ccb);
        uint32_t hv = adw_ccb_hash(ccb->hashkey);
        ccb->nexthash = sc->sc_ccbhash[hv];
        sc->sc_ccbhash[hv] = ccb;
        ccb->flags = 0;
        sc->sc_free_ccb.insert_head(ccb);
    }
    return i;
}

// Reaches only CCBs on the free list, so none may be in use. On adw_attach's failure paths that
// holds, as no request has been accepted yet.
void destroy_ccbs(adw_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    while (adw_ccb* ccb = sc->sc_free_ccb.remove_head()) t->dmamap_destroy(t, ccb->dmamap_xfer);
    // The chains point into the control area, which is released next.
    for (adw_ccb*& b : sc->sc_ccbhash) b = nullptr;
}

// The fatal results of chip start-up, with their messages.
const char* bring_up_error(int result) {
    switch (result) {
    case ADW_ERR_BIST_PRE_TEST: return "%s: BIST pre-test error\n";
    case ADW_ERR_BIST_RAM_TEST: return "%s: BIST RAM test error\n";
    case ADW_ERR_MCODE_CHKSUM: return "%s: Microcode checksum error\n";
    case ADW_ERR_ILLEGAL_CONNECTION: return "%s: All three connectors are in use\n";
    case ADW_ERR_REVERSED_CABLE: return "%s: Cable is reversed\n";
    case ADW_ERR_HVD_DEVICE: return "%s: HVD attached to LVD connector\n";
    case ADW_ERR_SINGLE_END_DEVICE: return "%s: single-ended device is attached to one of the connectors\n";
    case ADW_ERR_NO_CARRIER: return "%s: unable to create Carriers\n";
    // Null lets adw_attach go on; it covers success and also ADW_WARN_BUSRESET_ERROR, which only
    // earns a warning there.
    default: return nullptr;
    }
}

// Spreads the map's segments over the CCB's chained blocks. The blocks lie one after another, so
// the kernel pointer and the bus address advance together, one block at a time. If a block holds N
// entries, 2N + 1 segments give blocks of N, N and 1.
void adw_build_sglist(adw_ccb* ccb, adw_request* req, bus_dmamap_t map, uint32_t sg_ba) {
    int left = map->dm_nsegs;
    const bus_dma_segment* seg = map->dm_segs;
    adw_sg_block* blk = ccb->sg_block;
    req->sg_real_addr = sg_ba;
    for (;;) {
        int n = left < ADW_NO_OF_SG_PER_BLOCK ? left : ADW_NO_OF_SG_PER_BLOCK;
        for (int i = 0; i < n; ++i, ++seg) {
            blk->sg_list[i].sg_addr = seg->ds_addr;
            blk->sg_list[i].sg_count = seg->ds_len;
        }
        blk->sg_cnt = static_cast<uint8_t>(n);
        left -= n;
        // Testing right after the block is filled means an exact multiple of the block size ends
        // on a full block, with no empty one behind it. A zero sg_ptr ends the chain.
        if (left == 0) {
            blk->sg_ptr = 0;
            return;
        }
        sg_ba += sizeof(adw_sg_block);
        // The link is a bus address because the chip follows it; blk itself is the kernel's view
        // of the same block.
        blk->sg_ptr = sg_ba;
        ++blk;
    }
}

// 0 built; otherwise the transfer's error is set (the CCB is still the caller's).
int adw_build_req(adw_softc* sc, adw_ccb* ccb) {
    scsipi_xfer* xs = ccb->xs;
    adw_request* req = &ccb->scsiq;
    // CCBs are reused, so whatever the last request left, its completion status included, has to
    // go.
    memset(req, 0, sizeof *req);
    req->ccb_ptr = ccb->hashkey;
    req->cdb_len = static_cast<uint8_t>(xs->cmd_len);
    // The command is split over two fields: the first 12 bytes go to cdb, the rest to cdb16. A
    // 10-byte command fills 10 bytes of cdb and nothing else; a 16-byte one fills 12 and then 4.
    int first = xs->cmd_len < 12 ? xs->cmd_len : 12;
    memcpy(req->cdb, xs->cmd, static_cast<size_t>(first));
    if (xs->cmd_len > 12) memcpy(req->cdb16, xs->cmd + 12, static_cast<size_t>(xs->cmd_len - 12));
    req->target_id = static_cast<uint8_t>(xs->periph->target);
    req->target_lun = static_cast<uint8_t>(xs->periph->lun);
    req->vsense_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ccb->scsi_sense));
    // The sense buffer sits in the CCB itself, so its bus address is the CCB's plus the field's
    // offset, and it needs no map of its own.
    req->sense_addr = ccb->hashkey + offsetof(adw_ccb, scsi_sense);
    req->sense_len = sizeof ccb->scsi_sense;
    // A command without data leaves the data and scatter/gather fields zero and its DMA map
    // unloaded.
    if (xs->data_len == 0) return 0;
    bus_dma_tag* t = sc->sc_dmat;
    bool in = (xs->control & XFER_DATA_IN) != 0;
    int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING |
                (in ? BUS_DMA_READ : BUS_DMA_WRITE);
    int error = t->dmamap_load(t, ccb->dmamap_xfer, xs->data, static_cast<uint32_t>(xs->data_len), nullptr, flags);
    if (error != 0) {
        // These two codes are reported as a shortage of resources, without a message. Any other
        // load error is reported as a driver error and printed.
        if (error == EAGAIN || error == ENOMEM) {
            xs->error = XERR_RESOURCE_SHORTAGE;
        } else {
            xs->error = XERR_DRIVER_ERROR;
            printf("%s: error %d loading DMA map\n", sc->sc_dev.dev_name, error);
        }
        // The map is not loaded at this point, so the caller frees the CCB without calling
        // unload_xfer.
        return error;
    }
    bus_dmamap_t map = ccb->dmamap_xfer;
    if (t->dmamap_sync != nullptr)
        t->dmamap_sync(t, map, 0, map->dm_mapsize, in ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    req->data_cnt = static_cast<uint32_t>(xs->data_len);
    req->vdata_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(xs->data));
    // Address of the first segment only; a transfer in several pieces is described by the block
    // list built below.
    req->data_addr = map->dm_segs[0].ds_addr;
    memset(ccb->sg_block, 0, sizeof ccb->sg_block);
    adw_build_sglist(ccb, req, map, ccb->hashkey + offsetof(adw_ccb, sg_block));
    return 0;
}

// IPL_BIO. 1 queued (or nothing waiting), 0 busy, -1 refused.
int adw_queue_ccb(adw_softc* sc, adw_ccb* ccb) {
    sc->sc_waiting_ccb.insert_tail(ccb);
    while (adw_ccb* c = sc->sc_waiting_ccb.first) {
        sc->sc_waiting_ccb.remove(c);
        // The chip may read the CCB as soon as the library has queued it, so the sync has to come
        // first.
        sync_ccb(sc, c, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        int r = adwlib_exec_request(sc, &c->scsiq);
        if (r == 0) {
            printf("ADW_BUSY\n");
            return 0;
        }
        if (r == -1) {
            printf("ADW_ERROR\n");
            return -1;
        }
        // The completion callback takes the CCB off this list, so it must be on it before an
        // interrupt can be served; running at IPL_BIO ensures that.
        sc->sc_pending_ccb.insert_tail(c);
        // Polled requests get no callout, since adw_poll counts their time instead.
        if ((c->xs->control & XFER_POLL) == 0) callout_reset(&c->xs->timer, mstohz(c->timeout), adw_timeout, c);
    }
    return 1;
}

// Runs the interrupt service by hand about once per millisecond, so count is a time in
// milliseconds. Returns 0 once the transfer is done and 1 when the count runs out; a count of 0
// gives 1 without looking at the chip.
int adw_poll(adw_softc* sc, scsipi_xfer* xs, int count) {
    while (count-- > 0) {
        (void)adw_intr(sc);
        if (xs->status & XFER_DONE) return 0;
        delay(1000);
    }
    return 1;
}

// Every pending transfer ends with a reset error, for the mid-layer to try again. IPL_BIO.
void adw_reset_bus(adw_softc* sc) {
    spl_guard s(IPL_BIO);
    (void)adwlib_reset_scsi_bus(sc);
    while (!sc->sc_pending_ccb.empty()) {
        // Walks to the tail, so the newest request is ended first. The list is read afresh on
        // every round, because scsipi_done runs in between.
        adw_ccb* last = sc->sc_pending_ccb.first;
        while (adw_ccb_list::next(last) != nullptr) last = adw_ccb_list::next(last);
        scsipi_xfer* xs = last->xs;
        // The callout's argument is this CCB; left running, it would fire on a CCB that is free or
        // already serves another transfer.
        callout_stop(&xs->timer);
        sc->sc_pending_ccb.remove(last);
        unload_xfer(sc, last);
        adw_free_ccb(sc, last);
        // Overwrites an earlier error such as the XERR_TIMEOUT set by adw_timeout. The local xs is
        // used because the CCB has just been freed.
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
    }
    // The chip dropped what it held, but those requests' carriers never come back on the
    // response queue: left so, every bus reset would lose carriers until none were free. A
    // chip restart builds them all afresh.
    if (sc->carr_pending_cnt != 0 && adwlib_reset_and_reinit(sc) != 1)
        printf("%s: adapter not restarted after the bus reset\n", sc->sc_dev.dev_name);
}

uint16_t lram_word(adw_softc* sc, uint16_t addr) { return adwlib_read_word_lram(sc->sc_iot, sc->sc_ioh, addr); }

void adw_print_info(adw_softc* sc, int tid) {
    const char* name = sc->sc_dev.dev_name;
    const uint16_t mask = static_cast<uint16_t>(1u << tid);
    if (tid == 0) sc->print_wdtr_reneg = sc->print_sdtr_reneg = false;
    const uint16_t able = lram_word(sc, ADW_MC_SDTR_ABLE);
    const uint16_t done = lram_word(sc, ADW_MC_SDTR_DONE);
    // The table holds one 16-bit word per target, hence the doubled index: target 3 is read 6
    // bytes in.
    const uint16_t w = lram_word(sc, static_cast<uint16_t>(ADW_MC_DEVICE_HSHK_CFG_TABLE + 2 * tid));
    printf("%s: target %d ", name, tid);
    if ((able & mask) == 0) {
        printf("wide transfers disabled, ");
    } else {
        printf("using %d-bits wide, ", (w & 0x8000) ? 16 : 8);
        if ((done & mask) == 0) sc->print_wdtr_reneg = true;
    }
    if ((able & mask) == 0) {
        printf("synchronous transfers disabled\n");
    } else {
        // With the low five bits all zero the target runs asynchronously, and no rate is printed.
        if ((w & 0x1f) == 0) {
            printf("asynchronous transfers\n");
        } else {
            if ((w & 0x1f00) == 0x1100) {
                printf("80.0 MHz");
            } else if ((w & 0x1f00) == 0x1000) {
                printf("40.0 MHz");
            } else {
                // Turns bits 8 to 14 into a divisor p, from which the rate is 250 / p MHz. For a
                // field of 1, p = 75 / 4 = 18, and the next line prints 250 / 18 = 13 and 138 -
                // 130 = 8, so "13.8 MHz". A field of 0 gives p = 12, the smallest value, so the
                // division never meets zero.
                int p = (25 * ((w & 0x7fff) >> 8) + 50) / 4;
                printf("%d.%d MHz", 250 / p, 2500 / p - 10 * (250 / p));
            }
            printf(" synchronous transfers\n");
        }
        if ((done & mask) == 0) sc->print_sdtr_reneg = true;
    }
    if (sc->print_wdtr_reneg || sc->print_sdtr_reneg) {
        const char* what = sc->print_wdtr_reneg && sc->print_sdtr_reneg ? "wide/sync"
                           : sc->print_wdtr_reneg                       ? "wide"
                                                                        : "sync";
        printf("%s: target %d %s", name, tid, what);
        printf(" renegotiation pending before next command.\n");
    }
}

// The library's completion callback. IPL_BIO.
void adw_isr_callback(adw_softc* sc, adw_request* req) {
    const char* name = sc->sc_dev.dev_name;
    adw_ccb* ccb = adw_ccb_phys_kv(sc, req->ccb_ptr);
    if (ccb == nullptr || (ccb->flags & ADW_CCB_ALLOC) == 0 || ccb->xs == nullptr) {
        // The chip named a CCB nobody is waiting on: nothing of it is ours to end.
        printf("%s: exiting ccb not allocated!\n", name);
        return;
    }
    scsipi_xfer* xs = ccb->xs;
    callout_stop(&xs->timer);
    unload_xfer(sc, ccb);
    // Must precede the sense copy below, since the chip writes the sense bytes into the CCB.
    sync_ccb(sc, ccb, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    // Only noted in the switch below; the bus reset itself waits until this CCB is off the pending
    // list.
    bool reset = false;
    // With no host error, the device's own SCSI status decides the outcome, even if the chip
    // marked the request as done with an error.
    if (req->host_status == ADW_QHSTA_NO_ERROR &&
        (req->done_status == ADW_QD_NO_ERROR || req->done_status == ADW_QD_WITH_ERROR)) {
        switch (req->scsi_status) {
        // 0x02 is CHECK CONDITION and 0x22 COMMAND TERMINATED. The sense data is copied out
        // because the CCB goes back to the free list below.
        case 0x02:
        case 0x22:
            memcpy(&xs->sense, ccb->scsi_sense, sizeof xs->sense);
            xs->error = XERR_SENSE;
            break;
        case 0x00:
            // At completion data_cnt holds the bytes not transferred, where adw_build_req had put
            // the full length. For a 4096-byte read that comes back with 512, resid becomes 512
            // and 3584 bytes arrived.
            if (req->data_cnt > static_cast<uint32_t>(xs->data_len)) {
                // A residual beyond the transfer cannot be the chip's count of our bytes.
                printf("%s: bad residual %u for %d bytes\n", name, req->data_cnt, xs->data_len);
                xs->error = XERR_DRIVER_ERROR;
                break;
            }
            xs->error = XERR_NONE;
            xs->resid = static_cast<int>(req->data_cnt);
            // 0x12 is INQUIRY. A successful one to LUN 0 is used as the moment to print the
            // target's transfer settings.
            if (xs->cmd[0] == 0x12 && xs->periph->lun == 0) adw_print_info(sc, xs->periph->target);
            break;
        // Statuses such as 0x08 (BUSY) and 0x28 (queue full) end up here.
        default:
            xs->error = XERR_BUSY;
            break;
        }
    } else if (req->done_status == ADW_QD_ABORTED_BY_HOST) {
        xs->error = XERR_DRIVER_ERROR;
    } else {
        // Cases that only need a message and XERR_DRIVER_ERROR set msg; the others set the error
        // themselves or ask for a reset, and leave it null.
        const char* msg = nullptr;
        switch (req->host_status) {
        case ADW_QHSTA_M_SEL_TIMEOUT: xs->error = XERR_SELTIMEOUT; break;
        case ADW_QHSTA_M_DATA_OVER_RUN:
        case ADW_QHSTA_M_SXFR_OFF_UFLW:
        case ADW_QHSTA_M_SXFR_OFF_OFLW: msg = "%s: Overrun/Overflow/Underflow condition\n"; break;
        case ADW_QHSTA_M_UNEXPECTED_BUS_FREE:
        case ADW_QHSTA_M_SXFR_DESELECTED: msg = "%s: Unexpected BUS free\n"; break;
        case ADW_QHSTA_M_SCSI_BUS_RESET:
        case ADW_QHSTA_M_SCSI_BUS_RESET_UNSOL: msg = "%s: BUS Reset\n"; break;
        case ADW_QHSTA_M_BUS_DEVICE_RESET: msg = "%s: Device Reset\n"; break;
        case ADW_QHSTA_M_QUEUE_ABORTED: msg = "%s: Queue Aborted\n"; break;
        case ADW_QHSTA_M_SXFR_XFR_ERR: msg = "%s: Transfer Error\n"; break;
        case ADW_QHSTA_M_SXFR_UNKNOWN_ERROR: msg = "%s: Unknown Error\n"; break;
        case ADW_QHSTA_M_BAD_CMPL_STATUS_IN: msg = "%s: Bad Completion Status\n"; break;
        case ADW_QHSTA_M_NO_AUTO_REQ_SENSE: msg = "%s: Unexpected Check Condition\n"; break;
        case ADW_QHSTA_M_AUTO_REQ_SENSE_FAIL: msg = "%s: Auto Sense Failed\n"; break;
        case ADW_QHSTA_M_INVALID_DEVICE: msg = "%s: Invalid Device\n"; break;
        case ADW_QHSTA_M_SXFR_SDMA_ERR:
        case ADW_QHSTA_M_SXFR_SXFR_PERR:
        case ADW_QHSTA_M_RDMA_PERR:
            printf("%s: DMA Error. Reseting bus\n", name);
            reset = true;
            break;
        case ADW_QHSTA_M_SXFR_WD_TMO:
        case ADW_QHSTA_M_WTM_TIMEOUT:
            printf("%s: Watch Dog timer expired. Reseting bus\n", name);
            reset = true;
            break;
        default:
            // A status the chip should not give: the transfer fails, the system goes on.
            printf("%s: Unhandled Host Status Error %x\n", name, req->host_status);
            xs->error = XERR_DRIVER_ERROR;
            break;
        }
        if (msg != nullptr) {
            printf(msg, name);
            xs->error = XERR_DRIVER_ERROR;
        }
    }
    // Has to come before adw_reset_bus, which ends every CCB still on this list: this one would
    // otherwise be freed and its transfer finished twice.
    sc->sc_pending_ccb.remove(ccb);
    if (reset) {
        adw_reset_bus(sc);
        // Replaces any error for the request that caused the reset; the other pending ones get
        // XERR_RESOURCE_SHORTAGE from adw_reset_bus.
        xs->error = XERR_BUSY;
    }
    adw_free_ccb(sc, ccb);
    scsipi_done(xs);
}

// The library's event callback. IPL_BIO.
void adw_async_callback(adw_softc* sc, uint8_t code) {
    const char* name = sc->sc_dev.dev_name;
    switch (code) {
    case ADW_ASYNC_RDMA_FAILURE:
        printf("%s: RDMA failure. Resetting the SCSI Bus and the adapter\n", name);
        (void)adwlib_reset_scsi_bus(sc);
        break;
    case ADW_ASYNC_SCSI_BUS_RESET_DET: printf("%s: SCSI Bus reset detected\n", name); break;
    case ADW_ASYNC_CARRIER_READY_FAILURE: printf("%s: Carrier Ready failure!\n", name); break;
    case ADW_ASYNC_HOST_SCSI_BUS_RESET: printf("%s: Host generated SCSI bus reset occurred\n", name); break;
    default: break;
    }
}

}  // namespace

int adw_init(adw_softc* sc) {
    bus_space_tag t = sc->sc_iot;
    bus_space_handle h = sc->sc_ioh;
    const char* name = sc->sc_dev.dev_name;
    // Both signature values must match before anything is written to the chip; the reset below
    // would otherwise go to an unknown device's registers.
    if (bus_space_read_1(t, h, ADW_SIGNATURE_BYTE) != ADW_SIGNATURE_BYTE_VALUE ||
        bus_space_read_2(t, h, ADW_SIGNATURE_WORD) != ADW_SIGNATURE_WORD_VALUE) {
        printf("adw_init: adw_find_signature failed\n");
        return 1;
    }
    adwlib_reset_chip(t, h);
    // The result is a set of warning bits, and neither stops the start-up.
    int warn = adwlib_init_from_eeprom(sc);
    if (warn & ADW_WARN_EEPROM_CHKSUM) printf("%s: Bad checksum found. Setting default values\n", name);
    if (warn & ADW_WARN_EEPROM_TERMINATION)
        printf("%s: Bad bus termination setting.Using automatic termination.\n", name);
    // Set before adw_attach starts the chip, so that the library has somewhere to deliver
    // completions and events.
    sc->isr_callback = adw_isr_callback;
    sc->async_callback = adw_async_callback;
    return 0;
}

int adw_attach(adw_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    // Checked before anything is allocated, so this exit has nothing to give back.
    if (adwlib_mcode_for(sc->chip_type) == nullptr) {
        printf("%s: no microcode available, adapter not attached\n", name);
        return 1;
    }
    sc->sc_free_ccb.init();
    sc->sc_waiting_ccb.init();
    sc->sc_pending_ccb.init();
    for (adw_ccb*& b : sc->sc_ccbhash) b = nullptr;
    bus_dma_segment control_seg, carrier_seg;
    if (alloc_control(sc, &control_seg) != 0) return 1;
    // The guards run in reverse order of declaration: carriers, CCB maps, control area. That order
    // matters because the carrier pointer and the CCBs' map handles are kept in the control area.
    undo drop_control([&] { free_control(sc, &control_seg); });
    int made = adw_create_ccbs(sc, ADW_MAX_CCB);
    undo drop_ccbs([&] { destroy_ccbs(sc); });
    if (made == 0) {
        printf("%s: unable to create Control Blocks\n", name);
        return 1;
    }
    // Fewer CCBs mean fewer concurrent commands, not a failure; only a count of 0 stops the
    // attach.
    if (made != ADW_MAX_CCB) printf("%s: WARNING: only %d of %d Control Blocks created\n", name, made, ADW_MAX_CCB);
    if (adw_alloc_carriers(sc, &carrier_seg) != 0) return 1;
    undo drop_carriers([&] { free_carriers(sc, &carrier_seg); });

    int result = adwlib_init_driver(sc);
    if (const char* msg = bring_up_error(result)) {
        // The chip did not start: it is stopped again so that it touches no host memory.
        printf(msg, name);
        // Must happen before the return, because the guards then free the carriers and CCBs the
        // chip was given.
        bus_space_write_2(sc->sc_iot, sc->sc_ioh, ADW_RISC_CSR, ADW_RISC_STOP);
        adwlib_reset_chip(sc->sc_iot, sc->sc_ioh);
        return 1;
    }
    if (result == ADW_WARN_BUSRESET_ERROR) printf("%s: WARNING: Bus Reset Error\n", name);

    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    // One opening per CCB really made, so the mid-layer should not have more commands running than
    // adw_get_ccb can serve.
    adapt->openings = made;
    adapt->max_periph = made;
    adapt->request = adw_scsipi_request;
    adapt->minphys = adw_minphys;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    chan->ntargets = ADW_MAX_TID + 1;
    chan->nluns = 7;
    chan->id = sc->chip_scsi_id;
    // Disarmed before the child device is configured, since from then on commands may use this
    // memory.
    drop_carriers.keep();
    drop_ccbs.keep();
    drop_control.keep();
    (void)config_found(&sc->sc_dev, chan, scsiprint);
    return 0;
}

// Also called straight from adw_poll. Returns 1 when the library found something to service,
// otherwise 0.
int adw_intr(void* arg) { return adwlib_isr(static_cast<adw_softc*>(arg)) != 0 ? 1 : 0; }

void adw_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req != REQ_RUN_XFER) return;
    // adw_attach stored the address of sc_dev, and the cast takes it for the whole record, so
    // sc_dev must stay the first member of adw_softc.
    auto* sc = reinterpret_cast<adw_softc*>(chan->adapter->dev);
    auto* xs = static_cast<scsipi_xfer*>(arg);
    adw_ccb* ccb = adw_get_ccb(sc);
    if (ccb == nullptr) {                  // the openings should have prevented this
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    ccb->xs = xs;
    ccb->timeout = xs->timeout;
    // The transfer's error is already set and no map is loaded, so only the CCB needs to be given
    // back.
    if (adw_build_req(sc, ccb) != 0) {
        adw_free_ccb(sc, ccb);
        scsipi_done(xs);
        return;
    }
    int r;
    {
        // Held over the clean-up as well as the queueing, so no interrupt sees a CCB that is half
        // taken apart.
        spl_guard s(IPL_BIO);
        r = adw_queue_ccb(sc, ccb);
        if (r != 1) {
            // Refused or busy: the CCB went back off the waiting list.
            if (adw_ccb_list::linked(ccb)) sc->sc_waiting_ccb.remove(ccb);
            unload_xfer(sc, ccb);
            xs->error = r == -1 ? XERR_DRIVER_ERROR : XERR_RESOURCE_SHORTAGE;
            adw_free_ccb(sc, ccb);
            scsipi_done(xs);
            return;
        }
    }
    // Other transfers finish later, through adw_isr_callback or a bus reset.
    if ((xs->control & XFER_POLL) == 0) return;
    // The CCB is read again only when adw_poll reports failure: after a completion it is back on
    // the free list.
    if (adw_poll(sc, xs, ccb->timeout) != 0) {
        adw_timeout(ccb);
        if (adw_poll(sc, xs, ccb->timeout) != 0) adw_timeout(ccb);
    }
}

void adw_minphys(buf* bp) {
    // Each CCB's DMA map was created for ADW_MAXPHYS bytes, so a longer buffer is cut to that
    // before the general physio limit is applied.
    if (bp->b_bcount > int32_t(ADW_MAXPHYS)) bp->b_bcount = ADW_MAXPHYS;
    physio_clamp_size(bp);
}

// Several CCBs can share a hash bucket, so the full address is compared. An address that is not
// exactly the start of a CCB gives null, which adw_isr_callback relies on to reject bad
// completions.
adw_ccb* adw_ccb_phys_kv(adw_softc* sc, uint32_t busaddr) {
    for (adw_ccb* ccb = sc->sc_ccbhash[adw_ccb_hash(busaddr)]; ccb != nullptr; ccb = ccb->nexthash)
        if (ccb->hashkey == busaddr) return ccb;
    return nullptr;
}

// Escalates over three expiries for a request on a callout: the first sets ADW_CCB_ABORTING, the
// second adds ADW_CCB_ABORTED, the third resets the bus. With a 10000 ms time-out the reset comes
// about 30 seconds after queueing.
void adw_timeout(void* arg) {
    auto* ccb = static_cast<adw_ccb*>(arg);
    scsipi_xfer* xs = ccb->xs;
    scsipi_periph* periph = xs->periph;
    auto* sc = reinterpret_cast<adw_softc*>(periph->channel->adapter->dev);
    periph->channel->bustype->bustype_printaddr(periph);
    printf("timed out");
    spl_guard s(IPL_BIO);
    if (ccb->flags & ADW_CCB_ABORTED) {
        callout_stop(&xs->timer);
        printf(" AGAIN. Resetting SCSI Bus\n");
        // This CCB is still pending, so the reset ends it with the others; neither ccb nor xs may
        // be touched afterwards.
        adw_reset_bus(sc);
        return;
    }
    printf("\n");
    // Provisional: if the command still completes, adw_isr_callback sets the error anew from the
    // chip's status.
    xs->error = XERR_TIMEOUT;
    ccb->flags |= (ccb->flags & ADW_CCB_ABORTING) ? ADW_CCB_ABORTED : ADW_CCB_ABORTING;
    // Re-arms with the full time-out, which drives the next step; a polled request is timed by its
    // caller's adw_poll instead.
    if ((xs->control & XFER_POLL) == 0) callout_reset(&xs->timer, mstohz(ccb->timeout), adw_timeout, ccb);
}
