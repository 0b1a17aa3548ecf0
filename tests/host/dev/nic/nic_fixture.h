// What the NIC drivers' hosted tests share: a fake PCI function (configuration space of
// pci_fixture.h) whose base address register "maps" to a chip model's port range, the
// host-memory DMA tag, PHYs on a management bus model, the Ethernet layer's entry points
// replaced by recorders (frames handed up are kept, ioctls answered as scripted), and
// packet builders.
//
// The tests run over the network stack's hosted world (net_fixture.h): every test ends
// with the mbuf and cluster leak check, after the driver's fixture stops the interface and
// frees what it kept.
#pragma once

#include <functional>

#include "tests/host/net/net_fixture.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/mii/phy_model.h"
#include "tests/host/dev/nic/dma_model.h"

#include "bus/pci/pcivar.h"

struct ethercom;
struct ether_multi;
struct hook_entry;
struct intr_handler;

namespace nictest {

constexpr uint8_t board_address[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr int board_irq = 11;

// What the recording Ethernet layer saw.
struct ether_record {
    std::vector<mbuf*> input;              // frames handed up, in order (the fixture frees them)
    std::vector<uint32_t> ioctls;
    int ioctl_result = 25;                 // what ether_ioctl answers
    std::function<int(ifnet*, uint32_t)> answer;   // when set, answers in its place
};
ether_record& ether();

// The wrapped register mapping: pci_bar_map hands out the model's port range.
struct bar_mapping {
    uint16_t base = 0;
    uint32_t span = 0;
    bool fails = false;                    // pci_bar_map answers 1
    int fail_first = 0;                    // the first n calls answer 1, later ones map
    int type = PCI_MAPREG_MEM_TYPE_32BIT;  // what pci_bar_type says
    int unmaps = 0;                        // i386_memio_unmap calls seen
    // A second window behind another register (-1: none), e.g. a function status window.
    int second_reg = -1;
    bus_space_tag second_tag = I386_BUS_SPACE_IO;   // memory space: the handle is a host address
    bus_space_handle second_base = 0;
    uint32_t second_span = 0;
    bool second_fails = false;
    int second_unmaps = 0;
    // Stand-ins taking every i386_memio_map / i386_memio_unmap call, for boards whose
    // memory windows are port models.
    std::function<int(bus_space_tag, bus_addr_t, bus_size_t, bus_space_handle*)> map;
    std::function<void(bus_space_tag, bus_space_handle, bus_size_t)> unmap;
};
bar_mapping& bar();

// A multicast group on the interface's list: one address, or the range lo..hi. The test
// frees the groups with free_groups before the interface goes.
ether_multi* add_group(ethercom* ec, std::initializer_list<uint8_t> lo, std::initializer_list<uint8_t> hi = {});
void free_groups(ethercom* ec);

// The driver under test: its autoconfiguration rows, the chip model's port range and the
// entry points the tests call.
struct nic_driver {
    const cfattach* ca;
    cfdriver* cd;
    uint16_t base;                         // the chip model's ports
    uint32_t span;
    int (*init)(ifnet*);
    int (*intr)(void*);
    void (*start)(ifnet*);
    void (*stop)(ifnet*, int);
};

// One attach step made to fail through the DMA model: the counter that fails the n-th call
// of its kind, and the line the driver prints.
struct dma_failure {
    const char* name;
    int dma_model::*counter;
    int n;
    const char* message;
};

class nic_fixture : public net_test {
protected:
    explicit nic_fixture(const nic_driver& drv) : drv_(drv) {}
    void SetUp() override;
    void TearDown() override;

    // A fresh world for the next case of a table: the fixture torn down and set up again.
    void next_case() {
        TearDown();
        SetUp();
    }
    // The driver's entry points at IPL_NET, on the attached interface (`ifp`, with
    // `intr_arg` for the interrupt, both set by the driver's attach helper).
    int init();
    int intr();
    void start();
    void stop(int disable);
    // Queues a packet on the send queue and calls the start routine.
    void send(mbuf* m);
    // Sends a packet and returns the bytes the wire should carry.
    std::vector<uint8_t> send_bytes(mbuf* m);
    // A frame handed up whole in one buffer: its length, interface, bytes, and the IP
    // header behind the Ethernet header 4-byte aligned.
    void expect_frame_up(const mbuf* m, const std::vector<uint8_t>& f) const;
    // After an attach that failed part-way: nothing of what it made is left (DMA memory,
    // maps and loads, the interrupt, the register mapping, the interface).
    void expect_attach_undone(const char* ifname);

    // The function at bus 0 device 3 with this ID, revision and power state (-1: no
    // power-management capability), and the attach arguments the bus would pass.
    void make_function(uint16_t product, uint8_t revision, int pm_state, uint32_t pa_flags,
                       uint16_t vendor = 0x8086);
    // The autoconfiguration rows: the driver at the root, the generic PHY below it.
    static void use_rows(const cfattach* ca, cfdriver* cd);
    // The driver's device from its root row, attached as autoconfiguration would.
    device* attach_root(const char* driver);
    // Undoes what an attach established outside the driver's record: the interrupt, the
    // shutdown hook and the interface.
    static void release(intr_handler* ih, hook_entry* sdhook, ifnet* ifp);
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    // A packet of these mbuf lengths, header first, bytes counting up from `seed`.
    static mbuf* packet(const std::vector<int>& lens, uint8_t seed = 0);
    // An Ethernet + IPv4 frame of `len` bytes in one mbuf, with checksum requests.
    static mbuf* ip_packet(int len, uint32_t csum_flags, uint32_t csum_data = 16, int iphl = 20);
    // Frame bytes counting up from `seed`.
    static std::vector<uint8_t> frame(int len, uint8_t seed = 0);
    // A packet holding these bytes, in one mbuf (a cluster when they do not fit one).
    static mbuf* packet_of(const std::vector<uint8_t>& bytes);
    void free_input();
    // The caller's memory (the hosted user memory): bytes put at and taken from user
    // addresses, and a request through the interface's ioctl hook whose ifreq data pointer
    // is the user address.
    static void put_user(uint32_t uaddr, const void* p, size_t n);
    static std::vector<uint8_t> get_user(uint32_t uaddr, size_t n);
    int ifreq_ioctl(uint32_t cmd, uint32_t uaddr);

    ifnet* ifp = nullptr;
    void* intr_arg = nullptr;
    dma_model dma;
    miitest::mii_bus_model phys;
    pci_fixture pci{1};
    pci_attach_args pa{};

private:
    nic_driver drv_;
};

}  // namespace nictest
