// The FFS checking core shared by the host's image checker (tools/ffscheck) and the fsck tool
// of the rescue program: it re-derives every piece of bookkeeping of a file system from its
// inodes and reports each place where the disk disagrees. It changes nothing.
//
// It shares only the record layouts and the superblock's validation with the layout code:
// maps, counts, fragment runs and clusters are recomputed here by plain bit scans, not with
// the allocator's tables or the layout's own routines.
//
// Rules:
// - Plain C++ without the standard library: everything it needs (reading, reporting,
//   memory) comes through ffs_check_ops, so the host tools and the user land build it alike.
// - Any bytes give a verdict and a list of faults, never a crash: a value is used only after
//   the checks that make it safe, and a geometry fault ends the check.
// - Memory is a bit per fragment and a few bytes per inode; the inode tables are read group
//   by group and directories one at a time, so a disk of any size is checked in bounded
//   memory.
// - The work is bounded by the file system: an indirect block is descended into only when
//   its claim succeeded (so each is read at most once while claiming), and directories are
//   read only up to the size of the file system in all.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// What the core reads with, reports to and takes memory from; each call gets `arg`.
struct ffs_check_ops {
    // Reads n bytes at byte offset off of the file system's device: false when they cannot
    // be read (the core names the place as a fault).
    bool (*read)(void* arg, uint64_t off, void* buf, size_t n);
    // One fault, printf-style, without a newline.
    void (*fault)(void* arg, const char* fmt, va_list ap);
    // n zeroed bytes, or null; and their release (of null too).
    void* (*alloc)(void* arg, size_t n);
    void (*release)(void* arg, void* p);
    void* arg;
};

// The device the file system lies on.
struct ffs_check_device {
    uint64_t bytes;                            // its size; 0 when not known
    bool exact;                                // the file system must fill it (an image)
};

enum class ffs_check_verdict {
    clean,                                     // no fault
    faulty,                                    // faults, every part checked
    unusable,                                  // the check stopped: no usable superblock or
                                               // group blocks, unreadable, or no memory
};

// What the check found besides the faults.
struct ffs_check_totals {
    uint32_t faults;                           // reported
    uint32_t files, directories;               // inodes in use
    int32_t nbfree, nffree;                    // free blocks and fragments by the maps
    int64_t free_frags;                        // both, in fragments
    int64_t data_frags;                        // fs_dsize
};

ffs_check_verdict ffs_check(const ffs_check_ops& ops, const ffs_check_device& dev, ffs_check_totals* totals);
