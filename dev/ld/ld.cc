// The logical-disk front end: attach with the made-up geometry, the slot-limited request
// queue and its completion, detach, open and close with labels, the label ioctls, the swap
// size and the crash dump.
//
// Rules:
// - The queue, queuecnt and flags change at IPL_BIO; ld_done arrives there from the
//   controller and starts what waits, so nothing on that path sleeps.
// - ldlock serialises label loading, open, close and label changes; it sleeps ("ldlck").
// - lddump runs while the system stops: only the controller's polled dump hook is used.
#include "dev/ld/ldvar.h"

#include "arch/i386/disklabel.h"
#include "arch/i386/intr.h"
#include "conf/conf.h"
#include "core/file.h"
#include "core/format_bytes.h"
#include "core/hooks.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/physio.h"
#include "core/sleep.h"
#include "fs/vfs/vnode.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/filestat.h"

cfdriver ld_cd = {nullptr, "ld", DV_DISK, 0};

namespace {
constinit dkdriver lddkdriver = {.d_strategy = ldstrategy};

hook_entry* ld_sdhook;                     // one shutdown hook for every unit
bool ld_dumping;                           // a crash dump is under way

ld_softc* ld_lookup(dev_t dev) {
    uint32_t unit = ld_unit(dev);
    if (unit >= static_cast<uint32_t>(ld_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<ld_softc*>(ld_cd.cd_devs[unit]);
}

dev_t ld_rawdev(const ld_softc* ld) {
    return dev_make(LD_BLOCK_MAJOR, ld_minor(static_cast<uint32_t>(ld->dev.dev_unit), LD_RAW_PART));
}

// Ends a buffer here without a transfer.
void ld_fail(buf* bp, int error) {
    if (error != 0) bp->b_error = error;
    bp->b_flags |= B_ERROR;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

[[nodiscard]] int ldlock(ld_softc* ld) {
    return disk_flag_lock(&ld->flags, LD_LOCKED, LD_WANTED, ld, "ldlck");
}

void ldunlock(ld_softc* ld) {
    disk_flag_unlock(&ld->flags, LD_LOCKED, LD_WANTED, ld);
}

void ld_flush_reporting(ld_softc* ld) {
    if (ld->flush != nullptr && ld->flush(ld) != 0)
        printf("%s: unable to flush cache\n", ld->dev.dev_name);
}

// Process context; sleeps in the label read.
void ldgetdisklabel(ld_softc* ld) {
    disklabel* lp = ld->dk.dk_label;
    memset(ld->dk.dk_cpulabel, 0, sizeof(cpu_disklabel));
    ldgetdefaultlabel(ld, lp);
    const char* errstring = disklabel_read(ld_rawdev(ld), ldstrategy, lp, ld->dk.dk_cpulabel);
    if (errstring != nullptr) printf("%s: %s\n", ld->dev.dev_name, errstring);
}

// IPL_BIO. 0 when the buffer went to the controller (or the controller refused it and it was
// ended through ld_done), -1 when it was ended here.
int ldstart(ld_softc* ld, buf* bp) {
    spl_assert(IPL_BIO);
    if (ld->flags & LD_DETACH) {
        ld_fail(bp, EIO);
        return -1;
    }
    const disklabel* lp = ld->dk.dk_label;
    int32_t secsize = lp->d_secsize != 0 ? static_cast<int32_t>(lp->d_secsize) : ld->secsize;
    if (bp->b_bcount < 0 || bp->b_bcount % secsize != 0 || bp->b_blkno < 0) {
        ld_fail(bp, 0);
        return -1;
    }
    if (bp->b_bcount == 0) {
        bp->b_resid = 0;
        biodone(bp);
        return -1;
    }
    uint32_t part = ld_part(bp->b_dev);
    if (part != LD_RAW_PART &&
        disklabel_bounds_check(bp, lp, (ld->flags & (LD_WRITE_LABEL | LD_LABELLING)) != 0) <= 0) {
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return -1;
    }
    int64_t blkno = bp->b_blkno;
    constexpr int32_t bsize = DEV_BSIZE;
    if (secsize < bsize) blkno = blkno * bsize / secsize;
    else blkno /= secsize / bsize;
    if (part != LD_RAW_PART) blkno += lp->d_partitions[part].p_offset;
    bp->b_rawblkno = static_cast<daddr_t>(blkno);
    disk_busy(&ld->dk);
    ++ld->queuecnt;
    int error = ld->start(ld, bp);
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
        bp->b_resid = bp->b_bcount;
        ld_done(ld, bp);
    }
    return 0;
}
}  // namespace

// Configuration time.
void ld_attach(ld_softc* ld) {
    if (!(ld->flags & LD_ENABLED)) {
        printf("%s: disabled\n", ld->dev.dev_name);
        return;
    }
    ld->dk.dk_driver = &lddkdriver;
    ld->dk.dk_name = ld->dev.dev_name;
    disk_attach(&ld->dk);
    if (ld->maxxfer > LD_MAXXFER) ld->maxxfer = LD_MAXXFER;
    uint32_t n = static_cast<uint32_t>(ld->secperunit);
    ld->nheads = n <= 0x108000 ? 16 : n <= 0x200000 ? 32 : n <= 0x2a00000 ? 64 : n <= 0x5400000 ? 128 : 255;
    ld->nsectors = 63;
    ld->ncylinders = static_cast<int>(n / static_cast<uint32_t>(ld->nheads * ld->nsectors));
    char pbuf[9];
    (void)format_bytes(pbuf, sizeof pbuf, static_cast<uint64_t>(n) * static_cast<uint32_t>(ld->secsize));
    printf("%s: %s, %d cyl, %d head, %d sec, %d bytes/sect x %d sectors\n", ld->dev.dev_name, pbuf,
           ld->ncylinders, ld->nheads, ld->nsectors, ld->secsize, ld->secperunit);
    if (ld_sdhook == nullptr && (ld_sdhook = shutdownhook_establish(ld_shutdown, nullptr)) == nullptr)
        printf("%s: WARNING: unable to establish shutdown hook\n", ld->dev.dev_name);
    ld->queue.init();
}

int ld_set_queue_limit(ld_softc* ld, int slots) {
    spl_guard s(IPL_BIO);
    ld->maxqueuecnt = slots;
    if (ld->queuecnt <= slots) return 0;
    ld->flags |= LD_DRAIN;
    int error = timed_sleep(&ld->queuecnt, PRIBIO, "lddrn", 30 * hz, nullptr);
    ld->flags &= ~LD_DRAIN;
    return error;
}

int ld_begin_detach(ld_softc* ld, int flags) {
    if (!(ld->flags & LD_ENABLED)) return 0;
    if (ld->dk.dk_openmask != 0 && !(flags & LD_DETACH_FORCE)) return EBUSY;
    spl_guard s(IPL_BIO);
    ld->flags |= LD_DETACH;
    return ld_set_queue_limit(ld, 0);
}

// May sleep.
void ld_end_detach(ld_softc* ld) {
    if (!(ld->flags & LD_ENABLED)) return;
    {
        spl_guard s(IPL_BIO);
        // ld_done wakes the drainer only while LD_DRAIN is set: without it every detach of a
        // busy unit would wait out the whole time-out.
        if (ld->queuecnt > 0) {
            ld->flags |= LD_DRAIN;
            int error = 0;
            while (ld->queuecnt > 0 && error == 0)
                error = timed_sleep(&ld->queuecnt, PRIBIO, "lddtch", 30 * hz, nullptr);
            ld->flags &= ~LD_DRAIN;
            if (error != 0) printf("%s: not drained\n", ld->dev.dev_name);
        }
    }
    int bmaj = -1, cmaj = -1;
    for (int i = 0; i < NBLKDEV; ++i)
        if (bdevsw[i].d_open == ldopen) bmaj = i;
    for (int i = 0; i < NCHRDEV; ++i)
        if (cdevsw[i].d_open == ldopen) cmaj = i;
    {
        spl_guard s(IPL_BIO);
        while (buf* bp = ld->queue.first()) {
            buf_queue_remove(&ld->queue, bp);
            ld_fail(bp, EIO);
        }
    }
    uint32_t unit = static_cast<uint32_t>(ld->dev.dev_unit);
    for (uint32_t part = 0; part < LD_MAXPARTITIONS; ++part) {
        int minor = static_cast<int>(ld_minor(unit, part));
        if (bmaj >= 0) vdevgone(bmaj, minor, minor, VBLK);
        if (cmaj >= 0) vdevgone(cmaj, minor, minor, VCHR);
    }
    disk_detach(&ld->dk);
    ld_flush_reporting(ld);
}

// Any level; the controller's start hook is called at IPL_BIO.
void ldstrategy(buf* bp) {
    ld_softc* ld = ld_lookup(bp->b_dev);
    if (ld == nullptr || !(ld->flags & LD_ENABLED) || ld->dk.dk_label == nullptr) return ld_fail(bp, ENXIO);
    spl_guard s(IPL_BIO);
    // Once detach began there are no slots: a request would wait on the queue for good.
    if (ld->queuecnt < ld->maxqueuecnt || (ld->flags & LD_DETACH)) (void)ldstart(ld, bp);
    else disksort_tail(&ld->queue, bp);
}

// IPL_BIO, from the controller.
void ld_done(ld_softc* ld, buf* bp) {
    spl_assert(IPL_BIO);
    if (bp->b_flags & B_ERROR) {
        diskerr(bp, "ld", "error", -1, -1, nullptr);
        printf("\n");
    }
    disk_unbusy(&ld->dk, bp->b_bcount - bp->b_resid);
    biodone(bp);
    if (--ld->queuecnt <= ld->maxqueuecnt) {
        if (ld->flags & LD_DRAIN) wakeup(&ld->queuecnt);
        while (buf* next = ld->queue.first()) {
            buf_queue_remove(&ld->queue, next);
            if (ldstart(ld, next) == 0) break;
        }
    }
}

int ldread(dev_t dev, uio* uio, int) { return physio(ldstrategy, nullptr, dev, B_READ, ldminphys, uio); }
int ldwrite(dev_t dev, uio* uio, int) { return physio(ldstrategy, nullptr, dev, 0, ldminphys, uio); }

void ldminphys(buf* bp) {
    ld_softc* ld = ld_lookup(bp->b_dev);
    if (ld != nullptr && bp->b_bcount > ld->maxxfer) bp->b_bcount = ld->maxxfer;
    physio_clamp_size(bp);
}

// Process context; may sleep.
int ldopen(dev_t dev, int, int fmt, proc*) {
    ld_softc* ld = ld_lookup(dev);
    if (ld == nullptr) return ENXIO;
    if (!(ld->flags & LD_ENABLED)) return ENODEV;
    int error = ldlock(ld);
    if (error != 0) return error;
    if (ld->dk.dk_openmask == 0) ldgetdisklabel(ld);
    uint32_t part = ld_part(dev);
    const disklabel* lp = ld->dk.dk_label;
    if (part != LD_RAW_PART &&
        (part >= lp->d_npartitions || lp->d_partitions[part].p_fstype == FS_UNUSED)) {
        ldunlock(ld);
        return ENXIO;
    }
    if (fmt == S_IFCHR) ld->dk.dk_copenmask |= 1 << part;
    else ld->dk.dk_bopenmask |= 1 << part;
    ld->dk.dk_openmask = ld->dk.dk_copenmask | ld->dk.dk_bopenmask;
    ldunlock(ld);
    return 0;
}

int ldclose(dev_t dev, int, int fmt, proc*) {
    ld_softc* ld = ld_lookup(dev);
    if (ld == nullptr) return ENXIO;
    int error = ldlock(ld);
    if (error != 0) return error;
    uint32_t part = ld_part(dev);
    if (fmt == S_IFCHR) ld->dk.dk_copenmask &= ~(1 << part);
    else ld->dk.dk_bopenmask &= ~(1 << part);
    ld->dk.dk_openmask = ld->dk.dk_copenmask | ld->dk.dk_bopenmask;
    if (ld->dk.dk_openmask == 0) ld_flush_reporting(ld);
    ldunlock(ld);
    return 0;
}

void ld_shutdown(void*) {
    for (int i = 0; i < ld_cd.cd_ndevs; ++i) {
        auto* ld = reinterpret_cast<ld_softc*>(ld_cd.cd_devs[i]);
        if (ld != nullptr) ld_flush_reporting(ld);
    }
}

void ldgetdefaultlabel(ld_softc* ld, disklabel* lp) {
    memset(lp, 0, sizeof *lp);
    lp->d_secsize = static_cast<uint32_t>(ld->secsize);
    lp->d_ntracks = static_cast<uint32_t>(ld->nheads);
    lp->d_nsectors = static_cast<uint32_t>(ld->nsectors);
    lp->d_ncylinders = static_cast<uint32_t>(ld->ncylinders);
    lp->d_secpercyl = lp->d_ntracks * lp->d_nsectors;
    lp->d_type = DTYPE_LD;
    strncpy(lp->d_typename, "unknown", sizeof lp->d_typename);
    strncpy(lp->d_packname, "fictitious", sizeof lp->d_packname);
    lp->d_secperunit = static_cast<uint32_t>(ld->secperunit);
    lp->d_rpm = 7200;
    lp->d_interleave = 1;
    lp->d_flags = 0;
    lp->d_partitions[LD_RAW_PART].p_offset = 0;
    lp->d_partitions[LD_RAW_PART].p_size = lp->d_secperunit * (lp->d_secsize / DEV_BSIZE);
    lp->d_partitions[LD_RAW_PART].p_fstype = FS_UNUSED;
    lp->d_npartitions = LD_RAW_PART + 1;
    lp->d_magic = lp->d_magic2 = DISKMAGIC;
    lp->d_checksum = disklabel_checksum(lp);
}

namespace {
void ld_defaultlabel_of(void* sc, disklabel* lp) { ldgetdefaultlabel(static_cast<ld_softc*>(sc), lp); }

// Process context; sleeps in the label write.
int ld_setlabel(void* sc, dev_t dev, const disklabel* nlp, bool write) {
    auto* ld = static_cast<ld_softc*>(sc);
    int error = ldlock(ld);
    if (error != 0) return error;
    ld->flags |= LD_LABELLING;
    disklabel copy = *nlp;
    error = disklabel_set(ld->dk.dk_label, &copy, 0, ld->dk.dk_cpulabel);
    if (error == 0 && write)
        error = disklabel_write(dev_make(dev_major(dev), (dev_minor(dev) & ~7u & ~(1u << 19)) | LD_RAW_PART),
                                ldstrategy, ld->dk.dk_label, ld->dk.dk_cpulabel);
    ld->flags &= ~LD_LABELLING;
    ldunlock(ld);
    return error;
}

constexpr disk_label_ops ld_label_ops = {.defaultlabel = ld_defaultlabel_of, .setlabel = ld_setlabel};
}  // namespace

// Process context.
int ldioctl(dev_t dev, uint32_t cmd, void* data, int flag, proc*) {
    ld_softc* ld = ld_lookup(dev);
    if (ld == nullptr || ld->dk.dk_label == nullptr) return ENXIO;
    int error = disk_label_ioctl(&ld->dk, dev, cmd, data, flag, ld_part(dev), ld_label_ops, ld);
    if (error != EPASSTHROUGH) return error;
    switch (cmd) {
    case DIOCWLABEL:
        if (!(flag & FWRITE)) return EBADF;
        if (*static_cast<int*>(data)) ld->flags |= LD_WRITE_LABEL;
        else ld->flags &= ~LD_WRITE_LABEL;
        return 0;
    }
    return ENOTTY;
}

int ldsize(dev_t dev) {
    ld_softc* ld = ld_lookup(dev);
    if (ld == nullptr || !(ld->flags & LD_ENABLED)) return -1;
    uint32_t part = ld_part(dev);
    bool open_here = !(ld->dk.dk_openmask & (1 << part));
    if (open_here && ldopen(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    const disklabel* lp = ld->dk.dk_label;
    int size = -1;
    if (part < lp->d_npartitions && lp->d_partitions[part].p_fstype == FS_SWAP)
        size = static_cast<int>(lp->d_partitions[part].p_size * (static_cast<uint32_t>(ld->secsize) / DEV_BSIZE));
    if (open_here && ldclose(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    return size;
}

// While the system stops: polled writes through the controller's dump hook.
int lddump(dev_t dev, daddr_t blkno, void* va, uint32_t size) {
    ld_softc* ld = ld_lookup(dev);
    if (ld == nullptr) return ENXIO;
    if (!(ld->flags & LD_ENABLED)) return ENODEV;
    if (ld->dump == nullptr) return ENXIO;
    if (ld_dumping) return EFAULT;
    const disklabel* lp = ld->dk.dk_label;
    uint32_t secsize = static_cast<uint32_t>(ld->secsize);
    if (secsize == 0 || size % secsize != 0) return EFAULT;
    int64_t nblk = size / secsize;
    int32_t blk = blkno / static_cast<int32_t>(secsize / DEV_BSIZE > 0 ? secsize / DEV_BSIZE : 1);
    uint32_t part = ld_part(dev);
    if (blk < 0 || blk + nblk > lp->d_partitions[part].p_size) return EINVAL;
    ld_dumping = true;
    int64_t sector = static_cast<int64_t>(lp->d_partitions[part].p_offset) + blk;
    int maxblkcnt = ld->maxxfer / static_cast<int>(secsize) - 1;
    if (maxblkcnt < 1) maxblkcnt = 1;
    char* addr = static_cast<char*>(va);
    while (nblk > 0) {
        int n = nblk < maxblkcnt ? static_cast<int>(nblk) : maxblkcnt;
        int error = ld->dump(ld, addr, static_cast<int>(sector), n);
        if (error != 0) return error;
        nblk -= n;
        sector += n;
        addr += static_cast<uint32_t>(n) * secsize;
    }
    ld_dumping = false;
    return 0;
}
