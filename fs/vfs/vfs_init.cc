// The VFS start-up: path buffers, the vnode table and name cache, the special layers'
// vectors, the empty attribute record and the built-in file-system types.
//
// Rules:
// - vfsinit runs once, from main, before devices are configured; it may allocate with
//   waiting.
#include "core/pool.h"
#include "fs/vfs/mount.h"
#include "fs/vfs/namei.h"
#include "fs/vfs/special_layers.h"
#include "fs/vfs/vnode.h"

pool pnbuf_pool;
pool_cache pnbuf_cache;

void vfsinit() {
    pool_init(&pnbuf_pool, MAXPATHLEN, 0, 0, 0, "pnbufpl", &pool_allocator_kernel);
    pool_cache_init(&pnbuf_cache, &pnbuf_pool, nullptr, nullptr, nullptr);
    vntblinit();
    nchinit();
    vfs_opv_init(vfs_special_vnodeopv_descs);
    vattr_null(&va_null);
    vfs_attach_list(vfs_list_initial);
}
