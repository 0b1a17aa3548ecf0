// A ti attached to the Tigon board model of ti_model.h through its attach routine, over the
// shared NIC test world of nic_fixture.h, with a synthetic firmware image the model accepts.
#pragma once

#include "tests/host/dev/nic/nic_fixture.h"
#include "tests/host/dev/nic/ti_model.h"

#include "dev/nic/if_tivar.h"

namespace titest {

using nictest::board_address;
using nictest::board_irq;
using nictest::ether;

struct ti_board {
    int generation = 2;
    uint16_t vendor = 0x12ae, product = 0x0001;   // fibre AceNIC
    bool linear = true;                    // the registers map linear
};

// A synthetic image for a generation: a few words of text (any non-zero first word starts
// the model's firmware) at the real addresses, the other segments small.
struct synthetic_firmware {
    std::vector<uint8_t> text, rodata, data;
    ti_firmware_image image{};
    explicit synthetic_firmware(uint32_t text_len = 64);
};

class ti_fixture : public nictest::nic_fixture {
protected:
    ti_fixture();
    void SetUp() override;
    void TearDown() override;

    void attach(const ti_board& b = {});
    // Attached with a firmware image installed, initialised and the firmware's event 1
    // handled: the interface runs.
    void attach_running(const ti_board& b = {});
    void ioctl_up();

    ti_model chip;
    ti_softc* sc = nullptr;
    bool chip_attached = false;
    synthetic_firmware fw;
    const ti_firmware_image* saved_fw[3] = {};
};

}  // namespace titest
