// Hosted fixture for FFS directories: an image from the builder mounted read-write through
// the FFS mount code, the mount's root as the process's root and current directory, and the
// name-space calls done the way the system calls do them (namei from kernel space, then the
// vnode operation). Blocks of files reach the disk through their block map.
//
//     TEST_F(ufs_dirs, X) { mount_rw(); EXPECT_EQ(mkdir("/etc/d"), 0); ...; finish(); }
#pragma once

#include "tests/host/fs/ffs/ffs_file_fixture.h"

#include <algorithm>
#include <string>

#include "core/proc.h"
#include "core/uio.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_bmap.h"
#include "fs/ufs/ufs_extern.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/genfs.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode_if.h"

// Blocks of files are mapped before they go to the device (the test binary wraps the UFS
// strategy routine with this).
extern "C" int __real__Z12ufs_strategyPv(void* v);
// Defined here: include this header in one file of a test program.
extern "C" int __wrap__Z12ufs_strategyPv(void* v) {
    if (int e = ffs_files_detail::map_file_block(static_cast<vop_strategy_args*>(v)->a_bp); e != 0) return e;
    return __real__Z12ufs_strategyPv(v);
}

namespace ufs_dirs_detail {
inline int grant_access(void*) { return 0; }
// Reads of a file's bytes below its size, block by block.
inline int read_blocks(void* v) {
    auto* a = static_cast<vop_read_args*>(v);
    uio* u = a->a_uio;
    inode* ip = VTOI(a->a_vp);
    while (u->uio_resid > 0 && u->uio_offset < off_t(ip->i_din.di_size)) {
        buf* bp = nullptr;
        char* at = nullptr;
        if (int e = VOP_BLKATOFF(a->a_vp, u->uio_offset, &at, &bp); e != 0) return e;
        const off_t in_block = off_t(at - bp->b_data);
        off_t n = std::min<off_t>({off_t(u->uio_resid), off_t(bp->b_bcount) - in_block,
                                   off_t(ip->i_din.di_size) - u->uio_offset});
        int e = uio_move(at, int32_t(n), u);
        brelse(bp);
        if (e != 0) return e;
    }
    return 0;
}
}  // namespace ufs_dirs_detail

struct ufs_dirs : ffs_mount {
    ffs_fixture::reader rd{img};
    vnode* root = nullptr;

    void SetUp() override {
        ffs_mount::SetUp();
        mnt.mnt_op = &ffs_vfsops;
        // Slots of the FFS vector other operations fill: permission checks pass, aborted
        // look-ups give their path buffers back, reads copy from the file's blocks.
        auto fill = [](const vnodeop_desc& d, vop_t fn) {
            if (ffs_vnodeop_p[d.vdesc_offset] == vn_default_error) ffs_vnodeop_p[d.vdesc_offset] = fn;
        };
        fill(vop_access_desc, ufs_dirs_detail::grant_access);
        fill(vop_abortop_desc, genfs_abortop);
        fill(vop_read_desc, ufs_dirs_detail::read_blocks);
    }
    void mount_rw() { mount_root(false); }
    void mount_root(bool ronly) {
        ASSERT_EQ(mount_it(ronly), 0);
        ASSERT_EQ(ufs_root(&mnt, &root), 0);
        (void)VOP_UNLOCK(root, 0);
        rootvnode = root;
        vref(root);
        env.cwdi.cwdi_cdir = root;
        env.cwdi.cwdi_rdir = nullptr;
    }
    // Every vnode let go (an unmount with one still referenced fails).
    void unmount_root() {
        env.cwdi.cwdi_cdir = nullptr;
        rootvnode = nullptr;
        vrele(root);
        vrele(root);
        ASSERT_EQ(unmount_it(), 0);
    }
    // Unmounted, and the image checked.
    void finish() {
        unmount_root();
        EXPECT_EQ(ffs_fixture::check(img), "");
    }
    cred* cr() { return curproc->p_cred->pc_ucred; }

    int namei_at(nameidata* nd, const std::string& path, uint32_t op, uint32_t flags) {
        NDINIT(nd, op, flags, UIO_SYSSPACE, path.c_str(), curproc);
        nd->ni_cnd.cn_cred = cr();
        return namei(nd);
    }
    // The inode number a path names, 0 when it names nothing (the error in *err).
    ino_t ino_of(const std::string& path, int* err = nullptr) {
        nameidata nd;
        int e = namei_at(&nd, path, LOOKUP, LOCKLEAF);
        if (err != nullptr) *err = e;
        if (e != 0) return 0;
        ino_t ino = VTOI(nd.ni_vp)->i_number;
        vput(nd.ni_vp);
        return ino;
    }
    // The in-core inode of a path (its vnode stays referenced by the inode cache only while
    // used: read fields at once).
    template <class Fn>
    void with_inode(const std::string& path, Fn fn) {
        nameidata nd;
        ASSERT_EQ(namei_at(&nd, path, LOOKUP, LOCKLEAF), 0) << path;
        fn(VTOI(nd.ni_vp));
        vput(nd.ni_vp);
    }
    int16_t nlink(const std::string& path) {
        int16_t n = -1;
        with_inode(path, [&](inode* ip) {
            EXPECT_EQ(ip->i_effnlink, ip->i_din.di_nlink) << path;
            n = ip->i_din.di_nlink;
        });
        return n;
    }

    // ---- The name-space calls, as the system calls make them.
    int mkdir(const std::string& path, uint32_t mode = 0755) {
        nameidata nd;
        if (int e = namei_at(&nd, path, CREATE, LOCKPARENT); e != 0) return e;
        if (nd.ni_vp != nullptr) {
            (void)VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
            if (nd.ni_dvp == nd.ni_vp) vrele(nd.ni_dvp);
            else vput(nd.ni_dvp);
            vrele(nd.ni_vp);
            return EEXIST;
        }
        vattr va = va_null;
        va.va_type = VDIR;
        va.va_mode = mode;
        int e = VOP_MKDIR(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
        if (e == 0) vput(nd.ni_vp);
        return e;
    }
    int link(const std::string& from, const std::string& to) {
        nameidata nd;
        if (int e = namei_at(&nd, from, LOOKUP, 0); e != 0) return e;
        vnode* vp = nd.ni_vp;
        int e = namei_at(&nd, to, CREATE, LOCKPARENT);
        if (e == 0) {
            if (nd.ni_vp != nullptr) {
                (void)VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
                vput(nd.ni_dvp);
                vrele(nd.ni_vp);
                e = EEXIST;
            } else {
                e = VOP_LINK(nd.ni_dvp, vp, &nd.ni_cnd);
            }
        }
        vrele(vp);
        return e;
    }
    int remove(const std::string& path) {
        nameidata nd;
        if (int e = namei_at(&nd, path, DELETE, LOCKPARENT | LOCKLEAF); e != 0) return e;
        return VOP_REMOVE(nd.ni_dvp, nd.ni_vp, &nd.ni_cnd);
    }
    int rmdir(const std::string& path) {
        nameidata nd;
        if (int e = namei_at(&nd, path, DELETE, LOCKPARENT | LOCKLEAF); e != 0) return e;
        return VOP_RMDIR(nd.ni_dvp, nd.ni_vp, &nd.ni_cnd);
    }
    int whiteout(const std::string& path) {
        nameidata nd;
        if (int e = namei_at(&nd, path, CREATE, LOCKPARENT); e != 0) return e;
        if (nd.ni_vp != nullptr) {
            (void)VOP_ABORTOP(nd.ni_dvp, &nd.ni_cnd);
            vput(nd.ni_dvp);
            vrele(nd.ni_vp);
            return EEXIST;
        }
        int e = VOP_WHITEOUT(nd.ni_dvp, &nd.ni_cnd, CREATE);
        vput(nd.ni_dvp);
        return e;
    }
    // The vnode operation with no checks of its own in front (the system call refuses some
    // type mismatches before it).
    int rename(const std::string& from, const std::string& to) {
        nameidata fromnd, tond;
        if (int e = namei_at(&fromnd, from, DELETE, WANTPARENT | SAVESTART); e != 0) return e;
        int e = namei_at(&tond, to, RENAME, LOCKPARENT | LOCKLEAF | NOCACHE | SAVESTART);
        if (e != 0) {
            (void)VOP_ABORTOP(fromnd.ni_dvp, &fromnd.ni_cnd);
            vrele(fromnd.ni_dvp);
            vrele(fromnd.ni_vp);
        } else {
            e = VOP_RENAME(fromnd.ni_dvp, fromnd.ni_vp, &fromnd.ni_cnd, tond.ni_dvp, tond.ni_vp, &tond.ni_cnd);
            vrele(tond.ni_startdir);
            pnbuf_put(tond.ni_cnd.cn_pnbuf);
        }
        vrele(fromnd.ni_startdir);
        pnbuf_put(fromnd.ni_cnd.cn_pnbuf);
        return e;
    }

    // ---- Directory contents as the disk holds them (directory blocks are written at once).
    struct dent { uint32_t off, ino, reclen; std::string name; };
    std::vector<dent> entries(const std::string& dir) {
        std::vector<dent> v;
        with_inode(dir, [&](inode* ip) {
            for (uint32_t off = 0; off < ip->i_din.di_size;) {
                buf* bp = nullptr;
                char* at = nullptr;
                if (VOP_BLKATOFF(ip->i_vnode, off, &at, &bp) != 0) {
                    ADD_FAILURE() << "unreadable " << dir;
                    return;
                }
                const direct* d = reinterpret_cast<const direct*>(at);
                if (d->d_ino != 0) v.push_back({off, d->d_ino, d->d_reclen, std::string(d->d_name, d->d_namlen)});
                const uint32_t reclen = d->d_reclen;
                brelse(bp);
                if (reclen == 0) {
                    ADD_FAILURE() << "zero record in " << dir;
                    return;
                }
                off += reclen;
            }
        });
        return v;
    }
    const dent* find(const std::vector<dent>& v, const std::string& name) {
        for (const dent& d : v)
            if (d.name == name) return &d;
        return nullptr;
    }
};
