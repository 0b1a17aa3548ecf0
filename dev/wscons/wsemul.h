// Terminal emulations: what turns the bytes written to a screen into its text operations and
// function-key keysyms into the byte strings programs read. "vt100" (the default) and
// "dumb", in this order.
//
// Rules:
// - output runs from a screen terminal's start routine and, for the console, from the kernel
//   printer at any level (with the kernel flag: such text never enters an escape sequence).
// - attach and detach may allocate and free; cnattach uses static storage only.
#pragma once

#include <cstdint>

struct wsscreen_descr;

struct wsemul_ops {                        // slots in this order
    const char* name;
    void* (*cnattach)(const wsscreen_descr* type, void* cookie, int ccol, int crow, long defattr);
    void* (*attach)(int console, const wsscreen_descr* type, void* cookie, int ccol, int crow,
                    void* cbcookie, long defattr);
    void (*output)(void* cookie, const uint8_t* data, unsigned count, int kernel);
    // The length of the string stored in *out (0: nothing).
    int (*translate)(void* cookie, uint32_t keysym, const char** out);
    // Reports the cursor; frees a non-console instance.
    void (*detach)(void* cookie, unsigned* crowp, unsigned* ccolp);
    void (*reset)(void* cookie, int op);
};

// Operations of reset.
enum : int { WSEMUL_RESET = 0, WSEMUL_SYNCFONT = 1, WSEMUL_CLEARSCREEN = 2 };

extern const wsemul_ops wsemul_vt100_ops, wsemul_dumb_ops;

// The emulation with this name; none given: the default. Null when there is no such one.
const wsemul_ops* wsemul_pick(const char* name);
