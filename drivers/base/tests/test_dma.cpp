// Coherent pools and managed DMA buffers with a test device: pages handed out
// from the pool, exclusive pools failing instead of falling back, and managed
// buffers and pools released with the device's resources, and pool buffers
// mapped to user space.
#include <asm/page.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/device.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/gfp.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>

#include "mm/tests/vm_fixture.h"

namespace {

device* make_dma_dev() {
    auto* d = static_cast<device*>(kzalloc(sizeof(device), gfp_kernel));
    if (!d) return nullptr;
    device_initialize(d);
    d->release = [](device* x) { kfree(x); };
    if (dev_set_name(d, "kt-dma") || device_add(d)) {
        put_device(d);
        return nullptr;
    }
    return d;
}

// Two pages of RAM standing in for device memory, reserved as memory set
// aside for a device is (normal RAM is never remapped uncached).
struct backing {
    page* pages = alloc_pages(gfp_kernel, 1);
    backing() {
        if (pages)
            for (int i = 0; i < 2; i++) SetPageFlag(pages + i, PG_reserved);
    }
    ~backing() {
        if (!pages) return;
        for (int i = 0; i < 2; i++) ClearPageFlag(pages + i, PG_reserved);
        __free_pages(pages, 1);
    }
    phys_addr_t phys() const { return static_cast<phys_addr_t>(page_to_pfn(pages)) << PAGE_SHIFT; }
};

constexpr dma_addr_t BUS = 0x40000000;

}  // namespace

KTEST_SUITE(dma_coherent_pool) {
    device* dev = make_dma_dev();
    backing mem;
    KT_ASSERT(t, dev && mem.pages);
    // The flags decide the answer; a second pool is refused.
    KT_EXPECT_EQ(t, dma_declare_coherent_memory(dev, mem.phys(), BUS, 8192, DMA_MEMORY_INCLUDES_CHILDREN), 0);
    KT_EXPECT_EQ(t, dma_declare_coherent_memory(dev, mem.phys(), BUS, 0, DMA_MEMORY_MAP), 0);
    KT_EXPECT_EQ(t, dma_declare_coherent_memory(dev, mem.phys(), BUS, 8192, DMA_MEMORY_IO), DMA_MEMORY_IO);
    dma_release_declared_memory(dev);
    KT_ASSERT(t, dma_declare_coherent_memory(dev, mem.phys(), BUS, 8192,
                                             DMA_MEMORY_MAP | DMA_MEMORY_IO | DMA_MEMORY_EXCLUSIVE) == DMA_MEMORY_MAP);
    void* first_pool = dev->dma_mem;
    KT_EXPECT_EQ(t, dma_declare_coherent_memory(dev, mem.phys(), BUS, 8192, DMA_MEMORY_MAP), 0);
    KT_EXPECT(t, dev->dma_mem == first_pool);

    // 4097 bytes take both pages; an exclusive pool then fails the device.
    dma_addr_t h = 0;
    void* a = dma_alloc_coherent(dev, 4097, &h, gfp_kernel);
    KT_ASSERT(t, a);
    KT_EXPECT_EQ(t, h, BUS);
    static_cast<u8*>(a)[4096] = 0x5a;
    dma_addr_t h2;
    KT_EXPECT(t, dma_alloc_coherent(dev, 1, &h2, gfp_kernel) == nullptr);
    void* out;
    KT_EXPECT_EQ(t, dma_alloc_from_coherent(dev, 1, &h2, &out), 1);
    KT_EXPECT(t, out == nullptr);
    KT_EXPECT_EQ(t, dma_release_from_coherent(dev, 0, static_cast<u8*>(a) + 8192), 0);  // just past the pool
    dma_free_coherent(dev, 4097, a, h);
    // Reserved pages are never handed out.
    void* taken = dma_mark_declared_memory_occupied(dev, BUS + 4096, 100);
    KT_EXPECT(t, !IS_ERR(taken) && taken == static_cast<u8*>(a) + 4096);
    void* b = dma_alloc_coherent(dev, 4096, &h, gfp_kernel);
    KT_EXPECT(t, b == a && h == BUS);
    KT_EXPECT(t, dma_alloc_coherent(dev, 4096, &h2, gfp_kernel) == nullptr);
    dma_free_coherent(dev, 4096, b, h);
    dma_release_declared_memory(dev);

    // A non-exclusive pool that cannot serve sends the caller to its own allocator.
    KT_ASSERT(t, dma_declare_coherent_memory(dev, mem.phys(), BUS, 4095, DMA_MEMORY_MAP) == DMA_MEMORY_MAP);
    KT_EXPECT_EQ(t, dma_alloc_from_coherent(dev, 1, &h2, &out), 0);
    void* c = dma_alloc_coherent(dev, 64, &h2, gfp_kernel);
    KT_EXPECT(t, c && h2 != BUS);
    dma_free_coherent(dev, 64, c, h2);
    dma_release_declared_memory(dev);
    device_unregister(dev);
}

KTEST_SUITE(dma_managed) {
    device* dev = make_dma_dev();
    backing mem;
    KT_ASSERT(t, dev && mem.pages);
    KT_ASSERT(t, dmam_declare_coherent_memory(dev, mem.phys(), BUS, 8192, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE) ==
                     DMA_MEMORY_MAP);
    dma_addr_t h;
    void* a = dmam_alloc_coherent(dev, 4096, &h, gfp_kernel);
    void* b = dmam_alloc_coherent(dev, 4096, &h, gfp_kernel);
    KT_ASSERT(t, a && b);
    dmam_free_coherent(dev, 4096, b, h);  // freed at once, and not again below
    void* n = dmam_alloc_noncoherent(dev, 100, &h, gfp_kernel);
    KT_EXPECT(t, n != nullptr);
    // The driver lets go: the buffers, then the pool.
    KT_EXPECT_EQ(t, devres_release_all(dev), 3);
    KT_EXPECT(t, dev->dma_mem == nullptr);
    device_unregister(dev);
}

namespace {

device* mmap_dev;
void* mmap_buf;
size_t mmap_size;

int pool_buffer_mmap(file*, void* area) { return dma_common_mmap(mmap_dev, area, mmap_buf, 0, mmap_size); }

constexpr file_operations pool_buffer_fops = {.mmap = pool_buffer_mmap};

}  // namespace

// A pool buffer mapped to user space: uncached, shared both ways, from the
// area's page offset; an area reaching past the buffer's whole pages gives ENXIO.
KTEST_SUITE(dma_pool_mmap) {
    using namespace vm_test;
    device* dev = make_dma_dev();
    backing mem;
    KT_ASSERT(t, dev && mem.pages);
    KT_ASSERT(t, dma_declare_coherent_memory(dev, mem.phys(), BUS, 8192, DMA_MEMORY_MAP) == DMA_MEMORY_MAP);
    dma_addr_t h = 0;
    auto* buf = static_cast<u8*>(dma_alloc_coherent(dev, 8192, &h, gfp_kernel));
    KT_ASSERT(t, buf);
    mmap_dev = dev;
    mmap_buf = buf;
    mmap_size = 8192;
    file* f = anon_inode_getfile("ktdmabuf", &pool_buffer_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        buf[PAGE_SIZE + 4] = 0x77;
        unsigned long a = vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, PAGE_SIZE);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        u32 v = 0;
        KT_EXPECT(t, get_u32(a + 4, &v) && (v & 0xff) == 0x77);
        KT_EXPECT(t, put_u32(a + 8, 0xc0ffee));
        KT_EXPECT_EQ(t, *reinterpret_cast<u32*>(buf + PAGE_SIZE + 8), 0xc0ffeeu);
        vm_area_struct* area = find_vma(us.mm, a);
        KT_ASSERT(t, area);
        KT_EXPECT_EQ(t, area->page_prot & _CACHE_MASK, _CACHE_UNCACHED);
        KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
        KT_EXPECT_EQ(t, static_cast<long>(vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, PAGE_SIZE)), -ENXIO);
        // A pool buffer shorter than a page has no whole page to map: the
        // rest of its page was not cleared for it.
        mmap_size = 100;
        KT_EXPECT_EQ(t, static_cast<long>(vm_mmap(f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0)), -ENXIO);
    }
    ignore_result(filp_close(f, nullptr));
    dma_free_coherent(dev, 8192, buf, h);
    dma_release_declared_memory(dev);
    device_unregister(dev);
}
