// Setting up the node, its zones and the memory map from the early memory
// ranges; the zonelist, the per-CPU list sizes, the watermarks, the lower
// zone reserves and the reserve page blocks; the boot memory report and
// the hand-over of boot memory to the buddy allocator.
#include <asm/barrier.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/notifier.h>
#include <ulvek/pagevec.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/int_sqrt.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/vmstat.h>
#include <ulvek/wait.h>

#include "internal.h"

extern "C" {
int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int sysctl_lowmem_reserve_ratio = 32;
int percpu_pagelist_fraction;
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;
unsigned long vm_total_pages;
unsigned long nr_kernel_pages, nr_all_pages;
unsigned long dma_reserve;
extern char _text[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[];
extern char __init_begin[], __init_end[], __bss_start[], __bss_stop[];
}

namespace {

unsigned long required_kernelcore, required_movablecore;
unsigned long zone_movable_pfn;
int movable_zone;
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
DEFINE_MUTEX(zonelists_mutex);
DEFINE_MUTEX(pcp_batch_high_lock);

// Every early memory range as whole frames.
template <typename F>
void for_each_mem_pfn_range(F f) {
    int idx = -1;
    unsigned long start, end;
    int nid;
    while (__next_mem_pfn_range(&idx, -1, &start, &end, &nid), idx != -1) f(start, end);
}

unsigned long find_min_pfn_with_active_regions() {
    unsigned long lo = ~0UL;
    for_each_mem_pfn_range([&](unsigned long s, unsigned long) { lo = min(lo, s); });
    return lo == ~0UL ? 0 : lo;
}

void get_pfn_range_for_nid(unsigned long* start, unsigned long* end) {
    *start = ~0UL;
    *end = 0;
    for_each_mem_pfn_range([&](unsigned long s, unsigned long e) {
        *start = min(*start, s);
        *end = max(*end, e);
    });
    if (*start == ~0UL) *start = 0;
}

unsigned long absent_pages_in_range(unsigned long start, unsigned long end) {
    unsigned long present = 0;
    for_each_mem_pfn_range([&](unsigned long s, unsigned long e) {
        s = clamp(s, start, end);
        e = clamp(e, start, end);
        present += e - s;
    });
    return (end - start) - present;
}

// The zone's range clipped to the node's range.
void zone_range(unsigned j, unsigned long node_start, unsigned long node_end, unsigned long* zs,
                unsigned long* ze) {
    if (j == ZONE_MOVABLE) {
        if (!zone_movable_pfn) {
            *zs = *ze = 0;
            return;
        }
        *zs = zone_movable_pfn;
        *ze = min(node_end, arch_zone_highest_possible_pfn[movable_zone]);
    } else {
        *zs = arch_zone_lowest_possible_pfn[j];
        *ze = arch_zone_highest_possible_pfn[j];
        if (zone_movable_pfn) *ze = min(*ze, zone_movable_pfn);
    }
    if (*ze < node_start || *zs > node_end) {
        *zs = *ze = 0;
        return;
    }
    *ze = min(*ze, node_end);
    *zs = max(*zs, node_start);
}

// Where the Movable zone starts when "kernelcore" or "movablecore" asks
// for one.
void find_zone_movable_pfn() {
    unsigned long lowest = arch_zone_lowest_possible_pfn[0];
    movable_zone = arch_zone_highest_possible_pfn[0] > lowest ? 0 : -1;
    if (required_movablecore) {
        unsigned long total = 0;
        for_each_mem_pfn_range([&](unsigned long s, unsigned long e) { total += e - s; });
        unsigned long movable = ALIGN_UP(required_movablecore, pageblock_nr_pages);
        unsigned long core = movable < total ? total - movable : 0;
        required_kernelcore = max(required_kernelcore, core);
    }
    if (!required_kernelcore || movable_zone < 0) return;
    unsigned long left = required_kernelcore;
    unsigned long start_pfn = 0;
    for_each_mem_pfn_range([&](unsigned long s, unsigned long e) {
        if (start_pfn || !left) return;
        if (e <= lowest) {
            left -= min(left, e - s);
            return;
        }
        s = max(s, lowest);
        if (e - s >= left) {
            start_pfn = s + left;
            left = 0;
        } else {
            left -= e - s;
        }
    });
    if (start_pfn) zone_movable_pfn = ALIGN_UP(start_pfn, pageblock_nr_pages);
}

unsigned long calc_memmap_size(unsigned long spanned, unsigned long present) {
    unsigned long pages = spanned > present + (present >> 4) ? present : spanned;
    return PAGE_ALIGN(pages * sizeof(page)) >> PAGE_SHIFT;
}

void init_currently_empty_zone(zone* z, unsigned long start, unsigned long size) {
    // The heads page waits sleep on: one per 256 pages, 4 to 4096 of them.
    unsigned long entries = roundup_pow_of_two(static_cast<u32>(max(1UL, size / 256)));
    entries = clamp(entries, 4UL, 4096UL);
    z->wait_hash_size = entries;
    z->wait_hash_bits = ilog2(static_cast<u32>(entries));
    z->wait_hash = static_cast<waitqueue_head*>(__alloc_bootmem(entries * sizeof(waitqueue_head), 64, 16UL << 20));
    BUG_ON(!z->wait_hash);
    for (unsigned long i = 0; i < entries; ++i) init_waitqueue_head(&z->wait_hash[i]);
    z->node->zone_count = zone_idx(z) + 1;
    z->start_pfn = start;
    for (unsigned o = 0; o < MAX_ORDER; ++o) {
        for (unsigned t = 0; t < MIGRATE_TYPES; ++t) INIT_LIST_HEAD(&z->free_area[o].block_list[t]);
        z->free_area[o].free_blocks = 0;
    }
}

void memmap_init_zone(unsigned long size, unsigned zidx, unsigned long start) {
    zone* z = &contig_page_data.node_zones[zidx];
    unsigned long end = start + size;
    for (unsigned long pfn = start; pfn < end; ++pfn) {
        if (!pfn_valid(pfn)) continue;
        page* p = pfn_to_page(pfn);
        p->flags = (static_cast<unsigned long>(zidx) << ZONE_BIT) |
                   ((pfn >> PFN_SECTION_SHIFT) << SECTION_SHIFT_IN_FLAGS) | (1UL << PG_reserved);
        p->mapping = nullptr;
        p->index = 0;
        atomic_set(&p->_count, 1);
        atomic_set(&p->_mapcount, -1);
        INIT_LIST_HEAD(&p->lru);
        p->private_ = 0;
        p->mem_cgroup = nullptr;
        // Every block starts Movable; kernel allocations claim blocks by
        // fallback and the reserve set-up converts some.
        if (!(pfn & (pageblock_nr_pages - 1)) && pfn < zone_end_pfn(z))
            set_pageblock_migratetype(p, MIGRATE_MOVABLE);
    }
}

void pageset_update(per_cpu_pageset* pcp, unsigned long high, unsigned long batch) {
    // A concurrent free must never see a batch above the new high.
    pcp->batch = 1;
    smp_wmb();
    pcp->high = static_cast<int>(high);
    smp_wmb();
    pcp->batch = static_cast<int>(batch);
}

void pageset_init(per_cpu_pageset* pcp) {
    memset(pcp, 0, sizeof(*pcp));
    for (unsigned t = 0; t < MIGRATE_PCPTYPES; ++t) INIT_LIST_HEAD(&pcp->lists[t]);
}

void free_area_init_core(mem_node* node) {
    unsigned long start = node->node_first_frame;
    unsigned long node_end = start + node->node_spanned_frames;
    for (unsigned j = 0; j < MAX_NR_ZONES; ++j) {
        zone* z = &node->node_zones[j];
        unsigned long zs, ze;
        zone_range(j, node->node_first_frame, node_end, &zs, &ze);
        unsigned long size = ze - zs;
        unsigned long realsize = size - (size ? absent_pages_in_range(zs, ze) : 0);
        unsigned long freesize = realsize;
        unsigned long memmap = calc_memmap_size(size, realsize);
        if (freesize >= memmap) {
            freesize -= memmap;
            if (memmap) pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j], memmap);
        } else {
            pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap, freesize);
        }
        if (j == 0 && freesize > dma_reserve) {
            freesize -= dma_reserve;
            pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
        }
        nr_kernel_pages += freesize;
        nr_all_pages += freesize;
        z->spanned_frames = size;
        z->present_frames = realsize;
        z->managed_frames = freesize;
        z->name = zone_names[j];
        spin_lock_init(&z->lock);
        spin_lock_init(&z->lru_list_lock);
        z->node = node;
        z->cpu_pagesets = &boot_pageset;
        if (realsize) pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], realsize, zone_batchsize(z));
        mod_zone_page_state(z, NR_ALLOC_BATCH, static_cast<long>(z->managed_frames));
        if (!size) continue;
        init_currently_empty_zone(z, zs, size);
        memmap_init_zone(size, j, zs);
    }
}

void free_area_init_node(unsigned long node_start_pfn) {
    mem_node* node = &contig_page_data;
    WARN_ON_AT(node->zone_count, "mm/page_alloc", 5004);
    node->node_number = 0;
    node->node_first_frame = node_start_pfn;
    unsigned long start, end;
    get_pfn_range_for_nid(&start, &end);
    pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0, static_cast<u64>(start) << PAGE_SHIFT,
            end > start ? (static_cast<u64>(end) << PAGE_SHIFT) - 1 : 0ULL);
    unsigned long spanned = 0, absent = 0;
    for (unsigned j = 0; j < MAX_NR_ZONES; ++j) {
        unsigned long zs, ze;
        zone_range(j, start, end, &zs, &ze);
        spanned += ze - zs;
        if (ze > zs) absent += absent_pages_in_range(zs, ze);
    }
    node->node_spanned_frames = spanned;
    node->node_present_frames = spanned - absent;
    pr_debug("On node %d totalpages: %lu\n", 0, node->node_present_frames);
    free_area_init_core(node);
}

void calculate_totalreserve_pages() {
    unsigned long reserve_pages = 0;
    for_each_zone(z) {
        long max_res = 0;
        for (unsigned j = zone_idx(z); j < MAX_NR_ZONES; ++j) max_res = max(max_res, z->lowmem_reserve[j]);
        unsigned long r = static_cast<unsigned long>(max_res) + high_wmark_pages(z);
        r = min(r, z->managed_frames);
        z->dirty_reserve = r;
        reserve_pages += r;
    }
    dirty_balance_reserve = reserve_pages;
    totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve() {
    if (sysctl_lowmem_reserve_ratio < 1) sysctl_lowmem_reserve_ratio = 1;
    zone* normal = &contig_page_data.node_zones[ZONE_NORMAL];
    zone* movable = &contig_page_data.node_zones[ZONE_MOVABLE];
    normal->lowmem_reserve[ZONE_NORMAL] = 0;
    normal->lowmem_reserve[ZONE_MOVABLE] = static_cast<long>(movable->managed_frames / sysctl_lowmem_reserve_ratio);
    movable->lowmem_reserve[ZONE_MOVABLE] = 0;
    calculate_totalreserve_pages();
}

bool pageblock_has_reserved(unsigned long pfn, unsigned long end) {
    for (; pfn < end; ++pfn)
        if (!pfn_valid(pfn) || PageReserved(pfn_to_page(pfn))) return true;
    return false;
}

// Marks up to two page blocks "Reserve" (enough for the min watermark),
// or gives back blocks that are no longer wanted. Zone lock held.
void setup_zone_migrate_reserve(zone* z) {
    unsigned long start = ALIGN_UP(z->start_pfn, pageblock_nr_pages);
    unsigned long end = zone_end_pfn(z);
    int reserve = static_cast<int>(DIV_ROUND_UP(min_wmark_pages(z), pageblock_nr_pages));
    reserve = min(reserve, 2);
    int old_reserve = z->reserve_blocks;
    if (reserve == old_reserve) return;
    z->reserve_blocks = reserve;
    for (unsigned long pfn = start; pfn < end; pfn += pageblock_nr_pages) {
        if (!pfn_valid(pfn)) continue;
        page* p = pfn_to_page(pfn);
        unsigned long mt = get_pageblock_migratetype_pfn(pfn);
        if (reserve > 0) {
            if (pageblock_has_reserved(pfn, min(pfn + pageblock_nr_pages, end))) continue;
            if (mt == MIGRATE_RESERVE) {
                reserve--;
                continue;
            }
            if (mt == MIGRATE_MOVABLE) {
                set_pageblock_migratetype(p, MIGRATE_RESERVE);
                move_freepages_block(z, p, MIGRATE_RESERVE);
                reserve--;
                continue;
            }
        } else if (!old_reserve) {
            break;
        }
        if (mt == MIGRATE_RESERVE) {
            set_pageblock_migratetype(p, MIGRATE_MOVABLE);
            move_freepages_block(z, p, MIGRATE_MOVABLE);
        }
    }
}

void setup_zone_inactive_ratio(zone* z) {
    unsigned long gb = z->managed_frames >> (30 - PAGE_SHIFT);
    z->inactive_ratio = gb ? static_cast<unsigned>(int_sqrt(10 * gb)) : 1;
}

}  // namespace

int zone_batchsize(zone* z) {
    unsigned long batch = z->managed_frames / 1024;
    if (batch * PAGE_SIZE > 512 * 1024) batch = (512 * 1024) / PAGE_SIZE;
    batch /= 4;
    if (batch < 1) batch = 1;
    return static_cast<int>(rounddown_pow_of_two(static_cast<u32>(batch + batch / 2))) - 1;
}

void pageset_set_high_and_batch(zone* z, per_cpu_pageset* pcp) {
    if (percpu_pagelist_fraction) {
        unsigned long high = z->managed_frames / percpu_pagelist_fraction;
        unsigned long batch = max(1UL, high / 4);
        if (high / 4 > 96) batch = 96;
        pageset_update(pcp, high, batch);
    } else {
        unsigned long batch = static_cast<unsigned long>(zone_batchsize(z));
        pageset_update(pcp, 6 * batch, max(1UL, batch));
    }
}

void free_area_init_nodes(unsigned long* max_zone_pfn) {
    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
    arch_zone_lowest_possible_pfn[0] = find_min_pfn_with_active_regions();
    arch_zone_highest_possible_pfn[0] = max_zone_pfn[0];
    zone_movable_pfn = 0;
    find_zone_movable_pfn();

    pr_info("Zone ranges:\n");
    pr_info("  %-8s ", zone_names[ZONE_NORMAL]);
    if (arch_zone_lowest_possible_pfn[0] == arch_zone_highest_possible_pfn[0])
        pr_cont("empty\n");
    else
        pr_cont("[mem %#018Lx-%#018Lx]\n", static_cast<u64>(arch_zone_lowest_possible_pfn[0]) << PAGE_SHIFT,
                (static_cast<u64>(arch_zone_highest_possible_pfn[0]) << PAGE_SHIFT) - 1);
    pr_info("Movable zone start for each node\n");
    if (zone_movable_pfn) pr_info("  Node %d: %#018Lx\n", 0, static_cast<u64>(zone_movable_pfn) << PAGE_SHIFT);
    pr_info("Early memory node ranges\n");
    for_each_mem_pfn_range([](unsigned long s, unsigned long e) {
        pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", 0, static_cast<u64>(s) << PAGE_SHIFT,
                (static_cast<u64>(e) << PAGE_SHIFT) - 1);
    });
    unsigned long start = find_min_pfn_with_active_regions();
    free_area_init_node(start);
}

void build_all_zonelists(mem_node*, zone*) {
    mem_node* node = &contig_page_data;
    zonelist* zl = &node->node_zonelists[0];
    unsigned n = 0;
    for (int j = MAX_NR_ZONES - 1; j >= 0; --j) {
        zone* z = &node->node_zones[j];
        if (populated_zone(z)) zl->refs[n++] = {z, j};
    }
    zl->refs[n] = {nullptr, 0};
    zl->cache = nullptr;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        per_cpu_pageset* pcp = per_cpu_ptr(&boot_pageset, cpu);
        pageset_init(pcp);
        pageset_update(pcp, 0, 1);
    }
    vm_total_pages = nr_free_pagecache_pages();
    page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
    pr_info("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1, "Zone",
            page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(vm_total_pages));
}

// A dead CPU's batches, frames and counters go back to the zones, from
// the CPU hot-plug chain once it has landed.
void page_alloc_cpu_dead(unsigned cpu) {
    lru_add_drain_cpu(cpu);
    for_each_populated_zone(z) drain_pages_zone(cpu, z);
    vm_events_fold_cpu(cpu);
    cpu_vm_stats_fold(cpu);
}

namespace {

int page_alloc_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DEAD)
        page_alloc_cpu_dead(static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu)));
    return NOTIFY_OK;
}

constinit notifier page_alloc_cpu_nb = {.notifier_call = page_alloc_cpu_notify, .next = nullptr,
                                              .priority = 0};

}  // namespace

void page_alloc_init() { register_cpu_notifier(&page_alloc_cpu_nb); }

void setup_per_cpu_pageset() {
    for_each_populated_zone(z) {
        auto* sets = static_cast<per_cpu_pageset*>(__alloc_percpu(sizeof(per_cpu_pageset), alignof(per_cpu_pageset)));
        BUG_ON(!sets);
        unsigned cpu;
        for_each_possible_cpu(cpu) {
            per_cpu_pageset* pcp = per_cpu_ptr(sets, cpu);
            pageset_init(pcp);
            pageset_set_high_and_batch(z, pcp);
        }
        z->cpu_pagesets = sets;
    }
}

void setup_per_zone_wmarks() {
    mutex_lock(&zonelists_mutex);
    unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    for_each_zone(z) lowmem_pages += z->managed_frames;
    for_each_zone(z) {
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);  // guards: wmarks, free lists moved by the reserve set-up
        unsigned long tmp = lowmem_pages ? static_cast<unsigned long>(static_cast<u64>(pages_min) * z->managed_frames / lowmem_pages) : 0;
        z->wmarks[WMARK_MIN] = tmp;
        z->wmarks[WMARK_LOW] = tmp + tmp / 4;
        z->wmarks[WMARK_HIGH] = tmp + tmp / 2;
        __mod_zone_page_state(z, NR_ALLOC_BATCH,
                              static_cast<long>(high_wmark_pages(z) - low_wmark_pages(z)) -
                                  atomic_read(&z->vm_stat[NR_ALLOC_BATCH]));
        if (populated_zone(z)) setup_zone_migrate_reserve(z);
        spin_unlock_irqrestore(&z->lock, flags);
    }
    calculate_totalreserve_pages();
    mutex_unlock(&zonelists_mutex);
}

// The square root of 16 x the usable kilobytes, within 128 KiB .. 64 MiB.
int min_free_kbytes_for(unsigned long lowmem_kbytes) {
    return clamp(static_cast<int>(int_sqrt(lowmem_kbytes * 16)), 128, 65536);
}

int init_per_zone_wmark_min() {
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    int new_min = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
    if (new_min > user_min_free_kbytes)
        min_free_kbytes = min_free_kbytes_for(lowmem_kbytes);
    else
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n", new_min,
                user_min_free_kbytes);
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    setup_per_zone_lowmem_reserve();
    for_each_zone(z) setup_zone_inactive_ratio(z);
    return 0;
}
device_initcall(init_per_zone_wmark_min);

// The sysctl writes, once the sysctl tables exist.
int min_free_kbytes_update(int value) {
    if (value < 0) return -EINVAL;
    min_free_kbytes = value;
    user_min_free_kbytes = value;
    setup_per_zone_wmarks();
    return 0;
}

int lowmem_reserve_ratio_update(int value) {
    sysctl_lowmem_reserve_ratio = value;
    setup_per_zone_lowmem_reserve();
    return 0;
}

int percpu_pagelist_fraction_update(int value) {
    if (value < 0 || (value >= 1 && value < 8)) return -EINVAL;
    mutex_lock(&pcp_batch_high_lock);
    if (value != percpu_pagelist_fraction) {
        percpu_pagelist_fraction = value;
        for_each_populated_zone(z) {
            if (z->cpu_pagesets == &boot_pageset) continue;
            unsigned cpu;
            for_each_possible_cpu(cpu) pageset_set_high_and_batch(z, per_cpu_ptr(z->cpu_pagesets, cpu));
        }
    }
    mutex_unlock(&pcp_batch_high_lock);
    return 0;
}

namespace {

int parse_core_option(char* p, unsigned long* frames) {
    if (!p || !*p) return -EINVAL;
    u64 size = memparse(p, &p);
    WARN_ON_AT((size >> PAGE_SHIFT) > 0xFFFFFFFFULL, "mm/page_alloc", 5430);
    *frames = static_cast<unsigned long>(size >> PAGE_SHIFT);
    return 0;
}

int __init cmdline_parse_kernelcore(char* p) { return parse_core_option(p, &required_kernelcore); }
int __init cmdline_parse_movablecore(char* p) { return parse_core_option(p, &required_movablecore); }

}  // namespace

early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);

// --- Hand-over and the boot report ---------------------------------------

void __free_pages_bootmem(page* p, unsigned order) {
    unsigned long n = 1UL << order;
    for (unsigned long i = 0; i < n; ++i) {
        ClearPageFlag(p + i, PG_reserved);
        atomic_set(&p[i]._count, 0);
    }
    page_zone(p)->managed_frames += n;
    atomic_set(&p->_count, 1);
    __free_pages(p, order);
}

void mem_init_print_info(const char* str) {
    unsigned long physpages = contig_page_data.node_present_frames;
    unsigned long codesize = _etext - _text;
    unsigned long datasize = _edata - _sdata;
    unsigned long rosize = __end_rodata - __start_rodata;
    unsigned long bss_size = __bss_stop - __bss_start;
    unsigned long init_size = __init_end - __init_begin;
    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
            "%luK reserved, %luK cma-reserved%s%s)\n",
            global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
            codesize >> 10, datasize >> 10, rosize >> 10, init_size >> 10, bss_size >> 10,
            (physpages - totalram_pages) << (PAGE_SHIFT - 10), 0UL, str ? ", " : "", str ? str : "");
}

void* alloc_large_system_hash(const char* name, unsigned long bucketsize, unsigned long numentries, int scale,
                              int flags, unsigned* hash_shift, unsigned* hash_mask, unsigned long low_limit,
                              unsigned long high_limit) {
    if (!numentries) {
        numentries = ALIGN_UP(nr_kernel_pages, 256UL);
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        if (flags & HASH_SMALL) {
            WARN_ON_AT(!(flags & HASH_EARLY), "mm/page_alloc", 6024);
            if (!(numentries >> *hash_shift)) numentries = 1UL << *hash_shift;
        } else if (numentries * bucketsize < PAGE_SIZE) {
            numentries = PAGE_SIZE / bucketsize;
        }
    }
    numentries = roundup_pow_of_two(static_cast<u32>(numentries));
    u64 max = high_limit;
    if (!max) max = (static_cast<u64>(nr_all_pages) << PAGE_SHIFT) / 16 / bucketsize;
    max = min<u64>(max, 1ULL << 31);
    if (numentries < low_limit) numentries = low_limit;
    if (numentries > max) numentries = static_cast<unsigned long>(max);
    unsigned log2qty = ilog2(static_cast<u32>(numentries));
    void* table = nullptr;
    unsigned long size;
    do {
        size = bucketsize << log2qty;
        if (flags & HASH_EARLY)
            table = __alloc_bootmem(size, 64, 16UL << 20);
        else if (get_order(size) < MAX_ORDER)
            table = alloc_pages_exact(size, gfp_atomic);
    } while (!table && size > PAGE_SIZE && --log2qty);
    if (!table) panic("Failed to allocate %s hash table\n", name);
    // The order is the size's own log2 less a page's: a table smaller than a
    // page shows a negative order.
    pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", name, 1L << log2qty,
            static_cast<int>(ilog2(static_cast<u32>(size))) - static_cast<int>(PAGE_SHIFT), size);
    if (hash_shift) *hash_shift = log2qty;
    if (hash_mask) *hash_mask = (1U << log2qty) - 1;
    return table;
}
