// The FPU's lazy switching as kernel code above it sees it: an owner, and the save and drop
// of its live state, recorded instead of done.
#include "tests/host/support/hosted.h"

#include "arch/i386/npx.h"

proc* npx_owner;
uint32_t npx_mxcsr_mask = 0xffbf;

namespace {
int saves, drops;
bool fxsave_form = true;
}

bool npx_fxsave_form() { return fxsave_form; }

void npx_save_state() {
    if (npx_owner != nullptr) ++saves;
}
void npx_drop_state() {
    if (npx_owner != nullptr) ++drops;
    npx_owner = nullptr;
}

namespace hosted {
void npx_reset(bool fxsave) {
    fxsave_form = fxsave;
    npx_mxcsr_mask = 0xffbf;
    npx_owner = nullptr;
    saves = drops = 0;
}
int npx_saves() { return saves; }
int npx_drops() { return drops; }
}  // namespace hosted
