// nl80211: connecting, ad-hoc networks, the station's own authentication and association,
// the PMK cache, link offloads and the MLME events.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// ---- Connecting (drivers that find, authenticate and associate
// themselves) ----

// The keys a connect or an IBSS join carries, for a driver that installs
// them itself once joined: at most one default, which must serve unicast
// and multicast alike; no default management key; each a group key the
// device can take. A WEP key forbids HT (`no_ht`, when the caller asks).
int nl80211_parse_connkeys(cfg80211_rdev* rdev, nlattr* list, cfg80211_cached_keys** out, bool* no_ht) {
    auto* r = static_cast<cfg80211_cached_keys*>(kzalloc(sizeof(cfg80211_cached_keys), GFP_KERNEL));
    if (!r) return -ENOMEM;
    r->def = r->defmgmt = -1;
    nlattr* key;
    int rem;
    nla_for_each_nested(key, list, rem) {
        parsed_key k = {};
        k.idx = k.type = -1;
        int err = nl80211_parse_key_new(key, &k);
        if (!err && (!k.p.key || k.idx < 0 || k.idx > 4)) err = -EINVAL;
        if (!err && k.def && (r->def >= 0 || !k.def_uni || !k.def_multi)) err = -EINVAL;
        if (!err && k.defmgmt) err = -EINVAL;
        if (!err) err = cfg80211_validate_key_settings(rdev, &k.p, k.idx, false, nullptr);
        if (err) {
            kzfree(r);
            return err;
        }
        if (k.def) r->def = k.idx;
        r->params[k.idx].cipher = k.p.cipher;
        r->params[k.idx].key_len = k.p.key_len;
        memcpy(r->data[k.idx], k.p.key, static_cast<size_t>(k.p.key_len));
        r->params[k.idx].key = r->data[k.idx];
        if (no_ht && (k.p.cipher == WLAN_CIPHER_SUITE_WEP40 || k.p.cipher == WLAN_CIPHER_SUITE_WEP104)) *no_ht = true;
    }
    *out = r;
    return 0;
}
// The request flags and capability overrides an association and a
// connection take alike: a capability only with its mask, radio
// measurement only where the wiphy has both of its features.
int nl80211_parse_link_overrides(cfg80211_rdev* rdev, nlattr** a, u32* flags, u8* ht_capa, u8* ht_capa_mask,
                                 u8* vht_capa, u8* vht_capa_mask) {
    if (a[A::ht_disabled]) *flags |= ASSOC_REQ_DISABLE_HT;
    if (a[A::vht_disabled]) *flags |= ASSOC_REQ_DISABLE_VHT;
    if (a[A::ht_capability_mask]) memcpy(ht_capa_mask, nla_data(a[A::ht_capability_mask]), 26);
    if (a[A::ht_capabilities]) {
        if (!a[A::ht_capability_mask]) return -EINVAL;
        memcpy(ht_capa, nla_data(a[A::ht_capabilities]), 26);
    }
    if (a[A::vht_capability_mask]) memcpy(vht_capa_mask, nla_data(a[A::vht_capability_mask]), 12);
    if (a[A::vht_capabilities]) {
        if (!a[A::vht_capability_mask]) return -EINVAL;
        memcpy(vht_capa, nla_data(a[A::vht_capabilities]), 12);
    }
    if (a[A::use_rrm]) {
        if ((rdev->wiphy_.features & NL80211_FEATURE_RRM) != NL80211_FEATURE_RRM) return -EINVAL;
        *flags |= ASSOC_REQ_USE_RRM;
    }
    return 0;
}
// The channel a request names by frequency, unless the wiphy lacks it or
// has it disabled.
ieee80211_channel* request_channel(cfg80211_rdev* rdev, const nlattr* freq) {
    ieee80211_channel* chan = ieee80211_get_channel(&rdev->wiphy_, static_cast<int>(nla_get_u32(freq)));
    return chan && !(chan->flags & IEEE80211_CHAN_DISABLED) ? chan : nullptr;
}
int nl80211_connect(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::ssid] || !nla_len(a[A::ssid])) return -EINVAL;
    cfg80211_connect_params sme = {};
    sme.auth_type = 5;
    if (a[A::authentication_type]) {
        sme.auth_type = nla_get_u32(a[A::authentication_type]);
        if (sme.auth_type > 3) return -EINVAL;
    }
    sme.privacy = a[A::privacy];
    if (nl80211_crypto_settings(rdev, a, &sme.crypto, 5)) return -EINVAL;
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT) return -EOPNOTSUPP;
    if (!rdev->ops->connect && !(rdev->ops->auth && rdev->ops->assoc)) return -EOPNOTSUPP;
    // The period matters only to a wiphy that roams by itself.
    sme.bg_scan_period = -1;
    if (a[A::background_scan_period] && (rdev->wiphy_.flags & WIPHY_FLAG_SUPPORTS_FW_ROAM))
        sme.bg_scan_period = nla_get_u16(a[A::background_scan_period]);
    if (a[A::mac_address])
        sme.bssid = static_cast<const u8*>(nla_data(a[A::mac_address]));
    else if (a[A::bssid_hint])
        sme.bssid_hint = static_cast<const u8*>(nla_data(a[A::bssid_hint]));
    sme.ssid = static_cast<const u8*>(nla_data(a[A::ssid]));
    sme.ssid_len = static_cast<size_t>(nla_len(a[A::ssid]));
    if (sme.ssid_len > 32) return -EINVAL;
    if (a[A::information_elements]) {
        sme.ie = static_cast<const u8*>(nla_data(a[A::information_elements]));
        sme.ie_len = static_cast<size_t>(nla_len(a[A::information_elements]));
    }
    if (a[A::mfp_mode]) {
        sme.mfp = nla_get_u32(a[A::mfp_mode]);
        if (sme.mfp > 1) return -EINVAL;
    }
    if (a[A::frequency]) {
        sme.channel = request_channel(rdev, a[A::frequency]);
        if (!sme.channel) return -EINVAL;
    } else if (a[A::frequency_hint]) {
        sme.channel_hint = request_channel(rdev, a[A::frequency_hint]);
        if (!sme.channel_hint) return -EINVAL;
    }
    cfg80211_cached_keys* connkeys = nullptr;
    if (a[A::key_list] && sme.privacy) {
        if (int err = nl80211_parse_connkeys(rdev, a[A::key_list], &connkeys, nullptr)) return err;
    }
    if (nl80211_parse_link_overrides(rdev, a, &sme.flags, sme.ht_capa, sme.ht_capa_mask, sme.vht_capa,
                                     sme.vht_capa_mask)) {
        kzfree(connkeys);
        return -EINVAL;
    }
    mutex_lock(&wdev->mtx);
    int err = wdev->current_bss ? -EALREADY : cfg80211_connect(rdev, dev, &sme, connkeys, nullptr);
    mutex_unlock(&wdev->mtx);
    if (err) kzfree(connkeys);
    return err;
}
int nl80211_disconnect(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    u16 reason = 3;
    if (info->attrs[A::reason_code]) {
        reason = nla_get_u16(info->attrs[A::reason_code]);
        if (!reason) return -EINVAL;
    }
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT) return -EOPNOTSUPP;
    if (!rdev->ops->disconnect && !rdev->ops->deauth) return -EOPNOTSUPP;
    mutex_lock(&wdev->mtx);
    int err = wdev->ssid_len ? cfg80211_disconnect(rdev, dev, reason, true) : -ENOTCONN;
    mutex_unlock(&wdev->mtx);
    return err;
}
// ---- Ad-hoc networks ----

int nl80211_join_ibss(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::ssid] || !nla_len(a[A::ssid]) || nla_len(a[A::ssid]) > 32) return -EINVAL;
    cfg80211_ibss_params ibss = {};
    ibss.beacon_interval = 100;
    if (a[A::beacon_interval]) {
        u32 bi = nla_get_u32(a[A::beacon_interval]);
        if (bi < 1 || bi > 10000 || cfg80211_validate_beacon_int(rdev, bi)) return -EINVAL;
        ibss.beacon_interval = static_cast<u16>(bi);
    }
    if (!rdev->ops->join_ibss) return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_ADHOC) return -EOPNOTSUPP;
    if (a[A::mac_address]) {
        ibss.bssid = static_cast<const u8*>(nla_data(a[A::mac_address]));
        if (!is_valid_ether_addr(ibss.bssid)) return -EINVAL;
    }
    if (nl80211_parse_chandef(rdev, a, &ibss.chandef)) return -EINVAL;
    if (!cfg80211_reg_can_beacon(&rdev->wiphy_, &ibss.chandef, NL80211_IFTYPE_ADHOC)) return -EINVAL;
    switch (ibss.chandef.width) {
    case NL80211_CHAN_WIDTH_5:
    case NL80211_CHAN_WIDTH_10:
    case NL80211_CHAN_WIDTH_20_NOHT:
        break;
    case NL80211_CHAN_WIDTH_20:
    case NL80211_CHAN_WIDTH_40:
        if (rdev->wiphy_.features & NL80211_FEATURE_HT_IBSS) break;
        return -EINVAL;
    default:
        return -EINVAL;
    }
    ibss.ssid = static_cast<const u8*>(nla_data(a[A::ssid]));
    ibss.ssid_len = static_cast<u8>(nla_len(a[A::ssid]));
    if (a[A::information_elements]) {
        ibss.ie = static_cast<const u8*>(nla_data(a[A::information_elements]));
        ibss.ie_len = static_cast<u8>(nla_len(a[A::information_elements]));
    }
    ibss.channel_fixed = a[A::frequency_fixed] != nullptr;
    ibss.privacy = a[A::privacy] != nullptr;
    ibss.control_port = a[A::control_port] != nullptr;
    ibss.userspace_handles_dfs = a[A::dfs_by_user] != nullptr;
    if (a[A::basic_rates]) {
        if (int err = ieee80211_get_ratemask(rdev->wiphy_.bands[ibss.chandef.chan->band],
                                             static_cast<const u8*>(nla_data(a[A::basic_rates])),
                                             static_cast<unsigned>(nla_len(a[A::basic_rates])), &ibss.basic_rates))
            return err;
    }
    if (a[A::ht_capability_mask]) memcpy(ibss.ht_capa_mask, nla_data(a[A::ht_capability_mask]), 26);
    if (a[A::ht_capabilities]) {
        if (!a[A::ht_capability_mask]) return -EINVAL;
        memcpy(ibss.ht_capa, nla_data(a[A::ht_capabilities]), 26);
    }
    if (a[A::multicast_rate] &&
        !nl80211_parse_mcast_rate(rdev, ibss.mcast_rate, static_cast<int>(nla_get_u32(a[A::multicast_rate]))))
        return -EINVAL;
    cfg80211_cached_keys* connkeys = nullptr;
    if (ibss.privacy && a[A::key_list]) {
        bool no_ht = false;
        if (int err = nl80211_parse_connkeys(rdev, a[A::key_list], &connkeys, &no_ht)) return err;
        // WEP and HT do not mix.
        if (no_ht && ibss.chandef.width != NL80211_CHAN_WIDTH_20_NOHT) {
            kzfree(connkeys);
            return -EINVAL;
        }
    }
    int err = cfg80211_join_ibss(rdev, dev, &ibss, connkeys);
    if (err) kzfree(connkeys);
    return err;
}
int nl80211_leave_ibss(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!rdev->ops->leave_ibss) return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_ADHOC) return -EOPNOTSUPP;
    return cfg80211_leave_ibss(rdev, dev, false);
}
// ---- The station's own link steps and its PMK cache ----

int nl80211_authenticate(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::mac_address] || !a[A::authentication_type] || !a[A::ssid] || !a[A::frequency]) return -EINVAL;
    if (nla_len(a[A::ssid]) > 32) return -EINVAL;
    parsed_key key;
    if (int err = nl80211_parse_key(info, &key)) return err;
    const u8* key_data = nullptr;
    int key_len = 0, key_idx = -1;
    if (key.idx >= 0) {
        if (key.type != -1 && key.type != 1) return -EINVAL;
        if (!key.p.key || !key.p.key_len) return -EINVAL;
        bool wep = (key.p.cipher == WLAN_CIPHER_SUITE_WEP40 && key.p.key_len == 5) ||
                   (key.p.cipher == WLAN_CIPHER_SUITE_WEP104 && key.p.key_len == 13);
        if (!wep || key.idx > 4) return -EINVAL;
        bool listed = false;
        for (int i = 0; i < rdev->wiphy_.n_cipher_suites; i++)
            listed |= rdev->wiphy_.cipher_suites[i] == key.p.cipher;
        if (!listed) return -EINVAL;
        key_data = key.p.key;
        key_len = key.p.key_len;
        key_idx = key.idx;
    }
    if (!rdev->ops->auth || !is_station_type(wdev)) return -EOPNOTSUPP;
    ieee80211_channel* chan = request_channel(rdev, a[A::frequency]);
    if (!chan) return -EINVAL;
    u32 auth_type = nla_get_u32(a[A::authentication_type]);
    if (auth_type > 4 || (auth_type == 4 && !(rdev->wiphy_.features & 0x20))) return -EINVAL;
    const u8* sae = nullptr;
    int sae_len = 0;
    if (a[A::sae_data]) {
        if (auth_type != 4 || nla_len(a[A::sae_data]) < 4) return -EINVAL;
        sae = static_cast<const u8*>(nla_data(a[A::sae_data]));
        sae_len = nla_len(a[A::sae_data]);
    } else if (auth_type == 4) {
        return -EINVAL;
    }
    if (a[A::local_state_change]) return 0;
    const u8* ie = a[A::information_elements] ? static_cast<const u8*>(nla_data(a[A::information_elements])) : nullptr;
    int ie_len = a[A::information_elements] ? nla_len(a[A::information_elements]) : 0;
    mutex_lock(&wdev->mtx);
    int err = cfg80211_mlme_auth(rdev, dev, chan, auth_type, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                 static_cast<const u8*>(nla_data(a[A::ssid])), nla_len(a[A::ssid]), ie, ie_len,
                                 key_data, key_len, key_idx, sae, sae_len);
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_associate(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::mac_address] || !a[A::ssid] || !a[A::frequency]) return -EINVAL;
    if (nla_len(a[A::ssid]) > 32) return -EINVAL;
    if (!rdev->ops->assoc || !is_station_type(wdev)) return -EOPNOTSUPP;
    ieee80211_channel* chan = request_channel(rdev, a[A::frequency]);
    if (!chan) return -EINVAL;
    cfg80211_assoc_request req = {};
    if (a[A::information_elements]) {
        req.ie = static_cast<const u8*>(nla_data(a[A::information_elements]));
        req.ie_len = static_cast<size_t>(nla_len(a[A::information_elements]));
    }
    if (a[A::mfp_mode]) {
        u32 mfp = nla_get_u32(a[A::mfp_mode]);
        if (mfp > 1) return -EINVAL;
        req.use_mfp = mfp == 1;
    }
    if (a[A::previous_bssid]) req.prev_bssid = static_cast<const u8*>(nla_data(a[A::previous_bssid]));
    if (nl80211_parse_link_overrides(rdev, a, &req.flags, req.ht_capa, req.ht_capa_mask, req.vht_capa,
                                     req.vht_capa_mask))
        return -EINVAL;
    if (nl80211_crypto_settings(rdev, a, &req.crypto, 1)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = cfg80211_mlme_assoc(rdev, dev, chan, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                  static_cast<const u8*>(nla_data(a[A::ssid])), nla_len(a[A::ssid]), &req);
    mutex_unlock(&wdev->mtx);
    return err;
}
// Deauthentication and disassociation take the same request.
int nl80211_leave_bss(genl_info* info, bool deauth) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::mac_address] || !a[A::reason_code]) return -EINVAL;
    if (!(deauth ? rdev->ops->deauth != nullptr : rdev->ops->disassoc != nullptr) || !is_station_type(wdev))
        return -EOPNOTSUPP;
    u16 reason = nla_get_u16(a[A::reason_code]);
    if (!reason) return -EINVAL;
    const u8* bssid = static_cast<const u8*>(nla_data(a[A::mac_address]));
    const u8* ie = a[A::information_elements] ? static_cast<const u8*>(nla_data(a[A::information_elements])) : nullptr;
    int ie_len = a[A::information_elements] ? nla_len(a[A::information_elements]) : 0;
    bool local = a[A::local_state_change] != nullptr;
    mutex_lock(&wdev->mtx);
    int err = deauth ? cfg80211_mlme_deauth(rdev, dev, bssid, ie, ie_len, reason, local)
                     : cfg80211_mlme_disassoc(rdev, dev, bssid, ie, ie_len, reason, local);
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_deauthenticate(skbuff*, genl_info* info) { return nl80211_leave_bss(info, true); }
int nl80211_disassociate(skbuff*, genl_info* info) { return nl80211_leave_bss(info, false); }
int nl80211_setdel_pmksa(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!info->attrs[A::mac_address] || !info->attrs[A::pmkid]) return -EINVAL;
    if (nla_len(info->attrs[A::pmkid]) != 16) return -EINVAL;
    if (!is_station_type(wdev)) return -EOPNOTSUPP;
    cfg80211_pmksa pmksa = {static_cast<const u8*>(nla_data(info->attrs[A::mac_address])),
                            static_cast<const u8*>(nla_data(info->attrs[A::pmkid]))};
    auto op = info->genlhdr->cmd == 52 ? rdev->ops->add_pmksa_entry : rdev->ops->remove_pmksa_entry;
    if (!op) return -EOPNOTSUPP;
    return op(&rdev->wiphy_, dev, &pmksa);
}
int nl80211_flush_pmksa(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!is_station_type(static_cast<wireless_dev*>(dev->ieee80211_ptr)) || !rdev->ops->clear_pmksa_cache)
        return -EOPNOTSUPP;
    return rdev->ops->clear_pmksa_cache(&rdev->wiphy_, dev);
}
constexpr nla_policy nl80211_rekey_policy[REKEY_MAX + 1] = {{}, {NLA_BINARY, 16}, {NLA_BINARY, 16}, {NLA_BINARY, 8}};
int nl80211_set_rekey_data(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr* rekey = info->attrs[A::rekey_data];
    if (!rekey) return -EINVAL;
    nlattr* tb[REKEY_MAX + 1] = {};
    if (int err = nla_parse(tb, REKEY_MAX, static_cast<nlattr*>(nla_data(rekey)), nla_len(rekey), nl80211_rekey_policy))
        return err;
    if (!tb[REKEY_REPLAY_CTR] || !tb[REKEY_KEK] || !tb[REKEY_KCK] || nla_len(tb[REKEY_REPLAY_CTR]) != 8 ||
        nla_len(tb[REKEY_KEK]) != 16 || nla_len(tb[REKEY_KCK]) != 16)
        return -ERANGE;
    cfg80211_gtk_rekey_data data = {static_cast<const u8*>(nla_data(tb[REKEY_KEK])),
                                    static_cast<const u8*>(nla_data(tb[REKEY_KCK])),
                                    static_cast<const u8*>(nla_data(tb[REKEY_REPLAY_CTR]))};
    mutex_lock(&wdev->mtx);
    int err = !wdev->current_bss           ? -ENOTCONN
              : !rdev->ops->give_rekey_data ? -EOPNOTSUPP
                                            : rdev->ops->give_rekey_data(&rdev->wiphy_, dev, &data);
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_set_noack_map(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!info->attrs[A::no_ack_map]) return -EINVAL;
    if (!rdev->ops->configure_noack_map) return -EOPNOTSUPP;
    return rdev->ops->configure_noack_map(&rdev->wiphy_, dev, nla_get_u16(info->attrs[A::no_ack_map]));
}
int nl80211_set_wds_peer(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!info->attrs[A::mac_address]) return -EINVAL;
    if (netif_running(dev)) return -EBUSY;
    if (!rdev->ops->configure_wds_peer || wdev->iftype != NL80211_IFTYPE_WDS) return -EOPNOTSUPP;
    return rdev->ops->configure_wds_peer(&rdev->wiphy_, dev,
                                         static_cast<const u8*>(nla_data(info->attrs[A::mac_address])));
}
// The rate (100 kbit/s) as each band's rate index plus one (0: the band
// lacks it); whether any band has it.
bool nl80211_parse_mcast_rate(cfg80211_rdev* rdev, int mcast_rate[3], int rateval) {
    bool found = false;
    for (int b = 0; b < 3; b++) {
        const ieee80211_supported_band* sband = rdev->wiphy_.bands[b];
        if (!sband) continue;
        for (int i = 0; i < sband->n_bitrates; i++) {
            if (sband->bitrates[i].bitrate != rateval) continue;
            mcast_rate[b] = i + 1;
            found = true;
            break;
        }
    }
    return found;
}
int nl80211_set_mcast_rate(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if ((wdev->iftype != NL80211_IFTYPE_ADHOC && wdev->iftype != NL80211_IFTYPE_MESH_POINT) ||
        !rdev->ops->configure_multicast_rate)
        return -EOPNOTSUPP;
    if (!info->attrs[A::multicast_rate]) return -EINVAL;
    int rate[3] = {};
    if (!nl80211_parse_mcast_rate(rdev, rate, static_cast<int>(nla_get_u32(info->attrs[A::multicast_rate]))))
        return -EINVAL;
    return rdev->ops->configure_multicast_rate(&rdev->wiphy_, dev, rate);
}
int nl80211_update_ft_ies(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    if (!rdev->ops->give_ft_ies) return -EOPNOTSUPP;
    if (!a[A::mobility_domain] || !a[A::information_elements] || !is_valid_ie_attr(a[A::information_elements]))
        return -EINVAL;
    cfg80211_update_ft_ies_params ft = {nla_get_u16(a[A::mobility_domain]),
                                        static_cast<const u8*>(nla_data(a[A::information_elements])),
                                        static_cast<size_t>(nla_len(a[A::information_elements]))};
    return rdev->ops->give_ft_ies(&rdev->wiphy_, dev, &ft);
}
int nl80211_crit_protocol_start(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->start_critical_protocol) return -EOPNOTSUPP;
    if (WARN_ON(!rdev->ops->stop_critical_protocol)) return -EINVAL;
    if (rdev->crit_proto_nlportid) return -EBUSY;
    // Neither attribute has a rule of its own: their two bytes are checked here.
    u16 proto = 0;
    if (const nlattr* p = info->attrs[A::critical_protocol]) {
        if (nla_len(p) < 2) return -EINVAL;
        proto = nla_get_u16(p);
        if (proto > 3) return -EINVAL;
    }
    const nlattr* d = info->attrs[A::critical_protocol_duration];
    if (!d || nla_len(d) < 2) return -EINVAL;
    u16 duration = nla_get_u16(d);
    if (duration > 5000) return -ERANGE;
    int err = rdev->ops->start_critical_protocol(&rdev->wiphy_, wdev, static_cast<nl80211_crit_proto_id>(proto),
                                                 duration);
    if (!err) rdev->crit_proto_nlportid = info->snd_portid;
    return err;
}
int nl80211_crit_protocol_stop(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->stop_critical_protocol) return -EOPNOTSUPP;
    if (rdev->crit_proto_nlportid) {
        rdev->crit_proto_nlportid = 0;
        rdev->ops->stop_critical_protocol(&rdev->wiphy_, wdev);
    }
    return 0;
}
int nl80211_set_qos_map(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!rdev->ops->configure_qos_map) return -EOPNOTSUPP;
    cfg80211_qos_map* map = nullptr;
    if (nlattr* attr = info->attrs[A::qos_map]) {
        int len = nla_len(attr);
        if (len % 2 || len < 16 || len > 16 + 2 * 21) return -EINVAL;
        map = static_cast<cfg80211_qos_map*>(kzalloc(sizeof(*map), GFP_KERNEL));
        if (!map) return -ENOMEM;
        auto* p = static_cast<const u8*>(nla_data(attr));
        map->num_des = static_cast<u8>((len - 16) / 2);
        for (int i = 0; i < map->num_des; i++, p += 2) {
            if (p[1] > 7) {
                kfree(map);
                return -EINVAL;
            }
            map->dscp_exception[i] = {p[0], p[1]};
        }
        for (int up = 0; up < 8; up++, p += 2) map->up[up] = {p[0], p[1]};
    }
    mutex_lock(&wdev->mtx);
    int err = nl80211_key_allowed(wdev);
    if (!err) err = rdev->ops->configure_qos_map(&rdev->wiphy_, dev, map);
    mutex_unlock(&wdev->mtx);
    kfree(map);
    return err;
}

}  // namespace nl80211_impl

extern "C" void cfg80211_gtk_rekey_notify(net_device* dev, const u8* bssid, const u8* replay_ctr, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 79);
    nlattr* rekey = nullptr;
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) || nla_put(msg, A::mac_address, 6, bssid) ||
        !(rekey = nla_nest_start(msg, A::rekey_data)) || nla_put(msg, REKEY_REPLAY_CTR, 8, replay_ctr)) {
        kfree_skb(msg);
        return;
    }
    nla_nest_end(msg, rekey);
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_gtk_rekey_notify);
// Told to the program that started the period only.
extern "C" void cfg80211_crit_proto_stopped(wireless_dev* wdev, gfp_t gfp) {
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    u32 portid = rdev->crit_proto_nlportid;
    if (!portid) return;
    rdev->crit_proto_nlportid = 0;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 99);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u64(msg, A::wdev_id, wdev_id(wdev))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_unicast(msg, portid);
}
EXPORT_SYMBOL(cfg80211_crit_proto_stopped);
void nl80211_send_connect_result(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid, const u8* req_ie,
                                 size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, u16 status) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 46);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        (bssid && nla_put(msg, A::mac_address, 6, bssid)) || nla_put_u16(msg, A::status_code, status) ||
        (req_ie && nla_put(msg, A::request_ies, static_cast<int>(req_ie_len), req_ie)) ||
        (resp_ie && nla_put(msg, A::response_ies, static_cast<int>(resp_ie_len), resp_ie))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}
void nl80211_send_disconnected(cfg80211_rdev* rdev, net_device* netdev, u16 reason, const u8* ie, size_t ie_len,
                               bool from_ap) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 48);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        (from_ap && reason && nla_put_u16(msg, A::reason_code, reason)) ||
        (from_ap && nla_put_flag(msg, A::disconnected_by_peer)) ||
        (ie && nla_put(msg, A::information_elements, static_cast<int>(ie_len), ie))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}
// A management frame of the link (authentication, association,
// deauthentication, disassociation) as the command of that name.
void nl80211_send_mlme_event(cfg80211_rdev* rdev, net_device* netdev, u8 cmd, const u8* buf, size_t len,
                             int uapsd_queues, gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put(msg, A::frame, static_cast<int>(len), buf)) {
        kfree_skb(msg);
        return;
    }
    if (uapsd_queues >= 0) {
        nlattr* sta_wme = nla_nest_start(msg, A::station_wme);
        if (!sta_wme || nla_put_u8(msg, 1, static_cast<u8>(uapsd_queues))) {
            kfree_skb(msg);
            return;
        }
        nla_nest_end(msg, sta_wme);
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
// An authentication or association the peer never answered.
void nl80211_send_mlme_timeout(cfg80211_rdev* rdev, net_device* netdev, u8 cmd, const u8* addr, gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put_flag(msg, A::timed_out) || nla_put(msg, A::mac_address, 6, addr)) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
void nl80211_send_rx_auth(cfg80211_rdev* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp) {
    nl80211_send_mlme_event(rdev, netdev, C::authenticate, buf, len, -1, gfp);
}
void nl80211_send_rx_assoc(cfg80211_rdev* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp,
                           int uapsd_queues) {
    nl80211_send_mlme_event(rdev, netdev, C::associate, buf, len, uapsd_queues, gfp);
}
void nl80211_send_deauth(cfg80211_rdev* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp) {
    nl80211_send_mlme_event(rdev, netdev, C::deauthenticate, buf, len, -1, gfp);
}
void nl80211_send_disassoc(cfg80211_rdev* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp) {
    nl80211_send_mlme_event(rdev, netdev, C::disassociate, buf, len, -1, gfp);
}
void nl80211_send_auth_timeout(cfg80211_rdev* rdev, net_device* netdev, const u8* addr, gfp_t gfp) {
    nl80211_send_mlme_timeout(rdev, netdev, C::authenticate, addr, gfp);
}
void nl80211_send_assoc_timeout(cfg80211_rdev* rdev, net_device* netdev, const u8* addr, gfp_t gfp) {
    nl80211_send_mlme_timeout(rdev, netdev, C::associate, addr, gfp);
}
void nl80211_michael_mic_failure(cfg80211_rdev* rdev, net_device* netdev, const u8* addr, u32 key_type, int key_id,
                                 const u8* tsc, gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, C::mic_failure_event);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        (addr && nla_put(msg, A::mac_address, 6, addr)) || nla_put_u32(msg, A::key_kind, key_type) ||
        (key_id != -1 && nla_put_u8(msg, A::key_index, static_cast<u8>(key_id))) ||
        (tsc && nla_put(msg, A::key_sequence_counter, 6, tsc))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
void nl80211_send_roamed(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid, const u8* req_ie,
                         size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 47);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put(msg, A::mac_address, 6, bssid) ||
        (req_ie && nla_put(msg, A::request_ies, static_cast<int>(req_ie_len), req_ie)) ||
        (resp_ie && nla_put(msg, A::response_ies, static_cast<int>(resp_ie_len), resp_ie))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}
void nl80211_send_ibss_bssid(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 43);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put(msg, A::mac_address, 6, bssid)) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}

namespace {

// The candidate nest's attributes.
enum : int { PMKSA_CANDIDATE_INDEX = 1, PMKSA_CANDIDATE_BSSID = 2, PMKSA_CANDIDATE_PREAUTH = 3 };

}  // namespace

extern "C" void cfg80211_pmksa_candidate_notify(net_device* dev, int index, const u8* bssid, bool preauth,
                                                gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 80);
    nlattr* attr = nullptr;
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        !(attr = nla_nest_start(msg, A::pmksa_candidate)) ||
        nla_put_u32(msg, PMKSA_CANDIDATE_INDEX, static_cast<u32>(index)) ||
        nla_put(msg, PMKSA_CANDIDATE_BSSID, 6, bssid) || (preauth && nla_put_flag(msg, PMKSA_CANDIDATE_PREAUTH))) {
        kfree_skb(msg);
        return;
    }
    nla_nest_end(msg, attr);
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_pmksa_candidate_notify);

extern "C" void cfg80211_ft_event(net_device* netdev, cfg80211_ft_event_params* ft_event) {
    if (!ft_event->target_ap) return;
    auto* wdev = static_cast<wireless_dev*>(netdev->ieee80211_ptr);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 97);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put(msg, A::mac_address, 6, ft_event->target_ap) ||
        (ft_event->ies && nla_put(msg, A::information_elements, static_cast<int>(ft_event->ies_len), ft_event->ies)) ||
        (ft_event->ric_ies &&
         nla_put(msg, A::ric_ies, static_cast<int>(ft_event->ric_ies_len), ft_event->ric_ies))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}
EXPORT_SYMBOL(cfg80211_ft_event);

extern "C" void cfg80211_rx_unprot_mlme_mgmt(net_device* dev, const u8* buf, size_t len) {
    if (len < 2) {
        pr_warn("cfg80211: %s: an unprotected management frame of %zu bytes\n", dev->name, len);
        return;
    }
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    // Frame control subtype 0xC0: a deauthentication; else a disassociation.
    const u8 cmd = (buf[0] & 0xF0) == 0xC0 ? 70 : 71;
    nl80211_send_mlme_event(wiphy_to_rdev(wdev->wiphy), dev, cmd, buf, len, -1, GFP_ATOMIC);
}
EXPORT_SYMBOL(cfg80211_rx_unprot_mlme_mgmt);
