// The wide chips' microcode images. They are the chip maker's firmware and are not carried
// here: every entry is empty, and the core leaves a board without an image unattached.
#include "dev/storage/adwvar.h"

adw_mcode adw_mcode_images[3] = {
    {nullptr, 0, 0},                       // ASC-3550
    {nullptr, 0, 0},                       // ASC-38C0800
    {nullptr, 0, 0},                       // ASC-38C1600
};
