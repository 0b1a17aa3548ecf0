// The adv driver on the ASC chip model: the microcode loader and the attach that has no
// image, the EEPROM configuration, the PCI and ISA front ends, transfers through queue
// blocks and SG list blocks, CHECK CONDITION with the chip's own sense fetch, selection
// time-outs, DMA load failures, a chip with no free queues, time-outs with the abort and the
// bus reset, and what a hostile chip posts.
#include "tests/host/dev/storage/adv_fixture.h"

#include <sstream>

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

// Drives the adapter driver from attach to error recovery against a scripted chip, comparing
// console text, driver counters and the chip's own memory. Table-driven tests rebuild the fixture
// with next_case, then spoil or configure the fresh chip, then attach; settings made before
// next_case would be lost. Transfer tests start from an attached board with a disk at target 0 and
// submit requests through its channel. Held commands and clock ticks bring on time-outs, and
// raised interrupt levels let a test act before the completion service runs.
constexpr const char* pci_tail = "adv0: interrupting at irq 10\nscsibus0 at adv0: 8 targets, 8 luns per target\n";

// Starts each test with the board attached over PCI and 1024 blocks at target 0. The disk is made
// before the attach, and the assertions stop a test whose board did not come up, since p0 and sc
// would be of no use to it.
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
        // The hang is lifted as soon as the command has been taken, so this one stays in chip.held
        // while later commands to the same target complete normally.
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
    // The loader is called directly here, with no driver attached. Both bad-sum cases return 2,
    // yet the memory comparison below applies to them too: the image is copied in full before the
    // sum decides the result.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = asc_test_mcode();
        uint32_t sum = asc_word_sum(img) + c.sum_delta;
        // Word 700 starts at byte 1400, so its low byte is the one that changes, after the sum was
        // taken.
        if (c.word_off >= 0) ++img[size_t(c.word_off) * 2];
        // A known filler makes a write past the image's end visible, since the byte right after it
        // must still be 0x77.
        chip.lram.fill(0x77);
        EXPECT_EQ(AscLoadMicroCode(I386_BUS_SPACE_IO, chip.base, img.data(), uint16_t(img.size()), sum), c.want);
        std::vector<uint8_t> loaded(chip.lram.begin(), chip.lram.begin() + long(img.size()));
        std::vector<uint8_t> want = img;
        uint16_t tail = 0;
        // The code sum leaves out the first 0x80 bytes, adds little-endian words and wraps at 16
        // bits. It is stored low byte first, as is the size: 2302 bytes is 0x08fe, so 0xfe goes to
        // 0x34 and 0x08 to 0x35.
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
            // This has to follow next_case, whose SetUp installs the good test image again.
            use_mcode({}, ASC_MCODE_SHIPPED_CHKSUM);
        } else {
            // The image record points into this vector, so the loader sees the changed byte while
            // the sum beside it stays the old one.
            mcode[100] ^= 1;               // the stored sum is of the unchanged image
        }
        std::string text = attach_pci();
        EXPECT_THAT(text, HasSubstr(c.line));
        EXPECT_THAT(text, Not(HasSubstr("scsibus0")));
        // The device structure still exists after a failed attach; what tells the failure is the
        // null interrupt handle, which TearDown relies on too.
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->sc_ih, nullptr) << "the interrupt is given back";
        EXPECT_EQ(nictest::isa_intr_on(chip.irq).handlers, 0);
        EXPECT_EQ(dma.mem_live, 0) << "the control area is freed";
        EXPECT_EQ(dma.maps_live, 0);
        EXPECT_EQ(chip.cfg_lsw & 0x20, 0) << "the chip's interrupt stays off";
        EXPECT_EQ(adv_bar_unmaps(), 1) << "the registers are unmapped";
    }
}

TEST_F(adv, adv_init_and_bring_up_failures_end_the_attach_cleanly_with_their_messages) {
    struct {
        const char* name;
        // The spoiler takes the chip as a parameter because it must act on the model next_case has
        // just rebuilt, before the attach reads it.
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
        // Word 15 holds the 16-bit sum of words 0 to 14, with carries beyond 16 bits dropped.
        for (int i = 0; i < 15; ++i) sum = uint16_t(sum + b[size_t(i)]);
        EXPECT_EQ(b[15], sum) << "the rewritten block carries its sum";
        // Byte 13 is the high byte of word 6, so its bit 0x08 shows up as 0x0800 in the word.
        EXPECT_EQ(b[6] & 0x0800, 0) << "the rewrite mark of byte 13 is cleared";
        EXPECT_GT(chip.eeprom_writes, 0);
    }
    // A good block is not written.
    next_case();
    (void)attach_pci();
    // next_case gave a new chip model, so the count starts again and a single write by this attach
    // would show.
    EXPECT_EQ(chip.eeprom_writes, 0);
    // An EEPROM that never takes a write is given up on; the board still attaches.
    next_case();
    // The changed word spoils the sum, which makes the driver try the rewrite; with a good sum the
    // stuck EEPROM would never be written and the case would test nothing.
    chip.eeprom[0x24] ^= 1;
    chip.eeprom_stuck = true;
    EXPECT_THAT(attach_pci(), HasSubstr("scsibus0 at adv0"));
}

TEST_F(adv, eeprom_queue_counts_are_clamped_and_the_small_ram_limits_apply) {
    // The tagged count is held to at least 4 and to no more than the total: 5 total is raised to
    // 9, and the 16 tagged then come down to 9. Without external RAM the asked-for 240 and 32 drop
    // to 20 and 16, or to 16 and 8 on the Ultra.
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
        // The id sits in bits 8 to 10 of the low configuration word, so id 6 reads there as
        // 0x0600. It has to agree with the EEPROM, the softc and the channel.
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
        // Bit t of each mask belongs to target t. With disc 0x0f and cmdq 0xff, targets 4 to 7 may
        // queue but not disconnect, which brings the warning.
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
        // The sum word goes up by the same 0x1234 that was put in word 0, because a block with a
        // wrong sum would take the checksum error path instead.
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
        // Only the first console line is compared, newline included, so the revision 4 case
        // expects the bare device name with nothing after it.
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), std::string("adv0 (root)") + c.line) << text;
        EXPECT_THAT(text, HasSubstr(pci_tail)) << "a revision without a model line attaches all the same";
        // The low three bits of the PCI command register enable I/O space, memory space and bus
        // mastering.
        EXPECT_EQ(pci_command() & 0x7, 0x7u);
        // The latency timer is bits 8 to 15 of this register. The attach raises it to 0x20 on the
        // Ultra and leaves the other boards at 0.
        uint32_t latency = (pci_conf(PCI_BHLC_REG) >> 8) & 0xff;
        EXPECT_EQ(latency, c.product == PCI_PRODUCT_ADVSYS_ULTRA ? 0x20u : 0u);
    }
    pci_attach_args other{};
    other.pa_id = PCI_VENDOR_ADVSYS | 0x2300u << 16;
    EXPECT_EQ(adv_pci_match(nullptr, nullptr, &other), 0) << "the wide chips are not this driver's";
}

// ---- Transfers.

TEST_F(adv_attached, read_and_write_of_64k_through_sg_list_blocks) {
    expect_64k_read_and_write(p0, chip.target(0));
    // 64 KiB from an offset inside a page is 17 pieces: the head block and three list blocks.
    ASSERT_GE(chip.taken.size(), 2u);
    // The counters are compared with their idle values because a queue or CCB lost in a
    // multi-block transfer would not show in the data, only as less room for later commands.
    EXPECT_EQ(sc->cur_total_qng, 0) << "every queue came back";
    EXPECT_EQ(sc->cur_dvc_qng[0], 0);
    EXPECT_EQ(sc->sc_adapter.openings, ADV_MAX_CCBS);
    size_t m = mark();
    // Five seconds give a timer that was not stopped at completion the chance to fire and print.
    ticks(5 * hz);
    EXPECT_EQ(since(m), "") << "no time-out left behind";
}

TEST_F(adv_attached, queues_needed_by_sg_entry_count) {
    // Entries in pages of their own, each its own segment: 1 entry is a plain request in one
    // queue, 8 need two, 15 need three.
    struct {
        uint16_t blocks;
        size_t offset;
        // With 4096-byte pages, 8 blocks fill one page, 64 fill 8 and 120 fill 15. The head block
        // takes one entry and a list block up to seven, so 8 entries are 1 + 7 in two queues and
        // 15 are 1 + 7 + 7 in three.
        int queues;
    } cases[] = {{8, 0, 1}, {64, 0, 2}, {120, 0, 3}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.queues);
        size_t before = chip.taken.size();
        request& r = run(p0, read10_cdb(0, c.blocks), size_t(c.blocks) * 512, XFER_DATA_IN, 0);
        ASSERT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(chip.target(0).image, 0, r.len));
        ASSERT_EQ(chip.taken.size(), before + 1);
        uint8_t q = chip.taken.back();
        // Byte 5 of a head block counts the list blocks behind it, so one is added for the head.
        // Without the SG flag that byte is not used and the request counts as one queue.
        EXPECT_EQ(chip.block(q, 4) & ASC_QC_SG_HEAD ? chip.block(q, 5) + 1 : 1, c.queues);
    }
}

TEST_F(adv_attached, completion_errors_map_to_transfer_errors) {
    scsi_target& t = chip.target(0);
    t.sense_key = 0x06;
    t.sense_asc = 0x29;
    t.status_next = 0x02;
    request& chk = read10(p0, 0, 1);
    EXPECT_EQ(chk.xs.error, XERR_SENSE);
    // Response code 0x70 is fixed-format sense for the current command; in that format the key is
    // in byte 2 and the additional code in byte 12.
    EXPECT_EQ(chk.xs.sense.response_code & 0x7f, 0x70);
    const uint8_t* sense = reinterpret_cast<const uint8_t*>(&chk.xs.sense);
    EXPECT_EQ(sense[2], 0x06);
    EXPECT_EQ(sense[12], 0x29);
    EXPECT_EQ(chip.sense_fetches, 1) << "the chip fetched the sense itself, after the host's halt service";
    // Opcode 0x03 is REQUEST SENSE, so the last command the target saw was the chip's own fetch
    // and not the READ.
    EXPECT_EQ(chip.target(0).commands.back().cdb[0], 0x03);

    t.status_next = 0x08;                  // BUSY
    EXPECT_EQ(read10(p0, 0, 1).xs.error, XERR_DRIVER_ERROR);

    request& sel = read10(periph(3), 0, 1);   // nobody at id 3
    EXPECT_EQ(sel.xs.error, XERR_SELTIMEOUT);

    struct {
        int error;
        int want;
        const char* line;
    } loads[] = {
        {EAGAIN, XERR_RESOURCE_SHORTAGE, ""},
        {ENOMEM, XERR_RESOURCE_SHORTAGE, ""},
        {EFBIG, XERR_DRIVER_ERROR, "adv0: adv_scsi_cmd, more than 50 dma segments\n"},
        {EINVAL, XERR_DRIVER_ERROR, "adv0: adv_scsi_cmd, error 22 loading dma map\n"},
    };
    for (auto& c : loads) {
        SCOPED_TRACE(c.error);
        // The next map load fails with the chosen error. EAGAIN and ENOMEM may pass with time, so
        // they become a resource shortage without a message; EFBIG and EINVAL become driver errors
        // and are printed.
        dma.fail_load = 1;
        dma.fail_error = c.error;
        size_t m = mark();
        size_t taken = chip.taken.size();
        request& r = read10(p0, 0, 128);
        EXPECT_TRUE(r.xs.status & XFER_DONE);
        EXPECT_EQ(r.xs.error, c.want);
        EXPECT_EQ(since(m), c.line);
        EXPECT_EQ(chip.taken.size(), taken) << "nothing reaches the chip";
    }
    EXPECT_EQ(sc->sc_adapter.openings, ADV_MAX_CCBS) << "every CCB came back";
    EXPECT_EQ(dma.loads_live, 1) << "only the control area stays loaded";
}

TEST_F(adv_attached, tag_codes_follow_the_buffer_and_the_255th_command) {
    // The answer to this INQUIRY is what turns on tagging and synchronous negotiation for the
    // target; the tag checks below depend on it having run first.
    request& inq = run(p0, {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN);
    ASSERT_EQ(inq.xs.error, XERR_NONE);
    ASSERT_TRUE(sc->use_tagged_qng & 0x01) << "the INQUIRY said the target takes tags";
    EXPECT_TRUE(sc->sdtr_enable & 0x01);
    buf async{}, sync{};
    async.b_flags = B_ASYNC;
    // Sends a TEST UNIT READY with the given buffer attached and returns the tag code the chip saw
    // last. An asynchronous buffer gets a simple tag, while a synchronous one or none gets an
    // ordered tag.
    auto tag_of = [&](buf* bp) {
        request& r = make(p0, {0, 0, 0, 0, 0, 0}, 0, 0);
        r.xs.bp = bp;
        submit(r);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        return chip.tags.back();
    };
    EXPECT_EQ(tag_of(&async), ASC_TAG_SIMPLE);
    EXPECT_EQ(tag_of(&sync), ASC_TAG_ORDERED);
    EXPECT_EQ(tag_of(nullptr), ASC_TAG_ORDERED);
    while (sc->sc_reqcnt[0] % 255 != 254) (void)tag_of(&async);
    // The loop above stops with the request count at 254 modulo 255, so this command makes it a
    // multiple of 255 and is ordered despite its asynchronous buffer. The one after it is simple
    // again.
    EXPECT_EQ(tag_of(&async), ASC_TAG_ORDERED) << "the 255th";
    EXPECT_EQ(tag_of(&async), ASC_TAG_SIMPLE);
    EXPECT_FALSE(chip.msgouts.empty()) << "the first commands after the INQUIRY carried the SDTR";
    // 0x01 opens an extended message, and 0x01 in byte 2 is the code for a synchronous transfer
    // request.
    EXPECT_EQ(chip.msgouts[0][0], 0x01);
    EXPECT_EQ(chip.msgouts[0][2], 0x01);
}

TEST_F(adv, synchronous_negotiation_answers_and_the_mode_report) {
    struct {
        const char* name;
        sync_answer answer;
        uint8_t want_sync;                 // the target's synchronous register afterwards
        bool negotiated;
        size_t msgouts;                    // our SDTR, and a reply when the answer was refused
        int period, offset;                // what the mode report says
    } cases[] = {
        {"accepted", {25, 8}, 0x08, true, 1, 25, 8},
        {"offset 0: asynchronous, no reply", {25, 0}, 0x00, false, 1, 0, 0},
        {"period slower than the table: our own offer", {200, 8}, 0x08, true, 2, 25, 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.target(0).make_disk(64);
        chip.target(0).sdtr = c.answer;
        ASSERT_NE(attach_pci(), "");
        scsipi_periph* p = periph(0);
        ASSERT_EQ(run(p, {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN).xs.error, XERR_NONE);
        ASSERT_TRUE(sc->sdtr_enable & 1) << "the INQUIRY said the target negotiates";
        request& r = read10(p, 0, 4);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(chip.target(0).image, 0, r.len));
        EXPECT_EQ(chip.msgouts.size(), c.msgouts);
        ASSERT_FALSE(chip.msgouts.empty());
        // The bytes are extended message, length 3, synchronous request, period 25 in units of 4
        // ns (100 ns) and offset 15.
        EXPECT_EQ(chip.msgouts[0], (std::vector<uint8_t>{0x01, 0x03, 0x01, 25, 15}));
        if (c.msgouts == 2) {
            // The counter-offer keeps the target's offset of 8 but goes back to our own period of
            // 25, since its 200 is slower than the table allows.
            EXPECT_EQ(chip.msgouts[1], (std::vector<uint8_t>{0x01, 0x03, 0x01, 25, 8}));
        }
        EXPECT_EQ(chip.sync[0], c.want_sync);
        EXPECT_EQ((sc->sdtr_done & 1) != 0, c.negotiated);
        // An answer of offset 0 clears the enable bit as well as the done bit, so the driver does
        // not go on asking a target that wants asynchronous transfers.
        EXPECT_EQ((sc->sdtr_enable & 1) != 0, c.negotiated);
        scsipi_xfer_mode xm{0, 0, 0, 0};
        // Reports from the attach and the INQUIRY would otherwise be counted with the one
        // requested next.
        adapter_mode_reports().clear();
        sc->sc_adapter.request(&sc->sc_channel, REQ_SET_XFER_MODE, &xm);
        ASSERT_EQ(adapter_mode_reports().size(), 1u);
        const scsipi_xfer_mode& m = adapter_mode_reports()[0];
        EXPECT_EQ(m.xm_mode, (c.negotiated ? CAP_SYNC : 0) | CAP_TAGGED);
        EXPECT_EQ(m.xm_period, c.period);
        EXPECT_EQ(m.xm_offset, c.offset);
        // Another initiator's bus reset forgets the agreement: the next command asks again.
        if (c.negotiated) {
            size_t before = chip.msgouts.size();
            {
                // At this level the chip's interrupt is held off; it is served once the guard's
                // block ends, before the checks that follow.
                spl_guard s(IPL_BIO);
                chip.external_bus_reset();
            }
            EXPECT_EQ(sc->sdtr_done & 1, 0);
            EXPECT_EQ(read10(p, 0, 4).xs.error, XERR_NONE);
            EXPECT_GT(chip.msgouts.size(), before);
        }
    }
}

TEST_F(adv_attached, workarounds_of_the_asc1200_boards) {
    ASSERT_EQ(sc->bug_fix_cntl, ASC_BUG_FIX_IF_NOT_DWB | ASC_BUG_FIX_ASYN_USE_SYN) << "device 0x1200";
    // A READ whose data ends off a 4-byte boundary: the odd bytes are cut off the last piece
    // and carried as extra bytes; every byte still arrives.
    for (size_t offset : {size_t(0x101), size_t(0x103), size_t(0x1ff)}) {
        SCOPED_TRACE(offset);
        request& r = run(p0, read10_cdb(2, 3), 3 * 512, XFER_DATA_IN, offset);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(chip.target(0).image, 2 * 512, 3 * 512));
        EXPECT_TRUE(r.guards_intact());
        uint8_t q = chip.taken.back();
        EXPECT_EQ(chip.block(q, 29) & ASC_TAG_FLAG_EXTRA_BYTES, ASC_TAG_FLAG_EXTRA_BYTES);
        // The transfer is 1536 bytes, a multiple of 4, so the remainder comes from the offset
        // alone: 0x101 leaves 1 extra byte, 0x103 and 0x1ff leave 3.
        EXPECT_EQ(chip.block(q, 21), (offset + 3 * 512) & 3);
    }
    // What an INQUIRY says decides the asynchronous-transfer fix.
    struct {
        const char* name;
        uint8_t type, flags;
        const char* vendor;
        const char* product;
        bool fix, always;
    } cases[] = {
        {"disk that negotiates", 0, 0x12, "MIRAST  ", "SCRIPTED DISK   ", false, false},
        {"disk that does not", 0, 0x02, "MIRAST  ", "SCRIPTED DISK   ", true, false},
        {"HP CD-ROM", 5, 0x00, "HP      ", "C4324           ", true, true},
        {"YAMAHA CDR400", 5, 0x00, "YAMAHA  ", "CDR400          ", false, false},
        {"TANDBERG TDC 36", 1, 0x00, "TANDBERG", " TDC 3600       ", false, false},
        {"WANGTEK tape", 1, 0x00, "WANGTEK ", "5150ES          ", false, false},
        {"scanner", 6, 0x00, "MIRAST  ", "SCANNER         ", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int t = 5;
        // The cases share one attached board, so both fix masks and the target's synchronous
        // register are cleared to keep one answer from carrying over to the next.
        sc->pci_fix_asyn_xfer = sc->pci_fix_asyn_xfer_always = 0;
        // 0x20 is the bit of target 5.
        sc->sdtr_enable = 0x20;            // so that the first answer changes it
        chip.sync[t] = 0;
        // Standard INQUIRY layout: the device type in byte 0, 31 further bytes after byte 4, and
        // the capability flags in byte 7, where 0x10 is synchronous transfer and 0x02 command
        // queueing. Flags 0x12 thus mean a disk that negotiates and 0x02 one that does not.
        uint8_t inq[36] = {c.type, 0, 2, 2, 31, 0, 0, c.flags};
        memcpy(inq + 8, c.vendor, 8);
        memcpy(inq + 16, c.product, 16);
        memcpy(inq + 32, "1.0 ", 4);
        {
            spl_guard s(IPL_BIO);
            AscApplyInquiry(sc, t, inq);
        }
        // A disk without synchronous transfer gets the fix; the listed tapes, the scanner and the
        // CDR400 do not. Only the HP CD-ROM is also put in the set that has it always.
        EXPECT_EQ((sc->pci_fix_asyn_xfer >> t) & 1, c.fix ? 1 : 0);
        EXPECT_EQ((sc->pci_fix_asyn_xfer_always >> t) & 1, c.always ? 1 : 0);
        EXPECT_EQ(chip.sync[t], c.fix ? ASC_ASYN_USE_SYN_DATA : 0) << "loaded on the running chip";
        EXPECT_TRUE(chip.running()) << "and the chip started again";
    }
    // A target in the fix set sends short transfers untagged with the fix flags.
    chip.target(1).make_disk(64);
    scsipi_periph* p1 = periph(1);
    // 0x02 is the bit of target 1. It is set by hand before the INQUIRY so that this very command
    // is already sent under the fix.
    sc->pci_fix_asyn_xfer = 0x02;
    sc->pci_fix_asyn_xfer_always = 0;
    ASSERT_EQ(run(p1, {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN).xs.error, XERR_NONE);
    uint8_t q = chip.taken.back();
    // The mask takes in the two fix flags, 0x0c, and the tagged-queueing flag, 0x20, so 0x0c means
    // both fix flags and no tag.
    EXPECT_EQ(chip.block(q, 29) & 0x2c, 0x0c) << "36 bytes: fix flags, not tagged";
    EXPECT_EQ(chip.tags.back(), 0);
    ASSERT_EQ(read10(p1, 0, 1).xs.error, XERR_NONE);
    EXPECT_EQ(chip.block(chip.taken.back(), 29) & 0x0c, 0) << "a READ of 512 bytes goes as usual";
}

TEST_F(adv_attached, polled_transfer_completes_inside_the_request) {
    request& r = read10(p0, 4, 8, XFER_POLL);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    // Eight blocks from block 4 are bytes 2048 to 6143 of the image.
    EXPECT_EQ(r.bytes(), slice(chip.target(0).image, 4 * 512, 8 * 512));
}

TEST_F(adv, chip_without_free_queues_leaves_the_ccb_waiting_for_the_watchdog) {
    chip.target(0).make_disk(64);
    chip.eeprom = asc_eeprom_image(7, 9, 4);   // 9 queues: 7 usable
    (void)attach_pci();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    chip.lose_next = 7;                    // seven commands the chip holds
    auto slow_read = [&] {
        request& r = make(p, read10_cdb(0, 1), 512, XFER_DATA_IN);
        // A minute, far longer than the few seconds of clock the test runs, so that the held
        // commands do not time out and free their queues.
        r.xs.timeout = 60000;
        submit(r);
        // A plain return would copy the request, as the lambda's deduced return type drops the
        // reference; the caller has to watch the very object the driver will finish.
        return std::ref(r);
    };
    for (int i = 0; i < 7; ++i) (void)slow_read();
    ASSERT_EQ(chip.held.size(), 7u);
    request& waiting = slow_read();
    EXPECT_FALSE(waiting.xs.status & XFER_DONE);
    EXPECT_EQ(chip.taken.size(), 7u) << "the eighth did not reach the chip";
    ticks(hz);
    EXPECT_EQ(chip.taken.size(), 7u) << "retried a second later, still no room";
    {
        spl_guard s(IPL_BIO);
        // Ending one held command frees a queue, but the waiting CCB is sent only when its
        // watchdog next fires, hence the second of clock below.
        chip.finish_held(chip.held.front());
    }
    ticks(hz);
    EXPECT_TRUE(waiting.xs.status & XFER_DONE) << "taken by the watchdog once a queue came back";
    EXPECT_EQ(waiting.xs.error, XERR_NONE);
}

// A polled command that finds no room in the chip waits on the list, and its time-outs
// come while it waits: they do not put it on the list a second time, and the second one's
// bus reset ends it as timed out.
TEST_F(adv, a_polled_command_without_room_in_the_chip_ends_by_its_time_outs) {
    chip.target(0).make_disk(64);
    chip.eeprom = asc_eeprom_image(7, 9, 4);   // 9 queues: 7 usable
    (void)attach_pci();
    ASSERT_NE(sc, nullptr);
    scsipi_periph* p = periph(0);
    chip.lose_next = 7;
    for (int i = 0; i < 7; ++i) {
        request& r = make(p, read10_cdb(0, 1), 512, XFER_DATA_IN);
        r.xs.timeout = 60000;
        submit(r);
    }
    ASSERT_EQ(chip.held.size(), 7u);
    request& polled = make(p, read10_cdb(1, 1), 512, XFER_DATA_IN | XFER_POLL);
    // Five milliseconds let both time-outs pass inside the polling loop, while the seven held
    // commands, with a minute each, stay in the chip and keep it full.
    polled.xs.timeout = 5;
    submit(polled);
    EXPECT_TRUE(polled.xs.status & XFER_DONE);
    EXPECT_EQ(polled.xs.error, XERR_TIMEOUT);
    // An entry left here would name a CCB that has already been given back, to be sent later for a
    // transfer that is over.
    EXPECT_EQ(sc->sc_waiting_ccb.first, nullptr);
}

TEST_F(adv_attached, queue_full_lowers_the_target_maximum_and_marks_it_busy_until_it_drains) {
    auto slow_read = [&]() -> request& {
        request& r = make(p0, read10_cdb(0, 1), 512, XFER_DATA_IN);
        r.xs.timeout = 60000;
        submit(r);
        return r;
    };
    chip.lose_next = 8;                    // eight commands the target keeps
    for (int i = 0; i < 8; ++i) (void)slow_read();
    ASSERT_EQ(chip.held.size(), 8u);
    // 0x28 is the QUEUE FULL status, answered to the ninth command while the eight kept ones are
    // still outstanding.
    chip.target(0).status_next = 0x28;
    request& full = slow_read();
    EXPECT_TRUE(full.xs.status & XFER_DONE) << "sent again by the chip after the host's service";
    EXPECT_EQ(full.xs.error, XERR_NONE);
    EXPECT_EQ(sc->max_dvc_qng[0], 8) << "nine outstanding at the QUEUE FULL: the maximum is one less";
    // The driver's new maximum and its busy mark are written to the chip's memory as well, at 0x20
    // for target 0 and as bit 0 of 0x4b, and both copies have to agree.
    EXPECT_EQ(chip.lram[0x20], 8);
    EXPECT_TRUE(sc->queue_full_or_busy & 1);
    EXPECT_TRUE(chip.lram[0x4b] & 1);
    {
        spl_guard s(IPL_BIO);
        // With the ninth command done, eight are outstanding, which equals the maximum, so the
        // target stays marked. Ending this one leaves seven and clears the mark.
        chip.finish_held(chip.held.front());
    }
    EXPECT_FALSE(sc->queue_full_or_busy & 1) << "below the maximum again";
    EXPECT_FALSE(chip.lram[0x4b] & 1);
}

// ---- Time-outs, aborts and the bus reset.

TEST_F(adv_attached, timed_out_command_found_in_the_chip_is_aborted) {
    request& r = hung_tur(p0);
    ASSERT_EQ(chip.held.size(), 1u);
    size_t m = mark();
    ticks(hz + 1);
    // The whole text is compared, so a second time-out or a bus reset message would fail here: one
    // abort is enough when the chip can stop its queue work.
    EXPECT_EQ(since(m), "probe(adv0:0:0:0): timed out\n");
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_DRIVER_ERROR) << "ended by the abort";
    EXPECT_TRUE(chip.held.empty()) << "the aborted block ended once the queue work resumed";
    EXPECT_EQ(sc->cur_total_qng, 0);
    EXPECT_EQ(read10(p0, 0, 8).xs.error, XERR_NONE) << "the chip goes on";
}

TEST_F(adv_attached, after_a_bus_reset_transfers_held_by_the_chip_end_with_reset_error) {
    chip.target(1).make_disk(64);
    scsipi_periph* p1 = periph(1);
    request& other = hung_tur(p1);
    chip.never_stop = true;                // the abort cannot stop the queue work
    request& r = hung_tur(p0);
    other.xs.timeout = 60000;
    {
        spl_guard s(IPL_BIO);
        // The other command's timer is replaced by one that does nothing and is a minute away, so
        // only the bus reset can end that transfer and its error shows how the reset treats
        // bystanders.
        callout_reset(&other.xs.timer, 60 * hz, [](void*) {}, nullptr);
    }
    size_t m = mark();
    ticks(hz + 1);
    EXPECT_THAT(since(m), HasSubstr("timed out\n"));
    EXPECT_FALSE(r.xs.status & XFER_DONE) << "sent again, with two seconds";
    // The target must go on hanging, or the command could complete before its second time-out and
    // no bus reset would follow.
    chip.target(0).hang_in = tphase::status;
    ticks(3 * hz);
    EXPECT_THAT(since(m), HasSubstr("timed out AGAIN. Resetting Bus\n"));
    EXPECT_GE(chip.bus_resets, 2);
    ASSERT_TRUE(r.xs.status & XFER_DONE);
    // The command whose time-outs caused the reset reports a time-out, while the other one caught
    // by it reports a reset, so the two can be told apart.
    EXPECT_EQ(r.xs.error, XERR_TIMEOUT);
    ASSERT_TRUE(other.xs.status & XFER_DONE) << "the chip reports nothing after the reset: the driver ends it";
    EXPECT_EQ(other.xs.error, XERR_RESET);
    EXPECT_EQ(sc->sc_adapter.openings, ADV_MAX_CCBS);
    EXPECT_EQ(sc->cur_total_qng, 0) << "the rebuilt queues are all free";
    chip.target(0).hang_in.reset();
    chip.never_stop = false;
    EXPECT_EQ(read10(p0, 0, 8).xs.error, XERR_NONE) << "the restarted chip takes work";
}

TEST_F(adv_attached, target_reset_aborts_its_commands_and_sends_a_bus_device_reset) {
    chip.target(1).make_disk(64);
    scsipi_periph* p1 = periph(1);
    request& mine = hung_tur(p0);
    request& other = hung_tur(p1);
    ASSERT_EQ(chip.held.size(), 2u);
    // Only target 0 is marked as negotiating, so the check of sdtr_done below concerns a target
    // that does have an agreement to renew.
    sc->sdtr_enable = 0x01;
    int rv;
    {
        spl_guard s(IPL_BIO);
        rv = AscResetTarget(sc, 0);
    }
    EXPECT_EQ(rv, 1);
    ASSERT_TRUE(mine.xs.status & XFER_DONE);
    EXPECT_EQ(mine.xs.error, XERR_DRIVER_ERROR) << "aborted in the chip";
    EXPECT_FALSE(other.xs.status & XFER_DONE) << "another target's command stays";
    const auto& msgs = chip.target(0).msgs_out;
    // 0x0c is the BUS DEVICE RESET message. It is looked for among the target's messages first,
    // then required to be the last one.
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), std::vector<uint8_t>{0x0c}), msgs.end());
    EXPECT_EQ(msgs.back(), std::vector<uint8_t>{0x0c}) << "the reset ended the selection";
    EXPECT_EQ(sc->sdtr_done & 1, 0) << "negotiation is due again";
    EXPECT_EQ(sc->unit_not_ready, 0);
    EXPECT_EQ(read10(p0, 0, 8).xs.error, XERR_NONE);
    // Queue work that never stops: nothing is touched.
    chip.never_stop = true;
    spl_guard s(IPL_BIO);
    // This returns -1 when the chip cannot be halted, against 1 for a completed reset, and the
    // other target's command must remain pending. The guard above lasts to the end of the test.
    EXPECT_EQ(AscResetTarget(sc, 1), -1);
    EXPECT_FALSE(other.xs.status & XFER_DONE);
}

// ---- What a hostile chip posts.

TEST_F(adv_attached, hostile_completions_are_refused) {
    request& r = hung_tur(p0);
    uint8_t held = chip.held.at(0);
    size_t m = mark();
    {
        spl_guard s(IPL_BIO);
        chip.post_raw(250);                // beyond the queue table
    }
    EXPECT_EQ(since(m), "adv0: done queue 250 beyond the queue table\n");
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    // The bad number is turned away before anything is counted, so the hung command still holds
    // its one queue.
    EXPECT_EQ(sc->cur_total_qng, 1);
    // A block whose CCB pointer names no CCB: its queue is freed, nothing ends.
    chip.lram[0x4000 + 64 * held + 22] ^= 0x40;
    {
        spl_guard s(IPL_BIO);
        // The pointer stored in the block was changed above, so the completion finds no owner. The
        // queue count falls from 1 to 0, but the first transfer keeps its CCB, which the openings
        // check further down counts.
        chip.finish_held(held);
    }
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    EXPECT_EQ(sc->cur_total_qng, 0);
    // A block completed twice names a CCB that is free again: reported, nothing ends.
    request& r2 = hung_tur(p0);
    EXPECT_EQ(read10(p0, 0, 1).xs.error, XERR_NONE);
    // Its transfer has ended and its CCB is free, so posting this block again presents a
    // completion for a CCB no longer in use.
    uint8_t twice = chip.taken.back();
    EXPECT_EQ(read10(p0, 1, 1).xs.error, XERR_NONE);
    m = mark();
    {
        spl_guard s(IPL_BIO);
        chip.repost(twice);
    }
    EXPECT_EQ(since(m), "adv0: exiting ccb not allocated!\n");
    EXPECT_FALSE(r2.xs.status & XFER_DONE);
    // One is held by the first hung transfer, whose completion could not be matched to it, and one
    // by the second; the two finished reads gave theirs back.
    EXPECT_EQ(sc->sc_adapter.openings, ADV_MAX_CCBS - 2) << "only the two hung transfers hold CCBs";
    // What the chip's memory may claim of a completion, each a fault of the chip: the
    // library error is stored and reported, the service stops there and the system goes
    // on; the transfer is not ended by it.
    struct claim {
        const char* what;
        // One hook runs before the command starts, to make the chip post a bad status; the other
        // runs once it has been posted but before it is serviced, to alter the driver's count.
        std::function<void()> before, after;   // around the command's start
        const char* msg;
        uint16_t error;
    };
    const claim claims[] = {
        {"an unknown status", [&] { chip.bad_status_next = 0x01; }, [] {}, "with unknown status 0x01\n", 0x0d},
        {"more queues than are active", [] {}, [&] { sc->cur_total_qng = 0; }, "frees 1 queues, 0 active\n", 0x17},
    };
    for (const claim& c : claims) {
        SCOPED_TRACE(c.what);
        // The error word is cleared so that the code checked below comes from this case and not
        // from the one before.
        chip.lram[0x30] = chip.lram[0x31] = 0;
        c.before();
        spl_guard s(IPL_BIO);              // the interrupt waits; the test runs the service
        request& r3 = read10(p0, 0, 1);
        // In the second case the active count becomes 0 here, while the posted completion still
        // frees one queue, and the service must notice that before subtracting.
        c.after();
        m = mark();
        (void)adv_intr(sc);                // a panic fails the test
        EXPECT_THAT(since(m), HasSubstr(c.msg));
        EXPECT_EQ(chip.word(0x30), c.error);
        // A reported chip fault does not complete the transfer, so it remains pending when the
        // case ends.
        EXPECT_FALSE(r3.xs.status & XFER_DONE);
    }
}

// ---- ISA front end.

TEST_F(adv, isa_irq_and_dma_channel_codes) {
    chip.base = 0x330;
    chip.attach();
    const int irqs[4] = {10, 11, 12, 15}, drqs[4] = {7, 5, 6, 0};
    for (int code = 0; code < 4; ++code) {
        // The same code goes into both two-bit fields: code 1 gives 0x05, read as IRQ 11 and DRQ
        // 5, and code 3 gives 0x0f, read as IRQ 15 and DRQ 0.
        chip.cfg_lsw = uint16_t(code << 2 | code);
        EXPECT_EQ(AscReadChipIrq(I386_BUS_SPACE_IO, 0x330, ASC_IS_ISA), irqs[code]);
        EXPECT_EQ(AscReadIsaDmaChannel(I386_BUS_SPACE_IO, 0x330), drqs[code]);
    }
}

TEST_F(adv, isa_board_is_found_on_its_port_list_and_attached_with_its_own_irq_and_drq) {
    struct {
        const char* name;
        int port, port_loc, irq_loc, drq_loc;
        bool found;
    } cases[] = {
        {"wildcard, last of the list", 0x330, LOC_ANY, LOC_ANY, LOC_ANY, true},
        {"wildcard, first of the list", 0x100, LOC_ANY, LOC_ANY, LOC_ANY, true},
        {"fixed port", 0x230, 0x230, 11, 5, true},
        {"fixed port elsewhere", 0x230, 0x250, LOC_ANY, LOC_ANY, false},
        {"IRQ locator differs", 0x330, LOC_ANY, 10, LOC_ANY, false},
        {"DRQ locator differs", 0x330, LOC_ANY, LOC_ANY, 6, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        chip.version = 0x12;               // ISA
        // 0x0700 is SCSI id 7 in bits 8 to 10, and the low four bits are code 1 in both fields. It
        // is set before the attach, as the probe reads the line and channel from the chip.
        chip.cfg_lsw = 0x0700 | 1 << 2 | 1;   // IRQ 11, DRQ 5
        chip.target(2).make_disk(256);
        std::string text = attach_isa(c.port, c.port_loc, c.irq_loc, c.drq_loc);
        // A refused board has no softc, so the checks below must be skipped, and TearDown allows
        // for the null pointer.
        if (!c.found) {
            EXPECT_EQ(sc, nullptr) << text;
            continue;
        }
        ASSERT_NE(sc, nullptr);
        std::ostringstream at;
        at << "adv0 at isa0 port 0x" << std::hex << c.port;
        EXPECT_THAT(text, HasSubstr(at.str()));
        EXPECT_THAT(text, HasSubstr("irq 11 drq 5\nscsibus0 at adv0: 8 targets, 8 luns per target\n"));
        EXPECT_EQ(nictest::isa_intr_on(11).type, IST_EDGE);
        EXPECT_TRUE(isadma.cascaded(5));
        EXPECT_EQ(sc->bus_type, ASC_IS_ISA);
        // The ISA bus has 24 address lines, and 0x00ffffff is the highest address they reach, just
        // under 16 MiB.
        EXPECT_EQ(sc->max_dma_count, 0x00ffffffu);
        EXPECT_EQ(chip.cfg_lsw & 0x0f, 1 << 2 | 1) << "the line and channel written back unchanged";
        request& r = read10(periph(2), 0, 16);
        EXPECT_EQ(r.xs.error, XERR_NONE);
        EXPECT_EQ(r.bytes(), slice(chip.target(2).image, 0, r.len));
    }
    // These two entries tie the wildcard cases above to the list: 0x100 is its first port and
    // 0x330 its eleventh.
    EXPECT_EQ(adv_isa_ioports[0], 0x100);
    EXPECT_EQ(adv_isa_ioports[10], 0x330);
}

}  // namespace
}  // namespace storagetest
