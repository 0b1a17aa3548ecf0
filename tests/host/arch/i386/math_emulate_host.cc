// The host's x87 unit behind the emulator's tests: FRSTOR, the instruction, FNSAVE, from a
// page of code written for each run.
#include "tests/host/arch/i386/math_emulate_host.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

namespace {
alignas(16) uint8_t host_in[108], host_out[108], host_mem[HOST_MEM];
uint32_t host_eax;

uint8_t* host_code() {
    static uint8_t* page = nullptr;
    if (page == nullptr) {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        page = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    return page;
}
}  // namespace

temp_real reg_of(const fpe_state& s, int i) {
    temp_real t;
    const uint8_t* r = s.regs[(((s.sw >> 11) & 7) + i) & 7];
    memcpy(&t.sig, r, 8);
    memcpy(&t.sign_exp, r + 8, 2);
    return t;
}

std::string hex(const temp_real& t) {
    char buf[40];
    snprintf(buf, sizeof buf, "%04x:%016llx", t.sign_exp, static_cast<unsigned long long>(t.sig));
    return buf;
}

host_result on_host(const fpe_state& in, int depth, const uint8_t* insn, size_t n, const uint8_t* mem, uint32_t eax) {
    // The unit's image lists the registers from ST0 and tags each: valid 0, zero 1, special
    // (denormal) 2, empty 3.
    const int top = (in.sw >> 11) & 7;
    fpe_state hw = in;
    uint32_t tw = 0xffff;
    for (int i = 0; i < 8; ++i) {
        memcpy(hw.regs[i], in.regs[(top + i) & 7], 10);
        if (i < depth) {
            const temp_real t = reg_of(in, i);
            const uint32_t tag = (t.sign_exp & 0x7fff) != 0 ? 0 : t.sig == 0 ? 1 : 2;
            tw = (tw & ~(3u << (2 * ((top + i) & 7)))) | tag << (2 * ((top + i) & 7));
        }
    }
    hw.tw = tw;
    memcpy(host_in, &hw, 108);
    memcpy(host_mem, mem, HOST_MEM);
    host_eax = eax;
    uint8_t* c = host_code();
    if (c == nullptr) return host_result{};
    size_t at = 0;
    auto put = [&](std::initializer_list<uint8_t> b) { for (uint8_t x : b) c[at++] = x; };
    auto put32 = [&](const void* p) {
        const auto a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
        put({uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)});
    };
    put({0x60, 0xa1});                     // pushad; mov eax, [host_eax]
    put32(&host_eax);
    put({0xbb});                           // mov ebx, host_mem
    put32(host_mem);
    put({0xdd, 0x25});                     // frstor [host_in]
    put32(host_in);
    put({0xf9});                           // stc
    for (size_t i = 0; i < n; ++i) c[at++] = insn[i];
    put({0xdd, 0x35});                     // fnsave [host_out]
    put32(host_out);
    put({0xa3});                           // mov [host_eax], eax
    put32(&host_eax);
    put({0x61, 0xc3});                     // popad; ret
    reinterpret_cast<void (*)()>(c)();
    host_result r{};
    fpe_state out;
    memcpy(&out, host_out, 108);
    r.s = out;
    const int otop = (out.sw >> 11) & 7;
    for (int i = 0; i < 8; ++i) memcpy(r.s.regs[(otop + i) & 7], out.regs[i], 10);
    r.eax = host_eax;
    memcpy(r.mem, host_mem, HOST_MEM);
    return r;
}
