// nl80211: the regulatory commands and their events.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// ---- Regulatory ----

int nl80211_put_regdom(const ieee80211_regdomain* regdom, skbuff* msg) {
    namespace R = nl80211_rule_attr;
    // The two letters have no terminator in the domain, so a three-byte copy with one is sent.
    char alpha2[3] = {regdom->alpha2[0], regdom->alpha2[1], 0};
    if (nla_put(msg, A::country_code, 3, alpha2)) return -EMSGSIZE;
    // Region 0 means none is set, and the attribute is then left out.
    if (regdom->dfs_region && nla_put_u8(msg, A::dfs_region, static_cast<u8>(regdom->dfs_region))) return -EMSGSIZE;
    // On an error the nests stay open. That is harmless only because the callers throw the message
    // away or cancel it back to its header, and a new caller must do the same.
    nlattr* nl_reg_rules = nl80211_nest_start(msg, A::regulatory_rules);
    if (!nl_reg_rules) return -EMSGSIZE;
    for (u32 i = 0; i < regdom->n_reg_rules; i++) {
        const ieee80211_reg_rule* rule = &regdom->reg_rules[i];
        // The nested attribute's type is just the rule's position, counted from 0.
        nlattr* nl_reg_rule = nl80211_nest_start(msg, static_cast<int>(i));
        if (!nl_reg_rule) return -EMSGSIZE;
        u32 bw = rule->freq_range.max_bandwidth_khz;
        if (!bw) bw = reg_get_max_bandwidth(regdom, rule);  // stored as "whatever fits"
        if (nla_put_u32(msg, R::flags, rule->flags) || nla_put_u32(msg, R::start_khz, rule->freq_range.start_freq_khz) ||
            nla_put_u32(msg, R::end_khz, rule->freq_range.end_freq_khz) || nla_put_u32(msg, R::max_bandwidth_khz, bw) ||
            nla_put_u32(msg, R::max_antenna_gain, rule->power_rule.max_antenna_gain) ||
            nla_put_u32(msg, R::max_eirp, rule->power_rule.max_eirp) || nla_put_u32(msg, R::dfs_cac_ms, rule->dfs_cac_ms))
            return -EMSGSIZE;
        nla_nest_end(msg, nl_reg_rule);
    }
    nla_nest_end(msg, nl_reg_rules);
    return 0;
}
// Replies with one domain: the wiphy's own if the request names a wiphy that has one, otherwise
// the global one. Errors after the allocation must free msg, since only genlmsg_reply takes it
// over.
int nl80211_get_reg_do(skbuff*, genl_info* info) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOBUFS;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, C::get_reg_do);
    if (!hdr) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    const ieee80211_regdomain* regdom = nullptr;
    if (info->attrs[A::wiphy_index]) {
        cfg80211_rdev* rdev = __cfg80211_rdev_from_attrs(info->attrs);
        if (IS_ERR(rdev)) {
            kfree_skb(msg);
            return static_cast<int>(PTR_ERR(rdev));
        }
        wiphy* w = &rdev->wiphy_;
        if (w->regd) {
            regdom = w->regd;
            // The wiphy index is added only with a wiphy's own domain, so its absence tells user
            // space that the global domain was returned.
            if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx))) goto put_failure;
        } else if (w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) {
            // A self-managed wiphy does not follow the global domain, so falling back to it would
            // report rules that do not apply.
            WARN_ON(1);
            kfree_skb(msg);
            return -EINVAL;
        }
    }
    if (!regdom) {
        if (reg_last_request_cell_base() && nla_put_u32(msg, A::user_hint_type, 1)) goto put_failure;
        regdom = get_cfg80211_regdom();
    }
    // Having no domain at all ends in the same -EMSGSIZE as a message that is too small.
    if (!regdom || nl80211_put_regdom(regdom, msg)) goto put_failure;
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
put_failure:
    kfree_skb(msg);
    return -EMSGSIZE;
}
// One domain of the regulatory dump: the global one (w null) or a
// wiphy's own.
int nl80211_send_regdom(skbuff* msg, netlink_callback* cb, u32 seq, int flags, wiphy* w,
                        const ieee80211_regdomain* regdom) {
    void* hdr = nl80211hdr_put(msg, NETLINK_CB(cb->skb)->portid, seq, flags, C::get_reg_do);
    if (!hdr) return -EMSGSIZE;
    // The device list changed since the dump's last record: user space
    // sees the dump was interrupted.
    cb->seq = cfg80211_rdev_list_generation;
    genl_dump_check_consistent(cb, hdr);
    if (nl80211_put_regdom(regdom, msg)) goto fail;
    if (w) {
        if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(get_wiphy_idx(w)))) goto fail;
        if ((w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) && nla_put_flag(msg, A::self_managed_regulatory))
            goto fail;
    } else {
        if (reg_last_request_cell_base() && nla_put_u32(msg, A::user_hint_type, 1)) goto fail;
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    // The message may already hold earlier records of the dump, so only this one is taken back and
    // the buffer is kept.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}
// The global domain (index 0), then each wiphy's own domain (from index
// 2, in device order); args[2] is the next index to send.
int nl80211_get_reg_dump(skbuff* skb, netlink_callback* cb) {
    // The stored value works as the index of the last domain sent. With two wiphys that have
    // domains, a first part that fits the global one and one wiphy stores 2; the next part skips
    // up to 2 and sends index 3.
    long start = cb->args[2];
    long idx = 0;
    int err = 0;
    rtnl_lock();
    if (start == 0) {
        if (const ieee80211_regdomain* global = get_cfg80211_regdom()) {
            err = nl80211_send_regdom(skb, cb, cb->nlh->nlmsg_seq, NLM_F_MULTI, nullptr, global);
            // A global domain that does not fit returns the error and leaves args[2] at 0.
            if (err) goto out;
        }
        // Marks the global slot as done even when there is no global domain, so later parts go
        // straight to the wiphys.
        start = 1;
    }
    idx = 1;
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        wiphy* w = &rdev->wiphy_;
        // Wiphys without a domain take no index, so the numbering counts only the domains that can
        // be sent.
        if (!w->regd) continue;
        if (++idx <= start) continue;
        if (nl80211_send_regdom(skb, cb, cb->nlh->nlmsg_seq, NLM_F_MULTI, w, w->regd)) {
            // Steps back so that the domain that did not fit is the first one tried in the next
            // part.
            idx--;
            break;
        }
    }
    cb->args[2] = idx;
    // A positive length asks for another part. Once everything has been sent, nothing is added,
    // the length is 0 and the dump ends.
    err = static_cast<int>(skb->len);
out:
    rtnl_unlock();
    return err;
}
// Takes a complete domain from user space in two passes over the rules: the first counts them to
// size the allocation, the second parses them into it. Both walk the same attribute, so rule_idx
// cannot pass num_rules.
int nl80211_set_reg(skbuff*, genl_info* info) {
    namespace R = nl80211_rule_attr;
    nlattr** a = info->attrs;
    if (!a[A::country_code] || !a[A::regulatory_rules]) return -EINVAL;
    auto* alpha2 = static_cast<const char*>(nla_data(a[A::country_code]));
    if (nla_len(a[A::country_code]) < 2) return -EINVAL;
    u8 dfs_region = a[A::dfs_region] ? nla_get_u8(a[A::dfs_region]) : 0;
    // The rule count comes from the message: bound it before allocating.
    u32 num_rules = 0;
    nlattr* nl_reg_rule;
    int rem;
    nla_for_each_nested(nl_reg_rule, a[A::regulatory_rules], rem) {
        num_rules++;
        if (num_rules > NL80211_MAX_SUPP_REG_RULES) return -EINVAL;
    }
    // Only a country the regulatory core is waiting for is accepted, and this is settled before
    // any memory is taken.
    if (!reg_is_valid_request(alpha2)) return -EINVAL;
    // The rules sit in the same allocation, right behind the domain's header, so one kfree
    // releases everything.
    size_t size = sizeof(ieee80211_regdomain) + num_rules * sizeof(ieee80211_reg_rule);
    auto* rd = static_cast<ieee80211_regdomain*>(kzalloc(size, GFP_KERNEL));
    if (!rd) return -ENOMEM;
    rd->n_reg_rules = num_rules;
    rd->alpha2[0] = alpha2[0];
    rd->alpha2[1] = alpha2[1];
    // An unsupported region is not an error; the zeroed field simply stays 0.
    if (reg_supported_dfs_region(dfs_region)) rd->dfs_region = dfs_region;
    static constexpr nla_policy reg_rule_policy[R::max + 1] = {
        {}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
    };
    u32 rule_idx = 0;
    nla_for_each_nested(nl_reg_rule, a[A::regulatory_rules], rem) {
        nlattr* tb[R::max + 1];
        int err = nla_parse(tb, R::max, static_cast<nlattr*>(nla_data(nl_reg_rule)), nla_len(nl_reg_rule), reg_rule_policy);
        if (err) {
            kfree(rd);
            return err;
        }
        // Antenna gain and CAC time are optional and stay 0 when absent; the other five values
        // must be given for every rule.
        if (!tb[R::flags] || !tb[R::start_khz] || !tb[R::end_khz] || !tb[R::max_bandwidth_khz] || !tb[R::max_eirp]) {
            kfree(rd);
            return -EINVAL;
        }
        ieee80211_reg_rule* r = &rd->reg_rules[rule_idx++];
        r->flags = nla_get_u32(tb[R::flags]);
        r->freq_range.start_freq_khz = nla_get_u32(tb[R::start_khz]);
        r->freq_range.end_freq_khz = nla_get_u32(tb[R::end_khz]);
        r->freq_range.max_bandwidth_khz = nla_get_u32(tb[R::max_bandwidth_khz]);
        r->power_rule.max_eirp = nla_get_u32(tb[R::max_eirp]);
        if (tb[R::max_antenna_gain]) r->power_rule.max_antenna_gain = nla_get_u32(tb[R::max_antenna_gain]);
        if (tb[R::dfs_cac_ms]) r->dfs_cac_ms = nla_get_u32(tb[R::dfs_cac_ms]);
    }
    // Hands rd over: it is neither used nor freed here afterwards, whatever the result.
    return set_regdom(rd);
}
int nl80211_req_set_reg(skbuff*, genl_info* info) {
    // Until a global domain exists there is nothing a hint could act on, so the caller is told to
    // try later.
    if (!get_cfg80211_regdom()) return -EINPROGRESS;
    u32 type = info->attrs[A::user_hint_type] ? nla_get_u32(info->attrs[A::user_hint_type]) : 0;
    switch (type) {
    case 0:
    case 1: {
        nlattr* cc = info->attrs[A::country_code];
        // The hint reads two letters, so a shorter attribute must not get through.
        if (!cc || nla_len(cc) < 2) return -EINVAL;
        auto* alpha2 = static_cast<const char*>(nla_data(cc));
        rtnl_lock();
        int err = regulatory_hint_user(alpha2, type);
        rtnl_unlock();
        return err;
    }
    case 2:
        return regulatory_hint_indoor_user();
    default:
        return -EINVAL;
    }
}

}  // namespace nl80211_impl

namespace {

// A domain changed: the global one (command 36) or a wiphy's own (113).
void nl80211_common_reg_change_event(u8 cmd, regulatory_request* request) {
    // Nobody waits for an event's result, so any failure just drops it.
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr) goto fail;
    if (nla_put_u8(msg, A::regulatory_initiator, static_cast<u8>(request->initiator))) goto fail;
    {
        // The extra block keeps a2 and type out of the scope of the fail label, since C++ forbids
        // a goto that jumps past their initialisation into their scope.
        const char* a2 = request->alpha2;
        // The order matters: "00" gives 1 and "99" gives 2 even for an intersected request, while
        // "98" or any other intersected request gives 3. An ordinary code such as "DE" gives 0,
        // and only then are the letters sent.
        u8 type = (a2[0] == '0' && a2[1] == '0')                       ? 1
                  : (a2[0] == '9' && a2[1] == '9')                     ? 2
                  : ((a2[0] == '9' && a2[1] == '8') || request->intersect) ? 3
                                                                         : 0;
        if (nla_put_u8(msg, A::regulatory_type, type)) goto fail;
        if (type == 0) {
            char cc[3] = {a2[0], a2[1], 0};
            if (nla_put(msg, A::country_code, 3, cc)) goto fail;
        }
    }
    // An index of -1 means the request belongs to no wiphy. The lookup can also fail, and the
    // event then goes out without wiphy details.
    if (request->wiphy_idx != -1) {
        wiphy* w = wiphy_idx_to_wiphy(request->wiphy_idx);
        if (w && nla_put_u32(msg, A::wiphy_index, static_cast<u32>(request->wiphy_idx))) goto fail;
        if (w && (w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) && nla_put_flag(msg, A::self_managed_regulatory))
            goto fail;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_REGULATORY, GFP_ATOMIC);
    return;
fail:
    kfree_skb(msg);
}

}  // namespace
void nl80211_send_reg_change_event(regulatory_request* request) {
    nl80211_common_reg_change_event(C::reg_change_event, request);
}
void nl80211_send_wiphy_reg_change_event(regulatory_request* request) {
    nl80211_common_reg_change_event(C::wiphy_reg_change_event, request);
}
void nl80211_send_beacon_hint_event(wiphy* w, ieee80211_channel* before, ieee80211_channel* after) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_ATOMIC);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, C::beacon_hint_event);
    // Declared without a value because the goto below may not jump over an initialisation.
    nlattr* nest;
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(get_wiphy_idx(w)))) goto fail;
    // The channel is sent twice, as it was and as it is now, so that a listener can see which
    // restrictions were lifted.
    nest = nl80211_nest_start(msg, A::channel_before);
    if (!nest || nl80211_msg_put_channel(msg, before, false)) goto fail;
    nla_nest_end(msg, nest);
    nest = nl80211_nest_start(msg, A::channel_after);
    if (!nest || nl80211_msg_put_channel(msg, after, false)) goto fail;
    nla_nest_end(msg, nest);
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_REGULATORY, GFP_ATOMIC);
    return;
fail:
    kfree_skb(msg);
}
