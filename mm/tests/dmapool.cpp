// DMA pools: block sizes and boundaries, reuse, bad frees, the "pools"
// text and destruction with blocks still out.
#include <ulvek/device.h>
#include <ulvek/dmapool.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

device* pool_device() {
    static device dev;
    static bool ready;
    if (!ready) {
        device_initialize(&dev);
        ignore_result(dev_set_name(&dev, "ktpool"));
        // Attribute files need the device's directory.
        ignore_result(device_add(&dev));
        ready = true;
    }
    return &dev;
}

// Blocks handed out until the pool takes a second coherent page.
unsigned blocks_in_first_page(dma_pool* pool, dma_addr_t* offsets, unsigned max) {
    dma_addr_t first = 0;
    unsigned n = 0;
    for (; n < max; ++n) {
        dma_addr_t dma;
        if (!dma_pool_alloc(pool, GFP_KERNEL, &dma)) break;
        if (n == 0) first = dma;
        if (dma - first >= 4096) break;
        offsets[n] = dma - first;
    }
    return n;
}

}  // namespace

KTEST_SUITE(dma_pool_geometry) {
    device* dev = pool_device();
    // Refused parameters.
    KT_EXPECT(t, dma_pool_create("bad", dev, 8, 3, 0) == nullptr);
    KT_EXPECT(t, dma_pool_create("bad", dev, 0, 4, 0) == nullptr);
    KT_EXPECT(t, dma_pool_create("bad", dev, 64, 4, 32) == nullptr);
    KT_EXPECT(t, dma_pool_create("bad", dev, 64, 4, 96) == nullptr);
    // Size 6 aligned to 4: 8-byte blocks, 511 per page (the last never chained).
    static dma_addr_t offsets[600];
    dma_pool* small = dma_pool_create("small", dev, 6, 4, 0);
    KT_ASSERT(t, small != nullptr);
    KT_EXPECT_EQ(t, blocks_in_first_page(small, offsets, 600), 511u);
    KT_EXPECT_EQ(t, offsets[510], 4080u);
    // Size 64, boundary 256: three blocks per 256-byte window.
    dma_pool* bounded = dma_pool_create("bounded", dev, 64, 0, 256);
    KT_ASSERT(t, bounded != nullptr);
    KT_EXPECT_EQ(t, blocks_in_first_page(bounded, offsets, 100), 48u);
    const dma_addr_t expected[] = {0, 64, 128, 256, 320, 384, 512};
    for (unsigned i = 0; i < 7; ++i) KT_EXPECT_EQ(t, offsets[i], expected[i]);
    // The "pools" text: newest first, blocks in use, blocks counted as pages
    // times allocation over size (boundary gaps included), size, pages.
    char text[4096];
    long n = dev_attr_pools_show_for_tests(dev, text);
    KT_EXPECT(t, n > 0);
    KT_EXPECT_EQ(t, strncmp(text, "poolinfo - 0.1\nbounded            49  128   64  2\nsmall             512 1024    8  2\n", static_cast<size_t>(n)), 0);
    // The device's "pools" file says the same, and goes with its last pool.
    kernel_ds_scope ds;
    sysfs_files sys("/kt-pool-sys");
    KT_ASSERT(t, sys.mounted());
    static char file[4096];
    KT_EXPECT_EQ(t, sys.read("devices/ktpool/pools", file, sizeof(file)), n);
    KT_EXPECT_EQ(t, memcmp(file, text, static_cast<size_t>(n)), 0);
    dma_pool_destroy(bounded);
    KT_EXPECT(t, sys.read("devices/ktpool/pools", file, sizeof(file)) > 0);
    dma_pool_destroy(small);
    KT_EXPECT_EQ(t, sys.read("devices/ktpool/pools", file, sizeof(file)), -ENOENT);
}

KTEST_SUITE(dma_pool_reuse_and_errors) {
    device* dev = pool_device();
    dma_pool* pool = dma_pool_create("big", dev, 5000, 8, 0);
    KT_ASSERT(t, pool != nullptr);
    dma_addr_t a, b;
    void* va = dma_pool_alloc(pool, GFP_KERNEL, &a);
    void* vb = dma_pool_alloc(pool, GFP_KERNEL, &b);
    KT_ASSERT(t, va && vb);
    KT_EXPECT(t, a != b);  // one 5000-byte block per allocation
    dma_pool_free(pool, va, a);
    dma_addr_t c;
    void* vc = dma_pool_alloc(pool, GFP_KERNEL, &c);
    KT_EXPECT(t, vc == va && c == a);  // a freed block is reused first
    dma_pool_free(pool, nullptr, 0x1000);  // in no page: logged, nothing changes
    dma_addr_t d;
    KT_EXPECT(t, dma_pool_alloc(pool, GFP_KERNEL, &d) != nullptr);
    KT_EXPECT(t, d != a && d != b);
    KT_EXPECT_EQ(t, log_count("dma_pool_free big, "), 1);
    // Destroying with blocks out logs each busy page and keeps its memory.
    dma_pool_destroy(pool);
    KT_EXPECT_EQ(t, log_count("dma_pool_destroy big, "), 3);

    // A pool of no device: no "pools" file, reports go to the kernel log.
    dma_pool* bare = dma_pool_create("ktbare", nullptr, 64, 8, 0);
    KT_ASSERT(t, bare != nullptr);
    dma_addr_t e;
    void* ve = dma_pool_alloc(bare, GFP_KERNEL, &e);
    KT_EXPECT(t, ve != nullptr);
    dma_pool_free(bare, nullptr, 0x1000);
    KT_EXPECT_EQ(t, log_count("dma_pool_free ktbare, "), 1);
    dma_pool_free(bare, ve, e);
    dma_pool_destroy(bare);
}
