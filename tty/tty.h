// The terminal layer: the terminal record, its line disciplines and what drivers and the rest
// of the kernel call.
//
// Rules:
// - Queues, state bits and modes change at the terminal level (IPL_TTY); drivers call the
//   discipline's receive operation (ttyinput) from their interrupt handlers at that level.
// - Sleeps go through ttysleep, which notices a close during the sleep (tty_generation).
// - Open, close, read, write, ioctl and the waits run in process context and may sleep.
#pragma once

#include <cstdint>

#include "core/callout.h"
#include "core/lib/hosted_names.h"
#include "core/lib/queue.h"
#include "core/select.h"
#include "core/types.h"
#include "sys/poll.h"
#include "sys/termios.h"
#include "sys/ttycom.h"
#include "tty/clist.h"

struct tty;
struct pgrp;
struct proc;
struct session;
struct uio;

// A line discipline: the character processing a terminal reaches through its record.
struct linesw {                            // slots in this order
    const char* disc_name;                 // at most 31 characters
    int disc_number;                       // index in the table, set on registration
    int (*disc_open)(dev_t dev, tty* tp);
    int (*disc_close)(tty* tp, int flags);
    int (*disc_read)(tty* tp, uio* uio, int flags);
    int (*disc_write)(tty* tp, uio* uio, int flags);
    int (*disc_ioctl)(tty* tp, uint32_t cmd, void* data, int flags, proc* p);   // -4: not here
    int (*disc_receive)(int c, tty* tp);
    int (*disc_start)(tty* tp);
    int (*disc_modem)(tty* tp, int carrier);   // 0: the driver drops the line
    int (*disc_poll)(tty* tp, int events, proc* p);
};

// State bits of tty_state.
enum : uint32_t {
    TTY_WRITER_ASLEEP = 0x1, TTY_ASYNC = 0x2, TTY_OUTPUT_BUSY = 0x4, TTY_CARRIER = 0x8,
    TTY_DIALOUT = 0x10, TTY_FLUSHING = 0x20, TTY_OPEN = 0x40, TTY_INPUT_BLOCKED = 0x80,
    TTY_OUTPUT_DELAYED = 0x100, TTY_OUTPUT_STOPPED = 0x200, TTY_EXCLUSIVE = 0x400,
    TTY_COUNTING_TABS = 0x1000, TTY_PRINTING_ERASE = 0x2000, TTY_LITERAL_NEXT = 0x4000,
    TTY_RETYPING = 0x8000,
    TTY_LINE_STATE = 0xf800,               // cleared at the end of a line and on input flush
};

// Error bits drivers add to received characters; the byte is then the low 24 bits.
constexpr int CHAR_FRAMING_ERROR = 0x1000000;   // with byte 0: a break
constexpr int CHAR_PARITY_ERROR = 0x2000000;
constexpr int CHAR_ERROR_BITS = ~0xffffff;

constexpr int TTY_INPUT_LIMIT = 1024;      // raw plus canonical characters
constexpr int TTY_QUEUE_SIZE = 1024;
constexpr int TTY_INPUT_PRIORITY = 25 | 0x100;   // catching signals
constexpr int TTY_OUTPUT_PRIORITY = 26 | 0x100;
constexpr pid_t NO_PGID = 30001;           // the foreground id reported when there is none

struct tty {                               // fields in this order
    list_link<tty> tty_list_link;           // on tty_list
    clist raw_queue;                       // with quote bits
    int32_t raw_char_count;                // received while non-canonical
    clist canon_queue;                     // completed lines, with quote bits
    int32_t canon_char_count;              // received while canonical
    clist output_queue;
    callout output_wait_callout;           // wakes a ttycheckoutq sleeper
    callout restart_callout;               // delayed output restart (tty_restart_output)
    int32_t output_char_count;
    linesw* line_discipline;
    dev_t tty_device_number;
    uint32_t tty_state;                    // TTY_*
    int32_t open_waiters;
    uint32_t tty_reserved1;
    pgrp* foreground_group;
    session* tty_session;
    select_info read_select;
    select_info write_select;
    termios tty_modes;
    winsize window_size;
    void (*start_output)(tty* tp);
    int (*set_parameters)(tty* tp, const termios* t);
    int (*hardware_input_flow)(tty* tp, int block);   // non-zero: done
    void* tty_reserved2;
    int16_t output_column;
    int16_t echo_count;                    // echoed on this line since output disturbed it
    int16_t echo_start_column;
    int16_t high_water;
    int16_t low_water;
    int16_t tty_generation;                // incremented by every close
};

using tty_list_head = tailq_head<tty, &tty::tty_list_link>;
extern tty_list_head tty_list;
extern int tty_count;
extern tty* console_tty;                   // receives console output (core/kprintf.h)

// Statistics, read by sysctl.
extern uint64_t tty_chars_in, tty_chars_out, tty_raw_chars, tty_canon_chars;

extern const uint8_t ttydefchars[NCCS];
extern const uint8_t char_type[256];       // class in bits 0-5, 0x40 alphanumeric
enum : uint8_t {
    CC_ORDINARY = 0, CC_CONTROL = 1, CC_BACKSPACE = 2, CC_NEWLINE = 3, CC_TAB = 4,
    CC_VTAB = 5, CC_RETURN = 6,
};
constexpr uint8_t CC_CLASS_MASK = 0x3f, CC_ALPHA = 0x40;

// Whether the terminal has carrier or ignores it.
inline bool tty_connected(const tty* tp) {
    return (tp->tty_state & TTY_CARRIER) || (tp->tty_modes.c_cflag & (CLOCAL | MDMBUF));
}
// Whether c (with its quote bit) is the control character at index i.
inline bool tty_cc_match(const tty* tp, int c, int i) {
    return c == tp->tty_modes.c_cc[i] && tp->tty_modes.c_cc[i] != VDISABLE;
}
// Whether c ends a canonical line: newline, VEOF, VEOL, and VEOL2 with IEXTEN.
inline bool tty_break_char(const tty* tp, int c) {
    return c == '\n' || tty_cc_match(tp, c, VEOF) || tty_cc_match(tp, c, VEOL) ||
           ((tp->tty_modes.c_lflag & IEXTEN) && tty_cc_match(tp, c, VEOL2));
}

// ---- The discipline table.
extern linesw** linesw_table;
extern int linesw_slots;                   // capacity: 20
extern int linesw_count;                   // one more than the highest occupied index
extern linesw termios_disc, defunct_disc;
void ttyldisc_init();
// The index used, or -1 (name too long, index above 10, slot taken, table full).
int ttyldisc_add(linesw* disc, int index);
linesw* ttyldisc_remove(const char* name);
linesw* ttyldisc_lookup(const char* name);
int ttyldisc_ioctl_pass(tty* tp, uint32_t cmd, void* data, int flags, proc* p);

// ---- Character input and output (at the terminal level).
int ttyinput(int c, tty* tp);
// Whether input has reached the limit: the next ordinary character is dropped, with a bell
// (IMAXBEL) or a flush of both directions. Editing and signal characters still act.
inline bool tty_input_full(const tty* tp) {
    return tp->raw_queue.char_count + tp->canon_queue.char_count >= TTY_INPUT_LIMIT;
}
// -1 handled; the character itself (9 for a partly expanded tab) when the queue had no room.
int ttyoutput(int c, tty* tp);
void tty_echo(int c, tty* tp);
void ttyrub(int c, tty* tp);
void tty_rub_columns(tty* tp, int count);
void tty_retype(tty* tp);
void tty_reprocess_pending(tty* tp);
void tty_block_input(tty* tp);
void tty_unblock_input(tty* tp);
int ttystart(tty* tp);
void tty_restart_output(void* tp);
void tty_wakeup_readers(tty* tp);
void tty_set_water_marks(tty* tp);
// 1 when the terminal's output queue has room, 0 when it has not and wait is 0. May sleep
// with wait set (process context only).
int ttycheckoutq(tty* tp, int wait);
// 0 printed, -1 the terminal is not open with carrier.
int tputchar(int c, tty* tp);
void ttyinfo(tty* tp);
int status_pick_process(proc* p1, proc* p2);
// Calls the device's stop entry through the character device switch.
void tty_device_stop(tty* tp, int rw);
// The switch entry of a character device number, or none past the table.
struct char_device_switch;
const char_device_switch* tty_device_switch(dev_t dev);

// ---- Records, open, close, read, write, poll (process context).
void tty_init();
tty* ttymalloc();
void ttyfree(tty* tp);
void tty_attach(tty* tp);
void tty_detach(tty* tp);
void tty_default_chars(tty* tp);
[[nodiscard]] int ttyopen(tty* tp, int dialout, int nonblock);
int ttyldisc_open(dev_t dev, tty* tp);
int tty_close_common(tty* tp);
int ttyldisc_close(tty* tp, int flags);
int ttyldisc_read(tty* tp, uio* uio, int flags);
int ttyldisc_write(tty* tp, uio* uio, int flags);
int ttyldisc_poll(tty* tp, int events, proc* p);
int tty_readable_count(tty* tp);
[[nodiscard]] int ttywait(tty* tp);
[[nodiscard]] int tty_wait_and_flush(tty* tp);
void ttyflush(tty* tp, int rw);
[[nodiscard]] int ttysleep(tty* tp, const volatile void* chan, int pri, const char* wmesg, int timo);
int ttymodem(tty* tp, int carrier);
int ttyldisc_defunct_modem(tty* tp, int carrier);
struct tty_speed { int32_t speed, code; };
int tty_speed_lookup(int32_t speed, const tty_speed* table);
int ttyioctl(tty* tp, uint32_t cmd, void* data, int flags, proc* p);
// Whether p is in the background of tp (tp is its controlling terminal, its group is not
// the foreground group).
bool tty_is_background(const tty* tp, const proc* p);

// ---- For the kernel printer and the process code.
pgrp* tty_foreground_group(tty* tp);
void tty_clear_foreground_group(tty* tp);
// The session the terminal is the controlling terminal of, or none.
session* tty_session(tty* tp);
