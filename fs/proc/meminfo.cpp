// /proc/meminfo: the memory counters in kilobytes, in the fixed layout
// that tools parse.
#include <asm/atomic.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/swap.h>
#include <ulvek/vmalloc.h>
#include <ulvek/vmstat.h>
#include <uapi/ulvek/sysinfo.h>

#include "internal.h"

// Kept by the swap code when it exists.
extern "C" [[gnu::weak]] void si_swapinfo(sysinfo* val);

namespace {

// The vmalloc area's size as the file has always shown it.
constexpr unsigned long kVmallocTotalKb = 509876;

unsigned long k(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

long available_pages(long free) {
    unsigned long wmark_low = 0;
    for_each_zone(z) wmark_low += z->wmarks[WMARK_LOW];
    long available = free - static_cast<long>(wmark_low);
    long pagecache = global_page_state(NR_ACTIVE_FILE) + global_page_state(NR_INACTIVE_FILE);
    pagecache -= min(pagecache / 2, static_cast<long>(wmark_low));
    available += pagecache;
    long reclaimable = global_page_state(NR_SLAB_RECLAIMABLE);
    available += reclaimable - min(reclaimable / 2, static_cast<long>(wmark_low));
    return available < 0 ? 0 : available;
}

int meminfo_proc_show(seq_file* m, void*) {
    sysinfo i = {};
    si_meminfo(&i);
    if (si_swapinfo) si_swapinfo(&i);
    // Swap-cache pages are counted as file pages but are shown apart.
    unsigned long swapcached = total_swapcache_pages();
    long cached = global_page_state(NR_FILE_PAGES) - static_cast<long>(swapcached) - static_cast<long>(i.bufferram);
    if (cached < 0) cached = 0;
    unsigned long committed = vm_memory_committed();
    unsigned long vmalloc_used = 0, vmalloc_chunk = 0;
    get_vmalloc_info(&vmalloc_used, &vmalloc_chunk);
    auto g = [](zone_stat_item item) { return k(static_cast<unsigned long>(global_page_state(item))); };
    seq_printf(m,
               "MemTotal:       %8lu kB\nMemFree:        %8lu kB\nMemAvailable:   %8lu kB\n"
               "Buffers:        %8lu kB\nCached:         %8lu kB\nSwapCached:     %8lu kB\n"
               "Active:         %8lu kB\nInactive:       %8lu kB\nActive(anon):   %8lu kB\n"
               "Inactive(anon): %8lu kB\nActive(file):   %8lu kB\nInactive(file): %8lu kB\n"
               "Unevictable:    %8lu kB\nMlocked:        %8lu kB\nSwapTotal:      %8lu kB\n"
               "SwapFree:       %8lu kB\nDirty:          %8lu kB\nWriteback:      %8lu kB\n"
               "AnonPages:      %8lu kB\nMapped:         %8lu kB\nShmem:          %8lu kB\n"
               "Slab:           %8lu kB\nSReclaimable:   %8lu kB\nSUnreclaim:     %8lu kB\n"
               "KernelStack:    %8lu kB\nPageTables:     %8lu kB\nNFS_Unstable:   %8lu kB\n"
               "Bounce:         %8lu kB\nWritebackTmp:   %8lu kB\nCommitLimit:    %8lu kB\n"
               "Committed_AS:   %8lu kB\nVmallocTotal:   %8lu kB\nVmallocUsed:    %8lu kB\n"
               "VmallocChunk:   %8lu kB\n",
               k(i.totalram), k(i.freeram), k(static_cast<unsigned long>(available_pages(i.freeram))),
               k(i.bufferram), k(static_cast<unsigned long>(cached)), k(swapcached),
               g(NR_ACTIVE_ANON) + g(NR_ACTIVE_FILE), g(NR_INACTIVE_ANON) + g(NR_INACTIVE_FILE),
               g(NR_ACTIVE_ANON), g(NR_INACTIVE_ANON), g(NR_ACTIVE_FILE), g(NR_INACTIVE_FILE),
               g(NR_UNEVICTABLE), g(NR_MLOCK), k(i.totalswap), k(i.freeswap), g(NR_FILE_DIRTY),
               g(NR_WRITEBACK), g(NR_ANON_PAGES), g(NR_FILE_MAPPED), g(NR_SHMEM),
               g(NR_SLAB_RECLAIMABLE) + g(NR_SLAB_UNRECLAIMABLE), g(NR_SLAB_RECLAIMABLE),
               g(NR_SLAB_UNRECLAIMABLE),
               static_cast<unsigned long>(global_page_state(NR_KERNEL_STACK)) * 8192 / 1024, g(NR_PAGETABLE),
               g(NR_UNSTABLE_NFS), g(NR_BOUNCE), g(NR_WRITEBACK_TEMP), k(vm_commit_limit()),
               k(static_cast<unsigned long>(committed)), kVmallocTotalKb, vmalloc_used >> 10, vmalloc_chunk >> 10);
    return 0;
}

int __init proc_meminfo_init() {
    proc_create("meminfo", 0, nullptr, &single_show_file<meminfo_proc_show>::fops);
    return 0;
}

}  // namespace

fs_initcall(proc_meminfo_init);
