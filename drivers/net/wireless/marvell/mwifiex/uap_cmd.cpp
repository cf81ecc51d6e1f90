// The micro-AP: its BSS configuration filled from the wireless core's
// start-AP request and sent as TLVs, the BSS start and stop commands, the
// firmware's events of the AP's stations and BSS, and the station list.
#include "11n_rxreorder.h"
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr u16 TLV_TYPE_UAP_BCAST_SSID = 0x0130, TLV_TYPE_UAP_BEACON_PERIOD = 0x012c,
              TLV_TYPE_UAP_DTIM_PERIOD = 0x012d, TLV_TYPE_UAP_RTS_THRESHOLD = 0x0133,
              TLV_TYPE_UAP_FRAG_THRESHOLD = 0x0146, TLV_TYPE_UAP_RETRY_LIMIT = 0x015d,
              TLV_TYPE_UAP_AKMP = 0x0141, TLV_TYPE_PWK_CIPHER = 0x0191, TLV_TYPE_GWK_CIPHER = 0x0192,
              TLV_TYPE_UAP_WPA_PASSPHRASE = 0x013c, TLV_TYPE_UAP_WEP_KEY = 0x013b,
              TLV_TYPE_UAP_ENCRY_PROTOCOL = 0x0140, TLV_TYPE_HT_CAP = 0x002d, TLV_TYPE_VENDOR_WMM = 0x00dd,
              TLV_TYPE_UAP_AO_TIMER = 0x0139, TLV_TYPE_UAP_PS_AO_TIMER = 0x017b, TLV_TYPE_MGMT_FRAME = 0x0168;
// These are bits of one mask, so an AP serving both WPA and WPA2 carries 0x08 | 0x20 = 0x28 in its
// protocol field.
constexpr u16 PROTOCOL_NO_SECURITY = 0x01, PROTOCOL_STATIC_WEP = 0x02, PROTOCOL_WPA = 0x08, PROTOCOL_WPA2 = 0x20,
              PROTOCOL_EAP = 0x40;
constexpr u16 KEY_MGMT_EAP = 1, KEY_MGMT_PSK = 2, KEY_MGMT_NONE = 4;
// VALID_CIPHER_BITMAP is TKIP and CCMP together (0x04 | 0x08 = 0x0c). A cipher field with neither
// bit set gets no cipher TLV.
constexpr u8 CIPHER_TKIP = 0x04, CIPHER_AES_CCMP = 0x08, VALID_CIPHER_BITMAP = 0x0c;
// Three bytes of OUI and the type byte 2, which tells WMM apart from the other vendor elements
// under the same OUI, such as WPA with type 1.
constexpr u8 WMM_OUI[4] = {0x00, 0x50, 0xf2, 0x02};

// Writes the little-endian type and length, moves the caller's p past the whole TLV and returns
// where the value goes. With len 2, p advances by 6 and the result is the old p + 4. The value
// itself is left to the caller, which must also have len + 4 bytes of room, since nothing is
// checked here.
u8* put_tlv(u8*& p, u16 type, u16 len) {
    put_le16(p, type);
    put_le16(p + 2, len);
    u8* v = p + 4;
    p = v + len;
    return v;
}

// The BSS parameters' TLVs, each only when its value was given (the order
// the firmware reads them in); the end of the body.
u8* put_bss_params(u8* p, const mwifiex_uap_bss_param* c) {
    if (c->ssid_len) {
        memcpy(put_tlv(p, TLV_TYPE_SSID, static_cast<u16>(c->ssid_len)), c->ssid, c->ssid_len);
        *put_tlv(p, TLV_TYPE_UAP_BCAST_SSID, 1) = c->bcast_ssid_ctl;
    }
    // The rates field has no length of its own: the first zero byte or the end of the field ends
    // the list. Bytes after the last rate therefore have to be zero.
    if (c->rates[0]) {
        u16 n = 0;
        while (n < MWIFIEX_SUPPORTED_RATES && c->rates[n]) n++;
        memcpy(put_tlv(p, TLV_TYPE_RATES, n), c->rates, n);
    }
    // Channel 0 means none was given. The upper limit depends on the band, so channel 36 is sent
    // with band_cfg 1 but dropped with band_cfg 0.
    if (c->channel && ((c->band_cfg == 0 && c->channel <= 14) || (c->band_cfg == 1 && c->channel <= 165))) {
        u8* v = put_tlv(p, TLV_TYPE_CHANNELBANDLIST, 2);
        v[0] = c->band_cfg;
        v[1] = c->channel;
    }
    // The range tests here and below also filter out the markers of
    // mwifiex_set_sys_config_invalid_data. A beacon period left at 0x7fff (32767) is above 4000,
    // so no TLV is written for it.
    if (c->beacon_period >= 50 && c->beacon_period <= 4000)
        put_le16(put_tlv(p, TLV_TYPE_UAP_BEACON_PERIOD, 2), c->beacon_period);
    if (c->dtim_period >= 1 && c->dtim_period <= 100) *put_tlv(p, TLV_TYPE_UAP_DTIM_PERIOD, 1) = c->dtim_period;
    if (c->rts_threshold <= 2347) put_le16(put_tlv(p, TLV_TYPE_UAP_RTS_THRESHOLD, 2), c->rts_threshold);
    if (c->frag_threshold >= 256 && c->frag_threshold <= 2346)
        put_le16(put_tlv(p, TLV_TYPE_UAP_FRAG_THRESHOLD, 2), c->frag_threshold);
    // Zero passes this test, so a field that was merely zeroed is sent as a retry limit of 0; only
    // a value of 15 or more, such as the marker 0x7f, holds the TLV back.
    if (c->retry_limit < 15) *put_tlv(p, TLV_TYPE_UAP_RETRY_LIMIT, 1) = c->retry_limit;
    // WPA-style security and WEP keys exclude each other: the key management, cipher and
    // passphrase TLVs go out only in this branch, the WEP keys only in the other.
    if (c->protocol & (PROTOCOL_WPA | PROTOCOL_WPA2 | PROTOCOL_EAP)) {
        u8* v = put_tlv(p, TLV_TYPE_UAP_AKMP, 4);
        put_le16(v, c->key_mgmt);
        put_le16(v + 2, c->key_mgmt_operation);
        const struct {
            u16 proto;
            u8 cipher;
        } pw[2] = {{PROTOCOL_WPA, c->wpa_pairwise}, {PROTOCOL_WPA2, c->rsn_pairwise}};
        // One pairwise cipher TLV per protocol version. An AP with WPA on TKIP and WPA2 on CCMP
        // sends two, {0x08, 0x04} and {0x20, 0x08}; a version with no usable cipher is skipped.
        for (const auto& k : pw) {
            if (!(k.cipher & VALID_CIPHER_BITMAP)) continue;
            v = put_tlv(p, TLV_TYPE_PWK_CIPHER, 4);
            put_le16(v, k.proto);
            v[2] = k.cipher;
            v[3] = 0;
        }
        if (c->group_cipher & VALID_CIPHER_BITMAP) {
            v = put_tlv(p, TLV_TYPE_GWK_CIPHER, 2);
            v[0] = c->group_cipher;
            v[1] = 0;
        }
        // The length is checked against the field before the copy, so an oversized one leaves the
        // TLV out rather than reading past the passphrase.
        if (c->passphrase_len && c->passphrase_len <= sizeof c->passphrase)
            memcpy(put_tlv(p, TLV_TYPE_UAP_WPA_PASSPHRASE, static_cast<u16>(c->passphrase_len)), c->passphrase,
                   c->passphrase_len);
    } else {
        for (const auto& w : c->wep_cfg) {
            // Only 40-bit keys (5 bytes) and 104-bit keys (13 bytes) are sent; an empty slot with
            // length 0 falls out here. The TLV length adds the index and default-key bytes, so a
            // 13-byte key gives 15.
            if (w.length != 5 && w.length != 13) continue;
            u8* v = put_tlv(p, TLV_TYPE_UAP_WEP_KEY, static_cast<u16>(w.length + 2));
            v[0] = w.key_index;
            v[1] = w.is_default;
            memcpy(v + 2, w.key, w.length);
        }
    }
    if (c->auth_mode == 0 || c->auth_mode == 1 || c->auth_mode == 0xff)
        *put_tlv(p, TLV_TYPE_AUTH_TYPE, 1) = static_cast<u8>(c->auth_mode);
    if (c->protocol) put_le16(put_tlv(p, TLV_TYPE_UAP_ENCRY_PROTOCOL, 2), c->protocol);
    // The first two bytes are the HT capability bits. All zero means mwifiex_set_ht_params filled
    // nothing in, and the element is left out.
    if (get_le16(c->ht_cap)) memcpy(put_tlv(p, TLV_TYPE_HT_CAP, sizeof c->ht_cap), c->ht_cap, sizeof c->ht_cap);
    if (c->wmm_info[6] != 0xff) memcpy(put_tlv(p, TLV_TYPE_VENDOR_WMM, sizeof c->wmm_info), c->wmm_info, 24);
    if (c->sta_ao_timer) put_le32(put_tlv(p, TLV_TYPE_UAP_AO_TIMER, 4), c->sta_ao_timer);
    if (c->ps_sta_ao_timer) put_le32(put_tlv(p, TLV_TYPE_UAP_PS_AO_TIMER, 4), c->ps_sta_ao_timer);
    return p;
}

// An element of a beacon part, or none; the element's whole length must
// lie inside the part.
const u8* find_ie(u8 id, const u8* ies, size_t len) {
    return ies && len ? cfg80211_find_ie(id, ies, static_cast<int>(len)) : nullptr;
}

}  // namespace

// Fills the fields with values outside the ranges put_bss_params accepts, so a parameter that
// nobody sets later is not sent. It has to run before the setters, because it would overwrite what
// they stored. Fields not named here, such as ssid_len, channel or protocol, are left as they
// were.
void mwifiex_set_sys_config_invalid_data(mwifiex_uap_bss_param* c) {
    c->bcast_ssid_ctl = 0x7f;
    c->radio_ctl = 0x7f;
    c->dtim_period = 0x7f;
    c->beacon_period = 0x7fff;
    c->auth_mode = 0x7f;
    c->rts_threshold = 0x7fff;
    c->frag_threshold = 0x7fff;
    c->retry_limit = 0x7f;
    c->qos_info = 0xff;
}

// The BSS's security from the start request's crypto settings: the
// authentication mode, WPA/WPA2 with their key management and ciphers
// (the firmware beacons and checks them; the 4-way handshake stays with
// user space), or static WEP with the interface's keys.
int mwifiex_set_secure_params(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* c, const cfg80211_ap_settings* params) {
    if (!params->privacy) {
        // An open AP still has a nonzero protocol, so put_bss_params sends the encryption protocol
        // TLV for it, but none of the WPA TLVs.
        c->protocol = PROTOCOL_NO_SECURITY;
        c->key_mgmt = KEY_MGMT_NONE;
        c->passphrase_len = 0;
        priv->sec_wep_enabled = priv->sec_wpa_enabled = priv->sec_wpa2_enabled = false;
        return 0;
    }
    switch (params->auth_type) {
    case 0:
        c->auth_mode = 0;
        break;
    case 1:
        c->auth_mode = 1;
        break;
    case 3:
        c->auth_mode = 0x80;
        break;
    default:
        // Any other authentication type becomes 0xff, which put_bss_params accepts alongside 0 and
        // 1.
        c->auth_mode = 0xff;
        break;
    }
    c->key_mgmt_operation |= 0x0003;
    const cfg80211_crypto_settings& cr = params->crypto;
    // Suites other than 802.1X and PSK are skipped. With wpa_versions 3 and PSK, protocol goes to
    // 0x08 and then 0x28, and key_mgmt becomes 2. key_mgmt is assigned, not merged, so with
    // several usable suites the last one decides.
    for (int i = 0; i < cr.n_akm_suites; i++) {
        u16 mgmt = cr.akm_suites[i] == WLAN_AKM_SUITE_8021X ? KEY_MGMT_EAP
                   : cr.akm_suites[i] == WLAN_AKM_SUITE_PSK ? KEY_MGMT_PSK
                                                             : 0;
        if (!mgmt) continue;
        if (cr.wpa_versions & 1) {
            c->protocol = PROTOCOL_WPA;
            c->key_mgmt = mgmt;
        }
        if (cr.wpa_versions & 2) {
            c->protocol |= PROTOCOL_WPA2;
            c->key_mgmt = mgmt;
        }
    }
    for (int i = 0; i < cr.n_ciphers_pairwise; i++) {
        u8 bit = cr.ciphers_pairwise[i] == WLAN_CIPHER_SUITE_TKIP   ? CIPHER_TKIP
                 : cr.ciphers_pairwise[i] == WLAN_CIPHER_SUITE_CCMP ? CIPHER_AES_CCMP
                                                                    : 0;
        // The cipher bits are only ever added, so both pairwise fields must be zero on entry or
        // ciphers from earlier contents would be offered too.
        if (cr.wpa_versions & 1) c->wpa_pairwise |= bit;
        if (cr.wpa_versions & 2) c->rsn_pairwise |= bit;
    }
    // A WEP group cipher, or privacy with no crypto settings at all, is
    // static WEP with the keys given before the start.
    bool bare = !cr.cipher_group && !cr.n_ciphers_pairwise && !cr.n_akm_suites;
    // With no crypto settings at all cipher_group is 0, so WEP40 is put in its place to reach the
    // WEP case below.
    switch (bare ? WLAN_CIPHER_SUITE_WEP40 : cr.cipher_group) {
    case WLAN_CIPHER_SUITE_CCMP:
        c->group_cipher = CIPHER_AES_CCMP;
        break;
    case WLAN_CIPHER_SUITE_TKIP:
        c->group_cipher = CIPHER_TKIP;
        break;
    case WLAN_CIPHER_SUITE_WEP40:
    case WLAN_CIPHER_SUITE_WEP104:
        // (The keys' own length is bounded by the key path.)
        if (!priv->sec_wep_enabled) break;
        c->protocol = PROTOCOL_STATIC_WEP;
        c->key_mgmt = KEY_MGMT_NONE;
        c->passphrase_len = 0;
        for (int i = 0; i < 4; i++) {
            const mwifiex_wep_key& k = priv->wep_key[i];
            c->wep_cfg[i].key_index = static_cast<u8>(i);
            c->wep_cfg[i].is_default = priv->wep_key_curr_index == i;
            // A key longer than the field gets length 0 and nothing is copied; put_bss_params then
            // skips the slot, as 0 is neither 5 nor 13.
            u16 len = static_cast<u16>(k.key_length <= sizeof c->wep_cfg[i].key ? k.key_length : 0);
            c->wep_cfg[i].length = len;
            memcpy(c->wep_cfg[i].key, k.key_material, len);
        }
        break;
    default:
        break;
    }
    // Privacy with nothing the firmware can run refuses the start.
    return c->protocol ? 0 : -1;
}

// Takes the HT capabilities from the beacon tail's element 45 and rewrites the start of the MCS
// set to match the streams. Without firmware capability bit 0x0800, ht_cap is not touched.
void mwifiex_set_ht_params(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* c, const cfg80211_ap_settings* params) {
    mwifiex_adapter_state* adapter = priv->adapter;
    if (!(adapter->fw_cap_info & 0x0800)) return;
    const u8* ht = find_ie(45, params->beacon.tail, params->beacon.tail_len);
    // A missing or short element gives default capabilities. They are nonzero, so put_bss_params
    // still sends the HT TLV, but ap_11n_enabled is not set on this path.
    if (!ht || ht[1] < sizeof c->ht_cap) {
        memset(c->ht_cap, 0, sizeof c->ht_cap);
        put_le16(c->ht_cap, 0x110c);
        c->ht_cap[2] = 3;
        return;
    }
    memcpy(c->ht_cap, ht + 2, sizeof c->ht_cap);
    u8* mcs = c->ht_cap + 3;
    // The MCS set starts after the two capability bytes and the A-MPDU byte, and is 16 bytes long,
    // hence the cap. With two antennas the first two bytes are cleared and the rest stay as the
    // beacon had them.
    memset(mcs, 0, adapter->number_of_antenna < 16 ? adapter->number_of_antenna : 16);
    // Bits 8 and 9 are the RX STBC stream count. Each MCS byte covers the eight rates of one
    // spatial stream, so a count of 1 enables MCS 0 to 7, and 2 or 3 enables MCS 0 to 15. A count
    // of 0 takes the default branch.
    switch (get_le16(c->ht_cap) & 0x0300) {
    case 0x0100:
        mcs[0] = 0xff;
        break;
    case 0x0200:
    case 0x0300:
        mcs[0] = mcs[1] = 0xff;
        break;
    default:
        pr_warn("mwifiex: Unsupported RX-STBC, default to 2x2\n");
        mcs[0] = mcs[1] = 0xff;
        break;
    }
    priv->ap_11n_enabled = true;
}

// The VHT capabilities the beacon's tail announces make the AP an 11ac
// one.
void mwifiex_set_vht_params(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* c, const cfg80211_ap_settings* params) {
    const u8* vht = find_ie(191, params->beacon.tail, params->beacon.tail_len);
    // The flag is set both ways, so a start without a full VHT element turns off what an earlier
    // start had turned on.
    priv->ap_11ac_enabled = vht && vht[1] >= sizeof c->vht_cap;
    if (priv->ap_11ac_enabled) memcpy(c->vht_cap, vht + 2, sizeof c->vht_cap);
}

// The firmware's 11ac settings for the AP's width: 80 MHz and more
// widen it; without 11ac no VHT MCS at all.
int mwifiex_set_vht_width(mwifiex_bss_priv* priv, u32 width, bool ap_11ac_enable) {
    mwifiex_11ac_vht_cfg cfg = {};
    cfg.band_config = 2;  // 5 GHz
    cfg.cap_info = priv->adapter->hw_dot_11ac_dev_cap;
    if (ap_11ac_enable) {
        // A VHT MCS map has two bits per spatial stream, where 2 means MCS 0 to 9 and 3 means the
        // stream is unsupported. 0xfffa thus enables the first two streams, and 0xffff below
        // enables none.
        cfg.mcs_tx_set = cfg.mcs_rx_set = 0xfffa;
        cfg.misc_config = width >= NL80211_CHAN_WIDTH_80 ? 7 : 3;
    } else {
        cfg.mcs_tx_set = cfg.mcs_rx_set = 0xffff;
        cfg.misc_config = 3;
    }
    return mwifiex_send_cmd(priv, FWCMD_11AC_CFG, FWACT_SET, 0, &cfg, true);
}

// Joins the two rate elements into one list. put_bss_params reads it up to the first zero, so the
// field must be zeroed beforehand.
void mwifiex_set_uap_rates(mwifiex_uap_bss_param* c, const cfg80211_ap_settings* params) {
    // The supported rates of the head (after its fixed 36 bytes) and the
    // extended rates of the tail, together no more than the rates field.
    size_t n = 0;
    // The 36 bytes are the 24-byte management header plus timestamp (8), beacon interval (2) and
    // capabilities (2). A head no longer than that has no elements to search.
    if (params->beacon.head_len > 36) {
        const u8* r = find_ie(1, params->beacon.head + 36, params->beacon.head_len - 36);
        if (r) {
            n = r[1] < sizeof c->rates ? r[1] : sizeof c->rates;
            memcpy(c->rates, r + 2, n);
        }
    }
    const u8* x = find_ie(50, params->beacon.tail, params->beacon.tail_len);
    if (x && n < sizeof c->rates) {
        // The extended rates get only the space left over: after 8 basic entries, 4 more are
        // stored at offsets 8 to 11, and anything beyond the end of the field is cut off.
        size_t m = x[1] < sizeof c->rates - n ? x[1] : sizeof c->rates - n;
        memcpy(c->rates + n, x + 2, m);
    }
}

void mwifiex_set_wmm_params(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* c, const cfg80211_ap_settings* params) {
    const u8* wmm = nullptr;
    const u8* t = params->beacon.tail;
    // Several vendor elements can share id 221, so the tail is walked by hand until one matches
    // the WMM OUI and type. An element is looked at only if its two header bytes and its stated
    // length fit in what is left; a truncated one ends the walk.
    for (size_t left = params->beacon.tail_len; t && left >= 2 && t[1] + 2u <= left;) {
        if (t[0] == 221 && t[1] >= 2 + sizeof c->wmm_info - 2 && !memcmp(t + 2, WMM_OUI, 4)) {
            wmm = t;
            break;
        }
        left -= t[1] + 2u;
        t += t[1] + 2;
    }
    if (wmm && wmm[1] >= sizeof c->wmm_info) {
        memcpy(c->wmm_info, wmm + 2, sizeof c->wmm_info);
        priv->wmm_enabled = true;
    } else {
        // With no WMM element in the tail, a bare one is built with WMM off in the driver. Its
        // byte 6 is 0, not 0xff, so put_bss_params still sends it.
        memset(c->wmm_info, 0, sizeof c->wmm_info);
        memcpy(c->wmm_info, WMM_OUI, 4);
        c->wmm_info[4] = 1;  // subtype
        c->wmm_info[5] = 1;  // version
        priv->wmm_enabled = false;
    }
    c->qos_info = 0;
}

// Turns the centre frequency into the channel and band pair that put_bss_params checks: 2412 MHz
// gives channel 1 and band 0, 5180 MHz gives channel 36 and band 1. chandef.chan must be set.
void mwifiex_uap_set_channel(mwifiex_uap_bss_param* c, const cfg80211_chan_def& chandef) {
    c->channel = static_cast<u8>(ieee80211_frequency_to_channel(static_cast<int>(chandef.chan->center_freq)));
    c->band_cfg = chandef.chan->band == NL80211_BAND_5GHZ ? 1 : 0;
}

// Restarts the BSS with a new configuration. The order matters: the old BSS is stopped before its
// settings are replaced, and the start comes only after the configuration was accepted for
// sending. Any failure from the stop onward ends the sequence with -1, so a failed configuration
// is not followed by a start.
int mwifiex_config_start_uap(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* c) {
    // A failure here is only logged; the restart goes on.
    if (mwifiex_del_mgmt_ies(priv)) pr_err("mwifiex: Failed to delete mgmt IEs!\n");
    if (mwifiex_send_cmd(priv, FWCMD_UAP_BSS_STOP, FWACT_SET, 0, nullptr, true)) {
        pr_err("mwifiex: Failed to stop the BSS\n");
        return -1;
    }
    if (mwifiex_send_cmd(priv, FWCMD_UAP_SYS_CONFIG, FWACT_SET, 0, c, false)) {
        pr_err("mwifiex: Failed to set the SSID\n");
        return -1;
    }
    if (mwifiex_send_cmd(priv, FWCMD_UAP_BSS_START, FWACT_SET, 0, nullptr, false)) {
        pr_err("mwifiex: Failed to start the BSS\n");
        return -1;
    }
    // Filter bit 0x0008 follows whether WEP is in use and the other bits are kept, so the MAC
    // control command below carries the whole updated filter.
    if (priv->sec_wep_enabled)
        priv->curr_pkt_filter |= 0x0008;
    else
        priv->curr_pkt_filter &= static_cast<u16>(~0x0008);
    return mwifiex_send_cmd(priv, FWCMD_MAC_CONTROL, FWACT_SET, 0, &priv->curr_pkt_filter, true) ? -1
                                                                                                                : 0;
}

// Fills in the body and size of one AP command. cmd_oid picks what a SYS_CONFIG carries: 0 for the
// BSS parameters, 1 for the custom IE list. The result is -1 for an unknown command or oid, or an
// IE list that is missing, empty or too long.
int mwifiex_uap_prepare_cmd(mwifiex_bss_priv*, u16 cmd_no, u16 cmd_action, u32 cmd_oid, void* data_buf,
                            mwifiex_fw_cmd_header* cmd) {
    u8* b = cmd->params;
    switch (cmd_no) {
    case FWCMD_UAP_SYS_CONFIG:
        put_le16(b, cmd_action);
        if (cmd_oid == 0) {
            u8* end = put_bss_params(b + 2, static_cast<mwifiex_uap_bss_param*>(data_buf));
            // end - b covers the two action bytes as well as the TLVs, so only the command header
            // is added.
            cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + (end - b));
            return 0;
        }
        if (cmd_oid == 1) {
            // The custom IE list {type, length, records}; the caller sized
            // it to the command buffer.
            const u8* list = static_cast<const u8*>(data_buf);
            u16 len = list ? get_le16(list + 2) : 0;
            // The 6 bytes are the action (2) and the TLV header (4). Together with the 8-byte
            // command header they make the 14 added to the size below, so a 100-byte list gives a
            // command of 114 bytes.
            if (!len || FW_CMD_HEADER_LEN + 6u + len > MWIFIEX_SIZE_OF_CMD_BUFFER) return -1;
            put_le16(b + 2, TLV_TYPE_MGMT_IE);
            put_le16(b + 4, len);
            memcpy(b + 6, list + 4, len);
            cmd->size = static_cast<u16>(len + 14);
            return 0;
        }
        return -1;
    case FWCMD_UAP_BSS_START:
    case FWCMD_UAP_BSS_STOP:
        // Start and stop have no body; the size is the command header alone.
        cmd->size = 8;
        return 0;
    case FWCMD_UAP_STA_DEAUTH:
        // data_buf is the station's 6-byte address. Reason 3 follows it, the 802.11 code for a
        // sender that is leaving, and 8 + 6 + 2 gives the size of 16.
        memcpy(b, data_buf, 6);
        put_le16(b + 6, 3);
        cmd->size = 16;
        return 0;
    default:
        pr_err("mwifiex: PREP_CMD: unknown cmd %#x\n", cmd_no);
        return -1;
    }
}

// ---- Stations ----

void mwifiex_uap_init(mwifiex_bss_priv* priv) {
    INIT_LIST_HEAD(&priv->sta_list);
    priv->sta_count = 0;
    spin_lock_init(&priv->sta_list_spinlock);
    priv->gen_idx = priv->beacon_idx = priv->proberesp_idx = priv->assocresp_idx = MWIFIEX_AUTO_IDX_MASK;
    // Each TID starts with its own number as its priority, so entry 5 holds 5.
    for (u8& p : priv->ampdu_user_prio) p = static_cast<u8>(&p - priv->ampdu_user_prio);
}

// A linear search that returns null for an unknown address. The callers here hold
// sta_list_spinlock, since the list must not change during the walk and the entry could be freed
// once the lock is dropped.
mwifiex_sta_entry* mwifiex_get_sta_entry(mwifiex_bss_priv* priv, const u8* mac) {
    mwifiex_sta_entry* n;
    list_for_each_entry(n, &priv->sta_list, list) {
        if (!memcmp(n->mac_addr, mac, 6)) return n;
    }
    return nullptr;
}

// Finds or creates the entry for mac with sta_list_spinlock already held. An address is never
// listed twice. Null means either that the table is full with nothing to evict, or that the
// allocation failed.
mwifiex_sta_entry* mwifiex_add_sta_entry_locked(mwifiex_bss_priv* priv, const u8* mac, bool from_frame) {
    mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, mac);
    if (n) {
        // Heard again: the newest, last to give way.
        list_del(&n->list);
        list_add_tail(&n->list, &priv->sta_list);
        // The mark is only ever cleared here. An associated station that is then heard through a
        // frame keeps from_frame false and so cannot be evicted.
        if (!from_frame) n->from_frame = false;
        return n;
    }
    if (priv->sta_count >= MWIFIEX_MAX_STA_ENTRIES) {
        mwifiex_sta_entry* old = nullptr;
        // Entries move to the tail whenever they are heard, so the first match is the one silent
        // longest. Only entries learned from frames and with no TDLS link under way may be
        // dropped; if there are none, the new station is turned away.
        list_for_each_entry(n, &priv->sta_list, list) {
            if (n->from_frame && n->tdls_status == TDLS_LINK_IDLE) {
                old = n;
                break;
            }
        }
        if (!old) return nullptr;
        list_del(&old->list);
        kfree(old);
        priv->sta_count--;
    }
    // The caller holds a spinlock with interrupts off, so the allocation must not sleep.
    n = static_cast<mwifiex_sta_entry*>(kzalloc(sizeof *n, GFP_ATOMIC));
    if (!n) return nullptr;
    memcpy(n->mac_addr, mac, 6);
    n->from_frame = from_frame;
    // Nothing received yet: a window opened now starts where the peer says.
    for (u16& s : n->rx_seq) s = 0xffff;
    list_add_tail(&n->list, &priv->sta_list);
    priv->sta_count++;
    return n;
}

// Takes the lock and adds the station as a real one, not one learned from a frame, which protects
// it from eviction. The list still owns the entry, and the delete functions free it.
mwifiex_sta_entry* mwifiex_add_sta_entry(mwifiex_bss_priv* priv, const u8* mac) {
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* n = mwifiex_add_sta_entry_locked(priv, mac, false);
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    return n;
}

// An HT capability element among a peer's elements makes it an 802.11n
// peer; bit 11 of its capabilities says it takes A-MSDUs of 7935 bytes.
void mwifiex_set_sta_ht_cap(mwifiex_bss_priv*, const u8* ies, int ies_len, mwifiex_sta_entry* node) {
    const u8* ht = ies ? cfg80211_find_ie(45, ies, ies_len) : nullptr;
    node->is_11n_enabled = ht && ht[1] >= 2;
    // A peer without the bit can take A-MSDUs of 3839 bytes, which gives 4096; a peer without HT
    // gets 0.
    node->max_amsdu = node->is_11n_enabled ? (get_le16(ht + 2) & (1u << 11) ? 8192 : 4096) : 0;
}

// For an AP the peer's transmit lists are removed first, before the station lock is taken. An
// unknown address leaves the list and the count unchanged.
void mwifiex_del_sta_entry(mwifiex_bss_priv* priv, const u8* mac) {
    if (priv->bss_role == MWIFIEX_BSS_ROLE_UAP) mwifiex_wmm_del_peer_ra_list(priv, mac);
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    if (mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, mac)) {
        list_del(&n->list);
        kfree(n);
        priv->sta_count--;
    }
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
}

// Empties the list and zeroes the count under a single hold of the lock, so no one holding it sees
// the two disagree. Only the entries are freed here, not the peers' queues or block-ack
// agreements.
void mwifiex_del_all_sta_list(mwifiex_bss_priv* priv) {
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    while (!list_empty(&priv->sta_list)) {
        mwifiex_sta_entry* n = list_first_entry(&priv->sta_list, mwifiex_sta_entry, list);
        list_del(&n->list);
        kfree(n);
    }
    priv->sta_count = 0;
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
}

namespace {


// A station associated: its request's elements (after the fixed fields,
// and after the current AP's address for a reassociation) go to the
// wireless core with the new station. The TLV must hold its fixed fields
// and lie inside the event.
int uap_sta_assoc(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const u8* e = adapter->event_body;
    u32 have = adapter->event_skb ? adapter->event_skb->len : 0;  // the body after the cause
    if (have > MAX_EVENT_SIZE) have = MAX_EVENT_SIZE;
    // The body starts with two bytes before the 6-byte station address, so fewer than 8 bytes
    // cannot name a station.
    if (have < 8) {
        pr_err("mwifiex: station association event of %u bytes\n", have);
        return -1;
    }
    const u8* mac = e + 2;
    station_info sinfo = {};
    if (have >= 12 && get_le16(e + 8) == TLV_TYPE_MGMT_FRAME) {
        u16 tlv_len = get_le16(e + 10);
        const u8* fc = e + 12;
        u32 room = have - 12;
        // The mask drops the protocol version bits and keeps the frame type and subtype: 0x00 is
        // an association request, 0x20 a reassociation request.
        u8 sub = fc[0] & 0xfc;
        // Frame control, capabilities and listen interval make 6 bytes; a reassociation adds the
        // 6-byte AP address. A reassociation TLV of 60 bytes thus leaves 48 bytes of elements,
        // starting at e + 24. A bad length is logged, and the station is still added, just without
        // elements.
        u32 fixed = sub == 0x20 ? 12 : sub == 0x00 ? 6 : 0;
        if (fixed && (tlv_len < fixed || tlv_len > room))
            pr_err("mwifiex: association request TLV of %u bytes (fixed fields %u, event room %u)\n", tlv_len, fixed,
                   room);
        else if (fixed) {
            // This points into the event body and copies nothing, so sinfo must not be used after
            // the event is done with.
            sinfo.assoc_req_ies = fc + fixed;
            sinfo.assoc_req_ies_len = tlv_len - fixed;
        }
    }
    // A station the table has no room for is neither kept nor announced;
    // a flood of them is reported a few times, not once each.
    mwifiex_sta_entry* n = mwifiex_add_sta_entry(priv, mac);
    if (!n) {
        static constinit rate_limit_state rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs)) pr_warn("mwifiex: could not create station entry!\n");
        return -1;
    }
    // The station lock has been released by now, so a GFP_KERNEL allocation, which may sleep, is
    // allowed.
    if (priv->netdev) cfg80211_new_sta(priv->netdev, mac, &sinfo, GFP_KERNEL);
    if (priv->ap_11n_enabled) {
        mwifiex_set_sta_ht_cap(priv, sinfo.assoc_req_ies, static_cast<int>(sinfo.assoc_req_ies_len), n);
        // An 11n station takes the AP's priority for each TID; any other station gets 0xff in all
        // of them.
        for (int i = 0; i < MWIFIEX_MAX_TID; i++)
            n->ampdu_sta[i] = n->is_11n_enabled ? priv->ampdu_user_prio[i] : 0xff;
        // A station that associates again gets its existing entry back, so sequence numbers from
        // its previous association have to be wiped here.
        for (u16& s : n->rx_seq) s = 0xffff;
    }
    return 0;
}

}  // namespace

// Copies the flag out under the lock, so no entry pointer outlives it. An unknown station counts
// as not 11n.
bool mwifiex_sta_11n(mwifiex_bss_priv* priv, const u8* mac) {
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    const mwifiex_sta_entry* n = mwifiex_get_sta_entry(priv, mac);
    const bool ht = n && n->is_11n_enabled;
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    return ht;
}

// The same address is the transmitter for the receive reorder tables and the receiver for the
// transmit streams, so both directions end here.
void mwifiex_end_peer_agreements(mwifiex_bss_priv* priv, const u8* mac) {
    mwifiex_11n_del_rx_reorder_tbl_by_ta(priv, mac);
    mwifiex_del_tx_ba_stream_tbl_by_ra(priv, mac);
}

// A station gone: its block-ack agreements both ways (an 11n station of an
// 11n AP), its transmit queues with what they hold, and its entry.
void mwifiex_uap_del_sta_data(mwifiex_bss_priv* priv, const u8* mac) {
    // The 11n check reads the station's entry, so it must come before mwifiex_del_sta_entry;
    // afterwards it would be false and the agreements would stay behind.
    if (priv->ap_11n_enabled && mwifiex_sta_11n(priv, mac)) mwifiex_end_peer_agreements(priv, mac);
    mwifiex_wmm_del_peer_ra_list(priv, mac);
    mwifiex_del_sta_entry(priv, mac);
}

int mwifiex_process_uap_event(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const u8* e = adapter->event_body;
    net_device* dev = priv->netdev;
    switch (adapter->event_cause) {
    case EVENT_UAP_STA_ASSOC:
        return uap_sta_assoc(priv);
    case EVENT_UAP_STA_DEAUTH:
        // The address is read from the event body at offset 2, as in the association event. The
        // wireless core is told first, then the driver's own state is dropped.
        if (dev) cfg80211_del_sta(dev, e + 2, GFP_KERNEL);
        mwifiex_uap_del_sta_data(priv, e + 2);
        return 0;
    case EVENT_UAP_BSS_START:
        // The network device takes over the address the firmware reports for the started BSS.
        if (dev) memcpy(dev->dev_addr, e + 2, 6);
        mwifiex_hist_data_reset(priv);
        return 0;
    case EVENT_AMSDU_AGGR_CTRL:
        if (priv->media_connected) {
            const u16 size = get_le16(e);
            // The report can only lower the transmit buffer size: 4096 against a current 2048
            // leaves 2048.
            adapter->tx_buf_size = size < adapter->curr_tx_buf_size ? size : adapter->curr_tx_buf_size;
        }
        return 0;
    case EVENT_UAP_BSS_ACTIVE:
        priv->media_connected = true;
        if (dev) {
            if (!netif_carrier_ok(dev)) netif_carrier_on(dev);
            mwifiex_wake_up_net_dev_queue(dev, priv->adapter);
        }
        return 0;
    case EVENT_UAP_BSS_IDLE:
        // The reverse of the active event. The link is marked down and the queues stopped before
        // the cleanup, so the network stack does not hand over new frames while pending ones and
        // the station entries are cleared.
        priv->media_connected = false;
        if (dev) {
            if (netif_carrier_ok(dev)) netif_carrier_off(dev);
            mwifiex_stop_net_dev_queue(dev, priv->adapter);
        }
        mwifiex_clean_txrx(priv);
        mwifiex_del_all_sta_list(priv);
        return 0;
    case EVENT_PS_AWAKE:
        adapter->tx_lock_flag = false;
        adapter->ps_state = PS_STATE_AWAKE;
        adapter->wakeup_dev_req = adapter->wakeup_tries = false;
        return 0;
    case EVENT_PS_SLEEP:
        adapter->ps_state = PS_STATE_PRE_SLEEP;
        return 0;
    case EVENT_ADDBA:
    case EVENT_DELBA:
    case EVENT_BA_STREAM_TIEMOUT:
        // Block-ack events that arrive while the BSS is not active are dropped and reported as
        // handled.
        return priv->media_connected ? mwifiex_11n_event(priv, adapter->event_cause) : 0;
    case EVENT_TX_STATUS_REPORT:
        mwifiex_parse_tx_status_event(priv);
        return 0;
    case EVENT_CHANNEL_REPORT_RDY:
        return mwifiex_11h_handle_chanrpt_ready(priv);
    case EVENT_RADAR_DETECTED:
        return mwifiex_11h_handle_radar_detected(priv);
    default:
        // An event with no case here is not an error.
        return 0;
    }
}
