// An adv attached to the ASC model (asc_model.h): through the PCI front end on a fake PCI
// function whose I/O window is the model's ports, or through the ISA front end with the ISA
// side of the NIC tests. A synthetic microcode image stands in for the chip maker's; the
// transfer helpers of scsi_request.h run on the attached channel.
//
//     chip.target(0).make_disk(512);
//     std::string text = attach_pci();
//     request& r = read10(periph(0), 0, 128);
#pragma once

#include "tests/host/dev/storage/asc_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/nic/isa_fixture.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/advvar.h"

namespace storagetest {

class adv_fixture : public ::testing::Test, public adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        chip = asc_model{};
        SetUp();
    }
    // The board at bus 0 device 5 with `product` and `revision`; the console text.
    std::string attach_pci(uint16_t product = PCI_PRODUCT_ADVSYS_1200B, int revision = 2);
    // The board at ISA port `port`, through row adv0 with these locators; the console text.
    std::string attach_isa(int port, int port_loc = LOC_ANY, int irq = LOC_ANY, int drq = LOC_ANY);
    // The image the loader is given: `image` with the sum stored beside it.
    void use_mcode(const std::vector<uint8_t>& image, uint32_t sum);
    size_t mark() const { return hosted::console_text().size(); }
    std::string since(size_t m) const { return hosted::console_text().substr(m); }
    static void ticks(int n) { hosted::clock_tick(n); }
    uint32_t pci_command() const;
    uint32_t pci_conf(int reg) const;

    asc_model chip;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    nictest::isa_dma_recorder isadma;
    adv_softc* sc = nullptr;
    std::vector<uint8_t> mcode;

private:
    fake_function* fn_ = nullptr;
};

int adv_bar_unmaps();

}  // namespace storagetest
