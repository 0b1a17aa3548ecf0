// Raw transfers; see core/physio.h.
#include "core/physio.h"

#include "fs/vfs/buf.h"

void physio_clamp_size(buf* bp) {
    if (bp->b_bcount > 65536) bp->b_bcount = 65536;
}
