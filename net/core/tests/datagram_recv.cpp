// Taking datagrams off a receive queue: peeking walks past empty and
// already-peeked datagrams by offset, the end of data and a closed stream
// are told apart, and a reader that drops a peeked datagram removes it
// only while it is still first (another reader may have taken it).
#include <net/inet_common.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/skbuff.h>

namespace {

skbuff* queue_datagram(struct sock* sk, u32 len) {
    skbuff* skb = alloc_skb(len, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_put(skb, len);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    return skb;
}

}  // namespace

KTEST_SUITE(datagram_recv) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    struct sock* sk = s->sk;
    int peeked = 0, off = 0, err = 0;
    KT_EXPECT(t, !__skb_recv_datagram(sk, MSG_DONTWAIT, &peeked, &off, &err));
    KT_EXPECT_EQ(t, err, -EAGAIN);

    skbuff* empty = queue_datagram(sk, 0);
    skbuff* a = queue_datagram(sk, 10);
    skbuff* b = queue_datagram(sk, 20);
    KT_ASSERT(t, empty && a && b);
    struct row {
        int off;
        skbuff* want;
        int off_back;
        int peeked;
    };
    // The empty one is seen once, then skipped as peeked; offsets count
    // the lengths walked past.
    const row rows[] = {{0, empty, 0, 0}, {0, a, 0, 0}, {5, a, 5, 1}, {10, b, 0, 0}, {29, b, 19, 1}};
    for (const row& r : rows) {
        off = r.off;
        skbuff* got = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err);
        KT_EXPECT(t, got == r.want);
        KT_EXPECT_EQ(t, off, r.off_back);
        KT_EXPECT_EQ(t, peeked, r.peeked);
        if (got) kfree_skb(got);
    }
    off = 30;
    KT_EXPECT(t, !__skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err));
    KT_EXPECT_EQ(t, off, 30);
    KT_EXPECT(t, skb_recv_datagram(sk, 0, 1, &err) == empty);
    kfree_skb(empty);

    // Dropping a peeked datagram that is still first takes it off.
    const int drops = atomic_read(&sk->sk_drops);
    KT_ASSERT(t, skb_recv_datagram(sk, MSG_PEEK, 1, &err) == a);
    lock_sock(sk);
    KT_EXPECT_EQ(t, skb_kill_datagram(sk, a, MSG_PEEK), 0);
    release_sock(sk);
    KT_EXPECT(t, skb_peek(&sk->sk_receive_queue) == b);
    // Taken by another reader between the peek and the drop: ENOENT, and
    // the drop is still counted.
    KT_ASSERT(t, skb_recv_datagram(sk, MSG_PEEK, 1, &err) == b);
    KT_ASSERT(t, skb_recv_datagram(sk, 0, 1, &err) == b);
    lock_sock(sk);
    KT_EXPECT_EQ(t, skb_kill_datagram(sk, b, MSG_PEEK), -ENOENT);
    release_sock(sk);
    KT_EXPECT_EQ(t, atomic_read(&b->ref_count), 1);
    kfree_skb(b);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_drops), drops + 2);
    KT_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));

    // A blocking read after the receive side shut down: end of data.
    sk->sk_shutdown |= RCV_SHUTDOWN;
    err = 1;
    KT_EXPECT(t, !skb_recv_datagram(sk, 0, 0, &err));
    KT_EXPECT_EQ(t, err, 0);
    sock_release(s);

    // A stream socket that is not connected has nothing to wait for.
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    KT_EXPECT(t, !skb_recv_datagram(s->sk, 0, 0, &err));
    KT_EXPECT_EQ(t, err, -ENOTCONN);
    sock_release(s);
}
