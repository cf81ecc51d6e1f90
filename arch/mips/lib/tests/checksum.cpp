// The Internet checksum routines against sums the host computed at build
// time: every start alignment and every length up to a few hundred bytes,
// long buffers, carry-heavy data, the copies' destinations, and user
// sources and destinations that run into an invalid page.
#include <asm/tlbflush.h>
#include <asm/checksum.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/string.h>

#include "csum-expect.h"
#include "user-pair.h"

namespace {

using namespace user_pair;

constexpr u32 SLACK = 24;  // guard bytes around each destination

alignas(8) constinit u8 src_buf[csum_pattern_len + 2 * SLACK] = {};
alignas(8) constinit u8 dst_buf[csum_pattern_len + 2 * SLACK] = {};

// The generator's xorshift, byte by byte.
void fill_pattern(u8* p, u32 n) {
    u32 x = csum_pattern_seed;
    for (u32 i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<u8>(x);
    }
}

// Folds without csum_fold: the residue modulo 0xffff, zero only for zero.
u16 fold16(u32 s) {
    if (!s) return 0;
    u32 r = s % 0xffff;
    return static_cast<u16>(r ? r : 0xffff);
}
u16 folded(__wsum s) { return static_cast<u16>(~csum_fold(s)); }
u16 expect_with(u16 fold, __wsum sum) { return fold16(fold + fold16(sum)); }

u16 expect_short(u32 n) { return csum_short[n]; }

bool bytes_are(const u8* p, u32 n, u8 v) {
    for (u32 i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

constexpr __wsum sums[] = {0, 1, 0xffffffff, 0x8000ffff, 0x12345678};

}  // namespace

KTEST_SUITE(csum_fold_add) {
    KT_EXPECT_EQ(t, csum_fold(0), 0xffff);
    KT_EXPECT_EQ(t, csum_fold(0xffffffff), 0);
    KT_EXPECT_EQ(t, csum_fold(0x0001fffe), 0);  // 0xfffe + 1: no carry left over
    KT_EXPECT_EQ(t, csum_fold(0xffff0001), 0xfffe);
    KT_EXPECT_EQ(t, csum_fold(0x1234abcd), static_cast<u16>(~(0x1234 + 0xabcd)));
    KT_EXPECT_EQ(t, csum_add(0xffffffff, 1), 1u);
    KT_EXPECT_EQ(t, csum_add(0x80000000, 0x80000000), 1u);
    KT_EXPECT_EQ(t, csum_add(5, 7), 12u);
}

// Every start alignment of an 8-byte unit and every length up to 300
// crosses each path: the byte loop, the odd first byte, the halfword step,
// the steps to a 32-byte boundary, 128-byte passes and every tail piece.
KTEST_SUITE(csum_partial_lengths) {
    for (u32 align = 0; align < 8; align++) {
        u8* buf = src_buf + align;
        fill_pattern(buf, csum_pattern_len);
        unsigned bad = 0;
        for (u32 n = 0; n < sizeof(csum_short) / sizeof(csum_short[0]); n++)
            if (folded(csum_partial(buf, static_cast<int>(n), 0)) != expect_short(n)) bad++;
        KT_EXPECT_EQ(t, bad, 0u);
        for (auto c : csum_long) KT_EXPECT_EQ(t, folded(csum_partial(buf, static_cast<int>(c.len), 0)), c.fold);
        for (__wsum s : sums)
            for (u32 n : values<u32>(0, 1, 7, 8, 63, 300)) KT_EXPECT_EQ(t, folded(csum_partial(buf, static_cast<int>(n), s)), expect_with(expect_short(n), s));
    }

    // All-ones data: every addition carries.
    for (u32 align = 0; align < 4; align++) {
        memset(src_buf, 0xff, 200);
        unsigned bad = 0;
        for (u32 n = 0; n < sizeof(csum_ones) / sizeof(csum_ones[0]); n++)
            if (folded(csum_partial(src_buf + align, static_cast<int>(n), 0xffffffff)) !=
                expect_with(csum_ones[n], 0xffffffff))
                bad++;
        KT_EXPECT_EQ(t, bad, 0u);
    }

    // A length below zero sums nothing.
    KT_EXPECT_EQ(t, csum_partial(src_buf, -1, 0x1234), 0x1234u);
    KT_EXPECT_EQ(t, csum_partial(src_buf, -100000, 0), 0u);
}

// Buffers that end on the last byte of a page followed by an invalid one:
// a read past the end would fault with no fix-up and stop the run.
KTEST_SUITE(csum_partial_page_end) {
    user_pair_scope scope;
    for (u32 n = 0; n <= 150; n++) {
        fill_pattern(user(PAGE - n), n);
        KT_EXPECT_EQ(t, folded(csum_partial(user(PAGE - n), static_cast<int>(n), 0)), expect_short(n));
    }
    KT_EXPECT_EQ(t, ktest_faults.count, 0u);
}

// Each source and destination alignment pairing, every length to 300: the
// destination holds the bytes, the guards around it are untouched, and
// the sum is that of the bytes whatever the destination's parity.
KTEST_SUITE(csum_copy_lengths) {
    for (u32 so = 0; so < 4; so++) {
        fill_pattern(src_buf + SLACK + so, csum_pattern_len);
        for (u32 doff = 0; doff < 4; doff++) {
            u8* d = dst_buf + SLACK + doff;
            const u8* s = src_buf + SLACK + so;
            unsigned bad_sum = 0, bad_copy = 0;
            for (u32 n = 0; n < sizeof(csum_short) / sizeof(csum_short[0]); n++) {
                memset(dst_buf, 0xEE, SLACK + 300 + SLACK + 4);
                bool checked = n & 1;  // both entries, on alternate lengths
                int err = 0x5a5a;
                __wsum r = checked ? __csum_partial_copy_kernel(s, d, static_cast<int>(n), 0, &err)
                                   : csum_partial_copy_nocheck(s, d, static_cast<int>(n), 0);
                if (folded(r) != expect_short(n) || err != 0x5a5a) bad_sum++;
                if (memcmp(d, s, n) || !bytes_are(dst_buf, SLACK + doff, 0xEE) || !bytes_are(d + n, SLACK, 0xEE))
                    bad_copy++;
            }
            KT_EXPECT_EQ(t, bad_sum, 0u);
            KT_EXPECT_EQ(t, bad_copy, 0u);

            for (auto c : csum_long) {
                memset(d + c.len, 0xEE, SLACK);
                KT_EXPECT_EQ(t, folded(csum_partial_copy_nocheck(s, d, static_cast<int>(c.len), 0)), c.fold);
                KT_EXPECT_EQ(t, memcmp(d, s, c.len), 0);
                KT_EXPECT(t, bytes_are(d + c.len, SLACK, 0xEE));
            }
            for (__wsum sum : sums)
                for (u32 n : values<u32>(3, 64, 77))
                    KT_EXPECT_EQ(t, folded(csum_partial_copy_nocheck(s, d, static_cast<int>(n), sum)), expect_with(expect_short(n), sum));
        }
    }
    int err = 0;
    KT_EXPECT_EQ(t, __csum_partial_copy_kernel(src_buf, dst_buf, -5, 0x77, &err), 0x77u);
    KT_EXPECT_EQ(t, err, 0);
}

// A user source that runs into the invalid page: the readable bytes are
// copied and summed, the rest of the destination is zeroed, -EFAULT goes
// through the error pointer and the sum covers what was copied.
KTEST_SUITE(csum_copy_from_user_faults) {
    local_flush_tlb_all();  // invalid entries that earlier faults' refills left
    KT_ASSERT(t, tlb_unmapped(USER_PAIR + PAGE) && tlb_unmapped(UNMAPPED_USER));
    user_pair_scope scope;
    struct {
        u32 start, n;
    } const cases[] = {
        {PAGE - 40, 100}, {PAGE - 64, 200}, {PAGE - 33, 40}, {PAGE - 37, 300}, {PAGE - 1, 5},
        {PAGE - 6, 3},    {PAGE - 2, 2},    {PAGE - 20, 23}, {PAGE - 17, 50}, {PAGE - 100, 100},
        {PAGE - 130, 131}, {PAGE - 5, 7},   {PAGE, 16},      {PAGE - 150, 120},
    };
    for (auto c : cases) {
        u32 good = c.start + c.n > PAGE ? PAGE - c.start : c.n;
        fill_pattern(user_page + c.start, PAGE - c.start);
        for (u32 doff : values<u32>(0, 1, 2, 3))
            for (__wsum sum : values<__wsum>(0, 0xfffffffe)) {
                u8* d = dst_buf + SLACK + doff;
                memset(dst_buf, 0xEE, SLACK + 300 + SLACK + 4);
                unsigned before = ktest_faults.count;
                int err = 0x5a5a;
                __wsum r = __csum_partial_copy_from_user(user(c.start), d, static_cast<int>(c.n), sum, &err);
                bool faults = good < c.n;
                KT_EXPECT_EQ(t, err, faults ? -EFAULT : 0x5a5a);
                KT_EXPECT_EQ(t, ktest_faults.count - before, faults ? 1u : 0u);
                KT_EXPECT_EQ(t, folded(r), expect_with(expect_short(good), sum));
                KT_EXPECT_EQ(t, memcmp(d, user_page + c.start, good), 0);
                KT_EXPECT(t, bytes_are(d + good, c.n - good, 0));
                KT_EXPECT(t, bytes_are(d + c.n, SLACK, 0xEE) && bytes_are(dst_buf, SLACK + doff, 0xEE));
            }
    }

    // Nothing mapped at all: a refill exception, nothing copied, all zeroed.
    memset(dst_buf, 0xEE, 64);
    int err = 0;
    KT_EXPECT_EQ(t, __csum_partial_copy_from_user(reinterpret_cast<void*>(UNMAPPED_USER + 1), dst_buf, 64, 0x4321, &err),
                 0x4321u);
    KT_EXPECT_EQ(t, err, -EFAULT);
    KT_EXPECT_EQ(t, ktest_faults.last_cause_code, 2u);
    KT_EXPECT(t, bytes_are(dst_buf, 64, 0));
}

// A user destination that runs into the invalid page: -EFAULT, the sum is
// 0xffffffff, and every destination byte before the page's end was written.
KTEST_SUITE(csum_copy_to_user_faults) {
    user_pair_scope scope;
    for (u32 so : values<u32>(0, 1, 2)) {
        const u8* s = src_buf + SLACK + so;
        fill_pattern(src_buf + SLACK + so, 400);
        for (u32 start : values<u32>(PAGE - 40, PAGE - 37, PAGE - 5, PAGE - 3, PAGE - 1, PAGE - 130))
            for (u32 n : values<u32>(3, 7, 40, 77, 200)) {
                memset(user_page, 0xEE, PAGE);
                u32 good = start + n > PAGE ? PAGE - start : n;
                int err = 0x5a5a;
                unsigned before = ktest_faults.count;
                __wsum r = __csum_partial_copy_to_user(s, user(start), static_cast<int>(n), 0, &err);
                if (good < n) {
                    KT_EXPECT_EQ(t, r, 0xffffffffu);
                    KT_EXPECT_EQ(t, err, -EFAULT);
                    KT_EXPECT_EQ(t, ktest_faults.count - before, 1u);
                    KT_EXPECT_EQ(t, ktest_faults.last_cause_code, 3u);
                } else {
                    KT_EXPECT_EQ(t, err, 0x5a5a);
                    KT_EXPECT_EQ(t, folded(r), expect_short(n));
                }
                KT_EXPECT_EQ(t, memcmp(user_page + start, s, good), 0);
                KT_EXPECT(t, bytes_are(user_page + start - 8, 8, 0xEE));
            }
    }
}
