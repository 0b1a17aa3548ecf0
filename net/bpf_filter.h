// The packet filter machine: the interpreter of the filter programs capture descriptors
// install, and the check every program passes before it is installed.
//
// Rules: the interpreter runs in a driver's interrupt handler; it allocates nothing and
// never reads outside the packet it was given.
#pragma once

#include <cstdint>

struct mbuf;

struct bpf_insn {                          // user-visible, 8 bytes, host order
    uint16_t code;
    uint8_t jt;
    uint8_t jf;
    uint32_t k;
};
static_assert(sizeof(bpf_insn) == 8);

constexpr int BPF_MEMWORDS = 16;

// Classes, sizes, modes, sources and operations of `code`.
enum : uint16_t {
    BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04,
    BPF_JMP = 0x05, BPF_RET = 0x06, BPF_MISC = 0x07,
    BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10,
    BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_LEN = 0x80, BPF_MSH = 0xa0,
    BPF_K = 0x00, BPF_X = 0x08, BPF_A = 0x10,
    BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
    BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80,
    BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40,
    BPF_TAX = 0x00, BPF_TXA = 0x80,
};
constexpr uint16_t bpf_class(uint16_t code) { return code & 0x07; }

// Bytes of the packet to capture (0 rejects it). buflen 0: `p` is an mbuf chain; otherwise a
// flat buffer of buflen bytes. A null program accepts everything (0xffffffff).
uint32_t bpf_filter(const bpf_insn* pc, const uint8_t* p, uint32_t wirelen, uint32_t buflen);
// 1 when the program of `len` instructions may be installed, else 0.
int bpf_validate(const bpf_insn* f, int len);
// A word or half word at offset k of a chain, across at most two mbufs; *err set on failure.
uint32_t bpf_m_xword(const mbuf* m, uint32_t k, int* err);
uint32_t bpf_m_xhalf(const mbuf* m, uint32_t k, int* err);
