/*
 * Runs the clock code against simulated hardware on its I/O ports: timer_model plays counter 0 of
 * the 8254 and rtc_model the battery clock with its NVRAM. The first tests cover programming the
 * timer, reading it and delaying; those on rtc_fixture cover setting the time, saving it and
 * interpolating between ticks. The code keeps its state in globals such as timer_divisor,
 * century_byte_policy and time_of_day, so the fixtures reset them before each test. A model has to
 * be attached after ports_reset, or its handlers are gone when the code reads the ports.
 */
#include "tests/host/support/hosted.h"
#include "tests/host/support/intr_model.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/time.h"

namespace {

// Counter 0 of the 8254 counting down from the reload value by `rate` per latched read.
struct timer_model {
    // 11932 is 1193182 / 100 rounded, the reload value for 100 Hz. A rate of 0 freezes the
    // counter.
    uint32_t reload = 11932, count = 11932, rate = 7;
    uint64_t elapsed = 0;                  // counter steps since attach
    std::vector<uint16_t> unlatched;       // values for unlatched reads, when scripted
    uint16_t latched = 0;
    // Which half the next read of port 0x40 returns: 0 for the low byte, 1 for the high byte.
    int byte = 0;
    void attach() {
        hosted::ports_attach(0x40, 0x43, {
            [this](uint16_t port, int) -> uint32_t {
                if (port != 0x40) return 0xff;
                uint32_t v = (byte == 0) ? (latched & 0xff) : (latched >> 8);
                byte ^= 1;
                // Both halves have been read, so the scripted value is used up and the next one
                // becomes readable. After the last one the latch keeps its value.
                if (byte == 0 && !unlatched.empty()) {
                    unlatched.erase(unlatched.begin());
                    if (!unlatched.empty()) latched = unlatched.front();
                }
                return v;
            },
            [this](uint16_t port, uint32_t v, int) {
                // Writing 0 to port 0x43 latches counter 0, and time advances only here. Passing
                // zero adds the reload value: from 5 at rate 7 the count becomes 5 + 11932 - 7 =
                // 11930. Restarting at the low byte keeps the halves of two reads from being
                // mixed.
                if (port == 0x43 && v == 0x00) {
                    count = count > rate ? count - rate : count + reload - rate;
                    elapsed += rate;
                    latched = static_cast<uint16_t>(count);
                    byte = 0;
                }
            }});
    }
};

struct clock_fixture : ::testing::Test {
    void SetUp() override {
        hosted::ports_reset();
        hosted::intr_reset(0);
        timer_divisor = 0;
        timer_latch_broken = 0;
        cpu_signature = 0;
    }
    void TearDown() override { hosted::intr_reset(0xffffffffu); }
};

TEST_F(clock_fixture, timer_is_programmed_for_100_hz_and_tables_are_built) {
    startrtclock();
    EXPECT_EQ(timer_divisor, 11932u);
    EXPECT_EQ(timer_tick_usec, 10000u);
    // The mode word goes first, then the divisor with its low byte before its high byte: 11932 is
    // 0x2e9c, so 0x9c and then 0x2e.
    std::vector<std::pair<uint16_t, uint32_t>> want = {{0x43, 0x34}, {0x40, 11932 & 0xff}, {0x40, 11932 >> 8}};
    std::vector<std::pair<uint16_t, uint32_t>> got;
    for (size_t i = 0; i < 3 && i < hosted::port_writes().size(); ++i)
        got.push_back({hosted::port_writes()[i].port, hosted::port_writes()[i].value});
    EXPECT_EQ(got, want);
    EXPECT_EQ(timer_lsb_usec_table[0], 0);
    EXPECT_EQ(timer_lsb_usec_table[1], 1);
    EXPECT_EQ(timer_lsb_usec_table[255], 214);
    // The counter runs down, so the high-byte table holds the time from the reload until the count
    // reaches 256 times the index, and is largest at 0. The low-byte table is what remains to be
    // subtracted: 46 × 256 + 156 is the reload value itself, and 131 - 131 gives 0 elapsed. Index
    // 47 would be 12032, above the reload value, so it holds 0.
    EXPECT_EQ(timer_msb_usec_table[0], 10000);
    EXPECT_EQ(timer_msb_usec_table[46], 131);       // 11932 - 11776 = 156 steps left
    EXPECT_EQ(timer_msb_usec_table[47], 0);
}

TEST_F(clock_fixture, diagnostic_status_is_printed_by_name) {
    // Static, so that the read handler can use it without a capture; whichever register is
    // selected, port 0x71 returns it.
    static uint8_t diag;
    struct { uint8_t diag; const char* want; } cases[] = {
        {0x84, "RTC BIOS diagnostic error 84<clock_battery,invalid_time>\n"},
        {0xfc, "RTC BIOS diagnostic error fc<clock_battery,ROM_cksum,config_unit,memory_size,fixed_disk,"
               "invalid_time>\n"},
        {0x03, "RTC BIOS diagnostic error 3\n"},
        {0x00, ""},
    };
    hosted::ports_attach(0x70, 0x71, {[](uint16_t port, int) -> uint32_t { return port == 0x71 ? diag : 0xff; },
                                      nullptr});
    for (auto& c : cases) {
        diag = c.diag;
        // The console text keeps growing, so only what this call adds is compared.
        size_t start = hosted::console_text().size();
        startrtclock();
        EXPECT_EQ(hosted::console_text().substr(start), c.want) << int(c.diag);
    }
}

TEST_F(clock_fixture, delay_steps_use_a_64_bit_product) {
    // Up to 25 µs the result is rounded up: 10 µs are 11.93 steps and give 12. From 26 µs on the
    // fraction is dropped: 100 µs are 119.3 steps and give 119. 3600 is the first whole
    // microsecond count whose product passes 2^32.
    struct { uint32_t usec; int32_t steps; } cases[] = {
        {0, 0}, {1, 2}, {10, 12}, {25, 30},   // short delays from the table, rounded up
        {26, 31}, {100, 119},
        {3600, 4295},                      // 3600 × 1193182 exceeds 32 bits
        {100000, 119318}, {1000000, 1193182},
    };
    for (const auto& c : cases) EXPECT_EQ(delay_steps(c.usec), c.steps) << c.usec;
}

TEST_F(clock_fixture, delay_waits_its_steps_across_counter_reloads) {
    // 100000 µs need 119318 steps, about ten times the reload value, so the wait has to add up
    // differences across reloads. The fixture leaves timer_divisor at 0, so the first delay also
    // runs before startrtclock has programmed the timer.
    for (uint32_t usec : {10u, 100u, 3600u, 100000u}) {
        hosted::ports_reset();
        timer_model t;
        t.rate = 13;
        t.attach();
        delay(usec);
        uint64_t want = static_cast<uint64_t>(delay_steps(usec));
        // The first read only sets the starting point.
        uint64_t waited = t.elapsed - t.rate;
        EXPECT_GE(waited, want) << usec;
        // The wait can overshoot by less than one read's worth of steps: for 10 µs, 12 steps are
        // wanted and one further read at rate 13 waits 13.
        EXPECT_LT(waited, want + t.rate) << usec;
    }
}

TEST_F(clock_fixture, broken_latch_reads_pick_a_consistent_value) {
    struct { const char* name; std::vector<uint16_t> reads; uint16_t want; } cases[] = {
        {"three falling values close together", {5000, 4990, 4980}, 4990},
        {"out of order but close", {4980, 5000, 4990}, 4990},
        {"one wild value", {5000, 4990, 200}, 4990},
    };
    for (const auto& c : cases) {
        hosted::ports_reset();
        timer_model t;
        t.unlatched = c.reads;
        // The model moves to the next scripted value only after a complete low and high read, so
        // the first one has to be put in place by hand.
        t.latched = c.reads.front();
        t.attach();
        timer_divisor = 11932;
        timer_latch_broken = 1;
        EXPECT_EQ(clock_read_counter(), c.want) << c.name;
    }
    for (uint32_t sig : {0x440u, 0x540u, 0x480u}) {
        cpu_signature = sig;
        // The last signature must clear the flag that the earlier ones set, so the check has to
        // assign it both ways.
        clock_check_broken_latch();
        EXPECT_EQ(timer_latch_broken, sig != 0x480u) << std::hex << sig;
    }
}

// The MC146818: 128 bytes of registers behind an index port.
struct rtc_model {
    uint8_t regs[128] = {};
    uint8_t index = 0;
    // Data writes in order, each with the index it went to, for tests in which the sequence
    // matters.
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    void attach() {
        hosted::ports_attach(0x70, 0x71, {
            [this](uint16_t port, int) -> uint32_t { return port == 0x71 ? regs[index & 0x7f] : 0xff; },
            [this](uint16_t port, uint32_t v, int) {
                if (port == 0x70) {
                    index = static_cast<uint8_t>(v);
                } else {
                    regs[index & 0x7f] = static_cast<uint8_t>(v);
                    writes.push_back({index, static_cast<uint8_t>(v)});
                }
            }});
    }
    // The arguments are in BCD, as the chip stores them. Bit 7 of register 0x0d marks the time as
    // valid; without it the clock code ignores the other registers.
    void set_time(uint8_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
        regs[0] = s; regs[2] = mi; regs[4] = h; regs[7] = d; regs[8] = mo; regs[9] = y;
        regs[0x0d] = 0x80;
    }
    // The century counts only if the 16-bit sum of 0x10 to 0x2d matches the one stored at 0x2e
    // (high) and 0x2f (low). The century byte is not part of that sum, so it can be rewritten
    // without a new checksum.
    void set_century(uint8_t c) {
        regs[0x32] = c;
        uint16_t sum = 0;
        for (int i = 0x10; i <= 0x2d; ++i) sum += regs[i];
        regs[0x2e] = sum >> 8;
        regs[0x2f] = sum & 0xff;
    }
};

struct rtc_fixture : clock_fixture {
    void SetUp() override {
        // The base class comes first because it resets the ports, which would drop the chip if it
        // were already attached.
        clock_fixture::SetUp();
        rtc.attach();
        century_byte_policy = 0;
        clock_time_valid = 0;
        time_of_day = timeval{0, 0};
        start = hosted::console_text().size();
    }
    std::string printed() const { return hosted::console_text().substr(start); }
    rtc_model rtc;
    size_t start = 0;
};

TEST_F(rtc_fixture, time_of_day_from_the_clock_chip) {
    rtc.set_time(0x00, 0x03, 0x01, 0x00, 0x00, 0x00);
    rtc.set_century(0x20);
    clock_init_time(0);
    // 2000-03-01 00:00:00 UTC, just after a leap day: 60 days past 946684800, the start of 2000.
    // Leaving out February 29 would give a value 86400 lower.
    EXPECT_EQ(time_of_day.tv_sec, 951868800);
    EXPECT_EQ(clock_time_valid, 1);
    EXPECT_EQ(printed(), "");
    // The first use set up the time base and 24-hour BCD mode.
    EXPECT_EQ(rtc.regs[0x0a], 0x26);
    EXPECT_EQ(rtc.regs[0x0b] & 0x7f, 0x02);
}

TEST_F(rtc_fixture, century_from_nvram) {
    struct { const char* name; uint8_t year, century; int want; const char* out; uint8_t century_after; } cases[] = {
        {"agreeing century", 0x03, 0x20, 2003, "", 0x20},
        {"disagreeing century warns, keeps the year",
         0x03, 0x19, 2003, "WARNING: NVRAM century is 19 but RTC year is 2003\n", 0x19},
        {"the year-2000 case rewrites the century", 0x00, 0x19, 2000,
         "WARNING: NVRAM century is 19 but RTC year is 2000\nWARNING: Setting NVRAM century to 20\n", 0x20},
        {"no century in nvram", 0x99, 0x00, 1999, "", 0x00},
    };
    for (const auto& c : cases) {
        // Reset for every case, since what was learned about the century byte is kept between
        // calls.
        century_byte_policy = 0;
        rtc.set_century(c.century);
        size_t at = hosted::console_text().size();
        EXPECT_EQ(rtc_update_century(bcd_to_bin(c.year)), c.want) << c.name;
        EXPECT_EQ(hosted::console_text().substr(at), c.out) << c.name;
        EXPECT_EQ(rtc.regs[0x32], c.century_after) << c.name;
    }
    // A bad checksum means no century byte.
    rtc.set_century(0x19);
    // One flipped bit in the stored sum makes the century 0x19 unusable, so year 3 becomes 2003
    // without a warning.
    rtc.regs[0x2f] ^= 1;
    century_byte_policy = 0;
    EXPECT_EQ(rtc_update_century(3), 2003);
}

TEST_F(rtc_fixture, file_system_time_against_the_clock) {
    constexpr uint32_t clock_2000 = 951868800;
    // The base is the file system's time. An absurd base loses to a valid clock, and without one a
    // fixed date is used. A clock far behind the base, here by 200000000 seconds or about six
    // years, loses to it; a clock far ahead wins but prints a warning. A difference of one day is
    // accepted silently.
    struct { const char* name; bool chip_valid; uint32_t base; int32_t want; const char* out; } cases[] = {
        {"file system from 1980 is preposterous", true, 315532800, clock_2000,
         "WARNING: preposterous time in file system\n"},
        {"file system from 1980 without a clock", false, 315532800, 1009152000,
         "WARNING: preposterous time in file system\nWARNING: invalid time in clock chip\n"
         "WARNING: CHECK AND RESET THE DATE!\n"},
        {"file system far behind the clock", true, 1000000000, clock_2000, "<2030>"},
        {"close times keep the clock", true, clock_2000 - 86400, clock_2000, ""},
        {"clock far behind the file system", true, clock_2000 + 200000000, static_cast<int32_t>(clock_2000 + 200000000),
         "WARNING: clock time much less than file system time\nWARNING: using file system time\n"
         "WARNING: CHECK AND RESET THE DATE!\n"},
        {"invalid chip", false, 1000000000, 1000000000,
         "WARNING: invalid time in clock chip\nWARNING: CHECK AND RESET THE DATE!\n"},
    };
    for (const auto& c : cases) {
        rtc.set_time(0x00, 0x03, 0x01, 0x00, 0x00, 0x00);
        rtc.set_century(0x20);
        if (!c.chip_valid) rtc.regs[0x0d] = 0;
        std::string out = c.out;
        int32_t want = c.want;
        // Only the year changes, to 0x30. It agrees with the NVRAM century 0x20, so no century
        // warning is mixed into the expected text.
        if (out == "<2030>") {             // the clock chip says 2030-03-01
            rtc.regs[9] = 0x30;
            want = 1898553600;
            out = "WARNING: file system time much less than clock time\n";
        }
        size_t at = hosted::console_text().size();
        clock_init_time(c.base);
        EXPECT_EQ(time_of_day.tv_sec, want) << c.name;
        EXPECT_EQ(hosted::console_text().substr(at), out) << c.name;
    }
}

TEST_F(rtc_fixture, a_clock_stuck_in_an_update_reads_as_invalid) {
    rtc.set_time(0x00, 0x03, 0x01, 0x00, 0x00, 0x00);
    rtc_init();
    rtc.regs[0x0a] = 0x80 | 0x26;          // update in progress, forever
    int regs[RTC_NREGS];
    spl_guard at_clock(IPL_CLOCK);         // clock-chip accesses run at the clock level
    // The wait for the update to end has to be bounded: with the bit stuck, the read fails with -1
    // instead of hanging at clock level.
    EXPECT_EQ(rtc_read_all(regs), -1);
    rtc.regs[0x0a] = 0x26;
    EXPECT_EQ(rtc_read_all(regs), 0);
    EXPECT_EQ(regs[8], 0x03);
}

TEST_F(rtc_fixture, saving_writes_bcd_registers_with_updates_halted) {
    rtc.set_time(0, 1, 1, 0, 0, 0);
    clock_save_time();
    // The fixture starts with clock_time_valid at 0, so a shutdown before the time is known cannot
    // overwrite the chip's own time.
    EXPECT_TRUE(rtc.writes.empty()) << "nothing saved before the time was set from the clock";
    clock_time_valid = 1;
    time_of_day.tv_sec = 1078099199;       // 2004-02-29 23:59:59, a Sunday
    clock_save_time();
    EXPECT_EQ(rtc.regs[0], 0x59);
    EXPECT_EQ(rtc.regs[2], 0x59);
    EXPECT_EQ(rtc.regs[4], 0x23);
    EXPECT_EQ(rtc.regs[6], 0);
    EXPECT_EQ(rtc.regs[7], 0x29);
    EXPECT_EQ(rtc.regs[8], 0x02);
    EXPECT_EQ(rtc.regs[9], 0x04);
    // Register B had its halt bit set before the first time register and cleared after.
    size_t first_time = 0, halt_on = 0, halt_off = 0;
    for (size_t i = 0; i < rtc.writes.size(); ++i) {
        auto [reg, v] = rtc.writes[i];
        if (reg == 0x0b && (v & 0x80) && !halt_on) halt_on = i + 1;
        if (reg == 0x0b && !(v & 0x80) && halt_on) halt_off = i + 1;
        if (reg == 0x00 && !first_time) first_time = i + 1;
    }
    EXPECT_TRUE(halt_on && halt_on < first_time && halt_off > first_time);
    EXPECT_EQ(rtc.regs[0x0b] & 0x80, 0);
}

TEST_F(rtc_fixture, microtime_adds_the_elapsed_count_and_an_unserved_tick) {
    // Needed first for its conversion tables. The ports are then reset and the chip attached
    // again, so that the frozen timer below answers port 0x40.
    startrtclock();
    hosted::ports_reset();
    rtc.attach();
    hosted::ports_attach(0x20, 0x20, {[](uint16_t, int) { return 0u; }, nullptr});   // nothing requested
    timer_model t;
    t.rate = 0;
    t.count = 11932 - 1193;                // about 1000 µs after the reload
    t.attach();
    time_of_day = timeval{100, 999500};
    timeval tv;
    clock_microtime(&tv);
    // 1193 steps are about 1000 µs, and 999500 + 1000 passes one million, so the microseconds must
    // carry into the seconds: 101 s and 500 µs.
    EXPECT_EQ(tv.tv_sec, 101);
    EXPECT_NEAR(tv.tv_usec, 500, 2);
    // Bit 0 is the timer's interrupt. time_of_day does not contain that tick yet, so a full 10000
    // µs is added to the same frozen count, giving 10500.
    pending_interrupts = 1;                // a tick taken but not yet served
    clock_microtime(&tv);
    EXPECT_EQ(tv.tv_sec, 101);
    EXPECT_NEAR(tv.tv_usec, 10500, 2);
    // The pending mask is global; a bit left set would add a tick to later readings.
    pending_interrupts = 0;
}

}  // namespace
