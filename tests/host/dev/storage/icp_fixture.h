// An icp attached through autoconfiguration by its PCI front end to the class-5 board model
// (icp_model.h) on a fake PCI function, with its host drives as ld children and its raw
// channels as icpsp adapters, and helpers that run requests through the logical-disk
// layer's raw partition or hand transfers to a channel's request entry.
//
//     model.add_drive(0, 2048);
//     attach();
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
#include "tests/host/dev/storage/ld_request.h"
#include "tests/host/dev/storage/icp_model.h"
#include "tests/host/dev/storage/scsi_request.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/icpvar.h"
#include "fs/vfs/buf.h"

namespace icptest {

using req = storagetest::ld_req;
constexpr uint8_t GUARD = storagetest::LD_GUARD;

inline bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// The wrapped register mapping: what it was asked for, and failures by BAR and type.
struct bar_call {
    int reg, type;
};
struct bar_world {
    std::vector<bar_call> calls;
    std::vector<bar_call> fails;           // these (reg, type) answer a failure
    int unmaps = 0;
};
bar_world& bars();

class icp_fixture : public ::testing::Test, public storagetest::adapter_requests {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        model.~icp_model();
        new (&model) icp_model();
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        SetUp();
    }
    // The board at bus 0 device 6; the console text of attach.
    std::string attach(uint32_t id = 0x02001119u, uint32_t class_reg = 0x01040000u);
    ld_icp_softc* disk(int unit) const;
    icpsp_softc* channel(int bus) const;
    int channels() const;                  // icpsp children attached
    // Points the request helpers at channel `bus`.
    void use_channel(int bus);
    req& io(int ldunit, bool read, int blkno, size_t len, size_t offset = 0, const uint8_t* src = nullptr) {
        return storagetest::ld_issue(reqs, ldunit, read, blkno, len, offset, src);
    }
    int free_ccbs() const;
    // From the next attach on, the raw channels get SCSI buses with sd at them, probed as
    // they attach.
    static void with_buses();
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    static void ticks(int n) { hosted::clock_tick(n); }

    icp_model model;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    icp_softc* sc = nullptr;
    std::deque<req> reqs;
};

}  // namespace icptest
