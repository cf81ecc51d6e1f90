// FIFOs: element copies against a ring model across counter wrap-around,
// records, and user copies that fault.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/kfifo.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/string.h>

#include "arch/mips/lib/tests/user-pair.h"
#include "test_rng.h"

KTEST_SUITE(kfifo_random_wrap) {
    constexpr u32 seed = 0x5eed0006;
    seed_reporter rep(t, "kfifo_random_wrap", seed);
    test_rng r(seed);
    kfifo f;
    KT_ASSERT(t, __kfifo_alloc(&f, 5, 4, GFP_KERNEL) == 0);
    KT_EXPECT_EQ(t, f.index_mask, 7u);
    // Start just below the wrap of the counters.
    f.put_count = f.get_count = 0xfffffff0u;
    u32 model[64];
    unsigned head = 0, count = 0;  // model ring of elements in use
    u32 next_value = 1;
    for (int step = 0; step < 3000; step++) {
        u32 buf[10];
        unsigned n = r.below(10);
        if (r.below(2)) {
            for (unsigned i = 0; i < n; i++) buf[i] = next_value + i;
            unsigned want = min(n, 8u - count);
            KT_EXPECT_EQ(t, __kfifo_in(&f, buf, n), want);
            for (unsigned i = 0; i < want; i++) model[(head + count + i) % 64] = next_value + i;
            count += want;
            next_value += want;
        } else {
            bool peek = r.below(4) == 0;
            unsigned want = min(n, count);
            unsigned got = peek ? __kfifo_out_peek(&f, buf, n) : __kfifo_out(&f, buf, n);
            KT_EXPECT_EQ(t, got, want);
            for (unsigned i = 0; i < got; i++) KT_EXPECT_EQ(t, buf[i], model[(head + i) % 64]);
            if (!peek) {
                head = (head + got) % 64;
                count -= got;
            }
        }
        KT_EXPECT_EQ(t, kfifo_len(&f), count);
    }
    __kfifo_free(&f);
    KT_EXPECT(t, f.buffer == nullptr && f.index_mask == 0);
}

KTEST_SUITE(kfifo_setup_cases) {
    kfifo f;
    KT_EXPECT_EQ(t, __kfifo_alloc(&f, 0, 1, GFP_KERNEL), -EINVAL);
    KT_EXPECT_EQ(t, __kfifo_alloc(&f, 1, 1, GFP_KERNEL), -EINVAL);
    KT_EXPECT_EQ(t, __kfifo_alloc(&f, 0x80000001u, 1, GFP_KERNEL), -EINVAL);  // no 32-bit power of two
    KT_EXPECT(t, f.buffer == nullptr && f.index_mask == 0);
    static u8 area[100];
    KT_EXPECT_EQ(t, __kfifo_init(&f, area, 100, 4), 0);
    KT_EXPECT_EQ(t, kfifo_capacity(&f), 16u);
    KT_EXPECT_EQ(t, __kfifo_init(&f, area, 7, 4), -EINVAL);

    // Capacity 8 at counter 6: five bytes land in slots 6, 7, 0, 1, 2.
    u8 small[8];
    memset(small, 0, sizeof(small));
    KT_EXPECT_EQ(t, __kfifo_init(&f, small, 8, 1), 0);
    f.put_count = f.get_count = 6;
    KT_EXPECT_EQ(t, __kfifo_in(&f, "abcde", 5), 5u);
    KT_EXPECT(t, !memcmp(small, "cde\0\0\0ab", 8));
    // Counters across 2^32: put 2, get 2^32 - 2 means four in use.
    f.put_count = 2;
    f.get_count = 0xfffffffe;
    KT_EXPECT_EQ(t, kfifo_len(&f), 4u);
}

KTEST_SUITE(kfifo_records) {
    kfifo f;
    KT_ASSERT(t, __kfifo_alloc(&f, 256, 1, GFP_KERNEL) == 0);
    static u8 rec[300];
    for (unsigned i = 0; i < sizeof(rec); i++) rec[i] = i;
    // 255 bytes plus a one-byte prefix do not fit in 255 free bytes.
    f.put_count = f.get_count = 0x10;
    KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 1, 1), 1u);
    u8 one;
    KT_EXPECT_EQ(t, __kfifo_out_r(&f, &one, 1, 1), 1u);
    f.put_count = f.get_count + 1;  // one byte in use: 255 free
    KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 255, 1), 0u);
    f.put_count = f.get_count;  // 256 free
    KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 255, 1), 255u);
    KT_EXPECT_EQ(t, __kfifo_len_r(&f, 1), 255u);
    __kfifo_skip_r(&f, 1);
    KT_EXPECT(t, kfifo_is_empty(&f));

    // A 30-byte record read into 10 bytes: 10 copied, the record gone.
    KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 30, 2), 30u);
    KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec + 100, 3, 2), 3u);
    u8 out[10];
    KT_EXPECT_EQ(t, __kfifo_out_peek_r(&f, out, 10, 2), 10u);
    KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 10, 2), 10u);
    KT_EXPECT(t, !memcmp(out, rec, 10));
    KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 10, 2), 3u);
    KT_EXPECT(t, !memcmp(out, rec + 100, 3));
    KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 10, 2), 0u);
    KT_EXPECT_EQ(t, __kfifo_max_r(70000, 2), 65535u);
    KT_EXPECT_EQ(t, __kfifo_max_r(300, 1), 255u);

    // User copies: kernel addresses pass only while the limit allows them.
    unsigned copied = 0;
    KT_EXPECT_EQ(t, __kfifo_from_user(&f, rec, 20, &copied), 0);
    KT_EXPECT_EQ(t, copied, 20u);
    KT_EXPECT_EQ(t, __kfifo_to_user(&f, out, 10, &copied), 0);
    KT_EXPECT(t, copied == 10 && !memcmp(out, rec, 10));
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    u32 put = f.put_count;
    KT_EXPECT_EQ(t, __kfifo_from_user_r(&f, rec, 5, &copied, 1), -EFAULT);
    KT_EXPECT(t, copied == 0 && f.put_count == put);
    KT_EXPECT_EQ(t, __kfifo_to_user(&f, out, 4, &copied), -EFAULT);
    set_fs(old);
    __kfifo_free(&f);
}

// A buffer region described for DMA: split where the buffer ends, clamped
// to the free or used part, cut to the entries given.
KTEST_SUITE(kfifo_dma_prepare) {
    kfifo f;
    KT_ASSERT(t, __kfifo_alloc(&f, 8192, 1, GFP_KERNEL) == 0);
    auto* buf = static_cast<char*>(f.buffer);
    scatterlist sg[4];
    sg_init_table(sg, 4);
    f.put_count = f.get_count = 8092;
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 4, 6000), 2u);
    KT_EXPECT(t, sg_page(&sg[0]) == virt_to_page(buf + 4096) && sg[0].data_offset == 3996 && sg[0].data_len == 100);
    KT_EXPECT(t, sg_page(&sg[1]) == virt_to_page(buf) && sg[1].data_offset == 0 && sg[1].data_len == 5900);
    KT_EXPECT(t, sg_is_last(&sg[3]) && !sg_is_last(&sg[1]));
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 1, 6000), 1u);
    // Nothing in use: nothing to drain; 10 bytes in use: at most 10.
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare(&f, sg, 4, 100), 0u);
    f.put_count = f.get_count + 10;
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare(&f, sg, 4, 100), 1u);
    KT_EXPECT(t, sg[0].data_offset == 3996 && sg[0].data_len == 10);
    // Records: the region follows the prefix; one that does not fit gives 0.
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 4, 8, 2), 1u);
    KT_EXPECT(t, sg[0].data_offset == 3998 && sg[0].data_len == 8);
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 4, 9, 2), 0u);
    f.put_count = f.get_count;
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&f, sg, 4, 8191, 2), 0u);
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&f, sg, 4, 8190, 2), 2u);
    KT_EXPECT(t, sg[0].data_offset == 3998 && sg[0].data_len == 98 && sg[1].data_len == 8092);
    __kfifo_free(&f);
}

// An element copy that faults partway keeps the whole elements before the
// fault, in both directions, and reports the bytes of those elements.
KTEST_SUITE(kfifo_user_fault) {
    using namespace user_pair;
    user_pair_scope pair;
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    kfifo f;
    KT_ASSERT(t, __kfifo_alloc(&f, 8, 4, GFP_KERNEL) == 0);
    // Each copy wraps at the buffer's end and faults in its second part.
    f.put_count = f.get_count = 6;
    for (u32 i = 0; i < 16; i++) user_page[PAGE - 16 + i] = u8(i + 1);
    unsigned copied = 0;
    // Five elements from 14 bytes before the invalid page: three whole ones.
    KT_EXPECT_EQ(t, __kfifo_from_user(&f, user(PAGE - 14), 20, &copied), -EFAULT);
    KT_EXPECT_EQ(t, copied, 12u);
    KT_EXPECT_EQ(t, f.put_count - f.get_count, 3u);
    u32 words[3];
    KT_EXPECT_EQ(t, __kfifo_out_peek(&f, words, 3), 3u);
    KT_EXPECT_EQ(t, memcmp(words, &user_page[PAGE - 14], 12), 0);
    // Out to 10 bytes before it: two whole elements leave the FIFO.
    KT_EXPECT_EQ(t, __kfifo_to_user(&f, user(PAGE - 10), 12, &copied), -EFAULT);
    KT_EXPECT_EQ(t, copied, 8u);
    KT_EXPECT_EQ(t, f.put_count - f.get_count, 1u);
    KT_EXPECT_EQ(t, memcmp(&user_page[PAGE - 10], words, 8), 0);
    __kfifo_free(&f);
    set_fs(old);
}
