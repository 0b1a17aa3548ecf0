// What the descriptor layer uses of the file systems and of sockets. What has no home of
// its own yet is declared here; core/file_standin.cc gives weak definitions until the real
// ones land.
#pragma once

#include <cstdint>

#include "core/file.h"
#include "fs/vfs/vfs_vnops.h"
#include "fs/vfs/vnode_if.h"

struct vnode;
struct flock;
struct proc;
struct sigio_setter;

// VOP_ADVLOCK operations are F_UNLCK (2), F_GETLK (7), F_SETLK (8); its flags:
enum : int { F_WAIT = 0x10, F_FLOCK = 0x20, F_POSIX = 0x40 };
// `id` is the lock owner: the process (F_POSIX) or the open file (F_FLOCK).
// (VOP_ADVLOCK, VOP_PATHCONF, VOP_UNLOCK, vref and vrele: fs/vfs/vnode_if.h, vnode.h.)
// (vn_open_path and vnode_fileops: fs/vfs/vfs_vnops.h.)

// The socket's owner: a positive process id or a negative process-group id. The setter's
// ids go with it: deliveries reach only what the setter may signal.
int32_t socket_owner(void* so);
void socket_set_owner(void* so, int32_t owner, const sigio_setter& setter);
