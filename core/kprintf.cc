// Kernel printf, log, panic and the message buffer.
//
// One engine, kprintf, formats every kernel message; kprintf_putchar routes each character to
// the console, a terminal and the message buffer.
//
// Rules:
// - The message-buffer indexes change only at the clock level: every routine that logs raises
//   to it for the whole conversion and output, so lines from interrupt handlers never
//   interleave.
// - Nothing here allocates memory: numbers are converted into small fixed buffers and written
//   one character at a time.
// - panic runs at whatever level it is called at and never lowers it.
#include "core/kprintf.h"

#include "arch/i386/intr.h"
#include "arch/i386/machdep.h"
#include "core/lib/libkern.h"
#include "dev/console/cons.h"

msgbuf* msgbuf_ptr;
int msgbuf_enabled;
const char* panic_message;
int panicking;
tty* console_tty;

namespace {
constexpr int SCRATCH_SIZE = 23;           // "%d" of a priority, a 64-bit number in octal

// Stores one character in the ring; the oldest is lost when the ring is full.
// At the clock level.
inline void msgbuf_putc(int c) {
    msgbuf* mb = msgbuf_ptr;
    if (mb->msg_magic != MSGBUF_MAGIC) {
        msgbuf_enabled = 0;
        return;
    }
    int32_t size = mb->msg_bufs;
    int32_t x = mb->msg_bufx;
    // An index damaged after adoption must not send the store outside the ring.
    if (x < 0 || x >= size) x = 0;
    mb->msg_bufc[x] = static_cast<char>(c);
    if (++x >= size) x = 0;
    mb->msg_bufx = x;
    if (x == mb->msg_bufr) {
        int32_t r = x + 1;
        if (r >= size) r = 0;
        mb->msg_bufr = r;
    }
}
}  // namespace

void msgbuf_init(void* addr, size_t size) {
    if (size < 20) return;
    auto* mb = static_cast<msgbuf*>(addr);
    int32_t text = static_cast<int32_t>(size - 16);
    msgbuf_ptr = mb;
    bool sane = mb->msg_magic == MSGBUF_MAGIC && mb->msg_bufs == text && mb->msg_bufx >= 0 &&
                mb->msg_bufx < text && mb->msg_bufr >= 0 && mb->msg_bufr < text;
    if (!sane) {
        memset(mb, 0, size);
        mb->msg_magic = MSGBUF_MAGIC;
        mb->msg_bufs = text;
    }
    msgbuf_enabled = 1;
}

void kprintf_putchar(int c, int flags, tty* tp) {
    // Once a panic is under way the terminal layer is not trusted any more.
    if (panic_message) console_tty = nullptr;
    if ((flags & TOCONS) && tp == nullptr && console_tty) {
        tp = console_tty;
        flags |= TOTTY;
    }
    if ((flags & TOTTY) && tp && tputchar(c, tp) < 0 && (flags & TOCONS) && tp == console_tty)
        console_tty = nullptr;
    if ((flags & TOLOG) && c != 0 && c != '\r' && c != 0177 && msgbuf_enabled) msgbuf_putc(c);
    if ((flags & TOCONS) && console_tty == nullptr && c != 0) cnputc(c);
}

int kprintf(const char* fmt, int flags, void* tp_or_end, char* sbuf, va_list ap) {
    const bool to_mem = flags == TOBUFONLY;
    char** endp = nullptr;
    char* tail = nullptr;
    tty* tp = nullptr;
    if (to_mem) {
        endp = static_cast<char**>(tp_or_end);
        if (endp) tail = *endp;
    } else {
        tp = static_cast<tty*>(tp_or_end);
    }
    int ret = 0;
    // False when bounded memory output is full: the caller returns at once. The count then
    // includes one more character, and the end pointer is left unchanged.
    auto put = [&](int c) -> bool {
        if (to_mem) {
            if (endp && sbuf == tail) {
                ++ret;
                return false;
            }
            *sbuf++ = static_cast<char>(c);
        } else {
            kprintf_putchar(c, flags, tp);
        }
        return true;
    };
    auto pad = [&](int n, int c) -> bool {
        for (; n > 0; --n)
            if (!put(c)) return false;
        return true;
    };

    for (;;) {
        char ch;
        while ((ch = *fmt++) != '%') {
            if (ch == 0) goto done;
            if (!put(ch)) return ret;
            ++ret;
        }

        bool ladjust = false, plus = false, blank = false, alt = false, zeropad = false;
        for (;; ++fmt) {
            switch (*fmt) {
            case '-': ladjust = true; continue;
            case '+': plus = true; continue;
            case ' ': blank = true; continue;
            case '#': alt = true; continue;
            case '0': zeropad = true; continue;
            }
            break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                ladjust = true;
                width = -width;
            }
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        }
        int prec = -1;
        if (*fmt == '.') {
            ++fmt;
            if (*fmt == '*') {
                int n = va_arg(ap, int);
                prec = n < 0 ? -1 : n;
                ++fmt;
            } else {
                prec = 0;
                while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
            }
        }
        bool sz_h = false, sz_j = false, sz_tz = false, sz_q = false;
        int sz_l = 0;
        for (;; ++fmt) {
            switch (*fmt) {
            case 'h': sz_h = true; continue;
            case 'l': ++sz_l; continue;
            case 'q': sz_q = true; continue;
            case 'j': sz_j = true; continue;
            case 't': case 'z': sz_tz = true; continue;
            }
            break;
        }

        ch = *fmt++;
        char cbuf[SCRATCH_SIZE + 1];       // digits are built backwards from its end
        const char* text = cbuf;
        int size = 0;                      // characters of text
        int dprec = 0;                     // zeros up to this many digits
        char sign = 0;
        const char* prefix = nullptr;      // "0x" or "0X"
        int base = 0;
        bool is_signed = false;
        bool upper = false;
        uint64_t uv = 0;

        switch (ch) {
        case 0:
            goto done;
        case 'D': case 'U': case 'O':
            if (sz_l == 0) sz_l = 1;
            ch = static_cast<char>(ch == 'D' ? 'd' : ch == 'U' ? 'u' : 'o');
            break;
        }
        // 16, 32 or 64: the first of j, t/z, q/ll, l, h that is present decides.
        int bits = sz_j ? 64 : sz_tz ? 32 : (sz_q || sz_l >= 2) ? 64 : sz_l ? 32 : sz_h ? 16 : 32;

        switch (ch) {
        case 'c':
            cbuf[0] = static_cast<char>(va_arg(ap, int));
            size = 1;
            break;
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (s == nullptr) s = "(null)";
            text = s;
            if (prec >= 0) {
                // The string need not be terminated within the precision.
                while (size < prec && s[size]) ++size;
            } else {
                size = static_cast<int>(strlen(s));
            }
            break;
        }
        case 'n':
            if (sz_q || sz_l >= 2 || sz_j) *va_arg(ap, int64_t*) = ret;
            else if (sz_h && !sz_l && !sz_tz) *va_arg(ap, int16_t*) = static_cast<int16_t>(ret);
            else *va_arg(ap, int32_t*) = ret;
            continue;
        case 'd': case 'i':
            is_signed = true;
            base = 10;
            break;
        case 'u': base = 10; break;
        case 'o': base = 8; break;
        case 'X': upper = true; base = 16; break;
        case 'x': base = 16; break;
        case 'p':
            base = 16;
            bits = 32;
            prefix = "0x";
            break;
        default:
            // Unknown conversions, '%' included, are a one-character field of that character.
            cbuf[0] = ch;
            size = 1;
            break;
        }

        if (base) {
            if (ch == 'p') {
                uv = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
            } else if (is_signed) {
                int64_t sv = bits == 64 ? va_arg(ap, int64_t)
                           : bits == 16 ? static_cast<int16_t>(va_arg(ap, int))
                                        : static_cast<int64_t>(va_arg(ap, int32_t));
                if (sv < 0) {
                    sign = '-';
                    uv = -static_cast<uint64_t>(sv);
                } else {
                    uv = static_cast<uint64_t>(sv);
                    sign = plus ? '+' : blank ? ' ' : 0;
                }
            } else {
                uv = bits == 64 ? va_arg(ap, uint64_t)
                   : bits == 16 ? static_cast<uint16_t>(va_arg(ap, unsigned))
                                : static_cast<uint64_t>(va_arg(ap, uint32_t));
            }
            dprec = prec;
            if (prec >= 0) zeropad = false;
            char* p = cbuf + sizeof cbuf;
            if (uv != 0 || prec != 0) {
                if (base == 10) {
                    if (uv <= 0xffffffffu) {
                        // Same digits as the 64-bit division, without the library call.
                        uint32_t v = static_cast<uint32_t>(uv);
                        do { *--p = static_cast<char>('0' + v % 10); v /= 10; } while (v);
                    } else {
                        do { *--p = static_cast<char>('0' + uv % 10); uv /= 10; } while (uv);
                    }
                } else if (base == 8) {
                    uint64_t v = uv;
                    do { *--p = static_cast<char>('0' + (v & 7)); v >>= 3; } while (v);
                } else {
                    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
                    uint64_t v = uv;
                    do { *--p = digits[v & 15]; v >>= 4; } while (v);
                }
            }
            if (alt && base == 8 && (p == cbuf + sizeof cbuf || *p != '0')) *--p = '0';
            if (alt && base == 16 && uv != 0) prefix = upper ? "0X" : "0x";
            text = p;
            size = static_cast<int>(cbuf + sizeof cbuf - p);
        }

        int realsz = (dprec > size ? dprec : size) + (sign ? 1 : prefix ? 2 : 0);
        ret += width > realsz ? width : realsz;
        if (!ladjust && !zeropad && !pad(width - realsz, ' ')) return ret;
        if (sign) {
            if (!put(sign)) return ret;
        } else if (prefix) {
            if (!put(prefix[0]) || !put(prefix[1])) return ret;
        }
        if (!ladjust && zeropad && !pad(width - realsz, '0')) return ret;
        if (!pad(dprec - size, '0')) return ret;
        for (int i = 0; i < size; ++i)
            if (!put(text[i])) return ret;
        if (ladjust && !pad(width - realsz, ' ')) return ret;
    }
done:
    if (endp) *endp = sbuf;
    return ret;
}

// The tag goes to the message buffer only; the console never shows it.
// At the clock level.
void put_priority_tag(int pri) {
    char tag[SCRATCH_SIZE];
    snprintf(tag, sizeof tag, "%d", pri);
    kprintf_putchar('<', TOLOG, nullptr);
    for (const char* p = tag; *p; ++p) kprintf_putchar(*p, TOLOG, nullptr);
    kprintf_putchar('>', TOLOG, nullptr);
}

namespace {
// Wakes the log reader after a message, unless the system is panicking.
inline void wake_log_reader() {
    if (panic_message == nullptr) log_wakeup();
}
}  // namespace

void vprintf(const char* fmt, va_list ap) {
    {
        spl_guard s(IPL_CLOCK);
        kprintf(fmt, TOCONS | TOLOG, nullptr, nullptr, ap);
    }
    wake_log_reader();
}

void printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void vlog(int pri, const char* fmt, va_list ap) {
    {
        spl_guard s(IPL_CLOCK);
        put_priority_tag(pri);
        kprintf(fmt, log_open ? TOLOG : TOLOG | TOCONS, nullptr, nullptr, ap);
    }
    wake_log_reader();
}

void log(int pri, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(pri, fmt, ap);
    va_end(ap);
}

void log_priority(int pri) {
    {
        spl_guard s(IPL_CLOCK);
        put_priority_tag(pri);
    }
    wake_log_reader();
}

void log_append(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    {
        spl_guard s(IPL_CLOCK);
        kprintf(fmt, log_open ? TOLOG : TOLOG | TOCONS, nullptr, nullptr, ap);
    }
    va_end(ap);
    wake_log_reader();
}

void tablefull(const char* tab, const char* hint) {
    if (hint) log(LOG_ERR, "%s: table is full - %s\n", tab, hint);
    else log(LOG_ERR, "%s: table is full\n", tab);
}

void tty_printf(tty* tp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kprintf(fmt, TOTTY, tp, nullptr, ap);
    va_end(ap);
}

int vsprintf(char* buf, const char* fmt, va_list ap) {
    int n = kprintf(fmt, TOBUFONLY, nullptr, buf, ap);
    buf[n] = 0;
    return n;
}

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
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

char* bitmask_snprintf(uint64_t value, const char* bitfmt, char* buf, size_t size) {
    memset(buf, 0, size);
    if (size <= 22) return buf;
    size_t left = size - 1;                // the final NUL always stays
    char* out = buf;
    auto* b = reinterpret_cast<const unsigned char*>(bitfmt);
    bool newfmt = *b == 0177;
    if (newfmt) ++b;
    const char* numfmt;
    switch (*b++) {
    case 8: numfmt = "%llo"; break;
    case 10: numfmt = "%lld"; break;
    case 16: numfmt = "%llx"; break;
    default: return buf;
    }
    char num[SCRATCH_SIZE];
    // Each emitted byte takes one unit of room; false once none is left, and the result is
    // then complete (the buffer was cleared, so it stays terminated).
    auto emit = [&](int c) -> bool {
        *out++ = static_cast<char>(c);
        return --left != 0;
    };
    snprintf(num, sizeof num, numfmt, value);
    for (const char* s = num; *s; ++s) if (!emit(*s)) return buf;
    if ((!newfmt && value == 0) || left < 3) return buf;

    char sep = '<';
    if (!newfmt) {
        // Bit numbers are 1..32; a name runs to the next byte whose signed value is <= 32.
        for (int bit; (bit = *b++) != 0;) {
            bool set = bit <= 32 && ((static_cast<uint32_t>(value) >> (bit - 1)) & 1);
            if (set) {
                if (!emit(sep)) return buf;
                sep = ',';
                for (; static_cast<signed char>(*b) > 32; ++b) if (!emit(*b)) return buf;
            } else {
                while (static_cast<signed char>(*b) > 32) ++b;
            }
        }
    } else {
        uint64_t field = 0;
        for (int kind; (kind = *b++) != 0;) {
            int pos = *b++;
            switch (kind) {
            case 'b':
                if (pos < 64 && ((value >> pos) & 1)) {
                    if (!emit(sep)) return buf;
                    sep = ',';
                    for (; *b; ++b) if (!emit(*b)) return buf;
                }
                while (*b) ++b;
                ++b;
                break;
            case 'f':
            case 'F': {
                int width = *b++;
                field = pos < 64 ? value >> pos : 0;
                if (width < 64) field &= (uint64_t(1) << width) - 1;
                if (kind == 'F') break;
                if (!emit(sep)) return buf;
                sep = ',';
                for (; *b; ++b) if (!emit(*b)) return buf;
                ++b;
                if (!emit('=')) return buf;
                snprintf(num, sizeof num, numfmt, field);
                for (const char* s = num; *s; ++s) if (!emit(*s)) return buf;
                break;
            }
            case '=':
            case ':':
                if (field == static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(pos)))) {
                    if (kind == '=' && !emit('=')) return buf;
                    for (; *b; ++b) if (!emit(*b)) return buf;
                }
                while (*b) ++b;
                ++b;
                break;
            default:
                while (*b) ++b;
                ++b;
                break;
            }
        }
    }
    if (sep != '<') emit('>');
    return buf;
}

void panic(const char* fmt, ...) {
    int howto = RB_DUMP;
    if (panicking) howto |= RB_NOSYNC;     // a panic or an orderly shutdown is under way
    if (panic_message == nullptr) panic_message = fmt;
    panicking = 1;
    va_list ap;
    va_start(ap, fmt);
    printf("panic: ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
    cpu_reboot(howto, nullptr);
    for (;;) __asm__ volatile("" ::: "memory");
}
