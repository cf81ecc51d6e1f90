// Transmit block-ack streams: towards a station's AP, how many the
// firmware is asked for at once (its own limit on firmware interface 15)
// and none while WPS runs; from a micro-AP, towards each 802.11n station
// that allows them, and from a station to a direct-link peer that does. The card is gone, so the ADDBA commands go nowhere; the
// stream table shows what was asked.
#include <ulvek/ktest.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"

namespace {

const u8 kAp[6] = {0x02, 0x41, 0x50, 0, 0, 1};
const u8 kDa[6] = {0x02, 0x44, 0x41, 0, 0, 2};

struct fixture {
    mwifiex_adapter_state* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    mwifiex_bss_priv* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    bool ok() const { return adapter && priv; }
    fixture(u8 api, u32 dev_cap) {
        if (!ok()) return;
        priv->adapter = adapter;
        adapter->priv[0] = priv;
        adapter->priv_num = 1;
        adapter->surprise_removed = true;
        adapter->fw_api_ver = api;
        adapter->hw_dot_11n_dev_cap = dev_cap;
        priv->bss_role = MWIFIEX_BSS_ROLE_STA;
        priv->media_connected = true;
        priv->bss_11n = true;
        memcpy(priv->curr_bss_params.mac_address, kAp, 6);
        mwifiex_uap_init(priv);
        mwifiex_11n_init(priv);
        // Equal priorities: no stream is given up for another.
        for (int i = 0; i < MWIFIEX_MAX_TID; i++) priv->ampdu_user_prio[i] = 5;
    }
    ~fixture() {
        if (priv) {
            mwifiex_11n_delete_all_tx_ba_stream_tbl(priv);
            mwifiex_del_all_sta_list(priv);
        }
        kfree(priv);
        kfree(adapter);
    }
    // Enough packets of each TID to pass any threshold.
    void send(int tids, const u8* da = kDa, u8 cb_flags = 0, int first_tid = 0) {
        for (int tid = first_tid; tid < first_tid + tids; tid++)
            for (int k = 0; k < 40; k++) {
                skbuff* skb = alloc_skb(128, GFP_KERNEL);
                if (!skb) return;
                u8* p = skb_put(skb, MWIFIEX_TXPD_SIZE + ETH_HLEN);
                memset(p, 0, MWIFIEX_TXPD_SIZE + ETH_HLEN);
                p[4] = MWIFIEX_TXPD_SIZE;  // the frame behind the descriptor
                memcpy(p + MWIFIEX_TXPD_SIZE, da, 6);
                skb->tx_priority = static_cast<u32>(tid);
                skb->ctl_buf[MWIFIEX_CB_FLAGS] = cb_flags;
                mwifiex_11n_tx_check(priv, skb);
                kfree_skb(skb);
            }
    }
    int streams() {
        int n = 0;
        for (list_link* l = priv->tx_ba_stream_tbl_ptr.next; l != &priv->tx_ba_stream_tbl_ptr; l = l->next) n++;
        return n;
    }
};

}  // namespace

KTEST_SUITE(mwifiex_tx_ba_stream_limit) {
    const struct {
        u8 api;
        u32 dev_cap;
        bool wps;
        int want;
    } cases[] = {
        {14, 4u << 18, false, 2},  // the capability bits count only on interface 15
        {15, 0, false, 2},         // none given: the default two
        {15, 4u << 18, false, 4},  // the firmware's own limit
        {15, 4u << 18, true, 0},   // WPS running: no stream at all
    };
    for (const auto& c : cases) {
        fixture f(c.api, c.dev_cap);
        KT_ASSERT(t, f.ok());
        f.priv->wps_session = c.wps;
        f.send(6);
        KT_EXPECT_EQ(t, f.streams() * 100 + c.api, c.want * 100 + c.api);
    }
}

KTEST_SUITE(mwifiex_uap_ba_streams) {
    fixture f(14, 0);
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
    priv->bss_type = MWIFIEX_BSS_TYPE_UAP;
    priv->ap_11n_enabled = true;
    const u8 ht[6] = {0x02, 0x48, 0x54, 0, 0, 1}, legacy[6] = {0x02, 0x4c, 0x47, 0, 0, 2};
    mwifiex_sta_entry* a = mwifiex_add_sta_entry(priv, ht);
    mwifiex_sta_entry* b = mwifiex_add_sta_entry(priv, legacy);
    KT_ASSERT(t, a && b);
    for (int i = 0; i < MWIFIEX_MAX_TID; i++) {
        a->ampdu_sta[i] = priv->ampdu_user_prio[i];
        b->ampdu_sta[i] = BA_STREAM_NOT_ALLOWED;
    }
    f.send(1, legacy);
    KT_EXPECT_EQ(t, f.streams(), 0);
    f.send(1, ht);
    KT_ASSERT(t, f.streams() == 1);
    const auto* s = list_first_entry(&priv->tx_ba_stream_tbl_ptr, mwifiex_tx_ba_stream, list);
    KT_EXPECT(t, !memcmp(s->ra, ht, 6) && s->tid == 0);
}

KTEST_SUITE(mwifiex_tdls_ba_streams) {
    fixture f(14, 0);
    KT_ASSERT(t, f.ok());
    const u8 peer[6] = {0x02, 0x54, 0x44, 0, 0, 3};
    mwifiex_sta_entry* n = mwifiex_add_sta_entry(f.priv, peer);
    KT_ASSERT(t, n);
    for (int i = 0; i < MWIFIEX_MAX_TID; i++) n->ampdu_sta[i] = i == 5 ? BA_STREAM_NOT_ALLOWED : 5;
    f.send(1, peer, MWIFIEX_BUF_FLAG_TDLS_PKT);
    KT_ASSERT(t, f.streams() == 1);
    const auto* s = list_first_entry(&f.priv->tx_ba_stream_tbl_ptr, mwifiex_tx_ba_stream, list);
    KT_EXPECT(t, !memcmp(s->ra, peer, 6));
    // A TID the peer refuses opens nothing, towards the peer or the AP.
    f.send(1, peer, MWIFIEX_BUF_FLAG_TDLS_PKT, 5);
    KT_EXPECT_EQ(t, f.streams(), 1);
}

// A micro-AP's block-ack windows: 64 both ways when its beacon carries
// VHT capabilities (an 11ac AP), else the 802.11n AP's 32 out and 16 in.
// The card is gone, so the start itself fails after the settings.
KTEST_SUITE(mwifiex_uap_ba_windows) {
    fixture f(0, 0);
    KT_ASSERT(t, f.ok());
    f.priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
    f.adapter->is_hw_11ac_capable = true;
    net_device* dev = alloc_netdev(sizeof(mwifiex_bss_priv*), "mwap%d", NET_NAME_UNKNOWN, ether_setup);
    KT_ASSERT(t, dev);
    *static_cast<mwifiex_bss_priv**>(netdev_priv(dev)) = f.priv;
    ieee80211_channel ch = {};
    ch.band = NL80211_BAND_5GHZ;
    ch.center_freq = 5180;
    static const u8 vht_tail[] = {191, 12, 0x32, 0x00, 0x80, 0x03, 0xfa, 0xff, 0, 0, 0xfa, 0xff, 0, 0};
    static const struct {
        bool vht;
        u32 tx_win, rx_win;
    } cases[] = {{true, 64, 64}, {false, 32, 16}, {true, 64, 64}};
    for (const auto& c : cases) {
        cfg80211_ap_settings params = {};
        params.chandef.chan = &ch;
        params.chandef.width = NL80211_CHAN_WIDTH_80;
        params.beacon.tail = c.vht ? vht_tail : nullptr;
        params.beacon.tail_len = c.vht ? sizeof vht_tail : 0;
        KT_EXPECT_EQ(t, mwifiex_cfg80211_start_ap(nullptr, dev, &params), -1);
        KT_EXPECT_EQ(t, f.priv->ba_params.tx_win, c.tx_win);
        KT_EXPECT_EQ(t, f.priv->ba_params.rx_win, c.rx_win);
    }
    free_netdev(dev);
}
