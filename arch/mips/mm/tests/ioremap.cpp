// I/O ranges mapped through page tables: reserved RAM reached uncached
// sees what the cached side wrote back and is seen by it; normal RAM,
// empty and wrapping ranges are refused; an unmapping of an address that
// was never mapped is reported and changes nothing.
#include <asm/cacheflush.h>
#include <asm/ioremap.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/vmalloc.h>

#include "tests/kernel/log-count.h"

namespace {

// Two pages, reserved or not, and two ordinary pages after them, so a
// range running past the pair meets normal RAM whatever lies beyond.
struct reserved_pair {
    page* pages = alloc_pages(gfp_kernel, 2);
    explicit reserved_pair(bool reserve) {
        if (pages && reserve)
            for (int i = 0; i < 2; i++) SetPageFlag(pages + i, PG_reserved);
    }
    ~reserved_pair() {
        if (!pages) return;
        for (int i = 0; i < 2; i++) ClearPageFlag(pages + i, PG_reserved);
        __free_pages(pages, 2);
    }
    phys_addr_t phys() const { return static_cast<phys_addr_t>(page_to_pfn(pages)) << PAGE_SHIFT; }
    u32* cached() const { return static_cast<u32*>(page_address(pages)); }
};

}  // namespace

KTEST_SUITE(ioremap_page_tables) {
    reserved_pair mem(true);
    KT_ASSERT(t, mem.pages);
    u32* c = mem.cached();
    c[0] = 0x1234abcd;
    c[1024 + 5] = 0x5a5a0001;
    flush_data_cache_page(reinterpret_cast<unsigned long>(c));
    flush_data_cache_page(reinterpret_cast<unsigned long>(c + 1024));

    // Uncached RAM is beyond the fixed window: page tables, at the offset.
    auto* u = static_cast<volatile u32*>(ioremap_nocache(mem.phys() + 4, 8188));
    KT_ASSERT(t, u);
    KT_EXPECT(t, is_vmalloc_addr(const_cast<u32*>(u)));
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(u) & ~PAGE_MASK, 4ul);
    KT_EXPECT_EQ(t, u[-1], 0x1234abcdu);
    KT_EXPECT_EQ(t, u[1024 + 4], 0x5a5a0001u);
    u[1024 + 4] = 0x0badcafe;
    flush_data_cache_page(reinterpret_cast<unsigned long>(c + 1024));
    KT_EXPECT_EQ(t, read_once(c[1024 + 5]), 0x0badcafeu);
    iounmap(u);
    KT_EXPECT(t, !find_vm_area(reinterpret_cast<void*>(reinterpret_cast<unsigned long>(u) & PAGE_MASK)));

    // Registers in the window come from it, cached or not.
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(ioremap_nocache(0x10406800, 0x40)), 0x90406800ul);
    iounmap(reinterpret_cast<void*>(0x90406800));

    // Refusals.
    reserved_pair plain(false);
    KT_ASSERT(t, plain.pages);
    KT_EXPECT(t, !__ioremap(plain.phys(), 4096, pgprot_uncached_attr()));
    KT_EXPECT(t, !__ioremap(mem.phys() + 4096, 8192, pgprot_uncached_attr()));  // runs into normal RAM
    KT_EXPECT(t, !__ioremap(mem.phys(), 0, pgprot_uncached_attr()));
    KT_EXPECT(t, !__ioremap(0xfffff000, 0x2000, pgprot_uncached_attr()));

    // Unmapping what was never mapped says so and leaves the areas alone.
    int before = log_count("iounmap: bad address");
    void* v = vmalloc(4096);
    KT_ASSERT(t, v);
    iounmap(static_cast<char*>(v) + 3 * PAGE_SIZE);
    KT_EXPECT_EQ(t, log_count("iounmap: bad address"), before + 1);
    KT_EXPECT(t, find_vm_area(v));
    vfree(v);
}
