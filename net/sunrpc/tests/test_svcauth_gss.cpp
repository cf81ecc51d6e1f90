// The RPCSEC_GSS server on a call whose protected arguments it has
// unwrapped and that must then wait for a cache answer: the deferred copy
// is the whole call, and its replay (not checked or unwrapped again)
// reaches the same arguments. A test mechanism stands in for Kerberos:
// its checksum is a fixed word and its privacy token the plain text.
#include <net/net_namespace.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/gss_api.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>

namespace {

constexpr u8 MIC[4] = {'M', 'I', 'C', '!'};
constinit int mech_data;

int t_import(const void*, size_t, gss_sec_context* ctx, u32*, gfp_t) {
    ctx->mech_data = &mech_data;
    return 0;
}
u32 t_get_mic(gss_sec_context*, xdr_buf*, xdr_netobj* mic) {
    memcpy(mic->data, MIC, sizeof MIC);
    mic->len = sizeof MIC;
    return GSS_S_COMPLETE;
}
u32 t_verify_mic(gss_sec_context*, xdr_buf*, xdr_netobj* mic) {
    return mic->len == sizeof MIC && !memcmp(mic->data, MIC, sizeof MIC) ? GSS_S_COMPLETE : GSS_S_BAD_SIG;
}
u32 t_wrap(gss_sec_context*, int, xdr_buf*, page**) { return GSS_S_COMPLETE; }
u32 t_unwrap(gss_sec_context*, int, xdr_buf*) { return GSS_S_COMPLETE; }
void t_delete(void*) {}

const gss_mech_ops t_ops = {t_import, t_get_mic, t_verify_mic, t_wrap, t_unwrap, t_delete};
gss_pseudoflavor_desc t_flavors[] = {
    {390921, 0, RPC_GSS_SVC_NONE, "ktd-n", nullptr},
    {390922, 0, RPC_GSS_SVC_INTEGRITY, "ktd-i", nullptr},
    {390923, 0, RPC_GSS_SVC_PRIVACY, "ktd-p", nullptr},
};
gss_mech t_mech = {{}, nullptr, {3, {0x2b, 0x06, 0x7e}}, "ktdefer", &t_ops, 3, t_flavors, nullptr};

constexpr u32 XID = 0x1234abcd;
constexpr u32 ARG = 0xa5a5a5a5;

// A data call of procedure 1 with sequence number 1 on context 01 02; the
// body is [length][seq][ARG], followed for integrity by its checksum.
u32 build_call(xdr_word* w, u32 service) {
    u32 n = 0;
    auto put = [&](u32 v) { w[n++] = cpu_to_be32(v); };
    const u32 head[] = {XID, 0, 2, 0x20000124, 2, 1, RPC_AUTH_GSS, 24, 1, 0, 1, service, 2};
    for (u32 v : head) put(v);
    w[n++] = cpu_to_be32(0x01020000);  // the handle, padded
    put(RPC_AUTH_GSS);
    put(4);
    memcpy(&w[n++], MIC, 4);
    put(8);
    put(1);
    put(ARG);
    if (service == RPC_GSS_SVC_INTEGRITY) {
        put(4);
        memcpy(&w[n++], MIC, 4);
    }
    return n * 4;
}

// Reads the call as the dispatcher does up to the credential; true when
// the flavour accepts it and the arguments start at ARG.
bool accept_call(svc_rqst* rqstp, void* msg, u32 len) {
    rqstp->arg.head_seg = {msg, len};
    rqstp->arg.page_bytes = 0;
    rqstp->arg.tail_seg = {};
    rqstp->arg.msg_len = len;
    rqstp->proc_number = 1;
    // The reply so far: XID, REPLY and a status the release leaves alone.
    auto* res = static_cast<xdr_word*>(rqstp->res.head_seg.iov_base);
    res[0] = cpu_to_be32(XID);
    res[1] = cpu_to_be32(1);
    res[2] = cpu_to_be32(1);
    rqstp->res.head_seg.iov_len = 12;
    kvec* argv = &rqstp->arg.head_seg;
    for (int i = 0; i < 6; i++) svc_getnl(argv);
    xdr_word stat;
    if (svc_authenticate(rqstp, &stat) != VERDICT_OK) return false;
    return argv->iov_len >= 4 && *static_cast<xdr_word*>(argv->iov_base) == cpu_to_be32(ARG);
}

}  // namespace

KTEST_SUITE(gss_deferred_call_replays_whole) {
    KT_ASSERT(t, gss_mech_register(&t_mech) == 0);
    cache_detail* cd = sunrpc_net_of(&init_net)->rsc_cache;
    KT_ASSERT(t, cd);
    char line[96];
    int n = snprintf(line, sizeof line, "\\x0102 %d 1000 100 0 ktdefer \\x00\n",
                     cache_boot_time() + seconds_since_boot() + 600);
    KT_ASSERT(t, cd->parse(cd, line, n) == 0);

    // The flavour asks its transport only for the namespace; a deferral
    // takes a reference on it.
    auto* x = static_cast<svc_xprt*>(kzalloc(sizeof(svc_xprt), GFP_KERNEL));
    auto* rqstp = static_cast<svc_rqst*>(kzalloc(sizeof(svc_rqst), GFP_KERNEL));
    page* call_page = alloc_page(GFP_KERNEL);
    page* reply_page = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, x && rqstp && call_page && reply_page);
    kref_init(&x->refs);
    x->ns = &init_net;
    rqstp->transport = x;
    rqstp->res.head_seg.iov_base = page_address(reply_page);

    static constexpr u32 services[] = {RPC_GSS_SVC_INTEGRITY, RPC_GSS_SVC_PRIVACY};
    for (u32 service : services) {
        auto* w = static_cast<xdr_word*>(page_address(call_page));
        const u32 len = build_call(w, service);
        KT_EXPECT(t, accept_call(rqstp, w, len));
        // The arguments are unwrapped; a cache now asks the call to wait.
        set_bit(REQ_MAY_DEFER, &rqstp->req_flags);
        deferred_wait* dw = svc_defer(&rqstp->cache_handle.w);
        KT_ASSERT(t, dw);
        auto* dr = container_of(dw, svc_deferred_req, handle);
        KT_EXPECT_EQ(t, dr->args[0], cpu_to_be32(XID));
        // Integrity: the checksum is gone from the end; privacy keeps it all.
        KT_EXPECT_EQ(t, dr->arg_words * 4, service == RPC_GSS_SVC_INTEGRITY ? len - 8 : len);
        ignore_result(svc_authorise(rqstp));

        // The replay: same sequence number, not refused as seen before.
        rqstp->deferred = dr;
        KT_EXPECT(t, accept_call(rqstp, dr->args, dr->arg_words * 4));
        ignore_result(svc_authorise(rqstp));
        rqstp->deferred = nullptr;
        svc_xprt_put(dr->transport);
        kfree(dr);
        cache_purge(cd);
        n = snprintf(line, sizeof line, "\\x0102 %d 1000 100 0 ktdefer \\x00\n",
                     cache_boot_time() + seconds_since_boot() + 600);
        KT_ASSERT(t, cd->parse(cd, line, n) == 0);  // a fresh window for the next service
    }
    cache_purge(cd);
    kfree(rqstp->auth_data);
    kfree(rqstp);
    __free_page(call_page);
    __free_page(reply_page);
    KT_EXPECT_EQ(t, atomic_read(&x->refs.refcount), 1);
    kfree(x);
    gss_mech_unregister(&t_mech);
}
