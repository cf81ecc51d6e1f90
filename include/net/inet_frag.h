// The protocol-independent fragment-queue engine: a hash of reassembly
// queues with per-namespace memory accounting, an eviction worker and a
// hash seed drawn anew when one chain grows too long. A protocol fills an
// inet_frags descriptor with its queue size and operations and embeds
// frag_queue at the head of its own queue.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/ktime.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/seqlock.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct skbuff;
struct kmem_cache;

// A namespace's reassembly memory and limits.
struct frags_net_state {
    percpu_counter mem;  // bytes charged: queue sizes and fragments' true sizes
    int timeout;         // jiffies a queue lives from its creation
    int high_thresh;     // no new queue above this
    int low_thresh;      // the worker evicts while memory is at or above this
};

// frag_queue::flags
enum : u8 {
    INET_FRAG_FIRST_IN = 1,
    INET_FRAG_LAST_IN = 2,
    INET_FRAG_COMPLETE = 4,  // no longer hashed: reassembled, expired or killed
    INET_FRAG_EVICTED = 8,   // taken off the hash by the worker
};

struct frag_queue {
    spinlock lock;  // guards: everything below but the hash link and refcnt
    timer_list timer;
    frag_queue* hnext;  // in the bucket's chain; guards: the bucket's lock
    atomic_t refcnt;    // the hash, a pending timer, each user in flight
    skbuff* fragments;  // sorted by offset, non-overlapping, linked through q_next
    skbuff* fragments_tail;
    ktime_t stamp;  // the receive time of the last fragment added
    int len;        // end of the datagram as far as known
    int meat;       // payload bytes held
    u8 flags;
    u16 max_size;  // largest don't-fragment fragment with its header, 0 if none
    frags_net_state* net;
};

constexpr unsigned INETFRAGS_HASHSZ = 1024;

struct inet_frag_bucket {
    spinlock lock;  // guards: chain
    frag_queue* chain;
};

struct inet_frags {
    inet_frag_bucket hash[INETFRAGS_HASHSZ];
    work_item frags_work;  // eviction and re-keying
    unsigned next_bucket;  // where the worker's next scan starts
    unsigned long last_rebuild_jiffies;
    bool rebuild;       // a long chain asked for a new seed
    u32 rnd;            // the hash seed; guards: rnd_seqlock
    seqlock rnd_seqlock;
    int qsize;  // the protocol's queue size, charged per queue
    unsigned (*hashfn)(const frag_queue* q);
    bool (*match)(const frag_queue* q, const void* key);
    void (*constructor)(frag_queue* q, const void* key);
    void (*destructor)(frag_queue* q);
    void (*skb_free)(skbuff* skb);
    void (*frag_expire)(unsigned long q);
    kmem_cache* frags_cachep;
    const char* frags_cache_name;
};

// Memory is counted per CPU and folded in batches; limits compare the
// approximate value.
constexpr s32 INET_FRAG_MEM_BATCH = 130000;

static inline s64 frag_mem_limit(const frags_net_state* nf) { return percpu_counter_read(&nf->mem); }
static inline void add_frag_mem_limit(frags_net_state* nf, int n) { __percpu_counter_add(&nf->mem, n, INET_FRAG_MEM_BATCH); }
static inline void sub_frag_mem_limit(frags_net_state* nf, int n) { __percpu_counter_add(&nf->mem, -n, INET_FRAG_MEM_BATCH); }

extern "C" {
__must_check int inet_frags_init(inet_frags* f);
void inet_frags_fini(inet_frags* f);
__must_check int inet_frags_init_net(frags_net_state* nf);
void inet_frags_exit_net(frags_net_state* nf, inet_frags* f);
// The queue of `key`, referenced, made when absent; null when none can be
// made, ERR_PTR(-ENOBUFS) when the key's chain is full.
frag_queue* inet_frag_find(frags_net_state* nf, inet_frags* f, const void* key, unsigned hash);
void inet_frag_kill(frag_queue* q, inet_frags* f);
void inet_frag_destroy(frag_queue* q, inet_frags* f);
void inet_frag_maybe_warn_overflow(frag_queue* q, const char* prefix);
}

// The exact memory in use, summed over CPUs.
static inline s64 sum_frag_mem_limit(frags_net_state* nf) { return percpu_counter_sum(&nf->mem); }

static inline void inet_frag_put(frag_queue* q, inet_frags* f) {
    if (atomic_dec_and_test(&q->refcnt)) inet_frag_destroy(q, f);
}
