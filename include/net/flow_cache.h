// The flow cache: per CPU, the object an expensive lookup resolved a flow
// to (IPsec bundles and policies), found again by the flow's key without
// the lookup. The cache knows nothing of its objects beyond their get,
// check and delete operations; a namespace generation number made current
// at each resolution invalidates every entry at once when it moves.
#pragma once

#include <asm/atomic.h>
#include <ulvek/completion.h>
#include <ulvek/interrupt.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct net;
struct flow_desc;

struct flow_result_object;
struct flow_cache_ops {
    // The object with a new reference, or null when it can no longer serve.
    flow_result_object* (*get)(flow_result_object* flo);
    // Nonzero while it is still valid.
    int (*check)(flow_result_object* flo);
    // Drops the cache's reference.
    void (*del)(flow_result_object* flo);
};
struct flow_result_object {
    const flow_cache_ops* ops;
};

// Computes the object of a flow; `old` is the entry's stale object (its
// reference passes to the resolver) or null. Returns an object with one
// reference for the caller and one the cache may keep, null, or an error
// pointer.
using flow_resolve_t = flow_result_object* (*)(net* ns, const flow_desc* key, u16 family, u8 dir,
                                              flow_result_object* old, void* ctx);

struct flow_cache_cpu_table {
    hash_list_head* hash_table;
    int hash_count;
    u32 hash_rnd;
    bool hash_rnd_recalc;
    tasklet_struct flush_tasklet;
};

// One per namespace, in its IPsec state.
struct flow_cache {
    net* ns;
    u32 hash_shift;
    flow_cache_cpu_table* percpu;
    notifier hotcpu_notifier;
    int low_watermark;
    int high_watermark;
    timer_list rnd_timer;
    // Entries taken out of the tables, freed from process context.
    list_link gc_list;
    spinlock gc_lock;
    work_item gc_work;
    work_item flush_work;
    mutex flush_sem;
    // The flush in progress (serialised by flush_sem).
    atomic_t flush_cpuleft;
    completion flush_done;
};

extern "C" {
int flow_cache_init(net* ns);
void flow_cache_fini(net* ns);
flow_result_object* flow_cache_lookup(net* ns, const flow_desc* key, u16 family, u8 dir, flow_resolve_t resolver,
                                     void* ctx);
void flow_cache_flush(net* ns);
void flow_cache_flush_deferred(net* ns);
// Entries cached on each CPU (for tests and figures).
int flow_cache_count(net* ns, unsigned cpu);
}
