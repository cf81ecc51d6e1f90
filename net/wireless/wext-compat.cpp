// Wireless extensions for devices with a wiphy: the wireless core's handler
// table, which answers the older tools from the wiphy's description and
// the interface's state and turns their settings into driver calls (the
// station's connection settings and keys are in wext-sme.cpp).
#include "core.h"
#include "ibss.h"
#include "sme.h"
#include "wext.h"
#include "mesh.h"
#include "wext-sme.h"

#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Serves each wireless-extension command by finding the interface's wireless_dev, then the rdev
// behind its wiphy, and calling the driver's operation or the station or IBSS code chosen by
// interface type. The handlers reach callers through the table at the end, which is filled at
// compile time and indexed by command number. Settings kept in the wiphy are written first and put
// back if the driver refuses them, while power saving and the WDS peer are stored only after it
// agrees. State tied to the connection is read or changed under wdev->mtx, and scanning is
// serialised by the request pointer in the rdev.
wireless_dev* dev_wdev(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

}  // namespace

// Returns MHz, 0 for a channel number that maps to nothing, or a negative error. Callers have to
// tell 0 and negative values apart from a frequency. With exponent 0 the mantissa is taken as a
// channel number, and numbers above 14 are looked up at 5 GHz.
int cfg80211_wext_freq(const wext_frequency* freq) {
    if (freq->e == 0) {
        if (freq->m < 0) return 0;
        return ieee80211_channel_to_frequency(freq->m, freq->m > 14 ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ);
    }
    // Scales the mantissa to MHz. For m = 241200000 and e = 1 the divisor is 100000 and the result
    // 2412; for e = 6 it is 1 and m is already in MHz. From e = 7 on the divisor reaches 0, which
    // is refused before the division.
    int div = 1000000;
    for (int i = 0; i < freq->e; i++) div /= 10;
    if (div <= 0) return -EINVAL;
    return freq->m / div;
}

extern "C" int cfg80211_wext_giwname(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    if (!wdev) return -EOPNOTSUPP;
    char* name = wrqu->name;
    // The longest name, "IEEE 802.11abgn", has 15 characters and fills the 16-byte field together
    // with its terminator. A further letter would be cut off.
    strlcpy(name, "IEEE 802.11", 16);
    bool is_a = false, is_b = false, is_g = false, is_ht = false;
    if (ieee80211_supported_band* sband = wdev->wiphy->bands[NL80211_BAND_5GHZ]) {
        is_a = true;
        is_ht |= sband->ht_cap.ht_supported;
    }
    if (ieee80211_supported_band* sband = wdev->wiphy->bands[NL80211_BAND_2GHZ]) {
        // In the 2.4 GHz band the letters come from the rate table: 1 Mbit/s stands for b and 6
        // Mbit/s for g. At 5 GHz the band's presence is enough for a.
        for (int i = 0; i < sband->n_bitrates; i++) {
            if (sband->bitrates[i].bitrate == 10) is_b = true;
            if (sband->bitrates[i].bitrate == 60) is_g = true;
        }
        is_ht |= sband->ht_cap.ht_supported;
    }
    if (is_a) strlcat(name, "a", 16);
    if (is_b) strlcat(name, "b", 16);
    if (is_g) strlcat(name, "g", 16);
    if (is_ht) strlcat(name, "n", 16);
    return 0;
}
EXPORT_SYMBOL(cfg80211_wext_giwname);

// Only these four modes can be set. The access-point modes that giwmode reports are refused here.
extern "C" int cfg80211_wext_siwmode(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    nl80211_iftype type;
    switch (wrqu->mode) {
    case IW_MODE_INFRA:
        type = NL80211_IFTYPE_STATION;
        break;
    case IW_MODE_ADHOC:
        type = NL80211_IFTYPE_ADHOC;
        break;
    case IW_MODE_REPEAT:
        type = NL80211_IFTYPE_WDS;
        break;
    case IW_MODE_MONITOR:
        type = NL80211_IFTYPE_MONITOR;
        break;
    default:
        return -EINVAL;
    }
    // Asking for the present type succeeds without touching the interface, so a repeated request
    // does not disturb it.
    if (type == wdev->iftype) return 0;
    interface_params vifparams = {};
    return cfg80211_change_iface(wiphy_to_rdev(wdev->wiphy), dev, type, nullptr, &vifparams);
}
EXPORT_SYMBOL(cfg80211_wext_siwmode);

extern "C" int cfg80211_wext_giwmode(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    if (!wdev) return -EOPNOTSUPP;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
        wrqu->mode = IW_MODE_MASTER;
        break;
    case NL80211_IFTYPE_STATION:
        wrqu->mode = IW_MODE_INFRA;
        break;
    case NL80211_IFTYPE_ADHOC:
        wrqu->mode = IW_MODE_ADHOC;
        break;
    case NL80211_IFTYPE_MONITOR:
        wrqu->mode = IW_MODE_MONITOR;
        break;
    case NL80211_IFTYPE_WDS:
        wrqu->mode = IW_MODE_REPEAT;
        break;
    case NL80211_IFTYPE_AP_VLAN:
        wrqu->mode = IW_MODE_SECOND;
        break;
    // Interface types that the old interface has no mode for are reported as automatic, not as an
    // error.
    default:
        wrqu->mode = IW_MODE_AUTO;
        break;
    }
    return 0;
}
EXPORT_SYMBOL(cfg80211_wext_giwmode);

extern "C" int cfg80211_wext_giwrange(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* extra) {
    wireless_dev* wdev = dev_wdev(dev);
    if (!wdev) return -EOPNOTSUPP;
    // extra must have room for a whole wext_range. It is cleared first, because the counters below
    // are incremented from zero and fields not set here reach the reader as 0.
    auto* range = reinterpret_cast<wext_range*>(extra);
    wrqu->data.length = sizeof(wext_range);
    memset(range, 0, sizeof(*range));
    range->we_version_compiled = 22;
    range->we_version_source = 21;
    range->retry_capa = IW_RETRY_LIMIT;
    range->retry_flags = IW_RETRY_LIMIT;
    range->min_retry = 0;
    range->max_retry = 255;
    range->min_rts = 0;
    range->max_rts = 2347;
    range->min_frag = 256;
    range->max_frag = 2346;
    range->max_encoding_tokens = 4;
    range->max_qual.updated = IW_QUAL_NOISE_INVALID;
    switch (wdev->wiphy->signal_type) {
    case CFG80211_SIGNAL_TYPE_MBM:
        // Levels in dBm are stored as the low byte of the negative number, so -110 is held as 146;
        // the DBM flag tells the reader to take it as signed. The quality scale of 70 is the span
        // from -110 to -40 dBm that scan results and statistics use.
        range->max_qual.level = static_cast<u8>(-110);
        range->max_qual.qual = 70;
        range->max_qual.updated |= IW_QUAL_DBM | IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED;
        break;
    case CFG80211_SIGNAL_TYPE_UNSPEC:
        range->max_qual.level = 100;
        range->max_qual.qual = 100;
        range->max_qual.updated |= IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED;
        break;
    default:
        break;
    }
    // The averages are simply half the maxima, so this has to follow the switch that sets them.
    range->avg_qual.qual = range->max_qual.qual / 2;
    range->avg_qual.level = range->max_qual.level / 2;
    range->avg_qual.noise = range->max_qual.noise / 2;
    range->avg_qual.updated = range->max_qual.updated;
    for (int i = 0; i < wdev->wiphy->n_cipher_suites; i++) {
        switch (wdev->wiphy->cipher_suites[i]) {
        case WLAN_CIPHER_SUITE_TKIP:
            range->enc_capa |= 0x1 | 0x4;
            break;
        case WLAN_CIPHER_SUITE_CCMP:
            range->enc_capa |= 0x2 | 0x8;
            break;
        case WLAN_CIPHER_SUITE_WEP40:
            range->encoding_size[range->num_encoding_sizes++] = 5;
            break;
        case WLAN_CIPHER_SUITE_WEP104:
            range->encoding_size[range->num_encoding_sizes++] = 13;
            break;
        default:
            break;
        }
    }
    for (ieee80211_supported_band* sband : wdev->wiphy->bands) {
        if (!sband) continue;
        // The range structure takes 32 frequencies. Further channels are left out silently, with
        // lower bands served first.
        for (int i = 0; i < sband->n_channels && range->num_frequency < 32; i++) {
            ieee80211_channel* chan = &sband->channels[i];
            if (chan->flags & IEEE80211_CHAN_DISABLED) continue;
            wext_frequency& f = range->freq[range->num_frequency];
            f.i = static_cast<u8>(ieee80211_frequency_to_channel(chan->center_freq));
            f.m = chan->center_freq;
            f.e = 6;
            range->num_frequency++;
        }
    }
    // This counts the channels listed above, so disabled ones and those beyond the limit are not
    // in it.
    range->num_channels = range->num_frequency;
    // Events the core sends itself, and those of the association and scan.
    constexpr unsigned events[] = {WEXT_SIWFREQ, WEXT_SIWMODE, WEXT_SIWESSID, WEXT_SIWENCODE, WEXT_GIWAP, WEXT_GIWSCAN};
    // One bit for each command, counted from 0x8B00 with 32 to a word: 0x8B15 is word 0, bit 21.
    for (unsigned cmd : events)
        range->event_capa[(cmd - 0x8B00) / 32] |= 1u << ((cmd - 0x8B00) % 32);
    if (wdev->wiphy->max_scan_ssids > 0) range->scan_capa |= 0x1;
    return 0;
}
EXPORT_SYMBOL(cfg80211_wext_giwrange);

namespace {

// Callers store the new value in the wiphy before calling, since the driver is told only which
// fields changed. On any error, including a missing operation, they have to restore the old value
// themselves.
int set_wiphy_params(cfg80211_rdev* rdev, u32 changed) {
    // A wiphy without the operation keeps its settings.
    if (!rdev->ops->set_wiphy_params) return -EOPNOTSUPP;
    return rdev->ops->set_wiphy_params(&rdev->wiphy_, changed);
}

}  // namespace

extern "C" int cfg80211_wext_siwrts(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    wext_param* rts = &wrqu->param;
    // Kept so that a refusal by the driver leaves the reported threshold as it was.
    u32 orts = wdev->wiphy->rts_threshold;
    if (rts->disabled || !rts->fixed)
        wdev->wiphy->rts_threshold = static_cast<u32>(-1);
    else if (rts->value < 0)
        return -EINVAL;
    else
        wdev->wiphy->rts_threshold = static_cast<u32>(rts->value);
    int err = set_wiphy_params(rdev, WIPHY_PARAM_RTS_THRESHOLD);
    if (err) wdev->wiphy->rts_threshold = orts;
    return err;
}
EXPORT_SYMBOL(cfg80211_wext_siwrts);

extern "C" int cfg80211_wext_giwrts(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    // A threshold that is off is stored as all ones, so it reads back as value -1 with disabled
    // set.
    wrqu->param.value = static_cast<s32>(wdev->wiphy->rts_threshold);
    wrqu->param.disabled = wdev->wiphy->rts_threshold == static_cast<u32>(-1);
    wrqu->param.fixed = 1;
    return 0;
}
EXPORT_SYMBOL(cfg80211_wext_giwrts);

// Works like the RTS threshold, with two differences: values below 256 are refused, and an odd
// value is rounded down, so 2345 is stored as 2344.
extern "C" int cfg80211_wext_siwfrag(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    wext_param* frag = &wrqu->param;
    u32 ofrag = wdev->wiphy->frag_threshold;
    if (frag->disabled || !frag->fixed) {
        wdev->wiphy->frag_threshold = static_cast<u32>(-1);
    } else if (frag->value < 256) {
        return -EINVAL;
    } else {
        // Fragments are even-sized.
        wdev->wiphy->frag_threshold = static_cast<u32>(frag->value) & ~0x1u;
    }
    int err = set_wiphy_params(rdev, WIPHY_PARAM_FRAG_THRESHOLD);
    if (err) wdev->wiphy->frag_threshold = ofrag;
    return err;
}
EXPORT_SYMBOL(cfg80211_wext_siwfrag);

extern "C" int cfg80211_wext_giwfrag(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    wrqu->param.value = static_cast<s32>(wdev->wiphy->frag_threshold);
    wrqu->param.disabled = wdev->wiphy->frag_threshold == static_cast<u32>(-1);
    wrqu->param.fixed = 1;
    return 0;
}
EXPORT_SYMBOL(cfg80211_wext_giwfrag);

namespace {
int cfg80211_wext_siwretry(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    wext_param* retry = &wrqu->param;
    // Both limits are saved, as a request that names neither kind changes the two together.
    u8 oshort = wdev->wiphy->retry_short, olong = wdev->wiphy->retry_long;
    // The limits are single bytes in the wiphy, hence the upper bound of 255; a larger value would
    // be cut down by the cast. Retry settings other than a count are refused.
    if (retry->disabled || retry->value < 1 || retry->value > 255 || (retry->flags & IW_RETRY_TYPE) != IW_RETRY_LIMIT)
        return -EINVAL;
    u32 changed = 0;
    // When both kinds are flagged, the long limit wins and the short one stays as it is.
    if (retry->flags & IW_RETRY_LONG) {
        wdev->wiphy->retry_long = static_cast<u8>(retry->value);
        changed |= WIPHY_PARAM_RETRY_LONG;
    } else if (retry->flags & IW_RETRY_SHORT) {
        wdev->wiphy->retry_short = static_cast<u8>(retry->value);
        changed |= WIPHY_PARAM_RETRY_SHORT;
    } else {
        wdev->wiphy->retry_short = static_cast<u8>(retry->value);
        wdev->wiphy->retry_long = static_cast<u8>(retry->value);
        changed |= WIPHY_PARAM_RETRY_LONG | WIPHY_PARAM_RETRY_SHORT;
    }
    int err = set_wiphy_params(rdev, changed);
    if (err) {
        wdev->wiphy->retry_short = oshort;
        wdev->wiphy->retry_long = olong;
    }
    return err;
}
}  // namespace

// The request's own flags choose which limit is answered. With none given the reply holds the
// short one, and the long flag is added when both are equal, so a reader knows that one number
// covers both. A request for the long limit gets a reply with freshly set flags.
extern "C" int cfg80211_wext_giwretry(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    wext_param* retry = &wrqu->param;
    retry->disabled = 0;
    if (retry->flags == 0 || (retry->flags & IW_RETRY_SHORT)) {
        retry->flags |= IW_RETRY_LIMIT | IW_RETRY_SHORT;
        retry->value = wdev->wiphy->retry_short;
        if (wdev->wiphy->retry_long == wdev->wiphy->retry_short) retry->flags |= IW_RETRY_LONG;
        return 0;
    }
    if (retry->flags & IW_RETRY_LONG) {
        retry->flags = IW_RETRY_LIMIT | IW_RETRY_LONG;
        retry->value = wdev->wiphy->retry_long;
    }
    return 0;
}
EXPORT_SYMBOL(cfg80211_wext_giwretry);

namespace {

int cfg80211_wext_siwtxpower(net_device* dev, iw_request_info*, wext_request_data* data, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if ((data->param.flags & IW_TXPOW_TYPE) != IW_TXPOW_DBM) return -EINVAL;
    if (data->param.flags & IW_TXPOW_RANGE) return -EINVAL;
    // Tested before the kill switch is touched, so a driver without this operation cannot be
    // switched off through this command either.
    if (!rdev->ops->set_tx_power) return -EOPNOTSUPP;
    // "Power off" is the radio's kill switch: the work closes the
    // interfaces outside this request's locks.
    if (data->param.disabled) {
        rfkill_set_sw_state(rdev->rfkill_, true);
        // The switch state is set first and the work is queued after it; this request returns
        // without waiting for the work to run.
        schedule_work(&rdev->rfkill_sync);
        return 0;
    }
    rfkill_set_sw_state(rdev->rfkill_, false);
    u32 type;
    int dbm = 0;
    // The three cases differ in type: a fixed level, an upper limit, or automatic when a value
    // that is not fixed is negative. In the automatic case dbm stays 0.
    if (data->param.fixed) {
        if (data->param.value < 0) return -EINVAL;
        dbm = data->param.value;
        type = 2;
    } else if (data->param.value < 0) {
        type = 0;
    } else {
        dbm = data->param.value;
        type = 1;
    }
    // The driver takes hundredths of a dBm: 20 is passed on as 2000.
    return rdev->ops->set_tx_power(wdev->wiphy, wdev, type, dbm * 100);
}

int cfg80211_wext_giwtxpower(net_device* dev, iw_request_info*, wext_request_data* data, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if ((data->param.flags & IW_TXPOW_TYPE) != IW_TXPOW_DBM) return -EINVAL;
    if (data->param.flags & IW_TXPOW_RANGE) return -EINVAL;
    if (!rdev->ops->query_tx_power) return -EOPNOTSUPP;
    int val;
    // On failure nothing in the reply has been written yet. The driver's value goes back in dBm,
    // without the factor of 100 used for setting.
    if (int err = rdev->ops->query_tx_power(wdev->wiphy, wdev, &val)) return err;
    data->param.fixed = 1;
    data->param.disabled = rfkill_blocked(rdev->rfkill_);
    data->param.value = val;
    data->param.flags = IW_TXPOW_DBM;
    return 0;
}

// Accepts only plain power saving, for station interfaces. A request without a timeout keeps the
// one stored in the wireless_dev.
int cfg80211_wext_siwpower(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    wext_param* wrq = &wrqu->param;
    if (wdev->iftype != NL80211_IFTYPE_STATION) return -EINVAL;
    if (!rdev->ops->set_power_mgmt) return -EOPNOTSUPP;
    bool ps;
    int timeout = wdev->ps_timeout;
    if (wrq->disabled) {
        ps = false;
    } else {
        u16 mode = wrq->flags & IW_POWER_MODE;
        // The mode bits may be absent, all set, or ask for all received frames; the finer choices
        // have no counterpart in the driver call and are refused.
        if (mode != IW_POWER_ON && mode != IW_POWER_MODE && mode != IW_POWER_ALL_R) return -EINVAL;
        if (wrq->flags & ~(IW_POWER_MODE | IW_POWER_TIMEOUT)) return -EINVAL;
        ps = true;
        // The request counts in microseconds and the driver in milliseconds: 100000 becomes 100,
        // and anything under 1000 becomes 0.
        if (wrq->flags & IW_POWER_TIMEOUT) timeout = wrq->value / 1000;
    }
    int err = rdev->ops->set_power_mgmt(wdev->wiphy, dev, ps, timeout);
    if (err) return err;
    // Stored only once the driver has agreed, so that giwpower reports what is in force.
    wdev->ps = ps;
    wdev->ps_timeout = timeout;
    return 0;
}

int cfg80211_wext_giwpower(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wrqu->param.disabled = !dev_wdev(dev)->ps;
    return 0;
}

// A fixed rate is the one legacy rate of each band that equals it; a
// limit allows every legacy rate up to it; a negative value lifts both.
int cfg80211_wext_siwrate(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (!rdev->ops->set_bitrate_mask) return -EOPNOTSUPP;
    const wext_param* rate = &wrqu->param;
    // The request is in bit/s and the rate tables are in 100 kbit/s, so a limit of 24000000
    // becomes 240. The default limit of all ones lets every rate pass.
    u32 fixed = 0, maxrate = ~0u;
    if (rate->value >= 0) {
        if (rate->fixed)
            fixed = static_cast<u32>(rate->value) / 100000;
        else
            maxrate = static_cast<u32>(rate->value) / 100000;
    }
    cfg80211_bitrate_mask mask = {};
    bool any = false;
    for (int band = 0; band < IEEE80211_NUM_BANDS; band++) {
        const ieee80211_supported_band* sband = wdev->wiphy->bands[band];
        if (!sband) continue;
        for (int j = 0; j < sband->n_bitrates; j++) {
            const u32 br = sband->bitrates[j].bitrate;
            if (fixed == br) {
                mask.control[band].legacy = 1u << j;
                any = true;
                break;
            }
            if (br <= maxrate) {
                mask.control[band].legacy |= 1u << j;
                any = true;
            }
        }
    }
    if (!any) return -EINVAL;
    return rdev->ops->set_bitrate_mask(wdev->wiphy, dev, nullptr, &mask);
}

// Reports the transmit rate towards the current access point. No connection, a driver that does
// not report this rate and an interface that is not a station all give -EOPNOTSUPP.
int cfg80211_wext_giwrate(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (wdev->iftype != NL80211_IFTYPE_STATION || !rdev->ops->get_station) return -EOPNOTSUPP;
    u8 bssid[6];
    // The BSSID is copied while the lock is held because current_bss may change once it is
    // released. The driver is called without the lock.
    mutex_lock(&wdev->mtx);
    const bool have = wdev->current_bss;
    if (have) memcpy(bssid, wdev->current_bss->pub.bssid, 6);
    mutex_unlock(&wdev->mtx);
    if (!have) return -EOPNOTSUPP;
    auto* sinfo = static_cast<station_info*>(kzalloc(sizeof(station_info), GFP_KERNEL));
    if (!sinfo) return -ENOMEM;
    int err = rdev->ops->get_station(wdev->wiphy, dev, bssid, sinfo);
    if (!err && !(sinfo->filled & (1u << STATION_INFO_TX_BITRATE))) err = -EOPNOTSUPP;
    // Converts the 100 kbit/s units back to bit/s: 540 is reported as 54000000.
    if (!err) wrqu->param.value = static_cast<s32>(100000 * cfg80211_calculate_bitrate(&sinfo->txrate));
    kfree(sinfo);
    return err;
}

// Passes one change to the driver's PMKSA cache. Nothing is stored here, and each command needs
// its own driver operation.
int cfg80211_wext_siwpmksa(net_device* dev, iw_request_info*, wext_request_data*, char* extra) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (wdev->iftype != NL80211_IFTYPE_STATION) return -EINVAL;
    // The request: command (32 bits), the BSSID as a socket address
    // (family, then the six bytes), the 16-byte PMKID.
    u32 cmd;
    // Copied bytewise because extra is a plain byte buffer. The offsets follow from the layout: 4
    // bytes of command and 2 of address family put the BSSID at 6, and the 16-byte socket address
    // ends at 20, where the PMKID starts.
    memcpy(&cmd, extra, 4);
    cfg80211_pmksa pmksa = {reinterpret_cast<const u8*>(extra + 6), reinterpret_cast<const u8*>(extra + 20)};
    switch (cmd) {
    case 1:
        if (!rdev->ops->add_pmksa_entry) return -EOPNOTSUPP;
        return rdev->ops->add_pmksa_entry(wdev->wiphy, dev, &pmksa);
    case 2:
        if (!rdev->ops->remove_pmksa_entry) return -EOPNOTSUPP;
        return rdev->ops->remove_pmksa_entry(wdev->wiphy, dev, &pmksa);
    case 3:
        if (!rdev->ops->clear_pmksa_cache) return -EOPNOTSUPP;
        return rdev->ops->clear_pmksa_cache(wdev->wiphy, dev);
    default:
        return -EOPNOTSUPP;
    }
}

// Stations and IBSS interfaces have their own handlers, which get the request unconverted. Monitor
// and mesh interfaces are set here.
int cfg80211_wext_siwfreq(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    switch (wdev->iftype) {
    case NL80211_IFTYPE_STATION:
        return cfg80211_mgd_wext_siwfreq(dev, info, wrqu, extra);
    case NL80211_IFTYPE_ADHOC:
        return cfg80211_ibss_wext_siwfreq(dev, info, wrqu, extra);
    case NL80211_IFTYPE_MONITOR:
    case NL80211_IFTYPE_MESH_POINT: {
        int freq = cfg80211_wext_freq(&wrqu->freq);
        if (freq < 0) return freq;
        // Zero means a channel number that maps to no frequency. Automatic selection is not
        // offered for these interface types.
        if (freq == 0) return -EINVAL;
        ieee80211_channel* chan = ieee80211_get_channel(wdev->wiphy, freq);
        if (!chan) return -EINVAL;
        // The old request carries no width, so the channel is set as plain 20 MHz without HT,
        // centred on the control frequency.
        cfg80211_chan_def chandef = {chan, NL80211_CHAN_WIDTH_20_NOHT, static_cast<u32>(freq), 0};
        if (wdev->iftype == NL80211_IFTYPE_MONITOR) return cfg80211_set_monitor_channel(rdev, &chandef);
        // The mesh setter is called with the wireless_dev's lock held, the monitor setter without
        // it.
        mutex_lock(&wdev->mtx);
        int err = cfg80211_set_mesh_channel(rdev, wdev, &chandef);
        mutex_unlock(&wdev->mtx);
        return err;
    }
    default:
        return -EOPNOTSUPP;
    }
}

int cfg80211_wext_giwfreq(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    switch (wdev->iftype) {
    case NL80211_IFTYPE_STATION:
        return cfg80211_mgd_wext_giwfreq(dev, info, wrqu, extra);
    case NL80211_IFTYPE_ADHOC:
        return cfg80211_ibss_wext_giwfreq(dev, info, wrqu, extra);
    case NL80211_IFTYPE_MONITOR: {
        // For a monitor interface nothing is remembered here; the driver is asked each time. Mesh
        // interfaces can be set through siwfreq but get an error when read.
        if (!rdev->ops->query_channel) return -EINVAL;
        cfg80211_chan_def chandef = {};
        if (int err = rdev->ops->query_channel(wdev->wiphy, wdev, &chandef)) return err;
        wrqu->freq.m = chandef.chan->center_freq;
        wrqu->freq.e = 6;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

int cfg80211_wext_siwessid(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra) {
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_STATION) return cfg80211_mgd_wext_siwessid(dev, info, wrqu, extra);
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_ADHOC) return cfg80211_ibss_wext_siwessid(dev, info, wrqu, extra);
    return -EOPNOTSUPP;
}
int cfg80211_wext_giwessid(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra) {
    // Cleared before the dispatch, so the length is 0 even where the interface type is refused.
    wrqu->data.flags = 0;
    wrqu->data.length = 0;
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_STATION) return cfg80211_mgd_wext_giwessid(dev, info, wrqu, extra);
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_ADHOC) return cfg80211_ibss_wext_giwessid(dev, info, wrqu, extra);
    return -EOPNOTSUPP;
}
// A WDS link's peer is its "access point"; it is kept where a station
// keeps its fixed BSSID.
int wds_siwap(net_device* dev, wext_request_data* wrqu) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    // Family 1 is the Ethernet address family (ARPHRD_ETHER); only then do the first six data
    // bytes hold a hardware address.
    if (wrqu->ap_addr.sa_family != 1) return -EINVAL;
    // The peer can be changed only while the interface is down.
    if (netif_running(dev)) return -EBUSY;
    if (!rdev->ops->configure_wds_peer) return -EOPNOTSUPP;
    const u8* addr = reinterpret_cast<const u8*>(wrqu->ap_addr.sa_data);
    int err = rdev->ops->configure_wds_peer(wdev->wiphy, dev, addr);
    if (err) return err;
    // Recorded after the driver has accepted it; giwap reads the address back from here.
    memcpy(wdev->wext.bssid, addr, 6);
    return 0;
}

int cfg80211_wext_siwap(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra) {
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_STATION) return cfg80211_mgd_wext_siwap(dev, info, wrqu, extra);
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_ADHOC) return cfg80211_ibss_wext_siwap(dev, info, wrqu, extra);
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_WDS) return wds_siwap(dev, wrqu);
    return -EOPNOTSUPP;
}
int cfg80211_wext_giwap(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra) {
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_STATION) return cfg80211_mgd_wext_giwap(dev, info, wrqu, extra);
    if (dev_wdev(dev)->iftype == NL80211_IFTYPE_ADHOC) return cfg80211_ibss_wext_giwap(dev, info, wrqu, extra);
    if (dev_wdev(dev)->iftype != NL80211_IFTYPE_WDS) return -EOPNOTSUPP;
    wrqu->ap_addr.sa_family = 1;
    memcpy(wrqu->ap_addr.sa_data, dev_wdev(dev)->wext.bssid, 6);
    return 0;
}

// Keeps a private copy of the extra elements for the station's association. The wireless_dev owns
// the buffer, and wdev->mtx guards the pointer and its length together.
int cfg80211_wext_siwgenie(net_device* dev, iw_request_info*, wext_request_data* data, char* extra) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (wdev->iftype != NL80211_IFTYPE_STATION) return -EOPNOTSUPP;
    size_t ie_len = data->data.length;
    mutex_lock(&wdev->mtx);
    int err = 0;
    // An identical set returns early, so repeating the request does not drop the connection. The
    // comparison is skipped for length 0, when the stored pointer may be null.
    if (ie_len == wdev->wext.ie_len && (!ie_len || !memcmp(wdev->wext.ie, extra, ie_len))) {
        mutex_unlock(&wdev->mtx);
        return 0;
    }
    u8* ie = nullptr;
    if (ie_len) {
        // Allocated before the old copy is freed, so running out of memory leaves the earlier
        // elements in place.
        ie = static_cast<u8*>(kmalloc(ie_len, GFP_KERNEL));
        if (!ie) {
            mutex_unlock(&wdev->mtx);
            return -ENOMEM;
        }
        memcpy(ie, extra, ie_len);
    }
    kfree(wdev->wext.ie);
    wdev->wext.ie = ie;
    wdev->wext.ie_len = ie_len;
    // A connection that exists or is being set up was made with the old elements, so it is ended
    // with reason 3. The new elements stay stored even if this call returns an error.
    if (wdev->conn || wdev->current_bss) err = cfg80211_disconnect(rdev, dev, 3, true);
    mutex_unlock(&wdev->mtx);
    return err;
}

// Both accepted commands, 0 and 1, end in the same disconnect with the caller's reason code. The
// address in the request is not compared with the current BSSID.
int cfg80211_wext_siwmlme(net_device* dev, iw_request_info*, wext_request_data*, char* extra) {
    wireless_dev* wdev = dev_wdev(dev);
    if (!wdev) return -EOPNOTSUPP;
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    // The request starts with three 16-bit fields, read bytewise from the unaligned buffer:
    // command, reason, and the family of the address that follows.
    u16 cmd, reason, family;
    memcpy(&cmd, extra, 2);
    memcpy(&reason, extra + 2, 2);
    memcpy(&family, extra + 4, 2);
    if (wdev->iftype != NL80211_IFTYPE_STATION || family != 1) return -EINVAL;
    if (cmd > 1) return -EOPNOTSUPP;
    mutex_lock(&wdev->mtx);
    int err = cfg80211_disconnect(rdev, dev, reason, true);
    mutex_unlock(&wdev->mtx);
    return err;
}

// Collects the security settings one request at a time in wdev->wext.connect. Nothing is sent to
// the driver here; the values wait there for a later connection attempt.
int cfg80211_wext_siwauth(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    if (wdev->iftype != NL80211_IFTYPE_STATION) return -EOPNOTSUPP;
    wext_param* p = &wrqu->param;
    cfg80211_connect_params* c = &wdev->wext.connect;
    u32 v = static_cast<u32>(p->value);
    // The low twelve bits of the flags select the parameter, and the value's meaning depends on
    // it.
    switch (p->flags & 0x0FFF) {
    case 0:  // WPA version
        if (v & ~0x7u) return -EINVAL;
        // Bit 0 switches WPA off, so it cannot be combined with a version.
        if ((v & 0x1) && (v & 0x6)) return -EINVAL;
        if (v & 0x1) c->crypto.wpa_versions &= ~0x3u;
        // Versions add up over several requests: setting one does not clear the other, and only
        // the switch-off value clears both.
        if (v & 0x2) c->crypto.wpa_versions |= 0x1;
        if (v & 0x4) c->crypto.wpa_versions |= 0x2;
        return 0;
    case 1: {  // pairwise ciphers
        // The list is rebuilt from its start, so unlike the versions the earlier choice is
        // replaced. Its order is that of the map, whatever the request looks like: 0xC gives TKIP,
        // then CCMP. A value with no known bit leaves an empty list and is no error.
        int n = 0;
        constexpr struct {
            u32 flag, suite;
        } map[] = {{0x2, WLAN_CIPHER_SUITE_WEP40}, {0x10, WLAN_CIPHER_SUITE_WEP104}, {0x4, WLAN_CIPHER_SUITE_TKIP},
                   {0x8, WLAN_CIPHER_SUITE_CCMP}, {0x20, WLAN_CIPHER_SUITE_AES_CMAC}};
        for (auto& m : map)
            if (v & m.flag) c->crypto.ciphers_pairwise[n++] = m.suite;
        c->crypto.n_ciphers_pairwise = n;
        return 0;
    }
    case 2:  // group cipher
        // There is one group cipher, so the first match in this order wins: 0xC selects TKIP,
        // although the CCMP bit is set too. A value without a known bit is refused and the earlier
        // cipher stays.
        if (v & 0x2) c->crypto.cipher_group = WLAN_CIPHER_SUITE_WEP40;
        else if (v & 0x10) c->crypto.cipher_group = WLAN_CIPHER_SUITE_WEP104;
        else if (v & 0x4) c->crypto.cipher_group = WLAN_CIPHER_SUITE_TKIP;
        else if (v & 0x8) c->crypto.cipher_group = WLAN_CIPHER_SUITE_CCMP;
        else if (v & 0x20) c->crypto.cipher_group = WLAN_CIPHER_SUITE_AES_CMAC;
        else if (v & 0x1) c->crypto.cipher_group = 0;
        else return -EINVAL;
        return 0;
    case 3: {  // key management
        // Unknown bits are refused before the list is touched. Zero is valid and empties it.
        if (v & ~0x3u) return -EINVAL;
        int n = 0;
        if (v & 0x1) c->crypto.akm_suites[n++] = 0x000FAC01;
        if (v & 0x2) c->crypto.akm_suites[n++] = 0x000FAC02;
        c->crypto.n_akm_suites = n;
        return 0;
    }
    case 6:  // 802.11 authentication algorithm
        if (!v || (v & ~0x7u)) return -EINVAL;
        // A single bit names one algorithm. Any combination, such as 0x3, falls through to the
        // last branch, which leaves the choice open.
        if (v == 0x1) c->auth_type = 0;
        else if (v == 0x2) c->auth_type = 1;
        else if (v == 0x4) c->auth_type = 3;
        else c->auth_type = 5;
        return 0;
    case 10:
        c->privacy = v != 0;
        return 0;
    // These parameters are answered with success and not stored, so a tool that sets them in
    // passing can carry on.
    case 5:
    case 7:
    case 8:
    case 12:
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

int cfg80211_wext_giwauth(net_device*, iw_request_info*, wext_request_data*, char*) { return -EOPNOTSUPP; }

// ---- Scanning ----

// The scan request user space may pass (its layout): a scan type, an
// ESSID to probe for and the channels to visit.
struct wext_scan_req {
    // The layout is fixed by user space: 4 bytes, a 16-byte socket address, 32 of ESSID, two times
    // of 4 and 32 frequencies of 8 make the 316 asserted below. Reordering or widening a field
    // would misread requests.
    u8 scan_type, essid_len, num_channels, flags;
    u8 bssid[16];
    u8 essid[32];
    u32 min_channel_time, max_channel_time;
    wext_frequency channel_list[32];
};
static_assert(sizeof(wext_scan_req) == 316);
constexpr u16 IW_SCAN_THIS_ESSID = 0x0002;
constexpr u8 IW_SCAN_TYPE_PASSIVE = 1;

// Whether a channel is among those the request lists.
bool wext_scan_lists(const wext_scan_req* wreq, const ieee80211_channel* chan) {
    // No more than the request's list holds, whatever its count says.
    const int n = wreq->num_channels < 32 ? wreq->num_channels : 32;
    // List entries may be channel numbers or frequencies, as cfg80211_wext_freq accepts both. An
    // entry that cannot be converted gives 0 or an error code and so matches no channel.
    for (int k = 0; k < n; k++)
        if (cfg80211_wext_freq(&wreq->channel_list[k]) == chan->center_freq) return true;
    return false;
}

// Builds a scan request and hands it to the driver; the results are fetched later through giwscan.
// A request body whose size is not exactly that of wext_scan_req is ignored, and the scan is then
// a broadcast over all enabled channels.
int cfg80211_wext_siwscan(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* extra) {
    if (!netif_running(dev)) return -ENETDOWN;
    const wext_scan_req* wreq =
        extra && wrqu->data.length == sizeof(wext_scan_req) ? reinterpret_cast<const wext_scan_req*>(extra) : nullptr;
    wireless_dev* wdev = dev_wdev(dev);
    if (!wdev) return -ENODEV;
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (!rdev->ops->scan) return -EOPNOTSUPP;
    // One scan at a time for the whole device, whichever interface asked for it.
    if (rdev->scan_req || rdev->scan_msg) return -EBUSY;
    const bool listed = wreq && wreq->num_channels;
    u32 n_channels = 0;
    if (listed) {
        // Only sizes the allocation. It may exceed the channels that are found, since the list can
        // hold duplicates or channels the device lacks.
        n_channels = wreq->num_channels;
    } else {
        for (ieee80211_supported_band* band : rdev->wiphy_.bands)
            if (band) n_channels += static_cast<u32>(band->n_channels);
    }
    // One block holds the request, the channel pointers and a single SSID behind them, so one
    // kfree releases all of it.
    size_t size = sizeof(cfg80211_scan_request) + n_channels * sizeof(ieee80211_channel*) + sizeof(cfg80211_ssid);
    auto* req = static_cast<cfg80211_scan_request*>(kzalloc(size, GFP_ATOMIC));
    if (!req) return -ENOMEM;
    u32 i = 0;
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
        ieee80211_supported_band* band = rdev->wiphy_.bands[b];
        if (!band) continue;
        // The bound on i keeps the pointers within the slots reserved above.
        for (int j = 0; j < band->n_channels && i < n_channels; j++) {
            ieee80211_channel* chan = &band->channels[j];
            if (chan->flags & IEEE80211_CHAN_DISABLED) continue;
            if (listed && !wext_scan_lists(wreq, chan)) continue;
            req->channels[i++] = chan;
        }
        // Sets one bit for each rate of the band: 12 rates give 0xFFF. This happens even for a
        // band that contributes no channel.
        req->rates[b] = (1u << band->n_bitrates) - 1;
    }
    int err = -EINVAL;
    // No enabled channel matched, so the scan would have nothing to visit; err already holds
    // -EINVAL for this exit and the ESSID check.
    if (!i) goto out;
    req->n_channels = i;
    // Placed behind all reserved slots, not behind the i used ones, to match the size computed
    // above.
    req->ssids = reinterpret_cast<cfg80211_ssid*>(&req->channels[n_channels]);
    req->n_ssids = 1;  // one empty SSID: a broadcast probe
    if (wreq) {
        if (wrqu->data.flags & IW_SCAN_THIS_ESSID) {
            if (wreq->essid_len > 32) goto out;
            // For a device that takes no SSIDs in a scan the name is dropped and the probe stays a
            // broadcast.
            if (wdev->wiphy->max_scan_ssids) {
                memcpy(req->ssids[0].ssid, wreq->essid, wreq->essid_len);
                req->ssids[0].ssid_len = wreq->essid_len;
            }
        }
        // A passive scan sends no probes, which a count of zero SSIDs expresses. This overrides an
        // ESSID given in the same request.
        if (wreq->scan_type == IW_SCAN_TYPE_PASSIVE) req->n_ssids = 0;
    }
    req->wdev = wdev;
    req->wiphy = &rdev->wiphy_;
    req->scan_start = jiffies;
    // Set before the driver is called, so the running scan is already on record when its operation
    // starts. From here on siwscan answers busy and giwscan asks to try again.
    rdev->scan_req = req;
    err = rdev->ops->scan(&rdev->wiphy_, req);
    if (!err) {
        nl80211_send_scan_start(rdev, wdev);
        // The reference keeps the device alive while the scan runs. On this path the request is
        // not freed, as rdev->scan_req still points to it.
        dev_hold(dev);
        return 0;
    }
    // The driver refused, so the pointer is withdrawn before the request is freed; otherwise later
    // scans would be turned away as busy by a dangling pointer.
    rdev->scan_req = nullptr;
out:
    kfree(req);
    return err;
}

// Elements a scan entry's events are made from.
enum : u8 {
    WLAN_EID_SSID = 0,
    WLAN_EID_SUPP_RATES = 1,
    WLAN_EID_EXT_SUPP_RATES = 50,
    WLAN_EID_MESH_CONFIG = 113,
    WLAN_EID_MESH_ID = 114,
};
constexpr u32 IW_MODE_MESH = 7;
constexpr int IW_GENERIC_IE_MAX = 1024;

// A text event of a scan entry (IWEVCUSTOM).
char* add_custom(char* current_ev, char* end_buf, const char* text) {
    wext_request_data iwe = {};
    // The terminator is not counted, so the text reaches the reader without one.
    iwe.data.length = static_cast<u16>(strlen(text));
    return iwe_stream_add_point(current_ev, end_buf, IWEVCUSTOM, &iwe, text);
}

// One bit-rate event holding every rate of a rates element, 8 bytes a rate.
char* add_rates(char* current_ev, char* end_buf, const u8* rates, int n) {
    const int len = IW_EV_LCP_LEN + n * static_cast<int>(sizeof(wext_param));
    // An event that does not fit is left out whole, and the unchanged position tells the caller
    // that nothing was written.
    if (current_ev + len > end_buf) return current_ev;
    // The event is written by hand as length, command and values, since the stream helpers add one
    // value per event. The copies are bytewise because the position in the buffer need not be
    // aligned.
    u16 len16 = static_cast<u16>(len), cmd16 = WEXT_GIWRATE;
    memcpy(current_ev, &len16, 2);
    memcpy(current_ev + 2, &cmd16, 2);
    for (int i = 0; i < n; i++) {
        // Bit 7 marks a basic rate and is removed: 0x8C is 12 units of 500 kbit/s, reported as
        // 6000000.
        wext_param v = {static_cast<s32>((rates[i] & 0x7f) * 500000), 0, 0, 0};
        memcpy(current_ev + IW_EV_LCP_LEN + i * sizeof v, &v, sizeof v);
    }
    return current_ev + len;
}

// Writes one BSS as a run of events and returns the new end position. The address event comes
// first, as readers take it for the start of a new entry. It runs under the BSS lock and, further
// down, an RCU read section, so nothing in it may sleep.
char* scan_one(const wiphy* w, cfg80211_internal_bss* bss, char* current_ev, char* end_buf) {
    wext_request_data iwe = {};
    cfg80211_bss* pub = &bss->pub;
    iwe.ap_addr.sa_family = 1;
    memcpy(iwe.ap_addr.sa_data, pub->bssid, 6);
    current_ev = iwe_stream_add_event(current_ev, end_buf, WEXT_GIWAP, &iwe, IW_EV_ADDR_LEN);
    // The request data is a union reused for each event; clearing it stops bytes of the last event
    // from showing up in the next.
    memset(&iwe, 0, sizeof(iwe));
    // The frequency is sent twice, first as a channel number with exponent 0, then in MHz with
    // exponent 6, so a reader can use whichever form it knows.
    iwe.freq.m = ieee80211_frequency_to_channel(pub->channel->center_freq);
    current_ev = iwe_stream_add_event(current_ev, end_buf, WEXT_GIWFREQ, &iwe, IW_EV_FREQ_LEN);
    memset(&iwe, 0, sizeof(iwe));
    iwe.freq.m = pub->channel->center_freq;
    iwe.freq.e = 6;
    current_ev = iwe_stream_add_event(current_ev, end_buf, WEXT_GIWFREQ, &iwe, IW_EV_FREQ_LEN);
    if (w->signal_type != CFG80211_SIGNAL_TYPE_NONE) {
        memset(&iwe, 0, sizeof(iwe));
        if (w->signal_type == CFG80211_SIGNAL_TYPE_MBM) {
            // The signal is in hundredths of a dBm. For -6500 sig is -65, the level byte 191 and
            // the quality 45. The level is stored before the clamp, so only the quality is held to
            // 0 to 70.
            s32 sig = pub->signal / 100;
            iwe.qual.level = static_cast<u8>(sig);
            if (sig < -110) sig = -110;
            if (sig > -40) sig = -40;
            iwe.qual.qual = static_cast<u8>(sig + 110);
            iwe.qual.updated = IW_QUAL_LEVEL_UPDATED | IW_QUAL_QUAL_UPDATED | IW_QUAL_DBM | IW_QUAL_NOISE_INVALID;
        } else {
            iwe.qual.level = iwe.qual.qual = static_cast<u8>(pub->signal);
            iwe.qual.updated = IW_QUAL_LEVEL_UPDATED | IW_QUAL_QUAL_UPDATED | IW_QUAL_NOISE_INVALID;
        }
        current_ev = iwe_stream_add_event(current_ev, end_buf, IWEVQUAL, &iwe, IW_EV_QUAL_LEN);
    }
    memset(&iwe, 0, sizeof(iwe));
    iwe.data.flags = (pub->capability & WLAN_CAPABILITY_PRIVACY) ? (IW_ENCODE_ENABLED | IW_ENCODE_NOKEY)
                                                                 : IW_ENCODE_DISABLED;
    current_ev = iwe_stream_add_point(current_ev, end_buf, WEXT_GIWENCODE, &iwe, "");
    // The element block may be replaced by a newer one, so it is used only inside this read
    // section, from the dereference to the end of the second walk.
    rcu_read_lock();
    const cfg80211_bss_ies* ies = rcu_dereference(pub->ies);
    int rem = ies ? ies->len : 0;
    const u8* ie = ies ? ies->data : nullptr;
    bool ismesh = false;
    char text[64];
    // Stops at the first element that claims more bytes than remain, so a damaged tail is ignored
    // and what came before it still counts.
    while (rem >= 2 && ie[1] + 2 <= rem) {
        memset(&iwe, 0, sizeof(iwe));
        switch (ie[0]) {
        case WLAN_EID_SSID:
        case WLAN_EID_MESH_ID:
            iwe.data.length = ie[1];
            iwe.data.flags = 1;
            current_ev = iwe_stream_add_point(current_ev, end_buf, WEXT_GIWESSID, &iwe,
                                              reinterpret_cast<const char*>(ie + 2));
            break;
        case WLAN_EID_MESH_CONFIG: {
            // Presence alone marks the entry as a mesh, even if the body has an unexpected length;
            // only a body of 7 bytes is spelled out field by field.
            ismesh = true;
            if (ie[1] != 7) break;
            static const char* const labels[7] = {
                "Mesh Network Path Selection Protocol ID: 0x%02X", "Path Selection Metric ID: 0x%02X",
                "Congestion Control Mode ID: 0x%02X",              "Synchronization ID: 0x%02X",
                "Authentication ID: 0x%02X",                       "Formation Info: 0x%02X",
                "Capabilities: 0x%02X"};
            for (int i = 0; i < 7; i++) {
                snprintf(text, sizeof text, labels[i], ie[2 + i]);
                current_ev = add_custom(current_ev, end_buf, text);
            }
            break;
        }
        case WLAN_EID_SUPP_RATES:
        case WLAN_EID_EXT_SUPP_RATES:
            current_ev = add_rates(current_ev, end_buf, ie + 2, ie[1]);
            break;
        default:
            break;
        }
        rem -= ie[1] + 2;
        ie += ie[1] + 2;
    }
    // Comes after the walk because only the walk can find the mesh element. Mesh takes precedence
    // over the capability bits, and without any of the three no mode is reported.
    if ((pub->capability & (WLAN_CAPABILITY_ESS | WLAN_CAPABILITY_IBSS)) || ismesh) {
        memset(&iwe, 0, sizeof(iwe));
        iwe.mode = ismesh ? IW_MODE_MESH : (pub->capability & WLAN_CAPABILITY_ESS) ? IW_MODE_MASTER : IW_MODE_ADHOC;
        current_ev = iwe_stream_add_event(current_ev, end_buf, WEXT_GIWMODE, &iwe, IW_EV_UINT_LEN);
    }
    snprintf(text, sizeof text, "tsf=%016llx", static_cast<unsigned long long>(ies ? ies->tsf : 0));
    current_ev = add_custom(current_ev, end_buf, text);
    snprintf(text, sizeof text, " Last beacon: %ums ago", jiffies_to_msecs(jiffies - bss->ts));
    current_ev = add_custom(current_ev, end_buf, text);
    // The elements whole for the tools that parse them, in pieces that
    // end at element boundaries.
    rem = ies ? ies->len : 0;
    ie = ies ? ies->data : nullptr;
    while (rem >= 2) {
        int piece = 0;
        // Adds whole elements as long as they fit both the data and the limit. The largest element
        // has 257 bytes, so three of them make a piece of 771 and a fourth would exceed 1024. A
        // single element fits every time.
        while (piece + 2 <= rem && piece + 2 + ie[piece + 1] <= rem &&
               piece + 2 + ie[piece + 1] <= IW_GENERIC_IE_MAX)
            piece += 2 + ie[piece + 1];
        // An empty piece means that the next element is cut short; without this exit the loop
        // would never end.
        if (!piece) break;
        memset(&iwe, 0, sizeof(iwe));
        iwe.data.length = static_cast<u16>(piece);
        current_ev = iwe_stream_add_point(current_ev, end_buf, IWEVGENIE, &iwe, reinterpret_cast<const char*>(ie));
        rem -= piece;
        ie += piece;
    }
    rcu_read_unlock();
    return current_ev;
}

// Copies the known BSS entries into the caller's buffer. On entry data.length is the size of that
// buffer, on success the number of bytes used; on error it is left alone.
int cfg80211_wext_giwscan(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* extra) {
    if (!netif_running(dev)) return -ENETDOWN;
    wireless_dev* wdev = dev_wdev(dev);
    if (!wdev) return -ENODEV;
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (rdev->scan_req || rdev->scan_msg) return -EAGAIN;
    char* current_ev = extra;
    char* end_buf = extra + wrqu->data.length;
    int err = 0;
    cfg80211_bss_expire(rdev);
    // Held over the whole walk, so entries cannot be removed from the list while their events are
    // written.
    spin_lock_bh(&rdev->bss_lock);
    cfg80211_internal_bss* bss;
    list_for_each_entry(bss, &rdev->bss_list, list) {
        // Without room for even the first address event there is no point in starting an entry.
        if (end_buf - current_ev <= IW_EV_ADDR_LEN) {
            err = -E2BIG;
            break;
        }
        char* next = scan_one(&rdev->wiphy_, bss, current_ev, end_buf);
        // An entry cut short asks for a larger buffer.
        if (end_buf - next <= IW_EV_ADDR_LEN) {
            err = -E2BIG;
            break;
        }
        // The position advances only after a complete entry.
        current_ev = next;
    }
    spin_unlock_bh(&rdev->bss_lock);
    if (err) return err;
    wrqu->data.length = static_cast<u16>(current_ev - extra);
    wrqu->data.flags = 0;
    return 0;
}

}  // namespace

// Both structures are static and shared by all devices: the returned pointer holds good only until
// the next call, and overlapping calls would mix their results. Null means that there are no
// statistics, because the interface is not a connected station or the driver cannot supply them.
extern "C" wext_statistics* cfg80211_wireless_stats(net_device* dev) {
    static wext_statistics wstats;
    static station_info sinfo;
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (wdev->iftype != NL80211_IFTYPE_STATION || !rdev->ops->get_station) return nullptr;
    u8 bssid[6];
    ieee80211_channel* chan = nullptr;
    // The BSSID and channel are taken together under the lock, so they belong to the same BSS.
    // Afterwards chan serves only for comparing pointers.
    mutex_lock(&wdev->mtx);
    bool have = wdev->current_bss;
    if (have) {
        memcpy(bssid, wdev->current_bss->pub.bssid, 6);
        chan = wdev->current_bss->pub.channel;
    }
    mutex_unlock(&wdev->mtx);
    if (!have) return nullptr;
    memset(&sinfo, 0, sizeof(sinfo));
    if (rdev->ops->get_station(&rdev->wiphy_, dev, bssid, &sinfo)) return nullptr;
    memset(&wstats, 0, sizeof(wstats));
    bool sig = sinfo.filled & (1u << 7);
    if (sig && wdev->wiphy->signal_type == CFG80211_SIGNAL_TYPE_MBM) {
        // This signal is already in dBm, unlike the hundredths in a scan entry. The scale is the
        // same: -65 gives a quality of 45, and anything from -40 up gives 70.
        int s = sinfo.signal;
        wstats.qual.level = static_cast<u8>(s);
        if (s < -110) s = -110;
        if (s > -40) s = -40;
        wstats.qual.qual = static_cast<u8>(s + 110);
        wstats.qual.updated = IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED | IW_QUAL_DBM;
    } else if (sig && wdev->wiphy->signal_type == CFG80211_SIGNAL_TYPE_UNSPEC) {
        wstats.qual.level = static_cast<u8>(sinfo.signal);
        wstats.qual.qual = static_cast<u8>(sinfo.signal);
        wstats.qual.updated = IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED;
    } else {
        // No usable signal: the values stay 0 and are marked invalid, so a reader does not take
        // them for a measurement.
        wstats.qual.updated = IW_QUAL_QUAL_INVALID | IW_QUAL_LEVEL_INVALID;
    }
    // The noise floor of the joined channel, where the driver's survey
    // measures it (the entry in use, or the one of that channel).
    survey_info survey;
    bool noise = false;
    // Asks for survey entries by index until one fits, the driver reports an error, or 64 have
    // been tried. Without the operation the loop body never runs and the noise is reported as
    // invalid.
    for (int idx = 0; rdev->ops->dump_survey && idx < 64 && !noise; idx++) {
        if (rdev->ops->dump_survey(&rdev->wiphy_, dev, idx, &survey)) break;
        noise = (survey.filled & SURVEY_INFO_NOISE_DBM) &&
                ((survey.filled & SURVEY_INFO_IN_USE) || (chan && survey.channel == chan));
    }
    // survey was never initialised, so it may be read only when noise says that the driver has
    // filled it and the entry fits.
    if (noise) {
        wstats.qual.noise = static_cast<u8>(survey.noise);
        wstats.qual.updated |= IW_QUAL_NOISE_UPDATED | IW_QUAL_DBM;
    } else {
        wstats.qual.updated |= IW_QUAL_NOISE_INVALID;
    }
    // Counters the driver did not report stay 0 from the memset.
    if (sinfo.filled & (1u << STATION_INFO_RX_DROP_MISC)) wstats.discard.misc = sinfo.rx_dropped_misc;
    if (sinfo.filled & (1u << STATION_INFO_TX_FAILED)) wstats.discard.retries = sinfo.tx_failed;
    return &wstats;
}

namespace {
struct handler_array {
    // One slot for each command from WEXT_SIWCOMMIT on. The number 55 appears again in the handler
    // table at the end, and the two must change together.
    iw_handler h[55];
};
constexpr handler_array make_handlers() {
    handler_array t = {};
    constexpr struct {
        unsigned cmd;
        iw_handler fn;
    } table[] = {
        {WEXT_GIWNAME, cfg80211_wext_giwname},
        {WEXT_SIWFREQ, cfg80211_wext_siwfreq},
        {WEXT_GIWFREQ, cfg80211_wext_giwfreq},
        {WEXT_SIWMODE, cfg80211_wext_siwmode},
        {WEXT_GIWMODE, cfg80211_wext_giwmode},
        {WEXT_GIWRANGE, cfg80211_wext_giwrange},
        {WEXT_SIWAP, cfg80211_wext_siwap},
        {WEXT_GIWAP, cfg80211_wext_giwap},
        {WEXT_SIWMLME, cfg80211_wext_siwmlme},
        {WEXT_SIWSCAN, cfg80211_wext_siwscan},
        {WEXT_GIWSCAN, cfg80211_wext_giwscan},
        {WEXT_SIWESSID, cfg80211_wext_siwessid},
        {WEXT_GIWESSID, cfg80211_wext_giwessid},
        {WEXT_SIWRATE, cfg80211_wext_siwrate},
        {WEXT_GIWRATE, cfg80211_wext_giwrate},
        {WEXT_SIWRTS, cfg80211_wext_siwrts},
        {WEXT_GIWRTS, cfg80211_wext_giwrts},
        {WEXT_SIWFRAG, cfg80211_wext_siwfrag},
        {WEXT_GIWFRAG, cfg80211_wext_giwfrag},
        {WEXT_SIWTXPOW, cfg80211_wext_siwtxpower},
        {WEXT_GIWTXPOW, cfg80211_wext_giwtxpower},
        {WEXT_SIWRETRY, cfg80211_wext_siwretry},
        {WEXT_GIWRETRY, cfg80211_wext_giwretry},
        {WEXT_SIWENCODE, cfg80211_wext_siwencode},
        {WEXT_GIWENCODE, cfg80211_wext_giwencode},
        {WEXT_SIWPOWER, cfg80211_wext_siwpower},
        {WEXT_GIWPOWER, cfg80211_wext_giwpower},
        {WEXT_SIWGENIE, cfg80211_wext_siwgenie},
        {WEXT_SIWAUTH, cfg80211_wext_siwauth},
        {WEXT_GIWAUTH, cfg80211_wext_giwauth},
        {WEXT_SIWENCODEEXT, cfg80211_wext_siwencodeext},
        {WEXT_SIWPMKSA, cfg80211_wext_siwpmksa},
    };
    // Commands without an entry keep a null slot. The table is evaluated at compile time, so a
    // command outside the 55 slots stops the build instead of writing past the array. If a command
    // were listed twice, the later entry would win.
    for (auto& e : table) t.h[e.cmd - WEXT_SIWCOMMIT] = e.fn;
    return t;
}
constexpr handler_array cfg80211_handlers = make_handlers();
}  // namespace

// The standard handlers and the statistics function are all that is offered here; the counts and
// pointers in between are empty.
const wext_handler_table cfg80211_wext_handler = {cfg80211_handlers.h, 55, 0, 0, nullptr, nullptr,
                                                  cfg80211_wireless_stats};
