// The 8254 interval timer, busy-wait delays, the microsecond clock and the real-time clock.
#include "arch/i386/clock.h"

#include "arch/i386/cpufunc.h"
#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/kern_clock.h"
#include "core/kprintf.h"

// Counter 0 of the interval timer is programmed to reload hz times a second, and its falling count
// serves both busy-wait delays and the time between ticks. clock_init_timer sets the divisor,
// startrtclock builds the microsecond tables from it, and clock_microtime adds their result to
// time_of_day. Calendar time comes from the battery-backed chip: clock_init_time reads it and
// weighs it against the file system's time, and clock_save_time writes it back. The save does
// nothing until clock_init_time has run.
uint32_t timer_divisor;
int timer_latch_broken;
uint32_t timer_tick_usec;
uint16_t timer_count16;
// Microseconds for a count of n, taken off by clock_microtime for the low byte.
uint16_t timer_lsb_usec_table[256];
// Microseconds from the reload until the count has fallen to 256 × n, indexed by the counter's
// high byte.
uint16_t timer_msb_usec_table[128];
// Below zero the stored century is not looked at, at zero a mismatch is reported and in one case
// corrected, and above zero it is always corrected.
int century_byte_policy;
// Added when the chip is read and subtracted when it is written, so both directions must keep
// opposite signs.
int rtc_offset_minutes;
int clock_time_valid;

namespace {

// Counter steps for delays of 0..25 microseconds.
constexpr uint8_t delay_table[26] = {
    0, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 21, 22, 23, 24, 25, 27, 28, 29, 30,
};

bool rtc_first_use = true;

// Reads of register A (about a microsecond each) before an update in progress is given up on.
constexpr int RTC_UIP_WAIT_LIMIT = 1000000;

// Seconds in 30 and 32 years of 365 days, and in 5 such years.
constexpr uint32_t PREPOSTEROUS_TIME = 946080000;
constexpr uint32_t FALLBACK_TIME = 1009152000;
constexpr uint32_t FIVE_YEARS = 157680000;

// The diagnostic byte in hexadecimal with the names of its set bits ("84<clock_battery,...>").
constexpr char rtc_diag_bits[] =
    "\20\10clock_battery\7ROM_cksum\6config_unit\5memory_size\4fixed_disk\3invalid_time";

inline uint8_t rtcin(uint8_t reg) { return mc146818_read(nullptr, reg); }
inline void rtcout(uint8_t reg, uint8_t v) {
    outb(IO_RTC, reg);
    outb(IO_RTC + 1, v);
}

}  // namespace

void clock_init_timer() {
    // Rounds to the nearest divisor without fractions, by doubling first. At hz 100, 2386364 / 100
    // is 23863, whose half is 11931, and the odd bit makes it 11932; the exact quotient is
    // 11931.82.
    uint32_t d = (2 * TIMER_FREQ) / hz;
    d = (d >> 1) + (d & 1);
    outb(IO_TIMER_MODE, TIMER_SEL0_RATEGEN_16);
    // The mode chosen above expects the low byte and then the high byte. For 11932, which is
    // 0x2e9c, 0x9c goes out first.
    outb(IO_TIMER, static_cast<uint8_t>(d));
    outb(IO_TIMER, static_cast<uint8_t>(d >> 8));
    timer_divisor = d;
    clock_check_broken_latch();
}

// Some 486-era chipsets return garbage from a latched read of counter 0.
void clock_check_broken_latch() {
    timer_latch_broken = (cpu_signature == 0x440 || cpu_signature == 0x540) ? 1 : 0;
}

// From the machine's configure.
void startrtclock() {
    if (timer_divisor == 0) clock_init_timer();
    timer_tick_usec = 1000000 / hz;
    // The high byte indexes a table of 128 entries and is masked to seven bits in clock_microtime,
    // so a larger divisor would give wrong times. The lowest hz that passes is 37.
    if ((timer_divisor >> 8) > 127) panic("startrtclock: TIMER_FREQ/HZ unsupportable");
    timer_count16 = static_cast<uint16_t>(timer_divisor);
    for (uint32_t n = 0; n < 256; ++n)
        timer_lsb_usec_table[n] = static_cast<uint16_t>((n * 2000000u / TIMER_FREQ + 1) / 2);
    for (uint32_t n = 0; n < 128; ++n) {
        // The count does not rise above the divisor, so these entries stand for values that do not
        // occur.
        if (256 * n > timer_divisor) {
            timer_msb_usec_table[n] = 0;
            continue;
        }
        uint32_t count = timer_divisor - 256 * n;
        uint32_t h = count >> 8, l = count & 0xff;
        // Multiplying the whole count by 1000000 would overflow 32 bits, so the high and low bytes
        // are scaled apart and the remainder is carried over. With divisor 11932 and n = 46 the
        // count is 156, and the entry is 131 microseconds.
        uint32_t q = h * 1000000u / TIMER_FREQ, r = h * 1000000u % TIMER_FREQ;
        uint32_t frac = ((256 * r + 1000000u * l) * 2 / TIMER_FREQ + 1) / 2;
        timer_msb_usec_table[n] = static_cast<uint16_t>(256 * q + frac);
    }
    uint8_t diag = rtcin(RTC_DIAG);
    if (diag != 0) {
        char buf[128];
        bitmask_snprintf(diag, rtc_diag_bits, buf, sizeof buf);
        printf("RTC BIOS diagnostic error %s\n", buf);
    }
}

void cpu_initclocks() {
    isa_intr_establish(nullptr, 0, IST_PULSE, IPL_CLOCK, clockintr, nullptr);
}

// Clock interrupt: established without an argument, so it receives the interrupt frame.
int clockintr(void* frame) {
    hardclock(static_cast<intr_frame*>(frame));
    return -1;
}

uint16_t clock_read_counter() {
    // The flags are saved and put back, not simply enabled, so a caller that already runs with
    // interrupts off keeps them off. The two byte reads form a pair, and another reader in between
    // would mix their halves.
    uint32_t ef = read_eflags();
    disable_intr();
    if (!timer_latch_broken) {
        outb(IO_TIMER_MODE, TIMER_LATCH0);
        uint32_t lo = inb(IO_TIMER);
        uint32_t hi = inb(IO_TIMER);
        write_eflags(ef);
        return static_cast<uint16_t>(hi << 8 | lo);
    }
    // Three unlatched reads; pick the one that is consistent with its neighbours.
    int32_t v[3];
    for (auto& x : v) {
        uint32_t lo = inb(IO_TIMER);
        uint32_t hi = inb(IO_TIMER);
        x = static_cast<int32_t>(hi << 8 | lo);
    }
    write_eflags(ef);
    int32_t x = v[0], y = v[1], z = v[2];
    // The counter falls, so three readings in descending order and close together are believable,
    // and the middle one is taken.
    if (x >= y && y >= z && x - z <= 0x1ff) return static_cast<uint16_t>(y);
    // Sorts the readings so that x is the largest and z the smallest.
    if (x < y) { int32_t t = x; x = y; y = t; }
    if (y < z) { int32_t t = y; y = z; z = t; }
    if (x < y) { int32_t t = x; x = y; y = t; }
    if (x - z <= 0x1ff) return static_cast<uint16_t>(y);
    // Here the spread is wide, as when the counter reloaded between reads. The values are placed
    // on a circle of timer_divisor steps, and the widest gap marks where the sequence begins and
    // ends. Readings 20, 11930 and 11900 with divisor 11932 give gaps 11880, 22 and 30, so x,
    // 11930, is returned: the middle one in time.
    int32_t d1 = y - z, d2 = z - x + static_cast<int32_t>(timer_divisor), d3 = x - y;
    if (d1 >= d2) return static_cast<uint16_t>(d1 >= d3 ? x : z);
    return static_cast<uint16_t>(d2 >= d3 ? y : z);
}

// n × 1193182 / 1000000 needs a 64-bit product: in 32 bits it wraps from 3600 µs on.
int32_t delay_steps(uint32_t usec) {
    // Short delays skip the 64-bit division: 10 microseconds are 12 steps from the table. Longer
    // ones are computed, 100 giving 119, and the result is capped at the largest signed value.
    if (usec < sizeof delay_table) return delay_table[usec];
    uint64_t steps = static_cast<uint64_t>(usec) * TIMER_FREQ / 1000000u;
    return steps > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(steps);
}

// Any context.
void delay(uint32_t usec) {
    // Lets a delay work before startrtclock has run.
    if (timer_divisor == 0) clock_init_timer();
    int32_t last = clock_read_counter();
    int32_t steps = delay_steps(usec);
    while (steps > 0) {
        int32_t now = clock_read_counter();
        // A higher reading means the counter passed zero and started again. From 100 to 11900 with
        // divisor 11932, 11932 - 11800 = 132 steps have gone by. A poll that comes more than a
        // full period late misses whole periods, so the wait becomes longer, not shorter.
        if (now > last)
            steps -= static_cast<int32_t>(timer_divisor) - (now - last);   // reloaded
        else
            steps -= last - now;
        last = now;
    }
}

// There is no separate statistics clock whose rate could change.
void clock_set_stat_rate(int) {}

// Any level. The tick and the count are read together with interrupts off.
void clock_microtime(timeval* tv) {
    uint32_t ef = read_eflags();
    disable_intr();
    outb(IO_TIMER_MODE, TIMER_LATCH0);
    // The interrupt controller's request bits are read after the count was latched. A pending tick
    // with a latched count of 3 or less may have arrived between the two, in which case the count
    // still belongs to the old period and no tick is added below.
    uint8_t irr = inb(0x20);
    uint8_t lo = inb(IO_TIMER);
    uint8_t hi = inb(IO_TIMER);
    // Covers a tick that was taken by the processor but held back by the current interrupt level.
    bool soft_pending = pending_interrupts & 1u;
    timeval t = time_of_day;
    write_eflags(ef);
    int32_t usec = t.tv_usec;
    // A tick that has happened but not been served yet.
    if (soft_pending || ((irr & 1) && (hi != 0 || lo > 3))) usec += timer_tick_usec;
    // The high byte's entry is the time to the start of its block, and the low byte lies before
    // that point. With divisor 11932 a count of 11876 has bytes 46 and 100, giving 131 - 84 = 47
    // microseconds.
    usec += timer_msb_usec_table[hi & 0x7f] - timer_lsb_usec_table[lo];
    while (usec >= 1000000) {
        usec -= 1000000;
        ++t.tv_sec;
    }
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = usec;
}

uint8_t mc146818_read(void*, uint8_t reg) {
    // The register number and the data go through two ports as a pair, and another access in
    // between would select a different register. rtc_read_all and rtc_write_all assert IPL_CLOCK
    // for this reason.
    outb(IO_RTC, reg);
    return inb(IO_RTC + 1);
}

void mc146818_write(void*, uint8_t reg, uint8_t v) { rtcout(reg, v); }

void rtc_init() {
    // Both status registers are programmed once, before the first read or write of the time.
    if (!rtc_first_use) return;
    rtcout(RTC_STATUSA, RTCSA_INIT);
    rtcout(RTC_STATUSB, RTCSB_INIT);
    rtc_first_use = false;
}

int rtc_read_all(int regs[RTC_NREGS]) {
    spl_assert(IPL_CLOCK);
    rtc_init();
    // A clear power bit means the chip lost its battery supply, so its contents mean nothing. On
    // this and the timeout path regs is left unwritten.
    if (!(rtcin(RTC_STATUSD) & RTCSD_PWR)) return -1;
    // An update takes under 2 ms; a chip that claims one for much longer is broken.
    for (int n = 0; rtcin(RTC_STATUSA) & RTCSA_UIP; ++n)
        if (n == RTC_UIP_WAIT_LIMIT) return -1;
    // The values are handed over raw; the callers convert them from BCD.
    for (int i = 0; i < RTC_NREGS; ++i) regs[i] = rtcin(static_cast<uint8_t>(i));
    return 0;
}

void rtc_write_all(const int regs[RTC_NREGS]) {
    spl_assert(IPL_CLOCK);
    rtc_init();
    // Updates are halted while the registers change, so the chip cannot advance halfway through.
    // All RTC_NREGS values are written, so callers start from a full read to preserve those they
    // do not set.
    rtcout(RTC_STATUSB, rtcin(RTC_STATUSB) | RTCSB_HALT);
    for (int i = 0; i < RTC_NREGS; ++i) rtcout(static_cast<uint8_t>(i), static_cast<uint8_t>(regs[i]));
    rtcout(RTC_STATUSB, rtcin(RTC_STATUSB) & ~RTCSB_HALT);
}

bool rtc_checksum_valid() {
    uint16_t sum = 0;
    for (int i = RTC_CKSUM_FIRST; i <= RTC_CKSUM_LAST; ++i) sum += rtcin(static_cast<uint8_t>(i));
    return sum == ((rtcin(RTC_CKSUM_HI) << 8) | rtcin(RTC_CKSUM_LO));
}

int rtc_update_century(int y) {
    // Two-digit years below 70 belong to the 2000s: 69 becomes 2069 and 70 becomes 1970. The
    // result does not depend on the stored century, which is merely compared and perhaps
    // corrected.
    int century = y < 70 ? 20 : 19;
    int year = y + 100 * century;
    if (century_byte_policy < 0) return year;
    int nvram;
    {
        spl_guard s(IPL_CLOCK);
        // A bad checksum makes the stored century unusable, and 0 ends the comparison.
        nvram = rtc_checksum_valid() ? rtcin(RTC_CENTURY) : 0;
    }
    if (nvram == 0) return year;
    nvram = bcd_to_bin(nvram);
    if (nvram != century) {
        printf("WARNING: NVRAM century is %d but RTC year is %d\n", nvram, year);
        if (century_byte_policy > 0 || (nvram == 19 && century == 20 && year == 2000)) {
            printf("WARNING: Setting NVRAM century to %d\n", century);
            spl_guard s(IPL_CLOCK);
            rtcout(RTC_CENTURY, static_cast<uint8_t>(bin_to_bcd(century)));
        }
    } else if (century == 19 && century_byte_policy == 0) {
        // A stored 19 that agrees with the clock raises the default policy, so later mismatches
        // are corrected and clock_save_time writes the century too.
        century_byte_policy = 1;
    }
    return year;
}

// At the root mount; `base` is the file system's time in seconds, 0 when unknown.
void clock_init_time(uint32_t base) {
    if (base != 0 && base < PREPOSTEROUS_TIME) {
        printf("WARNING: preposterous time in file system\n");
        base = FALLBACK_TIME;
    }
    int regs[RTC_NREGS];
    int err;
    {
        spl_guard s(IPL_CLOCK);
        err = rtc_read_all(regs);
    }
    if (err != 0) {
        printf("WARNING: invalid time in clock chip\n");
    } else {
        calendar_time dt{};
        dt.second = static_cast<uint8_t>(bcd_to_bin(regs[RTC_SEC]));
        dt.minute = static_cast<uint8_t>(bcd_to_bin(regs[RTC_MIN]));
        dt.hour = static_cast<uint8_t>(bcd_to_bin(regs[RTC_HRS]));
        dt.day = static_cast<uint8_t>(bcd_to_bin(regs[RTC_DAY]));
        dt.month = static_cast<uint8_t>(bcd_to_bin(regs[RTC_MONTH]));
        int year = rtc_update_century(bcd_to_bin(regs[RTC_YEAR]));
        // Seconds are kept in a signed 32-bit field that runs out in January 2038.
        if (year > 2037) {
            printf("WARNING: RTC time at or beyond 2038.\n");
            year = 2037;
            printf("WARNING: year set back to 2037.\n");
            printf("WARNING: CHECK AND RESET THE DATE!\n");
        }
        dt.year = static_cast<uint16_t>(year);
        uint32_t secs = clock_ymdhms_to_secs(&dt) + rtc_offset_minutes * 60;
        {
            spl_guard s(IPL_CLOCK);
            time_of_day.tv_sec = static_cast<int32_t>(secs);
        }
        // A clock more than five years ahead of the file system draws a warning but is still used,
        // since a disk may have been idle that long. The signed 64-bit arithmetic keeps an early
        // date from wrapping below zero.
        if (base != 0 && static_cast<int64_t>(base) < static_cast<int64_t>(secs) - FIVE_YEARS) {
            printf("WARNING: file system time much less than clock time\n");
            clock_time_valid = 1;
            return;
        }
        // An unknown base, or one at most five years ahead, leaves the chip's time in force. With
        // the clock at 1300000000 and the base at 1500000000 the gap exceeds 157680000, and the
        // file system's time is used instead.
        if (base == 0 || static_cast<int64_t>(base) <= static_cast<int64_t>(secs) + FIVE_YEARS) {
            clock_time_valid = 1;
            return;
        }
        printf("WARNING: clock time much less than file system time\n");
        printf("WARNING: using file system time\n");
    }
    // Reached when the chip could not be read or lags too far behind. If the base is unknown as
    // well, time starts at 0.
    clock_time_valid = 1;
    {
        spl_guard s(IPL_CLOCK);
        time_of_day.tv_sec = static_cast<int32_t>(base);
    }
    printf("WARNING: CHECK AND RESET THE DATE!\n");
}

// From set_time_of_day and the machine's reboot.
void clock_save_time() {
    // Until the time has been set at boot, time_of_day must not overwrite the chip.
    if (!clock_time_valid) return;
    int regs[RTC_NREGS];
    {
        spl_guard s(IPL_CLOCK);
        // The read supplies the registers that are not filled in below; if it fails they are
        // written as zero.
        if (rtc_read_all(regs) != 0)
            for (int& r : regs) r = 0;
    }
    int32_t now;
    {
        spl_guard s(IPL_CLOCK);
        now = time_of_day.tv_sec;
    }
    calendar_time dt;
    clock_secs_to_ymdhms(static_cast<uint32_t>(now - rtc_offset_minutes * 60), &dt);
    regs[RTC_SEC] = bin_to_bcd(dt.second);
    regs[RTC_MIN] = bin_to_bcd(dt.minute);
    regs[RTC_HRS] = bin_to_bcd(dt.hour);
    regs[RTC_WDAY] = dt.dow;
    regs[RTC_YEAR] = bin_to_bcd(dt.year % 100);
    regs[RTC_MONTH] = bin_to_bcd(dt.month);
    regs[RTC_DAY] = bin_to_bcd(dt.day);
    // Held to the end of the function, so the time and the century byte are written without an
    // interruption at clock level.
    spl_guard s(IPL_CLOCK);
    rtc_write_all(regs);
    if (century_byte_policy > 0) rtcout(RTC_CENTURY, static_cast<uint8_t>(bin_to_bcd(dt.year / 100)));
}
