// Hexadecimal digits, conversions and hex dumps.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/types.h>

enum {
    DUMP_PREFIX_NONE = 0,
    DUMP_PREFIX_ADDRESS = 1,
    DUMP_PREFIX_OFFSET = 2,
};

extern "C" {
extern const char hex_asc[];        // "0123456789abcdef"
extern const char hex_asc_upper[];  // "0123456789ABCDEF"

// 0-15 for a hexadecimal digit of either case, else -1.
int hex_to_bin(char ch);
// 2 * count digits into count bytes: 0, or -1 at the first bad digit.
__must_check int hex2bin(u8* dst, const char* src, size_t count);
// Two lower-case digits per byte, no NUL; returns the position after them.
char* bin2hex(char* dst, const void* src, size_t count);

int hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize, char* linebuf,
                       size_t linebuflen, bool ascii);
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void* buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len);
}

static inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
static inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
static inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
static inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }

static inline char* hex_byte_pack(char* buf, u8 byte) {
    *buf++ = hex_asc_hi(byte);
    *buf++ = hex_asc_lo(byte);
    return buf;
}
static inline char* hex_byte_pack_upper(char* buf, u8 byte) {
    *buf++ = hex_asc_upper_hi(byte);
    *buf++ = hex_asc_upper_lo(byte);
    return buf;
}
