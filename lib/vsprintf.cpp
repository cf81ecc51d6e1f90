// The printf-style formatter, formatted input scanning and the "%p"
// extensions that print kernel objects.
//
// Kernel rules: no floating point; output is cut to the buffer but the
// result counts the full length; 64-bit decimal conversion uses reciprocal
// multiplications only, since this processor has no 64-bit divide.
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/ctype.h>
#include <ulvek/dcache.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/hexdump.h>
#include <ulvek/ioport.h>
#include <ulvek/kallsyms.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/math64.h>
#include <ulvek/mm.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>
#include <ulvek/string_helpers.h>
#include <ulvek/in.h>
#include <ulvek/in6.h>

extern "C" {
// Turns a format and its arguments into text, and text back into values. vsnprintf calls
// format_decode for one piece of the format at a time and hands the resulting format_spec to
// string, number or pointer, which picks an extension by the letters after %p. Converters take the
// write position and return the new one; it may run past end, because put counts what it does not
// store. vsscanf goes the other way through the simple_strto functions. The variable here is the
// policy restricted_pointer reads for %pK.
constinit int kptr_restrict;
}

namespace {

// ---------------------------------------------------------------------------
// Decoded conversions.

enum format_type : u8 {
    FORMAT_TYPE_NONE,  // literal text
    // Not yet a conversion: a * was met. vsnprintf fetches the number into the spec, and the next
    // format_decode call sees this type and goes on behind the *.
    FORMAT_TYPE_WIDTH,
    FORMAT_TYPE_PRECISION,
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    // Unknown letter: vsnprintf prints the % and takes no argument for it.
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
};

enum : u8 {
    ZEROPAD = 0x01,
    // Makes number read its 64-bit value as signed.
    SIGN = 0x02,
    PLUS = 0x04,
    SPACE = 0x08,
    LEFT = 0x10,
    SMALL = 0x20,  // OR-ed into a digit it lowers a hexadecimal letter
    // The # flag: a 0x or 0 prefix, whose columns count towards the field width.
    SPECIAL = 0x40,
};

constexpr u8 NO_QUALIFIER = 0xff;

// The state of one conversion. It survives from one format_decode call to the next, so that a
// width or precision can be filled in between; converters get a copy and may change it freely.
struct format_spec {
    u8 type;
    u8 flags;
    u8 base;
    u8 qualifier;
    s16 field_width;  // -1: none
    s16 precision;    // -1: none
};
static_assert(sizeof(format_spec) == 8, "format_spec travels by value in two words");

constexpr format_spec make_spec(u8 base, u8 flags, s16 width = -1, s16 precision = -1) {
    return {FORMAT_TYPE_NONE, flags, base, NO_QUALIFIER, width, precision};
}

// OR-ing SMALL turns A (0x41) into a (0x61) and leaves the digits as they are, since 0x30 to 0x39
// already have that bit.
constexpr char digits_upper[] = "0123456789ABCDEF";
constexpr int default_ptr_width = 2 * sizeof(void*);

// Stores a character when it fits; always advances, so the position counts
// the whole output.
inline void put(char*& buf, char* end, char c) {
    if (buf < end) *buf = c;
    ++buf;
}

// Needs a digit at *s, as the first character is taken unchecked. Leaves *s on the first character
// that is no digit.
int skip_atoi(const char** s) {
    int i = 0;
    do {
        i = i * 10 + *((*s)++) - '0';
    } while (isdigit(**s));
    return i;
}

// ---------------------------------------------------------------------------
// Decimal conversion without division. Digits come out least significant
// first.

// Up to 8 digits of r < 100000000, without leading zeros.
char* put_dec_trunc8(char* buf, u32 r) {
    u32 q;
    // Each round takes off the lowest digit until at most four are left, where a 32-bit product is
    // enough.
    while (r >= 10000) {
        // The factor is 2^32 / 10 rounded up, so the upper half of the product is the quotient:
        // 12345678 gives 1234567 and the digit 8.
        q = static_cast<u32>((static_cast<u64>(r) * 0x1999999A) >> 32);
        *buf++ = static_cast<char>('0' + (r - q * 10));
        r = q;
    }
    q = (r * 0x199a) >> 16;  // r / 10 for r < 10000
    *buf++ = static_cast<char>('0' + (r - q * 10));
    // A zero quotient means no higher digits, and stopping here avoids leading zeros. The value 0
    // has already given its single 0.
    if (q == 0) return buf;
    r = (q * 0xcd) >> 11;  // q / 10 for q < 1000
    *buf++ = static_cast<char>('0' + (q - r * 10));
    if (r == 0) return buf;
    q = (r * 0xcd) >> 11;
    *buf++ = static_cast<char>('0' + (r - q * 10));
    if (q == 0) return buf;
    *buf++ = static_cast<char>('0' + q);
    return buf;
}

// Exactly 4 digits of r < 10000.
char* put_dec_full4(char* buf, u32 r) {
    u32 q = (r * 0xccd) >> 15;  // r / 10 for r < 10000
    // Zeros are kept, since higher groups follow: 42 is stored as 2, 4, 0, 0.
    buf[0] = static_cast<char>('0' + (r - q * 10));
    r = (q * 0xcd) >> 11;
    buf[1] = static_cast<char>('0' + (q - r * 10));
    q = (r * 0xcd) >> 11;
    buf[2] = static_cast<char>('0' + (r - q * 10));
    buf[3] = static_cast<char>('0' + q);
    return buf + 4;
}

// Writes x mod 10000 as 4 digits and returns x / 10000 (x < 2^32): the
// reciprocal is exact for every sum put_dec builds.
u32 put_dec_helper4(char* buf, u32 x) {
    // The factor is 2^43 / 10000 rounded up; the 64-bit product shifted by 43 gives the quotient
    // without a division.
    u32 q = static_cast<u32>((static_cast<u64>(x) * 0x346DC5D7) >> 43);
    put_dec_full4(buf, x - q * 10000);
    return q;
}

// All digits of n. The 64-bit value is cut into 16-bit parts d3..d0, and
// n = d3 * 2^48 + d2 * 2^32 + d1 * 2^16 + d0 is regrouped in base 10000
// with the decimal expansions of those powers (2^16 = 6 5536,
// 2^32 = 42 9496 7296, 2^48 = 281 4749 7671 0656).
char* put_dec(char* buf, u64 n) {
    // Short values go this way. What remains has at least nine digits, so trimming zeros at the
    // end meets a non-zero digit before the start of buf.
    if (n < 100000000) return put_dec_trunc8(buf, static_cast<u32>(n));
    u32 d0 = n & 0xffff, d1 = (n >> 16) & 0xffff, d2 = (n >> 32) & 0xffff, d3 = n >> 48;
    // Lowest group of four digits. The sum is at most 65535 * (656 + 7296 + 5536 + 1) = 884001615,
    // which fits 32 bits.
    u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    // q becomes the carry into the next group. For n = 2^32 only d2 is 1: the groups are 7296,
    // 9496 and 42, which read from the top give 4294967296.
    q = put_dec_helper4(buf, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_dec_helper4(buf + 4, q);
    q += 4749 * d3 + 42 * d2;
    q = put_dec_helper4(buf + 8, q);
    // What lies above twelve digits: at most 18446744, so put_dec_trunc8 can take it.
    q += 281 * d3;
    buf += 12;
    // With nothing above, the third group may have stored leading zeros. They stand last in the
    // reversed text and are taken off there.
    if (q) {
        buf = put_dec_trunc8(buf, q);
    } else {
        while (buf[-1] == '0') --buf;
    }
    return buf;
}

// ---------------------------------------------------------------------------
// The basic converters.

char* number(char* buf, char* end, u64 num, format_spec spec) {
    // Digits are produced lowest first and written out backwards. The longest case, 64 bits in
    // octal, has 22 digits and fits these 24 bytes.
    char tmp[3 * sizeof(num)];
    const char locase = spec.flags & SMALL;
    // Remembered for octal, where zero is already a 0 and gets no prefix.
    const bool is_zero = num == 0;
    const bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
    int field_width = spec.field_width;
    int precision = spec.precision;

    // Zeros to the right of a number would change its value, so left-justifying switches zero
    // padding off.
    if (spec.flags & LEFT) spec.flags &= ~ZEROPAD;
    char sign = 0;
    if (spec.flags & SIGN) {
        if (static_cast<s64>(num) < 0) {
            sign = '-';
            num = -static_cast<s64>(num);
        } else if (spec.flags & PLUS) {
            sign = '+';
        } else if (spec.flags & SPACE) {
            sign = ' ';
        }
        // The sign uses up one column of the width.
        if (sign) --field_width;
    }
    // The prefix is paid for before the padding is worked out: two columns for 0x, one for the
    // octal 0.
    if (need_pfx) {
        if (spec.base == 16)
            field_width -= 2;
        else if (!is_zero)
            --field_width;
    }

    int i = 0;
    // A single digit needs no loop in any base, and this also gives zero its one digit.
    if (num < spec.base) {
        tmp[i++] = digits_upper[num] | locase;
    } else if (spec.base != 10) {
        // Bases 8 and 16 are powers of two, so masking and shifting replace the division.
        const unsigned mask = spec.base - 1u;
        const unsigned shift = spec.base == 16 ? 4 : 3;
        do {
            tmp[i++] = digits_upper[static_cast<unsigned>(num) & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = static_cast<int>(put_dec(tmp, num) - tmp);
    }

    // From here precision is the number of digit places, at least as many as there are digits.
    // What is left of field_width is pure padding.
    if (i > precision) precision = i;
    field_width -= precision;
    // Spaces go before the sign and the prefix, zeros behind them. Each padding loop ends with
    // field_width negative, so only one of the three writes anything.
    if (!(spec.flags & (ZEROPAD | LEFT)))
        while (--field_width >= 0) put(buf, end, ' ');
    if (sign) put(buf, end, sign);
    if (need_pfx) {
        if (spec.base == 16 || !is_zero) put(buf, end, '0');
        if (spec.base == 16) put(buf, end, static_cast<char>('X' | locase));
    }
    // For -5 in "%08.3d" the sign leaves 7 columns and the precision takes 3: four padding zeros,
    // then two more for the precision, then the 5 give -0000005.
    if (!(spec.flags & LEFT)) {
        const char c = (spec.flags & ZEROPAD) ? '0' : ' ';
        while (--field_width >= 0) put(buf, end, c);
    }
    while (i <= --precision) put(buf, end, '0');
    while (--i >= 0) put(buf, end, tmp[i]);
    while (--field_width >= 0) put(buf, end, ' ');
    return buf;
}

// Pads what was just written (n characters ending at buf) to the field
// width: spaces after it when left-justified, else the text moves right.
char* widen_string(char* buf, int n, char* end, format_spec spec) {
    // A width of -1 ends here too, as n is not negative.
    if (n >= spec.field_width) return buf;
    unsigned spaces = spec.field_width - n;
    if (!(spec.flags & LEFT)) {
        char* start = buf - n;
        // Text that began behind the end was never stored, so there is nothing to move and only
        // the position advances.
        if (start < end) {
            size_t size = end - start;
            // The padding alone fills what is left of the buffer; the text is pushed out entirely.
            if (size <= spaces) {
                memset(start, ' ', size);
            } else {
                size_t len = static_cast<size_t>(n);
                // Only the part that still fits after the shift is moved: with 6 bytes left, 4
                // spaces and 5 characters, two are kept.
                if (len > size - spaces) len = size - spaces;
                // The old and new places may overlap, so memcpy would not do.
                memmove(start + spaces, start, len);
                memset(start, ' ', spaces);
            }
        }
        // The position grows by the full padding even where the buffer ended, so the counted
        // length stays right.
        return buf + spaces;
    }
    while (spaces--) put(buf, end, ' ');
    return buf;
}

// Reads s up to its NUL or up to the precision, so with a precision the text needs no terminator.
char* string(char* buf, char* end, const char* s, format_spec spec) {
    // Null and anything else in the first page are not strings.
    if (reinterpret_cast<unsigned long>(s) < PAGE_SIZE) s = "(null)";
    int len = 0;
    while (len != spec.precision && s[len]) ++len;
    // This loop leaves field_width below len, so the one after the text pads only left-justified
    // output.
    if (!(spec.flags & LEFT))
        while (len < spec.field_width--) put(buf, end, ' ');
    for (int i = 0; i < len; ++i) put(buf, end, s[i]);
    while (len < spec.field_width--) put(buf, end, ' ');
    return buf;
}

// Bounded writer for the small text areas the extensions build first.
struct area {
    char* p;
    char* end;  // one before the area's last byte: room for the NUL
    // Drops what does not fit without advancing, unlike put: p must stay inside the array.
    void add(char c) {
        if (p < end) *p++ = c;
    }
    void add(const char* s) {
        while (*s) add(*s++);
    }
    // number counts past the end, so its result is pulled back to end before it becomes the write
    // position.
    void num(u64 v, format_spec spec) {
        char* q = number(p, end, v, spec);
        p = q < end ? q : end;
    }
    // Ends the text in the byte the constructor values keep free, and returns the start so that it
    // can be passed straight to string.
    const char* finish(char* start) {
        *p = '\0';
        return start;
    }
};

// ---------------------------------------------------------------------------
// "%p" extensions.

constexpr format_spec hex_byte_spec = make_spec(16, SMALL | ZEROPAD, 2);
constexpr format_spec dec_spec = make_spec(10, 0);

// Without a width the address gets all its digits, zero-padded, plus two columns for 0x if asked
// for. A given width pads with spaces unless the format has a 0 flag.
char* pointer_value(char* buf, char* end, unsigned long value, format_spec spec) {
    spec.flags |= SMALL;
    if (spec.field_width == -1) {
        spec.field_width = default_ptr_width + ((spec.flags & SPECIAL) ? 2 : 0);
        spec.flags |= ZEROPAD;
    }
    spec.base = 16;
    return number(buf, end, value, spec);
}

// Symbols: "S"/"F" name+offset/size, "s"/"f" the name alone, "B" a return
// address (attributed to the call before it); "0x%lx" when no symbol covers
// the address.
char* symbol_string(char* buf, char* end, void* ptr, format_spec spec, const char* fmt) {
    unsigned long value = reinterpret_cast<unsigned long>(ptr);
    if (fmt[1] == 'R') value &= ~1UL;  // the return-address mode bit
    char sym[KSYM_SYMBOL_LEN];
    if (*fmt == 'B')
        sprint_backtrace(sym, value);
    else if (*fmt == 's' || *fmt == 'f')
        sprint_symbol_no_offset(sym, value);
    else
        sprint_symbol(sym, value);
    // The symbol text is built in full first, so that width and precision apply to the whole of
    // it.
    return string(buf, end, sym, spec);
}

// Builds the text in a local area and lets string apply the width. "R" spells the flags out, "r"
// prints them as a number. An I/O range from 0x3f8 to 0x3ff starts as "[io  0x03f8-0x03ff".
char* resource_string(char* buf, char* end, const resource* res, format_spec spec, const char* fmt) {
    // The width includes the 0x: 6 gives four digits, and 10 for memory gives eight.
    static constexpr format_spec io_spec = make_spec(16, SPECIAL | SMALL | ZEROPAD, 6);
    static constexpr format_spec mem_spec = make_spec(16, SPECIAL | SMALL | ZEROPAD, 10);
    static constexpr format_spec bus_spec = make_spec(16, SMALL | ZEROPAD, 2);
    static constexpr format_spec flag_spec = make_spec(16, SPECIAL | SMALL);

    char text[59];
    area a{text, text + sizeof(text) - 1};
    bool decode = fmt[0] == 'R';
    const format_spec* specp;
    a.add('[');
    // The first type bit set names the resource, in this order, however
    // many others are set with it.
    static constexpr struct {
        unsigned long bit;
        const char* word;
        const format_spec* spec;
    } types[] = {
        {IORESOURCE_IO, "io  ", &io_spec},    {IORESOURCE_MEM, "mem ", &mem_spec},
        {IORESOURCE_IRQ, "irq ", &dec_spec},  {IORESOURCE_DMA, "dma ", &dec_spec},
        {IORESOURCE_BUS, "bus ", &bus_spec},
    };
    specp = nullptr;
    for (const auto& ty : types) {
        if (res->flags & ty.bit) {
            a.add(ty.word);
            specp = ty.spec;
            break;
        }
    }
    // With an unknown type the decoded form would say little, so the raw flags are printed even
    // for "R".
    if (!specp) {
        a.add("??? ");
        specp = &mem_spec;
        decode = false;
    }
    // An unset resource has no address assigned yet, so its size is shown instead of a range.
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        a.add("size ");
        a.num(resource_size(res), *specp);
    } else {
        a.num(res->start, *specp);
        // A range of one, such as a single interrupt, prints its number once.
        if (res->start != res->end) {
            a.add('-');
            a.num(res->end, *specp);
        }
    }
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64) a.add(" 64bit");
        if (res->flags & IORESOURCE_PREFETCH) a.add(" pref");
        if (res->flags & IORESOURCE_WINDOW) a.add(" window");
        if (res->flags & IORESOURCE_DISABLED) a.add(" disabled");
    } else {
        a.add(" flags ");
        a.num(res->flags, flag_spec);
    }
    a.add(']');
    return string(buf, end, a.finish(text), spec);
}

// The field width is the number of bytes here, not of columns: 3 bytes under "%*phC" print like
// 0a:ff:10. Without a width one byte is printed, and more than 64 are cut to 64.
char* hex_string(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt) {
    if (spec.field_width == 0) return buf;
    if (reinterpret_cast<unsigned long>(addr) <= 16) return string(buf, end, nullptr, spec);
    char separator;
    switch (fmt[1]) {
    case 'C': separator = ':'; break;
    case 'D': separator = '-'; break;
    case 'N': separator = 0; break;
    default: separator = ' '; break;
    }
    int len = spec.field_width < 0 ? 1 : min<int>(spec.field_width, 64);
    for (int i = 0; i < len; ++i) {
        put(buf, end, hex_asc_hi(addr[i]));
        put(buf, end, hex_asc_lo(addr[i]));
        if (separator && i != len - 1) put(buf, end, separator);
    }
    return buf;
}

// The field width gives the number of bits. Words of 32 bits print from the highest down with
// commas between them; no bits print nothing.
char* bitmap_string(char* buf, char* end, const unsigned long* bitmap, format_spec spec) {
    const int nr_bits = max<int>(spec.field_width, 0);
    // The highest chunk holds the odd bits: of 36 bits it has 4, and the chunks below have 32.
    int chunksz = nr_bits % 32 ? nr_bits % 32 : 32;
    bool first = true;
    for (int i = ALIGN_UP(nr_bits, 32) - 32; i >= 0; i -= 32) {
        u32 val = bitmap[i / 32];
        // Bits above nr_bits may hold anything and are masked off. A full chunk is left out
        // because shifting by 32 is undefined.
        if (chunksz < 32) val &= (1u << chunksz) - 1;
        if (!first) put(buf, end, ',');
        // One digit for each four bits, rounded up, so 36 set bits print f,ffffffff.
        buf = number(buf, end, val, make_spec(16, SMALL | ZEROPAD, static_cast<s16>((chunksz + 3) / 4)));
        chunksz = 32;
        first = false;
    }
    return buf;
}

// Prints runs of set bits as ranges: bits 0 to 3 and 7 give 0-3,7. The field width is again the
// number of bits.
char* bitmap_list_string(char* buf, char* end, const unsigned long* bitmap, format_spec spec) {
    const unsigned long nr_bits = max<int>(spec.field_width, 0);
    bool first = true;
    for (unsigned long cur = find_first_bit(bitmap, nr_bits); cur < nr_bits;) {
        unsigned long rbot = cur;
        // The last bit of the run. A search that finds no zero bit returns nr_bits, so a run up to
        // the top ends at nr_bits - 1.
        cur = find_next_zero_bit(bitmap, nr_bits, rbot + 1) - 1;
        if (!first) put(buf, end, ',');
        first = false;
        buf = number(buf, end, rbot, dec_spec);
        if (cur > rbot) {
            put(buf, end, '-');
            buf = number(buf, end, cur, dec_spec);
        }
        cur = find_next_bit(bitmap, nr_bits, cur + 1);
    }
    return buf;
}

char* mac_address_string(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt) {
    char text[6 * 3];
    char* p = text;
    // "M" separates with colons, "MF" with dashes, and "m" runs the digits together. The longest
    // form has 12 digits, 5 separators and the NUL.
    char separator = fmt[0] == 'M' ? (fmt[1] == 'F' ? '-' : ':') : 0;
    bool reversed = fmt[1] == 'R';
    for (int i = 0; i < 6; ++i) {
        p = hex_byte_pack(p, addr[reversed ? 5 - i : i]);
        if (separator && i != 5) *p++ = separator;
    }
    *p = '\0';
    return string(buf, end, text, spec);
}

// "a.b.c.d"; fmt[0] 'i' pads each number to 3 digits, fmt[2] picks the
// byte order ('h', 'l': reversed; 'n', 'b' or none: as stored).
char* ip4_string(char* p, const u8* addr, const char* fmt) {
    bool leading_zeros = fmt[0] == 'i';
    int index = 0, step = 1;
    // fmt[1] is tested first, so that fmt[2] is not read beyond the end of the format.
    if (fmt[1] && (fmt[2] == 'h' || fmt[2] == 'l')) {
        index = 3;
        step = -1;
    }
    for (int i = 0; i < 4; ++i, index += step) {
        char tmp[4];
        // The digits come lowest first, three at most for a byte. Padding zeros are therefore
        // appended, and printing backwards puts them in front: 7 becomes 007.
        int digits = static_cast<int>(put_dec_trunc8(tmp, addr[index]) - tmp);
        if (leading_zeros)
            while (digits < 3) tmp[digits++] = '0';
        while (digits--) *p++ = tmp[digits];
        if (i < 3) *p++ = '.';
    }
    *p = '\0';
    return p;
}

// Ten zero bytes and then ff ff: an IPv4 address inside an IPv6 one, printed as ::ffff:a.b.c.d.
bool ipv6_v4mapped(const u8* a) {
    for (int i = 0; i < 10; ++i)
        if (a[i]) return false;
    return a[10] == 0xff && a[11] == 0xff;
}

// Tests the interface half for 00 or 02, then 00 5e fe. The OR makes both values of the first byte
// pass.
bool ipv6_isatap(const u8* a) {
    return (a[8] | 0x02) == 0x02 && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
}

// The short form: leading zeros of a group are dropped and one run of zero groups becomes "::", as
// in 2001:db8::1. p needs room for the longest form.
char* ip6_compressed_string(char* p, const u8* addr) {
    const bool use_ipv4 = ipv6_v4mapped(addr) || ipv6_isatap(addr);
    // If the last 32 bits print in dotted form, only the first six groups are hexadecimal and may
    // join a zero run.
    const int range = use_ipv4 ? 6 : 8;
    u16 word[8];
    for (int i = 0; i < 8; ++i) word[i] = static_cast<u16>(addr[2 * i] << 8 | addr[2 * i + 1]);

    // The longest run of zero groups (the first of equal ones) becomes "::".
    int longest = 1, colonpos = -1;
    for (int i = 0; i < range; ++i) {
        int run = 0;
        while (i + run < range && word[i + run] == 0) ++run;
        // The longest run starts at 1, so a single zero group is printed as 0, not shortened.
        if (run > longest) {
            longest = run;
            colonpos = i;
        }
    }
    // Set when a group was written and the next item owes it a colon. After "::" none is owed.
    bool needcolon = false;
    for (int i = 0; i < range; ++i) {
        if (i == colonpos) {
            if (needcolon || i == 0) *p++ = ':';
            *p++ = ':';
            needcolon = false;
            // One less than the run, as the loop adds the last step.
            i += longest - 1;
            continue;
        }
        if (needcolon) *p++ = ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nibble = (word[i] >> shift) & 0xf;
            // Zeros before the first significant digit are skipped, but the last digit is printed
            // in any case, so that a zero group shows as 0.
            if (nibble || started || shift == 0) {
                *p++ = hex_asc[nibble];
                started = true;
            }
        }
        needcolon = true;
    }
    if (use_ipv4) {
        if (needcolon) *p++ = ':';
        p = ip4_string(p, addr + 12, "I4");
    }
    *p = '\0';
    return p;
}

// "I" puts colons between the groups, "i" prints 32 digits in a row. The bytes are stored highest
// first and need no swap.
char* ip6_string(char* p, const u8* addr, const char* fmt) {
    for (int i = 0; i < 8; ++i) {
        p = hex_byte_pack(p, addr[2 * i]);
        p = hex_byte_pack(p, addr[2 * i + 1]);
        if (fmt[0] == 'I' && i != 7) *p++ = ':';
    }
    *p = '\0';
    return p;
}

char* ip6_addr_string(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt) {
    // Sized for the longest text, six groups and a dotted address, which also covers eight full
    // groups.
    char text[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(text, addr);
    else
        ip6_string(text, addr, fmt);
    return string(buf, end, text, spec);
}

char* ip4_addr_string(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt) {
    char text[sizeof("255.255.255.255")];
    ip4_string(text, addr, fmt);
    return string(buf, end, text, spec);
}

char* ip6_addr_string_sa(char* buf, char* end, const sockaddr_in6* sa, format_spec spec,
                         const char* fmt) {
    bool have_p = false, have_s = false, have_f = false, compressed = false;
    // Skips the "I" or "i" and the "S". The option letters may come in any order, but port, flow
    // and scope print in a fixed one.
    const char* letters = fmt + 2;
    for (; isalpha(*letters); ++letters) {
        switch (*letters) {
        case 'p': have_p = true; break;
        case 'f': have_f = true; break;
        case 's': have_s = true; break;
        case 'c': compressed = true; break;
        }
    }
    char text[78];
    area a{text, text + sizeof(text) - 1};
    // The brackets keep the address's own colons apart from what follows, as in [::1]:80.
    if (have_p || have_s || have_f) a.add('[');
    char addr[48];
    if (fmt[0] == 'I' && compressed)
        ip6_compressed_string(addr, sa->sin6_addr.s6_addr);
    else
        ip6_string(addr, sa->sin6_addr.s6_addr, fmt);
    a.add(addr);
    if (have_p || have_s || have_f) a.add(']');
    if (have_p) {
        a.add(':');
        // Port and flow are stored in network order and are swapped before printing; the scope ID
        // is used as it is.
        a.num(__builtin_bswap16(sa->sin6_port), spec);
    }
    if (have_f) {
        a.add('/');
        a.num(__builtin_bswap32(sa->sin6_flowinfo) & 0x0fffffff, spec);
    }
    if (have_s) {
        a.add('%');
        a.num(sa->sin6_scope_id, spec);
    }
    return string(buf, end, a.finish(text), spec);
}

char* ip4_addr_string_sa(char* buf, char* end, const sockaddr_in* sa, format_spec spec,
                         const char* fmt) {
    bool have_p = false;
    // A small format of its own for ip4_string, which looks for the byte order in the third place.
    // In the real one the order letter may stand after a "p".
    char order[4] = {'I', '4', 0, 0};
    order[0] = fmt[0];
    for (const char* letters = fmt + 2; isalpha(*letters); ++letters) {
        switch (*letters) {
        case 'p': have_p = true; break;
        case 'h':
        case 'l':
        case 'n':
        case 'b': order[2] = *letters; break;
        }
    }
    char text[23];
    area a{text, text + sizeof(text) - 1};
    char addr[16];
    ip4_string(addr, reinterpret_cast<const u8*>(&sa->sin_addr.s_addr), order);
    a.add(addr);
    if (have_p) {
        a.add(':');
        a.num(__builtin_bswap16(sa->sin_port), spec);
    }
    return string(buf, end, a.finish(text), spec);
}

char* ip_addr_string(char* buf, char* end, const void* ptr, format_spec spec, const char* fmt) {
    switch (fmt[1]) {
    case '6':
        return ip6_addr_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case '4':
        return ip4_addr_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'S': {
        // Both socket address types begin with the family, so it can be read before the type is
        // known.
        u16 family = *static_cast<const u16*>(ptr);
        if (family == AF_INET)
            return ip4_addr_string_sa(buf, end, static_cast<const sockaddr_in*>(ptr), spec, fmt);
        if (family == AF_INET6)
            return ip6_addr_string_sa(buf, end, static_cast<const sockaddr_in6*>(ptr), spec, fmt);
        return string(buf, end, "(invalid address)", spec);
    }
    }
    // An unknown letter after "I" prints the pointer itself.
    return pointer_value(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}

// Escapes byte by byte through string_escape_mem so that the whole escaped
// length is counted even where it does not fit.
char* escaped_string(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt) {
    if (spec.field_width == 0) return buf;
    if (reinterpret_cast<unsigned long>(addr) <= 16) return string(buf, end, nullptr, spec);
    unsigned flags = 0;
    // Letters add up to a set of classes; without one the default is ESCAPE_ANY_NP.
    for (const char* letters = fmt + 1; isalpha(*letters); ++letters) {
        switch (*letters) {
        case 'a': flags |= ESCAPE_ANY; break;
        case 'c': flags |= ESCAPE_SPECIAL; break;
        case 'h': flags |= ESCAPE_HEX; break;
        case 'n': flags |= ESCAPE_NULL; break;
        case 'o': flags |= ESCAPE_OCTAL; break;
        case 'p': flags |= ESCAPE_NP; break;
        case 's': flags |= ESCAPE_SPACE; break;
        }
    }
    if (!flags) flags = ESCAPE_ANY_NP;
    // As for hexadecimal strings, the width counts input bytes, and one is taken when it is
    // absent.
    int len = spec.field_width < 0 ? 1 : spec.field_width;
    for (int i = 0; i < len; ++i) {
        // Room for the longest escape of one byte, such as \101, so the call cannot fail for lack
        // of space.
        char one[4];
        char* p = one;
        int n = string_escape_mem(reinterpret_cast<const char*>(addr + i), 1, &p, sizeof(one), flags, nullptr);
        for (int k = 0; k < n; ++k) put(buf, end, one[k]);
    }
    return buf;
}

char* uuid_string(char* buf, char* end, const u8* addr, format_spec spec, const char* fmt) {
    static constexpr u8 be[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr u8 le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // Maps the place in the text to the stored byte: with le, the first two digits come from byte
    // 3.
    const u8* index = be;
    bool uc = false;
    switch (fmt[1]) {
    case 'L': uc = true; [[fallthrough]];
    case 'l': index = le; break;
    case 'B': uc = true; break;
    }
    char text[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
    char* p = text;
    for (int i = 0; i < 16; ++i) {
        p = uc ? hex_byte_pack_upper(p, addr[index[i]]) : hex_byte_pack(p, addr[index[i]]);
        // Dashes after these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
    }
    *p = '\0';
    return string(buf, end, text, spec);
}

char* restricted_pointer(char* buf, char* end, const void* ptr, format_spec spec) {
    constexpr u32 hardirq_mask = 0x000f0000, serving_softirq = 0x00000100, nmi_mask = 0x00100000;
    // Read once, so that the tests below agree on one value even if it is changed meanwhile.
    int policy = read_once(kptr_restrict);
    // In an interrupt the current task is merely the one interrupted, so its credentials cannot
    // decide. Any policy but 0 then gives the error text.
    if (policy && (current_thread_info()->preempt_count & (hardirq_mask | serving_softirq | nmi_mask))) {
        if (spec.field_width == -1) spec.field_width = default_ptr_width;
        return string(buf, end, "pK-error", spec);
    }
    // Policy 1 shows the address to a task with CAP_SYSLOG acting under its
    // own IDs (a set-id program must not leak it); higher policies never do.
    if (policy == 1) {
        const cred* c = current_cred();
        if (!has_capability_noaudit(current, CAP_SYSLOG) || c->euid != c->uid || c->egid != c->gid) ptr = nullptr;
    } else if (policy != 0) {
        ptr = nullptr;
    }
    // A hidden address prints as zeros in its usual width, so columns keep their shape.
    return pointer_value(buf, end, reinterpret_cast<unsigned long>(ptr), spec);
}

char* dentry_name(char* buf, char* end, const dentry* d, format_spec spec, const char* fmt) {
    // "d2" to "d4" ask for up to that many path components, otherwise only the last name is
    // printed.
    int depth = (fmt[1] >= '2' && fmt[1] <= '4') ? fmt[1] - '0' : 1;
    const char* names[4];
    int i;
    // Keeps the names and parents from being freed during the walk and the copying; the names are
    // read until the unlock below.
    rcu_read_lock();
    for (i = 0; i < depth; ++i) {
        const dentry* parent = read_once(d->d_parent);
        names[i] = reinterpret_cast<const char*>(read_once(d->d_name.name));
        // The root is its own parent, which ends the walk early.
        if (parent == d) {
            // The root's own name would repeat the "/" that joins the rest.
            if (i) names[i] = "";
            // Counts the root's entry, so that the decrement after the loop lands on it.
            ++i;
            break;
        }
        d = parent;
    }
    // Names were collected from the leaf upwards and are printed from the topmost down.
    const char* s = names[--i];
    int n = 0;
    for (;; ++n) {
        char c = *s++;
        // The end of one name becomes a slash and leads to the next. For etc below the root the
        // list is "etc" and "", which prints /etc.
        if (!c) {
            if (!i) break;
            c = '/';
            s = names[--i];
        }
        // Equality is enough because n rises by one; a precision of -1 is never met and so sets no
        // limit.
        if (n == spec.precision) break;
        put(buf, end, c);
    }
    rcu_read_unlock();
    // The length is known only now, so the padding is put in afterwards.
    return widen_string(buf, n, end, spec);
}

// Addresses from here up are the kernel's (the user range ends below).
constexpr unsigned long kKernelBase = 0x80000000;

// fmt points just behind the "%p". The letters are only read here; vsnprintf skips them after the
// call.
char* pointer(const char* fmt, char* buf, char* end, void* ptr, format_spec spec) {
    const int default_width = default_ptr_width + ((spec.flags & SPECIAL) ? 2 : 0);
    // Handles null before an extension could read through it. "K" is left out, since it prints the
    // pointer and does not follow it.
    if (!ptr && *fmt != 'K') {
        if (spec.field_width == -1) spec.field_width = static_cast<s16>(default_width);
        return string(buf, end, "(null)", spec);
    }
    switch (*fmt) {
    case 'F':
    case 'f':
    case 'S':
    case 's':
    case 'B':
        return symbol_string(buf, end, ptr, spec, fmt);
    case 'R':
    case 'r':
        return resource_string(buf, end, static_cast<const resource*>(ptr), spec, fmt);
    case 'h':
        return hex_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'b':
        if (fmt[1] == 'l') return bitmap_list_string(buf, end, static_cast<const unsigned long*>(ptr), spec);
        return bitmap_string(buf, end, static_cast<const unsigned long*>(ptr), spec);
    case 'M':
    case 'm':
        return mac_address_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'I':
    case 'i':
        return ip_addr_string(buf, end, ptr, spec, fmt);
    case 'E':
        return escaped_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'U':
        return uuid_string(buf, end, static_cast<const u8*>(ptr), spec, fmt);
    case 'V': {
        const format_args* fa = static_cast<const format_args*>(ptr);
        // Works on a copy, so the caller's argument list is not used up and can be formatted
        // again.
        va_list va;
        va_copy(va, *fa->va);
        // A nested run of the formatter. When the buffer is already full it gets size 0 and only
        // measures, so the total stays right.
        buf += vsnprintf(buf, end > buf ? static_cast<size_t>(end - buf) : 0, fa->fmt, va);
        va_end(va);
        return buf;
    }
    case 'K':
        return restricted_pointer(buf, end, ptr, spec);
    case 'N':
        // Without the "F" this falls through to the plain pointer below.
        if (fmt[1] != 'F') break;
        spec.flags |= SPECIAL | SMALL | ZEROPAD;
        if (spec.field_width == -1) spec.field_width = 2 + 16;
        spec.base = 16;
        return number(buf, end, *static_cast<const u64*>(ptr), spec);
    case 'a':
        spec.flags |= SPECIAL | SMALL | ZEROPAD;
        // Replaces any width from the format: 0x and eight digits.
        spec.field_width = 2 + 2 * sizeof(u32);
        spec.base = 16;
        return number(buf, end, *static_cast<const u32*>(ptr), spec);
    case 'd':
        return dentry_name(buf, end, static_cast<const dentry*>(ptr), spec, fmt);
    case 'D':
        return dentry_name(buf, end, static_cast<const file*>(ptr)->f_path.dentry, spec, fmt);
    }
    unsigned long value = reinterpret_cast<unsigned long>(ptr);
    // Kernel addresses print as 0 while the thread's flag is set. This covers a plain %p, not the
    // extensions that returned above.
    if (value >= kKernelBase && test_thread_flag(TF_READER_TEXT)) value = 0;
    return pointer_value(buf, end, value, spec);
}

}  // namespace

// Returns the earlier state for reader_text_end. With nested pairs the inner end then leaves the
// flag set, and only the outermost clears it.
bool reader_text_begin() {
    bool was = test_thread_flag(TF_READER_TEXT);
    set_thread_flag(TF_READER_TEXT);
    return was;
}

void reader_text_end(bool was_set) {
    if (!was_set) clear_thread_flag(TF_READER_TEXT);
}

namespace {

// ---------------------------------------------------------------------------
// The format decoder.

int format_decode(const char* fmt, format_spec* spec) {
    // Returns how many characters were used up. Literal text, a * and a finished conversion each
    // end one call.
    const char* start = fmt;

    // Second call for a * width: vsnprintf has stored the number, and fmt stands right behind the
    // *.
    if (spec->type == FORMAT_TYPE_WIDTH) {
        if (spec->field_width < 0) {
            spec->field_width = static_cast<s16>(-spec->field_width);
            spec->flags |= LEFT;
        }
        spec->type = FORMAT_TYPE_NONE;
        goto precision;
    }
    if (spec->type == FORMAT_TYPE_PRECISION) {
        // Taken as 0 here, where standard C would ignore a negative precision.
        if (spec->precision < 0) spec->precision = 0;
        spec->type = FORMAT_TYPE_NONE;
        goto qualifier;
    }

    spec->type = FORMAT_TYPE_NONE;
    while (*fmt && *fmt != '%') ++fmt;
    // Literal text up to the next % is handed back first, and the % itself is decoded by the
    // following call.
    if (fmt != start || !*fmt) return static_cast<int>(fmt - start);

    spec->flags = 0;
    for (;;) {
        bool found = true;
        // The first step passes the %, later ones pass the flags, which may come in any order and
        // number.
        switch (*++fmt) {
        case '-': spec->flags |= LEFT; break;
        case '+': spec->flags |= PLUS; break;
        case ' ': spec->flags |= SPACE; break;
        case '#': spec->flags |= SPECIAL; break;
        case '0': spec->flags |= ZEROPAD; break;
        default: found = false;
        }
        if (!found) break;
    }

    spec->field_width = -1;
    if (isdigit(*fmt)) {
        spec->field_width = static_cast<s16>(skip_atoi(&fmt));
    } else if (*fmt == '*') {
        spec->type = FORMAT_TYPE_WIDTH;
        return static_cast<int>(++fmt - start);
    }

precision:
    // A dot with no number behind it leaves this at -1, so it has no effect.
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            spec->precision = static_cast<s16>(skip_atoi(&fmt));
            // A large number can turn negative when cut to 16 bits, and -1 would then read as no
            // precision.
            if (spec->precision < 0) spec->precision = 0;
        } else if (*fmt == '*') {
            spec->type = FORMAT_TYPE_PRECISION;
            return static_cast<int>(++fmt - start);
        }
    }

qualifier:
    spec->qualifier = NO_QUALIFIER;
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
        spec->qualifier = static_cast<u8>(*fmt++);
        // Doubled letters get one code: ll becomes L and hh becomes H, which no single letter
        // uses.
        if (spec->qualifier == *fmt) {
            if (spec->qualifier == 'l') {
                spec->qualifier = 'L';
                ++fmt;
            } else if (spec->qualifier == 'h') {
                spec->qualifier = 'H';
                ++fmt;
            }
        }
    }

    spec->base = 10;
    switch (*fmt) {
    // These four return at once, so a length letter before them changes nothing.
    case 'c': spec->type = FORMAT_TYPE_CHAR; return static_cast<int>(++fmt - start);
    case 's': spec->type = FORMAT_TYPE_STR; return static_cast<int>(++fmt - start);
    case 'p': spec->type = FORMAT_TYPE_PTR; return static_cast<int>(++fmt - start);
    case '%': spec->type = FORMAT_TYPE_PERCENT_CHAR; return static_cast<int>(++fmt - start);
    case 'o': spec->base = 8; break;
    case 'x': spec->flags |= SMALL; [[fallthrough]];
    case 'X': spec->base = 16; break;
    case 'd':
    case 'i': spec->flags |= SIGN; break;
    case 'u': break;
    case 'n':
        // Writing through a pointer from a format is never done.
        WARN_ONCE(1, "Please remove ignored %%n in '%s'\n", fmt);
        [[fallthrough]];
    default:
        // Not consumed: the next call prints it as literal text.
        spec->type = FORMAT_TYPE_INVALID;
        // The end of the format also arrives here. As the NUL is not counted, the caller's loop
        // still sees it and stops.
        return static_cast<int>(fmt - start);
    }

    switch (spec->qualifier) {
    // Needs no signed twin: all 64 bits are fetched as they are, and number looks at SIGN.
    case 'L': spec->type = FORMAT_TYPE_LONG_LONG; break;
    case 'l': spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG; break;
    case 'z':
    case 'Z': spec->type = FORMAT_TYPE_SIZE_T; break;
    case 't': spec->type = FORMAT_TYPE_PTRDIFF; break;
    case 'H': spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE; break;
    case 'h': spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT; break;
    default: spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT; break;
    }
    return static_cast<int>(++fmt - start);
}

// A 32-bit argument widened by the conversion's signedness.
inline u64 widen32(u32 v, const format_spec& spec) {
    // With SIGN, 0xffffffff becomes -1 in 64 bits; without it, it stays 4294967295. number could
    // not tell them apart later.
    return (spec.flags & SIGN) ? static_cast<u64>(static_cast<s64>(static_cast<s32>(v))) : v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Formatted output.

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
    // Such a size is most likely a negative length passed by mistake, and nothing is written for
    // it.
    if (WARN_ON_ONCE(static_cast<int>(size) < 0)) return 0;

    char* str = buf;
    char* end = buf + size;
    // A buffer that reaches the top of the address space ends there.
    if (end < buf) {
        end = reinterpret_cast<char*>(-1);
        size = end - buf;
    }

    format_spec spec = make_spec(10, 0);
    while (*fmt) {
        const char* old_fmt = fmt;
        int read = format_decode(fmt, &spec);
        fmt += read;

        switch (spec.type) {
        case FORMAT_TYPE_NONE:
            for (int i = 0; i < read; ++i) put(str, end, old_fmt[i]);
            break;
        case FORMAT_TYPE_WIDTH:
            spec.field_width = static_cast<s16>(va_arg(args, int));
            break;
        case FORMAT_TYPE_PRECISION:
            spec.precision = static_cast<s16>(va_arg(args, int));
            break;
        case FORMAT_TYPE_CHAR: {
            // The character takes one of the columns, so the decrement comes first: width 5 gives
            // four spaces.
            if (!(spec.flags & LEFT))
                while (--spec.field_width > 0) put(str, end, ' ');
            put(str, end, static_cast<char>(va_arg(args, int)));
            while (--spec.field_width > 0) put(str, end, ' ');
            break;
        }
        case FORMAT_TYPE_STR:
            str = string(str, end, va_arg(args, const char*), spec);
            break;
        case FORMAT_TYPE_PTR:
            // fmt already stands behind the "p". All letters and digits that follow are taken as
            // part of the conversion, so they are not printed as text.
            str = pointer(fmt, str, end, va_arg(args, void*), spec);
            while (isalnum(*fmt)) ++fmt;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
        case FORMAT_TYPE_INVALID:
            put(str, end, '%');
            break;
        default: {
            u64 num;
            switch (spec.type) {
            case FORMAT_TYPE_LONG_LONG: num = va_arg(args, unsigned long long); break;
            // Small types arrive as int, and the cast brings back their range: 0x1FF is 255 as a
            // u8 and -1 as an s8.
            case FORMAT_TYPE_UBYTE: num = static_cast<u8>(va_arg(args, int)); break;
            case FORMAT_TYPE_BYTE: num = static_cast<u64>(static_cast<s8>(va_arg(args, int))); break;
            case FORMAT_TYPE_USHORT: num = static_cast<u16>(va_arg(args, int)); break;
            case FORMAT_TYPE_SHORT: num = static_cast<u64>(static_cast<s16>(va_arg(args, int))); break;
            case FORMAT_TYPE_ULONG:
            // A long has 32 bits on this processor and must be widened like an int.
            case FORMAT_TYPE_LONG: num = widen32(va_arg(args, unsigned long), spec); break;
            case FORMAT_TYPE_SIZE_T: num = widen32(va_arg(args, size_t), spec); break;
            case FORMAT_TYPE_PTRDIFF: num = widen32(va_arg(args, ptrdiff_t), spec); break;
            default: num = widen32(va_arg(args, unsigned int), spec); break;
            }
            str = number(str, end, num, spec);
        }
        }
    }

    // With size 0 there is no byte for the NUL, and end[-1] would lie before the buffer.
    if (size > 0) {
        if (str < end)
            *str = '\0';
        else
            end[-1] = '\0';
    }
    // The length without the NUL, also when the text was cut: a result of size or more tells the
    // caller so.
    return static_cast<int>(str - buf);
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) {
    int n = vsnprintf(buf, size, fmt, args);
    // Smaller than size means that text and NUL both fitted. Otherwise size - 1 characters were
    // kept.
    if (static_cast<size_t>(n) < size) return n;
    return size ? static_cast<int>(size - 1) : 0;
}
EXPORT_SYMBOL(vscnprintf);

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
EXPORT_SYMBOL(scnprintf);

// The largest size vsnprintf accepts, so in effect no limit: the caller must provide enough room.
int vsprintf(char* buf, const char* fmt, va_list args) { return vsnprintf(buf, 0x7fffffff, fmt, args); }
EXPORT_SYMBOL(vsprintf);

int sprintf(char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, 0x7fffffff, fmt, args);
    va_end(args);
    return n;
}

// Writes digits only, without a NUL, and returns their number. A value that does not fit gives 0
// and leaves buf untouched.
int num_to_str(char* buf, int size, unsigned long long num) {
    char tmp[3 * sizeof(num)];
    int len;
    if (num <= 9) {
        tmp[0] = static_cast<char>('0' + num);
        len = 1;
    } else {
        len = static_cast<int>(put_dec(tmp, num) - tmp);
    }
    if (len > size) return 0;
    // put_dec delivers the lowest digit first, so the copy runs backwards.
    for (int i = 0; i < len; ++i) buf[i] = tmp[len - i - 1];
    return len;
}

// ---------------------------------------------------------------------------
// Lenient number conversion and formatted input.

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base) {
    // Settles the base from the prefix if it is 0, and moves past a prefix.
    cp = _parse_integer_fixup_radix(cp, &base);
    unsigned long long result;
    unsigned int rv = _parse_integer(cp, base, &result);
    // Overflow wraps: the digits are still used.
    cp += rv & ~KSTRTOX_OVERFLOW;
    // Points at the first character not used, which lets vsscanf measure the number.
    if (endp) *endp = const_cast<char*>(cp);
    return result;
}
EXPORT_SYMBOL(simple_strtoull);

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base) {
    return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}
EXPORT_SYMBOL(simple_strtoul);

// Negated while still unsigned: the most negative number, and wrapped
// input, must not overflow a signed negation.
long simple_strtol(const char* cp, char** endp, unsigned int base) {
    // endp is passed on with the shifted text, so it still refers to the caller's string. Only a
    // minus is recognised, not a plus.
    if (*cp == '-') return static_cast<long>(0UL - simple_strtoul(cp + 1, endp, base));
    return static_cast<long>(simple_strtoul(cp, endp, base));
}
EXPORT_SYMBOL(simple_strtol);

long long simple_strtoll(const char* cp, char** endp, unsigned int base) {
    if (*cp == '-') return static_cast<long long>(0ULL - simple_strtoull(cp + 1, endp, base));
    return static_cast<long long>(simple_strtoull(cp, endp, base));
}
EXPORT_SYMBOL(simple_strtoll);

namespace {

// The base a "%i" conversion took: what the prefix says.
unsigned int detected_base(const char* s) {
    unsigned int base = 0;
    _parse_integer_fixup_radix(s, &base);
    return base;
}

bool digit_suits(char c, unsigned int base) {
    // Base 0, from "%i", takes the default branch. That is enough for prefixed input, since 0x1f
    // begins with the digit 0.
    switch (base) {
    case 16: return isxdigit(c);
    case 8: return c >= '0' && c <= '7';
    default: return isdigit(c);
    }
}

}  // namespace

// Returns the number of values stored and stops at the first thing that does not match. "%n" and
// "%*" are not counted.
int vsscanf(const char* buf, const char* fmt, va_list args) {
    const char* str = buf;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount, also none.
        if (isspace(*fmt)) {
            fmt = skip_spaces(++fmt);
            str = skip_spaces(str);
        }
        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++) break;
            continue;
        }
        if (!*fmt) break;
        ++fmt;

        // "%*..." matches a field and stores nothing.
        if (*fmt == '*') {
            // The letter after the * does not matter: the format is skipped up to white space or
            // the next %, and the input up to white space.
            if (!*str) break;
            while (!isspace(*fmt) && *fmt != '%' && *fmt) ++fmt;
            while (!isspace(*str) && *str) ++str;
            continue;
        }

        int field_width = -1;
        if (isdigit(*fmt)) {
            field_width = skip_atoi(&fmt);
            // A width of 0 could match nothing, so it ends the scan.
            if (field_width <= 0) break;
        }

        char qualifier = 0;
        if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z') {
            qualifier = *fmt++;
            if (qualifier == *fmt) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    ++fmt;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    ++fmt;
                }
            }
        }

        if (!*fmt) break;
        // Handled before the test for the end of the input, so that it also works when everything
        // has been read. It stores the number of characters used so far.
        if (*fmt == 'n') {
            *va_arg(args, int*) = static_cast<int>(str - buf);
            ++fmt;
            continue;
        }
        if (!*str) break;

        unsigned int base = 10;
        bool is_sign = false;
        switch (*fmt++) {
        case 'c': {
            char* s = va_arg(args, char*);
            // Copies the given number of characters, white space included, and adds no NUL. A
            // shorter input ends the copy early.
            if (field_width == -1) field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            ++num;
            continue;
        }
        case 's': {
            char* s = va_arg(args, char*);
            // The width does not count the NUL, so the destination needs one byte more. Without a
            // width the text is bounded only by this large value.
            if (field_width == -1) field_width = 32767;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && field_width--) *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o': base = 8; break;
        case 'x':
        case 'X': base = 16; break;
        case 'i': base = 0; [[fallthrough]];
        case 'd': is_sign = true; break;
        case 'u': break;
        case '%':
            if (*str++ != '%') return num;
            continue;
        default:
            return num;
        }

        str = skip_spaces(str);
        const char* digit = str;
        if (is_sign && *digit == '-') ++digit;
        // Checked before converting, because the conversion returns 0 for text without digits and
        // could not report a mismatch.
        if (!*digit || !digit_suits(*digit, base)) break;

        char* next;
        union {
            long long s;
            unsigned long long u;
        } val;
        // Only "ll" and "L" are converted in 64 bits; the rest goes through the 32-bit long.
        if (qualifier == 'L') {
            if (is_sign)
                val.s = simple_strtoll(str, &next, base);
            else
                val.u = simple_strtoull(str, &next, base);
        } else {
            if (is_sign)
                val.s = simple_strtol(str, &next, base);
            else
                val.u = simple_strtoul(str, &next, base);
        }

        // A field narrower than the number keeps its leading digits.
        if (field_width > 0 && next - str > field_width) {
            // For base 0 the divisor has to be the radix really used, and its prefix stands behind
            // a possible minus.
            const unsigned int div = base ? base : detected_base(is_sign && *str == '-' ? str + 1 : str);
            // The whole number was converted, so each surplus digit is divided away again: 1234 in
            // width 2 becomes 123, then 12.
            while (next - str > field_width) {
                if (is_sign)
                    val.s = div_s64(val.s, div);
                else
                    val.u = div_u64(val.u, div);
                --next;
            }
        }

        // The length letter fixes how many bytes are stored. Writing through the unsigned member
        // is right for signed values too, as the bits are the same.
        switch (qualifier) {
        case 'H': *va_arg(args, u8*) = static_cast<u8>(val.u); break;
        case 'h': *va_arg(args, u16*) = static_cast<u16>(val.u); break;
        case 'L': *va_arg(args, unsigned long long*) = val.u; break;
        default: *va_arg(args, u32*) = static_cast<u32>(val.u); break;
        }
        ++num;
        // Goes on behind the digits kept, so "%2d%d" reads 1234 as 12 and 34.
        str = next;
    }
    return num;
}
EXPORT_SYMBOL(vsscanf);

int sscanf(const char* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsscanf(buf, fmt, args);
    va_end(args);
    return n;
}
EXPORT_SYMBOL(sscanf);
