// The console switch and its polled primitives, and the console magic-sequence table.
//
// Rules:
// - cngetc, cngetsn and cnpollc may run with interrupts in any state; the console driver's
//   polled routines must not depend on interrupts while polled mode is on.
// - cn_pollc_count is changed only from thread context (boot prompts, the reboot path).
#include "dev/console/cons.h"

#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/test_hooks.h"

consdev* cn_tab;
int cn_pollc_count;

int cngetc() {
    if (cn_tab == nullptr) return 0;
    return cn_tab->cn_getc(cn_tab->cn_dev);
}

void cnputc(int c) {
    // The test image mirrors every console byte to the emulator's debug port.
    if (const test_hooks* h = test_hooks_linked(); h && h->console_putc) h->console_putc(c);
    if (cn_tab == nullptr || c == 0) return;
    cn_tab->cn_putc(cn_tab->cn_dev, c);
    if (c == '\n') cn_tab->cn_putc(cn_tab->cn_dev, '\r');
}

void cnpollc(int on) {
    if (cn_tab == nullptr) return;
    if (!on) --cn_pollc_count;
    // Only the outermost enter and the last leave reach the driver.
    if (cn_pollc_count == 0) cn_tab->cn_pollc(cn_tab->cn_dev, on);
    if (on) ++cn_pollc_count;
}

void nullcnpollc(dev_t, int) {}

void cnbell(unsigned pitch, unsigned period, unsigned volume) {
    if (cn_tab == nullptr || cn_tab->cn_bell == nullptr) return;
    cn_tab->cn_bell(cn_tab->cn_dev, pitch, period, volume);
}

// The line editor of the boot prompts.
int cngetsn(char* buf, int size) {
    char* lp = buf;
    cnpollc(1);
    for (;;) {
        int c = cngetc();
        switch (c) {
        case '\n':
        case '\r':
            printf("\n");
            *lp = 0;
            cnpollc(0);
            return static_cast<int>(lp - buf);
        case '\b':
        case '#':
        case 127:
            if (lp > buf) {
                --lp;
                printf("\b \b");
            }
            continue;
        case 21:                           // ^U
        case '@':
            printf("\n");
            lp = buf;
            continue;
        default:
            if (c >= 32 && lp - buf + 1 < size) {
                printf("%c", c);
                *lp++ = static_cast<char>(c);
            } else {
                printf("\a");
            }
        }
    }
}

// ---- The magic sequence.

uint16_t cn_magic_table[CNS_LEN];

void cn_init_magic(cn_magic_state* s) {
    s->magic_state = 0;
    s->magic_table = cn_magic_table;
}

void cn_destroy_magic(cn_magic_state* s) {
    s->magic_state = 0;
    s->magic_table = nullptr;
}

int cn_set_magic(const char* magic) {
    uint16_t parsed[CNS_LEN];
    int n = 0;
    while (*magic != 0) {
        // One entry must stay free for the terminator.
        if (n == CNS_LEN - 1) return EINVAL;
        int c = static_cast<uint8_t>(*magic++);
        if (c == 0x27) {
            // The escape's second character; the string must not end inside the escape.
            if (*magic == 0) return EINVAL;
            c = static_cast<uint8_t>(*magic++);
            if (c == 0x01) c = CNC_BREAK;
            else if (c == 0x02) c = 0;
        }
        parsed[n] = cn_magic_entry(c, n + 1);
        ++n;
    }
    if (n > 0) parsed[n - 1] = cn_magic_entry(cn_magic_value(parsed[n - 1]), CNS_TERM);
    parsed[n] = 0;
    memcpy(cn_magic_table, parsed, static_cast<size_t>(n + 1) * sizeof parsed[0]);
    return 0;
}

int cn_get_magic(char* buf, int len) {
    if (len <= 0) return 0;
    int j = 0;
    for (int i = 0; i < CNS_LEN; ++i) {
        uint16_t e = cn_magic_table[i];
        int v = cn_magic_value(e);
        char out[2];
        int k = 0;
        if (v == 0) { out[k++] = 0x27; out[k++] = 0x02; }
        else if (v == 0x27) { out[k++] = 0x27; out[k++] = 0x27; }
        else if (v == CNC_BREAK) { out[k++] = 0x27; out[k++] = 0x01; }
        else out[k++] = static_cast<char>(v);
        if (j + k >= len) break;           // keep room for the NUL
        for (int m = 0; m < k; ++m) buf[j++] = out[m];
        int next = cn_magic_next(e);
        if (next == CNS_TERM || next == 0) break;
    }
    buf[j] = 0;
    return 0;
}
