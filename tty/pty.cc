// Pseudo-terminals: the growing table of pairs and both sides' device entries, with packet,
// remote and user-control modes on the master.
//
// Rules:
// - Process context; the table grows under allocation sleeps and is rechecked after each.
// - Terminal state is changed at the terminal level; master poll at the soft-clock level.
#include "tty/pty.h"

#include "arch/i386/intr.h"
#include "core/file.h"
#include "core/kern_sig.h"
#include "core/kern_synch.h"
#include "core/kprintf.h"
#include "core/lib/libkern.h"
#include "core/malloc.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/uio.h"
#include "fs/vfs/vnode.h"
#include "tty/tty.h"

// Joins a master and a slave device through one terminal structure per unit, held in a table that
// grows as higher units are opened. Slave output waits in output_queue until the master reads it;
// master writes go through the line discipline or, in remote mode, straight into canon_queue. A
// non-null start_output marks the pair as having a master, and the slave's read, write and poll
// test it to answer at once when there is none. A side that must wait sleeps on a queue address,
// and the other side wakes it after a change.
pty_record** pty_table;
int pty_count;
int pty_max = 992;

namespace {

// Extra pointers at the end of a table. They are not counted in pty_count, so the bounds tests do
// not let a unit use them.
constexpr int PTY_SPARE_SLOTS = 10;

// No bounds or null test: the unit must already have been through pty_check(), as both open
// routines ensure. pty_tty() is the lookup for a unit that may not exist.
pty_record* record_of(dev_t dev) { return pty_table[dev_minor(dev)]; }
// The terminal's device number is the slave's, set when the pair is made.
pty_record* record_of(const tty* tp) { return record_of(tp->tty_device_number); }

// A slave call whose sleep the master's close ended (the line changed under it) answers as
// a call made without a master: `gone` (end of file for a read, 5 for a write).
int hung_up(const tty* tp, int error, int gone) {
    return error == ERESTART && tp->start_output == nullptr ? gone : error;
}

void table_full() { tablefull("pty", "increase kern.maxptys"); }

// The slave's flow control counts as ^S/^Q.
bool uses_ctrl_s(const tty* tp) {
    return (tp->tty_modes.c_iflag & IXON) && tp->tty_modes.c_cc[VSTOP] == 19 &&
           tp->tty_modes.c_cc[VSTART] == 17;
}

// /dev/tty, a group letter, a unit character: 32 units a group (ttyp0-ttypv, ttyq0-ttyqv, ...).
constexpr char group_letters[] = "pqrstuvwxyzPQRST";
constexpr char unit_chars[] = "0123456789abcdefghijklmnopqrstuv";
constexpr int units_per_group = sizeof unit_chars - 1;
// 16 letters times 32 characters gives 512 names, units 0 to 511. The sizeof terms subtract 1 for
// the terminating null.
constexpr int named_units = (sizeof group_letters - 1) * units_per_group;

}  // namespace

bool pty_slave_node_name(int unit, char (&name)[PTY_NODE_NAME_SIZE]) {
    if (unit < 0 || unit >= named_units) return false;
    constexpr char prefix[] = "/dev/tty";
    static_assert(sizeof prefix + 2 == PTY_NODE_NAME_SIZE);
    for (size_t i = 0; i < sizeof prefix - 1; ++i) name[i] = prefix[i];
    // Unit 37 gives 37 / 32 = 1, 'q', and 37 % 32 = 5, '5', so the name is /dev/ttyq5. The prefix
    // size counts its null, so the letter lands on that position.
    name[sizeof prefix - 1] = group_letters[unit / units_per_group];
    name[sizeof prefix] = unit_chars[unit % units_per_group];
    name[sizeof prefix + 1] = '\0';
    return true;
}

// The zeroed slots matter: a null pointer means the pair has not been made yet, and pty_check()
// creates it on that sign.
pty_record** pty_table_alloc(int n) {
    return static_cast<pty_record**>(
        malloc(static_cast<uint32_t>(n + PTY_SPARE_SLOTS) * sizeof(pty_record*), M_DEVBUF, M_ZERO));
}

void pty_attach(int count) {
    if (count <= 1) count = 16;
    pty_table = pty_table_alloc(count);
    pty_count = count;
}

int pty_max_count(int value, int set) {
    // A limit below the current table size is ignored, because the table does not shrink. With 16
    // slots, setting 8 changes nothing, and the caller sees that from the returned limit.
    if (set && value >= pty_count) pty_max = value;
    return pty_max;
}

// May sleep.
int pty_check(dev_t dev) {
    assert_may_sleep();
    int n = static_cast<int>(dev_minor(dev));
    while (n >= pty_count) {
        // The limit may drop while we sleep for the new table: every round checks it again.
        if (n >= pty_max) {
            table_full();
            return ENXIO;
        }
        // Doubles until the unit fits: with 16 slots, unit 40 gives 64. Cutting the size to
        // pty_max still leaves room, since n was found to be below the limit.
        int size = pty_count > 0 ? pty_count : 1;
        while (size <= n) size *= 2;
        if (size > pty_max) size = pty_max;
        pty_record** table = pty_table_alloc(size);
        // The limit may have dropped during the allocation, so a table that now exceeds it is
        // thrown away and the round starts again with fresh values.
        if (n >= pty_max || pty_max < size) {
            free(table, M_DEVBUF);
            continue;
        }
        if (n < pty_count) {               // another opener grew it meanwhile
            free(table, M_DEVBUF);
            break;
        }
        if (pty_table != nullptr) {
            // Uses the present pty_count, not the one the size was worked out from, so pairs added
            // by another opener during the sleep are carried over.
            memcpy(table, pty_table, static_cast<size_t>(pty_count) * sizeof(pty_record*));
            free(pty_table, M_DEVBUF);
        }
        pty_table = table;
        pty_count = size;
    }
    if (pty_table[n] == nullptr) {
        auto* pr = static_cast<pty_record*>(malloc(sizeof(pty_record), M_DEVBUF, M_ZERO));
        tty* tp = ttymalloc();
        // Looks again because the allocations may have slept: another opener of the same unit may
        // have filled the slot. The loser frees its own copies, so the unit keeps a single
        // terminal. The winner stores the record last, when its terminal is complete.
        if (pty_table[n] == nullptr) {
            tp->tty_device_number = dev_make(PTY_SLAVE_MAJOR, static_cast<uint32_t>(n));
            pr->pty_terminal = tp;
            tty_attach(tp);
            pty_table[n] = pr;
        } else {
            ttyfree(tp);
            free(pr, M_DEVBUF);
        }
    }
    return 0;
}

tty* pty_tty(dev_t dev) {
    uint32_t n = dev_minor(dev);
    if (n >= static_cast<uint32_t>(pty_count) || pty_table[n] == nullptr) return nullptr;
    return pty_table[n]->pty_terminal;
}

// The flags are seen from the master: FREAD means it may have something to read, FWRITE that it
// may have room to write. It sleeps on the addresses of the head fields, which differ from the
// queue addresses used by slave sleepers, so the two sides do not share a wait channel.
void pty_master_wakeup(tty* tp, int flag) {
    pty_record* pr = record_of(tp);
    if (flag & FREAD) {
        select_wakeup(&pr->pty_read_select);
        wakeup(&tp->output_queue.head);
    }
    if (flag & FWRITE) {
        select_wakeup(&pr->pty_write_select);
        wakeup(&tp->raw_queue.head);
    }
}

// ---- The slave.

void pty_slave_default_modes(tty* tp) {
    tty_default_chars(tp);
    termios& m = tp->tty_modes;
    m.c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL;
    m.c_oflag = OPOST | ONLCR | OXTABS;
    m.c_lflag = ECHOKE | ECHOE | ECHO | ECHOCTL | ISIG | ICANON | IEXTEN;
    m.c_cflag = CREAD | CS8 | HUPCL;
    m.c_ispeed = m.c_ospeed = 9600;
    tty_set_water_marks(tp);
}

// May sleep.
int pty_slave_open(dev_t dev, int flags, int, proc* p) {
    assert_may_sleep();
    if (int error = pty_check(dev); error != 0) return error;
    tty* tp = record_of(dev)->pty_terminal;
    // Default modes are set when the terminal is not yet open; a further open keeps the modes in
    // force. An exclusive terminal turns away further opens except by user 0.
    if (!(tp->tty_state & TTY_OPEN)) {
        pty_slave_default_modes(tp);
    } else if ((tp->tty_state & TTY_EXCLUSIVE) && p->p_cred->pc_ucred->cr_uid != 0) {
        return EBUSY;
    }
    {
        spl_guard s(IPL_TTY);
        // A master is already there, so the line counts as connected and the wait below is
        // skipped.
        if (tp->start_output != nullptr) tp->tty_state |= TTY_CARRIER;
        if (!(flags & FNONBLOCK)) {
            // Tests the carrier again after each wakeup, since being woken does not prove that a
            // master has come. The waiter count is taken back before the error test, so an
            // interrupted open does not leave it too high.
            while (!(tp->tty_state & TTY_CARRIER)) {
                ++tp->open_waiters;
                int error = ttysleep(tp, &tp->raw_queue, TTY_INPUT_PRIORITY, "ttyopn", 0);
                --tp->open_waiters;
                if (error != 0) return error;
            }
        }
    }
    int error = tp->line_discipline->disc_open(dev, tp);
    // A master asleep in read or write tests TTY_OPEN on each round, so it must be woken to notice
    // the slave.
    pty_master_wakeup(tp, FREAD | FWRITE);
    return error;
}

int pty_slave_close(dev_t dev, int flags, int, proc*) {
    tty* tp = record_of(dev)->pty_terminal;
    int error = tp->line_discipline->disc_close(tp, flags);
    error |= tty_close_common(tp);
    pty_master_wakeup(tp, FREAD | FWRITE);
    return error;
}

// May sleep.
int pty_slave_read(dev_t dev, uio* uio, int flags) {
    assert_may_sleep();
    pty_record* pr = record_of(dev);
    tty* tp = pr->pty_terminal;
    proc* p = curproc;
    int error = 0;
    // Remote mode passes by the line discipline, so the job control check is made here. A
    // background reader gets SIGTTIN and waits, or EIO when the signal is masked, its group has no
    // job control count or P_PPWAIT is set.
    if (pr->pty_flags & PTY_REMOTE) {
        for (;;) {
            while (tty_is_background(tp, p)) {
                if (sig_is_masked(p, SIGTTIN) || p->p_pgrp->pg_jobc == 0 || (p->p_flag & P_PPWAIT))
                    return EIO;
                pgrp_signal(p->p_pgrp, SIGTTIN, true);
                spl_guard s(IPL_TTY);
                if ((error = ttysleep(tp, &second_channel, TTY_INPUT_PRIORITY, "ttybg", 0)) != 0)
                    return error;
            }
            // The level is held from the queue test to the sleep, so that input arriving at
            // terminal level cannot slip in between and leave the reader asleep.
            spl_guard s(IPL_TTY);
            if (tp->canon_queue.char_count > 0) break;
            if (tp->start_output == nullptr) return 0;   // no master: end of file
            if (flags & IO_NDELAY) return EAGAIN;
            if ((error = ttysleep(tp, &tp->canon_queue, TTY_INPUT_PRIORITY, "ttyin", 0)) != 0)
                return hung_up(tp, error, 0);
        }
        // The last character of the record is the master's terminator.
        while (tp->canon_queue.char_count > 1 && uio->uio_resid > 0) {
            if (ureadc(getc(&tp->canon_queue) & 0xff, uio) != 0) {
                error = EFAULT;
                break;
            }
        }
        // The terminator is dropped when it alone is left, so a short read keeps the record open.
        // For "hello" the queue holds 6: a read of 3 leaves 3, and the next takes 2 and drops the
        // terminator.
        if (tp->canon_queue.char_count == 1) (void)getc(&tp->canon_queue);
        // The master may not write a new record until this one is used up, so there is no reason
        // to wake it yet.
        if (tp->canon_queue.char_count > 0) return error;
    } else if (tp->start_output != nullptr) {
        error = hung_up(tp, tp->line_discipline->disc_read(tp, uio, flags), 0);
    }
    pty_master_wakeup(tp, FWRITE);
    return error;
}

int pty_slave_write(dev_t dev, uio* uio, int flags) {
    tty* tp = record_of(dev)->pty_terminal;
    if (tp->start_output == nullptr) return EIO;
    return hung_up(tp, tp->line_discipline->disc_write(tp, uio, flags), EIO);
}

int pty_slave_poll(dev_t dev, int events, proc* p) {
    tty* tp = record_of(dev)->pty_terminal;
    // Without a master both directions report ready whatever was asked, since a read or write
    // would return at once instead of blocking.
    if (tp->start_output == nullptr) return POLLIN | POLLOUT;
    return tp->line_discipline->disc_poll(tp, events, p);
}

// Installed as start_output by the master's open. It moves no data: the characters stay in
// output_queue, and the master is woken to fetch them with its own read.
void pty_slave_start(tty* tp) {
    pty_record* pr = record_of(tp);
    if (tp->tty_state & TTY_OUTPUT_STOPPED) return;
    if (pr->pty_flags & PTY_STOPPED) {
        pr->pty_flags &= ~PTY_STOPPED;
        pr->pty_pending_status = PTY_PKT_START;
    }
    pty_master_wakeup(tp, FREAD);
}

void pty_slave_stop(tty* tp, int flush) {
    pty_record* pr = record_of(tp);
    int flag = 0;
    if (flush == 0) {
        flush = PTY_PKT_STOP;
        pr->pty_flags |= PTY_STOPPED;
        // A master waiting for packet status must learn of the stop too.
        flag |= FREAD;
    } else {
        pr->pty_flags &= ~PTY_STOPPED;
    }
    // The FREAD and FWRITE bits of a flush go into the status byte unchanged, so their values must
    // agree with the packet status bits that the master's reader expects.
    pr->pty_pending_status = static_cast<uint8_t>(pr->pty_pending_status | flush);
    // The directions cross over: flushing the slave's input makes room for master writes, and
    // flushing its output concerns the master's reader.
    if (flush & FREAD) flag |= FWRITE;
    if (flush & FWRITE) flag |= FREAD;
    pty_master_wakeup(tp, flag);
}

// ---- The master.

// May sleep.
int pty_master_open(dev_t dev, int, int, proc* p) {
    assert_may_sleep();
    if (int error = pty_check(dev); error != 0) return error;
    pty_record* pr = record_of(dev);
    tty* tp = pr->pty_terminal;
    // start_output doubles as the mark that the master side is taken, so a second open fails here
    // until pty_master_close() clears it.
    if (tp->start_output != nullptr) return EIO;
    // Taken from here on: a second master open fails while this one sleeps below.
    tp->start_output = pty_slave_start;
    // The slave becomes the taker's; whatever the pair's last user left open on it is revoked
    // (after the node has changed, so that nothing opens it anew in between).
    int unit = static_cast<int>(dev_minor(dev));
    if (p != nullptr) pty_slave_node_set(unit, p->p_cred->pc_ucred->cr_uid, PTY_NODE_TAKEN, p);
    if (tp->tty_state & TTY_OPEN) vdevgone(static_cast<int>(PTY_SLAVE_MAJOR), unit, unit, VCHR);
    (void)tp->line_discipline->disc_modem(tp, 1);
    tp->tty_modes.c_lflag &= ~EXTPROC;
    // Modes and pending events belong to one master. Without this reset a new one could start in
    // the packet or remote mode its predecessor left on, or read a stale status.
    pr->pty_flags = 0;
    pr->pty_pending_status = 0;
    pr->pty_pending_command = 0;
    return 0;
}

// May sleep.
int pty_master_close(dev_t dev, int, int, proc* p) {
    tty* tp = record_of(dev)->pty_terminal;
    // The slave goes back to root before the pair is free: a new taker's node is not undone.
    pty_slave_node_set(static_cast<int>(dev_minor(dev)), 0, PTY_NODE_FREE, p != nullptr ? p : curproc);
    (void)tp->line_discipline->disc_modem(tp, 0);
    spl_guard s(IPL_TTY);
    tp->tty_state &= ~TTY_CARRIER;
    // hung_up() needs this null by the time the sleepers run: it then turns their ERESTART into
    // end of file or EIO instead of passing on a restart.
    tp->start_output = nullptr;
    // Losing the master hangs the slave up whatever its modes (a local line or remote mode
    // keeps the line discipline from seeing it): every sleeper on the slave is woken and,
    // the line having changed under it, returns to find no master.
    ++tp->tty_generation;
    // The wakeups cover separate waiters: readers in the line discipline, remote readers asleep on
    // canon_queue, writers on output_queue and pollers waiting to write.
    tty_wakeup_readers(tp);
    wakeup(&tp->canon_queue);
    wakeup(&tp->output_queue);
    select_wakeup(&tp->write_select);
    return 0;
}

// May sleep.
int pty_master_read(dev_t dev, uio* uio, int flags) {
    assert_may_sleep();
    pty_record* pr = record_of(dev);
    tty* tp = pr->pty_terminal;
    int error = 0;
    for (;;) {
        if (tp->tty_state & TTY_OPEN) {
            // Pending events go before data and are returned alone. In packet mode that is the
            // status byte, followed for PTY_PKT_IOCTL by as much of the termios as the caller has
            // room for; in user-control mode it is the command byte.
            if ((pr->pty_flags & PTY_PACKET) && pr->pty_pending_status != 0) {
                uint8_t status = pr->pty_pending_status;
                error = ureadc(status, uio);
                if (error == 0 && (status & PTY_PKT_IOCTL)) {
                    int n = uio->uio_resid < sizeof(termios) ? static_cast<int>(uio->uio_resid)
                                                             : static_cast<int>(sizeof(termios));
                    error = uio_move(&tp->tty_modes, n, uio);
                }
                pr->pty_pending_status = 0;
                return error;
            }
            if ((pr->pty_flags & PTY_USER_CONTROL) && pr->pty_pending_command != 0) {
                error = ureadc(pr->pty_pending_command, uio);
                pr->pty_pending_command = 0;
                return error;
            }
            if (tp->output_queue.char_count > 0 && !(tp->tty_state & TTY_OUTPUT_STOPPED)) break;
        }
        // Tested after the queue, so output still held by an open slave is delivered before a lost
        // carrier reads as end of file.
        if (!(tp->tty_state & TTY_CARRIER)) return 0;
        if (flags & IO_NDELAY) return EAGAIN;
        if ((error = timed_sleep(&tp->output_queue.head, TTY_INPUT_PRIORITY, "ttyin", 0, nullptr)) != 0)
            return error;
    }
    // A zero byte marks the read as data, since status and command bytes are non-zero. A read of
    // 101 bytes with 200 waiting returns the zero and 100 characters.
    if (pr->pty_flags & (PTY_PACKET | PTY_USER_CONTROL)) error = ureadc(0, uio);
    uint8_t buf[100];
    while (uio->uio_resid > 0 && error == 0) {
        int want = uio->uio_resid < sizeof buf ? static_cast<int>(uio->uio_resid) : static_cast<int>(sizeof buf);
        int cc = q_to_b(&tp->output_queue, buf, want);
        if (cc <= 0) break;
        error = uio_move(buf, cc, uio);
    }
    // Slave writers are let in again at the low-water mark, not at the first free byte, so they
    // are not woken for each small read.
    if (tp->output_queue.char_count <= tp->low_water) {
        if (tp->tty_state & TTY_WRITER_ASLEEP) {
            tp->tty_state &= ~TTY_WRITER_ASLEEP;
            wakeup(&tp->output_queue);
        }
        select_wakeup(&tp->write_select);
    }
    return error;
}

// May sleep.
int pty_master_write(dev_t dev, uio* uio, int flags) {
    assert_may_sleep();
    pty_record* pr = record_of(dev);
    tty* tp = pr->pty_terminal;
    uint8_t buf[100];
    uint8_t* cp = buf;
    // cp and cc describe bytes already copied from the caller but not yet delivered. They live
    // outside the loop because they must survive the sleep at its end.
    int cc = 0, delivered = 0, error = 0;
    for (;;) {
        if (tp->tty_state & TTY_OPEN) {
            if (pr->pty_flags & PTY_REMOTE) {
                // One write makes one record, and a new one is accepted when the last has been
                // used up. A write of no bytes queues the terminator alone, which the slave reads
                // as end of file.
                if (tp->canon_queue.char_count == 0) {
                    while (uio->uio_resid > 0 && tp->canon_queue.char_count < TTY_INPUT_LIMIT - 1) {
                        if (cc == 0) {
                            // Stopping one short of the limit keeps a place for the terminating
                            // zero.
                            uint32_t room = static_cast<uint32_t>(TTY_INPUT_LIMIT - 1 - tp->canon_queue.char_count);
                            uint32_t n = uio->uio_resid < sizeof buf ? uio->uio_resid : sizeof buf;
                            cc = static_cast<int>(n < room ? n : room);
                            cp = buf;
                            if ((error = uio_move(cp, cc, uio)) != 0) return error;
                            // Checked again after the copy, because the slave may have closed in
                            // the meantime.
                            if (!(tp->tty_state & TTY_OPEN)) return EIO;
                        }
                        int left = b_to_q(cp, cc, &tp->canon_queue);
                        delivered += cc - left;
                        cp += cc - left;
                        cc = left;
                        if (left > 0) break;
                    }
                    (void)putc(0, &tp->canon_queue);
                    tty_wakeup_readers(tp);
                    wakeup(&tp->canon_queue);
                    return 0;
                }
            } else {
                bool full = false;
                while ((uio->uio_resid > 0 || cc > 0) && !full) {
                    if (cc == 0) {
                        cc = static_cast<int>(uio->uio_resid < sizeof buf ? uio->uio_resid : sizeof buf);
                        cp = buf;
                        if ((error = uio_move(cp, cc, uio)) != 0) return error;
                        if (!(tp->tty_state & TTY_OPEN)) return EIO;
                    }
                    while (cc > 0) {
                        // The queues count as full two short of the limit, but not in canonical
                        // mode while no complete line is waiting. The slave would then be waiting
                        // for the end of a line that the master could not send, and both would
                        // sleep.
                        if (tp->raw_queue.char_count + tp->canon_queue.char_count >= TTY_INPUT_LIMIT - 2 &&
                            (tp->canon_queue.char_count > 0 || !(tp->tty_modes.c_lflag & ICANON))) {
                            wakeup(&tp->raw_queue);
                            full = true;
                            break;
                        }
                        (void)tp->line_discipline->disc_receive(*cp++, tp);
                        ++delivered;
                        --cc;
                    }
                }
                if (!full) return 0;
            }
        }
        // Block until the slave has read.
        if (!(tp->tty_state & TTY_CARRIER)) return EIO;
        if (flags & IO_NDELAY) {
            // Gives back bytes taken from the caller but not delivered. Of 250 bytes, stopping
            // after 130 leaves cc at 70 and uio_resid at 50, so the caller sees 120 remaining.
            uio->uio_resid += static_cast<uint32_t>(cc);
            return delivered == 0 ? EAGAIN : 0;
        }
        if ((error = timed_sleep(&tp->raw_queue.head, TTY_OUTPUT_PRIORITY, "ttyout", 0, nullptr)) != 0) {
            uio->uio_resid += static_cast<uint32_t>(cc);
            return error;
        }
    }
}

int pty_master_poll(dev_t dev, int events, proc* p) {
    pty_record* pr = record_of(dev);
    tty* tp = pr->pty_terminal;
    spl_guard s(IPL_SOFTCLOCK);
    int revents = 0;
    const bool open = tp->tty_state & TTY_OPEN;
    if ((events & (POLLIN | POLLRDNORM)) && open &&
        ((tp->output_queue.char_count > 0 && !(tp->tty_state & TTY_OUTPUT_STOPPED)) ||
         ((pr->pty_flags & PTY_PACKET) && pr->pty_pending_status) ||
         ((pr->pty_flags & PTY_USER_CONTROL) && pr->pty_pending_command)))
        revents |= events & (POLLIN | POLLRDNORM);
    if ((events & POLLOUT) && open) {
        if (pr->pty_flags & PTY_REMOTE) {
            // Mirrors the tests in pty_master_write(), the next one with its condition turned
            // round. They must change together, or poll would promise room where a write blocks.
            if (tp->canon_queue.char_count == 0) revents |= POLLOUT;
        } else if (tp->raw_queue.char_count + tp->canon_queue.char_count < TTY_INPUT_LIMIT - 2 ||
                   (tp->canon_queue.char_count == 0 && (tp->tty_modes.c_lflag & ICANON))) {
            revents |= POLLOUT;
        }
    }
    if ((events & POLLHUP) && !(tp->tty_state & TTY_CARRIER)) revents |= POLLHUP;
    // Registers when nothing was ready; pty_master_wakeup() later fires the same two records.
    if (revents == 0) {
        if (events & (POLLIN | POLLHUP | POLLRDNORM)) select_record(p, &pr->pty_read_select);
        if (events & POLLOUT) select_record(p, &pr->pty_write_select);
    }
    return revents;
}

int pty_ioctl(dev_t dev, uint32_t cmd, void* data, int flags, proc* p) {
    pty_record* pr = record_of(dev);
    tty* tp = pr->pty_terminal;
    int* arg = static_cast<int*>(data);
    uint32_t& lflag = tp->tty_modes.c_lflag;

    if (cmd == TTY_EXTERNAL_PROCESSING) {
        // Turning the flag on, or off when it was on, is reported to a packet-mode master;
        // clearing a clear flag is not. The old value is needed, so the test comes before the
        // change.
        if (*arg != 0 || (lflag & EXTPROC)) {
            if (pr->pty_flags & PTY_PACKET) {
                pr->pty_pending_status |= PTY_PKT_IOCTL;
                pty_master_wakeup(tp, FREAD);
            }
        }
        if (*arg != 0) lflag |= EXTPROC;
        else lflag &= ~EXTPROC;
        return 0;
    }
    if (dev_major(dev) == PTY_MASTER_MAJOR) {
        switch (cmd) {
        case PTY_SEND_SIGNAL: {
            int sig = *arg;
            if (sig <= 0 || sig >= NSIG) return EINVAL;
            // The flush comes before the signal, so output the signalled processes then write is
            // not thrown away with the old.
            if (!(lflag & NOFLSH)) ttyflush(tp, FREAD | FWRITE);
            if (sig == SIGINFO && !(lflag & NOKERNINFO)) ttyinfo(tp);
            pgrp_signal(tp->foreground_group, sig, true);
            return 0;
        }
        case TTY_GET_FOREGROUND:
            *arg = tp->foreground_group != nullptr ? tp->foreground_group->pg_id : 0;
            return 0;
        case TTY_SET_DISCIPLINE:
        case TTY_SET_MODES:
        case TTY_SET_MODES_DRAIN:
        case TTY_SET_MODES_FLUSH:
            // The master would otherwise wait on its own unread output.
            clist_drop(&tp->output_queue, tp->output_queue.char_count);
            break;
        case PTY_SET_USER_CONTROL:
            if (*arg != 0) {
                // User control and packet mode both give the first byte of a master read a
                // meaning, and a reader could not tell them apart, so each refuses to start while
                // the other is on.
                if (pr->pty_flags & PTY_PACKET) return EINVAL;
                pr->pty_flags |= PTY_USER_CONTROL;
            } else {
                pr->pty_flags &= ~PTY_USER_CONTROL;
            }
            return 0;
        case PTY_SET_REMOTE:
            if (*arg != 0) pr->pty_flags |= PTY_REMOTE;
            else pr->pty_flags &= ~PTY_REMOTE;
            // canon_queue holds zero-terminated records in remote mode and line discipline input
            // otherwise, so what was queued under one mode must not be read under the other.
            ttyflush(tp, FREAD | FWRITE);
            return 0;
        case PTY_SET_PACKET:
            if (*arg != 0) {
                if (pr->pty_flags & PTY_USER_CONTROL) return EINVAL;
                pr->pty_flags |= PTY_PACKET;
            } else {
                pr->pty_flags &= ~PTY_PACKET;
            }
            return 0;
        default:
            break;
        }
    }

    // The discipline is asked first, then the general terminal code. EPASSTHROUGH means not
    // handled, and any other result, including an error, ends the search.
    int error = tp->line_discipline->disc_ioctl(tp, cmd, data, flags, p);
    if (error == EPASSTHROUGH) error = ttyioctl(tp, cmd, data, flags, p);
    if (error == EPASSTHROUGH) {
        // The low byte of the command is what the master receives. Low byte 0 succeeds without
        // posting anything, and a second command before the master reads replaces the first.
        if ((pr->pty_flags & PTY_USER_CONTROL) && (cmd & ~0xffu) == PTY_USER_CONTROL_FIRST) {
            if (cmd & 0xff) {
                pr->pty_pending_command = static_cast<uint8_t>(cmd & 0xff);
                pty_master_wakeup(tp, FREAD);
            }
            return 0;
        }
    }
    if ((lflag & EXTPROC) && (pr->pty_flags & PTY_PACKET) &&
        (cmd == TTY_SET_MODES || cmd == TTY_SET_MODES_DRAIN || cmd == TTY_SET_MODES_FLUSH)) {
        pr->pty_pending_status |= PTY_PKT_IOCTL;
        pty_master_wakeup(tp, FREAD);
    }
    bool stop = uses_ctrl_s(tp);
    // PTY_NO_STOP remembers what was last reported, so equality means the report is out of date.
    // Turning IXON off gives false against a clear flag: the flag is set and PTY_PKT_NOSTOP
    // posted. The next call finds false against true and stays silent.
    if (stop == static_cast<bool>(pr->pty_flags & PTY_NO_STOP)) {
        pr->pty_flags ^= PTY_NO_STOP;
        // Both bits are cleared first, so two quick changes do not leave the master with
        // contradictory reports.
        pr->pty_pending_status &= static_cast<uint8_t>(~(PTY_PKT_NOSTOP | PTY_PKT_DOSTOP));
        pr->pty_pending_status |= stop ? PTY_PKT_DOSTOP : PTY_PKT_NOSTOP;
        pty_master_wakeup(tp, FREAD);
    }
    return error;
}
