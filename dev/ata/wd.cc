// The ATA disk driver: attach, open and close with labels, the sorted queue and one request
// at a time through the bus type, retries, the crash dump, and the label and pass-through
// ioctls.
//
// Rules:
// - The queue, the current buffer and the request change at IPL_BIO.
// - wdlock serialises label loading and open/close; it sleeps ("wdlck").
// - wddump runs while the system stops: polled transfers only, nothing else is started.
#include "dev/ata/wdvar.h"

#include "arch/i386/disklabel.h"
#include "arch/i386/intr.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/format_bytes.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/physio.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/vnode.h"
#include "sys/ataio.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/filestat.h"

// Drives ATA disks through the bus type's function table. Reads and writes arrive in wdstrategy,
// which checks and translates the block number and queues the buffer; wdstart takes it off,
// __wdstart hands it to the bus, and wddone completes it or schedules wdrestart, so one buffer can
// pass through __wdstart several times. The softc carries the state these share: the free
// openings, the current buffer, the retry count and the request block. An open must come first,
// since wdopen loads the label and sets WDF_LOADED, without which transfers and ioctls fail with
// EIO. Pass-through commands skip the queue and reach the bus through wd_user_strat, and wddump
// uses the same request block with polling.
cfdriver wd_cd = {nullptr, "wd", DV_DISK, 0};
constinit const cfattach wd_ca = {
    .ca_devsize = sizeof(wd_softc), .ca_match = wd_match, .ca_attach = wdattach,
    .ca_detach = wd_detach, .ca_activate = wd_activate,
};

namespace {
constinit dkdriver wddkdriver = {.d_strategy = wdstrategy};

// One pass-through call in flight.
struct wd_ioctl {
    list_link<wd_ioctl> wi_list;
    // The strategy routine gets only a buf pointer, so the address of this embedded buffer is what
    // leads back to the call.
    buf wi_bp;
    uio wi_uio;
    iovec wi_iov;
    // A private copy: wd_user_strat writes status and registers here, and wd_passthrough copies it
    // back to the caller at the end.
    ata_ioc_request wi_atareq;
    wd_softc* wi_softc;
};
list_head<wd_ioctl, &wd_ioctl::wi_list> wi_head;

// Set while wddump runs, so that a nested call returns EFAULT; each return path of wddump clears
// it.
int wddoingadump;
// Sectors per dump transfer. It drops to 1 after the first failed transfer and stays there for
// later wddump calls.
int wddumpmulti;

// Gives null for a unit beyond the table, and also for an empty slot inside it, so callers test
// the result before use.
wd_softc* wd_lookup(dev_t dev) {
    uint32_t unit = wd_unit(dev);
    if (unit >= static_cast<uint32_t>(wd_cd.cd_ndevs)) return nullptr;
    return reinterpret_cast<wd_softc*>(wd_cd.cd_devs[unit]);
}

// The raw partition of the unit. It can be read before any label is known, which is why
// wdgetdisklabel reads through it.
dev_t wd_rawdev(const wd_softc* wd) {
    uint32_t minor = static_cast<uint32_t>(wd->sc_dev.dev_unit) << 3 | WD_RAW_PART;
    return dev_make(WD_BLOCK_MAJOR, minor);
}

// Completes a buffer of which nothing was moved: the residual is the whole count, even when error
// is 0, as for a read at the end of the disk.
void wd_finish(buf* bp, int error) {
    if (error != 0) {
        bp->b_error = error;
        bp->b_flags |= B_ERROR;
    }
    bp->b_resid = bp->b_bcount;
    biodone(bp);
}

// The record goes on the list before the command is issued, because wd_user_strat finds it only
// there. Release it with wd_ioctl_free.
wd_ioctl* wd_ioctl_get(wd_softc* wd) {
    auto* wi = static_cast<wd_ioctl*>(malloc(sizeof(wd_ioctl), M_TEMP, M_ZERO));
    wi->wi_softc = wd;
    wi->wi_bp.b_dev = NODEV;
    spl_guard s(IPL_BIO);
    wi_head.insert_head(wi);
    return wi;
}

void wd_ioctl_free(wd_ioctl* wi) {
    {
        // Unlink under IPL_BIO and free afterwards, so that no walk of the list can meet freed
        // memory.
        spl_guard s(IPL_BIO);
        wi_head.remove(wi);
    }
    free(wi, M_TEMP);
}

wd_ioctl* wd_ioctl_find(buf* bp) {
    spl_guard s(IPL_BIO);
    for (wd_ioctl* wi = wi_head.first; wi != nullptr; wi = wi_head.next(wi))
        if (bp == &wi->wi_bp) return wi;
    return nullptr;
}

// Commands the pass-through lets through on a descriptor without write access: they only
// report on the drive.
bool wd_readonly_command(const ata_ioc_request& r) {
    // A request that sends data to the drive is refused whatever its command byte says.
    if (r.flags & ATARF_WRITE) return false;
    switch (r.command) {
    case WDCC_IDENTIFY:
    case ATAPI_IDENTIFY_DEVICE:
    case WDCC_CHECK_PWR:
        return true;
    case WDCC_SMART:
        // SMART is one command whose features register picks the operation, so only the reading
        // and status operations pass; others need write access or the superuser.
        return r.features == WDSM_RD_DATA || r.features == WDSM_RD_THRESHOLDS ||
               r.features == WDSM_RD_LOG || r.features == WDSM_STATUS;
    }
    return false;
}

// Whether a label's geometry can address a drive without LBA: the head register holds 4
// bits, the sector register 8 (sectors count from 1).
bool wd_chs_geometry_ok(const disklabel* lp) {
    // The largest geometry allowed, 16 tracks of 255 sectors, reaches 65536 * 16 * 255 = 267386880
    // sectors, just below the 28-bit LBA limit.
    return lp->d_ntracks >= 1 && lp->d_ntracks <= 16 && lp->d_nsectors >= 1 && lp->d_nsectors <= 255;
}

// Whether the drive can take sectors [blkno, blkno + n): they lie on the disk and within
// what its addressing reaches (28 bits without 48-bit commands, 65536 cylinders of the
// label's geometry without LBA). Beyond that an address would wrap onto other sectors.
bool wd_addressable(const wd_softc* wd, int64_t blkno, int64_t n) {
    // The sum is done in 64 bits, so a block number near the 32-bit limit plus a count cannot wrap
    // and pass the test.
    int64_t limit = wd->sc_capacity;
    if (wd->sc_flags & WDF_LBA48) {
    } else if (wd->sc_flags & WDF_LBA) {
        limit = limit < (int64_t{1} << 28) ? limit : int64_t{1} << 28;
    } else {
        const disklabel* lp = wd->sc_dk.dk_label;
        // With 16 tracks and 63 sectors the reach is 65536 * 16 * 63 = 66060288 sectors. An
        // unusable geometry gives 0, so no sector is addressable.
        int64_t chs = wd_chs_geometry_ok(lp) ? int64_t{65536} * lp->d_ntracks * lp->d_nsectors : 0;
        limit = limit < chs ? limit : chs;
    }
    return blkno >= 0 && blkno + n <= limit;
}

// Tells the holder of a label copy whether the disk was cut to what block numbers reach,
// whatever the label read from the disk says. The checksum follows the flag's word, so a
// sealed label stays sealed. Only the label's first 276 bytes are touched (its short form).
void wd_mark_clipped(disklabel* lp, bool clipped) {
    uint32_t flags = clipped ? lp->d_flags | D_CLIPPED : lp->d_flags & ~D_CLIPPED;
    // The label checksum is an exclusive-or of 16-bit words, so flipping bits in the flags flips
    // the same bits in the sum. Folding both halves of the change into it avoids a new pass over
    // the label; when the flag already agrees, the change is 0 and nothing moves.
    uint32_t changed = flags ^ lp->d_flags;
    lp->d_flags = flags;
    lp->d_checksum = static_cast<uint16_t>(lp->d_checksum ^ changed ^ (changed >> 16));
}

// A missing process or credential counts as not superuser.
bool wd_superuser(proc* p) {
    return p != nullptr && p->p_cred != nullptr && p->p_cred->pc_ucred != nullptr &&
           p->p_cred->pc_ucred->cr_uid == 0;
}

// The error-bit names, bit 0 first, for drives before and from ATA version 4.
constexpr const char* const errstr0_3[8] = {
    "address mark not found", "track 0 not found", "aborted command", "media change requested",
    "id not found", "media changed", "uncorrectable data error", "bad block detected"};
constexpr const char* const errstr4_5[8] = {
    "obsolete (address mark not found)", "no media/write protected", "aborted command",
    "media change requested", "id not found", "media changed", "uncorrectable data error",
    "interface CRC error"};
}  // namespace

int wd_match(device*, cfdata* cf, void* aux) {
    auto* aa = static_cast<ata_attach_args*>(aux);
    if (aa->aa_bus == nullptr || aa->aa_bus->bustype_type != SCSIPI_BUSTYPE_ATA) return 0;
    const int* loc = cf->cf_loc;
    if (loc != nullptr) {
        // LOC_ANY in a locator matches any channel or drive; a fixed number must equal the one
        // offered.
        if (loc[ATACF_CHANNEL] != LOC_ANY && loc[ATACF_CHANNEL] != aa->aa_channel) return 0;
        if (loc[ATACF_DRIVE] != LOC_ANY && loc[ATACF_DRIVE] != aa->aa_drv_data->drive) return 0;
    }
    return 1;
}

// Process context, during configuration.
void wdattach(device* parent, device* self, void* aux) {
    auto* wd = reinterpret_cast<wd_softc*>(self);
    auto* aa = static_cast<ata_attach_args*>(aux);
    callout_init(&wd->sc_restart_ch);
    wd->sc_q.init();
    wd->atabus = aa->aa_bus;
    wd->openings = aa->aa_openings;
    wd->drvp = aa->aa_drv_data;
    wd->sc_parent = parent;
    // The bus layer finds the disk through this pointer; wd_detach clears it again.
    wd->drvp->drv_softc = &wd->sc_dev;
    // Fails only when the bus says to try again, since a drive without IDENTIFY gets invented
    // parameters. Returning here skips disk_attach, and the null dk_label left behind is what the
    // entry points test to refuse the unit.
    if (wd_get_params(wd, CMDF_POLL, &wd->sc_params) != 0) {
        printf("%s: IDENTIFY failed\n", wd->sc_dev.dev_name);
        return;
    }
    char model[41];
    size_t n = 0;
    bool blank = false;
    // Squeezes runs of blanks to one and drops trailing ones, as a blank is written only when
    // another character follows: "AB  12  " becomes "AB 12". The result is never longer than the
    // input.
    for (size_t i = 0; i < sizeof wd->sc_params.atap_model; ++i) {
        char c = static_cast<char>(wd->sc_params.atap_model[i]);
        if (c == '\0') break;
        if (c == ' ') {
            blank = true;
            continue;
        }
        if (blank) {
            model[n++] = ' ';
            blank = false;
        }
        model[n++] = c;
    }
    model[n] = '\0';
    printf(": <%s>\n", model);
    const ata_params& pr = wd->sc_params;
    // The low byte is the drive's largest multiple count; 0 and 1 both mean single sectors. A word
    // of 0x8010 gives 16.
    wd->sc_wdc_bio.multi = (pr.atap_multi & 0xff) > 1 ? pr.atap_multi & 0xff : 1;
    printf("%s: drive supports %d-sector PIO transfers,", wd->sc_dev.dev_name, wd->sc_wdc_bio.multi);
    uint64_t capacity;
    if (pr.atap_cmd2_en & WDC_CMD2_LBA48) wd->sc_flags |= WDF_LBA48;
    if (pr.atap_capabilities1 & WDC_CAP_LBA) wd->sc_flags |= WDF_LBA;
    if (wd->sc_flags & WDF_LBA48) {
        printf(" LBA48 addressing\n");
        // The capacity comes as four 16-bit words, least significant first. This test precedes
        // plain LBA because a drive with 48-bit commands can set both flags, and the older field
        // cannot hold its full size.
        capacity = static_cast<uint64_t>(pr.atap_max_lba[3]) << 48 |
                   static_cast<uint64_t>(pr.atap_max_lba[2]) << 32 |
                   static_cast<uint64_t>(pr.atap_max_lba[1]) << 16 | pr.atap_max_lba[0];
    } else if (wd->sc_flags & WDF_LBA) {
        printf(" LBA addressing\n");
        capacity = static_cast<uint64_t>(pr.atap_capacity[1]) << 16 | pr.atap_capacity[0];
    } else {
        printf(" chs addressing\n");
        // The invented geometry of wd_get_params gives 1024 * 8 * 17 = 139264 sectors.
        capacity = static_cast<uint64_t>(pr.atap_cylinders) * pr.atap_heads * pr.atap_sectors;
    }
    // Block numbers are signed 32-bit: a larger disk is used only up to what they reach.
    constexpr uint64_t max_sectors = 0x7fffffff;
    // 0x7fffffff sectors of 512 bytes is one sector short of 1 TiB. The flag set here is passed on
    // to label readers by wdioctl.
    if (capacity > max_sectors) {
        printf("%s: WARNING: disk larger than block numbers reach, using %u sectors\n",
               wd->sc_dev.dev_name, static_cast<uint32_t>(max_sectors));
        capacity = max_sectors;
        wd->sc_flags |= WDF_CLIPPED;
    }
    // The clip above makes this narrowing lossless and also lets wdstrategy store any accepted
    // block number in a daddr_t.
    wd->sc_capacity = static_cast<uint32_t>(capacity);
    char pbuf[9];
    (void)format_bytes(pbuf, sizeof pbuf, static_cast<uint64_t>(wd->sc_capacity) * 512);
    printf("%s: %s, %d cyl, %d head, %d sec, %d bytes/sect x %u sectors\n", wd->sc_dev.dev_name, pbuf,
           pr.atap_cylinders, pr.atap_heads, pr.atap_sectors, 512, wd->sc_capacity);
    wd->sc_dk.dk_driver = &wddkdriver;
    wd->sc_dk.dk_name = wd->sc_dev.dev_name;
    disk_attach(&wd->sc_dk);
    // The request block points at the live label instead of a copy, so a geometry set later by
    // wdgetdisklabel or wd_setlabel is the one the bus layer sees. It must follow disk_attach, as
    // dk_label is null before that.
    wd->sc_wdc_bio.lp = wd->sc_dk.dk_label;
    wd->sc_sdhook = shutdownhook_establish(wd_shutdown, wd);
    if (wd->sc_sdhook == nullptr)
        printf("%s: WARNING: unable to establish shutdown hook\n", wd->sc_dev.dev_name);
}

// Activation is refused; any other request succeeds with nothing done.
int wd_activate(device*, int act) { return act == DVACT_ACTIVATE ? EOPNOTSUPP : 0; }

int wd_detach(device* self, int) {
    auto* wd = reinterpret_cast<wd_softc*>(self);
    {
        spl_guard s(IPL_BIO);
        // Fails what is still queued. A buffer already handed to the bus is no longer on this
        // queue, as wdstart removes it first.
        while (buf* bp = wd->sc_q.first()) {
            buf_queue_remove(&wd->sc_q, bp);
            wd_finish(bp, EIO);
        }
    }
    int unit = wd->sc_dev.dev_unit;
    for (int part = 0; part < WDMAXPARTITIONS; ++part) {
        // The low three partition bits sit in minor bits 0-2, the unit above them, and the rest of
        // the partition number from bit 19 up. Unit 1, partition 9 gives 8 | 1 | 1 << 19 =
        // 0x80009.
        uint32_t minor = static_cast<uint32_t>(unit) << 3 | (part & 7) | (part >> 3) << 19;
        vdevgone(WD_BLOCK_MAJOR, minor, minor, VBLK);
        vdevgone(WD_CHAR_MAJOR, minor, minor, VCHR);
    }
    // Null when wdattach stopped at IDENTIFY, in which case disk_attach never ran.
    if (wd->sc_dk.dk_label != nullptr) disk_detach(&wd->sc_dk);
    if (wd->sc_sdhook != nullptr) shutdownhook_disestablish(wd->sc_sdhook);
    wd->drvp->drv_softc = nullptr;
    return 0;
}

// Any level; completes bad requests at once.
void wdstrategy(buf* bp) {
    wd_softc* wd = wd_lookup(bp->b_dev);
    // A unit whose IDENTIFY could not run has no disk record.
    if (wd == nullptr || wd->sc_dk.dk_label == nullptr) return wd_finish(bp, ENXIO);
    disklabel* lp = wd->sc_dk.dk_label;
    // Block numbers count DEV_BSIZE units, which are the drive's sectors.
    static_assert(ATA_SECSIZE == DEV_BSIZE);
    // Up to 255 sectors, or 130560 bytes, pass; a larger buffer is refused and not split, so
    // callers must clamp the size first.
    if (bp->b_blkno < 0 || bp->b_bcount < 0 || bp->b_bcount % ATA_SECSIZE != 0 || bp->b_bcount / ATA_SECSIZE > 255)
        return wd_finish(bp, EINVAL);
    // Must precede any use of the partition table, which means nothing until an open has loaded
    // it. wdopen sets the flag ahead of its label read, so that read gets through here.
    if (!(wd->sc_flags & WDF_LOADED)) return wd_finish(bp, EIO);
    if (bp->b_bcount == 0) return wd_finish(bp, 0);
    uint32_t part = wd_part(bp->b_dev);
    int64_t blkno = bp->b_blkno;
    if (part != WD_RAW_PART) {
        // The last argument is true when DIOCWLABEL has enabled label writes or while wd_setlabel
        // is storing a label.
        if (disklabel_bounds_check(bp, lp, (wd->sc_flags & (WDF_WLABEL | WDF_LABELLING)) != 0) <= 0) {
            biodone(bp);
            return;
        }
        blkno += lp->d_partitions[part].p_offset;
    } else {
        // The raw partition ends with the disk, quietly: at the end a read finds nothing and
        // a write no room; one across the end moves what lies before it.
        int64_t on_disk = disk_bytes_on_device(bp, wd->sc_capacity);
        if (on_disk < 0) return wd_finish(bp, EINVAL);
        if (on_disk == 0) return wd_finish(bp, (bp->b_flags & B_READ) ? 0 : ENOSPC);
        bp->b_bcount = static_cast<int32_t>(on_disk);
    }
    // Needed even after the partition check: a label comes from the disk or a caller and may
    // describe partitions beyond what the drive holds or its addressing reaches.
    if (!wd_addressable(wd, blkno, bp->b_bcount / ATA_SECSIZE)) return wd_finish(bp, EIO);
    // The absolute sector goes in a field of its own, so b_blkno stays relative to the partition.
    // __wdstart reads only this one, so it must be set before the buffer is queued.
    bp->b_rawblkno = static_cast<daddr_t>(blkno);
    spl_guard s(IPL_BIO);
    disksort_block(&wd->sc_q, bp);
    wdstart(wd);
}

// IPL_BIO.
void wdstart(wd_softc* wd) {
    // Each buffer started takes one opening, and wddone gives it back. With none free the buffer
    // waits in the queue until wddone calls here again.
    while (wd->openings > 0) {
        buf* bp = wd->sc_q.first();
        if (bp == nullptr) return;
        buf_queue_remove(&wd->sc_q, bp);
        --wd->openings;
        // Cleared here and not in __wdstart, since retries re-enter there and must keep their
        // count.
        wd->retries = 0;
        __wdstart(wd, bp);
    }
}

// IPL_BIO.
void __wdstart(wd_softc* wd, buf* bp) {
    ata_bio_request& r = wd->sc_wdc_bio;
    // The request is rebuilt from the buffer every time, so a retry starts again at the first
    // sector.
    r.blkno = bp->b_rawblkno;
    r.blkdone = 0;
    wd->sc_bp = bp;
    // A plain assignment, which also drops flags left from the last request. Once more than 3
    // retries have been made, transfers go one sector at a time, in case multi-sector transfers
    // are what fails.
    r.flags = (r.multi == 1 || wd->retries > 3) ? ABIO_SINGLE : 0;
    if (wd->sc_flags & WDF_LBA48) r.flags |= ABIO_LBA48;
    if (wd->sc_flags & WDF_LBA) r.flags |= ABIO_LBA;
    if (bp->b_flags & B_READ) r.flags |= ABIO_READ;
    r.bcount = bp->b_bcount;
    r.databuf = bp->b_data;
    disk_busy(&wd->sc_dk);
    switch (wd->atabus->ata_bio(wd->drvp, &r)) {
    // Nothing more to do in either case: wddone finishes the buffer, whether the transfer is over
    // or still running.
    case ATA_R_COMPLETE:
    case ATA_R_QUEUED:
        return;
    case ATA_R_AGAIN:
        // The bus could not take the request now. The same buffer is offered again in one second,
        // with its opening still held and no retry counted.
        callout_reset(&wd->sc_restart_ch, hz, wdrestart, wd);
        return;
    default:
        panic("__wdstart: bad return code from ata_bio()");
    }
}

void wdrestart(void* v) {
    auto* wd = static_cast<wd_softc*>(v);
    spl_guard s(IPL_BIO);
    // Resumes the current buffer directly. Going through wdstart would take another buffer and a
    // second opening.
    __wdstart(wd, wd->sc_bp);
}

// IPL_BIO, from the controller.
void wddone(device* self) {
    auto* wd = reinterpret_cast<wd_softc*>(self);
    buf* bp = wd->sc_bp;
    // No current buffer means a polled dump transfer: wddump clears sc_bp and reads the result
    // itself.
    if (bp == nullptr) return;
    ata_bio_request& r = wd->sc_wdc_bio;
    // The request's count now holds what was not moved, so the busy statistics below are charged
    // with b_bcount - b_resid.
    bp->b_resid = r.bcount;
    const char* what = nullptr;
    switch (r.error) {
    case ABE_ERROR:
        // An error register that holds bits, none of them fatal, counts as success. A register of
        // 0 gives no such assurance and is treated as an error.
        if (r.r_error != 0 && !(r.r_error & WDCE_FATAL_MASK)) goto noerror;
        what = "error";
        break;
    case ABE_FAULT: what = "device fault"; break;
    case ABE_DMA: what = "DMA error"; break;
    case ABE_TIMEOUT: what = "device timeout"; break;
    // With the device gone, a reset or retry is pointless, so the buffer fails at once.
    case ABE_NODEV:
        bp->b_error = EIO;
        bp->b_flags |= B_ERROR;
        goto done;
    case ABE_NONE:
    noerror:
        // The data is good, but it took a correction or at least one retry.
        if ((r.flags & ABIO_CORR) || wd->retries > 0) printf("%s: soft error (corrected)\n", wd->sc_dev.dev_name);
        goto done;
    }
    // Reset first, so that the retry does not meet the state the failed command left behind.
    wd->atabus->ata_reset_channel(wd->drvp);
    diskerr(bp, "wd", what, -1, r.blkdone, wd->sc_dk.dk_label);
    printf(wd->retries < WDIORETRIES ? ", retrying\n" : "\n");
    if (r.error == ABE_ERROR) wdperror(wd);
    if (wd->retries < WDIORETRIES) {
        ++wd->retries;
        // Half a second later the same buffer is tried again. sc_bp and the opening stay held, so
        // it keeps its turn ahead of the queue.
        callout_reset(&wd->sc_restart_ch, hz / 2, wdrestart, wd);
        return;
    }
    bp->b_error = EIO;
    bp->b_flags |= B_ERROR;
done:
    disk_unbusy(&wd->sc_dk, bp->b_bcount - bp->b_resid);
    // Let go of the buffer before biodone, after which it belongs to its owner. The opening is
    // returned only afterwards, so with a single opening a strategy call made from biodone just
    // queues, and the wdstart below picks it up.
    wd->sc_bp = nullptr;
    biodone(bp);
    ++wd->openings;
    wdstart(wd);
}

void wdperror(const wd_softc* wd) {
    // The tables differ in the meaning of some bits: 0x84 prints "aborted command, interface CRC
    // error" from version 4 on, and "aborted command, bad block detected" before. Drives without
    // IDENTIFY have version -1 and use the older names.
    const char* const* errstr = wd->drvp->ata_vers >= 4 ? errstr4_5 : errstr0_3;
    uint8_t errno_ = wd->sc_wdc_bio.r_error;
    printf("%s: (", wd->sc_dev.dev_name);
    if (errno_ == 0) printf("error not notified");
    const char* sep = "";
    for (int i = 0; i < 8; ++i) {
        if (errno_ & (1 << i)) {
            printf("%s%s", sep, errstr[i]);
            sep = ", ";
        }
    }
    printf(")\n");
}

int wdread(dev_t dev, uio* uio, int) { return physio(wdstrategy, nullptr, dev, B_READ, physio_clamp_size, uio); }
int wdwrite(dev_t dev, uio* uio, int) { return physio(wdstrategy, nullptr, dev, 0, physio_clamp_size, uio); }

// A nonzero result means the lock is not held: the caller returns the error and must not call
// wdunlock.
int wdlock(wd_softc* wd) {
    return disk_flag_lock(&wd->sc_flags, WDF_LOCKED, WDF_WANTED, wd, "wdlck");
}

void wdunlock(wd_softc* wd) {
    disk_flag_unlock(&wd->sc_flags, WDF_LOCKED, WDF_WANTED, wd);
}

// Process context; may sleep.
int wdopen(dev_t dev, int, int fmt, proc*) {
    wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr || wd->sc_dk.dk_label == nullptr) return ENXIO;
    // The first open takes a reference on the bus. The last wdclose drops it, or the end of this
    // function if the open fails and nothing else is open.
    if (wd->sc_dk.dk_openmask == 0) {
        int error = wd->atabus->ata_addref(wd->drvp);
        if (error != 0) return error;
    }
    int error = wdlock(wd);
    if (error == 0) {
        uint32_t part = wd_part(dev);
        // Other partitions are open but the label is no longer loaded. Reloading could move
        // partitions under their users, so opens fail until all are closed.
        if (wd->sc_dk.dk_openmask != 0 && !(wd->sc_flags & WDF_LOADED)) {
            error = EIO;
        } else {
            if (!(wd->sc_flags & WDF_LOADED)) {
                // Set before the label is read, because wdstrategy turns away the label read
                // itself without it.
                wd->sc_flags |= WDF_LOADED;
                (void)wd_get_params(wd, CMDF_WAIT, &wd->sc_params);
                wdgetdisklabel(wd);
            }
            const disklabel* lp = wd->sc_dk.dk_label;
            // The raw partition opens whatever the label says; otherwise a disk without a valid
            // label could never be given one.
            if (part != WD_RAW_PART &&
                (part >= lp->d_npartitions || lp->d_partitions[part].p_fstype == FS_UNUSED)) {
                error = ENXIO;
            } else {
                // Character and block opens have separate masks, so closing one kind leaves the
                // partition open for the other. dk_openmask is their union.
                if (fmt == S_IFCHR) wd->sc_dk.dk_copenmask |= 1 << part;
                else wd->sc_dk.dk_bopenmask |= 1 << part;
                wd->sc_dk.dk_openmask = wd->sc_dk.dk_copenmask | wd->sc_dk.dk_bopenmask;
            }
        }
        wdunlock(wd);
    }
    if (error != 0 && wd->sc_dk.dk_openmask == 0) wd->atabus->ata_delref(wd->drvp);
    return error;
}

int wdclose(dev_t dev, int, int fmt, proc*) {
    wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr) return ENXIO;
    int error = wdlock(wd);
    if (error != 0) return error;
    uint32_t part = wd_part(dev);
    // The masks hold one bit per partition and not a count, so one close ends all opens of that
    // kind.
    if (fmt == S_IFCHR) wd->sc_dk.dk_copenmask &= ~(1 << part);
    else wd->sc_dk.dk_bopenmask &= ~(1 << part);
    wd->sc_dk.dk_openmask = wd->sc_dk.dk_copenmask | wd->sc_dk.dk_bopenmask;
    if (wd->sc_dk.dk_openmask == 0) {
        // On the last close the drive's cache is flushed while the bus reference is still held, as
        // the flush is a command on that bus.
        wd_flushcache(wd, CMDF_WAIT);
        // Forgetting the label makes the next open read it again, unless DIOCKLABEL asked to keep
        // it.
        if (!(wd->sc_flags & WDF_KLABEL)) wd->sc_flags &= ~WDF_LOADED;
        wd->atabus->ata_delref(wd->drvp);
    }
    wdunlock(wd);
    return 0;
}

void wdgetdefaultlabel(wd_softc* wd, disklabel* lp) {
    memset(lp, 0, sizeof *lp);
    const ata_params& pr = wd->sc_params;
    lp->d_secsize = ATA_SECSIZE;
    lp->d_ntracks = pr.atap_heads;
    lp->d_nsectors = pr.atap_sectors;
    lp->d_ncylinders = pr.atap_cylinders;
    lp->d_secpercyl = lp->d_ntracks * lp->d_nsectors;
    // Six bytes take in the terminating zero, so this matches the invented name of wd_get_params
    // and not a model padded with blanks.
    lp->d_type = (memcmp(pr.atap_model, "ST506", 6) == 0) ? 6 : 5;
    memcpy(lp->d_typename, pr.atap_model, sizeof lp->d_typename);
    strncpy(lp->d_packname, "fictitious", sizeof lp->d_packname);
    lp->d_secperunit = wd->sc_capacity;
    lp->d_rpm = 3600;
    lp->d_interleave = 1;
    lp->d_flags = 0;
    lp->d_partitions[WD_RAW_PART].p_offset = 0;
    lp->d_partitions[WD_RAW_PART].p_size = lp->d_secperunit;
    lp->d_partitions[WD_RAW_PART].p_fstype = FS_UNUSED;
    lp->d_npartitions = WD_RAW_PART + 1;
    lp->d_magic = lp->d_magic2 = DISKMAGIC;
    // Comes last, since the sum covers the fields set above, and d_checksum itself is still 0 from
    // the memset.
    lp->d_checksum = disklabel_checksum(lp);
}

// Process context; sleeps in the label reads.
void wdgetdisklabel(wd_softc* wd) {
    disklabel* lp = wd->sc_dk.dk_label;
    memset(wd->sc_dk.dk_cpulabel, 0, sizeof(cpu_disklabel));
    // Gives the read below a usable geometry and raw partition, and something to fall back on if
    // no label is found.
    wdgetdefaultlabel(wd, lp);
    // Empties the bad-sector list, so that the label is not read through entries of an earlier
    // label.
    wd->sc_wdc_bio.badsect[0] = -1;
    // Makes a drive that is already set up go through it again, since its programmed geometry may
    // no longer match the label. A drive not past RECAL has its set-up still ahead.
    auto force_setup = [&] {
        if (wd->drvp->state > RECAL) wd->drvp->drive_flags |= DRV_RESET;
    };
    force_setup();
    const char* errstring = disklabel_read(wd_rawdev(wd), wdstrategy, lp, wd->sc_dk.dk_cpulabel);
    if (errstring != nullptr) {
        // The set-up programs the geometry of the label as the first attempt left it.
        force_setup();
        errstring = disklabel_read(wd_rawdev(wd), wdstrategy, lp, wd->sc_dk.dk_cpulabel);
    }
    if (errstring == nullptr && !(wd->sc_flags & WDF_LBA) && !wd_chs_geometry_ok(lp)) {
        // Every transfer of this drive is addressed by the label's geometry.
        errstring = "disk label corrupted";
        // Falls back to the drive's own geometry, because wd_addressable would refuse every sector
        // under the label's.
        wdgetdefaultlabel(wd, lp);
    }
    if (errstring != nullptr) {
        printf("%s: %s\n", wd->sc_dev.dev_name, errstring);
        return;
    }
    force_setup();
    if (lp->d_flags & D_BADSECT) bad144intern(wd);
}

// The bad-sector table: {cylinder, track << 8 | sector} entries, ended by cylinder 0xffff.
void bad144intern(wd_softc* wd) {
    const uint8_t* bt = wd->sc_dk.dk_cpulabel->bad;
    const disklabel* lp = wd->sc_dk.dk_label;
    constexpr int table_offset = 8;        // serial number and two flag words first
    int i = 0;
    // 126 entries of 4 bytes after the 8-byte head make 512 bytes, the size of one sector.
    for (; i < 126; ++i) {
        uint16_t cyl, trksec;
        memcpy(&cyl, bt + table_offset + 4 * i, 2);
        memcpy(&trksec, bt + table_offset + 4 * i + 2, 2);
        if (cyl == 0xffff) break;
        // With 8 tracks of 17 sectors, so 136 per cylinder, cylinder 2 and track word 0x0304 give
        // 2 * 136 + 3 * 17 + 4 = 327.
        wd->sc_wdc_bio.badsect[i] = static_cast<int32_t>(cyl * lp->d_secpercyl + (trksec >> 8) * lp->d_nsectors +
                                                         (trksec & 0xff));
    }
    // -1 marks unused slots, and filling all of them also removes entries of a longer earlier
    // table.
    for (; i < NBADSECT; ++i) wd->sc_wdc_bio.badsect[i] = -1;
}

// Returns 1 only when the bus asks to try again. A drive that rejects IDENTIFY still counts as
// success, with the parameters made up below.
int wd_get_params(wd_softc* wd, uint16_t flags, ata_params* params) {
    switch (wd->atabus->ata_get_params(wd->drvp, flags, params)) {
    case GP_AGAIN:
        return 1;
    case GP_ERR:
        // No IDENTIFY: an old drive with invented parameters.
        memset(params, 0, sizeof *params);
        memcpy(params->atap_model, "ST506", 5);
        params->atap_config = 0x0040;
        params->atap_cylinders = 1024;
        params->atap_heads = 8;
        params->atap_sectors = 17;
        params->atap_multi = 1;
        // No LBA, so the drive is addressed by the geometry above, which wd_chs_geometry_ok
        // accepts.
        params->atap_capabilities1 = params->atap_capabilities2 = 0;
        // Below every real version, so wd_flushcache sends nothing and wdperror takes the older
        // names.
        wd->drvp->ata_vers = -1;
        return 0;
    case GP_OK:
        return 0;
    default:
        panic("wd_get_params: bad return code from ata_get_params");
    }
}

// FLUSH CACHE whenever the drive says it has the command.
void wd_flushcache(wd_softc* wd, uint16_t flags) {
    const ata_params& pr = wd->sc_params;
    // The command-set word counts only when its validity bits hold the expected pattern; a drive
    // that never filled it in cannot claim the command by chance.
    bool supported = (pr.atap_cmd_set2 & WDC_CMD2_VALID_MASK) == WDC_CMD2_VALID &&
                     (pr.atap_cmd_set2 & WDC_CMD2_FLUSH);
    // A drive of version 4 or later gets the command even when it does not list it; only older
    // drives are skipped.
    if (!supported && wd->drvp->ata_vers < 4) return;
    wdc_command cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.r_command = WDCC_FLUSHCACHE;
    cmd.r_st_bmask = WDCS_DRDY;
    cmd.r_st_pmask = WDCS_DRDY;
    cmd.flags = flags;
    // Milliseconds: a full cache can take many seconds to reach the disk.
    cmd.timeout = 30000;
    if (wd->atabus->ata_exec_command(wd->drvp, &cmd) != ATA_R_COMPLETE) {
        printf("%s: flush cache command didn't complete\n", wd->sc_dev.dev_name);
        return;
    }
    // Failures are only printed, so a close or shutdown goes on regardless.
    if (cmd.flags & CMDF_TIMEOUT) printf("%s: flush cache command timeout\n", wd->sc_dev.dev_name);
    if (cmd.flags & CMDF_DF) printf("%s: flush cache command: drive fault\n", wd->sc_dev.dev_name);
}

// Polls for completion, where wdclose sleeps.
void wd_shutdown(void* arg) { wd_flushcache(static_cast<wd_softc*>(arg), CMDF_POLL); }

int wdsize(dev_t dev) {
    wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr) return -1;
    uint32_t part = wd_part(dev);
    // The size comes from the label, so a partition that is not open is opened for the moment,
    // which loads the label, and closed again. A unit without a disk record fails in wdopen,
    // before dk_label is used.
    bool open_here = !(wd->sc_dk.dk_openmask & (1 << part));
    if (open_here && wdopen(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    const disklabel* lp = wd->sc_dk.dk_label;
    int size = -1;
    // Only a swap partition has a size here; any other gives -1.
    if (part < lp->d_npartitions && lp->d_partitions[part].p_fstype == FS_SWAP)
        size = static_cast<int>(lp->d_partitions[part].p_size * (ATA_SECSIZE / DEV_BSIZE));
    if (open_here && wdclose(dev, 0, S_IFBLK, nullptr) != 0) return -1;
    return size;
}

// While the system stops: polled transfers of at most the multiple count each.
int wddump(dev_t dev, daddr_t blkno, void* va, uint32_t size) {
    if (wddoingadump) return EFAULT;
    wddoingadump = 1;
    auto fail = [](int e) {
        wddoingadump = 0;
        return e;
    };
    wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr || wd->sc_dk.dk_label == nullptr) return fail(ENXIO);
    // The drive must have finished its set-up before the system stopped.
    if (wd->drvp->state < READY) return fail(ENXIO);
    const disklabel* lp = wd->sc_dk.dk_label;
    if (size % ATA_SECSIZE != 0) return fail(EFAULT);
    int64_t nblks = size / ATA_SECSIZE;
    int64_t blk = blkno;
    uint32_t part = wd_part(dev);
    if (blk < 0 || blk + nblks > lp->d_partitions[part].p_size) return fail(EINVAL);
    blk += lp->d_partitions[part].p_offset;
    if (!wd_addressable(wd, blk, nblks)) return fail(EIO);
    // Only the first call takes over the multiple count and sends the drive back through reset, as
    // the crash may have cut a command short. Later calls carry on from there.
    static bool first = true;
    if (first) {
        first = false;
        wddumpmulti = wd->sc_wdc_bio.multi;
        wd->drvp->state = RESET;
    }
    char* addr = static_cast<char*>(va);
    ata_bio_request& r = wd->sc_wdc_bio;
    while (nblks > 0) {
        // With a multiple count of 16, 20 sectors go as 16 and then 4.
        int chunk = static_cast<int>(nblks < wddumpmulti ? nblks : wddumpmulti);
        // Tells wddone to leave the completion alone.
        wd->sc_bp = nullptr;
        r.blkno = static_cast<int32_t>(blk);
        r.flags = ABIO_POLL | ABIO_DUMP;
        if (wddumpmulti == 1) r.flags |= ABIO_SINGLE;
        if (wd->sc_flags & WDF_LBA48) r.flags |= ABIO_LBA48;
        if (wd->sc_flags & WDF_LBA) r.flags |= ABIO_LBA;
        r.bcount = chunk * ATA_SECSIZE;
        r.databuf = addr;
        switch (wd->atabus->ata_bio(wd->drvp, &r)) {
        // A polled request must be finished on return; nothing would ever complete a queued one
        // now.
        case ATA_R_QUEUED: panic("wddump: polled command has been queued");
        case ATA_R_AGAIN: panic("wddump: try again");
        default: break;
        }
        bool failed = true;
        switch (r.error) {
        case ABE_NONE: failed = false; break;
        case ABE_ERROR: printf("wddump: "); wdperror(wd); break;
        case ABE_FAULT: printf("wddump: drive fault"); break;
        case ABE_DMA: printf("wddump: DMA error"); break;
        case ABE_TIMEOUT: printf("wddump: device timed out"); break;
        default: panic("wddump: unknown error type");
        }
        if (failed) {
            // The first failure switches to single sectors and repeats the same chunk, since blk,
            // addr and nblks have not moved yet. A failure with single sectors ends the dump.
            if (wddumpmulti != 1) {
                wddumpmulti = 1;
                printf(", retrying\n");
                continue;
            }
            printf("\n");
            return fail(EIO);
        }
        blk += chunk;
        addr += chunk * ATA_SECSIZE;
        nblks -= chunk;
    }
    wddoingadump = 0;
    return 0;
}

// Strategy routine of the pass-through, called by physio or directly by wd_passthrough. It sleeps
// until the command ends and leaves the outcome in the request copy.
void wd_user_strat(buf* bp) {
    wd_ioctl* wi = wd_ioctl_find(bp);
    if (wi == nullptr) {
        printf("user_strat: No ioctl\n");
        bp->b_error = EINVAL;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return;
    }
    wd_softc* wd = wi->wi_softc;
    ata_ioc_request& req = wi->wi_atareq;
    auto fail = [&](int e) {
        bp->b_error = e;
        bp->b_flags |= B_ERROR;
        biodone(bp);
    };
    // physio may cut a long transfer into pieces, but a drive command cannot be cut, so anything
    // short of the full length is refused.
    if (static_cast<uint32_t>(bp->b_bcount) != req.datalen) {
        printf("physio split wd ioctl request... cannot proceed\n");
        return fail(EIO);
    }
    if (bp->b_bcount % ATA_SECSIZE != 0 || bp->b_bcount / ATA_SECSIZE > 255 || req.timeout == 0)
        return fail(EINVAL);
    wdc_command cmd;
    memset(&cmd, 0, sizeof cmd);
    if (req.flags & ATARF_READ) cmd.flags |= CMDF_READ;
    else if (req.flags & ATARF_WRITE) cmd.flags |= CMDF_WRITE;
    if (req.flags & ATARF_READREG) cmd.flags |= CMDF_READREG;
    cmd.flags |= CMDF_WAIT;
    // The caller's milliseconds, kept within what the waits can count.
    cmd.timeout = static_cast<int>(req.timeout > 0x7fffffffu / 10 ? 0x7fffffffu / 10 : req.timeout);
    cmd.r_command = req.command;
    // Only the four head bits are taken from the caller; the upper bits of that register select
    // the drive and addressing mode.
    cmd.r_head = req.head & 0x0f;
    cmd.r_cyl = req.cylinder;
    cmd.r_sector = req.sec_num;
    cmd.r_count = req.sec_count;
    // The features value travels in r_precomp, as both names stand for one register.
    cmd.r_precomp = req.features;
    cmd.r_st_bmask = WDCS_DRDY;
    cmd.r_st_pmask = WDCS_DRDY;
    cmd.data = bp->b_data;
    cmd.bcount = bp->b_bcount;
    if (wd->atabus->ata_exec_command(wd->drvp, &cmd) != ATA_R_COMPLETE) {
        req.retsts = ATARS_ERROR;
        bp->b_flags |= B_ERROR;
        biodone(bp);
        return;
    }
    // The drive's own error comes first, then device fault, then timeout. In these cases the
    // buffer completes without B_ERROR: the ioctl succeeds and the caller must look at retsts.
    if (cmd.flags & CMDF_ERROR) {
        req.retsts = ATARS_ERROR;
        req.error = cmd.r_error;
    } else if (cmd.flags & CMDF_DF) {
        req.retsts = ATARS_DF;
    } else if (cmd.flags & CMDF_TIMEOUT) {
        req.retsts = ATARS_TIMEOUT;
    } else {
        req.retsts = ATARS_OK;
        // On request, the registers as the command left them replace the caller's inputs.
        if (req.flags & ATARF_READREG) {
            req.head = cmd.r_head;
            req.cylinder = cmd.r_cyl;
            req.sec_num = cmd.r_sector;
            req.sec_count = cmd.r_count;
            req.features = cmd.r_precomp;
            req.error = cmd.r_error;
        }
    }
    biodone(bp);
}

namespace {
void wd_defaultlabel_of(void* sc, disklabel* lp) { wdgetdefaultlabel(static_cast<wd_softc*>(sc), lp); }

// Installs a label in memory and, with write, on the disk. If only the disk write fails, the error
// is returned but the new label stays in force.
int wd_setlabel(void* sc, dev_t dev, const disklabel* nlp, bool write) {
    auto* wd = static_cast<wd_softc*>(sc);
    // Transfers are sized by the drive's sectors, and without LBA placed by the geometry.
    if (nlp->d_secsize != ATA_SECSIZE || (!(wd->sc_flags & WDF_LBA) && !wd_chs_geometry_ok(nlp))) return EINVAL;
    int error = wdlock(wd);
    if (error != 0) return error;
    // Lets wdstrategy accept the write over the label area. The wdlock held here keeps opens and
    // closes out meanwhile.
    wd->sc_flags |= WDF_LABELLING;
    disklabel copy = *nlp;
    error = disklabel_set(wd->sc_dk.dk_label, &copy, 0, wd->sc_dk.dk_cpulabel);
    if (error == 0) {
        // The drive must be set up again with the new geometry before its next transfer, including
        // the label write below.
        if (wd->drvp->state > RECAL) wd->drvp->drive_flags |= DRV_RESET;
        if (write)
            error = disklabel_write(dev_make(dev_major(dev), (dev_minor(dev) & ~7u) | WD_RAW_PART), wdstrategy,
                                    wd->sc_dk.dk_label, wd->sc_dk.dk_cpulabel);
    }
    wd->sc_flags &= ~WDF_LABELLING;
    wdunlock(wd);
    return error;
}

constexpr disk_label_ops wd_label_ops = {.defaultlabel = wd_defaultlabel_of, .setlabel = wd_setlabel};

int wd_passthrough(wd_softc* wd, dev_t dev, ata_ioc_request* atareq, int flag, proc* p) {
    // Write access or the superuser may send any command; other callers are held to the list in
    // wd_readonly_command.
    if (!(flag & FWRITE) && !wd_superuser(p) && !wd_readonly_command(*atareq)) return EBADF;
    wd_ioctl* wi = wd_ioctl_get(wd);
    wi->wi_atareq = *atareq;
    int error;
    // Data moves only with both a length and a direction. A length without a direction takes the
    // other branch and ends in EIO, because its buffer count of 0 differs from datalen.
    if (atareq->datalen != 0 && (atareq->flags & (ATARF_READ | ATARF_WRITE))) {
        wi->wi_iov.iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(atareq->databuf));
        wi->wi_iov.iov_len = atareq->datalen;
        wi->wi_uio.uio_iov = &wi->wi_iov;
        wi->wi_uio.uio_iovcnt = 1;
        wi->wi_uio.uio_resid = atareq->datalen;
        wi->wi_uio.uio_offset = 0;
        wi->wi_uio.uio_segflg = UIO_USERSPACE;
        wi->wi_uio.uio_rw = (atareq->flags & ATARF_READ) ? UIO_READ : UIO_WRITE;
        wi->wi_uio.uio_procp = p;
        // Passing the embedded buffer, and not null as wdread does, is what lets wd_user_strat
        // find this request.
        error = physio(wd_user_strat, &wi->wi_bp, dev, (atareq->flags & ATARF_READ) ? static_cast<int>(B_READ) : 0,
                       physio_clamp_size, &wi->wi_uio);
    } else {
        wi->wi_bp.b_flags = 0;
        wi->wi_bp.b_data = nullptr;
        wi->wi_bp.b_bcount = 0;
        wi->wi_bp.b_dev = 0;
        wi->wi_bp.b_proc = p;
        wd_user_strat(&wi->wi_bp);
        error = wi->wi_bp.b_error;
    }
    *atareq = wi->wi_atareq;
    // Only after the results are copied back, since they live in the record.
    wd_ioctl_free(wi);
    return error;
}
}  // namespace

// Process context.
int wdioctl(dev_t dev, uint32_t cmd, void* data, int flag, proc* p) {
    wd_softc* wd = wd_lookup(dev);
    if (wd == nullptr || wd->sc_dk.dk_label == nullptr) return ENXIO;
    if (!(wd->sc_flags & WDF_LOADED)) return EIO;
    // The shared label code goes first; EPASSTHROUGH means the command is not one of its own and
    // falls to the switch below.
    int error = disk_label_ioctl(&wd->sc_dk, dev, cmd, data, flag, wd_part(dev), wd_label_ops, wd);
    // Only the copy handed to the caller is marked; the label in memory keeps its flags.
    if (error == 0 && (cmd == DIOCGDINFO || cmd == ODIOCGDINFO))
        wd_mark_clipped(static_cast<disklabel*>(data), wd->sc_flags & WDF_CLIPPED);
    if (error != EPASSTHROUGH) return error;
    switch (cmd) {
    case DIOCWLABEL:
        if (!(flag & FWRITE)) return EBADF;
        if (*static_cast<int*>(data)) wd->sc_flags |= WDF_WLABEL;
        else wd->sc_flags &= ~WDF_WLABEL;
        return 0;
    case DIOCKLABEL:
        if (*static_cast<int*>(data)) wd->sc_flags |= WDF_KLABEL;
        else wd->sc_flags &= ~WDF_KLABEL;
        return 0;
    case DIOCSBAD:
        if (!(flag & FWRITE)) return EBADF;
        // The new table takes effect at once through bad144intern; this changes the copy in memory
        // and writes nothing to the disk.
        memcpy(wd->sc_dk.dk_cpulabel->bad, data, sizeof wd->sc_dk.dk_cpulabel->bad);
        wd->sc_dk.dk_label->d_flags |= D_BADSECT;
        bad144intern(wd);
        return 0;
    case ATAIOC_COMMAND:
        return wd_passthrough(wd, dev, static_cast<ata_ioc_request*>(data), flag, p);
    }
    return ENOTTY;
}
