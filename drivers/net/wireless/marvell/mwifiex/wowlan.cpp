// Wake-on-WLAN and receive coalescing: the wireless core's triggers and
// rules become the firmware's wake-up filters (MEF) with its host-sleep
// conditions at a system suspend, and its coalescing rules.
//
// MEF_CFG body: criteria (32-bit), entries (16-bit), the entry's mode
// (8-bit), action (8-bit), expression size (16-bit), then the filters as
// a stack program: per filter its repeat count as a number, its bytes as
// a byte sequence, its offset as a number, its type and (but for the
// first) the action joining it to the filters before. COALESCE_CFG body:
// action (16-bit), rule count (16-bit), then a rule TLV each: field
// count, packet type, delay (16-bit), fields of operation, operand
// length, offset (16-bit) and 4 operand bytes.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr u32 MEF_CRITERIA_BROADCAST = 0x1, MEF_CRITERIA_UNICAST = 0x2, MEF_CRITERIA_MULTICAST = 0x8;
constexpr u8 MEF_MODE_HOST_SLEEP = 1, MEF_ACTION_ALLOW_AND_WAKEUP_HOST = 3;
constexpr u8 TYPE_EQ = 0x41, TYPE_AND = 0x44, TYPE_OR = 0x45;
constexpr u8 MEF_TYPE_NUMBER = 1, MEF_TYPE_BYTESEQ = 2;
constexpr int MEF_SEQ = MWIFIEX_MEF_MAX_BYTESEQ;
constexpr u8 PACKET_TYPE_UNICAST = 1, PACKET_TYPE_MULTICAST = 2, PACKET_TYPE_BROADCAST = 3;
constexpr u8 RECV_FILTER_MATCH = 0x80, RECV_FILTER_NOT_MATCH = 0x81;
constexpr u16 TLV_TYPE_COALESCE_RULE = 0x019a;

struct mef_build {
    mwifiex_mef_entry entry;
    int n_filters;
};

// The masked bytes of a pattern, which must be one run of at most max:
// copied to seq, their count in seq[max]; *first is where the run starts.
bool mwifiex_is_pattern_supported(const cfg80211_pkt_pattern* p, u8* seq, int max, int* first) {
    int n = 0;
    bool after_run = false;
    *first = 0;
    for (int i = 0; i < p->pattern_len; i++) {
        if (p->mask[i / 8] & (1u << (i % 8))) {
            if (after_run || n == max) return false;
            if (!n) *first = i;
            seq[n++] = p->pattern[i];
        } else if (n) {
            after_run = true;
        }
    }
    seq[max] = static_cast<u8>(n);
    return n > 0;
}

// A pattern at the frame's start naming its destination's kind: unicast
// (one byte, group bit clear), broadcast (all-ones, len bytes), multicast.
// 0 when it names none.
u32 address_kind(const u8* seq, int len, int offset, int bcast_len) {
    static constexpr u8 ipv6_mc[2] = {0x33, 0x33}, ipv4_mc[3] = {0x01, 0x00, 0x5e};
    if (offset) return 0;
    if (len == 1 && !(seq[0] & 1)) return PACKET_TYPE_UNICAST;
    if (len == bcast_len) {
        bool ones = true;
        for (int i = 0; i < len; i++) ones = ones && seq[i] == 0xff;
        if (ones) return PACKET_TYPE_BROADCAST;
    }
    if ((len == 2 && !memcmp(seq, ipv6_mc, 2)) || (len == 3 && !memcmp(seq, ipv4_mc, 3))) return PACKET_TYPE_MULTICAST;
    return 0;
}

// False when the entry has no room: its expression would not fit the
// firmware's either.
bool add_filter(mef_build* m, u16 repeat, u16 offset, const u8* seq, u8 len, u8 action) {
    if (m->n_filters == MWIFIEX_MEF_MAX_FILTERS) return false;
    mwifiex_mef_filter& f = m->entry.filter[m->n_filters];
    f = {repeat, offset, {}, TYPE_EQ, static_cast<u8>(m->n_filters ? action : 0)};
    memcpy(f.byte_seq, seq, len);
    f.byte_seq[MEF_SEQ] = len;
    m->n_filters++;
    return true;
}

int set_mef_filter(mwifiex_bss_priv* priv, const cfg80211_wowlan* wow) {
    auto* m = static_cast<mef_build*>(kzalloc(sizeof(mef_build), GFP_KERNEL));
    if (!m) return -ENOMEM;
    m->entry.mode = MEF_MODE_HOST_SLEEP;
    m->entry.action = MEF_ACTION_ALLOW_AND_WAKEUP_HOST;
    mwifiex_ds_mef_cfg cfg = {0, 1, &m->entry};
    int ret = 0;
    for (int i = 0; i < wow->n_patterns; i++) {
        u8 seq[MEF_SEQ + 1];
        int first;
        if (!mwifiex_is_pattern_supported(&wow->patterns[i], seq, MEF_SEQ, &first)) {
            pr_err("mwifiex: Pattern not supported\n");
            ret = -EOPNOTSUPP;
            break;
        }
        int offset = wow->patterns[i].pkt_offset + first;
        switch (address_kind(seq, seq[MEF_SEQ], offset, 6)) {
        case PACKET_TYPE_UNICAST: cfg.criteria |= MEF_CRITERIA_UNICAST; break;
        case PACKET_TYPE_BROADCAST: cfg.criteria |= MEF_CRITERIA_BROADCAST; break;
        case PACKET_TYPE_MULTICAST: cfg.criteria |= MEF_CRITERIA_MULTICAST; break;
        default:
            if (!add_filter(m, 1, static_cast<u16>(offset), seq, seq[MEF_SEQ], TYPE_AND)) ret = -1;
            break;
        }
        if (ret) break;
    }
    // A magic packet repeats our address 16 times: seen at either of the
    // offsets its frame may carry it.
    if (!ret && wow->magic_pkt) {
        cfg.criteria |= MEF_CRITERIA_UNICAST;
        if (!add_filter(m, 16, 28, priv->curr_addr, 6, TYPE_OR) || !add_filter(m, 16, 56, priv->curr_addr, 6, TYPE_OR))
            ret = -1;
    }
    if (!ret) {
        if (!cfg.criteria) cfg.criteria = MEF_CRITERIA_BROADCAST | MEF_CRITERIA_UNICAST | MEF_CRITERIA_MULTICAST;
        ret = mwifiex_send_cmd(priv, FWCMD_MEF_CFG, FWACT_SET, 0, &cfg, true);
    }
    kfree(m);
    return ret;
}

mwifiex_adapter_state* adapter_of(wiphy* w) { return *static_cast<mwifiex_adapter_state**>(wiphy_priv(w)); }

}  // namespace

// A number of the expression: 32 bits and its marker.
static u8* mef_number(u8* p, u32 v) {
    put_le32(p, v);
    p[4] = MEF_TYPE_NUMBER;
    return p + 5;
}

int mwifiex_cmd_mef_cfg(mwifiex_fw_cmd_header* cmd, const mwifiex_ds_mef_cfg* mef) {
    u8* b = cmd->params;
    const mwifiex_mef_entry* e = mef->mef_entry;
    put_le32(b, mef->criteria);
    put_le16(b + 4, mef->num_entries);
    b[6] = e->mode;
    b[7] = e->action;
    u8* const expr = b + 10;
    u8* p = expr;
    for (const mwifiex_mef_filter& f : e->filter) {
        if (!f.filt_type) break;
        p = mef_number(p, f.repeat);
        const u8 n = f.byte_seq[MEF_SEQ] <= MEF_SEQ ? f.byte_seq[MEF_SEQ] : MEF_SEQ;
        memcpy(p, f.byte_seq, n);
        p[n] = n;
        p[n + 1] = MEF_TYPE_BYTESEQ;
        p = mef_number(p + n + 2, f.offset);
        *p++ = f.filt_type;
        if (f.filt_action) *p++ = f.filt_action;
    }
    const int size = static_cast<int>(p - expr);
    if (size > MWIFIEX_MEF_MAX_EXPR) {
        pr_err("mwifiex: MEF expression of %d bytes exceeds %d\n", size, MWIFIEX_MEF_MAX_EXPR);
        return -1;
    }
    put_le16(b + 8, static_cast<u16>(size));
    cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + 10 + size);
    return 0;
}

int mwifiex_cmd_coalesce_cfg(mwifiex_fw_cmd_header* cmd, const mwifiex_ds_coalesce_cfg* cfg) {
    u8* b = cmd->params;
    const u16 n = cfg->num_of_rules <= MWIFIEX_COALESCE_MAX_RULES ? cfg->num_of_rules : MWIFIEX_COALESCE_MAX_RULES;
    put_le16(b, FWACT_SET);
    put_le16(b + 2, n);
    u8* p = b + 4;
    for (int i = 0; i < n; i++) {
        const mwifiex_coalesce_rule& r = cfg->rule[i];
        const u8 fields = r.num_of_fields <= MWIFIEX_COALESCE_MAX_FILTERS ? r.num_of_fields : MWIFIEX_COALESCE_MAX_FILTERS;
        put_le16(p, TLV_TYPE_COALESCE_RULE);
        put_le16(p + 2, static_cast<u16>(4 + 8 * fields));
        p[4] = fields;
        p[5] = r.pkt_type;
        put_le16(p + 6, r.max_coalescing_delay);
        for (int k = 0; k < fields; k++) {
            u8* f = p + 8 + 8 * k;
            f[0] = r.params[k].operation;
            f[1] = r.params[k].operand_len;
            put_le16(f + 2, r.params[k].offset);
            memcpy(f + 4, r.params[k].operand_byte_stream, MWIFIEX_COALESCE_OPERAND);
        }
        p += 8 + 8 * fields;
    }
    cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + (p - b));
    return 0;
}

// At a system suspend the firmware keeps watching for what may wake the
// host; without triggers, or off a network, nothing is set (the suspend
// goes on).
int mwifiex_cfg80211_suspend(wiphy* w, cfg80211_wowlan* wow) {
    mwifiex_bss_priv* priv = mwifiex_get_priv(adapter_of(w), MWIFIEX_BSS_ROLE_STA);
    if (!wow) {
        pr_warn("mwifiex: None of the WOWLAN triggers enabled\n");
        return 0;
    }
    if (!priv || !priv->media_connected) {
        pr_warn("mwifiex: Can not configure WOWLAN in disconnected state\n");
        return 0;
    }
    if (wow->n_patterns || wow->magic_pkt) {
        if (int ret = set_mef_filter(priv, wow)) {
            pr_err("mwifiex: Failed to set MEF filter\n");
            return ret;
        }
    }
    if (wow->disconnect) {
        mwifiex_ds_hs_cfg hs = {1, 0x4, 0xff, 0xff};  // a MAC event: the link's loss
        if (int ret = mwifiex_set_hs_params(priv, FWACT_SET, true, &hs)) {
            pr_err("mwifiex: Failed to set HS params\n");
            return ret;
        }
    }
    return 0;
}

int mwifiex_cfg80211_resume(wiphy*) { return 0; }

void mwifiex_cfg80211_set_wakeup(wiphy* w, bool enabled) { device_set_wakeup_enable(adapter_of(w)->dev, enabled); }

int mwifiex_cfg80211_set_coalesce(wiphy* w, cfg80211_coalesce* c) {
    mwifiex_bss_priv* priv = mwifiex_get_priv(adapter_of(w), MWIFIEX_BSS_ROLE_STA);
    if (!priv) return -EINVAL;
    auto* cfg = static_cast<mwifiex_ds_coalesce_cfg*>(kzalloc(sizeof(mwifiex_ds_coalesce_cfg), GFP_KERNEL));
    if (!cfg) return -ENOMEM;
    int ret = 0;
    for (int i = 0; c && !ret && i < c->n_rules && i < MWIFIEX_COALESCE_MAX_RULES; i++) {
        const cfg80211_coalesce_rules& in = c->rules[i];
        mwifiex_coalesce_rule& r = cfg->rule[cfg->num_of_rules++];
        r.max_coalescing_delay = static_cast<u16>(in.delay);
        for (int k = 0; !ret && k < in.n_patterns && k < MWIFIEX_COALESCE_MAX_FILTERS; k++) {
            u8 seq[MWIFIEX_COALESCE_OPERAND + 1];
            int first;
            if (!mwifiex_is_pattern_supported(&in.patterns[k], seq, MWIFIEX_COALESCE_OPERAND, &first)) {
                pr_err("mwifiex: Pattern not supported\n");
                ret = -EOPNOTSUPP;
                break;
            }
            int offset = in.patterns[k].pkt_offset + first;
            if (u32 kind = address_kind(seq, seq[MWIFIEX_COALESCE_OPERAND], offset, MWIFIEX_COALESCE_OPERAND)) {
                if (r.pkt_type) {
                    pr_err("mwifiex: Multiple packet types not allowed\n");
                    ret = -EOPNOTSUPP;
                }
                r.pkt_type = static_cast<u8>(kind);
                continue;
            }
            mwifiex_coalesce_filt_field& f = r.params[r.num_of_fields++];
            f.operation = in.condition ? RECV_FILTER_NOT_MATCH : RECV_FILTER_MATCH;
            f.operand_len = seq[MWIFIEX_COALESCE_OPERAND];
            f.offset = static_cast<u16>(offset);
            memcpy(f.operand_byte_stream, seq, f.operand_len);
        }
        if (!ret && !r.pkt_type) {
            pr_err("mwifiex: Packet type can not be determined\n");
            ret = -EOPNOTSUPP;
        }
        if (ret) pr_err("mwifiex: Recheck the patterns provided for rule %d\n", i + 1);
    }
    if (!ret) ret = mwifiex_send_cmd(priv, FWCMD_COALESCE_CFG, FWACT_SET, 0, cfg, true);
    kfree(cfg);
    return ret;
}
