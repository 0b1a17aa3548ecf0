// Hosted fixtures of the vnode layer: a small in-memory file-system layer ("memfs") with
// directories, files and symbolic links for look-up tests, mountable on each other's
// directories, and fake disks behind block-device vnodes for the buffer cache.
//
//     vfs_env env;                                   // kernel memory, vfsinit, process 1
//     memfs fs;                                      // a tree with its own mount
//     fs.mkdir("/a/b"); fs.symlink("/a/l", "b");
//     env.set_root(fs);                              // rootvnode, process 1's directories
//     vnode* vp; int e = env.lookup("/a/l", FOLLOW | LOCKLEAF, &vp);
//
// Rules: the tests run as process 1 in the test's own context (nothing may sleep there);
// a memfs node has at most one vnode; every vnode of a memfs is on its mount's list.
#pragma once

#include "tests/host/support/hosted.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/host/support/fibers.h"
#include "tests/host/support/kmem.h"

#include "core/malloc.h"
#include "core/filedesc.h"
#include "core/lib/libkern.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "fs/vfs/buf.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

namespace hosted {

struct memnode {
    vtype type = VDIR;
    uint32_t fileid = 0;
    memnode* parent = nullptr;
    std::map<std::string, std::unique_ptr<memnode>> children;
    std::string link;                      // VLNK: the target
    vnode* vp = nullptr;                   // its vnode, while it has one
    int access_error = 0;                  // what VOP_ACCESS answers
    uint16_t bad_reclen = 0;               // non-zero: readdir's first record claims this length
    std::vector<uint8_t> data;             // VREG: the contents
    int opens = 0;                         // VOP_OPEN calls less VOP_CLOSE calls
    // When set, what VOP_OPEN answers for the open mode (a FIFO's, say); counted only on 0.
    std::function<int(int mode)> open;
    int setattrs = 0;                      // VOP_SETATTR calls
    uint64_t size = 0;                     // va_size of a node without contents
    int getattr_error = 0;                 // non-zero: VOP_GETATTR fails with it
    int getattrs = 0;                      // VOP_GETATTR calls
    // VOP_GETPAGES and VOP_PUTPAGES of a file; without a hook they answer 45 and 0.
    std::function<int(vop_getpages_args*)> getpages;
    std::function<int(vop_putpages_args*)> putpages;
    mode_t mode = 0755;
    uid_t uid = 0;
    int links = 1;                         // directory entries naming it
    // Attributes VOP_SETATTR keeps, and what the last VOP_SETATTR and VOP_ACCESS were given.
    gid_t gid = 0;
    uint32_t flags = 0;
    timespec atime{}, mtime{};
    vattr last_setattr{};
    uid_t access_uid = 0;                  // the credential's effective ids
    gid_t access_gid = 0;
    int access_mode = 0;
};

// One in-memory file system with its mount record.
struct memfs {
    memfs();
    ~memfs();
    mount mnt{};
    memnode root;
    uint32_t next_fileid = 3;
    bool use_name_cache = false;           // look-ups consult and fill the name cache
    int lookups = 0;                       // VOP_LOOKUP calls that reached the tree
    int renames = 0;                       // VOP_RENAME calls
    int syncs = 0;                         // vfs_sync calls
    int statfs_error = 0;                  // what vfs_statfs answers (0: fills the record)
    // Called inside vfs_statfs and vfs_fhtovp with the operation's name (a hook may sleep).
    std::function<void(const char* op)> in_mount_op;
    int32_t bavail = 0;                    // the free blocks vfs_statfs reports, of 100
    std::set<memnode*> shared;             // nodes with hard links: named by several entries
    std::vector<std::unique_ptr<memnode>> shared_store;    // ... and owned here

    memnode* node(const std::string& path);        // null when absent
    memnode* mkdir(const std::string& path);       // with missing parents
    memnode* mkfile(const std::string& path);
    memnode* symlink(const std::string& path, const std::string& target);
    void remove(const std::string& path);          // forgets the node (its vnode is gone first)
    // The node's vnode, referenced and locked.
    vnode* vnode_of(memnode* n);
    // Mounts `other` on the directory at `path` of this file system.
    void mount_on(const std::string& path, memfs& other);
};

// The layer's operation vector, built by vfs_env.
extern vop_t* memfs_vnodeop_p;
extern vfsops memfs_vfsops;
extern vop_t* fakedisk_vnodeop_p;         // the fake disks' vector (lock, strategy, open, close)

// A fake disk behind an anonymous block-device vnode: every block read returns its stored
// bytes, every write stores them. Transfers complete at once unless held.
struct fake_disk {
    fake_disk();                           // a device number of its own
    ~fake_disk();
    dev_t dev;
    vnode* vp = nullptr;                   // referenced while the disk exists
    std::map<daddr_t, std::vector<uint8_t>> blocks;
    std::vector<buf*> pending;             // held transfers
    bool hold = false;                     // keep transfers pending until finish()
    int reads = 0, writes = 0;
    int opens = 0;                         // VOP_OPEN calls less VOP_CLOSE calls
    // When set, the disk is these bytes in 512-byte sectors (blocks is unused); transfers
    // complete at once and stop short at the end.
    std::vector<uint8_t>* image = nullptr;
    void finish_all();                     // completes the held transfers
};

// Kernel memory, the vnode layer started once per process, and process 1's directories.
struct vfs_env {
    vfs_env();
    ~vfs_env();
    cwdinfo cwdi{};
    void set_root(memfs& fs);              // rootvnode and process 1's current directory
    void chroot(memfs& fs, const std::string& path);
    void chdir(memfs& fs, const std::string& path);
    // namei from kernel space with the given operation and flags; the result vnode (and the
    // parent with LOCKPARENT / WANTPARENT) as namei left them.
    int lookup(const std::string& path, uint32_t flags, vnode** vpp, uint32_t op = LOOKUP,
               vnode** dvpp = nullptr);
    // The buffer cache with `n` buffers of `pages_each` pages (storage kept for the process:
    // vnodes outlive a test).
    void buffers(int n, int pages_each);
};

// Releases a look-up's result the way namei returned it.
void release(vnode* vp, bool locked);

}  // namespace hosted
