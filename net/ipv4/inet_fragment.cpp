// The fragment-queue engine shared by reassembly protocols: queues hashed
// by the protocol's key into 1024 buckets, memory charged per namespace,
// a worker that evicts queues while memory is at or above the low
// threshold, and a new hash seed when a chain has grown past its depth
// (someone may be aiming fragments at one bucket).
#include <net/inet_frag.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/random.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

namespace {

constexpr int INETFRAGS_MAXDEPTH = 128;
constexpr int INETFRAGS_EVICT_BUCKETS = 128;
constexpr int INETFRAGS_EVICT_MAX = 512;
constexpr unsigned long INETFRAGS_MIN_REBUILD_INTERVAL = 5 * HZ;

bool inet_frag_may_rebuild(const inet_frags* f) {
    return time_after(jiffies, f->last_rebuild_jiffies + INETFRAGS_MIN_REBUILD_INTERVAL);
}

// A new seed: every queue moves to the head of its new chain. Lookups made
// under the old seed retry (the sequence lock) or miss and make a queue
// that interning then finds to be a duplicate.
void inet_frag_secret_rebuild(inet_frags* f) {
    local_bh_disable();
    write_seqlock(&f->rnd_seqlock);
    if (!inet_frag_may_rebuild(f)) goto out;
    get_random_bytes(&f->rnd, sizeof(f->rnd));
    for (unsigned i = 0; i < INETFRAGS_HASHSZ; i++) {
        inet_frag_bucket* hb = &f->hash[i];
        spin_lock(&hb->lock);
        for (frag_queue** pp = &hb->chain; *pp;) {
            frag_queue* q = *pp;
            const unsigned h = f->hashfn(q) & (INETFRAGS_HASHSZ - 1);
            if (h == i) {
                pp = &q->hnext;
                continue;
            }
            *pp = q->hnext;
            inet_frag_bucket* nb = &f->hash[h];
            spin_lock(&nb->lock);
            q->hnext = nb->chain;
            nb->chain = q;
            spin_unlock(&nb->lock);
        }
        spin_unlock(&hb->lock);
    }
    f->rebuild = false;
    f->last_rebuild_jiffies = jiffies;
out:
    write_sequnlock(&f->rnd_seqlock);
    local_bh_enable();
}

bool inet_fragq_should_evict(const frag_queue* q) {
    return q->net->low_thresh == 0 || frag_mem_limit(q->net) >= q->net->low_thresh;
}

// Takes every queue of the bucket that should go off the hash and expires
// it (the expire function sees the evicted flag and sends nothing). The
// number evicted.
int inet_evict_bucket(inet_frags* f, inet_frag_bucket* hb) {
    int evicted = 0;
    // Kept across a restart: the queues already taken off still expire.
    frag_queue* expired = nullptr;
again:
    spin_lock(&hb->lock);
    for (frag_queue** pp = &hb->chain; *pp;) {
        frag_queue* q = *pp;
        if (!inet_fragq_should_evict(q)) {
            pp = &q->hnext;
            continue;
        }
        if (!del_timer(&q->timer)) {
            // Its timer runs elsewhere right now and kills it: wait for
            // that, then look at the chain again.
            atomic_inc(&q->refcnt);
            spin_unlock(&hb->lock);
            del_timer_sync(&q->timer);
            inet_frag_put(q, f);
            goto again;
        }
        q->flags |= INET_FRAG_EVICTED;
        *pp = q->hnext;
        q->hnext = expired;
        expired = q;
        evicted++;
    }
    spin_unlock(&hb->lock);
    // The timer's reference passes to the expiry run here.
    while (frag_queue* q = expired) {
        expired = q->hnext;
        f->frag_expire(reinterpret_cast<unsigned long>(q));
    }
    return evicted;
}

void inet_frag_worker(work_item* work) {
    inet_frags* f = container_of(work, inet_frags, frags_work);
    local_bh_disable();
    unsigned i = read_once(f->next_bucket);
    int evicted = 0;
    for (int n = 0; n < INETFRAGS_EVICT_BUCKETS; n++) {
        evicted += inet_evict_bucket(f, &f->hash[i]);
        i = (i + 1) & (INETFRAGS_HASHSZ - 1);
        if (evicted > INETFRAGS_EVICT_MAX) break;
    }
    write_once(f->next_bucket, i);
    local_bh_enable();
    if (read_once(f->rebuild) && inet_frag_may_rebuild(f)) inet_frag_secret_rebuild(f);
}

void inet_frag_schedule_worker(inet_frags* f) {
    if (!work_pending(&f->frags_work)) schedule_work(&f->frags_work);
}

// The bucket of a hashed queue, locked under the seed it was found with.
inet_frag_bucket* get_frag_bucket_locked(frag_queue* q, inet_frags* f) {
    for (;;) {
        const unsigned seq = read_seqbegin(&f->rnd_seqlock);
        inet_frag_bucket* hb = &f->hash[f->hashfn(q) & (INETFRAGS_HASHSZ - 1)];
        spin_lock(&hb->lock);
        if (!read_seqretry(&f->rnd_seqlock, seq)) return hb;
        spin_unlock(&hb->lock);
    }
}

frag_queue* inet_frag_alloc(frags_net_state* nf, inet_frags* f, const void* key) {
    if (frag_mem_limit(nf) > nf->high_thresh) {
        inet_frag_schedule_worker(f);
        return nullptr;
    }
    auto* q = static_cast<frag_queue*>(kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC));
    if (!q) return nullptr;
    q->net = nf;
    f->constructor(q, key);
    add_frag_mem_limit(nf, f->qsize);
    setup_timer(&q->timer, f->frag_expire, reinterpret_cast<unsigned long>(q));
    spin_lock_init(&q->lock);
    atomic_set(&q->refcnt, 1);
    return q;
}

// Hashes a new queue, unless another CPU hashed one for the same key
// meanwhile: that one wins and the new one is dropped.
frag_queue* inet_frag_intern(frags_net_state* nf, frag_queue* qp_in, inet_frags* f, const void* key) {
    inet_frag_bucket* hb = get_frag_bucket_locked(qp_in, f);
    for (frag_queue* qp = hb->chain; qp; qp = qp->hnext) {
        if (qp->net == nf && f->match(qp, key)) {
            atomic_inc(&qp->refcnt);
            spin_unlock(&hb->lock);
            qp_in->flags |= INET_FRAG_COMPLETE;
            inet_frag_put(qp_in, f);
            return qp;
        }
    }
    if (!mod_timer(&qp_in->timer, jiffies + nf->timeout)) atomic_inc(&qp_in->refcnt);
    atomic_inc(&qp_in->refcnt);  // the hash's
    qp_in->hnext = hb->chain;
    hb->chain = qp_in;
    spin_unlock(&hb->lock);
    return qp_in;
}

}  // namespace

int inet_frags_init(inet_frags* f) {
    f->frags_cachep = kmem_cache_create(f->frags_cache_name, static_cast<size_t>(f->qsize), 0, 0, nullptr);
    if (!f->frags_cachep) return -ENOMEM;
    for (auto& hb : f->hash) {
        spin_lock_init(&hb.lock);
        hb.chain = nullptr;
    }
    f->rnd_seqlock = SEQLOCK_UNLOCKED;
    get_random_bytes(&f->rnd, sizeof(f->rnd));
    f->last_rebuild_jiffies = 0;
    f->rebuild = false;
    f->next_bucket = 0;
    INIT_WORK(&f->frags_work, inet_frag_worker);
    return 0;
}
EXPORT_SYMBOL(inet_frags_init);

void inet_frags_fini(inet_frags* f) {
    cancel_work_sync(&f->frags_work);
    kmem_cache_destroy(f->frags_cachep);
    f->frags_cachep = nullptr;
}
EXPORT_SYMBOL(inet_frags_fini);

int inet_frags_init_net(frags_net_state* nf) { return percpu_counter_init(&nf->mem, 0, GFP_KERNEL); }
EXPORT_SYMBOL(inet_frags_init_net);

void inet_frags_exit_net(frags_net_state* nf, inet_frags* f) {
    nf->low_thresh = 0;
    for (;;) {
        const unsigned seq = read_seqbegin(&f->rnd_seqlock);
        local_bh_disable();
        for (auto& hb : f->hash) inet_evict_bucket(f, &hb);
        local_bh_enable();
        if (!read_seqretry(&f->rnd_seqlock, seq)) break;
    }
    percpu_counter_destroy(&nf->mem);
}
EXPORT_SYMBOL(inet_frags_exit_net);

frag_queue* inet_frag_find(frags_net_state* nf, inet_frags* f, const void* key, unsigned hash) {
    if (frag_mem_limit(nf) > nf->low_thresh) inet_frag_schedule_worker(f);
    inet_frag_bucket* hb = &f->hash[hash & (INETFRAGS_HASHSZ - 1)];
    int depth = 0;
    spin_lock(&hb->lock);
    for (frag_queue* q = hb->chain; q; q = q->hnext) {
        if (q->net == nf && f->match(q, key)) {
            atomic_inc(&q->refcnt);
            spin_unlock(&hb->lock);
            return q;
        }
        depth++;
    }
    spin_unlock(&hb->lock);
    if (depth > INETFRAGS_MAXDEPTH) {
        if (inet_frag_may_rebuild(f)) {
            write_once(f->rebuild, true);
            inet_frag_schedule_worker(f);
        }
        return ERR_PTR<frag_queue>(-ENOBUFS);
    }
    frag_queue* q = inet_frag_alloc(nf, f, key);
    return q ? inet_frag_intern(nf, q, f, key) : nullptr;
}
EXPORT_SYMBOL(inet_frag_find);

void inet_frag_kill(frag_queue* q, inet_frags* f) {
    if (del_timer(&q->timer)) atomic_dec(&q->refcnt);
    if (q->flags & INET_FRAG_COMPLETE) return;
    if (!(q->flags & INET_FRAG_EVICTED)) {
        inet_frag_bucket* hb = get_frag_bucket_locked(q, f);
        for (frag_queue** pp = &hb->chain; *pp; pp = &(*pp)->hnext) {
            if (*pp == q) {
                *pp = q->hnext;
                break;
            }
        }
        spin_unlock(&hb->lock);
    }
    atomic_dec(&q->refcnt);
    q->flags |= INET_FRAG_COMPLETE;
}
EXPORT_SYMBOL(inet_frag_kill);

void inet_frag_destroy(frag_queue* q, inet_frags* f) {
    WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
    WARN_ON(timer_pending(&q->timer));
    frags_net_state* nf = q->net;
    int sum = 0;
    for (skbuff* fp = q->fragments; fp;) {
        skbuff* next = fp->q_next;
        sum += static_cast<int>(fp->mem_charge);
        if (f->skb_free) f->skb_free(fp);
        kfree_skb(fp);
        fp = next;
    }
    if (f->destructor) f->destructor(q);
    kmem_cache_free(f->frags_cachep, q);
    sub_frag_mem_limit(nf, sum + f->qsize);
}
EXPORT_SYMBOL(inet_frag_destroy);

// Nothing is logged for a full bucket or a refused queue: the callers'
// counters show it.
void inet_frag_maybe_warn_overflow(frag_queue*, const char*) {}
EXPORT_SYMBOL(inet_frag_maybe_warn_overflow);
