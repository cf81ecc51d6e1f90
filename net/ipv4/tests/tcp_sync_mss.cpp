// The MSS for a path MTU is bounded by half the largest window the peer
// ever offered (all of it below 512 bytes), never below a minimal
// segment: a peer with a tiny window still gets two segments into it.
#include <ulvek/ktest.h>

#include <net/inet_common.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>

namespace {

struct mss_case {
    u32 max_peer_window;
    u32 mss;
};

constexpr mss_case cases[] = {
    {0, 1460},      // no window seen yet: the path decides
    {65535, 1460},  // half the window is larger than the path's MSS
    {600, 300},
    {400, 400},     // below 512 bytes the window itself
    {30, 48},       // never below 68 bytes of headers and data
};

}  // namespace

KTEST_SUITE(tcp_sync_mss_half_window) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    tcp_sock* tp = tcp_sk(s->sk);
    tp->tcp_hdr_bytes = sizeof(tcphdr);
    for (const mss_case& c : cases) {
        tp->max_peer_window = c.max_peer_window;
        const unsigned mss = tcp_sync_mss(s->sk, 1500);
        if (!KT_EXPECT_EQ(t, mss, c.mss)) pr_err("tcp_sync_mss: window %u\n", c.max_peer_window);
    }
    sock_release(s);
}
