// Stand-ins of the workstation display: for its display drivers the console attach does
// nothing (the kernel keeps its bring-up console) and a display's child, which nothing
// claims yet, is not reported; no display takes keyboard input.
#include "core/subr_autoconf.h"
#include "dev/wscons/wsdisplayvar.h"
#include "sys/errno.h"

[[gnu::weak]] void wsdisplay_cnattach(const wsscreen_descr*, void*, int, int, long) {}
[[gnu::weak]] int wsemuldisplaydevprint(void*, const char*) { return QUIET; }

__attribute__((weak)) void wsdisplay_kbdinput(device*, uint16_t) {}
__attribute__((weak)) void wsdisplay_kbdholdscreen(device*, int) {}
__attribute__((weak)) int wsdisplay_switch(device*, int, int) { return ENXIO; }
__attribute__((weak)) void wsdisplay_reset(device*, int) {}
__attribute__((weak)) int wsdisplay_param(device*, uint32_t, display_param*) { return EINVAL; }
__attribute__((weak)) int wsdisplay_set_console_kbd(wsevsrc*) { return 0; }
__attribute__((weak)) void wsdisplay_set_cons_kbd(int (*)(dev_t), void (*)(dev_t, int),
                                                  void (*)(dev_t, unsigned, unsigned, unsigned)) {}
__attribute__((weak)) void wsdisplay_unset_cons_kbd() {}
