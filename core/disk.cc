// Disk records and their statistics, the elevator-sorted request queues, the label checksum,
// the standard disk error line and the disk sysctl nodes.
//
// Rules:
// - disk_list changes only during configuration; the counters and queues change at IPL_BIO
//   (the drivers' interrupt level), where every caller already runs.
// - mono_time is read at IPL_CLOCK.
#include "core/disk.h"

#include "core/lib/libkern.h"

#include "arch/i386/intr.h"
#include "arch/i386/user_access.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/sleep.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"

// Empty from the start, so that a disk attached before disk_init still lands on the list.
disklist_head disk_list = {{nullptr, &disk_list.list.first}, 0};

namespace {

timeval disk_now() {
    spl_guard s(IPL_CLOCK);
    return mono_time;
}

}  // namespace

void disk_init() {
    disk_list.list.init();
    disk_list.count = 0;
}

void disk_attach(disk* dk) {
    dk->dk_label = static_cast<disklabel*>(malloc(sizeof(disklabel), M_DEVBUF, M_NOWAIT));
    dk->dk_cpulabel =
        static_cast<cpu_disklabel*>(malloc(sizeof(cpu_disklabel), M_DEVBUF, M_NOWAIT));
    if (dk->dk_label == nullptr || dk->dk_cpulabel == nullptr)
        panic("disk_attach: can't allocate storage for disklabel");
    memset(dk->dk_label, 0, sizeof(disklabel));
    memset(dk->dk_cpulabel, 0, sizeof(cpu_disklabel));
    dk->dk_attachtime = disk_now();
    disk_list.list.insert_tail(dk);
    ++disk_list.count;
}

void disk_detach(disk* dk) {
    if (--disk_list.count < 0) panic("disk_detach: disk_count < 0");
    disk_list.list.remove(dk);
    free(dk->dk_label, M_DEVBUF);
    free(dk->dk_cpulabel, M_DEVBUF);
    dk->dk_label = nullptr;
    dk->dk_cpulabel = nullptr;
}

int disk_flag_lock(int* flags, int locked, int wanted, const void* chan, const char* wmesg) {
    spl_guard s(IPL_BIO);
    while (*flags & locked) {
        *flags |= wanted;
        int error = timed_sleep(chan, PRIBIO | PCATCH, wmesg, 0, nullptr);
        if (error != 0) return error;
    }
    *flags |= locked;
    return 0;
}

void disk_flag_unlock(int* flags, int locked, int wanted, const void* chan) {
    spl_guard s(IPL_BIO);
    *flags &= ~locked;
    if (*flags & wanted) {
        *flags &= ~wanted;
        wakeup(chan);
    }
}

disk* disk_find(const char* name) {
    if (name == nullptr) return nullptr;
    for (disk* dk = disk_list.list.first; dk != nullptr; dk = dk->dk_list.next)
        if (dk->dk_name != nullptr && strcmp(dk->dk_name, name) == 0) return dk;
    return nullptr;
}

void disk_busy(disk* dk) {
    if (dk->dk_busy++ == 0) dk->dk_timestamp = disk_now();
}

void disk_unbusy(disk* dk, long bytes) {
    if (dk->dk_busy-- == 0) {
        printf("%s: dk_busy < 0\n", dk->dk_name);
        panic("disk_unbusy");
    }
    timeval now = disk_now();
    int32_t sec = now.tv_sec - dk->dk_timestamp.tv_sec;
    int32_t usec = now.tv_usec - dk->dk_timestamp.tv_usec;
    if (usec < 0) { usec += 1000000; --sec; }
    dk->dk_time.tv_sec += sec;
    dk->dk_time.tv_usec += usec;
    if (dk->dk_time.tv_usec >= 1000000) { dk->dk_time.tv_usec -= 1000000; ++dk->dk_time.tv_sec; }
    dk->dk_timestamp = now;
    if (bytes > 0) {
        dk->dk_bytes += static_cast<uint64_t>(bytes);
        ++dk->dk_xfer;
    }
}

int64_t disk_bytes_on_device(const buf* bp, uint64_t size) {
    int64_t left = static_cast<int64_t>(size) - bp->b_blkno;
    if (left < 0) return -1;
    if (left >= (static_cast<int64_t>(bp->b_bcount) + DEV_BSIZE - 1) / DEV_BSIZE) return bp->b_bcount;
    return left * DEV_BSIZE;
}

void disk_reset_stats(disk* dk) {
    spl_guard s(IPL_BIO);
    dk->dk_xfer = 0;
    dk->dk_bytes = 0;
    dk->dk_attachtime = disk_now();
    dk->dk_time = {0, 0};
}

// ---- request queues ----

void disksort_tail(buf_queue* q, buf* bp) {
    q->bq.insert_tail(bp);
    if (bp->b_flags & B_ORDERED) q->barrier = bp;
}

namespace {

// One elevator over any key: `before(a, b)` is the sort order, `inverted(prev, next)` says
// that `next` starts the second sweep.
template <class Before, class Inverted>
void disksort_by(buf_queue* q, buf* bp, Before before, Inverted inverted) {
    using queue = tailq_head<buf, &buf::b_actq>;
    buf* at = q->barrier != nullptr ? q->barrier : q->bq.first;
    if (at == nullptr || (bp->b_flags & B_ORDERED)) {
        disksort_tail(q, bp);
        return;
    }
    if (before(bp, at)) {
        // Behind the head: find the end of the current sweep, then go past every buffer of
        // the next sweep whose key is not above the new one. No next sweep: open it.
        buf* n;
        while ((n = queue::next(at)) != nullptr && !inverted(at, n)) at = n;
        if (n == nullptr) {
            q->bq.insert_tail(bp);
            return;
        }
        while ((n = queue::next(at)) != nullptr && !before(bp, n)) at = n;
    } else {
        // In the current sweep, after every equal key already queued.
        buf* n;
        while ((n = queue::next(at)) != nullptr && !inverted(at, n) && !before(bp, n)) at = n;
    }
    q->bq.insert_after(at, bp);
}

}  // namespace

void disksort_block(buf_queue* q, buf* bp) {
    disksort_by(
        q, bp, [](const buf* a, const buf* b) { return a->b_rawblkno < b->b_rawblkno; },
        [](const buf* prev, const buf* next) { return next->b_rawblkno < prev->b_rawblkno; });
}

void disksort_cylinder(buf_queue* q, buf* bp) {
    // The cylinder rides in b_resid while the buffer is queued.
    disksort_by(
        q, bp,
        [](const buf* a, const buf* b) {
            return a->b_resid < b->b_resid ||
                   (a->b_resid == b->b_resid && a->b_rawblkno < b->b_rawblkno);
        },
        [](const buf* prev, const buf* next) { return next->b_resid < prev->b_resid; });
}

void buf_queue_remove(buf_queue* q, buf* bp) {
    if (bp == q->barrier) {
        buf** prevp = bp->b_actq.prevp;
        q->barrier = prevp == &q->bq.first
                         ? nullptr
                         : reinterpret_cast<buf*>(reinterpret_cast<char*>(prevp) -
                                                  offsetof(buf, b_actq) -
                                                  offsetof(list_link<buf>, next));
    }
    q->bq.remove(bp);
}

// ---- labels and errors ----

uint16_t disklabel_checksum(const disklabel* lp) {
    // The count comes off the disk or from a user: never let it carry the sum past the record.
    if (lp->d_npartitions > MAXPARTITIONS) return DISKLABEL_BADCOUNT;
    return disklabel_xor(lp);
}

#define DISKERR_OUT(...)                       \
    do {                                       \
        if (pri == -1) printf(__VA_ARGS__);    \
        else log_append(__VA_ARGS__);          \
    } while (0)

int disk_label_ioctl(disk* dk, dev_t dev, uint32_t cmd, void* data, int flag, uint32_t part,
                     const disk_label_ops& ops, void* sc) {
    switch (cmd) {
    case DIOCGDINFO:
        memcpy(data, dk->dk_label, sizeof(disklabel));
        return 0;
    case ODIOCGDINFO:
        if (dk->dk_label->d_npartitions > 8) return ENOTTY;
        memcpy(data, dk->dk_label, OLD_DISKLABEL_SIZE);
        return 0;
    case DIOCGDEFLABEL:
        ops.defaultlabel(sc, static_cast<disklabel*>(data));
        return 0;
    case ODIOCGDEFLABEL: {
        disklabel lab;
        ops.defaultlabel(sc, &lab);
        if (lab.d_npartitions > 8) return ENOTTY;
        memcpy(data, &lab, OLD_DISKLABEL_SIZE);
        return 0;
    }
    case DIOCGPART: {
        auto* pi = static_cast<partinfo*>(data);
        pi->disklab = dk->dk_label;
        pi->part = &dk->dk_label->d_partitions[part];
        return 0;
    }
    case DIOCSDINFO:
    case DIOCWDINFO:
        if (!(flag & FWRITE)) return EBADF;
        return ops.setlabel(sc, dev, static_cast<disklabel*>(data), cmd == DIOCWDINFO);
    case ODIOCSDINFO:
    case ODIOCWDINFO: {
        if (!(flag & FWRITE)) return EBADF;
        disklabel lab;
        memset(&lab, 0, sizeof lab);
        memcpy(&lab, data, OLD_DISKLABEL_SIZE);
        return ops.setlabel(sc, dev, &lab, cmd == ODIOCWDINFO);
    }
    }
    return EPASSTHROUGH;
}

void diskerr(const buf* bp, const char* dname, const char* what, int pri, int done,
             const disklabel* lp) {
    uint32_t minor = dev_minor(bp->b_dev);
    int unit = static_cast<int>((minor / 8) % 65536);
    int part = static_cast<int>(minor % 8 + 8 * (minor >> 19));
    if (pri != -1) log(pri, "%s", "");
    DISKERR_OUT("%s%d%c: %s %sing fsbn ", dname, unit, 'a' + part, what,
                (bp->b_flags & B_READ) ? "read" : "writ");
    daddr_t blkno = bp->b_blkno;
    if (bp->b_bcount <= 512) {
        DISKERR_OUT("%d", blkno);
    } else {
        if (done >= 0) DISKERR_OUT("%d of ", blkno + done);
        DISKERR_OUT("%d-%d", blkno, blkno + (bp->b_bcount - 1) / 512);
    }
    if (lp != nullptr && (done >= 0 || static_cast<uint32_t>(bp->b_bcount) <= lp->d_secsize)) {
        int32_t sn = blkno + (done >= 0 ? done : 0) +
                     static_cast<int32_t>(lp->d_partitions[part].p_offset);
        DISKERR_OUT(" (%s%d bn %d", dname, unit, sn);
        // A label with no geometry (zero sectors per cylinder or track) has no cylinder,
        // track or sector to show.
        if (lp->d_secpercyl != 0 && lp->d_nsectors != 0) {
            int32_t spc = static_cast<int32_t>(lp->d_secpercyl);
            int32_t spt = static_cast<int32_t>(lp->d_nsectors);
            DISKERR_OUT("; cn %d", sn / spc);
            DISKERR_OUT(" tn %d sn %d)", (sn % spc) / spt, (sn % spc) % spt);
        } else {
            DISKERR_OUT(")");
        }
    }
}

#undef DISKERR_OUT

// ---- sysctl nodes ----

// Without a length pointer nothing is asked for: nothing is copied and the answer is 0.
int disk_names_sysctl(void* where, size_t* sizep) {
    if (sizep == nullptr) return 0;
    if (where == nullptr) {
        size_t need = 0;
        for (disk* dk = disk_list.list.first; dk != nullptr; dk = dk->dk_list.next)
            need += strlen(dk->dk_name) + 1;
        *sizep = need;
        return 0;
    }
    char* out = static_cast<char*>(where);
    size_t left = *sizep, written = 0;
    int error = 0;
    bool first = true;
    for (disk* dk = disk_list.list.first; dk != nullptr; dk = dk->dk_list.next) {
        char piece[17];
        if (first) snprintf(piece, sizeof piece, "%.16s", dk->dk_name);
        else snprintf(piece, sizeof piece, " %.15s", dk->dk_name);
        size_t len = strlen(piece);
        if (len + 1 > left) break;
        if ((error = copy_to_user(piece, out + written, len + 1)) != 0) break;
        written += len;           // the next piece overwrites this one's NUL
        left -= len;
        first = false;
    }
    *sizep = written;
    return error;
}

namespace {

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}
void put_tv(uint8_t* p, const timeval& tv) {
    put32(p, static_cast<uint32_t>(tv.tv_sec));
    put32(p + 4, static_cast<uint32_t>(tv.tv_usec));
}

}  // namespace

int disk_stats_sysctl(const int* name, unsigned namelen, void* where, size_t* sizep) {
    if (sizep == nullptr) return 0;
    if (where == nullptr) {
        *sizep = DISKSTATS_SIZE * static_cast<size_t>(disk_list.count);
        return 0;
    }
    size_t recsize = namelen > 0 && name[0] > 0 ? static_cast<size_t>(name[0]) : DISKSTATS_SIZE;
    char* out = static_cast<char*>(where);
    size_t left = *sizep, written = 0;
    int error = 0;
    for (disk* dk = disk_list.list.first; dk != nullptr && left >= DISKSTATS_SIZE;
         dk = dk->dk_list.next) {
        uint8_t rec[DISKSTATS_SIZE] = {};
        strncpy(reinterpret_cast<char*>(rec), dk->dk_name, 16);
        put32(rec + 16, static_cast<uint32_t>(dk->dk_busy));
        put64(rec + 24, dk->dk_xfer);
        put64(rec + 32, dk->dk_seek);
        put64(rec + 40, dk->dk_bytes);
        put_tv(rec + 48, dk->dk_attachtime);
        put_tv(rec + 56, dk->dk_timestamp);
        put_tv(rec + 64, dk->dk_time);
        size_t n = recsize < DISKSTATS_SIZE ? recsize : DISKSTATS_SIZE;
        if ((error = copy_to_user(rec, out + written, n)) != 0) break;
        written += recsize;
        left = left > recsize ? left - recsize : 0;
    }
    *sizep = written;
    return error;
}
