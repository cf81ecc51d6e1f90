// Channel-number and frequency conversion, channel lookup, element search
// and the mandatory-rate flags set at registration.
#include "core.h"

#include <ulvek/bug.h>
#include <ulvek/export.h>

// Translates between the numbering schemes that drivers, received elements and user tools use for
// channels, bands and rates, and reads elements out of raw byte buffers. Walks over a wiphy's
// bands skip null slots, since a device need not have every band. Order matters for the rates:
// ieee80211_set_bitrate_flags marks the table entries that ieee80211_mandatory_rates later filters
// by. The bands' rate tables count in units of 100 kbit/s, and a rate mask holds one bit for each
// index in such a table.
extern "C" int ieee80211_channel_to_frequency(int chan, nl80211_band band) {
    if (chan <= 0) return 0;
    switch (band) {
    case NL80211_BAND_2GHZ:
        // Channel 14 lies off the 5 MHz grid: the formula below would give 2477. Channels 1 to 13
        // follow it, from 2412 to 2472.
        if (chan == 14) return 2484;
        if (chan < 14) return 2407 + chan * 5;
        return 0;
    case NL80211_BAND_5GHZ:
        // These channels count from 4000 MHz, so 184 gives 4920 and not 5920. Other numbers count
        // from 5000, so 36 gives 5180. No upper bound is tested here; whether the device has the
        // channel is a question for __ieee80211_get_channel.
        if (chan >= 182 && chan <= 196) return 4000 + chan * 5;
        return 5000 + chan * 5;
    case NL80211_BAND_60GHZ:
        if (chan < 5) return 56160 + chan * 2160;
        return 0;
    }
    return 0;
}
EXPORT_SYMBOL(ieee80211_channel_to_frequency);

// The division rounds towards zero, so a frequency off the grid gets a nearby channel number
// instead of an error: 2414 gives 1, like 2412.
extern "C" int ieee80211_frequency_to_channel(int freq) {
    if (freq == 2484) return 14;
    if (freq < 2484) return (freq - 2407) / 5;
    // This range must be tested before the wider one below, which would turn 4920 into -16 instead
    // of 184.
    if (freq >= 4910 && freq <= 4980) return (freq - 4000) / 5;
    if (freq <= 45000) return (freq - 5000) / 5;
    if (freq >= 58320 && freq <= 64800) return (freq - 56160) / 2160;
    return 0;
}
EXPORT_SYMBOL(ieee80211_frequency_to_channel);

// Searches the bands in index order and returns a pointer into the wiphy's own table, or null when
// no entry has this centre frequency. Disabled channels are returned as well, so callers that care
// must test the flags.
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

// Steps over elements by their length byte until the id matches. The result points at the id byte
// inside the caller's buffer, so it lives only as long as that buffer. An element that claims more
// bytes than remain drives len below zero, which ends the walk with null.
extern "C" const u8* cfg80211_find_ie(u8 eid, const u8* ies, int len) {
    while (len > 2 && ies[0] != eid) {
        len -= ies[1] + 2;
        ies += ies[1] + 2;
    }
    // The length byte may be read only when two bytes are left, so this test has to come before
    // the next one.
    if (len < 2) return nullptr;
    if (len < 2 + ies[1]) return nullptr;
    // The walk stops at a last two-byte element whatever its id.
    return ies[0] == eid ? ies : nullptr;
}
EXPORT_SYMBOL(cfg80211_find_ie);

// Restarts the plain search behind each vendor element (id 221) that does not fit. The OUI is
// compared as a 24-bit number, first byte highest: 00 50 F2 is 0x0050F2.
extern "C" const u8* cfg80211_find_vendor_ie(unsigned oui, u8 oui_type, const u8* ies, int len) {
    const u8* end = ies + len;
    while (ies < end) {
        const u8* ie = cfg80211_find_ie(221, ies, static_cast<int>(end - ies));
        if (!ie) return nullptr;
        // The length is tested first because bytes 2 to 5 are read next. An element with a shorter
        // body is passed over, not treated as an error.
        if (ie[1] >= 6 && (static_cast<unsigned>(ie[2]) << 16 | ie[3] << 8 | ie[4]) == oui && ie[5] == oui_type)
            return ie;
        ies = ie + 2 + ie[1];
    }
    return nullptr;
}
EXPORT_SYMBOL(cfg80211_find_vendor_ie);

// Bits are only added to the flags, so what a driver has set there stays. The counts in want serve
// just the warnings; a band with an incomplete table is still flagged as far as it goes.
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
            // The 5 GHz set is 6, 12 and 24 Mbit/s, all three of them.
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
            // The count tells which kind of table this is: 7 for all the listed rates, 4 for 1, 2,
            // 5.5 and 11 Mbit/s alone, 1 for a table with just one of them.
            WARN_ON(want != 7 && want != 4 && want != 1);
            break;
        case NL80211_BAND_60GHZ:
            // Requires HT support and bits 1 to 4 of the first MCS byte; the 60 GHz band has no
            // flags to set here.
            WARN_ON(!sband->ht_cap.ht_supported || (sband->ht_cap.mcs[0] & 0x1E) != 0x1E);
            break;
        }
    }
}

// The band's mandatory rates as a bitmap over its rate table: narrow
// channels carry OFDM only, so 2.4 GHz then takes the 802.11g set.
extern "C" u32 ieee80211_mandatory_rates(ieee80211_supported_band* sband, u32 scan_width) {
    // A null band warns and yields bit 0, so the caller still gets a mask that is not empty.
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

extern "C" bool ieee80211_operating_class_to_band(u8 operating_class, nl80211_band* band) {
    if (operating_class >= 81 && operating_class <= 84) {
        *band = NL80211_BAND_2GHZ;
        return true;
    }
    if (operating_class == 112 || (operating_class >= 115 && operating_class <= 127)) {
        *band = NL80211_BAND_5GHZ;
        return true;
    }
    if (operating_class == 180) {
        *band = NL80211_BAND_60GHZ;
        return true;
    }
    return false;
}
EXPORT_SYMBOL(ieee80211_operating_class_to_band);

// Picks the last basic rate in the table that does not exceed bitrate, which is the highest one
// only if the table ascends. With basic rates 10, 20 and 55 and a bitrate of 110 the result is the
// entry for 55. If none qualifies, the first entry is returned, basic or not.
extern "C" const ieee80211_rate* ieee80211_get_response_rate(const ieee80211_supported_band* sband, u32 basic_rates,
                                                              int bitrate) {
    const ieee80211_rate* result = &sband->bitrates[0];
    for (int i = 0; i < sband->n_bitrates; i++) {
        if (!(basic_rates & (1u << i))) continue;
        if (sband->bitrates[i].bitrate > bitrate) continue;
        result = &sband->bitrates[i];
    }
    return result;
}
EXPORT_SYMBOL(ieee80211_get_response_rate);

namespace {

// Rounds bit/s to 100 kbit/s; a short guard interval gives 10/9.
u32 to_100kbps(u32 bps, bool short_gi) {
    // Dividing before multiplying keeps the product within 32 bits: 540000000 becomes 600000000 by
    // way of 60000000.
    if (short_gi) bps = (bps / 9) * 10;
    return (bps + 50000) / 100000;
}

u32 bitrate_ht(const rate_info* rate) {
    if (rate->mcs >= 32) {
        WARN_ON_ONCE(1);
        return 0;
    }
    // The low three bits select the modulation and the rest the stream count. MCS 15 at 20 MHz is
    // modulation 7 on two streams: 6500000 * 10 * 2 is 130 Mbit/s, returned as 1300.
    u32 modulation = rate->mcs & 7, streams = (rate->mcs >> 3) + 1u;
    u32 bps = rate->bw == RATE_INFO_BW_40 ? 13500000 : 6500000;
    if (modulation < 4)
        bps *= modulation + 1;
    else if (modulation == 4)
        bps *= 6;
    else
        bps *= modulation + 3;
    return to_100kbps(bps * streams, rate->flags & RATE_INFO_FLAGS_SHORT_GI);
}

u32 bitrate_60g(const rate_info* rate) {
    static constexpr u32 rates[32] = {275,   3850,  7700,  9625,  11550, 12512, 15400, 19250, 23100, 25025, 30800,
                                      38500, 46200, 6930,  8662,  13860, 17325, 20790, 27720, 34650, 41580, 45045,
                                      51975, 62370, 67568, 6260,  8340,  11120, 12510, 16680, 22240, 25030};
    if (rate->mcs >= 32) {
        WARN_ON_ONCE(1);
        return 0;
    }
    return rates[rate->mcs];
}

u32 bitrate_vht(const rate_info* rate) {
    static constexpr u32 base[4][10] = {
        {6500000, 13000000, 19500000, 26000000, 39000000, 52000000, 58500000, 65000000, 78000000, 0},
        {13500000, 27000000, 40500000, 54000000, 81000000, 108000000, 121500000, 135000000, 162000000, 180000000},
        {29300000, 58500000, 87800000, 117000000, 175500000, 234000000, 263300000, 292500000, 351000000, 390000000},
        {58500000, 117000000, 175500000, 234000000, 351000000, 468000000, 526500000, 585000000, 702000000,
         780000000},
    };
    // Only indexes 0 to 9 have a column. A zero in the table, as for index 9 at 20 MHz, makes the
    // whole result 0.
    if (rate->mcs > 9) {
        WARN_ON_ONCE(1);
        return 0;
    }
    int row;
    switch (rate->bw) {
    case RATE_INFO_BW_160:
        row = 3;
        break;
    case RATE_INFO_BW_80:
        row = 2;
        break;
    case RATE_INFO_BW_40:
        row = 1;
        break;
    case RATE_INFO_BW_20:
        row = 0;
        break;
    default:
        // An unknown width warns but still gets an answer, computed as for 20 MHz.
        WARN_ON(1);
        row = 0;
        break;
    }
    // Four streams at 160 MHz overflow 32 bits: scale before multiplying.
    u64 bps = static_cast<u64>(base[row][rate->mcs]) * rate->nss;
    if (rate->flags & RATE_INFO_FLAGS_SHORT_GI) bps = (bps / 9) * 10;
    return static_cast<u32>((bps + 50000) / 100000);
}

}  // namespace

// The 60 GHz test comes before the VHT test, so a rate that carries both flags is looked up in the
// 60 GHz table. Without either MCS flag the legacy field is returned as it stands.
extern "C" u32 cfg80211_calculate_bitrate(const rate_info* rate) {
    if (!(rate->flags & (RATE_INFO_FLAGS_MCS | RATE_INFO_FLAGS_VHT_MCS))) return rate->legacy;
    if (rate->flags & RATE_INFO_FLAGS_60G) return bitrate_60g(rate);
    if (rate->flags & RATE_INFO_FLAGS_VHT_MCS) return bitrate_vht(rate);
    return bitrate_ht(rate);
}
EXPORT_SYMBOL(cfg80211_calculate_bitrate);

extern "C" unsigned int ieee80211_get_num_supported_channels(wiphy* w) {
    unsigned int n = 0;
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++)
        if (w->bands[b]) n += static_cast<unsigned int>(w->bands[b]->n_channels);
    return n;
}
EXPORT_SYMBOL(ieee80211_get_num_supported_channels);

// Rates in 500 kbit/s units (bit 7, the basic-rate mark, ignored) as a
// mask of the band's rate indexes; one rate the band lacks refuses all.
extern "C" int ieee80211_get_ratemask(const ieee80211_supported_band* sband, const u8* rates, unsigned int n_rates,
                                      u32* mask) {
    // More than 32 rates are refused before the mask is touched. A failure further down leaves the
    // bits found so far in it, so callers must not use the mask after an error.
    if (!sband || !n_rates || n_rates > 32) return -EINVAL;
    *mask = 0;
    for (unsigned int i = 0; i < n_rates; i++) {
        // Converts to the table's unit: 0x82 is 2 without the mark, times 5 is 10, or 1 Mbit/s.
        int rate = (rates[i] & 0x7f) * 5;
        bool found = false;
        for (int j = 0; j < sband->n_bitrates && j < 32; j++) {
            if (sband->bitrates[j].bitrate != rate) continue;
            *mask |= 1u << j;
            found = true;
            break;
        }
        if (!found) return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL(ieee80211_get_ratemask);

// One attribute of the P2P elements: their bodies after the P2P header
// form one stream of attributes (id, 16-bit length, data) that may run on
// across elements. The data is copied up to bufsize; the attribute's
// whole length is returned.
extern "C" int cfg80211_get_p2p_attr(const u8* ies, unsigned int len, u8 attr, u8* buf, unsigned int bufsize) {
    // The state and data_left outlive the loop over elements; that is how data begun in one
    // element goes on in the next.
    enum { want_header, want_data, skip_data } state = want_header;
    u8 hdr[3];
    unsigned int hdr_have = 0, data_left = 0, copied = 0, attr_len = 0;
    bool wanted = false;
    while (len > 0) {
        // The remaining length is tested first, as len - 2 would wrap round for a single leftover
        // byte.
        if (len < 2 || ies[1] > len - 2) return -EILSEQ;
        unsigned int elen = ies[1];
        const u8* body = ies + 2;
        ies += 2 + elen;
        len -= 2 + elen;
        static constexpr u8 p2p_oui[4] = {0x50, 0x6f, 0x9a, 0x09};
        // Other elements between two P2P ones are skipped without disturbing the state, so an
        // attribute may continue after them.
        if (body[-2] != 221 || elen < 4 || memcmp(body, p2p_oui, 4)) continue;
        body += 4;
        elen -= 4;
        while (elen > 0) {
            if (state == want_header) {
                // An attribute header does not span elements.
                if (hdr_have == 0 && elen < 3) return -EILSEQ;
                while (hdr_have < 3 && elen > 0) {
                    hdr[hdr_have++] = *body++;
                    elen--;
                }
                if (hdr_have < 3) return -EILSEQ;
                hdr_have = 0;
                data_left = hdr[1] | (hdr[2] << 8);
                wanted = hdr[0] == attr;
                if (wanted) attr_len = data_left;
                state = wanted ? want_data : skip_data;
                // An empty attribute that matches is a success of length 0; an empty one that does
                // not match leads straight to the next header.
                if (wanted && !data_left) return 0;
                if (!data_left) state = want_header;
                continue;
            }
            unsigned int take = data_left < elen ? data_left : elen;
            if (state == want_data) {
                // copied runs on past bufsize while nothing more is stored. A caller sees that its
                // buffer was too small when the returned length exceeds bufsize.
                for (unsigned int i = 0; i < take; i++, copied++)
                    if (copied < bufsize) buf[copied] = body[i];
            }
            body += take;
            elen -= take;
            data_left -= take;
            if (!data_left) {
                if (wanted) return static_cast<int>(attr_len);
                state = want_header;
            }
        }
    }
    // If wanted is still set, the attribute was found but the elements ended before its data did;
    // otherwise it never appeared.
    return wanted ? -EILSEQ : -ENOENT;
}
EXPORT_SYMBOL(cfg80211_get_p2p_attr);

// Runs the driver's operation directly and takes no lock of its own. A device without wireless
// state and a driver without the operation give the same error.
extern "C" int cfg80211_get_station(net_device* dev, const u8* mac_addr, station_info* sinfo) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!wdev) return -EOPNOTSUPP;
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (!rdev->ops->get_station) return -EOPNOTSUPP;
    return rdev->ops->get_station(&rdev->wiphy_, dev, mac_addr, sinfo);
}
EXPORT_SYMBOL(cfg80211_get_station);
