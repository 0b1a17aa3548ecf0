// The printf engine: flags "-+ #0", width and precision (also "*"), the length modifiers
// hh h l ll z t j, and the conversions d i u o x X c s p %. Floating point is not converted.
// Output goes to a callback in pieces, so the same engine serves strings, streams and
// descriptors.
#include <stdio.h>
#include <string.h>

namespace {

enum : unsigned { F_LEFT = 1, F_PLUS = 2, F_SPACE = 4, F_ALT = 8, F_ZERO = 16 };

// Counts what it hands to the callback; that total becomes the return value of vformat. Empty
// pieces are dropped here, so the callback is not called with a length of 0.
struct sink {
    void (*out)(void*, const char*, size_t);
    void* arg;
    int total;
    void put(const char* s, size_t n) {
        if (n == 0) return;
        out(arg, s, n);
        total += static_cast<int>(n);
    }
    // A zero or negative n writes nothing, so callers can pass width minus length without clamping
    // it. A pad of 20 goes out as 16 and 4.
    void pad(char c, int n) {
        char buf[16];
        memset(buf, c, sizeof(buf));
        while (n > 0) {
            int k = n < 16 ? n : 16;
            put(buf, static_cast<size_t>(k));
            n -= k;
        }
    }
};

// Converts v in the base into the end of buf; returns the first digit's address.
char* put_digits(char* end, unsigned long long v, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    // On i386 a 64-bit division is a call into a helper routine. Both loops test at the end so
    // that 0 still yields one digit.
    if (base == 10 && v <= 0xffffffffu) {          // the common case without 64-bit division
        auto w = static_cast<uint32_t>(v);
        do { *--p = static_cast<char>('0' + w % 10); w /= 10; } while (w != 0);
        return p;
    }
    do { *--p = digits[v % base]; v /= base; } while (v != 0);
    return p;
}

void emit_number(sink& s, unsigned long long v, bool negative, unsigned base, bool upper,
                 unsigned flags, int width, int prec) {
    // The longest number is a 64-bit value in octal, 22 digits. Zeros from the precision are
    // padded straight to the sink and take no room here.
    char buf[24];
    char* end = buf + sizeof(buf);
    // As C requires, a zero value with precision 0 prints no digits.
    char* p = (prec == 0 && v == 0) ? end : put_digits(end, v, base, upper);
    int digits = static_cast<int>(end - p);
    char prefix[3];
    int plen = 0;
    if (negative) prefix[plen++] = '-';
    else if (flags & F_PLUS) prefix[plen++] = '+';
    else if (flags & F_SPACE) prefix[plen++] = ' ';
    // Zero gets no 0x, so %p of a null pointer prints plain "0".
    if ((flags & F_ALT) && base == 16 && v != 0) {
        prefix[plen++] = '0';
        prefix[plen++] = upper ? 'X' : 'x';
    }
    int zeros = prec > digits ? prec - digits : 0;
    // Octal with '#' must begin with a zero, unless the precision or the value supplies one: 8
    // gives "010", 0 stays "0". Testing digits == 0 first keeps *p from being read at the end of
    // buf.
    if ((flags & F_ALT) && base == 8 && zeros == 0 && (digits == 0 || *p != '0')) zeros = 1;
    int len = plen + zeros + digits;
    int fill = width > len ? width - len : 0;
    // Zero fill goes between the sign and the digits: "%06d" of -42 has length 3 and fill 3,
    // giving "-00042". Left alignment or an explicit precision turns it off.
    if ((flags & F_ZERO) && !(flags & F_LEFT) && prec < 0) {
        zeros += fill;
        fill = 0;
    }
    if (!(flags & F_LEFT)) s.pad(' ', fill);
    s.put(prefix, static_cast<size_t>(plen));
    s.pad('0', zeros);
    s.put(p, static_cast<size_t>(digits));
    if (flags & F_LEFT) s.pad(' ', fill);
}

}  // namespace

// Arguments are taken strictly in the order width, precision, value; reading one with the wrong
// size would shift all that follow.
int vformat(void (*out)(void*, const char*, size_t), void* arg, const char* fmt, va_list ap) {
    sink s{out, arg, 0};
    while (*fmt != '\0') {
        const char* lit = fmt;
        while (*fmt != '\0' && *fmt != '%') ++fmt;
        s.put(lit, static_cast<size_t>(fmt - lit));
        if (*fmt == '\0') break;
        const char* conv_start = fmt++;

        unsigned flags = 0;
        // Leading zeros are consumed here as flags, so the width starts at a nonzero digit.
        for (;; ++fmt) {
            if (*fmt == '-') flags |= F_LEFT;
            else if (*fmt == '+') flags |= F_PLUS;
            else if (*fmt == ' ') flags |= F_SPACE;
            else if (*fmt == '#') flags |= F_ALT;
            else if (*fmt == '0') flags |= F_ZERO;
            else break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                flags |= F_LEFT;
                // The most negative int has no positive counterpart, so it is treated as no width.
                width = width == -2147483647 - 1 ? 0 : -width;
            }
            ++fmt;
        } else {
            // Once the width reaches 100000 further digits are skipped, not added; it stays at or
            // below 999999 and cannot overflow.
            while (*fmt >= '0' && *fmt <= '9')
                if (width < 100000) width = width * 10 + (*fmt++ - '0');
                else ++fmt;
        }
        // -1 means no precision was given, which differs from 0: "%.d" counts as precision 0.
        int prec = -1;
        if (*fmt == '.') {
            ++fmt;
            prec = 0;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                if (prec < 0) prec = -1;
                ++fmt;
            } else {
                while (*fmt >= '0' && *fmt <= '9')
                    if (prec < 100000) prec = prec * 10 + (*fmt++ - '0');
                    else ++fmt;
            }
        }
        int size = 0;                      // -2 hh, -1 h, 0 int, 1 long, 2 long long
        for (;; ++fmt) {
            if (*fmt == 'h') --size;
            else if (*fmt == 'l') ++size;
            else if (*fmt == 'z' || *fmt == 't') size = 1;
            else if (*fmt == 'j' || *fmt == 'q') size = 2;
            else break;
        }
        if (size > 2) size = 2;
        if (size < -2) size = -2;

        char c = *fmt;
        // The ending zero is not stepped over, so a format cut off after '%' still stops the outer
        // loop.
        if (c != '\0') ++fmt;
        switch (c) {
        case 'd':
        case 'i': {
            long long v;
            if (size == 2) v = va_arg(ap, long long);
            else if (size == 1) v = va_arg(ap, long);
            else v = va_arg(ap, int);
            // Short and char arguments arrive promoted to int and are narrowed afterwards: %hhd of
            // 300 prints 44.
            if (size == -1) v = static_cast<short>(v);
            if (size == -2) v = static_cast<signed char>(v);
            bool neg = v < 0;
            // Negating in unsigned arithmetic also works for the smallest long long, whose
            // magnitude does not fit the signed type.
            unsigned long long mag = neg ? 0ull - static_cast<unsigned long long>(v)
                                         : static_cast<unsigned long long>(v);
            emit_number(s, mag, neg, 10, false, flags, width, prec);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v;
            if (size == 2) v = va_arg(ap, unsigned long long);
            else if (size == 1) v = va_arg(ap, unsigned long);
            else v = va_arg(ap, unsigned);
            if (size == -1) v = static_cast<unsigned short>(v);
            if (size == -2) v = static_cast<unsigned char>(v);
            unsigned base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
            // Unsigned conversions carry no sign, so '+' and space are removed before emit_number
            // could act on them.
            emit_number(s, v, false, base, c == 'X', flags & ~(F_PLUS | F_SPACE), width, prec);
            break;
        }
        case 'p': {
            auto v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
            emit_number(s, v, false, 16, false, (flags | F_ALT) & ~(F_PLUS | F_SPACE), width, prec);
            break;
        }
        case 'c': {
            char ch = static_cast<char>(va_arg(ap, int));
            if (!(flags & F_LEFT)) s.pad(' ', width - 1);
            s.put(&ch, 1);
            if (flags & F_LEFT) s.pad(' ', width - 1);
            break;
        }
        case 's': {
            const char* str = va_arg(ap, const char*);
            if (str == nullptr) str = "(null)";
            // With a precision at most that many bytes are read, so the string then needs no
            // ending zero.
            int n = static_cast<int>(prec >= 0 ? strnlen(str, static_cast<size_t>(prec)) : strlen(str));
            if (!(flags & F_LEFT)) s.pad(' ', width - n);
            s.put(str, static_cast<size_t>(n));
            if (flags & F_LEFT) s.pad(' ', width - n);
            break;
        }
        case '%':
            s.put("%", 1);
            break;
        default:
            // An unknown or truncated conversion is copied as it stands.
            s.put(conv_start, static_cast<size_t>(fmt - conv_start));
            break;
        }
    }
    return s.total;
}

namespace {
struct string_sink {
    char* buf;
    size_t size;                           // room including the terminator
    size_t used;
};
void string_out(void* arg, const char* s, size_t n) {
    auto* ss = static_cast<string_sink*>(arg);
    // Written as used + 1 < size so that size 0 cannot wrap round; in that case buf is not
    // touched.
    if (ss->used + 1 < ss->size) {
        size_t room = ss->size - 1 - ss->used;
        size_t k = n < room ? n : room;
        memcpy(ss->buf + ss->used, s, k);
    }
    // Counts text that did not fit too, which lets vsnprintf find where the terminator goes.
    ss->used += n;
}
}  // namespace

// Returns the full length, not the stored one: "hello" with size 4 leaves "hel" and returns 5, so
// a result of size or more means the text was cut.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    string_sink ss{buf, size, 0};
    int n = vformat(string_out, &ss, fmt, ap);
    if (size != 0) buf[ss.used < size ? ss.used : size - 1] = '\0';
    return n;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The real size is unknown here, so the caller must provide room for the whole text.
    int n = vsnprintf(buf, 0x7fffffff, fmt, ap);
    va_end(ap);
    return n;
}
