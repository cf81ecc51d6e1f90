// nl80211: vendor commands and the driver's own messages.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// Routes a vendor command from user space to the driver callback registered for its id pair, and
// builds the replies and events the driver sends. A message under construction keeps a small
// record in its control buffer: the allocators fill it and leave the nest open for the driver's
// payload, and the send functions read it, close the message and clear it. cur_cmd_info is set
// only while a callback runs, so a reply must be allocated and sent inside that callback. Events
// answer no request and carry port and sequence 0.
vendor_ctl* ctl_of(skbuff* skb) { return reinterpret_cast<vendor_ctl*>(skb->ctl_buf); }
skbuff* __cfg80211_alloc_vendor_skb(cfg80211_rdev* rdev, int approxlen, u32 portid, u32 seq, int cmd, int attr,
                         const nl80211_vendor_cmd_info* info, gfp_t gfp) {
    // The extra 100 bytes leave room for the headers and the identifying attributes on top of the
    // caller's estimate.
    skbuff* skb = nlmsg_new(approxlen + 100, gfp);
    if (!skb) return nullptr;
    void* hdr = nl80211hdr_put(skb, portid, seq, 0, static_cast<u8>(cmd));
    nlattr* nest = nullptr;
    // The nest is opened last because whatever the driver appends afterwards must land inside it.
    if (!hdr || nla_put_u32(skb, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        (info && (nla_put_u32(skb, A::vendor_oui, info->vendor_id) || nla_put_u32(skb, A::vendor_subcommand, info->subcmd))) ||
        !(nest = nl80211_nest_start(skb, attr))) {
        kfree_skb(skb);
        return nullptr;
    }
    *ctl_of(skb) = {rdev, hdr, nest};
    return skb;
}
// Closes the message's nest and headers; its builder's record.
vendor_ctl finish_vendor_skb(skbuff* skb) {
    // The copy comes before the clearing, since the closing calls and the caller still need these
    // pointers.
    vendor_ctl c = *ctl_of(skb);
    memset(skb->ctl_buf, 0, sizeof(vendor_ctl));
    nla_nest_end(skb, c.nest);
    genlmsg_end(skb, c.hdr);
    return c;
}
int nl80211_vendor_cmd(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    wiphy* w = &rdev->wiphy_;
    nlattr** a = info->attrs;
    if (!w->vendor_commands) return -EOPNOTSUPP;
    wireless_dev* wdev = __cfg80211_wdev_from_attrs(a);
    if (IS_ERR(wdev)) {
        // -EINVAL is taken to mean that no interface was named, which some commands allow; other
        // errors end the request here.
        if (PTR_ERR(wdev) != -EINVAL) return static_cast<int>(PTR_ERR(wdev));
        wdev = nullptr;
    } else if (wdev->wiphy != w) {
        return -EINVAL;
    }
    if (!a[A::vendor_oui] || !a[A::vendor_subcommand]) return -EINVAL;
    u32 oui = nla_get_u32(a[A::vendor_oui]), sub = nla_get_u32(a[A::vendor_subcommand]);
    const wiphy_vendor_command* vcmd = nullptr;
    for (int i = 0; i < w->n_vendor_commands; i++)
        if (w->vendor_commands[i].info.vendor_id == oui && w->vendor_commands[i].info.subcmd == sub) {
            vcmd = &w->vendor_commands[i];
            break;
        }
    if (!vcmd) return -EOPNOTSUPP;
    if (vcmd->flags & (WIPHY_VENDOR_CMD_NEED_WDEV | WIPHY_VENDOR_CMD_NEED_NETDEV)) {
        if (!wdev) return -EINVAL;
        if ((vcmd->flags & WIPHY_VENDOR_CMD_NEED_NETDEV) && !wdev->netdev) return -EINVAL;
        if (vcmd->flags & WIPHY_VENDOR_CMD_NEED_RUNNING) {
            if (wdev->netdev ? !netif_running(wdev->netdev) : !wdev->p2p_started) return -ENETDOWN;
        }
    } else {
        // A callback that did not ask for an interface gets null even when the request named one.
        wdev = nullptr;
    }
    const void* data = a[A::vendor_data] ? nla_data(a[A::vendor_data]) : nullptr;
    int len = a[A::vendor_data] ? nla_len(a[A::vendor_data]) : 0;
    rdev->cur_cmd_info = info;
    int err = vcmd->doit(w, wdev, data, len);
    rdev->cur_cmd_info = nullptr;
    return err;
}

}  // namespace nl80211_impl

extern "C" skbuff* __cfg80211_alloc_reply_skb(wiphy* w, int cmd, int attr, int approxlen) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    if (WARN_ON(!rdev->cur_cmd_info)) return nullptr;
    return __cfg80211_alloc_vendor_skb(rdev, approxlen, rdev->cur_cmd_info->snd_portid, rdev->cur_cmd_info->snd_seq, cmd, attr,
                            nullptr, GFP_KERNEL);
}
EXPORT_SYMBOL(__cfg80211_alloc_reply_skb);
extern "C" skbuff* __cfg80211_alloc_event_skb(wiphy* w, int cmd, int attr, int idx, int approxlen, gfp_t gfp) {
    const nl80211_vendor_cmd_info* info = nullptr;
    if (cmd == 45) {
        if (WARN_ON(idx != -1)) return nullptr;
    } else if (cmd == 103) {
        // With 2 registered events, idx 0 and 1 pass and 2 is refused.
        if (WARN_ON(idx < 0 || idx >= w->n_vendor_events)) return nullptr;
        info = &w->vendor_events[idx];
    } else {
        WARN_ON(1);
        return nullptr;
    }
    return __cfg80211_alloc_vendor_skb(wiphy_to_rdev(w), approxlen, 0, 0, cmd, attr, info, gfp);
}
EXPORT_SYMBOL(__cfg80211_alloc_event_skb);
// Vendor events go to the "vendor" group; test-mode events have no group
// in this family and are dropped.
extern "C" void __cfg80211_send_event_skb(skbuff* skb, gfp_t gfp) {
    // Taken from the record before finish_vendor_skb wipes it.
    nlattr* nest = ctl_of(skb)->nest;
    bool vendor = nest && nest->attr_type == A::vendor_data;
    finish_vendor_skb(skb);
    if (!vendor) {
        static bool warned;
        if (!warned) WARN_ON(1);
        warned = true;
        kfree_skb(skb);
        return;
    }
    nl80211_multicast(skb, MCGRP_VENDOR, gfp);
}
EXPORT_SYMBOL(__cfg80211_send_event_skb);
extern "C" int cfg80211_vendor_cmd_reply(skbuff* skb) {
    // The copy keeps rdev reachable after the record is cleared. The message is used up on the
    // error path too, so the caller must not free it.
    vendor_ctl c = *ctl_of(skb);
    if (WARN_ON(!c.rdev || !c.rdev->cur_cmd_info)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    finish_vendor_skb(skb);
    return genlmsg_reply(skb, c.rdev->cur_cmd_info);
}
EXPORT_SYMBOL(cfg80211_vendor_cmd_reply);
