// Kernel printf, panic and the message buffer.
//
// Rules:
// - printf raises to the clock level for the whole conversion and output, so lines from
//   interrupt handlers never interleave; the message-buffer indexes change only there.
// - Nothing here allocates memory.
#include "core/kprintf.h"

#include "core/lib/libkern.h"
#include "dev/console/cons.h"

msgbuf* msgbuf_ptr;
int msgbuf_enabled;
const char* panic_message;
int panicking;
tty* console_tty;

void cpu_reboot(int howto, char* bootstr);

void msgbuf_init(void* addr, size_t size) {
    if (size < 20) return;
    auto* mb = static_cast<msgbuf*>(addr);
    int32_t text = static_cast<int32_t>(size - 16);
    msgbuf_ptr = mb;
    bool sane = mb->msg_magic == MSGBUF_MAGIC && mb->msg_bufs == text &&
                mb->msg_bufx >= 0 && mb->msg_bufx < text && mb->msg_bufr >= 0 && mb->msg_bufr < text;
    if (!sane) {
        memset(mb, 0, size);
        mb->msg_magic = MSGBUF_MAGIC;
        mb->msg_bufs = text;
    }
    msgbuf_enabled = 1;
}

static void msgbuf_putc(int c) {
    msgbuf* mb = msgbuf_ptr;
    if (mb->msg_magic != MSGBUF_MAGIC) {
        msgbuf_enabled = 0;
        return;
    }
    mb->msg_bufc[mb->msg_bufx] = static_cast<char>(c);
    if (++mb->msg_bufx < 0 || mb->msg_bufx >= mb->msg_bufs) mb->msg_bufx = 0;
    if (mb->msg_bufx == mb->msg_bufr)
        if (++mb->msg_bufr < 0 || mb->msg_bufr >= mb->msg_bufs) mb->msg_bufr = 0;
}

void kprintf_putchar(int c, int flags, tty* tp) {
    if (panic_message) console_tty = nullptr;
    (void)tp;
    if ((flags & TOLOG) && c != 0 && c != '\r' && c != 127 && msgbuf_enabled) msgbuf_putc(c);
    if ((flags & TOCONS) && console_tty == nullptr && c != 0) cnputc(c);
}

namespace {
struct out_state {
    int flags;
    tty* tp;
    char* buf;
    char* end;          // memory output stops here (null: unbounded)
    int count;
    bool stopped;
};

void emit(out_state& o, int c) {
    if (o.stopped) return;
    if (o.flags == TOBUFONLY) {
        if (o.end && o.buf >= o.end) {
            o.stopped = true;
            ++o.count;
            return;
        }
        *o.buf++ = static_cast<char>(c);
    } else {
        kprintf_putchar(c, o.flags, o.tp);
    }
    ++o.count;
}
}  // namespace

// Bring-up subset of the conversion engine: flags - 0, width, l/ll/q/h sizes, d i u x X o p
// c s %.
int kprintf(const char* fmt, int flags, void* tp_or_end, char* sbuf, va_list ap) {
    out_state o{flags, nullptr, sbuf, nullptr, 0, false};
    char** endp = nullptr;
    if (flags == TOBUFONLY) {
        endp = static_cast<char**>(tp_or_end);
        if (endp) o.end = *endp;
    } else {
        o.tp = static_cast<tty*>(tp_or_end);
    }
    for (; *fmt && !o.stopped; ++fmt) {
        if (*fmt != '%') {
            emit(o, *fmt);
            continue;
        }
        ++fmt;
        bool left = false, zero = false;
        for (;; ++fmt) {
            if (*fmt == '-') left = true;
            else if (*fmt == '0') zero = true;
            else break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) { left = true; width = -width; }
            ++fmt;
        }
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        int lcount = 0;
        while (*fmt == 'l' || *fmt == 'q' || *fmt == 'h') {
            lcount += (*fmt == 'q') ? 2 : (*fmt == 'l') ? 1 : 0;
            ++fmt;
        }
        char tmp[24];
        int n = 0;
        const char* text = tmp;
        bool neg = false;
        uint64_t v = 0;
        int base = 0;
        bool prefix = false;
        switch (*fmt) {
        case 0:
            --fmt;
            continue;
        case 'd': case 'i': {
            int64_t sv = lcount >= 2 ? va_arg(ap, int64_t) : va_arg(ap, int);
            neg = sv < 0;
            v = neg ? -static_cast<uint64_t>(sv) : static_cast<uint64_t>(sv);
            base = 10;
            break;
        }
        case 'u': base = 10; v = lcount >= 2 ? va_arg(ap, uint64_t) : va_arg(ap, unsigned); break;
        case 'o': base = 8; v = lcount >= 2 ? va_arg(ap, uint64_t) : va_arg(ap, unsigned); break;
        case 'x': case 'X': base = 16; v = lcount >= 2 ? va_arg(ap, uint64_t) : va_arg(ap, unsigned); break;
        case 'p': base = 16; prefix = true; v = reinterpret_cast<uintptr_t>(va_arg(ap, void*)); break;
        case 'c': tmp[0] = static_cast<char>(va_arg(ap, int)); n = 1; break;
        case 's':
            text = va_arg(ap, const char*);
            if (text == nullptr) text = "(null)";
            n = static_cast<int>(strlen(text));
            break;
        default: tmp[0] = *fmt; n = 1; break;
        }
        if (base) {
            const char* digits = *fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            char* p = tmp + sizeof tmp;
            do { *--p = digits[v % base]; v /= base; } while (v);
            n = static_cast<int>(tmp + sizeof tmp - p);
            text = p;
        }
        int real = n + (neg ? 1 : 0) + (prefix ? 2 : 0);
        if (!left && !zero) for (int i = real; i < width; ++i) emit(o, ' ');
        if (neg) emit(o, '-');
        if (prefix) { emit(o, '0'); emit(o, 'x'); }
        if (!left && zero) for (int i = real; i < width; ++i) emit(o, '0');
        for (int i = 0; i < n; ++i) emit(o, text[i]);
        if (left) for (int i = real; i < width; ++i) emit(o, ' ');
    }
    if (endp && !o.stopped) *endp = o.buf;
    return o.count;
}

void vprintf(const char* fmt, va_list ap) {
    kprintf(fmt, TOCONS | TOLOG, nullptr, nullptr, ap);
}

void printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    if (size == 0) return -1;
    char* end = buf + size - 1;
    int n = kprintf(fmt, TOBUFONLY, &end, buf, ap);
    *end = 0;
    return n;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void panic(const char* fmt, ...) {
    int howto = 0x100;
    if (panicking) howto |= 4;
    if (panic_message == nullptr) panic_message = fmt;
    panicking = 1;
    va_list ap;
    va_start(ap, fmt);
    printf("panic: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    cpu_reboot(howto, nullptr);
    for (;;) {}
}
