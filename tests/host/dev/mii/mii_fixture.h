// A NIC with an MII bus over the bus model of phy_model.h, under an autoconfiguration table
// that offers every PHY driver below four NIC drivers: "nic" (any NIC), "ex", "url" and "tl"
// (the NICs whose internal PHYs are claimed by their driver's name).
#pragma once

#include "tests/host/dev/mii/phy_model.h"
#include "tests/host/support/intr_model.h"

#include "dev/mii/phy_by_id.h"
#include "dev/mii/phy_special.h"

namespace miitest {

class mii_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the NIC device of that driver and connects the bus record to the bus model.
    void make_nic(const char* driver = "nic");
    void attach(int phyloc = -1, int offloc = -1, int flags = 0, int capmask = -1) {
        mii_attach(nic, &mii, capmask, phyloc, offloc, flags);
    }
    std::vector<mii_softc*> phys() const;  // in list order
    // Selects the entry with this media word (the instance bits included) as the user would.
    void select(uint32_t media);
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    static std::string driver_of(const mii_softc* sc) { return sc->mii_dev.dev_cfdata->cf_driver->cd_name; }
    // The entries' media words in list order.
    std::vector<uint32_t> media_words() const;

    device* nic = nullptr;
    ifnet ifp{};
    mii_data mii{};
    mii_bus_model bus;
};

}  // namespace miitest
