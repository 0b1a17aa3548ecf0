// A wds attached to the board model of wds_model.h at its configured port and lines, with
// the ISA side of the NIC tests and a DMA tag handing out bus pages below 16 MB, each on
// its own. delay() is wrapped: it advances the model's clock instead of waiting.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "tests/host/dev/nic/isa_fixture.h"
#include "tests/host/dev/storage/scsi_request.h"
#include "tests/host/dev/storage/wds_model.h"

#include "dev/storage/wdsvar.h"

namespace storagetest {

class wds_fixture : public ::testing::Test, public adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        dma = scatter_dma{};
        model = wds_model{};
        isadma = nictest::isa_dma_recorder{};
        SetUp();
    }
    // The board at 0x350, IRQ 15, DRQ 6 (row wds0); the console text.
    std::string attach();
    static void ticks(int n) { hosted::clock_tick(n); }
    size_t mark() const { return hosted::console_text().size(); }
    std::string since(size_t m) const { return hosted::console_text().substr(m); }
    uint32_t held(size_t i = 0) const { return model.held.at(i); }

    wds_model model;
    scatter_dma dma;
    nictest::isa_dma_recorder isadma;
    wds_softc* sc = nullptr;
};

}  // namespace storagetest
