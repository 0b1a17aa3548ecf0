// Mapping a file's logical blocks to disk addresses: the direct addresses, and the paths
// through the indirect blocks, which are cached in the file's own buffers under negative
// (metadata) logical block numbers.
//
// Rules:
// - Process context: reading an indirect block may sleep. The caller holds the vnode lock.
// - Metadata numbers: the top single indirect block is -12, the top double -(12 + n + 1),
//   the top triple -(12 + n + n^2 + 2) for n addresses per block; below a block m, the child
//   in entry j is m + 1 - j * (data blocks one child covers).
#pragma once

#include <cstdint>

#include "core/types.h"
#include "ufs/dinode.h"

struct vnode;

// One level of an indirect path.
struct indir {
    daddr_t in_lbn;                        // metadata block number of the block read here
    int in_off;                            // entry inside it (path[0]: the di_ib slot)
    int in_exists;                         // set by ufs_bmaparray when the block was looked at
};
constexpr int UFS_MAXPATH = NIADDR + 1;

// The path to logical block bn (>= NDADDR, or a negative metadata number): path[0] names
// the di_ib slot, each further entry the block read at that level and the index in it.
// 0, or 27 (beyond the triple indirect level).
[[nodiscard]] int ufs_getlbns(vnode* vp, daddr_t bn, indir* ap, int* nump);
// The sector address of logical block bn (-1 for a hole); with runp, the number of
// following blocks contiguous on disk (at most 64 KB of transfer in all); with ap and nump,
// the path it followed.
[[nodiscard]] int ufs_bmaparray(vnode* vp, daddr_t bn, daddr_t* bnp, indir* ap, int* nump, int* runp);
int ufs_bmap(void* args);                  // vop_bmap
