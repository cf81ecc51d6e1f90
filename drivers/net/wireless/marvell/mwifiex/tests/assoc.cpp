// Which networks a station may join with its security settings (and when
// only without 11n), and the 11n TLVs its association carries: our HT
// capabilities over the network's element, the channel of its HT
// operation, its coexistence and extended capabilities.
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"
#include "drivers/net/wireless/marvell/mwifiex/tests/cmd_engine.h"
#include "tests/kernel/log-count.h"

namespace {

struct fixture {
    mwifiex_adapter_state* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    mwifiex_bss_priv* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    wiphy* w = static_cast<wiphy*>(kzalloc(sizeof(wiphy), GFP_KERNEL));
    ieee80211_channel ch24[1] = {};
    bool ok() const { return adapter && priv && w; }
    fixture() {
        if (!ok()) return;
        priv->adapter = adapter;
        priv->bss_mode = NL80211_IFTYPE_STATION;
        adapter->wiphy = w;
        adapter->config_bands = BAND_B | BAND_G | BAND_GN;
        ch24[0].center_freq = 2437;
        ch24[0].hw_value = 6;
        adapter->band_2ghz.channels = ch24;
        adapter->band_2ghz.n_channels = 1;
        ieee80211_sta_ht_cap& ht = adapter->band_2ghz.ht_cap;
        ht.cap = 0x004e;  // 20/40 MHz, short guard interval at 40 MHz, SM power save off
        ht.ampdu_factor = 3;
        ht.mcs[0] = 0xff;
        w->bands[NL80211_BAND_2GHZ] = &adapter->band_2ghz;
    }
    ~fixture() {
        kfree(w);
        kfree(priv);
        kfree(adapter);
    }
};

// WPA and RSN elements whose pairwise suites are given (type bytes).
constexpr u8 wpa_tkip[] = {221, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2,
                           1,   0,  0x00, 0x50, 0xf2, 2};
constexpr u8 rsn_ccmp[] = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
constexpr u8 rsn_tkip[] = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 2, 1, 0, 0x00, 0x0f, 0xac, 2, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
constexpr u8 rsn_wep40[] = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 1, 1, 0, 0x00, 0x0f, 0xac, 1, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
// An RSN element claiming 9 pairwise suites in room for one.
constexpr u8 rsn_lying[] = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 9, 0, 0x00, 0x0f, 0xac, 2, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};

}  // namespace

KTEST_SUITE(mwifiex_network_compatibility) {
    fixture f;
    KT_ASSERT(t, f.ok());
    u8 ht_cap[26] = {};
    enum sec { OPEN, WEP, WPA, WPA2 };
    const struct {
        const char* what;
        sec settings;
        bool privacy, ht;
        const u8* wpa;
        const u8* rsn;
        u32 channel;
        bool adhoc, switching;
        int want;
        u8 want_disable_11n;
    } cases[] = {
        {"open network, open settings", OPEN, false, true, nullptr, nullptr, 6, false, false, 0, 0},
        {"static WEP joins without 11n", WEP, true, true, nullptr, nullptr, 6, false, false, 0, 1},
        {"WPA2 with CCMP keeps 11n", WPA2, true, true, nullptr, rsn_ccmp, 6, false, false, 0, 0},
        {"WPA2 TKIP only: 11n off", WPA2, true, true, nullptr, rsn_tkip, 6, false, false, 0, 1},
        {"WPA2 TKIP only, no HT: 11n stays", WPA2, true, false, nullptr, rsn_tkip, 6, false, false, 0, 0},
        {"WPA2 neither CCMP nor TKIP", WPA2, true, true, nullptr, rsn_wep40, 6, false, false, -1, 0},
        {"WPA2 suite count past the element: TKIP read, no further", WPA2, true, true, nullptr, rsn_lying, 6, false, false, 0, 1},
        {"WPA TKIP: 11n off", WPA, true, true, wpa_tkip, nullptr, 6, false, false, 0, 1},
        {"WPA settings, WPA2-only network", WPA, true, true, nullptr, rsn_ccmp, 6, false, false, -1, 0},
        {"open settings, protected network", OPEN, true, true, nullptr, rsn_ccmp, 6, false, false, -1, 0},
        {"dynamic WEP / ad-hoc AES: privacy, no elements", OPEN, true, true, nullptr, nullptr, 6, false, false, 0, 0},
        {"an ad-hoc network for a station", OPEN, false, true, nullptr, nullptr, 6, true, false, -1, 0},
        {"a network leaving its channel", OPEN, false, true, nullptr, nullptr, 6, false, true, -1, 0},
        {"a channel we do not have", OPEN, false, true, nullptr, nullptr, 7, false, false, -1, 0},
    };
    for (const auto& c : cases) {
        bss_descriptor d = {};
        d.bss_band = BAND_G;
        d.channel = c.channel;
        d.privacy = c.privacy;
        d.bss_mode = c.adhoc ? NL80211_IFTYPE_ADHOC : NL80211_IFTYPE_STATION;
        d.chan_sw_ie_present = c.switching;
        d.bcn_ht_cap = c.ht ? ht_cap : nullptr;
        d.bcn_wpa_ie = c.wpa;
        d.bcn_rsn_ie = c.rsn;
        d.disable_11n = 1;  // cleared by the check
        f.priv->sec_wep_enabled = c.settings == WEP;
        f.priv->sec_wpa_enabled = c.settings == WPA;
        f.priv->sec_wpa2_enabled = c.settings == WPA2;
        const int got = mwifiex_check_network_compatibility(f.priv, &d);
        if (got != c.want || (!got && d.disable_11n != c.want_disable_11n))
            pr_err("compatibility of '%s': %d, disable_11n %d\n", c.what, got, d.disable_11n);
        KT_EXPECT(t, got == c.want);
        if (!got) KT_EXPECT(t, d.disable_11n == c.want_disable_11n);
    }
    // Joined to a station network: another one seen is a roam, allowed
    // whatever it offers.
    bss_descriptor roam = {};
    roam.bss_band = BAND_G;
    roam.channel = 6;
    roam.bss_mode = NL80211_IFTYPE_STATION;
    roam.bcn_rsn_ie = rsn_wep40;
    f.priv->media_connected = true;
    KT_EXPECT(t, mwifiex_check_network_compatibility(f.priv, &roam) == 0);
}

KTEST_SUITE(mwifiex_11n_association_tlvs) {
    fixture f;
    KT_ASSERT(t, f.ok());
    // The network: MCS 0-15, RD responder set, beam-forming bits of its
    // own; operation on channel 6 with the secondary channel above, any
    // width; coexistence byte 1; four bytes of extended capabilities,
    // interworking set (passed on whole).
    u8 ht_cap[26] = {0x2c, 0x01, 0x1b, 0xff, 0xff};
    put_le16(ht_cap + 19, 0x0800 | 0x0001);
    put_le32(ht_cap + 21, 0x12345678);
    u8 ht_oper[22] = {6, 0x05};
    const u8 coex[] = {72, 1, 0x01};
    const u8 ext[] = {127, 4, 0x01, 0x00, 0x00, 0x80};
    bss_descriptor d = {};
    d.bss_band = BAND_G;
    d.bcn_ht_cap = ht_cap;
    d.bcn_ht_oper = ht_oper;
    d.bcn_bss_co_2040 = coex;
    d.bcn_ext_cap = ext;
    u8 buf[128] = {};
    u8* p = buf;
    const int n = mwifiex_cmd_append_11n_tlv(f.priv, &d, &p);
    // 30 (HT capabilities) + 11 (channel) + 5 (coexistence) + 8 (extended).
    KT_ASSERT(t, n == 54 && p == buf + 54);
    KT_EXPECT(t, get_le16(buf) == 0x002d && get_le16(buf + 2) == 26);
    const u8* c = buf + 4;
    KT_EXPECT(t, get_le16(c) == 0x004e);
    KT_EXPECT(t, c[2] == 0x03);
    KT_EXPECT(t, c[3] == 0xff && c[4] == 0);
    KT_EXPECT(t, c[3 + 4] & 1);
    KT_EXPECT(t, get_le16(c + 19) == 0x0001);
    KT_EXPECT(t, get_le32(c + 21) == 0x12345678);
    const u8* ch = buf + 30;
    KT_EXPECT(t, get_le16(ch) == 0x0101 && get_le16(ch + 2) == 7);
    KT_EXPECT(t, ch[4] == 0x10 && ch[5] == 6);
    KT_EXPECT(t, get_le16(buf + 41) == 0x0048 && get_le16(buf + 43) == 1 && buf[45] == 0x01);
    KT_EXPECT(t, get_le16(buf + 46) == 0x007f && get_le16(buf + 48) == 4 && buf[53] == 0x80);
    // Interworking (bit 7 of the fourth byte) is a Hotspot 2.0 network.
    KT_EXPECT(t, f.priv->hs2_enabled);

    // Ad-hoc: the network's operation goes too, its width cut when our
    // band has no 40 MHz; beam-forming ours when the firmware has it.
    f.priv->bss_mode = NL80211_IFTYPE_ADHOC;
    f.adapter->band_2ghz.ht_cap.cap = 0x000c;
    f.adapter->hw_dot_11n_dev_cap = 1u << 30;
    d.bcn_bss_co_2040 = d.bcn_ext_cap = nullptr;
    memset(buf, 0, sizeof buf);
    p = buf;
    KT_ASSERT(t, mwifiex_cmd_append_11n_tlv(f.priv, &d, &p) == 30 + 26 + 11);
    KT_EXPECT(t, !(buf[4 + 3 + 4] & 1));
    KT_EXPECT(t, get_le32(buf + 4 + 21) == 0x09E1E008);
    KT_EXPECT(t, get_le16(buf + 30) == 0x003d && get_le16(buf + 32) == 22);
    KT_EXPECT(t, buf[34] == 6 && buf[35] == 0x00);
    KT_EXPECT(t, buf[56 + 4] == 0x00);

    // A band the adapter lacks: no capabilities TLV.
    d.bss_band = BAND_A;
    d.bcn_ht_oper = nullptr;
    p = buf;
    KT_EXPECT(t, mwifiex_cmd_append_11n_tlv(f.priv, &d, &p) == 0);
}

// A fixed transmit rate must be one the network offers, or the
// association is refused before any command goes out.
KTEST_SUITE(mwifiex_association_fixed_rate) {
    fixture f;
    KT_ASSERT(t, f.ok());
    auto* cmd = static_cast<mwifiex_fw_cmd_header*>(kzalloc(MWIFIEX_SIZE_OF_CMD_BUFFER, GFP_KERNEL));
    KT_ASSERT(t, cmd);
    bss_descriptor d = {};
    d.bss_band = BAND_G;
    d.bss_mode = NL80211_IFTYPE_STATION;
    d.channel = 6;
    static const u8 offered[] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};  // 1-11, 6-18 Mbit/s
    memcpy(d.supported_rates, offered, sizeof offered);
    static const struct {
        bool automatic;
        u32 rate;  // 500 kbit/s units
        int want;
    } cases[] = {{true, 0, 0}, {false, 0x16, 0}, {false, 0x6c, -1}};
    for (const auto& c : cases) {
        f.priv->is_data_rate_auto = c.automatic;
        f.priv->data_rate = c.rate;
        pr_info("mwifiex-fixed-rate-mark\n");
        KT_EXPECT_EQ(t, mwifiex_cmd_802_11_associate(f.priv, cmd, &d), c.want);
        KT_EXPECT_EQ(t, log_count("previously set fixed data rate 0x6c is not compatible with the network",
                                  "mwifiex-fixed-rate-mark"),
                     c.want ? 1 : 0);
    }
    kfree(cmd);
}

// A beacon's FH and CF parameter sets are kept whole (header included)
// for the join command; supported and extended rates together are cut at
// 14.
KTEST_SUITE(mwifiex_beacon_parameter_sets) {
    u8 beacon[] = {2, 5, 0x10, 0x00, 3, 7, 9,               // FH: dwell 16, set 3, pattern 7, index 9
                   4, 6, 1, 2, 0x64, 0x00, 0x00, 0x00,       // CF: count 1, period 2, max 100
                   1, 8, 0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36,
                   50, 8, 48, 72, 96, 108, 1, 2, 3, 4};
    bss_descriptor d = {};
    d.beacon_buf = beacon;
    d.beacon_buf_size = sizeof beacon;
    KT_ASSERT(t, mwifiex_update_bss_desc_with_ie(nullptr, &d) == 0);
    KT_EXPECT(t, !memcmp(d.phy_param_set, beacon, 7));
    KT_EXPECT(t, !memcmp(d.ss_param_set, beacon + 7, 8));
    const u8 rates[14] = {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36, 48, 72, 96, 108, 1, 2};
    KT_EXPECT(t, !memcmp(d.supported_rates, rates, 14) && !memcmp(d.data_rates, rates, 14));
}

// The current BSS's beacon is the interface's own copy: seen again with a
// beacon of the same size, the copy is written over where it is, so an
// element reference taken from it before still points into a live buffer
// (now at the new contents); a beacon of another size takes a new copy.
KTEST_SUITE(mwifiex_current_beacon_copy) {
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    KT_ASSERT(t, priv);
    u8 first[] = {0, 2, 'a', 'p', 61, 3, 6, 0x05, 0};
    u8 again[] = {0, 2, 'a', 'p', 61, 3, 6, 0x07, 0};
    u8 longer[] = {0, 3, 'a', 'p', '2', 61, 3, 6, 0x05, 0};
    bss_descriptor& cur = priv->curr_bss_params;
    struct {
        u8* beacon;
        u32 size;
        bool same_buffer;
    } const cases[] = {{first, sizeof first, false}, {again, sizeof again, true}, {longer, sizeof longer, false}};
    const u8* held = nullptr;
    for (const auto& c : cases) {
        cur.beacon_buf = c.beacon;
        cur.beacon_buf_size = c.size;
        cur.bcn_ht_oper = c.beacon + c.size - 3;
        mwifiex_save_curr_bcn(priv);
        KT_ASSERT(t, cur.beacon_buf && cur.beacon_buf != c.beacon);
        KT_EXPECT(t, !memcmp(cur.beacon_buf, c.beacon, c.size));
        KT_EXPECT(t, cur.bcn_ht_oper == cur.beacon_buf + c.size - 3);
        if (held) KT_EXPECT_EQ(t, cur.bcn_ht_oper == held, c.same_buffer);
        held = cur.bcn_ht_oper;
    }
    KT_EXPECT_EQ(t, held[1], 0x05);
    mwifiex_free_curr_bcn(priv);
    KT_EXPECT(t, !cur.beacon_buf && !cur.bcn_ht_oper && !priv->curr_bcn_buf);
    kfree(priv);
}

// The end of a link clears the adapter's transmit lock and U-APSD mode and
// the WAPI settings and the link's signal statistics, keeping the network's
// name as the previous one; while a command hangs on a firmware that stopped
// answering, the interface's carrier is left as it is.
KTEST_SUITE(mwifiex_reset_connect_state) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* p = f.priv;
    INIT_LIST_HEAD(&p->rx_reorder_tbl_ptr);
    spin_lock_init(&p->rx_reorder_tbl_lock);
    INIT_LIST_HEAD(&p->tx_ba_stream_tbl_ptr);
    spin_lock_init(&p->tx_ba_stream_tbl_lock);
    mwifiex_wmm_init_priv(p);
    skb_queue_head_init(&p->tdls_txq);
    net_device* dev = alloc_etherdev(0);
    KT_ASSERT(t, dev);
    mwifiex_cmd_node hung = {};
    for (int pass = 0; pass < 2; pass++) {
        const bool timed_out = pass == 1;
        p->media_connected = true;
        p->bss_mode = NL80211_IFTYPE_ADHOC;
        p->sec_wapi_enabled = true;
        p->wapi_ie_len = 20;
        p->data_rssi_avg = p->bcn_nf_last = -60;
        p->rxpd_rate = 11;
        p->netdev = dev;
        netif_carrier_on(dev);
        f.adapter->tx_lock_flag = f.adapter->pps_uapsd_mode = true;
        f.adapter->is_cmd_timedout = timed_out;
        f.adapter->curr_cmd = timed_out ? &hung : nullptr;
        p->curr_bss_params.ssid = {{'n', 'e', 't'}, 3};
        mwifiex_reset_connect_state(p, 3);
        KT_EXPECT(t, !p->media_connected && !p->sec_wapi_enabled && !p->wapi_ie_len);
        KT_EXPECT(t, p->prev_ssid.ssid_len == 3 && !memcmp(p->prev_ssid.ssid, "net", 3) && !p->curr_bss_params.ssid.ssid_len);
        KT_EXPECT(t, !p->data_rssi_avg && !p->bcn_nf_last && !p->rxpd_rate);
        KT_EXPECT(t, !f.adapter->tx_lock_flag && !f.adapter->pps_uapsd_mode);
        KT_EXPECT_EQ(t, netif_carrier_ok(dev), timed_out);
    }
    f.adapter->curr_cmd = nullptr;
    p->netdev = nullptr;
    mwifiex_wmm_clean(p);
    free_netdev(dev);
}

namespace {

struct sent_cmd_view {
    const u8* body;
    const u8* end;
};

// Whether the TLVs from `p` to `end` hold one of `type` with `body`.
bool has_tlv(const u8* p, const u8* end, u16 type, const u8* body, u16 len) {
    while (p + 4 <= end) {
        const u16 t = get_le16(p), l = get_le16(p + 2);
        if (t == type && l == len && !memcmp(p + 4, body, len)) return true;
        p += 4 + l;
    }
    return false;
}

}  // namespace

// Leaving a network by the interface's mode: a station or P2P client
// deauthenticates from the current BSSID, an ad-hoc interface stops its
// network, a micro-AP stops its BSS; any other mode sends nothing.
KTEST_SUITE(mwifiex_deauthenticate_by_mode) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_test::cmd_engine engine(f.adapter);
    KT_ASSERT(t, engine.ok && engine.answer());
    static const u8 bssid[6] = {2, 0, 0, 0, 0, 9};
    static const struct {
        nl80211_iftype mode;
        u16 cmd;  // 0: none
    } rows[] = {
        {NL80211_IFTYPE_STATION, FWCMD_DEAUTHENTICATE}, {NL80211_IFTYPE_P2P_CLIENT, FWCMD_DEAUTHENTICATE},
        {NL80211_IFTYPE_ADHOC, FWCMD_AD_HOC_STOP},      {NL80211_IFTYPE_AP, FWCMD_UAP_BSS_STOP},
        {NL80211_IFTYPE_MONITOR, 0},
    };
    for (const auto& r : rows) {
        engine.n_sent = 0;
        f.priv->bss_mode = r.mode;
        f.priv->bss_role = r.mode == NL80211_IFTYPE_AP ? MWIFIEX_BSS_ROLE_UAP : MWIFIEX_BSS_ROLE_STA;
        f.priv->media_connected = true;
        memcpy(f.priv->curr_bss_params.mac_address, bssid, 6);
        static const u8 zero[6] = {};
        KT_EXPECT_EQ(t, mwifiex_deauthenticate(f.priv, zero), 0);
        KT_EXPECT_EQ(t, engine.n_sent, r.cmd ? 1 : 0);
        if (r.cmd && engine.n_sent) KT_EXPECT_EQ(t, engine.sent[0].id, r.cmd);
        if (r.cmd == FWCMD_DEAUTHENTICATE && engine.n_sent) KT_EXPECT(t, !memcmp(engine.sent[0].body, bssid, 6));
    }
    f.priv->media_connected = false;
}

// The ad-hoc commands carry the WPA or RSN element when WPA is on (one
// that cannot be sent fails the command), and a start offers our active
// data rates; a join first sends the packet filter with protection when
// the network protects its frames, keeping the stored filter.
KTEST_SUITE(mwifiex_adhoc_commands) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_test::cmd_engine engine(f.adapter);
    KT_ASSERT(t, engine.ok && engine.answer());
    mwifiex_bss_priv* p = f.priv;
    mwifiex_adapter_state* a = f.adapter;
    static ieee80211_rate rates[2] = {{.bitrate = 10}, {.bitrate = 20}};
    a->band_2ghz.bitrates = rates;
    a->band_2ghz.n_bitrates = 2;
    a->adhoc_start_band = BAND_B | BAND_G;
    a->config_bands = BAND_B | BAND_G;
    a->region_code = 0x10;
    p->bss_mode = NL80211_IFTYPE_ADHOC;
    p->adhoc_channel = 6;
    p->curr_pkt_filter = 0x0013;
    p->sec_wpa2_enabled = true;
    memcpy(p->wpa_ie, rsn_ccmp, sizeof rsn_ccmp);
    p->wpa_ie_len = sizeof rsn_ccmp;
    cfg80211_ssid ssid = {{'i', 'b', 's', 's'}, 4};
    p->beacon_period = 150;
    KT_EXPECT_EQ(t, mwifiex_send_cmd(p, FWCMD_AD_HOC_START, FWACT_SET, 0, &ssid, true), 0);
    KT_ASSERT(t, engine.n_sent == 1 && engine.sent[0].id == FWCMD_AD_HOC_START);
    const sent_cmd_view start = {engine.sent[0].body, engine.sent[0].body + engine.sent[0].size - FW_CMD_HEADER_LEN};
    // The interface's beacon period, in the command and the network started.
    KT_EXPECT_EQ(t, get_le16(start.body + 33), 150);
    KT_EXPECT_EQ(t, p->curr_bss_params.beacon_period, 150);
    KT_EXPECT(t, has_tlv(start.body + 69, start.end, 48, rsn_ccmp + 2, sizeof rsn_ccmp - 2));
    // Not joined: the active rates are the supported ones of the bands.
    u8 supported[MWIFIEX_SUPPORTED_RATES] = {};
    const u32 n = mwifiex_get_supported_rates(p, supported);
    KT_EXPECT(t, n && !memcmp(start.body + 55, supported, n < 14 ? n : 14));
    // The network started is the current ad-hoc BSS: joining one of its
    // name is refused, with nothing sent.
    bss_descriptor d = {};
    d.ssid = ssid;
    engine.n_sent = 0;
    KT_EXPECT_EQ(t, mwifiex_adhoc_join(p, &d), -1);
    KT_EXPECT_EQ(t, engine.n_sent, 0);
    // A start with G protection asked for sets the packet filter first.
    memset(&p->curr_bss_params, 0, sizeof p->curr_bss_params);
    p->curr_pkt_filter = 0x2013;
    KT_EXPECT_EQ(t, mwifiex_adhoc_start(p, &ssid), 0);
    KT_ASSERT(t, engine.n_sent == 2);
    KT_EXPECT_EQ(t, engine.sent[0].id, FWCMD_MAC_CONTROL);
    KT_EXPECT_EQ(t, get_le16(engine.sent[0].body), 0x2013);
    KT_EXPECT_EQ(t, engine.sent[1].id, FWCMD_AD_HOC_START);
    p->curr_pkt_filter = 0x0013;

    engine.n_sent = 0;
    memset(&p->curr_bss_params, 0, sizeof p->curr_bss_params);
    d = {};
    memcpy(d.mac_address, "\x02\0\0\0\0\x07", 6);
    d.ssid = {{'o', 't', 'h', 'e', 'r'}, 5};
    d.channel = 6;
    d.bss_band = BAND_G;
    d.erp_flags = 0x02;
    d.supported_rates[0] = 0x82;
    KT_EXPECT_EQ(t, mwifiex_adhoc_join(p, &d), 0);
    KT_ASSERT(t, engine.n_sent == 2);
    KT_EXPECT_EQ(t, engine.sent[0].id, FWCMD_MAC_CONTROL);
    KT_EXPECT_EQ(t, get_le16(engine.sent[0].body), 0x2013);
    KT_EXPECT_EQ(t, p->curr_pkt_filter, 0x0013);
    KT_EXPECT_EQ(t, engine.sent[1].id, FWCMD_AD_HOC_JOIN);
    const u8* join = engine.sent[1].body;
    KT_EXPECT(t, has_tlv(join + 93, join + engine.sent[1].size - FW_CMD_HEADER_LEN, 48, rsn_ccmp + 2,
                         sizeof rsn_ccmp - 2));

    // An element claiming 255 bytes is not sent: the command fails.
    engine.n_sent = 0;
    p->wpa_ie[1] = 255;
    memset(&p->curr_bss_params, 0, sizeof p->curr_bss_params);
    KT_EXPECT_EQ(t, mwifiex_send_cmd(p, FWCMD_AD_HOC_START, FWACT_SET, 0, &ssid, true), -1);
    KT_EXPECT_EQ(t, engine.n_sent, 0);
    p->sec_wpa2_enabled = false;
    p->wpa_ie_len = 0;
    memset(&p->curr_bss_params, 0, sizeof p->curr_bss_params);
}

// What installing and removing keys sends: an ad-hoc key twice (pairwise,
// then group), a WEP key without a peer as the unicast default, and a
// removed WEP key told to the firmware only when it was the current one.
KTEST_SUITE(mwifiex_set_encode_sends) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_test::cmd_engine engine(f.adapter);
    KT_ASSERT(t, engine.ok && engine.answer());
    mwifiex_bss_priv* p = f.priv;
    f.adapter->key_api_major_ver = 2;
    static constexpr u8 bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    auto key_index = [&](int i) { return engine.sent[i].body[12]; };
    auto key_info = [&](int i) { return get_le16(engine.sent[i].body + 14); };
    auto action = [&](int i) { return get_le16(engine.sent[i].body); };

    u8 tk[32];
    for (int i = 0; i < 32; i++) tk[i] = static_cast<u8>(i + 1);
    p->bss_mode = NL80211_IFTYPE_ADHOC;
    KT_EXPECT_EQ(t, mwifiex_set_encode(p, nullptr, tk, 32, 1, bc, 0), 0);
    if (KT_EXPECT_EQ(t, engine.n_sent, 2)) {
        KT_EXPECT(t, engine.sent[0].id == FWCMD_KEY_MATERIAL && engine.sent[1].id == FWCMD_KEY_MATERIAL);
        KT_EXPECT_EQ(t, key_index(0), 0);     // the pairwise marker's slot
        KT_EXPECT_EQ(t, key_index(1), 0x0f);  // the group marker's
    }

    p->bss_mode = NL80211_IFTYPE_STATION;
    struct {
        const char* what;
        int key_len;  // 0: remove
        u8 index;
        u16 sent_ids[2];
        u16 info;  // of the key command
        u16 filter_wep;
    } rows[] = {
        {"install slot 0, no peer", 5, 0, {FWCMD_KEY_MATERIAL, FWCMD_MAC_CONTROL}, 0x000f, 0x0008},
        {"install slot 1, no peer", 5, 1, {FWCMD_KEY_MATERIAL, FWCMD_MAC_CONTROL}, 0x000e, 0x0008},
        {"remove slot 1 (not current)", 0, 1, {FWCMD_MAC_CONTROL, 0}, 0, 0},
        {"remove slot 0 (current)", 0, 0, {FWCMD_KEY_MATERIAL, FWCMD_MAC_CONTROL}, 0x0003, 0},
    };
    const u8 wep[5] = {1, 2, 3, 4, 5};
    for (auto& r : rows) {
        engine.n_sent = 0;
        const int err = r.key_len ? mwifiex_set_encode(p, nullptr, wep, r.key_len, r.index, nullptr, 0)
                                  : mwifiex_set_encode(p, nullptr, nullptr, 0, r.index, nullptr, 1);
        const int want = r.sent_ids[1] ? 2 : 1;
        bool ok = KT_EXPECT_EQ(t, err, 0) && KT_EXPECT_EQ(t, engine.n_sent, want);
        for (int i = 0; ok && i < want; i++) ok = KT_EXPECT_EQ(t, engine.sent[i].id, r.sent_ids[i]);
        if (ok && want == 2) {
            ok = KT_EXPECT_EQ(t, key_info(0), r.info);
            if (!r.key_len) ok &= KT_EXPECT_EQ(t, action(0), FWACT_REMOVE);
        }
        ok &= KT_EXPECT_EQ(t, p->curr_pkt_filter & 0x0008, r.filter_wep);
        if (!r.key_len) ok &= KT_EXPECT_EQ(t, p->wep_key[r.index].key_length, 0u);
        if (!ok) printk("  %s\n", r.what);
    }
}

// A successful association uses WMM only where configuration asks for it
// or the network does 11n, and the network offers it; the new link's
// signal statistics start afresh.
KTEST_SUITE(mwifiex_association_response_wmm) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* p = f.priv;
    mwifiex_wmm_init_priv(p);
    INIT_LIST_HEAD(&p->sta_list);
    spin_lock_init(&p->sta_list_spinlock);
    static const u8 ht_cap[28] = {45, 26};
    static const struct {
        bool required, ht, offered, uses;
    } cases[] = {
        {true, false, true, true},   {false, true, true, true},   {false, false, true, false},
        {true, true, false, false},
    };
    for (const auto& c : cases) {
        bss_descriptor d = {};
        d.channel = 6;
        d.bss_band = BAND_G;
        d.wmm_ie[0] = c.offered ? 221 : 0;
        d.bcn_ht_cap = c.ht ? ht_cap : nullptr;
        p->attempted_bss_desc = &d;
        p->wmm_required = c.required;
        p->data_rssi_avg = p->bcn_rssi_last = -70;
        p->media_connected = false;
        alignas(4) u8 buf[FW_CMD_HEADER_LEN + 6] = {};
        auto* resp = reinterpret_cast<mwifiex_fw_cmd_header*>(buf);
        resp->command = 0x8012;
        resp->size = sizeof buf;
        KT_EXPECT_EQ(t, mwifiex_ret_802_11_associate(p, resp), 0);
        KT_EXPECT(t, p->media_connected);
        KT_EXPECT_EQ(t, p->wmm_enabled, c.uses);
        KT_EXPECT(t, !p->data_rssi_avg && !p->bcn_rssi_last);
        mwifiex_free_curr_bcn(p);
    }
    mwifiex_wmm_clean(p);
}
