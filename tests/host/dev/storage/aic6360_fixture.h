// The aic core attached through its ISA front end (row 0: port 0x340, IRQ 11) or its
// Plug-and-Play front end to the AIC-6360 model (aic6360_model.h), a SCSI bus row below (its
// probe left queued), and the transfer helpers of scsi_request.h on its channel.
//
//     attach();
//     chip.target(0).make_disk(256);
//     request& r = read10(periph(0), 0, 4);
//     EXPECT_EQ(r.xs.error, XERR_NONE);
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "tests/host/dev/storage/aic6360_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "bus/isa/isapnpvar.h"
#include "dev/storage/aic6360var.h"

namespace storagetest {

class aic_fixture : public ::testing::Test, public adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        chip = aic6360_model{};
        SetUp();
    }
    // The model claims its ports and the ISA row runs its match and attach; the console text.
    std::string attach();
    // The Plug-and-Play card with logical id `logic` on the model's ports and IRQ, attached
    // as the Plug-and-Play bus would (trigger flags of its IRQ resource as given).
    std::string attach_pnp(const char* logic, uint8_t irq_flags = 0x01);
    static void ticks(int n) { hosted::clock_tick(n); }
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }

    aic6360_model chip;
    aic_softc* sc = nullptr;
    isapnp_attach_args ipa{};
};


}  // namespace storagetest
