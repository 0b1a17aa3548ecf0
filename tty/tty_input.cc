// The "termios" discipline's character work: the receive routine ttyinput with canonical
// editing, echo and erase on the screen, input flow control and re-running pending input.
//
// Rules:
// - Everything here runs at the terminal level; ttyinput raises to it for callers that do not
//   already hold it (ioctl's simulated input, the pseudo-terminal master's writes).
// - A character carries its quote bit (CHAR_QUOTED) through the queues; a quoted character
//   matches no control character.
#include "arch/i386/intr.h"
#include "core/file.h"
#include "core/kern_sig.h"
#include "core/kprintf.h"
#include "core/param.h"
#include "core/proc.h"
#include "core/sleep.h"
#include "tty/tty.h"

// Takes each received character through error marking, control characters, line editing and the
// input limit, and either acts on it, queues it or drops it. Non-canonical input is offered to
// readers straight from the raw queue. Canonical input is edited there and moves to the canonical
// queue when a break character completes the line. Echo and erase share echo_count,
// echo_start_column and output_column, which must match what the screen shows for an erase to
// remove the right columns. Most paths through ttyinput end by starting output, so that the echo
// gets out.
uint64_t tty_chars_in, tty_raw_chars, tty_canon_chars;

namespace {

constexpr int CTRL_G = 7;

// The mask drops the quote bit, so a quoted character is classed by its byte.
bool is_alpha(int c) { return char_type[c & 0xff] & CC_ALPHA; }

// The marked sequence for a received error: 255, 0, the byte, all quoted.
void queue_marked(tty* tp, int byte) {
    (void)putc(0xff | CHAR_QUOTED, &tp->raw_queue);
    (void)putc(0 | CHAR_QUOTED, &tp->raw_queue);
    (void)putc(byte | CHAR_QUOTED, &tp->raw_queue);
}

// Characters queued without going through the end of ttyinput are offered to readers at once
// when input is not line by line; otherwise a non-canonical reader would sleep on them.
void wake_if_raw(tty* tp) {
    if (!(tp->tty_modes.c_lflag & ICANON)) tty_wakeup_readers(tp);
}

// Removes trailing blanks, then a word. With "foo.bar" queued, plain VWERASE removes it all, while
// ALTWERASE stops where the class changes and leaves "foo.". A quoted blank differs from ' ' and
// '\t', so it counts as part of the word.
void erase_word(tty* tp) {
    int c;
    while ((c = unputc(&tp->raw_queue)) == ' ' || c == '\t') ttyrub(c, tp);
    if (c == -1) return;
    ttyrub(c, tp);
    c = unputc(&tp->raw_queue);
    if (c == -1) return;
    if (c == ' ' || c == '\t') {
        (void)putc(c, &tp->raw_queue);
        return;
    }
    // The class comes from the character before the last one, which is already gone. With
    // ALTWERASE "foo/" therefore loses the slash and "foo" together.
    bool alpha = is_alpha(c);
    bool alt = tp->tty_modes.c_lflag & ALTWERASE;
    do {
        ttyrub(c, tp);
        c = unputc(&tp->raw_queue);
        if (c == -1) return;
    } while (c != ' ' && c != '\t' && (!alt || is_alpha(c) == alpha));
    (void)putc(c, &tp->raw_queue);
}

// The aside queue of tty_reprocess_pending: the pending characters must not share the raw
// queue's buffer while they are fed back into it, or the first ones put back would overwrite
// those not yet taken. Reprocessing clears PENDIN first, so it never nests.
uint8_t aside_ring[TTY_QUEUE_SIZE];
// One quote bit for each of the 1024 characters, so 128 bytes.
uint8_t aside_quotes[TTY_QUEUE_SIZE / 8];

}  // namespace

// At the terminal level (raised here).
int ttyinput(int c, tty* tp) {
    spl_guard s(IPL_TTY);
    termios& m = tp->tty_modes;
    if (!(m.c_cflag & CREAD)) return 0;
    // Older pending input goes first to keep the order of arrival. The flags are copied only
    // afterwards. From then on lflag holds the modes at entry, even when echo or a flush toggle
    // changes c_lflag.
    if (m.c_lflag & PENDIN) tty_reprocess_pending(tp);
    const uint32_t lflag = m.c_lflag, iflag = m.c_iflag;

    ++tty_chars_in;
    if (!(lflag & ICANON)) {
        ++tty_raw_chars;
        ++tp->raw_char_count;
    } else {
        ++tty_canon_chars;
        ++tp->canon_char_count;
    }

    if (int err = c & CHAR_ERROR_BITS; err != 0) {
        c &= 0xffffff;
        // A break is tested against IGNBRK, BRKINT and PARMRK in that order. With none of them set
        // it goes on below as an ordinary 0 byte.
        if ((err & CHAR_FRAMING_ERROR) && c == 0) {
            if (iflag & IGNBRK) return 0;
            if (iflag & BRKINT) {
                ttyflush(tp, FREAD | FWRITE);
                pgrp_signal(tp->foreground_group, SIGINT, true);
                return 0;
            }
            if (iflag & PARMRK) {
                queue_marked(tp, c);
                wake_if_raw(tp);
                return 0;
            }
        } else if (((err & CHAR_PARITY_ERROR) && (iflag & INPCK)) || (err & CHAR_FRAMING_ERROR)) {
            if (iflag & IGNPAR) return 0;
            if (iflag & PARMRK) {
                queue_marked(tp, c & 0xff);
                wake_if_raw(tp);
                return 0;
            }
            // A damaged byte that is neither ignored nor marked is read as 0. A parity error
            // without INPCK does not get here and keeps its byte.
            c = 0;
        }
    } else if (c == 0xff && (iflag & (IGNPAR | PARMRK | INPCK | ISTRIP)) == (PARMRK | INPCK)) {
        // A real 255 is doubled so that it cannot be taken for a mark.
        (void)putc(0xff | CHAR_QUOTED, &tp->raw_queue);
        (void)putc(0xff | CHAR_QUOTED, &tp->raw_queue);
        wake_if_raw(tp);
        goto endcase;
    }

    // Runs before c is queued, so the limits are checked against what is already waiting.
    if ((iflag & IXOFF) || (m.c_cflag & CHWFLOW)) tty_block_input(tp);
    // ISTRIP turns 0xe1 into 0x61. Characters fed back by tty_reprocess_pending skip this while
    // TTY_RETYPING is set.
    if (!(tp->tty_state & TTY_RETYPING) && (iflag & ISTRIP)) c &= ~0x80;

    // EXTPROC bypasses the control characters here and the editing below, but a break character
    // still completes a canonical line.
    if (!(lflag & EXTPROC)) {
        // The character after VLNEXT gets the quote bit, so it equals no control character, nor
        // '\r' or '\n'. A quoted newline is therefore not translated and does not end the line.
        if (tp->tty_state & TTY_LITERAL_NEXT) {
            tp->tty_state &= ~TTY_LITERAL_NEXT;
            c |= CHAR_QUOTED;
        }
        if (lflag & IEXTEN) {
            if (tty_cc_match(tp, c, VLNEXT)) {
                if (lflag & ECHO) {
                    // The caret is followed by a backspace, so the echo of the quoted character
                    // overprints it.
                    if (lflag & ECHOE) {
                        (void)ttyoutput('^', tp);
                        (void)ttyoutput('\b', tp);
                    } else {
                        tty_echo(c, tp);
                    }
                }
                tp->tty_state |= TTY_LITERAL_NEXT;
                goto endcase;
            }
            if (tty_cc_match(tp, c, VDISCARD)) {
                if (lflag & FLUSHO) {
                    m.c_lflag &= ~FLUSHO;
                } else {
                    ttyflush(tp, FWRITE);
                    tty_echo(c, tp);
                    if (tp->raw_queue.char_count + tp->canon_queue.char_count) tty_retype(tp);
                    // Set last, because tty_echo and tty_retype clear FLUSHO.
                    m.c_lflag |= FLUSHO;
                }
                // Goes past restartoutput, which would clear the FLUSHO just set.
                goto startoutput;
            }
        }
        if (lflag & ISIG) {
            if (tty_cc_match(tp, c, VINTR) || tty_cc_match(tp, c, VQUIT)) {
                // The flush comes before the echo, or it would throw the echo away too.
                if (!(lflag & NOFLSH)) ttyflush(tp, FREAD | FWRITE);
                tty_echo(c, tp);
                pgrp_signal(tp->foreground_group, tty_cc_match(tp, c, VINTR) ? SIGINT : SIGQUIT, true);
                goto endcase;
            }
            if (tty_cc_match(tp, c, VSUSP)) {
                // Unlike an interrupt or quit, a suspend drops only input and leaves queued output
                // alone.
                if (!(lflag & NOFLSH)) ttyflush(tp, FREAD);
                tty_echo(c, tp);
                pgrp_signal(tp->foreground_group, SIGTSTP, true);
                goto endcase;
            }
        }
        if (iflag & IXON) {
            if (tty_cc_match(tp, c, VSTOP)) {
                if (!(tp->tty_state & TTY_OUTPUT_STOPPED)) {
                    tp->tty_state |= TTY_OUTPUT_STOPPED;
                    tty_device_stop(tp, 0);
                    // Returns directly, since with IXANY the code at endcase would undo the stop
                    // at once.
                    return 0;
                }
                // A repeated stop does nothing, unless start and stop are the same character. Then
                // endcase restarts output, so one key toggles it.
                if (!tty_cc_match(tp, c, VSTART)) return 0;
                goto endcase;
            }
            if (tty_cc_match(tp, c, VSTART)) goto restartoutput;
        }
        if (c == '\r') {
            if (iflag & IGNCR) goto endcase;
            // The else-if below keeps a newline made here from being turned back by INLCR.
            if (iflag & ICRNL) c = '\n';
        } else if (c == '\n' && (iflag & INLCR)) {
            c = '\r';
        }
    }

    if ((lflag & ICANON) && !(lflag & EXTPROC)) {
        if (tty_cc_match(tp, c, VERASE)) {
            // Editing reaches only the raw queue, so a completed line can no longer be erased.
            if (tp->raw_queue.char_count) ttyrub(unputc(&tp->raw_queue), tp);
            goto endcase;
        }
        if (tty_cc_match(tp, c, VKILL)) {
            // The line is rubbed out on the screen only if all of it is still shown intact. With 5
            // characters queued and echo_count reset to 0 by other output, the kill character is
            // echoed and the queue dropped instead.
            if ((lflag & ECHOKE) && tp->echo_count == tp->raw_queue.char_count && !(lflag & ECHOPRT)) {
                while (tp->raw_queue.char_count) ttyrub(unputc(&tp->raw_queue), tp);
            } else {
                tty_echo(c, tp);
                if (lflag & (ECHOK | ECHOKE)) tty_echo('\n', tp);
                clist_drop(&tp->raw_queue, tp->raw_queue.char_count);
                tp->echo_count = 0;
            }
            tp->tty_state &= ~TTY_LINE_STATE;
            goto endcase;
        }
        if (lflag & IEXTEN) {
            if (tty_cc_match(tp, c, VWERASE)) {
                erase_word(tp);
                goto endcase;
            }
            if (tty_cc_match(tp, c, VREPRINT)) {
                tty_retype(tp);
                goto endcase;
            }
            if (tty_cc_match(tp, c, VSTATUS)) {
                if (!(lflag & NOKERNINFO)) ttyinfo(tp);
                if (lflag & ISIG) pgrp_signal(tp->foreground_group, SIGINFO, true);
                goto endcase;
            }
        }
    }

    if (tty_input_full(tp)) {
        if (iflag & IMAXBEL) {
            // The bell is skipped when output has reached its high-water mark. Either way the
            // character is dropped.
            if (tp->output_queue.char_count < tp->high_water) (void)ttyoutput(CTRL_G, tp);
        } else {
            ttyflush(tp, FREAD | FWRITE);
        }
        goto endcase;
    }

    if (putc(c, &tp->raw_queue) != 0) goto endcase;
    if (!(lflag & ICANON)) {
        tty_wakeup_readers(tp);
        tty_echo(c, tp);
        goto endcase;
    }
    // The break character is already queued, so it moves to the canonical queue with its line and
    // leaves the raw queue empty.
    if (tty_break_char(tp, c)) {
        tp->echo_count = 0;
        clist_append_all(&tp->raw_queue, &tp->canon_queue);
        tty_wakeup_readers(tp);
    } else if (tp->echo_count++ == 0) {
        // The first character of a line fixes the column from which ttyrub later measures tabs.
        tp->echo_start_column = tp->output_column;
    }
    // Closes an ECHOPRT erase. Typing "abc", erasing twice and typing "x" shows abc\cb/x.
    if (tp->tty_state & TTY_PRINTING_ERASE) {
        tp->tty_state &= ~TTY_PRINTING_ERASE;
        (void)ttyoutput('/', tp);
    }
    {
        int col = tp->output_column;
        tty_echo(c, tp);
        if (tty_cc_match(tp, c, VEOF) && (lflag & ECHO)) {
            // Back over the echo so the cursor rests on its first column; a column that
            // moved backwards counts as large.
            uint32_t n = static_cast<uint32_t>(tp->output_column - col);
            // With ECHOCTL an echoed ^D moves the column from 10 to 12, so n is 2 and two
            // backspaces follow.
            if (n > 2) n = 2;
            while (n-- > 0) (void)ttyoutput('\b', tp);
        }
    }

// Stopped output stays stopped here unless IXANY is set or start and stop are the same character.
// VSTART jumps past this test to restartoutput.
endcase:
    if ((tp->tty_state & TTY_OUTPUT_STOPPED) && !(iflag & IXANY) &&
        m.c_cc[VSTART] != m.c_cc[VSTOP])
        return 0;
restartoutput:
    m.c_lflag &= ~FLUSHO;
    tp->tty_state &= ~TTY_OUTPUT_STOPPED;
startoutput:
    return ttystart(tp);
}

// At the terminal level.
void tty_echo(int c, tty* tp) {
    spl_assert(IPL_TTY);
    uint32_t& lflag = tp->tty_modes.c_lflag;
    // Echo ends output discarding, except while ttyrub measures a tab and relies on FLUSHO to keep
    // the echo off the screen.
    if (!(tp->tty_state & TTY_COUNTING_TABS)) lflag &= ~FLUSHO;
    if ((lflag & EXTPROC) || (!(lflag & ECHO) && (!(lflag & ECHONL) || c != '\n'))) return;
    int byte = c & 0xff;
    // Tab and newline are compared with the quote bit included, so with ECHOCTL a quoted tab shows
    // as ^I. Byte 3 becomes 3 + 'A' - 1, which is 'C'.
    if (byte == 0x7f || ((lflag & ECHOCTL) && byte < 0x20 && c != '\t' && c != '\n')) {
        (void)ttyoutput('^', tp);
        c = byte == 0x7f ? '?' : byte + 'A' - 1;
    }
    (void)ttyoutput(c, tp);
}

// At the terminal level.
void tty_rub_columns(tty* tp, int count) {
    // Backspace, space, backspace blanks one column and leaves the cursor on it.
    while (count-- > 0) {
        (void)ttyoutput('\b', tp);
        (void)ttyoutput(' ', tp);
        (void)ttyoutput('\b', tp);
    }
}

// At the terminal level: c has just been taken off the raw queue.
void ttyrub(int c, tty* tp) {
    spl_assert(IPL_TTY);
    uint32_t& lflag = tp->tty_modes.c_lflag;
    if (!(lflag & ECHO) || (lflag & EXTPROC)) return;
    lflag &= ~FLUSHO;
    // ECHOE removes the character from the screen, ECHOPRT prints the erased characters after a
    // backslash, and with neither the erase character itself is echoed.
    if (lflag & ECHOE) {
        // The line is no longer intact on the screen, so what remains is printed again. tty_retype
        // sets echo_count to match, so the decrement at the end must be skipped.
        if (tp->echo_count == 0) {
            tty_retype(tp);
            return;
        }
        if (c == ('\t' | CHAR_QUOTED) || c == ('\n' | CHAR_QUOTED)) {
            tty_rub_columns(tp, 2);
        } else {
            int cls = char_type[c & 0xff] & CC_CLASS_MASK;
            switch (cls) {
            case CC_ORDINARY:
                tty_rub_columns(tp, 1);
                break;
            case CC_CONTROL:
            case CC_BACKSPACE:
            case CC_NEWLINE:
            case CC_VTAB:
            case CC_RETURN:
                if (lflag & ECHOCTL) tty_rub_columns(tp, 2);
                break;
            case CC_TAB: {
                // A tab's width depends on everything before it, so it can be measured only if the
                // whole remaining line has been echoed.
                if (tp->echo_count < tp->raw_queue.char_count) {
                    tty_retype(tp);
                    return;
                }
                // Measure the tab by echoing the rest of the line without output.
                int saved;
                {
                    spl_guard s(IPL_TTY);
                    saved = tp->output_column;
                    // Must be set before the echo loop, or tty_echo would clear FLUSHO and print
                    // the line.
                    tp->tty_state |= TTY_COUNTING_TABS;
                    lflag |= FLUSHO;
                    tp->output_column = tp->echo_start_column;
                    int ch;
                    for (uint8_t* pos = clist_first_char(&tp->raw_queue, &ch); pos != nullptr;
                         pos = clist_next_char(&tp->raw_queue, pos, &ch))
                        tty_echo(ch, tp);
                    lflag &= ~FLUSHO;
                    tp->tty_state &= ~TTY_COUNTING_TABS;
                }
                // For "ab" and a tab from column 0, saved is 8 and the echo of "ab" ends at 2, so
                // the width is 6. The column goes back to 8 first, and the six backspaces then
                // bring it down.
                int width = saved - tp->output_column;
                tp->output_column = static_cast<int16_t>(saved);
                if (width > 8) width = 8;
                while (width-- > 0) (void)ttyoutput('\b', tp);
                break;
            }
            default:
                printf("ttyrub: would panic c = %d, val = %d\n", c, cls);
            }
        }
    } else if (lflag & ECHOPRT) {
        if (!(tp->tty_state & TTY_PRINTING_ERASE)) {
            tp->tty_state |= TTY_PRINTING_ERASE;
            (void)ttyoutput('\\', tp);
        }
        tty_echo(c, tp);
    } else {
        tty_echo(tp->tty_modes.c_cc[VERASE], tp);
    }
    --tp->echo_count;
}

// At the terminal level.
void tty_retype(tty* tp) {
    spl_assert(IPL_TTY);
    if (tp->tty_modes.c_cc[VREPRINT] != VDISABLE) tty_echo(tp->tty_modes.c_cc[VREPRINT], tp);
    (void)ttyoutput('\n', tp);
    {
        spl_guard s(IPL_TTY);
        int c;
        for (uint8_t* pos = clist_first_char(&tp->canon_queue, &c); pos != nullptr;
             pos = clist_next_char(&tp->canon_queue, pos, &c))
            tty_echo(c, tp);
        for (uint8_t* pos = clist_first_char(&tp->raw_queue, &c); pos != nullptr;
             pos = clist_next_char(&tp->raw_queue, pos, &c))
            tty_echo(c, tp);
        tp->tty_state &= ~TTY_PRINTING_ERASE;
    }
    // The whole raw queue has just been echoed on a fresh line, so ttyrub can erase it by columns
    // again.
    tp->echo_count = static_cast<int16_t>(tp->raw_queue.char_count);
    tp->echo_start_column = 0;
}

// At the terminal level.
void tty_reprocess_pending(tty* tp) {
    spl_assert(IPL_TTY);
    // Cleared first, or ttyinput would call back into here for every character.
    tp->tty_modes.c_lflag &= ~PENDIN;
    tp->tty_state |= TTY_RETYPING;
    clist aside = {0, TTY_QUEUE_SIZE, nullptr, nullptr, aside_ring, aside_ring + TTY_QUEUE_SIZE,
                   aside_quotes};
    // Emptying the raw queue first lets ttyinput queue, edit and split the same characters into
    // lines under the modes now in force. They are counted in the statistics again.
    clist_append_all(&tp->raw_queue, &aside);
    int c;
    while ((c = getc(&aside)) >= 0) (void)ttyinput(c, tp);
    tp->tty_state &= ~TTY_RETYPING;
}

// At the terminal level.
void tty_block_input(tty* tp) {
    spl_assert(IPL_TTY);
    if (tp->raw_queue.char_count > TTY_INPUT_LIMIT) {
        ttyflush(tp, FREAD | FWRITE);
        tp->tty_state &= ~TTY_INPUT_BLOCKED;
    }
    const termios& m = tp->tty_modes;
    int total = tp->raw_queue.char_count + tp->canon_queue.char_count;
    // Blocking starts at 512 characters. In canonical mode it waits for a completed line, because
    // a reader cannot take a partial one and a stopped sender could not finish it.
    if (total < TTY_INPUT_LIMIT / 2 || (tp->tty_state & TTY_INPUT_BLOCKED) ||
        ((m.c_lflag & ICANON) && tp->canon_queue.char_count == 0))
        return;
    if ((m.c_iflag & IXOFF) && m.c_cc[VSTOP] != VDISABLE &&
        putc(m.c_cc[VSTOP], &tp->output_queue) == 0) {
        // Set only when the stop character found room in the output queue, so otherwise the next
        // character tries again.
        tp->tty_state |= TTY_INPUT_BLOCKED;
        (void)ttystart(tp);
    }
    if ((m.c_cflag & CHWFLOW) && tp->hardware_input_flow != nullptr && tp->hardware_input_flow(tp, 1) != 0)
        tp->tty_state |= TTY_INPUT_BLOCKED;
}

// At the terminal level: the read side lets input flow again once the raw queue has drained.
void tty_unblock_input(tty* tp) {
    spl_assert(IPL_TTY);
    const termios& m = tp->tty_modes;
    // Input resumes below 204 raw characters. The gap to the blocking point of 512 keeps the
    // sender from being stopped and started for every few characters.
    if (!(tp->tty_state & TTY_INPUT_BLOCKED) || tp->raw_queue.char_count >= TTY_INPUT_LIMIT / 5) return;
    if ((m.c_iflag & IXOFF) && m.c_cc[VSTART] != VDISABLE &&
        putc(m.c_cc[VSTART], &tp->output_queue) == 0) {
        // If the start character found no room, the bit stays set and a later call tries again.
        tp->tty_state &= ~TTY_INPUT_BLOCKED;
        (void)ttystart(tp);
    }
    if ((m.c_cflag & CHWFLOW) && tp->hardware_input_flow != nullptr && tp->hardware_input_flow(tp, 0) != 0)
        tp->tty_state &= ~TTY_INPUT_BLOCKED;
}

// Reaches pollers, the foreground group under TTY_ASYNC, and sleepers on the raw queue's address,
// which is also used when a canonical line is completed.
void tty_wakeup_readers(tty* tp) {
    select_wakeup(&tp->read_select);
    if (tp->tty_state & TTY_ASYNC) pgrp_signal(tp->foreground_group, SIGIO, true);
    wakeup(&tp->raw_queue);
}
