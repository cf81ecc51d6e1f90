// CRC-CCITT over byte buffers, one table look-up per byte.
#include <ulvek/crc-ccitt.h>
#include <ulvek/export.h>

#include "crc-table.h"

static constexpr auto ccitt = crc_tables::reflected<u16>(0x8408);
static_assert(ccitt.v[1] == 0x1189);

extern "C" {

constinit const u16 crc_ccitt_table[256] = {CRC_T256(ccitt.v)};

u16 crc_ccitt(u16 crc, const u8* buffer, size_t len) {
    while (len--) crc = crc_ccitt_byte(crc, *buffer++);
    return crc;
}
EXPORT_SYMBOL(crc_ccitt);

}  // extern "C"
