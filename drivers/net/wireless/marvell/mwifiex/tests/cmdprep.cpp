// Command bodies as the station builds them for the firmware: their
// sizes and the bytes the firmware reads (the 802.11d domain, the WMM
// status query, calibration data, the background-scan query, host sleep
// with its ARP filter, wake-up filter expressions and coalescing rules).
#include <ulvek/ethtool.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"
#include "drivers/net/wireless/marvell/mwifiex/tests/cmd_engine.h"
#include "tests/kernel/log-count.h"

namespace {

struct fixture {
    mwifiex_adapter_state* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    mwifiex_bss_priv* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    u8* buf = static_cast<u8*>(kzalloc(MWIFIEX_SIZE_OF_CMD_BUFFER, GFP_KERNEL));
    bool ok() const { return adapter && priv && buf; }
    fixture() {
        if (ok()) priv->adapter = adapter;
    }
    ~fixture() {
        kfree(buf);
        kfree(priv);
        kfree(adapter);
    }
    mwifiex_fw_cmd_header* cmd() { return reinterpret_cast<mwifiex_fw_cmd_header*>(buf); }
    const u8* body() const { return buf + FW_CMD_HEADER_LEN; }
    int prep(u16 id, u16 action, void* data) {
        memset(buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
        cmd()->command = id;
        return mwifiex_sta_prepare_cmd(priv, id, action, 0, data, cmd());
    }
};

mwifiex_mef_filter filter(u16 repeat, u16 offset, u8 n, u8 action) {
    mwifiex_mef_filter f = {repeat, offset, {}, 0x41, action};
    for (u8 i = 0; i < n; i++) f.byte_seq[i] = static_cast<u8>(0xa0 + i);
    f.byte_seq[MWIFIEX_MEF_MAX_BYTESEQ] = n;
    return f;
}

}  // namespace

KTEST_SUITE(mwifiex_cmd_domain_wmm_bgscan) {
    fixture f;
    KT_ASSERT(t, f.ok());
    auto& d = f.adapter->domain_reg;
    memcpy(d.country_code, "DE ", 3);
    // A get, or a set without triplets: the action alone.
    KT_EXPECT_EQ(t, f.prep(FWCMD_DOMAIN_INFO, FWACT_GET, nullptr), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 10);
    KT_EXPECT_EQ(t, f.prep(FWCMD_DOMAIN_INFO, FWACT_SET, nullptr), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 10);
    const u8 triplets[2][3] = {{1, 11, 20}, {12, 2, 17}};
    memcpy(d.triplet, triplets, sizeof triplets);
    d.no_of_triplet = 2;
    KT_EXPECT_EQ(t, f.prep(FWCMD_DOMAIN_INFO, FWACT_SET, nullptr), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 17 + 3 * 2);
    const u8 want[] = {1, 0, 7, 0, 9, 0, 'D', 'E', ' ', 1, 11, 20, 12, 2, 17};
    KT_EXPECT(t, !memcmp(f.body(), want, sizeof want));

    KT_EXPECT_EQ(t, f.prep(FWCMD_WMM_GET_STATUS, FWACT_GET, nullptr), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 100);
    KT_EXPECT_EQ(t, f.prep(FWCMD_BG_SCAN_QUERY, FWACT_GET, nullptr), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 9);
    KT_EXPECT_EQ(t, f.body()[0], 1);  // flush what was read
}

// The size of each fixed-form command the station builds, as the
// firmware takes it, from a record of zeros where one is read.
KTEST_SUITE(mwifiex_cmd_sizes) {
    fixture f;
    KT_ASSERT(t, f.ok());
    alignas(8) static u8 rec[256];
    constexpr u16 GET = FWACT_GET, SET = FWACT_SET;
    const struct {
        u16 id, action;
        u32 oid;
        bool record;
        int want;  // the size, or the preparer's failure
    } rows[] = {
        {FWCMD_GET_LOG, GET, 0, false, 84},
        {FWCMD_MAC_MULTICAST_ADR, SET, 0, true, 204},
        {FWCMD_SNMP_MIB, GET, 9, true, 142},
        {FWCMD_SNMP_MIB, SET, 9, true, 16},
        {FWCMD_SNMP_MIB, 2, 9, true, 14},
        {FWCMD_RF_TX_PWR, GET, 0, false, 14},
        {FWCMD_RF_ANTENNA, SET, 0, true, 12},
        {FWCMD_DEAUTHENTICATE, SET, 0, true, 16},
        {FWCMD_MAC_CONTROL, SET, 0, true, 12},
        {FWCMD_MAC_CONTROL, GET, 0, true, -1},
        {FWCMD_AD_HOC_STOP, SET, 0, false, 8},
        {FWCMD_MAC_ADDRESS, GET, 0, false, 16},
        {FWCMD_SUBSCRIBE_EVENT, GET, 0, true, 12},
        {FWCMD_TX_RATE_QUERY, GET, 0, false, 10},
        {FWCMD_IBSS_COALESCING_STATUS, SET, 0, true, 24},
        {FWCMD_VERSION_EXT, GET, 0, true, 137},
        {FWCMD_RSSI_INFO, GET, 0, false, 40},
        {FWCMD_FUNC_INIT, SET, 0, false, 8},
        {FWCMD_FUNC_SHUTDOWN, SET, 0, false, 8},
        {FWCMD_TXPWR_CFG, GET, 0, false, 16},
        {FWCMD_TX_RATE_CFG, GET, 0, false, 60},
        {FWCMD_P2P_MODE_CFG, SET, 0, true, 12},
        {FWCMD_SET_BSS_MODE, SET, 0, false, 9},
        {FWCMD_MGMT_FRAME_REG, SET, 0, true, 14},
        {FWCMD_REMAIN_ON_CHAN, SET, 0, true, 18},
        {FWCMD_TDLS_OPER, SET, 0, true, 18},
        {FWCMD_RECONFIGURE_TX_BUFF, GET, 0, false, 16},
        {FWCMD_RECONFIGURE_TX_BUFF, SET, 0, true, 16},
        {FWCMD_AMSDU_AGGR_CTRL, SET, 0, true, 14},
        {FWCMD_11N_CFG, SET, 0, true, 16},
        {0x0fff, SET, 0, false, -1},
    };
    for (const auto& r : rows) {
        memset(rec, 0, sizeof rec);
        const unsigned before = t->failures;
        const int ret = f.prep(r.id, r.action, r.record ? rec : nullptr);
        if (r.want < 0) {
            KT_EXPECT_EQ(t, ret, r.want);
        } else {
            KT_EXPECT_EQ(t, ret, 0);
            KT_EXPECT_EQ(t, f.cmd()->size, r.want);
        }
        if (t->failures != before) pr_info("case: command %#x action %u\n", r.id, r.action);
    }
    // The transmit buffer's size goes only with a set; the 11n
    // configuration's capabilities and information, and its
    // miscellaneous word only on 11ac hardware.
    put_le16(rec, 4096);
    KT_EXPECT_EQ(t, f.prep(FWCMD_RECONFIGURE_TX_BUFF, SET, rec), 0);
    KT_EXPECT_EQ(t, get_le16(f.body() + 2), 4096);
    const mwifiex_ds_11n_tx_cfg ht = {0x72, 0x05, 0x03};
    for (int vht = 0; vht < 2; vht++) {
        f.adapter->is_hw_11ac_capable = vht;
        KT_EXPECT_EQ(t, f.prep(FWCMD_11N_CFG, SET, const_cast<mwifiex_ds_11n_tx_cfg*>(&ht)), 0);
        const u8 want[] = {1, 0, 0x72, 0, 0x05, 0, static_cast<u8>(vht ? 3 : 0), 0};
        KT_EXPECT(t, !memcmp(f.body(), want, sizeof want));
    }
}

// Direct-link operations: the firmware's action for each, the refusals,
// and a configuration's parts in order.
KTEST_SUITE(mwifiex_cmd_tdls_oper) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_tdls_oper_req req = {0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    const struct {
        u16 action;
        int want;
        u16 fw_action;
    } ops[] = {{MWIFIEX_TDLS_DISABLE_LINK, 0, 0}, {MWIFIEX_TDLS_CREATE_LINK, 0, 1},
               {MWIFIEX_TDLS_ENABLE_LINK, -ENOTSUPP, 0}, {MWIFIEX_TDLS_CONFIG_LINK, -ENODATA, 0}};
    for (const auto& o : ops) {
        req.tdls_action = o.action;
        KT_EXPECT_EQ(t, f.prep(FWCMD_TDLS_OPER, FWACT_SET, &req), o.want);
        if (!o.want) {
            KT_EXPECT_EQ(t, f.cmd()->size, 18);
            KT_EXPECT_EQ(t, get_le16(f.body()), o.fw_action);
        }
    }
    u8 ht[26] = {0x6e}, vht[12] = {0x92}, rates[2] = {0x82, 0x84}, ext[1] = {0x20};
    station_parameters sp = {};
    sp.capability = 0x0431;
    sp.uapsd_queues = 0x0f;
    sp.max_sp = 2;
    sp.ht_capa = ht;
    sp.vht_capa = vht;
    sp.supported_rates = rates;
    sp.supported_rates_len = 2;
    sp.ext_capab = ext;
    sp.ext_capab_len = 1;
    sp.aid = 5;
    f.priv->sta_params = &sp;
    req.tdls_action = MWIFIEX_TDLS_CONFIG_LINK;
    KT_EXPECT_EQ(t, f.prep(FWCMD_TDLS_OPER, FWACT_SET, &req), 0);
    f.priv->sta_params = nullptr;
    // Capability, QoS information, HT, rates, extended capabilities, VHT,
    // association id, idle time-out.
    const u8* p = f.body() + 10;
    KT_EXPECT_EQ(t, get_le16(p), 0x0431);
    p += 2;
    const struct {
        u16 type, len;
        u8 first;
    } tlvs[] = {{0x002e, 1, 0x4f}, {0x002d, 26, 0x6e}, {0x0001, 2, 0x82}, {0x007f, 1, 0x20},
                {0x00bf, 12, 0x92}, {0x00c5, 2, 5},     {0x01c2, 2, 60}};
    for (const auto& v : tlvs) {
        KT_EXPECT_EQ(t, get_le16(p), v.type);
        KT_EXPECT_EQ(t, get_le16(p + 2), v.len);
        KT_EXPECT_EQ(t, p[4], v.first);
        p += 4 + v.len;
    }
    KT_EXPECT_EQ(t, f.cmd()->size, p - f.buf);
}

// Key commands by kind of key and interface: the size, key type and key
// information the firmware reads; the answer to a group key.
KTEST_SUITE(mwifiex_cmd_key_material) {
    fixture f;
    KT_ASSERT(t, f.ok());
    constexpr u32 UNI = MWIFIEX_KEY_INDEX_UNICAST;
    enum : u8 { IGTK = 1, CURRENT = 2, SEQ = 4, BCAST = 8 };
    enum : u8 { STA, UAP, ADHOC };
    const struct {
        u16 action;
        u32 len, index;
        u8 flags, role;
        bool disable, gtk_set;
        u16 size;
        u8 type;
        u16 info;
    } rows[] = {
        {FWACT_GET, 0, UNI, 0, STA, false, false, 24, 0, 0x0002},
        {FWACT_GET, 0, 4, IGTK, STA, false, false, 24, 0, 0x0401},
        {FWACT_SET, 0, UNI, 0, STA, true, false, 24, 0, 0x0003},
        {FWACT_SET, 5, 2, CURRENT | BCAST, STA, false, false, 39, 0, 0x0007},
        {FWACT_SET, 5, 1, BCAST, STA, false, false, 39, 0, 0x000f},
        {FWACT_SET, 13, 2, BCAST, STA, false, false, 39, 0, 0x0005},
        {FWACT_SET, 13, 2, 0, STA, false, false, 39, 0, 0x000e},
        {FWACT_SET, 5, 2, BCAST, UAP, false, false, 39, 0, 0x0007},
        {FWACT_SET, 16, 1, BCAST, STA, false, false, 50, 2, 0x002d},
        {FWACT_SET, 16, 1, BCAST, STA, false, true, 50, 2, 0x0025},
        {FWACT_SET, 16, UNI, 0, STA, false, false, 50, 2, 0x003e},
        {FWACT_SET, 16, UNI, SEQ, STA, false, true, 50, 2, 0x0036},
        {FWACT_SET, 32, UNI, 0, STA, false, true, 66, 1, 0x0036},
        {FWACT_SET, 32, 2, BCAST, STA, false, true, 66, 1, 0x0025},
        {FWACT_SET, 16, 4, IGTK | BCAST, STA, false, true, 50, 4, 0x0424},
        {FWACT_SET, 16, UNI, 0, ADHOC, false, true, 50, 2, 0x003e},
        {FWACT_SET, 16, 1, BCAST, ADHOC, false, true, 50, 2, 0x002d},
        {FWACT_SET, 20, UNI, 0, STA, false, true, 0, 0, 0},
    };
    static constexpr u8 peer[6] = {0x02, 0x41, 0x50, 0, 0, 1};
    f.priv->wep_key_curr_index = 1;
    f.adapter->key_api_major_ver = 2;
    for (const auto& r : rows) {
        const unsigned before = t->failures;
        mwifiex_ds_encrypt_key enc = {};
        enc.key_disable = r.disable;
        enc.key_index = r.index;
        enc.key_len = r.len;
        for (u32 i = 0; i < r.len; i++) enc.key_material[i] = static_cast<u8>(0x10 + i);
        if (r.flags & BCAST)
            memset(enc.mac_addr, 0xff, 6);
        else
            memcpy(enc.mac_addr, peer, 6);
        enc.is_igtk_key = r.flags & IGTK;
        enc.is_current_wep_key = r.flags & CURRENT;
        enc.is_rx_seq_valid = r.flags & SEQ;
        enc.pn_len = 6;
        memset(enc.pn, 0x77, 6);
        f.priv->bss_role = r.role == UAP ? MWIFIEX_BSS_ROLE_UAP : MWIFIEX_BSS_ROLE_STA;
        f.priv->bss_mode = r.role == ADHOC ? NL80211_IFTYPE_ADHOC : NL80211_IFTYPE_STATION;
        f.priv->wpa_is_gtk_set = r.gtk_set;
        KT_EXPECT_EQ(t, f.prep(FWCMD_KEY_MATERIAL, r.action, &enc), 0);
        const u8* v = f.body() + 6;
        KT_EXPECT_EQ(t, f.cmd()->size, r.size);
        if (r.size) {
            KT_EXPECT_EQ(t, get_le16(f.body()), r.disable ? u16(FWACT_REMOVE) : r.action);
            KT_EXPECT_EQ(t, get_le16(f.body() + 4), r.size - 14);
            KT_EXPECT_EQ(t, v[6], r.index & 0x0f);
            KT_EXPECT_EQ(t, get_le16(v + 8), r.info);
        }
        if (r.size > 24) KT_EXPECT_EQ(t, v[7], r.type);
        if (r.size >= 50) {
            // The receive sequence only when it is valid, then the key.
            KT_EXPECT_EQ(t, v[10], (r.flags & SEQ) ? 0x77 : 0);
            KT_EXPECT_EQ(t, get_le16(v + 18), r.len);
            KT_EXPECT_EQ(t, v[20 + r.len - 1], 0x10 + r.len - 1);
        }
        if (t->failures != before) pr_info("case: key of %u bytes, index %#x, flags %#x\n", r.len, r.index, r.flags);
    }
    // A firmware without key API 2 takes the older format: TLV 0x0100
    // {type, information, length, key}, WEP keys from the interface.
    f.adapter->key_api_major_ver = 0;
    f.priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    const struct {
        u32 len, index, oid;
        u8 flags, role;
        u16 size, type, info, key_len;
    } v1[] = {
        {16, UNI, 1, 0, STA, 36, 2, 0x0006, 16},  {16, 1, 1, BCAST, STA, 36, 2, 0x0005, 16},
        {16, 4, 1, IGTK, STA, 44, 4, 0x0404, 24}, {32, UNI, 0, 0, STA, 52, 1, 0x0006, 32},
        {32, 2, 1, BCAST, STA, 52, 1, 0x0005, 32}, {16, UNI, 1, 0, UAP, 46, 2, 0x0006, 16},
        {20, UNI, 1, 0, STA, 0, 0, 0, 0},
    };
    for (const auto& r : v1) {
        const unsigned before = t->failures;
        mwifiex_ds_encrypt_key enc = {};
        enc.key_index = r.index;
        enc.key_len = r.len;
        for (u32 i = 0; i < r.len; i++) enc.key_material[i] = static_cast<u8>(0x10 + i);
        memcpy(enc.mac_addr, peer, 6);
        enc.is_igtk_key = r.flags & IGTK;
        memset(enc.pn, 0x77, 8);
        f.priv->bss_role = r.role == UAP ? MWIFIEX_BSS_ROLE_UAP : MWIFIEX_BSS_ROLE_STA;
        memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
        f.cmd()->command = FWCMD_KEY_MATERIAL;
        KT_EXPECT_EQ(t, mwifiex_sta_prepare_cmd(f.priv, FWCMD_KEY_MATERIAL, FWACT_SET, r.oid, &enc, f.cmd()), 0);
        KT_EXPECT_EQ(t, f.cmd()->size, r.size);
        const u8* v = f.body() + 6;
        if (r.size) {
            KT_EXPECT_EQ(t, get_le16(f.body() + 2), 0x0100);
            KT_EXPECT_EQ(t, get_le16(f.body() + 4), r.key_len + 6);
            KT_EXPECT_EQ(t, get_le16(v), r.type);
            KT_EXPECT_EQ(t, get_le16(v + 2), r.info);
            KT_EXPECT_EQ(t, get_le16(v + 4), r.key_len);
            // An IGTK's packet number comes first, then its key.
            KT_EXPECT_EQ(t, v[6], (r.flags & IGTK) ? 0x77 : 0x10);
        }
        if (r.role == UAP) {
            KT_EXPECT_EQ(t, get_le16(v + 6 + r.key_len), 0x0120);
            KT_EXPECT(t, !memcmp(v + 6 + r.key_len + 4, peer, 6));
        }
        if (t->failures != before) pr_info("case: older key of %u bytes, index %#x\n", r.len, r.index);
    }
    f.priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    KT_EXPECT_EQ(t, f.prep(FWCMD_KEY_MATERIAL, FWACT_GET, nullptr), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 10);
    // The stored WEP keys in slot order, the current one the default; a
    // stored key of a length WEP has not fails naming its slot.
    static constexpr char mark[] = "mwifiex-test: stored WEP keys\n";
    printk(KERN_INFO "%s", mark);
    f.priv->wep_key[0] = {0, 0, 5, {1, 2, 3, 4, 5}};
    f.priv->wep_key[1] = {0, 1, 13, {9}};
    KT_EXPECT_EQ(t, f.prep(FWCMD_KEY_MATERIAL, FWACT_SET, nullptr), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 10 + (4 + 13) + (4 + 21));
    const u8* w = f.body() + 2;
    const u8 first[] = {0x00, 0x01, 13, 0, 0, 0, 7, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5};
    KT_EXPECT(t, !memcmp(w, first, sizeof first));
    KT_EXPECT_EQ(t, w[17 + 10], 1);  // slot 1
    KT_EXPECT_EQ(t, w[17 + 11], 1);  // the current key
    f.priv->wep_key[2].key_length = 10;
    KT_EXPECT_EQ(t, f.prep(FWCMD_KEY_MATERIAL, FWACT_SET, nullptr), -1);
    KT_EXPECT_EQ(t, log_count("key3 Length = 10 is incorrect\n", mark), 1);
    memset(f.priv->wep_key, 0, sizeof f.priv->wep_key);
    // Removing a micro-AP's key asks nothing of the firmware (no command
    // slot is free here: one asked for would fail).
    INIT_LIST_HEAD(&f.adapter->cmd_free_q);
    spin_lock_init(&f.adapter->cmd_free_q_lock);
    f.priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
    KT_EXPECT_EQ(t, mwifiex_set_encode(f.priv, nullptr, nullptr, 0, 1, peer, 1), 0);
    f.priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    KT_EXPECT_EQ(t, mwifiex_set_encode(f.priv, nullptr, nullptr, 0, 1, peer, 1), -1);

    // The firmware's answer to a group key set completes the keys; to a
    // pairwise one, not (the newer format's answer, key information at
    // offset 14).
    f.adapter->key_api_major_ver = 2;
    static constexpr u16 infos[] = {0x0036, 0x0025};
    for (u16 info : infos) {
        f.priv->wpa_is_gtk_set = false;
        f.priv->scan_block = true;
        memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
        mwifiex_fw_cmd_header* r = f.cmd();
        r->command = FWCMD_KEY_MATERIAL;
        r->size = 50;
        put_le16(f.buf + 8, FWACT_SET);
        put_le16(f.buf + 8 + 14, info);
        KT_EXPECT_EQ(t, mwifiex_process_sta_cmdresp(f.priv, FWCMD_KEY_MATERIAL, r), 0);
        KT_EXPECT_EQ(t, f.priv->wpa_is_gtk_set, info == 0x0025);
        KT_EXPECT_EQ(t, f.priv->scan_block, info != 0x0025);
    }
}

KTEST_SUITE(mwifiex_cmd_cfg_data) {
    fixture f;
    KT_ASSERT(t, f.ok());
    KT_EXPECT_EQ(t, f.prep(FWCMD_CFG_DATA, FWACT_SET, nullptr), -1);  // no calibration file
    static const u8 text[] = "1a \tFF\t0b\n";
    firmware cal = {sizeof text - 1, text, nullptr, nullptr};
    f.adapter->cal_data = &cal;
    int dt = 0;
    KT_EXPECT_EQ(t, f.prep(FWCMD_CFG_DATA, FWACT_SET, &dt), -ENOSYS);  // device-tree properties
    KT_EXPECT_EQ(t, f.prep(FWCMD_CFG_DATA, FWACT_SET, nullptr), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 8 + 3);
    const u8 want[] = {0x1a, 0xff, 0x0b};
    KT_EXPECT(t, !memcmp(f.body(), want, 3));
    f.adapter->cal_data = nullptr;
}

KTEST_SUITE(mwifiex_cmd_host_sleep_arp) {
    fixture f;
    KT_ASSERT(t, f.ok());
    static const u8 arp[] = {0x08, 0x06, 0xc0, 0x00, 0x02, 0x02};
    memcpy(f.adapter->arp_filter, arp, sizeof arp);
    f.adapter->arp_filter_size = sizeof arp;
    decltype(mwifiex_adapter_state::hs_cfg) hs = {0x4, 0xff, 0xff};
    KT_EXPECT_EQ(t, f.prep(FWCMD_HS_CFG_ENH, FWACT_SET, &hs), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 16 + sizeof arp);
    KT_EXPECT(t, !memcmp(f.body() + 8, arp, sizeof arp));
    hs.conditions = HS_CFG_CANCEL;  // a cancel never carries it
    KT_EXPECT_EQ(t, f.prep(FWCMD_HS_CFG_ENH, FWACT_SET, &hs), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 16);
    hs.conditions = 0x4;
    f.adapter->arp_filter_size = MWIFIEX_ARP_FILTER_MAX + 1;  // nor a stored filter past its room
    KT_EXPECT_EQ(t, f.prep(FWCMD_HS_CFG_ENH, FWACT_SET, &hs), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 16);
    KT_EXPECT_EQ(t, f.prep(FWCMD_HS_CFG_ENH, FWACT_SET, nullptr), 0);  // activate
    KT_EXPECT_EQ(t, f.cmd()->size, 16);
    KT_EXPECT_EQ(t, get_le16(f.body()), 2);
}

KTEST_SUITE(mwifiex_cmd_mef_expression) {
    fixture f;
    KT_ASSERT(t, f.ok());
    auto* e = static_cast<mwifiex_mef_entry*>(kzalloc(sizeof(mwifiex_mef_entry), GFP_KERNEL));
    KT_ASSERT(t, e);
    e->mode = 1;
    e->action = 3;
    mwifiex_ds_mef_cfg cfg = {0x2, 1, e};
    // One filter: repeat, its bytes, offset, type; no action for the first.
    e->filter[0] = filter(1, 12, 2, 0);
    KT_EXPECT_EQ(t, f.prep(FWCMD_MEF_CFG, FWACT_SET, &cfg), 0);
    const u8 one[] = {2, 0, 0, 0, 1, 0, 1, 3, 15, 0, 1, 0, 0, 0, 1, 0xa0, 0xa1, 2, 2, 12, 0, 0, 0, 1, 0x41};
    KT_EXPECT_EQ(t, f.cmd()->size, 8 + sizeof one);
    KT_EXPECT(t, !memcmp(f.body(), one, sizeof one));
    // A filter of n bytes takes n + 13 bytes, n + 14 with its action: six
    // filters (the first without an action) of 17 bytes in all are 100
    // bytes of expression, of 18 bytes 101.
    const struct {
        u8 first_len;
        int want;
    } cases[] = {{2, 0}, {3, -1}};
    for (const auto& c : cases) {
        memset(e->filter, 0, sizeof e->filter);
        e->filter[0] = filter(1, 0, c.first_len, 0);
        for (int i = 1; i < 6; i++) e->filter[i] = filter(1, 0, 3, 0x44);
        KT_EXPECT_EQ(t, f.prep(FWCMD_MEF_CFG, FWACT_SET, &cfg), c.want);
        if (!c.want) KT_EXPECT_EQ(t, f.cmd()->size, 8 + 10 + 100);
    }
    // A filter type of 0 ends the list.
    e->filter[1].filt_type = 0;
    KT_EXPECT_EQ(t, f.prep(FWCMD_MEF_CFG, FWACT_SET, &cfg), 0);
    KT_EXPECT_EQ(t, get_le16(f.body() + 8), 3 + 13);
    kfree(e);
}

KTEST_SUITE(mwifiex_cmd_coalesce_rules) {
    fixture f;
    KT_ASSERT(t, f.ok());
    auto* c = static_cast<mwifiex_ds_coalesce_cfg*>(kzalloc(sizeof(mwifiex_ds_coalesce_cfg), GFP_KERNEL));
    KT_ASSERT(t, c);
    c->num_of_rules = 2;
    c->rule[0] = {20, 1, 1, {{0x80, 2, 12, {0x08, 0x00}}}};
    c->rule[1] = {40, 0, 3, {}};
    KT_EXPECT_EQ(t, f.prep(FWCMD_COALESCE_CFG, FWACT_SET, c), 0);
    const u8 want[] = {1, 0, 2, 0,                                                  // action, rules
                       0x9a, 0x01, 12, 0, 1, 1, 20, 0, 0x80, 2, 12, 0, 0x08, 0, 0, 0,  // rule 1
                       0x9a, 0x01, 4, 0, 0, 3, 40, 0};                                // rule 2
    KT_EXPECT_EQ(t, f.cmd()->size, 12 + (8 + 8) + 8);
    KT_EXPECT(t, !memcmp(f.body(), want, sizeof want));
    c->num_of_rules = 0;  // no rules: the firmware's are cleared
    KT_EXPECT_EQ(t, f.prep(FWCMD_COALESCE_CFG, FWACT_SET, c), 0);
    KT_EXPECT_EQ(t, f.cmd()->size, 12);
    kfree(c);
}

// What the station takes from the firmware: a domain answer's triplet
// count and action, an A-MSDU size event bounded by the buffer in use,
// the power-save answers and refusal, the AP sending us away during WPS,
// an ad-hoc merge, the version answer, a refused scan.
KTEST_SUITE(mwifiex_sta_answers_and_events) {
    fixture f;
    KT_ASSERT(t, f.ok());
    const struct {
        u16 action;
        u16 triplets;
        int want;
    } domains[] = {{1, 83, 0}, {1, 84, -1}, {0, 0, 0}, {2, 1, -1}};
    for (const auto& d : domains) {
        memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
        mwifiex_fw_cmd_header* r = f.cmd();
        r->command = FWCMD_DOMAIN_INFO;
        u8* b = f.buf + FW_CMD_HEADER_LEN;
        put_le16(b, d.action);
        put_le16(b + 2, 7);
        put_le16(b + 4, static_cast<u16>(3 + 3 * d.triplets));
        r->size = static_cast<u16>(FW_CMD_HEADER_LEN + 6 + 3 + 3 * d.triplets);
        KT_EXPECT_EQ(t, mwifiex_process_sta_cmdresp(f.priv, FWCMD_DOMAIN_INFO, r), d.want);
    }
    const struct {
        u16 size;
        u16 want;
    } amsdu[] = {{4096, 2048}, {1024, 1024}};
    f.adapter->curr_tx_buf_size = 2048;
    for (const auto& a : amsdu) {
        f.adapter->event_cause = EVENT_AMSDU_AGGR_CTRL;
        put_le16(f.adapter->event_body, a.size);
        KT_EXPECT_EQ(t, mwifiex_process_sta_event(f.priv), 0);
        KT_EXPECT_EQ(t, f.adapter->tx_buf_size, a.want);
    }
    // Power-save answers, in order: automatic deep sleep on and off, a
    // get reporting power save and then awake; a body cut short refused.
    const struct {
        u16 action, bitmap, size;
        int want;
        bool deep_sleep;
        u16 ps_mode;
        u32 reported;
    } ps[] = {{0x00ff, 0x0011, 12, 0, true, MWIFIEX_802_11_POWER_MODE_CAM, 7},
              {0x0000, 0x0010, 12, 0, true, MWIFIEX_802_11_POWER_MODE_PSP, 1},
              {0x00fe, 0x0001, 12, 0, false, MWIFIEX_802_11_POWER_MODE_PSP, 1},
              {0x0000, 0x0000, 12, 0, false, MWIFIEX_802_11_POWER_MODE_CAM, 0},
              {0x00ff, 0x0001, 10, -1, false, MWIFIEX_802_11_POWER_MODE_CAM, 0}};
    u32 reported = 7;
    for (const auto& p : ps) {
        memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
        mwifiex_fw_cmd_header* r = f.cmd();
        r->command = FWCMD_PS_MODE_ENH;
        r->size = p.size;
        put_le16(f.buf + FW_CMD_HEADER_LEN, p.action);
        put_le16(f.buf + FW_CMD_HEADER_LEN + 2, p.bitmap);
        KT_EXPECT_EQ(t, mwifiex_ret_enh_power_mode(f.priv, r, &reported), p.want);
        KT_EXPECT_EQ(t, f.adapter->is_deep_sleep, p.deep_sleep);
        KT_EXPECT_EQ(t, f.adapter->ps_mode, p.ps_mode);
        KT_EXPECT_EQ(t, reported, p.reported);
    }
    // An ad-hoc network's refusal of power save leaves the interface awake.
    static constexpr char mark[] = "mwifiex-test: power save refused\n";
    printk(KERN_INFO "%s", mark);
    f.priv->bss_mode = NL80211_IFTYPE_ADHOC;
    f.adapter->ps_mode = MWIFIEX_802_11_POWER_MODE_PSP;
    memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
    f.cmd()->command = FWCMD_PS_MODE_ENH;
    f.cmd()->size = 12;
    f.cmd()->result = 5;
    put_le16(f.buf + FW_CMD_HEADER_LEN, 0x00ff);
    put_le16(f.buf + FW_CMD_HEADER_LEN + 2, 0x0010);
    KT_EXPECT_EQ(t, mwifiex_process_sta_cmdresp(f.priv, FWCMD_PS_MODE_ENH, f.cmd()), -1);
    KT_EXPECT_EQ(t, f.adapter->ps_mode, MWIFIEX_802_11_POWER_MODE_CAM);
    KT_EXPECT_EQ(t, log_count("PS_MODE_ENH cmd failed: result=0x5 action=0xFF\n", mark), 1);
    // Sent away during a WPS session: not counted, still joined; else
    // counted.
    const struct {
        u32 cause;
        bool wps;
        u32 deauth, disassoc;
    } away[] = {{EVENT_DEAUTHENTICATED, true, 0, 0}, {EVENT_DISASSOCIATED, true, 0, 0},
                {EVENT_DEAUTHENTICATED, false, 1, 0}, {EVENT_DISASSOCIATED, false, 1, 1}};
    for (const auto& a : away) {
        f.priv->wps_session = a.wps;
        f.adapter->event_cause = a.cause;
        KT_EXPECT_EQ(t, mwifiex_process_sta_event(f.priv), 0);
        KT_EXPECT_EQ(t, f.adapter->num_evt_deauth, a.deauth);
        KT_EXPECT_EQ(t, f.adapter->num_evt_disassoc, a.disassoc);
    }
    f.priv->wps_session = false;
    // A refused scan command ends the scan: its parked commands go back to
    // the free slots and nothing more is sent.
    mwifiex_adapter_state* a = f.adapter;
    INIT_LIST_HEAD(&a->cmd_free_q);
    INIT_LIST_HEAD(&a->cmd_pending_q);
    INIT_LIST_HEAD(&a->scan_pending_q);
    spin_lock_init(&a->cmd_free_q_lock);
    spin_lock_init(&a->cmd_pending_q_lock);
    spin_lock_init(&a->scan_pending_q_lock);
    spin_lock_init(&a->cmd_lock);
    init_waitqueue_head(&a->cmd_wait_q);
    mwifiex_cmd_node parked[2] = {};
    for (mwifiex_cmd_node& n : parked) {
        n.skb = n.cmd_buf = alloc_skb(16, GFP_KERNEL);
        KT_ASSERT(t, n.cmd_buf);
        memset(skb_put(n.cmd_buf, 16), 0, 16);
        list_add_tail(&n.list, &a->scan_pending_q);
    }
    a->scan_processing = true;
    memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
    f.cmd()->command = FWCMD_SCAN;
    f.cmd()->size = 8;
    f.cmd()->result = 1;
    KT_EXPECT_EQ(t, mwifiex_process_sta_cmdresp(f.priv, FWCMD_SCAN, f.cmd()), -1);
    KT_EXPECT(t, list_empty(&a->scan_pending_q));
    KT_EXPECT(t, list_empty(&a->cmd_pending_q));
    KT_EXPECT(t, !a->scan_processing);
    int freed = 0;
    list_link* l;
    list_for_each(l, &a->cmd_free_q) freed++;
    KT_EXPECT_EQ(t, freed, 2);
    for (mwifiex_cmd_node& n : parked) kfree_skb(n.skb);
    // Merged into another ad-hoc network: its BSSID, beacon period and
    // protection; a null BSSID or a set changes nothing.
    const struct {
        u16 action;
        u8 last;  // of the BSSID; 0: all zero
        bool merged;
    } merges[] = {{FWACT_SET, 7, false}, {FWACT_GET, 0, false}, {FWACT_GET, 7, true}};
    for (const auto& m : merges) {
        memset(&f.priv->curr_bss_params, 0, sizeof f.priv->curr_bss_params);
        f.priv->adhoc_state = ADHOC_JOINED;
        memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
        u8* b = f.buf + FW_CMD_HEADER_LEN;
        f.cmd()->command = FWCMD_IBSS_COALESCING_STATUS;
        f.cmd()->size = 24;
        put_le16(b, m.action);
        if (m.last) {
            b[4] = 0x02;
            b[9] = m.last;
        }
        put_le16(b + 10, 200);
        b[14] = 0x03;
        KT_EXPECT_EQ(t, mwifiex_process_sta_cmdresp(f.priv, FWCMD_IBSS_COALESCING_STATUS, f.cmd()), 0);
        KT_EXPECT_EQ(t, f.priv->curr_bss_params.mac_address[5], m.merged ? m.last : 0);
        KT_EXPECT_EQ(t, f.priv->curr_bss_params.beacon_period, m.merged ? 200 : 0);
        KT_EXPECT_EQ(t, f.priv->curr_bss_params.erp_flags, m.merged ? 3 : 0);
        KT_EXPECT_EQ(t, f.priv->adhoc_state, m.merged ? ADHOC_COALESCED : ADHOC_JOINED);
    }
    // The version answer fills the caller's record too.
    u8 ver[129];
    memset(ver, 0xee, sizeof ver);
    mwifiex_cmd_node node = {};
    node.data_buf = ver;
    f.adapter->curr_cmd = &node;
    memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
    f.cmd()->command = FWCMD_VERSION_EXT;
    f.cmd()->size = 8 + 129;
    memcpy(f.buf + 9, "fw-1.2.3", 9);
    KT_EXPECT_EQ(t, mwifiex_process_sta_cmdresp(f.priv, FWCMD_VERSION_EXT, f.cmd()), 0);
    f.adapter->curr_cmd = nullptr;
    KT_EXPECT_EQ(t, ver[0], 0);
    KT_EXPECT(t, !memcmp(ver + 1, "fw-1.2.3", 10));
    KT_EXPECT(t, !strcmp(f.priv->version_str, "fw-1.2.3"));
}

namespace {

// A card without a download of its own: what its status check and
// programming report, and what the core asked of them.
struct fake_card {
    int first_status, owner, prog_result, final_status;
    int prog_calls, status_calls;
    u32 last_poll;
} card;

int fake_status(mwifiex_adapter_state* adapter, u32 poll) {
    card.last_poll = poll;
    if (card.status_calls++ == 0) {
        adapter->fw_dnld_owner = u32(card.owner);
        return card.first_status;
    }
    return card.final_status;
}
int fake_prog(mwifiex_adapter_state*, mwifiex_fw_image*) {
    card.prog_calls++;
    return card.prog_result;
}

}  // namespace

KTEST_SUITE(mwifiex_fw_download_by_status_and_program) {
    fixture f;
    KT_ASSERT(t, f.ok());
    f.adapter->card_ops.fw_status_check = fake_status;
    f.adapter->card_ops.fw_program = fake_prog;
    static const u8 image[4] = {1, 2, 3, 4};
    mwifiex_fw_image img = {nullptr, 0, image, sizeof image};
    static const struct {
        const char* what;
        int first_status, owner, prog_result, final_status;
        int want, want_prog, want_status_calls;
        u32 want_last_poll;
    } cases[] = {
        {"already running", 0, 1, 0, 0, 0, 0, 1, 1},
        {"this host downloads", -1, 1, 0, 0, 0, 1, 2, MWIFIEX_FW_DNLD_POLLS},
        {"programming fails", -1, 1, -5, 0, -5, 1, 1, 1},
        {"another function downloads", -1, 0, 0, 0, 0, 0, 2, MWIFIEX_FW_DNLD_POLLS},
        {"never active", -1, 1, 0, -1, -1, 1, 2, MWIFIEX_FW_DNLD_POLLS},
    };
    for (const auto& c : cases) {
        card = {c.first_status, c.owner, c.prog_result, c.final_status, 0, 0, 0};
        const unsigned before = t->failures;
        KT_EXPECT_EQ(t, mwifiex_dnld_fw(f.adapter, &img), c.want);
        KT_EXPECT_EQ(t, card.prog_calls, c.want_prog);
        KT_EXPECT_EQ(t, card.status_calls, c.want_status_calls);
        KT_EXPECT_EQ(t, card.last_poll, c.want_last_poll);
        if (t->failures != before) pr_info("case: %s\n", c.what);
    }
}

KTEST_SUITE(mwifiex_init_shutdown_fw_refuses_other_functions) {
    fixture f;
    KT_ASSERT(t, f.ok());
    // Neither start (1) nor shut-down (2): refused before any command.
    KT_EXPECT_EQ(t, mwifiex_init_shutdown_fw(f.priv, 3), -1);
    KT_EXPECT_EQ(t, mwifiex_init_shutdown_fw(f.priv, 0), -1);
    KT_EXPECT(t, log_count("mwifiex: unsupported parameter") >= 2);
}

// The refusals before a command takes a slot, in their order: the first
// that applies is the one logged. Each case also has the card removed, so
// that a missing check still ends in a refusal, only logged as removal.
KTEST_SUITE(mwifiex_send_cmd_refusals) {
    fixture f;
    KT_ASSERT(t, f.ok());
    static const struct {
        const char* what;
        bool suspended, hs_enabling, timed_out;
        u16 cmd;
        const char* text;
    } cases[] = {
        {"suspended", true, true, true, FWCMD_MAC_CONTROL, "PREP_CMD: device in suspended state"},
        {"entering host sleep", false, true, true, FWCMD_MAC_CONTROL, "PREP_CMD: host entering sleep state"},
        {"host sleep's own configuration", false, true, true, FWCMD_HS_CFG_ENH, "PREP_CMD: card is removed"},
        {"removed before bad state", false, false, true, FWCMD_MAC_CONTROL, "PREP_CMD: card is removed"},
    };
    for (const auto& c : cases) {
        f.adapter->is_suspended = c.suspended;
        f.adapter->hs_enabling = c.hs_enabling;
        f.adapter->is_cmd_timedout = c.timed_out;
        f.adapter->surprise_removed = true;
        pr_info("mwifiex-refusal-mark\n");
        const unsigned before = t->failures;
        KT_EXPECT_EQ(t, mwifiex_send_cmd(f.priv, c.cmd, 0, 0, nullptr, false), -1);
        KT_EXPECT_EQ(t, log_count("PREP_CMD:", "mwifiex-refusal-mark"), 1);
        KT_EXPECT_EQ(t, log_count(c.text, "mwifiex-refusal-mark"), 1);
        if (t->failures != before) pr_info("case: %s\n", c.what);
    }
}

// A card that cannot dump its firmware: the three dump operations of the
// interface's ethtool table say the operation is not supported (524).
KTEST_SUITE(mwifiex_dump_without_card_support) {
    fixture f;
    KT_ASSERT(t, f.ok());
    net_device* dev = alloc_netdev(sizeof(mwifiex_bss_priv*), "mwdump%d", NET_NAME_UNKNOWN, ether_setup);
    KT_ASSERT(t, dev);
    *static_cast<mwifiex_bss_priv**>(netdev_priv(dev)) = f.priv;
    ethtool_dump d = {};
    u8 data[4];
    KT_EXPECT_EQ(t, mwifiex_ethtool_ops.set_dump(dev, &d), -ENOTSUPP);
    KT_EXPECT_EQ(t, mwifiex_ethtool_ops.get_dump_flag(dev, &d), -ENOTSUPP);
    KT_EXPECT_EQ(t, mwifiex_ethtool_ops.get_dump_data(dev, &d, data), -ENOTSUPP);
    free_netdev(dev);
}

namespace {

// The TLV types of a scan command's body after its fixed part, in order,
// and where the channel list and the first pass-through TLV start.
struct scan_tlvs {
    u16 types[16];
    int n = 0;
    const u8* chans = nullptr;
    const u8* vsie = nullptr;
    u16 gap = 0;
};
scan_tlvs tlvs_of(const mwifiex_cmd_node* node) {
    scan_tlvs s;
    const auto* cmd = reinterpret_cast<const mwifiex_fw_cmd_header*>(node->cmd_buf->data);
    const u8* p = cmd->params + 7;
    const u8* end = reinterpret_cast<const u8*>(cmd) + cmd->size;
    while (p + 4 <= end && s.n < 16) {
        const u16 type = get_le16(p), len = get_le16(p + 2);
        s.types[s.n++] = type;
        if (type == TLV_TYPE_CHANLIST) s.chans = p + 4;
        if (type == 0x010a && !s.vsie) s.vsie = p;
        if (type == TLV_TYPE_SCAN_CHANNEL_GAP) s.gap = get_le16(p + 4);
        p += 4 + len;
    }
    return s;
}

}  // namespace

// A scan the wireless core asks for, as the commands it parks carry it:
// the request's extra elements as pass-through TLVs (and the slots free
// again after), our HT capabilities, a channel gap while an interface is
// in use, every channel passive when the request names no SSID; a second
// scan while one is pending is refused.
KTEST_SUITE(mwifiex_scan_request_commands) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_adapter_state* a = f.adapter;
    mwifiex_bss_priv* priv = f.priv;
    mwifiex_test::cmd_engine engine(a);
    KT_ASSERT(t, engine.ok);
    static ieee80211_channel chans[2] = {{.band = NL80211_BAND_2GHZ, .center_freq = 2412, .hw_value = 1},
                                         {.band = NL80211_BAND_2GHZ, .center_freq = 2437, .hw_value = 6}};
    static ieee80211_rate rates[1] = {{.bitrate = 10}};
    static ieee80211_supported_band band;
    band.channels = chans;
    band.n_channels = 2;
    band.bitrates = rates;
    band.n_bitrates = 1;
    band.ht_cap.ht_supported = true;
    band.ht_cap.cap = 0x016e;
    auto* w = static_cast<wiphy*>(kzalloc(sizeof(wiphy), GFP_KERNEL));
    auto* req = static_cast<cfg80211_scan_request*>(
        kzalloc(sizeof(cfg80211_scan_request) + 2 * sizeof(ieee80211_channel*), GFP_KERNEL));
    KT_ASSERT(t, w && req);
    w->bands[NL80211_BAND_2GHZ] = &band;
    a->wiphy = w;
    priv->wdev.wiphy = w;
    a->priv[0] = priv;
    a->priv_num = 1;
    a->scan_mode = 3;
    a->scan_probes = 1;
    a->active_scan_time = 30;
    a->passive_scan_time = 110;
    a->specific_scan_time = 30;
    a->fw_cap_info = 0x0800;
    a->config_bands = BAND_B | BAND_G | BAND_GN;
    a->scan_chan_gap_enabled = true;
    a->scan_chan_gap_time = 50;
    static const u8 ies[] = {221, 4, 0x00, 0x50, 0xf2, 0x99, 221, 3, 0x00, 0x10, 0x18};
    static cfg80211_ssid ssid = {{'n', 'e', 't'}, 3};
    req->wdev = &priv->wdev;
    req->wiphy = w;
    req->rates[NL80211_BAND_2GHZ] = 1;
    req->n_channels = 2;
    req->channels[0] = &chans[0];
    req->channels[1] = &chans[1];
    req->ie = ies;
    req->ie_len = sizeof ies;
    static const struct {
        int n_ssids;
        bool connected;
        bool passive;
        u16 gap;
        int cmds;  // unfiltered, channels 1 and 6 go alone
    } rows[] = {{0, true, true, 50, 2}, {1, false, false, 0, 1}};
    for (const auto& r : rows) {
        req->n_ssids = r.n_ssids;
        req->ssids = &ssid;
        priv->media_connected = r.connected;
        KT_EXPECT_EQ(t, mwifiex_cfg80211_scan(w, req), 0);
        // The first command issued, the rest parked.
        mwifiex_cmd_node* first = list_first_entry_or_null(&a->cmd_pending_q, mwifiex_cmd_node, list);
        mwifiex_cmd_node* second = list_first_entry_or_null(&a->scan_pending_q, mwifiex_cmd_node, list);
        KT_ASSERT(t, first && !second == (r.cmds == 1));
        mwifiex_cmd_node* const nodes[] = {first, second};
        for (mwifiex_cmd_node* node : nodes) {
            if (!node) continue;
            const scan_tlvs s = tlvs_of(node);
            u16 want[16];
            int n = 0;
            if (r.n_ssids) want[n++] = TLV_TYPE_WILDCARDSSID;
            if (r.gap) want[n++] = TLV_TYPE_SCAN_CHANNEL_GAP;
            const u16 rest[] = {TLV_TYPE_NUMPROBES, TLV_TYPE_HT_CAPABILITY, 0x010a, 0x010a, TLV_TYPE_CHANLIST,
                                TLV_TYPE_RATES};
            for (u16 type : rest) want[n++] = type;
            KT_EXPECT_EQ(t, s.n, n);
            KT_EXPECT(t, !memcmp(s.types, want, n * sizeof(u16)));
            KT_EXPECT_EQ(t, s.gap, r.gap);
            KT_EXPECT(t, s.vsie && get_le16(s.vsie + 2) == 6 && !memcmp(s.vsie + 4, ies, 6));
            KT_EXPECT(t, s.chans && (s.chans[2] & 1) == r.passive);
        }
        for (const mwifiex_vendor_ie& v : priv->vs_ie) KT_EXPECT_EQ(t, v.mask, 0);
        pr_info("mwifiex-scan-mark\n");
        KT_EXPECT_EQ(t, mwifiex_cfg80211_scan(w, req), -EBUSY);
        KT_EXPECT_EQ(t, log_count("mwifiex: cmd: Scan already in process..", "mwifiex-scan-mark"), 1);
        // Back to idle for the next row.
        mwifiex_free_scan_pending(a);
        list_del(&first->list);
        first->wait_q_enabled = 0;
        mwifiex_insert_cmd_to_free_q(a, first);
        priv->scan_request = nullptr;
        a->scan_processing = false;
    }
    kfree(req);
    kfree(w);
}

// The firmware's answer about the transmit rates gives the interface its
// bitmaps: a single kind of rate left (54 Mbit/s OFDM alone) makes the
// rate fixed, and the firmware is asked which rate that is; several make
// it automatic again. A request without bitmaps of its own sends those
// the interface keeps.
KTEST_SUITE(mwifiex_tx_rate_bitmaps) {
    fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_test::cmd_engine engine(f.adapter);
    KT_ASSERT(t, engine.ok);
    mwifiex_bss_priv* priv = f.priv;
    priv->is_data_rate_auto = true;
    priv->data_rate = 0x6c;
    const struct {
        u16 words[18];  // a table of 18, as the wireless core gives it
        bool automatic;
        bool queried;
    } rows[] = {{{0, 0x0080, 0}, false, true}, {{0x000f, 0x00ff, 0x00ff}, true, false}};
    for (const auto& r : rows) {
        KT_ASSERT(t, f.prep(FWCMD_TX_RATE_CFG, FWACT_SET, const_cast<u16*>(r.words)) == 0);
        // The answer repeats the request's rate scope.
        f.cmd()->command = FWCMD_TX_RATE_CFG | 0x8000;
        KT_EXPECT_EQ(t, mwifiex_process_sta_cmdresp(priv, FWCMD_TX_RATE_CFG, f.cmd()), 0);
        KT_EXPECT(t, !memcmp(priv->bitmap_rates, r.words, sizeof r.words));
        KT_EXPECT_EQ(t, priv->is_data_rate_auto, r.automatic);
        mwifiex_cmd_node* q = list_first_entry_or_null(&f.adapter->cmd_pending_q, mwifiex_cmd_node, list);
        KT_EXPECT_EQ(t, q != nullptr, r.queried);
        if (q) {
            KT_EXPECT_EQ(t, reinterpret_cast<mwifiex_fw_cmd_header*>(q->cmd_buf->data)->command, FWCMD_TX_RATE_QUERY);
            list_del(&q->list);
            mwifiex_insert_cmd_to_free_q(f.adapter, q);
        }
    }
    KT_EXPECT_EQ(t, priv->data_rate, 0u);
    KT_ASSERT(t, f.prep(FWCMD_TX_RATE_CFG, FWACT_GET, nullptr) == 0);
    KT_EXPECT(t, get_le16(f.body() + 8) == 0x000f && get_le16(f.body() + 10) == 0x00ff && get_le16(f.body() + 12) == 0x00ff);
}

// The firmware's answer to a key: a group key it took completes the
// network's keys (scans allowed again), in both key formats, whose key
// information sits at different places; a pairwise key does not.
KTEST_SUITE(mwifiex_key_answer_group_key) {
    fixture f;
    KT_ASSERT(t, f.ok());
    const struct {
        u8 key_api;
        u32 index;
        bool group;
    } rows[] = {{2, 1, true}, {2, MWIFIEX_KEY_INDEX_UNICAST, false}, {1, 1, true}, {1, MWIFIEX_KEY_INDEX_UNICAST, false}};
    for (const auto& r : rows) {
        f.adapter->key_api_major_ver = r.key_api;
        f.priv->wpa_is_gtk_set = false;
        f.priv->scan_block = true;
        mwifiex_ds_encrypt_key enc = {};
        enc.key_len = 16;
        enc.key_index = r.index;
        memset(enc.mac_addr, r.group ? 0xff : 0x02, 6);
        memset(f.buf, 0, MWIFIEX_SIZE_OF_CMD_BUFFER);
        KT_ASSERT(t, mwifiex_cmd_802_11_key_material(f.priv, f.cmd(), FWACT_SET, 1, &enc) == 0);
        f.cmd()->command = FWCMD_KEY_MATERIAL | 0x8000;
        KT_EXPECT_EQ(t, mwifiex_process_sta_cmdresp(f.priv, FWCMD_KEY_MATERIAL, f.cmd()), 0);
        KT_EXPECT_EQ(t, f.priv->wpa_is_gtk_set, r.group);
        KT_EXPECT_EQ(t, f.priv->scan_block, !r.group);
        if (t->failures) pr_info("case: key API %u index %#x\n", r.key_api, r.index);
    }
}
