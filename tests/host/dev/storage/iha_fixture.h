// An iha attached through its PCI front end to the Initio chip model (iha_model.h) on a fake
// PCI function, with the scattering DMA tag, a SCSI bus row below it (its probe left
// queued), and the transfer helpers of scsi_request.h on its channel.
//
//     chip.eeprom = iha_eeprom_image();        // before attach
//     attach();
//     chip.target(0).make_disk(64);
//     request& r = read10(periph(0), 0, 4);
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/storage/iha_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/ihavar.h"

namespace storagetest {

constexpr int iha_irq = 10;

class iha_fixture : public ::testing::Test, public adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        dma.split_pages = true;
        chip = iha_model{};
        SetUp();
    }
    // The board (product 0x9400 or 0x9500) at bus 0 device 5, with or without an interrupt
    // pin, attached as autoconfiguration would; the console text.
    std::string attach(uint16_t product = 0x9400, bool pin = true);
    static void ticks(int n) { hosted::clock_tick(n); }
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    // The PCI command register of the board's function.
    uint32_t pci_command() const;

    iha_model chip;
    nictest::dma_model dma;                // buffers split at pages: scatter/gather lists
    pci_fixture pci{1};
    pci_attach_args pa{};
    iha_softc* sc = nullptr;
};

std::vector<scsipi_xfer_mode>& iha_mode_reports();
int iha_bar_unmaps();
bool& iha_bar_map_fails();

}  // namespace storagetest
