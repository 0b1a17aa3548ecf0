// An mlx attached through autoconfiguration and its PCI front end to the board model
// (mlx_model.h) on a fake PCI function, its system drives as ld children, helpers that run
// requests through the logical-disk layer's raw partition, and fibers for what sleeps.
//
//     model.add_drive();
//     attach(5);                          // a version-5 board
//     req& r = io(0, false, 0, 65536);    // a 64 KiB write to ld0 at sector 0
//     int rv = in_fiber([&] { return mlxioctl(dev, MLX_COMMAND, &mu, 0, nullptr); });
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include <deque>
#include <functional>
#include <string>

#include "tests/host/bus/pci/pci_fixture.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/mlx/mlx_model.h"
#include "tests/host/dev/storage/ld_request.h"

#include "bus/pci/pcivar.h"
#include "dev/storage/mlxvar.h"

namespace mlxtest {

using req = storagetest::ld_req;
using storagetest::fnv_checksum;

inline bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

class mlx_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        model = mlx_model{};
        dma.~dma_model();
        new (&dma) nictest::dma_model();
        SetUp();
    }
    // The board with register interface `version` (2-5) at bus 0 device 8; console text.
    std::string attach(int version = 3);
    ld_mlx_softc* disk(int drive) const;
    req& io(int ldunit, bool read, int blkno, size_t len, size_t offset = 0, const uint8_t* src = nullptr) {
        return storagetest::ld_issue(reqs, ldunit, read, blkno, len, offset, src);
    }
    // Runs `fn` in a fiber (it may sleep), delivering the model's interrupts until it ends.
    int in_fiber(std::function<int()> fn);
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    dev_t ctl_dev() const { return dev_make(MLX_CHAR_MAJOR, 0); }
    void advance(int seconds) { mono_time.tv_sec += seconds; }

    mlx_model model;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    mlx_softc* sc = nullptr;
    std::deque<req> reqs;
};

}  // namespace mlxtest
