// The ahc core's hosted test world: an AIC-7xxx model (ahc_model.h) at a port window, the
// host-memory DMA tag, and a configuration table whose root row is a bare device of the
// core's record size with a SCSI bus row below it, so that ahc_attach's channels attach as
// they would under a front end. The fixture drives the front end's steps itself, installs
// a small synthetic sequencer program so that ahc_init runs, establishes ahc_intr on the
// model's line, and makes units and transfers as the mid-layer would hand them over.
//
//     chip.slots = 3;
//     std::string text = bring_up({.chip = AHC_AIC7880 | AHC_PCI, .features = 0x4001, .flags = 1});
//     scsipi_periph* p = periph(0);
//     chip.targets[0].present = true;
//     request& r = run(p, {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN);
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <deque>

#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/ahc_model.h"

#include "dev/storage/aic7xxxreg.h"
#include "arch/i386/machdep.h"
#include "dev/storage/aic7xxxvar.h"

namespace ahctest {

using storagetest::ahc_model;

struct board {
    uint32_t chip = AHC_AIC7880 | AHC_PCI;
    uint32_t features = 0x4001;
    uint32_t flags = AHC_PAGESCBS;
    uint8_t our_id = 7;
    bool defaults = true;                  // no SEEPROM/BIOS settings: flag 0x4
    bool establish = true;                 // establish ahc_intr on the model's line
};

struct request {
    scsipi_xfer xs{};
    uint8_t* block = nullptr;
    size_t block_len = 0;
    uint8_t* data = nullptr;
    size_t len = 0;
    ~request();
};

// The wrapped I/O base-address mapping: whether it fails, and the handle it gives.
bool& bar_map_fails();
// Port windows mapped and not unmapped (the wrapped mapping routines).
int& window_maps();
uint32_t& bar_handle();
// The microseconds delay() was asked for.
uint64_t& delayed_usec();
// The synthetic program the fixture installs.
extern const ahc_program test_program;

class ahc_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        chip.~ahc_model();
        new (&chip) ahc_model();
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        SetUp();
    }
    // The core's record, attached bare at the root (nothing run yet).
    ahc_softc* make_softc();
    // ahc_alloc and ahc_reset as a front end runs them; the returned results.
    int alloc(const board& b);
    // Everything up to ahc_attach; the console text of ahc_init and ahc_attach. Returns the
    // text; `init_result` holds ahc_init's result.
    std::string bring_up(const board& b = {});
    scsipi_periph* periph(int target, int lun = 0, bool twin_b = false);
    request& make(scsipi_periph* p, std::vector<uint8_t> cdb, size_t len, uint32_t flags, size_t offset = 0x100);
    void submit(request& r);
    request& run(scsipi_periph* p, std::vector<uint8_t> cdb, size_t len, uint32_t flags, size_t offset = 0x100) {
        request& r = make(p, std::move(cdb), len, flags, offset);
        submit(r);
        return r;
    }
    static void ticks(int n) { hosted::clock_tick(n); }
    size_t mark() const { return hosted::console_text().size(); }
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    ahc_scb* scb(uint8_t tag) { return &sc->scb_data->scbarray[tag]; }

    ahc_model chip;
    nictest::dma_model dma;
    ahc_softc* sc = nullptr;
    int init_result = 0;
    std::deque<request> requests;
    std::vector<scsipi_periph*> periphs;
    void* ih = nullptr;
};

}  // namespace ahctest
