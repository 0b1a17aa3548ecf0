// Board models around the DP8390 model of dp8390_model.h, for the ne, we and ec drivers'
// hosted tests, each claiming its ports through the port-I/O model:
// - ne2000_board: an NE1000 or NE2000 (or a clone of either): the chip at ports 0-15, the
//   ASIC's data port at 16 and reset port at 31, the address PROM at local address 0 and
//   the board's RAM, answering remote DMA in byte or word mode as the board is built; the
//   RealTek 8019/8029 page 3 when asked.
// - we_board: a WD/SMC 80x3 or 8216: the ASIC at ports 0-15 (memory select, the 16-bit
//   slot bit, IRR or the 8216-class bank switch, LAAR, the PROM, RAR and GCR in the
//   alternate bank), the chip at 16-31, and the shared memory as an ISA window that shows
//   only while the memory select register turns it on.
// - ec_board: a 3C503: the chip at the port, the gate array at port + 0x400 (jumper
//   registers, bank selection, control, interrupt selection), the station-address PROM
//   over the chip's first registers, and 8 KB of RAM per bank behind the window.
#pragma once

#include "tests/host/dev/nic/dp8390_model.h"
#include "tests/host/dev/nic/isa_fixture.h"

#include <memory>

namespace dp8390test {

constexpr uint8_t board_ea[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// The chip's 16 register ports at `base`: bytes only (a wider access counts as a width error).
hosted::port_model dp8390_ports(dp8390_model* chip, uint16_t base);

struct ne2000_board {
    enum kind { ne1000, ne2000, both_modes, no_memory };
    explicit ne2000_board(kind k = ne2000, uint16_t base = 0x280);
    ne2000_board(const ne2000_board&) = delete;
    ne2000_board& operator=(const ne2000_board&) = delete;
    void attach();                         // claims base..base+31
    // A RealTek 8019 (page 0 identification, page 3) or 8029 (page 3 only).
    void make_rtl(bool rtl8019, uint8_t config2, uint8_t config3, uint8_t config0 = 0);

    uint16_t base;
    dp8390_model chip;
    uint8_t prom[16] = {};
    uint32_t ram_start = 0, ram_size = 0;
    bool byte_ok = true, word_ok = true;   // remote DMA answers in this mode
    std::vector<uint8_t> ram;
    int resets = 0;
    int vanish_at_reset = 0;               // from this reset on the memory stops answering (0 never)

    uint8_t mem_read(uint32_t a) const;
    void mem_write(uint32_t a, uint8_t v);
};

struct we_board {
    we_board(uint8_t card_id, bool slot16, int memsize, uint16_t base = 0x280, uint32_t maddr = 0xd0000);
    we_board(const we_board&) = delete;
    we_board& operator=(const we_board&) = delete;
    void attach();                         // claims base..base+31

    uint16_t base;
    uint32_t maddr;
    dp8390_model chip;
    uint8_t card_id;
    bool slot16;
    int memsize;
    uint8_t prom[8] = {};                  // ASIC 8-15: address, card ID, checksum
    uint8_t msr = 0, icr = 0, irr = 0, hwr = 0, laar = 0, icr790 = 0;
    uint8_t rar = 0, gcr = 0;              // the 8216 class's alternate bank
    bool is790() const { return card_id == 0x2a || card_id == 0x2b; }
    std::unique_ptr<nictest::isa_window> window;
    int resets = 0;
    int on_without_16bit = 0;              // memory turned on, 16-bit board, LAAR's 16-bit access off

    void set_prom_sum(uint8_t sum);        // makes bytes 8-15 add up to `sum`

private:
    uint8_t asic_in(uint32_t off);
    void asic_out(uint32_t off, uint8_t v);
};

struct ec_board {
    ec_board(bool bit16, uint16_t base = 0x250, uint32_t maddr = 0xd8000);
    ec_board(const ec_board&) = delete;
    ec_board& operator=(const ec_board&) = delete;
    void attach();                         // claims the chip's 16 ports and the gate array's

    uint16_t base;
    uint32_t maddr;
    bool bit16;
    dp8390_model chip;
    uint8_t prom[6] = {};
    uint8_t bcfr = 0, pcfr = 0, gacfr = 0, ga_cr = 0, idcfr = 0, pstr = 0, pspr = 0, vptr[3] = {};
    std::vector<uint8_t> gacfr_writes;
    nictest::isa_window window;            // bank 0: chip pages 0x00-0x1f (16-bit boards), bank 1: 0x20-0x3f
    int resets = 0;

private:
    void show();
    uint8_t ga_in(uint32_t off);
    void ga_out(uint32_t off, uint8_t v);
};

}  // namespace dp8390test
