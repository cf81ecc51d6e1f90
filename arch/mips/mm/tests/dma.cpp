// DMA directions: which cache maintenance each map, sync and unmap does.
#include <asm/cacheflush.h>
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <ulvek/ktest.h>

namespace {
alignas(PAGE_SIZE) constinit u8 dma_buf[2 * PAGE_SIZE] = {};
}

KTEST_SUITE(dma_directions) {
    const u32 lines = 3;  // bytes 40-139 touch three 64-byte lines
    u8* p = dma_buf + 40;
    struct {
        dma_data_direction dir;
        u32 wback_map, inv_map, prefetch_unmap;
    } cases[] = {
        {DMA_TO_DEVICE, lines, 0, 0},
        {DMA_FROM_DEVICE, 0, lines, 1},
        {DMA_BIDIRECTIONAL, lines, 0, 1},
    };
    for (const auto& c : cases) {
        cache_op_counts before = cache_ops;
        dma_addr_t bus = mips_dma_map_single(nullptr, p, 100, c.dir);
        KT_EXPECT_EQ(t, bus, static_cast<dma_addr_t>(reinterpret_cast<unsigned long>(p) - 0x80000000u));
        KT_EXPECT_EQ(t, cache_ops.dcache_lines - before.dcache_lines, c.wback_map);
        KT_EXPECT_EQ(t, cache_ops.dcache_inv_lines - before.dcache_inv_lines, c.inv_map);
        cache_op_counts mapped = cache_ops;
        mips_dma_unmap_single(nullptr, bus, 100, c.dir);
        // Unmapping touches no lines: only the read-ahead buffer, and only
        // when the device may have written.
        KT_EXPECT_EQ(t, cache_ops.dcache_lines, mapped.dcache_lines);
        KT_EXPECT_EQ(t, cache_ops.dcache_inv_lines, mapped.dcache_inv_lines);
        KT_EXPECT_EQ(t, cache_ops.prefetch_inv - mapped.prefetch_inv, c.prefetch_unmap);
        // A sync for the device repeats the map's step on the same lines.
        mips_dma_sync_single_for_device(nullptr, bus, 100, c.dir);
        KT_EXPECT_EQ(t, cache_ops.dcache_lines - mapped.dcache_lines, c.wback_map);
        KT_EXPECT_EQ(t, cache_ops.dcache_inv_lines - mapped.dcache_inv_lines, c.inv_map);
    }
    // A buffer as large as the data cache goes by index over the whole cache.
    cache_op_counts before = cache_ops;
    dma_cache_sync(nullptr, dma_buf, dcache_size, DMA_TO_DEVICE);
    KT_EXPECT_EQ(t, cache_ops.dcache_all, before.dcache_all + 1);
    KT_EXPECT_EQ(t, cache_ops.dcache_lines, before.dcache_lines);

    KT_EXPECT(t, !mips_dma_supported(nullptr, 0xfffffe));
    KT_EXPECT(t, mips_dma_supported(nullptr, 0xffffff));
}

// The instruction-range flush switches to the whole cache above its size;
// the data half at the data cache's size.
KTEST_SUITE(cache_range_thresholds) {
    const unsigned long base = 0x80100000;
    struct {
        unsigned long size;
        u32 icache_all, dcache_all;
    } cases[] = {
        {icache_size, 0, icache_size >= dcache_size ? 1u : 0u},
        {icache_size + 1, 1, 1},
        {dcache_size - 1, dcache_size - 1 > icache_size ? 1u : 0u, 0},
    };
    for (const auto& c : cases) {
        cache_op_counts before = cache_ops;
        local_flush_icache_range(base, base + c.size);
        KT_EXPECT_EQ(t, cache_ops.icache_all - before.icache_all, c.icache_all);
        KT_EXPECT_EQ(t, cache_ops.dcache_all - before.dcache_all, c.dcache_all);
        if (!c.icache_all) KT_EXPECT_EQ(t, cache_ops.icache_lines - before.icache_lines, (c.size + 63) / 64);
    }
}
