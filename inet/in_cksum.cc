// The Internet checksum's summing core.
//
// Bytes are summed as the processor's little-endian 16-bit words: a byte at an even address
// is a low half, at an odd address a high half. The stream wants the byte at an even stream
// offset in one fixed half, so a piece whose stream parity differs from its address parity
// sums byte-swapped; the accumulator is rotated by 8 bits (a byte swap of its folded value,
// since 2^32 - 1 is a multiple of 0xffff) whenever that relation flips, and rotated back at
// the end.
//
// Rules:
// - Any level, no allocation, no floating point.
#include "inet/in_cksum.h"

#include <bit>

#include "core/lib/libkern.h"
#include "net/mbuf.h"

namespace {
inline uint32_t add_carry(uint32_t sum, uint32_t v) {
    sum += v;
    return sum + (sum < v);
}

inline uint32_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
}  // namespace

uint32_t in_cksum_words_portable(uint32_t sum, const uint32_t* p, uint32_t nwords) {
    // A 64-bit accumulator takes the carries; folded once at the end.
    uint64_t acc = sum;
    for (; nwords >= 8; nwords -= 8, p += 8)
        acc += uint64_t(p[0]) + p[1] + uint64_t(p[2]) + p[3] + uint64_t(p[4]) + p[5] + uint64_t(p[6]) + p[7];
    for (; nwords > 0; --nwords) acc += *p++;
    uint32_t lo = static_cast<uint32_t>(acc), hi = static_cast<uint32_t>(acc >> 32);
    return add_carry(lo, hi);
}

#if defined(__i386__)
#define ADC1(o) "adcl " #o "(%[p]), %[s]\n\t"
#define ADC4(o) ADC1(o) ADC1(o + 4) ADC1(o + 8) ADC1(o + 12)
#define ADC_BLOCK(first, rest) \
    __asm__("addl " #first "(%[p]), %[s]\n\t" rest "adcl $0, %[s]" : [s] "+r"(sum) : [p] "r"(p) : "cc", "memory")

// 128 bytes a round, one add-with-carry per word; lea and dec leave the carry alone, so it
// runs through the whole loop and is added back once at the end. The rest goes in blocks of
// 16, 8, 4, 2 and 1 words.
uint32_t in_cksum_words(uint32_t sum, const uint32_t* p, uint32_t nwords) {
    uint32_t rounds = nwords / 32;
    if (rounds != 0) {
        __asm__("clc\n"
                "1:\n\t"
                ADC4(0) ADC4(16) ADC4(32) ADC4(48) ADC4(64) ADC4(80) ADC4(96) ADC4(112)
                "leal 128(%[p]), %[p]\n\t"
                "decl %[n]\n\t"
                "jnz 1b\n\t"
                "adcl $0, %[s]"
                : [s] "+r"(sum), [p] "+r"(p), [n] "+r"(rounds)
                :
                : "cc", "memory");
    }
    if (nwords & 16) {
        ADC_BLOCK(0, ADC1(4) ADC1(8) ADC1(12) ADC4(16) ADC4(32) ADC4(48));
        p += 16;
    }
    if (nwords & 8) {
        ADC_BLOCK(0, ADC1(4) ADC1(8) ADC1(12) ADC4(16));
        p += 8;
    }
    if (nwords & 4) {
        ADC_BLOCK(0, ADC1(4) ADC1(8) ADC1(12));
        p += 4;
    }
    if (nwords & 2) {
        ADC_BLOCK(0, ADC1(4));
        p += 2;
    }
    if (nwords & 1) ADC_BLOCK(0, "");
    return sum;
}
#undef ADC_BLOCK
#undef ADC4
#undef ADC1
#else
uint32_t in_cksum_words(uint32_t sum, const uint32_t* p, uint32_t nwords) {
    return in_cksum_words_portable(sum, p, nwords);
}
#endif

void in_cksum_add(in_cksum_acc* acc, const void* data, uint32_t len) {
    if (len == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = acc->ica_sum;
    uint8_t swapped = acc->ica_odd ^ (reinterpret_cast<uintptr_t>(p) & 1);
    if (swapped != acc->ica_swapped) {
        sum = std::rotl(sum, 8);
        acc->ica_swapped = swapped;
    }
    acc->ica_odd ^= len & 1;

    if (reinterpret_cast<uintptr_t>(p) & 1) {      // the high half of its word
        sum = add_carry(sum, uint32_t(*p) << 8);
        ++p;
        --len;
    }
    if (len >= 2 && (reinterpret_cast<uintptr_t>(p) & 2)) {
        sum = add_carry(sum, load16(p));
        p += 2;
        len -= 2;
    }
    uint32_t nwords = len / 4;
    if (nwords != 0) {
        sum = in_cksum_words(sum, reinterpret_cast<const uint32_t*>(p), nwords);
        p += nwords * 4;
    }
    if (len & 2) {
        sum = add_carry(sum, load16(p));
        p += 2;
    }
    if (len & 1) sum = add_carry(sum, *p);     // the low half, padded with zero
    acc->ica_sum = sum;
}

void in_cksum_add_pseudo(in_cksum_acc* acc, uint32_t src, uint32_t dst, uint8_t proto, uint32_t len) {
    // In the stream's own frame: a zero byte and the protocol, then the length, each a
    // big-endian word read as a little-endian one.
    uint32_t p = add_carry(src, dst);
    p = add_carry(p, uint32_t(proto) << 8);
    p = add_carry(p, ((len & 0xff) << 8) | ((len >> 8) & 0xff));
    if (acc->ica_swapped) p = std::rotl(p, 8);
    acc->ica_sum = add_carry(acc->ica_sum, p);
}

uint16_t in_cksum_fold(const in_cksum_acc* acc) {
    uint32_t sum = acc->ica_sum;
    if (acc->ica_swapped) sum = std::rotl(sum, 24);
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

uint16_t in_cksum_buf(const void* data, uint32_t len) {
    in_cksum_acc acc{};
    in_cksum_add(&acc, data, len);
    return in_cksum_fold(&acc);
}

namespace {
struct mbuf_chain {
    static const mbuf* next(const mbuf* m) { return m->m_next; }
    static const void* data(const mbuf* m) { return m->m_data; }
    static uint32_t length(const mbuf* m) { return static_cast<uint32_t>(m->m_len); }
};
constexpr uint32_t ip_src_offset = 12, ip_dst_offset = 16;   // in the IPv4 header
}  // namespace

uint16_t in_cksum(const mbuf* m, uint32_t len) {
    return in_cksum_walk<mbuf_chain>(in_cksum_acc{}, m, 0, len);
}

uint16_t in4_cksum(const mbuf* m, uint8_t nxt, uint32_t off, uint32_t len) {
    in_cksum_acc acc{};
    if (nxt != 0) {
        uint32_t src, dst;
        memcpy(&src, m->m_data + ip_src_offset, 4);
        memcpy(&dst, m->m_data + ip_dst_offset, 4);
        in_cksum_add_pseudo(&acc, src, dst, nxt, len);
    }
    return in_cksum_walk<mbuf_chain>(acc, m, off, len);
}
