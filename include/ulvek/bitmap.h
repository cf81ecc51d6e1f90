// Bitmaps: arrays of 32-bit words, bit n in bit n % 32 of word n / 32.
//
// Bits of the last word at or above nbits are not part of the set: queries
// mask them off. The operations with a leading double underscore work on
// any size; the inline wrappers handle the common one-word case directly.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/string.h>
#include <ulvek/types.h>

#define BITS_PER_LONG 32
#define BITS_PER_BYTE 8
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BITS_TO_LONGS(n) (((n) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

// Mask of the bits of the last word that belong to a bitmap of nbits bits.
static constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned nbits) {
    return nbits % BITS_PER_LONG ? (1UL << (nbits % BITS_PER_LONG)) - 1 : ~0UL;
}
static constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned start) {
    return ~0UL << (start % BITS_PER_LONG);
}
static constexpr bool small_const_nbits(unsigned nbits) { return nbits && nbits <= BITS_PER_LONG; }

extern "C" {
// Whole-bitmap operations.
int __bitmap_empty(const unsigned long* map, unsigned int nbits);
int __bitmap_full(const unsigned long* map, unsigned int nbits);
int __bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits);
int __bitmap_intersects(const unsigned long* a, const unsigned long* b, unsigned int nbits);
int __bitmap_subset(const unsigned long* a, const unsigned long* b, unsigned int nbits);
int __bitmap_weight(const unsigned long* map, unsigned int nbits);
void __bitmap_complement(unsigned long* dst, const unsigned long* src, unsigned int nbits);
int __bitmap_and(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
int __bitmap_andnot(unsigned long* dst, const unsigned long* a, const unsigned long* b,
                    unsigned int nbits);
void __bitmap_or(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_xor(unsigned long* dst, const unsigned long* a, const unsigned long* b, unsigned int nbits);
void __bitmap_shift_right(unsigned long* dst, const unsigned long* src, unsigned int shift,
                          unsigned int nbits);
void __bitmap_shift_left(unsigned long* dst, const unsigned long* src, unsigned int shift,
                         unsigned int nbits);
void bitmap_set(unsigned long* map, unsigned int start, int len);
void bitmap_clear(unsigned long* map, unsigned int start, int len);

// Search: the size is returned when nothing is found.
unsigned long find_next_bit(const unsigned long* map, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long* map, unsigned long size, unsigned long offset);
unsigned long find_last_bit(const unsigned long* map, unsigned long size);
unsigned long bitmap_find_next_zero_area_off(unsigned long* map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask, unsigned long align_offset);

// Aligned regions of 2^order bits.
__must_check int bitmap_find_free_region(unsigned long* map, unsigned int nbits, int order);
__must_check int bitmap_allocate_region(unsigned long* map, unsigned int pos, int order);
void bitmap_release_region(unsigned long* map, unsigned int pos, int order);

// Remapping.
int bitmap_ord_to_pos(const unsigned long* map, unsigned int ord, unsigned int nbits);
void bitmap_remap(unsigned long* dst, const unsigned long* src, const unsigned long* old,
                  const unsigned long* n, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long* old, const unsigned long* n, int nbits);
void bitmap_onto(unsigned long* dst, const unsigned long* orig, const unsigned long* relmap,
                 unsigned int nbits);
void bitmap_fold(unsigned long* dst, const unsigned long* orig, unsigned int sz, unsigned int nbits);

// Population counts.
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
size_t memweight(const void* ptr, size_t bytes);

// Text: the hexadecimal chunk format ("ff,ffffffff") and the list format ("0-3,7").
__must_check int __bitmap_parse(const char* buf, unsigned int buflen, int is_user, unsigned long* map, int nbits);
__must_check int __bitmap_parselist(const char* buf, unsigned int buflen, int is_user, unsigned long* map,
                       int nbits);
__must_check int bitmap_parselist(const char* buf, unsigned long* map, int nbits);
// User text: -EFAULT when it lies outside user space or a read faults.
__must_check int bitmap_parse_user(const char* ubuf, unsigned int ulen, unsigned long* map, int nbits);
__must_check int bitmap_parselist_user(const char* ubuf, unsigned int ulen, unsigned long* map, int nbits);
// Writes the text into buf (at most size bytes with the NUL); returns the
// characters written without the NUL.
int bitmap_scnprintf(char* buf, unsigned int size, const unsigned long* map, int nbits);
int bitmap_scnlistprintf(char* buf, unsigned int size, const unsigned long* map, int nbits);
int bitmap_print_to_pagebuf(bool list, char* buf, const unsigned long* map, int nbits);
}

static inline unsigned long find_first_bit(const unsigned long* map, unsigned long size) {
    return find_next_bit(map, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long* map, unsigned long size) {
    return find_next_zero_bit(map, size, 0);
}
static inline unsigned long bitmap_find_next_zero_area(unsigned long* map, unsigned long size,
                                                       unsigned long start, unsigned int nr,
                                                       unsigned long align_mask) {
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

#define for_each_set_bit(bit, map, size)                                   \
    for ((bit) = find_first_bit((map), (size)); (bit) < (size);            \
         (bit) = find_next_bit((map), (size), (bit) + 1))
#define for_each_clear_bit(bit, map, size)                                 \
    for ((bit) = find_first_zero_bit((map), (size)); (bit) < (size);       \
         (bit) = find_next_zero_bit((map), (size), (bit) + 1))

static inline unsigned int hweight32(unsigned int w) { return __sw_hweight32(w); }
static inline unsigned long hweight_long(unsigned long w) { return __sw_hweight32(w); }

static inline void bitmap_zero(unsigned long* dst, unsigned int nbits) {
    if (small_const_nbits(nbits)) *dst = 0;
    else memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline void bitmap_fill(unsigned long* dst, unsigned int nbits) {
    unsigned n = BITS_TO_LONGS(nbits);
    if (!n) return;
    memset(dst, 0xff, (n - 1) * sizeof(unsigned long));
    dst[n - 1] = BITMAP_LAST_WORD_MASK(nbits);
}
static inline void bitmap_copy(unsigned long* dst, const unsigned long* src, unsigned int nbits) {
    if (small_const_nbits(nbits)) *dst = *src;
    else memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
static inline bool bitmap_empty(const unsigned long* m, unsigned int nbits) {
    if (small_const_nbits(nbits)) return !(*m & BITMAP_LAST_WORD_MASK(nbits));
    return __bitmap_empty(m, nbits);
}
static inline bool bitmap_full(const unsigned long* m, unsigned int nbits) {
    if (small_const_nbits(nbits)) return !(~*m & BITMAP_LAST_WORD_MASK(nbits));
    return __bitmap_full(m, nbits);
}
static inline bool bitmap_equal(const unsigned long* a, const unsigned long* b, unsigned int nbits) {
    return __bitmap_equal(a, b, nbits);
}
static inline int bitmap_weight(const unsigned long* m, unsigned int nbits) {
    return __bitmap_weight(m, nbits);
}
static inline int bitmap_and(unsigned long* d, const unsigned long* a, const unsigned long* b,
                             unsigned int nbits) {
    return __bitmap_and(d, a, b, nbits);
}
static inline void bitmap_or(unsigned long* d, const unsigned long* a, const unsigned long* b,
                             unsigned int nbits) {
    __bitmap_or(d, a, b, nbits);
}
static inline int bitmap_parse(const char* buf, unsigned int len, unsigned long* map, int nbits) {
    return __bitmap_parse(buf, len, 0, map, nbits);
}

// Single bits without atomicity, for bitmaps the caller owns outright.
static inline bool bitmap_test(const unsigned long* map, unsigned long n) {
    return (map[BIT_WORD(n)] >> (n % BITS_PER_LONG)) & 1;
}
