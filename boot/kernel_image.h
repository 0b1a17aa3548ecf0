// Checking a kernel ELF image before the loader copies it.
#pragma once

#include <cstdint>

struct kernel_plan {
    uint32_t entry_phys;                   // physical address of the entry (the first byte)
    uint32_t low, high;                    // physical range the segments occupy
};

// Checks the image at [image, image + size) and the physical range its loadable segments
// need against [min_phys, max_phys). Returns null and fills *plan, or a message naming the
// fault.
const char* kernel_image_check(const uint8_t* image, uint32_t size, uint32_t min_phys,
                               uint32_t max_phys, kernel_plan* plan);
