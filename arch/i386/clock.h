// The 8254 interval timer (counter 0 drives the clock interrupt) and the MC146818 real-time
// clock with its NVRAM.
//
// Rules:
// - Clock-chip accesses run at the clock level so the clock interrupt cannot interleave an
//   index write and its data access.
// - Counter reads disable interrupts for the latch and both byte reads.
// - delay works in any context, before the clock interrupt runs and with interrupts off.
#pragma once

#include <cstdint>

#include "core/time.h"

struct intr_frame;

constexpr uint32_t TIMER_FREQ = 1193182;   // 8254 input, Hz
constexpr uint16_t IO_TIMER = 0x40;        // counter 0 data
constexpr uint16_t IO_TIMER_MODE = 0x43;
constexpr uint8_t TIMER_SEL0_RATEGEN_16 = 0x34;   // counter 0, LSB then MSB, mode 2, binary
constexpr uint8_t TIMER_LATCH0 = 0x00;
constexpr uint16_t IO_RTC = 0x70;          // index; data at 0x71

// Real-time clock registers.
enum : uint8_t {
    RTC_SEC = 0x00, RTC_MIN = 0x02, RTC_HRS = 0x04, RTC_WDAY = 0x06, RTC_DAY = 0x07,
    RTC_MONTH = 0x08, RTC_YEAR = 0x09, RTC_STATUSA = 0x0a, RTC_STATUSB = 0x0b,
    RTC_STATUSD = 0x0d, RTC_DIAG = 0x0e, RTC_CENTURY = 0x32,
    RTC_CKSUM_FIRST = 0x10, RTC_CKSUM_LAST = 0x2d, RTC_CKSUM_HI = 0x2e, RTC_CKSUM_LO = 0x2f,
};
constexpr uint8_t RTCSA_UIP = 0x80;        // update in progress
constexpr uint8_t RTCSA_INIT = 0x26;       // 32.768 kHz time base, 1024 Hz periodic rate
constexpr uint8_t RTCSB_HALT = 0x80;       // stop updates while setting
constexpr uint8_t RTCSB_INIT = 0x02;       // 24-hour mode, BCD
constexpr uint8_t RTCSD_PWR = 0x80;        // time and memory valid
constexpr int RTC_NREGS = 10;

extern uint32_t timer_divisor;             // counter-0 reload; 0 until programmed
extern int timer_latch_broken;
extern uint32_t timer_tick_usec;
extern uint16_t timer_count16;
extern uint16_t timer_lsb_usec_table[256];
extern uint16_t timer_msb_usec_table[128];
extern int century_byte_policy;
extern int rtc_offset_minutes;
extern int clock_time_valid;

void clock_init_timer();
void clock_check_broken_latch();
void startrtclock();
void cpu_initclocks();
int clockintr(void* frame);
uint16_t clock_read_counter();
// Counter steps delay(n) waits for.
int32_t delay_steps(uint32_t usec);
void delay(uint32_t usec);
void clock_set_stat_rate(int rate);
void clock_microtime(timeval* tv);

uint8_t mc146818_read(void* sc, uint8_t reg);
void mc146818_write(void* sc, uint8_t reg, uint8_t v);
void rtc_init();
[[nodiscard]] int rtc_read_all(int regs[RTC_NREGS]);
void rtc_write_all(const int regs[RTC_NREGS]);
bool rtc_checksum_valid();
int rtc_update_century(int year2);

constexpr int bcd_to_bin(int v) { return (v >> 4) * 10 + (v & 0xf); }
constexpr int bin_to_bcd(int v) { return ((v / 10) << 4) | (v % 10); }
static_assert(bcd_to_bin(0x59) == 59 && bin_to_bcd(47) == 0x47);

void clock_init_time(uint32_t base);
void clock_save_time();
