// The attached adw of adw_fixture.h, and the synthetic microcode images.
#include "tests/host/dev/storage/adw_fixture.h"

#include <map>

#include "arch/i386/intr.h"
#include "core/autoconf.h"
#include "dev/scsipi/scsiconf.h"

// Puts a modelled board behind the driver's normal autoconfiguration path. SetUp saves the
// microcode table and publishes the model through the_model, which the wrapped delay advances.
// attach readies the chip, its EEPROM and an image before config_root_found runs the driver, then
// returns the console text printed meanwhile. TearDown puts the table back and clears the_model,
// so each case needs the two calls paired.
cfdriver adw_cd = {nullptr, "adw", DV_DULL, 0};

namespace {
constexpr int16_t none[] = {-1};
constexpr int16_t at_board[] = {0, -1};
constexpr int any_loc[] = {LOC_ANY};
constexpr const char* const channel_locnames[] = {"channel", nullptr};
constexpr const char* const no_names[] = {nullptr};
storagetest::adw_model* the_model = nullptr;
adw_mcode shipped[3];
}  // namespace

// The parent lists hold row numbers ended by -1: at_board hangs the scsibus row under row 0, the
// adw row.
cfdata config_table[] = {
    {&adw_pci_ca, &adw_cd, 0, FSTATE_NOTFOUND, any_loc, 0, none, no_names},
    {&scsibus_ca, &scsibus_cd, 0, FSTATE_STAR, any_loc, 0, at_board, channel_locnames},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
};
const int16_t config_root_table[] = {0, -1};
void configure() {}
void cpu_device_register(device*, void*) {}
extern "C" {
uint32_t boot_flags;
}

// Waiting is the model's clock moving on.
extern "C" void __wrap__Z5delayj(uint32_t usec) {
    if (the_model != nullptr) the_model->advance(usec);
}

namespace storagetest {

// Words 5, 5, 5, 7 give a dictionary starting 5, 7, then the codes REPEAT 3 5 0 and index 1.
std::vector<uint8_t> adw_encode(const std::vector<uint16_t>& words) {
    size_t n = words.size();
    while (n > 0 && words[n - 1] == 0) --n;
    std::vector<uint16_t> dict;
    std::map<uint16_t, uint8_t> index;
    for (size_t i = 0; i < n && dict.size() < ADW_MCODE_DICT_WORDS; ++i)
        if (index.emplace(words[i], static_cast<uint8_t>(dict.size())).second) dict.push_back(words[i]);
    // The padding zeros are not entered in index, so a zero word that missed the dictionary is
    // coded as a literal.
    dict.resize(ADW_MCODE_DICT_WORDS, 0);
    std::vector<uint8_t> out;
    for (uint16_t w : dict) out.insert(out.end(), {uint8_t(w), uint8_t(w >> 8)});
    for (size_t i = 0; i < n;) {
        // The count is one byte, so a run of 300 splits into repeats of 255 and 45.
        size_t run = 1;
        while (i + run < n && words[i + run] == words[i] && run < 255) ++run;
        uint16_t w = words[i];
        if (run >= 3) {
            out.insert(out.end(), {ADW_MCODE_REPEAT, uint8_t(run), uint8_t(w), uint8_t(w >> 8)});
            i += run;
            continue;
        }
        auto it = index.find(w);
        if (it != index.end()) out.push_back(it->second);
        else out.insert(out.end(), {ADW_MCODE_LITERAL, uint8_t(w), uint8_t(w >> 8)});
        ++i;
    }
    return out;
}

adw_image adw_make_image(uint8_t chip) {
    adw_image im;
    // chip must be 1 to 3, as it indexes the size table.
    im.words.assign(adw_ram_size[chip - 1] / 2, 0);
    im.words[0x28 / 2] = 0x0400;
    im.words[0x2a / 2] = 0x0800;
    im.words[0x38 / 2] = 0x1997;
    im.words[0x3a / 2] = 0x0203;
    // Code: words the dictionary holds, runs, and more distinct words than it has room for.
    for (uint32_t i = 0x400 / 2; i < 0x800 / 2; ++i)
        im.words[i] = static_cast<uint16_t>((i % 16 < 4) ? 0xc0de : i * 0x9e37u + chip);
    for (uint32_t i = 0x900 / 2; i < 0x900 / 2 + 300; ++i) im.words[i] = 0x5aa5;   // a run longer than 255
    im.bytes = adw_encode(im.words);
    for (uint16_t w : im.words) im.sum += w;
    return im;
}

void adw_fixture::SetUp() {
    reset_world(&adw_cd, adw_model::base, adw_model::span);
    for (int i = 0; i < 3; ++i) shipped[i] = adw_mcode_images[i];
    sc = nullptr;
    fn_ = nullptr;
    before_attach = nullptr;
    chip.dma = &dma;
    chip.irq = adw_irq;
    the_model = &chip;
}

void adw_fixture::TearDown() {
    drop_world(sc != nullptr ? sc->sc_ih : nullptr);
    for (int i = 0; i < 3; ++i) adw_mcode_images[i] = shipped[i];
    the_model = nullptr;
}

std::string adw_fixture::attach(uint16_t product, bool with_image, uint32_t command, int function) {
    uint8_t type = adw_chip_of(product);
    chip.chip = type;
    bool blank = true;
    // An EEPROM left all zero counts as unfilled and gets the defaults.
    for (uint16_t w : chip.eeprom) blank = blank && w == 0;
    if (blank) chip.eeprom = adw_eeprom_image(type);
    // Needs chip.chip for the RAM size and clears the RAM, so it precedes before_attach.
    chip.attach();
    if (with_image) {
        image = adw_make_image(type);
        // The entry points into image.bytes, so image must not change until TearDown restores the
        // table.
        adw_mcode_images[type - 1] = image.mcode();
    }
    if (before_attach) before_attach();
    // The ID register has the product in its upper half: 0x2500 gives 0x250010cd.
    fn_ = &pci_adapter_board(pci, pa, &dma.tag, 6, 0x10cdu | uint32_t(product) << 16, 0x01000000u, adw_irq, true);
    fn_->regs[PCI_COMMAND_STATUS_REG / 4] = command;
    pa.pa_function = function;
    size_t start = mark();
    cold = 1;                              // the bus's probe stays queued
    sc = reinterpret_cast<adw_softc*>(config_root_found("adw", &pa));
    cold = 0;
    if (sc != nullptr) chan = &sc->sc_channel;
    return console_since(start);
}

}  // namespace storagetest
