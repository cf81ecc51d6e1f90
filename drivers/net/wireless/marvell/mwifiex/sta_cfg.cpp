// Station settings the wireless core hands down: transmit power, antennas,
// the transmit-rate mask, beacon-signal thresholds, power save, the
// survey, ad-hoc networks, and the interface's type (station, ad-hoc, AP,
// P2P client or GO) with the firmware commands each needs.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr u16 TLV_TYPE_POWER_GROUP = 0x0154, TLV_TYPE_RSSI_LOW = 0x0104, TLV_TYPE_RSSI_HIGH = 0x0116,
              TLV_TYPE_CHANNEL = 0x0101;

constexpr u16 P2P_MODE_DISABLE = 0, P2P_MODE_DEVICE = 1, P2P_MODE_GO = 2, P2P_MODE_CLIENT = 3;
// A role is entered from the device mode, after P2P was switched off.
constexpr u16 kP2pClient[] = {P2P_MODE_DISABLE, P2P_MODE_DEVICE, P2P_MODE_CLIENT};
constexpr u16 kP2pGo[] = {P2P_MODE_DISABLE, P2P_MODE_DEVICE, P2P_MODE_GO};
constexpr u16 kP2pOff[] = {P2P_MODE_DISABLE};
constexpr u32 TX_POWER_FIXED = 2;

mwifiex_adapter_state* wiphy_adapter(wiphy* w) { return *static_cast<mwifiex_adapter_state**>(wiphy_priv(w)); }

mwifiex_bss_priv* first_priv(mwifiex_adapter_state* adapter) {
    for (int i = 0; i < adapter->priv_num; i++)
        if (adapter->priv[i]) return adapter->priv[i];
    return nullptr;
}

// The rates the firmware sends with (its answer to a get or a set): the
// interface keeps the bitmaps; with one kind of rate left the rate is
// fixed, and the firmware is asked which.
int ret_tx_rate_cfg(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp) {
    const u8* p = resp->params + 4;
    int left = resp->size - FW_CMD_HEADER_LEN - 4;
    while (left >= 4) {
        const u16 type = get_le16(p), len = get_le16(p + 2);
        if (len > left - 4) break;
        if (type == 0x0153) {
            const int words = len / 2 < (priv->adapter->fw_api_ver == 15 ? 18 : 10)
                                  ? len / 2
                                  : (priv->adapter->fw_api_ver == 15 ? 18 : 10);
            for (int i = 0; i < words; i++) priv->bitmap_rates[i] = get_le16(p + 4 + 2 * i);
        }
        p += 4 + len;
        left -= 4 + len;
    }
    priv->is_data_rate_auto = mwifiex_is_rate_auto(priv);
    if (priv->is_data_rate_auto) {
        priv->data_rate = 0;
        return 0;
    }
    return mwifiex_send_cmd(priv, FWCMD_TX_RATE_QUERY, FWACT_GET, 0, nullptr, false);
}

// Ad-hoc start: the fixed part then the channel TLV, the vendor IEs and,
// with ad-hoc 11n, the HT capability and operation elements. The network
// started is the current BSS.
int mwifiex_cmd_802_11_ad_hoc_start(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, const cfg80211_ssid* ssid) {
    mwifiex_adapter_state* adapter = priv->adapter;
    u8* b = cmd->params;
    memset(b, 0, 69);
    bss_descriptor* cur = &priv->curr_bss_params;
    priv->attempted_bss_desc = cur;
    u8 band = adapter->adhoc_start_band;
    // A channel the start band does not have gives way to its first one.
    if (!mwifiex_get_cfp(priv, band, priv->adhoc_channel, 0)) {
        const mwifiex_chan_freq_power* first = mwifiex_get_cfp(priv, band, 0xff, 0);
        priv->adhoc_channel = first ? static_cast<u8>(first->channel) : 0;
    }
    if (!priv->adhoc_channel) {
        pr_err("mwifiex: ADHOC_S_CMD: adhoc_channel cannot be 0\n");
        return -1;
    }
    memcpy(b, ssid->ssid, ssid->ssid_len);
    memset(&cur->ssid, 0, sizeof cur->ssid);
    memcpy(cur->ssid.ssid, ssid->ssid, ssid->ssid_len);
    cur->ssid.ssid_len = ssid->ssid_len;
    cur->bss_mode = NL80211_IFTYPE_ADHOC;
    b[32] = 2;  // IBSS
    cur->beacon_period = priv->beacon_period;
    put_le16(b + 33, priv->beacon_period);
    b[36] = 6;  // IBSS parameter set: ATIM window 0
    b[37] = 2;
    b[44] = 3;  // DS parameter set
    b[45] = 1;
    b[46] = priv->adhoc_channel;
    priv->curr_channel = priv->adhoc_channel;
    priv->curr_band = band;
    cur->channel = priv->adhoc_channel;
    memcpy(cur->phy_param_set, b + 44, sizeof cur->phy_param_set);
    memcpy(cur->ss_param_set, b + 36, sizeof cur->ss_param_set);
    cur->cap_info_bitmap |= 0x0002;
    u16 cap = 0x0002;
    if (priv->sec_encryption_mode) cap |= 0x0010;
    if (band != BAND_B) cap |= 0x0400;
    put_le16(b + 53, cap);
    cur->privacy = priv->sec_encryption_mode ? 1 : 0;
    // Our active data rates, as the firmware's 500 kbit/s codes.
    u8 rates[MWIFIEX_SUPPORTED_RATES] = {};
    const u32 nrates = mwifiex_get_active_data_rates(priv, rates);
    memcpy(b + 55, rates, nrates < 14 ? nrates : 14);
    memset(priv->curr_bss_params.data_rates, 0, sizeof priv->curr_bss_params.data_rates);
    memcpy(priv->curr_bss_params.data_rates, b + 55, 14);
    u8* p = b + 69;
    u8* v;
    if (adapter->fw_cap_info & 0x2f00) {  // the firmware has several bands
        v = mwifiex_put_tlv_hdr(p, TLV_TYPE_CHANNEL, 7);
        v[0] = mwifiex_band_to_radio_type(priv->curr_band);
        v[1] = priv->adhoc_channel;
        if ((band & (BAND_GN | BAND_AN)) && (adapter->sec_chan_offset == 1 || adapter->sec_chan_offset == 3))
            v[0] = static_cast<u8>(v[0] | adapter->sec_chan_offset << 4);
        p = v + 7;
    }
    mwifiex_cmd_append_vsie_tlv(priv, MWIFIEX_VSIE_MASK_ADHOC, &p);
    if (mwifiex_cmd_append_wpa_ie(priv, &p)) return -1;
    if (adapter->adhoc_11n_enabled) {
        v = mwifiex_put_tlv_hdr(p, 0x002d, 26);
        memset(v, 0, 26);
        if (mwifiex_fill_cap_info(priv, mwifiex_band_to_radio_type(adapter->config_bands), v)) return -1;
        // Without a secondary channel: neither 40 MHz nor its short guard interval.
        if (!adapter->sec_chan_offset) put_le16(v, static_cast<u16>(get_le16(v) & ~(0x0002 | 0x0040)));
        p = v + 26;
        v = mwifiex_put_tlv_hdr(p, 0x003d, 22);
        v[0] = priv->adhoc_channel;
        if (adapter->sec_chan_offset) v[1] = static_cast<u8>(adapter->sec_chan_offset | 4);
        put_le16(v + 2, 4);
        v[6] = 0xff;
        p = v + 22;
    }
    cmd->size = static_cast<u16>(p - reinterpret_cast<u8*>(cmd));
    return 0;
}

// Joining a network another station started: its BSSID, SSID, beacon
// period, PHY and IBSS parameter sets, capability and rates from the
// descriptor, then the channel TLV.
int mwifiex_cmd_802_11_ad_hoc_join(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, bss_descriptor* d) {
    constexpr u16 CAPINFO_MASK = 0x25ff;
    u8* b = cmd->params;
    memset(b, 0, 93);
    priv->attempted_bss_desc = d;
    memcpy(b, d->mac_address, 6);
    memcpy(b + 6, d->ssid.ssid, d->ssid.ssid_len);
    b[38] = 2;  // IBSS
    put_le16(b + 39, d->beacon_period);
    memcpy(b + 58, d->phy_param_set, 7);
    memcpy(b + 65, d->ss_param_set, 8);
    u16 cap = d->cap_info_bitmap & CAPINFO_MASK;
    if (priv->sec_wep_enabled || priv->sec_wpa_enabled || priv->sec_wpa2_enabled)
        cap |= 0x0010;
    else
        cap &= static_cast<u16>(~0x0010);
    put_le16(b + 73, cap);
    int n = 0;
    while (n < 14 && n < MWIFIEX_SUPPORTED_RATES && d->supported_rates[n]) n++;
    memcpy(b + 75, d->supported_rates, n);
    memset(priv->curr_bss_params.data_rates, 0, sizeof priv->curr_bss_params.data_rates);
    memcpy(priv->curr_bss_params.data_rates, d->supported_rates, n);
    priv->curr_channel = static_cast<u16>(d->channel);
    priv->curr_band = static_cast<u8>(d->bss_band);
    u8* p = b + 93;
    if (priv->adapter->fw_cap_info & 0x2f00) {  // the firmware has several bands
        u8* v = mwifiex_put_tlv_hdr(p, TLV_TYPE_CHANNEL, 7);
        v[0] = mwifiex_band_to_radio_type(static_cast<u8>(d->bss_band));
        v[1] = static_cast<u8>(d->channel);
        p = v + 7;
    }
    if (mwifiex_cmd_append_wpa_ie(priv, &p)) return -1;
    if (priv->adapter->fw_cap_info & 0x0800) mwifiex_cmd_append_11n_tlv(priv, d, &p);
    mwifiex_cmd_append_vsie_tlv(priv, MWIFIEX_VSIE_MASK_ADHOC, &p);
    cmd->size = static_cast<u16>(p - reinterpret_cast<u8*>(cmd));
    return 0;
}

// Ad-hoc start or join answered: the network is up with the BSSID the
// firmware chose (start) or the one joined.
int mwifiex_ret_802_11_ad_hoc(mwifiex_bss_priv* priv, u16 cmd_no, mwifiex_fw_cmd_header* resp) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (cmd_no == FWCMD_AD_HOC_JOIN && !resp->result && priv->attempted_bss_desc) {
        // The network joined becomes the current one, with a beacon copy
        // of its own (the caller's descriptor keeps its own).
        bss_descriptor* d = priv->attempted_bss_desc;
        u8 rates[MWIFIEX_SUPPORTED_RATES];
        memcpy(rates, priv->curr_bss_params.data_rates, sizeof rates);
        priv->curr_bss_params = *d;
        memcpy(priv->curr_bss_params.data_rates, rates, sizeof rates);
        mwifiex_save_curr_bcn(priv);
    }
    if (resp->result || (cmd_no == FWCMD_AD_HOC_START && resp->size < FW_CMD_HEADER_LEN + 9)) {
        pr_err("mwifiex: ADHOC_RESP: failed\n");
        if (priv->media_connected) mwifiex_reset_connect_state(priv, resp->result);
        mwifiex_free_curr_bcn(priv);
        memset(&priv->curr_bss_params, 0, sizeof priv->curr_bss_params);
        if (adapter->curr_cmd && adapter->curr_cmd->wait_q_enabled) adapter->cmd_wait_q_status = -1;
        return -1;
    }
    priv->media_connected = true;
    if (cmd_no == FWCMD_AD_HOC_START) {
        memcpy(priv->curr_bss_params.mac_address, resp->params + 3, 6);
        priv->adhoc_state = ADHOC_STARTED;
    } else {
        priv->adhoc_state = ADHOC_JOINED;
    }
    if (priv->netdev) {
        if (!netif_carrier_ok(priv->netdev)) netif_carrier_on(priv->netdev);
        mwifiex_wake_up_net_dev_queue(priv->netdev, priv->adapter);
    }
    if (adapter->curr_cmd && adapter->curr_cmd->wait_q_enabled) adapter->cmd_wait_q_status = 0;
    return 0;
}

// The P2P mode commands in turn, each waited for.
template <size_t N>
int p2p_modes(mwifiex_bss_priv* priv, const u16 (&modes)[N]) {
    for (u16 mode : modes)
        if (mwifiex_send_cmd(priv, FWCMD_P2P_MODE_CFG, FWACT_SET, 0, &mode, true)) return -1;
    return 0;
}

int init_p2p_client(mwifiex_bss_priv* priv) {
    return p2p_modes(priv, kP2pClient);
}

bool is_p2p(u32 mode) { return mode == NL80211_IFTYPE_P2P_CLIENT || mode == NL80211_IFTYPE_P2P_GO; }

// The record back to its defaults for a new type (its network
// parameters too), with the roles the firmware tells the types apart by.
int mwifiex_init_new_priv_params(mwifiex_bss_priv* priv, nl80211_iftype type) {
    u8 bss_type, bss_role;
    switch (type) {
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_ADHOC:
        bss_type = MWIFIEX_BSS_TYPE_STA;
        bss_role = MWIFIEX_BSS_ROLE_STA;
        break;
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_P2P_GO:
        bss_type = MWIFIEX_BSS_TYPE_P2P;
        bss_role = MWIFIEX_BSS_ROLE_STA;
        break;
    case NL80211_IFTYPE_AP:
        bss_type = MWIFIEX_BSS_TYPE_UAP;
        bss_role = MWIFIEX_BSS_ROLE_UAP;
        break;
    default:
        pr_err("mwifiex: %s: changing to %d not supported\n", priv->netdev->name, type);
        return -EOPNOTSUPP;
    }
    mwifiex_init_priv(priv);
    priv->bss_mode = type;
    priv->wdev.iftype = type;
    if (priv->netdev) mwifiex_init_priv_params(priv, priv->netdev);
    priv->bss_started = false;
    priv->bss_type = bss_type;
    priv->bss_role = bss_role;
    priv->adhoc_state = ADHOC_IDLE;
    return 0;
}

// Leaves whatever the record was connected to and forgets the
// per-connection state.
int mwifiex_deinit_priv_params(mwifiex_bss_priv* priv) {
    priv->mgmt_frame_mask = 0;
    if (mwifiex_send_cmd(priv, FWCMD_MGMT_FRAME_REG, FWACT_SET, 0, &priv->mgmt_frame_mask, false)) {
        pr_warn("mwifiex: could not unregister mgmt frame rx\n");
        return -1;
    }
    mwifiex_deauthenticate(priv, nullptr);
    priv->media_connected = false;
    mwifiex_del_all_sta_list(priv);
    mwifiex_11n_delete_all_tx_ba_stream_tbl(priv);
    mwifiex_11n_init(priv);
    priv->wdev.iftype = NL80211_IFTYPE_UNSPECIFIED;
    priv->bss_mode = NL80211_IFTYPE_UNSPECIFIED;
    priv->sec_authentication_mode = 0;
    return 0;
}

// The firmware's BSS mode, then the commands an interface starts with.
int reinit_in_fw(mwifiex_bss_priv* priv) {
    if (mwifiex_send_cmd(priv, FWCMD_SET_BSS_MODE, FWACT_SET, 0, nullptr, true)) return -1;
    if (mwifiex_sta_init_cmd(priv, false, false)) return -1;
    return 0;
}

// An interface that changed kind moves from its old kind's count to the
// new one's.
void move_count(u8& from, u8& to) {
    if (from) --from;
    ++to;
}

int change_to_sta_adhoc(mwifiex_bss_priv* priv, nl80211_iftype type) {
    mwifiex_adapter_state* a = priv->adapter;
    const bool from_ap = priv->bss_mode == NL80211_IFTYPE_AP;
    if (from_ap && a->curr_iface_sta >= a->iface_limit_sta) {
        pr_err("mwifiex: cannot create multiple station/adhoc ifaces\n");
        return -1;
    }
    pr_notice("mwifiex: %s: changing role to %s\n", priv->netdev->name,
            type == NL80211_IFTYPE_ADHOC ? "adhoc" : "station");
    if (mwifiex_deinit_priv_params(priv) || mwifiex_init_new_priv_params(priv, type) || reinit_in_fw(priv)) return -1;
    move_count(from_ap ? a->curr_iface_uap : a->curr_iface_p2p, a->curr_iface_sta);
    return 0;
}

int change_to_ap(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* a = priv->adapter;
    if (a->curr_iface_uap >= a->iface_limit_uap) {
        pr_err("mwifiex: cannot create multiple AP ifaces\n");
        return -1;
    }
    const bool from_p2p = is_p2p(priv->bss_mode);
    pr_notice("mwifiex: %s: changing role to AP\n", priv->netdev->name);
    if (mwifiex_deinit_priv_params(priv) || mwifiex_init_new_priv_params(priv, NL80211_IFTYPE_AP) || reinit_in_fw(priv)) return -1;
    move_count(from_p2p ? a->curr_iface_p2p : a->curr_iface_sta, a->curr_iface_uap);
    return 0;
}

int change_to_p2p(mwifiex_bss_priv* priv, nl80211_iftype type) {
    mwifiex_adapter_state* a = priv->adapter;
    if (a->curr_iface_p2p >= a->iface_limit_p2p) {
        pr_err("mwifiex: cannot create multiple P2P ifaces\n");
        return -1;
    }
    const bool from_ap = priv->bss_mode == NL80211_IFTYPE_AP;
    if (mwifiex_deinit_priv_params(priv) || mwifiex_init_new_priv_params(priv, type)) return -1;
    if (type == NL80211_IFTYPE_P2P_CLIENT) {
        if (init_p2p_client(priv)) return -EFAULT;
    } else if (p2p_modes(priv, kP2pGo)) {
        return -EFAULT;
    }
    if (reinit_in_fw(priv)) return -1;
    move_count(from_ap ? a->curr_iface_uap : a->curr_iface_sta, a->curr_iface_p2p);
    return 0;
}

}  // namespace

int mwifiex_cfg80211_init_p2p_client(mwifiex_bss_priv* priv) { return init_p2p_client(priv); }

// ---- Command bodies and their answers ----

int mwifiex_cfg_prepare_cmd(mwifiex_bss_priv* priv, u16 cmd_no, u16 action, void* data_buf,
                            mwifiex_fw_cmd_header* cmd) {
    u8* b = cmd->params;
    switch (cmd_no) {
    case FWCMD_RF_ANTENNA: {
        if (action != FWACT_SET) return -1;
        const auto* ant = static_cast<const mwifiex_ds_ant_cfg*>(data_buf);
        if (priv->adapter->hw_dev_mcs_support == 0x22) {
            put_le16(b, 2);
            put_le16(b + 2, static_cast<u16>(ant->tx_ant));
            put_le16(b + 4, 1);
            put_le16(b + 6, static_cast<u16>(ant->rx_ant));
            cmd->size = FW_CMD_HEADER_LEN + 8;
        } else {
            put_le16(b, 3);
            put_le16(b + 2, static_cast<u16>(ant->tx_ant));
            cmd->size = FW_CMD_HEADER_LEN + 4;
        }
        return 0;
    }
    case FWCMD_SUBSCRIBE_EVENT: {
        const auto* evt = static_cast<const mwifiex_ds_subscribe_evt*>(data_buf);
        put_le16(b, evt->action);
        cmd->size = FW_CMD_HEADER_LEN + 4;
        if (evt->action == 0) return 0;
        if ((evt->action == 2 || evt->action == 3) && !evt->events) return -EINVAL;
        put_le16(b + 2, evt->events);
        if (evt->action == 3) return 0;
        u8* p = b + 4;
        if (evt->events & EVT_BCN_RSSI_LOW) {
            u8* v = mwifiex_put_tlv_hdr(p, TLV_TYPE_RSSI_LOW, 2);
            v[0] = evt->low_rssi;
            v[1] = evt->low_rssi_freq;
            p = v + 2;
        }
        if (evt->events & EVT_BCN_RSSI_HIGH) {
            u8* v = mwifiex_put_tlv_hdr(p, TLV_TYPE_RSSI_HIGH, 2);
            v[0] = evt->high_rssi;
            v[1] = evt->high_rssi_freq;
            p = v + 2;
        }
        cmd->size = static_cast<u16>(p - reinterpret_cast<u8*>(cmd));
        return 0;
    }
    case FWCMD_TXPWR_CFG: {
        if (action == FWACT_GET) {
            memset(b, 0, 8);
            cmd->size = FW_CMD_HEADER_LEN + 8;
            return 0;
        }
        const u8* rec = static_cast<const u8*>(data_buf);
        u32 mode = get_le32(rec + 4);
        size_t n = mode ? 8 + 4 + get_le16(rec + 10) : 8;
        memcpy(b, rec, n);
        put_le16(b, 1);
        cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + n);
        return 0;
    }
    case FWCMD_P2P_MODE_CFG:
        put_le16(b, action);
        put_le16(b + 2, *static_cast<const u16*>(data_buf));
        cmd->size = FW_CMD_HEADER_LEN + 4;
        return 0;
    case FWCMD_SET_BSS_MODE:
        b[0] = priv->bss_mode == NL80211_IFTYPE_ADHOC ? 1
               : priv->bss_mode == NL80211_IFTYPE_STATION ? 0
               : priv->bss_mode == NL80211_IFTYPE_AP ? 2
                                                      : 0;
        cmd->size = FW_CMD_HEADER_LEN + 1;
        return 0;
    case FWCMD_AD_HOC_START:
        return mwifiex_cmd_802_11_ad_hoc_start(priv, cmd, static_cast<const cfg80211_ssid*>(data_buf));
    case FWCMD_AD_HOC_JOIN:
        return mwifiex_cmd_802_11_ad_hoc_join(priv, cmd, static_cast<bss_descriptor*>(data_buf));
    case FWCMD_AD_HOC_STOP:
        cmd->size = FW_CMD_HEADER_LEN;
        return 0;
    case FWCMD_MAC_MULTICAST_ADR: {
        const auto* list = static_cast<const mwifiex_multicast_list*>(data_buf);
        const u32 n = list->num_multicast_addr < MWIFIEX_MAX_MULTICAST_LIST_SIZE ? list->num_multicast_addr
                                                                                : MWIFIEX_MAX_MULTICAST_LIST_SIZE;
        memset(b, 0, 4 + 6 * MWIFIEX_MAX_MULTICAST_LIST_SIZE);
        put_le16(b, action);
        put_le16(b + 2, static_cast<u16>(n));
        memcpy(b + 4, list->mac_list, 6 * n);
        cmd->size = FW_CMD_HEADER_LEN + 4 + 6 * MWIFIEX_MAX_MULTICAST_LIST_SIZE;
        return 0;
    }
    default:
        pr_err("mwifiex: PREP_CMD: unknown cmd- %#x\n", cmd_no);
        return -1;
    }
}

// Answers of the commands above; a non-zero result of the others has
// been handled before.
int mwifiex_cfg_cmdresp(mwifiex_bss_priv* priv, u16 cmd_no, mwifiex_fw_cmd_header* resp) {
    const u8* b = resp->params;
    switch (cmd_no) {
    case FWCMD_AD_HOC_START:
    case FWCMD_AD_HOC_JOIN:
        return mwifiex_ret_802_11_ad_hoc(priv, cmd_no, resp);
    case FWCMD_AD_HOC_STOP:
        mwifiex_reset_connect_state(priv, 3);
        return 0;
    case FWCMD_SNMP_MIB:
    case FWCMD_P2P_MODE_CFG:
    case FWCMD_REMAIN_ON_CHAN: {
        // The caller's record takes what the firmware answered.
        mwifiex_cmd_node* node = priv->adapter->curr_cmd;
        void* rec = node ? node->data_buf : nullptr;
        const u32 have = resp->size - FW_CMD_HEADER_LEN;
        if (!rec) return 0;
        if (cmd_no == FWCMD_REMAIN_ON_CHAN && have >= 10) {
            memcpy(rec, b, 10);
        } else if (cmd_no == FWCMD_P2P_MODE_CFG && have >= 4) {
            *static_cast<u16*>(rec) = get_le16(b + 2);
        } else if (cmd_no == FWCMD_SNMP_MIB && have >= 8 && get_le16(b) == 0) {
            *static_cast<u32*>(rec) = get_le16(b + 6);
        }
        return 0;
    }
    case FWCMD_TX_RATE_CFG:
        return ret_tx_rate_cfg(priv, resp);
    case FWCMD_TXPWR_CFG: {
        if (resp->size < FW_CMD_HEADER_LEN + 8 + 4 + 8) return 0;
        u16 action = get_le16(b);
        const u8* g = b + 12;  // the first power group
        if (action == FWACT_GET) {
            priv->tx_power_level = static_cast<u8>(static_cast<s8>(g[4]));
        } else if (action == FWACT_SET) {
            if (get_le32(b + 4) && g[4] == g[5]) priv->tx_power_level = static_cast<u8>(static_cast<s8>(g[4]));
        } else {
            pr_err("mwifiex: CMD_RESP: unknown cmd action %d\n", action);
        }
        return 0;
    }
    // Answers with nothing to take (the rate scope's is stored when set).
    case FWCMD_MAC_MULTICAST_ADR:
    case FWCMD_RF_ANTENNA:
    case FWCMD_MAC_CONTROL:
    case FWCMD_SUBSCRIBE_EVENT:
    case FWCMD_CFG_DATA:
    case FWCMD_MEF_CFG:
    case FWCMD_FUNC_INIT:
    case FWCMD_FUNC_SHUTDOWN:
    case FWCMD_UAP_SYS_CONFIG:
    case FWCMD_UAP_STA_DEAUTH:
    case FWCMD_11N_CFG:
    case FWCMD_CHAN_REPORT_REQUEST:
    case FWCMD_AMSDU_AGGR_CTRL:
    case FWCMD_SET_BSS_MODE:
    case FWCMD_COALESCE_CFG:
    case FWCMD_MGMT_FRAME_REG:
    case FWCMD_11AC_CFG:
        return 0;
    default:
        pr_err("mwifiex: CMD_RESP: unknown cmd response %#x\n", cmd_no);
        return 0;
    }
}

// ---- Station ioctl paths ----

int mwifiex_request_set_multicast_list(mwifiex_bss_priv* priv, mwifiex_multicast_list* list) {
    constexpr u16 FILTER_PROMISC = 0x0080, FILTER_ALL_MULTI = 0x0100;
    u16 filter = priv->curr_pkt_filter;
    int ret = 0;
    if (list->mode == MWIFIEX_PROMISC_MODE) {
        filter = static_cast<u16>((filter | FILTER_PROMISC) & ~FILTER_ALL_MULTI);
    } else {
        filter &= static_cast<u16>(~FILTER_PROMISC);
        if (list->mode == MWIFIEX_ALL_MULTI_MODE) {
            filter |= FILTER_ALL_MULTI;
        } else {
            filter &= static_cast<u16>(~FILTER_ALL_MULTI);
            ret = mwifiex_send_cmd(priv, FWCMD_MAC_MULTICAST_ADR, FWACT_SET, 0, list, false);
        }
    }
    if (filter != priv->curr_pkt_filter) {
        priv->curr_pkt_filter = filter;
        ret = mwifiex_send_cmd(priv, FWCMD_MAC_CONTROL, FWACT_SET, 0, &priv->curr_pkt_filter, false);
    }
    return ret;
}

// The device's multicast addresses into the list (at most its 32); how
// many.
u32 mwifiex_copy_mcast_addr(mwifiex_multicast_list* list, net_device* dev) {
    u32 n = 0;
    netdev_hw_addr* ha;
    netdev_for_each_mc_addr(ha, dev) {
        if (n == MWIFIEX_MAX_MULTICAST_LIST_SIZE) break;
        memcpy(list->mac_list[n++], ha->addr, 6);
    }
    return n;
}

// The stack's receive mode, as the firmware's filter: past 32 groups the
// firmware takes every multicast frame.
void mwifiex_set_multicast_list(net_device* dev) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    mwifiex_multicast_list list = {};
    if (dev->flags & IFF_PROMISC) {
        list.mode = MWIFIEX_PROMISC_MODE;
    } else if ((dev->flags & IFF_ALLMULTI) || dev->mc.count > MWIFIEX_MAX_MULTICAST_LIST_SIZE) {
        list.mode = MWIFIEX_ALL_MULTI_MODE;
    } else {
        list.mode = MWIFIEX_MULTICAST_MODE;
        list.num_multicast_addr = mwifiex_copy_mcast_addr(&list, dev);
    }
    mwifiex_request_set_multicast_list(priv, &list);
}

int mwifiex_set_mac_address(net_device* dev, void* addr) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    const auto* sa = static_cast<const sockaddr_hw*>(addr);
    u8 old[6];
    memcpy(old, priv->curr_addr, 6);
    memcpy(priv->curr_addr, sa->sa_data, 6);
    int ret = mwifiex_send_cmd(priv, FWCMD_MAC_ADDRESS, FWACT_SET, 0, nullptr, true);
    if (ret) {
        // The firmware kept its address: so does the interface.
        pr_err("mwifiex: set mac address failed: ret=%d\n", ret);
        memcpy(priv->curr_addr, old, 6);
    }
    memcpy(dev->dev_addr, priv->curr_addr, 6);
    return ret;
}

int mwifiex_set_tx_power(mwifiex_bss_priv* priv, const mwifiex_power_cfg* cfg) {
    u8 buf[8 + 4 + 32] = {};
    put_le16(buf, FWACT_SET);
    if (!cfg->is_power_auto) {
        int dbm = cfg->power_level;
        if (dbm < priv->min_tx_power_level || dbm > priv->max_tx_power_level) {
            pr_err("mwifiex: txpower value %d dBm is out of range (%d dBm-%d dBm)\n", dbm,
                   priv->min_tx_power_level, priv->max_tx_power_level);
            return -1;
        }
        put_le32(buf + 4, 1);
        u8* g = mwifiex_put_tlv_hdr(buf + 8, TLV_TYPE_POWER_GROUP, 32);
        // HR/DSSS, OFDM, then HT at 20 and at 40 MHz: one level for all.
        constexpr u8 groups[4][4] = {{3, 0, 3, 0}, {7, 0, 7, 0}, {8, 0, 0x20, 0}, {8, 0, 0x20, 1}};
        for (int i = 0; i < 4; i++, g += 8) {
            g[0] = groups[i][1];
            g[1] = groups[i][2];
            g[2] = groups[i][0];
            g[3] = 0;
            g[4] = g[5] = static_cast<u8>(dbm);
            g[6] = groups[i][3];
        }
    }
    return mwifiex_send_cmd(priv, FWCMD_TXPWR_CFG, FWACT_SET, 0, buf, true);
}

int mwifiex_drv_set_power(mwifiex_bss_priv* priv, bool on) {
    mwifiex_adapter_state* adapter = priv->adapter;
    adapter->ps_mode = on ? MWIFIEX_802_11_POWER_MODE_PSP : MWIFIEX_802_11_POWER_MODE_CAM;
    if (on) return mwifiex_send_cmd(priv, FWCMD_PS_MODE_ENH, 0x00ff, 0x10, nullptr, true);
    int ret = mwifiex_send_cmd(priv, FWCMD_PS_MODE_ENH, 0x00fe, 0x10, nullptr, true);
    if (!ret) mwifiex_send_cmd(priv, FWCMD_PS_MODE_ENH, 0, 0, nullptr, false);
    return ret;
}

// ---- Wireless-core operations ----

int mwifiex_cfg80211_set_tx_power(wiphy* w, wireless_dev*, u32 type, int mbm) {
    mwifiex_bss_priv* priv = first_priv(wiphy_adapter(w));
    if (!priv) return -EINVAL;
    mwifiex_power_cfg cfg = {};
    if (type == TX_POWER_FIXED) {
        cfg.is_power_auto = false;
        cfg.power_level = mbm / 100;
    } else {
        cfg.is_power_auto = true;
    }
    return mwifiex_set_tx_power(priv, &cfg);
}

int mwifiex_cfg80211_set_antenna(wiphy* w, u32 tx_ant, u32 rx_ant) {
    mwifiex_adapter_state* adapter = wiphy_adapter(w);
    mwifiex_bss_priv* priv = first_priv(adapter);
    if (!priv || !tx_ant || !rx_ant) return -EOPNOTSUPP;
    const u32 all = (1u << adapter->number_of_antenna) - 1;
    if (adapter->hw_dev_mcs_support != 0x22) {
        // One stream: one antenna or all of them, the same both ways.
        if (tx_ant != rx_ant || ((tx_ant & (tx_ant - 1)) && tx_ant != all)) return -EOPNOTSUPP;
        if (tx_ant == all && adapter->number_of_antenna > 1) tx_ant = rx_ant = 0xffff;
    } else {
        bool one = tx_ant == 1 && rx_ant == 1;
        adapter->user_dev_mcs_support = one ? 0x11 : 0x22;
        if (adapter->is_hw_11ac_capable) adapter->usr_dot_11ac_mcs_support = one ? 0xFFFEFFFE : 0xFFFAFFFA;
        ieee80211_supported_band* bands[2] = {w->bands[NL80211_BAND_2GHZ], w->bands[NL80211_BAND_5GHZ]};
        for (ieee80211_supported_band* b : bands) {
            if (!b) continue;
            memset(b->ht_cap.mcs, 0, adapter->number_of_antenna < 16 ? adapter->number_of_antenna : 16);
            memset(b->ht_cap.mcs, 0xff, adapter->user_dev_mcs_support & 0x0f);
        }
    }
    mwifiex_ds_ant_cfg ant = {tx_ant, rx_ant};
    return mwifiex_send_cmd(priv, FWCMD_RF_ANTENNA, FWACT_SET, 0, &ant, true);
}

int mwifiex_cfg80211_set_bitrate_mask(wiphy*, net_device* dev, const u8*, const cfg80211_bitrate_mask* mask) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (!priv->media_connected) {
        pr_err("mwifiex: Can not set Tx data rate in disconnected state\n");
        return -EINVAL;
    }
    u16 rates[18] = {};
    const bool five = priv->curr_band & (BAND_A | BAND_AN | BAND_AAC);
    const auto& c = mask->control[five ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ];
    if (five) {
        rates[1] = static_cast<u16>(c.legacy);
    } else {
        rates[0] = static_cast<u16>(c.legacy & 0x000f);
        rates[1] = static_cast<u16>((c.legacy & 0x0ff0) >> 4);
    }
    const bool two = priv->adapter->hw_dev_mcs_support == 0x22;
    rates[2] = static_cast<u16>(c.ht_mcs[0] | (two ? c.ht_mcs[1] << 8 : 0));
    if (priv->adapter->fw_api_ver == 15) {
        rates[10] = c.vht_mcs[0];
        if (two) rates[11] = c.vht_mcs[1];
    }
    // The firmware's answer gives the interface its bitmaps.
    return mwifiex_send_cmd(priv, FWCMD_TX_RATE_CFG, FWACT_SET, 0, rates, true);
}

int mwifiex_cfg80211_set_cqm_rssi_config(wiphy*, net_device* dev, s32 rssi_thold, u32 rssi_hyst) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    priv->cqm_rssi_thold = rssi_thold;
    priv->cqm_rssi_hyst = rssi_hyst;
    mwifiex_ds_subscribe_evt evt = {};
    evt.events = EVT_BCN_RSSI_LOW | EVT_BCN_RSSI_HIGH;
    if (rssi_thold && rssi_hyst) {
        u8 abs = static_cast<u8>(rssi_thold < 0 ? -rssi_thold : rssi_thold);
        evt.action = 2;
        evt.low_rssi = evt.high_rssi = abs;
        evt.low_rssi_freq = evt.high_rssi_freq = 1;
    } else {
        evt.action = 3;
    }
    return mwifiex_send_cmd(priv, FWCMD_SUBSCRIBE_EVENT, FWACT_SET, 0, &evt, true);
}

int mwifiex_cfg80211_set_power_mgmt(wiphy*, net_device* dev, bool enabled, int) {
    return mwifiex_drv_set_power(mwifiex_netdev_get_priv(dev), enabled);
}

// A connected station has one entry: its channel with the last beacon's
// noise floor.
int mwifiex_cfg80211_dump_survey(wiphy* w, net_device* dev, int idx, survey_info* survey) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    memset(survey, 0, sizeof *survey);
    if (priv->media_connected && priv->bss_mode == NL80211_IFTYPE_STATION) {
        if (idx) return -ENOENT;
        const bool five = priv->curr_bss_params.channel > 14;
        survey->channel = ieee80211_get_channel(
            w, ieee80211_channel_to_frequency(static_cast<int>(priv->curr_bss_params.channel),
                                              five ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ));
        if (priv->bcn_nf_last) {
            survey->filled = SURVEY_INFO_NOISE_DBM;
            survey->noise = static_cast<s8>(priv->bcn_nf_last);
        }
        return 0;
    }
    // The scan keeps no channel statistics: nothing more to list.
    return -ENOENT;
}

// The channel in use: the joined network's (20 MHz as the association
// asked for it), or the access point's own; none while neither runs.
int mwifiex_cfg80211_get_channel(wiphy* w, wireless_dev* wdev, cfg80211_chan_def* chandef) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(wdev->netdev);
    if (priv->bss_mode == NL80211_IFTYPE_AP || priv->bss_mode == NL80211_IFTYPE_P2P_GO) {
        if (!priv->bss_started || !wdev->chandef.chan) return -ENODATA;
        *chandef = wdev->chandef;
        return 0;
    }
    if (!priv->media_connected || !priv->curr_bss_params.channel) return -ENODATA;
    const u32 channel = priv->curr_bss_params.channel;
    const int freq = ieee80211_channel_to_frequency(static_cast<int>(channel),
                                                    channel > 14 ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ);
    ieee80211_channel* chan = ieee80211_get_channel(w, freq);
    if (!chan) return -ENODATA;
    *chandef = {chan, NL80211_CHAN_WIDTH_20_NOHT, static_cast<u32>(freq), 0};
    return 0;
}

// The transmit power the firmware last reported, in dBm.
int mwifiex_cfg80211_get_tx_power(wiphy*, wireless_dev* wdev, int* dbm) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(wdev->netdev);
    *dbm = static_cast<s8>(priv->tx_power_level);
    return 0;
}

// Joins an ad-hoc network another station started; one whose SSID is
// already the current ad-hoc network is refused.
int mwifiex_adhoc_join(mwifiex_bss_priv* priv, bss_descriptor* d) {
    const bss_descriptor& cur = priv->curr_bss_params;
    if (cur.ssid.ssid_len && cur.bss_mode == NL80211_IFTYPE_ADHOC && !mwifiex_ssid_cmp(&cur.ssid, &d->ssid))
        return -1;
    mwifiex_choose_ba_params(priv, d);
    // Protection the network asks for goes into the packet filter first
    // (the stored filter stays as it is).
    if (d->erp_flags & 0x02) {
        u16 filter = static_cast<u16>(priv->curr_pkt_filter | 0x2000);
        if (mwifiex_send_cmd(priv, FWCMD_MAC_CONTROL, FWACT_SET, 0, &filter, true)) {
            pr_err("mwifiex: ADHOC_J_CMD: G Protection config failed\n");
            return -1;
        }
    }
    return mwifiex_send_cmd(priv, FWCMD_AD_HOC_JOIN, FWACT_SET, 0, d, true);
}

// Starts an ad-hoc network of that SSID. The firmware's packet filter
// takes the G protection the interface asks for first (a command that
// waits, so not from the start command's builder).
int mwifiex_adhoc_start(mwifiex_bss_priv* priv, cfg80211_ssid* ssid) {
    mwifiex_choose_ba_params(priv, nullptr);
    if ((priv->adapter->adhoc_start_band & BAND_G) && (priv->curr_pkt_filter & 0x2000) &&
        mwifiex_send_cmd(priv, FWCMD_MAC_CONTROL, FWACT_SET, 0, &priv->curr_pkt_filter, true)) {
        pr_err("mwifiex: ADHOC_S_CMD: G Protection config failed\n");
        return -1;
    }
    return mwifiex_send_cmd(priv, FWCMD_AD_HOC_START, FWACT_SET, 0, ssid, true);
}

// Joins the named ad-hoc network when a scan finds it, else starts it.
int mwifiex_cfg80211_join_ibss(wiphy* w, net_device* dev, cfg80211_ibss_params* params) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    mwifiex_adapter_state* adapter = priv->adapter;
    if (priv->bss_mode != NL80211_IFTYPE_ADHOC) {
        pr_err("mwifiex: request to join ibss received when station is not in ibss mode\n");
        return -EINVAL;
    }
    if (!params->ssid || !params->ssid_len || params->ssid_len > IEEE80211_MAX_SSID_LEN || params->ssid[0] < 0x20) {
        pr_err("mwifiex: invalid SSID - aborting\n");
        return -EINVAL;
    }
    ieee80211_channel* chan = params->chandef.chan;
    if (!chan) return -EINVAL;
    const bool ht = params->chandef.width == NL80211_CHAN_WIDTH_20 || params->chandef.width == NL80211_CHAN_WIDTH_40;
    u8 bands;
    if (chan->band == NL80211_BAND_2GHZ) {
        if (!params->basic_rates) {
            bands = BAND_B | BAND_G;
        } else {
            // Basic rates below the 6 Mbit/s rate's bit (index 4) mean B.
            bands = (params->basic_rates & 0x0f) ? BAND_B : BAND_G;
            if ((bands & BAND_G) == 0 && (params->basic_rates & ~0x0fu)) bands |= BAND_G;
            if ((bands & BAND_G) && (params->basic_rates & 0x0f)) bands |= BAND_B;
        }
        if (ht) bands |= BAND_G | BAND_GN;
    } else {
        bands = ht ? BAND_A | BAND_AN : BAND_A;
    }
    if (!(bands & ~adapter->fw_bands)) {
        adapter->config_bands = adapter->adhoc_start_band = bands;
        adapter->adhoc_11n_enabled = bands & (BAND_GN | BAND_AN);
    }
    adapter->sec_chan_offset = 0;
    if (params->chandef.width == NL80211_CHAN_WIDTH_40)
        adapter->sec_chan_offset = params->chandef.center_freq1 > chan->center_freq ? 1 : 3;
    priv->adhoc_channel = static_cast<u8>(ieee80211_frequency_to_channel(chan->center_freq));
    priv->curr_bss_params.beacon_period = params->beacon_interval;
    priv->scan_block = false;

    priv->sec_wpa_enabled = priv->sec_wpa2_enabled = false;
    priv->wep_key_curr_index = 0;
    priv->sec_encryption_mode = 0;
    priv->sec_authentication_mode = 0;
    if (params->privacy) priv->sec_encryption_mode = WLAN_CIPHER_SUITE_WEP104;

    cfg80211_ssid ssid = {};
    memcpy(ssid.ssid, params->ssid, params->ssid_len);
    ssid.ssid_len = params->ssid_len;
    // Already in this network: nothing to do.
    if (priv->media_connected && !mwifiex_ssid_cmp(&priv->curr_bss_params.ssid, &ssid)) return 0;
    // A network of that name another station started is joined; only
    // without one (or one we cannot join) is ours started.
    cfg80211_bss* bss = cfg80211_get_bss(w, chan, params->bssid, ssid.ssid, ssid.ssid_len, WLAN_CAPABILITY_IBSS,
                                         WLAN_CAPABILITY_IBSS);
    if (!bss) {
        mwifiex_request_scan(priv, &ssid);
        bss = cfg80211_get_bss(w, chan, params->bssid, ssid.ssid, ssid.ssid_len, WLAN_CAPABILITY_IBSS,
                               WLAN_CAPABILITY_IBSS);
    }
    bss_descriptor* d = nullptr;
    if (bss) {
        d = static_cast<bss_descriptor*>(kzalloc(sizeof *d, GFP_KERNEL));
        if (!d || mwifiex_fill_new_bss_desc(priv, bss, d) || mwifiex_check_network_compatibility(priv, d)) {
            if (d) kfree(d->beacon_buf);
            kfree(d);
            d = nullptr;
        }
        cfg80211_put_bss(w, bss);
    }
    if (priv->netdev) {
        mwifiex_stop_net_dev_queue(priv->netdev, priv->adapter);
        if (netif_carrier_ok(priv->netdev)) netif_carrier_off(priv->netdev);
    }
    if (d) {
        int ret = mwifiex_adhoc_join(priv, d);
        priv->attempted_bss_desc = nullptr;
        kfree(d->beacon_buf);
        kfree(d);
        if (ret) return -EFAULT;
    } else if (mwifiex_adhoc_start(priv, &ssid)) {
        return -EFAULT;
    }
    // The wireless core hears of the network it now holds as a BSS.
    u8 ie[2 + IEEE80211_MAX_SSID_LEN];
    ie[0] = 0;
    ie[1] = ssid.ssid_len;
    memcpy(ie + 2, ssid.ssid, ssid.ssid_len);
    bss = cfg80211_inform_bss_width(w, chan, 0, CFG80211_BSS_FTYPE_UNKNOWN,
                                                  priv->curr_bss_params.mac_address, 0, WLAN_CAPABILITY_IBSS,
                                                  params->beacon_interval ? params->beacon_interval : 100, ie,
                                                  2u + ssid.ssid_len, 0, GFP_KERNEL);
    if (!bss) return -EFAULT;
    cfg80211_put_bss(w, bss);
    cfg80211_ibss_joined(dev, priv->curr_bss_params.mac_address, chan, GFP_KERNEL);
    return 0;
}

int mwifiex_cfg80211_leave_ibss(wiphy*, net_device* dev) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (mwifiex_deauthenticate(priv, nullptr)) return -EFAULT;
    memset(priv->curr_bss_params.mac_address, 0, 6);
    return 0;
}

int mwifiex_cfg80211_change_virtual_intf(wiphy*, net_device* dev, nl80211_iftype type, u32*, interface_params*) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    const u32 cur = priv->bss_mode;
    const bool known = type == NL80211_IFTYPE_ADHOC || type == NL80211_IFTYPE_STATION || type == NL80211_IFTYPE_AP ||
                       is_p2p(type) || type == NL80211_IFTYPE_UNSPECIFIED;
    static constexpr const char* kept[] = {"", "IBSS", "STA", "AP"};
    if (cur != NL80211_IFTYPE_ADHOC && cur != NL80211_IFTYPE_STATION && cur != NL80211_IFTYPE_AP && !is_p2p(cur)) {
        pr_err("mwifiex: %s: unknown iftype: %d\n", dev->name, cur);
        return -EOPNOTSUPP;
    }
    if (!known) {
        pr_err("mwifiex: %s: changing to %d not supported\n", dev->name, type);
        return -EOPNOTSUPP;
    }
    if (type == NL80211_IFTYPE_UNSPECIFIED) {
        pr_warn("mwifiex: %s: kept type as %s\n", dev->name, is_p2p(cur) ? "P2P" : kept[cur]);
        return 0;
    }
    if (type == cur) return 0;
    if (is_p2p(cur) && is_p2p(type)) {
        // Client and GO share the firmware's P2P set-up: the type is all.
        priv->bss_mode = type;
        priv->wdev.iftype = type;
        return 0;
    }
    // The firmware keeps a running AP's BSS: it is stopped first.
    if (priv->bss_started) return -EBUSY;
    if (is_p2p(type)) return change_to_p2p(priv, type);
    if (type == NL80211_IFTYPE_AP) {
        if (is_p2p(cur) && p2p_modes(priv, kP2pOff)) return -EFAULT;
        return change_to_ap(priv);
    }
    // Station or ad-hoc from here.
    if (is_p2p(cur)) {
        if (type == NL80211_IFTYPE_STATION) {
            // Still counted as P2P, with its roles: only its type changes.
            if (init_p2p_client(priv)) return -EFAULT;
            priv->wdev.iftype = NL80211_IFTYPE_STATION;
            return 0;
        }
        if (p2p_modes(priv, kP2pOff)) return -EFAULT;
        return change_to_sta_adhoc(priv, type);
    }
    if (cur == NL80211_IFTYPE_AP) return change_to_sta_adhoc(priv, type);
    // Station and ad-hoc differ only in the firmware's BSS mode.
    priv->sec_authentication_mode = 0;
    mwifiex_deauthenticate(priv, nullptr);
    priv->bss_mode = type;
    priv->wdev.iftype = type;
    return mwifiex_send_cmd(priv, FWCMD_SET_BSS_MODE, FWACT_SET, 0, nullptr, true);
}
