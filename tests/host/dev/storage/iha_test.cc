// The iha core on the Initio chip model: the EEPROM and attach through the PCI front end,
// transfers by DMA with scatter/gather, the automatic REQUEST SENSE, selection time-outs,
// disconnection and reselection, padding, time-outs that reset the bus before the SCB ends,
// wide and synchronous negotiation, and what hostile targets and chips do.
#include "tests/host/dev/storage/iha_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"

namespace storagetest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using iha = iha_fixture;

class iha_attached : public iha_fixture {
protected:
    void SetUp() override {
        iha_fixture::SetUp();
        chip.eeprom = iha_eeprom_image();
        chip.target(0).make_disk(512);
        text = attach();
        ASSERT_NE(sc, nullptr) << text;
        p0 = periph(0);
    }
    std::string text;
    scsipi_periph* p0 = nullptr;
};

TEST_F(iha_attached, read_and_write_of_64k_by_dma) {
    scsi_target& t = chip.target(0);
    t.sdtr = sync_answer{25, 8};
    t.reject_wdtr = false;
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
    std::cerr << "TEXT:" << text << hosted::console_text();
}

}  // namespace
}  // namespace storagetest
