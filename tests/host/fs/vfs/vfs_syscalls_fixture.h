// The name-space system calls against memfs: a root file system with a directory for a
// kernfs mount, user memory for path arguments, and the calls made through the system-call
// table as a user program makes them.
#pragma once

#include "tests/host/fs/vfs/vfs_fixture.h"

#include <cstring>

#include "core/cred.h"
#include "core/file.h"
#include "core/sysent.h"
#include "fs/kernfs/kernfs.h"
#include "fs/vfs/vfs_syscalls.h"

namespace hosted {

struct syscall_env {
    static constexpr uint32_t UBASE = 0x40000, USIZE = 0x10000;
    vfs_env env;
    memfs fs;
    uint32_t next = UBASE;                 // the next free user address
    syscall_env() {
        static bool kernfs_attached;
        if (!kernfs_attached) {
            kernfs_attached = true;
            (void)vfs_attach(&kernfs_vfsops);
        }
        user_memory_reset(UBASE, USIZE);
        env.set_root(fs);
        fs.mkdir("/kern");
        fs.mkfile("/f");
        curproc->p_cred->pc_ucred->cr_uid = 0;
        env.cwdi.cwdi_cmask = 022;
    }
    ~syscall_env() {
        // Mounts made by a test go before the root file system does.
        for (mount* mp = mountlist.last, *prev; mp != nullptr; mp = prev) {
            prev = mp->mnt_list.prev;
            if (mp->mnt_vnodecovered != nullptr && mp->mnt_vnodecovered->v_mount == &fs.mnt)
                force_unmount(mp);
        }
        if (env.cwdi.cwdi_rdir != nullptr) vrele(env.cwdi.cwdi_rdir);
        env.cwdi.cwdi_rdir = nullptr;
        vrele(env.cwdi.cwdi_cdir);
        vrele(rootvnode);
        rootvnode = nullptr;
    }
    static void force_unmount(mount* mp) {
        (void)lockmgr(&syncer_lock, LK_EXCLUSIVE, nullptr);
        if (vfs_busy(mp, 0, nullptr) == 0) (void)dounmount(mp, MNT_FORCE, curproc);
        else (void)lockmgr(&syncer_lock, LK_RELEASE, nullptr);
    }
    // A NUL-terminated copy of s in user memory.
    uint32_t str(const std::string& s) { return bytes(s.c_str(), s.size() + 1); }
    uint32_t bytes(const void* p, size_t n) {
        uint32_t at = next;
        memcpy(user_memory_ptr(at, uint32_t(n)), p, n);
        next += uint32_t((n + 3) & ~size_t(3));
        return at;
    }
    uint32_t space(size_t n) {
        uint32_t at = next;
        next += uint32_t((n + 3) & ~size_t(3));
        return at;
    }
    // The call `number` with its argument record, as the dispatcher makes it.
    template <class A>
    int call(int number, const A& args, int32_t* result = nullptr) {
        int32_t rv[2] = {0, 0};
        int e = sysent_native.ent[number].sy_call(curproc, &args, rv);
        if (result != nullptr) *result = rv[0];
        return e;
    }
    int mount_kernfs(const std::string& at = "/kern", int flags = 0) {
        return call(SYS_mount, sys_mount_args{str("kernfs"), str(at), flags, 0});
    }
    void set_uid(uid_t uid) { curproc->p_cred->pc_ucred->cr_uid = uid; }
    // A descriptor of the caller's table on an open file of vp (whose reference it takes).
    static int descriptor_on(vnode* vp, int32_t mode, int32_t type, const fileops* ops) {
        file* fp;
        int fd;
        EXPECT_EQ(file_alloc(curproc, &fp, &fd), 0);
        fp->f_flag = mode;
        fp->f_type = type;
        fp->f_ops = ops;
        fp->f_data = vp;
        fp->f_iflags &= ~FIF_LARVAL;
        file_unuse(fp, curproc);
        return fd;
    }
    // The vnode at path (referenced, unlocked), or null.
    vnode* vnode_at(const std::string& path) {
        vnode* vp;
        return env.lookup(path, FOLLOW, &vp) == 0 ? vp : nullptr;
    }
};

}  // namespace hosted
