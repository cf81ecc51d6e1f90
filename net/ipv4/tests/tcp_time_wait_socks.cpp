// Time-wait socks over loopback: connections this host closes first, from
// both CPUs at once, wait as small time-wait socks (not full sockets),
// show in socket diagnostics as TIME-WAIT with the time-wait timer, keep
// their ports, and the death row ends them all (more than one turn's quota
// in one cell of its wheel, so its work item too), counting "TW". A
// time-wait sock of a protocol in a module holds the module until freed.
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <uapi/ulvek/in.h>
#include <ulvek/delay.h>
#include <ulvek/kthread.h>
#include <ulvek/module.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "inet_diag_fixture.h"
#include "ipv4_fixture.h"

namespace {

using namespace inet_diag_fixture;

constexpr u16 kPort = 9411;
constexpr int kPerCpu = 60;
constexpr u32 kLoopback = 0x7f000001;

// The /proc/slabinfo text, whole or cut at the buffer's end.
const char* slabinfo_text() {
    static char text[65536];
    const size_t n = slabinfo_show(text, sizeof(text));
    text[n < sizeof(text) ? n : sizeof(text) - 1] = 0;
    return text;
}

// The line of slab cache `name` in `text`, or null.
const char* slab_line(const char* text, const char* name) {
    const size_t len = strlen(name);
    for (const char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr)
        if (!strncmp(line, name, len) && line[len] == ' ') return line;
    return nullptr;
}

// Objects of slab cache `name` in use, or -1: setting its tunables to
// what they are first gives back what the per-CPU caches hold.
long slab_objects(const char* name) {
    const char* line = slab_line(slabinfo_text(), name);
    const char* tun = line ? strstr(line, "tunables") : nullptr;
    unsigned limit = 0, batch = 0, shared = 0;
    if (!tun || sscanf(tun, "tunables %u %u %u", &limit, &batch, &shared) != 3) return -1;
    char cmd[96];
    const int c = snprintf(cmd, sizeof(cmd), "%s %u %u %u", name, limit, batch, shared);
    if (slabinfo_write(cmd, static_cast<size_t>(c)) < 0) return -1;
    line = slab_line(slabinfo_text(), name);
    if (!line) return -1;
    line += strlen(name);
    while (*line == ' ') line++;
    return simple_strtol(line, nullptr, 10);
}

sockaddr_in loopback(u16 port) { return ipv4_fixture::sockaddr_of(kLoopback, port); }

// One CPU's connections to the listener: each accepted and closed by the
// server side first, then by the client; the clients' ports kept.
struct closer {
    socket* listener;
    u16 ports[kPerCpu];
    int made;
    int done;
};

int close_server_first(void* arg) {
    auto* c = static_cast<closer*>(arg);
    for (int i = 0; i < kPerCpu; i++) {
        socket* client = nullptr;
        socket* served = nullptr;
        sockaddr_in to = loopback(kPort);
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client)) break;
        if (kernel_connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) ||
            kernel_accept(c->listener, &served, 0)) {
            sock_release(client);
            break;
        }
        c->ports[i] = ntohs(inet_sk(client->sk)->inet_sport);
        sock_release(served);  // its FIN first: this side waits
        // Close the client only once that FIN reached it: closing both at
        // once is a simultaneous close, which leaves the client in
        // time-wait too.
        for (int tick = 0; tick < HZ && read_once(client->sk->sk_state) != TCP_CLOSE_WAIT; tick++)
            schedule_timeout_uninterruptible(1);
        sock_release(client);
        c->made++;
    }
    write_once(c->done, 1);
    return 0;
}

// The time-wait sock of the server side of a connection from `port`,
// referenced; null when there is none.
inet_timewait_sock* server_tw(u16 port) {
    struct sock* sk = __inet_lookup_established(&tcp_hashinfo, htonl(kLoopback), htons(port), htonl(kLoopback),
                                                kPort, 0);
    if (sk && sk->sk_state == TCP_TIME_WAIT) return inet_twsk(sk);
    if (sk) sock_put(sk);
    return nullptr;
}

}  // namespace

KTEST_LONG_SUITE(tcp_time_wait_death_row) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    socket* l = nullptr;
    sockaddr_in at = loopback(kPort);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &l) == 0);
    KT_ASSERT(t, kernel_bind(l, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 && kernel_listen(l, 128) == 0);
    const long full_objects = slab_objects("TCP");
    const int tws = tcp_tw_count();
    const unsigned long killed = net_stats_read(NET_MIB_TW);
    closer per_cpu[2] = {};
    for (int cpu = 0; cpu < 2; cpu++) {
        per_cpu[cpu].listener = l;
        task_struct* k = kthread_create(close_server_first, &per_cpu[cpu], "kt-twclose%d", cpu);
        KT_ASSERT(t, !IS_ERR(k));
        kthread_bind(k, static_cast<unsigned>(cpu));
        wake_up_process(k);
    }
    for (auto& c : per_cpu)
        while (!read_once(c.done)) schedule_timeout_uninterruptible(1);
    msleep(20);
    KT_EXPECT_EQ(t, per_cpu[0].made + per_cpu[1].made, 2 * kPerCpu);
    // A client port chosen again reached its earlier connection's
    // time-wait with a newer timestamp: that SYN ended the time-wait and
    // started the new connection. One time-wait sock a port, then.
    static u16 ports[2 * kPerCpu];
    int conns = 0;
    for (const auto& c : per_cpu) {
        for (int i = 0; i < c.made; i++) {
            bool again = false;
            for (int j = 0; j < conns && !again; j++) again = ports[j] == c.ports[i];
            if (!again) ports[conns++] = c.ports[i];
        }
    }
    KT_EXPECT(t, conns > kPerCpu);
    // (Earlier connections' time-wait socks may end meanwhile.)
    KT_EXPECT(t, tcp_tw_count() >= conns && tcp_tw_count() <= tws + conns);
    // The full sockets are gone; only their time-wait socks stay.
    KT_EXPECT(t, full_objects > 0 && slab_objects("TCP") <= full_objects);

    // Diagnostics list each as TIME-WAIT with the time-wait timer and its
    // minute; a listener-only dump lists none of them.
    diag_client dc;
    KT_ASSERT(t, dc.open());
    wire_request w = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, 1u << TCP_TIME_WAIT);
    answer a = dc.ask(&w, PLAIN);
    KT_EXPECT_EQ(t, a.error, 0);
    KT_EXPECT_EQ(t, a.records, conns);
    KT_EXPECT(t, a.first.state == TCP_TIME_WAIT && a.first.timer == 3);
    KT_EXPECT(t, a.first.expires > 30000 && a.first.expires <= 60000);
    KT_EXPECT(t, a.first.inode == 0 && a.first.uid == 0);
    w = make(DIAG_MSG_BY_FAMILY, NLM_F_DUMP, AF_INET, IPPROTO_TCP, LISTEN_ONLY);
    a = dc.ask(&w, PLAIN);
    KT_EXPECT(t, a.error == 0 && a.records == 1 && a.first.state == TCP_LISTEN);

    // Every one due in the same cell of the slow wheel: more than one
    // turn's quota.
    int found = 0;
    for (int i = 0; i < conns; i++) {
        inet_timewait_sock* tw = server_tw(ports[i]);
        if (!tw) continue;
        found++;
        // Held by its chain, its bind bucket, the death row and us.
        KT_EXPECT_EQ(t, atomic_read(&tw->sk_refcnt), 4);
        inet_twsk_schedule(tw, &tcp_death_row, INET_TWDR_RECYCLE_SLOTS << INET_TWDR_RECYCLE_TICK_LOG, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tw);
    }
    KT_EXPECT_EQ(t, found, conns);
    msleep(2 * TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS + HZ);
    KT_EXPECT(t, tcp_tw_count() <= tws);
    KT_EXPECT(t, net_stats_read(NET_MIB_TW) >= killed + conns);
    int left = 0;
    for (int i = 0; i < conns; i++) {
        if (inet_timewait_sock* tw = server_tw(ports[i])) {
            left++;
            inet_twsk_put(tw);
        }
    }
    KT_EXPECT_EQ(t, left, 0);
    sock_release(l);
}

namespace {
module tw_owner;
}  // namespace

// A protocol a module provides: the time-wait sock made from one of its
// sockets keeps the module until the sock is freed (its destructor and
// cache are the module's).
KTEST_SUITE(tcp_time_wait_holds_protocol_module) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    tw_owner.load_state = MODULE_STATE_LIVE;
    atomic_set(&tw_owner.ref_count, 1);
    // The socket's own reference stands in for the one sk_alloc took.
    tcp_prot.owner = &tw_owner;
    __module_get(&tw_owner);
    inet_timewait_sock* tw = inet_twsk_alloc(s->sk, TCP_TIME_WAIT);
    KT_EXPECT(t, tw);
    KT_EXPECT_EQ(t, module_refcount(&tw_owner), tw ? 2ul : 1ul);
    if (tw) {
        atomic_set(&tw->sk_refcnt, 1);
        inet_twsk_put(tw);
    }
    KT_EXPECT_EQ(t, module_refcount(&tw_owner), 1ul);
    module_put(&tw_owner);
    tcp_prot.owner = nullptr;
    KT_EXPECT_EQ(t, module_refcount(&tw_owner), 0ul);
    sock_release(s);
}
