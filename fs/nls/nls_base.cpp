// The registry of character-set tables, the UTF-8 / UTF-16 / UTF-32
// conversions and the built-in last-resort table "default".
#include <ulvek/errno.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

#include "nls_sbcs.h"
#include <ulvek/export.h>

namespace {

struct utf8_row {
    int cmask, cval, shift;
    u32 lmask, lval;
};

constexpr utf8_row utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
};

constexpr u32 UNICODE_MAX = 0x10FFFF;
constexpr u32 PLANE_SIZE = 0x10000;
constexpr u32 SURROGATE_MASK = 0xFFFFF800;
constexpr u32 SURROGATE_PAIR = 0xD800;
constexpr u32 SURROGATE_LOW = 0x400;
constexpr u32 SURROGATE_BITS = 0x3FF;

constexpr bool is_surrogate(u32 c) { return (c & SURROGATE_MASK) == SURROGATE_PAIR; }

u16 get_utf16(u16 c, utf16_endian endian) { return endian == UTF16_BIG_ENDIAN ? __builtin_bswap16(c) : c; }
void put_utf16(u16* s, u16 c, utf16_endian endian) { *s = endian == UTF16_BIG_ENDIAN ? __builtin_bswap16(c) : c; }

constinit spinlock nls_lock = SPINLOCK_UNLOCKED;  // guards: tables and every table's next link
constinit nls_charset* tables;

nls_charset* find_nls(const char* charset) {
    spin_guard g(&nls_lock);
    nls_charset* nls = tables;
    for (; nls; nls = nls->next) {
        if (!strcmp(nls->charset, charset)) break;
        if (nls->alias && !strcmp(nls->alias, charset)) break;
    }
    if (nls && !try_module_get(nls->owner)) nls = nullptr;
    return nls;
}

// "default" folds A to Z only.
constexpr auto default_maps() {
    struct maps {
        u8 lower[256], upper[256];
    } m{};
    for (unsigned b = 0; b < 256; b++) {
        m.lower[b] = static_cast<u8>(b >= 'A' && b <= 'Z' ? b + 0x20 : b);
        m.upper[b] = static_cast<u8>(b >= 'a' && b <= 'z' ? b - 0x20 : b);
    }
    return m;
}
constexpr auto latin1_fwd = nls_sbcs::latin1();
constinit const nls_sbcs::tables<1> default_tables = nls_sbcs::build<1>(latin1_fwd.v);
constinit const auto default_case = default_maps();
constinit nls_charset default_table = {"default",
                                       nullptr,
                                       nls_sbcs::uni2char<default_tables>,
                                       nls_sbcs::char2uni<default_tables>,
                                       default_case.lower,
                                       default_case.upper,
                                       nullptr,
                                       nullptr};

}  // namespace

int utf8_to_utf32(const u8* s, int inlen, u32* pu) {
    u32 c0 = *s, l = c0;
    int nc = 0;
    for (const utf8_row& t : utf8_table) {
        nc++;
        if ((static_cast<int>(c0) & t.cmask) == t.cval) {
            l &= t.lmask;
            if (l < t.lval || l > UNICODE_MAX || is_surrogate(l)) return -1;
            *pu = l;
            return nc;
        }
        if (inlen <= nc) return -1;
        s++;
        u32 c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0) return -1;
        l = (l << 6) | c;
    }
    return -1;
}
EXPORT_SYMBOL(utf8_to_utf32);

int utf32_to_utf8(u32 u, u8* s, int maxout) {
    if (!s) return 0;
    if (u > UNICODE_MAX || is_surrogate(u)) return -1;
    int nc = 0;
    for (const utf8_row& t : utf8_table) {
        if (nc >= maxout) break;
        nc++;
        if (u <= t.lmask) {
            int c = t.shift;
            *s = static_cast<u8>(t.cval | (u >> c));
            while (c > 0) {
                c -= 6;
                *++s = static_cast<u8>(0x80 | ((u >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -1;
}
EXPORT_SYMBOL(utf32_to_utf8);

int utf8s_to_utf16s(const u8* s, int inlen, utf16_endian endian, u16* pwcs, int maxout) {
    u16* op = pwcs;
    while (inlen > 0 && maxout > 0 && *s) {
        if (*s & 0x80) {
            u32 u;
            int size = utf8_to_utf32(s, inlen, &u);
            if (size < 0) return -EINVAL;
            s += size;
            inlen -= size;
            if (u >= PLANE_SIZE) {
                if (maxout < 2) break;
                u -= PLANE_SIZE;
                put_utf16(op++, static_cast<u16>(SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS)), endian);
                put_utf16(op++, static_cast<u16>(SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS)), endian);
                maxout -= 2;
            } else {
                put_utf16(op++, static_cast<u16>(u), endian);
                maxout--;
            }
        } else {
            put_utf16(op++, *s++, endian);
            inlen--;
            maxout--;
        }
    }
    return static_cast<int>(op - pwcs);
}
EXPORT_SYMBOL(utf8s_to_utf16s);

int utf16s_to_utf8s(const u16* pwcs, int inlen, utf16_endian endian, u8* s, int maxout) {
    u8* op = s;
    while (inlen > 0 && maxout > 0) {
        u32 u = get_utf16(*pwcs, endian);
        if (!u) break;
        pwcs++;
        inlen--;
        if (u > 0x7F) {
            if (is_surrogate(u)) {
                if (u & SURROGATE_LOW) continue;  // a low half met first
                if (inlen <= 0) break;
                u32 v = get_utf16(*pwcs, endian);
                if (!is_surrogate(v) || !(v & SURROGATE_LOW)) continue;  // the next unit stands alone
                u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
                pwcs++;
                inlen--;
            }
            int size = utf32_to_utf8(u, op, maxout);
            if (size == -1) continue;  // does not fit: a later, shorter one may
            op += size;
            maxout -= size;
        } else {
            *op++ = static_cast<u8>(u);
            maxout--;
        }
    }
    return static_cast<int>(op - s);
}
EXPORT_SYMBOL(utf16s_to_utf8s);

int __register_nls(nls_charset* nls, module* owner) {
    if (nls->next) return -EBUSY;
    spin_guard g(&nls_lock);
    for (nls_charset* t = tables; t; t = t->next)
        if (t == nls) return -EBUSY;
    // Only once refusal is ruled out: lookups of a linked table take
    // references on its owner.
    nls->owner = owner;
    nls->next = tables;
    tables = nls;
    return 0;
}

int unregister_nls(nls_charset* nls) {
    spin_guard g(&nls_lock);
    for (nls_charset** t = &tables; *t; t = &(*t)->next)
        if (*t == nls) {
            *t = nls->next;
            nls->next = nullptr;
            return 0;
        }
    return -EINVAL;
}

nls_charset* load_nls(const char* charset) {
    nls_charset* nls = find_nls(charset);
    if (nls) return nls;
    ignore_result(__request_module(true, "nls_%s", charset));
    return find_nls(charset);
}

void unload_nls(nls_charset* nls) {
    if (nls) module_put(nls->owner);
}

nls_charset* load_nls_default() {
    nls_charset* nls = load_nls("utf8");
    return nls ? nls : &default_table;
}
