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
        // A chain of up to XFRM_MAX_DEPTH states is allowed, the full
        // depth included.
        if (cnx + pols[i]->xfrm_nr > XFRM_MAX_DEPTH) {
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
dst* resolve_and_create_bundle(xfrm_policy** pols, int num_pols, const flow_desc* fl, unsigned short family,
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

bool bundle_ok(xfrm_dst* first) {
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
    if (d->obsolete < 0 && bundle_ok(as_xdst(d))) return d;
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

// Bundles are built per lookup and never cached, so there is no cache of
// them to flush.
void xfrm_garbage_collect(net*) {}
EXPORT_SYMBOL(xfrm_garbage_collect);
void xfrm_garbage_collect_deferred(net*) {}
EXPORT_SYMBOL(xfrm_garbage_collect_deferred);

int __xfrm_decode_session(skbuff* skb, flow_desc* fl, unsigned family, int reverse) {
    xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(family);
    if (!afinfo) return -EAFNOSUPPORT;
    afinfo->decode_session(skb, fl, reverse);
    return 0;
}
EXPORT_SYMBOL(__xfrm_decode_session);

dst* xfrm_lookup(net* ns, dst* dst_orig, const flow_desc* fl, sock* sk, int flags) {
    unsigned short family = dst_orig->ops->family;
    netns_xfrm* nx = xfrm_net(ns);
    xfrm_policy* pols[2] = {};
    int num_pols = 0, num_xfrms = 0;
    dst* bundle = nullptr;
    bool from_socket;
    int err;

    // A socket's own matching policy comes first; its bundles are private.
    if (sk && sk->sk_policy[XFRM_POLICY_OUT]) pols[0] = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl);
    from_socket = pols[0] != nullptr;
    if (!pols[0]) {
        if ((dst_orig->flags & DST_NOXFRM) || !nx->policy_count[XFRM_POLICY_OUT]) goto nopol;
        pols[0] = xfrm_policy_lookup_bytype(ns, XFRM_POLICY_TYPE_MAIN, fl, family, XFRM_POLICY_OUT);
        if (!pols[0]) goto nopol;
    }
    num_pols = 1;
    num_xfrms = pols[0]->action != XFRM_POLICY_ALLOW ? -1 : pols[0]->xfrm_nr;
    if (num_xfrms > 0) {
        bundle = resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
        if (IS_ERR(bundle)) {
            err = PTR_ERR(bundle);
            bundle = nullptr;
            // States are being negotiated for a system policy.
            if (!from_socket && err == -EAGAIN) err = nx->sysctl_larval_drop ? -EREMOTE : -EAGAIN;
            goto drop_pols;
        }
        if (!bundle) num_xfrms = 0;
    }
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
        for (dst* d = bundle; d && d->xfrm; d = d->child) {
            if (static_cast<xfrm_state*>(d->xfrm)->props.mode == XFRM_MODE_TUNNEL) {
                bundle->flags |= DST_XFRM_TUNNEL;
                break;
            }
        }
        return bundle;
    }
    for (int i = 0; i < num_pols; i++) xfrm_pol_put(pols[i]);
    return dst_orig;
nopol:
    if (flags & XFRM_LOOKUP_ICMP) {
        err = -ENOENT;
        goto drop_orig;
    }
    return dst_orig;
error:
    if (bundle) {
        dst_release(bundle);  // the bundle drops the policies it holds
        goto drop_orig;
    }
drop_pols:
    for (int i = 0; i < num_pols; i++) xfrm_pol_put(pols[i]);
drop_orig:
    if (!(flags & XFRM_LOOKUP_KEEP_DST_REF)) dst_release(dst_orig);
    return static_cast<dst*>(ERR_PTR(err));
}
EXPORT_SYMBOL(xfrm_lookup);

dst* xfrm_lookup_route(net* ns, dst* dst_orig, const flow_desc* fl, sock* sk, int flags) {
    dst* d = xfrm_lookup(ns, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);
    if (IS_ERR(d) && PTR_ERR(d) == -EREMOTE) {
        xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(dst_orig->ops->family);
        if (!afinfo) {
            dst_release(dst_orig);
            return static_cast<dst*>(ERR_PTR(-EINVAL));
        }
        return afinfo->blackhole_route(ns, dst_orig);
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
    secpath* sp = skb_secpath(skb);
    for (int i = sp ? sp->len - 1 : -1; i >= 0; i--)
        if (!xfrm_selector_match(&sp->xvec[i]->sel, &fl, family)) return 0;
    xfrm_policy* pol = nullptr;
    if (sk && sk->sk_policy[dir]) pol = xfrm_sk_policy_lookup(sk, dir, &fl);
    if (!pol) pol = xfrm_policy_lookup_bytype(&init_net, XFRM_POLICY_TYPE_MAIN, &fl, family, dir);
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
        // A policy may carry the full depth of templates.
        if (pol->xfrm_nr > XFRM_MAX_DEPTH) {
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
    n->polq.timeout = HZ / 10;
    if (!mod_timer(&n->polq.hold_timer, jiffies)) xfrm_pol_hold(n);
    spin_unlock_bh(&n->polq.hold_queue.lock);
}

// Lookups never hand out a queueing bundle, so nothing is ever held; the
// timer only gives back its reference.
void xfrm_policy_queue_process(unsigned long arg) {
    auto* pol = reinterpret_cast<xfrm_policy*>(arg);
    xfrm_queue_purge(&pol->polq.hold_queue);
    xfrm_pol_put(pol);
}
