// The VT100 emulation's record and the routines its files share: the byte interpreter
// (wsemul_vt100.cc), the CSI commands, scrolling, erasing and renditions
// (wsemul_vt100_subr.cc), and the character sets and key strings (wsemul_vt100_chars.cc).
//
// Rules:
// - One record per screen; the console's is static and zeroed at start, the others come from
//   malloc zero-filled. Every table pointer may be null (its allocation failed): its uses are
//   skipped, an absent translation table means characters pass unchanged.
#pragma once

#include <cstdint>

#include "dev/wscons/wsdisplayvar.h"

constexpr int VT100_EMUL_NARGS = 10;
constexpr int VT100_DCS_SIZE = 256;

// Flags.
enum : uint32_t {
    VTFL_LASTCHAR = 0x1,                   // the last column was written: the next character wraps
    VTFL_INSERTMODE = 0x2,
    VTFL_APPLKEYPAD = 0x4,
    VTFL_APPLCURSOR = 0x8,
    VTFL_DECOM = 0x10,                     // origin mode
    VTFL_DECAWM = 0x20,                    // auto-wrap
    VTFL_CURSORON = 0x40,
    VTFL_NATCHARSET = 0x80,
};

// Parser states.
enum : int {
    VT100_EMUL_STATE_NORMAL = 0, VT100_EMUL_STATE_ESC = 1, VT100_EMUL_STATE_CSI = 2,
    VT100_EMUL_STATE_SCS94 = 3, VT100_EMUL_STATE_SCS94_PERCENT = 4, VT100_EMUL_STATE_SCS96 = 5,
    VT100_EMUL_STATE_SCS96_PERCENT = 6, VT100_EMUL_STATE_ESC_HASH = 7,
    VT100_EMUL_STATE_ESC_SPC = 8, VT100_EMUL_STATE_STRING = 9, VT100_EMUL_STATE_STRING_ESC = 10,
    VT100_EMUL_STATE_DCS = 11, VT100_EMUL_STATE_DCS_DOLLAR = 12,
};

enum : int { DCSTYPE_NONE = 0, DCSTYPE_TABRESTORE = 1 };

struct wsemul_vt100_emuldata {             // fields in this order
    const wsdisplay_emulops* emulops;
    void* emulcookie;
    int scrcapabilities;
    int nrows, ncols;
    int crow, ccol;                        // the cursor
    long defattr;                      // the default attribute
    long kernattr;                     // the kernel output's
    void* cbcookie;                        // the wsscreen, none for the console before attach
    int state;
    uint32_t flags;                        // VTFL_*
    long curattr, bkgdattr;            // current, and for erasing
    int attrflags, fgcol, bgcol;           // what curattr was made of
    int scrreg_startrow, scrreg_nrows;     // the scrolling region
    uint8_t* tabs;                         // one byte per column, non-zero a stop
    uint8_t* dblwid;                       // one byte per row, non-zero double width
    int dw;                                // 1: the cursor's row is double width
    int chartab0, chartab1;                // GL and GR
    uint32_t* chartab_G[4];                // the designated sets; null the identity
    uint32_t* isolatin1tab;
    uint32_t* decgraphtab;
    uint32_t* dectechtab;
    uint32_t* nrctab;
    int sschartab;                         // a pending single shift's set, 0 none
    int nargs;
    int args[VT100_EMUL_NARGS];
    char modif1, modif2;                   // private marker, intermediate byte
    int designating;                       // the set being designated, 0-3
    int dcstype;
    char* dcsarg;                          // VT100_DCS_SIZE bytes
    int dcspos;
    int savedcursor_row, savedcursor_col;
    long savedattr, savedbkgdattr;
    int savedattrflags, savedfgcol, savedbgcol;
    int savedchartab0, savedchartab1;
    uint32_t* savedchartab_G[4];
};

constexpr int vt100_min(int a, int b) { return a < b ? a : b; }

// Derived positions.
inline int vt100_ncols(const wsemul_vt100_emuldata* e) { return e->ncols >> e->dw; }
inline int vt100_cols_left(const wsemul_vt100_emuldata* e) { return vt100_ncols(e) - e->ccol - 1; }
inline int vt100_rows_above(const wsemul_vt100_emuldata* e) { return e->crow - e->scrreg_startrow; }
inline int vt100_rows_below(const wsemul_vt100_emuldata* e) {
    return e->scrreg_startrow + e->scrreg_nrows - e->crow - 1;
}
inline int vt100_col(const wsemul_vt100_emuldata* e) { return e->ccol << e->dw; }
// The n-th argument, 0 when absent; at least 1.
inline int vt100_arg(const wsemul_vt100_emuldata* e, int n) { return e->args[n]; }
inline int vt100_def1_arg(const wsemul_vt100_emuldata* e, int n) { return e->args[n] ? e->args[n] : 1; }

extern wsemul_vt100_emuldata wsemul_vt100_console_emuldata;

// wsemul_vt100.cc
void wsemul_vt100_reset(wsemul_vt100_emuldata* edp);
void wsemul_vt100_nextline(wsemul_vt100_emuldata* edp);

// wsemul_vt100_subr.cc
void wsemul_vt100_scrollup(wsemul_vt100_emuldata* edp, int n);
void wsemul_vt100_scrolldown(wsemul_vt100_emuldata* edp, int n);
void wsemul_vt100_ed(wsemul_vt100_emuldata* edp, int arg);
void wsemul_vt100_el(wsemul_vt100_emuldata* edp, int arg);
void wsemul_vt100_handle_csi(wsemul_vt100_emuldata* edp, uint8_t c);
void wsemul_vt100_handle_dcs(wsemul_vt100_emuldata* edp);
int wsemul_vt100_selectattribute(wsemul_vt100_emuldata* edp, int flags, int fgcol, int bgcol,
                                 long* attr, long* bkgdattr);
void wsemul_vt100_check_dblwid(wsemul_vt100_emuldata* edp);

// wsemul_vt100_chars.cc
void vt100_initchartables(wsemul_vt100_emuldata* edp);
void vt100_setnrc(wsemul_vt100_emuldata* edp, int nrc);
int wsemul_vt100_translate(void* cookie, uint32_t keysym, const char** out);
