// A cac attached through autoconfiguration and its PCI front end to the board model
// (cac_model.h) on a fake PCI function, with its logical drives as ld children, and helpers
// that run requests through the logical-disk layer's raw partition.
//
//     model.add_drive();
//     attach();                           // a Smart Array 4200 (the PCI register family)
//     req& r = io(0, false, 0, 65536);    // a 64 KiB write to ld0 at sector 0
//
// The board interrupts at IPL_BIO; a request normally completes before io() returns.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <deque>
#include <string>

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/cac/cac_model.h"
#include "tests/host/dev/storage/ld_request.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/cacvar.h"

namespace cactest {

using req = storagetest::ld_req;
using storagetest::fnv_checksum;

inline bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

constexpr uint32_t SA4200 = 0x40500e11, SMART2P = 0x40300e11, RAID_LC2 = 0x40480e11;

// The BARs of the fake function and what the wrapped mapping routine was asked.
struct bar_calls {
    std::vector<std::pair<int, int>> calls;    // register, type
    bool mem_fails = true;                     // memory windows cannot be mapped here
    bool io_fails = false;
};
bar_calls& bars();

class cac_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        model = cac_model{};
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        dma.split_pages = true;
        SetUp();
    }
    // The board at bus 0 device 6: Compaq's chip with `subsys`; the PCI register family for
    // the boards that have it. BAR 0x10 memory, 0x14 I/O unless given. The console text.
    std::string attach(uint32_t subsys = SA4200, uint32_t id = 0xae100e11u, uint32_t bar10 = 0xfe000000u,
                       uint32_t bar14 = 0x0000c001u);
    // The logical disk of drive `n`, or none.
    ld_cac_softc* disk(int n) const;
    req& io(int ldunit, bool read, int blkno, size_t len, size_t offset = 0, const uint8_t* src = nullptr) {
        return storagetest::ld_issue(reqs, ldunit, read, blkno, len, offset, src);
    }
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    cac_ccb* ccb(int i) const { return static_cast<cac_ccb*>(sc->sc_ccbs) + i; }

    cac_model model;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    cac_softc* sc = nullptr;
    std::deque<req> reqs;
};

}  // namespace cactest
