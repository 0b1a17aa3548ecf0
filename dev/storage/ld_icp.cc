// The host drives of an ICP-Vortex controller as logical disks; see icpvar.h.
//
// A request that finds no free block is kept on the disk and the disk waits on the
// controller's waiter list: the start hook neither sleeps nor fails the buffer.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/storage/icpvar.h"
#include "sys/errno.h"

// Presents one host drive of the controller's cache service as a disk. Reads, writes and dumps go
// through ld_icp_dobio, which maps the data, fills the command and either queues it for
// ld_icp_done or polls it when there is no buffer. Flush builds its own command, without data, and
// waits for it. The start hook and the waiter callback share the queue of kept requests at IPL_BIO
// and preserve its order. Attach sets the hooks first, then asks the controller for a description
// that is used only for the boot message.
constinit const cfattach ld_icp_ca = {
    .ca_devsize = sizeof(ld_icp_softc),
    .ca_match = ld_icp_match,
    .ca_attach = ld_icp_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr int FLUSH_TIMEOUT_MS = 30000;
constexpr uint8_t HDRV_FAULT = 0x1, HDRV_INVALID = 0x2;

// The cast from device to softc relies on the device being the first member of the controller's
// softc; the casts from ld_softc and device to ld_icp_softc rely on the same layout.
icp_softc* parent_of(ld_icp_softc* sc) { return reinterpret_cast<icp_softc*>(sc->sc_ld.dev.dev_parent); }

void ld_icp_done(icp_ccb* ic) {
    auto* bp = static_cast<buf*>(ic->ic_context);
    auto* sc = reinterpret_cast<ld_icp_softc*>(ic->ic_dv);
    icp_softc* icp = parent_of(sc);
    // Tested before the status, so an abandoned command fails whatever ic_status holds, and
    // without a message.
    if (ic->ic_flags & ICP_CCB_ABANDONED) {
        bp->b_flags |= B_ERROR;
        bp->b_error = EIO;
        bp->b_resid = bp->b_bcount;
    } else if (ic->ic_status == ICP_S_OK) {
        bp->b_resid = 0;
    } else {
        printf("%s: request failed; status=0x%04x\n", sc->sc_ld.dev.dev_name, ic->ic_status);
        bp->b_flags |= B_ERROR;
        bp->b_error = EIO;
        bp->b_resid = bp->b_bcount;
    }
    // Status and flags have been read by now, so the block can go. The mapping is undone before
    // ld_done hands the buffer back, since the data must be settled by then.
    icp_ccb_unload(icp, ic);
    icp_ccb_put(icp, ic);
    ld_done(&sc->sc_ld, bp);
}

// 0, EAGAIN without a free block, or the mapping's error.
int ld_icp_dobio(ld_icp_softc* sc, void* data, int datasize, int blkno, bool dowrite, buf* bp) {
    icp_softc* icp = parent_of(sc);
    icp_ccb* ic = icp_ccb_get(icp);
    if (ic == nullptr) return EAGAIN;
    ic->ic_service = ICP_SERVICE_CACHE;
    // The segment list lives inside the command itself, so the pointer is set before the mapping
    // is made.
    ic->ic_sg = ic->ic_cmd + ICP_CACHE_SG_LST;
    int error = icp_ccb_map(icp, ic, data, datasize, dowrite ? ICP_CCB_DATA_OUT : ICP_CCB_DATA_IN);
    if (error != 0) {
        icp_ccb_put(icp, ic);
        return error;
    }
    uint8_t* c = ic->ic_cmd;
    icp_put2(c + ICP_CMD_OPCODE, dowrite ? ICP_OP_WRITE : ICP_OP_READ);
    icp_put2(c + ICP_CACHE_DEVICENO, static_cast<uint16_t>(sc->sc_hwunit));
    icp_put4(c + ICP_CACHE_BLOCKNO, static_cast<uint32_t>(blkno));
    // The command counts sectors, not bytes; a remainder would be dropped, so datasize has to be a
    // multiple of the sector size.
    icp_put4(c + ICP_CACHE_BLOCKCNT, static_cast<uint32_t>(datasize / ICP_SECTOR_SIZE));
    icp_put4(c + ICP_CACHE_DESTADDR, ICP_USE_SG_LIST);
    icp_put4(c + ICP_CACHE_SG_CANZ, static_cast<uint32_t>(ic->ic_nsgent));
    // The length grows by 8 bytes for each segment: three segments add 24 to the fixed part.
    ic->ic_cmdlen = ICP_CACHE_CMD_LEN + 8 * ic->ic_nsgent;
    if (bp != nullptr) {
        // These three fields are all that ld_icp_done has to find the disk and the buffer, so they
        // are set before the block is queued. From then on the completion owns the block.
        ic->ic_intr = ld_icp_done;
        ic->ic_context = bp;
        ic->ic_dv = &sc->sc_ld.dev;
        icp_ccb_enqueue(icp, ic);
        return 0;
    }
    // Without a buffer the caller takes the result from the return value, and the block is
    // unloaded and freed here whether or not the poll succeeded.
    spl_guard s(IPL_BIO);
    error = icp_ccb_poll(icp, ic);
    icp_ccb_unload(icp, ic);
    icp_ccb_put(icp, ic);
    return error;
}

int ld_icp_start_buf(ld_icp_softc* sc, buf* bp) {
    return ld_icp_dobio(sc, bp->b_data, bp->b_bcount, static_cast<int>(bp->b_rawblkno), (bp->b_flags & B_READ) == 0,
                        bp);
}

// IPL_BIO. Starts the kept requests in order until the blocks run out again; a mapping
// error ends its request.
void ld_icp_run_waiting(icp_waiter* w) {
    auto* sc = reinterpret_cast<ld_icp_softc*>(reinterpret_cast<char*>(w) - offsetof(ld_icp_softc, sc_waiter));
    while (buf* bp = sc->sc_wait.first()) {
        // Taken off before the attempt, so a request that starts is no longer on the queue; one
        // that finds no block is put back at the head, keeping its turn.
        buf_queue_remove(&sc->sc_wait, bp);
        int error = ld_icp_start_buf(sc, bp);
        if (error == 0) continue;
        if (error == EAGAIN) {
            sc->sc_wait.bq.insert_head(bp);
            icp_ccb_wait_for(parent_of(sc), &sc->sc_waiter);
            return;
        }
        bp->b_flags |= B_ERROR;
        bp->b_error = error;
        bp->b_resid = bp->b_bcount;
        ld_done(&sc->sc_ld, bp);
    }
}

int ld_icp_start(ld_softc* ld, buf* bp) {
    auto* sc = reinterpret_cast<ld_icp_softc*>(ld);
    spl_guard s(IPL_BIO);
    if (sc->sc_wait.first() != nullptr) {  // behind the kept ones, in order of arrival
        disksort_tail(&sc->sc_wait, bp);
        return 0;
    }
    int error = ld_icp_start_buf(sc, bp);
    if (error == EAGAIN) {
        disksort_tail(&sc->sc_wait, bp);
        icp_ccb_wait_for(parent_of(sc), &sc->sc_waiter);
        return 0;
    }
    // A mapping error is returned to the caller directly, without ld_done; a request that was kept
    // reports it through ld_done instead, because its start already returned 0.
    return error;
}

// The sector count becomes bytes here. A dump that finds no free block gets EAGAIN and is not
// kept, as there is no buffer to queue.
int ld_icp_dump(ld_softc* ld, void* data, int blkno, int blkcnt) {
    return ld_icp_dobio(reinterpret_cast<ld_icp_softc*>(ld), data, blkcnt * ld->secsize, blkno, true, nullptr);
}

int ld_icp_flush(ld_softc* ld) {
    auto* sc = reinterpret_cast<ld_icp_softc*>(ld);
    icp_softc* icp = parent_of(sc);
    icp_ccb* ic = icp_ccb_get(icp);
    if (ic == nullptr) return EAGAIN;
    ic->ic_service = ICP_SERVICE_CACHE;
    uint8_t* c = ic->ic_cmd;
    // Blocks are reused, so fields this command does not set could still hold values from an
    // earlier transfer.
    memset(c, 0, sizeof ic->ic_cmd);
    icp_put2(c + ICP_CMD_OPCODE, ICP_OP_FLUSH);
    icp_put2(c + ICP_CACHE_DEVICENO, static_cast<uint16_t>(sc->sc_hwunit));
    icp_put4(c + ICP_CACHE_BLOCKNO, 1);
    ic->ic_cmdlen = ICP_CACHE_CMD_LEN;
    int error = icp_ccb_wait(icp, ic, FLUSH_TIMEOUT_MS);
    icp_ccb_put(icp, ic);
    return error;
}
}  // namespace

int ld_icp_match(device*, cfdata*, void* aux) {
    // Units from ICPA_UNIT_SCSI upwards are not host drives and are refused here, which also keeps
    // them from indexing icp_hdr in attach.
    return static_cast<icp_attach_args*>(aux)->icpa_unit < ICPA_UNIT_SCSI ? 1 : 0;
}

void ld_icp_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<ld_icp_softc*>(self);
    auto* icp = reinterpret_cast<icp_softc*>(parent);
    ld_softc* ld = &sc->sc_ld;
    sc->sc_hwunit = static_cast<icp_attach_args*>(aux)->icpa_unit;
    sc->sc_wait.init();
    sc->sc_waiter = {nullptr, ld_icp_run_waiting, false};
    uint32_t sectors = icp->icp_hdr[sc->sc_hwunit].hd_size;
    // secperunit is a signed int, so a larger drive is cut to the greatest value it holds:
    // 0x80000000 sectors become 0x7fffffff.
    ld->secperunit = sectors > 0x7fffffffu ? 0x7fffffff : static_cast<int>(sectors);
    ld->secsize = ICP_SECTOR_SIZE;
    ld->maxxfer = ICP_MAX_XFER;
    ld->maxqueuecnt = icp->icp_child_queue;
    ld->start = ld_icp_start;
    ld->dump = ld_icp_dump;
    ld->flush = ld_icp_flush;
    ld->flags = LD_ENABLED;

    // A failed query costs only the description; the disk is attached all the same.
    if (!icp_cmd(icp, ICP_SERVICE_CACHE, ICP_OP_IOCTL, ICP_IOCTL_HDRV_INFO, static_cast<uint32_t>(sc->sc_hwunit),
                 ICP_HDRV_INFO_SIZE)) {
        printf(": unable to retrieve device info\n");
    } else {
        const uint8_t* hi = icp->icp_scr;
        uint32_t count = icp_get4(hi + ICP_HDINFO_COUNT), link = icp_get4(hi + ICP_HDINFO_LINK);
        int type = hi[ICP_HDINFO_TYPE] | hi[ICP_HDINFO_TYPE + 1] << 8;
        // The precision stops the print after eight bytes, even if the name has no terminator.
        printf(": <%.8s>, ", reinterpret_cast<const char*>(hi + ICP_HDINFO_NAME));
        // This stays when there are two or more members or a link to another drive; the type code
        // is looked at only for a single, unlinked one.
        const char* tstr = "RAID-1";
        if (count < 2 && link == 0xffffffff) {
            switch (type) {
            case 0: tstr = "JBOD"; break;
            case 1: tstr = "RAID-0"; break;
            case 2: tstr = "Chain"; break;
            default: tstr = "unknown type"; break;
            }
        }
        printf("type: %s, ", tstr);
        uint8_t flags = hi[ICP_HDINFO_FLAGS];
        const char* status = "missing";
        // Fault wins over invalid when both bits are set: flags of 3 print "fault". A type of 3 or
        // more prints "missing" whatever its flags.
        if (type < 3) status = flags & HDRV_FAULT ? "fault" : flags & HDRV_INVALID ? "invalid" : "optimal";
        printf("status: %s\n", status);
    }
    ld_attach(ld);
}
