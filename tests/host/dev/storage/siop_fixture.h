// The siop driver's hosted test world: a Symbios function on a fake PCI bus whose register
// window is the 53c8xx model's port range and whose RAM window the model's RAM, the
// host-memory DMA tag, and a configuration table with siop at the root, its SCSI bus and
// the disk driver sd.
//
// Attach runs cold, as at boot, so that nothing is probed until a test asks; commands of a
// probe are polled then. Direct requests go through the transfer engine's queue with the
// test's own transfers, so that several can be outstanding while targets stall.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/siop_model.h"

#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipiconf.h"
#include "dev/storage/siop_pci.h"
#include "dev/storage/siop_script.h"

namespace sioptest {

constexpr int board_irq = 11;

// What the wrapped base-address register routines answer.
struct bar_plan {
    int type14 = PCI_MAPREG_TYPE_IO;       // BAR 0x14: not memory, so the I/O window serves
    bool io_fails = false;
    bool mem_fails = false;
    bool ram_fails = false;
    int unmaps = 0;
    uint32_t mem_handle = 0;               // what a memory mapping of BAR 0x14 hands out
};
bar_plan& bars();
uint64_t delayed_usec();

class siop_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A fresh world for the next case of a table: chip, DMA tag and autoconfiguration.
    void next_case();
    // The function at bus 0 device 4: vendor 0x1000, this product and revision.
    void make_function(uint16_t product, uint8_t revision = 0);
    // siop (and its bus) attached as autoconfiguration does, cold; the model sized for the
    // product's row (RAM, FIFO). Returns the core's record, or none when attach failed.
    siop_softc* attach(uint16_t product = 0x0012, uint8_t revision = 0);
    // The bus probed as at boot: every target and unit, polled.
    std::string probe();
    // A unit on the channel with no driver, for direct requests.
    scsipi_periph* unit(int target, int lun = 0, bool tagged = false);
    // A transfer queued to the adapter as the transfer engine does (opening, tag); data
    // in unless `out`.
    scsipi_xfer* start(scsipi_periph* periph, const std::vector<uint8_t>& cdb, void* data = nullptr, int len = 0,
                       bool out = false, uint32_t flags = 0, int timeout = 10000);
    // Ends the test's hold on a done transfer (the unit thawed as completion would).
    void put(scsipi_xfer* xs);
    // READ(10) or WRITE(10) of `count` blocks at `lba`.
    static std::vector<uint8_t> rw10(bool write, uint32_t lba, uint16_t count);
    // The script word at index w (host memory or RAM).
    uint32_t script_word(uint32_t w) const;
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    // Runs the model's interrupt through the line (as the board raises it) at level 0.
    void service();

    siop_model chip;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    siop_pci_softc* psc = nullptr;
    siop_softc* sc = nullptr;
    scsibus_softc* bus = nullptr;
    std::vector<scsipi_periph*> made;
    std::vector<scsipi_xfer*> started;
};

}  // namespace sioptest
