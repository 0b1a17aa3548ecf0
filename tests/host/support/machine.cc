// Hosted stand-ins for the processor access interface and the reboot path.
#include "tests/host/support/hosted.h"

#include "arch/i386/trap_md.h"

#include "arch/i386/cpufunc.h"
#include "core/kprintf.h"

namespace {
struct port_range {
    uint16_t lo, hi;
    hosted::port_model model;
};
// Searched in the order of attachment, so where ranges overlap the earlier model wins and a later
// one cannot override it.
std::vector<port_range> models;
std::vector<hosted::port_write> writes;
std::map<uint32_t, cpuid_regs> cpuid_table;
uint32_t cr0 = 0x8000002f, cr2, cr3, cr4;
uint32_t eflags = 0x2;
int halts;
std::vector<uint32_t> invlpgs;

// Both ends of a range are inclusive. A model without an `in` handler is passed over and the
// search goes on; with no reader found the port reads as all ones of the access width.
uint32_t port_in_model(uint16_t port, int width) {
    for (auto& r : models)
        if (port >= r.lo && port <= r.hi && r.model.in) return r.model.in(port, width);
    return width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffffu;
}

uint32_t port_in(uint16_t port, int width) {
    uint32_t v = port_in_model(port, width);
    // The filter also sees reads that no model answered. Its result is cut to the access width, so
    // 0x1ff returned for a one-byte read becomes 0xff.
    if (hosted::port_read_filter) {
        uint32_t mask = width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffffu;
        v = hosted::port_read_filter(port, width, v) & mask;
    }
    return v;
}

void port_out(uint16_t port, uint32_t v, int width) {
    // Logged before the models are searched, so a write to an unclaimed port is recorded too.
    writes.push_back({port, v, width});
    for (auto& r : models)
        if (port >= r.lo && port <= r.hi && r.model.out) {
            r.model.out(port, v, width);
            return;
        }
}
}  // namespace

namespace hosted {
std::function<uint32_t(uint16_t, int, uint32_t)> port_read_filter;
void ports_attach(uint16_t lo, uint16_t hi, port_model model) { models.push_back({lo, hi, std::move(model)}); }
void ports_reset() {
    models.clear();
    writes.clear();
}
// A reference to the live log: later writes extend it and ports_reset empties it, so a test that
// compares two moments needs a copy.
const std::vector<port_write>& port_writes() { return writes; }
void port_writes_clear() { writes.clear(); }
void cpuid_set(uint32_t leaf, uint32_t a, uint32_t b, uint32_t c, uint32_t d) { cpuid_table[leaf] = {a, b, c, d}; }
void cpuid_reset() { cpuid_table.clear(); }
uint32_t& cpu_cr0() { return cr0; }
uint32_t& cpu_cr2() { return cr2; }
uint32_t& cpu_cr3() { return cr3; }
uint32_t& cpu_cr4() { return cr4; }
bool cpu_interrupts_enabled() { return eflags & PSL_I; }
int cpu_halt_count() { return halts; }
std::vector<uint32_t>& cpu_invlpg_log() { return invlpgs; }

void reset_panic_state() {
    panic_message = nullptr;
    panicking = 0;
}

// Takes the text after the last "panic: " (7 characters) printed since `start`: "panic:
// pagemove\n" gives "pagemove". Without that marker the whole output comes back.
std::string panic_text_since(size_t start) {
    std::string out = console_text().substr(start);
    reset_panic_state();
    size_t p = out.rfind("panic: ");
    if (p == std::string::npos) return out;
    std::string line = out.substr(p + 7);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// The console length is taken before fn runs, so earlier panics in the console text cannot match.
// cpu_reboot's panic_exit brings control back here; other exceptions pass through to the caller.
std::string expect_panic(const std::function<void()>& fn) {
    size_t start = console_text().size();
    try {
        fn();
    } catch (const panic_exit&) {
        return panic_text_since(start);
    }
    return "<no panic>";
}
}  // namespace hosted

uint8_t inb(uint16_t port) { return static_cast<uint8_t>(port_in(port, 1)); }
uint16_t inw(uint16_t port) { return static_cast<uint16_t>(port_in(port, 2)); }
uint32_t inl(uint16_t port) { return port_in(port, 4); }
void outb(uint16_t port, uint8_t v) { port_out(port, v, 1); }
void outw(uint16_t port, uint16_t v) { port_out(port, v, 2); }
void outl(uint16_t port, uint32_t v) { port_out(port, v, 4); }
void disable_intr() { eflags &= ~PSL_I; }
void enable_intr() { eflags |= PSL_I; }
uint32_t read_eflags() { return eflags; }
void write_eflags(uint32_t v) { eflags = v; }
uint32_t rcr0() { return cr0; }
void lcr0(uint32_t v) { cr0 = v; }
uint32_t rcr2() { return cr2; }
uint32_t rcr3() { return cr3; }
void lcr3(uint32_t v) { cr3 = v; }
uint32_t rcr4() { return cr4; }
void lcr4(uint32_t v) { cr4 = v; }
void invlpg(uint32_t va) { invlpgs.push_back(va); }
// Returns at once, so a loop around it needs another way to end.
void cpu_halt() { ++halts; }
cpuid_regs cpuid(uint32_t leaf) {
    auto it = cpuid_table.find(leaf);
    // A leaf the test has not set reads as four zeros.
    return it == cpuid_table.end() ? cpuid_regs{0, 0, 0, 0} : it->second;
}

// The machine's reboot: in hosted tests it returns control to the test that expected it.
void cpu_reboot(int howto, char*) { throw hosted::panic_exit{howto}; }

// The way back to user mode: hosted programs have no user mode, so nothing is delivered.
[[gnu::weak]] void trap_userret(proc*) {}
