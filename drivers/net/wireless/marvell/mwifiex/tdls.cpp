// Direct links with peers of the joined network: the supplicant runs the
// set-up handshake; the driver builds the frames it asks for (sent as data
// through the access point), keeps what the peer's set-up frames say of
// it, and drives the firmware's link operations.
#include "main.h"

#include <net/sock.h>
#include <ulvek/jiffies.h>
#include <ulvek/moduleparam.h>
#include <ulvek/slab.h>
#include <ulvek/workqueue.h>

namespace {

constexpr u16 ETH_P_TDLS = 0x890D;
constexpr u8 TDLS_PAYLOAD = 2, TDLS_CATEGORY = 12;
enum : u8 { SETUP_REQUEST = 0, SETUP_RESPONSE = 1, SETUP_CONFIRM = 2, TEARDOWN = 3, DISCOVERY_REQUEST = 10,
            DISCOVERY_RESPONSE = 14 };
enum : u8 { EID_RATES = 1, EID_HT_CAP = 45, EID_QOS_CAP = 46, EID_EXT_RATES = 50, EID_HT_OPER = 61,
            EID_BSS_COEX_2040 = 72, EID_LINK_ID = 101, EID_EXT_CAP = 127, EID_VHT_CAP = 191, EID_VHT_OPER = 192,
            EID_AID = 197, EID_VENDOR = 221 };
// Room for the fixed fields and our own elements beside the caller's.
constexpr size_t TDLS_FRAME_ROOM = 256;

// Writes only the two header bytes and returns where the body begins. The caller fills the body
// and moves its own pointer past it, so len has to match what it then writes.
u8* put_ie(u8* p, u8 id, u8 len) {
    p[0] = id;
    p[1] = len;
    return p + 2;
}

// The rates of the joined network, the first 8 as supported rates and
// the rest as extended ones.
u8* put_rates(mwifiex_bss_priv* priv, u8* p) {
    // The table ends at its first zero rate, or at MWIFIEX_SUPPORTED_RATES when it is full. The
    // bound in the loop matters because a full table has no zero to stop on.
    const u8* r = priv->curr_bss_params.supported_rates;
    u8 n = 0;
    while (n < MWIFIEX_SUPPORTED_RATES && r[n]) n++;
    // With 12 rates, 8 go into the first element (10 bytes with its header) and 4 into the second
    // (6 bytes), so p moves on by 16. With none, an empty rates element still goes out and no
    // extended one.
    u8 first = n < 8 ? n : 8;
    memcpy(put_ie(p, EID_RATES, first), r, first);
    p += 2 + first;
    if (n > 8) {
        memcpy(put_ie(p, EID_EXT_RATES, static_cast<u8>(n - 8)), r + 8, n - 8);
        p += 2 + n - 8;
    }
    return p;
}

// The elements every set-up frame and the discovery response carry: the
// rates, our HT capabilities for the joined network's band, on 11ac
// hardware our VHT capabilities and our association ID, the extended
// capabilities and QoS; the set-up frames also WMM information.
u8* put_setup_ies(mwifiex_bss_priv* priv, u8* p, bool wmm_info = true) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const u8 bands = static_cast<u8>(priv->curr_bss_params.bss_band);
    const bool vht = adapter->is_hw_11ac_capable;
    p = put_rates(priv, p);
    u8* ht = put_ie(p, EID_HT_CAP, 26);
    memset(ht, 0, 26);
    // p moves past the element only when the fill succeeds. On failure p still points at the
    // header just written, and the next element overwrites it, which leaves HT capabilities out of
    // the frame.
    if (!mwifiex_fill_cap_info(priv, mwifiex_band_to_radio_type(bands), ht)) p = ht + 26;
    if (vht) {
        u8* v = put_ie(p, EID_VHT_CAP, 12);
        memset(v, 0, 12);
        // Negotiated against our own maps: the result is ours.
        put_le16(v + 4, static_cast<u16>(adapter->usr_dot_11ac_mcs_support));
        // The low half of usr_dot_11ac_mcs_support is the receive map at offset 4, the high half
        // the transmit map at offset 8. Both must be in place before the fill call below, which
        // negotiates against them.
        put_le16(v + 8, static_cast<u16>(adapter->usr_dot_11ac_mcs_support >> 16));
        mwifiex_fill_vht_cap_tlv(priv, v, bands);
        u8* aid = put_ie(v + 12, EID_AID, 2);
        // An association response body has the capability at 0, the status at 2 and the
        // association ID at 4. Fewer than 6 stored bytes hold no ID, and 0 is sent instead.
        put_le16(aid, priv->assoc_rsp_size >= 6 ? get_le16(priv->assoc_rsp_buf + 4) : 0);
        p = aid + 2;
    }
    u8* e = put_ie(p, EID_EXT_CAP, 8);
    memset(e, 0, 8);
    // Capability bits count from the first byte, so 0x20 in byte 4 is bit 4 * 8 + 5 = 37.
    e[4] = 0x20;  // TDLS supported
    if (vht) e[7] = 0x80;
    p = e + 8;
    *put_ie(p, EID_QOS_CAP, 1) = 0x0F;
    p += 3;
    // Only the discovery response passes false. The set-up request and response rely on the
    // default and go on to the WMM element.
    if (!wmm_info) return p;
    static constexpr u8 wmm_info_ie[7] = {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
    memcpy(put_ie(p, EID_VENDOR, 7), wmm_info_ie, 7);
    return p + 9;
}

// The peer's entry under the station list's lock, or a warning.
mwifiex_sta_entry* tdls_peer_locked(mwifiex_bss_priv* priv, const u8* peer) {
    mwifiex_sta_entry* sta = mwifiex_get_sta_entry(priv, peer);
    if (!sta) pr_warn("mwifiex: TDLS peer station not found in list\n");
    return sta;
}

// The confirm's HT Operation: the joined network's primary channel, its
// channel width where we and it may use 40 MHz, and with VHT the
// secondary channel of ours. Kept as the link's operation for the peer.
u8* put_ht_oper(mwifiex_bss_priv* priv, u8* p, const u8* peer, bool vht) {
    const bss_descriptor& bss = priv->curr_bss_params;
    const u8 radio = mwifiex_band_to_radio_type(static_cast<u8>(bss.bss_band));
    const ieee80211_supported_band* sb = priv->adapter->wiphy->bands[radio ? NL80211_BAND_5GHZ : NL80211_BAND_2GHZ];
    u8* o = put_ie(p, EID_HT_OPER, 22);
    memset(o, 0, 22);
    o[0] = static_cast<u8>(bss.channel);
    // Byte 1 holds the secondary channel offset in its low two bits and the 40 MHz permission in
    // 0x04. It is copied from the beacon only if our band supports 40 MHz and the network permits
    // it; otherwise it stays 0, a 20 MHz link.
    if (sb && (sb->ht_cap.cap & 0x0002) && bss.bcn_ht_oper && (bss.bcn_ht_oper[1] & 0x04)) o[1] = bss.bcn_ht_oper[1];
    // On 11ac hardware this replaces whatever the beacon gave: the offset comes from the channel
    // number, and 40 MHz is permitted regardless of the test above.
    if (vht) o[1] = static_cast<u8>(mwifiex_get_sec_chan_offset(static_cast<int>(bss.channel)) | 0x04);
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* sta = tdls_peer_locked(priv, peer);
    if (sta) memcpy(sta->tdls_ht_oper, o, 22);
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    // The lock is gone by now, so sta is only compared with null here and must not be followed.
    // Null tells mwifiex_send_tdls_data_frame to give the frame up.
    return sta ? o + 22 : nullptr;
}

// The confirm's VHT Operation: the narrowest of the width sets we, the
// peer and (when the link may follow it) the access point support, and
// for each stream count the lower of our and the peer's MCS maps. Left
// out when the peer wants the access point's width and the network does
// not run 11ac. Null (with the warning) when the peer has no entry.
u8* put_vht_oper(mwifiex_bss_priv* priv, u8* p, const u8* peer) {
    mwifiex_adapter_state* adapter = priv->adapter;
    const bss_descriptor& bss = priv->curr_bss_params;
    const bool in_11ac = mwifiex_is_bss_in_11ac_mode(priv);
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* sta = tdls_peer_locked(priv, peer);
    if (!sta) {
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        return nullptr;
    }
    // The stored element starts with its ID and length, so byte 7 of the body is at index 9. A
    // body shorter than 8 bytes has no such byte and counts as a peer that does not follow the
    // access point.
    const bool peer_follows_ap = sta->tdls_ext_cap[1] >= 8 && (sta->tdls_ext_cap[2 + 7] & 0x80);
    // Returning p unchanged leaves the element out without an error, unlike the null above. The
    // peer's stored tdls_vht_oper is not touched in this case.
    if (!in_11ac && peer_follows_ap) {
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        return p;
    }
    const bool five = bss.bss_band & (BAND_A | BAND_AN | BAND_AAC);
    const u32 own_cap = five ? adapter->usr_dot_11ac_dev_cap_a : adapter->usr_dot_11ac_dev_cap_bg;
    // Bits 2 and 3 of the VHT capabilities give the width set, and the tests below only ever lower
    // it. Our 2 against a peer's 1 gives 1; an access point's 0 would then bring it to 0, and no
    // centre frequency is written.
    u32 width = (own_cap >> 2) & 3;
    const u32 peer_width = (get_le32(sta->tdls_vht_cap) >> 2) & 3;
    if (peer_width < width) width = peer_width;
    if (in_11ac && peer_follows_ap) {
        const u32 ap_width = (get_le32(bss.bcn_vht_cap) >> 2) & 3;
        if (ap_width < width) width = ap_width;
    }
    u8* o = put_ie(p, EID_VHT_OPER, 5);
    memset(o, 0, 5);
    o[0] = static_cast<u8>(width);  // width sets 1-3 are 80, 160 and 80+80 MHz; 0 uses HT
    if (width)
        o[1] = mwifiex_get_center_freq_index(priv, BAND_AAC, bss.channel, static_cast<u8>(width == 3 ? 1 : width));
    const u16 own_mcs = static_cast<u16>(adapter->usr_dot_11ac_mcs_support);
    const u16 peer_mcs = get_le16(sta->tdls_vht_cap + 4);
    u16 basic = 0;
    // Each stream count has two bits, where 3 means unsupported and so wins over any lower value.
    // Our 0xfffe (2, then 3) with the peer's 0xfff9 (1, then 2) gives 1 and 3, so the result is
    // 0xfffd, equal to neither map.
    for (int i = 0; i < 8; i++) {
        const u16 a = (own_mcs >> 2 * i) & 3, b = (peer_mcs >> 2 * i) & 3;
        const u16 m = a == 3 || b == 3 ? 3 : a < b ? a : b;
        basic = static_cast<u16>(basic | m << 2 * i);
    }
    // The map follows the width byte and two centre frequency bytes, hence offset 3. The second
    // centre byte keeps the zero from the memset.
    put_le16(o + 3, basic);
    memcpy(sta->tdls_vht_oper, o, 5);
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    return o + 5;
}

// The body is the BSSID, the initiator's address and the responder's, in that order.
// peer_initiated says who began the exchange, not who sends this frame: a set-up response is ours
// but answers the peer's request.
u8* put_link_id(mwifiex_bss_priv* priv, u8* p, const u8* peer, bool peer_initiated) {
    u8* l = put_ie(p, EID_LINK_ID, 18);
    memcpy(l, priv->curr_bss_params.mac_address, 6);
    memcpy(l + 6, peer_initiated ? peer : priv->curr_addr, 6);
    memcpy(l + 12, peer_initiated ? priv->curr_addr : peer, 6);
    return l + 18;
}

// An element body into a field of the peer's entry, zero beyond it;
// true when the body did not fit.
template <size_t N>
bool take_body(u8 (&field)[N], const u8* v, u8 n) {
    // Clearing first matters because the field may hold an element from an earlier frame, and a
    // shorter one would otherwise leave its old tail behind.
    memset(field, 0, N);
    memcpy(field, v, n < N ? n : N);
    return n > N;
}

// The operations user space calls share this gate: a station interface, joined to a network, with
// bit 0x4000 in the firmware's capabilities. The discovery work item tests it again when it runs.
bool connected_station(mwifiex_bss_priv* priv) {
    return priv->bss_type == MWIFIEX_BSS_TYPE_STA && priv->media_connected &&
           (priv->adapter->fw_cap_info & 0x4000);
}

}  // namespace

// Builds the whole frame in place: Ethernet header, fixed fields, our elements, the caller's, then
// the link identifier. A result of 0 means that the frame was handed to the transmit path, not
// that it reached the peer.
int mwifiex_send_tdls_data_frame(mwifiex_bss_priv* priv, const u8* peer, u8 action_code, u8 dialog_token,
                                 u16 status_code, const u8* extra_ies, size_t extra_ies_len) {
    if (!priv->netdev) return -EINVAL;
    // The discovery response is missing here because it is not a data frame;
    // mwifiex_send_tdls_action_frame builds that one.
    if (action_code != SETUP_REQUEST && action_code != SETUP_RESPONSE && action_code != SETUP_CONFIRM &&
        action_code != TEARDOWN && action_code != DISCOVERY_REQUEST)
        return -EINVAL;
    // Keeps the frame within an Ethernet frame: with 1514 and 14 for the two lengths, the caller
    // may add up to 1244 bytes. Checking before the allocation also keeps the size sum below from
    // overflowing.
    if (extra_ies_len > ETH_FRAME_LEN - ETH_HLEN - TDLS_FRAME_ROOM) return -EINVAL;
    skbuff* skb = alloc_skb(MWIFIEX_MIN_DATA_HEADER_LEN + ETH_HLEN + TDLS_FRAME_ROOM + extra_ies_len, GFP_KERNEL);
    if (!skb) return -ENOMEM;
    // Leaves headroom for the header the transmit path puts in front. It has to come before f is
    // taken, because it moves skb->data.
    skb_reserve(skb, MWIFIEX_MIN_DATA_HEADER_LEN);
    u8* f = skb->data;
    memcpy(f, peer, 6);
    memcpy(f + 6, priv->curr_addr, 6);
    f[12] = ETH_P_TDLS >> 8;
    f[13] = ETH_P_TDLS & 0xff;
    f[14] = TDLS_PAYLOAD;
    f[15] = TDLS_CATEGORY;
    f[16] = action_code;
    u8* p = f + 17;
    switch (action_code) {
    case SETUP_REQUEST:
        *p++ = dialog_token;
        put_le16(p, priv->curr_bss_params.cap_info_bitmap);
        p = put_setup_ies(priv, p + 2);
        break;
    // The response puts the status first, where the request starts with the token: status at 0,
    // token at 2, capability at 3 and the elements from 5.
    case SETUP_RESPONSE:
        put_le16(p, status_code);
        p[2] = dialog_token;
        put_le16(p + 3, priv->curr_bss_params.cap_info_bitmap);
        p = put_setup_ies(priv, p + 5);
        break;
    case SETUP_CONFIRM: {
        put_le16(p, status_code);
        p[2] = dialog_token;
        static constexpr u8 wmm_param[24] = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00,
                                             0x03, 0xA4, 0x00, 0x00, 0x27, 0xA4, 0x00, 0x00,
                                             0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00};
        memcpy(put_ie(p + 3, EID_VENDOR, 24), wmm_param, 24);
        // Three bytes of status and token, then the vendor element of 2 header and 24 body bytes.
        p += 3 + 26;
        const bool vht = priv->adapter->is_hw_11ac_capable;
        if (vht) p = put_vht_oper(priv, p, peer);
        // Either builder returns null when the peer has no station entry, so this test keeps the
        // second from writing through a null pointer. The buffer is still ours at that point and
        // is freed before returning.
        if (p) p = put_ht_oper(priv, p, peer, vht);
        if (!p) {
            kfree_skb(skb);
            return -1;
        }
        break;
    }
    case TEARDOWN:
        put_le16(p, status_code);  // the reason
        p += 2;
        break;
    default:
        *p++ = dialog_token;
        break;
    }
    // extra_ies may be null when the length is 0, as when tdls_discover_work sends its request, so
    // the copy is skipped rather than given a null source.
    if (extra_ies_len) memcpy(p, extra_ies, extra_ies_len);
    p += extra_ies_len;
    p = put_link_id(priv, p, peer, action_code == SETUP_RESPONSE);
    // The bytes were written straight into the buffer while the skb still counted as empty. This
    // records the length in one step, and it has to follow the last element.
    skb_put(skb, static_cast<unsigned>(p - f));
    // In WMM, user priority 2 is background and 5 is video. The set-up request and response
    // therefore queue behind ordinary traffic, while confirm, teardown and discovery go ahead of
    // it.
    skb->tx_priority = action_code == SETUP_REQUEST || action_code == SETUP_RESPONSE ? 2 : 5;
    skb->dev = priv->netdev;
    // The skb belongs to the transmit path from here on and must not be touched again.
    mwifiex_hard_start_xmit(skb, priv->netdev);
    return 0;
}

// The discovery response: a public action frame straight to the peer
// (through the firmware's management path, marked as the direct link's):
// token, capability, our set-up elements, the user's, the link
// identifier with the peer as initiator.
int mwifiex_send_tdls_action_frame(mwifiex_bss_priv* priv, const u8* peer, u8 dialog_token, const u8* extra_ies,
                                   size_t extra_ies_len) {
    if (extra_ies_len > ETH_FRAME_LEN - TDLS_FRAME_ROOM) return -EINVAL;
    u8* f = static_cast<u8*>(kzalloc(24 + TDLS_FRAME_ROOM + extra_ies_len, GFP_KERNEL));
    if (!f) return -ENOMEM;
    // 0x00d0 marks a management frame of subtype action. The duration and sequence fields of the
    // 24-byte header keep the zeros from kzalloc.
    put_le16(f, 0x00d0);
    memcpy(f + 4, peer, 6);
    memcpy(f + 10, priv->curr_addr, 6);
    memcpy(f + 16, priv->curr_bss_params.mac_address, 6);
    u8* p = f + 24;
    *p++ = 4;   // public action
    *p++ = 14;  // TDLS discovery response
    *p++ = dialog_token;
    put_le16(p, priv->curr_bss_params.cap_info_bitmap);
    p = put_setup_ies(priv, p + 2, false);
    if (extra_ies_len) memcpy(p, extra_ies, extra_ies_len);
    p = put_link_id(priv, p + extra_ies_len, peer, true);
    skbuff* skb = mwifiex_mgmt_frame_skb(f, static_cast<size_t>(p - f));
    // f is released before the result is tested, so the success and failure paths both free it
    // exactly once.
    kfree(f);
    if (!skb) return -ENOMEM;
    skb->ctl_buf[MWIFIEX_CB_FLAGS] |= MWIFIEX_BUF_FLAG_TDLS_PKT;
    skb->tx_priority = 5;
    mwifiex_queue_tx_pkt(priv, skb);
    return 0;
}

// A set-up frame from a peer (an Ethernet frame of EtherType 0x890D):
// its capability and rates are kept for the link's configuration. Every
// element is taken only as far as it and its field reach.
void mwifiex_process_tdls_action_frame(mwifiex_bss_priv* priv, const u8* buf, int len) {
    // The action code is at byte 16, so 17 bytes are the least that can be told apart.
    if (len < 17 || buf[14] != TDLS_PAYLOAD || buf[15] != TDLS_CATEGORY) return;
    int cap_at, ies_at;
    // The fixed fields begin at byte 17. A request has its token at 17 and capability at 18; a
    // response has status at 17, token at 19 and capability at 20; a confirm has status and token
    // but no capability, so its elements start at 20.
    switch (buf[16]) {
    case SETUP_REQUEST: cap_at = 18, ies_at = 20; break;
    case SETUP_RESPONSE: cap_at = 20, ies_at = 22; break;
    case SETUP_CONFIRM: cap_at = -1, ies_at = 20; break;
    default: return;
    }
    // Covers the capability too: where there is one, its two bytes end just where the elements
    // begin.
    if (len < ies_at) return;
    // Only a station of a network has direct-link peers.
    if (priv->bss_type != MWIFIEX_BSS_TYPE_STA || !priv->media_connected) return;
    unsigned long flags;
    // Held for the whole parse, so that code taking the same lock does not see the entry with half
    // of its elements replaced.
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* sta = mwifiex_add_sta_entry_locked(priv, buf + 6, true);
    if (!sta) {
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        if (net_ratelimit())
            pr_warn("mwifiex: TDLS frame of %pM dropped: %d peers with links in use\n", buf + 6,
                    MWIFIEX_MAX_STA_ENTRIES);
        return;
    }
    // A confirm leaves the capability kept from the peer's earlier request in place.
    if (cap_at >= 0) sta->tdls_capability = get_le16(buf + cap_at);
    const bool vht = priv->adapter->is_hw_11ac_capable;
    bool cut = false;
    int p = ies_at;
    // An element is read only when its header and its whole body lie inside the frame. With len
    // 30, an element at 28 that claims 5 bytes would end at 35, so the loop stops with p at 28,
    // and p < len then triggers the warning below.
    for (; p + 2 <= len && p + 2 + buf[p + 1] <= len; p += 2 + buf[p + 1]) {
        const u8* v = buf + p + 2;
        u8 n = buf[p + 1];
        switch (buf[p]) {
        case EID_RATES:
            // The supported rates start the list afresh and extended rates append to it: 8 and
            // then 4 give 12. Without the reset, a repeated set-up frame would add its rates to
            // the old ones. Extended rates that came ahead of this element are dropped.
            sta->tdls_rates_len = 0;
            [[fallthrough]];
        case EID_EXT_RATES: {
            u8 room = static_cast<u8>(sizeof sta->tdls_rates - sta->tdls_rates_len);
            u8 take = n < room ? n : room;
            if (take < n) cut = true;
            memcpy(sta->tdls_rates + sta->tdls_rates_len, v, take);
            sta->tdls_rates_len = static_cast<u8>(sta->tdls_rates_len + take);
            break;
        }
        case EID_HT_CAP:
            cut |= take_body(sta->tdls_ht_cap, v, n);
            sta->is_11n_enabled = true;
            break;
        case EID_HT_OPER:
            cut |= take_body(sta->tdls_ht_oper, v, n);
            break;
        case EID_BSS_COEX_2040:
            // An empty body has no byte to read, so the earlier value stays.
            if (n) sta->tdls_coex_2040 = v[0];
            break;
        case EID_QOS_CAP:
            if (n) sta->tdls_qos_info = v[0];
            break;
        case EID_EXT_CAP: {
            // The element whole, its length cut to what is kept.
            const u8 keep = n < sizeof sta->tdls_ext_cap - 2 ? n : sizeof sta->tdls_ext_cap - 2;
            // Two bytes of the field are set aside for the ID and length, and put_vht_oper indexes
            // the body from 2 for that reason. An element shortened here does not set cut, so it
            // causes no warning.
            memset(sta->tdls_ext_cap, 0, sizeof sta->tdls_ext_cap);
            sta->tdls_ext_cap[0] = EID_EXT_CAP;
            sta->tdls_ext_cap[1] = keep;
            memcpy(sta->tdls_ext_cap + 2, v, keep);
            break;
        }
        case EID_VHT_OPER:
            // VHT elements and the association ID count only on 11ac hardware. Elsewhere they are
            // passed over, and is_11ac_enabled is not set from this frame.
            if (vht) cut |= take_body(sta->tdls_vht_oper, v, n);
            break;
        case EID_VHT_CAP:
            if (vht) {
                cut |= take_body(sta->tdls_vht_cap, v, n);
                sta->is_11ac_enabled = true;
            }
            break;
        case EID_AID:
            if (vht && n >= 2) sta->tdls_aid = get_le16(v);
            break;
        default:
            break;
        }
    }
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    if (cut || p < len)
        pr_warn("mwifiex: TDLS frame of %pM: elements past their fields or the frame cut (%d of %d bytes read)\n",
                buf + 6, p, len);
}

// Fills the command body: action, reason and peer address, 10 bytes that each operation has, with
// the capability and the TLVs following for a configuration only. On an error the size is left
// unset.
int mwifiex_cmd_tdls_oper(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, const mwifiex_tdls_oper_req* oper) {
    u8* b = cmd->params;
    u16 action;
    switch (oper->tdls_action) {
    // The firmware's numbers differ from the driver's, and mwifiex_ret_tdls_oper gets the same
    // ones back. Enabling a link has no number here: mwifiex_tdls_oper does that without a
    // command.
    case MWIFIEX_TDLS_CREATE_LINK: action = 1; break;
    case MWIFIEX_TDLS_CONFIG_LINK: action = 2; break;
    case MWIFIEX_TDLS_DISABLE_LINK: action = 0; break;
    default:
        pr_err("mwifiex: Unknown TDLS operation\n");
        return -ENOTSUPP;
    }
    put_le16(b, action);
    put_le16(b + 2, 0);
    memcpy(b + 4, oper->peer_mac, 6);
    u8* p = b + 10;
    if (action == 2) {
        // Set only while mwifiex_cfg80211_change_station runs, so a configuration asked for by any
        // other path ends here with -ENODATA.
        station_parameters* params = priv->sta_params;
        if (!params) {
            pr_err("mwifiex: TDLS config params not available for %pM\n", oper->peer_mac);
            return -ENODATA;
        }
        put_le16(p, params->capability);
        p += 2;
        // Captures p by reference, so each call moves the write position on. The length it stores
        // counts the body alone, without the 4 bytes of type and length.
        auto tlv = [&p](u16 type, const u8* v, u16 n) {
            put_le16(p, type);
            put_le16(p + 2, n);
            memcpy(p + 4, v, n);
            p += 4 + n;
        };
        // The peer's U-APSD queues and maximum service period.
        const u8 qos = static_cast<u8>(params->uapsd_queues | params->max_sp << 5);
        tlv(0x002e, &qos, 1);
        // Types up to 0x00c5 are the element IDs themselves, 0x002d being 45, HT capabilities.
        // Each optional one is left out when user space gave no value for it.
        if (params->ht_capa) tlv(0x002d, params->ht_capa, 26);
        if (params->supported_rates && params->supported_rates_len) {
            // The caps on this copy and the next bound the command. With every TLV present and
            // both at their limits, the body is 123 bytes.
            u8 n = params->supported_rates_len < 32 ? params->supported_rates_len : 32;
            tlv(0x0001, params->supported_rates, n);
        }
        if (params->ext_capab && params->ext_capab_len) {
            u8 n = params->ext_capab_len < 8 ? params->ext_capab_len : 8;
            tlv(0x007f, params->ext_capab, n);
        }
        if (params->vht_capa) tlv(0x00bf, params->vht_capa, 12);
        if (params->aid) {
            u8 aid[2];
            put_le16(aid, params->aid);
            tlv(0x00c5, aid, 2);
        }
        u8 idle[2];
        put_le16(idle, 60);
        tlv(0x01c2, idle, 2);
    }
    // p - b counts everything written, 10 bytes for a create or a disable.
    cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + (p - b));
    return 0;
}

// Returns 0 even when the firmware reports that an operation failed. The failure is passed on
// through tdls_status, which later steps in mwifiex_tdls_oper check.
int mwifiex_ret_tdls_oper(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp) {
    if (resp->size < FW_CMD_HEADER_LEN + 10) return -1;
    const u8* b = resp->params;
    u16 action = get_le16(b), reason = get_le16(b + 2);
    const u8* peer = b + 4;
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* sta = mwifiex_get_sta_entry(priv, peer);
    switch (action) {
    case 1:
        if (reason) {
            pr_err("mwifiex: TDLS link creation for %pM failed: reason %d\n", peer, reason);
            // Reason 3 is logged but does not fail the link. Any other marks it failed, after
            // which a configuration is refused and an enable takes the link down.
            if (sta && reason != 3) sta->tdls_status = TDLS_LINK_FAILED;
        }
        break;
    case 2:
        if (reason) {
            pr_err("mwifiex: TDLS link config for %pM failed, reason %d\n", peer, reason);
            if (sta) sta->tdls_status = TDLS_LINK_FAILED;
        }
        break;
    case 0:
        // mwifiex_tdls_oper removes the entry before it sends the delete, so the answer commonly
        // finds none and nothing is logged. Reason 4 is passed over as well.
        if (reason && reason != 4 && sta) pr_err("mwifiex: TDLS link delete for %pM failed: reason %d\n", peer, reason);
        break;
    default:
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        pr_err("mwifiex: Unknown TDLS command action response %d\n", action);
        return -1;
    }
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    return 0;
}

namespace {

// action is the driver's number here; mwifiex_cmd_tdls_oper translates it to the firmware's.
int send_tdls_oper(mwifiex_bss_priv* priv, const u8* peer, u16 action, bool sync) {
    mwifiex_tdls_oper_req oper = {action, {}};
    memcpy(oper.peer_mac, peer, 6);
    return mwifiex_send_cmd(priv, FWCMD_TDLS_OPER, FWACT_SET, 0, &oper, sync);
}

// Takes a snapshot under the lock, which may be out of date once it returns. An absent peer reads
// as idle, so found is what tells it from an idle one.
u8 tdls_status_of(mwifiex_bss_priv* priv, const u8* peer, bool* found) {
    unsigned long flags;
    spin_lock_irqsave(&priv->sta_list_spinlock, flags);
    mwifiex_sta_entry* sta = mwifiex_get_sta_entry(priv, peer);
    u8 status = sta ? sta->tdls_status : static_cast<u8>(TDLS_LINK_IDLE);
    spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
    *found = sta != nullptr;
    return status;
}

}  // namespace

u8 mwifiex_get_tdls_link_status(mwifiex_bss_priv* priv, const u8* mac) {
    bool found;
    return tdls_status_of(priv, mac, &found);
}

namespace {

// Packets for the peer move between the transmit queue and the held
// ones: held while the link is set up; released over the link once it
// runs, through the access point when it failed or went.
void hold_tdls_packets(mwifiex_bss_priv* priv, const u8* peer) { mwifiex_wmm_take_packets(priv, peer, &priv->tdls_txq); }

// Empties the held queue once, sends on the packets for this peer and puts the others back in
// their order. They pass through a second queue because returning them to the one being drained
// would keep the loop from ending.
void mwifiex_restore_tdls_packets(mwifiex_bss_priv* priv, const u8* peer, bool link_up) {
    skbuff_queue keep;
    skb_queue_head_init(&keep);
    int released = 0;
    while (skbuff* skb = skb_dequeue(&priv->tdls_txq)) {
        // An Ethernet frame starts with its destination, so the first 6 bytes name the peer.
        if (memcmp(skb->data, peer, 6)) {
            skb_queue_tail(&keep, skb);
            continue;
        }
        // Only the link's mark changes: a packet waiting to report its
        // transmit status still does.
        u8 cb = static_cast<u8>(skb->ctl_buf[MWIFIEX_CB_FLAGS]);
        // Worked on as u8 because ctl_buf holds plain char, which may be signed.
        cb = static_cast<u8>(link_up ? cb | MWIFIEX_BUF_FLAG_TDLS_PKT : cb & ~MWIFIEX_BUF_FLAG_TDLS_PKT);
        skb->ctl_buf[MWIFIEX_CB_FLAGS] = static_cast<char>(cb);
        mwifiex_queue_tx_pkt(priv, skb);
        released++;
    }
    while (skbuff* skb = skb_dequeue(&keep)) skb_queue_tail(&priv->tdls_txq, skb);
    if (released)
        pr_info("mwifiex: %d packets held for %pM sent %s\n", released, peer, link_up ? "over the link" : "through the AP");
}

}  // namespace

// Runs one step of a link's life: create, configure, then enable, with disable possible at any
// point. Packets for the peer are held from the create and let go by the enable or the disable.
int mwifiex_tdls_oper(mwifiex_bss_priv* priv, const u8* peer, u8 action) {
    bool found;
    u8 status = tdls_status_of(priv, peer, &found);
    switch (action) {
    case MWIFIEX_TDLS_CREATE_LINK: {
        // A repeated create while set-up is under way succeeds without a second command to the
        // firmware.
        if (found && status == TDLS_LINK_SETTING_UP) return 0;
        mwifiex_sta_entry* sta = mwifiex_add_sta_entry(priv, peer);
        if (!sta) return -ENOMEM;
        sta->tdls_status = TDLS_LINK_SETTING_UP;
        // Done before the command goes out, so that packets already queued do not leave through
        // the access point during set-up.
        hold_tdls_packets(priv, peer);
        return send_tdls_oper(priv, peer, MWIFIEX_TDLS_CREATE_LINK, true);
    }
    case MWIFIEX_TDLS_CONFIG_LINK:
        if (!found || status == TDLS_LINK_FAILED) {
            pr_err("mwifiex: link absent for peer %pM; cannot config\n", peer);
            return -EINVAL;
        }
        return send_tdls_oper(priv, peer, MWIFIEX_TDLS_CONFIG_LINK, true);
    case MWIFIEX_TDLS_ENABLE_LINK: {
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        mwifiex_sta_entry* sta = mwifiex_get_sta_entry(priv, peer);
        // Judged again under the lock rather than from the snapshot above, since a firmware answer
        // may have failed the link in between.
        bool ok = sta && sta->tdls_status != TDLS_LINK_FAILED;
        if (ok) {
            sta->tdls_status = TDLS_LINK_ACTIVE;
            // An 802.11n peer takes A-MSDUs of the size its capabilities give.
            sta->max_amsdu = sta->is_11n_enabled ? (get_le16(sta->tdls_ht_cap) & 0x0800 ? 8192 : 4096) : 0;
            for (int i = 0; i < MWIFIEX_MAX_TID; i++) {
                // 0xff in place of a priority keeps a peer without 802.11n out of aggregation.
                // Sequence numbers have 12 bits, so 0xffff in rx_seq matches no received frame.
                sta->ampdu_sta[i] = sta->is_11n_enabled ? priv->ampdu_user_prio[i] : 0xff;
                sta->rx_seq[i] = 0xffff;
            }
        }
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        if (ok) {
            pr_info("mwifiex: %s: TDLS link to %pM enabled\n", priv->netdev->name, peer);
            // Called after the lock is dropped and after the status became active, so the packets
            // it queues find a running link.
            mwifiex_restore_tdls_packets(priv, peer, true);
            mwifiex_auto_tdls_update_peer_status(priv, peer, TDLS_LINK_ACTIVE);
            return 0;
        }
        // Only compared with null, as the lock is no longer held. A peer without an entry has
        // nothing to remove, but its held packets are still let go below.
        if (sta) {
            // A link that goes takes its 802.11n agreements with it (our
            // streams would count against the firmware's limit).
            mwifiex_end_peer_agreements(priv, peer);
            mwifiex_del_sta_entry(priv, peer);
        }
        mwifiex_restore_tdls_packets(priv, peer, false);
        // Going from setting up to idle counts as a failed attempt in the automatic list, where
        // four of them stop further proposals.
        mwifiex_auto_tdls_update_peer_status(priv, peer, TDLS_LINK_IDLE);
        return -1;
    }
    case MWIFIEX_TDLS_DISABLE_LINK:
        if (found) {
            // The agreements end while the entry still exists; after its removal the peer could no
            // longer be recognised as an 802.11n one.
            if (mwifiex_sta_11n(priv, peer)) mwifiex_end_peer_agreements(priv, peer);
            mwifiex_del_sta_entry(priv, peer);
        }
        mwifiex_restore_tdls_packets(priv, peer, false);
        mwifiex_auto_tdls_update_peer_status(priv, peer, TDLS_LINK_IDLE);
        pr_info("mwifiex: %s: TDLS link to %pM disabled\n", priv->netdev->name, peer);
        // Sent even when the driver had no entry for the peer, so the firmware drops any link it
        // still has.
        return send_tdls_oper(priv, peer, MWIFIEX_TDLS_DISABLE_LINK, true);
    default:
        return -EINVAL;
    }
}

// On disconnection every link goes (the firmware is told without waiting).
void mwifiex_disable_all_tdls_links(mwifiex_bss_priv* priv) {
    // A null next pointer means that the list head was not set up, and walking it would fail.
    if (priv->bss_type != MWIFIEX_BSS_TYPE_STA || !(priv->adapter->fw_cap_info & 0x4000) || !priv->sta_list.next)
        return;
    // Each round takes the first peer until the list is empty. The address is copied out because
    // the calls below need the lock released, and the entry might not outlive it.
    for (;;) {
        u8 peer[6];
        unsigned long flags;
        spin_lock_irqsave(&priv->sta_list_spinlock, flags);
        bool any = !list_empty(&priv->sta_list);
        if (any) memcpy(peer, container_of(priv->sta_list.next, mwifiex_sta_entry, list)->mac_addr, 6);
        spin_unlock_irqrestore(&priv->sta_list_spinlock, flags);
        if (!any) return;
        if (mwifiex_sta_11n(priv, peer)) mwifiex_end_peer_agreements(priv, peer);
        mwifiex_restore_tdls_packets(priv, peer, false);
        if (send_tdls_oper(priv, peer, MWIFIEX_TDLS_DISABLE_LINK, false))
            pr_warn("mwifiex: Disable link failed for TDLS peer %pM\n", peer);
        // Removed even if the command failed. Otherwise the next round would find the same peer
        // first and the loop would not end.
        mwifiex_del_sta_entry(priv, peer);
    }
}

// ---- The wireless core's operations: a connected station only ----

int mwifiex_cfg80211_tdls_mgmt(wiphy* w, net_device* dev, const u8* peer, u8 action_code, u8 dialog_token,
                               u16 status_code, u32, bool, const u8* buf, size_t len) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (!(w->flags & 0x8000) || !connected_station(priv)) return -EOPNOTSUPP;
    switch (action_code) {
    case SETUP_REQUEST:
    case SETUP_RESPONSE:
        // Lists the peer as setting up before its frame leaves, so the outcome is counted against
        // it. Nothing happens when automatic links are off.
        mwifiex_add_auto_tdls_peer(priv, peer);
        return mwifiex_send_tdls_data_frame(priv, peer, action_code, dialog_token, status_code, buf, len);
    case SETUP_CONFIRM:
    case TEARDOWN:
    case DISCOVERY_REQUEST:
        return mwifiex_send_tdls_data_frame(priv, peer, action_code, dialog_token, status_code, buf, len);
    case DISCOVERY_RESPONSE:
        return mwifiex_send_tdls_action_frame(priv, peer, dialog_token, buf, len);
    default:
        pr_warn("mwifiex: Unknown TDLS mgmt/action frame %pM\n", peer);
        return -EINVAL;
    }
}

int mwifiex_cfg80211_tdls_oper(wiphy* w, net_device* dev, const u8* peer, int oper) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    // Asks for a second flag beside the 0x8000 that mwifiex_cfg80211_tdls_mgmt is content with;
    // both must be set.
    if ((w->flags & 0x18000) != 0x18000 || !connected_station(priv)) return -EOPNOTSUPP;
    switch (oper) {
    // Operations 0 to 2 belong to the handshake, which the supplicant runs, so they are refused.
    // Only enabling (3) and disabling (4) a link are carried out here.
    case 0:
        pr_warn("mwifiex: tdls_oper: discovery from driver not supported\n");
        return -EINVAL;
    case 1:
        pr_warn("mwifiex: tdls_oper: setup from driver not supported\n");
        return -EINVAL;
    case 2:
        pr_warn("mwifiex: tdls_oper: teardown from driver not supported\n");
        return -EINVAL;
    case 3:
        return mwifiex_tdls_oper(priv, peer, MWIFIEX_TDLS_ENABLE_LINK);
    case 4:
        return mwifiex_tdls_oper(priv, peer, MWIFIEX_TDLS_DISABLE_LINK);
    default:
        pr_warn("mwifiex: tdls_oper: operation not supported\n");
        return -EOPNOTSUPP;
    }
}

// Adding a direct-link peer as a station is what creates its link; other kinds of station are
// refused.
int mwifiex_cfg80211_add_station(wiphy*, net_device* dev, const u8* mac, station_parameters* params) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    if (!(params->sta_flags_set & (1u << NL80211_STA_FLAG_TDLS_PEER)) || !connected_station(priv))
        return -EOPNOTSUPP;
    return mwifiex_tdls_oper(priv, mac, MWIFIEX_TDLS_CREATE_LINK);
}

int mwifiex_cfg80211_change_station(wiphy*, net_device* dev, const u8* mac, station_parameters* params) {
    mwifiex_bss_priv* priv = mwifiex_netdev_get_priv(dev);
    // Only direct-link peers change here.
    if (!(params->sta_flags_set & (1u << NL80211_STA_FLAG_TDLS_PEER)) || !connected_station(priv))
        return -EOPNOTSUPP;
    // Lends the caller's parameters to mwifiex_cmd_tdls_oper for this one call. The configuration
    // is sent synchronously, and the pointer is cleared afterwards because params belongs to the
    // caller.
    priv->sta_params = params;
    int ret = mwifiex_tdls_oper(priv, mac, MWIFIEX_TDLS_CONFIG_LINK);
    priv->sta_params = nullptr;
    return ret;
}

// ---- Automatic direct links ----
//
// Peers the supplicant set a link up with are kept with the signal of
// their direct frames: every 10 s a linked peer heard badly (55 dB or
// weaker) or not at all in 10 s is torn down, and an unlinked one heard
// well (50 dB or stronger) is set up again at the next packet for it,
// unless four set-ups of it failed. User space runs the set-up.

namespace {

// Writing the parameter does not act at once: mwifiex_setup_auto_tdls_timer copies it to the
// adapter, and the rest of the code looks at that copy.
bool auto_tdls_param = false;
module_param_prefixed(mwifiex, auto_tdls, auto_tdls_param, bool, 0644);

constexpr u32 AUTO_TDLS_PERIOD_MS = 10000, SIGNAL_AGE_MS = 10000;
// Signals are kept as positive numbers, larger meaning weaker. The gap between 50 and 55 stops a
// link from flapping: at 52 a running link stays up, but a new one is not proposed.
constexpr int SETUP_SIGNAL = 50, TEARDOWN_SIGNAL = 55, MAX_FAILURES = 4;
constexpr int NL80211_TDLS_SETUP = 1, NL80211_TDLS_TEARDOWN = 2;
constexpr u16 REASON_TDLS_TEARDOWN_UNSPECIFIED = 26;

// Caller holds auto_tdls_lock.
mwifiex_auto_tdls_peer* find_auto_peer(mwifiex_bss_priv* priv, const u8* mac) {
    mwifiex_auto_tdls_peer* p;
    list_for_each_entry(p, &priv->auto_tdls_list, list)
        if (!memcmp(p->mac_addr, mac, 6)) return p;
    return nullptr;
}

// The list pointer is set only once mwifiex_setup_auto_tdls_timer has initialised the list and its
// lock, so callers test this before taking auto_tdls_lock.
bool auto_tdls_on(mwifiex_bss_priv* priv) {
    return priv->adapter->auto_tdls && priv->bss_type == MWIFIEX_BSS_TYPE_STA &&
           (priv->adapter->fw_cap_info & 0x4000) && priv->auto_tdls_list.next;
}

void mwifiex_check_auto_tdls(unsigned long data) {
    auto* priv = reinterpret_cast<mwifiex_bss_priv*>(data);
    if (!priv || !priv->adapter) {
        pr_err("mwifiex: %s: adapter or private structure is NULL\n", "mwifiex_check_auto_tdls");
        return;
    }
    // Leaving here also skips the re-arming at the end, which is how the timer stops.
    if (!priv->auto_tdls_timer_active) return;
    // Set again below only if some peer has work for the transmit path. While it is false,
    // mwifiex_tdls_check_tx returns without taking the lock.
    priv->check_tdls_tx = false;
    unsigned long flags;
    spin_lock_irqsave(&priv->auto_tdls_lock, flags);
    mwifiex_auto_tdls_peer* p;
    list_for_each_entry(p, &priv->auto_tdls_list, list) {
        if (time_after(jiffies, p->rssi_jiffies + msecs_to_jiffies(SIGNAL_AGE_MS))) {
            // 0 stands for no known signal. A running link whose peer has gone quiet therefore
            // falls into the teardown test just below.
            p->rssi = 0;
            p->do_discover = true;
            priv->check_tdls_tx = true;
        }
        if ((!p->rssi || p->rssi >= TEARDOWN_SIGNAL) && p->tdls_status == TDLS_LINK_ACTIVE) {
            // Changed before user space has acted, so the next tick does not ask for the same
            // teardown again. The request uses GFP_ATOMIC because this runs in a timer with a
            // spinlock held.
            p->tdls_status = TDLS_LINK_TORN_DOWN;
            p->do_discover = true;
            priv->check_tdls_tx = true;
            if (priv->netdev)
                cfg80211_tdls_oper_request(priv->netdev, p->mac_addr, NL80211_TDLS_TEARDOWN,
                                           REASON_TDLS_TEARDOWN_UNSPECIFIED, GFP_ATOMIC);
        } else if (p->rssi && p->rssi <= SETUP_SIGNAL && p->tdls_status != TDLS_LINK_ACTIVE &&
                   p->failure_count < MAX_FAILURES) {
            // Only a mark: the request goes out when mwifiex_tdls_check_tx sees a packet for the
            // peer, so an idle peer gets no link.
            p->do_setup = true;
            priv->check_tdls_tx = true;
        }
    }
    spin_unlock_irqrestore(&priv->auto_tdls_lock, flags);
    mod_timer(&priv->auto_tdls_timer, jiffies + msecs_to_jiffies(AUTO_TDLS_PERIOD_MS));
}

}  // namespace

void mwifiex_add_auto_tdls_peer(mwifiex_bss_priv* priv, const u8* mac) {
    if (!auto_tdls_on(priv)) return;
    unsigned long flags;
    spin_lock_irqsave(&priv->auto_tdls_lock, flags);
    mwifiex_auto_tdls_peer* p = find_auto_peer(priv, mac);
    if (!p) {
        // The supplicant answers any station's set-up request: past the
        // bound the oldest peer without a running link gives way.
        int n = 0;
        mwifiex_auto_tdls_peer* old = nullptr;
        // New peers join at the tail, so the first one found without a running link is the oldest
        // such peer.
        list_for_each_entry(p, &priv->auto_tdls_list, list) {
            n++;
            if (!old && p->tdls_status != TDLS_LINK_ACTIVE) old = p;
        }
        // After a full walk p is computed from the list head and is no real peer. Without this it
        // would pass the test below when the list is full of running links.
        p = nullptr;
        if (n >= MWIFIEX_MAX_STA_ENTRIES && old) {
            list_del(&old->list);
            kfree(old);
        }
        if (n < MWIFIEX_MAX_STA_ENTRIES || old)
            p = static_cast<mwifiex_auto_tdls_peer*>(kzalloc(sizeof(mwifiex_auto_tdls_peer), GFP_ATOMIC));
        if (p) {
            memcpy(p->mac_addr, mac, 6);
            list_add_tail(&p->list, &priv->auto_tdls_list);
        }
    }
    if (p) {
        // Reached for a known peer as well, whose failure count is kept, so starting again does
        // not give it fresh attempts.
        p->tdls_status = TDLS_LINK_SETTING_UP;
        // Starts the 10 s age from now; a new peer has no signal yet and would otherwise be judged
        // by a zero time.
        p->rssi_jiffies = jiffies;
    }
    spin_unlock_irqrestore(&priv->auto_tdls_lock, flags);
}

void mwifiex_auto_tdls_update_peer_status(mwifiex_bss_priv* priv, const u8* mac, u8 status) {
    if (!auto_tdls_on(priv)) return;
    unsigned long flags;
    spin_lock_irqsave(&priv->auto_tdls_lock, flags);
    if (mwifiex_auto_tdls_peer* p = find_auto_peer(priv, mac)) {
        // The bound at 0xff keeps the count from wrapping to 0, which would allow set-ups again. A
        // link that becomes active clears it.
        if (p->tdls_status == TDLS_LINK_SETTING_UP && status == TDLS_LINK_IDLE && p->failure_count < 0xff)
            p->failure_count++;
        else if (status == TDLS_LINK_ACTIVE)
            p->failure_count = 0;
        p->tdls_status = status;
    }
    spin_unlock_irqrestore(&priv->auto_tdls_lock, flags);
}

void mwifiex_auto_tdls_update_peer_signal(mwifiex_bss_priv* priv, const u8* mac, s8 snr, s8 nf) {
    if (!auto_tdls_on(priv)) return;
    unsigned long flags;
    spin_lock_irqsave(&priv->auto_tdls_lock, flags);
    if (mwifiex_auto_tdls_peer* p = find_auto_peer(priv, mac)) {
        // The ratio plus the noise floor is the signal in dBm, stored negated: snr 45 with nf -95
        // gives 50, just good enough for a set-up.
        p->rssi = -(snr + nf);
        p->rssi_jiffies = jiffies;
    }
    spin_unlock_irqrestore(&priv->auto_tdls_lock, flags);
}

namespace {

// Sent from a work item: the transmit path can neither allocate freely
// nor send from within itself.
void tdls_discover_work(work_item* work) {
    mwifiex_bss_priv* priv = container_of(work, mwifiex_bss_priv, tdls_discover_work);
    // Tested again because the station may have left the network between scheduling and running.
    if (connected_station(priv)) mwifiex_send_tdls_data_frame(priv, priv->discover_peer, DISCOVERY_REQUEST, 1, 0, nullptr, 0);
}

}  // namespace

// A packet for a listed peer heard well, while unlinked: user space is
// asked to set the link up. One not heard lately is looked for with a
// discovery request.
void mwifiex_tdls_check_tx(mwifiex_bss_priv* priv, const skbuff* skb) {
    // The flag is tried first, without a lock, as this runs for transmitted packets and usually
    // has nothing to do.
    if (!priv->check_tdls_tx || !auto_tdls_on(priv)) return;
    bool setup = false, discover = false;
    unsigned long flags;
    spin_lock_irqsave(&priv->auto_tdls_lock, flags);
    mwifiex_auto_tdls_peer* p = find_auto_peer(priv, skb->data);
    // The timer's mark alone is not enough: signal, status and failures may have changed since
    // that tick, so they are tested again under the lock.
    if (p && p->do_setup && p->rssi && p->rssi <= SETUP_SIGNAL && p->tdls_status != TDLS_LINK_ACTIVE &&
        p->failure_count < MAX_FAILURES) {
        // Moving to setting up here keeps the following packets from proposing the link again, and
        // lets a later return to idle count as a failure.
        p->tdls_status = TDLS_LINK_SETTING_UP;
        p->do_setup = false;
        priv->check_tdls_tx = false;
        setup = true;
    } else if (p && p->failure_count < MAX_FAILURES && p->do_discover) {
        // Cleared so that one mark leads to one discovery request, not one for every packet.
        p->do_discover = false;
        discover = true;
    }
    spin_unlock_irqrestore(&priv->auto_tdls_lock, flags);
    if (discover) {
        memcpy(priv->discover_peer, skb->data, 6);
        schedule_work(&priv->tdls_discover_work);
    }
    // The request is made after the lock is released, with GFP_ATOMIC because the transmit path
    // may not sleep.
    if (setup && priv->netdev) {
        pr_info("mwifiex: %s: direct link to %pM proposed\n", priv->netdev->name, skb->data);
        cfg80211_tdls_oper_request(priv->netdev, skb->data, NL80211_TDLS_SETUP, 0, GFP_ATOMIC);
    }
}

void mwifiex_setup_auto_tdls_timer(mwifiex_bss_priv* priv) {
    mwifiex_adapter_state* adapter = priv->adapter;
    adapter->auto_tdls = auto_tdls_param;
    if (!adapter->auto_tdls || priv->bss_type != MWIFIEX_BSS_TYPE_STA || !(adapter->fw_cap_info & 0x4000)) return;
    // Done on the first call only. Initialising again would lose the listed peers and reset a lock
    // and timer that may be in use.
    if (!priv->auto_tdls_list.next) {
        INIT_LIST_HEAD(&priv->auto_tdls_list);
        spin_lock_init(&priv->auto_tdls_lock);
        setup_timer(&priv->auto_tdls_timer, mwifiex_check_auto_tdls, reinterpret_cast<unsigned long>(priv));
        INIT_WORK(&priv->tdls_discover_work, tdls_discover_work);
    }
    // Must be true before the timer is armed, or a tick would return early and not arm the next
    // one.
    priv->auto_tdls_timer_active = true;
    mod_timer(&priv->auto_tdls_timer, jiffies + msecs_to_jiffies(AUTO_TDLS_PERIOD_MS));
}

void mwifiex_clean_auto_tdls(mwifiex_bss_priv* priv) {
    if (!priv->auto_tdls_list.next) return;
    // The order matters: the flag stops re-arming, del_timer_sync waits for a running tick, and
    // cancel_work_sync waits for the discovery. Only then is the list freed. auto_tdls_lock must
    // not be held here, since the tick being waited for takes it.
    priv->auto_tdls_timer_active = false;
    del_timer_sync(&priv->auto_tdls_timer);
    cancel_work_sync(&priv->tdls_discover_work);
    mwifiex_free_list<mwifiex_auto_tdls_peer>(&priv->auto_tdls_list, &priv->auto_tdls_lock);
    // Cleared last, because a tick that was still running could have set it again.
    priv->check_tdls_tx = false;
}
