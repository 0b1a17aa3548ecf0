// A bha attached to the board model of bha_model.h: through the PCI front end on a fake
// function (its register window the model's ports), or through the ISA front end at a
// fixed port with the ISA side of the NIC tests (extents, interrupt lines, both DMA
// controllers). The DMA tag scatters buffers over the bus. delay() is wrapped: it advances
// the model's clock instead of waiting, so probes and time-outs of the command port cost
// nothing.
//
//     attach_pci();                        // bha0 with the model's identity
//     scsipi_periph* p = periph(0);
//     model.units[0].make_disk(256);
//     bha_req& r = read10(p, 0, 128);      // 64 KiB
//     EXPECT_EQ(r.xs.error, XERR_NONE);
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <deque>

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/storage/bha_model.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/bhavar.h"

namespace storagetest {

// A transfer whose buffer starts at an odd offset inside a guarded block.
struct bha_req {
    scsipi_xfer xs{};
    std::vector<uint8_t> block;
    uint8_t* data = nullptr;
    size_t len = 0;
    std::vector<uint8_t> bytes() const { return {data, data + len}; }
};

class bha_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        dma = scatter_dma{};
        model = bha_model{};
        isadma = nictest::isa_dma_recorder{};
        SetUp();
    }

    // The board at bus 0 device 4 through autoconfiguration; the console text.
    std::string attach_pci(uint16_t product = PCI_PRODUCT_BUSLOGIC_MULTIMASTER);
    // The board at ISA port `port` (the model moved there), row bha0 with these locators.
    std::string attach_isa(int port = 0x330, int irq = LOC_ANY, int drq = LOC_ANY);
    scsipi_periph* periph(int target, int lun = 0);
    bha_req& make(scsipi_periph* p, std::vector<uint8_t> cdb, size_t len, uint32_t flags, int timeout = 1000);
    void submit(bha_req& r);
    bha_req& read10(scsipi_periph* p, uint32_t lba, uint16_t blocks, uint32_t flags = 0);
    bha_req& write10(scsipi_periph* p, uint32_t lba, uint16_t blocks, const std::vector<uint8_t>& data);
    bha_req& tur(scsipi_periph* p, uint32_t flags = 0, int timeout = 1000);
    static void ticks(int n) { hosted::clock_tick(n); }
    size_t mark() const { return hosted::console_text().size(); }
    std::string since(size_t m) const { return hosted::console_text().substr(m); }
    // The bus address of a CCB the board holds (the first, by default).
    uint32_t held(size_t i = 0) const { return model.held.at(i); }

    bha_model model;
    scatter_dma dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    nictest::isa_dma_recorder isadma;
    bha_softc* sc = nullptr;
    std::deque<bha_req> reqs;
    std::vector<scsipi_periph*> periphs;
};

int& bar_unmaps();

}  // namespace storagetest
