// Channel and region tables, and the 11ac capabilities: the channel record
// of a band's channel, the country of a firmware region code, the VHT
// elements of an association negotiated against the network's, and the
// firmware's 11ac configuration command.
#include "main.h"

#include <ulvek/bug.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

struct region_code_mapping {
    u16 code;
    char region[4];
};
constexpr region_code_mapping region_code_mapping_t[] = {
    {0x10, "US "}, {0x20, "CA "}, {0x30, "EU "}, {0x31, "ES "},
    {0x32, "FR "}, {0x40, "JP "}, {0x41, "JP "}, {0x50, "CN "},
};

// The highest VHT rates, Mbit/s at the long guard interval: a row per
// stream count, a column per MCS limit (0-7, 0-8, 0-9).
constexpr u16 max_rate_lgi_80MHZ[8][3] = {
    {292, 351, 390},    {585, 702, 780},    {877, 1053, 1170},  {1170, 1404, 1560},
    {1462, 1755, 1950}, {1755, 2106, 0},    {2047, 2457, 2730}, {2340, 2808, 3120},
};
constexpr u16 max_rate_lgi_160MHZ[8][3] = {
    {585, 702, 780},    {1170, 1404, 1560}, {1755, 2106, 0},    {2340, 2808, 3120},
    {2925, 3510, 3900}, {3510, 4212, 4680}, {4095, 4914, 5460}, {4680, 5616, 6240},
};

u8 mcs_field(u16 map, int nss) { return static_cast<u8>((map >> (2 * nss)) & 3); }

}  // namespace

const char* mwifiex_11d_code_2_region(u16 code) {
    for (const region_code_mapping& m : region_code_mapping_t)
        if (m.code == code) return m.region;
    return nullptr;
}

u8 mwifiex_get_sec_chan_offset(int chan) {
    switch (chan) {
    case 36: case 44: case 52: case 60: case 100: case 108:
    case 116: case 124: case 132: case 140: case 149: case 157:
        return 1;
    case 40: case 48: case 56: case 64: case 104: case 112:
    case 120: case 128: case 136: case 144: case 153: case 161:
        return 3;
    default:
        return 0;
    }
}

namespace {

// Groups of four 20 MHz primaries and their 80 and 160 MHz centres.
struct vht_centre {
    u8 first, c80, c160;
};
constexpr vht_centre vht_centres[] = {
    {36, 42, 0}, {52, 58, 50}, {100, 106, 0}, {116, 122, 114}, {132, 138, 0}, {149, 155, 0},
};

}  // namespace

u8 mwifiex_get_center_freq_index(mwifiex_bss_priv*, u8 band, u32 pri_chan, u8 chan_bw) {
    if (!(band & BAND_AAC)) return 0;
    for (const vht_centre& v : vht_centres) {
        if (pri_chan < v.first || pri_chan > v.first + 12u || (pri_chan - v.first) % 4) continue;
        return chan_bw == 1 ? v.c80 : chan_bw == 2 ? v.c160 : 0;
    }
    return 42;
}

bool mwifiex_is_bss_in_11ac_mode(mwifiex_bss_priv* priv) {
    const bss_descriptor* d = &priv->curr_bss_params;
    // The operation element's first byte is its channel width.
    return d->bcn_vht_cap && d->bcn_vht_oper && d->bcn_vht_oper[0];
}

// 5 GHz for the band values that mean it (A, AN, both, both with AC).
u8 mwifiex_band_to_radio_type(u8 band) {
    switch (band) {
    case BAND_A:
    case BAND_AN:
    case BAND_A | BAND_AN:
    case BAND_A | BAND_AN | BAND_AAC:
        return 1;
    default:
        return 0;
    }
}

// A band's channel by frequency, else by number (255: the first enabled
// one); disabled channels are skipped.
mwifiex_chan_freq_power* mwifiex_get_cfp(mwifiex_bss_priv* priv, u8 band, u16 channel, u32 freq) {
    static constexpr char fn[] = "mwifiex_get_cfp";
    if (!channel && !freq) return nullptr;
    mwifiex_adapter_state* adapter = priv->adapter;
    const ieee80211_supported_band* sband =
        mwifiex_band_to_radio_type(band) ? &adapter->band_5ghz : &adapter->band_2ghz;
    if (!sband->channels || !sband->n_channels) {
        pr_err("mwifiex: %s: cannot find cfp by band %d\n", fn, band);
        return nullptr;
    }
    for (int i = 0; i < sband->n_channels; i++) {
        const ieee80211_channel& ch = sband->channels[i];
        if (ch.flags & IEEE80211_CHAN_DISABLED) continue;
        bool match = freq ? ch.center_freq == freq : (ch.hw_value == channel || channel == 0xff);
        if (!match) continue;
        priv->cfp.channel = ch.hw_value;
        priv->cfp.freq = ch.center_freq;
        priv->cfp.max_tx_power = static_cast<u16>(ch.max_power);
        return &priv->cfp;
    }
    pr_err("mwifiex: %s: cannot find cfp by band %d & channel=%d freq=%d\n", fn, band, channel, freq);
    return nullptr;
}

// The highest rate an MCS map allows, Mbit/s: the highest stream it
// supports and that stream's MCS limit, at 160 MHz when the device
// supports such widths.
u16 mwifiex_convert_mcsmap_to_maxrate(mwifiex_bss_priv* priv, u8 bands, u16 mcs_map) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const u32 cap = (bands & BAND_AAC) ? adapter->usr_dot_11ac_dev_cap_a : adapter->usr_dot_11ac_dev_cap_bg;
    int nss = 1;
    for (int i = 8; i >= 1; i--)
        if (mcs_field(mcs_map, i - 1) != 3) {
            nss = i;
            break;
        }
    int mcs = mcs_field(mcs_map, nss - 1);
    if (mcs == 3) mcs = 2;
    const u16(*table)[3] = (cap >> 2) & 3 ? max_rate_lgi_160MHZ : max_rate_lgi_80MHZ;
    u16 rate = table[nss - 1][mcs];
    while (!rate && mcs > 0) rate = table[nss - 1][--mcs];
    return rate;
}

// Our VHT capabilities for a network with the capability body given: our
// capability word for the band, each stream's MCS limit the lower of
// ours and the network's (or none when either has none), and the
// highest rates those maps allow.
void mwifiex_fill_vht_cap_tlv(mwifiex_bss_priv* priv, u8* vht_cap, u8 bands) {
    mwifiex_adapter_state* adapter = priv->adapter;
    put_le32(vht_cap, (bands & BAND_A) ? adapter->usr_dot_11ac_dev_cap_a : adapter->usr_dot_11ac_dev_cap_bg);
    for (int dir = 0; dir < 2; dir++) {  // receive at 4, transmit at 8
        u8* m = vht_cap + 4 + 4 * dir;
        const u16 user = static_cast<u16>(adapter->usr_dot_11ac_mcs_support >> (16 * dir));
        const u16 peer = get_le16(m);
        u16 map = 0;
        for (int nss = 0; nss < 8; nss++) {
            u8 u = mcs_field(user, nss), p = mcs_field(peer, nss);
            u8 f = (u == 3 || p == 3) ? 3 : (u < p ? u : p);
            map = static_cast<u16>(map | f << (2 * nss));
        }
        put_le16(m, map);
        put_le16(m + 2, mwifiex_convert_mcsmap_to_maxrate(priv, bands, map));
    }
}

// The 11ac TLVs of an association: our negotiated capabilities, the
// network's operation with its width cut to what we support, its
// operating-mode notification. Bytes written.
int mwifiex_cmd_append_11ac_tlv(mwifiex_bss_priv* priv, const bss_descriptor* d, u8** buffer) {
    mwifiex_adapter_state* adapter = priv->adapter;
    u8* p = *buffer;
    if (d->bcn_vht_cap) {
        u8* v = mwifiex_put_tlv_hdr(p, TLV_TYPE_VHT_CAP, 12);
        memcpy(v, d->bcn_vht_cap, 12);
        mwifiex_fill_vht_cap_tlv(priv, v, static_cast<u8>(d->bss_band));
        p = v + 12;
    }
    if (d->bcn_vht_oper && priv->bss_mode == NL80211_IFTYPE_STATION) {
        u8* v = mwifiex_put_tlv_hdr(p, TLV_TYPE_VHT_OPER, 5);
        memcpy(v, d->bcn_vht_oper, 5);
        const u8 peer = v[0];
        // Our supported widths: the capability word of the network's band.
        const u32 cap = (d->bss_band & BAND_A) ? adapter->usr_dot_11ac_dev_cap_a : adapter->usr_dot_11ac_dev_cap_bg;
        switch ((cap >> 2) & 3) {
        case 0:
            v[0] = peer < 1 ? peer : 1;
            break;
        case 1:
            v[0] = peer < 2 ? peer : 2;
            break;
        case 2:
            v[0] = peer < 3 ? peer : 3;
            break;
        default:  // HT widths only
            v[0] = 0;
            break;
        }
        p = v + 5;
    }
    if (d->oper_mode) {
        u8* v = mwifiex_put_tlv_hdr(p, TLV_TYPE_OPMODE_NOTIF, 1);
        v[0] = d->oper_mode[2];
        p = v + 1;
    }
    int n = static_cast<int>(p - *buffer);
    *buffer = p;
    return n;
}

// Command 0x0112: action, band and miscellaneous configuration, then the
// capability word and the transmit and receive MCS sets.
int mwifiex_cmd_11ac_cfg(mwifiex_bss_priv*, mwifiex_fw_cmd_header* cmd, u16 action, const mwifiex_11ac_vht_cfg* cfg) {
    u8* b = cmd->params;
    put_le16(b, action);
    b[2] = cfg->band_config;
    b[3] = cfg->misc_config;
    put_le32(b + 4, cfg->cap_info);
    put_le32(b + 8, cfg->mcs_tx_set);
    put_le32(b + 12, cfg->mcs_rx_set);
    cmd->size = FW_CMD_HEADER_LEN + 16;
    return 0;
}

// ---- Rate sets ----

namespace {

constexpr u8 supported_rates_b[] = {0x02, 0x04, 0x0B, 0x16, 0};
constexpr u8 supported_rates_g[] = {0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C, 0};
constexpr u8 supported_rates_bg[] = {0x02, 0x04, 0x0B, 0x0C, 0x12, 0x16, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C, 0};
constexpr u8 supported_rates_a[] = {0x0C, 0x12, 0x18, 0x24, 0xB0, 0x48, 0x60, 0x6C, 0};
constexpr u8 supported_rates_n[] = {0x02, 0x04, 0};
constexpr u8 adhoc_rates_b[] = {0x82, 0x84, 0x8B, 0x96, 0};
constexpr u8 adhoc_rates_g[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C, 0};
constexpr u8 adhoc_rates_bg[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C, 0};
constexpr u8 adhoc_rates_a[] = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C, 0};

// The rate table of a station's configured bands.
const u8* station_rates(u8 bands) {
    switch (bands) {
    case BAND_B:
        return supported_rates_b;
    case BAND_G:
    case BAND_G | BAND_GN:
        return supported_rates_g;
    case BAND_B | BAND_G:
    case BAND_A | BAND_B:
    case BAND_A | BAND_B | BAND_G:
    case BAND_B | BAND_G | BAND_GN:
    case BAND_A | BAND_B | BAND_G | BAND_GN | BAND_AN:
    case BAND_A | BAND_B | BAND_G | BAND_GN | BAND_AN | BAND_AAC:
        return supported_rates_bg;
    case BAND_A:
    case BAND_A | BAND_G:
    case BAND_AN:
    case BAND_A | BAND_AN:
    case BAND_A | BAND_G | BAND_GN | BAND_AN:
    case BAND_A | BAND_AN | BAND_AAC:
    case BAND_A | BAND_G | BAND_GN | BAND_AN | BAND_AAC:
        return supported_rates_a;
    case BAND_GN:
        return supported_rates_n;
    default:
        return nullptr;
    }
}

// An ad-hoc network's rates by the band it starts on.
const u8* adhoc_rates(u8 band) {
    switch (band) {
    case BAND_B:
        return adhoc_rates_b;
    case BAND_G:
    case BAND_G | BAND_GN:
        return adhoc_rates_g;
    case BAND_B | BAND_G:
    case BAND_B | BAND_G | BAND_GN:
        return adhoc_rates_bg;
    case BAND_A:
    case BAND_A | BAND_AN:
        return adhoc_rates_a;
    default:
        return nullptr;
    }
}

}  // namespace

u32 mwifiex_get_supported_rates(mwifiex_bss_priv* priv, u8* rates) {
    const mwifiex_adapter_state* a = priv->adapter;
    const bool station = priv->bss_mode == NL80211_IFTYPE_STATION || priv->bss_mode == NL80211_IFTYPE_P2P_CLIENT;
    const u8* table = station ? station_rates(a->config_bands) : adhoc_rates(a->adhoc_start_band);
    u32 n = 0;
    while (table && table[n] && n < MWIFIEX_SUPPORTED_RATES) {
        rates[n] = table[n];
        n++;
    }
    return n;
}

u32 mwifiex_get_active_data_rates(mwifiex_bss_priv* priv, u8* rates) {
    if (!priv->media_connected) return mwifiex_get_supported_rates(priv, rates);
    u32 n = 0;
    while (n < 14 && priv->curr_bss_params.data_rates[n]) {
        rates[n] = priv->curr_bss_params.data_rates[n];
        n++;
    }
    return n;
}

u32 mwifiex_get_rates_from_cfg80211(mwifiex_bss_priv* priv, u8* rates, u8 radio_type) {
    const cfg80211_scan_request* req = priv->scan_request;
    const nl80211_band b = radio_type ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ;
    const ieee80211_supported_band* sband = priv->wdev.wiphy->bands[b];
    if (!sband || !req) {
        WARN_ONCE(!sband, "drivers/net/wireless/mwifiex/cfp: no band %d\n", b);
        return 0;
    }
    u32 n = 0;
    for (int i = 0; i < sband->n_bitrates && n < MWIFIEX_SUPPORTED_RATES; i++)
        if (req->rates[b] & (1u << i)) rates[n++] = static_cast<u8>(sband->bitrates[i].bitrate / 5);
    return n;
}

bool mwifiex_is_rate_auto(mwifiex_bss_priv* priv) {
    int set = 0;
    for (u16 word : priv->bitmap_rates) set += word != 0;
    return set > 1;
}
