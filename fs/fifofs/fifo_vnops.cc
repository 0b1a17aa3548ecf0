// The FIFO layer's vnode operations (see fs/fifofs/fifo.h for the rules).
#include "fs/fifofs/fifo.h"

#include "arch/i386/intr.h"
#include "core/file.h"
#include "core/kprintf.h"
#include "core/lock.h"
#include "core/malloc.h"
#include "core/sleep.h"
#include "fs/vfs/genfs.h"
#include "sys/errno.h"
#include "sys/ioctl.h"
#include "sys/poll.h"
#include "net/socketvar.h"
#include "net/uipc_syscalls.h"

vop_t* fifo_vnodeop_p;

namespace {
// Path-configuration names answered here.
enum : int { PC_LINK_MAX = 1, PC_PIPE_BUF = 6, PC_CHOWN_RESTRICTED = 7, PC_SYNC_IO = 10 };

constexpr int fifo_read_events = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
constexpr int fifo_write_events = POLLOUT | POLLWRBAND;
static_assert(fifo_read_events == 0xc3 && fifo_write_events == 0x104);

inline fifoinfo*& fifo_of(vnode* vp) { return vp->v_un.vu_fifoinfo; }

inline void set_state(socket* so, uint16_t bits) {
    spl_guard s(IPL_SOFTNET);
    so->so_state |= bits;
}
inline void clear_state(socket* so, uint16_t bits) {
    spl_guard s(IPL_SOFTNET);
    so->so_state &= static_cast<uint16_t>(~bits);
}

void fifo_free(fifoinfo* fip) {
    (void)soclose(fip->fi_readsock);
    (void)soclose(fip->fi_writesock);
    free(fip, M_VNODES);
}

// Ends the FIFO for everyone: readers see end of file and writers a broken pipe, sleepers
// are woken, and the record goes now or with the last caller still inside it.
void fifo_teardown(vnode* vp, fifoinfo* fip) {
    fifo_of(vp) = nullptr;
    fip->fi_gone = true;
    fip->fi_opencount = fip->fi_readers = fip->fi_writers = 0;
    {
        spl_guard s(IPL_SOFTNET);
        socantrcvmore(fip->fi_readsock);
        socantsendmore(fip->fi_writesock);
    }
    wakeup(&fip->fi_readers);
    wakeup(&fip->fi_writers);
    if (fip->fi_busy == 0) fifo_free(fip);
}

// A caller that unlocked the vnode is back: true when the FIFO was taken apart meanwhile (the
// record is then freed if it was the last one inside, so the caller must not touch it).
bool fifo_leave(fifoinfo* fip) {
    --fip->fi_busy;
    if (!fip->fi_gone) return false;
    if (fip->fi_busy == 0) fifo_free(fip);
    return true;
}

// Waits on `chan` (the waiter's own counter) with the vnode unlocked until `partners` is
// non-zero: 0, the sleep's error, or 6 when the FIFO was taken apart meanwhile.
int wait_for_partner(vnode* vp, fifoinfo* fip, const long* chan, const long* partners) {
    ++fip->fi_busy;
    int error = 0;
    while (*partners == 0 && !fip->fi_gone) {
        (void)VOP_UNLOCK(vp, 0);
        error = timed_sleep(chan, PSOCK | PCATCH, "fifo", 0, nullptr);
        (void)vn_lock(vp, static_cast<int>(LK_EXCLUSIVE | LK_RETRY));
        if (error != 0) break;
    }
    if (fifo_leave(fip)) return ENXIO;
    return error;
}

// Makes the record and its sockets for a first open: 0, or the error with nothing left.
int fifo_attach(vnode* vp) {
    auto* fip = static_cast<fifoinfo*>(malloc(sizeof(fifoinfo), M_VNODES, M_ZERO));
    socket* rso = nullptr;
    socket* wso = nullptr;
    int error = pipe_sockets(&rso, &wso);
    if (error != 0) {
        free(fip, M_VNODES);
        return error;
    }
    // The allocation and socket creation may sleep, and the layer keeps no vnode lock:
    // another open may have attached meanwhile. Keep its record, discard this one.
    if (fifo_of(vp) != nullptr) {
        (void)soclose(rso);
        (void)soclose(wso);
        free(fip, M_VNODES);
        return 0;
    }
    fip->fi_readsock = rso;
    fip->fi_writesock = wso;
    set_state(wso, SS_CANTRCVMORE);
    set_state(rso, SS_CANTSENDMORE);
    fifo_of(vp) = fip;
    return 0;
}

// Operations that no FIFO reaches through a correct caller.
int fifo_badop(void*) { panic("fifo: bad operation"); }
int fifo_ebadf(void*) { return EBADF; }
int fifo_nullop(void*) { return 0; }
int fifo_einval(void*) { return EINVAL; }
// The generic revoke itself: vn_revoke would dispatch back to this slot.
int fifo_revoke(void* v) { return genfs_revoke(v); }
}  // namespace

int fifo_lookup(void* v) {
    *static_cast<vop_lookup_args*>(v)->a_vpp = nullptr;
    return ENOTDIR;
}

int fifo_open(void* v) {
    auto* a = static_cast<vop_open_args*>(v);
    vnode* vp = a->a_vp;
    if (fifo_of(vp) == nullptr) {
        int error = fifo_attach(vp);
        if (error != 0) return error;
    }
    fifoinfo* fip = fifo_of(vp);
    fip->fi_opencount++;
    if (a->a_mode & FREAD) {
        if (fip->fi_readers++ == 0) {
            clear_state(fip->fi_writesock, SS_CANTSENDMORE);
            if (fip->fi_writers > 0) wakeup(&fip->fi_writers);
        }
    }
    if (a->a_mode & FWRITE) {
        if (fip->fi_writers++ == 0) {
            clear_state(fip->fi_readsock, SS_CANTRCVMORE);
            if (fip->fi_readers > 0) wakeup(&fip->fi_readers);
        }
    }
    int error = 0;
    if ((a->a_mode & FREAD) && !(a->a_mode & FNONBLOCK))
        error = wait_for_partner(vp, fip, &fip->fi_readers, &fip->fi_writers);
    if (error == 0 && (a->a_mode & FWRITE)) {
        if (a->a_mode & FNONBLOCK) {
            if (fip->fi_readers == 0) error = ENXIO;
        } else {
            error = wait_for_partner(vp, fip, &fip->fi_writers, &fip->fi_readers);
        }
    }
    if (error != 0) (void)VOP_CLOSE(vp, a->a_mode, a->a_cred, a->a_p);
    return error;
}

int fifo_read(void* v) {
    auto* a = static_cast<vop_read_args*>(v);
    uio* uio = a->a_uio;
    if (uio->uio_resid == 0) return 0;
    fifoinfo* fip = fifo_of(a->a_vp);
    socket* rso = fip->fi_readsock;
    const bool ndelay = a->a_ioflag & IO_NDELAY;
    if (ndelay) set_state(rso, SS_NBIO);
    const uint32_t before = uio->uio_resid;
    ++fip->fi_busy;
    (void)VOP_UNLOCK(a->a_vp, 0);
    int error = rso->so_receive(rso, nullptr, uio, nullptr, nullptr, nullptr);
    (void)vn_lock(a->a_vp, static_cast<int>(LK_EXCLUSIVE | LK_RETRY));
    // Taken apart while asleep: what was read (or the end of file) is the answer.
    if (fifo_leave(fip)) return error;
    // End of file is answered once: a later read waits for a new writer's data.
    if (uio->uio_resid == before) clear_state(rso, SS_CANTRCVMORE);
    if (ndelay) {
        clear_state(rso, SS_NBIO);
        if (error == EWOULDBLOCK && fip->fi_writers == 0) error = 0;
    }
    return error;
}

int fifo_write(void* v) {
    auto* a = static_cast<vop_write_args*>(v);
    fifoinfo* fip = fifo_of(a->a_vp);
    socket* wso = fip->fi_writesock;
    const bool ndelay = a->a_ioflag & IO_NDELAY;
    if (ndelay) set_state(wso, SS_NBIO);
    ++fip->fi_busy;
    (void)VOP_UNLOCK(a->a_vp, 0);
    int error = wso->so_send(wso, nullptr, a->a_uio, nullptr, nullptr, 0);
    (void)vn_lock(a->a_vp, static_cast<int>(LK_EXCLUSIVE | LK_RETRY));
    // Taken apart while asleep: the send ended with a broken pipe.
    if (fifo_leave(fip)) return error;
    if (ndelay) clear_state(wso, SS_NBIO);
    return error;
}

int fifo_ioctl(void* v) {
    auto* a = static_cast<vop_ioctl_args*>(v);
    if (a->a_command == FIONBIO) return 0;
    fifoinfo* fip = fifo_of(a->a_vp);
    if (fip == nullptr) return 0;
    if (a->a_fflag & FREAD) {
        int error = socket_ioctl(fip->fi_readsock, a->a_command, a->a_data, a->a_p);
        if (error != 0) return error;
    }
    if (a->a_fflag & FWRITE)
        return socket_ioctl(fip->fi_writesock, a->a_command, a->a_data, a->a_p);
    return 0;
}

int fifo_poll(void* v) {
    auto* a = static_cast<vop_poll_args*>(v);
    fifoinfo* fip = fifo_of(a->a_vp);
    if (fip == nullptr) return 0;
    int revents = 0;
    if ((a->a_events & fifo_read_events) && fip->fi_readsock != nullptr)
        revents |= socket_poll(fip->fi_readsock, a->a_events & fifo_read_events, a->a_p);
    if ((a->a_events & fifo_write_events) && fip->fi_writesock != nullptr)
        revents |= socket_poll(fip->fi_writesock, a->a_events & fifo_write_events, a->a_p);
    return revents;
}

int fifo_close(void* v) {
    auto* a = static_cast<vop_close_args*>(v);
    vnode* vp = a->a_vp;
    fifoinfo* fip = fifo_of(vp);
    if (fip == nullptr) return 0;
    if ((a->a_fflag & FREAD) && fip->fi_readers > 0 && --fip->fi_readers == 0) {
        spl_guard s(IPL_SOFTNET);
        socantsendmore(fip->fi_writesock);
    }
    if ((a->a_fflag & FWRITE) && fip->fi_writers > 0 && --fip->fi_writers == 0) {
        spl_guard s(IPL_SOFTNET);
        socantrcvmore(fip->fi_readsock);
    }
    if (--fip->fi_opencount > 0) return 0;
    fifo_teardown(vp, fip);
    return 0;
}

int fifo_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    // Cleaned while open: the cleaning's one close ended one open; no later close of the
    // others reaches this layer, so they all end here.
    if (fifoinfo* fip = fifo_of(vp); fip != nullptr) fifo_teardown(vp, fip);
    return 0;
}

int fifo_inactive(void* v) {
    (void)VOP_UNLOCK(static_cast<vop_inactive_args*>(v)->a_vp, 0);
    return 0;
}

int fifo_bmap(void* v) {
    auto* a = static_cast<vop_bmap_args*>(v);
    if (a->a_vpp != nullptr) *a->a_vpp = a->a_vp;
    if (a->a_bnp != nullptr) *a->a_bnp = a->a_bn;
    if (a->a_runp != nullptr) *a->a_runp = 0;
    return 0;
}

void fifo_printinfo(vnode* vp) {
    fifoinfo* fip = fifo_of(vp);
    if (fip == nullptr) return;
    printf(", fifo with %ld readers and %ld writers", fip->fi_readers, fip->fi_writers);
}

int fifo_print(void* v) {
    printf("tag VT_NON");
    fifo_printinfo(static_cast<vop_print_args*>(v)->a_vp);
    printf("\n");
    return 0;
}

int fifo_pathconf(void* v) {
    auto* a = static_cast<vop_pathconf_args*>(v);
    switch (a->a_name) {
    case PC_LINK_MAX: *a->a_retval = 32767; return 0;
    case PC_PIPE_BUF: *a->a_retval = 512; return 0;
    case PC_CHOWN_RESTRICTED: *a->a_retval = 1; return 0;
    case PC_SYNC_IO: *a->a_retval = 1; return 0;
    default: return EINVAL;
    }
}

int fifo_seek(void*) { return ESPIPE; }

namespace {
constinit const vnodeopv_entry_desc fifo_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, fifo_lookup},
    {&vop_create_desc, fifo_badop},
    {&vop_mknod_desc, fifo_badop},
    {&vop_open_desc, fifo_open},
    {&vop_close_desc, fifo_close},
    {&vop_access_desc, fifo_ebadf},
    {&vop_getattr_desc, fifo_ebadf},
    {&vop_setattr_desc, fifo_ebadf},
    {&vop_lease_desc, fifo_nullop},
    {&vop_read_desc, fifo_read},
    {&vop_write_desc, fifo_write},
    {&vop_ioctl_desc, fifo_ioctl},
    {&vop_poll_desc, fifo_poll},
    {&vop_revoke_desc, fifo_revoke},
    {&vop_mmap_desc, fifo_badop},
    {&vop_fsync_desc, fifo_nullop},
    {&vop_seek_desc, fifo_seek},
    {&vop_remove_desc, fifo_badop},
    {&vop_link_desc, fifo_badop},
    {&vop_rename_desc, fifo_badop},
    {&vop_mkdir_desc, fifo_badop},
    {&vop_rmdir_desc, fifo_badop},
    {&vop_symlink_desc, fifo_badop},
    {&vop_readdir_desc, fifo_badop},
    {&vop_readlink_desc, fifo_badop},
    {&vop_abortop_desc, fifo_badop},
    {&vop_inactive_desc, fifo_inactive},
    {&vop_reclaim_desc, fifo_reclaim},
    {&vop_lock_desc, fifo_nullop},
    {&vop_unlock_desc, fifo_nullop},
    {&vop_islocked_desc, fifo_nullop},
    {&vop_bmap_desc, fifo_bmap},
    {&vop_strategy_desc, fifo_badop},
    {&vop_print_desc, fifo_print},
    {&vop_pathconf_desc, fifo_pathconf},
    {&vop_advlock_desc, fifo_einval},
    {&vop_blkatoff_desc, fifo_badop},
    {&vop_valloc_desc, fifo_badop},
    {&vop_vfree_desc, fifo_badop},
    {&vop_truncate_desc, fifo_nullop},
    {&vop_update_desc, fifo_nullop},
    {&vop_bwrite_desc, fifo_nullop},
    {&vop_putpages_desc, fifo_nullop},
    {nullptr, nullptr},
};
}  // namespace

constinit const vnodeopv_desc fifo_vnodeop_opv_desc = {&fifo_vnodeop_p, fifo_entries};
