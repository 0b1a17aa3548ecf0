// A cs attached to the CS8900 model of cs_model.h through its ISA front end, or its core
// attached directly over the model, on the shared NIC test world of nic_fixture.h and the
// ISA side of isa_fixture.h (with the DMA controllers recorded).
#pragma once

#include "tests/host/dev/nic/cs_model.h"
#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/nic/nic_fixture.h"

#include "dev/nic/cs89x0var.h"

namespace cstest {

using nictest::board_address;
using nictest::ether;

constexpr uint16_t cs_port = 0x300;

class cs_fixture : public nictest::nic_fixture {
protected:
    cs_fixture();
    void SetUp() override;
    void TearDown() override;

    // The EEPROM of a CS8900 with this ISA_CFG, MEM_BASE and adapter configuration.
    void eeprom(uint16_t isa_cfg, uint16_t mem_base = 0, uint16_t adapter = 0, uint16_t xmit = 0);
    // The row {port, iomem, iosiz, irq, drq} probed and attached as the bus does.
    device* attach_isa(int port = cs_port, int iomem = LOC_ANY, int iosiz = 0, int irq = LOC_ANY, int drq = LOC_ANY);
    // The usual board: IRQ code 0 (IRQ 10), no memory window, no DMA, 10BASE-T; attached.
    void attach_board();
    // The core alone over the model, with these configuration flags: cs_attach's result.
    int attach_core(uint32_t cfgflags);
    void use(device* d);
    void up();
    // Events through the interrupt.
    int rx(const std::vector<uint8_t>& f, uint16_t length = 0xffff);
    int event(uint16_t ev);

    cs_chip chip{cs_port};
    nictest::isa_dma_recorder dmarec;
    cs_softc* sc = nullptr;
    cs_isa_softc* isc = nullptr;
    cs_isa_softc core{};
    cfdata row{};
    int locs_[ISACF_NLOCS] = {};
};

}  // namespace cstest
