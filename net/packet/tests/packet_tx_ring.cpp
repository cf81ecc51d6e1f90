// The transmit ring's completion against its driver and its removal: a
// frame's completion finds the frame whatever the driver did with the
// buffer's control area; the ring's removal at close does not wait for a
// frame the device still holds, whose later completion leaves the gone
// ring alone; and a completion that found the ring on the other CPU while
// the socket closed can still write into it.
#include <uapi/ulvek/if_packet.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/kthread.h>
#include <ulvek/bug.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/mm.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>

#include "../packet_internal.h"

namespace {

// The driver keeps what it is given, as a device does until its transmit
// is done; `clear_cb` also makes the control area its own.
struct held_frames {
    skbuff* skb[4];
    int n;
    bool clear_cb;
};
held_frames held;
netdev_tx_t holding_xmit(skbuff* skb, net_device*) {
    if (held.clear_cb) memset(skb->ctl_buf, 0, sizeof skb->ctl_buf);
    if (held.n == 4) {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    held.skb[held.n++] = skb;
    return NETDEV_TX_OK;
}
const net_device_ops holding_ops = {.ndo_start_xmit = holding_xmit};
void holding_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &holding_ops;
}

void free_held() {
    for (int i = 0; i < held.n; i++) kfree_skb(held.skb[i]);
    held.n = 0;
}

// A raw socket on `dev` with a version-1 transmit ring of two frames.
socket* ring_socket(net_device* dev) {
    socket* s = nullptr;
    if (sock_create_kern(AF_PACKET, SOCK_RAW, 0, &s)) return nullptr;
    sockaddr_ll a = {};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = dev->ifindex;
    tpacket_req3 req = {};
    req.tp_block_size = PAGE_SIZE;
    req.tp_block_nr = 1;
    req.tp_frame_size = PAGE_SIZE / 2;
    req.tp_frame_nr = 2;
    lock_sock(s->sk);
    int err = packet_set_ring(s->sk, &req, false, true);
    release_sock(s->sk);
    if (err || s->ops->bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a)) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// Asks for frame n to be sent (60 bytes) and sends: the sum sent.
int send_frame(socket* s, u32 n) {
    pkt_sock* po = pkt_sk(s->sk);
    u8* h = pkt_frame_at(&po->tx_ring, n);
    reinterpret_cast<ring_frame_v1*>(h)->tp_len = 60;
    memset(h + po->ring_hdr_len - sizeof(sockaddr_ll), 0x42, 60);
    __packet_set_status(h, TP_STATUS_SEND_REQUEST);
    msghdr m = {};
    m.msg_flags = MSG_DONTWAIT;
    return s->ops->sendmsg(nullptr, s, &m, 0);
}

// The other CPU's completion: it holds the sending lock until the close
// waits for it (past the close's first grace period), then, as a
// completion does, finds the ring published and, after a while (an
// interrupt, say), writes the frame's status.
struct late_completion {
    pkt_sock* po;
    u8* frame;
    bool closed;    // the close returned (set by the closer)
    bool found;     // the ring was there when the completion began
    bool wrote;     // the status went in
    bool kept;      // the ring was still the socket's then
    bool early;     // the close had returned by then
    bool done;
};
int late_completer(void* arg) {
    auto* c = static_cast<late_completion*>(arg);
    mutex* lock = &c->po->pg_vec_lock;
    mutex_lock(lock);
    while (atomic_read(&lock->count) >= 0) msleep(1);  // no waiter yet
    {
        rcu_read_guard rcu;
        c->found = __atomic_load_n(&c->po->tx_ring.pending, __ATOMIC_ACQUIRE) != nullptr;
        mutex_unlock(lock);
        if (c->found) {
            mdelay(30);
            c->kept = __atomic_load_n(&c->po->tx_ring.blocks, __ATOMIC_RELAXED) != nullptr;
            c->early = read_once(c->closed);
            __packet_set_status(c->frame, TP_STATUS_AVAILABLE);
            c->wrote = __packet_get_status(c->frame) == TP_STATUS_AVAILABLE;
        }
    }
    write_once(c->done, true);
    return 0;
}

}  // namespace

KTEST_SUITE(packet_tx_ring_completion) {
    net_device* dev = alloc_netdev(0, "npt%d", NET_NAME_USER, holding_setup);
    KT_ASSERT(t, dev);
    if (register_netdev(dev)) {
        free_netdev(dev);
        KT_ASSERT(t, false);
    }
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    netif_carrier_on(dev);

    // A driver that clears the control area: the frame comes back all
    // the same, once the buffer is freed.
    socket* s = ring_socket(dev);
    KT_ASSERT(t, s);
    pkt_sock* po = pkt_sk(s->sk);
    held = {{}, 0, true};
    KT_EXPECT_EQ(t, send_frame(s, 0), 60);
    KT_ASSERT(t, held.n == 1);
    u8* h0 = pkt_frame_at(&po->tx_ring, 0);
    KT_EXPECT_EQ(t, __packet_get_status(h0), static_cast<u32>(TP_STATUS_SENDING));
    KT_EXPECT(t, packet_ring_pending(&po->tx_ring));
    free_held();
    KT_EXPECT_EQ(t, __packet_get_status(h0), static_cast<u32>(TP_STATUS_AVAILABLE));
    KT_EXPECT(t, !packet_ring_pending(&po->tx_ring));

    // Closing while the device holds a frame does not wait for it; the
    // frame's completion afterwards finds no ring and still returns the
    // send memory (the socket goes with it).
    held = {{}, 0, false};
    KT_EXPECT_EQ(t, send_frame(s, 1), 60);
    KT_ASSERT(t, held.n == 1);
    sock_hold(s->sk);
    struct sock* sk = s->sk;
    sock_release(s);
    KT_EXPECT(t, !po->tx_ring.blocks && !po->tx_ring.pending);
    KT_EXPECT(t, atomic_read(&sk->sk_wmem_alloc) > 1);
    free_held();
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_wmem_alloc), 1);
    sock_put(sk);

    // A completion that found the ring published on the other CPU while
    // the socket closed on this one: the ring stays until it is done.
    if (num_online_cpus() > 1) {
        cpumask saved = current->cpus_allowed, cpu0;
        cpumask_clear(&cpu0);
        cpumask_set_cpu(0, &cpu0);
        KT_ASSERT(t, set_cpus_allowed_ptr(current, &cpu0) == 0);
        s = ring_socket(dev);
        KT_ASSERT(t, s);
        po = pkt_sk(s->sk);
        KT_EXPECT_EQ(t, send_frame(s, 0), 60);
        KT_ASSERT(t, held.n == 1);
        late_completion c = {po, pkt_frame_at(&po->tx_ring, 0), false, false, false, false, false, false};
        task_struct* k = kthread_create(late_completer, &c, "pkt-late-tx");
        KT_ASSERT(t, !IS_ERR(k));
        kthread_bind(k, 1);
        sk = s->sk;
        sock_hold(sk);
        wake_up_process(k);
        while (!mutex_is_locked(&po->pg_vec_lock)) msleep(1);
        sock_release(s);
        write_once(c.closed, true);
        while (!read_once(c.done)) msleep(1);
        KT_EXPECT(t, c.found && c.wrote);
        KT_EXPECT(t, c.kept && !c.early);
        KT_EXPECT(t, !po->tx_ring.blocks);
        free_held();
        sock_put(sk);
        WARN_ON(set_cpus_allowed_ptr(current, &saved));
    }
    unregister_netdev(dev);
    free_netdev(dev);
}
