// Declarations the memory disk needs from the kernel core's disk records, until
// their own headers exist (weak definitions in dev/md/md_standin.cc).
#pragma once

#include <cstdint>

#include "core/lib/queue.h"
#include "core/time.h"
#include "core/types.h"
#include "core/physio.h"
#include "vm/uvm_buf.h"

struct uio;
struct disklabel;
struct cpu_disklabel;

// A disk driver's hooks: its strategy routine.
struct dkdriver {
    void (*d_strategy)(buf* bp);
};

// The disk record every disk driver embeds and puts on the disk list.
struct disk {
    list_link<disk> dk_list;               // on disk_list
    const char* dk_name;
    int dk_bopenmask, dk_copenmask, dk_openmask;
    int dk_busy;                           // transfers in progress
    uint64_t dk_xfer, dk_seek, dk_bytes;
    timeval dk_attachtime, dk_timestamp, dk_time;
    dkdriver* dk_driver;
    disklabel* dk_label;
    cpu_disklabel* dk_cpulabel;
};

void disk_attach(disk* dk);
