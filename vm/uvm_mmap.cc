// The memory-mapping system calls and break over the calling process's map: byte ranges are
// turned into page ranges, checked, and handed to the map operations.
//
// Rules:
// - Process context; every handler may sleep for the map lock.
// - Arguments are checked before the map is changed; a failed uvm_map after an attach drops
//   the attach's reference, and a failed wiring under wire-future removes the new mapping.
#include "vm/uvm_mmap.h"

#include "arch/i386/pmap.h"
#include "arch/i386/user_access.h"
#include "core/exec_deps.h"
#include "core/file.h"
#include "core/filedesc.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/sleep.h"
#include "core/util.h"
#include "vm/uvm.h"
#include "vm/uvm_amap.h"
#include "vm/uvm_anon.h"
#include "vm/uvm_map.h"
#include "vm/uvm_object.h"
#include "vm/uvm_page.h"
#include "vm/uvm_device.h"
#include "vm/uvm_pager.h"
#include "vm/uvm_vnode.h"
#include "vm/uvm_param.h"

namespace {
// The lock and unlock calls below need the map itself; nothing here takes a lock or a reference.
vm_map* proc_map(proc* p) { return &p->p_vmspace->map; }

// The page range covering [addr, addr + len): false when its size is negative as a signed
// 32-bit value.
bool page_range(uint32_t addr, uint32_t len, vaddr_t* start, vsize_t* size) {
    // With 4096-byte pages, addr 0x1ffe and len 4 give pageoff 0xffe and start 0x1000; 0x1002
    // bytes then round up to 0x2000, the two pages touched. A len of 0 gives size 0 just for an
    // aligned addr: at 0x1004 the four bytes of pageoff still round up to one page.
    uint32_t pageoff = addr & PAGE_MASK;
    *start = addr - pageoff;
    // The sum is taken in 64 bits so that a len near 2^32 can't wrap to a small size before the
    // range test.
    uint64_t s = uint64_t(len) + pageoff;
    s = (s + PAGE_MASK) & ~uint64_t(PAGE_MASK);
    if (int32_t(len) < 0 || s > 0x7fffffffu) return false;
    *size = vsize_t(s);
    return true;
}

// True also when the range ends exactly at 2^32, since the end is then 0: 0xfffff000 + 0x1000. A
// size of 0 does not count as wrapping.
bool wraps(vaddr_t start, vsize_t size) { return start + size < start; }

uint64_t lock_limit(proc* p) {
    int64_t l = p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur;
    return l < 0 ? 0 : uint64_t(l);
}
}  // namespace

// Expects foff already page-aligned and, for MAP_FIXED, *addr too; sys_mmap sees to both and adds
// the offset within the page back afterwards. On success *addr holds the place chosen by uvm_map.
// A null vp is allowed only with MAP_ANON, as the other branch reads it straight away.
int uvm_mmap(vm_map* map, vaddr_t* addr, vsize_t size, uint32_t prot, uint32_t maxprot,
             uint32_t flags, vnode* vp, int64_t foff, uint64_t locklimit) {
    assert_may_sleep();
    if (size == 0) return 0;
    if ((foff & PAGE_MASK) || (prot & maxprot) != prot) return EINVAL;
    uint32_t uvmflag = 0;
    if (flags & MAP_FIXED) {
        if (*addr & PAGE_MASK) return EINVAL;
        // A fixed mapping replaces what was there: the old mappings go first, so that uvm_map can
        // put the new one at exactly this address.
        uvm_unmap(map, *addr, *addr + size);
        uvmflag |= UVM_FLAG_FIXED;
    } else {
        *addr = page_round(*addr);
    }

    uvm_object* uobj = nullptr;
    uint32_t advice = UVM_ADV_NORMAL;
    if (flags & MAP_ANON) {
        foff = UVM_UNKNOWN_OFFSET;
        // Shared anonymous memory gets its overlay at once, so that a child inheriting it shares
        // the same pages; private memory can put that off until the first write.
        uvmflag |= (flags & MAP_SHARED) ? UVM_FLAG_OVERLAY : UVM_FLAG_COPYONW;
    } else {
        if ((prot & VM_PROT_EXECUTE) && (vnode_mount_flags(vp) & MNT_NOEXEC)) return EACCES;
        uint32_t objprot = maxprot;
        // Writes to a private mapping go to anonymous copies and never reach the object, so the
        // object is attached without write permission. maxprot itself keeps the write bit, and the
        // mapping stays writable.
        if (flags & MAP_PRIVATE) objprot &= ~uint32_t(VM_PROT_WRITE);
        if (vp->v_type == VCHR) {
            uobj = udv_attach(vp->v_rdev(), objprot, foff, size);
            // sys_mmap puts execute into maxprot for every file, which a device may refuse. If the
            // caller didn't ask to execute, the attach is tried again without it, and maxprot
            // loses the bit too so that the mapping can't gain it later.
            if (uobj == nullptr && !(prot & VM_PROT_EXECUTE)) {
                maxprot &= ~uint32_t(VM_PROT_EXECUTE);
                uobj = udv_attach(vp->v_rdev(), objprot & ~uint32_t(VM_PROT_EXECUTE), foff,
                                  size);
            }
            advice = UVM_ADV_RANDOM;
        } else {
            if (int error = VOP_MMAP(vp, 0, curproc->p_cred->pc_ucred, curproc); error != 0)
                return error;
            uobj = uvn_attach(vp, objprot);
            if (uobj != nullptr) {
                // This reference belongs to the mapping, not to the descriptor, so the file can be
                // closed while it stays mapped. If uvm_map fails, the detach below gives it back.
                vref(vp);
                if (prot & VM_PROT_EXECUTE) vn_markexec(vp);
            }
        }
        if (uobj == nullptr) return vp->v_type == VREG ? ENOMEM : EINVAL;
        if (flags & MAP_PRIVATE) uvmflag |= UVM_FLAG_COPYONW;
    }

    // Decides what fork does with the range: a child shares the same memory or gets a copy.
    uint32_t inh = (flags & MAP_SHARED) ? UVM_INH_SHARE : UVM_INH_COPY;
    int error = uvm_map(map, addr, size, uobj, foff, 0,
                        UVM_MAPFLAG(prot, maxprot, inh, advice, uvmflag));
    if (error != 0) {
        uvm_map_object_detach(uobj);
        return error;
    }
    // Pages without any access can't be faulted in, so such a mapping is not wired even when the
    // map wires its future mappings.
    if (prot == VM_PROT_NONE) return 0;

    // The flag is read under the map lock, and the lock is still held when uvm_map_pageable is
    // entered; UVM_LK_ENTER tells it so.
    vm_map_lock(map);
    if (!(map->flags & VM_MAP_WIREFUTURE)) {
        vm_map_unlock(map);
        return 0;
    }
    // Two limits: pages wired in the whole system, and bytes wired by this map. With wired_max 102
    // and 100 pages wired, a size of 0x3000 makes 103 and fails.
    if (int32_t(atop(size)) + uvmexp.wired_pages > uvmexp.wired_max ||
        (locklimit != 0 &&
         uint64_t(size) + ptoa(uint32_t(map->map_pmap->pm_wired)) > locklimit)) {
        // uvm_unmap takes the map lock itself, so the lock must be dropped before the new mapping
        // is removed.
        vm_map_unlock(map);
        uvm_unmap(map, *addr, *addr + size);
        return ENOMEM;
    }
    error = uvm_map_pageable(map, *addr, *addr + size, false, UVM_LK_ENTER);
    if (error != 0) uvm_unmap(map, *addr, *addr + size);
    return error;
}

int sys_mmap(proc* p, const sys_mmap_args* uap, int32_t* retval) {
    assert_may_sleep();
    uint32_t prot = uint32_t(uap->prot) & VM_PROT_ALL;
    uint32_t flags = uint32_t(uap->flags);
    int64_t pos = uap->pos;
    if (flags & MAP_COPY) flags = (flags & ~MAP_COPY) | MAP_PRIVATE;
    if ((flags & (MAP_SHARED | MAP_PRIVATE)) == (MAP_SHARED | MAP_PRIVATE)) return EINVAL;

    // The file offset need not be aligned. For pos 0x1234 and len 0x2000, pageoff is 0x234, pos
    // becomes 0x1000 and size 0x3000; the caller gets the mapped address plus 0x234, which is
    // where its byte lies.
    uint32_t pageoff = uint32_t(pos & PAGE_MASK);
    pos -= pageoff;
    uint64_t size64 = (uint64_t(uap->len) + pageoff + PAGE_MASK) & ~uint64_t(PAGE_MASK);
    if (size64 > 0x7fffffffu) return EINVAL;
    vsize_t size = vsize_t(size64);

    vaddr_t addr = uap->addr;
    if (flags & MAP_FIXED) {
        // A fixed address must have the same offset within its page as pos: with pos 0x1234,
        // 0x20000234 is accepted and 0x20000000 is not.
        addr -= pageoff;
        if (addr & PAGE_MASK) return EINVAL;
        if (uint64_t(addr) + size > USER_SPACE_END) return EFBIG;
        if (addr + size < addr) return EOVERFLOW;
    } else {
        // Hints below data_start plus 1 GiB are raised to that point, which leaves the space above
        // the data segment free for sys_brk to grow into.
        vaddr_t floor = page_round(p->p_vmspace->data_start + 0x40000000u);
        if (addr < floor) addr = floor;
    }

    vnode* vp = nullptr;
    uint32_t maxprot = VM_PROT_ALL;
    // The file is used until its vnode is mapped: the attribute read, the file system's mmap
    // and the attach may sleep, and a process sharing the descriptors may close it meanwhile.
    file* fp = nullptr;
    // Runs at every return below, errors included. With MAP_ANON fp stays null and there is
    // nothing to release.
    undo unuse([&] { if (fp != nullptr) file_unuse(fp, p); });
    if (flags & MAP_ANON) {
        if (uap->fd != -1) return EINVAL;
        pos = 0;
    } else {
        fp = fd_getfile(p->p_fd, uap->fd);
        if (fp == nullptr) return EBADF;
        file_use(fp);
        if (fp->f_type != DTYPE_VNODE) return ENODEV;
        vp = static_cast<vnode*>(fp->f_data);
        vtype type = vp->v_type;
        if (type == VREG || type == VBLK) {
            // Only regular files and block devices have their offset checked for sign and
            // overflow; a character device's offset goes on to udv_attach as given.
            if (pos < 0) return EINVAL;
            if (pos > INT64_MAX - int64_t(size)) return EOVERFLOW;
        } else if (type == VCHR) {
            if (uvm_mmap_is_zero_device(vp)) {
                // Mapping the zero device becomes plain anonymous memory. With vp null the access
                // checks below are skipped, and maxprot stays VM_PROT_ALL.
                flags |= MAP_ANON;
                vp = nullptr;
                pos = 0;
            }
        } else {
            return ENODEV;
        }
        if (vp != nullptr) {
            // Without a sharing flag a device is mapped shared and a file private. A private
            // request for a device is then turned into a shared one, so uvm_mmap never sees a
            // private device mapping.
            if (!(flags & (MAP_SHARED | MAP_PRIVATE)))
                flags |= type == VCHR ? MAP_SHARED : MAP_PRIVATE;
            if (type == VCHR && (flags & MAP_PRIVATE)) flags = (flags & ~MAP_PRIVATE) | MAP_SHARED;
            // maxprot is built from how the file was opened and bounds later protection changes as
            // well. A file opened read-only and mapped shared gets read and execute, so write
            // can't be added afterwards; a private mapping may always be written, since only its
            // copies change.
            maxprot = VM_PROT_EXECUTE;
            if (fp->f_flag & FREAD) maxprot |= VM_PROT_READ;
            else if (prot & VM_PROT_READ) return EACCES;
            if (flags & MAP_PRIVATE) {
                maxprot |= VM_PROT_WRITE;
            } else if (fp->f_flag & FWRITE) {
                vattr va{};
                if (int error = VOP_GETATTR(vp, &va, p->p_cred->pc_ucred, p); error != 0)
                    return error;
                // An immutable or append-only file can still be mapped shared for reading; the
                // mapping just never becomes writable.
                if (!(va.va_flags & IMMUTABLE_OR_APPEND)) maxprot |= VM_PROT_WRITE;
                else if (prot & VM_PROT_WRITE) return EPERM;
            } else if (prot & VM_PROT_WRITE) {
                return EACCES;
            }
        }
    }

    if ((flags & MAP_ANON) || ((flags & MAP_PRIVATE) && (prot & VM_PROT_WRITE))) {
        // New private writable memory must fit in what the data segment leaves of the data limit:
        // with a limit of 64 MiB and 16 MiB in use, at most 48 MiB. If the segment is already over
        // the limit, the difference is negative and any size fails.
        int64_t data = int64_t(ptoa(uint32_t(p->p_vmspace->data_pages)));
        if (int64_t(size) > p->p_limit->pl_rlimit[RLIMIT_DATA].rlim_cur - data) return ENOMEM;
    }

    int error = uvm_mmap(proc_map(p), &addr, size, prot, maxprot, flags, vp, pos,
                         lock_limit(p));
    if (error == 0) retval[0] = int32_t(addr + pageoff);
    return error;
}

int sys_munmap(proc* p, const sys_munmap_args* uap, int32_t*) {
    vaddr_t start;
    vsize_t size;
    if (!page_range(uap->addr, uap->len, &start, &size)) return EINVAL;
    if (size == 0) return 0;
    if (uint64_t(start) + size > USER_SPACE_END || wraps(start, size)) return EINVAL;
    vm_map* map = proc_map(p);
    vm_map_lock_unpinned(map);
    // Any protection satisfies VM_PROT_NONE, so this fails only where part of the range is
    // unmapped. The lock is kept until the removal, so no hole can appear in between.
    if (!uvm_map_checkprot(map, start, start + size, VM_PROT_NONE)) {
        vm_map_unlock(map);
        return EINVAL;
    }
    vm_map_entry* dead;
    // The entries are only unlinked under the lock. Dropping their references to objects and amaps
    // may sleep, so that waits until the map is unlocked.
    uvm_unmap_remove(map, start, start + size, &dead);
    vm_map_unlock(map);
    if (dead != nullptr) uvm_unmap_detach(dead, 0);
    return 0;
}

int sys_mprotect(proc* p, const sys_mprotect_args* uap, int32_t*) {
    vaddr_t start;
    vsize_t size;
    if (!page_range(uap->addr, uap->len, &start, &size)) return EINVAL;
    // The final false changes the current protection and leaves the maximum alone; a request
    // beyond the maximum is refused.
    return uvm_map_protect(proc_map(p), start, start + size, uint32_t(uap->prot) & VM_PROT_ALL,
                           false);
}

int sys_minherit(proc* p, const sys_minherit_args* uap, int32_t*) {
    vaddr_t start;
    vsize_t size;
    if (!page_range(uap->addr, uap->len, &start, &size)) return EINVAL;
    return uvm_map_inherit(proc_map(p), start, start + size, uint32_t(uap->inherit));
}

int sys_madvise(proc* p, const sys_madvise_args* uap, int32_t*) {
    vaddr_t start;
    vsize_t size;
    if (!page_range(uap->addr, uap->len, &start, &size) || size == 0) return EINVAL;
    vm_map* map = proc_map(p);
    switch (uap->behav) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL:
        // The MADV value is passed on as the map's advice unchanged, so the numbers of these three
        // must agree with the UVM_ADV ones.
        return uvm_map_advice(map, start, start + size, uint32_t(uap->behav));
    case MADV_WILLNEED: return 0;
    // MADV_DONTNEED only makes the pages early candidates for reclaim, with their contents kept;
    // MADV_FREE gives them up.
    case MADV_DONTNEED: return uvm_map_clean(map, start, start + size, PGO_DEACTIVATE);
    case MADV_FREE: return uvm_map_clean(map, start, start + size, PGO_FREE);
    default: return EINVAL;
    }
}

int sys_msync(proc* p, const sys_msync_args* uap, int32_t*) {
    uint32_t flags = uint32_t(uap->flags);
    if ((flags & ~0x7u) || (flags & 0x7) == 0 ||
        (flags & (MS_ASYNC | MS_SYNC)) == (MS_ASYNC | MS_SYNC))
        return EINVAL;
    vaddr_t start;
    vsize_t size;
    if (!page_range(uap->addr, uap->len, &start, &size) || wraps(start, size)) return EINVAL;
    vm_map* map = proc_map(p);
    // A zero length at an aligned address means the whole map entry holding that address. Its
    // bounds are copied under the read lock, because e must not be used once the lock is gone.
    if (size == 0) {
        vm_map_lock_read(map);
        vm_map_entry* e;
        bool found = uvm_map_lookup_entry(map, start, &e);
        if (found) {
            start = e->start;
            size = e->end - e->start;
        }
        vm_map_unlock_read(map);
        if (!found) return EINVAL;
    }
    // Both MS_ASYNC and MS_SYNC write synchronously here, and MS_INVALIDATE alone also cleans the
    // pages before freeing them.
    int pflags = PGO_CLEANIT | PGO_SYNCIO;
    if (flags & MS_INVALIDATE) pflags |= PGO_FREE;
    return uvm_map_clean(map, start, start + size, pflags);
}

int sys_mincore(proc* p, const sys_mincore_args* uap, int32_t*) {
    vaddr_t start = uap->addr;
    if (start & PAGE_MASK) return EINVAL;
    vaddr_t end = start + page_round(uap->len);
    // Catches a zero length as well as a wrapped range: a len of 0xfffff001 rounds up to 0, which
    // makes end equal to start.
    if (end <= start) return EINVAL;
    uint32_t npgs = atop(end - start);
    uint32_t vec = uap->vec;
    // The result takes one byte per page, so npgs is also the length of vec. It is wired
    // beforehand because the bytes are stored with the map read-locked, where a page fault could
    // need that lock and alter what is resident.
    if (int error = uvm_vslock(p, vec, npgs, VM_PROT_WRITE); error != 0) return error;

    vm_map* map = proc_map(p);
    vm_map_lock_read(map);
    vm_map_entry* e;
    int error = 0;
    if (!uvm_map_lookup_entry(map, start, &e)) {
        error = ENOMEM;
    } else {
        for (; e != &map->header && e->start < end; e = e->next) {
            // Tested before the entry's pages are reported, so the entry in front of a hole stores
            // no bytes, though those before it already have.
            if (e->end < end && (e->next == &map->header || e->next->start > e->end)) {
                error = ENOMEM;          // a hole inside the range
                break;
            }
            // Memory that is not a file's is always resident: devices, anonymous memory.
            uvm_object* obj = (e->etype & UVM_ET_OBJ) ? e->object.uvm_obj : nullptr;
            bool always = obj == nullptr || obj->pgops != &uvm_vnodeops;
            vaddr_t lim = e->end < end ? e->end : end;
            for (vaddr_t va = start > e->start ? start : e->start; va < lim; va += PAGE_SIZE) {
                int resident = 1;
                if (!always) {
                    // A private copy of a file page lives in the amap, so that layer is asked
                    // first and the file's own pages after it. With an entry offset of 0x3000, the
                    // address 0x2000 into the entry is looked up at file offset 0x5000.
                    vm_anon* an = e->aref.ar_amap != nullptr
                                      ? amap_lookup(&e->aref, va - e->start)
                                      : nullptr;
                    resident = (an != nullptr && an->an_page != nullptr) ||
                               uvm_pagelookup(obj, e->offset + int64_t(va - e->start)) != nullptr;
                }
                if (store_user_byte(reinterpret_cast<void*>(uintptr_t(vec)), resident) != 0) {
                    error = EFAULT;
                    break;
                }
                ++vec;
            }
            // The break on a failed store leaves only the page loop; this one ends the walk over
            // the entries.
            if (error != 0) break;
        }
    }
    vm_map_unlock_read(map);
    // vec has moved on with the stores, so the unlock takes the caller's original address. All
    // paths after the lock come through here, errors included.
    uvm_vsunlock(p, uap->vec, npgs);
    return error;
}

int sys_mlock(proc* p, const sys_mlock_args* uap, int32_t*) {
    vaddr_t start;
    vsize_t size;
    if (!page_range(uap->addr, uap->len, &start, &size) || wraps(start, size)) return EINVAL;
    if (size == 0) return 0;               // nothing to wire, nothing to count
    if (int32_t(atop(size)) + uvmexp.wired_pages > uvmexp.wired_max) return EAGAIN;
    uint64_t wired = ptoa(uint32_t(proc_map(p)->map_pmap->pm_wired));
    // Compares bytes, the new range plus what the map has wired: with a limit of 0x10000 and
    // 0xe000 wired, locking 0x3000 more makes 0x11000 and fails.
    if (uint64_t(p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur) < size + wired) return EAGAIN;
    // false asks for wiring, and the 0 says that the map is not locked yet, unlike the call in
    // uvm_mmap.
    return uvm_map_pageable(proc_map(p), start, start + size, false, 0);
}

int sys_munlock(proc* p, const sys_mlock_args* uap, int32_t*) {
    vaddr_t start;
    vsize_t size;
    if (!page_range(uap->addr, uap->len, &start, &size) || wraps(start, size)) return EINVAL;
    return uvm_map_pageable(proc_map(p), start, start + size, true, 0);
}

int sys_mlockall(proc* p, const sys_mlockall_args* uap, int32_t*) {
    // The unsigned comparison also turns away negative flags.
    if (uap->flags == 0 || uint32_t(uap->flags) > (MCL_CURRENT | MCL_FUTURE)) return EINVAL;
    int64_t l = p->p_limit->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur;
    // The limit is passed on in 32 bits: a negative one, or one too large to fit, becomes
    // 0xffffffff, more than any page-rounded total can reach.
    vsize_t limit = l < 0 || l > 0xffffffffll ? 0xffffffffu : vsize_t(l);
    return uvm_map_pageable_all(proc_map(p), uap->flags, limit);
}

// Flags of 0 unwire the whole map and end the wiring of future mappings.
int sys_munlockall(proc* p, const void*, int32_t*) {
    (void)uvm_map_pageable_all(proc_map(p), 0, 0);
    return 0;
}

int sys_brk(proc* p, const sys_brk_args* uap, int32_t*) {
    vmspace* vm = p->p_vmspace;
    vaddr_t nsize = page_round(uap->nsize);
    // Below its start the data segment has nothing to give back: the shrink would unmap the
    // program itself and leave a negative data size.
    if (nsize < vm->data_start) return EINVAL;
    if (nsize > vm->data_start &&
        int64_t(nsize - vm->data_start) > p->p_limit->pl_rlimit[RLIMIT_DATA].rlim_cur)
        return ENOMEM;
    // The current break is not stored but worked out from data_pages. With data_start 0x08050000
    // and 4 pages it is 0x08054000; a request for 0x08055001 rounds up to 0x08056000 and adds 2
    // pages.
    vaddr_t old = page_round(vm->data_start + ptoa(uint32_t(vm->data_pages)));
    if (nsize == old) return 0;
    if (nsize > old) {
        vaddr_t at = old;
        // The growth must start exactly at the old break, so it fails if another mapping is in the
        // way. The amap padding leaves room for later growth.
        int error = uvm_map(&vm->map, &at, nsize - old, nullptr, UVM_UNKNOWN_OFFSET, 0,
                            UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                        UVM_FLAG_FIXED | UVM_FLAG_OVERLAY | UVM_FLAG_COPYONW |
                                            UVM_FLAG_AMAPPAD));
        if (error != 0) {
            user_printf("sbrk: grow %ld failed, error = %d\n", long(nsize - old), error);
            return error;
        }
        // Counted only after the mapping succeeds, because the next call finds the break from this
        // number and sys_mmap charges it against the data limit.
        vm->data_pages += int32_t(atop(nsize - old));
    } else {
        uvm_deallocate(&vm->map, nsize, old - nsize);
        vm->data_pages -= int32_t(atop(old - nsize));
    }
    return 0;
}

int sys_sbrk(proc*, const void*, int32_t*) { return ENOSYS; }
int sys_unimplemented_70(proc*, const void*, int32_t*) { return ENOSYS; }
int sys_einval_72(proc*, const void*, int32_t*) { return EINVAL; }

// Only does the accounting for a stack growing down from USER_SPACE_END; it maps nothing. True
// means that sp lies in the stack, either already counted or counted now; on false, stack_pages is
// unchanged.
bool uvm_grow(proc* p, vaddr_t sp) {
    vmspace* vm = p->p_vmspace;
    if (sp < vm->stack_limit_address) return false;
    if (sp >= USER_SPACE_END - ptoa(uint32_t(vm->stack_pages))) return true;
    // Counts from the top of user space down to the page holding sp: 0x2100 bytes below the top
    // makes 3 pages. This is the new total, not an increment, so it replaces stack_pages.
    uint32_t pages = atop(page_round(USER_SPACE_END - sp));
    int64_t limit = p->p_limit->pl_rlimit[RLIMIT_STACK].rlim_cur;
    if (int64_t(pages) > (limit + PAGE_MASK) / PAGE_SIZE) return false;
    vm->stack_pages = int32_t(pages);
    return true;
}
