// Channel definitions: whether one is well formed, usable under the
// radio's capabilities and the channels' flags, compatible with another,
// in need of radar detection; and the radar (DFS) state of the channels
// it covers.
#include "chan.h"
#include "mesh.h"

#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>

namespace {

constexpr u32 IEEE80211_CHAN_NO_20MHZ_ = IEEE80211_CHAN_NO_20MHZ;

// The table is indexed by the nl80211 width value, and 80+80 counts as 80 because its two segments
// are examined one by one. An unknown value gives 0, which callers avoid by checking
// cfg80211_chandef_valid first.
int chandef_width_mhz(const cfg80211_chan_def* c) {
    static constexpr int widths[] = {20, 20, 40, 80, 80, 160, 5, 10};
    return c->width < 8 ? widths[c->width] : 0;
}

// Sub-channel range of a segment, as the first and last frequency.
void segment_range(u32 center, int width, u32* start, u32* end) {
    // Widths of 5, 10 and 20 MHz lie within one channel, so both ends are the centre. For wider
    // ones the ends are centres of the outermost 20 MHz channels: 80 MHz around 5210 runs from
    // 5180 to 5240, which the callers walk in steps of 20 as 5180, 5200, 5220 and 5240.
    if (width <= 20) {
        *start = *end = center;
        return;
    }
    *start = center - static_cast<u32>(width / 2) + 10;
    *end = center + static_cast<u32>(width / 2) - 10;
}

// Finds the centres of the 40 and 80 MHz blocks that contain the control channel, so that
// definitions of different width can be compared. pri80 stays 0 for a 40 MHz definition. Narrower
// widths end in the warning, and cfg80211_chandef_compatible returns before it would pass one.
void chandef_primary_freqs(const cfg80211_chan_def* c, u32* pri40, u32* pri80) {
    int c_freq = c->chan->center_freq, f1 = static_cast<int>(c->center_freq1);
    *pri40 = *pri80 = 0;
    switch (c->width) {
    case NL80211_CHAN_WIDTH_40:
        *pri40 = c->center_freq1;
        break;
    case NL80211_CHAN_WIDTH_80P80:
    // With the centre at 5210, control channel 5200 gives (30 - 10) / 40 = 0 and so the lower
    // block at 5190, while 5220 gives 40 / 40 = 1 and the upper block at 5230. The integer
    // division does the choosing.
    case NL80211_CHAN_WIDTH_80:
        *pri80 = c->center_freq1;
        *pri40 = static_cast<u32>(f1 - 20 + 40 * ((30 + c_freq - f1) / 40));
        break;
    case NL80211_CHAN_WIDTH_160: {
        // This is the control channel's distance from the lowest channel of the block. With the
        // centre at 5250 and control channel 5260 it is 80, so the 40 MHz block is 5190 + 2 * 40 =
        // 5270 and the 80 MHz block is 5210 + 80 = 5290.
        int n = 70 + c_freq - f1;
        *pri40 = static_cast<u32>(f1 - 60 + 40 * (n / 40));
        *pri80 = static_cast<u32>(f1 - 40 + 80 * (n / 80));
        break;
    }
    default:
        WARN_ON_ONCE(1);
    }
}

bool chans_usable(wiphy* w, u32 center, int width, u32 prohibited) {
    u32 start, end;
    segment_range(center, width, &start, &end);
    for (u32 freq = start; freq <= end; freq += 20) {
        ieee80211_channel* ch = __ieee80211_get_channel(w, static_cast<int>(freq));
        // One missing or prohibited channel rules out the whole segment, because a transmission
        // covers all of it.
        if (!ch || (ch->flags & prohibited)) return false;
    }
    return true;
}

// Returns 1 at the first radar channel, 0 if there is none, and -EINVAL if a channel the wiphy
// does not know comes up before that.
int cfg80211_get_chans_dfs_required(wiphy* w, u32 center, int width) {
    u32 start, end;
    segment_range(center, width, &start, &end);
    for (u32 freq = start; freq <= end; freq += 20) {
        ieee80211_channel* ch = __ieee80211_get_channel(w, static_cast<int>(freq));
        if (!ch) return -EINVAL;
        if (ch->flags & IEEE80211_CHAN_RADAR) return 1;
    }
    return 0;
}

// Counts the radar channels that still await an availability check. Zero is no failure: it means
// that the segment has no radar channels or that all of them are available already. A disabled or
// unknown channel, or one marked unavailable, gives -EINVAL.
int cfg80211_get_chans_dfs_usable(wiphy* w, u32 center, int width) {
    u32 start, end;
    segment_range(center, width, &start, &end);
    int count = 0;
    for (u32 freq = start; freq <= end; freq += 20) {
        ieee80211_channel* ch = __ieee80211_get_channel(w, static_cast<int>(freq));
        if (!ch || (ch->flags & IEEE80211_CHAN_DISABLED)) return -EINVAL;
        if (!(ch->flags & IEEE80211_CHAN_RADAR)) continue;
        if (ch->dfs_state == NL80211_DFS_UNAVAILABLE) return -EINVAL;
        if (ch->dfs_state == NL80211_DFS_USABLE) count++;
    }
    return count;
}

bool cfg80211_get_chans_dfs_available(wiphy* w, u32 center, int width) {
    u32 start, end;
    segment_range(center, width, &start, &end);
    for (u32 freq = start; freq <= end; freq += 20) {
        ieee80211_channel* ch = __ieee80211_get_channel(w, static_cast<int>(freq));
        if (!ch || (ch->flags & IEEE80211_CHAN_DISABLED)) return false;
        // Radar channels must have passed their check; channels without the radar flag pass
        // whatever their dfs_state says.
        if ((ch->flags & IEEE80211_CHAN_RADAR) && ch->dfs_state != NL80211_DFS_AVAILABLE) return false;
    }
    return true;
}

// The segment is checked as a whole, so the longest time of its radar channels counts: 60,000 ms
// and 600,000 ms give 600,000. The result is 0 if there are no radar channels, and also if a
// channel is missing or disabled.
unsigned cfg80211_get_chans_dfs_cac_time(wiphy* w, u32 center, int width) {
    u32 start, end;
    segment_range(center, width, &start, &end);
    unsigned t = 0;
    for (u32 freq = start; freq <= end; freq += 20) {
        ieee80211_channel* ch = __ieee80211_get_channel(w, static_cast<int>(freq));
        if (!ch || (ch->flags & IEEE80211_CHAN_DISABLED)) return 0;
        if ((ch->flags & IEEE80211_CHAN_RADAR) && ch->dfs_cac_ms > t) t = ch->dfs_cac_ms;
    }
    return t;
}

// Only radar channels have a radar state; the others keep theirs.
void cfg80211_set_chans_dfs_state(wiphy* w, u32 center, int width, u32 state) {
    u32 start, end;
    segment_range(center, width, &start, &end);
    for (u32 freq = start; freq <= end; freq += 20) {
        ieee80211_channel* ch = __ieee80211_get_channel(w, static_cast<int>(freq));
        if (!ch || !(ch->flags & IEEE80211_CHAN_RADAR)) continue;
        ch->dfs_state = state;
        // The time of entry is renewed even if the state stays the same, so setting a state again
        // restarts its age.
        ch->dfs_state_entered = jiffies;
    }
}

// True only if both segments of an 80+80 definition, or the single one of other widths, have no
// radar channel that is not yet available. An invalid definition warns and counts as not
// available.
bool chandef_dfs_available(wiphy* w, const cfg80211_chan_def* c) {
    if (WARN_ON(!cfg80211_chandef_valid(c))) return false;
    int width = chandef_width_mhz(c);
    if (!cfg80211_get_chans_dfs_available(w, c->center_freq1, width)) return false;
    if (c->width == NL80211_CHAN_WIDTH_80P80) {
        if (WARN_ON(!c->center_freq2)) return false;
        return cfg80211_get_chans_dfs_available(w, c->center_freq2, width);
    }
    WARN_ON(c->center_freq2);
    return true;
}

}  // namespace

extern "C" void cfg80211_chandef_create(cfg80211_chan_def* c, ieee80211_channel* chan, u32 chan_type) {
    // A null channel leaves the definition untouched. An unknown chan_type further down also
    // warns, but by then chan and center_freq2 are set while width and center_freq1 keep their old
    // values.
    if (WARN_ON(!chan)) return;
    c->chan = chan;
    c->center_freq2 = 0;
    switch (chan_type) {
    case 0:
        c->width = NL80211_CHAN_WIDTH_20_NOHT;
        c->center_freq1 = chan->center_freq;
        break;
    case 1:
        c->width = NL80211_CHAN_WIDTH_20;
        c->center_freq1 = chan->center_freq;
        break;
    case 2:
        c->width = NL80211_CHAN_WIDTH_40;
        // The 40 MHz centre lies halfway between the two 20 MHz channels: control channel 5200
        // gives 5190 here, and 5210 with type 3.
        c->center_freq1 = chan->center_freq - 10u;
        break;
    case 3:
        c->width = NL80211_CHAN_WIDTH_40;
        c->center_freq1 = chan->center_freq + 10u;
        break;
    default:
        WARN_ON(1);
    }
}
EXPORT_SYMBOL(cfg80211_chandef_create);

// Checks the geometry alone: the centre must lie where the control channel falls on a 20 MHz slot
// of the block. Whether the wiphy has the channels and may use them is left to
// cfg80211_chandef_usable. The other functions here rely on this test before they walk a segment.
extern "C" bool cfg80211_chandef_valid(const cfg80211_chan_def* c) {
    if (!c->chan) return false;
    int cf = c->chan->center_freq, f1 = static_cast<int>(c->center_freq1), f2 = static_cast<int>(c->center_freq2);
    switch (c->width) {
    case NL80211_CHAN_WIDTH_5:
    case NL80211_CHAN_WIDTH_10:
    case NL80211_CHAN_WIDTH_20:
    case NL80211_CHAN_WIDTH_20_NOHT:
        return f1 == cf && f2 == 0;
    case NL80211_CHAN_WIDTH_40:
        return (f1 == cf + 10 || f1 == cf - 10) && f2 == 0;
    case NL80211_CHAN_WIDTH_80P80:
        // Segments whose centres are exactly 80 MHz apart touch each other and form a contiguous
        // 160 MHz block, which has a width value of its own.
        if (!f2 || f1 - f2 == 80 || f2 - f1 == 80) return false;
        [[fallthrough]];
    case NL80211_CHAN_WIDTH_80: {
        int d = f1 - cf;
        // An 80 MHz block has four slots, so around 5210 the control channel may be 5180, 5200,
        // 5220 or 5240. For 80+80 it has to lie in the first segment, since center_freq2 is not
        // compared with it.
        if (d != 30 && d != 10 && d != -10 && d != -30) return false;
        return c->width == NL80211_CHAN_WIDTH_80P80 || f2 == 0;
    }
    case NL80211_CHAN_WIDTH_160: {
        int d = f1 - cf;
        if (d < 0) d = -d;
        return (d == 10 || d == 30 || d == 50 || d == 70) && f2 == 0;
    }
    default:
        return false;
    }
}
EXPORT_SYMBOL(cfg80211_chandef_valid);

// Returns whichever of the two definitions covers both, or null if they cannot share a channel
// context. The result is one of the arguments, not a copy, so it lives as long as that argument
// does.
extern "C" const cfg80211_chan_def* cfg80211_chandef_compatible(const cfg80211_chan_def* a,
                                                                const cfg80211_chan_def* b) {
    if (a->chan == b->chan && a->width == b->width && a->center_freq1 == b->center_freq1 &&
        a->center_freq2 == b->center_freq2)
        return a;
    // With equal widths but different centres neither contains the other: control channel 5200 at
    // 40 MHz may extend down to 5180 or up to 5220.
    if (a->chan != b->chan || a->width == b->width) return nullptr;
    if (a->width == NL80211_CHAN_WIDTH_5 || a->width == NL80211_CHAN_WIDTH_10 || b->width == NL80211_CHAN_WIDTH_5 ||
        b->width == NL80211_CHAN_WIDTH_10)
        return nullptr;
    // A 20 MHz definition on the same control channel fits inside any wider one, so the other is
    // returned without comparing blocks.
    if (a->width == NL80211_CHAN_WIDTH_20 || a->width == NL80211_CHAN_WIDTH_20_NOHT) return b;
    if (b->width == NL80211_CHAN_WIDTH_20 || b->width == NL80211_CHAN_WIDTH_20_NOHT) return a;
    u32 a40, a80, b40, b80;
    chandef_primary_freqs(a, &a40, &a80);
    chandef_primary_freqs(b, &b40, &b80);
    // The wider definition must use the same 40 MHz block, and the same 80 MHz block if both have
    // one. For control channel 5200, 40 MHz at 5190 fits 80 MHz at 5210, but 40 MHz at 5210 does
    // not, as the primary block there is 5190.
    if (a40 != b40) return nullptr;
    if (a80 && b80 && a80 != b80) return nullptr;
    // Two 40 MHz definitions cannot get this far, as equal widths have been dealt with above, so
    // at least one of them has an 80 MHz block.
    WARN_ON(!a80 && !b80);
    return a->width > b->width ? a : b;
}
EXPORT_SYMBOL(cfg80211_chandef_compatible);

// Checks the radio's capabilities first, then each covered channel against the flags. The caller
// passes the flags it will not accept, and the switch adds those that forbid the chosen width.
extern "C" bool cfg80211_chandef_usable(wiphy* w, const cfg80211_chan_def* c, u32 prohibited) {
    if (WARN_ON(!cfg80211_chandef_valid(c))) return false;
    ieee80211_supported_band* band = w->bands[c->chan->band];
    const ieee80211_sta_ht_cap* ht = &band->ht_cap;
    const ieee80211_sta_vht_cap* vht = &band->vht_cap;
    u32 vht_width = (vht->cap >> 2) & 3;
    int width;
    switch (c->width) {
    case NL80211_CHAN_WIDTH_5:
        width = 5;
        break;
    case NL80211_CHAN_WIDTH_10:
        prohibited |= IEEE80211_CHAN_NO_10MHZ;
        width = 10;
        break;
    case NL80211_CHAN_WIDTH_20:
        if (!ht->ht_supported) return false;
        [[fallthrough]];
    case NL80211_CHAN_WIDTH_20_NOHT:
        prohibited |= IEEE80211_CHAN_NO_20MHZ_;
        width = 20;
        break;
    case NL80211_CHAN_WIDTH_40:
        if (!ht->ht_supported || !(ht->cap & 0x0002) || (ht->cap & 0x4000)) return false;
        // Whether the second 20 MHz channel lies below or above is read from the centre, and the
        // control channel may forbid either side by itself.
        if (c->center_freq1 < c->chan->center_freq && (c->chan->flags & IEEE80211_CHAN_NO_HT40MINUS)) return false;
        if (c->center_freq1 > c->chan->center_freq && (c->chan->flags & IEEE80211_CHAN_NO_HT40PLUS)) return false;
        width = 40;
        break;
    case NL80211_CHAN_WIDTH_80P80:
        // The 80+80 case has this extra demand and then falls through, so it must also meet all
        // those of plain 80 MHz.
        if (vht_width != 2) return false;
        [[fallthrough]];
    case NL80211_CHAN_WIDTH_80:
        if (!vht->vht_supported) return false;
        prohibited |= IEEE80211_CHAN_NO_80MHZ;
        width = 80;
        break;
    case NL80211_CHAN_WIDTH_160:
        if (!vht->vht_supported || (vht_width != 1 && vht_width != 2)) return false;
        prohibited |= IEEE80211_CHAN_NO_160MHZ;
        width = 160;
        break;
    default:
        WARN_ON_ONCE(1);
        return false;
    }
    // Both the narrower and the wider widths need OFDM. Only 20 MHz can do without it, so a
    // channel that forbids OFDM remains usable there.
    if (width != 20) prohibited |= IEEE80211_CHAN_NO_OFDM;
    if (!chans_usable(w, c->center_freq1, width, prohibited)) return false;
    return !c->center_freq2 || chans_usable(w, c->center_freq2, width, prohibited);
}
EXPORT_SYMBOL(cfg80211_chandef_usable);

// Returns a bit mask with the bit of the width set if radar detection is needed, 0 if not, or a
// negative error. For 80 MHz, whose nl80211 value is 3, that is 8. Callers must therefore test for
// > 0 and not for 1.
extern "C" int cfg80211_chandef_dfs_required(wiphy* w, const cfg80211_chan_def* c, nl80211_iftype iftype) {
    if (WARN_ON(!cfg80211_chandef_valid(c))) return -EINVAL;
    switch (iftype) {
    // These types start a network themselves and so must detect radar. A station follows its
    // access point and gets 0 from the default case.
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_MESH_POINT: {
        int width = chandef_width_mhz(c);
        int ret = cfg80211_get_chans_dfs_required(w, c->center_freq1, width);
        if (ret < 0) return ret;
        if (ret > 0) return static_cast<int>(1u << c->width);
        if (!c->center_freq2) return 0;
        ret = cfg80211_get_chans_dfs_required(w, c->center_freq2, width);
        if (ret < 0) return ret;
        return ret > 0 ? static_cast<int>(1u << c->width) : 0;
    }
    case NL80211_IFTYPE_UNSPECIFIED:
    case NUM_NL80211_IFTYPES:
        WARN_ON(1);
        return 0;
    default:
        return 0;
    }
}
EXPORT_SYMBOL(cfg80211_chandef_dfs_required);

// Tells whether an availability check can be started and is still worth doing. Two usable and two
// available radar channels give 2 and thus true; if all four are available the sum is 0 and the
// answer false, as nothing is left to check.
extern "C" bool cfg80211_chandef_dfs_usable(wiphy* w, const cfg80211_chan_def* c) {
    if (WARN_ON(!cfg80211_chandef_valid(c))) return false;
    int width = chandef_width_mhz(c);
    int r1 = cfg80211_get_chans_dfs_usable(w, c->center_freq1, width);
    if (r1 < 0) return false;
    int r2 = 0;
    // Only 80+80 has a second segment. Its count is added because one segment may be finished
    // while the other still needs its check.
    if (c->width == NL80211_CHAN_WIDTH_80P80) {
        if (WARN_ON(!c->center_freq2)) return false;
        r2 = cfg80211_get_chans_dfs_usable(w, c->center_freq2, width);
        if (r2 < 0) return false;
    } else {
        WARN_ON(c->center_freq2);
    }
    return r1 + r2 > 0;
}
EXPORT_SYMBOL(cfg80211_chandef_dfs_usable);

extern "C" unsigned cfg80211_chandef_dfs_cac_time(wiphy* w, const cfg80211_chan_def* c) {
    if (WARN_ON(!cfg80211_chandef_valid(c))) return 0;
    int width = chandef_width_mhz(c);
    unsigned t1 = cfg80211_get_chans_dfs_cac_time(w, c->center_freq1, width);
    if (!c->center_freq2) return t1;
    unsigned t2 = cfg80211_get_chans_dfs_cac_time(w, c->center_freq2, width);
    // Both segments are checked at the same time, so the longer time covers them and the two are
    // not added.
    return t1 > t2 ? t1 : t2;
}
EXPORT_SYMBOL(cfg80211_chandef_dfs_cac_time);

extern "C" bool cfg80211_reg_can_beacon(wiphy* w, cfg80211_chan_def* c, nl80211_iftype iftype) {
    u32 prohibited = IEEE80211_CHAN_DISABLED | IEEE80211_CHAN_NO_IR | IEEE80211_CHAN_RADAR;
    // A group owner's start is decided against the other interfaces' state.
    if (iftype == NL80211_IFTYPE_P2P_GO) ASSERT_RTNL();
    // Once every radar channel covered has passed its check, the radar and no-initiation flags no
    // longer stand in the way and just disabled channels are refused. In all other cases, errors
    // included, the strict set stays in force.
    if (cfg80211_chandef_dfs_required(w, c, iftype) > 0 && chandef_dfs_available(w, c))
        prohibited = IEEE80211_CHAN_DISABLED;
    return cfg80211_chandef_usable(w, c, prohibited);
}
EXPORT_SYMBOL(cfg80211_reg_can_beacon);

extern "C" void cfg80211_set_dfs_state(wiphy* w, const cfg80211_chan_def* c, u32 state) {
    if (WARN_ON(!cfg80211_chandef_valid(c))) return;
    int width = chandef_width_mhz(c);
    cfg80211_set_chans_dfs_state(w, c->center_freq1, width, state);
    if (c->center_freq2) cfg80211_set_chans_dfs_state(w, c->center_freq2, width, state);
}
EXPORT_SYMBOL(cfg80211_set_dfs_state);

// Monitors may retune only when nothing else of the wiphy is running.
int cfg80211_set_monitor_channel(cfg80211_rdev* rdev, cfg80211_chan_def* chandef) {
    if (!rdev->ops->set_monitor_channel) return -EOPNOTSUPP;
    ASSERT_RTNL();
    // With two running interfaces of which one is a monitor this gives -EBUSY, and so it does with
    // none running. The rtnl lock keeps both counts steady until the driver has been called.
    if (!rdev->num_running_ifaces || rdev->num_running_ifaces != rdev->num_running_monitor_ifaces) return -EBUSY;
    return rdev->ops->set_monitor_channel(&rdev->wiphy_, chandef);
}
EXPORT_SYMBOL(cfg80211_set_monitor_channel);

// The channel an interface occupies and how (shared with others of its
// kind, or its own), adding the widths on which it detects radar.
extern "C" void cfg80211_get_chan_state(wireless_dev* wdev, ieee80211_channel** chan, cfg80211_chan_mode* chanmode,
                             u8* radar_detect) {
    *chan = nullptr;
    *chanmode = CHAN_MODE_UNDEFINED;
    // An interface that is down occupies nothing, so the caller sees CHAN_MODE_UNDEFINED.
    // radar_detect is only ever added to, never cleared, which lets a caller gather the widths of
    // several interfaces in one variable.
    if (wdev->netdev && !netif_running(wdev->netdev)) return;
    auto dfs_width = [&] {
        int ret = cfg80211_chandef_dfs_required(wdev->wiphy, &wdev->chandef, wdev->iftype);
        WARN_ON(ret < 0);
        if (ret > 0) *radar_detect |= static_cast<u8>(1u << wdev->chandef.width);
    };
    switch (wdev->iftype) {
    case NL80211_IFTYPE_ADHOC:
        // A network that may change its channel cannot share it with others, so sharing needs a
        // fixed channel and no radar handling.
        if (wdev->current_bss) {
            *chan = wdev->current_bss->pub.channel;
            *chanmode = wdev->ibss_fixed && !wdev->ibss_dfs_possible ? CHAN_MODE_SHARED : CHAN_MODE_EXCLUSIVE;
            if (wdev->ibss_dfs_possible) *radar_detect |= static_cast<u8>(1u << wdev->chandef.width);
        }
        return;
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        if (wdev->current_bss) {
            *chan = wdev->current_bss->pub.channel;
            *chanmode = CHAN_MODE_SHARED;
        }
        return;
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
        // A running availability check occupies the channel although beacon_interval may still be
        // 0. It is radar detection by nature, so the width is added without asking
        // cfg80211_chandef_dfs_required.
        if (wdev->cac_started) {
            *chan = wdev->chandef.chan;
            *chanmode = CHAN_MODE_SHARED;
            *radar_detect |= static_cast<u8>(1u << wdev->chandef.width);
        } else if (wdev->beacon_interval) {
            *chan = wdev->chandef.chan;
            *chanmode = CHAN_MODE_SHARED;
            dfs_width();
        }
        return;
    case NL80211_IFTYPE_MESH_POINT:
        if (wdev->mesh_id_len) {
            *chan = wdev->chandef.chan;
            *chanmode = CHAN_MODE_SHARED;
            dfs_width();
        }
        return;
    case NL80211_IFTYPE_OCB:
        if (wdev->chandef.chan) {
            *chan = wdev->chandef.chan;
            *chanmode = CHAN_MODE_SHARED;
        }
        return;
    case NL80211_IFTYPE_MONITOR:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_WDS:
    case NL80211_IFTYPE_P2P_DEVICE:
        return;
    default:
        WARN_ON(1);
    }
}
EXPORT_SYMBOL(cfg80211_get_chan_state);

// Decides whether wdev may run as iftype on chan beside the interfaces already running, by
// counting channels and types and comparing them with the combinations the wiphy allows. Returns 0
// or a negative error. The rtnl lock is required, since the interface list is walked.
int cfg80211_can_use_iftype_chan(cfg80211_rdev* rdev, wireless_dev* wdev, nl80211_iftype iftype,
                                 ieee80211_channel* chan, cfg80211_chan_mode chanmode, u8 radar_detect) {
    ASSERT_RTNL();
    // The candidate brings one width at most; more bits may join in the loop below, as the other
    // interfaces add theirs.
    if (WARN_ON(hweight32(radar_detect) > 1)) return -EINVAL;
    if (WARN_ON(iftype >= NUM_NL80211_IFTYPES)) return -EINVAL;
    // Software interfaces take no share of the device's combinations,
    // but they cannot detect radar either.
    if (rdev->wiphy_.software_iftypes & (1u << iftype)) return radar_detect ? -EINVAL : 0;
    int iftype_num[NUM_NL80211_IFTYPES] = {};
    constexpr int kMaxChannels = 10;
    ieee80211_channel* used[kMaxChannels] = {};
    int num_channels = 0;
    iftype_num[iftype] = 1;
    int total = 1;
    if (chanmode == CHAN_MODE_SHARED) {
        WARN_ON(!chan);
        used[0] = chan;
        num_channels = 1;
    } else if (chanmode == CHAN_MODE_EXCLUSIVE) {
        // An exclusive channel is counted but not entered in `used`, so no shared interface can be
        // matched with it.
        num_channels = 1;
    }
    wireless_dev* other;
    list_for_each_entry(other, &rdev->wdev_list, list) {
        // The candidate is already counted with its new type and channel, and its old state must
        // not count beside them.
        if (other == wdev) continue;
        if (other->iftype == NL80211_IFTYPE_P2P_DEVICE) {
            if (!other->p2p_started) continue;
        } else if (other->netdev) {
            if (!netif_running(other->netdev)) continue;
        } else {
            WARN_ON(1);
        }
        if (rdev->wiphy_.software_iftypes & (1u << other->iftype)) continue;
        ieee80211_channel* c = nullptr;
        cfg80211_chan_mode mode = CHAN_MODE_UNDEFINED;
        mutex_lock(&other->mtx);
        cfg80211_get_chan_state(other, &c, &mode, &radar_detect);
        mutex_unlock(&other->mtx);
        // Interfaces sharing a channel count it once: with `used` holding A, another one on A
        // changes nothing, while one on B takes the next slot and makes two channels. An eleventh
        // different channel finds no slot and gives -EBUSY.
        if (mode == CHAN_MODE_SHARED) {
            int k = 0;
            while (k < kMaxChannels && used[k] && used[k] != c) k++;
            if (k == kMaxChannels) return -EBUSY;
            if (!used[k]) {
                used[k] = c;
                num_channels++;
            }
        } else if (mode == CHAN_MODE_EXCLUSIVE) {
            // Each exclusive user counts as one more channel, even if its frequency equals one
            // already in use.
            num_channels++;
        }
        iftype_num[other->iftype]++;
        total++;
    }
    // A lone interface needs no combination unless it detects radar.
    if (total == 1 && !radar_detect) return 0;
    return cfg80211_check_combinations(&rdev->wiphy_, num_channels, radar_detect, iftype_num);
}
