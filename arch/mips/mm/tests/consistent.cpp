// The DMA-coherent window: first-fit placement, release, and the uncached
// view of the buffer's pages.
#include <asm/cacheflush.h>
#include <asm/dma-coherent.h>
#include <asm/pgtable.h>
#include <ulvek/gfp.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

namespace {
alignas(PAGE_SIZE) constinit u8 buffers[8 * PAGE_SIZE] = {};
u8* buf(unsigned page) { return buffers + page * PAGE_SIZE; }
unsigned long addr(void* p) { return reinterpret_cast<unsigned long>(p); }
}  // namespace

KTEST_SUITE(coherent_window) {
    void *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    KT_ASSERT(t, brcm_map_coherent(0, buf(0), 2 * PAGE_SIZE, &a, GFP_KERNEL) == 0);
    KT_ASSERT(t, brcm_map_coherent(0, buf(2), 2 * PAGE_SIZE, &b, GFP_KERNEL) == 0);
    // Drivers that started at boot (the SATA ports) hold the window's first
    // pages: the test's regions start where theirs end.
    const unsigned long base = addr(a);
    KT_EXPECT(t, base >= CONSISTENT_BASE && base < CONSISTENT_END && !(base & (PAGE_SIZE - 1)));
    KT_EXPECT_EQ(t, addr(b), base + 2 * PAGE_SIZE);

    // The window shows the buffer's pages, uncached. As a driver would, the
    // cached writes are written back before the uncached view is used, and
    // the cached alias is invalidated before it reads what went around it.
    memset(buf(2), 0, 2 * PAGE_SIZE);
    _dma_cache_wback_inv(addr(buf(2)), 2 * PAGE_SIZE);
    static_cast<volatile u32*>(b)[PAGE_SIZE / 4 + 1] = 0xc0ffee;
    _dma_cache_inv(addr(buf(3)), PAGE_SIZE);
    KT_EXPECT_EQ(t, reinterpret_cast<volatile u32*>(buf(3))[1], 0xc0ffeeu);
    const pte_t* pte = pte_offset_k(addr(b));
    KT_ASSERT(t, pte);
    KT_EXPECT_EQ(t, *pte & _CACHE_MASK, _CACHE_UNCACHED);

    // The freed gap is reused by what fits; what does not goes after.
    KT_EXPECT_EQ(t, addr(brcm_unmap_coherent(a)), addr(buf(0)));
    KT_EXPECT(t, pte_none(*pte_offset_k(addr(a))));
    KT_ASSERT(t, brcm_map_coherent(0, buf(4), PAGE_SIZE, &c, GFP_KERNEL) == 0);
    KT_ASSERT(t, brcm_map_coherent(0, buf(5), 3 * PAGE_SIZE, &d, GFP_KERNEL) == 0);
    KT_EXPECT_EQ(t, addr(c), base);
    KT_EXPECT_EQ(t, addr(d), base + 4 * PAGE_SIZE);

    // Not the start of a mapped region: refused.
    KT_EXPECT(t, brcm_unmap_coherent(static_cast<u8*>(d) + PAGE_SIZE) == nullptr);
    // Larger than the window: refused.
    void* e = nullptr;
    KT_EXPECT(t, brcm_map_coherent(0, buf(0), CONSISTENT_END - CONSISTENT_BASE, &e, GFP_KERNEL) != 0);

    void* const rest[] = {b, c, d};
    for (void* p : rest) KT_EXPECT(t, brcm_unmap_coherent(p) != nullptr);
}
