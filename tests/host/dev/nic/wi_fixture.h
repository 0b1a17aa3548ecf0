// A wi attached to the card model of wi_model.h through its PCI front end (a bridged card or
// a native Prism 2.5), with one of the three firmware families, over the shared NIC test
// world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/wi_model.h"

#include "dev/nic/wivar.h"

namespace witest {

using nictest::board_address;
using nictest::ether;

constexpr uint16_t bridged_base = 0x6200, native_base = 0x6400;
constexpr uint32_t UBASE = 0x20000;

enum class family { lucent, intersil, symbol };

class wi_fixture : public nictest::nic_fixture {
protected:
    wi_fixture();
    void SetUp() override;
    void TearDown() override;

    // The card's identity records for a firmware family, its station address, channel 3
    // and WEP available.
    static void card_records(wi_card& c, family f);
    // wi through the PCI front end: a bridged card (0x16ab/0x1102) or the native chip
    // (0x1260/0x3873, or `product`). The card is made unless the test made it.
    device* attach(family f = family::intersil, bool native = false, uint16_t product = 0);
    void use(device* d);
    void up();
    void clear_logs();
    int ioctl(uint32_t cmd, void* data);
    // A generic request of this length, type and words at UBASE.
    int generic(uint32_t cmd, uint16_t len, uint16_t type, const std::vector<uint16_t>& words = {});
    wi_ltv_gen user_ltv();

    std::unique_ptr<wi_card> card;
    wi_softc* sc = nullptr;
    uint8_t attr_mem[0x400] = {};          // a bridged card's attribute memory window
};

}  // namespace witest
