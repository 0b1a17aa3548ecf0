// Report descriptors for the HID tests: a small item builder and the boot keyboard's
// descriptor (modifier bits, a reserved byte, five LED bits and six key codes).
#pragma once

#include "tests/host/support/hosted.h"

#include "core/malloc.h"
#include "dev/usb/hid.h"
#include "tests/host/support/kmem.h"

namespace hidtest {
using bytes = std::vector<uint8_t>;

// Kernel memory for the parser's state.
struct hid_env : ::testing::Test {
    void SetUp() override {
        if (kmem_map == nullptr) kmem_map_init();
    }
};

// One short item: prefix (tag and type, size bits added here) and its data, little-endian in
// the fewest of 0, 1, 2 or 4 bytes.
inline bytes item(uint8_t prefix, uint32_t data) {
    if (data == 0 && (prefix & 0xf0) == 0xc0) return {prefix};           // End Collection
    if (data <= 0xff) return {static_cast<uint8_t>(prefix | 1), static_cast<uint8_t>(data)};
    if (data <= 0xffff)
        return {static_cast<uint8_t>(prefix | 2), static_cast<uint8_t>(data), static_cast<uint8_t>(data >> 8)};
    return {static_cast<uint8_t>(prefix | 3), static_cast<uint8_t>(data), static_cast<uint8_t>(data >> 8),
            static_cast<uint8_t>(data >> 16), static_cast<uint8_t>(data >> 24)};
}
enum : uint8_t {
    INPUT = 0x80, OUTPUT = 0x90, FEATURE = 0xb0, COLLECTION = 0xa0, END_COLLECTION = 0xc0,
    USAGE_PAGE = 0x04, LOGICAL_MIN = 0x14, LOGICAL_MAX = 0x24, PHYSICAL_MIN = 0x34,
    PHYSICAL_MAX = 0x44, REPORT_SIZE = 0x74, REPORT_ID = 0x84, REPORT_COUNT = 0x94, PUSH = 0xa4,
    POP = 0xb4, USAGE = 0x08, USAGE_MIN = 0x18, USAGE_MAX = 0x28,
};
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every item the parser returns for `kind`.
inline std::vector<hid_item> items(const bytes& d, hid_kind kind) {
    std::vector<hid_item> out;
    hid_data* s = hid_start_parse(d.data(), static_cast<int>(d.size()), kind);
    hid_item h;
    for (int guard = 0; guard < 100000 && hid_get_item(s, &h); guard++) out.push_back(h);
    hid_end_parse(s);
    return out;
}

// The boot keyboard: 8 modifier bits (0xe0-0xe7), a constant byte, 5 LED output bits and 3
// constant ones, then an array of 6 key codes 0-0x65.
inline const bytes boot_keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};
}  // namespace hidtest
