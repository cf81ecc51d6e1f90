// The I/O vector iterator over kernel, page and user segments: the walk and
// where it leaves the iterator, short copies at user faults, the queries,
// zeroing, checksumming copies and the page routines.
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "arch/mips/lib/tests/user-pair.h"

namespace {

alignas(4096) constinit u8 io_pages[3][4096] = {};
constinit u8 src[256] = {}, dst[256] = {};

u8 pattern(u32 i) { return u8(i * 13 + 5); }

void fill_src() {
    for (u32 i = 0; i < sizeof(src); i++) src[i] = pattern(i);
}

}  // namespace

// Empty segments are passed over, a segment finished exactly is left, and
// a partial one keeps its skip.
KTEST_SUITE(iov_iter_walk) {
    fill_src();
    u8 a[5], b[7], c[10];
    kvec v[] = {{nullptr, 0}, {a, 5}, {nullptr, 0}, {b, 7}, {c, 10}};
    iov_iter it;
    iov_iter_kvec(&it, READ | ITER_KVEC, v, 5, 22);
    KT_EXPECT_EQ(t, copy_to_iter(src, 12, &it), 12u);
    KT_EXPECT(t, it.kvec == &v[4] && it.skip == 0 && it.segs_left == 1 && it.bytes_left == 10);
    KT_EXPECT(t, memcmp(a, src, 5) == 0 && memcmp(b, src + 5, 7) == 0);
    KT_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 10u);

    iov_iter_advance(&it, 3);
    KT_EXPECT_EQ(t, copy_to_iter(src, 3, &it), 3u);
    KT_EXPECT(t, it.kvec == &v[4] && it.skip == 6 && it.bytes_left == 4);
    KT_EXPECT_EQ(t, memcmp(c + 3, src, 3), 0);
    // More than is left: clamped.
    KT_EXPECT_EQ(t, copy_from_iter(dst, 100, &it), 4u);
    KT_EXPECT(t, it.bytes_left == 0 && it.segs_left == 0);
    KT_EXPECT_EQ(t, copy_from_iter(dst, 100, &it), 0u);

    // The queries do not move the iterator.
    iov_iter_kvec(&it, WRITE | ITER_KVEC, v, 5, 22);
    iov_iter_advance(&it, 2);
    KT_EXPECT_EQ(t, iov_iter_single_seg_count(&it), 3u);
    u32 align = iov_iter_alignment(&it);
    KT_EXPECT_EQ(t, align, (reinterpret_cast<u32>(a) + 2) | 3 | reinterpret_cast<u32>(b) | 7 |
                               reinterpret_cast<u32>(c) | 10);
    KT_EXPECT(t, it.skip == 2 && it.bytes_left == 20);

    // With the kernel's address limit, user segments are kernel ones.
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    iovec iv[] = {{a, 5}};
    iov_iter_init(&it, WRITE, iv, 1, 5);
    KT_EXPECT_EQ(t, it.mode, u32(WRITE | ITER_KVEC));
    set_fs(USER_DS);
    iov_iter_init(&it, WRITE, iv, 1, 5);
    KT_EXPECT_EQ(t, it.mode, u32(WRITE));
    set_fs(old);

    // A duplicate owns its segments from the current one on.
    iov_iter_kvec(&it, READ | ITER_KVEC, v, 5, 22);
    iov_iter_advance(&it, 6);
    iov_iter dup;
    const void* segs = dup_iter(&dup, &it, GFP_KERNEL);
    KT_ASSERT(t, segs != nullptr);
    KT_EXPECT(t, dup.segs_left == 2 && dup.skip == 1 && memcmp(segs, &v[3], 2 * sizeof(kvec)) == 0);
    kfree(segs);
}

// Page segments: copies, zeroing, the page count and pieces crossing
// segments.
KTEST_SUITE(iov_iter_pages) {
    fill_src();
    memset(io_pages, 0xEE, sizeof(io_pages));
    bio_segment bv[] = {{virt_to_page(io_pages[0]), 10, 4090},
                        {virt_to_page(io_pages[1]), 0, 0},
                        {virt_to_page(io_pages[2]), 100, 5}};
    iov_iter it;
    iov_iter_bvec(&it, READ | ITER_BVEC, bv, 3, 110);
    // One page per piece; the empty segment is no piece.
    KT_EXPECT_EQ(t, iov_iter_npages(&it, 16), 2);
    KT_EXPECT_EQ(t, iov_iter_npages(&it, 1), 1);
    KT_EXPECT_EQ(t, iov_iter_alignment(&it), u32(4090 | 10 | 0 | 5 | 100));
    KT_EXPECT_EQ(t, copy_to_iter(src, 30, &it), 30u);
    KT_EXPECT_EQ(t, memcmp(&io_pages[0][4090], src, 10), 0);  // runs on into the next frame
    KT_EXPECT_EQ(t, memcmp(&io_pages[2][5], src + 10, 20), 0);
    KT_EXPECT(t, it.bvec == &bv[2] && it.skip == 20);
    KT_EXPECT_EQ(t, iov_iter_zero(5, &it), 5u);
    KT_EXPECT(t, io_pages[2][25] == 0 && io_pages[2][29] == 0 && io_pages[2][30] == 0xEE);

    // From a page at an offset into the iterator and back.
    memcpy(&io_pages[1][100], src, 50);
    KT_EXPECT_EQ(t, copy_page_to_iter(virt_to_page(io_pages[1]), 100, 50, &it), 50u);
    KT_EXPECT_EQ(t, memcmp(&io_pages[2][30], src, 50), 0);
    iov_iter_bvec(&it, WRITE | ITER_BVEC, bv, 3, 110);
    memset(dst, 0, sizeof(dst));
    KT_EXPECT_EQ(t, copy_page_from_iter(virt_to_page(io_pages[1]), 200, 110, &it), 110u);
    KT_EXPECT_EQ(t, memcmp(&io_pages[1][200], &io_pages[0][4090], 10), 0);
    KT_EXPECT_EQ(t, memcmp(&io_pages[1][210], &io_pages[2][5], 100), 0);
    memzero_page(virt_to_page(io_pages[1]), 200, 3);
    memcpy_from_page(dst, virt_to_page(io_pages[1]), 199, 5);
    KT_EXPECT(t, dst[1] == 0 && dst[3] == 0 && dst[4] == io_pages[0][4093]);

    // Pinning the next piece: a page segment gives its page with one more
    // reference and the rest of its segment; kernel segments cannot be.
    iov_iter_bvec(&it, READ | ITER_BVEC, bv, 3, 110);
    iov_iter_advance(&it, 4);
    page* got[2] = {};
    size_t start = 0;
    const int refs = atomic_read(&bv[0].page->_count);
    KT_EXPECT_EQ(t, iov_iter_get_pages(&it, got, 100, 2, &start), 6l);
    KT_EXPECT(t, got[0] == bv[0].page && start == 4094 && atomic_read(&bv[0].page->_count) == refs + 1);
    put_page_testzero(bv[0].page);
    page** array = nullptr;
    KT_EXPECT_EQ(t, iov_iter_get_pages_alloc(&it, &array, 3, &start), 3l);
    KT_EXPECT(t, array && array[0] == bv[0].page && start == 4094);
    if (array) {
        put_page_testzero(array[0]);
        kvfree(array);
    }
    KT_EXPECT_EQ(t, it.bytes_left, 106u);  // neither moves the iterator
    kvec kv[] = {{dst, 8}};
    iov_iter_kvec(&it, READ | ITER_KVEC, kv, 1, 8);
    KT_EXPECT_EQ(t, iov_iter_get_pages(&it, got, 8, 1, &start), -EFAULT);
    KT_EXPECT_EQ(t, iov_iter_get_pages_alloc(&it, &array, 8, &start), -EFAULT);
}

// Copies that compute a checksum on the way: pieces of odd lengths fold to
// the checksum of the bytes in one piece.
KTEST_SUITE(iov_iter_checksum) {
    fill_src();
    u8 a[3], b[8], c[1], d[40];
    kvec v[] = {{a, 3}, {b, 8}, {c, 1}, {d, 40}};
    for (u32 n : values<u32>(1, 3, 4, 11, 12, 52)) {
        iov_iter it;
        iov_iter_kvec(&it, READ | ITER_KVEC, v, 4, 52);
        __wsum sum = 0x1234;
        KT_EXPECT_EQ(t, csum_and_copy_to_iter(src, n, &sum, &it), n);
        KT_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(src, n, 0x1234)));
        iov_iter_kvec(&it, WRITE | ITER_KVEC, v, 4, 52);
        memset(dst, 0, sizeof(dst));
        sum = 0;
        KT_EXPECT_EQ(t, csum_and_copy_from_iter(dst, n, &sum, &it), n);
        KT_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(src, n, 0)));
        KT_EXPECT_EQ(t, memcmp(dst, src, n), 0);
    }
}

// User segments through the user-copy routines: a fault ends the copy
// short and the iterator stops exactly there.
KTEST_SUITE(iov_iter_user) {
    using namespace user_pair;
    fill_src();
    user_pair_scope pair;
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    // Ten bytes, then a segment whose third byte is in the invalid page.
    iovec iv[] = {{user(100), 10}, {user(PAGE - 2), 50}};
    iov_iter it;
    iov_iter_init(&it, READ, iv, 2, 60);
    KT_EXPECT_EQ(t, it.mode, u32(READ));
    KT_EXPECT_EQ(t, iov_iter_npages(&it, 8), 3);  // one page, then two
    KT_EXPECT_EQ(t, copy_to_iter(src, 60, &it), 12u);
    KT_EXPECT(t, it.iov == &iv[1] && it.skip == 2 && it.bytes_left == 48 && it.segs_left == 1);
    KT_EXPECT(t, memcmp(user_page + 100, src, 10) == 0 && user_page[PAGE - 1] == src[11]);

    iov_iter_init(&it, WRITE, iv, 2, 60);
    memset(dst, 0, sizeof(dst));
    KT_EXPECT_EQ(t, copy_from_iter(dst, 60, &it), 12u);
    KT_EXPECT_EQ(t, memcmp(dst, src, 12), 0);
    KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 60), -EFAULT);
    iov_iter_init(&it, WRITE, iv, 2, 60);
    KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 60), 0);
    // Empty segments in front: the fault-in and the segment count are
    // those of the bytes the copy reads first.
    iovec gap[] = {{user(100), 0}, {user(PAGE), 4}};
    iov_iter gap_it;
    iov_iter_init(&gap_it, WRITE, gap, 2, 4);
    KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&gap_it, 4), -EFAULT);
    KT_EXPECT_EQ(t, iov_iter_single_seg_count(&gap_it), 4u);
    memset(user_page + 100, 0x77, 10);
    KT_EXPECT_EQ(t, iov_iter_zero(60, &it), 12u);
    KT_EXPECT(t, user_page[100] == 0 && user_page[109] == 0 && user_page[PAGE - 1] == 0);

    // The in-atomic copy into a page does not advance the iterator.
    iov_iter_init(&it, WRITE, iv, 2, 60);
    memcpy(user_page + 100, src, 10);
    memcpy(user_page + PAGE - 2, src + 10, 2);
    memset(io_pages[0], 0, 64);
    KT_EXPECT_EQ(t, iov_iter_copy_from_user_atomic(virt_to_page(io_pages[0]), &it, 4, 60), 12u);
    KT_EXPECT(t, it.bytes_left == 60 && memcmp(io_pages[0] + 4, src, 12) == 0);

    // A checksumming copy counts a faulting piece as not copied at all,
    // and a piece past the address limit likewise.
    iov_iter_init(&it, READ, iv, 2, 60);
    __wsum sum = 0;
    KT_EXPECT_EQ(t, csum_and_copy_to_iter(src, 60, &sum, &it), 10u);
    KT_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(src, 10, 0)));
    iovec kern[] = {{dst, 8}};
    iov_iter_init(&it, READ, kern, 1, 8);
    sum = 0;
    KT_EXPECT_EQ(t, csum_and_copy_to_iter(src, 8, &sum, &it), 0u);
    set_fs(old);
}
