// A wdc controller with one channel over the task-file model, the configuration rows that
// let a wd disk attach under it, and helpers to deliver the channel's interrupts.
#pragma once

#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"
#include "tests/host/support/kmem.h"

#include "tests/host/dev/ata/ata_model.h"
#include "tests/host/dev/ata/wdc_wiring.h"
#include "tests/host/fs/vfs/vfs_fixture.h"

#include "core/autoconf.h"
#include "core/disk.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/ata/wdcvar.h"
#include "dev/ata/wdvar.h"

namespace ata_test {

struct ata_fixture : ::testing::Test {
    hosted::vfs_env env;                   // the buffers the label code reads through
    channel_model m;
    wdc_softc wdc{};
    wdc_channel ch{};
    channel_queue q{};
    wdc_channel* chans[1] = {&ch};

    void SetUp() override;
    void TearDown() override;
    // Delivers the channel's interrupt while the model has one pending.
    void run_irqs() {
        for (int i = 0; i < 100000 && m.irq_pending; ++i) {
            m.irq_pending = false;
            (void)wdcintr(&ch);
        }
    }
    ata_drive_data* drv(int d) { return &ch.ch_drive[d]; }
    // Attaches the channel (probe, IDENTIFY, wd children); returns the console output.
    std::string attach();
    wd_softc* wd(int unit) { return unit < wd_cd.cd_ndevs ? reinterpret_cast<wd_softc*>(wd_cd.cd_devs[unit]) : nullptr; }
};

// The I/O port extents the ISA front ends map through (set up once; wdc_isa_test.cc).
void isa_io_space();

// The raw partition of wd unit 0, character or block.
inline dev_t wd_raw(bool chr = true, uint32_t part = WD_RAW_PART) {
    return dev_make(chr ? WD_CHAR_MAJOR : WD_BLOCK_MAJOR, part);
}

}  // namespace ata_test
