// A test RPC service: program 0x20000123, versions 2 and 3 (the first two
// slots empty), over UDP and TCP on the port given, with a pool of threads
// whose number "threads" sets at run time. Callers are mapped to a client
// domain through the Unix caches (class "ulvtest"). Both versions stay
// off the port mapper unless "announce" is 1, which registers version 2.
//
// Procedures: 0 null; 1 echo (an opaque of at most 1024 bytes back);
// 2 who-am-i (uid, gid, the groups and the client domain the server
// sees); 3 one-way (counted, never answered); 4 a handler that fails
// with SYSTEM_ERR; 5 the count of one-way calls; 6 a reply of N bytes;
// 7 the same N bytes (at most 4096) in a reply page with their padding in
// the tail, as a file server's READ reply is laid out.
#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>

namespace {

constexpr u32 TEST_PROGRAM = 0x20000123;
constexpr u32 ECHO_MAX = 1024;

int port = 7777;
int bufsize = 0;
int announce = 0;
constinit svc_serv* serv;
constinit DEFINE_MUTEX(threads_mutex);  // serialises changes of the thread count
constinit DEFINE_MUTEX(oneway_mutex);  // guards: oneway_calls
constinit u32 oneway_calls;

// Byte by byte: the core has no byte-swap instruction, and modules link no
// compiler runtime.
u32 get_be32(const void* p) {
    auto* b = static_cast<const u8*>(p);
    return (u32{b[0]} << 24) | (u32{b[1]} << 16) | (u32{b[2]} << 8) | b[3];
}
xdr_word* put_be32(xdr_word* p, u32 v) {
    auto* b = reinterpret_cast<u8*>(p);
    b[0] = static_cast<u8>(v >> 24);
    b[1] = static_cast<u8>(v >> 16);
    b[2] = static_cast<u8>(v >> 8);
    b[3] = static_cast<u8>(v);
    return p + 1;
}

struct echo_args {
    u32 len;
    u8 data[ECHO_MAX];
};

struct who_res {
    svc_rqst* rqstp;
};

int decode_echo(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<echo_args*>(argp);
    kvec* v = &rqstp->arg.head_seg;
    if (v->iov_len < 4) return 0;
    u32 len = get_be32(p);
    if (len > ECHO_MAX || 4 + XDR_QUADLEN(len) * 4 > v->iov_len) return 0;
    a->len = len;
    memcpy(a->data, p + 1, len);
    return 1;
}

int encode_echo(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* a = static_cast<echo_args*>(resp);
    xdr_word* end = xdr_encode_opaque(p, a->data, a->len);
    rqstp->res.head_seg.iov_len += static_cast<size_t>(reinterpret_cast<u8*>(end) - reinterpret_cast<u8*>(p));
    return 1;
}

u32 proc_null(svc_rqst*, void*, void*) { return cpu_to_be32(RPC_SUCCESS); }
int encode_void(svc_rqst*, xdr_word*, void*) { return 1; }

u32 proc_echo(svc_rqst*, void* argp, void* resp) {
    memcpy(resp, argp, sizeof(echo_args));
    return cpu_to_be32(RPC_SUCCESS);
}

u32 proc_who(svc_rqst* rqstp, void*, void* resp) {
    static_cast<who_res*>(resp)->rqstp = rqstp;
    return cpu_to_be32(RPC_SUCCESS);
}

int encode_who(svc_rqst* rqstp, xdr_word* p, void*) {
    xdr_word* start = p;
    p = put_be32(p, rqstp->cred.uid);
    p = put_be32(p, rqstp->cred.gid);
    group_info* gi = rqstp->cred.groups;
    int n = gi ? gi->ngroups : 0;
    p = put_be32(p, static_cast<u32>(n));
    for (int i = 0; i < n && i < 64; i++) p = put_be32(p, gi->gid[i]);
    p = xdr_encode_string(p, rqstp->client ? rqstp->client->name : "");
    rqstp->res.head_seg.iov_len += static_cast<size_t>(reinterpret_cast<u8*>(p) - reinterpret_cast<u8*>(start));
    return 1;
}

u32 proc_oneway(svc_rqst*, void*, void*) {
    mutex_lock(&oneway_mutex);
    oneway_calls++;
    mutex_unlock(&oneway_mutex);
    return cpu_to_be32(RPC_SUCCESS);
}

u32 proc_fail(svc_rqst*, void*, void*) { return cpu_to_be32(RPC_SYSTEM_ERR); }

int encode_garbage(svc_rqst* rqstp, xdr_word* p, void*) {
    // Would follow a success; the failed status cuts the reply before it.
    put_be32(p, 0xdeadbeef);
    rqstp->res.head_seg.iov_len += 4;
    return 1;
}

u32 proc_count(svc_rqst*, void*, void* resp) {
    mutex_lock(&oneway_mutex);
    *static_cast<u32*>(resp) = oneway_calls;
    mutex_unlock(&oneway_mutex);
    return cpu_to_be32(RPC_SUCCESS);
}

int encode_u32(svc_rqst* rqstp, xdr_word* p, void* resp) {
    put_be32(p, *static_cast<u32*>(resp));
    rqstp->res.head_seg.iov_len += 4;
    return 1;
}

int decode_u32(svc_rqst* rqstp, xdr_word* p, void* argp) {
    if (rqstp->arg.head_seg.iov_len < 4) return 0;
    *static_cast<u32*>(argp) = get_be32(p);
    return 1;
}

u32 proc_bulk(svc_rqst*, void* argp, void* resp) {
    u32 n = *static_cast<u32*>(argp);
    if (n > 3000) return cpu_to_be32(RPC_GARBAGE_ARGS);
    *static_cast<u32*>(resp) = n;
    return cpu_to_be32(RPC_SUCCESS);
}

int encode_bulk(svc_rqst* rqstp, xdr_word* p, void* resp) {
    u32 n = *static_cast<u32*>(resp);
    auto* b = reinterpret_cast<u8*>(p + 1);
    put_be32(p, n);
    for (u32 i = 0; i < n; i++) b[i] = static_cast<u8>(i);
    u32 padded = XDR_QUADLEN(n) * 4;
    memset(b + n, 0, padded - n);
    rqstp->res.head_seg.iov_len += 4 + padded;
    return 1;
}

u32 proc_paged(svc_rqst*, void* argp, void* resp) {
    u32 n = *static_cast<u32*>(argp);
    if (n > PAGE_SIZE) return cpu_to_be32(RPC_GARBAGE_ARGS);
    *static_cast<u32*>(resp) = n;
    return cpu_to_be32(RPC_SUCCESS);
}

int encode_paged(svc_rqst* rqstp, xdr_word* p, void* resp) {
    u32 n = *static_cast<u32*>(resp);
    xdr_buf* res = &rqstp->res;
    put_be32(p, n);
    res->head_seg.iov_len += 4;
    auto* b = static_cast<u8*>(page_address(*rqstp->next_page++));
    for (u32 i = 0; i < n; i++) b[i] = static_cast<u8>(i * 7);
    res->page_offset = 0;
    res->page_bytes = n;
    // The padding in the tail, right after the head in its page.
    u32 pad = (4 - (n & 3)) & 3;
    auto* tail = reinterpret_cast<u8*>(p + 1);
    memset(tail, 0, 4);
    res->tail_seg.iov_base = tail + 4 - pad;
    res->tail_seg.iov_len = pad;
    return 1;
}

svc_proc_entry procs[] = {
    {proc_null, nullptr, encode_void, nullptr, 0, 0, 0, 0, 1},
    {proc_echo, decode_echo, encode_echo, nullptr, sizeof(echo_args), sizeof(echo_args), 0, 0, 0},
    {proc_who, nullptr, encode_who, nullptr, 0, sizeof(who_res), 0, 0, 0},
    {proc_oneway, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
    {proc_fail, nullptr, encode_garbage, nullptr, 0, 0, 0, 0, 0},
    {proc_count, nullptr, encode_u32, nullptr, 0, 4, 0, 0, 0},
    {proc_bulk, decode_u32, encode_bulk, nullptr, 4, 4, 0, 0, 0},
    {proc_paged, decode_u32, encode_paged, nullptr, 4, 4, 0, 0, 0},
};

constinit svc_version version2 = {2, 8, procs, sizeof(echo_args), VERS_HIDDEN, nullptr};
constinit const svc_version version3 = {3, 8, procs, sizeof(echo_args), VERS_HIDDEN, nullptr};
constinit const svc_version* const versions[] = {nullptr, nullptr, &version2, &version3};

constinit svc_program_stats stats;
constinit svc_program program = {
    .next = nullptr,
    .number = TEST_PROGRAM,
    .low_version = 0,
    .high_version = 0,
    .version_count = 4,
    .versions = versions,
    .name = "rpcsvc_test",
    .class_name = "ulvtest",
    .stats = &stats,
    .authenticate = svc_set_client,
};

int rpcsvc_test_thread(void* data) {
    auto* rqstp = static_cast<svc_rqst*>(data);
    allow_signal(SIGINT);
    for (;;) {
        int err = svc_recv(rqstp, 60 * HZ);
        if (err == -EINTR) break;
        if (err < 0) continue;
        ignore_result(svc_process(rqstp));
    }
    flush_signals(current);
    svc_exit_thread(rqstp);
    __module_put_and_exit(THIS_MODULE, 0);
}

int threads_set(const char* val, const kernel_param*) {
    int n = 0;
    for (const char* c = val; *c >= '0' && *c <= '9'; c++) n = n * 10 + (*c - '0');
    if (!serv) return -ENODEV;
    mutex_lock(&threads_mutex);
    int err = svc_set_num_threads(serv, nullptr, n);
    mutex_unlock(&threads_mutex);
    return err;
}

int threads_get(char* buf, const kernel_param*) {
    return snprintf(buf, 32, "%u\n", serv ? serv->thread_count - 1 : 0);
}

int stats_get(char* buf, const kernel_param*) {
    return snprintf(buf, 160, "packets %u udp %u tcp %u connections %u calls %u badfmt %u badauth %u\n", stats.packets,
                    stats.udp_packets, stats.tcp_packets, stats.tcp_connections, stats.calls, stats.bad_format,
                    stats.bad_auth);
}

int pools_get(char* buf, const kernel_param*) {
    if (!serv) return 0;
    int n = 0;
    for (u32 i = 0; i < serv->pool_count; i++) {
        svc_pool* p = &serv->pools[i];
        n += snprintf(buf + n, 4096 - n, "%u %lu %lu %lu %lu\n", p->id,
                      static_cast<unsigned long>(atomic_read(&p->packets)), p->transports_queued,
                      static_cast<unsigned long>(atomic_read(&p->threads_woken)), p->threads_timed_out);
    }
    return n;
}

int no_set(const char*, const kernel_param*) { return -EPERM; }

constexpr param_ops threads_ops = {0, threads_set, threads_get, nullptr};
constexpr param_ops stats_ops = {0, no_set, stats_get, nullptr};
constexpr param_ops pools_ops = {0, no_set, pools_get, nullptr};

int __init rpcsvc_test_init() {
    if (announce) version2.version_flags &= ~VERS_HIDDEN;
    serv = svc_create_pooled(&program, static_cast<unsigned>(bufsize), announce ? svc_rpcb_cleanup : nullptr,
                             rpcsvc_test_thread, THIS_MODULE);
    if (!serv) return -ENOMEM;
    // The port mapper's client for the namespace, when a version is to be
    // registered.
    int err = svc_bind(serv, &init_net);
    if (err >= 0) err = svc_create_xprt(serv, "udp", &init_net, AF_INET, static_cast<unsigned short>(port), 0);
    if (err >= 0) err = svc_create_xprt(serv, "tcp", &init_net, AF_INET, static_cast<unsigned short>(port), 0);
    if (err < 0) {
        svc_shutdown_net(serv, &init_net);
        svc_destroy(serv);
        serv = nullptr;
        return err;
    }
    printk("rpcsvc_test: program %u on udp and tcp port %d\n", TEST_PROGRAM, port);
    return 0;
}

void rpcsvc_test_exit() {
    // The threads are gone ("threads" 0): each held the module.
    svc_shutdown_net(serv, &init_net);
    svc_destroy(serv);
    serv = nullptr;
}

}  // namespace

[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_threads = {
    "threads", &threads_ops, 0644, -1, 0, nullptr};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_stats = {
    "stats", &stats_ops, 0444, -1, 0, nullptr};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param __param_pools = {
    "pools", &pools_ops, 0444, -1, 0, nullptr};
module_param(port, int, 0444);
module_param(bufsize, int, 0444);
module_param(announce, int, 0444);
MODULE_LICENSE("GPL");

module_init(rpcsvc_test_init);
module_exit(rpcsvc_test_exit);
