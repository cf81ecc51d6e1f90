// Pages sent on a UDP socket join its corked datagram: a page marked as
// not the last waits for the next, the last one pushes the datagram, and a
// device that cannot take pages gets the same datagram by copying. Without
// a cork to join (unconnected, or a probe that opened none) the call fails.
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/udp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/gfp.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>

#include "packet_fixture.h"

namespace {

using namespace packet_fixture;

// The next UDP datagram sent whole: its payload into out; its length, or
// -1 when none came or its checksum is wrong.
int sent_datagram(u8* out, u32 cap) {
    skbuff* skb = pop();
    if (!skb) return -1;
    const iphdr* iph = ip_hdr(skb);
    const u32 hl = iph->ihl * 4u;
    const auto* uh = reinterpret_cast<const udphdr*>(skb->data + hl);
    const u32 ulen = ntohs(uh->len);
    int res = -1;
    if (iph->protocol == IPPROTO_UDP && !(ntohs(iph->frag_off) & (IP_MF | IP_OFFSET)) && ulen >= 8 &&
        ulen - 8 <= cap &&
        !csum_fold(csum_add(udp_pseudo_sum(iph->saddr, iph->daddr, ulen, IPPROTO_UDP), csum_partial(uh, ulen, 0)))) {
        memcpy(out, uh + 1, ulen - 8);
        res = static_cast<int>(ulen - 8);
    }
    kfree_skb(skb);
    return res;
}

}  // namespace

KTEST_SUITE(udp_sendpage_joins_the_corked_datagram) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("usp%d", peers, 1);
    KT_ASSERT(t, dev);
    page* pg = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, pg);
    u8* bytes = static_cast<u8*>(page_address(pg));
    for (u32 i = 0; i < PAGE_SIZE; i++) bytes[i] = static_cast<u8>(i * 13 + 5);
    static u8 got[2048];
    const u8 head[5] = {'h', 'e', 'a', 'd', '!'};

    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    // Unconnected: nowhere to send.
    KT_EXPECT_EQ(t, kernel_sendpage(s, pg, 0, 100, 0), -EDESTADDRREQ);
    sockaddr_in to = inet_addr(net9(2), 9000);
    KT_ASSERT(t, kernel_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);
    // A probe opens no datagram for the page to join.
    KT_EXPECT_EQ(t, kernel_sendpage(s, pg, 0, 100, MSG_PROBE), -EINVAL);
    KT_EXPECT(t, pop() == nullptr);

    // The page path (a device taking pages) and the copy (one that cannot)
    // give the same datagrams.
    const u64 feats[] = {NETIF_F_SG, 0};
    for (u64 f : feats) {
        dev->features = (dev->features & ~NETIF_F_SG) | f;
        KT_EXPECT_EQ(t, kernel_sendpage(s, pg, 100, 600, MSG_SENDPAGE_NOTLAST), 600);
        KT_EXPECT(t, pop(ETH_P_IP, false) == nullptr);
        KT_EXPECT_EQ(t, kernel_sendpage(s, pg, 3000, 301, 0), 301);
        KT_EXPECT_EQ(t, sent_datagram(got, sizeof(got)), 901);
        KT_EXPECT(t, !memcmp(got, bytes + 100, 600) && !memcmp(got + 600, bytes + 3000, 301));
        // A datagram corked by a send (its own address) takes the page too.
        msghdr m = {};
        m.msg_flags = MSG_MORE;
        kvec v = {const_cast<u8*>(head), sizeof(head)};
        KT_EXPECT_EQ(t, kernel_sendmsg(s, &m, &v, 1, sizeof(head)), 5);
        KT_EXPECT_EQ(t, kernel_sendpage(s, pg, 7, 64, 0), 64);
        KT_EXPECT_EQ(t, sent_datagram(got, sizeof(got)), 69);
        KT_EXPECT(t, !memcmp(got, head, 5) && !memcmp(got + 5, bytes + 7, 64));
    }
    sock_release(s);
    __free_page(pg);
    down(dev);
}
