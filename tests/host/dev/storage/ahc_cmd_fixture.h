// The ahc fixture brought up with four present targets holding disk images, for the tests
// of commands, interrupts, messages and recovery.
#pragma once

#include "tests/host/dev/storage/ahc_fixture.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"

namespace ahctest {

class ahc_cmd_base : public ahc_fixture {
protected:
    void up(bool queue_regs = true, uint32_t features = 0x4001, uint32_t chip_id = AHC_AIC7880 | AHC_PCI) {
        chip.queue_regs = queue_regs;
        std::string text = bring_up({.chip = chip_id, .features = features | (queue_regs ? AHC_QUEUE_REGS : 0u),
                                     .flags = AHC_PAGESCBS});
        ASSERT_EQ(init_result, 0) << text;
        for (int t = 0; t < 4; ++t) {
            chip.targets[t].present = true;
            chip.targets[t].image.resize(256 * 512);
            for (size_t i = 0; i < chip.targets[t].image.size(); ++i)
                chip.targets[t].image[i] = static_cast<uint8_t>(i * 7 + t);
        }
    }
    static std::vector<uint8_t> read10(uint32_t lba, uint16_t n) {
        return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                uint8_t(n >> 8), uint8_t(n), 0};
    }
    bool same_as_image(const request& r, int t, uint32_t lba) {
        return memcmp(r.data, chip.targets[t].image.data() + lba * 512, r.len) == 0;
    }
    // A command the target keeps (disconnected): pending with the driver.
    request& pending(scsipi_periph* p, uint32_t extra = 0) {
        chip.targets[p->target].disconnect = true;
        return run(p, read10(0, 1), 512, XFER_DATA_IN | extra);
    }
    // The tag of a request's SCB.
    uint8_t tag_of(const request& r) {
        for (int i = 0; i < sc->scb_data->numscbs; ++i)
            if (sc->scb_data->scbarray[i].xs == &r.xs && (sc->scb_data->scbarray[i].flags & SCB_ACTIVE)) return uint8_t(i);
        return 0xff;
    }
};

}  // namespace ahctest
