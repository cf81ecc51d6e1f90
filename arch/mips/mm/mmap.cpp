// The user address-space layout (mmap base below the stack gap, top-down
// search, colour alignment of shared mappings), the protections of user
// entries, the zero page and the copies of user pages.
#include <asm/cacheflush.h>
#include <asm/highmem.h>
#include <asm/pgtable.h>
#include <asm/mman.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/personality.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>

constinit pgprot_t protection_map[16] = {};

namespace {

constexpr unsigned long legacy_mmap_base = 0x2aaa8000;
constexpr unsigned long min_gap = 128UL << 20;
constexpr unsigned long max_gap = 0x6aaa4000;
constexpr unsigned COLOUR_ALIGN_DIRECTION_UP = 0, COLOUR_ALIGN_DIRECTION_DOWN = 1;

// Without read or execute inhibit bits every mapping that allows anything
// is readable; writes of private mappings fault for copy-on-write.
void setup_protection_map() {
    pgprot_t c = _page_cachable_default;
    // No access at all: never loaded valid, so its attribute is the fixed
    // one, whatever "cca=" chose for the others.
    pgprot_t none = _PAGE_PRESENT | _CACHE_CACHABLE_NONCOHERENT;
    pgprot_t ro = _PAGE_PRESENT | _PAGE_READ | c;
    pgprot_t rw = _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | c;
    for (unsigned i = 0; i < 16; i++) {
        bool any = i & 7, write = i & 2, shared = i & 8;
        protection_map[i] = !any ? none : (write && shared) ? rw : ro;
    }
}

int setup_zero_page() {
    page* p = alloc_page(gfp_kernel | gfp_zero);
    if (!p) panic("Oh boy, that early out of memory?");
    SetPageFlag(p, PG_reserved);
    adjust_managed_page_count(p, -1);  // never handed out again
    zero_page = p;
    setup_protection_map();
    return 0;
}
core_initcall(setup_zero_page);

unsigned long colour_align(unsigned long addr, unsigned long pgoff) {
    unsigned long base = (addr + shm_align_mask) & ~shm_align_mask;
    return base + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

unsigned long get_unmapped_area_common(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                       unsigned long flags, unsigned direction) {
    if (len > USER_SPACE_SIZE) return -ENOMEM;
    bool do_colour = f || (flags & MAP_SHARED);
    if (flags & MAP_FIXED) {
        if (addr > USER_SPACE_SIZE - len) return -EINVAL;
        // A shared mapping must keep the colour of its file offset.
        if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask)) return -EINVAL;
        return addr;
    }
    mm_struct* mm = current->mm;
    if (addr) {
        addr = do_colour ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
        vm_area_struct* a = find_vma(mm, addr);
        if (addr <= USER_SPACE_SIZE - len && (!a || addr + len <= a->area_start)) return addr;
    }
    unmapped_area_request req = {};
    req.request_length = len;
    req.alignment_mask = do_colour ? (shm_align_mask & PAGE_MASK) : 0;
    req.alignment_offset = pgoff << PAGE_SHIFT;
    if (direction == COLOUR_ALIGN_DIRECTION_DOWN) {
        req.search_flags = 1;
        req.low_bound = PAGE_SIZE;
        req.high_bound = mm->top_down_base;
        addr = unmapped_area_topdown(mm, &req);
        if (!(addr & ~PAGE_MASK)) return addr;
        // Nothing below the base: try above it.
    }
    req.search_flags = 0;
    req.low_bound = mm->top_down_base;
    req.high_bound = USER_SPACE_SIZE;
    return unmapped_area(mm, &req);
}

unsigned long mmap_rnd() {
    if (!(current->flags & PF_RANDOMIZE)) return 0;
    return (static_cast<unsigned long>(prandom_u32()) << PAGE_SHIFT) & 0xffffff;
}

}  // namespace

unsigned long arch_get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
    return get_unmapped_area_common(f, addr, len, pgoff, flags, COLOUR_ALIGN_DIRECTION_UP);
}

unsigned long arch_get_unmapped_area_topdown(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                             unsigned long flags) {
    return get_unmapped_area_common(f, addr, len, pgoff, flags, COLOUR_ALIGN_DIRECTION_DOWN);
}

void arch_pick_mmap_layout(mm_struct* mm) {
    unsigned long rnd = mmap_rnd();
    unsigned long gap = read_once(current->signal->rlim[RLIMIT_STACK].rlim_cur);
    mm->bottom_up_base = legacy_mmap_base + rnd;
    if (gap == RLIM_INFINITY || (current->personality & ADDR_COMPAT_LAYOUT) || sysctl_legacy_va_layout) {
        // An unlimited stack leaves no room to reserve below it, and the
        // compatible layout is asked for by the personality or the
        // tunable: mappings grow up from the legacy base instead.
        mm->top_down_base = mm->bottom_up_base;
        mm->range_chooser = arch_get_unmapped_area;
        return;
    }
    // The stack keeps the room its limit allows, within bounds.
    if (gap < min_gap) gap = min_gap;
    else if (gap > max_gap) gap = max_gap;
    mm->top_down_base = PAGE_ALIGN(USER_SPACE_SIZE - gap - rnd);
    mm->range_chooser = arch_get_unmapped_area_topdown;
}

unsigned long arch_randomize_brk(mm_struct* mm) {
    unsigned long base = mm->heap_break;
    unsigned long ret = PAGE_ALIGN(base + ((static_cast<unsigned long>(prandom_u32()) << PAGE_SHIFT) & 0x7fffff));
    return ret < base ? base : ret;
}

void clear_user_highpage(page* p, unsigned long) {
    void* k = page_address(p);
    clear_page(k);
    // The user mapping may have another colour than the kernel's.
    flush_data_cache_page(reinterpret_cast<unsigned long>(k));
}

// Another process's memory (ptrace, /proc/<pid>/mem), reached through a
// mapping of the user address's colour: the copy meets the lines the user
// holds, and what it leaves in the cache is written back and dropped, so
// no colour keeps an older copy.
namespace {

template <typename Copy>
void copy_at_user_colour(vm_area_struct* area, page* p, unsigned long uaddr, size_t len, Copy copy) {
    unsigned long k = reinterpret_cast<unsigned long>(kmap_coherent_pfn(page_to_pfn(p), uaddr)) + (uaddr & ~PAGE_MASK);
    copy(reinterpret_cast<u8*>(k));
    // The instruction-cache flush writes the data lines back first.
    if (area->vm_flags & AREA_EXEC) local_flush_icache_range(k, k + len);
    else __flush_kernel_vmap_range(k, static_cast<int>(len));
    kunmap_coherent();
}

}  // namespace

void copy_to_user_page(vm_area_struct* area, page* p, unsigned long uaddr, const void* src, size_t len) {
    if (PageFlag(p, PG_icache_clean)) ClearPageFlag(p, PG_icache_clean);
    copy_at_user_colour(area, p, uaddr, len, [&](u8* to) { memcpy(to, src, len); });
}

void copy_from_user_page(vm_area_struct* area, page* p, unsigned long uaddr, void* dst, size_t len) {
    copy_at_user_colour(area, p, uaddr, len, [&](u8* from) { memcpy(dst, from, len); });
}
EXPORT_SYMBOL(copy_from_user_page);

void copy_user_highpage(page* to, page* from, unsigned long vaddr, vm_area_struct*) {
    void* vto = page_address(to);
    if (page_mapped(from)) {
        // Read the source through a mapping of the user's colour, so that
        // lines only the user alias holds are seen.
        void* vfrom = kmap_coherent_pfn(page_to_pfn(from), vaddr);
        copy_page(vto, vfrom);
        kunmap_coherent();
    } else {
        copy_page(vto, page_address(from));
    }
    flush_data_cache_page(reinterpret_cast<unsigned long>(vto));
}
