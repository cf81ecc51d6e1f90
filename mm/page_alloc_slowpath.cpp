// The single entry of the page allocator and the slow path that runs when
// the first attempt fails: reserves, reclaim, retries and the OOM step.
#include <asm/processor.h>
#include <ulvek/backing-dev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/cpuset.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/oom.h>
#include <ulvek/preempt.h>
#include <ulvek/suspend.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include "internal.h"
#include "slab.h"

namespace {

constexpr unsigned PAGE_ALLOC_COSTLY_ORDER = 3;

// The first usable zone of the zonelist.
zone* first_usable_zone(zonelist* zl, int high_zoneidx) {
    for (zoneref* zr = zl->refs; zr->z; ++zr)
        if (zr->zone_idx <= high_zoneidx) return zr->z;
    return nullptr;
}

int gfp_to_alloc_flags(gfp_t gfp) {
    int mode = ALLOC_WMARK_MIN | ALLOC_CPUSET;
    mode |= static_cast<int>(gfp & gfp_high);
    bool atomic = !(gfp & (gfp_may_sleep | gfp_no_kswapd));
    if (atomic) {
        if (!(gfp & gfp_no_reserves)) mode |= ALLOC_HARDER;
        mode &= ~ALLOC_CPUSET;
    } else if (current->prio < MAX_RT_PRIO && !in_interrupt()) {
        // A real-time task's latency matters more than the reserve.
        mode |= ALLOC_HARDER;
    }
    // The explicit request, a task that is itself freeing memory, and a task
    // killed for memory on its way out may ignore the watermarks.
    if (!(gfp & gfp_no_reserves)) {
        bool freeing = current->flags & PF_MEMALLOC;
        if (gfp & gfp_use_reserves) mode |= ALLOC_NO_WATERMARKS;
        else if (in_serving_softirq() && freeing) mode |= ALLOC_NO_WATERMARKS;
        else if (!in_interrupt() && (freeing || test_tsk_thread_flag(current, TF_MEMDIE)))
            mode |= ALLOC_NO_WATERMARKS;
    }
    return mode;
}

bool should_alloc_retry(gfp_t gfp, unsigned order, unsigned long did_some_progress,
                        unsigned long pages_reclaimed) {
    if (gfp & gfp_no_retry) return false;
    if (gfp & gfp_no_fail) return true;
    if (!did_some_progress && pm_suspended_storage())
        return false;
    if (order <= PAGE_ALLOC_COSTLY_ORDER) return true;
    if ((gfp & gfp_repeat) && pages_reclaimed < (1UL << order)) return true;
    return false;
}

// Page cache of the zonelist's zones that is dirty or being written:
// each page becomes free for reclaim once its write ends. Direct reclaim
// leaves dirty pages to the flushers, so the ones not yet queued count
// as much as those on their way to the disk.
unsigned long pages_in_flight(alloc_context* ac) {
    constexpr zone_stat_item uncleaned[] = {NR_FILE_DIRTY, NR_WRITEBACK, NR_UNSTABLE_NFS};
    unsigned long n = 0;
    for (zoneref* zr = ac->zl->refs; zr->z; ++zr) {
        if (zr->zone_idx > ac->high_zoneidx) continue;
        for (zone_stat_item item : uncleaned) n += zone_page_state_snapshot(zr->z, item);
    }
    return n;
}

// How long the count of pages waiting to be cleaned has stood still.
struct cleaning_watch {
    unsigned long seen;   // the count at the last look
    unsigned long since;  // when it last moved
};

// Writes end in bursts (the flusher's batches, a journal commit): a count
// still for a moment is no sign that they have stopped.
constexpr unsigned long kCleaningStallJiffies = HZ;

// The OOM step, for one task of the zonelist at a time: the others back
// off and retry, so that one kill is not followed by a second one for the
// same shortage from the other CPU.
page* alloc_pages_may_oom(gfp_t gfp, unsigned order, int mode, alloc_context* ac, unsigned long* did_some_progress,
                          cleaning_watch* watch) {
    *did_some_progress = 0;
    // Reclaim scanned everything it could while the rest was dirty or on
    // its way to the disk (a writer on a small box has most of the page
    // cache there): killing a program would not make the writes end
    // sooner. Wait while they drain; pages written since the last look
    // come back to reclaim clean.
    unsigned long in_flight = pages_in_flight(ac);
    if (in_flight != watch->seen) {
        watch->seen = in_flight;
        watch->since = jiffies;
    }
    if (in_flight && time_before(jiffies, watch->since + kCleaningStallJiffies)) {
        ignore_result(congestion_wait(BLK_RW_ASYNC, HZ / 50));
        *did_some_progress = 1;
        return nullptr;
    }
    if (!oom_zonelist_trylock(ac->zl, gfp)) {
        *did_some_progress = 1;
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }
    struct unlock_on_return {
        alloc_context* ac;
        gfp_t gfp;
        ~unlock_on_return() { oom_zonelist_unlock(ac->zl, gfp); }
    } unlock{ac, gfp};
    page* p = get_page_from_freelist(gfp | gfp_hardwall, order, ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
    if (p) return p;
    // Memory came back since reclaim gave up (slabs emptied, writes
    // ended, a task exited) and the request fits its own watermark: a
    // kill now would only free what is not needed. Near the watermark the
    // free count lags by each CPU's pending deltas (several pages on a
    // small box), so it is made exact first.
    refresh_all_cpu_vm_stats();
    p = get_page_from_freelist(gfp, order, mode, ac);
    if (p) return p;
    if (!(gfp & gfp_no_fail)) {
        if ((current->flags & PF_DUMPCORE) || order > PAGE_ALLOC_COSTLY_ORDER) return nullptr;
        if (!(gfp & gfp_may_fs)) {
            // The OOM killer never runs for these; they wait for reclaim,
            // which can only help once it exists.
            if (reclaim_available()) *did_some_progress = 1;
            return nullptr;
        }
        if (gfp & gfp_this_node) return nullptr;
    }
    if (out_of_memory(ac->zl, gfp, order, ac->nodemask, false)) {
        *did_some_progress = 1;
    } else if (gfp & gfp_no_fail) {
        WARN_ON_ONCE_AT(true, "mm/page_alloc", 2377);
        *did_some_progress = 1;
    }
    return nullptr;
}

// Direct reclaim, with the task marked as freeing memory: its own
// allocations meanwhile may use the reserves and never reclaim again.
unsigned long alloc_direct_reclaim(gfp_t gfp, unsigned order, alloc_context* ac) {
    cond_resched();
    __cpuset_memory_pressure_bump();
    unsigned saved = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    reclaim_tally tally = {0};
    current->reclaim_state = &tally;
    unsigned long progress = try_to_free_pages(ac->zl, order, gfp, ac->nodemask);
    current->reclaim_state = nullptr;
    current->flags = (current->flags & ~PF_MEMALLOC) | saved;
    cond_resched();
    return progress;
}

[[gnu::noinline, gnu::cold]] page* alloc_pages_slowpath(gfp_t gfp, unsigned order, alloc_context* ac) {
    unsigned long pages_reclaimed = 0;
    cleaning_watch watch = {0, 0};
    unsigned long did_some_progress;
    bool drained = false;
    if (order >= MAX_ORDER) {
        WARN_ON_ONCE_AT(!(gfp & gfp_no_warn), "mm/page_alloc", 2621);
        return nullptr;
    }
retry:
    if (!(gfp & gfp_no_kswapd)) {
        for (zoneref* zr = ac->zl->refs; zr->z; ++zr)
            if (zr->zone_idx <= ac->high_zoneidx) wakeup_kswapd(zr->z, order, ac->classzone_idx);
    }
    {
        int mode = gfp_to_alloc_flags(gfp);
        if (!(mode & ALLOC_CPUSET) && !ac->nodemask) {
            ac->preferred_zone = first_usable_zone(ac->zl, ac->high_zoneidx);
            ac->classzone_idx = ac->preferred_zone ? zone_idx(ac->preferred_zone) : 0;
        }
        page* p = get_page_from_freelist(gfp, order, mode & ~ALLOC_NO_WATERMARKS, ac);
        if (p) return p;
        if (mode & ALLOC_NO_WATERMARKS) {
            ac->zl = &contig_page_data.node_zonelists[0];
            for (;;) {
                p = get_page_from_freelist(gfp, order, ALLOC_NO_WATERMARKS, ac);
                if (p || !(gfp & gfp_no_fail)) break;
                // The reserves are empty too: let writes end and other
                // tasks (those on this CPU included) free something. A
                // caller that may not sleep can only try again.
                if (gfp & gfp_may_sleep) ignore_result(wait_iff_congested(ac->preferred_zone, BLK_RW_ASYNC, HZ / 50));
                else cpu_relax();
            }
            if (p) return p;
        }
        if (!(gfp & gfp_may_sleep)) {
            WARN_ON_ONCE_AT(gfp & gfp_no_fail, "mm/page_alloc", 2688);
            goto nopage;
        }
        // A task already reclaiming does not recurse into reclaim; a task
        // killed for memory had the reserves above and must not loop on.
        if (current->flags & PF_MEMALLOC) goto nopage;
        if (test_tsk_thread_flag(current, TF_MEMDIE) && !(gfp & gfp_no_fail)) goto nopage;
        did_some_progress = alloc_direct_reclaim(gfp, order, ac);
        if (did_some_progress) {
            p = get_page_from_freelist(gfp, order, mode & ~ALLOC_NO_WATERMARKS, ac);
            if (!p) {
                drain_all_pages(nullptr);
                p = get_page_from_freelist(gfp, order, mode & ~ALLOC_NO_WATERMARKS, ac);
            }
            if (p) return p;
        }
        if (!did_some_progress && !drained) {
            // Nothing reclaimed: before the OOM step, win back the frames
            // idling in the per-CPU lists, and the idle objects and empty
            // slabs of every cache on every CPU (on a small box they add
            // up to far more than the reaper returns in a round), without
            // waiting for the periodic reaper.
            drained = true;
            drain_all_pages(nullptr);
            cache_shrink_all();
            p = get_page_from_freelist(gfp, order, mode & ~ALLOC_NO_WATERMARKS, ac);
            if (p) return p;
        }
        pages_reclaimed += did_some_progress;
        if (should_alloc_retry(gfp, order, did_some_progress, pages_reclaimed)) {
            if (!did_some_progress) {
                // An allocation that may not fail takes part of the reserve
                // before the OOM step: among them are the flusher's reads
                // of the block maps it needs to write the dirty pages that
                // everyone else waits for there.
                if (gfp & gfp_no_fail) {
                    p = get_page_from_freelist(gfp, order, (mode & ~ALLOC_NO_WATERMARKS) | ALLOC_HARDER, ac);
                    if (p) return p;
                }
                p = alloc_pages_may_oom(gfp, order, mode & ~ALLOC_NO_WATERMARKS, ac, &did_some_progress, &watch);
                if (p) return p;
                if (!did_some_progress) goto nopage;
            }
            // Give the writes reclaim started time to end before looking
            // again: retrying at once only scans the same pages.
            ignore_result(wait_iff_congested(ac->preferred_zone, BLK_RW_ASYNC, HZ / 50));
            goto retry;
        }
    }
nopage:
    warn_alloc_failed(gfp, order, nullptr);
    return nullptr;
}

}  // namespace

page* __alloc_pages_nodemask(gfp_t gfp, unsigned order, zonelist* zl, void* nodemask) {
    gfp &= gfp_allowed_mask;
    alloc_context ac;
    ac.zl = zl;
    ac.nodemask = nodemask;
    ac.high_zoneidx = gfp_zone(gfp);
    ac.migratetype = gfpflags_to_migratetype(gfp);
    if (unlikely(!zl->refs[0].z)) return nullptr;
    ac.preferred_zone = first_usable_zone(zl, ac.high_zoneidx);
    if (unlikely(!ac.preferred_zone)) return nullptr;
    ac.classzone_idx = static_cast<int>(zone_idx(ac.preferred_zone));
    page* p = get_page_from_freelist(gfp | gfp_hardwall, order, ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR, &ac);
    if (likely(p)) return p;
    // A task that must not start I/O (a device resuming its own disk, say)
    // reclaims only what needs none.
    if (unlikely(current->flags & PF_MEMALLOC_NOIO)) gfp &= ~(gfp_may_io | gfp_may_fs);
    return alloc_pages_slowpath(gfp, order, &ac);
}

bool gfp_pfmemalloc_allowed(gfp_t gfp) { return gfp_to_alloc_flags(gfp) & ALLOC_NO_WATERMARKS; }
