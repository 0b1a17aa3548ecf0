// Disk labels on PC disks: the partition table of sector 0, the label in sector 1 of the
// native slice (or of the disk), the bad-sector table on the last track, label installation
// and writing, and the bounds check of each transfer.
//
// Rules:
// - Everything read off the disk is checked before it is used: the partition count before
//   any partition is read, the sector size and geometry before they size or place a
//   transfer. The caller's sector size is the drive's; a label never changes it.
#include "arch/i386/disklabel.h"

#include "conf/conf.h"
#include "core/disk.h"
#include "core/lib/libkern.h"
#include "sys/errno.h"

namespace {

constexpr uint32_t DEFAULT_SECPERUNIT = 0x1fffffff;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }

// The start cylinder of a partition-table entry.
uint32_t dos_start_cylinder(const dos_partition* dp) {
    return ((dp->dp_ssect & 0xc0u) << 2) + dp->dp_scyl;
}

// The cylinder of the label sector when no slice says otherwise; no geometry means 0.
int32_t default_label_cylinder(const disklabel* lp) {
    return lp->d_secpercyl != 0 ? static_cast<int32_t>(1 / lp->d_secpercyl) : 0;
}

// One synchronous transfer of the scratch buffer.
int transfer(buf* bp, disk_strategy_fn strat, dev_t dev, daddr_t blkno, int32_t cyl,
             bool read) {
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_resid = cyl;
    bp->b_flags &= ~(B_READ | B_DONE | B_ERROR);
    if (read) bp->b_flags |= B_READ;
    bp->b_error = 0;
    strat(bp);
    return biowait(bp);
}

void release(buf* bp) {
    bp->b_flags |= B_INVAL;
    brelse(bp);
}

// The offset of the first valid label in a sector of `len` bytes, or -1.
long find_label(const uint8_t* data, uint32_t len) {
    for (uint32_t off = 0; off + sizeof(disklabel) <= len; off += 4) {
        const uint8_t* p = data + off;
        if (get32(p) != DISKMAGIC || get32(p + offsetof(disklabel, d_magic2)) != DISKMAGIC)
            continue;
        disklabel l;
        memcpy(&l, p, sizeof l);
        if (l.d_npartitions <= MAXPARTITIONS && disklabel_checksum(&l) == 0)
            return static_cast<long>(off);
    }
    return -1;
}

// Whether a label found on a disk of `secsize`-byte sectors and `sectors` sectors may be
// installed. Drivers size and place their transfers by its sector size, which must be the
// drive's; a bad-sector table and its spares lie on the last track, which must be a track
// of the disk.
bool label_usable(const disklabel& l, uint32_t secsize, uint32_t sectors) {
    if (l.d_secsize != secsize) return false;
    if ((l.d_flags & D_BADSECT) && (l.d_nsectors == 0 || l.d_nsectors > l.d_secperunit || l.d_secperunit > sectors))
        return false;
    return true;
}

}  // namespace

const dos_partition* disklabel_mbr_scan(cpu_disklabel* osdep, const buf* bp) {
    const auto* data = reinterpret_cast<const uint8_t*>(bp->b_data);
    if (get16(data + 510) != DOSMBR_SIGNATURE) return DOS_NO_MBR;
    memcpy(osdep->dosparts, data + DOSPARTOFF, sizeof osdep->dosparts);
    for (const dos_partition& dp : osdep->dosparts)
        if (dp.dp_typ == DOSPTYP_NATIVE) return &dp;
    return nullptr;
}

const char* disklabel_read(dev_t dev, disk_strategy_fn strat, disklabel* lp,
                           cpu_disklabel* osdep) {
    if (lp->d_secsize == 0) lp->d_secsize = 512;
    if (lp->d_secperunit == 0) lp->d_secperunit = DEFAULT_SECPERUNIT;
    lp->d_npartitions = 4;
    for (int i = 0; i < 3; ++i) lp->d_partitions[i].p_size = lp->d_partitions[i].p_offset = 0;
    if (lp->d_partitions[3].p_size == 0) lp->d_partitions[3].p_size = DEFAULT_SECPERUNIT;
    lp->d_partitions[3].p_offset = 0;

    // The drive's sector size and size: the scratch buffer's size and every transfer's below.
    const uint32_t secsize = lp->d_secsize, sectors = lp->d_secperunit;
    buf* bp = geteblk(static_cast<int>(secsize));
    bp->b_bcount = static_cast<int32_t>(secsize);
    int32_t cyl = default_label_cylinder(lp);
    uint32_t slice = 0;
    const char* msg = nullptr;

    if (osdep != nullptr) {
        if (transfer(bp, strat, dev, 0, 0, true) != 0) {
            release(bp);
            return "dos partition I/O error";
        }
        const dos_partition* native = disklabel_mbr_scan(osdep, bp);
        if (native != DOS_NO_MBR) {
            for (int i = 0; i < 4; ++i) {
                const dos_partition& dp = osdep->dosparts[i];
                partition& pp = lp->d_partitions[4 + i];
                pp.p_offset = dp.dp_start;
                pp.p_size = dp.dp_size;
                switch (dp.dp_typ) {
                case 0x01: case 0x04: case 0x06: case 0x0b: case 0x0c: case 0x0e:
                    pp.p_fstype = FS_MSDOS;
                    break;
                case 0x83: pp.p_fstype = FS_EX2FS; break;
                case 0x07: pp.p_fstype = FS_NTFS; break;
                default: break;
                }
            }
            if (native != nullptr) {
                slice = native->dp_start;
                cyl = static_cast<int32_t>(dos_start_cylinder(native));
                lp->d_partitions[RAW_PART].p_size = native->dp_size;
                lp->d_partitions[RAW_PART].p_offset = native->dp_start;
            }
            lp->d_npartitions = 8;
        }
    }

    if (transfer(bp, strat, dev, static_cast<daddr_t>(slice + LABELSECTOR), cyl, true) != 0) {
        release(bp);
        return "disk label I/O error";
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bp->b_data);
    bool found = false;
    for (uint32_t off = 0; off + sizeof(disklabel) <= secsize; off += 4) {
        const uint8_t* p = data + off;
        if (get32(p) != DISKMAGIC || get32(p + offsetof(disklabel, d_magic2)) != DISKMAGIC) {
            if (msg == nullptr) msg = "no disk label";
            continue;
        }
        disklabel l;
        memcpy(&l, p, sizeof l);
        // The count is refused before the checksum reads a single partition entry.
        if (l.d_npartitions > MAXPARTITIONS || disklabel_checksum(&l) != 0 || !label_usable(l, secsize, sectors)) {
            msg = "disk label corrupted";
            continue;
        }
        *lp = l;
        msg = nullptr;
        found = true;
        break;
    }
    if (!found) {
        release(bp);
        return msg != nullptr ? msg : "no disk label";
    }

    if (osdep != nullptr && (lp->d_flags & D_BADSECT)) {
        uint32_t i = 0;
        do {
            uint32_t sector = lp->d_secperunit - lp->d_nsectors + i;
            daddr_t blk = static_cast<daddr_t>(secsize > 512 ? sector * (secsize / 512) : sector / (512 / secsize));
            bp->b_bcount = static_cast<int32_t>(secsize);
            int32_t lastcyl = static_cast<int32_t>(lp->d_ncylinders) - 1;
            if (transfer(bp, strat, dev, blk, lastcyl, true) != 0) {
                msg = "bad sector table I/O error";
            } else if (get16(data + 4) == 0 && get16(data + 6) == 0x4321) {
                memcpy(osdep->bad, data, sizeof osdep->bad);
                msg = nullptr;
                break;
            } else {
                msg = "bad sector table corrupted";
            }
            i += 2;
        } while ((bp->b_flags & B_ERROR) && i < 10 && i < lp->d_nsectors);
    }
    release(bp);
    return msg;
}

int disklabel_set(disklabel* olp, disklabel* nlp, uint32_t openmask, cpu_disklabel*) {
    if (nlp->d_secpercyl == 0 || nlp->d_secsize == 0 || nlp->d_secsize % 512 != 0)
        return EINVAL;
    if (nlp->d_magic == 0xffffffffu) {
        *olp = *nlp;
        return 0;
    }
    if (nlp->d_magic != DISKMAGIC || nlp->d_magic2 != DISKMAGIC ||
        nlp->d_npartitions > MAXPARTITIONS || disklabel_checksum(nlp) != 0)
        return EINVAL;
    for (uint32_t i = 0; openmask != 0; ++i, openmask >>= 1) {
        if (!(openmask & 1)) continue;
        if (i >= nlp->d_npartitions) return EBUSY;
        partition& np = nlp->d_partitions[i];
        const partition& op = olp->d_partitions[i];
        if (np.p_offset != op.p_offset || np.p_size < op.p_size) return EBUSY;
        if (np.p_fstype == 0 && op.p_fstype != 0) {
            np.p_fstype = op.p_fstype;
            np.p_fsize = op.p_fsize;
            np.p_frag = op.p_frag;
            np.p_cpg = op.p_cpg;
        }
    }
    nlp->d_checksum = 0;
    nlp->d_checksum = disklabel_checksum(nlp);
    *olp = *nlp;
    return 0;
}

int disklabel_write(dev_t dev, disk_strategy_fn strat, disklabel* lp, cpu_disklabel* osdep) {
    buf* bp = geteblk(static_cast<int>(lp->d_secsize));
    bp->b_bcount = static_cast<int32_t>(lp->d_secsize);
    int32_t cyl = default_label_cylinder(lp);
    uint32_t slice = 0;
    if (osdep != nullptr && transfer(bp, strat, dev, 0, 0, true) == 0) {
        const dos_partition* native = disklabel_mbr_scan(osdep, bp);
        if (native != nullptr && native != DOS_NO_MBR) {
            slice = native->dp_start;
            cyl = static_cast<int32_t>(dos_start_cylinder(native));
        }
    }
    daddr_t blk = static_cast<daddr_t>(slice + LABELSECTOR);
    int error = transfer(bp, strat, dev, blk, cyl, true);
    if (error == 0) {
        long off = find_label(reinterpret_cast<uint8_t*>(bp->b_data), lp->d_secsize);
        if (off < 0) {
            error = ESRCH;
        } else {
            memcpy(bp->b_data + off, lp, sizeof *lp);
            error = transfer(bp, strat, dev, blk, cyl, false);
        }
    }
    release(bp);
    return error;
}

int disklabel_bounds_check(buf* bp, const disklabel* lp, bool wlabel) {
    int part = static_cast<int>(dev_minor(bp->b_dev) % 8);
    const partition* p = &lp->d_partitions[part];
    int64_t secsize = lp->d_secsize != 0 ? lp->d_secsize : 512;
    // Block numbers and partition sizes count 512-byte units, offsets the drive's sectors:
    // everything below is in 512-byte units, so that a drive of larger sectors is bounded
    // exactly as one of 512-byte sectors.
    int64_t per_sector = secsize / 512 > 0 ? secsize / 512 : 1;
    int64_t labelsect = static_cast<int64_t>(lp->d_partitions[RAW_PART].p_offset) * per_sector + LABELSECTOR;
    int64_t blkno = bp->b_blkno;
    int64_t sz = (static_cast<int64_t>(bp->b_bcount) + 511) / 512;
    // A block before the partition would reach whatever lies in front of it.
    if (blkno < 0) goto bad;
    if (blkno + sz > p->p_size) {
        sz = static_cast<int64_t>(p->p_size) - blkno;
        if (sz < 0) goto bad;
        // Cut to the whole sectors before the end; none left is the end.
        int64_t bytes = sz * 512 / secsize * secsize;
        if (bytes == 0) {
            bp->b_resid = bp->b_bcount;
            return 0;
        }
        bp->b_bcount = static_cast<int32_t>(bytes);
        sz = bytes / 512;
    }
    {
        int64_t start = blkno + static_cast<int64_t>(p->p_offset) * per_sector;
        if (start <= labelsect && labelsect < start + sz && !(bp->b_flags & B_READ) && !wlabel) {
            bp->b_error = EROFS;
            bp->b_flags |= B_ERROR;
            return 0;
        }
        bp->b_resid = lp->d_secpercyl != 0
                          ? static_cast<int32_t>(start / per_sector / lp->d_secpercyl)
                          : 0;
    }
    return 1;
bad:
    bp->b_error = EINVAL;
    bp->b_flags |= B_ERROR;
    return 0;
}
