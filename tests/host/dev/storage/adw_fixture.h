// An adw attached through its PCI front end to the wide chip model (adw_model.h) on a fake
// PCI function (pci_adapter.h), with a SCSI bus row below it and the transfer helpers of
// scsi_request.h on its channel. The shipped microcode images are empty; the fixture puts a
// synthetic image for the chip in their place (and the shipped table back afterwards).
// delay() is wrapped: it moves the model's clock instead of waiting.
//
//     chip.target(0).make_disk(512);
//     attach(0x2500);                            // an ASC-38C0800 board
//     request& r = read10(periph(0), 0, 128);
#pragma once

#include <functional>

#include "tests/host/dev/storage/adw_model.h"
#include "tests/host/dev/storage/pci_adapter.h"

#include "dev/storage/adwvar.h"

namespace storagetest {

constexpr int adw_irq = 11;

// A synthetic microcode image: what it expands to over the chip's whole RAM, its bytes and
// its expected sum. Code begins at 0x400 and ends at 0x800; date 0x1997, version 0x0203.
struct adw_image {
    std::vector<uint16_t> words;           // the reference: local RAM after the download
    std::vector<uint8_t> bytes;
    uint32_t sum = 0;
    adw_mcode mcode() const { return {bytes.data(), static_cast<uint32_t>(bytes.size()), sum}; }
};
adw_image adw_make_image(uint8_t chip);
// `words` as an image: a dictionary of the first distinct words, runs as repeat codes, the
// rest as literals; trailing zeros left to the loader's fill.
std::vector<uint8_t> adw_encode(const std::vector<uint16_t>& words);

// The chip type of each board.
constexpr uint8_t adw_chip_of(uint16_t product) { return product == 0x2300 ? 1 : product == 0x2500 ? 2 : 3; }

class adw_fixture : public pci_adapter_fixture {
protected:
    void SetUp() override;
    void TearDown() override;
    void next_case() {
        TearDown();
        fresh_dma();
        chip = adw_model{};
        SetUp();
    }
    // The board (product 0x2300, 0x2500 or 0x2700) at bus 0 device 6, function `function`,
    // its PCI command register reading `command` before attach, with an image for its chip
    // unless `with_image` is false; the console text. The EEPROM holds the chip's defaults
    // unless the test filled it.
    std::string attach(uint16_t product = 0x2300, bool with_image = true, uint32_t command = 0x47,
                       int function = 0);
    uint32_t pci_command() const { return fn_ != nullptr ? fn_->regs[PCI_COMMAND_STATUS_REG / 4] : 0; }

    adw_model chip;
    std::function<void()> before_attach;   // run once the model is in place (RAM, image)
    adw_softc* sc = nullptr;
    adw_image image;
    fake_function* fn_ = nullptr;
};

}  // namespace storagetest
