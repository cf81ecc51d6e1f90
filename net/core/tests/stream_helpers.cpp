// The stream helpers on a TCP socket whose state the test sets by hand:
// what the connect wait reports (an error that came with the established
// state first), the broken-pipe error, the short pause of a writer that
// the pool refused while send space was free, the writable threshold,
// and the purge of a dead socket's queues.
#include <net/inet_common.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/sched.h>
#include <ulvek/skbuff.h>
#include <ulvek/timer.h>

namespace {

// What a reset arriving with the handshake's end leaves, from a timer.
void established_with_error(unsigned long data) {
    auto* sk = reinterpret_cast<struct sock*>(data);
    sk->sk_state = TCP_ESTABLISHED;
    sk->sk_err = ECONNRESET;
    wake_up_interruptible_all(sk_sleep(sk));
}

}  // namespace

KTEST_SUITE(stream_helpers) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    struct sock* sk = s->sk;
    lock_sock(sk);

    long timeo = 100;
    KT_EXPECT_EQ(t, sk_stream_wait_connect(sk, &timeo), -EPIPE);  // closed
    sk->sk_state = TCP_SYN_SENT;
    timeo = 0;
    KT_EXPECT_EQ(t, sk_stream_wait_connect(sk, &timeo), -EAGAIN);
    sk->sk_err = ECONNREFUSED;
    KT_EXPECT_EQ(t, sk_stream_wait_connect(sk, &timeo), -ECONNREFUSED);
    KT_EXPECT_EQ(t, sk->sk_err, 0);
    timer_list tm;
    setup_timer(&tm, established_with_error, reinterpret_cast<unsigned long>(sk));
    mod_timer(&tm, jiffies + 5);
    timeo = 1000;
    KT_EXPECT_EQ(t, sk_stream_wait_connect(sk, &timeo), -ECONNRESET);
    del_timer_sync(&tm);
    KT_EXPECT_EQ(t, sk->sk_write_pending, 0);
    sk->sk_state = TCP_CLOSE;

    KT_EXPECT_EQ(t, sk_stream_error(sk, MSG_NOSIGNAL, -EPIPE), -EPIPE);
    KT_EXPECT(t, !signal_pending(current));
    sk->sk_err = ECONNRESET;
    KT_EXPECT_EQ(t, sk_stream_error(sk, 0, -EPIPE), -ECONNRESET);
    KT_EXPECT_EQ(t, sk->sk_err, 0);
    KT_EXPECT_EQ(t, sk_stream_error(sk, 0, -ENOMEM), -ENOMEM);

    // Send space free: the pool refused, so the writer pauses 2 to 201
    // ticks, charged to its time-out.
    KT_ASSERT(t, sk_stream_memory_free(sk));
    timeo = 1000;
    const unsigned long start = jiffies;
    KT_EXPECT_EQ(t, sk_stream_wait_memory(sk, &timeo), 0);
    const long slept = static_cast<long>(jiffies - start);
    KT_EXPECT(t, slept >= 2 && slept <= 202);
    KT_EXPECT(t, timeo <= 1000 - 2 && timeo >= 1000 - slept - 1);

    // Writers are woken only once free space is half the queued bytes.
    const int sndbuf = sk->sk_sndbuf;
    sk->sk_sndbuf = 3000;
    set_bit(SOCK_NOSPACE, &s->flags);
    sk->sk_wmem_queued = 2100;  // 900 free, below 1050
    sk_stream_write_space(sk);
    KT_EXPECT(t, test_bit(SOCK_NOSPACE, &s->flags));
    sk->sk_wmem_queued = 2000;  // 1000 free: exactly half
    sk_stream_write_space(sk);
    KT_EXPECT(t, !test_bit(SOCK_NOSPACE, &s->flags));
    sk->sk_wmem_queued = 0;
    sk->sk_sndbuf = sndbuf;

    skb_queue_tail(&sk->sk_receive_queue, alloc_skb(64, GFP_KERNEL));
    skb_queue_tail(&sk->sk_error_queue, alloc_skb(64, GFP_KERNEL));
    sk_stream_kill_queues(sk);
    KT_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue) && skb_queue_empty(&sk->sk_error_queue));
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, 0);

    release_sock(sk);
    sock_release(s);
}
