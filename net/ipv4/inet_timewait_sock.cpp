// Time-wait socks: made from a closing full sock, put in its place in the
// tables, and ended by the death row: short lives (recycled connections,
// short FIN-WAIT-2 times) on a calendar of 128-jiffy slots, the minute of
// TIME-WAIT on a slow wheel of eight cells of 7.5 s, or at once by a reset
// or a connect that takes the four-tuple over.
//
// References: one for each table link (established chain, bind owners),
// one for the death row while scheduled, one for each lookup. The death
// row's lock is never held while a table lock is taken.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <ulvek/bug.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

constinit inet_timewait_death_row tcp_death_row{};

namespace {

constexpr int kNoQuota = 0x7fffffff;

inet_timewait_sock* first_on(list_link* list) {
    return list_empty(list) ? nullptr : container_of(list->next, inet_timewait_sock, death_link);
}

// Out of the tables: the links it loses give up their references (the
// caller keeps its own).
void __inet_twsk_kill(inet_timewait_sock* tw, inet_hashinfo* h) {
    spinlock* lock = inet_ehash_lockp(h, tw->sk_hash);
    spin_lock_bh(lock);
    int refs = inet_twsk_unhash(tw);
    spin_unlock_bh(lock);
    inet_bind_hashbucket* bhead = &h->bind_hash[inet_bhashfn(tw->sk_num, h->bind_hash_size)];
    spin_lock_bh(&bhead->lock);
    refs += inet_twsk_bind_unhash(tw, h);
    spin_unlock_bh(&bhead->lock);
    BUG_ON(refs >= atomic_read(&tw->sk_refcnt));
    atomic_sub(refs, &tw->sk_refcnt);
}

// Ends the socks of `list` whose turn came, the lock released around each
// kill; at most `quota` + 1 of them. The caller holds the row's lock. True
// when it stopped at the quota.
bool kill_list(inet_timewait_death_row* twdr, list_link* list, int quota, int* killed) {
    while (inet_timewait_sock* tw = first_on(list)) {
        list_del_init(&tw->death_link);
        spin_unlock(&twdr->row_lock);
        __inet_twsk_kill(tw, twdr->hashinfo);
        inet_twsk_put(tw);
        spin_lock(&twdr->row_lock);
        if (++*killed > quota) return true;
    }
    return false;
}

// One cell of the slow wheel; true when more than the quota was due.
bool inet_twdr_do_twkill_work(inet_timewait_death_row* twdr, int slot) {
    int killed = 0;
    const bool more = kill_list(twdr, &twdr->kill_cells[slot], INET_TWDR_TWKILL_QUOTA, &killed);
    twdr->tw_total -= killed;
    net_stats_add(NET_MIB_TW, static_cast<unsigned long>(killed));
    return more;
}

// The slow wheel turns every kill_period while socks are scheduled; a
// cell with more than the quota due goes to the work item, and the wheel
// waits for it there.
void inet_twdr_hangman(unsigned long data) {
    auto* twdr = reinterpret_cast<inet_timewait_death_row*>(data);
    spin_lock(&twdr->row_lock);
    if (twdr->tw_total) {
        bool rearm = true;
        if (inet_twdr_do_twkill_work(twdr, twdr->kill_slot)) {
            twdr->work_slots |= 1u << twdr->kill_slot;
            schedule_work(&twdr->kill_work);
        } else {
            rearm = twdr->tw_total != 0;
            twdr->kill_slot = (twdr->kill_slot + 1) & (INET_TWDR_TWKILL_SLOTS - 1);
        }
        if (rearm) mod_timer(&twdr->kill_timer, jiffies + twdr->kill_period);
    }
    spin_unlock(&twdr->row_lock);
}

void inet_twdr_twkill_work(work_item* work) {
    auto* twdr = container_of(work, inet_timewait_death_row, kill_work);
    spin_lock_bh(&twdr->row_lock);
    while (twdr->work_slots) {
        for (int i = 0; i < INET_TWDR_TWKILL_SLOTS; i++) {
            if (!(twdr->work_slots & (1u << i))) continue;
            while (inet_twdr_do_twkill_work(twdr, i)) {
                if (need_resched()) {
                    spin_unlock_bh(&twdr->row_lock);
                    cond_resched();
                    spin_lock_bh(&twdr->row_lock);
                }
            }
            twdr->work_slots &= ~(1u << i);
        }
    }
    spin_unlock_bh(&twdr->row_lock);
}

// The calendar: slots whose time came are emptied; it sleeps until the
// next slot that holds socks, or goes idle.
void inet_twdr_twcal_tick(unsigned long data) {
    auto* twdr = reinterpret_cast<inet_timewait_death_row*>(data);
    constexpr unsigned long kTick = 1ul << INET_TWDR_RECYCLE_TICK_LOG;
    int killed = 0;
    spin_lock(&twdr->row_lock);
    if (twdr->cal_hand >= 0) {
        const unsigned long now = jiffies;
        int slot = twdr->cal_hand;
        unsigned long j = twdr->cal_start;
        bool moved = false, armed = false;
        for (int n = 0; n < INET_TWDR_RECYCLE_SLOTS && !armed; n++, j += kTick) {
            if (time_before_eq(j, now)) {
                kill_list(twdr, &twdr->cal_slots[slot], kNoQuota, &killed);
            } else {
                if (!moved) {
                    twdr->cal_hand = slot;
                    twdr->cal_start = j;
                    moved = true;
                }
                if (!list_empty(&twdr->cal_slots[slot])) {
                    mod_timer(&twdr->cal_timer, j);
                    armed = true;
                }
            }
            slot = (slot + 1) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        if (!armed) twdr->cal_hand = -1;
    }
    twdr->tw_total -= killed;
    if (!twdr->tw_total) del_timer(&twdr->kill_timer);
    net_stats_add(NET_MIB_TWKILLED, static_cast<unsigned long>(killed));
    spin_unlock(&twdr->row_lock);
}

}  // namespace

void inet_twdr_init(inet_timewait_death_row* twdr, inet_hashinfo* h) {
    twdr->hashinfo = h;
    twdr->cal_hand = -1;
    for (list_link& l : twdr->cal_slots) INIT_LIST_HEAD(&l);
    for (list_link& l : twdr->kill_cells) INIT_LIST_HEAD(&l);
    spin_lock_init(&twdr->row_lock);
    twdr->kill_period = TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS;
    setup_timer(&twdr->cal_timer, inet_twdr_twcal_tick, reinterpret_cast<unsigned long>(twdr));
    setup_timer(&twdr->kill_timer, inet_twdr_hangman, reinterpret_cast<unsigned long>(twdr));
    INIT_WORK(&twdr->kill_work, inet_twdr_twkill_work);
}

inet_timewait_sock* inet_twsk_alloc(const struct sock* sk, int state) {
    const timewait_sock_ops* ops = sk->sk_prot->twsk_prot;
    auto* tw = static_cast<inet_timewait_sock*>(kmem_cache_alloc(ops->twsk_slab, GFP_ATOMIC));
    if (!tw) return nullptr;
    // The cache is type-stable: a lookup that walked onto the object before
    // it was freed may still follow its link's first word.
    auto* keep = tw->sk_nulls_node.next;
    memset(tw, 0, ops->twsk_obj_size);
    tw->sk_nulls_node.next = keep;
    const inet_sock* inet = inet_sk(sk);
    tw->sk_daddr = sk->sk_daddr;
    tw->sk_rcv_saddr = sk->sk_rcv_saddr;
    tw->sk_hash = sk->sk_hash;
    tw->sk_dport = sk->sk_dport;
    tw->sk_num = sk->sk_num;
    tw->sk_family = sk->sk_family;
    tw->sk_state = TCP_TIME_WAIT;
    tw->sk_reuse = sk->sk_reuse;
    tw->sk_bound_dev_if = sk->sk_bound_dev_if;
    tw->sk_prot = sk->sk_prot;
    memcpy(tw->sk_v6_daddr, sk->sk_v6_daddr, sizeof(tw->sk_v6_daddr));
    memcpy(tw->sk_v6_rcv_saddr, sk->sk_v6_rcv_saddr, sizeof(tw->sk_v6_rcv_saddr));
    tw->sk_tx_queue_mapping = -1;
    // The connection keeps its identity for diagnostics.
    tw->sk_cookie = sk->sk_cookie;
    tw->final_state = static_cast<u8>(state);
    tw->tw_sport = inet->inet_sport;
    tw->tw_was_transparent = inet->transparent;
    tw->tw_tos_value = inet->tos;
    INIT_LIST_HEAD(&tw->death_link);
    atomic_set(&tw->sk_refcnt, 0);
    // The protocol's code answers for it and its cache holds it: a module
    // protocol stays while it lives (the closing socket holds the module).
    __module_get(static_cast<module*>(sk->sk_prot->owner));
    return tw;
}

void __inet_twsk_hashdance(inet_timewait_sock* tw, struct sock* sk, inet_hashinfo* h) {
    int refs = 2;  // the established chain's and the caller's
    inet_bind_hashbucket* bhead = &h->bind_hash[inet_bhashfn(sk->sk_num, h->bind_hash_size)];
    spin_lock_bh(&bhead->lock);
    tw->bind_owner = inet_csk(sk)->bind_bucket;
    if (!WARN_ON(!tw->bind_owner)) {
        hlist_add_head(&tw->sk_bind_node, &tw->bind_owner->owners);
        refs++;
    }
    spin_unlock_bh(&bhead->lock);
    spinlock* lock = inet_ehash_lockp(h, sk->sk_hash);
    spin_lock_bh(lock);
    atomic_set(&tw->sk_refcnt, refs);
    // In before the full sock is out, so that no segment finds neither.
    hlist_nulls_add_head_rcu(&tw->sk_nulls_node, &h->established_hash[sk->sk_hash & h->established_mask].chain);
    if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
        sock_prot_inuse_add(sk->sk_prot, -1);
    }
    spin_unlock_bh(lock);
}

int inet_twsk_unhash(inet_timewait_sock* tw) {
    if (hlist_nulls_unhashed(&tw->sk_nulls_node)) return 0;
    hlist_nulls_del_init_rcu(&tw->sk_nulls_node);
    return 1;
}

int inet_twsk_bind_unhash(inet_timewait_sock* tw, inet_hashinfo* h) {
    inet_bind_bucket* tb = tw->bind_owner;
    if (!tb) return 0;
    __hlist_del(&tw->sk_bind_node);
    tw->sk_bind_node.pprev = nullptr;
    tw->bind_owner = nullptr;
    inet_bind_bucket_destroy(h, tb);
    return 1;
}

void inet_twsk_put(inet_timewait_sock* tw) {
    if (atomic_dec_and_test(&tw->sk_refcnt)) inet_twsk_free(tw);
}

void inet_twsk_free(inet_timewait_sock* tw) {
    module* owner = static_cast<module*>(tw->sk_prot->owner);
    const timewait_sock_ops* ops = tw->sk_prot->twsk_prot;
    if (ops->twsk_destructor) ops->twsk_destructor(tw_as_sock(tw));
    kmem_cache_free(ops->twsk_slab, tw);
    module_put(owner);
}

void inet_twsk_schedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr, unsigned long timeo,
                        unsigned long timewait_len) {
    constexpr unsigned long kTick = 1ul << INET_TWDR_RECYCLE_TICK_LOG;
    unsigned long slot = (timeo + kTick - 1) >> INET_TWDR_RECYCLE_TICK_LOG;
    list_link* list;
    spin_lock_bh(&twdr->row_lock);
    if (!list_empty(&tw->death_link)) {
        list_del_init(&tw->death_link);
        twdr->tw_total--;
    } else {
        atomic_inc(&tw->sk_refcnt);
    }
    if (slot >= INET_TWDR_RECYCLE_SLOTS) {
        if (timeo >= timewait_len) {
            slot = INET_TWDR_TWKILL_SLOTS - 1;
        } else {
            slot = (timeo + twdr->kill_period - 1) / twdr->kill_period;
            if (slot >= INET_TWDR_TWKILL_SLOTS) slot = INET_TWDR_TWKILL_SLOTS - 1;
        }
        tw->death_stamp = jiffies + timeo;
        list = &twdr->kill_cells[(twdr->kill_slot + slot) & (INET_TWDR_TWKILL_SLOTS - 1)];
    } else {
        const unsigned long due = jiffies + slot * kTick;
        tw->death_stamp = due;
        if (twdr->cal_hand < 0) {
            twdr->cal_hand = 0;
            twdr->cal_start = jiffies;
            mod_timer(&twdr->cal_timer, due);
        } else {
            if (time_after(twdr->cal_timer.expiry, due) || !timer_pending(&twdr->cal_timer))
                mod_timer(&twdr->cal_timer, due);
            slot = (twdr->cal_hand + slot) & (INET_TWDR_RECYCLE_SLOTS - 1);
        }
        list = &twdr->cal_slots[slot];
    }
    list_add(&tw->death_link, list);
    if (twdr->tw_total++ == 0) mod_timer(&twdr->kill_timer, jiffies + twdr->kill_period);
    spin_unlock_bh(&twdr->row_lock);
}

void inet_twsk_deschedule(inet_timewait_sock* tw, inet_timewait_death_row* twdr) {
    spin_lock_bh(&twdr->row_lock);
    if (!list_empty(&tw->death_link)) {
        list_del_init(&tw->death_link);
        inet_twsk_put(tw);  // the row's; the tables' are still held
        if (--twdr->tw_total == 0) del_timer(&twdr->kill_timer);
    }
    spin_unlock_bh(&twdr->row_lock);
    __inet_twsk_kill(tw, twdr->hashinfo);
}
