// The boot-time allocator.
//
// One bit per page frame of node 0 (set = reserved), created with every
// page reserved; the architecture set-up then frees the RAM the kernel may
// use. Allocations are first fit from a goal, page granular, except that a
// small allocation may continue in the partly used last page of the one
// before it, so that the many small objects handed out before the page
// allocator exists do not each take a page.
#include <asm/addrspace.h>
#include <ulvek/bootmem.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pfn.h>
#include <ulvek/string.h>

extern "C" {
unsigned long min_low_pfn, max_low_pfn, max_pfn;
}

namespace {

struct bootmem_data {
    unsigned long min_pfn;   // first frame the bitmap covers
    unsigned long low_pfn;   // frame after the last one
    u8* map;
    unsigned long last_end_off;  // end of the last allocation, for packing
    unsigned long hint_pfn;      // where the next search without a goal starts
    unsigned long free_pages;
};

constinit bootmem_data bdata;

inline bool test_bit(unsigned long pfn) {
    unsigned long i = pfn - bdata.min_pfn;
    return bdata.map[i >> 3] & (1u << (i & 7));
}

// Sets or clears the bits of [spfn, epfn); returns how many changed.
unsigned long mark_range(unsigned long spfn, unsigned long epfn, bool reserve) {
    unsigned long changed = 0;
    for (unsigned long pfn = spfn; pfn < epfn; ++pfn) {
        unsigned long i = pfn - bdata.min_pfn;
        u8 bit = static_cast<u8>(1u << (i & 7));
        bool was = bdata.map[i >> 3] & bit;
        if (was == reserve) continue;
        if (reserve)
            bdata.map[i >> 3] |= bit;
        else
            bdata.map[i >> 3] &= static_cast<u8>(~bit);
        ++changed;
    }
    if (reserve)
        bdata.free_pages -= changed;
    else
        bdata.free_pages += changed;
    return changed;
}

// Clips [*spfn, *epfn) to the bitmap; false when nothing is left.
bool clip(unsigned long* spfn, unsigned long* epfn) {
    if (!bdata.map) return false;
    *spfn = max(*spfn, bdata.min_pfn);
    *epfn = min(*epfn, bdata.low_pfn);
    return *spfn < *epfn;
}

// First frame at or after `pfn`, aligned to `step`, that starts a run of
// `count` free frames below the end of the bitmap; 0 with *ok false if none.
unsigned long find_free_run(unsigned long pfn, unsigned long count, unsigned long step, bool* ok) {
    pfn = ALIGN_UP(pfn, step);
    while (pfn + count <= bdata.low_pfn && pfn + count > pfn) {
        unsigned long busy = 0;
        bool clear = true;
        for (unsigned long i = 0; i < count; ++i) {
            if (test_bit(pfn + i)) {
                busy = pfn + i;
                clear = false;
                break;
            }
        }
        if (clear) {
            *ok = true;
            return pfn;
        }
        pfn = ALIGN_UP(busy + 1, step);
    }
    *ok = false;
    return 0;
}

void* alloc_core(unsigned long size, unsigned long align, unsigned long goal) {
    if (!bdata.map || !size) return nullptr;
    if (!align) align = 1;
    unsigned long step = max(align >> PAGE_SHIFT, 1UL);
    unsigned long pages = PFN_UP(size);

    unsigned long start = PFN_DOWN(goal);
    if (start < bdata.min_pfn || start >= bdata.low_pfn) start = bdata.min_pfn;
    // Without a goal (or below the hint), start where the last search ended
    // and fall back to the bottom only when nothing fits above it.
    unsigned long fallback = 0;
    if (bdata.hint_pfn > start) {
        fallback = start + 1;
        start = bdata.hint_pfn;
    }

    for (;;) {
        bool ok;
        unsigned long sidx = find_free_run(start, pages, step, &ok);
        if (ok) {
            unsigned long start_off;
            bool merge_prev = (bdata.last_end_off & (PAGE_SIZE - 1)) &&
                              PFN_DOWN(bdata.last_end_off) + 1 == sidx;
            if (merge_prev)
                start_off = ALIGN_UP(bdata.last_end_off, align);
            else
                start_off = sidx << PAGE_SHIFT;
            unsigned long end_off = start_off + size;
            unsigned long first = PFN_DOWN(start_off);
            if (first < sidx) first = sidx;  // the partly used page is reserved already
            mark_range(first, PFN_UP(end_off), true);
            bdata.last_end_off = end_off;
            bdata.hint_pfn = PFN_UP(end_off);
            void* p = phys_to_virt(start_off);
            memset(p, 0, size);
            return p;
        }
        if (!fallback) return nullptr;
        start = fallback - 1;
        fallback = 0;
    }
}

}  // namespace

unsigned long init_bootmem_node(int, unsigned long mapstart, unsigned long start,
                                unsigned long end) {
    unsigned long bytes = ALIGN_UP((end - start + 7) / 8, sizeof(long));
    bdata.map = static_cast<u8*>(phys_to_virt(mapstart << PAGE_SHIFT));
    bdata.min_pfn = start;
    bdata.low_pfn = end;
    bdata.last_end_off = 0;
    bdata.hint_pfn = 0;
    bdata.free_pages = 0;
    memset(bdata.map, 0xff, bytes);
    min_low_pfn = start;
    return bytes;
}

void free_bootmem(phys_addr_t addr, unsigned long size) {
    unsigned long spfn = PFN_UP(addr), epfn = PFN_DOWN(static_cast<u64>(addr) + size);
    if (!clip(&spfn, &epfn)) return;
    mark_range(spfn, epfn, false);
    // Freed pages may lie below the search hint or hold the packing page.
    if (spfn < bdata.hint_pfn) bdata.hint_pfn = spfn;
    bdata.last_end_off = 0;
}

int reserve_bootmem(phys_addr_t addr, unsigned long size, int flags) {
    unsigned long spfn = PFN_DOWN(addr), epfn = PFN_UP(static_cast<u64>(addr) + size);
    if (!clip(&spfn, &epfn)) return -EINVAL;
    if (flags & BOOTMEM_EXCLUSIVE) {
        for (unsigned long pfn = spfn; pfn < epfn; ++pfn)
            if (test_bit(pfn)) return -EBUSY;
    }
    mark_range(spfn, epfn, true);
    return 0;
}

// Above the goal where possible, anywhere otherwise; start-up cannot go
// on without the memory.
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
    void* p = alloc_core(size, align, goal);
    if (!p && goal) p = alloc_core(size, align, 0);
    if (!p) {
        printk(KERN_ALERT "bootmem alloc of %lu bytes failed!", size);
        panic("Out of memory");
    }
    return p;
}

unsigned long bootmem_free_pages() { return bdata.free_pages; }

bool bootmem_page_reserved(unsigned long pfn) {
    if (!bdata.map || pfn < bdata.min_pfn || pfn >= bdata.low_pfn) return true;
    return test_bit(pfn);
}
