// vmalloc: guard pages, the area text, lazy freeing and the failures.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"
#include "vm_fixture.h"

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
        // Written back, as for any reader of the pages' direct addresses.
        __flush_kernel_vmap_range(reinterpret_cast<unsigned long>(b), 3 * PAGE_SIZE);
        KT_EXPECT_EQ(t, static_cast<u8*>(page_address(vmalloc_to_page(b + 2 * PAGE_SIZE)))[7], 0x5a);
    }
    static char text[4096];
    vmallocinfo_show(text, sizeof(text));
    KT_EXPECT(t, strstr(text, "    8192") && strstr(text, " pages=1 vmalloc\n"));
    // Freeing inside an area, aligned or not, only warns: the area stays.
    // A misaligned address and an address of no area are reported at the
    // places the logs are read for.
    printk(KERN_INFO "vmalloc: bad free mark\n");
    vfree(b + 100);
    KT_EXPECT_EQ(t, log_count(" at mm/vmalloc:1437 ", "vmalloc: bad free mark"), 1);
    vfree(reinterpret_cast<void*>(0x80000000UL));
    KT_EXPECT_EQ(t, log_count(" at mm/vmalloc:1443 ", "vmalloc: bad free mark"), 1);
    KT_EXPECT_EQ(t, log_count("Trying to vfree() nonexistent vm area (", "vmalloc: bad free mark"), 1);
    KT_EXPECT(t, find_vm_area(b) != nullptr);
    vfree(b + PAGE_SIZE);
    KT_EXPECT(t, find_vm_area(b) != nullptr);
    KT_EXPECT(t, vmalloc_to_page(b + PAGE_SIZE) != nullptr);
    // Guard pages read and written without a mapping, whole or across the
    // edge: the copies fail, the kernel goes on.
    u32 word = 0x11223344, seen = 0;
    if (touch) {
        KT_EXPECT_EQ(t, __probe_kernel_read(&seen, b + PAGE_SIZE, 4), 0L);
        KT_EXPECT_EQ(t, seen, 0x5a5a5a5au);
        KT_EXPECT_EQ(t, probe_kernel_write(b + 4, &word, 4), 0L);
        KT_EXPECT_EQ(t, __probe_kernel_read(&seen, b + 3 * PAGE_SIZE, 4), -EFAULT);
        KT_EXPECT_EQ(t, probe_kernel_write(a + PAGE_SIZE, &word, 4), -EFAULT);
        KT_EXPECT_EQ(t, __probe_kernel_read(&seen, a + PAGE_SIZE - 2, 4), -EFAULT);
    }
    KT_EXPECT_EQ(t, __probe_kernel_read(&seen, nullptr, 4), -EFAULT);
    // A range unmapped by its owner: the area stays, its pages are gone from it.
    if (touch) {
        KT_EXPECT(t, is_vmalloc_or_module_addr(b) && !is_vmalloc_or_module_addr(&word));
        unmap_kernel_range(reinterpret_cast<unsigned long>(b) + PAGE_SIZE, PAGE_SIZE);
        KT_EXPECT(t, vmalloc_to_page(b + PAGE_SIZE) == nullptr && vmalloc_to_page(b) != nullptr);
        KT_EXPECT_EQ(t, __probe_kernel_read(&seen, b + PAGE_SIZE, 4), -EFAULT);
        KT_EXPECT_EQ(t, __probe_kernel_read(&seen, b, 4), 0L);
    }
    vfree(b);
    KT_EXPECT(t, find_vm_area(b) == nullptr);
    KT_EXPECT(t, vmalloc_to_page(b) == nullptr);
    vfree(a);
}

// A directory slot that names no page-aligned table is reported and
// emptied by an unmap, never walked as a table. The slot of an unmapped
// segment address is one the paging hardware never reads.
KTEST_SUITE(vmalloc_unmap_clears_bad_directory_slot) {
    constexpr unsigned long addr = 0x90000000;
    pgd_t* slot = pgd_offset_k(addr);
    const pgd_t saved = *slot;
    KT_ASSERT(t, pgd_none(saved));
    const pgd_t bad = reinterpret_cast<u32>(invalid_pte_table) | 0x10;
    *slot = bad;
    printk("bad-pgd-mark\n");
    unmap_kernel_range(addr, PAGE_SIZE);
    KT_EXPECT(t, pgd_none(*slot));
    char line[64];
    snprintf(line, sizeof(line), "bad pgd %08lx.\n", static_cast<unsigned long>(bad));
    KT_EXPECT_EQ(t, log_count(line, "bad-pgd-mark"), 1);
    *slot = saved;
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
    // 8192 pages a bit of the online CPU count: 16384 with both CPUs.
    KT_EXPECT_EQ(t, vmap_lazy_limit(), 8192ul * (32 - __builtin_clz(num_online_cpus())));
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

// Writes through vwrite land in the mapped pages only; an I/O area built
// by alloc_vm_area has its page-table entries ready for the caller; the
// pages of a user vmalloc area show up in a user mapping.
KTEST_SUITE(vmalloc_vwrite_io_areas_and_user_remap) {
    char* v = static_cast<char*>(vmalloc_user(2 * PAGE_SIZE));
    KT_ASSERT(t, v);
    KT_EXPECT_EQ(t, vwrite("abc", v + PAGE_SIZE - 1, 3), 3);
    KT_EXPECT(t, v[PAGE_SIZE - 1] == 'a' && v[PAGE_SIZE] == 'b' && v[PAGE_SIZE + 1] == 'c');
    // The guard page belongs to no area: a write there writes nothing.
    KT_EXPECT_EQ(t, vwrite("xyz", v + 2 * PAGE_SIZE, 3), 0);
    // vread gives zeros past the mapped pages, and nothing at all where
    // no area lies.
    char got[4] = {1, 1, 1, 1};
    KT_EXPECT_EQ(t, vread(got, v + 2 * PAGE_SIZE - 2, 4), 4);
    KT_EXPECT(t, got[0] == 0 && got[2] == 0 && got[3] == 0);
    char* gone = static_cast<char*>(vmalloc(PAGE_SIZE));
    KT_ASSERT(t, gone);
    vfree(gone);
    KT_EXPECT_EQ(t, vread(got, gone, 4), 0);

    pte_t* ptes[2] = {};
    vmalloc_area* io = alloc_vm_area(2 * PAGE_SIZE, ptes);
    KT_ASSERT(t, io);
    KT_EXPECT(t, ptes[0] && ptes[1] && ptes[1] != ptes[0] && pte_none(*ptes[0]));
    // Nor does one into an I/O area, which is only passed over; a read of
    // it gives zeros.
    KT_EXPECT_EQ(t, vwrite("abc", static_cast<char*>(io->addr), 3), 0);
    KT_EXPECT_EQ(t, vread(got, static_cast<char*>(io->addr), 4), 4);
    KT_EXPECT(t, !got[0] && !got[3]);
    free_vm_area(io);

    {
        vm_test::user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_test::map_anon(2 * PAGE_SIZE, PROT_READ);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        down_write(&us.mm->mmap_sem);
        vm_area_struct* area = find_vma(us.mm, a);
        KT_EXPECT_EQ(t, remap_vmalloc_range_partial(area, a, v + 1, PAGE_SIZE), -EINVAL);
        KT_EXPECT_EQ(t, remap_vmalloc_range_partial(area, a, v + PAGE_SIZE, 2 * PAGE_SIZE), -EINVAL);
        KT_EXPECT_EQ(t, remap_vmalloc_range(area, v, 0), 0);
        KT_EXPECT(t, area->vm_flags & AREA_NO_DUMP);
        up_write(&us.mm->mmap_sem);
        KT_EXPECT_EQ(t, pte_pfn(vm_test::pte_of(us.mm, a + PAGE_SIZE)), vmalloc_to_pfn(v + PAGE_SIZE));
    }
    vfree(v);
}

// Small temporary mappings share per-CPU blocks: three pages take four of
// a block, and the block goes once all its 256 such mappings are gone; a
// mapping of 33 pages has a range of its own.
KTEST_SUITE(vmalloc_map_ram_blocks) {
    if (!vmalloc_usable()) return;
    page* pages[33];
    for (page*& p : pages) {
        p = alloc_page(gfp_kernel);
        KT_ASSERT(t, p);
    }
    *static_cast<u32*>(page_address(pages[2])) = 0x5a5a1234;
    flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(pages[2])));
    {
        cpu_pin on(0);
        KT_ASSERT(t, on.pinned());
        static void* maps[256];
        for (void*& m : maps) {
            m = vm_map_ram(pages, 3, -1, PAGE_KERNEL());
            KT_ASSERT(t, m);
        }
        unsigned long block = reinterpret_cast<unsigned long>(maps[0]) & ~((1024UL << PAGE_SHIFT) - 1);
        bool one_block = true;
        for (unsigned i = 0; i < 256; i++)
            one_block &= reinterpret_cast<unsigned long>(maps[i]) == block + (i * 4UL << PAGE_SHIFT);
        KT_EXPECT(t, one_block);
        KT_EXPECT_EQ(t, *reinterpret_cast<volatile u32*>(static_cast<char*>(maps[7]) + 2 * PAGE_SIZE), 0x5a5a1234u);
        KT_EXPECT(t, vmap_block_present(reinterpret_cast<void*>(block)));
        for (unsigned i = 0; i < 255; i++) vm_unmap_ram(maps[i], 3);
        KT_EXPECT(t, vmap_block_present(reinterpret_cast<void*>(block)));
        // The last mapping back frees the block.
        vm_unmap_ram(maps[255], 3);
        KT_EXPECT(t, !vmap_block_present(reinterpret_cast<void*>(block)));
    }
    void* big = vm_map_ram(pages, 33, -1, PAGE_KERNEL());
    KT_ASSERT(t, big);
    KT_EXPECT_EQ(t, vmalloc_to_page(static_cast<char*>(big) + 32 * PAGE_SIZE), pages[32]);
    vm_unmap_ram(big, 33);
    vm_unmap_aliases();
    KT_EXPECT(t, !vmalloc_to_page(big));
    for (page* p : pages) __free_page(p);
}

// Per-CPU chunk ranges keep their offsets from one base, go as high as they
// fit, and step down past a range in their way; the second reservation
// also uses the gap inside the first.
KTEST_SUITE(vmalloc_pcpu_congruent_areas) {
    if (!vmalloc_usable()) return;
    constexpr unsigned long A = 0x10000;
    const unsigned long offsets[2] = {0, 2 * A};
    const size_t sizes[2] = {A, A};
    vmap_purge_now();
    void* low = vmalloc(PAGE_SIZE);
    KT_ASSERT(t, low != nullptr);

    vmalloc_area** first = pcpu_get_vm_areas(offsets, sizes, 2, A);
    KT_ASSERT(t, first != nullptr);
    unsigned long b = reinterpret_cast<unsigned long>(first[0]->addr);
    KT_EXPECT_EQ(t, b % A, 0ul);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(first[1]->addr), b + 2 * A);
    KT_EXPECT(t, b > reinterpret_cast<unsigned long>(low));
    KT_EXPECT(t, b + 3 * A <= vmalloc_area_end);
    KT_EXPECT(t, find_vm_area(reinterpret_cast<void*>(b + A)) == nullptr);

    // Everything from b - 4A up to b free, then a range right below b.
    bool clear = true;
    for (unsigned long a = b - 4 * A; a < b; a += PAGE_SIZE) clear &= find_vm_area(reinterpret_cast<void*>(a)) == nullptr;
    KT_ASSERT(t, clear);
    vmalloc_area* obstacle = __get_vm_area(A, KVA_NO_GUARD, b - A, b);
    KT_ASSERT(t, obstacle != nullptr);
    KT_ASSERT(t, reinterpret_cast<unsigned long>(obstacle->addr) == b - A);

    // The highest range fits into the first reservation's gap, the lowest
    // then meets the obstacle: the base steps below it.
    vmalloc_area** second = pcpu_get_vm_areas(offsets, sizes, 2, A);
    KT_ASSERT(t, second != nullptr);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(second[0]->addr), b - 4 * A);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(second[1]->addr), b - 2 * A);
    KT_EXPECT_EQ(t, second[0]->size, A);

    pcpu_free_vm_areas(second, 2);
    pcpu_free_vm_areas(first, 2);
    free_vm_area(obstacle);
    vfree(low);
    KT_EXPECT(t, find_vm_area(reinterpret_cast<void*>(b)) == nullptr);
    KT_EXPECT(t, find_vm_area(reinterpret_cast<void*>(b - 4 * A)) == nullptr);
}
