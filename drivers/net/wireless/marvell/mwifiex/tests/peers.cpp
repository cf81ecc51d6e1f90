// The peers an interface keeps for stations of its network, against more
// stations than it keeps: station entries (those only a set-up frame made
// give way, oldest first; those a link uses never do, and with every entry
// in use a new peer gets none) and the automatic direct-link peers (the
// oldest without a running link gives way).
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmstat.h>

#include "drivers/net/wireless/marvell/mwifiex/11n_rxreorder.h"
#include "drivers/net/wireless/marvell/mwifiex/main.h"

namespace {

struct fixture {
    mwifiex_adapter_state* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    mwifiex_bss_priv* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    bool ok() const { return adapter && priv; }
    fixture() {
        if (!ok()) return;
        priv->adapter = adapter;
        priv->bss_type = MWIFIEX_BSS_TYPE_STA;
        adapter->fw_cap_info = 0x4000;
        adapter->auto_tdls = true;
        mwifiex_uap_init(priv);
        INIT_LIST_HEAD(&priv->auto_tdls_list);
        spin_lock_init(&priv->auto_tdls_lock);
        mwifiex_wmm_init_priv(priv);
        mwifiex_11n_init(priv);
    }
    ~fixture() {
        if (priv) {
            mwifiex_wmm_clean(priv);
            mwifiex_11n_delete_all_tx_ba_stream_tbl(priv);
            mwifiex_del_all_sta_list(priv);
            while (!list_empty(&priv->auto_tdls_list)) {
                list_link* l = priv->auto_tdls_list.next;
                list_del(l);
                kfree(l);  // the link is the record's first member
            }
        }
        kfree(priv);
        kfree(adapter);
    }
    // An 802.11n micro-AP with its receive windows' list.
    void as_uap() {
        priv->bss_type = MWIFIEX_BSS_TYPE_UAP;
        priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
        priv->ap_11n_enabled = true;
        INIT_LIST_HEAD(&priv->rx_reorder_tbl_ptr);
        spin_lock_init(&priv->rx_reorder_tbl_lock);
        spin_lock_init(&priv->rx_pkt_lock);
    }
    mwifiex_sta_entry* from_frame(u32 i) {
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        mwifiex_sta_entry* n = mwifiex_add_sta_entry_locked(priv, mac(i), true);
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        return n;
    }
    static const u8* mac(u32 i) {
        static u8 m[6];
        const u8 v[6] = {0x02, 0x50, 0x45, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)};
        memcpy(m, v, 6);
        return m;
    }
};

int length(list_link* head) {
    int n = 0;
    for (list_link* l = head->next; l != head; l = l->next) n++;
    return n;
}

}  // namespace

KTEST_SUITE(mwifiex_sta_entries_bounded) {
    fixture f;
    KT_ASSERT(t, f.ok());
    // Two peers with links, one the user asked for: neither gives way.
    mwifiex_sta_entry* linked = f.from_frame(0);
    KT_ASSERT(t, linked);
    linked->tdls_status = TDLS_LINK_ACTIVE;
    KT_ASSERT(t, mwifiex_add_sta_entry(f.priv, fixture::mac(1)));
    u32 made = 0;
    for (u32 i = 2; i < 1000; i++) made += f.from_frame(i) != nullptr;
    KT_EXPECT_EQ(t, made, 998u);
    KT_EXPECT_EQ(t, f.priv->sta_count, MWIFIEX_MAX_STA_ENTRIES);
    KT_EXPECT_EQ(t, length(&f.priv->sta_list), MWIFIEX_MAX_STA_ENTRIES);
    KT_EXPECT(t, mwifiex_get_sta_entry(f.priv, fixture::mac(0)) == linked);
    KT_EXPECT(t, mwifiex_get_sta_entry(f.priv, fixture::mac(1)));
    KT_EXPECT(t, mwifiex_get_sta_entry(f.priv, fixture::mac(999)));
    KT_EXPECT(t, !mwifiex_get_sta_entry(f.priv, fixture::mac(2)));
    // Every entry in use by a link: a new peer gets none.
    mwifiex_sta_entry* n;
    list_for_each_entry(n, &f.priv->sta_list, list) n->tdls_status = TDLS_LINK_ACTIVE;
    KT_EXPECT(t, !f.from_frame(5000));
    KT_EXPECT(t, !mwifiex_add_sta_entry(f.priv, fixture::mac(5001)));
    KT_EXPECT_EQ(t, f.priv->sta_count, MWIFIEX_MAX_STA_ENTRIES);
}

KTEST_SUITE(mwifiex_auto_tdls_peers_bounded) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_add_auto_tdls_peer(f.priv, fixture::mac(0));
    mwifiex_auto_tdls_update_peer_status(f.priv, fixture::mac(0), TDLS_LINK_ACTIVE);
    for (u32 i = 1; i < 1000; i++) mwifiex_add_auto_tdls_peer(f.priv, fixture::mac(i));
    KT_EXPECT_EQ(t, length(&f.priv->auto_tdls_list), MWIFIEX_MAX_STA_ENTRIES);
    // The running link stayed first; the newest is last (a peer record
    // begins with its list link, then its address).
    KT_EXPECT(t, !memcmp(reinterpret_cast<u8*>(f.priv->auto_tdls_list.next + 1), fixture::mac(0), 6));
    KT_EXPECT(t, !memcmp(reinterpret_cast<u8*>(f.priv->auto_tdls_list.prev + 1), fixture::mac(999), 6));
}

// A received direct-link discovery response (a public action frame,
// behind its 16-bit length with a four-address header) gives its sender's
// signal, SNR 40 over a noise floor of -90 dBm: 50 dB; another public
// action frame says nothing of it.
KTEST_SUITE(mwifiex_tdls_discovery_response_signal) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_add_auto_tdls_peer(f.priv, fixture::mac(1));
    auto* peer = reinterpret_cast<mwifiex_auto_tdls_peer*>(f.priv->auto_tdls_list.next);
    const struct {
        u8 action;
        int rssi;
    } cases[] = {{15, 0}, {14, 50}};
    for (const auto& c : cases) {
        skbuff* skb = alloc_skb(MWIFIEX_TXPD_SIZE + 64, GFP_KERNEL);
        KT_ASSERT(t, skb);
        u8* pd = skb_put(skb, MWIFIEX_TXPD_SIZE + 2 + 30 + 2);
        memset(pd, 0, skb->len);
        put_le16(pd + 2, 2 + 30 + 2);
        put_le16(pd + 4, MWIFIEX_TXPD_SIZE);
        put_le16(pd + 6, PKT_TYPE_MGMT);
        pd[12] = 40;
        pd[13] = static_cast<u8>(-90);
        u8* m = pd + MWIFIEX_TXPD_SIZE;
        put_le16(m, 30 + 2);
        put_le16(m + 2, 0x00d0);
        memcpy(m + 2 + 10, fixture::mac(1), 6);
        m[2 + 30] = 4;
        m[2 + 31] = c.action;
        mwifiex_process_mgmt_packet(f.priv, skb);  // no wireless core here: -1
        kfree_skb(skb);
        KT_EXPECT_EQ(t, peer->rssi, c.rssi);
    }
}

// The micro-AP's firmware reporting thousands of stations associating
// (half of them 802.11n, some again and again) keeps at most the table's
// entries and no growing memory; a station that leaves makes room for the
// next, and the same station associating again takes no second entry.
KTEST_SUITE(mwifiex_uap_station_events_bounded) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    mwifiex_adapter_state* adapter = f.adapter;
    f.as_uap();
    skbuff* ev = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, ev);
    // Body: two reserved bytes, the station's address, then the request
    // frame's TLV (frame control, capability, listen interval, elements).
    auto event = [&](u32 cause, u32 i, bool ht) {
        u8* e = adapter->event_body;
        memset(e, 0, 40);
        memcpy(e + 2, fixture::mac(i), 6);
        const u8 tlv[] = {0x68, 0x01, 10, 0, 0x00, 0x00, 0x21, 0x00, 0x0a, 0x00, ht ? u8{45} : u8{50}, 2, 0, 0};
        memcpy(e + 8, tlv, sizeof tlv);
        skb_trim(ev, 0);
        skb_put(ev, 8 + sizeof tlv);
        adapter->event_skb = ev;
        adapter->event_cause = cause;
        return mwifiex_process_uap_event(priv);
    };
    // Past the first events the table is full: what the rest add is what
    // the flood keeps.
    long slab_before = 0;
    int refused = 0;
    for (u32 i = 0; i < 3000; i++) {
        if (i == 200) slab_before = global_page_state(NR_SLAB_UNRECLAIMABLE) + global_page_state(NR_SLAB_RECLAIMABLE);
        refused += event(EVENT_UAP_STA_ASSOC, i % 7 == 0 ? 1 : i, i % 7 == 0 || (i & 1)) < 0;
    }
    const long slab_after = global_page_state(NR_SLAB_UNRECLAIMABLE) + global_page_state(NR_SLAB_RECLAIMABLE);
    KT_EXPECT_EQ(t, priv->sta_count, MWIFIEX_MAX_STA_ENTRIES);
    KT_EXPECT_EQ(t, length(&priv->sta_list), MWIFIEX_MAX_STA_ENTRIES);
    KT_EXPECT(t, refused > 2500);
    KT_EXPECT(t, slab_after - slab_before <= 4);
    // Station 1, heard often, holds one entry, its 802.11n state from the
    // latest request.
    mwifiex_sta_entry* one = mwifiex_get_sta_entry(priv, fixture::mac(1));
    KT_ASSERT(t, one);
    KT_EXPECT(t, one->is_11n_enabled);
    KT_EXPECT_EQ(t, event(EVENT_UAP_STA_ASSOC, 1, false), 0);
    KT_EXPECT(t, !one->is_11n_enabled);
    KT_EXPECT_EQ(t, priv->sta_count, MWIFIEX_MAX_STA_ENTRIES);
    // One leaves: the next new station gets its entry.
    KT_EXPECT_EQ(t, event(EVENT_UAP_STA_DEAUTH, 1, false), 0);
    KT_EXPECT(t, !mwifiex_get_sta_entry(priv, fixture::mac(1)));
    KT_EXPECT_EQ(t, event(EVENT_UAP_STA_ASSOC, 9000, true), 0);
    KT_EXPECT(t, mwifiex_get_sta_entry(priv, fixture::mac(9000)));
    adapter->event_skb = nullptr;
    kfree_skb(ev);
}

// A station that leaves the micro-AP takes with it its receive window,
// its transmit block-ack stream and its transmit queues.
KTEST_SUITE(mwifiex_uap_station_leaves_clean) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    mwifiex_adapter_state* adapter = f.adapter;
    f.as_uap();
    const u8* mac = fixture::mac(5);
    u8 sta[6];
    memcpy(sta, mac, 6);
    KT_ASSERT(t, mwifiex_add_sta_entry(priv, sta));
    mwifiex_get_sta_entry(priv, sta)->is_11n_enabled = true;
    KT_ASSERT(t, mwifiex_11n_create_rx_reorder_tbl(priv, sta, 3, 16, 0) == 0);
    auto* stream = static_cast<mwifiex_tx_ba_stream*>(kzalloc(sizeof(mwifiex_tx_ba_stream), GFP_KERNEL));
    KT_ASSERT(t, stream);
    stream->tid = 3;
    memcpy(stream->ra, sta, 6);
    stream->ba_status = BA_SETUP_COMPLETE;
    list_add_tail(&stream->list, &priv->tx_ba_stream_tbl_ptr);
    mwifiex_ralist_add(priv, sta);
    KT_ASSERT(t, length(&priv->tid_tbl_ptr[0]) == 1);

    memset(adapter->event_body, 0, 8);
    memcpy(adapter->event_body + 2, sta, 6);
    adapter->event_skb = nullptr;
    adapter->event_cause = EVENT_UAP_STA_DEAUTH;
    KT_EXPECT_EQ(t, mwifiex_process_uap_event(priv), 0);
    KT_EXPECT(t, !mwifiex_get_sta_entry(priv, sta));
    KT_EXPECT(t, !mwifiex_11n_get_rx_reorder_tbl(priv, 3, sta));
    KT_EXPECT_EQ(t, length(&priv->tx_ba_stream_tbl_ptr), 0);
    KT_EXPECT_EQ(t, length(&priv->tid_tbl_ptr[0]) + length(&priv->tid_tbl_ptr[7]), 0);
}

// A direct link that fails to come up takes its 802.11n agreements with
// it: the peer's receive windows and our streams towards it go, the
// access point's stay.
KTEST_SUITE(mwifiex_tdls_link_gone_ends_agreements) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    INIT_LIST_HEAD(&priv->rx_reorder_tbl_ptr);
    spin_lock_init(&priv->rx_reorder_tbl_lock);
    spin_lock_init(&priv->rx_pkt_lock);
    skb_queue_head_init(&priv->tdls_txq);
    u8 peer[6], ap[6];
    memcpy(peer, fixture::mac(7), 6);
    memcpy(ap, fixture::mac(8), 6);
    mwifiex_sta_entry* sta = mwifiex_add_sta_entry(priv, peer);
    KT_ASSERT(t, sta);
    sta->is_11n_enabled = true;
    sta->tdls_status = TDLS_LINK_FAILED;
    KT_ASSERT(t, mwifiex_11n_create_rx_reorder_tbl(priv, peer, 2, 16, 0) == 0);
    const u8* const ras[] = {peer, ap};
    for (const u8* ra : ras) {
        auto* stream = static_cast<mwifiex_tx_ba_stream*>(kzalloc(sizeof(mwifiex_tx_ba_stream), GFP_KERNEL));
        KT_ASSERT(t, stream);
        stream->tid = 2;
        memcpy(stream->ra, ra, 6);
        stream->ba_status = BA_SETUP_COMPLETE;
        list_add_tail(&stream->list, &priv->tx_ba_stream_tbl_ptr);
    }

    KT_EXPECT_EQ(t, mwifiex_tdls_oper(priv, peer, MWIFIEX_TDLS_ENABLE_LINK), -1);
    KT_EXPECT(t, !mwifiex_get_sta_entry(priv, peer));
    KT_EXPECT(t, !mwifiex_11n_get_rx_reorder_tbl(priv, 2, peer));
    KT_ASSERT(t, length(&priv->tx_ba_stream_tbl_ptr) == 1);
    KT_EXPECT(t, !memcmp(list_first_entry(&priv->tx_ba_stream_tbl_ptr, mwifiex_tx_ba_stream, list)->ra, ap, 6));
}

// The custom-element slots of an interface (no micro-AP here, so nothing
// goes to a firmware): a beacon tail's RSN element takes the first free
// slot and becomes the general index; installing again with the same
// frames reuses it; a slot another interface of the adapter holds is not
// chosen; a tail without RSN, WPA or channel-switch elements installs
// nothing; a deletion naming a slot must clear it (mask 0), and after it
// the general index is free and the slot empty.
KTEST_SUITE(mwifiex_custom_ie_slots) {
    fixture f;
    KT_ASSERT(t, f.ok());
    auto* other = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    KT_ASSERT(t, other);
    mwifiex_bss_priv* p = f.priv;
    f.adapter->max_mgmt_ie_index = 16;
    f.adapter->priv[0] = p;
    f.adapter->priv[1] = other;
    f.adapter->priv_num = 2;
    static const u8 rsn_tail[] = {0, 2, 'a', 'p', 48, 4, 1, 0, 0, 0};
    static const u8 plain_tail[] = {0, 2, 'a', 'p', 50, 1, 0x6c};
    cfg80211_beacon_data bcn = {};
    bcn.tail = rsn_tail;
    bcn.tail_len = sizeof rsn_tail;
    KT_EXPECT_EQ(t, mwifiex_set_mgmt_ies(p, &bcn), 0);
    KT_EXPECT_EQ(t, p->gen_idx, 0);
    KT_EXPECT(t, p->mgmt_ie[0].ie_length == 6 && !memcmp(p->mgmt_ie[0].ie_buffer, rsn_tail + 4, 6));
    KT_EXPECT_EQ(t, p->mgmt_ie[0].mgmt_subtype_mask, MGMT_MASK_BEACON | MGMT_MASK_PROBE_RESP | MGMT_MASK_ASSOC_RESP);
    KT_EXPECT_EQ(t, mwifiex_set_mgmt_ies(p, &bcn), 0);
    KT_EXPECT_EQ(t, p->gen_idx, 0);
    // The other interface holds slot 0 with other frames: it gets slot 1.
    other->adapter = f.adapter;
    other->gen_idx = MWIFIEX_AUTO_IDX_MASK;
    KT_EXPECT_EQ(t, mwifiex_set_mgmt_ies(other, &bcn), 0);
    KT_EXPECT_EQ(t, other->gen_idx, 1);
    bcn.tail = plain_tail;
    bcn.tail_len = sizeof plain_tail;
    other->gen_idx = MWIFIEX_AUTO_IDX_MASK;
    KT_EXPECT_EQ(t, mwifiex_set_mgmt_ies(other, &bcn), 0);
    KT_EXPECT_EQ(t, other->gen_idx, MWIFIEX_AUTO_IDX_MASK);
    mwifiex_ie bad = {};
    bad.ie_index = 0;
    bad.mgmt_subtype_mask = MGMT_MASK_BEACON;
    u16 idx = 0;
    KT_EXPECT_EQ(t, mwifiex_update_uap_custom_ie(p, &bad, &idx, nullptr, nullptr, nullptr, nullptr), -1);
    p->beacon_idx = p->proberesp_idx = p->assocresp_idx = MWIFIEX_AUTO_IDX_MASK;
    KT_EXPECT_EQ(t, mwifiex_del_mgmt_ies(p), 0);
    KT_EXPECT_EQ(t, p->gen_idx, MWIFIEX_AUTO_IDX_MASK);
    KT_EXPECT(t, !p->mgmt_ie[0].ie_length && !p->mgmt_ie[0].mgmt_subtype_mask);
    f.adapter->priv[0] = f.adapter->priv[1] = nullptr;
    f.adapter->priv_num = 0;
    kfree(other);
}

// Packets held for a peer while its direct link is set up: released over
// the link once it is enabled (on the peer's own queue, marked as the
// link's), through the access point when the link failed; either way a
// packet waiting to report its transmit status keeps that mark and token.
KTEST_SUITE(mwifiex_tdls_held_packets_released) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    priv->bss_mode = NL80211_IFTYPE_STATION;
    priv->media_connected = true;
    INIT_LIST_HEAD(&priv->rx_reorder_tbl_ptr);
    spin_lock_init(&priv->rx_reorder_tbl_lock);
    spin_lock_init(&priv->rx_pkt_lock);
    skb_queue_head_init(&priv->tdls_txq);
    u8 ap[6], up[6], failed[6];
    memcpy(ap, fixture::mac(1), 6);
    memcpy(up, fixture::mac(2), 6);
    memcpy(failed, fixture::mac(3), 6);
    memcpy(priv->curr_bss_params.mac_address, ap, 6);
    mwifiex_ralist_add(priv, ap);
    const struct {
        const u8* peer;
        u8 status;
        int ret;
        const u8* queue;  // where the packet goes
        u8 flags;         // its marks there
    } rows[] = {
        {up, TDLS_LINK_SETTING_UP, 0, up, MWIFIEX_BUF_FLAG_EAPOL_TX_STATUS | MWIFIEX_BUF_FLAG_TDLS_PKT},
        {failed, TDLS_LINK_FAILED, -1, ap, MWIFIEX_BUF_FLAG_EAPOL_TX_STATUS},
    };
    for (const auto& r : rows) {
        mwifiex_sta_entry* sta = mwifiex_add_sta_entry(priv, r.peer);
        KT_ASSERT(t, sta);
        sta->tdls_status = r.status;
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        KT_ASSERT(t, skb);
        memset(skb_put(skb, 60), 0, 60);
        memcpy(skb->data, r.peer, 6);
        mwifiex_init_tx_cb(priv, skb);
        skb->ctl_buf[MWIFIEX_CB_FLAGS] = static_cast<char>(MWIFIEX_BUF_FLAG_EAPOL_TX_STATUS | MWIFIEX_BUF_FLAG_TDLS_PKT);
        skb->ctl_buf[MWIFIEX_CB_ACK_ID] = 9;
        skb_queue_tail(&priv->tdls_txq, skb);
        KT_EXPECT_EQ(t, mwifiex_tdls_oper(priv, r.peer, MWIFIEX_TDLS_ENABLE_LINK), r.ret);
        KT_EXPECT(t, skb_queue_empty(&priv->tdls_txq));
        mwifiex_ra_queue* q = mwifiex_wmm_get_queue_raptr(priv, 0, r.queue);
        skbuff* got = q ? skb_peek(&q->skb_head) : nullptr;
        if (KT_EXPECT(t, got == skb)) {
            KT_EXPECT_EQ(t, static_cast<u8>(got->ctl_buf[MWIFIEX_CB_FLAGS]), r.flags);
            KT_EXPECT_EQ(t, got->ctl_buf[MWIFIEX_CB_ACK_ID], 9);
        }
        if (q == mwifiex_wmm_get_queue_raptr(priv, 0, up)) KT_EXPECT(t, q && q->tdls_link);
    }
}

// The discovery response, a public action frame through the management
// path: the set-up elements but for WMM information, then the link
// identifier with the peer as initiator, marked as the link's, TID 5.
KTEST_SUITE(mwifiex_tdls_discovery_response_elements) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    auto* w = static_cast<wiphy*>(kzalloc(sizeof(wiphy), GFP_KERNEL));
    KT_ASSERT(t, w);
    f.adapter->wiphy = w;  // no bands: no HT capabilities either
    priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    priv->bss_mode = NL80211_IFTYPE_STATION;
    priv->media_connected = true;
    u8 ap[6], peer[6];
    memcpy(ap, fixture::mac(1), 6);
    memcpy(peer, fixture::mac(2), 6);
    memcpy(priv->curr_bss_params.mac_address, ap, 6);
    memcpy(priv->curr_addr, fixture::mac(9), 6);
    static constexpr u8 rates[3] = {0x82, 0x84, 0x8b};
    memcpy(priv->curr_bss_params.supported_rates, rates, 3);
    KT_EXPECT_EQ(t, mwifiex_send_tdls_action_frame(priv, peer, 7, nullptr, 0), 0);
    skbuff* skb = nullptr;
    for (list_link& head : priv->tid_tbl_ptr) {
        mwifiex_ra_queue* q;
        list_for_each_entry(q, &head, list) if (!skb) skb = skb_peek(&q->skb_head);
    }
    if (KT_EXPECT(t, skb)) {
        KT_EXPECT(t, skb->ctl_buf[MWIFIEX_CB_FLAGS] & MWIFIEX_BUF_FLAG_TDLS_PKT);
        KT_EXPECT_EQ(t, skb->tx_priority, 5u);
        const u8* fr = skb->data + 10;  // behind the firmware's header
        KT_EXPECT_EQ(t, get_le16(fr), 0x00d0);
        KT_EXPECT(t, fr[30] == 4 && fr[31] == 14 && fr[32] == 7);
        const u8* e = fr + 35;
        const u8* end = skb->data + skb->len;
        u8 ids[8];
        int n = 0;
        const u8* link = nullptr;
        for (; e + 2 <= end && n < 8; e += 2 + e[1]) {
            if (e[0] == 101) link = e;
            ids[n++] = e[0];
        }
        static constexpr u8 want[] = {1, 127, 46, 101};
        KT_EXPECT_EQ(t, n, 4);
        KT_EXPECT(t, n == 4 && !memcmp(ids, want, 4));
        KT_EXPECT(t, link && link[1] == 18 && !memcmp(link + 2, ap, 6) && !memcmp(link + 8, peer, 6) &&
                         !memcmp(link + 14, priv->curr_addr, 6));
    }
    f.adapter->wiphy = nullptr;
    kfree(w);
}

// A peer's set-up request: too short for its capability it is ignored; at
// 20 bytes the peer gets an entry with the capability and nothing else;
// its rates are the supported ones and the extended ones after them, as
// many as the entry holds (32 of 38).
KTEST_SUITE(mwifiex_tdls_setup_request_kept) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    priv->media_connected = true;
    u8 frame[20 + 2 + 8 + 2 + 30] = {};
    memcpy(frame + 6, fixture::mac(4), 6);
    frame[12] = 0x89;
    frame[13] = 0x0d;
    frame[14] = 2;   // TDLS
    frame[15] = 12;  // TDLS category
    frame[16] = 0;   // set-up request
    frame[17] = 1;   // dialog token
    put_le16(frame + 18, 0x0431);
    mwifiex_process_tdls_action_frame(priv, frame, 19);
    KT_EXPECT(t, !mwifiex_get_sta_entry(priv, fixture::mac(4)));
    mwifiex_process_tdls_action_frame(priv, frame, 20);
    mwifiex_sta_entry* sta = mwifiex_get_sta_entry(priv, fixture::mac(4));
    if (KT_EXPECT(t, sta)) {
        KT_EXPECT_EQ(t, sta->tdls_capability, 0x0431);
        KT_EXPECT_EQ(t, sta->tdls_rates_len, 0);
    }
    u8* e = frame + 20;
    e[0] = 1;
    e[1] = 8;
    for (int i = 0; i < 8; i++) e[2 + i] = static_cast<u8>(0x82 + i);
    e[10] = 50;
    e[11] = 30;
    for (int i = 0; i < 30; i++) e[12 + i] = static_cast<u8>(0x10 + i);
    mwifiex_process_tdls_action_frame(priv, frame, sizeof frame);
    sta = mwifiex_get_sta_entry(priv, fixture::mac(4));
    if (KT_EXPECT(t, sta) && KT_EXPECT_EQ(t, sta->tdls_rates_len, 32)) {
        KT_EXPECT_EQ(t, sta->tdls_rates[7], 0x89);
        KT_EXPECT_EQ(t, sta->tdls_rates[8], 0x10);
        KT_EXPECT_EQ(t, sta->tdls_rates[31], 0x10 + 23);
    }
}
