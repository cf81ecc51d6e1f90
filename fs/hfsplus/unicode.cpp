// HFS+ names: conversion between the mount's character set and stored
// UTF-16 strings (decomposed on the way in, composed on the way out),
// the two key orders (case-folding and binary), and the directory cache's
// hash and compare, which must agree with the case-folding order.
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "hfsplus.h"
#include "unicode_tables.h"

namespace {

// The first 256 entries of the table are indexed by the high byte and give the offset of that
// page's 256 folded values in the same table. An offset of 0 means nothing on the page folds, so
// the unit comes back unchanged. A result of 0 marks a unit that comparisons ignore, and callers
// must skip it.
u16 case_fold(u16 c) {
    u16 page = hfsplus_case_fold_table[c >> 8];
    return page ? hfsplus_case_fold_table[page + (c & 0xFF)] : c;
}

// The stored units of one character: its decomposition, or null.
const u16* decompose(u16 c, int* size) {
    // Binary search, so hfsplus_decomp_chars must stay sorted, with hfsplus_decomp_index in the
    // same order. *size is written only on a hit.
    int lo = 0, hi = static_cast<int>(sizeof(hfsplus_decomp_chars) / sizeof(u16)) - 1;
    if (c < hfsplus_decomp_chars[0] || c > hfsplus_decomp_chars[hi]) return nullptr;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (hfsplus_decomp_chars[mid] == c) {
            // The low two bits hold the unit count and the rest the offset into
            // hfsplus_decomp_units: 22 would mean 2 units starting at entry 5.
            u16 v = hfsplus_decomp_index[mid];
            *size = v & 3;
            return &hfsplus_decomp_units[v >> 2];
        }
        if (hfsplus_decomp_chars[mid] < c) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// A combining mark that starts compositions; null when c is none.
const hfsplus_mark* mark_of(u16 c) {
    int lo = 0, hi = static_cast<int>(sizeof(hfsplus_marks) / sizeof(hfsplus_marks[0])) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (hfsplus_marks[mid].mark == c) return &hfsplus_marks[mid];
        if (hfsplus_marks[mid].mark < c) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

// The composition of (base, mark, mark2) (mark2 0: two units), or 0.
u16 compose(u16 base, u16 mark, u16 mark2) {
    // The table must be sorted by base, then mark, then mark2; two-unit entries, with mark2 0,
    // therefore come before the longer ones that share their first two units.
    int lo = 0, hi = static_cast<int>(sizeof(hfsplus_compositions) / sizeof(hfsplus_compositions[0])) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        const hfsplus_composition& c = hfsplus_compositions[mid];
        int d = c.base != base ? (c.base < base ? -1 : 1)
                : c.mark != mark ? (c.mark < mark ? -1 : 1)
                : c.mark2 != mark2 ? (c.mark2 < mark2 ? -1 : 1) : 0;
        if (!d) return c.composed;
        if (d < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return 0;
}

bool is_hangul_lead(u16 c) { return c >= 0x1100 && c <= 0x1112; }

bool nodecompose(super_block* sb) { return test_bit(HFSPLUS_SB_NODECOMPOSE, &HFSPLUS_SB(sb)->flags); }
bool casefold(super_block* sb) { return test_bit(HFSPLUS_SB_CASEFOLD, &HFSPLUS_SB(sb)->flags); }

// One program character from astr: its unit after the name mapping, and
// the bytes it took (a character the set cannot read is "?", one byte).
int asc2unichar(super_block* sb, const char* astr, int len, u16* uc) {
    int size = HFSPLUS_SB(sb)->nls->char2uni(reinterpret_cast<const unsigned char*>(astr), len, uc);
    // Taking one byte even on failure keeps the callers' loops moving forward.
    if (size <= 0) {
        *uc = '?';
        size = 1;
    }
    // Undoes the mapping hfsplus_uni2asc() applies on the way out, so a listed name leads back to
    // the stored one.
    if (*uc == 0x2400) *uc = 0;
    else if (*uc == ':') *uc = '/';
    return size;
}

// The units a program character is stored as, into buf (at most 3).
int char_units(super_block* sb, u16 c, u16* buf) {
    int n;
    const u16* d = nodecompose(sb) ? nullptr : decompose(c, &n);
    if (!d) {
        buf[0] = c;
        return 1;
    }
    for (int k = 0; k < n; k++) buf[k] = d[k];
    return n;
}

u16 unit_at(const hfsplus_unistr* s, unsigned k) { return be16_at(s->unicode + 2 * k); }
// The stored length comes from the disk; the clamp keeps a damaged one from sending unit_at() past
// the longest legal name.
unsigned ustr_len(const hfsplus_unistr* s) { return min<unsigned>(be16_at(s->length), HFSPLUS_MAX_STRLEN); }

}  // namespace

// Each round takes the next unit from either side that does not fold to 0, so c1 or c2 is 0 only
// when that name has run out. The shorter of two names with a common start thus sorts first, and
// names differing only in ignored units are equal.
int hfsplus_strcasecmp(const hfsplus_unistr* s1, const hfsplus_unistr* s2) {
    unsigned len1 = ustr_len(s1), len2 = ustr_len(s2);
    unsigned i1 = 0, i2 = 0;
    for (;;) {
        u16 c1 = 0, c2 = 0;
        while (i1 < len1 && !c1) c1 = case_fold(unit_at(s1, i1++));
        while (i2 < len2 && !c2) c2 = case_fold(unit_at(s2, i2++));
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        if (!c1 && !c2) return 0;
    }
}

// Compares raw unit values without folding or skipping; when one name is a prefix of the other,
// the shorter sorts first.
int hfsplus_strcmp(const hfsplus_unistr* s1, const hfsplus_unistr* s2) {
    unsigned len1 = ustr_len(s1), len2 = ustr_len(s2);
    for (unsigned k = 0; k < min(len1, len2); k++) {
        u16 c1 = unit_at(s1, k), c2 = unit_at(s2, k);
        if (c1 != c2) return c1 < c2 ? -1 : 1;
    }
    return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

// On entry *len_p is the room in astr in bytes, on return the bytes written, also when the result
// is -ENAMETOOLONG. No terminating NUL is added.
int hfsplus_uni2asc(super_block* sb, const hfsplus_unistr* ustr, char* astr, int* len_p) {
    nls_charset* nls = HFSPLUS_SB(sb)->nls;
    bool compose_names = !nodecompose(sb);
    unsigned ustrlen = ustr_len(ustr);
    auto* op = reinterpret_cast<unsigned char*>(astr);
    int len = *len_p;
    int res = 0;
    auto put = [&](u16 c) -> bool {
        int n = nls->uni2char(c, op, len);
        if (n == -ENAMETOOLONG) {
            res = -ENAMETOOLONG;
            return false;
        }
        // A unit the character set cannot express becomes "?", provided a byte is left for it.
        if (n <= 0) {
            if (len < 1) {
                res = -ENAMETOOLONG;
                return false;
            }
            *op = '?';
            n = 1;
        }
        op += n;
        len -= n;
        return true;
    };
    // A slash would split a path and a NUL would end the string, so neither may reach the caller
    // as stored.
    auto mapped = [](u16 c) -> u16 { return c == 0 ? 0x2400 : c == '/' ? ':' : c; };
    unsigned k = 0;
    while (k < ustrlen) {
        u16 c0 = unit_at(ustr, k++);
        if (compose_names) {
            if (is_hangul_lead(c0) && k < ustrlen) {
                // The subtraction wraps in 16 bits, so units below 0x1161 become large and fail
                // the single range test too.
                u16 v = static_cast<u16>(unit_at(ustr, k) - 0x1161);
                if (v < 21) {
                    // Hangul is composed by arithmetic: 0x1112, 0x1161, 0x11AB gives 0xAC00 + (18
                    // * 21 + 0) * 28 = 0xD558, and the trailing 4 makes it 0xD55C.
                    u16 syl = static_cast<u16>(0xAC00 + ((c0 - 0x1100) * 21 + v) * 28);
                    k++;
                    if (k < ustrlen) {
                        u16 t = static_cast<u16>(unit_at(ustr, k) - 0x11A7);
                        // A t of 0 is no trailing consonant; that unit is left for the next round.
                        if (t > 0 && t < 28) {
                            syl = static_cast<u16>(syl + t);
                            k++;
                        }
                    }
                    if (!put(syl)) break;
                    continue;
                }
            }
            const hfsplus_mark* m = mark_of(c0);
            if (m && m->alone) {
                if (!put(m->alone)) break;
                continue;
            }
            if (k < ustrlen && mark_of(unit_at(ustr, k))) {
                u16 c1 = unit_at(ustr, k);
                u16 c2 = k + 1 < ustrlen ? unit_at(ustr, k + 1) : 0;
                // The three-unit match is tried first, or the pair would win and strand the second
                // mark. A c2 of 0 must not reach compose(), which would take it as a two-unit
                // lookup while k moves on by two.
                u16 v = c2 ? compose(c0, c1, c2) : 0;
                if (v) {
                    if (!put(v)) break;
                    k += 2;
                    continue;
                }
                v = compose(c0, c1, 0);
                if (v) {
                    if (!put(v)) break;
                    k += 1;
                    continue;
                }
            }
        }
        if (!put(mapped(c0))) break;
    }
    *len_p = static_cast<int>(reinterpret_cast<char*>(op) - astr);
    return res;
}

int hfsplus_asc2uni(super_block* sb, hfsplus_unistr* ustr, int max_unistr_len, const char* astr, int len) {
    int outlen = 0;
    while (outlen < max_unistr_len && len > 0) {
        u16 c;
        int size = asc2unichar(sb, astr, len, &c);
        u16 units[3];
        int n = char_units(sb, c, units);
        // A character's units are stored together or not at all. With one place left and two units
        // to store, the loop stops with len above 0, which yields -ENAMETOOLONG; the length
        // written still covers the units that did fit.
        if (outlen + n > max_unistr_len) break;
        for (int k = 0; k < n; k++) put_be16(ustr->unicode + 2 * (outlen + k), units[k]);
        outlen += n;
        astr += size;
        len -= size;
    }
    put_be16(ustr->length, static_cast<u16>(outlen));
    return len > 0 ? -ENAMETOOLONG : 0;
}

namespace {

// Hashes the units the name would be stored as, not its bytes, so composed and decomposed
// spellings share a hash unless decomposition is turned off for the mount.
int hfsplus_hash_dentry(const dentry* d, qstr* str) {
    super_block* sb = d->d_sb;
    bool fold = casefold(sb);
    const char* astr = reinterpret_cast<const char*>(str->name);
    int len = static_cast<int>(str->len);
    u32 hash = 0;
    while (len > 0) {
        u16 c;
        int size = asc2unichar(sb, astr, len, &c);
        astr += size;
        len -= size;
        u16 units[3];
        int n = char_units(sb, c, units);
        for (int k = 0; k < n; k++) {
            u16 u = units[k];
            if (fold) {
                u = case_fold(u);
                // Ignored units must not touch the hash, since hfsplus_compare_dentry() skips them
                // as well.
                if (!u) continue;
            }
            hash = (hash + (static_cast<u32>(u) << 4) + (u >> 4)) * 11;
        }
    }
    str->hash = hash;
    return 0;
}

// Walks a program name as a stream of stored (and, with case folding,
// folded and non-ignorable) units.
struct unit_stream {
    super_block* sb;
    const char* s;
    int left;
    // Holds the units of one character; at equal to n means it is used up, which is also the
    // starting state, so the first next() converts a character.
    u16 buf[3];
    int n = 0, at = 0;
    bool next(u16* out, bool fold) {
        // Goes round again when every unit of a character was ignored; false is returned only once
        // the input is used up.
        for (;;) {
            while (at < n) {
                u16 u = buf[at++];
                if (fold) {
                    u = case_fold(u);
                    if (!u) continue;
                }
                *out = u;
                return true;
            }
            if (left <= 0) return false;
            u16 c;
            int size = asc2unichar(sb, s, left, &c);
            s += size;
            left -= size;
            n = char_units(sb, c, buf);
            at = 0;
        }
    }
};

// Answers only equal (0) or different (1), with no order. Both streams advance in every round, and
// the names match only if they end in the same one.
int hfsplus_compare_dentry(const dentry* parent, const dentry*, unsigned int len, const char* str, const qstr* name) {
    super_block* sb = parent->d_sb;
    bool fold = casefold(sb);
    unit_stream a{sb, str, static_cast<int>(len)};
    unit_stream b{sb, reinterpret_cast<const char*>(name->name), static_cast<int>(name->len)};
    for (;;) {
        u16 c1, c2;
        bool h1 = a.next(&c1, fold), h2 = b.next(&c2, fold);
        if (!h1 || !h2) return h1 == h2 ? 0 : 1;
        if (c1 != c2) return 1;
    }
}

}  // namespace

// The two belong together: names that compare equal must hash equal, or a cached entry would be
// missed. Both rely on asc2unichar(), char_units() and case_fold(), so a change to the conversion
// has to reach both.
const dentry_operations hfsplus_dentry_operations = {
    .d_hash = hfsplus_hash_dentry,
    .d_compare = hfsplus_compare_dentry,
};
