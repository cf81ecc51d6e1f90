// 802.11h on the micro-AP: the firmware's spectrum-management extensions,
// the channel availability check (CAC) the wireless core asks for before
// an AP may beacon on a radar channel, and the firmware's radar reports
// (in a check, or while the AP runs) passed on to the wireless core.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr u32 SNMP_OID_11H = 10;
constexpr u16 TLV_TYPE_CHANRPT_11H_BASIC = 0x015b;
constexpr u8 MEAS_RPT_MAP_RADAR = 0x10;
// The channel report's fixed part after the event id: result, start TSF,
// duration.
constexpr u32 CHANRPT_FIXED = 4 + 8 + 4;
// The radar record's radar word, counted in the event body.
constexpr u32 RADAR_WORD = 100;

// The check ran its time: the channel is available, unless radar or a
// stop ended it first.
void mwifiex_dfs_cac_work_queue(work_item* work) {
    mwifiex_bss_priv* priv = container_of(to_delayed_work(work), mwifiex_bss_priv, dfs_cac_work);
    if (priv->netdev && priv->wdev.cac_started) {
        pr_info("mwifiex: %s: CAC timer finished; No radar detected\n", priv->netdev->name);
        cfg80211_cac_event(priv->netdev, &priv->dfs_chandef, NL80211_RADAR_CAC_FINISHED, GFP_KERNEL);
    }
}

// A check that ends early (radar, a stop) reports itself aborted: the
// wireless core takes only a finished or an aborted check.
void end_cac(mwifiex_bss_priv* priv) {
    cancel_delayed_work_sync(&priv->dfs_cac_work);
    if (priv->netdev && priv->wdev.cac_started)
        cfg80211_cac_event(priv->netdev, &priv->dfs_chandef, NL80211_RADAR_CAC_ABORTED, GFP_KERNEL);
}

// The announced beacons have gone out: the AP starts again on the new
// channel, unless it stopped meanwhile.
void mwifiex_dfs_chan_sw_work_queue(work_item* work) {
    mwifiex_bss_priv* priv = container_of(to_delayed_work(work), mwifiex_bss_priv, dfs_chan_sw_work);
    mwifiex_uap_bss_param* cfg = priv->bss_cfg;
    if (!cfg || !cfg->beacon_period || !priv->netdev) {
        pr_err("mwifiex: channel switch: AP already stopped\n");
        return;
    }
    mwifiex_uap_set_channel(cfg, priv->dfs_chandef);
    if (mwifiex_config_start_uap(priv, cfg)) return;
    pr_notice("mwifiex: indicating channel switch completion to kernel\n");
    cfg80211_ch_switch_notify(priv->netdev, &priv->dfs_chandef);
}

bool same_chandef(const cfg80211_chan_def& a, const cfg80211_chan_def& b) {
    return a.chan == b.chan && a.width == b.width && a.center_freq1 == b.center_freq1 &&
           a.center_freq2 == b.center_freq2;
}

}  // namespace

// A closed channel opens again when its time is over.
bool mwifiex_is_channel_closed(mwifiex_bss_priv* priv, u8 chan) {
    if (priv->csa_chan && time_after(jiffies, priv->csa_expire_time)) priv->csa_chan = 0;
    return priv->csa_chan && priv->csa_chan == chan;
}

void mwifiex_init_11h_params(mwifiex_bss_priv* priv) {
    priv->is_11h_enabled = true;
    priv->is_11h_active = false;
}

int mwifiex_dfs_init(mwifiex_bss_priv* priv, const char* name) {
    constexpr unsigned flags = WQ_HIGHPRI | WQ_MEM_RECLAIM | WQ_UNBOUND;
    INIT_DELAYED_WORK(&priv->dfs_cac_work, mwifiex_dfs_cac_work_queue);
    INIT_DELAYED_WORK(&priv->dfs_chan_sw_work, mwifiex_dfs_chan_sw_work_queue);
    priv->dfs_cac_workqueue = alloc_workqueue("MWIFIEX_DFS_CAC%s", flags, 1, name);
    priv->dfs_chan_sw_workqueue = alloc_workqueue("MWIFIEX_DFS_CHSW%s", flags, 1, name);
    if (priv->dfs_cac_workqueue && priv->dfs_chan_sw_workqueue) return 0;
    mwifiex_dfs_exit(priv);
    return -ENOMEM;
}

void mwifiex_dfs_exit(mwifiex_bss_priv* priv) {
    if (priv->dfs_cac_workqueue) {
        cancel_delayed_work_sync(&priv->dfs_cac_work);
        destroy_workqueue(priv->dfs_cac_workqueue);
        priv->dfs_cac_workqueue = nullptr;
    }
    if (priv->dfs_chan_sw_workqueue) {
        cancel_delayed_work_sync(&priv->dfs_chan_sw_work);
        destroy_workqueue(priv->dfs_chan_sw_workqueue);
        priv->dfs_chan_sw_workqueue = nullptr;
    }
}

// The AP announces its move in the beacons (the announcement element
// among the firmware's custom IEs) and restarts on the new channel once
// the count of beacons has gone out (at least 100 ms on).
int mwifiex_cfg80211_channel_switch(wiphy*, net_device* dev, cfg80211_csa_settings* params) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (priv->adapter->scan_processing) {
        pr_err("mwifiex: radar detection: scan in process...\n");
        return -EBUSY;
    }
    if (priv->wdev.cac_started) return -EBUSY;
    if (!priv->dfs_chan_sw_workqueue || !priv->bss_cfg) return -EINVAL;
    if (same_chandef(params->chandef, priv->dfs_chandef)) return -EINVAL;
    const u8* csa = cfg80211_find_ie(37, params->beacon_csa.tail, static_cast<int>(params->beacon_csa.tail_len));
    if (!csa || csa[1] < 3) {
        pr_err("mwifiex: Could not parse channel switch announcement IE\n");
        return -EINVAL;
    }
    // Switch mode 1: the stations (and we) send nothing until the switch.
    if (csa[2]) {
        if (netif_carrier_ok(dev)) netif_carrier_off(dev);
        mwifiex_stop_net_dev_queue(dev, priv->adapter);
    }
    if (mwifiex_del_mgmt_ies(priv)) pr_err("mwifiex: Failed to delete mgmt IEs!\n");
    if (mwifiex_set_mgmt_ies(priv, &params->beacon_csa)) {
        pr_err("mwifiex: %s: setting mgmt ies failed\n", "mwifiex_cfg80211_channel_switch");
        return -EFAULT;
    }
    priv->dfs_chandef = params->chandef;
    u32 ms = static_cast<u32>(csa[4]) * priv->bss_cfg->beacon_period;
    queue_delayed_work(priv->dfs_chan_sw_workqueue, &priv->dfs_chan_sw_work, msecs_to_jiffies(ms > 100 ? ms : 100));
    return 0;
}

// On, an AP's firmware also detects radar itself (master mode).
int mwifiex_11h_activate(mwifiex_bss_priv* priv, bool on) {
    u16 enable = on ? (priv->bss_role == MWIFIEX_BSS_ROLE_UAP ? 3 : 1) : 0;
    return mwifiex_send_cmd(priv, FWCMD_SNMP_MIB, FWACT_SET, SNMP_OID_11H, &enable, true);
}

// A join of a network that manages its spectrum says so in its capability
// and carries our power capability (0 to 0 dBm), the network's local
// power constraint and the channels of its band we support (a Supported
// Channels element passed through); the cursor after them.
u8* mwifiex_11h_process_join(mwifiex_bss_priv* priv, u8* p, bss_descriptor* d) {
    if (!d->sensed_11h) {
        d->cap_info_bitmap &= static_cast<u16>(~0x0100);
        return p;
    }
    d->cap_info_bitmap |= 0x0100;
    put_le16(p, 0x0021);  // power capability: minimum, maximum
    put_le16(p + 2, 2);
    p[4] = p[5] = 0;
    p += 6;
    put_le16(p, 0x0020);  // local power constraint: channel, constraint
    put_le16(p + 2, 2);
    p[4] = static_cast<u8>(d->channel);
    p[5] = d->local_constraint;
    p += 6;
    const ieee80211_supported_band* band =
        priv->wdev.wiphy ? priv->wdev.wiphy->bands[d->bss_band & BAND_A ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ]
                         : nullptr;
    int n = band ? band->n_channels : 0;
    put_le16(p, 0x010a);  // pass-through: Supported Channels, one (first, 1) pair a channel
    put_le16(p + 2, static_cast<u16>(2 * n + 2));
    p[4] = 36;
    p[5] = static_cast<u8>(2 * n);
    for (int i = 0; i < n; i++) {
        p[6 + 2 * i] = static_cast<u8>(band->channels[i].hw_value);
        p[7 + 2 * i] = 1;
    }
    return p + 6 + 2 * n;
}

int mwifiex_cmd_issue_chan_report_request(mwifiex_bss_priv*, mwifiex_fw_cmd_header* cmd, const mwifiex_radar_params* rp) {
    u8* b = cmd->params;
    memset(b, 0, 8);
    put_le16(b, 5000);
    b[2] = static_cast<u8>(rp->chandef->width);
    b[3] = static_cast<u8>(rp->chandef->chan->hw_value);
    put_le32(b + 4, rp->cac_time_ms);
    cmd->size = FW_CMD_HEADER_LEN + 8;
    return 0;
}

int mwifiex_cfg80211_start_radar_detection(wiphy*, net_device* dev, cfg80211_chan_def* chandef, u32 cac_time_ms) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (priv->adapter->scan_processing) {
        pr_err("mwifiex: radar detection: scan already in process...\n");
        return -EBUSY;
    }
    if (!priv->dfs_cac_workqueue) return -ENOMEM;
    if (!priv->is_11h_active) {
        if (mwifiex_11h_activate(priv, true)) {
            pr_err("mwifiex: Failed to activate 11h extensions!!\n");
            return -1;
        }
        priv->is_11h_active = true;
    }
    // The channel is the check's before the firmware starts it: a report
    // of radar heard at once may come before the request's answer is
    // taken.
    priv->dfs_chandef = *chandef;
    mwifiex_radar_params rp = {chandef, cac_time_ms};
    if (mwifiex_send_cmd(priv, FWCMD_CHAN_REPORT_REQUEST, FWACT_SET, 0, &rp, true)) return -1;
    // One jiffy more than the time: the wireless core counts the check
    // from after this returns, and takes no finished check before its end.
    queue_delayed_work(priv->dfs_cac_workqueue, &priv->dfs_cac_work, msecs_to_jiffies(cac_time_ms) + 1);
    return 0;
}

void mwifiex_abort_cac(mwifiex_bss_priv* priv) {
    if (priv->dfs_cac_workqueue && priv->wdev.cac_started) end_cac(priv);
}

// The report's TLVs follow its fixed part; each must fit what arrived.
int mwifiex_11h_handle_chanrpt_ready(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const u8* e = adapter->event_body;
    u32 len = adapter->event_skb ? adapter->event_skb->len : 0;
    if (len > MAX_EVENT_SIZE) len = MAX_EVENT_SIZE;
    if (len < CHANRPT_FIXED) {
        pr_err("mwifiex: channel report event cut short (%u bytes)\n", len);
        return -1;
    }
    if (get_le32(e)) {
        pr_err("mwifiex: Error in channel report event\n");
        return -1;
    }
    bool radar = false;
    for (u32 p = CHANRPT_FIXED; p + 4 <= len;) {
        u16 type = get_le16(e + p), tlv_len = get_le16(e + p + 2);
        if (tlv_len > len - p - 4) {
            pr_err("mwifiex: channel report TLV %#x of %u bytes runs past the event\n", type, tlv_len);
            break;
        }
        if (type == TLV_TYPE_CHANRPT_11H_BASIC && tlv_len >= 1 && (e[p + 4] & MEAS_RPT_MAP_RADAR)) radar = true;
        p += 4 + tlv_len;
    }
    if (radar && priv->dfs_chandef.chan) {
        pr_notice("mwifiex: RADAR Detected on channel %d!\n", priv->dfs_chandef.chan->hw_value);
        bool in_cac = priv->wdev.cac_started;
        if (priv->dfs_cac_workqueue) end_cac(priv);
        // The channel goes out of service; the check (if one ran) ended
        // aborted above.
        if (in_cac) cfg80211_radar_event(priv->wdev.wiphy, &priv->dfs_chandef, GFP_KERNEL);
    }
    return 0;
}

int mwifiex_11h_handle_radar_detected(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    u32 len = adapter->event_skb ? adapter->event_skb->len : 0;
    if (len < RADAR_WORD + 4 || len > MAX_EVENT_SIZE) {
        pr_err("mwifiex: radar event cut short (%u bytes)\n", len);
        return 0;
    }
    if (!get_le32(adapter->event_body + RADAR_WORD) || !priv->dfs_chandef.chan) return 0;
    pr_notice("mwifiex: radar detected; indicating kernel\n");
    cfg80211_radar_event(priv->wdev.wiphy, &priv->dfs_chandef, GFP_KERNEL);
    return 0;
}
