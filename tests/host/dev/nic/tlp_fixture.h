// tlp ports attached to the register model of tlp_model.h through the PCI front end's attach
// routine (I/O space), over the shared NIC test world of nic_fixture.h. The first port is the
// function at device 3; further ports of a multi-port board sit at higher device numbers,
// each on its own chip model.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/tlp_model.h"

#include "dev/nic/if_tlp_pci.h"

namespace tlptest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct tlp_board {
    uint16_t vendor = 0x1011;
    uint16_t product = 0x0019;             // a 21142
    uint8_t revision = 0x00;
    int pm_state = -1;                     // -1: no power-management capability
    uint32_t pa_flags = PCI_FLAGS_IO_ENABLED;
    int devno = 3;
    int phy_addr = 1;                      // -1: no PHY
    int intrline = board_irq;
    uint8_t cacheline = 0;                 // configuration register 0x0c's low byte
    std::vector<std::pair<int, uint32_t>> config;   // other configuration registers
};
// Where the power-management capability sits (as on the 21143).
constexpr int board_pm_cap = 0xdc;

// The serial ROM of the emulator's 21142: a version-4 ISV ROM whose one leaf holds one
// 21142 MII block for the first PHY.
std::vector<uint8_t> mii_21142_rom(const uint8_t (&ea)[6] = board_address);

// A plain ROM image of `size` bytes (0xff elsewhere) with these bytes at these offsets.
std::vector<uint8_t> plain_rom(size_t size, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> at);
// The old address-ROM layout of the 21040: address, its checksum, the mirror, the copy and
// the test pattern.
std::vector<uint8_t> address_rom(const uint8_t (&ea)[6]);
inline std::vector<uint8_t> bytes_of(const uint8_t (&ea)[6]) { return {ea, ea + 6}; }

// Boards of the chip families the tests use; preset() also readies the chip model.
enum class kind { dec21142, dec21143_sia, dec21140, dec21040, dm9102, winbond, al981, pnic, pmac };

// Selects the medium as a media ioctl would, and runs the change callback.
int select_media(tlp_softc* sc, uint32_t media);

class tlp_fixture : public nictest::nic_fixture {
protected:
    tlp_fixture();
    void SetUp() override;
    void TearDown() override;

    // Attaches the port at b.devno on `m` (the fixture's chip by default); autoconfiguration
    // makes the record even when attach refuses the board. The first port becomes psc, sc.
    tlp_pci_softc* attach(const tlp_board& b = {}, tlp_model* m = nullptr);
    tlp_board preset(kind k, tlp_model* m = nullptr);
    // The interface up and running, its setup frame sent and its completion served.
    void bring_up();
    // Hands the chip a frame and runs the interrupt.
    void deliver(const std::vector<uint8_t>& frame, const rx_options& o = {});
    int intr_now() { return intr(); }

    tlp_model chip;
    tlp_pci_softc* psc = nullptr;
    tlp_softc* sc = nullptr;
    std::vector<tlp_pci_softc*> ports;     // every port made, for the tear-down
    bool chip_attached = false;
};

}  // namespace tlptest
