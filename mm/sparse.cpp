// Memory sections: 65536 frames (256 MiB) each. A section that holds RAM
// gets its own memory map (one descriptor per frame) and its page-block
// flags; every frame-to-descriptor conversion goes through this table.
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/memblock.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/pfn.h>
#include <ulvek/printk.h>

#include "internal.h"

constinit section_record mem_section[NR_MEM_SECTIONS];

namespace {

constexpr unsigned long kMaxPfn = NR_MEM_SECTIONS * PAGES_PER_SECTION;
constexpr unsigned long kUsemapSize = 32;  // 64 blocks of four bits
constexpr unsigned long kGoal = 16UL << 20;

void validate_limits(unsigned long* start, unsigned long* end) {
    if (*start > kMaxPfn) {
        WARN_ON_ONCE(true);
        *start = *end = kMaxPfn;
    } else if (*end > kMaxPfn) {
        WARN_ON_ONCE(true);
        *end = kMaxPfn;
    }
}

inline int section_nid(const section_record* ms) { return static_cast<int>(ms->section_mem_map >> 2); }

// A section without a memory map has no descriptors for its frames: it
// leaves the memory ranges (the zones count it absent) and every one of its
// frames stays reserved in the boot allocator, so nothing is allocated there
// any more and the hand-over never gives them to the page allocator.
void leave_out_section(unsigned s) {
    const unsigned long first = static_cast<unsigned long>(s) << PFN_SECTION_SHIFT;
    const u64 start = static_cast<u64>(first) << PAGE_SHIFT, size = static_cast<u64>(PAGES_PER_SECTION) << PAGE_SHIFT;
    pr_err("sparse: section %u [mem %#010llx-%#010llx] left out: no memory map\n", s, start, start + size - 1);
    ignore_result(memblock_remove(PFN_PHYS(first), static_cast<phys_addr_t>(size)));
    ignore_result(reserve_bootmem(PFN_PHYS(first), static_cast<unsigned long>(size), BOOTMEM_DEFAULT));
}

// The descriptors a section's memory map holds: its RAM frames, rounded up
// to a whole largest buddy block, so that the buddy of every block of RAM
// has one (zeroed: never free, it is never merged with). The rest of the
// 65536 would stand for no memory: 2.2 MB of a 16 MB box's RAM.
unsigned long map_frames(const section_record* ms) {
    return min(ALIGN_UP(ms->ram_frames, 1UL << (MAX_ORDER - 1)), PAGES_PER_SECTION);
}

}  // namespace

void memory_present(int nid, unsigned long start, unsigned long end) {
    start &= ~(PAGES_PER_SECTION - 1);
    validate_limits(&start, &end);
    for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
        section_record* ms = &mem_section[pfn >> PFN_SECTION_SHIFT];
        if (!ms->section_mem_map) ms->section_mem_map = (static_cast<unsigned long>(nid) << 2) | SECTION_MARKED_PRESENT;
        ms->ram_frames = max(ms->ram_frames, min(end - pfn, PAGES_PER_SECTION));
    }
}

bool pfn_section_present(unsigned long pfn) {
    section_record* ms = __pfn_to_section(pfn);
    return ms && (ms->section_mem_map & SECTION_MARKED_PRESENT);
}

page* sparse_decode_mem_map(unsigned long coded, unsigned long pnum) {
    return reinterpret_cast<page*>((coded & SECTION_MAP_MASK) + (pnum << PFN_SECTION_SHIFT) * sizeof(page));
}

void sparse_init() {
    auto** usemaps =
        static_cast<unsigned long**>(__alloc_bootmem_nopanic(NR_MEM_SECTIONS * sizeof(unsigned long*), 64, kGoal));
    if (!usemaps) panic("can not allocate usemap_map\n");
    // Usage maps: one allocation per run of present sections of one node.
    unsigned run_start = NR_MEM_SECTIONS, run_count = 0;
    auto flush_run = [&](unsigned end) {
        if (!run_count) return;
        auto* maps = static_cast<unsigned long*>(__alloc_bootmem_nopanic(run_count * kUsemapSize, 64, kGoal));
        if (!maps) pr_warn("%s: allocation failed\n", "sparse_early_usemaps_alloc_node");
        for (unsigned s = run_start; s < end; ++s) {
            if (!(mem_section[s].section_mem_map & SECTION_MARKED_PRESENT)) continue;
            usemaps[s] = maps;
            if (maps) maps += kUsemapSize / sizeof(unsigned long);
        }
        run_count = 0;
    };
    int run_nid = -1;
    for (unsigned s = 0; s < NR_MEM_SECTIONS; ++s) {
        section_record* ms = &mem_section[s];
        if (!(ms->section_mem_map & SECTION_MARKED_PRESENT)) continue;
        if (section_nid(ms) != run_nid) {
            flush_run(s);
            run_start = s;
            run_nid = section_nid(ms);
        }
        ++run_count;
    }
    flush_run(NR_MEM_SECTIONS);
    bool left_out[NR_MEM_SECTIONS] = {};
    for (unsigned s = 0; s < NR_MEM_SECTIONS; ++s) {
        section_record* ms = &mem_section[s];
        if (!(ms->section_mem_map & SECTION_MARKED_PRESENT)) continue;
        // Without its usage map the section cannot have a memory map either.
        page* map = nullptr;
        if (usemaps[s])
            map = static_cast<page*>(__alloc_bootmem_nopanic(map_frames(ms) * sizeof(page), PAGE_SIZE, kGoal));
        if (!map) {
            if (usemaps[s])
                pr_err("%s: sparsemem memory map backing failed some memory will not be available.\n",
                       "sparse_early_mem_map_alloc");
            ms->section_mem_map = 0;
            left_out[s] = true;
            continue;
        }
        unsigned long coded = reinterpret_cast<unsigned long>(map) - (static_cast<unsigned long>(s) << PFN_SECTION_SHIFT) * sizeof(page);
        ms->section_mem_map = (ms->section_mem_map & 3) | coded | SECTION_HAS_MEM_MAP;
        ms->pageblock_flags = usemaps[s];
    }
    free_bootmem(virt_to_phys(usemaps), NR_MEM_SECTIONS * sizeof(unsigned long*));
    for (unsigned s = 0; s < NR_MEM_SECTIONS; ++s)
        if (left_out[s]) leave_out_section(s);
}
