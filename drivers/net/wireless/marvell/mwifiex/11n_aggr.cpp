// A-MSDU aggregation of transmit packets: packets queued for one 802.11n
// receiver and TID go to the card as one frame of sub-frames, each its
// packet's addresses, length and LLC/SNAP header, padded to 4 bytes.
#include "main.h"

#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr u32 AMSDU_SUBHDR = 14 + 8;  // addresses, length; LLC/SNAP and EtherType
constexpr u8 LLC_SNAP[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};

bool is_aggregate(const skbuff* skb) { return skb->ctl_buf[MWIFIEX_CB_FLAGS] & MWIFIEX_BUF_FLAG_AGGR_PKT; }

// The first packet, and the first two together, must fit the card's buffer.
bool aggregation_possible(mwifiex_bss_priv* priv, mwifiex_ra_queue* q) {
    u32 limit = priv->adapter->tx_buf_size;
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP && priv->ap_11n_enabled && q->is_11n_enabled && q->max_amsdu)
        limit = q->max_amsdu < limit ? q->max_amsdu : limit;
    skbuff* first = skb_peek(&q->skb_head);
    skbuff* second = first ? skb_peek_next(first, &q->skb_head) : nullptr;
    if (!second) return false;
    return first->len < limit && first->len + second->len < limit;
}

}  // namespace

// Called with the queue's lock held: whether its head goes out as an
// A-MSDU. A stream still being agreed, or agreed without A-MSDU, takes
// single packets; so does a packet already aggregated once.
bool mwifiex_amsdu_wanted(mwifiex_bss_priv* priv, mwifiex_ra_queue* q, int tid) {
    if (!q->is_11n_enabled || is_broadcast_ether_addr(q->ra)) return false;
    if (priv->amsdu_prio[tid] == BA_STREAM_NOT_ALLOWED) return false;
    const skbuff* first = skb_peek(&q->skb_head);
    if (!first || is_aggregate(first) || (first->ctl_buf[MWIFIEX_CB_FLAGS] & MWIFIEX_BUF_FLAG_MGMT)) return false;
    // A fixed rate among the two lowest HT rates carries no aggregate.
    if (!priv->is_data_rate_auto && (priv->bitmap_rates[2] & 3)) return false;
    int status = mwifiex_tx_ba_status(priv, tid, q->ra);
    if (status < 0) return false;  // a stream without A-MSDU
    // While WPS runs, only a stream agreed before carries aggregates.
    if (status == 0 && priv->wps_session) return false;
    return aggregation_possible(priv, q);
}

// The queue's lock is held on entry and released. Packets are taken from
// the head while they fit; each source packet completes as it is copied.
// The aggregate carries the first packet's control block and priority.
// Returns 0, or -1 when nothing was built or the queue went away.
int mwifiex_11n_aggregate_pkt(mwifiex_bss_priv* priv, mwifiex_ra_queue* q, int tid, unsigned long* flags) {
    mwifiex_adapter_state* adapter = priv->adapter;
    skbuff* first = skb_peek(&q->skb_head);
    if (!first) {
        spin_unlock_irqrestore(&priv->ra_list_spinlock, *flags);
        return 0;
    }
    skbuff* aggr = alloc_skb(adapter->tx_buf_size + MWIFIEX_MIN_DATA_HEADER_LEN, GFP_ATOMIC);
    if (!aggr) {
        spin_unlock_irqrestore(&priv->ra_list_spinlock, *flags);
        pr_err("mwifiex: %s: alloc skb_aggr\n", "mwifiex_11n_aggregate_pkt");
        return -1;
    }
    skb_reserve(aggr, MWIFIEX_MIN_DATA_HEADER_LEN);
    memcpy(aggr->ctl_buf, first->ctl_buf, sizeof aggr->ctl_buf);
    aggr->ctl_buf[MWIFIEX_CB_FLAGS] =
        static_cast<char>((first->ctl_buf[MWIFIEX_CB_FLAGS] & MWIFIEX_BUF_FLAG_TDLS_PKT) | MWIFIEX_BUF_FLAG_AGGR_PKT);
    aggr->tx_priority = first->tx_priority;
    // The allocator may give more room than asked: the card's buffer is
    // the limit.
    const u32 limit = adapter->tx_buf_size;
    auto room = [&] { return aggr->len < limit ? limit - aggr->len : 0; };
    u32 pad = 0;
    while (skbuff* skb = skb_peek(&q->skb_head)) {
        if (is_aggregate(skb) || skb->len < ETH_HLEN || room() < skb->len + 8) break;
        __skb_unlink(skb, &q->skb_head);
        q->total_pkt_count--;
        atomic_dec(&priv->tx_pkts_queued);
        spin_unlock_irqrestore(&priv->ra_list_spinlock, *flags);
        u8* h = skb_put(aggr, AMSDU_SUBHDR);
        memcpy(h, skb->data, 12);
        const u32 payload = skb->len - ETH_HLEN;
        h[12] = static_cast<u8>((payload + 8) >> 8);
        h[13] = static_cast<u8>(payload + 8);
        memcpy(h + 14, LLC_SNAP, 6);
        memcpy(h + 20, skb->data + 12, 2);
        memcpy(skb_put(aggr, payload), skb->data + ETH_HLEN, payload);
        mwifiex_write_data_complete(adapter, skb, 0, 0);
        spin_lock_irqsave(&priv->ra_list_spinlock, *flags);
        if (!mwifiex_is_ralist_valid(priv, q, tid)) {
            spin_unlock_irqrestore(&priv->ra_list_spinlock, *flags);
            dev_kfree_skb_any(aggr);
            return -1;
        }
        pad = (4 - (aggr->len & 3)) & 3;
        if (room() < pad) {
            pad = 0;
            break;
        }
        memset(skb_put(aggr, pad), 0, pad);
    }
    spin_unlock_irqrestore(&priv->ra_list_spinlock, *flags);
    skb_trim(aggr, aggr->len - pad);
    return aggr->len ? mwifiex_send_aggregate(priv, q, tid, aggr) : (dev_kfree_skb_any(aggr), -1);
}
