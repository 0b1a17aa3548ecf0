// The copy forms the DP8390 back ends share: an mbuf chain as 16-bit words, and buffer
// memory the board maps into the buffer space (the WD/SMC and 3C503 boards), read and
// written a byte or a word at a time.
//
// Rules:
// - IPL_NET, or autoconfiguration for the memory test; the caller has made the memory
//   visible (WD/SMC: switched on; 3C503: the right bank in the window).
// - Word forms move whole words: a read's count is rounded up to even (the destination
//   has room for one byte more), a chain's odd byte is carried into the next mbuf's first
//   and a last one goes out with a zero high byte.
#pragma once

#include <cstdint>

#include "core/kprintf.h"
#include "dev/nic/dp8390var.h"
#include "net/mbuf.h"

// The chain as little-endian words handed to `put` in order; an mbuf with a negative length
// panics "<who>: negative len". The chain's bytes.
template <class Put>
int dp8390_put_words(mbuf* m, const char* who, Put put) {
    int total = 0;
    bool carried = false;
    uint8_t saved = 0;
    for (; m != nullptr; m = m->m_next) {
        int len = m->m_len;
        if (len < 0) panic("%s: negative len", who);
        if (len == 0) continue;
        total += len;
        const auto* p = mtod<uint8_t>(m);
        if (carried) {
            put(static_cast<uint16_t>(saved | p[0] << 8));
            ++p;
            --len;
            carried = false;
        }
        for (; len > 1; len -= 2, p += 2) put(static_cast<uint16_t>(p[0] | p[1] << 8));
        if (len == 1) {
            saved = p[0];
            carried = true;
        }
    }
    if (carried) put(static_cast<uint16_t>(saved));
    return total;
}

// ---- Buffer memory in the buffer space, `word`: 16-bit accesses.
void dp8390_shm_read(const dp8390_softc* sc, bool word, int off, uint8_t* dst, int count);
void dp8390_shm_read_hdr(const dp8390_softc* sc, bool word, int buf, dp8390_ring* hdr);
// As the core's default, with every piece read by dp8390_shm_read; the ring offset after
// the bytes.
int dp8390_shm_ring_copy(const dp8390_softc* sc, bool word, int src, char* dst, uint16_t amount);
// The chain from `buf` on; its bytes.
int dp8390_shm_write(const dp8390_softc* sc, bool word, mbuf* m, int buf, const char* who);
// mem_size bytes from offset 0 cleared and read back: -1, or the first offset that did not
// clear.
int dp8390_shm_clear(const dp8390_softc* sc, bool word);
