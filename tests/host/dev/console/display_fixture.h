// A PC text display for hosted tests: physical memory 0xa0000-0xfffff in a host buffer,
// bus-space mappings that reserve their ranges (a second mapping of a taken range fails, as
// the system-wide reservation does), and register models of a VGA (attribute controller
// with its flip-flop, sequencer, graphics controller, miscellaneous output) and of the 6845
// blocks. Every register write is traced in order. Display memory of an adapter the machine
// does not have cannot be mapped (it stands in for memory that keeps no word written to it).
//
// Include after tests/host/support/hosted.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/i386/bus_space.h"

struct wsscreen_descr;

struct reg_write {
    char unit;                             // 'a' attribute, 's' sequencer, 'g' graphics, 'c' 6845
    uint8_t reg, value;
    bool operator==(const reg_write&) const = default;
};

struct display_fixture {
    // What the machine has: a VGA (its registers at 0x3c0) in colour or monochrome mode,
    // or only a 6845 block (an MDA/CGA adapter) at 0x3d0 (colour) or 0x3b0.
    enum kind { vga_colour, vga_mono, cga, mda, none };
    // Without reset_ports the port models of other fixtures stay.
    explicit display_fixture(kind k, bool reset_ports = true);
    ~display_fixture();

    kind machine;
    std::vector<uint8_t> mem;              // physical 0xa0000-0xfffff
    struct range { bus_space_tag t; bus_addr_t a; bus_size_t n; };
    std::vector<range> reserved;
    std::vector<reg_write> trace;
    struct mmap_call { bus_space_tag t; bus_addr_t addr; off_t off; int flags; };
    std::vector<mmap_call> mmaps;

    uint8_t misc = 0;
    bool atc_flip = false;                 // false: the next write is an index
    uint8_t atc_index = 0, atc[0x20] = {};
    uint8_t seq_index = 0, seq[8] = {};
    uint8_t gdc_index = 0, gdc[16] = {};
    uint8_t crtc_index = 0, crtc[0x20] = {};

    // Reserves a range as if another driver had it.
    void take(bus_space_tag t, bus_addr_t a, bus_size_t n) { reserved.push_back({t, a, n}); }
    uint8_t* at(bus_addr_t pa) { return &mem[pa - 0xa0000]; }
    uint16_t cell(bus_addr_t pa) const;
    void set_cell(bus_addr_t pa, uint16_t v);
    bool absent(bus_addr_t a, bus_size_t n) const;
    bus_addr_t text_base() const;          // 0xb8000 or 0xb0000
    int display_start() const { return (crtc[12] << 8 | crtc[13]) * 2; }   // bytes
    int cursor_pos() const { return crtc[14] << 8 | crtc[15]; }
    // The characters of row `row` as the CRT controller shows them.
    std::string row_text(int row, int cols = 80) const;
    std::vector<reg_write> writes_of(char unit) const;
};
extern display_fixture* the_display;

// What the display drivers handed the workstation display.
struct console_attach {
    const wsscreen_descr* type = nullptr;
    void* cookie = nullptr;
    int col = -1, row = -1;
    long attr = -1;
};
extern console_attach last_cnattach;
extern int cnattach_calls;
struct child_attach {
    int console;
    const void* scrdata;
    const void* accessops;
    void* cookie;
};
extern std::vector<child_attach> children;
