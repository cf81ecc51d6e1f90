// The store of remote hosts: records hashed by address, with a reference
// count; unused records older than the time to live go when the store is
// above its threshold, so a flood of sources cannot grow it without bound.
#include <net/inetpeer.h>
#include <net/ip.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

namespace {

constexpr unsigned PEER_HASH_BITS = 8;
constexpr unsigned PEER_HASH_SIZE = 1u << PEER_HASH_BITS;
// A hard bound whatever the threshold says: records are small but the
// sources of a flood are many.
constexpr int PEER_HARD_LIMIT = 4096;

constinit spinlock peer_lock = SPINLOCK_UNLOCKED;  // guards: peer_hash, peer_total
inet_peer* peer_hash[PEER_HASH_SIZE];
int peer_total;
u32 peer_seed;

unsigned peer_bucket(u32 daddr) {
    if (!peer_seed) peer_seed = 0x9e3779b9u;
    return jhash_3words(daddr, 0, 0, peer_seed) & (PEER_HASH_SIZE - 1);
}

// Frees unused records: all those older than the time to live, which
// shrinks towards minttl as the store fills. Caller holds peer_lock.
void peer_gc(unsigned long now) {
    int ttl = peer_total >= inet_peer_threshold
                  ? 0
                  : inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / HZ * peer_total /
                                           (inet_peer_threshold ? inet_peer_threshold : 1) * HZ;
    if (peer_total >= PEER_HARD_LIMIT) ttl = 0;
    for (auto& head : peer_hash) {
        inet_peer** pp = &head;
        while (inet_peer* p = *pp) {
            if (atomic_read(&p->refcnt) == 0 && time_after_eq(now, p->dtime + static_cast<unsigned long>(ttl))) {
                *pp = p->next;
                kfree(p);
                peer_total--;
            } else {
                pp = &p->next;
            }
        }
    }
}

}  // namespace

int inet_peer_threshold_for(unsigned long ram_pages, int threshold) {
    if (ram_pages <= 2048) return threshold / 16;
    if (ram_pages <= 4096) return threshold / 4;
    if (ram_pages <= 8192) return threshold / 2;
    return threshold;
}

void __init inet_initpeers() { inet_peer_threshold = inet_peer_threshold_for(totalram_pages, inet_peer_threshold); }

inet_peer* inet_getpeer(u32 daddr, bool create) {
    unsigned long flags;
    spin_lock_irqsave(&peer_lock, flags);
    unsigned b = peer_bucket(daddr);
    for (inet_peer* p = peer_hash[b]; p; p = p->next) {
        if (p->daddr == daddr) {
            atomic_inc(&p->refcnt);
            spin_unlock_irqrestore(&peer_lock, flags);
            return p;
        }
    }
    inet_peer* p = nullptr;
    if (create) {
        if (peer_total >= PEER_HARD_LIMIT / 2) peer_gc(jiffies);
        if (peer_total < PEER_HARD_LIMIT) p = static_cast<inet_peer*>(kzalloc(sizeof(inet_peer), GFP_ATOMIC));
        if (p) {
            p->daddr = daddr;
            atomic_set(&p->refcnt, 1);
            // A new peer starts with a full bucket: its first message goes.
            p->rate_last = jiffies - 60 * HZ;
            p->rate_tokens = 0;
            p->next = peer_hash[b];
            peer_hash[b] = p;
            peer_total++;
        }
    }
    spin_unlock_irqrestore(&peer_lock, flags);
    return p;
}

void inet_putpeer(inet_peer* p) {
    p->dtime = jiffies;
    atomic_dec(&p->refcnt);
}

bool inet_peer_xrlim_allow(inet_peer* peer, int timeout) {
    if (!peer) return true;
    unsigned long now = jiffies;
    unsigned long token = peer->rate_tokens + (now - peer->rate_last);
    peer->rate_last = now;
    if (token > static_cast<unsigned long>(6 * timeout)) token = 6 * timeout;
    bool rc = false;
    if (token >= static_cast<unsigned long>(timeout)) {
        token -= timeout;
        rc = true;
    }
    peer->rate_tokens = static_cast<u32>(token);
    return rc;
}

int inet_peer_count() { return read_once(peer_total); }

void inet_peer_flush() {
    unsigned long flags;
    spin_lock_irqsave(&peer_lock, flags);
    int saved = inet_peer_maxttl;
    inet_peer_maxttl = 0;
    int saved_min = inet_peer_minttl;
    inet_peer_minttl = 0;
    peer_gc(jiffies + 1);
    inet_peer_maxttl = saved;
    inet_peer_minttl = saved_min;
    spin_unlock_irqrestore(&peer_lock, flags);
}
