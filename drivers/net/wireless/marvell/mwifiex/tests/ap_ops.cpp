// The micro-AP's start and the management frames user space sends: a
// start whose settings are refused changes nothing in the firmware (its
// 802.11h state included), its WEP keys wait for the start, and a
// management frame goes out in the firmware's layout, counted as the
// packet it is. At a suspend the wake-on-WLAN triggers become the
// firmware's wake-up filters.
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"
#include "drivers/net/wireless/marvell/mwifiex/tests/cmd_engine.h"
#include "tests/kernel/log-count.h"

KTEST_SUITE(mwifiex_uap_start_refusals) {
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    net_device* dev = alloc_netdev(sizeof(mwifiex_bss_priv*), "mwap%d", NET_NAME_UNKNOWN, ether_setup);
    KT_ASSERT(t, adapter && priv && dev);
    *static_cast<mwifiex_bss_priv**>(netdev_priv(dev)) = priv;
    // The card is gone: any command the start sent would fail it.
    adapter->surprise_removed = true;
    adapter->priv[0] = priv;
    adapter->priv_num = 1;
    priv->adapter = adapter;
    priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
    // (A type for which the wireless core asks no radar detection.)
    priv->wdev.iftype = NL80211_IFTYPE_STATION;
    priv->is_11h_active = true;
    ieee80211_channel ch = {};
    ch.band = NL80211_BAND_2GHZ;
    ch.center_freq = 2412;
    cfg80211_ap_settings params = {};
    params.chandef.chan = &ch;
    params.chandef.width = NL80211_CHAN_WIDTH_20_NOHT;
    params.chandef.center_freq1 = 2412;

    // Hidden with zeroed contents: refused before anything else.
    params.hidden_ssid = 2;
    KT_EXPECT_EQ(t, mwifiex_cfg80211_start_ap(nullptr, dev, &params), -EINVAL);

    // Privacy with a group cipher the firmware cannot run: refused with
    // 802.11h left on, no command sent to turn it off.
    static constexpr char mark[] = "mwifiex-test: refused AP settings\n";
    printk(KERN_INFO "%s", mark);
    params.hidden_ssid = 0;
    params.privacy = true;
    params.crypto.cipher_group = 0x000fac06;
    KT_EXPECT_EQ(t, mwifiex_cfg80211_start_ap(nullptr, dev, &params), -1);
    KT_EXPECT_EQ(t, log_count("mwifiex: Failed to parse secuirty parameters!\n", mark), 1);
    KT_EXPECT_EQ(t, log_count("mwifiex: Failed to disable 11h extensions!!\n", mark), 0);
    KT_EXPECT(t, priv->is_11h_active);
    KT_EXPECT(t, !priv->bss_cfg);

    free_netdev(dev);
    kfree(priv);
    kfree(adapter);
}

KTEST_SUITE(mwifiex_mgmt_frame_layout) {
    // An action frame of 30 bytes: header, category and a body.
    u8 frame[30];
    for (unsigned i = 0; i < sizeof frame; i++) frame[i] = static_cast<u8>(i + 1);
    frame[0] = 0xd0;
    frame[1] = 0;
    skbuff* skb = mwifiex_mgmt_frame_skb(frame, sizeof frame);
    KT_ASSERT(t, skb);
    const u8* d = skb->data;
    KT_EXPECT_EQ(t, skb->len, 10u + 36u);
    KT_EXPECT_EQ(t, get_le32(d), 0xe5u);
    KT_EXPECT_EQ(t, get_le32(d + 4), 0u);
    KT_EXPECT_EQ(t, get_le16(d + 8), 36u);
    KT_EXPECT(t, !memcmp(d + 10, frame, 24));
    static constexpr u8 none[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    KT_EXPECT(t, !memcmp(d + 34, none, 6));
    KT_EXPECT(t, !memcmp(d + 40, frame + 24, 6));
    // Sent, it counts as the packet of 36 bytes, not with the header.
    KT_EXPECT_EQ(t, mwifiex_tx_pkt_len(skb), 36u);
    KT_EXPECT_EQ(t, skb->tx_priority, 0u);
    kfree_skb(skb);

    // Through a micro-AP a probe response is taken and not sent (its
    // firmware answers probes); no frame at all is a fault.
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    KT_ASSERT(t, adapter && priv);
    priv->adapter = adapter;
    priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
    frame[0] = 0x50;
    u64 cookie = 0;
    KT_EXPECT_EQ(t, mwifiex_mgmt_tx(priv, frame, sizeof frame, &cookie), 0);
    KT_EXPECT_EQ(t, atomic_read(&adapter->tx_pending), 0);
    KT_EXPECT_EQ(t, mwifiex_mgmt_tx(priv, nullptr, 0, &cookie), -EFAULT);
    kfree(priv);
    kfree(adapter);
}

// An access point's static WEP keys and its choice of default key stay
// in the interface until the BSS starts (no command before it exists);
// the start's configuration then carries them, the chosen one marked.
KTEST_SUITE(mwifiex_uap_wep_keys_kept) {
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    auto* cfg = static_cast<mwifiex_uap_bss_param*>(kzalloc(sizeof(mwifiex_uap_bss_param), GFP_KERNEL));
    net_device* dev = alloc_netdev(sizeof(mwifiex_bss_priv*), "mwap%d", NET_NAME_UNKNOWN, ether_setup);
    KT_ASSERT(t, adapter && priv && cfg && dev);
    *static_cast<mwifiex_bss_priv**>(netdev_priv(dev)) = priv;
    adapter->priv[0] = priv;
    adapter->priv_num = 1;
    adapter->key_api_major_ver = 2;
    priv->adapter = adapter;
    priv->bss_role = MWIFIEX_BSS_ROLE_UAP;
    {
        mwifiex_test::cmd_engine engine(adapter);
        KT_ASSERT(t, engine.ok && engine.answer());
        static constexpr u8 k40[5] = {'u', 'l', 'v', 'e', 'k'};
        static constexpr u8 k104[13] = {'u', 'l', 'v', 'e', 'k', '-', 'w', 'e', 'p', '-', 'k', 'e', 'y'};
        key_params p40 = {k40, nullptr, 5, 0, WLAN_CIPHER_SUITE_WEP40};
        key_params p104 = {k104, nullptr, 13, 0, WLAN_CIPHER_SUITE_WEP104};
        KT_EXPECT_EQ(t, mwifiex_cfg80211_add_key(nullptr, dev, 1, false, nullptr, &p40), 0);
        KT_EXPECT_EQ(t, mwifiex_cfg80211_add_key(nullptr, dev, 0, false, nullptr, &p104), 0);
        KT_EXPECT_EQ(t, mwifiex_cfg80211_set_default_key(nullptr, dev, 1, true, true), 0);
        KT_EXPECT_EQ(t, engine.n_sent, 0);
        KT_EXPECT(t, priv->sec_wep_enabled);
        KT_EXPECT_EQ(t, priv->wep_key_curr_index, 1u);

        cfg80211_ap_settings params = {};
        params.privacy = true;
        KT_EXPECT_EQ(t, mwifiex_set_secure_params(priv, cfg, &params), 0);
        KT_EXPECT_EQ(t, cfg->protocol, 0x02);  // static WEP
        KT_EXPECT_EQ(t, cfg->wep_cfg[0].length, 13u);
        KT_EXPECT(t, !memcmp(cfg->wep_cfg[0].key, k104, 13));
        KT_EXPECT_EQ(t, cfg->wep_cfg[0].is_default, 0);
        KT_EXPECT_EQ(t, cfg->wep_cfg[1].length, 5u);
        KT_EXPECT(t, !memcmp(cfg->wep_cfg[1].key, k40, 5));
        KT_EXPECT_EQ(t, cfg->wep_cfg[1].is_default, 1);
        KT_EXPECT_EQ(t, engine.n_sent, 0);

        // Longer than a WEP key's slot: refused, the slot as it was.
        key_params bad = {k104, nullptr, 17, 0, WLAN_CIPHER_SUITE_WEP104};
        KT_EXPECT_EQ(t, mwifiex_cfg80211_add_key(nullptr, dev, 1, false, nullptr, &bad), -EINVAL);
        KT_EXPECT_EQ(t, priv->wep_key[1].key_length, 5u);
    }
    free_netdev(dev);
    kfree(cfg);
    kfree(priv);
    kfree(adapter);
}

// What a suspend sends for each set of triggers: a pattern of the
// broadcast address only chooses the broadcast frames, a magic packet is
// two alternatives of our address repeated 16 times, a pattern elsewhere
// in the frame is a filter over frames of every kind; the disconnect
// trigger asks the firmware to wake the host on a MAC event. Without
// triggers or off a network nothing is sent and the suspend goes on.
KTEST_SUITE(mwifiex_wowlan_filters) {
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    auto* w = static_cast<wiphy*>(kzalloc(sizeof(wiphy) + sizeof(adapter), GFP_KERNEL));
    KT_ASSERT(t, adapter && priv && w);
    *static_cast<mwifiex_adapter_state**>(wiphy_priv(w)) = adapter;
    adapter->priv[0] = priv;
    adapter->priv_num = 1;
    priv->adapter = adapter;
    priv->bss_role = MWIFIEX_BSS_ROLE_STA;
    static constexpr u8 own[6] = {0x02, 0x4d, 0x57, 0, 0, 7};
    memcpy(priv->curr_addr, own, 6);
    {
        mwifiex_test::cmd_engine engine(adapter);
        KT_ASSERT(t, engine.ok && engine.answer());
        static constexpr u8 ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, arp[2] = {0x08, 0x06};
        static constexpr u8 mask6 = 0x3f, mask2 = 0x03;
        cfg80211_pkt_pattern bcast = {&mask6, ones, 6, 0}, ethertype = {&mask2, arp, 2, 12};
        auto criteria = [&] { return get_le32(engine.sent[0].body); };
        auto expr_size = [&] { return get_le16(engine.sent[0].body + 8); };
        const u8* expr = engine.sent[0].body + 10;

        cfg80211_wowlan wow = {};
        KT_EXPECT_EQ(t, mwifiex_cfg80211_suspend(w, nullptr), 0);
        KT_EXPECT_EQ(t, mwifiex_cfg80211_suspend(w, &wow), 0);  // off a network
        KT_EXPECT_EQ(t, engine.n_sent, 0);
        priv->media_connected = true;

        wow.patterns = &bcast;
        wow.n_patterns = 1;
        KT_EXPECT_EQ(t, mwifiex_cfg80211_suspend(w, &wow), 0);
        if (KT_EXPECT_EQ(t, engine.n_sent, 1) && KT_EXPECT_EQ(t, engine.sent[0].id, FWCMD_MEF_CFG)) {
            KT_EXPECT_EQ(t, criteria(), 0x1u);
            KT_EXPECT_EQ(t, expr_size(), 0);
        }

        engine.n_sent = 0;
        wow.n_patterns = 0;
        wow.magic_pkt = true;
        KT_EXPECT_EQ(t, mwifiex_cfg80211_suspend(w, &wow), 0);
        if (KT_EXPECT_EQ(t, engine.n_sent, 1)) {
            KT_EXPECT_EQ(t, criteria(), 0x2u);
            // Repeat 16, the address, offset 28, equal; then the same at
            // 56 joined by OR.
            static constexpr u8 want[] = {16, 0, 0, 0, 1, 0x02, 0x4d, 0x57, 0, 0, 7, 6, 2, 28, 0, 0, 0, 1, 0x41,
                                          16, 0, 0, 0, 1, 0x02, 0x4d, 0x57, 0, 0, 7, 6, 2, 56, 0, 0, 0, 1, 0x41, 0x45};
            KT_EXPECT_EQ(t, expr_size(), sizeof want);
            KT_EXPECT(t, !memcmp(expr, want, sizeof want));
        }

        engine.n_sent = 0;
        wow.magic_pkt = false;
        wow.patterns = &ethertype;
        wow.n_patterns = 1;
        wow.disconnect = true;
        KT_EXPECT_EQ(t, mwifiex_cfg80211_suspend(w, &wow), 0);
        if (KT_EXPECT_EQ(t, engine.n_sent, 2)) {
            KT_EXPECT_EQ(t, criteria(), 0xbu);
            static constexpr u8 want[] = {1, 0, 0, 0, 1, 0x08, 0x06, 2, 2, 12, 0, 0, 0, 1, 0x41};
            KT_EXPECT_EQ(t, expr_size(), sizeof want);
            KT_EXPECT(t, !memcmp(expr, want, sizeof want));
            KT_EXPECT_EQ(t, engine.sent[1].id, FWCMD_HS_CFG_ENH);
        }
        KT_EXPECT_EQ(t, adapter->hs_cfg.conditions, 0x4u);
        KT_EXPECT_EQ(t, adapter->hs_cfg.gpio, 0xffu);
        KT_EXPECT_EQ(t, adapter->hs_cfg.gap, 0xffu);
    }
    kfree(w);
    kfree(priv);
    kfree(adapter);
}
