// The data path: frames from the stack get a transmit descriptor and go
// to the card from the main process; received frames lose their receive
// descriptor and, when they carry an RFC 1042 or bridge-tunnel header,
// become Ethernet II frames for the stack.
#include "11n_rxreorder.h"
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

netdev_tx_t mwifiex_hard_start_xmit(skbuff* skb, net_device* dev) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    mwifiex_adapter_state* adapter = priv->adapter;
    const bool bad_len = !skb->len || skb->len > ETH_FRAME_LEN;
    if (!adapter->surprise_removed && bad_len) pr_err("mwifiex: Tx: bad skb len %d\n", skb->len);
    // Data for a network we are not in goes no further than here.
    if (adapter->surprise_removed || bad_len || !priv->media_connected) {
        dev->stats.tx_dropped++;
        dev_kfree_skb_any(skb);
        return NETDEV_TX_OK;
    }
    if (skb_headroom(skb) < MWIFIEX_MIN_DATA_HEADER_LEN) {
        skbuff* n = skb_realloc_headroom(skb, MWIFIEX_MIN_DATA_HEADER_LEN);
        dev_kfree_skb_any(skb);
        if (!n) {
            pr_err("mwifiex: Tx: cannot alloca new_skb\n");
            dev->stats.tx_dropped++;
            return NETDEV_TX_OK;
        }
        skb = n;
    }
    mwifiex_init_tx_cb(priv, skb);
    skb->tx_priority = cfg80211_classify8021d(skb, nullptr);
    // A unicast packet whose socket asked to hear of its acknowledgement
    // (an EAPOL sender's, typically); firmware of API 15 reports it.
    if (!(skb->data[0] & 1) && skb->owner && (skb_shinfo(skb)->tx_bits & SKBTX_WIFI_STATUS) &&
        adapter->fw_api_ver == 15)
        skb = mwifiex_clone_skb_for_tx_status(priv, skb, MWIFIEX_BUF_FLAG_EAPOL_TX_STATUS);
    // A packet for a direct-link peer waits while its link is set up and
    // goes over the link once it runs (the set-up frames themselves go
    // through the access point).
    if (priv->bss_role == MWIFIEX_BSS_ROLE_STA && (adapter->fw_cap_info & 0x4000) && !(skb->data[0] & 1) &&
        !(skb->data[12] == 0x89 && skb->data[13] == 0x0D) && memcmp(skb->data, priv->curr_bss_params.mac_address, 6)) {
        mwifiex_tdls_check_tx(priv, skb);
        u8 status = mwifiex_get_tdls_link_status(priv, skb->data);
        if (status == TDLS_LINK_SETTING_UP) {
            skb_queue_tail(&priv->tdls_txq, skb);
            return NETDEV_TX_OK;
        }
        if (status == TDLS_LINK_ACTIVE) skb->ctl_buf[MWIFIEX_CB_FLAGS] |= static_cast<char>(MWIFIEX_BUF_FLAG_TDLS_PKT);
    }
    mwifiex_queue_tx_pkt(priv, skb);
    return NETDEV_TX_OK;
}

// Each access category has its own queue: a full best-effort flow holds
// back only its own queue, not voice or video.
u16 mwifiex_netdev_select_wmm_queue(net_device*, skbuff* skb, void*, u16 (*)(net_device*, skbuff*)) {
    skb->tx_priority = cfg80211_classify8021d(skb, nullptr);
    return mwifiex_1d_to_wmm_queue[skb->tx_priority & 7];
}

void mwifiex_queue_tx_pkt(mwifiex_bss_priv* priv, skbuff* skb) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const u16 index = mwifiex_1d_to_wmm_queue[skb->tx_priority & 7];
    if (atomic_inc_return(&priv->wmm_tx_pending[index]) >= MAX_TX_PENDING && priv->netdev) {
        netdev_queue* txq = netdev_get_tx_queue(priv->netdev, index);
        if (!netif_tx_queue_stopped(txq)) netif_tx_stop_queue(txq);
    }
    atomic_inc(&adapter->tx_pending);
    mwifiex_wmm_add_buf_txqueue(priv, skb);
    mwifiex_queue_main_work(adapter);
}

u8* mwifiex_process_sta_txpd(mwifiex_bss_priv* priv, skbuff* skb) {
    if (!skb->len) {
        pr_err("mwifiex: Tx: bad packet length: %d\n", skb->len);
        return skb->data;
    }
    mwifiex_adapter_state* adapter = priv->adapter;
    int hdr = adapter->iface_type == MWIFIEX_USB ? 0 : INTF_HEADER_LEN;
    unsigned pad = (reinterpret_cast<uintptr_t>(skb->data) - MWIFIEX_TXPD_SIZE - hdr) & 63;
    u8* pd = skb_push(skb, MWIFIEX_TXPD_SIZE + pad);
    memset(pd, 0, MWIFIEX_TXPD_SIZE);
    pd[0] = priv->bss_type;
    pd[1] = priv->bss_num;
    put_le16(pd + 2, static_cast<u16>(skb->len - MWIFIEX_TXPD_SIZE - pad));
    pd[12] = static_cast<u8>(skb->tx_priority);
    put_le16(pd + 4, static_cast<u16>(MWIFIEX_TXPD_SIZE + pad));
    put_le32(pd + 8, priv->pkt_tx_ctrl);
    u8 flags = static_cast<u8>(skb->ctl_buf[MWIFIEX_CB_FLAGS]);
    if (flags & (MWIFIEX_BUF_FLAG_ACTION_TX_STATUS | MWIFIEX_BUF_FLAG_EAPOL_TX_STATUS)) {
        pd[17] = static_cast<u8>(skb->ctl_buf[MWIFIEX_CB_ACK_ID]);
        pd[13] |= 0x20;
    }
    if (flags & MWIFIEX_BUF_FLAG_TDLS_PKT) pd[13] |= 0x10;
    if (flags & MWIFIEX_BUF_FLAG_MGMT) {
        // The firmware's management header (type and control words)
        // comes first: the frame's length field starts 8 bytes in.
        put_le16(pd + 6, PKT_TYPE_MGMT);
        put_le16(pd + 4, static_cast<u16>(MWIFIEX_TXPD_SIZE + pad + 8));
    }
    if (hdr) skb_push(skb, hdr);
    return skb->data;
}

namespace {

// One frame (a packet, or an A-MSDU built before) to the card. A full card
// keeps it first in its queue; returns whether the card may take more.
bool send_frame(mwifiex_bss_priv* priv, mwifiex_ra_queue* q, int tid, skbuff* skb) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const u8 bflags = static_cast<u8>(skb->ctl_buf[MWIFIEX_CB_FLAGS]);
    const bool mgmt = bflags & MWIFIEX_BUF_FLAG_MGMT;
    u8* pd = mwifiex_process_sta_txpd(priv, skb);
    if (bflags & MWIFIEX_BUF_FLAG_AGGR_PKT) put_le16(pd + 6, PKT_TYPE_AMSDU);
    if (!mgmt) mwifiex_11n_tx_check(priv, skb);
    int ret = adapter->card_ops.host_to_card(adapter, MWIFIEX_USB_EP_DATA, skb, nullptr);
    unsigned long flags;
    if (ret == -EBUSY) {
        // The card is full: take the descriptor off and keep the frame
        // first in its queue, so the receiver sees its packets in
        // order. The card marked itself busy as it found itself full,
        // and a completion since then cleared the mark again: writing
        // it here would undo that completion and stop transmit for good.
        skb_pull(skb, get_le16(pd + 4) - (mgmt ? 8 : 0));
        spin_lock_irqsave(&priv->ra_list_spinlock, flags);
        bool kept = mwifiex_is_ralist_valid(priv, q, tid);
        if (kept) {
            __skb_queue_head(&q->skb_head, skb);
            q->total_pkt_count++;
        }
        spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
        if (!kept) {
            atomic_dec(&priv->tx_pkts_queued);
            mwifiex_write_data_complete(adapter, skb, 0, -1);
        }
        return true;
    }
    if (ret == -1) {
        adapter->data_sent = false;
        if (bflags & MWIFIEX_BUF_FLAG_AGGR_PKT) {
            // An aggregate's completion counts nothing; nor is the queue
            // rotated for it.
            pr_err("mwifiex: %s: host_to_card failed: %#x\n", "mwifiex_11n_aggregate_pkt", ret);
            adapter->num_tx_h2c_fail++;
            atomic_dec(&priv->tx_pkts_queued);
            mwifiex_write_data_complete(adapter, skb, 0, -1);
            return true;
        }
        // The failed completion below counts it.
        pr_err("mwifiex: mwifiex_write_data_async failed: 0x%X\n", ret);
    }
    mwifiex_rotate_priolists(priv, q, tid);
    atomic_dec(&priv->tx_pkts_queued);
    if (ret != -EINPROGRESS) mwifiex_write_data_complete(adapter, skb, 0, ret);
    return true;
}

}  // namespace

// The aggregate counts as one queued frame until the card took it.
int mwifiex_send_aggregate(mwifiex_bss_priv* priv, mwifiex_ra_queue* q, int tid, skbuff* aggr) {
    atomic_inc(&priv->tx_pkts_queued);
    send_frame(priv, q, tid, aggr);
    return 0;
}

// Hands queued frames to the card until it is full, the highest priority
// first; whether any was taken. Frames the card holds still count as
// pending, so a pending count with empty queues is no work: the card's
// completions bring more. Packets of an 802.11n receiver go out packed
// into A-MSDUs where they fit.
bool mwifiex_wmm_process_tx(mwifiex_adapter_state* adapter) {
    bool took = false;
    while (!adapter->data_sent && !adapter->tx_lock_flag) {
        mwifiex_bss_priv* priv;
        mwifiex_ra_queue* q;
        int tid;
        if (!mwifiex_wmm_pick(adapter, &priv, &q, &tid)) return took;
        unsigned long flags;
        spin_lock_irqsave(&priv->ra_list_spinlock, flags);
        if (!mwifiex_is_ralist_valid(priv, q, tid)) {
            spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
            return took;
        }
        if (mwifiex_amsdu_wanted(priv, q, tid)) {
            took = true;
            if (mwifiex_11n_aggregate_pkt(priv, q, tid, &flags) < 0) return took;
            continue;
        }
        skbuff* skb = __skb_dequeue(&q->skb_head);
        if (skb) q->total_pkt_count--;
        spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
        if (!skb) return took;
        took = true;
        send_frame(priv, q, tid, skb);
    }
    return took;
}

int mwifiex_write_data_complete(mwifiex_adapter_state* adapter, skbuff* skb, int, int status) {
    if (!skb) return 0;
    mwifiex_bss_priv* priv = *reinterpret_cast<mwifiex_bss_priv**>(skb->ctl_buf);
    // An A-MSDU's packets were counted and completed as it was built.
    if (skb->ctl_buf[MWIFIEX_CB_FLAGS] & MWIFIEX_BUF_FLAG_AGGR_PKT) {
        if (status < 0 && priv && priv->netdev) priv->netdev->stats.tx_errors++;
        dev_kfree_skb_any(skb);
        return 0;
    }
    if (priv && skb->ctl_buf[MWIFIEX_CB_BRIDGED]) atomic_add_unless(&priv->pending_bridged_pkts, -1, 0);
    if (priv && priv->netdev) {
        net_device* dev = priv->netdev;
        if (status < 0) {
            dev->stats.tx_errors++;
            adapter->num_tx_h2c_fail++;
        } else {
            dev->stats.tx_packets++;
            dev->stats.tx_bytes += mwifiex_tx_pkt_len(skb);
            priv->tx_timeout_cnt = 0;
        }
        mwifiex_set_trans_start(dev);
    }
    atomic_dec(&adapter->tx_pending);
    if (priv) {
        const u16 index = mwifiex_1d_to_wmm_queue[skb->tx_priority & 7];
        if (atomic_dec_return(&priv->wmm_tx_pending[index]) < LOW_TX_PENDING && priv->netdev && priv->media_connected) {
            netdev_queue* txq = netdev_get_tx_queue(priv->netdev, index);
            if (netif_tx_queue_stopped(txq)) netif_tx_wake_queue(txq);
        }
    }
    dev_kfree_skb_any(skb);
    return 0;
}
EXPORT_SYMBOL(mwifiex_write_data_complete);

// A queue that moves, however slowly, is not stuck: the watchdog counts
// from the last completion as well as the last transmit.
void mwifiex_set_trans_start(net_device* dev) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) netdev_get_tx_queue(dev, i)->trans_start = jiffies;
    dev->trans_start = jiffies;
}

void mwifiex_stop_net_dev_queue(net_device* dev, mwifiex_adapter_state* adapter) {
    unsigned long flags;
    spin_lock_irqsave(&adapter->queue_lock, flags);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        if (!netif_tx_queue_stopped(txq)) netif_tx_stop_queue(txq);
    }
    spin_unlock_irqrestore(&adapter->queue_lock, flags);
}

void mwifiex_wake_up_net_dev_queue(net_device* dev, mwifiex_adapter_state* adapter) {
    unsigned long flags;
    spin_lock_irqsave(&adapter->queue_lock, flags);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        if (netif_tx_queue_stopped(txq)) netif_tx_wake_queue(txq);
    }
    spin_unlock_irqrestore(&adapter->queue_lock, flags);
}

void mwifiex_clean_txrx(mwifiex_bss_priv* priv) {
    mwifiex_11n_cleanup_reorder_tbl(priv);
    mwifiex_11n_delete_all_tx_ba_stream_tbl(priv);
    mwifiex_wmm_clean(priv);
    // Frames the card gathered or holds in its rings for this link.
    mwifiex_adapter_state* adapter = priv->adapter;
    if (adapter->card_ops.aggr_buf_clean) adapter->card_ops.aggr_buf_clean(adapter);
    if (adapter->card_ops.ring_clean && !adapter->surprise_removed) adapter->card_ops.ring_clean(adapter);
    atomic_set(&priv->pending_bridged_pkts, 0);
    skb_queue_purge(&priv->tdls_txq);
    // Frames still waiting for their status would take a token of the
    // next link's frames.
    mwifiex_free_ack_frames(priv);
}

namespace {

// Strips the receive descriptor; a frame with an RFC 1042 or
// bridge-tunnel header becomes Ethernet II (the addresses move up to the
// EtherType), any other stays 802.3.
void rx_to_ethernet(skbuff* skb) {
    const u8* pd = skb->data;
    u16 off = get_le16(pd + 4), len = get_le16(pd + 2);
    u8* f = skb->data + off;
    static constexpr u8 rfc1042[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
    static constexpr u8 bridge_tunnel[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0xf8};
    if (len >= 22) {
        u16 type = static_cast<u16>(f[20] << 8 | f[21]);
        if (!memcmp(f + 14, bridge_tunnel, 6) || (!memcmp(f + 14, rfc1042, 6) && type != 0x80f3 && type != 0x8137)) {
            memmove(f + 8, f, 12);
            skb_pull(skb, off + 8);
            skb_trim(skb, len - 8);
            return;
        }
    }
    skb_pull(skb, off);
    skb_trim(skb, len);
}

constexpr u32 MWIFIEX_BRIDGED_PKTS_THR_HIGH = 1024, MWIFIEX_BRIDGED_PKTS_THR_LOW = 128;

bool bridged_low(mwifiex_bss_priv* priv) {
    return static_cast<u32>(atomic_read(&priv->pending_bridged_pkts)) <= MWIFIEX_BRIDGED_PKTS_THR_LOW;
}

// The stations' traffic for each other fills the queues: bridged packets
// of one TID go (a TID further at each limit) until few are left, so that
// the AP's own traffic moves again.
void uap_delete_bridged_pkts(mwifiex_bss_priv* priv) {
    unsigned long flags;
    spin_lock_irqsave(&priv->ra_list_spinlock, flags);
    bool removed = false;
    for (int n = 0; n < MWIFIEX_MAX_TID && !removed; n++) {
        const int tid = priv->del_list_idx;
        priv->del_list_idx = static_cast<u8>((tid + 1) % MWIFIEX_MAX_TID);
        mwifiex_ra_queue* q;
        list_for_each_entry(q, &priv->tid_tbl_ptr[tid], list) {
            skbuff *skb, *next;
            skb_queue_walk_safe(&q->skb_head, skb, next) {
                if (skb->ctl_buf[MWIFIEX_CB_BRIDGED]) {
                    __skb_unlink(skb, &q->skb_head);
                    q->total_pkt_count--;
                    atomic_dec(&priv->tx_pkts_queued);
                    mwifiex_write_data_complete(priv->adapter, skb, 0, -1);
                    removed = true;
                }
                if (bridged_low(priv)) break;
            }
        }
    }
    spin_unlock_irqrestore(&priv->ra_list_spinlock, flags);
}

// A frame of one station for another (or for all) goes back to the air
// through the interface's transmit queue.
void mwifiex_uap_queue_bridged_pkt(mwifiex_bss_priv* priv, skbuff* skb) {
    if (static_cast<u32>(atomic_read(&priv->pending_bridged_pkts)) >= MWIFIEX_BRIDGED_PKTS_THR_HIGH) {
        pr_err("mwifiex: Tx: Bridge packet limit reached. Drop packet!\n");
        dev_kfree_skb_any(skb);
        uap_delete_bridged_pkts(priv);
        return;
    }
    rx_to_ethernet(skb);
    if (skb_headroom(skb) < MWIFIEX_MIN_DATA_HEADER_LEN) {
        skbuff* n = skb_realloc_headroom(skb, MWIFIEX_MIN_DATA_HEADER_LEN);
        dev_kfree_skb_any(skb);
        if (!n) {
            pr_err("mwifiex: Tx: cannot allocate new_skb\n");
            if (priv->netdev) priv->netdev->stats.tx_dropped++;
            return;
        }
        skb = n;
    }
    mwifiex_init_tx_cb(priv, skb);
    skb->ctl_buf[MWIFIEX_CB_BRIDGED] = 1;  // bridged
    // One station's frame for another was received here too.
    if (!(skb->data[0] & 1) && priv->netdev) {
        priv->netdev->stats.rx_bytes += skb->len;
        priv->netdev->stats.rx_packets++;
    }
    atomic_inc(&priv->pending_bridged_pkts);
    mwifiex_queue_tx_pkt(priv, skb);
}

}  // namespace

int mwifiex_handle_uap_rx_forward(mwifiex_bss_priv* priv, skbuff* skb) {
    if (!priv->media_connected) {
        pr_err("mwifiex: drop packet in disconnected state.\n");
        dev_kfree_skb_any(skb);
        return 0;
    }
    const u8* pd = skb->data;
    const u8* da = skb->data + get_le16(pd + 4);
    if (da[0] & 1) {
        if (skbuff* copy = skb_copy(skb, GFP_ATOMIC)) mwifiex_uap_queue_bridged_pkt(priv, copy);
    } else {
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        bool ours = mwifiex_get_sta_entry(priv, da);
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        if (ours) {
            mwifiex_uap_queue_bridged_pkt(priv, skb);
            return 0;
        }
    }
    return mwifiex_process_rx_packet(priv, skb);
}

// A frame that fills less than half of its receive buffer travels on in a
// buffer of its own size: a socket charges the whole buffer against its
// receive space, and full-size frames in the card's 4 KiB buffers used
// that space up at more than twice the rate TCP's advertised window
// assumes, so a busy receiver dropped segments at its backlog and TCP
// reassembled the rest out of order.
skbuff* rx_copybreak(skbuff* skb) {
    if (static_cast<u32>(skb->end - skb->head) <= 2 * skb->len) return skb;
    skbuff* n = alloc_skb(skb->len + 2, GFP_ATOMIC);
    if (!n) return skb;
    skb_reserve(n, 2);  // the IP header word-aligned
    memcpy(skb_put(n, skb->len), skb->data, skb->len);
    dev_kfree_skb_any(skb);
    return n;
}

// One Ethernet frame up the stack.
int mwifiex_recv_packet(mwifiex_bss_priv* priv, skbuff* skb) {
    if (!skb) return -1;
    skb = rx_copybreak(skb);
    if (!priv->netdev) {
        dev_kfree_skb_any(skb);
        return -1;
    }
    // A peer's direct-link set-up frame: its capabilities are kept, and
    // the frame goes on to the supplicant.
    if ((priv->adapter->fw_cap_info & 0x4000) && skb->len >= ETH_HLEN && skb->data[12] == 0x89 &&
        skb->data[13] == 0x0D)
        mwifiex_process_tdls_action_frame(priv, skb->data, static_cast<int>(skb->len));
    net_device* dev = priv->netdev;
    dev->stats.rx_packets++;
    dev->stats.rx_bytes += skb->len;
    skb->dev = dev;
    skb->l3_proto = eth_type_trans(skb, dev);
    // The receive work hands frames up on whichever processor it runs on:
    // each goes up at once, so a later run on the other processor cannot
    // overtake frames left in this one's backlog.
    if (in_interrupt())
        netif_rx(skb);
    else
        netif_rx_ni(skb);
    return 0;
}

namespace {

// An A-MSDU: its payload split into the Ethernet frames it carries.
int rx_amsdu(mwifiex_bss_priv* priv, skbuff* skb) {
    const u8* pd = skb->data;
    u16 off = get_le16(pd + 4), len = get_le16(pd + 2);
    skb_pull(skb, off);
    skb_trim(skb, len);
    if (!priv->netdev) {
        dev_kfree_skb_any(skb);
        return -1;
    }
    skbuff_queue list;
    skb_queue_head_init(&list);
    skb->dev = priv->netdev;
    ieee80211_amsdu_to_8023s(skb, &list, priv->netdev->dev_addr, NL80211_IFTYPE_STATION, 0, false);
    while (skbuff* frame = skb_dequeue(&list))
        if (mwifiex_recv_packet(priv, frame) == -1) pr_err("mwifiex: Rx of A-MSDU failed");
    return 0;
}

// On a Hotspot 2.0 network the network answers for addresses itself: a
// station must not learn from another's gratuitous ARP or its own-address
// IPv6 neighbour advertisement (an Ethernet frame).
bool hs2_gratuitous(const skbuff* skb) {
    const u8* f = skb->data;
    const u16 type = skb->len >= 14 ? static_cast<u16>(f[12] << 8 | f[13]) : 0;
    if (type == 0x0806 && skb->len >= 14 + 28) {
        const u8* arp = f + 14;
        const u16 op = static_cast<u16>(arp[6] << 8 | arp[7]);
        return (op == 1 || op == 2) && !memcmp(arp + 14, arp + 24, 4);
    }
    if (type == 0x86dd && skb->len >= 14 + 40 + 1) {
        const u8* ip6 = f + 14;
        return ip6[6] == 58 && ip6[40] == 136 && !memcmp(ip6 + 8, ip6 + 24, 16);
    }
    return false;
}

}  // namespace

int mwifiex_process_rx_packet(mwifiex_bss_priv* priv, skbuff* skb) {
    const u8* pd = skb->data;
    const u8 rate = pd[11], rate_info = pd[14];
    const s8 snr = static_cast<s8>(pd[12]), nf = static_cast<s8>(pd[13]);
    // The rate and signal of a frame taken (the descriptor's bytes stay
    // where they are as it is stripped).
    auto record = [&] {
        priv->rxpd_rate = rate;
        priv->rxpd_htinfo = rate_info;
        mwifiex_hist_data_add(priv, mwifiex_adjust_data_rate(priv, rate, rate_info), snr, nf);
    };
    if (get_le16(pd + 6) == PKT_TYPE_AMSDU) {
        record();
        return rx_amsdu(priv, skb);
    }
    rx_to_ethernet(skb);
    if (priv->hs2_enabled && hs2_gratuitous(skb)) {
        dev_kfree_skb_any(skb);
        return 0;
    }
    record();
    if (mwifiex_recv_packet(priv, skb) == -1) {
        pr_err("mwifiex: recv packet failed\n");
        return -1;
    }
    return 0;
}

namespace {

// A micro-AP's frame: its station keeps the frame's sequence number per
// priority, and frames under a block-ack agreement (and A-MSDUs) pass the
// reordering window before they are forwarded or delivered.
int mwifiex_process_uap_rx_packet(mwifiex_bss_priv* priv, skbuff* skb) {
    const u8* pd = skb->data;
    const u8* ta = skb->data + get_le16(pd + 4) + 6;
    const u16 seq = get_le16(pd + 8);
    const u8 type = static_cast<u8>(get_le16(pd + 6));
    const u8 tid = pd[10];
    if (tid >= MWIFIEX_MAX_TID) return mwifiex_handle_uap_rx_forward(priv, skb);
    if (type != PKT_TYPE_BAR) {
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        if (mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, ta)) n->rx_seq[tid] = seq;
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    }
    if (!priv->ap_11n_enabled || (type != PKT_TYPE_AMSDU && !mwifiex_11n_get_rx_reorder_tbl(priv, tid, ta))) {
        if (type != PKT_TYPE_BAR) return mwifiex_handle_uap_rx_forward(priv, skb);
        dev_kfree_skb_any(skb);  // a block-ack request carries no data
        return 0;
    }
    int ret = mwifiex_11n_rx_reorder_pkt(priv, seq, tid, ta, type, skb);
    if (ret && priv->netdev) priv->netdev->stats.rx_dropped++;
    if (ret || type == PKT_TYPE_BAR) dev_kfree_skb_any(skb);
    return ret;
}

}  // namespace

int mwifiex_handle_rx_packet(mwifiex_adapter_state* adapter, skbuff* skb) {
    if (skb->len < MWIFIEX_TXPD_SIZE) {
        pr_err("mwifiex: rx: descriptor cut (%u bytes)\n", skb->len);
        dev_kfree_skb_any(skb);
        return -1;
    }
    const u8* pd = skb->data;
    mwifiex_bss_priv* priv = mwifiex_get_priv_by_id(adapter, pd[1] & 0x0f, pd[0]);
    if (!priv) priv = mwifiex_get_priv(adapter, MWIFIEX_BSS_ROLE_ANY);
    if (!priv) {
        pr_err("mwifiex: data: priv not found. Drop RX packet\n");
        dev_kfree_skb_any(skb);
        return -1;
    }
    u16 off = get_le16(pd + 4), len = get_le16(pd + 2);
    bool uap = priv && priv->bss_role == MWIFIEX_BSS_ROLE_UAP;
    if (off + len > skb->len || off < MWIFIEX_TXPD_SIZE || len < ETH_HLEN) {
        if (uap)
            pr_err("mwifiex: wrong rx packet: len=%d, offset=%d, length=%d\n", skb->len, off, len);
        else
            pr_err("mwifiex: wrong rx packet: len=%d, rx_pkt_offset=%d, rx_pkt_length=%d\n", skb->len, off, len);
        if (priv && priv->netdev) priv->netdev->stats.rx_dropped++;
        dev_kfree_skb_any(skb);
        return 0;
    }
    if (get_le16(pd + 6) == PKT_TYPE_MGMT) {
        int ret = mwifiex_process_mgmt_packet(priv, skb);
        if (ret) pr_err("mwifiex: Rx of mgmt packet failed\n");
        dev_kfree_skb_any(skb);
        return ret;
    }
    if (uap) return mwifiex_process_uap_rx_packet(priv, skb);
    mwifiex_process_sta_rx_packet(priv, skb);
    return 0;
}
EXPORT_SYMBOL(mwifiex_handle_rx_packet);

void mwifiex_process_rx_queue(mwifiex_adapter_state* adapter) {
    while (skbuff* skb = skb_dequeue(&adapter->rx_data_q)) {
        atomic_dec(&adapter->rx_pending);
        mwifiex_handle_rx_packet(adapter, skb);
    }
    if (adapter->card_ops.rx_urbs_resubmit) adapter->card_ops.rx_urbs_resubmit(adapter);
}
