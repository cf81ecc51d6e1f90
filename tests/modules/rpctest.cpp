// Test module: kernel RPC calls to the host's test program (tests/net/
// rpc-peer.py) over UDP, TCP or the host's rpcbind. Each load runs one
// scenario, prints one "rpctest:" line per check and a last line
// "rpctest: N failed". Program 0x20000777 version 1: procedure 1 echoes an
// opaque, procedure 2 makes the peer answer in the way its argument names.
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
#include <net/inet_common.h>
#include <net/net_namespace.h>

namespace {

// Runs one scenario per load: rpctest_init picks it by name, makes one client and hands it to a
// run_ function, whose results go through check into failed. The echo scenarios share two buffers
// of ECHO_MAX bytes. The two register scenarios branch off before that and exercise the rpcbind
// calls instead. Calls are synchronous and made one after another, so buffers and counters need no
// lock.
char* server = nullptr;
// Only the exact text "tcp" selects TCP; unset or other text means UDP (see xprt_ident).
char* xproto = nullptr;
char* scenario = nullptr;
// 0 makes the client find the port through rpcbind.
int port = 0;
// Turns of each scenario's loop, not calls: run_loss makes two calls per turn, so 20 turns are 40
// calls.
int count = 20;

constexpr u32 TEST_PROGRAM = 0x20000777;
constexpr u32 ECHO_MAX = 32000;
int failed;
bool registered;

// A failed check only counts and the scenario goes on; value is printed for the reader and takes
// no part in the verdict.
void check(bool ok, const char* what, long value) {
    printk(KERN_INFO "rpctest: %s %s (%ld)\n", ok ? "ok" : "FAILED", what, value);
    if (!ok) failed++;
}

struct echo_args {
    const void* data;
    u32 len;
};
struct echo_res {
    void* data;
    // Room in data; dec_echo refuses a longer reply before copying a byte.
    u32 cap;
    u32 len;
};

void enc_echo(rpc_rqst*, xdr_stream* xdr, const void* obj) {
    const auto* a = static_cast<const echo_args*>(obj);
    // The opaque in page-sized items, so that long ones cross pages.
    xdr_stream_put_u32(xdr, a->len);
    const u8* d = static_cast<const u8*>(a->data);
    // The length word carries the true length, but the body is rounded up to whole XDR words: 5
    // bytes go out as 8.
    u32 left = XDR_QUADLEN(a->len) * 4;
    u32 done = 0;
    while (left) {
        const u32 n = min(left, 1024u);
        xdr_word* p = xdr_reserve_space(xdr, n);
        if (!p) return;
        // Bytes of real data in this piece; the rest is zero padding. For a length of 4097, left
        // starts at 4100: four pieces of 1024 are all data, then n is 4 and have is 1, so three
        // zeros follow.
        const u32 have = done < a->len ? min(n, a->len - done) : 0;
        memcpy(p, d + done, have);
        memset(reinterpret_cast<u8*>(p) + have, 0, n - have);
        done += n;
        left -= n;
    }
}

int dec_echo(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* r = static_cast<echo_res*>(obj);
    u32 len;
    // The length comes from the peer, so it is held against cap before it steers the copy below.
    if (!xdr_stream_get_u32(xdr, &len) || len > r->cap) return -EIO;
    u8* d = static_cast<u8*>(r->data);
    u32 done = 0;
    while (done < len) {
        // The last piece may end inside a word. Nothing is decoded after it, so the padding needs
        // no step of its own.
        const u32 n = min(len - done, 1024u);
        xdr_word* p = xdr_inline_decode(xdr, n);
        if (!p) return -EIO;
        memcpy(d + done, p, n);
        done += n;
    }
    // Set only once the whole body has arrived; on -EIO the buffer may be partly filled while len
    // keeps the caller's value.
    r->len = len;
    return 0;
}

void enc_u32(rpc_rqst*, xdr_stream* xdr, const void* obj) { xdr_stream_put_u32(xdr, *static_cast<const u32*>(obj)); }

int dec_u32(rpc_rqst*, xdr_stream* xdr, void* obj) {
    return xdr_stream_get_u32(xdr, static_cast<u32*>(obj)) ? 0 : -EIO;
}

// The index must equal the procedure number, since callers pick entries as test_procs[0] to
// test_procs[2]. Sizes are in XDR words: an echo needs 1 for the length and 32000 / 4 = 8000 for
// the data.
rpc_proc_entry test_procs[3] = {
    {0, [](rpc_rqst*, xdr_stream*, const void*) {}, [](rpc_rqst*, xdr_stream*, void*) { return 0; }, 0, 0, 0, 0,
     0, "NULL"},
    {1, enc_echo, dec_echo, 1 + ECHO_MAX / 4, 1 + ECHO_MAX / 4, 0, 1, 1, "ECHO"},
    {2, enc_u32, dec_u32, 1, 1, 0, 1, 2, "HOSTILE"},
};
const rpc_version test_version1 = {1, 3, test_procs, nullptr};
// Indexed by version number, so slot 0 stays null and the program below states 2 slots for its one
// version.
const rpc_version* const test_versions[2] = {nullptr, &test_version1};
// Declared ahead because test_stats and test_program point at each other; without extern a const
// object would need its initialiser here.
extern const rpc_program test_program;
rpc_program_stats test_stats = {&test_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const rpc_program test_program = {"rpctest", TEST_PROGRAM, 2, test_versions, &test_stats, nullptr};

// Short time-outs: the hostile answers end within seconds (over TCP long
// enough for a reconnect, which waits 3 s).
const rpc_retrans_policy quick_udp = {300, 1200, 300, 3, 0};
const rpc_retrans_policy quick_tcp = {2000, 8000, 2000, 4, 0};
// Over the lossy link: a hard client that starts the estimator at half a
// second, so that each loss costs a few hundred milliseconds.
const rpc_retrans_policy lossy = {500, 4000, 500, 6, 0};

// Failure comes back as an ERR_PTR, never as null from the address check, so callers test with
// IS_ERR.
rpc_clnt* make_client(int xprt, unsigned flags, const rpc_retrans_policy* to) {
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<u16>(port));
    if (!in4_pton(server, -1, reinterpret_cast<u8*>(&sin.sin_addr.s_addr), '\0', nullptr))
        return static_cast<rpc_clnt*>(ERR_PTR(-EINVAL));
    rpc_create_params args = {};
    args.net_ns = &init_net;
    args.protocol = xprt;
    args.address = reinterpret_cast<sockaddr*>(&sin);
    args.address_len = sizeof(sin);
    // May be null, which leaves the choice of time-outs to the RPC layer.
    args.retrans = to;
    args.program = &test_program;
    args.version = 1;
    args.auth_flavor = RPC_AUTH_UNIX;
    args.create_flags = flags | CREATE_NONPRIV_PORT;
    return rpc_create(&args);
}

// Returns 0, the call's own error, or -EBADMSG when the call succeeded but the data differ. The
// buffer in must hold ECHO_MAX bytes whatever len is, as that is the cap given to the decoder.
int echo(rpc_clnt* clnt, u8* out, u8* in, u32 len) {
    // The pattern depends on the length, so data left from an echo of another size is noticed:
    // length 3 gives 3, 16, 29 and length 4 gives 4, 17, 30, 43.
    for (u32 i = 0; i < len; i++) out[i] = static_cast<u8>(i * 13 + len);
    echo_args a = {out, len};
    echo_res r = {in, ECHO_MAX, 0};
    rpc_message msg = {&test_procs[1], &a, &r, nullptr};
    int err = rpc_call_sync(clnt, &msg, 0);
    if (err) return err;
    if (r.len != len || memcmp(in, out, len)) return -EBADMSG;
    return 0;
}

int hostile(rpc_clnt* clnt, u32 mode, u32* result) {
    rpc_message msg = {&test_procs[2], &mode, result, nullptr};
    return rpc_call_sync(clnt, &msg, 0);
}

int null_call(rpc_clnt* clnt) {
    rpc_message msg = {&test_procs[0], nullptr, nullptr, nullptr};
    return rpc_call_sync(clnt, &msg, 0);
}

int xprt_ident() { return xproto && !strcmp(xproto, "tcp") ? XPRT_TRANSPORT_TCP : XPRT_TRANSPORT_UDP; }

// Null calls and echoes of many sizes; over TCP long echoes come back in
// fragments of varied size.
void run_basic(rpc_clnt* clnt, u8* out, u8* in) {
    int errors = 0;
    for (int i = 0; i < count; i++)
        if (null_call(clnt)) errors++;
    check(errors == 0, "null calls", count);
    // Sizes around a word boundary test the padding; those above 1024 take several pieces in
    // enc_echo and dec_echo.
    static const u32 sizes[] = {0, 1, 3, 4, 5, 100, 1000, 1500, 4000, 4097, 8000, 20000, 32000};
    // Over UDP the two longest sizes are left out, so 11 of the 13 run.
    const u32 limit = xprt_ident() == XPRT_TRANSPORT_TCP ? ECHO_MAX : 8000;
    for (u32 len : sizes) {
        if (len > limit) continue;
        const int err = echo(clnt, out, in, len);
        char what[32];
        snprintf(what, sizeof(what), "echo %u", len);
        check(err == 0, what, err);
    }
}

// The peer's hostile answers (rpc-peer.py MODES) and what each call must
// end with.
struct hostile_case {
    u32 mode;
    // Compared exactly: another error than this one fails the case too.
    int want;
    const char* what;
};
const hostile_case hostile_cases[] = {
    {1, 0, "cut header (8 bytes) twice, then the reply"},
    {2, 0, "wrong XID first"},
    {3, -EIO, "bad verifier flavour"},
    {4, 0, "message type call twice, then the reply"},
    {5, -EACCES, "garbage arguments"},
    {6, -EPROTONOSUPPORT, "RPC version mismatch"},
    {7, -EACCES, "rejected credential"},
    {8, -EOPNOTSUPP, "procedure unavailable"},
    {9, -EIO, "giant verifier"},
    {10, 0, "flood of junk, then the reply"},
    {11, 0, "absurd record marker, then after reconnect the reply"},
    {12, 0, "record marker below 8, then after reconnect the reply"},
    {13, 0, "reply in fragments of 8 bytes"},
    {14, -EACCES, "reply cut mid-header"},
};

void run_hostile(rpc_clnt* clnt) {
    const bool tcp = xprt_ident() == XPRT_TRANSPORT_TCP;
    for (const hostile_case& c : hostile_cases) {
        // Modes 11 to 13 play with record markers and fragments, which exist only on a stream;
        // mode 14 runs on both transports.
        if (!tcp && c.mode >= 11 && c.mode <= 13) continue;
        // 0 is no mode, so a reply that never filled the result cannot pass for a good one.
        u32 result = 0;
        const unsigned long start = jiffies;
        int err = hostile(clnt, c.mode, &result);
        // A successful call must also bring its own mode number back. No case wants -EBADMSG, so a
        // stray answer always fails the check.
        if (err == 0 && result != c.mode) err = -EBADMSG;
        char what[96];
        // The unsigned difference stays right when jiffies wraps. The time is only reported, not
        // judged.
        snprintf(what, sizeof(what), "hostile %u %s in %lu ms", c.mode, c.what, (jiffies - start) * 1000 / HZ);
        check(err == c.want, what, err);
    }
    // The client still works afterwards.
    check(null_call(clnt) == 0, "null call after the hostile answers", 0);
}

// Calls while the link drops datagrams: every one completes through
// retransmissions paced by the round-trip estimator.
void run_loss(rpc_clnt* clnt, u8* out, u8* in) {
    int errors = 0;
    for (int i = 0; i < count; i++) {
        if (null_call(clnt)) errors++;
        if (echo(clnt, out, in, 200)) errors++;
    }
    check(errors == 0, "calls over the lossy link", count * 2);
    // Shows that the link really dropped something; on a loss-free link the check above would pass
    // without testing retransmission.
    check(test_stats.retransmits > 0, "retransmissions", test_stats.retransmits);
    // Timer classes count from 1 in rpc_calc_rto, while the arrays start at 0, so both name the
    // same class.
    printk(KERN_INFO "rpctest: rtt class 1 srtt %d sdev %d rto %lu cwnd %u\n", clnt->rtt->smoothed_rtt[0],
           clnt->rtt->smoothed_dev[0], rpc_calc_rto(clnt->rtt, 1), clnt->transport->cong_window);
}

// Calls across restarts of the host's program: a hard client retries
// until the peer is back and reconnects.
void run_restart(rpc_clnt* clnt, u8* out, u8* in) {
    int errors = 0;
    // Taken first because making the client may already have connected; only the growth from here
    // counts as reconnecting.
    const u32 before = clnt->transport->connect_generation;
    for (int i = 0; i < count; i++) {
        if (echo(clnt, out, in, 64)) errors++;
        // Spreads the echoes out so that restarts fall among them: 20 turns last at least 4
        // seconds, and the peer must restart twice within the run.
        msleep(200);
    }
    check(errors == 0, "echoes across restarts", count);
    check(clnt->transport->connect_generation - before >= 2, "reconnected",
          static_cast<long>(clnt->transport->connect_generation - before));
}

void run_bench(rpc_clnt* clnt) {
    const unsigned long start = jiffies;
    int errors = 0;
    for (int i = 0; i < count; i++)
        if (null_call(clnt)) errors++;
    // Read before check prints, so console output is not timed.
    const unsigned long ticks = jiffies - start;
    check(errors == 0, "bench null calls", count);
    // Multiplying before dividing keeps the fraction: with HZ at 100, 1000 calls in 250 ticks give
    // 2500 ms and 400 calls per second. A run shorter than one tick reports 0 instead of dividing
    // by zero.
    printk(KERN_INFO "rpctest: bench %d null calls in %lu ms, %lu calls per virtual second\n", count,
           ticks * 1000 / HZ, ticks ? static_cast<unsigned long>(count) * HZ / ticks : 0);
}

// A second program for registrations: versions 1 and 2 of the same table.
constexpr u32 REG_PROGRAM = 0x20000778;
const rpc_version reg_version2 = {2, 3, test_procs, nullptr};
const rpc_version* const reg_versions[3] = {nullptr, &test_version1, &reg_version2};
rpc_program_stats reg_stats;
const rpc_program reg_program = {"rpctest-reg", REG_PROGRAM, 3, reg_versions, &reg_stats, nullptr};

// The port the host's rpcbind gives for REG_PROGRAM: a client with port 0
// runs the look-up and stops before connecting. 0 when not registered.
int lookup_port(int xprt, u32 version, long* port_out) {
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    // Returns before the look-up leave port_out as it was, so callers must judge err along with
    // the port.
    if (!in4_pton(server, -1, reinterpret_cast<u8*>(&sin.sin_addr.s_addr), '\0', nullptr)) return -EINVAL;
    rpc_create_params args = {};
    args.net_ns = &init_net;
    args.protocol = xprt;
    args.address = reinterpret_cast<sockaddr*>(&sin);
    args.address_len = sizeof(sin);
    args.program = &reg_program;
    args.version = version;
    args.auth_flavor = RPC_AUTH_NULL;
    // Without a ping, the call below is the first one and its error reaches the caller.
    args.create_flags = CREATE_NO_PING | CREATE_NONPRIV_PORT;
    rpc_clnt* clnt = rpc_create(&args);
    if (IS_ERR(clnt)) return static_cast<int>(PTR_ERR(clnt));
    rpc_message msg = {&test_procs[0], nullptr, nullptr, nullptr};
    // -ENOTCONN is the good outcome here: the port was found and the call stopped short of
    // connecting. An unregistered program gives -EOPNOTSUPP.
    const int err = rpc_call_sync(clnt, &msg, TF_NO_CONNECT);
    long port = 0;
    // Reads the leading digits of the text form; an empty text leaves 0. This must come before the
    // shutdown, which ends the use of clnt.
    for (const char* c = rpc_peeraddr2str(clnt, DS_PORT); *c >= '0' && *c <= '9'; c++) port = port * 10 + (*c - '0');
    *port_out = port;
    rpc_shutdown_client(clnt);
    return err;
}

// Registration through the local rpcbind clients, here over TCP to
// 127.0.0.1 port 111 (the box's socat passes it on to the host's rpcbind),
// checked by looking the ports up again as a client would.
void run_register_tcp() {
    int err = rpcb_create_local(&init_net);
    check(err == 0, "local rpcbind clients made (TCP to 127.0.0.1)", err);
    // Nothing was taken, so there is nothing to put back.
    if (err) return;
    // From here on a failed check does not return, so the UNSET calls and the final put are
    // reached even after a failed SET.
    err = rpcb_register(&init_net, REG_PROGRAM, 1, IPPROTO_UDP, 4000);
    check(err == 0, "version 2 SET of udp port 4000", err);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    // In the universal address form the port is two decimal bytes: 4001 = 15 * 256 + 161, hence
    // the ending in the check's text.
    sin.sin_port = htons(4001);
    in4_pton("192.0.2.2", -1, reinterpret_cast<u8*>(&sin.sin_addr.s_addr), '\0', nullptr);
    err = rpcb_v4_register(&init_net, REG_PROGRAM, 2, reinterpret_cast<sockaddr*>(&sin), "tcp");
    check(err == 0, "version 4 SET of tcp 192.0.2.2.15.161", err);
    long port = 0;
    err = lookup_port(XPRT_TRANSPORT_UDP, 1, &port);
    check(err == -ENOTCONN && port == 4000, "GETPORT finds udp version 1 at 4000", port);
    err = lookup_port(XPRT_TRANSPORT_TCP, 2, &port);
    check(err == -ENOTCONN && port == 4001, "GETPORT finds tcp version 2 at 4001", port);
    // Port 0 asks for removal instead of a new registration.
    err = rpcb_register(&init_net, REG_PROGRAM, 1, IPPROTO_UDP, 0);
    check(err == 0, "version 2 UNSET", err);
    err = rpcb_v4_register(&init_net, REG_PROGRAM, 2, nullptr, "tcp");
    check(err == 0, "version 4 UNSET of every address", err);
    err = lookup_port(XPRT_TRANSPORT_UDP, 1, &port);
    check(err == -EOPNOTSUPP && port == 0, "unregistered: the null call is refused", err);
    rpcb_put_local(&init_net);
}

// Registration with a local rpcbind that is not there fails at once.
void run_register() {
    const unsigned long start = jiffies;
    int err = rpcb_create_local(&init_net);
    // Either step may be the one that fails; err keeps the result of the last one tried, and the
    // put pairs with a successful create only.
    if (!err) {
        err = rpcb_register(&init_net, TEST_PROGRAM, 1, IPPROTO_UDP, 4000);
        rpcb_put_local(&init_net);
    }
    check(err < 0, "register without a local rpcbind fails", err);
    check(jiffies - start < 30 * HZ, "and does not hang", static_cast<long>((jiffies - start) / HZ));
}

int __init rpctest_init() {
    failed = 0;
    const char* s = scenario ? scenario : "basic";
    // Handled first, as these scenarios need neither the buffers nor a client of test_program.
    if (!strcmp(s, "register") || !strcmp(s, "register-tcp")) {
        if (!strcmp(s, "register"))
            run_register();
        else
            run_register_tcp();
        printk(KERN_INFO "rpctest: %d failed\n", failed);
        // The load succeeds even with failed checks; the verdict is in the log line.
        return 0;
    }
    u8* out = static_cast<u8*>(kmalloc(ECHO_MAX, GFP_KERNEL));
    u8* in = static_cast<u8*>(kmalloc(ECHO_MAX, GFP_KERNEL));
    if (!out || !in || !server) {
        // kfree accepts null, so one path serves a failure of either allocation and a missing
        // server.
        kfree(out);
        kfree(in);
        return -EINVAL;
    }
    const bool lossy_run = !strcmp(s, "loss");
    // A hard client keeps retrying instead of giving up. The hostile scenario must stay soft, or
    // its calls might not end with the errors it expects.
    const bool hard = !strcmp(s, "restart") || lossy_run;
    const rpc_retrans_policy* to = nullptr;
    if (!strcmp(s, "hostile")) to = xprt_ident() == XPRT_TRANSPORT_TCP ? &quick_tcp : &quick_udp;
    if (lossy_run) to = &lossy;
    rpc_clnt* clnt = make_client(xprt_ident(), (hard ? CREATE_HARD : 0) | (port ? 0 : CREATE_AUTOBIND), to);
    check(!IS_ERR(clnt), "client made", IS_ERR(clnt) ? PTR_ERR(clnt) : 0);
    if (!IS_ERR(clnt)) {
        // Remembered for rpctest_exit, which may remove the entry only if it was made.
        registered = rpc_proc_register(&init_net, &test_stats) != nullptr;
        // Holds at this point only because making the client already needed the port.
        if (!port) check(xprt_bound(clnt->transport), "port found through rpcbind", 0);
        if (!strcmp(s, "basic")) run_basic(clnt, out, in);
        if (!strcmp(s, "hostile")) run_hostile(clnt);
        if (!strcmp(s, "loss")) run_loss(clnt, out, in);
        if (!strcmp(s, "restart")) run_restart(clnt, out, in);
        if (!strcmp(s, "bench")) run_bench(clnt);
        // Reads the client's transport, so it comes before the shutdown.
        printk(KERN_INFO "rpctest: %s port %s\n", clnt->transport->server_name,
               rpc_peeraddr2str(clnt, DS_PORT));
        rpc_shutdown_client(clnt);
    }
    kfree(out);
    kfree(in);
    printk(KERN_INFO "rpctest: %d failed\n", failed);
    return 0;
}

void rpctest_exit() {
    // The name must match the one in test_program. The entry refers to test_stats inside this
    // module, so it has to go before the module does.
    if (registered) rpc_proc_unregister(&init_net, "rpctest");
}

}  // namespace

module_param(server, charp, 0444);
// Loaded as proto=, though the variable is xproto. Mode 0444 makes the parameters readable but not
// writable after the load.
module_param_named(proto, xproto, charp, 0444);
module_param(scenario, charp, 0444);
module_param(port, int, 0444);
module_param(count, int, 0444);
MODULE_LICENSE("GPL");

module_init(rpctest_init);
module_exit(rpctest_exit);
