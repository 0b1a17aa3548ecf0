// Register models of PHYs and of the management bus they sit on, for the hosted tests of the
// MII layer and of every NIC driver that reaches PHYs through it.
//
// A phy_model answers the 32 standard registers (BMSR's link bit latches low, a reset
// restores the power-on values after a number of reads, isolate is a BMCR bit) and any
// vendor register from a table. A mii_bus_model holds PHYs by address and supplies the
// mii_data read and write callbacks. A bitbang_bus_model is the one chip register of a NIC
// without a management engine, as a port range: it decodes clocked-out frames onto the
// PHYs and logs every access.
#pragma once

#include "tests/host/support/hosted.h"

#include <memory>

#include "dev/mii/miivar.h"

namespace miitest {

struct phy_model {
    uint16_t regs[MII_NREG] = {};          // what reads answer (BMSR's link and ACOMP aside)
    uint16_t power_on[MII_NREG] = {};      // restored by a reset
    std::map<int, uint16_t> vendor;        // registers beyond the standard ones, by number
    bool link = false;                     // the wire's state now
    bool link_latched_low = false;         // a loss not yet read through BMSR
    int reset_reads = 1;                   // BMCR reads that still show the reset bit; -1: forever
    int aneg_reads = 0;                    // BMSR reads until autonegotiation completes; -1: never
    bool aneg_done = true;
    int resets = 0;                        // resets begun
    std::vector<std::pair<int, uint16_t>> writes;   // every write, in order
    int reset_left = 0;                    // BMCR reads left showing the reset bit
    int aneg_left = 0;                     // BMSR reads left until completion

    // A PHY with this identifier and status (the abilities; link and ACOMP come from state).
    phy_model(uint16_t id1, uint16_t id2, uint16_t bmsr);
    void set_link(bool up);                // a loss latches until BMSR is read
    uint16_t read(int reg);
    void write(int reg, uint16_t value);
    uint16_t& at(int reg) { return reg < MII_NREG ? regs[reg] : vendor[reg]; }
};

// PHYs by address; the NIC callbacks of a mii_data reach them. Unpopulated addresses read as
// a floating bus (0xffff), or 0 when `absent_reads_zero`.
struct mii_bus_model {
    std::map<int, std::shared_ptr<phy_model>> phys;
    bool absent_reads_zero = false;
    int statchg_calls = 0;
    std::vector<std::string> log;          // "r phy reg" and "w phy reg value", in order

    phy_model& add(int addr, uint16_t id1, uint16_t id2, uint16_t bmsr);
    int read(int phy, int reg);
    void write(int phy, int reg, int value);
    // Makes `mii` use this bus (one bus model per test at a time).
    void connect(mii_data* mii);
};

// The bit-banged register: one 32-bit port at `port`, MDO/MDI/MDC/direction bits as given.
struct bitbang_bus_model {
    struct access {
        bool write;
        uint32_t value;
    };
    uint16_t port;
    uint32_t mdo, mdi, mdc, dir;           // dir: set while the host drives the line
    mii_bus_model* bus = nullptr;          // PHYs answering frames; none: MDI floats high
    std::vector<access> log;
    std::string bits;                      // MDO at every rising clock edge, as '0'/'1'
    bitbang_bus_model(uint16_t port, uint32_t mdo, uint32_t mdi, uint32_t mdc, uint32_t dir);
    void attach();                         // claims the port range
    // The register itself, for a chip model whose register also carries other lines.
    uint32_t read();
    void write(uint32_t value);

private:
    uint32_t last = 0;
    bool mdi_level = true;                 // pulled high when nobody drives it
    int ones = 0;                          // preamble ones seen
    int frame_bit = -1;                    // bits of the current frame after the preamble
    uint32_t header = 0;
    uint16_t data = 0;
    bool present = false;
    void edge(bool bit);
};

// Microseconds of busy waiting asked for since the last reset (delay is wrapped).
uint64_t delayed_usec();
void delay_reset();
// Interface messages sent (rt_ifmsg is wrapped).
int ifmsgs();
void ifmsgs_reset();

}  // namespace miitest
