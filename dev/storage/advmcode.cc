// The microcode image the ASC library loads into the chip's local RAM. The chip maker's
// image is not part of this system, so none is shipped: adv_attach finds it empty and leaves
// the adapter unattached with a message. The sum stored beside an image is the 32-bit sum
// of its 16-bit little-endian words; the loader checks the words it wrote against it.
#include "dev/storage/advvar.h"

asc_mcode asc_mcode_image = {nullptr, 0, ASC_MCODE_SHIPPED_CHKSUM};
