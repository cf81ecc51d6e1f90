// The station's receive path: a received A-MSDU (packet type 0xE6) goes
// up as the Ethernet frames it carries, not as one frame of its sub-frame
// headers; on a Hotspot 2.0 network gratuitous ARP and IPv6 neighbour
// advertisements of an address to itself are dropped, other frames (and
// the same frames on an ordinary network) go up.
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/wireless/marvell/mwifiex/main.h"

namespace {

// An interface with a network device of its own, for the receive path.
struct rx_fixture {
    mwifiex_adapter_state* adapter = static_cast<mwifiex_adapter_state*>(kzalloc(sizeof(mwifiex_adapter_state), GFP_KERNEL));
    mwifiex_bss_priv* priv = static_cast<mwifiex_bss_priv*>(kzalloc(sizeof(mwifiex_bss_priv), GFP_KERNEL));
    net_device* dev = alloc_etherdev(0);
    bool ok() {
        if (!adapter || !priv || !dev) return false;
        priv->adapter = adapter;
        priv->netdev = dev;
        return true;
    }
    ~rx_fixture() {
        if (dev) free_netdev(dev);
        kfree(priv);
        kfree(adapter);
    }
};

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


// A received data frame: the descriptor, then an 802.11-style frame with
// an RFC 1042 header carrying ETHERTYPE and BODY.
skbuff* rx_frame(u16 ethertype, const u8* body, unsigned n) {
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    if (!skb) return nullptr;
    u8* pd = skb_put(skb, MWIFIEX_TXPD_SIZE);
    memset(pd, 0, MWIFIEX_TXPD_SIZE);
    u8* f = skb_put(skb, 22 + n);
    const u8 da[6] = {0x02, 0x44, 0x41, 0, 0, 1}, sa[6] = {0x02, 0x53, 0x41, 0, 0, 2};
    memcpy(f, da, 6);
    memcpy(f + 6, sa, 6);
    f[12] = 0;
    f[13] = static_cast<u8>(8 + n);
    const u8 snap[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
    memcpy(f + 14, snap, 6);
    f[20] = static_cast<u8>(ethertype >> 8);
    f[21] = static_cast<u8>(ethertype);
    memcpy(f + 22, body, n);
    const u16 len = static_cast<u16>(22 + n);
    pd[2] = static_cast<u8>(len);
    pd[3] = static_cast<u8>(len >> 8);
    pd[4] = MWIFIEX_TXPD_SIZE;
    return skb;
}

// An ARP request or reply from 10.0.0.5 about TARGET.
void arp_body(u8* b, u16 op, u8 target) {
    memset(b, 0, 28);
    b[1] = 1;     // Ethernet
    b[2] = 0x08;  // IPv4
    b[4] = 6;
    b[5] = 4;
    b[7] = static_cast<u8>(op);
    const u8 spa[4] = {10, 0, 0, 5}, tpa[4] = {10, 0, 0, target};
    memcpy(b + 14, spa, 4);
    memcpy(b + 24, tpa, 4);
}

// An ICMPv6 message of TYPE from fe80::1 to fe80::DST.
void ip6_body(u8* b, u8 type, u8 dst) {
    // Version 6, payload 8, next header ICMPv6, hop limit 255; fe80::1.
    static constexpr u8 head[24] = {0x60, 0, 0, 0, 0, 8, 58, 255, 0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                    0,    0, 0, 0, 0, 0, 0,  1};
    memset(b, 0, 48);
    memcpy(b, head, sizeof head);
    b[24] = 0xfe;
    b[25] = 0x80;
    b[39] = dst;
    b[40] = type;
}

}  // namespace

KTEST_SUITE(mwifiex_rx_amsdu_split) {
    rx_fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    net_device* dev = f.dev;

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

}

KTEST_SUITE(mwifiex_rx_hotspot_gratuitous) {
    rx_fixture f;
    KT_ASSERT(t, f.ok());
    mwifiex_bss_priv* priv = f.priv;
    net_device* dev = f.dev;

    struct row {
        const char* what;
        bool hs2;
        u16 ethertype;
        u8 kind;  // 0 ARP request, 1 ARP reply, 2 ICMPv6
        u8 arg;   // ARP target / IPv6 destination / ICMPv6 type
        bool delivered;
    };
    static constexpr row rows[] = {
        {"gratuitous ARP request", true, 0x0806, 0, 5, false},
        {"gratuitous ARP reply", true, 0x0806, 1, 5, false},
        {"ARP for another address", true, 0x0806, 0, 9, true},
        {"gratuitous ARP, no Hotspot 2.0", false, 0x0806, 0, 5, true},
        {"neighbour advertisement to itself", true, 0x86dd, 2, 1, false},
        {"neighbour advertisement to another", true, 0x86dd, 2, 2, true},
        {"neighbour solicitation to itself", true, 0x86dd, 2, 1, true},
    };
    for (const row& r : rows) {
        priv->hs2_enabled = r.hs2;
        u8 body[48];
        unsigned n;
        if (r.kind < 2) {
            arp_body(body, r.kind ? 2 : 1, r.arg);
            n = 28;
        } else {
            // The solicitation row: type 135 to the sender's own address.
            const bool solicit = r.arg == 1 && r.delivered;
            ip6_body(body, solicit ? 135 : 136, r.arg);
            n = 48;
        }
        skbuff* skb = rx_frame(r.ethertype, body, n);
        KT_ASSERT(t, skb);
        const unsigned long before = dev->stats.rx_packets;
        KT_EXPECT_EQ(t, mwifiex_process_rx_packet(priv, skb), 0);
        KT_EXPECT_EQ(t, dev->stats.rx_packets - before, r.delivered ? 1ul : 0ul);
        if ((dev->stats.rx_packets - before) != (r.delivered ? 1ul : 0ul)) pr_err("mwifiex_rx_hotspot_gratuitous: row %s\n", r.what);
    }

}
