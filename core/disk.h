// Disk records: the record every disk driver embeds and puts on the disk list.
//
// Rules:
// - disk_attach runs at attach time in process context (it allocates the label records
//   without waiting); the statistics change at the block-I/O level.
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/time.h"

struct buf;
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
    uint64_t dk_xfer, dk_seek, dk_bytes;
    timeval dk_attachtime, dk_timestamp, dk_time;
    dkdriver* dk_driver;
    disklabel* dk_label;
    cpu_disklabel* dk_cpulabel;
};

// Puts a disk on the disk list with its label records (a stand-in until the disk list and
// labels are built: core/disk_standin.cc).
void disk_attach(disk* dk);
