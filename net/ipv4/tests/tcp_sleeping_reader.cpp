// A reader asleep in a receive call, against a peer played by hand: the
// segments that arrive meanwhile wait for it and are processed in its own
// context, their data copied straight into its message ("TCPPrequeued",
// "TCPDirectCopyFromPrequeue", "TCPHPHitsToUser"); "tcp_low_latency" turns
// that off; segments held too long (memory, a reader not scheduled) are
// processed without it, and before later ones by any other task that
// takes the socket; a read that peeks, discards, times out or is
// interrupted leaves nothing registered behind; and a reader on one CPU
// with the segments arriving on the other loses and repeats nothing.
#include <ulvek/completion.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>

#include "tcp_peer_fixture.h"
#include "tests/kernel/cpu-pin.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kSeg = kPeerMss;

// A receive call made by a thread of its own, on `cpu`.
struct reader_job {
    socket* sock;
    u8* buf;
    u32 want;
    int flags;
    int signal;  // taken while asleep (not ignored) when non-zero
    int result;
    task_struct* task;
    completion done;
};

int reader_main(void* arg) {
    auto* j = static_cast<reader_job*>(arg);
    if (j->signal) current->sighand->action[j->signal - 1].sa_handler = reinterpret_cast<unsigned long>(&reader_main);
    kvec v = {j->buf, j->want};
    msghdr m = {};
    j->result = kernel_recvmsg(j->sock, &m, &v, 1, j->want, j->flags);
    if (j->signal) {
        flush_signals(current);
        current->sighand->action[j->signal - 1].sa_handler = SIG_IGN;
    }
    complete(&j->done);
    return 0;
}

bool start_reader(reader_job* j, unsigned cpu) {
    init_completion(&j->done);
    j->task = kthread_create(reader_main, j, "tcp-reader");
    if (IS_ERR(j->task)) return false;
    kthread_bind(j->task, cpu);
    wake_up_process(j->task);
    return true;
}

// Waits until the reader sleeps in its call with the socket let go (and,
// with `registered`, as the socket's reader); false after a second.
bool reader_asleep(const reader_job& j, bool registered) {
    struct sock* sk = j.sock->sk;
    for (int i = 0; i < 1000; i++) {
        if (read_once(j.task->state) == TASK_INTERRUPTIBLE && !sock_owned_by_user(sk) &&
            (!registered || read_once(tcp_sk(sk)->reader.reader_task) == j.task))
            return true;
        msleep(1);
    }
    return false;
}

bool reader_done(reader_job* j) { return wait_for_completion_timeout(&j->done, 2 * HZ) != 0; }

// Whether `n` bytes at `buf` are the peer's stream from `seq` on.
bool in_order(const u8* buf, u32 n, u32 seq) {
    for (u32 i = 0; i < n; i++)
        if (buf[i] != peer_byte(seq + i)) return false;
    return true;
}

// A segment of `len` patterned bytes from the peer at `seq`, with `window`.
skbuff* data_seg(const connection& c, u32 seq, u32 len, u16 window = 65535, u8 flags = TCPHDR_ACK) {
    return patterned(with_window(peer_segment(c.lport, seq, c.snd, flags, len), window));
}

struct reader_counts {
    unsigned long prequeued, from_backlog, from_prequeue, dropped, to_user, hits, sched_failed;
    static reader_counts now() {
        return {net_stats_read(NET_MIB_TCPPREQUEUED),       net_stats_read(NET_MIB_TCPDIRECTCOPYFROMBACKLOG),
                net_stats_read(NET_MIB_TCPDIRECTCOPYFROMPREQUEUE), net_stats_read(NET_MIB_TCPPREQUEUEDROPPED),
                net_stats_read(NET_MIB_TCPHPHITSTOUSER),    net_stats_read(NET_MIB_TCPHPHITS),
                net_stats_read(NET_MIB_TCPSCHEDULERFAILED)};
    }
    reader_counts since(const reader_counts& b) const {
        return {prequeued - b.prequeued, from_backlog - b.from_backlog, from_prequeue - b.from_prequeue,
                dropped - b.dropped,     to_user - b.to_user,           hits - b.hits,
                sched_failed - b.sched_failed};
    }
};

// Nothing is left registered or held, and no receive memory is charged.
void expect_clean(ktest* t, struct sock* sk) {
    tcp_sock* tp = tcp_sk(sk);
    KT_EXPECT(t, !tp->reader.reader_task);
    KT_EXPECT_EQ(t, tp->reader.reader_len, 0);
    KT_EXPECT(t, skb_queue_empty(&tp->reader.pending_queue));
    KT_EXPECT_EQ(t, tp->reader.pending_memory, 0);
    KT_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_rmem_alloc), 0);
}

// The acknowledgement number of the last ACK the connection sent; 0 when
// it sent none.
u32 last_ack_sent() {
    u32 ack = 0;
    while (skbuff* seg = pop()) {
        ack = ntohl(tcp_of(seg)->ack_seq);
        kfree_skb(seg);
    }
    return ack;
}

// When "tcp_low_latency" is turned on for a case.
enum class low_latency : u8 { never, before_the_call, while_asleep };

struct burst_case {
    const char* what;
    low_latency when;
    // Expected moves: pending-queue runs, segments copied to the reader
    // by the fast path, and those queued by it.
    unsigned long prequeued, to_user, hits;
};

constexpr burst_case kBursts[] = {
    {"reader asleep", low_latency::never, 1, 2, 0},
    {"tcp_low_latency before the call", low_latency::before_the_call, 0, 0, 2},
    {"tcp_low_latency while the reader sleeps", low_latency::while_asleep, 0, 0, 2},
};

}  // namespace

// Three segments arrive while the reader sleeps (its CPU busy with them):
// the first and the third take the fast path, the second the slow path
// with a new window. With the pending queue they wait for the reader,
// which copies all three into its buffer as it processes them; the first
// arms the delayed-ACK timer for 3/4 of the minimum RTO. With
// "tcp_low_latency" (even turned on while the reader sleeps) they are
// queued at once and read from the queue. The reader gets the stream
// exact either way, and the peer an ACK for it.
KTEST_SUITE(tcp_reader_pending_queue) {
    cpu_pin pin(0);
    for (const burst_case& bc : kBursts) {
        connection c;
        net_device* dev = up_connected("trdq%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        const int saved = sysctl_tcp_low_latency;
        const bool held_for_reader = bc.when == low_latency::never;
        sysctl_tcp_low_latency = bc.when == low_latency::before_the_call;
        static u8 buf[3 * kSeg];
        memset(buf, 0, sizeof(buf));
        static reader_job j;
        j = {c.sock, buf, 3 * kSeg, MSG_WAITALL, 0, 0, nullptr, {}};
        KT_ASSERT(t, start_reader(&j, 0));
        KT_EXPECT(t, reader_asleep(j, bc.when != low_latency::before_the_call));
        KT_EXPECT_EQ(t, tcp_sk(sk)->reader.reader_task == j.task, bc.when != low_latency::before_the_call);
        if (bc.when == low_latency::while_asleep) sysctl_tcp_low_latency = 1;
        drain();
        const reader_counts before = reader_counts::now();
        local_bh_disable();
        feed(dev, data_seg(c, c.rcv, kSeg));
        const bool held = !skb_queue_empty(&tcp_sk(sk)->reader.pending_queue);
        const long delack = static_cast<long>(inet_csk(sk)->delack.timeout - jiffies);
        const bool armed = inet_csk(sk)->delack.delack_pending & ICSK_ACK_TIMER;
        feed(dev, data_seg(c, c.rcv + kSeg, kSeg, 60000));
        feed(dev, data_seg(c, c.rcv + 2 * kSeg, kSeg, 60000, TCPHDR_ACK | TCPHDR_PSH));
        local_bh_enable();
        KT_EXPECT(t, reader_done(&j));
        const reader_counts d = reader_counts::now().since(before);
        KT_EXPECT_EQ(t, held, held_for_reader);
        if (held_for_reader) {
            KT_EXPECT(t, armed);
            KT_EXPECT(t, delack > 140 && delack <= 150);
        }
        KT_EXPECT_EQ(t, j.result, static_cast<int>(3 * kSeg));
        KT_EXPECT(t, in_order(buf, 3 * kSeg, c.rcv));
        KT_EXPECT_EQ(t, d.prequeued, bc.prequeued);
        KT_EXPECT_EQ(t, d.from_prequeue, held_for_reader ? 3ul * kSeg : 0ul);
        KT_EXPECT_EQ(t, d.to_user, bc.to_user);
        KT_EXPECT_EQ(t, d.hits, bc.hits);
        KT_EXPECT_EQ(t, d.dropped, 0ul);
        KT_EXPECT_EQ(t, tcp_sk(sk)->recv_next, c.rcv + 3 * kSeg);
        KT_EXPECT_EQ(t, tcp_sk(sk)->read_seq, c.rcv + 3 * kSeg);
        KT_EXPECT_EQ(t, last_ack_sent(), c.rcv + 3 * kSeg);
        expect_clean(t, sk);
        sysctl_tcp_low_latency = saved;
        KT_EXPECT(t, abort_connection(&c));
        down(dev);
    }
}

// Segments held for a reader that does not get to run are processed
// without it: when they pass the receive buffer (each counted as
// "TCPPrequeueDropped") and when the delayed-ACK timer finds them
// ("TCPSchedulerFailed", and the ACK goes). Their data then wait in the
// receive queue, and the reader reads them from there, exact.
KTEST_SUITE(tcp_reader_pending_held_too_long) {
    cpu_pin pin(0);
    constexpr u32 kSmall = 100;
    for (int by_timer = 0; by_timer < 2; by_timer++) {
        connection c;
        net_device* dev = up_connected("trdh%d", &c);
        KT_ASSERT(t, dev);
        struct sock* sk = c.sock->sk;
        tcp_sock* tp = tcp_sk(sk);
        sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        sk->sk_rcvbuf = 8192;
        static u8 buf[32 * kSmall];
        static reader_job j;
        u32 fed = 0, flushed_at = 0;
        j = {c.sock, buf, by_timer ? 2 * kSmall : static_cast<u32>(sizeof(buf)), MSG_WAITALL, 0, 0, nullptr, {}};
        KT_ASSERT(t, start_reader(&j, 0));
        KT_EXPECT(t, reader_asleep(j, true));
        drain();
        const reader_counts before = reader_counts::now();
        // The reader sleeps on this CPU and cannot run before the end of
        // the burst.
        local_bh_disable();
        if (by_timer) {
            feed(dev, data_seg(c, c.rcv, kSmall));
            feed(dev, data_seg(c, c.rcv + kSmall, kSmall));
            fed = 2;
            // The delayed-ACK timer's expiry, come before the reader.
            spin_lock(&sk->sk_lock.slock);
            inet_csk(sk)->delack.timeout = jiffies;
            tcp_delack_timer_handler(sk);
            spin_unlock(&sk->sk_lock.slock);
        } else {
            while (fed < sizeof(buf) / kSmall && !flushed_at) {
                feed(dev, data_seg(c, c.rcv + fed * kSmall, kSmall));
                fed++;
                if (skb_queue_empty(&tp->reader.pending_queue)) flushed_at = fed;
            }
        }
        const u32 queued = tp->recv_next - c.rcv;
        const bool empty = skb_queue_empty(&tp->reader.pending_queue) && !tp->reader.pending_memory;
        local_bh_enable();
        const reader_counts d = reader_counts::now().since(before);
        KT_EXPECT(t, empty);
        KT_EXPECT_EQ(t, queued, fed * kSmall);
        if (by_timer) {
            KT_EXPECT_EQ(t, d.sched_failed, 1ul);
            KT_EXPECT_EQ(t, d.dropped, 0ul);
            KT_EXPECT_EQ(t, last_ack_sent(), c.rcv + fed * kSmall);
        } else {
            KT_EXPECT(t, flushed_at > 1);
            KT_EXPECT_EQ(t, d.dropped, static_cast<unsigned long>(flushed_at));
        }
        KT_EXPECT_EQ(t, d.to_user, 0ul);
        if (by_timer) {
            KT_EXPECT(t, reader_done(&j));
            KT_EXPECT_EQ(t, j.result, static_cast<int>(fed * kSmall));
        } else {
            // The rest of what the reader waits for, as it reads.
            for (; fed < sizeof(buf) / kSmall; fed++) {
                feed(dev, data_seg(c, c.rcv + fed * kSmall, kSmall));
                msleep(1);
            }
            KT_EXPECT(t, reader_done(&j));
            KT_EXPECT_EQ(t, j.result, static_cast<int>(sizeof(buf)));
        }
        KT_EXPECT(t, in_order(buf, fed * kSmall, c.rcv));
        expect_clean(t, sk);
        KT_EXPECT(t, abort_connection(&c));
        down(dev);
    }
}

// A segment held for the sleeping reader, then another task takes the
// socket (a writer, say) and the next segment waits on its backlog: the
// held one is processed first when that task lets go, so nothing is
// taken for out of order and no duplicate ACK goes; the reader reads the
// stream exact.
KTEST_SUITE(tcp_reader_pending_before_backlog) {
    cpu_pin pin(0);
    connection c;
    net_device* dev = up_connected("trdb%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    static u8 buf[2 * kSeg];
    static reader_job j;
    j = {c.sock, buf, 2 * kSeg, MSG_WAITALL, 0, 0, nullptr, {}};
    KT_ASSERT(t, start_reader(&j, 0));
    KT_EXPECT(t, reader_asleep(j, true));
    drain();
    const unsigned long ofo = net_stats_read(NET_MIB_TCPOFOQUEUE);
    local_bh_disable();
    feed(dev, data_seg(c, c.rcv, kSeg));
    KT_EXPECT_EQ(t, skb_queue_len(&tcp_sk(sk)->reader.pending_queue), 1u);
    lock_sock(sk);
    local_bh_enable();
    feed(dev, data_seg(c, c.rcv + kSeg, kSeg));
    KT_EXPECT(t, sk->sk_backlog_tail);
    release_sock(sk);
    KT_EXPECT(t, reader_done(&j));
    KT_EXPECT_EQ(t, j.result, static_cast<int>(2 * kSeg));
    KT_EXPECT(t, in_order(buf, 2 * kSeg, c.rcv));
    KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPOFOQUEUE) - ofo, 0ul);
    // Every ACK sent acknowledges more than the one before.
    u32 prev = c.rcv;
    while (skbuff* seg = pop()) {
        const u32 ack = ntohl(tcp_of(seg)->ack_seq);
        KT_EXPECT(t, after(ack, prev));
        prev = ack;
        kfree_skb(seg);
    }
    KT_EXPECT_EQ(t, prev, c.rcv + 2 * kSeg);
    expect_clean(t, sk);
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}

namespace {

struct leave_case {
    const char* what;
    int flags;
    int signal;
    long timeout;  // receive time-out in jiffies; 0: none
    bool registers;
    int result;  // of the call; 1: the segment's length
};

constexpr leave_case kLeaves[] = {
    {"peek", MSG_PEEK, 0, 0, false, 1},
    {"discard", MSG_TRUNC, 0, 0, false, 1},
    {"time-out", 0, 0, HZ / 20, true, -EAGAIN},
    {"signal", 0, SIGURG, 0, true, -ERESTARTSYS},
};

}  // namespace

// Reads that end without data, or that never register (a peek, a read
// that discards), leave no registration behind: the next segments are
// processed at once, not held, and read exact; no memory stays charged.
KTEST_SUITE(tcp_reader_leaves_nothing) {
    cpu_pin pin(0);
    connection c;
    net_device* dev = up_connected("trdl%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    u32 seq = c.rcv;
    const long saved_timeo = sk->sk_rcvtimeo;
    for (const leave_case& lc : kLeaves) {
        static u8 buf[kSeg];
        static reader_job j;
        j = {c.sock, buf, kSeg, lc.flags, lc.signal, 0, nullptr, {}};
        sk->sk_rcvtimeo = lc.timeout ? lc.timeout : MAX_SCHEDULE_TIMEOUT;
        KT_ASSERT(t, start_reader(&j, 0));
        KT_EXPECT(t, reader_asleep(j, lc.registers));
        KT_EXPECT_EQ(t, tp->reader.reader_task == j.task, lc.registers);
        const reader_counts before = reader_counts::now();
        if (lc.signal) KT_EXPECT_EQ(t, send_sig(lc.signal, j.task, 1), 0);
        if (lc.result == 1) feed(dev, data_seg(c, seq, kSeg));
        KT_EXPECT(t, reader_done(&j));
        KT_EXPECT_EQ(t, j.result, lc.result == 1 ? static_cast<int>(kSeg) : lc.result);
        if (lc.result == 1 && !(lc.flags & MSG_TRUNC)) KT_EXPECT(t, in_order(buf, kSeg, seq));
        if (lc.result == 1 && (lc.flags & MSG_PEEK)) {
            // The peeked bytes are still there for a read.
            KT_EXPECT_EQ(t, read_all(c.sock), kSeg);
        }
        if (lc.result == 1) seq += kSeg;
        KT_EXPECT_EQ(t, reader_counts::now().since(before).prequeued, 0ul);
        // Nobody waits now: the next segment is processed at once.
        const reader_counts mid = reader_counts::now();
        feed(dev, data_seg(c, seq, kSeg));
        KT_EXPECT_EQ(t, reader_counts::now().since(mid).prequeued, 0ul);
        KT_EXPECT_EQ(t, tp->recv_next, seq + kSeg);
        kvec v = {buf, kSeg};
        msghdr m = {};
        KT_EXPECT_EQ(t, kernel_recvmsg(c.sock, &m, &v, 1, kSeg, MSG_DONTWAIT), static_cast<int>(kSeg));
        KT_EXPECT(t, in_order(buf, kSeg, seq));
        seq += kSeg;
        expect_clean(t, sk);
        drain();
    }
    sk->sk_rcvtimeo = saved_timeo;
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}

namespace {

struct stream_job {
    socket* sock;
    u32 total;
    u32 start;
    volatile u32 got;
    bool exact;
    completion done;
};

// Reads the whole stream in calls of varying size, checking each byte.
int stream_reader(void* arg) {
    auto* j = static_cast<stream_job*>(arg);
    static u8 buf[6 * kSeg];
    u32 size = 700;
    while (j->got < j->total) {
        kvec v = {buf, size};
        msghdr m = {};
        const int n = kernel_recvmsg(j->sock, &m, &v, 1, size, 0);
        if (n <= 0) break;
        if (!in_order(buf, static_cast<u32>(n), j->start + j->got)) j->exact = false;
        j->got = j->got + static_cast<u32>(n);
        size = size % sizeof(buf) + 2900;
    }
    complete(&j->done);
    return 0;
}

}  // namespace

// A reader on the second CPU and the peer's segments arriving on the
// first in bursts: every byte arrives once and in order, whichever way
// each segment went (held for the reader, copied from its backlog,
// queued; each way is taken); nothing stays registered or charged at the
// end.
KTEST_SUITE(tcp_reader_two_cpus) {
    cpu_pin pin(0);
    KT_ASSERT(t, num_online_cpus() > 1);
    connection c;
    net_device* dev = up_connected("trd2%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    constexpr u32 kSegs = 400;  // a whole number of bursts
    static stream_job j;
    j = {c.sock, kSegs * kSeg, c.rcv, 0, true, {}};
    init_completion(&j.done);
    task_struct* k = kthread_create(stream_reader, &j, "tcp-stream");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    const reader_counts before = reader_counts::now();
    wake_up_process(k);
    constexpr u32 kBurst = 8;
    static skbuff* burst[kBurst];
    u32 fed = 0;
    while (fed < kSegs) {
        // A burst made beforehand and fed back to back, so that some
        // segments come while the reader holds the socket; one burst
        // unread at most, within the window we offer.
        for (u32 i = 0; i < kBurst; i++)
            burst[i] = data_seg(c, c.rcv + (fed + i) * kSeg, kSeg, 65535, i % 3 ? TCPHDR_ACK : TCPHDR_ACK | TCPHDR_PSH);
        const unsigned long deadline = jiffies + 5 * HZ;
        while (fed * kSeg != read_once(j.got) && time_before(jiffies, deadline)) cpu_relax();
        for (skbuff* seg : burst) feed(dev, seg);
        if (!KT_EXPECT(t, time_before(jiffies, deadline))) break;
        fed += kBurst;
        drain();
    }
    KT_EXPECT(t, wait_for_completion_timeout(&j.done, 10 * HZ) != 0);
    const reader_counts d = reader_counts::now().since(before);
    KT_EXPECT_EQ(t, j.got, kSegs * kSeg);
    KT_EXPECT(t, j.exact);
    KT_EXPECT_EQ(t, tcp_sk(sk)->recv_next, c.rcv + kSegs * kSeg);
    KT_EXPECT(t, d.prequeued > 0 && d.to_user > 0 && d.from_backlog > 0);
    pr_info("tcp_reader_two_cpus: %lu pending-queue runs, %lu bytes copied from the pending queue, %lu from the "
            "backlog, %lu fast-path copies to the reader, %lu queued\n",
            d.prequeued, d.from_prequeue, d.from_backlog, d.to_user, d.hits);
    expect_clean(t, sk);
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}
