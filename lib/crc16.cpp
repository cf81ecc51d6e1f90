// CRC-16 over byte buffers, one table look-up per byte.
#include <ulvek/crc16.h>
#include <ulvek/export.h>

#include "crc-table.h"

static constexpr auto table = crc_tables::reflected<u16>(0xA001);
static_assert(table.v[1] == 0xC0C1);

extern "C" {

constinit const u16 crc16_table[256] = {CRC_T256(table.v)};

u16 crc16(u16 crc, const u8* buffer, size_t len) {
    while (len--) crc = crc16_byte(crc, *buffer++);
    return crc;
}
EXPORT_SYMBOL(crc16);

}  // extern "C"
