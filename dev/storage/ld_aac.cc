// The containers of an AAC-family controller as logical disks; see aacvar.h.
//
// A request that finds no free block is kept on the disk and the disk waits on the
// controller's waiter list: the start hook neither sleeps nor fails the buffer.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/storage/aacvar.h"
#include "sys/errno.h"

// Turns buffers from the generic disk layer into block read and write commands for one container,
// each built in a FIB with its scatter/gather list. Requests and dumps share ld_aac_dobio: with a
// buffer the command is queued and ld_aac_done reports the result later, without one it is polled
// to its end. The queue of kept requests is touched at IPL_BIO, by the start hook and by the
// callback that runs when blocks come free. Attach fills in limits and hooks before it calls
// ld_attach.
constinit const cfattach ld_aac_ca = {
    .ca_devsize = sizeof(ld_aac_softc),
    .ca_match = ld_aac_match,
    .ca_attach = ld_aac_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr int DUMP_TIMEOUT_MS = 30000;
// Attach divides this by the number of containers: five get 50 commands each. Above 252 containers
// the division gives 0, which is raised to 1.
constexpr int COMMANDS = 252;              // the blocks shared among the containers
// Each size includes the scatter/gather count word but not the entries after it. A write has one
// more word, placed before that count.
constexpr uint32_t READ_CMD_BYTES = 20, WRITE_CMD_BYTES = 24;

aac_softc* parent_of(ld_aac_softc* sc) { return reinterpret_cast<aac_softc*>(sc->sc_ld.dev.dev_parent); }

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The reply is read from the area where the command was built, so this has meaning only after
// completion and before the block is put back.
uint32_t reply_status(aac_ccb* ac) {
    const uint8_t* d = ac->ac_fib->data;
    return d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
}

void ld_aac_done(aac_ccb* ac) {
    auto* bp = static_cast<buf*>(ac->ac_context);
    auto* sc = reinterpret_cast<ld_aac_softc*>(ac->ac_device);
    aac_softc* aac = parent_of(sc);
    bool abandoned = (ac->ac_flags & AAC_CCB_ABANDONED) != 0;
    // Read while the block is still owned, as a freed block may be refilled. An abandoned
    // command's data area is not taken for a reply; the flag alone makes it an error.
    uint32_t status = abandoned ? 0 : reply_status(ac);
    aac_ccb_unload(aac, ac);
    aac_ccb_put(aac, ac);
    if (abandoned || status != 0) {
        if (!abandoned) printf("%s: I/O error: %s\n", sc->sc_ld.dev.dev_name, aac_command_status_text(status));
        bp->b_flags |= B_ERROR;
        bp->b_error = EIO;
        bp->b_resid = bp->b_bcount;
    } else {
        bp->b_resid = 0;
    }
    ld_done(&sc->sc_ld, bp);
}

// 0, EAGAIN without a free block, or the mapping's error.
int ld_aac_dobio(ld_aac_softc* sc, void* data, int datasize, int blkno, bool dowrite, buf* bp) {
    aac_softc* aac = parent_of(sc);
    aac_ccb* ac = aac_ccb_get(aac, dowrite ? AAC_CCB_DATA_OUT : AAC_CCB_DATA_IN);
    if (ac == nullptr) return EAGAIN;
    ac->ac_data = data;
    ac->ac_datalen = static_cast<uint32_t>(datasize);
    int error = aac_ccb_map(aac, ac);
    if (error != 0) {
        // A failed mapping leaves nothing to unload, so only the block goes back.
        aac_ccb_put(aac, ac);
        return error;
    }
    aac_fib* fib = ac->ac_fib;
    aac_fib_header& h = fib->header;
    h.xfer_state = AAC_FIBSTATE_BLOCKIO;
    h.command = AAC_CMD_CONTAINER;
    h.structure_type = 1;
    h.flags = 0;
    h.sender_size = AAC_FIB_SIZE;
    uint8_t* d = fib->data;
    put32(d, dowrite ? AAC_CT_BLOCK_WRITE : AAC_CT_BLOCK_READ);
    put32(d + 4, static_cast<uint32_t>(sc->sc_hwunit));
    put32(d + 8, static_cast<uint32_t>(blkno));
    put32(d + 12, static_cast<uint32_t>(datasize));
    uint32_t cmdbytes = READ_CMD_BYTES;
    if (dowrite) {
        put32(d + 16, AAC_CT_STABLE);
        cmdbytes = WRITE_CMD_BYTES;
    }
    bus_dmamap_t map = ac->ac_dmamap_xfer;
    // The count word ends the fixed part: offset 16 for a read, 20 for a write. A read's first
    // address and length are then at 20 and 24.
    uint8_t* sg = d + cmdbytes - 4;
    put32(sg, static_cast<uint32_t>(map->dm_nsegs));
    for (int i = 0; i < map->dm_nsegs; ++i) {
        put32(sg + 4 + 8 * i, map->dm_segs[i].ds_addr);
        put32(sg + 8 + 8 * i, map->dm_segs[i].ds_len);
    }
    // Only the part in use is counted: a read with three segments gives the header plus 20 + 24 =
    // 44 bytes.
    h.size = static_cast<uint16_t>(sizeof h + cmdbytes + 8 * static_cast<uint32_t>(map->dm_nsegs));
    // Once enqueued, the block belongs to ld_aac_done, which frees it. The handler and its context
    // must therefore be set first, and ac is not touched afterwards.
    if (bp != nullptr) {
        ac->ac_intr = ld_aac_done;
        ac->ac_device = &sc->sc_ld.dev;
        ac->ac_context = bp;
        aac_ccb_enqueue(aac, ac);
        return 0;
    }
    spl_guard s(IPL_BIO);
    int rv = aac_ccb_poll(aac, ac, DUMP_TIMEOUT_MS);
    aac_ccb_unload(aac, ac);
    uint32_t status = rv == 0 ? reply_status(ac) : 0;
    aac_ccb_put(aac, ac);
    if (rv != 0) return rv;
    if (status != 0) {
        printf("%s: I/O error: %s\n", sc->sc_ld.dev.dev_name, aac_command_status_text(status));
        return EIO;
    }
    return 0;
}

int ld_aac_start_buf(ld_aac_softc* sc, buf* bp) {
    return ld_aac_dobio(sc, bp->b_data, bp->b_bcount, static_cast<int>(bp->b_rawblkno), (bp->b_flags & B_READ) == 0,
                        bp);
}

// IPL_BIO. Starts the kept requests in order until the blocks run out again.
void ld_aac_run_waiting(aac_waiter* w) {
    // The list passes the embedded waiter, so the disk is found by subtracting the member's
    // offset.
    auto* sc = reinterpret_cast<ld_aac_softc*>(reinterpret_cast<char*>(w) - offsetof(ld_aac_softc, sc_waiter));
    while (buf* bp = sc->sc_wait.first()) {
        buf_queue_remove(&sc->sc_wait, bp);
        int error = ld_aac_start_buf(sc, bp);
        if (error == 0) continue;
        if (error == EAGAIN) {
            // Back at the head, the request stays ahead of younger ones: A, B, C is again A, B, C
            // when A finds no block.
            sc->sc_wait.bq.insert_head(bp);
            aac_ccb_wait_for(parent_of(sc), &sc->sc_waiter);
            return;
        }
        // The start hook has already returned 0 for this buffer, so the error can only be
        // delivered through ld_done.
        bp->b_flags |= B_ERROR;
        bp->b_error = error;
        bp->b_resid = bp->b_bcount;
        ld_done(&sc->sc_ld, bp);
    }
}

int ld_aac_start(ld_softc* ld, buf* bp) {
    auto* sc = reinterpret_cast<ld_aac_softc*>(ld);
    spl_guard s(IPL_BIO);
    // A new request queues behind older ones even if a block is free by now, or it would overtake
    // them. The disk is already on the waiter list then.
    if (sc->sc_wait.first() != nullptr) {
        disksort_tail(&sc->sc_wait, bp);
        return 0;
    }
    int error = ld_aac_start_buf(sc, bp);
    if (error == EAGAIN) {
        disksort_tail(&sc->sc_wait, bp);
        aac_ccb_wait_for(parent_of(sc), &sc->sc_waiter);
        return 0;
    }
    return error;
}

int ld_aac_dump(ld_softc* ld, void* data, int blkno, int blkcnt) {
    return ld_aac_dobio(reinterpret_cast<ld_aac_softc*>(ld), data, blkcnt * ld->secsize, blkno, true, nullptr);
}
}  // namespace

int ld_aac_match(device*, cfdata*, void*) { return 1; }

void ld_aac_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<ld_aac_softc*>(self);
    auto* aac = reinterpret_cast<aac_softc*>(parent);
    ld_softc* ld = &sc->sc_ld;
    sc->sc_hwunit = static_cast<aac_attach_args*>(aux)->aaca_unit;
    sc->sc_wait.init();
    sc->sc_waiter = {nullptr, ld_aac_run_waiting, false};
    const aac_container& c = aac->aac_hdr[sc->sc_hwunit];
    ld->flags = LD_ENABLED;
    ld->secperunit = c.size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(c.size);
    ld->secsize = AAC_BLOCK_SIZE;
    ld->maxxfer = AAC_MAX_XFER;
    // Every container gets at least one command.
    ld->maxqueuecnt = aac->aac_nunits > 0 && COMMANDS / aac->aac_nunits > 1 ? COMMANDS / aac->aac_nunits : 1;
    ld->start = ld_aac_start;
    ld->dump = ld_aac_dump;
    ld->flush = nullptr;
    printf(": %s\n", aac_container_type_name(c.type));
    ld_attach(ld);
}
