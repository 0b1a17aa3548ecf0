// The vnode operations the controlling-terminal device calls; the layer's complete operation
// set lands with it. fs/vfs/vnode_standin.cc gives weak stand-ins until then.
#pragma once

#include <cstdint>

#include "fs/vfs/vnode.h"

struct cred;
struct proc;
struct uio;

int VOP_OPEN(vnode* vp, int mode, cred* cr, proc* p);
int VOP_READ(vnode* vp, uio* uio, int ioflag, cred* cr);
int VOP_WRITE(vnode* vp, uio* uio, int ioflag, cred* cr);
int VOP_IOCTL(vnode* vp, uint32_t command, void* data, int fflag, cred* cr, proc* p);
int VOP_POLL(vnode* vp, int events, proc* p);
int VOP_UNLOCK(vnode* vp, int flags);
