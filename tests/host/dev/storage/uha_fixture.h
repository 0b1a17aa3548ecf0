// A uha attached through its ISA front end to the board model of uha_model.h, with the ISA
// side of the NIC tests (extents, interrupt lines, both DMA controllers) and a DMA tag
// handing out bus pages below 16 MB, each on its own. delay() is wrapped: it advances the
// model's clock instead of waiting.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/storage/scsi_request.h"
#include "tests/host/dev/storage/uha_model.h"

#include "dev/storage/uhavar.h"

namespace storagetest {

class uha_fixture : public ::testing::Test, public adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        dma = scatter_dma{};
        model = uha_model{};
        isadma = nictest::isa_dma_recorder{};
        SetUp();
    }
    // The board at ISA port `port`, row uha0 with these locators; the console text.
    std::string attach_isa(int port = 0x330, int irq = LOC_ANY, int drq = LOC_ANY);
    static void ticks(int n) { hosted::clock_tick(n); }
    size_t mark() const { return hosted::console_text().size(); }
    std::string since(size_t m) const { return hosted::console_text().substr(m); }
    uint32_t held(size_t i = 0) const { return model.held.at(i); }

    uha_model model;
    scatter_dma dma;
    nictest::isa_dma_recorder isadma;
    uha_softc* sc = nullptr;
};

}  // namespace storagetest
