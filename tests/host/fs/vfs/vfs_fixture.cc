// The in-memory file-system layer and the fake disks of vfs_fixture.h.
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/sleep.h"
#include "core/uio.h"
#include "fs/vfs/genfs.h"

namespace hosted {
// vfs_opv_init fills both vectors when the first vfs_env is built, so an env has to exist before a
// memfs or fake_disk makes vnodes.
vop_t* memfs_vnodeop_p;
vop_t* fakedisk_vnodeop_p;
namespace {

memfs* fs_of(vnode* vp) { return static_cast<memfs*>(vp->v_mount->mnt_data); }
memnode* node_of(vnode* vp) { return static_cast<memnode*>(vp->v_data); }

// The vnode arrives locked and this operation has to give the lock up; the node itself stays
// untouched.
int layer_inactive(void* v) {
    return lockmgr(static_cast<vop_inactive_args*>(v)->a_vp->v_vnlock, LK_RELEASE, nullptr);
}
int layer_zero(void*) { return 0; }
int layer_fsync(void* v) {
    auto* a = static_cast<vop_fsync_args*>(v);
    // The flush waits for its writes only if the caller asked with FSYNC_WAIT.
    vflushbuf(a->a_vp, a->a_flags & FSYNC_WAIT);
    return 0;
}

int memfs_reclaim(void* v) {
    vnode* vp = static_cast<vop_reclaim_args*>(v)->a_vp;
    // Both directions of the link are cut, so the next vnode_of on this node makes a new vnode.
    // The node pointer is already null if the file was removed while its vnode lived on.
    if (memnode* n = node_of(vp)) n->vp = nullptr;
    vp->v_data = nullptr;
    return 0;
}

// Entered with dvp locked. A vnode found comes back locked and referenced; dvp stays locked only
// for the last component with LOCKPARENT, and PDIRUNLOCK tells the caller that it was unlocked.
int memfs_lookup(void* v) {
    auto* a = static_cast<vop_lookup_args*>(v);
    vnode* dvp = a->a_dvp;
    componentname* cnp = a->a_cnp;
    memfs* fs = fs_of(dvp);
    memnode* dn = node_of(dvp);
    *a->a_vpp = nullptr;
    if (dvp->v_type != VDIR) return ENOTDIR;
    if (fs->use_name_cache) {
        int e = cache_lookup(dvp, a->a_vpp, cnp);
        // -1 means the cache knows nothing of the name; zero or another error is the final answer.
        if (e != -1) return e;
    }
    // Counted past the cache, so tests can tell a cached answer from one worked out here.
    ++fs->lookups;
    bool keep = (cnp->cn_flags & (LOCKPARENT | ISLASTCN)) == (LOCKPARENT | ISLASTCN);
    // The operation that follows reads the name again from the path buffer, so the buffer must
    // outlive the lookup.
    if (cnp->cn_nameiop != LOOKUP && (cnp->cn_flags & ISLASTCN)) cnp->cn_flags |= SAVENAME;
    std::string name(cnp->cn_nameptr, static_cast<size_t>(cnp->cn_namelen));
    memnode* n = nullptr;
    if (name == ".") {
        n = dn;
    } else if (name == "..") {
        n = dn->parent;
    } else if (auto it = dn->children.find(name); it != dn->children.end()) {
        n = it->second.get();
    }
    if (n == nullptr) {
        // A missing last component is no error for an operation that is going to make it:
        // EJUSTRETURN reports that the name is free. An absent name is not cached on this path.
        if ((cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME) && (cnp->cn_flags & ISLASTCN)) {
            if (!keep) {
                (void)VOP_UNLOCK(dvp, 0);
                cnp->cn_flags |= PDIRUNLOCK;
            }
            return EJUSTRETURN;
        }
        // A null vnode records that the name is absent.
        if (fs->use_name_cache && (cnp->cn_flags & MAKEENTRY)) cache_enter(dvp, nullptr, cnp);
        return ENOENT;
    }
    // Covers the single dot and also dot-dot in the root, whose parent is itself. dvp is already
    // locked, so only a reference is added; going through vnode_of would lock it twice.
    if (n == dn) {
        vref(dvp);
        *a->a_vpp = dvp;
    } else if (cnp->cn_flags & ISDOTDOT) {
        (void)VOP_UNLOCK(dvp, 0);
        // The directory is unlocked before its parent is locked. Locks are taken from parent to
        // child elsewhere, so holding the child here could deadlock with a lookup coming down.
        cnp->cn_flags |= PDIRUNLOCK;
        *a->a_vpp = fs->vnode_of(n);
        if (keep) {
            (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
            cnp->cn_flags &= ~PDIRUNLOCK;
        }
    } else {
        *a->a_vpp = fs->vnode_of(n);
        if (!keep) {
            (void)VOP_UNLOCK(dvp, 0);
            cnp->cn_flags |= PDIRUNLOCK;
        }
    }
    if (fs->use_name_cache && (cnp->cn_flags & MAKEENTRY)) cache_enter(dvp, *a->a_vpp, cnp);
    return 0;
}

int memfs_readlink(void* v) {
    auto* a = static_cast<vop_readlink_args*>(v);
    std::string& t = node_of(a->a_vp)->link;
    return uio_move(t.data(), static_cast<int32_t>(t.size()), a->a_uio);
}

// Regular files and socket files: creation in a directory, opens counted, bytes kept in the
// node.
int memfs_create(void* v) {
    auto* a = static_cast<vop_create_args*>(v);
    memfs* fs = fs_of(a->a_dvp);
    std::string name(a->a_cnp->cn_nameptr, static_cast<size_t>(a->a_cnp->cn_namelen));
    // The bracket lookup adds an empty entry if the name is new, and the next line puts a fresh
    // node in it.
    auto& slot = node_of(a->a_dvp)->children[name];
    slot = std::make_unique<memnode>();
    slot->type = a->a_vap->va_type == VSOCK ? VSOCK : VREG;   // socket files come from bind
    slot->mode = a->a_vap->va_mode;
    slot->fileid = fs->next_fileid++;
    slot->parent = node_of(a->a_dvp);
    *a->a_vpp = fs->vnode_of(slot.get());
    // The path buffer is freed here unless SAVESTART says the caller still wants it; clearing
    // HASBUF keeps it from being freed twice.
    if ((a->a_cnp->cn_flags & (HASBUF | SAVESTART)) == HASBUF) {
        pnbuf_put(a->a_cnp->cn_pnbuf);
        a->a_cnp->cn_flags &= ~HASBUF;
    }
    // The parent came in locked and referenced, and both end here; the new vnode goes back to the
    // caller locked.
    vput(a->a_dvp);
    return 0;
}
int memfs_open(void* v) {
    auto* a = static_cast<vop_open_args*>(v);
    memnode* n = node_of(a->a_vp);
    // A test's open hook can refuse, in which case the open is not counted.
    if (int e = n->open ? n->open(a->a_mode) : 0; e != 0) return e;
    ++n->opens;
    return 0;
}
int memfs_close(void* v) { --node_of(static_cast<vop_close_args*>(v)->a_vp)->opens; return 0; }
int memfs_read(void* v) {
    auto* a = static_cast<vop_read_args*>(v);
    std::vector<uint8_t>& d = node_of(a->a_vp)->data;
    if (a->a_uio->uio_offset < 0) return EINVAL;
    size_t off = static_cast<size_t>(a->a_uio->uio_offset);
    if (off >= d.size()) return 0;
    // A read stops at the end of the data: with 10 bytes, offset 8 and room for 5, it moves 2. A
    // read starting at or past the end succeeds with nothing moved.
    size_t n = std::min<size_t>(d.size() - off, a->a_uio->uio_resid);
    return uio_move(d.data() + off, static_cast<int32_t>(n), a->a_uio);
}
int memfs_write(void* v) {
    auto* a = static_cast<vop_write_args*>(v);
    std::vector<uint8_t>& d = node_of(a->a_vp)->data;
    if (a->a_ioflag & IO_APPEND) a->a_uio->uio_offset = static_cast<off_t>(d.size());
    size_t off = static_cast<size_t>(a->a_uio->uio_offset);
    size_t n = a->a_uio->uio_resid;
    // The file grows to take the whole write and a gap is filled with zeros: 4 bytes written at
    // offset 10 of a 6-byte file make it 14 long, with bytes 6 to 9 zero.
    if (d.size() < off + n) d.resize(off + n);
    return uio_move(d.data() + off, static_cast<int32_t>(n), a->a_uio);
}
int memfs_setattr(void* v) {
    auto* a = static_cast<vop_setattr_args*>(v);
    memnode* n = node_of(a->a_vp);
    ++n->setattrs;
    const vattr* va = a->a_vap;
    // The request is kept as it came, including the fields that mean no change, so tests can
    // inspect what the caller passed.
    n->last_setattr = *va;
    // A field holding its no-value mark leaves the node as it was; for the size that mark is all
    // ones in 64 bits. Other sizes cut the data or extend it with zeros.
    if (va->va_size != ~0ull) n->data.resize(static_cast<size_t>(va->va_size));
    if (va->va_mode != static_cast<mode_t>(VNOVAL)) n->mode = va->va_mode;
    if (va->va_uid != static_cast<uid_t>(VNOVAL)) n->uid = va->va_uid;
    if (va->va_gid != static_cast<gid_t>(VNOVAL)) n->gid = va->va_gid;
    if (va->va_flags != VNOVAL) n->flags = va->va_flags;
    if (va->va_atime.tv_sec != static_cast<int32_t>(VNOVAL)) n->atime = va->va_atime;
    if (va->va_mtime.tv_sec != static_cast<int32_t>(VNOVAL)) n->mtime = va->va_mtime;
    return 0;
}

int memfs_access(void* v) {
    auto* a = static_cast<vop_access_args*>(v);
    memnode* n = node_of(a->a_vp);
    // Records who asked and for what; the mode bits are not weighed, and the result is whatever
    // error the test planted.
    n->access_uid = a->a_cred->cr_uid;
    n->access_gid = a->a_cred->cr_gid;
    n->access_mode = a->a_mode;
    return n->access_error;
}

int memfs_getattr(void* v) {
    auto* a = static_cast<vop_getattr_args*>(v);
    memnode* n = node_of(a->a_vp);
    ++n->getattrs;
    if (n->getattr_error != 0) return n->getattr_error;
    // Fields not set below keep the no-value mark instead of leftovers from the caller's memory.
    vattr_null(a->a_vap);
    a->a_vap->va_type = a->a_vp->v_type;
    a->a_vap->va_fileid = node_of(a->a_vp)->fileid;
    a->a_vap->va_blocksize = 512;
    // Real bytes decide the size when there are some; a node with no data reports its size field,
    // so a test can claim 4096 bytes without storing them.
    a->a_vap->va_size = n->data.empty() ? n->size : n->data.size();
    a->a_vap->va_mode = node_of(a->a_vp)->mode;
    a->a_vap->va_uid = node_of(a->a_vp)->uid;
    a->a_vap->va_gid = n->gid;
    a->a_vap->va_flags = n->flags;
    a->a_vap->va_nlink = static_cast<nlink_t>(node_of(a->a_vp)->links);
    return 0;
}

// The name operations: each consumes its references the way the vnode layer's table says.
std::string cn_name(componentname* cnp) {
    return std::string(cnp->cn_nameptr, static_cast<size_t>(cnp->cn_namelen));
}
// Ends the use of the path buffer unless SAVESTART keeps it. The name may lie in that buffer, so
// callers take their copy with cn_name first.
void cn_done(componentname* cnp) {
    if ((cnp->cn_flags & (HASBUF | SAVESTART)) == HASBUF) {
        pnbuf_put(cnp->cn_pnbuf);
        cnp->cn_flags &= ~HASBUF;
    }
}
// Common body of mknod, mkdir and symlink. It uses up the parent's lock and reference and returns
// the new vnode locked; link is null except for a symlink.
int memfs_make(vnode* dvp, vnode** vpp, componentname* cnp, vtype type, mode_t mode,
               const char* link) {
    memfs* fs = fs_of(dvp);
    memnode* dn = node_of(dvp);
    auto& slot = dn->children[cn_name(cnp)];
    slot = std::make_unique<memnode>();
    slot->type = type;
    slot->mode = mode;
    slot->fileid = fs->next_fileid++;
    slot->parent = dn;
    if (link != nullptr) slot->link = link;
    cn_done(cnp);
    *vpp = fs->vnode_of(slot.get());
    vput(dvp);
    return 0;
}
int memfs_mknod(void* v) {
    auto* a = static_cast<vop_mknod_args*>(v);
    return memfs_make(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap->va_type, a->a_vap->va_mode, nullptr);
}
int memfs_mkdir(void* v) {
    auto* a = static_cast<vop_mkdir_args*>(v);
    return memfs_make(a->a_dvp, a->a_vpp, a->a_cnp, VDIR, a->a_vap->va_mode, nullptr);
}
int memfs_symlink(void* v) {
    auto* a = static_cast<vop_symlink_args*>(v);
    return memfs_make(a->a_dvp, a->a_vpp, a->a_cnp, VLNK, a->a_vap->va_mode, a->a_target);
}
// Takes the entry `name` out of dn (the node lives on while another entry names it).
std::unique_ptr<memnode> memfs_unlink_entry(memnode* dn, const std::string& name) {
    auto it = dn->children.find(name);
    // The owner is moved out before the erase, which would otherwise destroy the node with its
    // entry. The name has to be present in dn.
    std::unique_ptr<memnode> n = std::move(it->second);
    dn->children.erase(it);
    return n;
}
// Gives up one link. A node with two links drops to one and keeps its vnode; at zero the vnode is
// cut loose, so later operations on it find no node. A node that isn't shared is freed when n goes
// out of scope.
void memfs_forget(memfs* fs, std::unique_ptr<memnode> n) {
    if (n == nullptr) return;
    memnode* raw = n.get();
    if (fs->shared.count(raw)) (void)n.release();   // the store owns hard-linked nodes
    if (--raw->links > 0) return;
    if (raw->vp != nullptr) {
        raw->vp->v_data = nullptr;
        raw->vp = nullptr;
    }
}
int memfs_remove(void* v) {
    auto* a = static_cast<vop_remove_args*>(v);
    memfs_forget(fs_of(a->a_dvp), memfs_unlink_entry(node_of(a->a_dvp), cn_name(a->a_cnp)));
    cn_done(a->a_cnp);
    // If both arguments are the same vnode there are two references but one lock, so the first
    // release must leave the lock for the vput below.
    if (a->a_dvp == a->a_vp) vrele(a->a_vp);
    else vput(a->a_vp);
    vput(a->a_dvp);
    return 0;
}
int memfs_rmdir(void* v) {
    auto* a = static_cast<vop_rmdir_args*>(v);
    memnode* n = node_of(a->a_vp);
    // Only an empty directory is removed, but the path buffer and both vnodes are given up on
    // failure too.
    int error = n->children.empty() ? 0 : ENOTEMPTY;
    if (error == 0) memfs_forget(fs_of(a->a_dvp), memfs_unlink_entry(node_of(a->a_dvp), cn_name(a->a_cnp)));
    cn_done(a->a_cnp);
    vput(a->a_vp);
    vput(a->a_dvp);
    return error;
}
int memfs_link(void* v) {
    auto* a = static_cast<vop_link_args*>(v);
    memnode* n = node_of(a->a_vp);
    ++n->links;
    // Entries of a hard-linked node do not own it: the file system's store does.
    memfs* fs = fs_of(a->a_dvp);
    // insert reports true only for the first extra link, so the store takes ownership once.
    // Entries still hold the same raw pointer in a unique_ptr, which is why code dropping an entry
    // must release it first when the node is in shared.
    if (fs->shared.insert(n).second) fs->shared_store.emplace_back(n);
    node_of(a->a_dvp)->children[cn_name(a->a_cnp)].reset(n);
    cn_done(a->a_cnp);
    // Only the directory is given up here; the linked file's vnode stays the caller's.
    vput(a->a_dvp);
    return 0;
}
int memfs_rename(void* v) {
    auto* a = static_cast<vop_rename_args*>(v);
    std::string from = cn_name(a->a_fcnp), to = cn_name(a->a_tcnp);
    memnode* fdn = node_of(a->a_fdvp);
    memnode* tdn = node_of(a->a_tdvp);
    // The source comes out before the target is searched for, so renaming an entry onto itself
    // finds no target and just puts the node back.
    std::unique_ptr<memnode> n = memfs_unlink_entry(fdn, from);
    if (auto it = tdn->children.find(to); it != tdn->children.end()) {
        memfs_forget(fs_of(a->a_tdvp), std::move(it->second));
        tdn->children.erase(it);
    }
    // Dot-dot in a moved directory is answered from parent, so it has to follow the move.
    n->parent = tdn;
    tdn->children[to] = std::move(n);
    ++fs_of(a->a_fdvp)->renames;
    if (a->a_tvp != nullptr) vput(a->a_tvp);
    if (a->a_tdvp == a->a_tvp) vrele(a->a_tdvp);
    else vput(a->a_tdvp);
    // The source pair holds references without locks, unlike the target pair above, so vrele is
    // the right release.
    vrele(a->a_fdvp);
    vrele(a->a_fvp);
    return 0;
}

int memfs_getpages(void* v) {
    auto* a = static_cast<vop_getpages_args*>(v);
    memnode* n = node_of(a->a_vp);
    // A vnode whose node is gone, or a node without a hook, has no way to supply pages.
    return n != nullptr && n->getpages ? n->getpages(a) : EOPNOTSUPP;
}

int memfs_putpages(void* v) {
    auto* a = static_cast<vop_putpages_args*>(v);
    memnode* n = node_of(a->a_vp);
    // Without a hook there is nothing to write back, so flushing succeeds.
    return n != nullptr && n->putpages ? n->putpages(a) : 0;
}

// Directory records: file id, record length, type, name length, name; "." and ".." first.
int memfs_readdir(void* v) {
    auto* a = static_cast<vop_readdir_args*>(v);
    memnode* n = node_of(a->a_vp);
    std::vector<uint8_t> out;
    auto put = [&](uint32_t id, const std::string& name) {
        // Eight bytes of header, the name and its null, rounded up to a multiple of four: for b
        // that is 10, giving 12.
        uint16_t reclen = static_cast<uint16_t>((8 + name.size() + 1 + 3) & ~3u);
        size_t at = out.size();
        out.resize(at + reclen, 0);
        memcpy(&out[at], &id, 4);
        memcpy(&out[at + 4], &reclen, 2);
        out[at + 6] = 4;
        out[at + 7] = static_cast<uint8_t>(name.size());
        memcpy(&out[at + 8], name.data(), name.size());
    };
    put(n->fileid, ".");
    put(n->parent->fileid, "..");
    for (auto& [name, child] : n->children) put(child->fileid, name);
    // Offset 4 is the length field of the first record, so a test can spoil what readers see; zero
    // leaves it correct.
    if (n->bad_reclen != 0) memcpy(&out[4], &n->bad_reclen, 2);
    // The listing is built anew on each call and the offset is a byte position in it, so changes
    // to the directory between two reads shift the later records.
    size_t off = static_cast<size_t>(a->a_uio->uio_offset);
    if (off >= out.size()) {
        *a->a_eofflag = 1;
        return 0;
    }
    // Both off and len are fixed before uio_move advances the offset, so the end flag is right and
    // is set by the very read that delivers the last byte.
    size_t len = out.size() - off;
    if (len > a->a_uio->uio_resid) len = a->a_uio->uio_resid;
    int e = uio_move(&out[off], static_cast<int32_t>(len), a->a_uio);
    *a->a_eofflag = off + len >= out.size();
    return e;
}

// An operation not listed falls to the default entry and fails with its error; the null pair ends
// the table.
constinit const vnodeopv_entry_desc memfs_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, memfs_lookup},
    {&vop_access_desc, memfs_access},
    {&vop_getattr_desc, memfs_getattr},
    {&vop_readdir_desc, memfs_readdir},
    {&vop_readlink_desc, memfs_readlink},
    {&vop_create_desc, memfs_create},
    {&vop_open_desc, memfs_open},
    {&vop_close_desc, memfs_close},
    {&vop_read_desc, memfs_read},
    {&vop_write_desc, memfs_write},
    {&vop_setattr_desc, memfs_setattr},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_lease_desc, layer_zero},
    {&vop_mknod_desc, memfs_mknod},
    {&vop_mkdir_desc, memfs_mkdir},
    {&vop_symlink_desc, memfs_symlink},
    {&vop_remove_desc, memfs_remove},
    {&vop_rmdir_desc, memfs_rmdir},
    {&vop_link_desc, memfs_link},
    {&vop_rename_desc, memfs_rename},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_inactive_desc, layer_inactive},
    {&vop_reclaim_desc, memfs_reclaim},
    {&vop_getpages_desc, memfs_getpages},
    {&vop_putpages_desc, memfs_putpages},
    {&vop_fsync_desc, layer_fsync},
    {&vop_seek_desc, genfs_seek},
    {&vop_print_desc, layer_zero},
    {&vop_bwrite_desc, vn_bwrite},
    {nullptr, nullptr},
};
// Ties the table to the pointer that vfs_opv_init fills in; the list below ends with null.
constinit const vnodeopv_desc memfs_opv = {&memfs_vnodeop_p, memfs_entries};
constinit const vnodeopv_desc* const memfs_opv_list[] = {&memfs_opv, nullptr};

// Vnodes of this vector without a disk (v_data null) stand in for files of other layers.
int fakedisk_open(void* v) {
    if (auto* d = static_cast<fake_disk*>(static_cast<vop_open_args*>(v)->a_vp->v_data)) ++d->opens;
    return 0;
}

int fakedisk_close(void* v) {
    if (auto* d = static_cast<fake_disk*>(static_cast<vop_close_args*>(v)->a_vp->v_data)) --d->opens;
    return 0;
}

// The disks by device number: a file system's buffers reach a disk with the file's vnode in
// b_vp and the disk's number in b_dev.
std::map<dev_t, fake_disk*>& disks_by_dev() {
    static std::map<dev_t, fake_disk*> disks;
    return disks;
}

int fakedisk_strategy(void* v) {
    buf* bp = static_cast<vop_strategy_args*>(v)->a_bp;
    // A buffer on the disk's own vnode finds the disk through v_data. One on a file's vnode is
    // looked up by b_dev, and at() throws if no live disk has that number.
    auto* d = bp->b_vp->v_op == fakedisk_vnodeop_p ? static_cast<fake_disk*>(bp->b_vp->v_data)
                                                    : disks_by_dev().at(bp->b_dev);
    if (d->image != nullptr) {
        // A disk of 512-byte sectors: a transfer reaching past the end stops there.
        size_t at = size_t(bp->b_blkno) * 512, n = size_t(bp->b_bcount);
        // With a 1024-byte image, a 1024-byte transfer at block 1 starts at 512, moves 512 bytes
        // and leaves b_resid at 512. A transfer starting past the end moves none.
        size_t done = at >= d->image->size() ? 0 : std::min(n, d->image->size() - at);
        if (bp->b_flags & B_READ) {
            ++d->reads;
            // Clearing first makes the part beyond the image read as zeros.
            memset(bp->b_data, 0, n);
            if (done != 0) memcpy(bp->b_data, d->image->data() + at, done);
        } else {
            ++d->writes;
            if (done != 0) memcpy(d->image->data() + at, bp->b_data, done);
        }
        bp->b_resid = int32_t(n - done);
        // A disk with an image completes at once; hold affects only the block map below.
        biodone(bp);
        return 0;
    }
    std::vector<uint8_t>& blk = d->blocks[bp->b_blkno];
    if (bp->b_flags & B_READ) {
        ++d->reads;
        // A block never written is created empty by the lookup above and grows to zeros here; a
        // longer or shorter read than the last write also resizes the stored block.
        blk.resize(static_cast<size_t>(bp->b_bcount));
        memcpy(bp->b_data, blk.data(), blk.size());
    } else {
        ++d->writes;
        blk.assign(bp->b_data, bp->b_data + bp->b_bcount);
    }
    bp->b_resid = 0;
    // The data has been copied already; holding delays only the completion, so waiters stay asleep
    // until finish_all.
    if (d->hold) d->pending.push_back(bp);
    else biodone(bp);
    return 0;
}

constinit const vnodeopv_entry_desc fakedisk_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_strategy_desc, fakedisk_strategy},
    {&vop_open_desc, fakedisk_open},
    {&vop_close_desc, fakedisk_close},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_inactive_desc, layer_inactive},
    {&vop_reclaim_desc, layer_zero},
    {&vop_putpages_desc, layer_zero},
    {&vop_fsync_desc, layer_fsync},
    {&vop_print_desc, layer_zero},
    {nullptr, nullptr},
};
constinit const vnodeopv_desc fakedisk_opv = {&fakedisk_vnodeop_p, fakedisk_entries};
constinit const vnodeopv_desc* const fakedisk_opv_list[] = {&fakedisk_opv, nullptr};

int memfs_root(mount* mp, vnode** vpp) {
    memfs* fs = static_cast<memfs*>(mp->mnt_data);
    *vpp = fs->vnode_of(&fs->root);
    return 0;
}
void memfs_init() {}
int memfs_start(mount*, int, proc*) { return 0; }
int memfs_sync(mount* mp, int, cred*, proc*) {
    ++static_cast<memfs*>(mp->mnt_data)->syncs;
    return 0;
}
int memfs_statfs(mount* mp, statfs* sbp, proc*) {
    memfs* fs = static_cast<memfs*>(mp->mnt_data);
    // The hook runs before the planted error is read, so it can still change the outcome of this
    // very call.
    if (fs->in_mount_op) fs->in_mount_op("statfs");
    if (fs->statfs_error != 0) return fs->statfs_error;
    sbp->f_bsize = 512;
    sbp->f_blocks = 100;
    sbp->f_bavail = fs->bavail;
    return 0;
}
// File handles: the file id in the handle's first data word.
memnode* node_by_fileid(memnode* n, uint32_t id) {
    if (n->fileid == id) return n;
    for (auto& [name, child] : n->children)
        if (memnode* m = node_by_fileid(child.get(), id)) return m;
    return nullptr;
}
int memfs_vptofh(vnode* vp, fid* fhp) {
    // The length set here is the one memfs_fhtovp insists on.
    fhp->fid_len = 8;
    memcpy(fhp->fid_data, &node_of(vp)->fileid, 4);
    return 0;
}
int memfs_fhtovp(mount* mp, fid* fhp, vnode** vpp) {
    uint32_t id;
    memcpy(&id, fhp->fid_data, 4);
    auto* fs = static_cast<memfs*>(mp->mnt_data);
    if (fs->in_mount_op) fs->in_mount_op("fhtovp");
    // A handle of another length is treated like one whose file is gone: both end as ESTALE. File
    // ids only count up, so a removed file's handle doesn't match a newer file.
    memnode* n = fhp->fid_len == 8 ? node_by_fileid(&fs->root, id) : nullptr;
    if (n == nullptr) return ESTALE;
    *vpp = fs->vnode_of(n);
    return 0;
}
}  // namespace

// vfs_mount is null because mounts aren't made through this table: the memfs constructor fills in
// its own mount and mount_on attaches it to a directory.
vfsops memfs_vfsops = {
    .vfs_name = "memfs", .vfs_mount = nullptr, .vfs_start = memfs_start, .vfs_unmount = nullptr,
    .vfs_root = memfs_root, .vfs_quotactl = nullptr, .vfs_statfs = memfs_statfs, .vfs_sync = memfs_sync,
    .vfs_vget = nullptr, .vfs_fhtovp = memfs_fhtovp, .vfs_vptofh = memfs_vptofh, .vfs_init = memfs_init,
    .vfs_reinit = nullptr, .vfs_done = nullptr, .vfs_sysctl = nullptr, .vfs_mountroot = nullptr,
    .vfs_checkexp = nullptr, .vfs_opv_descs = memfs_opv_list, .vfs_refcount = 0, .vfs_list = {},
};

memfs::memfs() {
    lock_init(&mnt.mnt_lock, PVFS, "vfslock", 0, 0);
    mnt.mnt_vnodelist.init();
    mnt.mnt_op = &memfs_vfsops;
    // The operations get from a vnode or mount back to the memfs through this pointer.
    mnt.mnt_data = this;
    strlcpy(mnt.mnt_stat.f_fstypename, "memfs", MFSNAMELEN);
    root.fileid = 2;
    // Being its own parent keeps dot-dot in the root at the root and gives readdir a parent to
    // name.
    root.parent = &root;
    dlist_insert_tail<mount, &mount::mnt_list>(mountlist, &mnt);
}

namespace {
// Lets go of each entry whose node the shared store owns, so that destroying the tree doesn't
// delete it a second time. It doesn't descend into such nodes; the destructor walks those from the
// store.
void release_shared(memfs& fs, memnode* n) {
    for (auto& [name, child] : n->children) {
        if (fs.shared.count(child.get())) (void)child.release();
        else release_shared(fs, child.get());
    }
}
}  // namespace

memfs::~memfs() {
    (void)vflush(&mnt, nullptr, FORCECLOSE);
    // The flush comes first because reclaiming a vnode writes to its node, which must still exist.
    // The releases must in turn be done before the members are destroyed.
    release_shared(*this, &root);
    for (auto& n : shared_store) release_shared(*this, n.get());
    dlist_remove<mount, &mount::mnt_list>(mountlist, &mnt);
}

// Walks the tree without vnodes or locks. Repeated slashes are skipped, an empty path or a lone
// slash gives the root, and a missing name gives null. Dot and dot-dot have no entries and are not
// found.
memnode* memfs::node(const std::string& path) {
    memnode* n = &root;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        // Reached after a trailing slash: /a/ ends here with the node of /a.
        if (j == i) break;
        auto it = n->children.find(path.substr(i, j - i));
        if (it == n->children.end()) return nullptr;
        n = it->second.get();
        i = j;
    }
    return n;
}

namespace {
// For /a/b the directory is /a and the name b; for /a the directory is empty and stands for the
// root. Missing parents are made by recursion. An existing entry is returned as it is, whatever
// its type.
memnode* make(memfs& fs, const std::string& path, vtype type) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    memnode* parent = dir.empty() ? &fs.root : fs.node(dir);
    if (parent == nullptr) parent = fs.mkdir(dir);
    auto& slot = parent->children[name];
    if (!slot) {
        slot = std::make_unique<memnode>();
        slot->type = type;
        slot->fileid = fs.next_fileid++;
        slot->parent = parent;
    }
    return slot.get();
}
}  // namespace

memnode* memfs::mkdir(const std::string& path) { return make(*this, path, VDIR); }
memnode* memfs::mkfile(const std::string& path) { return make(*this, path, VREG); }
memnode* memfs::symlink(const std::string& path, const std::string& target) {
    memnode* n = make(*this, path, VLNK);
    n->link = target;
    return n;
}

void memfs::remove(const std::string& path) {
    memnode* n = node(path);
    // Works behind the vnode layer's back: a vnode still in use survives without a node, and the
    // name cache is not told.
    if (n->vp != nullptr) {
        n->vp->v_data = nullptr;
        n->vp = nullptr;
    }
    auto it = n->parent->children.find(path.substr(path.rfind('/') + 1));
    if (shared.count(it->second.get())) (void)it->second.release();
    n->parent->children.erase(it);
}

// Returns the node's vnode locked and with a reference the caller must drop, making one if there
// is none. Null means that no new vnode could be had.
vnode* memfs::vnode_of(memnode* n) {
    for (;;) {
        if (n->vp != nullptr) {
            // vget can fail when the vnode is being recycled. The loop then looks again, and once
            // reclaim has cleared n->vp it makes a new one.
            if (vget(n->vp, LK_EXCLUSIVE) == 0) return n->vp;
            continue;
        }
        vnode* vp;
        if (getnewvnode(VT_UFS, &mnt, memfs_vnodeop_p, &vp) != 0) return nullptr;
        vp->v_type = n->type;
        vp->v_data = n;
        // The node points at the vnode before the lock is asked for, so another caller arriving
        // meanwhile finds this vnode and doesn't make a second.
        n->vp = vp;
        if (n == &root) vp->v_flag |= VROOT;
        (void)vn_lock(vp, LK_EXCLUSIVE);
        return vp;
    }
}

void memfs::mount_on(const std::string& path, memfs& other) {
    vnode* covered = vnode_of(node(path));
    (void)VOP_UNLOCK(covered, 0);
    // The covered vnode is unlocked but its reference is kept while it is mounted on. The two
    // pointers let a lookup cross downwards here and back up through dot-dot.
    covered->v_mountedhere() = &other.mnt;
    other.mnt.mnt_vnodecovered = covered;
}

fake_disk::fake_disk() {
    static uint32_t next_minor;
    // The counter runs on across tests, so each disk has a device number of its own and isn't
    // taken for an alias of an earlier one.
    dev = dev_make(250, next_minor++);
    // On failure vp is not usable and the disk isn't registered by number.
    if (getnewvnode(VT_NON, nullptr, fakedisk_vnodeop_p, &vp) != 0) return;
    vp->v_type = VBLK;
    (void)checkalias(vp, dev, nullptr);
    vp->v_data = this;
    disks_by_dev()[dev] = this;
}

fake_disk::~fake_disk() {
    disks_by_dev().erase(dev);
    if (vp != nullptr) vrele(vp);
}

void fake_disk::finish_all() {
    std::vector<buf*> now;
    // The list is emptied before completions run: a write queued by biodone goes to pending for
    // the next call and doesn't disturb this loop.
    now.swap(pending);
    for (buf* bp : now) biodone(bp);
}

vfs_env::vfs_env() {
    static bool booted;
    // The vnode layer and the operation vectors are set up once in a process; the lines after this
    // block run for each env.
    if (!booted) {
        booted = true;
        if (kmem_map == nullptr) kmem_map_init();
        if (hz == 0) hz = 100;
        vfsinit();
        vfs_opv_init(memfs_opv_list);
        vfs_opv_init(fakedisk_opv_list);
    }
    fibers_reset();
    console_clear();
    maxvnodes = 100000;                    // tests that need the limit set it
    // The process borrows this env's directory state, so the destructor has to take the pointer
    // away again.
    curproc->p_cwdi = &cwdi;
}

vfs_env::~vfs_env() { curproc->p_cwdi = nullptr; }

void vfs_env::set_root(memfs& fs) {
    vnode* vp = fs.vnode_of(&fs.root);
    (void)VOP_UNLOCK(vp, 0);
    rootvnode = vp;
    // vnode_of gave one reference, which rootvnode keeps; this second one belongs to the current
    // directory.
    vref(vp);
    cwdi.cwdi_cdir = vp;
    cwdi.cwdi_rdir = nullptr;
}

void vfs_env::chroot(memfs& fs, const std::string& path) {
    vnode* vp = fs.vnode_of(fs.node(path));
    (void)VOP_UNLOCK(vp, 0);
    // The root and current directory each hold a reference to the same vnode.
    vref(vp);
    cwdi.cwdi_rdir = vp;
    cwdi.cwdi_cdir = vp;
}

void vfs_env::chdir(memfs& fs, const std::string& path) {
    vnode* vp = fs.vnode_of(fs.node(path));
    (void)VOP_UNLOCK(vp, 0);
    // The reference from vnode_of passes to the current directory; only the lock was dropped.
    cwdi.cwdi_cdir = vp;
}

int vfs_env::lookup(const std::string& path, uint32_t flags, vnode** vpp, uint32_t op, vnode** dvpp) {
    nameidata nd;
    NDINIT(&nd, op, flags, UIO_SYSSPACE, path.c_str(), curproc);
    nd.ni_cnd.cn_cred = curproc->p_cred->pc_ucred;
    int e = namei(&nd);
    *vpp = nd.ni_vp;
    if (dvpp != nullptr) *dvpp = nd.ni_dvp;
    return e;
}

void vfs_env::buffers(int n, int pages_each) {
    // Vnodes left by an earlier cache let go of its buffers before they are reused.
    for (int i = 0; i < nbuf && bufs != nullptr; ++i)
        if (bufs[i].b_vp != nullptr) brelvp(&bufs[i]);
    // A pool with a wait channel is left from an earlier call and must be destroyed before bufinit
    // sets it up again.
    if (bufpool.pr_wchan != nullptr) pool_destroy(&bufpool);
    // Static storage keeps headers and data alive after an env ends, since the cache's globals go
    // on pointing at them.
    static std::vector<buf> headers;
    static std::vector<uint8_t> buffer_memory;
    nbuf = n;
    bufpages = n * pages_each;
    headers.assign(static_cast<size_t>(n), buf{});
    bufs = headers.data();
    // Each buffer gets MAXBSIZE bytes of address space, however few pages it starts with.
    buffer_memory.assign(static_cast<size_t>(n) * MAXBSIZE, 0);
    ::buffers = reinterpret_cast<char*>(buffer_memory.data());
    // Comes last because it builds the cache from the counts and pointers set above.
    bufinit();
}

// The caller must say truly whether it holds the lock: vput drops lock and reference, vrele only
// the reference.
void release(vnode* vp, bool locked) {
    if (locked) vput(vp);
    else vrele(vp);
}
}  // namespace hosted
