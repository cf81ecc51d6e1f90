// Channel definitions and radar state on a 5 GHz wiphy of the suite's own
// (channels 36 to 64, HT 20/40 and VHT up to 160 MHz): validity,
// compatibility and usability as tables, the DFS walk over a definition's
// channels, a radar report taking a channel out of service and the update
// work returning it after the non-occupancy period, and the end of a
// channel availability check.
#include <net/cfg80211.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "net/wireless/chan.h"

namespace {

constexpr cfg80211_ops no_ops = {};
constexpr u16 freqs[] = {5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320};

struct radio5 {
    wiphy* w = nullptr;
    ieee80211_channel chans[8] = {};
    ieee80211_rate rates[3] = {};
    ieee80211_supported_band band = {};

    bool make() {
        w = wiphy_new(&no_ops, 0);
        if (!w) return false;
        for (int i = 0; i < 8; i++) chans[i].center_freq = freqs[i], chans[i].band = NL80211_BAND_5GHZ;
        // The band's mandatory rates: 6, 12 and 24 Mb/s.
        rates[0].bitrate = 60, rates[1].bitrate = 120, rates[2].bitrate = 240;
        band = {chans, rates, NL80211_BAND_5GHZ, 8, 3, {}, {}};
        band.ht_cap.ht_supported = true;
        band.ht_cap.cap = 0x0002;
        band.vht_cap.vht_supported = true;
        band.vht_cap.cap = 1u << 2;  // 160 MHz
        w->bands[NL80211_BAND_5GHZ] = &band;
        w->interface_modes = 1u << NL80211_IFTYPE_STATION;
        if (wiphy_register(w)) {
            wiphy_free(w);
            w = nullptr;
            return false;
        }
        // The suite sets the flags itself, whatever the regulatory rules made.
        for (ieee80211_channel& c : chans) c.flags = 0, c.dfs_state = NL80211_DFS_USABLE;
        return true;
    }
    ieee80211_channel* ch(u16 freq) {
        for (ieee80211_channel& c : chans)
            if (c.center_freq == freq) return &c;
        return nullptr;
    }
    cfg80211_chan_def def(u16 control, u32 width, u32 f1, u32 f2 = 0) { return {ch(control), width, f1, f2}; }
    ~radio5() {
        if (!w) return;
        wiphy_unregister(w);
        wiphy_free(w);
    }
};

enum : u32 { W20N = NL80211_CHAN_WIDTH_20_NOHT, W20 = NL80211_CHAN_WIDTH_20, W40 = NL80211_CHAN_WIDTH_40,
             W80 = NL80211_CHAN_WIDTH_80, W8080 = NL80211_CHAN_WIDTH_80P80, W160 = NL80211_CHAN_WIDTH_160,
             W5 = NL80211_CHAN_WIDTH_5 };

}  // namespace

KTEST_SUITE(chandef_valid) {
    radio5 r;
    KT_ASSERT(t, r.make());
    struct valid_case {
        u16 control;
        u32 width, f1, f2;
        bool want;
    };
    static constexpr valid_case cases[] = {
        {5180, W20N, 5180, 0, true},   {5180, W20, 5190, 0, false},   {5180, W40, 5190, 0, true},
        {5180, W40, 5200, 0, false},   {5180, W80, 5210, 0, true},    {5180, W80, 5210, 5290, false},
        {5180, W8080, 5210, 5290, false},  // adjacent segments are a 160 MHz channel
        {5180, W8080, 5210, 5530, true},   {5180, W160, 5250, 0, true}, {5180, W160, 5260, 0, false},
        {5180, 9, 5180, 0, false},
    };
    for (const valid_case& c : cases) {
        cfg80211_chan_def d = r.def(c.control, c.width, c.f1, c.f2);
        KT_EXPECT_EQ(t, cfg80211_chandef_valid(&d), c.want);
    }
    cfg80211_chan_def none = {nullptr, W20N, 5180, 0};
    KT_EXPECT(t, !cfg80211_chandef_valid(&none));
    cfg80211_chan_def made = {};
    cfg80211_chandef_create(&made, r.ch(5200), 3);  // HT40+
    KT_EXPECT_EQ(t, made.width, static_cast<u32>(W40));
    KT_EXPECT_EQ(t, made.center_freq1, 5210u);
}

KTEST_SUITE(chandef_compatible) {
    radio5 r;
    KT_ASSERT(t, r.make());
    cfg80211_chan_def a40 = r.def(5180, W40, 5190), b40 = r.def(5180, W40, 5170);
    cfg80211_chan_def d20 = r.def(5180, W20, 5180), d80 = r.def(5180, W80, 5210);
    cfg80211_chan_def d160 = r.def(5180, W160, 5250), d5 = r.def(5180, W5, 5180), other = r.def(5200, W20, 5200);
    KT_EXPECT(t, cfg80211_chandef_compatible(&a40, &b40) == nullptr);
    KT_EXPECT(t, cfg80211_chandef_compatible(&d20, &d80) == &d80);
    KT_EXPECT(t, cfg80211_chandef_compatible(&d80, &d20) == &d80);
    KT_EXPECT(t, cfg80211_chandef_compatible(&d80, &d160) == &d160);
    KT_EXPECT(t, cfg80211_chandef_compatible(&a40, &d80) == &d80);
    KT_EXPECT(t, cfg80211_chandef_compatible(&d5, &d20) == nullptr);
    KT_EXPECT(t, cfg80211_chandef_compatible(&d20, &other) == nullptr);
    KT_EXPECT(t, cfg80211_chandef_compatible(&a40, &a40) == &a40);
}

KTEST_SUITE(chandef_usable) {
    radio5 r;
    KT_ASSERT(t, r.make());
    cfg80211_chan_def minus = r.def(5200, W40, 5190), d80 = r.def(5180, W80, 5210);
    KT_EXPECT(t, cfg80211_chandef_usable(r.w, &minus, 0));
    r.ch(5200)->flags = IEEE80211_CHAN_NO_HT40MINUS;
    KT_EXPECT(t, !cfg80211_chandef_usable(r.w, &minus, 0));
    KT_EXPECT(t, cfg80211_chandef_usable(r.w, &d80, 0));
    r.ch(5240)->flags = IEEE80211_CHAN_NO_80MHZ;  // one channel of the range
    KT_EXPECT(t, !cfg80211_chandef_usable(r.w, &d80, 0));
    // 5 MHz: the control channel alone, and no OFDM-less channel.
    cfg80211_chan_def d5 = r.def(5180, W5, 5180);
    KT_EXPECT(t, cfg80211_chandef_usable(r.w, &d5, 0));
    r.ch(5180)->flags = IEEE80211_CHAN_NO_OFDM;
    KT_EXPECT(t, !cfg80211_chandef_usable(r.w, &d5, 0));
    cfg80211_chan_def d20 = r.def(5180, W20N, 5180);
    KT_EXPECT(t, cfg80211_chandef_usable(r.w, &d20, 0));
    // No VHT: no 80 MHz.
    r.band.vht_cap.vht_supported = false;
    r.ch(5240)->flags = 0;
    KT_EXPECT(t, !cfg80211_chandef_usable(r.w, &d80, 0));
}

// The DFS walk: one radar channel among four of an 80 MHz definition.
KTEST_SUITE(chandef_dfs_walk) {
    radio5 r;
    KT_ASSERT(t, r.make());
    cfg80211_chan_def d80 = r.def(5260, W80, 5290);
    ieee80211_channel* radar = r.ch(5260);
    radar->flags = IEEE80211_CHAN_RADAR;
    radar->dfs_cac_ms = 60000;
    KT_EXPECT_EQ(t, cfg80211_chandef_dfs_required(r.w, &d80, NL80211_IFTYPE_AP), 1 << W80);
    KT_EXPECT_EQ(t, cfg80211_chandef_dfs_required(r.w, &d80, NL80211_IFTYPE_STATION), 0);
    KT_EXPECT(t, cfg80211_chandef_dfs_usable(r.w, &d80));
    KT_EXPECT_EQ(t, cfg80211_chandef_dfs_cac_time(r.w, &d80), 60000u);
    KT_EXPECT(t, !cfg80211_reg_can_beacon(r.w, &d80, NL80211_IFTYPE_AP));
    cfg80211_set_dfs_state(r.w, &d80, NL80211_DFS_UNAVAILABLE);
    KT_EXPECT_EQ(t, r.ch(5280)->dfs_state, NL80211_DFS_USABLE);  // not a radar channel
    KT_EXPECT(t, !cfg80211_chandef_dfs_usable(r.w, &d80));
    cfg80211_set_dfs_state(r.w, &d80, NL80211_DFS_AVAILABLE);
    KT_EXPECT(t, !cfg80211_chandef_dfs_usable(r.w, &d80));
    // An available radar channel may beacon for an AP, its no-initiating
    // flag notwithstanding.
    cfg80211_chan_def d20 = r.def(5260, W20N, 5260);
    radar->flags |= IEEE80211_CHAN_NO_IR;
    KT_EXPECT(t, cfg80211_reg_can_beacon(r.w, &d20, NL80211_IFTYPE_AP));
    radar->dfs_state = NL80211_DFS_USABLE;
    KT_EXPECT(t, !cfg80211_reg_can_beacon(r.w, &d20, NL80211_IFTYPE_AP));
}

// Radar heard: out of service until the non-occupancy period has passed
// (the update work runs here as its timer would, the entry time set back).
KTEST_SUITE(chandef_radar_event) {
    radio5 r;
    KT_ASSERT(t, r.make());
    ieee80211_channel* radar = r.ch(5300);
    radar->flags = IEEE80211_CHAN_RADAR;
    cfg80211_chan_def d20 = r.def(5300, W20N, 5300);
    cfg80211_radar_event(r.w, &d20, GFP_KERNEL);
    KT_EXPECT_EQ(t, radar->dfs_state, NL80211_DFS_UNAVAILABLE);
    cfg80211_rdev* rdev = wiphy_to_rdev(r.w);
    radar->dfs_state_entered = jiffies - msecs_to_jiffies(IEEE80211_DFS_MIN_NOP_TIME_MS) + 1000;
    cfg80211_dfs_channels_update_work(&rdev->dfs_update_channels_wk.work);
    KT_EXPECT_EQ(t, radar->dfs_state, NL80211_DFS_UNAVAILABLE);  // a second early
    radar->dfs_state_entered -= 1000;
    cfg80211_dfs_channels_update_work(&rdev->dfs_update_channels_wk.work);
    KT_EXPECT_EQ(t, radar->dfs_state, NL80211_DFS_USABLE);

    // The end of a CAC on an interface makes the channel available.
    auto* dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    KT_ASSERT(t, dev);
    wireless_dev wdev = {};
    wdev.wiphy = r.w;
    wdev.chandef = d20;
    wdev.cac_started = true;
    wdev.cac_time_ms = 100;
    wdev.cac_start_time = jiffies - msecs_to_jiffies(200);
    dev->ieee80211_ptr = &wdev;
    cfg80211_cac_event(dev, &d20, NL80211_RADAR_CAC_FINISHED, GFP_KERNEL);
    KT_EXPECT_EQ(t, radar->dfs_state, NL80211_DFS_AVAILABLE);
    KT_EXPECT(t, !wdev.cac_started);
    kfree(dev);
}
