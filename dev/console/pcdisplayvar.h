// Text screens over 16-bit character cells (attribute * 256 + glyph) shared by the PC text
// displays: the screen record, the software cursor, the text operations and the mapping
// from Unicode to code page 437.
//
// A screen is either active (its cells are the adapter's text memory from its display
// offset on) or not (its cells are its backing store, rows * columns of them). Cell address
// in text memory: display offset + 2 * (row * columns + column).
//
// Rules:
// - The text operations run at the caller's level (terminal level, or any level for kernel
//   console output) and take no lock of their own.
// - The software cursor shows the cell under it with its attribute XOR 0x77; the saved cell
//   holds its true value while the cursor is on, so every operation that moves cells works
//   on what the screen shows (the cursor is the caller's to hide first).
#pragma once

#include <cstdint>

#include "arch/i386/bus_space.h"

struct wsscreen_descr;
struct wsdisplay_emulops;

// 6845 registers (index at port 4 of its block, data at port 5).
enum : uint8_t {
    MC6845_CURSOR_START = 10,
    MC6845_CURSOR_END = 11,
    MC6845_DISPLAY_HIGH = 12,              // display start, in cells
    MC6845_DISPLAY_LOW = 13,
    MC6845_CURSOR_HIGH = 14,               // cursor position, in cells
    MC6845_CURSOR_LOW = 15,
};
constexpr bus_size_t MC6845_INDEX = 4, MC6845_DATA = 5;
constexpr uint8_t PCDISPLAY_CURSOR_HIDDEN = 0x10;   // start and end past the cell
constexpr uint16_t PCDISPLAY_CURSOR_XOR = 0x7700;   // foreground and background swapped

struct pcdisplay_handle {
    bus_space_tag ph_iot;
    bus_space_tag ph_memt;
    bus_space_handle ph_ioh_6845;          // the 16 ports of the 6845 block
    bus_space_handle ph_memh;              // the 32 KB of text memory
};

struct pcdisplayscreen {
    pcdisplay_handle* hdl;
    const wsscreen_descr* type;
    int active;                            // the cells are in text memory
    uint16_t* mem;                         // backing store while inactive, or none
    int cursoron;
    uint16_t cursortmp;                    // the true cell under the cursor
    int vc_ccol, vc_crow;
    int dispoffset;                        // byte offset of the first visible cell
};

inline uint8_t pcdisplay_6845_read(const pcdisplay_handle* ph, uint8_t reg) {
    bus_space_write_1(ph->ph_iot, ph->ph_ioh_6845, MC6845_INDEX, reg);
    return bus_space_read_1(ph->ph_iot, ph->ph_ioh_6845, MC6845_DATA);
}
inline void pcdisplay_6845_write(const pcdisplay_handle* ph, uint8_t reg, uint8_t v) {
    bus_space_write_1(ph->ph_iot, ph->ph_ioh_6845, MC6845_INDEX, reg);
    bus_space_write_1(ph->ph_iot, ph->ph_ioh_6845, MC6845_DATA, v);
}

// Whether text memory keeps a word written at `off` (the word there is put back): the test
// of an adapter's presence.
inline bool pcdisplay_keeps_word(bus_space_tag memt, bus_space_handle memh, bus_size_t off) {
    constexpr uint16_t probe = 0xa55a;
    uint16_t saved = bus_space_read_2(memt, memh, off);
    bus_space_write_2(memt, memh, off, probe);
    uint16_t back = bus_space_read_2(memt, memh, off);
    bus_space_write_2(memt, memh, off, saved);
    return back == probe;
}

// Cell access by index (row * columns + column) on what the screen shows.
uint16_t pcdisplay_read_cell(const pcdisplayscreen* scr, int index);
void pcdisplay_write_cell(pcdisplayscreen* scr, int index, uint16_t cell);
// Overlap-safe move of n cells between cell indexes of one screen.
void pcdisplay_move_cells(pcdisplayscreen* scr, int src, int dst, int n);

// Hides the hardware cursor and draws the software one at the screen's cursor position;
// with existing the cell under it is the one already in text memory, else 0.
void pcdisplay_cursor_init(pcdisplayscreen* scr, int existing);

// wsdisplay_emulops slots.
void pcdisplay_cursor(void* cookie, int on, int row, int col);
int pcdisplay_mapchar(void* cookie, int uni, unsigned* glyph);
void pcdisplay_putchar(void* cookie, int row, int col, unsigned glyph, long attr);
void pcdisplay_copycols(void* cookie, int row, int srccol, int dstcol, int ncols);
void pcdisplay_erasecols(void* cookie, int row, int startcol, int ncols, long attr);
void pcdisplay_copyrows(void* cookie, int srcrow, int dstrow, int nrows);
void pcdisplay_eraserows(void* cookie, int startrow, int nrows, long attr);
