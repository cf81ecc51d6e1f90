// The channel and region tables and the VHT negotiation on a small
// adapter: a 2.4 GHz band whose first channel is disabled and a 5 GHz
// band of two channels, and VHT capabilities against a network's.
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"

namespace {

struct fixture {
    mwifiex_adapter_state* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    mwifiex_bss_priv* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    ieee80211_channel ch24[3] = {};
    ieee80211_channel ch5[2] = {};
    bool ok() const { return adapter && priv; }
    fixture() {
        if (!ok()) return;
        priv->adapter = adapter;
        const u16 f24[] = {2412, 2417, 2422};
        for (int i = 0; i < 3; i++) {
            ch24[i].center_freq = f24[i];
            ch24[i].hw_value = static_cast<u16>(i + 1);
            ch24[i].max_power = 20 - i;
        }
        ch24[0].flags = IEEE80211_CHAN_DISABLED;
        ch5[0].center_freq = 5180;
        ch5[0].hw_value = 36;
        ch5[0].max_power = 17;
        ch5[1].center_freq = 5200;
        ch5[1].hw_value = 40;
        adapter->band_2ghz.channels = ch24;
        adapter->band_2ghz.n_channels = 3;
        adapter->band_5ghz.channels = ch5;
        adapter->band_5ghz.n_channels = 2;
    }
    ~fixture() {
        kfree(priv);
        kfree(adapter);
    }
};

}  // namespace

KTEST_SUITE(mwifiex_cfp) {
    fixture f;
    KT_ASSERT(t, f.ok());
    // By number (255: the first enabled one), by frequency, in the band
    // the band bits name; disabled channels and other bands' numbers not.
    const struct {
        u8 band;
        u16 channel;
        u32 freq;
        u16 want_channel;  // 0: none
        u32 want_freq;
        u16 want_power;
    } cases[] = {
        {BAND_G, 255, 0, 2, 2417, 19},       {BAND_B | BAND_G | BAND_GN, 3, 0, 3, 2422, 18},
        {BAND_G, 0, 2422, 3, 2422, 18},      {BAND_G, 1, 0, 0, 0, 0},
        {BAND_G, 0, 2412, 0, 0, 0},          {BAND_A, 255, 0, 36, 5180, 17},
        {BAND_A | BAND_AN, 40, 0, 40, 5200, 0}, {BAND_A | BAND_AN | BAND_AAC, 0, 5180, 36, 5180, 17},
        {BAND_A, 6, 0, 0, 0, 0},             {BAND_G, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        mwifiex_chan_freq_power* cfp = mwifiex_get_cfp(f.priv, c.band, c.channel, c.freq);
        if (!c.want_channel) {
            KT_EXPECT(t, !cfp);
            continue;
        }
        KT_ASSERT(t, cfp == &f.priv->cfp);
        KT_EXPECT_EQ(t, cfp->channel, c.want_channel);
        KT_EXPECT_EQ(t, cfp->freq, c.want_freq);
        KT_EXPECT_EQ(t, cfp->max_tx_power, c.want_power);
    }
    // Band bits that mean 5 GHz, and some that do not.
    const u8 five[] = {BAND_A, BAND_AN, BAND_A | BAND_AN, BAND_A | BAND_AN | BAND_AAC};
    for (u8 b : five) KT_EXPECT_EQ(t, mwifiex_band_to_radio_type(b), 1);
    const u8 two[] = {BAND_B, BAND_G | BAND_GN, BAND_A | BAND_G, BAND_AAC};
    for (u8 b : two) KT_EXPECT_EQ(t, mwifiex_band_to_radio_type(b), 0);
}

KTEST_SUITE(mwifiex_region_codes) {
    const struct {
        u16 code;
        const char* country;
    } cases[] = {{0x10, "US "}, {0x20, "CA "}, {0x31, "ES "}, {0x41, "JP "}, {0x50, "CN "},
                 {0xff, nullptr}, {0x00, nullptr}, {0x11, nullptr}};
    for (const auto& c : cases) {
        const char* got = mwifiex_11d_code_2_region(c.code);
        if (!c.country)
            KT_EXPECT(t, !got);
        else
            KT_EXPECT(t, got && !memcmp(got, c.country, 4));
    }
}

KTEST_SUITE(mwifiex_vht_negotiation) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_adapter_state* a = f.adapter;
    a->usr_dot_11ac_dev_cap_a = 0x33c071b2;   // 80 MHz only (bits 2-3 clear)
    a->usr_dot_11ac_dev_cap_bg = 0x33c071b6;  // 160 MHz
    // Ours: MCS 0-7 on one stream receiving, 0-9 on two transmitting.
    a->usr_dot_11ac_mcs_support = 0xfffa0000 | 0xfffc;
    // The network's: MCS 0-9 on two streams both ways.
    u8 cap[12] = {0x11, 0x22, 0x33, 0x44, 0xfa, 0xff, 0, 0, 0xfa, 0xff, 0, 0};
    mwifiex_fill_vht_cap_tlv(f.priv, cap, BAND_A | BAND_AN | BAND_AAC);
    KT_EXPECT_EQ(t, get_le32(cap), 0x33c071b2u);
    KT_EXPECT_EQ(t, get_le16(cap + 4), 0xfffc);  // stream 1 MCS 0-7, the rest none
    KT_EXPECT_EQ(t, get_le16(cap + 6), 292);
    KT_EXPECT_EQ(t, get_le16(cap + 8), 0xfffa);
    KT_EXPECT_EQ(t, get_le16(cap + 10), 780);
    // A network with no stream our map has: none at all.
    u8 none[12] = {0, 0, 0, 0, 0xff, 0xff, 0, 0, 0xff, 0xff, 0, 0};
    mwifiex_fill_vht_cap_tlv(f.priv, none, BAND_A);
    KT_EXPECT_EQ(t, get_le16(none + 4), 0xffff);
    // An empty map's rate is one stream's at MCS 0-9 (160 MHz here: the
    // band has no 11ac bit, so the capability word is the other one).
    KT_EXPECT_EQ(t, get_le16(none + 6), 780);
    // Highest rates: the 160 MHz table when the capability has those
    // widths; a limit the table has no rate for falls back a column.
    const struct {
        u8 bands;
        u16 map, rate;
    } rates[] = {
        {BAND_AAC, 0xfffe, 390},   // one stream, MCS 0-9, 80 MHz
        {BAND_AAC, 0xfffa, 780},   // two streams
        {BAND_AAC, 0xfaaa, 2106},  // six streams MCS 0-9 at 80 MHz: no rate, MCS 0-8's
        {BAND_A, 0xffea, 2106},    // three streams MCS 0-9 at 160 MHz: the same
        {BAND_A, 0xfffd, 702},     // one stream MCS 0-8 at 160 MHz
        {BAND_A, 0xaaaa, 6240},    // eight streams MCS 0-9 at 160 MHz
    };
    for (const auto& r : rates) KT_EXPECT_EQ(t, mwifiex_convert_mcsmap_to_maxrate(f.priv, r.bands, r.map), r.rate);
}

namespace {

struct rate_case {
    u32 mode;
    u8 config_bands, adhoc_band;
    u32 count;
    u8 first, last;
};

// A band's 11n capabilities from the firmware's device capability bits,
// one table row per bit the capability word takes, the receive STBC
// streams by the MCS support, and MCS 32 for a station or a 40 MHz
// device.
struct ht_caps_case {
    u32 dev_cap;
    u8 mcs_support;
    u32 mode;
    u16 cap;
    u8 mcs1, mcs4;
};
constexpr ht_caps_case ht_caps_cases[] = {
    {0, 0x11, NL80211_IFTYPE_STATION, 0x010c, 0x00, 0x01},
    {1u << 17, 0x11, NL80211_IFTYPE_AP, 0x010e, 0x00, 0x01},
    {1u << 23, 0x11, NL80211_IFTYPE_AP, 0x012c, 0x00, 0x00},
    {1u << 24, 0x11, NL80211_IFTYPE_STATION, 0x014c, 0x00, 0x01},
    {1u << 25, 0x11, NL80211_IFTYPE_STATION, 0x018c, 0x00, 0x01},
    {1u << 29, 0x11, NL80211_IFTYPE_STATION, 0x011c, 0x00, 0x01},
    {1u << 8, 0x11, NL80211_IFTYPE_STATION, 0x410c, 0x00, 0x01},
    {1u << 22, 0x11, NL80211_IFTYPE_STATION, 0x010d, 0x00, 0x01},
    {0, 0x22, NL80211_IFTYPE_STATION, 0x030c, 0xff, 0x01},
};

KTEST_SUITE(mwifiex_ht_caps) {
    for (const ht_caps_case& c : ht_caps_cases) {
        fixture f;
        KT_ASSERT(t, f.ok());
        f.adapter->hw_dot_11n_dev_cap = c.dev_cap;
        f.adapter->user_dev_mcs_support = c.mcs_support;
        f.priv->bss_mode = c.mode;
        ieee80211_sta_ht_cap ht = {};
        mwifiex_setup_ht_caps(&ht, f.priv);
        KT_EXPECT(t, ht.ht_supported);
        KT_EXPECT_EQ(t, ht.ampdu_factor, 3);
        KT_EXPECT_EQ(t, ht.cap, c.cap);
        KT_EXPECT_EQ(t, ht.mcs[0], 0xff);
        KT_EXPECT_EQ(t, ht.mcs[1], c.mcs1);
        KT_EXPECT_EQ(t, ht.mcs[4], c.mcs4);
        KT_EXPECT_EQ(t, ht.mcs[12], 1);
    }
}

// A band's 11ac capabilities are the hardware's: its word (beam-forming
// bits included) and its MCS maps, receive in the low half.
KTEST_SUITE(mwifiex_vht_caps) {
    fixture f;
    KT_ASSERT(t, f.ok());
    f.adapter->hw_dot_11ac_dev_cap = 0x0391f8b2;
    f.adapter->hw_dot_11ac_mcs_support = 0xfffafffe;
    ieee80211_sta_vht_cap vht = {};
    memset(vht.vht_mcs, 0x5a, sizeof vht.vht_mcs);
    mwifiex_setup_vht_caps(&vht, f.adapter);
    KT_EXPECT(t, vht.vht_supported);
    KT_EXPECT_EQ(t, vht.cap, 0x0391f8b2u);
    KT_EXPECT_EQ(t, get_le16(vht.vht_mcs), 0xfffe);
    KT_EXPECT_EQ(t, get_le16(vht.vht_mcs + 2), 0);
    KT_EXPECT_EQ(t, get_le16(vht.vht_mcs + 4), 0xfffa);
    KT_EXPECT_EQ(t, get_le16(vht.vht_mcs + 6), 0);
}

}  // namespace

// The rate sets scans and associations offer: by the station's configured
// bands or the band an ad-hoc network starts on, the joined network's once
// connected, and a scan request's mask over the wiphy's band.
KTEST_SUITE(mwifiex_rate_sets) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    static constexpr rate_case cases[] = {
        {NL80211_IFTYPE_STATION, BAND_B, 0, 4, 0x02, 0x16},
        {NL80211_IFTYPE_STATION, BAND_G | BAND_GN, 0, 8, 0x0C, 0x6C},
        {NL80211_IFTYPE_STATION, BAND_A | BAND_B | BAND_G | BAND_GN | BAND_AN | BAND_AAC, 0, 12, 0x02, 0x6C},
        {NL80211_IFTYPE_P2P_CLIENT, BAND_A | BAND_AN, 0, 8, 0x0C, 0x6C},
        {NL80211_IFTYPE_STATION, BAND_GN, 0, 2, 0x02, 0x04},
        {NL80211_IFTYPE_STATION, BAND_B | BAND_AN, 0, 0, 0, 0},  // a combination with no rate set
        {NL80211_IFTYPE_ADHOC, BAND_B, BAND_B | BAND_G, 12, 0x82, 0x6C},
        {NL80211_IFTYPE_ADHOC, BAND_B, BAND_A, 8, 0x8C, 0x6C},
        {NL80211_IFTYPE_ADHOC, BAND_B, BAND_GN, 0, 0, 0},
    };
    for (const rate_case& c : cases) {
        priv->bss_mode = c.mode;
        f.adapter->config_bands = c.config_bands;
        f.adapter->adhoc_start_band = c.adhoc_band;
        u8 rates[MWIFIEX_SUPPORTED_RATES] = {};
        const u32 n = mwifiex_get_supported_rates(priv, rates);
        KT_EXPECT_EQ(t, n, c.count);
        if (n) KT_EXPECT(t, rates[0] == c.first && rates[n - 1] == c.last);
        KT_EXPECT_EQ(t, mwifiex_get_active_data_rates(priv, rates), c.count);
    }
    // Connected: the joined network's rates.
    static constexpr u8 joined[] = {0x82, 0x84, 0x0C};
    memcpy(priv->curr_bss_params.data_rates, joined, sizeof joined);
    priv->media_connected = true;
    u8 rates[MWIFIEX_SUPPORTED_RATES] = {};
    KT_EXPECT_EQ(t, mwifiex_get_active_data_rates(priv, rates), 3u);
    KT_EXPECT(t, !memcmp(rates, joined, sizeof joined));
    priv->media_connected = false;
    // A scan request's mask over the band's bitrates, in 500 kbit/s units.
    ieee80211_rate br[4] = {};
    static constexpr u16 bitrates[] = {10, 20, 55, 110};
    for (int i = 0; i < 4; i++) br[i].bitrate = bitrates[i];
    f.adapter->band_2ghz.bitrates = br;
    f.adapter->band_2ghz.n_bitrates = 4;
    auto* w = static_cast<wiphy*>(kzalloc(sizeof(wiphy), GFP_KERNEL));
    auto* req = static_cast<cfg80211_scan_request*>(kzalloc(sizeof(cfg80211_scan_request), GFP_KERNEL));
    KT_ASSERT(t, w && req);
    w->bands[NL80211_BAND_2GHZ] = &f.adapter->band_2ghz;
    priv->wdev.wiphy = w;
    req->rates[NL80211_BAND_2GHZ] = 0b1010;
    priv->scan_request = req;
    KT_EXPECT_EQ(t, mwifiex_get_rates_from_cfg80211(priv, rates, 0), 2u);
    KT_EXPECT(t, rates[0] == 4 && rates[1] == 22);
    priv->scan_request = nullptr;
    kfree(req);
    kfree(w);
    // Automatic rate choice: more than one word of the rate bitmap set.
    memset(priv->bitmap_rates, 0, sizeof priv->bitmap_rates);
    priv->bitmap_rates[2] = 0x00ff;
    KT_EXPECT(t, !mwifiex_is_rate_auto(priv));
    priv->bitmap_rates[0] = 0x000f;
    KT_EXPECT(t, mwifiex_is_rate_auto(priv));
    KT_EXPECT_EQ(t, mwifiex_data_rates[13], 144);
}

// Secondary-channel offsets and VHT centre channels by primary channel,
// and whether the joined network runs 11ac.
KTEST_SUITE(mwifiex_vht_channels) {
    const struct {
        u8 channel, offset, c80, c160;
    } cases[] = {
        {36, 1, 42, 0},    {40, 3, 42, 0},    {48, 3, 42, 0},    {52, 1, 58, 50},   {64, 3, 58, 50},
        {100, 1, 106, 0},  {112, 3, 106, 0},  {116, 1, 122, 114}, {128, 3, 122, 114}, {132, 1, 138, 0},
        {140, 1, 138, 0},  {144, 3, 138, 0},  {149, 1, 155, 0},  {153, 3, 155, 0},  {161, 3, 155, 0},
        {165, 0, 42, 42},  {6, 0, 42, 42},
    };
    fixture f;
    KT_ASSERT(t, f.ok());
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, mwifiex_get_sec_chan_offset(c.channel), c.offset);
        KT_EXPECT_EQ(t, mwifiex_get_center_freq_index(f.priv, BAND_A | BAND_AAC, c.channel, 1), c.c80);
        KT_EXPECT_EQ(t, mwifiex_get_center_freq_index(f.priv, BAND_A | BAND_AAC, c.channel, 2), c.c160);
        // A listed channel at another width has none; without 11ac, none.
        KT_EXPECT_EQ(t, mwifiex_get_center_freq_index(f.priv, BAND_A | BAND_AAC, c.channel, 0),
                     c.c80 == 42 && c.c160 == 42 ? 42 : 0);
        KT_EXPECT_EQ(t, mwifiex_get_center_freq_index(f.priv, BAND_A | BAND_AN, c.channel, 1), 0);
    }
    static const u8 cap[12] = {}, oper80[5] = {1, 42}, oper_ht[5] = {0, 0};
    bss_descriptor* d = &f.priv->curr_bss_params;
    KT_EXPECT(t, !mwifiex_is_bss_in_11ac_mode(f.priv));
    d->bcn_vht_cap = cap;
    KT_EXPECT(t, !mwifiex_is_bss_in_11ac_mode(f.priv));
    d->bcn_vht_oper = oper_ht;
    KT_EXPECT(t, !mwifiex_is_bss_in_11ac_mode(f.priv));
    d->bcn_vht_oper = oper80;
    KT_EXPECT(t, mwifiex_is_bss_in_11ac_mode(f.priv));
    d->bcn_vht_cap = nullptr;
    KT_EXPECT(t, !mwifiex_is_bss_in_11ac_mode(f.priv));
}
