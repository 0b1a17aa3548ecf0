// The dumb emulation: plain text with the bell, backspace, tab, line feed, vertical tab, form
// feed and carriage return; no escape sequences and no key strings.
#include "core/malloc.h"
#include "dev/wscons/wsdisplayvar.h"
#include "dev/wscons/wsemul.h"

namespace {

// State of one dumb terminal. Given a start position inside the screen, crow and ccol stay within
// 0..nrows-1 and 0..ncols-1 between bytes, because a full line wraps at once; there is no pending
// wrap to remember.
struct wsemul_dumb_emuldata {
    const wsdisplay_emulops* emulops;
    void* emulcookie;
    void* cbcookie;
    int nrows, ncols;
    int crow, ccol;
    long defattr;
};

wsemul_dumb_emuldata wsemul_dumb_console_emuldata;

void init_record(wsemul_dumb_emuldata* edp, const wsscreen_descr* type, void* cookie, int ccol,
                 int crow, long defattr) {
    edp->emulops = type->text_ops;
    edp->emulcookie = cookie;
    edp->nrows = type->nrows;
    edp->ncols = type->ncols;
    edp->crow = crow;
    edp->ccol = ccol;
    edp->defattr = defattr;
}

void* wsemul_dumb_cnattach(const wsscreen_descr* type, void* cookie, int ccol, int crow, long defattr) {
    wsemul_dumb_emuldata* edp = &wsemul_dumb_console_emuldata;
    init_record(edp, type, cookie, ccol, crow, defattr);
    // With a null cbcookie a bell byte does nothing; attach supplies the cookie later.
    edp->cbcookie = nullptr;
    return edp;
}

// May sleep for a non-console record.
void* wsemul_dumb_attach(int console, const wsscreen_descr* type, void* cookie, int ccol, int crow,
                         void* cbcookie, long defattr) {
    wsemul_dumb_emuldata* edp;
    if (console) {
        // The console keeps the position and operations that cnattach stored, so output goes on
        // where the kernel's text stopped; the type, cookie, position and attribute passed here
        // are not used for it.
        edp = &wsemul_dumb_console_emuldata;
    } else {
        edp = static_cast<wsemul_dumb_emuldata*>(malloc(sizeof *edp, M_DEVBUF, M_ZERO));
        init_record(edp, type, cookie, ccol, crow, defattr);
    }
    edp->cbcookie = cbcookie;
    return edp;
}

// Moves down and keeps the column. On the bottom row the text scrolls instead: with 25 rows, rows
// 1..24 are copied to 0..23, row 24 is erased and crow stays 24.
void nextline(wsemul_dumb_emuldata* edp) {
    if (edp->crow < edp->nrows - 1) {
        edp->crow++;
        return;
    }
    edp->emulops->copyrows(edp->emulcookie, 1, 0, edp->nrows - 1);
    edp->emulops->eraserows(edp->emulcookie, edp->nrows - 1, 1, edp->defattr);
}

void wsemul_dumb_output(void* cookie, const uint8_t* data, unsigned count, int) {
    auto* edp = static_cast<wsemul_dumb_emuldata*>(cookie);
    const wsdisplay_emulops* ops = edp->emulops;
    void* ck = edp->emulcookie;
    // The cursor is taken off for the whole run, so that cells are copied and erased without it,
    // and is drawn once at the final position.
    ops->cursor(ck, 0, edp->crow, edp->ccol);
    for (; count > 0; data++, count--) {
        uint8_t c = *data;
        switch (c) {
        case 7:
            if (edp->cbcookie != nullptr) wsdisplay_emulbell(edp->cbcookie);
            break;
        case 8:
            if (edp->ccol > 0) edp->ccol--;
            break;
        case 9: {
            // The distance to the next multiple of 8, cut to end in the last column. In 80
            // columns, column 10 gives 6 and ends at 16, 76 gives 3 and ends at 79, and 79 gives
            // 0. The cells passed over are erased.
            int n = 8 - edp->ccol % 8;
            if (n > edp->ncols - edp->ccol - 1) n = edp->ncols - edp->ccol - 1;
            if (n > 0) ops->erasecols(ck, edp->crow, edp->ccol, n, edp->defattr);
            edp->ccol += n;
            break;
        }
        case 11:
            // A vertical tab goes up one row and does nothing on the top row.
            if (edp->crow > 0) edp->crow--;
            break;
        case 12:
            ops->eraserows(ck, 0, edp->nrows, edp->defattr);
            edp->ccol = edp->crow = 0;
            break;
        case 13:
            edp->ccol = 0;
            break;
        case 10:
            nextline(edp);
            break;
        default:
            ops->putchar(ck, edp->crow, edp->ccol, c, edp->defattr);
            // The wrap comes with the character that fills the line, so in 80 columns a carriage
            // return and line feed after the 80th character leave an empty row.
            if (++edp->ccol >= edp->ncols) {
                edp->ccol = 0;
                nextline(edp);
            }
            break;
        }
    }
    ops->cursor(ck, 1, edp->crow, edp->ccol);
}

int wsemul_dumb_translate(void*, uint32_t, const char**) { return 0; }

void wsemul_dumb_detach(void* cookie, unsigned* crowp, unsigned* ccolp) {
    auto* edp = static_cast<wsemul_dumb_emuldata*>(cookie);
    *crowp = static_cast<unsigned>(edp->crow);
    *ccolp = static_cast<unsigned>(edp->ccol);
    if (edp != &wsemul_dumb_console_emuldata) free(edp, M_DEVBUF);
}

void wsemul_dumb_resetop(void* cookie, int op) {
    auto* edp = static_cast<wsemul_dumb_emuldata*>(cookie);
    // There is no parser state or font table here, so the other operations have nothing to do.
    if (op != WSEMUL_CLEARSCREEN) return;
    edp->emulops->eraserows(edp->emulcookie, 0, edp->nrows, edp->defattr);
    edp->ccol = edp->crow = 0;
    edp->emulops->cursor(edp->emulcookie, 1, 0, 0);
}

}  // namespace

constinit const wsemul_ops wsemul_dumb_ops = {
    .name = "dumb",
    .cnattach = wsemul_dumb_cnattach,
    .attach = wsemul_dumb_attach,
    .output = wsemul_dumb_output,
    .translate = wsemul_dumb_translate,
    .detach = wsemul_dumb_detach,
    .reset = wsemul_dumb_resetop,
};
