// Scanning (legacy scan commands over groups of channels, results into
// the wireless core's BSS table), association with a BSS found there, and
// the key material the firmware encrypts with.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// mwifiex_ret_802_11_scan refuses a whole response that claims more records than this.
constexpr int MWIFIEX_MAX_SCAN_SETS = 64;
constexpr u32 MWIFIEX_MAX_TOTAL_SCAN_TIME = 9000;
// Keeps bits 0 to 8, 10 and 13 of the BSS's capability field when the association command is
// built. A capability of 0x0c31 goes out as 0x0431.
constexpr u16 CAPINFO_MASK = 0x25ff;
constexpr u16 TLV_TYPE_PASSTHROUGH = 0x010a, TLV_TYPE_WAPI_IE = 0x015e;

// One channel chosen for a scan, before it is put into a command. The command's form of an entry
// is 7 bytes without padding, while the compiler normally aligns the 16-bit times and makes this
// struct 8, so mwifiex_scan_networks writes entries out field by field and never copies the
// struct.
struct chan_param {
    u8 radio_type, chan_number, chan_scan_mode;
    u16 min_scan_time, max_scan_time;
};

// Writes a 16-bit type, a 16-bit length and the body at p, and returns the position behind them,
// so calls can be chained. The length counts the body alone: a 2-byte body moves p by 6. The
// buffer's size is not known here, so the caller must have 4 + len bytes left. With len 0 the body
// is not touched and may be null.
u8* put_tlv(u8* p, u16 type, const void* body, u16 len) {
    put_le16(p, type);
    put_le16(p + 2, len);
    if (len) memcpy(p + 4, body, len);
    return p + 4 + len;
}


}  // namespace

// Returns 0 only when both SSIDs exist and have the same length and bytes, so two empty SSIDs are
// equal. A nonzero result means "different" and is no use for sorting, since a null or a differing
// length gives -1 whichever side it is on.
int mwifiex_ssid_cmp(const cfg80211_ssid* a, const cfg80211_ssid* b) {
    if (!a || !b || a->ssid_len != b->ssid_len) return -1;
    return memcmp(a->ssid, b->ssid, a->ssid_len);
}

// One pass-through TLV for each vendor element slot of the interface
// whose mask shares a bit with `vsie_mask`, written at *buffer, which
// moves past them; the bytes written.
int mwifiex_cmd_append_vsie_tlv(mwifiex_bss_priv* priv, u16 vsie_mask, u8** buffer) {
    if (!buffer || !*buffer) return 0;
    int written = 0;
    for (const mwifiex_vendor_ie& v : priv->vs_ie) {
        if (!(v.mask & vsie_mask)) continue;
        // An element's length byte leaves out its own id and length bytes, and these are sent too.
        // With ie[1] at 10 the TLV body is 12 bytes and `written` grows by 16.
        const u16 len = static_cast<u16>(v.ie[1] + 2);
        *buffer = put_tlv(*buffer, TLV_TYPE_PASSTHROUGH, v.ie, len);
        written += 4 + len;
    }
    return written;
}

// With WPA or WPA2 on, the stored WPA or RSN element as a TLV of its own
// id at *buffer, which moves past it; -1 when the element cannot be sent.
int mwifiex_cmd_append_wpa_ie(mwifiex_bss_priv* priv, u8** buffer) {
    // With neither WPA nor WPA2 on, 0 is returned and *buffer stays where it was, so the caller
    // can go on writing at the same place.
    if (!priv->sec_wpa_enabled && !priv->sec_wpa2_enabled) return 0;
    // The stored element: id, length, body. Its length byte counts only
    // what was stored.
    if (priv->wpa_ie_len < 2 || priv->wpa_ie[1] == 255 || priv->wpa_ie[1] + 2 > priv->wpa_ie_len) return -1;
    *buffer = put_tlv(*buffer, priv->wpa_ie[0], priv->wpa_ie + 2, priv->wpa_ie[1]);
    return 0;
}

// Copies the configuration that mwifiex_scan_networks assembled into the command, which from then
// on needs nothing from the caller's buffer. That matters because the same buffer is written over
// for the next group of channels and freed after the last.
int mwifiex_cmd_802_11_scan(mwifiex_fw_cmd_header* cmd, const u8* scan_cfg, size_t len) {
    memcpy(cmd->params, scan_cfg, len);
    cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + len);
    return 0;
}

// Every parked scan command goes back to the free queue.
void mwifiex_free_scan_pending(mwifiex_adapter_state* adapter) {
    unsigned long flags;
    spin_lock_irqsave(&adapter->scan_pending_q_lock, flags);
    // The lock is let go while a node is handed to the free queue and taken again afterwards. The
    // list may change in that gap, so each round starts again from the head instead of following a
    // saved next pointer.
    while (!list_empty(&adapter->scan_pending_q)) {
        mwifiex_cmd_node* node = list_first_entry(&adapter->scan_pending_q, mwifiex_cmd_node, list);
        list_del(&node->list);
        spin_unlock_irqrestore(&adapter->scan_pending_q_lock, flags);
        // Undoes what mwifiex_queue_scan_cmd set, so that the node's next user does not inherit a
        // wait condition.
        node->wait_q_enabled = 0;
        mwifiex_insert_cmd_to_free_q(adapter, node);
        spin_lock_irqsave(&adapter->scan_pending_q_lock, flags);
    }
    spin_unlock_irqrestore(&adapter->scan_pending_q_lock, flags);
}

// Parks a scan command instead of issuing it. mwifiex_scan_networks releases the first parked
// command and mwifiex_check_next_scan_command the later ones, one per response. Adding at the tail
// keeps the channel groups in the order they were built. The condition points at the adapter's
// scan_wait_q_woken, so a waiter sleeps until the whole scan ends and not just until one command
// is answered.
void mwifiex_queue_scan_cmd(mwifiex_bss_priv* priv, mwifiex_cmd_node* node) {
    mwifiex_adapter_state* adapter = priv->adapter;
    node->wait_q_enabled = 1;
    node->condition = reinterpret_cast<u8*>(&adapter->scan_wait_q_woken);
    unsigned long flags;
    spin_lock_irqsave(&adapter->scan_pending_q_lock, flags);
    list_add_tail(&node->list, &adapter->scan_pending_q);
    spin_unlock_irqrestore(&adapter->scan_pending_q_lock, flags);
}

// Builds one common prefix (mode, BSSID, SSIDs and options), then for each group of channels
// writes the channel list and rates behind it and sends a command. Those commands are parked until
// the first is released at the end; the responses then drive the rest. With a scan_request set the
// call returns once the scan has started, and the result is reported through cfg80211_scan_done.
// Without one it waits for the scan to finish.
int mwifiex_scan_networks(mwifiex_bss_priv* priv, const scan_request_config* user) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (adapter->scan_processing) {
        pr_err("mwifiex: cmd: Scan already in process...\n");
        return -EBUSY;
    }
    if (priv->scan_block) {
        pr_err("mwifiex: cmd: Scan is blocked during association...\n");
        return -EBUSY;
    }
    if (adapter->surprise_removed || adapter->is_cmd_timedout) {
        pr_err("mwifiex: Ignore scan. Card removed or firmware in bad state\n");
        return -EFAULT;
    }
    unsigned long flags;
    spin_lock_irqsave(&adapter->cmd_lock, flags);
    // From here on a return must either clear this flag again or leave a scan running whose end
    // clears it. A flag left set would make later scans fail with -EBUSY.
    adapter->scan_processing = true;
    spin_unlock_irqrestore(&adapter->cmd_lock, flags);

    auto* chans = static_cast<chan_param*>(kcalloc(MWIFIEX_USER_SCAN_CHAN_MAX + 1, sizeof(chan_param), GFP_KERNEL));
    auto* buf = static_cast<u8*>(kzalloc(1024, GFP_KERNEL));
    if (!chans || !buf) {
        // kfree accepts null, so this covers either allocation failing as well as both.
        kfree(chans);
        kfree(buf);
        spin_lock_irqsave(&adapter->cmd_lock, flags);
        adapter->scan_processing = false;
        spin_unlock_irqrestore(&adapter->cmd_lock, flags);
        return -ENOMEM;
    }
    // Fixed part and TLVs before the channels.
    buf[0] = user && user->bss_mode ? user->bss_mode : adapter->scan_mode;
    bool filtered = false;
    // The fixed part is 7 bytes: the mode and a 6-byte BSSID. Without a user configuration the
    // BSSID keeps the zeros from kzalloc.
    u8* p = buf + 7;
    if (user) {
        memcpy(buf + 1, user->specific_bssid, 6);
        bool any_empty = false;
        for (int i = 0; i < user->num_ssids; i++) {
            const cfg80211_ssid& s = user->ssid_list[i];
            u8 len = s.ssid_len > IEEE80211_MAX_SSID_LEN ? IEEE80211_MAX_SSID_LEN : s.ssid_len;
            u8 body[1 + IEEE80211_MAX_SSID_LEN];
            // The byte before the SSID is 0 for a named network and the maximum SSID length for an
            // empty one. A 5-character SSID gives a body of 6 bytes, an empty SSID a body of that
            // single byte.
            body[0] = len ? 0 : IEEE80211_MAX_SSID_LEN;
            memcpy(body + 1, s.ssid, len);
            p = put_tlv(p, TLV_TYPE_WILDCARDSSID, body, static_cast<u16>(len + 1));
            if (!len) any_empty = true;
        }
        static constexpr u8 zero[6] = {};
        // A scan counts as filtered when the SSIDs it lists are all named, or when a BSSID is
        // given. One empty SSID in the list opens it up again unless there is a BSSID. Filtered
        // scans use the specific scan time, set bit 2 in the channel's scan mode and put more
        // channels into a command.
        filtered = (user->num_ssids && !any_empty) || memcmp(user->specific_bssid, zero, 6);
    }
    if (user && user->scan_chan_gap) {
        u8 v[2];
        put_le16(v, user->scan_chan_gap);
        p = put_tlv(p, TLV_TYPE_SCAN_CHANNEL_GAP, v, 2);
    }
    u8 probes = user && user->num_probes ? user->num_probes : adapter->scan_probes;
    if (probes) {
        u8 v[2] = {probes, 0};
        p = put_tlv(p, TLV_TYPE_NUMPROBES, v, 2);
    }
    // Our HT capabilities, so that 11n networks answer with theirs.
    if ((adapter->fw_cap_info & 0x0800) && (adapter->config_bands & (BAND_GN | BAND_AN))) {
        u8 ht[26] = {};
        // A nonzero result means the capabilities could not be filled in; the scan then goes out
        // without this TLV and does not fail.
        if (!mwifiex_fill_cap_info(priv, mwifiex_band_to_radio_type(adapter->config_bands), ht))
            p = put_tlv(p, TLV_TYPE_HT_CAPABILITY, ht, sizeof ht);
    }
    // After this call p marks the end of the prefix and stays there. Each pass of the group loop
    // writes from p again, so a new group replaces the previous one while the prefix is reused.
    mwifiex_cmd_append_vsie_tlv(priv, MWIFIEX_VSIE_MASK_SCAN, &p);
    // Channels: the request's, or every enabled channel of the wiphy.
    int n = 0;
    if (user && user->chan_list[0].chan_number) {
        // A channel number of 0 ends the request's list. k walks the request and n counts accepted
        // channels, so a skipped channel leaves no gap in chans.
        for (int k = 0; k < MWIFIEX_USER_SCAN_CHAN_MAX && user->chan_list[k].chan_number; k++) {
            const mwifiex_user_scan_chan& c = user->chan_list[k];
            // No scan on a channel a switch announcement closed.
            if (mwifiex_is_channel_closed(priv, c.chan_number)) continue;
            chans[n].radio_type = c.radio_type;
            chans[n].chan_number = c.chan_number;
            bool passive = c.scan_type == 2;
            chans[n].chan_scan_mode = static_cast<u8>((passive ? 1 : 0) | (filtered ? 2 : 0));
            // The request's own time comes first, then the passive default, then the one for
            // filtered scans and last the active one. A filtered scan on a passive channel
            // therefore uses the passive time here.
            u16 t = static_cast<u16>(c.scan_time ? c.scan_time
                                     : passive  ? adapter->passive_scan_time
                                     : filtered ? adapter->specific_scan_time
                                                : adapter->active_scan_time);
            chans[n].min_scan_time = chans[n].max_scan_time = t;
            n++;
        }
    } else {
        for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
            ieee80211_supported_band* sb = adapter->wiphy ? adapter->wiphy->bands[band] : nullptr;
            // sb is null for a band the wiphy does not have, and for all bands when there is no
            // wiphy; the loop then adds nothing.
            for (int i = 0; sb && i < sb->n_channels && n < MWIFIEX_USER_SCAN_CHAN_MAX; i++) {
                const ieee80211_channel& ch = sb->channels[i];
                if ((ch.flags & IEEE80211_CHAN_DISABLED) || mwifiex_is_channel_closed(priv, static_cast<u8>(ch.hw_value)))
                    continue;
                chans[n].radio_type = static_cast<u8>(band);
                chans[n].chan_number = static_cast<u8>(ch.hw_value);
                // NO_IR forbids this station to transmit first on the channel, so it may only
                // listen there.
                bool passive = ch.flags & IEEE80211_CHAN_NO_IR;
                chans[n].chan_scan_mode = passive ? 1 : 0;
                u16 t = passive ? adapter->passive_scan_time : adapter->active_scan_time;
                // A request without channel numbers can still carry a scan time in its first
                // entry, and it then applies to all the wiphy's channels. In this branch a
                // filtered scan replaces it with the specific time just below.
                if (user && user->chan_list[0].scan_time) t = static_cast<u16>(user->chan_list[0].scan_time);
                if (filtered) {
                    t = adapter->specific_scan_time;
                    chans[n].chan_scan_mode |= 2;
                }
                chans[n].max_scan_time = t;
                n++;
            }
        }
    }
    // The most channels one command may carry, as long as their summed scan time also stays within
    // the limit checked below.
    int per_cmd = filtered ? 14 : 4;
    int ret = 0;
    int i = 0;
    while (i < n) {
        // Leaves 4 bytes for the channel list's TLV header, which can only be written once the
        // number of channels in the group is known.
        u8* c = p + 4;
        int in_group = 0;
        u32 total = 0;
        u8 radio = chans[i].radio_type;
        while (in_group < per_cmd && i < n) {
            int ch = chans[i].chan_number;
            // In an unfiltered scan, channels 1, 6 and 11 of radio type 0 each get a command to
            // themselves. For channels 1 to 11 the groups are {1}, {2,3,4,5}, {6}, {7,8,9,10} and
            // {11}. The first break closes a group already begun, so that the lone channel opens
            // the next one; the second closes the lone channel's own group.
            bool alone = !filtered && (ch == 1 || ch == 6 || ch == 11) && chans[i].radio_type == 0;
            if (alone && in_group) break;
            c[0] = chans[i].radio_type;
            c[1] = chans[i].chan_number;
            c[2] = chans[i].chan_scan_mode;
            put_le16(c + 3, chans[i].min_scan_time);
            put_le16(c + 5, chans[i].max_scan_time);
            total += chans[i].max_scan_time;
            c += 7;
            in_group++;
            i++;
            if (alone) break;
        }
        // The limit applies to one command, not to the whole scan. Four channels of 110 ms add up
        // to 440 and pass; a full filtered group of 14 must average no more than 642 ms. Going
        // over ends the loop with an error, which also discards the groups already parked.
        if (total > MWIFIEX_MAX_TOTAL_SCAN_TIME) {
            pr_err("mwifiex: total scan time %dms is over limit (%dms), scan skipped\n", total,
                   MWIFIEX_MAX_TOTAL_SCAN_TIME);
            ret = -1;
            break;
        }
        put_le16(p, TLV_TYPE_CHANLIST);
        put_le16(p + 2, static_cast<u16>(in_group * 7));
        // The rates the scan request allows on the band, or the bands'
        // own without one.
        u8 rates[MWIFIEX_SUPPORTED_RATES];
        u32 nrates = priv->scan_request ? mwifiex_get_rates_from_cfg80211(priv, rates, radio)
                                        : mwifiex_get_supported_rates(priv, rates);
        u8* end = put_tlv(c, TLV_TYPE_RATES, rates, static_cast<u16>(nrates));
        // The second slot holds the byte count itself, cast to a pointer to fit the array. It is a
        // number and must not be dereferenced.
        const u8* arg[2] = {buf, reinterpret_cast<const u8*>(static_cast<size_t>(end - buf))};
        if (mwifiex_send_cmd(priv, FWCMD_SCAN, FWACT_SET, 0, arg, false)) {
            ret = -1;
            break;
        }
    }
    kfree(chans);
    kfree(buf);
    if (ret) {
        // Some groups may already have been parked before the failure. They are recycled here, as
        // otherwise the next scan would send them ahead of its own.
        mwifiex_free_scan_pending(adapter);
        spin_lock_irqsave(&adapter->cmd_lock, flags);
        adapter->scan_processing = false;
        spin_unlock_irqrestore(&adapter->cmd_lock, flags);
        return ret;
    }
    // Cleared before the first command is released. Done later, it could wipe out the wake-up of a
    // scan that had already ended and leave the waiter asleep.
    adapter->scan_wait_q_woken = false;
    spin_lock_irqsave(&adapter->scan_pending_q_lock, flags);
    mwifiex_cmd_node* first = list_first_entry_or_null(&adapter->scan_pending_q, mwifiex_cmd_node, list);
    if (first) list_del(&first->list);
    spin_unlock_irqrestore(&adapter->scan_pending_q_lock, flags);
    // Nothing was parked, for example because every candidate channel was closed or disabled. No
    // response will arrive to finish the scan, so it is completed here and counts as a normal end,
    // not an aborted one.
    if (!first) {
        adapter->scan_processing = false;
        if (priv->scan_request) {
            cfg80211_scan_done(priv->scan_request, false);
            priv->scan_request = nullptr;
        }
        return 0;
    }
    // An internal scan waits for its end, as a synchronous command does.
    const bool internal = !priv->scan_request;
    // Read, like `internal`, before the node is handed over. Once the command runs, the end of the
    // scan clears priv->scan_request, and the node may be recycled for another command.
    const u8* woken = first->condition;
    mwifiex_insert_cmd_to_pending_q(adapter, first, true);
    mwifiex_queue_main_work(adapter);
    return internal ? mwifiex_wait_cmd_condition(adapter, woken) : 0;
}

// Runs a scan for one SSID, or an open scan when the SSID is null or empty. async_sem is held for
// the whole call, so these requests run one after another on an interface. A signal that arrives
// while waiting for it gives -1 and no scan. Each later return has to release the semaphore.
int mwifiex_request_scan(mwifiex_bss_priv* priv, cfg80211_ssid* req_ssid) {
    if (down_interruptible(&priv->async_sem)) {
        pr_err("mwifiex: %s: acquire semaphore\n", "mwifiex_request_scan");
        return -1;
    }
    priv->adapter->scan_wait_q_woken = false;
    int ret;
    if (req_ssid && req_ssid->ssid_len) {
        auto* cfg = static_cast<scan_request_config*>(kzalloc(sizeof(scan_request_config), GFP_KERNEL));
        if (!cfg) {
            up(&priv->async_sem);
            return -ENOMEM;
        }
        // The configuration only borrows the caller's SSID, which is why kfree(cfg) leaves it
        // alone. mwifiex_scan_networks copies the SSID into its own buffer, so the borrowed
        // pointer is not needed after the call.
        cfg->ssid_list = req_ssid;
        cfg->num_ssids = 1;
        ret = mwifiex_scan_networks(priv, cfg);
        kfree(cfg);
    } else {
        ret = mwifiex_scan_networks(priv, nullptr);
    }
    up(&priv->async_sem);
    return ret;
}

// Finishes a scan. scan_processing is cleared before the waiters wake, so that a woken caller can
// start another scan at once without meeting -EBUSY.
void mwifiex_scan_end(mwifiex_bss_priv* priv, bool aborted) {
    mwifiex_adapter_state* adapter = priv->adapter;
    unsigned long flags;
    spin_lock_irqsave(&adapter->cmd_lock, flags);
    adapter->scan_processing = false;
    spin_unlock_irqrestore(&adapter->cmd_lock, flags);
    adapter->scan_wait_q_woken = true;
    wake_up(&adapter->cmd_wait_q);
    // cfg80211_scan_done gives the request back to the wireless core, which may free it. The
    // pointer is cleared right after so that nothing here uses or completes it a second time.
    if (priv->scan_request) {
        cfg80211_scan_done(priv->scan_request, aborted);
        priv->scan_request = nullptr;
    } else {
        priv->scan_aborting = false;
    }
}

// The step between one scan response and the next command. An empty queue means the scan is
// complete. An abort or a block throws away the remaining commands and reports the scan as
// aborted. Otherwise the next parked command is released, and its response leads back here.
void mwifiex_check_next_scan_command(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    unsigned long flags;
    spin_lock_irqsave(&adapter->scan_pending_q_lock, flags);
    if (list_empty(&adapter->scan_pending_q)) {
        spin_unlock_irqrestore(&adapter->scan_pending_q_lock, flags);
        mwifiex_scan_end(priv, false);
        return;
    }
    if (priv->scan_aborting || priv->scan_block) {
        // The lock has to be released first because mwifiex_free_scan_pending takes the same one,
        // and a spinlock cannot be taken twice by its holder.
        spin_unlock_irqrestore(&adapter->scan_pending_q_lock, flags);
        mwifiex_free_scan_pending(adapter);
        adapter->scan_processing = false;
        adapter->scan_wait_q_woken = true;
        wake_up(&adapter->cmd_wait_q);
        if (priv->scan_request) {
            cfg80211_scan_done(priv->scan_request, true);
            priv->scan_request = nullptr;
        }
        priv->scan_aborting = false;
        return;
    }
    mwifiex_cmd_node* node = list_first_entry(&adapter->scan_pending_q, mwifiex_cmd_node, list);
    list_del(&node->list);
    spin_unlock_irqrestore(&adapter->scan_pending_q_lock, flags);
    mwifiex_insert_cmd_to_pending_q(adapter, node, true);
}

namespace {

// One BSS record of a scan response: 0 when taken or dropped, -EFAULT when
// malformed.
int parse_bss_record(mwifiex_bss_priv* priv, const u8*& pos, int& left, u64 fw_tsf, int radio_type) {
    // A record is a 16-bit length followed by the BSSID at offset 0, the signal at 6, an 8-byte
    // timestamp at 7, the beacon interval at 15, the capabilities at 17 and the elements from 19.
    // pos and left belong to the caller and are moved past the record. A length that cannot be
    // right sets left to 0, as there is no way to find the next record.
    if (left < 2) {
        left = 0;
        return -EFAULT;
    }
    int rec_len = get_le16(pos);
    if (!rec_len || rec_len > left - 2) {
        left = 0;
        return -EFAULT;
    }
    const u8* r = pos + 2;
    // Moved on before the contents are judged, so that a record dropped with 0 further down still
    // leaves the caller at the next one. A length of 60 moves pos by 62.
    pos += 2 + rec_len;
    left -= 2 + rec_len;
    if (rec_len < 19) {
        pr_err("mwifiex: InterpretIE: not enough bytes left\n");
        return -EFAULT;
    }
    const u8* bssid = r;
    // The firmware gives the signal as a positive number with the minus sign left out. A byte of
    // 55 becomes -5500, which is -55 in hundredths.
    s32 signal = -100 * r[6];
    u64 ts = 0;
    // The timestamp is little-endian: the loop starts at its top byte, r[14], and shifts down to
    // r[7], which works at any alignment and on any host byte order.
    for (int k = 7; k >= 0; k--) ts = ts << 8 | r[7 + k];
    u16 beacon_period = get_le16(r + 15), cap = get_le16(r + 17);
    const u8* ie = r + 19;
    int ie_len = rec_len - 19;
    int channel = 0;
    // The walk goes on after the channel has been found, because a later element that runs past
    // the record must still reject it before it reaches the wireless core. A single leftover byte
    // cannot be an element header and is ignored.
    for (int off = 0; off + 2 <= ie_len;) {
        int id = ie[off], len = ie[off + 1];
        if (off + 2 + len > ie_len) {
            pr_err("mwifiex: %s: bytes left < IE length\n", "mwifiex_parse_single_response_buf");
            return -EFAULT;
        }
        if (id == 3 && len >= 1) channel = ie[off + 2];
        off += 2 + len;
    }
    // Without a DS parameter element the channel is unknown. The record is dropped, but 0 lets the
    // caller carry on with the others.
    if (!channel) return 0;
    // A network on a channel its switch announcement closed is not offered.
    if (mwifiex_is_channel_closed(priv, static_cast<u8>(channel))) return 0;
    // radio_type is -1 when the response had no band entry for this record, and 2.4 GHz is then
    // assumed. Otherwise a value of 1 in the low two bits selects 5 GHz. The band is needed
    // because a channel number alone does not fix a frequency.
    nl80211_band band = radio_type >= 0 && (radio_type & 3) == 1 ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ;
    int freq = ieee80211_channel_to_frequency(channel, band);
    ieee80211_channel* chan = ieee80211_get_channel(priv->adapter->wiphy, freq);
    if (!chan || (chan->flags & IEEE80211_CHAN_DISABLED)) return 0;
    cfg80211_bss* bss = cfg80211_inform_bss_width(priv->adapter->wiphy, chan, 0, CFG80211_BSS_FTYPE_UNKNOWN, bssid,
                                                  ts, cap, beacon_period, ie, ie_len, signal, GFP_KERNEL);
    if (!bss) return 0;
    // The private area: band and the firmware's TSF.
    bss->priv[0] = band == NL80211_BAND_5GHZ ? BAND_A : BAND_G;
    // The TSF fills bytes 1 to 8, which are not aligned for a u64, hence memcpy.
    // mwifiex_fill_new_bss_desc reads both values back from the same offsets, so the two places
    // must change together.
    memcpy(bss->priv + 1, &fw_tsf, 8);
    // The BSS the interface is joined to, seen again: its parameters are
    // refreshed when the new ones are sound and still compatible.
    if (priv->media_connected && !memcmp(bssid, priv->curr_bss_params.mac_address, 6)) {
        // Zeroed memory leaves beacon_buf null if filling fails before it is allocated, so the
        // kfree calls below are right on each path. The descriptor is too large a temporary to
        // matter after this block and is always freed.
        auto* d = static_cast<bss_descriptor*>(kzalloc(sizeof(bss_descriptor), GFP_KERNEL));
        if (d && !mwifiex_fill_new_bss_desc(priv, bss, d) && !mwifiex_check_network_compatibility(priv, d)) {
            unsigned long flags;
            spin_lock_irqsave(&priv->curr_bcn_buf_lock, flags);
            u8 rates[MWIFIEX_SUPPORTED_RATES];
            // The rates in use were agreed on when the interface joined, whereas the new
            // descriptor holds those the BSS advertises. They are set aside and put back around
            // the assignment. mwifiex_save_curr_bcn then moves the parameters onto the interface's
            // own copy of the beacon, which is what allows d->beacon_buf to be freed afterwards.
            memcpy(rates, priv->curr_bss_params.data_rates, sizeof rates);
            priv->curr_bss_params = *d;
            memcpy(priv->curr_bss_params.data_rates, rates, sizeof rates);
            mwifiex_save_curr_bcn(priv);
            spin_unlock_irqrestore(&priv->curr_bcn_buf_lock, flags);
        }
        if (d) kfree(d->beacon_buf);
        kfree(d);
    }
    // Returns the reference that cfg80211_inform_bss_width handed out. bss may go away after this
    // and must not be used.
    cfg80211_put_bss(priv->adapter->wiphy, bss);
    return 0;
}

}  // namespace

// The networks the firmware found in the background: flushed once read.
int mwifiex_cmd_802_11_bg_scan_query(mwifiex_fw_cmd_header* cmd) {
    cmd->params[0] = 1;
    cmd->size = FW_CMD_HEADER_LEN + 1;
    return 0;
}

// Takes in one scan response: a 16-bit size of all records, a count byte, the records, then TLVs
// with extra data per record. The TLVs are read first because parsing a record needs its TSF and
// band. Each return is preceded by mwifiex_check_next_scan_command, for bad responses too, as
// otherwise the parked commands would wait forever and scan_processing would stay set.
int mwifiex_ret_802_11_scan(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp) {
    // A background-scan report has its report condition (32-bit) first.
    const int skip = (resp->command & 0x0fff) == FWCMD_BG_SCAN_QUERY ? 4 : 0;
    const u8* b = resp->params + skip;
    int ret = 0;
    int total = resp->size - FW_CMD_HEADER_LEN - skip;
    if (total < 3) {
        mwifiex_check_next_scan_command(priv);
        return -1;
    }
    int desc_size = get_le16(b);
    int sets = b[2];
    if (sets > MWIFIEX_MAX_SCAN_SETS) {
        pr_err("mwifiex: SCAN_RESP: too many AP returned (%d)\n", sets);
        mwifiex_check_next_scan_command(priv);
        return -1;
    }
    // The claimed size is cut to what the response holds. With 500 bytes in total and a claim of
    // 600, the records get 497 and no bytes are left for TLVs.
    if (desc_size > total - 3) desc_size = total - 3;
    const u8* tlv = b + 3 + desc_size;
    int tlv_size = total - 3 - desc_size;
    const u8 *tsf = nullptr, *band = nullptr;
    int tsf_len = 0, band_len = 0;
    // Finds the TSF and band lists, keeping the first of each type. A TLV that runs past the end
    // stops the search, but the records are still parsed with whatever was found up to then.
    for (int off = 0; off + 4 <= tlv_size;) {
        u16 type = get_le16(tlv + off), len = get_le16(tlv + off + 2);
        if (off + 4 + len > tlv_size) {
            pr_err("mwifiex: SCAN_RESP: TLV buffer corrupt\n");
            break;
        }
        if (type == TLV_TYPE_TSFTIMESTAMP && !tsf) {
            tsf = tlv + off + 4;
            tsf_len = len;
        }
        if (type == TLV_TYPE_CHANNELBANDLIST && !band) {
            band = tlv + off + 4;
            band_len = len;
        }
        off += 4 + len;
    }
    const u8* pos = b + 3;
    int left = desc_size;
    for (int i = 0; i < sets && left; i++) {
        u64 fw_tsf = 0;
        // Both lists run parallel to the records: 8 bytes of TSF and 2 bytes of band each. Record
        // 2 uses TSF bytes 16 to 23 and band byte 4. Where a list is missing or too short the TSF
        // stays 0 and the radio type is -1.
        if (tsf && 8 * i + 8 <= tsf_len) memcpy(&fw_tsf, tsf + 8 * i, 8);
        int radio = band && 2 * i + 2 <= band_len ? band[2 * i] : -1;
        // One malformed record ends the loop, since what follows it may be out of step. Networks
        // taken from earlier records stay in the BSS table.
        if (parse_bss_record(priv, pos, left, fw_tsf, radio)) {
            ret = -EFAULT;
            break;
        }
    }
    mwifiex_check_next_scan_command(priv);
    return ret;
}

// Walks the elements in beacon_buf and sorts them into the descriptor. Small values are copied,
// but the bcn_ pointers and oper_mode point into beacon_buf itself, so they hold only as long as
// that buffer does. The HT and VHT pointers skip the 2-byte element header; the others include it.
// A truncated element gives -1 and leaves the fields filled so far as they are.
int mwifiex_update_bss_desc_with_ie(mwifiex_adapter_state*, bss_descriptor* d) {
    const u8* ie = d->beacon_buf;
    int left = static_cast<int>(d->beacon_buf_size);
    bool rates_seen = false;
    int nrates = 0;
    while (left >= 2) {
        int id = ie[0], len = ie[1];
        if (len + 2 > left) {
            pr_err("mwifiex: err: InterpretIE: in processing IE, bytes left < IE length\n");
            return -1;
        }
        const u8* v = ie + 2;
        switch (id) {
        case 0:
            // The descriptor holds 32 bytes of SSID: a longer element is
            // not an SSID this driver can join.
            if (len > IEEE80211_MAX_SSID_LEN) {
                pr_err("mwifiex: InterpretIE: SSID element of %d bytes\n", len);
                return -1;
            }
            d->ssid.ssid_len = static_cast<u8>(len);
            memcpy(d->ssid.ssid, v, len);
            break;
        case 1: {
            // Rates beyond the array's size are cut off. The count is kept in nrates so that an
            // extended rates element can continue from there.
            int n = len > MWIFIEX_SUPPORTED_RATES ? MWIFIEX_SUPPORTED_RATES : len;
            memcpy(d->supported_rates, v, n);
            memcpy(d->data_rates, v, n);
            nrates = n;
            rates_seen = true;
            break;
        }
        case 50:
            // Extended rates are added behind the basic element's rates and only count if that
            // element came first. Eight rates followed by four give twelve, cut to the space that
            // is left.
            if (rates_seen) {
                int n = len;
                if (n > MWIFIEX_SUPPORTED_RATES - nrates) n = MWIFIEX_SUPPORTED_RATES - nrates;
                memcpy(d->supported_rates + nrates, v, n);
                memcpy(d->data_rates + nrates, v, n);
                nrates += n;
            }
            break;
        case 3:
            if (len >= 1) {
                d->channel = v[0];
                memcpy(d->phy_param_set, ie, 3);
            }
            break;
        // This element and the DS parameter set share phy_param_set, just as the CF and IBSS sets
        // share ss_param_set; the one that comes later in the beacon wins.
        case 2:  // FH parameter set, header included
            memcpy(d->phy_param_set, ie, len + 2 < 7 ? len + 2 : 7);
            break;
        case 4:  // CF parameter set, header included
            memcpy(d->ss_param_set, ie, len + 2 < 8 ? len + 2 : 8);
            break;
        case 6:  // IBSS parameter set
            if (len >= 2) memcpy(d->ss_param_set, ie, 4);
            break;
        case 191:  // VHT capabilities
            // The body must have all 12 bytes before a pointer to it is kept. disable_11ac starts
            // as 1 in mwifiex_fill_new_bss_desc and is cleared here, so a network without this
            // element is never treated as 11ac.
            if (len >= 12) {
                d->bcn_vht_cap = v;
                d->disable_11ac = 0;
            }
            break;
        case 192:  // VHT operation
            if (len >= 5) d->bcn_vht_oper = v;
            break;
        case 199:  // operating mode notification
            if (len >= 1) d->oper_mode = ie;
            break;
        case 42:
            if (len >= 1) d->erp_flags = v[0];
            break;
        case 32:  // power constraint
            if (len >= 1) d->local_constraint = v[0];
            d->sensed_11h = 1;
            break;
        case 37:  // channel switch announcement
            d->chan_sw_ie_present = 1;
            d->sensed_11h = 1;
            break;
        case 33:  // power capability, TPC report, quiet
        case 35:
        case 40:
            d->sensed_11h = 1;
            break;
        case 48:
            d->bcn_rsn_ie = ie;
            break;
        case 68:
            d->bcn_wapi_ie = ie;
            break;
        // The HT elements are copied whole into commands: shorter ones
        // are not taken.
        case 45:
            if (len >= 26) d->bcn_ht_cap = v;
            break;
        case 61:
            if (len >= 22) d->bcn_ht_oper = v;
            break;
        case 72:
            if (len >= 1) d->bcn_bss_co_2040 = ie;
            break;
        case 127:
            d->bcn_ext_cap = ie;
            break;
        case 221:
            if (len >= 4 && v[0] == 0x00 && v[1] == 0x50 && v[2] == 0xf2 && v[3] == 1) d->bcn_wpa_ie = ie;
            // Only whole elements of 26 or 9 bytes, that is bodies of 24 or 7, are taken as WMM.
            // The element is copied and not pointed to, so at most 26 bytes are ever written to
            // wmm_ie and it does not depend on beacon_buf.
            if (len >= 4 && v[0] == 0x00 && v[1] == 0x50 && v[2] == 0xf2 && v[3] == 2 && (len + 2 == 26 || len + 2 == 9))
                memcpy(d->wmm_ie, ie, len + 2);
            break;
        default:
            break;
        }
        ie += 2 + len;
        left -= 2 + len;
    }
    return 0;
}

// Turns a BSS table entry into a descriptor with its own copy of the elements. d must come in
// zeroed, because fields for elements the BSS lacks are not reset. The caller has to free
// d->beacon_buf, also when the parsing at the end fails, since the copy has already been made by
// then.
int mwifiex_fill_new_bss_desc(mwifiex_bss_priv* priv, cfg80211_bss* bss, bss_descriptor* d) {
    const cfg80211_bss_ies* ies = bss->ies;
    d->beacon_buf = static_cast<u8*>(kmemdup(ies->data, ies->len, GFP_ATOMIC));
    if (!d->beacon_buf) {
        pr_err("mwifiex:  failed to alloc beacon_ie\n");
        return -ENOMEM;
    }
    memcpy(d->mac_address, bss->bssid, 6);
    d->rssi = bss->signal;
    d->beacon_buf_size = ies->len;
    d->timestamp = ies->tsf;
    d->beacon_period = bss->beacon_interval;
    d->cap_info_bitmap = bss->capability;
    d->bss_band = bss->priv[0];
    memcpy(&d->fw_tsf, bss->priv + 1, 8);
    d->privacy = bss->capability & WLAN_CAPABILITY_PRIVACY ? 1 : 0;
    d->bss_mode = bss->capability & WLAN_CAPABILITY_IBSS ? NL80211_IFTYPE_ADHOC : NL80211_IFTYPE_STATION;
    // These two are starting values that parsing the elements may change, so they must be set
    // before it: 11ac is off until VHT capabilities turn up, and sensed_11h can still be raised by
    // elements such as a power constraint.
    d->disable_11ac = 1;
    d->sensed_11h = bss->capability & 0x0100 ? 1 : 0;
    d->freq = bss->channel->center_freq;
    (void)priv;
    return mwifiex_update_bss_desc_with_ie(priv->adapter, d);
}

namespace {

// Whether a WPA or RSN element (whole) lists the pairwise suite of OUI
// and type: the count's low byte at COUNT_AT, the suites after it.
bool lists_pairwise(const u8* ie, int count_at, const u8 (&oui)[3], u8 type) {
    // The element's own end, header included, bounds each read. An element too short for the count
    // or for the next suite is taken as not listing the suite. With count_at 8 and a count of 2,
    // the suites are read at 10 and 14.
    const int end = 2 + ie[1];
    if (count_at + 2 > end) return false;
    for (int k = 0, n = ie[count_at]; k < n; k++) {
        const int at = count_at + 2 + 4 * k;
        if (at + 4 > end) return false;
        if (!memcmp(ie + at, oui, 3) && ie[at + 3] == type) return true;
    }
    return false;
}

// A WPA or WPA2 network: with 11n on both sides it must offer CCMP, else
// TKIP with 11n off; without 11n any suite does.
int check_pairwise(mwifiex_bss_priv* priv, bss_descriptor* d, const u8* ie, int count_at, const u8 (&oui)[3]) {
    constexpr u8 TKIP = 2, CCMP = 4;
    if (!(priv->adapter->config_bands & (BAND_GN | BAND_AN)) || !d->bcn_ht_cap) return 0;
    if (lists_pairwise(ie, count_at, oui, CCMP)) return 0;
    // Neither CCMP nor TKIP is on offer, so the network is refused and does not merely lose 11n.
    if (!lists_pairwise(ie, count_at, oui, TKIP)) return -1;
    d->disable_11n = 1;
    return 0;
}

// A new or ended link starts its signal and rate statistics afresh.
void clear_link_stats(mwifiex_bss_priv* priv) {
    priv->data_rssi_last = priv->data_nf_last = priv->data_rssi_avg = priv->data_nf_avg = 0;
    priv->bcn_rssi_last = priv->bcn_nf_last = priv->bcn_rssi_avg = priv->bcn_nf_avg = 0;
    priv->tx_rate = priv->tx_htinfo = priv->rxpd_rate = priv->rxpd_htinfo = 0;
}

// The network and this end both do 11ac, and the bands allow it.
bool use_11ac(const mwifiex_adapter_state* adapter, const bss_descriptor* d) {
    // disable_11ac comes from the parsed elements and disable_11n from
    // mwifiex_check_network_compatibility, so the answer means something only after both have run
    // on d.
    return (adapter->fw_cap_info & 0x2000) && !d->disable_11n && !d->disable_11ac && (adapter->config_bands & BAND_AAC);
}

}  // namespace

// Whether the interface may join D with its security settings; clears or
// sets D's disable-11n flag.
int mwifiex_check_network_compatibility(mwifiex_bss_priv* priv, bss_descriptor* d) {
    static constexpr u8 WPA_OUI[3] = {0x00, 0x50, 0xf2}, RSN_OUI[3] = {0x00, 0x0f, 0xac};
    if (!d || !mwifiex_get_cfp(priv, static_cast<u8>(d->bss_band), static_cast<u16>(d->channel), 0)) return -1;
    if (priv->bss_mode != NL80211_IFTYPE_STATION && priv->bss_mode != NL80211_IFTYPE_ADHOC) return 0;
    // Cleared before the early returns for roaming and WPS, so both of them leave 11n allowed.
    d->disable_11n = 0;
    if (priv->media_connected && priv->bss_mode == NL80211_IFTYPE_STATION && d->bss_mode == NL80211_IFTYPE_STATION)
        return 0;  // roaming
    if (priv->wps_session) return 0;  // WPS finds out the security itself
    // Refusal is the starting point, and just the combinations matched below change it. A case
    // that falls through, such as a BSS of another mode, is turned down with -1.
    int ret = -1;
    const bool wpa = d->bcn_wpa_ie && d->bcn_wpa_ie[0] == 221, rsn = d->bcn_rsn_ie && d->bcn_rsn_ie[0] == 48;
    const bool wep = priv->sec_wep_enabled, wpa_on = priv->sec_wpa_enabled, wpa2_on = priv->sec_wpa2_enabled;
    const bool off = !wep && !wpa_on && !wpa2_on;
    // The order of the tests counts. A channel switch announcement rules a network out whatever
    // its security is, and a WAPI match is accepted before the BSS mode is compared.
    if (d->chan_sw_ie_present) {
        pr_err("mwifiex: Don't connect to AP with WLAN_EID_CHANNEL_SWITCH\n");
    } else if (priv->sec_wapi_enabled && d->bcn_wapi_ie && d->bcn_wapi_ie[0] == 68) {
        ret = 0;
    } else if (d->bss_mode != priv->bss_mode) {
    } else if (off && !wpa && !rsn && !priv->sec_encryption_mode && !d->privacy) {
        ret = 0;
    } else if (wep && !wpa_on && !wpa2_on && d->privacy) {
        // 802.11 does not allow WEP at HT rates, so the link is accepted with 11n turned off.
        d->disable_11n = 1;
        ret = 0;
    } else if (!wep && wpa_on && !wpa2_on && wpa) {
        // 12 is where the pairwise count stands in a WPA element: 2 bytes of header, 4 of OUI and
        // type, 2 of version and 4 of group suite. An RSN element has no OUI and type in front,
        // which makes it 8 in the next case.
        ret = check_pairwise(priv, d, d->bcn_wpa_ie, 12, WPA_OUI);
    } else if (!wep && !wpa_on && wpa2_on && rsn) {
        ret = check_pairwise(priv, d, d->bcn_rsn_ie, 8, RSN_OUI);
    } else if (off && !wpa && !rsn && d->privacy) {
        ret = 0;  // ad-hoc AES, or dynamic WEP
    }
    if (ret) pr_err("mwifiex: Incompatible network settings\n");
    return ret;
}

// ---- Association ----

int mwifiex_cmd_802_11_associate(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, bss_descriptor* d) {
    mwifiex_adapter_state* adapter = priv->adapter;
    u8* b = cmd->params;
    // The descriptor is remembered, not copied. mwifiex_ret_802_11_associate reads it when the
    // firmware answers, so it has to stay valid until then.
    priv->attempted_bss_desc = d;
    memcpy(b, d->mac_address, 6);
    put_le16(b + 8, priv->listen_interval);
    put_le16(b + 10, d->beacon_period);
    b[12] = 0;
    // The fixed part takes 13 bytes: address, capabilities, listen interval, beacon period and one
    // zero byte. The capabilities at offset 6 are filled in last.
    u8* p = b + 13;
    p = put_tlv(p, TLV_TYPE_SSID, d->ssid.ssid, d->ssid.ssid_len);
    u8 ch = static_cast<u8>(d->channel);
    p = put_tlv(p, TLV_TYPE_PHY_DS, &ch, 1);
    static constexpr u8 zero6[6] = {};
    p = put_tlv(p, TLV_TYPE_CF, zero6, 6);
    // The common rates: those of our bands that the BSS offers, with its
    // basic bits.
    u8 ours[MWIFIEX_SUPPORTED_RATES];
    // Rates are compared without their top bit, which marks a basic rate, and the BSS's value is
    // the one kept: ours 0x02 against 0x82 gives 0x82. The result follows the order of our own
    // rates. A 0 ends the BSS's list.
    const int n_ours = static_cast<int>(mwifiex_get_active_data_rates(priv, ours));
    u8 common[MWIFIEX_SUPPORTED_RATES];
    int nc = 0;
    for (int i = 0; i < n_ours && nc < MWIFIEX_SUPPORTED_RATES; i++)
        for (int j = 0; j < MWIFIEX_SUPPORTED_RATES && d->supported_rates[j]; j++)
            if ((d->supported_rates[j] & 0x7f) == (ours[i] & 0x7f)) {
                common[nc++] = d->supported_rates[j];
                break;
            }
    // A fixed rate the network does not offer could never be sent at.
    bool fixed_ok = priv->is_data_rate_auto;
    for (int i = 0; i < nc && !fixed_ok; i++) fixed_ok = (common[i] & 0x7f) == (priv->data_rate & 0x7f);
    if (!fixed_ok)
        pr_err("mwifiex: previously set fixed data rate %#x is not compatible with the network\n", priv->data_rate);
    if (!nc || !fixed_ok) {
        pr_err("mwifiex: %s: cannot get common rates\n", "mwifiex_setup_rates_from_bssdesc");
        return -1;
    }
    // The zeroes behind the common rates end the list. mwifiex_ret_802_11_associate carries this
    // array over when it replaces the parameters, so it is here that the link's rates are settled.
    memset(priv->curr_bss_params.data_rates, 0, sizeof priv->curr_bss_params.data_rates);
    memcpy(priv->curr_bss_params.data_rates, common, nc);
    p = put_tlv(p, TLV_TYPE_RATES, common, static_cast<u16>(nc));
    u16 auth = priv->sec_wep_enabled ? static_cast<u16>(priv->sec_authentication_mode) : 0;
    p = put_tlv(p, TLV_TYPE_AUTH_TYPE, &auth, 2);
    // With 11n the HT TLVs carry the channel.
    const bool use_11n = (adapter->fw_cap_info & 0x0800) && !d->disable_11n && (adapter->config_bands & (BAND_GN | BAND_AN));
    if ((adapter->fw_cap_info & 0x2f00) && !(use_11n && d->bcn_ht_cap)) {
        u8 c[7] = {mwifiex_band_to_radio_type(static_cast<u8>(d->bss_band)), ch, 0, 0, 0, 0, 0};
        p = put_tlv(p, TLV_TYPE_CHANLIST, c, 7);
    }
    if (!priv->wps_session && mwifiex_cmd_append_wpa_ie(priv, &p)) return -1;
    if (use_11n) mwifiex_cmd_append_11n_tlv(priv, d, &p);
    if (use_11ac(adapter, d)) mwifiex_cmd_append_11ac_tlv(priv, d, &p);
    mwifiex_cmd_append_vsie_tlv(priv, MWIFIEX_VSIE_MASK_ASSOC, &p);
    mwifiex_wmm_process_association_req(priv, &p, d->wmm_ie, d->bcn_ht_cap != nullptr);
    // User space's elements: WAPI, WPS (once), the generic ones (once).
    if (priv->sec_wapi_enabled && priv->wapi_ie_len)
        p = put_tlv(p, TLV_TYPE_WAPI_IE, priv->wapi_ie, priv->wapi_ie_len);
    // The length is reset as soon as the element is in the command, so a later association does
    // not repeat it, even if this one is refused. The generic elements below are used up in the
    // same way.
    if (priv->wps_session && priv->wps_ie_len) {
        p = put_tlv(p, TLV_TYPE_MGMT_IE, priv->wps_ie, priv->wps_ie_len);
        priv->wps_ie_len = 0;
    }
    if (priv->gen_ie_buf_len) {
        p = put_tlv(p, TLV_TYPE_PASSTHROUGH, priv->gen_ie_buf, priv->gen_ie_buf_len);
        priv->gen_ie_buf_len = 0;
    }
    u8 tsf[16];
    memcpy(tsf, &d->fw_tsf, 8);
    memcpy(tsf + 8, &d->timestamp, 8);
    p = put_tlv(p, TLV_TYPE_TSFTIMESTAMP, tsf, 16);
    p = mwifiex_11h_process_join(priv, p, d);
    // p is measured from the start of the command, so the size includes the header.
    cmd->size = static_cast<u16>(p - reinterpret_cast<u8*>(cmd));
    u16 cap = d->cap_info_bitmap;
    // With band B alone configured, bit 10 is dropped on top of what CAPINFO_MASK removes: 0x0c31
    // then goes out as 0x0031.
    if (adapter->config_bands == BAND_B) cap &= ~0x0400;
    put_le16(b + 6, cap & CAPINFO_MASK);
    return 0;
}

// Handles the firmware's answer to an association. On success the attempted descriptor becomes the
// current BSS, and queues, statistics and carrier are set up for it. On failure nothing about the
// link changes.
int mwifiex_ret_802_11_associate(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp) {
    mwifiex_adapter_state* adapter = priv->adapter;
    int body = resp->size - FW_CMD_HEADER_LEN;
    if (body < 6) return -1;
    // The raw answer is kept for success and failure alike, cut to 500 bytes.
    priv->assoc_rsp_size = body > 500 ? 500 : body;
    memcpy(priv->assoc_rsp_buf, resp->params, priv->assoc_rsp_size);
    u16 cap = get_le16(resp->params), status = get_le16(resp->params + 2), aid = get_le16(resp->params + 4);
    if (status) {
        pr_err("mwifiex: ASSOC_RESP: failed, status code=%d err=%#x a_id=%#x\n", status, cap, aid);
        // When the capability field reads 0xfffc the status is translated: 2 becomes 16 and the
        // rest become 1. In other failures the status is returned as received. A caller waiting on
        // the command sees -1 through cmd_wait_q_status in either case.
        int ret = cap == 0xfffc ? (status == 2 ? 16 : 1) : status;
        adapter->num_cmd_assoc_fail++;
        if (adapter->curr_cmd && adapter->curr_cmd->wait_q_enabled) adapter->cmd_wait_q_status = -1;
        return ret;
    }
    priv->media_connected = true;
    adapter->num_cmd_assoc_ok++;
    adapter->ps_state = PS_STATE_AWAKE;
    adapter->pps_uapsd_mode = false;
    adapter->tx_lock_flag = false;
    bss_descriptor* d = priv->attempted_bss_desc;
    u8 rates[MWIFIEX_SUPPORTED_RATES];
    // The descriptor holds the rates the BSS offers, so the common rates worked out for the
    // command are saved across the assignment.
    memcpy(rates, priv->curr_bss_params.data_rates, sizeof rates);
    priv->curr_bss_params = *d;
    memcpy(priv->curr_bss_params.data_rates, rates, sizeof rates);
    // Must follow the assignment: it redirects the element pointers just copied from the attempted
    // descriptor, and wmm_ie and the rest are read from the result below.
    mwifiex_save_curr_bcn(priv);
    priv->curr_channel = static_cast<u16>(d->channel);
    priv->curr_band = static_cast<u8>(d->bss_band);
    // WMM only where configuration asks for it or 11n needs it.
    priv->wmm_enabled = (priv->wmm_required || d->bcn_ht_cap) && priv->curr_bss_params.wmm_ie[0] == 221;
    mwifiex_wmm_setup_queue_priorities(priv, priv->wmm_enabled ? priv->curr_bss_params.wmm_ie : nullptr);
    mwifiex_wmm_setup_ac_downgrade(priv);
    clear_link_stats(priv);
    // Data for the network waits in the access point's queues.
    mwifiex_ralist_add(priv, priv->curr_bss_params.mac_address);
    if (priv->sec_wpa_enabled || priv->sec_wpa2_enabled) {
        // Until the group key is in place, mwifiex_cmd_802_11_key_material marks keys as default.
        // scan_block meanwhile makes new scans fail with -EBUSY and stops a running one at its
        // next response.
        priv->wpa_is_gtk_set = false;
        priv->scan_block = true;
    }
    if (priv->netdev) {
        if (!netif_carrier_ok(priv->netdev)) netif_carrier_on(priv->netdev);
        mwifiex_wake_up_net_dev_queue(priv->netdev, priv->adapter);
    }
    if (adapter->curr_cmd && adapter->curr_cmd->wait_q_enabled) adapter->cmd_wait_q_status = 0;
    return 0;
}

// The current BSS's beacon becomes the interface's copy, its element
// references moved to the same places in the copy (none when no copy
// could be made): the scan entry it came from may go at any time. A copy
// of the same size is written over in place.
void mwifiex_save_curr_bcn(mwifiex_bss_priv* priv) {
    bss_descriptor* d = &priv->curr_bss_params;
    const u8* from = d->beacon_buf;
    const u32 size = d->beacon_buf_size;
    // Nothing to do without a beacon, or when the parameters already use the interface's copy;
    // going on in the second case could free the very buffer about to be copied.
    if (!from || from == priv->curr_bcn_buf) return;
    if (!priv->curr_bcn_buf || priv->curr_bcn_size != size) {
        kfree(priv->curr_bcn_buf);
        priv->curr_bcn_buf = static_cast<u8*>(kmalloc(size, GFP_ATOMIC));
        // The recorded size always matches the buffer that exists, so after a failed allocation
        // the next call tries again.
        priv->curr_bcn_size = priv->curr_bcn_buf ? size : 0;
    }
    u8* to = priv->curr_bcn_buf;
    d->beacon_buf = to;
    if (!to) {
        d->beacon_buf_size = 0;
        mwifiex_drop_ie_refs(d);
        return;
    }
    memcpy(to, from, size);
    const u8** refs[] = {&d->bcn_wpa_ie,     &d->bcn_rsn_ie,  &d->bcn_wapi_ie,    &d->bcn_ht_cap, &d->bcn_ht_oper,
                         &d->bcn_bss_co_2040, &d->bcn_ext_cap, &d->bcn_vht_cap, &d->bcn_vht_oper, &d->oper_mode};
    // A pointer keeps its distance from the start of the beacon: one at from + 40 becomes to + 40.
    // One that does not point into the source becomes null. The source buffer is not freed here
    // and stays with its owner.
    for (const u8** r : refs) *r = *r && *r >= from && *r < from + size ? to + (*r - from) : nullptr;
}

// The parameters' beacon pointer and element references lead into the buffer being freed, so they
// are cleared along with it. A second call finds null and does no harm.
void mwifiex_free_curr_bcn(mwifiex_bss_priv* priv) {
    kfree(priv->curr_bcn_buf);
    priv->curr_bcn_buf = nullptr;
    priv->curr_bcn_size = 0;
    priv->curr_bss_params.beacon_buf = nullptr;
    priv->curr_bss_params.beacon_buf_size = 0;
    mwifiex_drop_ie_refs(&priv->curr_bss_params);
}

// The block-ack parameters of 11ac where the firmware, the bands and the
// network (when one is given) allow it, else those of 11n.
void mwifiex_choose_ba_params(mwifiex_bss_priv* priv, const bss_descriptor* d) {
    const mwifiex_adapter_state* adapter = priv->adapter;
    const bool ac = d ? use_11ac(adapter, d) : (adapter->fw_cap_info & 0x2000) && (adapter->config_bands & BAND_AAC);
    if (ac)
        mwifiex_set_11ac_ba_params(priv);
    else
        mwifiex_set_ba_params(priv);
}

// Starts joining a BSS as a station; an interface with bit 0 of its role set, or a BSS of another
// mode, gets -1. The old association response is dropped first, so that a failed attempt does not
// leave an earlier answer to be read as its own.
int mwifiex_associate(mwifiex_bss_priv* priv, bss_descriptor* d) {
    if ((priv->bss_role & 1) || d->bss_mode != NL80211_IFTYPE_STATION) return -1;
    mwifiex_choose_ba_params(priv, d);
    priv->assoc_rsp_size = 0;
    // The firmware's 802.11h extensions follow the network's spectrum
    // management; switched here, before the join's command is built.
    if (mwifiex_11h_activate(priv, d->sensed_11h)) return -1;
    // Recorded only after the switch has succeeded, so the flag does not claim a state that was
    // refused.
    priv->is_11h_active = d->sensed_11h;
    return mwifiex_send_cmd(priv, FWCMD_ASSOCIATE, FWACT_SET, 0, d, true);
}

// Takes the interface back to its unconnected state. The first check makes repeated calls
// harmless, so one lost link is reported to the wireless core once. WPA, WPA2 and WAPI settings
// are forgotten; the WEP keys and switch are left as they are.
void mwifiex_reset_connect_state(mwifiex_bss_priv* priv, u16 reason) {
    if (!priv->media_connected) return;
    priv->media_connected = false;
    priv->scan_block = false;
    priv->bss_11n = false;
    mwifiex_disable_all_tdls_links(priv);
    mwifiex_clean_auto_tdls(priv);
    mwifiex_clean_txrx(priv);
    clear_link_stats(priv);
    priv->sec_wpa_enabled = priv->sec_wpa2_enabled = priv->sec_wapi_enabled = false;
    priv->wpa_ie_len = priv->wapi_ie_len = 0;
    priv->sec_encryption_mode = 0;
    priv->is_data_rate_auto = true;
    priv->data_rate = 0;
    mwifiex_hist_data_reset(priv);
    // The address and SSID of the network have to be saved before the parameters are zeroed below.
    memcpy(priv->prev_bssid, priv->curr_bss_params.mac_address, 6);
    priv->prev_ssid = priv->curr_bss_params.ssid;
    mwifiex_free_curr_bcn(priv);
    memset(&priv->curr_bss_params, 0, sizeof priv->curr_bss_params);
    if (priv->bss_mode == NL80211_IFTYPE_ADHOC) priv->adhoc_state = ADHOC_IDLE;
    mwifiex_adapter_state* adapter = priv->adapter;
    adapter->tx_lock_flag = false;
    adapter->pps_uapsd_mode = false;
    // While a command hangs on a firmware that stopped answering, the
    // wireless core and the carrier are left to the dump and card reset
    // that follow the time-out.
    if (adapter->is_cmd_timedout && adapter->curr_cmd) return;
    if (priv->netdev) {
        // Only a station's link is the wireless core's to hear of ending.
        if (priv->bss_mode == NL80211_IFTYPE_STATION || priv->bss_mode == NL80211_IFTYPE_P2P_CLIENT)
            cfg80211_disconnected(priv->netdev, reason, nullptr, 0, GFP_KERNEL);
        mwifiex_stop_net_dev_queue(priv->netdev, priv->adapter);
        if (netif_carrier_ok(priv->netdev)) netif_carrier_off(priv->netdev);
    }
}

// Ends the link in the way the interface's mode calls for: stopping the ad-hoc network, stopping
// the micro-AP's BSS, or sending a deauthentication as a station. Without a connection, or in
// another mode, it returns 0 and sends nothing.
int mwifiex_deauthenticate(mwifiex_bss_priv* priv, const u8* mac) {
    if (!priv->media_connected) return 0;
    if (priv->bss_mode == NL80211_IFTYPE_ADHOC) return mwifiex_send_cmd(priv, FWCMD_AD_HOC_STOP, FWACT_SET, 0, nullptr, true);
    if (priv->bss_mode == NL80211_IFTYPE_AP) return mwifiex_send_cmd(priv, FWCMD_UAP_BSS_STOP, FWACT_SET, 0, nullptr, true);
    if (priv->bss_mode != NL80211_IFTYPE_STATION && priv->bss_mode != NL80211_IFTYPE_P2P_CLIENT) return 0;
    u8 peer[6];
    static constexpr u8 zero[6] = {};
    // A null or all-zero address stands for the access point the interface is joined to;
    // mwifiex_deauthenticate_all relies on this.
    memcpy(peer, mac && memcmp(mac, zero, 6) ? mac : priv->curr_bss_params.mac_address, 6);
    int ret = mwifiex_send_cmd(priv, FWCMD_DEAUTHENTICATE, FWACT_SET, 0, peer, true);
    // If the command fails, the wireless core is told of the end from here, so that it does not go
    // on taking the link as up.
    if (ret && priv->netdev) cfg80211_disconnected(priv->netdev, 0, nullptr, 0, GFP_KERNEL);
    return ret;
}

void mwifiex_deauthenticate_all(mwifiex_adapter_state* adapter) {
    for (int i = 0; i < adapter->priv_num; i++)
        if (adapter->priv[i]) mwifiex_deauthenticate(adapter->priv[i], nullptr);
}

// ---- Keys ----

namespace {

// The older key format (firmware without key API 2): TLV 0x0100 {key
// type, key information, key length, key}; WEP keys all at once from the
// interface, each with its index and default flag.
int key_material_v1(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, u16 action, u32 oid,
                    const mwifiex_ds_encrypt_key* enc) {
    constexpr u16 TLV_TYPE_KEY_MATERIAL = 0x0100, TLV_TYPE_STA_MAC_ADDR = 0x0120;
    u8* b = cmd->params;
    put_le16(b, action);
    // Covers the action alone. It is already the right size for a GET, and for a SET when no WEP
    // key is stored.
    cmd->size = FW_CMD_HEADER_LEN + 2;
    if (action == FWACT_GET) return 0;
    u8* p = b + 2;
    if (!enc) {
        for (u32 i = 0; i < 4; i++) {
            const mwifiex_wep_key& w = priv->wep_key[i];
            if (!w.key_length) continue;
            if (w.key_length != 5 && w.key_length != 13) {
                pr_err("mwifiex: key%d Length = %d is incorrect\n", i + 1, w.key_length);
                return -1;
            }
            u8* v = p + 4;
            put_le16(p, TLV_TYPE_KEY_MATERIAL);
            // The body has 8 bytes ahead of the key, so a 5-byte key gives a length of 13 and
            // takes 17 bytes in the command. The size is brought up to date after each key, and
            // empty slots take no room.
            put_le16(p + 2, static_cast<u16>(w.key_length + 8));
            put_le16(v, 0);       // WEP
            put_le16(v + 2, 0x0007);
            put_le16(v + 4, static_cast<u16>(w.key_length));
            v[6] = static_cast<u8>(i);
            v[7] = i == priv->wep_key_curr_index;
            memcpy(v + 8, w.key_material, w.key_length);
            p = v + 8 + w.key_length;
            cmd->size = static_cast<u16>(p - reinterpret_cast<u8*>(cmd));
        }
        return 0;
    }
    const bool unicast = enc->key_index & MWIFIEX_KEY_INDEX_UNICAST;
    u16 type, info = oid == 1 ? 0x0004 : 0, len = static_cast<u16>(enc->key_len);
    u8* v = p + 4;
    // Must be tested before the plain 16-byte case, which would otherwise take an integrity group
    // key for an AES one. Here 8 bytes of packet number precede the key, which makes the key field
    // 24 bytes and the TLV length 30.
    if (enc->key_len == 16 && enc->is_igtk_key) {
        type = 4;
        info |= 0x0400;
        memcpy(v + 6, enc->pn, 8);
        memcpy(v + 14, enc->key_material, 16);
        len = 24;
    } else if (enc->key_len == 16) {
        type = 2;
        info |= unicast ? 0x0002 : 0x0001;
        memcpy(v + 6, enc->key_material, 16);
    } else if (enc->key_len == 32) {
        type = 1;
        info = unicast ? 0x0006 : 0x0005;
        memcpy(v + 6, enc->key_material, 32);
    } else {
        cmd->size = 0;  // no format: the engine refuses to send it
        return 0;
    }
    put_le16(p, TLV_TYPE_KEY_MATERIAL);
    put_le16(p + 2, static_cast<u16>(len + 6));
    put_le16(v, type);
    put_le16(v + 2, info);
    put_le16(v + 4, len);
    p = v + 6 + len;
    // In the micro-AP role the key is followed by a 10-byte TLV with the station address it
    // belongs to.
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP) {
        put_le16(p, TLV_TYPE_STA_MAC_ADDR);
        put_le16(p + 2, 6);
        memcpy(p + 4, enc->mac_addr, 6);
        p += 10;
    }
    cmd->size = static_cast<u16>(p - reinterpret_cast<u8*>(cmd));
    return 0;
}

}  // namespace

// Builds the key command for the newer format and hands other firmware to key_material_v1. The
// TLV's body starts at v: address, index, type and a 16-bit information field at offset 8, then a
// layout that depends on the key. The sizes are 14 more than the TLV length, for the command
// header, the action and the TLV's own header.
int mwifiex_cmd_802_11_key_material(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, u16 action, u32 oid,
                                    mwifiex_ds_encrypt_key* enc) {
    if (priv->adapter->key_api_major_ver != 2) return key_material_v1(priv, cmd, action, oid, enc);
    enum : u16 { KEY_GROUP = 0x0001, KEY_PAIRWISE = 0x0002, KEY_ENABLED = 0x0004, KEY_DEFAULT = 0x0008,
                 KEY_TX = 0x0010, KEY_RX = 0x0020, KEY_IGTK = 0x0400 };
    enum : u8 { KEY_TYPE_WEP = 0, KEY_TYPE_TKIP = 1, KEY_TYPE_AES = 2, KEY_TYPE_AES_CMAC = 4 };
    static constexpr u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    u8* b = cmd->params;
    put_le16(b, action);
    u8* t = b + 2;
    put_le16(t, TLV_TYPE_KEY_PARAM_V2);
    u8* v = t + 4;
    // This format needs a key record. Only the older one accepts null, meaning the interface's
    // stored WEP keys.
    if (!enc) return -1;
    memcpy(v, enc->mac_addr, 6);
    v[6] = static_cast<u8>(enc->key_index & 0x0f);
    const bool unicast = enc->key_index & MWIFIEX_KEY_INDEX_UNICAST;
    if (action == FWACT_GET) {
        put_le16(v + 8, static_cast<u16>((unicast ? KEY_PAIRWISE : KEY_GROUP) | (enc->is_igtk_key ? KEY_IGTK : 0)));
        put_le16(t + 2, 10);
        cmd->size = 24;
        return 0;
    }
    if (enc->key_disable) {
        // Replaces the action written at the start. A removal names both group and pairwise, and
        // carries no key.
        put_le16(b, FWACT_REMOVE);
        put_le16(v + 8, KEY_GROUP | KEY_PAIRWISE);
        put_le16(t + 2, 10);
        cmd->size = 24;
        return 0;
    }
    // The key field of each format is fixed: a longer key is refused
    // rather than copied over what follows it.
    if (enc->key_len > sizeof enc->key_material) {
        pr_err("mwifiex: key length too long\n");
        return -1;
    }
    const bool bcast = !memcmp(enc->mac_addr, broadcast, 6);
    // Up to 13 bytes is a WEP key. Its TLV length is 25 whatever the key's size: 12 bytes of
    // fields and room for the longest key, with the real length at offset 10.
    if (enc->key_len <= 13) {
        u16 info;
        if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP || enc->is_current_wep_key)
            info = KEY_GROUP | KEY_PAIRWISE | KEY_ENABLED;
        else if ((enc->key_index & 0x0f) == priv->wep_key_curr_index)
            info = KEY_GROUP | KEY_PAIRWISE | KEY_ENABLED | KEY_DEFAULT;
        else
            info = bcast ? KEY_GROUP | KEY_ENABLED : KEY_PAIRWISE | KEY_ENABLED | KEY_DEFAULT;
        v[7] = KEY_TYPE_WEP;
        put_le16(v + 8, info);
        put_le16(v + 10, static_cast<u16>(enc->key_len));
        memcpy(v + 12, enc->key_material, enc->key_len);
        put_le16(t + 2, 25);
        cmd->size = 39;
        return 0;
    }
    // A group key is only for receiving, a pairwise key for both directions. With no default bit
    // added that gives 0x0025 and 0x0036.
    u16 info = bcast ? KEY_ENABLED | KEY_GROUP | KEY_RX : KEY_ENABLED | KEY_PAIRWISE | KEY_TX | KEY_RX;
    if (priv->bss_mode == NL80211_IFTYPE_ADHOC) {
        info |= KEY_DEFAULT;
        if (!priv->sec_wpa2_enabled && !bcast) info |= KEY_PAIRWISE;
    } else if (!priv->wpa_is_gtk_set) {
        info |= KEY_DEFAULT;
    }
    u16 tlv_len;
    if (enc->key_len == 16 && enc->is_igtk_key) {
        v[7] = KEY_TYPE_AES_CMAC;
        // An integrity key is not marked as a group key: 0x0025 becomes 0x0424.
        info = static_cast<u16>((info & ~KEY_GROUP) | KEY_IGTK);
        // 20 bytes of fields and a 16-byte key; the 32-byte key below makes it 52.
        tlv_len = 36;
    } else if (enc->key_len == 16) {
        v[7] = KEY_TYPE_AES;
        tlv_len = 36;
    } else if (enc->key_len == 32) {
        v[7] = KEY_TYPE_TKIP;
        tlv_len = 52;
    } else {
        return 0;  // no format: size 0, which the engine refuses to send
    }
    put_le16(v + 8, info);
    // The sequence counter has 8 bytes between the information field and the key length, so a
    // longer one is cut to fit.
    if (enc->is_rx_seq_valid) memcpy(v + 10, enc->pn, enc->pn_len < 8 ? enc->pn_len : 8);
    put_le16(v + 18, static_cast<u16>(enc->key_len));
    memcpy(v + 20, enc->key_material, enc->key_len);
    put_le16(t + 2, tlv_len);
    cmd->size = static_cast<u16>(14 + tlv_len);
    return 0;
}

// Installs, selects or removes a key. The length splits the work: more than 13 bytes goes straight
// to the firmware, while shorter keys are WEP and are kept in the interface's four slots. A length
// of 0 without `disable` selects a WEP key stored earlier.
int mwifiex_set_encode(mwifiex_bss_priv* priv, key_params* kp, const u8* key, int key_len, u8 key_index,
                       const u8* mac_addr, int disable) {
    mwifiex_ds_encrypt_key enc = {};
    enc.key_len = static_cast<u32>(key_len);
    enc.key_index = key_index;
    enc.is_igtk_key = kp && kp->cipher == WLAN_CIPHER_SUITE_AES_CMAC;
    if (!disable) {
        if (key_len > static_cast<int>(sizeof enc.key_material)) {
            pr_err("mwifiex: key length too long\n");
            return -1;
        }
        if (key_len) memcpy(enc.key_material, key, key_len);
        else enc.is_current_wep_key = 1;
        if (mac_addr) memcpy(enc.mac_addr, mac_addr, 6);
        if (kp && kp->seq && kp->seq_len) {
            // Up to 16 bytes are stored, of which the command builders use the first 8.
            int n = kp->seq_len > 16 ? 16 : kp->seq_len;
            memcpy(enc.pn, kp->seq, n);
            enc.pn_len = static_cast<u8>(n);
            enc.is_rx_seq_valid = 1;
        }
    } else {
        // A micro-AP's keys go with its stations and its BSS.
        if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP) return 0;
        enc.key_disable = 1;
        if (mac_addr) memcpy(enc.mac_addr, mac_addr, 6);
    }
    // The length decides here even for a removal, so a caller removing such a key has to pass its
    // length; with 0 the call would be handled as WEP.
    if (key_len > 13) {
        // No address means a key for everybody, and the broadcast address is how
        // mwifiex_cmd_802_11_key_material recognises a group key.
        if (!mac_addr) memset(enc.mac_addr, 0xff, 6);
        if (priv->bss_mode == NL80211_IFTYPE_ADHOC) {
            // An ad-hoc peer's key serves both ways: installed as the
            // pairwise key first, then as the group key.
            enc.key_index = MWIFIEX_KEY_INDEX_UNICAST;
            ignore_result(mwifiex_send_cmd(priv, FWCMD_KEY_MATERIAL, FWACT_SET, 1, &enc, false));
            enc.key_index = ~MWIFIEX_KEY_INDEX_UNICAST;
        }
        // Index 0 is replaced by the unicast flag, from which the older format picks the pairwise
        // bits.
        if (!enc.key_index) enc.key_index = MWIFIEX_KEY_INDEX_UNICAST;
        return mwifiex_send_cmd(priv, FWCMD_KEY_MATERIAL, FWACT_SET, 1, &enc, true);
    }
    // WEP: the keys stay in the interface; the filter tells the firmware.
    if (priv->wep_key_curr_index >= 4) priv->wep_key_curr_index = 0;
    if (disable) {
        priv->sec_wep_enabled = false;
    } else if (!key_len) {
        if (key_index >= 4 || !priv->wep_key[key_index].key_length) {
            pr_err("mwifiex: key not set, so cannot enable it\n");
            return -1;
        }
        // The newer format sends this record, so the stored key is copied into it; the request
        // itself brought only an index.
        enc.key_len = priv->wep_key[key_index].key_length;
        memcpy(enc.key_material, priv->wep_key[key_index].key_material, enc.key_len);
        priv->wep_key_curr_index = key_index;
        priv->sec_wep_enabled = true;
    } else {
        // Storing a key turns WEP on but leaves the current index alone; selecting a key is the
        // separate case above.
        if (key_index >= 4) return -EINVAL;
        mwifiex_wep_key& w = priv->wep_key[key_index];
        memset(&w, 0, sizeof w);
        w.key_index = key_index;
        w.key_length = static_cast<u32>(key_len);
        memcpy(w.key_material, key, key_len);
        priv->sec_wep_enabled = true;
    }
    // A removed key is told to the firmware only when it was the one in
    // use; the others live in the interface alone.
    bool tell = !disable;
    // With key 0 in use, removing key 2 clears its slot while key 0 keeps its length, so nothing
    // is sent. Removing key 0 empties the current slot and the firmware is told.
    if (disable && priv->wep_key[priv->wep_key_curr_index].key_length) {
        if (key_index < 4) memset(&priv->wep_key[key_index], 0, sizeof priv->wep_key[key_index]);
        tell = !priv->wep_key[priv->wep_key_curr_index].key_length;
    }
    if (tell) {
        // The older format sends the interface's stored keys instead.
        mwifiex_ds_encrypt_key* rec = priv->adapter->key_api_major_ver == 2 ? &enc : nullptr;
        int ret = mwifiex_send_cmd(priv, FWCMD_KEY_MATERIAL, FWACT_SET, 0, rec, false);
        if (ret) return ret;
    }
    // Bit 0x0008 of the packet filter follows sec_wep_enabled. The filter is sent after the key
    // command, so a key that could not be sent stops the call before WEP is switched on in the
    // firmware.
    if (priv->sec_wep_enabled)
        priv->curr_pkt_filter |= 0x0008;
    else
        priv->curr_pkt_filter &= ~0x0008;
    return mwifiex_send_cmd(priv, FWCMD_MAC_CONTROL, FWACT_SET, 0, &priv->curr_pkt_filter, true);
}
