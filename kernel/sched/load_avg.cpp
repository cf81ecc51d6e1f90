// Per-entity load tracking of the fair class: each entity's share of the
// time it spent queued, as a geometric series that halves every 32 periods
// of about a millisecond, and per-queue sums of those shares for queued
// entities and for recent sleepers. Load balancing reads these sums.
#include "sched.h"

namespace {

constexpr u32 UNIT_SHIFT = 10;        // a unit is 1024 ns of task clock
static_assert(LOAD_AVG_UNIT_NS == 1u << UNIT_SHIFT);
constexpr u32 PERIOD_UNITS = 1024;    // a period is 1024 units
constexpr u32 HALF_LIFE = 32;         // periods
constexpr u32 SERIES_LIMIT = 47742;   // the whole series
constexpr u32 SERIES_FULL_AT = 345;   // periods after which the series is at its limit
constexpr u64 DECAYED_TO_ZERO = 63 * HALF_LIFE;
constexpr u32 DECAY_PERIOD_SHIFT = 20;  // blocked sums decay per 2^20 ns

// y^n x 2^32 for n = 0..31, with y^32 = 1/2.
constexpr u32 runnable_avg_yN_inv[HALF_LIFE] = {
    4294967295, 4202935002, 4112874772, 4024744346, 3938502374, 3854108390, 3771522795, 3690706838,
    3611622601, 3534232977, 3458501652, 3384393093, 3311872528, 3240905929, 3171459998, 3103502150,
    3037000499, 2971923841, 2908241641, 2845924020, 2784941737, 2725266178, 2666869343, 2609723833,
    2553802832, 2499080104, 2445529971, 2393127306, 2341847523, 2291666560, 2242560871, 2194507416,
};

// The sum of 1024 y^i for i = 1..n, n = 0..32.
constexpr u32 runnable_avg_yN_sum[HALF_LIFE + 1] = {
    0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
    9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
    17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

u64 decay_value(u64 val, u64 n) {
    if (!n) return val;
    if (n > DECAYED_TO_ZERO) return 0;
    val >>= n / HALF_LIFE;
    return (val * runnable_avg_yN_inv[n % HALF_LIFE]) >> 32;
}

// Adds the time since the last update, in whole units; true when a period
// boundary was crossed (the sums decayed).
bool accumulate_load(u64 now, load_avg* avg, bool runnable) {
    s64 d = static_cast<s64>(now - avg->last_update);
    if (d < 0) {
        avg->last_update = now;
        return false;
    }
    u64 delta = static_cast<u64>(d) >> UNIT_SHIFT;
    if (!delta) return false;
    avg->last_update = now;
    bool decayed = false;
    u32 in_period = avg->period_sum % PERIOD_UNITS;
    if (delta + in_period >= PERIOD_UNITS) {
        decayed = true;
        u32 fill = PERIOD_UNITS - in_period;
        if (runnable) avg->runnable_sum += fill;
        avg->period_sum += fill;
        delta -= fill;
        u64 periods = delta / PERIOD_UNITS;
        delta %= PERIOD_UNITS;
        avg->runnable_sum = static_cast<u32>(decay_value(avg->runnable_sum, periods + 1));
        avg->period_sum = static_cast<u32>(decay_value(avg->period_sum, periods + 1));
        u32 c = __compute_runnable_contrib(periods);
        if (runnable) avg->runnable_sum += c;
        avg->period_sum += c;
    }
    if (runnable) avg->runnable_sum += static_cast<u32>(delta);
    avg->period_sum += static_cast<u32>(delta);
    return decayed;
}

inline void sub_floor(u32* sum, u32 v) { *sum = *sum > v ? *sum - v : 0; }

// The queue's decay count read by the holder of its run-queue lock: its
// one writer holds that lock too, so a plain read is whole. Readers
// without the lock (a migration) take atomic64_read.
inline s64 decay_counter_locked(const cfs_rq* cfs) { return cfs->decay_counter.counter; }

// Applies the decays the queue's blocked sum received while se slept,
// given the queue's decay count.
u64 catch_up_decay(fair_entity* se, s64 counter) {
    u64 decays = static_cast<u64>(counter - se->avg.decay_count);
    se->avg.decay_count = 0;
    if (decays) se->avg.contrib = static_cast<u32>(decay_value(se->avg.contrib, decays));
    return decays;
}

}  // namespace

u32 __compute_runnable_contrib(u64 n) {
    if (n <= HALF_LIFE) return runnable_avg_yN_sum[n];
    if (n >= SERIES_FULL_AT) return SERIES_LIMIT;
    u32 c = 0;
    do {
        c = c / 2 + runnable_avg_yN_sum[HALF_LIFE];
        n -= HALF_LIFE;
    } while (n > HALF_LIFE);
    return static_cast<u32>(decay_value(c, n)) + runnable_avg_yN_sum[n];
}

void refresh_contrib(cfs_rq* cfs, fair_entity* se, queue_sums sums) {
    load_avg* avg = &se->avg;
    if (!accumulate_load(rq_of(cfs)->clock_task, avg, se->queued)) return;
    // 64-bit: a full series times the heaviest weight nearly fills 32 bits.
    u32 now = static_cast<u32>(static_cast<u64>(avg->runnable_sum) * se->weight.weight / (avg->period_sum + 1ULL));
    s32 d = static_cast<s32>(now - avg->contrib);
    avg->contrib = now;
    if (sums == queue_sums::untouched) return;
    if (se->queued) cfs->runnable_load += d;
    else if (d < 0) sub_floor(&cfs->blocked_load, static_cast<u32>(-d));
    else cfs->blocked_load += d;
}

void update_cfs_rq_blocked_load(cfs_rq* cfs, bool force) {
    u64 now = rq_of(cfs)->clock_task >> DECAY_PERIOD_SHIFT;
    u64 decays = now - cfs->last_decay;
    if (!decays && !force) return;
    if (atomic_read(&cfs->removed_load)) {
        s32 removed = atomic_xchg(&cfs->removed_load, 0);
        sub_floor(&cfs->blocked_load, static_cast<u32>(removed));
    }
    if (decays) {
        cfs->blocked_load = static_cast<u32>(decay_value(cfs->blocked_load, decays));
        atomic64_add(static_cast<s64>(decays), &cfs->decay_counter);
        cfs->last_decay = now;
    }
}

void load_avg_enqueue(cfs_rq* cfs, fair_entity* se, bool wakeup) {
    load_avg* avg = &se->avg;
    if (avg->decay_count <= 0) {
        // New, or moved here: start from now (a moved sleeper back-dated by
        // the decays it already received, so its sleep still counts).
        avg->last_update = rq_of(cfs)->clock_task;
        if (avg->decay_count < 0) {
            avg->last_update -= static_cast<u64>(-avg->decay_count) << DECAY_PERIOD_SHIFT;
            refresh_contrib(cfs, se, queue_sums::untouched);
            avg->decay_count = 0;
        }
        wakeup = false;
    } else {
        catch_up_decay(se, decay_counter_locked(cfs));
    }
    if (wakeup) {
        sub_floor(&cfs->blocked_load, avg->contrib);
        refresh_contrib(cfs, se, queue_sums::untouched);
    }
    cfs->runnable_load += avg->contrib;
    update_cfs_rq_blocked_load(cfs, !wakeup);
}

void load_avg_dequeue(cfs_rq* cfs, fair_entity* se, bool sleep) {
    refresh_contrib(cfs, se, queue_sums::updated);
    update_cfs_rq_blocked_load(cfs, !sleep);
    sub_floor(&cfs->runnable_load, se->avg.contrib);
    if (sleep) {
        cfs->blocked_load += se->avg.contrib;
        se->avg.decay_count = decay_counter_locked(cfs);
    }
}

// A sleeper leaving the class takes its share out of the blocked sum.
void load_avg_forget_sleeper(cfs_rq* cfs, fair_entity* se) {
    if (!se->avg.decay_count) return;
    catch_up_decay(se, decay_counter_locked(cfs));
    sub_floor(&cfs->blocked_load, se->avg.contrib);
}

void migrate_task_rq_fair(task_struct* p, int) {
    fair_entity* se = &p->se;
    if (se->avg.decay_count) {
        cfs_rq* old = &task_rq(p)->cfs;
        se->avg.decay_count = -static_cast<s64>(catch_up_decay(se, atomic64_read(&old->decay_counter)));
        atomic_add(static_cast<int>(se->avg.contrib), &old->removed_load);
    }
    se->stamp = 0;  // cache-cold where it goes
}

void init_task_runnable_average(task_struct* p) {
    fair_entity* se = &p->se;
    u32 s = static_cast<u32>(sched_slice_of(task_rq(p), p) >> UNIT_SHIFT);
    se->avg = {};
    se->avg.runnable_sum = se->avg.period_sum = s;
    se->avg.contrib = static_cast<u32>(static_cast<u64>(se->weight.weight) * s / (s + 1ULL));
}
