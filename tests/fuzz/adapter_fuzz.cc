// A SCSI host adapter under a hostile chip: the Initio adapter (iha) attached to its model,
// with a disk at target 0, and then every register read of the chip answerable by the input
// while the input issues reads, writes and small commands at any block and length, polled
// or by interrupt, runs the interrupt handler when the chip did not ask for it, and lets
// time pass so that time-outs fire. At the end the adapter's transfers and units are
// dropped as its tests drop them.
#include "tests/fuzz/fuzz_support.h"

#include "tests/host/dev/storage/iha_fixture.h"

#include "core/kern_clock.h"
#include "dev/scsipi/scsipi_all.h"
#include "dev/storage/ihavar.h"

namespace storagetest {
namespace {

class iha_run final : public iha_fixture {
public:
    void TestBody() override {}
    void go(FuzzedDataProvider& in);

private:
    void op(FuzzedDataProvider& in);
    scsipi_periph* p0 = nullptr;
};

void iha_run::op(FuzzedDataProvider& in) {
    uint32_t flags = in.ConsumeBool() ? XFER_POLL : 0;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
        (void)read10(p0, in.ConsumeIntegralInRange<uint32_t>(0, 600), in.ConsumeIntegralInRange<uint16_t>(0, 130), flags);
        break;
    case 1: {
        uint16_t blocks = in.ConsumeIntegralInRange<uint16_t>(0, 16);
        (void)write10(p0, in.ConsumeIntegralInRange<uint32_t>(0, 600), blocks, std::vector<uint8_t>(blocks * 512u, 0x5a), flags);
        break;
    }
    case 2: {
        static const uint8_t opcodes[] = {SCSI_TEST_UNIT_READY, SCSI_INQUIRY, SCSI_REQUEST_SENSE, SCSI_READ_CAPACITY,
                                          SCSI_MODE_SENSE_6};
        std::vector<uint8_t> cdb(in.ConsumeBool() ? 6 : 10, 0);
        cdb[0] = opcodes[in.ConsumeIntegralInRange<size_t>(0, std::size(opcodes) - 1)];
        for (size_t i = 1; i < cdb.size(); ++i) cdb[i] = in.ConsumeIntegral<uint8_t>();
        size_t len = in.ConsumeIntegralInRange<size_t>(0, 300);
        (void)adapter_requests::run(p0, cdb, len, (len != 0 ? XFER_DATA_IN : 0) | flags);
        break;
    }
    case 3: {
        spl_guard s(IPL_BIO);
        (void)iha_intr(sc);
        break;
    }
    case 4:
        ticks(in.ConsumeIntegralInRange<int>(1, 3 * hz));
        break;
    case 5:
        ticks(1);
        break;
    }
}

void iha_run::go(FuzzedDataProvider& in) {
    SetUp();
    fuzz::check_fixture("iha setup");
    chip.eeprom = iha_eeprom_image();
    chip.target(0).make_disk(512);
    std::string text;
    bool alive = fuzz::guarded("iha attach", [&] { text = attach(); });
    fuzz::check_fixture("iha attach");
    // An attach that stopped part-way (the model answers by itself here, so only when the
    // machine ran short) leaves no channel to send to.
    if (alive && sc != nullptr && chan != nullptr && chan->adapter != nullptr) {
        p0 = periph(0);
        fuzz::port_answers answers(in);
        for (int n = 0; n < 24 && in.remaining_bytes() > 0; ++n)
            if (!fuzz::guarded("iha", [&] { op(in); })) break;
    }
    // The chip answers by itself again: what is still queued finishes or times out.
    fuzz::guarded("iha drain", [&] { ticks(5 * hz); });
    fuzz::guarded("iha teardown", [&] { TearDown(); });
    // The fixture drops the driver without detaching it: its device record goes here, so
    // that kernel memory does not run out over a long run.
    fuzz::free_devices();
    hosted::console_clear();
    fuzz::check_fixture("iha");
}

}  // namespace
}  // namespace storagetest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::init_machine();
    FuzzedDataProvider in(data, size);
    auto r = std::make_unique<storagetest::iha_run>();
    r->go(in);
    return 0;
}
