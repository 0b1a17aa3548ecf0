// Swap: the drum of page slots over every enabled swap device and file, slot allocation,
// page I/O to and from swap, and the swapctl system call.
//
// Rules: swapctl calls are serialised and sleep; slot allocation and freeing never sleep;
// the drum's and the swap files' transfer state changes at the block-I/O level.
#pragma once

#include <cstdint>

#include "core/disk.h"
#include "core/lib/queue.h"
#include "core/lock.h"
#include "core/types.h"

struct buf;
struct extent;
struct proc;
struct uio;
struct vm_page;
struct vnode;

// swapctl commands.
enum : int { SWAP_ON = 1, SWAP_OFF = 2, SWAP_NSWAP = 3, SWAP_CTL = 5, SWAP_STATS = 6,
             SWAP_DUMPDEV = 7, SWAP_GETDUMPDEV = 8 };
// Device flags.
enum : int32_t { SWF_INUSE = 0x1, SWF_ENABLE = 0x2, SWF_BUSY = 0x4, SWF_FAKE = 0x8 };
constexpr uint32_t SWAP_PATH_MAX = 1025;   // the terminating NUL included

// The head every swap device record starts with, and what command 6 reports.
struct swapent_head {
    dev_t se_dev;                          // NODEV for a file
    int32_t se_flags;                      // SWF_*
    int32_t se_nblks;                      // size in 512-byte blocks
    int32_t se_inuse;                      // blocks in use (filled in for statistics)
    int32_t se_priority;
};
struct swapent {                           // user-visible, 1048 bytes
    dev_t se_dev;
    int32_t se_flags;
    int32_t se_nblks;
    int32_t se_inuse;
    int32_t se_priority;
    char se_path[1028];
};
static_assert(sizeof(swapent) == 1048);

struct swapdev {
    swapent_head swd_se;
    char* swd_path;                        // the name given (M_VM_SWAP), swd_pathlen bytes
    int swd_pathlen;
    int swd_npages;                        // usable pages
    int swd_npginuse;
    int swd_npgbad;                        // marked bad after failed writes; stay allocated
    int swd_drumoffset;                    // first drum slot
    int swd_drumsize;                      // drum slots owned
    char swd_exname[12];                   // "swap0x%04x"
    extent* swd_ex;                        // the device's pages
    vnode* swd_vp;
    list_link<swapdev> swd_next;           // in its priority's list
    // Swap files.
    int swd_bsize;                         // the file system's I/O block size
    int swd_maxactive;                     // concurrent child transfers (8)
    buf_queue swd_tab;                     // child transfers waiting, by block
    int swd_active;                        // child transfers running
};
using swapdev_list = tailq_head<swapdev, &swapdev::swd_next>;

struct swappri {
    int32_t spi_priority;
    swapdev_list spi_swapdev;
    swappri* spi_next;                     // the next higher value
};
struct swappri_list {
    swappri* first;
};

// The device lists by priority, the drum's slot map and vnode, and the swapctl lock.
extern swappri_list swap_priorities;
extern extent* swapmap;
extern vnode* swapdev_vp;
extern lock swap_syscall_lock;

void uvm_swap_init();
struct sys_swapctl_args {                  // 12 bytes
    int32_t cmd;
    void* arg;
    int32_t misc;
};
int sys_swapctl(proc* p, const sys_swapctl_args* uap, int32_t* retval);
[[nodiscard]] int swap_on(proc* p, swapdev* sdp);
// 0, or 12 when not every page could be brought back into memory.
[[nodiscard]] int swap_off(proc* p, swapdev* sdp);
int swap_stats(swapent* sep, int sec, int* countp);
void swap_priority_insert(swapdev* sdp, swappri* spare, int priority);
swapdev* swap_device_find(vnode* vp, bool remove);
void swap_priority_trim();
swapdev* swap_device_of_slot(int slot);
// Free slots over every enabled device but `except` (which may be null).
int uvm_swap_free_elsewhere(const swapdev* except);

// Up to *nslots consecutive drum slots (fewer when `lessok`); returns the first and sets
// *nslots to the count, or returns 0 when there are none.
int uvm_swap_alloc(int* nslots, bool lessok);
// Writes npages pages to the slots from `slot` on: asynchronously unless PGO_SYNCIO.
// 0 or an error number.
int uvm_swap_put(int slot, vm_page** pages, int npages, int flags);
// Frees nslots drum slots starting at slot.
void uvm_swap_free(int slot, int nslots);
// Marks nslots drum slots bad: they are never handed out again.
void uvm_swap_markbad(int slot, int nslots);
// Reads one page from a drum slot; 0 or an error number. May sleep.
int uvm_swap_get(vm_page* pg, int slot, int flags);
// Page I/O on the drum: flags B_READ and B_ASYNC.
int uvm_swap_io(vm_page** pps, int startslot, int npages, int flags);

// The drum's block device (major 1) and raw device (major 4).
void swstrategy(buf* bp);
void sw_reg_strategy(swapdev* sdp, buf* bp, daddr_t bn);
void sw_reg_start_io(swapdev* sdp);
void sw_reg_io_done(buf* bp);
int swread(dev_t dev, uio* uio, int flags);
int swwrite(dev_t dev, uio* uio, int flags);
