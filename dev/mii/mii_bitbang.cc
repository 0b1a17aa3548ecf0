// Bit-banged management frames: preamble, start, operation, addresses, turnaround, data,
// most significant bit first, each pattern held for 1 us.
#include "dev/mii/mii_bitbang.h"

#include "arch/i386/clock.h"

namespace {

enum : uint32_t { MII_START = 0x1, MII_OP_READ = 0x2, MII_OP_WRITE = 0x1, MII_TURNAROUND = 0x2 };

void put(device* nic, const mii_bitbang_ops* ops, uint32_t bits) {
    ops->mbo_write(nic, bits);
    delay(1);
}
// Clock high, then low, with the same data.
void pulse(device* nic, const mii_bitbang_ops* ops, uint32_t bits) {
    put(nic, ops, bits | ops->mbo_mdc);
    put(nic, ops, bits);
}

void send_header(device* nic, const mii_bitbang_ops* ops, uint32_t op, int phy, int reg) {
    mii_bitbang_preamble(nic, ops);
    mii_bitbang_send_bits(nic, ops, MII_START, 2);
    mii_bitbang_send_bits(nic, ops, op, 2);
    mii_bitbang_send_bits(nic, ops, static_cast<uint32_t>(phy), 5);
    mii_bitbang_send_bits(nic, ops, static_cast<uint32_t>(reg), 5);
}

}  // namespace

void mii_bitbang_preamble(device* nic, const mii_bitbang_ops* ops) {
    uint32_t p = ops->mbo_dir_host2phy | ops->mbo_mdo;
    put(nic, ops, p);
    for (int i = 0; i < 32; ++i) pulse(nic, ops, p);
}

void mii_bitbang_send_bits(device* nic, const mii_bitbang_ops* ops, uint32_t value, int nbits) {
    uint32_t p = ops->mbo_dir_host2phy;
    put(nic, ops, p);
    for (int i = nbits - 1; i >= 0; --i) {
        if ((value >> i) & 1) p |= ops->mbo_mdo; else p &= ~ops->mbo_mdo;
        put(nic, ops, p);
        pulse(nic, ops, p);
    }
}

// Network level.
int mii_bitbang_read_reg(device* nic, const mii_bitbang_ops* ops, int phy, int reg) {
    send_header(nic, ops, MII_OP_READ, phy, reg);
    uint32_t p = ops->mbo_dir_phy2host;
    put(nic, ops, p);
    pulse(nic, ops, p);                    // first turnaround bit: nobody drives the line
    bool error = (ops->mbo_read(nic) & ops->mbo_mdi) != 0;   // the PHY must drive 0 now
    pulse(nic, ops, p);
    uint32_t value = 0;
    for (int i = 0; i < 16; ++i) {         // sampled while the clock is low
        value <<= 1;
        if (!error && (ops->mbo_read(nic) & ops->mbo_mdi)) value |= 1;
        pulse(nic, ops, p);
    }
    put(nic, ops, ops->mbo_dir_host2phy);
    return error ? 0 : static_cast<int>(value & 0xffff);
}

// Network level.
void mii_bitbang_write_reg(device* nic, const mii_bitbang_ops* ops, int phy, int reg, int value) {
    send_header(nic, ops, MII_OP_WRITE, phy, reg);
    mii_bitbang_send_bits(nic, ops, MII_TURNAROUND, 2);
    mii_bitbang_send_bits(nic, ops, static_cast<uint32_t>(value) & 0xffff, 16);
    put(nic, ops, ops->mbo_dir_host2phy);
}
