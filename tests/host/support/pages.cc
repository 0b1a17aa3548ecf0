// Page-aligned host memory standing in for physical pages.
#include "tests/host/support/hosted.h"

namespace hosted {
namespace {
int outstanding;
int fail_after = -1;
}

void* page_alloc() {
    // Tested before the countdown: with 2, two calls succeed and later ones return null until the
    // count is set again. -1 passes both tests.
    if (fail_after == 0) return nullptr;
    if (fail_after > 0) --fail_after;
    void* p = std::aligned_alloc(4096, 4096);
    std::memset(p, 0, 4096);
    ++outstanding;
    return p;
}

void page_free(void* page) {
    if (page == nullptr) return;
    std::free(page);
    --outstanding;
}

int pages_outstanding() { return outstanding; }
void page_alloc_fail_after(int n) { fail_after = n; }
}  // namespace hosted
