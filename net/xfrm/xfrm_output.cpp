// Packet output along a bundle: each entry's mode and type transform the
// packet in turn, under the state's lifetime and sequence-number rules.
#include <net/netfilter.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>

#include "xfrm_internal.h"

namespace {

int xfrm_output2(skbuff* skb) { return xfrm_output_resume(skb, 1); }

int make_room(skbuff* skb) {
    dst* d = skb_dst(skb);
    net_device* dev = d->dev;
    int reserve = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    int nhead = d->header_len + reserve - static_cast<int>(skb_headroom(skb));
    int ntail = dev->needed_tailroom - static_cast<int>(skb_tailroom(skb));
    if (nhead <= 0 && ntail <= 0) return 0;
    return pskb_expand_head(skb, nhead > 0 ? nhead : 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
}

// One round: the transformations up to the next tunnel-like state.
int output_one(skbuff* skb, int err) {
    dst* d = skb_dst(skb);
    auto* x = static_cast<xfrm_state*>(d->xfrm);
    if (err <= 0) goto resume;
    do {
        err = make_room(skb);
        if (err) goto error_nolock;
        err = x->outer_mode->output(x, skb);
        if (err) goto error_nolock;
        spin_lock_bh(&x->lock);
        if (x->km.state != XFRM_STATE_VALID) {
            err = -EINVAL;
            goto error;
        }
        err = xfrm_state_check_expire(x);
        if (err) goto error;
        err = x->repl->overflow(x, skb);
        if (err) goto error;
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock_bh(&x->lock);
        skb_dst_force(skb);
        err = x->type->output(x, skb);
        if (err == -EINPROGRESS) return err;
    resume:
        if (err) goto error_nolock;
        dst* child = d->child;
        if (child) dst_hold(child);
        skb_dst_drop(skb);
        if (!child) {
            err = -EHOSTUNREACH;
            goto error_nolock;
        }
        skb_dst_set(skb, child);
        d = child;
        x = static_cast<xfrm_state*>(d->xfrm);
    } while (x && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL));
    return 0;
error:
    spin_unlock_bh(&x->lock);
error_nolock:
    kfree_skb(skb);
    return err;
}

}  // namespace

int xfrm_output_resume(skbuff* skb, int err) {
    while ((err = output_one(skb, err)) == 0) {
        nf_reset(skb);
        dst* d = skb_dst(skb);
        err = d->ops->local_out(skb);
        if (err != 1) goto out;
        d = skb_dst(skb);
        if (!d->xfrm) return d->output(skb->owner, skb);
        err = NF_HOOK(d->ops->family == 2 ? NFPROTO_IPV4 : NFPROTO_IPV6, NF_INET_POST_ROUTING, skb, nullptr,
                      d->dev, xfrm_output2);
        if (err != 1) goto out;
    }
    if (err == -EINPROGRESS) err = 0;
out:
    return err;
}
EXPORT_SYMBOL(xfrm_output_resume);

namespace {

// A packet of several segments (an aggregate being forwarded) is cut into
// its segments, each transformed on its own.
int output_gso(skbuff* skb) {
    skbuff* segs = skb_gso_segment(skb, 0);
    kfree_skb(skb);
    if (IS_ERR(segs)) return static_cast<int>(PTR_ERR(segs));
    if (!segs) return -EINVAL;
    while (segs) {
        skbuff* next = segs->q_next;
        segs->q_next = nullptr;
        int err = xfrm_output_resume(segs, 1);
        if (err < 0) {
            kfree_skb_list(next);
            return err;
        }
        segs = next;
    }
    return 0;
}

}  // namespace

int xfrm_output(sock*, skbuff* skb) {
    if (skb_shinfo(skb)->gso_size) return output_gso(skb);
    // The transforms work on one linear area.
    if (skb_linearize(skb)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        int err = skb_checksum_help(skb);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    return xfrm_output_resume(skb, 1);
}
EXPORT_SYMBOL(xfrm_output);

int xfrm_inner_extract_output(xfrm_state* x, skbuff* skb) {
    const xfrm_mode* inner = x->inner_mode;
    if (x->sel.family == 0) {
        unsigned family = skb_dst(skb)->ops->family;
        inner = family == x->props.family ? x->inner_mode : x->inner_mode_iaf;
    }
    if (!inner) return -EAFNOSUPPORT;
    return inner->afinfo->extract_output(x, skb);
}
EXPORT_SYMBOL(xfrm_inner_extract_output);

void xfrm_local_error(skbuff* skb, int mtu) {
    unsigned family;
    if (skb->l3_proto == htons(0x0800))
        family = 2;
    else if (skb->l3_proto == htons(0x86DD))
        family = 10;
    else
        return;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo) return;
    afinfo->local_error(skb, mtu);
    xfrm_state_put_afinfo(afinfo);
}
EXPORT_SYMBOL(xfrm_local_error);
