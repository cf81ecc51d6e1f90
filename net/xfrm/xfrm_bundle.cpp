// Bundles: output routes that carry a flow through its states, the policy
// route lookup that builds them, the inbound policy check and the family
// registry of bundle operations.
#include <ulvek/rtnetlink.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "xfrm_internal.h"

extern const flow_cache_ops xfrm_bundle_fc_ops;

namespace {

constinit spinlock xfrm_policy_afinfo_lock = SPINLOCK_UNLOCKED;  // guards: writes of policy_afinfo_tab
constinit xfrm_policy_afinfo* policy_afinfo_tab[XFRM_MAX_FAMILY + 1];
kmem_cache* xfrm_dst_cache;

xfrm_dst* as_xdst(dst* d) { return reinterpret_cast<xfrm_dst*>(d); }

// ---- Template resolution ----

int tmpl_resolve_one(xfrm_policy* pol, const flow_desc* fl, xfrm_state** xfrm, unsigned short family) {
    net* ns = pol->ns;
    const xfrm_address* daddr = &fl->daddr;
    const xfrm_address* saddr = &fl->saddr;
    xfrm_address tmp;
    int nx = 0;
    int error = 0;
    for (int i = 0; i < pol->xfrm_nr; i++) {
        policy_template* tmpl = &pol->xfrm_vec[i];
        const xfrm_address* remote = daddr;
        const xfrm_address* local = saddr;
        if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
            remote = &tmpl->id.daddr;
            local = &tmpl->saddr;
            if (xfrm_addr_any(local, tmpl->encap_family)) {
                xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(tmpl->encap_family);
                if (!afinfo) {
                    error = -EINVAL;
                    goto fail;
                }
                error = afinfo->get_saddr(ns, &tmp, remote);
                if (error) goto fail;
                local = &tmp;
            }
        }
        xfrm_state* x = xfrm_state_find(remote, local, fl, tmpl, pol, &error, family);
        if (x && x->km.state == XFRM_STATE_VALID) {
            xfrm[nx++] = x;
            daddr = remote;
            saddr = local;
            continue;
        }
        if (x) {
            error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
            xfrm_state_put(x);
        } else if (error == -ESRCH) {
            error = -EAGAIN;
        }
        if (!tmpl->optional) goto fail;
        error = 0;
    }
    return nx;
fail:
    for (nx--; nx >= 0; nx--) xfrm_state_put(xfrm[nx]);
    return error;
}

int tmpl_resolve(xfrm_policy** pols, int npols, const flow_desc* fl, xfrm_state** xfrm, unsigned short family) {
    int cnx = 0;
    for (int i = 0; i < npols; i++) {
        // The chain stays below XFRM_MAX_DEPTH states.
        if (cnx + pols[i]->xfrm_nr >= XFRM_MAX_DEPTH) {
            for (cnx--; cnx >= 0; cnx--) xfrm_state_put(xfrm[cnx]);
            return -ENOBUFS;
        }
        int ret = tmpl_resolve_one(pols[i], fl, xfrm + cnx, family);
        if (ret < 0) {
            for (cnx--; cnx >= 0; cnx--) xfrm_state_put(xfrm[cnx]);
            return ret;
        }
        cnx += ret;
    }
    return cnx;
}

// ---- Bundle entries ----

xfrm_dst* alloc_xdst(net* ns, unsigned family) {
    dst_ops* ops = xfrm_net_dst_ops(ns, family);
    if (!ops) return static_cast<xfrm_dst*>(ERR_PTR(-EAFNOSUPPORT));
    auto* xdst = static_cast<xfrm_dst*>(dst_alloc(ops, nullptr, 1, DST_OBSOLETE_NONE, 0));
    if (!xdst) return static_cast<xfrm_dst*>(ERR_PTR(-ENOBUFS));
    memset(reinterpret_cast<char*>(xdst) + sizeof(dst), 0, sizeof(*xdst) - sizeof(dst));
    xdst->fc_object.ops = &xfrm_bundle_fc_ops;
    return xdst;
}

const xfrm_mode* inner_mode_for(const xfrm_state* x, unsigned family) {
    if (x->sel.family) return x->inner_mode;
    return family == x->props.family ? x->inner_mode : x->inner_mode_iaf;
}

void copy_metrics(dst* to, const dst* from) {
    u32* p = dst_metrics_write_ptr(to);
    if (p) memcpy(p, dst_metrics_ptr(from), sizeof(u32) * RTAX_MAX);
}

// Routes the outer addresses of a tunnel-like state.
dst* state_route(net* ns, xfrm_state* x, int tos, xfrm_address* prev_saddr, xfrm_address* prev_daddr,
                 unsigned family) {
    xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(family);
    if (!afinfo) return static_cast<dst*>(ERR_PTR(-EAFNOSUPPORT));
    xfrm_address* saddr = &x->props.saddr;
    xfrm_address* daddr = &x->id.daddr;
    if (x->type->flags & XFRM_TYPE_LOCAL_COADDR) {
        saddr = x->coaddr;
        daddr = prev_daddr;
    }
    if (x->type->flags & XFRM_TYPE_REMOTE_COADDR) {
        saddr = prev_saddr;
        daddr = x->coaddr;
    }
    dst* d = afinfo->dst_lookup(ns, tos, saddr, daddr);
    if (!IS_ERR(d)) {
        if (prev_saddr != saddr) *prev_saddr = *saddr;
        if (prev_daddr != daddr) *prev_daddr = *daddr;
    }
    return d;
}

dst* bundle_create(xfrm_policy* policy, xfrm_state** xfrm, int nx, const flow_desc* fl, dst* dst_orig) {
    net* ns = policy->ns;
    unsigned family = policy->selector.family;
    xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(family);
    if (!afinfo) return static_cast<dst*>(ERR_PTR(-EINVAL));
    xfrm_address saddr = fl->saddr, daddr = fl->daddr;
    int tos = afinfo->get_tos(fl);
    if (tos < 0) return static_cast<dst*>(ERR_PTR(tos));
    dst_hold(dst_orig);
    dst* route = dst_orig;
    xfrm_dst* first = nullptr;
    xfrm_dst* prev = nullptr;
    int header_len = 0, nfheader_len = 0, trailer_len = 0;
    int err = 0;
    int i = 0;
    for (; i < nx; i++) {
        xfrm_dst* xdst = alloc_xdst(ns, family);
        if (IS_ERR(xdst)) {
            err = PTR_ERR(xdst);
            goto put_states;
        }
        const xfrm_mode* inner = inner_mode_for(xfrm[i], family);
        if (!inner) {
            err = -EAFNOSUPPORT;
            dst_release(&xdst->u.d);
            goto put_states;
        }
        if (!prev) {
            first = xdst;
        } else {
            prev->u.d.child = &xdst->u.d;
            xdst->u.d.flags |= DST_NOHASH;
        }
        xdst->route = route;
        copy_metrics(&xdst->u.d, route);
        dst* d;
        if (xfrm[i]->props.mode != XFRM_MODE_TRANSPORT) {
            family = xfrm[i]->props.family;
            d = state_route(ns, xfrm[i], tos, &saddr, &daddr, family);
            if (IS_ERR(d)) {
                err = PTR_ERR(d);
                // This entry owns the route reference and the states from
                // here on; the chain's release frees them.
                xdst->u.d.xfrm = xfrm[i];
                for (int j = i + 1; j < nx; j++) xfrm_state_put(xfrm[j]);
                xdst->u.d.child = nullptr;
                route = nullptr;
                goto free_chain;
            }
        } else {
            d = route;
            dst_hold(d);
        }
        xdst->u.d.xfrm = xfrm[i];
        xdst->xfrm_genid = xfrm[i]->genid;
        xdst->u.d.obsolete = DST_OBSOLETE_FORCE_CHK;
        xdst->u.d.flags |= DST_HOST;
        xdst->u.d.lastuse = jiffies;
        xdst->u.d.input = dst_discard;
        xdst->u.d.output = inner->afinfo->output;
        xdst->u.d.next = prev ? &prev->u.d : nullptr;
        header_len += xfrm[i]->props.header_len;
        if (xfrm[i]->type->flags & XFRM_TYPE_NON_FRAGMENT) nfheader_len += xfrm[i]->props.header_len;
        trailer_len += xfrm[i]->props.trailer_len;
        prev = xdst;
        route = d;
    }
    prev->u.d.child = route;
    first->u.d.path = route;
    if (!route->dev) {
        err = -ENODEV;
        goto free_chain;
    }
    afinfo = xfrm_policy_get_afinfo(first->u.d.ops->family);
    if (afinfo->init_path) afinfo->init_path(first, route, nfheader_len);
    // MTUs from the innermost entry back out.
    for (xfrm_dst* x = prev; x; x = x->u.d.next ? as_xdst(x->u.d.next) : nullptr) {
        x->child_mtu_cached = dst_mtu(x->u.d.child);
        u32 mtu = xfrm_state_mtu(static_cast<xfrm_state*>(x->u.d.xfrm), x->child_mtu_cached);
        x->route_mtu_cached = dst_mtu(x->route);
        if (mtu > x->route_mtu_cached) mtu = x->route_mtu_cached;
        dst_metric_set(&x->u.d, RTAX_MTU, mtu);
    }
    for (dst* d = &first->u.d; d != route; d = d->child) {
        xfrm_dst* x = as_xdst(d);
        err = afinfo->fill_dst(x, route->dev, fl);
        if (err) goto free_chain;
        d->header_len = header_len;
        d->trailer_len = trailer_len;
        header_len -= static_cast<xfrm_state*>(d->xfrm)->props.header_len;
        trailer_len -= static_cast<xfrm_state*>(d->xfrm)->props.trailer_len;
    }
    first->u.d.flags |= DST_NOCACHE;
    return &first->u.d;

put_states:
    for (; i < nx; i++) xfrm_state_put(xfrm[i]);
free_chain:
    if (prev && route) prev->u.d.child = route;
    else if (route) dst_release(route);
    if (first) {
        first->u.d.flags |= DST_NOCACHE;
        dst_release(&first->u.d);
    }
    return static_cast<dst*>(ERR_PTR(err));
}

// The bundle for a policy: null when every template was optional and found
// nothing, so the flow passes untransformed.
dst* xfrm_resolve_and_create_bundle(xfrm_policy** pols, int num_pols, const flow_desc* fl, unsigned short family,
                               dst* dst_orig) {
    xfrm_state* xfrm[XFRM_MAX_DEPTH];
    int err = tmpl_resolve(pols, num_pols, fl, xfrm, family);
    if (err <= 0) return err ? static_cast<dst*>(ERR_PTR(err)) : nullptr;
    dst* d = bundle_create(pols[0], xfrm, err, fl, dst_orig);
    if (IS_ERR(d)) return d;
    xfrm_dst* xdst = as_xdst(d);
    xdst->num_xfrms = err;
    xdst->num_pols = num_pols;
    memcpy(xdst->pols, pols, sizeof(xfrm_policy*) * num_pols);
    xdst->policy_genid = atomic_read(&pols[0]->genid);
    return d;
}

bool xfrm_bundle_ok(xfrm_dst* first) {
    dst* path = first->u.d.path;
    if (path->obsolete && !path->ops->check(path, first->path_cookie)) return false;
    if (!first->u.d.dev || !netif_running(first->u.d.dev)) return false;
    if (first->u.d.flags & DST_XFRM_QUEUE) return true;
    xfrm_dst* last = first;
    bool changed = false;
    for (dst* d = &first->u.d; d && d->xfrm; d = d->child) {
        xfrm_dst* x = as_xdst(d);
        auto* st = static_cast<xfrm_state*>(d->xfrm);
        if (st->km.state != XFRM_STATE_VALID || x->xfrm_genid != st->genid) return false;
        if (x->num_pols > 0 && x->policy_genid != static_cast<u32>(atomic_read(&x->pols[0]->genid))) return false;
        if (x->route->obsolete && !x->route->ops->check(x->route, x->route_cookie)) return false;
        u32 mtu = dst_mtu(d->child);
        if (x->child_mtu_cached != mtu) {
            last = x;
            x->child_mtu_cached = mtu;
            changed = true;
        }
        mtu = dst_mtu(x->route);
        if (x->route_mtu_cached != mtu) {
            last = x;
            x->route_mtu_cached = mtu;
            changed = true;
        }
    }
    if (!changed) return true;
    u32 mtu = last->child_mtu_cached;
    for (xfrm_dst* x = last;; x = as_xdst(x->u.d.next)) {
        mtu = xfrm_state_mtu(static_cast<xfrm_state*>(x->u.d.xfrm), mtu);
        if (mtu > x->route_mtu_cached) mtu = x->route_mtu_cached;
        dst_metric_set(&x->u.d, RTAX_MTU, mtu);
        if (x == first) break;
        as_xdst(x->u.d.next)->child_mtu_cached = mtu;
    }
    return true;
}

// ---- Generic bundle route operations ----

dst* xfrm_dst_check(dst* d, u32) {
    if (d->obsolete < 0 && xfrm_bundle_ok(as_xdst(d))) return d;
    return nullptr;
}
unsigned xfrm_default_advmss(const dst* d) {
    u32 v = dst_metric_raw(d->path, RTAX_ADVMSS);
    return v ? v : d->path->ops->default_advmss(d->path);
}
unsigned xfrm_mtu(const dst* d) {
    u32 v = dst_metric_raw(d, RTAX_MTU);
    return v ? v : dst_mtu(d->path);
}
dst* xfrm_negative_advice(dst* d) {
    if (d->obsolete) {
        dst_release(d);
        return nullptr;
    }
    return d;
}
void xfrm_link_failure(skbuff*) {}
neighbour* xfrm_neigh_lookup(const dst* d, skbuff* skb, const void* daddr) {
    return d->path->ops->neigh_lookup(d, skb, daddr);
}

// ---- Inbound check helpers ----

bool tmpl_addr_differs(const policy_template* tmpl, const xfrm_state* x, unsigned family) {
    if (family != 2 && family != 10) return true;
    return !xfrm_addr_any(&tmpl->saddr, family) && !xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, family);
}

bool state_fits(const policy_template* tmpl, const xfrm_state* x, unsigned short family) {
    if (xfrm_state_kern(x)) return tmpl->optional && !tmpl_addr_differs(tmpl, x, tmpl->encap_family);
    return x->id.proto == tmpl->id.proto && (x->id.spi == tmpl->id.spi || !tmpl->id.spi) &&
           (x->props.reqid == tmpl->reqid || !tmpl->reqid) && x->props.mode == tmpl->mode &&
           (tmpl->aalgos_all || (tmpl->aalgos & (1u << x->props.aalgo)) ||
            !xfrm_id_proto_match(tmpl->id.proto, IPSEC_PROTO_ANY)) &&
           !(x->props.mode != XFRM_MODE_TRANSPORT && tmpl_addr_differs(tmpl, x, family));
}

// The next secpath index after the states that satisfy the template;
// -1 (no index) or -2 - index for a mismatch.
int template_ok(const policy_template* tmpl, const secpath* sp, int start, unsigned short family) {
    int idx = start;
    if (tmpl->optional) {
        if (tmpl->mode == XFRM_MODE_TRANSPORT) return start;
    } else {
        start = -1;
    }
    for (; sp && idx < sp->len; idx++) {
        if (state_fits(tmpl, sp->xvec[idx], family)) return ++idx;
        if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
            if (start == -1) start = -2 - idx;
            break;
        }
    }
    return start;
}

bool has_nontransport(const secpath* sp, int k, int* idxp) {
    for (int i = k; sp && i < sp->len; i++) {
        if (sp->xvec[i]->props.mode != XFRM_MODE_TRANSPORT) {
            *idxp = i;
            return true;
        }
    }
    return false;
}

void secpath_reject(int idx, skbuff* skb, const flow_desc* fl) {
    secpath* sp = skb_secpath(skb);
    if (!sp || idx < 0 || idx >= sp->len) return;
    xfrm_state* x = sp->xvec[idx];
    if (x->type->reject) x->type->reject(x, skb, fl);
}

}  // namespace

xfrm_policy_afinfo* xfrm_policy_get_afinfo(unsigned family) {
    if (family > XFRM_MAX_FAMILY) return nullptr;
    return read_once(policy_afinfo_tab[family]);
}

dst_ops* xfrm_net_dst_ops(net* ns, unsigned family) {
    if (family == 2) return &xfrm_net(ns)->xfrm4_dst_ops;
    return nullptr;
}

int xfrm_policy_register_afinfo(xfrm_policy_afinfo* afinfo) {
    if (!afinfo) return -EINVAL;
    if (afinfo->family > XFRM_MAX_FAMILY) return -EAFNOSUPPORT;
    spin_lock(&xfrm_policy_afinfo_lock);
    if (policy_afinfo_tab[afinfo->family]) {
        // A refused registration leaves everything as it was.
        spin_unlock(&xfrm_policy_afinfo_lock);
        return -ENOBUFS;
    }
    dst_ops* ops = afinfo->dst_ops_tmpl;
    if (!ops->kmem_cachep) ops->kmem_cachep = xfrm_dst_cache;
    if (!ops->check) ops->check = xfrm_dst_check;
    if (!ops->default_advmss) ops->default_advmss = xfrm_default_advmss;
    if (!ops->mtu) ops->mtu = xfrm_mtu;
    if (!ops->negative_advice) ops->negative_advice = xfrm_negative_advice;
    if (!ops->link_failure) ops->link_failure = xfrm_link_failure;
    if (!ops->neigh_lookup) ops->neigh_lookup = xfrm_neigh_lookup;
    if (!afinfo->garbage_collect) afinfo->garbage_collect = xfrm_garbage_collect_deferred;
    write_once(policy_afinfo_tab[afinfo->family], afinfo);
    spin_unlock(&xfrm_policy_afinfo_lock);
    dst_ops* copy = xfrm_net_dst_ops(&init_net, afinfo->family);
    if (copy) {
        rtnl_lock();
        *copy = *ops;
        rtnl_unlock();
    }
    return 0;
}
EXPORT_SYMBOL(xfrm_policy_register_afinfo);

int xfrm_policy_unregister_afinfo(xfrm_policy_afinfo* afinfo) {
    if (!afinfo) return -EINVAL;
    if (afinfo->family > XFRM_MAX_FAMILY) return -EAFNOSUPPORT;
    int err = 0;
    spin_lock(&xfrm_policy_afinfo_lock);
    if (policy_afinfo_tab[afinfo->family] != afinfo)
        err = -EINVAL;
    else
        write_once(policy_afinfo_tab[afinfo->family], static_cast<xfrm_policy_afinfo*>(nullptr));
    spin_unlock(&xfrm_policy_afinfo_lock);
    if (!err) {
        synchronize_rcu();
        dst_ops* ops = afinfo->dst_ops_tmpl;
        ops->kmem_cachep = nullptr;
        ops->check = nullptr;
        ops->negative_advice = nullptr;
        ops->link_failure = nullptr;
        afinfo->garbage_collect = nullptr;
    }
    return err;
}
EXPORT_SYMBOL(xfrm_policy_unregister_afinfo);

void xfrm_bundle_cache_init() {
    xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(xfrm_dst), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!xfrm_dst_cache) panic("xfrm: failed to allocate xfrm_dst_cache\n");
}

void xfrm_garbage_collect(net* ns) { flow_cache_flush(ns); }
EXPORT_SYMBOL(xfrm_garbage_collect);
void xfrm_garbage_collect_deferred(net* ns) { flow_cache_flush_deferred(ns); }
EXPORT_SYMBOL(xfrm_garbage_collect_deferred);

int __xfrm_decode_session(skbuff* skb, flow_desc* fl, unsigned family, int reverse) {
    xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(family);
    if (!afinfo) return -EAFNOSUPPORT;
    afinfo->decode_session(skb, fl, reverse);
    return 0;
}
EXPORT_SYMBOL(__xfrm_decode_session);

namespace {

// ---- Bundles in the flow cache ----

xfrm_dst* xdst_of(flow_result_object* flo) { return container_of(flo, xfrm_dst, fc_object); }

// A dummy stands for the policies of a flow without a chain of states: no
// route under it.
bool is_dummy(const xfrm_dst* xdst) { return !xdst->route; }

flow_result_object* xfrm_bundle_flo_get(flow_result_object* flo) {
    xfrm_dst* xdst = xdst_of(flo);
    if (is_dummy(xdst)) {
        // States were missing: look again.
        if (xdst->num_xfrms > 0) return nullptr;
    } else if ((xdst->u.d.flags & DST_XFRM_QUEUE) || !xfrm_bundle_ok(xdst)) {
        return nullptr;
    }
    dst_hold(&xdst->u.d);
    return flo;
}
int xfrm_bundle_flo_check(flow_result_object* flo) {
    xfrm_dst* xdst = xdst_of(flo);
    return !is_dummy(xdst) && xfrm_bundle_ok(xdst);
}
void xfrm_bundle_flo_delete(flow_result_object* flo) {
    xfrm_dst* xdst = xdst_of(flo);
    if (xdst->u.d.obsolete > 0) return;
    dst_release(&xdst->u.d);
}

struct bundle_ctx {
    dst* dst_orig;
    int flags;
};

int expand_policies(xfrm_policy** pols, int num_pols) {
    if (pols[0]->action != XFRM_POLICY_ALLOW) return -1;
    int n = 0;
    for (int i = 0; i < num_pols; i++) n += pols[i]->xfrm_nr;
    return n;
}

// Sends the packet later, once its flow's states exist.
int xdst_queue_output(sock* sk, skbuff* skb) {
    dst* d = skb_dst(skb);
    xfrm_policy* pol = as_xdst(d)->pols[0];
    xfrm_policy_queue* pq = &pol->polq;
    // The earlier copy is still held here: one is enough.
    if (skb_fclone_busy(sk, skb)) {
        kfree_skb(skb);
        return 0;
    }
    if (skb_queue_len(&pq->hold_queue) > XFRM_MAX_QUEUE_LEN) {
        kfree_skb(skb);
        return -EAGAIN;
    }
    skb_dst_force(skb);
    spin_lock_bh(&pq->hold_queue.lock);
    if (!pq->timeout) pq->timeout = XFRM_QUEUE_TMO_MIN;
    unsigned long next = jiffies + pq->timeout;
    if (del_timer(&pq->hold_timer)) {
        if (time_before(pq->hold_timer.expiry, next)) next = pq->hold_timer.expiry;
        xfrm_pol_put(pol);
    }
    __skb_queue_tail(&pq->hold_queue, skb);
    if (!mod_timer(&pq->hold_timer, next)) xfrm_pol_hold(pol);
    spin_unlock_bh(&pq->hold_queue.lock);
    return 0;
}

// The entry a flow's policies are cached in while no chain of states
// carries it: the policies and their count, and, when the caller can wait
// and larval states are not dropped, a route that holds its packets.
xfrm_dst* create_dummy_bundle(net* ns, xfrm_policy** pols, int num_pols, int num_xfrms, const flow_desc* fl,
                              dst* dst_orig, int flags, unsigned short family) {
    xfrm_dst* xdst = alloc_xdst(ns, family);
    if (IS_ERR(xdst)) return xdst;
    dst* d = &xdst->u.d;
    d->flags |= DST_NOCACHE;
    // From here the entry holds the policies: releasing it drops them.
    xdst->num_pols = num_pols;
    xdst->num_xfrms = num_xfrms;
    memcpy(xdst->pols, pols, sizeof(xfrm_policy*) * num_pols);
    if (!(flags & XFRM_LOOKUP_QUEUE) || xfrm_net(ns)->sysctl_larval_drop || num_xfrms <= 0) return xdst;
    xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(family);
    int err = -ENODEV;
    dst_hold(dst_orig);
    xdst->route = dst_orig;
    copy_metrics(d, dst_orig);
    d->obsolete = DST_OBSOLETE_FORCE_CHK;
    d->flags |= DST_HOST | DST_XFRM_QUEUE;
    d->lastuse = jiffies;
    d->input = dst_discard;
    d->output = xdst_queue_output;
    dst_hold(dst_orig);
    d->child = dst_orig;
    d->path = dst_orig;
    if (afinfo->init_path) afinfo->init_path(xdst, dst_orig, 0);
    if (dst_orig->dev) err = afinfo->fill_dst(xdst, dst_orig->dev, fl);
    if (err) {
        dst_release(d);
        return static_cast<xfrm_dst*>(ERR_PTR(err));
    }
    return xdst;
}

// The flow cache's resolver of output bundles. `old` is the flow's stale
// entry, whose policies are kept while none of them died.
flow_result_object* xfrm_bundle_lookup(net* ns, const flow_desc* fl, u16 family, u8 dir, flow_result_object* old,
                                      void* ctx) {
    auto* bc = static_cast<bundle_ctx*>(ctx);
    xfrm_dst* xdst = old ? xdst_of(old) : nullptr;
    xfrm_policy* pols[2] = {};
    int num_pols = 0, num_xfrms = 0;
    int err;
    dst* new_dst;
    if (xdst) {
        num_pols = xdst->num_pols;
        num_xfrms = xdst->num_xfrms;
        memcpy(pols, xdst->pols, sizeof(pols));
        bool dead = num_pols == 0;
        for (int i = 0; i < num_pols; i++) dead |= read_once(pols[i]->walk.dead) != 0;
        if (dead) {
            dst_release(&xdst->u.d);
            xdst = nullptr;
            num_pols = 0;
        }
    }
    if (!xdst) {
        pols[0] = xfrm_policy_lookup_bytype(ns, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
        if (!pols[0]) return nullptr;
        num_pols = 1;
        num_xfrms = expand_policies(pols, num_pols);
        if (num_xfrms <= 0) goto make_dummy;
    }
    new_dst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, bc->dst_orig);
    if (IS_ERR(new_dst)) {
        err = PTR_ERR(new_dst);
        if (err != -EAGAIN) goto error;
        if (!xdst) goto make_dummy;
        dst_hold(&xdst->u.d);
        return old;
    }
    if (!new_dst) {
        num_xfrms = 0;
        if (!xdst) goto make_dummy;
        xdst->num_xfrms = 0;
        dst_hold(&xdst->u.d);
        return old;
    }
    // The new bundle takes the policies over from the old one.
    if (xdst) {
        xdst->num_pols = 0;
        dst_release(&xdst->u.d);
    }
    dst_hold(new_dst);  // one for the caller, one for the cache
    return &as_xdst(new_dst)->fc_object;

make_dummy:
    xdst = create_dummy_bundle(ns, pols, num_pols, num_xfrms, fl, bc->dst_orig, bc->flags, family);
    if (IS_ERR(xdst)) {
        // A failed entry has dropped the policies with it.
        return static_cast<flow_result_object*>(ERR_PTR(PTR_ERR(xdst)));
    }
    dst_hold(&xdst->u.d);
    return &xdst->fc_object;

error:
    if (xdst)
        dst_release(&xdst->u.d);
    else
        for (int i = 0; i < num_pols; i++) xfrm_pol_put(pols[i]);
    return static_cast<flow_result_object*>(ERR_PTR(err));
}

}  // namespace

const flow_cache_ops xfrm_bundle_fc_ops = {xfrm_bundle_flo_get, xfrm_bundle_flo_check, xfrm_bundle_flo_delete};

dst* xfrm_lookup(net* ns, dst* dst_orig, const flow_desc* fl, sock* sk, int flags) {
    unsigned short family = dst_orig->ops->family;
    net_xfrm* nx = xfrm_net(ns);
    xfrm_policy* pols[2] = {};
    int num_pols = 0, num_xfrms = 0;
    xfrm_dst* xdst = nullptr;
    bool own_pols = false;  // held here rather than by a bundle
    int err;

    // A socket's own matching policy comes first; its bundles are private.
    if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
        pols[0] = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl);
        if (pols[0]) {
            num_pols = 1;
            own_pols = true;
            num_xfrms = expand_policies(pols, num_pols);
            if (num_xfrms > 0) {
                dst* bundle = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
                if (IS_ERR(bundle)) {
                    err = PTR_ERR(bundle);
                    goto error;
                }
                if (bundle) {
                    xdst = as_xdst(bundle);
                    own_pols = false;
                } else {
                    num_xfrms = 0;
                }
            }
            goto have_policy;
        }
    }
    if ((dst_orig->flags & DST_NOXFRM) || !nx->policy_count[XFRM_POLICY_OUT]) goto nopol;
    {
        bundle_ctx ctx = {dst_orig, flags};
        flow_result_object* flo = flow_cache_lookup(ns, fl, family, XFRM_POLICY_OUT, xfrm_bundle_lookup, &ctx);
        if (!flo) goto nopol;
        if (IS_ERR(flo)) {
            err = static_cast<int>(PTR_ERR(flo));
            goto drop_orig;
        }
        xdst = xdst_of(flo);
        num_pols = xdst->num_pols;
        num_xfrms = xdst->num_xfrms;
        memcpy(pols, xdst->pols, sizeof(pols));
        // States for the flow are still being negotiated.
        if (is_dummy(xdst) && num_xfrms > 0) {
            err = nx->sysctl_larval_drop ? -EREMOTE : -EAGAIN;
            goto error;
        }
    }
have_policy:
    if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
        err = -ENOENT;
        goto error;
    }
    for (int i = 0; i < num_pols; i++) pols[i]->curlft.use_time = get_seconds();
    if (num_xfrms < 0) {
        err = -EPERM;
        goto error;
    }
    if (num_xfrms > 0) {
        dst_release(dst_orig);
        dst* bundle = &xdst->u.d;
        // The outermost transformation decides how the packet leaves.
        if (bundle->xfrm && static_cast<xfrm_state*>(bundle->xfrm)->props.mode == XFRM_MODE_TUNNEL)
            bundle->flags |= DST_XFRM_TUNNEL;
        return bundle;
    }
    if (xdst) dst_release(&xdst->u.d);
    if (own_pols)
        for (int i = 0; i < num_pols; i++) xfrm_pol_put(pols[i]);
    return dst_orig;
nopol:
    if (flags & XFRM_LOOKUP_ICMP) {
        err = -ENOENT;
        goto drop_orig;
    }
    return dst_orig;
error:
    if (xdst) dst_release(&xdst->u.d);  // the bundle drops the policies it holds
    if (own_pols)
        for (int i = 0; i < num_pols; i++) xfrm_pol_put(pols[i]);
drop_orig:
    if (!(flags & XFRM_LOOKUP_KEEP_DST_REF)) dst_release(dst_orig);
    return static_cast<dst*>(ERR_PTR(err));
}
EXPORT_SYMBOL(xfrm_lookup);

dst* xfrm_lookup_route(net* ns, dst* dst_orig, const flow_desc* fl, sock* sk, int flags) {
    dst* d = xfrm_lookup(ns, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);
    if (IS_ERR(d) && PTR_ERR(d) == -EREMOTE) {
        // Like every other error, a blackhole that cannot be made leaves
        // the caller's reference with the caller.
        xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(dst_orig->ops->family);
        if (!afinfo) return static_cast<dst*>(ERR_PTR(-EINVAL));
        dst_hold(dst_orig);
        d = afinfo->blackhole_route(ns, dst_orig);  // drops the reference it was given
        if (!IS_ERR(d)) dst_release(dst_orig);
    }
    return d;
}
EXPORT_SYMBOL(xfrm_lookup_route);

int __xfrm_route_forward(skbuff* skb, unsigned short family) {
    flow_desc fl;
    if (__xfrm_decode_session(skb, &fl, family, 0) < 0) return 0;
    skb_dst_force(skb);
    dst* d = xfrm_lookup(&init_net, skb_dst(skb), &fl, nullptr, XFRM_LOOKUP_QUEUE);
    if (IS_ERR(d)) {
        skb->route = 0;
        return 0;
    }
    skb_dst_set(skb, d);
    return 1;
}
EXPORT_SYMBOL(__xfrm_route_forward);

int __xfrm_policy_check(sock* sk, int dir, skbuff* skb, unsigned short family) {
    int reverse = dir & ~3;
    dir &= 3;
    flow_desc fl;
    if (__xfrm_decode_session(skb, &fl, family, reverse) < 0) return 0;
    // NAT rewrote the packet's addresses: its policy is that of the flow
    // before the translation.
    if (void (*nat)(skbuff*, void*) = read_once(nf_nat_decode_session_hook)) nat(skb, &fl);
    secpath* sp = skb_secpath(skb);
    for (int i = sp ? sp->len - 1 : -1; i >= 0; i--)
        if (!xfrm_selector_match(&sp->xvec[i]->sel, &fl, family)) return 0;
    xfrm_policy* pol = nullptr;
    if (sk && sk->sk_policy[dir]) pol = xfrm_sk_policy_lookup(sk, dir, &fl);
    if (!pol) {
        flow_result_object* flo = flow_cache_lookup(&init_net, &fl, family, static_cast<u8>(dir), xfrm_policy_lookup,
                                                   nullptr);
        if (IS_ERR(flo)) return 0;
        if (flo) pol = container_of(flo, xfrm_policy, fc_object);
    }
    int xerr_idx = -1;
    if (!pol) {
        if (has_nontransport(sp, 0, &xerr_idx)) {
            secpath_reject(xerr_idx, skb, &fl);
            return 0;
        }
        return 1;
    }
    pol->curlft.use_time = get_seconds();
    int ok = 0;
    if (pol->action == XFRM_POLICY_ALLOW) {
        // No chain of XFRM_MAX_DEPTH states is ever built for it.
        if (pol->xfrm_nr >= XFRM_MAX_DEPTH) {
            xfrm_pol_put(pol);
            return 0;
        }
        int k = 0;
        for (int i = pol->xfrm_nr - 1; i >= 0; i--) {
            k = template_ok(&pol->xfrm_vec[i], sp, k, family);
            if (k < 0) {
                if (k < -1) xerr_idx = -(2 + k);
                goto reject;
            }
        }
        if (has_nontransport(sp, k, &xerr_idx)) goto reject;
        ok = 1;
        goto out;
    }
reject:
    secpath_reject(xerr_idx, skb, &fl);
out:
    xfrm_pol_put(pol);
    return ok;
}
EXPORT_SYMBOL(__xfrm_policy_check);

// ---- Held packets ----

void xfrm_queue_purge(skbuff_queue* list) { skb_queue_purge(list); }

// Packets held for a replaced policy move to its successor.
void xfrm_policy_requeue(xfrm_policy* old, xfrm_policy* n) {
    skbuff_queue list;
    __skb_queue_head_init(&list);
    spin_lock_bh(&old->polq.hold_queue.lock);
    while (skbuff* skb = __skb_dequeue(&old->polq.hold_queue)) __skb_queue_tail(&list, skb);
    if (del_timer(&old->polq.hold_timer)) xfrm_pol_put(old);
    spin_unlock_bh(&old->polq.hold_queue.lock);
    if (skb_queue_empty(&list)) return;
    spin_lock_bh(&n->polq.hold_queue.lock);
    while (skbuff* skb = __skb_dequeue(&n->polq.hold_queue)) __skb_queue_tail(&list, skb);
    while (skbuff* skb = __skb_dequeue(&list)) __skb_queue_tail(&n->polq.hold_queue, skb);
    n->polq.timeout = XFRM_QUEUE_TMO_MIN;
    if (!mod_timer(&n->polq.hold_timer, jiffies)) xfrm_pol_hold(n);
    spin_unlock_bh(&n->polq.hold_queue.lock);
}

// The hold timer: once the flow's first held packet finds a real bundle,
// every held packet is routed again and sent; while states are still
// missing the wait doubles, and after a minute the packets go.
void xfrm_policy_queue_process(unsigned long arg) {
    auto* pol = reinterpret_cast<xfrm_policy*>(arg);
    xfrm_policy_queue* pq = &pol->polq;
    net* ns = pol->ns;
    flow_desc fl;
    skbuff_queue list;
    spin_lock(&pq->hold_queue.lock);
    skbuff* skb = skb_peek(&pq->hold_queue);
    if (!skb) {
        spin_unlock(&pq->hold_queue.lock);
        goto out;
    }
    {
        dst* d = skb_dst(skb);
        sock* sk = skb->owner;
        (void)__xfrm_decode_session(skb, &fl, d->ops->family, 0);
        dst* path = d->path;
        dst_hold(path);
        spin_unlock(&pq->hold_queue.lock);
        dst* nd = xfrm_lookup(ns, path, &fl, sk, 0);
        // The packet's own flow may name no queueing route (it is decoded
        // from the packet, not the sender's lookup): states still being
        // negotiated keep the packets waiting all the same.
        bool waiting = IS_ERR(nd) ? PTR_ERR(nd) == -EAGAIN : (nd->flags & DST_XFRM_QUEUE) != 0;
        if (IS_ERR(nd) && !waiting) goto purge;
        if (waiting) {
            if (!IS_ERR(nd)) dst_release(nd);
            if (pq->timeout >= XFRM_QUEUE_TMO_MAX) goto purge;
            pq->timeout <<= 1;
            if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout)) xfrm_pol_hold(pol);
            goto out;
        }
        dst_release(nd);
    }
    __skb_queue_head_init(&list);
    spin_lock(&pq->hold_queue.lock);
    pq->timeout = 0;
    while (skbuff* s = __skb_dequeue(&pq->hold_queue)) __skb_queue_tail(&list, s);
    spin_unlock(&pq->hold_queue.lock);
    while ((skb = __skb_dequeue(&list))) {
        dst* d = skb_dst(skb);
        (void)__xfrm_decode_session(skb, &fl, d->ops->family, 0);
        dst_hold(d->path);
        dst* nd = xfrm_lookup(ns, d->path, &fl, skb->owner, 0);
        if (IS_ERR(nd)) {
            kfree_skb(skb);
            continue;
        }
        nf_reset(skb);
        skb_dst_drop(skb);
        skb_dst_set(skb, nd);
        (void)nd->output(skb->owner, skb);
    }
out:
    xfrm_pol_put(pol);
    return;
purge:
    spin_lock(&pq->hold_queue.lock);
    pq->timeout = 0;
    spin_unlock(&pq->hold_queue.lock);
    xfrm_queue_purge(&pq->hold_queue);
    xfrm_pol_put(pol);
}

// A departing device takes every cached bundle with it.
int xfrm_dev_event(notifier*, unsigned long event, void* ptr) {
    if (event == NETDEV_DOWN) xfrm_garbage_collect(dev_net(netdev_notifier_info_to_dev(ptr)));
    return NOTIFY_DONE;
}
