// The SCSI/ATAPI disk driver: attach with the geometry line, open and close with spin-up,
// door lock and label, the sorted request queue turned into READ/WRITE commands, the sense
// hook that waits for a spinning-up pack or restarts a stopped one, cache flushing at last
// close and shutdown, the ioctls, the swap size, crash dumps and detach.
//
// Rules:
// - The queue and the flags SD_DIRTY/SD_FLUSHING change at IPL_BIO; sdstart runs there and
//   never sleeps.
// - sdlock serialises open, close and label changes; it sleeps ("sdlck", interruptible).
// - Block numbers of requests count 512-byte blocks; commands address the unit's own sectors
//   (params.blksize), which every conversion below uses.
// - sddump runs while the system stops: one polled command straight to the adapter.
#include "dev/scsipi/sdvar.h"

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
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/scsipiconf.h"
#include "fs/vfs/vnode.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/filestat.h"
#include "sys/scsiio.h"

cfdriver sd_cd = {nullptr, "sd", DV_DISK, 0};

namespace {
constexpr int SSS_STOP = 0, SSS_START = 1, SSS_LOEJ = 2;
constexpr int PR_ALLOW = 0, PR_PREVENT = 1;
constexpr uint32_t SD_MAX_10_SECTORS = 0xffff;   // the count field of READ/WRITE(10)

constinit const scsipi_periphsw sd_switch = {
    .error = sd_interpret_sense, .start = sdstart, .async = nullptr, .done = sddone,
};
constinit dkdriver sddkdriver = {.d_strategy = sdstrategy};

bool sd_dumping;                           // a crash dump is under way
scsipi_xfer sd_dump_xfer;                  // the dump's transfer record: no allocation then

sd_softc* sd_lookup(dev_t dev) {
    uint32_t unit = sd_unit(dev);
    if (unit >= static_cast<uint32_t>(sd_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<sd_softc*>(sd_cd.cd_devs[unit]);
}

bool sd_active(const sd_softc* sd) { return (sd->dev.dev_flags & DVF_ACTIVE) != 0; }
bool media_loaded(const sd_softc* sd) { return (sd->periph->flags & PF_MEDIA_LOADED) != 0; }
bool removable(const sd_softc* sd) { return (sd->periph->flags & PF_REMOVABLE) != 0; }

dev_t sd_rawdev(const sd_softc* sd, uint32_t maj) {
    return dev_make(maj, sd_minor(static_cast<uint32_t>(sd->dev.dev_unit), SD_RAW_PART));
}

uint32_t sd_blksize(const sd_softc* sd) {
    return sd->params.blksize > 0 ? static_cast<uint32_t>(sd->params.blksize) : DEV_BSIZE;
}

// Ends a buffer without a transfer.
void sd_fail(buf* bp, int error) {
    bp->b_error = error;
    bp->b_flags |= B_ERROR;
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

[[nodiscard]] int sdlock(sd_softc* sd) {
    return disk_flag_lock(&sd->flags, SD_LOCKED, SD_WANTED, sd, "sdlck");
}

void sdunlock(sd_softc* sd) {
    disk_flag_unlock(&sd->flags, SD_LOCKED, SD_WANTED, sd);
}

// Flushes the write cache; the flags follow the answer: a failed flush leaves the data
// marked dirty. Process context unless `flags` poll.
int sd_flush_marking(sd_softc* sd, uint32_t flags) {
    int error = sd->ops->flush(sd, flags);
    spl_guard s(IPL_BIO);
    sd->flags &= ~SD_FLUSHING;
    if (error == 0) sd->flags &= ~SD_DIRTY;
    return error;
}

// 512-byte blocks of a raw partition of `sectors` sectors of `blksize` bytes, in the 32 bits
// the label holds.
uint32_t blocks_of(uint32_t sectors, uint32_t blksize) {
    uint64_t n = static_cast<uint64_t>(sectors) * blksize / DEV_BSIZE;
    return n > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(n);
}

// Process context; sleeps in the label read.
void sdgetdisklabel(sd_softc* sd) {
    disklabel* lp = sd->dk.dk_label;
    memset(sd->dk.dk_cpulabel, 0, sizeof(cpu_disklabel));
    sdgetdefaultlabel(sd, lp);
    if (lp->d_secpercyl == 0) lp->d_secpercyl = 100;
    const char* errstring = disklabel_read(sd_rawdev(sd, SD_BLOCK_MAJOR), sdstrategy, lp, sd->dk.dk_cpulabel);
    if (errstring != nullptr) printf("%s: %s\n", sd->dev.dev_name, errstring);
}

void set_openmask(sd_softc* sd, uint32_t part, int fmt, bool open) {
    int& mask = fmt == S_IFCHR ? sd->dk.dk_copenmask : sd->dk.dk_bopenmask;
    if (open) mask |= 1 << part;
    else mask &= ~(1 << part);
    sd->dk.dk_openmask = sd->dk.dk_copenmask | sd->dk.dk_bopenmask;
}
}  // namespace

// Configuration time; sleeps in the start and geometry commands.
void sdattach(sd_softc* sd, scsipi_periph* periph, const sd_ops* ops) {
    sd->queue.init();
    sd->periph = periph;
    sd->ops = ops;
    periph->dev = &sd->dev;
    periph->periphsw = &sd_switch;
    scsipi_channel* chan = periph->channel;
    periph->openings = (chan->flags & CF_OWN_OPENINGS) ? chan->max_periph : chan->adapter->max_periph;
    if (periph->openings < 1) periph->openings = 1;
    if (periph->openings > SCSIPI_MAX_OPENINGS) periph->openings = SCSIPI_MAX_OPENINGS;
    periph->flags |= PF_GROW_OPENINGS;

    sd->dk.dk_driver = &sddkdriver;
    sd->dk.dk_name = sd->dev.dev_name;
    disk_attach(&sd->dk);
    printf("\n");

    int result = SDGP_RESULT_OFFLINE;
    if (scsipi_start(periph, SSS_START,
                     XFER_DISCOVERY | XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE | XFER_SILENT) == 0)
        result = ops->get_parms(sd, &sd->params, XFER_DISCOVERY);
    printf("%s: ", sd->dev.dev_name);
    switch (result) {
    case SDGP_RESULT_OK: {
        char pbuf[9];
        const sd_geometry& g = sd->params;
        (void)format_bytes(pbuf, sizeof pbuf,
                           static_cast<uint64_t>(static_cast<uint32_t>(g.disksize)) * static_cast<uint32_t>(g.blksize));
        printf("%s, %d cyl, %d head, %d sec, %d bytes/sect x %u sectors", pbuf, g.cyls, g.heads, g.sectors,
               g.blksize, static_cast<uint32_t>(g.disksize));
        break;
    }
    case SDGP_RESULT_OFFLINE: printf("drive offline"); break;
    default: printf("unformatted media"); break;
    }
    printf("\n");
    sd->shutdown_hook = shutdownhook_establish(sd_shutdown, sd);
    if (sd->shutdown_hook == nullptr)
        printf("%s: WARNING: unable to establish shutdown hook\n", sd->dev.dev_name);
}

int sd_activate(device*, int act) { return act == DVACT_ACTIVATE ? EOPNOTSUPP : 0; }

// Process context; sleeps until the unit's transfers drain.
int sd_detach(device* self, int) {
    auto* sd = reinterpret_cast<sd_softc*>(self);
    int bmaj = -1, cmaj = -1;
    for (int i = 0; i < NBLKDEV; ++i)
        if (bdevsw[i].d_open == sdopen) bmaj = i;
    for (int i = 0; i < NCHRDEV; ++i)
        if (cdevsw[i].d_open == sdopen) cmaj = i;
    {
        spl_guard s(IPL_BIO);
        while (buf* bp = sd->queue.first()) {
            buf_queue_remove(&sd->queue, bp);
            sd_fail(bp, EIO);
        }
    }
    scsipi_kill_pending(sd->periph);       // sleeps until what the adapter holds is done
    uint32_t unit = static_cast<uint32_t>(sd->dev.dev_unit);
    for (uint32_t part = 0; part < SD_MAXPARTITIONS; ++part) {
        int minor = static_cast<int>(sd_minor(unit, part));
        if (bmaj >= 0) vdevgone(bmaj, minor, minor, VBLK);
        if (cmaj >= 0) vdevgone(cmaj, minor, minor, VCHR);
    }
    disk_detach(&sd->dk);
    if (sd->shutdown_hook != nullptr) shutdownhook_disestablish(sd->shutdown_hook);
    sd->shutdown_hook = nullptr;
    return 0;
}

// Process context; sleeps in its commands and on the lock.
int sdopen(dev_t dev, int, int fmt, proc*) {
    sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr) return ENXIO;
    if (!sd_active(sd)) return ENODEV;
    scsipi_periph* periph = sd->periph;
    uint32_t part = sd_part(dev);
    bool raw_chr = part == SD_RAW_PART && fmt == S_IFCHR;
    int error = sdlock(sd);
    if (error != 0) return error;
    // The adapter reference of the first open is taken under the lock: two first opens
    // sleeping for it would otherwise both take one, and a failed open could drop another's.
    bool first = sd->dk.dk_openmask == 0;
    if (first && (error = scsipi_adapter_addref(periph->channel->adapter)) != 0) {
        sdunlock(sd);
        return error;
    }
    if (periph->flags & PF_OPEN) {
        if (!(periph->flags & PF_MEDIA_LOADED) && !raw_chr) {
            error = EIO;
            goto bad;
        }
    } else {
        error = scsipi_test_unit_ready(periph, XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE |
                                                   XFER_IGNORE_NOT_READY);
        if (error != 0) goto unlock;
        error = scsipi_start(periph, SSS_START, XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE | XFER_SILENT);
        if (error != 0) {
            // The raw device stays usable without a medium: for ejecting, formatting and
            // pass-through commands.
            if (raw_chr) goto out;
            goto unlock;
        }
        periph->flags |= PF_OPEN;
        if (removable(sd)) {
            error = scsipi_prevent(periph, PR_PREVENT, XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE);
            if (error != 0) goto bad;
        }
        if (!(periph->flags & PF_MEDIA_LOADED)) {
            periph->flags |= PF_MEDIA_LOADED;
            // A unit whose geometry is unusable holds no medium we can address either.
            if (sd->ops->get_parms(sd, &sd->params, 0) != SDGP_RESULT_OK) {
                periph->flags &= ~PF_MEDIA_LOADED;
                error = ENXIO;
                goto bad;
            }
            sdgetdisklabel(sd);
        }
    }
    if (part != SD_RAW_PART) {
        const disklabel* lp = sd->dk.dk_label;
        if (part >= lp->d_npartitions || lp->d_partitions[part].p_fstype == FS_UNUSED) {
            error = ENXIO;
            goto bad;
        }
    }
out:
    set_openmask(sd, part, fmt, true);
    sdunlock(sd);
    return 0;

bad:
    if (sd->dk.dk_openmask == 0) {
        (void)scsipi_prevent(periph, PR_ALLOW, XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_MEDIA_CHANGE);
        periph->flags &= ~PF_OPEN;
    }
unlock:
    if (first) scsipi_adapter_delref(periph->channel->adapter);
    sdunlock(sd);
    return error;
}

// Process context; sleeps.
int sdclose(dev_t dev, int, int fmt, proc*) {
    sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr) return ENXIO;
    scsipi_periph* periph = sd->periph;
    int error = sdlock(sd);
    if (error != 0) return error;
    set_openmask(sd, sd_part(dev), fmt, false);
    if (sd->dk.dk_openmask == 0) {
        if ((sd->flags & SD_DIRTY) && sd->ops->flush != nullptr && sd_flush_marking(sd, 0) != 0)
            printf("%s: cache synchronization failed\n", sd->dev.dev_name);
        if (!(periph->flags & PF_KEEP_LABEL)) periph->flags &= ~PF_MEDIA_LOADED;
        scsipi_wait_drain(periph);
        if (removable(sd))
            (void)scsipi_prevent(periph, PR_ALLOW, XFER_IGNORE_ILLEGAL_REQUEST | XFER_IGNORE_NOT_READY);
        periph->flags &= ~PF_OPEN;
        scsipi_wait_drain(periph);
        scsipi_adapter_delref(periph->channel->adapter);
    }
    sdunlock(sd);
    return 0;
}

// Any level; sdstart runs at IPL_BIO.
void sdstrategy(buf* bp) {
    sd_softc* sd = sd_lookup(bp->b_dev);
    if (sd == nullptr) return sd_fail(bp, ENXIO);
    if (!media_loaded(sd) || !sd_active(sd))
        return sd_fail(bp, (sd->periph->flags & PF_OPEN) ? EIO : ENODEV);
    uint32_t secsize = sd_blksize(sd);
    if (bp->b_bcount < 0 || static_cast<uint32_t>(bp->b_bcount) % secsize != 0 || bp->b_blkno < 0)
        return sd_fail(bp, EINVAL);
    if (bp->b_bcount == 0) {
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    uint32_t part = sd_part(bp->b_dev);
    const disklabel* lp = sd->dk.dk_label;
    if (part != SD_RAW_PART &&
        disklabel_bounds_check(bp, lp, (sd->flags & (SD_WRITE_LABEL | SD_LABELLING)) != 0) <= 0) {
        bp->b_resid = bp->b_bcount;
        biodone(bp);
        return;
    }
    if (part == SD_RAW_PART) {
        // The raw partition ends with the disk, quietly: at the end a read finds nothing and
        // a write no room; one across the end moves the whole sectors before it.
        uint64_t size = static_cast<uint64_t>(static_cast<uint32_t>(sd->params.disksize)) * secsize / DEV_BSIZE;
        int64_t on_disk = disk_bytes_on_device(bp, size);
        if (on_disk < 0) return sd_fail(bp, EINVAL);
        on_disk -= on_disk % secsize;
        if (on_disk == 0) {
            if (bp->b_flags & B_READ) {
                bp->b_resid = bp->b_bcount;
                biodone(bp);
                return;
            }
            return sd_fail(bp, ENOSPC);
        }
        bp->b_bcount = static_cast<int32_t>(on_disk);
    }
    int64_t blkno = bp->b_blkno;
    if (secsize < DEV_BSIZE) blkno = blkno * DEV_BSIZE / secsize;
    else blkno /= secsize / DEV_BSIZE;
    if (part != SD_RAW_PART) blkno += lp->d_partitions[part].p_offset;
    // Commands address 32-bit sector numbers; the 32-bit buffer field holds them as such.
    if (blkno > 0xffffffffLL) return sd_fail(bp, EINVAL);
    bp->b_rawblkno = static_cast<daddr_t>(static_cast<uint32_t>(blkno));
    spl_guard s(IPL_BIO);
    disksort_block(&sd->queue, bp);
    sdstart(sd->periph);
}

// IPL_BIO, from the strategy routine and from the mid-layer when an opening frees.
void sdstart(scsipi_periph* periph) {
    spl_assert(IPL_BIO);
    auto* sd = reinterpret_cast<sd_softc*>(periph->dev);
    while (periph->active < periph->openings) {
        if (periph->flags & PF_WAITING) {
            periph->flags &= ~PF_WAITING;
            wakeup(periph);
            return;
        }
        buf* bp = sd->queue.first();
        if (bp == nullptr) return;
        buf_queue_remove(&sd->queue, bp);
        if (!media_loaded(sd)) {
            sd_fail(bp, EIO);
            continue;
        }
        uint32_t secsize = sd_blksize(sd);
        uint32_t nblks = (static_cast<uint32_t>(bp->b_bcount) + secsize - 1) / secsize;
        uint32_t blkno = static_cast<uint32_t>(bp->b_rawblkno);
        bool read = (bp->b_flags & B_READ) != 0;
        uint8_t cmd[10] = {};
        int cmdlen;
        if ((blkno & 0x1fffff) == blkno && (nblks & 0xff) == nblks && !(periph->quirks & QUIRK_ONLY_BIG) &&
            periph->channel->bustype->bustype_type == SCSIPI_BUSTYPE_SCSI) {
            cmd[0] = read ? SCSI_READ_6 : SCSI_WRITE_6;
            cmd[1] = static_cast<uint8_t>(blkno >> 16);
            cmd[2] = static_cast<uint8_t>(blkno >> 8);
            cmd[3] = static_cast<uint8_t>(blkno);
            cmd[4] = static_cast<uint8_t>(nblks);
            cmdlen = 6;
        } else {
            cmd[0] = read ? SCSI_READ_10 : SCSI_WRITE_10;
            scsipi_put_be32(&cmd[2], blkno);
            scsipi_put_be16(&cmd[7], nblks);
            cmdlen = 10;
        }
        disk_busy(&sd->dk);
        if (!read) sd->flags |= SD_DIRTY;
        uint32_t flags = XFER_ASYNC | XFER_NOSLEEP | (read ? XFER_DATA_IN : XFER_DATA_OUT) |
                         ((bp->b_flags & B_ORDERED) ? XFER_ORDERED_TAG : XFER_SIMPLE_TAG);
        int error = scsipi_command(periph, cmd, cmdlen, bp->b_data, bp->b_bcount, 4, 60000, bp, flags);
        if (error != 0) {
            disk_unbusy(&sd->dk, 0);
            printf("%s: not queued, error %d\n", sd->dev.dev_name, error);
        }
    }
}

// IPL_BIO or the completion thread. The flush flags are settled by the flush's caller, which
// has the command's mapped result: a failed flush must leave the data marked dirty.
void sddone(scsipi_xfer* xs) {
    auto* sd = reinterpret_cast<sd_softc*>(xs->periph->dev);
    if (xs->bp != nullptr) disk_unbusy(&sd->dk, xs->bp->b_bcount - xs->bp->b_resid);
}

void sdminphys(buf* bp) {
    sd_softc* sd = sd_lookup(bp->b_dev);
    if (sd != nullptr) {
        int32_t secsize = static_cast<int32_t>(sd_blksize(sd));
        scsipi_periph* periph = sd->periph;
        if ((sd->flags & SD_ANCIENT) &&
            !((periph->flags & PF_REMOVABLE) && !(periph->flags & PF_MEDIA_LOADED)) &&
            bp->b_bcount > 255 * secsize)
            bp->b_bcount = 255 * secsize;
        // The 10-byte commands count at most 65535 sectors.
        if (static_cast<int64_t>(bp->b_bcount) > static_cast<int64_t>(SD_MAX_10_SECTORS) * secsize)
            bp->b_bcount = static_cast<int32_t>(SD_MAX_10_SECTORS * static_cast<uint32_t>(secsize));
        periph->channel->adapter->minphys(bp);
    } else {
        physio_clamp_size(bp);
    }
}

int sdread(dev_t dev, uio* uio, int) { return physio(sdstrategy, nullptr, dev, B_READ, sdminphys, uio); }
int sdwrite(dev_t dev, uio* uio, int) { return physio(sdstrategy, nullptr, dev, 0, sdminphys, uio); }

// The completion thread or the process of a synchronous command.
int sd_interpret_sense(scsipi_xfer* xs) {
    scsipi_periph* periph = xs->periph;
    const scsipi_sense_data& sense = xs->sense;
    auto* sd = reinterpret_cast<sd_softc*>(periph->dev);
    uint8_t code = sense.response_code & SSD_ERRCODE;
    if ((periph->flags & PF_RECOVERING) || !(periph->flags & PF_MEDIA_LOADED) || (code != 0x70 && code != 0x71) ||
        (sense.flags & SSD_KEY) != SKEY_NOT_READY || sense.asc != 4)
        return EJUSTRETURN;
    switch (sense.ascq) {
    case 1:                                // becoming ready: try again in a while
        printf("%s: waiting for pack to spin up...\n", sd->dev.dev_name);
        if (!callout_pending(&periph->timer)) scsipi_periph_freeze(periph, 1);
        callout_reset(&periph->timer, 5 * hz, scsipi_periph_timed_thaw, periph);
        return ERESTART;
    case 2: {                              // initialising command required
        if (periph->quirks & QUIRK_NO_START_UNIT) return EJUSTRETURN;
        printf("%s: pack is stopped, restarting...\n", sd->dev.dev_name);
        {
            spl_guard s(IPL_BIO);
            periph->flags |= PF_RECOVERING;
        }
        int error = scsipi_start(periph, SSS_START,
                                 XFER_URGENT | XFER_HEAD_TAG | XFER_THAW_PERIPH | XFER_FREEZE_PERIPH);
        if (error != 0) printf("%s: unable to restart pack\n", sd->dev.dev_name);
        else error = ERESTART;
        spl_guard s(IPL_BIO);
        periph->flags &= ~PF_RECOVERING;
        return error;
    }
    default: return EJUSTRETURN;
    }
}

// At shutdown, process context; the flush polls.
void sd_shutdown(void* arg) {
    auto* sd = static_cast<sd_softc*>(arg);
    if ((sd->flags & SD_DIRTY) && sd->ops->flush != nullptr && sd_flush_marking(sd, XFER_NOSLEEP | XFER_POLL) != 0)
        printf("%s: cache synchronization failed\n", sd->dev.dev_name);
}

int sd_reassign_blocks(sd_softc* sd, uint32_t blkno) {
    uint8_t cmd[6] = {0x07};
    uint8_t list[8] = {0, 0, 0, 4};
    scsipi_put_be32(&list[4], blkno);
    return scsipi_command(sd->periph, cmd, sizeof cmd, list, sizeof list, 4, 5000, nullptr,
                          XFER_DATA_OUT | XFER_DATA_ONSTACK);
}

void sdgetdefaultlabel(sd_softc* sd, disklabel* lp) {
    const sd_geometry& g = sd->params;
    memset(lp, 0, sizeof *lp);
    lp->d_secsize = sd_blksize(sd);
    lp->d_ntracks = static_cast<uint32_t>(g.heads);
    lp->d_nsectors = static_cast<uint32_t>(g.sectors);
    lp->d_ncylinders = static_cast<uint32_t>(g.cyls);
    lp->d_secpercyl = lp->d_ntracks * lp->d_nsectors;
    lp->d_type = sd->periph->channel->bustype->bustype_type == SCSIPI_BUSTYPE_SCSI ? DTYPE_SCSI : 0;
    strncpy(lp->d_typename, sd->name, sizeof lp->d_typename);
    strncpy(lp->d_packname, "fictitious", sizeof lp->d_packname);
    lp->d_secperunit = static_cast<uint32_t>(g.disksize);
    lp->d_rpm = static_cast<uint16_t>(g.rot_rate);
    lp->d_interleave = 1;
    lp->d_flags = 0;
    lp->d_partitions[SD_RAW_PART].p_offset = 0;
    lp->d_partitions[SD_RAW_PART].p_size = blocks_of(lp->d_secperunit, lp->d_secsize);
    lp->d_partitions[SD_RAW_PART].p_fstype = FS_UNUSED;
    lp->d_npartitions = SD_RAW_PART + 1;
    lp->d_magic = lp->d_magic2 = DISKMAGIC;
    lp->d_checksum = disklabel_checksum(lp);
}

namespace {
void sd_defaultlabel_of(void* sc, disklabel* lp) { sdgetdefaultlabel(static_cast<sd_softc*>(sc), lp); }

// Process context; sleeps in the label write.
int sd_setlabel(void* sc, dev_t, const disklabel* nlp, bool write) {
    auto* sd = static_cast<sd_softc*>(sc);
    int error = sdlock(sd);
    if (error != 0) return error;
    sd->flags |= SD_LABELLING;
    disklabel copy = *nlp;
    error = disklabel_set(sd->dk.dk_label, &copy, 0, sd->dk.dk_cpulabel);
    if (error == 0 && write)
        error = disklabel_write(sd_rawdev(sd, SD_BLOCK_MAJOR), sdstrategy, sd->dk.dk_label, sd->dk.dk_cpulabel);
    sd->flags &= ~SD_LABELLING;
    sdunlock(sd);
    return error;
}

constexpr disk_label_ops sd_label_ops = {.defaultlabel = sd_defaultlabel_of, .setlabel = sd_setlabel};

// The requests a unit without a loaded medium still answers on its raw partition.
bool works_without_medium(uint32_t cmd) {
    switch (cmd) {
    case DIOCWLABEL:
    case DIOCEJECT:
    case ODIOCEJECT:
    case DIOCLOCK:
    case DIOCGCACHE:
    case DIOCSCACHE:
    case DIOCKLABEL:
    case SCIOCIDENTIFY:
    case OSCIOCIDENTIFY:
    case SCIOCDEBUG:
    case SCIOCCOMMAND: return true;
    default: return false;
    }
}
}  // namespace

// Process context; may sleep.
int sdioctl(dev_t dev, uint32_t cmd, void* data, int flag, proc* p) {
    sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr) return ENXIO;
    scsipi_periph* periph = sd->periph;
    uint32_t part = sd_part(dev);
    if (!media_loaded(sd) && (part != SD_RAW_PART || !works_without_medium(cmd)))
        return (periph->flags & PF_OPEN) ? EIO : ENODEV;
    int error = disk_label_ioctl(&sd->dk, dev, cmd, data, flag, part, sd_label_ops, sd);
    if (error != EPASSTHROUGH) return error;
    // The int argument of the requests that carry one in.
    int arg = (cmd & 0x80000000u) && (cmd >> 16 & 0x1fff) == sizeof(int) ? *static_cast<int*>(data) : 0;
    switch (cmd) {
    case DIOCWLABEL:
        if (!(flag & FWRITE)) return EBADF;
        if (arg) sd->flags |= SD_WRITE_LABEL;
        else sd->flags &= ~SD_WRITE_LABEL;
        return 0;
    case DIOCEJECT:
    case ODIOCEJECT:
        if (!removable(sd)) return ENOTTY;
        if (cmd == DIOCEJECT && arg == 0) {
            if (sd->dk.dk_openmask & ~(1 << part)) return EBUSY;
            (void)scsipi_prevent(periph, PR_ALLOW, XFER_IGNORE_NOT_READY);
        }
        return scsipi_start(periph, SSS_STOP | SSS_LOEJ, 0);
    case DIOCLOCK: return scsipi_prevent(periph, arg ? PR_PREVENT : PR_ALLOW, 0);
    case DIOCGCACHE: {
        int bits = 0;
        if (sd->ops->getcache != nullptr && (error = sd->ops->getcache(sd, &bits)) != 0) return error;
        *static_cast<int*>(data) = bits;
        return 0;
    }
    case DIOCSCACHE:
        if (!(flag & FWRITE)) return EBADF;
        if (sd->ops->setcache == nullptr) return EOPNOTSUPP;
        return sd->ops->setcache(sd, arg);
    case DIOCCACHESYNC:
        if (!(flag & FWRITE)) return EBADF;
        if (((sd->flags & SD_DIRTY) || arg != 0) && sd->ops->flush != nullptr) return sd_flush_marking(sd, 0);
        return 0;
    case DIOCKLABEL:
        if (arg) periph->flags |= PF_KEEP_LABEL;
        else periph->flags &= ~PF_KEEP_LABEL;
        return 0;
    default:
        if (part != SD_RAW_PART) return ENOTTY;
        return scsipi_do_ioctl(periph, dev, cmd, data, flag, p);
    }
}

int sdsize(dev_t dev) {
    sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr || !sd_active(sd)) return -1;
    uint32_t part = sd_part(dev);
    bool open_here = !(sd->dk.dk_openmask & (1 << part));
    if (open_here && sdopen(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    const disklabel* lp = sd->dk.dk_label;
    int size = -1;
    if (media_loaded(sd) && part < lp->d_npartitions && lp->d_partitions[part].p_fstype == FS_SWAP) {
        int64_t n = static_cast<int64_t>(lp->d_partitions[part].p_size) * lp->d_secsize / DEV_BSIZE;
        size = n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
    }
    if (open_here && sdclose(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    return size;
}

// While the system stops: one polled WRITE(10), straight to the adapter.
int sddump(dev_t dev, daddr_t blkno, void* va, uint32_t size) {
    if (sd_dumping) return EFAULT;
    sd_softc* sd = sd_lookup(dev);
    if (sd == nullptr) return ENXIO;
    if (!sd_active(sd)) return ENODEV;
    if (!media_loaded(sd)) return ENXIO;
    scsipi_periph* periph = sd->periph;
    uint32_t secsize = sd_blksize(sd);
    if (size % secsize != 0) return EFAULT;
    const disklabel* lp = sd->dk.dk_label;
    uint32_t part = sd_part(dev);
    int64_t nsects = size / secsize;
    // In 64 bits: a block number near the 32-bit limit times 512 must not wrap into range.
    int64_t sector = secsize < DEV_BSIZE ? static_cast<int64_t>(blkno) * DEV_BSIZE / secsize
                                         : static_cast<int64_t>(blkno) / (secsize / DEV_BSIZE);
    int64_t part_sectors = static_cast<int64_t>(lp->d_partitions[part].p_size) * DEV_BSIZE / secsize;
    if (blkno < 0 || part >= lp->d_npartitions || sector + nsects > part_sectors) return EINVAL;
    if (nsects == 0) return 0;
    if (nsects > SD_MAX_10_SECTORS) return EINVAL;
    sector += lp->d_partitions[part].p_offset;
    if (sector + nsects > 0x100000000LL) return EINVAL;
    sd_dumping = true;

    scsipi_xfer* xs = &sd_dump_xfer;
    memset(xs, 0, sizeof *xs);
    callout_init(&xs->timer);
    xs->control = XFER_POLL | XFER_NOSLEEP | XFER_DATA_OUT;
    xs->periph = periph;
    xs->retries = 4;
    xs->timeout = 10000;
    xs->cmd = xs->cmd_store;
    xs->cmd_store[0] = SCSI_WRITE_10;
    scsipi_put_be32(&xs->cmd_store[2], static_cast<uint32_t>(sector));
    scsipi_put_be16(&xs->cmd_store[7], static_cast<uint32_t>(nsects));
    xs->cmd_len = 10;
    xs->data = va;
    xs->data_len = static_cast<int>(size);
    // The record passes the queue: hold an opening as the queue would, so that scsipi_done's
    // release leaves the counts as they were.
    scsipi_channel* chan = periph->channel;
    bool got = false;
    {
        spl_guard s(IPL_BIO);
        got = scsipi_get_resource(chan) != 0;
        ++periph->sent;
        periph->flags |= PF_UNTAGGED;
    }
    chan->adapter->request(chan, REQ_RUN_XFER, xs);
    if (!got) {
        spl_guard s(IPL_BIO);
        (void)scsipi_get_resource(chan);
    }
    if (!(xs->status & XFER_DONE) || xs->error != XERR_NONE) return EIO;
    sd_dumping = false;
    return 0;
}
