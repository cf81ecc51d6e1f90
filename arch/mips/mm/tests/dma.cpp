// DMA directions: which cache maintenance each map, sync and unmap does.
#include <asm/cacheflush.h>
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <ulvek/gfp.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>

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
        {DMA_FROM_DEVICE, lines, 0, 1},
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

// Coherent buffers: whole blocks, zeroed, written back, reached through
// the uncached window at the block's bus address.
KTEST_SUITE(dma_coherent_buffers) {
    dma_addr_t bus = 0;
    cache_op_counts before = cache_ops;
    auto* p = static_cast<u8*>(dma_alloc_coherent(nullptr, 5000, &bus, GFP_KERNEL));
    KT_ASSERT(t, p != nullptr);
    KT_EXPECT(t, reinterpret_cast<unsigned long>(p) >= 0xff400000 && reinterpret_cast<unsigned long>(p) < 0xff800000);
    KT_EXPECT_EQ(t, bus & (2 * PAGE_SIZE - 1), 0u);  // an order-1 block
    KT_EXPECT(t, cache_ops.dcache_lines + cache_ops.dcache_all > before.dcache_lines + before.dcache_all);
    bool zero = true;
    for (unsigned i = 0; i < 5000; ++i) zero &= p[i] == 0;
    KT_EXPECT(t, zero);
    // The uncached view and the direct map show the same memory.
    p[4999] = 0x5a;
    KT_EXPECT_EQ(t, *static_cast<volatile u8*>(phys_to_virt(bus + 4999)), 0x5a);
    dma_free_coherent(nullptr, 5000, p, bus);
    void* q = dma_alloc_noncoherent(nullptr, 100, &bus, GFP_KERNEL);
    KT_ASSERT(t, q != nullptr);
    KT_EXPECT_EQ(t, bus, static_cast<dma_addr_t>(virt_to_phys(q)));
    dma_free_noncoherent(nullptr, 100, q, bus);
}

// Scatter lists: every entry mapped with its bus address; from-device lists
// are written back at map and invalidated at unmap and the read-ahead buffer emptied per entry.
KTEST_SUITE(dma_scatter_lists) {
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], virt_to_page(dma_buf), 128, 64);
    sg_set_page(&sg[1], virt_to_page(dma_buf + PAGE_SIZE), 64, 200);
    cache_op_counts before = cache_ops;
    KT_EXPECT_EQ(t, dma_map_sg(nullptr, sg, 2, DMA_FROM_DEVICE), 2);
    KT_EXPECT_EQ(t, cache_ops.dcache_lines - before.dcache_lines, 2u + 2u);
    KT_EXPECT_EQ(t, cache_ops.dcache_inv_lines, before.dcache_inv_lines);
    KT_EXPECT_EQ(t, sg[1].bus_addr, static_cast<u32>(virt_to_phys(dma_buf + PAGE_SIZE + 200)));
    cache_op_counts mapped = cache_ops;
    dma_unmap_sg(nullptr, sg, 2, DMA_FROM_DEVICE);
    KT_EXPECT_EQ(t, cache_ops.dcache_inv_lines - mapped.dcache_inv_lines, 4u);
    KT_EXPECT_EQ(t, cache_ops.prefetch_inv - mapped.prefetch_inv, 2u);
    // To the device: written back at map time, untouched at unmap time.
    before = cache_ops;
    dma_addr_t bus = dma_map_page(nullptr, virt_to_page(dma_buf), 40, 100, DMA_TO_DEVICE);
    KT_EXPECT_EQ(t, bus, static_cast<dma_addr_t>(virt_to_phys(dma_buf + 40)));
    KT_EXPECT_EQ(t, cache_ops.dcache_lines - before.dcache_lines, 3u);
    mapped = cache_ops;
    dma_unmap_page(nullptr, bus, 100, DMA_TO_DEVICE);
    KT_EXPECT_EQ(t, cache_ops.dcache_lines, mapped.dcache_lines);
    KT_EXPECT_EQ(t, cache_ops.prefetch_inv, mapped.prefetch_inv);
}
