// TCP's shared memory pool ("tcp_mem", /proc/net/sockstat's "mem"): every
// connection's life charges it and gives it all back, whatever way the
// connection ends; a low limit makes writers wait, makes a receiver prune
// and collapse its queues without losing a byte, and turns the close of an
// orphan holding memory into a reset; connections on both CPUs at once
// leave the pool as they found it.
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/delay.h>
#include <ulvek/fs.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>

#include "ipv4_fixture.h"
#include "proc_read_fixture.h"
#include "tcp_peer_fixture.h"

namespace {

using namespace tcp_peer_fixture;

constexpr u32 kLoopback = 0x7f000001;
constexpr const char* kProc = "/ptcpmem";
constexpr int kTcpRepair = 19, kTcpRepairQueue = 20, kTcpFastOpen = 23;

long pool() { return atomic_read(tcp_prot.memory_allocated); }
int leaks() { return atomic_read(&sk_forward_alloc_leaks); }

// The "mem" figure of sockstat's TCP line; -1 when it cannot be read.
long sockstat_mem() {
    char path[40];
    snprintf(path, sizeof(path), "%s/net/sockstat", kProc);
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return -1;
    static char text[1024];
    loff_t pos = 0;
    const ssize_t n = vfs_read(f, text, sizeof(text) - 1, &pos);
    fput(f);
    if (n <= 0) return -1;
    text[n] = 0;
    const char* mem = strstr(text, "TCP:");
    mem = mem ? strstr(mem, " mem ") : nullptr;
    return mem ? simple_strtol(mem + 5, nullptr, 10) : -1;
}

// Waits up to two seconds for the pool to come back to `want` (sockets
// finish dying in timers and softirqs); the pool then.
long pool_back_to(long want) {
    for (int i = 0; i < 200 && pool() != want; i++) msleep(10);
    return pool();
}

// The payload byte at stream offset `off` of the stream seeded `seed`.
u8 stream_byte(u32 seed, u32 off) { return static_cast<u8>(seed + off * 13 + (off >> 9)); }

// Room to build and check streams in; each thread has its own.
struct scratch {
    u8 buf[4096];
};
scratch main_scratch;

// Sends `len` bytes of stream `seed` from offset `off` without blocking;
// the bytes taken, or the first error when none.
int send_stream(socket* s, u32 seed, u32 off, u32 len, int flags = MSG_DONTWAIT, scratch* room = &main_scratch) {
    u8* buf = room->buf;
    u32 done = 0;
    while (done < len) {
        const u32 n = len - done < sizeof(room->buf) ? len - done : sizeof(room->buf);
        for (u32 i = 0; i < n; i++) buf[i] = stream_byte(seed, off + done + i);
        kvec v = {buf, n};
        msghdr m = {};
        m.msg_flags = static_cast<unsigned>(flags);
        const int r = kernel_sendmsg(s, &m, &v, 1, n);
        if (r <= 0) return done ? static_cast<int>(done) : r;
        done += static_cast<u32>(r);
    }
    return static_cast<int>(done);
}

// Reads up to `len` bytes of stream `seed` from offset `off`, without
// blocking or (`wait`) until they are in, the end of the stream or the
// receive time-out; the bytes read, -1 on a byte that differs from the
// stream's.
int recv_stream(socket* s, u32 seed, u32 off, u32 len, bool wait = false, scratch* room = &main_scratch) {
    u8* buf = room->buf;
    u32 done = 0;
    while (done < len) {
        const u32 n = len - done < sizeof(room->buf) ? len - done : sizeof(room->buf);
        kvec v = {buf, n};
        msghdr m = {};
        const int r = kernel_recvmsg(s, &m, &v, 1, n, wait ? 0 : MSG_DONTWAIT);
        if (r <= 0) break;
        for (int i = 0; i < r; i++)
            if (buf[i] != stream_byte(seed, off + done + static_cast<u32>(i))) return -1;
        done += static_cast<u32>(r);
    }
    return static_cast<int>(done);
}

sockaddr_in lo_addr(u16 port) { return ipv4_fixture::sockaddr_of(kLoopback, port); }

// The lo connections a suite made (client and server ports), so that it
// can end the time-wait socks they leave: later suites count sockets.
struct port_pairs {
    u16 client[128];
    u16 server[128];
    int n;
    void add(socket* c, u16 server_port) {
        if (n == 128) return;
        client[n] = ntohs(inet_sk(c->sk)->inet_sport);
        server[n++] = server_port;
    }
    void end_time_waits() {
        msleep(20);  // the last ACKs
        for (int i = 0; i < n; i++) {
            for (int side = 0; side < 2; side++) {
                const u16 remote = side ? client[i] : server[i];
                const u16 local = side ? server[i] : client[i];
                struct sock* sk = __inet_lookup_established(&tcp_hashinfo, htonl(kLoopback), htons(remote),
                                                            htonl(kLoopback), local, 0);
                if (sk && sk->sk_state == TCP_TIME_WAIT)
                    end_time_wait(inet_twsk(sk));
                else if (sk)
                    sock_put(sk);
            }
        }
        n = 0;
    }
};
port_pairs main_pairs;

socket* lo_listener(u16 port) {
    socket* l = nullptr;
    sockaddr_in at = lo_addr(port);
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l)) return nullptr;
    if (kernel_bind(l, reinterpret_cast<sockaddr*>(&at), sizeof(at)) || kernel_listen(l, 64)) {
        sock_release(l);
        return nullptr;
    }
    return l;
}

// A connection over lo to listener `l` on `port`: client and accepted
// server; false when either is missing.
bool lo_connect(socket* l, u16 port, socket** client, socket** server, port_pairs* pairs = &main_pairs) {
    *client = *server = nullptr;
    sockaddr_in to = lo_addr(port);
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, client)) return false;
    if (kernel_connect(*client, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) || kernel_accept(l, server, 0)) {
        sock_release(*client);
        *client = nullptr;
        return false;
    }
    // A read that waits gives up rather than hang the suite.
    (*client)->sk->sk_rcvtimeo = (*server)->sk->sk_rcvtimeo = 5 * HZ;
    pairs->add(*client, port);
    return true;
}

int set_int(socket* s, int level, int name, int val) {
    return kernel_setsockopt(s, level, name, reinterpret_cast<char*>(&val), sizeof(val));
}

// One way a connection lives and ends, over lo. `peak` is raised to the
// pool's size while the connection holds data; false when a step failed.
struct life {
    const char* name;
    bool (*run)(socket* l, u16 port, long* peak);
};

void note(long* peak) {
    if (pool() > *peak) *peak = pool();
}

// Both sides send and read everything; the client closes first and waits
// in TIME-WAIT.
bool graceful(socket* l, u16 port, long* peak) {
    socket *c, *s;
    if (!lo_connect(l, port, &c, &s)) return false;
    bool ok = send_stream(c, 1, 0, 40000) == 40000;
    note(peak);
    ok &= recv_stream(s, 1, 0, 40000, true) == 40000;
    ok &= send_stream(s, 2, 0, 30000) == 30000;
    note(peak);
    ok &= recv_stream(c, 2, 0, 30000, true) == 30000;
    sock_release(c);
    sock_release(s);
    return ok;
}

// The server closes with data unread: a reset ends both sides.
bool unread_reset(socket* l, u16 port, long* peak) {
    socket *c, *s;
    if (!lo_connect(l, port, &c, &s)) return false;
    const bool ok = send_stream(c, 3, 0, 50000) == 50000;
    note(peak);
    sock_release(s);
    sock_release(c);
    return ok;
}

// The client fills the path and closes at once: an orphan still holding
// unsent data, which the server then reads to the end.
bool orphan_with_data(socket* l, u16 port, long* peak) {
    socket *c, *s;
    if (!lo_connect(l, port, &c, &s)) return false;
    const int sent = send_stream(c, 4, 0, 400000);
    note(peak);
    const bool queued = c->sk->sk_wmem_queued > 0;
    sock_release(c);
    int got = 0, n;
    while ((n = recv_stream(s, 4, static_cast<u32>(got), 400000, true)) > 0) got += n;
    sock_release(s);
    return sent > 0 && queued && got == sent && n == 0;
}

// A disconnect (connect to AF_UNSPEC) drops what both queues hold and
// the socket connects again.
bool disconnect_reconnect(socket* l, u16 port, long* peak) {
    socket *c, *s;
    if (!lo_connect(l, port, &c, &s)) return false;
    bool ok = send_stream(c, 5, 0, 300000) > 0 && send_stream(s, 6, 0, 20000) == 20000;
    note(peak);
    sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    ok &= kernel_connect(c, &unspec, sizeof(unspec), 0) == 0;
    sock_release(s);
    socket* s2 = nullptr;
    sockaddr_in to = lo_addr(port);
    ok &= kernel_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0 && kernel_accept(l, &s2, 0) == 0;
    if (s2) {
        main_pairs.add(c, port);
        s2->sk->sk_rcvtimeo = 5 * HZ;
        ok &= send_stream(c, 7, 0, 10000) == 10000 && recv_stream(s2, 7, 0, 10000, true) == 10000;
        sock_release(s2);
    }
    sock_release(c);
    return ok;
}

// Pages lent by reference (a sendpage), read back at the server.
bool sendpage_lent(socket* l, u16 port, long* peak) {
    socket *c, *s;
    if (!lo_connect(l, port, &c, &s)) return false;
    page* pg = alloc_page(GFP_KERNEL);
    if (!pg) return false;
    u8* p = static_cast<u8*>(page_address(pg));
    for (u32 i = 0; i < PAGE_SIZE; i++) p[i] = stream_byte(8, i);
    bool ok = true;
    for (int i = 0; i < 3; i++)
        ok &= kernel_sendpage(c, pg, 0, PAGE_SIZE, MSG_DONTWAIT | (i < 2 ? MSG_MORE : 0)) == PAGE_SIZE;
    note(peak);
    for (int i = 0; i < 3; i++) ok &= recv_stream(s, 8, 0, PAGE_SIZE, true) == PAGE_SIZE;
    __free_page(pg);
    sock_release(c);
    sock_release(s);
    return ok;
}

// The handshake answered with a SYN cookie.
bool syn_cookie(socket* l, u16 port, long* peak) {
    const int saved = sysctl_tcp_syncookies;
    sysctl_tcp_syncookies = 2;  // cookies always
    const unsigned long sent = net_stats_read(NET_MIB_SYNCOOKIESSENT);
    const bool ok = graceful(l, port, peak) && net_stats_read(NET_MIB_SYNCOOKIESSENT) > sent;
    sysctl_tcp_syncookies = saved;
    return ok;
}

// Data in the SYN (Fast Open, the cookie learnt by a first connection)
// go to a child still in SYN-RECEIVED.
bool fast_open(socket* l, u16 port, long* peak) {
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    bool ok = set_int(l, IPPROTO_TCP, kTcpFastOpen, 8) == 0;
    for (int round = 0; round < 2 && ok; round++) {
        socket* c = nullptr;
        socket* s = nullptr;
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c)) return false;
        sockaddr_in to = lo_addr(port);
        static u8 buf[1000];
        for (u32 i = 0; i < sizeof(buf); i++) buf[i] = stream_byte(9, i);
        kvec v = {buf, sizeof(buf)};
        msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        m.msg_flags = MSG_FASTOPEN;
        ok &= kernel_sendmsg(c, &m, &v, 1, sizeof(buf)) == sizeof(buf);
        ok &= kernel_accept(l, &s, 0) == 0;
        note(peak);
        if (s) {
            main_pairs.add(c, port);
            s->sk->sk_rcvtimeo = c->sk->sk_rcvtimeo = 5 * HZ;
            ok &= recv_stream(s, 9, 0, sizeof(buf), true) == sizeof(buf);
            ok &= send_stream(s, 10, 0, 20000) == 20000 && recv_stream(c, 10, 0, 20000, true) == 20000;
            sock_release(s);
        }
        sock_release(c);
    }
    sysctl_tcp_fastopen = saved;
    return ok && net_stats_read(NET_MIB_TCPFASTOPENPASSIVE) > 0;
}

// Repair mode fills both queues by hand; the close leaves them silently.
bool repair(socket* l, u16 port, long* peak) {
    socket *c, *s;
    if (!lo_connect(l, port, &c, &s)) return false;
    bool ok = set_int(c, IPPROTO_TCP, kTcpRepair, 1) == 0;
    ok &= set_int(c, IPPROTO_TCP, kTcpRepairQueue, TCP_REPAIR_QUEUE_RECV) == 0 && send_stream(c, 11, 0, 6000, 0) == 6000;
    ok &= set_int(c, IPPROTO_TCP, kTcpRepairQueue, TCP_REPAIR_QUEUE_SEND) == 0 && send_stream(c, 12, 0, 20000, 0) == 20000;
    note(peak);
    sock_release(c);
    sock_release(s);
    return ok;
}

}  // namespace

// Each life charges the pool while it holds data and, once its sockets are
// gone, has given every page back: the pool and sockstat's "mem" are where
// they started and no socket was freed with memory still charged.
KTEST_SUITE(tcp_mem_pool_connection_lives) {
    proc_read_fixture::mounted_proc proc(kProc);
    KT_ASSERT(t, proc.ok);
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    const life lives[] = {{"graceful", graceful},
                          {"unread-reset", unread_reset},
                          {"orphan-with-data", orphan_with_data},
                          {"disconnect", disconnect_reconnect},
                          {"sendpage", sendpage_lent},
                          {"syn-cookie", syn_cookie},
                          {"fast-open", fast_open},
                          {"repair", repair}};
    u16 port = 9470;
    for (const life& lf : lives) {
        socket* l = lo_listener(++port);
        KT_ASSERT(t, l);
        const long start = pool();
        const long shown = sockstat_mem();
        const int leaked = leaks();
        long peak = start;
        const bool ok = lf.run(l, port, &peak);
        sock_release(l);
        bool good = KT_EXPECT(t, ok);
        good &= KT_EXPECT(t, peak > start);
        good &= KT_EXPECT_EQ(t, pool_back_to(start), start);
        good &= KT_EXPECT_EQ(t, sockstat_mem(), shown);
        good &= KT_EXPECT_EQ(t, leaks(), leaked);
        if (!good) pr_err("tcp_mem_pool_connection_lives: %s: pool %ld, peak %ld, from %ld\n", lf.name, pool(), peak, start);
        main_pairs.end_time_waits();
    }
}

namespace {

// "tcp_mem" set to `pages` above what the pool holds now, restored when
// the scope ends.
struct low_tcp_mem {
    long saved[3];
    long hard;
    low_tcp_mem(long low, long pressure, long high) {
        memcpy(saved, sysctl_tcp_mem, sizeof(saved));
        const long base = pool();
        sysctl_tcp_mem[0] = base + low;
        sysctl_tcp_mem[1] = base + pressure;
        sysctl_tcp_mem[2] = hard = base + high;
    }
    ~low_tcp_mem() { memcpy(sysctl_tcp_mem, saved, sizeof(saved)); }
};

// Past the hard limit each socket may still take its guaranteed minimum
// and the buffer a writer cannot wait for: a page or two each.
constexpr long kOverHardPerSocket = 2;

}  // namespace

// Over lo with the server not reading and both buffers set large: a
// non-blocking writer is refused by the pool long before its send buffer
// is full (EAGAIN) and a blocking one waits out its time-out; TCP is under
// pressure, counted once, and the pool stays within the hard limit's
// allowance. The server then reads every byte intact, and the pool leaves
// pressure when the sockets go.
KTEST_SUITE(tcp_mem_pool_low_limit_writer) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    constexpr u16 kPort = 9490;
    socket* l = lo_listener(kPort);
    KT_ASSERT(t, l);
    socket *c, *s;
    KT_ASSERT(t, lo_connect(l, kPort, &c, &s));
    // Set by the user: the pool, not a buffer, is what stops the writer.
    c->sk->sk_sndbuf = s->sk->sk_rcvbuf = 1 << 20;
    c->sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    s->sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    const long start = pool();
    const unsigned long pressures = net_stats_read(NET_MIB_TCPMEMORYPRESSURES);
    int sent;
    {
        low_tcp_mem limit(2, 4, 8);
        sent = send_stream(c, 21, 0, 1 << 20);
        KT_EXPECT(t, sent > 0);
        if (!KT_EXPECT(t, sent < 128 * 1024)) pr_err("tcp_mem_pool_low_limit_writer: %d bytes taken\n", sent);
        KT_EXPECT_EQ(t, send_stream(c, 21, static_cast<u32>(sent), 4096), -EAGAIN);
        KT_EXPECT_EQ(t, *tcp_prot.memory_pressure, 1);
        KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPMEMORYPRESSURES), pressures + 1);
        if (!KT_EXPECT(t, pool() <= limit.hard + 2 * kOverHardPerSocket))
            pr_err("tcp_mem_pool_low_limit_writer: pool %ld, hard %ld, queued %d, received %d\n", pool(), limit.hard,
                   c->sk->sk_wmem_queued, atomic_read(&s->sk->sk_rmem_alloc));
        // A blocking writer waits for memory until its time-out.
        c->sk->sk_sndtimeo = HZ / 10;
        const unsigned long before = jiffies;
        const int r = send_stream(c, 21, static_cast<u32>(sent), 4096, 0);
        KT_EXPECT(t, r == -EAGAIN || r > 0);
        if (r > 0) sent += r;
        KT_EXPECT(t, time_after_eq(jiffies, before + HZ / 10));
        KT_EXPECT(t, pool() <= limit.hard + 2 * kOverHardPerSocket);
    }
    // Segments the server dropped for memory come again by timeout.
    s->sk->sk_rcvtimeo = 5 * HZ;
    int got = 0, n;
    while (got < sent && (n = recv_stream(s, 21, static_cast<u32>(got), static_cast<u32>(sent - got), true)) > 0)
        got += n;
    KT_EXPECT_EQ(t, got, sent);
    sock_release(c);
    sock_release(s);
    sock_release(l);
    KT_EXPECT_EQ(t, pool_back_to(start), start);
    KT_EXPECT_EQ(t, *tcp_prot.memory_pressure, 0);
    main_pairs.end_time_waits();
}

// A peer sends a hole and the data after it, then fills it and goes on,
// in driver-sized buffers, to a reader that does not read: with "tcp_mem"
// low the receiver prunes, collapses both queues and drops what still
// does not fit, within the hard limit's allowance; what the peer sends
// again then completes the stream, every byte as sent.
KTEST_SUITE(tcp_mem_pool_low_limit_receiver) {
    connection c;
    net_device* dev = up_connected("tmemr%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    tcp_sock* tp = tcp_sk(sk);
    constexpr u32 kLen = 300, kSegs = 90;
    const u32 end = c.rcv + kSegs * kLen;
    KT_ASSERT(t, tp->window_update_seq + tp->recv_window - tp->recv_next >= kSegs * kLen);
    const unsigned long pruned = net_stats_read(NET_MIB_PRUNECALLED);
    const unsigned long collapsed = net_stats_read(NET_MIB_TCPRCVCOLLAPSED);
    const unsigned long pressures = net_stats_read(NET_MIB_TCPMEMORYPRESSURES);
    const long start = pool();
    long peak = start;
    auto segment = [&](u32 i) {
        feed(dev, in_driver_buffer(patterned(peer_segment(c.lport, c.rcv + i * kLen, c.snd, TCPHDR_ACK, kLen))));
        note(&peak);
    };
    static u8 stream[kSegs * kLen];
    u32 have = 0;
    bool intact = true;
    auto read_some = [&] {
        kvec v = {stream + have, sizeof(stream) - have};
        msghdr m = {};
        const int n = kernel_recvmsg(c.sock, &m, &v, 1, sizeof(stream) - have, MSG_DONTWAIT);
        for (int i = 0; i < n; i++) intact &= stream[have + static_cast<u32>(i)] == peer_byte(c.rcv + have + static_cast<u32>(i));
        if (n > 0) have += static_cast<u32>(n);
    };
    long hard;
    {
        low_tcp_mem limit(1, 2, 6);
        hard = limit.hard;
        for (u32 i = 1; i < kSegs / 2; i++) segment(i);
        segment(0);
        for (u32 i = kSegs / 2; i < kSegs; i++) segment(i);
        drain();
        // The peer goes again from what was last acknowledged, reading
        // between rounds, until the stream is complete.
        for (int round = 0; round < 40 && tp->recv_next != end; round++) {
            read_some();
            for (u32 i = (tp->recv_next - c.rcv) / kLen; i < kSegs && i < (tp->recv_next - c.rcv) / kLen + 8; i++)
                segment(i);
            drain();
        }
    }
    read_some();
    KT_EXPECT_EQ(t, tp->recv_next, end);
    KT_EXPECT_EQ(t, have, kSegs * kLen);
    KT_EXPECT(t, intact);
    KT_EXPECT(t, net_stats_read(NET_MIB_PRUNECALLED) > pruned);
    KT_EXPECT(t, net_stats_read(NET_MIB_TCPRCVCOLLAPSED) > collapsed);
    KT_EXPECT(t, net_stats_read(NET_MIB_TCPMEMORYPRESSURES) > pressures);
    if (!KT_EXPECT(t, peak <= hard + kOverHardPerSocket)) pr_err("tcp_mem_pool_low_limit_receiver: peak %ld, hard %ld\n", peak, hard);
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
    KT_EXPECT_EQ(t, pool_back_to(start), start);
}

// An orphan the system cannot afford is reset at close and counted as
// TCPAbortOnMemory: with more orphans than "tcp_max_orphans", and with
// TCP over "tcp_mem"[2] while it holds more than a minimal send buffer.
KTEST_SUITE(tcp_mem_pool_orphan_reset) {
    u32 peers[] = {net9(2)};
    net_device* dev = up_with("tmemo%d", peers, 1);
    KT_ASSERT(t, dev);
    const struct row {
        const char* name;
        bool orphans;
    } rows[] = {{"too many orphans", true}, {"out of memory", false}};
    for (const row& r : rows) {
        connection c;
        KT_ASSERT(t, open_connection(dev, &c));
        const long start = pool();
        // Unacknowledged and unsent data: more than a minimal send buffer.
        KT_EXPECT_EQ(t, send_stream(c.sock, 30, 0, 20000), 20000);
        KT_EXPECT(t, c.sock->sk->sk_wmem_queued > SOCK_MIN_SNDBUF);
        drain();
        const int saved_orphans = sysctl_tcp_max_orphans;
        const long saved_hard = sysctl_tcp_mem[2];
        if (r.orphans)
            sysctl_tcp_max_orphans = 0;
        else
            sysctl_tcp_mem[2] = start + 1;
        const unsigned long aborts = net_stats_read(NET_MIB_TCPABORTONMEMORY);
        sock_release(c.sock);
        sysctl_tcp_max_orphans = saved_orphans;
        sysctl_tcp_mem[2] = saved_hard;
        bool reset = false;
        while (skbuff* seg = pop(ETH_P_IP, false)) {
            reset |= (tcp_of(seg)->flags & TCPHDR_RST) != 0;
            kfree_skb(seg);
        }
        bool good = KT_EXPECT(t, reset);
        good &= KT_EXPECT_EQ(t, net_stats_read(NET_MIB_TCPABORTONMEMORY), aborts + 1);
        good &= KT_EXPECT_EQ(t, pool_back_to(start), start);
        if (!good) pr_err("tcp_mem_pool_orphan_reset: %s\n", r.name);
    }
    down(dev);
}

namespace {

constexpr u16 kBothPort = 9495;
constexpr int kBothConns = 40;

struct both_worker {
    socket* listener;
    u16 port;
    int done_ok;
    int finished;
    long peak;
    scratch room;
    port_pairs pairs;
};

// Connections one after another: the client sends, the server reads it
// all and answers, both close (the order alternating).
int both_cpus_work(void* arg) {
    auto* w = static_cast<both_worker*>(arg);
    for (int i = 0; i < kBothConns; i++) {
        socket *c, *s;
        sockaddr_in to = lo_addr(w->port);
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c)) break;
        if (kernel_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) || kernel_accept(w->listener, &s, 0)) {
            sock_release(c);
            break;
        }
        w->pairs.add(c, w->port);
        s->sk->sk_rcvtimeo = c->sk->sk_rcvtimeo = 5 * HZ;
        const u32 len = 12000 + static_cast<u32>(i) * 500;
        bool ok = send_stream(c, 40, 0, len, MSG_DONTWAIT, &w->room) == static_cast<int>(len);
        note(&w->peak);
        ok &= send_stream(s, 41, 0, 3000, MSG_DONTWAIT, &w->room) == 3000;
        int got = 0, n;
        while (got < static_cast<int>(len) &&
               (n = recv_stream(s, 40, static_cast<u32>(got), len - got, true, &w->room)) > 0)
            got += n;
        ok &= got == static_cast<int>(len) && recv_stream(c, 41, 0, 3000, true, &w->room) == 3000;
        if (i & 1) {
            sock_release(c);
            sock_release(s);
        } else {
            sock_release(s);
            sock_release(c);
        }
        if (ok) w->done_ok++;
    }
    write_once(w->finished, 1);
    return 0;
}

}  // namespace

// Both CPUs open, use and close connections over lo at once: the pool
// rose meanwhile and is back where it started when they are gone, with
// no socket freed holding a charge.
KTEST_SUITE(tcp_mem_pool_both_cpus) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    const long start = pool();
    const int leaked = leaks();
    static both_worker w[2];
    for (int cpu = 0; cpu < 2; cpu++) {
        w[cpu] = {};
        w[cpu].port = static_cast<u16>(kBothPort + cpu);
        w[cpu].listener = lo_listener(w[cpu].port);
        KT_ASSERT(t, w[cpu].listener);
        w[cpu].peak = start;
        task_struct* k = kthread_create(both_cpus_work, &w[cpu], "kt-tcpmem%d", cpu);
        KT_ASSERT(t, !IS_ERR(k));
        kthread_bind(k, static_cast<unsigned>(cpu));
        wake_up_process(k);
    }
    for (auto& x : w)
        while (!read_once(x.finished)) schedule_timeout_uninterruptible(1);
    for (auto& x : w) sock_release(x.listener);
    KT_EXPECT_EQ(t, w[0].done_ok + w[1].done_ok, 2 * kBothConns);
    KT_EXPECT(t, w[0].peak > start || w[1].peak > start);
    KT_EXPECT_EQ(t, pool_back_to(start), start);
    KT_EXPECT_EQ(t, leaks(), leaked);
    for (auto& x : w) x.pairs.end_time_waits();
}

// The pool's rules for one TCP socket (not connected) between the pressure
// and the hard limit, under pressure: below the low limit anything goes
// and pressure ends; a receiver is granted while every TCP socket alive
// could hold as much as it does, not once it holds more; a writer with
// less than the minimum send buffer queued always is.
KTEST_SUITE(tcp_mem_pool_schedule_rules) {
    socket* so = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) == 0);
    struct sock* sk = so->sk;
    const long base = pool();
    const int hoard = static_cast<int>((base + 64) * 4096);
    const struct row {
        const char* name;
        int kind;
        long low;
        int rmem;
        bool granted;
        int pressure_after;
    } rows[] = {{"under the low limit", 1, 100, 0, true, 0},
                {"a fair share", 1, 0, 8192, true, 1},
                {"more than a fair share", 1, 0, hoard, false, 1},
                {"a writer's minimum", 0, 0, hoard, true, 1}};
    for (const row& r : rows) {
        long saved[3];
        memcpy(saved, sysctl_tcp_mem, sizeof(saved));
        sysctl_tcp_mem[0] = base + r.low;
        sysctl_tcp_mem[1] = base;
        sysctl_tcp_mem[2] = base + 64;
        *tcp_prot.memory_pressure = 1;
        atomic_set(&sk->sk_rmem_alloc, r.rmem);
        const int granted = __sk_mem_schedule(sk, 100, r.kind);
        const int pressure = *tcp_prot.memory_pressure;
        const int forward = sk->sk_forward_alloc;
        if (granted) __sk_mem_reclaim(sk);
        atomic_set(&sk->sk_rmem_alloc, 0);
        *tcp_prot.memory_pressure = 0;
        memcpy(sysctl_tcp_mem, saved, sizeof(saved));
        bool good = KT_EXPECT_EQ(t, granted, r.granted);
        good &= KT_EXPECT_EQ(t, pressure, r.pressure_after);
        good &= KT_EXPECT_EQ(t, forward, r.granted ? 4096 : 0);
        good &= KT_EXPECT_EQ(t, pool(), base);
        if (!good) pr_err("tcp_mem_pool_schedule_rules: %s\n", r.name);
    }
    sock_release(so);
}

// An ACK for the front of a buffer of several segments gives the
// acknowledged bytes' memory back at once: the queued bytes fall by them
// and the forward allocation grows by them.
KTEST_SUITE(tcp_mem_pool_partial_ack_returns_memory) {
    connection c;
    net_device* dev = up_connected("tmemp%d", &c);
    KT_ASSERT(t, dev);
    struct sock* sk = c.sock->sk;
    KT_EXPECT_EQ(t, send_stream(c.sock, 50, 0, 4000), 4000);
    const skbuff* head = skb_peek(&sk->sk_write_queue);
    KT_ASSERT(t, head && skb_is_nonlinear(head) && tcp_skb_pcount(head) > 2);
    drain();
    const int queued = sk->sk_wmem_queued;
    const int forward = sk->sk_forward_alloc;
    const u32 acked = 2 * tcp_sk(sk)->current_mss;
    plain_ack(dev, c, c.snd + acked, 65535);
    KT_EXPECT_EQ(t, tcp_sk(sk)->send_unacked, c.snd + acked);
    KT_EXPECT_EQ(t, sk->sk_wmem_queued, queued - static_cast<int>(acked));
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, forward + static_cast<int>(acked));
    KT_EXPECT(t, abort_connection(&c));
    down(dev);
}
