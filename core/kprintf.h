// Kernel text output: printf and its relatives, log, panic, and the message buffer.
//
// Rules:
// - printf, vprintf, log, vlog, log_priority, log_append and session_printf raise to the
//   clock level for the whole conversion and output; sprintf, snprintf, tty_printf and
//   user_printf do not raise the level, and kprintf itself takes no lock.
// - Nothing here allocates memory (session_printf_release frees a session record).
// - panic may be called at any level and never lowers it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/util.h"
#include "tty/tty.h"

struct tty;
struct proc;
struct session;

// Destination flags of kprintf and kprintf_putchar. TOBUFONLY alone selects output into
// memory; any other value sends each character through kprintf_putchar.
enum : int { TOCONS = 1, TOTTY = 2, TOLOG = 4, TOBUFONLY = 8 };

// Log priorities the kernel uses.
enum : int { LOG_ERR = 3, LOG_WARNING = 4, LOG_NOTICE = 5, LOG_INFO = 6, LOG_DEBUG = 7 };

// The message buffer: a stored format, kept in the last pages of physical memory across warm
// restarts and adopted by the next boot when it is consistent.
constexpr uint32_t MSGBUF_MAGIC = 0x63061;
constexpr uint32_t MSGBUF_SIZE = 8192;     // bytes, header included
struct msgbuf {                            // little-endian words, fields in this order
    uint32_t msg_magic;
    int32_t msg_bufx;                      // write index: the next character goes here
    int32_t msg_bufr;                      // read index: the oldest character not yet read
    int32_t msg_bufs;                      // size of msg_bufc: the whole area minus 16
    char msg_bufc[1];                      // the ring; really msg_bufs bytes
};
static_assert(offsetof(msgbuf, msg_bufx) == 4 && offsetof(msgbuf, msg_bufr) == 8 &&
              offsetof(msgbuf, msg_bufs) == 12 && offsetof(msgbuf, msg_bufc) == 16);

extern msgbuf* msgbuf_ptr;
extern int msgbuf_enabled;                 // cleared for good when the magic is found damaged
extern const char* panic_message;          // format of the first panic; null before it
extern int panicking;                      // the system is going down
extern tty* console_tty;                   // receives console output instead of the console

// The log device's state this file reads, and its reader wake-up.
extern int log_open;
void log_wakeup();

// Adopts the ring at addr when its header is consistent with size, else clears it; then
// enables logging. A size below 20 bytes leaves logging off.
void msgbuf_init(void* addr, size_t size);

// Console and message buffer, at the clock level; then wakes the log reader.
void printf(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));
void vprintf(const char* fmt, va_list ap);

// "<pri>" and the text to the message buffer; the text to the console too while the log
// device is closed. At the clock level; then wakes the log reader.
void log(int pri, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
void vlog(int pri, const char* fmt, va_list ap);
void log_priority(int pri);
// Only "<pri>", to the message buffer. At the clock level.
void put_priority_tag(int pri);
void log_append(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));

// log at priority 3: "<tab>: table is full[ - <hint>]".
void tablefull(const char* tab, const char* hint);

// The controlling terminal of the current process only, when it has one with a vnode.
void user_printf(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));
// One terminal only.
void tty_printf(tty* tp, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

// A reference on the session of p's controlling terminal, or null when it has none.
session* session_printf_hold(proc* p);
// Drops the reference; at zero the session is freed (at IPL_TTY).
void session_printf_release(session* s);
// Priority tag 6 and the text to the message buffer, and to the session's terminal when its
// output queue has room without waiting.
void session_printf(session* s, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));

// Memory output. sprintf has no bound; snprintf stores at most size-1 characters and a NUL
// and returns the count produced, which exceeds the stored length on truncation; size 0
// returns -1 and stores nothing.
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(__printf__, 2, 3)));
int vsprintf(char* buf, const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(__printf__, 3, 4)));
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);

// Renders `value` and the names of its set bits and fields as described by `bitfmt` (old
// form: base byte, then bit-number/name pairs; new form: 0x7f, base, then b/f/F/=/: entries).
char* bitmask_snprintf(uint64_t value, const char* bitfmt, char* buf, size_t size);

// The engine. For memory output (flags exactly TOBUFONLY) tp_or_end is the address of the
// end pointer, or null for no bound; otherwise it is the terminal, or null.
int kprintf(const char* fmt, int flags, void* tp_or_end, char* sbuf, va_list ap);
void kprintf_putchar(int c, int flags, tty* tp);

[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));
