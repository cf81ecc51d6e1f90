// Names between the mount's character set and the UTF-16LE of the wire,
// with the two ways of carrying the characters that Windows servers refuse
// in names (asterisk, colon, angle brackets, question mark, vertical bar)
// as private-use code points.
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

namespace {

// Chosen by cifs_remap from the mount flags and handed to the converters as a plain int.
enum : int { NO_MAP_UNI_RSVD = 0, SFM_MAP_UNI_RSVD = 1, SFU_MAP_UNI_RSVD = 2 };

// One reserved character with its code point in either style. The sfu column is 0xF000 plus the
// ASCII code ('*' is 0x2A, hence 0xF02A); the sfm column follows no such sum and has to be looked
// up.
struct remap_row {
    char local;
    u16 sfm, sfu;
};
constexpr remap_row remap_table[] = {
    {'*', 0xF021, 0xF02A}, {':', 0xF022, 0xF03A}, {'<', 0xF023, 0xF03C}, {'>', 0xF024, 0xF03E},
    {'?', 0xF025, 0xF03F}, {'|', 0xF027, 0xF07C},
};

// 0 means that the character is not reserved; no row holds 0, so the answers cannot be confused.
// Any style but SFM reads the sfu column, so callers rule out NO_MAP_UNI_RSVD first.
u16 remap_to_uni(char c, int style) {
    for (const auto& r : remap_table)
        if (r.local == c) return style == SFM_MAP_UNI_RSVD ? r.sfm : r.sfu;
    return 0;
}

int remap_from_uni(u16 u, int style) {
    // The backslash is translated in this direction alone and has no row in the table:
    // remap_to_uni leaves a local backslash as it is.
    if (style == SFM_MAP_UNI_RSVD && u == 0xF026) return '\\';
    for (const auto& r : remap_table)
        if ((style == SFM_MAP_UNI_RSVD ? r.sfm : r.sfu) == u) return r.local;
    return -1;
}

// memcpy, because a name inside a message may start at an odd address, where a direct u16 access
// can fault on some machines.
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
    // target needs room for NLS_MAX_CHARSET_SIZE bytes. A unit that the charset cannot express
    // becomes '?', so the result is at least 1 and the caller's output keeps a mark for it.
    const int n = cp->uni2char(src, reinterpret_cast<unsigned char*>(target), NLS_MAX_CHARSET_SIZE);
    if (n > 0) return n;
    *target = '?';
    return 1;
}

}  // namespace

// The SFM style wins when both flags are set.
int cifs_remap(const cifs_sb_info* cifs_sb) {
    if (cifs_sb->mount_flags & MF_MAP_SFM_CHR) return SFM_MAP_UNI_RSVD;
    if (cifs_sb->mount_flags & MF_MAP_SPECIAL_CHR) return SFU_MAP_UNI_RSVD;
    return NO_MAP_UNI_RSVD;
}

namespace {

// Upper case as Windows servers fold names: runs of code units that map by
// one difference (modulo 2^16), every unit of the run or every other one.
// Made by tools/gen-cifs-upcase.py; a run table in place of 256-unit pages
// keeps it near 1 KiB.
struct upcase_run {
    // A run covers first, first + step and so on, count units in all. Adding delta in 16 bits also
    // subtracts: 0x0061 + 0xFFE0 wraps to 0x0041. Where the two cases alternate, step is 2:
    // {0x0101, 24, 2, 0xFFFF} lowers 0x0101, 0x0103 and so on up to 0x012F by one and leaves the
    // even units between them alone.
    u16 first;
    u8 count, step;
    u16 delta;
};
constexpr upcase_run upcase_runs[] = {
// 1019 mappings in 169 runs (Unicode 14.0.0).
    {0x0061, 26, 1, 0xFFE0}, {0x00B5, 1, 1, 0x02E7}, {0x00E0, 23, 1, 0xFFE0}, {0x00F8, 7, 1, 0xFFE0},
    {0x00FF, 1, 1, 0x0079}, {0x0101, 24, 2, 0xFFFF}, {0x0133, 3, 2, 0xFFFF}, {0x013A, 8, 2, 0xFFFF},
    {0x014B, 23, 2, 0xFFFF}, {0x017A, 3, 2, 0xFFFF}, {0x0180, 1, 1, 0x00C3}, {0x0183, 2, 2, 0xFFFF},
    {0x0188, 1, 1, 0xFFFF}, {0x018C, 1, 1, 0xFFFF}, {0x0192, 1, 1, 0xFFFF}, {0x0195, 1, 1, 0x0061},
    {0x0199, 1, 1, 0xFFFF}, {0x019A, 1, 1, 0x00A3}, {0x019E, 1, 1, 0x0082}, {0x01A1, 3, 2, 0xFFFF},
    {0x01A8, 1, 1, 0xFFFF}, {0x01AD, 1, 1, 0xFFFF}, {0x01B0, 1, 1, 0xFFFF}, {0x01B4, 2, 2, 0xFFFF},
    {0x01B9, 1, 1, 0xFFFF}, {0x01BD, 1, 1, 0xFFFF}, {0x01BF, 1, 1, 0x0038}, {0x01C5, 1, 1, 0xFFFF},
    {0x01C6, 1, 1, 0xFFFE}, {0x01C8, 1, 1, 0xFFFF}, {0x01C9, 1, 1, 0xFFFE}, {0x01CB, 1, 1, 0xFFFF},
    {0x01CC, 1, 1, 0xFFFE}, {0x01CE, 8, 2, 0xFFFF}, {0x01DD, 1, 1, 0xFFB1}, {0x01DF, 9, 2, 0xFFFF},
    {0x01F2, 1, 1, 0xFFFF}, {0x01F3, 1, 1, 0xFFFE}, {0x01F5, 1, 1, 0xFFFF}, {0x01F9, 20, 2, 0xFFFF},
    {0x0223, 9, 2, 0xFFFF}, {0x023C, 1, 1, 0xFFFF}, {0x023F, 2, 1, 0x2A3F}, {0x0242, 1, 1, 0xFFFF},
    {0x0247, 5, 2, 0xFFFF}, {0x0250, 1, 1, 0x2A1F}, {0x0251, 1, 1, 0x2A1C}, {0x0252, 1, 1, 0x2A1E},
    {0x0253, 1, 1, 0xFF2E}, {0x0254, 1, 1, 0xFF32}, {0x0256, 2, 1, 0xFF33}, {0x0259, 1, 1, 0xFF36},
    {0x025B, 1, 1, 0xFF35}, {0x025C, 1, 1, 0xA54F}, {0x0260, 1, 1, 0xFF33}, {0x0261, 1, 1, 0xA54B},
    {0x0263, 1, 1, 0xFF31}, {0x0265, 1, 1, 0xA528}, {0x0266, 1, 1, 0xA544}, {0x0268, 1, 1, 0xFF2F},
    {0x0269, 1, 1, 0xFF2D}, {0x026A, 1, 1, 0xA544}, {0x026B, 1, 1, 0x29F7}, {0x026C, 1, 1, 0xA541},
    {0x026F, 1, 1, 0xFF2D}, {0x0271, 1, 1, 0x29FD}, {0x0272, 1, 1, 0xFF2B}, {0x0275, 1, 1, 0xFF2A},
    {0x027D, 1, 1, 0x29E7}, {0x0280, 1, 1, 0xFF26}, {0x0282, 1, 1, 0xA543}, {0x0283, 1, 1, 0xFF26},
    {0x0287, 1, 1, 0xA52A}, {0x0288, 1, 1, 0xFF26}, {0x0289, 1, 1, 0xFFBB}, {0x028A, 2, 1, 0xFF27},
    {0x028C, 1, 1, 0xFFB9}, {0x0292, 1, 1, 0xFF25}, {0x029D, 1, 1, 0xA515}, {0x029E, 1, 1, 0xA512},
    {0x0345, 1, 1, 0x0054}, {0x0371, 2, 2, 0xFFFF}, {0x0377, 1, 1, 0xFFFF}, {0x037B, 3, 1, 0x0082},
    {0x03AC, 1, 1, 0xFFDA}, {0x03AD, 3, 1, 0xFFDB}, {0x03B1, 17, 1, 0xFFE0}, {0x03C2, 1, 1, 0xFFE1},
    {0x03C3, 9, 1, 0xFFE0}, {0x03CC, 1, 1, 0xFFC0}, {0x03CD, 2, 1, 0xFFC1}, {0x03D0, 1, 1, 0xFFC2},
    {0x03D1, 1, 1, 0xFFC7}, {0x03D5, 1, 1, 0xFFD1}, {0x03D6, 1, 1, 0xFFCA}, {0x03D7, 1, 1, 0xFFF8},
    {0x03D9, 12, 2, 0xFFFF}, {0x03F0, 1, 1, 0xFFAA}, {0x03F1, 1, 1, 0xFFB0}, {0x03F2, 1, 1, 0x0007},
    {0x03F3, 1, 1, 0xFF8C}, {0x03F5, 1, 1, 0xFFA0}, {0x03F8, 1, 1, 0xFFFF}, {0x03FB, 1, 1, 0xFFFF},
    {0x0430, 32, 1, 0xFFE0}, {0x0450, 16, 1, 0xFFB0}, {0x0461, 17, 2, 0xFFFF}, {0x048B, 27, 2, 0xFFFF},
    {0x04C2, 7, 2, 0xFFFF}, {0x04CF, 1, 1, 0xFFF1}, {0x04D1, 48, 2, 0xFFFF}, {0x0561, 38, 1, 0xFFD0},
    {0x1D79, 1, 1, 0x8A04}, {0x1D7D, 1, 1, 0x0EE6}, {0x1D8E, 1, 1, 0x8A38}, {0x1E01, 75, 2, 0xFFFF},
    {0x1E9B, 1, 1, 0xFFC5}, {0x1EA1, 48, 2, 0xFFFF}, {0x1F00, 8, 1, 0x0008}, {0x1F10, 6, 1, 0x0008},
    {0x1F20, 8, 1, 0x0008}, {0x1F30, 8, 1, 0x0008}, {0x1F40, 6, 1, 0x0008}, {0x1F51, 4, 2, 0x0008},
    {0x1F60, 8, 1, 0x0008}, {0x1F70, 2, 1, 0x004A}, {0x1F72, 4, 1, 0x0056}, {0x1F76, 2, 1, 0x0064},
    {0x1F78, 2, 1, 0x0080}, {0x1F7A, 2, 1, 0x0070}, {0x1F7C, 2, 1, 0x007E}, {0x1FB0, 2, 1, 0x0008},
    {0x1FBE, 1, 1, 0xE3DB}, {0x1FD0, 2, 1, 0x0008}, {0x1FE0, 2, 1, 0x0008}, {0x1FE5, 1, 1, 0x0007},
    {0x214E, 1, 1, 0xFFE4}, {0x2170, 16, 1, 0xFFF0}, {0x2184, 1, 1, 0xFFFF}, {0x24D0, 26, 1, 0xFFE6},
    {0x2C30, 48, 1, 0xFFD0}, {0x2C61, 1, 1, 0xFFFF}, {0x2C65, 1, 1, 0xD5D5}, {0x2C66, 1, 1, 0xD5D8},
    {0x2C68, 3, 2, 0xFFFF}, {0x2C73, 1, 1, 0xFFFF}, {0x2C76, 1, 1, 0xFFFF}, {0x2C81, 50, 2, 0xFFFF},
    {0x2CEC, 2, 2, 0xFFFF}, {0x2CF3, 1, 1, 0xFFFF}, {0x2D00, 38, 1, 0xE3A0}, {0x2D27, 1, 1, 0xE3A0},
    {0x2D2D, 1, 1, 0xE3A0}, {0xA641, 23, 2, 0xFFFF}, {0xA681, 14, 2, 0xFFFF}, {0xA723, 7, 2, 0xFFFF},
    {0xA733, 31, 2, 0xFFFF}, {0xA77A, 2, 2, 0xFFFF}, {0xA77F, 5, 2, 0xFFFF}, {0xA78C, 1, 1, 0xFFFF},
    {0xA791, 2, 2, 0xFFFF}, {0xA794, 1, 1, 0x0030}, {0xA797, 10, 2, 0xFFFF}, {0xA7B5, 8, 2, 0xFFFF},
    {0xA7C8, 2, 2, 0xFFFF}, {0xA7D1, 1, 1, 0xFFFF}, {0xA7D7, 2, 2, 0xFFFF}, {0xA7F6, 1, 1, 0xFFFF},
    {0xFF41, 26, 1, 0xFFE0},
};

// cifs_toupper examines a single run, the last one that starts at or before the unit, so runs have
// to be sorted and must not overlap. A run's last unit is first + (count - 1) * step: 0x012F for
// the run at 0x0101, below the next start at 0x0133.
constexpr bool runs_ordered() {
    for (size_t i = 1; i < sizeof(upcase_runs) / sizeof(upcase_runs[0]); i++) {
        const upcase_run& p = upcase_runs[i - 1];
        if (p.first + (p.count - 1) * p.step >= upcase_runs[i].first) return false;
    }
    return true;
}
// An edit that puts a run out of order stops the build instead of breaking the search.
static_assert(runs_ordered());

// The ranges that the user name of an NTLMv2 hash is upper-cased in; a
// difference beyond a signed byte leaves the code unit as it is there.
struct uni_upper_range {
    u16 first, last;
};
// Keep these in ascending order: cifs_uni_toupper stops at the first range that starts beyond the
// unit.
constexpr uni_upper_range CifsUniUpperRange[] = {
    {0x0000, 0x01FF}, {0x03A0, 0x03CE}, {0x0430, 0x045F}, {0x0490, 0x04CC}, {0x1E00, 0x1FFC}, {0xFF40, 0xFF5A},
};

}  // namespace

// The binary search leaves in lo the number of runs that start at or before c, and the last of
// those is the candidate. For 0x0103 it is the run at 0x0101: offset 2 divides by step 2, index 1
// is below 24, and the result is 0x0102.
u16 cifs_toupper(u16 c) {
    size_t lo = 0, hi = sizeof(upcase_runs) / sizeof(upcase_runs[0]);
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (upcase_runs[mid].first <= c)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Units below 0x0061 come before the first run, and lo - 1 would wrap.
    if (!lo) return c;
    const upcase_run& r = upcase_runs[lo - 1];
    const unsigned off = c - r.first;
    // A unit can miss the run in two ways. 0x0102 has offset 1 in a run of step 2 and lies between
    // its units; '{' (0x007B) has offset 26 in the 26-unit run from 'a' and lies past its end.
    if (off % r.step || off / r.step >= r.count) return c;
    return static_cast<u16>(c + r.delta);
}

// The narrower folding that to_utf16 applies to the user name. Client and server have to fold
// alike, or their NTLMv2 hashes differ and the logon fails.
u16 cifs_uni_toupper(u16 c) {
    for (const auto& r : CifsUniUpperRange) {
        if (r.first > c) break;
        if (c > r.last) continue;
        const u16 u = cifs_toupper(c);
        const int diff = static_cast<int>(u) - static_cast<int>(c);
        // 0x00FF maps to 0x0178, 121 away, and is folded. 0x00B5 maps to 0x039C, 743 away, and
        // stays as it is; 0x1F78 stays too, as its difference of 128 is just over the limit.
        return diff >= -128 && diff <= 127 ? u : c;
    }
    return c;
}

// Converts up to len bytes or to the NUL and returns the units written, without the terminator. to
// must hold len + 1 units: a unit uses up at least one source byte, and the terminator comes on
// top.
int cifs_strtoUTF16(u16* to, const char* from, int len, const nls_charset* cp) {
    if (!strcmp(cp->charset, "utf8")) {
        const int n = utf8s_to_utf16s(reinterpret_cast<const u8*>(from), len, UTF16_LITTLE_ENDIAN, to, len);
        // A negative result, as for malformed UTF-8, falls through to the loop below, which starts
        // again at the first byte and writes '?' for what it cannot convert.
        if (n >= 0) {
            to[n] = 0;
            return n;
        }
    }
    int i = 0;
    while (len > 0 && *from) {
        u16 wchar;
        int charlen = cp->char2uni(reinterpret_cast<const unsigned char*>(from), len, &wchar);
        // A byte that cannot be converted is still consumed; otherwise the loop would never move
        // on.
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
        // i moves by whole characters, so this looks at the first byte of one. A trailing byte of
        // a multi-byte character that happens to equal '|' is not taken for the reserved
        // character.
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

// tolen and fromlen are bytes, and so is the result, which includes the terminator. Conversion
// stops at a zero unit, at fromlen, or when the next character would leave no room for the
// terminator, so a long name is cut without splitting a converted character. tolen must be at
// least the size of the terminator.
int cifs_from_utf16(char* to, const u16* from, int tolen, int fromlen, const nls_charset* cp, int map_type) {
    char tmp[NLS_MAX_CHARSET_SIZE];
    // The terminator is as long as the local form of code point 0.
    int nullsize = cp->uni2char(0, reinterpret_cast<unsigned char*>(tmp), NLS_MAX_CHARSET_SIZE);
    if (nullsize < 1) nullsize = 1;
    // Below safelen the longest character fits together with the terminator and is written
    // straight into to. From there on it is converted in tmp and measured first. In a small buffer
    // safelen is zero or negative, and tmp is used from the start.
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
    memset(to + outlen, 0, nullsize);
    return outlen + nullsize;
}

// The caller frees the result, which is null when memory runs out. *utf16_len is in bytes and
// includes the terminator: "ab" counts two characters, allocates 12 bytes and reports 6.
u16* cifs_strndup_to_utf16(const char* src, int maxlen, int* utf16_len, const nls_charset* cp, int remap) {
    int count = 0, i = 0;
    // This pass only measures. It steps over one byte where char2uni fails, as the conversion
    // does, so that count covers the '?' written for it; i ends as the number of source bytes to
    // convert.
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
    // One leading separator is dropped, so a lone backslash becomes an empty, terminated string.
    // The caller frees the result and has to check it for null.
    if (*from == '\\') from++;
    int len;
    return cifs_strndup_to_utf16(from, PATH_MAX, &len, cifs_sb->charset, cifs_remap(cifs_sb));
}

}  // namespace cifs
