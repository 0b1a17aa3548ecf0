// The VT100 emulation's commands: scrolling within the region, erasing, the CSI commands with
// their answers to the host, graphic renditions and the tab-stop restore string.
//
// Rules:
// - Every count is clamped to the screen before a text operation is called: no command,
//   whatever its arguments, reaches a row or column outside the screen.
// - Answers go to the screen's terminal as input; the console record before its display
//   attaches has no terminal and answers nothing.
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "dev/wscons/wsemul_vt100var.h"

namespace {

void answer(wsemul_vt100_emuldata* edp, const char* s, unsigned n) {
    if (edp->cbcookie != nullptr) wsdisplay_emulinput(edp->cbcookie, reinterpret_cast<const uint8_t*>(s), n);
}
void answer(wsemul_vt100_emuldata* edp, const char* s) { answer(edp, s, static_cast<unsigned>(strlen(s))); }

// The dblwid array is optional, so each scroll and erase goes through this test. The n > 0 check
// also keeps a negative count from turning into a huge size_t in memset.
void clear_dblwid(wsemul_vt100_emuldata* edp, int row, int n) {
    if (edp->dblwid != nullptr && n > 0) memset(&edp->dblwid[row], 0, static_cast<size_t>(n));
}

// Insert (n > 0 shifts right) or delete columns at the cursor, erasing what is left open.
void insert_cols(wsemul_vt100_emuldata* edp, int n) {
    // vis, ccol and n count characters; shifting by dw turns them into screen cells, two per
    // character on a double-width line. With 80 columns, the cursor at 10 and n 5, columns 10-74
    // move to 15-79 and 10-14 are erased. With the cursor at 70 and n 20, n becomes 10, nothing is
    // left to copy and only the erase runs.
    int vis = vt100_ncols(edp);
    n = vt100_min(n, vis - edp->ccol);
    int dw = edp->dw;
    if (vis - edp->ccol - n > 0)
        edp->emulops->copycols(edp->emulcookie, edp->crow, edp->ccol << dw, (edp->ccol + n) << dw,
                               (vis - edp->ccol - n) << dw);
    edp->emulops->erasecols(edp->emulcookie, edp->crow, edp->ccol << dw, n << dw, edp->bkgdattr);
}

void delete_cols(wsemul_vt100_emuldata* edp, int n) {
    int vis = vt100_ncols(edp);
    // The mirror of insert_cols: with 80 columns, the cursor at 10 and n 5, columns 15-79 move to
    // 10-74 and the gap opens at the right edge, 75-79.
    n = vt100_min(n, vis - edp->ccol);
    int dw = edp->dw;
    if (vis - edp->ccol - n > 0)
        edp->emulops->copycols(edp->emulcookie, edp->crow, (edp->ccol + n) << dw, edp->ccol << dw,
                               (vis - edp->ccol - n) << dw);
    edp->emulops->erasecols(edp->emulcookie, edp->crow, (vis - n) << dw, n << dw, edp->bkgdattr);
}

// Insert ('L', down) or delete ('M', up) lines: the region narrowed to start at the cursor.
void insert_delete_lines(wsemul_vt100_emuldata* edp, int n, bool insert) {
    n = vt100_min(n, vt100_rows_below(edp) + 1);
    if (n <= 0) return;                    // the cursor is below the region
    int start = edp->scrreg_startrow, nrows = edp->scrreg_nrows;
    // The scroll functions read the region from edp, so it is changed for the length of the call.
    // A region of 10 rows from row 2 with the cursor on row 8 becomes 2 + 10 - 8 = 4 rows from row
    // 8. nrows has to be worked out from the saved start, and both fields must be put back before
    // returning, or later scrolling would use the narrowed region.
    edp->scrreg_nrows = start + nrows - edp->crow;
    edp->scrreg_startrow = edp->crow;
    if (insert)
        wsemul_vt100_scrolldown(edp, n);
    else
        wsemul_vt100_scrollup(edp, n);
    edp->scrreg_startrow = start;
    edp->scrreg_nrows = nrows;
}

void set_modes(wsemul_vt100_emuldata* edp, bool set) {
    for (int i = 0; i < edp->nargs; i++) {
        if (edp->args[i] == 4) {
            if (set) edp->flags |= VTFL_INSERTMODE;
            else edp->flags &= ~VTFL_INSERTMODE;
        }
        // 10 and 12 are permanently reset, the others unknown.
    }
}

void set_dec_modes(wsemul_vt100_emuldata* edp, bool set) {
    // One sequence may carry several modes, applied in order. The continue in the default case
    // goes on to the next argument, so an unknown mode doesn't stop those after it.
    for (int i = 0; i < edp->nargs; i++) {
        uint32_t flag;
        switch (edp->args[i]) {
        case 1: flag = VTFL_APPLCURSOR; break;
        case 6: flag = VTFL_DECOM; break;
        case 7: flag = VTFL_DECAWM; break;
        case 25: flag = VTFL_CURSORON; break;
        case 42: flag = VTFL_NATCHARSET; break;
        default: continue;             // 2 permanently set, 3-5 permanently reset
        }
        uint32_t old = edp->flags;
        if (set) edp->flags |= flag;
        else edp->flags &= ~flag;
        // The screen's cursor operation is called only when the flag really changes, so a repeated
        // "cursor on" or "cursor off" doesn't reach it twice.
        if (flag == VTFL_CURSORON && old != edp->flags)
            edp->emulops->cursor(edp->emulcookie, set, edp->crow, vt100_col(edp));
    }
}

void select_rendition(wsemul_vt100_emuldata* edp) {
    // The arguments work on local copies, and edp is updated only once the attributes have been
    // allocated. A failed allocation therefore leaves the old rendition whole.
    int flags = edp->attrflags, fgcol = edp->fgcol, bgcol = edp->bgcol;
    for (int n = 0; n < edp->nargs; n++) {
        int a = edp->args[n];
        switch (a) {
        case 0:
            // A 0 in last place cancels whatever came before it, so the default attribute is taken
            // directly and nothing is allocated. In "0;1" the 0 is not last: it resets the locals
            // and the 1 then adds highlight.
            if (n == edp->nargs - 1) {
                edp->bkgdattr = edp->curattr = edp->defattr;
                edp->attrflags = 0;
                edp->fgcol = WSCOL_WHITE;
                edp->bgcol = WSCOL_BLACK;
                return;
            }
            flags = 0;
            fgcol = WSCOL_WHITE;
            bgcol = WSCOL_BLACK;
            break;
        case 1: flags |= WSATTR_HILIT; break;
        case 4: flags |= WSATTR_UNDERLINE; break;
        case 5: flags |= WSATTR_BLINK; break;
        case 7: flags |= WSATTR_REVERSE; break;
        case 22: flags &= ~WSATTR_HILIT; break;
        case 24: flags &= ~WSATTR_UNDERLINE; break;
        case 25: flags &= ~WSATTR_BLINK; break;
        case 27: flags &= ~WSATTR_REVERSE; break;
        default:
            if (a >= 30 && a <= 37) {
                fgcol = a - 30;
                // Without this flag the colours would be recorded but not asked for in alloc_attr.
                // The colour not named keeps its current value, so 31 changes the foreground
                // alone.
                flags |= WSATTR_WSCOLORS;
            } else if (a >= 40 && a <= 47) {
                bgcol = a - 40;
                flags |= WSATTR_WSCOLORS;
            }
            break;
        }
    }
    long attr, bkgdattr;
    if (wsemul_vt100_selectattribute(edp, flags, fgcol, bgcol, &attr, &bkgdattr) != 0) return;
    edp->curattr = attr;
    edp->bkgdattr = bkgdattr;
    // These are the flags and colours as requested, not the substitutes that
    // wsemul_vt100_selectattribute may choose. If highlight was shown as red, a later 22 still
    // finds the former foreground here.
    edp->attrflags = flags;
    edp->fgcol = fgcol;
    edp->bgcol = bgcol;
}

void device_status(wsemul_vt100_emuldata* edp) {
    switch (edp->args[0]) {
    case 5:
        answer(edp, "\033[0n");
        break;
    case 6: {
        int row = edp->crow;
        // In origin mode the report is relative to the region, matching how the 'H' command reads
        // its row. With the region starting at row 4 and the cursor on row 6, the answer gives row
        // 3.
        if (edp->flags & VTFL_DECOM) row -= edp->scrreg_startrow;
        char buf[20];
        int n = snprintf(buf, sizeof buf, "\033[%d;%dR", row + 1, edp->ccol + 1);
        answer(edp, buf, static_cast<unsigned>(n));
        break;
    }
    case 15:
        answer(edp, "\033[?13n");
        break;
    case 25:
        answer(edp, "\033[?21n");
        break;
    case 26:
        answer(edp, "\033[?27;1n");
        break;
    default:
        break;
    }
}

void set_region(wsemul_vt100_emuldata* edp) {
    // top is 0-based, while bottom is 1-based and so also the row just past the region. "5;20" on
    // 24 rows gives top 4 and bottom 20, hence 16 rows. A zero bottom means the last row of the
    // screen.
    int top = vt100_min(vt100_def1_arg(edp, 0), edp->nrows) - 1;
    int bottom = edp->args[1] != 0 ? vt100_min(edp->args[1], edp->nrows) : edp->nrows;
    // A region needs at least two rows. "5;5" gives 5 - 4 = 1 and is ignored, as is a bottom above
    // the top; region and cursor then stay as they were.
    if (bottom - top < 2) return;
    edp->scrreg_startrow = top;
    edp->scrreg_nrows = bottom - top;
    // A valid region also sends the cursor home, which in origin mode is the region's first row.
    edp->crow = (edp->flags & VTFL_DECOM) ? top : 0;
    edp->ccol = 0;
    wsemul_vt100_check_dblwid(edp);
}

void report_tabs(wsemul_vt100_emuldata* edp) {
    answer(edp, "\033P2$u");
    // Stops are listed as 1-based columns with slashes between them, so stops at indexes 8 and 16
    // give "9/17", the form wsemul_vt100_handle_dcs reads back. Without a tab array the list is
    // empty, but the opening and closing sequences are still sent.
    if (edp->tabs != nullptr) {
        bool first = true;
        for (int i = 0; i < edp->ncols; i++) {
            if (edp->tabs[i] == 0) continue;
            char buf[12];
            int n = snprintf(buf, sizeof buf, "%s%d", first ? "" : "/", i + 1);
            answer(edp, buf, static_cast<unsigned>(n));
            first = false;
        }
    }
    answer(edp, "\033\\");
}

constexpr int csi_key(char m1, char m2, char c) {
    // Both modifiers and the final byte are packed into one int so that a single switch can tell
    // '?', '>' and plain forms apart: '>' with 'c' gives 0x3e0063. The unsigned char casts keep a
    // byte from 0x80 up from being sign-extended over the modifier bits.
    return (static_cast<unsigned char>(m1) << 16) | (static_cast<unsigned char>(m2) << 8) |
           static_cast<unsigned char>(c);
}

}  // namespace

void wsemul_vt100_scrollup(wsemul_vt100_emuldata* edp, int n) {
    // The clamp lets callers pass any large count; scrolling by the region's full height or more
    // leaves help at 0 and just erases it.
    if (n > edp->scrreg_nrows) n = edp->scrreg_nrows;
    if (n <= 0) return;
    int start = edp->scrreg_startrow, help = edp->scrreg_nrows - n;
    if (help > 0) {
        // With a region of 10 rows from row 2 and n 3, rows 5-11 move to 2-8 and rows 9-11 are
        // erased. The width flags must move with their rows; the two ranges can overlap, hence
        // memmove.
        edp->emulops->copyrows(edp->emulcookie, start + n, start, help);
        if (edp->dblwid != nullptr)
            memmove(&edp->dblwid[start], &edp->dblwid[start + n], static_cast<size_t>(help));
    }
    edp->emulops->eraserows(edp->emulcookie, start + help, n, edp->bkgdattr);
    clear_dblwid(edp, start + help, n);
    // The cursor stays where it is while the flags move, so its row may now have another width.
    wsemul_vt100_check_dblwid(edp);
}

void wsemul_vt100_scrolldown(wsemul_vt100_emuldata* edp, int n) {
    if (n > edp->scrreg_nrows) n = edp->scrreg_nrows;
    if (n <= 0) return;
    int start = edp->scrreg_startrow, help = edp->scrreg_nrows - n;
    if (help > 0) {
        // Same arithmetic in the other direction: for 10 rows from row 2 and n 3, rows 2-8 move to
        // 5-11 and rows 2-4 are erased.
        edp->emulops->copyrows(edp->emulcookie, start, start + n, help);
        if (edp->dblwid != nullptr)
            memmove(&edp->dblwid[start + n], &edp->dblwid[start], static_cast<size_t>(help));
    }
    edp->emulops->eraserows(edp->emulcookie, start, n, edp->bkgdattr);
    clear_dblwid(edp, start, n);
    wsemul_vt100_check_dblwid(edp);
}

void wsemul_vt100_el(wsemul_vt100_emuldata* edp, int arg) {
    int col = vt100_col(edp);
    switch (arg) {
    case 0:
        edp->emulops->erasecols(edp->emulcookie, edp->crow, col, edp->ncols - col, edp->bkgdattr);
        break;
    case 1:
        // The cursor's own character is included, with both its cells on a double-width line: ccol
        // 4 with dw 1 erases cells 0-9.
        edp->emulops->erasecols(edp->emulcookie, edp->crow, 0, (edp->ccol + 1) << edp->dw, edp->bkgdattr);
        break;
    case 2:
        edp->emulops->erasecols(edp->emulcookie, edp->crow, 0, edp->ncols, edp->bkgdattr);
        break;
    default:
        break;
    }
}

void wsemul_vt100_ed(wsemul_vt100_emuldata* edp, int arg) {
    switch (arg) {
    case 0: {
        // The cursor's row is only partly erased, so it goes through el and keeps its width flag;
        // only the whole rows below lose theirs. Case 1 does the same for the rows above.
        wsemul_vt100_el(edp, 0);
        int below = edp->nrows - edp->crow - 1;
        if (below > 0) {
            edp->emulops->eraserows(edp->emulcookie, edp->crow + 1, below, edp->bkgdattr);
            clear_dblwid(edp, edp->crow + 1, below);
        }
        break;
    }
    case 1:
        if (edp->crow > 0) {
            edp->emulops->eraserows(edp->emulcookie, 0, edp->crow, edp->bkgdattr);
            clear_dblwid(edp, 0, edp->crow);
        }
        wsemul_vt100_el(edp, 1);
        break;
    case 2:
        edp->emulops->eraserows(edp->emulcookie, 0, edp->nrows, edp->bkgdattr);
        clear_dblwid(edp, 0, edp->nrows);
        break;
    default:
        return;
    }
    wsemul_vt100_check_dblwid(edp);
}

int wsemul_vt100_selectattribute(wsemul_vt100_emuldata* edp, int flags, int fgcol, int bgcol,
                                 long* attr, long* bkgdattr) {
    int caps = edp->scrcapabilities;
    bool colors = caps & WSSCREEN_WSCOLORS;
    if (!colors) flags &= ~WSATTR_WSCOLORS;
    // The background attribute is allocated first, from the requested colours and the colour flag
    // alone. Erased areas thus take the background colour but no underline, reverse or substitute
    // colour.
    int error = edp->emulops->alloc_attr(edp->emulcookie, fgcol, bgcol, flags & WSATTR_WSCOLORS, bkgdattr);
    if (error != 0) return error;
    // A rendition the screen lacks is replaced by a colour where colours exist, and dropped
    // otherwise.
    if ((flags & WSATTR_HILIT) && !(caps & WSSCREEN_HILIT)) {
        flags &= ~WSATTR_HILIT;
        if (colors) {
            fgcol = WSCOL_RED;
            flags |= WSATTR_WSCOLORS;
        }
    }
    if ((flags & WSATTR_UNDERLINE) && !(caps & WSSCREEN_UNDERLINE)) {
        flags &= ~WSATTR_UNDERLINE;
        if (colors) {
            bgcol = WSCOL_BROWN;
            flags |= WSATTR_WSCOLORS;
        }
    }
    if ((flags & WSATTR_BLINK) && !(caps & WSSCREEN_BLINK)) flags &= ~WSATTR_BLINK;
    // The swap comes last, so it also covers the substitutes above. White on black with highlight
    // and reverse, on a colour screen with neither, first becomes red on black and then black on
    // red.
    if ((flags & WSATTR_REVERSE) && !(caps & WSSCREEN_REVERSE)) {
        flags &= ~WSATTR_REVERSE;
        if (colors) {
            int help = bgcol;
            bgcol = fgcol;
            fgcol = help;
            flags |= WSATTR_WSCOLORS;
        }
    }
    return edp->emulops->alloc_attr(edp->emulcookie, fgcol, bgcol, flags, attr);
}

void wsemul_vt100_handle_csi(wsemul_vt100_emuldata* edp, uint8_t c) {
    int n;
    switch (csi_key(edp->modif1, edp->modif2, static_cast<char>(c))) {
    case csi_key(0, 0, '@'):
        insert_cols(edp, vt100_def1_arg(edp, 0));
        break;
    case csi_key(0, 0, 'A'): {
        // Outside the region the cursor stops at the screen's edge instead.
        int limit = vt100_rows_above(edp) >= 0 ? vt100_rows_above(edp) : edp->crow;
        // If the cursor is on row 8 and limit is 6, a count of 99 stops at row 2.
        edp->crow -= vt100_min(vt100_def1_arg(edp, 0), limit);
        wsemul_vt100_check_dblwid(edp);
        break;
    }
    case csi_key(0, 0, 'B'): {
        int limit = vt100_rows_below(edp) >= 0 ? vt100_rows_below(edp) : edp->nrows - edp->crow - 1;
        edp->crow += vt100_min(vt100_def1_arg(edp, 0), limit);
        wsemul_vt100_check_dblwid(edp);
        break;
    }
    case csi_key(0, 0, 'C'):
        edp->ccol += vt100_min(vt100_def1_arg(edp, 0), vt100_cols_left(edp));
        break;
    case csi_key(0, 0, 'D'):
        edp->ccol -= vt100_min(vt100_def1_arg(edp, 0), edp->ccol);
        edp->flags &= ~VTFL_LASTCHAR;
        break;
    case csi_key(0, 0, 'H'):
    case csi_key(0, 0, 'f'):
        n = vt100_def1_arg(edp, 0);
        if (edp->flags & VTFL_DECOM)
            edp->crow = edp->scrreg_startrow + vt100_min(n, edp->scrreg_nrows) - 1;
        else
            edp->crow = vt100_min(n, edp->nrows) - 1;
        // The row's width has to be settled before the column is clamped, because a double-width
        // row holds fewer characters.
        wsemul_vt100_check_dblwid(edp);
        edp->ccol = vt100_min(vt100_def1_arg(edp, 1), vt100_ncols(edp)) - 1;
        edp->flags &= ~VTFL_LASTCHAR;
        break;
    case csi_key(0, 0, 'J'):
    case csi_key('?', 0, 'J'):
        wsemul_vt100_ed(edp, edp->args[0]);
        break;
    case csi_key(0, 0, 'K'):
    case csi_key('?', 0, 'K'):
        wsemul_vt100_el(edp, edp->args[0]);
        break;
    case csi_key(0, 0, 'L'):
        insert_delete_lines(edp, vt100_def1_arg(edp, 0), true);
        break;
    case csi_key(0, 0, 'M'):
        insert_delete_lines(edp, vt100_def1_arg(edp, 0), false);
        break;
    case csi_key(0, 0, 'P'):
        delete_cols(edp, vt100_def1_arg(edp, 0));
        break;
    case csi_key(0, 0, 'X'):
        // Unlike 'P', this blanks characters in place and moves nothing. The clamp is in
        // characters, and the shift to cells follows in the call.
        n = vt100_min(vt100_def1_arg(edp, 0), vt100_ncols(edp) - edp->ccol);
        edp->emulops->erasecols(edp->emulcookie, edp->crow, vt100_col(edp), n << edp->dw, edp->bkgdattr);
        break;
    case csi_key(0, 0, 'c'):
        if (edp->args[0] == 0) answer(edp, "\033[?62;6c");
        break;
    case csi_key('>', 0, 'c'):
        answer(edp, "\033[>24;20;0c");
        break;
    case csi_key(0, 0, 'g'):
        if (edp->tabs == nullptr) break;
        if (edp->args[0] == 0)
            edp->tabs[edp->ccol] = 0;
        else if (edp->args[0] == 3)
            memset(edp->tabs, 0, static_cast<size_t>(edp->ncols));
        break;
    case csi_key(0, 0, 'h'):
    case csi_key(0, 0, 'l'):
        set_modes(edp, c == 'h');
        break;
    case csi_key('?', 0, 'h'):
    case csi_key('?', 0, 'l'):
        set_dec_modes(edp, c == 'h');
        break;
    case csi_key(0, 0, 'm'):
        select_rendition(edp);
        break;
    case csi_key(0, 0, 'n'):
        device_status(edp);
        break;
    case csi_key(0, 0, 'r'):
        set_region(edp);
        break;
    case csi_key(0, '!', 'p'):
        wsemul_vt100_reset(edp);
        break;
    case csi_key(0, '$', 'w'):
        if (edp->args[0] == 2) report_tabs(edp);
        break;
    case csi_key(0, '&', 'u'):
        answer(edp, "\033P0!u%5\033\\");
        break;
    default:
        // Mode requests are evaluated without an answer; the rest is ignored.
        break;
    }
}

void wsemul_vt100_handle_dcs(wsemul_vt100_emuldata* edp) {
    switch (edp->dcstype) {
    case DCSTYPE_NONE:
        break;
    case DCSTYPE_TABRESTORE: {
        if (edp->tabs == nullptr) break;
        memset(edp->tabs, 0, static_cast<size_t>(edp->ncols));
        // Columns in the string are 1-based. The range test drops 0, which an empty field leaves
        // in pos, and columns beyond the screen, so no write goes outside the array.
        auto set_stop = [edp](int col) {
            if (col > 0 && col <= edp->ncols) edp->tabs[col - 1] = 1;
        };
        int pos = 0;
        for (int i = 0; i < edp->dcspos; i++) {
            char c = edp->dcsarg[i];
            if (c >= '0' && c <= '9') {
                // The cap keeps a long run of digits from overflowing: at most 99999 * 10 + 9 is
                // computed, which fits an int, and the capped value then fails the range test on a
                // screen narrower than that.
                pos = vt100_min(pos * 10 + (c - '0'), 99999);
            } else if (c == '/') {
                set_stop(pos);
                pos = 0;
            }
        }
        // The last number has no slash after it, so it is set here: "9/17" sets index 8 at the
        // slash and 16 here. An empty string leaves pos at 0 and so just clears all stops.
        set_stop(pos);
        break;
    }
    default:
        panic("wsemul_vt100_handle_dcs: bad type %d", edp->dcstype);
    }
    // Reached also when there is no tab array, so a handled string is not processed a second time.
    edp->dcstype = DCSTYPE_NONE;
}
