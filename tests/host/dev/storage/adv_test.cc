// The adv driver on the ASC chip model: the microcode loader and the attach that has no
// image, the EEPROM configuration, the PCI and ISA front ends, transfers through queue
// blocks and SG list blocks, CHECK CONDITION with the chip's own sense fetch, selection
// time-outs, DMA load failures, a chip with no free queues, time-outs with the abort and the
// bus reset, and what a hostile chip posts.
#include "tests/host/dev/storage/adv_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"
#include "fs/vfs/buf.h"

namespace storagetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using adv = adv_fixture;

constexpr const char* pci_tail = "adv0: interrupting at irq 10\nscsibus0 at adv0: 8 targets, 8 luns per target\n";

class adv_attached : public adv_fixture {
protected:
    void SetUp() override {
        adv_fixture::SetUp();
        chip.target(0).make_disk(1024);
        text = attach_pci();
        ASSERT_NE(sc, nullptr);
        ASSERT_THAT(text, HasSubstr("scsibus0 at adv0")) << text;
        p0 = periph(0);
    }
    // A request on target `t` that the chip takes and never ends (its target hangs).
    request& hung_tur(scsipi_periph* p) {
        chip.target(p->target).hang_in = tphase::status;
        request& r = run(p, {0, 0, 0, 0, 0, 0}, 0, 0);
        chip.target(p->target).hang_in.reset();
        return r;
    }
    std::string text;
    scsipi_periph* p0 = nullptr;
};

// ---- The microcode loader.

TEST_F(adv, microcode_loader_copies_sums_and_checks_the_image) {
    chip.base = 0xe400;
    chip.attach();
    struct {
        const char* name;
        int word_off;                      // the image word changed after the sum was taken
        uint32_t sum_delta;
        int want;
    } cases[] = {
        {"good image", -1, 0, 0},
        {"stored sum one off", -1, 1, 2},
        {"one image word off", 700, 0, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = asc_test_mcode();
        uint32_t sum = asc_word_sum(img) + c.sum_delta;
        if (c.word_off >= 0) ++img[size_t(c.word_off) * 2];
        chip.lram.fill(0x77);
        EXPECT_EQ(AscLoadMicroCode(I386_BUS_SPACE_IO, chip.base, img.data(), uint16_t(img.size()), sum), c.want);
        std::vector<uint8_t> loaded(chip.lram.begin(), chip.lram.begin() + long(img.size()));
        std::vector<uint8_t> want = img;
        uint16_t tail = 0;
        for (size_t i = 0x80; i + 1 < img.size(); i += 2) tail = uint16_t(tail + (img[i] | img[i + 1] << 8));
        want[0x32] = uint8_t(tail), want[0x33] = uint8_t(tail >> 8);
        want[0x34] = uint8_t(img.size()), want[0x35] = uint8_t(img.size() >> 8);
        EXPECT_EQ(loaded, want) << "the image, with its code sum and size stored over words 0x32 and 0x34";
        EXPECT_EQ(chip.lram[img.size()], 0x77) << "nothing past the image";
    }
}

TEST_F(adv, attach_without_microcode_or_with_a_bad_image_fails_cleanly) {
    struct {
        const char* name;
        bool empty;
        const char* line;
    } cases[] = {
        {"shipped image (empty)", true, "adv0: no microcode available, adapter not attached\n"},
        {"image one word off", false, "adv0: unable to load MicroCode\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        if (c.empty) {
            use_mcode({}, ASC_MCODE_SHIPPED_CHKSUM);
        } else {
            mcode[100] ^= 1;               // the stored sum is of the unchanged image
        }
        std::string text = attach_pci();
        EXPECT_THAT(text, HasSubstr(c.line));
        EXPECT_THAT(text, Not(HasSubstr("scsibus0")));
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_ih, nullptr) << "the interrupt is given back";
        EXPECT_EQ(nictest::isa_intr_on(chip.irq).handlers, 0);
        EXPECT_EQ(dma.mem_live, 0) << "the control area is freed";
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(chip.cfg_lsw & 0x20, 0) << "the chip's interrupt stays off";
        EXPECT_EQ(adv_bar_unmaps(), 1) << "the registers are unmapped";
    }
}

TEST_F(adv, attach_time_failures_are_clean_with_their_messages) {
    struct {
        const char* name;
        void (*spoil)(asc_model&);
        const char* line;
    } cases[] = {
        {"no signature at adv_init", [](asc_model& m) { m.signature_byte = 0xff; },
         "adv_init: failed to find signature\nadv_pci_attach: adv_init failed\n"},
        {"program counter that cannot be set", [](asc_model& m) { m.pc_stuck = true; },
         "adv0 -get: Couldn't get MicroCode Start address\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        c.spoil(chip);
        std::string text = attach_pci();
        EXPECT_THAT(text, HasSubstr(c.line));
        EXPECT_THAT(text, Not(HasSubstr("scsibus0")));
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_ih, nullptr);
        EXPECT_EQ(dma.mem_live, 0);
    }
    // A chip whose program counter does not take the start address fails the bring-up too.
    EXPECT_THAT(hosted::console_text(), HasSubstr("adv0: unable to initialize MicroCode\n"));
}

// ---- EEPROM and configuration.

TEST_F(adv, eeprom_checksum_failure_rewrites_the_block_with_a_good_sum) {
    struct {
        const char* name;
        void (*spoil)(std::array<uint16_t, 64>&);
    } cases[] = {
        {"one word off", [](std::array<uint16_t, 64>& e) { e[0x24] ^= 0x0100; }},
        {"blank (sum 0 counts as 0xaa55)", [](std::array<uint16_t, 64>& e) { e.fill(0); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        c.spoil(chip.eeprom);
        std::string text = attach_pci();
        EXPECT_THAT(text, HasSubstr("adv0 -get: EEPROM checksum error\n"));
        EXPECT_THAT(text, HasSubstr("scsibus0 at adv0")) << "the board runs all the same";
        std::array<uint16_t, 16> b = asc_eeprom_block(chip.eeprom);
        uint16_t sum = 0;
        for (int i = 0; i < 15; ++i) sum = uint16_t(sum + b[size_t(i)]);
        EXPECT_EQ(b[15], sum) << "the rewritten block carries its sum";
        EXPECT_EQ(b[6] & 0x0800, 0) << "the rewrite mark of byte 13 is cleared";
        EXPECT_GT(chip.eeprom_writes, 0);
    }
    // A good block is not written.
    next_case();
    (void)attach_pci();
    EXPECT_EQ(chip.eeprom_writes, 0);
    // An EEPROM that never takes a write is given up on; the board still attaches.
    next_case();
    chip.eeprom[0x24] ^= 1;
    chip.eeprom_stuck = true;
    EXPECT_THAT(attach_pci(), HasSubstr("scsibus0 at adv0"));
}

TEST_F(adv, eeprom_queue_counts_are_clamped_and_the_small_ram_limits_apply) {
    struct {
        const char* name;
        uint8_t total, tagged;
        bool ext_ram;
        uint16_t product;
        int version;
        int want_total, want_tagged;
    } cases[] = {
        {"250 and 2", 250, 2, true, PCI_PRODUCT_ADVSYS_1200B, 0x09, 240, 4},
        {"5 total", 5, 16, true, PCI_PRODUCT_ADVSYS_1200B, 0x09, 9, 9},
        {"no external RAM", 240, 32, false, PCI_PRODUCT_ADVSYS_1200B, 0x09, 20, 16},
        {"no external RAM, Ultra", 240, 32, false, PCI_PRODUCT_ADVSYS_ULTRA, 0x0a, 16, 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.eeprom = asc_eeprom_image(6, c.total, c.tagged);
        chip.external_ram = c.ext_ram;
        chip.version = uint8_t(c.version);
        (void)attach_pci(c.product, 2);
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->max_total_qng, c.want_total);
        EXPECT_EQ(sc->max_tag_qng[3], c.want_tagged);
        EXPECT_EQ(sc->chip_scsi_id, 6);
        EXPECT_EQ(sc->sc_channel.id, 6);
        EXPECT_EQ((chip.cfg_lsw >> 8) & 7, 6) << "the chip's own id";
        EXPECT_EQ(chip.word(0x34), 2302) << "the image's size stored";
        if (!c.ext_ram && c.product != PCI_PRODUCT_ADVSYS_ULTRA) {
            EXPECT_NE(chip.cfg_msw & 0x0800, 0);
        }
    }
}

TEST_F(adv, configuration_warnings_are_printed_by_value) {
    struct {
        const char* name;
        bool auto_config;
        int version;
        uint8_t disc, cmdq;
        const char* want;
    } cases[] = {
        {"increment switch", true, 0x09, 0xff, 0xff,
         "adv0 -get: I/O port increment switch enabled\nadv0 -set: I/O port increment switch enabled\n"},
        {"increment switch on a version 3 chip", true, 3, 0xff, 0xff, "adv0 -get: unknown warning 40\n"},
        {"queueing without disconnects", false, 0x09, 0x0f, 0xff,
         "adv0 -get: tag queuing enabled w/o disconnects\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.auto_config = c.auto_config;
        chip.version = uint8_t(c.version);
        chip.eeprom = asc_eeprom_image(7, 240, 32, 0xffff, 0xff, c.disc, c.cmdq);
        chip.eeprom[0] = 0x1234;           // differs from the chip's words
        chip.eeprom[0x2d] = asc_eeprom_image(7, 240, 32, 0xffff, 0xff, c.disc, c.cmdq)[0x2d] + 0x1234;
        EXPECT_THAT(attach_pci(), HasSubstr(c.want));
    }
}

// ---- PCI front end.

TEST_F(adv, pci_model_lines_by_product_and_revision) {
    struct {
        uint16_t product;
        int revision;
        const char* line;
    } cases[] = {
        {PCI_PRODUCT_ADVSYS_1200A, 2, ": AdvanSys ASC1200A SCSI adapter\n"},
        {PCI_PRODUCT_ADVSYS_1200B, 2, ": AdvanSys ASC1200B SCSI adapter\n"},
        {PCI_PRODUCT_ADVSYS_ULTRA, 2, ": AdvanSys ABP-9xxU SCSI adapter\n"},
        {PCI_PRODUCT_ADVSYS_ULTRA, 3, ": AdvanSys ABP-9xxUA SCSI adapter\n"},
        {PCI_PRODUCT_ADVSYS_ULTRA, 4, "\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        next_case();
        std::string text = attach_pci(c.product, c.revision);
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), std::string("adv0 (root)") + c.line) << text;
        EXPECT_THAT(text, HasSubstr(pci_tail)) << "a revision without a model line attaches all the same";
        EXPECT_EQ(pci_command() & 0x7, 0x7u);
        uint32_t latency = (pci_conf(PCI_BHLC_REG) >> 8) & 0xff;
        EXPECT_EQ(latency, c.product == PCI_PRODUCT_ADVSYS_ULTRA ? 0x20u : 0u);
    }
    pci_attach_args other{};
    other.pa_id = PCI_VENDOR_ADVSYS | 0x2300u << 16;
    EXPECT_EQ(adv_pci_match(nullptr, nullptr, &other), 0) << "the wide chips are not this driver's";
}

}  // namespace
}  // namespace storagetest
