// The rescue program's shared helpers: the address/length parser ifconfig and route use.
#include <gtest/gtest.h>

#include <cstdint>

#include "rescue.h"

namespace {

// Runs a table of texts through rescue_parse_inet_prefix and compares the return value, the
// address, the mask and the length flag. The table is in host order while the parser stores
// network order, so net_order converts the expected values. Address and mask start at 0xdeadbeef,
// which makes an unwanted write visible.
struct prefix_case {
    const char* text;
    bool ok;
    uint32_t addr;                         // host order, when ok
    bool have_mask;                        // a length was given
    uint32_t mask;                         // host order
};
constexpr prefix_case prefix_cases[] = {
    {"10.0.2.15", true, 0x0a00020f, false, 0},
    {"10.0.2.15/24", true, 0x0a00020f, true, 0xffffff00},
    {"10.0.0.0/8", true, 0x0a000000, true, 0xff000000},
    {"0.0.0.0/0", true, 0, true, 0},
    {"192.0.2.1/32", true, 0xc0000201, true, 0xffffffff},
    {"192.0.2.1/31", true, 0xc0000201, true, 0xfffffffe},
    {"192.0.2.1/33", false, 0, false, 0},
    {"192.0.2.1/-1", false, 0, false, 0},
    {"192.0.2.1/", false, 0, false, 0},
    {"192.0.2.1/24x", false, 0, false, 0},
    {"192.0.2/24", false, 0, false, 0},
    {"300.0.2.1", false, 0, false, 0},
    {"", false, 0, false, 0},
    {"111.111.111.111/32-and-a-great-deal-more", false, 0, false, 0},
};

uint32_t net_order(uint32_t host) { return __builtin_bswap32(host); }

TEST(rescue_util, inet_prefix_parsing) {
    for (const auto& c : prefix_cases) {
        uint32_t addr = 0xdeadbeef, mask = 0xdeadbeef;
        bool have_mask = false;
        ASSERT_EQ(rescue_parse_inet_prefix(c.text, &addr, &mask, &have_mask), c.ok) << c.text;
        if (!c.ok) {
            // A refused text changes nothing.
            EXPECT_EQ(addr, 0xdeadbeefu) << c.text;
            EXPECT_EQ(mask, 0xdeadbeefu) << c.text;
            EXPECT_FALSE(have_mask) << c.text;
            continue;
        }
        EXPECT_EQ(addr, net_order(c.addr)) << c.text;
        EXPECT_EQ(have_mask, c.have_mask) << c.text;
        EXPECT_EQ(mask, c.have_mask ? net_order(c.mask) : 0xdeadbeefu) << c.text;
    }
}

}  // namespace
