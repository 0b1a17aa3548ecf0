// What the fixtures of the PCI host adapters share: the wrapped register mapping, which hands
// out the one I/O window the fixture names (or fails when told) and counts unmaps, and the
// board's fake PCI function with the attach arguments autoconfiguration would give it.
#pragma once

#include "tests/host/support/hosted.h"

#include <new>

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "bus/pci/pcivar.h"
#include "dev/scsipi/scsipiconf.h"

namespace storagetest {

// The window the wrapped pci_bar_map hands out for BAR 0x10 (I/O), from the next call on;
// also clears the failure switch and the unmap count.
void pci_adapter_window(uint16_t base, uint32_t span);
bool& pci_bar_map_fails();
int pci_bar_unmaps();

// A board with `id` and class `class_reg` at bus 0 device `dev`, interrupt line `irq` with or
// without a pin, on `pci`; `pa` gets its attach arguments over `dmat`.
fake_function& pci_adapter_board(pci_fixture& pci, pci_attach_args& pa, bus_dma_tag* dmat, int dev, uint32_t id,
                                 uint32_t class_reg, int irq, bool pin);

// A PCI host adapter's fixture: row 0 of the test's config_table is the driver's, row 1 the
// SCSI bus below it (its probe left queued); the DMA tag is host memory whose linear loads
// break at pages, so data goes through scatter/gather lists.
class pci_adapter_fixture : public ::testing::Test, public adapter_requests {
protected:
    // The machine layer fresh, the two rows and `cd`'s and the bus's unit arrays cleared, the
    // mapping handing out [base, base + span).
    void reset_world(cfdriver* cd, uint16_t base, uint32_t span);
    // Everything a test left: transfers, units, the interrupt `ih`.
    void drop_world(intr_handler* ih);
    // The board attached as autoconfiguration would, through `driver`'s row: the device (or
    // null) and the console text in `text`.
    device* attach_board(const char* driver, int dev, uint32_t id, int irq, bool pin, std::string& text);
    uint32_t pci_command() const { return fn_ != nullptr ? fn_->regs[PCI_COMMAND_STATUS_REG / 4] : 0; }
    static void ticks(int n) { hosted::clock_tick(n); }
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    void fresh_dma() {
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        dma.split_pages = true;
    }

    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};

private:
    fake_function* fn_ = nullptr;
};

}  // namespace storagetest
