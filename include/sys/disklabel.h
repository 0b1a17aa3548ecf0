// The disk label and the PC partition table: the on-disk records that tell a driver where
// each partition of a disk lies. Little-endian on disk and in core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util.h"

constexpr uint32_t DISKMAGIC = 0x82564557;
constexpr uint16_t MAXPARTITIONS = 16;         // partition entries a label can hold
constexpr uint32_t D_BADSECT = 0x4;            // d_flags: the disk keeps a bad-sector table
// d_flags in the label copy a disk driver hands out (DIOCGDINFO), set or cleared by the
// driver whatever the label on the disk holds: the disk has more sectors than block numbers
// reach, and its whole-disk partition covers only the first of them, so a copy of that
// partition would not be a copy of the disk.
constexpr uint32_t D_CLIPPED = 0x80000000;

struct partition {
    uint32_t p_size;                           // sectors
    uint32_t p_offset;                         // first sector
    uint32_t p_fsize;                          // file-system fragment size
    uint8_t p_fstype;
    uint8_t p_frag;                            // fragments per block
    uint16_t p_cpg;                            // cylinders per group
};
static_assert(size_is<partition, 16>());

struct disklabel {                             // 404 bytes, fields in this order
    uint32_t d_magic;
    uint16_t d_type, d_subtype;
    char d_typename[16];
    char d_packname[16];
    uint32_t d_secsize, d_nsectors, d_ntracks, d_ncylinders, d_secpercyl, d_secperunit;
    uint16_t d_sparespertrack, d_sparespercyl;
    uint32_t d_acylinders;
    uint16_t d_rpm, d_interleave, d_trackskew, d_cylskew;
    uint32_t d_headswitch, d_trkseek, d_flags;
    uint32_t d_drivedata[5];
    uint32_t d_spare[5];
    uint32_t d_magic2;
    uint16_t d_checksum;
    uint16_t d_npartitions;                    // entries in use, at most MAXPARTITIONS
    uint32_t d_bbsize, d_sbsize;
    partition d_partitions[MAXPARTITIONS];
};
static_assert(size_is<disklabel, 404>() && offsetof(disklabel, d_checksum) == 136 &&
              offsetof(disklabel, d_npartitions) == 138 &&
              offsetof(disklabel, d_partitions) == 148);

// XOR of the label's 16-bit words up to the end of its partition table (of at most
// MAXPARTITIONS entries): 0 for a sealed label, whose d_checksum was set to the sum taken
// with d_checksum 0.
inline uint16_t disklabel_xor(const disklabel* lp) {
    uint16_t n = lp->d_npartitions <= MAXPARTITIONS ? lp->d_npartitions : MAXPARTITIONS;
    size_t len = offsetof(disklabel, d_partitions) + sizeof(partition) * n;
    const auto* p = reinterpret_cast<const uint8_t*>(lp);
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum = static_cast<uint16_t>(sum ^ (p[i] | (p[i + 1] << 8)));
    return sum;
}

// One entry of the PC partition table (sector 0, four entries at byte 446).
struct dos_partition {
    uint8_t dp_flag, dp_shd, dp_ssect, dp_scyl;
    uint8_t dp_typ, dp_ehd, dp_esect, dp_ecyl;
    uint32_t dp_start, dp_size;
};
static_assert(size_is<dos_partition, 16>());

// The machine-dependent label part kept beside the in-core label: the partition table and
// the bad-sector table as read from the disk.
struct cpu_disklabel {
    dos_partition dosparts[4];
    uint8_t bad[512];
};
static_assert(size_is<cpu_disklabel, 576>());

// Partition types (p_fstype) the kernel tells apart.
enum : uint8_t { FS_UNUSED = 0, FS_SWAP = 1, FS_FFS = 7 };

// The answer of DIOCGPART: the disk's label and the device's own partition entry in it.
struct partinfo {
    disklabel* disklab;
    partition* part;
};
constexpr uint32_t DIOCGPART = 0x80086468;
