// Console character maps: the four 8-bit translation tables G0 and G1
// choose from (Latin-1, the VT100 graphics set, code page 437 and the user
// map), and the Unicode-to-glyph lookup of the built-in 256-glyph font.
#include <asm/uaccess.h>
#include <ulvek/console.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>
#include <ulvek/vt_kern.h>

#include "vt_internal.h"

namespace {

constexpr u16 ibmpc_table[256] = {
        0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
        0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
        0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
        0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
        0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
        0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f,
        0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
        0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f,
        0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
        0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f,
        0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
        0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f,
        0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
        0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
        0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
        0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d, 0x007e, 0x2302,
        0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,
        0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,
        0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,
        0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192,
        0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
        0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
        0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510,
        0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f,
        0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
        0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b,
        0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
        0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
        0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229,
        0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248,
        0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

struct graphic {
    u8 byte;
    u16 ch;
};
// The VT100 special graphics set over Latin-1.
constexpr graphic graphics[] = {
    {0x2b, 0x2192}, {0x2c, 0x2190}, {0x2d, 0x2191}, {0x2e, 0x2193}, {0x30, 0x2588}, {0x5f, 0x00a0},
    {0x60, 0x25c6}, {0x61, 0x2592}, {0x62, 0x2409}, {0x63, 0x240c}, {0x64, 0x240d}, {0x65, 0x240a},
    {0x66, 0x00b0}, {0x67, 0x00b1}, {0x68, 0x2591}, {0x69, 0x240b}, {0x6a, 0x2518}, {0x6b, 0x2510},
    {0x6c, 0x250c}, {0x6d, 0x2514}, {0x6e, 0x253c}, {0x6f, 0x23ba}, {0x70, 0x23bb}, {0x71, 0x2500},
    {0x72, 0x23bc}, {0x73, 0x23bd}, {0x74, 0x251c}, {0x75, 0x2524}, {0x76, 0x2534}, {0x77, 0x252c},
    {0x78, 0x2502}, {0x79, 0x2264}, {0x7a, 0x2265}, {0x7b, 0x03c0}, {0x7c, 0x2260}, {0x7d, 0x00a3},
    {0x7e, 0x00b7},
};

struct translations_t {
    u16 t[4][256];
};

constexpr translations_t make_translations() {
    translations_t r{};
    for (unsigned i = 0; i < 256; i++) {
        r.t[LAT1_MAP][i] = static_cast<u16>(i);
        r.t[GRAF_MAP][i] = static_cast<u16>(i);
        r.t[IBMPC_MAP][i] = ibmpc_table[i];
        r.t[USER_MAP][i] = static_cast<u16>(0xf000 | i);
    }
    for (const graphic& g : graphics) r.t[GRAF_MAP][g.byte] = g.ch;
    return r;
}

constinit const translations_t translations = make_translations();

// Character -> glyph of the built-in font, sorted by character for a
// bisection (each glyph g carries the character code page 437 has at g).
struct pair {
    u16 ch;
    u16 glyph;
};

constexpr unsigned kPairs = 256;
struct sorted_t {
    pair p[kPairs];
};

constexpr sorted_t make_sorted() {
    sorted_t r{};
    for (unsigned g = 0; g < kPairs; g++) r.p[g] = {ibmpc_table[g], static_cast<u16>(g)};
    // Insertion sort at compile time; ties keep the lower glyph first.
    for (unsigned i = 1; i < kPairs; i++) {
        pair v = r.p[i];
        unsigned j = i;
        while (j > 0 && r.p[j - 1].ch > v.ch) {
            r.p[j] = r.p[j - 1];
            j--;
        }
        r.p[j] = v;
    }
    return r;
}

constinit const sorted_t default_unimap = make_sorted();

}  // namespace

namespace {
// The user map, loaded by PIO_SCRNMAP and PIO_UNISCRNMAP; guards: the
// console lock. It starts as the direct-to-font identity.
struct user_map_t {
    u16 t[256];
};
constexpr user_map_t make_user_map() {
    user_map_t r{};
    for (unsigned i = 0; i < 256; i++) r.t[i] = static_cast<u16>(0xf000 | i);
    return r;
}
constinit user_map_t user_map = make_user_map();
constinit u16* const map_user = user_map.t;
}  // namespace

const u16* vt_translation(unsigned map) {
    if ((map & 3) != USER_MAP) return translations.t[map & 3];
    return map_user;
}

int con_set_trans_old(const u8* arg) {
    u8 bytes[256];
    if (copy_from_user(bytes, arg, sizeof(bytes))) return -EFAULT;
    console_lock();
    for (unsigned i = 0; i < 256; i++) map_user[i] = static_cast<u16>(0xf000 | bytes[i]);
    console_unlock();
    return 0;
}

int con_get_trans_old(u8* arg) {
    u8 bytes[256];
    console_lock();
    for (unsigned i = 0; i < 256; i++) {
        int g = conv_uni_to_pc(vc_cons[fg_console].d, map_user[i]);
        bytes[i] = static_cast<u8>(g >= 0 && g < 256 ? g : 0);
    }
    console_unlock();
    return copy_to_user(arg, bytes, sizeof(bytes)) ? -EFAULT : 0;
}

int con_set_trans_new(const u16* arg) {
    u16 entries[256];
    if (copy_from_user(entries, arg, sizeof(entries))) return -EFAULT;
    console_lock();
    memcpy(map_user, entries, sizeof(user_map.t));
    console_unlock();
    return 0;
}

int con_get_trans_new(u16* arg) {
    u16 entries[256];
    console_lock();
    memcpy(entries, map_user, sizeof(entries));
    console_unlock();
    return copy_to_user(arg, entries, sizeof(entries)) ? -EFAULT : 0;
}

int conv_uni_to_pc(vc_state*, long ucs) {
    if (ucs > 0xffff) return -4;
    if (ucs < 0x20) return -1;
    if (ucs == 0xfeff || (ucs >= 0x200b && ucs <= 0x200f)) return -2;
    if ((ucs & ~0x1ff) == 0xf000) return static_cast<int>(ucs & 0x1ff);
    // The built-in font holds ASCII at its own codes.
    if (ucs < 0x7f) return static_cast<int>(ucs);
    unsigned lo = 0, hi = kPairs;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (default_unimap.p[mid].ch < ucs)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < kPairs && default_unimap.p[lo].ch == ucs) return default_unimap.p[lo].glyph;
    return -4;
}

u32 inverse_translate(const vc_state*, int glyph, bool use_unicode) {
    // The built-in font is code page 437: a glyph shows one character.
    u32 c = ibmpc_table[glyph & 0xff];
    if (use_unicode) return c;
    return c < 0x100 ? c : static_cast<u32>(glyph & 0xff);
}
