// CRC-CCITT, least significant bit first (reflected polynomial 0x8408).
#pragma once

#include <ulvek/types.h>

extern "C" {
extern const u16 crc_ccitt_table[256];
u16 crc_ccitt(u16 crc, const u8* buffer, size_t len);
}

static inline u16 crc_ccitt_byte(u16 crc, u8 c) {
    return static_cast<u16>((crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff]);
}
