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

// Every inconsistency found, one line each; empty when the image is consistent.
std::vector<std::string> check_image(const uint8_t* image, size_t size);

}  // namespace ffscheck
