// The tlp core's set-up side over the 21x4x register model.
#include "tests/host/dev/nic/tlp_fixture.h"

namespace tlptest {
namespace {

using ::testing::HasSubstr;
using tlp_setup = tlp_fixture;

TEST_F(tlp_setup, smoke) {
    attach();
    EXPECT_THAT(hosted::console_text(), HasSubstr("tlp0 (root): DECchip 21142 Ethernet, pass 0.0\n"
                                                  "tlp0: interrupting at irq 11\n"
                                                  "tlp0: Ethernet address 52:54:00:12:34:56\n"
                                                  "ukphy0 at tlp0 phy 1: Generic IEEE 802.3u media interface\n"));
    bring_up();
    std::vector<uint8_t> f = frame(60);
    memcpy(f.data(), board_address, 6);
    deliver(f);
    ASSERT_EQ(ether().input.size(), 1u);
    send(packet({100}));
    EXPECT_EQ(chip.sent.size(), 1u);
    fputs(hosted::console_text().c_str(), stderr);
}

}  // namespace
}  // namespace tlptest
