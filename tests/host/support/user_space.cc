// A fake user address range with fault injection.
#include "tests/host/support/hosted.h"

namespace hosted {
namespace {
user_space space;
}

user_space& user_memory() { return space; }

void user_memory_reset(uint32_t base, uint32_t size) {
    space.base = base;
    space.bytes.assign(size, 0);
    space.faults.clear();
}

void user_memory_fault(uint32_t start, uint32_t end) { space.faults.push_back({start, end}); }

uint8_t* user_memory_ptr(uint32_t uaddr, uint32_t len) {
    // Summed in 64 bits so that a range passing 4 GB does not wrap: 0xfffff000 plus 0x2000 ends at
    // 0x100001000 and is refused.
    uint64_t end = uint64_t(uaddr) + len;
    if (uaddr < space.base || end > uint64_t(space.base) + space.bytes.size()) return nullptr;
    // Fault ranges exclude their end; one overlapping byte refuses the whole request.
    for (auto& f : space.faults)
        if (uaddr < f.second && end > f.first) return nullptr;
    return space.bytes.data() + (uaddr - space.base);
}
}  // namespace hosted
