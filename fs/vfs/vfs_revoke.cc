// Revoking a vnode from outside the vnode layers (a session leader's exit takes its
// terminal away): every use of it, and with REVOKEALL of every alias of its device, ends.
//
// Rules: process context only; may sleep while another revoke cleans the same vnode.
#include "fs/vfs/vnode.h"
#include "fs/vfs/vnode_if.h"

int vn_revoke(vnode* vp, int flags) { return VOP_REVOKE(vp, flags); }
