// The kernel-information file system's files: the table of targets, producing their texts,
// the host name's write, look-up, attributes, reading the directory, and the vnode table.
//
// Rules:
// - Process context; may sleep (vnode allocation and locks, copies to and from the user).
// - File vnodes are made afresh by every look-up and carry only their table entry; the
//   device entries hand out the special-device layer's vnodes of the root device.
// - Offsets come from the user: a negative one is refused, one past the text reads nothing.
#include "fs/kernfs/kernfs.h"

#include "arch/i386/machdep.h"
#include "core/init_main.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/setroot.h"
#include "core/time.h"
#include "core/uio.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_meter.h"
#include "vm/uvm_page.h"

// These operations serve a flat directory whose contents come entirely from a constant table.
// Look-up matches a name to a table entry and either makes a new vnode carrying that entry or
// hands out an existing device vnode. Reading and attributes then go from the vnode back to its
// entry and have kernfs_xread produce the text, while writing passes through kernfs_xwrite and can
// change only the host name. Directory reading walks the same table, using the entry index as the
// offset. Inactive and reclaim end a vnode's life and free its node.
vop_t* kernfs_vnodeop_p;

namespace {
enum : uint8_t { DT_CHR = 2, DT_DIR = 4, DT_BLK = 6, DT_REG = 8 };

// The name length is computed here at compile time, so it cannot disagree with the name. Look-up
// and readdir both rely on it.
constexpr kern_target kt(uint8_t type, const char* name, const void* data, uint8_t tag, vtype vt,
                         mode_t mode) {
    return {type, uint8_t(__builtin_strlen(name)), name, data, tag, uint8_t(vt), mode};
}
}  // namespace

// The order matters: the index gives the file numbers and is also the readdir offset. Entries hold
// addresses, not values, so a read shows the current value, and rrootdev may be filled in after
// the table exists.
constinit const kern_target kern_targets[KERN_TARGET_COUNT] = {
    kt(DT_DIR, ".", nullptr, KTT_NULL, VDIR, 0555),
    kt(DT_DIR, "..", nullptr, KTT_NULL, VDIR, 0555),
    kt(DT_REG, "boottime", &boottime.tv_sec, KTT_INT, VREG, 0444),
    kt(DT_REG, "copyright", copyright, KTT_STRING, VREG, 0444),
    kt(DT_REG, "hostname", nullptr, KTT_HOSTNAME, VREG, 0644),
    kt(DT_REG, "hz", &hz, KTT_INT, VREG, 0444),
    kt(DT_REG, "loadavg", nullptr, KTT_AVENRUN, VREG, 0444),
    kt(DT_REG, "msgbuf", nullptr, KTT_MSGBUF, VREG, 0444),
    kt(DT_REG, "pagesize", &uvmexp.page_size, KTT_INT, VREG, 0444),
    kt(DT_REG, "physmem", &physmem, KTT_INT, VREG, 0444),
    kt(DT_BLK, "rootdev", &root_device_number, KTT_DEVICE, VBLK, 0444),
    kt(DT_CHR, "rrootdev", &rrootdev, KTT_DEVICE, VCHR, 0444),
    kt(DT_REG, "time", nullptr, KTT_TIME, VREG, 0444),
    kt(DT_REG, "version", version, KTT_STRING, VREG, 0444),
};

namespace {
// The mount gives the root vnode no kernfs_node, so callers must rule the root out first: access
// and getattr test VROOT, read and write test for VDIR.
const kern_target* target_of(vnode* vp) { return static_cast<kernfs_node*>(vp->v_data)->kf_kt; }

// The device vnode of a device entry, if its device is known and has one.
bool device_vnode(const kern_target* kt, vnode** vpp) {
    // The number is fetched at each call because rrootdev stays NODEV until a mount finds the
    // device. The vnode comes back without a use taken here; look-up gets one with vget, and
    // readdir only wants to know that it exists.
    dev_t dev = *static_cast<const dev_t*>(kt->kt_data);
    return dev != NODEV && vfinddev(dev, vtype(kt->kt_vtype), vpp);
}
}  // namespace

// Short values are formatted whole on every call and then trimmed to the offset, so two reads at
// different offsets may see different values. Constant strings and the message buffer are not
// copied; *bufp is pointed into them.
int kernfs_xread(const kern_target* kt, int off, char** bufp, uint32_t size, uint32_t* lenp) {
    char* buf = *bufp;
    const char* text = buf;
    switch (kt->kt_tag) {
    case KTT_TIME: {
        timespec ts;
        (void)clock_gettime_kernel(CLOCKID_REALTIME, &ts);
        // The second number is microseconds: 5 seconds and 1500000 nanoseconds print as "5 1500".
        snprintf(buf, size, "%ld %ld\n", long(ts.tv_sec), long(ts.tv_nsec / 1000));
        break;
    }
    case KTT_INT: snprintf(buf, size, "%d\n", *static_cast<const int*>(kt->kt_data)); break;
    case KTT_STRING: text = static_cast<const char*>(kt->kt_data); break;
    case KTT_HOSTNAME: {
        int len = hostnamelen < 0 ? 0 : hostnamelen;
        // Two bytes are kept back for the newline and the terminator. With the 256-byte buffer, a
        // name of 253 characters passes and 254 is refused. The subtraction is unsigned, so size
        // must be at least 2.
        if (uint32_t(len) >= size - 2) return EINVAL;
        memcpy(buf, hostname, size_t(len));
        buf[len] = '\n';
        buf[len + 1] = '\0';
        break;
    }
    case KTT_AVENRUN:
        // The averages are printed as scaled integers followed by their scale: 1024 beside 2048
        // means a load of 0.5.
        load_average.fscale = 2048;
        snprintf(buf, size, "%d %d %d %ld\n", int(load_average.ldavg[0]), int(load_average.ldavg[1]),
                 int(load_average.ldavg[2]), long(load_average.fscale));
        break;
    case KTT_MSGBUF: {
        msgbuf* mb = msgbuf_ptr;
        // A write index outside the ring is damage as much as a wrong magic word.
        if (!msgbuf_enabled || mb == nullptr || mb->msg_magic != MSGBUF_MAGIC || mb->msg_bufs <= 0 ||
            mb->msg_bufx < 0 || mb->msg_bufx >= mb->msg_bufs) {
            // Clearing the flag makes later reads fail at the first test, without looking at the
            // damaged header again.
            msgbuf_enabled = 0;
            return ENXIO;
        }
        if (off < 0 || off >= mb->msg_bufs) {
            *lenp = 0;
            return 0;
        }
        // The byte at the write index is the oldest, so offset 0 starts there and the text runs
        // round the ring. One call returns only a contiguous piece. With 100 bytes and a write
        // index of 30, offset 0 gives 70 bytes from position 30, offset 70 gives 30 bytes from
        // position 0, and offset 100 gives nothing.
        int32_t n = mb->msg_bufx + off;
        if (n >= mb->msg_bufs) n -= mb->msg_bufs;
        int32_t len = mb->msg_bufs - n < mb->msg_bufs - off ? mb->msg_bufs - n : mb->msg_bufs - off;
        *bufp = mb->msg_bufc + n;
        *lenp = uint32_t(len);
        return 0;
    }
    default:                               // KTT_NULL, KTT_DEVICE
        *lenp = 0;
        return 0;
    }
    size_t len = strlen(text);
    if (off < 0 || size_t(off) >= len) {
        *lenp = 0;
        return 0;
    }
    *bufp = const_cast<char*>(text) + off;
    *lenp = uint32_t(len - size_t(off));
    return 0;
}

// The length rules here, not a terminator: "box\n" arrives as 4 and is stored as 3. An overlong
// name is cut to MAXHOSTNAMELEN - 1 without an error, and an empty write or a lone newline leaves
// the host name empty.
int kernfs_xwrite(const kern_target* kt, char* buf, uint32_t len) {
    if (kt->kt_tag != KTT_HOSTNAME) return EIO;
    if (len > 0 && buf[len - 1] == '\n') --len;
    if (len >= uint32_t(MAXHOSTNAMELEN)) len = MAXHOSTNAMELEN - 1;
    memcpy(hostname, buf, len);
    hostname[len] = '\0';
    hostnamelen = int(len);
    return 0;
}

namespace {

// Process context; may sleep.
int kernfs_lookup(void* v) {
    auto* a = static_cast<vop_lookup_args*>(v);
    componentname* cnp = a->a_cnp;
    vnode* dvp = a->a_dvp;
    *a->a_vpp = nullptr;
    // Deleting and renaming are refused before the name is matched, so they give EROFS even for
    // names that do not exist.
    if (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME) return EROFS;
    if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') {
        // The directory is already locked by the caller, so "." needs only another use. Returning
        // here also skips the parent unlock below, which would release the very vnode being
        // returned.
        vref(dvp);
        *a->a_vpp = dvp;
        return 0;
    }
    const kern_target* kt = nullptr;
    for (const kern_target& t : kern_targets) {
        // Comparing lengths first keeps memcmp within both names and stops a prefix from matching.
        if (t.kt_namlen == cnp->cn_namelen &&
            memcmp(t.kt_name, cnp->cn_nameptr, size_t(cnp->cn_namelen)) == 0) {
            kt = &t;
            break;
        }
    }
    // A missing name is simply absent for a plain look-up, but any other operation wants to make
    // it, which this file system does not allow.
    if (kt == nullptr) return cnp->cn_nameiop == LOOKUP ? ENOENT : EROFS;
    vnode* fvp;
    if (kt->kt_tag == KTT_DEVICE) {
        for (;;) {
            if (!device_vnode(kt, &fvp)) return ENOENT;
            // The vnode was found without a use, so it may be going away. The search is repeated
            // instead of retrying the same pointer, and it ends with ENOENT if the device no
            // longer has a vnode.
            if (vget(fvp, LK_EXCLUSIVE) == 0) break;   // being recycled: look again
        }
    } else {
        // Nothing caches the result, so two look-ups of the same file give two vnodes sharing one
        // table entry.
        if (int error = getnewvnode(VT_KERNFS, dvp->v_mount, kernfs_vnodeop_p, &fvp); error != 0)
            return error;
        auto* kn = static_cast<kernfs_node*>(malloc(sizeof(kernfs_node), M_MISCFS_NODE, 0));
        kn->kf_kt = kt;
        fvp->v_data = kn;
        fvp->v_type = vtype(kt->kt_vtype);
        (void)vn_lock(fvp, LK_EXCLUSIVE | LK_RETRY);
    }
    *a->a_vpp = fvp;
    // The parent stays locked only if the caller asked for it and this is the last component.
    // PDIRUNLOCK tells the caller that the lock is gone, so it is not released twice.
    if ((cnp->cn_flags & (LOCKPARENT | ISLASTCN)) != (LOCKPARENT | ISLASTCN)) {
        (void)VOP_UNLOCK(dvp, 0);
        cnp->cn_flags |= PDIRUNLOCK;
    }
    return 0;
}

int kernfs_access(void* v) {
    auto* a = static_cast<vop_access_args*>(v);
    vnode* vp = a->a_vp;
    // The root has no table entry, so its mode is fixed here. Owner and group are both 0, which
    // leaves the 0644 host name writable only to that owner among the ordinary permission classes.
    mode_t mode = (vp->v_flag & VROOT) ? 0555 : target_of(vp)->kt_mode;
    return vaccess(vp->v_type, mode, 0, 0, a->a_mode, a->a_cred);
}

int kernfs_getattr(void* v) {
    auto* a = static_cast<vop_getattr_args*>(v);
    vnode* vp = a->a_vp;
    vattr* vap = a->a_vap;
    vattr_null(vap);
    vap->va_uid = 0;
    vap->va_gid = 0;
    vap->va_fsid = vp->v_mount->mnt_stat.f_fsid.val[0];
    vap->va_blocksize = 512;
    timespec now;
    (void)clock_gettime_kernel(CLOCKID_REALTIME, &now);
    // No times are stored, so every query reports the present moment and a file looks freshly
    // changed each time.
    vap->va_atime = vap->va_mtime = vap->va_ctime = now;
    vap->va_gen = 0;
    vap->va_flags = 0;
    vap->va_rdev = 0;
    vap->va_bytes = 0;
    if (vp->v_flag & VROOT) {
        vap->va_type = VDIR;
        vap->va_mode = 0555;
        vap->va_nlink = 2;
        vap->va_fileid = 2;
        vap->va_size = 512;
        return 0;
    }
    const kern_target* kt = target_of(vp);
    vap->va_type = vtype(kt->kt_vtype);
    vap->va_mode = kt->kt_mode;
    vap->va_nlink = 1;
    // The entry points into kern_targets, so the subtraction gives its index: "hz" at index 5 gets
    // 6.
    vap->va_fileid = uint32_t(kt - kern_targets) + 1;
    // No size is stored, so the text is produced piece by piece until an empty piece comes back. A
    // wrapped message buffer takes two pieces, such as 70 + 30 = 100. The total is a snapshot, and
    // a later read may find a different length. A damaged message buffer makes the whole query
    // fail with ENXIO.
    char strbuf[KERNFS_XREAD_SIZE];
    uint32_t total = 0;
    for (;;) {
        char* bf = strbuf;
        uint32_t len = 0;
        if (int error = kernfs_xread(kt, int(total), &bf, sizeof strbuf, &len); error != 0) return error;
        if (len == 0) break;
        total += len;
    }
    vap->va_size = total;
    return 0;
}

// Changes are accepted and dropped. An open that truncates, as shell redirection into the host
// name does, can therefore go on to its write.
int kernfs_setattr(void*) { return 0; }

// Process context; may sleep.
int kernfs_read(void* v) {
    auto* a = static_cast<vop_read_args*>(v);
    uio* uio = a->a_uio;
    if (a->a_vp->v_type == VDIR) return EOPNOTSUPP;
    if (uio->uio_offset < 0) return EINVAL;
    // The offset is narrowed to int below; without this test, 0x100000000 would become 0 and start
    // the text again.
    if (uio->uio_offset > 0x7fffffff) return 0;    // past every text
    char strbuf[KERNFS_XREAD_SIZE];
    char* bf = strbuf;
    uint32_t len = 0;
    if (int error = kernfs_xread(target_of(a->a_vp), int(uio->uio_offset), &bf, sizeof strbuf, &len);
        error != 0)
        return error;
    // One call delivers at most one piece, so a reader of a wrapped message buffer needs a second
    // read for the rest.
    return len == 0 ? 0 : uio_move(bf, int32_t(len), uio);
}

// Process context; may sleep.
int kernfs_write(void* v) {
    auto* a = static_cast<vop_write_args*>(v);
    uio* uio = a->a_uio;
    if (a->a_vp->v_type == VDIR) return EOPNOTSUPP;
    // A value must arrive whole in one write from the start; there is no appending to an earlier
    // one.
    if (uio->uio_offset != 0) return EINVAL;
    char strbuf[KERNFS_XREAD_SIZE];
    // One byte is reserved for the terminator, so at most 255 bytes are taken. Anything left over
    // makes the write fail with EIO below, before the host name is touched.
    uint32_t xlen = uio->uio_resid < sizeof strbuf - 1 ? uint32_t(uio->uio_resid) : sizeof strbuf - 1;
    if (int error = uio_move(strbuf, int32_t(xlen), uio); error != 0) return error;
    if (uio->uio_resid != 0) return EIO;
    strbuf[xlen] = '\0';
    // Measuring with strlen ends the value at the first zero byte the user sent, even if more
    // bytes followed.
    return kernfs_xwrite(target_of(a->a_vp), strbuf, uint32_t(strlen(strbuf)));
}

// The name field is zero-filled by readdir and the longest table name has 9 characters, so a
// terminator always follows it.
struct kernfs_dirent {                     // 32 bytes, fields in this order
    uint32_t d_fileno;
    uint16_t d_reclen;
    uint8_t d_type;
    uint8_t d_namlen;
    char d_name[24];
};
static_assert(size_is<kernfs_dirent, KERNFS_DIRENT_SIZE>());

// Process context; may sleep.
int kernfs_readdir(void* v) {
    auto* a = static_cast<vop_readdir_args*>(v);
    uio* uio = a->a_uio;
    if (a->a_vp->v_type != VDIR) return ENOTDIR;
    // The offset counts table entries, not bytes, and the buffer must hold at least one whole
    // record.
    if (uio->uio_resid < KERNFS_DIRENT_SIZE || uio->uio_offset < 0) return EINVAL;
    if (uio->uio_offset >= KERN_TARGET_COUNT) return 0;
    int i = int(uio->uio_offset);
    off_t* cookies = nullptr;
    int ncookies = 0;
    if (a->a_ncookies != nullptr) {
        // The cookie array is sized by whichever runs out first, buffer or table. With 100 bytes
        // at entry 12, there is room for 3 records but only 2 entries remain, so 2 are allocated.
        // Skipped devices can only lower the number used.
        uint32_t room = uio->uio_resid / KERNFS_DIRENT_SIZE;
        uint32_t n = room < uint32_t(KERN_TARGET_COUNT - i) ? room : uint32_t(KERN_TARGET_COUNT - i);
        cookies = static_cast<off_t*>(malloc(n * sizeof(off_t), M_TEMP, 0));
    }
    int error = 0;
    for (; i < KERN_TARGET_COUNT && uio->uio_resid >= KERNFS_DIRENT_SIZE; ++i) {
        const kern_target* kt = &kern_targets[i];
        vnode* dvp;
        // Look-up applies the same test, so a device without a vnode is not listed as a name that
        // cannot be found. The index still moves past it.
        if (kt->kt_tag == KTT_DEVICE && !device_vnode(kt, &dvp)) continue;
        // Zeroing the record keeps leftover stack bytes from reaching the user after a short name.
        kernfs_dirent d{};
        d.d_fileno = uint32_t(i) + 3;
        d.d_reclen = KERNFS_DIRENT_SIZE;
        d.d_type = kt->kt_type;
        d.d_namlen = kt->kt_namlen;
        memcpy(d.d_name, kt->kt_name, kt->kt_namlen);
        if ((error = uio_move(&d, KERNFS_DIRENT_SIZE, uio)) != 0) break;
        // A cookie is the offset at which reading resumes after this entry, hence the next index.
        if (cookies != nullptr) cookies[ncookies++] = i + 1;
    }
    if (cookies != nullptr) {
        // On failure the array is freed here and the caller sees none; on success it passes to the
        // caller.
        if (error != 0) {
            free(cookies, M_TEMP);
            *a->a_cookies = nullptr;
            *a->a_ncookies = 0;
        } else {
            *a->a_cookies = cookies;
            *a->a_ncookies = ncookies;
        }
    }
    // uio_move has advanced the offset by bytes, so it is put back to an index: two records from
    // the start leave 2, not 64. After a failed copy the index still names the entry that failed.
    uio->uio_offset = i;
    return error;
}

// The last use is gone and the lock must be given up here. The node stays attached until reclaim
// frees it.
int kernfs_inactive(void* v) {
    vnode* vp = static_cast<vop_inactive_args*>(v)->a_vp;
    (void)VOP_UNLOCK(vp, 0);
    vp->v_type = VNON;
    return 0;
}

int kernfs_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    // The root arrives here with no node, since mounting never attaches one.
    if (vp->v_data != nullptr) free(vp->v_data, M_MISCFS_NODE);
    vp->v_data = nullptr;
    return 0;
}

int kernfs_print(void*) {
    printf("tag VT_KERNFS, kernfs vnode\n");
    return 0;
}

int kernfs_pathconf(void* v) {
    auto* a = static_cast<vop_pathconf_args*>(v);
    switch (a->a_name) {
    case 1: *a->a_retval = 32767; return 0;              // links
    case 2: case 3: case 9: *a->a_retval = 255; return 0;  // input lines, names
    case 6: *a->a_retval = 512; return 0;                // pipe buffer
    case 7: case 10: *a->a_retval = 1; return 0;         // ownership restricted, no truncation
    default: return EINVAL;
    }
}

// Names cannot be made here: the look-up is ended and the directory released.
int kernfs_link(void* v) {
    auto* a = static_cast<vop_link_args*>(v);
    // The pending name is ended while the directory is still held; only then does vput drop its
    // lock and use.
    VOP_ABORTOP(a->a_dvp, a->a_cnp);
    vput(a->a_dvp);
    return EROFS;
}
int kernfs_symlink(void* v) {
    auto* a = static_cast<vop_symlink_args*>(v);
    VOP_ABORTOP(a->a_dvp, a->a_cnp);
    vput(a->a_dvp);
    return EROFS;
}

// Operations not listed, such as mmap, fall to the default entry. Open and close need no work
// because no state is kept per open. The null pair ends the table.
constinit const vnodeopv_entry_desc kernfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, kernfs_lookup},
    {&vop_create_desc, genfs_eopnotsupp_rele},
    {&vop_mknod_desc, genfs_eopnotsupp_rele},
    {&vop_open_desc, genfs_nullop},
    {&vop_close_desc, genfs_nullop},
    {&vop_access_desc, kernfs_access},
    {&vop_getattr_desc, kernfs_getattr},
    {&vop_setattr_desc, kernfs_setattr},
    {&vop_read_desc, kernfs_read},
    {&vop_write_desc, kernfs_write},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_poll_desc, genfs_poll},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_fsync_desc, genfs_nullop},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_eopnotsupp_rele},
    {&vop_link_desc, kernfs_link},
    {&vop_rename_desc, genfs_eopnotsupp_rele},
    {&vop_mkdir_desc, genfs_eopnotsupp_rele},
    {&vop_rmdir_desc, genfs_eopnotsupp_rele},
    {&vop_symlink_desc, kernfs_symlink},
    {&vop_readdir_desc, kernfs_readdir},
    {&vop_readlink_desc, genfs_eopnotsupp},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, kernfs_inactive},
    {&vop_reclaim_desc, kernfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, genfs_badop},
    {&vop_strategy_desc, genfs_badop},
    {&vop_print_desc, kernfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, kernfs_pathconf},
    {&vop_advlock_desc, genfs_einval},
    {&vop_blkatoff_desc, genfs_eopnotsupp},
    {&vop_valloc_desc, genfs_eopnotsupp},
    {&vop_vfree_desc, genfs_nullop},
    {&vop_truncate_desc, genfs_eopnotsupp},
    {&vop_update_desc, genfs_nullop},
    {&vop_bwrite_desc, genfs_eopnotsupp},
    {&vop_putpages_desc, genfs_null_putpages},
    {nullptr, nullptr},
};

}  // namespace

// This ties the table to the pointer that mounting and look-up pass to getnewvnode, so the vector
// must be set up before the first mount.
constinit const vnodeopv_desc kernfs_vnodeop_opv_desc = {&kernfs_vnodeop_p, kernfs_vnodeop_entries};
