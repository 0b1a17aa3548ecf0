// The adw core and the wide library's run-time half on the chip model: attach lines and the
// PCI front end, transfers through carriers and scatter/gather blocks on the three chips,
// status mapping and sense, time-outs and bus resets, microcode events, negotiation after
// INQUIRY, carrier exhaustion, and what a hostile chip hands back.
#include "tests/host/dev/storage/adw_fixture.h"

#include "arch/i386/intr.h"
#include "core/kern_clock.h"
#include "core/lib/libkern.h"
#include "dev/scsipi/scsiconf.h"
#include "sys/errno.h"

namespace storagetest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using adw = adw_fixture;

// Digits are filled from the right, low nibble first, so leading zeros stay: 0x00100003 gives
// "00100003", the width the console lines use for pointers.
std::string hex8(uint32_t v) {
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4) s[i] = "0123456789abcdef"[v & 0xf];
    return s;
}

// Puts a live adapter under each test: SetUp attaches product 0x2300 with a disk on target 0,
// leaving the softc in sc, the console text in text and the disk's periph in p0. Tests for another
// chip go through restart, which replaces the model as well as the attachment.
class adw_attached : public adw_fixture {
protected:
    void SetUp() override {
        adw_fixture::SetUp();
        start(0x2300);
    }
    // The disk is made before attach, so target 0 is already there when the adapter comes up. p0
    // is fetched anew on each attach. The ASSERTs return from this helper alone, not from a test
    // body that called restart.
    void start(uint16_t product) {
        chip.target(0).make_disk(512);
        text = attach(product);
        ASSERT_NE(sc, nullptr) << text;
        ASSERT_THAT(text, HasSubstr("scsibus0"));
        p0 = periph(0);
    }
    // Order matters: the old attachment is torn down before the DMA model and the chip are
    // replaced. Assigning a default adw_model drops every target, fault, record and RAM byte, so a
    // test must set those up after this call. The base class SetUp is named explicitly because
    // this class's own would attach product 0x2300 first.
    void restart(uint16_t product) {
        TearDown();
        fresh_dma();
        chip = adw_model{};
        adw_fixture::SetUp();
        start(product);
    }
    // Walks the free list as the library links it, by bus address, turning each next_ba back into
    // a kernel pointer until that yields null. The bound of 300 ends the walk if the list has been
    // tied into a loop.
    int free_carriers() const {
        int n = 0;
        for (adw_carrier* c = sc->carr_freelist; c != nullptr && n < 300; c = adwlib_carrier_kva(sc, c->next_ba)) ++n;
        return n;
    }
    // Six zero bytes are TEST UNIT READY, which moves no data, so a test can send a request
    // through the carriers without involving a DMA transfer.
    request& tur(scsipi_periph* p, uint32_t flags = 0) { return run(p, {0, 0, 0, 0, 0, 0}, 0, flags); }
    std::string text;
    scsipi_periph* p0 = nullptr;
};

// ---- Attach and the front end.

TEST_F(adw, attach_lines_and_pci_command_bits) {
    struct {
        uint16_t product;
        const char* model;
    } cases[] = {{0x2300, "ASB-3940UW-00"}, {0x2500, "ASB-3940U2W-00"}, {0x2700, "ASB-3940U3W-00"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.model);
        next_case();
        std::string want = std::string("adw0 (root): AdvanSys ") + c.model +
                           " SCSI adapter\nadw0: interrupting at irq 11\nscsibus0 at adw0: 16 targets, 7 luns per target\n";
        // The command register starts as 0x40, with the three low bits clear, so finding them set
        // below shows that attach itself turned them on.
        EXPECT_EQ(attach(c.product, true, 0x40), want);
        ASSERT_NE(sc, nullptr);
        // The low three bits of the PCI command register enable I/O space, memory space and bus
        // mastering.
        EXPECT_EQ(pci_command() & 0x7u, 0x7u);
        EXPECT_EQ(sc->chip_type, adw_chip_of(c.product));
        EXPECT_EQ(sc->sc_channel.id, 7);
        EXPECT_EQ(sc->sc_adapter.openings, ADW_MAX_CCB);
    }
    pci_attach_args other{};
    // The ID word holds the vendor in its low half and the product in its high half. Two entries
    // pair the right vendor with unlisted products and the third pairs a listed product with the
    // wrong vendor, so both halves have to be compared.
    for (uint32_t id : {0x10cdu | 0x2400u << 16, 0x10cdu | 0x1300u << 16, 0x10ceu | 0x2300u << 16}) {
        other.pa_id = id;
        EXPECT_EQ(adw_pci_match(nullptr, nullptr, &other), 0) << std::hex << id;
    }
    other.pa_id = 0x10cdu | 0x2700u << 16;
    EXPECT_EQ(adw_pci_match(nullptr, nullptr, &other), 1);
}

TEST_F(adw, parity_error_response_off_makes_the_microcode_ignore_dma_parity) {
    // Bit 6 of the PCI command register, 0x40, is the parity error response; the two values differ
    // in that bit alone.
    for (uint32_t command : {0x00u, 0x40u}) {
        SCOPED_TRACE(command);
        next_case();
        std::string text = attach(0x2500, true, command);
        ASSERT_NE(sc, nullptr) << text;
        bool ignore = command == 0;
        EXPECT_EQ(sc->control_flag & 1, ignore ? 1 : 0);
        // The flag must also reach local RAM at 0x122, as the microcode cannot see the softc.
        EXPECT_EQ(chip.ram_word(0x122) & 1, ignore ? 1 : 0);
    }
}

// ---- Transfers.

TEST_F(adw_attached, read_and_write_of_64k_through_carriers_on_each_chip) {
    for (uint16_t product : {uint16_t(0x2300), uint16_t(0x2500), uint16_t(0x2700)}) {
        SCOPED_TRACE(product);
        // SetUp has already attached 0x2300, so only the other two products need a new chip.
        if (product != 0x2300) restart(product);
        // 0xdead is 57005, less than the 65536 bytes moved, so a check for residuals beyond the
        // transfer would not catch it: the driver has to ignore the field on good completions.
        chip.good_residual = 0xdead;       // what a good completion leaves is not the residual
        // Drops whatever attach left in the record, so the lists below cover just the two
        // transfers.
        chip.tickles.clear();
        expect_64k_read_and_write(p0, chip.target(0));
        EXPECT_EQ(chip.request_faults, 0) << "request and carrier addresses as the chip reads them";
        EXPECT_EQ(sc->carr_pending_cnt, 0u);
        // Two carriers are never free while the adapter runs: the stoppers at the ends of the
        // command and response queues.
        EXPECT_EQ(free_carriers(), ADW_MAX_CARRIER - 2);
        EXPECT_EQ(sc->sc_free_ccb.count(), size_t(ADW_MAX_CCB));
        // One read and one write make two requests. On this product each is announced by a 1
        // followed by a 0, on 0x2500 by a 1 alone, and on 0x2700 by writing the new command
        // stopper's bus address to the doorbell.
        if (product == 0x2300) {
            EXPECT_EQ(chip.tickles, (std::vector<uint8_t>{1, 0, 1, 0}));
        } else if (product == 0x2500) {
            EXPECT_EQ(chip.tickles, (std::vector<uint8_t>{1, 1}));
        } else {
            EXPECT_TRUE(chip.tickles.empty()) << "the doorbell instead";
            EXPECT_EQ(chip.doorbell, sc->icq_sp->carr_ba);
        }
        // The 64 KiB at an offset into a page: 17 segments in two chained blocks.
        adw_ccb* ccb = sc->sc_free_ccb.first;   // the last one used went back to the head
        // 64 KiB is 16 pages, and starting inside a page makes it touch 17. A block holds 15
        // segments, so 15 go in the first and 2 in the second.
        EXPECT_EQ(ccb->sg_block[0].sg_cnt, 15);
        // The link is a bus address: hashkey is that of the CCB, and the second block lies 128
        // bytes after the first. A link of 0 ends the chain.
        EXPECT_EQ(ccb->sg_block[0].sg_ptr, ccb->hashkey + offsetof(adw_ccb, sg_block) + 128);
        EXPECT_EQ(ccb->sg_block[1].sg_cnt, 2);
        EXPECT_EQ(ccb->sg_block[1].sg_ptr, 0u);
        size_t start = mark();
        // Long enough for a callout still armed for a finished request to fire and print.
        ticks(5 * hz);
        EXPECT_EQ(console_since(start), "") << "no time-out left behind";
    }
}

TEST_F(adw_attached, polled_transfer_and_long_cdb) {
    request& r = read10(p0, 0, 8, XFER_POLL);
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
    EXPECT_EQ(r.bytes(), slice(chip.target(0).image, 0, 4096));
    // A 16-byte CDB: its last four bytes travel in bytes 48-51.
    std::vector<uint8_t> cdb16(16);
    // Each byte holds its own index, so a byte copied to the wrong place shows in the comparison.
    // Byte 0 then becomes 0x88, the READ(16) opcode.
    for (int i = 0; i < 16; ++i) cdb16[i] = static_cast<uint8_t>(i);
    cdb16[0] = 0x88;
    request& l = run(p0, cdb16, 0, 0);
    EXPECT_TRUE(l.xs.status & XFER_DONE);
    EXPECT_EQ(chip.cdbs.back(), cdb16);
}

TEST_F(adw_attached, status_sense_and_errors) {
    scsi_target& t = chip.target(0);
    // 0x02 is CHECK CONDITION. The sense data set here comes back through the chip's automatic
    // REQUEST SENSE, so the driver sends no command of its own for it.
    t.status_next = 0x02;
    t.sense_key = 0x03;
    t.sense_asc = 0x11;
    request& c = read10(p0, 0, 1);
    EXPECT_EQ(c.xs.error, XERR_SENSE);
    // The masks drop the valid bit from the response code, leaving 0x70 for current errors in
    // fixed format, and drop the flag bits that share a byte with the sense key.
    EXPECT_EQ(c.xs.sense.response_code & 0x7f, 0x70);
    EXPECT_EQ(c.xs.sense.flags & 0x0f, 0x03);
    EXPECT_EQ(c.xs.sense.asc, 0x11);
    EXPECT_EQ(t.commands.back().cdb, (std::vector<uint8_t>{0x03, 0, 0, 0, 32, 0})) << "the chip's own REQUEST SENSE";

    // 0x08 is the SCSI BUSY status.
    t.status_next = 0x08;
    EXPECT_EQ(tur(p0).xs.error, XERR_BUSY);
    EXPECT_EQ(tur(periph(5)).xs.error, XERR_SELTIMEOUT) << "no target there";

    // A short read: the residual as the chip counted it, the status bytes as it wrote them.
    t.short_data = 1000;
    // Four blocks are 2048 bytes and the target supplies 1000, so 1048 remain. A short transfer is
    // reported through resid and is not an error.
    request& s = read10(p0, 0, 4);
    EXPECT_EQ(s.xs.error, XERR_NONE);
    EXPECT_EQ(s.xs.resid, 2048 - 1000);
    t.short_data = -1;
    // A residual beyond the transfer is not believed.
    t.short_data = 1000;
    // The short read is still needed here, since the model applies residual_next to a completion
    // that is not good. 5000 left over from 2048 bytes would mean a negative count moved, so the
    // whole request fails.
    chip.residual_next = 5000;
    size_t start = mark();
    request& b = read10(p0, 0, 4);
    EXPECT_EQ(b.xs.error, XERR_DRIVER_ERROR);
    EXPECT_THAT(console_since(start), HasSubstr("adw0: bad residual 5000 for 2048 bytes\n"));
    t.short_data = -1;

    // A target number the chip cannot address.
    start = mark();
    // Wide SCSI IDs run from 0 to 15, so 16 is turned down before a carrier is used, and its CCB
    // must still return to the free list.
    EXPECT_EQ(tur(periph(16)).xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(console_since(start), "ADW_ERROR\n");
    EXPECT_EQ(sc->sc_free_ccb.count(), size_t(ADW_MAX_CCB));
}

TEST_F(adw_attached, dma_load_failures) {
    // The fault is set again before each read. ENOMEM is treated as a passing shortage and stays
    // silent; another error, here EINVAL (22), is printed and fails the request as a driver error.
    dma.fail_load = 1;
    dma.fail_error = ENOMEM;
    size_t start = mark();
    EXPECT_EQ(read10(p0, 0, 8).xs.error, XERR_RESOURCE_SHORTAGE);
    EXPECT_EQ(console_since(start), "");
    dma.fail_load = 1;
    dma.fail_error = EINVAL;
    start = mark();
    EXPECT_EQ(read10(p0, 0, 8).xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(console_since(start), "adw0: error 22 loading DMA map\n");
    // More segments than a map holds.
    request& big = run(p0, read10_cdb(0, 2400), 300 * 4096, XFER_DATA_IN);
    // 300 pages of 4096 bytes are 1228800 bytes, the 2400 blocks of 512 that the CDB asks for.
    EXPECT_EQ(big.xs.error, XERR_DRIVER_ERROR);
    EXPECT_EQ(sc->sc_free_ccb.count(), size_t(ADW_MAX_CCB));
    EXPECT_TRUE(chip.cdbs.empty()) << "nothing reached the chip";
}

// One host status byte as the chip reports it, the error the transfer must end with, and the exact
// console output, where an empty string means silence.
struct host_status_case {
    uint8_t host;
    int error;
    const char* line;
};
// A selection time-out is the one silent row, as it is the ordinary answer for an absent target.
// The last row matches no known code and must print its value in hex. Codes that make the driver
// reset the bus have a test of their own below.
constexpr host_status_case host_status_cases[] = {
    {0x11, XERR_SELTIMEOUT, ""},
    {0x12, XERR_DRIVER_ERROR, "adw0: Overrun/Overflow/Underflow condition\n"},
    {0x19, XERR_DRIVER_ERROR, "adw0: Overrun/Overflow/Underflow condition\n"},
    {0x13, XERR_DRIVER_ERROR, "adw0: Unexpected BUS free\n"},
    {0x22, XERR_DRIVER_ERROR, "adw0: Unexpected BUS free\n"},
    {0x31, XERR_DRIVER_ERROR, "adw0: BUS Reset\n"},
    {0x32, XERR_DRIVER_ERROR, "adw0: Device Reset\n"},
    {0x15, XERR_DRIVER_ERROR, "adw0: Queue Aborted\n"},
    {0x24, XERR_DRIVER_ERROR, "adw0: Transfer Error\n"},
    {0x25, XERR_DRIVER_ERROR, "adw0: Unknown Error\n"},
    {0x42, XERR_DRIVER_ERROR, "adw0: Bad Completion Status\n"},
    {0x43, XERR_DRIVER_ERROR, "adw0: Unexpected Check Condition\n"},
    {0x44, XERR_DRIVER_ERROR, "adw0: Auto Sense Failed\n"},
    {0x45, XERR_DRIVER_ERROR, "adw0: Invalid Device\n"},
    {0x99, XERR_DRIVER_ERROR, "adw0: Unhandled Host Status Error 99\n"},
};

TEST_F(adw_attached, host_status_of_the_chip) {
    for (const auto& c : host_status_cases) {
        SCOPED_TRACE(int(c.host));
        // This applies to a single request, so it is set again in each round.
        chip.host_status_next[0] = c.host;
        size_t start = mark();
        EXPECT_EQ(tur(p0).xs.error, c.error);
        EXPECT_EQ(console_since(start), c.line);
    }
    // A bus reset takes two idle commands, start and end. The count still being 2 after all the
    // rows shows that none of these codes caused another.
    EXPECT_TRUE(chip.idle_cmds.size() == 2) << "only attach reset the bus";
    EXPECT_EQ(sc->sc_free_ccb.count(), size_t(ADW_MAX_CCB));
}

TEST_F(adw_attached, dma_error_and_watchdog_reset_the_bus_ending_the_others) {
    struct {
        uint8_t host;
        const char* line;
    } cases[] = {{0x16, "adw0: DMA Error. Reseting bus\n"}, {0x18, "adw0: DMA Error. Reseting bus\n"},
                 {0x21, "adw0: Watch Dog timer expired. Reseting bus\n"},
                 {0x41, "adw0: Watch Dog timer expired. Reseting bus\n"}};
    chip.target(1).make_disk(16);
    scsipi_periph* p1 = periph(1);
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.host));
        chip.idle_cmds.clear();
        // The request to target 1 is caught while hold is on and stays with the chip. Hold goes
        // off before target 0's request, which therefore finishes with the chosen status while the
        // other is still outstanding.
        chip.hold = true;
        request& other = tur(p1);
        chip.hold = false;
        chip.host_status_next[0] = c.host;
        size_t start = mark();
        request& r = tur(p0);
        // The request that reported the fault ends as busy; the bystander ended by the reset gets
        // a resource shortage instead.
        EXPECT_EQ(r.xs.error, XERR_BUSY);
        EXPECT_THAT(console_since(start), HasSubstr(c.line));
        EXPECT_TRUE(other.xs.status & XFER_DONE);
        EXPECT_EQ(other.xs.error, XERR_RESOURCE_SHORTAGE);
        // 0x20 starts a bus reset and 0x40 ends it. The first pair is the reset itself, the second
        // belongs to the restart of the chip.
        EXPECT_EQ(chip.idle_cmds, (std::vector<uint16_t>{0x20, 0x40, 0x20, 0x40}));
        EXPECT_EQ(sc->sc_free_ccb.count(), size_t(ADW_MAX_CCB));
        EXPECT_EQ(free_carriers(), ADW_MAX_CARRIER - 2);
        // Target 1 must take commands again after the restart.
        EXPECT_EQ(tur(p1).xs.error, XERR_NONE);
    }
}

TEST_F(adw_attached, silent_request_times_out_twice_then_the_bus_is_reset) {
    chip.hold = true;
    request& r = tur(p0);
    request& other = read10(p0, 0, 1);
    // Cleared after both requests are queued, so what is recorded from here on comes from the
    // time-outs.
    chip.idle_cmds.clear();
    size_t start = mark();
    ticks(hz + 1);
    EXPECT_THAT(console_since(start), HasSubstr("timed out\n"));
    EXPECT_FALSE(r.xs.status & XFER_DONE);
    // The first time-out has fired by hz + 1 ticks. The request is still waiting at 2 * hz + 1,
    // and the reset has come by 3 * hz + 1.
    ticks(hz);
    EXPECT_FALSE(r.xs.status & XFER_DONE) << "given a second time-out";
    EXPECT_TRUE(chip.idle_cmds.empty());
    ticks(hz);
    EXPECT_THAT(console_since(start), HasSubstr("timed out AGAIN. Resetting SCSI Bus\n"));
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_RESOURCE_SHORTAGE);
    EXPECT_TRUE(other.xs.status & XFER_DONE);
    EXPECT_EQ(other.xs.error, XERR_RESOURCE_SHORTAGE);
    EXPECT_EQ(chip.idle_cmds, (std::vector<uint16_t>{0x20, 0x40, 0x20, 0x40}))
        << "the bus reset, and the restart that rebuilds the carriers the chip dropped";
    // The chip never posted either request, so their CCBs and carriers come back through the reset
    // and restart and not through the response queue.
    EXPECT_EQ(sc->sc_free_ccb.count(), size_t(ADW_MAX_CCB));
    EXPECT_EQ(sc->carr_pending_cnt, 0u);
    EXPECT_EQ(free_carriers(), ADW_MAX_CARRIER - 2);
    EXPECT_TRUE(chip.running);
    EXPECT_EQ(chip.chip_resets, 2) << "at probe and at the restart";
    EXPECT_EQ(read10(p0, 0, 2).xs.error, XERR_NONE);
    // A bus reset the microcode does not answer is reported by the reset, not hung on.
    chip.hold = false;
    chip.idle_silent = true;
    chip.idle_cmds.clear();
    // With no answer to the start command the library gives up with -1 and does not send the end
    // command, hence a single entry. An answer other than the usual 1, such as 3 below, becomes
    // the return value.
    EXPECT_EQ(adwlib_reset_scsi_bus(sc), -1);
    EXPECT_EQ(chip.idle_cmds.size(), 1u);
    chip.idle_silent = false;
    chip.idle_status = 3;
    EXPECT_EQ(adwlib_reset_scsi_bus(sc), 3);
}

TEST_F(adw_attached, microcode_events) {
    // Each code is posted while no request is outstanding. Code 1 alone leads to a bus reset, seen
    // as one start and end pair, and the unknown 0x7f is passed over in silence.
    struct {
        uint8_t code;
        const char* line;
        bool resets;
    } cases[] = {
        {1, "adw0: RDMA failure. Resetting the SCSI Bus and the adapter\n", true},
        {2, "adw0: SCSI Bus reset detected\n", false},
        {3, "adw0: Carrier Ready failure!\n", false},
        {0x80, "adw0: Host generated SCSI bus reset occurred\n", false},
        {0x7f, "", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        chip.idle_cmds.clear();
        size_t start = mark();
        chip.post_event(c.code);
        EXPECT_EQ(console_since(start), c.line);
        EXPECT_EQ(chip.idle_cmds.size(), c.resets ? 2u : 0u);
    }
    // A carrier-ready failure with requests outstanding is answered by tickling again.
    chip.hold = true;
    // This request stays with the chip during the event, so there is work for the new tickle to
    // announce. It must then finish normally, exactly once through finish_held.
    request& r = tur(p0);
    chip.hold = false;
    chip.tickles.clear();
    chip.post_event(3);
    EXPECT_EQ(chip.tickles, (std::vector<uint8_t>{1, 0}));
    chip.finish_held();
    EXPECT_TRUE(r.xs.status & XFER_DONE);
    EXPECT_EQ(r.xs.error, XERR_NONE);
}

TEST_F(adw_attached, inquiry_adjusts_negotiation_and_prints_the_settings) {
    // The new chip comes first, since restart would wipe the target and the RAM words set below.
    restart(0x2700);
    scsi_target& t = chip.target(3);
    t.make_disk(16);
    t.inquiry_flags = 0x32;                // wide, synchronous, tagged
    scsipi_periph* p3 = periph(3);
    // These words carry one bit per target. Those at 0x9c, 0x9e and 0xa0 start all clear and those
    // at 0xb6 and 0x124 all set, so a change in either direction is visible.
    chip.set_ram_word(0x9c, 0);
    chip.set_ram_word(0x9e, 0);
    chip.set_ram_word(0xa0, 0);
    chip.set_ram_word(0xb6, 0xffff);
    chip.set_ram_word(0x124, 0xffff);
    // Each target has a word of settings at 0x100 plus twice its number, so target 3's is at
    // 0x106.
    chip.set_ram_word(0x100 + 6, 0x9111);  // 16 bits, 80 MHz
    // Seven bytes asked for: no setting changes.
    request& short_inq = run(p3, {0x12, 0, 0, 0, 7, 0}, 7, XFER_DATA_IN);
    // The wide, synchronous and tagged bits sit in byte 7 of the INQUIRY data. A seven-byte answer
    // ends at byte 6, so the driver has nothing to judge them by.
    EXPECT_EQ(short_inq.xs.error, XERR_NONE);
    EXPECT_EQ(chip.ram_word(0x9c), 0);
    EXPECT_EQ(chip.ram_word(0xa0), 0);
    chip.set_ram_word(0x9e, 0);
    chip.set_ram_word(0xb6, 0xffff);
    size_t start = mark();
    request& inq = run(p3, {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN);
    EXPECT_EQ(inq.xs.error, XERR_NONE);
    EXPECT_EQ(chip.ram_word(0x9c), 1 << 3);
    EXPECT_EQ(chip.ram_word(0x9e), 1 << 3);
    EXPECT_EQ(chip.ram_word(0xa0), 1 << 3);
    EXPECT_EQ(chip.ram[0xd3], sc->max_dvc_qng);
    // Target 3 is bit 3, so 0xffff becomes 0xfff7 and the other targets keep what they negotiated.
    // The cleared bit also brings the second line of the output below.
    EXPECT_EQ(chip.ram_word(0xb6), 0xffff & ~(1 << 3)) << "negotiation to be done again";
    EXPECT_EQ(chip.ram_word(0x124), 0xffff & ~(1 << 3));
    EXPECT_EQ(console_since(start),
              "adw0: target 3 using 16-bits wide, 80.0 MHz synchronous transfers\n"
              "adw0: target 3 wide/sync renegotiation pending before next command.\n");
}

TEST_F(adw_attached, transfer_settings_print) {
    // A row gives the words placed at 0x9e, 0xb6 and 0x104 before target 2's INQUIRY, and the
    // lines it must print. Target 2 is bit 2, 0x0004. The last two rows differ just in the done
    // word: with the bit clear, the renegotiation line is added.
    struct {
        uint16_t able, done, word;
        const char* text;
    } cases[] = {
        {0x0000, 0xffff, 0x0000, "adw0: target 2 wide transfers disabled, synchronous transfers disabled\n"},
        {0x0004, 0x0004, 0x8000, "adw0: target 2 using 16-bits wide, asynchronous transfers\n"},
        {0x0004, 0x0004, 0x1005, "adw0: target 2 using 8-bits wide, 40.0 MHz synchronous transfers\n"},
        {0x0004, 0x0004, 0x0c0c, "adw0: target 2 using 8-bits wide, 2.8 MHz synchronous transfers\n"},
        {0x0004, 0x0000, 0x0c0c,
         "adw0: target 2 using 8-bits wide, 2.8 MHz synchronous transfers\n"
         "adw0: target 2 wide/sync renegotiation pending before next command.\n"},
    };
    scsi_target& t = chip.target(2);
    t.make_disk(16);
    t.inquiry_flags = 0;                   // nothing for the library to negotiate
    scsipi_periph* p2 = periph(2);
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        chip.set_ram_word(0x9e, c.able);
        chip.set_ram_word(0xb6, c.done);
        chip.set_ram_word(0x104, c.word);
        chip.target(0).inquiry_flags = 0;  // the target-0 print clears the notes
        (void)run(p0, {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN);
        // Written again because target 0's INQUIRY in between may have changed them. The console
        // mark follows for the same reason, leaving target 0's lines out of the comparison.
        chip.set_ram_word(0x9e, c.able);
        chip.set_ram_word(0xb6, c.done);
        size_t start = mark();
        (void)run(p2, {0x12, 0, 0, 0, 36, 0}, 36, XFER_DATA_IN);
        EXPECT_EQ(console_since(start), c.text);
    }
}

// ---- Carriers and hostile completions.

TEST_F(adw_attached, carrier_exhaustion_is_busy_until_a_completion) {
    std::vector<adw_request*> done;
    static std::vector<adw_request*>* seen;
    seen = &done;
    // Takes the place of the driver's completion handler, so requests posted here are just
    // counted. The lambda captures nothing and reaches the local vector through the static
    // pointer, which is set on each run.
    sc->isr_callback = [](adw_softc*, adw_request* req) { seen->push_back(req); };
    // One request block is queued over and over, as it is the carriers that must run out and not
    // the CCBs.
    adw_request* req = &sc->sc_control->ccbs[0].scsiq;
    memset(req, 0, sizeof *req);
    req->ccb_ptr = sc->sc_control->ccbs[0].hashkey;
    req->cdb_len = 6;
    chip.hold = true;
    {
        // Holds off the adapter's interrupt inside the block, so no carrier returns to the free
        // list while they are being used up.
        spl_guard s(IPL_BIO);
        for (int i = 0; i < ADW_MAX_CARRIER - 2; ++i) ASSERT_EQ(adwlib_exec_request(sc, req), 1) << i;
        EXPECT_EQ(sc->carr_freelist, nullptr);
        // 0 means busy and try later, against 1 for accepted and -1 for refused. The failed
        // attempt must not raise the pending count.
        EXPECT_EQ(adwlib_exec_request(sc, req), 0) << "no free carrier";
        EXPECT_EQ(sc->carr_pending_cnt, uint32_t(ADW_MAX_CARRIER - 2));
        // One completion: the oldest held request is run and posted.
        std::vector<std::pair<uint32_t, uint32_t>> rest(chip.held.begin() + 1, chip.held.end());
        // finish_held runs everything held, so the list is cut to its oldest entry first and the
        // others are put back afterwards.
        chip.held.resize(1);
        chip.hold = false;
        chip.finish_held();
        chip.held = rest;
    }
    // Checked outside the block, since the interrupt is taken once the guard has gone.
    EXPECT_EQ(done.size(), 1u);
    {
        spl_guard s(IPL_BIO);
        chip.hold = true;
        EXPECT_EQ(adwlib_exec_request(sc, req), 1) << "a carrier came back";
    }
    // The remaining requests are dropped from the model so that nothing can finish them later.
    chip.held.clear();
    // A request for target 16 never takes a carrier.
    req->target_id = 16;
    int before = free_carriers();
    // The library fills in the status fields itself here, as the request never reaches the chip.
    EXPECT_EQ(adwlib_exec_request(sc, req), -1);
    EXPECT_EQ(req->done_status, ADW_QD_WITH_ERROR);
    EXPECT_EQ(req->host_status, ADW_QHSTA_M_INVALID_DEVICE);
    EXPECT_EQ(free_carriers(), before);
}

TEST_F(adw_attached, completions_naming_what_is_not_ours_are_skipped) {
    // The pointer comes from a function because a CCB's bus address is known only once the adapter
    // is attached.
    struct {
        const char* name;
        uint32_t (*areq)(adw_softc*);
        const char* line;
    } cases[] = {
        {"no request at all", [](adw_softc*) { return 0x1234u; }, "adw0: bad carrier request pointer 0x00001234; skipping\n"},
        {"a CCB that is not allocated", [](adw_softc* s) { return s->sc_control->ccbs[40].hashkey; },
         "adw0: exiting ccb not allocated!\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        chip.hold = true;
        request& lost = tur(p0);
        chip.hold = false;
        size_t start = mark();
        chip.post_held_as(c.areq(sc));
        EXPECT_EQ(console_since(start), c.line);
        EXPECT_FALSE(lost.xs.status & XFER_DONE);
        // The carrier is accounted for whatever request it names: the pending count drops and the
        // carrier is freed even though no transfer is completed.
        EXPECT_EQ(sc->carr_pending_cnt, 0u);
        EXPECT_EQ(free_carriers(), ADW_MAX_CARRIER - 2) << "the carrier went back";
        // The lost transfer is ended by its time-outs and the bus reset.
        ticks(3 * hz + 1);
        // The wait matches the two time-outs and reset timed in the silent-request test.
        EXPECT_TRUE(lost.xs.status & XFER_DONE);
        EXPECT_EQ(lost.xs.error, XERR_RESOURCE_SHORTAGE);
        // And the adapter still works.
        request& r = read10(p0, 0, 2);
        EXPECT_EQ(r.xs.error, XERR_NONE);
    }
    // A next word outside the carrier area, or naming the head itself, is not followed.
    for (bool self : {false, true}) {
        SCOPED_TRACE(self);
        chip.hold = true;
        request& lost = tur(p0);
        chip.hold = false;
        uint32_t head = chip.response_stopper();
        // The low two bits of a next word are flags and not address, so head | 3 still names the
        // head. Following it would free the very carrier the chip posts into.
        uint32_t next = self ? head | 3 : 0x00100003u;
        size_t start = mark();
        chip.post_raw(sc->sc_control->ccbs[0].hashkey, next);
        EXPECT_EQ(console_since(start), "adw0: bad carrier pointer 0x" + hex8(next) + "\n");
        EXPECT_FALSE(lost.xs.status & XFER_DONE);
        // The bad completion is left unconsumed, so the real request still counts as outstanding.
        EXPECT_EQ(sc->carr_pending_cnt, 1u);
        // Repaired, so the next case starts clean: the chip posts it properly.
        reinterpret_cast<adw_carrier*>(static_cast<uintptr_t>(head))->next_ba = 0;
        chip.finish_held();
        EXPECT_TRUE(lost.xs.status & XFER_DONE);
        EXPECT_EQ(lost.xs.error, XERR_NONE);
    }
    // A completion with nothing outstanding is not taken.
    size_t start = mark();
    uint32_t head = chip.response_stopper();
    // Both the request pointer and the next carrier are valid this time, so the pending count of 0
    // is what must stop the completion.
    chip.post_raw(sc->sc_control->ccbs[0].hashkey, sc->carr_freelist->carr_ba | 3);
    EXPECT_EQ(console_since(start), "adw0: completion with no request outstanding\n");
    // Clears the posted word so that the head reads as empty again. The cast works because bus
    // addresses in this model are host addresses.
    reinterpret_cast<adw_carrier*>(static_cast<uintptr_t>(head))->next_ba = 0;
    EXPECT_EQ(read10(p0, 0, 2).xs.error, XERR_NONE);
}

}  // namespace
}  // namespace storagetest
