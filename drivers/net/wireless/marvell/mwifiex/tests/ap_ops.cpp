// The micro-AP's start and the management frames user space sends: a
// start whose settings are refused changes nothing in the firmware (its
// 802.11h state included), and a management frame goes out in the
// firmware's layout, counted as the packet it is.
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"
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
