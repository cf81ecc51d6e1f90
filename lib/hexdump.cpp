// Hexadecimal digits, conversions and hex dumps of memory.
#include <ulvek/ctype.h>
#include <ulvek/export.h>
#include <ulvek/hexdump.h>
#include <ulvek/kernel.h>

extern "C" {
// Converts between bytes and hex text and formats memory as dump lines. hex_to_bin decodes single
// digits for hex2bin, while print_hex_dump cuts a buffer into rows, has hex_dump_to_buffer format
// each into a stack buffer and prints it with the chosen prefix. The formatter can also be called
// alone with a smaller buffer, and then reports the length needed, much as snprintf does.
constinit const char hex_asc[] = "0123456789abcdef";
constinit const char hex_asc_upper[] = "0123456789ABCDEF";
}
EXPORT_SYMBOL(hex_asc);
EXPORT_SYMBOL(hex_asc_upper);

int hex_to_bin(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    ch = _tolower(ch);
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}
EXPORT_SYMBOL(hex_to_bin);

// count is in output bytes, so src supplies two digits for each. The first bad digit ends the work
// with earlier bytes already in dst; a terminating NUL is such a digit, so a short string is not
// read past its end.
int hex2bin(u8* dst, const char* src, size_t count) {
    while (count--) {
        int hi = hex_to_bin(*src++);
        if (hi < 0) return -1;
        int lo = hex_to_bin(*src++);
        if (lo < 0) return -1;
        *dst++ = static_cast<u8>(hi << 4 | lo);
    }
    return 0;
}
EXPORT_SYMBOL(hex2bin);

// Writes 2 * count digits without a terminating NUL; the returned end pointer lets the caller add
// one or go on.
char* bin2hex(char* dst, const void* src, size_t count) {
    auto* s = static_cast<const u8*>(src);
    while (count--) dst = hex_byte_pack(dst, *s++);
    return dst;
}
EXPORT_SYMBOL(bin2hex);

namespace {

// A group of the dump: size bytes read as a little-endian number.
u64 group_value(const u8* p, int size) {
    u64 v = 0;
    // Taken from the highest byte down, so bytes 34 12 give 0x1234 whatever the machine's byte
    // order.
    for (int i = size - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                       size_t linebuflen, bool ascii) {
    const u8* ptr = static_cast<const u8*>(buf);
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    if (len > static_cast<size_t>(rowsize)) len = rowsize;
    if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8) groupsize = 1;
    // Groups must come out whole: 10 bytes in groups of 4 are shown as single bytes.
    if (len % groupsize) groupsize = 1;

    const int ngroups = static_cast<int>(len) / groupsize;
    // The text starts here for short rows too. A 16-byte row of single bytes gives 32 + 16 + 1 =
    // 49, two blanks after 47 characters of hex.
    const size_t ascii_column = rowsize * 2 + rowsize / groupsize + 1;
    size_t lx = 0;

    if (!linebuflen) goto overflow1;
    if (!len) goto nil;

    if (groupsize > 1) {
        static constexpr const char* formats[] = {nullptr, nullptr, "%s%4.4llx", nullptr, "%s%8.8llx",
                                                  nullptr, nullptr, nullptr, "%s%16.16llx"};
        for (int j = 0; j < ngroups; ++j) {
            int ret = snprintf(linebuf + lx, linebuflen - lx, formats[groupsize], j ? " " : "",
                               static_cast<unsigned long long>(group_value(ptr + j * groupsize, groupsize)));
            if (static_cast<size_t>(ret) >= linebuflen - lx) goto overflow1;
            lx += ret;
        }
    } else {
        for (size_t j = 0; j < len; ++j) {
            if (linebuflen < lx + 3) goto overflow2;
            linebuf[lx++] = hex_asc_hi(ptr[j]);
            linebuf[lx++] = hex_asc_lo(ptr[j]);
            linebuf[lx++] = ' ';
        }
        --lx;  // no blank after the last byte
    }

    if (!ascii) goto nil;
    while (lx < ascii_column) {
        if (linebuflen < lx + 2) goto overflow2;
        linebuf[lx++] = ' ';
    }
    for (size_t j = 0; j < len; ++j) {
        if (linebuflen < lx + 2) goto overflow2;
        u8 ch = ptr[j];
        linebuf[lx++] = (isascii(ch) && isprint(ch)) ? static_cast<char>(ch) : '.';
    }
nil:
    linebuf[lx] = '\0';
    return static_cast<int>(lx);
overflow2:
    // A byte's text may have filled the buffer to its last byte.
    linebuf[min(lx, linebuflen - 1)] = '\0';
overflow1:
    // The length without the NUL that a large enough buffer would have held: 49 + 16 = 65 for a
    // full 16-byte row with text.
    return ascii ? static_cast<int>(ascii_column + len) : (groupsize * 2 + 1) * ngroups - 1;
}
EXPORT_SYMBOL(hex_dump_to_buffer);

void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii) {
    const u8* ptr = static_cast<const u8*>(buf);
    // Holds the longest line: 97 columns before the text for 32 single bytes, 32 characters of
    // text and the NUL, 130 in all.
    char linebuf[32 * 3 + 2 + 32 + 1];
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    for (size_t i = 0; i < len; i += rowsize) {
        size_t linelen = min(len - i, static_cast<size_t>(rowsize));
        hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
            break;
        case DUMP_PREFIX_OFFSET:
            printk("%s%s%.8zx: %s\n", level, prefix_str, i, linebuf);
            break;
        default:
            printk("%s%s%s\n", level, prefix_str, linebuf);
            break;
        }
    }
}
EXPORT_SYMBOL(print_hex_dump);

void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len) {
    constexpr int row_bytes = 16, group_bytes = 1;
    constexpr bool with_ascii = true;
    print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, row_bytes, group_bytes, buf, len, with_ascii);
}
EXPORT_SYMBOL(print_hex_dump_bytes);
