// RPCSEC_GSS with a mechanism of the suite's own that changes nothing: the
// pages a privacy call takes, and gives back when it is encoded again, how
// much of a reply verifier the mechanism is shown, and the context daemon's
// side of a client's pipes (the suite plays the daemon).
#include <asm/bitops.h>
#include <net/net_namespace.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/xprt.h>

#include "net/ipv4/tests/ipv4_fixture.h"
#include "net/sunrpc/auth_gss/auth_gss.h"
#include "net/sunrpc/tests/udp_client.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr u32 KT_PRIVACY = 390911;

int mics_checked;

int kt_import(const void*, size_t, gss_sec_context*, u32*, gfp_t) { return 0; }
u32 kt_get_mic(gss_sec_context*, xdr_buf*, xdr_netobj* mic) {
    mic->len = 0;
    return GSS_S_COMPLETE;
}
u32 kt_verify_mic(gss_sec_context*, xdr_buf*, xdr_netobj*) {
    mics_checked++;
    return GSS_S_COMPLETE;
}
u32 kt_wrap(gss_sec_context*, int, xdr_buf*, page**) { return GSS_S_COMPLETE; }
u32 kt_unwrap(gss_sec_context*, int, xdr_buf*) { return GSS_S_COMPLETE; }
void kt_delete(void*) {}

const gss_mech_ops kt_ops = {kt_import, kt_get_mic, kt_verify_mic, kt_wrap, kt_unwrap, kt_delete};
gss_pseudoflavor_desc kt_flavors[] = {{KT_PRIVACY, 0, RPC_GSS_SVC_PRIVACY, "ktwrap-p", nullptr}};
gss_mech kt_mech = {{}, nullptr, {3, {0x2b, 0x06, 0x7e}}, "ktwrapmech", &kt_ops, 1, kt_flavors, nullptr};

constinit const rpc_version kt_v1 = {1, 0, nullptr, nullptr};
constinit const rpc_version* const kt_versions[] = {nullptr, &kt_v1};
constinit rpc_program_stats kt_stats;
constinit rpc_program kt_prog = {"ktwrap", 400201, 2, kt_versions, &kt_stats, nullptr};

// The second program keeps its clients' pipes under "nfs" in rpc_pipefs.
constinit rpc_program kt_dir_prog = {"ktwrapdir", 400202, 2, kt_versions, &kt_stats, "nfs"};

// A client under the suite's privacy flavour; a context daemon is made to
// look present while it is created.
rpc_clnt* gss_client(const rpc_program* prog = &kt_prog) {
    rpc_pipe* probe = sunrpc_net_of(&init_net)->gssd_probe_pipe;
    probe->readers++;
    rpc_clnt* clnt = kt_udp_client(prog, nullptr, KT_PRIVACY);
    probe->readers--;
    return clnt;
}

// A credential with an established context of the suite's mechanism.
rpc_cred* cred_with_context(rpc_auth* auth) {
    auth_identity id = {};
    id.uid = 4321;
    rpc_cred* cred = auth->ops->lookup_cred(auth, &id, LOOKUP_NEW);
    if (IS_ERR(cred)) return nullptr;
    gss_client_ctx* ctx = gss_alloc_ctx();
    if (!ctx) return cred;
    ctx->expiry = jiffies + 3600 * HZ;
    ignore_result(gss_import_sec_context(nullptr, 0, &kt_mech, &ctx->mech_ctx, nullptr, GFP_KERNEL));
    gss_cred_set_ctx(cred, ctx);
    gss_put_ctx(ctx);
    return cred;
}

page* data_pages[2];

// Arguments of 5000 bytes in pages, or an empty page section and one word
// after it (which lands in the tail).
void enc_in_pages(rpc_rqst*, xdr_stream* xdr, const void*) { xdr_write_pages(xdr, data_pages, 0, 5000); }
void enc_in_tail(rpc_rqst*, xdr_stream* xdr, const void*) {
    xdr_write_pages(xdr, nullptr, 0, 0);
    xdr_stream_put_u32(xdr, 7);
}

// Lays the send buffer out as the call path does before each encoding:
// eight header words in a 512-byte head.
xdr_word* fresh_send_buf(rpc_rqst* req, xdr_word* head) {
    memset(&req->send_buf, 0, sizeof(req->send_buf));
    req->send_buf.head_seg = {head, 32};
    req->send_buf.capacity = 512;
    req->send_buf.msg_len = 32;
    return head + 8;
}

}  // namespace

KTEST_SUITE(gss_privacy_pages_and_verifier) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    KT_ASSERT(t, gss_mech_register(&kt_mech) == 0);
    data_pages[0] = alloc_page(GFP_KERNEL);
    data_pages[1] = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, data_pages[0] && data_pages[1]);
    rpc_clnt* clnt = gss_client();
    KT_ASSERT(t, !IS_ERR(clnt));
    rpc_cred* cred = cred_with_context(clnt->auth);
    KT_ASSERT(t, cred && test_bit(CRED_UPTODATE, &cred->cred_flags));

    static xdr_word head[128];
    rpc_rqst req = {};
    req.bound_cred = cred;
    req.gss_seqno = 1;
    rpc_task task = {};
    task.client = clnt;
    task.rqst = &req;

    // Data over two pages: three fresh pages, the last one for the tail.
    KT_EXPECT_EQ(t, rpcauth_wrap_req(&task, enc_in_pages, &req, fresh_send_buf(&req, head), nullptr), 0);
    KT_EXPECT_EQ(t, req.enc_page_count, 3);
    KT_EXPECT(t, req.send_buf.page_list == req.enc_pages && req.release_send_buf);
    // Encoded again (as for a retransmission): the first encoding's pages
    // are given back.
    page* first = req.enc_pages ? req.enc_pages[0] : nullptr;
    KT_ASSERT(t, first);
    get_page(first);
    KT_EXPECT_EQ(t, rpcauth_wrap_req(&task, enc_in_pages, &req, fresh_send_buf(&req, head), nullptr), 0);
    KT_EXPECT_EQ(t, page_count(first), 1);
    KT_EXPECT_EQ(t, req.enc_page_count, 3);
    put_page(first);

    // A tail and no page data: one fresh page, and the tail is in it.
    KT_EXPECT_EQ(t, rpcauth_wrap_req(&task, enc_in_tail, &req, fresh_send_buf(&req, head), nullptr), 0);
    KT_EXPECT_EQ(t, req.enc_page_count, 1);
    KT_EXPECT(t, req.enc_pages && req.send_buf.tail_seg.iov_base == page_address(req.enc_pages[0]));
    KT_EXPECT_EQ(t, req.send_buf.tail_seg.iov_len, 4u);
    if (req.release_send_buf) req.release_send_buf(&req);
    KT_EXPECT(t, req.enc_pages == nullptr && req.enc_page_count == 0);

    // A reply verifier claiming more bytes than arrived is refused before
    // the mechanism reads it; one that fits is checked.
    static xdr_word reply[8];
    reply[0] = cpu_to_be32(RPC_AUTH_GSS);
    reply[1] = cpu_to_be32(400);
    req.recv_buf.head_seg = {reply, sizeof reply};
    req.recv_buf.msg_len = sizeof reply;
    mics_checked = 0;
    KT_EXPECT_EQ(t, PTR_ERR(cred->ops->validate(&task, reply)), -EIO);
    KT_EXPECT_EQ(t, mics_checked, 0);
    reply[1] = cpu_to_be32(8);
    KT_EXPECT(t, cred->ops->validate(&task, reply) == reply + 4);
    KT_EXPECT_EQ(t, mics_checked, 1);
    reply[1] = cpu_to_be32(28);  // 4 bytes more than the reply holds
    KT_EXPECT_EQ(t, PTR_ERR(cred->ops->validate(&task, reply)), -EIO);

    // Not up to date: the credential goes without a call to the server.
    clear_bit(CRED_UPTODATE, &cred->cred_flags);
    put_rpccred(cred);
    rpc_shutdown_client(clnt);
    gss_mech_unregister(&kt_mech);
    __free_page(data_pages[0]);
    __free_page(data_pages[1]);
}

namespace {

// A sleeping look-up of uid 4322, as an open of a file would make it.
struct lookup {
    rpc_auth* auth;
    rpc_cred* cred;
    int result;
    bool done;
};

int lookup_thread(void* data) {
    auto* l = static_cast<lookup*>(data);
    auth_identity id = {};
    id.uid = 4322;
    rpc_cred* c = l->auth->ops->lookup_cred(l->auth, &id, 0);
    l->result = IS_ERR(c) ? static_cast<int>(PTR_ERR(c)) : 0;
    if (!IS_ERR(c)) l->cred = c;
    write_once(l->done, true);
    return 0;
}

long fd_write(long fd, const void* p, size_t n) { return sys_write(static_cast<unsigned>(fd), static_cast<const char*>(p), n); }

}  // namespace

KTEST_SUITE(gss_daemon_pipes) {
    ipv4_fixture::loopback_up lo;
    KT_ASSERT(t, lo.err == 0);
    KT_ASSERT(t, gss_mech_register(&kt_mech) == 0);
    sysfs_files fs("/ktgsspipe", "rpc_pipefs");
    KT_ASSERT(t, fs.mounted());
    sunrpc_net* sn = sunrpc_net_of(&init_net);
    KT_ASSERT(t, sn->gss_pipe_version == -1);
    rpc_clnt* clnt = gss_client(&kt_dir_prog);
    KT_ASSERT(t, !IS_ERR(clnt));
    char v1_path[64], v0_path[64];
    snprintf(v1_path, sizeof v1_path, "/ktgsspipe/nfs/clnt%x/gssd", kt_client_dir_number(clnt));
    snprintf(v0_path, sizeof v0_path, "/ktgsspipe/nfs/clnt%x/ktwrapmech", kt_client_dir_number(clnt));
    sn->gssd_probe_pipe->readers++;  // the daemon runs

    // The first pipe opened chooses text upcalls; the binary pipe is busy
    // until nothing uses the text version.
    long v1 = sys_openat(AT_FDCWD, v1_path, O_RDWR, 0);
    KT_ASSERT(t, v1 >= 0);
    KT_EXPECT_EQ(t, sn->gss_pipe_version, 1);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, v0_path, O_RDWR, 0), -EBUSY);

    // Downcalls refused: too long, cut before the uid, no user, nobody
    // waiting for that uid.
    static u8 big[1025];
    KT_EXPECT_EQ(t, fd_write(v1, big, sizeof big), -EFBIG);
    KT_EXPECT_EQ(t, fd_write(v1, big, 3), -EFAULT);
    const u32 nobody = 0xffffffffu, stranger = 9999;
    KT_EXPECT_EQ(t, fd_write(v1, &nobody, 4), -EINVAL);
    KT_EXPECT_EQ(t, fd_write(v1, &stranger, 4), -ENOENT);

    // A look-up asks with one text line and takes the context answered:
    // lifetime 0 is an hour.
    static lookup l;
    l = {clnt->auth, nullptr, 0, false};
    task_struct* th = kthread_run(lookup_thread, &l, "ktgsslookup");
    KT_ASSERT(t, !IS_ERR(th));
    char line[128] = {};
    long n = 0;
    for (int i = 0; i < 300 && n == 0; i++) {
        n = sys_read(static_cast<unsigned>(v1), line, sizeof line - 1);
        if (n == 0) msleep(10);
    }
    KT_EXPECT_EQ(t, n, 26);
    KT_EXPECT_STREQ(t, line, "mech=ktwrapmech uid=4322 \n");
    struct {
        u32 uid, lifetime, window, handle_len;
        char handle[4];
        u32 context_len;
    } answer = {4322, 0, 128, 4, {'a', 'b', 'c', 'd'}, 0};
    const unsigned long answered = jiffies;
    KT_EXPECT_EQ(t, fd_write(v1, &answer, sizeof answer), static_cast<long>(sizeof answer));
    for (int i = 0; i < 300 && !read_once(l.done); i++) msleep(10);
    KT_ASSERT(t, read_once(l.done));
    KT_EXPECT_EQ(t, l.result, 0);
    if (l.cred) {
        gss_client_ctx* ctx = gss_cred_get_ctx(l.cred);
        KT_EXPECT(t, ctx && ctx->wire_handle.len == 4 && !memcmp(ctx->wire_handle.data, "abcd", 4));
        if (ctx) {
            const long left = static_cast<long>(ctx->expiry - answered);
            KT_EXPECT(t, left >= 3600 * HZ - HZ && left <= 3600 * HZ);
            gss_put_ctx(ctx);
        }
        clear_bit(CRED_UPTODATE, &l.cred->cred_flags);  // goes without a call to the server
        put_rpccred(l.cred);
    }

    // Once the text pipe is closed and its messages are gone, the binary
    // one may be chosen.
    ignore_result(sys_close(static_cast<unsigned>(v1)));
    KT_EXPECT_EQ(t, sn->gss_pipe_version, -1);
    long v0 = sys_openat(AT_FDCWD, v0_path, O_RDWR, 0);
    KT_EXPECT(t, v0 >= 0);
    if (v0 >= 0) ignore_result(sys_close(static_cast<unsigned>(v0)));
    KT_EXPECT_EQ(t, sn->gss_pipe_version, -1);

    sn->gssd_probe_pipe->readers--;
    rpc_shutdown_client(clnt);
    gss_mech_unregister(&kt_mech);
}
