// Single-byte character sets: the forward table (byte -> code unit) is the
// only source; the reverse pages and both case maps are computed from it
// at compile time.
#pragma once

#include <ulvek/errno.h>
#include <ulvek/nls.h>

namespace nls_sbcs {

// Simple Unicode case mappings of the characters the built-in sets hold
// (Basic Latin, Latin-1, Latin Extended-A, the f with hook, basic Greek);
// 0: none.
constexpr u16 to_upper(u16 c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xB5) return 0x039C;
    if (c == 0xFF) return 0x0178;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs upper/lower at even/odd, shifted by one between 0x139 and 0x148
        // and from 0x179 on; 0x131, 0x138, 0x149 and 0x17F have no simple pair here.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return 0;
        bool shifted = (c >= 0x139 && c <= 0x148) || c >= 0x179;
        bool lower = shifted ? (c & 1) == 0 : (c & 1) == 1;
        return lower ? c - 1 : 0;
    }
    if (c == 0x192) return 0x191;  // f with hook
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    if (c == 0x3C2) return 0x3A3;
    return 0;
}
constexpr u16 to_lower(u16 c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c == 0x178) return 0xFF;
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x130 || c == 0x138 || c == 0x149 || c == 0x17F) return 0;
        bool shifted = (c >= 0x139 && c <= 0x148) || c >= 0x179;
        bool upper = shifted ? (c & 1) == 1 : (c & 1) == 0;
        return upper ? c + 1 : 0;
    }
    if (c == 0x191) return 0x192;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    return 0;
}

template <unsigned NPAGES>
struct tables {
    u16 charset2uni[256];
    u8 page_index[256];        // high byte of a code unit -> page + 1, 0: none
    u8 pages[NPAGES][256];     // low byte -> the set's byte, 0: none
    u8 charset2lower[256];
    u8 charset2upper[256];
};

// How many reverse pages a forward table needs.
constexpr unsigned page_count(const u16 (&fwd)[256]) {
    bool used[256] = {};
    unsigned n = 0;
    for (unsigned b = 1; b < 256; b++)
        if (fwd[b] && !used[fwd[b] >> 8]) {
            used[fwd[b] >> 8] = true;
            n++;
        }
    return n;
}

// The byte of a code point in the set, or -1.
constexpr int byte_of(const u16 (&fwd)[256], u16 uni) {
    if (!uni) return -1;
    for (unsigned b = 1; b < 256; b++)
        if (fwd[b] == uni) return static_cast<int>(b);
    return -1;
}

// The case map of byte b by the rule: the byte of the mapped character,
// 0 when the set lacks it (or b is no character), b itself when the
// character has no mapping.
constexpr u8 case_map(const u16 (&fwd)[256], unsigned b, bool upper) {
    if (!fwd[b]) return 0;
    u16 m = upper ? to_upper(fwd[b]) : to_lower(fwd[b]);
    if (!m) return static_cast<u8>(b);
    int t = byte_of(fwd, m);
    return t < 0 ? 0 : static_cast<u8>(t);
}

template <unsigned NPAGES>
constexpr tables<NPAGES> build(const u16 (&fwd)[256]) {
    tables<NPAGES> t{};
    unsigned n = 0;
    for (unsigned b = 0; b < 256; b++) t.charset2uni[b] = b ? fwd[b] : 0;
    for (unsigned b = 1; b < 256; b++) {
        u16 u = fwd[b];
        if (!u) continue;
        if (!t.page_index[u >> 8]) t.page_index[u >> 8] = static_cast<u8>(++n);
        t.pages[t.page_index[u >> 8] - 1][u & 0xFF] = static_cast<u8>(b);
    }
    for (unsigned b = 0; b < 256; b++) {
        t.charset2lower[b] = case_map(fwd, b, false);
        t.charset2upper[b] = case_map(fwd, b, true);
    }
    return t;
}

template <const auto& T>
int char2uni(const unsigned char* raw, int, u16* uni) {
    *uni = T.charset2uni[*raw];
    return *uni ? 1 : -EINVAL;
}

template <const auto& T>
int uni2char(u16 uni, unsigned char* out, int boundlen) {
    if (boundlen <= 0) return -ENAMETOOLONG;
    u8 page = T.page_index[uni >> 8];
    if (!page) return -EINVAL;
    u8 c = T.pages[page - 1][uni & 0xFF];
    if (!c) return -EINVAL;
    *out = c;
    return 1;
}

// Latin-1: every byte is the code point of the same value.
constexpr auto latin1() {
    struct fwd_table {
        u16 v[256];
    } f{};
    for (unsigned b = 0; b < 256; b++) f.v[b] = static_cast<u16>(b);
    return f;
}

}  // namespace nls_sbcs

// One built-in single-byte table named `name` from the forward table `fwd`.
#define NLS_SBCS_TABLE(ident, name, fwd)                                                            \
    namespace {                                                                                      \
    constexpr unsigned ident##_npages = nls_sbcs::page_count(fwd);                                  \
    constinit const nls_sbcs::tables<ident##_npages> ident##_tables = nls_sbcs::build<ident##_npages>(fwd); \
    }                                                                                                \
    constinit nls_charset ident = {name,                                                             \
                                   nullptr,                                                          \
                                   nls_sbcs::uni2char<ident##_tables>,                               \
                                   nls_sbcs::char2uni<ident##_tables>,                               \
                                   ident##_tables.charset2lower,                                     \
                                   ident##_tables.charset2upper,                                     \
                                   nullptr,                                                          \
                                   nullptr}
