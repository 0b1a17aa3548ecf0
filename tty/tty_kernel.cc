// The terminal layer's entry points for the kernel printer: room on a terminal's output queue
// and output of single characters. Kept apart so that the printer does not pull in the whole
// layer.
//
// Rules:
// - The printer's entries run at the terminal level, raised here.
// - ttycheckoutq sleeps only with its wait flag set, from process context.
#include "arch/i386/intr.h"
#include "core/kern_synch.h"
#include "core/param.h"
#include "tty/tty.h"

namespace {
void output_wait_expire(void* chan) { wakeup(chan); }
}  // namespace

int ttycheckoutq(tty* tp, int wait) {
    spl_guard s(IPL_TTY);
    int hiwat = tp->high_water;
    if (tp->output_queue.char_count > hiwat + 200) {
        while (tp->output_queue.char_count > hiwat) {
            (void)ttystart(tp);
            if (wait == 0) return 0;
            assert_may_sleep();
            callout_reset(&tp->output_wait_callout, hz, output_wait_expire, &tp->output_queue);
            tp->tty_state |= TTY_WRITER_ASLEEP;
            if (timed_sleep(&tp->output_queue, (PZERO - 1) | PCATCH, "ttckoutq", 0, nullptr) == EINTR)
                wait = 0;
        }
    }
    return 1;
}

int tputchar(int c, tty* tp) {
    spl_guard s(IPL_TTY);
    if ((tp->tty_state & (TTY_OPEN | TTY_CARRIER)) != (TTY_OPEN | TTY_CARRIER)) return -1;
    if (c == '\n') (void)ttyoutput('\r', tp);
    (void)ttyoutput(c, tp);
    (void)ttystart(tp);
    return 0;
}

