// Hosted fixture for FFS files through the real vnode vectors: the booted VM system with
// file-data windows, a builder image mounted read-write, vnodes from ffs_vget, and uio
// helpers. The window calls are wrapped at link time (ffs_vnops_fixture.cc) so that copies
// through a window reach the pages it maps.
//
//     TEST_F(ffs_vnops, X) { mount_rw(); vnode* vp = get("/etc/small"); ...; vput(vp); finish_clean(); }
#pragma once

#include "tests/host/fs/ffs/ffs_mount_fixture.h"

#include "tests/host/vm/vm_fixture.h"

#include "core/cred.h"
#include "core/uio.h"
#include "fs/ufs/inode.h"
#include "fs/ufs/ufs_extern.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode_if.h"

namespace ffs_vnops_detail {
// Boots the VM system before the vnode layer takes its first kernel memory.
struct vm_first {
    vm_first();
};
}  // namespace ffs_vnops_detail

struct ffs_vnops : ffs_vnops_detail::vm_first, ffs_mount {
    ffs_fixture::reader rd{img};
    cred root{1, 0, 0, 1, {0}};
    cred user{1, 100, 100, 1, {100}};

    void SetUp() override {
        ffs_mount::SetUp();
        mnt.mnt_op = &ffs_vfsops;
    }
    // Mounted with its statistics filled, as the mount call leaves it.
    void mount_rw() { mount_as(false); }
    void mount_as(bool ronly) {
        ASSERT_EQ(mount_it(ronly), 0);
        EXPECT_EQ(ffs_statfs(&mnt, &mnt.mnt_stat, curproc), 0);
    }
    fs_superblock* fs() { return VFSTOUFS(&mnt)->um_fs; }
    // The locked vnode of a path of the image, through the file system's own vget.
    vnode* get(const std::string& path) {
        vnode* vp = nullptr;
        const uint32_t ino = rd.lookup(path);
        EXPECT_NE(ino, 0u) << path;
        EXPECT_EQ(ffs_vget(&mnt, ino, &vp), 0) << path;
        return vp;
    }
    int read(vnode* vp, int64_t off, uint32_t len, std::string* out, uint32_t* resid = nullptr,
             int ioflag = 0) {
        out->assign(len, '\0');
        iovec iov = {out->data(), len};
        uio u = {&iov, 1, off, len, UIO_SYSSPACE, UIO_READ, curproc};
        int e = VOP_READ(vp, &u, ioflag, &root);
        out->resize(len - u.uio_resid);
        if (resid != nullptr) *resid = u.uio_resid;
        return e;
    }
    int write(vnode* vp, int64_t off, std::string data, int ioflag = 0, cred* cr = nullptr) {
        iovec iov = {data.data(), data.size()};
        uio u = {&iov, 1, off, uint32_t(data.size()), UIO_SYSSPACE, UIO_WRITE, curproc};
        return VOP_WRITE(vp, &u, ioflag, cr != nullptr ? cr : &root);
    }
    // `bytes` as the image, on a disk of its own with a fresh mount record, for the next mount.
    void load(const std::vector<uint8_t>& bytes) {
        img = bytes;
        disk.~fake_disk();
        new (&disk) fake_disk();
        disk.image = &img;
        mnt = mount{};
        lock_init(&mnt.mnt_lock, PVFS, "vfslock", 0, 0);
        mnt.mnt_vnodelist.init();
        mnt.mnt_op = &ffs_vfsops;
    }
    // A look-up from kernel space as the super-user.
    int namei_at(nameidata* nd, const std::string& path, uint32_t op, uint32_t flags) {
        NDINIT(nd, op, flags, UIO_SYSSPACE, path.c_str(), curproc);
        nd->ni_cnd.cn_cred = &root;
        return namei(nd);
    }
    // Mounted, with its root as the process's root and current directory: 0 or the error.
    vnode* rootdir = nullptr;
    int enter_root(bool ronly) {
        if (int e = mount_it(ronly); e != 0) return e;
        if (int e = ufs_root(&mnt, &rootdir); e != 0) {
            EXPECT_EQ(unmount_it(), 0);
            return e;
        }
        (void)VOP_UNLOCK(rootdir, 0);
        rootvnode = rootdir;
        vref(rootdir);
        env.cwdi.cwdi_cdir = rootdir;
        env.cwdi.cwdi_rdir = nullptr;
        return 0;
    }
    // Unmounted after the process's directories let go of the root.
    void unmount_root(const std::string& what = "") {
        env.cwdi.cwdi_cdir = nullptr;
        rootvnode = nullptr;
        vrele(rootdir);
        vrele(rootdir);
        cache_purgevfs(&mnt);
        EXPECT_EQ(unmount_it(), 0) << what << ": a vnode was kept";
    }
    // The device's delayed writes (inode blocks, groups, superblock) to the image.
    void sync_devices() { EXPECT_EQ(ffs_sync(&mnt, MNT_WAIT, nullptr, curproc), 0); }
    void finish_unchecked() { ASSERT_EQ(unmount_it(), 0); }
    void finish_clean() {
        finish_unchecked();
        EXPECT_EQ(ffs_fixture::check(img), "");
    }
};
