// Dirty pages: marking and accounting them, the global and per-device
// dirty limits, throttling of tasks that dirty faster than their device
// writes, the bandwidth estimate behind it, the vm dirty tunables, and the
// walk that writes a mapping's dirty pages.
#include <ulvek/backing-dev.h>
#include <ulvek/memcontrol.h>
#include <ulvek/bio.h>
#include <ulvek/bug.h>
#include <ulvek/buffer_head.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/kstrtox.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/notifier.h>
#include <ulvek/pagemap.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>
#include <ulvek/export.h>

// Each ratio and its bytes twin are two ways to set one limit. Nonzero bytes win and 0 bytes leave
// the ratio in charge. Storing a new value in one through vm_dirty_sysctl_write zeroes the other,
// so readers need only test the bytes variable.
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes = 0;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes = 0;
// Both intervals are held in hundredths of a second, as their tunable names say: 500 is 5 seconds
// and 3000 is 30 seconds.
int dirty_writeback_interval = 500;
int dirty_expire_interval = 3000;
int laptop_mode = 0;
int block_dump = 0;
// Pages one CPU may dirty, whichever tasks did it, before balance_dirty_pages_ratelimited forces a
// check of the limits. writeback_set_ratelimit replaces this starting value.
int ratelimit_pages = 32;
unsigned long global_dirty_limit;

DEFINE_PER_CPU(int, dirty_throttle_leaks);

namespace {

constexpr unsigned long BANDWIDTH_INTERVAL = 200;  // jiffies
constexpr unsigned long MAX_PAUSE = 200;           // jiffies
constexpr int DIRTY_POLL_THRESH = 32;
constexpr unsigned RATELIMIT_CALC_SHIFT = 10;
constexpr unsigned long VM_COMPLETIONS_PERIOD = 3000;
constexpr unsigned long WRITEBACK_TAG_BATCH = 4096;

DEFINE_PER_CPU(int, bdp_ratelimits);

constinit fprop_global writeout_completions = {};
constinit timer_list writeout_period_timer = {};
// The jiffy at which the current completion period ends. 0 means the timer is idle, so a computed
// time that happens to be 0 is stored as 1.
unsigned long writeout_period_time;

// The global and zone counters can read slightly below zero, and taken as unsigned such a reading
// would look like a huge page count.
unsigned long pos_or_zero(long v) { return v < 0 ? 0 : v; }

// Counts the pages that may be dirtied: free pages beyond the reserve, plus file cache. The min
// keeps the subtraction from wrapping: 1000 free with a reserve of 1500 gives 0, and 500 file
// pages then yield 501. zone_dirty_ok divides by this result and relies on the added 1.
unsigned long global_dirtyable_memory() {
    unsigned long free = pos_or_zero(global_page_state(NR_FREE_PAGES));
    unsigned long x = free - min(free, dirty_balance_reserve);
    x += pos_or_zero(global_page_state(NR_INACTIVE_FILE)) + pos_or_zero(global_page_state(NR_ACTIVE_FILE));
    return x + 1;  // never zero
}

// Tasks that pass this test get limits a quarter higher in global_dirty_limits and zone_dirty_ok,
// so they go on dirtying for a while after others are held.
bool less_throttled(task_struct* t) { return (t->flags & PF_LESS_THROTTLE) || t->prio < 100; }

// Below this midpoint a writer is not paused at all. With thresh 200000 and bg 100000 it is
// 150000, and the control setpoint used further down lies halfway from there to the limit, at
// 175000.
unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg) { return (thresh + bg) / 2; }

// The limit a writer is held to is what the memory it may dirty allows
// now. Letting it lag behind a falling threshold (a program taking most of
// RAM) let a writer to a slow device fill the memory left with dirty
// pages that take seconds to clean, while reclaim found nothing to free.
unsigned long hard_dirty_limit(unsigned long thresh) { return thresh; }

// Ages the completion fractions, making up for periods the timer missed. If the period was due at
// 10000 and now is 16500, miss is 2, three periods are aged and the next is due at 19000. When
// fprop_new_period reports nothing left to age, the timer stops until __bdi_writeout_inc arms it
// again.
void writeout_period(unsigned long) {
    unsigned long now = jiffies;
    int miss = (now - writeout_period_time) / VM_COMPLETIONS_PERIOD;
    if (fprop_new_period(&writeout_completions, miss + 1)) {
        writeout_period_time = writeout_period_time + (miss + 1) * VM_COMPLETIONS_PERIOD;
        if (!writeout_period_time) writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    } else {
        writeout_period_time = 0;
    }
}

// Credits one finished page to the device, which raises its share in bdi_dirty_limit. The
// double-underscore counter updates need interrupts off: test_clear_page_writeback provides that
// through tree_lock, bdi_writeout_inc by disabling them itself.
void __bdi_writeout_inc(backing_dev_info* bdi) {
    __inc_bdi_stat(bdi, BDI_WRITTEN);
    __fprop_inc_percpu_max(&writeout_completions, &bdi->completions, bdi->max_fraction);
    if (!read_once(writeout_period_time)) {
        unsigned long t = jiffies + VM_COMPLETIONS_PERIOD;
        writeout_period_time = t ? t : 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    }
}

}  // namespace

// ---- marking pages dirty ----

int set_page_dirty(page* p) {
    address_space* mapping = page_file_mapping(p);
    if (mapping) {
        ClearPageFlag(p, PG_reclaim);
        int (*fn)(page*) = mapping->a_ops->set_page_dirty;
        if (!fn) fn = __set_page_dirty_buffers;
        return fn(p);
    }
    // The plain read comes first so that a page already dirty costs no atomic write.
    if (!PageFlag(p, PG_dirty)) return !test_and_set_bit(PG_dirty, &p->flags);
    return 0;
}

// For callers that do not hold the page lock. Calling it with the lock already held would deadlock
// in lock_page.
int set_page_dirty_lock(page* p) {
    lock_page(p);
    int ret = set_page_dirty(p);
    unlock_page(p);
    return ret;
}

// Must run with interrupts off, since it uses the non-atomic counter updates. Besides the
// statistics it charges the page to the current task and to this CPU, the two counts that
// balance_dirty_pages_ratelimited compares with its limits.
void account_page_dirtied(page* p, address_space* mapping) {
    if (!mapping_cap_account_dirty(mapping)) return;
    backing_dev_info* bdi = inode_to_bdi(mapping->host);
    __mod_zone_page_state(page_zone(p), NR_FILE_DIRTY, 1);
    __mod_zone_page_state(page_zone(p), NR_DIRTIED, 1);
    __inc_bdi_stat(bdi, BDI_RECLAIMABLE);
    __inc_bdi_stat(bdi, BDI_DIRTIED);
    current->dirtied_count++;
    this_cpu(bdp_ratelimits)++;
}

int __set_page_dirty_nobuffers(page* p) {
    // The atomic test picks one winner among concurrent callers, so the page is accounted once per
    // clean-to-dirty change.
    if (test_and_set_bit(PG_dirty, &p->flags)) return 0;
    address_space* mapping = page_file_mapping(p);
    if (!mapping) return 1;
    {
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        BUG_ON(p->mapping != mapping);
        WARN_ON_ONCE_AT(!PageFlag(p, PG_private) && !PageFlag(p, PG_uptodate), "mm/page-writeback", 2136);
        account_page_dirtied(p, mapping);
        // The tag is what write_cache_pages searches by. It is set under the same tree_lock under
        // which __test_set_page_writeback checks the dirty bit and clears the tag, so the two
        // cannot cross and leave a dirty page untagged.
        radix_tree_tag_set(&mapping->page_tree, p->index, PCTAG_DIRTY);
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    }
    if (mapping->host) __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}

// Takes back the "dirtied" counts for a page that was made dirty again without new data, so that
// it neither charges the task nor inflates the device's dirty rate. NR_FILE_DIRTY and
// BDI_RECLAIMABLE stay raised, because the page really is dirty again.
void account_page_redirty(page* p) {
    address_space* mapping = page_file_mapping(p);
    if (!mapping || !mapping_cap_account_dirty(mapping)) return;
    current->dirtied_count--;
    mod_zone_page_state(page_zone(p), NR_DIRTIED, -1);
    dec_bdi_stat(inode_to_bdi(mapping->host), BDI_DIRTIED);
}

// For a writepage that cannot write the page now. Dirtying it again counts it a second time, and
// account_page_redirty then cancels that count.
int redirty_page_for_writepage(wb_control* wbc, page* p) {
    wbc->skipped++;
    int ret = __set_page_dirty_nobuffers(p);
    account_page_redirty(p);
    return ret;
}

void bdi_writeout_inc(backing_dev_info* bdi) {
    unsigned long flags;
    local_irq_save(flags);
    __bdi_writeout_inc(bdi);
    local_irq_restore(flags);
}

// ---- limits ----

void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty) {
    unsigned long background, dirty;
    unsigned long available = 0;
    if (!vm_dirty_bytes || !dirty_background_bytes) available = global_dirtyable_memory();
    if (vm_dirty_bytes)
        dirty = (vm_dirty_bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    else
        dirty = static_cast<u32>(vm_dirty_ratio * available) / 100;
    if (dirty_background_bytes)
        background = (dirty_background_bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    else
        background = static_cast<u32>(dirty_background_ratio * available) / 100;
    // Background write-out has to start before writers are held, so a background limit at or above
    // the dirty limit is replaced by half of the latter.
    if (background >= dirty) background = dirty / 2;
    if (less_throttled(current)) {
        background += background / 4;
        dirty += dirty / 4;
    }
    *pbackground = background;
    *pdirty = dirty;
}

// Splits the global limit by each device's recent share of completed writes. With dirty 10000,
// bdi_min_ratio 10, a fraction of 1/4 and the device's own min_ratio 5, it gets 9000 / 4 + 500 =
// 2750 pages, cut to max_ratio percent of dirty if that is lower.
unsigned long bdi_dirty_limit(backing_dev_info* bdi, unsigned long dirty) {
    extern unsigned bdi_min_ratio;
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&writeout_completions, &bdi->completions, &numerator, &denominator);
    u64 share = static_cast<u64>(dirty) * (100 - bdi_min_ratio) / 100;
    share = denominator ? share * numerator / denominator : 0;
    share += static_cast<u64>(dirty) * bdi->min_ratio / 100;
    u64 cap = static_cast<u64>(dirty) * bdi->max_ratio / 100;
    return static_cast<unsigned long>(share < cap ? share : cap);
}

// Tells whether the zone's dirty, unstable and writeback pages fit within its part of the limit.
// Under a byte limit that part is in proportion to memory: a zone with a quarter of the dirtyable
// pages gets about 250 of a 1000-page limit.
bool zone_dirty_ok(zone* z) {
    unsigned long free = pos_or_zero(zone_page_state(z, NR_FREE_PAGES));
    unsigned long zd = free - min(free, z->dirty_reserve);
    zd += pos_or_zero(zone_page_state(z, NR_INACTIVE_FILE)) + pos_or_zero(zone_page_state(z, NR_ACTIVE_FILE));
    unsigned long limit;
    if (vm_dirty_bytes)
        limit = static_cast<u64>((vm_dirty_bytes + PAGE_SIZE - 1) / PAGE_SIZE) * zd / global_dirtyable_memory();
    else
        limit = static_cast<u32>(vm_dirty_ratio * zd) / 100;
    if (less_throttled(current)) limit += limit / 4;
    return static_cast<unsigned long>(zone_page_state(z, NR_FILE_DIRTY) + zone_page_state(z, NR_UNSTABLE_NFS) +
                                      zone_page_state(z, NR_WRITEBACK)) <= limit;
}

// Sizes the per-CPU check interval so that all CPUs together dirty about 1/32 of the limit between
// checks. A limit of 200000 pages on 8 CPUs gives 200000 / 256 = 781 each. The floor of 16 keeps
// small limits from forcing a check on nearly each page.
void writeback_set_ratelimit() {
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    global_dirty_limit = dirty;
    ratelimit_pages = dirty / (num_online_cpus() * 32);
    if (ratelimit_pages < 16) ratelimit_pages = 16;
}

// ---- the throttle ----

namespace {

// Computes 1 + ((setpoint - dirty) / (limit - setpoint))^3 in fixed point, where 1024 stands for
// 1.0. With setpoint 1500, limit 2000 and dirty 1250, x is 510 and the result 1150, so writers run
// about 12% faster. At the setpoint it is 1024, near the limit almost 0. The curve is flat around
// the setpoint and steep at the ends, and is clamped to 0 through 2048.
long long cubic_ratio(long long setpoint, long long dirty, long long limit) {
    long long x = ((setpoint - dirty) << RATELIMIT_CALC_SHIFT) / (limit - setpoint + 1);
    long long r = (x * x) >> RATELIMIT_CALC_SHIFT;
    r = (r * x) >> RATELIMIT_CALC_SHIFT;
    r += 1 << RATELIMIT_CALC_SHIFT;
    if (r < 0) r = 0;
    if (r > 2 << RATELIMIT_CALC_SHIFT) r = 2 << RATELIMIT_CALC_SHIFT;
    return r;
}

// Gives the factor, 1024 meaning 1.0, by which a device's base rate is scaled to steer dirty pages
// toward the setpoint. A result of 0 makes balance_dirty_pages sleep and look again.
unsigned long bdi_position_ratio(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                                 unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty) {
    unsigned long limit = hard_dirty_limit(thresh);
    if (dirty >= limit) return 0;
    unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    long long pos_ratio = cubic_ratio(setpoint, dirty, limit);
    // A strict device is also held to its own threshold even while the global count is low, so the
    // smaller of the two curves applies. Under 8 pages its own curve is skipped, which lets an
    // idle device start up.
    if (bdi->caps & BDI_CAP_STRICT_LIMIT) {
        if (bdi_dirty < 8) return min<long long>(pos_ratio * 2, 2 << RATELIMIT_CALC_SHIFT);
        if (bdi_dirty >= bdi_thresh) return 0;
        unsigned long bdi_bg = thresh ? static_cast<u64>(bdi_thresh) * bg_thresh / thresh : 0;
        unsigned long bdi_setpoint = (bdi_thresh + bdi_bg) / 2;
        if (!bdi_setpoint || bdi_setpoint == bdi_thresh) return 0;
        long long bdi_ratio = cubic_ratio(bdi_setpoint, bdi_dirty, bdi_thresh);
        return min(pos_ratio, bdi_ratio);
    }
    bdi_thresh = min(bdi_thresh, thresh);
    // A device that has written little has a tiny share. Lifting it to an eighth of the global
    // headroom lets it gather enough dirty pages to show its real speed.
    bdi_thresh = max(bdi_thresh, (limit - dirty) / 8);
    // x is the device's part of the threshold in 16-bit fixed point. With thresh 1999, bdi_thresh
    // 1000, setpoint 1500 and avg_write_bw 125, x is 32768 (one half), bdi_setpoint 750, span 999
    // and x_intercept 1749. At 750 device pages the ratio is about unchanged. It falls in a line
    // until 1500 pages, and from there on is held at a quarter.
    u64 x = (static_cast<u64>(bdi_thresh) << 16) / (thresh + 1);
    unsigned long bdi_setpoint = static_cast<u64>(setpoint) * x >> 16;
    unsigned long span = (static_cast<u64>(thresh - bdi_thresh) + 8 * bdi->avg_write_bw) * x >> 16;
    unsigned long x_intercept = bdi_setpoint + span;
    if (bdi_dirty < x_intercept - span / 4)
        pos_ratio = static_cast<u64>(pos_ratio) * (x_intercept - bdi_dirty) / (span + 1);
    else
        pos_ratio /= 4;
    // Below half its threshold the device risks running out of work, so the ratio rises: with
    // bdi_thresh 1000, 250 dirty pages double it, and 62 or fewer multiply it by 8.
    unsigned long half = bdi_thresh / 2;
    if (bdi_dirty < half) {
        if (bdi_dirty > bdi_thresh / 16)
            pos_ratio = static_cast<u64>(pos_ratio) * half / bdi_dirty;
        else
            pos_ratio *= 8;
    }
    return pos_ratio;
}

// Blends the pages written since the last stamp into write_bw, in pages per second, weighted by
// elapsed / period. With write_bw 1000 and 512 pages written in 1024 jiffies, it becomes (512000 +
// 1000 * 3072) / 4096 = 875. A gap longer than the period discards the old estimate.
void update_write_bandwidth(backing_dev_info* bdi, unsigned long elapsed, unsigned long written) {
    constexpr unsigned long period = 4096;  // about 4 s
    // The min guards against a counter reading below the stamp, which would otherwise wrap to an
    // enormous bandwidth.
    u64 bw = static_cast<u64>(written - min(written, bdi->written_stamp)) * 1000;
    unsigned long avg = bdi->avg_write_bw, old = bdi->write_bw;
    if (elapsed > period) {
        bw /= elapsed;
        avg = bw;
    } else {
        bw = (bw + static_cast<u64>(bdi->write_bw) * (period - elapsed)) / period;
        // The average follows by an eighth of the gap, and only when the newest sample moves
        // further away from it. With avg 1200, old 1000 and bw 875 it drops to 1175; had bw risen
        // above 1000, it would have stayed, which filters out short swings.
        if (avg > old && old >= bw) avg -= (avg - old) / 8;
        if (avg < old && old <= bw) avg += (old - avg) / 8;
    }
    bdi->write_bw = bw;
    bdi->avg_write_bw = avg;
}

constinit spinlock dirty_lock = {};
unsigned long global_limit_update_time;

// The last threshold seen, for the flusher's batch size.
void update_dirty_limit(unsigned long thresh) {
    unsigned long now = jiffies;
    if (time_before(now, read_once(global_limit_update_time) + BANDWIDTH_INTERVAL)) return;
    spin_guard g(&dirty_lock);
    // Checked again under the lock, because another CPU may have updated the limit since the
    // unlocked test.
    if (time_before(now, global_limit_update_time + BANDWIDTH_INTERVAL)) return;
    global_dirty_limit = thresh;
    global_limit_update_time = now;
}

// Moves the per-task base rate toward the value at which all writers together match the device.
// Needs a nonzero elapsed, which __bdi_update_bandwidth ensures. The position ratio is taken
// before the strict branch replaces dirty with the device's count, since bdi_position_ratio
// expects the global one.
void update_dirty_ratelimit(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                            unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                            unsigned long dirtied, unsigned long elapsed) {
    unsigned long freerun = dirty_freerun_ceiling(thresh, bg_thresh);
    unsigned long limit = hard_dirty_limit(thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    unsigned long write_bw = bdi->avg_write_bw;
    unsigned long dirty_ratelimit = bdi->dirty_rate_limit;
    unsigned long dirty_rate = (dirtied - bdi->dirtied_stamp) * 1000 / elapsed;
    unsigned long pos_ratio = bdi_position_ratio(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty);
    unsigned long task_ratelimit = (static_cast<u64>(dirty_ratelimit) * pos_ratio >> RATELIMIT_CALC_SHIFT) + 1;
    // Scales the rate each task was allowed by write speed over dirtying speed, without knowing
    // how many tasks there are. Four tasks at 100 pages/s dirty 400/s; on a device writing 200/s
    // this gives 101 * 200 / 401 = 50 each. The | 1 avoids dividing by zero.
    unsigned long balanced = static_cast<u64>(task_ratelimit) * write_bw / (dirty_rate | 1);
    if (balanced > write_bw) balanced = write_bw;
    if (bdi->caps & BDI_CAP_STRICT_LIMIT) {
        dirty = bdi_dirty;
        setpoint = bdi_dirty < 8 ? bdi_dirty + 1 : (bdi_thresh + bdi_dirty_limit(bdi, bg_thresh)) / 2;
    }
    unsigned long step = 0, x;
    // The rate moves only if the previous balanced rate, the new one and the task rate all lie on
    // the side that brings dirty back to the setpoint, and then by no more than the nearest of
    // them. A nonzero step therefore implies which side of balanced the rate is on, and the add or
    // subtract below picks the matching direction.
    if (dirty < setpoint) {
        x = min(min(bdi->balanced_rate_limit, balanced), task_ratelimit);
        if (dirty_ratelimit < x) step = x - dirty_ratelimit;
    } else {
        x = max(max(bdi->balanced_rate_limit, balanced), task_ratelimit);
        if (dirty_ratelimit > x) step = dirty_ratelimit - x;
    }
    // Large steps are taken at once, small ones against a large rate
    // fade out (a shift past the word's width clears the step).
    unsigned long shift = dirty_ratelimit / (2 * step + 1);
    // At a rate of 1000, a step of 600 is not shifted and ends as 75, a step of 100 is shifted by
    // 4 to 6 and ends as 1, and a step of 10 vanishes.
    step = shift < 8 * sizeof(step) ? step >> shift : 0;
    step = (step + 7) / 8;
    if (dirty_ratelimit < balanced)
        dirty_ratelimit += step;
    else
        dirty_ratelimit -= step;
    // The rate stays at 1 or more, as a rate of 0 would stop writers whatever the position ratio
    // says.
    bdi->dirty_rate_limit = max(dirty_ratelimit, 1UL);
    bdi->balanced_rate_limit = balanced;
}

}  // namespace

// bdi_update_bandwidth calls this with the device's list_lock held, which keeps the stamps and
// estimates consistent. The interval test repeats the caller's because another task may have
// updated while this one waited. A thresh of 0 updates the write bandwidth alone.
void __bdi_update_bandwidth(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                            unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                            unsigned long start_time) {
    unsigned long now = jiffies;
    unsigned long elapsed = now - bdi->bw_stamp;
    if (elapsed < BANDWIDTH_INTERVAL) return;
    unsigned long dirtied = percpu_counter_read(&bdi->stat[BDI_DIRTIED]);
    unsigned long written = percpu_counter_read(&bdi->stat[BDI_WRITTEN]);
    // If the last stamp is over a second old and predates this throttling episode, the gap
    // probably includes idle time and would make the device look slow. Only the stamps are then
    // refreshed, so the next interval measures real work.
    if (!(elapsed > HZ && time_before(bdi->bw_stamp, start_time))) {
        if (thresh) {
            update_dirty_limit(thresh);
            update_dirty_ratelimit(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirtied, elapsed);
        }
        update_write_bandwidth(bdi, elapsed, written);
    }
    bdi->dirtied_stamp = dirtied;
    bdi->written_stamp = written;
    bdi->bw_stamp = now;
}

namespace {

void bdi_update_bandwidth(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                          unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                          unsigned long start_time) {
    if (time_before(jiffies, bdi->bw_stamp + BANDWIDTH_INTERVAL)) return;
    spin_guard g(&bdi->wb.list_lock);
    __bdi_update_bandwidth(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, start_time);
}

int ilog2_or_minus1(unsigned long v) { return v ? static_cast<int>(ilog2(v)) : -1; }

void bdi_figures(backing_dev_info* bdi, unsigned long thresh, unsigned long* bdi_thresh, unsigned long* bdi_dirty) {
    *bdi_thresh = bdi_dirty_limit(bdi, thresh);
    // Per-CPU counters may be off by as much as bdi_stat_error. For a threshold that small the
    // error could hide the whole amount, so the slower exact sums are used.
    if (*bdi_thresh < static_cast<unsigned long>(2 * bdi_stat_error))
        *bdi_dirty = bdi_stat_sum(bdi, BDI_RECLAIMABLE) + bdi_stat_sum(bdi, BDI_WRITEBACK);
    else
        *bdi_dirty = bdi_stat(bdi, BDI_RECLAIMABLE) + bdi_stat(bdi, BDI_WRITEBACK);
}

// Sleeps the current task long enough that its dirtying matches the rate computed for the device.
// Each round reads the counters afresh, leaves at once below the freerun ceiling, and otherwise
// starts write-out, updates the rates, chooses a pause and the quota until the next call, and
// sleeps.
void balance_dirty_pages(address_space* mapping, unsigned long pages_dirtied) {
    backing_dev_info* bdi = inode_to_bdi(mapping->host);
    bool strict = bdi->caps & BDI_CAP_STRICT_LIMIT;
    unsigned long start_time = jiffies;
    bool exceeded = false;
    unsigned long nr_reclaimable = 0, background_thresh = 0;
    for (;;) {
        unsigned long now = jiffies;
        nr_reclaimable = pos_or_zero(global_page_state(NR_FILE_DIRTY)) + pos_or_zero(global_page_state(NR_UNSTABLE_NFS));
        unsigned long nr_dirty = nr_reclaimable + pos_or_zero(global_page_state(NR_WRITEBACK));
        unsigned long dirty_thresh;
        global_dirty_limits(&background_thresh, &dirty_thresh);
        unsigned long bdi_thresh = 0, bdi_dirty = 0, dirty, thresh, bg_thresh;
        if (strict) {
            bdi_figures(bdi, dirty_thresh, &bdi_thresh, &bdi_dirty);
            dirty = bdi_dirty;
            thresh = bdi_thresh;
            bg_thresh = dirty_thresh ? static_cast<u64>(bdi_thresh) * background_thresh / dirty_thresh : 0;
        } else {
            dirty = nr_dirty;
            thresh = dirty_thresh;
            bg_thresh = background_thresh;
        }
        if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
            current->pause_end = now;
            current->dirtied_count = 0;
            // The next check comes after roughly the square root of the headroom: 10000 pages left
            // give 1 << (13 >> 1) = 64. This way many tasks dirtying at once are unlikely to use
            // it all up before looking again. The test also keeps ilog2 from getting 0.
            current->dirtied_quota = thresh > dirty ? 1 << (ilog2(thresh - dirty) >> 1) : 1;
            break;
        }
        if (!writeback_in_progress(bdi)) bdi_start_background_writeback(bdi);
        if (!strict) bdi_figures(bdi, dirty_thresh, &bdi_thresh, &bdi_dirty);
        // While this flag is set on the device, balance_dirty_pages_ratelimited checks after at
        // most 8 pages.
        exceeded = bdi_dirty > bdi_thresh && (nr_dirty > dirty_thresh || strict);
        if (exceeded && !bdi->dirty_exceeded) bdi->dirty_exceeded = 1;
        bdi_update_bandwidth(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty, start_time);
        unsigned long rate = bdi->dirty_rate_limit;
        unsigned long pos_ratio = bdi_position_ratio(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty);
        unsigned long task_rate = static_cast<u64>(rate) * pos_ratio >> RATELIMIT_CALC_SHIFT;
        // Limits the sleep to about an eighth of the time the device needs for its dirty pages, so
        // it does not go idle while writers sleep. 1000 pages at 12800 pages/s take 78 ms, and the
        // limit is 1000 / 101 + 1 = 10 jiffies.
        unsigned long max_pause = min(bdi_dirty / (bdi->avg_write_bw / 128 + 1) + 1, MAX_PAUSE);
        // The shortest pause worth sleeping and the pages dirtied meanwhile.
        long t = 10;
        int hi = ilog2_or_minus1(bdi->avg_write_bw), lo = ilog2_or_minus1(bdi->dirty_rate_limit);
        // Each doubling of the device speed over the per-task rate hints at twice as many writers,
        // and lengthens the target pause to save wakeups. With HZ at 1000, a difference of 4 adds
        // 39 jiffies to the base 10.
        if (hi > lo) t += (hi - lo) * (10 * HZ) / 1024;
        t = min<long>(t, 1 + max_pause / 2);
        long pages = rate * t / 1024;
        // Too few pages per pause would mean frequent checks, so the longest pause is tried, then
        // shortened if it would allow more than DIRTY_POLL_THRESH pages. The division is sound
        // because pages above that threshold imply a nonzero rate.
        if (pages < DIRTY_POLL_THRESH) {
            t = max_pause;
            pages = rate * t / 1024;
            if (pages > DIRTY_POLL_THRESH) {
                pages = DIRTY_POLL_THRESH;
                t = HZ * DIRTY_POLL_THRESH / rate;
            }
        }
        if (1000 * static_cast<unsigned long>(pages) / (task_rate + 1) > max_pause) {
            t = max_pause;
            pages = task_rate * t / 1024;
        }
        int quota = pages;
        long min_pause = pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
        long pause, period = 0;
        if (!task_rate) {
            pause = max_pause;
        } else {
            // The period is the time the dirtied pages should have taken, and the time since the
            // last pause ended counts toward it. 32 pages at 400 pages/s make 80 jiffies; if 30
            // have passed, 50 are slept.
            period = HZ * pages_dirtied / task_rate;
            pause = period;
            if (current->pause_end) pause -= now - current->pause_end;
            // A pause too short to be worth a sleep is skipped, but pause_end moves on by the
            // period so that the debt lengthens a later pause. A task more than a second behind
            // schedule starts afresh instead of saving up credit for a burst. A period of 0 means
            // the checks come too often, so the quota grows.
            if (pause < min_pause) {
                if (pause < -HZ) {
                    current->pause_end = now;
                    current->dirtied_count = 0;
                } else if (period) {
                    current->pause_end += period;
                    current->dirtied_count = 0;
                } else if (current->dirtied_quota <= static_cast<int>(pages_dirtied)) {
                    current->dirtied_quota += pages_dirtied;
                }
                break;
            }
            if (pause > static_cast<long>(max_pause)) {
                // Time owed beyond the longest pause is carried forward through pause_end, by at
                // most one more max_pause. With 300 owed and a maximum of 200, the task sleeps 200
                // and its pause_end lies 100 later than it wakes, which adds to the next pause.
                now += min<unsigned long>(pause - max_pause, max_pause);
                pause = max_pause;
            }
        }
        // Killable, so that a fatal signal ends the sleep and the loop exits below.
        __set_current_state(TASK_KILLABLE);
        io_schedule_timeout(pause);
        current->pause_end = now + pause;
        current->dirtied_count = 0;
        current->dirtied_quota = quota;
        // Another round follows only when the allowed rate was 0. Even then the task leaves if the
        // device has almost nothing dirty, because waiting on it would not bring the global count
        // down, or if it is being killed.
        if (task_rate || bdi_dirty <= static_cast<unsigned long>(bdi_stat_error) || fatal_signal_pending(current)) break;
    }
    if (!exceeded && bdi->dirty_exceeded) bdi->dirty_exceeded = 0;
    if (writeback_in_progress(bdi) || laptop_mode) return;
    if (nr_reclaimable > background_thresh) bdi_start_background_writeback(bdi);
}

}  // namespace

// The cheap check made while dirtying pages; the costly balancing runs only once the task has used
// its quota or this CPU has reached ratelimit_pages. The second test catches many tasks that each
// dirty a little. Setting ratelimit to 0 then makes the final comparison succeed.
void balance_dirty_pages_ratelimited(address_space* mapping) {
    backing_dev_info* bdi = inode_to_bdi(mapping->host);
    if (!bdi_cap_account_dirty(bdi)) return;
    int ratelimit = current->dirtied_quota;
    if (bdi->dirty_exceeded) ratelimit = min(ratelimit, 8);
    unsigned long flags;
    // Keeps the task on this CPU while it holds references to two per-CPU counters, and keeps
    // interrupt handlers from changing them midway.
    local_irq_save(flags);
    int& cpu_count = this_cpu(bdp_ratelimits);
    if (current->dirtied_count >= ratelimit) {
        cpu_count = 0;
    } else if (cpu_count >= ratelimit_pages) {
        cpu_count = 0;
        ratelimit = 0;
    }
    int& leaks = this_cpu(dirty_throttle_leaks);
    // Charges pages left in the per-CPU leak count to this task, up to its limit. With a limit of
    // 32 and 10 pages dirtied, 20 leaks bring it to 30 and it goes on; 40 leaks fill it to 32, it
    // is throttled, and 18 remain for later.
    if (leaks > 0 && current->dirtied_count < ratelimit) {
        int n = min(leaks, ratelimit - current->dirtied_count);
        leaks -= n;
        current->dirtied_count += n;
    }
    local_irq_restore(flags);
    if (current->dirtied_count >= ratelimit) balance_dirty_pages(mapping, current->dirtied_count);
}

// Waits while writeback and unstable pages exceed the dirty limit by more than 10%. A caller that
// may not use both filesystem and I/O waits at most once, since it may hold something the
// write-out needs and would then wait forever.
void throttle_vm_writeout(gfp_t gfp) {
    for (;;) {
        unsigned long background, dirty;
        global_dirty_limits(&background, &dirty);
        dirty = hard_dirty_limit(dirty);
        dirty += dirty / 10;
        if (static_cast<unsigned long>(pos_or_zero(global_page_state(NR_UNSTABLE_NFS)) +
                                       pos_or_zero(global_page_state(NR_WRITEBACK))) <= dirty)
            return;
        congestion_wait(0, HZ / 10);
        if ((gfp & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO)) return;
    }
}

// ---- writing a mapping's dirty pages ----

void tag_pages_for_writeback(address_space* mapping, unsigned long start, unsigned long end) {
    unsigned long tagged;
    do {
        spin_lock_irq(&mapping->tree_lock);
        tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, end, WRITEBACK_TAG_BATCH,
                                                PCTAG_DIRTY, PCTAG_TOWRITE);
        spin_unlock_irq(&mapping->tree_lock);
        WARN_ON_ONCE_AT(tagged > WRITEBACK_TAG_BATCH, "mm/page-writeback", 1805);
        cond_resched();
    } while (tagged >= WRITEBACK_TAG_BATCH && start);
}

// Needs the page lock. Returns nonzero if the page was dirty and the caller must now write it. The
// tree's dirty tag stays set for now, and __test_set_page_writeback clears it, so the page can
// still be found in between.
int clear_page_dirty_for_io(page* p) {
    address_space* mapping = page_file_mapping(p);
    BUG_ON(!PageFlag(p, PG_locked));
    if (mapping && mapping_cap_account_dirty(mapping)) {
        // Write-protecting the mappings first passes on dirt known only to the page tables, and
        // makes later stores fault and dirty the page again. Clearing the bit before this step
        // could lose a store made in between.
        if (page_mkclean(p)) set_page_dirty(p);
        if (test_and_clear_bit(PG_dirty, &p->flags)) {
            unsigned long flags;
            local_irq_save(flags);
            __mod_zone_page_state(page_zone(p), NR_FILE_DIRTY, -1);
            __dec_bdi_stat(inode_to_bdi(mapping->host), BDI_RECLAIMABLE);
            local_irq_restore(flags);
            return 1;
        }
        return 0;
    }
    return test_and_clear_bit(PG_dirty, &p->flags);
}

// Returns the old writeback state; the counters rise only on a change from clear to set. Bit and
// tags change under tree_lock so that tag searches agree with the flags.
int __test_set_page_writeback(page* p, bool keep_towrite) {
    address_space* mapping = page_file_mapping(p);
    mem_cgroup* memcg = mem_cgroup_begin_page_stat(p);
    int ret;
    if (mapping) {
        backing_dev_info* bdi = inode_to_bdi(mapping->host);
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        ret = test_and_set_bit(PG_writeback, &p->flags);
        if (!ret) {
            radix_tree_tag_set(&mapping->page_tree, p->index, PCTAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) __inc_bdi_stat(bdi, BDI_WRITEBACK);
        }
        // If the page was dirtied again after clear_page_dirty_for_io, the tag has to stay, or the
        // new data would not be found by the next walk.
        if (!PageFlag(p, PG_dirty)) radix_tree_tag_clear(&mapping->page_tree, p->index, PCTAG_DIRTY);
        // A caller that will start writeback on this page again in the same pass keeps the tag, so
        // that an integrity walk still sees it.
        if (!keep_towrite) radix_tree_tag_clear(&mapping->page_tree, p->index, PCTAG_TOWRITE);
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    } else {
        ret = test_and_set_bit(PG_writeback, &p->flags);
    }
    if (!ret) {
        mod_zone_page_state(page_zone(p), NR_WRITEBACK, 1);
        mem_cgroup_update_page_stat(memcg, MEMCG_WRITEBACK, 1);
    }
    mem_cgroup_end_page_stat(memcg);
    return ret;
}

// The counterpart, run when the write ends. It also feeds __bdi_writeout_inc, so finished writes
// raise the device's share and bandwidth estimate. A page that was not under writeback changes no
// counter.
int test_clear_page_writeback(page* p) {
    address_space* mapping = page_file_mapping(p);
    mem_cgroup* memcg = mem_cgroup_begin_page_stat(p);
    int ret;
    if (mapping) {
        backing_dev_info* bdi = inode_to_bdi(mapping->host);
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        ret = test_and_clear_bit(PG_writeback, &p->flags);
        if (ret) {
            radix_tree_tag_clear(&mapping->page_tree, p->index, PCTAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) {
                __dec_bdi_stat(bdi, BDI_WRITEBACK);
                __bdi_writeout_inc(bdi);
            }
        }
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    } else {
        ret = test_and_clear_bit(PG_writeback, &p->flags);
    }
    if (ret) {
        mod_zone_page_state(page_zone(p), NR_WRITEBACK, -1);
        mod_zone_page_state(page_zone(p), NR_WRITTEN, 1);
        mem_cgroup_update_page_stat(memcg, MEMCG_WRITEBACK, -1);
    }
    mem_cgroup_end_page_stat(memcg);
    return ret;
}

bool mapping_tagged(address_space* mapping, unsigned tag) { return radix_tree_tagged(&mapping->page_tree, tag); }

// On devices that need page contents unchanged during a write, a would-be modifier waits here; on
// others it returns at once.
void wait_for_stable_page(page* p) {
    address_space* mapping = page_file_mapping(p);
    if (mapping && (inode_to_bdi(mapping->host)->caps & BDI_CAP_STABLE_WRITES)) wait_on_page_writeback(p);
}

// Walks the tagged pages in index order, locking each, checking it again and passing it to
// writepage. A cyclic walk starts at the saved cursor and wraps once; a range walk covers its byte
// range once.
int write_cache_pages(address_space* mapping, wb_control* wbc, writepage_fn writepage, void* data) {
    int ret = 0;
    bool done = false, cycled, range_whole = false;
    unsigned long index, end, done_index, writeback_index = 0;
    if (wbc->flags & WBC_CYCLIC) {
        writeback_index = mapping->writeback_cursor;
        index = writeback_index;
        cycled = index == 0;
        end = ~0UL;
    } else {
        index = wbc->range_start >> PAGE_CACHE_SHIFT;
        end = wbc->range_end >> PAGE_CACHE_SHIFT;
        if (wbc->range_start == 0 && wbc->range_end == WB_RANGE_MAX) range_whole = true;
        cycled = true;
    }
    // An integrity walk first marks the pages dirty now and follows only those marks. Pages
    // dirtied during the walk are left out, so a steady writer cannot keep it going forever.
    bool integrity = wbc->sync_mode == SYNC_WAIT_ALL || (wbc->flags & WBC_TAGGED);
    unsigned tag = integrity ? PCTAG_TOWRITE : PCTAG_DIRTY;
retry:
    if (integrity) tag_pages_for_writeback(mapping, index, end);
    done_index = index;
    while (!done && index <= end) {
        page* pages[PAGEVEC_SIZE];
        unsigned long want = end - index;
        // The 1 is added after the min because want is ~0 when index is 0 and end is ~0, and
        // adding it first would wrap to 0 and ask for no pages.
        unsigned nr = find_get_pages_tag(mapping, &index, tag,
                                         static_cast<unsigned>(min<unsigned long>(want, PAGEVEC_SIZE - 1) + 1), pages);
        if (!nr) break;
        unsigned k = 0;
        for (; k < nr; k++) {
            page* p = pages[k];
            if (p->index > end) {
                done = true;
                break;
            }
            done_index = p->index;
            lock_page(p);
            // The lookup took a reference but no lock, so by now the page may have been truncated,
            // moved to another mapping or written by someone else.
            if (p->mapping != mapping || !PageFlag(p, PG_dirty)) {
                unlock_page(p);
                continue;
            }
            if (PageFlag(p, PG_writeback)) {
                // A walk that must not wait leaves a page already in flight for later. One that
                // waits needs the earlier write to finish, since that write may not carry the
                // newest data.
                if (wbc->sync_mode != SYNC_NO_WAIT) {
                    wait_on_page_writeback(p);
                } else {
                    unlock_page(p);
                    continue;
                }
            }
            BUG_ON(PageFlag(p, PG_writeback));
            if (!clear_page_dirty_for_io(p)) {
                unlock_page(p);
                continue;
            }
            // writepage takes over the page lock and unlocks the page itself.
            // AOP_WRITEPAGE_ACTIVATE is the exception: the page comes back locked and is not an
            // error.
            int err = writepage(p, wbc, data);
            if (err == AOP_WRITEPAGE_ACTIVATE) {
                unlock_page(p);
                err = 0;
            }
            if (err) {
                ret = err;
                // The cursor moves past the failing page, so an error on page 7 makes the next
                // cyclic walk start at 8 rather than stick there.
                done_index = p->index + 1;
                done = true;
                break;
            }
            // The budget stops only walks that need not wait; for the others to_write may drop
            // below zero while they finish the range.
            if (--wbc->to_write <= 0 && wbc->sync_mode == SYNC_NO_WAIT) {
                done = true;
                break;
            }
        }
        for (unsigned j = 0; j < nr; j++) put_page(pages[j]);
        cond_resched();
    }
    // A cyclic walk begun at index 100 continues with 0 to 99. The subtraction cannot wrap,
    // because a start at 0 already counts as cycled.
    if (!cycled && !done) {
        cycled = true;
        index = 0;
        end = writeback_index - 1;
        goto retry;
    }
    if ((wbc->flags & WBC_CYCLIC) || (range_whole && wbc->to_write > 0)) mapping->writeback_cursor = done_index;
    return ret;
}

namespace {

// Records the error in the mapping as well, so that a later sync can report it even if this walk's
// caller drops the result.
int __writepage(page* p, wb_control* wbc, void* data) {
    auto* mapping = static_cast<address_space*>(data);
    int ret = mapping->a_ops->writepage(p, wbc);
    if (ret && ret != AOP_WRITEPAGE_ACTIVATE) mapping_set_error(mapping, ret);
    return ret;
}

}  // namespace

int generic_writepages(address_space* mapping, wb_control* wbc) {
    if (!mapping->a_ops->writepage) return 0;
    blk_plug plug;
    // The plug holds back the requests until the walk ends, which lets neighbouring pages merge
    // into larger I/O.
    blk_start_plug(&plug);
    int ret = write_cache_pages(mapping, wbc, __writepage, mapping);
    blk_finish_plug(&plug);
    return ret;
}

int do_writepages(address_space* mapping, wb_control* wbc) {
    if (wbc->to_write <= 0) return 0;
    if (mapping->a_ops->writepages) return mapping->a_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

// Takes a locked page and gives it back unlocked, by writepage if it was dirty, otherwise
// directly. Write errors found at completion are reported only when wait is set.
int write_one_page(page* p, int wait) {
    address_space* mapping = page_file_mapping(p);
    BUG_ON(!PageFlag(p, PG_locked));
    if (wait) wait_on_page_writeback(p);
    if (clear_page_dirty_for_io(p)) {
        wb_control wbc = {1, 0, 0, 0, SYNC_WAIT_ALL, 0};
        // Once writepage unlocks the page it could be freed, so this reference keeps it valid for
        // the wait and the error test.
        get_page(p);
        int ret = mapping->a_ops->writepage(p, &wbc);
        if (ret == 0 && wait) {
            wait_on_page_writeback(p);
            if (PageFlag(p, PG_error)) ret = -EIO;
        }
        put_page(p);
        return ret;
    }
    unlock_page(p);
    return 0;
}
EXPORT_SYMBOL(write_one_page);

// ---- tunables ----

namespace {

// The kind picks the check and side effects on write, and the width at which data is read and
// written; a row whose kind does not match its variable would corrupt memory.
enum class row_kind { int_ratio, ulong_bytes, int_plain, int_min0 };

struct dirty_row {
    const char* name;
    row_kind kind;
    void* data;
    unsigned long lo, hi;  // bounds for ratio/bytes rows
};

// Parses a decimal integer with optional sign, optional spaces around it
// and one trailing newline; anything else is malformed.
int parse_long(const char* text, size_t len, long long* out) {
    char buf[24];
    while (len && (*text == ' ' || *text == '\t')) {
        text++;
        len--;
    }
    while (len && (text[len - 1] == '\n' || text[len - 1] == ' ' || text[len - 1] == '\t')) len--;
    // The copy gives kstrtoll a terminated string, as text is bounded only by len. 23 characters
    // hold the longest 64-bit value with its sign; longer input is malformed, even if it only has
    // leading zeros.
    if (!len || len >= sizeof(buf)) return -EINVAL;
    memcpy(buf, text, len);
    buf[len] = 0;
    return kstrtoll(buf, 10, out) ? -EINVAL : 0;
}

constinit const dirty_row rows[] = {
    {"dirty_background_ratio", row_kind::int_ratio, &dirty_background_ratio, 0, 100},
    {"dirty_background_bytes", row_kind::ulong_bytes, &dirty_background_bytes, 1, ~0UL},
    {"dirty_ratio", row_kind::int_ratio, &vm_dirty_ratio, 0, 100},
    {"dirty_bytes", row_kind::ulong_bytes, &vm_dirty_bytes, 2 * PAGE_SIZE, ~0UL},
    {"dirty_writeback_centisecs", row_kind::int_plain, &dirty_writeback_interval, 0, 0},
    {"dirty_expire_centisecs", row_kind::int_min0, &dirty_expire_interval, 0, 0},
    {"dirtytime_expire_seconds", row_kind::int_min0, &dirtytime_expire_interval, 0, 0},
    {"block_dump", row_kind::int_min0, &block_dump, 0, 0},
};

}  // namespace

// Finds the row by name, parses the text and stores the value after its range check, so refused
// input leaves the setting as it was. Returns 0, -EINVAL for a bad value or -ENOENT for an unknown
// name.
int vm_dirty_sysctl_write(const char* row, const char* text, size_t len) {
    for (const dirty_row& r : rows) {
        if (strcmp(r.name, row)) continue;
        long long v;
        if (parse_long(text, len, &v)) return -EINVAL;
        switch (r.kind) {
        case row_kind::int_ratio: {
            if (v < static_cast<long long>(r.lo) || v > static_cast<long long>(r.hi)) return -EINVAL;
            int* p = static_cast<int*>(r.data);
            int old = *p;
            *p = v;
            if (p == &dirty_background_ratio) {
                dirty_background_bytes = 0;
            } else if (old != *p) {
                writeback_set_ratelimit();
                vm_dirty_bytes = 0;
            }
            return 0;
        }
        // With 4096-byte pages dirty_bytes starts at 8192, so the limit is at least 2 pages and a
        // background limit halved from it at least 1. 0 is refused in both byte rows; going back
        // to percentages is done by writing the ratio.
        case row_kind::ulong_bytes: {
            if (v < static_cast<long long>(r.lo) || v > 0xffffffffLL) return -EINVAL;
            auto* p = static_cast<unsigned long*>(r.data);
            unsigned long old = *p;
            *p = v;
            if (p == &dirty_background_bytes) {
                dirty_background_ratio = 0;
            } else if (old != *p) {
                writeback_set_ratelimit();
                vm_dirty_ratio = 0;
            }
            return 0;
        }
        case row_kind::int_plain:
            // A period the flusher could not use (negative, or beyond an
            // int of jiffies) is refused rather than stored.
            if (v < 0 || v > 0x7fffffff / 10) return -EINVAL;
            *static_cast<int*>(r.data) = v;
            return 0;
        case row_kind::int_min0:
            if (v < 0 || v > 0x7fffffff) return -EINVAL;
            *static_cast<int*>(r.data) = v;
            // The new value is already stored when this call announces the change.
            if (r.data == &dirtytime_expire_interval) dirtytime_interval_changed();
            return 0;
        }
    }
    return -ENOENT;
}

// Returns snprintf's result, the length the full text needs, which can exceed len if the output
// was cut short.
int vm_dirty_sysctl_read(const char* row, char* buf, size_t len) {
    for (const dirty_row& r : rows) {
        if (strcmp(r.name, row)) continue;
        if (r.kind == row_kind::ulong_bytes) return snprintf(buf, len, "%lu\n", *static_cast<unsigned long*>(r.data));
        return snprintf(buf, len, "%d\n", *static_cast<int*>(r.data));
    }
    return -ENOENT;
}

// ---- start-up ----

namespace {

int ratelimit_handler(notifier*, unsigned long action, void*) {
    // Masking the frozen bit treats CPUs that come or go during suspend like ordinary hotplug. The
    // online count is the divisor for ratelimit_pages, so both events recompute it.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
    case CPU_DEAD:
        writeback_set_ratelimit();
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

constinit notifier ratelimit_nb = {ratelimit_handler, nullptr, 0};

}  // namespace

void page_writeback_init() {
    writeback_set_ratelimit();
    register_cpu_notifier(&ratelimit_nb);
    setup_timer(&writeout_period_timer, writeout_period, 0);
    // Without the completion proportions no device share can be computed, so failure here is fatal
    // at boot.
    if (fprop_global_init(&writeout_completions, GFP_KERNEL)) panic("page_writeback_init: no memory for proportions");
}

// ---- laptop mode ----

void laptop_mode_timer_fn(unsigned long data) {
    auto* bdi = reinterpret_cast<backing_dev_info*>(data);
    if (!bdi_has_dirty_io(bdi)) return;
    // The global counts lag behind the per-CPU ones by up to a batch each:
    // a few dirty pages may read as none, and a budget of 0 writes nothing.
    // The device's own exact count (and one page for inodes dirty without
    // pages) keeps them from waiting for the periodic write-out.
    long nr = max(global_page_state(NR_FILE_DIRTY), 0L) + max(global_page_state(NR_UNSTABLE_NFS), 0L);
    nr = max(nr, static_cast<long>(bdi_stat_sum(bdi, BDI_RECLAIMABLE)));
    bdi_start_writeback(bdi, max(nr, 1L), WBR_LAPTOP_TIMER);
}

// Each call pushes the timer back, so it fires only after laptop_mode jiffies without another
// completion.
void laptop_io_completion(backing_dev_info* bdi) { mod_timer(&bdi->laptop_timer, jiffies + laptop_mode); }

// Cancels the pending timers of the listed devices. bdi_lock keeps the list from changing during
// the walk.
void laptop_sync_completion() {
    spin_bh_guard g(&bdi_lock);
    backing_dev_info* bdi;
    list_for_each_entry(bdi, &bdi_list, bdi_list) del_timer(&bdi->laptop_timer);
}
