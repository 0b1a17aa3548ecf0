// An ep attached to the card models of ep_model.h through one of its three front ends
// (ISA ID-port scan, ISA Plug-and-Play, PCI), over the shared NIC test world of
// nic_fixture.h and the ISA side of isa_fixture.h.
#pragma once

#include "tests/host/dev/nic/ep_model.h"
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "dev/nic/elink3var.h"

namespace eptest {

using nictest::board_address;
using nictest::ether;

constexpr uint16_t pci_base = 0x7400;

class ep_fixture : public nictest::nic_fixture {
protected:
    ep_fixture();
    void SetUp() override;
    void TearDown() override;

    // The ID port with these cards, each with its register model at the base its EEPROM
    // names (the station address in EEPROM words 0-2 of both).
    void isa_cards(std::vector<elink_isa_card> cards);
    // One ISA row (port, irq) probed and attached as the bus does: the device or null.
    device* attach_isa(int port = LOC_ANY, int irq = LOC_ANY, int unit = 0);
    // A 3C509 at 0x300, IRQ 10, attached through the ID port.
    void attach_3c509();
    // ep through the Plug-and-Play front end on the card at `base`, IRQ 10.
    device* attach_isapnp(const char* logical, uint16_t base = 0x280);
    // ep through the PCI front end on a 3Com function with this product.
    device* attach_pci(uint16_t product);
    // The card model the attached driver talks to.
    ep_card& card();
    void use(device* d);
    // The interface brought up, the console and the card's logs cleared.
    void up();
    int ioctl(uint32_t cmd, void* data);

    elink_id_port id_port;
    std::vector<std::unique_ptr<ep_card>> cards;   // the ISA cards' register models
    std::unique_ptr<ep_card> pnp, pci_card;
    ep_softc* sc = nullptr;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {};
};

}  // namespace eptest
