// An le attached to the LANCE model of lance_model.h through its PCI front end, the
// PCnet-PCI as an Am79900, over the shared NIC test world of nic_fixture.h.
#pragma once

#include "tests/host/dev/nic/lance_model.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "dev/nic/am79900var.h"
#include "dev/nic/if_le_pci.h"

namespace lancetest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

class le_pci_fixture : public nictest::nic_fixture {
protected:
    le_pci_fixture();
    void SetUp() override;
    void TearDown() override;

    void attach();
    // Attached and brought up, the console cleared.
    void attach_running();
    // An interrupt from the chip, as the line would deliver it: the handler's answer.
    int interrupt() { return intr(); }

    lance_model chip;
    le_pci_softc* lesc = nullptr;
    lance_softc* sc = nullptr;
    bool chip_attached = false;
};

}  // namespace lancetest
