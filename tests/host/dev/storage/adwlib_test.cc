// The wide library's start-up half on the chip model: the EEPROM with its checksum and the
// configuration drawn from it, the microcode expansion and its refusals, chip start-up on the
// three chips, the cable checks, and the start-up failures that leave a board unattached.
#include "tests/host/dev/storage/adw_fixture.h"

#include <algorithm>

#include "core/lib/libkern.h"

namespace storagetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using adwlib = adw_fixture;

// Tests here set up the chip model (EEPROM words, RAM, configuration registers, or a DMA operation
// told to fail), let attach() run the driver against it, and compare the console text, the softc
// in sc and what the model recorded. Table-driven attach tests call next_case() first, so a row's
// settings belong after that call and before attach(). A changed EEPROM word needs
// adw_eeprom_fix_sum() unless the test wants the defaults written. The bare_chip tests skip
// attach() and hand their own images to adwlib_load_microcode(), checking its result, the RAM
// contents and the number of RAM writes.
constexpr uint16_t products[] = {0x2300, 0x2500, 0x2700};

// ---- EEPROM.

TEST_F(adwlib, bad_eeprom_checksum_writes_the_chips_defaults_keeping_the_serial_number) {
    for (uint16_t product : products) {
        SCOPED_TRACE(product);
        next_case();
        uint8_t type = adw_chip_of(product);
        chip.eeprom = adw_eeprom_image(type);
        chip.eeprom[3] = 0x00ff;           // changed words, and a checksum that no longer fits
        chip.eeprom[15] = 0x0808;
        chip.eeprom[22] = 0x4142;
        // These three words hold the serial number, the part that has to outlive the rewrite; the
        // other changed words must return to their defaults.
        chip.eeprom[18] = 0x1111, chip.eeprom[19] = 0x2222, chip.eeprom[20] = 0x3333;
        std::string text = attach(product);
        EXPECT_THAT(text, HasSubstr("adw0: Bad checksum found. Setting default values\n"));
        ASSERT_NE(sc, nullptr);
        // The sum is taken over words 0-20 as the chip now holds them, because the kept serial
        // number makes it differ from a total of the defaults table. Words 18, 19 and 20 must read
        // 0x1111 times 1, 2 and 3, word 21 must equal the 16-bit sum, and words 22-29 are compared
        // with the table again.
        uint16_t sum = 0;
        for (int w = 0; w < 30; ++w) {
            uint16_t want = w >= 18 && w <= 20 ? uint16_t(0x1111 * (w - 17)) : adw_eeprom_defaults[type - 1][w];
            if (w == 21) want = sum;
            EXPECT_EQ(chip.eeprom[w], want) << "word " << w;
            if (w < 21) sum = static_cast<uint16_t>(sum + chip.eeprom[w]);
        }
        // Words 0-29 are written once apiece; a second pass or a write beyond word 29 would raise
        // the count.
        EXPECT_EQ(chip.eeprom_writes, 30);
        // 21 words at 100,000 microseconds make 2,100,000 on the model's clock.
        EXPECT_GE(chip.now_us, 2100000u) << "each of words 0-20 is given 100 ms";
        EXPECT_EQ(sc->wdtr_able, 0xffff) << "the defaults are what the adapter runs with";
        EXPECT_EQ(sc->max_host_qng, 253);
        EXPECT_EQ(sc->max_dvc_qng, 63);
        EXPECT_EQ(sc->serial1, 0x1111);
    }
    // A good checksum writes nothing.
    next_case();
    std::string text = attach(0x2300);
    EXPECT_THAT(text, Not(HasSubstr("Bad checksum")));
    EXPECT_EQ(chip.eeprom_writes, 0);
}

TEST_F(adwlib, second_function_of_an_asc38c1600_takes_its_half_of_the_defaults) {
    // Word 0 shows which defaults were written: function 0 gets 0x4000, while for function 1 the
    // result follows bit 0 of the GPIO input, 0x0000 when clear and 0x0800 when set.
    struct {
        int function;
        uint8_t gpio;
        uint16_t word0;
    } cases[] = {{0, 0, 0x4000}, {1, 0, 0x0000}, {1, 1, 0x0800}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.function * 10 + c.gpio);
        next_case();
        chip.eeprom = adw_eeprom_image(3);
        // One flipped bit in the stored checksum is enough to make the driver write defaults, with
        // the other words still intact.
        chip.eeprom[21] ^= 1;
        chip.gpio_in = c.gpio;
        (void)attach(0x2700, true, 0x47, c.function);
        EXPECT_EQ(chip.eeprom[0], c.word0);
    }
}

TEST_F(adwlib, configuration_drawn_from_the_eeprom) {
    // Word 15 carries the per-device limit in its high byte and the host limit in its low byte.
    // 0x6414 is 100 per device and 20 for the host, and the device limit then drops to 20 because
    // it cannot exceed the host's. 0x0205 asks for 2 and 5, which are raised to 4 and 16. A host
    // value of 0 or 254 ends at 253, and 200 per device ends at 63.
    struct {
        const char* name;
        uint16_t product;
        int word;
        // A speed word has a nibble per target, and a nonzero nibble enables synchronous transfer:
        // 0x0404 has nibbles 0 and 2 set, so the low bits of sdtr_able become 0x5. Word 9 yields
        // its low nibble as the id, 0x0a3c giving 0x0c, and word 10 does not let its high byte
        // into the wait, 0x1205 giving 5. In word 11 the wide LVD boards take the high byte for
        // LVD and the low byte for single-ended.
        uint16_t value;
        // The checks are lambdas without captures, since a plain function pointer can hold nothing
        // else; they reach the board through the argument.
        void (*check)(adw_softc*);
    } cases[] = {
        {"no host limit, 200 per device", 0x2300, 15, 0xc800,
         [](adw_softc* s) { EXPECT_EQ(s->max_host_qng, 253); EXPECT_EQ(s->max_dvc_qng, 63); }},
        {"100 per device, 20 host commands", 0x2300, 15, 0x6414,
         [](adw_softc* s) { EXPECT_EQ(s->max_host_qng, 20); EXPECT_EQ(s->max_dvc_qng, 20); }},
        {"small limits raised", 0x2300, 15, 0x0205,
         [](adw_softc* s) { EXPECT_EQ(s->max_host_qng, 16); EXPECT_EQ(s->max_dvc_qng, 4); }},
        {"host limit 254", 0x2500, 15, 0x20fe,
         [](adw_softc* s) { EXPECT_EQ(s->max_host_qng, 253); EXPECT_EQ(s->max_dvc_qng, 32); }},
        {"speed word 1 of 0x0404", 0x2500, 4, 0x0404,
         [](adw_softc* s) { EXPECT_EQ(s->sdtr_able & 0xf, 0x5); EXPECT_EQ(s->sdtr_speed1, 0x0404); }},
        {"ASC-3550 synchronous and Ultra words", 0x2300, 4, 0x00f0,
         [](adw_softc* s) { EXPECT_EQ(s->sdtr_able, 0x00f0); EXPECT_EQ(s->ultra_able, 0xffff); }},
        {"own id from the low nibble", 0x2300, 9, 0x0a3c,
         [](adw_softc* s) { EXPECT_EQ(s->chip_scsi_id, 0x0c); EXPECT_EQ(s->sc_channel.id, 0x0c); }},
        {"reset wait", 0x2700, 10, 0x1205, [](adw_softc* s) { EXPECT_EQ(s->scsi_reset_wait, 5); }},
        {"ASC-3550 termination 2", 0x2300, 11, 0x0002, [](adw_softc* s) { EXPECT_EQ(s->termination, 0x60); }},
        {"ASC-3550 termination 3", 0x2300, 11, 0x0003, [](adw_softc* s) { EXPECT_EQ(s->termination, 0x70); }},
        {"LVD 3, single-ended 2", 0x2500, 11, 0x0302, [](adw_softc* s) { EXPECT_EQ(s->termination, 0xe0); }},
        {"LVD 2, single-ended 1", 0x2700, 11, 0x0201, [](adw_softc* s) { EXPECT_EQ(s->termination, 0x80); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.eeprom = adw_eeprom_image(adw_chip_of(c.product));
        chip.eeprom[c.word] = c.value;
        // Without a matching checksum the driver would write its defaults over the word under
        // test, and the row would check those instead.
        adw_eeprom_fix_sum(chip.eeprom);
        std::string text = attach(c.product);
        ASSERT_NE(sc, nullptr);
        // Catches both the checksum message and the termination message, which start with the same
        // word.
        EXPECT_THAT(text, Not(HasSubstr("Bad")));
        c.check(sc);
    }
}

// The bad value sits in the low byte for the first two boards and in the high byte for the third
// (0x0700), so both halves of word 11 are covered. The checksum is made to fit, which leaves the
// termination check as the source of the message.
TEST_F(adwlib, bad_termination_value_falls_back_to_automatic_with_its_message) {
    struct {
        uint16_t product, word11;
    } cases[] = {{0x2300, 0x0004}, {0x2500, 0x0005}, {0x2700, 0x0700}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.word11);
        next_case();
        chip.eeprom = adw_eeprom_image(adw_chip_of(c.product));
        chip.eeprom[11] = c.word11;
        adw_eeprom_fix_sum(chip.eeprom);
        std::string text = attach(c.product);
        EXPECT_THAT(text, HasSubstr("adw0: Bad bus termination setting.Using automatic termination.\n"));
        ASSERT_NE(sc, nullptr);
        // Zero stands for automatic termination, the same value a word 11 of 0 leads to.
        EXPECT_EQ(sc->termination, 0);
    }
}

// ---- Microcode.

struct bare_chip : adw_fixture {
    // Port records from the fixture's own set-up are dropped here, so counting starts from
    // nothing. A test must attach the chip itself before it loads an image.
    void SetUp() override {
        adw_fixture::SetUp();
        hosted::ports_reset();
    }
    // Writes to the RAM data register since the last call.
    size_t ram_writes() {
        size_t n = 0;
        for (const auto& w : hosted::port_writes()) n += w.port == adw_model::base + 6;
        hosted::ports_reset();
        chip.attach();
        return n;
    }
};

TEST_F(bare_chip, synthetic_images_expand_to_their_reference) {
    for (uint8_t type : {1, 2, 3}) {
        SCOPED_TRACE(int(type));
        chip = adw_model{};
        chip.chip = type;
        chip.attach();
        adw_image im = adw_make_image(type);
        // The stream uses all three kinds of code.
        std::vector<uint8_t> stream(im.bytes.begin() + ADW_MCODE_DICT_BYTES, im.bytes.end());
        EXPECT_NE(std::find(stream.begin(), stream.end(), ADW_MCODE_REPEAT), stream.end());
        EXPECT_NE(std::find(stream.begin(), stream.end(), ADW_MCODE_LITERAL), stream.end());
        EXPECT_NE(std::find(stream.begin(), stream.end(), 0), stream.end());
        // A word the loader failed to reach would read back as 0x7777 and break the comparison
        // with the reference.
        std::fill(chip.ram.begin(), chip.ram.end(), 0x77);   // stale RAM is overwritten, up to its end
        EXPECT_EQ(adwlib_load_microcode(I386_BUS_SPACE_IO, adw_model::base, im.mcode(), adw_ram_size[type - 1]), 0);
        std::vector<uint16_t> got(chip.ram.size() / 2);
        // ram_word() takes a byte address, hence twice the word index.
        for (size_t i = 0; i < got.size(); ++i) got[i] = chip.ram_word(2 * i);
        EXPECT_EQ(got, im.words);
    }
}

TEST_F(bare_chip, hostile_images_are_refused_without_writing_past_ram) {
    chip.chip = 1;
    chip.attach();
    // Sizes are in bytes for the loader and in 16-bit words for the expansion, two bytes to a
    // word.
    const uint32_t ram = adw_ram_size[0], words = ram / 2;
    // Builds an image from a constant dictionary and the given stream. Nothing follows the stream,
    // so a code that lacks its operands runs into the end of the vector.
    auto with_stream = [](std::vector<uint8_t> stream) {
        std::vector<uint8_t> b(ADW_MCODE_DICT_BYTES, 0x11);
        b.insert(b.end(), stream.begin(), stream.end());
        return b;
    };
    std::vector<uint8_t> too_long;
    // A repeat code is four bytes: 0xff, a count, then the word with its low byte first, here 255
    // copies of 0x1234. The extra code after the division guarantees an overrun: for a RAM of 1000
    // words, 1000 / 255 + 1 is 4 codes, or 1020 words.
    for (uint32_t i = 0; i < words / 255 + 1; ++i) too_long.insert(too_long.end(), {0xff, 255, 0x34, 0x12});
    adw_image good = adw_make_image(1);
    // The sums are those of what a loader ignoring the bounds would have written, so only
    // the bounds checks refuse these images; the ones cut short sit at the end of their
    // buffers, where the sanitizer sees any read past them.
    auto naive_sum = [&](const std::vector<uint8_t>& b, uint32_t dict_words) {
        uint32_t sum = 0, n = 0;
        auto w = [&](size_t i) { return static_cast<uint32_t>(b[2 * i] | b[2 * i + 1] << 8); };
        // Counting stops at the RAM's word count, as does the repeat loop inside. For the
        // oversized image the sum therefore covers just the words that fit, and a loader that
        // merely clipped the expansion would find it correct.
        for (size_t i = ADW_MCODE_DICT_BYTES; i < b.size() && n < words;) {
            if (b[i] == 0xff && i + 3 < b.size()) {
                for (uint32_t k = 0; k < b[i + 1] && n < words; ++k, ++n) sum += b[i + 2] | b[i + 3] << 8;
                i += 4;
            } else if (b[i] == 0xfe && i + 2 < b.size()) {
                // A literal is three bytes, 0xfe and one word with its low byte first, and adds a
                // single word to the output.
                sum += b[i + 1] | b[i + 2] << 8, ++n, i += 3;
            } else if (b[i] < dict_words) {
                sum += w(b[i]), ++n, ++i;
            } else {
                ++i;
            }
        }
        return sum;
    };
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool stops_early;                  // refused before local RAM is filled
    } cases[] = {
        {"dictionary code 253", with_stream({0, 1, 253, 2}), true},
        {"repeat code cut short", with_stream({0, 0xff, 4, 0x12}), true},
        {"literal code cut short", with_stream({0, 0xfe, 0x12}), true},
        {"expansion larger than the RAM", with_stream(too_long), false},
        {"sum one off", good.bytes, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The intact image is the one row whose sum is wrong on purpose; the others receive a sum
        // that cannot be the reason for their refusal.
        uint32_t sum = c.bytes == good.bytes ? good.sum + 1 : naive_sum(c.bytes, 256);
        adw_mcode mc{c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), sum};
        // All refusals share one error code, so the write count below is what tells an early stop
        // from a failure found at the end.
        EXPECT_EQ(adwlib_load_microcode(I386_BUS_SPACE_IO, adw_model::base, mc, ram), ADW_ERR_MCODE_CHKSUM);
        size_t writes = ram_writes();
        // A broken code must stop the load before RAM is full. The oversized image fills RAM
        // exactly and goes no further, and the image with the wrong sum is refused after all its
        // words are in.
        if (c.stops_early) EXPECT_LT(writes, words);
        else EXPECT_EQ(writes, words);
    }
    // No image at all, or a dictionary without a stream.
    std::vector<uint8_t> dict_only(ADW_MCODE_DICT_BYTES, 0);
    // The expected sum is 0, which an expansion of no words would meet, so the refusal has to come
    // from the missing stream. It must also come before the first write to RAM.
    for (adw_mcode mc : {adw_mcode{nullptr, 0, 0}, adw_mcode{dict_only.data(), uint32_t(dict_only.size()), 0}}) {
        EXPECT_EQ(adwlib_load_microcode(I386_BUS_SPACE_IO, adw_model::base, mc, ram), ADW_ERR_MCODE_CHKSUM);
        EXPECT_EQ(ram_writes(), 0u);
    }
}

// ---- Start-up.

TEST_F(adwlib, start_up_programs_each_chip_and_runs_the_microcode) {
    struct {
        uint16_t product;
        uint8_t dma_cfg, mem_cfg;
        bool cfg1_bit14;
    } cases[] = {{0x2300, 0x0f, 0x48, false}, {0x2500, 0xd3, 0x4c, true}, {0x2700, 0x53, 0x50, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.product);
        next_case();
        uint8_t type = adw_chip_of(c.product);
        chip.eeprom = adw_eeprom_image(type);
        // Own id 6, expected further down as the bit mask 1 << 6 in RAM word 0xb2.
        chip.eeprom[9] = 0x0006;
        adw_eeprom_fix_sum(chip.eeprom);
        // The RAM takes the size that belongs to this chip type, since the three types have their
        // own entries in adw_ram_size.
        chip.ram.assign(adw_ram_size[type - 1], 0);
        std::string text = attach(c.product);
        ASSERT_NE(sc, nullptr) << text;
        EXPECT_TRUE(chip.running);
        EXPECT_TRUE(chip.code_sum_ok) << "code checksum at 0x2C and the program counter at the code";
        EXPECT_EQ(chip.dma_cfg, c.dma_cfg);
        EXPECT_EQ(chip.ram_word(0xb0), c.mem_cfg);
        EXPECT_EQ((chip.cfg1 & 0x4000) != 0, c.cfg1_bit14);
        EXPECT_EQ(chip.intr_enables, 0x81);
        EXPECT_EQ(chip.ram[0x9a], type);
        EXPECT_EQ(chip.ram_word(0xac), 0x2456);
        EXPECT_EQ(chip.ram_word(0xb2), 1 << 6);
        EXPECT_EQ(chip.ram_word(0xa2), 0xffff) << "disconnect targets";
        EXPECT_EQ(sc->mcode_date, 0x1997);
        EXPECT_EQ(sc->mcode_version, 0x0203);
        // The two queue stoppers: the top two carriers.
        uint32_t area = sc->sc_dmamap_carrier->dm_segs[0].ds_addr;
        // The microcode reads each queue pointer as a 32-bit bus address stored in two RAM words,
        // low half first.
        uint32_t icq = chip.ram_word(0x160) | uint32_t(chip.ram_word(0x162)) << 16;
        uint32_t irq = chip.ram_word(0x164) | uint32_t(chip.ram_word(0x166)) << 16;
        // Carriers are 16 bytes, so number 252 lies 4032 bytes into the area and number 251 lies
        // 4016 bytes in. Swapping the two queues would fail here.
        EXPECT_EQ(icq, area + 252 * 16);
        EXPECT_EQ(irq, area + 251 * 16);
        // The third chip type is also told the first carrier through its doorbell; on the other
        // two the register must stay untouched.
        EXPECT_EQ(chip.doorbell, type == 3 ? icq : 0u);
        EXPECT_EQ(sc->carr_pending_cnt, 0u);
        if (type == 1) {
            EXPECT_EQ(chip.ram_word(0x90), 0x3333) << "Ultra targets at speed 3";
        } else {
            // Four targets share this word at one nibble each, so a uniform speed shows as the
            // same digit four times.
            EXPECT_EQ(chip.ram_word(0x96), type == 2 ? 0x4444 : 0x5555);
        }
        // The BIOS control 0xFFE7 asks for a bus reset at start; no BIOS signature, so it is done.
        EXPECT_EQ(chip.idle_cmds, (std::vector<uint16_t>{0x20, 0x40}));
        EXPECT_GE(chip.now_us, 3000000u) << "the reset wait of 3 s";
        EXPECT_EQ(chip.ram_word(0x122) & 2, 0) << "BIOS control 0x2000 keeps bit 1 clear";
    }
}

TEST_F(adwlib, bios_area_survives_the_download_and_a_bios_keeps_its_negotiation) {
    for (uint16_t product : {uint16_t(0x2300), uint16_t(0x2500)}) {
        SCOPED_TRACE(product);
        next_case();
        // The hook plants the values in RAM ahead of the driver's start, as a BIOS would have left
        // them. It is set after next_case() so that it acts on the fresh model.
        before_attach = [this] {
            chip.set_ram_word(0x58, 0x55aa);   // a BIOS ran: version 3.2
            chip.set_ram_word(0x5a, 0x3200);
            chip.set_ram_word(0x44, 0xbeef);
            chip.set_ram_word(0x9c, 0x00f0);   // what it negotiated
            chip.set_ram_word(0x9e, 0x000f);
            chip.set_ram_word(0xa0, 0x0101);
            chip.ram[0xd3] = 9;
        };
        std::string text = attach(product);
        ASSERT_NE(sc, nullptr) << text;
        // The download overwrites RAM up to its end, so these words survive only if start-up saves
        // them beforehand and puts them back.
        EXPECT_EQ(chip.ram_word(0x44), 0xbeef);
        EXPECT_EQ(chip.ram_word(0x58), 0x55aa);
        EXPECT_TRUE(chip.idle_cmds.empty()) << "no bus reset after a BIOS";
        // Without the signature, start-up would fill these from the EEPROM configuration; with it,
        // the negotiated values must win.
        EXPECT_EQ(chip.ram_word(0x9c), 0x00f0);
        EXPECT_EQ(chip.ram_word(0x9e), 0x000f);
        EXPECT_EQ(chip.ram_word(0xa0), 0x0101);
        EXPECT_EQ(chip.ram[0xd3], 9);
    }
}

TEST_F(adwlib, start_up_failures_leave_the_board_unattached_and_released) {
    struct {
        const char* name;
        uint16_t product;
        // Takes both the model and the image, because a failure may come from the chip's registers
        // or self-test results or from the microcode sum.
        void (*spoil)(adw_model&, adw_image&);
        const char* line;
    } cases[] = {
        {"pre-test", 0x2500, [](adw_model& m, adw_image&) { m.bist_pre = 0x05; }, "adw0: BIST pre-test error\n"},
        {"RAM test", 0x2700, [](adw_model& m, adw_image&) { m.bist_ram = 0x00; }, "adw0: BIST RAM test error\n"},
        {"microcode sum", 0x2300, [](adw_model&, adw_image& im) { im.sum += 1; }, "adw0: Microcode checksum error\n"},
        {"connectors", 0x2300, [](adw_model& m, adw_image&) { m.cfg1 = 0x0008; },
         "adw0: All three connectors are in use\n"},
        {"reversed cable", 0x2500, [](adw_model& m, adw_image&) { m.scsi_ctrl = 0x3f07; }, "adw0: Cable is reversed\n"},
        {"HVD device", 0x2700, [](adw_model& m, adw_image&) { m.cfg1 |= 0x1000; },
         "adw0: HVD attached to LVD connector\n"},
        {"single-ended device", 0x2300, [](adw_model& m, adw_image&) { m.cfg1 = 0x010f; },
         "adw0: single-ended device is attached to one of the connectors\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        uint8_t type = adw_chip_of(c.product);
        chip.chip = type;
        // The table entry set below points into this image's bytes, so the image has to stay alive
        // until attach() returns.
        adw_image im = adw_make_image(type);
        c.spoil(chip, im);
        std::string text;
        {
            // The image is spoilt before attach puts it in place.
            adw_mcode_images[type - 1] = im.mcode();
            // The false argument keeps attach() from installing its own image over the spoilt one.
            text = attach(c.product, false);
        }
        EXPECT_THAT(text, HasSubstr(c.line));
        EXPECT_THAT(text, Not(HasSubstr("scsibus0")));
        EXPECT_FALSE(chip.running);
        // A failed attach leaves the softc in place, so the null interrupt handle, not a missing
        // sc, shows that the board was given up.
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_ih, nullptr) << "interrupt given back";
        // Exactly one unmap: zero would be a leak, two a double release.
        EXPECT_EQ(pci_bar_unmaps(), 1);
        EXPECT_EQ(dma.mem_live, 0);
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(dma.mem_mapped, 0);
    }
}

TEST_F(adwlib, memory_failures_at_attach_release_what_was_taken) {
    struct {
        const char* name;
        // Selects which DMA operation fails; nth counts calls to that operation from 1.
        int nictest::dma_model::*op;
        // Map creation runs in a fixed order: call 1 is the control map, calls 2-64 are the 63
        // CCBs, and call 65 is the carriers. Failing call 12 therefore hits the eleventh CCB and
        // leaves 10 usable.
        int nth;
        const char* line;
        // Running short of CCBs is the one failure in the table that still attaches, with fewer
        // openings.
        bool attached = false;
    } cases[] = {
        {"control alloc", &nictest::dma_model::fail_alloc, 1, "adw0: unable to allocate control structures, error = 12\n"},
        {"control map", &nictest::dma_model::fail_map, 1, "adw0: unable to map control structures, error = 12\n"},
        {"control create", &nictest::dma_model::fail_create, 1, "adw0: unable to create control DMA map, error = 12\n"},
        {"control load", &nictest::dma_model::fail_load, 1, "adw0: unable to load control DMA map, error = 12\n"},
        {"first CCB", &nictest::dma_model::fail_create, 2,
         "adw0: unable to create CCB DMA map, error = 12\nadw0: unable to initialize ccb, error = 12\n"
         "adw0: unable to create Control Blocks\n"},
        {"eleventh CCB", &nictest::dma_model::fail_create, 12, "adw0: WARNING: only 10 of 63 Control Blocks created\n",
         true},
        {"carrier alloc", &nictest::dma_model::fail_alloc, 2, "adw0: unable to allocate carrier structures, error = 12\n"},
        {"carrier map", &nictest::dma_model::fail_map, 2, "adw0: unable to map carrier structures, error = 12\n"},
        {"carrier create", &nictest::dma_model::fail_create, 65, "adw0: unable to create carriers DMA map, error = 12\n"},
        {"carrier load", &nictest::dma_model::fail_load, 2, "adw0: unable to load carriers DMA map, error = 12\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        dma.*c.op = c.nth;
        dma.fail_error = 12;
        std::string text = attach(0x2300);
        EXPECT_THAT(text, HasSubstr(c.line));
        ASSERT_NE(sc, nullptr);
        if (c.attached) {
            EXPECT_THAT(text, HasSubstr("scsibus0"));
            EXPECT_EQ(sc->sc_adapter.openings, 10);
            // An attached board keeps its mappings and interrupt, so the release checks do not
            // apply to it.
            continue;
        }
        EXPECT_THAT(text, Not(HasSubstr("scsibus0")));
        EXPECT_FALSE(chip.running);
        EXPECT_EQ(sc->sc_ih, nullptr);
        EXPECT_EQ(pci_bar_unmaps(), 1);
        EXPECT_EQ(dma.mem_live, 0);
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(dma.mem_mapped, 0);
    }
}

TEST_F(adwlib, board_without_microcode_or_signature_is_not_attached) {
    for (uint16_t product : products) {
        SCOPED_TRACE(product);
        next_case();
        // Passing false leaves no image in place, which is the condition under test.
        std::string text = attach(product, false);
        EXPECT_THAT(text, HasSubstr("adw0: no microcode available, adapter not attached\n"));
        EXPECT_THAT(text, Not(HasSubstr("scsibus0")));
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_ih, nullptr);
        EXPECT_EQ(pci_bar_unmaps(), 1);
        EXPECT_EQ(dma.mem_live, 0);
        EXPECT_FALSE(chip.running);
    }
    // The signature has two parts, a byte and a word, and a mismatch in either one must stop the
    // driver before it establishes an interrupt.
    for (int which = 0; which < 2; ++which) {
        next_case();
        if (which == 0) chip.sig_byte = 0xff;
        else chip.sig_word = 0xffff;
        std::string text = attach(0x2300);
        EXPECT_THAT(text, HasSubstr("adw_init: adw_find_signature failed\nadw0: adw_init failed\n"));
        EXPECT_THAT(text, Not(HasSubstr("interrupting")));
        EXPECT_EQ(pci_bar_unmaps(), 1);
        EXPECT_EQ(chip.chip_resets, 0) << "a chip that is not ours is not touched";
    }
}

TEST_F(adwlib, cable_checks_set_termination) {
    struct {
        const char* name;
        uint16_t product;
        uint16_t cfg1;
        uint16_t word11;
        // The low nibble of RAM word 0xae repeats the cable bits of cfg1, and the upper bits carry
        // the termination settled on. With cables 0xF the automatic choice gives 0x4f, while a
        // word 11 of 2 gives 0x5f: the manual setting overrides what the cables suggest.
        uint16_t want_ae;
    } cases[] = {
        // ASC-3550: cable bits 6 give manual control with both terminators off.
        {"3550 automatic, cables 0x6", 0x2300, 0x0006, 0, 0x0076},
        {"3550 automatic, cables 0x5", 0x2300, 0x0005, 0, 0x0055},
        {"3550 automatic, cables 0xF", 0x2300, 0x000f, 0, 0x004f},
        {"3550 manual, high on", 0x2300, 0x000f, 2, 0x005f},
        {"38C0800 automatic", 0x2500, 0x000f, 0, 0x000f},
        {"38C0800 automatic, no SE cable", 0x2500, 0x000c, 0, 0x001c},
        {"38C0800 LVD off", 0x2500, 0x0003, 0x0100, 0x00c3},
        {"38C1600 automatic", 0x2700, 0x000f, 0, 0x000f},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        // Has to be in place before attach(), which reads the cable bits while starting the chip.
        chip.cfg1 = c.cfg1;
        chip.eeprom = adw_eeprom_image(adw_chip_of(c.product));
        chip.eeprom[11] = c.word11;
        adw_eeprom_fix_sum(chip.eeprom);
        std::string text = attach(c.product);
        ASSERT_NE(sc, nullptr) << text;
        EXPECT_EQ(chip.ram_word(0xae), c.want_ae);
    }
}

}  // namespace
}  // namespace storagetest
