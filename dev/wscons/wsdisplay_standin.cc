// Stand-ins of the workstation display for its display drivers: the console attach does
// nothing (the kernel keeps its bring-up console) and a display's child, which nothing
// claims yet, is not reported.
#include "core/subr_autoconf.h"
#include "dev/wscons/wsdisplayvar.h"

[[gnu::weak]] void wsdisplay_cnattach(const wsscreen_descr*, void*, int, int, long) {}
[[gnu::weak]] int wsemuldisplaydevprint(void*, const char*) { return QUIET; }
