// The shared copy forms of dp8390_copy.h.
#include "dev/nic/dp8390_copy.h"

// Moves bytes between the caller's buffers and board memory mapped at sc_buft and sc_bufh, one
// byte or one 16-bit word per access as `word` says. Header reads and ring copies both go through
// dp8390_shm_read, so its low-byte-first split of a word governs them too. Writing walks an mbuf
// chain, and the memory test zeroes the range before reading it back. No state is kept here; the
// geometry comes from the softc.
void dp8390_shm_read(const dp8390_softc* sc, bool word, int off, uint8_t* dst, int count) {
    if (word) {
        for (int i = 0; i < count; i += 2) {
            const uint16_t w = bus_space_read_2(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(off + i));
            dst[i] = static_cast<uint8_t>(w);
            dst[i + 1] = static_cast<uint8_t>(w >> 8);
        }
    } else {
        for (int i = 0; i < count; ++i) dst[i] = bus_space_read_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(off + i));
    }
}

void dp8390_shm_read_hdr(const dp8390_softc* sc, bool word, int buf, dp8390_ring* hdr) {
    uint8_t b[sizeof *hdr];
    dp8390_shm_read(sc, word, buf, b, sizeof b);
    hdr->rsr = b[0];
    hdr->next_packet = b[1];
    hdr->count = static_cast<uint16_t>(b[2] | b[3] << 8);
}

int dp8390_shm_ring_copy(const dp8390_softc* sc, bool word, int src, char* dst, uint16_t amount) {
    auto* p = reinterpret_cast<uint8_t*>(dst);
    if (src + amount > sc->mem_end) {
        // With mem_end 0x4000, src 0x3f80 and amount 0x100, the first piece is 0x80 bytes and the
        // other 0x80 come from mem_ring on. A copy ending exactly at mem_end does not wrap and
        // returns mem_end itself.
        const uint16_t first = static_cast<uint16_t>(sc->mem_end - src);
        dp8390_shm_read(sc, word, src, p, first);
        amount = static_cast<uint16_t>(amount - first);
        p += first;
        src = sc->mem_ring;
    }
    dp8390_shm_read(sc, word, src, p, amount);
    return src + amount;
}

int dp8390_shm_write(const dp8390_softc* sc, bool word, mbuf* m, int buf, const char* who) {
    bus_space_tag t = sc->sc_buft;
    bus_space_handle h = sc->sc_bufh;
    if (word) {
        int at = buf;
        return dp8390_put_words(m, who, [&](uint16_t w) {
            bus_space_write_2(t, h, static_cast<bus_size_t>(at), w);
            at += 2;
        });
    }
    int total = 0;
    for (; m != nullptr; m = m->m_next) {
        if (m->m_len < 0) panic("%s: negative len", who);
        const auto* p = mtod<uint8_t>(m);
        for (int i = 0; i < m->m_len; ++i) bus_space_write_1(t, h, static_cast<bus_size_t>(buf + total + i), p[i]);
        total += m->m_len;
    }
    return total;
}

int dp8390_shm_clear(const dp8390_softc* sc, bool word) {
    const int step = word ? 2 : 1;
    for (int i = 0; i < sc->mem_size; i += step) {
        if (word) bus_space_write_2(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(i), 0);
        else bus_space_write_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(i), 0);
    }
    for (int i = 0; i < sc->mem_size; i += step) {
        const uint32_t v = word ? bus_space_read_2(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(i))
                                : bus_space_read_1(sc->sc_buft, sc->sc_bufh, static_cast<bus_size_t>(i));
        // In word mode this is the even offset of the word, whichever of its two bytes kept a bit.
        if (v != 0) return i;
    }
    return -1;
}
