// The process-facing half of the terminal layer: terminal records, open and close, the
// "termios" discipline's read, write, poll and modem operations, waiting for output and
// flushing.
//
// Rules:
// - Process context: these may sleep, always through ttysleep so that a close during the
//   sleep restarts the call.
// - Queue and state changes are made at the terminal level.
#include "arch/i386/intr.h"
#include "conf/conf.h"
#include "core/file.h"
#include "core/kern_sig.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/pool.h"
#include "core/proc.h"
#include "core/time.h"
#include "core/uio.h"
#include "fs/vfs/vnode.h"
#include "tty/tty.h"

tty_list_head tty_list;
int tty_count;

namespace {

pool tty_pool;

int32_t usec_between(const timeval& from, const timeval& to) {
    return (to.tv_sec - from.tv_sec) * 1000000 + (to.tv_usec - from.tv_usec);
}

}  // namespace

bool tty_is_background(const tty* tp, const proc* p) {
    return p != nullptr && (p->p_flag & P_CONTROLT) && p->p_pgrp != nullptr &&
           p->p_pgrp->pg_session == tp->tty_session && p->p_pgrp != tp->foreground_group;
}

void tty_device_stop(tty* tp, int rw) {
    const char_device_switch* d = tty_device_switch(tp->tty_device_number);
    if (d != nullptr) d->d_stop(tp, rw);
}

void tty_init() {
    ttyldisc_init();
    tty_list.init();
    tty_count = 0;
    pool_init(&tty_pool, sizeof(tty), 0, 0, 0, "ttypl", &pool_allocator_kernel);
}

// May sleep.
tty* ttymalloc() {
    assert_may_sleep();
    auto* tp = static_cast<tty*>(pool_get(&tty_pool, PR_WAITOK));
    memset(tp, 0, sizeof *tp);
    callout_init(&tp->output_wait_callout);
    callout_init(&tp->restart_callout);
    (void)clalloc(&tp->raw_queue, TTY_QUEUE_SIZE, true);
    (void)clalloc(&tp->canon_queue, TTY_QUEUE_SIZE, true);
    (void)clalloc(&tp->output_queue, TTY_QUEUE_SIZE, false);
    tp->line_discipline = linesw_table[0];
    return tp;
}

void ttyfree(tty* tp) {
    callout_stop(&tp->output_wait_callout);
    callout_stop(&tp->restart_callout);
    clfree(&tp->raw_queue);
    clfree(&tp->canon_queue);
    clfree(&tp->output_queue);
    pool_put(&tty_pool, tp);
}

void tty_attach(tty* tp) {
    tty_list.insert_tail(tp);
    ++tty_count;
}

void tty_detach(tty* tp) {
    tty_list.remove(tp);
    --tty_count;
}

void tty_default_chars(tty* tp) { memcpy(tp->tty_modes.c_cc, ttydefchars, sizeof ttydefchars); }

// May sleep.
int ttysleep(tty* tp, const volatile void* chan, int pri, const char* wmesg, int timo) {
    assert_may_sleep();
    int16_t gen = tp->tty_generation;
    int error = timed_sleep(chan, pri, wmesg, timo, nullptr);
    if (error != 0) return error;
    return tp->tty_generation == gen ? 0 : ERESTART;
}

// May sleep.
int ttyopen(tty* tp, int dialout, int nonblock) {
    assert_may_sleep();
    spl_guard s(IPL_TTY);
    if (dialout) {
        if ((tp->tty_state & TTY_OPEN) && !(tp->tty_state & TTY_DIALOUT)) return EBUSY;
        tp->tty_state |= TTY_DIALOUT;
        return 0;
    }
    if (nonblock) return (tp->tty_state & TTY_DIALOUT) ? EBUSY : 0;
    while ((tp->tty_state & TTY_DIALOUT) || !tty_connected(tp)) {
        ++tp->open_waiters;
        int error = ttysleep(tp, &tp->raw_queue, TTY_INPUT_PRIORITY, "ttyopn", 0);
        --tp->open_waiters;
        if (error != 0) return error;
    }
    return 0;
}

int ttyldisc_open(dev_t dev, tty* tp) {
    spl_guard s(IPL_TTY);
    tp->tty_device_number = dev;
    if (!(tp->tty_state & TTY_OPEN)) {
        tp->tty_state |= TTY_OPEN;
        memset(&tp->window_size, 0, sizeof tp->window_size);
    }
    return 0;
}

int tty_close_common(tty* tp) {
    spl_guard s(IPL_TTY);
    if (console_tty == tp) console_tty = nullptr;
    ttyflush(tp, FREAD | FWRITE);
    ++tp->tty_generation;
    tp->foreground_group = nullptr;
    // The terminal's reference on its session.
    if (session* sess = tp->tty_session; sess != nullptr && --sess->s_count == 0) free(sess, M_SESSION);
    tp->tty_session = nullptr;
    tp->tty_state = 0;
    return 0;
}

// May sleep (draining output).
int ttyldisc_close(tty* tp, int flags) {
    assert_may_sleep();
    if (flags & FNONBLOCK) ttyflush(tp, FREAD | FWRITE);
    else (void)tty_wait_and_flush(tp);
    return 0;
}

int tty_readable_count(tty* tp) {
    spl_guard s(IPL_TTY);
    if (tp->tty_modes.c_lflag & PENDIN) tty_reprocess_pending(tp);
    int n = tp->canon_queue.char_count;
    if (!(tp->tty_modes.c_lflag & ICANON)) {
        n += tp->raw_queue.char_count;
        if (n < tp->tty_modes.c_cc[VMIN] && tp->tty_modes.c_cc[VTIME] == 0) n = 0;
    }
    return n;
}

// Process context.
int ttyldisc_read(tty* tp, uio* uio, int flags) {
    assert_may_sleep();
    proc* p = curproc;
    bool have_start = false;
    timeval start{};
    int last_count = 0;
    int error = 0;

    for (;;) {
        uint32_t s = spl_raise(IPL_TTY);
        if (tp->tty_modes.c_lflag & PENDIN) tty_reprocess_pending(tp);
        const uint32_t lflag = tp->tty_modes.c_lflag;

        if (tty_is_background(tp, p)) {
            if (sig_is_masked(p, SIGTTIN) || (p->p_flag & P_PPWAIT) || p->p_pgrp->pg_jobc == 0) {
                spl_restore(s);
                return EIO;
            }
            pgrp_signal(p->p_pgrp, SIGTTIN, true);
            error = ttysleep(tp, &second_channel, TTY_INPUT_PRIORITY, "ttybg", 0);
            spl_restore(s);
            if (error != 0) return error;
            continue;
        }

        clist* qp;
        bool wait = false;
        int timo = 0;
        if (lflag & ICANON) {
            qp = &tp->canon_queue;
            wait = qp->char_count <= 0;
        } else {
            qp = &tp->raw_queue;
            int m = tp->tty_modes.c_cc[VMIN];
            int t = tp->tty_modes.c_cc[VTIME];
            if (t == 0) {
                wait = qp->char_count < m;
            } else {
                int32_t total = t * 100000;
                timeval now;
                {
                    spl_guard c(IPL_CLOCK);
                    now = time_of_day;
                }
                bool timed = true;
                if (m > 0) {
                    if (qp->char_count <= 0) {
                        wait = true;
                        timed = false;
                    } else if (qp->char_count >= m) {
                        timed = false;
                    } else if (!have_start || qp->char_count > last_count) {
                        // The timer runs from the last character that arrived.
                        have_start = true;
                        start = now;
                        last_count = qp->char_count;
                    }
                } else if (qp->char_count > 0) {
                    timed = false;
                } else if (!have_start) {
                    have_start = true;
                    start = now;
                }
                if (timed) {
                    int32_t left = total - usec_between(start, now);
                    if (left > 0) {
                        wait = true;
                        timo = static_cast<int>((static_cast<int64_t>(left) * hz + 999999) / 1000000);
                    }
                }
            }
        }

        if (wait) {
            bool connected = tty_connected(tp);
            if (!connected && (tp->tty_state & TTY_OPEN)) {
                spl_restore(s);
                return 0;
            }
            if (flags & IO_NDELAY) {
                spl_restore(s);
                return EAGAIN;
            }
            error = ttysleep(tp, &tp->raw_queue, TTY_INPUT_PRIORITY,
                             connected ? "ttyin" : "ttyopn", timo);
            spl_restore(s);
            if (error == EAGAIN && tp->tty_modes.c_cc[VMIN] == 0) return 0;
            if (error != 0 && error != EAGAIN) return error;
            continue;
        }
        spl_restore(s);

        bool first = true, again = false;
        int c;
        while (uio->uio_resid > 0 && (c = getc(qp)) >= 0) {
            if (tty_cc_match(tp, c, VDSUSP) && (lflag & (IEXTEN | ISIG)) == (IEXTEN | ISIG)) {
                pgrp_signal(tp->foreground_group, SIGTSTP, true);
                if (first) {
                    uint32_t s2 = spl_raise(IPL_TTY);
                    error = ttysleep(tp, &second_channel, TTY_INPUT_PRIORITY, "ttybg", 0);
                    spl_restore(s2);
                    again = error == 0;
                }
                break;
            }
            if ((lflag & ICANON) && tty_cc_match(tp, c, VEOF)) break;
            if ((error = ureadc(c & 0xff, uio)) != 0) break;
            if (uio->uio_resid == 0) break;
            if ((lflag & ICANON) && tty_break_char(tp, c)) break;
            first = false;
        }
        if (again) continue;
        {
            spl_guard g(IPL_TTY);
            tty_unblock_input(tp);
        }
        return error;
    }
}

// Process context.
int ttyldisc_write(tty* tp, uio* uio, int flags) {
    assert_may_sleep();
    uint8_t obuf[100];
    uint8_t* cp = obuf;
    int cc = 0;
    int error = 0;
    int hiwat = tp->high_water;
    const uint32_t requested = uio->uio_resid;
    proc* p = curproc;

    for (;;) {
        // Step 1 and 2: carrier and job control.
        {
            uint32_t s = spl_raise(IPL_TTY);
            if (!tty_connected(tp)) {
                if (tp->tty_state & TTY_OPEN) {
                    spl_restore(s);
                    error = EIO;
                    break;
                }
                if (flags & IO_NDELAY) {
                    spl_restore(s);
                    error = EAGAIN;
                    break;
                }
                error = ttysleep(tp, &tp->raw_queue, TTY_INPUT_PRIORITY, "ttyopn", 0);
                spl_restore(s);
                if (error != 0) break;
                continue;
            }
            spl_restore(s);
        }
        if (tty_is_background(tp, p) && (tp->tty_modes.c_lflag & TOSTOP) &&
            !(p->p_flag & P_PPWAIT) && !sig_is_masked(p, SIGTTOU)) {
            if (p->p_pgrp->pg_jobc == 0) {
                error = EIO;
                break;
            }
            pgrp_signal(p->p_pgrp, SIGTTOU, true);
            uint32_t s = spl_raise(IPL_TTY);
            error = ttysleep(tp, &second_channel, TTY_INPUT_PRIORITY, "ttybg", 0);
            spl_restore(s);
            if (error != 0) break;
            continue;
        }

        // Step 3: move the data.
        bool over = false;
        while (uio->uio_resid > 0 || cc > 0) {
            if (tp->tty_modes.c_lflag & FLUSHO) {
                uio->uio_resid = 0;
                return 0;
            }
            if (tp->output_queue.char_count > hiwat) {
                over = true;
                break;
            }
            if (cc == 0) {
                cc = static_cast<int>(uio->uio_resid < sizeof obuf ? uio->uio_resid : sizeof obuf);
                cp = obuf;
                if ((error = uio_move(cp, cc, uio)) != 0) {
                    cc = 0;
                    break;
                }
            }
            while (cc > 0) {
                int ce;
                if (!(tp->tty_modes.c_oflag & OPOST)) {
                    ce = cc;
                } else {
                    ce = cc - bytes_scan_table(cc, cp, char_type, CC_CLASS_MASK);
                    if (ce == 0) {
                        tp->echo_count = 0;
                        int r;
                        {
                            spl_guard s(IPL_TTY);
                            r = ttyoutput(*cp, tp);
                        }
                        if (r >= 0) {
                            hiwat = tp->output_queue.char_count - 1;
                            over = true;
                            break;
                        }
                        ++cp;
                        --cc;
                        if ((tp->tty_modes.c_lflag & FLUSHO) || tp->output_queue.char_count > hiwat) {
                            over = true;
                            break;
                        }
                        continue;
                    }
                }
                tp->echo_count = 0;
                int left = b_to_q(cp, ce, &tp->output_queue);
                ce -= left;
                tp->output_column = static_cast<int16_t>(tp->output_column + ce);
                cp += ce;
                cc -= ce;
                tty_chars_out += static_cast<uint32_t>(ce);
                tp->output_char_count += ce;
                if (left > 0) {
                    hiwat = tp->output_queue.char_count - 1;
                    over = true;
                    break;
                }
                if ((tp->tty_modes.c_lflag & FLUSHO) || tp->output_queue.char_count > hiwat) break;
            }
            (void)ttystart(tp);
            if (over) break;
        }
        if (!over || error != 0) break;

        // Step 5: over the mark.
        (void)ttystart(tp);
        uint32_t s = spl_raise(IPL_TTY);
        if (tp->output_queue.char_count <= hiwat) {
            spl_restore(s);
            continue;
        }
        if (flags & IO_NDELAY) {
            spl_restore(s);
            uio->uio_resid += static_cast<uint32_t>(cc);
            return uio->uio_resid == requested ? EAGAIN : 0;
        }
        tp->tty_state |= TTY_WRITER_ASLEEP;
        error = ttysleep(tp, &tp->output_queue, TTY_OUTPUT_PRIORITY, "ttyout", 0);
        spl_restore(s);
        if (error != 0) break;
    }
    uio->uio_resid += static_cast<uint32_t>(cc);
    return error;
}

int ttyldisc_poll(tty* tp, int events, proc* p) {
    spl_guard s(IPL_TTY);
    int revents = 0;
    if ((events & (POLLIN | POLLRDNORM)) && tty_readable_count(tp) > 0)
        revents |= events & (POLLIN | POLLRDNORM);
    if ((events & POLLOUT) && tp->output_queue.char_count <= tp->low_water) revents |= POLLOUT;
    if ((events & POLLHUP) && !tty_connected(tp)) revents |= POLLHUP;
    if (revents == 0) {
        if (events & (POLLIN | POLLHUP | POLLRDNORM)) select_record(p, &tp->read_select);
        if (events & POLLOUT) select_record(p, &tp->write_select);
    }
    return revents;
}

// May sleep.
int ttywait(tty* tp) {
    assert_may_sleep();
    spl_guard s(IPL_TTY);
    int error = 0;
    while ((tp->output_queue.char_count > 0 || (tp->tty_state & TTY_OUTPUT_BUSY)) &&
           tty_connected(tp) && tp->start_output != nullptr) {
        tp->start_output(tp);
        // A driver that sends everything from its start routine leaves nothing to wait for,
        // and nobody to wake the sleep.
        if (tp->output_queue.char_count == 0 && !(tp->tty_state & TTY_OUTPUT_BUSY)) break;
        tp->tty_state |= TTY_WRITER_ASLEEP;
        if ((error = ttysleep(tp, &tp->output_queue, TTY_OUTPUT_PRIORITY, "ttyout", 0)) != 0) break;
    }
    return error;
}

int tty_wait_and_flush(tty* tp) {
    int error = ttywait(tp);
    if (error == 0) ttyflush(tp, FREAD);
    return error;
}

void ttyflush(tty* tp, int rw) {
    spl_guard s(IPL_TTY);
    if (rw & FREAD) {
        clist_drop(&tp->canon_queue, tp->canon_queue.char_count);
        clist_drop(&tp->raw_queue, tp->raw_queue.char_count);
        tp->echo_count = 0;
        tp->echo_start_column = 0;
        tp->tty_state &= ~TTY_LINE_STATE;
        tty_wakeup_readers(tp);
    }
    if (rw & FWRITE) {
        tp->tty_state &= ~TTY_OUTPUT_STOPPED;
        tty_device_stop(tp, rw);
        clist_drop(&tp->output_queue, tp->output_queue.char_count);
        wakeup(&tp->output_queue);
        select_wakeup(&tp->write_select);
    }
}

int ttymodem(tty* tp, int carrier) {
    spl_guard s(IPL_TTY);
    if (carrier) {
        if (!(tp->tty_state & TTY_CARRIER)) {
            tp->tty_state |= TTY_CARRIER;
            tty_wakeup_readers(tp);
        }
        return 1;
    }
    if (tp->tty_state & TTY_CARRIER) {
        tp->tty_state &= ~TTY_CARRIER;
        if ((tp->tty_state & TTY_OPEN) && !tty_connected(tp)) {
            if (tp->tty_session != nullptr && tp->tty_session->s_leader != nullptr)
                proc_signal(tp->tty_session->s_leader, SIGHUP, 1);
            ttyflush(tp, FREAD | FWRITE);
            return 0;
        }
    }
    return 1;
}

int ttyldisc_defunct_modem(tty* tp, int carrier) {
    spl_guard s(IPL_TTY);
    if (carrier) {
        tp->tty_state |= TTY_CARRIER;
        return 1;
    }
    tp->tty_state &= ~TTY_CARRIER;
    if (tp->tty_modes.c_cflag & (CLOCAL | MDMBUF)) return 1;
    if (tp->tty_session != nullptr && tp->tty_session->s_leader != nullptr)
        proc_signal(tp->tty_session->s_leader, SIGHUP, 1);
    return 0;
}

int tty_speed_lookup(int32_t speed, const tty_speed* table) {
    for (; table->speed != -1; ++table)
        if (table->speed == speed) return table->code;
    return -1;
}
