// A received A-MSDU (packet type 0xE6) goes up as the Ethernet frames it
// carries, not as one frame of its sub-frame headers.
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"

namespace {

// One sub-frame: addresses, length, LLC/SNAP with an EtherType no
// protocol takes, and a payload of n bytes.
u8* put_subframe(u8* p, u8 tag, unsigned n) {
    const u8 da[6] = {0x02, 0x44, 0x41, 0, 0, tag}, sa[6] = {0x02, 0x53, 0x41, 0, 0, tag};
    memcpy(p, da, 6);
    memcpy(p + 6, sa, 6);
    p[12] = 0;
    p[13] = static_cast<u8>(8 + n);
    const u8 snap[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0xb5};
    memcpy(p + 14, snap, 8);
    memset(p + 22, tag, n);
    return p + 22 + n;
}

}  // namespace

KTEST_SUITE(mwifiex_rx_amsdu_split) {
    auto* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    auto* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    net_device* dev = alloc_etherdev(0);
    KT_ASSERT(t, adapter && priv && dev);
    priv->adapter = adapter;
    priv->netdev = dev;

    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(t, skb);
    u8* pd = skb_put(skb, MWIFIEX_TXPD_SIZE);
    memset(pd, 0, MWIFIEX_TXPD_SIZE);
    u8* body = skb_put(skb, 88);
    u8* end = put_subframe(body, 1, 20);  // 42 bytes, then 2 of padding
    end[0] = end[1] = 0;
    end = put_subframe(end + 2, 2, 22);  // the last one, 44 bytes
    const u16 len = static_cast<u16>(end - body);
    pd[2] = static_cast<u8>(len);
    pd[3] = static_cast<u8>(len >> 8);
    pd[4] = MWIFIEX_TXPD_SIZE;
    pd[6] = PKT_TYPE_AMSDU;
    KT_EXPECT_EQ(t, mwifiex_process_rx_packet(priv, skb), 0);
    // Two Ethernet frames: the SNAP header becomes the EtherType.
    KT_EXPECT_EQ(t, dev->stats.rx_packets, 2ul);
    KT_EXPECT_EQ(t, dev->stats.rx_bytes, static_cast<unsigned long>(2 * ETH_HLEN + 20 + 22));

    free_netdev(dev);
    kfree(priv);
    kfree(adapter);
}
