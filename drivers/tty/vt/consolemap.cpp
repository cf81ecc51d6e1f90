// Console character maps: the four 8-bit translation tables G0 and G1
// choose from (Latin-1, the VT100 graphics set, code page 437 and the user
// map), and the per-console Unicode-to-glyph maps, shared between consoles
// whose maps are equal.
#include <asm/uaccess.h>
#include <ulvek/console.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vt_kern.h>

#include "vt_internal.h"
#include <ulvek/export.h>

namespace {

// Takes a console byte to a character through one of four 256-entry tables, and the character to a
// glyph number through the console's unimap_dir. Building or editing a map ends in
// con_unify_unimap, which swaps it for an equal one held by another console; if there is none,
// build_inverses prepares the way back from glyph to byte or character that inverse_translate
// uses. Loading the user table rebuilds the inverses that depend on it. Maps are counted by the
// consoles pointing at them, and the console lock guards both the maps and the user table.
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

// One override: the table position and the character that replaces the Latin-1 one there.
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

// The graphics table starts as Latin-1 and is then patched, so position 0x71 first holds 0x71 and
// ends as 0x2500, while positions without an override keep their own value.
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

// Computed at compile time, so it needs no start-up code and can be read from the earliest console
// output.
constinit const translations_t translations = make_translations();

// Characters the code-page-437 font also shows with a glyph made for
// another character (accented capitals without room for the accent...).
struct extra_pair {
    u16 glyph;
    u16 ch;
};
constexpr extra_pair default_extras[] = {
    {0x04, 0x25c6}, {0x0f, 0x00a4}, {0x10, 0x25ba}, {0x11, 0x25c4}, {0x22, 0x00a8}, {0x27, 0x00b4},
    {0x2c, 0x00b8}, {0x2d, 0x00ad}, {0x41, 0x00c0}, {0x41, 0x00c1}, {0x41, 0x00c2}, {0x41, 0x00c3},
    {0x43, 0x00a9}, {0x44, 0x00d0}, {0x45, 0x00c8}, {0x45, 0x00ca}, {0x45, 0x00cb}, {0x49, 0x00cc},
    {0x49, 0x00cd}, {0x49, 0x00ce}, {0x49, 0x00cf}, {0x4b, 0x212a}, {0x4f, 0x00d2}, {0x4f, 0x00d3},
    {0x4f, 0x00d4}, {0x4f, 0x00d5}, {0x52, 0x00ae}, {0x55, 0x00d9}, {0x55, 0x00da}, {0x55, 0x00db},
    {0x59, 0x00dd}, {0x5f, 0x23bd}, {0x5f, 0xf804}, {0x61, 0x00e3}, {0x6f, 0x00f5}, {0x78, 0x00d7},
    {0x79, 0x00fd}, {0x7c, 0x00a6}, {0x8f, 0x212b}, {0xe1, 0x03b2}, {0xe6, 0x03bc}, {0xe8, 0x00d8},
    {0xea, 0x2126}, {0xeb, 0x00f0}, {0xed, 0x00f8}, {0xee, 0x2208}, {0xfe, 0xfffd},
};
// Catches a pair lost or added by accident; the number has to change together with the table.
static_assert(sizeof(default_extras) / sizeof(default_extras[0]) == 47);

// Marks an unused row entry. Zero would not do, because glyph 0 is a valid position.
constexpr u16 kNoGlyph = 0xffff;
// kRow covers the low six bits of a character; kPage is the size of both upper levels, five bits
// each.
constexpr unsigned kRow = 64;
constexpr unsigned kPage = 32;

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

// One Unicode-to-glyph map: a three-level directory on the character's
// bits 11-15, 6-10 and 0-5, so a map holding a few hundred characters
// costs a few rows rather than 128 KiB. Guards: the console lock.
struct unimap_dir {
    // A null pointer at either level means that no character in that range is mapped. Character
    // 0x2500 is found at dir[4], row 20, entry 0.
    u16** dir[kPage];
    // The number of consoles whose unimap points here; dflt is not counted.
    u32 refcount;
    u32 sum;  // a quick inequality test before comparing two maps
    // One array per translation table, 512 bytes indexed by glyph. Null until built, or when its
    // allocation failed.
    u8* inverse[4];
    u16* inverse_unicode;
};

namespace {

// The map shared as the default, held without a reference; empty_map must therefore clear it
// before the memory goes away.
constinit unimap_dir* dflt = nullptr;
// The 8-bit map each console last selected, for the inverse lookup.
constinit u8 inv_translate[MAX_NR_CONSOLES] = {};

// Returns a glyph from 0 to 511 or a negative reason: -1 for a control character, -2 for a
// zero-width one, -3 when there is no map, -4 when the character has no glyph.
int map_lookup(const unimap_dir* p, long ucs) {
    if (ucs > 0xffff) return -4;
    if (ucs < 0x20) return -1;
    if (ucs == 0xfeff || (ucs >= 0x200b && ucs <= 0x200f)) return -2;
    // 0xf000 to 0xf1ff name a glyph directly, so 0xf041 gives 0x41. This comes before the null
    // test and works without a map.
    if ((ucs & ~0x1ff) == 0xf000) return static_cast<int>(ucs & 0x1ff);
    if (!p) return -3;
    u16** page = p->dir[(ucs >> 11) & 31];
    if (!page) return -4;
    const u16* row = page[(ucs >> 6) & 31];
    if (!row) return -4;
    u16 g = row[ucs & 63];
    // Rejects both the empty marker and positions beyond a 512-glyph font, which map_insert stores
    // unchecked.
    return g < 512 ? g : -4;
}

// Calls f(character, glyph) for every entry, in increasing character order.
template <typename F>
void walk_map(const unimap_dir* p, F f) {
    for (unsigned i = 0; i < kPage; i++) {
        u16** page = p->dir[i];
        if (!page) continue;
        for (unsigned j = 0; j < kPage; j++) {
            const u16* row = page[j];
            if (!row) continue;
            // Unused entries are skipped, and a false return from f ends the whole walk, not just
            // this row.
            for (unsigned k = 0; k < kRow; k++)
                if (row[k] != kNoGlyph && !f(static_cast<u16>((i << 11) | (j << 6) | k), row[k])) return;
        }
    }
}

// Allocates the page and row on first use. After -ENOMEM the map is still consistent: earlier
// entries remain, and a page without the row reads as unmapped.
int map_insert(unimap_dir* p, u16 ch, u16 glyph) {
    u16**& page = p->dir[ch >> 11];
    if (!page) {
        page = static_cast<u16**>(kzalloc(kPage * sizeof(u16*), GFP_KERNEL));
        if (!page) return -ENOMEM;
    }
    u16*& row = page[(ch >> 6) & 31];
    if (!row) {
        row = static_cast<u16*>(kmalloc(kRow * sizeof(u16), GFP_KERNEL));
        if (!row) return -ENOMEM;
        // Filled explicitly, because a zeroed row would send all 64 characters to glyph 0.
        for (unsigned k = 0; k < kRow; k++) row[k] = kNoGlyph;
    }
    row[ch & 63] = glyph;
    // Glyph 0x41 for character 0x00c0 adds 0x041000c0. Addition makes the order of insertion
    // irrelevant, but an overwritten entry still counts, so maps with equal rows may differ in
    // sum; that costs the sharing and nothing else.
    p->sum += (static_cast<u32>(glyph) << 20) + ch;
    return 0;
}

void free_inverses(unimap_dir* p) {
    for (u8*& inv : p->inverse) {
        kfree(inv);
        // Nulled because the map may live on after empty_map, and the builders allocate only where
        // they find null.
        inv = nullptr;
    }
    kfree(p->inverse_unicode);
    p->inverse_unicode = nullptr;
}

// Empties a map in place; it stops being the default one.
void empty_map(unimap_dir* p) {
    // The reference count is left alone, so a sole owner can refill the same map.
    for (u16**& page : p->dir) {
        if (!page) continue;
        for (unsigned j = 0; j < kPage; j++) kfree(page[j]);
        kfree(page);
        page = nullptr;
    }
    p->sum = 0;
    free_inverses(p);
    if (dflt == p) dflt = nullptr;
}

void con_release_unimap(unimap_dir* p) {
    empty_map(p);
    kfree(p);
}

// Leaves the console without a map; the last holder frees it.
void put_map(vc_state* vc) {
    unimap_dir* p = vc->unimap;
    if (!p) return;
    vc->unimap = nullptr;
    if (--p->refcount == 0) con_release_unimap(p);
}

// Overwrites the console's pointer without releasing what it held, so the caller must drop or
// still account for the old reference.
void get_map(vc_state* vc, unimap_dir* p) {
    p->refcount++;
    vc->unimap = p;
}

// Gives the console an empty map of its own.
int con_do_clear_unimap(vc_state* vc) {
    unimap_dir* p = vc->unimap;
    // A sole owner reuses its structure, so this path cannot fail.
    if (p && p->refcount == 1) {
        empty_map(p);
        return 0;
    }
    // Allocated before the old reference is dropped, so on failure the console keeps its map
    // unchanged.
    auto* q = static_cast<unimap_dir*>(kzalloc(sizeof(unimap_dir), GFP_KERNEL));
    if (!q) return -ENOMEM;
    if (p) p->refcount--;  // still held by another console
    q->refcount = 1;
    vc->unimap = q;
    return 0;
}

bool same_rows(const unimap_dir* a, const unimap_dir* b) {
    if (a->sum != b->sum) return false;
    for (unsigned i = 0; i < kPage; i++) {
        // Compares presence, not addresses. An absent row and a row full of empty markers count as
        // different.
        if (!a->dir[i] != !b->dir[i]) return false;
        if (!a->dir[i]) continue;
        for (unsigned j = 0; j < kPage; j++) {
            const u16* ra = a->dir[i][j];
            const u16* rb = b->dir[i][j];
            if (!ra != !rb) return false;
            if (ra && memcmp(ra, rb, kRow * sizeof(u16))) return false;
        }
    }
    return true;
}

// Shares an equal map of another console in place of the console's
// freshly built one (which is freed).
bool con_unify_unimap(vc_state* vc, unimap_dir* p) {
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
        vc_state* other = vc_cons[i].d;
        if (!other || !other->unimap || other->unimap == p || !same_rows(other->unimap, p)) continue;
        // The console's pointer moves first, then its reference on p is dropped; after a true
        // return the caller must not use p again and finds the map in vc->unimap.
        get_map(vc, other->unimap);
        if (--p->refcount == 0) con_release_unimap(p);
        return true;
    }
    return false;
}

// The user table comes from the writable array, the other three from the constant tables.
const u16* table_of(unsigned m) { return m == USER_MAP ? map_user : translations.t[m]; }

// glyph -> byte of map m: the first byte of 32 or more that reaches the
// glyph, else the last control byte that does. Left missing when out of memory.
void build_inverse(unimap_dir* p, unsigned m) {
    if (!p->inverse[m]) p->inverse[m] = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    u8* inv = p->inverse[m];
    if (!inv) return;
    memset(inv, 0, 512);
    const u16* t = table_of(m);
    for (unsigned j = 0; j < 256; j++) {
        int g = map_lookup(p, t[j]);
        // If bytes 0x10, 0x41 and 0x80 all reach one glyph, 0x10 is stored, 0x41 replaces it, and
        // 0x80 is ignored because the entry is no longer below 32. Zero also stands for no byte at
        // all.
        if (g >= 0 && g < 512 && inv[g] < 32) inv[g] = static_cast<u8>(j);
    }
}

void build_inverse_unicode(unimap_dir* p) {
    if (!p->inverse_unicode) p->inverse_unicode = static_cast<u16*>(kmalloc(512 * sizeof(u16), GFP_KERNEL));
    u16* inv = p->inverse_unicode;
    if (!inv) return;
    memset(inv, 0, 512 * sizeof(u16));
    walk_map(p, [inv](u16 ch, u16 g) {
        if (g < 512 && inv[g] < 32) inv[g] = ch;
        return true;
    });
}

void build_inverses(unimap_dir* p) {
    for (unsigned m = 0; m < 4; m++) build_inverse(p, m);
    build_inverse_unicode(p);
}

// The other three tables are constant, so their inverses stay valid. Comparing with prev skips a
// shared map on neighbouring consoles; a repeat further on just rebuilds the same result.
void update_user_maps() {
    const unimap_dir* prev = nullptr;
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
        vc_state* vc = vc_cons[i].d;
        if (!vc || !vc->unimap || vc->unimap == prev) continue;
        prev = vc->unimap;
        build_inverse(vc->unimap, USER_MAP);
        build_inverse_unicode(vc->unimap);
    }
}

}  // namespace

// Also records the choice, so that inverse_translate later uses the matching table. A null console
// just gets the table. For the user map the pointer is to the live array, so later loads show
// through it.
const u16* vt_translation(vc_state* vc, unsigned map) {
    map &= 3;
    if (vc && vc->num < MAX_NR_CONSOLES) inv_translate[vc->num] = static_cast<u8>(map);
    return table_of(map);
}

// The whole table is copied in before the lock is taken, so a bad pointer fails with no entry
// changed. Each byte is a glyph number: 0x41 is stored as 0xf041.
int con_set_trans_old(const u8* arg) {
    u8 bytes[256];
    if (copy_from_user(bytes, arg, sizeof(bytes))) return -EFAULT;
    console_lock();
    for (unsigned i = 0; i < 256; i++) map_user[i] = static_cast<u16>(0xf000 | bytes[i]);
    update_user_maps();
    console_unlock();
    return 0;
}

int con_get_trans_old(u8* arg) {
    u8 bytes[256];
    console_lock();
    for (unsigned i = 0; i < 256; i++) {
        // Resolved through the foreground console's map. A missing glyph, or one above 255 that a
        // byte cannot hold, is reported as 0.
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
    update_user_maps();
    console_unlock();
    return 0;
}

int con_get_trans_new(u16* arg) {
    u16 entries[256];
    console_lock();
    // A snapshot is taken under the lock and copied to user space after it is released.
    memcpy(entries, map_user, sizeof(entries));
    console_unlock();
    return copy_to_user(arg, entries, sizeof(entries)) ? -EFAULT : 0;
}

// The keyboard's 8-bit character set is the user map: a byte stands for
// the character its entry holds, or for itself while the entry is the
// direct-to-font value.
unsigned conv_8bit_to_uni(unsigned c) {
    // An untouched entry 0xf041 gives 0x41 back, while an entry loaded with 0x20ac gives 0x20ac.
    u16 uni = map_user[c & 0xff];
    return uni == (0xf000 | (c & 0xff)) ? (c & 0xff) : uni;
}

// The reverse of conv_8bit_to_uni by linear search: the lowest matching byte wins, and -1 means
// that none matches.
int conv_uni_to_8bit(unsigned c) {
    for (unsigned b = 0; b < 256; b++)
        if (map_user[b] == c || (map_user[b] == (0xf000 | b) && c == b)) return static_cast<int>(b);
    return -1;
}

int conv_uni_to_pc(vc_state* vc, long ucs) { return map_lookup(vc ? vc->unimap : nullptr, ucs); }

// Without a map or the needed inverse the glyph number itself is returned, and a glyph outside 0
// to 511 gives 0.
u32 inverse_translate(const vc_state* vc, int glyph, bool use_unicode) {
    if (glyph < 0 || glyph >= 512) return 0;
    const unimap_dir* p = vc ? vc->unimap : nullptr;
    if (!p) return static_cast<u32>(glyph);
    if (use_unicode) return p->inverse_unicode ? p->inverse_unicode[glyph] : static_cast<u32>(glyph);
    const u8* inv = p->inverse[inv_translate[vc->num] & 3];
    return inv ? inv[glyph] : static_cast<u32>(glyph);
}
EXPORT_SYMBOL(inverse_translate);

int con_clear_unimap(vc_state* vc) {
    console_lock();
    int ret = con_do_clear_unimap(vc);
    console_unlock();
    return ret;
}

int con_set_unimap(vc_state* vc, unsigned count, const unipair* list) {
    if (!count) return 0;
    console_lock();
    unimap_dir* p = vc->unimap;
    // Pairs are added to an existing map, so the console must have been given one first.
    if (!p) {
        console_unlock();
        return -EINVAL;
    }
    if (p->refcount > 1) {
        // Shared: edit a private copy, so the other consoles keep theirs.
        int ret = con_do_clear_unimap(vc);
        if (ret) {
            console_unlock();
            return ret;
        }
        // The old map p is still valid here: its count was above 1, so another console holds it.
        unimap_dir* q = vc->unimap;
        walk_map(p, [q, &ret](u16 ch, u16 g) {
            ret = map_insert(q, ch, g);
            return ret == 0;
        });
        if (ret) {
            // Undoes the split: the partial copy is freed and the reference on p is taken again,
            // so a count that went from 2 to 1 returns to 2.
            vc->unimap = nullptr;
            con_release_unimap(q);
            get_map(vc, p);
            console_unlock();
            return -ENOMEM;
        }
        p = q;
    } else if (p == dflt) {
        // The sole owner edits the default map in place, so it no longer is the default; the next
        // request for one builds it afresh.
        dflt = nullptr;
    }
    int err = 0;
    // Read in small batches: the count comes from user space and sizes no allocation.
    unipair batch[32];
    // 70 pairs are read as 32, 32 and 6. A fault stops the loop but keeps the batches already
    // inserted; a failed insertion is remembered while the rest go on.
    for (unsigned done = 0; done < count;) {
        unsigned n = count - done < 32 ? count - done : 32;
        if (copy_from_user(batch, list + done, n * sizeof(unipair))) {
            err = -EFAULT;
            break;
        }
        for (unsigned k = 0; k < n; k++)
            if (map_insert(p, batch[k].unicode, batch[k].fontpos)) err = -ENOMEM;
        done += n;
    }
    // Runs after an error too, so the inverses match whatever was inserted.
    if (!con_unify_unimap(vc, p)) build_inverses(p);
    console_unlock();
    return err;
}

// Counts beyond the capacity so the caller learns the size it needs: with room for 10 and 300
// entries, 10 pairs are copied, 300 is reported and -ENOMEM returned.
int con_get_unimap(vc_state* vc, unsigned capacity, u16* user_count, unipair* list) {
    console_lock();
    unsigned count = 0;
    int err = 0;
    unipair batch[32];
    unsigned held = 0, written = 0;
    // Returns false after a fault, which ends the walk.
    auto flush = [&]() {
        if (held && copy_to_user(list + written, batch, held * sizeof(unipair))) err = -EFAULT;
        written += held;
        held = 0;
        return err == 0;
    };
    if (vc->unimap)
        walk_map(vc->unimap, [&](u16 ch, u16 g) {
            if (g >= 512) return true;
            if (count++ < capacity) {
                batch[held++] = {ch, g};
                if (held == 32) return flush();
            }
            return true;
        });
    // Writes out the last batch of fewer than 32 pairs.
    flush();
    console_unlock();
    if (err) return err;
    if (put_user(static_cast<u16>(count), user_count)) return -EFAULT;
    return count > capacity ? -ENOMEM : 0;
}

// Takes no lock itself, so the caller must hold the console lock.
extern "C" int con_set_default_unimap(vc_state* vc) {
    if (dflt) {
        if (vc->unimap != dflt) {
            unimap_dir* d = dflt;
            put_map(vc);
            get_map(vc, d);
        }
        return 0;
    }
    int err = con_do_clear_unimap(vc);
    if (err) return err;
    unimap_dir* p = vc->unimap;
    // Uses the table backwards: position g holds the character that glyph g draws.
    for (unsigned g = 0; g < 256; g++)
        if (map_insert(p, translations.t[IBMPC_MAP][g], static_cast<u16>(g))) err = -ENOMEM;
    for (const extra_pair& e : default_extras)
        if (map_insert(p, e.ch, e.glyph)) err = -ENOMEM;
    if (con_unify_unimap(vc, p)) {
        // Read back from the console, because p may have been freed by the unification.
        dflt = vc->unimap;
    } else {
        build_inverses(p);
        dflt = p;
    }
    return err;
}
EXPORT_SYMBOL(con_set_default_unimap);

// Shares the source's map rather than duplicating it; con_set_unimap splits the two when either
// console is edited.
extern "C" int con_copy_unimap(vc_state* dst, vc_state* src) {
    if (!src->unimap) return -EINVAL;
    if (dst->unimap == src->unimap) return 0;
    put_map(dst);
    get_map(dst, src->unimap);
    return 0;
}
EXPORT_SYMBOL(con_copy_unimap);

void con_free_unimap(vc_state* vc) { put_map(vc); }

// The first console without a map builds the default one, and later ones normally just take a
// reference to it.
void console_map_init() {
    for (unsigned i = 0; i < MAX_NR_CONSOLES; i++)
        if (vc_cons[i].d && !vc_cons[i].d->unimap) con_set_default_unimap(vc_cons[i].d);
}
