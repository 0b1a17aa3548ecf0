// Requests through the logical-disk layer's raw partition, for the array controllers' tests:
// the buffer record with its data inside guard bytes (a driver that stores past the buffer
// is caught), started with ldstrategy.
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <vector>

#include "fs/vfs/buf.h"

namespace storagetest {

struct ld_request {
    buf b{};
    std::vector<uint8_t> block;
    uint8_t* data = nullptr;
    size_t len = 0;
    bool done() const { return (b.b_flags & B_DONE) != 0; }
    bool guards_intact() const;
};
constexpr uint8_t LD_GUARD = 0xee;

// Appends to `reqs` and starts a request on the raw partition of ld `ldunit`: `len` bytes at
// sector `blkno`, the data `offset` bytes into a page-aligned block of its own (with `src`
// copied in first when given).
ld_request& ld_request_start(std::deque<ld_request>& reqs, int ldunit, bool read, int blkno, size_t len,
                             size_t offset, const uint8_t* src);

// A checksum for comparing whole images.
inline uint32_t image_checksum(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

}  // namespace storagetest
