// nl80211: wake-on-WLAN, receive coalescing, admitted traffic streams and direct-link
// channel switches.
#include "nl80211-internal.h"

#include <net/inet_common.h>
#include <net/inet_hashtables.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/net.h>

using namespace nl80211_impl;

namespace nl80211_impl {

constexpr nla_policy pattern_policy[PKTPAT_MAX + 1] = {{}, {NLA_BINARY, 0}, {NLA_BINARY, 0}, {NLA_U32, 0}};
constexpr nla_policy nl80211_coalesce_policy[COALESCE_RULE_MAX + 1] = {{}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_NESTED, 0}};
constexpr wowlan_policy_table make_wowlan_policy() {
    wowlan_policy_table t = {};
    t.p[WOWLAN_TRIG_ANY] = {NLA_FLAG, 0};
    t.p[WOWLAN_TRIG_DISCONNECT] = {NLA_FLAG, 0};
    t.p[WOWLAN_TRIG_MAGIC_PKT] = {NLA_FLAG, 0};
    t.p[WOWLAN_TRIG_PKT_PATTERN] = {NLA_NESTED, 0};
    for (int f = WOWLAN_TRIG_GTK_REKEY_SUPPORTED; f <= WOWLAN_TRIG_RFKILL_RELEASE; f++) t.p[f] = {NLA_FLAG, 0};
    t.p[WOWLAN_TRIG_TCP_CONNECTION] = {NLA_NESTED, 0};
    t.p[WOWLAN_TRIG_NET_DETECT] = {NLA_NESTED, 0};
    return t;
}
constexpr wowlan_policy_table nl80211_wowlan_policy = make_wowlan_policy();
void free_patterns(cfg80211_pkt_pattern* p, int n) {
    for (int i = 0; p && i < n; i++) kfree(p[i].mask);  // mask and pattern share one block
    kfree(p);
}
// A list of nested patterns within the wiphy's limits: each has a pattern,
// a mask of a bit a byte, and an offset.
int parse_patterns(nlattr* list, const pattern_limits& lim, cfg80211_pkt_pattern** out, int* n_out) {
    int n = 0, rem;
    nlattr* pat;
    nla_for_each_nested(pat, list, rem) n++;
    if (!n || n > lim.n_patterns) return -EINVAL;
    auto* pats = static_cast<cfg80211_pkt_pattern*>(kcalloc(static_cast<size_t>(n), sizeof(cfg80211_pkt_pattern), GFP_KERNEL));
    if (!pats) return -ENOMEM;
    int i = 0, err = 0;
    nla_for_each_nested(pat, list, rem) {
        nlattr* tb[PKTPAT_MAX + 1] = {};
        err = nla_parse(tb, PKTPAT_MAX, static_cast<nlattr*>(nla_data(pat)), nla_len(pat), pattern_policy);
        if (err) break;
        err = -EINVAL;
        if (!tb[PKTPAT_MASK] || !tb[PKTPAT_PATTERN]) break;
        int len = nla_len(tb[PKTPAT_PATTERN]), mask_len = (len + 7) / 8;
        if (len < lim.min_len || len > lim.max_len || nla_len(tb[PKTPAT_MASK]) != mask_len) break;
        u32 off = tb[PKTPAT_OFFSET] ? nla_get_u32(tb[PKTPAT_OFFSET]) : 0;
        if (off > static_cast<u32>(lim.max_offset)) break;
        auto* mem = static_cast<u8*>(kmalloc(static_cast<size_t>(mask_len + len), GFP_KERNEL));
        if (!mem) {
            err = -ENOMEM;
            break;
        }
        memcpy(mem, nla_data(tb[PKTPAT_MASK]), static_cast<size_t>(mask_len));
        memcpy(mem + mask_len, nla_data(tb[PKTPAT_PATTERN]), static_cast<size_t>(len));
        pats[i++] = {mem, mem + mask_len, len, static_cast<int>(off)};
        err = 0;
    }
    if (err) {
        free_patterns(pats, i);
        return err;
    }
    *out = pats;
    *n_out = n;
    return 0;
}
int put_patterns(skbuff* msg, int attr, const cfg80211_pkt_pattern* p, int n) {
    nlattr* list = nla_nest_start(msg, attr);
    if (!list) return -ENOBUFS;
    for (int i = 0; i < n; i++) {
        nlattr* one = nla_nest_start(msg, i + 1);
        if (!one || nla_put(msg, PKTPAT_MASK, (p[i].pattern_len + 7) / 8, p[i].mask) ||
            nla_put(msg, PKTPAT_PATTERN, p[i].pattern_len, p[i].pattern) ||
            nla_put_u32(msg, PKTPAT_OFFSET, static_cast<u32>(p[i].pkt_offset)))
            return -ENOBUFS;
        nla_nest_end(msg, one);
    }
    nla_nest_end(msg, list);
    return 0;
}
constexpr nla_policy nl80211_wowlan_tcp_policy[WOWLAN_TCP_MAX + 1] = {
    {},           {NLA_U32, 0},     {NLA_U32, 0},     {NLA_UNSPEC, 6}, {NLA_U16, 0}, {NLA_U16, 0},
    {NLA_BINARY, 0}, {NLA_UNSPEC, sizeof(nl80211_wowlan_tcp_data_seq)},
    {NLA_UNSPEC, sizeof(nl80211_wowlan_tcp_data_token)}, {NLA_U32, 0}, {NLA_BINARY, 0}, {NLA_BINARY, 0},
};

void free_wowlan_tcp(cfg80211_wowlan_tcp* tcp) {
    if (!tcp) return;
    if (tcp->sock) sock_release(tcp->sock);
    kfree(tcp);
}

// A wake-up TCP connection within the device's limits, with a kernel TCP
// socket holding its source port for as long as the configuration lasts.
int nl80211_parse_wowlan_tcp(const wiphy_wowlan_tcp_support* ts, const nlattr* attr, cfg80211_wowlan_tcp** out) {
    if (!ts) return -EINVAL;
    nlattr* tb[WOWLAN_TCP_MAX + 1] = {};
    if (int err = nla_parse(tb, WOWLAN_TCP_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr),
                            nl80211_wowlan_tcp_policy))
        return err;
    if (!tb[WOWLAN_TCP_SRC_IPV4] || !tb[WOWLAN_TCP_DST_IPV4] || !tb[WOWLAN_TCP_DST_MAC] || !tb[WOWLAN_TCP_DST_PORT] ||
        !tb[WOWLAN_TCP_DATA_PAYLOAD] || !tb[WOWLAN_TCP_DATA_INTERVAL] || !tb[WOWLAN_TCP_WAKE_PAYLOAD] ||
        !tb[WOWLAN_TCP_WAKE_MASK])
        return -EINVAL;
    const u32 data_size = static_cast<u32>(nla_len(tb[WOWLAN_TCP_DATA_PAYLOAD]));
    const u32 interval = nla_get_u32(tb[WOWLAN_TCP_DATA_INTERVAL]);
    const u32 wake_size = static_cast<u32>(nla_len(tb[WOWLAN_TCP_WAKE_PAYLOAD]));
    const u32 wake_mask_size = (wake_size + 7) / 8;
    if (data_size > ts->data_payload_max || !interval || interval > ts->data_interval_max ||
        wake_size > ts->wake_payload_max || static_cast<u32>(nla_len(tb[WOWLAN_TCP_WAKE_MASK])) != wake_mask_size)
        return -EINVAL;
    const nl80211_wowlan_tcp_data_token* tok = nullptr;
    u32 tokens_size = 0;
    if (const nlattr* a = tb[WOWLAN_TCP_DATA_PAYLOAD_TOKEN]) {
        tok = static_cast<const nl80211_wowlan_tcp_data_token*>(nla_data(a));
        tokens_size = static_cast<u32>(nla_len(a)) - sizeof(*tok);
        if (!tok->len || tokens_size % tok->len || !ts->tok || tok->len > ts->tok->max_len ||
            tok->len < ts->tok->min_len || tokens_size > ts->tok->bufsize ||
            static_cast<u64>(tok->offset) + tok->len > data_size)
            return -EINVAL;
    }
    const nl80211_wowlan_tcp_data_seq* seq = nullptr;
    if (const nlattr* a = tb[WOWLAN_TCP_DATA_PAYLOAD_SEQ]) {
        seq = static_cast<const nl80211_wowlan_tcp_data_seq*>(nla_data(a));
        if (!ts->seq || !seq->len || seq->len > 4 || static_cast<u64>(seq->offset) + seq->len > data_size)
            return -EINVAL;
    }
    auto* cfg = static_cast<cfg80211_wowlan_tcp*>(
        kzalloc(sizeof(cfg80211_wowlan_tcp) + tokens_size + data_size + wake_size + wake_mask_size, GFP_KERNEL));
    if (!cfg) return -ENOMEM;
    cfg->src = nla_get_u32(tb[WOWLAN_TCP_SRC_IPV4]);
    cfg->dst = nla_get_u32(tb[WOWLAN_TCP_DST_IPV4]);
    memcpy(cfg->dst_mac, nla_data(tb[WOWLAN_TCP_DST_MAC]), 6);
    cfg->dst_port = nla_get_u16(tb[WOWLAN_TCP_DST_PORT]);
    if (int err = sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &cfg->sock)) {
        kfree(cfg);
        return err;
    }
    const u16 port = tb[WOWLAN_TCP_SRC_PORT] ? nla_get_u16(tb[WOWLAN_TCP_SRC_PORT]) : 0;
    if (inet_csk_get_port(cfg->sock->sk, port)) {
        free_wowlan_tcp(cfg);
        return -EADDRINUSE;
    }
    cfg->src_port = cfg->sock->sk->sk_num;
    u8* tail = cfg->payload_tok.token_stream + tokens_size;
    if (tok) {
        cfg->payload_tok.offset = tok->offset;
        cfg->payload_tok.len = tok->len;
        memcpy(cfg->payload_tok.token_stream, tok->token_stream, tokens_size);
        cfg->tokens_size = tokens_size;
    }
    if (seq) cfg->payload_seq = *seq;
    cfg->payload_len = static_cast<int>(data_size);
    cfg->payload = tail;
    memcpy(tail, nla_data(tb[WOWLAN_TCP_DATA_PAYLOAD]), data_size);
    tail += data_size;
    cfg->data_interval = interval;
    cfg->wake_len = wake_size;
    cfg->wake_data = tail;
    memcpy(tail, nla_data(tb[WOWLAN_TCP_WAKE_PAYLOAD]), wake_size);
    tail += wake_size;
    cfg->wake_mask = tail;
    memcpy(tail, nla_data(tb[WOWLAN_TCP_WAKE_MASK]), wake_mask_size);
    *out = cfg;
    return 0;
}

int put_wowlan_tcp(skbuff* msg, const cfg80211_wowlan_tcp* tcp) {
    nlattr* n = nla_nest_start(msg, WOWLAN_TRIG_TCP_CONNECTION);
    if (!n || nla_put_u32(msg, WOWLAN_TCP_SRC_IPV4, tcp->src) || nla_put_u32(msg, WOWLAN_TCP_DST_IPV4, tcp->dst) ||
        nla_put(msg, WOWLAN_TCP_DST_MAC, 6, tcp->dst_mac) || nla_put_u16(msg, WOWLAN_TCP_SRC_PORT, tcp->src_port) ||
        nla_put_u16(msg, WOWLAN_TCP_DST_PORT, tcp->dst_port) ||
        nla_put(msg, WOWLAN_TCP_DATA_PAYLOAD, tcp->payload_len, tcp->payload) ||
        nla_put_u32(msg, WOWLAN_TCP_DATA_INTERVAL, tcp->data_interval) ||
        nla_put(msg, WOWLAN_TCP_WAKE_PAYLOAD, static_cast<int>(tcp->wake_len), tcp->wake_data) ||
        nla_put(msg, WOWLAN_TCP_WAKE_MASK, static_cast<int>((tcp->wake_len + 7) / 8), tcp->wake_mask))
        return -ENOBUFS;
    if (tcp->payload_seq.len &&
        nla_put(msg, WOWLAN_TCP_DATA_PAYLOAD_SEQ, sizeof(tcp->payload_seq), &tcp->payload_seq))
        return -ENOBUFS;
    if (tcp->payload_tok.len &&
        nla_put(msg, WOWLAN_TCP_DATA_PAYLOAD_TOKEN, static_cast<int>(sizeof(tcp->payload_tok) + tcp->tokens_size),
                &tcp->payload_tok))
        return -ENOBUFS;
    nla_nest_end(msg, n);
    return 0;
}

// Net detect: a scheduled scan, its attributes nested as a request's top
// level, without a wireless device of its own.
int nl80211_parse_wowlan_nd(wiphy* w, const nlattr* nest, cfg80211_sched_scan_request** out) {
    auto** tb = static_cast<nlattr**>(kcalloc(A::max_attr + 1, sizeof(nlattr*), GFP_KERNEL));
    if (!tb) return -ENOMEM;
    int err = nla_parse(tb, A::max_attr, static_cast<const nlattr*>(nla_data(nest)), nla_len(nest), nl80211_policy);
    if (!err) {
        cfg80211_sched_scan_request* req = nl80211_parse_sched_scan(w, nullptr, tb);
        if (IS_ERR(req))
            err = static_cast<int>(PTR_ERR(req));
        else
            *out = req;
    }
    kfree(tb);
    return err;
}
// The net-detect request as it was asked for: its interval, channels and
// the networks it looks for.
int put_wowlan_nd(skbuff* msg, const cfg80211_sched_scan_request* req) {
    nlattr* nd = nla_nest_start(msg, WOWLAN_TRIG_NET_DETECT);
    if (!nd || nla_put_u32(msg, A::scheduled_scan_interval, req->interval)) return -ENOBUFS;
    nlattr* freqs = nla_nest_start(msg, A::scan_frequencies);
    if (!freqs) return -ENOBUFS;
    for (u32 i = 0; i < req->n_channels; i++)
        if (nla_put_u32(msg, static_cast<int>(i), req->channels[i]->center_freq)) return -ENOBUFS;
    nla_nest_end(msg, freqs);
    if (req->n_match_sets) {
        nlattr* sets = nla_nest_start(msg, A::scheduled_scan_match_sets);
        if (!sets) return -ENOBUFS;
        for (int i = 0; i < req->n_match_sets; i++) {
            nlattr* one = nla_nest_start(msg, i);
            if (!one || nla_put(msg, 1, req->match_sets[i].ssid.ssid_len, req->match_sets[i].ssid.ssid))
                return -ENOBUFS;
            nla_nest_end(msg, one);
        }
        nla_nest_end(msg, sets);
    }
    nla_nest_end(msg, nd);
    return 0;
}
int nl80211_set_wowlan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    wiphy* w = &rdev->wiphy_;
    const wiphy_wowlan_support* sup = w->wowlan;
    if (!sup) return -EOPNOTSUPP;
    nlattr* trig = info->attrs[A::wowlan_triggers];
    cfg80211_wowlan* wow = nullptr;
    if (trig) {
        nlattr* tb[WOWLAN_TRIG_MAX + 1] = {};
        if (int err = nla_parse(tb, WOWLAN_TRIG_MAX, static_cast<nlattr*>(nla_data(trig)), nla_len(trig), nl80211_wowlan_policy.p))
            return err;
        // A capability, not something to wake for.
        if (tb[WOWLAN_TRIG_GTK_REKEY_SUPPORTED]) return -EINVAL;
        wow = static_cast<cfg80211_wowlan*>(kzalloc(sizeof(cfg80211_wowlan), GFP_KERNEL));
        if (!wow) return -ENOMEM;
        int err = 0;
        const struct {
            int trig;
            u32 support;
            bool cfg80211_wowlan::*on;
        } flags[] = {
            {WOWLAN_TRIG_ANY, WIPHY_WOWLAN_ANY, &cfg80211_wowlan::any},
            {WOWLAN_TRIG_DISCONNECT, WIPHY_WOWLAN_DISCONNECT, &cfg80211_wowlan::disconnect},
            {WOWLAN_TRIG_MAGIC_PKT, WIPHY_WOWLAN_MAGIC_PKT, &cfg80211_wowlan::magic_pkt},
            {WOWLAN_TRIG_GTK_REKEY_FAILURE, WIPHY_WOWLAN_GTK_REKEY_FAILURE, &cfg80211_wowlan::gtk_rekey_failure},
            {WOWLAN_TRIG_EAP_IDENT_REQUEST, WIPHY_WOWLAN_EAP_IDENTITY_REQ, &cfg80211_wowlan::eap_identity_req},
            {WOWLAN_TRIG_4WAY_HANDSHAKE, WIPHY_WOWLAN_4WAY_HANDSHAKE, &cfg80211_wowlan::four_way_handshake},
            {WOWLAN_TRIG_RFKILL_RELEASE, WIPHY_WOWLAN_RFKILL_RELEASE, &cfg80211_wowlan::rfkill_release},
        };
        for (const auto& f : flags) {
            if (!tb[f.trig]) continue;
            if (!(sup->flags & f.support)) err = -EINVAL;
            wow->*f.on = true;
        }
        if (!err && tb[WOWLAN_TRIG_PKT_PATTERN])
            err = parse_patterns(tb[WOWLAN_TRIG_PKT_PATTERN],
                                 {sup->n_patterns, sup->pattern_min_len, sup->pattern_max_len, sup->max_pkt_offset},
                                 &wow->patterns, &wow->n_patterns);
        if (!err && tb[WOWLAN_TRIG_TCP_CONNECTION])
            err = nl80211_parse_wowlan_tcp(sup->tcp, tb[WOWLAN_TRIG_TCP_CONNECTION], &wow->tcp);
        if (!err && tb[WOWLAN_TRIG_NET_DETECT]) {
            if (!(sup->flags & WIPHY_WOWLAN_NET_DETECT))
                err = -EOPNOTSUPP;
            else
                err = nl80211_parse_wowlan_nd(w, tb[WOWLAN_TRIG_NET_DETECT], &wow->nd_config);
        }
        if (err) {
            cfg80211_free_wowlan(wow);
            return err;
        }
    }
    // The driver hears only of wake-on-WLAN turning on or off.
    const bool was_configured = w->wowlan_config != nullptr;
    cfg80211_free_wowlan(w->wowlan_config);
    w->wowlan_config = wow;
    if (rdev->ops->set_wakeup && was_configured != (wow != nullptr)) rdev->ops->set_wakeup(w, wow != nullptr);
    return 0;
}
int nl80211_get_wowlan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    const cfg80211_wowlan* wow = rdev->wiphy_.wowlan_config;
    if (!rdev->wiphy_.wowlan) return -EOPNOTSUPP;
    // Room for what a wake connection carries besides the fixed part.
    size_t size = NLMSG_DEFAULT_SIZE;
    if (wow && wow->tcp) {
        const cfg80211_wowlan_tcp* tcp = wow->tcp;
        size += tcp->tokens_size + static_cast<size_t>(tcp->payload_len) + tcp->wake_len + tcp->wake_len / 8;
        size = (size + 3) & ~static_cast<size_t>(3);
    }
    skbuff* msg = nlmsg_new(static_cast<int>(size), GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, 73);
    bool bad = !hdr;
    if (!bad && wow) {
        nlattr* trig = nla_nest_start(msg, A::wowlan_triggers);
        bad = !trig || (wow->any && nla_put_flag(msg, WOWLAN_TRIG_ANY)) ||
              (wow->disconnect && nla_put_flag(msg, WOWLAN_TRIG_DISCONNECT)) ||
              (wow->magic_pkt && nla_put_flag(msg, WOWLAN_TRIG_MAGIC_PKT)) ||
              (wow->gtk_rekey_failure && nla_put_flag(msg, WOWLAN_TRIG_GTK_REKEY_FAILURE)) ||
              (wow->eap_identity_req && nla_put_flag(msg, WOWLAN_TRIG_EAP_IDENT_REQUEST)) ||
              (wow->four_way_handshake && nla_put_flag(msg, WOWLAN_TRIG_4WAY_HANDSHAKE)) ||
              (wow->rfkill_release && nla_put_flag(msg, WOWLAN_TRIG_RFKILL_RELEASE)) ||
              (wow->n_patterns && put_patterns(msg, WOWLAN_TRIG_PKT_PATTERN, wow->patterns, wow->n_patterns)) ||
              (wow->tcp && put_wowlan_tcp(msg, wow->tcp)) || (wow->nd_config && put_wowlan_nd(msg, wow->nd_config));
        if (!bad) nla_nest_end(msg, trig);
    }
    if (bad) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}
int nl80211_set_coalesce(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    wiphy* w = &rdev->wiphy_;
    const wiphy_coalesce_support* sup = w->coalesce;
    if (!sup || !rdev->ops->set_coalesce) return -EOPNOTSUPP;
    nlattr* rules = info->attrs[A::coalesce_rules];
    if (!rules) {
        int err = rdev->ops->set_coalesce(w, nullptr);
        if (!err) {
            cfg80211_free_coalesce(rdev->coalesce);
            rdev->coalesce = nullptr;
        }
        return err;
    }
    int n = 0, rem;
    nlattr* rule;
    nla_for_each_nested(rule, rules, rem) n++;
    if (!n || n > sup->n_rules) return -EINVAL;
    auto* c = static_cast<cfg80211_coalesce*>(kzalloc(sizeof(cfg80211_coalesce), GFP_KERNEL));
    if (c) c->rules = static_cast<cfg80211_coalesce_rules*>(kcalloc(static_cast<size_t>(n), sizeof(cfg80211_coalesce_rules), GFP_KERNEL));
    if (!c || !c->rules) {
        cfg80211_free_coalesce(c);
        return -ENOMEM;
    }
    int err = 0;
    nla_for_each_nested(rule, rules, rem) {
        nlattr* tb[COALESCE_RULE_MAX + 1] = {};
        err = nla_parse(tb, COALESCE_RULE_MAX, static_cast<nlattr*>(nla_data(rule)), nla_len(rule), nl80211_coalesce_policy);
        if (err) break;
        cfg80211_coalesce_rules& r = c->rules[c->n_rules++];
        r.delay = tb[COALESCE_RULE_DELAY] ? static_cast<int>(nla_get_u32(tb[COALESCE_RULE_DELAY])) : 0;
        r.condition = tb[COALESCE_RULE_CONDITION] ? nla_get_u32(tb[COALESCE_RULE_CONDITION]) : 0;
        err = -EINVAL;
        if (r.delay < 0 || r.delay > sup->max_delay || r.condition > 1 || !tb[COALESCE_RULE_PKT_PATTERN]) break;
        err = parse_patterns(tb[COALESCE_RULE_PKT_PATTERN],
                             {sup->n_patterns, sup->pattern_min_len, sup->pattern_max_len, sup->max_pkt_offset},
                             &r.patterns, &r.n_patterns);
        if (err) break;
    }
    if (!err) err = rdev->ops->set_coalesce(w, c);
    if (err) {
        cfg80211_free_coalesce(c);
        return err;
    }
    cfg80211_free_coalesce(rdev->coalesce);
    rdev->coalesce = c;
    return 0;
}
int nl80211_get_coalesce(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    if (!rdev->wiphy_.coalesce || !rdev->ops->set_coalesce) return -EOPNOTSUPP;
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, 100);
    bool bad = !hdr;
    if (!bad && rdev->coalesce) {
        nlattr* list = nla_nest_start(msg, A::coalesce_rules);
        bad = !list;
        for (int i = 0; !bad && i < rdev->coalesce->n_rules; i++) {
            const cfg80211_coalesce_rules& r = rdev->coalesce->rules[i];
            nlattr* one = nla_nest_start(msg, i + 1);
            bad = !one || nla_put_u32(msg, COALESCE_RULE_DELAY, static_cast<u32>(r.delay)) ||
                  nla_put_u32(msg, COALESCE_RULE_CONDITION, r.condition) ||
                  put_patterns(msg, COALESCE_RULE_PKT_PATTERN, r.patterns, r.n_patterns);
            if (!bad) nla_nest_end(msg, one);
        }
        if (!bad) nla_nest_end(msg, list);
    }
    if (bad) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}
// ---- Admitted traffic streams and direct-link channel switches ----

int nl80211_add_tx_ts(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!(rdev->wiphy_.features & 0x4000000)) return -EOPNOTSUPP;
    if (!a[A::traffic_stream_id] || !a[A::mac_address] || !a[A::user_priority]) return -EINVAL;
    u8 tsid = nla_get_u8(a[A::traffic_stream_id]);
    u8 up = nla_get_u8(a[A::user_priority]);
    // Stream ids 8 to 15 (parameterised streams) are not taken either.
    if (tsid >= 8 || up >= 8) return -EINVAL;
    u16 admitted_time = 0;
    if (a[A::admitted_time]) {
        admitted_time = nla_get_u16(a[A::admitted_time]);
        if (!admitted_time) return -EINVAL;
    }
    const u8* peer = static_cast<const u8*>(nla_data(a[A::mac_address]));
    mutex_lock(&wdev->mtx);
    int err = 0;
    if (is_station_type(wdev)) {
        if (!wdev->current_bss) err = -ENOTCONN;
    } else {
        err = -EOPNOTSUPP;
    }
    if (!err && !rdev->ops->add_traffic_stream) err = -EOPNOTSUPP;
    if (!err) err = rdev->ops->add_traffic_stream(&rdev->wiphy_, dev, tsid, peer, up, admitted_time);
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_del_tx_ts(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!a[A::traffic_stream_id] || !a[A::mac_address]) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = rdev->ops->remove_traffic_stream
                  ? rdev->ops->remove_traffic_stream(&rdev->wiphy_, dev, nla_get_u8(a[A::traffic_stream_id]),
                                                     static_cast<const u8*>(nla_data(a[A::mac_address])))
                  : -EOPNOTSUPP;
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_tdls_channel_switch(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!rdev->ops->tdls_switch_channel || !(rdev->wiphy_.features & 0x10000000) || !is_station_type(wdev))
        return -EOPNOTSUPP;
    if (!a[A::mac_address] || !a[A::operating_class]) return -EINVAL;
    cfg80211_chan_def chandef = {};
    if (nl80211_parse_chandef(rdev, a, &chandef)) return -EINVAL;
    // On 2.4 GHz a direct link switches only to a 20 MHz channel.
    if (chandef.chan->band == NL80211_BAND_2GHZ && chandef.width != NL80211_CHAN_WIDTH_20_NOHT &&
        chandef.width != NL80211_CHAN_WIDTH_20)
        return -EINVAL;
    if (!cfg80211_reg_can_beacon(&rdev->wiphy_, &chandef, wdev->iftype)) return -EINVAL;
    if (cfg80211_chandef_dfs_required(&rdev->wiphy_, &chandef, wdev->iftype)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = rdev->ops->tdls_switch_channel(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                             nla_get_u8(a[A::operating_class]), &chandef);
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_tdls_cancel_channel_switch(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!rdev->ops->tdls_switch_channel || !rdev->ops->tdls_cancel_switch ||
        !(rdev->wiphy_.features & 0x10000000) || !is_station_type(wdev))
        return -EOPNOTSUPP;
    if (!info->attrs[A::mac_address]) return -EINVAL;
    mutex_lock(&wdev->mtx);
    rdev->ops->tdls_cancel_switch(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(info->attrs[A::mac_address])));
    mutex_unlock(&wdev->mtx);
    return 0;
}

}  // namespace nl80211_impl

void cfg80211_free_wowlan(cfg80211_wowlan* wow) {
    if (!wow) return;
    free_patterns(wow->patterns, wow->n_patterns);
    free_wowlan_tcp(wow->tcp);
    kfree(wow->nd_config);
    kfree(wow);
}
void cfg80211_free_coalesce(cfg80211_coalesce* c) {
    if (!c) return;
    for (int i = 0; c->rules && i < c->n_rules; i++) free_patterns(c->rules[i].patterns, c->rules[i].n_patterns);
    kfree(c->rules);
    kfree(c);
}
extern "C" void cfg80211_tdls_oper_request(net_device* dev, const u8* peer, int oper, u16 reason_code, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 81);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        nla_put_u8(msg, A::tdls_operation, static_cast<u8>(oper)) || nla_put(msg, A::mac_address, 6, peer) ||
        (reason_code && nla_put_u16(msg, A::reason_code, reason_code))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_tdls_oper_request);

namespace {

// What a wake-up report's trigger nest holds besides the configuration's
// flags: the packet that woke the box and the net-detect matches.
enum : int {
    WAKE_PKT_80211 = 10,
    WAKE_PKT_80211_LEN = 11,
    WAKE_PKT_8023 = 12,
    WAKE_PKT_8023_LEN = 13,
    WAKE_TCP_MATCH = 15,
    WAKE_TCP_CONNLOST = 16,
    WAKE_TCP_NOMORETOKENS = 17,
    WAKE_NET_DETECT_RESULTS = 19,
};

// The net-detect matches, each an entry with its SSID and channels; those
// that do not fit are left out.
void put_net_detect(skbuff* msg, const cfg80211_wowlan_nd_info* nd) {
    nlattr* results = nla_nest_start(msg, WAKE_NET_DETECT_RESULTS);
    if (!results) return;
    for (int i = 0; i < nd->n_matches; i++) {
        const cfg80211_wowlan_nd_match* m = nd->matches[i];
        nlattr* nl_match = nla_nest_start(msg, i);
        if (!nl_match) break;
        if (nla_put(msg, A::ssid, m->ssid.ssid_len, m->ssid.ssid)) {
            nla_nest_cancel(msg, nl_match);
            break;
        }
        if (m->n_channels) {
            nlattr* freqs = nla_nest_start(msg, A::scan_frequencies);
            bool full = !freqs;
            for (int j = 0; !full && j < m->n_channels; j++) full = nla_put_u32(msg, j, m->channels[j]);
            if (full) {
                nla_nest_cancel(msg, nl_match);
                break;
            }
            nla_nest_end(msg, freqs);
        }
        nla_nest_end(msg, nl_match);
    }
    nla_nest_end(msg, results);
}

}  // namespace

extern "C" void cfg80211_report_wowlan_wakeup(wireless_dev* wdev, cfg80211_wowlan_wakeup* wakeup, gfp_t gfp) {
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    int size = 200;
    if (wakeup) size += wakeup->packet_present_len;
    skbuff* msg = nlmsg_new((size + NLMSG_HDRLEN + 3) & ~3, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 74);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u64(msg, A::wdev_id, wdev_id(wdev)) ||
        (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))))
        goto free_msg;
    if (wakeup) {
        nlattr* reasons = nla_nest_start(msg, A::wowlan_triggers);
        if (!reasons) goto free_msg;
        if ((wakeup->disconnect && nla_put_flag(msg, WOWLAN_TRIG_DISCONNECT)) ||
            (wakeup->magic_pkt && nla_put_flag(msg, WOWLAN_TRIG_MAGIC_PKT)) ||
            (wakeup->gtk_rekey_failure && nla_put_flag(msg, 6)) || (wakeup->eap_identity_req && nla_put_flag(msg, 7)) ||
            (wakeup->four_way_handshake && nla_put_flag(msg, 8)) || (wakeup->rfkill_release && nla_put_flag(msg, 9)) ||
            (wakeup->pattern_idx >= 0 &&
             nla_put_u32(msg, WOWLAN_TRIG_PKT_PATTERN, static_cast<u32>(wakeup->pattern_idx))) ||
            (wakeup->tcp_match && nla_put_flag(msg, WAKE_TCP_MATCH)) ||
            (wakeup->tcp_connlost && nla_put_flag(msg, WAKE_TCP_CONNLOST)) ||
            (wakeup->tcp_nomoretokens && nla_put_flag(msg, WAKE_TCP_NOMORETOKENS)))
            goto free_msg;
        if (wakeup->packet) {
            const int pkt = wakeup->packet_80211 ? WAKE_PKT_80211 : WAKE_PKT_8023;
            const int len = wakeup->packet_80211 ? WAKE_PKT_80211_LEN : WAKE_PKT_8023_LEN;
            if ((wakeup->packet_len && nla_put_u32(msg, len, wakeup->packet_len)) ||
                nla_put(msg, pkt, static_cast<int>(wakeup->packet_present_len), wakeup->packet))
                goto free_msg;
        }
        if (wakeup->net_detect) put_net_detect(msg, wakeup->net_detect);
        nla_nest_end(msg, reasons);
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
    return;
free_msg:
    kfree_skb(msg);
}
EXPORT_SYMBOL(cfg80211_report_wowlan_wakeup);
