// Whole-bitmap operations, regions, remapping and the two text formats.
#include <ulvek/compiler.h>  // before the processor headers, which use it
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/bitmap.h>
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/hexdump.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>

namespace {

// One character of the text; user text is read with a faulting load.
inline bool fetch(const char* p, int is_user, char* c) {
    if (!is_user) {
        *c = *p;
        return true;
    }
    return __get_user(*c, p) == 0;
}

}  // namespace

int __bitmap_empty(const unsigned long* map, unsigned int nbits) {
    unsigned k, lim = nbits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        if (map[k]) return 0;
    if (nbits % BITS_PER_LONG && (map[k] & BITMAP_LAST_WORD_MASK(nbits))) return 0;
    return 1;
}
EXPORT_SYMBOL(__bitmap_empty);

int __bitmap_full(const unsigned long* map, unsigned int nbits) {
    unsigned k, lim = nbits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        if (~map[k]) return 0;
    if (nbits % BITS_PER_LONG && (~map[k] & BITMAP_LAST_WORD_MASK(nbits))) return 0;
    return 1;
}
EXPORT_SYMBOL(__bitmap_full);

int __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
    unsigned k, lim = nbits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        if (a[k] != b[k]) return 0;
    if (nbits % BITS_PER_LONG && ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))) return 0;
    return 1;
}
EXPORT_SYMBOL(__bitmap_equal);

int __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
    unsigned k, lim = nbits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        if (a[k] & b[k]) return 1;
    if (nbits % BITS_PER_LONG && (a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits))) return 1;
    return 0;
}
EXPORT_SYMBOL(__bitmap_intersects);

int __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
    unsigned k, lim = nbits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        if (a[k] & ~b[k]) return 0;
    if (nbits % BITS_PER_LONG && (a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits))) return 0;
    return 1;
}
EXPORT_SYMBOL(__bitmap_subset);

int __bitmap_weight(const unsigned long* map, unsigned int nbits) {
    unsigned k, lim = nbits / BITS_PER_LONG;
    int w = 0;
    for (k = 0; k < lim; k++) w += __sw_hweight32(map[k]);
    if (nbits % BITS_PER_LONG) w += __sw_hweight32(map[k] & BITMAP_LAST_WORD_MASK(nbits));
    return w;
}
EXPORT_SYMBOL(__bitmap_weight);

void __bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits) {
    for (unsigned k = 0; k < BITS_TO_LONGS(nbits); k++) dst[k] = ~src[k];
}
EXPORT_SYMBOL(__bitmap_complement);

int __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
    unsigned k, lim = nbits / BITS_PER_LONG;
    unsigned long any = 0;
    for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & b[k]);
    if (nbits % BITS_PER_LONG) any |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return any != 0;
}
EXPORT_SYMBOL(__bitmap_and);

int __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b,
                    unsigned int nbits) {
    unsigned k, lim = nbits / BITS_PER_LONG;
    unsigned long any = 0;
    for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & ~b[k]);
    if (nbits % BITS_PER_LONG) any |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return any != 0;
}
EXPORT_SYMBOL(__bitmap_andnot);

void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
    for (unsigned k = 0; k < BITS_TO_LONGS(nbits); k++) dst[k] = a[k] | b[k];
}
EXPORT_SYMBOL(__bitmap_or);

void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits) {
    for (unsigned k = 0; k < BITS_TO_LONGS(nbits); k++) dst[k] = a[k] ^ b[k];
}
EXPORT_SYMBOL(__bitmap_xor);

void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift,
                          unsigned int nbits) {
    unsigned lim = BITS_TO_LONGS(nbits);
    unsigned off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
    for (unsigned k = 0; off + k < lim; k++) {
        unsigned long upper, lower;
        // Bits of src at or above nbits do not take part.
        if (!rem || off + k + 1 >= lim)
            upper = 0;
        else {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1) upper &= mask;
            upper <<= (BITS_PER_LONG - rem);
        }
        lower = src[off + k];
        if (off + k == lim - 1) lower &= mask;
        lower = rem ? lower >> rem : lower;
        dst[k] = lower | upper;
    }
    if (off) memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}
EXPORT_SYMBOL(__bitmap_shift_right);

void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift,
                         unsigned int nbits) {
    unsigned lim = BITS_TO_LONGS(nbits);
    unsigned off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
    for (int k = static_cast<int>(lim) - static_cast<int>(off) - 1; k >= 0; --k) {
        unsigned long upper, lower;
        lower = (rem && k > 0) ? src[k - 1] >> (BITS_PER_LONG - rem) : 0;
        upper = rem ? src[k] << rem : src[k];
        dst[k + off] = lower | upper;
    }
    if (off) memset(dst, 0, off * sizeof(unsigned long));
}
EXPORT_SYMBOL(__bitmap_shift_left);

namespace {
// Applies op(word, mask) to the words of bits start .. start + len - 1.
template <typename Op>
void for_range(unsigned long* map, unsigned int start, int len, Op op) {
    unsigned long* p = map + BIT_WORD(start);
    const unsigned size = start + len;
    int bits_in_word = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
    while (len - bits_in_word >= 0) {
        op(*p++, mask);
        len -= bits_in_word;
        bits_in_word = BITS_PER_LONG;
        mask = ~0UL;
    }
    if (len) op(*p, mask & BITMAP_LAST_WORD_MASK(size));
}
}  // namespace

void bitmap_set(unsigned long* map, unsigned int start, int len) {
    for_range(map, start, len, [](unsigned long& w, unsigned long m) { w |= m; });
}
EXPORT_SYMBOL(bitmap_set);

void bitmap_clear(unsigned long* map, unsigned int start, int len) {
    for_range(map, start, len, [](unsigned long& w, unsigned long m) { w &= ~m; });
}
EXPORT_SYMBOL(bitmap_clear);

unsigned long bitmap_find_next_zero_area_off(unsigned long* map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask, unsigned long align_offset) {
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + nr;
        if (end > size) return end;
        unsigned long i = find_next_bit(map, end, index);
        if (i < end) {
            start = i + 1;
            continue;
        }
        return index;
    }
}
EXPORT_SYMBOL(bitmap_find_next_zero_area_off);

// ---- regions ----

namespace {

enum class region_op { is_free, alloc, release };

int region(unsigned long* map, unsigned pos, int order, region_op op) {
    unsigned nbits = 1u << order;
    unsigned nbitsinlong = nbits < BITS_PER_LONG ? nbits : BITS_PER_LONG;
    unsigned index = pos / BITS_PER_LONG;
    unsigned offset = pos - index * BITS_PER_LONG;
    unsigned nlongs = BITS_TO_LONGS(nbits);
    unsigned long mask = (nbitsinlong == BITS_PER_LONG ? ~0UL : (1UL << nbitsinlong) - 1) << offset;
    switch (op) {
    case region_op::is_free:
        for (unsigned i = 0; i < nlongs; i++)
            if (map[index + i] & mask) return 0;
        return 1;
    case region_op::alloc:
        for (unsigned i = 0; i < nlongs; i++) map[index + i] |= mask;
        break;
    case region_op::release:
        for (unsigned i = 0; i < nlongs; i++) map[index + i] &= ~mask;
        break;
    }
    return 0;
}
EXPORT_SYMBOL(bitmap_allocate_region);
EXPORT_SYMBOL(bitmap_release_region);

}  // namespace

int bitmap_find_free_region(unsigned long* map, unsigned int nbits, int order) {
    for (unsigned pos = 0; pos + (1u << order) <= nbits; pos += 1u << order) {
        if (!region(map, pos, order, region_op::is_free)) continue;
        region(map, pos, order, region_op::alloc);
        return pos;
    }
    return -ENOMEM;
}
EXPORT_SYMBOL(bitmap_find_free_region);

int bitmap_allocate_region(unsigned long* map, unsigned int pos, int order) {
    if (!region(map, pos, order, region_op::is_free)) return -EBUSY;
    region(map, pos, order, region_op::alloc);
    return 0;
}

void bitmap_release_region(unsigned long* map, unsigned int pos, int order) {
    region(map, pos, order, region_op::release);
}

// ---- remapping ----

int bitmap_ord_to_pos(const unsigned long* map, unsigned int ord, unsigned int nbits) {
    unsigned pos;
    for (pos = find_first_bit(map, nbits); pos < nbits && ord; ord--)
        pos = find_next_bit(map, nbits, pos + 1);
    return pos;
}

namespace {
// Number of set bits of map below pos; -1 when pos itself is clear.
int bitmap_pos_to_ord(const unsigned long* map, unsigned pos, unsigned nbits) {
    if (pos >= nbits || !bitmap_test(map, pos)) return -1;
    return __bitmap_weight(map, pos);
}
}  // namespace

void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
                  const unsigned long* n, unsigned int nbits) {
    if (dst == src) return;
    int w = bitmap_weight(n, nbits);
    bitmap_zero(dst, nbits);
    unsigned oldbit;
    for_each_set_bit(oldbit, src, nbits) {
        int o = bitmap_pos_to_ord(old, oldbit, nbits);
        if (o < 0 || w == 0)
            set_bit(oldbit, dst);
        else
            set_bit(bitmap_ord_to_pos(n, o % w, nbits), dst);
    }
}
EXPORT_SYMBOL(bitmap_remap);

int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* n, int nbits) {
    int w = bitmap_weight(n, nbits);
    int o = bitmap_pos_to_ord(old, oldbit, nbits);
    if (o < 0 || w == 0) return oldbit;
    return bitmap_ord_to_pos(n, o % w, nbits);
}
EXPORT_SYMBOL(bitmap_bitremap);

void bitmap_onto(unsigned long* dst, const unsigned long* orig, const unsigned long* relmap,
                 unsigned int nbits) {
    if (dst == orig) return;
    bitmap_zero(dst, nbits);
    unsigned m = 0, n;
    for_each_set_bit(n, relmap, nbits) {
        if (bitmap_test(orig, m)) set_bit(n, dst);
        m++;
    }
}
EXPORT_SYMBOL(bitmap_onto);

void bitmap_fold(unsigned long* dst, const unsigned long* orig, unsigned int sz, unsigned int nbits) {
    if (dst == orig) return;
    bitmap_zero(dst, nbits);
    unsigned oldbit;
    for_each_set_bit(oldbit, orig, nbits) set_bit(oldbit % sz, dst);
}
EXPORT_SYMBOL(bitmap_fold);

// ---- text ----

namespace {

// Reads a comma-separated bitmap text item by item. White space may
// surround a number but never split it.
struct text_reader {
    const char* buf;
    unsigned int len;
    int is_user;
    char c = 0;
    int digits = 0;  // digits seen in the whole text

    // The next character of the current item: the character, 0 at the end
    // of the item (NUL, "," or the end of the text), or a negative error.
    int next() {
        while (len) {
            char old = c;
            if (!fetch(buf++, is_user, &c)) return -EFAULT;
            len--;
            if (isspace(c)) continue;
            if (digits && c && isspace(old)) return -EINVAL;
            if (c == '\0' || c == ',') return 0;
            return static_cast<unsigned char>(c);
        }
        return 0;
    }
    bool another_item() const { return len && c == ','; }
};

}  // namespace

int __bitmap_parse(const char* buf, unsigned int buflen, int is_user, unsigned long* map, int nbits) {
    bitmap_zero(map, nbits);
    text_reader rd{buf, buflen, is_user};
    int nchunks = 0, nbits_set = 0;
    do {
        unsigned long chunk = 0;
        int ndigits = rd.digits;
        for (int ch; (ch = rd.next()) != 0;) {
            if (ch < 0) return ch;
            int v = hex_to_bin(static_cast<char>(ch));
            if (v < 0) return -EINVAL;
            // Leading zeros are fine; a ninth significant digit is not.
            if (chunk & ~((1UL << (32 - 4)) - 1)) return -EOVERFLOW;
            chunk = (chunk << 4) | v;
            rd.digits++;
        }
        if (ndigits == rd.digits) return -EINVAL;
        if (nchunks == 0 && chunk == 0) continue;  // leading zero chunks
        __bitmap_shift_left(map, map, 32, nbits);
        *map |= chunk;
        nchunks++;
        nbits_set += (nchunks == 1) ? 32 - __builtin_clz(chunk) : 32;
        if (nbits_set > nbits) return -EOVERFLOW;
    } while (rd.another_item());
    return 0;
}
EXPORT_SYMBOL(__bitmap_parse);

int __bitmap_parselist(const char* buf, unsigned int buflen, int is_user, unsigned long* map,
                       int nbits) {
    bitmap_zero(map, nbits);
    text_reader rd{buf, buflen, is_user};
    do {
        bool exp_digit = true, in_range = false;
        unsigned a = 0, b = 0;
        for (int ch; (ch = rd.next()) != 0;) {
            if (ch < 0) return ch;
            if (ch == '-') {
                if (exp_digit || in_range) return -EINVAL;
                b = 0;
                in_range = true;
                exp_digit = true;
                continue;
            }
            if (ch < '0' || ch > '9') return -EINVAL;
            // A number past 32 bits is out of range, not wrapped onto a small bit.
            if (b > (~0u - 9) / 10) return -ERANGE;
            b = b * 10 + (ch - '0');
            if (!in_range) a = b;
            exp_digit = false;
            rd.digits++;
        }
        // An item without digits is bit 0.
        if (!(a <= b)) return -EINVAL;
        if (b >= static_cast<unsigned>(nbits)) return -ERANGE;
        bitmap_set(map, a, b - a + 1);
    } while (rd.another_item());
    return 0;
}

int bitmap_parse_user(const char* ubuf, unsigned int ulen, unsigned long* map, int nbits) {
    if (!access_ok(ubuf, ulen)) return -EFAULT;
    return __bitmap_parse(ubuf, ulen, 1, map, nbits);
}
EXPORT_SYMBOL(bitmap_parse_user);

int bitmap_parselist_user(const char* ubuf, unsigned int ulen, unsigned long* map, int nbits) {
    if (!access_ok(ubuf, ulen)) return -EFAULT;
    return __bitmap_parselist(ubuf, ulen, 1, map, nbits);
}
EXPORT_SYMBOL(bitmap_parselist_user);

int bitmap_parselist(const char* buf, unsigned long* map, int nbits) {
    const char* end = buf;
    while (*end && *end != '\n') end++;
    return __bitmap_parselist(buf, end - buf, 0, map, nbits);
}
EXPORT_SYMBOL(bitmap_parselist);

// Both text formats come from the formatter's "%*pb" and "%*pbl".
int bitmap_scnprintf(char* buf, unsigned int size, const unsigned long* map, int nbits) {
    return scnprintf(buf, size, "%*pb", nbits, map);
}

int bitmap_scnlistprintf(char* buf, unsigned int size, const unsigned long* map, int nbits) {
    return scnprintf(buf, size, "%*pbl", nbits, map);
}

int bitmap_print_to_pagebuf(bool list, char* buf, const unsigned long* map, int nbits) {
    long room = PAGE_SIZE - (reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1)) - 2;
    if (room < 2) return 0;
    // The text gets room - 1 characters; the newline and NUL follow it.
    int n = list ? bitmap_scnlistprintf(buf, room, map, nbits) : bitmap_scnprintf(buf, room, map, nbits);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}
EXPORT_SYMBOL(bitmap_print_to_pagebuf);
