// Kernel text output: printf and its relatives, panic, and the message buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/lib/hosted_names.h"
#include "core/util.h"

struct tty;

// Destination flags of kprintf and kprintf_putchar.
enum : int { TOCONS = 1, TOTTY = 2, TOLOG = 4, TOBUFONLY = 8 };

// The message buffer: a stored format, kept in the last pages of physical memory across warm
// restarts and adopted by the next boot when it is consistent.
constexpr uint32_t MSGBUF_MAGIC = 0x63061;
constexpr uint32_t MSGBUF_SIZE = 8192;     // bytes, header included
struct msgbuf {
    uint32_t msg_magic;
    int32_t msg_bufx;                      // write index
    int32_t msg_bufr;                      // read index
    int32_t msg_bufs;                      // size of msg_bufc
    char msg_bufc[1];                      // the ring; really msg_bufs bytes
};
static_assert(offsetof(msgbuf, msg_bufc) == 16);

extern msgbuf* msgbuf_ptr;
extern int msgbuf_enabled;
extern const char* panic_message;
extern int panicking;
extern tty* console_tty;

void msgbuf_init(void* addr, size_t size);

void printf(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));
void vprintf(const char* fmt, va_list ap);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(__printf__, 3, 4)));
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int kprintf(const char* fmt, int flags, void* tp, char* sbuf, va_list ap);
void kprintf_putchar(int c, int flags, tty* tp);

[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(__printf__, 1, 2)));
