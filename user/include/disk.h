// What the disk tools need to know of a disk: the bytes a partition holds and the size of
// the sector the device reads and writes in.
//
// Labels count partition sizes in 512-byte units whatever the drive's sector size; a raw
// device moves whole sectors of its own size only, at offsets that are multiples of it.
#pragma once

#include <stdint.h>

#include "sys/disklabel.h"

constexpr uint32_t disk_label_unit = 512;      // the unit of a label's partition sizes

// The bytes of partition part of the label (0 for a partition the label does not have).
uint64_t disk_partition_bytes(const disklabel* lp, int part);

// The sector size of the open device fd: the driver's for a disk, 512 for anything that
// answers no label request (a file, say) or gives no usable size.
uint32_t disk_sector_size(int fd);
