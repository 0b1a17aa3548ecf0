// IEEE 802.3 clause 22 management frames clocked out bit by bit through one chip register,
// for NICs without a management engine. The NIC says how to read and write that register
// and which of its bits are data out, data in, clock and direction.
//
// Rules:
// - No state is kept; the NIC calls these from its MII callbacks at the network level, so
//   the frames of one NIC never interleave.
// - Every pattern written is a direction value with data out and clock added as needed;
//   other bits of the register are not preserved.
#pragma once

#include <cstdint>

struct device;

struct mii_bitbang_ops {                   // slots in this order; one constant table per NIC type
    uint32_t (*mbo_read)(device* nic);     // the register's current bits
    void (*mbo_write)(device* nic, uint32_t bits);
    uint32_t mbo_mdo;                      // data to the PHY
    uint32_t mbo_mdi;                      // data from the PHY
    uint32_t mbo_mdc;                      // clock
    uint32_t mbo_dir_host2phy;             // direction bits while the host drives the data line
    uint32_t mbo_dir_phy2host;             // while the PHY drives it
};

// The register's value, or 0 when no PHY drove the turnaround bit low.
int mii_bitbang_read_reg(device* nic, const mii_bitbang_ops* ops, int phy, int reg);
void mii_bitbang_write_reg(device* nic, const mii_bitbang_ops* ops, int phy, int reg, int value);
void mii_bitbang_preamble(device* nic, const mii_bitbang_ops* ops);
void mii_bitbang_send_bits(device* nic, const mii_bitbang_ops* ops, uint32_t value, int nbits);
