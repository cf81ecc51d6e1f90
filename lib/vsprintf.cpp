// The printf-style formatter.
//
// Kernel rules: no floating point; output is cut to the buffer but the
// return value counts the full length; 64-bit decimal conversion needs no
// division instruction sequence from a runtime library.
#include <ulvek/kernel.h>
#include <ulvek/string.h>

namespace {

enum : unsigned {
    ZEROPAD = 1,
    SIGN = 2,
    PLUS = 4,
    SPACE = 8,
    LEFT = 16,
    SMALL = 32,
    SPECIAL = 64,
};

struct out {
    char* buf;
    char* end;
    void put(char c) {
        if (buf < end) *buf = c;
        ++buf;
    }
};

// n / 10 and n % 10 by shifts and adds.
inline u64 div10(u64 n, unsigned* rem) {
    u64 q = (n >> 1) + (n >> 2);
    q += q >> 4;
    q += q >> 8;
    q += q >> 16;
    q += q >> 32;
    q >>= 3;
    u64 r = n - q * 10;
    if (r > 9) {
        ++q;
        r -= 10;
    }
    *rem = static_cast<unsigned>(r);
    return q;
}

void number(out& o, u64 num, unsigned base, int width, int precision, unsigned flags) {
    const char* digits = (flags & SMALL) ? "0123456789abcdef" : "0123456789ABCDEF";
    char tmp[24];
    char sign = 0;
    if (flags & SIGN) {
        if (static_cast<s64>(num) < 0) {
            sign = '-';
            num = -static_cast<s64>(num);
        } else if (flags & PLUS) {
            sign = '+';
        } else if (flags & SPACE) {
            sign = ' ';
        }
        if (sign) --width;
    }
    if (flags & SPECIAL) width -= base == 16 ? 2 : (base == 8 ? 1 : 0);

    int i = 0;
    if (num == 0) tmp[i++] = '0';
    while (num) {
        if (base == 10) {
            unsigned r;
            num = div10(num, &r);
            tmp[i++] = digits[r];
        } else {
            unsigned shift = base == 16 ? 4 : 3;
            tmp[i++] = digits[num & (base - 1)];
            num >>= shift;
        }
    }
    if (i > precision) precision = i;
    width -= precision;
    if (!(flags & (ZEROPAD | LEFT)))
        while (width-- > 0) o.put(' ');
    if (sign) o.put(sign);
    if (flags & SPECIAL) {
        if (base == 8 && tmp[i - 1] != '0') o.put('0');
        if (base == 16) {
            o.put('0');
            o.put((flags & SMALL) ? 'x' : 'X');
        }
    }
    if (!(flags & LEFT))
        while (width-- > 0) o.put((flags & ZEROPAD) ? '0' : ' ');
    while (i < precision--) o.put('0');
    while (i-- > 0) o.put(tmp[i]);
    while (width-- > 0) o.put(' ');
}

void string(out& o, const char* s, int width, int precision, unsigned flags) {
    if (!s) s = "(null)";
    int len = static_cast<int>(strnlen(s, precision < 0 ? ~0u : static_cast<unsigned>(precision)));
    if (!(flags & LEFT))
        while (len < width--) o.put(' ');
    for (int i = 0; i < len; ++i) o.put(s[i]);
    while (len < width--) o.put(' ');
}

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
    out o{buf, buf + size};
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        unsigned flags = 0;
        for (;;) {
            char c = *++fmt;
            if (c == '-') flags |= LEFT;
            else if (c == '+') flags |= PLUS;
            else if (c == ' ') flags |= SPACE;
            else if (c == '#') flags |= SPECIAL;
            else if (c == '0') flags |= ZEROPAD;
            else break;
        }
        int width = -1;
        if (*fmt >= '0' && *fmt <= '9') {
            width = 0;
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        } else if (*fmt == '*') {
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= LEFT;
            }
            ++fmt;
        }
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            precision = 0;
            if (*fmt == '*') {
                precision = va_arg(args, int);
                ++fmt;
            } else {
                while (*fmt >= '0' && *fmt <= '9') precision = precision * 10 + (*fmt++ - '0');
            }
            if (precision < 0) precision = 0;
        }
        int qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'z' || *fmt == 't' || *fmt == 'L') {
            qualifier = *fmt++;
            if (qualifier == 'l' && *fmt == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h' && *fmt == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
        unsigned base = 10;
        switch (*fmt) {
        case 'c': {
            if (!(flags & LEFT))
                while (--width > 0) o.put(' ');
            o.put(static_cast<char>(va_arg(args, int)));
            while (--width > 0) o.put(' ');
            continue;
        }
        case 's':
            string(o, va_arg(args, const char*), width, precision, flags);
            continue;
        case 'p':
            flags |= SMALL | ZEROPAD;
            number(o, reinterpret_cast<unsigned long>(va_arg(args, void*)), 16, 8, -1, flags);
            while (fmt[1] >= 'A' && fmt[1] <= 'z' && ((fmt[1] | 0x20) >= 'a')) ++fmt;
            continue;
        case '%':
            o.put('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= SMALL;
            [[fallthrough]];
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;
        default:
            o.put('%');
            if (*fmt) o.put(*fmt);
            else --fmt;
            continue;
        }
        if (flags & LEFT) flags &= ~ZEROPAD;
        if (precision >= 0) flags &= ~ZEROPAD;
        u64 num;
        bool sign = flags & SIGN;
        switch (qualifier) {
        case 'L': num = va_arg(args, unsigned long long); break;
        case 'l': num = sign ? static_cast<u64>(va_arg(args, long)) : va_arg(args, unsigned long); break;
        case 'z': num = va_arg(args, size_t); break;
        case 't': num = static_cast<u64>(va_arg(args, ptrdiff_t)); break;
        case 'h': num = sign ? static_cast<u64>(static_cast<short>(va_arg(args, int)))
                             : static_cast<unsigned short>(va_arg(args, int)); break;
        case 'H': num = sign ? static_cast<u64>(static_cast<signed char>(va_arg(args, int)))
                             : static_cast<unsigned char>(va_arg(args, int)); break;
        default: num = sign ? static_cast<u64>(va_arg(args, int)) : va_arg(args, unsigned int); break;
        }
        number(o, num, base, width, precision, flags);
    }
    if (size) *(o.buf < o.end ? o.buf : o.end - 1) = '\0';
    return static_cast<int>(o.buf - buf);
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) {
    int n = vsnprintf(buf, size, fmt, args);
    if (static_cast<size_t>(n) < size) return n;
    return size ? static_cast<int>(size - 1) : 0;
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int sprintf(char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, ~0u >> 1, fmt, args);
    va_end(args);
    return n;
}
