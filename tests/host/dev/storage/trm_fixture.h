// A trm attached through its PCI front end to the TRM-S1040 model (trm_model.h) on a fake
// PCI function, with the scattering DMA tag, a SCSI bus row below it (its probe left
// queued), and the transfer helpers of scsi_request.h on its channel.
//
//     chip.eeprom = trm_eeprom_image();        // before attach
//     attach();
//     chip.target(0).make_disk(64);
//     request& r = read10(periph(0), 0, 4);
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/storage/trm_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/trmvar.h"

namespace storagetest {

constexpr int trm_irq = 9;

class trm_fixture : public ::testing::Test, public adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        dma.split_pages = true;
        chip = trm_model{};
        SetUp();
    }
    // The board at bus 0 device 6, with or without an interrupt pin, attached as
    // autoconfiguration would; the console text.
    std::string attach(bool pin = true);
    static void ticks(int n) { hosted::clock_tick(n); }
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    // The PCI command register of the board's function.
    uint32_t pci_command() const;

    trm_model chip;
    nictest::dma_model dma;                // buffers split at pages: scatter/gather lists
    pci_fixture pci{1};
    pci_attach_args pa{};
    trm_softc* sc = nullptr;
};

std::vector<scsipi_xfer_mode>& trm_mode_reports();
int trm_bar_unmaps();
bool& trm_bar_map_fails();

}  // namespace storagetest
