// A twe attached through autoconfiguration to the board model (twe_model.h) on a fake PCI
// function, with its units as ld children, and helpers that run requests through the
// logical-disk layer's raw partition.
//
//     model.add_unit(0, 2048);
//     attach();
//     req& r = io(0, false, 0, 65536);    // a 64 KiB write to ld0 at sector 0
//     EXPECT_TRUE(r.done());
//
// The board interrupts at IPL_BIO; a request normally completes before io() returns.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <deque>
#include <string>

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/twe/twe_model.h"
#include "tests/host/dev/storage/ld_request.h"

#include "dev/storage/twe/twevar.h"

namespace twetest {

using req = storagetest::ld_req;
using storagetest::fnv_checksum;

inline bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

class twe_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        model = twe_model{};
        SetUp();
    }
    // The board at bus 0 device 5 (`product` 0x1000 or 0x1001); the console text of attach.
    std::string attach(uint32_t product = 0x1000);
    // The logical disk of unit `n` of the controller, or none.
    ld_twe_softc* disk(int n) const;
    // A request on the raw partition of ld `ldunit`: `len` bytes at sector `blkno`, the data
    // `offset` bytes into a block of its own (a multiple of 512: handed over directly).
    req& io(int ldunit, bool read, int blkno, size_t len, size_t offset = 0, const uint8_t* src = nullptr) {
        return storagetest::ld_issue(reqs, ldunit, read, blkno, len, offset, src);
    }
    int free_ccbs() const;
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }

    twe_model model;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    twe_softc* sc = nullptr;
    std::deque<req> reqs;
};

bool& bar_map_fails();
// While set, every wired kernel allocation (a bounce buffer) fails.
bool& kmem_alloc_fails();

}  // namespace twetest
