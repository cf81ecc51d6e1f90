// Destination cache entries: the protocol-independent result of a route
// lookup that packets carry, with its family's operations, the deferred-free
// lists and copy-on-write metrics.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/rcupdate.h>
#include <ulvek/skbuff.h>
#include <ulvek/types.h>

struct dst;
struct sock;
struct net_device;
struct neighbour;
struct kmem_cache;

constexpr int RTAX_MAX = 16;  // route metrics per entry

// Flag bits this layer reads; the others belong to the route layer.
constexpr u16 DST_HOST = 0x1;
constexpr u16 DST_NOXFRM = 0x2;
constexpr u16 DST_NOPOLICY = 0x4;
constexpr u16 DST_NOHASH = 0x8;      // owned only by its parent, dies with it
constexpr u16 DST_NOCACHE = 0x10;    // destroyed when the last reference goes
constexpr u16 DST_NOCOUNT = 0x20;    // not counted in the family's entry count

// Values of `obsolete`: negative values are the route layer's check marks.
constexpr s16 DST_OBSOLETE_NONE = 0;
constexpr s16 DST_OBSOLETE_DEAD = 2;
constexpr s16 DST_OBSOLETE_FORCE_CHK = -1;
constexpr s16 DST_OBSOLETE_KILL = -2;

// Bit 0 of the metrics word: the array is shared and read-only.
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1;
constexpr unsigned long DST_METRICS_FLAGS = 0x3;

struct dst_ops {
    u16 family;
    u16 protocol;  // link-layer protocol number, big-endian
    unsigned gc_thresh;
    int (*gc)(dst_ops* ops);  // non-zero: the allocation must fail
    dst* (*check)(dst* entry, u32 cookie);
    unsigned (*default_advmss)(const dst* entry);
    unsigned (*mtu)(const dst* entry);
    u32* (*cow_metrics)(dst* entry, unsigned long old);
    void (*destroy)(dst* entry);
    void (*ifdown)(dst* entry, net_device* dev, int unregistering);
    dst* (*negative_advice)(dst* entry);
    void (*link_failure)(skbuff* skb);
    void (*update_pmtu)(dst* entry, sock* sk, skbuff* skb, u32 mtu);
    void (*redirect)(dst* entry, sock* sk, skbuff* skb);
    int (*local_out)(skbuff* skb);
    neighbour* (*neigh_lookup)(const dst* entry, skbuff* skb, const void* key);
    kmem_cache* kmem_cachep;
    percpu_counter pcpuc_entries;
};

struct dst {
    rcu_callback rcu_head;
    dst* child;
    net_device* dev;
    dst_ops* ops;
    unsigned long _metrics;
    unsigned long expires;
    dst* path;
    dst* from;
    void* xfrm;
    int (*input)(skbuff* skb);
    int (*output)(sock* sk, skbuff* skb);
    u16 flags;
    u16 pending_confirm;
    s16 error;
    s16 obsolete;
    u16 header_len;
    u16 trailer_len;
    // The reference count is written by every packet: a line of its own.
    alignas(64) atomic_t __refcnt;
    int __use;
    unsigned long lastuse;
    dst* next;
};

extern "C" {
extern const u32 dst_default_metrics[RTAX_MAX];

__must_check void* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, int initial_obsolete,
                             unsigned short flags);
void dst_release(dst* entry);
void __dst_free(dst* entry);
dst* dst_destroy(dst* entry);
u32* dst_cow_metrics_generic(dst* entry, unsigned long old);
void __dst_destroy_metrics_generic(dst* entry, unsigned long old);
int dst_discard(skbuff* skb);
int dst_discard_sk(sock* sk, skbuff* skb);
// The collector's state, for tests: the current delay and its increment.
void dst_gc_state(unsigned long* expires, unsigned long* inc);
}

static inline void dst_hold(dst* entry) { atomic_inc(&entry->__refcnt); }
static inline void dst_use(dst* entry, unsigned long time) {
    dst_hold(entry);
    entry->__use++;
    entry->lastuse = time;
}
static inline void dst_free(dst* entry) {
    if (entry->obsolete > 0) return;
    if (!atomic_read(&entry->__refcnt)) {
        entry = dst_destroy(entry);
        if (!entry) return;
    }
    __dst_free(entry);
}

static inline u32* dst_metrics_ptr(const dst* entry) {
    return reinterpret_cast<u32*>(entry->_metrics & ~DST_METRICS_FLAGS);
}
static inline bool dst_metrics_read_only(const dst* entry) { return entry->_metrics & DST_METRICS_READ_ONLY; }
static inline void dst_init_metrics(dst* entry, const u32* src, bool read_only) {
    entry->_metrics = reinterpret_cast<unsigned long>(src) | (read_only ? DST_METRICS_READ_ONLY : 0);
}
// A private writable copy of the metrics, made on first write.
static inline u32* dst_metrics_write_ptr(dst* entry) {
    unsigned long p = entry->_metrics;
    if (p & DST_METRICS_READ_ONLY) return entry->ops->cow_metrics(entry, p);
    return reinterpret_cast<u32*>(p & ~DST_METRICS_FLAGS);
}
// Metric numbers start at 1.
static inline u32 dst_metric_raw(const dst* entry, int metric) { return dst_metrics_ptr(entry)[metric - 1]; }
static inline void dst_metric_set(dst* entry, int metric, u32 val) {
    u32* p = dst_metrics_write_ptr(entry);
    if (p) p[metric - 1] = val;
}

static inline neighbour* dst_neigh_lookup_skb(const dst* entry, skbuff* skb) {
    return entry->ops->neigh_lookup(entry, skb, nullptr);
}

// ---- The route a packet carries (skbuff::route; bit 0: no reference held) ----

constexpr unsigned long SKB_DST_NOREF = 1;
static inline dst* skb_dst(const skbuff* skb) { return reinterpret_cast<dst*>(skb->route & ~SKB_DST_NOREF); }
// Takes over the caller's reference.
static inline void skb_dst_set(skbuff* skb, dst* entry) { skb->route = reinterpret_cast<unsigned long>(entry); }
// Borrows the entry for the caller's RCU section: no reference held.
static inline void skb_dst_set_noref(skbuff* skb, dst* entry) {
    skb->route = reinterpret_cast<unsigned long>(entry) | SKB_DST_NOREF;
}
static inline bool skb_dst_is_noref(const skbuff* skb) { return (skb->route & SKB_DST_NOREF) && skb_dst(skb); }
static inline void skb_dst_drop(skbuff* skb) {
    if (skb->route) {
        if (!(skb->route & SKB_DST_NOREF)) dst_release(skb_dst(skb));
        skb->route = 0;
    }
}
// Hands a packet to its route's output step.
static inline int dst_output(skbuff* skb) { return skb_dst(skb)->output(skb->owner, skb); }
// The entry while it is still valid: an obsolete one answers through its
// check operation (none when it is gone).
static inline dst* dst_check(dst* entry, u32 cookie) {
    if (entry->obsolete) entry = entry->ops->check(entry, cookie);
    return entry;
}
// A borrowed route becomes a counted one, so the packet may outlive the
// sender's RCU section (queued for resolution, deferred).
static inline void skb_dst_force(skbuff* skb) {
    if (skb_dst_is_noref(skb)) {
        skb->route &= ~SKB_DST_NOREF;
        dst_hold(skb_dst(skb));
    }
}
static inline void skb_dst_copy(skbuff* to, const skbuff* from) {
    to->route = from->route;
    if (!(to->route & SKB_DST_NOREF) && skb_dst(to)) dst_hold(skb_dst(to));
}
