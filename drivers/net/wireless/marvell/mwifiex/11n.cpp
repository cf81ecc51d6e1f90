// 11n block-ack agreements: transmit streams opened with the firmware once
// a TID has carried enough packets towards the AP (a victim of lower
// priority given up when the firmware's stream limit is reached), the
// firmware's answers, the peer's requests answered with a receive
// reordering window, teardowns and time-outs; and the receive path's
// choice between a window and direct delivery.
#include "11n_rxreorder.h"
#include "main.h"

#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/moduleparam.h>
#include <ulvek/timekeeping.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr u8 TOS_TO_TID_INV[MWIFIEX_MAX_TID] = {2, 0, 1, 3, 4, 5, 6, 7};
constexpr int MWIFIEX_MAX_TX_BASTREAM_SUPPORTED = 2;
constexpr u8 BA_RESULT_TIMEOUT = 2;
constexpr u16 DELBA_INITIATOR = 1u << 11;
constexpr u16 REASON_CODE_TIMEOUT = 39;
enum { TYPE_DELBA_SENT = 1, TYPE_DELBA_RECEIVE = 2 };

constexpr u16 STATUS_REQUEST_DECLINED = 37;
// Receive windows an interface keeps open: each holds up to its window's
// frames.
constexpr int MWIFIEX_MAX_RX_BA_STREAMS = 16;

// A receive agreement is only for a peer whose frames the interface
// takes (a station's access point or direct-link peer, a micro-AP's
// associated station), and only while windows are left; a window open for
// the pair already is renewed.
bool rx_ba_allowed(mwifiex_bss_priv* priv, const u8* ta, int tid) {
    if (mwifiex_11n_get_rx_reorder_tbl(priv, tid, ta)) return true;
    bool known;
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP) {
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        known = mwifiex_get_sta_entry(priv, ta) != nullptr;
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    } else {
        u8 link = mwifiex_get_tdls_link_status(priv, ta);
        known = ether_addr_equal(ta, priv->curr_bss_params.mac_address) || link == TDLS_LINK_ACTIVE ||
                link == TDLS_LINK_SETTING_UP;
    }
    if (!known) return false;
    int open = 0;
    unsigned long flags;
    spin_lock_irqsave(&priv->rx_reorder_tbl_lock, flags);
    mwifiex_rx_reorder_tbl* t;
    list_for_each_entry(t, &priv->rx_reorder_tbl_ptr, list) open++;
    spin_unlock_irqrestore(&priv->rx_reorder_tbl_lock, flags);
    return open < MWIFIEX_MAX_RX_BA_STREAMS;
}

// The dialog token of the block-ack requests, shared by all interfaces:
// 1..255.
u8 dialog_tok;

u8 draw_threshold() { return static_cast<u8>(16 + (static_cast<u32>(ktime_get()) / 1000 % 16)); }

mwifiex_tx_ba_stream* mwifiex_get_ba_tbl(mwifiex_bss_priv* priv, int tid, const u8* ra) {
    unsigned long flags;
    spin_lock_irqsave(&priv->tx_ba_stream_tbl_lock, flags);
    mwifiex_tx_ba_stream* t;
    list_for_each_entry(t, &priv->tx_ba_stream_tbl_ptr, list) {
        if (t->tid == tid && !memcmp(t->ra, ra, 6)) {
            spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
            return t;
        }
    }
    spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
    return nullptr;
}

void mwifiex_create_ba_tbl(mwifiex_bss_priv* priv, const u8* ra, int tid, u32 status) {
    if (mwifiex_get_ba_tbl(priv, tid, ra)) return;
    auto* t = static_cast<mwifiex_tx_ba_stream*>(kzalloc(sizeof(mwifiex_tx_ba_stream), GFP_ATOMIC));
    if (!t) return;
    t->tid = tid;
    memcpy(t->ra, ra, 6);
    t->ba_status = status;
    unsigned long flags;
    spin_lock_irqsave(&priv->tx_ba_stream_tbl_lock, flags);
    list_add_tail(&t->list, &priv->tx_ba_stream_tbl_ptr);
    spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
}

void mwifiex_11n_delete_tx_ba_stream_tbl_entry(mwifiex_bss_priv* priv, mwifiex_tx_ba_stream* t) {
    unsigned long flags;
    spin_lock_irqsave(&priv->tx_ba_stream_tbl_lock, flags);
    list_del(&t->list);
    spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
    kfree(t);
}

int stream_count(mwifiex_adapter_state* adapter) {
    int n = 0;
    for (int i = 0; i < adapter->priv_num; i++) {
        mwifiex_bss_priv* p = adapter->priv[i];
        if (!p || !p->tx_ba_stream_tbl_ptr.next) continue;
        unsigned long flags;
        spin_lock_irqsave(&p->tx_ba_stream_tbl_lock, flags);
        mwifiex_tx_ba_stream* t;
        list_for_each_entry(t, &p->tx_ba_stream_tbl_ptr, list) n++;
        spin_unlock_irqrestore(&p->tx_ba_stream_tbl_lock, flags);
    }
    return n;
}

// Streams the firmware takes at once: two, or as many as a firmware of
// interface version 15 says in bits 18-21 of its 11n capabilities.
int stream_limit(const mwifiex_adapter_state* adapter) {
    const int n = (adapter->hw_dot_11n_dev_cap >> 18) & 0xf;
    return adapter->fw_api_ver == 15 && n ? n : MWIFIEX_MAX_TX_BASTREAM_SUPPORTED;
}

// The request's starting sequence number is left to the firmware.
int mwifiex_send_addba(mwifiex_bss_priv* priv, int tid, const u8* peer) {
    u8 req[14] = {};
    memcpy(req + 1, peer, 6);
    if (++dialog_tok == 0) dialog_tok = 1;
    req[7] = dialog_tok;
    u16 params = static_cast<u16>(priv->ba_params.tx_win << 6 | tid << 2 | 0x2);
    if (priv->ba_params.tx_amsdu && priv->amsdu_prio[tid] != BA_STREAM_NOT_ALLOWED) params |= 0x1;
    put_le16(req + 8, params);
    put_le16(req + 10, static_cast<u16>(priv->ba_params.timeout));
    return mwifiex_send_cmd(priv, FWCMD_11N_ADDBA_REQ, 0, 0, req, false);
}

int mwifiex_send_delba(mwifiex_bss_priv* priv, int tid, const u8* peer, bool initiator, u16 reason) {
    u8 req[12] = {};
    memcpy(req + 1, peer, 6);
    put_le16(req + 7, static_cast<u16>(tid << 12 | (initiator ? DELBA_INITIATOR : 0)));
    put_le16(req + 9, reason);
    return mwifiex_send_cmd(priv, FWCMD_11N_DELBA, FWACT_SET, 0, req, false);
}

// A DELBA's agreement: the receive window when the peer originated it
// (received with the initiator bit, or sent without), else our stream.
void mwifiex_del_ba_tbl(mwifiex_bss_priv* priv, int tid, const u8* peer, int kind, bool initiator) {
    if ((kind == TYPE_DELBA_RECEIVE && initiator) || (kind == TYPE_DELBA_SENT && !initiator)) {
        mwifiex_del_rx_reorder_entry(priv, mwifiex_11n_get_rx_reorder_tbl(priv, tid, peer));
        return;
    }
    if (mwifiex_tx_ba_stream* t = mwifiex_get_ba_tbl(priv, tid, peer)) mwifiex_11n_delete_tx_ba_stream_tbl_entry(priv, t);
}

mwifiex_tx_ba_stream* first_in_progress(mwifiex_bss_priv* priv) {
    unsigned long flags;
    spin_lock_irqsave(&priv->tx_ba_stream_tbl_lock, flags);
    mwifiex_tx_ba_stream* t;
    list_for_each_entry(t, &priv->tx_ba_stream_tbl_ptr, list) {
        if (t->ba_status == BA_SETUP_INPROGRESS) {
            spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
            return t;
        }
    }
    spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
    return nullptr;
}

}  // namespace

namespace {
// A-MSDUs need a transmit buffer past the card's 2 KiB (two full frames)
// and may be turned off for every interface.
bool disable_tx_amsdu = false;
module_param_prefixed(mwifiex, disable_tx_amsdu, disable_tx_amsdu, bool, 0644);

u8 amsdu_prio_of(const mwifiex_bss_priv* priv, int tid) {
    return !disable_tx_amsdu && priv->adapter->tx_buf_size > 2048 ? TOS_TO_TID_INV[tid] : BA_STREAM_NOT_ALLOWED;
}
}  // namespace

void mwifiex_11n_set_amsdu_prio(mwifiex_adapter_state* adapter) {
    for (mwifiex_bss_priv* priv : adapter->priv)
        if (priv)
            for (int i = 0; i < MWIFIEX_MAX_TID; i++) priv->amsdu_prio[i] = amsdu_prio_of(priv, i);
}

void mwifiex_set_ba_params(mwifiex_bss_priv* priv) {
    bool uap = priv->bss_role == MWIFIEX_BSS_ROLE_UAP;
    priv->ba_params.tx_win = uap ? 32 : 64;
    priv->ba_params.rx_win = uap ? 16 : 64;
    priv->ba_params.timeout = 0xffff;
    priv->ba_params.tx_amsdu = priv->ba_params.rx_amsdu = 1;
}

// An 11ac link takes the full 64-frame windows in both directions.
void mwifiex_set_11ac_ba_params(mwifiex_bss_priv* priv) {
    priv->ba_params.tx_win = priv->ba_params.rx_win = 64;
    priv->ba_params.timeout = 0xffff;
}

void mwifiex_11n_init(mwifiex_bss_priv* priv) {
    INIT_LIST_HEAD(&priv->tx_ba_stream_tbl_ptr);
    spin_lock_init(&priv->tx_ba_stream_tbl_lock);
    mwifiex_set_ba_params(priv);
    for (int i = 0; i < MWIFIEX_MAX_TID; i++) {
        priv->ampdu_user_prio[i] = priv->ampdu_ap_prio[i] = TOS_TO_TID_INV[i];
        priv->amsdu_prio[i] = amsdu_prio_of(priv, i);
        priv->ba_pkt_count[i] = 0;
        priv->ba_packet_thr[i] = draw_threshold();
    }
}

void mwifiex_del_tx_ba_stream_tbl_by_ra(mwifiex_bss_priv* priv, const u8* ra) {
    if (!priv->tx_ba_stream_tbl_ptr.next) return;
    unsigned long flags;
    spin_lock_irqsave(&priv->tx_ba_stream_tbl_lock, flags);
    mwifiex_tx_ba_stream *t, *n;
    list_for_each_entry_safe(t, n, &priv->tx_ba_stream_tbl_ptr, list) {
        if (memcmp(t->ra, ra, 6)) continue;
        list_del(&t->list);
        kfree(t);
    }
    spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
}

void mwifiex_11n_delete_all_tx_ba_stream_tbl(mwifiex_bss_priv* priv) {
    if (!priv->tx_ba_stream_tbl_ptr.next) return;
    mwifiex_free_list<mwifiex_tx_ba_stream>(&priv->tx_ba_stream_tbl_ptr, &priv->tx_ba_stream_tbl_lock);
    for (int i = 0; i < MWIFIEX_MAX_TID; i++) {
        priv->ampdu_ap_prio[i] = priv->ampdu_user_prio[i];
        priv->ba_pkt_count[i] = 0;
        priv->ba_packet_thr[i] = draw_threshold();
    }
}

// Counts a packet towards the AP against its TID's threshold; past it, a
// stream is asked for, or room made by giving up the stream of the
// lowest priority below this TID's.
int mwifiex_tx_ba_status(mwifiex_bss_priv* priv, int tid, const u8* ra) {
    const mwifiex_tx_ba_stream* t = mwifiex_get_ba_tbl(priv, tid, ra);
    if (!t || !t->ba_status) return 0;
    return t->ba_status == BA_SETUP_COMPLETE && t->amsdu ? 1 : -1;
}

namespace {

// Whether a stream towards RA may carry TID: a micro-AP's station or a
// direct-link peer by its own per-TID priority, the station's AP by the
// interface's.
bool ampdu_allowed(mwifiex_bss_priv* priv, const u8* ra, int tid, bool peer) {
    if (!peer) return priv->ampdu_ap_prio[tid] != BA_STREAM_NOT_ALLOWED;
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    const mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, ra);
    const bool allowed = n && n->ampdu_sta[tid] != BA_STREAM_NOT_ALLOWED;
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    return allowed;
}

}  // namespace

void mwifiex_11n_tx_check(mwifiex_bss_priv* priv, skbuff* skb) {
    const bool uap = priv->bss_role == MWIFIEX_BSS_ROLE_UAP;
    if (!priv->media_connected || !(uap ? priv->ap_11n_enabled : priv->bss_role == MWIFIEX_BSS_ROLE_STA && priv->bss_11n))
        return;
    if (skb->len < MWIFIEX_TXPD_SIZE + ETH_HLEN) return;
    const u8* da = skb->data + get_le16(skb->data + 4);
    if (da[0] & 1) return;  // never towards the broadcast receiver
    int tid = skb->tx_priority & 7;
    // A micro-AP sends to each station directly, a station to a direct-link
    // peer too; everything else goes through the AP.
    const bool peer = uap || (skb->ctl_buf[MWIFIEX_CB_FLAGS] & MWIFIEX_BUF_FLAG_TDLS_PKT);
    const u8* ra = peer ? da : priv->curr_bss_params.mac_address;
    // No new stream while WPS runs: its frames go one by one.
    if (priv->wps_session || mwifiex_get_ba_tbl(priv, tid, ra) || !ampdu_allowed(priv, ra, tid, peer)) return;
    if (priv->ba_pkt_count[tid] < 0xffff) priv->ba_pkt_count[tid]++;
    if (priv->ba_pkt_count[tid] <= priv->ba_packet_thr[tid]) return;
    if (stream_count(priv->adapter) < stream_limit(priv->adapter)) {
        mwifiex_create_ba_tbl(priv, ra, tid, BA_SETUP_INPROGRESS);
        mwifiex_send_addba(priv, tid, ra);
        return;
    }
    u8 bound = priv->ampdu_user_prio[tid];
    int victim = -1;
    u8 victim_ra[6];
    unsigned long flags;
    spin_lock_irqsave(&priv->tx_ba_stream_tbl_lock, flags);
    mwifiex_tx_ba_stream* t;
    list_for_each_entry(t, &priv->tx_ba_stream_tbl_ptr, list) {
        if (priv->ampdu_user_prio[t->tid] < bound) {
            bound = priv->ampdu_user_prio[t->tid];
            victim = t->tid;
            memcpy(victim_ra, t->ra, 6);
        }
    }
    spin_unlock_irqrestore(&priv->tx_ba_stream_tbl_lock, flags);
    if (victim < 0) return;
    mwifiex_create_ba_tbl(priv, ra, tid, BA_SETUP_INPROGRESS);
    mwifiex_send_delba(priv, victim, victim_ra, true, 0);
}

// Our HT capabilities over a 26-byte element body (another's, or zeros):
// capability word, A-MPDU parameters and MCS set from the band of
// RADIO_TYPE; MCS 32 where we may use 40 MHz duplicates; our transmit
// beam-forming when the firmware has it.
int mwifiex_fill_cap_info(mwifiex_bss_priv* priv, u8 radio_type, u8* ht_cap) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const ieee80211_supported_band* sb = adapter->wiphy->bands[radio_type ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ];
    if (!sb) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("mwifiex: no band for radio type %d\n", radio_type);
        }
        pr_err("mwifiex: Invalid radio type!\n");
        return -EINVAL;
    }
    const ieee80211_sta_ht_cap& ht = sb->ht_cap;
    put_le16(ht_cap, ht.cap);
    ht_cap[2] = static_cast<u8>((ht.ampdu_density & 7) << 2 | (ht.ampdu_factor & 3));
    u8* mcs = ht_cap + 3;
    memcpy(mcs, ht.mcs, 16);
    if (priv->bss_mode == NL80211_IFTYPE_STATION || ((ht.cap & 0x0002) && adapter->sec_chan_offset)) mcs[4] |= 1;
    put_le16(ht_cap + 19, static_cast<u16>(get_le16(ht_cap + 19) & ~(1u << 11)));  // not an RD responder
    if (adapter->hw_dot_11n_dev_cap & (1u << 30)) put_le32(ht_cap + 21, 0x09E1E008);
    return 0;
}

// The 11n TLVs of an association or ad-hoc join with the network D: our
// capabilities completing its element, its operation (ad-hoc only) and
// channel with the secondary channel we may use, its 20/40 coexistence
// and extended capabilities. Bytes written.
int mwifiex_cmd_append_11n_tlv(mwifiex_bss_priv* priv, const bss_descriptor* d, u8** buffer) {
    constexpr u16 TLV_HT_CAP = 0x002d, TLV_HT_OPER = 0x003d, TLV_2040_COEX = 0x0048, TLV_EXT_CAP = 0x007f;
    if (!d || !buffer || !*buffer) return 0;
    const u8 radio = mwifiex_band_to_radio_type(static_cast<u8>(d->bss_band));
    const ieee80211_supported_band* sb = priv->adapter->wiphy->bands[radio ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ];
    const bool ht40 = sb && (sb->ht_cap.cap & 0x0002);
    u8* p = *buffer;
    if (d->bcn_ht_cap) {
        u8* v = mwifiex_put_tlv_hdr(p, TLV_HT_CAP, 26);
        memcpy(v, d->bcn_ht_cap, 26);
        if (!mwifiex_fill_cap_info(priv, radio, v)) p = v + 26;
    }
    if (d->bcn_ht_oper) {
        if (priv->bss_mode == NL80211_IFTYPE_ADHOC) {
            u8* v = mwifiex_put_tlv_hdr(p, TLV_HT_OPER, 22);
            memcpy(v, d->bcn_ht_oper, 22);
            if (!ht40) v[1] &= static_cast<u8>(~0x07);
            p = v + 22;
        }
        u8* v = mwifiex_put_tlv_hdr(p, TLV_TYPE_CHANLIST, 7);
        memset(v, 0, 7);
        v[0] = radio;
        const u8 params = d->bcn_ht_oper[1];
        if (ht40 && (params & 0x04)) v[0] = static_cast<u8>(v[0] | (params & 0x03) << 4);
        v[1] = d->bcn_ht_oper[0];
        p = v + 7;
    }
    if (d->bcn_bss_co_2040) {
        u8* v = mwifiex_put_tlv_hdr(p, TLV_2040_COEX, 1);
        v[0] = d->bcn_bss_co_2040[2];
        p = v + 1;
    }
    if (d->bcn_ext_cap) {
        const u8 len = d->bcn_ext_cap[1];
        u8* v = mwifiex_put_tlv_hdr(p, TLV_EXT_CAP, len);
        memcpy(v, d->bcn_ext_cap + 2, len);
        p = v + len;
        priv->hs2_enabled = len > 3 && (d->bcn_ext_cap[2 + 3] & 0x80);
    }
    const int n = static_cast<int>(p - *buffer);
    *buffer = p;
    return n;
}

int mwifiex_11n_prepare_cmd(mwifiex_bss_priv* priv, u16 cmd_no, void* data_buf, mwifiex_fw_cmd_header* cmd) {
    u8* b = cmd->params;
    const u8* in = static_cast<const u8*>(data_buf);
    switch (cmd_no) {
    case FWCMD_11N_ADDBA_REQ:
        memcpy(b, in, 14);
        cmd->size = FW_CMD_HEADER_LEN + 14;
        return 0;
    case FWCMD_11N_DELBA:
        memcpy(b, in, 12);
        cmd->size = FW_CMD_HEADER_LEN + 12;
        return 0;
    case FWCMD_11N_ADDBA_RSP: {
        // The peer's request (the event): result, peer, token, parameter
        // set, timeout, starting sequence number. Accepted with our
        // window; the window is opened at once.
        u16 params = get_le16(in + 8);
        int tid = (params >> 2) & 0xf;
        if (tid >= MWIFIEX_MAX_TID) return -1;
        u32 win = priv->ba_params.rx_win;
        params = static_cast<u16>((params & 0x3f) | win << 6);
        if (!priv->ba_params.rx_amsdu || priv->amsdu_prio[tid] == BA_STREAM_NOT_ALLOWED) params &= ~1u;
        b[0] = 0;
        memcpy(b + 1, in + 1, 6);
        b[7] = in[7];
        bool ok = rx_ba_allowed(priv, in + 1, tid);
        put_le16(b + 8, ok ? 0 : STATUS_REQUEST_DECLINED);
        put_le16(b + 10, params);
        memcpy(b + 12, in + 10, 4);  // timeout, starting sequence number
        cmd->size = FW_CMD_HEADER_LEN + 16;
        if (!ok) {
            if (net_ratelimit()) pr_warn("mwifiex: ADDBA request of %pM TID %d declined\n", in + 1, tid);
            return 0;
        }
        u16 ssn = get_le16(in + 12) >> 4;
        if (mwifiex_11n_create_rx_reorder_tbl(priv, in + 1, tid, win, ssn) == 0)
            pr_info("mwifiex: %s: receive reordering window for %pM TID %d: %u slots from %u\n",
                    priv->netdev ? priv->netdev->name : "-", in + 1, tid, win, ssn);
        return 0;
    }
    default:
        return -1;
    }
}

int mwifiex_11n_cmdresp(mwifiex_bss_priv* priv, u16 cmd_no, mwifiex_fw_cmd_header* resp) {
    const u8* b = resp->params;
    switch (cmd_no) {
    case FWCMD_11N_ADDBA_REQ: {
        if (resp->size < FW_CMD_HEADER_LEN + 16) return -1;
        const u8* peer = b + 1;
        int tid = (get_le16(b + 10) >> 2) & 0xf;
        if (tid >= MWIFIEX_MAX_TID) return -1;
        if (get_le16(b + 8)) {
            mwifiex_del_ba_tbl(priv, tid, peer, TYPE_DELBA_SENT, true);
            if (b[0] != BA_RESULT_TIMEOUT) priv->ampdu_ap_prio[tid] = BA_STREAM_NOT_ALLOWED;
            return 0;
        }
        mwifiex_tx_ba_stream* t = mwifiex_get_ba_tbl(priv, tid, peer);
        if (!t) {
            pr_err("mwifiex: BA stream not created\n");
            return 0;
        }
        t->ba_status = BA_SETUP_COMPLETE;
        t->amsdu = (get_le16(b + 10) & 1) && priv->ba_params.tx_amsdu &&
                   priv->amsdu_prio[tid] != BA_STREAM_NOT_ALLOWED;
        pr_info("mwifiex: %s: block-ack stream to %pM TID %d after %u packets\n",
                priv->netdev ? priv->netdev->name : "-", peer, tid, priv->ba_pkt_count[tid]);
        return 0;
    }
    case FWCMD_11N_ADDBA_RSP: {
        if (resp->size < FW_CMD_HEADER_LEN + 16) return -1;
        int tid = (get_le16(b + 10) >> 2) & 0xf;
        mwifiex_rx_reorder_tbl* t = tid < MWIFIEX_MAX_TID ? mwifiex_11n_get_rx_reorder_tbl(priv, tid, b + 1) : nullptr;
        if (get_le16(b + 8)) {
            pr_err("mwifiex: ADDBA RSP: failed %pM tid=%d)\n", b + 1, tid);
            mwifiex_del_rx_reorder_entry(priv, t);
        } else if (t) {
            t->amsdu = (get_le16(b + 10) & 1) && priv->ba_params.rx_amsdu &&
                       priv->amsdu_prio[tid] != BA_STREAM_NOT_ALLOWED;
        }
        return 0;
    }
    case FWCMD_11N_DELBA: {
        if (resp->size < FW_CMD_HEADER_LEN + 12) return -1;
        u16 params = get_le16(b + 7);
        int tid = params >> 12;
        bool initiator = params & DELBA_INITIATOR;
        if (tid >= MWIFIEX_MAX_TID) return -1;
        if (!b[0]) {
            mwifiex_del_ba_tbl(priv, tid, b + 1, TYPE_DELBA_SENT, initiator);
            if (mwifiex_tx_ba_stream* t = first_in_progress(priv)) mwifiex_send_addba(priv, t->tid, t->ra);
        } else if (initiator) {
            mwifiex_create_ba_tbl(priv, b + 1, tid, BA_SETUP_INPROGRESS);
            if (mwifiex_tx_ba_stream* t = first_in_progress(priv))
                mwifiex_del_ba_tbl(priv, t->tid, t->ra, TYPE_DELBA_SENT, true);
        }
        return 0;
    }
    default:
        return 0;
    }
}

int mwifiex_11n_event(mwifiex_bss_priv* priv, u32 cause) {
    mwifiex_adapter_state* adapter = priv->adapter;
    u8* e = adapter->event_body;
    u32 len = adapter->event_skb ? adapter->event_skb->len : 0;
    switch (cause) {
    case EVENT_ADDBA:
        if (len < 14) return -1;
        return mwifiex_send_cmd(priv, FWCMD_11N_ADDBA_RSP, FWACT_SET, 0, e, false);
    case EVENT_DELBA: {
        if (len < 9) return -1;
        u16 params = get_le16(e + 7);
        if ((params >> 12) < MWIFIEX_MAX_TID)
            mwifiex_del_ba_tbl(priv, params >> 12, e + 1, TYPE_DELBA_RECEIVE, params & DELBA_INITIATOR);
        return 0;
    }
    case EVENT_BA_STREAM_TIEMOUT:
        if (len < 8 || e[0] >= MWIFIEX_MAX_TID) return -1;
        return mwifiex_send_delba(priv, e[0], e + 1, e[7], REASON_CODE_TIMEOUT);
    default:
        return 0;
    }
}

// A received frame of a station. Only frames for our own address can be
// under a block-ack agreement (group-addressed frames count their
// sequence numbers apart), and only when the network speaks 802.11n or a
// direct link may: those pass the reordering window of their transmitter
// (the access point, or the frame's source on a direct link or in an
// ad-hoc network), which delivers them at once when it has no window.
// The last sequence number of each TID is kept for a window opened later;
// a block-ack request is never delivered.
void mwifiex_process_sta_rx_packet(mwifiex_bss_priv* priv, skbuff* skb) {
    const u8* pd = skb->data;
    const u8* f = skb->data + get_le16(pd + 4);
    const u16 seq = get_le16(pd + 8);
    const u8 type = static_cast<u8>(get_le16(pd + 6));
    const int tid = pd[10];
    const bool tdls_fw = priv->adapter->fw_cap_info & 0x4000, tdls = tdls_fw && (pd[18] & 1);
    const bool ht = (priv->adapter->config_bands & (BAND_GN | BAND_AN)) && priv->curr_bss_params.bcn_ht_cap;
    if (memcmp(f, priv->curr_addr, 6) || !(ht || (tdls_fw && !tdls)) || tid >= MWIFIEX_MAX_TID ||
        !priv->media_connected) {
        if (type == PKT_TYPE_BAR)
            dev_kfree_skb_any(skb);
        else
            mwifiex_process_rx_packet(priv, skb);
        return;
    }
    const u8* ta = f + 6;
    if (priv->bss_mode == NL80211_IFTYPE_STATION && !tdls) {
        if (type != PKT_TYPE_BAR) priv->rx_seq[tid] = seq;
        ta = priv->curr_bss_params.mac_address;
    } else if (tdls) {
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        if (mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, ta)) n->rx_seq[tid] = seq;
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        mwifiex_auto_tdls_update_peer_signal(priv, ta, static_cast<s8>(pd[12]), static_cast<s8>(pd[13]));
    }
    int ret = mwifiex_11n_rx_reorder_pkt(priv, seq, static_cast<u16>(tid), ta, type, skb);
    if (ret && priv->netdev) priv->netdev->stats.rx_dropped++;
    if (ret || type == PKT_TYPE_BAR) dev_kfree_skb_any(skb);
}
