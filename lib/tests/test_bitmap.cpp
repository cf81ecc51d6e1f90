// Bitmaps: word operations against a bit-by-bit model, search, regions,
// remapping, and both text formats.
#include <ulvek/bitmap.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/string.h>

#include "test_rng.h"

namespace {

// Compares the bitmap routines with known answers in two ways: one suite runs 200 rounds of random
// maps against a model built bit by bit with bitmap_test, the others hold fixed inputs to literal
// results. Within a round, a and b stay unchanged as inputs while d is the destination that one
// operation after another overwrites. The random models are only as good as bitmap_test, since
// they read their bits through it. The literals assume 32-bit longs.
constexpr unsigned kBits = 77;  // spans three words, the last one partial
constexpr unsigned kWords = BITS_TO_LONGS(kBits);

void random_map(test_rng& r, unsigned long* m) {
    // ANDing two draws makes set bits rarer than clear ones. The last word is filled whole, so
    // bits at and above nbits may be set too, and a routine that fails to mask them off gives a
    // wrong answer.
    for (unsigned i = 0; i < kWords; i++) m[i] = r.next() & r.next();
}

}  // namespace

KTEST_SUITE(bitmap_random_ops) {
    constexpr u32 seed = 0x5eed0001;
    seed_reporter rep(t, "bitmap_random_ops", seed);
    test_rng r(seed);
    for (int round = 0; round < 200; round++) {
        unsigned long a[kWords], b[kWords], d[kWords];
        random_map(r, a);
        random_map(r, b);
        unsigned nbits = 1 + r.below(kBits);
        // Subset and equal start true and a single bit can refute them; the other two start false
        // and a single bit can prove them. A subset fails only where a has a bit that b lacks.
        bool model_and_any = false, model_sub = true, model_inter = false, model_eq = true;
        int model_w = 0;
        for (unsigned i = 0; i < nbits; i++) {
            bool x = bitmap_test(a, i), y = bitmap_test(b, i);
            model_and_any |= x && y;
            model_inter |= x && y;
            model_sub &= !x || y;
            model_eq &= x == y;
            model_w += x;
        }
        KT_EXPECT_EQ(t, bitmap_and(d, a, b, nbits), (int)model_and_any);
        KT_EXPECT_EQ(t, __bitmap_intersects(a, b, nbits), (int)model_inter);
        KT_EXPECT_EQ(t, __bitmap_subset(a, b, nbits), (int)model_sub);
        KT_EXPECT_EQ(t, __bitmap_equal(a, b, nbits), (int)model_eq);
        KT_EXPECT_EQ(t, bitmap_weight(a, nbits), model_w);

        // Searches agree with a linear scan.
        unsigned off = r.below(nbits + 2);
        // off can be as high as nbits + 1. The loops then do not run, and the expected answer
        // stays nbits, which is how the searches say that nothing was found.
        unsigned want = nbits, want0 = nbits, last = nbits;
        for (unsigned i = off; i < nbits; i++)
            if (bitmap_test(a, i)) { want = i; break; }
        for (unsigned i = off; i < nbits; i++)
            if (!bitmap_test(a, i)) { want0 = i; break; }
        // There is no break here, so last ends as the highest set bit, or stays nbits for an empty
        // map.
        for (unsigned i = 0; i < nbits; i++)
            if (bitmap_test(a, i)) last = i;
        KT_EXPECT_EQ(t, find_next_bit(a, nbits, off), (unsigned long)want);
        KT_EXPECT_EQ(t, find_next_zero_bit(a, nbits, off), (unsigned long)want0);
        KT_EXPECT_EQ(t, find_last_bit(a, nbits), (unsigned long)last);

        // Shifts keep the bits below nbits that a model shift would.
        unsigned sh = r.below(nbits);
        __bitmap_shift_right(d, a, sh, nbits);
        for (unsigned i = 0; i + sh < nbits; i++) KT_EXPECT_EQ(t, bitmap_test(d, i), bitmap_test(a, i + sh));
        // The vacated top must be zero even when a has bits set above nbits. With nbits 40 and sh
        // 8, bits 40 to 47 of a must not turn up in bits 32 to 39 of d.
        for (unsigned i = nbits - sh; i < nbits; i++) KT_EXPECT(t, !bitmap_test(d, i));
        __bitmap_shift_left(d, a, sh, nbits);
        // i >= sh is tested first, so the unsigned i - sh cannot wrap; below sh the result must be
        // clear.
        for (unsigned i = 0; i < nbits; i++)
            KT_EXPECT_EQ(t, bitmap_test(d, i), i >= sh && bitmap_test(a, i - sh));

        // Set and clear runs.
        memcpy(d, a, sizeof(d));
        // The run ends at nbits at the latest, and len may be 0, in which case d must stay equal
        // to a.
        unsigned start = r.below(nbits), len = r.below(nbits - start + 1);
        if (r.below(2)) {
            bitmap_set(d, start, len);
            // All 77 bits are compared, not just nbits, because d began as a full copy of a and
            // bits outside the run must survive.
            for (unsigned i = 0; i < kBits; i++)
                KT_EXPECT_EQ(t, bitmap_test(d, i), bitmap_test(a, i) || (i >= start && i < start + len));
        } else {
            bitmap_clear(d, start, len);
            for (unsigned i = 0; i < kBits; i++)
                KT_EXPECT_EQ(t, bitmap_test(d, i), bitmap_test(a, i) && !(i >= start && i < start + len));
        }

        // Printing in either format and parsing back gives the same set.
        char text[256];
        // (An empty list reads back as bit 0, so the empty set is left out.)
        bitmap_scnlistprintf(text, sizeof(text), a, nbits);
        KT_EXPECT_EQ(t, bitmap_parselist(text, d, nbits), 0);
        KT_EXPECT(t, bitmap_empty(a, nbits) || bitmap_equal(a, d, nbits));
        bitmap_scnprintf(text, sizeof(text), a, nbits);
        KT_EXPECT_EQ(t, bitmap_parse(text, strlen(text), d, nbits), 0);
        // Hex text can express the empty set, so equality is required here without exception.
        KT_EXPECT(t, bitmap_equal(a, d, nbits));
    }
}

KTEST_SUITE(bitmap_parse_cases) {
    // Groups are comma-separated, highest first, at most 32 bits each. Significant bits count, not
    // digits: "0,0,1" fits a single bit and "000000001" is accepted, while "123456789" overflows
    // its group even though the map has 64 bits.
    struct {
        const char* text;
        int nbits;
        int ret;
        u32 w0, w1;
    } hex[] = {
        {"ff,ffffffff", 40, 0, 0xffffffff, 0xff},
        {"ff,ffffffff", 39, -EOVERFLOW, 0, 0},
        {"0,0,1", 1, 0, 1, 0},
        {"1 2", 32, -EINVAL, 0, 0},
        {" 12 ", 32, 0, 0x12, 0},
        {"\xa0" "12", 32, 0, 0x12, 0},    // the Latin-1 no-break space is white space too
        {"1\xa0" "2", 32, -EINVAL, 0, 0},
        {"123456789", 64, -EOVERFLOW, 0, 0},
        {"000000001", 32, 0, 1, 0},
        {"", 32, -EINVAL, 0, 0},
        {"1,,2", 64, -EINVAL, 0, 0},
        {"g", 32, -EINVAL, 0, 0},
        {"ABCdef", 32, 0, 0xabcdef, 0},
    };
    for (auto& c : hex) {
        // Starting from all ones shows that a successful parse also clears the bits it does not
        // set. After an error the contents are not checked.
        unsigned long m[2] = {~0UL, ~0UL};
        int ret = bitmap_parse(c.text, strlen(c.text), m, c.nbits);
        KT_EXPECT_EQ(t, ret, c.ret);
        if (!c.ret) {
            KT_EXPECT_EQ(t, m[0], (unsigned long)c.w0);
            if (c.nbits > 32) KT_EXPECT_EQ(t, m[1], (unsigned long)c.w1);
        }
    }
    // An empty item reads as 0, so "1,,3" gives bits 0, 1 and 3, or 0xb. A newline ends the list,
    // so the 9 in "2\n9" is ignored. 4294967297 is 2^32 + 1 and must be refused, not wrapped to 1.
    struct {
        const char* text;
        int nbits;
        int ret;
        u32 w0;
    } lists[] = {
        {"0-3,7", 32, 0, 0x8f},     {"3-1", 32, -EINVAL, 0}, {"8", 8, -ERANGE, 0},
        {"1,,3", 32, 0, 0xb},       {"2\n9", 32, 0, 0x4},     {"5-", 32, -EINVAL, 0},
        {"-5", 32, -EINVAL, 0},     {"1-2-3", 32, -EINVAL, 0}, {"4 5", 32, -EINVAL, 0},
        {"x", 32, -EINVAL, 0},      {"", 8, 0, 1},            {"0-31", 32, 0, 0xffffffff},
        {"4294967297", 32, -ERANGE, 0}, {"0-4294967297", 32, -ERANGE, 0},
    };
    for (auto& c : lists) {
        unsigned long m[1] = {~0UL};
        KT_EXPECT_EQ(t, bitmap_parselist(c.text, m, c.nbits), c.ret);
        if (!c.ret) KT_EXPECT_EQ(t, m[0], (unsigned long)c.w0);
    }
}

KTEST_SUITE(bitmap_print) {
    char buf[64];
    unsigned long m[2] = {0xffffffff, 0xff};
    // The top group is only as wide as its bits need: 40 bits leave 8 for it, hence two digits,
    // and a 2-bit map prints one.
    bitmap_scnprintf(buf, sizeof(buf), m, 40);
    KT_EXPECT_STREQ(t, buf, "ff,ffffffff");
    unsigned long two[1] = {3};
    bitmap_scnprintf(buf, sizeof(buf), two, 2);
    KT_EXPECT_STREQ(t, buf, "3");
    unsigned long l[1] = {0x8f};
    bitmap_scnlistprintf(buf, sizeof(buf), l, 32);
    KT_EXPECT_STREQ(t, buf, "0-3,7");
    bitmap_scnprintf(buf, sizeof(buf), l, 0);
    KT_EXPECT_STREQ(t, buf, "");

    // 10 bytes before the end of a page: 7 characters of text, newline, NUL.
    static char page[2 * PAGE_SIZE] __aligned(PAGE_SIZE);
    char* at = page + PAGE_SIZE - 10;
    // The static array starts as zeros, so without this fill a missing NUL would go unnoticed.
    memset(at, 'x', 10);
    // No size is passed; the room comes from the address. The full text has 11 characters and is
    // cut to 7, and the returned 8 counts the newline but not the NUL.
    int n = bitmap_print_to_pagebuf(false, at, m, 40);
    KT_EXPECT_EQ(t, n, 8);
    KT_EXPECT(t, !memcmp(at, "ff,ffff\n", 9));
    KT_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, page + PAGE_SIZE - 3, m, 40), 0);
}

KTEST_SUITE(bitmap_regions_and_remap) {
    unsigned long m[1] = {1UL << 1};
    // Order 2 means four bits at a multiple of four. Bit 1 blocks 0 to 3, so 4 to 7 are taken; the
    // next candidate, 8 to 11, passes the size of 10 and the second call fails.
    KT_EXPECT_EQ(t, bitmap_find_free_region(m, 10, 2), 4);
    KT_EXPECT_EQ(t, m[0], 0xf2UL);
    KT_EXPECT_EQ(t, bitmap_find_free_region(m, 10, 2), -ENOMEM);
    KT_EXPECT_EQ(t, bitmap_allocate_region(m, 4, 1), -EBUSY);
    bitmap_release_region(m, 4, 2);
    KT_EXPECT_EQ(t, m[0], 0x2UL);
    unsigned long big[3] = {0, 0, 0};
    // Order 6 is 64 bits, so the region from bit 32 fills two whole words.
    KT_EXPECT_EQ(t, bitmap_allocate_region(big, 32, 6), 0);
    KT_EXPECT(t, big[0] == 0 && big[1] == ~0UL && big[2] == ~0UL);

    unsigned long old[1] = {0x30}, nw[1] = {0x7}, src[1] = {0x230}, dst[1];
    // Bits 4 and 5 are the first and second set bits of old, so they move to the first and second
    // of nw. Bit 9 is not in old and stays.
    bitmap_remap(dst, src, old, nw, 32);
    KT_EXPECT_EQ(t, dst[0], 0x203UL);  // {4,5,9} -> {0,1,9}
    KT_EXPECT_EQ(t, bitmap_bitremap(5, old, nw, 32), 1);
    KT_EXPECT_EQ(t, bitmap_bitremap(9, old, nw, 32), 9);
    unsigned long orig[1] = {0x5}, rel[1] = {0x1a8};  // relmap bits 3,5,7,8
    // Bit n of orig selects the nth set bit of rel, counting from 0: 0 gives 3 and 2 gives 7.
    bitmap_onto(dst, orig, rel, 32);
    KT_EXPECT_EQ(t, dst[0], (1UL << 3) | (1UL << 7));
    unsigned long f[1] = {0x81};
    // Positions are taken modulo 4, so bits 0 and 7 land on 0 and 3.
    bitmap_fold(dst, f, 4, 32);
    KT_EXPECT_EQ(t, dst[0], 0x9UL);
    KT_EXPECT_EQ(t, bitmap_ord_to_pos(rel, 2, 32), 7);
    KT_EXPECT_EQ(t, bitmap_ord_to_pos(rel, 4, 32), 32);

    unsigned long z[3] = {0xf0, 0, 0};
    KT_EXPECT_EQ(t, bitmap_find_next_zero_area(z, 96, 0, 8, 7), 8UL);
    // An area of 8 from 90 would end at 98, past 96. Failure shows as a start too high for the
    // area to fit, so no exact value is demanded.
    KT_EXPECT(t, bitmap_find_next_zero_area(z, 96, 90, 8, 0) > 96 - 8);
    KT_EXPECT_EQ(t, find_next_bit(z, 96, 200), 96UL);
    unsigned long e[3] = {0, 0, 0};
    KT_EXPECT_EQ(t, find_last_bit(e, 70), 70UL);
}

KTEST_SUITE(hweight) {
    KT_EXPECT_EQ(t, __sw_hweight32(0xffffffff), 32u);
    KT_EXPECT_EQ(t, __sw_hweight16(0x8001), 2u);
    KT_EXPECT_EQ(t, __sw_hweight8(0xff), 8u);
    KT_EXPECT_EQ(t, __sw_hweight64(0xf0000000000000f1ULL), 9ul);
    static const unsigned char bytes[11] = {0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x80};
    unsigned expect = 0;
    for (unsigned char b : bytes)
        for (unsigned c = b; c; c >>= 1) expect += c & 1;
    // Every start alignment: leading bytes, whole words, tail.
    for (unsigned s = 0; s < 4; s++) {
        // Four consecutive starts cover each address remainder modulo 4, wherever the array lies.
        unsigned e2 = 0;
        for (unsigned i = s; i < sizeof(bytes); i++)
            for (unsigned c = bytes[i]; c; c >>= 1) e2 += c & 1;
        KT_EXPECT_EQ(t, memweight(bytes + s, sizeof(bytes) - s), (size_t)e2);
    }
}
