// Custom IEs the firmware adds to the micro-AP's beacons, probe and
// association responses: the interface's table of numbered slots, the
// choice of a free slot, and the list sent to the firmware.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr u8 WPA_OUI[4] = {0x00, 0x50, 0xf2, 0x01};

// Whether another interface of the adapter holds slot idx.
bool slot_used_elsewhere(mwifiex_bss_priv* priv, u16 idx) {
    mwifiex_adapter_state* adapter = priv->adapter;
    for (int i = 0; i < adapter->priv_num; i++) {
        mwifiex_bss_priv* p = adapter->priv[i];
        if (!p || p == priv) continue;
        if (p->mgmt_ie[idx].mgmt_subtype_mask && p->mgmt_ie[idx].ie_length) return true;
    }
    return false;
}

// Takes a slot for a record asking for one: the one already holding the
// same mask, else a free one no other interface holds.
int choose_slot(mwifiex_bss_priv* priv, mwifiex_ie* ie) {
    u16 mask = ie->mgmt_subtype_mask, len = ie->ie_length;
    for (u16 i = 0; i < priv->adapter->max_mgmt_ie_index && i < MAX_MGMT_IE_INDEX; i++) {
        mwifiex_ie& slot = priv->mgmt_ie[i];
        if (slot.mgmt_subtype_mask == 0xffff) continue;
        bool take = false;
        if (slot.mgmt_subtype_mask == mask)
            take = len <= MWIFIEX_MAX_VSIE_LEN;
        else if (!slot.ie_length)
            take = !slot_used_elsewhere(priv, i);
        if (!take) continue;
        // The record's own length is bounded to a slot (the caller's
        // record may claim more than it holds).
        if (len > MWIFIEX_MAX_VSIE_LEN) return -1;
        memcpy(slot.ie_buffer, ie->ie_buffer, len);
        slot.ie_length = len;
        slot.ie_index = i;
        slot.mgmt_subtype_mask = mask;
        ie->ie_index = i;
        return 0;
    }
    return -1;
}

// Walks the list's records, giving each a slot or clearing the slot it
// names; the list's length is recounted as the slots hold them.
int update_list(mwifiex_bss_priv* priv, u8* list) {
    u16 left = get_le16(list + 2);
    u16 len = 0;
    u8* p = list + 4;
    while (left >= 4) {
        auto* ie = reinterpret_cast<mwifiex_ie*>(p);
        u32 rec = MWIFIEX_IE_HDR + ie->ie_length;
        if (rec > left) return -1;
        u16 idx = ie->ie_index;
        if (idx == MWIFIEX_AUTO_IDX_MASK) {
            if (choose_slot(priv, ie)) return -1;
            idx = ie->ie_index;
        } else {
            // Only deletions name a slot, and only a slot of the table.
            if (ie->mgmt_subtype_mask || idx >= priv->adapter->max_mgmt_ie_index || idx >= MAX_MGMT_IE_INDEX)
                return -1;
            if (slot_used_elsewhere(priv, idx)) return -1;
            ie->ie_length = 0;
            memcpy(&priv->mgmt_ie[idx], ie, sizeof(mwifiex_ie));
        }
        len = static_cast<u16>(len + MWIFIEX_IE_HDR + priv->mgmt_ie[idx].ie_length);
        p += rec;
        left = static_cast<u16>(left - rec);
    }
    put_le16(list + 2, len);
    return 0;
}

}  // namespace

int mwifiex_update_uap_custom_ie(mwifiex_bss_priv* priv, mwifiex_ie* beacon_ie, u16* beacon_idx, mwifiex_ie* pr_ie,
                                 u16* probe_idx, mwifiex_ie* ar_ie, u16* assoc_idx) {
    // Room for every slot: the records given are at most three.
    u8* list = static_cast<u8*>(kzalloc(4 + MAX_MGMT_IE_INDEX * sizeof(mwifiex_ie), GFP_KERNEL));
    if (!list) return -ENOMEM;
    put_le16(list, TLV_TYPE_MGMT_IE);
    u16 len = 0;
    mwifiex_ie* given[3] = {beacon_ie, pr_ie, ar_ie};
    for (mwifiex_ie* ie : given) {
        if (!ie) continue;
        // A record holds at most a slot's bytes.
        u16 n = ie->ie_length <= MWIFIEX_MAX_VSIE_LEN ? ie->ie_length : MWIFIEX_MAX_VSIE_LEN;
        memcpy(list + 4 + len, ie, MWIFIEX_IE_HDR + n);
        reinterpret_cast<mwifiex_ie*>(list + 4 + len)->ie_length = n;
        len = static_cast<u16>(len + MWIFIEX_IE_HDR + n);
    }
    put_le16(list + 2, len);
    int ret = update_list(priv, list);
    if (!ret && priv->bss_role == MWIFIEX_BSS_ROLE_UAP)
        ret = mwifiex_send_cmd(priv, FWCMD_UAP_SYS_CONFIG, FWACT_SET, 1, list, false);
    // The slots chosen, in the order the records were given.
    const u8* rec = list + 4;
    auto next = [&rec]() {
        u16 idx = get_le16(rec);
        rec += MWIFIEX_IE_HDR + get_le16(rec + 4);
        return idx;
    };
    if (beacon_ie) {
        u16 idx = next();
        if (*beacon_idx == MWIFIEX_AUTO_IDX_MASK) *beacon_idx = idx;
    }
    if (pr_ie) {
        u16 idx = next();
        if (*probe_idx == MWIFIEX_AUTO_IDX_MASK) *probe_idx = idx;
    }
    if (ar_ie) {
        u16 idx = next();
        if (*assoc_idx == MWIFIEX_AUTO_IDX_MASK) *assoc_idx = idx;
    }
    kfree(list);
    return ret;
}

int mwifiex_set_mgmt_ies(mwifiex_bss_priv* priv, const cfg80211_beacon_data* info) {
    if (!info->tail || !info->tail_len) return 0;
    auto* ie = static_cast<mwifiex_ie*>(kzalloc(sizeof(mwifiex_ie), GFP_KERNEL));
    if (!ie) return -ENOMEM;
    ie->ie_index = MWIFIEX_AUTO_IDX_MASK;
    ie->mgmt_subtype_mask = MGMT_MASK_BEACON | MGMT_MASK_PROBE_RESP | MGMT_MASK_ASSOC_RESP;
    // The RSN, WPA and channel-switch elements, whole, as far as a record
    // holds them.
    u16 len = 0;
    bool refused = false;
    const u8* t = info->tail;
    for (int pass = 0; pass < 3; pass++) {
        const u8* e = nullptr;
        for (size_t left = info->tail_len, off = 0; left >= 2 && t[off + 1] + 2u <= left;) {
            const u8* c = t + off;
            bool match = pass == 0   ? c[0] == 48
                         : pass == 1 ? c[0] == 221 && c[1] >= 4 && !memcmp(c + 2, WPA_OUI, 4)
                                     : c[0] == 37;
            if (match) {
                e = c;
                break;
            }
            off += c[1] + 2u;
            left -= c[1] + 2u;
        }
        if (!e) continue;
        if (len + e[1] + 2u > MWIFIEX_MAX_VSIE_LEN) {
            refused = true;
            continue;
        }
        memcpy(ie->ie_buffer + len, e, e[1] + 2u);
        len = static_cast<u16>(len + e[1] + 2);
    }
    if (refused) pr_err("mwifiex: beacon elements past the %d bytes of a custom IE left out\n", MWIFIEX_MAX_VSIE_LEN);
    if (!len) {
        kfree(ie);
        return 0;
    }
    ie->ie_length = len;
    u16 idx = MWIFIEX_AUTO_IDX_MASK;
    if (mwifiex_update_uap_custom_ie(priv, ie, &idx, nullptr, nullptr, nullptr, nullptr)) {
        kfree(ie);
        return -1;
    }
    priv->gen_idx = idx;
    kfree(ie);
    return 0;
}

int mwifiex_del_mgmt_ies(mwifiex_bss_priv* priv) {
    int ret = 0;
    if (priv->gen_idx != MWIFIEX_AUTO_IDX_MASK) {
        auto* ie = static_cast<mwifiex_ie*>(kzalloc(sizeof(mwifiex_ie), GFP_KERNEL));
        if (!ie) return -ENOMEM;
        ie->ie_index = priv->gen_idx;
        ret = mwifiex_update_uap_custom_ie(priv, ie, &priv->gen_idx, nullptr, &priv->proberesp_idx, nullptr,
                                           &priv->assocresp_idx);
        kfree(ie);
        if (ret) return -1;
        priv->gen_idx = MWIFIEX_AUTO_IDX_MASK;
    }
    mwifiex_ie* del[3] = {};
    u16* idx[3] = {&priv->beacon_idx, &priv->proberesp_idx, &priv->assocresp_idx};
    bool any = false;
    for (int i = 0; i < 3; i++) {
        if (*idx[i] == MWIFIEX_AUTO_IDX_MASK) continue;
        del[i] = static_cast<mwifiex_ie*>(kzalloc(sizeof(mwifiex_ie), GFP_KERNEL));
        if (!del[i]) {
            ret = -ENOMEM;
            break;
        }
        del[i]->ie_index = *idx[i];
        any = true;
    }
    if (!ret && any) ret = mwifiex_update_uap_custom_ie(priv, del[0], idx[0], del[1], idx[1], del[2], idx[2]);
    for (mwifiex_ie* d : del) kfree(d);
    return ret;
}
