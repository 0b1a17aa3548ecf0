// The text operations of PC text screens: cells in text memory or a backing store, the
// software cursor and the character mapping to code page 437.
//
// Rules:
// - Any level; no lock (see pcdisplayvar.h).
// - Rows and columns come from the emulation, which keeps them inside the screen type.
#include "dev/console/pcdisplayvar.h"

#include "dev/console/pcdisplay_cp437.h"
#include "dev/wscons/wsdisplayvar.h"

namespace {

// Counts cells, not bytes: on an 80-column type, row 2, column 5 is 2 * 80 + 5 = 165. The byte
// scaling happens in the two cell accessors.
int cell_index(const pcdisplayscreen* scr, int row, int col) { return row * scr->type->ncols + col; }

// Draws the cursor at its position: the true cell is saved, the shown one inverted.
void cursor_draw(pcdisplayscreen* scr) {
    // Must not run while the cursor is already drawn here, or the inverted cell would be saved as
    // the true one. A grey-on-black 'A', 0x0741, is saved and shown as 0x7041.
    int at = cell_index(scr, scr->vc_crow, scr->vc_ccol);
    scr->cursortmp = pcdisplay_read_cell(scr, at);
    pcdisplay_write_cell(scr, at, scr->cursortmp ^ PCDISPLAY_CURSOR_XOR);
}

}  // namespace

uint16_t pcdisplay_read_cell(const pcdisplayscreen* scr, int index) {
    // The active flag alone picks the storage, so an inactive screen needs its backing store
    // before any cell access.
    if (!scr->active) return scr->mem[index];
    const pcdisplay_handle* ph = scr->hdl;
    return bus_space_read_2(ph->ph_memt, ph->ph_memh, scr->dispoffset + index * 2);
}

void pcdisplay_write_cell(pcdisplayscreen* scr, int index, uint16_t cell) {
    if (!scr->active) {
        scr->mem[index] = cell;
        return;
    }
    const pcdisplay_handle* ph = scr->hdl;
    bus_space_write_2(ph->ph_memt, ph->ph_memh, scr->dispoffset + index * 2, cell);
}

void pcdisplay_move_cells(pcdisplayscreen* scr, int src, int dst, int n) {
    // The copy direction follows the overlap: moving down in index runs forwards, moving up runs
    // backwards, so no source cell is overwritten before it is read.
    if (src >= dst) {
        for (int i = 0; i < n; ++i) pcdisplay_write_cell(scr, dst + i, pcdisplay_read_cell(scr, src + i));
    } else {
        for (int i = n - 1; i >= 0; --i) pcdisplay_write_cell(scr, dst + i, pcdisplay_read_cell(scr, src + i));
    }
}

void pcdisplay_cursor_init(pcdisplayscreen* scr, int existing) {
    pcdisplay_6845_write(scr->hdl, MC6845_CURSOR_START, PCDISPLAY_CURSOR_HIDDEN);
    pcdisplay_6845_write(scr->hdl, MC6845_CURSOR_END, PCDISPLAY_CURSOR_HIDDEN);
    // Without existing nothing is drawn, because vga_init_screen calls this for an inactive screen
    // that has no backing store yet.
    if (existing) cursor_draw(scr);
    else scr->cursortmp = 0;
    scr->cursoron = 1;
}

void pcdisplay_cursor(void* cookie, int on, int row, int col) {
    auto* scr = static_cast<pcdisplayscreen*>(cookie);
    // The saved cell goes back before the position changes, since the old row and column say where
    // it belongs.
    if (scr->cursoron) pcdisplay_write_cell(scr, cell_index(scr, scr->vc_crow, scr->vc_ccol), scr->cursortmp);
    scr->vc_crow = row;
    scr->vc_ccol = col;
    scr->cursoron = on;
    if (on) cursor_draw(scr);
}

void pcdisplay_putchar(void* cookie, int row, int col, unsigned glyph, long attr) {
    auto* scr = static_cast<pcdisplayscreen*>(cookie);
    // A glyph above 255 carries attribute bits of its own (the second font of a VGA).
    pcdisplay_write_cell(scr, cell_index(scr, row, col), static_cast<uint16_t>((attr << 8) | glyph));
}

void pcdisplay_copycols(void* cookie, int row, int srccol, int dstcol, int ncols) {
    auto* scr = static_cast<pcdisplayscreen*>(cookie);
    pcdisplay_move_cells(scr, cell_index(scr, row, srccol), cell_index(scr, row, dstcol), ncols);
}

void pcdisplay_erasecols(void* cookie, int row, int startcol, int ncols, long attr) {
    auto* scr = static_cast<pcdisplayscreen*>(cookie);
    int at = cell_index(scr, row, startcol);
    uint16_t blank = static_cast<uint16_t>((attr << 8) | ' ');
    for (int i = 0; i < ncols; ++i) pcdisplay_write_cell(scr, at + i, blank);
}

void pcdisplay_copyrows(void* cookie, int srcrow, int dstrow, int nrows) {
    auto* scr = static_cast<pcdisplayscreen*>(cookie);
    int ncols = scr->type->ncols;
    // Rows lie one after another, so a block of rows is a single move: rows 1 to 24 up to row 0 at
    // 80 columns is 1920 cells from index 80 to 0.
    pcdisplay_move_cells(scr, srcrow * ncols, dstrow * ncols, nrows * ncols);
}

void pcdisplay_eraserows(void* cookie, int startrow, int nrows, long attr) {
    auto* scr = static_cast<pcdisplayscreen*>(cookie);
    int ncols = scr->type->ncols;
    // The whole range is passed as columns of row 0: two rows from row 3 at 80 columns become
    // column 240, 160 cells.
    pcdisplay_erasecols(scr, 0, startrow * ncols, nrows * ncols, attr);
}

// Returns how well the glyph fits, 5 for a direct match and 0 with CP437_NOT_FOUND when nothing
// fits. The first match wins, so replacements are tried last.
int pcdisplay_mapchar(void*, int uni, unsigned* glyph) {
    if (uni >= 0 && uni < 0x80) {
        *glyph = static_cast<unsigned>(uni);
        return 5;
    }
    if (uni >= 0x80 && uni < 0xa0) {       // C1 controls
        *glyph = 0x01;
        return 5;
    }
    // The range tests come first and keep the table index within 0 to 95; a character the table
    // lacks falls through to the searches below.
    if (uni >= 0xa0 && uni < 0x100 && cp437_latin1[uni - 0xa0] != CP437_NOT_FOUND) {
        *glyph = cp437_latin1[uni - 0xa0];
        return 5;
    }
    for (const cp437_entry& e : cp437_other) {
        if (e.uni == uni) {
            *glyph = e.glyph;
            return e.quality;
        }
    }
    for (const cp437_entry& e : cp437_replacements) {
        if (e.uni == uni) {
            *glyph = e.glyph;
            return e.quality;
        }
    }
    *glyph = CP437_NOT_FOUND;
    return 0;
}
