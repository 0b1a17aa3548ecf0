// Disk records: the record every disk driver embeds and puts on the disk list, its transfer
// statistics, the drivers' sorted request queues, the label checksum and the error line.
//
// Rules:
// - disk_attach and disk_detach run during configuration in process context (the label
//   records are allocated without waiting); disk_list changes only then.
// - disk_busy, disk_unbusy and the queue routines run at IPL_BIO (or in a disk interrupt
//   handler); nothing else guards the counters and queues. Times are read at IPL_CLOCK.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/lib/queue.h"
#include "core/time.h"
#include "fs/vfs/buf.h"

struct disklabel;
struct cpu_disklabel;

// A disk driver's hooks: its strategy routine.
struct dkdriver {
    void (*d_strategy)(buf* bp);
};

// The disk record, fields in this order.
struct disk {
    list_link<disk> dk_list;               // on disk_list
    const char* dk_name;
    int dk_bopenmask, dk_copenmask, dk_openmask;   // bit n: partition n open (block, raw, both)
    int dk_busy;                           // transfers in progress
    uint64_t dk_xfer, dk_seek, dk_bytes;   // the seek count is never advanced here
    timeval dk_attachtime, dk_timestamp, dk_time;   // dk_time: total time with dk_busy > 0
    dkdriver* dk_driver;
    disklabel* dk_label;
    cpu_disklabel* dk_cpulabel;
};

// All attached disks in order of attachment, and their count.
struct disklist_head {
    tailq_head<disk, &disk::dk_list> list;
    int count;
};
extern disklist_head disk_list;

// Empties disk_list (start-up).
void disk_init();
// Allocates and clears the disk's label records, stamps its attach time and appends it to
// disk_list; panics when the records cannot be had without waiting.
void disk_attach(disk* dk);
// Takes the disk off disk_list and frees its label records.
void disk_detach(disk* dk);
// The first attached disk with this name, or null.
disk* disk_find(const char* name);
// A transfer starts / ends (`bytes` moved; 0 or less counts no transfer).
void disk_busy(disk* dk);
void disk_unbusy(disk* dk, long bytes);
// Clears the transfer, byte and busy-time counts and restarts the attach time.
void disk_reset_stats(disk* dk);

// A disk driver's open and label lock, two bits of the driver's flag word: `locked` while
// held, `wanted` while someone sleeps for it on `chan` (interruptibly, with `wmesg`; a
// signal's error is returned). Process context.
[[nodiscard]] int disk_flag_lock(int* flags, int locked, int wanted, const void* chan, const char* wmesg);
void disk_flag_unlock(int* flags, int locked, int wanted, const void* chan);

// A driver's pending requests linked through b_actq, in one ascending sweep followed by the
// next sweep. The barrier is the last ordered (B_ORDERED) buffer queued: nothing queued
// later sorts ahead of it.
struct buf_queue {
    tailq_head<buf, &buf::b_actq> bq;
    buf* barrier;

    void init() { bq.init(); barrier = nullptr; }
    buf* first() const { return bq.first; }
};
// Appends; an ordered buffer becomes the barrier.
void disksort_tail(buf_queue* q, buf* bp);
// Sorted by the whole-disk block number (b_rawblkno).
void disksort_block(buf_queue* q, buf* bp);
// Sorted by cylinder (kept in b_resid while queued), then whole-disk block number.
void disksort_cylinder(buf_queue* q, buf* bp);
// Unlinks; when bp was the barrier the buffer before it (or none) takes its place.
void buf_queue_remove(buf_queue* q, buf* bp);

// The bytes of bp's transfer that lie on a device of `size` blocks of DEV_BSIZE bytes: its
// whole count, fewer when it runs past the end, 0 when it starts at the end, -1 when it
// starts beyond it. Drivers of whole devices end their transfers by it.
[[nodiscard]] int64_t disk_bytes_on_device(const buf* bp, uint64_t size);

// The label requests every disk driver answers alike: the in-core label (DIOCGDINFO and its
// 276-byte form), the default label (DIOCGDEFLABEL and its short form, built by the driver),
// the partition's entry (DIOCGPART), and installing (and writing) a new label (DIOCSDINFO,
// DIOCWDINFO and their short forms, widened into a zeroed label; the descriptor must be open
// for writing). 0 or an error (ENOTTY for a short form of a label with more than 8
// partitions, EBADF without write access, the driver's set-label error), or EPASSTHROUGH for
// other requests.
struct disk_label_ops {
    void (*defaultlabel)(void* sc, disklabel* lp);
    int (*setlabel)(void* sc, dev_t dev, const disklabel* lp, bool write);   // may sleep
};
[[nodiscard]] int disk_label_ioctl(disk* dk, dev_t dev, uint32_t cmd, void* data, int flag, uint32_t part,
                                   const disk_label_ops& ops, void* sc);

// XOR of the label's 16-bit words up to the end of its partition table. A label claiming
// more than MAXPARTITIONS entries is not read past its fixed part: the result is then
// DISKLABEL_BADCOUNT, which is never 0, so the label never checks as valid.
constexpr uint16_t DISKLABEL_BADCOUNT = 0xffff;
[[nodiscard]] uint16_t disklabel_checksum(const disklabel* lp);

// Starts the error line "<name><unit><part>: <what> reading|writing fsbn ..." for the
// buffer, on the console (pri == -1) or the log at `pri`. `done` is the count of blocks
// already moved (-1 unknown); with a label the absolute sector, cylinder, track and sector
// follow. The caller ends the line.
void diskerr(const buf* bp, const char* dname, const char* what, int pri, int done,
             const disklabel* lp);

// The hardware sysctl nodes: the disk names, blank-separated, and the per-disk statistics
// records (DISKSTATS_SIZE bytes each). Without a buffer only the needed length is returned.
constexpr size_t DISKSTATS_SIZE = 72;
[[nodiscard]] int disk_names_sysctl(void* where, size_t* sizep);
[[nodiscard]] int disk_stats_sysctl(const int* name, unsigned namelen, void* where,
                                    size_t* sizep);
