// Bit-banged management frames, clocked through a logged register model that decodes them
// onto PHY models.
#include "tests/host/dev/mii/phy_model.h"

#include "arch/i386/bus_space.h"
#include "dev/mii/mii_bitbang.h"

namespace miitest {
namespace {

constexpr uint16_t PORT = 0x300;
enum : uint32_t { MDO = 0x1, MDI = 0x2, MDC = 0x4, DIR_OUT = 0x8 };

uint32_t reg_read(device*) { return bus_space_read_4(I386_BUS_SPACE_IO, PORT, 0); }
void reg_write(device*, uint32_t v) { bus_space_write_4(I386_BUS_SPACE_IO, PORT, 0, v); }
constexpr mii_bitbang_ops ops = {reg_read, reg_write, MDO, MDI, MDC, DIR_OUT, 0};

class bitbang : public ::testing::Test {
protected:
    void SetUp() override {
        hosted::ports_reset();
        reg.attach();
    }
    // The bits clocked out after the 32-bit preamble.
    std::string frame_bits() const {
        EXPECT_EQ(reg.bits.substr(0, 32), std::string(32, '1'));
        return reg.bits.substr(32);
    }
    bitbang_bus_model reg{PORT, MDO, MDI, MDC, DIR_OUT};
    mii_bus_model phys;
};

TEST_F(bitbang, a_write_frame_clocks_out_start_op_address_register_turnaround_and_data) {
    phy_model& p = phys.add(24, 0x2000, 0x5c00, 0x7809);
    reg.bus = &phys;
    mii_bitbang_write_reg(nullptr, &ops, 24, MII_BMCR, 0x1200);
    EXPECT_EQ(frame_bits(), "01" "01" "11000" "00000" "10" "0001001000000000");
    ASSERT_FALSE(p.writes.empty());
    EXPECT_EQ(p.writes.back(), std::make_pair(int(MII_BMCR), uint16_t(0x1200)));
    // Only direction, data and clock bits are ever written; the frame ends with the clock low.
    for (const auto& a : reg.log)
        EXPECT_EQ(a.write ? a.value & ~(MDO | MDC | DIR_OUT) : 0u, 0u);
    ASSERT_TRUE(reg.log.back().write);
    EXPECT_EQ(reg.log.back().value, uint32_t{DIR_OUT});
}

TEST_F(bitbang, a_read_returns_what_the_phy_drives) {
    phys.add(1, 0x2000, 0x5c03, 0x7809);
    reg.bus = &phys;
    EXPECT_EQ(mii_bitbang_read_reg(nullptr, &ops, 1, MII_PHYIDR2), 0x5c03);
    // The host drives start, operation, address and register; the turnaround is the PHY's.
    EXPECT_EQ(frame_bits(), "01" "10" "00001" "00011");
    EXPECT_EQ(reg.log.back().value, uint32_t{DIR_OUT});
    EXPECT_EQ(mii_bitbang_read_reg(nullptr, &ops, 1, MII_PHYIDR1), 0x2000);
}

TEST_F(bitbang, a_read_with_no_phy_answering_returns_0) {
    reg.bus = &phys;                       // nothing at address 7: the line floats high
    size_t reads = 0;
    EXPECT_EQ(mii_bitbang_read_reg(nullptr, &ops, 7, MII_BMSR), 0);
    for (const auto& a : reg.log) reads += !a.write;
    EXPECT_EQ(reads, 1u);                  // the turnaround sample; no data bits are taken
    // The whole frame was still clocked: 32 preamble, 14 header, 2 turnaround, 16 data edges.
    size_t edges = 0;
    uint32_t last = 0;
    for (const auto& a : reg.log) {
        if (!a.write) continue;
        edges += !(last & MDC) && (a.value & MDC);
        last = a.value;
    }
    EXPECT_EQ(edges, 64u);
}

}  // namespace
}  // namespace miitest
