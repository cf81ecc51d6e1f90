// The flow cache. Each CPU keeps its own table of flow keys and the objects
// they resolved to; only that CPU touches it (with bottom halves off), so
// lookups take no lock. Entries leave through shrinking and flushes and are
// freed, with their objects, by a work item in process context.
#include <net/flow_cache.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <ulvek/cpu.h>
#include <ulvek/err.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/xfrm.h>

namespace {

struct flow_record {
    union {
        hash_list_link hlist;
        list_link gc_list;
    };
    net* ns;
    u16 family;
    u8 dir;
    u32 genid;
    flow_desc key;
    flow_result_object* object;
};

constexpr u32 KEY_WORDS = sizeof(flow_desc) / sizeof(u32);
static_assert(sizeof(flow_desc) % sizeof(u32) == 0);
constexpr unsigned long RESEED_INTERVAL = 10 * 60 * HZ;

kmem_cache* flow_cachep;

flow_cache* cache_of(net* ns) { return &xfrm_net(ns)->flow_cache_global; }
u32 genid_of(net* ns) { return static_cast<u32>(atomic_read(&xfrm_net(ns)->flow_cache_genid)); }
unsigned table_size(const flow_cache* fc) { return 1u << fc->hash_shift; }

// Families whose keys are cached; others go to the resolver every time.
bool cached_family(u16 family) { return family == 2 || family == 10; }


const u32* words(const flow_desc* key) { return reinterpret_cast<const u32*>(key); }

unsigned hash_key(const flow_cache* fc, const flow_cache_cpu_table* fcp, const flow_desc* key) {
    return jhash2(words(key), KEY_WORDS, fcp->hash_rnd) & (table_size(fc) - 1);
}

bool same_key(const flow_desc* a, const flow_desc* b) { return !memcmp(a, b, sizeof(*a)); }

bool entry_valid(flow_record* fle) {
    if (fle->genid != genid_of(fle->ns)) return false;
    return !fle->object || fle->object->ops->check(fle->object);
}

// ---- Freeing ----

void entry_free(flow_record* fle) {
    if (fle->object) fle->object->ops->del(fle->object);
    kmem_cache_free(flow_cachep, fle);
}

void flow_cache_gc_task(work_item* work) {
    flow_cache* fc = container_of(work, flow_cache, gc_work);
    list_link gc;
    INIT_LIST_HEAD(&gc);
    spin_lock_bh(&fc->gc_lock);
    list_splice_tail_init(&fc->gc_list, &gc);
    spin_unlock_bh(&fc->gc_lock);
    while (!list_empty(&gc)) {
        flow_record* fle = list_first_entry(&gc, flow_record, gc_list);
        list_del(&fle->gc_list);
        entry_free(fle);
    }
}

void queue_for_gc(flow_cache* fc, list_link* gc) {
    if (list_empty(gc)) return;
    spin_lock_bh(&fc->gc_lock);
    list_splice_tail(gc, &fc->gc_list);
    spin_unlock_bh(&fc->gc_lock);
    schedule_work(&fc->gc_work);
}

// Keeps the first `keep` valid entries of every chain; the rest go to the
// garbage work. Runs on the table's own CPU with bottom halves off, or for
// a CPU that is gone.
void __flow_cache_shrink(flow_cache* fc, flow_cache_cpu_table* fcp, int keep) {
    list_link gc;
    INIT_LIST_HEAD(&gc);
    int removed = 0;
    for (unsigned i = 0; i < table_size(fc); i++) {
        int saved = 0;
        hash_list_link* n = fcp->hash_table[i].first;
        while (n) {
            hash_list_link* next = n->next;
            flow_record* fle = hlist_entry(n, flow_record, hlist);
            if (saved < keep && entry_valid(fle)) {
                saved++;
            } else {
                hlist_del(&fle->hlist);
                list_add_tail(&fle->gc_list, &gc);
                removed++;
            }
            n = next;
        }
    }
    fcp->hash_count -= removed;
    queue_for_gc(fc, &gc);
}

// Drops every invalid entry of one CPU; all valid ones stay.
void flush_cpu_table(flow_cache* fc, flow_cache_cpu_table* fcp) { __flow_cache_shrink(fc, fcp, 0x7fffffff); }

// ---- Flushes ----

void flush_tasklet(unsigned long data) {
    auto* fc = reinterpret_cast<flow_cache*>(data);
    flush_cpu_table(fc, this_cpu_ptr(fc->percpu));
    if (atomic_dec_and_test(&fc->flush_cpuleft)) complete(&fc->flush_done);
}

void flush_on_cpu(void* data) {
    auto* fc = static_cast<flow_cache*>(data);
    tasklet_schedule(&this_cpu_ptr(fc->percpu)->flush_tasklet);
}

bool table_in_use(const flow_cache* fc, const flow_cache_cpu_table* fcp) {
    if (!fcp->hash_table) return false;
    for (unsigned i = 0; i < table_size(fc); i++)
        if (!hlist_empty(&fcp->hash_table[i])) return true;
    return false;
}

void flow_cache_flush_task(work_item* work) { flow_cache_flush(container_of(work, flow_cache, flush_work)->ns); }

// ---- Tables ----

int prepare_cpu(flow_cache* fc, unsigned cpu) {
    flow_cache_cpu_table* fcp = per_cpu_ptr(fc->percpu, cpu);
    if (!fcp->hash_table) {
        size_t sz = sizeof(hash_list_head) * table_size(fc);
        fcp->hash_table = static_cast<hash_list_head*>(kzalloc(sz, GFP_KERNEL));
        if (!fcp->hash_table) {
            pr_err("NET: failed to allocate flow cache sz %zu\n", sz);
            return -ENOMEM;
        }
        fcp->hash_rnd_recalc = true;
        fcp->hash_count = 0;
        tasklet_init(&fcp->flush_tasklet, flush_tasklet, reinterpret_cast<unsigned long>(fc));
    }
    return 0;
}

int flow_cache_cpu(notifier* nb, unsigned long action, void* hcpu) {
    flow_cache* fc = container_of(nb, flow_cache, hotcpu_notifier);
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE: return notifier_from_errno(prepare_cpu(fc, cpu));
    case CPU_DEAD: {
        flow_cache_cpu_table* fcp = per_cpu_ptr(fc->percpu, cpu);
        if (fcp->hash_table) __flow_cache_shrink(fc, fcp, 0);
        break;
    }
    default: break;
    }
    return NOTIFY_OK;
}

void reseed_timer(unsigned long data) {
    auto* fc = reinterpret_cast<flow_cache*>(data);
    unsigned cpu;
    for_each_possible_cpu(cpu) per_cpu_ptr(fc->percpu, cpu)->hash_rnd_recalc = true;
    mod_timer(&fc->rnd_timer, jiffies + RESEED_INTERVAL);
}

void free_tables(flow_cache* fc) {
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        flow_cache_cpu_table* fcp = per_cpu_ptr(fc->percpu, cpu);
        if (!fcp->hash_table) continue;
        for (unsigned i = 0; i < table_size(fc); i++) {
            while (hash_list_link* n = fcp->hash_table[i].first) {
                flow_record* fle = hlist_entry(n, flow_record, hlist);
                hlist_del(&fle->hlist);
                entry_free(fle);
            }
        }
        kfree(fcp->hash_table);
        fcp->hash_table = nullptr;
    }
    free_percpu(fc->percpu);
    fc->percpu = nullptr;
}

}  // namespace

int flow_cache_init(net* ns) {
    flow_cache* fc = cache_of(ns);
    if (!flow_cachep) {
        flow_cachep = kmem_cache_create("flow_cache", sizeof(flow_record), 0, SLAB_PANIC, nullptr);
        if (!flow_cachep) panic("NET: cannot create the flow cache\n");
    }
    fc->ns = ns;
    fc->hash_shift = 10;
    fc->low_watermark = 2 * (1 << fc->hash_shift);
    fc->high_watermark = 4 * (1 << fc->hash_shift);
    INIT_LIST_HEAD(&fc->gc_list);
    spin_lock_init(&fc->gc_lock);
    INIT_WORK(&fc->gc_work, flow_cache_gc_task);
    INIT_WORK(&fc->flush_work, flow_cache_flush_task);
    mutex_init(&fc->flush_sem);
    fc->percpu = static_cast<flow_cache_cpu_table*>(__alloc_percpu(sizeof(flow_cache_cpu_table), alignof(flow_cache_cpu_table)));
    if (!fc->percpu) return -ENOMEM;
    get_online_cpus();
    unsigned cpu;
    for_each_possible_cpu(cpu) memset(per_cpu_ptr(fc->percpu, cpu), 0, sizeof(flow_cache_cpu_table));
    for_each_online_cpu(cpu) {
        if (prepare_cpu(fc, cpu)) {
            put_online_cpus();
            free_tables(fc);
            return -ENOMEM;
        }
    }
    fc->hotcpu_notifier = {.notifier_call = flow_cache_cpu, .next = nullptr, .priority = 0};
    register_cpu_notifier(&fc->hotcpu_notifier);
    put_online_cpus();
    setup_timer(&fc->rnd_timer, reseed_timer, reinterpret_cast<unsigned long>(fc));
    mod_timer(&fc->rnd_timer, jiffies + RESEED_INTERVAL);
    return 0;
}

void flow_cache_fini(net* ns) {
    flow_cache* fc = cache_of(ns);
    del_timer_sync(&fc->rnd_timer);
    unregister_cpu_notifier(&fc->hotcpu_notifier);
    cancel_work_sync(&fc->flush_work);
    free_tables(fc);
    flush_work(&fc->gc_work);
}

flow_result_object* flow_cache_lookup(net* ns, const flow_desc* key, u16 family, u8 dir, flow_resolve_t resolver,
                                     void* ctx) {
    flow_cache* fc = cache_of(ns);
    flow_record* fle = nullptr;
    flow_result_object* flo = nullptr;
    local_bh_disable();
    flow_cache_cpu_table* fcp = this_cpu_ptr(fc->percpu);
    if (cached_family(family) && fcp->hash_table) {
        if (fcp->hash_rnd_recalc) {
            fcp->hash_rnd = prandom_u32();
            fcp->hash_rnd_recalc = false;
            __flow_cache_shrink(fc, fcp, 0);
        }
        hash_list_head* chain = &fcp->hash_table[hash_key(fc, fcp, key)];
        for (hash_list_link* n = chain->first; n; n = n->next) {
            flow_record* f = hlist_entry(n, flow_record, hlist);
            if (f->ns == ns && f->family == family && f->dir == dir && same_key(&f->key, key)) {
                fle = f;
                break;
            }
        }
        if (!fle) {
            if (fcp->hash_count > fc->high_watermark) {
                __flow_cache_shrink(fc, fcp, fc->low_watermark / static_cast<int>(table_size(fc)));
            }
            fle = static_cast<flow_record*>(kmem_cache_alloc(flow_cachep, GFP_ATOMIC));
            if (fle) {
                fle->ns = ns;
                fle->family = family;
                fle->dir = dir;
                fle->key = *key;
                fle->object = nullptr;
                fle->genid = genid_of(ns) - 1;
                hlist_add_head(&fle->hlist, chain);
                fcp->hash_count++;
            }
        } else if (fle->genid == genid_of(ns)) {
            if (!fle->object) goto done;  // a remembered "nothing"
            flo = fle->object->ops->get(fle->object);
            if (flo) goto done;
        } else if (fle->object) {
            fle->object->ops->del(fle->object);
            fle->object = nullptr;
        }
    }
    {
        flow_result_object* old = nullptr;
        if (fle) {
            old = fle->object;
            fle->object = nullptr;
        }
        flo = resolver(ns, key, family, dir, old, ctx);
        if (fle) {
            u32 gen = genid_of(ns);
            if (IS_ERR(flo)) {
                // Resolved again by the next lookup.
                fle->genid = gen - 1;
            } else {
                fle->genid = gen;
                fle->object = flo;
            }
        } else if (!IS_ERR_OR_NULL(flo)) {
            flo->ops->del(flo);  // nothing keeps the cache's reference
        }
    }
done:
    local_bh_enable();
    return flo;
}
EXPORT_SYMBOL(flow_cache_lookup);

void flow_cache_flush(net* ns) {
    flow_cache* fc = cache_of(ns);
    get_online_cpus();
    mutex_lock(&fc->flush_sem);
    cpumask marked;
    cpumask_clear(&marked);
    int count = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        if (table_in_use(fc, per_cpu_ptr(fc->percpu, cpu))) {
            cpumask_set_cpu(cpu, &marked);
            count++;
        }
    }
    if (count) {
        atomic_set(&fc->flush_cpuleft, count);
        init_completion(&fc->flush_done);
        local_bh_disable();
        unsigned self = smp_processor_id();
        bool here = cpumask_test_cpu(self, &marked);
        for_each_cpu(cpu, &marked)
            if (cpu != self) smp_call_function_single(static_cast<int>(cpu), flush_on_cpu, fc, 0);
        if (here) flush_tasklet(reinterpret_cast<unsigned long>(fc));
        local_bh_enable();
        wait_for_completion(&fc->flush_done);
    }
    mutex_unlock(&fc->flush_sem);
    put_online_cpus();
}
EXPORT_SYMBOL(flow_cache_flush);

void flow_cache_flush_deferred(net* ns) { schedule_work(&cache_of(ns)->flush_work); }
EXPORT_SYMBOL(flow_cache_flush_deferred);

int flow_cache_count(net* ns, unsigned cpu) {
    flow_cache* fc = cache_of(ns);
    return fc->percpu ? per_cpu_ptr(fc->percpu, cpu)->hash_count : 0;
}
EXPORT_SYMBOL(flow_cache_count);
