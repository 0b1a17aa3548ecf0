// The console switch: one pointer, cn_tab, to the record of the current console driver, the
// polled primitives the kernel printer and the boot prompts use, the /dev/console device and
// the console magic-sequence table.
#pragma once

#include <cstdint>

#include "core/types.h"

struct proc;
struct uio;
struct vnode;

struct consdev {                          // slots in this order
    void (*cn_probe)(consdev*);
    void (*cn_init)(consdev*);
    int (*cn_getc)(dev_t);                // wait for and return one input character
    void (*cn_putc)(dev_t, int);
    void (*cn_pollc)(dev_t, int);         // enter (1) or leave (0) polled mode
    void (*cn_bell)(dev_t, unsigned pitch, unsigned period, unsigned volume);  // may be null
    dev_t cn_dev;                         // the driver's device, or NODEV
    int cn_pri;                           // 3: a remote (serial) console
};
static_assert(sizeof(consdev) == 32);

constexpr int CN_REMOTE = 3;

extern consdev* cn_tab;
extern int cn_pollc_count;

int cngetc();
int cngetsn(char* buf, int size);
void cnputc(int c);
void cnpollc(int on);
void nullcnpollc(dev_t dev, int on);
void cnbell(unsigned pitch, unsigned period, unsigned volume);

// /dev/console (character major 0). Requests go to the console driver's device, or, while
// console output is redirected to a terminal (console_tty) and the console is not remote, to
// that terminal's device. Process context.
extern vnode* cn_devvp;                    // the console driver's device, held from the first open
int cnopen(dev_t dev, int flags, int mode, proc* p);
int cnclose(dev_t dev, int flags, int mode, proc* p);
int cnread(dev_t dev, uio* uio, int flags);
int cnwrite(dev_t dev, uio* uio, int flags);
int cnioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p);
void cnstop(struct tty* tp, int flags);
int cnpoll(dev_t dev, int events, proc* p);

// The magic sequence: entry k = next state * 512 + match value (a byte, or 256 for a break);
// next state 127 completes the sequence. The table ends at a zero entry.
constexpr int CNS_LEN = 128;
constexpr int CNS_TERM = 127;
constexpr int CNC_BREAK = 0x100;
constexpr uint16_t cn_magic_entry(int value, int next) { return static_cast<uint16_t>(next * 512 + value); }
constexpr int cn_magic_value(uint16_t e) { return e & 0x1ff; }
constexpr int cn_magic_next(uint16_t e) { return e >> 9; }
static_assert(cn_magic_next(cn_magic_entry(CNC_BREAK, CNS_TERM)) == CNS_TERM);

extern uint16_t cn_magic_table[CNS_LEN];
struct cn_magic_state {
    int magic_state;                       // the current state
    const uint16_t* magic_table;
};
void cn_init_magic(cn_magic_state* s);
void cn_destroy_magic(cn_magic_state* s);
// Parses the sequence: an apostrophe escapes the next character (1 a break, 2 a NUL byte,
// anything else itself). 0, or 22 (table unchanged) for more than 127 entries or an escape
// cut off by the string's end.
[[nodiscard]] int cn_set_magic(const char* magic);
// Renders the table back in the same form, NUL-terminated, in at most len bytes.
int cn_get_magic(char* buf, int len);
