// CRC-16 (polynomial 0x8005), least significant bit first.
#pragma once

#include <ulvek/types.h>

extern "C" {
extern const u16 crc16_table[256];
u16 crc16(u16 crc, const u8* buffer, size_t len);
}

static inline u16 crc16_byte(u16 crc, u8 data) {
    return static_cast<u16>((crc >> 8) ^ crc16_table[(crc ^ data) & 0xff]);
}
