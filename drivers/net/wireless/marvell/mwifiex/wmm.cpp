// The WMM transmit queues: packets wait per interface, per TID and per
// receiver, and the main process drains them one at a time, highest
// priority first, rotating between interfaces of one priority level and
// between the receivers of one TID.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

namespace {

enum : u8 { AC_BK = 0, AC_BE = 1, AC_VI = 2, AC_VO = 3 };

constexpr u8 ac_to_tid[4][2] = {{1, 2}, {0, 3}, {4, 5}, {6, 7}};
// User priority to access category (for the downgrade).
constexpr u8 up_to_ac[8] = {AC_BE, AC_BK, AC_BK, AC_BE, AC_VI, AC_VI, AC_VO, AC_VO};
constexpr u8 wmm_aci_to_qidx_map[4] = {AC_BE, AC_BK, AC_VI, AC_VO};
constexpr u8 tos_to_tid_init[MWIFIEX_MAX_TID] = {1, 2, 0, 3, 4, 5, 6, 7};
constexpr u8 wmm_info_ie[9] = {0xdd, 0x07, 0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, 0x00};
constexpr u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

bool is_mgmt(const skbuff* skb) { return skb->ctl_buf[MWIFIEX_CB_FLAGS] & MWIFIEX_BUF_FLAG_MGMT; }

bool infra_station(const mwifiex_bss_priv* priv) {
    return priv->bss_mode == NL80211_IFTYPE_STATION && priv->bss_role == MWIFIEX_BSS_ROLE_STA;
}

// Caller holds ra_list_spinlock.
mwifiex_ra_queue* find_ralist(mwifiex_bss_priv* priv, int tid, const u8* ra) {
    mwifiex_ra_queue* q;
    list_for_each_entry(q, &priv->tid_tbl_ptr[tid], list)
        if (!memcmp(q->ra, ra, 6)) return q;
    return nullptr;
}

// Whether the peer is an 802.11n one, and the A-MSDU size it takes.
bool sta_11n(mwifiex_bss_priv* priv, const u8* ra, u16* max_amsdu = nullptr) {
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, ra);
    bool on = n && n->is_11n_enabled;
    if (max_amsdu) *max_amsdu = on ? n->max_amsdu : 0;
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    return on;
}

// One queue for ra in each TID list (caller holds ra_list_spinlock).
void ralist_add_locked(mwifiex_bss_priv* priv, const u8* ra) {
    mwifiex_adapter_state* adapter = priv->adapter;
    for (int tid = 0; tid < MWIFIEX_MAX_TID; tid++) {
        auto* q = static_cast<mwifiex_ra_queue*>(kzalloc(sizeof(mwifiex_ra_queue), GFP_ATOMIC));
        if (!q) break;
        memcpy(q->ra, ra, 6);
        skb_queue_head_init(&q->skb_head);
        if (infra_station(priv)) {
            q->tdls_link = mwifiex_get_tdls_link_status(priv, ra) == TDLS_LINK_ACTIVE;
            q->is_11n_enabled =
                q->tdls_link ? sta_11n(priv, ra) : (adapter->config_bands & (BAND_GN | BAND_AN)) && priv->bss_11n;
        } else if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP && priv->ap_11n_enabled) {
            q->is_11n_enabled = sta_11n(priv, ra, &q->max_amsdu);
        }
        if (q->is_11n_enabled) {
            // Spreads the block-ack set-ups over 16..31 packets.
            timeval tv;
            do_gettimeofday(&tv);
            u32 usec = static_cast<u32>(tv.tv_usec);
            q->ba_packet_thr = static_cast<u8>(16 + ((usec & 0xffff) + (usec >> 16)) % 16);
        }
        list_add_tail(&q->list, &priv->tid_tbl_ptr[tid]);
    }
}

void free_queue(mwifiex_bss_priv* priv, mwifiex_ra_queue* q) {
    while (skbuff* skb = __skb_dequeue(&q->skb_head)) mwifiex_write_data_complete(priv->adapter, skb, 0, -1);
    list_del(&q->list);
    kfree(q);
}

}  // namespace

u8 tos_to_tid[MWIFIEX_MAX_TID] = {1, 2, 0, 3, 4, 5, 6, 7};

void mwifiex_wmm_init_priv(mwifiex_bss_priv* priv) {
    spin_lock_init(&priv->ra_list_spinlock);
    for (list_link& l : priv->tid_tbl_ptr) INIT_LIST_HEAD(&l);
    atomic_set(&priv->tx_pkts_queued, 0);
    atomic_set(&priv->highest_queued_prio, MWIFIEX_MAX_TID - 1);
    static constexpr u8 defaults[4] = {AC_VO, AC_VI, AC_BE, AC_BK};
    memcpy(priv->queue_priority, defaults, 4);
    for (u8 ac = 0; ac < 4; ac++) priv->ac_down_graded_vals[ac] = ac;
    memset(priv->ac_status, 0, sizeof priv->ac_status);
    memset(priv->packets_out, 0, sizeof priv->packets_out);
}

void mwifiex_ralist_add(mwifiex_bss_priv* priv, const u8* ra) {
    unsigned long flags;
    spin_lock_irqsave(&priv->ra_list_spinlock, flags);
    if (!find_ralist(priv, 0, ra)) ralist_add_locked(priv, ra);
    spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
}

mwifiex_ra_queue* mwifiex_wmm_get_queue_raptr(mwifiex_bss_priv* priv, int tid, const u8* ra) {
    if (mwifiex_ra_queue* q = find_ralist(priv, tid, ra)) return q;
    ralist_add_locked(priv, ra);
    return find_ralist(priv, tid, ra);
}

bool mwifiex_is_ralist_valid(mwifiex_bss_priv* priv, mwifiex_ra_queue* queue, int tid) {
    mwifiex_ra_queue* q;
    list_for_each_entry(q, &priv->tid_tbl_ptr[tid], list)
        if (q == queue) return true;
    return false;
}

u8 mwifiex_wmm_downgrade_tid(mwifiex_bss_priv* priv, u32 priority) {
    u8 ac = priority < 8 ? up_to_ac[priority] : static_cast<u8>(AC_BE);
    return ac_to_tid[priv->ac_down_graded_vals[ac]][priority & 1];
}

void mwifiex_wmm_add_buf_txqueue(mwifiex_bss_priv* priv, skbuff* skb) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const bool mgmt = is_mgmt(skb);
    if (!priv->media_connected && !mgmt) {
        mwifiex_write_data_complete(adapter, skb, 0, -1);
        return;
    }
    // The descriptor's owner, for whoever completes the packet.
    *reinterpret_cast<mwifiex_bss_priv**>(skb->ctl_buf) = priv;
    const u8* da = skb->data;
    unsigned long flags;
    spin_lock_irqsave(&priv->ra_list_spinlock, flags);
    u8 tid = mwifiex_wmm_downgrade_tid(priv, skb->tx_priority);
    mwifiex_ra_queue* q = nullptr;
    if (infra_station(priv) && !mgmt) {
        if (skb->ctl_buf[MWIFIEX_CB_FLAGS] & MWIFIEX_BUF_FLAG_TDLS_PKT)
            q = mwifiex_wmm_get_queue_raptr(priv, tid, da);
        else if (!list_empty(&priv->tid_tbl_ptr[tid]))
            q = list_first_entry(&priv->tid_tbl_ptr[tid], mwifiex_ra_queue, list);
    } else {
        q = mwifiex_wmm_get_queue_raptr(priv, tid, (mgmt || (da[0] & 1)) ? broadcast : da);
    }
    if (!q) {
        spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
        mwifiex_write_data_complete(adapter, skb, 0, -1);
        return;
    }
    __skb_queue_tail(&q->skb_head, skb);
    if (q->ba_pkt_count < 0xffff) q->ba_pkt_count++;
    q->total_pkt_count++;
    if (atomic_read(&priv->highest_queued_prio) < priv->tos_to_tid_inv[tid])
        atomic_set(&priv->highest_queued_prio, priv->tos_to_tid_inv[tid]);
    atomic_inc(&priv->tx_pkts_queued);
    spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
}

bool mwifiex_wmm_lists_empty(mwifiex_adapter_state* adapter) {
    for (int i = 0; i < adapter->priv_num; i++)
        if (mwifiex_bss_priv* p = adapter->priv[i]; p && atomic_read(&p->tx_pkts_queued)) return false;
    return true;
}

// The interfaces of one priority level are walked from the one after the
// level's cursor, so that equals take turns.
bool mwifiex_wmm_pick(mwifiex_adapter_state* adapter, mwifiex_bss_priv** privp, mwifiex_ra_queue** queuep, int* tidp) {
    const int n = adapter->priv_num;
    unsigned long lflags;
    spin_lock_irqsave(&adapter->bss_prio_lock, lflags);
    for (int level = MWIFIEX_MAX_BSS_NUM - 1; level >= 0; level--) {
        for (int k = 1; k <= n; k++) {
            int idx = (adapter->bss_prio_cursor[level] + k) % n;
            mwifiex_bss_priv* priv = adapter->priv[idx];
            if (!priv || priv->bss_priority != level || !atomic_read(&priv->tx_pkts_queued)) continue;
            unsigned long flags;
            spin_lock_irqsave(&priv->ra_list_spinlock, flags);
            for (int i = atomic_read(&priv->highest_queued_prio); i >= 0; i--) {
                int tid = tos_to_tid[i];
                mwifiex_ra_queue* q;
                list_for_each_entry(q, &priv->tid_tbl_ptr[tid], list) {
                    if (skb_queue_empty(&q->skb_head)) continue;
                    if (atomic_read(&priv->highest_queued_prio) > i) atomic_set(&priv->highest_queued_prio, i);
                    adapter->bss_prio_examined[level] = idx;
                    spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
                    spin_unlock_irqrestore(&adapter->bss_prio_lock, lflags);
                    *privp = priv;
                    *queuep = q;
                    *tidp = tid;
                    return true;
                }
            }
            spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
        }
    }
    spin_unlock_irqrestore(&adapter->bss_prio_lock, lflags);
    return false;
}

void mwifiex_rotate_priolists(mwifiex_bss_priv* priv, mwifiex_ra_queue* queue, int tid) {
    mwifiex_adapter_state* adapter = priv->adapter;
    unsigned long flags;
    spin_lock_irqsave(&adapter->bss_prio_lock, flags);
    int level = priv->bss_priority;
    adapter->bss_prio_cursor[level] = adapter->bss_prio_examined[level];
    spin_unlock_irqrestore(&adapter->bss_prio_lock, flags);
    spin_lock_irqsave(&priv->ra_list_spinlock, flags);
    if (mwifiex_is_ralist_valid(priv, queue, tid)) {
        priv->packets_out[tid]++;
        // The next pick of this TID starts with the following receiver.
        list_move(&priv->tid_tbl_ptr[tid], &queue->list);
    }
    spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
}

void mwifiex_wmm_setup_queue_priorities(mwifiex_bss_priv* priv, const u8* wmm_ie) {
    static constexpr u8 defaults[4] = {AC_VO, AC_VI, AC_BE, AC_BK};
    memcpy(priv->queue_priority, defaults, 4);
    if (!wmm_ie || wmm_ie[0] != 0xdd || !priv->wmm_enabled || wmm_ie[1] < 24) return;
    u16 backoff[4];
    for (int k = 0; k < 4; k++) {
        u8 aci_aifsn = wmm_ie[10 + 4 * k], ecw = wmm_ie[11 + 4 * k];
        u16 cw_min = static_cast<u16>((1u << (ecw & 0x0f)) - 1);
        backoff[k] = static_cast<u16>(cw_min / 2 + (aci_aifsn & 0x0f));
        priv->queue_priority[k] = wmm_aci_to_qidx_map[(aci_aifsn >> 5) & 3];
    }
    // Ascending back-off; on equal back-off the higher category first.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3 - i; j++)
            if (backoff[j] > backoff[j + 1] ||
                (backoff[j] == backoff[j + 1] && priv->queue_priority[j] < priv->queue_priority[j + 1])) {
                u16 b = backoff[j];
                backoff[j] = backoff[j + 1];
                backoff[j + 1] = b;
                u8 c = priv->queue_priority[j];
                priv->queue_priority[j] = priv->queue_priority[j + 1];
                priv->queue_priority[j + 1] = c;
            }
    for (int i = 0; i < 4; i++) {
        tos_to_tid[7 - 2 * i] = ac_to_tid[priv->queue_priority[i]][1];
        tos_to_tid[6 - 2 * i] = ac_to_tid[priv->queue_priority[i]][0];
    }
    for (u8 k = 0; k < MWIFIEX_MAX_TID; k++) priv->tos_to_tid_inv[tos_to_tid[k]] = k;
    atomic_set(&priv->highest_queued_prio, MWIFIEX_MAX_TID - 1);
}

void mwifiex_wmm_setup_ac_downgrade(mwifiex_bss_priv* priv) {
    for (u8 ac = 0; ac < 4; ac++) {
        u8 to = ac;
        if (priv->wmm_enabled && ac != AC_BK && priv->ac_status[ac].disabled) {
            to = AC_BK;
            for (int lower = ac - 1; lower > AC_BK; lower--)
                if (!priv->ac_status[lower].disabled && !priv->ac_status[lower].flow_required) {
                    to = static_cast<u8>(lower);
                    break;
                }
        }
        priv->ac_down_graded_vals[ac] = to;
    }
}

int mwifiex_wmm_process_association_req(mwifiex_bss_priv* priv, u8** cursor, const u8* wmm_ie, bool ht_cap) {
    if (!cursor || !*cursor || !wmm_ie) return 0;
    const bool n_band = priv->adapter->config_bands & (BAND_GN | BAND_AN);
    if (!(priv->wmm_required || (ht_cap && n_band)) || wmm_ie[0] != 0xdd) return 0;
    u8* p = *cursor;
    put_le16(p, 0x00dd);
    put_le16(p + 2, 7);
    memcpy(p + 4, wmm_info_ie + 2, 7);
    // A network offering U-APSD gets the interface's QoS info.
    if (wmm_ie[1] >= 7 && (wmm_ie[8] & 0x80)) p[10] = priv->wmm_qosinfo;
    *cursor = p + 11;
    return 11;
}

int mwifiex_ret_wmm_get_status(mwifiex_bss_priv* priv, const u8* body, int len) {
    const u8* wmm_ie = nullptr;
    if (len >= 4) {
        while (len >= 4) {
            u16 type = get_le16(body), tlv_len = get_le16(body + 2);
            if (tlv_len + 4 > len) break;
            if (type == 0x0110 && tlv_len >= 6) {
                u8 ac = body[4] & 3;
                priv->ac_status[ac].disabled = body[5];
                priv->ac_status[ac].flow_required = body[8];
                priv->ac_status[ac].flow_created = body[9];
            } else if (type == 0x00dd && tlv_len + 2 <= static_cast<int>(sizeof priv->curr_bss_params.wmm_ie)) {
                u8* e = priv->curr_bss_params.wmm_ie;
                e[0] = 0xdd;
                e[1] = static_cast<u8>(tlv_len);
                memcpy(e + 2, body + 4, tlv_len);
                wmm_ie = e;
            } else {
                break;
            }
            body += 4 + tlv_len;
            len -= 4 + tlv_len;
        }
    }
    mwifiex_wmm_setup_queue_priorities(priv, wmm_ie);
    mwifiex_wmm_setup_ac_downgrade(priv);
    return 0;
}

void mwifiex_wmm_del_peer_ra_list(mwifiex_bss_priv* priv, const u8* ra) {
    unsigned long flags;
    spin_lock_irqsave(&priv->ra_list_spinlock, flags);
    for (int tid = 0; tid < MWIFIEX_MAX_TID; tid++) {
        mwifiex_ra_queue* q = find_ralist(priv, tid, ra);
        if (!q) continue;
        atomic_sub(q->total_pkt_count, &priv->tx_pkts_queued);
        free_queue(priv, q);
    }
    spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
}

void mwifiex_wmm_take_packets(mwifiex_bss_priv* priv, const u8* peer, skbuff_queue* to) {
    unsigned long flags;
    spin_lock_irqsave(&priv->ra_list_spinlock, flags);
    for (list_link& head : priv->tid_tbl_ptr) {
        mwifiex_ra_queue* q;
        list_for_each_entry(q, &head, list) {
            skbuff_queue keep;
            skb_queue_head_init(&keep);
            while (skbuff* skb = __skb_dequeue(&q->skb_head)) {
                if (!memcmp(skb->data, peer, 6) && !(skb->data[12] == 0x89 && skb->data[13] == 0x0d)) {
                    q->total_pkt_count--;
                    atomic_dec(&priv->tx_pkts_queued);
                    atomic_dec(&priv->adapter->tx_pending);
                    atomic_dec(&priv->wmm_tx_pending[mwifiex_1d_to_wmm_queue[skb->tx_priority & 7]]);
                    skb_queue_tail(to, skb);
                } else {
                    __skb_queue_tail(&keep, skb);
                }
            }
            while (skbuff* skb = __skb_dequeue(&keep)) __skb_queue_tail(&q->skb_head, skb);
        }
    }
    spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
}

void mwifiex_wmm_clean(mwifiex_bss_priv* priv) {
    unsigned long flags;
    spin_lock_irqsave(&priv->ra_list_spinlock, flags);
    for (list_link& head : priv->tid_tbl_ptr)
        while (!list_empty(&head)) free_queue(priv, list_first_entry(&head, mwifiex_ra_queue, list));
    atomic_set(&priv->tx_pkts_queued, 0);
    atomic_set(&priv->highest_queued_prio, MWIFIEX_MAX_TID - 1);
    memcpy(tos_to_tid, tos_to_tid_init, sizeof tos_to_tid);
    spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
}

u32 mwifiex_wmm_queued(mwifiex_bss_priv* priv, int ac) {
    return static_cast<u32>(priv->packets_out[ac_to_tid[ac][0]] + priv->packets_out[ac_to_tid[ac][1]]);
}
