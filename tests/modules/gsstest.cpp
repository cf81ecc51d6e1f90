// Test module: RPCSEC_GSS calls from the kernel to the host's Kerberos
// peer (tests/net/gss-peer.py) over TCP, with the pseudo-flavour given
// (390003 krb5, 390004 krb5i, 390005 krb5p; 1, AUTH_UNIX, for the figures'
// baseline). Each load runs one scenario
// and prints one "gsstest:" line per check, then "gsstest: N failed".
// Program 0x20000778 version 1: 0 NULL, 1 ECHO of an opaque, 2 HOSTILE
// (the peer damages its reply as the argument names).
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/in.h>
#include <ulvek/inet.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <net/net_namespace.h>

namespace {

char* server = nullptr;
char* scenario = nullptr;
int flavor = 390004;
int count = 10;

constexpr u32 TEST_PROGRAM = 0x20000778;
constexpr u32 ECHO_MAX = 8000;
int failed;

void check(bool ok, const char* what, long value) {
    printk(KERN_INFO "gsstest: %s %s (%ld)\n", ok ? "ok" : "FAILED", what, value);
    if (!ok) failed++;
}

struct echo_args {
    const void* data;
    u32 len;
};
struct echo_res {
    void* data;
    u32 cap;
    u32 len;
};

void enc_echo(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    const auto* a = static_cast<const echo_args*>(obj);
    xdr_stream_put_u32(xdr, a->len);
    xdr_word* p = xdr_reserve_space(xdr, XDR_QUADLEN(a->len) * 4);
    if (!p) return;
    memset(p, 0, XDR_QUADLEN(a->len) * 4);
    memcpy(p, a->data, a->len);
}

// The same call with its data after an empty page section, in the send
// buffer's tail (as a compound with an empty payload puts what follows).
void enc_echo_tail(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    xdr_write_pages(xdr, nullptr, 0, 0);
    enc_echo(req, xdr, obj);
}

int dec_echo(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<echo_res*>(obj);
    u32 len;
    if (!xdr_stream_get_u32(xdr, &len) || len > r->cap) return -EIO;
    xdr_word* p = xdr_inline_decode(xdr, len);
    if (!p) return -EIO;
    memcpy(r->data, p, len);
    r->len = len;
    return 0;
}

void enc_u32(rpc_rqst*, xdr_stream* xdr, const void* obj) { xdr_stream_put_u32(xdr, *static_cast<const u32*>(obj)); }
int dec_u32(rpc_rqst*, xdr_stream* xdr, void* obj) { return xdr_stream_get_u32(xdr, static_cast<u32*>(obj)) ? 0 : -EIO; }

rpc_proc_entry test_procs[4] = {
    {0, [](rpc_rqst*, xdr_stream*, const void*) {}, [](rpc_rqst*, xdr_stream*, void*) { return 0; }, 0, 0, 0, 0,
     0, "NULL"},
    {1, enc_echo, dec_echo, 1 + ECHO_MAX / 4, 1 + ECHO_MAX / 4, 0, 1, 1, "ECHO"},
    {2, enc_u32, dec_u32, 1, 1, 0, 1, 2, "HOSTILE"},
    {1, enc_echo_tail, dec_echo, 1 + ECHO_MAX / 4, 1 + ECHO_MAX / 4, 0, 1, 1, "ECHO"},
};
const rpc_version test_version1 = {1, 4, test_procs, nullptr};
const rpc_version* const test_versions[2] = {nullptr, &test_version1};
extern const rpc_program test_program;
rpc_program_stats test_stats = {&test_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The client gets a directory under "nfs" in rpc_pipefs, where the
// context helper finds its pipes.
const rpc_program test_program = {"gsstest", TEST_PROGRAM, 2, test_versions, &test_stats, "nfs"};

const rpc_retrans_policy quick_tcp = {3000, 9000, 3000, 2, 0};

rpc_clnt* make_client(u32 auth_flavor) {
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(40020);
    if (!in4_pton(server, -1, reinterpret_cast<u8*>(&sin.sin_addr.s_addr), '\0', nullptr))
        return static_cast<rpc_clnt*>(ERR_PTR(-EINVAL));
    rpc_create_params args = {};
    args.net_ns = &init_net;
    args.protocol = XPRT_TRANSPORT_TCP;
    args.address = reinterpret_cast<sockaddr*>(&sin);
    args.address_len = sizeof(sin);
    args.retrans = &quick_tcp;
    args.program = &test_program;
    args.version = 1;
    args.auth_flavor = auth_flavor;
    args.create_flags = CREATE_NONPRIV_PORT | CREATE_NO_PING;
    return rpc_create(&args);
}

int null_call(rpc_clnt* clnt) {
    rpc_message msg = {&test_procs[0], nullptr, nullptr, nullptr};
    return rpc_call_sync(clnt, &msg, 0);
}

// The same through an asynchronous task, whose credential is refreshed by
// the call itself rather than by a sleeping lookup.
int null_async(rpc_clnt* clnt, rpc_cred* cred) {
    rpc_message msg = {&test_procs[0], nullptr, nullptr, cred};
    rpc_task_params p = {};
    p.client = clnt;
    p.message = &msg;
    static const rpc_call_ops ops = {nullptr, [](rpc_task*, void*) {}, nullptr, nullptr};
    p.call_ops = &ops;
    p.flags = TF_ASYNC;
    rpc_task* task = rpc_run_task(&p);
    if (IS_ERR(task)) return static_cast<int>(PTR_ERR(task));
    int err = rpc_wait_for_completion_task(task);
    if (!err) err = task->status;
    rpc_put_task(task);
    return err;
}

int echo(rpc_clnt* clnt, u8* out, u8* in, u32 len, bool in_tail = false) {
    for (u32 i = 0; i < len; i++) out[i] = static_cast<u8>(i * 7 + len);
    echo_args a = {out, len};
    echo_res r = {in, ECHO_MAX, 0};
    rpc_message msg = {&test_procs[in_tail ? 3 : 1], &a, &r, nullptr};
    int err = rpc_call_sync(clnt, &msg, 0);
    if (err) return err;
    return r.len == len && memcmp(in, out, len) == 0 ? 0 : -EBADMSG;
}

int hostile(rpc_clnt* clnt, u32 kind) {
    u32 res = 0;
    rpc_message msg = {&test_procs[2], &kind, &res, nullptr};
    return rpc_call_sync(clnt, &msg, 0);
}

void run_calls(rpc_clnt* clnt) {
    u8* out = static_cast<u8*>(kmalloc(ECHO_MAX, GFP_KERNEL));
    u8* in = static_cast<u8*>(kmalloc(ECHO_MAX, GFP_KERNEL));
    if (!out || !in) {
        check(false, "buffers", -ENOMEM);
    } else {
        int err = 0;
        for (int i = 0; i < count && !err; i++) err = null_call(clnt);
        check(err == 0, "null calls", err);
        static constexpr u32 sizes[] = {0, 1, 13, 100, 1000, 4093, 7999};
        for (u32 len : sizes) {
            err = echo(clnt, out, in, len);
            printk(KERN_INFO "gsstest: %s echo %u (%d)\n", err ? "FAILED" : "ok", len, err);
            if (err) failed++;
        }
        err = echo(clnt, out, in, 100, true);
        check(err == 0, "echo 100 from the tail", err);
    }
    kfree(out);
    kfree(in);
}

void run_bench_echo(rpc_clnt* clnt) {
    u8* out = static_cast<u8*>(kmalloc(ECHO_MAX, GFP_KERNEL));
    u8* in = static_cast<u8*>(kmalloc(ECHO_MAX, GFP_KERNEL));
    int err = out && in ? 0 : -ENOMEM;
    for (int i = 0; i < count && !err; i++) err = echo(clnt, out, in, 4096);
    check(err == 0, "bench echoes", err);
    kfree(out);
    kfree(in);
}

// Damaged replies: a reply verifier with a wrong MIC (1), an integrity
// checksum flipped (2), a privacy token cut in half (3), a body length of
// 2 GiB (4), a privacy token whose HMAC fails (5), an integrity length
// that is not a multiple of 4 (6). Each ends the call with an error, and
// the context still works afterwards.
void run_hostile(rpc_clnt* clnt) {
    const u32 svc = flavor == 390004 ? 2 : flavor == 390005 ? 3 : 1;
    static constexpr u32 integ_kinds[] = {1, 2, 4, 6};
    static constexpr u32 priv_kinds[] = {1, 3, 4, 5};
    const u32* kinds = svc == 3 ? priv_kinds : integ_kinds;
    for (int i = 0; i < 4; i++) {
        if (svc == 1 && kinds[i] != 1) continue;
        const int err = hostile(clnt, kinds[i]);
        printk(KERN_INFO "gsstest: %s hostile %u refused (%d)\n", err == -EIO || err == -EACCES ? "ok" : "FAILED",
               kinds[i], err);
        if (err != -EIO && err != -EACCES) failed++;
    }
    check(null_call(clnt) == 0, "null call after the hostile replies", 0);
}

}  // namespace

int __init gsstest_init() {
    failed = 0;
    const char* s = scenario ? scenario : "calls";
    rpc_clnt* clnt = make_client(static_cast<u32>(flavor));
    check(!IS_ERR(clnt), "client created", IS_ERR(clnt) ? PTR_ERR(clnt) : 0);
    if (!IS_ERR(clnt)) {
        const unsigned long start = jiffies;
        if (!strcmp(s, "calls")) run_calls(clnt);
        if (!strcmp(s, "hostile")) run_hostile(clnt);
        if (!strcmp(s, "bench")) {
            int err = 0;
            for (int i = 0; i < count && !err; i++) err = null_call(clnt);
            check(err == 0, "bench null calls", count);
        }
        // Echoes of 4 KiB each way: the flavour's cost per KiB against
        // the null calls above.
        if (!strcmp(s, "bench-echo")) run_bench_echo(clnt);
        if (!strcmp(s, "wrongkey")) {
            const int err = null_call(clnt);
            check(err == -EACCES, "wrong key refused", err);
        }
        // Both calls with one credential (as an open file would hold it);
        // the helper counts the upcalls: one for both.
        if (!strcmp(s, "expired")) {
            rpc_cred* cred = rpcauth_lookupcred(clnt->auth, LOOKUP_NEW);
            check(!IS_ERR(cred), "credential", IS_ERR(cred) ? PTR_ERR(cred) : 0);
            if (!IS_ERR(cred)) {
                int err = null_async(clnt, cred);
                check(err == -EKEYEXPIRED, "expired ticket refused", err);
                const unsigned long again = jiffies;
                err = null_async(clnt, cred);
                check(err == -EKEYEXPIRED && jiffies - again < HZ, "at once within the retry delay", err);
                put_rpccred(cred);
            }
        }
        check(jiffies - start < 60 * HZ, "within a minute", static_cast<long>((jiffies - start) / HZ));
        // Credentials go now, while the client (and this module, whose
        // tables it uses) is still here for the calls that tell the
        // server to drop their contexts.
        rpcauth_clear_credcache(clnt->auth->cred_cache);
        for (int i = 0; i < 300 && !list_empty(&clnt->tasks); i++) msleep(100);
        check(list_empty(&clnt->tasks), "context destruction ended", 0);
        rpc_shutdown_client(clnt);
    }
    printk(KERN_INFO "gsstest: %d failed\n", failed);
    return 0;
}

void gsstest_exit() {}

module_param(server, charp, 0444);
module_param(scenario, charp, 0444);
module_param(flavor, int, 0444);
module_param(count, int, 0444);
MODULE_LICENSE("GPL");

module_init(gsstest_init);
module_exit(gsstest_exit);
