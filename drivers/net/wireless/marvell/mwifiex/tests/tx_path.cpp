// A station's transmit path from the stack's entry to the card's
// completion: the byte count is what the stack handed over (not the
// descriptor and padding pushed in front), a completion tells the
// watchdog the queue moves, and a received frame's BSS number is read
// from the low four bits of its descriptor byte; data the main loop sends
// ends a host sleep and waits during a scan; a card's failure is logged; frames waiting for their
// transmit status go with the link's state. A micro-AP's frames under a
// block-ack agreement pass its reordering window, and its stations'
// frames for each other are bounded.
#include <ulvek/etherdevice.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/11n_rxreorder.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr u8 ap[6] = {0x02, 0x41, 0x50, 0, 0, 1};
int taken;

// The card takes a frame and completes it at once.
int take(mwifiex_adapter_state*, u8, skbuff*, void*) {
    taken++;
    return 0;
}
int refuse(mwifiex_adapter_state*, u8, skbuff*, void*) { return -1; }
int card_cleans;
void card_clean(mwifiex_adapter_state*) { card_cleans++; }

skbuff* frame(u32 len, u32 headroom) {
    skbuff* skb = alloc_skb(headroom + len, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, headroom);
    u8* d = skb_put(skb, len);
    memset(d, 0, len);
    memcpy(d, ap, 6);
    d[12] = 0x08;
    // Whatever the stack left in the control block.
    memset(skb->ctl_buf, 0x5a, sizeof skb->ctl_buf);
    return skb;
}

}  // namespace

KTEST_SUITE(mwifiex_tx_completion) {
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    // A first interface (number 1, no net_device) ahead of ours (number 0).
    auto* other = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    net_device* dev = alloc_etherdev_mqs(sizeof(mwifiex_bss_priv*), 4, 1);
    KT_ASSERT(t, adapter && priv && other && dev);
    *static_cast<mwifiex_bss_priv**>(netdev_priv(dev)) = priv;
    spin_lock_init(&adapter->bss_prio_lock);
    adapter->card_ops.host_to_card = take;
    adapter->iface_type = MWIFIEX_USB;
    priv->adapter = adapter;
    priv->netdev = dev;
    priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    priv->bss_mode = NL80211_IFTYPE_STATION;
    priv->media_connected = true;
    memcpy(priv->curr_bss_params.mac_address, ap, 6);
    mwifiex_wmm_init_priv(priv);
    INIT_LIST_HEAD(&priv->sta_list);
    spin_lock_init(&priv->sta_list_spinlock);
    INIT_LIST_HEAD(&priv->tx_ba_stream_tbl_ptr);
    spin_lock_init(&priv->tx_ba_stream_tbl_lock);
    other->adapter = adapter;
    other->bss_num = 1;
    adapter->priv[0] = other;
    adapter->priv[1] = priv;
    adapter->priv_num = 2;
    mwifiex_ralist_add(priv, ap);

    // Two packets, one with room for the descriptor and one the driver
    // copies first: 60 + 1000 bytes counted, nothing of the descriptor.
    skbuff* a = frame(60, MWIFIEX_MIN_DATA_HEADER_LEN);
    skbuff* b = frame(1000, 16);
    KT_ASSERT(t, a && b);
    dev->trans_start = jiffies - 10 * HZ;
    netdev_get_tx_queue(dev, 1)->trans_start = jiffies - 10 * HZ;
    KT_EXPECT_EQ(t, mwifiex_hard_start_xmit(a, dev), NETDEV_TX_OK);
    KT_EXPECT_EQ(t, mwifiex_hard_start_xmit(b, dev), NETDEV_TX_OK);
    KT_EXPECT_EQ(t, atomic_read(&adapter->tx_pending), 2);
    mwifiex_wmm_process_tx(adapter);
    KT_EXPECT_EQ(t, taken, 2);
    KT_EXPECT_EQ(t, dev->stats.tx_packets, 2ul);
    KT_EXPECT_EQ(t, dev->stats.tx_bytes, 1060ul);
    KT_EXPECT_EQ(t, atomic_read(&adapter->tx_pending), 0);
    KT_EXPECT_EQ(t, atomic_read(&priv->wmm_tx_pending[1]), 0);
    // The completions refreshed the watchdog's time of every queue.
    KT_EXPECT(t, time_after_eq(dev->trans_start, jiffies - HZ));
    KT_EXPECT(t, time_after_eq(netdev_get_tx_queue(dev, 1)->trans_start, jiffies - HZ));

    // A received frame whose descriptor byte carries bits above the BSS
    // number still reaches interface 0, not the first one; a frame past its buffer is
    // dropped and counted, with 0 returned.
    skbuff* rx = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT(t, rx);
    u8* pd = skb_put(rx, MWIFIEX_TXPD_SIZE + 60);
    memset(pd, 0, MWIFIEX_TXPD_SIZE + 60);
    pd[0] = priv->bss_type;
    pd[1] = 0x30;  // BSS number 0
    pd[2] = 200;   // more than the buffer holds
    pd[4] = MWIFIEX_TXPD_SIZE;
    KT_EXPECT_EQ(t, mwifiex_handle_rx_packet(adapter, rx), 0);
    KT_EXPECT_EQ(t, dev->stats.rx_dropped, 1ul);

    // The debug printout lists a peer whose direct link runs, and the
    // wake-up request.
    INIT_LIST_HEAD(&priv->rx_reorder_tbl_ptr);
    spin_lock_init(&priv->rx_reorder_tbl_lock);
    mwifiex_sta_entry* peer = mwifiex_add_sta_entry(priv, ap);
    KT_ASSERT(t, peer);
    peer->tdls_status = TDLS_LINK_ACTIVE;
    adapter->wakeup_dev_req = true;
    char* text = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
    KT_ASSERT(t, text);
    KT_EXPECT(t, mwifiex_debug_info_to_buffer(priv, text, 4096) > 0);
    KT_EXPECT(t, strstr(text, "\nwakeup_dev_req=0x1 \n"));
    KT_EXPECT(t, strstr(text, "TDLS peer table:\npeer = 02:41:50:00:00:01\n"));
    kfree(text);
    mwifiex_del_sta_entry(priv, ap);

    // The main loop sends a packet while the firmware is in host sleep:
    // the data ends the host sleep.
    spin_lock_init(&adapter->main_lock);
    spin_lock_init(&adapter->cmd_pending_q_lock);
    INIT_LIST_HEAD(&adapter->cmd_pending_q);
    adapter->hs_configured = adapter->hs_activated = true;
    skbuff* c = frame(60, MWIFIEX_MIN_DATA_HEADER_LEN);
    KT_ASSERT(t, c);
    KT_EXPECT_EQ(t, mwifiex_hard_start_xmit(c, dev), NETDEV_TX_OK);
    KT_EXPECT_EQ(t, mwifiex_main_process(adapter), 0);
    KT_EXPECT_EQ(t, taken, 3);
    KT_EXPECT(t, !adapter->hs_activated);
    KT_EXPECT(t, !adapter->hs_configured);

    // During a scan data waits, unless the firmware comes back to the
    // channel between the scanned ones.
    adapter->scan_processing = true;
    skbuff* s = frame(60, MWIFIEX_MIN_DATA_HEADER_LEN);
    KT_ASSERT(t, s);
    KT_EXPECT_EQ(t, mwifiex_hard_start_xmit(s, dev), NETDEV_TX_OK);
    KT_EXPECT_EQ(t, mwifiex_main_process(adapter), 0);
    KT_EXPECT_EQ(t, taken, 3);
    adapter->scan_chan_gap_enabled = true;
    KT_EXPECT_EQ(t, mwifiex_main_process(adapter), 0);
    KT_EXPECT_EQ(t, taken, 4);
    adapter->scan_processing = adapter->scan_chan_gap_enabled = false;

    // A card that fails a frame: logged, the packet failed and counted.
    static constexpr char mark[] = "mwifiex-test: failing card\n";
    printk(KERN_INFO "%s", mark);
    adapter->card_ops.host_to_card = refuse;
    skbuff* d = frame(60, MWIFIEX_MIN_DATA_HEADER_LEN);
    KT_ASSERT(t, d);
    KT_EXPECT_EQ(t, mwifiex_hard_start_xmit(d, dev), NETDEV_TX_OK);
    mwifiex_wmm_process_tx(adapter);
    KT_EXPECT_EQ(t, log_count("mwifiex_write_data_async failed: 0xFFFFFFFF\n", mark), 1);
    KT_EXPECT_EQ(t, adapter->num_tx_h2c_fail, 1u);
    KT_EXPECT_EQ(t, dev->stats.tx_errors, 1ul);

    // A packet still waiting for its transmit status when the link's
    // state is cleaned goes with it.
    idr_init(&priv->ack_status_frames);
    spin_lock_init(&priv->ack_status_lock);
    skbuff* e = frame(60, MWIFIEX_MIN_DATA_HEADER_LEN);
    KT_ASSERT(t, e);
    skbuff* sent = mwifiex_clone_skb_for_tx_status(priv, e, MWIFIEX_BUF_FLAG_EAPOL_TX_STATUS);
    KT_ASSERT(t, sent != e);
    const int token = static_cast<u8>(sent->ctl_buf[MWIFIEX_CB_ACK_ID]);
    kfree_skb(sent);
    KT_EXPECT(t, idr_find(&priv->ack_status_frames, token));
    // The card's gathered frames and rings go too, the rings only while
    // the card is there.
    adapter->card_ops.aggr_buf_clean = card_clean;
    adapter->card_ops.ring_clean = card_clean;
    mwifiex_clean_txrx(priv);
    KT_EXPECT(t, !idr_find(&priv->ack_status_frames, token));
    KT_EXPECT_EQ(t, log_count("mwifiex: Have pending ack frames!\n", mark), 1);
    KT_EXPECT_EQ(t, card_cleans, 2);
    adapter->surprise_removed = true;
    mwifiex_clean_txrx(priv);
    KT_EXPECT_EQ(t, card_cleans, 3);
    adapter->surprise_removed = false;

    mwifiex_wmm_clean(priv);
    free_netdev(dev);
    kfree(other);
    kfree(priv);
    kfree(adapter);
}

namespace {

int int_handled;
int handle_int(mwifiex_adapter_state* adapter) {
    int_handled++;
    adapter->irq_status = 0;
    return 0;
}

}  // namespace

// A card that is not USB with 50 received packets waiting: the main loop
// yields to the receive work before it handles the card's interrupt, and
// handles it once the backlog is down.
KTEST_SUITE(mwifiex_main_loop_yields_to_rx) {
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    KT_ASSERT(t, adapter);
    spin_lock_init(&adapter->main_lock);
    spin_lock_init(&adapter->cmd_pending_q_lock);
    INIT_LIST_HEAD(&adapter->cmd_pending_q);
    adapter->iface_type = MWIFIEX_SDIO;
    adapter->card_ops.irq_status_process = handle_int;
    adapter->rx_work_on = true;
    atomic_set(&adapter->rx_pending, MWIFIEX_RX_PENDING_HIGH);
    adapter->irq_status = 1;
    KT_EXPECT_EQ(t, mwifiex_main_process(adapter), 0);
    KT_EXPECT(t, adapter->main_delayed);
    KT_EXPECT_EQ(t, int_handled, 0);
    atomic_set(&adapter->rx_pending, 0);
    adapter->main_delayed = false;
    KT_EXPECT_EQ(t, mwifiex_main_process(adapter), 0);
    KT_EXPECT_EQ(t, int_handled, 1);
    kfree(adapter);
}

// A peer's HT capability element decides whether it is an 802.11n peer
// and the A-MSDU size it takes (bit 11 of the capabilities field).
KTEST_SUITE(mwifiex_sta_ht_cap) {
    // An SSID element first, then (or not) the HT capability element.
    const struct {
        u8 cap_lo, cap_hi;
        bool with_ht;
        bool is_11n;
        u16 max_amsdu;
    } cases[] = {
        {0x6e, 0x00, true, true, 4096},
        {0x00, 0x08, true, true, 8192},
        {0xff, 0xf7, true, true, 4096},
        {0x00, 0x08, false, false, 0},
    };
    for (const auto& c : cases) {
        u8 ies[4 + 28] = {0, 2, 'a', 'p', 45, 26, c.cap_lo, c.cap_hi};
        mwifiex_sta_entry n = {};
        n.max_amsdu = 1;
        mwifiex_set_sta_ht_cap(nullptr, ies, c.with_ht ? sizeof ies : 4, &n);
        KT_EXPECT_EQ(t, n.is_11n_enabled, c.is_11n);
        KT_EXPECT_EQ(t, n.max_amsdu, c.max_amsdu);
    }
}

namespace {

u16 uap_got[8];
int uap_n;

int uap_collect(mwifiex_bss_priv*, skbuff* skb) {
    if (uap_n < 8) uap_got[uap_n++] = get_le16(skb->data + 8);
    kfree_skb(skb);
    return 0;
}

// A station's data frame to the micro-AP: the descriptor (interface 0,
// sequence number, priority 0), then an Ethernet header from `from` (to
// `to`, another station, when given).
skbuff* uap_frame(const u8* from, u16 seq, const u8* to = nullptr) {
    skbuff* skb = alloc_skb(MWIFIEX_TXPD_SIZE + 32, GFP_KERNEL);
    if (!skb) return nullptr;
    u8* pd = skb_put(skb, MWIFIEX_TXPD_SIZE + 20);
    memset(pd, 0, MWIFIEX_TXPD_SIZE + 20);
    put_le16(pd + 2, 20);
    put_le16(pd + 4, MWIFIEX_TXPD_SIZE);
    put_le16(pd + 8, seq);
    memcpy(pd + MWIFIEX_TXPD_SIZE + 6, from, 6);
    if (to) memcpy(pd + MWIFIEX_TXPD_SIZE, to, 6);
    return skb;
}

// The adapter's only interface, with its station list and reordering
// state; what it delivers is collected.
void rx_interface(mwifiex_adapter_state* adapter, mwifiex_bss_priv* priv) {
    spin_lock_init(&adapter->rx_proc_lock);
    priv->adapter = adapter;
    INIT_LIST_HEAD(&priv->sta_list);
    spin_lock_init(&priv->sta_list_spinlock);
    INIT_LIST_HEAD(&priv->rx_reorder_tbl_ptr);
    spin_lock_init(&priv->rx_reorder_tbl_lock);
    spin_lock_init(&priv->rx_pkt_lock);
    for (u16& s : priv->rx_seq) s = 0xffff;
    priv->rx_deliver = uap_collect;
    adapter->priv[0] = priv;
    adapter->priv_num = 1;
    uap_n = 0;
}

}  // namespace

KTEST_SUITE(mwifiex_uap_rx_reorder) {
    constexpr u8 sta[6] = {0x02, 0x53, 0x54, 0, 0, 7};
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    KT_ASSERT(t, adapter && priv);
    rx_interface(adapter, priv);
    priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
    priv->ap_11n_enabled = true;
    priv->media_connected = true;
    mwifiex_wmm_init_priv(priv);
    mwifiex_sta_entry* n = mwifiex_add_sta_entry(priv, sta);
    KT_ASSERT(t, n);
    KT_ASSERT(t, mwifiex_11n_create_rx_reorder_tbl(priv, sta, 0, 8, 0) == 0);

    // 1 waits for 0; the station's entry keeps the last sequence number.
    const u16 arrivals[] = {1, 0, 2};
    for (u16 seq : arrivals) {
        skbuff* skb = uap_frame(sta, seq);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, mwifiex_handle_rx_packet(adapter, skb), 0);
    }
    KT_ASSERT(t, uap_n == 3);
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, uap_got[i], static_cast<u16>(i));
    KT_EXPECT_EQ(t, n->rx_seq[0], 2);

    priv->rx_deliver = nullptr;
    mwifiex_11n_cleanup_reorder_tbl(priv);
    mwifiex_del_sta_entry(priv, sta);
    mwifiex_wmm_clean(priv);
    kfree(priv);
    kfree(adapter);
}

// A station's window for the access point's TID 0 holds frame 1 until 0
// comes; a group-addressed frame between them, whose sequence number is
// counted apart, goes by the window instead of moving it.
KTEST_SUITE(mwifiex_sta_rx_group_frame_passes_window) {
    constexpr u8 me[6] = {0x02, 0x53, 0x54, 0, 0, 9}, group[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr u8 ht_cap[28] = {45, 26};
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    KT_ASSERT(t, adapter && priv);
    rx_interface(adapter, priv);
    adapter->config_bands = BAND_B | BAND_G | BAND_GN;
    priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    priv->bss_mode = NL80211_IFTYPE_STATION;
    priv->media_connected = true;
    memcpy(priv->curr_addr, me, 6);
    memcpy(priv->curr_bss_params.mac_address, ap, 6);
    priv->curr_bss_params.bcn_ht_cap = ht_cap;
    KT_ASSERT(t, mwifiex_11n_create_rx_reorder_tbl(priv, ap, 0, 8, 0) == 0);

    struct {
        const u8* to;
        u16 seq;
    } const arrivals[] = {{me, 1}, {group, 300}, {me, 0}};
    for (const auto& a : arrivals) {
        skbuff* skb = uap_frame(ap, a.seq, a.to);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, mwifiex_handle_rx_packet(adapter, skb), 0);
    }
    KT_ASSERT(t, uap_n == 2);
    KT_EXPECT_EQ(t, uap_got[0], 0);
    KT_EXPECT_EQ(t, uap_got[1], 1);
    mwifiex_rx_reorder_tbl* w = mwifiex_11n_get_rx_reorder_tbl(priv, 0, ap);
    KT_ASSERT(t, w);
    KT_EXPECT_EQ(t, w->start_win, 2u);

    priv->rx_deliver = nullptr;
    mwifiex_11n_cleanup_reorder_tbl(priv);
    kfree(priv);
    kfree(adapter);
}

// Stations of the micro-AP sending to each other faster than the air
// takes it: at 1024 bridged frames a new one is dropped and the queued
// ones go until 128 are left; each one bridged counts as received.
KTEST_SUITE(mwifiex_uap_bridge_limit) {
    constexpr u8 sta_a[6] = {0x02, 0x53, 0x54, 0, 0, 1}, sta_b[6] = {0x02, 0x53, 0x54, 0, 0, 2};
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    net_device* dev = alloc_etherdev_mqs(sizeof(mwifiex_bss_priv*), 4, 1);
    KT_ASSERT(t, adapter && priv && dev);
    *static_cast<mwifiex_bss_priv**>(netdev_priv(dev)) = priv;
    priv->adapter = adapter;
    priv->netdev = dev;
    priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
    priv->bss_mode = NL80211_IFTYPE_AP;
    priv->media_connected = true;
    INIT_LIST_HEAD(&priv->sta_list);
    spin_lock_init(&priv->sta_list_spinlock);
    mwifiex_wmm_init_priv(priv);
    adapter->priv[0] = priv;
    adapter->priv_num = 1;
    KT_ASSERT(t, mwifiex_add_sta_entry(priv, sta_b));
    static constexpr char mark[] = "mwifiex-test: bridge limit\n";
    printk(KERN_INFO "%s", mark);
    for (int i = 0; i < 1025; i++) {
        skbuff* skb = uap_frame(sta_a, 0, sta_b);
        KT_ASSERT(t, skb);
        KT_ASSERT(t, mwifiex_handle_uap_rx_forward(priv, skb) == 0);
    }
    KT_EXPECT_EQ(t, log_count("Tx: Bridge packet limit reached. Drop packet!\n", mark), 1);
    KT_EXPECT_EQ(t, atomic_read(&priv->pending_bridged_pkts), 128);
    KT_EXPECT_EQ(t, atomic_read(&priv->tx_pkts_queued), 128);
    KT_EXPECT_EQ(t, atomic_read(&adapter->tx_pending), 128);
    KT_EXPECT_EQ(t, dev->stats.rx_packets, 1024ul);
    KT_EXPECT_EQ(t, dev->stats.tx_errors, 896ul);
    priv->media_connected = false;  // the test's device has no queue discipline to wake
    mwifiex_wmm_clean(priv);
    mwifiex_del_sta_entry(priv, sta_b);
    free_netdev(dev);
    kfree(priv);
    kfree(adapter);
}

// A card removed with received frames still queued for the receive work:
// shutdown drops them, each counted on the interface its descriptor names
// (here the second interface, number 1), and the queue count is back at 0.
KTEST_SUITE(mwifiex_shutdown_counts_queued_rx) {
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* first = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    auto* second = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    net_device* dev0 = alloc_etherdev_mqs(sizeof(mwifiex_bss_priv*), 4, 1);
    net_device* dev1 = alloc_etherdev_mqs(sizeof(mwifiex_bss_priv*), 4, 1);
    KT_ASSERT(t, adapter && first && second && dev0 && dev1);
    mwifiex_init_lock_list(adapter);
    init_waitqueue_head(&adapter->init_wait_q);
    init_waitqueue_head(&adapter->cmd_wait_q);
    init_waitqueue_head(&adapter->hs_activate_wait_q);
    setup_timer(&adapter->cmd_timer, [](unsigned long) {}, 0);
    mwifiex_bss_priv* privs[2] = {first, second};
    net_device* devs[2] = {dev0, dev1};
    for (int i = 0; i < 2; i++) {
        mwifiex_bss_priv* p = privs[i];
        p->adapter = adapter;
        p->bss_num = static_cast<u8>(i);
        p->bss_type = MWIFIEX_BSS_TYPE_STA;
        p->netdev = devs[i];
        INIT_LIST_HEAD(&p->rx_reorder_tbl_ptr);
        spin_lock_init(&p->rx_reorder_tbl_lock);
        spin_lock_init(&p->rx_pkt_lock);
        mwifiex_wmm_init_priv(p);
        skb_queue_head_init(&p->tdls_txq);
        idr_init(&p->ack_status_frames);
        spin_lock_init(&p->ack_status_lock);
        mwifiex_uap_init(p);
        mwifiex_11n_init(p);
        adapter->priv[i] = p;
    }
    adapter->priv_num = 2;
    adapter->hw_state = MWIFIEX_HW_STATUS_READY;
    for (int n = 0; n < 3; n++) {
        skbuff* skb = alloc_skb(MWIFIEX_TXPD_SIZE + 60, GFP_KERNEL);
        KT_ASSERT(t, skb);
        u8* pd = skb_put(skb, MWIFIEX_TXPD_SIZE + 60);
        memset(pd, 0, MWIFIEX_TXPD_SIZE + 60);
        pd[0] = MWIFIEX_BSS_TYPE_STA;
        pd[1] = 1;
        skb_queue_tail(&adapter->rx_data_q, skb);
        atomic_inc(&adapter->rx_pending);
    }
    KT_EXPECT_EQ(t, mwifiex_shutdown_drv(adapter), 0);
    KT_EXPECT_EQ(t, adapter->hw_state, MWIFIEX_HW_STATUS_NOT_READY);
    KT_EXPECT_EQ(t, atomic_read(&adapter->rx_pending), 0);
    KT_EXPECT_EQ(t, dev1->stats.rx_dropped, 3ul);
    KT_EXPECT_EQ(t, dev0->stats.rx_dropped, 0ul);
    free_netdev(dev0);
    free_netdev(dev1);
    kfree(first);
    kfree(second);
    kfree(adapter);
}
