// An an attached to the card model of an_model.h through its PCI or ISA Plug-and-Play front
// end, over the shared NIC test world of nic_fixture.h and the ISA side of isa_fixture.h.
#pragma once

#include "tests/host/dev/nic/an_model.h"
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "dev/nic/anvar.h"

namespace antest {

using nictest::board_address;
using nictest::ether;

constexpr uint16_t pci_base = 0x6100;
constexpr uint16_t pnp_base = 0x2c0;
constexpr int pnp_irq = 10;
constexpr uint32_t UBASE = 0x20000;        // the caller's memory

// A record's data bytes for a buffer of `buflen` bytes, with u16 fields at card offsets.
struct rec_data {
    bytes d;
    explicit rec_data(int buflen) : d(static_cast<size_t>(buflen - 4), 0) {}
    rec_data& u16(int off, uint16_t v) {
        d.at(off - 2) = static_cast<uint8_t>(v);
        d.at(off - 1) = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    rec_data& put(int off, const bytes& b) {
        std::copy(b.begin(), b.end(), d.begin() + (off - 2));
        return *this;
    }
    bytes record() const { return card_record(d); }
};
// A key record as the card holds it: {index, address, length, key bytes}.
bytes key_record(uint16_t index, uint8_t addr0, uint16_t len);
// The u16 at card offset `off` of a card record's bytes.
uint16_t rec16(const bytes& card_rec, int off);

class an_fixture : public nictest::nic_fixture {
protected:
    an_fixture();
    void SetUp() override;
    void TearDown() override;

    // The card's records as a factory-fresh card holds them: the station address, the rates
    // 2, 4, 11, 22, network name "home", a temporary key record for slot 0 (5 bytes), and a
    // permanent list of slot 1 (13 bytes) then the transmit-key selector naming slot 1.
    void factory_records(an_card& c);
    // an through the PCI front end on an Aironet function with this product.
    device* attach_pci(uint16_t product = 0x4500);
    // an through the Plug-and-Play front end with `nirq` interrupt resources.
    device* attach_isapnp(int nirq = 1);
    void use(device* d);
    // The interface up and initialised, the card's logs and the console cleared.
    void up();
    // The card reports the association and the interrupt is served.
    void associate();
    int ioctl(uint32_t cmd, void* data);
    void clear_logs();

    std::unique_ptr<an_card> card;
    an_softc* sc = nullptr;
    cfdata row{};
    int locs_[ISACF_NLOCS] = {};
};

}  // namespace antest
