// Wake-on-WLAN and receive coalescing: the wireless core's triggers and
// rules become the firmware's wake-up filters (MEF) with its host-sleep
// conditions at a system suspend, and its coalescing rules.
//
// MEF_CFG body: criteria (32-bit), entries (16-bit, 1), the entry's mode
// (8-bit), action (8-bit), filter count (16-bit), then 13 bytes a filter:
// repeat (16-bit), packet offset (16-bit), 6 bytes and their count,
// type, action (0 for the first). COALESCE_CFG body: action (16-bit),
// rule count (16-bit), then 36 bytes a rule: delay (16-bit), field count,
// packet type, 4 fields of operation, operand length, offset (16-bit) and
// 4 operand bytes.
#include "main.h"

#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr u32 MEF_CRITERIA_BROADCAST = 0x1, MEF_CRITERIA_UNICAST = 0x2, MEF_CRITERIA_MULTICAST = 0x8;
constexpr u8 MEF_MODE_HOST_SLEEP = 1, MEF_ACTION_ALLOW_AND_WAKEUP_HOST = 3;
constexpr u8 TYPE_EQ = 0x41, TYPE_AND = 0x44, TYPE_OR = 0x45;
constexpr int MAX_MEF_FILTERS = 16, MEF_SEQ = 6;
constexpr u8 PACKET_TYPE_UNICAST = 1, PACKET_TYPE_MULTICAST = 2, PACKET_TYPE_BROADCAST = 3;
constexpr u8 RECV_FILTER_MATCH = 0x80, RECV_FILTER_NOT_MATCH = 0x81;
constexpr int MAX_COALESCE_RULES = 8, MAX_COALESCE_FIELDS = 4, COALESCE_OPERAND = 4;

struct mef_filter {
    u16 repeat, offset;
    u8 seq[MEF_SEQ], seq_len;
    u8 type, action;
};
struct mef_cfg {
    u32 criteria;
    int n_filters;
    mef_filter filters[MAX_MEF_FILTERS];
};
struct coalesce_field {
    u8 operation, operand_len;
    u16 offset;
    u8 operand[COALESCE_OPERAND];
};
struct coalesce_rule {
    u16 delay;
    u8 n_fields, pkt_type;
    coalesce_field fields[MAX_COALESCE_FIELDS];
};
struct coalesce_cfg {
    int n_rules;
    coalesce_rule rules[MAX_COALESCE_RULES];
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

void add_filter(mef_cfg* m, u16 repeat, u16 offset, const u8* seq, u8 len, u8 action) {
    mef_filter& f = m->filters[m->n_filters];
    f = {repeat, offset, {}, len, TYPE_EQ, static_cast<u8>(m->n_filters ? action : 0)};
    memcpy(f.seq, seq, len);
    m->n_filters++;
}

int set_mef_filter(mwifiex_private* priv, const cfg80211_wowlan* wow) {
    auto* m = static_cast<mef_cfg*>(kzalloc(sizeof(mef_cfg), GFP_KERNEL));
    if (!m) return -ENOMEM;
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
        case PACKET_TYPE_UNICAST: m->criteria |= MEF_CRITERIA_UNICAST; break;
        case PACKET_TYPE_BROADCAST: m->criteria |= MEF_CRITERIA_BROADCAST; break;
        case PACKET_TYPE_MULTICAST: m->criteria |= MEF_CRITERIA_MULTICAST; break;
        default: add_filter(m, 1, static_cast<u16>(offset), seq, seq[MEF_SEQ], TYPE_AND); break;
        }
    }
    // A magic packet repeats our address 16 times: seen at either of the
    // offsets its frame may carry it.
    if (!ret && wow->magic_pkt) {
        m->criteria |= MEF_CRITERIA_UNICAST;
        add_filter(m, 16, 28, priv->curr_addr, 6, TYPE_OR);
        add_filter(m, 16, 56, priv->curr_addr, 6, TYPE_OR);
    }
    if (!ret) {
        if (!m->criteria) m->criteria = MEF_CRITERIA_BROADCAST | MEF_CRITERIA_UNICAST | MEF_CRITERIA_MULTICAST;
        ret = mwifiex_send_cmd(priv, FWCMD_MEF_CFG, FWACT_SET, 0, m, true);
    }
    kfree(m);
    return ret;
}

mwifiex_adapter* adapter_of(wiphy* w) { return *static_cast<mwifiex_adapter**>(wiphy_priv(w)); }

}  // namespace

int mwifiex_cmd_mef_cfg(mwifiex_fw_cmd_header* cmd, const void* data_buf) {
    const auto* m = static_cast<const mef_cfg*>(data_buf);
    u8* b = cmd->params;
    put_le32(b, m->criteria);
    put_le16(b + 4, 1);
    b[6] = MEF_MODE_HOST_SLEEP;
    b[7] = MEF_ACTION_ALLOW_AND_WAKEUP_HOST;
    put_le16(b + 8, static_cast<u16>(m->n_filters));
    u8* p = b + 10;
    for (int i = 0; i < m->n_filters; i++, p += 13) {
        const mef_filter& f = m->filters[i];
        put_le16(p, f.repeat);
        put_le16(p + 2, f.offset);
        memcpy(p + 4, f.seq, MEF_SEQ);
        p[10] = f.seq_len;
        p[11] = f.type;
        p[12] = f.action;
    }
    cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + (p - b));
    return 0;
}

int mwifiex_cmd_coalesce_cfg(mwifiex_fw_cmd_header* cmd, const void* data_buf) {
    const auto* c = static_cast<const coalesce_cfg*>(data_buf);
    u8* b = cmd->params;
    put_le16(b, FWACT_SET);
    put_le16(b + 2, static_cast<u16>(c->n_rules));
    u8* p = b + 4;
    for (int i = 0; i < c->n_rules; i++, p += 36) {
        const coalesce_rule& r = c->rules[i];
        memset(p, 0, 36);
        put_le16(p, r.delay);
        p[2] = r.n_fields;
        p[3] = r.pkt_type;
        for (int k = 0; k < r.n_fields; k++) {
            u8* f = p + 4 + 8 * k;
            f[0] = r.fields[k].operation;
            f[1] = r.fields[k].operand_len;
            put_le16(f + 2, r.fields[k].offset);
            memcpy(f + 4, r.fields[k].operand, COALESCE_OPERAND);
        }
    }
    cmd->size = static_cast<u16>(FW_CMD_HEADER_LEN + (p - b));
    return 0;
}

// At a system suspend the firmware keeps watching for what may wake the
// host; without triggers, or off a network, nothing is set (the suspend
// goes on).
int mwifiex_cfg80211_suspend(wiphy* w, cfg80211_wowlan* wow) {
    mwifiex_private* priv = mwifiex_get_priv(adapter_of(w), MWIFIEX_BSS_ROLE_STA);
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
    mwifiex_private* priv = mwifiex_get_priv(adapter_of(w), MWIFIEX_BSS_ROLE_STA);
    if (!priv) return -EINVAL;
    auto* cfg = static_cast<coalesce_cfg*>(kzalloc(sizeof(coalesce_cfg), GFP_KERNEL));
    if (!cfg) return -ENOMEM;
    int ret = 0;
    for (int i = 0; c && !ret && i < c->n_rules && i < MAX_COALESCE_RULES; i++) {
        const cfg80211_coalesce_rules& in = c->rules[i];
        coalesce_rule& r = cfg->rules[cfg->n_rules++];
        r.delay = static_cast<u16>(in.delay);
        for (int k = 0; !ret && k < in.n_patterns && k < MAX_COALESCE_FIELDS; k++) {
            u8 seq[COALESCE_OPERAND + 1];
            int first;
            if (!mwifiex_is_pattern_supported(&in.patterns[k], seq, COALESCE_OPERAND, &first)) {
                pr_err("mwifiex: Pattern not supported\n");
                ret = -EOPNOTSUPP;
                break;
            }
            int offset = in.patterns[k].pkt_offset + first;
            if (u32 kind = address_kind(seq, seq[COALESCE_OPERAND], offset, COALESCE_OPERAND)) {
                if (r.pkt_type) {
                    pr_err("mwifiex: Multiple packet types not allowed\n");
                    ret = -EOPNOTSUPP;
                }
                r.pkt_type = static_cast<u8>(kind);
                continue;
            }
            coalesce_field& f = r.fields[r.n_fields++];
            f.operation = in.condition ? RECV_FILTER_NOT_MATCH : RECV_FILTER_MATCH;
            f.operand_len = seq[COALESCE_OPERAND];
            f.offset = static_cast<u16>(offset);
            memcpy(f.operand, seq, f.operand_len);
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
