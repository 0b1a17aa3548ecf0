// A trm attached through its PCI front end to the TRM-S1040 model (trm_model.h) on a fake
// PCI function (pci_adapter.h), with a SCSI bus row below it and the transfer helpers of
// scsi_request.h on its channel.
//
//     chip.eeprom = trm_eeprom_image();        // before attach
//     attach();
//     chip.target(0).make_disk(64);
//     request& r = read10(periph(0), 0, 4);
#pragma once

#include "tests/host/dev/storage/pci_adapter.h"
#include "tests/host/dev/storage/trm_model.h"

#include "dev/storage/trmvar.h"

namespace storagetest {

constexpr int trm_irq = 9;

class trm_fixture : public pci_adapter_fixture {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        fresh_dma();
        chip = trm_model{};
        SetUp();
    }
    // The board at bus 0 device 6, with or without an interrupt pin, attached as
    // autoconfiguration would; the console text.
    std::string attach(bool pin = true);

    trm_model chip;
    trm_softc* sc = nullptr;
};

}  // namespace storagetest
