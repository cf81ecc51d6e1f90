// LZO1X-1 compression and the safe LZO1X decompressor. They come from the
// LZO library, built into the image from its own source; this header gives
// the kernel's view of its two entry points.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

// Work memory the compressor needs: the library asks 16384 dictionary words
// of pointer size.
constexpr size_t LZO1X_1_MEM_COMPRESS = 16384 * sizeof(void*);

// The most LZO1X-1 can produce from n bytes that do not compress.
constexpr size_t lzo1x_worst_compress(size_t n) { return n + n / 16 + 64 + 3; }

// The library's results (0 or negative; not errno values).
enum : int {
    LZO_E_OK = 0,
    LZO_E_ERROR = -1,
    LZO_E_INPUT_OVERRUN = -4,
    LZO_E_OUTPUT_OVERRUN = -5,
    LZO_E_LOOKBEHIND_OVERRUN = -6,
    LZO_E_EOF_NOT_FOUND = -7,
    LZO_E_INPUT_NOT_CONSUMED = -8,
};

extern "C" {
// Compresses src[0, src_len) into dst, which must have room for
// lzo1x_worst_compress(src_len) bytes; *dst_len receives the length.
__must_check int lzo1x_1_compress(const u8* src, unsigned long src_len, u8* dst, unsigned long* dst_len,
                                  void* wrkmem);
// Decompresses into dst with room *dst_len, never reading or writing out of
// bounds on malformed input; *dst_len receives the length produced.
__must_check int lzo1x_decompress_safe(const u8* src, unsigned long src_len, u8* dst, unsigned long* dst_len,
                                       void* wrkmem = nullptr);
}
