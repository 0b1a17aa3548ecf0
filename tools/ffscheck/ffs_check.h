// The image checker's host side: the checking core (ffs_check_core.h) over an image in
// memory or in a file, its faults as lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ffscheck {

constexpr size_t default_max_faults = 200;

// Every inconsistency found, one line each; empty when the image is consistent. Any bytes
// give a list, in time and memory bounded by the image's size: after max_faults lines, one
// last line says how many more faults were found. The file system must fill the image.
std::vector<std::string> check_image(const uint8_t* image, size_t size,
                                     size_t max_faults = default_max_faults);

// The same over an image file of `size` bytes read as the check goes (a disk image of any
// size); with `partition` the file system may end before the file does.
std::vector<std::string> check_file(int fd, uint64_t size, bool partition,
                                    size_t max_faults = default_max_faults);

}  // namespace ffscheck
