// An mly attached through autoconfiguration to the controller model (mly_model.h) on a
// fake PCI function, with helpers that hand transfers to a channel's request entry.
//
//     model.chans[0].unit(2).present = true;
//     model.chans[0].unit(2).make_disk(512);
//     attach();
//     use_channel(0);
//     request& r = read10(periph(2), 0, 128);
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <new>
#include <string>

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/mly/mly_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/mly/mlyvar.h"

namespace mlytest {

inline bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

struct board {
    uint32_t id, subsys;
    int hwif;
};
constexpr board ACCELERAID_170 = {0x00501069u, 0x00521069u, 0};
constexpr board EXTREMERAID_2000 = {0xba561069u, 0x00401069u, 1};

class mly_fixture : public ::testing::Test, public storagetest::adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        model.~mly_model();
        new (&model) mly_model();
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        SetUp();
    }
    std::string attach(board b = ACCELERAID_170, uint32_t class_reg = 0x01040000u);
    void use_channel(int c) { chan = &sc->mly_chans[c]; }
    int free_ccbs() const;
    // From the next attach on, the channels get SCSI buses with sd at them; attach with
    // `cold` set leaves their probes queued until interrupts work.
    static void with_buses();
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }

    mly_model model;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    mly_softc* sc = nullptr;
};

bool& bar_map_fails();

}  // namespace mlytest
