// nl80211: keys, access points (beacons, BSS settings, access lists) and beacon reports.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

int nl80211_parse_key_default_types(const nlattr* nla, parsed_key* k) {
    static constexpr nla_policy nl80211_key_default_policy[3] = {{}, {NLA_FLAG, 0}, {NLA_FLAG, 0}};
    nlattr* tb[3];
    int err = nla_parse(tb, 2, static_cast<nlattr*>(nla_data(nla)), nla_len(nla), nl80211_key_default_policy);
    if (err) return err;
    k->def_uni = tb[1];
    k->def_multi = tb[2];
    return 0;
}
int nl80211_parse_key_new(const nlattr* key, parsed_key* k) {
    static constexpr nla_policy nl80211_key_policy[K::max + 1] = {
        {}, {NLA_BINARY, 32}, {NLA_U8, 0}, {NLA_U32, 0}, {NLA_BINARY, 16}, {NLA_FLAG, 0}, {NLA_FLAG, 0},
        {NLA_U32, 0}, {NLA_NESTED, 0},
    };
    nlattr* tb[K::max + 1];
    int err = nla_parse(tb, K::max, static_cast<nlattr*>(nla_data(key)), nla_len(key), nl80211_key_policy);
    if (err) return err;
    k->def = tb[K::is_default];
    k->defmgmt = tb[K::is_default_mgmt];
    if (k->def) k->def_uni = k->def_multi = true;
    if (k->defmgmt) k->def_multi = true;
    if (tb[K::index]) k->idx = nla_get_u8(tb[K::index]);
    if (tb[K::data]) {
        k->p.key = static_cast<const u8*>(nla_data(tb[K::data]));
        k->p.key_len = nla_len(tb[K::data]);
    }
    if (tb[K::seq]) {
        k->p.seq = static_cast<const u8*>(nla_data(tb[K::seq]));
        k->p.seq_len = nla_len(tb[K::seq]);
    }
    if (tb[K::cipher]) k->p.cipher = nla_get_u32(tb[K::cipher]);
    if (tb[K::kind]) {
        k->type = static_cast<int>(nla_get_u32(tb[K::kind]));
        if (k->type < 0 || k->type > 2) return -EINVAL;
    }
    if (tb[K::default_types]) {
        if (int e = nl80211_parse_key_default_types(tb[K::default_types], k)) return e;
    }
    return 0;
}
int nl80211_parse_key_old(nlattr** a, parsed_key* k) {
    if (a[A::key_material]) {
        k->p.key = static_cast<const u8*>(nla_data(a[A::key_material]));
        k->p.key_len = nla_len(a[A::key_material]);
    }
    if (a[A::key_sequence_counter]) {
        k->p.seq = static_cast<const u8*>(nla_data(a[A::key_sequence_counter]));
        k->p.seq_len = nla_len(a[A::key_sequence_counter]);
    }
    if (a[A::key_index]) k->idx = nla_get_u8(a[A::key_index]);
    if (a[A::key_cipher_suite]) k->p.cipher = nla_get_u32(a[A::key_cipher_suite]);
    k->def = a[A::key_is_default];
    k->defmgmt = a[A::key_is_default_mgmt];
    if (k->def) k->def_uni = k->def_multi = true;
    if (k->defmgmt) k->def_multi = true;
    if (a[A::key_kind]) {
        k->type = static_cast<int>(nla_get_u32(a[A::key_kind]));
        if (k->type < 0 || k->type > 2) return -EINVAL;
    }
    if (a[A::key_default_types]) {
        if (int e = nl80211_parse_key_default_types(a[A::key_default_types], k)) return e;
    }
    return 0;
}
int nl80211_parse_key(genl_info* info, parsed_key* k) {
    memset(k, 0, sizeof(*k));
    k->idx = -1;
    k->type = -1;
    int err = info->attrs[A::nested_key] ? nl80211_parse_key_new(info->attrs[A::nested_key], k)
                                         : nl80211_parse_key_old(info->attrs, k);
    if (err) return err;
    if (k->def && k->defmgmt) return -EINVAL;
    if (k->defmgmt && (k->def_uni || !k->def_multi)) return -EINVAL;
    // The index comes from the message as a byte: bound it to the six slots.
    if (k->idx != -1) {
        if (k->defmgmt) {
            if (k->idx < 4 || k->idx > 5) return -EINVAL;
        } else if (k->def) {
            if (k->idx < 0 || k->idx > 3) return -EINVAL;
        } else if (k->idx < 0 || k->idx > 5) {
            return -EINVAL;
        }
    }
    return 0;
}
int nl80211_key_allowed(wireless_dev* wdev) {
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_MESH_POINT:
        return 0;
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        return wdev->current_bss ? 0 : -ENOLINK;
    default:
        return -EINVAL;
    }
}
void get_key_callback(void* c, key_params* params) {
    auto* cookie = static_cast<get_key_cookie*>(c);
    skbuff* msg = cookie->msg;
    if ((params->key && nla_put(msg, A::key_material, params->key_len, params->key)) ||
        (params->seq && nla_put(msg, A::key_sequence_counter, params->seq_len, params->seq)) ||
        (params->cipher && nla_put_u32(msg, A::key_cipher_suite, params->cipher))) {
        cookie->error = 1;
        return;
    }
    nlattr* key = nl80211_nest_start(msg, A::nested_key);
    if (!key || (params->key && nla_put(msg, K::data, params->key_len, params->key)) ||
        (params->seq && nla_put(msg, K::seq, params->seq_len, params->seq)) ||
        (params->cipher && nla_put_u32(msg, K::cipher, params->cipher)) ||
        nla_put_u8(msg, K::index, static_cast<u8>(cookie->idx))) {
        cookie->error = 1;
        return;
    }
    nla_nest_end(msg, key);
}
int nl80211_get_key(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    u8 key_idx = a[A::key_index] ? nla_get_u8(a[A::key_index]) : 0;
    if (key_idx > 5) return -EINVAL;
    const u8* mac_addr = a[A::mac_address] ? static_cast<const u8*>(nla_data(a[A::mac_address])) : nullptr;
    bool pairwise = mac_addr != nullptr;
    if (a[A::key_kind]) {
        u32 kt = nla_get_u32(a[A::key_kind]);
        if (kt > 1) return -EINVAL;
        pairwise = kt == 1;
    }
    if (!rdev->ops->query_key) return -EOPNOTSUPP;
    if (!pairwise && mac_addr && !(rdev->wiphy_.flags & WIPHY_FLAG_IBSS_RSN)) return -ENOENT;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, C::new_key);
    if (!hdr || nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        nla_put_u8(msg, A::key_index, key_idx) || (mac_addr && nla_put(msg, A::mac_address, 6, mac_addr))) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    get_key_cookie cookie = {msg, 0, key_idx};
    int err = rdev->ops->query_key(&rdev->wiphy_, dev, key_idx, pairwise, mac_addr, &cookie, get_key_callback);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    if (cookie.error) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}
int nl80211_new_key(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    parsed_key key;
    if (int err = nl80211_parse_key(info, &key)) return err;
    if (!key.p.key) return -EINVAL;
    const u8* mac_addr =
        info->attrs[A::mac_address] ? static_cast<const u8*>(nla_data(info->attrs[A::mac_address])) : nullptr;
    if (key.type == -1) key.type = mac_addr ? 1 : 0;
    if (key.type != 0 && key.type != 1) return -EINVAL;
    if (!rdev->ops->add_key) return -EOPNOTSUPP;
    // A key to install names its slot.
    if (cfg80211_validate_key_settings(rdev, &key.p, key.idx, key.type == 1, mac_addr)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = nl80211_key_allowed(wdev);
    if (!err)
        err = rdev->ops->add_key(&rdev->wiphy_, dev, static_cast<u8>(key.idx), key.type == 1, mac_addr, &key.p);
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_del_key(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    parsed_key key;
    if (int err = nl80211_parse_key(info, &key)) return err;
    const u8* mac_addr =
        info->attrs[A::mac_address] ? static_cast<const u8*>(nla_data(info->attrs[A::mac_address])) : nullptr;
    if (key.type == -1) key.type = mac_addr ? 1 : 0;
    if (key.type != 0 && key.type != 1) return -EINVAL;
    if (!rdev->ops->del_key) return -EOPNOTSUPP;
    int idx = key.idx < 0 ? 0 : key.idx;
    mutex_lock(&wdev->mtx);
    int err = nl80211_key_allowed(wdev);
    if (key.type == 0 && mac_addr && !(rdev->wiphy_.flags & WIPHY_FLAG_IBSS_RSN)) err = -ENOENT;
    if (!err) err = rdev->ops->del_key(&rdev->wiphy_, dev, static_cast<u8>(idx), key.type == 1, mac_addr);
    if (!err) {
        if (idx == wdev->wext.default_key)
            wdev->wext.default_key = -1;
        else if (idx == wdev->wext.default_mgmt_key)
            wdev->wext.default_mgmt_key = -1;
    }
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_set_key(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    parsed_key key;
    if (int err = nl80211_parse_key(info, &key)) return err;
    if (key.idx < 0) return -EINVAL;
    if (!key.def && !key.defmgmt) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err;
    if (key.def) {
        err = rdev->ops->set_default_key ? nl80211_key_allowed(wdev) : -EOPNOTSUPP;
        if (!err)
            err = rdev->ops->set_default_key(&rdev->wiphy_, dev, static_cast<u8>(key.idx), key.def_uni, key.def_multi);
        if (!err) wdev->wext.default_key = static_cast<s8>(key.idx);
    } else if (key.def_uni || !key.def_multi) {
        err = -EINVAL;
    } else {
        err = rdev->ops->choose_default_mgmt_key ? nl80211_key_allowed(wdev) : -EOPNOTSUPP;
        if (!err) err = rdev->ops->choose_default_mgmt_key(&rdev->wiphy_, dev, static_cast<u8>(key.idx));
        if (!err) wdev->wext.default_mgmt_key = static_cast<s8>(key.idx);
    }
    mutex_unlock(&wdev->mtx);
    return err;
}
// ---- Access points ----

int nl80211_parse_beacon(nlattr** a, cfg80211_beacon_data* bcn) {
    if (!is_valid_ie_attr(a[A::beacon_tail]) || !is_valid_ie_attr(a[A::information_elements]) ||
        !is_valid_ie_attr(a[A::probe_response_ies]) || !is_valid_ie_attr(a[A::assoc_response_ies]))
        return -EINVAL;
    memset(bcn, 0, sizeof(*bcn));
    bool haveinfo = false;
    if (a[A::beacon_head]) {
        bcn->head = static_cast<const u8*>(nla_data(a[A::beacon_head]));
        bcn->head_len = static_cast<size_t>(nla_len(a[A::beacon_head]));
        if (!bcn->head_len) return -EINVAL;
        haveinfo = true;
    }
    if (a[A::beacon_tail]) {
        bcn->tail = static_cast<const u8*>(nla_data(a[A::beacon_tail]));
        bcn->tail_len = static_cast<size_t>(nla_len(a[A::beacon_tail]));
        haveinfo = true;
    }
    if (!haveinfo) return -EINVAL;
    const struct {
        int attr;
        const u8** data;
        size_t* len;
    } extras[] = {{A::information_elements, &bcn->beacon_ies, &bcn->beacon_ies_len},
                  {A::probe_response_ies, &bcn->proberesp_ies, &bcn->proberesp_ies_len},
                  {A::assoc_response_ies, &bcn->assocresp_ies, &bcn->assocresp_ies_len},
                  {A::probe_response, &bcn->probe_resp, &bcn->probe_resp_len}};
    for (const auto& e : extras) {
        if (!a[e.attr]) continue;
        *e.data = static_cast<const u8*>(nla_data(a[e.attr]));
        *e.len = static_cast<size_t>(nla_len(a[e.attr]));
    }
    return 0;
}
// A channel definition from its attributes: the control frequency, then
// a legacy channel type or a width with its centre frequencies.
int nl80211_parse_chandef(cfg80211_rdev* rdev, nlattr** a, cfg80211_chan_def* chandef) {
    if (!a[A::frequency]) return -EINVAL;
    ieee80211_channel* chan = ieee80211_get_channel(&rdev->wiphy_, static_cast<int>(nla_get_u32(a[A::frequency])));
    if (!chan || (chan->flags & IEEE80211_CHAN_DISABLED)) return -EINVAL;
    *chandef = {chan, NL80211_CHAN_WIDTH_20_NOHT, chan->center_freq, 0};
    if (a[A::channel_type]) {
        u32 type = nla_get_u32(a[A::channel_type]);
        if (type > 3) return -EINVAL;
        cfg80211_chandef_create(chandef, chan, type);
    } else if (a[A::channel_width]) {
        chandef->width = nla_get_u32(a[A::channel_width]);
        if (a[A::center_frequency_1]) chandef->center_freq1 = nla_get_u32(a[A::center_frequency_1]);
        if (a[A::center_frequency_2]) chandef->center_freq2 = nla_get_u32(a[A::center_frequency_2]);
    }
    if (!cfg80211_chandef_valid(chandef)) return -EINVAL;
    if (!cfg80211_chandef_usable(&rdev->wiphy_, chandef, IEEE80211_CHAN_DISABLED)) return -EINVAL;
    if ((chandef->width == NL80211_CHAN_WIDTH_5 || chandef->width == NL80211_CHAN_WIDTH_10) &&
        !(rdev->wiphy_.flags & WIPHY_FLAG_SUPPORTS_5_10_MHZ))
        return -EINVAL;
    return 0;
}
// A channel definition as events and descriptions carry it; the legacy
// channel type too where the width has one.
int nl80211_send_chandef(skbuff* msg, const cfg80211_chan_def* chandef) {
    if (WARN_ON(!cfg80211_chandef_valid(chandef))) return -EINVAL;
    if (nla_put_u32(msg, A::frequency, chandef->chan->center_freq)) return -ENOBUFS;
    u32 type = 0;
    switch (chandef->width) {
    case NL80211_CHAN_WIDTH_20_NOHT:
        type = 0;
        break;
    case NL80211_CHAN_WIDTH_20:
        type = 1;
        break;
    case NL80211_CHAN_WIDTH_40:
        type = chandef->center_freq1 > chandef->chan->center_freq ? 3 : 2;
        break;
    default:
        type = ~0u;
    }
    if ((type != ~0u && nla_put_u32(msg, A::channel_type, type)) || nla_put_u32(msg, A::channel_width, chandef->width) ||
        nla_put_u32(msg, A::center_frequency_1, chandef->center_freq1) ||
        (chandef->center_freq2 && nla_put_u32(msg, A::center_frequency_2, chandef->center_freq2)))
        return -ENOBUFS;
    return 0;
}
// The security settings of a connection or an AP.
int nl80211_crypto_settings(cfg80211_rdev* rdev, nlattr** a, cfg80211_crypto_settings* c, int max_pairwise) {
    *c = {};
    c->control_port = a[A::control_port];
    c->control_port_ethertype = cpu_to_be16(0x888e);
    if (a[A::control_port_ethertype]) {
        u16 proto = nla_get_u16(a[A::control_port_ethertype]);
        if (proto != 0x888e && !(rdev->wiphy_.flags & 0x80)) return -EINVAL;
        c->control_port_ethertype = cpu_to_be16(proto);
        c->control_port_no_encrypt = a[A::control_port_unencrypted];
    }
    if (nlattr* pc = a[A::pairwise_ciphers]) {
        int n = nla_len(pc) / 4;
        if (nla_len(pc) % 4 || n > max_pairwise) return -EINVAL;
        c->n_ciphers_pairwise = n;
        memcpy(c->ciphers_pairwise, nla_data(pc), static_cast<size_t>(n) * 4);
        for (int i = 0; i < n; i++)
            if (!cfg80211_supported_cipher_suite(&rdev->wiphy_, c->ciphers_pairwise[i])) return -EINVAL;
    }
    if (a[A::group_cipher]) {
        c->cipher_group = nla_get_u32(a[A::group_cipher]);
        if (!cfg80211_supported_cipher_suite(&rdev->wiphy_, c->cipher_group)) return -EINVAL;
    }
    if (a[A::wpa_version_mask]) {
        c->wpa_versions = nla_get_u32(a[A::wpa_version_mask]);
        if (c->wpa_versions > 3) return -EINVAL;
    }
    if (nlattr* akm = a[A::akm_suite_list]) {
        int n = nla_len(akm) / 4;
        if (nla_len(akm) % 4 || n > 2) return -EINVAL;
        c->n_akm_suites = n;
        memcpy(c->akm_suites, nla_data(akm), static_cast<size_t>(n) * 4);
    }
    return 0;
}
// The access-control list of a request (an access point's start or
// set_mac_acl): the caller frees it.
cfg80211_acl_data* parse_acl_data(wiphy* w, genl_info* info) {
    nlattr** a = info->attrs;
    if (!w->max_acl_mac_addrs) return static_cast<cfg80211_acl_data*>(ERR_PTR(-EOPNOTSUPP));
    if (!a[A::acl_policy]) return static_cast<cfg80211_acl_data*>(ERR_PTR(-EINVAL));
    u32 policy = nla_get_u32(a[A::acl_policy]);
    if (policy > 1 || !a[A::mac_address_list]) return static_cast<cfg80211_acl_data*>(ERR_PTR(-EINVAL));
    int n = 0;
    nlattr* attr;
    int tmp;
    nla_for_each_nested(attr, a[A::mac_address_list], tmp) {
        if (nla_len(attr) != 6) return static_cast<cfg80211_acl_data*>(ERR_PTR(-EINVAL));
        n++;
    }
    if (n > w->max_acl_mac_addrs) return static_cast<cfg80211_acl_data*>(ERR_PTR(-ENOTSUPP));
    auto* acl = static_cast<cfg80211_acl_data*>(kzalloc(sizeof(cfg80211_acl_data) + n * 6, GFP_KERNEL));
    if (!acl) return static_cast<cfg80211_acl_data*>(ERR_PTR(-ENOMEM));
    acl->acl_policy = static_cast<int>(policy);
    int i = 0;
    nla_for_each_nested(attr, a[A::mac_address_list], tmp) memcpy(acl->mac_addrs[i++].addr, nla_data(attr), 6);
    acl->n_acl_entries = n;
    return acl;
}
bool is_ap_iftype(u32 iftype) { return iftype == NL80211_IFTYPE_AP || iftype == NL80211_IFTYPE_P2P_GO; }
int nl80211_set_mac_acl(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!is_ap_iftype(wdev->iftype)) return -EOPNOTSUPP;
    if (!wdev->beacon_interval) return -EINVAL;
    cfg80211_acl_data* acl = parse_acl_data(&rdev->wiphy_, info);
    if (IS_ERR(acl)) return static_cast<int>(PTR_ERR(acl));
    int err = rdev->ops->configure_mac_acl ? rdev->ops->configure_mac_acl(&rdev->wiphy_, dev, acl) : -EOPNOTSUPP;
    kfree(acl);
    return err;
}
// The P2P group owner's power-save parameters of start_ap and set_bss.
int parse_p2p_ps(cfg80211_rdev* rdev, wireless_dev* wdev, nlattr** a, s8* ctwindow, s8* opp_ps) {
    if (a[A::p2p_ct_window]) {
        if (wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EINVAL;
        u8 v = nla_get_u8(a[A::p2p_ct_window]);
        if (v > 127 || (v && !(rdev->wiphy_.features & 0x800))) return -EINVAL;
        *ctwindow = static_cast<s8>(v);
    }
    if (a[A::p2p_opportunistic_ps]) {
        if (wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EINVAL;
        u8 v = nla_get_u8(a[A::p2p_opportunistic_ps]);
        if (v > 1 || (v && !(rdev->wiphy_.features & 0x1000))) return -EINVAL;
        *opp_ps = static_cast<s8>(v);
    }
    return 0;
}
int nl80211_set_bss(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    bss_parameters params = {-1, -1, -1, nullptr, 0, -1, -1, -1, -1};
    if (a[A::bss_cts_protection]) params.use_cts_prot = nla_get_u8(a[A::bss_cts_protection]);
    if (a[A::bss_short_preamble]) params.use_short_preamble = nla_get_u8(a[A::bss_short_preamble]);
    if (a[A::bss_short_slot]) params.use_short_slot_time = nla_get_u8(a[A::bss_short_slot]);
    if (a[A::basic_rates]) {
        params.basic_rates = static_cast<const u8*>(nla_data(a[A::basic_rates]));
        params.basic_rates_len = static_cast<u8>(nla_len(a[A::basic_rates]));
    }
    if (a[A::ap_isolation]) params.ap_isolate = !!nla_get_u8(a[A::ap_isolation]);
    if (a[A::bss_ht_operation_mode]) params.ht_opmode = nla_get_u16(a[A::bss_ht_operation_mode]);
    if (int err = parse_p2p_ps(rdev, wdev, a, &params.p2p_ctwindow, &params.p2p_opp_ps)) return err;
    if (!rdev->ops->modify_bss || !is_ap_iftype(wdev->iftype)) return -EOPNOTSUPP;
    mutex_lock(&wdev->mtx);
    int err = rdev->ops->modify_bss(&rdev->wiphy_, dev, &params);
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_register_beacons(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    if (!(rdev->wiphy_.flags & WIPHY_FLAG_REPORTS_OBSS)) return -EOPNOTSUPP;
    auto* reg = static_cast<beacon_registration*>(kzalloc(sizeof(beacon_registration), GFP_KERNEL));
    if (!reg) return -ENOMEM;
    reg->nlportid = info->snd_portid;
    spin_lock_bh(&rdev->beacon_registrations_lock);
    beacon_registration* r;
    list_for_each_entry(r, &rdev->beacon_registrations, list) {
        if (r->nlportid == reg->nlportid) {
            spin_unlock_bh(&rdev->beacon_registrations_lock);
            kfree(reg);
            return -EALREADY;
        }
    }
    list_add(&reg->list, &rdev->beacon_registrations);
    spin_unlock_bh(&rdev->beacon_registrations_lock);
    return 0;
}
// A closed socket's registration goes with it.
void unregister_beacons(cfg80211_rdev* rdev, u32 portid) {
    spin_lock_bh(&rdev->beacon_registrations_lock);
    beacon_registration *r, *n;
    list_for_each_entry_safe(r, n, &rdev->beacon_registrations, list) {
        if (r->nlportid != portid) continue;
        list_del(&r->list);
        kfree(r);
    }
    spin_unlock_bh(&rdev->beacon_registrations_lock);
}
int nl80211_start_ap(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    if (!rdev->ops->start_ap) return -EOPNOTSUPP;
    if (wdev->beacon_interval) return -EALREADY;
    if (!a[A::beacon_interval] || !a[A::dtim_period] || !a[A::beacon_head]) return -EINVAL;
    cfg80211_ap_settings params = {};
    if (nl80211_parse_beacon(a, &params.beacon)) return -EINVAL;
    params.beacon_interval = static_cast<int>(nla_get_u32(a[A::beacon_interval]));
    params.dtim_period = static_cast<int>(nla_get_u32(a[A::dtim_period]));
    if (params.beacon_interval <= 0) return -EINVAL;
    if (int err = cfg80211_validate_beacon_int(rdev, static_cast<u32>(params.beacon_interval))) return err;
    if (a[A::ssid]) {
        params.ssid = static_cast<const u8*>(nla_data(a[A::ssid]));
        params.ssid_len = static_cast<size_t>(nla_len(a[A::ssid]));
        if (params.ssid_len == 0 || params.ssid_len > 32) return -EINVAL;
    }
    if (a[A::hidden_ssid]) {
        params.hidden_ssid = nla_get_u32(a[A::hidden_ssid]);
        if (params.hidden_ssid > 2) return -EINVAL;
    }
    params.privacy = a[A::privacy];
    params.auth_type = 5;
    if (a[A::authentication_type]) {
        params.auth_type = nla_get_u32(a[A::authentication_type]);
        if (params.auth_type > 3) return -EINVAL;
    }
    if (nl80211_crypto_settings(rdev, a, &params.crypto, 5)) return -EINVAL;
    if (a[A::inactivity_timeout]) {
        if (!(rdev->wiphy_.features & NL80211_FEATURE_INACTIVITY_TIMER)) return -EOPNOTSUPP;
        params.inactivity_timeout = nla_get_u16(a[A::inactivity_timeout]);
    }
    s8 ctwindow = 0, opp_ps = 0;
    if (int err = parse_p2p_ps(rdev, wdev, a, &ctwindow, &opp_ps)) return err;
    params.p2p_ctwindow = static_cast<u8>(ctwindow);
    params.p2p_opp_ps = opp_ps;
    // The channel: given, else the one set before on this interface or,
    // failing that, on another access point of the wiphy. None may have
    // an availability check running.
    if (a[A::frequency]) {
        if (nl80211_parse_chandef(rdev, a, &params.chandef)) return -EINVAL;
    } else if (wdev->preset_chandef.chan) {
        params.chandef = wdev->preset_chandef;
    } else {
        wireless_dev* other;
        list_for_each_entry(other, &rdev->wdev_list, list) {
            if (is_ap_iftype(other->iftype) && other->preset_chandef.chan) {
                params.chandef = other->preset_chandef;
                break;
            }
        }
        if (!params.chandef.chan) return -EINVAL;
    }
    if (!cfg80211_reg_can_beacon(&rdev->wiphy_, &params.chandef, wdev->iftype)) return -EINVAL;
    cfg80211_acl_data* acl = nullptr;
    if (a[A::acl_policy]) {
        acl = parse_acl_data(&rdev->wiphy_, info);
        if (IS_ERR(acl)) return static_cast<int>(PTR_ERR(acl));
        params.acl = acl;
    }
    if (a[A::smps_mode]) {
        params.smps_mode = nla_get_u8(a[A::smps_mode]);
        u32 f = rdev->wiphy_.features;
        if (params.smps_mode > 2 || (params.smps_mode == 1 && !(f & NL80211_FEATURE_STATIC_SMPS)) ||
            (params.smps_mode == 2 && !(f & NL80211_FEATURE_DYNAMIC_SMPS))) {
            kfree(acl);
            return -EINVAL;
        }
    }
    mutex_lock(&wdev->mtx);
    int err = wdev->cac_started ? -EBUSY : rdev->ops->start_ap(&rdev->wiphy_, dev, &params);
    if (!err) {
        wdev->preset_chandef = params.chandef;
        wdev->chandef = params.chandef;
        wdev->beacon_interval = params.beacon_interval;
        wdev->ssid_len = static_cast<u8>(params.ssid_len);
        memcpy(wdev->ssid, params.ssid, params.ssid_len);
    }
    mutex_unlock(&wdev->mtx);
    kfree(acl);
    return err;
}
int nl80211_stop_ap(skbuff*, genl_info* info) {
    return cfg80211_stop_ap(static_cast<cfg80211_rdev*>(info->user_ptr[0]),
                            static_cast<net_device*>(info->user_ptr[1]), false);
}
int nl80211_set_beacon(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    if (!rdev->ops->change_beacon) return -EOPNOTSUPP;
    if (!wdev->beacon_interval) return -EINVAL;
    cfg80211_beacon_data params;
    if (nl80211_parse_beacon(info->attrs, &params)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = rdev->ops->change_beacon(&rdev->wiphy_, dev, &params);
    mutex_unlock(&wdev->mtx);
    return err;
}
// The channel an access point starts on, set ahead, a mesh point's, or a
// monitor's, for set_channel and set_wiphy; no interface stands for a
// monitor.
int __nl80211_set_channel(cfg80211_rdev* rdev, wireless_dev* wdev, nlattr** a) {
    nl80211_iftype iftype = wdev ? wdev->iftype : NL80211_IFTYPE_MONITOR;
    if (iftype != NL80211_IFTYPE_AP && iftype != NL80211_IFTYPE_P2P_GO && iftype != NL80211_IFTYPE_MONITOR &&
        iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    cfg80211_chan_def chandef;
    if (int err = nl80211_parse_chandef(rdev, a, &chandef)) return err;
    switch (iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
        if (!cfg80211_reg_can_beacon(&rdev->wiphy_, &chandef, iftype)) return -EINVAL;
        if (wdev->beacon_interval) {
            // A running access point may change only its width.
            if (!rdev->ops->change_ap_width || !(rdev->wiphy_.features & NL80211_FEATURE_AP_MODE_CHAN_WIDTH_CHANGE) ||
                chandef.chan != wdev->preset_chandef.chan)
                return -EBUSY;
            if (int err = rdev->ops->change_ap_width(&rdev->wiphy_, wdev->netdev, &chandef)) return err;
        }
        wdev->preset_chandef = chandef;
        return 0;
    case NL80211_IFTYPE_MESH_POINT:
        return cfg80211_set_mesh_channel(rdev, wdev, &chandef);
    default:
        return cfg80211_set_monitor_channel(rdev, &chandef);
    }
}
int nl80211_set_channel(skbuff*, genl_info* info) {
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    return __nl80211_set_channel(static_cast<cfg80211_rdev*>(info->user_ptr[0]),
                                 static_cast<wireless_dev*>(dev->ieee80211_ptr), info->attrs);
}

}  // namespace nl80211_impl

extern "C" void cfg80211_report_obss_beacon(wiphy* w, const u8* frame, size_t len, int freq, int sig_dbm) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    spin_lock_bh(&rdev->beacon_registrations_lock);
    beacon_registration* reg;
    list_for_each_entry(reg, &rdev->beacon_registrations, list) {
        skbuff* msg = nlmsg_new(static_cast<int>(100 + len), GFP_ATOMIC);
        if (!msg) break;
        void* hdr = nl80211hdr_put(msg, 0, 0, 0, 59);
        if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
            (freq && nla_put_u32(msg, A::frequency, static_cast<u32>(freq))) ||
            (sig_dbm && nla_put_u32(msg, A::rx_signal_dbm, static_cast<u32>(sig_dbm))) ||
            nla_put(msg, A::frame, static_cast<int>(len), frame)) {
            kfree_skb(msg);
            break;
        }
        genlmsg_end(msg, hdr);
        genlmsg_unicast(msg, reg->nlportid);
    }
    spin_unlock_bh(&rdev->beacon_registrations_lock);
}
EXPORT_SYMBOL(cfg80211_report_obss_beacon);
void cfg80211_free_beacon_registrations(cfg80211_rdev* rdev) {
    spin_lock_bh(&rdev->beacon_registrations_lock);
    while (!list_empty(&rdev->beacon_registrations)) {
        beacon_registration* r = list_first_entry(&rdev->beacon_registrations, beacon_registration, list);
        list_del(&r->list);
        kfree(r);
    }
    spin_unlock_bh(&rdev->beacon_registrations_lock);
}
void nl80211_send_ap_stopped(wireless_dev* wdev) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 16);
    if (!hdr || put_wdev(msg, wiphy_to_rdev(wdev->wiphy), wdev)) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}
