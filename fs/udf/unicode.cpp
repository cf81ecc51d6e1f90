// OSTA compressed Unicode (CS0) names: to UTF-8 or the mount's character
// set and back, and the mangling that makes a recorded name usable (no
// "/" or NUL, fits the room) while keeping it unique with a CRC suffix.
#include <ulvek/crc-itu-t.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "udf.h"

int udf_build_ustr(udf_name_buf* dest, const u8* field, unsigned size) {
    if (!dest || !field || size < 2) return -1;
    unsigned n = field[size - 1];
    if (n > UDF_NAME_LEN) n = UDF_NAME_LEN;
    if (n > size - 2) n = size - 2;
    dest->cmp_id = field[0];
    memcpy(dest->chars, field + 1, n);
    memset(dest->chars + n, 0, UDF_NAME_LEN - n);
    dest->len = static_cast<u8>(n);
    return 0;
}

namespace {

// Appends one code unit as UTF-8 when it fits whole; false when it does not.
bool put_utf8(udf_name_buf* out, unsigned c) {
    u8 b[3];
    unsigned n;
    if (c < 0x80) {
        b[0] = static_cast<u8>(c);
        n = 1;
    } else if (c < 0x800) {
        b[0] = static_cast<u8>(0xC0 | (c >> 6));
        b[1] = static_cast<u8>(0x80 | (c & 0x3F));
        n = 2;
    } else {
        b[0] = static_cast<u8>(0xE0 | (c >> 12));
        b[1] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
        b[2] = static_cast<u8>(0x80 | (c & 0x3F));
        n = 3;
    }
    if (out->len + n > UDF_NAME_LEN) return false;
    memcpy(out->chars + out->len, b, n);
    out->len = static_cast<u8>(out->len + n);
    return true;
}

// CS0 to UTF-8 (nls null) or to the character set.
int cs0_convert(udf_name_buf* out, const udf_name_buf* in, nls_charset* nls) {
    memset(out, 0, sizeof(*out));
    if (!in->len) return 0;
    u8 cmp = in->cmp_id;
    if (cmp != 8 && cmp != 16) {
        printk(KERN_ERR "UDF-fs: unknown compression code (%d) stri=%.*s\n", cmp, in->len, in->chars);
        return 0;
    }
    for (unsigned k = 0; k < in->len;) {
        unsigned c = in->chars[k++];
        if (cmp == 16) c = (c << 8) | (k < in->len ? in->chars[k++] : 0);
        if (!nls) {
            if (!put_utf8(out, c)) break;
            continue;
        }
        if (out->len >= UDF_NAME_LEN) break;
        int n = nls->uni2char(static_cast<u16>(c), out->chars + out->len, UDF_NAME_LEN - out->len);
        if (n < 0) {
            out->chars[out->len] = '?';
            n = 1;
        }
        out->len = static_cast<u8>(out->len + n);
    }
    out->cmp_id = 8;
    return out->len;
}

// One mangled byte: "/" and NUL become a single "_" per run.
bool bad_byte(u8 c) { return c == '/' || c == 0; }

constexpr unsigned EXT_SIZE = 5;
constexpr unsigned CRC_LEN = 5;  // "#" and four digits

int mangle(u8* out, int room, const u8* name, int n, const u8* raw, int rawlen) {
    bool need_crc = false;
    int written = 0, ext_at = -1, ext_written = -1;
    if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) {
        need_crc = true;
        for (int k = 0; k < n && written < room; k++) out[written++] = name[k];
    } else {
        for (int k = 0; k < n; k++) {
            u8 c = name[k];
            if (bad_byte(c)) {
                need_crc = true;
                c = '_';
                while (k + 1 < n && bad_byte(name[k + 1])) k++;
            } else if (c == '.' && n - k - 1 <= static_cast<int>(EXT_SIZE)) {
                if (k == n - 1) {
                    ext_at = -1;
                    ext_written = -1;
                } else {
                    ext_at = k;
                    ext_written = written;
                }
            }
            if (written < room) out[written++] = c;
            else need_crc = true;
        }
    }
    if (!need_crc) return written;
    u8 ext[EXT_SIZE];
    int ext_len = 0;
    if (ext_at >= 0) {
        for (int k = ext_at + 1; k < n && ext_len < static_cast<int>(EXT_SIZE); k++) {
            u8 c = name[k];
            if (bad_byte(c)) {
                c = '_';
                while (k + 1 < n && bad_byte(name[k + 1])) k++;
            }
            ext[ext_len++] = c;
        }
        int limit = room - static_cast<int>(CRC_LEN) - 1 - ext_len;
        if (written > limit) written = limit;
        else if (ext_written >= 0) written = ext_written;
    } else if (written > room - static_cast<int>(CRC_LEN)) {
        written = room - static_cast<int>(CRC_LEN);
    }
    if (written < 0) written = 0;
    u16 crc = crc_itu_t(0, raw, static_cast<size_t>(rawlen));
    static constexpr char hex[] = "0123456789ABCDEF";
    out[written++] = '#';
    for (int s = 12; s >= 0; s -= 4) out[written++] = static_cast<u8>(hex[(crc >> s) & 0xF]);
    if (ext_at >= 0) {
        out[written++] = '.';
        memcpy(out + written, ext, static_cast<size_t>(ext_len));
        written += ext_len;
    }
    return written;
}

}  // namespace

int udf_CS0toUTF8(udf_name_buf* out, const udf_name_buf* in) { return cs0_convert(out, in, nullptr); }

int udf_get_filename_with(super_block* sb, const u8* name, int length, u8* out, int room, udf_name_buf* work) {
    if (!name || length <= 0 || length > 1 + static_cast<int>(UDF_NAME_LEN) || room < 16) return 0;
    udf_name_buf* raw = work;
    udf_name_buf* conv = work + 1;
    raw->cmp_id = name[0];
    raw->len = static_cast<u8>(length - 1);
    memcpy(raw->chars, name + 1, static_cast<size_t>(length - 1));
    int n = 0;
    if (udf_flag(sb, uflag_utf8)) n = cs0_convert(conv, raw, nullptr);
    else if (udf_flag(sb, uflag_charset) && UDF_SB(sb)->charset) n = cs0_convert(conv, raw, UDF_SB(sb)->charset);
    if (n) n = mangle(out, room, conv->chars, n, raw->chars, raw->len);
    return n;
}

int udf_get_filename(super_block* sb, const u8* name, int length, u8* out, int room) {
    auto* work = static_cast<udf_name_buf*>(kmalloc(2 * sizeof(udf_name_buf), GFP_NOFS));
    if (!work) return 0;
    int n = udf_get_filename_with(sb, name, length, out, room, work);
    kfree(work);
    return n;
}

namespace {

// UTF-8 to CS0 in out (256 bytes): bytes used with the identifier, 0 on failure.
int utf8_to_cs0(u8* out, const u8* in, int len) {
    for (u8 cmp = 8;; cmp = 16) {
        memset(out, 0, UDF_NAME_BUF);
        out[0] = cmp;
        int used = 0;
        bool restart = false;
        for (int k = 0; k < len;) {
            u8 c = in[k++];
            unsigned v = c, more = 0;
            bool bad = false;
            if (c >= 0x80) {
                if ((c & 0xE0) == 0xC0) v = c & 0x1F, more = 1;
                else if ((c & 0xF0) == 0xE0) v = c & 0x0F, more = 2;
                else if ((c & 0xF8) == 0xF0) v = c & 0x07, more = 3;
                else if ((c & 0xFC) == 0xF8) v = c & 0x03, more = 4;
                else if ((c & 0xFE) == 0xFC) v = c & 0x01, more = 5;
                else bad = true;
                for (; !bad && more; more--) {
                    if (k >= len) {
                        bad = true;
                        break;
                    }
                    v = (v << 6) | (in[k++] & 0x3F);
                }
            }
            if (!bad && cmp == 16 && v > 0xFFFF) bad = true;
            if (bad) {
                printk(KERN_DEBUG "UDF-fs: bad UTF-8 character\n");
                if (used + 1 > static_cast<int>(UDF_NAME_LEN)) return 0;
                out[1 + used++] = '?';
                break;
            }
            if (cmp == 8 && v > 0xFF) {
                restart = true;
                break;
            }
            if (cmp == 8) {
                if (used + 1 > static_cast<int>(UDF_NAME_LEN)) return 0;
                out[1 + used++] = static_cast<u8>(v);
            } else {
                if (used + 2 > static_cast<int>(UDF_NAME_LEN)) return 0;
                out[1 + used++] = static_cast<u8>(v >> 8);
                out[1 + used++] = static_cast<u8>(v);
            }
        }
        if (restart) continue;
        out[UDF_NAME_BUF - 1] = static_cast<u8>(used + 1);
        return used + 1;
    }
}

int charset_to_cs0(nls_charset* nls, u8* out, const u8* in, int len) {
    for (u8 cmp = 8;; cmp = 16) {
        memset(out, 0, UDF_NAME_BUF);
        out[0] = cmp;
        int used = 0;
        bool restart = false;
        for (int k = 0; k < len;) {
            u16 uni = 0;
            int n = nls->char2uni(in + k, len - k, &uni);
            if (n == 0) {
                k++;
                continue;
            }
            if (n < 0) {
                uni = '?';
                n = 1;
            }
            if (cmp == 8 && uni > 0xFF) {
                restart = true;
                break;
            }
            unsigned w = cmp == 8 ? 1 : 2;
            if (used + static_cast<int>(w) > static_cast<int>(UDF_NAME_LEN)) return 0;
            if (cmp == 16) out[1 + used++] = static_cast<u8>(uni >> 8);
            out[1 + used++] = static_cast<u8>(uni);
            k += n;
        }
        if (restart) continue;
        out[UDF_NAME_BUF - 1] = static_cast<u8>(used + 1);
        return used + 1;
    }
}

}  // namespace

int udf_put_filename(super_block* sb, const u8* name, int length, u8* out) {
    if (!name || length <= 0 || length > static_cast<int>(UDF_NAME_LEN)) return 0;
    if (udf_flag(sb, uflag_utf8)) return utf8_to_cs0(out, name, length);
    if (udf_flag(sb, uflag_charset) && UDF_SB(sb)->charset)
        return charset_to_cs0(UDF_SB(sb)->charset, out, name, length);
    return 0;
}
