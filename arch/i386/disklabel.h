// Disk labels on PC disks: the partition-table scan, reading, installing and writing the
// label, and the per-transfer partition bounds check.
//
// Rules:
// - disklabel_read, disklabel_set and disklabel_write run in process context (the drivers'
//   open and ioctl paths); reading and writing sleep in biowait.
// - disklabel_bounds_check runs in a strategy routine and never sleeps.
#pragma once

#include <cstdint>

#include "fs/vfs/buf.h"
#include "sys/disklabel.h"

using disk_strategy_fn = void (*)(buf* bp);

constexpr uint32_t DOSPARTOFF = 446;           // the partition table in sector 0
constexpr uint16_t DOSMBR_SIGNATURE = 0xaa55;  // little-endian word at byte 510
constexpr uint8_t DOSPTYP_NATIVE = 0xa9;       // the slice holding this system's label
constexpr uint32_t LABELSECTOR = 1;            // the label's sector within its slice
constexpr uint8_t FS_MSDOS = 8, FS_EX2FS = 17, FS_NTFS = 18;   // p_fstype of foreign slices
constexpr int RAW_PART = 2;                    // partition c: the native slice

// disklabel_mbr_scan's answer for a sector with no partition table.
inline const dos_partition* const DOS_NO_MBR = reinterpret_cast<const dos_partition*>(1);

// Copies the partition table of sector 0 (in bp) into the machine-dependent part; the
// first native entry of the copy, null when there is none, or DOS_NO_MBR.
const dos_partition* disklabel_mbr_scan(cpu_disklabel* osdep, const buf* bp);
// Fills the caller's label from the disk: defaults, the partition table's slices, then the
// label of the native slice and the bad-sector table. The caller's sector size (512 when 0)
// is the drive's: a label giving another one, or a bad-sector table off the disk, is
// "disk label corrupted" and the defaults stay. Null on success, else the reason.
const char* disklabel_read(dev_t dev, disk_strategy_fn strat, disklabel* lp,
                           cpu_disklabel* osdep);
// Installs a new in-core label: 0, EINVAL (a bad label) or EBUSY (an open partition
// would move or shrink). The in-core label is unchanged on error.
[[nodiscard]] int disklabel_set(disklabel* olp, disklabel* nlp, uint32_t openmask,
                                cpu_disklabel* osdep);
// Writes the label over the valid label on the disk: 0, ESRCH (none there) or an I/O error.
[[nodiscard]] int disklabel_write(dev_t dev, disk_strategy_fn strat, disklabel* lp,
                                  cpu_disklabel* osdep);
// Checks a transfer against its partition, cutting it at the partition's end: 1 go ahead
// (b_resid holds the cylinder), 0 finished (the buffer says how).
[[nodiscard]] int disklabel_bounds_check(buf* bp, const disklabel* lp, bool wlabel);
