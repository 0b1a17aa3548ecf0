// The Internet checksum: the 16-bit one's complement of the one's-complement sum of a
// packet's 16-bit words, over data that may lie in several pieces at any addresses.
//
// The sum runs in an in_cksum_acc: in_cksum_add takes one contiguous piece at a time and
// carries the odd-byte state and the partial sum to the next, so a packet split anywhere, at
// odd or even addresses, sums as the flat bytes would. in_cksum_walk drives it over a chain of
// pieces described by a small accessor record; the mbuf entry points are that walk with the
// mbuf accessors.
//
// Results are in the order the 16-bit checksum field is stored in memory: writing the value
// with a native 16-bit store puts the right bytes on the wire, and a packet that carries a
// correct checksum sums to 0.
//
// Rules:
// - No allocation, no floating point, any level; each byte is read once.
// - A chain that ends before the requested bytes prints "cksum: out of data\n" and gives
//   in_cksum_short_chain, never 0, so a truncated packet cannot pass as a good one.
#pragma once

#include <cstdint>

#include "core/kprintf.h"

struct mbuf;

struct in_cksum_acc {
    uint32_t ica_sum;                  // 32-bit one's-complement sum (end-around carry)
    uint8_t ica_swapped;               // ica_sum is kept byte-rotated against the stream
    uint8_t ica_odd;                   // the next byte is at an odd offset of the stream
};

// The result of a sum over a chain that ran out of data.
constexpr uint16_t in_cksum_short_chain = 0xffff;
static_assert(in_cksum_short_chain != 0, "a short chain must not check good");

// Adds len bytes at data, which continue the stream summed so far.
void in_cksum_add(in_cksum_acc* acc, const void* data, uint32_t len);
// Adds the IPv4 pseudo-header: the source and destination addresses as stored in the header
// (network order), the protocol and the length of the transport data (host order). Anywhere
// in the sum.
void in_cksum_add_pseudo(in_cksum_acc* acc, uint32_t src, uint32_t dst, uint8_t proto, uint32_t len);
// The folded and complemented result.
uint16_t in_cksum_fold(const in_cksum_acc* acc);
// The checksum of one flat buffer.
uint16_t in_cksum_buf(const void* data, uint32_t len);

// The 32-bit word summers under in_cksum_add: nwords words at p (4-aligned) added into sum
// with end-around carry. in_cksum_words is the machine's fastest form (an unrolled add-with-
// carry loop on i386); in_cksum_words_portable is plain C++. Their results fold alike.
uint32_t in_cksum_words(uint32_t sum, const uint32_t* p, uint32_t nwords);
uint32_t in_cksum_words_portable(uint32_t sum, const uint32_t* p, uint32_t nwords);

// Sums len bytes of a chain of pieces from byte off of the first piece on, after what acc
// already holds. Chain gives the pieces' layout:
//   static const Piece* next(const Piece*);    the following piece, or null
//   static const void* data(const Piece*);     its bytes
//   static uint32_t length(const Piece*);      how many
// For mbufs: in_cksum (m, len) is in_cksum_walk<mbuf accessors>(in_cksum_acc{}, m, 0, len);
// in4_cksum adds the pseudo-header from the IPv4 header first when nxt is not 0.
template <class Chain, class Piece>
uint16_t in_cksum_walk(in_cksum_acc acc, const Piece* m, uint32_t off, uint32_t len) {
    while (m != nullptr && off >= Chain::length(m)) {
        off -= Chain::length(m);
        m = Chain::next(m);
    }
    for (; len > 0; m = Chain::next(m), off = 0) {
        if (m == nullptr) {
            printf("cksum: out of data\n");
            return in_cksum_short_chain;
        }
        uint32_t n = Chain::length(m) - off;
        if (n > len) n = len;
        in_cksum_add(&acc, static_cast<const uint8_t*>(Chain::data(m)) + off, n);
        len -= n;
    }
    return in_cksum_fold(&acc);
}

// The checksum of the first len bytes of an mbuf chain, from the data of its first mbuf.
uint16_t in_cksum(const mbuf* m, uint32_t len);
// The checksum of len bytes of a chain from byte off on; with nxt not 0 the IPv4 pseudo-header
// (addresses from the IPv4 header at the start of the first mbuf, nxt, len) is summed first.
uint16_t in4_cksum(const mbuf* m, uint8_t nxt, uint32_t off, uint32_t len);
