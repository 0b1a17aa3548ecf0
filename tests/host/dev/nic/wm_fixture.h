// A wm attached to the register model of wm_model.h, through the real attach routine: a fake
// PCI function (configuration space of pci_fixture.h) whose memory BAR "maps" to the model's
// port range, the host-memory DMA tag, PHYs behind MDIC, and the Ethernet layer's entry
// points replaced by recorders (frames handed up are kept, ioctls answered as scripted).
//
// The tests run over the network stack's hosted world (net_fixture.h): every test ends
// with the mbuf and cluster leak check, after the fixture stops the interface and frees
// what it kept.
#pragma once

#include "tests/host/net/net_fixture.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/mii/phy_model.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/nic/wm_model.h"

#include "dev/nic/if_wmvar.h"

namespace wmtest {

constexpr uint8_t board_address[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr int board_irq = 11;

struct wm_board {
    uint16_t product = 0x100e;             // i82540EM copper
    uint8_t revision = 3;
    uint32_t status = STATUS_FD | STATUS_LU;
    int pm_state = -1;                     // the power state; -1: no power-management capability
    bool phy = true;                       // a PHY at address 1
};

// What the recording Ethernet layer saw.
struct ether_record {
    std::vector<mbuf*> input;              // frames handed up, in order (the fixture frees them)
    std::vector<uint32_t> ioctls;
    int ioctl_result = 25;                 // what ether_ioctl answers
};
ether_record& ether();

class wm_fixture : public net_test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches unit 0 to the board; sc is null when attach refused the board before the
    // record existed (it always exists: autoconfiguration makes it).
    void attach(const wm_board& b = {});
    // wm_init at IPL_NET.
    int init();
    int intr();
    void start();
    void stop(int disable);
    // Queues a packet on the send queue and calls the start routine.
    void send(mbuf* m);
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    // A packet of these mbuf lengths, header first, bytes counting up from `seed`.
    static mbuf* packet(const std::vector<int>& lens, uint8_t seed = 0);
    // An Ethernet + IPv4 (+ 20 bytes of TCP) frame of `len` bytes in one mbuf.
    static mbuf* ip_packet(int len, uint32_t csum_flags, uint32_t csum_data = 16, int iphl = 20);
    void free_input();

    wm_model chip;
    nictest::dma_model dma;
    miitest::mii_bus_model phys;
    pci_fixture pci{1};
    pci_attach_args pa{};
    wm_softc* sc = nullptr;
    ifnet* ifp = nullptr;
    bool chip_attached = false;            // the chip's port range is claimed
};

// Register unmappings and the BAR map answers of the wrapped entries.
int& memio_unmaps();
bool& bar_map_fails();
int& bar_type_answer();                    // what pci_bar_type says of the BAR

}  // namespace wmtest
