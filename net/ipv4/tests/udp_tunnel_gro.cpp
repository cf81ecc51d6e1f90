// Receive merging of tunnels carried in UDP: a datagram reaches the
// merging a tunnel registered for its destination port, past the UDP
// header; without one (or after it is removed) it goes up alone; datagrams
// with and without a checksum are never taken for one flow.
#include <net/protocol.h>
#include <net/udp.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/string.h>

namespace {

constexpr u16 kTunnelPort = 4789;

struct seen {
    int receives, completes;
    s32 offset;     // the merging's position when the tunnel was called
    u8 ipproto;     // the inner protocol the merging was handed
    int complete_at;
} calls;

skbuff** tunnel_receive(skbuff**, skbuff* skb, udp_offload*) {
    calls.receives++;
    calls.offset = NAPI_GRO_CB(skb)->data_offset;
    calls.ipproto = NAPI_GRO_CB(skb)->proto;
    return nullptr;
}
int tunnel_complete(skbuff*, int nhoff, udp_offload*) {
    calls.completes++;
    calls.complete_at = nhoff;
    return 0;
}

// A datagram to `dport` whose merging state stands at its UDP header.
skbuff* datagram(u16 dport, u16 check) {
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto* uh = reinterpret_cast<udphdr*>(skb_put(skb, 8 + 50));
    memset(uh, 0, 8 + 50);
    uh->source = htons(5000);
    uh->dest = htons(dport);
    uh->len = htons(8 + 50);
    uh->check = check;
    memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
    NAPI_GRO_CB(skb)->csum_cnt = check ? 1 : 0;  // as a device that verified it says
    NAPI_GRO_CB(skb)->same_flow = 1;
    return skb;
}

udphdr* header_of(skbuff* skb) { return reinterpret_cast<udphdr*>(skb->data); }

}  // namespace

KTEST_SUITE(udp_tunnel_gro) {
    udp_offload tunnel = {htons(kTunnelPort), 4, tunnel_receive, tunnel_complete};
    udp_offload never_added = {htons(kTunnelPort + 1), 17, tunnel_receive, tunnel_complete};

    // No tunnel on the port: not merged, the tunnel not asked.
    skbuff* skb = datagram(kTunnelPort, 0x1234);
    skbuff* held = nullptr;
    calls = {};
    rcu_read_lock();
    udp_gro_receive(&held, skb, header_of(skb));
    rcu_read_unlock();
    KT_EXPECT(t, NAPI_GRO_CB(skb)->flush);
    KT_EXPECT_EQ(t, calls.receives, 0);
    kfree_skb(skb);

    KT_ASSERT(t, udp_add_offload(&tunnel) == 0);
    // A held frame with a checksum, and one without: a new datagram with a
    // checksum stays one flow with the first only.
    skbuff* with_sum = datagram(kTunnelPort, 0x1111);
    skbuff* without_sum = datagram(kTunnelPort, 0);
    with_sum->q_next = without_sum;
    held = with_sum;
    skb = datagram(kTunnelPort, 0x2222);
    calls = {};
    udp_gro_receive(&held, skb, header_of(skb));
    KT_EXPECT_EQ(t, calls.receives, 1);
    KT_EXPECT_EQ(t, calls.offset, 8);  // past the UDP header
    KT_EXPECT_EQ(t, calls.ipproto, 4);
    KT_EXPECT(t, !NAPI_GRO_CB(skb)->flush);
    KT_EXPECT(t, NAPI_GRO_CB(with_sum)->same_flow);
    KT_EXPECT(t, !NAPI_GRO_CB(without_sum)->same_flow);
    // Not twice through the UDP layer.
    udp_gro_receive(&held, skb, header_of(skb));
    KT_EXPECT_EQ(t, calls.receives, 1);
    KT_EXPECT(t, NAPI_GRO_CB(skb)->flush);
    kfree_skb(skb);
    with_sum->q_next = nullptr;
    kfree_skb(with_sum);
    kfree_skb(without_sum);

    // Completion: the length is the merged frame's, the tunnel gets the
    // position after the UDP header, the frame is marked encapsulated.
    skb = datagram(kTunnelPort, 0);
    KT_EXPECT_EQ(t, udp_gro_complete(skb, 0), 0);
    KT_EXPECT_EQ(t, calls.completes, 1);
    KT_EXPECT_EQ(t, calls.complete_at, 8);
    KT_EXPECT_EQ(t, ntohs(header_of(skb)->len), 58);
    KT_EXPECT(t, skb->encap);
    kfree_skb(skb);

    // Removing one never added changes nothing; removing the tunnel ends
    // its merging.
    udp_del_offload(&never_added);
    skb = datagram(kTunnelPort, 0);
    udp_gro_receive(&held, skb, header_of(skb));
    KT_EXPECT_EQ(t, calls.receives, 2);
    kfree_skb(skb);
    udp_del_offload(&tunnel);
    synchronize_rcu();
    skb = datagram(kTunnelPort, 0);
    held = nullptr;
    udp_gro_receive(&held, skb, header_of(skb));
    KT_EXPECT_EQ(t, calls.receives, 2);
    KT_EXPECT(t, NAPI_GRO_CB(skb)->flush);
    KT_EXPECT_EQ(t, udp_gro_complete(skb, 0), -ENOSYS);
    kfree_skb(skb);
}
