// The uha core: the MSCP pool, the adapter's request entry, completion and time-outs. The
// board itself is reached only through the front end's hooks. See uhavar.h.
//
// Rules:
// - The free list and the hash change at IPL_BIO; nothing here sleeps.
// - An MSCP is freed only after its transfer map is unloaded and before scsipi_done.
// - A command that times out twice resets the board: it is never left with the board.
#include "dev/storage/uhavar.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/physio.h"
#include "core/util.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/storage/mbox_board.h"
#include "fs/vfs/buf.h"

namespace {
// Stores v low byte first whatever the host order, with no alignment demand on p: 0x12345678
// becomes 78 56 34 12.
void put4(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Both directions are named because the board reads the command from an MSCP and writes status and
// sense data back into it.
constexpr int SYNC_PRE = BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE;
constexpr int SYNC_POST = BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE;

// The offset is that of the MSCP within the pool, since one map covers the whole area. Only the
// first sizeof(uha_mscp_hw) bytes are synced; the driver's own fields behind them are left out.
void sync_mscp(uha_softc* sc, uha_mscp* mscp, int ops) {
    bus_dma_tag* t = sc->sc_dmat;
    if (t->dmamap_sync == nullptr) return;
    auto off = uint32_t(reinterpret_cast<uint8_t*>(mscp) - reinterpret_cast<uint8_t*>(sc->sc_mscps));
    t->dmamap_sync(t, sc->sc_dmamap_mscp, off, sizeof(uha_mscp_hw), ops);
}

// Returns null when the pool is empty rather than waiting. UHA_MSCP_ALLOC marks the MSCP as in
// use, which uha_done and uha_reset_and_end test.
uha_mscp* get_mscp(uha_softc* sc) {
    spl_guard s(IPL_BIO);
    uha_mscp* mscp = sc->sc_free_mscp.first;
    if (mscp == nullptr) return nullptr;
    sc->sc_free_mscp.remove(mscp);
    mscp->flags |= UHA_MSCP_ALLOC;
    return mscp;
}

void free_mscp(uha_softc* sc, uha_mscp* mscp) {
    spl_guard s(IPL_BIO);
    // Clearing all flags also drops UHA_MSCP_ABORT, so the next command in this MSCP is not posted
    // as an abort.
    mscp->flags = 0;
    mscp->xs = nullptr;
    sc->sc_free_mscp.insert_head(mscp);
}

void unload_xfer(uha_softc* sc, uha_mscp* mscp) { mbox_unload_xfer(sc->sc_dmat, mscp->dmamap_xfer, mscp->xs); }

// Returns how many MSCPs were made. A failure ends the loop but keeps the earlier ones, so the
// pool may be smaller than count.
int create_mscps(uha_softc* sc, uha_mscp* mscps, int count) {
    bus_dma_tag* t = sc->sc_dmat;
    memset(mscps, 0, sizeof(uha_mscp) * size_t(count));
    int i;
    for (i = 0; i < count; ++i) {
        uha_mscp* mscp = &mscps[i];
        int error = t->dmamap_create(t, UHA_MAXXFER, UHA_NSEG, UHA_MAXXFER, 0,
                                     sc->sc_dmaflags | BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &mscp->dmamap_xfer);
        if (error != 0) {
            printf("%s: can't create mscp DMA map, error = %d\n", sc->sc_dev.dev_name, error);
            printf("%s: unable to initialize mscp, error = %d\n", sc->sc_dev.dev_name, error);
            break;
        }
        // The key is the bus address the board will hand back: area base plus offset. The
        // single-segment map makes this sum valid for the whole pool.
        mscp->hashkey = sc->sc_dmamap_mscp->dm_segs[0].ds_addr +
                        uint32_t(reinterpret_cast<uint8_t*>(mscp) - reinterpret_cast<uint8_t*>(sc->sc_mscps));
        uint32_t h = uha_mscp_hash(mscp->hashkey);
        // MSCPs enter the hash here once and stay in it while free, so a lookup can also find one
        // that no command is using.
        mscp->nexthash = sc->sc_mscphash[h];
        sc->sc_mscphash[h] = mscp;
        mscp->flags = 0;
        sc->sc_free_mscp.insert_tail(mscp);
    }
    return i;
}

// The MSCP area: 0 or the error that stopped the attach.
int create_area(uha_softc* sc) {
    bus_dma_tag* t = sc->sc_dmat;
    const char* name = sc->sc_dev.dev_name;
    bus_dma_segment seg;
    int rseg = 0, error;
    void* kva;
    // A step that fails gives back the ones before it: the board stays unattached, and its
    // memory below 16 MB is scarce.
    if ((error = t->dmamem_alloc(t, UHA_MSCP_AREA, 4096, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to allocate mscps, error = %d\n", name, error);
        return error;
    }
    undo free_mem([&] { t->dmamem_free(t, &seg, rseg); });
    if ((error = t->dmamem_map(t, &seg, rseg, UHA_MSCP_AREA, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        printf("%s: unable to map mscps, error = %d\n", name, error);
        return error;
    }
    undo unmap([&] { t->dmamem_unmap(t, kva, UHA_MSCP_AREA); });
    // One segment at most, so that an MSCP's bus address follows from its offset alone.
    if ((error = t->dmamap_create(t, UHA_MSCP_AREA, 1, UHA_MSCP_AREA, 0, sc->sc_dmaflags | BUS_DMA_NOWAIT,
                                  &sc->sc_dmamap_mscp)) != 0) {
        printf("%s: unable to create mscp DMA map, error = %d\n", name, error);
        return error;
    }
    undo destroy([&] { t->dmamap_destroy(t, sc->sc_dmamap_mscp); });
    if ((error = t->dmamap_load(t, sc->sc_dmamap_mscp, kva, UHA_MSCP_AREA, nullptr, BUS_DMA_NOWAIT)) != 0) {
        printf("%s: unable to load mscp DMA map, error = %d\n", name, error);
        return error;
    }
    // From here on nothing can fail, so the three cleanups are disarmed and the area stays with
    // the softc.
    destroy.keep();
    unmap.keep();
    free_mem.keep();
    sc->sc_mscps = static_cast<uha_mscp*>(kva);
    return 0;
}
}  // namespace

// The front end must have set the tags, sc_dmaflags and the four board hooks before calling; init
// is used at once, the others as soon as a child sends a request.
void uha_attach(uha_softc* sc, const uha_probe_data* upd) {
    const char* name = sc->sc_dev.dev_name;
    sc->sc_free_mscp.init();
    for (uha_mscp*& b : sc->sc_mscphash) b = nullptr;
    sc->init(sc);
    scsipi_adapter* adapt = &sc->sc_adapter;
    memset(adapt, 0, sizeof *adapt);
    adapt->dev = &sc->sc_dev;
    adapt->nchannels = 1;
    adapt->request = uha_scsipi_request;
    adapt->minphys = uha_minphys;
    scsipi_channel* chan = &sc->sc_channel;
    memset(chan, 0, sizeof *chan);
    chan->bustype = &scsi_bustype;
    chan->adapter = adapt;
    chan->channel = 0;
    chan->flags = 0;
    chan->ntargets = 8;
    chan->nluns = 8;
    chan->id = upd->sc_scsi_dev;
    if (create_area(sc) != 0) return;
    int made = create_mscps(sc, sc->sc_mscps, UHA_MSCP_MAX);
    if (made == 0) {
        printf("%s: unable to create mscps\n", name);
        return;
    }
    if (made != UHA_MSCP_MAX) printf("%s: WARNING: only %d of %d mscps created\n", name, made, UHA_MSCP_MAX);
    // The openings equal the MSCPs really made, so the midlayer should not send more commands than
    // get_mscp can serve.
    adapt->openings = adapt->max_periph = made;
    (void)config_found(&sc->sc_dev, chan, scsiprint);
}

void uha_scsipi_request(scsipi_channel* chan, scsipi_adapter_req req, void* arg) {
    if (req != REQ_RUN_XFER) return;       // the pool never grows; modes are the board's
    auto* sc = reinterpret_cast<uha_softc*>(chan->adapter->dev);
    auto* xs = static_cast<scsipi_xfer*>(arg);
    scsipi_periph* periph = xs->periph;
    // Tested before an MSCP is taken, so returning leaves nothing to give back, and the memcpy
    // below stays within scsi_cmd.
    if (scsipi_command_too_long(xs, int(sizeof(uha_mscp_hw::scsi_cmd)))) return;
    uha_mscp* mscp = get_mscp(sc);
    if (mscp == nullptr) {                 // the openings should have prevented this
        xs->error = XERR_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    mscp->xs = xs;
    mscp->timeout = xs->timeout;
    uha_mscp_hw& hw = mscp->hw;
    if (xs->control & XFER_RESET) {
        hw.opcode = UHA_RESET_DEV | UHA_MSCP_ALWAYS;
        hw.scsi_cmd_length = 0;
    } else {
        hw.opcode = UHA_SDET | UHA_MSCP_ALWAYS;
        memcpy(hw.scsi_cmd, xs->cmd, size_t(xs->cmd_len));
        hw.scsi_cmd_length = uint8_t(xs->cmd_len);
    }
    // Target in bits 0-2, LUN in bits 5-7: target 3, LUN 2 gives 0x43. The direction bits between
    // them stay 0.
    hw.xdir_lun = uint8_t((periph->target & 7) | (periph->lun & 7) << 5);
    put4(hw.sense_ptr, mscp->hashkey + UHA_MSCP_SENSE_OFF);
    hw.req_sense_length = 32;
    hw.host_stat = 0;
    hw.target_stat = 0;
    if (xs->data_len != 0) {
        int flags = ((xs->control & XFER_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING;
        if (int e = mbox_load_xfer(sc->sc_dmat, mscp->dmamap_xfer, xs, flags, sc->sc_dev.dev_name, "uha_scsipi_request", 0); e != 0) {
            // The load failed, so there is no mapping to unload; the MSCP goes back before the
            // transfer is ended.
            xs->error = e;
            free_mscp(sc, mscp);
            scsipi_done(xs);
            return;
        }
        bus_dmamap_t map = mscp->dmamap_xfer;
        for (int i = 0; i < map->dm_nsegs; ++i) {
            put4(hw.uha_dma[i].seg_addr, map->dm_segs[i].ds_addr);
            put4(hw.uha_dma[i].seg_len, map->dm_segs[i].ds_len);
        }
        // With a scatter/gather list, data_addr points at the list inside this same MSCP, while
        // data_length remains the byte total of the transfer.
        put4(hw.data_addr, mscp->hashkey + UHA_MSCP_SG_OFF);
        put4(hw.data_length, uint32_t(xs->data_len));
        hw.opcode |= UHA_MSCP_SG;
        hw.sgth = uint8_t(map->dm_nsegs);
    } else {
        put4(hw.data_addr, 0);
        put4(hw.data_length, 0);
        hw.sgth = 0;
    }
    put4(hw.link_addr, 0);
    hw.link_id = 0;
    // Must follow the last write to hw and precede the doorbell, or the board could fetch a stale
    // command.
    sync_mscp(sc, mscp, SYNC_PRE);
    {
        spl_guard s(IPL_BIO);
        sc->start_mbox(sc, mscp);
    }
    if ((xs->control & XFER_POLL) == 0) return;
    // start_mbox arms no timer for a polled command, so the time-out is called by hand: the first
    // miss sends the abort, the second resets the board.
    if (sc->poll(sc, xs, mscp->timeout) != 0) {
        uha_timeout(mscp);
        if (sc->poll(sc, xs, mscp->timeout) != 0) uha_timeout(mscp);
    }
}

void uha_minphys(buf* bp) {
    // The limit matches the size each transfer map was created with; a larger buffer could not be
    // loaded.
    if (bp->b_bcount > int32_t(UHA_MAXXFER)) bp->b_bcount = UHA_MAXXFER;
    physio_clamp_size(bp);
}

// Compares the full address because several MSCPs may share a bucket. An address that is not the
// start of an MSCP yields null.
uha_mscp* uha_mscp_phys_kv(uha_softc* sc, uint32_t addr) {
    for (uha_mscp* m = sc->sc_mscphash[uha_mscp_hash(addr)]; m != nullptr; m = m->nexthash)
        if (m->hashkey == addr) return m;
    return nullptr;
}

void uha_done(uha_softc* sc, uha_mscp* mscp) {
    const char* name = sc->sc_dev.dev_name;
    // Comes before hw is read, so that the status and sense the board wrote are what the CPU sees.
    sync_mscp(sc, mscp, SYNC_POST);
    if ((mscp->flags & UHA_MSCP_ALLOC) == 0) {
        // The board returned an MSCP nobody waits on (twice, or a stale one): nothing to end.
        printf("%s: exiting ccb not allocated!\n", name);
        return;
    }
    scsipi_xfer* xs = mscp->xs;
    unload_xfer(sc, mscp);
    // An error already recorded is kept; the board's status is decoded only when there is none. It
    // has to happen before free_mscp, after which hw may belong to another command.
    if (xs->error == XERR_NONE)
        mbox_end_status(xs, name, mscp->hw.host_stat, UHA_HS_SEL_TIMEOUT, mscp->hw.target_stat, mscp->hw.sense);
    free_mscp(sc, mscp);
    scsipi_done(xs);
}

// Ends every command in the pool, not just mscp, since the reset makes the board forget them all.
// The freeze is paired with the thaw at the end.
void uha_reset_and_end(uha_softc* sc, uha_mscp* mscp, int error) {
    scsipi_channel* chan = &sc->sc_channel;
    scsipi_channel_freeze(chan, 1);
    if (!sc->reset(sc)) printf("%s: board not ready after reset\n", sc->sc_dev.dev_name);
    sc->init(sc);
    // Collected first: ending a transfer may start the next one, on a fresh MSCP.
    uha_mscp_list ending;
    ending.init();
    // The hash reaches all MSCPs, and the ALLOC flag picks those in use. They are off the free
    // list, so their list link is available for `ending`.
    for (uha_mscp* bucket : sc->sc_mscphash)
        for (uha_mscp* m = bucket; m != nullptr; m = m->nexthash)
            if (m->flags & UHA_MSCP_ALLOC) ending.insert_tail(m);
    while (uha_mscp* m = ending.remove_head()) {
        scsipi_xfer* xs = m->xs;
        // A timer left running would call uha_timeout on an MSCP that is free or already carries
        // another command.
        callout_stop(&xs->timer);
        // Only the MSCP that caused the reset gets the caller's error; the others report
        // XERR_RESET as bystanders.
        xs->error = m == mscp ? error : XERR_RESET;
        unload_xfer(sc, m);
        free_mscp(sc, m);
        scsipi_done(xs);
    }
    scsipi_channel_thaw(chan, 1);
}

void uha_timeout(void* arg) {
    // Once an abort; when that gets no answer the board still holds the command and may yet
    // write into its buffer, and is reset.
    mbox_timeout<uha_mscp>(
        static_cast<uha_mscp*>(arg), UHA_MSCP_ABORT,
        [](device* d, uha_mscp* m) {
            auto* sc = reinterpret_cast<uha_softc*>(d);
            // With UHA_MSCP_ABORT set, uha_start_mbox rings the abort doorbell for the same MSCP
            // and, unless polled, arms its timer again, which leads to the second time-out.
            sc->start_mbox(sc, m);
        },
        [](device* d, uha_mscp* m) { uha_reset_and_end(reinterpret_cast<uha_softc*>(d), m, XERR_TIMEOUT); });
}
