// The memory control group's files: counters and limits, statistics,
// hierarchy and OOM switches, and the eventfd notifications registered
// through "cgroup.event_control" (usage thresholds, OOM, pressure).
#include <ulvek/backing-dev.h>
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/eventfd.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/kernfs.h>
#include <ulvek/memcontrol.h>
#include <ulvek/namei.h>
#include <ulvek/poll.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/sort.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>

#include "memcontrol_internal.h"

namespace {

enum res_type : unsigned { MEM = 0, MEMSW = 1, OOM_TYPE = 2, KMEM = 3 };
enum res_attr : unsigned { RES_USAGE, RES_LIMIT, RES_MAX_USAGE, RES_FAILCNT, RES_SOFT_LIMIT };
// The group type sits above bit 16 and the attribute in the low 16 bits, so one handler can serve
// many files. MEMSW with RES_LIMIT packs to (1 << 16) | 1 = 65537; memfile_type shifts that back
// to 1 and memfile_attr masks it to 1. An attribute value must stay below 65536 or it would spill
// into the type.
constexpr unsigned long memfile_private(res_type type, res_attr attr) { return (type << 16) | attr; }
constexpr res_type memfile_type(unsigned long priv) { return static_cast<res_type>(priv >> 16); }
constexpr res_attr memfile_attr(unsigned long priv) { return static_cast<res_attr>(priv & 0xffff); }

// Counters and limits are kept in pages, while the files speak bytes. Being u64, this constant
// widens a 32-bit page count before the multiplication can overflow.
constexpr u64 PAGE_BYTES = 4096;
// Serializes limit changes, because each one compares the memory limit with the memory+swap limit
// before storing. Two unsynchronized writers could each pass the check and together break the rule
// that memory never exceeds memory+swap.
constinit mutex memcg_limit_mutex = MUTEX_INIT(memcg_limit_mutex);

mem_cgroup* css_memcg(cgroup_subsys_state* css) { return mem_cgroup_from_css(css); }
mem_cgroup* of_memcg(kernfs_open_file* of) { return css_memcg(of_css(of)); }

// Only the three counter types are valid here. OOM_TYPE has no page_counter behind it, so passing
// a private value of that type is a kernel bug, not a user error.
page_counter* counter_of(mem_cgroup* memcg, res_type type) {
    switch (type) {
    case MEM: return &memcg->mem_counter;
    case MEMSW: return &memcg->memsw_counter;
    case KMEM: return &memcg->kmem_counter;
    default: BUG();
    }
}

// ---- counters ----

u64 mem_cgroup_read_u64(cgroup_subsys_state* css, const cftype* cft) {
    mem_cgroup* memcg = css_memcg(css);
    page_counter* c = counter_of(memcg, memfile_type(cft->priv));
    switch (memfile_attr(cft->priv)) {
    case RES_USAGE:
        // The memory and memory+swap figures go through mem_cgroup_usage instead of the raw
        // counter, the same source the threshold code compares against. Only kmem reads its
        // counter directly.
        if (c == &memcg->mem_counter) return mem_cgroup_usage(memcg, false) * PAGE_BYTES;
        if (c == &memcg->memsw_counter) return mem_cgroup_usage(memcg, true) * PAGE_BYTES;
        return static_cast<u64>(page_counter_read(c)) * PAGE_BYTES;
    case RES_LIMIT: return static_cast<u64>(c->limit_pages) * PAGE_BYTES;
    case RES_MAX_USAGE: return static_cast<u64>(c->peak_usage) * PAGE_BYTES;
    case RES_FAILCNT: return c->failcnt;
    case RES_SOFT_LIMIT: return static_cast<u64>(memcg->soft_limit) * PAGE_BYTES;
    }
    BUG();
}

ssize_t mem_cgroup_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) {
    mem_cgroup* memcg = of_memcg(of);
    u32 nr_pages;
    // "-1" is the spelling for no limit in these files; the default-hierarchy files use "max". The
    // buffer is trimmed first because a shell write usually ends in a newline.
    int ret = page_counter_memparse(strim(buf), "-1", &nr_pages);
    if (ret) return ret;
    unsigned long priv = of_cft(of)->priv;
    switch (memfile_attr(priv)) {
    case RES_LIMIT:
        // The root group takes no hard limit, although the soft limit case below accepts it.
        if (memcg == root_mem_cgroup) return -EINVAL;
        switch (memfile_type(priv)) {
        case MEM: ret = mem_cgroup_resize_limit(memcg, nr_pages); break;
        case MEMSW: ret = mem_cgroup_resize_memsw_limit(memcg, nr_pages); break;
        default: ret = -EINVAL; break;
        }
        break;
    case RES_SOFT_LIMIT:
        // The soft limit is just stored: no reclaim runs and no comparison with the hard limit is
        // made, so this write cannot fail once the number has parsed.
        memcg->soft_limit = nr_pages;
        ret = 0;
        break;
    default:
        ret = -EINVAL;
    }
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

ssize_t mem_cgroup_reset(kernfs_open_file* of, char*, size_t nbytes, loff_t) {
    mem_cgroup* memcg = of_memcg(of);
    unsigned long priv = of_cft(of)->priv;
    page_counter* c = counter_of(memcg, memfile_type(priv));
    // The peak restarts from the present usage, not from zero, since a peak below what is charged
    // now would be false. Whatever text was written is ignored; the write itself is the request.
    if (memfile_attr(priv) == RES_MAX_USAGE) c->peak_usage = page_counter_read(c);
    else c->failcnt = 0;
    return static_cast<ssize_t>(nbytes);
}

// Tries to set the limit and, while usage is too high for it, reclaims and tries again. It ends
// with 0, with -EINVAL if the limits would be out of order, with -EINTR on a signal, or with
// -EBUSY when reclaim stops making progress.
int resize_counter_limit(mem_cgroup* memcg, u32 limit, bool memsw) {
    int visited = 0;
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter)) visited++;
    // The retry budget grows with the number of groups the iterator yields: a group with two
    // descendants visited gets three times the budget of a lone one.
    int retries = MEM_CGROUP_RECLAIM_RETRIES * visited;
    page_counter* c = memsw ? &memcg->memsw_counter : &memcg->mem_counter;
    u32 oldusage = page_counter_read(c);
    for (;;) {
        if (signal_pending(current)) return -EINTR;
        bool enlarge = false;
        int ret;
        {
            // The mutex is held only for the check and the store, and dropped before reclaim, so a
            // slow shrink does not block limit writes to other groups. The order check is
            // therefore repeated on each pass, as the other limit may have moved meanwhile.
            mutex_guard g(&memcg_limit_mutex);
            if (!memsw && limit > memcg->memsw_counter.limit_pages) return -EINVAL;
            if (memsw && limit < memcg->mem_counter.limit_pages) return -EINVAL;
            // This must be read before page_counter_limit overwrites the old limit.
            enlarge = limit > c->limit_pages;
            ret = page_counter_limit(c, limit);
        }
        if (!ret) {
            // Runs after the new limit is in place and the mutex released, so that whoever it lets
            // continue sees the larger limit.
            if (enlarge) memcg_oom_recover(memcg);
            return 0;
        }
        ignore_result(try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, true));
        // Only a pass that fails to beat the lowest usage seen so far costs a retry. With usages
        // 100, 90, 95, 80 the 95 is the one pass charged, so a shrink that keeps gaining can run
        // far beyond the budget.
        u32 curusage = page_counter_read(c);
        if (curusage < oldusage) oldusage = curusage;
        else if (--retries <= 0) return -EBUSY;
    }
}

// ---- statistics ----

constexpr const char* stat_names[] = {"cache", "rss", "rss_huge", "mapped_file", "writeback"};
// The position of a name is the index handed to the matching reader function, so these arrays must
// keep the order of the statistic, event and LRU numbering. The loops that use them have fixed
// bounds of 5, 4 and 5, which must change along with the arrays.
constexpr const char* event_names[] = {"pgpgin", "pgpgout", "pgfault", "pgmajfault"};
constexpr const char* lru_names[] = {"inactive_anon", "active_anon", "inactive_file", "active_file", "unevictable"};

// Prints the group's own numbers first, then the effective limit, then the same names with a
// "total_" prefix summed over every group that mem_cgroup_iter yields from this one. The totals
// take no snapshot, so they can differ slightly from the lines above under load.
int memcg_stat_show(seq_file* m, void*) {
    mem_cgroup* memcg = of_memcg(static_cast<kernfs_open_file*>(m->private_data));
    for (int i = 0; i < 5; i++)
        seq_printf(m, "%s %ld\n", stat_names[i], static_cast<long>(mem_cgroup_read_stat(memcg, i) * 4096L));
    for (int i = 0; i < 4; i++) seq_printf(m, "%s %lu\n", event_names[i], mem_cgroup_read_events(memcg, i));
    for (int i = 0; i < 5; i++) seq_printf(m, "%s %lu\n", lru_names[i], mem_cgroup_lru_pages(memcg, i) * 4096);
    u64 limit = PAGE_COUNT_UNLIMITED;
    // A charge must fit every ancestor, so the effective limit is the smallest on the way up. A
    // group limited to 100 pages under a parent limited to 50 reports 50 * 4096 = 204800.
    for (page_counter* c = &memcg->mem_counter; c; c = c->parent_counter) limit = min<u64>(limit, c->limit_pages);
    seq_printf(m, "hierarchical_memory_limit %llu\n", static_cast<unsigned long long>(limit * PAGE_BYTES));
    for (int i = 0; i < 5; i++) {
        long long val = 0;
        for (mem_cgroup* mi = mem_cgroup_iter(memcg, nullptr); mi; mi = mem_cgroup_iter(memcg, mi))
            val += static_cast<long long>(mem_cgroup_read_stat(mi, i)) * 4096;
        seq_printf(m, "total_%s %lld\n", stat_names[i], val);
    }
    for (int i = 0; i < 4; i++) {
        unsigned long long val = 0;
        for (mem_cgroup* mi = mem_cgroup_iter(memcg, nullptr); mi; mi = mem_cgroup_iter(memcg, mi))
            val += mem_cgroup_read_events(mi, i);
        seq_printf(m, "total_%s %llu\n", event_names[i], val);
    }
    for (int i = 0; i < 5; i++) {
        unsigned long long val = 0;
        for (mem_cgroup* mi = mem_cgroup_iter(memcg, nullptr); mi; mi = mem_cgroup_iter(memcg, mi))
            val += static_cast<unsigned long long>(mem_cgroup_lru_pages(mi, i)) * 4096;
        seq_printf(m, "total_%s %llu\n", lru_names[i], val);
    }
    return 0;
}

// ---- switches ----

ssize_t mem_cgroup_force_empty_write(kernfs_open_file* of, char*, size_t nbytes, loff_t) {
    mem_cgroup* memcg = of_memcg(of);
    if (memcg == root_mem_cgroup) return -EINVAL;
    // Pages still sitting in per-CPU LRU batches cannot be found by reclaim, so they are flushed
    // to the lists first.
    lru_add_drain_all();
    // An attempt is used up only when reclaim frees nothing. The write reports success even if
    // pages remain after the last attempt, so a caller that needs the group empty has to read the
    // usage.
    for (int attempts = MEM_CGROUP_RECLAIM_RETRIES; page_counter_read(&memcg->mem_counter) && attempts;) {
        if (signal_pending(current)) return -EINTR;
        if (!try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, true)) {
            attempts--;
            congestion_wait(0, HZ / 10);
        }
    }
    return static_cast<ssize_t>(nbytes);
}

u64 mem_cgroup_hierarchy_read(cgroup_subsys_state* css, const cftype*) { return css_memcg(css)->use_hierarchy; }

int mem_cgroup_hierarchy_write(cgroup_subsys_state* css, const cftype*, u64 val) {
    mem_cgroup* memcg = css_memcg(css);
    mem_cgroup* parent = css->parent ? css_memcg(css->parent) : nullptr;
    // Keeps a child from being created between the check for online children and the change of the
    // flag.
    mutex_guard g(&memcg_create_mutex);
    // Writing the current value succeeds even if children exist. The val <= 1 test matters because
    // 2 would otherwise match a flag that is already set; it now falls through to -EINVAL.
    if (memcg->use_hierarchy == (val != 0) && val <= 1) return 0;
    // The flag can be changed only where the parent does not use hierarchy itself, and only while
    // there are no online children, so existing children never see it change.
    if ((!parent || !parent->use_hierarchy) && val <= 1) {
        if (css_has_online_children(css)) return -EBUSY;
        memcg->use_hierarchy = val;
        return 0;
    }
    return -EINVAL;
}

u64 mem_cgroup_swappiness_read(cgroup_subsys_state* css, const cftype*) {
    return static_cast<u64>(mem_cgroup_swappiness(css_memcg(css)));
}

int mem_cgroup_swappiness_write(cgroup_subsys_state* css, const cftype*, u64 val) {
    if (val > 100) return -EINVAL;
    // The root group, which has no parent css, has its value stored in the global vm_swappiness
    // instead of in its own field.
    if (css->parent) css_memcg(css)->swappiness = static_cast<int>(val);
    else vm_swappiness = static_cast<int>(val);
    return 0;
}

u64 mem_cgroup_move_charge_read(cgroup_subsys_state* css, const cftype*) {
    return css_memcg(css)->move_charge_at_immigrate;
}

int mem_cgroup_move_charge_write(cgroup_subsys_state* css, const cftype*, u64 val) {
    u32 low = static_cast<u32>(val);
    if (low & ~3u) return -EINVAL;
    css_memcg(css)->move_charge_at_immigrate = low;
    return 0;
}

int mem_cgroup_oom_control_read(seq_file* sf, void*) {
    mem_cgroup* memcg = of_memcg(static_cast<kernfs_open_file*>(sf->private_data));
    seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
    seq_printf(sf, "under_oom %d\n", atomic_read(&memcg->under_oom) ? 1 : 0);
    return 0;
}

int mem_cgroup_oom_control_write(cgroup_subsys_state* css, const cftype*, u64 val) {
    mem_cgroup* memcg = css_memcg(css);
    // The root group cannot have its OOM killer switched off.
    if (!css->parent || val > 1) return -EINVAL;
    memcg->oom_kill_disable = static_cast<int>(val);
    // With the killer enabled again, tasks held back while it was disabled need a chance to
    // proceed. The flag is stored first so that they see the new setting.
    if (!val) memcg_oom_recover(memcg);
    return 0;
}

// ---- default-hierarchy files ----

u64 memory_current_read(cgroup_subsys_state* css, const cftype*) {
    return mem_cgroup_usage(css_memcg(css), false) * PAGE_BYTES;
}

void show_pages_or_max(seq_file* m, u32 pages) {
    if (pages == PAGE_COUNT_UNLIMITED) seq_puts(m, "max\n");
    else seq_printf(m, "%llu\n", static_cast<unsigned long long>(pages) * PAGE_BYTES);
}

mem_cgroup* seq_memcg(seq_file* m) { return of_memcg(static_cast<kernfs_open_file*>(m->private_data)); }

int memory_low_show(seq_file* m, void*) { show_pages_or_max(m, seq_memcg(m)->low); return 0; }
int memory_high_show(seq_file* m, void*) { show_pages_or_max(m, seq_memcg(m)->high); return 0; }
int memory_max_show(seq_file* m, void*) { show_pages_or_max(m, seq_memcg(m)->mem_counter.limit_pages); return 0; }

// The member pointer selects which boundary to store, letting low and high share one parser. The
// value is stored without reclaim and without comparison with the other boundaries.
ssize_t boundary_write(kernfs_open_file* of, char* buf, size_t nbytes, u32 mem_cgroup::*field) {
    u32 pages;
    int err = page_counter_memparse(strim(buf), "max", &pages);
    if (err) return err;
    of_memcg(of)->*field = pages;
    return static_cast<ssize_t>(nbytes);
}
ssize_t memory_low_write(kernfs_open_file* of, char* buf, size_t n, loff_t) { return boundary_write(of, buf, n, &mem_cgroup::low); }
ssize_t memory_high_write(kernfs_open_file* of, char* buf, size_t n, loff_t) { return boundary_write(of, buf, n, &mem_cgroup::high); }

// Unlike low and high, this goes through the resize loop, so it may reclaim, take a long time, and
// fail with -EBUSY, -EINTR or -EINVAL.
ssize_t memory_max_write(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) {
    u32 pages;
    int err = page_counter_memparse(strim(buf), "max", &pages);
    if (!err) err = mem_cgroup_resize_limit(of_memcg(of), pages);
    return err ? err : static_cast<ssize_t>(nbytes);
}

int memory_events_show(seq_file* m, void*) {
    mem_cgroup* memcg = seq_memcg(m);
    seq_printf(m, "low %lu\n", mem_cgroup_read_events(memcg, MEMCG_LOW));
    seq_printf(m, "high %lu\n", mem_cgroup_read_events(memcg, MEMCG_HIGH));
    seq_printf(m, "max %lu\n", mem_cgroup_read_events(memcg, MEMCG_MAX));
    seq_printf(m, "oom %lu\n", mem_cgroup_read_events(memcg, MEMCG_OOM));
    return 0;
}

// ---- usage thresholds ----

int compare_thresholds(const void* a, const void* b) {
    u32 x = static_cast<const memcg_threshold*>(a)->threshold, y = static_cast<const memcg_threshold*>(b)->threshold;
    return x > y ? 1 : x < y ? -1 : 0;
}

// Signals each threshold crossed since the last call. Entries are sorted ascending, and
// current_index names the last one at or below usage, or is -1 when usage is below them all.
// Starting from that index, the work is proportional to the crossings, not to the array size.
void __mem_cgroup_threshold(mem_cgroup* memcg, bool swap) {
    rcu_read_guard rcu;
    memcg_threshold_array* t = rcu_dereference((swap ? memcg->swap_thresholds : memcg->usage_thresholds).primary);
    if (!t) return;
    // With thresholds 4096, 8192 and 16384 and index 2, a drop to 8192 signals the 16384 entry and
    // leaves index 1. The 8192 entry stays quiet, because usage equal to a threshold counts as
    // having reached it.
    u64 usage = mem_cgroup_usage(memcg, swap) * PAGE_BYTES;
    int i = t->current_index;
    // Crossed downwards since the last look.
    for (; i >= 0 && t->entries[i].threshold > usage; i--) eventfd_signal(t->entries[i].eventfd, 1);
    // Crossed upwards.
    for (i++; i < static_cast<int>(t->size) && t->entries[i].threshold <= usage; i++)
        eventfd_signal(t->entries[i].eventfd, 1);
    t->current_index = i - 1;
}

// Readers walk the array under RCU without taking the lock, so the live array is never resized in
// place. A larger copy is built, sorted and published, and the old one is kept as the spare.
int __mem_cgroup_usage_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args, bool swap) {
    u32 pages;
    int err = page_counter_memparse(args, "-1", &pages);
    if (err) return err;
    u32 threshold = static_cast<u32>(min<u64>(static_cast<u64>(pages) * PAGE_BYTES, 0xffffffffu));
    mutex_guard g(&memcg->thresholds_lock);  // guards: the threshold arrays
    memcg_thresholds* th = swap ? &memcg->swap_thresholds : &memcg->usage_thresholds;
    u64 usage = mem_cgroup_usage(memcg, swap) * PAGE_BYTES;
    // Reports crossings still pending on the old array. The new array's index is computed from the
    // current usage, so those crossings would otherwise be lost.
    if (th->primary) __mem_cgroup_threshold(memcg, swap);
    u32 size = th->primary ? th->primary->size + 1 : 1;
    auto* n = static_cast<memcg_threshold_array*>(
        kmalloc(sizeof(memcg_threshold_array) + size * sizeof(memcg_threshold), GFP_KERNEL));
    // Nothing has been changed yet, so on failure the existing thresholds keep working.
    if (!n) return -ENOMEM;
    n->size = size;
    if (th->primary) memcpy(n->entries, th->primary->entries, (size - 1) * sizeof(memcg_threshold));
    n->entries[size - 1] = {eventfd, threshold};
    // The new entry was appended at the end and must be moved into place, as both the index and
    // the crossing loops depend on ascending order.
    sort(n->entries, size, sizeof(memcg_threshold), compare_thresholds, nullptr);
    n->current_index = -1;
    for (u32 i = 0; i < size && n->entries[i].threshold <= usage; i++) n->current_index = static_cast<s32>(i);
    kfree(th->spare);
    // The outgoing array becomes the spare so that a later unregister can fill it instead of
    // allocating.
    th->spare = th->primary;
    rcu_assign_pointer(th->primary, n);
    // Readers may still be using the old array. Waiting here, with the lock held, ensures they are
    // gone before another writer can free or overwrite the spare.
    synchronize_rcu();
    return 0;
}

// One eventfd registered twice leaves both entries to the first removal;
// the second finds none and must copy nothing. The spare holds as many
// entries as the primary did before the last registration, so the copy is
// bounded by what remains, which never exceeds that.
void __mem_cgroup_usage_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd, bool swap) {
    mutex_guard g(&memcg->thresholds_lock);  // guards: the threshold arrays
    memcg_thresholds* th = swap ? &memcg->swap_thresholds : &memcg->usage_thresholds;
    memcg_threshold_array* cur = th->primary;
    if (!cur) return;
    u64 usage = mem_cgroup_usage(memcg, swap) * PAGE_BYTES;
    __mem_cgroup_threshold(memcg, swap);
    u32 remaining = 0;
    // Adds 1 for every entry that belongs to another eventfd, giving the size of the array after
    // removal.
    for (u32 i = 0; i < cur->size; i++) remaining += cur->entries[i].eventfd != eventfd;
    if (remaining == cur->size) return;  // not registered here
    memcg_threshold_array* n = th->spare;
    if (!remaining) {
        kfree(n);
        n = nullptr;
    } else {
        if (!n || n->size < remaining) {
            kfree(n);
            // This function returns void and cannot report failure, hence an allocation that is
            // not allowed to fail.
            n = static_cast<memcg_threshold_array*>(
                kmalloc(sizeof(memcg_threshold_array) + remaining * sizeof(memcg_threshold), GFP_KERNEL | __GFP_NOFAIL));
        }
        n->size = remaining;
        n->current_index = -1;
        u32 j = 0;
        for (u32 i = 0; i < cur->size; i++) {
            if (cur->entries[i].eventfd == eventfd) continue;
            // Skipping entries keeps the rest in ascending order, so no new sort is needed. The
            // index follows the last kept entry at or below usage: keeping 4096 and 16384 with
            // usage at 8192 gives index 0.
            n->entries[j] = cur->entries[i];
            if (n->entries[j].threshold <= usage) n->current_index = static_cast<s32>(j);
            j++;
        }
    }
    th->spare = cur;
    rcu_assign_pointer(th->primary, n);
    synchronize_rcu();
    // With no thresholds left, the old array is freed too, but only after the grace period above,
    // since readers could have been walking it until then.
    if (!n) {
        kfree(th->spare);
        th->spare = nullptr;
    }
}

int mem_cgroup_usage_register_event(mem_cgroup* m, eventfd_ctx* e, const char* a) { return __mem_cgroup_usage_register_event(m, e, a, false); }
void mem_cgroup_usage_unregister_event(mem_cgroup* m, eventfd_ctx* e) { __mem_cgroup_usage_unregister_event(m, e, false); }
int memsw_cgroup_usage_register_event(mem_cgroup* m, eventfd_ctx* e, const char* a) { return __mem_cgroup_usage_register_event(m, e, a, true); }
void memsw_cgroup_usage_unregister_event(mem_cgroup* m, eventfd_ctx* e) { __mem_cgroup_usage_unregister_event(m, e, true); }

// ---- OOM notification ----

struct oom_notify_record {
    // Links the record into its group's oom_notify list, which is changed only under
    // memcg_oom_lock.
    list_link link;
    eventfd_ctx* eventfd;
};

int mem_cgroup_oom_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char*) {
    // Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder must
    // not.
    auto* ev = static_cast<oom_notify_record*>(kmalloc(sizeof(oom_notify_record), GFP_KERNEL));
    if (!ev) return -ENOMEM;
    spin_guard g(&memcg_oom_lock);  // guards: oom_notify
    ev->eventfd = eventfd;
    list_add(&ev->link, &memcg->oom_notify);
    // A watcher that arrives while the group is already out of memory would otherwise hear nothing
    // until the next OOM.
    if (atomic_read(&memcg->under_oom)) eventfd_signal(eventfd, 1);
    return 0;
}

void mem_cgroup_oom_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd) {
    spin_guard g(&memcg_oom_lock);  // guards: oom_notify
    // Removes every record with this eventfd, so one registered twice loses both records on the
    // first call. The iterator must tolerate deletion because each match is freed inside the loop.
    for (oom_notify_record* ev : list_entries_safe<&oom_notify_record::link>(&memcg->oom_notify)) {
        if (ev->eventfd != eventfd) continue;
        list_del(&ev->link);
        kfree(ev);
    }
}

int pressure_register(mem_cgroup* m, eventfd_ctx* e, const char* a) { return vmpressure_register_event(m, e, a); }
void pressure_unregister(mem_cgroup* m, eventfd_ctx* e) { vmpressure_unregister_event(m, e); }

// ---- event registration ----

struct memcg_event {
    // Kept alive by the css reference taken at registration and dropped in memcg_event_remove.
    mem_cgroup* memcg;
    eventfd_ctx* eventfd;
    // Being linked in the group's eventfd_list means removal has not been scheduled yet. Whoever
    // unlinks the event, under eventfd_list_lock, is the one who schedules the work.
    list_link list;
    int (*register_event)(mem_cgroup*, eventfd_ctx*, const char*);
    void (*unregister_event)(mem_cgroup*, eventfd_ctx*);
    poll_wait_table pt;
    // The eventfd's wait queue, recorded by the poll callback so that removal can detach the entry
    // below.
    waitqueue_head* wqh;
    waitqueue_entry wait;
    work_item remove;
};

// Runs from a workqueue because unregistering can sleep on a mutex and an RCU grace period. The
// embedded wait entry leaves its queue before the memory is freed, and the group and eventfd
// references are dropped only after their last use.
void memcg_event_remove(work_item* w) {
    memcg_event* ev = container_of(w, memcg_event, remove);
    remove_wait_queue(ev->wqh, &ev->wait);
    ev->unregister_event(ev->memcg, ev->eventfd);
    // A last signal wakes anyone still waiting on the eventfd, for example when the group has gone
    // offline.
    eventfd_signal(ev->eventfd, 1);
    eventfd_ctx_put(ev->eventfd);
    css_put(&ev->memcg->css);
    kfree(ev);
}

// Called with the eventfd's wait queue lock held. Detaching the entry needs that same lock, so on
// hangup the removal is handed to the work item instead of being done here.
int memcg_event_wake(waitqueue_entry* wait, unsigned, int, void* key) {
    memcg_event* ev = container_of(wait, memcg_event, wait);
    if (reinterpret_cast<unsigned long>(key) & POLLHUP) {
        mem_cgroup* memcg = ev->memcg;
        spin_guard g(&memcg->eventfd_list_lock);  // guards: eventfd_list
        // An empty link means memcg_events_offline has already claimed this event. Without the
        // test both paths could schedule the removal of one event.
        if (!list_empty(&ev->list)) {
            list_del_init(&ev->list);
            schedule_work(&ev->remove);
        }
    }
    return 0;
}

void memcg_event_ptable_queue_proc(file*, waitqueue_head* wqh, poll_wait_table* pt) {
    memcg_event* ev = container_of(pt, memcg_event, pt);
    ev->wqh = wqh;
    add_wait_queue(wqh, &ev->wait);
}

// Registering costs kernel memory: the writer must also be allowed to
// change the group it watches (write permission on its directory, or own
// it), not merely to write the world-writable control file.
bool may_watch(dentry* dir) {
    inode* i = dir->d_inode;
    // inode_permission returns 0 when access is granted, so the negation means write access is
    // allowed.
    if (!inode_permission(i, PERM_WRITE)) return true;
    return current_cred()->fsuid == i->i_uid || capable(CAP_FOWNER);
}

// Expects "<eventfd> <control fd> <args>". The text "5 7 8192" gives efd 5, cfd 7 and leaves
// "8192" for the register function. The arguments may be absent: "5 7" leaves buf at the
// terminator, an empty string.
ssize_t memcg_write_event_control(kernfs_open_file* of, char* buf, size_t nbytes, loff_t) {
    mem_cgroup* memcg = of_memcg(of);
    buf = strim(buf);
    char* endp;
    unsigned long efd = simple_strtoul(buf, &endp, 10);
    if (*endp != ' ') return -EINVAL;
    buf = endp + 1;
    unsigned long cfd = simple_strtoul(buf, &endp, 10);
    if (*endp != '\0' && *endp != ' ') return -EINVAL;
    buf = *endp ? endp + 1 : endp;

    auto* ev = static_cast<memcg_event*>(kzalloc(sizeof(memcg_event), GFP_KERNEL));
    if (!ev) return -ENOMEM;
    ev->memcg = memcg;
    INIT_LIST_HEAD(&ev->list);
    ev->pt.qproc = memcg_event_ptable_queue_proc;
    ev->wait.wake_fn = memcg_event_wake;
    INIT_LIST_HEAD(&ev->wait.link);
    INIT_WORK(&ev->remove, memcg_event_remove);

    int ret;
    cgroup_subsys_state* cfile_css = nullptr;
    fd efile = fdget(static_cast<unsigned>(efd));
    fd cfile = {};
    if (!efile.f) {
        ret = -EBADF;
        goto out_kfree;
    }
    // Takes a reference of its own on the eventfd context, so the event can signal it after the
    // descriptor is put. It fails for a file that is not an eventfd.
    ev->eventfd = eventfd_ctx_fileget(efile.f);
    if (IS_ERR(ev->eventfd)) {
        ret = PTR_ERR(ev->eventfd);
        goto out_put_efile;
    }
    cfile = fdget(static_cast<unsigned>(cfd));
    if (!cfile.f) {
        ret = -EBADF;
        goto out_put_eventfd;
    }
    // A notification reveals something about the value in the control file, so the writer must be
    // allowed to read that file.
    ret = inode_permission(file_inode(cfile.f), PERM_READ);
    if (ret < 0) goto out_put_cfile;
    {
        dentry* cd = cfile.f->f_path.dentry;
        const char* name = reinterpret_cast<const char*>(cd->d_name.name);
        if (!strcmp(name, "memory.usage_in_bytes")) {
            ev->register_event = mem_cgroup_usage_register_event;
            ev->unregister_event = mem_cgroup_usage_unregister_event;
        } else if (!strcmp(name, "memory.oom_control")) {
            ev->register_event = mem_cgroup_oom_register_event;
            ev->unregister_event = mem_cgroup_oom_unregister_event;
        } else if (!strcmp(name, "memory.pressure_level")) {
            ev->register_event = pressure_register;
            ev->unregister_event = pressure_unregister;
        } else if (!strcmp(name, "memory.memsw.usage_in_bytes")) {
            ev->register_event = memsw_cgroup_usage_register_event;
            ev->unregister_event = memsw_cgroup_usage_unregister_event;
        } else {
            ret = -EINVAL;
            goto out_put_cfile;
        }
        cfile_css = css_tryget_online_from_dir(cd->d_parent, &memory_cgrp_subsys);
        ret = -EINVAL;
        if (IS_ERR(cfile_css)) goto out_put_cfile;
        // The control file must belong to the same group as the event_control file being written,
        // because the event is registered on memcg.
        if (cfile_css != &memcg->css) {
            css_put(cfile_css);
            goto out_put_cfile;
        }
        if (!may_watch(cd->d_parent)) {
            ret = -EACCES;
            goto out_put_css;
        }
    }
    // This is the last step that can fail, so the exit labels never have to undo a registration.
    ret = ev->register_event(memcg, ev->eventfd, buf);
    if (ret) goto out_put_css;
    // Polling is done for its side effect: it calls memcg_event_ptable_queue_proc, which puts
    // ev->wait on the eventfd's queue. The returned mask is not needed.
    efile.f->f_op->poll(efile.f, &ev->pt);
    {
        spin_guard g(&memcg->eventfd_list_lock);  // guards: eventfd_list
        // Linked only once the event is fully set up, since from here on a group going offline may
        // schedule its removal.
        list_add(&ev->list, &memcg->eventfd_list);
    }
    // Only the descriptors are released. The css and eventfd references now belong to the event
    // and are dropped by memcg_event_remove.
    fdput(cfile);
    fdput(efile);
    return static_cast<ssize_t>(nbytes);

// The labels undo the steps in reverse order, each falling through to the next, so a jump must
// target the label for the last resource acquired.
out_put_css:
    css_put(cfile_css);
out_put_cfile:
    fdput(cfile);
out_put_eventfd:
    eventfd_ctx_put(ev->eventfd);
out_put_efile:
    fdput(efile);
out_kfree:
    kfree(ev);
    return ret;
}

}  // namespace

int mem_cgroup_resize_limit(mem_cgroup* memcg, u32 limit) { return resize_counter_limit(memcg, limit, false); }
int mem_cgroup_resize_memsw_limit(mem_cgroup* memcg, u32 limit) { return resize_counter_limit(memcg, limit, true); }

void mem_cgroup_threshold(mem_cgroup* memcg) {
    __mem_cgroup_threshold(memcg, false);
    __mem_cgroup_threshold(memcg, true);
}

// The caller holds the OOM lock.
void memcg_oom_notify(mem_cgroup* memcg) {
    // Each visited group has its own watchers, so an OOM in a parent also signals those registered
    // on the descendants the iterator yields.
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter)) {
        oom_notify_record* ev;
        list_for_each_entry(ev, &iter->oom_notify, link) eventfd_signal(ev->eventfd, 1);
    }
}

void mem_cgroup_print_oom_info(mem_cgroup* memcg, task_struct* p) {
    static DEFINE_MUTEX(oom_info_lock);  // guards: the path buffers
    static char path[128];
    if (!p) return;
    mutex_guard g(&oom_info_lock);
    // Both paths share one static buffer, so the first must be printed before the second
    // overwrites it.
    cgroup_path(mem_cgroup_from_task(p)->css.cgrp, path, sizeof(path));
    pr_info("Task in %s", path);
    cgroup_path(memcg->css.cgrp, path, sizeof(path));
    pr_cont(" killed as a result of limit of %s\n", path);
    const struct {
        const char* name;
        page_counter* c;
    } counters[] = {{"memory", &memcg->mem_counter}, {"memory+swap", &memcg->memsw_counter},
                    {"kmem", &memcg->kmem_counter}};
    for (auto& c : counters)
        pr_info("%s: usage %llukB, limit %llukB, failcnt %lu\n", c.name,
                static_cast<unsigned long long>(page_counter_read(c.c)) * 4,
                static_cast<unsigned long long>(c.c->limit_pages) * 4, static_cast<unsigned long>(c.c->failcnt));
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr); iter; iter = mem_cgroup_iter(memcg, iter)) {
        cgroup_path(iter->css.cgrp, path, sizeof(path));
        pr_info("Memory cgroup stats for %s:", path);
        for (int i = 0; i < 5; i++) pr_cont(" %s:%ldKB", stat_names[i], mem_cgroup_read_stat(iter, i) * 4);
        for (int i = 0; i < 5; i++) pr_cont(" %s:%luKB", lru_names[i], mem_cgroup_lru_pages(iter, i) * 4);
        pr_cont("\n");
    }
}

void memcg_events_offline(mem_cgroup* memcg) {
    spin_guard g(&memcg->eventfd_list_lock);  // guards: eventfd_list
    for (memcg_event* ev : list_entries_safe<&memcg_event::list>(&memcg->eventfd_list)) {
        // Leaves the link empty so that a hangup arriving later finds the event already claimed.
        // The removal itself may sleep and so cannot run under this spinlock.
        list_del_init(&ev->list);
        schedule_work(&ev->remove);
    }
}

// The private value tells the shared handlers which counter and attribute a file stands for.
// "pressure_level" has no handlers and serves as a target for event registration, and the empty
// last entry ends the table.
const cftype mem_cgroup_legacy_files[] = {
    {.name = "usage_in_bytes", .priv = memfile_private(MEM, RES_USAGE), .read_u64 = mem_cgroup_read_u64},
    {.name = "max_usage_in_bytes", .priv = memfile_private(MEM, RES_MAX_USAGE), .read_u64 = mem_cgroup_read_u64,
     .write = mem_cgroup_reset},
    {.name = "limit_in_bytes", .priv = memfile_private(MEM, RES_LIMIT), .read_u64 = mem_cgroup_read_u64,
     .write = mem_cgroup_write},
    {.name = "soft_limit_in_bytes", .priv = memfile_private(MEM, RES_SOFT_LIMIT), .read_u64 = mem_cgroup_read_u64,
     .write = mem_cgroup_write},
    {.name = "failcnt", .priv = memfile_private(MEM, RES_FAILCNT), .read_u64 = mem_cgroup_read_u64,
     .write = mem_cgroup_reset},
    {.name = "stat", .seq_show = memcg_stat_show},
    {.name = "force_empty", .write = mem_cgroup_force_empty_write},
    {.name = "use_hierarchy", .read_u64 = mem_cgroup_hierarchy_read, .write_u64 = mem_cgroup_hierarchy_write},
    {.name = "cgroup.event_control", .mode = 0222, .flags = CFTYPE_NO_PREFIX, .write = memcg_write_event_control},
    {.name = "swappiness", .read_u64 = mem_cgroup_swappiness_read, .write_u64 = mem_cgroup_swappiness_write},
    {.name = "move_charge_at_immigrate", .read_u64 = mem_cgroup_move_charge_read,
     .write_u64 = mem_cgroup_move_charge_write},
    {.name = "oom_control", .priv = memfile_private(OOM_TYPE, RES_USAGE), .seq_show = mem_cgroup_oom_control_read,
     .write_u64 = mem_cgroup_oom_control_write},
    {.name = "pressure_level", .mode = 0444},
    {},
};

// No private values are needed, as each file has handlers of its own. Everything but "current" is
// left out of the root group, and the empty entry ends the table.
const cftype memory_files[] = {
    {.name = "current", .read_u64 = memory_current_read},
    {.name = "low", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_low_show, .write = memory_low_write},
    {.name = "high", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_high_show, .write = memory_high_write},
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_max_show, .write = memory_max_write},
    {.name = "events", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_events_show},
    {},
};
