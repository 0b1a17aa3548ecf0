// The packet filter machine.
//
// Rules:
// - Runs for every packet on every listening descriptor, in interrupt context: no
//   allocation, the scratch memory on the stack, flat buffers read directly.
// - Every packet load checks its bounds; a failed load rejects the packet.
// - The scratch memory starts zeroed: a program reading a word it never stored must not see
//   what the kernel stack held before.
#include "net/bpf_filter.h"

#include "core/lib/libkern.h"
#include "net/mbuf.h"

namespace {
// The mbuf holding offset *k of the chain, with *k made relative to it; null beyond the end.
const mbuf* m_at(const mbuf* m, uint32_t* k) {
    while (m != nullptr && *k >= static_cast<uint32_t>(m->m_len)) {
        *k -= static_cast<uint32_t>(m->m_len);
        m = m->m_next;
    }
    return m;
}

// n bytes (2 or 4) at offset k of the chain, most significant first, from at most two mbufs.
uint32_t m_bytes(const mbuf* m, uint32_t k, int n, int* err) {
    m = m_at(m, &k);
    if (m == nullptr) {
        *err = 1;
        return 0;
    }
    auto* cp = reinterpret_cast<const uint8_t*>(m->m_data) + k;
    uint32_t here = static_cast<uint32_t>(m->m_len) - k;
    const uint8_t* np = nullptr;
    if (here < static_cast<uint32_t>(n)) {
        const mbuf* next = m->m_next;
        if (next == nullptr || static_cast<uint32_t>(next->m_len) + here < static_cast<uint32_t>(n)) {
            *err = 1;
            return 0;
        }
        np = reinterpret_cast<const uint8_t*>(next->m_data);
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | (static_cast<uint32_t>(i) < here ? cp[i] : np[i - here]);
    *err = 0;
    return v;
}

// A load of `size` bytes at offset k (flat buffer or chain); false when it falls outside.
bool load(const uint8_t* p, uint32_t buflen, uint32_t k, int size, uint32_t* v) {
    if (buflen == 0) {
        int err;
        if (size == 1) {
            uint32_t kk = k;
            const mbuf* m = m_at(reinterpret_cast<const mbuf*>(p), &kk);
            if (m == nullptr) return false;
            *v = reinterpret_cast<const uint8_t*>(m->m_data)[kk];
            return true;
        }
        *v = m_bytes(reinterpret_cast<const mbuf*>(p), k, size, &err);
        return err == 0;
    }
    if (uint64_t(k) + static_cast<uint64_t>(size) > buflen) return false;
    uint32_t r = 0;
    for (int i = 0; i < size; ++i) r = r << 8 | p[k + i];
    *v = r;
    return true;
}
}  // namespace

uint32_t bpf_m_xword(const mbuf* m, uint32_t k, int* err) { return m_bytes(m, k, 4, err); }
uint32_t bpf_m_xhalf(const mbuf* m, uint32_t k, int* err) { return m_bytes(m, k, 2, err); }

uint32_t bpf_filter(const bpf_insn* pc, const uint8_t* p, uint32_t wirelen, uint32_t buflen) {
    if (pc == nullptr) return 0xffffffffu;
    uint32_t A = 0, X = 0, v;
    uint32_t mem[BPF_MEMWORDS] = {};
    for (;; ++pc) {
        const uint32_t k = pc->k;
        switch (pc->code) {
        case BPF_RET | BPF_K: return k;
        case BPF_RET | BPF_A: return A;
        case BPF_LD | BPF_W | BPF_ABS:
            if (!load(p, buflen, k, 4, &v)) return 0;
            A = v;
            break;
        case BPF_LD | BPF_H | BPF_ABS:
            if (!load(p, buflen, k, 2, &v)) return 0;
            A = v;
            break;
        case BPF_LD | BPF_B | BPF_ABS:
            if (!load(p, buflen, k, 1, &v)) return 0;
            A = v;
            break;
        case BPF_LD | BPF_W | BPF_IND:
            if (uint64_t(X) + k > 0xffffffffu || !load(p, buflen, X + k, 4, &v)) return 0;
            A = v;
            break;
        case BPF_LD | BPF_H | BPF_IND:
            if (uint64_t(X) + k > 0xffffffffu || !load(p, buflen, X + k, 2, &v)) return 0;
            A = v;
            break;
        case BPF_LD | BPF_B | BPF_IND:
            if (uint64_t(X) + k > 0xffffffffu || !load(p, buflen, X + k, 1, &v)) return 0;
            A = v;
            break;
        case BPF_LD | BPF_W | BPF_LEN: A = wirelen; break;
        case BPF_LDX | BPF_W | BPF_LEN: X = wirelen; break;
        case BPF_LDX | BPF_B | BPF_MSH:
            if (!load(p, buflen, k, 1, &v)) return 0;
            X = (v & 0xf) << 2;
            break;
        case BPF_LD | BPF_IMM: A = k; break;
        case BPF_LDX | BPF_IMM: X = k; break;
        // Memory indexes were checked by bpf_validate; masking keeps an unchecked program
        // inside the array all the same.
        case BPF_LD | BPF_MEM: A = mem[k % BPF_MEMWORDS]; break;
        case BPF_LDX | BPF_MEM: X = mem[k % BPF_MEMWORDS]; break;
        case BPF_ST: mem[k % BPF_MEMWORDS] = A; break;
        case BPF_STX: mem[k % BPF_MEMWORDS] = X; break;
        case BPF_JMP | BPF_JA: pc += k; break;
        case BPF_JMP | BPF_JGT | BPF_K: pc += A > k ? pc->jt : pc->jf; break;
        case BPF_JMP | BPF_JGE | BPF_K: pc += A >= k ? pc->jt : pc->jf; break;
        case BPF_JMP | BPF_JEQ | BPF_K: pc += A == k ? pc->jt : pc->jf; break;
        case BPF_JMP | BPF_JSET | BPF_K: pc += (A & k) ? pc->jt : pc->jf; break;
        case BPF_JMP | BPF_JGT | BPF_X: pc += A > X ? pc->jt : pc->jf; break;
        case BPF_JMP | BPF_JGE | BPF_X: pc += A >= X ? pc->jt : pc->jf; break;
        case BPF_JMP | BPF_JEQ | BPF_X: pc += A == X ? pc->jt : pc->jf; break;
        case BPF_JMP | BPF_JSET | BPF_X: pc += (A & X) ? pc->jt : pc->jf; break;
        case BPF_ALU | BPF_ADD | BPF_X: A += X; break;
        case BPF_ALU | BPF_SUB | BPF_X: A -= X; break;
        case BPF_ALU | BPF_MUL | BPF_X: A *= X; break;
        case BPF_ALU | BPF_DIV | BPF_X:
            if (X == 0) return 0;
            A /= X;
            break;
        case BPF_ALU | BPF_AND | BPF_X: A &= X; break;
        case BPF_ALU | BPF_OR | BPF_X: A |= X; break;
        case BPF_ALU | BPF_LSH | BPF_X: A <<= (X & 31); break;
        case BPF_ALU | BPF_RSH | BPF_X: A >>= (X & 31); break;
        case BPF_ALU | BPF_ADD | BPF_K: A += k; break;
        case BPF_ALU | BPF_SUB | BPF_K: A -= k; break;
        case BPF_ALU | BPF_MUL | BPF_K: A *= k; break;
        case BPF_ALU | BPF_DIV | BPF_K:
            if (k == 0) return 0;          // refused at validation; never divide by it
            A /= k;
            break;
        case BPF_ALU | BPF_AND | BPF_K: A &= k; break;
        case BPF_ALU | BPF_OR | BPF_K: A |= k; break;
        case BPF_ALU | BPF_LSH | BPF_K: A <<= (k & 31); break;
        case BPF_ALU | BPF_RSH | BPF_K: A >>= (k & 31); break;
        case BPF_ALU | BPF_NEG: A = 0 - A; break;
        case BPF_MISC | BPF_TAX: X = A; break;
        case BPF_MISC | BPF_TXA: A = X; break;
        default: return 0;                 // an unknown instruction rejects the packet
        }
    }
}

int bpf_validate(const bpf_insn* f, int len) {
    if (len < 1) return 0;
    for (int i = 0; i < len; ++i) {
        const bpf_insn& p = f[i];
        const uint32_t from = static_cast<uint32_t>(i) + 1;
        if (bpf_class(p.code) == BPF_JMP) {
            if (p.code == (BPF_JMP | BPF_JA)) {
                if (static_cast<int32_t>(p.k) < 0 || uint64_t(from) + p.k >= static_cast<uint64_t>(len))
                    return 0;
            } else if (from + p.jt >= static_cast<uint32_t>(len) || from + p.jf >= static_cast<uint32_t>(len)) {
                return 0;
            }
        }
        if (bpf_class(p.code) == BPF_ST || bpf_class(p.code) == BPF_STX ||
            ((bpf_class(p.code) == BPF_LD || bpf_class(p.code) == BPF_LDX) && (p.code & 0xe0) == BPF_MEM)) {
            if (p.k >= BPF_MEMWORDS) return 0;
        }
        if (p.code == (BPF_ALU | BPF_DIV | BPF_K) && p.k == 0) return 0;
    }
    return bpf_class(f[len - 1].code) == BPF_RET;
}
