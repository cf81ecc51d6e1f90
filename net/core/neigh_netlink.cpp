// Neighbour messages of routing netlink: adding, deleting and listing
// entries and proxy entries, showing and changing table parameters, and the
// notifications sent when entries change.
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/neighbour.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rtnetlink.h>

namespace {

constexpr int nla_total_size(int payload) { return static_cast<int>(NLA_ALIGN(NLA_HDRLEN + static_cast<u32>(payload))); }

// Header, destination and address (the largest of each), cache information
// and probes: 128 bytes with the netlink header.
constexpr size_t neigh_nlmsg_size() {
    return NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) +
           nla_total_size(sizeof(nda_cacheinfo)) + nla_total_size(4);
}
static_assert(neigh_nlmsg_size() + NLMSG_HDRLEN == 128);

neigh_table* table_of_family(int family) {
    switch (family) {
    case 2:
        return neigh_tables[NEIGH_ARP_TABLE];
    case 10:
        return neigh_tables[NEIGH_ND_TABLE];
    case 12:
        return neigh_tables[NEIGH_DN_TABLE];
    default:
        return nullptr;
    }
}

int neigh_fill_info(skbuff* skb, neighbour* n, u32 pid, u32 seq, int type, unsigned flags) {
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), static_cast<int>(flags));
    if (!nlh) return -EMSGSIZE;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    ndm->ndm_family = static_cast<u8>(n->ops->family);
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = n->flags;
    ndm->ndm_type = n->type;
    ndm->ndm_ifindex = n->dev->ifindex;
    if (nla_put(skb, NDA_DST, n->tbl->key_len, n->primary_key)) goto nla_put_failure;
    {
        read_lock_bh(&n->lock);
        ndm->ndm_state = n->nud_state;
        if (n->nud_state & NUD_VALID) {
            u8 haddr[MAX_ADDR_LEN];
            neigh_ha_snapshot(haddr, n, n->dev);
            if (nla_put(skb, NDA_LLADDR, n->dev->addr_len, haddr) < 0) {
                read_unlock_bh(&n->lock);
                goto nla_put_failure;
            }
        }
        unsigned long now = jiffies;
        nda_cacheinfo ci = {
            static_cast<u32>(jiffies_to_clock_t(now - n->confirmed)),
            static_cast<u32>(jiffies_to_clock_t(now - n->used)),
            static_cast<u32>(jiffies_to_clock_t(now - n->updated)),
            static_cast<u32>(atomic_read(&n->refcnt) - 1),
        };
        read_unlock_bh(&n->lock);
        if (nla_put_u32(skb, NDA_PROBES, static_cast<u32>(atomic_read(&n->probes))) ||
            nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int pneigh_fill_info(skbuff* skb, pneigh_entry* pn, u32 pid, u32 seq, int type, unsigned flags, neigh_table* tbl) {
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), static_cast<int>(flags));
    if (!nlh) return -EMSGSIZE;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    ndm->ndm_family = static_cast<u8>(tbl->family);
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = pn->flags | NTF_PROXY;
    ndm->ndm_type = 1;  // unicast
    ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
    ndm->ndm_state = NUD_NONE;
    if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

const nla_policy nda_policy[NDA_MAX + 1] = {};

// The request's device and table, as add and delete both check them.
struct neigh_target {
    ndmsg* ndm;
    nlattr* tb[NDA_MAX + 1];
    net_device* dev;
    neigh_table* tbl;
    const void* dst;
};

int neigh_target_parse(nlmsghdr* nlh, neigh_target* t) {
    int err = nlmsg_parse(nlh, sizeof(ndmsg), t->tb, NDA_MAX, nda_policy);
    if (err < 0) return err;
    t->ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    if (!t->tb[NDA_DST]) return -EINVAL;
    t->dev = nullptr;
    if (t->ndm->ndm_ifindex) {
        t->dev = __dev_get_by_index(&init_net, t->ndm->ndm_ifindex);
        if (!t->dev) return -ENODEV;
        if (t->tb[NDA_LLADDR] && nla_len(t->tb[NDA_LLADDR]) < t->dev->addr_len) return -EINVAL;
    }
    t->tbl = table_of_family(t->ndm->ndm_family);
    if (!t->tbl) return -EAFNOSUPPORT;
    if (nla_len(t->tb[NDA_DST]) < t->tbl->key_len) return -EINVAL;
    t->dst = nla_data(t->tb[NDA_DST]);
    return 0;
}

int neigh_add(skbuff*, nlmsghdr* nlh) {
    ASSERT_RTNL();
    neigh_target t;
    int err = neigh_target_parse(nlh, &t);
    if (err) return err;
    const u8* lladdr = t.tb[NDA_LLADDR] ? static_cast<const u8*>(nla_data(t.tb[NDA_LLADDR])) : nullptr;
    if (t.ndm->ndm_flags & NTF_PROXY) {
        pneigh_entry* pn = pneigh_lookup(t.tbl, t.dst, t.dev, 1);
        if (!pn) return -ENOBUFS;
        pn->flags = t.ndm->ndm_flags;
        return 0;
    }
    if (!t.dev) return -EINVAL;
    u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
    neighbour* n = neigh_lookup(t.tbl, t.dst, t.dev);
    if (!n) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE)) return -ENOENT;
        n = __neigh_create(t.tbl, t.dst, t.dev, true);
        if (IS_ERR(n)) return static_cast<int>(PTR_ERR(n));
    } else {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(n);
            return -EEXIST;
        }
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE)) flags &= ~NEIGH_UPDATE_F_OVERRIDE;
    }
    if (t.ndm->ndm_flags & NTF_USE) {
        neigh_event_send(n, nullptr);
        err = 0;
    } else {
        err = neigh_update(n, lladdr, static_cast<u8>(t.ndm->ndm_state), flags);
    }
    neigh_release(n);
    return err;
}

int neigh_delete(skbuff*, nlmsghdr* nlh) {
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < static_cast<int>(sizeof(ndmsg))) return -EINVAL;
    neigh_target t;
    int err = neigh_target_parse(nlh, &t);
    if (err) return err;
    if (t.ndm->ndm_flags & NTF_PROXY) return pneigh_delete(t.tbl, t.dst, t.dev);
    if (!t.dev) return -EINVAL;
    neighbour* n = neigh_lookup(t.tbl, t.dst, t.dev);
    if (!n) return -ENOENT;
    err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

// ---- Dumps of entries ----

// Dump position: args[0] table slot, [1] bucket, [2] index in the bucket,
// [3] proxy bucket, [4] index in it.
int neigh_dump_table(neigh_table* tbl, skbuff* skb, netlink_callback* cb) {
    int rc = 0;
    long s_h = cb->args[1];
    long s_idx = cb->args[2];
    long h, idx = 0;
    rcu_read_lock_bh();
    neigh_hash_table* nht = rcu_dereference(tbl->nht);
    for (h = s_h; h < (1L << nht->hash_shift); h++) {
        if (h > s_h) s_idx = 0;
        idx = 0;
        for (neighbour* n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next), idx++) {
            if (idx < s_idx) continue;
            if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, NLM_F_MULTI) <
                0) {
                rc = -1;
                goto out;
            }
        }
    }
out:
    rcu_read_unlock_bh();
    cb->args[1] = h;
    cb->args[2] = idx;
    return rc;
}

int pneigh_dump_table(neigh_table* tbl, skbuff* skb, netlink_callback* cb) {
    int rc = 0;
    long s_h = cb->args[3];
    long s_idx = cb->args[4];
    long h, idx = 0;
    read_lock_bh(&tbl->lock);
    for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
        if (h > s_h) s_idx = 0;
        idx = 0;
        for (pneigh_entry* n = tbl->phash_buckets[h]; n; n = n->next, idx++) {
            if (idx < s_idx) continue;
            if (pneigh_fill_info(skb, n, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, NLM_F_MULTI,
                                 tbl) < 0) {
                rc = -1;
                goto out;
            }
        }
    }
out:
    read_unlock_bh(&tbl->lock);
    cb->args[3] = h;
    cb->args[4] = idx;
    return rc;
}

int neigh_dump_info(skbuff* skb, netlink_callback* cb) {
    int family = static_cast<rtgenmsg*>(nlmsg_data(cb->nlh))->rtgen_family;
    bool proxy = false;
    // A full entry header whose flags are exactly the proxy flag asks for
    // the proxy entries.
    if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(ndmsg)) &&
        static_cast<ndmsg*>(nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY)
        proxy = true;
    int s_t = static_cast<int>(cb->args[0]);
    int t;
    for (t = 0; t < NEIGH_NR_TABLES; t++) {
        neigh_table* tbl = neigh_tables[t];
        if (!tbl) continue;
        if (t < s_t || (family && tbl->family != family)) continue;
        if (t > s_t) memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        int err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
        if (err < 0) break;
    }
    cb->args[0] = t;
    return static_cast<int>(skb->len);
}

// ---- Tables ----

int neightbl_fill_parms(skbuff* skb, neigh_parms* parms) {
    nlattr* nest = nla_nest_start(skb, NDTA_PARMS);
    if (!nest) return -ENOBUFS;
    auto put_ms = [&](int type, int index) {
        return nla_put_u64(skb, type, jiffies_to_msecs(static_cast<unsigned long>(neigh_var(parms, index))));
    };
    if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, static_cast<u32>(parms->dev->ifindex))) ||
        nla_put_u32(skb, NDTPA_REFCNT, static_cast<u32>(atomic_read(&parms->refcnt))) ||
        nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, static_cast<u32>(neigh_var(parms, NEIGH_VAR_QUEUE_LEN_BYTES))) ||
        nla_put_u32(skb, NDTPA_QUEUE_LEN,
                    static_cast<u32>(neigh_var(parms, NEIGH_VAR_QUEUE_LEN_BYTES) / NEIGH_QUEUE_LEN_PACKET_SIZE)) ||
        nla_put_u32(skb, NDTPA_PROXY_QLEN, static_cast<u32>(neigh_var(parms, NEIGH_VAR_PROXY_QLEN))) ||
        nla_put_u32(skb, NDTPA_APP_PROBES, static_cast<u32>(neigh_var(parms, NEIGH_VAR_APP_PROBES))) ||
        nla_put_u32(skb, NDTPA_UCAST_PROBES, static_cast<u32>(neigh_var(parms, NEIGH_VAR_UCAST_PROBES))) ||
        nla_put_u32(skb, NDTPA_MCAST_PROBES, static_cast<u32>(neigh_var(parms, NEIGH_VAR_MCAST_PROBES))) ||
        nla_put_u64(skb, NDTPA_REACHABLE_TIME, jiffies_to_msecs(static_cast<unsigned long>(parms->reachable_time))) ||
        put_ms(NDTPA_BASE_REACHABLE_TIME, NEIGH_VAR_BASE_REACHABLE_TIME) ||
        put_ms(NDTPA_GC_STALETIME, NEIGH_VAR_GC_STALETIME) ||
        put_ms(NDTPA_DELAY_PROBE_TIME, NEIGH_VAR_DELAY_PROBE_TIME) ||
        put_ms(NDTPA_RETRANS_TIME, NEIGH_VAR_RETRANS_TIME) || put_ms(NDTPA_ANYCAST_DELAY, NEIGH_VAR_ANYCAST_DELAY) ||
        put_ms(NDTPA_PROXY_DELAY, NEIGH_VAR_PROXY_DELAY) || put_ms(NDTPA_LOCKTIME, NEIGH_VAR_LOCKTIME)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    return nla_nest_end(skb, nest);
}

nlmsghdr* neightbl_start(skbuff* skb, neigh_table* tbl, u32 pid, u32 seq, int type, int flags) {
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
    if (!nlh) return nullptr;
    auto* ndtmsg_ = static_cast<ndtmsg*>(nlmsg_data(nlh));
    ndtmsg_->ndtm_family = static_cast<u8>(tbl->family);
    ndtmsg_->ndtm_pad1 = 0;
    ndtmsg_->ndtm_pad2 = 0;
    return nlh;
}

int neightbl_fill_info(skbuff* skb, neigh_table* tbl, u32 pid, u32 seq, int type, int flags) {
    nlmsghdr* nlh = neightbl_start(skb, tbl, pid, seq, type, flags);
    if (!nlh) return -EMSGSIZE;
    read_lock_bh(&tbl->lock);
    {
        if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
            nla_put_u64(skb, NDTA_GC_INTERVAL, jiffies_to_msecs(static_cast<unsigned long>(tbl->gc_interval))) ||
            nla_put_u32(skb, NDTA_THRESH1, static_cast<u32>(tbl->gc_thresh1)) ||
            nla_put_u32(skb, NDTA_THRESH2, static_cast<u32>(tbl->gc_thresh2)) ||
            nla_put_u32(skb, NDTA_THRESH3, static_cast<u32>(tbl->gc_thresh3)))
            goto nla_put_failure;
        unsigned long now = jiffies;
        neigh_hash_table* nht = tbl->nht;
        ndt_config ndc = {
            .ndtc_key_len = static_cast<u16>(tbl->key_len),
            .ndtc_entry_size = static_cast<u16>(tbl->entry_size),
            .ndtc_entries = static_cast<u32>(atomic_read(&tbl->entries)),
            .ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush),
            .ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand),
            .ndtc_hash_rnd = nht->hash_rnd[0],
            .ndtc_hash_mask = (1u << nht->hash_shift) - 1,
            .ndtc_hash_chain_gc = 0,
            .ndtc_proxy_qlen = tbl->proxy_queue.qlen,
        };
        if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc)) goto nla_put_failure;
        ndt_stats ndst = {};
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!cpu_possible(cpu)) continue;
            const neigh_statistics* st = per_cpu_ptr(tbl->stats, cpu);
            ndst.ndts_allocs += st->allocs;
            ndst.ndts_destroys += st->destroys;
            ndst.ndts_hash_grows += st->hash_grows;
            ndst.ndts_res_failed += st->res_failed;
            ndst.ndts_lookups += st->lookups;
            ndst.ndts_hits += st->hits;
            ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
            ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
            ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
            ndst.ndts_forced_gc_runs += st->forced_gc_runs;
        }
        if (nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst)) goto nla_put_failure;
        if (neightbl_fill_parms(skb, &tbl->parms) < 0) goto nla_put_failure;
    }
    read_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    read_unlock_bh(&tbl->lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int neightbl_fill_param_info(skbuff* skb, neigh_table* tbl, neigh_parms* parms, u32 pid, u32 seq, int type,
                             int flags) {
    nlmsghdr* nlh = neightbl_start(skb, tbl, pid, seq, type, flags);
    if (!nlh) return -EMSGSIZE;
    read_lock_bh(&tbl->lock);
    if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
        read_unlock_bh(&tbl->lock);
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    read_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return 0;
}

// Position: args[0] table slot, args[1] index of the next device set.
int neightbl_dump_info(skbuff* skb, netlink_callback* cb) {
    int family = static_cast<rtgenmsg*>(nlmsg_data(cb->nlh))->rtgen_family;
    int tidx;
    int s_t = static_cast<int>(cb->args[0]);
    int nidx = 0;
    int neigh_skip = static_cast<int>(cb->args[1]);
    for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
        neigh_table* tbl = neigh_tables[tidx];
        if (!tbl) continue;
        if (tidx < s_t || (family && tbl->family != family)) continue;
        if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                               NLM_F_MULTI) < 0)
            break;
        nidx = 0;
        bool full = false;
        read_lock_bh(&tbl->lock);
        neigh_parms* p;
        list_for_each_entry(p, &tbl->parms_list, list) {
            if (p == &tbl->parms) continue;
            if (nidx < neigh_skip) {
                nidx++;
                continue;
            }
            // The fill takes the read lock again: readers nest.
            if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                                         RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
                full = true;
                break;
            }
            nidx++;
        }
        read_unlock_bh(&tbl->lock);
        if (full) break;
        neigh_skip = 0;
    }
    cb->args[0] = tidx;
    cb->args[1] = nidx;
    return static_cast<int>(skb->len);
}

const nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
    [NDTA_UNSPEC] = {},
    [NDTA_NAME] = {NLA_STRING, 0},
    [NDTA_THRESH1] = {NLA_U32, 0},
    [NDTA_THRESH2] = {NLA_U32, 0},
    [NDTA_THRESH3] = {NLA_U32, 0},
    [NDTA_CONFIG] = {},
    [NDTA_PARMS] = {NLA_NESTED, 0},
    [NDTA_STATS] = {},
    [NDTA_GC_INTERVAL] = {NLA_U64, 0},
};

const nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
    [NDTPA_UNSPEC] = {},
    [NDTPA_IFINDEX] = {NLA_U32, 0},
    [NDTPA_REFCNT] = {},
    [NDTPA_REACHABLE_TIME] = {},
    [NDTPA_BASE_REACHABLE_TIME] = {NLA_U64, 0},
    [NDTPA_RETRANS_TIME] = {NLA_U64, 0},
    [NDTPA_GC_STALETIME] = {NLA_U64, 0},
    [NDTPA_DELAY_PROBE_TIME] = {NLA_U64, 0},
    [NDTPA_QUEUE_LEN] = {NLA_U32, 0},
    [NDTPA_APP_PROBES] = {NLA_U32, 0},
    [NDTPA_UCAST_PROBES] = {NLA_U32, 0},
    [NDTPA_MCAST_PROBES] = {NLA_U32, 0},
    [NDTPA_ANYCAST_DELAY] = {NLA_U64, 0},
    [NDTPA_PROXY_DELAY] = {NLA_U64, 0},
    [NDTPA_PROXY_QLEN] = {NLA_U32, 0},
    [NDTPA_LOCKTIME] = {NLA_U64, 0},
    [NDTPA_QUEUE_LENBYTES] = {NLA_U32, 0},
};

// Table write lock held.
neigh_parms* lookup_neigh_parms(neigh_table* tbl, int ifindex) {
    neigh_parms* p;
    list_for_each_entry(p, &tbl->parms_list, list) {
        if ((p->dev && p->dev->ifindex == ifindex) || (!p->dev && !ifindex)) return p;
    }
    return nullptr;
}

int neightbl_set_parms(neigh_table* tbl, nlattr* nest) {
    nlattr* tbp[NDTPA_MAX + 1];
    int err = nla_parse(tbp, NDTPA_MAX, static_cast<const nlattr*>(nla_data(nest)), nla_len(nest), nl_ntbl_parm_policy);
    if (err < 0) return err;
    int ifindex = tbp[NDTPA_IFINDEX] ? static_cast<int>(nla_get_u32(tbp[NDTPA_IFINDEX])) : 0;
    neigh_parms* p = lookup_neigh_parms(tbl, ifindex);
    if (!p) return -ENOENT;
    for (int i = 1; i <= NDTPA_MAX; i++) {
        if (!tbp[i]) continue;
        auto ms = [&] { return static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(nla_get_u64(tbp[i])))); };
        auto u32v = [&] { return static_cast<int>(nla_get_u32(tbp[i])); };
        switch (i) {
        case NDTPA_QUEUE_LEN: {
            // Packets to bytes, held within what the parameter can store.
            u64 bytes = u64{nla_get_u32(tbp[i])} * NEIGH_QUEUE_LEN_PACKET_SIZE;
            neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, bytes > 0x7fffffff ? 0x7fffffff : static_cast<int>(bytes));
            break;
        }
        case NDTPA_QUEUE_LENBYTES:
            neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, u32v());
            break;
        case NDTPA_PROXY_QLEN:
            neigh_var_set(p, NEIGH_VAR_PROXY_QLEN, u32v());
            break;
        case NDTPA_APP_PROBES:
            neigh_var_set(p, NEIGH_VAR_APP_PROBES, u32v());
            break;
        case NDTPA_UCAST_PROBES:
            neigh_var_set(p, NEIGH_VAR_UCAST_PROBES, u32v());
            break;
        case NDTPA_MCAST_PROBES:
            neigh_var_set(p, NEIGH_VAR_MCAST_PROBES, u32v());
            break;
        case NDTPA_BASE_REACHABLE_TIME:
            neigh_var_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, ms());
            p->reachable_time =
                static_cast<int>(neigh_rand_reach_time(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
            break;
        case NDTPA_GC_STALETIME:
            neigh_var_set(p, NEIGH_VAR_GC_STALETIME, ms());
            break;
        case NDTPA_DELAY_PROBE_TIME:
            neigh_var_set(p, NEIGH_VAR_DELAY_PROBE_TIME, ms());
            break;
        case NDTPA_RETRANS_TIME:
            neigh_var_set(p, NEIGH_VAR_RETRANS_TIME, ms());
            break;
        case NDTPA_ANYCAST_DELAY:
            neigh_var_set(p, NEIGH_VAR_ANYCAST_DELAY, ms());
            break;
        case NDTPA_PROXY_DELAY:
            neigh_var_set(p, NEIGH_VAR_PROXY_DELAY, ms());
            break;
        case NDTPA_LOCKTIME:
            neigh_var_set(p, NEIGH_VAR_LOCKTIME, ms());
            break;
        default:
            break;
        }
    }
    return 0;
}

int neightbl_set(skbuff*, nlmsghdr* nlh) {
    nlattr* tb[NDTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(ndtmsg), tb, NDTA_MAX, nl_neightbl_policy);
    if (err < 0) return err;
    if (!tb[NDTA_NAME]) return -EINVAL;
    auto* ndtmsg_ = static_cast<ndtmsg*>(nlmsg_data(nlh));
    neigh_table* tbl = nullptr;
    for (neigh_table* t : neigh_tables) {
        if (!t) continue;
        if (ndtmsg_->ndtm_family && t->family != ndtmsg_->ndtm_family) continue;
        if (nla_strcmp(tb[NDTA_NAME], t->id) == 0) {
            tbl = t;
            break;
        }
    }
    if (!tbl) return -ENOENT;
    write_lock_bh(&tbl->lock);
    if (tb[NDTA_PARMS]) {
        err = neightbl_set_parms(tbl, tb[NDTA_PARMS]);
        if (err) {
            write_unlock_bh(&tbl->lock);
            return err;
        }
    }
    if (tb[NDTA_THRESH1]) tbl->gc_thresh1 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH1]));
    if (tb[NDTA_THRESH2]) tbl->gc_thresh2 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH2]));
    if (tb[NDTA_THRESH3]) tbl->gc_thresh3 = static_cast<int>(nla_get_u32(tb[NDTA_THRESH3]));
    if (tb[NDTA_GC_INTERVAL])
        tbl->gc_interval = static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(nla_get_u64(tb[NDTA_GC_INTERVAL]))));
    write_unlock_bh(&tbl->lock);
    return 0;
}

int neigh_init() {
    rtnl_register(0, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
    rtnl_register(0, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
    rtnl_register(0, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
    rtnl_register(0, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
    rtnl_register(0, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
    return 0;
}

}  // namespace

subsys_initcall(neigh_init);

void __neigh_notify(neighbour* n, int type, int flags) {
    net* ns = dev_net(n->dev);
    int err = -ENOBUFS;
    skbuff* skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
    if (skb) {
        err = neigh_fill_info(skb, n, 0, 0, type, static_cast<unsigned>(flags));
        if (err < 0) {
            // The size estimate is wrong.
            WARN_ON_AT(err == -EMSGSIZE, "net/core/neighbour", 2783);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, ns, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(ns, RTNLGRP_NEIGH, err);
}
