// The console switch and its polled primitives.
//
// Rules:
// - cngetc, cngetsn and cnpollc may run with interrupts in any state; the console driver's
//   polled routines must not depend on interrupts while polled mode is on.
// - cn_pollc_count is changed only from thread context (boot prompts, the reboot path).
#include "dev/console/cons.h"

#include "core/kprintf.h"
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
