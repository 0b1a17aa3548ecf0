// An iha attached through its PCI front end to the Initio chip model (iha_model.h) on a fake
// PCI function (pci_adapter.h), with a SCSI bus row below it and the transfer helpers of
// scsi_request.h on its channel.
//
//     chip.eeprom = iha_eeprom_image();        // before attach
//     attach();
//     chip.target(0).make_disk(64);
//     request& r = read10(periph(0), 0, 4);
#pragma once

#include "tests/host/dev/storage/pci_adapter.h"
#include "tests/host/dev/storage/iha_model.h"

#include "dev/storage/ihavar.h"

namespace storagetest {

constexpr int iha_irq = 10;

class iha_fixture : public pci_adapter_fixture {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        fresh_dma();
        chip = iha_model{};
        SetUp();
    }
    // The board (product 0x9400 or 0x9500) at bus 0 device 5, with or without an interrupt
    // pin, attached as autoconfiguration would; the console text.
    std::string attach(uint16_t product = 0x9400, bool pin = true);

    iha_model chip;
    iha_softc* sc = nullptr;
};

}  // namespace storagetest
