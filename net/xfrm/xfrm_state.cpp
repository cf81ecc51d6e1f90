// The security association database: states by destination, source and
// SPI, acquire states for the key managers, lifetimes and SPI allocation.
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "xfrm_internal.h"

namespace {

// Keeps each namespace's states in three hash tables and one list, guarded by state_lock, and
// carries a state from allocation to release. A state starts with one reference, which the tables
// take over when it is linked; lookups add another that their caller puts. xfrm_state_find returns
// a matching valid state or, failing that, asks the key managers for one and links an acquire
// state to stand in for it. __xfrm_state_delete unlinks a state under its own lock and then
// state_lock, and teardown is left to a work item that may sleep. A timer in the state enforces
// its time limits.
constexpr unsigned xfrm_state_hashmax = 1u << 20;
constinit spinlock xfrm_state_gc_lock = SPINLOCK_UNLOCKED;  // guards: xfrm_state_gc_list
// Dead states waiting for xfrm_state_gc_work. They are chained through bydst, which is free for
// this use once a state has left the tables.
constinit hash_list_head xfrm_state_gc_list = HLIST_HEAD_INIT;
work_item xfrm_state_gc_work;
constinit atomic_t acqseq = ATOMIC_INIT(0);

// The two addresses folded into one host-order word.
u32 addr_fold(const xfrm_address* d, const xfrm_address* s, unsigned family) {
    // Families 2 and 10 are IPv4 and IPv6. The fold is symmetric, so swapping source and
    // destination gives the same word.
    if (family == 2) return ntohl(d->a4 + s->a4);
    if (family == 10) return ntohl(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
    return 0;
}
unsigned hash_dst(const net_xfrm* nx, const xfrm_address* d, const xfrm_address* s, u32 reqid, unsigned family) {
    u32 h = family ^ reqid ^ addr_fold(d, s, family);
    // The mask keeps the low bits, so the upper half is mixed in first. The mask is read at call
    // time, which is why xfrm_hash_resize has to change it together with the tables.
    return (h ^ (h >> 16)) & nx->state_hmask;
}
unsigned hash_src(const net_xfrm* nx, const xfrm_address* d, const xfrm_address* s, unsigned family) {
    u32 h = family ^ addr_fold(d, s, family);
    return (h ^ (h >> 16)) & nx->state_hmask;
}
unsigned hash_spi(const net_xfrm* nx, const xfrm_address* d, u32 spi, u8 proto, unsigned family) {
    u32 h = spi ^ proto;
    if (family == 2) h ^= ntohl(d->a4);
    if (family == 10) h ^= ntohl(d->a6[2] ^ d->a6[3]);
    return (h ^ (h >> 10) ^ (h >> 20)) & nx->state_hmask;
}

bool uses_spi(u8 proto) { return xfrm_id_proto_match(proto, IPSEC_PROTO_ANY); }

// The state's own mask picks the bits that count: with m 0xff and v 0x10, a mark of 0x310 matches.
// A state with m and v both 0 matches whatever mark is asked for.
bool mark_match(const xfrm_state* x, u32 mark) { return (mark & x->mark.m) == x->mark.v; }

// Caller holds state_lock. No reference is taken: the tables take over the one from
// xfrm_state_alloc, so a caller that goes on using x needs one of its own. A state without an SPI
// stays out of byspi until xfrm_alloc_spi puts it there.
void link_state(net_xfrm* nx, xfrm_state* x) {
    list_add(&x->km.all, &nx->state_all);
    hlist_add_head(&x->bydst, nx->state_bydst + hash_dst(nx, &x->id.daddr, &x->props.saddr, x->props.reqid,
                                                          x->props.family));
    hlist_add_head(&x->bysrc, nx->state_bysrc + hash_src(nx, &x->id.daddr, &x->props.saddr, x->props.family));
    if (x->id.spi)
        hlist_add_head(&x->byspi, nx->state_byspi + hash_spi(nx, &x->id.daddr, x->id.spi, x->id.proto,
                                                              x->props.family));
    nx->state_num++;
}

// Called after linking. Growth is requested when the new state met a used bucket and there are at
// least as many states as buckets: with 8 buckets, from the 8th state on. The resize allocates
// with GFP_KERNEL, so it is handed to a work item instead of being done under state_lock.
void xfrm_hash_grow_check(net_xfrm* nx, bool have_hash_collision) {
    if (have_hash_collision && nx->state_hmask + 1 < xfrm_state_hashmax && nx->state_num > nx->state_hmask)
        schedule_work(&nx->state_hash_work);
}

void xfrm_hash_resize(work_item* work) {
    net_xfrm* nx = container_of(work, net_xfrm, state_hash_work);
    // The mask is read here without the lock. After xfrm_state_init this function is its sole
    // writer, and one work item does not run twice at the same time.
    unsigned nsize = (nx->state_hmask + 1) * 2;
    unsigned bytes = nsize * sizeof(hash_list_head);
    hash_list_head* ndst = xfrm_hash_alloc(bytes);
    hash_list_head* nsrc = xfrm_hash_alloc(bytes);
    hash_list_head* nspi = xfrm_hash_alloc(bytes);
    // The allocations may sleep and so come before the lock. If one of them fails, the old tables
    // simply stay in use with longer chains, and a later insertion can ask again.
    if (!ndst || !nsrc || !nspi) {
        xfrm_hash_free(ndst, bytes);
        xfrm_hash_free(nsrc, bytes);
        xfrm_hash_free(nspi, bytes);
        return;
    }
    spin_lock_bh(&nx->state_lock);
    unsigned old_mask = nx->state_hmask;
    hash_list_head* odst = nx->state_bydst;
    hash_list_head* osrc = nx->state_bysrc;
    hash_list_head* ospi = nx->state_byspi;
    // Has to be set before the walk, because the hash functions below mask with it and must give
    // positions in the new tables.
    nx->state_hmask = nsize - 1;
    // Walking bydst is enough to reach the linked states, since link_state puts each of them
    // there, while byspi lacks those without an SPI. The signed index lets the loop end after
    // bucket 0.
    for (int i = old_mask; i >= 0; i--) {
        while (odst[i].first) {
            xfrm_state* x = hlist_entry(odst[i].first, xfrm_state, bydst);
            hlist_del(&x->bydst);
            hlist_del(&x->bysrc);
            hlist_add_head(&x->bydst, ndst + hash_dst(nx, &x->id.daddr, &x->props.saddr, x->props.reqid,
                                                       x->props.family));
            hlist_add_head(&x->bysrc, nsrc + hash_src(nx, &x->id.daddr, &x->props.saddr, x->props.family));
            if (x->id.spi) {
                hlist_del(&x->byspi);
                hlist_add_head(&x->byspi, nspi + hash_spi(nx, &x->id.daddr, x->id.spi, x->id.proto,
                                                           x->props.family));
            }
        }
    }
    nx->state_bydst = ndst;
    nx->state_bysrc = nsrc;
    nx->state_byspi = nspi;
    spin_unlock_bh(&nx->state_lock);
    unsigned obytes = (old_mask + 1) * sizeof(hash_list_head);
    xfrm_hash_free(odst, obytes);
    xfrm_hash_free(osrc, obytes);
    xfrm_hash_free(ospi, obytes);
}

void state_gc_destroy(xfrm_state* x) {
    // These calls wait for handlers that may still be running, and they come first because the
    // handlers use x. xfrm_timer_handler depends on this: it may drop the tables' reference while
    // it still has work to do on x.
    hrtimer_cancel(&x->mtimer.timer);
    tasklet_kill(&x->mtimer.tasklet);
    del_timer_sync(&x->rtimer);
    kfree(x->aalg);
    kfree(x->ealg);
    kfree(x->calg);
    kfree(x->aead);
    kfree(x->encap);
    kfree(x->coaddr);
    kfree(x->replay_esn);
    kfree(x->preplay_esn);
    xfrm_put_mode(x->inner_mode);
    xfrm_put_mode(x->inner_mode_iaf);
    xfrm_put_mode(x->outer_mode);
    // type is null if set-up stopped before finding one. destroy runs before the put because its
    // code lives in the module that the put releases.
    if (x->type) {
        if (x->type->destroy) x->type->destroy(x);
        xfrm_put_type(x->type);
    }
    kfree(x);
}

void xfrm_state_gc_task(work_item*) {
    spin_lock_bh(&xfrm_state_gc_lock);
    hash_list_head gc = xfrm_state_gc_list;
    // The whole chain is taken over in one step, so the teardown runs without the lock. The first
    // node's back pointer still refers to the global head; without this line, hlist_del below
    // would update that head and the local loop would not advance.
    if (gc.first) gc.first->pprev = &gc.first;
    INIT_HLIST_HEAD(&xfrm_state_gc_list);
    spin_unlock_bh(&xfrm_state_gc_lock);
    while (gc.first) {
        xfrm_state* x = hlist_entry(gc.first, xfrm_state, bydst);
        hlist_del(&x->bydst);
        state_gc_destroy(x);
    }
}

// Starts (or moves) a state's lifetime timer `secs` seconds from now.
void state_timer_start(xfrm_state* x, long secs) {
    const ktime_t delay = static_cast<ktime_t>(secs) * NSEC_PER_SEC;
    ignore_result(hrtimer_start(&x->mtimer.timer, delay, MODE_RELATIVE));
}

// Finds the nearest of up to four time limits and rearms the timer for it. A hard limit deletes
// the state, while a soft one warns the key managers and sets km.dying. Byte and packet limits are
// tested in xfrm_state_check_expire, which marks the state expired and starts this timer with no
// delay.
hrtimer_restart xfrm_timer_handler(hrtimer* me) {
    xfrm_state* x = container_of(me, xfrm_state, mtimer.timer);
    unsigned long now = get_seconds();
    long next = 0x7FFFFFFF;
    bool warn = false;
    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD) goto out;
    if (x->km.state == XFRM_STATE_EXPIRED) goto expired;
    if (x->lft.hard_add_expires_seconds) {
        long tmo = static_cast<long>(x->lft.hard_add_expires_seconds + x->curlft.add_time - now);
        if (tmo <= 0) {
            // The hard limit looks passed although the scheduled soft expiry has not been handled.
            // add_time is moved so that the soft limit falls due now and the hard one later. With
            // soft 80, hard 100 and saved_tmo 80, add_time becomes now - 81 and tmo 20; the soft
            // test below then gets -1 and warns.
            if (x->xflags & XFRM_SOFT_EXPIRE) {
                // The clock stepped back past a scheduled soft expiry.
                x->curlft.add_time = now - x->saved_tmo - 1;
                tmo = static_cast<long>(x->lft.hard_add_expires_seconds) - x->saved_tmo;
            } else {
                goto expired;
            }
        }
        if (tmo < next) next = tmo;
    }
    if (x->lft.hard_use_expires_seconds) {
        // A use_time of 0 means the state has not been used yet; now stands in for it, so the full
        // period remains.
        long tmo = static_cast<long>(x->lft.hard_use_expires_seconds + (x->curlft.use_time ?: now) - now);
        if (tmo <= 0) goto expired;
        if (tmo < next) next = tmo;
    }
    // The soft warning has already gone out, so just the hard limits still need timing.
    if (x->km.dying) goto resched;
    if (x->lft.soft_add_expires_seconds) {
        long tmo = static_cast<long>(x->lft.soft_add_expires_seconds + x->curlft.add_time - now);
        if (tmo <= 0) {
            warn = true;
            x->xflags &= ~XFRM_SOFT_EXPIRE;
        } else if (tmo < next) {
            next = tmo;
            x->xflags |= XFRM_SOFT_EXPIRE;
            x->saved_tmo = tmo;
        }
    }
    if (x->lft.soft_use_expires_seconds) {
        long tmo = static_cast<long>(x->lft.soft_use_expires_seconds + (x->curlft.use_time ?: now) - now);
        if (tmo <= 0)
            warn = true;
        else if (tmo < next)
            next = tmo;
    }
    x->km.dying = warn;
    if (warn) km_state_expired(x, 0, 0);
resched:
    // next keeps its starting value when no limit is set, and the timer then stays off until
    // something else starts it.
    if (next != 0x7FFFFFFF) state_timer_start(x, next);
    goto out;
expired:
    if (x->km.state == XFRM_STATE_ACQ && x->id.spi == 0) x->km.state = XFRM_STATE_EXPIRED;
    // The delete fails on a state that is already dead, which prevents a second hard notice. It
    // also drops the tables' reference, yet x stays allocated until this handler returns because
    // state_gc_destroy waits for it.
    if (!__xfrm_state_delete(x)) km_state_expired(x, 1, 0);
out:
    spin_unlock(&x->lock);
    return HRTIMER_NORESTART;
}

void xfrm_replay_timer_handler(unsigned long data) {
    auto* x = reinterpret_cast<xfrm_state*>(data);
    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_VALID) {
        // With no listener for replay events the flag is set instead, and send_event reads it on a
        // later update as a sign that a timeout report is due.
        if (x->ns && xfrm_net(x->ns)->replay_events)
            x->repl->notify(x, XFRM_REPLAY_TIMEOUT);
        else
            x->xflags |= XFRM_TIME_DEFER;
    }
    spin_unlock(&x->lock);
}

// Raises the generation of the states a new one supersedes, so that bundles
// built on them are rebuilt. Caller holds the state lock.
void bump_genids(net_xfrm* nx, xfrm_state* xnew) {
    unsigned short family = xnew->props.family;
    u32 reqid = xnew->props.reqid;
    unsigned h = hash_dst(nx, &xnew->id.daddr, &xnew->props.saddr, reqid, family);
    xfrm_state* x;
    // xfrm_state_insert and xfrm_state_add call this before they link the new state, so its own
    // genid is not raised.
    hlist_for_each_entry(x, nx->state_bydst + h, bydst) {
        if (x->props.family == family && x->props.reqid == reqid && mark_match(x, xnew->mark.v & xnew->mark.m) &&
            xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
            xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, family))
            x->genid++;
    }
}

void __xfrm_state_insert(net_xfrm* nx, xfrm_state* x) {
    unsigned h = hash_dst(nx, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
    // Has to be looked at before linking, since afterwards the bucket holds at least x.
    bool collision = nx->state_bydst[h].first != nullptr;
    link_state(nx, x);
    // No deadline is worked out here: after a second xfrm_timer_handler runs, reads the limits and
    // sets the proper delay.
    state_timer_start(x, 1);
    if (x->replay_maxage) mod_timer(&x->rtimer, jiffies + x->replay_maxage);
    xfrm_hash_grow_check(nx, collision);
}

xfrm_state* __xfrm_state_lookup_byaddr(net_xfrm* nx, u32 mark, const xfrm_address* daddr,
                                       const xfrm_address* saddr, u8 proto, unsigned short family) {
    xfrm_state* x;
    hlist_for_each_entry(x, nx->state_bysrc + hash_src(nx, daddr, saddr, family), bysrc) {
        if (x->props.family != family || x->id.proto != proto || !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
            !xfrm_addr_equal(&x->props.saddr, saddr, family) || !mark_match(x, mark))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    return nullptr;
}

// Looks for a state with the same identity as x: destination, SPI and protocol where the protocol
// uses SPIs, otherwise both addresses and the protocol. Caller holds state_lock and has to put the
// result.
xfrm_state* __xfrm_state_locate(net_xfrm* nx, xfrm_state* x, bool use_spi) {
    u32 mark = x->mark.v & x->mark.m;
    if (use_spi) return __xfrm_state_lookup(nx, mark, &x->id.daddr, x->id.spi, x->id.proto, x->props.family);
    return __xfrm_state_lookup_byaddr(nx, mark, &x->id.daddr, &x->props.saddr, x->id.proto, x->props.family);
}

// Finds (or makes) the acquire state for these endpoints. Caller holds the
// state lock.
xfrm_state* __find_acq_core(net_xfrm* nx, const xfrm_mark* m, unsigned short family, u8 mode, u32 reqid,
                            u8 proto, const xfrm_address* daddr, const xfrm_address* saddr, bool create) {
    unsigned h = hash_dst(nx, daddr, saddr, reqid, family);
    u32 mark = m->v & m->m;
    xfrm_state* x;
    hlist_for_each_entry(x, nx->state_bydst + h, bydst) {
        // An open acquire state is in state ACQ with SPI 0. Once xfrm_alloc_spi has given it an
        // SPI it no longer matches here, and a further request makes a new one.
        if (x->props.reqid != reqid || x->props.mode != mode || x->props.family != family ||
            x->km.state != XFRM_STATE_ACQ || x->id.spi != 0 || x->id.proto != proto || !mark_match(x, mark) ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family) || !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    if (!create) return nullptr;
    x = xfrm_state_alloc(nx->ns);
    if (!x) return nullptr;
    if (family == 2) {
        x->sel.daddr.a4 = daddr->a4;
        x->sel.saddr.a4 = saddr->a4;
        // Full-length prefixes make the selector cover exactly this pair of addresses.
        x->sel.prefixlen_d = x->sel.prefixlen_s = 32;
    } else {
        x->sel.daddr = *daddr;
        x->sel.saddr = *saddr;
        x->sel.prefixlen_d = x->sel.prefixlen_s = 128;
    }
    x->props.saddr = *saddr;
    x->id.daddr = *daddr;
    x->km.state = XFRM_STATE_ACQ;
    x->id.proto = proto;
    x->props.family = family;
    x->props.mode = mode;
    x->props.reqid = reqid;
    x->mark = *m;
    x->lft.hard_add_expires_seconds = nx->sysctl_acq_expires;
    // This reference is for the caller; the one from xfrm_state_alloc goes to the tables below.
    // Without it, the expiry of the acquire state could release x while the caller still uses it.
    xfrm_state_hold(x);
    // The timer and the hard limit set above use the same period, so the first run of the handler
    // finds the limit reached and deletes an acquire state that nobody completed.
    state_timer_start(x, nx->sysctl_acq_expires);
    bool collision = nx->state_bydst[h].first != nullptr;
    link_state(nx, x);
    xfrm_hash_grow_check(nx, collision);
    return x;
}

xfrm_state* __xfrm_find_acq_byseq(net_xfrm* nx, u32 mark, u32 seq) {
    // No table is keyed by km.seq, so the whole of bydst is searched with state_lock held by the
    // caller, at a cost that grows with the table.
    for (unsigned i = 0; i <= nx->state_hmask; i++) {
        xfrm_state* x;
        hlist_for_each_entry(x, nx->state_bydst + i, bydst) {
            if (x->km.seq == seq && mark_match(x, mark) && x->km.state == XFRM_STATE_ACQ) {
                xfrm_state_hold(x);
                return x;
            }
        }
    }
    return nullptr;
}

}  // namespace

hash_list_head* xfrm_hash_alloc(unsigned sz) {
    // The kernel's allocator hands out zeroed page runs for large sizes too.
    return static_cast<hash_list_head*>(kzalloc(sz, GFP_KERNEL | __GFP_NOWARN));
}

void xfrm_hash_free(hash_list_head* n, unsigned) { kfree(n); }

// Caller holds state_lock and has to put the result. spi is in network order, as id.spi stores it.
// The mark is compared after the identity, so states that differ just by mark can share an SPI.
xfrm_state* __xfrm_state_lookup(net_xfrm* nx, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto,
                                unsigned short family) {
    xfrm_state* x;
    hlist_for_each_entry(x, nx->state_byspi + hash_spi(nx, daddr, spi, proto, family), byspi) {
        if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family) || !mark_match(x, mark))
            continue;
        xfrm_state_hold(x);
        return x;
    }
    return nullptr;
}

xfrm_state* xfrm_state_alloc(net* ns) {
    // Zeroed memory leaves the pointers null, which lets state_gc_destroy handle a state that was
    // never completed. GFP_ATOMIC is needed because xfrm_state_find and __find_acq_core call this
    // with state_lock held.
    auto* x = static_cast<xfrm_state*>(kzalloc(sizeof(xfrm_state), GFP_ATOMIC));
    if (!x) return nullptr;
    atomic_set(&x->refcnt, 1);
    atomic_set(&x->tunnel_users, 0);
    INIT_LIST_HEAD(&x->km.all);
    INIT_HLIST_NODE(&x->bydst);
    INIT_HLIST_NODE(&x->bysrc);
    INIT_HLIST_NODE(&x->byspi);
    tasklet_hrtimer_init(&x->mtimer, xfrm_timer_handler, CLOCK_BOOTTIME, MODE_RELATIVE);
    setup_timer(&x->rtimer, xfrm_replay_timer_handler, reinterpret_cast<unsigned long>(x));
    x->curlft.add_time = get_seconds();
    // With limits of 0, xfrm_state_check_expire would expire the state on first use, as its test
    // is counter >= limit.
    x->lft.soft_byte_limit = x->lft.hard_byte_limit = XFRM_INF;
    x->lft.soft_packet_limit = x->lft.hard_packet_limit = XFRM_INF;
    spin_lock_init(&x->lock);
    x->ns = ns;
    return x;
}
EXPORT_SYMBOL(xfrm_state_alloc);

// Teardown has to wait for timers, so x is queued here and the work item does the rest. The queue
// reuses bydst, so x must be out of the tables. DEAD is the sign of that, and code that gives up a
// state it never linked sets it by hand before the put.
void __xfrm_state_destroy(xfrm_state* x) {
    WARN_ON(x->km.state != XFRM_STATE_DEAD);
    spin_lock_bh(&xfrm_state_gc_lock);
    hlist_add_head(&x->bydst, &xfrm_state_gc_list);
    spin_unlock_bh(&xfrm_state_gc_lock);
    schedule_work(&xfrm_state_gc_work);
}
EXPORT_SYMBOL(__xfrm_state_destroy);

// Caller holds x->lock with bottom halves off, and state_lock nests inside it. Code that holds
// state_lock must therefore release it before deleting a state. The DEAD test lets one caller
// through, so the tables' reference is dropped once; later callers get -ESRCH.
int __xfrm_state_delete(xfrm_state* x) {
    if (x->km.state == XFRM_STATE_DEAD) return -ESRCH;
    net_xfrm* nx = xfrm_net(x->ns);
    x->km.state = XFRM_STATE_DEAD;
    spin_lock(&nx->state_lock);
    list_del_init(&x->km.all);
    hlist_del_init(&x->bydst);
    hlist_del_init(&x->bysrc);
    if (x->id.spi) hlist_del_init(&x->byspi);
    nx->state_num--;
    spin_unlock(&nx->state_lock);
    // The tables' reference; the caller still holds one of its own.
    xfrm_state_put(x);
    return 0;
}
EXPORT_SYMBOL(__xfrm_state_delete);

int xfrm_state_delete(xfrm_state* x) {
    spin_lock_bh(&x->lock);
    int err = __xfrm_state_delete(x);
    spin_unlock_bh(&x->lock);
    return err;
}
EXPORT_SYMBOL(xfrm_state_delete);

int xfrm_state_flush(net* ns, u8 proto, bool) {
    net_xfrm* nx = xfrm_net(ns);
    int cnt = 0;
    spin_lock_bh(&nx->state_lock);
    for (unsigned i = 0; i <= nx->state_hmask; i++) {
    restart:
        xfrm_state* x;
        hlist_for_each_entry(x, nx->state_bydst + i, bydst) {
            // States owned by the kernel are left alone. A proto of 0 selects the others whatever
            // their protocol.
            if (xfrm_state_kern(x) || (proto && !xfrm_id_proto_match(x->id.proto, proto))) continue;
            // xfrm_state_delete takes state_lock itself, so the lock is released around it and
            // this reference keeps x in memory meanwhile. The chain may have changed by the time
            // the lock is back, so the bucket is read again from its head.
            xfrm_state_hold(x);
            spin_unlock_bh(&nx->state_lock);
            if (!xfrm_state_delete(x)) cnt++;
            xfrm_state_put(x);
            spin_lock_bh(&nx->state_lock);
            goto restart;
        }
    }
    spin_unlock_bh(&nx->state_lock);
    return cnt ? 0 : -ESRCH;
}
EXPORT_SYMBOL(xfrm_state_flush);

void xfrm_sad_getinfo(net* ns, sad_info* si) {
    net_xfrm* nx = xfrm_net(ns);
    spin_lock_bh(&nx->state_lock);
    si->sadhcnt = nx->state_hmask;
    si->sadhmcnt = xfrm_state_hashmax;
    si->sadcnt = nx->state_num;
    spin_unlock_bh(&nx->state_lock);
}
EXPORT_SYMBOL(xfrm_sad_getinfo);

xfrm_state* xfrm_state_find(const xfrm_address* daddr, const xfrm_address* saddr, const flow_desc* fl,
                            policy_template* tmpl, xfrm_policy* pol, int* err, unsigned short family) {
    net* ns = pol->ns;
    net_xfrm* nx = xfrm_net(ns);
    unsigned short encap_family = tmpl->encap_family;
    u32 mark = pol->mark.v & pol->mark.m;
    xfrm_state* best = nullptr;
    bool acquire_in_progress = false;
    int error = 0;
    xfrm_address zero = {};

    // Sorts a candidate by its state. Among valid ones, a state that is not dying beats a dying
    // one, and otherwise the later add_time wins, so traffic moves to the newer state after a
    // rekey.
    auto weigh = [&](xfrm_state* x) {
        if (x->km.state == XFRM_STATE_VALID) {
            if ((x->sel.family && !xfrm_selector_match(&x->sel, fl, x->sel.family)))
                return;
            if (!best || (best->km.dying && !x->km.dying) ||
                (best->km.dying == x->km.dying && best->curlft.add_time < x->curlft.add_time))
                best = x;
        } else if (x->km.state == XFRM_STATE_ACQ) {
            acquire_in_progress = true;
        } else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
            // The error keeps a new acquire from being started for this flow while the failed
            // state is still linked. A valid state found in the same search still takes
            // precedence.
            if (xfrm_selector_match(&x->sel, fl, x->sel.family)) error = -ESRCH;
        }
    };
    // A zero SPI in the template accepts whatever SPI the state has. any_src drops the source
    // test; without it, a wildcard address on either side still counts as a match.
    auto candidate = [&](xfrm_state* x, bool any_src) {
        return x->props.family == encap_family && x->props.reqid == tmpl->reqid && mark_match(x, mark) &&
               !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_addr_equal(&x->id.daddr, daddr, encap_family) &&
               (any_src || xfrm_addr_equal(&x->props.saddr, saddr, encap_family) ||
                xfrm_addr_any(&x->props.saddr, encap_family) || xfrm_addr_any(saddr, encap_family)) &&
               tmpl->mode == x->props.mode && tmpl->id.proto == x->id.proto &&
               (tmpl->id.spi == x->id.spi || !tmpl->id.spi);
    };

    spin_lock_bh(&nx->state_lock);
    xfrm_state* x;
    hlist_for_each_entry(x, nx->state_bydst + hash_dst(nx, daddr, saddr, tmpl->reqid, encap_family), bydst) {
        if (candidate(x, false)) weigh(x);
    }
    // States with a wildcard source are hashed under the zero address and so usually sit in
    // another bucket. They are tried when the first bucket gave neither a valid state nor an
    // acquire in progress.
    if (!best && !acquire_in_progress) {
        hlist_for_each_entry(x, nx->state_bydst + hash_dst(nx, daddr, &zero, tmpl->reqid, encap_family), bydst) {
            if (candidate(x, true)) weigh(x);
        }
    }
    x = best;
    if (!x && !error && !acquire_in_progress) {
        xfrm_state* x0;
        km_notice alive = {};
        alive.ns = ns;
        // The template names an SPI that is already taken by a state that did not qualify above,
        // for example because its mode or reqid differs. A second state with that identity must
        // not be created.
        if (tmpl->id.spi &&
            (x0 = __xfrm_state_lookup(nx, mark, daddr, tmpl->id.spi, tmpl->id.proto, encap_family))) {
            xfrm_state_put(x0);
            error = -EEXIST;
            goto out;
        }
        if (!km_is_alive(&alive)) {
            error = -ESRCH;
            goto out;
        }
        x = xfrm_state_alloc(ns);
        if (!x) {
            error = -ENOMEM;
            goto out;
        }
        // The two gets open nested read sections, so nothing may sleep until both puts. family
        // serves the selector made from the flow, and encap_family the outer addresses and
        // properties.
        xfrm_state_afinfo* fam = xfrm_state_get_afinfo(family);
        xfrm_state_afinfo* encap = fam ? xfrm_state_get_afinfo(encap_family) : nullptr;
        if (!fam || !encap) {
            if (fam) xfrm_state_put_afinfo(fam);
            // x was never linked, and its first reference is also its last. DEAD satisfies the
            // check in __xfrm_state_destroy.
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
            error = -EAFNOSUPPORT;
            goto out;
        }
        fam->init_tempsel(&x->sel, fl);
        encap->init_temprop(x, tmpl, daddr, saddr);
        xfrm_state_put_afinfo(encap);
        xfrm_state_put_afinfo(fam);
        x->mark = pol->mark;
        // The managers are asked with state_lock held, so a query hook must not call the functions
        // here that take that lock. Once x is linked as ACQ, later packets for the same template
        // see acquire_in_progress and get -EAGAIN instead of starting another request.
        if (km_query(x, tmpl, pol) == 0) {
            x->km.state = XFRM_STATE_ACQ;
            unsigned h = hash_dst(nx, &x->id.daddr, &x->props.saddr, x->props.reqid, x->props.family);
            bool collision = nx->state_bydst[h].first != nullptr;
            link_state(nx, x);
            x->lft.hard_add_expires_seconds = nx->sysctl_acq_expires;
            state_timer_start(x, nx->sysctl_acq_expires);
            xfrm_hash_grow_check(nx, collision);
        } else {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
            error = -ESRCH;
        }
    }
out:
    // The result may be the new acquire state, so the caller has to look at km.state before using
    // it. *err is written just when the result is null.
    if (x)
        xfrm_state_hold(x);
    else
        *err = acquire_in_progress ? -EAGAIN : error;
    spin_unlock_bh(&nx->state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_state_find);

// Links x without looking for a duplicate, which is what sets it apart from xfrm_state_add. The
// caller's reference passes to the tables.
void xfrm_state_insert(xfrm_state* x) {
    net_xfrm* nx = xfrm_net(x->ns);
    spin_lock_bh(&nx->state_lock);
    bump_genids(nx, x);
    __xfrm_state_insert(nx, x);
    spin_unlock_bh(&nx->state_lock);
}
EXPORT_SYMBOL(xfrm_state_insert);

int xfrm_state_add(xfrm_state* x) {
    net_xfrm* nx = xfrm_net(x->ns);
    bool use_spi = uses_spi(x->id.proto);
    xfrm_state* x1 = nullptr;
    int err = 0;
    spin_lock_bh(&nx->state_lock);
    xfrm_state* dup = __xfrm_state_locate(nx, x, use_spi);
    if (dup) {
        xfrm_state_put(dup);
        err = -EEXIST;
        goto out;
    }
    // Looks for the acquire state that x answers, first by request number and then by endpoints. A
    // state with the right number but another protocol or destination is put back, and the search
    // by endpoints follows.
    if (use_spi && x->km.seq) {
        x1 = __xfrm_find_acq_byseq(nx, x->mark.v & x->mark.m, x->km.seq);
        if (x1 && (x1->id.proto != x->id.proto || !xfrm_addr_equal(&x1->id.daddr, &x->id.daddr, x->props.family))) {
            xfrm_state_put(x1);
            x1 = nullptr;
        }
    }
    if (use_spi && !x1)
        x1 = __find_acq_core(nx, &x->mark, x->props.family, x->props.mode, x->props.reqid, x->id.proto,
                             &x->id.daddr, &x->props.saddr, false);
    bump_genids(nx, x);
    __xfrm_state_insert(nx, x);
out:
    spin_unlock_bh(&nx->state_lock);
    // The delete takes x1->lock and then state_lock, so it has to wait for the unlock above. x is
    // already linked by then, which leaves no gap in which a lookup finds neither state.
    if (x1) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
    }
    return err;
}
EXPORT_SYMBOL(xfrm_state_add);

// Success takes one of two forms: x replaces an acquire state and its reference passes to the
// tables, or its limits and addresses are copied into the existing valid state and x is put. On
// failure x still belongs to the caller.
int xfrm_state_update(xfrm_state* x) {
    net_xfrm* nx = xfrm_net(x->ns);
    bool use_spi = uses_spi(x->id.proto);
    xfrm_state* to_put = nullptr;
    int err = -ESRCH;
    spin_lock_bh(&nx->state_lock);
    xfrm_state* x1 = __xfrm_state_locate(nx, x, use_spi);
    if (!x1) goto out;
    if (xfrm_state_kern(x1)) {
        to_put = x1;
        err = -EEXIST;
        goto out;
    }
    if (x1->km.state == XFRM_STATE_ACQ) {
        __xfrm_state_insert(nx, x);
        // From here on, a null x marks the replacement case. The old state is deleted further
        // down, once state_lock is free.
        x = nullptr;
    }
    err = 0;
out:
    spin_unlock_bh(&nx->state_lock);
    if (to_put) xfrm_state_put(to_put);
    if (err) return err;
    if (!x) {
        xfrm_state_delete(x1);
        xfrm_state_put(x1);
        return 0;
    }
    err = -EINVAL;
    // x1->lock may not be taken inside state_lock, so x1 can have expired or died in between. Its
    // state is therefore tested again, and -EINVAL reports that it is no longer valid.
    spin_lock_bh(&x1->lock);
    if (x1->km.state == XFRM_STATE_VALID) {
        if (x->encap && x1->encap) memcpy(x1->encap, x->encap, sizeof(*x1->encap));
        if (x->coaddr && x1->coaddr) memcpy(x1->coaddr, x->coaddr, sizeof(*x1->coaddr));
        if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel))) memcpy(&x1->sel, &x->sel, sizeof(x1->sel));
        memcpy(&x1->lft, &x->lft, sizeof(x1->lft));
        // Clearing the flag lets the soft warning fire again under the new limits, and the timer
        // start below has them evaluated within a second.
        x1->km.dying = 0;
        state_timer_start(x1, 1);
        if (x1->curlft.use_time) xfrm_state_check_expire(x1);
        err = 0;
        // Prepares the put of x below, which was copied from but never linked.
        x->km.state = XFRM_STATE_DEAD;
    }
    spin_unlock_bh(&x1->lock);
    xfrm_state_put(x1);
    if (!err) xfrm_state_put(x);
    return err;
}
EXPORT_SYMBOL(xfrm_state_update);

int xfrm_state_check_expire(xfrm_state* x) {
    if (!x->curlft.use_time) x->curlft.use_time = get_seconds();
    if (x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets >= x->lft.hard_packet_limit) {
        // Deleting is left to the timer handler, which sees EXPIRED and goes straight to its hard
        // expiry. Caller holds x->lock.
        x->km.state = XFRM_STATE_EXPIRED;
        state_timer_start(x, 0);
        return -EINVAL;
    }
    // dying makes the soft warning go out once; xfrm_state_update clears it when new limits
    // arrive.
    if (!x->km.dying &&
        (x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets >= x->lft.soft_packet_limit)) {
        x->km.dying = 1;
        km_state_expired(x, 0, 0);
    }
    return 0;
}
EXPORT_SYMBOL(xfrm_state_check_expire);

xfrm_state* xfrm_state_lookup(net* ns, u32 mark, const xfrm_address* daddr, u32 spi, u8 proto,
                              unsigned short family) {
    net_xfrm* nx = xfrm_net(ns);
    spin_lock_bh(&nx->state_lock);
    xfrm_state* x = __xfrm_state_lookup(nx, mark, daddr, spi, proto, family);
    spin_unlock_bh(&nx->state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_state_lookup);

xfrm_state* xfrm_state_lookup_byaddr(net* ns, u32 mark, const xfrm_address* daddr, const xfrm_address* saddr,
                                     u8 proto, unsigned short family) {
    net_xfrm* nx = xfrm_net(ns);
    spin_lock_bh(&nx->state_lock);
    xfrm_state* x = __xfrm_state_lookup_byaddr(nx, mark, daddr, saddr, proto, family);
    spin_unlock_bh(&nx->state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);

// The first state of the list (newest first) with this SPI and family;
// the list's dead entries are walk cursors.
xfrm_state* xfrm_state_lookup_byspi(net* ns, u32 spi, unsigned short family) {
    net_xfrm* nx = xfrm_net(ns);
    xfrm_state* ret = nullptr;
    spin_lock_bh(&nx->state_lock);
    state_walk_cursor* w;
    list_for_each_entry(w, &nx->state_all, all) {
        if (w->state == XFRM_STATE_DEAD) continue;
        xfrm_state* x = container_of(w, xfrm_state, km);
        if (x->id.spi == spi && x->props.family == family) {
            xfrm_state_hold(x);
            ret = x;
            break;
        }
    }
    spin_unlock_bh(&nx->state_lock);
    return ret;
}
EXPORT_SYMBOL(xfrm_state_lookup_byspi);

// A valid state of these endpoints, mode, protocol and request id, taken
// as it is: nothing is acquired when there is none.
xfrm_state* xfrm_stateonly_find(net* ns, u32 mark, const xfrm_address* daddr, const xfrm_address* saddr,
                                unsigned short family, u8 mode, u8 proto, u32 reqid) {
    net_xfrm* nx = xfrm_net(ns);
    xfrm_state* ret = nullptr;
    spin_lock_bh(&nx->state_lock);
    xfrm_state* x;
    // Stricter than xfrm_state_find: the source has to match exactly, wildcard states are not
    // searched for and the first valid match is taken without comparing ages.
    hlist_for_each_entry(x, nx->state_bydst + hash_dst(nx, daddr, saddr, reqid, family), bydst) {
        if (x->props.family == family && x->props.reqid == reqid && mark_match(x, mark) &&
            !(x->props.flags & XFRM_STATE_WILDRECV) && xfrm_addr_equal(&x->id.daddr, daddr, family) &&
            xfrm_addr_equal(&x->props.saddr, saddr, family) && x->props.mode == mode && x->id.proto == proto &&
            x->km.state == XFRM_STATE_VALID) {
            xfrm_state_hold(x);
            ret = x;
            break;
        }
    }
    spin_unlock_bh(&nx->state_lock);
    return ret;
}
EXPORT_SYMBOL(xfrm_stateonly_find);

xfrm_state* xfrm_find_acq(net* ns, const xfrm_mark* mark, u8 mode, u32 reqid, u8 proto, const xfrm_address* daddr,
                          const xfrm_address* saddr, int create, unsigned short family) {
    net_xfrm* nx = xfrm_net(ns);
    spin_lock_bh(&nx->state_lock);
    xfrm_state* x = __find_acq_core(nx, mark, family, mode, reqid, proto, daddr, saddr, create);
    spin_unlock_bh(&nx->state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_find_acq);

xfrm_state* xfrm_find_acq_byseq(net* ns, u32 mark, u32 seq) {
    net_xfrm* nx = xfrm_net(ns);
    spin_lock_bh(&nx->state_lock);
    xfrm_state* x = __xfrm_find_acq_byseq(nx, mark, seq);
    spin_unlock_bh(&nx->state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_find_acq_byseq);

u32 xfrm_get_acqseq() {
    u32 res;
    // The counter wraps in time and 0 is skipped, because xfrm_state_add reads a km.seq of 0 as no
    // request to answer.
    do {
        res = static_cast<u32>(atomic_inc_return(&acqseq));
    } while (!res);
    return res;
}
EXPORT_SYMBOL(xfrm_get_acqseq);

int verify_spi_info(u8 proto, u32 min, u32 max) {
    switch (proto) {
    case IPPROTO_AH_:
    case IPPROTO_ESP_:
        break;
    case IPPROTO_COMP_:
        // IPComp identifiers are 16 bits wide, so 0xFFFF is the largest upper bound accepted.
        if (max >= 0x10000) return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return min > max ? -EINVAL : 0;
}
EXPORT_SYMBOL(verify_spi_info);

namespace {
// Ranges this small are searched value by value, so a free SPI is found
// however full the range; larger ones get this many random draws. Either
// way the work under the state's lock is bounded.
constexpr u32 SPI_SEARCH_LIMIT = 1024;

// Takes a host-order value and converts it, as id.spi is in network order. The lookup takes a
// reference, which has to be put on a hit. Callers may hold x->lock but not state_lock.
bool spi_free(net_xfrm* nx, xfrm_state* x, u32 spi) {
    spin_lock_bh(&nx->state_lock);
    xfrm_state* x0 = __xfrm_state_lookup(nx, x->mark.v & x->mark.m, &x->id.daddr, htonl(spi), x->id.proto,
                                         x->props.family);
    spin_unlock_bh(&nx->state_lock);
    if (x0) xfrm_state_put(x0);
    return !x0;
}
}  // namespace

// A state that already has an SPI keeps it and the call succeeds. x should already be linked:
// byspi is added here, and link_state would add it a second time if x were inserted afterwards.
int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high) {
    net_xfrm* nx = xfrm_net(x->ns);
    int err = -ENOENT;
    spin_lock_bh(&x->lock);
    if (x->km.state == XFRM_STATE_DEAD) goto unlock;
    err = 0;
    if (x->id.spi) goto unlock;
    err = -ENOENT;
    if (low > high) goto unlock;
    {
        u64 range = static_cast<u64>(high) - low + 1;  // 2^32 for the full range
        u32 spi = 0;
        if (range == 1) {
            if (spi_free(nx, x, low)) spi = low;
        } else if (range <= SPI_SEARCH_LIMIT) {
            // Starts at a random offset and goes once round the range. With low 0x100, high 0x1FF
            // and start 200, try 100 gives 300 % 256 = 44, that is SPI 0x12C.
            u32 start = prandom_u32() % static_cast<u32>(range);
            for (u32 i = 0; i < range && !spi; i++) {
                u32 cand = low + static_cast<u32>((start + i) % range);
                // 0 is skipped because an id.spi of 0 stands for a state without an SPI.
                if (cand && spi_free(nx, x, cand)) spi = cand;
            }
        } else {
            // Draws can repeat or hit used values, so a nearly full range can end in -ENOENT
            // although a free value exists.
            for (u32 i = 0; i < SPI_SEARCH_LIMIT && !spi; i++) {
                u32 cand = low + static_cast<u32>(prandom_u32() % range);
                if (cand && spi_free(nx, x, cand)) spi = cand;
            }
        }
        if (spi) {
            // Set before the insertion because hash_spi works on id.spi in network order.
            x->id.spi = htonl(spi);
            spin_lock_bh(&nx->state_lock);
            hlist_add_head(&x->byspi, nx->state_byspi + hash_spi(nx, &x->id.daddr, x->id.spi, x->id.proto,
                                                                  x->props.family));
            spin_unlock_bh(&nx->state_lock);
            err = 0;
        }
    }
unlock:
    spin_unlock_bh(&x->lock);
    return err;
}
EXPORT_SYMBOL(xfrm_alloc_spi);

// On an error the parts already attached stay on x, and state_gc_destroy releases them after the
// last put, so there is no unwinding here.
int __xfrm_init_state(xfrm_state* x, bool init_replay) {
    unsigned family = x->props.family;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo) return -EAFNOSUPPORT;
    int err = afinfo->init_flags ? afinfo->init_flags(x) : 0;
    xfrm_state_put_afinfo(afinfo);
    if (err) return err;
    err = -EPROTONOSUPPORT;
    if (x->sel.family != 0) {
        const xfrm_mode* inner = xfrm_get_mode(x->props.mode, x->sel.family);
        if (!inner) return err;
        // Stored before the flag test, so that a refusal leaves the module reference where
        // teardown finds it.
        x->inner_mode = inner;
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family) return err;
    } else {
        // Without a selector family a tunnel may carry either IP version, so a mode is looked up
        // for both. The state's own family must have one, while the other is optional and is
        // dropped if it is not a tunnel mode.
        unsigned iafamily = family == 2 ? 10 : 2;
        const xfrm_mode* inner = xfrm_get_mode(x->props.mode, family);
        if (!inner) return err;
        x->inner_mode = inner;
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL)) return err;
        const xfrm_mode* iaf = xfrm_get_mode(x->props.mode, iafamily);
        if (iaf && (iaf->flags & XFRM_MODE_FLAG_TUNNEL))
            x->inner_mode_iaf = iaf;
        else
            xfrm_put_mode(iaf);
    }
    x->type = xfrm_get_type(x->id.proto, family);
    if (!x->type) return err;
    // type is already set at this point, so its destroy hook runs at teardown even if init_state
    // fails, and has to cope with a partly built state.
    err = x->type->init_state(x);
    if (err) return err;
    x->outer_mode = xfrm_get_mode(x->props.mode, family);
    if (!x->outer_mode) return -EPROTONOSUPPORT;
    if (init_replay) {
        err = xfrm_init_replay(x);
        if (err) return err;
    }
    // Comes last because xfrm_state_find and xfrm_stateonly_find return VALID states for use, and
    // x must be complete by then.
    x->km.state = XFRM_STATE_VALID;
    return 0;
}
EXPORT_SYMBOL(__xfrm_init_state);

int xfrm_init_state(xfrm_state* x) { return __xfrm_init_state(x, true); }
EXPORT_SYMBOL(xfrm_init_state);

u32 xfrm_state_mtu(xfrm_state* x, int mtu) {
    spin_lock_bh(&x->lock);
    u32 res;
    // Without a usable type hook, the header length alone is subtracted: an mtu of 1500 and a
    // header_len of 20 give 1480.
    if (x->km.state == XFRM_STATE_VALID && x->type && x->type->mtu)
        res = x->type->mtu(x, mtu);
    else
        res = mtu - x->props.header_len;
    spin_unlock_bh(&x->lock);
    return res;
}
EXPORT_SYMBOL(xfrm_state_mtu);

void xfrm_state_delete_tunnel(xfrm_state* x) {
    xfrm_state* t = x->tunnel;
    if (!t) return;
    // At a count of 2, the decrement below leaves 1, and t is deleted along with this user. The
    // reference held through x->tunnel is put last, so t stays allocated during both steps.
    if (atomic_read(&t->tunnel_users) == 2) xfrm_state_delete(t);
    atomic_dec(&t->tunnel_users);
    xfrm_state_put(t);
    x->tunnel = nullptr;
}
EXPORT_SYMBOL(xfrm_state_delete_tunnel);

// ---- Walks ----

void xfrm_state_walk_init(state_walk_cursor* walk, u8 proto, xfrm_address_filter* filter) {
    INIT_LIST_HEAD(&walk->all);
    walk->proto = proto;
    // The cursor is linked into state_all among the real states. DEAD is what makes other walks
    // and xfrm_state_lookup_byspi pass over it instead of treating it as part of a state.
    walk->state = XFRM_STATE_DEAD;
    walk->seq = 0;
    // The filter now belongs to the walk, and xfrm_state_walk_done frees it.
    walk->filter = filter;
}
EXPORT_SYMBOL(xfrm_state_walk_init);

namespace {
bool filter_match(const xfrm_state* x, const xfrm_address_filter* f) {
    if (!f) return true;
    if (f->family == 2 || f->family == 10) {
        if (x->props.family != f->family) return false;
        auto prefix_eq = [&](const xfrm_address* a, const xfrm_address* b, unsigned bits) {
            if (f->family == 2) {
                // An empty prefix matches at once; the mask below would need a shift by 32, which
                // is undefined for a 32-bit value.
                if (!bits) return true;
                u32 m = htonl(~0u << (32 - bits));
                return ((a->a4 ^ b->a4) & m) == 0;
            }
            for (unsigned i = 0; i < 4 && bits; i++) {
                // Takes the prefix word by word: with 48 bits, word 0 is compared in full and word
                // 1 under the mask 0xFFFF0000, and the loop then ends.
                unsigned n = bits >= 32 ? 32 : bits;
                u32 m = htonl(~0u << (32 - n));
                if ((a->a6[i] ^ b->a6[i]) & m) return false;
                bits -= n;
            }
            return true;
        };
        return prefix_eq(&x->props.saddr, &f->saddr, f->splen) && prefix_eq(&x->id.daddr, &f->daddr, f->dplen);
    }
    return true;
}
}  // namespace

int xfrm_state_walk(net* ns, state_walk_cursor* walk, int (*func)(xfrm_state*, int, void*), void* data) {
    net_xfrm* nx = xfrm_net(ns);
    // A count above 0 with the cursor unlinked means an earlier call reached the end, so asking
    // again yields nothing more.
    if (walk->seq != 0 && list_empty(&walk->all)) return 0;
    int err = 0;
    spin_lock_bh(&nx->state_lock);
    // The position has to be read before the cursor is unlinked, as list_del_init makes its
    // pointers refer to itself.
    list_link* pos = list_empty(&walk->all) ? nx->state_all.next : walk->all.next;
    list_del_init(&walk->all);
    for (; pos != &nx->state_all; pos = pos->next) {
        auto* w = list_entry(pos, state_walk_cursor, all);
        if (w->state == XFRM_STATE_DEAD) continue;
        xfrm_state* x = container_of(w, xfrm_state, km);
        if (walk->proto && !xfrm_id_proto_match(x->id.proto, walk->proto)) continue;
        if (!filter_match(x, walk->filter)) continue;
        // Runs with state_lock held, so func must neither sleep nor call the functions here that
        // take that lock.
        err = func(x, walk->seq, data);
        if (err) {
            // Parks the cursor just before the state that func turned down, so the next call
            // starts with that state and the same seq. Being a list member, the cursor keeps its
            // place while states come and go between calls.
            list_add_tail(&walk->all, &x->km.all);
            goto out;
        }
        walk->seq++;
    }
    // seq counts states accepted over all calls of the walk, so this reports that nothing matched
    // from start to end.
    if (walk->seq == 0) err = -ENOENT;
out:
    spin_unlock_bh(&nx->state_lock);
    return err;
}
EXPORT_SYMBOL(xfrm_state_walk);

void xfrm_state_walk_done(state_walk_cursor* walk, net* ns) {
    kfree(walk->filter);
    walk->filter = nullptr;
    // The cursor is still linked if the walk was given up early; leaving it there would keep a
    // pointer to the caller's memory in state_all.
    if (list_empty(&walk->all)) return;
    net_xfrm* nx = xfrm_net(ns);
    spin_lock_bh(&nx->state_lock);
    list_del_init(&walk->all);
    spin_unlock_bh(&nx->state_lock);
}
EXPORT_SYMBOL(xfrm_state_walk_done);

// ---- Namespace set-up ----

int xfrm_state_init(net* ns) {
    net_xfrm* nx = xfrm_net(ns);
    INIT_LIST_HEAD(&nx->state_all);
    unsigned sz = 8 * sizeof(hash_list_head);
    nx->state_bydst = xfrm_hash_alloc(sz);
    nx->state_bysrc = xfrm_hash_alloc(sz);
    nx->state_byspi = xfrm_hash_alloc(sz);
    if (!nx->state_bydst || !nx->state_bysrc || !nx->state_byspi) {
        xfrm_hash_free(nx->state_bydst, sz);
        xfrm_hash_free(nx->state_bysrc, sz);
        xfrm_hash_free(nx->state_byspi, sz);
        return -ENOMEM;
    }
    // The mask for 8 buckets. Masking works as a bucket index because the size is a power of two,
    // and doubling in xfrm_hash_resize keeps it so.
    nx->state_hmask = 7;
    nx->state_num = 0;
    INIT_WORK(&nx->state_hash_work, xfrm_hash_resize);
    INIT_WORK(&xfrm_state_gc_work, xfrm_state_gc_task);
    spin_lock_init(&nx->state_lock);
    return 0;
}

void xfrm_state_fini(net* ns) {
    net_xfrm* nx = xfrm_net(ns);
    // The order matters: a pending resize must be done with the tables first, the flush then
    // queues the deleted states, and the second flush_work waits until they are torn down. After
    // that the tables can be checked and freed.
    flush_work(&nx->state_hash_work);
    (void)xfrm_state_flush(ns, IPSEC_PROTO_ANY, false);
    flush_work(&xfrm_state_gc_work);
    WARN_ON(!list_empty(&nx->state_all));
    const hash_list_head* tables[] = {nx->state_bydst, nx->state_bysrc, nx->state_byspi};
    for (const hash_list_head* table : tables) WARN_ON(!xfrm_hash_empty(table, nx->state_hmask));
    // Worked out from the current mask, since resizes may have replaced the first arrays with
    // larger ones.
    unsigned sz = (nx->state_hmask + 1) * sizeof(hash_list_head);
    xfrm_hash_free(nx->state_byspi, sz);
    xfrm_hash_free(nx->state_bysrc, sz);
    xfrm_hash_free(nx->state_bydst, sz);
}
