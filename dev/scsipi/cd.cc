// The CD-ROM driver: attach, open and close (a playing disc is not restarted), the sorted
// queue with the bounce buffer for reads that do not fall on drive blocks, READ/WRITE(10)
// through the mid-layer, capacity with its fixes, the default label, and detach.
// The requests (audio, table of contents, tray, DVD) are in cd_ioctl.cc.
//
// Rules:
// - The queue changes and cdstart runs at IPL_BIO.
// - cdlock serialises open, close and label changes; it sleeps ("cdlck", interruptible).
// - A bounce buffer carries its requesting buffer in b_private and the requesting buffer
//   keeps the offset of its data in the bounce memory in b_rawblkno until cdbounce ends it.
#include "dev/scsipi/cdvar.h"

#include "arch/i386/disklabel.h"
#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/physio.h"
#include "core/pool.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "fs/vfs/vnode.h"
#include "sys/disklabel.h"
#include "sys/errno.h"
#include "sys/filestat.h"

cfdriver cd_cd = {nullptr, "cd", DV_DISK, 0};

namespace {
constinit dkdriver cddkdriver = {.d_strategy = cdstrategy};

constinit const scsipi_periphsw cd_switch = {
    .error = cd_interpret_sense, .start = cdstart, .async = nullptr, .done = cddone,
};

cd_softc* cd_lookup(dev_t dev) {
    uint32_t unit = cd_unit(dev);
    if (unit >= static_cast<uint32_t>(cd_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<cd_softc*>(cd_cd.cd_devs[unit]);
}

dev_t cd_rawdev(const cd_softc* cd) {
    return dev_make(CD_BLOCK_MAJOR, cd_minor(static_cast<uint32_t>(cd->sc_dev.dev_unit), CD_RAW_PART));
}

// Ends a buffer here without a transfer; error 0 means nothing was asked of the drive.
void cd_finish(buf* bp, int error) {
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
    }
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

void cd_queue(cd_softc* cd, buf* bp) {
    spl_guard s(IPL_BIO);
    disksort_block(&cd->queue, bp);
    cdstart(cd->periph);
}

bool cd_raw_char(dev_t dev, int fmt) { return fmt == S_IFCHR && cd_part(dev) == CD_RAW_PART; }
}  // namespace

// Process context; may sleep.
int cdlock(cd_softc* cd) {
    return disk_flag_lock(&cd->flags, CD_LOCKED, CD_WANTED, cd, "cdlck");
}

void cdunlock(cd_softc* cd) {
    disk_flag_unlock(&cd->flags, CD_LOCKED, CD_WANTED, cd);
}

// Process context, during configuration.
void cdattach(cd_softc* cd, scsipi_periph* periph, const cd_ops* ops) {
    cd->queue.init();
    cd->periph = periph;
    cd->ops = ops;
    periph->dev = &cd->sc_dev;
    periph->periphsw = &cd_switch;
    scsipi_channel* chan = periph->channel;
    periph->openings = (chan->flags & CF_OWN_OPENINGS) ? chan->max_periph : chan->adapter->openings;
    if (periph->openings < 1) periph->openings = 1;
    periph->flags |= PF_GROW_OPENINGS;
    cd->sc_dk.dk_driver = &cddkdriver;
    cd->sc_dk.dk_name = cd->sc_dev.dev_name;
    disk_attach(&cd->sc_dk);
    printf("\n");
}

int cd_activate(device*, int act) { return act == DVACT_ACTIVATE ? EOPNOTSUPP : 0; }

// Process context.
int cd_detach(device* self, int) {
    auto* cd = reinterpret_cast<cd_softc*>(self);
    {
        spl_guard s(IPL_BIO);
        while (buf* bp = cd->queue.first()) {
            buf_queue_remove(&cd->queue, bp);
            cd_finish(bp, EIO);
        }
        scsipi_kill_pending(cd->periph);
    }
    uint32_t unit = static_cast<uint32_t>(cd->sc_dev.dev_unit);
    for (uint32_t part = 0; part < CD_MAXPARTITIONS; ++part) {
        int minor = static_cast<int>(cd_minor(unit, part));
        vdevgone(CD_BLOCK_MAJOR, minor, minor, VBLK);
        vdevgone(CD_CHAR_MAJOR, minor, minor, VCHR);
    }
    disk_detach(&cd->sc_dk);
    return 0;
}

// Process context; may sleep.
int cdopen(dev_t dev, int, int fmt, proc*) {
    assert_may_sleep();
    cd_softc* cd = cd_lookup(dev);
    if (cd == nullptr) return ENXIO;
    scsipi_periph* periph = cd->periph;
    scsipi_adapter* adapt = periph->channel->adapter;
    uint32_t part = cd_part(dev);
    if (cd->sc_dk.dk_openmask == 0) {
        if (int error = scsipi_adapter_addref(adapt); error != 0) return error;
    }
    int error = cdlock(cd);
    if (error != 0) {
        if (cd->sc_dk.dk_openmask == 0) scsipi_adapter_delref(adapt);
        return error;
    }
    bool raw_without_media = false;
    if (periph->flags & PF_OPEN) {
        if (!(periph->flags & PF_MEDIA_LOADED)) {
            if (cd_raw_char(dev, fmt)) raw_without_media = true;
            else error = EIO;
        }
    } else {
        error = scsipi_test_unit_ready(periph, XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE |
                                                   XFER_SILENT_NODEV);
        if (error == 0) {
            // A disc that plays audio is left playing: START would restart it.
            uint8_t sub[48] = {};
            bool playing = cd_read_subchannel(cd, CD_LBA_FORMAT, CD_CURRENT_POSITION, 0, sub, sizeof sub,
                                              XFER_DATA_ONSTACK) == 0 &&
                           (sub[1] == CD_AS_PLAY_IN_PROGRESS || sub[1] == CD_AS_PLAY_PAUSED);
            if (!playing)
                error = scsipi_start(periph, CD_SSS_START,
                                     XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE | XFER_SILENT);
        }
        if (error != 0) {
            // The raw character device opens without a medium (to eject or load one).
            if (cd_raw_char(dev, fmt)) {
                raw_without_media = true;
                error = 0;
            }
        } else {
            periph->flags |= PF_OPEN;
            error = scsipi_prevent(periph, CD_PR_PREVENT, XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE);
            if (error == 0 && !(periph->flags & PF_MEDIA_LOADED)) {
                periph->flags |= PF_MEDIA_LOADED;
                if (cd_get_parms(cd, 0) != 0) {
                    periph->flags &= ~PF_MEDIA_LOADED;
                    error = ENXIO;
                } else {
                    cdgetdisklabel(cd);
                }
            }
        }
    }
    if (error == 0 && !raw_without_media && part != CD_RAW_PART) {
        const disklabel* lp = cd->sc_dk.dk_label;
        if (part >= lp->d_npartitions || lp->d_partitions[part].p_fstype == FS_UNUSED) error = ENXIO;
    }
    if (error == 0) {
        if (fmt == S_IFCHR) cd->sc_dk.dk_copenmask |= 1 << part;
        else cd->sc_dk.dk_bopenmask |= 1 << part;
        cd->sc_dk.dk_openmask = cd->sc_dk.dk_copenmask | cd->sc_dk.dk_bopenmask;
        cdunlock(cd);
        return 0;
    }
    if (cd->sc_dk.dk_openmask == 0 && (periph->flags & PF_OPEN)) {
        (void)scsipi_prevent(periph, CD_PR_ALLOW, XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE);
        periph->flags &= ~PF_OPEN;
    }
    cdunlock(cd);
    if (cd->sc_dk.dk_openmask == 0) scsipi_adapter_delref(adapt);
    return error;
}

// Process context; may sleep. The medium stays known (PF_MEDIA_LOADED) after the last close.
int cdclose(dev_t dev, int, int fmt, proc*) {
    cd_softc* cd = cd_lookup(dev);
    if (cd == nullptr) return ENXIO;
    scsipi_periph* periph = cd->periph;
    if (int error = cdlock(cd); error != 0) return error;
    uint32_t part = cd_part(dev);
    if (fmt == S_IFCHR) cd->sc_dk.dk_copenmask &= ~(1 << part);
    else cd->sc_dk.dk_bopenmask &= ~(1 << part);
    cd->sc_dk.dk_openmask = cd->sc_dk.dk_copenmask | cd->sc_dk.dk_bopenmask;
    if (cd->sc_dk.dk_openmask == 0) {
        scsipi_wait_drain(periph);
        (void)scsipi_prevent(periph, CD_PR_ALLOW,
                             XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE | XFER_IGNORE_NOT_READY);
        periph->flags &= ~PF_OPEN;
        scsipi_wait_drain(periph);
        scsipi_adapter_delref(periph->channel->adapter);
    }
    cdunlock(cd);
    return 0;
}

// Any level; ends bad requests at once.
void cdstrategy(buf* bp) {
    cd_softc* cd = cd_lookup(bp->b_dev);
    if (cd == nullptr) return cd_finish(bp, ENXIO);
    scsipi_periph* periph = cd->periph;
    if (!(periph->flags & PF_MEDIA_LOADED)) return cd_finish(bp, (periph->flags & PF_OPEN) ? EIO : ENODEV);
    const disklabel* lp = cd->sc_dk.dk_label;
    int64_t secsize = lp->d_secsize;
    if (secsize <= 0 || bp->b_bcount < 0 || bp->b_bcount % secsize != 0 || bp->b_blkno < 0)
        return cd_finish(bp, EINVAL);
    if (bp->b_bcount == 0) return cd_finish(bp, 0);
    uint32_t part = cd_part(bp->b_dev);
    if (part != CD_RAW_PART && disklabel_bounds_check(bp, lp, (cd->flags & (CD_WLABEL | CD_LABELLING)) != 0) < 1) {
        biodone(bp);
        return;
    }
    int64_t sector = secsize >= 512 ? bp->b_blkno / (secsize / 512) : bp->b_blkno * (512 / secsize);
    if (part != CD_RAW_PART) sector += lp->d_partitions[part].p_offset;
    int64_t blksize = cd->params.blksize;
    if (blksize <= 0) return cd_finish(bp, EIO);   // no capacity read yet
    if (secsize == blksize) {
        bp->b_rawblkno = static_cast<daddr_t>(sector);
        return cd_queue(cd, bp);
    }
    int64_t pos = sector * secsize;
    if (bp->b_bcount % blksize == 0 && pos % blksize == 0) {
        bp->b_rawblkno = static_cast<daddr_t>(pos / blksize);
        return cd_queue(cd, bp);
    }
    // A write would have to merge with what the drive holds around it: refused.
    if (!(bp->b_flags & B_READ)) return cd_finish(bp, EACCES);
    int64_t skip = pos % blksize;
    int64_t len = (bp->b_bcount + skip + blksize - 1) / blksize * blksize;
    buf* nbp;
    {
        spl_guard s(IPL_BIO);
        nbp = static_cast<buf*>(pool_get(&bufpool, PR_NOWAIT));
    }
    if (nbp == nullptr) return cd_finish(bp, ENOMEM);
    void* mem = malloc(static_cast<size_t>(len), M_DEVBUF, M_NOWAIT);
    if (mem == nullptr) {
        {
            spl_guard s(IPL_BIO);
            pool_put(&bufpool, nbp);
        }
        return cd_finish(bp, ENOMEM);
    }
    memset(nbp, 0, sizeof *nbp);
    bp->b_rawblkno = static_cast<daddr_t>(skip);
    nbp->b_data = static_cast<char*>(mem);
    nbp->b_bufsize = static_cast<int32_t>(len);
    nbp->b_bcount = static_cast<int32_t>(len);
    nbp->b_blkno = bp->b_blkno;
    nbp->b_rawblkno = static_cast<daddr_t>(pos / blksize);
    nbp->b_flags = bp->b_flags | B_CALL | B_READ;
    nbp->b_proc = bp->b_proc;
    nbp->b_dev = bp->b_dev;
    nbp->b_vp = nullptr;
    nbp->b_iodone = cdbounce;
    nbp->b_private = bp;
    cd_queue(cd, nbp);
}

// IPL_BIO, from biodone of a bounce buffer.
void cdbounce(buf* nbp) {
    auto* bp = static_cast<buf*>(nbp->b_private);
    int32_t skip = static_cast<int32_t>(bp->b_rawblkno);
    // Only what the drive moved is handed on: the bytes of the request that lie inside the
    // part of the bounce memory that was filled.
    int32_t moved = nbp->b_bcount - nbp->b_resid;
    int32_t valid = moved - skip;
    if (valid < 0) valid = 0;
    if (valid > bp->b_bcount) valid = bp->b_bcount;
    if (nbp->b_flags & B_ERROR) valid = 0;
    if (valid > 0) memcpy(bp->b_data, nbp->b_data + skip, static_cast<size_t>(valid));
    bp->b_flags |= nbp->b_flags & (B_ERROR | B_EINTR);
    bp->b_error = nbp->b_error;
    bp->b_resid = bp->b_bcount - valid;
    free(nbp->b_data, M_DEVBUF);
    pool_put(&bufpool, nbp);
    biodone(bp);
}

// IPL_BIO: from the strategy routine, from the mid-layer when an opening frees, and from
// completion.
void cdstart(scsipi_periph* periph) {
    spl_assert(IPL_BIO);
    auto* cd = reinterpret_cast<cd_softc*>(periph->dev);
    while (periph->active < periph->openings) {
        if (periph->flags & PF_WAITING) {
            // A command that waits for an opening goes first.
            periph->flags &= ~PF_WAITING;
            wakeup(periph);
            return;
        }
        buf* bp = cd->queue.first();
        if (bp == nullptr) return;
        buf_queue_remove(&cd->queue, bp);
        if (!(periph->flags & PF_MEDIA_LOADED)) {
            cd_finish(bp, EIO);
            continue;
        }
        uint32_t nblks = static_cast<uint32_t>((bp->b_bcount + cd->params.blksize - 1) / cd->params.blksize);
        bool read = (bp->b_flags & B_READ) != 0;
        uint8_t cmd[10] = {read ? SCSI_READ_10 : SCSI_WRITE_10};
        scsipi_put_be32(cmd + 2, static_cast<uint32_t>(bp->b_rawblkno));
        scsipi_put_be16(cmd + 7, nblks);
        disk_busy(&cd->sc_dk);
        uint32_t flags = XFER_ASYNC | XFER_NOSLEEP | (read ? XFER_DATA_IN : XFER_DATA_OUT) |
                         ((bp->b_flags & B_ORDERED) ? XFER_ORDERED_TAG : XFER_SIMPLE_TAG);
        int error = scsipi_command(periph, cmd, sizeof cmd, bp->b_data, bp->b_bcount, 4, 30000, bp, flags);
        if (error != 0) {
            // The mid-layer ended the buffer already.
            disk_unbusy(&cd->sc_dk, 0);
            printf("%s: not queued, error %d\n", cd->sc_dev.dev_name, error);
        }
    }
}

// Completion context of a transfer.
void cddone(scsipi_xfer* xs) {
    auto* cd = reinterpret_cast<cd_softc*>(xs->periph->dev);
    if (xs->bp == nullptr) return;
    spl_guard s(IPL_BIO);
    disk_unbusy(&cd->sc_dk, xs->bp->b_bcount - xs->bp->b_resid);
}

// The adapter's limit; and when the label's sectors are not the drive's blocks, a piece is
// cut so that its bounce (up to a drive block longer) stays within that limit too.
void cdminphys(buf* bp) {
    cd_softc* cd = cd_lookup(bp->b_dev);
    if (cd == nullptr) return physio_clamp_size(bp);
    void (*adapter_minphys)(buf*) = cd->periph->channel->adapter->minphys;
    adapter_minphys(bp);
    int32_t secsize = static_cast<int32_t>(cd->sc_dk.dk_label->d_secsize);
    int32_t blksize = cd->params.blksize;
    if (secsize <= 0 || blksize <= 0 || secsize == blksize) return;
    buf probe{};
    probe.b_dev = bp->b_dev;
    probe.b_bcount = bp->b_bcount + blksize;
    adapter_minphys(&probe);
    if (probe.b_bcount >= bp->b_bcount + blksize) return;
    int32_t fit = (probe.b_bcount - blksize) / secsize * secsize;
    if (fit >= secsize) bp->b_bcount = fit;
}

int cdread(dev_t dev, uio* uio, int) { return physio(cdstrategy, nullptr, dev, B_READ, cdminphys, uio); }
int cdwrite(dev_t dev, uio* uio, int) { return physio(cdstrategy, nullptr, dev, 0, cdminphys, uio); }
int cdsize(dev_t) { return -1; }
int cddump(dev_t, daddr_t, void*, uint32_t) { return ENXIO; }

// Completion context. A drive becoming ready is given five seconds before the command is
// tried again.
int cd_interpret_sense(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    const scsipi_sense_data& s = xs->sense;
    uint8_t code = s.response_code & SSD_ERRCODE;
    if ((code == 0x70 || code == 0x71) && (s.flags & SSD_KEY) == SKEY_NOT_READY && s.asc == 0x04 &&
        s.ascq == 0x01) {
        spl_guard g(IPL_BIO);
        if (!callout_active(&periph->timer)) {
            scsipi_periph_freeze(periph, 1);
            callout_reset(&periph->timer, 5 * hz, scsipi_periph_timed_thaw, periph);
        }
        return -3;
    }
    return -2;
}

// Process context. Blocks of the disc; the block size is kept in params.
uint32_t cd_size(cd_softc* cd, uint32_t flags) {
    scsipi_periph* periph = cd->periph;
    if (periph->quirks & QUIRK_NO_CAPACITY) {
        cd->params.blksize = CD_DEFAULT_BLKSIZE;
        cd->params.disksize = CD_DEFAULT_DISKSIZE;
        return CD_DEFAULT_DISKSIZE;
    }
    uint8_t cmd[10] = {CD_READ_CD_CAPACITY};
    uint8_t data[8] = {};
    if (scsipi_command(periph, cmd, sizeof cmd, data, sizeof data, 4, 30000, nullptr,
                       flags | XFER_DATA_IN | XFER_DATA_ONSTACK) != 0)
        return 0;
    uint32_t blksize = scsipi_be32(data + 4);
    // Audio-sized (2352) and other odd block sizes are read as 2048-byte data blocks.
    if (blksize < 512 || blksize % 512 != 0 || blksize > 65536) blksize = CD_DEFAULT_BLKSIZE;
    cd->params.blksize = static_cast<int>(blksize);
    uint32_t blocks = scsipi_be32(data) + 1;
    if (blocks < 100) blocks = CD_DEFAULT_DISKSIZE;
    cd->params.disksize = blocks;
    return blocks;
}

int cd_get_parms(cd_softc* cd, uint32_t flags) { return cd_size(cd, flags) == 0 ? ENXIO : 0; }

void cdgetdefaultlabel(cd_softc* cd, disklabel* lp) {
    memset(lp, 0, sizeof *lp);
    lp->d_secsize = static_cast<uint32_t>(cd->params.blksize);
    lp->d_ntracks = 1;
    lp->d_nsectors = 100;
    lp->d_ncylinders = cd->params.disksize / 100 + 1;
    lp->d_secpercyl = 100;
    lp->d_type = cd->periph->channel->bustype->bustype_type == SCSIPI_BUSTYPE_ATAPI ? 13 : 0;
    strncpy(lp->d_typename, cd->name, sizeof lp->d_typename);
    strncpy(lp->d_packname, "fictitious", sizeof lp->d_packname);
    lp->d_secperunit = cd->params.disksize;
    lp->d_rpm = 300;
    lp->d_interleave = 1;
    lp->d_flags = 1;                       // removable
    constexpr uint8_t FS_ISO9660 = 12;
    uint32_t size = cd->params.disksize * static_cast<uint32_t>(cd->params.blksize / 512);
    for (uint32_t p : {0u, CD_RAW_PART}) {
        lp->d_partitions[p].p_offset = 0;
        lp->d_partitions[p].p_size = size;
        lp->d_partitions[p].p_fstype = FS_ISO9660;
    }
    lp->d_npartitions = CD_RAW_PART + 1;
    lp->d_magic = lp->d_magic2 = DISKMAGIC;
    lp->d_checksum = 0;
    lp->d_checksum = disklabel_checksum(lp);
}

// Process context; sleeps in the label reads.
void cdgetdisklabel(cd_softc* cd) {
    disklabel* lp = cd->sc_dk.dk_label;
    memset(cd->sc_dk.dk_cpulabel, 0, sizeof(cpu_disklabel));
    cdgetdefaultlabel(cd, lp);
    const char* errstring = disklabel_read(cd_rawdev(cd), cdstrategy, lp, cd->sc_dk.dk_cpulabel);
    if (errstring != nullptr) {
        printf("%s: %s\n", cd->sc_dev.dev_name, errstring);
        cdgetdefaultlabel(cd, lp);
    }
}
