// The vfs sysctl node and the kern.vnode table dump.
//
// Rules: process context; copies to user memory may sleep, so the vnode walk checks after
// every copy that the vnode still belongs to the mount it is walking.
#include "fs/vfs/mount.h"

#include "arch/i386/user_access.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/lock.h"
#include "core/param.h"
#include "core/sysctl.h"
#include "fs/vfs/vnode.h"

int kinfo_vdebug = 1;

namespace {
// The type-number names of the vfs node, by number (6 has none).
constexpr const char* vfs_type_names[] = {
    "generic", "ffs", "nfs", "mfs", "msdos", "lfs", nullptr, "fdesc", "portal", "null",
    "umap", "kernfs", "procfs", "afs", "cd9660", "union", "adosfs", "ext2fs", "coda",
    "filecore", "ntfs",
};
constexpr int VFS_GENERIC = 0, VFS_USERMOUNT = 3;

constexpr size_t VNODE_EXPORT_SIZE = sizeof(vnode*) + sizeof(vnode);
}  // namespace

int vfs_sysctl(int* name, uint32_t namelen, void* oldp, size_t* oldlenp, void* newp,
               size_t newlen, proc* p) {
    if (namelen < 2) return ENOTDIR;
    if (name[0] == VFS_GENERIC) {
        if (name[1] != VFS_USERMOUNT) return EOPNOTSUPP;
        int32_t v = dovfsusermount;
        int error = sysctl_int(oldp, oldlenp, newp, newlen, &v);
        if (error == 0) dovfsusermount = v;
        return error;
    }
    if (name[0] < 0 || name[0] >= static_cast<int>(sizeof vfs_type_names / sizeof vfs_type_names[0]) ||
        vfs_type_names[name[0]] == nullptr)
        return EOPNOTSUPP;
    vfsops* vfsp = vfs_getopsbyname(vfs_type_names[name[0]]);
    if (vfsp == nullptr || vfsp->vfs_sysctl == nullptr) return EOPNOTSUPP;
    return vfsp->vfs_sysctl(name + 1, namelen - 1, oldp, oldlenp, newp, newlen, p);
}

int sysctl_vnode(void* where, size_t* sizep, proc*) {
    if (sizep == nullptr) return 0;
    if (where == nullptr) {
        *sizep = (static_cast<size_t>(numvnodes) + 10) * VNODE_EXPORT_SIZE;
        return 0;
    }
    auto* bp = static_cast<char*>(where);
    char* ewhere = bp + *sizep;
    for (mount* mp = mountlist.first; mp != nullptr;) {
        if (vfs_busy(mp, LK_NOWAIT, nullptr) != 0) {
            mp = mp->mnt_list.next;
            continue;
        }
        char* savebp = bp;
    again:
        for (vnode* vp = mp->mnt_vnodelist.first; vp != nullptr;) {
            // The copies may sleep, and the vnode may move to another mount meanwhile: then
            // this mount's walk starts over from where it began.
            if (vp->v_mount != mp) {
                if (kinfo_vdebug) printf("kinfo: vp changed\n");
                bp = savebp;
                goto again;
            }
            vnode* next = mount_vnode_list::next(vp);
            if (static_cast<size_t>(ewhere - bp) < VNODE_EXPORT_SIZE) {
                vfs_unbusy(mp);
                *sizep = static_cast<size_t>(bp - static_cast<char*>(where));
                return ENOMEM;
            }
            int error = copy_to_user(&vp, bp, sizeof vp);
            if (error == 0) error = copy_to_user(vp, bp + sizeof vp, sizeof(vnode));
            if (error != 0) {
                vfs_unbusy(mp);
                return error;
            }
            bp += VNODE_EXPORT_SIZE;
            vp = next;
        }
        mount* nmp = mp->mnt_list.next;
        vfs_unbusy(mp);
        mp = nmp;
    }
    *sizep = static_cast<size_t>(bp - static_cast<char*>(where));
    return 0;
}
