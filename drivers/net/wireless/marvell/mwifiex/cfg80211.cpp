// The wireless core's side: the wiphy built from what the firmware said
// of itself (bands, 11n and 11ac capabilities), its operations (scan,
// connect, keys) and the interfaces with their network devices.
#include "main.h"

#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <ulvek/export.h>

namespace {

// The 4.9 GHz channels and Japan's older ones (34-46) come first.
constexpr u16 chans_5g[] = {8,   12,  16,  34,  38,  42,  46,  36,  40,  44,  48,  52,  56,  60,  64,  100,
                            104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};
constexpr int N_5G = sizeof chans_5g / sizeof chans_5g[0];

struct wiphy_tables {
    ieee80211_channel ch2[14];
    ieee80211_channel ch5[N_5G];
    ieee80211_rate r2[12];
    ieee80211_rate r5[8];
};
constexpr u16 mwifiex_rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};

constexpr u32 mwifiex_cipher_suites[] = {WLAN_CIPHER_SUITE_WEP40, WLAN_CIPHER_SUITE_WEP104, WLAN_CIPHER_SUITE_TKIP,
                                         WLAN_CIPHER_SUITE_CCMP, WLAN_CIPHER_SUITE_AES_CMAC};

// Wake-up patterns of 1-20 bytes at offsets up to 100, and coalescing
// rules of as many patterns, delays up to 100 ms.
constexpr wiphy_wowlan_support mwifiex_wowlan_support = {WIPHY_WOWLAN_MAGIC_PKT | WIPHY_WOWLAN_DISCONNECT,
                                                         10, 20, 1, 100, 0, nullptr};
constexpr wiphy_coalesce_support mwifiex_coalesce_support = {8, 100, 4, 20, 1, 100};

// Management frames user space may send (action frames, probe
// responses) and register for (action frames, probe requests), per type.
struct stypes_table {
    ieee80211_txrx_stypes t[NUM_NL80211_IFTYPES];
};
const stypes_table mwifiex_mgmt_stypes = [] {
    constexpr u16 tx = 1u << (0xd0 >> 4) | 1u << (0x50 >> 4), rx = 1u << (0xd0 >> 4) | 1u << (0x40 >> 4);
    stypes_table s = {};
    constexpr nl80211_iftype types[] = {NL80211_IFTYPE_STATION, NL80211_IFTYPE_AP, NL80211_IFTYPE_P2P_CLIENT,
                                        NL80211_IFTYPE_P2P_GO};
    for (nl80211_iftype type : types) s.t[type] = {tx, rx};
    return s;
}();

// At most three interfaces on one channel: two of station, P2P client and
// GO, one AP. Only an AP detects radar, at up to 80 MHz.
constexpr ieee80211_iface_limit iface_limits[] = {
    {2, 1u << NL80211_IFTYPE_STATION | 1u << NL80211_IFTYPE_P2P_CLIENT | 1u << NL80211_IFTYPE_P2P_GO},
    {1, 1u << NL80211_IFTYPE_AP}};
constexpr u8 radar_widths = (1u << NL80211_CHAN_WIDTH_20_NOHT) | (1u << NL80211_CHAN_WIDTH_20) |
                            (1u << NL80211_CHAN_WIDTH_40) | (1u << NL80211_CHAN_WIDTH_80);
constexpr ieee80211_iface_combination mwifiex_iface_comb_ap_sta[] = {{iface_limits, 1, 3, 2, true, radar_widths, 0}};

// The country handed to the regulatory code at registration (none: the
// firmware's region stays unused).
char* reg_alpha2 = nullptr;
module_param_prefixed(mwifiex, reg_alpha2, reg_alpha2, charp, 0);

mwifiex_adapter_state* to_adapter(wiphy* w) { return *static_cast<mwifiex_adapter_state**>(wiphy_priv(w)); }

// The carrier comes on at association.
int mwifiex_open(net_device* dev) {
    netif_carrier_off(dev);
    return 0;
}

// The country's channels for the firmware's 802.11d: the band the
// adapter is configured for, each run of consecutive enabled channels of
// one maximum power a triplet {first channel, count, power}.
void send_domain_info(wiphy* w, mwifiex_adapter_state* adapter) {
    mwifiex_bss_priv* priv = mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY);
    const nl80211_band band =
        adapter->config_bands & (BAND_B | BAND_G | BAND_GN) ? NL80211_BAND_2GHZ : NL80211_BAND_5GHZ;
    const ieee80211_supported_band* sband = w->bands[band];
    if (!priv || !sband) {
        pr_err("mwifiex: 11D: setting domain info in FW\n");
        return;
    }
    auto& d = adapter->domain_reg;
    memcpy(d.country_code, adapter->country_code, 2);
    d.country_code[2] = ' ';
    int n = 0, next = -1, power = 0;
    for (int i = 0; i < sband->n_channels; i++) {
        const ieee80211_channel& ch = sband->channels[i];
        if (ch.flags & IEEE80211_CHAN_DISABLED) continue;
        if (n && ch.hw_value == next && ch.max_power == power) {
            d.triplet[n - 1][1]++;
        } else {
            if (n == MWIFIEX_MAX_TRIPLET_802_11D) break;
            d.triplet[n][0] = static_cast<u8>(ch.hw_value);
            d.triplet[n][1] = 1;
            d.triplet[n][2] = static_cast<u8>(ch.max_power);
            n++;
        }
        next = ch.hw_value + 1;
        power = ch.max_power;
    }
    d.no_of_triplet = static_cast<u8>(n);
    if (mwifiex_send_cmd(priv, FWCMD_DOMAIN_INFO, FWACT_SET, 0, nullptr, false))
        pr_err("mwifiex: 11D: setting domain info in FW\n");
}

// A network naming another country than ours: the firmware's 802.11d
// domain becomes that country's, with the element's triplets.
void bss_country(mwifiex_bss_priv* priv, const cfg80211_bss* bss) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const cfg80211_bss_ies* ies = bss->ies;
    const u8* e = ies ? cfg80211_find_ie(7, ies->data, static_cast<int>(ies->len)) : nullptr;
    if (!e || e[1] < 6 || !memcmp(e + 2, adapter->country_code, 2)) return;
    memcpy(adapter->country_code, e + 2, 2);
    adapter->country_code[2] = 0;
    auto& d = adapter->domain_reg;
    memcpy(d.country_code, e + 2, 2);
    d.country_code[2] = ' ';
    const int n = (e[1] - 3) / 3;
    d.no_of_triplet = static_cast<u8>(n < MWIFIEX_MAX_TRIPLET_802_11D ? n : MWIFIEX_MAX_TRIPLET_802_11D);
    memcpy(d.triplet, e + 5, 3 * d.no_of_triplet);
    if (mwifiex_send_cmd(priv, FWCMD_DOMAIN_INFO, FWACT_SET, 0, nullptr, false))
        pr_err("mwifiex: 11D: setting domain info in FW\n");
}

// A new country from the wireless core goes to the firmware.
void mwifiex_reg_notifier(wiphy* w, regulatory_request* request) {
    mwifiex_adapter_state* adapter = to_adapter(w);
    switch (request->initiator) {
    case NL80211_REGDOM_SET_BY_DRIVER:
    case NL80211_REGDOM_SET_BY_CORE:
    case NL80211_REGDOM_SET_BY_USER:
    case NL80211_REGDOM_SET_BY_COUNTRY_IE:
        break;
    default:
        pr_err("mwifiex: unknown regdom initiator: %d\n", request->initiator);
        return;
    }
    if (!strncmp(request->alpha2, "00", 2) || !strncmp(request->alpha2, adapter->country_code, 2)) return;
    memcpy(adapter->country_code, request->alpha2, 2);
    adapter->country_code[2] = 0;
    send_domain_info(w, adapter);
}
int mwifiex_close(net_device* dev) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    // The wireless core ends its side of a scan when the interface goes
    // down: it hears of the abort first, so the request it then frees is
    // no longer ours when the firmware's last answer comes.
    if (priv->scan_request) {
        cfg80211_scan_done(priv->scan_request, true);
        priv->scan_request = nullptr;
        priv->scan_aborting = true;
    }
    return 0;
}
// The queue stayed stopped past the watchdog's time: after seven such
// time-outs in a row (no transmit completed between them) the card is
// reset.
void mwifiex_tx_timeout(net_device* dev) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    mwifiex_adapter_state* adapter = priv->adapter;
    priv->num_tx_timeout++;
    priv->tx_timeout_cnt++;
    adapter->num_tx_timeout++;
    pr_err("mwifiex: %lu : Tx timeout(#%d), bss_type-num = %d-%d\n", jiffies, priv->tx_timeout_cnt, priv->bss_type,
           priv->bss_num);
    mwifiex_set_trans_start(dev);
    if (priv->tx_timeout_cnt > 6 && adapter->card_ops.card_reset) {
        pr_err("mwifiex: tx_timeout_cnt exceeds threshold. Triggering card reset!\n");
        adapter->card_ops.card_reset(adapter);
    }
}

// Wake-on-LAN is the host-sleep conditions, taken at the next host-sleep
// configuration: PHY is a MAC event, the others their kind of data.
constexpr struct {
    u32 wake, condition;
} wol_map[] = {{WAKE_PHY, 0x4}, {WAKE_UCAST, 0x2}, {WAKE_MCAST, 0x8}, {WAKE_BCAST, 0x1}};
constexpr u32 WOL_SUPPORTED = WAKE_PHY | WAKE_UCAST | WAKE_MCAST | WAKE_BCAST;

void mwifiex_ethtool_get_wol(net_device* dev, ethtool_wolinfo* wol) {
    u32 c = mwifiex_netdev_get_priv(dev)->adapter->hs_cfg.conditions;
    wol->supported = WOL_SUPPORTED;
    wol->wolopts = 0;
    if (c == 0xffffffff) return;  // host sleep cancelled
    for (const auto& m : wol_map)
        if (c & m.condition) wol->wolopts |= m.wake;
}

int mwifiex_ethtool_set_wol(net_device* dev, ethtool_wolinfo* wol) {
    if (wol->wolopts & ~WOL_SUPPORTED) return -EOPNOTSUPP;
    u32 c = 0;
    for (const auto& m : wol_map)
        if (wol->wolopts & m.wake) c |= m.condition;
    mwifiex_netdev_get_priv(dev)->adapter->hs_cfg.conditions = c;
    return 0;
}

// The firmware dump through ethtool: flag 20 selects the driver's own
// information, 0xff dumps the firmware's memory (the card reads it out),
// a region's number selects that region, each readable once.
int mwifiex_set_dump(net_device* dev, ethtool_dump* val) {
    mwifiex_adapter_state* adapter = mwifiex_netdev_get_priv(dev)->adapter;
    if (!adapter->card_ops.fw_dump) return -ENOTSUPP;
    if (val->flag == MWIFIEX_DRV_INFO_IDX) {
        adapter->curr_mem_idx = MWIFIEX_DRV_INFO_IDX;
        return 0;
    }
    if (adapter->curr_mem_idx == MWIFIEX_FW_DUMP_IDX) {
        pr_err("mwifiex: firmware dump in progress!!\n");
        return -EBUSY;
    }
    if (val->flag == MWIFIEX_FW_DUMP_IDX) {
        adapter->curr_mem_idx = MWIFIEX_FW_DUMP_IDX;
        adapter->card_ops.fw_dump(adapter);
        return 0;
    }
    if (val->flag >= adapter->num_mem_types) return -EINVAL;
    adapter->curr_mem_idx = static_cast<u8>(val->flag);
    return 0;
}

int mwifiex_get_dump_flag(net_device* dev, ethtool_dump* dump) {
    mwifiex_adapter_state* adapter = mwifiex_netdev_get_priv(dev)->adapter;
    if (!adapter->card_ops.fw_dump) return -ENOTSUPP;
    u8 idx = adapter->curr_mem_idx;
    dump->flag = idx;
    dump->version = 1;
    dump->len = idx == MWIFIEX_DRV_INFO_IDX ? adapter->drv_info_size
                : idx == MWIFIEX_FW_DUMP_IDX || idx >= MWIFIEX_MAX_MEM_TYPES
                    ? 0
                    : adapter->mem_type_mapping_tbl[idx].mem_size;
    return 0;
}

int mwifiex_get_dump_data(net_device* dev, ethtool_dump* dump, void* buffer) {
    mwifiex_adapter_state* adapter = mwifiex_netdev_get_priv(dev)->adapter;
    if (!adapter->card_ops.fw_dump) return -ENOTSUPP;
    u8 idx = adapter->curr_mem_idx;
    if (idx == MWIFIEX_DRV_INFO_IDX) {
        if (!adapter->drv_info_dump) return -EFAULT;
        memcpy(buffer, adapter->drv_info_dump, dump->len);
        return 0;
    }
    if (idx == MWIFIEX_FW_DUMP_IDX) {
        pr_err("mwifiex: firmware dump in progress!!\n");
        return -EBUSY;
    }
    if (idx >= MWIFIEX_MAX_MEM_TYPES) return -EFAULT;
    mwifiex_memory_type_mapping& m = adapter->mem_type_mapping_tbl[idx];
    if (!m.mem_ptr) return -EFAULT;
    memcpy(buffer, m.mem_ptr, dump->len);
    vfree(m.mem_ptr);
    m.mem_ptr = nullptr;
    m.mem_size = 0;
    return 0;
}

}  // namespace

const ethtool_ops mwifiex_ethtool_ops = {
    .get_drvinfo = cfg80211_get_drvinfo,
    .get_wol = mwifiex_ethtool_get_wol,
    .set_wol = mwifiex_ethtool_set_wol,
    .get_dump_flag = mwifiex_get_dump_flag,
    .get_dump_data = mwifiex_get_dump_data,
    .set_dump = mwifiex_set_dump,
};

namespace {

net_device_stats* mwifiex_get_stats(net_device* dev) { return &dev->stats; }

const net_device_ops mwifiex_netdev_ops = {.ndo_open = mwifiex_open,
                                           .ndo_stop = mwifiex_close,
                                           .ndo_start_xmit = mwifiex_hard_start_xmit,
                                           .ndo_select_queue = mwifiex_netdev_select_wmm_queue,
                                           .ndo_set_rx_mode = mwifiex_set_multicast_list,
                                           .ndo_set_mac_address = mwifiex_set_mac_address,
                                           .ndo_tx_timeout = mwifiex_tx_timeout,
                                           .ndo_get_stats = mwifiex_get_stats};

void mwifiex_setup(net_device* dev) {
    ether_setup(dev);
    dev->ethtool_ops_ = &mwifiex_ethtool_ops;
    dev->needed_headroom = MWIFIEX_MIN_DATA_HEADER_LEN;
    dev->watchdog_timeo = 5000 * HZ / 1000;
}

}  // namespace

// Whether any interface of the adapter is in use: an access point with its
// BSS started or a connected station.
bool mwifiex_is_any_intf_active(const mwifiex_bss_priv* priv) {
    const mwifiex_adapter_state* adapter = priv->adapter;
    for (int i = 0; i < adapter->priv_num; i++) {
        const mwifiex_bss_priv* p = adapter->priv[i];
        if (p && (p->media_connected || (p->bss_role == MWIFIEX_BSS_ROLE_UAP && p->bss_started))) return true;
    }
    return false;
}

namespace {

// The extra elements of a scan request, one to a free vendor element slot
// until the slots run out.
void mwifiex_set_scan_vsie(mwifiex_bss_priv* priv, const u8* ie, size_t len) {
    int slot = 0;
    for (size_t off = 0; off + 2 <= len;) {
        const size_t ie_len = ie[off + 1] + 2u;
        if (off + ie_len > len) break;
        while (slot < MWIFIEX_MAX_VSIE_NUM && priv->vs_ie[slot].mask != MWIFIEX_VSIE_MASK_CLEAR) slot++;
        if (slot == MWIFIEX_MAX_VSIE_NUM) break;
        priv->vs_ie[slot].mask = MWIFIEX_VSIE_MASK_SCAN;
        memcpy(priv->vs_ie[slot].ie, ie + off, ie_len);
        off += ie_len;
    }
}

// Frees the slots the scan request's elements took.
void mwifiex_clear_scan_vsie(mwifiex_bss_priv* priv) {
    for (mwifiex_vendor_ie& v : priv->vs_ie)
        if (v.mask == MWIFIEX_VSIE_MASK_SCAN) memset(&v, 0, sizeof v);
}

}  // namespace

int mwifiex_cfg80211_scan(wiphy* w, cfg80211_scan_request* req) {
    mwifiex_bss_priv* priv = static_cast<mwifiex_bss_priv*>(container_of(req->wdev, mwifiex_bss_priv, wdev));
    mwifiex_adapter_state* adapter = priv->adapter;
    if (priv->scan_request || priv->scan_aborting) {
        pr_err("mwifiex: cmd: Scan already in process..\n");
        return -EBUSY;
    }
    auto* cfg = static_cast<scan_request_config*>(kzalloc(sizeof(scan_request_config), GFP_KERNEL));
    if (!cfg) return -ENOMEM;
    cfg->num_ssids = static_cast<u8>(req->n_ssids);
    cfg->ssid_list = req->ssids;
    if (req->ie && req->ie_len) mwifiex_set_scan_vsie(priv, req->ie, req->ie_len);
    for (u32 i = 0; i < req->n_channels && i < MWIFIEX_USER_SCAN_CHAN_MAX; i++) {
        const ieee80211_channel* c = req->channels[i];
        cfg->chan_list[i].chan_number = static_cast<u8>(c->hw_value);
        cfg->chan_list[i].radio_type = c->band == NL80211_BAND_5GHZ ? 1 : 0;
        // Without an SSID to ask for, probing would only draw every
        // network's answers: listen instead.
        cfg->chan_list[i].scan_type = (c->flags & IEEE80211_CHAN_NO_IR) || !req->n_ssids ? 2 : 1;
        cfg->chan_list[i].scan_time = 0;
    }
    if (adapter->scan_chan_gap_enabled && mwifiex_is_any_intf_active(priv))
        cfg->scan_chan_gap = adapter->scan_chan_gap_time;
    priv->scan_request = req;
    int ret = mwifiex_scan_networks(priv, cfg);
    kfree(cfg);
    // The elements were for this request's commands, built by now.
    mwifiex_clear_scan_vsie(priv);
    if (ret) {
        pr_err("mwifiex: scan failed: %d\n", ret);
        priv->scan_request = nullptr;
        priv->scan_aborting = false;
    }
    (void)w;
    return ret;
}

namespace {
constexpr u32 AUTHTYPE_AUTOMATIC = 5;  // the wireless core's "either" authentication

int mwifiex_cfg80211_connect(wiphy* w, net_device* dev, cfg80211_connect_params* sme) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    mwifiex_adapter_state* adapter = to_adapter(w);
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP) {
        pr_err("mwifiex: %s: reject infra assoc request in non-STA role\n", dev->name);
        return -EINVAL;
    }
    if (adapter->surprise_removed || adapter->is_cmd_timedout) {
        pr_err("mwifiex: %s: Ignore connection. Card removed or FW in bad state\n", dev->name);
        return -EFAULT;
    }
    // A join while joined leaves the current network first: refusing it
    // would leave the wireless core without the SSID of the live link.
    if (priv->media_connected) mwifiex_deauthenticate(priv, nullptr);
    if (!sme->ssid || !sme->ssid_len || sme->ssid_len > IEEE80211_MAX_SSID_LEN || sme->ssid[0] < 0x20) {
        pr_err("mwifiex: invalid SSID - aborting\n");
        return -EINVAL;
    }
    priv->scan_block = false;
    // Security from the elements user space gives: a WPA or RSN element
    // asks for WPA or WPA2, privacy without one for WEP.
    priv->sec_wpa_enabled = priv->sec_wpa2_enabled = priv->sec_wapi_enabled = false;
    priv->wpa_ie_len = 0;
    if (int err = mwifiex_set_gen_ie(priv, sme->ie, sme->ie ? static_cast<int>(sme->ie_len) : 0)) return err;
    if (priv->sec_wpa_enabled || priv->sec_wpa2_enabled) {
        priv->sec_wep_enabled = false;
    } else if (!sme->privacy) {
        priv->sec_wep_enabled = false;
    } else if (sme->key && (sme->key_len == 5 || sme->key_len == 13)) {
        // A WEP key in the request is the current key before the join.
        priv->wep_key_curr_index = sme->key_idx;
        if (mwifiex_set_encode(priv, nullptr, sme->key, sme->key_len, sme->key_idx, nullptr, 0)) return -EFAULT;
    }
    priv->sec_authentication_mode = sme->auth_type == 1 ? 1 : 0;
    cfg80211_bss* bss = cfg80211_get_bss(w, sme->channel, sme->bssid, sme->ssid, sme->ssid_len,
                                         WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS);
    if (!bss) {
        cfg80211_ssid s = {};
        memcpy(s.ssid, sme->ssid, sme->ssid_len);
        s.ssid_len = static_cast<u8>(sme->ssid_len);
        if (mwifiex_request_scan(priv, &s))
            pr_err("mwifiex: scan error\n");
        else
            bss = cfg80211_get_bss(w, sme->channel, sme->bssid, sme->ssid, sme->ssid_len, WLAN_CAPABILITY_ESS,
                                   WLAN_CAPABILITY_ESS);
        if (!bss) pr_warn("mwifiex: assoc: requested bss not found in scan results\n");
    }
    int status = 1;
    if (bss) {
        bss_country(priv, bss);
        bss_descriptor* d = static_cast<bss_descriptor*>(kzalloc(sizeof *d, GFP_KERNEL));
        bool ok = d && !mwifiex_fill_new_bss_desc(priv, bss, d) && !mwifiex_check_network_compatibility(priv, d);
        // A network on the channel it announced it leaves is not joined
        // (and the join reported failed).
        if (ok && mwifiex_is_channel_closed(priv, static_cast<u8>(d->channel))) {
            pr_err("mwifiex: Attempt to reconnect on csa closed chan(%d)\n", d->channel);
            ok = false;
        }
        if (ok) {
            // The bands the join uses follow the network's: 2.4 GHz with
            // 11n, 5 GHz with 11n and 11ac when the firmware has them.
            u8 bands = mwifiex_band_to_radio_type(static_cast<u8>(d->bss_band))
                           ? static_cast<u8>(BAND_A | BAND_AN | (adapter->fw_bands & BAND_AAC))
                           : static_cast<u8>(BAND_B | BAND_G | BAND_GN);
            if (!(bands & ~adapter->fw_bands)) adapter->config_bands = bands;
            if (priv->netdev) {
                mwifiex_stop_net_dev_queue(priv->netdev, adapter);
                if (netif_carrier_ok(priv->netdev)) netif_carrier_off(priv->netdev);
            }
            int ret = mwifiex_associate(priv, d);
            // A WEP network refusing open-system authentication (13) when
            // either was allowed: once more with the shared key.
            if (ret == 13 && priv->sec_wep_enabled && sme->auth_type == AUTHTYPE_AUTOMATIC) {
                priv->sec_authentication_mode = 1;
                ret = mwifiex_associate(priv, d);
            }
            status = ret == 0 ? 0 : ret > 0 ? ret : 1;
            priv->bss_11n = !status && d->bcn_ht_cap;
        }
        cfg80211_put_bss(w, bss);
        if (d) kfree(d->beacon_buf);
        kfree(d);
        priv->attempted_bss_desc = nullptr;
    }
    if (status) {
        pr_err("mwifiex: %s: association to %.*s failed: %d\n", dev->name, static_cast<int>(sme->ssid_len),
               sme->ssid, status);
        cfg80211_connect_result(dev, sme->bssid, nullptr, 0, nullptr, 0, static_cast<u16>(status), GFP_KERNEL);
        return 0;
    }
    mwifiex_setup_auto_tdls_timer(priv);
    const u8* resp_ie = priv->assoc_rsp_size > 6 ? priv->assoc_rsp_buf + 6 : nullptr;
    cfg80211_connect_result(dev, priv->curr_bss_params.mac_address, nullptr, 0, resp_ie,
                            priv->assoc_rsp_size > 6 ? priv->assoc_rsp_size - 6 : 0, 0, GFP_KERNEL);
    return 0;
}

int mwifiex_cfg80211_disconnect(wiphy*, net_device* dev, u16) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (mwifiex_deauthenticate(priv, nullptr)) return -EFAULT;
    priv->hs2_enabled = false;
    return 0;
}

}  // namespace

int mwifiex_cfg80211_add_key(wiphy*, net_device* dev, u8 idx, bool pairwise, const u8* mac, key_params* p) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    static constexpr u8 bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // An AP's WEP keys wait in the interface for the BSS configuration,
    // which carries them to the firmware when the BSS starts.
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP && p->key && idx < 4 &&
        (p->cipher == WLAN_CIPHER_SUITE_WEP40 || p->cipher == WLAN_CIPHER_SUITE_WEP104)) {
        mwifiex_wep_key& w = priv->wep_key[idx];
        if (p->key_len <= 0 || static_cast<size_t>(p->key_len) > sizeof w.key_material) return -EINVAL;
        memset(&w, 0, sizeof w);
        w.key_index = idx;
        w.key_length = static_cast<u32>(p->key_len);
        memcpy(w.key_material, p->key, w.key_length);
        priv->sec_wep_enabled = true;
        return 0;
    }
    const u8* peer = pairwise ? mac : bc;
    if (mwifiex_set_encode(priv, p, p->key, p->key_len, idx, peer, 0)) {
        pr_err("mwifiex: crypto keys added\n");
        return -EFAULT;
    }
    return 0;
}

namespace {

int mwifiex_cfg80211_del_key(wiphy*, net_device* dev, u8 idx, bool, const u8* mac) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (!priv->media_connected) return 0;
    if (mwifiex_set_encode(priv, nullptr, nullptr, 0, idx, mac, 1)) {
        pr_err("mwifiex: deleting the crypto keys\n");
        return -EFAULT;
    }
    return 0;
}

}  // namespace

int mwifiex_cfg80211_set_default_key(wiphy*, net_device* dev, u8 idx, bool, bool) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (!priv->sec_wep_enabled) return 0;
    // An AP's choice goes to the firmware with its BSS configuration.
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP) {
        if (idx >= 4) return -EINVAL;
        priv->wep_key_curr_index = idx;
        return 0;
    }
    if (priv->wep_key_curr_index == idx) return 0;
    if (mwifiex_set_encode(priv, nullptr, nullptr, 0, idx, nullptr, 0)) {
        pr_err("mwifiex: set default Tx key index\n");
        return -EFAULT;
    }
    return 0;
}

namespace {

int mwifiex_cfg80211_get_station(wiphy*, net_device* dev, const u8* mac, station_info* sinfo) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP) {
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        bool known = mwifiex_get_sta_entry(priv, mac);
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        return known ? 0 : -ENOENT;
    }
    if (!priv->media_connected || memcmp(mac, priv->curr_bss_params.mac_address, 6)) return -ENOENT;
    if (mwifiex_send_cmd(priv, FWCMD_RSSI_INFO, FWACT_GET, 0, nullptr, true)) {
        pr_err("mwifiex: failed to get signal information\n");
        return -EFAULT;
    }
    u32 rate;
    if (mwifiex_drv_get_data_rate(priv, &rate)) {
        pr_err("mwifiex: getting data rate\n");
        return -EFAULT;
    }
    sinfo->rx_bytes = dev->stats.rx_bytes;
    sinfo->tx_bytes = dev->stats.tx_bytes;
    sinfo->rx_packets = static_cast<u32>(dev->stats.rx_packets);
    sinfo->tx_packets = static_cast<u32>(dev->stats.tx_packets);
    sinfo->signal = sinfo->signal_avg = static_cast<s8>(priv->bcn_rssi_avg);
    sinfo->txrate = {};
    sinfo->txrate.legacy = static_cast<u16>(rate * 5);
    sinfo->txrate.bw = RATE_INFO_BW_20;
    const u8 ht = priv->tx_htinfo;
    if (priv->adapter->is_hw_11ac_capable) {
        if (ht & 3) {
            sinfo->txrate.flags = (ht & 1) ? RATE_INFO_FLAGS_MCS : RATE_INFO_FLAGS_VHT_MCS;
            sinfo->txrate.mcs = (ht & 1) ? priv->tx_rate : static_cast<u8>(priv->tx_rate & 0x0f);
            if (ht & 2) sinfo->txrate.nss = (priv->tx_rate >> 4) == 1 ? 2 : 1;
            constexpr u8 widths[4] = {RATE_INFO_BW_20, RATE_INFO_BW_40, RATE_INFO_BW_80, RATE_INFO_BW_160};
            sinfo->txrate.bw = widths[(ht >> 2) & 3];
            if (ht & 0x10) sinfo->txrate.flags |= RATE_INFO_FLAGS_SHORT_GI;
        }
    } else if ((ht & 1) && priv->tx_rate < 16) {
        sinfo->txrate.flags = RATE_INFO_FLAGS_MCS;
        sinfo->txrate.mcs = priv->tx_rate;
        sinfo->txrate.bw = (ht & 2) ? RATE_INFO_BW_40 : RATE_INFO_BW_20;
        if (ht & 4) sinfo->txrate.flags |= RATE_INFO_FLAGS_SHORT_GI;
    }
    // The bits say which of the fields above hold a value: without them
    // nl80211 reports none of them.
    sinfo->filled |= 1u << STATION_INFO_RX_BYTES | 1u << STATION_INFO_TX_BYTES | 1u << STATION_INFO_RX_PACKETS |
                     1u << STATION_INFO_TX_PACKETS | 1u << STATION_INFO_SIGNAL | 1u << STATION_INFO_SIGNAL_AVG |
                     1u << STATION_INFO_TX_BITRATE;
    return 0;
}

// A station has one peer to list while it is connected: its access point.
int mwifiex_cfg80211_dump_station(wiphy* wiphy, net_device* dev, int idx, u8* mac, station_info* sinfo) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (idx || priv->bss_role == MWIFIEX_BSS_ROLE_UAP || !priv->media_connected) return -ENOENT;
    memcpy(mac, priv->curr_bss_params.mac_address, 6);
    return mwifiex_cfg80211_get_station(wiphy, dev, mac, sinfo);
}

// The SNMP objects of the link's thresholds and retry limits.
constexpr u32 SNMP_OID_RTS_THRESHOLD = 5, SNMP_OID_SHORT_RETRY = 6, SNMP_OID_LONG_RETRY = 7,
              SNMP_OID_FRAG_THRESHOLD = 8;

// Changed thresholds and retries go to the firmware of the first
// interface: a station's as SNMP objects, a micro-AP's in its BSS
// configuration; neither while its link or BSS runs.
int mwifiex_cfg80211_set_wiphy_params(wiphy* w, u32 changed) {
    mwifiex_adapter_state* adapter = to_adapter(w);
    mwifiex_bss_priv* priv = mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY);
    if (!priv) return -EINVAL;
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP) {
        if (priv->bss_started) {
            pr_err("mwifiex: cannot change wiphy params when bss started\n");
            return -EINVAL;
        }
        auto* cfg = static_cast<mwifiex_uap_bss_param*>(kzalloc(sizeof(mwifiex_uap_bss_param), GFP_KERNEL));
        if (!cfg) return -ENOMEM;
        mwifiex_set_sys_config_invalid_data(cfg);
        if (changed & WIPHY_PARAM_RTS_THRESHOLD) cfg->rts_threshold = static_cast<u16>(w->rts_threshold);
        if (changed & WIPHY_PARAM_FRAG_THRESHOLD) cfg->frag_threshold = static_cast<u16>(w->frag_threshold);
        if (changed & WIPHY_PARAM_RETRY_LONG) cfg->retry_limit = w->retry_long;
        const int err = mwifiex_send_cmd(priv, FWCMD_UAP_SYS_CONFIG, FWACT_SET, 0, cfg, true);
        kfree(cfg);
        if (err) pr_err("mwifiex: Failed to set wiphy phy params\n");
        return err;
    }
    if (priv->media_connected) {
        pr_err("mwifiex: cannot change wiphy params when connected\n");
        return -EINVAL;
    }
    if (changed & WIPHY_PARAM_RTS_THRESHOLD) {
        u16 v = static_cast<u16>(w->rts_threshold > 2347 ? 2347 : w->rts_threshold);
        if (const int err = mwifiex_send_cmd(priv, FWCMD_SNMP_MIB, FWACT_SET, SNMP_OID_RTS_THRESHOLD, &v, true))
            return err;
    }
    if (changed & WIPHY_PARAM_FRAG_THRESHOLD) {
        u16 v = static_cast<u16>(w->frag_threshold < 256 || w->frag_threshold > 2346 ? 2346 : w->frag_threshold);
        if (const int err = mwifiex_send_cmd(priv, FWCMD_SNMP_MIB, FWACT_SET, SNMP_OID_FRAG_THRESHOLD, &v, true))
            return err;
    }
    return 0;
}

// ---- The micro-AP ----

}  // namespace

int mwifiex_cfg80211_start_ap(wiphy*, net_device* dev, cfg80211_ap_settings* params) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (priv->bss_role != MWIFIEX_BSS_ROLE_UAP) return -1;
    auto* cfg = static_cast<mwifiex_uap_bss_param*>(kzalloc(sizeof(mwifiex_uap_bss_param), GFP_KERNEL));
    if (!cfg) return -ENOMEM;
    mwifiex_set_sys_config_invalid_data(cfg);
    int ret = -1;
    if (params->beacon_interval) cfg->beacon_period = static_cast<u16>(params->beacon_interval);
    if (params->dtim_period) cfg->dtim_period = static_cast<u8>(params->dtim_period);
    // Stations idle this long are aged out (the timers count 100 ms).
    if (params->inactivity_timeout)
        cfg->sta_ao_timer = cfg->ps_sta_ao_timer = 10u * params->inactivity_timeout;
    if (params->ssid && params->ssid_len) {
        size_t n = params->ssid_len < sizeof cfg->ssid ? params->ssid_len : sizeof cfg->ssid;
        memcpy(cfg->ssid, params->ssid, n);
        cfg->ssid_len = static_cast<u32>(n);
    }
    switch (params->hidden_ssid) {
    case 0:  // not hidden
        cfg->bcast_ssid_ctl = 1;
        break;
    case 1:  // hidden, an empty SSID in the beacons
        cfg->bcast_ssid_ctl = 0;
        break;
    default:  // hidden with zeroed contents: the firmware cannot
        kfree(cfg);
        return -EINVAL;
    }
    // Radar the firmware hears while the AP runs is on the AP's channel.
    priv->dfs_chandef = params->chandef;
    mwifiex_uap_set_channel(cfg, params->chandef);
    mwifiex_set_uap_rates(cfg, params);
    if (mwifiex_set_secure_params(priv, cfg, params)) {
        pr_err("mwifiex: Failed to parse secuirty parameters!\n");
        goto out;
    }
    mwifiex_set_ht_params(priv, cfg, params);
    if (priv->adapter->is_hw_11ac_capable) {
        mwifiex_set_vht_params(priv, cfg, params);
        mwifiex_set_vht_width(priv, params->chandef.width, priv->ap_11ac_enabled);
    }
    if (priv->ap_11ac_enabled)
        mwifiex_set_11ac_ba_params(priv);
    else
        mwifiex_set_ba_params(priv);
    mwifiex_set_wmm_params(priv, cfg, params);
    // 802.11h stays on only where the channel needs radar detection; it
    // is left as it was when the settings themselves were refused.
    if (priv->is_11h_active && cfg80211_chandef_dfs_required(priv->wdev.wiphy, &params->chandef, priv->wdev.iftype) <= 0) {
        if (mwifiex_11h_activate(priv, false)) {
            pr_err("mwifiex: Failed to disable 11h extensions!!\n");
            goto out;
        }
        priv->is_11h_active = false;
    }
    if (mwifiex_config_start_uap(priv, cfg)) {
        pr_err("mwifiex: Failed to start AP\n");
        goto out;
    }
    if (mwifiex_set_mgmt_ies(priv, &params->beacon)) goto out;
    kfree(priv->bss_cfg);
    priv->bss_cfg = cfg;
    return 0;
out:
    kfree(cfg);
    return ret;
}

namespace {

int mwifiex_cfg80211_change_beacon(wiphy*, net_device* dev, cfg80211_beacon_data* data) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (priv->bss_role != MWIFIEX_BSS_ROLE_UAP) {
        pr_err("mwifiex: %s: bss_type mismatched\n", "mwifiex_cfg80211_change_beacon");
        return -EINVAL;
    }
    if (!priv->bss_started) {
        pr_err("mwifiex: %s: bss not started\n", "mwifiex_cfg80211_change_beacon");
        return -EINVAL;
    }
    if (mwifiex_set_mgmt_ies(priv, data)) {
        pr_err("mwifiex: %s: setting mgmt ies failed\n", "mwifiex_cfg80211_change_beacon");
        return -EFAULT;
    }
    return 0;
}

int mwifiex_cfg80211_stop_ap(wiphy*, net_device* dev) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    mwifiex_abort_cac(priv);
    if (mwifiex_del_mgmt_ies(priv)) pr_err("mwifiex: Failed to delete mgmt IEs!\n");
    priv->ap_11n_enabled = false;
    if (priv->bss_cfg) memset(priv->bss_cfg, 0, sizeof *priv->bss_cfg);
    if (mwifiex_send_cmd(priv, FWCMD_UAP_BSS_STOP, FWACT_SET, 0, nullptr, true)) {
        pr_err("mwifiex: Failed to stop the BSS\n");
        return -1;
    }
    return 0;
}

int mwifiex_cfg80211_del_station(wiphy*, net_device* dev, station_del_params* params) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    const u8* mac = params->mac;
    if (list_empty(&priv->sta_list) || !priv->bss_started || !mac || is_broadcast_ether_addr(mac)) return 0;
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, mac);
    u8 addr[6];
    bool found = n && is_valid_ether_addr(n->mac_addr);
    if (found) memcpy(addr, n->mac_addr, 6);
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    if (found && mwifiex_send_cmd(priv, FWCMD_UAP_STA_DEAUTH, FWACT_SET, 0, addr, true)) return -1;
    return 0;
}

void mwifiex_cfg80211_mgmt_frame_register(wiphy*, wireless_dev* wdev, u16 frame_type, bool reg) {
    mwifiex_bss_priv* priv = container_of(wdev, mwifiex_bss_priv, wdev);
    u32 bit = 1u << (frame_type >> 4);
    u32 mask = reg ? priv->mgmt_frame_mask | bit : priv->mgmt_frame_mask & ~bit;
    if (mask == priv->mgmt_frame_mask) return;
    priv->mgmt_frame_mask = mask;
    mwifiex_send_cmd(priv, FWCMD_MGMT_FRAME_REG, FWACT_SET, 0, &priv->mgmt_frame_mask, false);
}

int mwifiex_cfg80211_mgmt_tx(wiphy*, wireless_dev* wdev, cfg80211_mgmt_tx_params* params, u64* cookie) {
    return mwifiex_mgmt_tx(container_of(wdev, mwifiex_bss_priv, wdev), params->buf, params->len, cookie);
}


// The firmware's remain-on-channel record: action, status, reserved, band
// (bits 0-1; no secondary channel), channel, duration in ms.
int mwifiex_remain_on_chan_cfg(mwifiex_bss_priv* priv, u16 action, const ieee80211_channel* chan, u32 duration) {
    u8 rec[10] = {};
    put_le16(rec, action);
    if (action == FWACT_SET) {
        rec[4] = static_cast<u8>(chan->band == NL80211_BAND_5GHZ ? 1 : 0);
        rec[5] = static_cast<u8>(ieee80211_frequency_to_channel(chan->center_freq));
        put_le32(rec + 6, duration);
    }
    if (mwifiex_send_cmd(priv, FWCMD_REMAIN_ON_CHAN, action, 0, rec, true)) {
        pr_err("mwifiex: failed to remain on channel\n");
        return -1;
    }
    return rec[2];  // the firmware's status: 0 when it went to the channel
}

int mwifiex_cfg80211_remain_on_channel(wiphy*, wireless_dev* wdev, ieee80211_channel* chan, unsigned int duration, u64* cookie) {
    mwifiex_bss_priv* priv = container_of(wdev, mwifiex_bss_priv, wdev);
    if (!chan || !cookie) {
        pr_err("mwifiex: Invalid parameter for ROC\n");
        return -EINVAL;
    }
    if (priv->roc_cookie) return -EBUSY;
    if (mwifiex_remain_on_chan_cfg(priv, FWACT_SET, chan, duration)) return -1;
    priv->roc_cookie = (static_cast<u64>(prandom_u32()) << 32 | prandom_u32()) | 1;
    priv->roc_chan = chan;
    *cookie = priv->roc_cookie;
    cfg80211_ready_on_channel(wdev, *cookie, chan, duration, GFP_ATOMIC);
    return 0;
}

int mwifiex_cfg80211_cancel_remain_on_channel(wiphy*, wireless_dev* wdev, u64 cookie) {
    mwifiex_bss_priv* priv = container_of(wdev, mwifiex_bss_priv, wdev);
    if (!priv->roc_cookie || cookie != priv->roc_cookie) return -ENOENT;
    int ret = mwifiex_remain_on_chan_cfg(priv, FWACT_REMOVE, priv->roc_chan, 0);
    if (!ret) {
        cfg80211_remain_on_channel_expired(wdev, cookie, priv->roc_chan, GFP_ATOMIC);
        priv->roc_cookie = 0;
        priv->roc_chan = nullptr;
    }
    return ret;
}

const cfg80211_ops mwifiex_cfg80211_ops = [] {
    cfg80211_ops o = {};
    o.add_virtual_intf = mwifiex_add_virtual_intf;
    o.del_virtual_intf = mwifiex_del_virtual_intf;
    o.change_virtual_intf = mwifiex_cfg80211_change_virtual_intf;
    o.add_key = mwifiex_cfg80211_add_key;
    o.del_key = mwifiex_cfg80211_del_key;
    o.set_default_key = mwifiex_cfg80211_set_default_key;
    o.get_station = mwifiex_cfg80211_get_station;
    o.dump_station = mwifiex_cfg80211_dump_station;
    o.scan = mwifiex_cfg80211_scan;
    o.connect = mwifiex_cfg80211_connect;
    o.disconnect = mwifiex_cfg80211_disconnect;
    o.set_wiphy_params = mwifiex_cfg80211_set_wiphy_params;
    o.set_power_mgmt = mwifiex_cfg80211_set_power_mgmt;
    o.join_ibss = mwifiex_cfg80211_join_ibss;
    o.leave_ibss = mwifiex_cfg80211_leave_ibss;
    o.set_tx_power = mwifiex_cfg80211_set_tx_power;
    o.set_bitrate_mask = mwifiex_cfg80211_set_bitrate_mask;
    o.dump_survey = mwifiex_cfg80211_dump_survey;
    o.query_channel = mwifiex_cfg80211_get_channel;
    o.query_tx_power = mwifiex_cfg80211_get_tx_power;
    o.set_cqm_rssi_config = mwifiex_cfg80211_set_cqm_rssi_config;
    o.set_antenna = mwifiex_cfg80211_set_antenna;
    o.start_ap = mwifiex_cfg80211_start_ap;
    o.change_beacon = mwifiex_cfg80211_change_beacon;
    o.stop_ap = mwifiex_cfg80211_stop_ap;
    o.del_station = mwifiex_cfg80211_del_station;
    o.mgmt_frame_register = mwifiex_cfg80211_mgmt_frame_register;
    o.mgmt_tx = mwifiex_cfg80211_mgmt_tx;
    o.start_radar_detection = mwifiex_cfg80211_start_radar_detection;
    o.channel_switch = mwifiex_cfg80211_channel_switch;
    o.suspend = mwifiex_cfg80211_suspend;
    o.resume = mwifiex_cfg80211_resume;
    o.set_wakeup = mwifiex_cfg80211_set_wakeup;
    o.set_coalesce = mwifiex_cfg80211_set_coalesce;
    o.add_station = mwifiex_cfg80211_add_station;
    o.change_station = mwifiex_cfg80211_change_station;
    o.tdls_mgmt = mwifiex_cfg80211_tdls_mgmt;
    o.tdls_oper = mwifiex_cfg80211_tdls_oper;
    o.remain_on_channel = mwifiex_cfg80211_remain_on_channel;
    o.cancel_remain_on_channel = mwifiex_cfg80211_cancel_remain_on_channel;
    return o;
}();

}  // namespace

namespace {

wireless_dev* intf_error(int err) { return static_cast<wireless_dev*>(ERR_PTR(err)); }

// The count an interface of this type is kept in (station, ad-hoc and
// unspecified share one), or null for a type the adapter has none of.
u8* iface_count(mwifiex_adapter_state* a, u32 type) {
    switch (type) {
    case NL80211_IFTYPE_UNSPECIFIED:
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_ADHOC:
        return &a->curr_iface_sta;
    case NL80211_IFTYPE_AP:
        return &a->curr_iface_uap;
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_P2P_GO:
        return &a->curr_iface_p2p;
    default:
        return nullptr;
    }
}

// The record back to free.
void release_record(mwifiex_bss_priv* priv) {
    priv->bss_mode = NL80211_IFTYPE_UNSPECIFIED;
    priv->wdev.iftype = NL80211_IFTYPE_UNSPECIFIED;
}

}  // namespace

// A band's 11n capabilities from the firmware's device capabilities and
// MCS support, for the interface `priv` (MCS 32 for a station).
void mwifiex_setup_ht_caps(ieee80211_sta_ht_cap* ht, mwifiex_bss_priv* priv) {
    const mwifiex_adapter_state* adapter = priv->adapter;
    const u32 dev_cap = adapter->hw_dot_11n_dev_cap;
    struct cap_bit {
        u8 dev_bit;
        u16 ht_bit;
    };
    static constexpr cap_bit map[] = {
        {17, 0x0002},  // 20/40 MHz
        {23, 0x0020},  // short guard interval at 20 MHz
        {24, 0x0040},  // short guard interval at 40 MHz
        {25, 0x0080},  // transmit STBC
        {29, 0x0010},  // greenfield
        {8, 0x4000},   // 40 MHz intolerant
        {22, 0x0001},  // LDPC
    };
    ht->ht_supported = true;
    ht->ampdu_factor = 3;  // 64 KiB
    ht->ampdu_density = 0;
    u16 cap = 0;
    for (const cap_bit& m : map)
        if (dev_cap & (1u << m.dev_bit)) cap |= m.ht_bit;
    cap |= adapter->user_dev_mcs_support == 0x22 ? 0x0300 : 0x0100;  // receive STBC streams
    cap |= 0x000c;  // SM power save disabled; maximum A-MSDU bit clear
    ht->cap = cap;
    memset(ht->mcs, 0, sizeof ht->mcs);
    // One byte of the 10-byte receive mask per stream the firmware names.
    const unsigned streams = adapter->user_dev_mcs_support & 0x0f;
    memset(ht->mcs, 0xff, streams < 10 ? streams : 10);
    if (priv->bss_mode == NL80211_IFTYPE_STATION || (dev_cap & (1u << 17))) ht->mcs[4] |= 1;  // MCS 32
    ht->mcs[12] = 1;  // transmit parameters defined
}

// A band's 11ac capabilities: the hardware's word and MCS maps (receive
// low, transmit high), no highest rates.
void mwifiex_setup_vht_caps(ieee80211_sta_vht_cap* vht, const mwifiex_adapter_state* adapter) {
    vht->vht_supported = true;
    vht->cap = adapter->hw_dot_11ac_dev_cap;
    memset(vht->vht_mcs, 0, sizeof vht->vht_mcs);
    put_le16(vht->vht_mcs, static_cast<u16>(adapter->hw_dot_11ac_mcs_support));
    put_le16(vht->vht_mcs + 4, static_cast<u16>(adapter->hw_dot_11ac_mcs_support >> 16));
}

// A new net_device's interface starts afresh: no key chosen, not
// connected, no management elements of its own (their firmware slots
// chosen automatically), no transmit time-outs, the adapter's address,
// and an empty receive histogram (none without memory for it).
void mwifiex_init_priv_params(mwifiex_bss_priv* priv, net_device* dev) {
    dev->netdev_ops = &mwifiex_netdev_ops;
    dev->destructor = free_netdev;
    priv->wep_key_curr_index = 0;
    priv->media_connected = false;
    memset(priv->mgmt_ie, 0, sizeof priv->mgmt_ie);
    priv->beacon_idx = priv->proberesp_idx = priv->assocresp_idx = priv->gen_idx = MWIFIEX_AUTO_IDX_MASK;
    priv->num_tx_timeout = 0;
    memcpy(priv->curr_addr, priv->adapter->perm_addr, 6);
    memcpy(dev->dev_addr, priv->adapter->perm_addr, 6);
    kfree(priv->hist_data);
    priv->hist_data = static_cast<mwifiex_histogram*>(kzalloc(sizeof(mwifiex_histogram), GFP_KERNEL));
}

extern "C" wireless_dev* mwifiex_add_virtual_intf(wiphy* w, const char* name, unsigned char name_assign_type,
                                       nl80211_iftype type, u32*, interface_params*) {
    mwifiex_adapter_state* adapter = to_adapter(w);
    switch (type) {
    case NL80211_IFTYPE_UNSPECIFIED:
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_ADHOC:
        if (adapter->curr_iface_sta >= adapter->iface_limit_sta) {
            pr_err("mwifiex: cannot create multiple sta/adhoc ifaces\n");
            return intf_error(-EINVAL);
        }
        break;
    case NL80211_IFTYPE_AP:
        if (adapter->curr_iface_uap >= adapter->iface_limit_uap) {
            pr_err("mwifiex: cannot create multiple AP ifaces\n");
            return intf_error(-EINVAL);
        }
        break;
    case NL80211_IFTYPE_P2P_CLIENT:
        if (adapter->curr_iface_p2p >= adapter->iface_limit_p2p) {
            pr_err("mwifiex: cannot create multiple P2P ifaces\n");
            return intf_error(-EINVAL);
        }
        break;
    default:
        pr_err("mwifiex: type not supported\n");
        return intf_error(-EINVAL);
    }
    mwifiex_bss_priv* priv = nullptr;
    for (int i = 0; i < adapter->priv_num && !priv; i++)
        if (adapter->priv[i] && adapter->priv[i]->bss_mode == NL80211_IFTYPE_UNSPECIFIED) priv = adapter->priv[i];
    if (!priv) {
        pr_err("mwifiex: could not get free private struct\n");
        return intf_error(-EFAULT);
    }
    priv->wdev.wiphy = w;
    priv->bss_num = 0;
    if (type == NL80211_IFTYPE_AP) {
        priv->bss_mode = NL80211_IFTYPE_AP;
        priv->bss_type = MWIFIEX_BSS_TYPE_UAP;
        priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
        priv->bss_priority = 0;
    } else if (type == NL80211_IFTYPE_P2P_CLIENT) {
        priv->bss_mode = NL80211_IFTYPE_P2P_CLIENT;
        priv->bss_type = MWIFIEX_BSS_TYPE_P2P;
        priv->bss_role = MWIFIEX_BSS_ROLE_STA;
        priv->bss_priority = 0;
        if (mwifiex_cfg80211_init_p2p_client(priv)) {
            release_record(priv);
            return intf_error(-EFAULT);
        }
    } else {
        priv->bss_mode = type == NL80211_IFTYPE_UNSPECIFIED ? NL80211_IFTYPE_STATION : type;
        priv->bss_type = MWIFIEX_BSS_TYPE_STA;
        priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    }
    priv->wdev.iftype = static_cast<nl80211_iftype>(priv->bss_mode);
    priv->bss_started = false;
    priv->media_connected = false;
    if (adapter->fw_cap_info & 0x0800) {
        ieee80211_supported_band* b2 = w->bands[NL80211_BAND_2GHZ];
        ieee80211_supported_band* b5 = (adapter->config_bands & BAND_A) ? w->bands[NL80211_BAND_5GHZ] : nullptr;
        ieee80211_supported_band* const bands[2] = {b2, b5};
        for (ieee80211_supported_band* b : bands) {
            if (!b) continue;
            mwifiex_setup_ht_caps(&b->ht_cap, priv);
            if (adapter->is_hw_11ac_capable) mwifiex_setup_vht_caps(&b->vht_cap, adapter);
        }
    }
    net_device* dev = alloc_netdev_mqs(sizeof(mwifiex_bss_priv*), name, name_assign_type, mwifiex_setup, 4, 1);
    if (!dev) {
        pr_err("mwifiex: no memory available for netdevice\n");
        release_record(priv);
        return intf_error(-ENOMEM);
    }
    *static_cast<mwifiex_bss_priv**>(netdev_priv(dev)) = priv;
    priv->wdev.netdev = dev;
    INIT_LIST_HEAD(&priv->wdev.list);
    dev->ieee80211_ptr = &priv->wdev;
    SET_NETDEV_DEV(dev, adapter->dev);
    mwifiex_init_priv_params(priv, dev);
    if (register_netdevice(dev)) {
        pr_err("mwifiex: cannot register virtual network device\n");
        free_netdev(dev);
        release_record(priv);
        return intf_error(-EFAULT);
    }
    netif_carrier_off(dev);
    priv->netdev = dev;
    if (int err = mwifiex_dfs_init(priv, dev->name)) {
        pr_err("mwifiex: cannot register virtual network device\n");
        priv->netdev = nullptr;
        unregister_netdevice(dev);
        release_record(priv);
        return intf_error(err);
    }
    mwifiex_dev_debugfs_init(priv);
    ++*iface_count(adapter, priv->bss_mode);
    return &priv->wdev;
}
EXPORT_SYMBOL(mwifiex_add_virtual_intf);

int mwifiex_del_virtual_intf(wiphy*, wireless_dev* wdev) {
    mwifiex_bss_priv* priv = container_of(wdev, mwifiex_bss_priv, wdev);
    net_device* dev = priv->netdev;
    if (!dev) return 0;
    if (priv->scan_request) {
        cfg80211_scan_done(priv->scan_request, true);
        priv->scan_request = nullptr;
    }
    mwifiex_dev_debugfs_remove(priv);
    mwifiex_stop_net_dev_queue(dev, priv->adapter);
    if (netif_carrier_ok(dev)) netif_carrier_off(dev);
    mwifiex_dfs_exit(priv);
    mwifiex_clean_txrx(priv);
    kfree(priv->hist_data);
    priv->hist_data = nullptr;
    priv->netdev = nullptr;
    priv->media_connected = false;
    if (u8* count = iface_count(priv->adapter, priv->bss_mode)) {
        if (*count) --*count;
    } else {
        pr_err("mwifiex: del_virtual_intf: type not supported\n");
    }
    // The wireless core hears of the unregistration when RTNL is let go,
    // with the interface's type still set; the record is free from now.
    priv->bss_mode = NL80211_IFTYPE_UNSPECIFIED;
    unregister_netdevice(dev);
    return 0;
}
EXPORT_SYMBOL(mwifiex_del_virtual_intf);

int mwifiex_register_cfg80211(mwifiex_adapter_state* adapter) {
    wiphy* w = wiphy_new(&mwifiex_cfg80211_ops, sizeof(mwifiex_adapter_state*));
    if (!w) {
        pr_err("mwifiex: %s: creating new wiphy\n", "mwifiex_register_cfg80211");
        return -ENOMEM;
    }
    auto* t = static_cast<wiphy_tables*>(kzalloc(sizeof(wiphy_tables), GFP_KERNEL));
    if (!t) {
        wiphy_free(w);
        return -ENOMEM;
    }
    *static_cast<mwifiex_adapter_state**>(wiphy_priv(w)) = adapter;
    adapter->wiphy = w;
    kfree(adapter->band_tables);
    adapter->band_tables = t;
    for (int i = 0; i < 14; i++) {
        t->ch2[i].band = NL80211_BAND_2GHZ;
        t->ch2[i].center_freq = static_cast<u16>(ieee80211_channel_to_frequency(i + 1, NL80211_BAND_2GHZ));
        t->ch2[i].hw_value = static_cast<u16>(i + 1);
        t->ch2[i].max_power = 20;
    }
    for (int i = 0; i < N_5G; i++) {
        t->ch5[i].band = NL80211_BAND_5GHZ;
        t->ch5[i].center_freq = static_cast<u16>(ieee80211_channel_to_frequency(chans_5g[i], NL80211_BAND_5GHZ));
        t->ch5[i].hw_value = chans_5g[i];
        t->ch5[i].max_power = 20;
    }
    for (int i = 0; i < 12; i++) t->r2[i].bitrate = mwifiex_rates[i];
    for (int i = 0; i < 8; i++) t->r5[i].bitrate = mwifiex_rates[4 + i];
    adapter->band_2ghz = {t->ch2, t->r2, NL80211_BAND_2GHZ, 14, 12, {}, {}};
    adapter->band_5ghz = {t->ch5, t->r5, NL80211_BAND_5GHZ, N_5G, 8, {}, {}};
    // 11n as the first interface, a station, will have it; each interface
    // made later fills the bands again for itself.
    ieee80211_supported_band* bands[2] = {&adapter->band_2ghz, &adapter->band_5ghz};
    for (ieee80211_supported_band* b : bands) {
        if (adapter->fw_cap_info & 0x0800) mwifiex_setup_ht_caps(&b->ht_cap, adapter->priv[0]);
    }
    if (adapter->is_hw_11ac_capable) mwifiex_setup_vht_caps(&adapter->band_5ghz.vht_cap, adapter);
    if (adapter->fw_bands & (BAND_B | BAND_G | BAND_GN)) w->bands[NL80211_BAND_2GHZ] = &adapter->band_2ghz;
    if (adapter->fw_bands & (BAND_A | BAND_AN | BAND_AAC)) w->bands[NL80211_BAND_5GHZ] = &adapter->band_5ghz;
    memcpy(w->perm_addr, adapter->perm_addr, 6);
    w->interface_modes = 1u << NL80211_IFTYPE_ADHOC | 1u << NL80211_IFTYPE_STATION | 1u << NL80211_IFTYPE_AP |
                         1u << NL80211_IFTYPE_P2P_CLIENT | 1u << NL80211_IFTYPE_P2P_GO;
    // The firmware authenticates and associates the AP's stations itself.
    w->flags |= WIPHY_FLAG_HAVE_AP_SME;
    // Direct links, their set-up run by the supplicant.
    if (adapter->fw_cap_info & 0x4000) w->flags |= 0x8000 | 0x10000;
    w->flags |= WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL | WIPHY_FLAG_HAS_CHANNEL_SWITCH;
    // The firmware answers probes itself (WPS, WPS 2.0 and P2P elements
    // included) and keeps U-APSD for the AP's sleeping stations.
    w->flags |= WIPHY_FLAG_AP_UAPSD | WIPHY_FLAG_AP_PROBE_RESP_OFFLOAD;
    w->probe_resp_offload = 0x7;
    // The announcement's beacons go out as given (the driver times the
    // switch itself): its element and the extended one may both count.
    w->max_num_csa_counters = 2;
    w->max_remain_on_channel_duration = 5000;
    w->ap_sme_capa = 1;
    w->mgmt_stypes = mwifiex_mgmt_stypes.t;
    w->iface_combinations = mwifiex_iface_comb_ap_sta;
    w->n_iface_combinations = 1;
    w->signal_type = CFG80211_SIGNAL_TYPE_MBM;
    w->features |= NL80211_FEATURE_HT_IBSS | NL80211_FEATURE_INACTIVITY_TIMER | 0x400;  // 0x400: OBSS scans needed
    // Interface 15 reports each frame's transmit status.
    if (adapter->fw_api_ver == 15) w->features |= NL80211_FEATURE_SK_TX_STATUS;
    w->wowlan = &mwifiex_wowlan_support;
    w->coalesce = &mwifiex_coalesce_support;
    w->max_scan_ssids = 10;
    w->max_scan_ie_len = MWIFIEX_MAX_VSIE_LEN;
    w->cipher_suites = mwifiex_cipher_suites;
    w->n_cipher_suites = sizeof mwifiex_cipher_suites / sizeof mwifiex_cipher_suites[0];
    w->available_antennas_tx = w->available_antennas_rx = (1u << adapter->number_of_antenna) - 1;
    w->bss_priv_size = 16;
    snprintf(w->fw_version, sizeof w->fw_version, "%u.%u.%u.p%u", (adapter->fw_release_number >> 16) & 0xff,
             (adapter->fw_release_number >> 8) & 0xff, adapter->fw_release_number & 0xff,
             adapter->fw_release_number >> 24);
    w->reg_notifier = mwifiex_reg_notifier;
    set_wiphy_dev(w, adapter->dev);
    if (int err = wiphy_register(w)) {
        pr_err("mwifiex: %s: wiphy_register failed: %d\n", __func__, err);
        wiphy_free(w);
        adapter->wiphy = nullptr;
        return err;
    }
    // A country given on the command line is the driver's hint: the
    // wiphy then keeps that country's rules as its own.
    const char* a2 = reg_alpha2;
    if (a2 && isalpha(a2[0]) && isalpha(a2[1]) && !a2[2]) {
        pr_info("mwifiex: driver hint alpha2: %2.2s\n", a2);
        regulatory_hint(w, a2);
    } else if (const char* country = mwifiex_11d_code_2_region(adapter->region_code)) {
        // The firmware's region is not a hint: the wireless core's
        // domain holds until someone sets one.
        pr_info("mwifiex: ignoring F/W country code %2.2s\n", country);
    }
    // What the firmware holds for the link's thresholds and retries.
    mwifiex_bss_priv* priv = mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY);
    u32 v = 0;
    if (priv && !mwifiex_send_cmd(priv, FWCMD_SNMP_MIB, FWACT_GET, SNMP_OID_FRAG_THRESHOLD, &v, true))
        w->frag_threshold = v;
    if (priv && !mwifiex_send_cmd(priv, FWCMD_SNMP_MIB, FWACT_GET, SNMP_OID_RTS_THRESHOLD, &v, true))
        w->rts_threshold = v;
    if (priv && !mwifiex_send_cmd(priv, FWCMD_SNMP_MIB, FWACT_GET, SNMP_OID_SHORT_RETRY, &v, true))
        w->retry_short = static_cast<u8>(v);
    if (priv && !mwifiex_send_cmd(priv, FWCMD_SNMP_MIB, FWACT_GET, SNMP_OID_LONG_RETRY, &v, true))
        w->retry_long = static_cast<u8>(v);
    return 0;
}
