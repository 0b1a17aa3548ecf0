// The PHY, management-bus and bit-banged register models of phy_model.h, and the wrapped
// delay and interface-message entries the MII tests observe.
#include "tests/host/dev/mii/phy_model.h"

#include "arch/i386/bus_space.h"

namespace {
// Simulates PHYs and their management bus in memory, so that drivers run without hardware. An
// access arrives either through the mii_data callbacks, which go to the bus model connected last,
// or as single bits clocked through a port, which the bit-bang model gathers into frames and
// passes to its own bus. The bus finds the PHY by address, and the PHY model applies the side
// effects of the read or write. The counters and the connected pointer are shared by the whole
// program, so their values last from test to test until a reset or another connect.
uint64_t delay_total = 0;
int ifmsg_count = 0;
miitest::mii_bus_model* connected = nullptr;

// The callbacks receive only a device, which does not lead to the model, so they go through the
// file-wide pointer. It is null until connect runs, which must come first.
int bus_readreg(device*, int phy, int reg) { return connected->read(phy, reg); }
void bus_writereg(device*, int phy, int reg, int value) { connected->write(phy, reg, value); }
void bus_statchg(device*) { ++connected->statchg_calls; }
}  // namespace

// Busy waits are counted, not spent.
extern "C" void __wrap__Z5delayj(uint32_t usec) { delay_total += usec; }
// The name is the linker's --wrap prefix followed by the mangled rt_ifmsg(ifnet*), hence extern
// "C". A changed parameter type changes the mangled name, and calls would no longer land here.
extern "C" void __wrap__Z8rt_ifmsgP5ifnet(ifnet*) { ++ifmsg_count; }

namespace miitest {

uint64_t delayed_usec() { return delay_total; }
void delay_reset() { delay_total = 0; }
int ifmsgs() { return ifmsg_count; }
void ifmsgs_reset() { ifmsg_count = 0; }

phy_model::phy_model(uint16_t id1, uint16_t id2, uint16_t bmsr) {
    regs[MII_BMCR] = BMCR_AUTOEN | BMCR_S100;
    regs[MII_BMSR] = bmsr;
    regs[MII_PHYIDR1] = id1;
    regs[MII_PHYIDR2] = id2;
    // The ability bits sit six places higher in BMSR than in ANAR: 0x7809 keeps 0x7800, shifts to
    // 0x01e0 and with the CSMA selector gives 0x01e1.
    regs[MII_ANAR] = static_cast<uint16_t>(((bmsr & BMSR_MEDIA) >> 6) | ANAR_CSMA);
    // Taken last so that the derived ANAR is included. Vendor registers are not in the snapshot
    // and survive a reset.
    memcpy(power_on, regs, sizeof regs);
}

void phy_model::set_link(bool up) {
    // Only a change from up to down latches. Coming back up leaves the latch set, so a short loss
    // still shows.
    if (link && !up) link_latched_low = true;
    link = up;
}


uint16_t phy_model::read(int reg) {
    if (reg >= MII_NREG) {
        auto it = vendor.find(reg);
        return it != vendor.end() ? it->second : 0;
    }
    if (reg == MII_BMCR && reset_left != 0) {
        // With reset_reads 1 the first read shows the reset bit and the second does not. A
        // negative count is never lowered, so the reset never ends.
        if (reset_left > 0) --reset_left;
        return static_cast<uint16_t>(regs[MII_BMCR] | BMCR_RESET);
    }
    if (reg == MII_BMSR) {
        // The read that brings the count to 0 already reports completion: from 2, the second read
        // shows ACOMP. A count of -1 fails the range test and never completes.
        if (!aneg_done && aneg_left >= 0 && --aneg_left <= 0) aneg_done = true;
        uint16_t v = static_cast<uint16_t>(regs[MII_BMSR] & ~(BMSR_LINK | BMSR_ACOMP));
        if (link && !link_latched_low) v |= BMSR_LINK;
        if (aneg_done) v |= BMSR_ACOMP;
        // Cleared after the value is built, so one read reports the loss and the next shows the
        // present link.
        link_latched_low = false;
        return v;
    }
    if (reg >= 16) {
        auto it = vendor.find(reg);
        if (it != vendor.end()) return it->second;
    }
    return regs[reg];
}

void phy_model::write(int reg, uint16_t value) {
    writes.emplace_back(reg, value);
    if (reg >= MII_NREG || (reg >= 16 && vendor.count(reg))) {
        vendor[reg] = value;
        return;
    }
    // A reset drops the other bits of the value written and leaves link, negotiation state and
    // vendor registers alone.
    if (reg == MII_BMCR && (value & BMCR_RESET)) {
        ++resets;
        memcpy(regs, power_on, sizeof regs);
        regs[MII_BMCR] = static_cast<uint16_t>(power_on[MII_BMCR] & ~BMCR_RESET);   // isolate too is undone
        reset_left = reset_reads;
        return;
    }
    if (reg == MII_BMCR && (value & BMCR_STARTNEG)) {
        aneg_done = aneg_reads == 0;
        aneg_left = aneg_reads;
        // The start bit clears itself, so it is never stored or read back.
        value = static_cast<uint16_t>(value & ~BMCR_STARTNEG);
    }
    if (reg == MII_BMSR || reg == MII_PHYIDR1 || reg == MII_PHYIDR2) return;   // read-only
    regs[reg] = value;
}

phy_model& mii_bus_model::add(int addr, uint16_t id1, uint16_t id2, uint16_t bmsr) {
    // Adding at an occupied address replaces that PHY, and references to the old one go stale.
    phys[addr] = std::make_shared<phy_model>(id1, id2, bmsr);
    return *phys[addr];
}

int mii_bus_model::read(int phy, int reg) {
    auto it = phys.find(phy);
    int v = it != phys.end() ? it->second->read(reg) : absent_reads_zero ? 0 : 0xffff;
    log.push_back("r " + std::to_string(phy) + " " + std::to_string(reg));
    return v;
}

void mii_bus_model::write(int phy, int reg, int value) {
    log.push_back("w " + std::to_string(phy) + " " + std::to_string(reg) + " " + std::to_string(value));
    auto it = phys.find(phy);
    if (it != phys.end()) it->second->write(reg, static_cast<uint16_t>(value));
}

void mii_bus_model::connect(mii_data* mii) {
    connected = this;
    mii->mii_readreg = bus_readreg;
    mii->mii_writereg = bus_writereg;
    mii->mii_statchg = bus_statchg;
}

bitbang_bus_model::bitbang_bus_model(uint16_t port_, uint32_t mdo_, uint32_t mdi_, uint32_t mdc_, uint32_t dir_)
    : port(port_), mdo(mdo_), mdi(mdi_), mdc(mdc_), dir(dir_) {}

void bitbang_bus_model::attach() {
    // Any access within the four ports counts as one to the whole register, whatever its offset or
    // width. The handlers hold this, so the model must stay in place while attached.
    hosted::ports_attach(port, static_cast<uint16_t>(port + 3), {
        [this](uint16_t, int) -> uint32_t { return read(); },
        [this](uint16_t, uint32_t value, int) { write(value); },
    });
}

uint32_t bitbang_bus_model::read() {
    uint32_t v = (last & ~mdi) | (mdi_level ? mdi : 0);
    log.push_back({false, v});
    return v;
}

void bitbang_bus_model::write(uint32_t value) {
    log.push_back({true, value});
    bool rising = !(last & mdc) && (value & mdc);
    // Stored after the edge test, which needs the old clock level, and before edge, which takes
    // the direction from it.
    last = value;
    if (rising) edge((value & dir) ? (value & mdo) != 0 : mdi_level);
}

// One rising clock edge. After the preamble a frame has 32 bits: start, operation, PHY,
// register (14), turnaround (2), data (16).
void bitbang_bus_model::edge(bool bit) {
    bool host = (last & dir) != 0;
    if (host) bits.push_back(bit ? '1' : '0');
    if (frame_bit < 0) {
        // A line nobody drives floats high: its ones count as preamble too.
        if (bit) {
            ++ones;
        } else {
            // A frame opens only on a zero the host drives after at least 32 ones; an earlier zero
            // restarts the count.
            if (host && ones >= 32) {
                frame_bit = 1;             // this was the start field's first bit
                header = 0;
            }
            ones = 0;
        }
        return;
    }
    int i = frame_bit++;
    if (i < 14) {
        header = header << 1 | (bit ? 1u : 0u);
        // Reading PHY 24, register 1 gives header 0x1b01: operation 2, address 24, register 1. The
        // value is fetched once per frame because reads have side effects, such as clearing BMSR's
        // link latch.
        if (i == 13 && ((header >> 10) & 3) == 2) {   // a read: fetch the value now
            int phy = static_cast<int>((header >> 5) & 31), reg = static_cast<int>(header & 31);
            present = bus != nullptr && bus->phys.count(phy) != 0;
            data = present ? static_cast<uint16_t>(bus->read(phy, reg)) : 0;
        }
        return;
    }
    bool read = ((header >> 10) & 3) == 2;
    if (read) {
        // Edge 14 ends the released turnaround bit; the PHY then drives 0, then the data.
        if (i == 14) mdi_level = !present;
        else if (i >= 15 && i <= 30) mdi_level = present ? ((data >> (30 - i)) & 1) != 0 : true;
        else mdi_level = true;
    } else if (i >= 16) {
        // Sixteen shifts push out whatever an earlier frame left, so data needs no clearing.
        data = static_cast<uint16_t>(data << 1 | (bit ? 1 : 0));
        if (i == 31 && bus != nullptr)
            bus->write(static_cast<int>((header >> 5) & 31), static_cast<int>(header & 31), data);
    }
    // The count of ones is already 0 here, so the next frame needs a full preamble of its own.
    if (i == 31) {
        frame_bit = -1;
        mdi_level = true;
    }
}

}  // namespace miitest
