// memcpy, memmove and memset over every alignment pairing, and the user
// copies, fills and string routines faulting for real: a TLB pair maps one
// present page followed by an invalid one, the test vectors route each fault
// through the exception table, and the results must count exactly the bytes
// that lay beyond the page.
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/string.h>

#include "user-pair.h"

namespace {

using namespace user_pair;
using fault_scope = user_pair_scope;

constexpr u32 UNMAPPED_KSEG2 = 0xD0000000;

alignas(8) constinit u8 src_buf[600] = {};
alignas(8) constinit u8 dst_buf[600] = {};
alignas(8) constinit u8 ref_buf[600] = {};

u8 pattern(u32 i) { return static_cast<u8>(i * 7 + 3); }

constexpr u32 sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 12, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 255, 256, 257, 300};

bool bytes_are(const u8* p, u32 n, u8 v) {
    for (u32 i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

// The result and the guard bytes around the destination.
void check_copy(ktest* t, u32 so, u32 doff, u32 n, void* ret) {
    KT_EXPECT(t, ret == dst_buf + 8 + doff);
    KT_EXPECT(t, bytes_are(dst_buf, 8 + doff, 0xEE));
    KT_EXPECT(t, bytes_are(dst_buf + 8 + doff + n, sizeof(dst_buf) - 8 - doff - n, 0xEE));
    KT_EXPECT_EQ(t, memcmp(dst_buf + 8 + doff, src_buf + 8 + so, n), 0);
}

u32 beyond(u32 start, u32 n) { return start + n > PAGE ? start + n - PAGE : 0; }

}  // namespace

KTEST_SUITE(memcpy_alignments) {
    for (u32 i = 0; i < sizeof(src_buf); i++) src_buf[i] = pattern(i);
    for (u32 so = 0; so < 4; so++)
        for (u32 doff = 0; doff < 4; doff++)
            for (u32 n : sizes) {
                memset(dst_buf, 0xEE, sizeof(dst_buf));
                check_copy(t, so, doff, n, memcpy(dst_buf + 8 + doff, src_buf + 8 + so, n));
            }
}

KTEST_SUITE(memset_alignments) {
    for (u32 off = 0; off < 4; off++)
        for (u32 n : sizes)
            for (int c : values<int>(0, 0xA5, 0x1FF)) {
                memset(dst_buf, 0xEE, sizeof(dst_buf));
                void* ret = memset(dst_buf + 8 + off, c, n);
                KT_EXPECT(t, ret == dst_buf + 8 + off);
                KT_EXPECT(t, bytes_are(dst_buf + 8 + off, n, static_cast<u8>(c)));
                KT_EXPECT(t, bytes_are(dst_buf, 8 + off, 0xEE));
                KT_EXPECT(t, bytes_are(dst_buf + 8 + off + n, sizeof(dst_buf) - 8 - off - n, 0xEE));
            }
}

// Overlap in both directions and at every distance, checked against a copy
// made through a separate buffer.
KTEST_SUITE(memmove_overlap) {
    for (int shift : values<int>(-33, -5, -4, -1, 1, 2, 4, 9, 32, 40))
        for (u32 n : values<u32>(0, 1, 3, 10, 64, 100)) {
            for (u32 i = 0; i < sizeof(dst_buf); i++) dst_buf[i] = ref_buf[i] = pattern(i);
            u32 src = 100, dst = static_cast<u32>(100 + shift);
            for (u32 i = 0; i < n; i++) ref_buf[dst + i] = dst_buf[src + i];
            void* ret = memmove(dst_buf + dst, dst_buf + src, n);
            KT_EXPECT(t, ret == dst_buf + dst);
            KT_EXPECT_EQ(t, memcmp(dst_buf, ref_buf, sizeof(dst_buf)), 0);
        }
}

// Copies from the present page into the invalid one: every source and
// length pairing lands the fault on a different load of the routine.
KTEST_SUITE(copy_from_user_faults) {
    // Faults taken earlier through the refill handler leave invalid entries.
    local_flush_tlb_all();
    KT_ASSERT(t, tlb_unmapped(USER_PAIR + PAGE) && tlb_unmapped(UNMAPPED_USER));
    fault_scope scope;
    for (u32 i = 0; i < PAGE; i++) user_page[i] = pattern(i);

    struct {
        u32 start, n;
    } const cases[] = {
        {PAGE - 40, 100}, {PAGE - 64, 200}, {PAGE - 33, 40}, {PAGE - 37, 300}, {PAGE - 1, 5},
        {PAGE - 6, 3},    {PAGE - 2, 2},    {PAGE - 20, 23}, {PAGE - 17, 50}, {PAGE - 100, 100},
        {PAGE - 128, 129}, {PAGE, 16},
    };
    for (auto c : cases)
        for (u32 doff : values<u32>(0, 1, 3))
            for (bool inatomic : values<bool>(false, true)) {
                memset(dst_buf, 0xEE, sizeof(dst_buf));
                unsigned before = ktest_faults.count;
                u8* d = dst_buf + doff;
                unsigned long left = inatomic ? __copy_from_user_inatomic(d, user(c.start), c.n)
                                              : copy_from_user(d, user(c.start), c.n);
                u32 good = c.n - beyond(c.start, c.n);
                KT_EXPECT_EQ(t, left, beyond(c.start, c.n));
                KT_EXPECT_EQ(t, ktest_faults.count - before, left ? 1u : 0u);
                KT_EXPECT_EQ(t, memcmp(d, user_page + c.start, good), 0);
                KT_EXPECT(t, bytes_are(d + good, c.n - good, inatomic ? 0xEE : 0));
                KT_EXPECT(t, bytes_are(d + c.n, 16, 0xEE));
            }

    // Nothing mapped at all: a refill exception, everything left, all zeroed.
    memset(dst_buf, 0xEE, 64);
    KT_EXPECT_EQ(t, copy_from_user(dst_buf, reinterpret_cast<void*>(UNMAPPED_USER + 3), 64), 64ul);
    KT_EXPECT_EQ(t, ktest_faults.last_cause_code, 2u);
    KT_EXPECT(t, bytes_are(dst_buf, 64, 0));
    if (tlb_unmapped(UNMAPPED_KSEG2)) {
        memset(dst_buf, 0xEE, 64);
        KT_EXPECT_EQ(t, __copy_from_user(dst_buf, reinterpret_cast<void*>(UNMAPPED_KSEG2), 64), 64ul);
        KT_EXPECT(t, bytes_are(dst_buf, 64, 0));
    }
}

KTEST_SUITE(copy_to_user_faults) {
    fault_scope scope;
    for (u32 i = 0; i < sizeof(src_buf); i++) src_buf[i] = pattern(i);

    // The third store of a 32-byte block faults: 56 of 64 bytes not copied.
    memset(user_page, 0xEE, PAGE);
    KT_EXPECT_EQ(t, copy_to_user(user(PAGE - 8), src_buf, 64), 56ul);
    KT_EXPECT_EQ(t, ktest_faults.last_cause_code, 3u);
    KT_EXPECT_EQ(t, memcmp(user_page + PAGE - 8, src_buf, 8), 0);

    for (u32 start : values<u32>(PAGE - 40, PAGE - 37, PAGE - 3, PAGE - 1, PAGE - 130))
        for (u32 so : values<u32>(0, 1, 2))
            for (u32 n : values<u32>(3, 40, 77, 200)) {
                memset(user_page, 0xEE, PAGE);
                unsigned long left = copy_to_user(user(start), src_buf + so, n);
                u32 good = n - beyond(start, n);
                KT_EXPECT_EQ(t, left, beyond(start, n));
                KT_EXPECT_EQ(t, memcmp(user_page + start, src_buf + so, good), 0);
                KT_EXPECT(t, bytes_are(user_page + start - 8, 8, 0xEE));
            }
}

KTEST_SUITE(clear_user_faults) {
    fault_scope scope;
    KT_EXPECT_EQ(t, __clear_user(reinterpret_cast<void*>(UNMAPPED_USER), 2), 2ul);
    KT_EXPECT_EQ(t, ktest_faults.last_cause_code, 3u);
    for (u32 start : values<u32>(PAGE - 200, PAGE - 130, PAGE - 67, PAGE - 64, PAGE - 21, PAGE - 3, PAGE - 2))
        for (u32 n : values<u32>(1, 2, 5, 60, 64, 70, 129, 300)) {
            memset(user_page, 0xEE, PAGE);
            unsigned long left = clear_user(user(start), n);
            u32 good = n - beyond(start, n);
            KT_EXPECT_EQ(t, left, beyond(start, n));
            KT_EXPECT(t, bytes_are(user_page + start, good, 0));
            KT_EXPECT_EQ(t, user_page[start - 1], 0xEE);
        }
}

// Enters the routine with a chosen v1, the register it keeps the last byte
// in: no result may depend on what the caller left there.
static long strnlen_user_with_v1(const char* s, long n, long v1) {
    register const char* r_a0 __asm__("$4") = s;
    register long r_a1 __asm__("$5") = n;
    register long r_v0 __asm__("$2");
    register long r_v1 __asm__("$3") = v1;
    __asm__ __volatile__("jal	__strnlen_user_asm"
                         : "=r"(r_v0), "+r"(r_v1), "+r"(r_a0), "+r"(r_a1)
                         :
                         : "$1", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15",
                           "$24", "$25", "$31", "memory");
    return r_v0;
}

KTEST_SUITE(user_strings) {
    fault_scope scope;
    char out[16];

    // A limit of 0 reads nothing and answers limit + 1, whatever v1 held.
    memcpy(user(0), "abc", 4);
    static constexpr long entry_v1[] = {0, 1, 'a'};
    for (long v1 : entry_v1)
        KT_EXPECT_EQ(t, strnlen_user_with_v1(reinterpret_cast<char*>(user(0)), 0, v1), 1);

    memcpy(user(0), "abc", 4);
    KT_EXPECT_EQ(t, strnlen_user(reinterpret_cast<char*>(user(0)), 2), 3);
    KT_EXPECT_EQ(t, strnlen_user(reinterpret_cast<char*>(user(0)), 10), 4);
    KT_EXPECT_EQ(t, strlen_user(reinterpret_cast<char*>(user(0))), 4);

    memcpy(user(16), "abcdef", 7);
    memset(out, 'x', sizeof(out));
    KT_EXPECT_EQ(t, strncpy_from_user(out, reinterpret_cast<char*>(user(16)), 4), 4);
    KT_EXPECT_EQ(t, memcmp(out, "abcdx", 5), 0);
    memcpy(user(32), "ab", 3);
    memset(out, 'x', sizeof(out));
    KT_EXPECT_EQ(t, strncpy_from_user(out, reinterpret_cast<char*>(user(32)), 4), 2);
    KT_EXPECT_EQ(t, memcmp(out, "ab\0x", 4), 0);

    // A string that runs into the invalid page.
    memset(user_page + PAGE - 5, 'z', 5);
    auto* tail = reinterpret_cast<char*>(user(PAGE - 5));
    unsigned before = ktest_faults.count;
    KT_EXPECT_EQ(t, strlen_user(tail), 0);
    KT_EXPECT_EQ(t, strnlen_user(tail, 5), 6);
    KT_EXPECT_EQ(t, strnlen_user(tail, 6), 0);
    KT_EXPECT_EQ(t, strncpy_from_user(out, tail, 5), 5);
    KT_EXPECT_EQ(t, strncpy_from_user(out, tail, 16), -EFAULT);
    KT_EXPECT_EQ(t, ktest_faults.count - before, 3u);

    // The thread's limit refuses kernel addresses before any access.
    mm_segment_t fs = get_fs();
    set_fs(USER_DS);
    KT_EXPECT_EQ(t, strlen_user("kernel"), 0);
    KT_EXPECT_EQ(t, strnlen_user("kernel", 10), 0);
    KT_EXPECT_EQ(t, strncpy_from_user(out, "kernel", 4), -EFAULT);
    memset(dst_buf, 0xEE, 8);
    KT_EXPECT_EQ(t, copy_from_user(dst_buf, src_buf, 8), 8ul);
    KT_EXPECT(t, bytes_are(dst_buf, 8, 0));
    KT_EXPECT_EQ(t, copy_to_user(dst_buf, src_buf, 8), 8ul);
    KT_EXPECT_EQ(t, strncpy_from_user(out, reinterpret_cast<char*>(user(16)), 4), 4);
    set_fs(fs);
    KT_EXPECT_EQ(t, ktest_faults.count - before, 3u);

    // Every start alignment, NUL position and limit near the invalid page,
    // against the byte-by-byte answer; the bytes carry the bit patterns the
    // word-wise NUL test borrows through (0x01, 0x80, 0xff). The starts 48
    // bytes and more before the page's end cover every word lead-in to the
    // 16-byte blocks, the blocks and the words after them.
    before = ktest_faults.count;
    static constexpr u8 fill[] = {0x01, 0x80, 0xff, 'z', 0x01, 0x01, 0x7f, 0x81};
    constexpr u32 n_starts = 20;
    for (u32 a = 0; a < n_starts; a++) {
        const u32 start = a < 4 ? PAGE - 16 + a : PAGE - 64 + a, len = PAGE - start;
        auto* s = reinterpret_cast<char*>(user(start));
        for (u32 k = 0; k <= len; k++) {
            for (u32 i = 0; i < len; i++) user_page[start + i] = i == k ? 0 : fill[i % sizeof(fill)];
            for (u32 n = 0; n <= len + 1; n++) {
                long want = k < len && k < n ? k + 1 : n <= len ? n + 1 : 0;
                long got = strnlen_user(s, static_cast<long>(n));
                if (got != want) KT_EXPECT_EQ(t, got, want);
            }
        }
    }
    // Only the runs past the last byte with no NUL fault, once per start.
    KT_EXPECT_EQ(t, ktest_faults.count - before, n_starts);
}

KTEST_SUITE(get_put_user) {
    fault_scope scope;
    u32 v = 1;
    u16 h = 1;
    u8 b = 1;
    KT_EXPECT_EQ(t, put_user(0x12345678u, reinterpret_cast<u32*>(user(8))), 0);
    KT_EXPECT_EQ(t, get_user(v, reinterpret_cast<u32*>(user(8))), 0);
    KT_EXPECT_EQ(t, v, 0x12345678u);
    KT_EXPECT_EQ(t, get_user(h, reinterpret_cast<u16*>(user(10))), 0);
    KT_EXPECT_EQ(t, h, 0x1234);
    KT_EXPECT_EQ(t, get_user(b, user(9)), 0);
    KT_EXPECT_EQ(t, b, 0x56);

    KT_EXPECT_EQ(t, get_user(v, reinterpret_cast<u32*>(user(PAGE))), -EFAULT);
    KT_EXPECT_EQ(t, v, 0u);
    KT_EXPECT_EQ(t, get_user(b, user(PAGE + 3)), -EFAULT);
    KT_EXPECT_EQ(t, put_user(static_cast<u16>(7), reinterpret_cast<u16*>(user(PAGE + 2))), -EFAULT);
    KT_EXPECT_EQ(t, ktest_faults.count, 3u);
}
