// An aac attached through autoconfiguration by its PCI front end to the board model
// (aac_model.h) on a fake PCI function, with its containers as ld children, and a helper
// that runs requests through the logical-disk layer's raw partition.
//
//     model.add_volume(0, 2048);
//     attach(ADP_2622);
//     req& r = io(0, false, 0, 65536);    // a 64 KiB write to ld0 at sector 0
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <deque>
#include <new>
#include <string>

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/ld_request.h"
#include "tests/host/dev/storage/aac_model.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/aacvar.h"
#include "fs/vfs/buf.h"

namespace aactest {

using req = storagetest::ld_req;
constexpr uint8_t GUARD = storagetest::LD_GUARD;

inline bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// A board's identity: PCI id and subsystem word.
struct board {
    uint32_t id, subsys;
    int family;
};
constexpr board ADP_2622 = {0x02829005u, 0x02829005u, 0};
constexpr board AAC_364 = {0x00461011u, 0x03649005u, 1};
constexpr board PERC_2QC = {0x00461011u, 0x13649005u, 1};

bool& bar_map_fails();
int bar_unmaps();

class aac_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        model.~aac_model();
        new (&model) aac_model();
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        SetUp();
    }
    // The board at bus 0 device 7 with its family set in the model; the console text.
    // `command_keep` is the PCI command register bits that stick (bus master, memory).
    std::string attach(board b = ADP_2622, uint32_t class_reg = 0x01040000u, uint32_t command = 0x6);
    ld_aac_softc* disk(int unit) const;
    req& io(int ldunit, bool read, int blkno, size_t len, size_t offset = 0, const uint8_t* src = nullptr) {
        return storagetest::ld_issue(reqs, ldunit, read, blkno, len, offset, src);
    }
    int free_ccbs() const;
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    static void ticks(int n) { hosted::clock_tick(n); }

    aac_model model;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    aac_softc* sc = nullptr;
    std::deque<req> reqs;
};

}  // namespace aactest
