// Kernel messages addressed to terminals: the current process's controlling terminal and a
// held session's terminal.
//
// Rules:
// - user_printf and tty_printf do not raise the level; session_printf raises to the clock
//   level for its conversion and output, like log.
// - A held session stays allocated until session_printf_release drops the last reference.
#include <cstdarg>

#include "arch/i386/intr.h"
#include "core/kprintf.h"
#include "core/malloc.h"
#include "core/proc.h"

namespace {
// The session whose controlling terminal p may write to, or null.
session* session_with_terminal(proc* p) {
    if (p == nullptr || !(p->p_flag & P_CONTROLT) || p->p_pgrp == nullptr) return nullptr;
    session* s = p->p_pgrp->pg_session;
    return s && s->s_ttyvp ? s : nullptr;
}
}  // namespace

void user_printf(const char* fmt, ...) {
    session* s = session_with_terminal(curproc);
    if (s == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    kprintf(fmt, TOTTY, s->s_ttyp, nullptr, ap);
    va_end(ap);
}

session* session_printf_hold(proc* p) {
    session* s = session_with_terminal(p);
    if (s) ++s->s_count;
    return s;
}

void session_printf_release(session* s) {
    if (s == nullptr || --s->s_count > 0) return;
    spl_guard g(IPL_TTY);
    free(s, M_SESSION);
}

void session_printf(session* s, const char* fmt, ...) {
    int flags = TOLOG;
    tty* tp = nullptr;
    if (s && s->s_ttyvp && s->s_ttyp && ttycheckoutq(s->s_ttyp, 0)) {
        flags |= TOTTY;
        tp = s->s_ttyp;
    }
    va_list ap;
    va_start(ap, fmt);
    {
        spl_guard g(IPL_CLOCK);
        put_priority_tag(LOG_INFO);
        kprintf(fmt, flags, tp, nullptr, ap);
    }
    va_end(ap);
    if (panic_message == nullptr) log_wakeup();
}
