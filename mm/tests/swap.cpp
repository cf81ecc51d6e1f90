// Swap: anonymous pages reclaimed to a swap area and faulted back with
// their contents, fork sharing swapped pages, swapoff bringing every page
// home, and the header and priority rules of swapon; System V shared-memory
// segments' pages counted when swapped and populated in a locked space.
#include <asm/timex.h>
#include <ulvek/errno.h>
#include <ulvek/ipc.h>
#include <ulvek/ktest.h>
#include <ulvek/memcontrol.h>
#include <ulvek/pagevec.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/rmap.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmalloc.h>
#include <ulvek/vmstat.h>

#include "../../block/tests/ram_disk_fixture.h"
#include "../../fs/tests/fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "arch/mips/kernel/tests/trap-harness.h"
#include "../internal.h"
#include "../swap_internal.h"
#include "../vmscan_internal.h"
#include "memcg_fixture.h"
#include "tests/kernel/log-count.h"
#include "vm_fixture.h"

extern "C" {
long sys_sysinfo(void* info);
long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void* ptr, long fifth);
long sys_madvise(unsigned long start, size_t len, int advice);
long sys_mlockall(int flags);
long sys_mincore(unsigned long start, size_t len, u8* vec);
}

using namespace vm_test;

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;

// A swap area on a RAM disk reached through a device node: the header
// is written straight into the disk, swapon and swapoff go by the path.
struct ram_area {
    static inline int next_minor = 40;
    unsigned long blocks;
    char name[16];
    ram_disk_node node;
    ram_area(unsigned long blocks, u32 version = 1, u32 last_page = ~0u, const char* sig = "SWAPSPACE2")
        : blocks(blocks), name(), node(named(name, next_minor), next_minor, blocks * (P >> 9)) {
        next_minor++;
        if (!node.ok()) return;
        auto* w = reinterpret_cast<u32*>(node.data());
        w[1024 / 4] = version;
        w[1028 / 4] = last_page == ~0u ? blocks - 1 : last_page;
        memcpy(node.data() + 4086, sig, 10);
    }
    bool ok() { return node.ok(); }
    // The area's type, or the error of swapon.
    int on(int flags = 0) {
        kernel_ds_scope ds;
        int err = static_cast<int>(sys_swapon(node.path(), flags));
        if (err) return err;
        for (unsigned k = 0; k < nr_swapfiles; k++)
            if ((swap_info[k]->flags & SWP_WRITEOK) && swap_info[k]->block_dev->bd_disk == node.rd()->disk)
                return static_cast<int>(k);
        return -ENOENT;
    }
    int off() {
        kernel_ds_scope ds;
        return static_cast<int>(sys_swapoff(node.path()));
    }
    static const char* named(char* buf, int minor) {
        snprintf(buf, 16, "swapdisk%d", minor);
        return buf;
    }
    unsigned long reads() { return node.rd()->read_sectors / (P >> 9); }
    unsigned long writes() { return node.rd()->write_sectors / (P >> 9); }
};

unsigned long pattern(unsigned long i) { return 0x5a000000 | (i * 2654435761u & 0xffffff); }

// Reclaims until no anonymous page of mm is resident (or gives up).
void reclaim_anon(mm_struct* mm) {
    // A target no zone can meet takes every pass down to the lowest
    // priority, where the anonymous lists are scanned however much page
    // cache is left.
    // Fresh pages may still wait in another CPU's add batch.
    lru_add_drain_all();
    for (int i = 0; i < 8 && rss(mm, RSS_ANON); i++) shrink_all_memory(1UL << 20);
}

// Maps n anonymous pages, writes one word into each and pushes them all
// out to swap; the address.
unsigned long fill_and_swap_out(ktest* t, mm_struct* mm, unsigned n, unsigned seed) {
    unsigned long a = map_anon(n * P, RW);
    if (!KT_EXPECT(t, !IS_ERR_VALUE(a))) return 0;
    for (unsigned i = 0; i < n; i++) KT_EXPECT(t, put_u32(a + i * P + 4 * i, pattern(seed + i)));
    reclaim_anon(mm);
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), 0L);
    KT_EXPECT_EQ(t, rss(mm, RSS_SWAP), static_cast<long>(n));
    return a;
}

unsigned long swap_events(vm_event_item e) {
    unsigned long v[NR_VM_EVENT_ITEMS];
    all_vm_events(v);
    return v[e];
}

}  // namespace

KTEST_SUITE(swap_out_and_back) {
    ram_area area(64);
    KT_ASSERT(t, area.ok());
    int type = area.on();
    KT_ASSERT(t, type >= 0);
    KT_EXPECT_EQ(t, total_swap_pages, 63L);
    {
        // sysinfo shows the area, in bytes: total and free swap words.
        kernel_ds_scope ds;
        u32 info[16] = {};
        KT_EXPECT_EQ(t, sys_sysinfo(info), 0L);
        KT_EXPECT_EQ(t, info[13], 1u);
        KT_EXPECT_EQ(t, info[8], 63u * P);
        KT_EXPECT(t, info[9] > 0 && info[9] <= info[8]);
    }
    {
        user_space us;
        mm_struct* mm = us.mm;
        KT_ASSERT(t, mm);
        constexpr unsigned N = 16;
        unsigned long out_before = swap_events(PSWPOUT);
        u32 r0 = static_cast<u32>(get_cycles());
        unsigned long a = fill_and_swap_out(t, mm, N, 0);
        // Includes the first touches and the scan of everything else on the lists.
        printk(KERN_INFO "bench: anonymous page out to swap on a RAM disk  %u instructions/page\n",
               (static_cast<u32>(get_cycles()) - r0) * 2 / N);
        KT_ASSERT(t, a);
        KT_EXPECT(t, pte_is_swap(pte_of(mm, a + 3 * P)));
        KT_EXPECT(t, swap_events(PSWPOUT) - out_before >= N);
        // pagemap names the slot: swapped bit, type in bits 0-4, offset above.
        {
            kernel_ds_scope ds;
            ignore_result(sys_mkdir("/swproc", 0755));
            if (KT_EXPECT_EQ(t, sys_mount("proc", "/swproc", "proc", 0, nullptr), 0L)) {
                // The runner is a kernel thread, whose space /proc does not show.
                unsigned saved_flags = current->flags;
                current->flags &= ~PF_KTHREAD;
                long fd = sys_openat(AT_FDCWD, "/swproc/self/pagemap", O_RDONLY, 0);
                u64 entry = 0;
                u64 at = (a + 3 * P) / P * 8;
                KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&entry), 8, 0,
                                            static_cast<u32>(at), static_cast<u32>(at >> 32)),
                             8L);
                swap_entry e = pte_to_swp_entry(pte_of(mm, a + 3 * P));
                // Bits 55-60 follow the system-wide format switch: left out.
                KT_EXPECT_EQ(t, entry & ~(0x3full << 55), (1ull << 62) | (static_cast<u64>(swp_offset(e)) << 5) | swp_type(e));
                ignore_result(sys_close(static_cast<unsigned>(fd)));
                current->flags = saved_flags;
                KT_EXPECT_EQ(t, sys_umount("/swproc", 0), 0L);
            }
        }

        // A fork shares the swapped pages: each side reads its own faults.
        mm_struct* child = dup_mm(current);
        KT_ASSERT(t, child);
        KT_EXPECT_EQ(t, rss(child, RSS_SWAP), static_cast<long>(N));
        // The child holds the same entries: swapoff's walk meets it right
        // after its parent.
        KT_EXPECT(t, mm->swap_list_link.next == &child->swap_list_link);
        u32 c0 = static_cast<u32>(get_cycles());
        for (unsigned i = 0; i < N; i++) {
            u32 v = 0;
            KT_EXPECT(t, get_u32(a + i * P + 4 * i, &v) && v == pattern(i));
        }
        // CP0 Count runs at half the instruction rate.
        printk(KERN_INFO "bench: swap-in fault with readahead         %u instructions/page\n",
               (static_cast<u32>(get_cycles()) - c0) * 2 / N);
        KT_EXPECT_EQ(t, rss(mm, RSS_ANON), static_cast<long>(N));
        KT_EXPECT_EQ(t, rss(mm, RSS_SWAP), 0L);
        // A write after swap-in is the parent's own: the child still sees the old data.
        KT_EXPECT(t, put_u32(a, 0xabcdef));
        user_space::enter(child);
        u32 v = 0;
        KT_EXPECT(t, get_u32(a, &v) && v == pattern(0));
        KT_EXPECT(t, get_u32(a + 5 * P + 20, &v) && v == pattern(5));
        user_space::enter(mm);
        KT_EXPECT(t, get_u32(a, &v) && v == 0xabcdef);
        mmput(child);
        KT_EXPECT_EQ(t, vm_munmap(a, N * P), 0);
    }
    // Every slot came back once the spaces went.
    KT_EXPECT_EQ(t, static_cast<long>(atomic_read(&nr_swap_pages)), 63L);
    KT_EXPECT_EQ(t, area.off(), 0);
    KT_EXPECT_EQ(t, total_swap_pages, 0L);
}

// Reaching a swapped-out page. A swap-in that finds its page locked
// (another reader, or writeback) does not sleep under the map lock when
// the fault may be retried: it gives up with FAULT_RES_RETRY, and the
// retried fault maps the page. A core dump reads a swapped-out page back,
// where a page never touched is a hole.
KTEST_SUITE(swapped_page_retried_and_dumped) {
    ram_area area(16);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    {
        user_space us;
        mm_struct* mm = us.mm;
        KT_ASSERT(t, mm);
        unsigned long a = fill_and_swap_out(t, mm, 2, 3);
        KT_ASSERT(t, a);
        swap_entry e = pte_to_swp_entry(pte_of(mm, a));
        page* p = read_swap_cache_async(e, gfp_highuser_movable, nullptr, a);
        KT_ASSERT(t, p);
        lock_page(p);  // once the read has finished with it
        down_read(&mm->mmap_sem);
        int r = handle_mm_fault(mm, find_vma(mm, a), a, FR_MAY_RETRY | FR_RETRY_NO_WAIT);
        up_read(&mm->mmap_sem);
        KT_EXPECT(t, r & FAULT_RES_RETRY);
        KT_EXPECT(t, pte_is_swap(pte_of(mm, a)));
        unlock_page(p);
        put_page(p);
        u32 v = 0;
        KT_EXPECT(t, get_u32(a, &v) && v == pattern(3));

        unsigned long hole = map_anon(P, RW);
        down_read(&mm->mmap_sem);
        p = get_dump_page(a + P);
        KT_EXPECT(t, !get_dump_page(hole));
        up_read(&mm->mmap_sem);
        KT_ASSERT(t, p);
        KT_EXPECT_EQ(t, static_cast<u32*>(page_address(p))[1], static_cast<u32>(pattern(4)));
        put_page(p);
        KT_EXPECT_EQ(t, rss(mm, RSS_SWAP), 0L);
        KT_EXPECT_EQ(t, vm_munmap(a, 2 * P), 0);
        KT_EXPECT_EQ(t, vm_munmap(hole, P), 0);
    }
    KT_EXPECT_EQ(t, area.off(), 0);
}

// A page read back from swap joins the LRU uncharged (the root's lists)
// and moves to the lists of the group whose task faults it in, or whose
// space swapoff puts it back into.
KTEST_SUITE(swap_in_joins_group_lists) {
    kernel_ds_scope ds;
    group_a g;
    KT_ASSERT(t, g.ok);
    ram_area area(32);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    mem_cgroup* grp = mem_cgroup_from_task(current);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        constexpr unsigned N = 12;
        unsigned long a = fill_and_swap_out(t, us.mm, N, 7);
        KT_ASSERT(t, a);
        lru_add_drain_all();
        for (unsigned i = 0; i < N; i++) {
            u32 v = 0;
            KT_EXPECT(t, get_u32(a + i * P + 4 * i, &v) && v == pattern(7 + i));
        }
        lru_add_drain_all();
        KT_EXPECT_EQ(t, anon_pages(grp), static_cast<unsigned long>(N));
        KT_EXPECT(t, lists_consistent(grp) && lists_consistent(root_mem_cgroup));
        // So do the pages that swapoff brings back into the group's space.
        reclaim_anon(us.mm);
        KT_EXPECT_EQ(t, rss(us.mm, RSS_SWAP), static_cast<long>(N));
        KT_EXPECT_EQ(t, area.off(), 0);
        lru_add_drain_all();
        KT_EXPECT_EQ(t, anon_pages(grp), static_cast<unsigned long>(N));
        KT_EXPECT(t, lists_consistent(grp) && lists_consistent(root_mem_cgroup));
        KT_EXPECT_EQ(t, vm_munmap(a, N * P), 0);
    }
}

KTEST_SUITE(swapoff_brings_pages_back) {
    ram_area area(32);
    KT_ASSERT(t, area.ok());
    int type = area.on();
    KT_ASSERT(t, type >= 0);
    user_space us;
    mm_struct* mm = us.mm;
    KT_ASSERT(t, mm);
    constexpr unsigned N = 12;
    unsigned long a = fill_and_swap_out(t, mm, N, 100);
    KT_ASSERT(t, a);
    unsigned long reads = area.reads();
    KT_EXPECT(t, !list_empty(&mm->swap_list_link));
    KT_EXPECT_EQ(t, area.off(), 0);
    KT_EXPECT(t, area.reads() - reads >= N);
    KT_EXPECT_EQ(t, rss(mm, RSS_SWAP), 0L);
    // No slot is used anywhere now: no address space stays on the swap list.
    KT_EXPECT(t, list_empty(&mm->swap_list_link));
    KT_EXPECT_EQ(t, rss(mm, RSS_ANON), static_cast<long>(N));
    KT_EXPECT(t, pte_present(pte_of(mm, a + 7 * P)));
    // The area is gone: reading the pages must not touch it.
    reads = area.reads();
    for (unsigned i = 0; i < N; i++) {
        u32 v = 0;
        KT_EXPECT(t, get_u32(a + i * P + 4 * i, &v) && v == pattern(i + 100));
    }
    KT_EXPECT_EQ(t, area.reads(), reads);
    KT_EXPECT_EQ(t, area.off(), -EINVAL);
}

// Will-need advice and swapoff's walk of an area each report and empty a
// corrupted directory entry instead of reading it as a table; swapoff
// still finds the page behind it (its walk covers the whole area).
KTEST_SUITE(swapoff_skips_bad_directory) {
    ram_area area(32);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    user_space us;
    KT_ASSERT(t, us.mm);
    const unsigned long a = 0x38800000;  // two 4 MiB slots; the page in the second
    KT_ASSERT(t, map(a, PGDIR_SIZE + P, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED) == a);
    KT_ASSERT(t, put_u32(a + PGDIR_SIZE, 0x5a5a1234));
    reclaim_anon(us.mm);
    KT_ASSERT(t, rss(us.mm, RSS_SWAP) == 1);
    pgd_t* dir = pgd_offset(us.mm->page_dir, a);
    KT_ASSERT(t, pgd_none(*dir));
    // Will-need advice reads the swapped page in, table by table.
    printk(KERN_INFO "swap: willneed bad directory mark\n");
    *dir = reinterpret_cast<u32>(invalid_pte_table) | 4;
    KT_EXPECT_EQ(t, sys_madvise(a, PGDIR_SIZE + P, 3), 0L);
    KT_EXPECT(t, pgd_none(*dir));
    KT_EXPECT_EQ(t, log_count("bad pgd", "swap: willneed bad directory mark"), 1);
    printk(KERN_INFO "swap: bad directory mark\n");
    *dir = reinterpret_cast<u32>(invalid_pte_table) | 4;
    KT_EXPECT_EQ(t, area.off(), 0);
    KT_EXPECT(t, pgd_none(*dir));
    KT_EXPECT_EQ(t, log_count("bad pgd", "swap: bad directory mark"), 1);
    *dir = reinterpret_cast<u32>(invalid_pte_table);
    u32 v = 0;
    KT_EXPECT(t, get_u32(a + PGDIR_SIZE, &v) && v == 0x5a5a1234);
}

KTEST_SUITE(swapon_headers_and_priorities) {
    struct {
        const char* what;
        u32 version, last_page;
        const char* sig;
        int want;
    } const cases[] = {
        {"good", 1, ~0u, "SWAPSPACE2", 0},
        {"no signature", 1, ~0u, "SWAP-SPACE", -EINVAL},
        {"version 2", 2, ~0u, "SWAPSPACE2", -EINVAL},
        {"other byte order", 0x01000000, ~0u, "SWAPSPACE2", 0},
        {"empty", 1, 0, "SWAPSPACE2", -EINVAL},
        {"longer than device", 1, 40, "SWAPSPACE2", -EINVAL},
    };
    for (const auto& c : cases) {
        ram_area area(8, c.version, c.last_page == ~0u ? ~0u : c.last_page, c.sig);
        if (c.version == 0x01000000) reinterpret_cast<u32*>(area.node.data())[1028 / 4] = __builtin_bswap32(7);
        int type = area.on();
        KT_EXPECT_EQ(t, type < 0 ? type : 0, c.want);
        if (type >= 0) {
            KT_EXPECT_EQ(t, total_swap_pages, 7L);
            KT_EXPECT_EQ(t, area.off(), 0);
        }
    }
    ram_area a1(4), a2(4), a3(4);
    int t1 = a1.on(), t2 = a2.on(), t3 = a3.on(SWAP_FLAG_PREFER | 5);
    KT_ASSERT(t, t1 >= 0 && t2 >= 0 && t3 >= 0);
    // The preferred area fills first, then the higher automatic one.
    swap_entry e[5];
    for (auto& x : e) x = get_swap_page();
    KT_EXPECT_EQ(t, swp_type(e[0]), static_cast<unsigned>(t3));
    KT_EXPECT_EQ(t, swp_type(e[2]), static_cast<unsigned>(t3));
    KT_EXPECT_EQ(t, swp_type(e[3]), static_cast<unsigned>(t1));
    KT_EXPECT_EQ(t, swp_type(e[4]), static_cast<unsigned>(t1));
    for (auto& x : e) swapcache_free(x);
    KT_EXPECT_EQ(t, a1.off(), 0);
    // With the -1 area gone, the -2 one moved up: it takes the next slots.
    swap_entry f[4];
    for (auto& x : f) x = get_swap_page();
    KT_EXPECT_EQ(t, swp_type(f[3]), static_cast<unsigned>(t2));
    for (auto& x : f) swapcache_free(x);
    KT_EXPECT_EQ(t, a2.off(), 0);
    KT_EXPECT_EQ(t, a3.off(), 0);
    KT_EXPECT_EQ(t, static_cast<long>(sys_swapon("/", 0x80000)), -EINVAL);
}

// Counts past what one map byte holds go on in continuation pages: up and
// back down through two of them, exactly.
KTEST_SUITE(swap_count_continuation) {
    ram_area area(4);
    KT_ASSERT(t, area.ok());
    int type = area.on();
    KT_ASSERT(t, type >= 0);
    swap_entry e = get_swap_page();
    KT_ASSERT(t, e.val);
    const unsigned char* map = swap_info[type]->swap_map + swp_offset(e);
    constexpr int refs = 62 + 128 * 63 + 5;  // spills into a second continuation page
    int failed = 0;
    for (int i = 1; i <= refs; i++) {
        failed += swap_duplicate(e) != 0;
        if (i == 62) KT_EXPECT_EQ(t, *map, 0x40 | 62);
        if (i == 63) KT_EXPECT_EQ(t, *map, 0x40 | 0x80);
    }
    KT_EXPECT_EQ(t, failed, 0);
    for (int i = refs; i > 0; i--) {
        swap_free(e);
        if (i == 65) KT_EXPECT_EQ(t, *map, 0x40 | 0x80 | 1);
        if (i == 63) KT_EXPECT_EQ(t, *map, 0x40 | 62);
    }
    KT_EXPECT_EQ(t, *map, 0x40);
    swapcache_free(e);
    KT_EXPECT_EQ(t, *map, 0);
    KT_EXPECT_EQ(t, area.off(), 0);
}

// Readahead: without it every fault reads its own slot; with it sequential
// faults find most pages already read, and no slot is read twice.
KTEST_SUITE(swapin_readahead_window) {
    ram_area area(64);
    KT_ASSERT(t, area.ok());
    int type = area.on();
    KT_ASSERT(t, type >= 0);
    int saved = page_cluster;
    constexpr int clusters[] = {0, 3};
    for (int cluster : clusters) {
        page_cluster = cluster;
        user_space us;
        KT_ASSERT(t, us.mm);
        constexpr unsigned N = 16;
        unsigned long a = fill_and_swap_out(t, us.mm, N, 7);
        KT_ASSERT(t, a);
        unsigned long reads = area.reads();
        unsigned long major = swap_events(PGMAJFAULT);
        u32 c0 = static_cast<u32>(get_cycles());
        for (unsigned i = 0; i < N; i++) {
            u32 v = 0;
            KT_EXPECT(t, get_u32(a + i * P + 4 * i, &v) && v == pattern(7 + i));
        }
        printk(KERN_INFO "bench: sequential swap-in, page_cluster %d   %u instructions/page\n", cluster,
               (static_cast<u32>(get_cycles()) - c0) * 2 / N);
        KT_EXPECT_EQ(t, area.reads() - reads, N);
        unsigned long faults = swap_events(PGMAJFAULT) - major;
        if (cluster == 0) KT_EXPECT_EQ(t, faults, static_cast<unsigned long>(N));
        else KT_EXPECT(t, faults < N / 2);
    }
    page_cluster = saved;
    KT_EXPECT_EQ(t, area.off(), 0);
}

// mincore sees swapped pages as absent until their page is back in the
// swap cache; MADV_WILLNEED brings them there without mapping them.
KTEST_SUITE(swap_mincore_and_willneed) {
    ram_area area(32);
    KT_ASSERT(t, area.ok());
    int type = area.on();
    KT_ASSERT(t, type >= 0);
    {
        user_space us;
        KT_ASSERT(t, us.mm);
        constexpr unsigned N = 8;
        unsigned long a = fill_and_swap_out(t, us.mm, N, 40);
        unsigned long vec = map_anon(P, RW);
        KT_ASSERT(t, a && !IS_ERR_VALUE(vec));
        auto resident = [&]() {
            u8 v[N] = {};
            KT_EXPECT_EQ(t, sys_mincore(a, N * P, reinterpret_cast<u8*>(vec)), 0L);
            KT_EXPECT(t, !copy_from_user(v, reinterpret_cast<void*>(vec), N));
            unsigned n = 0;
            for (u8 b : v) n += b;
            return n;
        };
        KT_EXPECT_EQ(t, resident(), 0u);
        unsigned long reads = area.reads();
        KT_EXPECT_EQ(t, sys_madvise(a, N * P, 3), 0L);
        KT_EXPECT_EQ(t, area.reads() - reads, N);
        KT_EXPECT_EQ(t, rss(us.mm, RSS_SWAP), static_cast<long>(N));
        KT_EXPECT_EQ(t, resident(), N);
        // /proc/meminfo shows those pages as SwapCached, not as Cached.
        long swap_cached = -1, cached = -1, buffers = -1;
        {
            kernel_ds_scope ds;
            ignore_result(sys_mkdir("/proc-swap", 0755));
            if (KT_EXPECT_EQ(t, sys_mount("proc", "/proc-swap", "proc", 0, nullptr), 0L)) {
                static char text[2048];
                if (KT_EXPECT(t, read_file("/proc-swap/meminfo", text, sizeof(text)) > 0)) {
                    const char* at = strstr(text, "\nSwapCached:");
                    if (at) ignore_result(sscanf(at + 12, "%ld", &swap_cached));
                    at = strstr(text, "\nCached:");
                    if (at) ignore_result(sscanf(at + 8, "%ld", &cached));
                    at = strstr(text, "\nBuffers:");
                    if (at) ignore_result(sscanf(at + 9, "%ld", &buffers));
                }
                ignore_result(sys_umount("/proc-swap", MNT_DETACH));
            }
            ignore_result(sys_rmdir("/proc-swap"));
        }
        KT_EXPECT(t, swap_cached >= static_cast<long>(N * P / 1024));
        KT_EXPECT(t, cached >= 0 && buffers >= 0 &&
                         cached + swap_cached + buffers <= static_cast<long>(global_page_state(NR_FILE_PAGES) * (P / 1024)) + 64);
    }
    KT_EXPECT_EQ(t, area.off(), 0);
}

namespace {

// A tmpfs file of n pages, page k starting with pattern(seed + k).
struct tmpfs_file {
    scratch_fs fs{"swaptmpfs", "tmpfs"};
    char path[48];
    long fd = -1;
    inode* i = nullptr;
    tmpfs_file(unsigned n, unsigned seed) {
        kernel_ds_scope ds;
        if (!fs.ok()) return;
        fs.at("f", path, sizeof(path));
        fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT, 0600);
        if (fd < 0) return;
        char* buf = static_cast<char*>(kzalloc(P, gfp_kernel));
        for (unsigned k = 0; buf && k < n; k++) {
            *reinterpret_cast<u32*>(buf) = pattern(seed + k);
            if (sys_write(static_cast<unsigned>(fd), buf, P) != static_cast<long>(P)) fd = -1;
        }
        kfree(buf);
        if (file* f = fd >= 0 ? fget(static_cast<unsigned>(fd)) : nullptr) {
            i = file_inode(f);
            fput(f);
        }
    }
    ~tmpfs_file() {
        kernel_ds_scope ds;
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
        ignore_result(sys_unlink(path));
    }
    unsigned long swapped() { return SHMEM_I(i)->swapped_pages; }
    void reclaim() {
        lru_add_drain_all();
        for (int k = 0; k < 8 && i->i_mapping->nrpages; k++) shrink_all_memory(1UL << 20);
    }
    u32 first_word(unsigned k) {
        kernel_ds_scope ds;
        u32 v = 0;
        if (sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(&v), 4, 0, k * P, 0) != 4) return 0;
        return v;
    }
};

}  // namespace

// A tmpfs page is pushed out to swap only by reclaim: any other writer is
// told once, and the page stays dirty in the file.
KTEST_SUITE(tmpfs_writepage_outside_reclaim) {
    ram_area area(16);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    {
        tmpfs_file f(1, 500);
        KT_ASSERT(t, f.i);
        page* p = nullptr;
        KT_ASSERT(t, shmem_getpage_gfp(f.i, 0, &p, GETPAGE_CACHE, gfp_kernel, nullptr) == 0 && p);
        printk(KERN_INFO "vm: tmpfs writepage mark\n");
        wb_control wbc = {1, 0, 0, WB_RANGE_MAX, SYNC_NO_WAIT, 0};
        KT_EXPECT_EQ(t, f.i->i_mapping->a_ops->writepage(p, &wbc), 0);
        KT_EXPECT(t, !PageFlag(p, PG_locked) && PageFlag(p, PG_dirty) && !PageFlag(p, PG_swapcache));
        put_page(p);
        KT_EXPECT_EQ(t, f.swapped(), 0UL);
        KT_EXPECT_EQ(t, log_count(" at mm/shmem:770 ", "vm: tmpfs writepage mark"), 1);
    }
    KT_EXPECT_EQ(t, area.off(), 0);
}

// tmpfs pages go out to swap leaving their slot in the file, come back on
// reads with their contents, give their slots back on truncation, and
// swapoff puts every one back into the file.
KTEST_SUITE(tmpfs_pages_to_swap) {
    constexpr unsigned N = 12;
    {
        // Without swap, pressure leaves tmpfs pages where they are.
        tmpfs_file f(4, 0);
        KT_ASSERT(t, f.i);
        f.reclaim();
        KT_EXPECT_EQ(t, f.i->i_mapping->nrpages, 4UL);
    }
    ram_area area(32);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    {
        tmpfs_file f(N, 300);
        KT_ASSERT(t, f.i);
        u64 blocks = f.i->i_blocks;
        u32 c0 = static_cast<u32>(get_cycles());
        f.reclaim();
        printk(KERN_INFO "bench: tmpfs page out to swap on a RAM disk     %u instructions/page\n",
               (static_cast<u32>(get_cycles()) - c0) * 2 / N);
        KT_EXPECT_EQ(t, f.i->i_mapping->nrpages, 0UL);
        KT_EXPECT_EQ(t, f.swapped(), static_cast<unsigned long>(N));
        KT_EXPECT_EQ(t, f.i->i_blocks, blocks);
        KT_EXPECT(t, area.writes() >= N);
        {
            kernel_ds_scope ds;
            KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(f.fd), 0, 3 /* SEEK_DATA */), 0L);
        }
        // Dropping clean cache (drop_caches, fadvise) must keep the slots:
        // they are the file's only copy.
        KT_EXPECT_EQ(t, invalidate_mapping_pages(f.i->i_mapping, 0, ~0UL), 0UL);
        KT_EXPECT_EQ(t, f.swapped(), static_cast<unsigned long>(N));
        // Reads bring pages back one by one.
        KT_EXPECT_EQ(t, f.first_word(3), pattern(303));
        KT_EXPECT_EQ(t, f.first_word(N - 1), pattern(300 + N - 1));
        KT_EXPECT_EQ(t, f.swapped(), static_cast<unsigned long>(N - 2));
        // Truncation frees the slots of the pages still out.
        long free_before = atomic_read(&nr_swap_pages);
        {
            kernel_ds_scope ds;
            KT_EXPECT_EQ(t, sys_ftruncate(static_cast<unsigned>(f.fd), 6 * P), 0L);
        }
        KT_EXPECT_EQ(t, f.swapped(), 5UL);  // pages 0-2 and 4-5
        KT_EXPECT_EQ(t, atomic_read(&nr_swap_pages) - free_before, static_cast<long>(N - 2 - 5));
        KT_EXPECT_EQ(t, area.off(), 0);
        KT_EXPECT_EQ(t, f.swapped(), 0UL);
        KT_EXPECT_EQ(t, f.i->i_mapping->nrpages, 6UL);
        for (unsigned k = 0; k < 6; k++) KT_EXPECT_EQ(t, f.first_word(k), pattern(300 + k));
        KT_EXPECT_EQ(t, f.i->i_blocks, static_cast<u64>(6 * P / 512));
    }
}

namespace {

// A write path that cannot start the write: it leaves the page dirty and
// unlocked, and another task takes its lock at once.
constexpr unsigned kHanded = 4;
page* handed[kHanded];
unsigned nr_handed;

int hand_over_writepage(page* p, wb_control*) {
    SetPageFlag(p, PG_dirty);
    unlock_page(p);
    if (nr_handed < kHanded && trylock_page(p)) handed[nr_handed++] = p;
    return 0;
}

}  // namespace

// After the write-out step, a page its writer unlocked belongs to whoever
// locks it next: reclaim must not drop that task's lock.
KTEST_SUITE(reclaim_leaves_a_page_unlocked_by_its_writer) {
    ram_area area(32);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    {
        tmpfs_file f(kHanded, 700);
        KT_ASSERT(t, f.i);
        address_space* mapping = f.i->i_mapping;
        static address_space_ops ops;
        const address_space_ops* real = mapping->a_ops;
        ops = *real;
        ops.writepage = hand_over_writepage;
        nr_handed = 0;
        mapping->a_ops = &ops;
        lru_add_drain_all();
        shrink_all_memory(1UL << 20);
        mapping->a_ops = real;
        KT_EXPECT(t, nr_handed > 0);
        for (unsigned k = 0; k < nr_handed; k++) {
            KT_EXPECT(t, PageFlag(handed[k], PG_locked));
            if (PageFlag(handed[k], PG_locked)) unlock_page(handed[k]);
        }
    }
    KT_EXPECT_EQ(t, area.off(), 0);
}

// /proc/swaps tells each opener once about a swapon or swapoff since it
// last looked; the queries of hibernation find the area by its device.
KTEST_SUITE(swaps_poll_and_queries) {
    kernel_ds_scope ds;
    scratch_fs proc("swapsproc", "proc");
    KT_ASSERT(t, proc.ok());
    char path[40];
    long fd = sys_openat(AT_FDCWD, proc.at("swaps", path, sizeof(path)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    constexpr unsigned QUIET = POLLIN | POLLRDNORM, CHANGED = QUIET | POLLERR | POLLPRI;
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), QUIET);
    {
        ram_area area(16);
        KT_ASSERT(t, area.ok());
        int type = area.on();
        KT_ASSERT(t, type >= 0);
        KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), CHANGED);
        KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), QUIET);
        bdev* b = nullptr;
        KT_EXPECT_EQ(t, swap_type_of(disk_devt(area.node.rd()->disk), 0, &b), type);
        KT_EXPECT(t, b && b->bd_dev == disk_devt(area.node.rd()->disk));
        if (b) bdput(b);
        KT_EXPECT_EQ(t, swap_type_of(disk_devt(area.node.rd()->disk), 1, nullptr), -ENODEV);
        KT_EXPECT_EQ(t, swap_type_of(0, 0, nullptr), type);
        KT_EXPECT_EQ(t, swapdev_block(type, 5), 5ULL);
        KT_EXPECT_EQ(t, count_swap_pages(type, 0), 15UL);
        swap_entry e = get_swap_page();
        KT_EXPECT_EQ(t, count_swap_pages(type, 1), 14UL);
        swapcache_free(e);
        KT_EXPECT_EQ(t, area.off(), 0);
        KT_EXPECT_EQ(t, count_swap_pages(type, 0), 0UL);
    }
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), CHANGED);
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// Shared anonymous pages (tmpfs underneath) mapped by two address spaces
// are unmapped from both through the file's areas and go to swap; faults
// on either side bring them back, still shared.
KTEST_SUITE(mapped_tmpfs_pages_to_swap) {
    ram_area area(32);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    {
        kernel_ds_scope ds;
        group_a g;  // reclaim of its own group takes only these pages
        KT_ASSERT(t, g.ok);
        user_space us;
        mm_struct* mm = us.mm;
        KT_ASSERT(t, mm);
        constexpr unsigned N = 8;
        unsigned long a = map(0, N * P, RW, MAP_SHARED);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        for (unsigned i = 0; i < N; i++) KT_EXPECT(t, put_u32(a + i * P + 4 * i, pattern(500 + i)));
        inode* i = file_inode(find_vma(mm, a)->vm_file);
        zone* z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
        long shmem_before = zone_page_state_snapshot(z, NR_SHMEM);
        // A fork copies no shared entries: the child maps the pages by faults.
        mm_struct* child = dup_mm(current);
        KT_ASSERT(t, child);
        user_space::enter(child);
        for (unsigned k = 0; k < N; k++) {
            u32 v = 0;
            KT_EXPECT(t, get_u32(a + k * P, &v));
        }
        user_space::enter(mm);
        KT_EXPECT_EQ(t, rss(child, RSS_FILE), static_cast<long>(N));
        lru_add_drain_all();
        mem_cgroup* grp = mem_cgroup_from_task(current);
        for (int k = 0; k < 16 && SHMEM_I(i)->swapped_pages < N; k++) reclaim_group(grp);
        KT_EXPECT_EQ(t, SHMEM_I(i)->swapped_pages, static_cast<unsigned long>(N));
        KT_EXPECT_EQ(t, i->i_mapping->nrpages, 0UL);
        KT_EXPECT_EQ(t, rss(mm, RSS_FILE), 0L);
        KT_EXPECT_EQ(t, rss(child, RSS_FILE), 0L);
        KT_EXPECT(t, !pte_present(pte_of(child, a + 2 * P)));
        KT_EXPECT_EQ(t, shmem_before - zone_page_state_snapshot(z, NR_SHMEM), static_cast<long>(N));
        KT_EXPECT(t, area.writes() >= N);
        // The child faults them back; the parent's write is seen by the child.
        user_space::enter(child);
        for (unsigned k = 0; k < N; k++) {
            u32 v = 0;
            KT_EXPECT(t, get_u32(a + k * P + 4 * k, &v) && v == pattern(500 + k));
        }
        KT_EXPECT_EQ(t, SHMEM_I(i)->swapped_pages, 0UL);
        user_space::enter(mm);
        KT_EXPECT(t, put_u32(a + 3 * P + 12, 0x600d));
        user_space::enter(child);
        u32 v = 0;
        KT_EXPECT(t, get_u32(a + 3 * P + 12, &v) && v == 0x600d);
        user_space::enter(mm);
        mmput(child);
        KT_EXPECT_EQ(t, vm_munmap(a, N * P), 0);
    }
    KT_EXPECT_EQ(t, area.off(), 0);
}

// A segment's pages pushed out to swap are counted as swapped in the
// info record.
KTEST_SUITE(shm_segment_pages_to_swap) {
    constexpr unsigned SHMAT = 21, SHMGET = 23, SHMCTL = 24, N = 6;
    constexpr int SHM_INFO = 14;
    struct {
        s32 used_ids;
        u32 shm_tot, shm_rss, shm_swp, a, b;
    } info;
    ram_area area(32);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    {
        kernel_ds_scope ds;
        group_a g;
        KT_ASSERT(t, g.ok);
        user_space us;
        KT_ASSERT(t, us.mm);
        int id = static_cast<int>(sys_ipc(SHMGET, IPC_PRIVATE, N * P, IPC_CREAT | 0600, nullptr, 0));
        KT_ASSERT(t, id >= 0);
        u32 a = 0;
        KT_ASSERT(t, sys_ipc(SHMAT, id, 0, reinterpret_cast<unsigned long>(&a), nullptr, 0) == 0);
        for (unsigned k = 0; k < N; k++) KT_EXPECT(t, put_u32(a + k * P, pattern(700 + k)));
        // The attach file shares the segment's inode.
        inode* i = file_inode(find_vma(us.mm, a)->vm_file);
        lru_add_drain_all();
        mem_cgroup* grp = mem_cgroup_from_task(current);
        for (int k = 0; k < 16 && SHMEM_I(i)->swapped_pages < N; k++) reclaim_group(grp);
        KT_EXPECT_EQ(t, SHMEM_I(i)->swapped_pages, static_cast<unsigned long>(N));
        KT_EXPECT(t, sys_ipc(SHMCTL, 0, SHM_INFO, 0, &info, 0) >= 0);
        KT_EXPECT(t, info.shm_swp >= N);
        KT_EXPECT_EQ(t, sys_ipc(SHMCTL, id, IPC_RMID, 0, nullptr, 0), 0L);
    }
    KT_EXPECT_EQ(t, area.off(), 0);
}

// An attach in an address space locked for the future (mlockall's
// MCL_FUTURE) has its pages in at once, as any other new mapping there.
KTEST_SUITE(shm_attach_in_a_locked_space) {
    constexpr unsigned SHMAT = 21, SHMGET = 23, SHMCTL = 24, N = 3;
    kernel_ds_scope ds;
    user_space us;
    KT_ASSERT(t, us.mm);
    KT_ASSERT(t, sys_mlockall(2 /* MCL_FUTURE */) == 0);
    int id = static_cast<int>(sys_ipc(SHMGET, IPC_PRIVATE, N * P, IPC_CREAT | 0600, nullptr, 0));
    KT_ASSERT(t, id >= 0);
    u32 a = 0;
    KT_EXPECT(t, sys_ipc(SHMAT, id, 0, reinterpret_cast<unsigned long>(&a), nullptr, 0) == 0);
    for (unsigned k = 0; a && k < N; k++) KT_EXPECT(t, pte_present(pte_of(us.mm, a + k * P)));
    KT_EXPECT_EQ(t, sys_ipc(SHMCTL, id, IPC_RMID, 0, nullptr, 0), 0L);
}

// Discard: the swapon flags choose between discarding the area once and
// discarding each freed cluster, on a device that takes discards only.
// A solid-state area hands out the slots of one cluster in a row; a
// cluster whose last slot is freed has its blocks discarded before its
// slots are handed out again.
KTEST_SUITE(swap_clusters_and_discard) {
    cpu_pin pin(0);  // slots come from this CPU's cluster
    constexpr unsigned long C = SWAP_CLUSTER_SLOTS;
    constexpr unsigned long ALL = SWP_NONROT | SWP_DISCARD_OK | SWP_DISCARD_AREA | SWP_DISCARD_CLUSTERS;
    struct {
        u32 queue_flags;
        int swapon_flags;
        unsigned long want_flags;
    } const cases[] = {
        {RAM_DISK_NONROT | RAM_DISK_DISCARD, SWAP_FLAG_DISCARD, ALL},
        {RAM_DISK_NONROT | RAM_DISK_DISCARD, SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_ONCE,
         SWP_NONROT | SWP_DISCARD_OK | SWP_DISCARD_AREA},
        {RAM_DISK_NONROT | RAM_DISK_DISCARD, SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_PAGES,
         SWP_NONROT | SWP_DISCARD_OK | SWP_DISCARD_CLUSTERS},
        {RAM_DISK_NONROT | RAM_DISK_DISCARD, 0, SWP_NONROT},
        {RAM_DISK_NONROT, SWAP_FLAG_DISCARD, SWP_NONROT},
        {0, SWAP_FLAG_DISCARD, 0},
    };
    for (const auto& c : cases) {
        ram_area area(2 * C);
        KT_ASSERT(t, area.ok());
        ram_disk* rd = area.node.rd();
        ram_disk_set_caps(rd, c.queue_flags);
        memset(area.node.data() + P, 0xa5, (2 * C - 1) * P);
        int type = area.on(c.swapon_flags);
        KT_ASSERT(t, type >= 0);
        KT_EXPECT_EQ(t, swap_info[type]->flags & ALL, c.want_flags);
        bool whole = c.want_flags & SWP_DISCARD_AREA;
        // All but the header, which stays.
        KT_EXPECT_EQ(t, rd->discard_sectors, whole ? (2 * C - 1) * (P >> 9) : 0UL);
        KT_EXPECT_EQ(t, !memchr_inv(area.node.data() + P, 0, (2 * C - 1) * P), whole);
        KT_EXPECT(t, !memcmp(area.node.data() + 4086, "SWAPSPACE2", 10));
        KT_EXPECT_EQ(t, area.off(), 0);
    }

    ram_area area(3 * C);
    KT_ASSERT(t, area.ok());
    ram_disk* rd = area.node.rd();
    ram_disk_set_caps(rd, RAM_DISK_NONROT | RAM_DISK_DISCARD);
    int type = area.on(SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_PAGES);
    KT_ASSERT(t, type >= 0);
    swap_device* si = swap_info[type];
    const unsigned long usable = 3 * C - 1;
    auto* e = static_cast<swap_entry*>(kmalloc(usable * sizeof(swap_entry), gfp_kernel));
    KT_ASSERT(t, e);
    unsigned long n = 0;
    while (n < usable && (e[n] = get_swap_page()).val) n++;
    KT_EXPECT_EQ(t, n, usable);
    KT_EXPECT_EQ(t, get_swap_page().val, 0UL);
    // The first cluster (a random one) is handed out from its start.
    unsigned long first = swp_offset(e[0]);
    KT_EXPECT_EQ(t, first % C, first < C ? 1UL : 0UL);
    KT_EXPECT_EQ(t, swp_offset(e[1]), first + 1);
    // Free all of cluster 1, whose blocks held something.
    memset(area.node.data() + C * P, 0x5a, C * P);
    unsigned long discarded = rd->discard_sectors;
    for (unsigned long k = 0; k < n; k++)
        if (swp_offset(e[k]) / C == 1) swapcache_free(e[k]);
    flush_work(&si->discard_work);
    KT_EXPECT_EQ(t, rd->discard_sectors - discarded, C * (P >> 9));
    KT_EXPECT(t, !memchr_inv(area.node.data() + C * P, 0, C * P));
    swap_entry again = get_swap_page();
    KT_EXPECT_EQ(t, swp_offset(again) / C, 1UL);
    swapcache_free(again);
    flush_work(&si->discard_work);
    for (unsigned long k = 0; k < n; k++)
        if (swp_offset(e[k]) / C != 1) swapcache_free(e[k]);
    kfree(e);
    KT_EXPECT_EQ(t, area.off(), 0);
}

// A rotating area starts each run of writes at the first 256 free slots
// in a row, past single holes. With swap more than half full, a slot that
// only the swap cache holds is taken back when the scan comes to it.
// An area that stays on the available list but cannot give a slot does
// not hide the areas of lower priority: it leaves the list (with a
// warning) and the next area serves.
KTEST_SUITE(swap_slot_from_the_next_area) {
    ram_area high(16), low(16);
    KT_ASSERT(t, high.ok() && low.ok());
    int h = high.on(SWAP_FLAG_PREFER | 10), l = low.on(SWAP_FLAG_PREFER | 5);
    KT_ASSERT(t, h >= 0 && l >= 0);
    swap_device* si = swap_info[h];
    unsigned long top;
    {
        spin_guard g(&si->lock);
        top = si->highest_bit;
        si->highest_bit = 0;
    }
    swap_entry e = get_swap_page();
    KT_EXPECT_EQ(t, static_cast<int>(swp_type(e)), l);
    KT_EXPECT(t, !si->on_avail);
    if (e.val) swapcache_free(e);
    {
        spin_guard g(&si->lock);
        si->highest_bit = top;
    }
    KT_EXPECT_EQ(t, high.off(), 0);
    KT_EXPECT_EQ(t, low.off(), 0);
}

KTEST_SUITE(swap_runs_and_cached_slots) {
    constexpr unsigned long C = SWAP_CLUSTER_SLOTS;
    {
        ram_area area(4 * C);
        KT_ASSERT(t, area.ok());
        int type = area.on();
        KT_ASSERT(t, type >= 0);
        swap_device* si = swap_info[type];
        auto* e = static_cast<swap_entry*>(kmalloc(2 * C * sizeof(swap_entry), gfp_kernel));
        KT_ASSERT(t, e);
        unsigned long n = 0;
        while (n < 2 * C && (e[n] = get_swap_page()).val && swp_offset(e[n]) == n + 1) n++;
        KT_EXPECT_EQ(t, n, 2 * C);
        for (unsigned long k = 0; k < C; k += 2) swapcache_free(e[k]);
        // A run ended with the hint back at the start of the area.
        si->run_left = 0;
        si->next_hint = 1;
        swap_entry r = get_swap_page();
        KT_EXPECT_EQ(t, swp_offset(r), 2 * C + 1);
        swapcache_free(r);
        for (unsigned long k = 0; k < n; k++)
            if (k >= C || k % 2) swapcache_free(e[k]);
        kfree(e);
        KT_EXPECT_EQ(t, area.off(), 0);
    }
    ram_area area(16);
    KT_ASSERT(t, area.ok());
    int type = area.on();
    KT_ASSERT(t, type >= 0);
    swap_device* si = swap_info[type];
    // Ten of fifteen slots taken: swap is full by the half-full rule. The
    // first four hold pages of the swap cache only.
    swap_entry e[10];
    for (auto& x : e) KT_ASSERT(t, (x = get_swap_page()).val);
    for (unsigned k = 0; k < 4; k++) {
        page* p = alloc_page(gfp_kernel);
        KT_ASSERT(t, p);
        set_bit(PG_locked, &p->flags);
        SetPageFlag(p, PG_swapbacked);
        KT_EXPECT_EQ(t, add_to_swap_cache(p, e[k], gfp_kernel), 0);
        unlock_page(p);
        put_page(p);
    }
    KT_ASSERT(t, vm_swap_full());
    // While a hibernation image may still read them, cached slots stay.
    const gfp_t allowed = gfp_allowed_mask;
    gfp_allowed_mask &= ~(gfp_may_io | gfp_may_fs);
    si->next_hint = swp_offset(e[0]);
    swap_entry kept = get_swap_page();
    gfp_allowed_mask = allowed;
    KT_EXPECT_EQ(t, swp_offset(kept), swp_offset(e[9]) + 1);
    page* still = find_get_swap_page(e[0]);
    KT_EXPECT(t, still);
    if (still) put_page(still);
    swapcache_free(kept);
    si->next_hint = swp_offset(e[0]);
    swap_entry r = get_swap_page();
    KT_EXPECT_EQ(t, r.val, e[0].val);
    KT_EXPECT(t, !find_get_swap_page(e[0]));
    swapcache_free(r);
    for (unsigned k = 1; k < 10; k++) {
        page* p = k < 4 ? find_get_swap_page(e[k]) : nullptr;
        if (p) {
            lock_page(p);
            delete_from_swap_cache(p);
            unlock_page(p);
            put_page(p);
        } else {
            swapcache_free(e[k]);
        }
    }
    KT_EXPECT_EQ(t, area.off(), 0);
}

namespace {

// How the zone looks once reclaim has scanned six times its file pages
// (those isolated included): only anonymous pages that can go to swap still count. Interrupts stay
// off so that no frame freed here resets the count; a free on the other
// CPU can, so the look is taken a few times. /proc/zoneinfo and the
// free-memory report must say the same.
struct zone_look {
    bool reclaimable;
    bool reports_agree;
};

zone_look look_past_its_file_pages(zone* z) {
    constexpr size_t kText = 8192;
    auto* text = static_cast<char*>(kmalloc(kText, gfp_kernel));
    auto* line = static_cast<char*>(kmalloc(kText, gfp_kernel));
    zone_look look = {true, false};
    for (int k = 0; text && line && k < 3 && look.reclaimable; k++) {
        unsigned long flags;
        local_irq_save(flags);
        reset_pages_scanned(z);
        unsigned long file = zone_page_state_snapshot(z, NR_ACTIVE_FILE) + zone_page_state_snapshot(z, NR_INACTIVE_FILE) +
                             zone_page_state_snapshot(z, NR_ISOLATED_FILE);
        add_pages_scanned(z, 6 * file);
        look.reclaimable = zone_reclaimable(z);
        text[zoneinfo_show(text, kText - 1)] = '\0';
        bool info_agrees = strstr(text, look.reclaimable ? "all_unreclaimable: 0\n" : "all_unreclaimable: 1\n");
        {
            trap_harness::console_capture keep(text, kText);
            show_free_areas(0);
        }
        reset_pages_scanned(z);
        local_irq_restore(flags);
        const char* tail = look.reclaimable ? "all_unreclaimable? no" : "all_unreclaimable? yes";
        look.reports_agree = info_agrees && trap_harness::find_line(text, "Normal free:", line, kText) &&
                             strlen(line) >= strlen(tail) && !strcmp(line + strlen(line) - strlen(tail), tail);
    }
    kfree(text);
    kfree(line);
    return look;
}

}  // namespace

// With every swap slot taken, anonymous pages can go nowhere: a zone whose
// file pages were scanned through is hopeless however much anonymous
// memory it holds (so the reports say), and the OOM killer can run. A
// free slot makes them count again.
KTEST_SUITE(zone_reclaimable_counts_anon_only_with_swap_room) {
    ram_area area(16);
    KT_ASSERT(t, area.ok());
    int type = area.on();
    KT_ASSERT(t, type >= 0);
    zone* z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    user_space us;
    KT_ASSERT(t, us.mm);
    constexpr unsigned N = 32;
    unsigned long a = map_anon(N * P, RW);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    for (unsigned i = 0; i < N; i++) KT_EXPECT(t, put_u32(a + i * P, i));
    lru_add_drain_all();
    KT_ASSERT(t, zone_page_state_snapshot(z, NR_ACTIVE_ANON) + zone_page_state_snapshot(z, NR_INACTIVE_ANON) >= static_cast<long>(N));
    zone_look look = look_past_its_file_pages(z);
    KT_EXPECT(t, look.reclaimable && look.reports_agree);
    swap_entry e[15];
    unsigned taken = 0;
    while (taken < 15 && (e[taken] = get_swap_page()).val) taken++;
    KT_EXPECT_EQ(t, taken, 15u);
    KT_EXPECT_EQ(t, atomic_read(&nr_swap_pages), 0);
    look = look_past_its_file_pages(z);
    KT_EXPECT(t, !look.reclaimable);
    KT_EXPECT(t, look.reports_agree);
    swapcache_free(e[--taken]);
    look = look_past_its_file_pages(z);
    KT_EXPECT(t, look.reclaimable && look.reports_agree);
    while (taken) swapcache_free(e[--taken]);
    KT_EXPECT_EQ(t, vm_munmap(a, N * P), 0);
    KT_EXPECT_EQ(t, area.off(), 0);
}

// The free-memory report ends with the swap cache and the swap totals, as
// they are while an area is on.
KTEST_SUITE(free_memory_report_ends_with_swap) {
    ram_area area(16);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    constexpr size_t kText = 8192;
    auto* text = static_cast<char*>(kmalloc(kText, gfp_kernel));
    auto* line = static_cast<char*>(kmalloc(kText, gfp_kernel));
    KT_ASSERT(t, text && line);
    char want_free[48], want_total[48];
    {
        trap_harness::console_capture keep(text, kText);
        snprintf(want_free, sizeof(want_free), "Free swap  = %ldkB", static_cast<long>(atomic_read(&nr_swap_pages)) << 2);
        snprintf(want_total, sizeof(want_total), "Total swap = %lukB", static_cast<unsigned long>(total_swap_pages) << 2);
        show_free_areas(0);
    }
    const char* pagecache = strstr(text, "total pagecache pages\n");
    const char* cached = strstr(text, "pages in swap cache\n");
    KT_EXPECT(t, pagecache && cached && cached > pagecache);
    KT_EXPECT(t, trap_harness::find_line(text, "Swap cache stats: add ", line, kText));
    KT_EXPECT(t, trap_harness::find_line(text, "Free swap  = ", line, kText) && !strcmp(line, want_free));
    KT_EXPECT(t, trap_harness::find_line(text, "Total swap = ", line, kText) && !strcmp(line, want_total));
    kfree(text);
    kfree(line);
    KT_EXPECT_EQ(t, area.off(), 0);
}

namespace {

// A swap-backed page whose write fails: the writer unlocks it, keeps its
// data dirty and answers EIO.
int write_fails(page* p, wb_control*) {
    SetPageFlag(p, PG_dirty);
    unlock_page(p);
    return -EIO;
}

constexpr address_space_ops failing_write_aops = {.writepage = write_fails};

}  // namespace

// A write reclaim starts that fails is recorded on the page's file, the
// page relocked for it, and the page is kept with its data.
KTEST_SUITE(reclaim_write_error_reaches_the_file) {
    ram_area area(16);
    KT_ASSERT(t, area.ok());
    KT_ASSERT(t, area.on() >= 0);
    auto* m = static_cast<address_space*>(kzalloc(sizeof(address_space), gfp_kernel));
    KT_ASSERT(t, m);
    address_space_init_once(m);
    m->a_ops = &failing_write_aops;
    page* p = alloc_page(gfp_kernel);  // this reference stands for the file's
    KT_ASSERT(t, p);
    p->mapping = m;
    SetPageFlag(p, PG_swapbacked);
    SetPageFlag(p, PG_dirty);
    SetPageFlag(p, PG_uptodate);
    lru_cache_add(p);
    lru_add_drain_all();
    for (int k = 0; k < 8 && !test_bit(MAPPING_EIO, &m->flags); k++) shrink_all_memory(1UL << 20);
    KT_EXPECT_EQ(t, filemap_check_errors(m), -EIO);
    KT_EXPECT(t, PageFlag(p, PG_dirty) && !PageFlag(p, PG_locked));
    KT_EXPECT_EQ(t, atomic_read(&p->_count), 1);
    lock_page(p);
    ClearPageFlag(p, PG_dirty);
    p->mapping = nullptr;
    unlock_page(p);
    put_page(p);
    kfree(m);
    KT_EXPECT_EQ(t, area.off(), 0);
}
