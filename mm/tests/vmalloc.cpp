// vmalloc: guard pages, the area text, lazy freeing and the failures.
#include <asm/pgtable.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

// Until the TLB refill path is in place nothing may be mapped for use.
KTEST_SUITE(vmalloc_waits_for_refill_path) {
    if (vmalloc_usable()) return;
    KT_EXPECT(t, !arch_vmalloc_ready());
    KT_EXPECT(t, vmalloc(PAGE_SIZE) == nullptr);
    KT_EXPECT(t, vzalloc(10 * PAGE_SIZE) == nullptr);
    vfree(nullptr);
}

namespace {

// Without the refill path the mappings are checked through the page
// tables only, never touched.
struct usable_for_test {
    bool was = vmalloc_usable();
    usable_for_test() { vmalloc_set_usable(true); }
    ~usable_for_test() { vmalloc_set_usable(was); }
};

}  // namespace

KTEST_SUITE(vmalloc_guard_pages) {
    usable_for_test u;
    const bool touch = arch_vmalloc_ready();
    char* a = static_cast<char*>(vmalloc(1));
    char* b = static_cast<char*>(vmalloc(3 * PAGE_SIZE));
    KT_ASSERT(t, a && b);
    KT_EXPECT(t, is_vmalloc_addr(a) && is_vmalloc_addr(b));
    vmalloc_area* va = find_vm_area(a);
    KT_ASSERT(t, va);
    KT_EXPECT_EQ(t, va->size, 2 * PAGE_SIZE);
    KT_EXPECT_EQ(t, va->nr_pages, 1u);
    // The page after each area is never mapped; the next area starts after it.
    KT_EXPECT(t, vmalloc_to_page(a) != nullptr);
    KT_EXPECT(t, vmalloc_to_page(a + PAGE_SIZE) == nullptr);
    KT_EXPECT(t, vmalloc_to_page(b + 3 * PAGE_SIZE) == nullptr);
    KT_EXPECT(t, b >= a + 2 * PAGE_SIZE || b + 4 * PAGE_SIZE <= a);
    // The mapping reaches the pages: writes through it land in them.
    if (touch) {
        memset(b, 0x5a, 3 * PAGE_SIZE);
        KT_EXPECT_EQ(t, static_cast<u8*>(page_address(vmalloc_to_page(b + 2 * PAGE_SIZE)))[7], 0x5a);
    }
    static char text[4096];
    vmallocinfo_show(text, sizeof(text));
    KT_EXPECT(t, strstr(text, "    8192") && strstr(text, " pages=1 vmalloc\n"));
    // Freeing inside an area, aligned or not, only warns: the area stays.
    vfree(b + 100);
    KT_EXPECT(t, find_vm_area(b) != nullptr);
    vfree(b + PAGE_SIZE);
    KT_EXPECT(t, find_vm_area(b) != nullptr);
    KT_EXPECT(t, vmalloc_to_page(b + PAGE_SIZE) != nullptr);
    vfree(b);
    KT_EXPECT(t, find_vm_area(b) == nullptr);
    KT_EXPECT(t, vmalloc_to_page(b) == nullptr);
    vfree(a);
}

KTEST_SUITE(vmalloc_lazy_purge) {
    usable_for_test u;
    vmap_purge_now();
    KT_EXPECT_EQ(t, vmap_lazy_pages(), 0ul);
    void* p = vzalloc(5 * PAGE_SIZE);
    KT_ASSERT(t, p);
    KT_EXPECT_EQ(t, static_cast<u32*>(page_address(vmalloc_to_page(static_cast<char*>(p) + 3 * PAGE_SIZE)))[10], 0u);
    vfree(p);
    // Unmapped at once, kept reserved (guard included) until the flush.
    KT_EXPECT_EQ(t, vmap_lazy_pages(), 6ul);
    vmap_purge_now();
    KT_EXPECT_EQ(t, vmap_lazy_pages(), 0ul);
    // Failures: nothing reserved, nothing mapped.
    KT_EXPECT(t, vmalloc(0) == nullptr);
    KT_EXPECT(t, __vmalloc((totalram_pages + 1) << PAGE_SHIFT, gfp_kernel | gfp_no_warn, PAGE_KERNEL()) == nullptr);
    unsigned long used, largest;
    get_vmalloc_info(&used, &largest);
    KT_EXPECT(t, largest > 0 && largest <= vmalloc_area_end - vmalloc_area_start);
}

KTEST_SUITE(vmalloc_ioremap_alignment) {
    vmalloc_area* a = get_vm_area(100 << 10, KVA_IOREMAP);
    vmalloc_area* b = get_vm_area(1 << 20, KVA_IOREMAP);
    KT_ASSERT(t, a && b);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(a->addr) & ((128 << 10) - 1), 0ul);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(b->addr) & ((512 << 10) - 1), 0ul);
    vunmap(a->addr);
    vunmap(b->addr);
}
