// The wireless core's wireless-extensions handlers on a wiphy of the
// suite's own (not registered; one station interface without a network
// device of its own beyond a bare record): frequency conversion, the name
// letters, thresholds and retry limits with and without the driver's
// set_wiphy_params, and keys kept for the next connection.
#include <net/cfg80211.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "net/wireless/core.h"
#include "net/wireless/wext.h"
#include "net/wireless/wext-sme.h"

namespace {

int params_calls;
int set_params(wiphy*, u32) {
    params_calls++;
    return 0;
}
int add_key(wiphy*, net_device*, u8, bool, const u8*, key_params*) { return 0; }
int del_key(wiphy*, net_device*, u8, bool, const u8*) { return 0; }
int set_default_key(wiphy*, net_device*, u8, bool, bool) { return 0; }

constexpr cfg80211_ops no_ops = {};
constexpr cfg80211_ops make_ops() {
    cfg80211_ops o = {};
    o.set_wiphy_params = set_params;
    o.add_key = add_key;
    o.del_key = del_key;
    o.set_default_key = set_default_key;
    return o;
}
constexpr cfg80211_ops key_ops = make_ops();

cfg80211_bitrate_mask last_mask;
int set_mask(wiphy*, net_device*, const u8*, const cfg80211_bitrate_mask* m) {
    last_mask = *m;
    return 0;
}
u8 pmksa_seen[2];  // the BSSID's last byte and the PMKID's first
int pmksa_calls;
int add_pmksa(wiphy*, net_device*, cfg80211_pmksa* p) {
    pmksa_calls++;
    pmksa_seen[0] = p->bssid[5];
    pmksa_seen[1] = p->pmkid[0];
    return 0;
}
int clear_pmksa(wiphy*, net_device*) {
    pmksa_calls += 10;
    return 0;
}
constexpr cfg80211_ops make_rate_ops() {
    cfg80211_ops o = {};
    o.set_bitrate_mask = set_mask;
    o.add_pmksa_entry = add_pmksa;
    o.clear_pmksa_cache = clear_pmksa;
    return o;
}
constexpr cfg80211_ops rate_ops = make_rate_ops();
constexpr u32 ciphers[] = {WLAN_CIPHER_SUITE_WEP40, WLAN_CIPHER_SUITE_WEP104, WLAN_CIPHER_SUITE_CCMP};

struct station {
    wiphy* w = nullptr;
    net_device* dev = nullptr;
    wireless_dev wdev = {};
    ieee80211_channel chans[2] = {};
    ieee80211_rate rates[5] = {};
    ieee80211_supported_band band = {};

    bool make(const cfg80211_ops* ops, bool with_g) {
        w = wiphy_new(ops, 0);
        dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
        if (!w || !dev) return false;
        chans[0].center_freq = 2412;
        chans[1].center_freq = 2437;
        static constexpr u16 bitrates[] = {10, 20, 55, 110, 60};
        for (int i = 0; i < 5; i++) rates[i].bitrate = bitrates[i];
        band = {chans, rates, NL80211_BAND_2GHZ, 2, with_g ? 5 : 4, {}, {}};
        band.ht_cap.ht_supported = with_g;
        w->bands[NL80211_BAND_2GHZ] = &band;
        w->cipher_suites = ciphers;
        w->n_cipher_suites = 3;
        w->frag_threshold = w->rts_threshold = static_cast<u32>(-1);
        wdev.wiphy = w;
        wdev.iftype = NL80211_IFTYPE_STATION;
        wdev.netdev = dev;
        wdev.wext.default_key = wdev.wext.default_mgmt_key = -1;
        mutex_init(&wdev.mtx);
        dev->ieee80211_ptr = &wdev;
        return true;
    }
    int call(unsigned cmd, wext_request_data* wrqu, char* extra = nullptr) {
        iw_handler h = cfg80211_wext_handler.standard[cmd - WEXT_SIWCOMMIT];
        if (!h) return -EOPNOTSUPP;
        iw_request_info info = {static_cast<u16>(cmd), 0};
        return h(dev, &info, wrqu, extra);
    }
    ~station() {
        if (wdev.wext.keys) kfree(wdev.wext.keys);
        kfree(dev);
        if (w) wiphy_free(w);
    }
};

wext_request_data param(s32 value, bool fixed, bool disabled, u16 flags = 0) {
    wext_request_data w = {};
    w.param = {value, static_cast<u8>(fixed), static_cast<u8>(disabled), flags};
    return w;
}

// What the driver's scan was asked for; it refuses every scan so that
// none stays pending.
struct scan_seen {
    int calls, n_ssids, ssid_len;
    u32 n_channels, first_freq;
    u8 ssid[32];
} scan_seen;
int record_scan(wiphy*, cfg80211_scan_request* req) {
    scan_seen.calls++;
    scan_seen.n_ssids = req->n_ssids;
    scan_seen.ssid_len = req->n_ssids ? req->ssids[0].ssid_len : -1;
    if (req->n_ssids) memcpy(scan_seen.ssid, req->ssids[0].ssid, 32);
    scan_seen.n_channels = req->n_channels;
    scan_seen.first_freq = req->n_channels ? req->channels[0]->center_freq : 0;
    return -EIO;
}
constexpr cfg80211_ops make_scan_ops() {
    cfg80211_ops o = {};
    o.scan = record_scan;
    return o;
}
constexpr cfg80211_ops scan_ops = make_scan_ops();

// The wireless extensions' scan request as user space lays it out.
struct user_scan_req {
    u8 scan_type, essid_len, num_channels, flags;
    u8 bssid[16];
    u8 essid[32];
    u32 min_channel_time, max_channel_time;
    wext_frequency channel_list[32];
};

}  // namespace

// A scan through the wireless extensions: without a request every usable
// channel and one broadcast probe; with the 316-byte request its ESSID
// (flag 2), its channel list, passive (no probe); an ESSID over 32 bytes,
// or a list naming no channel of the device, is refused, and so is a
// scan on a network device that is down.
KTEST_SUITE(wext_compat_scan_request) {
    station s;
    KT_ASSERT(t, s.make(&scan_ops, false));
    s.w->max_scan_ssids = 1;
    static_assert(sizeof(user_scan_req) == 316);
    wext_request_data wrqu = {};
    KT_EXPECT_EQ(t, s.call(WEXT_SIWSCAN, &wrqu), -ENETDOWN);
    set_bit(__LINK_STATE_START, &s.dev->state);
    KT_EXPECT_EQ(t, s.call(WEXT_SIWSCAN, &wrqu), -EIO);
    KT_EXPECT(t, scan_seen.n_channels == 2 && scan_seen.n_ssids == 1 && scan_seen.ssid_len == 0);
    user_scan_req req = {};
    req.essid_len = 4;
    memcpy(req.essid, "cell", 4);
    req.num_channels = 1;
    req.channel_list[0] = {2437, 6, 0, 0};  // 2437 MHz: mantissa in MHz, exponent 6
    wrqu.data.length = sizeof req;
    wrqu.data.flags = 0x2;
    char* extra = reinterpret_cast<char*>(&req);
    KT_EXPECT_EQ(t, s.call(WEXT_SIWSCAN, &wrqu, extra), -EIO);
    KT_EXPECT(t, scan_seen.n_ssids == 1 && scan_seen.ssid_len == 4 && !memcmp(scan_seen.ssid, "cell", 4));
    KT_EXPECT(t, scan_seen.n_channels == 1 && scan_seen.first_freq == 2437);
    req.scan_type = 1;  // passive
    KT_EXPECT_EQ(t, s.call(WEXT_SIWSCAN, &wrqu, extra), -EIO);
    KT_EXPECT_EQ(t, scan_seen.n_ssids, 0);
    const int calls = scan_seen.calls;
    req.scan_type = 0;
    req.essid_len = 33;
    KT_EXPECT_EQ(t, s.call(WEXT_SIWSCAN, &wrqu, extra), -EINVAL);
    req.essid_len = 4;
    req.channel_list[0] = {5180, 6, 0, 0};
    KT_EXPECT_EQ(t, s.call(WEXT_SIWSCAN, &wrqu, extra), -EINVAL);
    // A count beyond the list's 32 entries reads only those.
    req.num_channels = 200;
    req.channel_list[31] = {2412, 6, 0, 0};
    KT_EXPECT_EQ(t, s.call(WEXT_SIWSCAN, &wrqu, extra), -EIO);
    KT_EXPECT(t, scan_seen.n_channels == 1 && scan_seen.first_freq == 2412);
    KT_EXPECT_EQ(t, scan_seen.calls, calls + 1);
    KT_EXPECT(t, !wiphy_to_rdev(s.w)->scan_req);
    clear_bit(__LINK_STATE_START, &s.dev->state);
}

KTEST_SUITE(wext_compat_freq) {
    struct freq_case {
        s32 m;
        s16 e;
        int want;
    };
    static constexpr freq_case cases[] = {
        {6, 0, 2437},    // a channel number, 2.4 GHz
        {36, 0, 5180},   // above 14: the 5 GHz band
        {-1, 0, 0},      // automatic
        {2412, 6, 2412}, // MHz
        {24120, 5, 2412},  // in units of 100 kHz
        {1, 7, -EINVAL}, // no divisor left
        {2437000, -1, 2},
    };
    for (const freq_case& c : cases) {
        wext_frequency f = {c.m, c.e, 0, 0};
        KT_EXPECT_EQ(t, cfg80211_wext_freq(&f), c.want);
    }
}

KTEST_SUITE(wext_compat_name) {
    constexpr bool with_g[] = {false, true};
    for (bool g : with_g) {
        station s;
        KT_ASSERT(t, s.make(&no_ops, g));
        wext_request_data w = {};
        KT_EXPECT_EQ(t, s.call(WEXT_GIWNAME, &w), 0);
        KT_EXPECT_EQ(t, strcmp(w.name, g ? "IEEE 802.11bgn" : "IEEE 802.11b"), 0);
    }
}

// A wiphy without set_wiphy_params keeps its settings and says so; one
// with it takes them as the rules say.
KTEST_SUITE(wext_compat_thresholds) {
    {
        station s;
        KT_ASSERT(t, s.make(&no_ops, true));
        wext_request_data w = param(1001, true, false);
        KT_EXPECT_EQ(t, s.call(WEXT_SIWFRAG, &w), -EOPNOTSUPP);
        KT_EXPECT_EQ(t, s.w->frag_threshold, static_cast<u32>(-1));
        w = param(7, true, false, IW_RETRY_LIMIT);
        KT_EXPECT_EQ(t, s.call(WEXT_SIWRETRY, &w), -EOPNOTSUPP);
        w = param(500, true, false);
        KT_EXPECT_EQ(t, s.call(WEXT_SIWRTS, &w), -EOPNOTSUPP);
        KT_EXPECT_EQ(t, s.w->rts_threshold, static_cast<u32>(-1));
    }
    station s;
    KT_ASSERT(t, s.make(&key_ops, true));
    struct frag_case {
        s32 value;
        bool fixed;
        int want;
        u32 stored;
    };
    static constexpr frag_case frags[] = {
        {1001, true, 0, 1000},
        {255, true, -EINVAL, 1000},
        {300, false, 0, static_cast<u32>(-1)},
    };
    for (const frag_case& c : frags) {
        wext_request_data w = param(c.value, c.fixed, false);
        KT_EXPECT_EQ(t, s.call(WEXT_SIWFRAG, &w), c.want);
        KT_EXPECT_EQ(t, s.w->frag_threshold, c.stored);
    }
    wext_request_data w = param(7, true, false, IW_RETRY_LIMIT);
    KT_EXPECT_EQ(t, s.call(WEXT_SIWRETRY, &w), 0);
    KT_EXPECT_EQ(t, s.w->retry_short, 7);
    KT_EXPECT_EQ(t, s.w->retry_long, 7);
    w = param(9, true, false, IW_RETRY_LIMIT | IW_RETRY_LONG);
    KT_EXPECT_EQ(t, s.call(WEXT_SIWRETRY, &w), 0);
    KT_EXPECT_EQ(t, s.w->retry_short, 7);
    KT_EXPECT_EQ(t, s.w->retry_long, 9);
    w = param(0, true, false, IW_RETRY_LIMIT);
    KT_EXPECT_EQ(t, s.call(WEXT_SIWRETRY, &w), -EINVAL);
}

// A key set while not associated is kept for the next connection with
// its own bytes: nothing of it may point into the request, which ends
// with the call.
KTEST_SUITE(wext_compat_stored_key) {
    station s;
    KT_ASSERT(t, s.make(&key_ops, true));
    auto* req = static_cast<u8*>(kzalloc(40 + 16, GFP_KERNEL));
    KT_ASSERT(t, req);
    u32 ext_flags = 0x2 | 0x4;  // receive sequence given, group key
    memcpy(req, &ext_flags, 4);
    memset(req + 12, 0x77, 8);
    req[20] = 1;                // address family; the broadcast address
    memset(req + 22, 0xff, 6);
    u16 alg = 3, key_len = 16;  // CCMP
    memcpy(req + 36, &alg, 2);
    memcpy(req + 38, &key_len, 2);
    for (int i = 0; i < 16; i++) req[40 + i] = static_cast<u8>(i + 1);
    wext_request_data w = {};
    w.data.length = 56;
    w.data.flags = 2;  // key 1
    KT_EXPECT_EQ(t, s.call(WEXT_SIWENCODEEXT, &w, reinterpret_cast<char*>(req)), 0);
    KT_ASSERT(t, s.wdev.wext.keys);
    const key_params& k = s.wdev.wext.keys->params[1];
    KT_EXPECT_EQ(t, k.cipher, WLAN_CIPHER_SUITE_CCMP);
    KT_EXPECT_EQ(t, k.key_len, 16);
    KT_EXPECT(t, k.key == s.wdev.wext.keys->data[1]);
    KT_EXPECT(t, !(k.seq >= req && k.seq < req + 56));
    memset(req, 0, 56);
    kfree(req);
    KT_EXPECT_EQ(t, s.wdev.wext.keys->data[1][15], 16);
    // Removing a key that is not there succeeds.
    wext_request_data rm = {};
    rm.data.flags = static_cast<u16>(3 | IW_ENCODE_DISABLED);
    KT_EXPECT_EQ(t, s.call(WEXT_SIWENCODE, &rm, nullptr), 0);
    // A default key chosen while not associated is only stored.
    wext_request_data def = {};
    def.data.flags = 2;
    KT_EXPECT_EQ(t, s.call(WEXT_SIWENCODE, &def, nullptr), 0);
    KT_EXPECT_EQ(t, s.wdev.wext.default_key, 1);
}

// Rates as masks of the band's legacy rates (1, 2, 5.5, 11 and 6 Mb/s
// here): a fixed rate alone, a limit and all below it, or all.
KTEST_SUITE(wext_compat_rate) {
    station s;
    KT_ASSERT(t, s.make(&rate_ops, true));
    struct rate_case {
        s32 value;
        bool fixed;
        int want;
        u32 legacy;
    };
    static constexpr rate_case cases[] = {
        {11000000, true, 0, 1u << 3},
        {5500000, false, 0, 0x7},
        {-1, false, 0, 0x1f},
        {500000, false, -EINVAL, 0},
    };
    for (const rate_case& c : cases) {
        last_mask = {};
        wext_request_data w = param(c.value, c.fixed, false);
        KT_EXPECT_EQ(t, s.call(WEXT_SIWRATE, &w), c.want);
        KT_EXPECT_EQ(t, last_mask.control[NL80211_BAND_2GHZ].legacy, c.legacy);
    }
    station none;
    KT_ASSERT(t, none.make(&no_ops, true));
    wext_request_data w = param(-1, false, false);
    KT_EXPECT_EQ(t, none.call(WEXT_SIWRATE, &w), -EOPNOTSUPP);
}

// PMKSA requests go to the driver's cache operations, a station's only.
KTEST_SUITE(wext_compat_pmksa) {
    station s;
    KT_ASSERT(t, s.make(&rate_ops, true));
    u8 req[36] = {};
    req[4] = 1;  // address family
    req[11] = 0x42;
    req[20] = 0x99;
    struct pmksa_case {
        u32 cmd;
        int want;
        int calls;
    };
    static constexpr pmksa_case cases[] = {{1, 0, 1}, {2, -EOPNOTSUPP, 1}, {3, 0, 11}, {4, -EOPNOTSUPP, 11}};
    pmksa_calls = 0;
    for (const pmksa_case& c : cases) {
        memcpy(req, &c.cmd, 4);
        wext_request_data w = {};
        w.data.length = sizeof(req);
        KT_EXPECT_EQ(t, s.call(WEXT_SIWPMKSA, &w, reinterpret_cast<char*>(req)), c.want);
        KT_EXPECT_EQ(t, pmksa_calls, c.calls);
    }
    KT_EXPECT_EQ(t, pmksa_seen[0], 0x42);
    KT_EXPECT_EQ(t, pmksa_seen[1], 0x99);
    s.wdev.iftype = NL80211_IFTYPE_ADHOC;
    u32 add = 1;
    memcpy(req, &add, 4);
    wext_request_data w = {};
    KT_EXPECT_EQ(t, s.call(WEXT_SIWPMKSA, &w, reinterpret_cast<char*>(req)), -EINVAL);
}

u8 wds_peer[6];
int set_wds_peer(wiphy*, net_device*, const u8* addr) {
    memcpy(wds_peer, addr, 6);
    return 0;
}
int station_counters(wiphy*, net_device*, const u8*, station_info* s) {
    s->filled = (1u << STATION_INFO_RX_DROP_MISC) | (1u << STATION_INFO_TX_FAILED);
    s->rx_dropped_misc = 17;
    s->tx_failed = 5;
    return 0;
}
constexpr cfg80211_ops make_link_ops() {
    cfg80211_ops o = {};
    o.configure_wds_peer = set_wds_peer;
    o.get_station = station_counters;
    return o;
}
constexpr cfg80211_ops link_ops = make_link_ops();

// A WDS interface's peer is set only while it is down and read back as its
// access point.
KTEST_SUITE(wext_compat_wds_peer) {
    station s, none;
    KT_ASSERT(t, s.make(&link_ops, true));
    KT_ASSERT(t, none.make(&no_ops, true));
    s.wdev.iftype = none.wdev.iftype = NL80211_IFTYPE_WDS;
    struct peer_case {
        station* st;
        u16 family;
        bool running;
        int want;
    };
    const peer_case cases[] = {
        {&s, 2, false, -EINVAL}, {&s, 1, true, -EBUSY}, {&none, 1, false, -EOPNOTSUPP}, {&s, 1, false, 0}};
    for (const peer_case& c : cases) {
        wext_request_data w = {};
        w.ap_addr.sa_family = c.family;
        for (int i = 0; i < 6; i++) w.ap_addr.sa_data[i] = static_cast<u8>(0xa0 + i);
        if (c.running) set_bit(__LINK_STATE_START, &c.st->dev->state);
        else clear_bit(__LINK_STATE_START, &c.st->dev->state);
        KT_EXPECT_EQ(t, c.st->call(WEXT_SIWAP, &w), c.want);
    }
    KT_EXPECT_EQ(t, wds_peer[5], 0xa5);
    wext_request_data w = {};
    KT_EXPECT_EQ(t, s.call(WEXT_GIWAP, &w), 0);
    KT_EXPECT_EQ(t, w.ap_addr.sa_family, 1);
    KT_EXPECT_EQ(t, w.ap_addr.sa_data[0], 0xa0);
    KT_EXPECT_EQ(t, w.ap_addr.sa_data[5], 0xa5);
}

// The station's dropped and failed frame counts reach the statistics.
KTEST_SUITE(wext_compat_stats_discards) {
    station s;
    KT_ASSERT(t, s.make(&link_ops, true));
    static cfg80211_internal_bss bss = {};
    KT_EXPECT(t, cfg80211_wext_handler.get_wireless_stats(s.dev) == nullptr);
    s.wdev.current_bss = &bss;
    wext_statistics* st = cfg80211_wext_handler.get_wireless_stats(s.dev);
    s.wdev.current_bss = nullptr;
    KT_ASSERT(t, st != nullptr);
    KT_EXPECT_EQ(t, st->discard.misc, 17u);
    KT_EXPECT_EQ(t, st->discard.retries, 5u);
    KT_EXPECT_EQ(t, st->qual.updated, 0x10 | 0x20 | 0x40);
}
