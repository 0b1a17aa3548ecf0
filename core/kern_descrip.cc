// Descriptor tables, open files and the descriptor system calls.
//
// Rules:
// - Process context only.
// - Every step that may sleep (pool and malloc allocations, closef) is followed by a fresh
//   look at the table: another process sharing it may have changed it meanwhile.
// - A file's use count is held across every call into its operations.
#include "core/filedesc.h"

#include "core/file_deps.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/resource.h"
#include "core/sigio_owner.h"
#include "core/sleep.h"
#include "sys/fcntl.h"
#include "sys/ioctl.h"

// Maps the descriptor numbers of each process to reference-counted open files and runs the
// descriptor system calls on top of that map. A call looks its file up with fd_getfile, takes a
// use count, works through f_ops or the vnode and drops the count with file_unuse; new slots come
// from fdalloc, with fdexpand enlarging a full table. Two counts govern a file's life: f_count for
// lasting references such as table slots, and f_usecount for calls in progress, which closef waits
// out before the record goes. Whole tables and the directory records beside them are shared by
// reference count and copied when a process needs its own.
file_list filehead;
int nfiles;
pool file_pool, cwdi_pool, filedesc_pool;

namespace {

// The smaller of the process's open-file limit (its low 32 bits, unsigned) and maxfiles.
uint32_t open_file_limit(const proc* p) {
    uint32_t lim = static_cast<uint32_t>(p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur);
    uint32_t max = static_cast<uint32_t>(maxfiles);
    return lim < max ? lim : max;
}

// Whether a wanted descriptor lies within the limits (as unsigned, so negatives do not).
bool fd_within_limits(const proc* p, int32_t fd) {
    // -1 becomes 4294967295 here, which an int maxfiles cannot exceed, so the second test refuses
    // it even under an unlimited rlim_cur. The 64-bit type keeps the value positive in the signed
    // comparison.
    uint64_t u = static_cast<uint32_t>(fd);
    return static_cast<int64_t>(u) < p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur &&
           u < static_cast<uint32_t>(maxfiles);
}

cred* proc_ucred(proc* p) { return p->p_cred->pc_ucred; }

// The whole range of a file, for whole-file and all-record unlocks.
flock whole_file_lock(int16_t type) { return flock{0, 0, 0, type, 0}; }

// Allocates the arrays of an n-slot table: the pointers, then the flag bytes. May sleep.
file** fd_arrays_alloc(int n) {
    // One block holds both arrays, so with 4-byte pointers 100 slots take 500 bytes, and freeing
    // the pointers frees the flags too. Zeroed memory means empty slots without flags.
    return static_cast<file**>(malloc(static_cast<uint32_t>(n) * (sizeof(file*) + 1), M_FILE_DESC, M_ZERO));
}
// A table still on the arrays inside its own record owns no separate block, and malloc never gave
// those arrays out.
void fd_arrays_free(filedesc* fdp) {
    if (fdp->fd_ofiles != fdp->fd_dfiles) free(fdp->fd_ofiles, M_FILE_DESC);
}

// fdalloc with growth; `fd_again` is called after each growth and may fail the call (the
// file being duplicated went away while the table grew).
template <class F>
int fdalloc_growing(proc* p, int want, int* result, F fd_again) {
    // Only ENOSPC leads to growth; EMFILE goes straight back. A sharer may take the new slots
    // while fdexpand sleeps, so the search starts over each time. Nothing sleeps after a
    // successful fdalloc, and the caller must fill the slot before it sleeps itself.
    for (;;) {
        int error = fdalloc(p, want, result);
        if (error != ENOSPC) return error;
        fdexpand(p);
        if (int e = fd_again(); e != 0) return e;
    }
}

}  // namespace

void file_init() {
    pool_init(&file_pool, sizeof(file), 0, 0, 0, "filepl", nullptr);
    pool_init(&cwdi_pool, sizeof(cwdinfo), 0, 0, 0, "cwdipl", nullptr);
    pool_init(&filedesc_pool, sizeof(filedesc), 0, 0, 0, "fdescpl", nullptr);
    filehead.init();
}

file* fd_getfile(filedesc* fdp, int fd) {
    if (static_cast<uint32_t>(fd) >= static_cast<uint32_t>(fdp->fd_nfiles)) return nullptr;
    file* fp = fdp->fd_ofiles[fd];
    // A file still being set up or already in its last close counts as absent, so no new user can
    // start on it. The result carries no use count; a caller that may sleep takes one first.
    if (fp == nullptr || (fp->f_iflags & (FIF_WANTCLOSE | FIF_LARVAL))) return nullptr;
    return fp;
}

// Once the last close has begun, the drop goes through closef, which wakes the waiting closer when
// this was the last other user. Before that, a plain decrement is enough.
void file_unuse(file* fp, proc* p) {
    if (fp->f_iflags & FIF_WANTCLOSE)
        (void)closef(fp, p);
    else
        --fp->f_usecount;
}

// Finds the lowest free slot at or above want but does not reserve it: until the caller stores a
// file there, another search can return the same slot. No slot below fd_freefile is free, so with
// fd_freefile 5 a want of 0 starts at 5 and a want of 8 at 8.
int fdalloc(proc* p, int want, int* result) {
    filedesc* fdp = p->p_fd;
    uint32_t lim = open_file_limit(p);
    int first = want > fdp->fd_freefile ? want : fdp->fd_freefile;
    int last = static_cast<uint32_t>(fdp->fd_nfiles) < lim ? fdp->fd_nfiles : static_cast<int>(lim);
    for (int i = first < 0 ? 0 : first; i < last; ++i) {
        if (fdp->fd_ofiles[i] != nullptr) continue;
        if (i > fdp->fd_lastfile) fdp->fd_lastfile = i;
        // The hint moves only when the search began at it. With a higher want, the slots between
        // the hint and want were not looked at and may be free.
        if (want <= fdp->fd_freefile) fdp->fd_freefile = i;
        *result = i;
        return 0;
    }
    // Tells the caller whether growth can help: 20 slots under a limit of 64 give ENOSPC, 100
    // slots under the same limit give EMFILE.
    return static_cast<uint32_t>(fdp->fd_nfiles) < lim ? ENOSPC : EMFILE;
}

// Doubles the table without regard to the process limit, which fdalloc applies. Pointers into the
// old arrays are dead afterwards, so callers reach slots through fdp again.
void fdexpand(proc* p) {
    filedesc* fdp = p->p_fd;
    int n = fdp->fd_nfiles < NDEXTENT ? NDEXTENT : 2 * fdp->fd_nfiles;
    file** nofiles = fd_arrays_alloc(n);
    // The allocation may have slept; a sharer may have grown the table past n already.
    if (fdp->fd_nfiles >= n) {
        free(nofiles, M_FILE_DESC);
        return;
    }
    auto* nflags = reinterpret_cast<uint8_t*>(nofiles + n);
    uint32_t old = static_cast<uint32_t>(fdp->fd_nfiles);
    memcpy(nofiles, fdp->fd_ofiles, old * sizeof(file*));
    memcpy(nflags, fdp->fd_ofileflags, old);
    fd_arrays_free(fdp);
    fdp->fd_ofiles = nofiles;
    fdp->fd_ofileflags = nflags;
    fdp->fd_nfiles = n;
}

// Empties a slot without touching the file's counts, so the caller takes over the reference the
// slot held. With 0, 1 and 5 in use, freeing 5 walks fd_lastfile down to 1; freeing the only file
// leaves -1.
void fd_slot_free(filedesc* fdp, int fd) {
    fdp->fd_ofiles[fd] = nullptr;
    fdp->fd_ofileflags[fd] = 0;
    if (fd < fdp->fd_freefile) fdp->fd_freefile = fd;
    if (fd == fdp->fd_lastfile) {
        int last = fd - 1;
        while (last >= 0 && fdp->fd_ofiles[last] == nullptr) --last;
        fdp->fd_lastfile = last;
    }
}

int fd_release(proc* p, int fd) {
    filedesc* fdp = p->p_fd;
    if (static_cast<uint32_t>(fd) >= static_cast<uint32_t>(fdp->fd_nfiles)) return EBADF;
    file* fp = fdp->fd_ofiles[fd];
    if (fp == nullptr) return EBADF;
    // closef consumes this use count. The slot is emptied before that call because closef may
    // sleep, and a second close of the same descriptor must then get EBADF.
    file_use(fp);
    fd_slot_free(fdp, fd);
    return closef(fp, p);
}

// Returns a larval file already in the table, with f_count 1 for its slot. A caller that asks for
// the file also gets a use count: it fills in type, operations and data, clears FIF_LARVAL and
// calls file_unuse, as fd_check_std does.
int file_alloc(proc* p, file** resultfp, int* resultfd) {
    // The last slots of the table are the superuser's, so that one user's descriptors (or
    // the ones in flight in its local sockets) cannot leave root without a file to open.
    const int limit = proc_ucred(p)->cr_uid == 0 ? maxfiles : maxfiles - file_reserve_root;
    if (nfiles >= limit) {
        tablefull("file", "increase kern.maxfiles or MAXFILES");
        return ENFILE;
    }
    // The count is taken before the record, whose allocation may sleep; the slot is chosen
    // after every sleep, so that no sharer of the table can take it meanwhile.
    ++nfiles;
    auto* fp = static_cast<file*>(pool_get(&file_pool, PR_WAITOK));
    memset(fp, 0, sizeof(*fp));
    int fd;
    int error = fdalloc_growing(p, 0, &fd, [] { return 0; });
    if (error != 0) {
        pool_put(&file_pool, fp);
        --nfiles;
        return error;
    }
    filedesc* fdp = p->p_fd;
    fp->f_iflags = FIF_LARVAL;
    // Read before the new file is stored: if the new descriptor is 0, the slot is still empty and
    // the file goes to the head of the list, not after itself.
    file* fd0 = fdp->fd_nfiles > 0 ? fdp->fd_ofiles[0] : nullptr;
    if (fd0 != nullptr)
        file_list::insert_after(fd0, fp);
    else
        filehead.insert_head(fp);
    fdp->fd_ofiles[fd] = fp;
    fp->f_count = 1;
    fp->f_cred = proc_ucred(p);
    ++fp->f_cred->cr_ref;
    if (resultfp != nullptr) {
        file_use(fp);
        *resultfp = fp;
    }
    if (resultfd != nullptr) *resultfd = fd;
    return 0;
}

void file_free(file* fp) {
    file_list::remove(fp);
    cred_release(fp->f_cred);
    --nfiles;
    pool_put(&file_pool, fp);
}

int closef(file* fp, proc* p) {
    if (fp == nullptr) return 0;
    // POSIX record locks belong to the process, so closing one descriptor drops them even while
    // another is open on the same vnode. P_ADVLOCK, set by fcntl_lock, spares other processes the
    // call.
    if (p != nullptr && (p->p_flag & P_ADVLOCK) && fp->f_type == DTYPE_VNODE) {
        flock lf = whole_file_lock(F_UNLCK);
        (void)VOP_ADVLOCK(static_cast<vnode*>(fp->f_data), p, F_UNLCK, &lf, F_POSIX);
    }
    // Tested before f_count, which has already reached zero by then and would go negative.
    if (fp->f_iflags & FIF_WANTCLOSE) {
        // Another closer waits for the users to go; the last of them wakes it.
        if (--fp->f_usecount == 1) wakeup(&fp->f_usecount);
        return 0;
    }
    if (--fp->f_count > 0) {
        --fp->f_usecount;
        return 0;
    }
    // From now on file_unuse leads back here. With one reader inside, f_usecount is 2 and the
    // closer sleeps; the reader's file_unuse lowers it to 1 and wakes the closer, and only then
    // does fo_close run.
    fp->f_iflags |= FIF_WANTCLOSE;
    while (fp->f_usecount > 1) (void)timed_sleep(&fp->f_usecount, PRIBIO, "closef", 0, nullptr);
    // A flock lock is owned by the file, so it outlives single descriptors and goes with the last
    // reference.
    if ((fp->f_flag & FHASLOCK) && fp->f_type == DTYPE_VNODE) {
        flock lf = whole_file_lock(F_UNLCK);
        (void)VOP_ADVLOCK(static_cast<vnode*>(fp->f_data), fp, F_UNLCK, &lf, F_FLOCK);
    }
    // f_ops is null for a file that was never completed. The record is freed whatever fo_close
    // reports, so the close cannot be retried.
    int error = fp->f_ops != nullptr ? fp->f_ops->fo_close(fp, p) : 0;
    --fp->f_usecount;
    file_free(fp);
    return error;
}

// Consumes the caller's use count on the file at old, even on error. Both descriptors must lie
// inside the table, since neither is checked here.
int fd_dup(proc* p, int old, int new_fd, int32_t* retval) {
    filedesc* fdp = p->p_fd;
    file* fp = fdp->fd_ofiles[old];
    file* delfp = fdp->fd_ofiles[new_fd];
    fdp->fd_ofiles[new_fd] = fp;
    // Close-on-exec belongs to the descriptor, so a duplicate starts without it.
    fdp->fd_ofileflags[new_fd] = fdp->fd_ofileflags[old] & ~UF_EXCLOSE;
    ++fp->f_count;
    if (new_fd > fdp->fd_lastfile) fdp->fd_lastfile = new_fd;
    *retval = new_fd;
    file_unuse(fp, p);
    if (delfp == nullptr) return 0;
    // The displaced file is closed last, when the table is consistent, because closef may sleep.
    // Its close error becomes the result although the duplication is done.
    file_use(delfp);
    return closef(delfp, p);
}

int sys_close(proc* p, const sys_close_args* uap, int32_t*) {
    if (fd_getfile(p->p_fd, uap->fd) == nullptr) return EBADF;
    return fd_release(p, uap->fd);
}

int sys_dup(proc* p, const sys_dup_args* uap, int32_t* retval) {
    filedesc* fdp = p->p_fd;
    file* fp = fd_getfile(fdp, uap->fd);
    if (fp == nullptr) return EBADF;
    file_use(fp);
    int new_fd;
    int error = fdalloc_growing(p, 0, &new_fd, [&] {
        // The growth may have slept: the descriptor must still name the same file.
        return fd_getfile(fdp, uap->fd) == fp ? 0 : EBADF;
    });
    if (error != 0) {
        file_unuse(fp, p);
        return error;
    }
    return fd_dup(p, uap->fd, new_fd, retval);
}

int sys_dup2(proc* p, const sys_dup2_args* uap, int32_t* retval) {
    filedesc* fdp = p->p_fd;
    int old = uap->from, new_fd = uap->to;
    file* fp = fd_getfile(fdp, old);
    if (fp == nullptr || !fd_within_limits(p, new_fd)) return EBADF;
    // Nothing is closed or changed, not even the close-on-exec flag, and no use count has been
    // taken yet.
    if (old == new_fd) {
        *retval = new_fd;
        return 0;
    }
    file_use(fp);
    // Inside the table, fd_dup simply replaces what is there. Beyond it the table doubles until
    // the target fits: for 250, 100 slots become 200 and then 400.
    if (new_fd >= fdp->fd_nfiles) {
        int i;
        int error = fdalloc_growing(p, new_fd, &i, [&] {
            return fd_getfile(fdp, old) == fp ? 0 : EBADF;
        });
        if (error != 0) {
            file_unuse(fp, p);
            return error;
        }
        if (i != new_fd) panic("dup2: fdalloc");
    }
    return fd_dup(p, old, new_fd, retval);
}

namespace {

int fcntl_set_flags(file* fp, int32_t arg, proc* p) {
    // Bits outside FCNTLFLAGS, among them the access mode, are dropped here and kept as they were
    // in f_flag, so F_SETFL cannot make a read-only file writable.
    int32_t tmp = open_mode_from_flags(arg) & FCNTLFLAGS;
    int error = fp->f_ops->fo_fcntl(fp, F_SETFL, &tmp, p);
    if (error != 0) return error;
    fp->f_flag = (fp->f_flag & ~FCNTLFLAGS) | tmp;
    tmp = fp->f_flag & FNONBLOCK;
    error = fp->f_ops->fo_ioctl(fp, FIONBIO, &tmp, p);
    if (error != 0) return error;
    tmp = fp->f_flag & FASYNC;
    error = fp->f_ops->fo_ioctl(fp, FIOASYNC, &tmp, p);
    if (error == 0) return 0;
    // Asynchronous mode was refused, so non-blocking mode is withdrawn from the flags and the
    // object; the caller gets the first error.
    fp->f_flag &= ~FNONBLOCK;
    tmp = 0;
    (void)fp->f_ops->fo_ioctl(fp, FIONBIO, &tmp, p);
    return error;
}

// F_GETLK, F_SETLK, F_SETLKW on a vnode file.
int fcntl_lock(file* fp, int32_t cmd, uint32_t arg, proc* p) {
    if (fp->f_type != DTYPE_VNODE) return EINVAL;
    auto* vp = static_cast<vnode*>(fp->f_data);
    void* uaddr = reinterpret_cast<void*>(static_cast<uintptr_t>(arg));
    flock fl;
    if (int error = copy_from_user(uaddr, &fl, sizeof(fl)); error != 0) return error;
    // The current position is known only through the file, so it is added here: l_start 10 at
    // f_offset 100 becomes 110.
    if (fl.l_whence == 1) fl.l_start += fp->f_offset;
    if (cmd == F_GETLK) {
        if (fl.l_type != F_RDLCK && fl.l_type != F_WRLCK && fl.l_type != F_UNLCK) return EINVAL;
        int error = VOP_ADVLOCK(vp, p, F_GETLK, &fl, F_POSIX);
        if (error != 0) return error;
        return copy_to_user(&fl, uaddr, sizeof(fl));
    }
    int flags = F_POSIX | (cmd == F_SETLKW ? F_WAIT : 0);
    switch (fl.l_type) {
    case F_RDLCK:
        if (!(fp->f_flag & FREAD)) return EBADF;
        // Set before the call, which may sleep, and kept even if it fails. A needless flag costs
        // an extra unlock in closef; a missing one would leave locks behind.
        p->p_flag |= P_ADVLOCK;
        return VOP_ADVLOCK(vp, p, F_SETLK, &fl, flags);
    case F_WRLCK:
        if (!(fp->f_flag & FWRITE)) return EBADF;
        p->p_flag |= P_ADVLOCK;
        return VOP_ADVLOCK(vp, p, F_SETLK, &fl, flags);
    case F_UNLCK:
        return VOP_ADVLOCK(vp, p, F_UNLCK, &fl, F_POSIX);
    default:
        return EINVAL;
    }
}

// A file-system command: the parameter moves as an ioctl parameter would.
int fcntl_fs(file* fp, uint32_t cmd, uint32_t arg, proc* p) {
    if (!(fp->f_flag & (FREAD | FWRITE))) return EBADF;
    uint32_t size = fcntl_fs_len(cmd);
    alignas(8) uint8_t stkbuf[128];
    uint8_t* data = stkbuf;
    if (size > sizeof(stkbuf)) data = static_cast<uint8_t*>(malloc(size, M_IOCTLOPS, 0));
    void* uaddr = reinterpret_cast<void*>(static_cast<uintptr_t>(arg));
    int error = 0;
    if (cmd & F_FSIN) {
        // With a zero size the argument is the value itself, not an address, and the operation
        // gets a pointer to a copy of it.
        if (size != 0)
            error = copy_from_user(uaddr, data, size);
        else
            memcpy(data, &arg, sizeof(arg));
    } else if ((cmd & F_FSOUT) && size != 0) {
        // The full size is copied out later, so bytes the operation leaves unwritten must not hold
        // old kernel memory.
        memset(data, 0, size);
    } else if (cmd & F_FSVOID) {
        memcpy(data, &arg, sizeof(arg));
    }
    if (error == 0) error = fp->f_ops->fo_fcntl(fp, cmd, data, p);
    if (error == 0 && (cmd & F_FSOUT) && size != 0) error = copy_to_user(data, uaddr, size);
    if (data != stkbuf) free(data, M_IOCTLOPS);
    return error;
}

}  // namespace

int file_set_owner(file* fp, int32_t owner, proc* p) {
    // The owner receives SIGIO and SIGURG: it must be one the caller may signal.
    sigio_setter setter;
    int e = sigio_owner_accept(p, owner, &setter);
    if (e != 0) return e;
    if (fp->f_type == DTYPE_SOCKET) {
        socket_set_owner(fp->f_data, owner, setter);
        return 0;
    }
    // Other files keep a process group through the terminal pair: a process names its group.
    int32_t pgid;
    // -30 names group 30 directly, while 30 names process 30 and is replaced by the group it
    // belongs to at this moment. file_get_owner reports either as a negative group.
    if (owner <= 0) {
        pgid = -owner;
    } else {
        proc* p1 = proc_find(owner);
        if (p1 == nullptr) return ESRCH;
        pgid = p1->p_pgrp->pg_id;
    }
    return fp->f_ops->fo_ioctl(fp, TIOCSPGRP, &pgid, p);
}

int file_get_owner(file* fp, proc* p, int32_t* owner) {
    if (fp->f_type == DTYPE_SOCKET) {
        *owner = socket_owner(fp->f_data);
        return 0;
    }
    int32_t pgid = 0;
    int error = fp->f_ops->fo_ioctl(fp, TIOCGPGRP, &pgid, p);
    *owner = -pgid;
    return error;
}

int sys_fcntl(proc* p, const sys_fcntl_args* uap, int32_t* retval) {
    filedesc* fdp = p->p_fd;
    int fd = uap->fd;
    file* fp = fd_getfile(fdp, fd);
    if (fp == nullptr) return EBADF;
    // Held for every command; the exits drop it through file_unuse, except a successful F_DUPFD,
    // where fd_dup does.
    file_use(fp);
    uint32_t cmd = static_cast<uint32_t>(uap->cmd);
    int error = 0;
    if (cmd & F_FSCTL) {
        error = fcntl_fs(fp, cmd, uap->arg, p);
        file_unuse(fp, p);
        return error;
    }
    switch (uap->cmd) {
    case F_DUPFD: {
        int32_t newmin = static_cast<int32_t>(uap->arg);
        if (!fd_within_limits(p, newmin)) {
            error = EINVAL;
            break;
        }
        int i;
        error = fdalloc_growing(p, newmin, &i, [&] { return fd_getfile(fdp, fd) == fp ? 0 : EBADF; });
        if (error == 0) return fd_dup(p, fd, i, retval);
        break;
    }
    // Descriptor flags sit in the table, so duplicates can differ in them; the F_GETFL flags sit
    // in the file and are shared.
    case F_GETFD:
        *retval = fdp->fd_ofileflags[fd] & UF_EXCLOSE;
        break;
    case F_SETFD:
        if (uap->arg & FD_CLOEXEC)
            fdp->fd_ofileflags[fd] |= UF_EXCLOSE;
        else
            fdp->fd_ofileflags[fd] &= ~UF_EXCLOSE;
        break;
    case F_GETFL:
        *retval = open_flags_from_mode(fp->f_flag);
        break;
    case F_SETFL:
        error = fcntl_set_flags(fp, static_cast<int32_t>(uap->arg), p);
        break;
    case F_GETOWN:
        error = file_get_owner(fp, p, retval);
        break;
    case F_SETOWN:
        error = file_set_owner(fp, static_cast<int32_t>(uap->arg), p);
        break;
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
        error = fcntl_lock(fp, uap->cmd, uap->arg, p);
        break;
    default:
        error = EINVAL;
    }
    file_unuse(fp, p);
    return error;
}

int sys_fstat(proc* p, const sys_fstat_args* uap, int32_t*) {
    file* fp = fd_getfile(p->p_fd, uap->fd);
    if (fp == nullptr) return EBADF;
    file_use(fp);
    // Cleared because the whole record goes to user space, including padding and fields fo_stat
    // leaves unset.
    alignas(8) uint8_t sb[STAT_RECORD_SIZE] = {};
    int error = fp->f_ops->fo_stat(fp, reinterpret_cast<stat*>(sb), p);
    file_unuse(fp, p);
    if (error == 0) error = copy_to_user(sb, reinterpret_cast<void*>(static_cast<uintptr_t>(uap->sb)), sizeof(sb));
    return error;
}

int sys_fpathconf(proc* p, const sys_fpathconf_args* uap, int32_t* retval) {
    constexpr int PC_PIPE_BUF = 6;
    file* fp = fd_getfile(p->p_fd, uap->fd);
    if (fp == nullptr) return EBADF;
    file_use(fp);
    int error = 0;
    switch (fp->f_type) {
    case DTYPE_SOCKET:
    case DTYPE_PIPE:
        if (uap->name != PC_PIPE_BUF)
            error = EINVAL;
        else
            *retval = 512;
        break;
    case DTYPE_VNODE:
        error = VOP_PATHCONF(static_cast<vnode*>(fp->f_data), uap->name, retval);
        break;
    default:
        panic("fpathconf");
    }
    file_unuse(fp, p);
    return error;
}

int sys_flock(proc* p, const sys_flock_args* uap, int32_t*) {
    file* fp = fd_getfile(p->p_fd, uap->fd);
    if (fp == nullptr) return EBADF;
    if (fp->f_type != DTYPE_VNODE) return EOPNOTSUPP;
    file_use(fp);
    auto* vp = static_cast<vnode*>(fp->f_data);
    int how = uap->how;
    int error;
    if (how & LOCK_UN) {
        flock lf = whole_file_lock(F_UNLCK);
        fp->f_flag &= ~FHASLOCK;
        error = VOP_ADVLOCK(vp, fp, F_UNLCK, &lf, F_FLOCK);
    } else if (how & (LOCK_EX | LOCK_SH)) {
        flock lf = whole_file_lock((how & LOCK_EX) ? F_WRLCK : F_RDLCK);
        // Tells closef to release the lock with the last reference. The owner is fp, so duplicated
        // descriptors share the lock, unlike the process-owned locks of fcntl_lock.
        fp->f_flag |= FHASLOCK;
        error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, (how & LOCK_NB) ? F_FLOCK : F_FLOCK | F_WAIT);
    } else {
        error = EINVAL;
    }
    file_unuse(fp, p);
    return error;
}

// ---- Table life.

void fdtable_init(filedesc* fdp) {
    memset(fdp, 0, sizeof(*fdp));
    fdp->fd_refcnt = 1;
    // The first NDFILE slots live inside the record and need no second allocation. fd_arrays_free
    // detects this by comparing pointers, so a filedesc must not be copied as plain bytes.
    fdp->fd_ofiles = fdp->fd_dfiles;
    fdp->fd_ofileflags = fdp->fd_dfileflags;
    fdp->fd_nfiles = NDFILE;
    fdp->fd_lastfile = -1;
}

void fdtable_proc0_init(proc* p) {
    static filedesc filedesc0;
    static cwdinfo cwdi0;
    fdtable_init(&filedesc0);
    p->p_fd = &filedesc0;
    cwdi0 = cwdinfo{nullptr, nullptr, CMASK, 1};
    p->p_cwdi = &cwdi0;
}

filedesc* fdtable_create() {
    auto* fdp = static_cast<filedesc*>(pool_get(&filedesc_pool, PR_WAITOK));
    fdtable_init(fdp);
    return fdp;
}

// Any table p2 already had is overwritten without being released, so p2 must come without one.
void fdtable_share(proc* p1, proc* p2) {
    p2->p_fd = p1->p_fd;
    ++p1->p_fd->fd_refcnt;
}

filedesc* fdtable_copy(proc* p) {
    filedesc* fdp = p->p_fd;
    auto* newfdp = static_cast<filedesc*>(pool_get(&filedesc_pool, PR_WAITOK));
    fdtable_init(newfdp);
    // The copy is sized to the used part of the table; an allocation may sleep, so the size
    // is checked again against the table as it is afterwards.
    for (;;) {
        int n = NDFILE;
        if (fdp->fd_lastfile >= NDFILE) {
            // Halving keeps fd_lastfile inside: with 400 slots and fd_lastfile 60, 120 is below
            // 400 and below 200, so n reaches 100 and stops there, unless the NDEXTENT bound stops
            // it earlier.
            n = fdp->fd_nfiles;
            while (n > 2 * NDEXTENT - 1 && 2 * fdp->fd_lastfile < n) n /= 2;
        }
        if (n == NDFILE) break;
        file** a = fd_arrays_alloc(n);
        // The size must still cover the last used slot, and must not exceed the source arrays, of
        // which n slots are read below.
        if (fdp->fd_lastfile < n && n <= fdp->fd_nfiles) {
            newfdp->fd_ofiles = a;
            newfdp->fd_ofileflags = reinterpret_cast<uint8_t*>(a + n);
            newfdp->fd_nfiles = n;
            break;
        }
        free(a, M_FILE_DESC);
    }
    int n = newfdp->fd_nfiles;
    memcpy(newfdp->fd_ofiles, fdp->fd_ofiles, static_cast<uint32_t>(n) * sizeof(file*));
    memcpy(newfdp->fd_ofileflags, fdp->fd_ofileflags, static_cast<uint32_t>(n));
    newfdp->fd_lastfile = fdp->fd_lastfile;
    newfdp->fd_freefile = fdp->fd_freefile < n ? fdp->fd_freefile : n;
    // Each copied slot is one more reference; without it, the first table to close a file would
    // free it under the other.
    for (int i = 0; i <= newfdp->fd_lastfile; ++i)
        if (file* fp = newfdp->fd_ofiles[i]; fp != nullptr) ++fp->f_count;
    return newfdp;
}

// Only the last holder closes the files. For an earlier one p_fd still points to the shared table
// on return, so the caller has to replace it.
void fdtable_free(proc* p) {
    filedesc* fdp = p->p_fd;
    if (--fdp->fd_refcnt > 0) return;
    for (int i = 0; i <= fdp->fd_lastfile; ++i) {
        file* fp = fdp->fd_ofiles[i];
        if (fp == nullptr) continue;
        fdp->fd_ofiles[i] = nullptr;
        file_use(fp);
        (void)closef(fp, p);
    }
    p->p_fd = nullptr;
    fd_arrays_free(fdp);
    pool_put(&filedesc_pool, fdp);
}

// The copy is made while this process still holds its reference, which keeps the source alive
// across the sleeps. If the other sharers leave meanwhile, fdtable_free closes the old slots and
// the copy's references keep the files open.
void fdtable_unshare(proc* p) {
    if (p->p_fd->fd_refcnt == 1) return;
    filedesc* copy = fdtable_copy(p);
    fdtable_free(p);
    p->p_fd = copy;
}

void fdtable_replace(proc* p) {
    filedesc* fresh = fdtable_create();
    fdtable_free(p);
    p->p_fd = fresh;
}

bool fd_avail(proc* p, int n) {
    filedesc* fdp = p->p_fd;
    int lim = static_cast<int>(open_file_limit(p));
    if (lim - fdp->fd_nfiles >= n) return true;
    int last = fdp->fd_nfiles < lim ? fdp->fd_nfiles : lim;
    for (int i = fdp->fd_freefile; i < last; ++i)
        if (fdp->fd_ofiles[i] == nullptr && --n <= 0) return true;
    return false;
}

void fd_close_on_exec(proc* p) {
    // The private copy comes first, so sharers keep their close-on-exec descriptors.
    fdtable_unshare(p);
    cwd_unshare(p);
    filedesc* fdp = p->p_fd;
    for (int i = 0; i <= fdp->fd_lastfile; ++i)
        if (fdp->fd_ofiles[i] != nullptr && (fdp->fd_ofileflags[i] & UF_EXCLOSE))
            (void)fd_release(p, i);
}

// Fills closed descriptors 0 to 2 with the null device, so that a file opened later cannot land on
// a standard stream. If 1 and 2 are closed, slot 1 gets a new file, slot 2 a duplicate of it, and
// the log names 1,2.
int fd_check_std(proc* p) {
    filedesc* fdp = p->p_fd;
    if (fdp == nullptr) return 0;
    char closed[16] = "";
    size_t used = 0;
    int devnullfd = -1;
    for (int i = 0; i < 3; ++i) {
        if (fdp->fd_ofiles[i] != nullptr) continue;
        used += static_cast<size_t>(snprintf(closed + used, sizeof(closed) - used, used ? ",%d" : "%d", i));
        if (devnullfd < 0) {
            file* fp;
            int fd;
            if (int error = file_alloc(p, &fp, &fd); error != 0) return error;
            vnode* vp;
            if (int error = vn_open_path("/dev/null", FREAD | FWRITE, p, &vp); error != 0) {
                // Undone without closef, as no vnode is attached yet. The slot is emptied before
                // the record is freed, so the table never points at freed memory.
                file_unuse(fp, p);
                fd_slot_free(fdp, fd);
                file_free(fp);
                return error;
            }
            fp->f_flag = FREAD | FWRITE;
            fp->f_type = DTYPE_VNODE;
            fp->f_ops = &vnode_fileops;
            fp->f_data = vp;
            (void)VOP_UNLOCK(vp, 0);
            // Cleared only when type, operations and data are in place, since fd_getfile hands the
            // file out from here on.
            fp->f_iflags &= ~FIF_LARVAL;
            file_unuse(fp, p);
            devnullfd = fd;
        } else {
            int fd;
            file* fp = fdp->fd_ofiles[devnullfd];
            file_use(fp);
            if (int error = fdalloc_growing(p, 0, &fd, [] { return 0; }); error != 0) {
                file_unuse(fp, p);
                return error;
            }
            int32_t ignored;
            if (int error = fd_dup(p, devnullfd, fd, &ignored); error != 0) return error;
        }
    }
    if (used != 0) {
        proc* pp = p->p_pptr;
        log(4, "set{u,g}id pid %d (%s) was invoked by uid %d ppid %d (%s) with fd %s closed\n",
            p->p_pid, p->p_comm, static_cast<int>(proc_ucred(pp)->cr_uid), pp->p_pid, pp->p_comm,
            closed);
    }
    return 0;
}

// ---- Directory records.

cwdinfo* cwd_copy(proc* p) {
    cwdinfo* old = p->p_cwdi;
    auto* c = static_cast<cwdinfo*>(pool_get(&cwdi_pool, PR_WAITOK));
    // The copy takes its own reference to each directory, which the last cwd_free drops; either
    // may be null.
    c->cwdi_cdir = old->cwdi_cdir;
    if (c->cwdi_cdir != nullptr) vref(c->cwdi_cdir);
    c->cwdi_rdir = old->cwdi_rdir;
    if (c->cwdi_rdir != nullptr) vref(c->cwdi_rdir);
    c->cwdi_cmask = old->cwdi_cmask;
    c->cwdi_refcnt = 1;
    return c;
}

void cwd_share(proc* p1, proc* p2) {
    p2->p_cwdi = p1->p_cwdi;
    ++p1->p_cwdi->cwdi_refcnt;
}

// Copies before releasing, because cwd_free clears p_cwdi and may free the record.
void cwd_unshare(proc* p) {
    if (p->p_cwdi->cwdi_refcnt == 1) return;
    cwdinfo* c = cwd_copy(p);
    cwd_free(p);
    p->p_cwdi = c;
}

void cwd_free(proc* p) {
    cwdinfo* c = p->p_cwdi;
    p->p_cwdi = nullptr;
    if (--c->cwdi_refcnt > 0) return;
    if (c->cwdi_cdir != nullptr) vrele(c->cwdi_cdir);
    if (c->cwdi_rdir != nullptr) vrele(c->cwdi_rdir);
    pool_put(&cwdi_pool, c);
}

// ---- The descriptor device.

int fdescopen(dev_t dev, int, int, proc* p) {
    // The open fails on purpose: sys_open sees ENODEV and completes it with fd_dup_on_open.
    p->p_dupfd = static_cast<int32_t>(dev_minor(dev));
    return ENODEV;
}

// The incoming error picks the action: ENODEV duplicates dfd into indx, ENXIO moves it, and other
// errors come back unchanged. The file already at indx is overwritten without being released, so
// it remains the caller's to dispose of.
int fd_dup_on_open(proc* p, int indx, int dfd, int mode, int error) {
    filedesc* fdp = p->p_fd;
    file* wfp = fd_getfile(fdp, dfd);
    if (wfp == nullptr || wfp == fdp->fd_ofiles[indx]) return EBADF;
    file_use(wfp);
    switch (error) {
    case ENODEV:
        // Duplicate: the new descriptor may not ask for access the file lacks.
        if (((mode & (FREAD | FWRITE)) | wfp->f_flag) != wfp->f_flag) {
            error = EACCES;
            break;
        }
        fdp->fd_ofiles[indx] = wfp;
        fdp->fd_ofileflags[indx] = fdp->fd_ofileflags[dfd];
        ++wfp->f_count;
        if (indx > fdp->fd_lastfile) fdp->fd_lastfile = indx;
        error = 0;
        break;
    case ENXIO:
        // Move: the file and its flags change descriptors.
        fdp->fd_ofiles[indx] = fdp->fd_ofiles[dfd];
        fdp->fd_ofileflags[indx] = fdp->fd_ofileflags[dfd];
        // The reference moves along, so f_count stays. Freeing the slot can lower fd_lastfile,
        // hence indx is compared only afterwards.
        fd_slot_free(fdp, dfd);
        if (indx > fdp->fd_lastfile) fdp->fd_lastfile = indx;
        error = 0;
        break;
    default:
        break;
    }
    file_unuse(wfp, p);
    return error;
}
