// Packet socket fanout: groups of sockets that share one receive hook, each
// frame handed to one member chosen by the group's mode.
#include <net/flow_keys.h>
#include <net/ip.h>
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mutex.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

#include "packet_internal.h"

namespace {

constexpr u32 PACKET_FANOUT_MAX = 256;
constexpr u8 FANOUT_FLAG_ROLLOVER = 0x10;
constexpr u8 FANOUT_FLAG_DEFRAG = 0x80;
constexpr u16 IP_MF = 0x2000, IP_OFFSET = 0x1fff;

}  // namespace

struct fanout_group {
    u32 num_members;  // entries 0 .. num_members - 1 of arr are valid
    u16 id;
    u8 type;
    u8 flags;
    atomic_t rr_cur;
    list_link list;  // on fanout_list
    struct sock* arr[PACKET_FANOUT_MAX];
    s32 rollover_cur[PACKET_FANOUT_MAX];
    spinlock lock;  // guards: arr and num_members against each other's changes
    atomic_t sk_ref;  // sockets that joined
    alignas(64) packet_type prot_hook;
};

constinit DEFINE_MUTEX(fanout_mutex);  // guards: fanout_list, joining and leaving
EXPORT_SYMBOL(fanout_mutex);

namespace {

constinit LIST_HEAD(fanout_list);

u32 read_members(const fanout_group* f) { return __atomic_load_n(&f->num_members, __ATOMIC_ACQUIRE); }

u32 demux_lb(fanout_group* f, u32 num) {
    for (;;) {
        const int cur = atomic_read(&f->rr_cur);
        const u32 pick = static_cast<u32>(cur) < num ? static_cast<u32>(cur) : 0;
        const int next = pick + 1 < num ? static_cast<int>(pick + 1) : 0;
        if (atomic_cmpxchg(&f->rr_cur, cur, next) == cur) return pick;
    }
}

u32 fanout_demux_rollover(fanout_group* f, const skbuff* skb, u32 idx, u32 skip, u32 num) {
    s32 cur = __atomic_load_n(&f->rollover_cur[idx], __ATOMIC_RELAXED);
    const u32 start = static_cast<u32>(cur) < num ? static_cast<u32>(cur) : num - 1;
    u32 i = start;
    do {
        struct sock* sk = __atomic_load_n(&f->arr[i], __ATOMIC_RELAXED);
        if (i != skip && packet_rcv_has_room(pkt_sk(sk), skb)) {
            if (i != start) __atomic_store_n(&f->rollover_cur[idx], static_cast<s32>(i), __ATOMIC_RELAXED);
            return i;
        }
        if (++i == num) i = 0;
    } while (i != start);
    return idx;
}

// An IPv4 fragment goes to reassembly; true when it was kept there.
bool fanout_defrag(skbuff*& skb) {
    skb = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
    return !skb;
}

// A member's own frames leaving are not handed back to the group: the
// device layer asks this before it offers them.
bool match_fanout_group(packet_type* pt, struct sock* sk) {
    return sk && sk->sk_family == AF_PACKET && pkt_sk(sk)->fanout == pt->af_packet_priv;
}

int packet_rcv_fanout(skbuff* skb, net_device* dev, packet_type* pt, net_device* orig_dev) {
    auto* f = static_cast<fanout_group*>(pt->af_packet_priv);
    const u32 num = read_members(f);
    if (!num) {
        kfree_skb(skb);
        return 0;
    }
    if ((f->flags & FANOUT_FLAG_DEFRAG) && fanout_defrag(skb)) return 0;
    u32 idx;
    switch (f->type) {
    case PACKET_FANOUT_LB: idx = demux_lb(f, num); break;
    case PACKET_FANOUT_CPU: idx = smp_processor_id() % num; break;
    case PACKET_FANOUT_ROLLOVER: idx = fanout_demux_rollover(f, skb, 0, ~0u, num); break;
    case PACKET_FANOUT_RND: idx = static_cast<u32>((static_cast<u64>(prandom_u32()) * num) >> 32); break;
    case PACKET_FANOUT_QM: idx = skb->tx_queue % num; break;
    // The stack's flow hash: both directions of a flow give the same one.
    default: idx = static_cast<u32>((static_cast<u64>(skb_get_hash(skb)) * num) >> 32); break;
    }
    if ((f->flags & FANOUT_FLAG_ROLLOVER) && !packet_rcv_has_room(pkt_sk(f->arr[idx]), skb))
        idx = fanout_demux_rollover(f, skb, idx, idx, num);
    pkt_sock* po = pkt_sk(__atomic_load_n(&f->arr[idx], __ATOMIC_RELAXED));
    return po->hook.func(skb, dev, &po->hook, orig_dev);
}

}  // namespace

// hook_lock held.
void __fanout_link(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    fanout_group* f = po->fanout;
    spin_lock(&f->lock);
    f->arr[f->num_members] = sk;
    smp_wmb();
    __atomic_store_n(&f->num_members, f->num_members + 1, __ATOMIC_RELEASE);
    spin_unlock(&f->lock);
}

// hook_lock held: the last member takes the leaving one's place.
void __fanout_unlink(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    fanout_group* f = po->fanout;
    spin_lock(&f->lock);
    for (u32 i = 0; i < f->num_members; i++) {
        if (f->arr[i] != sk) continue;
        f->arr[i] = f->arr[f->num_members - 1];
        __atomic_store_n(&f->num_members, f->num_members - 1, __ATOMIC_RELEASE);
        break;
    }
    spin_unlock(&f->lock);
}

int fanout_add(struct sock* sk, u16 id, u16 type_flags) {
    pkt_sock* po = pkt_sk(sk);
    const u8 type = static_cast<u8>(type_flags & 0xff);
    const u8 flags = static_cast<u8>(type_flags >> 8);
    if (type == PACKET_FANOUT_ROLLOVER && (flags & FANOUT_FLAG_ROLLOVER)) return -EINVAL;
    if (type > PACKET_FANOUT_QM) return -EINVAL;

    mutex_guard g(&fanout_mutex);
    // The hook is looked at and the socket linked under hook_lock, so
    // that a re-bind, a device event or a ring set-up cannot slip in
    // between: members are always sockets whose hook runs.
    spin_lock(&po->hook_lock);
    int err = 0;
    fanout_group* f = nullptr;
    fanout_group* fresh = nullptr;
    if (!test_bit(PKT_HOOK_RUNNING, &po->flags)) {
        err = -EINVAL;
        goto out;
    }
    if (po->fanout) {
        err = -EALREADY;
        goto out;
    }
    list_for_each_entry(f, &fanout_list, list) {
        if (f->id == id) break;
    }
    if (&f->list == &fanout_list) f = nullptr;
    if (f && f->flags != flags) {
        err = -EINVAL;
        goto out;
    }
    if (!f) {
        spin_unlock(&po->hook_lock);
        fresh = static_cast<fanout_group*>(kzalloc(sizeof(fanout_group), GFP_KERNEL));
        spin_lock(&po->hook_lock);
        if (!fresh) {
            err = -ENOMEM;
            goto out;
        }
        // The hook may have gone while the lock was let go.
        if (!test_bit(PKT_HOOK_RUNNING, &po->flags) || po->fanout) {
            err = !test_bit(PKT_HOOK_RUNNING, &po->flags) ? -EINVAL : -EALREADY;
            kfree(fresh);
            goto out;
        }
        f = fresh;
        f->id = id;
        f->type = type;
        f->flags = flags;
        atomic_set(&f->rr_cur, 0);
        spin_lock_init(&f->lock);
        atomic_set(&f->sk_ref, 0);
        f->prot_hook.type = po->hook.type;
        f->prot_hook.dev = po->hook.dev;
        if (f->prot_hook.dev) dev_hold(f->prot_hook.dev);
        f->prot_hook.func = packet_rcv_fanout;
        f->prot_hook.id_match = match_fanout_group;
        f->prot_hook.af_packet_priv = f;
        dev_add_pack(&f->prot_hook);
        list_add(&f->list, &fanout_list);
    }
    if (f->type != type || f->prot_hook.type != po->hook.type || f->prot_hook.dev != po->hook.dev) {
        err = -EINVAL;
    } else if (atomic_read(&f->sk_ref) < static_cast<int>(PACKET_FANOUT_MAX)) {
        __dev_remove_pack(&po->hook);
        po->fanout = f;
        atomic_inc(&f->sk_ref);
        __fanout_link(sk);
    } else {
        err = -ENOSPC;
    }
out:
    spin_unlock(&po->hook_lock);
    return err;
}

void fanout_release(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    mutex_lock(&fanout_mutex);
    fanout_group* f = po->fanout;
    if (!f) {
        mutex_unlock(&fanout_mutex);
        return;
    }
    spin_lock(&po->hook_lock);
    po->fanout = nullptr;
    spin_unlock(&po->hook_lock);
    if (atomic_dec_and_test(&f->sk_ref)) {
        list_del(&f->list);
        dev_remove_pack(&f->prot_hook);
        if (f->prot_hook.dev) dev_put(f->prot_hook.dev);
        kfree(f);
    }
    mutex_unlock(&fanout_mutex);
}

u32 fanout_value(pkt_sock* po) {
    mutex_guard g(&fanout_mutex);
    const fanout_group* f = po->fanout;
    return f ? f->id | static_cast<u32>(f->type) << 16 | static_cast<u32>(f->flags) << 24 : 0;
}
