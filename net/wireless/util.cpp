// Channel-number and frequency conversion, channel lookup, element search
// and the mandatory-rate flags set at registration.
#include "core.h"

#include <ulvek/bug.h>
#include <ulvek/export.h>

extern "C" int ieee80211_channel_to_frequency(int chan, nl80211_band band) {
    if (chan <= 0) return 0;
    switch (band) {
    case NL80211_BAND_2GHZ:
        if (chan == 14) return 2484;
        if (chan < 14) return 2407 + chan * 5;
        return 0;
    case NL80211_BAND_5GHZ:
        if (chan >= 182 && chan <= 196) return 4000 + chan * 5;
        return 5000 + chan * 5;
    case NL80211_BAND_60GHZ:
        if (chan < 5) return 56160 + chan * 2160;
        return 0;
    }
    return 0;
}
EXPORT_SYMBOL(ieee80211_channel_to_frequency);

extern "C" int ieee80211_frequency_to_channel(int freq) {
    if (freq == 2484) return 14;
    if (freq < 2484) return (freq - 2407) / 5;
    if (freq >= 4910 && freq <= 4980) return (freq - 4000) / 5;
    if (freq <= 45000) return (freq - 5000) / 5;
    if (freq >= 58320 && freq <= 64800) return (freq - 56160) / 2160;
    return 0;
}
EXPORT_SYMBOL(ieee80211_frequency_to_channel);

extern "C" ieee80211_channel* __ieee80211_get_channel(wiphy* w, int freq) {
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
        ieee80211_supported_band* sband = w->bands[b];
        if (!sband) continue;
        for (int i = 0; i < sband->n_channels; i++)
            if (sband->channels[i].center_freq == freq) return &sband->channels[i];
    }
    return nullptr;
}
EXPORT_SYMBOL(__ieee80211_get_channel);

extern "C" const u8* cfg80211_find_ie(u8 eid, const u8* ies, int len) {
    while (len > 2 && ies[0] != eid) {
        len -= ies[1] + 2;
        ies += ies[1] + 2;
    }
    if (len < 2) return nullptr;
    if (len < 2 + ies[1]) return nullptr;
    return ies;
}
EXPORT_SYMBOL(cfg80211_find_ie);

extern "C" const u8* cfg80211_find_vendor_ie(unsigned oui, u8 oui_type, const u8* ies, int len) {
    const u8* end = ies + len;
    while (ies < end) {
        const u8* ie = cfg80211_find_ie(221, ies, static_cast<int>(end - ies));
        if (!ie) return nullptr;
        if (ie[1] >= 6 && (static_cast<unsigned>(ie[2]) << 16 | ie[3] << 8 | ie[4]) == oui && ie[5] == oui_type)
            return ie;
        ies = ie + 2 + ie[1];
    }
    return nullptr;
}
EXPORT_SYMBOL(cfg80211_find_vendor_ie);

void ieee80211_set_bitrate_flags(wiphy* w) {
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
        ieee80211_supported_band* sband = w->bands[b];
        if (!sband) continue;
        int want = 0;
        switch (b) {
        case NL80211_BAND_5GHZ:
            for (int i = 0; i < sband->n_bitrates; i++) {
                u16 r = sband->bitrates[i].bitrate;
                if (r == 60 || r == 120 || r == 240) {
                    sband->bitrates[i].flags |= IEEE80211_RATE_MANDATORY_A;
                    want++;
                }
            }
            WARN_ON(want != 3);
            break;
        case NL80211_BAND_2GHZ:
            for (int i = 0; i < sband->n_bitrates; i++) {
                ieee80211_rate* r = &sband->bitrates[i];
                switch (r->bitrate) {
                case 10:
                    r->flags |= IEEE80211_RATE_MANDATORY_B | IEEE80211_RATE_MANDATORY_G;
                    want++;
                    break;
                case 20:
                case 55:
                case 110:
                case 60:
                case 120:
                case 240:
                    r->flags |= IEEE80211_RATE_MANDATORY_G;
                    want++;
                    break;
                default:
                    break;
                }
                if (r->bitrate != 10 && r->bitrate != 20 && r->bitrate != 55 && r->bitrate != 110)
                    r->flags |= IEEE80211_RATE_ERP_G;
            }
            WARN_ON(want != 7 && want != 4 && want != 1);
            break;
        case NL80211_BAND_60GHZ:
            WARN_ON(!sband->ht_cap.ht_supported || (sband->ht_cap.mcs[0] & 0x1E) != 0x1E);
            break;
        }
    }
}

// The band's mandatory rates as a bitmap over its rate table: narrow
// channels carry OFDM only, so 2.4 GHz then takes the 802.11g set.
extern "C" u32 ieee80211_mandatory_rates(ieee80211_supported_band* sband, u32 scan_width) {
    if (WARN_ON(!sband)) return 1;
    u32 flag = IEEE80211_RATE_MANDATORY_A;
    if (sband->band == NL80211_BAND_2GHZ)
        flag = scan_width == 1 || scan_width == 2 ? IEEE80211_RATE_MANDATORY_G : IEEE80211_RATE_MANDATORY_B;
    u32 rates = 0;
    for (int i = 0; i < sband->n_bitrates; i++)
        if (sband->bitrates[i].flags & flag) rates |= 1u << i;
    return rates;
}
EXPORT_SYMBOL(ieee80211_mandatory_rates);
