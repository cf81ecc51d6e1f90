// Busy polling against a peer played by hand behind a device whose
// receive context readers may poll themselves: the peer's segments wait
// "on the wire" until the device is polled. A connection learns the
// context from the segments it gets; a read with a busy-read time
// (SO_BUSY_POLL) polls it before it would sleep, for that long or once
// when non-blocking, and poll() with "busy_poll" set spins over the
// socket for up to that time. Without a busy-read time nothing polls.
#include <asm/uaccess.h>
#include <net/busy_poll.h>
#include <ulvek/fdtable.h>
#include <ulvek/file.h>
#include <ulvek/ktest.h>
#include <ulvek/poll.h>
#include <ulvek/syscalls.h>

#include "tcp_peer_fixture.h"

extern "C" long sys_poll(void* ufds, unsigned int nfds, int timeout_msecs);

namespace {

using namespace tcp_peer_fixture;

// The device's one receive context and what waits on its wire.
constinit napi_struct busy_napi = {};
constinit skbuff_queue wire = {};
constinit int polls = 0;      // calls of the busy-poll operation
constinit int deliver_at = 0; // the wire is emptied from this call on

int busy_napi_poll(napi_struct*, int) { return 0; }

// Takes in what waits on the wire, as the driver's receive path would.
int busy_poll(napi_struct* napi) {
    if (++polls < deliver_at) return 0;
    int n = 0;
    while (skbuff* skb = skb_dequeue(&wire)) {
        skb_mark_napi_id(skb, napi);
        feed(napi->dev, skb);
        n++;
    }
    return n;
}

constexpr net_device_ops busy_ops = {.ndo_start_xmit = cap_xmit, .ndo_busy_poll = busy_poll};

net_device* up_busy(connection* conn) {
    skb_queue_head_init(&wire);
    polls = 0;
    deliver_at = 0;
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tbusy%d", peers, 1);
    if (!dev) return nullptr;
    dev->netdev_ops = &busy_ops;
    netif_napi_add(dev, &busy_napi, busy_napi_poll, NAPI_POLL_WEIGHT);
    napi_hash_add(&busy_napi);
    if (!open_connection(dev, conn)) {
        netif_napi_del(&busy_napi);
        down(dev);
        return nullptr;
    }
    return dev;
}

void down_busy(net_device* dev, connection* conn) {
    skb_queue_purge(&wire);
    abort_connection(conn);
    netif_napi_del(&busy_napi);
    down(dev);
}

// `len` bytes from the peer, coming in through the receive context.
skbuff* peer_data(connection* conn, u32 len) {
    skbuff* skb = peer_segment(conn->lport, conn->rcv, conn->snd, TCPHDR_ACK | TCPHDR_PSH, len);
    conn->rcv += len;
    return skb;
}

int read_some(socket* s, bool nonblock) {
    static char buf[256];
    kvec v = {buf, sizeof(buf)};
    msghdr m = {};
    return kernel_recvmsg(s, &m, &v, 1, sizeof(buf), nonblock ? MSG_DONTWAIT : 0);
}

}  // namespace

KTEST_SUITE(tcp_busy_poll_read) {
    struct row {
        const char* name;
        int busy_read_us;
        bool nonblock;
        int deliver_at;
        int result;  // of the read
        bool polled;
    } rows[] = {
        {"no busy-read time", 0, false, 1, -EAGAIN, false},
        {"no busy-read time, non-blocking", 0, true, 1, -EAGAIN, false},
        {"blocking read polls until the data come", 200000, false, 3, 100, true},
        {"non-blocking read polls once", 200000, true, 1, 100, true},
        {"non-blocking read polls only once", 200000, true, 2, -EAGAIN, true},
    };
    for (const row& r : rows) {
        connection conn;
        net_device* dev = up_busy(&conn);
        KT_ASSERT(t, dev);
        struct sock* sk = conn.sock->sk;
        // Data that came in through the context teach the socket its id.
        skbuff* first = peer_data(&conn, 10);
        skb_mark_napi_id(first, &busy_napi);
        feed(dev, first);
        KT_EXPECT_EQ(t, sk->sk_napi_id, busy_napi.napi_id);
        KT_EXPECT_EQ(t, read_some(conn.sock, true), 10);
        KT_ASSERT(t, sock_set_int(conn.sock, SOL_SOCKET, SO_BUSY_POLL, r.busy_read_us) == 0);
        sk->sk_rcvtimeo = HZ / 10;
        skb_queue_tail(&wire, peer_data(&conn, 100));
        polls = 0;
        deliver_at = r.deliver_at;
        const unsigned long before = net_stats_read(NET_MIB_BUSYPOLLRXPACKETS);
        // A reader with no reschedule due, as one entering from user space;
        // a due one ends busy polling at once.
        cond_resched();
        const int got = read_some(conn.sock, r.nonblock);
        bool ok = KT_EXPECT_EQ(t, got, r.result);
        ok &= KT_EXPECT_EQ(t, polls > 0, r.polled);
        ok &= KT_EXPECT_EQ(t, net_stats_read(NET_MIB_BUSYPOLLRXPACKETS) - before, got > 0 ? 1ul : 0ul);
        if (!ok) pr_err("tcp_busy_poll_read: %s: %d polls (resched %d signal %d)\n", r.name, polls, need_resched(), signal_pending(current));
        down_busy(dev, &conn);
    }
}

// poll() with "busy_poll" set asks each socket with the busy bit: a
// socket that may be polled takes one quick look at its device, and the
// passes repeat at once while the time lasts, so data that the device
// takes in a few polls later are found without sleeping.
KTEST_SUITE(tcp_busy_poll_spins_in_poll) {
    struct row {
        const char* name;
        unsigned sysctl_us;
        int timeout_ms;
        int deliver_at;
        bool ready;
    } rows[] = {
        {"off", 0, 0, 1, false},
        {"one pass, data at the first look", 200000, 0, 1, true},
        {"one pass, data later", 200000, 0, 3, false},
        {"spinning passes", 200000, 300, 3, true},
    };
    const unsigned saved = sysctl_net_busy_poll;
    const mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    for (const row& r : rows) {
        connection conn;
        net_device* dev = up_busy(&conn);
        KT_ASSERT(t, dev);
        skbuff* first = peer_data(&conn, 10);
        skb_mark_napi_id(first, &busy_napi);
        feed(dev, first);
        KT_EXPECT_EQ(t, read_some(conn.sock, true), 10);
        KT_ASSERT(t, sock_set_int(conn.sock, SOL_SOCKET, SO_BUSY_POLL, 200000) == 0);
        file* f = sock_alloc_file(conn.sock, 0, nullptr);
        KT_ASSERT(t, !IS_ERR(f));
        const int fd = get_unused_fd_flags(0);
        KT_ASSERT(t, fd >= 0);
        fd_install(static_cast<unsigned>(fd), f);
        skb_queue_tail(&wire, peer_data(&conn, 100));
        polls = 0;
        deliver_at = r.deliver_at;
        sysctl_net_busy_poll = r.sysctl_us;
        struct {
            int fd;
            s16 events, revents;
        } p = {fd, static_cast<s16>(POLLIN), 0};
        cond_resched();
        const unsigned long start = jiffies;
        const long n = sys_poll(&p, 1, r.timeout_ms);
        const unsigned long took = jiffies - start;
        sysctl_net_busy_poll = saved;
        bool ok = KT_EXPECT_EQ(t, n, r.ready ? 1l : 0l);
        ok &= KT_EXPECT_EQ(t, (p.revents & POLLIN) != 0, r.ready);
        // Found by spinning, not by sleeping until the time-out.
        if (r.ready) ok &= KT_EXPECT(t, took < HZ / 10);
        if (!ok) pr_err("tcp_busy_poll_spins_in_poll: %s: %d polls, %lu jiffies\n", r.name, polls, took);
        // The file owns the socket now: closing it releases the connection.
        linger lg = {1, 0};
        ignore_result(kernel_setsockopt(conn.sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&lg), sizeof(lg)));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        drain();
        skb_queue_purge(&wire);
        netif_napi_del(&busy_napi);
        down(dev);
    }
    set_fs(old_fs);
}
