// The boot-time allocator.
//
// One bit per page frame of the node (set = reserved or allocated), created
// with every frame reserved; the architecture set-up then frees the RAM the
// kernel may use. Allocations are first fit from a goal, page granular,
// except that a small allocation may continue in the partly used last page
// of the one before it, so that the many small objects handed out before
// the page allocator exists do not each take a page. At mem_init every
// free frame, and the bitmap's own, goes to the buddy allocator; later
// calls are served by kmalloc.
#include <asm/addrspace.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/pfn.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "bootmem_node.h"
#include "internal.h"

extern "C" {
unsigned long min_low_pfn, max_low_pfn, max_pfn;
}

constinit bootmem_node bootmem_node_data[1];

namespace {

constexpr unsigned long kMaxSparsePfn = NR_MEM_SECTIONS * PAGES_PER_SECTION;
constinit bool handed_over;
// "bootmem_debug" on the command line traces every set-up, mark,
// allocation and hand-over of the boot nodes.
constinit bool bootmem_debug;

int __init bootmem_debug_setup(char*) {
    bootmem_debug = true;
    return 0;
}
early_param("bootmem_debug", bootmem_debug_setup);

// Node number as the traces give it (the boot nodes form one array).
ptrdiff_t node_nr(const bootmem_node* b) { return b - bootmem_node_data; }

#define bdebug(fn, fmt, ...) \
    do { \
        if (bootmem_debug) pr_info("bootmem::%s " fmt, fn, ##__VA_ARGS__); \
    } while (0)

inline bool test_bit_idx(const bootmem_node* b, unsigned long i) { return b->map[i >> 3] & (1u << (i & 7)); }
inline void set_bit_idx(bootmem_node* b, unsigned long i) { b->map[i >> 3] |= static_cast<u8>(1u << (i & 7)); }
inline void clear_bit_idx(bootmem_node* b, unsigned long i) { b->map[i >> 3] &= static_cast<u8>(~(1u << (i & 7))); }

// Clips [*spfn, *epfn) to the node; false when nothing is left.
bool clip(const bootmem_node* b, unsigned long* spfn, unsigned long* epfn) {
    if (!b->map) return false;
    *spfn = max(*spfn, b->first_pfn);
    *epfn = min(*epfn, b->end_pfn);
    return *spfn < *epfn;
}

}  // namespace

unsigned long bootmem_bootmap_bytes(unsigned long pages) { return ALIGN_UP((pages + 7) / 8, sizeof(long)); }

unsigned long bootmem_bootmap_pages(unsigned long pages) {
    return PAGE_ALIGN(bootmem_bootmap_bytes(pages)) >> PAGE_SHIFT;
}

unsigned long bootmem_node_init(bootmem_node* b, void* map, unsigned long first_pfn, unsigned long end_pfn) {
    if (first_pfn > kMaxSparsePfn) first_pfn = end_pfn = kMaxSparsePfn;
    else if (end_pfn > kMaxSparsePfn) end_pfn = kMaxSparsePfn;
    b->map = static_cast<u8*>(map);
    b->first_pfn = first_pfn;
    b->end_pfn = end_pfn;
    b->last_end_off = 0;
    b->hint_idx = 0;
    b->free_pages = 0;
    unsigned long bytes = bootmem_bootmap_bytes(end_pfn - first_pfn);
    memset(b->map, 0xff, bytes);
    return bytes;
}

void bootmem_node_free(bootmem_node* b, unsigned long spfn, unsigned long epfn) {
    if (!clip(b, &spfn, &epfn)) return;
    bdebug("__free", "nid=%td start=%lx end=%lx\n", node_nr(b), spfn, epfn);
    unsigned long sidx = spfn - b->first_pfn, eidx = epfn - b->first_pfn;
    if (sidx < b->hint_idx) b->hint_idx = sidx;
    for (unsigned long i = sidx; i < eidx; ++i) {
        if (!test_bit_idx(b, i)) continue;
        clear_bit_idx(b, i);
        b->free_pages++;
    }
    // The packing page may have been freed under the last allocation.
    b->last_end_off = 0;
}

int bootmem_node_reserve(bootmem_node* b, unsigned long spfn, unsigned long epfn, int flags) {
    if (!clip(b, &spfn, &epfn)) return -EINVAL;
    bdebug("__reserve", "nid=%td start=%lx end=%lx flags=%x\n", node_nr(b), spfn, epfn, flags);
    unsigned long sidx = spfn - b->first_pfn, eidx = epfn - b->first_pfn;
    // An exclusive reservation that meets a reserved frame leaves the map
    // exactly as it was.
    if (flags & BOOTMEM_EXCLUSIVE) {
        for (unsigned long i = sidx; i < eidx; ++i)
            if (test_bit_idx(b, i)) return -EBUSY;
    }
    for (unsigned long i = sidx; i < eidx; ++i) {
        if (test_bit_idx(b, i)) {
            bdebug("__reserve", "silent double reserve of PFN %lx\n", b->first_pfn + i);
            continue;
        }
        set_bit_idx(b, i);
        b->free_pages--;
    }
    return 0;
}

void* bootmem_node_alloc(bootmem_node* b, unsigned long size, unsigned long align, unsigned long goal,
                         unsigned long limit) {
    bdebug("alloc_bootmem_bdata", "nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", node_nr(b), size,
           PFN_UP(size), align, goal, limit);
    BUG_ON(!size || !align || (align & (align - 1)));
    BUG_ON(limit && goal + size > limit);
    if (!b->map) return nullptr;
    unsigned long min_pfn = b->first_pfn;
    unsigned long max_pfn_ = b->end_pfn;
    if (limit && max_pfn_ > PFN_DOWN(limit)) max_pfn_ = PFN_DOWN(limit);
    if (max_pfn_ <= min_pfn) return nullptr;
    unsigned long step = max(align >> PAGE_SHIFT, 1UL);
    unsigned long start;
    if (goal && PFN_DOWN(goal) > min_pfn && PFN_DOWN(goal) < max_pfn_)
        start = ALIGN_UP(PFN_DOWN(goal), step);
    else
        start = ALIGN_UP(min_pfn, step);
    unsigned long sidx = start - b->first_pfn, midx = max_pfn_ - b->first_pfn;
    unsigned long fallback = 0;
    if (b->hint_idx > sidx) {
        fallback = sidx + 1;
        sidx = ALIGN_UP(b->first_pfn + b->hint_idx, step) - b->first_pfn;
    }
    const unsigned long pages = PFN_UP(size);
    for (;;) {
        // Next clear bit at or after sidx, aligned in absolute frames.
        while (sidx < midx && test_bit_idx(b, sidx)) ++sidx;
        sidx = ALIGN_UP(b->first_pfn + sidx, step) - b->first_pfn;
        unsigned long eidx = sidx + pages;
        if (sidx >= midx || eidx > midx) {
            if (!fallback) return nullptr;
            sidx = ALIGN_UP(b->first_pfn + fallback - 1, step) - b->first_pfn;
            fallback = 0;
            continue;
        }
        unsigned long busy = eidx;
        for (unsigned long i = sidx; i < eidx; ++i) {
            if (test_bit_idx(b, i)) {
                busy = i;
                break;
            }
        }
        if (busy != eidx) {
            unsigned long next = ALIGN_UP(b->first_pfn + busy, step) - b->first_pfn;
            sidx = next == sidx ? sidx + step : next;
            continue;
        }
        unsigned long start_off;
        if ((b->last_end_off & (PAGE_SIZE - 1)) && PFN_DOWN(b->last_end_off) + 1 == sidx)
            start_off = ALIGN_UP(b->last_end_off + (b->first_pfn << PAGE_SHIFT), align) - (b->first_pfn << PAGE_SHIFT);
        else
            start_off = sidx << PAGE_SHIFT;
        unsigned long end_off = start_off + size;
        b->last_end_off = end_off;
        b->hint_idx = PFN_UP(end_off);
        unsigned long first = PFN_DOWN(start_off);
        if (first < sidx) first = sidx;  // the partly used page is reserved already
        if (first < PFN_UP(end_off))
            BUG_ON(bootmem_node_reserve(b, b->first_pfn + first, b->first_pfn + PFN_UP(end_off), BOOTMEM_EXCLUSIVE));
        void* p = phys_to_virt((b->first_pfn << PAGE_SHIFT) + start_off);
        memset(p, 0, size);
        return p;
    }
}

unsigned long init_bootmem_node(int, unsigned long mapstart, unsigned long start, unsigned long end) {
    unsigned long bytes = bootmem_node_init(&bootmem_node_data[0], phys_to_virt(mapstart << PAGE_SHIFT), start, end);
    bootmem_node_data[0].map_pfn = mapstart;
    bdebug("init_bootmem_core", "nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", ptrdiff_t{0}, bootmem_node_data[0].first_pfn,
           mapstart, bootmem_node_data[0].end_pfn, bytes);
    contig_page_data.bdata = &bootmem_node_data[0];
    min_low_pfn = start;
    return bytes;
}

void free_bootmem(phys_addr_t addr, unsigned long size) {
    unsigned long spfn = PFN_UP(addr), epfn = PFN_DOWN(static_cast<u64>(addr) + size);
    bdebug("mark_bootmem_node", "nid=%td start=%lx end=%lx reserve=%d flags=%x\n", ptrdiff_t{0}, spfn, epfn, 0, 0);
    bootmem_node_free(&bootmem_node_data[0], spfn, epfn);
}

int reserve_bootmem(phys_addr_t addr, unsigned long size, int flags) {
    unsigned long spfn = PFN_DOWN(addr), epfn = PFN_UP(static_cast<u64>(addr) + size);
    bdebug("mark_bootmem_node", "nid=%td start=%lx end=%lx reserve=%d flags=%x\n", ptrdiff_t{0}, spfn, epfn, 1, flags);
    return bootmem_node_reserve(&bootmem_node_data[0], spfn, epfn, flags);
}

void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
    if (WARN_ON_ONCE(slab_is_available())) return kzalloc(size, gfp_zero);
    void* p = bootmem_node_alloc(&bootmem_node_data[0], size, align, goal, 0);
    if (!p && goal) p = bootmem_node_alloc(&bootmem_node_data[0], size, align, 0, 0);
    return p;
}

// Start-up cannot go on without the memory.
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
    void* p = __alloc_bootmem_nopanic(size, align, goal);
    if (!p) {
        printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
        panic("Out of memory");
    }
    return p;
}

unsigned long bootmem_free_pages() { return bootmem_node_data[0].free_pages; }

// After the hand-over the page descriptors answer: a frame that was never
// handed over keeps its reserved bit.
bool bootmem_page_reserved(unsigned long pfn) {
    const bootmem_node* b = &bootmem_node_data[0];
    if (handed_over) return !pfn_valid(pfn) || PageReserved(pfn_to_page(pfn));
    if (!b->map || pfn < b->first_pfn || pfn >= b->end_pfn) return true;
    return test_bit_idx(b, pfn - b->first_pfn);
}

unsigned long bootmem_node_release(bootmem_node* b, void (*release)(unsigned long pfn, unsigned order)) {
    unsigned long count = 0;
    unsigned long pfn = b->first_pfn;
    while (pfn < b->end_pfn) {
        // A section left without a memory map has no descriptors to free
        // into, whatever its bits say.
        if (!pfn_valid(pfn)) {
            pfn = min(ALIGN_UP(pfn + 1, PAGES_PER_SECTION), b->end_pfn);
            continue;
        }
        unsigned long idx = pfn - b->first_pfn;
        if (!(pfn & 31) && pfn + 32 <= b->end_pfn) {
            bool all = true;
            for (unsigned i = 0; i < 32 && all; ++i) all = !test_bit_idx(b, idx + i);
            if (all) {
                release(pfn, 5);
                count += 32;
                pfn += 32;
                continue;
            }
        }
        unsigned long stop = min(ALIGN_UP(pfn + 1, 32UL), b->end_pfn);
        for (; pfn < stop; ++pfn) {
            if (!test_bit_idx(b, pfn - b->first_pfn)) {
                release(pfn, 0);
                ++count;
            }
        }
    }
    return count;
}

namespace {

void release_to_buddy(unsigned long pfn, unsigned order) { __free_pages_bootmem(pfn_to_page(pfn), order); }

}  // namespace

unsigned long free_all_bootmem() {
    for_each_zone(z) z->managed_frames = 0;
    bootmem_node* b = &bootmem_node_data[0];
    bdebug("free_all_bootmem_core", "nid=%td start=%lx end=%lx\n", ptrdiff_t{0}, b->first_pfn, b->end_pfn);
    unsigned long count = bootmem_node_release(b, release_to_buddy);
    unsigned long map_pages = bootmem_bootmap_pages(b->end_pfn - b->first_pfn);
    for (unsigned long pfn = b->map_pfn; pfn < b->map_pfn + map_pages; ++pfn) {
        if (!pfn_valid(pfn)) continue;
        release_to_buddy(pfn, 0);
        ++count;
    }
    bdebug("free_all_bootmem_core", "nid=%td released=%lx\n", ptrdiff_t{0}, count);
    b->map = nullptr;
    handed_over = true;
    totalram_pages += count;
    return count;
}

void free_bootmem_late(phys_addr_t addr, unsigned long size) {
    for (unsigned long pfn = PFN_UP(addr); pfn < PFN_DOWN(static_cast<u64>(addr) + size); ++pfn) {
        page* p = pfn_to_page(pfn);
        __free_pages_bootmem(p, 0);
        totalram_pages++;
    }
}
