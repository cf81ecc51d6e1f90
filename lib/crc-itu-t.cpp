// CRC-ITU-T over byte buffers, one table look-up per byte.
#include <ulvek/crc-itu-t.h>
#include <ulvek/export.h>

#include "crc-table.h"

static constexpr auto table = crc_tables::normal<u16>(0x1021);
static_assert(table.v[1] == 0x1021);

extern "C" {

constinit const u16 crc_itu_t_table[256] = {CRC_T256(table.v)};

u16 crc_itu_t(u16 crc, const u8* buffer, size_t len) {
    while (len--) crc = crc_itu_t_byte(crc, *buffer++);
    return crc;
}
EXPORT_SYMBOL(crc_itu_t);

}  // extern "C"
