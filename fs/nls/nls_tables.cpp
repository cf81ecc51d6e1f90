// The built-in character-set tables: "cp437", "ascii", "iso8859-1",
// "iso8859-15" and "utf8", registered at start-up in that order (so that
// lookups meet utf8 first).
#include <ulvek/init.h>
#include <ulvek/printk.h>

#include "nls_sbcs.h"

namespace {

// IBM code page 437: controls below 0x20 and 0x7F as themselves.
constexpr u16 cp437_upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Wraps the array so that a constexpr function can return it by value; the member v keeps the type
// const u16[256] that page_count and build bind to.
struct fwd_table {
    u16 v[256];
};

// The table starts zeroed, bytes 0 to 127 map to themselves, and byte 128 + b takes
// cp437_upper[b]: 0x82 takes entry 2, U+00E9.
constexpr fwd_table make_cp437() {
    fwd_table f{};
    for (unsigned b = 0; b < 128; b++) f.v[b] = static_cast<u16>(b);
    for (unsigned b = 0; b < 128; b++) f.v[128 + b] = cp437_upper[b];
    return f;
}

// Bytes 0x80 to 0xFF stay 0, which the lookups read as no character, so char2uni answers -EINVAL
// for them.
constexpr fwd_table make_ascii() {
    fwd_table f{};
    for (unsigned b = 0; b < 128; b++) f.v[b] = static_cast<u16>(b);
    return f;
}

constexpr fwd_table make_latin1() {
    fwd_table f{};
    for (unsigned b = 0; b < 256; b++) f.v[b] = static_cast<u16>(b);
    return f;
}

// ISO 8859-15: Latin-1 with eight places changed (the euro sign among them).
constexpr fwd_table make_latin9() {
    // Overwriting a place also removes its Latin-1 character from the set, because the reverse
    // pages come from this table: U+20AC now gives 0xA4, while U+00A4 gives -EINVAL.
    fwd_table f = make_latin1();
    f.v[0xA4] = 0x20AC;
    f.v[0xA6] = 0x0160;
    f.v[0xA8] = 0x0161;
    f.v[0xB4] = 0x017D;
    f.v[0xB8] = 0x017E;
    f.v[0xBC] = 0x0152;
    f.v[0xBD] = 0x0153;
    f.v[0xBE] = 0x0178;
    return f;
}

constexpr fwd_table cp437_fwd = make_cp437();
constexpr fwd_table ascii_fwd = make_ascii();
constexpr fwd_table latin1_fwd = make_latin1();
constexpr fwd_table latin9_fwd = make_latin9();

// UTF-8: names are never case-folded by table.
constexpr auto make_identity() {
    struct identity_map {
        u8 v[256];
    } m{};
    for (unsigned b = 0; b < 256; b++) m.v[b] = static_cast<u8>(b);
    return m;
}
constinit const auto identity = make_identity();

// The room check comes first because the failure path writes one byte. U+0800 needs three bytes,
// so with room for two the caller gets '?' and -EINVAL.
int utf8_uni2char(u16 uni, unsigned char* out, int boundlen) {
    if (boundlen <= 0) return -ENAMETOOLONG;
    int n = utf32_to_utf8(uni, out, boundlen);
    if (n == -1) {
        *out = '?';
        return -EINVAL;
    }
    return n;
}

int utf8_char2uni(const unsigned char* raw, int boundlen, u16* uni) {
    u32 u;
    int n = utf8_to_utf32(raw, boundlen, &u);
    // The sign of n is tested first, as u may be unset after a failed decode. A valid U+1F600 is
    // refused too, since it does not fit the u16 result.
    if (n < 0 || u > 0xFFFF) {
        *uni = '?';
        return -EINVAL;
    }
    *uni = static_cast<u16>(u);
    return n;
}

}  // namespace

// The page count follows from the distinct high bytes in the forward table: cp437 uses 00, 01, 03,
// 20, 22, 23 and 25 and gets seven pages, iso8859-15 uses 00, 01 and 20 and gets three.
NLS_SBCS_TABLE(nls_cp437, "cp437", cp437_fwd.v);
NLS_SBCS_TABLE(nls_ascii, "ascii", ascii_fwd.v);
NLS_SBCS_TABLE(nls_iso8859_1, "iso8859-1", latin1_fwd.v);
NLS_SBCS_TABLE(nls_iso8859_15, "iso8859-15", latin9_fwd.v);
constinit nls_charset nls_utf8 = {"utf8", nullptr, utf8_uni2char, utf8_char2uni, identity.v, identity.v, nullptr, nullptr};

namespace {

int init_nls_tables() {
    nls_charset* const builtin[] = {&nls_cp437, &nls_ascii, &nls_iso8859_1, &nls_iso8859_15, &nls_utf8};
    // A refused table is logged and the loop goes on, so one failure does not keep the later
    // tables out.
    for (nls_charset* t : builtin)
        if (register_nls(t)) pr_err("nls: table %s registered twice\n", t->charset);
    return 0;
}

}  // namespace

device_initcall(init_nls_tables);
