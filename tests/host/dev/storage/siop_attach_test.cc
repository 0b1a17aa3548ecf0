// Attach and chip set-up: the product table and its lookup, the register and RAM windows,
// the attach lines, the own id, the clock's synchronous limits, the chip reset with its
// bounded quadrupler wait, the PCI reset hook, script memory failures, and the bus probe
// with a disk and empty targets.
#include "tests/host/dev/storage/siop_fixture.h"

#include "dev/scsipi/scsipi_all.h"
#include "dev/scsipi/sdvar.h"
#include "dev/storage/siopreg.h"

using namespace sioptest;

namespace {

struct siop_attach : siop_fixture {};

TEST_F(siop_attach, probe_finds_the_disk_and_passes_empty_targets) {
    chip.disk(0, 2048);
    size_t at = hosted::console_text().size();
    ASSERT_NE(attach(0x0012), nullptr) << console_since(at);
    std::string out = console_since(at);
    EXPECT_EQ(out,
              "siop0 (root): Symbios Logic 53c895a (ultra2-wide scsi)\n"
              "siop0: using on-board RAM\n"
              "siop0: interrupting at irq 11\n"
              "scsibus0 at siop0: 16 targets, 8 luns per target\n");
    out = probe();
    EXPECT_NE(out.find("sd0 at scsibus0 target 0 lun 0: <MODEL, SCSI DISK, 1.0> SCSI2 0/direct fixed\n"),
              std::string::npos) << out;
    EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
    EXPECT_EQ(out.find("reset"), std::string::npos) << out;
    // Every empty target was selected and its records released again.
    for (int t = 1; t < 16; ++t) {
        if (t == 7) continue;
        EXPECT_EQ(sc->target_table[t], nullptr) << t;
    }
    EXPECT_NE(sc->target_table[0], nullptr);
}

}  // namespace
