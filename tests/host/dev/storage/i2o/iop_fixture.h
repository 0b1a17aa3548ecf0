// An IOP attached through autoconfiguration to the IOP model (iop_model.h) on a fake PCI
// function, with ld children for its block-storage devices, and helpers that run requests
// through the logical-disk layer's raw partition.
//
//     model.add_drive(0x10, 2048);
//     attach();                              // configured: ld0 at tid 16
//     req& r = io(0, false, 0, 65536);      // a 64 KiB write to ld0 at sector 0
//     EXPECT_TRUE(r.done());
//
// The model answers at once, so sleeping waits find their reply posted; the reconfiguration
// thread runs as a fiber once start_thread() is called.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/fibers.h"

#include <deque>
#include <memory>
#include <string>

#include "tests/host/bus/pci/pci_fixture.h"
#include "bus/pci/pcivar.h"
#include "tests/host/dev/nic/dma_model.h"
#include "tests/host/dev/storage/i2o/iop_model.h"

#include "dev/storage/i2o/iopvar.h"
#include "fs/vfs/buf.h"

namespace ioptest {

// A request with its data inside guard bytes.
struct req {
    buf b{};
    std::vector<uint8_t> block;
    uint8_t* data = nullptr;
    size_t len = 0;
    bool done() const { return (b.b_flags & B_DONE) != 0; }
    bool guards_intact() const;
};
constexpr uint8_t GUARD = 0xee;

inline bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// While non-zero, every non-waiting kernel allocation of exactly this many bytes fails.
uint32_t& fail_nowait_size();
// While set, private memory and I/O space for the IOP cannot be allocated.
bool& private_space_fails();
// Registers of the BAR the front end mapped, in order.
std::vector<int>& bar_maps();

class iop_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        model = iop_model{};
        SetUp();
    }
    // The IOP at bus 0 device 6; the console text of attach.
    std::string attach();
    // A second IOP on its own model at device 7.
    iop_softc* attach_second(iop_model& m);
    // Runs the queued kernel-thread creations (attach does).
    void run_deferred();
    // Lets the reconfiguration thread run until it sleeps; its fiber.
    hosted::fiber_id start_thread();
    // A request on the raw partition of ld `ldunit`.
    req& io(int ldunit, bool read, int blkno, size_t len, size_t offset = 0, const uint8_t* src = nullptr,
            bool async = false);
    int free_wrappers() const;
    std::string console_since(size_t start) const { return hosted::console_text().substr(start); }
    size_t mark() const { return hosted::console_text().size(); }
    // A registered initiator whose callback counts its replies.
    iop_initiator* test_initiator(uint32_t flags = 0);
    int callbacks = 0;
    iop_msg* last_cb_msg = nullptr;

    iop_model model;
    nictest::dma_model dma;
    pci_fixture pci{1};
    pci_attach_args pa{};
    iop_softc* sc = nullptr;
    std::deque<req> reqs;
    std::vector<std::unique_ptr<iop_initiator>> initiators;
};

// The deferred kernel-thread requests and the threads made.
struct thread_record {
    void (*fn)(void*);
    void* arg;
};
std::vector<thread_record>& deferred_threads();
std::vector<std::string>& thread_names();

}  // namespace ioptest
