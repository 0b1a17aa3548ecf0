// The VT100 emulation's byte interpreter: set-up and reset, the output loop, C0 controls,
// printable characters and the escape-sequence states other than CSI commands.
//
// Rules:
// - The parser state lives in the record and survives between output calls; a control byte
//   acts at once and leaves the state alone, except ESC, which starts a new sequence.
// - Kernel output (the kernel flag) never enters the parser: its bytes are printable
//   characters or controls, and an ESC in it is dropped with a message.
// - The console's record is static: its set-up runs before memory can be allocated, and it
//   gets its tables only when the display attaches.
#include "dev/wscons/wsemul_vt100var.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "dev/wscons/wsemul.h"

// The one record not obtained from malloc. Detach compares against its address to decide whether
// the record itself is freed.
wsemul_vt100_emuldata wsemul_vt100_console_emuldata;

namespace {

// Fills in only what comes from the screen type and the caller. The tables, the callback cookie
// and kernattr are left to the caller, and the parser state to wsemul_vt100_reset.
void init_record(wsemul_vt100_emuldata* edp, const wsscreen_descr* type, void* cookie, int ccol,
                 int crow, long defattr) {
    edp->emulops = type->text_ops;
    edp->emulcookie = cookie;
    edp->scrcapabilities = type->capabilities;
    edp->nrows = type->nrows;
    edp->ncols = type->ncols;
    edp->crow = crow;
    edp->ccol = ccol;
    edp->defattr = defattr;
}

void* wsemul_vt100_cnattach(const wsscreen_descr* type, void* cookie, int ccol, int crow,
                            long defattr) {
    wsemul_vt100_emuldata* edp = &wsemul_vt100_console_emuldata;
    init_record(edp, type, cookie, ccol, crow, defattr);
    // Kernel text gets its own attribute, white on black where the screen type has colours. If the
    // driver refuses the combination, the default attribute is used, so kernattr is set in either
    // case.
    int error = (type->capabilities & WSSCREEN_WSCOLORS)
                    ? edp->emulops->alloc_attr(cookie, WSCOL_WHITE, WSCOL_BLACK, WSATTR_WSCOLORS, &edp->kernattr)
                    : edp->emulops->alloc_attr(cookie, 0, 0, 0, &edp->kernattr);
    if (error != 0) edp->kernattr = defattr;
    edp->cbcookie = nullptr;
    edp->tabs = nullptr;
    edp->dblwid = nullptr;
    edp->dcsarg = nullptr;
    // These must be null before the reset below, which copies nrctab and isolatin1tab into the
    // character set slots. A null slot makes output_normal use the character code itself as the
    // glyph.
    edp->isolatin1tab = edp->decgraphtab = edp->dectechtab = edp->nrctab = nullptr;
    wsemul_vt100_reset(edp);
    return edp;
}

uint32_t* alloc_chartab() {
    return static_cast<uint32_t*>(malloc(128 * sizeof(uint32_t), M_DEVBUF, M_NOWAIT));
}

// May sleep for a non-console record.
void* wsemul_vt100_attach(int console, const wsscreen_descr* type, void* cookie, int ccol, int crow,
                          void* cbcookie, long defattr) {
    wsemul_vt100_emuldata* edp;
    if (console) {
        // The console's record keeps its cursor position and kernattr from cnattach, and
        // wsemul_vt100_reset does not move the cursor, so output continues after the kernel's
        // text.
        edp = &wsemul_vt100_console_emuldata;
    } else {
        edp = static_cast<wsemul_vt100_emuldata*>(malloc(sizeof *edp, M_DEVBUF, M_ZERO));
        init_record(edp, type, cookie, ccol, crow, defattr);
        edp->kernattr = defattr;
    }
    edp->cbcookie = cbcookie;
    // M_NOWAIT allocations can fail, and the output code tests for it: without tabs, stops fall on
    // multiples of 8; without dblwid, double-width requests are ignored; without dcsarg, string
    // contents are dropped. The tab array needs no M_ZERO because the reset below clears it,
    // whereas nothing in the reset clears dblwid.
    edp->tabs = static_cast<uint8_t*>(malloc(static_cast<uint32_t>(edp->ncols), M_DEVBUF, M_NOWAIT));
    edp->dblwid = static_cast<uint8_t*>(malloc(static_cast<uint32_t>(edp->nrows), M_DEVBUF, M_NOWAIT | M_ZERO));
    edp->dcsarg = static_cast<char*>(malloc(VT100_DCS_SIZE, M_DEVBUF, M_NOWAIT));
    edp->isolatin1tab = alloc_chartab();
    edp->decgraphtab = alloc_chartab();
    edp->dectechtab = alloc_chartab();
    edp->nrctab = alloc_chartab();
    vt100_initchartables(edp);
    // Comes after the allocations, since the reset fills the tab stops and takes the table
    // pointers into the slots.
    wsemul_vt100_reset(edp);
    return edp;
}

void wsemul_vt100_detach(void* cookie, unsigned* crowp, unsigned* ccolp) {
    auto* edp = static_cast<wsemul_vt100_emuldata*>(cookie);
    *crowp = static_cast<unsigned>(edp->crow);
    *ccolp = static_cast<unsigned>(edp->ccol);
    // Takes the pointer by reference to clear it as well: the console's record outlives a detach,
    // and its fields must not keep the addresses of freed memory.
    auto release = [](auto*& p) {
        if (p != nullptr) free(p, M_DEVBUF);
        p = nullptr;
    };
    release(edp->tabs);
    release(edp->dblwid);
    release(edp->dcsarg);
    release(edp->isolatin1tab);
    release(edp->decgraphtab);
    release(edp->dectechtab);
    release(edp->nrctab);
    if (edp != &wsemul_vt100_console_emuldata) free(edp, M_DEVBUF);
}

void wsemul_vt100_resetop(void* cookie, int op) {
    auto* edp = static_cast<wsemul_vt100_emuldata*>(cookie);
    switch (op) {
    case WSEMUL_RESET:
        wsemul_vt100_reset(edp);
        break;
    case WSEMUL_SYNCFONT:
        // The tables hold glyph numbers, which depend on the font, so they are built again,
        // without a reset of the emulation.
        vt100_initchartables(edp);
        break;
    case WSEMUL_CLEARSCREEN:
        wsemul_vt100_ed(edp, 2);
        edp->ccol = edp->crow = 0;
        edp->emulops->cursor(edp->emulcookie, (edp->flags & VTFL_CURSORON) != 0, 0, 0);
        break;
    default:
        break;
    }
}

// Stores one printable character at the cursor. The wrap is delayed: in 80 columns the 80th
// character is put in column 79 and sets VTFL_LASTCHAR while the cursor stays; only the 81st moves
// to the next line first. A full line followed by carriage return and line feed thus leaves no
// empty row. Without VTFL_DECAWM, further characters overwrite the last column.
void output_normal(wsemul_vt100_emuldata* edp, uint8_t c, int kernel) {
    if ((edp->flags & (VTFL_LASTCHAR | VTFL_DECAWM)) == (VTFL_LASTCHAR | VTFL_DECAWM)) {
        wsemul_vt100_nextline(edp);
        edp->ccol = 0;
        edp->flags &= ~VTFL_LASTCHAR;
    }
    const uint32_t* ct;
    // Codes with the high bit use the set chosen by chartab1, the others that of chartab0 or a
    // pending single shift. Masking to 7 bits keeps the index within the 128 entries of a table.
    if (c & 0x80) {
        c &= 0x7f;
        ct = edp->chartab_G[edp->chartab1];
    } else if (edp->sschartab != 0) {
        ct = edp->chartab_G[edp->sschartab];
        // A single shift covers one character only. One with the high bit set does not use it up,
        // as the branch above is taken first.
        edp->sschartab = 0;
    } else {
        ct = edp->chartab_G[edp->chartab0];
    }
    unsigned glyph = ct != nullptr ? ct[c] : c;
    // Insert mode moves the rest of the line right by one character before the new one is stored;
    // the last character falls off. In a double-width row a character takes two cells, hence the
    // shifts by dw.
    if ((edp->flags & VTFL_INSERTMODE) && vt100_cols_left(edp) > 0)
        edp->emulops->copycols(edp->emulcookie, edp->crow, vt100_col(edp), (edp->ccol + 1) << edp->dw,
                               vt100_cols_left(edp) << edp->dw);
    edp->emulops->putchar(edp->emulcookie, edp->crow, vt100_col(edp), glyph,
                          kernel ? edp->kernattr : edp->curattr);
    if (vt100_cols_left(edp) > 0)
        edp->ccol++;
    else
        edp->flags |= VTFL_LASTCHAR;
}

void output_c0c1(wsemul_vt100_emuldata* edp, uint8_t c, int kernel) {
    switch (c) {
    case 7:
        if (edp->cbcookie != nullptr) wsdisplay_emulbell(edp->cbcookie);
        break;
    case 8:
        if (edp->ccol > 0) {
            edp->ccol--;
            edp->flags &= ~VTFL_LASTCHAR;
        }
        break;
    case 9:
        if (edp->tabs != nullptr) {
            // In the last column a tab does nothing, and a pending wrap stays pending.
            if (vt100_cols_left(edp) == 0) break;
            int n = edp->ccol + 1;
            while (n < vt100_ncols(edp) - 1 && edp->tabs[n] == 0) n++;
            edp->ccol = n;
        } else {
            // Column 10 gives 8 - 2 = 6 and ends at 16; near the right edge the move is cut to the
            // columns left.
            edp->ccol += vt100_min(8 - (edp->ccol & 7), vt100_cols_left(edp));
        }
        break;
    case 10: case 11: case 12:
        wsemul_vt100_nextline(edp);
        break;
    case 13:
        edp->ccol = 0;
        edp->flags &= ~VTFL_LASTCHAR;
        break;
    case 14:
        edp->chartab0 = 1;
        break;
    case 15:
        edp->chartab0 = 0;
        break;
    case 27:
        if (kernel) {
            // The message goes through the kernel printer too, but contains no ESC itself, so it
            // does not cause another one.
            printf("wsemul_vt100_output_c0c1: ESC in kernel output ignored\n");
            break;
        }
        // Inside a string an ESC may be the start of the terminator, so the string is kept open
        // until the next byte decides. In other states the ESC abandons the sequence being read.
        edp->state = edp->state == VT100_EMUL_STATE_STRING ? VT100_EMUL_STATE_STRING_ESC
                                                          : VT100_EMUL_STATE_ESC;
        break;
    default:
        break;
    }
}

void clear_args(wsemul_vt100_emuldata* edp) {
    edp->nargs = 0;
    memset(edp->args, 0, sizeof edp->args);
}

// Digits and ';' of CSI and DCS parameters. Values saturate: a hostile run of digits must
// not overflow.
void collect_arg(wsemul_vt100_emuldata* edp, uint8_t c) {
    if (c == ';') {
        // nargs is the index of the parameter being read. Once it reaches VT100_EMUL_NARGS,
        // further parameters are swallowed without being stored.
        if (edp->nargs < VT100_EMUL_NARGS) edp->nargs++;
    } else if (edp->nargs < VT100_EMUL_NARGS) {
        int& a = edp->args[edp->nargs];
        a = vt100_min(a * 10 + (c - '0'), 99999);
    }
}

// Saves attributes and character sets along with the position. The sets are saved as table
// pointers, not contents; the mode flags and a pending single shift are not included.
void save_cursor(wsemul_vt100_emuldata* edp) {
    edp->savedcursor_row = edp->crow;
    edp->savedcursor_col = edp->ccol;
    edp->savedattr = edp->curattr;
    edp->savedbkgdattr = edp->bkgdattr;
    edp->savedattrflags = edp->attrflags;
    edp->savedfgcol = edp->fgcol;
    edp->savedbgcol = edp->bgcol;
    edp->savedchartab0 = edp->chartab0;
    edp->savedchartab1 = edp->chartab1;
    for (int i = 0; i < 4; i++) edp->savedchartab_G[i] = edp->chartab_G[i];
}

void restore_cursor(wsemul_vt100_emuldata* edp) {
    edp->crow = edp->savedcursor_row;
    edp->ccol = edp->savedcursor_col;
    edp->curattr = edp->savedattr;
    edp->bkgdattr = edp->savedbkgdattr;
    edp->attrflags = edp->savedattrflags;
    edp->fgcol = edp->savedfgcol;
    edp->bgcol = edp->savedbgcol;
    edp->chartab0 = edp->savedchartab0;
    edp->chartab1 = edp->savedchartab1;
    for (int i = 0; i < 4; i++) edp->chartab_G[i] = edp->savedchartab_G[i];
    // The restored row may have another width than the one just left, so dw is set again and the
    // column limited to fit.
    wsemul_vt100_check_dblwid(edp);
}

// Handles the byte after ESC and returns the next state. Complete two-byte sequences act here and
// fall through to the normal state, as do unknown ones, whose byte is dropped.
int state_esc(wsemul_vt100_emuldata* edp, uint8_t c) {
    switch (c) {
    case ' ':
        return VT100_EMUL_STATE_ESC_SPC;
    case '#':
        return VT100_EMUL_STATE_ESC_HASH;
    case '(': case ')': case '*': case '+':
        // The slot number follows from the character codes: '(' to '+' give 0 to 3. Below, '-' to
        // '/' give 1 to 3, so slot 0 cannot receive a 96-character set.
        edp->designating = c - '(';
        return VT100_EMUL_STATE_SCS94;
    case '-': case '.': case '/':
        edp->designating = c - '-' + 1;
        return VT100_EMUL_STATE_SCS96;
    case '7':
        save_cursor(edp);
        break;
    case '8':
        restore_cursor(edp);
        break;
    case '=':
        edp->flags |= VTFL_APPLKEYPAD;
        break;
    case '>':
        edp->flags &= ~VTFL_APPLKEYPAD;
        break;
    case 'E':
        edp->ccol = 0;
        wsemul_vt100_nextline(edp);
        break;
    case 'D':
        wsemul_vt100_nextline(edp);
        break;
    case 'H':
        // Marks a stop in the current column; the tab control stops where this array is nonzero.
        if (edp->tabs != nullptr) edp->tabs[edp->ccol] = 1;
        break;
    case 'M':
        // Reverse line feed: with no row left above, the text scrolls down and the cursor stays in
        // its row.
        if (vt100_rows_above(edp) > 0) {
            edp->crow--;
            wsemul_vt100_check_dblwid(edp);
        } else {
            wsemul_vt100_scrolldown(edp, 1);
        }
        break;
    case 'N':
        edp->sschartab = 2;
        break;
    case 'O':
        edp->sschartab = 3;
        break;
    case 'P':
        clear_args(edp);
        return VT100_EMUL_STATE_DCS;
    case '[':
        clear_args(edp);
        edp->modif1 = edp->modif2 = 0;
        return VT100_EMUL_STATE_CSI;
    case ']': case '^': case '_':
        return VT100_EMUL_STATE_STRING;
    case 'c':
        // The reset goes first, so that the erase runs with default attributes. It leaves the
        // cursor where it was, hence the explicit move to the top left.
        wsemul_vt100_reset(edp);
        wsemul_vt100_ed(edp, 2);
        edp->ccol = edp->crow = 0;
        break;
    case 'n':
        edp->chartab0 = 2;
        break;
    case 'o':
        edp->chartab0 = 3;
        break;
    case '|':
        edp->chartab1 = 3;
        break;
    case '}':
        edp->chartab1 = 2;
        break;
    case '~':
        edp->chartab1 = 1;
        break;
    default:
        break;
    }
    return VT100_EMUL_STATE_NORMAL;
}

// Points the slot picked by state_esc to another table. An unknown final byte leaves the slot as
// it was, and either way the sequence ends.
int state_scs94(wsemul_vt100_emuldata* edp, uint8_t c) {
    uint32_t** set = &edp->chartab_G[edp->designating];
    switch (c) {
    case '%':
        return VT100_EMUL_STATE_SCS94_PERCENT;
    case 'A':
        *set = edp->nrctab;
        break;
    case 'B':
        *set = nullptr;
        break;
    case '<':
        *set = edp->isolatin1tab;
        break;
    case '0':
        *set = edp->decgraphtab;
        break;
    case '>':
        *set = edp->dectechtab;
        break;
    default:
        break;
    }
    return VT100_EMUL_STATE_NORMAL;
}

int state_scs94_percent(wsemul_vt100_emuldata* edp, uint8_t c) {
    if (c == '5') edp->chartab_G[edp->designating] = edp->isolatin1tab;
    return VT100_EMUL_STATE_NORMAL;
}

// The record has one nrctab, so slots pointing to it share its contents: choosing another national
// set for one slot is seen through the others too.
void designate_nrc(wsemul_vt100_emuldata* edp, int nrc) {
    vt100_setnrc(edp, nrc);
    edp->chartab_G[edp->designating] = edp->nrctab;
}

// Maps the final byte to the number vt100_setnrc takes. Number 8 is missing here because its
// designation has two bytes, '%' and '6', and is completed in state_scs96_percent.
int state_scs96(wsemul_vt100_emuldata* edp, uint8_t c) {
    int nrc;
    switch (c) {
    case '%':
        return VT100_EMUL_STATE_SCS96_PERCENT;
    case 'A':
        edp->chartab_G[edp->designating] = edp->isolatin1tab;
        return VT100_EMUL_STATE_NORMAL;
    case '4': nrc = 1; break;
    case '5': case 'C': nrc = 2; break;
    case 'R': nrc = 3; break;
    case 'Q': nrc = 4; break;
    case 'K': nrc = 5; break;
    case 'Y': nrc = 6; break;
    case '6': case 'E': nrc = 7; break;
    case 'Z': nrc = 9; break;
    case '7': case 'H': nrc = 10; break;
    case '=': nrc = 11; break;
    default:
        return VT100_EMUL_STATE_NORMAL;
    }
    designate_nrc(edp, nrc);
    return VT100_EMUL_STATE_NORMAL;
}

int state_scs96_percent(wsemul_vt100_emuldata* edp, uint8_t c) {
    if (c == '6') designate_nrc(edp, 8);
    return VT100_EMUL_STATE_NORMAL;
}

int state_esc_hash(wsemul_vt100_emuldata* edp, uint8_t c) {
    const wsdisplay_emulops* ops = edp->emulops;
    void* ck = edp->emulcookie;
    int half = edp->ncols / 2;
    switch (c) {
    case '3': case '4': case '6':
        // A row already double-width is left alone; spreading it again would lose half of what
        // remains.
        if (edp->dblwid != nullptr && edp->dblwid[edp->crow] == 0) {
            // Goes from right to left because source and target overlap: in 80 columns cell 39
            // goes to 78, 38 to 76, down to 1 to 2, so no cell is overwritten before it is read.
            // The old cells 40..79 are lost, and the odd cells are blanked next.
            for (int i = half - 1; i >= 0; i--) ops->copycols(ck, edp->crow, i, 2 * i, 1);
            for (int i = 0; i < half; i++) ops->erasecols(ck, edp->crow, 2 * i + 1, 1, edp->bkgdattr);
            edp->dblwid[edp->crow] = 1;
            edp->dw = 1;
            // ccol counts characters, not cells, so in a double-width row of 80 cells it may be 39
            // at most.
            if (edp->ccol > half - 1) edp->ccol = half - 1;
        }
        break;
    case '5':
        if (edp->dblwid != nullptr && edp->dblwid[edp->crow] != 0) {
            // The reverse move runs from left to right, 2 to 1, 4 to 2, up to 78 to 39, again
            // reading each cell before it is overwritten.
            for (int i = 0; i < half; i++) ops->copycols(ck, edp->crow, 2 * i, i, 1);
            ops->erasecols(ck, edp->crow, half, edp->ncols - half, edp->bkgdattr);
            edp->dblwid[edp->crow] = 0;
            edp->dw = 0;
        }
        break;
    case '8':
        for (int i = 0; i < edp->nrows; i++)
            for (int j = 0; j < edp->ncols; j++) ops->putchar(ck, i, j, 'E', edp->curattr);
        edp->ccol = edp->crow = 0;
        break;
    default:
        break;
    }
    return VT100_EMUL_STATE_NORMAL;
}

// Swallows the byte after ESC and space, which would otherwise be printed.
int state_esc_spc(wsemul_vt100_emuldata*, uint8_t) { return VT100_EMUL_STATE_NORMAL; }

// Collects string bytes only when state_dcs_dollar has set a type; otherwise they are consumed
// unseen. Bytes beyond VT100_DCS_SIZE are dropped. No terminating zero is stored, so dcspos is the
// only record of the length.
int state_string(wsemul_vt100_emuldata* edp, uint8_t c) {
    if (edp->dcstype != DCSTYPE_NONE && edp->dcsarg != nullptr && edp->dcspos < VT100_DCS_SIZE)
        edp->dcsarg[edp->dcspos++] = static_cast<char>(c);
    return VT100_EMUL_STATE_STRING;
}

int state_string_esc(wsemul_vt100_emuldata* edp, uint8_t c) {
    // Only ESC and a backslash end the string. After any other byte the string goes on, and
    // neither the ESC nor that byte is stored.
    if (c == '\\') {
        wsemul_vt100_handle_dcs(edp);
        return VT100_EMUL_STATE_NORMAL;
    }
    return VT100_EMUL_STATE_STRING;
}

int state_dcs(wsemul_vt100_emuldata* edp, uint8_t c) {
    if ((c >= '0' && c <= '9') || c == ';') {
        collect_arg(edp, c);
        return VT100_EMUL_STATE_DCS;
    }
    if (c == '$') return VT100_EMUL_STATE_DCS_DOLLAR;
    return VT100_EMUL_STATE_STRING;
}

int state_dcs_dollar(wsemul_vt100_emuldata* edp, uint8_t c) {
    // ESC P 2 $ t starts a tab stop report to be restored; args[0] is then 2. Other requests are
    // read to their end as strings.
    if (c == 't' && edp->args[0] == 2) {
        edp->dcstype = DCSTYPE_TABRESTORE;
        edp->dcspos = 0;
    }
    return VT100_EMUL_STATE_STRING;
}

int state_csi(wsemul_vt100_emuldata* edp, uint8_t c) {
    switch (c) {
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': case ';':
        collect_arg(edp, c);
        return VT100_EMUL_STATE_CSI;
    // '>' and '?' go to modif1, and the intermediate characters below to modif2, so that the
    // command handler can tell private sequences from standard ones. A later one of the same group
    // replaces the earlier.
    case 0x3e: case 0x3f:
        edp->modif1 = static_cast<char>(c);
        return VT100_EMUL_STATE_CSI;
    case 0x21: case 0x22: case 0x24: case 0x26:
        edp->modif2 = static_cast<char>(c);
        return VT100_EMUL_STATE_CSI;
    default:
        // Turns the index of the last parameter into a count: "5;10H" arrives here with nargs 1
        // and leaves with 2. A command without parameters gets a count of 1 and the value 0 from
        // clear_args.
        if (edp->nargs < VT100_EMUL_NARGS) edp->nargs++;
        wsemul_vt100_handle_csi(edp, c);
        return VT100_EMUL_STATE_NORMAL;
    }
}

using state_handler = int (*)(wsemul_vt100_emuldata*, uint8_t);
// Indexed by state - 1.
constexpr state_handler vt100_output[] = {
    state_esc, state_csi, state_scs94, state_scs94_percent, state_scs96, state_scs96_percent,
    state_esc_hash, state_esc_spc, state_string, state_string_esc, state_dcs, state_dcs_dollar,
};
// Fails the build when a state is added without a handler. It checks the number only; the order
// must be kept by hand.
static_assert(sizeof vt100_output / sizeof vt100_output[0] == VT100_EMUL_STATE_DCS_DOLLAR);

// From the screen's start routine, or from the kernel printer at any level (console only).
void wsemul_vt100_output(void* cookie, const uint8_t* data, unsigned count, int kernel) {
    auto* edp = static_cast<wsemul_vt100_emuldata*>(cookie);
    // The cursor is taken off before cells change. The flag is tested again after the loop because
    // the bytes themselves can change it, for example through a reset.
    if (edp->flags & VTFL_CURSORON)
        edp->emulops->cursor(edp->emulcookie, 0, edp->crow, vt100_col(edp));
    for (; count > 0; data++, count--) {
        uint8_t c = *data;
        // The mask also catches 0x80..0x9f, but output_c0c1 compares the full byte, so 0x9b is
        // dropped and not taken as ESC or as a sequence start.
        if ((c & 0x7f) < 0x20) {
            output_c0c1(edp, c, kernel);
        } else if (edp->state == VT100_EMUL_STATE_NORMAL || kernel) {
            output_normal(edp, c, kernel);
        } else {
            edp->state = vt100_output[edp->state - 1](edp, c);
        }
    }
    if (edp->flags & VTFL_CURSORON)
        edp->emulops->cursor(edp->emulcookie, 1, edp->crow, vt100_col(edp));
}

}  // namespace

// Constant initialisation makes the table usable before any constructors run.
constinit const wsemul_ops wsemul_vt100_ops = {
    .name = "vt100",
    .cnattach = wsemul_vt100_cnattach,
    .attach = wsemul_vt100_attach,
    .output = wsemul_vt100_output,
    .translate = wsemul_vt100_translate,
    .detach = wsemul_vt100_detach,
    .reset = wsemul_vt100_resetop,
};

// Sets modes, attributes, scrolling region, tab stops and character sets to their defaults but
// leaves the cursor position alone; callers that want it at the top left move it themselves.
void wsemul_vt100_reset(wsemul_vt100_emuldata* edp) {
    edp->state = VT100_EMUL_STATE_NORMAL;
    edp->flags = VTFL_DECAWM | VTFL_CURSORON;
    edp->bkgdattr = edp->curattr = edp->defattr;
    edp->attrflags = 0;
    edp->fgcol = WSCOL_WHITE;
    edp->bgcol = WSCOL_BLACK;
    edp->scrreg_startrow = 0;
    edp->scrreg_nrows = edp->nrows;
    if (edp->tabs != nullptr) {
        memset(edp->tabs, 0, static_cast<size_t>(edp->ncols));
        // Stops at 8, 16 and so on, to 72 in 80 columns; column 0 has none.
        for (int i = 8; i < edp->ncols; i += 8) edp->tabs[i] = 1;
    }
    edp->dcspos = 0;
    edp->dcstype = DCSTYPE_NONE;
    // Plain codes start in slot 0, whose null table means untranslated, and codes with the high
    // bit in slot 2, the Latin-1 table.
    edp->chartab_G[0] = nullptr;
    edp->chartab_G[1] = edp->nrctab;
    edp->chartab_G[2] = edp->isolatin1tab;
    edp->chartab_G[3] = edp->isolatin1tab;
    edp->chartab0 = 0;
    edp->chartab1 = 2;
    edp->sschartab = 0;
}

// Moves down, keeping the column unless a double-width row limits it. With no row left below, the
// text scrolls and crow stays.
void wsemul_vt100_nextline(wsemul_vt100_emuldata* edp) {
    if (vt100_rows_below(edp) > 0) {
        edp->crow++;
        wsemul_vt100_check_dblwid(edp);
    } else {
        wsemul_vt100_scrollup(edp, 1);
    }
}

// Brings dw in line with the current row and must follow a change of crow. In 80 columns, arriving
// at column 60 of a double-width row moves the cursor to 39, the last character that fits.
void wsemul_vt100_check_dblwid(wsemul_vt100_emuldata* edp) {
    if (edp->dblwid != nullptr && edp->dblwid[edp->crow] != 0) {
        edp->dw = 1;
        if (edp->ccol > edp->ncols / 2 - 1) edp->ccol = edp->ncols / 2 - 1;
    } else {
        edp->dw = 0;
    }
}
