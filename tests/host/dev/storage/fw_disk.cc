// The firmware-side disk of fw_disk.h.
#include "tests/host/dev/storage/fw_disk.h"

#include <algorithm>

#include "core/lib/libkern.h"

namespace storagetest {

namespace {
uint32_t be4(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
}  // namespace

std::vector<uint8_t> fw_sense32(uint8_t key, uint8_t asc) {
    std::vector<uint8_t> s(32, 0);
    s[0] = 0x70;
    s[2] = key;
    // The additional length counts what follows byte 7: 32 - 8 = 24.
    s[7] = 24;
    s[12] = asc;
    // The tail holds 0xb2 to 0xbf, a different value in each byte, so sense that is cut short or
    // shifted can be noticed.
    for (int i = 18; i < 32; ++i) s[size_t(i)] = uint8_t(0xa0 + i);
    return s;
}

void fw_unit::make_disk(uint32_t blocks) {
    present = true;
    image.resize(size_t(blocks) * 512);
    // 512 * 7 is a multiple of 256, so the first term repeats in every sector and i / 512 tells
    // them apart: each byte is one more than in the sector before, until 256 sectors have passed.
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + i / 512);
}

fw_result fw_execute(fw_unit& u, const std::vector<uint8_t>& cdb, const fw_segments& segs) {
    fw_result res;
    // Recorded first, so commands that hang or get a scripted answer are listed too.
    u.cdbs.push_back(cdb);
    // Scripted outcomes are tried in this order, one per command, and each returns before any data
    // moves.
    if (u.hang_next) {
        u.hang_next = false;
        res.held = true;
        return res;
    }
    if (u.host_stat_next) {
        res.host_stat = *u.host_stat_next;
        u.host_stat_next.reset();
        return res;
    }
    if (u.status_next) {
        res.target_stat = *u.status_next;
        u.status_next.reset();
        // Sense 6/0x29 is a unit attention after a reset.
        if (res.target_stat == 2) res.sense = fw_sense32(0x06, 0x29);
        return res;
    }
    uint32_t total = 0;
    for (auto& s : segs) total += s.second;
    // The source fills the segments in order; once n reaches 0 the remaining ones are left
    // untouched.
    auto to_host = [&](const uint8_t* src, uint32_t n) {
        for (auto& [p, l] : segs) {
            uint32_t k = std::min(l, n);
            memcpy(p, src, k);
            src += k;
            n -= k;
        }
    };
    auto from_host = [&](uint8_t* dst, uint32_t n) {
        for (auto& [p, l] : segs) {
            uint32_t k = std::min(l, n);
            memcpy(dst, p, k);
            dst += k;
            n -= k;
        }
    };
    auto illegal = [&] {
        res.target_stat = 2;
        res.sense = fw_sense32(0x05, 0x24);
        return res;
    };
    // An empty command is given 0xff and so ends as illegal, without reading cdb[0].
    switch (cdb.empty() ? 0xff : cdb[0]) {
    case 0x00: break;
    case 0x03: {
        std::vector<uint8_t> s = fw_sense32(0, 0);
        to_host(s.data(), std::min<uint32_t>(total, 18));
        break;
    }
    case 0x12: {
        uint8_t inq[36] = {0x00, 0x00, 0x02, 0x02, 31, 0, 0, 0x12};
        memcpy(inq + 8, "MODEL   ", 8);
        memcpy(inq + 16, "MODEL DISK      ", 16);
        memcpy(inq + 32, "1.0 ", 4);
        to_host(inq, std::min<uint32_t>(total, 36));
        break;
    }
    case 0x25: {
        // The reply names the last block, not the count: 64 blocks give 63. The second half is the
        // block size, 0x200.
        uint32_t last = uint32_t(u.image.size() / 512) - 1;
        uint8_t cap[8] = {uint8_t(last >> 24), uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last), 0, 0, 2, 0};
        to_host(cap, std::min<uint32_t>(total, 8));
        break;
    }
    case 0x28:
    case 0x2a: {
        if (cdb.size() < 10) return illegal();
        uint32_t lba = be4(&cdb[2]), n = uint32_t(cdb[7] << 8 | cdb[8]);
        // Segments with less room than n blocks refuse the whole command; there is no short
        // transfer.
        if (size_t(lba + n) * 512 > u.image.size() || total < n * 512) return illegal();
        if (cdb[0] == 0x28)
            to_host(u.image.data() + size_t(lba) * 512, n * 512);
        else
            from_host(u.image.data() + size_t(lba) * 512, n * 512);
        break;
    }
    default:
        return illegal();
    }
    return res;
}

}  // namespace storagetest
