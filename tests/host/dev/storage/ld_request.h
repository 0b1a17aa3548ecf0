// Requests through the logical-disk layer's raw partition, for the tests of the array
// controllers: a buffer header with its data inside a page-aligned block of guard bytes (a
// driver that stores past the data is caught), handed to ldstrategy.
//
//     std::deque<ld_req> reqs;
//     ld_req& r = ld_issue(reqs, 0, true, 8, 4096, 0x104);   // ld0, 4 KiB at sector 8, unaligned
//     EXPECT_TRUE(r.done());
#pragma once

#include "tests/host/support/hosted.h"

#include <deque>
#include <vector>

#include "fs/vfs/buf.h"

namespace storagetest {

constexpr uint8_t LD_GUARD = 0xee;

struct ld_req {
    buf b{};
    std::vector<uint8_t> block;
    uint8_t* data = nullptr;
    size_t len = 0;
    bool done() const { return (b.b_flags & B_DONE) != 0; }
    bool guards_intact() const;
};

// `len` bytes at sector `blkno` of ld `ldunit`, the data `offset` bytes past a page boundary
// (from `src` for a write), handed to ldstrategy; the request stays in `reqs`.
ld_req& ld_issue(std::deque<ld_req>& reqs, int ldunit, bool read, int blkno, size_t len, size_t offset = 0,
                 const uint8_t* src = nullptr);

// A checksum of bytes, for comparing whole disks.
uint32_t fnv_checksum(const uint8_t* p, size_t n);

}  // namespace storagetest
