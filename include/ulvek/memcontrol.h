// The memory control group: user pages are charged to the group of the
// task that brought them in, within limits on every level of the
// hierarchy; a group at its limit reclaims its own pages, then handles its
// out-of-memory inside the group.
#pragma once

#include <ulvek/cgroup.h>
#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/list.h>
#include <ulvek/mmzone.h>
#include <ulvek/mutex.h>
#include <ulvek/page_counter.h>
#include <ulvek/rbtree.h>
#include <ulvek/spinlock.h>
#include <ulvek/swap.h>
#include <ulvek/types.h>
#include <ulvek/vmpressure.h>

struct eventfd_ctx;
struct mm_struct;
struct page;
struct seq_file;
struct task_struct;

enum memcg_stat_index { MEMCG_CACHE, MEMCG_RSS, MEMCG_RSS_HUGE, MEMCG_MAPPED_FILE, MEMCG_WRITEBACK, MEMCG_SWAP,
                        MEMCG_NR_STAT };
enum memcg_event_index { MEMCG_PGPGIN, MEMCG_PGPGOUT, MEMCG_PGFAULT, MEMCG_PGMAJFAULT, MEMCG_LOW, MEMCG_HIGH,
                         MEMCG_MAX, MEMCG_OOM, MEMCG_NR_EVENTS };
enum memcg_target { MEM_CGROUP_TARGET_THRESH, MEM_CGROUP_TARGET_SOFTLIMIT, MEM_CGROUP_TARGET_NUMAINFO,
                    MEM_CGROUP_NTARGETS };

struct memcg_cpu_stat {
    s32 stat_count[MEMCG_NR_STAT];
    u32 event_count[MEMCG_NR_EVENTS];
    u32 page_event_count;
    u32 event_targets[MEM_CGROUP_NTARGETS];
};

struct memcg_threshold {
    eventfd_ctx* eventfd;
    u32 threshold;  // bytes
};

struct memcg_threshold_array {
    s32 current_index;  // highest threshold not above the usage last seen, -1 none
    u32 size;
    memcg_threshold entries[];
};

struct memcg_thresholds {
    memcg_threshold_array* primary;  // read under RCU by the checks
    memcg_threshold_array* spare;    // as large as the primary before the last registration
};

// A group's place in one zone's soft-limit tree (ordered by excess).
struct mem_cgroup;
struct memcg_soft_limit_node {
    rb_node node;
    mem_cgroup* memcg;
    unsigned long excess_pages;  // over the soft limit when inserted
    bool on_tree;                // guards: the zone tree's lock
};

// Where a reclaim walk of a group's hierarchy stands, one per zone and
// reclaim priority: concurrent reclaimers of one root share the walk
// instead of all starting at its first group. The cursor holds no
// reference; a group's release clears the cursors that name it.
struct memcg_reclaim_cursor {
    mem_cgroup* cursor_group;
    unsigned cursor_gen;  // bumped each time a walk reaches the end
};
constexpr int MEMCG_RECLAIM_PRIORITIES = 13;

// What a reclaim walk passes between mem_cgroup_iter calls.
struct memcg_reclaim_cookie {
    zone* z;
    int priority;
    unsigned generation;
};

// A group's pages in one zone: its LRU lists and their sizes.
struct memcg_zone_info {
    struct lruvec lruvec;
    unsigned long list_pages[NR_LRU_LISTS];  // guards: the zone's lru_list_lock
    memcg_reclaim_cursor reclaim_cursor[MEMCG_RECLAIM_PRIORITIES];
    mem_cgroup* memcg;
};

struct memcg_node_info {
    memcg_zone_info zones[MAX_NR_ZONES];
};

struct mem_cgroup {
    cgroup_subsys_state css;
    page_counter mem_counter;
    page_counter memsw_counter;  // exists, never charged: swap is not accounted
    page_counter kmem_counter;   // exists, never charged
    u32 low;
    u32 high;
    u32 soft_limit;
    struct vmpressure vmpr;
    int init_done;
    bool use_hierarchy;
    bool oom_locked;           // guards: memcg_oom_lock
    atomic_t under_oom;
    atomic_t oom_wakeup_count;
    int swappiness;
    int oom_kill_disable;
    mutex thresholds_lock;     // guards: usage_thresholds, swap_thresholds (writers)
    memcg_thresholds usage_thresholds;
    memcg_thresholds swap_thresholds;
    list_link oom_notify;      // guards: memcg_oom_lock
    u32 move_charge_at_immigrate;
    memcg_soft_limit_node soft_limit_nodes[MAX_NR_ZONES];
    atomic_t moving_count;  // charges are moving out of this group
    // Taken by page-statistics updates while charges move out of the
    // group. guards: the group of the pages being moved, and their counts.
    spinlock move_lock;
    task_struct* move_lock_owner;
    unsigned long move_lock_irqflags;
    memcg_cpu_stat* stat;      // per CPU
    memcg_cpu_stat offline_cpu_stat;
    spinlock offline_stat_lock;  // guards: offline_cpu_stat
    list_link eventfd_list;
    spinlock eventfd_list_lock;  // guards: eventfd_list
    memcg_node_info* node_info;
};

extern "C" {
extern mem_cgroup* root_mem_cgroup;
extern int vm_swappiness;

static inline mem_cgroup* mem_cgroup_from_css(cgroup_subsys_state* css) {
    return css ? container_of(css, mem_cgroup, css) : nullptr;
}
mem_cgroup* mem_cgroup_from_task(task_struct* task);
mem_cgroup* parent_mem_cgroup(mem_cgroup* memcg);
bool mem_cgroup_is_descendant(mem_cgroup* memcg, mem_cgroup* root);
bool task_in_mem_cgroup(task_struct* task, mem_cgroup* memcg);
int mem_cgroup_swappiness(mem_cgroup* memcg);

// Charging: a page is charged before it is mapped or cached, and the
// charge goes when the page is freed.
__must_check int mem_cgroup_try_charge(page* p, mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp);
void mem_cgroup_commit_charge(page* p, mem_cgroup* memcg, bool on_lru);
void mem_cgroup_cancel_charge(page* p, mem_cgroup* memcg);
// try + commit in one step for a page nobody else sees yet, counted as
// anonymous ("rss") or page cache ("cache").
enum class memcg_kind { cache, anon };
__must_check int mem_cgroup_charge_page(page* p, mm_struct* mm, gfp_t gfp, memcg_kind kind);
void mem_cgroup_uncharge(page* p);
void mem_cgroup_uncharge_list(list_link* pages);  // pages linked through lru
void mem_cgroup_migrate(page* oldpage, page* newpage, bool on_lru);

// A user fault's window in which its group's OOM is handled after the
// fault rather than failing the charge; the two report a window already
// open, or one not open.
void mem_cgroup_oom_enable();
void mem_cgroup_oom_disable();
bool mem_cgroup_oom_synchronize(bool handle);
void __mem_cgroup_count_vm_event(mm_struct* mm, int event);
void mem_cgroup_print_oom_info(mem_cgroup* memcg, task_struct* p);
bool mem_cgroup_low(mem_cgroup* root, mem_cgroup* memcg);
// Pre-order over root's subtree; with a cookie, the walk resumes where the
// last reclaim walk of that zone and priority under root stopped.
mem_cgroup* mem_cgroup_iter(mem_cgroup* root, mem_cgroup* prev, memcg_reclaim_cookie* cookie = nullptr);
// Soft limits: the group's place in the zone's tree follows its excess;
// reclaim takes the groups furthest over first. Pages reclaimed; the
// pages scanned go to *total_scanned.
void mem_cgroup_update_soft_limit_tree(mem_cgroup* memcg, zone* z);
void mem_cgroup_remove_from_soft_limit_trees(mem_cgroup* memcg);
unsigned long mem_cgroup_soft_limit_reclaim(zone* z, int order, gfp_t gfp, unsigned long* total_scanned);
// Reclaim of one group's pages in one zone at the lowest priority (vmscan).
unsigned long mem_cgroup_shrink_node_zone(mem_cgroup* memcg, gfp_t gfp, bool noswap, zone* z,
                                          unsigned long* nr_scanned);
void mem_cgroup_iter_break(mem_cgroup* root, mem_cgroup* prev);
unsigned long mem_cgroup_get_lru_size(lruvec* lv, lru_list lru);
bool mem_cgroup_inactive_anon_is_low(lruvec* lv);
// False for the lists of a group that was removed but still has pages.
bool mem_cgroup_lruvec_online(lruvec* lv);
mem_cgroup* mem_cgroup_of_lruvec(lruvec* lv);
void mem_cgroup_events(mem_cgroup* memcg, memcg_event_index idx, unsigned nr);
struct vmpressure* memcg_to_vmpressure(mem_cgroup* memcg);
cgroup_subsys_state* vmpressure_to_css(struct vmpressure* vmpr);

// Statistics and limits shared with the control files.
long mem_cgroup_read_stat(mem_cgroup* memcg, int idx);
// Pages of the group on one LRU list (inactive/active anon/file,
// unevictable), both zones.
unsigned long mem_cgroup_lru_pages(mem_cgroup* memcg, int lru);
unsigned long mem_cgroup_read_events(mem_cgroup* memcg, int idx);
unsigned long mem_cgroup_usage(mem_cgroup* memcg, bool swap);
__must_check int mem_cgroup_resize_limit(mem_cgroup* memcg, u32 limit);
void memcg_oom_recover(mem_cgroup* memcg);
void mem_cgroup_threshold(mem_cgroup* memcg);
// Reclaims up to nr_pages of the group's pages; the number reclaimed.
unsigned long try_to_free_mem_cgroup_pages(mem_cgroup* memcg, unsigned long nr_pages, gfp_t gfp, bool may_swap);
void drain_all_stock(mem_cgroup* root_memcg);
// A section that updates a page's group statistics: begin gives the group
// (none without one), held still against a charge move until end.
mem_cgroup* mem_cgroup_begin_page_stat(page* p);
void mem_cgroup_update_page_stat(mem_cgroup* memcg, memcg_stat_index idx, int delta);
void mem_cgroup_end_page_stat(mem_cgroup* memcg);
}

// The group a page is charged to. The low bit of the page's word says the
// charge was counted as "rss" (anonymous) rather than "cache".
constexpr unsigned long MEMCG_PAGE_ANON = 0x1;
static inline mem_cgroup* page_memcg(const page* p) {
    return reinterpret_cast<mem_cgroup*>(reinterpret_cast<unsigned long>(p->mem_cgroup) & ~MEMCG_PAGE_ANON);
}

// No groups: the controller is off, or its root is not made yet (it is
// made at start-up unless the controller is disabled).
static inline bool mem_cgroup_disabled() { return !root_mem_cgroup; }

// The LRU lists a group's pages of a zone sit on; a page without a group
// is the root's. The zone's own lists serve while there are no groups.
// Inline: every page joining or leaving a list comes here.
static inline lruvec* mem_cgroup_zone_lruvec(zone* z, mem_cgroup* memcg) {
    if (mem_cgroup_disabled()) return zone_lruvec(z);
    return &memcg->node_info->zones[zone_idx(z)].lruvec;
}
static inline lruvec* mem_cgroup_page_lruvec(page* p, zone* z) {
    mem_cgroup* memcg = page_memcg(p);
    return mem_cgroup_zone_lruvec(z, memcg ? memcg : root_mem_cgroup);
}
// List sizes of one group's lruvec; the zone's lru_list_lock held.
static inline void mem_cgroup_update_lru_size(lruvec* lv, lru_list lru, long delta) {
    if (mem_cgroup_disabled()) return;
    container_of(lv, memcg_zone_info, lruvec)->list_pages[lru] += static_cast<unsigned long>(delta);
}
