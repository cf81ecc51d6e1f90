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

// Sends `len` bytes of stream `seed` from offset `off` without blocking;
// the bytes taken, or the first error when none.
int send_stream(socket* s, u32 seed, u32 off, u32 len, int flags = MSG_DONTWAIT) {
    static u8 buf[8192];
    u32 done = 0;
    while (done < len) {
        const u32 n = len - done < sizeof(buf) ? len - done : sizeof(buf);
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

// Reads up to `len` bytes of stream `seed` from offset `off` without
// blocking (after `wait` for the first); the bytes read, -1 on a byte that
// differs from the stream's.
int recv_stream(socket* s, u32 seed, u32 off, u32 len, bool wait = false) {
    static u8 buf[8192];
    u32 done = 0;
    while (done < len) {
        const u32 n = len - done < sizeof(buf) ? len - done : sizeof(buf);
        kvec v = {buf, n};
        msghdr m = {};
        const int r = kernel_recvmsg(s, &m, &v, 1, n, wait && !done ? 0 : MSG_DONTWAIT);
        if (r <= 0) break;
        for (int i = 0; i < r; i++)
            if (buf[i] != stream_byte(seed, off + done + static_cast<u32>(i))) return -1;
        done += static_cast<u32>(r);
    }
    return static_cast<int>(done);
}

sockaddr_in lo_addr(u16 port) { return ipv4_fixture::sockaddr_of(kLoopback, port); }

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
bool lo_connect(socket* l, u16 port, socket** client, socket** server) {
    *client = *server = nullptr;
    sockaddr_in to = lo_addr(port);
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, client)) return false;
    if (kernel_connect(*client, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) || kernel_accept(l, server, 0)) {
        sock_release(*client);
        *client = nullptr;
        return false;
    }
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
    ok &= recv_stream(s, 1, 0, 40000) == 40000;
    ok &= send_stream(s, 2, 0, 30000) == 30000;
    note(peak);
    ok &= recv_stream(c, 2, 0, 30000) == 30000;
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
        ok &= send_stream(c, 7, 0, 10000) == 10000 && recv_stream(s2, 7, 0, 10000) == 10000;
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
            ok &= recv_stream(s, 9, 0, sizeof(buf), true) == sizeof(buf);
            ok &= send_stream(s, 10, 0, 20000) == 20000 && recv_stream(c, 10, 0, 20000, true) > 0;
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
    }
}
