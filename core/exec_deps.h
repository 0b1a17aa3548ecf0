// What program execution, core dumps and the mapping calls use of the file systems beyond
// the vnode layer's headers: the file-mode and file-flag bits they test, and the return of a
// path buffer a look-up kept.
#pragma once

#include <cstdint>

#include "core/uio.h"                      // UIO_READ, UIO_USERSPACE
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"
#include "vm/uvm_device.h"                 // udv_attach
#include "vm/uvm_vnode.h"                  // uvn_attach

#ifdef MIRAST_HOSTED
#undef S_ISUID
#undef S_ISGID
#endif
enum : uint32_t { S_ISUID = 0x800, S_ISGID = 0x400 };
constexpr uint32_t IMMUTABLE_OR_APPEND = 0x60006;   // file flags that forbid shared writes

// Returns the path buffer a SAVENAME look-up kept; none is fine.
inline void namei_pnbuf_put(char* pnbuf) {
    if (pnbuf != nullptr) pnbuf_put(pnbuf);
}

// The flags of the mount a vnode lies on (MNT_*); 0 without one.
inline uint32_t vnode_mount_flags(const vnode* vp) {
    return vp->v_mount != nullptr ? vp->v_mount->mnt_flag : 0;
}
