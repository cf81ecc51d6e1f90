// The UDP and UDP-Lite socket tables: binding to a given or a free port
// under the reuse rules, moving a socket in the secondary hash when its
// address changes, the scored lookup of the receiving socket with port-reuse
// selection, and /proc/net/udp and /proc/net/udplite.
//
// Lookups and early demultiplexing take no lock: they walk the chains under
// RCU and take a reference only while the socket's count is not zero, then
// test the match again, since the sock cache is type-stable and a socket
// met in a walk may be freed and reused meanwhile; a walk that ends on
// another slot's marker starts over. Writers hold the slot locks.
#include <net/igmp.h>
#include <net/inet_ports.h>
#include <net/net_namespace.h>
#include <net/sock_reuseport.h>
#include <net/udp.h>
#include "ip_seq_walk.h"
#include "ipv4_internal.h"
#include <ulvek/bug.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <asm/bitops.h>
#include <ulvek/bitmap.h>
#include <ulvek/kernel.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/random.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

struct udp_table udp_table;
struct udp_table udplite_table;

namespace {

constexpr unsigned UDP_HTABLE_SIZE_MIN = 256;
constexpr unsigned UDP_HTABLE_SIZE_MAX = 65536;
constexpr int UDP_LONG_CHAIN = 10;  // past this the secondary hash is looked at
unsigned long uhash_entries;

u32 udp_ehash_secret;

u32 udp_ehashfn(u32 laddr, u16 lport, u32 faddr, u16 fport) {
    return jhash_3words(laddr, faddr, (static_cast<u32>(lport) << 16) | fport, ip_seed_once(&udp_ehash_secret));
}

// Whether `sk2` keeps `sk` from binding its port.
bool udp_conflict(const struct sock* sk, const struct sock* sk2, unsigned num,
                  bool (*saddr_comp)(const struct sock*, const struct sock*)) {
    return sk2 != sk && sk2->sk_num == num && !(sk_reuseaddr(sk) && sk_reuseaddr(sk2)) &&
           (!sk2->sk_bound_dev_if || !sk->sk_bound_dev_if || sk2->sk_bound_dev_if == sk->sk_bound_dev_if) &&
           !(sk_reuseport(sk) && sk_reuseport(sk2) && sock_i_uid(const_cast<struct sock*>(sk2)) ==
                                                          sock_i_uid(const_cast<struct sock*>(sk))) &&
           saddr_comp(sk, sk2);
}

// Scans a primary slot; with a bitmap, marks every conflicting port of the
// slot instead of stopping at the first.
bool udp_lib_lport_inuse(udp_slot* slot, unsigned num, const struct sock* sk, unsigned long* bitmap,
                         unsigned log, bool (*saddr_comp)(const struct sock*, const struct sock*)) {
    for (hlist_nulls_node* n = slot->chain.first; !is_a_nulls(n); n = n->next) {
        const struct sock* sk2 = hlist_nulls_entry(n, struct sock, sk_nulls_node);
        if (bitmap) {
            if (udp_conflict(sk, sk2, sk2->sk_num, saddr_comp)) set_bit(sk2->sk_num >> log, bitmap);
        } else if (udp_conflict(sk, sk2, num, saddr_comp)) {
            return true;
        }
    }
    return false;
}

// The same over a secondary slot, under its lock.
bool udp_lib_lport_inuse2(udp_slot* slot2, unsigned num, const struct sock* sk,
                          bool (*saddr_comp)(const struct sock*, const struct sock*)) {
    bool found = false;
    spin_lock(&slot2->lock);
    for (hlist_nulls_node* n = slot2->chain.first; !is_a_nulls(n) && !found; n = n->next) {
        const struct sock* sk2 = hlist_nulls_entry(n, struct sock, addr_port_link);
        found = udp_conflict(sk, sk2, num, saddr_comp);
    }
    spin_unlock(&slot2->lock);
    return found;
}

struct udp_table* udp_table_of(struct sock* sk) {
    return sk->sk_prot == &udplite_prot ? &udplite_table : &udp_table;
}

}  // namespace

u32 udp4_addr_hash(u32 addr) { return jhash_final(addr + 0xdeadbeef, 0xdeadbeef, 0); }

bool ipv4_rcv_saddr_equal(const struct sock* sk1, const struct sock* sk2) {
    if (sk2->sk_family != AF_INET) return false;  // this family has no IPv6-only socks
    u32 a1 = sk1->sk_rcv_saddr, a2 = sk2->sk_rcv_saddr;
    return !a1 || !a2 || a1 == a2;
}

int udp_lib_get_port(struct sock* sk, unsigned short snum, bool (*saddr_comp)(const struct sock*, const struct sock*),
                     unsigned hash2_nulladdr) {
    struct udp_table* table = udp_table_of(sk);
    udp_slot* slot;
    if (!snum) {
        int low, high;
        inet_get_local_port_range(&init_net, &low, &high);
        unsigned remaining = static_cast<unsigned>(high - low) + 1;
        u32 rand = prandom_u32();
        u16 first = static_cast<u16>(((static_cast<u64>(remaining) * rand) >> 32) + static_cast<unsigned>(low));
        u16 step = static_cast<u16>((rand | 1) * (table->slot_mask + 1));
        u16 last = static_cast<u16>(first + table->slot_mask + 1);
        unsigned long bitmap[UDP_HTABLE_SIZE_MIN / BITS_PER_LONG];
        bool found = false;
        do {
            slot = udp_primary_slot(table, first);
            memset(bitmap, 0, sizeof(bitmap));
            spin_lock_bh(&slot->lock);
            udp_lib_lport_inuse(slot, first, sk, bitmap, table->slot_log, saddr_comp);
            u16 candidate = first;
            // Stepping by an odd multiple of the slot count visits every
            // port of this slot once.
            do {
                if (low <= candidate && candidate <= high && !test_bit(candidate >> table->slot_log, bitmap) &&
                    !inet_is_local_reserved_port(&init_net, candidate)) {
                    snum = candidate;
                    found = true;
                    break;
                }
                candidate = static_cast<u16>(candidate + step);
            } while (candidate != first);
            if (found) break;
            spin_unlock_bh(&slot->lock);
        } while (++first != last);
        if (!found) return 1;
    } else {
        slot = udp_primary_slot(table, snum);
        spin_lock_bh(&slot->lock);
        bool inuse;
        if (slot->count > UDP_LONG_CHAIN) {
            unsigned hash2 = sk->addr_port_hash ^ snum;
            udp_slot* slot2 = udp_secondary_slot(table, hash2);
            if (slot->count < slot2->count) {
                inuse = udp_lib_lport_inuse(slot, snum, sk, nullptr, 0, saddr_comp);
            } else {
                inuse = udp_lib_lport_inuse2(slot2, snum, sk, saddr_comp);
                if (!inuse && (hash2_nulladdr & table->slot_mask) != (hash2 & table->slot_mask))
                    inuse = udp_lib_lport_inuse2(udp_secondary_slot(table, hash2_nulladdr), snum, sk, saddr_comp);
            }
        } else {
            inuse = udp_lib_lport_inuse(slot, snum, sk, nullptr, 0, saddr_comp);
        }
        if (inuse) {
            spin_unlock_bh(&slot->lock);
            return 1;
        }
    }
    // Taken: the slot's lock is held.
    sk->sk_num = snum;
    sk->port_hash = snum;
    sk->addr_port_hash ^= snum;
    if (hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        sock_hold(sk);
        hlist_nulls_add_head_rcu(&sk->sk_nulls_node, &slot->chain);
        slot->count++;
        sock_prot_inuse_add(sk->sk_prot, 1);
        udp_slot* slot2 = udp_secondary_slot(table, sk->addr_port_hash);
        spin_lock(&slot2->lock);
        hlist_nulls_add_head_rcu(&sk->addr_port_link, &slot2->chain);
        slot2->count++;
        spin_unlock(&slot2->lock);
    }
    spin_unlock_bh(&slot->lock);
    return 0;
}

int udp_v4_get_port(struct sock* sk, unsigned short snum) {
    unsigned hash2_nulladdr = udp4_addr_hash(0) ^ snum;
    // The address part now; get_port mixes the port in when it has one.
    sk->addr_port_hash = static_cast<u16>(udp4_addr_hash(sk->sk_rcv_saddr));
    return udp_lib_get_port(sk, snum, ipv4_rcv_saddr_equal, hash2_nulladdr);
}

void udp_lib_unhash(struct sock* sk) {
    if (hlist_nulls_unhashed(&sk->sk_nulls_node)) return;
    struct udp_table* table = udp_table_of(sk);
    udp_slot* slot = udp_primary_slot(table, sk->sk_num);
    udp_slot* slot2 = udp_secondary_slot(table, sk->addr_port_hash);
    bool dropped = false;
    spin_lock_bh(&slot->lock);
    if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        hlist_nulls_del_init_rcu(&sk->sk_nulls_node);
        dropped = true;
        slot->count--;
        sk->sk_num = 0;
        inet_sk(sk)->inet_sport = 0;
        sock_prot_inuse_add(sk->sk_prot, -1);
        spin_lock(&slot2->lock);
        hlist_nulls_del_init_rcu(&sk->addr_port_link);
        slot2->count--;
        spin_unlock(&slot2->lock);
    }
    spin_unlock_bh(&slot->lock);
    // The table's reference; the caller still holds its own.
    if (dropped) WARN_ON(atomic_dec_return(&sk->sk_refcnt) <= 0);
}

void udp_lib_rehash(struct sock* sk, u16 newhash) {
    if (hlist_nulls_unhashed(&sk->sk_nulls_node)) return;
    struct udp_table* table = udp_table_of(sk);
    u16 oldhash = sk->addr_port_hash;
    udp_slot* slot = udp_primary_slot(table, sk->sk_num);
    spin_lock_bh(&slot->lock);
    sk->addr_port_hash = newhash;
    udp_slot* slot2 = udp_secondary_slot(table, oldhash);
    udp_slot* nslot2 = udp_secondary_slot(table, newhash);
    if (slot2 != nslot2 && !hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        spin_lock(&slot2->lock);
        hlist_nulls_del_init_rcu(&sk->addr_port_link);
        slot2->count--;
        spin_unlock(&slot2->lock);
        spin_lock(&nslot2->lock);
        hlist_nulls_add_head_rcu(&sk->addr_port_link, &nslot2->chain);
        nslot2->count++;
        spin_unlock(&nslot2->lock);
    }
    spin_unlock_bh(&slot->lock);
}

void udp_v4_rehash(struct sock* sk) {
    udp_lib_rehash(sk, static_cast<u16>(udp4_addr_hash(sk->sk_rcv_saddr) ^ sk->sk_num));
}

void udp_lib_hash(struct sock*) { BUG(); }  // sockets enter the tables only through get_port

namespace {

// -1 when the socket does not take this datagram; otherwise the better the
// match, the higher (at most 18).
int compute_score(const struct sock* sk, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif) {
    if (sk->port_hash != hnum || sk->sk_num != hnum) return -1;
    int score = sk->sk_family == AF_INET ? 2 : 1;
    if (sk->sk_rcv_saddr) {
        if (sk->sk_rcv_saddr != daddr) return -1;
        score += 4;
    }
    if (sk->sk_daddr) {
        if (sk->sk_daddr != saddr) return -1;
        score += 4;
    }
    if (sk->sk_dport) {
        if (sk->sk_dport != sport) return -1;
        score += 4;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif) return -1;
        score += 4;
    }
    return score;
}

int chain_score(const struct sock* sk, bool secondary, u32 want_addr, u32 saddr, u16 sport, u32 daddr, u16 hnum,
                int dif) {
    if (secondary && sk->sk_rcv_saddr != want_addr) return -1;
    return compute_score(sk, saddr, sport, daddr, hnum, dif);
}

// The best socket of a chain, referenced, port-reuse ties broken by the
// four-tuple's hash. `secondary` walks the address chain, where the
// receive address must be `want_addr` exactly. `nulls` is the slot's
// index, which its chain's end marker carries. Runs under RCU.
struct sock* udp_best_in_chain(udp_slot* slot, unsigned long nulls, bool secondary, u32 want_addr, u32 saddr,
                               u16 sport, u32 daddr, u16 hnum, int dif) {
    for (;;) {
        reuseport_choice choice;
        for (hlist_nulls_node* n = read_once(slot->chain.first);; n = read_once(n->next)) {
            if (is_a_nulls(n)) {
                if (get_nulls_value(n) != nulls) goto again;
                break;
            }
            struct sock* sk = secondary ? hlist_nulls_entry(n, struct sock, addr_port_link)
                                        : hlist_nulls_entry(n, struct sock, sk_nulls_node);
            choice.offer(sk, chain_score(sk, secondary, want_addr, saddr, sport, daddr, hnum, dif),
                         [&] { return udp_ehashfn(daddr, hnum, saddr, ntohs(sport)); });
        }
        {
            struct sock* result = choice.result;
            if (!result) return nullptr;
            // A count at zero: the table's own reference is gone, so the
            // socket has left the chain and a new walk finds the next best
            // (answering "no port" would be wrong while another socket
            // takes the datagram).
            if (sock_hold_unless_zero(result)) {
                if (chain_score(result, secondary, want_addr, saddr, sport, daddr, hnum, dif) >= choice.best)
                    return result;
                // Freed and reused for another socket under us.
                sock_put(result);
            }
        }
    again:;
    }
}

struct sock* udp4_lib_lookup2(struct udp_table* table, u32 want_addr, u32 saddr, u16 sport, u32 daddr, u16 hnum,
                              int dif, bool* primary_shorter) {
    unsigned hash2 = udp4_addr_hash(want_addr) ^ hnum;
    udp_slot* slot2 = udp_secondary_slot(table, hash2);
    udp_slot* slot = udp_primary_slot(table, hnum);
    if (read_once(slot->count) < read_once(slot2->count)) {
        *primary_shorter = true;
        return nullptr;
    }
    return udp_best_in_chain(slot2, hash2 & table->slot_mask, true, want_addr, saddr, sport, daddr, hnum, dif);
}

}  // namespace

struct sock* __udp4_lib_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, struct udp_table* table) {
    u16 hnum = ntohs(dport);
    udp_slot* slot = udp_primary_slot(table, hnum);
    struct sock* sk;
    rcu_read_lock();
    if (read_once(slot->count) > UDP_LONG_CHAIN) {
        bool primary_shorter = false;
        sk = udp4_lib_lookup2(table, daddr, saddr, sport, daddr, hnum, dif, &primary_shorter);
        if (!sk && !primary_shorter)
            sk = udp4_lib_lookup2(table, 0, saddr, sport, daddr, hnum, dif, &primary_shorter);
        if (!primary_shorter) goto out;
        if (sk) sock_put(sk);
    }
    sk = udp_best_in_chain(slot, hnum & table->slot_mask, false, 0, saddr, sport, daddr, hnum, dif);
out:
    rcu_read_unlock();
    return sk;
}

EXPORT_SYMBOL(__udp4_lib_lookup);

struct sock* udp4_lib_lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, int dif) {
    return __udp4_lib_lookup(saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL(udp4_lib_lookup);

bool __udp_is_mcast_sock(const struct sock* sk, u16 loc_port, u32 loc_addr, u16 rmt_port, u32 rmt_addr, int dif) {
    u16 hnum = ntohs(loc_port);
    if (sk->sk_num != hnum || (sk->sk_daddr && sk->sk_daddr != rmt_addr) ||
        (sk->sk_dport && sk->sk_dport != rmt_port) || (sk->sk_rcv_saddr && sk->sk_rcv_saddr != loc_addr) ||
        (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
        return false;
    return ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif);
}

// ---- Early demultiplexing ----

namespace {

// The only socket of a short port chain that takes this broadcast or
// multicast datagram; none when two do or the chain is long.
struct sock* udp_mcast_only_sock(struct udp_table* table, u16 loc_port, u32 loc_addr, u16 rmt_port, u32 rmt_addr, int dif) {
    udp_slot* slot = udp_primary_slot(table, ntohs(loc_port));
    if (read_once(slot->count) > UDP_LONG_CHAIN) return nullptr;
    const unsigned long nulls = ntohs(loc_port) & table->slot_mask;
    struct sock* result;
    int count;
    hlist_nulls_node* n;
    rcu_read_lock();
begin:
    result = nullptr;
    count = 0;
    for (n = read_once(slot->chain.first); !is_a_nulls(n) && count < 2; n = read_once(n->next)) {
        struct sock* sk = hlist_nulls_entry(n, struct sock, sk_nulls_node);
        if (__udp_is_mcast_sock(sk, loc_port, loc_addr, rmt_port, rmt_addr, dif)) {
            result = sk;
            count++;
        }
    }
    if (is_a_nulls(n) && get_nulls_value(n) != nulls) goto begin;
    if (count != 1 || !sock_hold_unless_zero(result)) {
        result = nullptr;
    } else if (!__udp_is_mcast_sock(result, loc_port, loc_addr, rmt_port, rmt_addr, dif)) {
        sock_put(result);
        result = nullptr;
    }
    rcu_read_unlock();
    return result;
}

// A connected socket whose four-tuple is the datagram's: looked for only
// at the head of its address chain.
struct sock* udp_connected_sock(struct udp_table* table, u16 loc_port, u32 loc_addr, u16 rmt_port, u32 rmt_addr, int dif) {
    const u16 hnum = ntohs(loc_port);
    udp_slot* slot2 = udp_secondary_slot(table, udp4_addr_hash(loc_addr) ^ hnum);
    if (!read_once(slot2->count)) return nullptr;  // wildcard-bound servers: nobody there
    auto match = [&](const struct sock* sk) {
        return sk->sk_num == hnum && sk->sk_rcv_saddr == loc_addr && sk->sk_daddr == rmt_addr &&
               sk->sk_dport == rmt_port && (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
    };
    struct sock* result = nullptr;
    rcu_read_lock();
    hlist_nulls_node* n = read_once(slot2->chain.first);
    if (!is_a_nulls(n)) {
        struct sock* sk = hlist_nulls_entry(n, struct sock, addr_port_link);
        if (match(sk) && sock_hold_unless_zero(sk)) {
            if (match(sk))
                result = sk;
            else
                sock_put(sk);
        }
    }
    rcu_read_unlock();
    return result;
}

}  // namespace

void udp_v4_early_demux(skbuff* skb) {
    if (skb_headlen(skb) < ip_hdrlen(skb) + sizeof(udphdr)) return;
    const iphdr* iph = ip_hdr(skb);
    const auto* uh = reinterpret_cast<const udphdr*>(skb_transport_header(skb));
    const int dif = skb->in_ifindex;
    struct sock* sk;
    if (skb->rx_kind == PACKET_BROADCAST || skb->rx_kind == PACKET_MULTICAST)
        sk = udp_mcast_only_sock(&udp_table, uh->dest, iph->daddr, uh->source, iph->saddr, dif);
    else if (skb->rx_kind == PACKET_HOST)
        sk = udp_connected_sock(&udp_table, uh->dest, iph->daddr, uh->source, iph->saddr, dif);
    else
        return;
    if (!sk) return;
    skb->owner = sk;
    skb->release_fn = sock_edemux;
    inet_sk_rx_dst_attach(sk, skb, dif);
}

// ---- Sizing and start-up ----

namespace {

int __init set_uhash_entries(char* str) {
    if (!str) return 0;
    char* end;
    unsigned long v = simple_strtoul(str, &end, 0);
    if (end == str) return 0;
    uhash_entries = v;
    if (uhash_entries && uhash_entries < UDP_HTABLE_SIZE_MIN) uhash_entries = UDP_HTABLE_SIZE_MIN;
    return 1;
}
__setup("uhash_entries=", set_uhash_entries);

}  // namespace

void __init udp_table_init(struct udp_table* table, const char* name) {
    unsigned long slots = uhash_entries;
    if (!slots) {
        // One slot per 2 MiB of memory.
        slots = (totalram_pages << PAGE_SHIFT) >> 21;
    }
    if (slots < UDP_HTABLE_SIZE_MIN) slots = UDP_HTABLE_SIZE_MIN;
    if (slots > UDP_HTABLE_SIZE_MAX) slots = UDP_HTABLE_SIZE_MAX;
    slots = 1ul << ilog2(static_cast<u32>(slots));
    unsigned long bytes = 2 * slots * sizeof(udp_slot);
    auto* mem = static_cast<udp_slot*>(vmalloc(bytes));
    if (!mem) panic("%s: hash table allocation failed\n", name);
    unsigned log = ilog2(static_cast<u32>(slots));
    unsigned order = 0;
    while ((PAGE_SIZE << order) < bytes) order++;
    pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", name, static_cast<long>(slots),
            static_cast<int>(order), bytes);
    table->port_slots = mem;
    table->addr_port_slots = mem + slots;
    table->slot_mask = static_cast<u32>(slots - 1);
    table->slot_log = log;
    for (unsigned long i = 0; i < 2 * slots; i++) {
        INIT_HLIST_NULLS_HEAD(&mem[i].chain, i & (slots - 1));
        mem[i].count = 0;
        mem[i].lock = SPINLOCK_UNLOCKED;
    }
}

// ---- /proc/net/udp and /proc/net/udplite ----

namespace {

// The file is walked a primary slot at a time under that slot's lock, and
// a read that goes on where the last one stopped resumes at the remembered
// slot and offset: the file holds no copy of the table.
constexpr int UDP_ITER_NONE = 65536;  // past every slot

struct udp_iter_state {
    u16 family;
    int bucket;  // the primary slot walked (its lock held between start and stop)
    struct udp_table* table;
    int offset;  // lines already listed from that slot
    int num;     // lines listed (the lines show their slot)
    loff_t last_pos;
};

udp_iter_state* udp_iter(seq_file* seq) { return static_cast<udp_iter_state*>(seq->private_data); }

// The first sock of the listing's family on the chain from `n` on.
struct sock* udp_family_from(const udp_iter_state* st, hlist_nulls_node* n) {
    for (; !is_a_nulls(n); n = n->next) {
        struct sock* sk = hlist_nulls_entry(n, struct sock, sk_nulls_node);
        if (sk->sk_family == st->family) return sk;
    }
    return nullptr;
}

// The first line from the start of st->bucket on.
void* udp_get_first(udp_iter_state* st) {
    st->offset = 0;
    for (; st->bucket <= static_cast<int>(st->table->slot_mask); ++st->bucket) {
        udp_slot* slot = &st->table->port_slots[st->bucket];
        if (hlist_nulls_empty(&slot->chain)) continue;  // empty slots cost no lock
        spin_lock_bh(&slot->lock);
        if (struct sock* sk = udp_family_from(st, slot->chain.first)) return sk;
        spin_unlock_bh(&slot->lock);
    }
    st->bucket = UDP_ITER_NONE;
    return nullptr;
}

void* udp_get_next(udp_iter_state* st, void* cur) {
    ++st->num;
    ++st->offset;
    if (struct sock* sk = udp_family_from(st, static_cast<struct sock*>(cur)->sk_nulls_node.next)) return sk;
    spin_unlock_bh(&st->table->port_slots[st->bucket].lock);
    ++st->bucket;
    return udp_get_first(st);
}

void* udp_get_idx(udp_iter_state* st, loff_t pos) {
    st->bucket = 0;
    st->num = 0;
    void* rc = udp_get_first(st);
    while (rc && pos--) rc = udp_get_next(st, rc);
    return rc;
}

void* udp_seek_last_pos(udp_iter_state* st, bool* exact) {
    const int bucket = st->bucket;
    const int offset = st->offset;
    const int num = st->num;
    void* rc = nullptr;
    if (bucket <= static_cast<int>(st->table->slot_mask)) {
        rc = udp_get_first(st);
        while (rc && st->bucket == bucket && st->offset < offset) rc = udp_get_next(st, rc);
    }
    *exact = rc && st->bucket == bucket && st->offset == offset;
    st->num = num;
    return rc;
}

constexpr ip_seq_walk<udp_iter_state> udp_walk = {
    .seek_last = udp_seek_last_pos,
    .get_next = udp_get_next,
    .get_idx = udp_get_idx,
};

void* udp_seq_start(seq_file* seq, loff_t* pos) { return ip_seq_walk_start(udp_iter(seq), pos, udp_walk); }

void* udp_seq_next(seq_file* seq, void* v, loff_t* pos) { return ip_seq_walk_next(udp_iter(seq), v, pos, udp_walk); }

void udp_seq_stop(seq_file* seq, void* v) {
    udp_iter_state* st = udp_iter(seq);
    if (v && v != SEQ_HEAD_TOKEN) spin_unlock_bh(&st->table->port_slots[st->bucket].lock);
}

int udp4_seq_show(seq_file* seq, void* v) {
    if (v == SEQ_HEAD_TOKEN) ip_seq_sock_header(seq);
    else ip_seq_sock_line(seq, udp_iter(seq)->bucket, static_cast<struct sock*>(v));
    return 0;
}

constexpr seq_operations udp_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp4_seq_show,
};

int udp_seq_open_table(file* f, struct udp_table* table) {
    auto* st = static_cast<udp_iter_state*>(__seq_open_private(f, &udp_seq_ops, sizeof(udp_iter_state)));
    if (!st) return -ENOMEM;
    st->family = AF_INET;
    st->bucket = UDP_ITER_NONE;
    st->table = table;
    return 0;
}

int udp_seq_open(inode*, file* f) { return udp_seq_open_table(f, &udp_table); }
int udplite_seq_open(inode*, file* f) { return udp_seq_open_table(f, &udplite_table); }

constexpr file_operations udp_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = udp_seq_open,
    .release = seq_release_private,
};
constexpr file_operations udplite_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = udplite_seq_open,
    .release = seq_release_private,
};

}  // namespace

int udp_proc_register(net* ns, const udp_seq_afinfo* afinfo) {
    return proc_create(afinfo->name, 0444, ns->proc_net, afinfo->fops) ? 0 : -ENOMEM;
}

void udp_proc_unregister(net* ns, const udp_seq_afinfo* afinfo) { remove_proc_entry(afinfo->name, ns->proc_net); }

namespace {

constexpr udp_seq_afinfo udp4_seq_afinfo = {"udp", &udp_seq_fops};
constexpr udp_seq_afinfo udplite4_seq_afinfo = {"udplite", &udplite_seq_fops};

int udp4_proc_init_net(net* ns) { return udp_proc_register(ns, &udp4_seq_afinfo); }
void udp4_proc_exit_net(net* ns) { udp_proc_unregister(ns, &udp4_seq_afinfo); }
int udplite4_proc_init_net(net* ns) { return udp_proc_register(ns, &udplite4_seq_afinfo); }
void udplite4_proc_exit_net(net* ns) { udp_proc_unregister(ns, &udplite4_seq_afinfo); }

pernet_operations udp4_net_ops = {.list = {}, .init = udp4_proc_init_net, .exit = udp4_proc_exit_net,
                                  .exit_batch = nullptr, .id = nullptr, .size = 0};
pernet_operations udplite4_net_ops = {.list = {}, .init = udplite4_proc_init_net, .exit = udplite4_proc_exit_net,
                                      .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int udp4_proc_init() { return register_pernet_subsys(&udp4_net_ops); }
void udp4_proc_exit() { unregister_pernet_subsys(&udp4_net_ops); }
int udplite4_proc_init() { return register_pernet_subsys(&udplite4_net_ops); }
