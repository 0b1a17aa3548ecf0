// The logical drives of a Compaq array controller as logical disks; see cacvar.h.
//
// A request that finds no free block is kept on the disk's queue, and the disk waits on the
// controller's waiter list: the next block freed starts it. Nothing sleeps here.
#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "dev/storage/cacvar.h"
#include "fs/vfs/buf.h"
#include "sys/errno.h"

constinit const cfattach ld_cac_ca = {
    .ca_devsize = sizeof(ld_cac_softc),
    .ca_match = ld_cac_match,
    .ca_attach = ld_cac_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

namespace {
constexpr timeval SOFT_ERROR_INTERVAL = {60, 0};

cac_softc* parent_of(ld_cac_softc* sc) { return reinterpret_cast<cac_softc*>(sc->sc_ld.dev.dev_parent); }

// 0 accepted, EAGAIN no block now, else the error that ends the buffer.
int issue(void* arg, buf* bp) {
    auto* sc = static_cast<ld_cac_softc*>(arg);
    bool read = (bp->b_flags & B_READ) != 0;
    cac_context cc{ld_cac_done, &sc->sc_ld.dev, bp};
    return cac_cmd(parent_of(sc), read ? CAC_CMD_READ : CAC_CMD_WRITE, bp->b_data, bp->b_bcount, sc->sc_hwunit,
                   static_cast<int>(bp->b_rawblkno), read ? CAC_CCB_DATA_IN : CAC_CCB_DATA_OUT, &cc);
}

// IPL_BIO. Starts the kept requests in order until the blocks run out again.
void run_waiting(void* arg) {
    auto* sc = static_cast<ld_cac_softc*>(arg);
    ccb_run_kept(&sc->sc_ld, &sc->sc_wait, issue, sc, &parent_of(sc)->sc_waiters, &sc->sc_waiter);
}
}  // namespace

int ld_cac_match(device*, cfdata*, void*) { return 1; }

void ld_cac_attach(device* parent, device* self, void* aux) {
    auto* sc = reinterpret_cast<ld_cac_softc*>(self);
    auto* cac = reinterpret_cast<cac_softc*>(parent);
    auto* caca = static_cast<cac_attach_args*>(aux);
    ld_softc* ld = &sc->sc_ld;
    sc->sc_hwunit = caca->cac_unit;
    sc->sc_serrtm = {0, 0};
    sc->sc_serrcnt = 0;
    sc->sc_wait.init();
    sc->sc_waiter = {nullptr, false, run_waiting, sc};

    uint8_t dinfo[CAC_DRV_INFO_SIZE];
    if (cac_cmd(cac, CAC_CMD_GET_LOG_DRV_INFO, dinfo, sizeof dinfo, sc->sc_hwunit, 0, CAC_CCB_DATA_IN, nullptr) != 0) {
        printf("%s: CMD_GET_LOG_DRV_INFO failed\n", ld->dev.dev_name);
        return;
    }
    ld->secsize = dinfo[0] | dinfo[1] << 8;
    uint32_t cyls = static_cast<uint32_t>(dinfo[6] | dinfo[7] << 8);
    uint64_t sectors = uint64_t(cyls) * dinfo[8] * dinfo[20];
    ld->secperunit = sectors > 0x7fffffffu ? 0x7fffffff : static_cast<int>(sectors);
    ld->maxxfer = static_cast<int>(CAC_MAX_XFER);
    // Every disk gets at least one of the twenty blocks, however many drives share them.
    int share = CAC_MAX_CCBS / (cac->sc_nunits > 0 ? cac->sc_nunits : 1);
    ld->maxqueuecnt = share > 0 ? share : 1;
    ld->start = ld_cac_start;
    ld->dump = ld_cac_dump;
    ld->flush = nullptr;

    const char* type;
    switch (dinfo[22]) {
    case 0: type = "standalone disk or RAID0"; break;
    case 1: type = "RAID4"; break;
    case 2: type = "RAID1"; break;
    case 3: type = "RAID5"; break;
    default: type = "unknown type of"; break;
    }
    printf(": %s array\n", type);
    ld->flags = LD_ENABLED;
    ld_attach(ld);
}

int ld_cac_start(ld_softc* ld, buf* bp) {
    auto* sc = reinterpret_cast<ld_cac_softc*>(ld);
    spl_guard s(IPL_BIO);
    return ccb_start(bp, &sc->sc_wait, issue, sc, &parent_of(sc)->sc_waiters, &sc->sc_waiter);
}

int ld_cac_dump(ld_softc* ld, void* data, int blkno, int blkcnt) {
    auto* sc = reinterpret_cast<ld_cac_softc*>(ld);
    return cac_cmd(parent_of(sc), CAC_CMD_WRITE_MEDIA, data, blkcnt * ld->secsize, sc->sc_hwunit, blkno,
                   CAC_CCB_DATA_OUT, nullptr);
}

void ld_cac_done(device* dv, void* context, int error) {
    auto* sc = reinterpret_cast<ld_cac_softc*>(dv);
    auto* bp = static_cast<buf*>(context);
    const char* name = sc->sc_ld.dev.dev_name;
    int result = 0;
    if (error & CAC_RET_TIMED_OUT) {
        printf("%s: command timed out\n", name);
        result = EIO;
    } else if (error & CAC_RET_CMD_REJECTED) {
        if (error & CAC_RET_HARD_ERROR) printf("%s: hard error\n", name);
        printf("%s: invalid request\n", name);
        result = EIO;
    } else if (error & CAC_RET_SOFT_ERROR) {
        ++sc->sc_serrcnt;
        if (rate_check(&sc->sc_serrtm, &SOFT_ERROR_INTERVAL)) {
            printf("%s: %d soft errors; array may be degraded\n", name, sc->sc_serrcnt);
            sc->sc_serrcnt = 0;
        }
    }
    if (result != 0) {
        bp->b_flags |= B_ERROR;
        bp->b_error = result;
        bp->b_resid = bp->b_bcount;
    } else {
        bp->b_resid = 0;
    }
    ld_done(&sc->sc_ld, bp);
}
