// The BSS table: entries reported by drivers from beacons and probe
// responses, their reference counts and ageing, and the end of a scan.
#include "core.h"
#include "sme.h"

#include <net/genetlink.h>
#include <net/iw_handler.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Valid only for a pub that is embedded in a cfg80211_internal_bss. A bare cfg80211_bss would
// yield a pointer to unrelated memory.
cfg80211_internal_bss* bss_from_pub(cfg80211_bss* pub) { return container_of(pub, cfg80211_internal_bss, pub); }

// Freeing waits for an RCU grace period, because ieee80211_bss_get_ie reads element lists without
// bss_lock. Null is accepted, so callers can pass whichever list an entry lacks.
void free_ies(const cfg80211_bss_ies* ies) {
    if (ies) kfree_rcu(const_cast<cfg80211_bss_ies*>(ies), rcu_head_);
}

// A null bssid or ssid matches anything. A non-null ssid with ssid_len 0 is not a wildcard: it
// matches only an entry whose SSID element is present and empty.
bool is_bss(const cfg80211_internal_bss* b, const u8* bssid, const u8* ssid, size_t ssid_len) {
    if (bssid && !ether_addr_equal(b->pub.bssid, bssid)) return false;
    if (!ssid) return true;
    const cfg80211_bss_ies* ies = b->pub.ies;
    if (!ies) return false;
    const u8* e = cfg80211_find_ie(0, ies->data, ies->len);
    return e && e[1] == ssid_len && !memcmp(e + 2, ssid, ssid_len);
}

// How SSIDs compare: as they stand, or in search of the hidden beacon
// entry a probe response belongs to (an empty SSID, or one of zeros of
// the same length).
enum bss_compare_mode { BSS_CMP_REGULAR, BSS_CMP_HIDE_ZLEN, BSS_CMP_HIDE_NUL };

// Both arguments point at an element's id byte, so [1] is the length and the body starts at +2.
// Lengths are compared first, which keeps memcmp within both bodies.
int cmp_elems(const u8* ie1, const u8* ie2) {
    if (ie1[1] != ie2[1]) return ie2[1] - ie1[1];
    return memcmp(ie1 + 2, ie2 + 2, ie1[1]);
}

// The entry's identity: channel, mesh identity, BSSID and SSID element.
int cmp_bss(const cfg80211_bss* a, const cfg80211_bss* b, bss_compare_mode mode) {
    if (a->channel != b->channel) return b->channel->center_freq - a->channel->center_freq;
    const cfg80211_bss_ies* a_ies = a->ies;
    const cfg80211_bss_ies* b_ies = b->ies;
    // An entry without elements equals nothing, not even another such entry.
    if (!a_ies) return -1;
    if (!b_ies) return 1;
    constexpr u16 ess_ibss = WLAN_CAPABILITY_ESS | WLAN_CAPABILITY_IBSS;
    // With neither capability bit set on both sides, the entries may be mesh stations. If both
    // carry elements 114 and 113, those two decide alone and the BSSID is not looked at, so
    // stations of one mesh on one channel share an entry. Otherwise the comparison falls through
    // to BSSID and SSID.
    if (!(a->capability & ess_ibss) && !(b->capability & ess_ibss)) {
        const u8* id1 = cfg80211_find_ie(114, a_ies->data, a_ies->len);
        const u8* id2 = cfg80211_find_ie(114, b_ies->data, b_ies->len);
        if (id1 && id2) {
            const int mesh_id_cmp = cmp_elems(id1, id2);
            const u8* conf1 = cfg80211_find_ie(113, a_ies->data, a_ies->len);
            const u8* conf2 = cfg80211_find_ie(113, b_ies->data, b_ies->len);
            if (conf1 && conf2) return mesh_id_cmp ? mesh_id_cmp : cmp_elems(conf1, conf2);
        }
    }
    if (int r = memcmp(a->bssid, b->bssid, 6)) return r;
    const u8* ie1 = cfg80211_find_ie(0, a_ies->data, a_ies->len);
    const u8* ie2 = cfg80211_find_ie(0, b_ies->data, b_ies->len);
    if (!ie1 && !ie2) return 0;
    if (!ie1) return -1;
    if (!ie2) return 1;
    switch (mode) {
    case BSS_CMP_HIDE_ZLEN:
        // Only the listed entry's length counts: 0 is a match, whatever SSID the probe response
        // has.
        return ie2[1];
    case BSS_CMP_HIDE_NUL:
        // For a probe response with the SSID "home", a listed SSID of four zero bytes matches,
        // while five zero bytes or "home" itself do not.
        if (ie1[1] != ie2[1]) return ie2[1] - ie1[1];
        for (int i = 0; i < ie2[1]; i++)
            if (ie2[i + 2]) return -1;
        return 0;
    case BSS_CMP_REGULAR:
        break;
    }
    return cmp_elems(ie1, ie2);
}

// Lock held: the listed entry equal to res in the given mode.
cfg80211_internal_bss* find_bss(cfg80211_rdev* rdev, const cfg80211_internal_bss* res, bss_compare_mode mode) {
    cfg80211_internal_bss* b;
    list_for_each_entry(b, &rdev->bss_list, list) {
        if (!cmp_bss(&res->pub, &b->pub, mode)) return b;
    }
    return nullptr;
}

// Null for an entry outside a hidden group and for the group's beacon entry itself. Groups are one
// level deep, which is why the reference helpers adjust just one further entry.
cfg80211_internal_bss* hidden_of(cfg80211_internal_bss* bss) {
    return bss->pub.hidden_beacon_bss ? bss_from_pub(bss->pub.hidden_beacon_bss) : nullptr;
}

void bss_free(cfg80211_internal_bss* bss) {
    // An entry that a connection still holds is left allocated even though its last reference is
    // gone.
    if (WARN_ON(atomic_read(&bss->hold))) return;
    // A group member's beacon elements are its hidden beacon entry's.
    if (!bss->pub.hidden_beacon_bss) free_ies(bss->pub.beacon_ies);
    free_ies(bss->pub.proberesp_ies);
    // Works for ungrouped entries too, because hidden_list is initialised to point at itself. An
    // uninitialised list head here would corrupt memory.
    list_del(&bss->hidden_list);
    // Unlike its element lists, the entry is freed at once with no grace period. Anyone using it
    // needs bss_lock or a reference.
    kfree(bss);
}

// Lock held. A reference on a group member counts on its hidden beacon
// entry too.
void bss_ref_get(cfg80211_internal_bss* bss) {
    bss->refcount++;
    if (cfg80211_internal_bss* h = hidden_of(bss)) h->refcount++;
}

void bss_ref_put(cfg80211_internal_bss* bss) {
    // The beacon entry is looked up before bss can be freed. Its count drops first but it is freed
    // last, since bss_free on the member reads hidden_beacon_bss and unhooks from a list whose
    // head lies in the beacon entry.
    cfg80211_internal_bss* h = hidden_of(bss);
    const bool free_hidden = h && --h->refcount == 0;
    if (--bss->refcount == 0) bss_free(bss);
    if (free_hidden) bss_free(h);
}

}  // namespace

// Lock held; false for an entry that is no longer listed, or a hidden
// beacon entry its probe responses still belong to.
bool __cfg80211_unlink_bss(cfg80211_rdev* rdev, cfg80211_internal_bss* bss) {
    // Relies on list_del_init below: an unlinked entry's list points at itself, so a second unlink
    // does nothing and the list's reference is dropped only once.
    if (list_empty(&bss->list)) return false;
    if (!list_empty(&bss->hidden_list)) {
        if (!bss->pub.hidden_beacon_bss) return false;
        // Leaving its group, it no longer hears of the beacon's updates:
        // it lets go of the shared elements the next update frees.
        list_del_init(&bss->hidden_list);
        // hidden_beacon_bss stays set on purpose. Later puts must still give back the counts this
        // entry added to the beacon entry, and bss_free must still see that the beacon elements
        // were not its own.
        bss->pub.beacon_ies = nullptr;
    }
    list_del_init(&bss->list);
    rdev->bss_entries--;
    // Drops the list's own reference, which may free bss. A caller without its own reference must
    // not touch the entry afterwards.
    bss_ref_put(bss);
    return true;
}

namespace {

// Lock held: room for one more entry. The oldest entry that no
// connection holds and no caller references goes; false when every entry
// is in use.
bool bss_make_room(cfg80211_rdev* rdev) {
    if (rdev->bss_entries < CFG80211_BSS_ENTRIES_LIMIT) return true;
    cfg80211_internal_bss* b;
    list_for_each_entry(b, &rdev->bss_list, list) {
        // A refcount of 1 is the list's reference alone. A beacon entry with group members always
        // has more, so the unlink below is not refused. The list runs from oldest to newest
        // because cfg80211_bss_update moves entries to the tail when they are heard again.
        if (atomic_read(&b->hold) || b->refcount != 1) continue;
        // b may be freed here. The plain iterator is fine only because the loop returns without
        // stepping on.
        __cfg80211_unlink_bss(rdev, b);
        rdev->bss_generation++;
        return true;
    }
    return false;
}

// Lock held: a new beacon entry with a hidden SSID (zeros, or empty)
// takes in the probe-response entries of the same BSS that revealed it.
void cfg80211_combine_bsses(cfg80211_rdev* rdev, cfg80211_internal_bss* beacon) {
    const cfg80211_bss_ies* ies = beacon->pub.beacon_ies;
    const u8* ie = cfg80211_find_ie(0, ies->data, ies->len);
    if (!ie) return;
    const int ssid_len = ie[1];
    for (int i = 0; i < ssid_len; i++)
        if (ie[i + 2]) return;
    cfg80211_internal_bss* b;
    list_for_each_entry(b, &rdev->bss_list, list) {
        if (!ether_addr_equal(b->pub.bssid, beacon->pub.bssid) || b->pub.channel != beacon->pub.channel ||
            b->pub.scan_width != beacon->pub.scan_width || b->pub.beacon_ies || !b->pub.ies)
            continue;
        const u8* ssid = cfg80211_find_ie(0, b->pub.ies->data, b->pub.ies->len);
        // An empty beacon SSID accepts an SSID of any length. One of four zeros accepts only
        // four-byte SSIDs.
        if (!ssid || (ssid_len && ssid[1] != ssid_len)) continue;
        if (WARN_ON_ONCE(b->pub.hidden_beacon_bss)) continue;
        if (WARN_ON_ONCE(!list_empty(&b->hidden_list))) list_del(&b->hidden_list);
        list_add(&b->hidden_list, &beacon->hidden_list);
        b->pub.hidden_beacon_bss = &beacon->pub;
        // The beacon entry takes over every count the member already has, so that later puts
        // balance. With a beacon at 1 and members at 1 and 3, it ends at 5.
        beacon->refcount += b->refcount;
        b->pub.beacon_ies = beacon->pub.beacon_ies;
    }
}

// Frames can be received on a neighbouring channel, so the number the sender announces wins over
// the receiving channel. Element 3 is tried first, then element 61. With neither usable, the
// receiving channel stands. An announced channel that the device lacks or has disabled gives null,
// and the report is dropped.
ieee80211_channel* cfg80211_get_bss_channel(wiphy* w, const u8* ie, size_t ielen, ieee80211_channel* channel) {
    int channel_number = -1;
    const u8* tmp = cfg80211_find_ie(3, ie, static_cast<int>(ielen));
    if (tmp && tmp[1] == 1) {
        channel_number = tmp[2];
    } else {
        tmp = cfg80211_find_ie(61, ie, static_cast<int>(ielen));
        if (tmp && tmp[1] >= 22) channel_number = tmp[2];
    }
    if (channel_number < 0) return channel;
    // The number is resolved within the band of the receiving channel, as channel numbers alone
    // can repeat between bands.
    int freq = ieee80211_channel_to_frequency(channel_number, channel->band);
    ieee80211_channel* ch = ieee80211_get_channel(w, freq);
    if (!ch || (ch->flags & IEEE80211_CHAN_DISABLED)) return nullptr;
    return ch;
}

void free_report_ies(cfg80211_internal_bss* tmp) {
    free_ies(tmp->pub.beacon_ies);
    free_ies(tmp->pub.proberesp_ies);
}

// Merges one report into the table. On success the element list in tmp belongs to the table, and
// the returned entry carries a reference that the caller must put. tmp itself can live on the
// stack.
cfg80211_internal_bss* cfg80211_bss_update(cfg80211_rdev* rdev, cfg80211_internal_bss* tmp, bool signal_valid) {
    if (WARN_ON(!tmp->pub.channel)) return nullptr;
    tmp->ts = jiffies;
    spin_lock_bh(&rdev->bss_lock);
    if (WARN_ON(!tmp->pub.ies)) {
        spin_unlock_bh(&rdev->bss_lock);
        return nullptr;
    }
    cfg80211_internal_bss* found = find_bss(rdev, tmp, BSS_CMP_REGULAR);
    if (found) {
        if (tmp->pub.proberesp_ies) {
            const cfg80211_bss_ies* old = found->pub.proberesp_ies;
            found->pub.proberesp_ies = tmp->pub.proberesp_ies;
            // The probe response becomes the preferred list in pub.ies. Later beacons then leave
            // pub.ies alone, because it no longer equals the old beacon list.
            found->pub.ies = tmp->pub.proberesp_ies;
            free_ies(old);
        } else if (tmp->pub.beacon_ies) {
            // A probe response's entry of a hidden group takes beacons
            // only through its group's beacon entry.
            if (found->pub.hidden_beacon_bss && !list_empty(&found->hidden_list)) {
                free_ies(tmp->pub.beacon_ies);
                spin_unlock_bh(&rdev->bss_lock);
                return nullptr;
            }
            const cfg80211_bss_ies* old = found->pub.beacon_ies;
            found->pub.beacon_ies = tmp->pub.beacon_ies;
            // Follows the replacement only if pub.ies pointed at the old beacon list. Without this
            // it would dangle once that list is freed below.
            if (found->pub.ies == old) found->pub.ies = tmp->pub.beacon_ies;
            cfg80211_internal_bss* member;
            // Group members share the beacon entry's list by pointer, so each one is switched over
            // before the old list is freed. For an entry without members the loop does nothing.
            list_for_each_entry(member, &found->hidden_list, hidden_list) {
                WARN_ON_ONCE(member->pub.beacon_ies != old);
                member->pub.beacon_ies = tmp->pub.beacon_ies;
            }
            free_ies(old);
        }
        found->pub.beacon_interval = tmp->pub.beacon_interval;
        found->pub.capability = tmp->pub.capability;
        // A signal measured too far off the BSS's channel is ignored, and the last good value
        // stays.
        if (signal_valid) found->pub.signal = tmp->pub.signal;
        found->ts = tmp->ts;
        // Heard again: the newest, last to give way.
        list_del(&found->list);
        list_add_tail(&found->list, &rdev->bss_list);
    } else {
        size_t sz = sizeof(*found) + rdev->wiphy_.bss_priv_size;
        // The spinlock is held, so the allocation must not sleep. kzalloc also leaves the driver's
        // private area behind the entry zeroed.
        found = bss_make_room(rdev) ? static_cast<cfg80211_internal_bss*>(kzalloc(sz, GFP_ATOMIC)) : nullptr;
        if (!found) {
            free_report_ies(tmp);
            spin_unlock_bh(&rdev->bss_lock);
            return nullptr;
        }
        // Copies the element pointers, not the elements. From here they belong to found, and tmp
        // must not free them.
        memcpy(&found->pub, &tmp->pub, sizeof(found->pub));
        found->ts = tmp->ts;
        // This first reference is the list's. The caller's is added by bss_ref_get at the end.
        found->refcount = 1;
        atomic_set(&found->hold, 0);
        INIT_LIST_HEAD(&found->hidden_list);
        if (tmp->pub.proberesp_ies) {
            // An exact match has already failed, so this probe response may reveal a hidden
            // network. A beacon entry with an empty SSID is preferred over one with zeros.
            cfg80211_internal_bss* hidden = find_bss(rdev, tmp, BSS_CMP_HIDE_ZLEN);
            if (!hidden) hidden = find_bss(rdev, tmp, BSS_CMP_HIDE_NUL);
            if (hidden && !hidden->pub.hidden_beacon_bss) {
                // Accounts for the list's reference on found, which the beacon entry must mirror
                // as it does for any member.
                hidden->refcount++;
                found->pub.hidden_beacon_bss = &hidden->pub;
                list_add(&found->hidden_list, &hidden->hidden_list);
                found->pub.beacon_ies = hidden->pub.beacon_ies;
            }
        } else {
            if (WARN_ON(!found->pub.beacon_ies)) {
                kfree(found);
                free_report_ies(tmp);
                spin_unlock_bh(&rdev->bss_lock);
                return nullptr;
            }
            cfg80211_combine_bsses(rdev, found);
        }
        list_add_tail(&found->list, &rdev->bss_list);
        rdev->bss_entries++;
    }
    rdev->bss_generation++;
    // Taken before the lock is released. Otherwise another caller could unlink and free the entry
    // before it is returned.
    bss_ref_get(found);
    spin_unlock_bh(&rdev->bss_lock);
    return found;
}

}  // namespace

extern "C" cfg80211_bss* cfg80211_inform_bss_width(wiphy* w, ieee80211_channel* rx_channel, u32 scan_width,
                                                   cfg80211_bss_frame_type ftype, const u8* bssid, u64 tsf,
                                                   u16 capability, u16 beacon_interval, const u8* ie, size_t ielen,
                                                   s32 signal, gfp_t gfp) {
    if (WARN_ON(!w)) return nullptr;
    // For this signal type the value is a level from 0 to 100. Other types are not range checked
    // here.
    if (WARN_ON(w->signal_type == CFG80211_SIGNAL_TYPE_UNSPEC && (signal < 0 || signal > 100))) return nullptr;
    // An element list longer than a frame can carry is a driver fault.
    if (WARN_ON(ielen > 2304)) return nullptr;
    ieee80211_channel* channel = cfg80211_get_bss_channel(w, ie, ielen, rx_channel);
    if (!channel) return nullptr;
    // Allocated before bss_lock is taken, which lets the caller's gfp flags allow sleeping. The
    // elements are copied, so the driver's buffer is free for reuse after the call.
    auto* ies = static_cast<cfg80211_bss_ies*>(kzalloc(sizeof(cfg80211_bss_ies) + ielen, gfp));
    if (!ies) return nullptr;
    ies->len = static_cast<int>(ielen);
    ies->tsf = tsf;
    memcpy(ies->data, ie, ielen);
    cfg80211_internal_bss tmp = {};
    memcpy(tmp.pub.bssid, bssid, 6);
    tmp.pub.channel = channel;
    tmp.pub.scan_width = scan_width;
    tmp.pub.signal = signal;
    tmp.pub.beacon_interval = beacon_interval;
    tmp.pub.capability = capability;
    if (ftype == CFG80211_BSS_FTYPE_PRESP) {
        tmp.pub.proberesp_ies = ies;
    } else {
        ies->from_beacon = ftype == CFG80211_BSS_FTYPE_BEACON;
        tmp.pub.beacon_ies = ies;
    }
    tmp.pub.ies = ies;
    int diff = static_cast<int>(rx_channel->center_freq) - channel->center_freq;
    // With reception at 2412 MHz and an announced channel at 2417, the difference is 5. The signal
    // counts only if max_adj_channel_rssi_comp is at least 5. If not, a new entry starts with 0
    // and a known one keeps its old value.
    bool signal_valid = (diff < 0 ? -diff : diff) <= w->max_adj_channel_rssi_comp;
    if (!signal_valid) tmp.pub.signal = 0;
    cfg80211_internal_bss* res = cfg80211_bss_update(wiphy_to_rdev(w), &tmp, signal_valid);
    if (!res) return nullptr;
    if (res->pub.capability & WLAN_CAPABILITY_ESS) regulatory_hint_found_beacon(w, channel, gfp);
    return &res->pub;
}
EXPORT_SYMBOL(cfg80211_inform_bss_width);

extern "C" cfg80211_bss* cfg80211_inform_bss_width_frame(wiphy* w, ieee80211_channel* rx_channel, u32 scan_width,
                                                         const u8* frame, size_t len, s32 signal, gfp_t gfp) {
    if (WARN_ON(!frame || !w)) return nullptr;
    // The fixed part is a 24-byte header, 8 bytes of timestamp, 2 of beacon interval and 2 of
    // capability. A 36-byte frame passes with an empty element list.
    if (WARN_ON(len < 36)) return nullptr;
    u64 tsf;
    u16 bi, capa;
    // memcpy because the frame buffer has no guaranteed alignment.
    memcpy(&tsf, frame + 24, 8);
    memcpy(&bi, frame + 32, 2);
    memcpy(&capa, frame + 34, 2);
    // Masks off the two low bits of the first byte, leaving type and subtype: 0x50 is a probe
    // response and 0x80 a beacon. Any other frame is still reported, with its elements stored as
    // beacon elements but from_beacon left false.
    const u8 stype = frame[0] & 0xFC;
    cfg80211_bss_frame_type ft = stype == 0x50   ? CFG80211_BSS_FTYPE_PRESP
                                 : stype == 0x80 ? CFG80211_BSS_FTYPE_BEACON
                                                 : CFG80211_BSS_FTYPE_UNKNOWN;
    return cfg80211_inform_bss_width(w, rx_channel, scan_width, ft, frame + 16, tsf, capa, bi, frame + 36, len - 36,
                                     signal, gfp);
}
EXPORT_SYMBOL(cfg80211_inform_bss_width_frame);

// Returns the first match from the oldest end of the list with a reference for the caller, or
// null. A null channel, bssid or ssid matches anything.
extern "C" cfg80211_bss* cfg80211_get_bss(wiphy* w, ieee80211_channel* channel, const u8* bssid, const u8* ssid,
                                          size_t ssid_len, u16 capa_mask, u16 capa_val) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    cfg80211_internal_bss* res = nullptr;
    unsigned long now = jiffies;
    spin_lock_bh(&rdev->bss_lock);
    cfg80211_internal_bss* b;
    list_for_each_entry(b, &rdev->bss_list, list) {
        // capa_val must lie within capa_mask; a bit set outside the mask can never match.
        if ((b->pub.capability & capa_mask) != capa_val) continue;
        if (channel && b->pub.channel != channel) continue;
        if (!is_valid_ether_addr(b->pub.bssid)) continue;
        // Stale entries are passed over even before an expiry pass removes them. An entry held by
        // a connection never counts as stale.
        if (!atomic_read(&b->hold) && time_after(now, b->ts + IEEE80211_SCAN_RESULT_EXPIRE)) continue;
        if (is_bss(b, bssid, ssid, ssid_len)) {
            res = b;
            bss_ref_get(res);
            break;
        }
    }
    spin_unlock_bh(&rdev->bss_lock);
    return res ? &res->pub : nullptr;
}
EXPORT_SYMBOL(cfg80211_get_bss);

// The caller must already have a reference, since the lock alone cannot revive an entry that was
// freed before the call.
extern "C" void cfg80211_ref_bss(wiphy* w, cfg80211_bss* pub) {
    if (!pub) return;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    spin_lock_bh(&rdev->bss_lock);
    bss_ref_get(bss_from_pub(pub));
    spin_unlock_bh(&rdev->bss_lock);
}
EXPORT_SYMBOL(cfg80211_ref_bss);

extern "C" void cfg80211_put_bss(wiphy* w, cfg80211_bss* pub) {
    if (!pub) return;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    spin_lock_bh(&rdev->bss_lock);
    // May free the entry, so pub must not be used after this unless the caller has another
    // reference.
    bss_ref_put(bss_from_pub(pub));
    spin_unlock_bh(&rdev->bss_lock);
}
EXPORT_SYMBOL(cfg80211_put_bss);

extern "C" void cfg80211_unlink_bss(wiphy* w, cfg80211_bss* pub) {
    if (WARN_ON(!pub)) return;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    spin_lock_bh(&rdev->bss_lock);
    if (__cfg80211_unlink_bss(rdev, bss_from_pub(pub))) rdev->bss_generation++;
    spin_unlock_bh(&rdev->bss_lock);
}
EXPORT_SYMBOL(cfg80211_unlink_bss);

// Needs bss_lock. Removes entries last heard strictly before expire_time, so one heard in that
// very tick stays. time_after keeps the test right when jiffies wraps.
void __cfg80211_bss_expire(cfg80211_rdev* rdev, unsigned long expire_time) {
    bool expired = false;
    cfg80211_internal_bss *b, *tmp;
    // The safe iterator is needed because unlinking can free b. The saved next entry survives, as
    // it is still listed and so keeps the list's reference.
    list_for_each_entry_safe(b, tmp, &rdev->bss_list, list) {
        if (atomic_read(&b->hold)) continue;
        if (!time_after(expire_time, b->ts)) continue;
        if (__cfg80211_unlink_bss(rdev, b)) expired = true;
    }
    if (expired) rdev->bss_generation++;
}

void cfg80211_bss_expire(cfg80211_rdev* rdev) {
    spin_lock_bh(&rdev->bss_lock);
    __cfg80211_bss_expire(rdev, jiffies - IEEE80211_SCAN_RESULT_EXPIRE);
    spin_unlock_bh(&rdev->bss_lock);
}

void cfg80211_bss_age(cfg80211_rdev* rdev, unsigned long age_secs) {
    unsigned long age_jiffies = msecs_to_jiffies(age_secs * 1000);
    spin_lock_bh(&rdev->bss_lock);
    cfg80211_internal_bss* b;
    // Moves every timestamp back by the same amount, as if the entries had been heard that much
    // earlier. Their order on the list is unchanged, and nothing is removed until an expiry runs.
    list_for_each_entry(b, &rdev->bss_list, list) b->ts -= age_jiffies;
    spin_unlock_bh(&rdev->bss_lock);
}

// The device's release: the list's reference of every entry.
void cfg80211_bss_flush_all(cfg80211_rdev* rdev) {
    spin_lock_bh(&rdev->bss_lock);
    cfg80211_internal_bss *b, *tmp;
    list_for_each_entry_safe(b, tmp, &rdev->bss_list, list) __cfg80211_unlink_bss(rdev, b);
    spin_unlock_bh(&rdev->bss_lock);
}

// With send_message false, the finished message is parked in scan_msg instead of sent. The next
// call finds it, sends it and returns without looking at scan_req.
void ___cfg80211_scan_done(cfg80211_rdev* rdev, bool send_message) {
    ASSERT_RTNL();
    if (rdev->scan_msg) {
        nl80211_send_scan_result(rdev, rdev->scan_msg);
        rdev->scan_msg = nullptr;
        return;
    }
    cfg80211_scan_request* request = rdev->scan_req;
    if (!request) return;
    wireless_dev* wdev = request->wdev;
    // A connection waiting for this scan (or for any scan to end) goes on.
    if (wdev->netdev) cfg80211_sme_scan_done(wdev->netdev);
    // An aborted scan may not have visited all channels, so silence proves nothing and old entries
    // stay.
    if (!request->aborted && (request->flags & NL80211_SCAN_FLAG_FLUSH)) {
        spin_lock_bh(&rdev->bss_lock);
        __cfg80211_bss_expire(rdev, request->scan_start);
        spin_unlock_bh(&rdev->bss_lock);
    }
    // Built while the request still exists, because it reads the scan's details before scan_req is
    // cleared and freed.
    skbuff* msg = nl80211_build_scan_msg(rdev, wdev, request->aborted);
    if (wdev->netdev) {
        // Wireless-extensions readers learn the results are in.
        if (!request->aborted) {
            wext_request_data wrqu = {};
            wireless_send_event(wdev->netdev, WEXT_GIWSCAN, &wrqu, nullptr);
        }
        // Gives up the device reference that goes with the request, after the last use of the
        // netdev.
        dev_put(wdev->netdev);
    }
    rdev->scan_req = nullptr;
    kfree(request);
    if (!send_message)
        rdev->scan_msg = msg;
    else
        nl80211_send_scan_result(rdev, msg);
}

void __cfg80211_scan_done(work_item* wk) {
    cfg80211_rdev* rdev = container_of(wk, cfg80211_rdev, scan_done_wk);
    rtnl_lock();
    ___cfg80211_scan_done(rdev, true);
    rtnl_unlock();
}

// ---- Scheduled scans ----
// The request is changed only under RTNL: the driver's calls from any
// context go through work items that take it. A socket's release reads it
// under RCU alone, so it is unpublished and freed after a grace period.

int __cfg80211_stop_sched_scan(cfg80211_rdev* rdev, bool driver_initiated) {
    ASSERT_RTNL();
    cfg80211_sched_scan_request* req = rdev->sched_scan_req;
    if (!req) return -ENOENT;
    net_device* dev = req->dev;
    if (!driver_initiated) {
        // If the driver refuses to stop, the request stays in place and its error is returned. A
        // stop the driver reported itself skips this call.
        if (int err = rdev->ops->stop_scheduled_scan(&rdev->wiphy_, dev)) return err;
    }
    nl80211_send_sched_scan(rdev, dev, 78);
    // Unpublish first, then free: new RCU readers see null, while those already holding the
    // pointer are covered by the grace period.
    rcu_assign_pointer(rdev->sched_scan_req, nullptr);
    kfree_rcu(req, rcu_head);
    return 0;
}

void __cfg80211_sched_scan_results(work_item* work) {
    cfg80211_rdev* rdev = container_of(work, cfg80211_rdev, sched_scan_results_wk);
    rtnl_lock();
    // The request may have been stopped between queueing and running; then there is nothing to
    // report.
    if (cfg80211_sched_scan_request* req = rdev->sched_scan_req) {
        // Results replace what the entries said before they were found.
        if (req->flags & NL80211_SCAN_FLAG_FLUSH) {
            spin_lock_bh(&rdev->bss_lock);
            __cfg80211_bss_expire(rdev, req->scan_start - 1);
            spin_unlock_bh(&rdev->bss_lock);
            // Restarting the mark makes the next batch of results flush whatever has not been
            // heard since this one.
            req->scan_start = jiffies;
        }
        nl80211_send_sched_scan(rdev, req->dev, 77);
    }
    rtnl_unlock();
}

// The owner's socket closed: the scan it started stops.
void cfg80211_sched_scan_stop_wk(work_item* work) {
    cfg80211_rdev* rdev = container_of(work, cfg80211_rdev, sched_scan_stop_wk);
    rtnl_lock();
    // The result is dropped because no one waits for it; -ENOENT just means the scan had already
    // ended.
    ignore_result(__cfg80211_stop_sched_scan(rdev, false));
    rtnl_unlock();
}

// Only queues work, so it takes no RTNL itself. Calls made while the work is still pending
// collapse into one run.
extern "C" void cfg80211_sched_scan_results(wiphy* w) {
    queue_work(cfg80211_wq, &wiphy_to_rdev(w)->sched_scan_results_wk);
}
EXPORT_SYMBOL(cfg80211_sched_scan_results);

// For callers that already hold RTNL; taking it again through cfg80211_sched_scan_stopped would
// deadlock.
extern "C" void cfg80211_sched_scan_stopped_rtnl(wiphy* w) {
    ignore_result(__cfg80211_stop_sched_scan(wiphy_to_rdev(w), true));
}
EXPORT_SYMBOL(cfg80211_sched_scan_stopped_rtnl);

extern "C" void cfg80211_sched_scan_stopped(wiphy* w) {
    // Taking RTNL can sleep, so this must be called from a context that may sleep.
    rtnl_lock();
    cfg80211_sched_scan_stopped_rtnl(w);
    rtnl_unlock();
}
EXPORT_SYMBOL(cfg80211_sched_scan_stopped);

extern "C" void cfg80211_scan_done(cfg80211_scan_request* request, bool aborted) {
    cfg80211_rdev* rdev = wiphy_to_rdev(request->wiphy);
    WARN_ON(request != rdev->scan_req);
    // Set before the work is queued, since the worker reads it. Once queued, the worker may free
    // the request at any time, so the driver must not touch it after this call.
    request->aborted = aborted;
    request->notified = true;
    queue_work(cfg80211_wq, &rdev->scan_done_wk);
}
EXPORT_SYMBOL(cfg80211_scan_done);

// The caller must be inside an RCU read section. The returned pointer leads into the entry's
// element list and is good only until that section ends, even if the caller has a reference on the
// entry.
extern "C" const u8* ieee80211_bss_get_ie(cfg80211_bss* bss, u8 ie) {
    const cfg80211_bss_ies* ies = rcu_dereference(bss->ies);
    return ies ? cfg80211_find_ie(ie, ies->data, ies->len) : nullptr;
}
EXPORT_SYMBOL(ieee80211_bss_get_ie);
