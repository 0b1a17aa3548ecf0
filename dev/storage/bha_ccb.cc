// The bha command path: the mailbox rings, the CCB pool and its growth, the adapter's request
// entry, completion, polling and time-outs. See bhavar.h.
//
// Rules:
// - Mailboxes, CCB lists and the hash change at IPL_BIO; nothing here sleeps.
// - A CCB is freed only after its transfer map is unloaded and before scsipi_done.
// - A command that times out twice resets the board: it is never left with the board.
#include "dev/storage/bhavar.h"

#include "dev/storage/mbox_board.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "dev/scsipi/scsiconf.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

// Zero until the first bha_attach sets it to 11, the count the static_assert below proves to fit a
// group; a value too large would run new_group past the group's end. It is also the step by which
// the pool grows.
int bha_ccbs_per_group = 0;

namespace {
constexpr uint32_t GROUP_HDR = sizeof(bus_dmamap_t);   // the group's first word: its map
static_assert(GROUP_HDR + 11 * sizeof(bha_ccb) <= BHA_CCB_GROUP_SIZE);

uint8_t rd(bus_space_tag t, bus_space_handle h, uint32_t port) { return bus_space_read_1(t, h, port); }
void wr(bus_space_tag t, bus_space_handle h, uint32_t port, uint8_t v) { bus_space_write_1(t, h, port, v); }

void put4(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get4(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Both rings lie in one mapping, so the offset is taken from its start and not from the entry's
// own ring: with 30 mailboxes, the first incoming entry is at 30 * 8 = 240.
void sync_mbox(bha_softc* sc, const void* entry, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync == nullptr) return;
    auto off = static_cast<uint32_t>(static_cast<const uint8_t*>(entry) - static_cast<const uint8_t*>(sc->sc_mbox_kva));
    t->dmamap_sync(t, sc->sc_dmamap_mbox, off, 8, ops);
}

// Rounds the CCB's address down to its group and reads the map pointer stored in the first word
// there. This holds only for CCBs inside a group mapped at a multiple of BHA_CCB_GROUP_SIZE,
// itself a power of two.
bus_dmamap_t group_map(const bha_ccb* ccb) {
    auto page = reinterpret_cast<uintptr_t>(ccb) & ~uintptr_t(BHA_CCB_GROUP_SIZE - 1);
    return *reinterpret_cast<bus_dmamap_t*>(page);
}
uint32_t ccb_offset(const bha_ccb* ccb) { return reinterpret_cast<uintptr_t>(ccb) & (BHA_CCB_GROUP_SIZE - 1); }

// Covers just the part shared with the board, counted from the start of the CCB, so hw has to stay
// the first member of bha_ccb.
void sync_ccb(bha_softc* sc, bha_ccb* ccb, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync != nullptr) t->dmamap_sync(t, group_map(ccb), ccb_offset(ccb), sizeof(bha_ccb_hw), ops);
}

int mstohz(int ms) { return mbox_mstohz(ms, hz); }

// Returns null when the pool is empty instead of waiting. CCB_ALLOC marks the CCB as in use;
// bha_done and reset_and_end go by that flag to know whether there is a transfer to end.
bha_ccb* get_ccb(bha_softc* sc) {
    spl_guard s(IPL_BIO);
    bha_ccb* ccb = sc->sc_free_ccb.first;
    if (ccb == nullptr) return nullptr;
    sc->sc_free_ccb.remove(ccb);
    ccb->flags |= CCB_ALLOC;
    return ccb;
}

// Clearing the flags drops both CCB_ALLOC and CCB_ABORT. The CCB keeps its transfer map and its
// place in the hash, so a late completion still finds it and is refused by bha_done for the
// missing flag.
void free_ccb(bha_softc* sc, bha_ccb* ccb) {
    spl_guard s(IPL_BIO);
    bha_reset_ccb_flags(ccb);
    ccb->xs = nullptr;
    sc->sc_free_ccb.insert_head(ccb);
}

// The transfer map made and the CCB handed to the pool.
int init_ccb(bha_softc* sc, bha_ccb* ccb) {
    bus_dma_tag* t = sc->sc_dmat;
    int error = t->dmamap_create(t, BHA_MAXXFER, BHA_NSEG, BHA_MAXXFER, 0,
                                 sc->sc_dmaflags | BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &ccb->dmamap_xfer);
    if (error != 0) {
        printf("%s: unable to create CCB DMA map, error = %d\n", sc->sc_dev.dev_name, error);
        return error;
    }
    // Only now does the CCB leave the allocating list: had the map failed, it would still be first
    // there, and the next create_ccbs would try it again.
    sc->sc_allocating_ccbs.remove(ccb);
    // The key is the CCB's bus address, the very value start_ccbs puts in a mailbox and
    // finish_ccbs looks up. A group at 0x100000 with the CCB at offset 4 gives 0x100004.
    ccb->hashkey = group_map(ccb)->dm_segs[0].ds_addr + ccb_offset(ccb);
    uint32_t h = ccb_hash(ccb->hashkey);
    ccb->nexthash = sc->sc_ccbhash[h];
    sc->sc_ccbhash[h] = ccb;
    bha_reset_ccb_flags(ccb);
    sc->sc_free_ccb.insert_head(ccb);
    ++sc->sc_cur_ccbs;
    return 0;
}

// A page of CCBs onto the allocating list; false when it could not be made.
bool new_group(bha_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    bus_dma_segment seg;
    int rseg = 0, error;
    if ((error = t->dmamem_alloc(t, BHA_CCB_GROUP_SIZE, BHA_CCB_GROUP_SIZE, 0, &seg, 1, &rseg,
                                 sc->sc_dmaflags | BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to allocate CCB group, error = %d\n", name, error);
        return false;
    }
    undo free_mem([&] { t->dmamem_free(t, &seg, rseg); });
    void* kva;
    if ((error = t->dmamem_map(t, &seg, rseg, BHA_CCB_GROUP_SIZE, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map CCB group, error = %d\n", name, error);
        return false;
    }
    undo unmap([&] { t->dmamem_unmap(t, kva, BHA_CCB_GROUP_SIZE); });
    memset(kva, 0, BHA_CCB_GROUP_SIZE);
    bus_dmamap_t map;
    if ((error = t->dmamap_create(t, BHA_CCB_GROUP_SIZE, 1, BHA_CCB_GROUP_SIZE, 0, sc->sc_dmaflags | BUS_DMA_NOWAIT,
                                  &map)) != 0) {
        printf("%s: unable to create CCB group DMA map, error = %d\n", name, error);
        return false;
    }
    undo destroy([&] { t->dmamap_destroy(t, map); });
    if ((error = t->dmamap_load(t, map, kva, BHA_CCB_GROUP_SIZE, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to load CCB group DMA map, error = %d\n", name, error);
        return false;
    }
    destroy.keep();
    unmap.keep();
    free_mem.keep();
    *static_cast<bus_dmamap_t*>(kva) = map;
    auto* ccbs = reinterpret_cast<bha_ccb*>(static_cast<uint8_t*>(kva) + GROUP_HDR);
    for (int i = 0; i < bha_ccbs_per_group; ++i) sc->sc_allocating_ccbs.insert_tail(&ccbs[i]);
    return true;
}

// CCBs up to `count` more, never beyond the board's; the number made.
int create_ccbs(bha_softc* sc, int count) {
    if (sc->sc_cur_ccbs == sc->sc_hw_ccbs) return 0;
    // The target is capped at the board's limit. With 22 made, a count of 11 and a limit of 30, 8
    // more are made; the other 3 of the new group stay on the allocating list for a later call.
    int target = sc->sc_cur_ccbs + count < sc->sc_hw_ccbs ? sc->sc_cur_ccbs + count : sc->sc_hw_ccbs;
    int start = sc->sc_cur_ccbs;
    while (sc->sc_cur_ccbs < target) {
        if (sc->sc_allocating_ccbs.empty() && !new_group(sc)) break;
        if (init_ccb(sc, sc->sc_allocating_ccbs.first) != 0) break;
    }
    return sc->sc_cur_ccbs - start;
}

int create_mailbox(bha_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    // The 16 bytes cover one outgoing and one incoming entry of 8 bytes each, so 192 mailboxes
    // take 3072. The board is given a single base address, hence the one segment and the incoming
    // ring directly behind the outgoing one.
    uint32_t size = static_cast<uint32_t>(sc->sc_mbox_count) * 16;
    int rseg = 0, error;
    if ((error = t->dmamem_alloc(t, size, 4096, 0, &sc->sc_mbox_seg, 1, &rseg, sc->sc_dmaflags)) != 0) {
        printf("%s: unable to allocate mailboxes, error = %d\n", name, error);
        return error;
    }
    undo free_mem([&] { t->dmamem_free(t, &sc->sc_mbox_seg, rseg); });
    if ((error = t->dmamem_map(t, &sc->sc_mbox_seg, rseg, size, &sc->sc_mbox_kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) !=
        0) {
        printf("%s: unable to map mailboxes, error = %d\n", name, error);
        return error;
    }
    undo unmap([&] { t->dmamem_unmap(t, sc->sc_mbox_kva, size); });
    memset(sc->sc_mbox_kva, 0, size);
    if ((error = t->dmamap_create(t, size, 1, size, 0, sc->sc_dmaflags, &sc->sc_dmamap_mbox)) != 0) {
        printf("%s: unable to create mailbox DMA map, error = %d\n", name, error);
        return error;
    }
    undo destroy([&] { t->dmamap_destroy(t, sc->sc_dmamap_mbox); });
    if ((error = t->dmamap_load(t, sc->sc_dmamap_mbox, sc->sc_mbox_kva, size, nullptr, 0)) != 0) {
        printf("%s: unable to load mailbox DMA map, error = %d\n", name, error);
        return error;
    }
    destroy.keep();
    unmap.keep();
    free_mem.keep();
    sc->sc_mbo = static_cast<bha_mbx_out*>(sc->sc_mbox_kva);
    sc->sc_mbi = reinterpret_cast<bha_mbx_in*>(sc->sc_mbo + sc->sc_mbox_count);
    return 0;
}

// Rings emptied and handed to the board.
void bha_init(bha_softc* sc) {
    // Runs at attach and again after a time-out has reset the board. The entries are marked free
    // before the board learns where they are, or it could take old contents for commands.
    for (int i = 0; i < sc->sc_mbox_count; ++i) {
        sc->sc_mbo[i].cmd = BHA_MBO_FREE;
        sync_mbox(sc, &sc->sc_mbo[i], BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        sc->sc_mbi[i].comp_stat = BHA_MBI_FREE;
        sync_mbox(sc, &sc->sc_mbi[i], BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    sc->sc_cmbo = sc->sc_tmbo = 0;
    sc->sc_tmbi = 0;
    sc->sc_mbofull = 0;
    const char* name = sc->sc_dev.dev_name;
    if (sc->sc_flags & BHAF_STRICT_ROUND_ROBIN) {
        const uint8_t rr[2] = {BHA_ROUND_ROBIN, 1};
        (void)bha_cmd(sc->sc_iot, sc->sc_ioh, name, 2, rr, 0, nullptr);
    }
    uint32_t a = sc->sc_dmamap_mbox->dm_segs[0].ds_addr;
    const uint8_t init[6] = {BHA_INIT_EXTENDED_MBOX, static_cast<uint8_t>(sc->sc_mbox_count), uint8_t(a), uint8_t(a >> 8),
                             uint8_t(a >> 16), uint8_t(a >> 24)};
    (void)bha_cmd(sc->sc_iot, sc->sc_ioh, name, 6, init, 0, nullptr);
}

// Takes back outgoing entries in the order they were filled, from sc_tmbo on, and stops at the
// first one the board has not emptied. A free entry behind a busy one waits, which keeps the
// entries counted by sc_mbofull one unbroken run.
void collect_mbo(bha_softc* sc) {
    while (sc->sc_mbofull > 0) {
        bha_mbx_out* mbo = &sc->sc_mbo[sc->sc_tmbo];
        sync_mbox(sc, mbo, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if (mbo->cmd != BHA_MBO_FREE) break;
        --sc->sc_mbofull;
        sc->sc_tmbo = sc->sc_tmbo + 1 == sc->sc_mbox_count ? 0 : sc->sc_tmbo + 1;
    }
}

// IPL_BIO.
void start_ccbs(bha_softc* sc) {
    while (bha_ccb* ccb = sc->sc_waiting_ccb.first) {
        if (sc->sc_mbofull == sc->sc_mbox_count) {
            collect_mbo(sc);
            if (sc->sc_mbofull == sc->sc_mbox_count) {
                // Still full: the CCB stays at the head of the waiting list, and the board is
                // asked to interrupt when it empties an entry. bha_intr then calls start_ccbs
                // again.
                const uint8_t en[2] = {BHA_MBO_INTR_EN, 1};
                (void)bha_cmd(sc->sc_iot, sc->sc_ioh, sc->sc_dev.dev_name, 2, en, 0, nullptr);
                return;
            }
        }
        sc->sc_waiting_ccb.remove(ccb);
        bha_mbx_out* mbo = &sc->sc_mbo[sc->sc_cmbo];
        // The address goes in ahead of the command, because the command is what makes the entry
        // count as filled. An abort names the same CCB address as the start did.
        put4(mbo->ccb_addr, ccb->hashkey);
        mbo->cmd = (ccb->flags & CCB_ABORT) ? BHA_MBO_ABORT : BHA_MBO_START;
        sync_mbox(sc, mbo, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        wr(sc->sc_iot, sc->sc_ioh, BHA_CMD_PORT, BHA_START_SCSI);
        // Polled transfers have no callout: bha_poll measures their time, and bha_scsipi_request
        // calls bha_timeout itself.
        if ((ccb->xs->control & XFER_POLL) == 0)
            callout_reset(&ccb->xs->timer, mstohz(ccb->timeout), bha_timeout, ccb);
        ++sc->sc_mbofull;
        sc->sc_cmbo = sc->sc_cmbo + 1 == sc->sc_mbox_count ? 0 : sc->sc_cmbo + 1;
    }
}

void queue_ccb(bha_softc* sc, bha_ccb* ccb) {
    sc->sc_waiting_ccb.insert_tail(ccb);
    start_ccbs(sc);
}

void unload_xfer(bha_softc* sc, bha_ccb* ccb) { mbox_unload_xfer(sc->sc_dmat, ccb->dmamap_xfer, ccb->xs); }

// The end of a CCB's transfer. IPL_BIO.
void bha_done(bha_softc* sc, bha_ccb* ccb) {
    const char* name = sc->sc_dev.dev_name;
    if ((ccb->flags & CCB_ALLOC) == 0) {
        // A completion for a CCB nobody is waiting on: the board named it twice or named a
        // stale one. Nothing of it is ours to end.
        printf("%s: exiting ccb not allocated!\n", name);
        return;
    }
    // Kept in a local because free_ccb clears ccb->xs. Status and sense are likewise read out of
    // the CCB before it is freed, as the next command may reuse it at once.
    scsipi_xfer* xs = ccb->xs;
    unload_xfer(sc, ccb);
    if (xs->error == XERR_NONE)
        mbox_end_status(xs, name, ccb->hw.host_stat, BHA_SEL_TIMEOUT, ccb->hw.target_stat, ccb->hw.sense);
    free_ccb(sc, ccb);
    scsipi_done(xs);
}

void finish_ccbs(bha_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    bha_mbx_in* mbi = &sc->sc_mbi[sc->sc_tmbi];
    sync_mbox(sc, mbi, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    if (mbi->comp_stat == BHA_MBI_FREE) {
        // The board may have filled an entry past the one we expect.
        int i;
        // One full turn at most. If no entry is filled, sc_tmbi stays where it was; otherwise the
        // loop below goes on from the entry found.
        for (i = 0; i < sc->sc_mbox_count; ++i) {
            mbi = bha_next_mbi(sc, mbi);
            sync_mbox(sc, mbi, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
            if (mbi->comp_stat != BHA_MBI_FREE) break;
        }
        if (i == sc->sc_mbox_count) return;
    }
    while (mbi->comp_stat != BHA_MBI_FREE) {
        uint32_t addr = get4(mbi->ccb_addr);
        // The address came from the board, so it is looked up and never turned straight into a
        // pointer. An unknown one is reported, and its entry is freed below so that the ring moves
        // on.
        bha_ccb* ccb = bha_ccb_phys_kv(sc, addr);
        if (ccb == nullptr) {
            printf("%s: bad mbi ccb pointer 0x%08x; skipping\n", name, addr);
        } else {
            sync_ccb(sc, ccb, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
            switch (mbi->comp_stat) {
            case BHA_MBI_OK:
            case BHA_MBI_ERROR:
                if (ccb->flags & CCB_ABORT) break;   // the abort's own completion ends it
                [[fallthrough]];
            case BHA_MBI_ABORT:
            case BHA_MBI_UNKNOWN:
                // On a free CCB xs is null, so the flag is tested before the timer is touched;
                // bha_done then reports the stray completion.
                if (ccb->flags & CCB_ALLOC) callout_stop(&ccb->xs->timer);
                bha_done(sc, ccb);
                break;
            default:
                printf("%s: bad mbi comp_stat %02x; skipping\n", name, mbi->comp_stat);
                break;
            }
        }
        // Freed on every path, for skipped and unknown entries too: the loop ends only at a free
        // entry, and one left filled would be met again on the next turn of the ring.
        mbi->comp_stat = BHA_MBI_FREE;
        if (ccb != nullptr) sync_ccb(sc, ccb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        sync_mbox(sc, mbi, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        mbi = bha_next_mbi(sc, mbi);
        sync_mbox(sc, mbi, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    }
    sc->sc_tmbi = static_cast<int>(mbi - sc->sc_mbi);
}

// A command that timed out twice: the board still holds it and may yet write into its
// buffer, so the board is reset and started afresh. That transfer ends with a time-out,
// every other one the board or the waiting list held with a reset error. IPL_BIO.
void reset_and_end(bha_softc* sc, bha_ccb* timed) {
    scsipi_channel* chan = &sc->sc_channel;
    scsipi_channel_freeze(chan, 1);
    if (!bha_reset_board(sc->sc_iot, sc->sc_ioh))
        printf("%s: board not ready after reset\n", sc->sc_dev.dev_name);
    // The outgoing ring is emptied here, so no command from before the reset is still queued to
    // the board when the transfers are ended below.
    bha_init(sc);
    // Collected first: ending a transfer may start the next one, on a fresh CCB.
    bha_ccb_list ending;
    ending.init();
    // The waiting list is emptied in one go. Its CCBs are not lost: they carry CCB_ALLOC, so the
    // walk over the hash finds them along with those the board held.
    sc->sc_waiting_ccb.init();
    for (bha_ccb* bucket : sc->sc_ccbhash)
        for (bha_ccb* ccb = bucket; ccb != nullptr; ccb = ccb->nexthash)
            if (ccb->flags & CCB_ALLOC) ending.insert_tail(ccb);
    while (bha_ccb* ccb = ending.remove_head()) {
        callout_stop(&ccb->xs->timer);
        ccb->xs->error = ccb == timed ? XERR_TIMEOUT : XERR_RESET;
        unload_xfer(sc, ccb);
        scsipi_xfer* xs = ccb->xs;
        free_ccb(sc, ccb);
        scsipi_done(xs);
    }
    scsipi_channel_thaw(chan, 1);
}
}  // namespace

void bha_attach(bha_softc* sc) {
    if (bha_ccbs_per_group == 0) bha_ccbs_per_group = 11;
    int initial = bha_info(sc);
    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    adapt->max_periph = sc->sc_mbox_count;
    adapt->request = bha_scsipi_request;
    adapt->minphys = bha_minphys;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    chan->flags = CF_CAN_GROW;
    chan->ntargets = (sc->sc_flags & BHAF_WIDE) ? 16 : 8;
    chan->nluns = 8;
    chan->id = sc->sc_scsi_id;
    sc->sc_free_ccb.init();
    sc->sc_waiting_ccb.init();
    sc->sc_allocating_ccbs.init();
    for (bha_ccb*& b : sc->sc_ccbhash) b = nullptr;
    sc->sc_cur_ccbs = 0;
    if (initial == 0 || sc->sc_mbox_count == 0) {
        printf("%s: not enough CCBs to run\n", sc->sc_dev.dev_name);
        return;
    }
    if (create_mailbox(sc) != 0) return;
    (void)create_ccbs(sc, initial);
    // Two or more will do even if fewer than the initial number were made, since
    // REQ_GROW_RESOURCES can add others later.
    if (sc->sc_cur_ccbs < 2) {
        printf("%s: not enough CCBs to run\n", sc->sc_dev.dev_name);
        return;
    }
    // One opening per CCB: this is what keeps the upper layer from asking for more than get_ccb
    // can give.
    adapt->openings = sc->sc_cur_ccbs;
    // Has to follow create_mailbox, whose rings it clears, and come before config_found, since the
    // attached bus may send commands at once.
    bha_init(sc);
    (void)config_found(&sc->sc_dev, chan, scsiprint);
}

// Returns 0 when the board shows no interrupt of its own. Besides the interrupt system, bha_poll
// has it called for polled transfers.
int bha_intr(void* arg) {
    auto* sc = static_cast<bha_softc*>(arg);
    uint8_t sts = rd(sc->sc_iot, sc->sc_ioh, BHA_INTR_PORT);
    if ((sts & BHA_INTR_ANYINTR) == 0) return 0;
    // Acknowledged before the rings are read, so that an entry filled during the work below raises
    // an interrupt of its own.
    wr(sc->sc_iot, sc->sc_ioh, BHA_CTRL_PORT, BHA_CTRL_IRST);
    if (sts & BHA_INTR_MBOA) {
        const uint8_t dis[2] = {BHA_MBO_INTR_EN, 0};
        (void)bha_cmd(sc->sc_iot, sc->sc_ioh, sc->sc_dev.dev_name, 2, dis, 0, nullptr);
        start_ccbs(sc);
    }
    if (sts & BHA_INTR_MBIF) finish_ccbs(sc);
    return 1;
}

void bha_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    auto* sc = reinterpret_cast<bha_softc*>(chan->adapter->dev);
    const char* name = sc->sc_dev.dev_name;
    switch (req) {
    case REQ_RUN_XFER: {
        auto* xs = static_cast<scsipi_xfer*>(arg);
        scsipi_periph* periph = xs->periph;
        if (scsipi_command_too_long(xs, int(sizeof(bha_ccb_hw::scsi_cmd)))) return;
        bha_ccb* ccb = get_ccb(sc);
        if (ccb == nullptr) {              // the openings should have prevented this
            xs->error = XERR_RESOURCE_SHORTAGE;
            scsipi_done(xs);
            return;
        }
        ccb->xs = xs;
        ccb->timeout = xs->timeout;
        bha_ccb_hw& hw = ccb->hw;
        if (xs->control & XFER_RESET) {
            hw.opcode = BHA_RESET_CCB;
            hw.scsi_cmd_length = 0;
        } else {
            hw.opcode = xs->data_len != 0 ? BHA_INIT_SCAT_GATH_CCB : BHA_INITIATOR;
            memcpy(hw.scsi_cmd, xs->cmd, static_cast<size_t>(xs->cmd_len));
            hw.scsi_cmd_length = static_cast<uint8_t>(xs->cmd_len);
        }
        if (xs->data_len != 0) {
            int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING;
            if (int e = mbox_load_xfer(sc->sc_dmat, ccb->dmamap_xfer, xs, flags, name, "bha_scsipi_request", 0);
                e != 0) {
                // The value returned goes straight in as the transfer's error code. The load
                // failed, so the CCB goes back to the pool without an unload.
                xs->error = e;
                free_ccb(sc, ccb);
                scsipi_done(xs);
                return;
            }
            bus_dmamap_t map = ccb->dmamap_xfer;
            for (int i = 0; i < map->dm_nsegs; ++i) {
                put4(hw.scat_gath[i].seg_addr, map->dm_segs[i].ds_addr);
                put4(hw.scat_gath[i].seg_len, map->dm_segs[i].ds_len);
            }
            // The board fetches the segment table from inside the CCB, so it gets the CCB's bus
            // address plus the table's offset. The length is that of the table in bytes, not of
            // the data.
            put4(hw.data_addr, ccb->hashkey + BHA_CCB_SG_OFF);
            put4(hw.data_length, static_cast<uint32_t>(map->dm_nsegs) * sizeof(bha_scat_gath));
        } else {
            put4(hw.data_addr, 0);
            put4(hw.data_length, 0);
        }
        hw.flags &= static_cast<uint8_t>(~0x18);
        hw.lun_tag = static_cast<uint8_t>(periph->lun & 0x1f);
        // The unit sits in the low five bits, the tag marker in 0x20 and the tag type in the top
        // two bits: unit 2 with tag type 1 gives 0x02 + 0x20 + 0x40 = 0x62.
        if (xs->control & XFER_TAGMASK) hw.lun_tag |= static_cast<uint8_t>(0x20 | (xs->tag_type & 3) << 6);
        hw.target = static_cast<uint8_t>(periph->target);
        put4(hw.sense_ptr, ccb->hashkey + BHA_CCB_SENSE_OFF);
        hw.req_sense_length = sizeof hw.sense;
        hw.host_stat = 0;
        hw.target_stat = 0;
        hw.link_id = 0;
        put4(hw.link_addr, 0);
        sync_ccb(sc, ccb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        {
            spl_guard s(IPL_BIO);
            queue_ccb(sc, ccb);
        }
        if ((xs->control & XFER_POLL) == 0) return;
        // No callout runs for a polled transfer, so its time-outs are driven from here: the first
        // sends an abort and polls again for as long, the second resets the board.
        if (bha_poll(sc, xs, ccb->timeout) != 0) {
            bha_timeout(ccb);
            if (bha_poll(sc, xs, ccb->timeout) != 0) bha_timeout(ccb);
        }
        return;
    }
    case REQ_GROW_RESOURCES: {
        if (sc->sc_cur_ccbs == sc->sc_hw_ccbs) {
            chan->flags &= ~CF_CAN_GROW;
            return;
        }
        int made = create_ccbs(sc, bha_ccbs_per_group);
        spl_guard s(IPL_BIO);
        // Only the CCBs really made are added, which may be 0, so the openings do not outgrow the
        // pool.
        sc->sc_adapter.openings += made;
        return;
    }
    case REQ_SET_XFER_MODE:
        bha_set_xfer_mode(sc, static_cast<scsipi_xfer_mode*>(arg));
        return;
    }
}

void bha_minphys(buf* bp) {
    if (bp->b_bcount > int32_t(BHA_MAXXFER)) bp->b_bcount = BHA_MAXXFER;
    physio_clamp_size(bp);
}

bha_ccb* bha_ccb_phys_kv(bha_softc* sc, uint32_t addr) {
    for (bha_ccb* ccb = sc->sc_ccbhash[ccb_hash(addr)]; ccb != nullptr; ccb = ccb->nexthash)
        if (ccb->hashkey == addr) return ccb;
    return nullptr;
}

// Has bha_intr called by hand when the board shows an interrupt, until xs is done or the count in
// milliseconds runs out; callers take nonzero as a time-out.
int bha_poll(bha_softc* sc, scsipi_xfer* xs, int count) {
    return mbox_poll(
        count, [&] { return (rd(sc->sc_iot, sc->sc_ioh, BHA_INTR_PORT) & BHA_INTR_ANYINTR) != 0; }, bha_intr, sc,
        [&] { return (xs->status & XFER_DONE) != 0; });
}

// CCB_ABORT tells the first expiry from the second. Reached from the callout set in start_ccbs
// and, for polled transfers, directly from bha_scsipi_request.
void bha_timeout(void* arg) {
    // Once an abort mailbox; then the board is reset.
    mbox_timeout<bha_ccb>(
        static_cast<bha_ccb*>(arg), CCB_ABORT,
        [](device* d, bha_ccb* ccb) { queue_ccb(reinterpret_cast<bha_softc*>(d), ccb); },
        [](device* d, bha_ccb* ccb) { reset_and_end(reinterpret_cast<bha_softc*>(d), ccb); });
}

bha_mbx_out* bha_next_mbo(bha_softc* sc, bha_mbx_out* mbo) {
    return mbo + 1 == sc->sc_mbo + sc->sc_mbox_count ? sc->sc_mbo : mbo + 1;
}
bha_mbx_in* bha_next_mbi(bha_softc* sc, bha_mbx_in* mbi) {
    return mbi + 1 == sc->sc_mbi + sc->sc_mbox_count ? sc->sc_mbi : mbi + 1;
}
void bha_reset_ccb_flags(bha_ccb* ccb) { ccb->flags = 0; }
