// Packet input through security associations: SPI parsing, state lookup,
// the type's transformation, replay protection and the secpath a packet
// carries for the inbound policy check.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <net/netfilter.h>

#include "xfrm_internal.h"

namespace {

// Takes a packet through its nested IPsec headers and records the states it used in its secpath.
// xfrm_input finds a state by SPI, checks it, runs its type and mode, then repeats for a further
// IPsec header or hands the packet on. A type that finishes later returns -EINPROGRESS, and
// xfrm_input_resume re-enters the loop with the state and sequence number kept in the secpath and
// control block. Family callbacks come from a table whose writes are made under a lock.
// xfrm_input_init must run before the first secpath is allocated.
kmem_cache* secpath_cachep;
constinit spinlock xfrm_input_afinfo_lock = SPINLOCK_UNLOCKED;  // guards: writes of input_afinfo_tab
constinit const xfrm_input_afinfo* input_afinfo_tab[XFRM_MAX_FAMILY + 1];

// The header's bytes in the linear area, pulled there from the fragments
// when needed; its start where it now is, or null when the packet is shorter.
const u8* pull_header(skbuff* skb, unsigned len) {
    const u8* h = skb_transport_header(skb);
    // A header in front of skb->data would give a negative offset, which the cast to u32 below
    // would turn into a huge length.
    if (h < skb->data) return nullptr;
    if (!pskb_may_pull(skb, static_cast<u32>(h - skb->data) + len)) return nullptr;
    return skb_transport_header(skb);
}

int rcv_cb(skbuff* skb, unsigned family, u8 protocol, int err) {
    const xfrm_input_afinfo* afinfo = xfrm_input_get_afinfo(family);
    if (!afinfo) return -EAFNOSUPPORT;
    return afinfo->callback(skb, protocol, err);
}

}  // namespace

void xfrm_input_init() {
    secpath_cachep = kmem_cache_create("secpath_cache", sizeof(secpath), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                       nullptr);
    if (!secpath_cachep) panic("xfrm: cannot create secpath_cache\n");
}

void __secpath_destroy(secpath* sp) {
    for (int i = 0; i < sp->len; i++) xfrm_state_put(sp->xvec[i]);
    kmem_cache_free(secpath_cachep, sp);
}
EXPORT_SYMBOL(__secpath_destroy);

// Returns a secpath with a count of 1, empty when src is null. The struct copy brings src's refcnt
// along, hence the atomic_set after it. Copied states are held again because both secpaths put
// them when destroyed.
secpath* secpath_dup(secpath* src) {
    auto* sp = static_cast<secpath*>(kmem_cache_alloc(secpath_cachep, GFP_ATOMIC));
    if (!sp) return nullptr;
    sp->len = 0;
    if (src) {
        *sp = *src;
        for (int i = 0; i < sp->len; i++) xfrm_state_hold(sp->xvec[i]);
    }
    atomic_set(&sp->refcnt, 1);
    return sp;
}
EXPORT_SYMBOL(secpath_dup);

int xfrm_input_register_afinfo(const xfrm_input_afinfo* afinfo) {
    if (!afinfo) return -EINVAL;
    if (afinfo->family > XFRM_MAX_FAMILY) return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_input_afinfo_lock);
    if (input_afinfo_tab[afinfo->family])
        err = -ENOBUFS;
    else
        write_once(input_afinfo_tab[afinfo->family], afinfo);
    spin_unlock_bh(&xfrm_input_afinfo_lock);
    return err;
}
EXPORT_SYMBOL(xfrm_input_register_afinfo);

int xfrm_input_unregister_afinfo(const xfrm_input_afinfo* afinfo) {
    if (!afinfo) return -EINVAL;
    if (afinfo->family > XFRM_MAX_FAMILY) return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_input_afinfo_lock);
    if (input_afinfo_tab[afinfo->family] != afinfo)
        err = -EINVAL;
    else
        write_once(input_afinfo_tab[afinfo->family], static_cast<const xfrm_input_afinfo*>(nullptr));
    spin_unlock_bh(&xfrm_input_afinfo_lock);
    // Waits for RCU read sections that may still use the old pointer. It can sleep, so it runs
    // after the spinlock is released.
    if (!err) synchronize_rcu();
    return err;
}
EXPORT_SYMBOL(xfrm_input_unregister_afinfo);

const xfrm_input_afinfo* xfrm_input_get_afinfo(unsigned family) {
    if (family > XFRM_MAX_FAMILY) return nullptr;
    return read_once(input_afinfo_tab[family]);
}

// Returns 0 with spi and seq in network order, 1 when nexthdr is none of the three protocols, and
// -EINVAL when the header cannot be pulled. xfrm_input relies on the 1 to leave its loop.
int xfrm_parse_spi(skbuff* skb, u8 nexthdr, u32* spi, u32* seq) {
    unsigned hlen, spi_off, seq_off;
    switch (nexthdr) {
    case IPPROTO_AH_:
        hlen = 12;
        spi_off = 4;
        seq_off = 8;
        break;
    case IPPROTO_ESP_:
        hlen = 8;
        spi_off = 0;
        seq_off = 4;
        break;
    case IPPROTO_COMP_: {
        const u8* h = pull_header(skb, 4);
        if (!h) return -EINVAL;
        // The 16-bit CPI at offset 2 is widened to the 32-bit SPI form: CPI 0x1234 becomes the
        // bytes 00 00 12 34.
        u16 cpi;
        memcpy(&cpi, h + 2, 2);
        *spi = htonl(ntohs(cpi));
        *seq = 0;
        return 0;
    }
    default:
        return 1;
    }
    const u8* h = pull_header(skb, hlen);
    if (!h) return -EINVAL;
    memcpy(spi, h + spi_off, 4);
    memcpy(seq, h + seq_off, 4);
    return 0;
}
EXPORT_SYMBOL(xfrm_parse_spi);

int xfrm_prepare_input(xfrm_state* x, skbuff* skb) {
    xfrm_state_afinfo* afinfo = x->outer_mode->afinfo;
    int err = afinfo->extract_input(x, skb);
    if (err) return err;
    const xfrm_mode* inner = x->inner_mode;
    // With no family in the selector, the packet's protocol picks the mode: a match with
    // afinfo->proto keeps inner_mode, anything else takes inner_mode_iaf, which may be null.
    if (x->sel.family == 0) {
        inner = XFRM_CB(skb)->proto == afinfo->proto ? x->inner_mode : x->inner_mode_iaf;
        if (!inner) return -EAFNOSUPPORT;
    }
    skb->l3_proto = inner->afinfo->eth_proto;
    return inner->decap(x, skb);
}
EXPORT_SYMBOL(xfrm_prepare_input);

// Takes over the packet and returns 0 even when it drops it. A negative encap_type marks a resumed
// packet, for which nexthdr is the type's result, not a protocol to look up.
int xfrm_input(skbuff* skb, int nexthdr, u32 spi, int encap_type) {
    unsigned family;
    u32 seq = 0;
    xfrm_state* x = nullptr;
    const xfrm_address* daddr;
    u32 mark = skb->fwmark;
    bool decaps = false;
    bool async = false;  // the next recheck is due: the type resumed us
    const bool resumed = encap_type < 0;
    int err;

    if (encap_type < 0) {
        async = true;
        secpath* sp = skb_secpath(skb);
        x = sp->xvec[sp->len - 1];
        family = x->outer_mode->afinfo->family;
        seq = XFRM_CB(skb)->seq_low;
        goto resume;
    }
    daddr = reinterpret_cast<const xfrm_address*>(skb_network_header(skb) + XFRM_CB(skb)->daddroff);
    family = XFRM_CB(skb)->family;

    {
        secpath* sp = skb_secpath(skb);
        // The loop appends to the secpath, so one shared with another packet is copied first.
        if (!sp || atomic_read(&sp->refcnt) != 1) {
            secpath* n = secpath_dup(sp);
            if (!n) goto drop;
            secpath_put(sp);
            skb->secpath = n;
        }
    }
    if (!spi && xfrm_parse_spi(skb, nexthdr, &spi, &seq) != 0) goto drop;

    for (;;) {
        {
            secpath* sp = skb_secpath(skb);
            // Tested before the append below, so len cannot pass XFRM_MAX_DEPTH.
            if (sp->len == XFRM_MAX_DEPTH) goto drop;
            x = xfrm_state_lookup(&init_net, mark, daddr, spi, nexthdr, family);
            if (!x) goto drop;
            // The lookup's reference now belongs to the secpath, which is why the drop path does
            // not put x itself.
            sp->xvec[sp->len++] = x;
        }
        // An acquire state found by its SPI has no type or modes yet: only
        // the validity test below may look at it.
        if (XFRM_CB(skb)->tunnel && (family == 2 || family == 10) && x->outer_mode &&
            !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL))
            goto drop;
        // The state test comes first so that the later ones, repl->check among them, run on a
        // valid state only. A state without encap accepts just encap_type 0.
        spin_lock(&x->lock);
        if (x->km.state != XFRM_STATE_VALID || (x->encap ? x->encap->encap_type : 0) != encap_type ||
            x->repl->check(x, skb, seq) || xfrm_state_check_expire(x)) {
            spin_unlock(&x->lock);
            goto drop;
        }
        spin_unlock(&x->lock);
        XFRM_CB(skb)->seq_low = seq;
        XFRM_CB(skb)->seq_hi = htonl(xfrm_replay_seqhi(x, seq));
        skb_dst_force(skb);
        nexthdr = x->type->input(x, skb);
        // The type still has the packet and will finish through xfrm_input_resume, so skb must not
        // be touched here.
        if (nexthdr == -EINPROGRESS) return 0;
    resume:
        spin_lock(&x->lock);
        // Direct and resumed packets meet here with the type's result in nexthdr: a positive value
        // is the next protocol, zero or less a failure.
        if (nexthdr <= 0) {
            if (nexthdr == -EBADMSG) x->stats.integrity_failed++;
            spin_unlock(&x->lock);
            goto drop;
        }
        // Only the first state sees the caller's encapsulation; later passes expect 0. This also
        // clears the -1 of a resumed packet.
        encap_type = 0;
        // The lock was free while the type worked, so another packet with this sequence number may
        // have been accepted meanwhile.
        if (async && x->repl->recheck(x, skb, seq)) {
            spin_unlock(&x->lock);
            goto drop;
        }
        async = false;
        // The window moves only after the transformation has succeeded, so a packet that fails its
        // integrity check does not use up a sequence number.
        x->repl->advance(x, seq);
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock(&x->lock);

        XFRM_CB(skb)->proto = static_cast<u8>(nexthdr);
        const xfrm_mode* inner = x->inner_mode;
        // For a state of family 2, next header 4 keeps inner_mode, while 41 takes inner_mode_iaf.
        if (x->sel.family == 0) {
            if ((nexthdr == 4 && x->props.family == 2) || (nexthdr == 41 && x->props.family == 10))
                inner = x->inner_mode;
            else
                inner = x->inner_mode_iaf;
            if (!inner) goto drop;
        }
        if (inner->input(x, skb)) goto drop;
        if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) {
            decaps = true;
            break;
        }
        // Transport mode: the next header belongs to the same packet.
        daddr = &x->id.daddr;
        family = x->outer_mode->afinfo->family;
        // With AH in front of ESP, the first pass ends here with the ESP header's SPI and the loop
        // runs again. A plain transport protocol after that returns 1 and ends it.
        err = xfrm_parse_spi(skb, static_cast<u8>(nexthdr), &spi, &seq);
        if (err < 0) goto drop;
        if (err == 1) break;
    }
    if (rcv_cb(skb, family, x->type->proto, 0)) goto drop;
    nf_reset(skb);
    if (decaps) {
        // The route belonged to the outer packet; the inner one re-enters through netif_rx and
        // needs its own.
        skb_dst_drop(skb);
        netif_rx(skb);
        return 0;
    }
    return x->inner_mode->afinfo->transport_finish(skb, resumed);

// x is null when the lookup failed, and an acquire state may have no type; the callback then gets
// nexthdr as the protocol.
drop:
    // The family hears of every drop, a refusal of its own included.
    rcv_cb(skb, family, x && x->type ? x->type->proto : static_cast<u8>(nexthdr), -1);
    kfree_skb(skb);
    return 0;
}
EXPORT_SYMBOL(xfrm_input);

int xfrm_input_resume(skbuff* skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }
EXPORT_SYMBOL(xfrm_input_resume);
