// The DP8390 board models of dp8390_boards.h.
#include "tests/host/dev/nic/dp8390_boards.h"

#include "tests/host/support/hosted.h"

namespace dp8390test {

// Three board models share one DP8390 chip model. Each attach() registers port handlers that steer
// a register access either to the chip or to the board's own registers, while the chip's mem_read
// and mem_write callbacks steer local addresses to the PROM, RAM or shared window. The handlers
// and callbacks hold plain pointers to the board or chip, so a board must outlive its port
// registrations and stay at one address. Constructors set up memory and identity, and the ports
// answer after attach(). Resets and accesses of the wrong width are counted rather than stopped,
// so a test can read the counts afterwards.
hosted::port_model dp8390_ports(dp8390_model* chip, uint16_t base) {
    return {[chip, base](uint16_t p, int w) -> uint32_t {
                if (w != 1) ++chip->width_errors;
                return chip->in(static_cast<uint32_t>(p - base));
            },
            [chip, base](uint16_t p, uint32_t v, int w) {
                if (w != 1) ++chip->width_errors;
                chip->out(static_cast<uint32_t>(p - base), static_cast<uint8_t>(v));
            }};
}

// ---- NE1000 / NE2000.

ne2000_board::ne2000_board(kind k, uint16_t b) : base(b) {
    memcpy(prom, board_ea, sizeof board_ea);
    prom[14] = prom[15] = 0x57;            // 'W' 'W': an NE2000's PROM
    switch (k) {
    case ne1000: ram_start = 0x2000, ram_size = 0x2000, word_ok = false; break;
    case ne2000: ram_start = 0x4000, ram_size = 0x4000; break;
    // Spans 0x2000-0x7fff, the ranges of both boards above, and leaves both transfer modes on.
    case both_modes: ram_start = 0x2000, ram_size = 0x6000; break;
    // With ram_size left at 0, reads above the PROM give 0xff and writes are dropped.
    case no_memory: break;
    }
    ram.assign(ram_size, 0);
    chip.mem_read = [this](uint32_t a) { return mem_read(a); };
    chip.mem_write = [this](uint32_t a, uint8_t v) { mem_write(a, v); };
    // The flags are read at each call, so a change made by a later reset takes effect at once.
    chip.remote_ok = [this](bool word) { return word ? word_ok : byte_ok; };
}

void ne2000_board::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + 15), dp8390_ports(&chip, base));
    hosted::ports_attach(static_cast<uint16_t>(base + 16), static_cast<uint16_t>(base + 31),
                         {[this](uint16_t p, int w) -> uint32_t {
                              const int off = p - base - 16;
                              // The data port takes the access width as it comes, unlike the
                              // chip's registers, where a width other than 1 is counted as an
                              // error.
                              if (off == 0) return chip.data_in(w);
                              return off == 15 ? 0x00 : 0xff;
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              const int off = p - base - 16;
                              if (off == 0) chip.data_out(v, w);
                              // Only a write resets; reading port 31 just gives 0.
                              if (off == 15) {
                                  chip.reset();
                                  // The count goes up before the comparison, so 0 never matches,
                                  // and 2 lets the first reset pass and stops the memory at the
                                  // second. Nothing here turns the modes on again.
                                  if (++resets == vanish_at_reset) byte_ok = word_ok = false;
                              }
                          }});
}

void ne2000_board::make_rtl(bool rtl8019, uint8_t config2, uint8_t config3, uint8_t config0) {
    chip.rtl = true;
    chip.config0 = config0;
    chip.config2 = config2;
    chip.config3 = config3;
    if (rtl8019) chip.id0 = 'P', chip.id1 = 'p';
}

// Addresses below 32 are the PROM whatever the RAM range. In word mode 28 and 29 both give
// prom[14]; in byte mode the 16 bytes repeat, so 30 gives prom[14].
uint8_t ne2000_board::mem_read(uint32_t a) const {
    // The PROM: in word mode each byte is the low (and high) byte of a word.
    if (a < 32) return prom[((chip.dcr & ED_DCR_WTS) ? a / 2 : a) & 15];
    // The first test keeps the unsigned subtraction from wrapping. With RAM at 0x4000 and size
    // 0x4000, 0x7fff is index 0x3fff and 0x8000 is outside.
    if (a >= ram_start && a - ram_start < ram_size) return ram[a - ram_start];
    return 0xff;
}

void ne2000_board::mem_write(uint32_t a, uint8_t v) {
    if (a >= ram_start && a - ram_start < ram_size) ram[a - ram_start] = v;
}

// ---- WD/SMC.

we_board::we_board(uint8_t id, bool s16, int size, uint16_t b, uint32_t m)
    : base(b), maddr(m), card_id(id), slot16(s16), memsize(size),
      window(std::make_unique<nictest::isa_window>(m, static_cast<uint32_t>(size))) {
    memcpy(prom, board_ea, sizeof board_ea);
    prom[6] = id;
    // Must follow the card ID, which is part of the sum; a test that changes PROM bytes later has
    // to call this again.
    set_prom_sum(0xff);
    icr = slot16 ? 0x01 : 0x00;
    // Bits 4-5 hold the memory size: 32768 bytes gives 0x20. asic_out keeps them against writes.
    if (is790()) rar = size >= 65536 ? 0x30 : size >= 32768 ? 0x20 : size >= 16384 ? 0x10 : 0x00;
    // The chip's side does not look at msr, so its accesses do not depend on the memory select
    // bit.
    chip.mem_read = [this](uint32_t a) -> uint8_t { return a < uint32_t(memsize) ? window->at(0, a) : 0xff; };
    chip.mem_write = [this](uint32_t a, uint8_t v) {
        if (a < uint32_t(memsize)) window->at(0, a) = v;
    };
}

// Sums are modulo 256. With board_ea and ID 0x2a the first seven bytes add up to 0x6c, so a sum of
// 0xff needs 0x93 in the last byte.
void we_board::set_prom_sum(uint8_t sum) {
    uint8_t s = 0;
    for (int i = 0; i < 7; ++i) s = static_cast<uint8_t>(s + prom[i]);
    prom[7] = static_cast<uint8_t>(sum - s);
}

void we_board::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + 15),
                         {[this](uint16_t p, int w) -> uint32_t {
                              if (w != 1) ++chip.width_errors;
                              return asic_in(static_cast<uint32_t>(p - base));
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              if (w != 1) ++chip.width_errors;
                              asic_out(static_cast<uint32_t>(p - base), static_cast<uint8_t>(v));
                          }});
    hosted::ports_attach(static_cast<uint16_t>(base + 16), static_cast<uint16_t>(base + 31),
                         dp8390_ports(&chip, static_cast<uint16_t>(base + 16)));
}

uint8_t we_board::asic_in(uint32_t off) {
    // Bit 7 of hwr switches offsets 0xb-0xd from PROM bytes to the alternate registers, on the
    // 8216 class only.
    const bool alt = is790() && (hwr & 0x80);
    switch (off) {
    case 0x0: return msr;
    case 0x1: return icr;
    case 0x4: return is790() ? hwr : irr;
    case 0x5: return laar;
    case 0x6: return is790() ? icr790 : 0xff;
    case 0xb:
        if (alt) return rar;
        break;
    case 0xc:
        if (alt) return 0;
        break;
    case 0xd:
        if (alt) return gcr;
        break;
    default: break;
    }
    return off >= 8 ? prom[off - 8] : 0xff;
}

void we_board::asic_out(uint32_t off, uint8_t v) {
    const bool alt = is790() && (hwr & 0x80);
    switch (off) {
    case 0x0:
        msr = v;
        if (v & 0x80) {
            chip.reset();
            ++resets;
        }
        // Handled after the reset bit in the same write, so 0xc0 resets the chip and also shows
        // the window.
        if (v & 0x40) {
            // Checked at the moment of the write, so laar has to be set before msr; the window is
            // shown either way.
            if (slot16 && (laar & 0x80) == 0) ++on_without_16bit;
            window->show(0);
        } else {
            window->hide();
        }
        break;
    // Bit 0 reports the slot and cannot be written: 0x00 written in a 16-bit slot reads back as
    // 0x01.
    case 0x1: icr = static_cast<uint8_t>((v & ~0x01) | (slot16 ? 0x01 : 0)); break;
    case 0x4: (is790() ? hwr : irr) = v; break;
    case 0x5: laar = v; break;
    case 0x6:
        if (is790()) icr790 = v;
        break;
    case 0xb:
        // With rar at 0x20, writing 0x1f leaves 0x2f: the size bits stay and the rest is taken.
        if (alt) rar = static_cast<uint8_t>((v & ~0x30) | (rar & 0x30));
        break;
    case 0xd:
        if (alt) gcr = v;
        break;
    default: break;
    }
}

// ---- 3C503.

ec_board::ec_board(bool b16, uint16_t b, uint32_t m) : base(b), maddr(m), bit16(b16), window(m, 8192, 2) {
    memcpy(prom, board_ea, sizeof board_ea);
    static constexpr int bases[8] = {0x2e0, 0x2a0, 0x280, 0x250, 0x350, 0x330, 0x310, 0x300};
    static constexpr uint32_t mems[4] = {0xc8000, 0xcc000, 0xd8000, 0xdc000};
    // One bit per jumper position: 0x250 is index 3, giving 0x08. An address not in the table
    // leaves the register 0.
    for (int i = 0; i < 8; ++i)
        if (bases[i] == b) bcfr = static_cast<uint8_t>(1u << i);
    for (int i = 0; i < 4; ++i)
        if (mems[i] == m) pcfr = static_cast<uint8_t>(0x10u << i);
    chip.force_wts = bit16;
    // Chip pages 0x00-0x1f are bank 0 (16-bit boards only), 0x20-0x3f bank 1.
    chip.mem_read = [this](uint32_t a) -> uint8_t {
        // Banks are 8 KB: chip address 0x2345 is bank 1, offset 0x345.
        const int bank = static_cast<int>(a >> 13);
        if (bank > 1 || (bank == 0 && !bit16)) return 0xff;
        return window.at(bank, a & 0x1fff);
    };
    chip.mem_write = [this](uint32_t a, uint8_t v) {
        const int bank = static_cast<int>(a >> 13);
        if (bank > 1 || (bank == 0 && !bit16)) return;
        window.at(bank, a & 0x1fff) = v;
    };
}

void ec_board::attach() {
    hosted::ports_attach(base, static_cast<uint16_t>(base + 15),
                         {[this](uint16_t p, int w) -> uint32_t {
                              if (w != 1) ++chip.width_errors;
                              const uint32_t off = static_cast<uint32_t>(p - base);
                              // The PROM shows through the chip's first six registers.
                              if ((ga_cr & 0x04) && off < 6) return prom[off];
                              return chip.in(off);
                          },
                          [this](uint16_t p, uint32_t v, int w) {
                              if (w != 1) ++chip.width_errors;
                              // The PROM covers reads only; writes to the first six registers
                              // still reach the chip.
                              chip.out(static_cast<uint32_t>(p - base), static_cast<uint8_t>(v));
                          }});
    const uint16_t ga = static_cast<uint16_t>(base + 0x400);
    hosted::ports_attach(ga, static_cast<uint16_t>(ga + 15),
                         {[this, ga](uint16_t p, int w) -> uint32_t {
                              if (w != 1) ++chip.width_errors;
                              return ga_in(static_cast<uint32_t>(p - ga));
                          },
                          [this, ga](uint16_t p, uint32_t v, int w) {
                              if (w != 1) ++chip.width_errors;
                              ga_out(static_cast<uint32_t>(p - ga), static_cast<uint8_t>(v));
                          }});
}

void ec_board::show() {
    // RAM select, and the bank in the low bits; a bank the board lacks shows nothing.
    const int bank = gacfr & 0x07;
    // 0x09 shows bank 1 on either board; 0x08 shows bank 0 on a 16-bit board and hides the window
    // on an 8-bit one.
    if ((gacfr & 0x08) && bank <= 1 && (bank == 1 || bit16)) window.show(bank);
    else window.hide();
}

uint8_t ec_board::ga_in(uint32_t off) {
    switch (off) {
    case 0x0: return pstr;
    case 0x1: return pspr;
    case 0x3: return bcfr;
    case 0x4: return pcfr;
    case 0x5: return gacfr;
    case 0x6: return ga_cr;
    case 0x8: return idcfr;
    case 0xb: return vptr[0];
    case 0xc: return vptr[1];
    case 0xd: return vptr[2];
    default: return 0xff;
    }
}

// Offsets 3 and 4 have no case here, so the jumper registers keep what the constructor set.
void ec_board::ga_out(uint32_t off, uint8_t v) {
    switch (off) {
    case 0x0: pstr = v; break;
    case 0x1: pspr = v; break;
    case 0x5:
        // Stored before show(), which picks the bank from it.
        gacfr = v;
        gacfr_writes.push_back(v);
        show();
        break;
    case 0x6:
        ga_cr = v;
        // The bit stays set in ga_cr, and each further write that carries it resets the chip
        // again.
        if (v & 0x01) {
            chip.reset();
            ++resets;
        }
        break;
    case 0x8: idcfr = v; break;
    case 0xb: vptr[0] = v; break;
    case 0xc: vptr[1] = v; break;
    case 0xd: vptr[2] = v; break;
    default: break;
    }
}

}  // namespace dp8390test
