// A Fast Open connect whose SYN with data goes unanswered: each timeout
// records a SYN loss for the destination (and a failed Fast Open), so
// that after two losses the next connect sends a plain SYN, its data
// after the handshake, instead of trying again.
#include <ulvek/ktest.h>
#include <ulvek/uio.h>

#include <net/tcp_metrics.h>

#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

// A Fast Open connect to the peer with 16 bytes (what the send call
// returned into `sent`): the data length of the SYN it sent (-1 when no
// single SYN went).
int fastopen_connect(socket** s, int* sent) {
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, s)) return -1;
    *sent = fastopen_send(*s);
    int len = -1, syns = 0;
    while (skbuff* seg = pop()) {
        const tcphdr* th = tcp_of(seg);
        if (th->flags == TCPHDR_SYN) {
            syns++;
            len = static_cast<int>(ntohs(ip_hdr(seg)->tot_len) - ip_hdr(seg)->ihl * 4u - th->doff * 4u);
        }
        kfree_skb(seg);
    }
    return syns == 1 ? len : -1;
}

}  // namespace

KTEST_SUITE(tcp_fastopen_syn_loss_recorded) {
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tfosl%d", peers, 1);
    KT_ASSERT(t, dev);
    socket* s = nullptr;
    int sent = 0;
    KT_EXPECT_EQ(t, fastopen_connect(&s, &sent), 16);
    KT_ASSERT(t, s);
    KT_EXPECT_EQ(t, sent, 16);
    const unsigned long failed = net_stats_read(NET_MIB_TCPFASTOPENACTIVEFAIL);
    for (int i = 0; i < 2; i++) expire_write_timer(s->sk, ICSK_TIME_RETRANS);
    drain();
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPFASTOPENACTIVEFAIL), failed + 2);
    sock_release(s);
    drain();
    socket* next = nullptr;
    KT_EXPECT_EQ(t, fastopen_connect(&next, &sent), 0);
    // The destination's record is cleared for the suites after this one.
    if (next) {
        if (next->sk->sk_dst_cache) tcp_fastopen_cache_set(next->sk, 0, nullptr, false);
        sock_release(next);
    }
    drain();
    down(dev);
    sysctl_tcp_fastopen = saved;
}
