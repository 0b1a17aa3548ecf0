// The console switch: one pointer, cn_tab, to the record of the current console driver, and
// the polled primitives the kernel printer and the boot prompts use.
#pragma once

#include <cstdint>

#include "core/types.h"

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
