// The system drives of a Mylex controller as logical disks; see mlxvar.h.
//
// A request that finds no block it may take is kept on the disk's queue and the disk waits
// on the controller's waiter list; nothing here sleeps on the request path.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "dev/storage/mlxvar.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

// Translates disk requests into scatter/gather commands in a Mylex mailbox, whose layout depends
// on the controller's interface type. The start hook hands a buffer to ccb_start, which calls
// issue and do_io; requests that had to wait go through the same issue from run_waiting. Queued
// commands end in ld_mlx_done, while dumps are polled inside do_io. The queue and the waiter are
// shared between these paths under IPL_BIO, and detach takes the waiter off the controller's list.
constinit const cfattach ld_mlx_ca = {
    .ca_devsize = sizeof(ld_mlx_softc),
    .ca_match = ld_mlx_match,
    .ca_attach = ld_mlx_attach,
    .ca_detach = ld_mlx_detach,
    .ca_activate = nullptr,
};

namespace {
mlx_softc* parent_of(ld_mlx_softc* sc) { return reinterpret_cast<mlx_softc*>(sc->sc_ld.dev.dev_parent); }

void ld_mlx_done(mlx_ccb* mc) {
    auto* sc = reinterpret_cast<ld_mlx_softc*>(mc->mc_mx_dv);
    auto* bp = static_cast<buf*>(mc->mc_mx_context);
    mlx_softc* mlx = parent_of(sc);
    // The status and the diagnosis both come from the block, so they are used before it is
    // unloaded and put back.
    if (mc->mc_status != 0) {
        bp->b_flags |= B_ERROR;
        bp->b_error = EIO;
        bp->b_resid = bp->b_bcount;
        if (mc->mc_status == 2) printf("%s: drive offline\n", sc->sc_ld.dev.dev_name);
        else printf("%s: I/O error - %s\n", sc->sc_ld.dev.dev_name, mlx_ccb_diagnose(mc));
    } else {
        bp->b_resid = 0;
    }
    mlx_ccb_unload(mlx, mc);
    mlx_ccb_put(mlx, mc);
    ld_done(&sc->sc_ld, bp);
}

// 0, EAGAIN when no block may be taken now, or the error that ends the request.
int do_io(ld_mlx_softc* sc, void* data, int datasize, int blkno, bool dowrite, buf* bp) {
    mlx_softc* mlx = parent_of(sc);
    mlx_ccb* mc;
    // The last argument tells the allocator whether this is a request without a buffer, which is
    // polled rather than queued.
    int rv = mlx_ccb_get(mlx, &mc, bp == nullptr);
    if (rv != 0) return rv;
    if ((rv = mlx_ccb_load(mlx, mc, data, datasize, dowrite ? MC_XFER_OUT : MC_XFER_IN)) != 0) {
        // Nothing is mapped after a failed load, so the block is returned without an unload.
        mlx_ccb_put(mlx, mc);
        return rv;
    }
    int count = datasize / MLX_SECTOR;
    uint32_t block = static_cast<uint32_t>(blkno);
    uint8_t* mb = mc->mc_mbox;
    int unit = sc->sc_hwunit;
    // This layout has room for a 26-bit block number and an 8-bit count. Bits 24 and 25 go to the
    // top of byte 3: block 0x02345678 gives 0x80 there, and 0x78, 0x56, 0x34 in bytes 4 to 6.
    if (mlx->mlx_iftype == 2) {
        mb[0] = dowrite ? MLX_CMD_WRITESG_OLD : MLX_CMD_READSG_OLD;
        mb[2] = static_cast<uint8_t>(count);
        mb[3] = static_cast<uint8_t>(((block >> 24) & 0x3) << 6);
        mb[7] = static_cast<uint8_t>(unit);
    } else {
        mb[0] = dowrite ? MLX_CMD_WRITESG : MLX_CMD_READSG;
        mb[2] = static_cast<uint8_t>(count);
        // Byte 3 is shared by count bits 8 to 10 and the unit: 384 sectors on unit 2 give 0x80 in
        // byte 2 and 0x01 | 0x10 = 0x11 here. The unit must stay below 32 to fit.
        mb[3] = static_cast<uint8_t>(((count >> 8) & 0x7) | unit << 3);
        mb[7] = static_cast<uint8_t>(block >> 24);
    }
    mb[4] = static_cast<uint8_t>(block);
    mb[5] = static_cast<uint8_t>(block >> 8);
    mb[6] = static_cast<uint8_t>(block >> 16);
    // Each block has its own slice of one segment list area, found by its index, so commands in
    // flight do not share a list. The controller is given the physical address, low byte first.
    uint32_t sgl = mlx->mlx_sgls_paddr + static_cast<uint32_t>(mc->mc_ident * MLX_SGL_SIZE);
    mb[8] = static_cast<uint8_t>(sgl);
    mb[9] = static_cast<uint8_t>(sgl >> 8);
    mb[10] = static_cast<uint8_t>(sgl >> 16);
    mb[11] = static_cast<uint8_t>(sgl >> 24);
    mb[12] = static_cast<uint8_t>(mc->mc_nsgent);
    if (bp != nullptr) {
        // Handler, context and device must be in place before the block is queued, because the
        // completion may follow at once and then frees it.
        mc->mc_mx_handler = ld_mlx_done;
        mc->mc_mx_context = bp;
        mc->mc_mx_dv = &sc->sc_ld.dev;
        mlx_ccb_queue(mlx, mc);
        return 0;
    }
    spl_guard s(IPL_BIO);
    rv = mlx_ccb_run_polled(mlx, mc, 10000);
    mlx_ccb_unload(mlx, mc);
    mlx_ccb_put(mlx, mc);
    return rv;
}

// The return value steers the shared queue code: EAGAIN keeps the buffer for later, 0 means the
// completion will finish it.
int issue(void* arg, buf* bp) {
    auto* sc = static_cast<ld_mlx_softc*>(arg);
    return do_io(sc, bp->b_data, bp->b_bcount, static_cast<int>(bp->b_rawblkno), (bp->b_flags & B_READ) == 0, bp);
}

// IPL_BIO. Starts the kept requests in order until blocks run short again.
void run_waiting(void* arg) {
    auto* sc = static_cast<ld_mlx_softc*>(arg);
    ccb_run_kept(&sc->sc_ld, &sc->sc_wait, issue, sc, &parent_of(sc)->mlx_waiters, &sc->sc_waiter);
}
}  // namespace

int ld_mlx_match(device*, cfdata*, void*) { return 1; }

void ld_mlx_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<ld_mlx_softc*>(self);
    auto* mlx = reinterpret_cast<mlx_softc*>(parent);
    auto* mlxa = static_cast<mlx_attach_args*>(aux);
    ld_softc* ld = &sc->sc_ld;
    sc->sc_hwunit = mlxa->mlxa_unit;
    // The queue and waiter are set up before ld_attach, after which requests can arrive.
    sc->sc_wait.init();
    sc->sc_waiter = {nullptr, false, run_waiting, sc};
    const mlx_sysdrive* ms = &mlx->mlx_sysd[sc->sc_hwunit];
    // Sizes beyond a signed int are capped, so 0x90000000 sectors are shown as 0x7fffffff.
    ld->secperunit = ms->ms_size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(ms->ms_size);
    ld->secsize = MLX_SECTOR;
    ld->maxxfer = static_cast<int>(MLX_MAX_XFER);
    ld->maxqueuecnt = 1;
    ld->start = ld_mlx_start;
    ld->dump = ld_mlx_dump;
    ld->flush = nullptr;
    const char* state;
    // Only online and critical drives are enabled. The others are still attached, but without
    // LD_ENABLED.
    switch (ms->ms_state) {
    case MLX_SYSD_ONLINE: state = "online"; ld->flags = LD_ENABLED; break;
    case MLX_SYSD_CRITICAL: state = "critical"; ld->flags = LD_ENABLED; break;
    case MLX_SYSD_OFFLINE: state = "offline"; break;
    default: state = "state unknown"; break;
    }
    if (ms->ms_raidlevel == 7) printf(": JBOD, %s\n", state);
    else printf(": RAID%d, %s\n", ms->ms_raidlevel, state);
    ld_attach(ld);
}

int ld_mlx_detach(device* self, int flags) {
    auto* sc = reinterpret_cast<ld_mlx_softc*>(self);
    int rv = ld_begin_detach(&sc->sc_ld, (flags & DETACH_FORCE) ? LD_DETACH_FORCE : 0);
    // A refusal leaves the disk as it was, with its waiter still registered.
    if (rv != 0) return rv;
    ld_end_detach(&sc->sc_ld);
    mlx_softc* mlx = parent_of(sc);
    {
        spl_guard s(IPL_BIO);
        // The waiter is embedded in this softc, so it must be off the list before the softc goes
        // away. IPL_BIO keeps the list from being walked meanwhile.
        mlx->mlx_waiters.remove(&sc->sc_waiter);
    }
    (void)mlx_flush_cache(mlx, 1);
    return 0;
}

int ld_mlx_start(ld_softc* ld, buf* bp) {
    auto* sc = reinterpret_cast<ld_mlx_softc*>(ld);
    spl_guard s(IPL_BIO);
    return ccb_start(bp, &sc->sc_wait, issue, sc, &parent_of(sc)->mlx_waiters, &sc->sc_waiter);
}

int ld_mlx_dump(ld_softc* ld, void* data, int blkno, int blkcnt) {
    return do_io(reinterpret_cast<ld_mlx_softc*>(ld), data, blkcnt * ld->secsize, blkno, true, nullptr);
}
