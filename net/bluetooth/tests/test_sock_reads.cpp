// What every Bluetooth socket shares: stream and datagram reads from the
// receive queue, and poll on a listening socket.
#include <net/bluetooth/bluetooth.h>
#include <net/bluetooth/l2cap.h>
#include <net/sock.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/poll.h>
#include <ulvek/string.h>

namespace {

void queue_bytes(struct sock* sk, const char* text) {
    const unsigned n = static_cast<unsigned>(strlen(text));
    skbuff* skb = bt_skb_alloc(n, GFP_KERNEL);
    memcpy(skb_put(skb, n), text, n);
    skb_queue_tail(&sk->sk_receive_queue, skb);
}

int read_into(socket* sock, char* buf, size_t len, int flags) {
    kvec v = {buf, len};
    msghdr m = {};
    return kernel_recvmsg(sock, &m, &v, 1, len, flags | MSG_DONTWAIT);
}

}  // namespace

KTEST_SUITE(bt_stream_read) {
    socket* sock = nullptr;
    KT_ASSERT(t, sock_create_kern(PF_BLUETOOTH, SOCK_STREAM, BTPROTO_L2CAP, &sock) == 0);
    struct sock* sk = sock->sk;
    queue_bytes(sk, "abcd");
    queue_bytes(sk, "efghijkl");
    char buf[16] = {};
    KT_EXPECT_EQ(t, read_into(sock, buf, 10, MSG_OOB), -EOPNOTSUPP);
    // A peek gives the first packet's bytes and leaves both packets queued.
    KT_EXPECT_EQ(t, read_into(sock, buf, 10, MSG_PEEK), 4);
    KT_EXPECT(t, !memcmp(buf, "abcd", 4));
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_receive_queue), 2u);
    // Packet boundaries do not end a read; what is left stays at the head.
    memset(buf, 0, sizeof buf);
    KT_EXPECT_EQ(t, read_into(sock, buf, 10, 0), 10);
    KT_EXPECT_STREQ(t, buf, "abcdefghij");
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_receive_queue), 1u);
    memset(buf, 0, sizeof buf);
    KT_EXPECT_EQ(t, read_into(sock, buf, 10, 0), 2);
    KT_EXPECT_STREQ(t, buf, "kl");
    sock_release(sock);
}

KTEST_SUITE(bt_datagram_read) {
    socket* sock = nullptr;
    KT_ASSERT(t, sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP, &sock) == 0);
    queue_bytes(sock->sk, "abcdef");
    char buf[8] = {};
    KT_EXPECT_EQ(t, read_into(sock, buf, 4, MSG_OOB), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, skb_queue_len(&sock->sk->sk_receive_queue), 1u);
    // MSG_TRUNC gives the datagram's whole length.
    KT_EXPECT_EQ(t, read_into(sock, buf, 4, MSG_TRUNC), 6);
    KT_EXPECT(t, !memcmp(buf, "abcd", 4));
    sock_release(sock);
}

// A listening socket is readable only when accept would take a child at
// once: a connected one, or one waiting for the user with deferred set-up.
KTEST_SUITE(bt_listen_poll) {
    socket* parent = nullptr;
    socket* child = nullptr;
    KT_ASSERT(t, sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP, &parent) == 0);
    KT_ASSERT(t, sock_create_kern(PF_BLUETOOTH, SOCK_SEQPACKET, BTPROTO_L2CAP, &child) == 0);
    struct sock* psk = parent->sk;
    struct sock* csk = child->sk;
    const auto pstate = psk->sk_state, cstate = csk->sk_state;
    psk->sk_state = BT_LISTEN;
    bt_accept_enqueue(psk, csk);
    const struct {
        int child_state;
        bool defer;
        unsigned mask;
    } cases[] = {
        {BT_CONFIG, false, 0},
        {BT_CONNECT2, false, 0},
        {BT_CONNECTED, false, POLLIN | POLLRDNORM},
        {BT_CONFIG, true, 0},
        {BT_CONNECT2, true, POLLIN | POLLRDNORM},
    };
    for (const auto& c : cases) {
        csk->sk_state = static_cast<decltype(csk->sk_state)>(c.child_state);
        if (c.defer)
            set_bit(BT_SK_DEFER_SETUP, &bt_sk(psk)->flags);
        else
            clear_bit(BT_SK_DEFER_SETUP, &bt_sk(psk)->flags);
        KT_EXPECT_EQ(t, bt_sock_poll(nullptr, parent, nullptr), c.mask);
    }
    clear_bit(BT_SK_DEFER_SETUP, &bt_sk(psk)->flags);
    KT_EXPECT(t, bt_accept_unlink(csk));
    csk->sk_state = cstate;
    psk->sk_state = pstate;
    sock_release(child);
    sock_release(parent);
}
