// Joliet names: big-endian UTF-16 on the disc, converted to UTF-8 or
// through the mount's character set.
#include <ulvek/string.h>

#include "isofs.h"

int get_joliet_filename(const iso_directory_record* de, unsigned char* out, inode* i) {
    isofs_sb_info* sbi = ISOFS_SB(i->i_sb);
    // The units, copied out aligned (the name sits at any byte of the record).
    u16 units[128];
    int n = de->name_len / 2;
    memcpy(units, de->name, n * 2);
    int len;
    if (sbi->s_utf8 || !sbi->s_nls_iocharset) {
        // Room for the largest conversion of 127 units.
        len = utf16s_to_utf8s(units, n, UTF16_BIG_ENDIAN, out, 4 * 128);
    } else {
        nls_charset* nls = sbi->s_nls_iocharset;
        unsigned char* op = out;
        for (int k = 0; k < n; k++) {
            u16 ch = static_cast<u16>((units[k] >> 8) | (units[k] << 8));
            if (!ch) break;
            int l = nls->uni2char(ch, op, NLS_MAX_CHARSET_SIZE);
            if (l > 0) {
                op += l;
            } else {
                *op++ = '?';
            }
        }
        len = static_cast<int>(op - out);
    }
    out[len] = 0;
    // A version suffix ";1" goes; then trailing dots, keeping one character.
    if (len >= 3 && out[len - 2] == ';' && out[len - 1] == '1') {
        len -= 2;
        out[len] = 0;
    }
    while (len >= 2 && out[len - 1] == '.') out[--len] = 0;
    return len;
}
