// The swapctl system call: adding, removing, listing and re-prioritising swap devices and
// files, and setting the crash-dump device.
//
// Rules:
// - swap_syscall_lock is held across each call, which may sleep.
// - The vnode a call names stays locked from its lookup (namei, or vget of the root device)
//   until its vput at the end of the call; swap_on and swap_off run under that lock.
#include "vm/uvm_swap.h"

#include "arch/i386/dumpsys.h"
#include "arch/i386/user_access.h"
#include "conf/conf.h"
#include "core/cred.h"
#include "core/extent.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lock.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/setroot.h"
#include "core/uio.h"
#include "core/util.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_aobj.h"
#include "vm/uvm_page.h"

namespace {
constexpr int SWAP_FILE_CONCURRENCY = 8;
int swap_extent_serial;

void* malloc_swap(size_t n) { return malloc(static_cast<uint32_t>(n), M_VM_SWAP, M_ZERO); }
vnode* root_device_vnode() { return rootvp; }
}  // namespace

// The caller (sys_swapctl) holds the vnode locked from its lookup until its vput, across this
// call: the open, the attribute read and the close all expect a locked vnode. On failure
// everything this did is undone in reverse (the slot extent, then the open), one way out.
int swap_on(proc* p, swapdev* sdp) {
    vnode* vp = sdp->swd_vp;
    cred* cr = p->p_cred->pc_ucred;
    const bool is_root = vp == root_device_vnode();
    if (!is_root) {
        if (int error = VOP_OPEN(vp, FREAD | FWRITE, cr, p); error != 0) return error;
    }
    undo close([&] { if (!is_root) (void)VOP_CLOSE(vp, FREAD | FWRITE, cr, p); });

    int64_t nblocks = 0;
    if (vp->v_type == VBLK) {
        const dev_t dev = sdp->swd_se.se_dev;
        const block_device_switch* sw = dev_major(dev) < NBLKDEV ? &bdevsw[dev_major(dev)] : nullptr;
        const int size = sw != nullptr && sw->d_psize != nullptr ? sw->d_psize(dev) : -1;
        if (size == -1) return ENXIO;      // no swap partition there
        nblocks = size;
    } else if (vp->v_type == VREG) {
        vattr va;
        if (int error = VOP_GETATTR(vp, &va, cr, p); error != 0) return error;
        nblocks = static_cast<int64_t>(va.va_size / DEV_BSIZE);
        mount* mp = vp->v_mount;
        if (int error = mp->mnt_op->vfs_statfs(mp, &mp->mnt_stat, p); error != 0) return error;
        sdp->swd_bsize = mp->mnt_stat.f_iosize;
        sdp->swd_maxactive = SWAP_FILE_CONCURRENCY;
    } else {
        return ENXIO;
    }
    // Too large a device is cut: a page count must fit the drum's signed slots.
    int64_t npages64 = nblocks * DEV_BSIZE / PAGE_SIZE;
    if (npages64 > 0x7ffffffe) npages64 = 0x7ffffffe;
    const int npages = static_cast<int>(npages64);
    int size = npages, addr = 0;
    if (vp->v_type == VBLK) {
        // The first page holds the disk label and boot blocks: never swap over it.
        addr = 1;
        size -= 1;
    }
    if (size < 1) return EINVAL;

    snprintf(sdp->swd_exname, sizeof sdp->swd_exname, "swap0x%04x", swap_extent_serial++);
    sdp->swd_ex = extent_create(sdp->swd_exname, 0, static_cast<unsigned long>(npages - 1),
                                M_VM_SWAP, nullptr, 0, EX_WAITOK);
    undo destroy([&] {
        extent_destroy(sdp->swd_ex);
        sdp->swd_ex = nullptr;
    });
    if (addr != 0 && extent_alloc_region(sdp->swd_ex, 0, static_cast<unsigned long>(addr), EX_WAITOK) != 0)
        panic("disklabel region");

    if (is_root && rootvnode != nullptr && rootvnode->v_mount != nullptr) {
        // Swapping onto the disk that holds the root: the file system's blocks stay.
        const statfs& st = rootvnode->v_mount->mnt_stat;
        int64_t b = int64_t(st.f_blocks) * (st.f_bsize / DEV_BSIZE);
        int64_t rootpages = (((b + b / 32 + b / 64 + b / 128) * DEV_BSIZE) + PAGE_SIZE - 1) / PAGE_SIZE;
        if (rootpages > size) return EINVAL;    // the file system does not fit before the swap
        if (extent_alloc_region(sdp->swd_ex, static_cast<unsigned long>(addr),
                                static_cast<unsigned long>(rootpages), EX_WAITOK) != 0)
            panic("swap_on: unable to preserve miniroot");
        size -= static_cast<int>(rootpages);
        printf("Preserved %d pages of miniroot ", static_cast<int>(rootpages));
        printf("leaving %d pages of swap\n", size);
    }

    if (int error = uvm_anon_add(size); error != 0) return error;
    destroy.keep();
    close.keep();
    vref(vp);
    unsigned long result;
    if (extent_alloc_subregion(swapmap, 1, 0x7fffffff, static_cast<unsigned long>(npages), 1, 0, 0,
                               EX_WAITOK, &result) != 0)
        panic("swapdrum_add");
    sdp->swd_drumoffset = static_cast<int>(result);
    sdp->swd_drumsize = npages;
    sdp->swd_se.se_nblks = static_cast<int32_t>(nblocks > 0x7fffffff ? 0x7fffffff : nblocks);
    sdp->swd_npages = size;
    sdp->swd_se.se_flags &= ~SWF_FAKE;
    sdp->swd_se.se_flags |= SWF_INUSE | SWF_ENABLE;
    uvmexp.swap_pages += size;
    return 0;
}

namespace {
// Whether the device's pages have somewhere to go: the free memory above what the page daemon
// keeps free, plus the free slots of the other enabled devices (the daemon makes room by
// paging out there). Its pages in use are counted without its bad slots, and never above the
// pages whose only copy is in swap: a resident page gives its slot up without needing memory.
bool swap_off_fits(const swapdev* sdp) {
    int need = sdp->swd_npginuse - sdp->swd_npgbad;
    if (need > uvmexp.swap_only_pages) need = uvmexp.swap_only_pages;
    int room = uvmexp.free_pages - uvmexp.free_target;
    if (room < 0) room = 0;
    return need <= room + uvm_swap_free_elsewhere(sdp);
}
}  // namespace

// Taking off a device whose pages could not all come back would leave the page-ins waiting
// for memory that no page-out can make: it is refused up front with the device still on. A
// page-in that still finds no memory (others took it meanwhile) ends the same way; what was
// brought in so far stays in memory, and the device is enabled again for the rest.
int swap_off(proc* p, swapdev* sdp) {
    if (!swap_off_fits(sdp)) return ENOMEM;
    sdp->swd_se.se_flags &= ~SWF_ENABLE;
    int start = sdp->swd_drumoffset, end = sdp->swd_drumoffset + sdp->swd_drumsize;
    if (uao_swap_off(start, end) != 0 || anon_swap_off(start, end) != 0) {
        sdp->swd_se.se_flags |= SWF_ENABLE;
        return ENOMEM;
    }
    vnode* vp = sdp->swd_vp;
    vrele(vp);
    if (vp != root_device_vnode()) (void)VOP_CLOSE(vp, FREAD | FWRITE, p->p_cred->pc_ucred, p);
    uvm_anon_remove(sdp->swd_npages);
    uvmexp.swap_pages -= sdp->swd_npages - sdp->swd_npgbad;   // its bad slots went already
    if (swap_device_find(vp, true) == nullptr) panic("swap_off: swapdev not in list\n");
    swap_priority_trim();
    if (extent_free(swapmap, static_cast<unsigned long>(sdp->swd_drumoffset),
                    static_cast<unsigned long>(sdp->swd_drumsize), EX_WAITOK) != 0)
        printf("swap_off: drum run not freed\n");
    extent_destroy(sdp->swd_ex);
    free(sdp->swd_path, M_VM_SWAP);
    free(sdp, M_VM_SWAP);
    return 0;
}

int sys_swapctl(proc* p, const sys_swapctl_args* uap, int32_t* retval) {
    (void)lockmgr(&swap_syscall_lock, LK_EXCLUSIVE, nullptr);
    int error = 0;
    const int cmd = uap->cmd;
    switch (cmd) {
    case SWAP_NSWAP:
        *retval = uvmexp.swap_devices;
        goto out;
    case SWAP_STATS: {
        if (uap->misc < 0) {
            error = EINVAL;
            goto out;
        }
        int n = uap->misc < uvmexp.swap_devices ? uap->misc : uvmexp.swap_devices;
        auto* sep = static_cast<swapent*>(malloc(static_cast<uint32_t>(n) * sizeof(swapent) + 1, M_TEMP, M_ZERO));
        int count = 0;
        (void)swap_stats(sep, n, &count);
        error = copy_to_user(sep, uap->arg, static_cast<size_t>(count) * sizeof(swapent));
        free(sep, M_TEMP);
        if (error == 0) *retval = count;
        goto out;
    }
    case SWAP_GETDUMPDEV:
        error = copy_to_user(&dump_device_number, uap->arg, sizeof dump_device_number);
        goto out;
    default:
        break;
    }

    error = superuser_check(p->p_cred->pc_ucred, &p->p_acflag);
    if (error != 0) goto out;
    {
        vnode* vp;
        char* path = nullptr;
        size_t pathlen = 0;
        if (uap->arg == nullptr) {
            vp = root_device_vnode();
            if (vp == nullptr || vget(vp, LK_EXCLUSIVE | LK_NOWAIT) != 0) {
                error = EBUSY;
                goto out;
            }
            if (cmd == SWAP_ON) {
                path = static_cast<char*>(malloc(SWAP_PATH_MAX, M_TEMP, M_ZERO));
                if (copy_string_kernel("miniroot", path, SWAP_PATH_MAX, &pathlen) != 0)
                    panic("swapctl: miniroot copy failed");
            }
        } else {
            nameidata nd;
            if (cmd == SWAP_ON) {
                path = static_cast<char*>(malloc(SWAP_PATH_MAX, M_TEMP, M_ZERO));
                error = copy_string_from_user(uap->arg, path, SWAP_PATH_MAX, &pathlen);
                if (error != 0) {
                    free(path, M_TEMP);
                    goto out;
                }
                NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_SYSSPACE, path, p);
            } else {
                NDINIT(&nd, LOOKUP, FOLLOW | LOCKLEAF, UIO_USERSPACE, static_cast<const char*>(uap->arg), p);
            }
            error = namei(&nd);
            if (error != 0) {
                if (path != nullptr) free(path, M_TEMP);
                goto out;
            }
            vp = nd.ni_vp;
        }

        switch (cmd) {
        case SWAP_DUMPDEV:
            if (vp->v_type != VBLK) {
                error = ENOTBLK;
                break;
            }
            dump_device_number = vp->v_rdev();
            dumpconf();
            break;
        case SWAP_CTL: {
            auto* spp = static_cast<swappri*>(malloc_swap(sizeof(swappri)));
            swapdev* sdp = swap_device_find(vp, true);
            if (sdp == nullptr) {
                free(spp, M_VM_SWAP);
                error = ENOENT;
                break;
            }
            swap_priority_insert(sdp, spp, uap->misc);
            swap_priority_trim();
            break;
        }
        case SWAP_ON: {
            auto* sdp = static_cast<swapdev*>(malloc_swap(sizeof(swapdev)));
            auto* spp = static_cast<swappri*>(malloc_swap(sizeof(swappri)));
            if (swap_device_find(vp, false) != nullptr) {
                free(sdp, M_VM_SWAP);
                free(spp, M_VM_SWAP);
                error = EBUSY;
                break;
            }
            sdp->swd_se.se_flags = SWF_FAKE;
            sdp->swd_vp = vp;
            sdp->swd_se.se_dev = vp->v_type == VBLK ? vp->v_rdev() : NODEV;
            sdp->swd_tab.init();
            swap_priority_insert(sdp, spp, uap->misc);
            sdp->swd_pathlen = static_cast<int>(pathlen);
            sdp->swd_path = static_cast<char*>(malloc(static_cast<uint32_t>(pathlen), M_VM_SWAP, 0));
            if (copy_string_kernel(path, sdp->swd_path, pathlen, nullptr) != 0) panic("swapctl: copystr");
            // vp stays locked (from namei or vget) across swap_on, until the vput below.
            error = swap_on(p, sdp);
            if (error != 0) {
                (void)swap_device_find(vp, true);
                swap_priority_trim();
                free(sdp->swd_path, M_VM_SWAP);
                free(sdp, M_VM_SWAP);
            }
            break;
        }
        case SWAP_OFF: {
            swapdev* sdp = swap_device_find(vp, false);
            if (sdp == nullptr) {
                error = ENXIO;
                break;
            }
            if ((sdp->swd_se.se_flags & (SWF_INUSE | SWF_ENABLE)) == 0) {
                error = EBUSY;
                break;
            }
            error = swap_off(p, sdp);
            break;
        }
        default:
            error = EINVAL;
        }
        if (path != nullptr) free(path, M_TEMP);
        vput(vp);
    }
out:
    (void)lockmgr(&swap_syscall_lock, LK_RELEASE, nullptr);
    return error;
}
