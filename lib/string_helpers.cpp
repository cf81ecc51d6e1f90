// Sizes with units, and C-style escaping and unescaping of byte strings.
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/hexdump.h>
#include <ulvek/kernel.h>
#include <ulvek/math64.h>
#include <ulvek/string.h>
#include <ulvek/string_helpers.h>

// "1.50 KiB": three significant digits, cut (not rounded).
int string_get_size(u64 size, enum string_size_units units, char* buf, int len) {
    static constexpr const char* units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr const char* units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    static constexpr u32 divisor[] = {1000, 1024};
    // units indexes divisor below, so other values are turned away first.
    if (units != STRING_UNITS_10 && units != STRING_UNITS_2) return -EINVAL;

    char decimals[8] = "";
    u32 remainder = 0;
    int unit = 0;
    if (size >= divisor[units]) {
        // Each pass keeps only the remainder of the last division, which is the fraction of the
        // final unit. 1536 in binary units gives size 1, remainder 512 and unit 1. Even the
        // largest u64 ends at unit 6, the last table entry.
        while (size >= divisor[units]) {
            size = div_u64_rem(size, divisor[units], &remainder);
            ++unit;
        }
        unsigned digits = 0;
        // Counts the decimals needed for three significant digits: 2 for 1 to 9, 1 for 10 to 99,
        // and none from 100 up. size is at least 1 here; a zero would never reach the limit and
        // would loop forever.
        for (u32 s = static_cast<u32>(size); s * 10 < 1000; s *= 10) ++digits;
        if (digits) {
            // Turns the remainder into thousandths: 512 * 1000 / 1024 is 500. The text ".500" is
            // then cut after the point and two digits, giving "1.50 KiB".
            remainder = remainder * 1000 / divisor[units];
            snprintf(decimals, sizeof(decimals), ".%03u", remainder);
            decimals[digits + 1] = '\0';
        }
    }
    snprintf(buf, len, "%u%s %s", static_cast<u32>(size), decimals,
             (units == STRING_UNITS_10 ? units_10 : units_2)[unit]);
    return 0;
}
EXPORT_SYMBOL(string_get_size);

namespace {

// A backslash escape and the character it stands for.
struct escape_pair {
    char letter, c;
};

// Read in both directions: unescape_letter maps letter to c, and escape_space maps c back to
// letter.
constexpr escape_pair space_escapes[] = {{'n', '\n'}, {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'f', '\f'}};
// Used for unescaping only. escape_special has its own list, which leaves the double quote alone.
constexpr escape_pair special_unescapes[] = {{'"', '"'}, {'\\', '\\'}, {'a', '\a'}, {'e', '\033'}};

// Like the octal and hex helpers, moves src and dst only on a match, so after a failure the next
// helper starts at the same character.
template <size_t N>
bool unescape_letter(char** src, char** dst, const escape_pair (&pairs)[N]) {
    for (const escape_pair& e : pairs) {
        if (**src != e.letter) continue;
        *(*dst)++ = e.c;
        ++*src;
        return true;
    }
    return false;
}

// One to three octal digits; a digit is taken only while the value is
// below 32, so the result stays a byte.
bool unescape_octal(char** src, char** dst) {
    char* q = *src;
    if (!isodigit(*q)) return false;
    // The limit of 32 can end the number early: for \477 the value is 4, then 39, so the last 7
    // stays in the input as an ordinary character.
    u8 num = static_cast<u8>(*q++ - '0');
    while (num < 32 && isodigit(*q) && q - *src < 3) num = static_cast<u8>(num * 8 + (*q++ - '0'));
    *(*dst)++ = static_cast<char>(num);
    *src = q;
    return true;
}

// Takes one or two digits after the x. With none it fails before touching src or dst, and the
// caller copies the backslash and x as they are.
bool unescape_hex(char** src, char** dst) {
    char* q = *src;
    if (*q++ != 'x') return false;
    int digit = hex_to_bin(*q);
    if (digit < 0) return false;
    ++q;
    u8 num = static_cast<u8>(digit);
    digit = hex_to_bin(*q);
    if (digit >= 0) {
        ++q;
        num = static_cast<u8>(num << 4 | digit);
    }
    *(*dst)++ = static_cast<char>(num);
    *src = q;
    return true;
}

}  // namespace

// A size of 0 means no limit (the in-place form).
int string_unescape(char* src, char* dst, size_t size, unsigned int flags) {
    char* out = dst;
    // size counts output bytes including the terminator, so a size of 1 writes only the
    // terminator. A size of 0 wraps to the largest value here, which is what lifts the limit.
    while (*src && --size) {
        // An unknown escape is copied as two characters, so room for both and the terminator is
        // needed. With less, the backslash is copied as a plain character.
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            ++src;
            // Charges the second byte up front. A recognised escape writes one byte but still
            // costs two, so a limited call may stop before dst is full.
            --size;
            if ((flags & UNESCAPE_SPACE) && unescape_letter(&src, &out, space_escapes)) continue;
            if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out)) continue;
            if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out)) continue;
            if ((flags & UNESCAPE_SPECIAL) && unescape_letter(&src, &out, special_unescapes)) continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}
EXPORT_SYMBOL(string_unescape);

namespace {

// One escape class: the room its escape needs, and the escape of c if the
// class takes c (its length, or 0).
struct escape_class {
    unsigned int flag;
    unsigned int room;
    unsigned int (*take)(u8 c, char* out);
};

unsigned int two(char* out, char c) {
    out[0] = '\\';
    out[1] = c;
    return 2;
}

unsigned int escape_space(u8 c, char* out) {
    for (const escape_pair& e : space_escapes)
        if (c == static_cast<u8>(e.c)) return two(out, e.letter);
    return 0;
}

unsigned int escape_special(u8 c, char* out) {
    switch (c) {
    case '\\': return two(out, '\\');
    case '\a': return two(out, 'a');
    case '\033': return two(out, 'e');
    }
    return 0;
}

unsigned int escape_null(u8 c, char* out) { return c == 0 ? two(out, '0') : 0; }

unsigned int escape_octal(u8 c, char* out) {
    // Takes each byte it is given, so it never returns 0. Byte 27 becomes \033.
    out[0] = '\\';
    out[1] = static_cast<char>('0' + ((c >> 6) & 7));
    out[2] = static_cast<char>('0' + ((c >> 3) & 7));
    out[3] = static_cast<char>('0' + (c & 7));
    return 4;
}

unsigned int escape_hex(u8 c, char* out) {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex_asc_hi(c);
    out[3] = hex_asc_lo(c);
    return 4;
}

// Tried in this order, and the first class to take the byte wins. Octal and hex accept any byte,
// so they come last, and hex is never reached when both flags are set.
constexpr escape_class escape_classes[] = {
    {ESCAPE_SPACE, 2, escape_space},   {ESCAPE_SPECIAL, 2, escape_special},
    {ESCAPE_NULL, 2, escape_null},     {ESCAPE_OCTAL, 4, escape_octal},
    {ESCAPE_HEX, 4, escape_hex},
};

}  // namespace

// Writes no terminator and moves *dst past the output, even when it returns -ENOMEM. A null or
// empty only makes each byte a candidate for escaping.
int string_escape_mem(const char* src, size_t isz, char** dst, size_t osz, unsigned int flags,
                      const char* only) {
    char* p = *dst;
    char* const end = p + osz;
    const bool is_dict = only && *only;
    bool full = false;

    while (isz-- && !full) {
        u8 c = static_cast<u8>(*src++);
        bool escaped = false;
        // strchr would find the dictionary's own terminator for a NUL byte.
        const bool in_dict = !is_dict || (c && strchr(only, c));
        // Bytes outside the dictionary, and printable ones under ESCAPE_NP, skip the classes and
        // are copied unchanged.
        if (!((flags & ESCAPE_NP) && isprint(c)) && in_dict) {
            for (const escape_class& cls : escape_classes) {
                if (!(flags & cls.flag)) continue;
                // The room is needed before the class even looks at c.
                if (static_cast<size_t>(end - p) < cls.room) {
                    full = true;
                    break;
                }
                if (unsigned int n = cls.take(c, p)) {
                    p += n;
                    escaped = true;
                    break;
                }
            }
        }
        if (full || escaped) continue;
        if (p == end) {
            full = true;
            continue;
        }
        *p++ = static_cast<char>(c);
    }
    // Must be taken before *dst moves, or the count would be 0.
    int written = static_cast<int>(p - *dst);
    *dst = p;
    return full ? -ENOMEM : written;
}
EXPORT_SYMBOL(string_escape_mem);
