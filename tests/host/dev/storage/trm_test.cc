// The trm driver on the TRM-S1040 model: the EEPROM (used, or rewritten with the defaults),
// attach and its model lines, transfers by DMA through the scatter/gather list, the
// automatic REQUEST SENSE, selection time-outs, disconnection and reselection, padding,
// time-outs and bus resets, WDTR and SDTR negotiation, and what hostile targets and chips do.
#include "tests/host/dev/storage/trm_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"

namespace storagetest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using trm = trm_fixture;

class trm_attached : public trm_fixture {
protected:
    void SetUp() override {
        trm_fixture::SetUp();
        chip.eeprom = trm_eeprom_image();
        chip.target(0).make_disk(512);
        text = attach();
        ASSERT_NE(sc, nullptr) << text;
        p0 = periph(0);
    }
    std::string text;
    scsipi_periph* p0 = nullptr;
};

TEST_F(trm_attached, read_and_write_of_64k_by_dma) {
    scsi_target& t = chip.target(0);
    request& r = read10(p0, 8, 128);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.xs.resid, 0);
    EXPECT_EQ(r.bytes(), slice(t.image, 8 * 512, 65536));
    EXPECT_TRUE(r.guards_intact());
    std::vector<uint8_t> data(65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + 3);
    request& w = write10(p0, 200, 128, data);
    EXPECT_EQ(w.xs.error, XERR_NONE);
    EXPECT_EQ(w.xs.resid, 0);
    EXPECT_EQ(slice(t.image, 200 * 512, 65536), data);
    std::cerr << "TEXT " << text << hosted::console_text();
}

}  // namespace
}  // namespace storagetest
