// The board-memory hooks of the i82586 front ends whose memory the host maps into the ISA
// hole: 16-bit accesses at board offsets, copies with a leading and a trailing single byte
// around 16-bit words, and 24-bit chip addresses for a board of sc_msize bytes at the top of
// the chip's address space. See i82586var.h.
#include "dev/nic/i82586var.h"

uint16_t ie_mem_read16(i82586_softc* sc, int off) { return bus_space_read_2(sc->bt, sc->bh, static_cast<uint32_t>(off)); }
void ie_mem_write16(i82586_softc* sc, int off, uint16_t v) { bus_space_write_2(sc->bt, sc->bh, static_cast<uint32_t>(off), v); }
void ie_mem_write24(i82586_softc* sc, int off, int addr) {
    bus_space_write_4(sc->bt, sc->bh, static_cast<uint32_t>(off),
                      static_cast<uint32_t>(addr) + 0x1000000u - sc->sc_msize);
}
void ie_mem_copyin(i82586_softc* sc, void* dst, int off, size_t len) {
    auto* p = static_cast<uint8_t*>(dst);
    uint32_t o = static_cast<uint32_t>(off);
    if (len > 0 && (o & 1)) {
        *p++ = bus_space_read_1(sc->bt, sc->bh, o++);
        --len;
    }
    for (; len >= 2; len -= 2, o += 2, p += 2) {
        const uint16_t w = bus_space_read_2(sc->bt, sc->bh, o);
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
    }
    if (len) *p = bus_space_read_1(sc->bt, sc->bh, o);
}
void ie_mem_copyout(i82586_softc* sc, const void* src, int off, size_t len) {
    auto* p = static_cast<const uint8_t*>(src);
    uint32_t o = static_cast<uint32_t>(off);
    if (len > 0 && (o & 1)) {
        bus_space_write_1(sc->bt, sc->bh, o++, *p++);
        --len;
    }
    for (; len >= 2; len -= 2, o += 2, p += 2) bus_space_write_2(sc->bt, sc->bh, o, static_cast<uint16_t>(p[0] | p[1] << 8));
    if (len) bus_space_write_1(sc->bt, sc->bh, o, *p);
}
