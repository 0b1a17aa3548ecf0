// The hosted machine layer: what kernel code calls below it, when it runs as a unit test.
//
// Include this first in every hosted test (it brings in GoogleTest and the host headers),
// then the kernel headers under test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// ---- Console: everything kernel code prints to the console lands here.
namespace hosted {
const std::string& console_text();
// What was printed while the console was polled (between the outermost cnpollc(1) and its
// cnpollc(0)): keys typed then are read, not taken by an interrupt handler.
const std::string& console_polled_text();
void console_clear();
// Characters the console returns from cngetc, in order; 0 once exhausted.
void console_type(const std::string& keys);

// ---- panic: cpu_reboot throws this; expect_panic catches it.
struct panic_exit {
    int howto;
};
// Runs fn, which must panic; returns the panic line's text after "panic: " (without the
// newline) and resets the panic state, or "<no panic>" when fn returned.
std::string expect_panic(const std::function<void()>& fn);
void reset_panic_state();
// After a panic_exit: the text of the last panic line printed since console offset `start`
// (as expect_panic returns it; all of that output when no panic line is in it), with the
// panic state reset.
std::string panic_text_since(size_t start);

// ---- Port I/O: a device model claims a port range; unclaimed reads give all ones.
struct port_model {
    std::function<uint32_t(uint16_t port, int width)> in;
    std::function<void(uint16_t port, uint32_t value, int width)> out;
};
void ports_attach(uint16_t lo, uint16_t hi, port_model model);
void ports_reset();
struct port_write {
    uint16_t port;
    uint32_t value;
    int width;
};
// Every port write, in order, since the last ports_reset or port_writes_clear.
const std::vector<port_write>& port_writes();
// Forgets the writes seen so far (the models stay): a long run that never resets its ports
// (every clock tick writes the interrupt masks) would otherwise keep every write.
void port_writes_clear();
// When set, every port read passes through it: it gets the model's answer and returns what
// the driver sees (a fuzz target lets its input decide). ports_reset leaves it alone.
extern std::function<uint32_t(uint16_t port, int width, uint32_t value)> port_read_filter;

// ---- Processor state seen through the access interface (arch/i386/cpufunc.h).
// CPUID answers by leaf; an absent leaf answers zeros.
void cpuid_set(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
void cpuid_reset();
uint32_t& cpu_cr0();
uint32_t& cpu_cr2();
uint32_t& cpu_cr3();
uint32_t& cpu_cr4();
bool cpu_interrupts_enabled();
int cpu_halt_count();
std::vector<uint32_t>& cpu_invlpg_log();

// ---- The FPU: its owner and save-area form (FXSAVE unless reset otherwise, MXCSR mask
// 0xffbf); npx_save_state and npx_drop_state are counted, not done.
void npx_reset(bool fxsave = true);
int npx_saves();
int npx_drops();

// ---- User memory: a fake user address range backed by host memory. Addresses inside
// [base, base + size) read and write the buffer unless they fall in a fault range.
struct user_space {
    uint32_t base = 0;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint32_t>> faults;   // [start, end) ranges that fault
};
user_space& user_memory();
void user_memory_reset(uint32_t base, uint32_t size);
void user_memory_fault(uint32_t start, uint32_t end);
// Host pointer for a user address range, or null when any byte of it faults or lies outside.
uint8_t* user_memory_ptr(uint32_t uaddr, uint32_t len);

// ---- Pages: page-aligned host memory standing in for physical pages.
void* page_alloc();
void page_free(void* page);
int pages_outstanding();
// Makes the next n page_alloc calls fail (return null); -1 for none.
void page_alloc_fail_after(int n);
}  // namespace hosted
