// The wds driver: probe, attach, the mailbox page and its SCBs, the board's command port,
// the request entry, starting, completion, polling and time-outs. See wdsvar.h.
//
// Rules:
// - Mailboxes, SCB lists and the hash change at IPL_BIO; nothing here sleeps.
// - Every wait on the status port is bounded, with a message when it runs out.
// - An SCB is freed only after its transfer map is unloaded and before scsipi_done.
#include "dev/storage/wdsvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/isa/isa_machdep.h"
#include "bus/isa/isadmavar.h"
#include "bus/isa/isavar.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "core/util.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/mbox_board.h"

// Runs a SCSI host adapter on the ISA bus through a page of mailboxes in host memory. A request
// becomes an SCB, waits in a list, and start_scbs writes its bus address into an outgoing mailbox
// and tells the board to look there. The interrupt handler reads the incoming mailboxes, turns the
// address in them back into an SCB through a hash, and wds_done translates the status, frees the
// SCB and ends the transfer. Polled commands take the same path, with the poll loop calling the
// interrupt handler. Attach must find the board, set up its mailboxes and learn its revision
// before children are configured, because requests depend on all three.
constinit const cfattach wds_ca = {
    .ca_devsize = sizeof(wds_softc),
    .ca_match = wds_match,
    .ca_attach = wds_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr uint32_t WDS_PAGE = 4096;
constexpr int READY_WAIT_POLLS = 1000;     // 100 ms in 100-microsecond steps

uint8_t rd(bus_space_tag t, bus_space_handle h, uint32_t port) { return bus_space_read_1(t, h, port); }
void wr(bus_space_tag t, bus_space_handle h, uint32_t port, uint8_t v) { bus_space_write_1(t, h, port, v); }

// Stores the low 24 bits, most significant byte first: 0x123456 becomes 12 34 56. Bits 24 to 31
// are dropped, so a bus address given to the board must lie below 16 MB and a length must fit in
// 24 bits.
void put3(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
// The inverse of put3, used on the SCB address that the board puts in an incoming mailbox.
uint32_t get3(const uint8_t* p) { return uint32_t(p[0]) << 16 | p[1] << 8 | p[2]; }

// Both directions are named because mailboxes and SCBs are read and written by the board as well
// as by the processor.
constexpr int SYNC_PRE = BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE;
constexpr int SYNC_POST = BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE;

// Status bit `bit` within 100 ms; the message names who waited.
bool wait_status(bus_space_tag iot, bus_space_handle ioh, uint8_t bit, const char* who) {
    // The port is read before the first delay, so a board that is already ready costs no waiting.
    // This is a busy wait, usable at IPL_BIO and during attach.
    for (int i = 0; i < READY_WAIT_POLLS; ++i) {
        if (rd(iot, ioh, WDS_STAT) & bit) return true;
        delay(100);
    }
    printf("%s: timed out waiting for status 0x%02x\n", who, bit);
    return false;
}

// The board and its SCSI bus reset; true once it is ready again.
bool reset_board(bus_space_tag iot, bus_space_handle ioh, const char* who) {
    // The reset bit is held for 10 ms and then dropped by hand; the board gets half a second to
    // recover before its ready bit is looked at. With the final wait this can hold the processor
    // for about 610 ms.
    wr(iot, ioh, WDS_HCR, WDSH_ASCRESET);
    delay(10000);
    wr(iot, ioh, WDS_HCR, 0);
    delay(500000);
    return wait_status(iot, ioh, WDSS_RDY, who);
}

// Syncs the four bytes of one mailbox. The pointer must lie inside sc_mbx, since its distance from
// the start of that structure is the offset into the mailbox map. A bus tag without a sync routine
// needs no work here.
void sync_mbox(wds_softc* sc, const void* p, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync == nullptr) return;
    auto off = uint32_t(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(sc->sc_mbx));
    t->dmamap_sync(t, sc->sc_dmamap_mbox, off, 4, ops);
}

// Covers just the part of the SCB that the board sees, through the SCB's own map; the data buffer
// has a separate map.
void sync_scb(wds_softc* sc, wds_scb* scb, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync != nullptr) t->dmamap_sync(t, scb->dmamap_self, 0, sizeof(wds_scb_hw), ops);
}

// Steps round the outgoing ring: the slot after WDS_MBX_SIZE - 1 is slot 0.
wds_mbx_out* next_mbo(wds_softc* sc, wds_mbx_out* mbo) {
    return mbo + 1 == sc->sc_mbx->mbo + WDS_MBX_SIZE ? sc->sc_mbx->mbo : mbo + 1;
}
wds_mbx_in* next_mbi(wds_softc* sc, wds_mbx_in* mbi) {
    return mbi + 1 == sc->sc_mbx->mbi + WDS_MBX_SIZE ? sc->sc_mbx->mbi : mbi + 1;
}

// Returns null when the pool is empty, without waiting. Assigning the flags, rather than or-ing
// into them, drops the polled, abort and done marks of the SCB's previous command.
wds_scb* get_scb(wds_softc* sc) {
    spl_guard s(IPL_BIO);
    wds_scb* scb = sc->sc_free_scb.first;
    if (scb == nullptr) return nullptr;
    sc->sc_free_scb.remove(scb);
    scb->flags = WDS_SCB_ALLOC;
    return scb;
}

// The SCB stays in the hash while free, so a late mailbox can still lead to it; the cleared flags
// are what lets wds_done recognise that no command is waiting. The transfer map must be unloaded
// by now, because the next user loads it again.
void free_scb(wds_softc* sc, wds_scb* scb) {
    spl_guard s(IPL_BIO);
    scb->flags = 0;
    scb->xs = nullptr;
    sc->sc_free_scb.insert_head(scb);
}

// SCBs carved from `mem` (a fresh page when null) of `size` bytes; 0, or the error that
// stopped it (the SCBs made so far stay).
int create_scbs(wds_softc* sc, void* mem, uint32_t size) {
    const char* name = sc->sc_dev.dev_name;
    bus_dma_tag* t = sc->sc_dmat;
    // A full pool counts as success and allocates nothing.
    if (sc->sc_numscbs >= WDS_SCB_MAX) return 0;
    int error;
    if (mem == nullptr) {
        bus_dma_segment seg;
        int rseg = 0;
        if ((error = t->dmamem_alloc(t, WDS_PAGE, WDS_PAGE, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
            printf("%s: can't allocate memory for scbs\n", name);
            return error;
        }
        if ((error = t->dmamem_map(t, &seg, rseg, WDS_PAGE, &mem, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
            printf("%s: can't map memory for scbs\n", name);
            // The memory was allocated but has no mapping yet, so freeing the segment is the whole
            // undo.
            t->dmamem_free(t, &seg, rseg);
            return error;
        }
        size = WDS_PAGE;
    }
    memset(mem, 0, size);
    auto* scb = static_cast<wds_scb*>(mem);
    // Stops when the memory runs out or the pool reaches WDS_SCB_MAX, whichever comes first.
    for (; size > sizeof(wds_scb) && sc->sc_numscbs < WDS_SCB_MAX; ++scb, size -= sizeof(wds_scb)) {
        memset(scb, 0, sizeof *scb);
        // An SCB needs two maps. dmamap_self covers the SCB itself in a single segment, so that
        // one bus address names it; dmamap_xfer is for the data, and its resources are reserved
        // now so that loading it at IPL_BIO need not wait. Each failing branch destroys the maps
        // made before it for this SCB; the memory stays, as earlier SCBs in it are already in use.
        if ((error = t->dmamap_create(t, sizeof(wds_scb), 1, sizeof(wds_scb), 0, BUS_DMA_NOWAIT,
                                      &scb->dmamap_self)) != 0) {
            printf("%s: can't create scb dmamap_self\n", name);
        } else if ((error = t->dmamap_create(t, WDS_MAXXFER, WDS_NSEG, WDS_MAXXFER, 0,
                                             BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &scb->dmamap_xfer)) != 0) {
            printf("%s: can't create scb dmamap_xfer\n", name);
            t->dmamap_destroy(t, scb->dmamap_self);
        } else if ((error = t->dmamap_load(t, scb->dmamap_self, scb, sizeof(wds_scb), nullptr, BUS_DMA_NOWAIT)) !=
                   0) {
            printf("%s: can't load scb dmamap_self\n", name);
            t->dmamap_destroy(t, scb->dmamap_xfer);
            t->dmamap_destroy(t, scb->dmamap_self);
        }
        if (error != 0) {
            printf("%s: can't initialize scb\n", name);
            return error;
        }
        // This bus address goes out in the mailbox and comes back at completion, so it serves as
        // the hash key. It stays fixed for the life of the SCB, which is entered in the hash once,
        // here.
        scb->hashkey = scb->dmamap_self->dm_segs[0].ds_addr;
        uint32_t h = wds_scb_hash(scb->hashkey);
        scb->nexthash = sc->sc_scbhash[h];
        sc->sc_scbhash[h] = scb;
        sc->sc_free_scb.insert_tail(scb);
        ++sc->sc_numscbs;
    }
    return 0;
}

// On first use the mailbox page, its SCBs and its map; then (also on a reset) the
// mailboxes emptied and handed to the board. 0, or non-zero after its message.
int wds_init(wds_softc* sc, bool is_reset) {
    const char* name = sc->sc_dev.dev_name;
    bus_dma_tag* t = sc->sc_dmat;
    bus_space_tag iot = sc->sc_iot;
    bus_space_handle ioh = sc->sc_ioh;
    if (!is_reset) {
        bus_dma_segment seg;
        int rseg = 0;
        void* kva;
        if (t->dmamem_alloc(t, WDS_PAGE, WDS_PAGE, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT) != 0) {
            printf("wds_init: can't create or map mailbox\n");
            return 1;
        }
        if (t->dmamem_map(t, &seg, rseg, WDS_PAGE, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT) != 0) {
            printf("wds_init: can't create or map mailbox\n");
            t->dmamem_free(t, &seg, rseg);
            return 1;
        }
        sc->sc_mbx = static_cast<wds_mbx*>(kva);
        // The mailboxes take the front of the page and the SCBs the rest of it. Ending up with no
        // SCB at all is a failure too, since no command could be started.
        if (create_scbs(sc, static_cast<uint8_t*>(kva) + sizeof(wds_mbx), WDS_PAGE - sizeof(wds_mbx)) != 0 ||
            sc->sc_numscbs == 0) {
            printf("wds_init: can't create scbs\n");
            return 1;
        }
        if (t->dmamap_create(t, sizeof(wds_mbx), 1, sizeof(wds_mbx), 0, BUS_DMA_NOWAIT, &sc->sc_dmamap_mbox) != 0) {
            printf("wds_ionit: can't craete or load mailbox dma map\n");
            return 1;
        }
        if (t->dmamap_load(t, sc->sc_dmamap_mbox, sc->sc_mbx, sizeof(wds_mbx), nullptr, BUS_DMA_NOWAIT) != 0) {
            printf("wds_ionit: can't craete or load mailbox dma map\n");
            t->dmamap_destroy(t, sc->sc_dmamap_mbox);
            return 1;
        }
    }
    wds_mbx* m = sc->sc_mbx;
    // Zero means empty in both rings: collect_mbo takes a zero cmd as a slot it can reuse, and
    // wdsintr stops at a zero stat.
    for (int i = 0; i < WDS_MBX_SIZE; ++i) {
        m->mbo[i].cmd = 0;
        m->mbi[i].stat = 0;
    }
    // tmbo is the next outgoing slot to fill, cmbo the oldest one not yet reclaimed, tmbi the next
    // incoming slot to read. tmbo equals cmbo both when the ring is empty and when it is full, so
    // the count in sc_mbofull is what tells the two apart.
    m->cmbo = m->tmbo = &m->mbo[0];
    m->tmbi = &m->mbi[0];
    sc->sc_mbofull = 0;
    bus_dma_tag* dt = sc->sc_dmat;
    // The emptied mailboxes must be visible to the board before the command below tells it where
    // they are.
    if (dt->dmamap_sync != nullptr) dt->dmamap_sync(dt, sc->sc_dmamap_mbox, 0, sizeof(wds_mbx), SYNC_PRE);
    uint32_t a = sc->sc_dmamap_mbox->dm_segs[0].ds_addr;
    // Carries the adapter's own SCSI ID, the 24-bit address of the mailboxes with the high byte
    // first, and the sizes of both rings. For an address of 0x123000 the three address bytes are
    // 12 30 00.
    const uint8_t init[10] = {WDSC_INIT, uint8_t(sc->sc_channel.id), 0x30, 0x18, 0x00,
                              uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), WDS_MBX_SIZE, WDS_MBX_SIZE};
    // A refusal is reported and no more; whether initialisation failed is decided by the wait for
    // WDSS_INIT that follows.
    if (wds_cmd(iot, ioh, init, sizeof init) != 0) printf("%s: board refused its mailboxes\n", name);
    if (!wait_status(iot, ioh, WDSS_INIT, name)) return 1;
    const uint8_t dis[1] = {WDSC_DISUNSOL};
    (void)wds_cmd(iot, ioh, dis, 1);
    return 0;
}

// Reclaims outgoing slots from the oldest on and stops at the first one whose cmd is still set.
// Order matters more than the number of empty slots: if slot 0 is still held and slot 1 is empty,
// neither is taken back yet.
void collect_mbo(wds_softc* sc) {
    wds_mbx* m = sc->sc_mbx;
    while (sc->sc_mbofull > 0) {
        sync_mbox(sc, m->cmbo, SYNC_POST);
        if (m->cmbo->cmd != 0) break;
        --sc->sc_mbofull;
        m->cmbo = next_mbo(sc, m->cmbo);
    }
}

// IPL_BIO.
void start_scbs(wds_softc* sc) {
    wds_mbx* m = sc->sc_mbx;
    wds_mbx_out* mbo = m->tmbo;
    while (wds_scb* scb = sc->sc_waiting_scb.first) {
        // Slots are reclaimed lazily, when the ring looks full. If it really is full, the board is
        // asked to interrupt when a mailbox comes free; wdsintr then calls this function again,
        // and the SCB keeps its place at the head of the waiting list.
        if (sc->sc_mbofull == WDS_MBX_SIZE) {
            collect_mbo(sc);
            if (sc->sc_mbofull == WDS_MBX_SIZE) {
                const uint8_t c[1] = {WDSC_IRQMFREE};
                (void)wds_cmd(sc->sc_iot, sc->sc_ioh, c, 1);
                break;
            }
        }
        sc->sc_waiting_scb.remove(scb);
        // The address is written before cmd, which marks the slot as taken, and the slot is synced
        // before the command byte makes the board read it.
        put3(mbo->scb_addr, scb->hashkey);
        mbo->cmd = 1;
        sync_mbox(sc, mbo, SYNC_PRE);
        // The slot number is part of the command byte: slot 3 is started with WDSC_MSTART + 3.
        const uint8_t c[1] = {uint8_t(WDSC_MSTART + (mbo - m->mbo))};
        (void)wds_cmd(sc->sc_iot, sc->sc_ioh, c, 1);
        // Polled commands get no timer because their poll loop counts the time, and an internal
        // command has no transfer whose timer could be used.
        if ((scb->flags & WDS_SCB_POLLED) == 0 && scb->xs != nullptr)
            callout_reset(&scb->xs->timer, mbox_mstohz(scb->timeout, hz), wds_timeout, scb);
        ++sc->sc_mbofull;
        mbo = next_mbo(sc, mbo);
    }
    // The ring position lives in a local variable during the loop and is stored back here, so a
    // second call must not run in between; IPL_BIO ensures that.
    m->tmbo = mbo;
}

// Joins the tail, so commands reach the board in the order they were queued, then tries to start
// whatever is waiting.
void queue_scb(wds_softc* sc, wds_scb* scb) {
    sc->sc_waiting_scb.insert_tail(scb);
    start_scbs(sc);
}

void unload_xfer(wds_softc* sc, wds_scb* scb) { mbox_unload_xfer(sc->sc_dmat, scb->dmamap_xfer, scb->xs); }

// The end of an SCB's command, by the incoming mailbox's status. IPL_BIO.
void wds_done(wds_softc* sc, wds_scb* scb, uint8_t stat) {
    const char* name = sc->sc_dev.dev_name;
    if ((scb->flags & WDS_SCB_ALLOC) == 0) {
        // The board named an SCB nobody waits on (twice, or a stale one): nothing to end.
        printf("%s: exiting ccb not allocated!\n", name);
        return;
    }
    scsipi_xfer* xs = scb->xs;
    if (xs == nullptr) {                   // an internal command: its poller frees it
        scb->flags |= WDS_SCB_DONE;
        return;
    }
    // The map is unloaded before the SCB goes back to the pool, where a new command could load it
    // at once.
    unload_xfer(sc, scb);
    // An error that is already recorded in the transfer is kept; the board's status is consulted
    // when there is none.
    if (xs->error == XERR_NONE) {
        switch (stat) {
        case 1: xs->resid = 0; break;
        case 2:
            switch (scb->hw.venderr) {
            case 0x00:
                printf("%s: Is this an error?\n", name);
                xs->error = XERR_DRIVER_ERROR;
                break;
            case 0x01:
                // Check condition and busy (0x08) both end as XERR_BUSY, with scsi_status telling
                // them apart. Another SCSI status with the same vendor code falls through: 0x18,
                // for instance, is printed and becomes a driver error.
                if (scb->hw.stat == SCSI_CHECK || scb->hw.stat == 0x08) {
                    xs->scsi_status = scb->hw.stat;
                    xs->error = XERR_BUSY;
                    break;
                }
                [[fallthrough]];
            default:
                printf("%s: VENDOR ERROR %02x, scsi %02x\n", name, scb->hw.venderr, scb->hw.stat);
                xs->error = XERR_DRIVER_ERROR;
                break;
            case 0x40: xs->resid = 0; break;
            }
            break;
        case 4: xs->error = XERR_SELTIMEOUT; break;
        case 5:
        case 6:
        case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: xs->error = XERR_DRIVER_ERROR; break;
        default: break;
        }
    }
    // free_scb clears scb->xs, which is why the transfer was copied to a local variable above.
    // With the SCB already back in the pool, a request issued as a result of scsipi_done can use
    // it.
    free_scb(sc, scb);
    scsipi_done(xs);
}

// A command that timed out twice: the board still holds it and may yet write into its
// buffer, so the board is reset and initialised again. That transfer ends with a time-out,
// every other one the board or the waiting list held with a reset error. IPL_BIO.
void reset_and_end(wds_softc* sc, wds_scb* timed) {
    scsipi_channel* chan = &sc->sc_channel;
    // Keeps the framework from sending new commands while the old ones are being ended one by one.
    scsipi_channel_freeze(chan, 1);
    (void)reset_board(sc->sc_iot, sc->sc_ioh, sc->sc_dev.dev_name);
    (void)wds_init(sc, true);
    wds_scb_list ending;
    ending.init();
    // The waiting SCBs are not lost by emptying their list: they are still allocated, so the walk
    // through the hash finds them together with those the board held. Internal commands have no
    // transfer and are left to their poller.
    sc->sc_waiting_scb.init();
    for (wds_scb* bucket : sc->sc_scbhash)
        for (wds_scb* scb = bucket; scb != nullptr; scb = scb->nexthash)
            if ((scb->flags & WDS_SCB_ALLOC) && scb->xs != nullptr) ending.insert_tail(scb);
    // The SCBs were gathered first and are ended afterwards, so one that is freed and allocated
    // again during this loop is not swept up with the old ones.
    while (wds_scb* scb = ending.remove_head()) {
        scsipi_xfer* xs = scb->xs;
        // A timer left running would later fire for an SCB that is free or belongs to another
        // command.
        callout_stop(&xs->timer);
        xs->error = scb == timed ? XERR_TIMEOUT : XERR_RESET;
        unload_xfer(sc, scb);
        free_scb(sc, scb);
        scsipi_done(xs);
    }
    scsipi_channel_thaw(chan, 1);
}

void inquire_setup_information(wds_softc* sc) {
    const char* name = sc->sc_dev.dev_name;
    // The cautious value is set first, so each early return below leaves the board limited to one
    // segment per transfer.
    sc->sc_maxsegs = 1;
    wds_scb* scb = get_scb(sc);
    if (scb == nullptr) {
        printf("wds_inquire_setup_information: no scb available\n");
        return;
    }
    scb->xs = nullptr;
    scb->timeout = 40;
    memset(&scb->hw, 0, WDS_SCB_ALIAS_OFF);
    // The same bit that wds_scsipi_request sets for data coming in.
    scb->hw.write = 0x80;
    scb->hw.opcode = WDS_OP_GETFW;
    wr(sc->sc_iot, sc->sc_ioh, WDS_HCR, WDSH_DRQEN);
    scb->flags |= WDS_SCB_POLLED;
    sync_scb(sc, scb, SYNC_PRE);
    {
        spl_guard s(IPL_BIO);
        queue_scb(sc, scb);
    }
    // The board may still answer later: an SCB it holds is not handed out again.
    if (wds_ipoll(sc, scb, scb->timeout) != 0) return;
    sync_scb(sc, scb, SYNC_POST);
    // The board's answer overlays the start of the SCB: bytes 1 and 2 are the revision, and text
    // follows from byte 3. Printing stops at the first byte outside 0x20 to 0x7f or at the end of
    // the area cleared above.
    const uint8_t* b = &scb->hw.opcode;
    printf("%s: version %x.%02x ", name, b[1], b[2]);
    for (int i = 3; i < int(WDS_SCB_ALIAS_OFF) && b[i] >= 0x20 && b[i] <= 0x7f; ++i) printf("%c", b[i]);
    printf("\n");
    sc->sc_revision = b[1] << 8 | b[2];
    // Bytes 08 and 00 give revision 0x800, the lowest for which scatter/gather is used; 07 and ff
    // give 0x7ff and keep single segments.
    if (sc->sc_revision >= 0x800) sc->sc_maxsegs = WDS_NSEG;
    free_scb(sc, scb);
}
}  // namespace

// Sends a command byte by byte. The board must show ready before the first byte and again after
// each one, and only then is the reject bit meaningful. Returns 0 when the bytes were accepted, or
// 1 at the first time-out or rejection; bytes already sent are not taken back.
int wds_cmd(bus_space_tag iot, bus_space_handle ioh, const uint8_t* bytes, int count) {
    if (!wait_status(iot, ioh, WDSS_RDY, "wds_cmd")) return 1;
    for (int i = 0; i < count; ++i) {
        wr(iot, ioh, WDS_CMD, bytes[i]);
        if (!wait_status(iot, ioh, WDSS_RDY, "wds_cmd")) return 1;
        if (rd(iot, ioh, WDS_STAT) & WDSS_REJ) return 1;
    }
    return 0;
}

int wds_find(bus_space_tag iot, bus_space_handle ioh, wds_probe_data* sc) {
    bool ready = false;
    for (int i = 0; i < 5 && !ready; ++i) {
        ready = (rd(iot, ioh, WDS_STAT) & WDSS_RDY) != 0;
        if (!ready) delay(100);
    }
    // An unanswered ready bit ends the probe before anything has been written to the ports.
    if (!ready) return 0;
    // A board takes the no-op and is busy with it; ports that read the same whatever is
    // written (all ones) are no board.
    wr(iot, ioh, WDS_CMD, WDSC_NOOP);
    if (rd(iot, ioh, WDS_STAT) & WDSS_RDY) return 0;
    if (!reset_board(iot, ioh, "wds_find")) return 0;
    uint8_t diag = rd(iot, ioh, WDS_IRQSTAT);
    if (diag != 1 && diag != 7) return 0;
    // Allows up to another 200 ms for the ready bit, in 100-microsecond steps.
    for (int i = 0; i < 2000 && (rd(iot, ioh, WDS_STAT) & WDSS_RDY) == 0; ++i) delay(100);
    // The adapter's SCSI ID is fixed at 7. The match routine passes null because it needs just the
    // yes or no.
    if (sc != nullptr) sc->sc_scsi_dev = 7;
    return 1;
}

int wds_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_nirq < 1 || ia->ia_ndrq < 1) return 0;
    if (ia->ia_pnpname != nullptr || ia->ia_pnpcompatnames != nullptr) return 0;
    int port = ia->ia_io[0].ir_addr;
    // Probing writes to the ports and resets what it finds, so it is done at a configured address
    // and not at a wildcard one.
    if (port == ISACF_PORT_DEFAULT) return 0;
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(port), WDS_NPORTS, 0, &ioh) != 0) return 0;
    int rv = wds_find(iot, ioh, nullptr);
    // The mapping is given up whatever the result; wds_attach makes its own.
    i386_memio_unmap(iot, ioh, WDS_NPORTS);
    if (!rv) return 0;
    // The board cannot say its lines: they must be configured.
    if (ia->ia_irq[0].ir_irq == ISACF_IRQ_DEFAULT || ia->ia_drq[0].ir_drq == ISACF_DRQ_DEFAULT) return 0;
    // Narrows the claim to what the driver uses: one port range, one interrupt, one DMA channel
    // and no I/O memory.
    ia->ia_nio = 1;
    ia->ia_io[0].ir_size = WDS_NPORTS;
    ia->ia_nirq = 1;
    ia->ia_ndrq = 1;
    ia->ia_niomem = 0;
    return 1;
}

// Autoconfiguration context.
void wds_attach(device*, device* self, void* aux) {
    auto* sc = reinterpret_cast<wds_softc*>(self);
    auto* ia = static_cast<isa_attach_args*>(aux);
    const char* name = self->dev_name;
    printf("\n");
    bus_space_tag iot = ia->ia_iot;
    bus_space_handle ioh;
    if (i386_memio_map(iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), WDS_NPORTS, 0, &ioh) != 0) {
        printf("%s: can't map i/o space\n", name);
        return;
    }
    // The ports go back on any failure before the board is in use.
    undo unmap([&] { i386_memio_unmap(iot, ioh, WDS_NPORTS); });
    sc->sc_iot = iot;
    sc->sc_ioh = ioh;
    sc->sc_dmat = ia->ia_dmat;
    wds_probe_data wpd{};
    if (!wds_find(iot, ioh, &wpd)) {
        printf("%s: wds_find failed\n", name);
        return;
    }
    wr(iot, ioh, WDS_HCR, WDSH_DRQEN);
    // The DMA channel is put in cascade mode because the board masters the bus itself, using the
    // addresses from its mailboxes and SCBs.
    if (int error = _isa_dmacascade(&ia->ia_ic->ic_dmastate, ia->ia_drq[0].ir_drq); error != 0) {
        printf("%s: unable to cascade DRQ, error = %d\n", name, error);
        return;
    }
    sc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_BIO, wdsintr, sc);
    if (sc->sc_ih == nullptr) {
        printf("%s: couldn't establish interrupt\n", name);
        return;
    }
    // The handler is now established and reads the ports, so they stay mapped even if wds_init
    // fails below.
    unmap.keep();
    // The adapter proper.
    sc->sc_free_scb.init();
    // The lists and the hash must be empty before wds_init, which fills them through create_scbs.
    sc->sc_waiting_scb.init();
    for (wds_scb*& b : sc->sc_scbhash) b = nullptr;
    sc->sc_numscbs = 0;
    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    adapt->max_periph = 1;
    adapt->request = wds_scsipi_request;
    adapt->minphys = physio_clamp_size;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    // Eight targets and eight LUNs match the three bits each has in the SCB's targ byte.
    chan->ntargets = 8;
    chan->nluns = 8;
    // Must be set before wds_init, which sends this ID to the board.
    chan->id = wpd.sc_scsi_dev;
    if (wds_init(sc, false) != 0) return;
    inquire_setup_information(sc);
    // The framework is offered as many openings as SCBs were made, a number known only after
    // wds_init.
    adapt->openings = sc->sc_numscbs;
    (void)config_found(&sc->sc_dev, chan, scsiprint);
}

int wdsintr(void* arg) {
    auto* sc = static_cast<wds_softc*>(arg);
    const char* name = sc->sc_dev.dev_name;
    bus_space_tag iot = sc->sc_iot;
    bus_space_handle ioh = sc->sc_ioh;
    // Returning 0 tells the caller that the interrupt was not from this board. The poll loops call
    // this function too, after seeing the same bit.
    if ((rd(iot, ioh, WDS_STAT) & WDSS_IRQ) == 0) return 0;
    // The cause is read before the acknowledgement is written, while the interrupt is still
    // pending.
    uint8_t c = rd(iot, ioh, WDS_IRQSTAT) & WDSI_MASK;
    wr(iot, ioh, WDS_IRQACK, 0);
    switch (c) {
    case WDSI_MFREE:
        start_scbs(sc);
        break;
    case WDSI_MSVC: {
        wds_mbx* m = sc->sc_mbx;
        wds_mbx_in* mbi = m->tmbi;
        sync_mbox(sc, mbi, SYNC_POST);
        // The expected slot is empty, so the ring is searched once round, ending with the starting
        // slot. If a filled slot turns up, reading resumes there with a message; if none does,
        // there is nothing to complete and tmbi stays where it was.
        if (mbi->stat == 0) {
            int i;
            for (i = 0; i < WDS_MBX_SIZE; ++i) {
                mbi = next_mbi(sc, mbi);
                sync_mbox(sc, mbi, SYNC_POST);
                if (mbi->stat != 0) break;
            }
            if (i == WDS_MBX_SIZE) break;
            printf("%s: mbi not in round-robin order\n", name);
        }
        // One interrupt can stand for several completions, so slots are handled until an empty one
        // is met.
        while (mbi->stat != 0) {
            wds_scb* scb = wds_scb_phys_kv(sc, get3(mbi->scb_addr));
            if (scb == nullptr) {
                printf("%s: bad mbi scb pointer; skipping\n", name);
            } else {
                sync_scb(sc, scb, SYNC_POST);
                // Done before wds_done, which hands the transfer back to the framework; afterwards
                // its timer must not be touched.
                if ((scb->flags & WDS_SCB_ALLOC) && scb->xs != nullptr) callout_stop(&scb->xs->timer);
                wds_done(sc, scb, mbi->stat);
            }
            // Clearing stat returns the slot to the board and also ends the loop when it comes
            // round the ring; otherwise the same completion would be handled twice.
            mbi->stat = 0;
            sync_mbox(sc, mbi, SYNC_PRE);
            mbi = next_mbi(sc, mbi);
            sync_mbox(sc, mbi, SYNC_POST);
        }
        m->tmbi = mbi;
        break;
    }
    default:
        printf("%s: unrecognized interrupt type %02x", name, c);
        break;
    }
    return 1;
}

void wds_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req != REQ_RUN_XFER) return;       // the pool never grows; modes are the board's
    auto* sc = reinterpret_cast<wds_softc*>(chan->adapter->dev);
    const char* name = sc->sc_dev.dev_name;
    auto* xs = static_cast<scsipi_xfer*>(arg);
    scsipi_periph* periph = xs->periph;
    if (xs->control & XFER_RESET) {
        printf("%s: reset!\n", name);
        {
            spl_guard s(IPL_BIO);
            (void)wds_init(sc, true);
        }
        scsipi_done(xs);
        return;
    }
    if (scsipi_command_too_long(xs, int(sizeof(wds_scb_hw::scb)))) return;
    wds_scb* scb = get_scb(sc);
    if (scb == nullptr) {
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    scb->xs = xs;
    scb->timeout = xs->timeout;
    wds_scb_hw& hw = scb->hw;
    memset(&hw, 0, WDS_SCB_ALIAS_OFF);
    memcpy(hw.scb, xs->cmd, size_t(xs->cmd_len));
    // Target in the top three bits, LUN in the low three: target 3 with LUN 2 gives 0x62.
    hw.targ = uint8_t((periph->target & 7) << 5 | (periph->lun & 7));
    if (xs->control & XFER_DATA_IN) hw.write = 0x80;
    if (xs->data_len != 0) {
        bus_dmamap_t map = scb->dmamap_xfer;
        int e = mbox_load_xfer(sc->sc_dmat, map, xs, BUS_DMA_NOWAIT, name, "wds_scsipi_request", 0);
        if (e == 0 && map->dm_nsegs > sc->sc_maxsegs) {
            // A single-segment board would move only the first piece and report success.
            unload_xfer(sc, scb);
            printf("%s: more than %d dma segments\n", name, sc->sc_maxsegs);
            e = XERR_DRIVER_ERROR;
        }
        if (e != 0) {
            xs->error = e;
            free_scb(sc, scb);
            scsipi_done(xs);
            return;
        }
        // With one segment allowed, the SCB points straight at the data buffer.
        if (sc->sc_maxsegs == 1) {
            hw.opcode = WDS_OP_SCSI;
            put3(hw.data, map->dm_segs[0].ds_addr);
            put3(hw.len, map->dm_segs[0].ds_len);
        } else {
            for (int i = 0; i < map->dm_nsegs; ++i) {
                put3(hw.scat_gath[i].seg_addr, map->dm_segs[i].ds_addr);
                put3(hw.scat_gath[i].seg_len, map->dm_segs[i].ds_len);
            }
            hw.opcode = WDS_OP_SCSI_SG;
            // With scatter/gather the SCB points at the segment list inside itself, found by
            // adding its offset to the SCB's bus address. The length is then that of the list in
            // bytes, not that of the data.
            put3(hw.data, scb->hashkey + WDS_SCB_SG_OFF);
            put3(hw.len, uint32_t(map->dm_nsegs) * sizeof(wds_scat_gath));
        }
    } else {
        hw.opcode = WDS_OP_SCSI;
        put3(hw.data, 0);
        put3(hw.len, 0);
    }
    // wds_done reads both fields, so results of the SCB's previous command must not remain in
    // them.
    hw.stat = 0;
    hw.venderr = 0;
    put3(hw.linkaddr, 0);
    if (xs->control & XFER_POLL) {
        // The board's interrupt stays disabled for a polled command, whose completion wds_poll
        // picks up from the status port.
        wr(sc->sc_iot, sc->sc_ioh, WDS_HCR, WDSH_DRQEN);
        scb->flags |= WDS_SCB_POLLED;
    } else {
        wr(sc->sc_iot, sc->sc_ioh, WDS_HCR, WDSH_DRQEN | WDSH_IRQEN);
    }
    // The SCB must be complete and synced before it is queued, because the board may fetch it as
    // soon as its mailbox is started.
    sync_scb(sc, scb, SYNC_PRE);
    {
        spl_guard s(IPL_BIO);
        queue_scb(sc, scb);
    }
    if ((xs->control & XFER_POLL) == 0) return;
    // The first time-out starts the command again and gives it the full time once more; the second
    // resets the board, which ends the transfer. The SCB is still valid at both wds_timeout calls,
    // as a failed poll means the transfer has not completed.
    if (wds_poll(sc, xs, scb->timeout) != 0) {
        wds_timeout(scb);
        if (wds_poll(sc, xs, scb->timeout) != 0) wds_timeout(scb);
    }
}

// Finds the SCB for a bus address from the board, trying the address as given and then
// WDS_SCB_ALIAS_OFF lower. An SCB with key K is therefore found from K and from K +
// WDS_SCB_ALIAS_OFF. Null means no SCB matches; a match may still be a free SCB, which wds_done
// checks.
wds_scb* wds_scb_phys_kv(wds_softc* sc, uint32_t addr) {
    for (uint32_t a : {addr, addr - WDS_SCB_ALIAS_OFF})
        for (wds_scb* scb = sc->sc_scbhash[wds_scb_hash(a)]; scb != nullptr; scb = scb->nexthash)
            if (scb->hashkey == a) return scb;
    return nullptr;
}

// Reached from the callout that start_scbs sets, or directly from a polled request. A restart goes
// through queue_scb, so a command that is not polled gets a fresh timer.
void wds_timeout(void* arg) {
    // Once the command started again; then the board is reset.
    mbox_timeout<wds_scb>(
        static_cast<wds_scb*>(arg), WDS_SCB_ABORT,
        [](device* d, wds_scb* scb) { queue_scb(reinterpret_cast<wds_softc*>(d), scb); },
        [](device* d, wds_scb* scb) { reset_and_end(reinterpret_cast<wds_softc*>(d), scb); });
}

// Completion is read from the transfer and not from the SCB, because wds_done has freed the SCB by
// then and another command may own it.
int wds_poll(wds_softc* sc, scsipi_xfer* xs, int count) {
    return mbox_poll(
        count, [&] { return (rd(sc->sc_iot, sc->sc_ioh, WDS_STAT) & WDSS_IRQ) != 0; }, wdsintr, sc,
        [&] { return (xs->status & XFER_DONE) != 0; });
}

// The counterpart for internal commands, which have no transfer: wds_done sets WDS_SCB_DONE and
// leaves the SCB allocated, so the caller can read the answer and must then free it.
int wds_ipoll(wds_softc* sc, wds_scb* scb, int count) {
    return mbox_poll(
        count, [&] { return (rd(sc->sc_iot, sc->sc_ioh, WDS_STAT) & WDSS_IRQ) != 0; }, wdsintr, sc,
        [&] { return (scb->flags & WDS_SCB_DONE) != 0; });
}
