// Weak stand-in of the directory-block access built with the directory code: 45.
#include "fs/ffs/ffs_extern.h"

#include "core/lib/libkern.h"

[[gnu::weak]] int ffs_blkatoff(void*) { return EOPNOTSUPP; }
