// Partition sizes and device sector sizes for the disk tools (see disk.h).
#include <disk.h>
#include <termios.h>

#include "sys/dkio.h"

uint64_t disk_partition_bytes(const disklabel* lp, int part) {
    if (part < 0 || part >= lp->d_npartitions) return 0;
    return static_cast<uint64_t>(lp->d_partitions[part].p_size) * disk_label_unit;
}

uint32_t disk_sector_size(int fd) {
    disklabel lab;
    if (ioctl(fd, DIOCGDINFO, &lab) < 0) return disk_label_unit;
    // Only a power of two of at least 512 bytes is a sector size a driver works in.
    uint32_t s = lab.d_secsize;
    if (s < disk_label_unit || (s & (s - 1)) != 0) return disk_label_unit;
    return s;
}
