// The image checker: re-derives every piece of FFS bookkeeping from the inodes and reports
// each place where the image disagrees.
//
// It shares only the record layouts with the builder; maps, counts, fragment runs and
// clusters are recomputed here by plain bit scans, not with the allocator's tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ffscheck {

constexpr size_t default_max_faults = 200;

// Every inconsistency found, one line each; empty when the image is consistent. Any bytes
// give a list, in time and memory bounded by the image's size: after max_faults lines, one
// last line says how many more faults were found.
std::vector<std::string> check_image(const uint8_t* image, size_t size,
                                     size_t max_faults = default_max_faults);

}  // namespace ffscheck
