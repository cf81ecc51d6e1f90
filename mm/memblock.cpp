// memblock: the earliest description of physical memory. The platform
// registers its RAM here; the zone and section set-up read it back as
// whole-frame ranges. Reserved ranges registered before the boot allocator
// exists are kept too, and a top-down finder serves the few allocations
// made before it.
#include <asm/addrspace.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/memblock.h>
#include <ulvek/mm.h>
#include <ulvek/pfn.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

// These routines keep two tables of physical address ranges, one for memory and one for reserved
// parts, each sorted by base and free of overlaps. Adding inserts the uncovered pieces of a range
// and merges equal neighbours. Removing or flagging first splits areas at the range's edges, then
// works on whole entries. An allocation searches the memory areas minus the reserved ones from the
// top and then reserves what it found, so the reserved table is the only record of it. A full
// table can be doubled once resizing is allowed, and the new table comes from the same finder or
// from the slab allocator.
constexpr unsigned INIT_MEMBLOCK_REGIONS = 128;
// An area carrying this value as its nid was registered without a node. The readers report such an
// area as node 0.
constexpr int MAX_NUMNODES = 1;

// An empty table still holds one entry of size 0, so a count of 1 alone does not mean that a range
// is registered. Code that must tell the two apart looks at areas[0].size.
__initdata constinit memblock_area memory_init_regions[INIT_MEMBLOCK_REGIONS] = {{0, 0, 0, MAX_NUMNODES}};
__initdata constinit memblock_area reserved_init_regions[INIT_MEMBLOCK_REGIONS] = {{0, 0, 0, MAX_NUMNODES}};

__initdata bool memblock_debug;
// While this is false a full table cannot grow, and an add that needs more entries fails with
// -ENOMEM.
__initdata bool memblock_can_resize;
// Each table remembers where its present array came from, because double_array must give the old
// one back to the same place.
__initdata bool memory_in_slab, reserved_in_slab;

// Clamps size so that base + size never wraps.
inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t* size) { return *size = min(*size, ~base); }

inline phys_addr_t area_end(const memblock_area& r) { return r.base + r.size; }

// Takes entry r out and closes the gap. Indices above r move down by one, so a caller removing
// several entries goes from the highest to the lowest.
__init void remove_area(memblock_area_array* t, unsigned long r) {
    t->total_size -= t->areas[r].size;
    memmove(&t->areas[r], &t->areas[r + 1], (t->count - (r + 1)) * sizeof(t->areas[r]));
    t->count--;
    // The count never stays at 0: the empty entry is put back, so that readers may look at
    // areas[0] and areas[count - 1] without a test.
    if (t->count == 0) {
        WARN_ON_AT(t->total_size != 0, "mm/memblock", 268);
        t->count = 1;
        t->areas[0] = {0, 0, 0, MAX_NUMNODES};
    }
}

// Puts a new entry at idx and shifts the later ones up. A pointer to the entry formerly at idx
// names the new one afterwards. The caller picks idx so that the order by base holds, and makes
// room beforehand, as a full table is fatal here.
__init void insert_area(memblock_area_array* t, int idx, phys_addr_t base, phys_addr_t size, int nid,
                 unsigned long flags) {
    BUG_ON(t->count >= t->capacity);
    memmove(&t->areas[idx + 1], &t->areas[idx], (t->count - idx) * sizeof(t->areas[idx]));
    t->areas[idx] = {base, size, static_cast<u32>(flags), nid};
    t->count++;
    t->total_size += size;
}

// Joins neighbours that touch and agree in both nid and flags. For example, 0x1000-0x2000 followed
// by 0x2000-0x3000 becomes 0x1000-0x3000. The total size stays as it is, since no bytes are added.
__init void merge_areas(memblock_area_array* t) {
    unsigned i = 0;
    while (i < t->count - 1) {
        memblock_area* a = &t->areas[i];
        memblock_area* b = &t->areas[i + 1];
        if (area_end(*a) != b->base || a->nid != b->nid || a->flags != b->flags) {
            // Touching areas with different nid or flags are legal and stay apart, but an overlap
            // means the table is already corrupt.
            BUG_ON(area_end(*a) > b->base);
            ++i;
            continue;
        }
        // The index stays put after a merge, because the grown area may touch the next one as
        // well.
        a->size += b->size;
        memmove(b, b + 1, (t->count - (i + 2)) * sizeof(*b));
        t->count--;
    }
}

// Replaces a table by one of twice the capacity. The new_base and new_size arguments give the
// range the caller is working on. It may not be in the reserved table yet, so the search for the
// new array has to keep clear of it.
__init int double_array(memblock_area_array* t, phys_addr_t new_base, phys_addr_t new_size) {
    if (!memblock_can_resize) return -1;
    // The slab path needs only new_bytes, while the early path takes whole pages. The rounded size
    // must be used again when that array is freed later.
    unsigned long old_bytes = t->capacity * sizeof(memblock_area);
    unsigned long new_bytes = old_bytes * 2;
    unsigned long alloc_bytes = ALIGN_UP(new_bytes, PAGE_SIZE);
    bool is_memory = t == &memblock.memory;
    bool use_slab = slab_is_available();
    memblock_area* fresh = nullptr;
    phys_addr_t addr = 0;
    if (use_slab) {
        fresh = static_cast<memblock_area*>(kmalloc(new_bytes, gfp_kernel));
        addr = fresh ? virt_to_phys(fresh) : 0;
    } else {
        if (!is_memory) {
            // For the reserved table the space above the caller's range is tried first, then the
            // space below it. Placing the array inside the range would let the caller's
            // reservation cover the live table.
            addr = memblock_find_in_range(new_base + new_size, memblock.current_limit, alloc_bytes, PAGE_SIZE);
            if (!addr && new_size)
                addr = memblock_find_in_range(0, min(new_base, memblock.current_limit), alloc_bytes, PAGE_SIZE);
        } else {
            addr = memblock_find_in_range(0, memblock.current_limit, alloc_bytes, PAGE_SIZE);
        }
        if (addr) fresh = static_cast<memblock_area*>(phys_to_virt(addr));
    }
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", t->name,
               static_cast<long>(t->capacity), static_cast<long>(t->capacity * 2));
        return -1;
    }
    if (memblock_debug)
        pr_info("memblock: %s is doubled to %ld at [%#010llx-%#010llx]", t->name, static_cast<long>(t->capacity * 2),
                static_cast<unsigned long long>(addr), static_cast<unsigned long long>(addr + new_bytes - 1));
    memcpy(fresh, t->areas, old_bytes);
    // The old entries fill the first half exactly, so the cleared second half has the same length.
    memset(fresh + t->capacity, 0, old_bytes);
    memblock_area* old = t->areas;
    // The switch comes before the old array is freed. That free goes through the reserved table,
    // which may be this very one, and must already work on the new array.
    t->areas = fresh;
    t->capacity *= 2;
    bool& in_slab = is_memory ? memory_in_slab : reserved_in_slab;
    // Three origins are possible: a slab array goes to kfree, an array from the finder is
    // unreserved, and the two static arrays are simply left.
    if (in_slab)
        kfree(old);
    else if (old != memory_init_regions && old != reserved_init_regions)
        memblock_free(virt_to_phys(old), ALIGN_UP(old_bytes, PAGE_SIZE));
    // The finder only proposed the address. Without this reservation a later search could hand out
    // the memory under the table.
    if (!use_slab) BUG_ON(memblock_reserve(addr, alloc_bytes));
    in_slab = use_slab;
    return 0;
}

}  // namespace

// Adds a range that may overlap areas already present. Overlapped parts keep their old nid and
// flags and are not counted twice. With 0x2000-0x3000 present, adding 0x1000-0x5000 inserts
// 0x1000-0x2000 and 0x3000-0x5000, and equal labels then merge all three into one area. An empty
// range succeeds and changes nothing.
__init int memblock_add_range(memblock_area_array* t, phys_addr_t base, phys_addr_t size, int nid, unsigned long flags) {
    if (!cap_size(base, &size)) return 0;
    phys_addr_t end = base + size;
    // In an empty table the placeholder is overwritten, as inserting beside it would leave a
    // zero-sized entry in the list.
    if (t->areas[0].size == 0) {
        WARN_ON_AT(t->count != 1 || t->total_size, "mm/memblock", 512);
        t->areas[0] = {base, size, static_cast<u32>(flags), nid};
        t->total_size = size;
        return 0;
    }
    // Two passes: count the new pieces, make room, then insert them.
    for (int insert = 0; insert < 2; ++insert) {
        // The position and index start afresh in each pass, because doubling between the passes
        // may have replaced the array and shifted its entries.
        phys_addr_t cur = base;
        unsigned nr_new = 0;
        unsigned i = 0;
        for (; i < t->count; ++i) {
            memblock_area* r = &t->areas[i];
            if (r->base >= end) break;
            // Here cur is the lowest address not yet dealt with, so areas ending at or below it
            // cannot matter.
            if (area_end(*r) <= cur) continue;
            if (r->base > cur) {
                nr_new++;
                if (insert) {
                    // The insertion moved the old area up by one. Advancing i and reading r again
                    // makes the next step use that area's end, not the new piece's.
                    insert_area(t, i++, cur, r->base - cur, nid, flags);
                    r = &t->areas[i];
                }
            }
            // The overlapped part is skipped as already present. The cap at end stops a longer
            // area from carrying cur past the range.
            cur = min(area_end(*r), end);
        }
        // The rest goes before the first area above it, not at the end.
        if (cur < end) {
            nr_new++;
            if (insert) insert_area(t, i, cur, end - cur, nid, flags);
        }
        if (!insert) {
            // Count is read again each time, since doubling the reserved table can add an entry to
            // it for the new array.
            while (t->count + nr_new > t->capacity)
                if (double_array(t, base, size) < 0) return -ENOMEM;
        }
    }
    merge_areas(t);
    return 0;
}

namespace {

// Splits areas so that the range's edges fall on area borders, and returns the entries inside as
// start_rgn up to but not including end_rgn. If nothing overlaps, both are 0. With one area
// 0x1000-0x5000 and the range 0x2000-0x3000 the table becomes three areas, and the result is 1 and
// 2.
__init int isolate_range(memblock_area_array* t, phys_addr_t base, phys_addr_t size, unsigned* start_rgn,
                  unsigned* end_rgn) {
    *start_rgn = *end_rgn = 0;
    if (!cap_size(base, &size)) return 0;
    phys_addr_t end = base + size;
    // Each edge can cut one area at most, so two spare entries are enough for the whole walk.
    while (t->count + 2 > t->capacity)
        if (double_array(t, base, size) < 0) return -ENOMEM;
    for (unsigned i = 0; i < t->count; ++i) {
        memblock_area* r = &t->areas[i];
        phys_addr_t rbase = r->base, rend = area_end(*r);
        if (rbase >= end) break;
        if (rend <= base) continue;
        // The area starts below the range: it keeps the upper part, and the lower part becomes a
        // new entry before it. The total is lowered first because insert_area adds the same bytes
        // back.
        if (rbase < base) {
            r->base = base;
            r->size -= base - rbase;
            t->total_size -= base - rbase;
            insert_area(t, i, rbase, base - rbase, r->nid, r->flags);
        } else if (rend > end) {
            r->base = end;
            r->size -= end - rbase;
            t->total_size -= end - rbase;
            // The new entry is the part inside the range. Stepping i back makes the loop visit it
            // next, and it then lands in the branch that records it.
            insert_area(t, i--, rbase, end - rbase, r->nid, r->flags);
        } else {
            // A zero end_rgn means that no entry was recorded yet, so this is the first one.
            if (!*end_rgn) *start_rgn = i;
            *end_rgn = i + 1;
        }
    }
    return 0;
}

}  // namespace

__init int memblock_remove_range(memblock_area_array* t, phys_addr_t base, phys_addr_t size) {
    unsigned start, end;
    int ret = isolate_range(t, base, size, &start, &end);
    if (ret) return ret;
    // Going downwards keeps the remaining indices valid. The signed index also lets the empty
    // result, 0 and 0, start at -1 and skip the loop.
    for (int i = static_cast<int>(end) - 1; i >= static_cast<int>(start); --i) remove_area(t, i);
    return 0;
}

namespace {

// A wanted node of -1 accepts every area.
inline bool nid_matches(int want, int have) { return want == -1 || want == have; }

}  // namespace

// Both tables start with count 1 for their placeholder and a total of 0. The limit starts at the
// top of the 32-bit range.
__initdata constinit memblock_state memblock = {
    0xFFFFFFFFu,
    {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"},
    {1, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"},
};

__init int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) {
    return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

// The range is stored with no node, so it will not merge with a neighbour that was added with one.
__init int memblock_add(phys_addr_t base, phys_addr_t size) { return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0); }

// Nothing checks that the range lies in registered memory, and reserving a range twice is harmless
// because covered parts are skipped.
__init int memblock_reserve(phys_addr_t base, phys_addr_t size) {
    if (memblock_debug)
        pr_info("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(base + size - 1), 0UL, __builtin_return_address(0));
    return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

__init int memblock_remove(phys_addr_t base, phys_addr_t size) { return memblock_remove_range(&memblock.memory, base, size); }

// Freeing the middle of a reserved area splits it and so needs room in the table. This is why a
// free can fail with -ENOMEM.
__init int memblock_free(phys_addr_t base, phys_addr_t size) {
    if (memblock_debug)
        pr_info("   memblock_free: [%#016llx-%#016llx] %pF\n", static_cast<unsigned long long>(base),
                static_cast<unsigned long long>(base + size - 1), __builtin_return_address(0));
    return memblock_remove_range(&memblock.reserved, base, size);
}

// The doubled array is written through phys_to_virt, so memory must be registered and reachable
// that way below the current limit before this is called.
__init void memblock_allow_resize() { memblock_can_resize = true; }

__init phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }

__init bool memblock_is_memory(phys_addr_t addr) {
    for (unsigned i = 0; i < memblock.memory.count; ++i) {
        const memblock_area& r = memblock.memory.areas[i];
        if (addr >= r.base && addr < area_end(r) && r.size) return true;
    }
    return false;
}

// True for any overlap, not just full cover. Ends are exclusive: with 0x2000-0x3000 reserved,
// asking for 0x1000 bytes at 0x1000 gives false.
__init bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) {
    cap_size(base, &size);
    for (unsigned i = 0; i < memblock.reserved.count; ++i) {
        const memblock_area& r = memblock.reserved.areas[i];
        if (r.size && base < area_end(r) && r.base < base + size) return true;
    }
    return false;
}

// Hides the placeholder, so an empty table reports 0 and a loop over the regions ends at once.
__init unsigned memblock_reserved_count() { return memblock.reserved.areas[0].size ? memblock.reserved.count : 0; }

// The index counts entries in address order and holds only while the table is unchanged. Past the
// end the outputs are left alone.
__init bool memblock_reserved_region(unsigned idx, phys_addr_t* base, phys_addr_t* size) {
    if (idx >= memblock_reserved_count()) return false;
    *base = memblock.reserved.areas[idx].base;
    *size = memblock.reserved.areas[idx].size;
    return true;
}

// One step of a walk over memory in whole frames. The caller starts with *idx at -1 and gets -1
// back at the end, when the outputs are not written. Any output pointer may be null.
__init void __next_mem_pfn_range(int* idx, int nid, unsigned long* out_start, unsigned long* out_end, int* out_nid) {
    memblock_area_array* t = &memblock.memory;
    while (++*idx < static_cast<int>(t->count)) {
        const memblock_area& r = t->areas[*idx];
        // The base is rounded up and the end down, so partial frames are never reported. With 4
        // KiB pages 0x1800-0x4400 gives frames 2 and 3, and an area without a whole frame is
        // skipped.
        if (PFN_UP(r.base) >= PFN_DOWN(area_end(r))) continue;
        if (nid == MAX_NUMNODES || nid == -1 || r.nid == nid || r.nid == MAX_NUMNODES) break;
    }
    if (*idx >= static_cast<int>(t->count)) {
        *idx = -1;
        return;
    }
    const memblock_area& r = t->areas[*idx];
    if (out_start) *out_start = PFN_UP(r.base);
    if (out_end) *out_end = PFN_DOWN(area_end(r));
    if (out_nid) *out_nid = r.nid == MAX_NUMNODES ? 0 : r.nid;
}

// Finds the area holding the frame's first byte and returns its node, or -1 with the outputs
// untouched. Both bounds are rounded down here, unlike in the walk above.
__init int memblock_search_pfn_nid(unsigned long pfn, unsigned long* start_pfn, unsigned long* end_pfn) {
    phys_addr_t addr = static_cast<phys_addr_t>(pfn << PAGE_SHIFT);
    for (unsigned i = 0; i < memblock.memory.count; ++i) {
        const memblock_area& r = memblock.memory.areas[i];
        if (r.size && addr >= r.base && addr < area_end(r)) {
            *start_pfn = r.base >> PAGE_SHIFT;
            *end_pfn = area_end(r) >> PAGE_SHIFT;
            return r.nid == MAX_NUMNODES ? 0 : r.nid;
        }
    }
    return -1;
}

// Free ranges (memory minus reserved) from the top down; the highest
// aligned address that fits, or 0. The first frame is never handed out.
__init phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                        int nid) {
    // The old way of saying any node: still served, and pointed out.
    if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n")) nid = -1;
    if (!end) end = memblock.current_limit;
    // Starting at the first page or later keeps 0 free to mean failure.
    start = max(start, static_cast<phys_addr_t>(PAGE_SIZE));
    // A window that ends below its start becomes empty, so the search finds nothing.
    end = max(start, end);
    const memblock_area_array& mem = memblock.memory;
    const memblock_area_array& res = memblock.reserved;
    // Both loops run from high to low, so the first fit is the highest one. A block must fit into
    // a single area, even if the next area touches it.
    for (int i = static_cast<int>(mem.count) - 1; i >= 0; --i) {
        const memblock_area& m = mem.areas[i];
        if (!m.size || !nid_matches(nid, m.nid == MAX_NUMNODES ? 0 : m.nid)) continue;
        // Gaps between reserved areas, from the top.
        for (int k = static_cast<int>(res.areas[0].size ? res.count : 0); k >= 0; --k) {
            // Gap k lies between reserved areas k - 1 and k. The highest k is the space above the
            // last of them and 0 the space below the first, so an empty reserved table gives one
            // gap over everything.
            phys_addr_t gap_start = k ? area_end(res.areas[k - 1]) : 0;
            phys_addr_t gap_end = k < static_cast<int>(res.areas[0].size ? res.count : 0) ? res.areas[k].base : 0xFFFFFFFFu;
            phys_addr_t lo = max(max(m.base, gap_start), start);
            phys_addr_t hi = min(min(area_end(m), gap_end), end);
            // If hi is smaller than size, the subtraction below would wrap to a huge address.
            if (lo >= hi || hi < size) continue;
            // Align must be a power of two. With a free part 0x100000-0x1F0000, size 0x3000 and
            // align 0x4000, the start 0x1ED000 is rounded down to 0x1EC000. Rounding can fall
            // below lo, hence the test that follows.
            phys_addr_t cand = (hi - size) & ~(align - 1);
            if (cand >= lo) return cand;
        }
    }
    return 0;
}

// Only searches: until the caller reserves the result, the same address can be found again. The
// argument order differs from that of the function it calls.
__init phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align) {
    return memblock_find_in_range_node(size, align, start, end, -1);
}

__init phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid) {
    // A zero align would turn the finder's mask into 0 and with it every candidate address.
    if (!align) align = 64;
    phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid);
    // When the reserved table is full and cannot grow, a range that was found still counts as a
    // failure.
    if (found && !memblock_reserve(found, size)) return found;
    return 0;
}

__init phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end) {
    return memblock_alloc_range_nid(size, align, start, end, -1);
}

__init phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid) {
    return memblock_alloc_range_nid(size, align, 0, 0, nid);
}

__init phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
    return memblock_alloc_range_nid(size, align, 0, max_addr, -1);
}

// Never returns 0: a failure stops the machine. A max_addr of 0 stands for the current limit.
__init phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
    phys_addr_t found = __memblock_alloc_base(size, align, max_addr);
    if (!found)
        panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(max_addr));
    return found;
}

__init phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align) { return memblock_alloc_base(size, align, 0); }

// The first try keeps to the node and may fail quietly. The second takes any node and panics if
// that fails too.
__init phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid) {
    phys_addr_t found = memblock_alloc_nid(size, align, nid);
    return found ? found : memblock_alloc_base(size, align, 0);
}

namespace {

__init void* memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                   int nid) {
    if (WARN_ONCE_AT(nid == MAX_NUMNODES, "mm/memblock", 1143,
                     "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
        nid = -1;
    // Too late for the boot map: the general allocator serves it.
    if (WARN_ON_ONCE_AT(slab_is_available(), "mm/memblock", 1151)) return kzalloc(size, gfp_zero);
    if (!align) align = 64;
    // The upper bound is firm and never exceeds the current limit, whereas min_addr is a wish that
    // is given up below.
    if (!max_addr || max_addr > memblock.current_limit) max_addr = memblock.current_limit;
    for (;;) {
        phys_addr_t found = memblock_find_in_range_node(size, align, min_addr, max_addr, nid);
        // The order is the wanted node at or above min_addr, then any node there, and then both
        // again with min_addr at 0.
        if (!found && nid != -1) found = memblock_find_in_range_node(size, align, min_addr, max_addr, -1);
        if (found) {
            if (memblock_reserve(found, size)) return nullptr;
            void* p = phys_to_virt(found);
            // Callers receive zeroed memory here as they do from kzalloc above.
            memset(p, 0, size);
            return p;
        }
        // A zero min_addr means the widest search has already failed, which also ends the loop.
        if (!min_addr) return nullptr;
        min_addr = 0;
    }
}

}  // namespace

__init void* memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid) {
    if (memblock_debug)
        pr_info("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
                static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
                __builtin_return_address(0));
    return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

__init void* memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                  int nid) {
    if (memblock_debug)
        pr_info("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
                static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
                __builtin_return_address(0));
    void* p = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
    if (!p)
        panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
              static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr));
    return p;
}

namespace {

// Sets or clears a flag bit over a range of memory.
__init int set_area_flag(phys_addr_t base, phys_addr_t size, u32 flag, bool on) {
    memblock_area_array* t = &memblock.memory;
    unsigned start, end;
    int ret = isolate_range(t, base, size, &start, &end);
    // The split failed before any area was cut, so no flag has changed.
    if (ret) return ret;
    for (unsigned i = start; i < end; ++i) {
        if (on)
            t->areas[i].flags |= flag;
        else
            t->areas[i].flags &= ~flag;
    }
    // The split left pieces that may now equal their neighbours. Marking a range and clearing it
    // again thus ends with the single area it began with.
    merge_areas(t);
    return 0;
}

}  // namespace

__init int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) { return set_area_flag(base, size, MEMBLOCK_HOTPLUG, true); }

__init int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size) {
    return set_area_flag(base, size, MEMBLOCK_HOTPLUG, false);
}

// Shrinks every memory area to multiples of align, a power of two. With 0x1000, the area
// 0x1800-0x4400 becomes 0x2000-0x4000 and the total falls by 0xC00.
__init void memblock_trim_memory(phys_addr_t align) {
    memblock_area_array* t = &memblock.memory;
    for (unsigned i = 0; i < t->count; ++i) {
        memblock_area* r = &t->areas[i];
        phys_addr_t lo = ALIGN_UP(r->base, align), hi = area_end(*r) & ~(align - 1);
        if (lo == r->base && hi == area_end(*r)) continue;
        if (lo < hi) {
            t->total_size -= r->size - (hi - lo);
            r->base = lo;
            r->size = hi - lo;
        } else {
            // The next area has moved into slot i, so the index steps back. At slot 0 the unsigned
            // index wraps, and the loop's increment brings it back to 0.
            remove_area(t, i--);
        }
    }
}

// The limit is an amount of memory, not an address. With areas 0x0-0xA0000 and 0x100000-0x1000000
// and a limit of 0x200000, the first uses up 0xA0000 and the cut falls at 0x260000. If there is
// less memory than the limit, the cut stays at the top and nothing is removed.
__init void memblock_enforce_memory_limit(phys_addr_t limit) {
    if (!limit) return;
    phys_addr_t cut = 0xFFFFFFFFu;
    for (unsigned i = 0; i < memblock.memory.count; ++i) {
        const memblock_area& r = memblock.memory.areas[i];
        if (limit <= r.size) {
            cut = r.base + limit;
            break;
        }
        limit -= r.size;
    }
    memblock_remove_range(&memblock.memory, cut, 0xFFFFFFFFu - cut);
    memblock_remove_range(&memblock.reserved, cut, 0xFFFFFFFFu - cut);
}

// Applies where a search is given no upper end. An explicit end passed to memblock_find_in_range
// is used as it stands, even above this limit.
__init void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
__init phys_addr_t memblock_get_current_limit() { return memblock.current_limit; }

__init phys_addr_t memblock_start_of_DRAM() { return memblock.memory.areas[0].base; }
// The last entry has the highest end because the areas are sorted and do not overlap. An empty
// table yields 0.
__init phys_addr_t memblock_end_of_DRAM() { return area_end(memblock.memory.areas[memblock.memory.count - 1]); }

__init bool memblock_is_reserved(phys_addr_t addr) {
    for (unsigned i = 0; i < memblock.reserved.count; ++i) {
        const memblock_area& r = memblock.reserved.areas[i];
        if (r.size && addr >= r.base && addr < area_end(r)) return true;
    }
    return false;
}

__init void __memblock_dump_all() {
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %#llx reserved size = %#llx\n", static_cast<unsigned long long>(memblock.memory.total_size),
            static_cast<unsigned long long>(memblock.reserved.total_size));
    const memblock_area_array* arrays[] = {&memblock.memory, &memblock.reserved};
    for (const memblock_area_array* t : arrays) {
        pr_info(" %s.cnt  = 0x%lx\n", t->name, static_cast<unsigned long>(t->count));
        for (unsigned i = 0; i < t->count; ++i) {
            const memblock_area& r = t->areas[i];
            char nid_buf[32] = "";
            if (r.nid != MAX_NUMNODES) snprintf(nid_buf, sizeof(nid_buf), " on node %d", r.nid);
            pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", t->name, i,
                    static_cast<unsigned long long>(r.base), static_cast<unsigned long long>(area_end(r) - 1),
                    static_cast<unsigned long long>(r.size), nid_buf, static_cast<unsigned long>(r.flags));
        }
    }
}

// Any value containing "debug" turns the messages on, and a missing value is ignored.
static int __init early_memblock(char* p) {
    if (p && strstr(p, "debug")) memblock_debug = true;
    return 0;
}
early_param("memblock", early_memblock);
