// The sea driver attached through its ISA rows to board models (sea_model.h): row 0 at
// 0xc8000 IRQ 5, row 1 at 0xca000 IRQ 10, a SCSI bus row below (its probe left queued),
// and the transfer helpers of scsi_request.h on row 0's channel.
//
//     attach();                               // `board` at row 0
//     scsipi_periph* p = periph(0);
//     board.target(0).make_disk(256);
//     request& r = read10(p, 0, 4);
//     EXPECT_EQ(r.xs.error, XERR_NONE);
//
// The driver reaches its window through the attach arguments' memory tag at the ISA hole
// mapping; here that tag is the port space and the hole mapping is placed so that row 0's
// window is seen at port 0x4000 and row 1's at 0x6000, where the models sit.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <deque>

#include "tests/host/dev/storage/scsi_request.h"
#include "tests/host/dev/storage/sea_model.h"

#include "bus/isa/isavar.h"
#include "dev/storage/seavar.h"

namespace storagetest {

constexpr uint32_t SEA_ROW0_ADDR = 0xc8000, SEA_ROW1_ADDR = 0xca000;
constexpr int SEA_ROW0_IRQ = 5, SEA_ROW1_IRQ = 10;

class sea_fixture : public ::testing::Test, public adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        board = sea_model{};
        board2 = sea_model{};
        SetUp();
    }

    // The models claim their windows and configuration runs row `row` (0 or 1) as the ISA
    // bus would; the console text of the match and attach. `sc` is row 0's unit.
    std::string attach(int row = 0);
    // The match alone at row `row`, with the attach arguments of that row changed by `edit`.
    int match(int row, void (*edit)(isa_attach_args&) = nullptr);
    static void ticks(int n) { hosted::clock_tick(n); }
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }

    sea_model board;                       // row 0's window
    sea_model board2;                      // row 1's window
    sea_softc* sc = nullptr;
};


}  // namespace storagetest
