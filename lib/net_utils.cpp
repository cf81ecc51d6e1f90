// Parsing hardware addresses.
#include <ulvek/ctype.h>
#include <ulvek/export.h>
#include <ulvek/hexdump.h>
#include <ulvek/net_utils.h>

bool mac_pton(const char* s, u8* mac) {
    constexpr int len = 6 * 3 - 1;
    // Check the whole text before writing anything.
    for (int i = 0; i < len; ++i) {
        if (i % 3 == 2) {
            if (s[i] != ':') return false;
        } else if (!isxdigit(s[i])) {
            return false;
        }
    }
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<u8>(hex_to_bin(s[3 * i]) << 4 | hex_to_bin(s[3 * i + 1]));
    return true;
}
EXPORT_SYMBOL(mac_pton);
