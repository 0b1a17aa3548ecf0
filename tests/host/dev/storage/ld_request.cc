// The logical-disk requests of ld_request.h.
#include "tests/host/dev/storage/ld_request.h"

#include "core/lib/libkern.h"
#include "dev/ld/ldvar.h"

namespace storagetest {

// Builds one raw-partition transfer whose data sits between runs of LD_GUARD bytes, starts it, and
// later checks those runs. Starting appends the request to the caller's deque, so the buffer the
// driver works on keeps its address as more requests are added. The guard check compares the bytes
// before `data` and after `data + len`, so it tells something only once the transfer has ended.
bool ld_request::guards_intact() const {
    for (const uint8_t* p = block.data(); p < data; ++p)
        if (*p != LD_GUARD) return false;
    for (const uint8_t* p = data + len; p < block.data() + block.size(); ++p)
        if (*p != LD_GUARD) return false;
    return true;
}

ld_request& ld_request_start(std::deque<ld_request>& reqs, int ldunit, bool read, int blkno, size_t len,
                             size_t offset, const uint8_t* src) {
    ld_request& r = reqs.emplace_back();
    // Page-aligned storage so that `offset` decides the alignment the driver sees.
    r.block.assign(offset + len + 3 * 4096, LD_GUARD);
    uintptr_t base = (reinterpret_cast<uintptr_t>(r.block.data()) + 4095) & ~uintptr_t(4095);
    r.data = reinterpret_cast<uint8_t*>(base) + 4096 + offset;
    r.len = len;
    if (src != nullptr) memcpy(r.data, src, len);
    r.b.b_dev = dev_make(LD_BLOCK_MAJOR, ld_minor(static_cast<uint32_t>(ldunit), LD_RAW_PART));
    r.b.b_flags = B_BUSY | (read ? static_cast<uint32_t>(B_READ) : 0u);
    r.b.b_blkno = blkno;
    r.b.b_bcount = static_cast<int32_t>(len);
    r.b.b_data = reinterpret_cast<char*>(r.data);
    ldstrategy(&r.b);
    return r;
}

}  // namespace storagetest
