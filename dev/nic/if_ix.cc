// The ix driver: the EtherExpress 16 front end of the i82586 core: the auto-identification,
// the serial EEPROM (configuration, station address, checksum), the board's memory decoding
// and interrupt line, and the two ways to board memory: a window in the ISA hole, or the
// pointers and data port of the I/O window (programmed I/O, for boards of 16 KB). See
// if_ixvar.h.
//
// Rules:
// - Match and attach run during autoconfiguration; the hooks run at IPL_NET with the core.
#include "dev/nic/if_ixvar.h"

#include "arch/i386/clock.h"
#include "arch/i386/intr.h"
#include "bus/isa/isavar.h"
#include "core/kprintf.h"
#include "dev/mii/mii_deps.h"

// Autoconfiguration reaches the board through this table. ix_match resets the board, checks its
// identification and EEPROM, programs the memory decoder and writes what it found back into the
// attach arguments; ix_attach takes the addresses, the size and the interrupt from those same
// arguments. Attach then fills in the hooks of the i82586 core, sizes and clears board memory and
// turns the interrupt on. After that the core calls in through the hooks, and use_pio, set once in
// attach, decides in each memory hook between the core's window routines and the board's data
// port.
constinit const cfattach ix_ca = {
    .ca_devsize = sizeof(ix_softc),
    .ca_match = ix_match,
    .ca_attach = ix_attach,
    .ca_detach = nullptr,
    .ca_activate = nullptr,
};

// Indexed by the top three bits of EEPROM word 0; code 3, for example, is IRQ 4. The board's own
// register takes the code, while isa_intr_establish takes the IRQ.
constinit const int ix_irq_map[8] = {0, 9, 3, 4, 5, 10, 11, 0};

namespace {

constexpr uint32_t ix_media[] = {IFM_ETHER | IFM_10_5, IFM_ETHER | IFM_10_2, IFM_ETHER | IFM_10_T};
// Largest first, because pio_memory_size returns the first size that passes.
constexpr uint32_t ix_sizes[] = {65536, 49152, 32768, 16384};

// The cast holds only while sc_ie is the first member of ix_softc.
ix_softc* ix_of(i82586_softc* sc) { return reinterpret_cast<ix_softc*>(sc); }
uint8_t reg_rd(const ix_softc* s, uint32_t r) { return bus_space_read_1(s->sc_regt, s->sc_regh, r); }
void reg_wr(const ix_softc* s, uint32_t r, uint8_t v) { bus_space_write_1(s->sc_regt, s->sc_regh, r, v); }
uint16_t reg_rd2(const ix_softc* s, uint32_t r) { return bus_space_read_2(s->sc_regt, s->sc_regh, r); }
void reg_wr2(const ix_softc* s, uint32_t r, uint16_t v) { bus_space_write_2(s->sc_regt, s->sc_regh, r, v); }

// ---- The serial EEPROM.

void ee_clock(bus_space_tag t, bus_space_handle h, bool high) {
    // The mask drops the clock bit and IX_RESET_ASIC and keeps chip select and data in, so a clock
    // edge neither ends the EEPROM command nor changes the bit being sent.
    uint8_t ctrl = bus_space_read_1(t, h, IX_EEPROM) & 0xbe;
    if (high) ctrl |= IX_EESK;
    bus_space_write_1(t, h, IX_EEPROM, ctrl);
    delay(9);
}

// Sends the low count bits of value, highest first. Each bit is on the data line before the clock
// rises and stays there until it has fallen.
void ee_send_bits(bus_space_tag t, bus_space_handle h, int value, int count) {
    uint8_t ctrl = bus_space_read_1(t, h, IX_EEPROM) & 0xbf;
    for (int i = count - 1; i >= 0; --i) {
        if (value & (1 << i)) ctrl |= IX_EEDI;
        else ctrl &= static_cast<uint8_t>(~IX_EEDI);
        bus_space_write_1(t, h, IX_EEPROM, ctrl);
        delay(1);
        ee_clock(t, h, true);
        ee_clock(t, h, false);
    }
    ctrl &= static_cast<uint8_t>(~IX_EEDI);
    bus_space_write_1(t, h, IX_EEPROM, ctrl);
    delay(1);
}

uint16_t ee_recv_bits(bus_space_tag t, bus_space_handle h) {
    uint16_t v = 0;
    for (int i = 0; i < 16; ++i) {
        ee_clock(t, h, true);
        v = static_cast<uint16_t>((v << 1) | ((bus_space_read_1(t, h, IX_EEPROM) & IX_EEDO) ? 1 : 0));
        ee_clock(t, h, false);
    }
    return v;
}

// The memory configuration of EEPROM word 6: base and size, false for an unusable board.
bool decode_memory(uint16_t word6, int* index, uint32_t* base, uint32_t* size) {
    // Each bit of the low byte stands for 16 KB from 0xc0000 upward, and the set bits must form
    // one run of at most four. 0x0c gives index 2, base 0xc8000 and 32768 bytes; 0x05 has a gap
    // and is refused.
    const uint8_t cfg = static_cast<uint8_t>(word6);
    // With no bit set the loop below would have nothing to stop it.
    if (cfg == 0) return false;
    int i = 0;
    while (((cfg >> i) & 1) == 0) ++i;
    switch (cfg >> i) {
    case 0x1: *size = 16384; break;
    case 0x3: *size = 32768; break;
    case 0x7: *size = 49152; break;
    case 0xf: *size = 65536; break;
    default: return false;
    }
    *index = i;
    *base = 0xc0000u + static_cast<uint32_t>(i) * 0x4000u;
    return true;
}

// ---- Board memory through the I/O window, or the window in the hole.

uint16_t ix_read16(i82586_softc* sc, int off) {
    ix_softc* s = ix_of(sc);
    if (!s->use_pio) return ie_mem_read16(sc, off);
    // One pointer write serves a whole run of port accesses, since the pointer moves on by itself;
    // ix_copyin and ix_write24 depend on this.
    reg_wr2(s, IX_READPTR, static_cast<uint16_t>(off));
    return reg_rd2(s, IX_DATAPORT);
}
void ix_write16(i82586_softc* sc, int off, uint16_t v) {
    ix_softc* s = ix_of(sc);
    if (!s->use_pio) return ie_mem_write16(sc, off, v);
    reg_wr2(s, IX_WRITEPTR, static_cast<uint16_t>(off));
    reg_wr2(s, IX_DATAPORT, v);
}
void ix_write24(i82586_softc* sc, int off, int addr) {
    ix_softc* s = ix_of(sc);
    if (!s->use_pio) return ie_mem_write24(sc, off, addr);
    // The 82586 sees board memory at the top of its 24-bit address space, so offsets are rebased:
    // with 16 KB, offset 0x10 becomes 0xffc010, sent as 0xc010 and then 0x00ff. sc_msize must
    // therefore be set before the first call.
    const uint32_t chip = static_cast<uint32_t>(addr) + 0x1000000u - sc->sc_msize;
    reg_wr2(s, IX_WRITEPTR, static_cast<uint16_t>(off));
    reg_wr2(s, IX_DATAPORT, static_cast<uint16_t>(chip));
    reg_wr2(s, IX_DATAPORT, static_cast<uint16_t>(chip >> 16));
}
void ix_copyin(i82586_softc* sc, void* dst, int off, size_t len) {
    ix_softc* s = ix_of(sc);
    if (!s->use_pio) return ie_mem_copyin(sc, dst, off, len);
    auto* p = static_cast<uint8_t*>(dst);
    reg_wr2(s, IX_READPTR, static_cast<uint16_t>(off));
    // An odd offset takes one byte access first, so that the word accesses start on an even
    // offset. Offset 3 with length 4 becomes a byte, a word and a byte.
    if (len > 0 && (off & 1)) {
        *p++ = reg_rd(s, IX_DATAPORT);
        --len;
    }
    for (; len >= 2; len -= 2, p += 2) {
        const uint16_t w = reg_rd2(s, IX_DATAPORT);
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
    }
    if (len) *p = reg_rd(s, IX_DATAPORT);
}
void ix_copyout(i82586_softc* sc, const void* src, int off, size_t len) {
    ix_softc* s = ix_of(sc);
    if (!s->use_pio) return ie_mem_copyout(sc, src, off, len);
    auto* p = static_cast<const uint8_t*>(src);
    reg_wr2(s, IX_WRITEPTR, static_cast<uint16_t>(off));
    if (len > 0 && (off & 1)) {
        reg_wr(s, IX_DATAPORT, *p++);
        --len;
    }
    for (; len >= 2; len -= 2, p += 2) reg_wr2(s, IX_DATAPORT, static_cast<uint16_t>(p[0] | p[1] << 8));
    if (len) reg_wr(s, IX_DATAPORT, *p);
}
void ix_zero_memory(i82586_softc* sc, int off, int count) {
    ix_softc* s = ix_of(sc);
    if (!s->use_pio) {
        for (int i = 0; i < count; ++i) bus_space_write_1(sc->bt, sc->bh, static_cast<uint32_t>(off + i), 0);
        return;
    }
    reg_wr2(s, IX_WRITEPTR, static_cast<uint16_t>(off));
    if (count > 0 && (off & 1)) {
        reg_wr(s, IX_DATAPORT, 0);
        --count;
    }
    for (; count >= 2; count -= 2) reg_wr2(s, IX_DATAPORT, 0);
    if (count) reg_wr(s, IX_DATAPORT, 0);
}
// Installed in PIO mode alone; with the window, attach leaves the hook null.
void ix_bus_barrier(i82586_softc*, int, int, int) {}

void ix_hwreset(i82586_softc* sc, int why) {
    if (why != CHIP_PROBE) return;
    reg_wr(ix_of(sc), IX_EEPROM, IX_RESET_586);
    delay(100);
    reg_wr(ix_of(sc), IX_EEPROM, 0);
    delay(100);
}
void ix_chan_attn(i82586_softc* sc, int) { reg_wr(ix_of(sc), IX_ATTN, 0); }
int ix_intrhook(i82586_softc* sc, int where) {
    ix_softc* s = ix_of(sc);
    // The board's interrupt is switched off on entry and on again at exit. The line code goes
    // along in both writes because it shares the register with the enable bit.
    if (where == INTR_ENTER) reg_wr(s, IX_IRQ, s->irq_encoded);
    else if (where == INTR_EXIT) reg_wr(s, IX_IRQ, static_cast<uint8_t>(s->irq_encoded | IX_IRQ_ENABLE));
    return 1;
}
void ix_mediastatus(i82586_softc* sc, ifmediareq* req) {
    req->ifm_active = static_cast<int32_t>(sc->sc_media.ifm_cur->ifm_media);
}

// Programmed I/O: the largest size whose every word and then every byte reads back.
uint32_t pio_memory_size(i82586_softc* sc) {
    ix_softc* s = ix_of(sc);
    for (uint32_t size : ix_sizes) {
        ix_zero_memory(sc, 0, 32);
        ix_zero_memory(sc, 0, static_cast<int>(size));
        bool ok = true;
        reg_wr2(s, IX_WRITEPTR, 0);
        // The step of 3 is odd, so a 16-bit value comes back only after 65536 words, twice what
        // the largest size holds. Memory that wraps at a smaller size therefore fails to read
        // back.
        uint16_t v = 1;
        for (uint32_t i = 0; i < size / 2; ++i, v = static_cast<uint16_t>(v + 3)) reg_wr2(s, IX_DATAPORT, v);
        reg_wr2(s, IX_READPTR, 0);
        v = 1;
        for (uint32_t i = 0; i < size / 2 && ok; ++i, v = static_cast<uint16_t>(v + 3)) ok = reg_rd2(s, IX_DATAPORT) == v;
        if (!ok) continue;
        ix_zero_memory(sc, 0, 32);
        ix_zero_memory(sc, 0, static_cast<int>(size));
        reg_wr2(s, IX_WRITEPTR, 0);
        uint8_t b = 1;
        for (uint32_t i = 0; i < size; ++i, b = static_cast<uint8_t>(b + 3)) reg_wr(s, IX_DATAPORT, b);
        reg_wr2(s, IX_READPTR, 0);
        b = 1;
        for (uint32_t i = 0; i < size && ok; ++i, b = static_cast<uint8_t>(b + 3)) ok = reg_rd(s, IX_DATAPORT) == b;
        if (ok) return size;
    }
    return 0;
}

}  // namespace

// Clocks out binary 110, the start bit and the read command, then a six-bit word address, and
// clocks in the answer. Only locations 0 to 63 can be addressed.
uint16_t ix_eeprom_read(bus_space_tag t, bus_space_handle h, int location) {
    const uint8_t old = bus_space_read_1(t, h, IX_EEPROM);
    // Bit 7 is kept, so an 82586 held in reset stays in reset during the read.
    bus_space_write_1(t, h, IX_EEPROM, static_cast<uint8_t>((old & 0xb2) | IX_EECS));
    ee_send_bits(t, h, 6, 3);
    ee_send_bits(t, h, location, 6);
    const uint16_t v = ee_recv_bits(t, h);
    bus_space_write_1(t, h, IX_EEPROM, static_cast<uint8_t>(bus_space_read_1(t, h, IX_EEPROM) & 0xb9));
    ee_clock(t, h, true);
    ee_clock(t, h, false);
    return v;
}

int ix_match(device*, cfdata*, void* aux) {
    auto* ia = static_cast<isa_attach_args*>(aux);
    if (ia->ia_nio < 1 || ia->ia_niomem < 1 || ia->ia_nirq < 1 || ia->ia_pnpname != nullptr ||
        ia->ia_pnpcompatnames != nullptr || ia->ia_io[0].ir_addr == LOC_ANY)
        return 0;
    bus_space_tag t = ia->ia_iot;
    bus_space_handle h;
    if (i386_memio_map(t, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), IX_IOSIZE, 0, &h) != 0) return 0;
    int rv = 0;
    bus_space_write_1(t, h, IX_EEPROM, IX_RESET_ASIC);
    bus_space_write_1(t, h, IX_EEPROM, 0);
    delay(240);
    uint16_t id = 0;
    for (int i = 0; i < 4; ++i) {
        // The low two bits of each read say which nibble the high four bits are, so the four reads
        // may begin anywhere in the cycle. 0xa0, 0xb1, 0xa2 and 0xb3 give 0xbaba.
        const uint8_t n = bus_space_read_1(t, h, IX_ID_PORT);
        id = static_cast<uint16_t>(id | ((n >> 4) << ((n & 3) * 4)));
    }
    int index;
    uint32_t base, size;
    do {
        if (id != IX_ID) break;
        if (!decode_memory(ix_eeprom_read(t, h, 6), &index, &base, &size)) break;
        if (ia->ia_iomem[0].ir_addr != LOC_ANY && uint32_t(ia->ia_iomem[0].ir_addr) != base) break;
        if (ia->ia_iomem[0].ir_size != 0 && uint32_t(ia->ia_iomem[0].ir_size) != size) break;
        // The 82586 is held in reset while the decoder and the interrupt line are set, until the
        // register is written 0 below.
        bus_space_write_1(t, h, IX_EEPROM, IX_RESET_586);
        uint16_t sum = 0;
        for (int i = 0; i < IX_EEPROM_WORDS; ++i) sum = static_cast<uint16_t>(sum + ix_eeprom_read(t, h, i));
        if (sum != IX_ID) break;
        if (size > 16384) {
            const int pages = static_cast<int>(size / 16384);
            // Rebuilds the page bits of EEPROM word 6. For 32 KB at index 2 the mask is 0x0c, and
            // the four registers get 0x0c, 0x18, 0xf3 and 0xf0. Boards of 16 KB skip this because
            // attach runs them in PIO mode.
            const uint16_t mask = static_cast<uint16_t>(((1 << pages) - 1) << index);
            bus_space_write_1(t, h, IX_MEMDEC, static_cast<uint8_t>(mask));
            bus_space_write_1(t, h, IX_MCTRL, static_cast<uint8_t>(0x10 | ((index & 3) * 4)));
            bus_space_write_1(t, h, IX_MPCTRL, static_cast<uint8_t>(~mask));
            bus_space_write_1(t, h, IX_MECTRL, static_cast<uint8_t>(((~mask >> 4) & 0xf0) | (mask >> 8)));
        }
        const uint16_t w0 = ix_eeprom_read(t, h, 0);
        const int code = w0 >> 13;
        const int irq = ix_irq_map[code];
        if (ia->ia_irq[0].ir_irq != LOC_ANY && ia->ia_irq[0].ir_irq != irq) break;
        // Written without IX_IRQ_ENABLE: the line is chosen here and turned on in attach.
        bus_space_write_1(t, h, IX_IRQ, static_cast<uint8_t>(code));
        bus_space_write_1(t, h, IX_ECTRL, bus_space_read_1(t, h, IX_ECTRL) | 0x82);
        (void)bus_space_read_1(t, h, IX_ECTRL);
        bus_space_write_1(t, h, IX_EEPROM, 0);
        delay(100);
        ia->ia_nio = 1;
        ia->ia_io[0].ir_size = IX_IOSIZE;
        ia->ia_niomem = 1;
        ia->ia_iomem[0] = {static_cast<int>(base), static_cast<int>(size)};
        ia->ia_nirq = 1;
        ia->ia_irq[0].ir_irq = irq;
        ia->ia_ndrq = 0;
        rv = 1;
    } while (false);
    i386_memio_unmap(t, h, IX_IOSIZE);
    return rv;
}

void ix_attach(device*, device* self, void* aux) {
    auto* isc = reinterpret_cast<ix_softc*>(self);
    i82586_softc* sc = &isc->sc_ie;
    auto* ia = static_cast<isa_attach_args*>(aux);
    const uint32_t argsize = static_cast<uint32_t>(ia->ia_iomem[0].ir_size);
    // Must agree with ix_match, which sets up the memory decoder just for sizes above 16384.
    isc->use_pio = argsize <= 16384;
    isc->sc_regt = ia->ia_iot;
    if (i386_memio_map(ia->ia_iot, static_cast<bus_addr_t>(ia->ia_io[0].ir_addr), IX_IOSIZE, 0, &isc->sc_regh) != 0)
        return;
    sc->bt = ia->ia_memt;
    if (argsize != 0 && i386_memio_map(ia->ia_memt, static_cast<bus_addr_t>(ia->ia_iomem[0].ir_addr), argsize, 0, &sc->bh) != 0) {
        i386_memio_unmap(ia->ia_iot, isc->sc_regh, IX_IOSIZE);
        return;
    }
    // The early returns below must call this, or the mappings outlive the failed attach.
    auto unmap = [&] {
        i386_memio_unmap(ia->ia_iot, isc->sc_regh, IX_IOSIZE);
        if (argsize != 0) i386_memio_unmap(ia->ia_memt, sc->bh, argsize);
    };
    uint8_t ea[ETHER_ADDR_LEN];
    for (int i = 0; i < 3; ++i) {
        // The station address is stored last word first, high byte first: word 4 holds bytes 0 and
        // 1, word 2 holds bytes 4 and 5.
        const uint16_t w = ix_eeprom_read(isc->sc_regt, isc->sc_regh, 4 - i);
        ea[2 * i] = static_cast<uint8_t>(w >> 8);
        ea[2 * i + 1] = static_cast<uint8_t>(w);
    }
    sc->hwreset = ix_hwreset;
    sc->hwinit = nullptr;
    sc->chan_attn = ix_chan_attn;
    sc->intrhook = ix_intrhook;
    sc->memcopyin = ix_copyin;
    sc->memcopyout = ix_copyout;
    sc->ie_bus_read16 = ix_read16;
    sc->ie_bus_write16 = ix_write16;
    sc->ie_bus_write24 = ix_write24;
    sc->ie_bus_barrier = isc->use_pio ? ix_bus_barrier : nullptr;
    sc->sc_mediachange = nullptr;
    sc->sc_mediastatus = ix_mediastatus;
    sc->do_xmitnopchain = 0;

    uint32_t size = argsize;
    if (isc->use_pio) {
        size = pio_memory_size(sc);
        if (size == 0) {
            unmap();
            return;
        }
    }
    i82586_board_layout(sc, size);
    sc->sc_maddr = static_cast<uint32_t>(ia->ia_iomem[0].ir_addr);
    ix_zero_memory(sc, 0, 32);
    ix_zero_memory(sc, 0, static_cast<int>(size));
    i82586_write_startup(sc);
    if (i82586_rx_frames_fit(sc) < 1) {
        printf("\n%s: board memory too small for a receive frame\n", self->dev_name);
        unmap();
        return;
    }
    if (!i82586_proberam(sc)) {
        unmap();
        return;
    }
    const uint16_t w0 = ix_eeprom_read(isc->sc_regt, isc->sc_regh, 0);
    // Bit 12 of word 0 clear means 10BASE5; otherwise bit 0 of word 5 chooses 10BASE-T when set
    // and 10BASE2 when clear.
    uint32_t media = IFM_ETHER | IFM_10_5;
    if (w0 & 0x1000) {
        media = (ix_eeprom_read(isc->sc_regt, isc->sc_regh, 5) & 1) ? IFM_ETHER | IFM_10_T : IFM_ETHER | IFM_10_2;
    }
    // Clears bit 0x02, which ix_match had set, and keeps 0x80 on.
    reg_wr(isc, IX_ECTRL, static_cast<uint8_t>(0x80 | (reg_rd(isc, IX_ECTRL) & 0x7d)));
    (void)reg_rd(isc, IX_ECTRL);
    isc->irq_encoded = static_cast<uint8_t>(w0 >> 13);
    reg_wr(isc, IX_IRQ, static_cast<uint8_t>(isc->irq_encoded | IX_IRQ_ENABLE));
    i82586_attach(sc, "EtherExpress/16", ea, ix_media, 3, static_cast<int>(media));
    if (isc->use_pio)
        printf("%s: unsupported memory config, using PIO to access %d bytes of memory\n", self->dev_name, static_cast<int>(size));
    isc->sc_ih = isa_intr_establish(ia->ia_ic, ia->ia_irq[0].ir_irq, IST_EDGE, IPL_NET, i82586_intr, sc);
}
