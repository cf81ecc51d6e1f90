// Shared route information: the fib_info records routes with equal
// attributes share, their next hop and its validation, route messages,
// and marking routes dead when addresses and devices go.
#include <net/arp.h>
#include <net/inet_device.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/tcp_cong.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/in.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

#include "fib_internal.h"

// Creates, shares, releases and invalidates the records that hold a route's attributes and next
// hop. fib_create_info validates a request, resolves its next hop, and then returns an equal
// record found by hash or links the new one. Linked records sit in a hash by content and, where
// they apply, in others by preferred source and by device, which the sync-down functions walk to
// mark routes dead. fib_treeref counts the routes using a record, while fib_clntref decides when
// it is freed, after an RCU grace period. The last functions choose among default gateways by
// neighbour state.
constinit const fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},         // unspecified
    {0, RT_SCOPE_UNIVERSE},        // unicast
    {0, RT_SCOPE_HOST},            // local
    {0, RT_SCOPE_LINK},            // broadcast
    {0, RT_SCOPE_LINK},            // anycast
    {0, RT_SCOPE_UNIVERSE},        // multicast
    {-EINVAL, RT_SCOPE_UNIVERSE},  // blackhole
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},
    {-EACCES, RT_SCOPE_UNIVERSE},
    {-EAGAIN, RT_SCOPE_UNIVERSE},
    {-EINVAL, RT_SCOPE_NOWHERE},  // nat
    {-EINVAL, RT_SCOPE_NOWHERE},  // external resolve
};

namespace {

constinit spinlock fib_info_lock = SPINLOCK_UNLOCKED;  // guards: the three hashes and their size
hash_list_head* fib_info_hash;
hash_list_head* fib_info_laddrhash;
// Zero until the first record is requested and a power of two from then on, because the hash
// functions mask with size minus one.
unsigned fib_info_hash_size;
// Counts records from allocation to free_fib_info, so one that is not linked yet counts as well.
unsigned fib_info_cnt;
constexpr int DEVINDEX_HASHSIZE = 256;
// Of fixed size, so growing the other two leaves it alone.
constinit hash_list_head fib_info_devhash[DEVINDEX_HASHSIZE];

// Folds the higher bytes into the lowest: interface 257 (0x101) gives 0x101 ^ 0x01 = 0x100, which
// is bucket 0.
unsigned devindex_hashfn(unsigned val) { return (val ^ (val >> 8) ^ (val >> 16)) & (DEVINDEX_HASHSIZE - 1); }

// Each field mixed in here is also compared by fib_find_info; hashing one that is not would spread
// equal records over different buckets and end their sharing. nh_oif must have its final value by
// now, as fib_check_nh can replace it.
unsigned fib_info_hashfn(const fib_info* fi) {
    unsigned mask = fib_info_hash_size - 1;
    unsigned val = static_cast<unsigned>(fi->fib_nhs);
    val ^= (static_cast<unsigned>(fi->fib_protocol) << 8) | fi->fib_scope;
    val ^= fi->fib_prefsrc;
    val ^= fi->fib_priority;
    val ^= devindex_hashfn(static_cast<unsigned>(fi->fib_nh_.nh_oif));
    return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

unsigned fib_laddr_hashfn(u32 val) {
    unsigned mask = fib_info_hash_size - 1;
    return (val ^ (val >> 7) ^ (val >> 14)) & mask;
}

hash_list_head* fib_info_hash_alloc(size_t bytes) {
    return static_cast<hash_list_head*>(kzalloc(bytes, GFP_KERNEL));
}

// Moves every record of one hash chain array into another, by the link
// that member names and the hash that rehash gives.
template <hash_list_link fib_info::*Link>
void rehash(hash_list_head* from, unsigned old_size, hash_list_head* to, unsigned (*bucket)(const fib_info*)) {
    for (unsigned i = 0; i < old_size; i++) {
        hash_list_link* n = from[i].first;
        while (n) {
            fib_info* fi = link_owner<Link>(n);
            // Read before the record moves, because linking it into the new chain overwrites its
            // next pointer.
            n = n->next;
            hlist_del(&(fi->*Link));
            hlist_add_head(&(fi->*Link), &to[bucket(fi)]);
        }
    }
}

unsigned laddr_bucket(const fib_info* fi) { return fib_laddr_hashfn(fi->fib_prefsrc); }

void fib_info_hash_move(hash_list_head* new_info_hash, hash_list_head* new_laddrhash, unsigned new_size) {
    spin_lock_bh(&fib_info_lock);
    hash_list_head* old_info_hash = fib_info_hash;
    hash_list_head* old_laddrhash = fib_info_laddrhash;
    unsigned old_size = fib_info_hash_size;
    // Must change before the rehash, since both hash functions take their mask from it; with the
    // old size, records would land in buckets where later searches do not look.
    fib_info_hash_size = new_size;
    rehash<&fib_info::fib_hash>(old_info_hash, old_size, new_info_hash, fib_info_hashfn);
    fib_info_hash = new_info_hash;
    rehash<&fib_info::fib_lhash>(old_laddrhash, old_size, new_laddrhash, laddr_bucket);
    fib_info_laddrhash = new_laddrhash;
    spin_unlock_bh(&fib_info_lock);
    // On the first call both old arrays are null and the old size is 0, so nothing is moved and
    // nothing is freed.
    kfree(old_info_hash);
    kfree(old_laddrhash);
}

void free_fib_info_rcu(rcu_callback* head) {
    fib_info* fi = container_of(head, fib_info, rcu);
    rt_nh_release(&fi->fib_nh_);
    if (fi->fib_nh_.nh_dev) dev_put(fi->fib_nh_.nh_dev);
    // The default metrics are one constant array shared by records without metrics of their own,
    // so only a private array is freed.
    if (fi->fib_metrics != dst_default_metrics) kfree(fi->fib_metrics);
    kfree(fi);
}

fib_info* fib_find_info(const fib_info* nfi) {
    // Needs an allocated hash, which fib_create_info makes sure of before it builds a record.
    hash_list_link* n = fib_info_hash[fib_info_hashfn(nfi)].first;
    for (; n; n = n->next) {
        fib_info* fi = hlist_entry(n, fib_info, fib_hash);
        if (fi->fib_net != nfi->fib_net || fi->fib_nhs != nfi->fib_nhs) continue;
        // The dead flag is masked out of both flag comparisons because it records state, not what
        // the request asked for.
        if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
            nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
            nfi->fib_type == fi->fib_type &&
            memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) == 0 &&
            ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) == 0 &&
            nfi->fib_nh_.nh_oif == fi->fib_nh_.nh_oif && nfi->fib_nh_.nh_gw == fi->fib_nh_.nh_gw &&
            nfi->fib_nh_.nh_scope == fi->fib_nh_.nh_scope &&
            ((nfi->fib_nh_.nh_flags ^ fi->fib_nh_.nh_flags) & ~RTNH_F_DEAD) == 0)
            return fi;
    }
    return nullptr;
}

// Finds the device and scope of a next hop in one of three ways: a gateway declared on-link, a
// gateway that has to be looked up, or a device without a gateway. On an error the caller frees
// the record, which also puts back a device already stored in nh_dev.
int fib_check_nh(fib_config* cfg, fib_nh* nh) {
    net* ns = cfg->fc_nlnet;
    if (nh->nh_gw) {
        if (nh->nh_flags & RTNH_F_ONLINK) {
            // An on-link gateway is taken at its word without a route lookup, so the route must be
            // wider than link scope, the gateway unicast, and the device named and up.
            if (cfg->fc_scope >= RT_SCOPE_LINK) return -EINVAL;
            if (inet_addr_type(ns, nh->nh_gw) != RTN_UNICAST) return -EINVAL;
            net_device* dev = __dev_get_by_index(ns, nh->nh_oif);
            if (!dev) return -ENODEV;
            if (!(dev->flags & IFF_UP)) return -ENETDOWN;
            nh->nh_dev = dev;
            dev_hold(dev);
            nh->nh_scope = RT_SCOPE_LINK;
            return 0;
        }
        ipv4_flow_key fl = {};
        fl.daddr = nh->nh_gw;
        // The gateway must be reached by a route narrower than the new one, and of link scope at
        // least. Scope numbers grow as reach shrinks: a universe route (0) searches with 253, a
        // link route (253) with 254.
        fl.scope = static_cast<u8>(cfg->fc_scope + 1 > RT_SCOPE_LINK ? cfg->fc_scope + 1 : RT_SCOPE_LINK);
        fl.oif = nh->nh_oif;
        fl.iif = 1;
        fib_lookup_result res;
        rcu_read_lock();
        int err = fib_lookup(ns, &fl, &res);
        // A gateway that resolves to a broadcast or multicast address, for instance, cannot
        // forward and is refused.
        if (!err && res.type != RTN_UNICAST && res.type != RTN_LOCAL) err = -EINVAL;
        net_device* dev = nullptr;
        if (!err) {
            nh->nh_scope = res.scope;
            // Replaces the requested interface, which may have been 0, so that hashing and
            // comparison later see the resolved one.
            nh->nh_oif = fib_res_nh(res)->nh_oif;
            dev = fib_res_nh(res)->nh_dev;
            if (!dev) err = -EINVAL;
        }
        rcu_read_unlock();
        if (err) return err;
        nh->nh_dev = dev;
        dev_hold(dev);
        return dev->flags & IFF_UP ? 0 : -ENETDOWN;
    }
    if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) return -EINVAL;
    in_device* in_dev = inetdev_by_index(ns, nh->nh_oif);
    if (!in_dev) return -ENODEV;
    if (!(in_dev->dev->flags & IFF_UP)) return -ENETDOWN;
    nh->nh_dev = in_dev->dev;
    dev_hold(nh->nh_dev);
    // Host scope marks a directly attached destination; fib_select_default wants link scope and a
    // gateway, so it passes such hops over.
    nh->nh_scope = RT_SCOPE_HOST;
    return 0;
}

// Fills one record's metrics from the request's nested attributes.
int fib_convert_metrics(fib_info* fi, const fib_config* cfg) {
    // fib_metrics must be a private array here, as fib_create_info provides when fc_mx is set; the
    // shared defaults are constant.
    int remaining = cfg->fc_mx_len;
    const nlattr* nla = cfg->fc_mx;
    for (; nla_ok(nla, remaining); nla = nla_next(nla, &remaining)) {
        int type = nla_type(nla);
        if (!type) continue;
        // Types from 1 to RTAX_MAX are stored at type - 1, so a larger one would write past the
        // array.
        if (type > RTAX_MAX) return -EINVAL;
        u32 val;
        if (type == RTAX_CC_ALGO) {
            // Named by the user, kept as the algorithm's key: the route's
            // connections take it in place of the default.
            char name[TCP_CA_NAME_MAX];
            // Cut short to leave room for the terminating zero, which the attribute itself need
            // not carry.
            const int len = nla_len(nla) < TCP_CA_NAME_MAX ? nla_len(nla) : TCP_CA_NAME_MAX - 1;
            memcpy(name, nla_data(nla), static_cast<size_t>(len));
            name[len] = 0;
            val = tcp_ca_get_key_by_name(name);
            if (!val) return -EINVAL;
        } else {
            if (nla_len(nla) < 4) return -EINVAL;
            val = nla_get_u32(nla);
        }
        // Too large a value is lowered, not refused: 65535 becomes 65495 here, and as an MTU it
        // becomes 65520 below.
        if (type == RTAX_ADVMSS && val > 65535 - 40) val = 65535 - 40;
        if (type == RTAX_MTU && val > 65535 - 15) val = 65535 - 15;
        fi->fib_metrics[type - 1] = val;
    }
    return 0;
}

}  // namespace

unsigned fib_info_count() { return fib_info_cnt; }

void free_fib_info(fib_info* fi) {
    // A record not marked dead may still be linked in the hashes, so it is reported and kept.
    // fib_release_info and fib_create_info set the mark before they get here.
    if (!fi->fib_dead) {
        pr_warn("Freeing alive fib_info %p\n", fi);
        return;
    }
    fib_info_cnt--;
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

static inline void fib_info_put(fib_info* fi) {
    if (atomic_dec_and_test(&fi->fib_clntref)) free_fib_info(fi);
}

void fib_release_info(fib_info* fi) {
    if (!fi) return;
    spin_lock_bh(&fib_info_lock);
    if (--fi->fib_treeref == 0) {
        hlist_del(&fi->fib_hash);
        // These tests mirror the ones under which fib_create_info linked the record, so
        // fib_prefsrc and nh_dev must not change between set and unset while it is linked.
        if (fi->fib_prefsrc) hlist_del(&fi->fib_lhash);
        if (fi->fib_nh_.nh_dev) hlist_del(&fi->fib_nh_.nh_hash);
        // Has to come before the put below, as free_fib_info refuses a record that is not dead.
        fi->fib_dead = 1;
        spin_unlock_bh(&fib_info_lock);
        // Gives back the reference taken when the record was linked; whoever holds another one
        // keeps the memory until it is dropped.
        fib_info_put(fi);
        return;
    }
    spin_unlock_bh(&fib_info_lock);
}

// Returns a record carrying one tree reference for the caller, to be given back with
// fib_release_info, or an error pointer, never null. It allocates with GFP_KERNEL, so the caller
// must be able to sleep.
fib_info* fib_create_info(fib_config* cfg) {
    int err;
    if (cfg->fc_type > RTN_MAX) return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    // A route may not reach wider than its type allows: a local route needs host scope (254), so
    // one asked for with link scope (253) is refused.
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope) return static_cast<fib_info*>(ERR_PTR(-EINVAL));

    // Grows when there is a record for every bucket: the sixteenth record fills the first size,
    // and the next request doubles it to 32.
    if (fib_info_cnt >= fib_info_hash_size) {
        unsigned new_size = fib_info_hash_size ? fib_info_hash_size << 1 : 16;
        size_t bytes = new_size * sizeof(hash_list_head);
        hash_list_head* new_info_hash = fib_info_hash_alloc(bytes);
        hash_list_head* new_laddrhash = fib_info_hash_alloc(bytes);
        if (!new_info_hash || !new_laddrhash) {
            kfree(new_info_hash);
            kfree(new_laddrhash);
        } else {
            fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
        }
        // Failing to grow only makes the chains longer, so it is tolerated once a hash exists;
        // without one there is nowhere to link the record.
        if (!fib_info_hash_size) return static_cast<fib_info*>(ERR_PTR(-ENOBUFS));
    }

    auto* fi = static_cast<fib_info*>(kzalloc(sizeof(fib_info), GFP_KERNEL));
    if (!fi) return static_cast<fib_info*>(ERR_PTR(-ENOBUFS));
    // Counted right away, because the failure path and the duplicate path both go through
    // free_fib_info, which counts down.
    fib_info_cnt++;
    if (cfg->fc_mx) {
        fi->fib_metrics = static_cast<u32*>(kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL));
        if (!fi->fib_metrics) {
            err = -ENOBUFS;
            fi->fib_metrics = const_cast<u32*>(dst_default_metrics);
            goto failure;
        }
    } else {
        fi->fib_metrics = const_cast<u32*>(dst_default_metrics);
    }
    fi->fib_net = cfg->fc_nlnet;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_nhs = 1;
    fi->fib_nh_.nh_parent = fi;

    if (cfg->fc_mx) {
        err = fib_convert_metrics(fi, cfg);
        if (err) goto failure;
    }
    err = -EINVAL;
    // A record has a single next hop, so multipath requests are refused with -EINVAL.
    if (cfg->fc_mp) goto failure;
    fi->fib_nh_.nh_oif = cfg->fc_oif;
    fi->fib_nh_.nh_gw = cfg->fc_gw;
    fi->fib_nh_.nh_flags = cfg->fc_flags;

    // Types with an error of their own, such as blackhole, forward nothing: they may name neither
    // gateway nor device, and skip next-hop resolution with nh_dev left null.
    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw || cfg->fc_oif) goto failure;
        goto link_it;
    }
    switch (cfg->fc_type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
        break;
    // RTN_UNSPEC ends up here, since its entry in fib_props has no error and gets it past the
    // check above.
    default:
        goto failure;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST) goto failure;

    if (cfg->fc_scope == RT_SCOPE_HOST) {
        fib_nh* nh = &fi->fib_nh_;
        if (nh->nh_gw) goto failure;
        // This scope is what lets the next hop survive an unforced fib_sync_down_dev.
        nh->nh_scope = RT_SCOPE_NOWHERE;
        nh->nh_dev = __dev_get_by_index(cfg->fc_nlnet, nh->nh_oif);
        err = -ENODEV;
        if (!nh->nh_dev) goto failure;
        dev_hold(nh->nh_dev);
    } else {
        err = fib_check_nh(cfg, &fi->fib_nh_);
        if (err) goto failure;
    }
    err = -EINVAL;
    if (fi->fib_prefsrc) {
        // A local route may name its own destination as preferred source, because that address may
        // become local only through this very route. Any other preferred source must be local
        // already.
        if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fi->fib_prefsrc != cfg->fc_dst)
            if (inet_addr_type(cfg->fc_nlnet, fi->fib_prefsrc) != RTN_LOCAL) goto failure;
    }
    fib_info_update_nh_saddr(cfg->fc_nlnet, &fi->fib_nh_);

link_it : {
    // Searched only now, when the next hop's interface and scope are settled, as both take part in
    // the comparison.
    fib_info* ofi = fib_find_info(fi);
    if (ofi) {
        fi->fib_dead = 1;
        free_fib_info(fi);
        // The new route shares the existing record, and its own copy, never linked, is thrown
        // away.
        ofi->fib_treeref++;
        return ofi;
    }
}
    // fib_treeref goes up with each route that shares the record, whereas fib_clntref gets one
    // reference for all of them together, dropped when the last route goes.
    fi->fib_treeref++;
    atomic_inc(&fi->fib_clntref);
    spin_lock_bh(&fib_info_lock);
    hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
    if (fi->fib_prefsrc) hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
    if (fi->fib_nh_.nh_dev)
        hlist_add_head(&fi->fib_nh_.nh_hash,
                       &fib_info_devhash[devindex_hashfn(static_cast<unsigned>(fi->fib_nh_.nh_dev->ifindex))]);
    spin_unlock_bh(&fib_info_lock);
    return fi;

failure:
    // Nothing is linked yet at any jump to this label, so marking the record dead is enough;
    // freeing it also releases the metrics and the device taken so far.
    fi->fib_dead = 1;
    free_fib_info(fi);
    return static_cast<fib_info*>(ERR_PTR(err));
}

// Returns 0 for a match and 1 otherwise. Zero fields of the request are not compared: one naming
// only interface 3 matches whatever the gateway, and one naming nothing matches any record.
int fib_nh_match(fib_config* cfg, fib_info* fi) {
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority) return 1;
    if (cfg->fc_oif || cfg->fc_gw) {
        if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh_.nh_oif) && (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh_.nh_gw))
            return 0;
        return 1;
    }
    return 0;
}

int fib_dump_info(skbuff* skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len, u8 tos,
                  fib_info* fi, unsigned flags) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), static_cast<int>(flags));
    if (!nlh) return -EMSGSIZE;
    auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = static_cast<u8>(dst_len);
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = tos;
    // The header field is a single byte, so table 1000 goes out there as RT_TABLE_COMPAT, and its
    // full number is in RTA_TABLE.
    rtm->rtm_table = static_cast<u8>(tb_id < 256 ? tb_id : RT_TABLE_COMPAT);
    rtm->rtm_protocol = fi->fib_protocol;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_type = type;
    rtm->rtm_flags = fi->fib_flags;
    if (nla_put_u32(skb, RTA_TABLE, tb_id)) goto nla_put_failure;
    if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, dst)) goto nla_put_failure;
    if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority)) goto nla_put_failure;
    // The congestion control goes by its name.
    if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0) goto nla_put_failure;
    if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc)) goto nla_put_failure;
    if (fi->fib_nhs == 1) {
        if (fi->fib_nh_.nh_gw && nla_put_u32(skb, RTA_GATEWAY, fi->fib_nh_.nh_gw)) goto nla_put_failure;
        if (fi->fib_nh_.nh_oif && nla_put_u32(skb, RTA_OIF, static_cast<u32>(fi->fib_nh_.nh_oif)))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    // Takes the half-written message out again, leaving earlier messages in the buffer intact.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

namespace {
constexpr size_t fib_nlmsg_size() {
    // Has to keep up with fib_dump_info. The group of four is table, destination, priority and
    // preferred source, and the pair near the end is gateway and interface; an attribute added
    // there needs room here, or messages fail with -EMSGSIZE.
    return NLMSG_ALIGN(sizeof(rtmsg)) + 4 * NLA_ALIGN(NLA_HDRLEN + 4) + NLA_ALIGN(NLA_HDRLEN + 16) +
           NLA_ALIGN(NLA_HDRLEN) + RTAX_MAX * NLA_ALIGN(NLA_HDRLEN + 4) + 2 * NLA_ALIGN(NLA_HDRLEN + 4) + 16;
}
}  // namespace

void rtmsg_fib(int event, u32 key, u8 type, u8 tos, fib_info* fi, int dst_len, u32 tb_id, const fib_config* cfg,
               unsigned nlm_flags) {
    net* ns = cfg->fc_nlnet;
    u32 seq = cfg->fc_nlh ? cfg->fc_nlh->nlmsg_seq : 0;
    skbuff* skb = nlmsg_new(fib_nlmsg_size(), GFP_KERNEL);
    if (!skb) {
        // With no message to send, listeners get a socket error, which tells them they have missed
        // a change.
        rtnl_set_sk_err(ns, RTNLGRP_IPV4_ROUTE, -ENOBUFS);
        return;
    }
    int err = fib_dump_info(skb, cfg->fc_portid, seq, event, tb_id, type, key, dst_len, tos, fi, nlm_flags);
    if (err < 0) {
        pr_warn("IPv4: route message did not fit (%d)\n", err);
        kfree_skb(skb);
        rtnl_set_sk_err(ns, RTNLGRP_IPV4_ROUTE, err);
        return;
    }
    rtnl_notify(skb, ns, cfg->fc_portid, RTNLGRP_IPV4_ROUTE, cfg->fc_nlh, GFP_KERNEL);
}

int fib_sync_down_addr(net* ns, u32 local) {
    // The hash does not exist before the first record is created, and address 0 means no preferred
    // source, which is not hashed.
    if (!fib_info_laddrhash || !local) return 0;
    int ret = 0;
    hash_list_link* n = fib_info_laddrhash[fib_laddr_hashfn(local)].first;
    for (; n; n = n->next) {
        fib_info* fi = hlist_entry(n, fib_info, fib_lhash);
        if (fi->fib_net != ns) continue;
        if (fi->fib_prefsrc == local) {
            // The record is only flagged and stays linked; the return value counts the records
            // flagged.
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

int fib_sync_down_dev(net_device* dev, int force) {
    int ret = 0;
    // No next hop has scope -1, so force marks every one on the device. Otherwise those of scope
    // nowhere, which host-scope routes get, are spared.
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    fib_info* prev_fi = nullptr;
    hash_list_link* n = fib_info_devhash[devindex_hashfn(static_cast<unsigned>(dev->ifindex))].first;
    for (; n; n = n->next) {
        fib_nh* nh = hlist_entry(n, fib_nh, nh_hash);
        fib_info* fi = nh->nh_parent;
        // Interfaces can share a bucket, as 1 and 256 do, so the device itself is compared.
        if (nh->nh_dev != dev || fi == prev_fi) continue;
        prev_fi = fi;
        int dead = 0;
        if (nh->nh_flags & RTNH_F_DEAD) {
            dead++;
        } else if (nh->nh_dev == dev && nh->nh_scope != scope) {
            nh->nh_flags |= RTNH_F_DEAD;
            dead++;
        }
        // A next hop that was dead already counts too, so a second call for the same device
        // reports the record again.
        if (dead == fi->fib_nhs) {
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

u32 fib_info_update_nh_saddr(net* ns, fib_nh* nh) {
    nh->nh_saddr = nh->nh_dev ? inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope) : 0;
    // Kept with the address so that a later change of addresses in the namespace can be noticed
    // and the source chosen anew.
    nh->nh_saddr_genid = dev_addr_genid(ns);
    return nh->nh_saddr;
}

// Returns 0 if a next hop that is not dead uses this gateway on this device, and -1 otherwise.
int ip_fib_check_default(u32 gw, net_device* dev) {
    spin_lock(&fib_info_lock);
    hash_list_link* n = fib_info_devhash[devindex_hashfn(static_cast<unsigned>(dev->ifindex))].first;
    for (; n; n = n->next) {
        fib_nh* nh = hlist_entry(n, fib_nh, nh_hash);
        if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD)) {
            spin_unlock(&fib_info_lock);
            return 0;
        }
    }
    spin_unlock(&fib_info_lock);
    return -1;
}

namespace {

// Whether a default gateway looks dead by its ARP entry. A dead one with a
// usable entry, or the first dead one after the remembered choice, is kept
// as the last resort.
bool fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx, int dflt) {
    u8 state = NUD_NONE;
    neighbour* n = neigh_lookup(&arp_tbl, &fi->fib_nh_.nh_gw, fi->fib_nh_.nh_dev);
    if (n) {
        state = n->nud_state;
        neigh_release(n);
    }
    if (state == NUD_REACHABLE) return false;
    // A valid but unconfirmed entry is good enough for any gateway except the remembered one. That
    // one must be reachable, which is how a doubtful choice gives way to the next.
    if ((state & NUD_VALID) && order != dflt) return false;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return true;
}

}  // namespace

void fib_select_default(fib_lookup_result* res) {
    fib_table* tb = res->table;
    fib_info* prev = nullptr;
    fib_info* last_resort = nullptr;
    // order numbers the candidates from 0 and belongs to prev: each gateway is tested when the
    // following one turns up, and the last one after the loop.
    int order = -1, last_idx = -1;
    fib_alias* fa;
    list_for_each_entry_rcu(fa, res->fa_head, fa_list) {
        fib_info* next_fi = fa->fa_info;
        if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST) continue;
        // A larger number is a worse metric, so gateways beyond the chosen route's priority do not
        // compete with it.
        if (next_fi->fib_priority > res->fi->fib_priority) break;
        if (!next_fi->fib_nh_.nh_gw || next_fi->fib_nh_.nh_scope != RT_SCOPE_LINK) continue;
        fa->fa_state |= FA_S_ACCESSED;
        if (!prev) {
            // The lookup's own choice comes first, or it stands.
            if (next_fi != res->fi) break;
        } else if (!fib_detect_death(prev, order, &last_resort, &last_idx, tb->tb_default)) {
            res->fi = prev;
            tb->tb_default = order;
            return;
        }
        prev = next_fi;
        order++;
    }
    // Order 0 means a single candidate. With nothing to choose from, the lookup's result stands
    // untested and the remembered choice is cleared.
    if (order <= 0 || !prev) {
        tb->tb_default = -1;
        return;
    }
    if (!fib_detect_death(prev, order, &last_resort, &last_idx, tb->tb_default)) {
        res->fi = prev;
        tb->tb_default = order;
        return;
    }
    // Take two gateways without ARP entries and 0 remembered: the first fails order > dflt, the
    // second passes with 1 > 0 and is used and remembered. Next time neither passes, so the
    // lookup's own route stands and -1 is stored, and the call after that begins again with 0.
    if (last_idx >= 0) res->fi = last_resort;
    tb->tb_default = last_idx;
}
