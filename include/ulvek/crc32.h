// CRC-32 (IEEE 802.3, both bit orders) and CRC-32C (Castagnoli).
//
// No routine seeds or inverts the register: callers pass 0 or ~0 and invert
// the result as their format requires.
#pragma once

#include <ulvek/types.h>

extern "C" {
extern const u32 crc32table_le[8][256];
extern const u32 crc32ctable_le[8][256];
extern const u32 crc32table_be[8][256];

u32 crc32_le(u32 crc, const u8* buffer, size_t len);
u32 __crc32c_le(u32 crc, const u8* buffer, size_t len);
u32 crc32_be(u32 crc, const u8* buffer, size_t len);

// The register after feeding len zero bytes: lets callers combine the CRCs
// of adjacent pieces without the data.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial);
}

static inline u32 crc32(u32 crc, const void* p, size_t len) {
    return crc32_le(crc, static_cast<const u8*>(p), len);
}
