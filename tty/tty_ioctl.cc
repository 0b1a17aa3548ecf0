// The common terminal ioctl: modes, disciplines, job control, window size, flow control and
// the controlling-terminal commands.
//
// Rules:
// - Process context. The job-control guard may sleep before the command touches the
//   terminal; mode changes run at the terminal level.
// - `data` is the kernel's copy of the argument record (the descriptor layer copies in and
//   out by the command word).
#include "arch/i386/intr.h"
#include "core/cred.h"
#include "core/file.h"
#include "core/kern_sig.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/param.h"
#include "core/proc.h"
#include "tty/tty.h"

namespace {

// Whether tp is p's controlling terminal.
bool is_controlling(const tty* tp, const proc* p) {
    return (p->p_flag & P_CONTROLT) && p->p_pgrp != nullptr && tp->tty_session != nullptr &&
           p->p_pgrp->pg_session == tp->tty_session;
}

// Commands a background process is stopped for.
bool is_guarded(uint32_t cmd) {
    switch (cmd) {
    case TTY_FLUSH_QUEUES: case TTY_SET_MODES: case TTY_SET_MODES_DRAIN:
    case TTY_SET_MODES_FLUSH: case TTY_SET_DISCIPLINE: case TTY_SET_DISCIPLINE_NAME:
    case TTY_DRAIN: case TTY_PRINT_STATUS: case TTY_SET_WINDOW_SIZE: case TTY_START_OUTPUT:
    case TTY_SIMULATE_INPUT: case TTY_SET_BREAK: case TTY_CLEAR_BREAK:
        return true;
    default:
        return false;
    }
}

int set_modes(tty* tp, uint32_t cmd, termios* t) {
    spl_guard s(IPL_TTY);
    if (cmd != TTY_SET_MODES) {
        if (int error = ttywait(tp); error != 0) return error;
        if (cmd == TTY_SET_MODES_FLUSH) ttyflush(tp, FREAD);
    }
    termios& m = tp->tty_modes;
    if (!(t->c_cflag & CIGNORE)) {
        if (tp->set_parameters != nullptr)
            if (int error = tp->set_parameters(tp, t); error != 0) return error;
        m.c_cflag = t->c_cflag;
        m.c_ispeed = t->c_ispeed;
        m.c_ospeed = t->c_ospeed;
        if (t->c_ospeed == 0 && tp->tty_session != nullptr && tp->tty_session->s_leader != nullptr)
            proc_signal(tp->tty_session->s_leader, SIGHUP, 1);
        tty_set_water_marks(tp);
    }
    if (cmd != TTY_SET_MODES_FLUSH && ((t->c_lflag ^ m.c_lflag) & ICANON)) {
        if (t->c_lflag & ICANON) {
            m.c_lflag |= PENDIN;
            tty_wakeup_readers(tp);
        } else {
            // The half-typed line becomes readable at once.
            clist_append_all(&tp->raw_queue, &tp->canon_queue);
            clist q = tp->raw_queue;
            tp->raw_queue = tp->canon_queue;
            tp->canon_queue = q;
            m.c_lflag &= ~PENDIN;
        }
    }
    m.c_iflag = t->c_iflag;
    m.c_oflag = t->c_oflag;
    if (m.c_lflag & EXTPROC) t->c_lflag |= EXTPROC;
    else t->c_lflag &= ~EXTPROC;
    m.c_lflag = t->c_lflag | (m.c_lflag & PENDIN);
    memcpy(m.c_cc, t->c_cc, NCCS);
    return 0;
}

int switch_discipline(tty* tp, linesw* target, int flags) {
    if (target == tp->line_discipline) return 0;
    spl_guard s(IPL_TTY);
    (void)tp->line_discipline->disc_close(tp, flags);
    int error = target->disc_open(tp->tty_device_number, tp);
    if (error != 0) {
        (void)tp->line_discipline->disc_open(tp->tty_device_number, tp);
        return error;
    }
    tp->line_discipline = target;
    return 0;
}

int become_controlling(tty* tp, proc* p) {
    session* sess = p->p_pgrp->pg_session;
    if (sess->s_leader != p) return EPERM;
    if ((sess->s_ttyvp != nullptr || tp->tty_session != nullptr) && tp->tty_session != sess)
        return EPERM;
    // A terminal already of this session holds its reference already.
    if (tp->tty_session == nullptr) ++sess->s_count;
    tp->tty_session = sess;
    tp->foreground_group = p->p_pgrp;
    sess->s_ttyp = tp;
    p->p_flag |= P_CONTROLT;
    return 0;
}

}  // namespace

// May sleep (job control, draining output).
int ttyioctl(tty* tp, uint32_t cmd, void* data, int flags, proc* p) {
    assert_may_sleep();
    if (is_guarded(cmd)) {
        while (tty_is_background(tp, p) && p->p_pgrp->pg_jobc != 0 && !(p->p_flag & P_PPWAIT) &&
               !sig_is_masked(p, SIGTTOU)) {
            pgrp_signal(p->p_pgrp, SIGTTOU, true);
            spl_guard s(IPL_TTY);
            if (int error = ttysleep(tp, &second_channel, TTY_OUTPUT_PRIORITY, "ttybg", 0); error != 0)
                return error;
        }
    }
    int* arg = static_cast<int*>(data);
    switch (cmd) {
    case TTY_SET_EXCLUSIVE: {
        spl_guard s(IPL_TTY);
        tp->tty_state |= TTY_EXCLUSIVE;
        return 0;
    }
    case TTY_CLEAR_EXCLUSIVE: {
        spl_guard s(IPL_TTY);
        tp->tty_state &= ~TTY_EXCLUSIVE;
        return 0;
    }
    case TTY_FLUSH_QUEUES: {
        int rw = *arg & (FREAD | FWRITE);
        ttyflush(tp, rw == 0 ? FREAD | FWRITE : rw);
        return 0;
    }
    case TTY_GET_MODES:
        memcpy(data, &tp->tty_modes, sizeof(termios));
        return 0;
    case TTY_SET_MODES:
    case TTY_SET_MODES_DRAIN:
    case TTY_SET_MODES_FLUSH:
        return set_modes(tp, cmd, static_cast<termios*>(data));
    case TTY_GET_DISCIPLINE:
        *arg = tp->line_discipline->disc_number;
        return 0;
    case TTY_SET_DISCIPLINE: {
        // Compared without sign: a negative number is out of the table too.
        uint32_t n = static_cast<uint32_t>(*arg);
        if (n >= static_cast<uint32_t>(linesw_count) || linesw_table[n] == nullptr) return ENXIO;
        return switch_discipline(tp, linesw_table[n], flags);
    }
    case TTY_GET_DISCIPLINE_NAME: {
        auto* name = static_cast<tty_discipline_name*>(data);
        memset(name->name, 0, sizeof name->name);
        strncpy(name->name, tp->line_discipline->disc_name, sizeof name->name - 1);
        return 0;
    }
    case TTY_SET_DISCIPLINE_NAME: {
        auto* name = static_cast<tty_discipline_name*>(data);
        name->name[sizeof name->name - 1] = 0;
        linesw* d = ttyldisc_lookup(name->name);
        if (d == nullptr) return ENXIO;
        return switch_discipline(tp, d, flags);
    }
    case TTY_DRAIN:
        return ttywait(tp);
    case TTY_SET_CONTROLLING:
        return become_controlling(tp, p);
    case TTY_REDIRECT_CONSOLE:
        if (*arg != 0) {
            if (console_tty != nullptr && console_tty != tp &&
                (console_tty->tty_state & (TTY_OPEN | TTY_CARRIER)) == (TTY_OPEN | TTY_CARRIER))
                return EBUSY;
            if (int error = superuser_check(p->p_cred->pc_ucred, &p->p_acflag); error != 0) return error;
            console_tty = tp;
        } else if (console_tty == tp) {
            console_tty = nullptr;
        }
        return 0;
    case TTY_GET_SESSION:
        if (!is_controlling(tp, p)) return ENOTTY;
        *arg = tp->tty_session->s_sid;
        return 0;
    case TTY_PRINT_STATUS:
        ttyinfo(tp);
        return 0;
    case TTY_SET_WINDOW_SIZE:
        if (memcmp(&tp->window_size, data, sizeof(winsize)) != 0) {
            memcpy(&tp->window_size, data, sizeof(winsize));
            pgrp_signal(tp->foreground_group, SIGWINCH, true);
        }
        return 0;
    case TTY_GET_WINDOW_SIZE:
        memcpy(data, &tp->window_size, sizeof(winsize));
        return 0;
    case TTY_START_OUTPUT: {
        spl_guard s(IPL_TTY);
        if ((tp->tty_state & TTY_OUTPUT_STOPPED) || (tp->tty_modes.c_lflag & FLUSHO)) {
            tp->tty_modes.c_lflag &= ~FLUSHO;
            tp->tty_state &= ~TTY_OUTPUT_STOPPED;
            (void)ttystart(tp);
        }
        return 0;
    }
    case TTY_STOP_OUTPUT: {
        spl_guard s(IPL_TTY);
        if (!(tp->tty_state & TTY_OUTPUT_STOPPED)) {
            tp->tty_state |= TTY_OUTPUT_STOPPED;
            tty_device_stop(tp, 0);
        }
        return 0;
    }
    case TTY_SIMULATE_INPUT:
        if (p->p_cred->pc_ucred->cr_uid != 0) {
            if (!(flags & FREAD)) return EPERM;
            if (!is_controlling(tp, p)) return EACCES;
        }
        (void)tp->line_discipline->disc_receive(*static_cast<uint8_t*>(data), tp);
        return 0;
    case TTY_OUTPUT_COUNT:
        *arg = tp->output_queue.char_count;
        return 0;
    case TTY_SET_FOREGROUND: {
        if (!is_controlling(tp, p)) return ENOTTY;
        pgrp* g = pgrp_find(*arg);
        if (g == nullptr) return EINVAL;
        if (g->pg_session != p->p_pgrp->pg_session) return EPERM;
        tp->foreground_group = g;
        return 0;
    }
    case TTY_GET_FOREGROUND:
        if (!is_controlling(tp, p)) return ENOTTY;
        *arg = tp->foreground_group != nullptr ? tp->foreground_group->pg_id : NO_PGID;
        return 0;
    case FILE_SET_ASYNC: {
        spl_guard s(IPL_TTY);
        if (*arg) tp->tty_state |= TTY_ASYNC;
        else tp->tty_state &= ~TTY_ASYNC;
        return 0;
    }
    case FILE_SET_NONBLOCKING:
        return 0;
    case FILE_READABLE_COUNT:
        *arg = tty_readable_count(tp);
        return 0;
    default:
        return EPASSTHROUGH;
    }
}
