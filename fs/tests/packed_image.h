// Host-made images carried in the test image: a header of (size in KiB,
// record count) and the non-zero 1 KiB chunks as (index, 1024 bytes)
// records, the whole compressed by raw deflate behind its length before
// compression.
#pragma once

#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

constexpr u32 PACKED_CHUNK = 1024;

static inline u32 packed_word(const u8* p, u32 k) {
    u32 v;
    memcpy(&v, p + 4 * k, 4);
    return v;
}

// The unpacked body (vmalloc'd, the caller's), or null.
static inline u8* unpack_packed_image(const u8* start, const u8* end) {
    u32 len = packed_word(start, 0);
    u8* buf = static_cast<u8*>(vmalloc(len));
    if (!buf) return nullptr;
    crypto_comp* tfm = crypto_alloc_comp("deflate", 0, 0);
    unsigned dlen = len;
    int err = IS_ERR(tfm) ? static_cast<int>(PTR_ERR(tfm))
                          : crypto_comp_decompress(tfm, start + 4, static_cast<unsigned>(end - start - 4), buf, &dlen);
    if (!IS_ERR(tfm)) crypto_free_comp(tfm);
    if (err || dlen != len) {
        vfree(buf);
        return nullptr;
    }
    return buf;
}
