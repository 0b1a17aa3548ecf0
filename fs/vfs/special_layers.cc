// The vectors of the dead and device-node layers, which the vnode table hands to cleaned and
// to anonymous device vnodes; vfsinit fills them from the layers' tables.
#include "fs/vfs/special_layers.h"

vop_t* dead_vnodeop_p;
vop_t* spec_vnodeop_p;
