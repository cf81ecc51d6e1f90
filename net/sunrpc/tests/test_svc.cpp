// The RPC service core: payload sizes and version ranges at creation, the
// pool map and its "pool_mode" parameter, creating listeners by class
// name, the transport listings, deferral refusals; and the guest
// instructions the server spends on one null call (a suite of its own).
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/kthread.h>
#include <ulvek/signal.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/sched.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>

#include "net/ipv4/tests/ipv4_fixture.h"
#include "net/ipv4/tests/packet_fixture.h"
#include "tests/kernel/instruction-count.h"

namespace {

u32 null_handler(svc_rqst*, void*, void*) { return cpu_to_be32(RPC_SUCCESS); }
int encode_nothing(svc_rqst*, xdr_word*, void*) { return 1; }
int accept_all(svc_rqst*) { return VERDICT_OK; }

svc_proc_entry test_procs[] = {{null_handler, nullptr, encode_nothing, nullptr, 0, 0, 0, 0, 0}};
constinit const svc_version v2 = {2, 1, test_procs, 64, VERS_HIDDEN, nullptr};
constinit const svc_version v3 = {3, 1, test_procs, 200, VERS_HIDDEN, nullptr};
constinit const svc_version* const test_versions[] = {nullptr, nullptr, &v2, &v3};
constinit svc_program_stats test_stats;
constinit svc_program test_program = {
    nullptr, 0x20000124, 0, 0, 4, test_versions, "ktsvc", "ktsvc", &test_stats, accept_all,
};

KTEST_SUITE(service_create) {
    struct size_case {
        unsigned bufsize;
        u32 payload;
        u32 message;
    };
    static constexpr size_case sizes[] = {
        {0, 4096, 8192}, {2000000, 1048576, 1052672}, {4096, 4096, 8192}, {5000, 5000, 12288}, {32768, 32768, 36864},
    };
    for (const auto& c : sizes) {
        svc_serv* serv = svc_create(&test_program, c.bufsize, nullptr);
        KT_ASSERT(t, serv);
        KT_EXPECT_EQ(t, serv->max_payload, c.payload);
        KT_EXPECT_EQ(t, serv->max_message, c.message);
        KT_EXPECT_EQ(t, serv->pool_count, 1u);
        KT_EXPECT_EQ(t, serv->thread_count, 1u);
        svc_destroy(serv);
    }
    // Two empty slots, then versions 2 and 3: the range and the largest
    // argument area come from the versions present.
    svc_serv* serv = svc_create(&test_program, 0, nullptr);
    KT_ASSERT(t, serv);
    KT_EXPECT_EQ(t, test_program.low_version, 2u);
    KT_EXPECT_EQ(t, test_program.high_version, 3u);
    KT_EXPECT_EQ(t, serv->xdr_size, 200u);

    // Listeners by class name.
    KT_EXPECT_EQ(t, svc_create_xprt(serv, "nosuch", &init_net, AF_INET, 0, 0), -EPROTONOSUPPORT);
    KT_EXPECT_EQ(t, svc_create_xprt(serv, "udp", &init_net, 1 /* AF_UNIX */, 0, 0), -EAFNOSUPPORT);
    int port = svc_create_xprt(serv, "udp", &init_net, AF_INET, 0, 0);
    KT_EXPECT(t, port > 0);
    int tport = svc_create_xprt(serv, "tcp", &init_net, AF_INET, 0, 0);
    KT_EXPECT(t, tport > 0);
    char names[64];
    KT_EXPECT_EQ(t, svc_xprt_names(serv, names, 6), -ENAMETOOLONG);
    KT_EXPECT_STREQ(t, names, "");
    char want[64];
    int n = snprintf(want, sizeof want, "tcp %d\nudp %d\n", tport, port);  // newest first
    KT_EXPECT_EQ(t, svc_xprt_names(serv, names, sizeof names), n);
    KT_EXPECT_STREQ(t, names, want);
    svc_xprt* x = svc_find_xprt(serv, "udp", &init_net, AF_UNSPEC, static_cast<unsigned short>(port));
    KT_EXPECT(t, x != nullptr);
    if (x) svc_xprt_put(x);
    KT_EXPECT(t, svc_find_xprt(serv, "udp", &init_net, AF_INET, static_cast<unsigned short>(port + 1)) == nullptr);
    KT_EXPECT(t, svc_find_xprt(nullptr, "udp", &init_net, AF_INET, 0) == nullptr);
    char classes[80];
    KT_EXPECT(t, svc_print_xprts(classes, sizeof classes) > 0);
    KT_EXPECT(t, strstr(classes, "tcp 1048576\nudp 32768\ntcp-bc 1048576\n"));
    // The backchannel class: no socket, and the service answers through it.
    KT_EXPECT_EQ(t, svc_create_xprt(serv, "tcp-bc", &init_net, AF_INET, 0, 0), 0);
    KT_EXPECT(t, serv->backchannel_transport && !strcmp(serv->backchannel_transport->xclass->name, "tcp-bc"));
    KT_EXPECT_EQ(t, svc_print_xprts(classes, 5), 0);  // no line fits
    svc_shutdown_net(serv, &init_net);
    KT_EXPECT(t, list_empty(&serv->permanent_transports));
    KT_EXPECT(t, serv->backchannel_transport == nullptr);
    svc_destroy(serv);
}

extern "C" {
long sys_socket(int family, int type, int protocol);
long sys_bind(int fd, const void* umyaddr, int addrlen);
long sys_connect(int fd, const void* uservaddr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_close(unsigned int fd);
long sys_write(unsigned int fd, const char* buf, size_t count);
}

// Sockets handed in by descriptor: their names, and the ones refused.
KTEST_SUITE(added_sockets) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    svc_serv* serv = svc_create(&test_program, 0, nullptr);
    KT_ASSERT(t, serv);
    sockaddr_in any = ipv4_fixture::sockaddr_of(0x7f000001, 0);
    long ufd = sys_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    KT_ASSERT(t, ufd >= 0);
    KT_ASSERT(t, sys_bind(static_cast<int>(ufd), &any, sizeof any) == 0);
    char name[64];
    int n = svc_addsock(serv, static_cast<int>(ufd), name, sizeof name);
    KT_EXPECT(t, n > 0);
    unsigned port = 0;
    KT_EXPECT(t, sscanf(name, "ipv4 udp 127.0.0.1 %u\n", &port) == 1 && port > 0);
    KT_EXPECT_EQ(t, n, static_cast<int>(strlen(name)));

    // A connected TCP socket is refused and stays the caller's.
    long lfd = sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    long cfd = sys_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    KT_ASSERT(t, lfd >= 0 && cfd >= 0);
    KT_ASSERT(t, sys_bind(static_cast<int>(lfd), &any, sizeof any) == 0 && sys_listen(static_cast<int>(lfd), 4) == 0);
    svc_addr bound;
    int blen = sizeof bound;
    socket* ls = sockfd_lookup(static_cast<int>(lfd), &blen);
    KT_ASSERT(t, ls);
    blen = sizeof bound;
    KT_ASSERT(t, kernel_getsockname(ls, svc_sa(&bound), &blen) == 0);
    fput(ls->file);
    KT_ASSERT(t, sys_connect(static_cast<int>(cfd), &bound, blen) == 0);
    KT_EXPECT_EQ(t, svc_addsock(serv, static_cast<int>(cfd), name, sizeof name), -EISCONN);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(cfd), "still mine", 10), 10);
    // A listening one is taken; a name that does not fit leaves an empty buffer.
    KT_EXPECT_EQ(t, svc_addsock(serv, static_cast<int>(lfd), name, 8), -ENAMETOOLONG);
    KT_EXPECT_STREQ(t, name, "");
    long xfd = sys_socket(1 /* AF_UNIX */, SOCK_STREAM, 0);
    KT_ASSERT(t, xfd >= 0);
    KT_EXPECT_EQ(t, svc_addsock(serv, static_cast<int>(xfd), name, sizeof name), -EAFNOSUPPORT);
    KT_EXPECT(t, svc_addsock(serv, 999, name, sizeof name) < 0);
    KT_EXPECT(t, !svc_alien_sock(&init_net, static_cast<int>(ufd)));
    svc_shutdown_net(serv, &init_net);
    svc_destroy(serv);
    const long fds[] = {ufd, lfd, cfd, xfd};
    for (long fd : fds) KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}

int no_thread(void*) { return 0; }

KTEST_SUITE(pool_map) {
    char mode[24];
    struct mode_case {
        const char* write;
        int ret;
        const char* read;
    };
    static constexpr mode_case modes[] = {
        {"percpu\n", 0, "percpu"}, {"pernode", 0, "pernode"}, {"globalx", 0, "global"},
        {"bogus", -EINVAL, "global"}, {"per", -EINVAL, "global"}, {"auto", 0, "auto"},
    };
    for (const auto& c : modes) {
        KT_EXPECT_EQ(t, svc_pool_mode_set(c.write), c.ret);
        svc_pool_mode_get(mode, sizeof mode);
        KT_EXPECT_STREQ(t, mode, c.read);
    }
    // "auto" on a box with two CPUs chooses one global pool, and says so.
    svc_serv* serv = svc_create_pooled(&test_program, 0, nullptr, no_thread, nullptr);
    KT_ASSERT(t, serv);
    KT_EXPECT_EQ(t, serv->pool_count, 1u);
    svc_pool_mode_get(mode, sizeof mode);
    KT_EXPECT_STREQ(t, mode, num_online_cpus() > 2 ? "percpu" : "global");
    KT_EXPECT_EQ(t, svc_pool_mode_set("percpu"), -EBUSY);
    svc_destroy(serv);
    // Per CPU: one pool per online CPU, and each CPU's transports go to its pool.
    KT_EXPECT_EQ(t, svc_pool_mode_set("percpu"), 0);
    serv = svc_create_pooled(&test_program, 0, nullptr, no_thread, nullptr);
    KT_ASSERT(t, serv);
    KT_EXPECT_EQ(t, serv->pool_count, num_online_cpus());
    for (unsigned cpu = 0; cpu < serv->pool_count; cpu++)
        KT_EXPECT(t, svc_pool_for_cpu(serv, static_cast<int>(cpu)) == &serv->pools[cpu]);
    svc_destroy(serv);
    KT_EXPECT_EQ(t, svc_pool_mode_set("global"), 0);
}

KTEST_SUITE(deferral_refusals) {
    // Only calls held whole in the head page, and only while deferral is
    // allowed, may wait for a cache answer.
    auto* rqstp = static_cast<svc_rqst*>(kzalloc(sizeof(svc_rqst), GFP_KERNEL));
    KT_ASSERT(t, rqstp);
    set_bit(REQ_MAY_DEFER, &rqstp->req_flags);
    rqstp->arg.page_bytes = 100;
    KT_EXPECT(t, svc_defer(&rqstp->cache_handle.w) == nullptr);
    rqstp->arg.page_bytes = 0;
    clear_bit(REQ_MAY_DEFER, &rqstp->req_flags);
    KT_EXPECT(t, svc_defer(&rqstp->cache_handle.w) == nullptr);
    kfree(rqstp);
}

// Backchannel calls waiting for a connection's send lock sleep on its
// queue; every reply, even one the dead connection refuses, wakes them.
KTEST_SUITE(reply_wakes_backchannel_waiters) {
    svc_serv* serv = svc_create(&test_program, 0, nullptr);
    KT_ASSERT(t, serv);
    int port = svc_create_xprt(serv, "udp", &init_net, AF_INET, 0, 0);
    KT_ASSERT(t, port > 0);
    svc_xprt* x = svc_find_xprt(serv, "udp", &init_net, AF_INET, static_cast<unsigned short>(port));
    KT_ASSERT(t, x);
    static rpc_task waiter;
    memset(&waiter, 0, sizeof waiter);
    set_bit(RS_ACTIVE, &waiter.run_state);
    rpc_sleep_on(&x->xpt_bc_pending, &waiter, nullptr);
    KT_EXPECT(t, rpc_is_queued(&waiter));
    auto* rqstp = static_cast<svc_rqst*>(kzalloc(sizeof(svc_rqst), GFP_KERNEL));
    KT_ASSERT(t, rqstp);
    rqstp->transport = x;  // the lookup's reference, dropped by the send
    set_bit(XF_CLOSE, &x->state_bits);
    KT_EXPECT_EQ(t, svc_send(rqstp), 0);  // -ENOTCONN, reported as 0
    KT_EXPECT(t, !rpc_is_queued(&waiter));
    KT_EXPECT(t, rqstp->transport == nullptr);
    kfree(rqstp);
    svc_shutdown_net(serv, &init_net);
    svc_destroy(serv);
}

int service_thread(void* data) {
    auto* rqstp = static_cast<svc_rqst*>(data);
    allow_signal(SIGINT);
    for (;;) {
        int err = svc_recv(rqstp, 10 * HZ);
        if (err == -EINTR) break;
        if (err > 0) ignore_result(svc_process(rqstp));
    }
    flush_signals(current);
    svc_exit_thread(rqstp);
    return 0;
}

bool wait_threads(svc_serv* serv, u32 count) {
    for (int i = 0; i < 200 && serv->thread_count != count + 1; i++) msleep(10);
    return serv->thread_count == count + 1;
}

// One thread: at most 100 connections; accepting the 102nd closes the oldest.
KTEST_SUITE(connection_limit) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    svc_serv* serv = svc_create_pooled(&test_program, 0, nullptr, service_thread, nullptr);
    KT_ASSERT(t, serv);
    int port = svc_create_xprt(serv, "tcp", &init_net, AF_INET, 0, 0);
    KT_ASSERT(t, port > 0);
    KT_ASSERT(t, svc_set_num_threads(serv, nullptr, 1) == 0);
    KT_EXPECT_EQ(t, serv->thread_count, 2u);
    constexpr int conns = 102;
    static socket* clients[conns];
    sockaddr_in to = ipv4_fixture::sockaddr_of(0x7f000001, static_cast<u16>(port));
    int connected = 0;
    for (int i = 0; i < conns; i++) {
        clients[i] = nullptr;
        if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &clients[i])) break;
        if (kernel_connect(clients[i], reinterpret_cast<sockaddr*>(&to), sizeof(to), 0)) break;
        connected++;
        for (int w = 0; w < 100 && serv->temporary_count < (i < 101 ? i + 1 : 101); w++) msleep(1);
    }
    KT_EXPECT_EQ(t, connected, conns);
    msleep(50);
    // Each accept checks first, and a listener looks once more after the
    // last connection: one or two of the oldest go.
    KT_EXPECT(t, serv->temporary_count == 100 || serv->temporary_count == 101);
    auto state = [](socket* s) {
        char b[4];
        kvec v = {b, sizeof b};
        msghdr m = {};
        return kernel_recvmsg(s, &m, &v, 1, sizeof b, MSG_DONTWAIT);
    };
    KT_EXPECT_EQ(t, state(clients[0]), 0);  // the oldest: closed by the server
    KT_EXPECT_EQ(t, state(clients[2]), -EAGAIN);
    KT_EXPECT_EQ(t, state(clients[conns - 1]), -EAGAIN);
    for (auto& c : clients)
        if (c) sock_release(c);
    // Stopping: every thread is signalled and leaves.
    KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 0), 0);
    KT_EXPECT(t, wait_threads(serv, 0));
    svc_shutdown_net(serv, &init_net);
    svc_destroy(serv);
}

// A connection from this host is a loopback one whichever of its
// addresses it reaches; one to the Ethernet address counts too.
KTEST_SUITE(loopback_connections) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    net_device* eth = packet_fixture::up_with("ktsvc%d", nullptr, 0);
    KT_ASSERT(t, eth);
    svc_serv* serv = svc_create_pooled(&test_program, 0, nullptr, service_thread, nullptr);
    KT_ASSERT(t, serv);
    int port = svc_create_xprt(serv, "tcp", &init_net, AF_INET, 0, 0);
    KT_ASSERT(t, port > 0);
    KT_ASSERT(t, svc_set_num_threads(serv, nullptr, 1) == 0);
    static constexpr u32 to_addrs[] = {0x7f000001, 0x0a090001};
    for (u32 addr : to_addrs) {
        socket* c = nullptr;
        KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c) == 0);
        sockaddr_in to = ipv4_fixture::sockaddr_of(addr, static_cast<u16>(port));
        KT_EXPECT_EQ(t, kernel_connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0), 0);
        for (int w = 0; w < 200 && serv->temporary_count < 1; w++) msleep(1);
        spin_lock_bh(&serv->lock);
        svc_xprt* x = list_empty(&serv->temporary_transports)
                          ? nullptr
                          : list_first_entry(&serv->temporary_transports, svc_xprt, serv_link);
        bool loop = x && test_bit(XF_LOOPBACK, &x->state_bits);
        spin_unlock_bh(&serv->lock);
        KT_EXPECT(t, x != nullptr);
        KT_EXPECT(t, loop);
        sock_release(c);
        for (int w = 0; w < 200 && serv->temporary_count > 0; w++) msleep(1);
        KT_EXPECT_EQ(t, serv->temporary_count, 0);
    }
    KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 0), 0);
    KT_EXPECT(t, wait_threads(serv, 0));
    svc_shutdown_net(serv, &init_net);
    svc_destroy(serv);
    packet_fixture::down(eth);
}

// Idle connections are closed by the aging timer between 360 and 720 s
// after they went quiet; one that keeps calling stays (a run of its own:
// twelve virtual minutes).
KTEST_LONG_SUITE(connection_aging) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    svc_serv* serv = svc_create_pooled(&test_program, 0, nullptr, service_thread, nullptr);
    KT_ASSERT(t, serv);
    int port = svc_create_xprt(serv, "tcp", &init_net, AF_INET, 0, 0);
    KT_ASSERT(t, port > 0);
    KT_ASSERT(t, svc_set_num_threads(serv, nullptr, 1) == 0);
    sockaddr_in to = ipv4_fixture::sockaddr_of(0x7f000001, static_cast<u16>(port));
    socket* idle = nullptr;
    socket* busy = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &idle) == 0);
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &busy) == 0);
    KT_ASSERT(t, kernel_connect(idle, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);
    KT_ASSERT(t, kernel_connect(busy, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);
    auto null_call = [](socket* s, u32 xid) {
        xdr_word msg[11] = {cpu_to_be32(0x80000028), cpu_to_be32(xid), 0, cpu_to_be32(2), cpu_to_be32(0x20000124),
                            cpu_to_be32(2), 0, 0, 0, 0, 0};
        kvec v = {msg, sizeof msg};
        msghdr m = {};
        if (kernel_sendmsg(s, &m, &v, 1, sizeof msg) != sizeof msg) return false;
        xdr_word reply[8];
        kvec rv = {reply, sizeof reply};
        msghdr rm = {};
        return kernel_recvmsg(s, &rm, &rv, 1, 28, MSG_WAITALL) == 28 && reply[1] == cpu_to_be32(xid);
    };
    auto closed = [](socket* s) {
        char b[4];
        kvec v = {b, sizeof b};
        msghdr m = {};
        return kernel_recvmsg(s, &m, &v, 1, sizeof b, MSG_DONTWAIT) == 0;
    };
    KT_EXPECT(t, null_call(busy, 1));
    msleep(350 * 1000);
    KT_EXPECT(t, !closed(idle));
    KT_EXPECT(t, null_call(busy, 2));
    msleep(250 * 1000);
    KT_EXPECT(t, null_call(busy, 3));
    msleep(130 * 1000);  // 730 s: two passes have gone by
    KT_EXPECT(t, closed(idle));
    KT_EXPECT(t, !closed(busy));
    KT_EXPECT(t, null_call(busy, 4));
    sock_release(idle);
    sock_release(busy);
    KT_EXPECT_EQ(t, svc_set_num_threads(serv, nullptr, 0), 0);
    KT_EXPECT(t, wait_threads(serv, 0));
    svc_shutdown_net(serv, &init_net);
    svc_destroy(serv);
}

// One null call over the loopback interface, driven by a kernel thread of
// the suite acting as the service thread: the instructions svc_recv and
// svc_process take.
struct bench_run {
    svc_rqst* rqstp;
    socket* client;
    int rounds;
    int answered;
    unsigned best;
    unsigned long long total;
    completion done;
};

int bench_thread(void* data) {
    auto* b = static_cast<bench_run*>(data);
    b->rqstp->task = current;
    for (int i = 0; i < b->rounds; i++) {
        xdr_word msg[10] = {cpu_to_be32(static_cast<u32>(i)), 0, cpu_to_be32(2), cpu_to_be32(0x20000124),
                            cpu_to_be32(2), 0, 0, 0, 0, 0};
        kvec v = {msg, sizeof msg};
        msghdr m = {};
        if (kernel_sendmsg(b->client, &m, &v, 1, sizeof msg) != sizeof msg) break;
        svc_rqst* rqstp = b->rqstp;
        unsigned n = instructions_sleeping([&] {
            if (svc_recv(rqstp, HZ) > 0) ignore_result(svc_process(rqstp));
        }, 1);
        xdr_word reply[16];
        kvec rv = {reply, sizeof reply};
        msghdr rm = {};
        int got = kernel_recvmsg(b->client, &rm, &rv, 1, sizeof reply, MSG_DONTWAIT);
        if (got == 24 && reply[0] == msg[0] && reply[5] == 0) b->answered++;
        if (n < b->best) b->best = n;
        b->total += n;
    }
    b->rqstp->task = nullptr;
    complete(&b->done);
    return 0;
}

KTEST_LONG_SUITE(bench_null_call) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    svc_serv* serv = svc_create(&test_program, 0, nullptr);
    KT_ASSERT(t, serv);
    int port = svc_create_xprt(serv, "udp", &init_net, AF_INET, 0, 0);
    KT_ASSERT(t, port > 0);
    svc_rqst* rqstp = svc_prepare_thread(serv, &serv->pools[0], -1);
    KT_ASSERT(t, !IS_ERR(rqstp));
    socket* client = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &client) == 0);
    sockaddr_in to = ipv4_fixture::sockaddr_of(0x7f000001, static_cast<u16>(port));
    KT_ASSERT(t, kernel_connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0);

    static bench_run b;
    b = {};
    b.rqstp = rqstp;
    b.client = client;
    b.rounds = 200;
    b.best = ~0u;
    init_completion(&b.done);
    task_struct* k = kthread_run(bench_thread, &b, "ktsvc-bench");
    KT_ASSERT(t, !IS_ERR(k));
    wait_for_completion(&b.done);
    KT_EXPECT_EQ(t, b.answered, b.rounds);
    printk("svc null call over udp: %u instructions at best, %llu on average (%d calls)\n", b.best,
           b.total / static_cast<unsigned>(b.rounds), b.rounds);
    sock_release(client);
    svc_exit_thread(rqstp);  // drops the thread's hold on the service
    svc_shutdown_net(serv, &init_net);
    svc_destroy(serv);
}

}  // namespace

namespace {

svc_proc_entry stat_procs1[2] = {};
svc_proc_entry stat_procs3[3] = {};
const svc_version stat_v1 = {1, 2, stat_procs1, 0, 0, nullptr};
const svc_version stat_v2_empty = {2, 4, nullptr, 0, 0, nullptr};
const svc_version stat_v3 = {3, 3, stat_procs3, 0, 0, nullptr};
const svc_version* const stat_versions[] = {nullptr, &stat_v1, &stat_v2_empty, &stat_v3};
svc_program stat_prog = {nullptr, 400213, 1, 3, 4, stat_versions, "ktstat", nullptr, nullptr, nullptr};

}  // namespace

// A service's file: the rejections' sum before the three counters, and
// one line per version slot that has a procedure table, named by its slot.
KTEST_SUITE(svc_program_stats_text) {
    stat_procs1[1].call_count = 7;
    stat_procs3[2].call_count = 9;
    svc_program_stats st = {&stat_prog, 10, 4, 6, 2, 20, 1, 2, 3};
    char buf[256] = {};
    seq_file sf = {};
    sf.buf = buf;
    sf.size = sizeof(buf) - 1;
    svc_seq_show(&sf, &st);
    KT_EXPECT_STREQ(t, buf, "net 10 4 6 2\nrpc 20 6 1 2 3\nproc1 2 0 7\nproc3 3 0 0 9\n");
}
