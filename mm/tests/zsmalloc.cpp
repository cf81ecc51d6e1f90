// zsmalloc: size limits, zspage shapes seen through the page count,
// objects straddling two pages, and handle reuse.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/string.h>
#include <ulvek/zsmalloc.h>

KTEST_SUITE(zsmalloc_objects) {
    zspool* pool = zs_create_pool("ktest", gfp_kernel);
    KT_ASSERT(t, pool);
    KT_EXPECT_EQ(t, zs_malloc(pool, 0), 0ul);
    KT_EXPECT_EQ(t, zs_malloc(pool, PAGE_SIZE + 1), 0ul);

    // A whole-page object fills a one-page zspage; freeing it returns it.
    unsigned long big = zs_malloc(pool, PAGE_SIZE);
    KT_ASSERT(t, big);
    KT_EXPECT_EQ(t, zs_get_total_pages(pool), 1ul);
    unsigned long big2 = zs_malloc(pool, 3265);  // shares the 4096-byte class
    KT_EXPECT_EQ(t, zs_get_total_pages(pool), 2ul);
    zs_free(pool, big2);
    zs_free(pool, big);
    KT_EXPECT_EQ(t, zs_get_total_pages(pool), 0ul);

    // 48-byte objects live in 3-page zspages; the 86th object (offset 4080)
    // straddles the first two pages.
    unsigned long h[256];
    for (int i = 0; i < 86; i++) {
        h[i] = zs_malloc(pool, 48);
        KT_ASSERT(t, h[i]);
        auto* p = static_cast<u8*>(zs_map_object(pool, h[i], ZS_MM_WO));
        memset(p, i + 1, 48);
        zs_unmap_object(pool, h[i]);
    }
    KT_EXPECT_EQ(t, zs_get_total_pages(pool), 3ul);
    bool all_ok = true;
    for (int i = 0; i < 86; i++) {
        auto* p = static_cast<u8*>(zs_map_object(pool, h[i], ZS_MM_RO));
        for (int b = 0; b < 48; b++) all_ok &= p[b] == i + 1;
        zs_unmap_object(pool, h[i]);
    }
    KT_EXPECT(t, all_ok);
    // The straddling object: its bytes are at the end of page 1 and the
    // start of page 2 of the zspage.
    page* first = pfn_to_page(h[85] >> 9);
    page* second = reinterpret_cast<page*>(first->private_);
    KT_EXPECT_EQ(t, static_cast<u8*>(page_address(first))[4095], 86);
    KT_EXPECT_EQ(t, static_cast<u8*>(page_address(second))[31], 86);
    // A read-only mapping of it writes nothing back.
    auto* p = static_cast<u8*>(zs_map_object(pool, h[85], ZS_MM_RO));
    memset(p, 0xee, 48);
    zs_unmap_object(pool, h[85]);
    KT_EXPECT_EQ(t, static_cast<u8*>(page_address(second))[0], 86);
    // A read-write one does.
    p = static_cast<u8*>(zs_map_object(pool, h[85], ZS_MM_RW));
    p[47] = 0x77;
    zs_unmap_object(pool, h[85]);
    KT_EXPECT_EQ(t, static_cast<u8*>(page_address(second))[31], 0x77);

    // Freed objects come back last-in first-out.
    zs_free(pool, h[10]);
    zs_free(pool, h[20]);
    KT_EXPECT_EQ(t, zs_malloc(pool, 40), h[20]);
    KT_EXPECT_EQ(t, zs_malloc(pool, 33), h[10]);
    // A zspage of 256 objects: the 257th opens a second one.
    for (int i = 86; i < 256; i++) h[i] = zs_malloc(pool, 48);
    KT_EXPECT_EQ(t, zs_get_total_pages(pool), 3ul);
    unsigned long extra = zs_malloc(pool, 48);
    KT_EXPECT_EQ(t, zs_get_total_pages(pool), 6ul);
    zs_free(pool, extra);
    for (int i = 0; i < 256; i++) zs_free(pool, h[i]);
    KT_EXPECT_EQ(t, zs_get_total_pages(pool), 0ul);
    zs_destroy_pool(pool);
}
