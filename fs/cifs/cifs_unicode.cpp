// Names between the mount's character set and the UTF-16LE of the wire,
// with the two ways of carrying the characters that Windows servers refuse
// in names (asterisk, colon, angle brackets, question mark, vertical bar)
// as private-use code points.
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

namespace {

enum : int { NO_MAP_UNI_RSVD = 0, SFM_MAP_UNI_RSVD = 1, SFU_MAP_UNI_RSVD = 2 };

struct remap_row {
    char local;
    u16 sfm, sfu;
};
constexpr remap_row remap_table[] = {
    {'*', 0xF021, 0xF02A}, {':', 0xF022, 0xF03A}, {'<', 0xF023, 0xF03C}, {'>', 0xF024, 0xF03E},
    {'?', 0xF025, 0xF03F}, {'|', 0xF027, 0xF07C},
};

u16 remap_to_uni(char c, int style) {
    for (const auto& r : remap_table)
        if (r.local == c) return style == SFM_MAP_UNI_RSVD ? r.sfm : r.sfu;
    return 0;
}

int remap_from_uni(u16 u, int style) {
    if (style == SFM_MAP_UNI_RSVD && u == 0xF026) return '\\';
    for (const auto& r : remap_table)
        if ((style == SFM_MAP_UNI_RSVD ? r.sfm : r.sfu) == u) return r.local;
    return -1;
}

void put_unaligned16(u16* p, u16 v) { memcpy(p, &v, 2); }
u16 get_unaligned16(const u16* p) {
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

// One code unit into the local set; the bytes written.
int cifs_mapchar(char* target, u16 src, const nls_charset* cp, int style) {
    if (style != NO_MAP_UNI_RSVD) {
        const int c = remap_from_uni(src, style);
        if (c >= 0) {
            *target = static_cast<char>(c);
            return 1;
        }
    }
    const int n = cp->uni2char(src, reinterpret_cast<unsigned char*>(target), NLS_MAX_CHARSET_SIZE);
    if (n > 0) return n;
    *target = '?';
    return 1;
}

}  // namespace

int cifs_remap(const cifs_sb_info* cifs_sb) {
    if (cifs_sb->mount_flags & MF_MAP_SFM_CHR) return SFM_MAP_UNI_RSVD;
    if (cifs_sb->mount_flags & MF_MAP_SPECIAL_CHR) return SFU_MAP_UNI_RSVD;
    return NO_MAP_UNI_RSVD;
}

u16 cifs_toupper_ascii(u16 c) {
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<u16>(c - 0x20);
    if (c == 0xFF) return 0x178;
    return c;
}

// Case folding for names: Latin-1 as above, and the basic Greek and
// Cyrillic letters.
u16 cifs_toupper(u16 c) {
    if ((c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F)) return static_cast<u16>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<u16>(c - 0x50);
    return cifs_toupper_ascii(c);
}

int cifs_strtoUTF16(u16* to, const char* from, int len, const nls_charset* cp) {
    if (!strcmp(cp->charset, "utf8")) {
        const int n = utf8s_to_utf16s(reinterpret_cast<const u8*>(from), len, UTF16_LITTLE_ENDIAN, to, len);
        if (n >= 0) {
            to[n] = 0;
            return n;
        }
    }
    int i = 0;
    while (len > 0 && *from) {
        u16 wchar;
        int charlen = cp->char2uni(reinterpret_cast<const unsigned char*>(from), len, &wchar);
        if (charlen < 1) {
            wchar = '?';
            charlen = 1;
        }
        put_unaligned16(&to[i++], wchar);
        from += charlen;
        len -= charlen;
    }
    put_unaligned16(&to[i], 0);
    return i;
}

int cifsConvertToUTF16(u16* target, const char* source, int srclen, const nls_charset* cp, int map_chars) {
    if (map_chars == NO_MAP_UNI_RSVD) return cifs_strtoUTF16(target, source, PATH_MAX, cp);
    int j = 0;
    for (int i = 0; i < srclen && source[i];) {
        const u16 mapped = remap_to_uni(source[i], map_chars);
        u16 dst;
        int charlen = 1;
        if (mapped) {
            dst = mapped;
        } else {
            charlen = cp->char2uni(reinterpret_cast<const unsigned char*>(source + i), srclen - i, &dst);
            if (charlen < 1) {
                dst = '?';
                charlen = 1;
            }
        }
        put_unaligned16(&target[j++], dst);
        i += charlen;
    }
    put_unaligned16(&target[j], 0);
    return j;
}

int cifs_from_utf16(char* to, const u16* from, int tolen, int fromlen, const nls_charset* cp, int map_type) {
    char tmp[NLS_MAX_CHARSET_SIZE];
    const int nullsize = 1;
    const int safelen = tolen - (NLS_MAX_CHARSET_SIZE + nullsize);
    int outlen = 0;
    for (int i = 0; i < fromlen / 2; i++) {
        const u16 ftmp = get_unaligned16(&from[i]);
        if (ftmp == 0) break;
        if (outlen < safelen) {
            outlen += cifs_mapchar(to + outlen, ftmp, cp, map_type);
        } else {
            const int n = cifs_mapchar(tmp, ftmp, cp, map_type);
            if (outlen + n > tolen - nullsize) break;
            memcpy(to + outlen, tmp, n);
            outlen += n;
        }
    }
    to[outlen++] = 0;
    return outlen;
}

u16* cifs_strndup_to_utf16(const char* src, int maxlen, int* utf16_len, const nls_charset* cp, int remap) {
    int count = 0, i = 0;
    while (i < maxlen && src[i]) {
        u16 u;
        const int n = cp->char2uni(reinterpret_cast<const unsigned char*>(src + i), maxlen - i, &u);
        i += n > 0 ? n : 1;
        count++;
    }
    // Supplementary characters take two units: room for the worst case.
    const int bytes = (count + 1) * 4;
    auto* dst = static_cast<u16*>(kmalloc(bytes, GFP_KERNEL));
    if (!dst) {
        *utf16_len = 0;
        return nullptr;
    }
    // Only the bytes counted: the buffer has no room for more.
    const int units =
        remap == NO_MAP_UNI_RSVD ? cifs_strtoUTF16(dst, src, i, cp) : cifsConvertToUTF16(dst, src, i, cp, remap);
    *utf16_len = (units + 1) * 2;
    return dst;
}

// A path relative to the share, with the mount's remapping.
u16* cifs_convert_path_to_utf16(const char* from, cifs_sb_info* cifs_sb) {
    if (*from == '\\') from++;
    int len;
    return cifs_strndup_to_utf16(from, PATH_MAX, &len, cifs_sb->charset, cifs_remap(cifs_sb));
}

}  // namespace cifs
