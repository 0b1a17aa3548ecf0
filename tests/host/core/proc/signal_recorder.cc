// Records the signals the process and scheduler code post: the test programs are linked
// with proc_signal wrapped, so that every call from another file comes here first.
#include "tests/host/support/hosted.h"

#include "core/proc.h"

void (*proc_signal_record_hook)(proc* p, int sig);

extern "C" void __real__Z11proc_signalP4procii(proc* p, int sig, int lock);
extern "C" void __wrap__Z11proc_signalP4procii(proc* p, int sig, int lock) {
    if (proc_signal_record_hook != nullptr) proc_signal_record_hook(p, sig);
    __real__Z11proc_signalP4procii(p, sig, lock);
}
