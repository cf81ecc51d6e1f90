// nl80211: scans, scheduled scans, scan results, the channel survey and their events.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// ---- Scanning ----

bool is_valid_ie_attr(const nlattr* attr) {
    // A missing attribute is valid, which lets callers test before they know whether elements were
    // given.
    if (!attr) return true;
    auto* pos = static_cast<const u8*>(nla_data(attr));
    int len = nla_len(attr);
    // Each element is an id byte, a length byte and that many bytes of data. The lengths must add
    // up exactly: 00 01 41 passes, while 00 02 41 fails because two bytes are promised and one is
    // left.
    while (len) {
        if (len < 2) return false;
        int elemlen = pos[1];
        len -= 2;
        if (elemlen > len) return false;
        len -= elemlen;
        pos += 2 + elemlen;
    }
    return true;
}
// Counts the requested frequencies and returns 0 when the list is empty or has a short entry or a
// duplicate. The callers turn 0 into -EINVAL, so it never serves as an array size.
int validate_scan_freqs(const nlattr* freqs) {
    int n_channels = 0;
    nlattr *attr1, *attr2;
    int tmp1, tmp2;
    nla_for_each_nested(attr1, const_cast<nlattr*>(freqs), tmp1) {
        n_channels++;
        // A frequency too short to read is not one the wiphy has.
        if (nla_len(attr1) < 4) return 0;
        // Every pair is compared, so the cost grows with the square of the list. Refusing
        // duplicates also limits how long a list can be and still pass fill_scan_channels.
        nla_for_each_nested(attr2, const_cast<nlattr*>(freqs), tmp2) {
            if (attr1 != attr2 && nla_len(attr2) >= 4 && nla_get_u32(attr1) == nla_get_u32(attr2)) return 0;
        }
    }
    return n_channels;
}
// Channels a scan may ask for: those requested, or every channel of the
// wiphy; the request's channel array is sized for this count.
int scan_channel_count(wiphy* w, const nlattr* freqs) {
    // For a given list the count still includes disabled channels and frequencies the wiphy lacks;
    // these are sorted out only when the array is filled.
    if (freqs) return validate_scan_freqs(freqs);
    int n = 0;
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++)
        if (w->bands[b]) n += w->bands[b]->n_channels;
    return n;
}
// Fills the channels to scan (disabled ones left out); how many, or
// -EINVAL for a frequency the wiphy lacks or none left.
int fill_scan_channels(wiphy* w, nlattr* freqs, ieee80211_channel** out) {
    // The out array must have room for scan_channel_count entries for the same wiphy and list.
    // Skipped channels leave unused slots at its end.
    int i = 0;
    if (freqs) {
        nlattr* attr;
        int tmp;
        nla_for_each_nested(attr, freqs, tmp) {
            // Reading four bytes is fine here because validate_scan_freqs has already refused
            // shorter entries.
            ieee80211_channel* chan = ieee80211_get_channel(w, static_cast<int>(nla_get_u32(attr)));
            if (!chan) return -EINVAL;
            if (chan->flags & IEEE80211_CHAN_DISABLED) continue;
            out[i++] = chan;
        }
    } else {
        for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
            if (!w->bands[b]) continue;
            for (int j = 0; j < w->bands[b]->n_channels; j++) {
                ieee80211_channel* chan = &w->bands[b]->channels[j];
                if (!(chan->flags & IEEE80211_CHAN_DISABLED)) out[i++] = chan;
            }
        }
    }
    return i ? i : -EINVAL;
}
// Returns 0 for a missing attribute as well as for an empty one.
int count_nested(const nlattr* n) {
    int count = 0;
    nlattr* attr;
    int tmp;
    if (n) nla_for_each_nested(attr, const_cast<nlattr*>(n), tmp) count++;
    return count;
}
// Copies the SSIDs to scan for; -EINVAL for one longer than 32 bytes.
int fill_scan_ssids(nlattr* ssids, cfg80211_ssid* out) {
    int i = 0;
    nlattr* attr;
    int tmp;
    if (ssids) nla_for_each_nested(attr, ssids, tmp) {
        // The check has to come before the copy, as the SSID field holds 32 bytes. A length of 0
        // passes and stands for the wildcard SSID.
        if (nla_len(attr) > 32) return -EINVAL;
        out[i].ssid_len = static_cast<u8>(nla_len(attr));
        memcpy(out[i].ssid, nla_data(attr), nla_len(attr));
        i++;
    }
    // out is not touched when there are no entries, so a null array is fine in that case.
    return 0;
}
// The source address of a scan with a random one: the bits outside the
// mask are random; without either attribute all but the locally
// administered and group bits are.
int nl80211_parse_random_mac(nlattr** a, u8* addr, u8* mask) {
    // A bit set in the mask is taken from addr, and a clear bit is to be random. Starting from
    // zeros keeps both arrays defined on the error paths too.
    memset(addr, 0, 6);
    memset(mask, 0, 6);
    if (!a[A::mac_address] && !a[A::mac_address_mask]) {
        // The mask fixes the two lowest bits of the first byte and the address sets them to 10 in
        // binary: locally administered and not a group address. The other 46 bits are random.
        addr[0] = 0x02;
        mask[0] = 0x03;
        return 0;
    }
    // One attribute without the other is ambiguous and is refused.
    if (!a[A::mac_address] || !a[A::mac_address_mask]) return -EINVAL;
    memcpy(addr, nla_data(a[A::mac_address]), 6);
    memcpy(mask, nla_data(a[A::mac_address_mask]), 6);
    // The group bit must be fixed by the mask and be 0 in the address; otherwise a random draw
    // could yield a multicast source address.
    if (!(mask[0] & 1) || (addr[0] & 1)) return -EINVAL;
    // Clears the bits that are to be random, so that random ones can simply be merged in.
    for (int k = 0; k < 6; k++) addr[k] &= mask[k];
    return 0;
}
// Builds a scan request in one allocation, hands it to the driver and announces the start.
// Everything that affects the size is checked before allocating; later errors go through out_free.
int nl80211_trigger_scan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    wiphy* w = &rdev->wiphy_;
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!rdev->ops->scan) return -EOPNOTSUPP;
    // One scan per device at a time. A finished scan whose result message is still pending in
    // scan_msg counts as running too.
    if (rdev->scan_req || rdev->scan_msg) return -EBUSY;
    int n_channels = scan_channel_count(w, a[A::scan_frequencies]);
    if (!n_channels) return -EINVAL;
    int n_ssids = count_nested(a[A::scan_ssids]);
    if (n_ssids > w->max_scan_ssids) return -EINVAL;
    size_t ie_len = a[A::information_elements] ? static_cast<size_t>(nla_len(a[A::information_elements])) : 0;
    if (ie_len > w->max_scan_ie_len) return -EINVAL;
    // Layout: the request, n_channels channel pointers, the SSIDs, then the information elements.
    // The parts are placed by n_channels as counted here, so the smaller count stored later does
    // not move them.
    size_t size = sizeof(cfg80211_scan_request) + n_channels * sizeof(ieee80211_channel*) +
                  n_ssids * sizeof(cfg80211_ssid) + ie_len;
    auto* request = static_cast<cfg80211_scan_request*>(kzalloc(size, GFP_KERNEL));
    if (!request) return -ENOMEM;
    // Stays null without SSIDs, and the elements then directly follow the channel pointers.
    if (n_ssids) request->ssids = reinterpret_cast<cfg80211_ssid*>(&request->channels[n_channels]);
    request->n_ssids = n_ssids;
    if (ie_len) {
        u8* ie = n_ssids ? reinterpret_cast<u8*>(request->ssids + n_ssids)
                         : reinterpret_cast<u8*>(&request->channels[n_channels]);
        memcpy(ie, nla_data(a[A::information_elements]), ie_len);
        request->ie = ie;
        request->ie_len = ie_len;
    }
    int err = fill_scan_channels(w, a[A::scan_frequencies], request->channels);
    if (err < 0) goto out_free;
    // Disabled channels were left out, so this may be less than the number of slots allocated.
    request->n_channels = static_cast<u32>(err);
    err = fill_scan_ssids(a[A::scan_ssids], request->ssids);
    if (err) goto out_free;
    // By default every rate of the band is allowed: with 12 bitrates the mask is 0xfff. The
    // attribute below overrides this band by band.
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++)
        if (w->bands[b]) request->rates[b] = (1u << w->bands[b]->n_bitrates) - 1;
    // Rates to probe with, by band (the entry's attribute number); a band
    // the wiphy lacks is skipped.
    if (a[A::scan_rates]) {
        const nlattr* e;
        int rem;
        nla_for_each_nested(e, a[A::scan_rates], rem) {
            const int band = nla_type(e);
            // The entry's type indexes bands and rates, so it is checked before either is used.
            if (band < 0 || band >= IEEE80211_NUM_BANDS) {
                err = -EINVAL;
                goto out_free;
            }
            if (!w->bands[band]) continue;
            err = ieee80211_get_ratemask(w->bands[band], static_cast<const u8*>(nla_data(e)),
                                         static_cast<unsigned>(nla_len(e)), &request->rates[band]);
            if (err) goto out_free;
        }
    }
    if (a[A::scan_flags]) {
        request->flags = nla_get_u32(a[A::scan_flags]);
        // Each flag needs its feature bit from the wiphy. Flag 0x8, which asks for a random source
        // address, is also refused while the interface has a current BSS.
        if (((request->flags & 0x1) && !(w->features & 0x40)) ||
            ((request->flags & 0x8) && (!(w->features & 0x20000000) || wdev->current_bss))) {
            err = -EOPNOTSUPP;
            goto out_free;
        }
        if (request->flags & 0x8) {
            err = nl80211_parse_random_mac(a, request->mac_addr, request->mac_addr_mask);
            if (err) goto out_free;
        }
    }
    // The attribute's mere presence counts: the pointer becomes true or false.
    request->no_cck = a[A::no_cck_rates];
    request->wdev = wdev;
    request->wiphy = w;
    request->scan_start = jiffies;
    // Set before the driver is called, so a completion reported right away finds the request. The
    // start event below reads it as well.
    rdev->scan_req = request;
    err = rdev->ops->scan(w, request);
    if (!err) {
        nl80211_send_scan_start(rdev, wdev);
        // The running scan holds a reference to the interface; a failed start takes none, so there
        // is nothing to drop on the error path.
        if (wdev->netdev) dev_hold(wdev->netdev);
        return 0;
    }
    // The pointer must be cleared before the request is freed, or the device would look busy and
    // keep pointing at released memory.
    rdev->scan_req = nullptr;
out_free:
    kfree(request);
    return err;
}
// Writes one BSS as a dump record, or takes it back completely if it does not fit. The caller
// holds wdev->mtx and the BSS lock, which keep the current BSS and the entry steady meanwhile.
int nl80211_send_bss(skbuff* msg, netlink_callback* cb, u32 seq, int flags, cfg80211_rdev* rdev, wireless_dev* wdev,
                     cfg80211_internal_bss* intbss) {
    namespace S = nl80211_bss_attr;
    cfg80211_bss* res = &intbss->pub;
    void* hdr = nl80211hdr_put(msg, NETLINK_CB(cb->skb)->portid, seq, flags, C::scan_results_event);
    if (!hdr) return -1;
    genl_dump_check_consistent(cb, hdr);
    // Lets user space notice that the BSS list changed between two dumps.
    if (nla_put_u32(msg, A::generation, rdev->bss_generation)) goto fail;
    if (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))) goto fail;
    if (nla_put_u64(msg, A::wdev_id, wdev_id(wdev))) goto fail;
    {
        nlattr* bss = nl80211_nest_start(msg, A::bss);
        if (!bss) goto fail;
        if (!is_zero_ether_addr(res->bssid) && nla_put(msg, S::bssid, 6, res->bssid)) goto fail;
        if (res->proberesp_ies && nla_put_flag(msg, S::probe_response_data)) goto fail;
        const cfg80211_bss_ies* ies = res->ies;
        if (ies) {
            if (nla_put_u64(msg, S::tsf, ies->tsf)) goto fail;
            if (ies->len && nla_put(msg, S::information_elements, ies->len, ies->data)) goto fail;
        }
        ies = res->beacon_ies;
        // Sent only if the data really came from a beacon, so its TSF and elements are not
        // confused with those of a probe response.
        if (ies && ies->from_beacon) {
            if (nla_put_u64(msg, S::beacon_tsf, ies->tsf)) goto fail;
            if (ies->len && nla_put(msg, S::beacon_ies, ies->len, ies->data)) goto fail;
        }
        if (res->beacon_interval && nla_put_u16(msg, S::beacon_interval, res->beacon_interval)) goto fail;
        if (nla_put_u16(msg, S::capability, res->capability) ||
            nla_put_u32(msg, S::frequency, res->channel->center_freq) ||
            nla_put_u32(msg, S::channel_width, res->scan_width) ||
            nla_put_u32(msg, S::seen_ms_ago, jiffies_to_msecs(jiffies - intbss->ts)))
            goto fail;
        switch (rdev->wiphy_.signal_type) {
        case CFG80211_SIGNAL_TYPE_MBM:
            // The signal is a signed value in hundredths of a dBm sent in an unsigned field:
            // -5000, meaning -50 dBm, goes out as its two's complement and the reader casts it
            // back.
            if (nla_put_u32(msg, S::signal_mbm, static_cast<u32>(res->signal))) goto fail;
            break;
        case CFG80211_SIGNAL_TYPE_UNSPEC:
            if (nla_put_u8(msg, S::signal_unspec, static_cast<u8>(res->signal))) goto fail;
            break;
        default:
            break;
        }
        // Only the entry the interface is using gets a status: 1 for a station or P2P client, 2
        // for an ad-hoc member. Other interface types get no attribute.
        if (intbss == wdev->current_bss) {
            u32 status = (wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT) ? 1
                         : wdev->iftype == NL80211_IFTYPE_ADHOC                                               ? 2
                                                                                                              : 0;
            if (status && nla_put_u32(msg, S::status, status)) goto fail;
        }
        nla_nest_end(msg, bss);
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}
// The scheduled scan a request describes (match sets in entry order; an
// RSSI-only entry sets the threshold of those without their own).
cfg80211_sched_scan_request* nl80211_parse_sched_scan(wiphy* w, wireless_dev* wdev, nlattr** a) {
    if (!is_valid_ie_attr(a[A::information_elements])) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    // An interval of 0 would mean scanning without a pause, so it is refused like a missing one.
    if (!a[A::scheduled_scan_interval] || !nla_get_u32(a[A::scheduled_scan_interval]))
        return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    int n_channels = scan_channel_count(w, a[A::scan_frequencies]);
    if (!n_channels) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    int n_ssids = count_nested(a[A::scan_ssids]);
    if (n_ssids > w->max_sched_scan_ssids) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    constexpr int MATCH_SSID = 1, MATCH_RSSI = 2, MATCH_MAX = 2;
    static constexpr nla_policy match_policy[MATCH_MAX + 1] = {{}, {NLA_BINARY, 32}, {NLA_U32, 0}};
    // Stands for "no RSSI limit": it lies below any real signal level, so nothing is filtered out.
    constexpr s32 NO_THRESHOLD = -300;
    int n_match = 0;
    s32 default_thold = NO_THRESHOLD;
    nlattr* attr;
    int tmp;
    if (a[A::scheduled_scan_match_sets]) {
        // This first pass validates the entries, counts those with an SSID and finds the default
        // threshold. The default has to be known before the second pass, because the entry that
        // gives it may come after the SSIDs that use it.
        nla_for_each_nested(attr, a[A::scheduled_scan_match_sets], tmp) {
            nlattr* tb[MATCH_MAX + 1];
            int err = nla_parse(tb, MATCH_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), match_policy);
            if (err) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(err));
            // An entry with both attributes keeps its threshold to itself. If several entries have
            // only an RSSI, the last one decides.
            if (tb[MATCH_SSID]) n_match++;
            else if (tb[MATCH_RSSI]) default_thold = static_cast<s32>(nla_get_u32(tb[MATCH_RSSI]));
        }
        // A threshold without any SSID still needs a match set to live in, so one with an empty
        // SSID is made.
        if (!n_match && default_thold != NO_THRESHOLD) n_match = 1;
    }
    // Checked after the extra set has been added, as that one counts against the wiphy's limit
    // too.
    if (n_match > w->max_match_sets) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    size_t ie_len = a[A::information_elements] ? static_cast<size_t>(nla_len(a[A::information_elements])) : 0;
    if (ie_len > w->max_sched_scan_ie_len) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    size_t size = sizeof(cfg80211_sched_scan_request) + n_channels * sizeof(ieee80211_channel*) +
                  n_ssids * sizeof(cfg80211_ssid) + n_match * sizeof(cfg80211_match_set) + ie_len;
    auto* req = static_cast<cfg80211_sched_scan_request*>(kzalloc(size, GFP_KERNEL));
    if (!req) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-ENOMEM));
    // tail walks through the space behind the channel pointers in the order SSIDs, match sets,
    // information elements. It must advance by the same amounts the size was computed from.
    u8* tail = reinterpret_cast<u8*>(&req->channels[n_channels]);
    req->ssids = reinterpret_cast<cfg80211_ssid*>(tail);
    req->n_ssids = n_ssids;
    tail += n_ssids * sizeof(cfg80211_ssid);
    req->match_sets = reinterpret_cast<cfg80211_match_set*>(tail);
    req->n_match_sets = n_match;
    tail += n_match * sizeof(cfg80211_match_set);
    int err = fill_scan_channels(w, a[A::scan_frequencies], req->channels);
    if (err < 0) goto out_free;
    req->n_channels = static_cast<u32>(err);
    err = fill_scan_ssids(a[A::scan_ssids], req->ssids);
    if (err) goto out_free;
    req->min_rssi_thold = NO_THRESHOLD;
    if (a[A::scheduled_scan_match_sets]) {
        int i = 0;
        nla_for_each_nested(attr, a[A::scheduled_scan_match_sets], tmp) {
            nlattr* tb[MATCH_MAX + 1];
            // The same entries passed this parse above, so the result brings nothing new.
            ignore_result(nla_parse(tb, MATCH_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), match_policy));
            // RSSI-only entries did their work in the first pass and take no slot, which keeps i
            // below n_match.
            if (!tb[MATCH_SSID]) continue;
            cfg80211_match_set* m = &req->match_sets[i++];
            m->ssid.ssid_len = static_cast<u8>(nla_len(tb[MATCH_SSID]));
            memcpy(m->ssid.ssid, nla_data(tb[MATCH_SSID]), m->ssid.ssid_len);
            // Take the entries SSID "a" with -60, SSID "b" alone, and RSSI -70 alone. Two sets
            // result, "a" with -60 and "b" with -70, and the overall minimum below becomes -70.
            m->rssi_thold = tb[MATCH_RSSI] ? static_cast<s32>(nla_get_u32(tb[MATCH_RSSI])) : default_thold;
        }
        // No SSID was found, so the single set is the one added for the default threshold.
        if (!i && n_match == 1) req->match_sets[0].rssi_thold = default_thold;
        // Starts at the largest s32 so that the first set's threshold replaces it. The result is
        // the weakest signal that any set still accepts.
        req->min_rssi_thold = 2147483647;
        for (int k = 0; k < n_match; k++)
            if (req->match_sets[k].rssi_thold < req->min_rssi_thold) req->min_rssi_thold = req->match_sets[k].rssi_thold;
    }
    if (ie_len) {
        // tail now points just past the match sets, where ie_len bytes were reserved.
        memcpy(tail, nla_data(a[A::information_elements]), ie_len);
        req->ie = tail;
        req->ie_len = ie_len;
    }
    if (a[A::scan_flags]) {
        req->flags = nla_get_u32(a[A::scan_flags]);
        // Random addresses depend on a different feature bit when there is no interface; wdev may
        // be null, hence the guarded test of its current BSS below.
        bool random_ok = wdev ? (w->features & 0x40000000) : (w->features & 0x80000000);
        if (((req->flags & 0x1) && !(w->features & 0x40)) ||
            ((req->flags & 0x8) && (!random_ok || (wdev && wdev->current_bss)))) {
            err = -EOPNOTSUPP;
            goto out_free;
        }
        if (req->flags & 0x8) {
            err = nl80211_parse_random_mac(a, req->mac_addr, req->mac_addr_mask);
            if (err) goto out_free;
        }
    }
    if (a[A::scheduled_scan_delay]) req->delay = nla_get_u32(a[A::scheduled_scan_delay]);
    // Already checked to be present and not 0 at the top.
    req->interval = nla_get_u32(a[A::scheduled_scan_interval]);
    req->scan_start = jiffies;
    return req;
out_free:
    kfree(req);
    return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(err));
}
// Starts the one scheduled scan a device can have. The request is owned here until the driver
// accepts it, and by rdev->sched_scan_req from then on.
int nl80211_start_sched_scan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    wiphy* w = &rdev->wiphy_;
    if (!(w->flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN) || !rdev->ops->start_scheduled_scan) return -EOPNOTSUPP;
    if (rdev->sched_scan_req) return -EINPROGRESS;
    cfg80211_sched_scan_request* req =
        nl80211_parse_sched_scan(w, static_cast<wireless_dev*>(dev->ieee80211_ptr), info->attrs);
    if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
    req->dev = dev;
    req->wiphy = w;
    // Remembers which socket started the scan, but only if the request asked to tie the scan to
    // it.
    if (info->attrs[A::owner_socket]) req->owner_nlportid = info->snd_portid;
    if (int err = rdev->ops->start_scheduled_scan(w, dev, req)) {
        kfree(req);
        return err;
    }
    // Published only after the driver has started and all fields are filled in, so RCU readers
    // never see a half-built request or one that failed to start.
    rcu_assign_pointer(rdev->sched_scan_req, req);
    nl80211_send_sched_scan(rdev, dev, 75);
    return 0;
}
int nl80211_stop_sched_scan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    if (!(rdev->wiphy_.flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN) || !rdev->ops->stop_scheduled_scan) return -EOPNOTSUPP;
    return __cfg80211_stop_sched_scan(rdev, false);
}
// Sends as many scan results as fit and continues from args[2] in the next part. A successful
// nl80211_prepare_wdev_dump leaves the RTNL held, which is why it is released at the end but not
// on the early return.
int nl80211_dump_scan(skbuff* skb, netlink_callback* cb) {
    cfg80211_rdev* rdev;
    wireless_dev* wdev;
    int err = nl80211_prepare_wdev_dump(cb, &rdev, &wdev);
    if (err) return err;
    long start = cb->args[2], idx = 0;
    // The mutex must be taken before the spinlock, since taking it may sleep. It guards the
    // current BSS that nl80211_send_bss compares with.
    mutex_lock(&wdev->mtx);
    spin_lock_bh(&rdev->bss_lock);
    // Old entries are dropped first, so the dump does not report networks that have not been seen
    // for too long.
    __cfg80211_bss_expire(rdev, jiffies - IEEE80211_SCAN_RESULT_EXPIRE);
    // Entries that came or went between two parts mark the next record.
    cb->seq = rdev->bss_generation;
    cfg80211_internal_bss* scan;
    list_for_each_entry(scan, &rdev->bss_list, list) {
        if (++idx <= start) continue;
        if (nl80211_send_bss(skb, cb, cb->nlh->nlmsg_seq, NLM_F_MULTI, rdev, wdev, scan) < 0) {
            // The entry that did not fit is not counted. If entries 1 to 4 were sent and the fifth
            // failed, 4 is stored and the next part starts with the fifth.
            idx--;
            break;
        }
    }
    spin_unlock_bh(&rdev->bss_lock);
    mutex_unlock(&wdev->mtx);
    cb->args[2] = idx;
    rtnl_unlock();
    return static_cast<int>(skb->len);
}
// Fills in the message shared by the start, result and abort events. It reads rdev->scan_req, so
// it has to run before that pointer is cleared. On failure the message stays with the caller, who
// frees it.
int nl80211_send_scan_msg(skbuff* msg, cfg80211_rdev* rdev, wireless_dev* wdev, u8 cmd) {
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr) return -1;
    if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))) ||
        nla_put_u64(msg, A::wdev_id, wdev_id(wdev))) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    // The request's part is best effort: what fits is sent.
    cfg80211_scan_request* req = rdev->scan_req;
    if (req) {
        if (nlattr* nest = nl80211_nest_start(msg, A::scan_ssids)) {
            for (int i = 0; i < req->n_ssids; i++)
                if (nla_put(msg, i, req->ssids[i].ssid_len, req->ssids[i].ssid)) break;
            nla_nest_end(msg, nest);
        }
        if (nlattr* nest = nl80211_nest_start(msg, A::scan_frequencies)) {
            for (u32 i = 0; i < req->n_channels; i++)
                if (nla_put_u32(msg, static_cast<int>(i), req->channels[i]->center_freq)) break;
            nla_nest_end(msg, nest);
        }
        if (req->ie && nla_put(msg, A::information_elements, static_cast<int>(req->ie_len), req->ie)) {
        }
        if (req->flags && nla_put_u32(msg, A::scan_flags, req->flags)) {
        }
    } else {
        // Having no request points to a call at the wrong time. It is logged, and the event still
        // goes out with its identifying attributes.
        WARN_ON(1);
    }
    genlmsg_end(msg, hdr);
    return 0;
}
int nl80211_get_protocol_features(skbuff*, genl_info* info) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, C::get_protocol_features);
    if (!hdr || nla_put_u32(msg, A::protocol_features, 1)) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}
int nl80211_wiphy_netns(skbuff*, genl_info* info) {
    if (!info->attrs[A::namespace_pid]) return -EINVAL;
    net* ns = get_net_ns_by_pid(static_cast<int>(nla_get_u32(info->attrs[A::namespace_pid])));
    if (IS_ERR(ns)) return PTR_ERR(ns);
    return cfg80211_switch_netns(static_cast<cfg80211_rdev*>(info->user_ptr[0]), ns);
}
// Writes one survey record for the dump below. On failure only this record is cancelled, and the
// negative result tells the dump to continue with it in the next part.
int nl80211_send_survey(skbuff* msg, u32 portid, u32 seq, net_device* dev, const survey_info* s) {
    void* hdr = nl80211hdr_put(msg, portid, seq, NLM_F_MULTI, 51);
    if (!hdr) return -ENOBUFS;
    if (nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex))) goto fail;
    {
        nlattr* nest = nla_nest_start(msg, A::survey_info);
        if (!nest) goto fail;
        // The driver marks the values it really measured. One without its bit is left out, so user
        // space does not mistake an unset 0 for a reading.
        const u32 f = s->filled;
        // Ties each time counter's bit to its attribute and its member in survey_info. A new
        // 64-bit counter needs only another row.
        constexpr struct {
            u32 bit;
            int attr;
            u64 survey_info::*field;
        } times[] = {
            {SURVEY_INFO_TIME, SURVEY_TIME, &survey_info::time},
            {SURVEY_INFO_TIME_BUSY, SURVEY_TIME_BUSY, &survey_info::time_busy},
            {SURVEY_INFO_TIME_EXT_BUSY, SURVEY_TIME_EXT_BUSY, &survey_info::time_ext_busy},
            {SURVEY_INFO_TIME_RX, SURVEY_TIME_RX, &survey_info::time_rx},
            {SURVEY_INFO_TIME_TX, SURVEY_TIME_TX, &survey_info::time_tx},
            {SURVEY_INFO_TIME_SCAN, SURVEY_TIME_SCAN, &survey_info::time_scan},
        };
        if ((s->channel && nla_put_u32(msg, SURVEY_FREQUENCY, s->channel->center_freq)) ||
            ((f & SURVEY_INFO_NOISE_DBM) && nla_put_u8(msg, SURVEY_NOISE, static_cast<u8>(s->noise))) ||
            ((f & SURVEY_INFO_IN_USE) && nla_put_flag(msg, SURVEY_IN_USE)))
            goto fail;
        for (const auto& t : times)
            if ((f & t.bit) && nla_put_u64(msg, t.attr, s->*t.field)) goto fail;
        nla_nest_end(msg, nest);
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}
int nl80211_dump_survey(skbuff* skb, netlink_callback* cb) {
    cfg80211_rdev* rdev;
    wireless_dev* wdev;
    // Must be read before the prepare call, which records its progress in cb->args.
    bool first = !cb->args[0];
    int err = nl80211_prepare_wdev_dump(cb, &rdev, &wdev);
    if (err) return err;
    // The request's attributes are parsed on the first part only.
    if (first) cb->args[3] = nl80211_fam.attrbuf[A::radio_statistics] != nullptr;
    bool radio_stats = cb->args[3] != 0;
    // From here on errors are only recorded, not returned at once, so that each path reaches the
    // rtnl_unlock at the end.
    if (!wdev->netdev) {
        err = -EINVAL;
    } else if (!rdev->ops->dump_survey) {
        err = -EOPNOTSUPP;
    } else {
        for (long idx = cb->args[2];; idx++) {
            survey_info survey = {};
            err = rdev->ops->dump_survey(&rdev->wiphy_, wdev->netdev, static_cast<int>(idx), &survey);
            // The driver signals the end of its list this way, so it is not an error. The stored
            // index makes the next part hit the end at once, add nothing and finish the dump.
            if (err == -ENOENT) {
                err = 0;
                cb->args[2] = idx;
                break;
            }
            if (err) break;
            // Skipped records still use up an index, as idx is the driver's numbering and not a
            // count of records sent.
            if (survey.channel && (survey.channel->flags & IEEE80211_CHAN_DISABLED)) continue;
            // A survey without a channel describes the radio as a whole and is sent only to those
            // who asked for it.
            if (!survey.channel && !radio_stats) continue;
            if (nl80211_send_survey(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, wdev->netdev, &survey) < 0) {
                // The message is full. err is still 0 here, so the length is returned and the next
                // part asks the driver for this index again.
                cb->args[2] = idx;
                break;
            }
        }
    }
    rtnl_unlock();
    return err ? err : static_cast<int>(skb->len);
}

}  // namespace nl80211_impl

// Announces a change of a scheduled scan, with the command chosen by the caller. The event names
// only the wiphy and the interface; a listener that wants details has to ask for them.
void nl80211_send_sched_scan(cfg80211_rdev* rdev, net_device* netdev, u8 cmd) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_SCAN, GFP_KERNEL);
}
void nl80211_send_scan_start(cfg80211_rdev* rdev, wireless_dev* wdev) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    if (nl80211_send_scan_msg(msg, rdev, wdev, C::trigger_scan) < 0) {
        kfree_skb(msg);
        return;
    }
    nl80211_multicast(msg, MCGRP_SCAN, GFP_KERNEL);
}
// Builds the final event without sending it. This lets the message be made while rdev->scan_req is
// still set, and sent after the request is gone.
skbuff* nl80211_build_scan_msg(cfg80211_rdev* rdev, wireless_dev* wdev, bool aborted) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return nullptr;
    if (nl80211_send_scan_msg(msg, rdev, wdev, aborted ? C::scan_aborted_event : C::scan_results_event) < 0) {
        kfree_skb(msg);
        return nullptr;
    }
    return msg;
}
void nl80211_send_scan_result(cfg80211_rdev*, skbuff* msg) {
    // Accepts the null that nl80211_build_scan_msg returns on failure; the event is then simply
    // lost.
    if (msg) nl80211_multicast(msg, MCGRP_SCAN, GFP_KERNEL);
}
