// Weak stand-ins for what program execution needs from the file systems and the vnode pager;
// each real definition replaces its stand-in when it lands. Without file systems no name is
// found, so no exec gets past the lookup and none of the routines behind it is reached.
#include "core/exec_deps.h"

#include "core/param.h"

[[gnu::weak]] int namei(exec_namei*) { return ENOENT; }
[[gnu::weak]] void namei_pnbuf_put(char*) {}
[[gnu::weak]] uint32_t vnode_type(const vnode*) { return VNON; }
[[gnu::weak]] uint32_t vnode_mount_flags(const vnode*) { return 0; }
[[gnu::weak]] int32_t vnode_write_count(const vnode*) { return 0; }
[[gnu::weak]] void vnode_set_flag(vnode*, uint32_t) {}
[[gnu::weak]] dev_t vnode_rdev(const vnode*) { return NODEV; }
[[gnu::weak]] int VOP_ACCESS(vnode*, int, cred*, proc*) { return EACCES; }
[[gnu::weak]] int VOP_GETATTR(vnode*, exec_vattr*, cred*, proc*) { return ENXIO; }
[[gnu::weak]] int VOP_OPEN(vnode*, int, cred*, proc*) { return ENXIO; }
[[gnu::weak]] int VOP_CLOSE(vnode*, int, cred*, proc*) { return 0; }
[[gnu::weak]] int VOP_MMAP(vnode*, int, cred*, proc*) { return 0; }
[[gnu::weak]] int vn_lock(vnode*, uint32_t) { return 0; }
[[gnu::weak]] void vput(vnode*) {}
[[gnu::weak]] void vn_markexec(vnode*) {}
[[gnu::weak]] int vn_rdwr(int, vnode*, void*, uint32_t, int64_t, int, int, cred*, uint32_t*,
                          proc*) {
    return EIO;
}
[[gnu::weak]] uvm_object* uvn_attach(vnode*, uint32_t) { return nullptr; }
[[gnu::weak]] uvm_object* udv_attach(dev_t, uint32_t, int64_t, uint32_t) { return nullptr; }

