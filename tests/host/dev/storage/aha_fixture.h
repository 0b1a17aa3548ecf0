// An aha attached to the board model of aha_model.h: through the ISA front end at a fixed
// port, or through the Plug-and-Play front end with the resources the bus assigned, with
// the ISA side of the NIC tests (extents, interrupt lines, both DMA controllers). The DMA
// tag gives every page a bus page of its own below 16 MB. delay() is wrapped: it advances
// the model's clock instead of waiting.
//
//     model.units[0].make_disk(256);
//     attach_isa();                         // aha0 at 0x330
//     request& r = read10(periph(0), 0, 128);
//     EXPECT_EQ(r.xs.error, XERR_NONE);
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/storage/aha_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "bus/isa/isapnpvar.h"
#include "dev/storage/ahavar.h"

namespace storagetest {

class aha_fixture : public ::testing::Test, public adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        dma = scatter_dma{};
        model = aha_model{};
        isadma = nictest::isa_dma_recorder{};
        SetUp();
    }

    // The board at ISA port `port` (the model moved there), row aha0 with these locators;
    // the console text.
    std::string attach_isa(int port = 0x330, int irq = LOC_ANY, int drq = LOC_ANY);
    // The board as Plug-and-Play device `logic`, assigned IRQ `irq` and DRQ `drq` (-1: none).
    std::string attach_pnp(const char* logic, int irq, int drq);
    static void ticks(int n) { hosted::clock_tick(n); }
    size_t mark() const { return hosted::console_text().size(); }
    std::string since(size_t m) const { return hosted::console_text().substr(m); }
    uint32_t held(size_t i = 0) const { return model.held.at(i); }
    const aha_ccb_hw* ccb_at(uint32_t bus) const {
        return reinterpret_cast<const aha_ccb_hw*>(dma.host(bus, sizeof(aha_ccb_hw)));
    }

    aha_model model;
    scatter_dma dma;
    nictest::isa_dma_recorder isadma;
    isapnp_attach_args ipa{};
    aha_softc* sc = nullptr;
};

}  // namespace storagetest
