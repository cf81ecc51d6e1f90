// The gss-proxy client: one ACCEPT_SEC_CONTEXT call over the local socket
// of the gss-proxy service for each context a server establishes through
// it, with the XDR of its arguments and result.
#include <uapi/ulvek/un.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/netns.h>
#include "gss_rpc_upcall.h"

namespace {

constexpr u32 GSSP_PROGRAM = 400112;
constexpr u32 GSSX_ACCEPT_SEC_CONTEXT = 9;
constexpr u32 EXPORTED_CTX_MAX = 128;
constexpr u32 MECH_MAX = GSS_OID_MAX_LEN;
constexpr u32 NAME_MAX_LEN = 256;
constexpr u32 TOKEN_MAX = 1024;
constexpr char CREDS_OPTION[] = "ulvek_creds_v1";  // with its zero byte: 15
// The reply's first bytes stay in the call's buffer; a credential with
// many groups runs on into pages the transport fills as data arrive:
// enough for 65536 groups of 4 bytes.
constexpr u32 GSSX_INLINE_REPLY = 2048;
constexpr u32 GSSX_MAX_REPLY_PAGES = 65536 * 4 / PAGE_SIZE;

// One call's arguments and result: the upcall data, the reply's page
// slots and the decoder's buffer for items that straddle two pages.
struct gssx_call {
    gssp_upcall_data* d;
    page** pages;
    u32 npages;
    void* scratch;
};

void put_buffer(xdr_stream* xdr, const void* data, u32 len) {
    xdr_word* p = xdr_reserve_space(xdr, 4 + XDR_QUADLEN(len) * 4);
    if (p) xdr_encode_opaque(p, data, len);
}
void put_text(xdr_stream* xdr, const char* s) { put_buffer(xdr, s, static_cast<u32>(strlen(s) + 1)); }
void put_option(xdr_stream* xdr, const char* name, const char* value) {
    put_text(xdr, name);
    put_text(xdr, value);
}
void put_empty_name(xdr_stream* xdr) {
    for (int i = 0; i < 4; i++) xdr_stream_put_u32(xdr, 0);  // display, type, exported, composite
    xdr_stream_put_u32(xdr, 0);                              // attributes
    xdr_stream_put_u32(xdr, 0);                              // extensions
}

void gssx_enc_accept_sec_context(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    const auto* call = static_cast<const gssx_call*>(obj);
    const gssp_upcall_data* d = call->d;
    put_buffer(xdr, nullptr, 0);  // locale
    put_buffer(xdr, nullptr, 0);  // server context
    xdr_stream_put_u32(xdr, 2);
    put_option(xdr, "exported_context_type", "ulvek_lucid_v1");
    put_option(xdr, "exported_creds_type", CREDS_OPTION);
    xdr_stream_put_u32(xdr, d->in_handle.len ? 1 : 0);
    if (d->in_handle.len) {
        put_buffer(xdr, nullptr, 0);                           // exported context
        put_buffer(xdr, d->in_handle.data, d->in_handle.len);  // state
        xdr_stream_put_u32(xdr, 0);                            // needs release
        put_buffer(xdr, nullptr, 0);                           // mechanism
        put_empty_name(xdr);
        put_empty_name(xdr);
        for (int i = 0; i < 4; i++) xdr_stream_put_u32(xdr, 0);  // lifetime, flags
        xdr_stream_put_u32(xdr, 0);                              // locally initiated
        xdr_stream_put_u32(xdr, 0);                              // open
        xdr_stream_put_u32(xdr, 0);                              // options
    }
    xdr_stream_put_u32(xdr, 0);  // credential handle
    xdr_stream_put_u32(xdr, d->in_token_len);
    xdr_write_pages(xdr, d->in_token_pages, d->in_token_pgbase, d->in_token_len);
    xdr_stream_put_u32(xdr, 0);  // channel bindings
    xdr_stream_put_u32(xdr, 0);  // delegated credential wanted
    xdr_stream_put_u32(xdr, 0);  // options
    xdr_inline_pages(&req->recv_buf, GSSX_INLINE_REPLY, call->pages, 0, call->npages * PAGE_SIZE);
}

// A counted buffer: skipped when max is 0 (word by word: it may run over
// any number of pages), kept in a new allocation otherwise (-ENOSPC when
// longer than max).
int gssx_dec_buffer(xdr_stream* xdr, xdr_netobj* out, u32 max) {
    u32 len;
    if (!xdr_stream_get_u32(xdr, &len)) return -ENOSPC;
    if (!out || !max) {
        for (u32 i = 0; i < XDR_QUADLEN(len); i++)
            if (!xdr_inline_decode(xdr, 4)) return -ENOSPC;
        return 0;
    }
    xdr_word* p = xdr_inline_decode(xdr, len);
    if (len && !p) return -ENOSPC;
    if (len > max) return -ENOSPC;
    out->data = static_cast<u8*>(kmemdup(p, len ? len : 1, GFP_KERNEL));
    if (!out->data) return -ENOMEM;
    out->len = len;
    return 0;
}

int skip_buffers(xdr_stream* xdr, int n) {
    for (int i = 0; i < n; i++)
        if (int err = gssx_dec_buffer(xdr, nullptr, 0)) return err;
    return 0;
}

int skip_options(xdr_stream* xdr) {
    u32 n;
    if (!xdr_stream_get_u32(xdr, &n)) return -ENOSPC;
    return n > 1024 ? -ENOSPC : skip_buffers(xdr, static_cast<int>(2 * n));
}

int skip_words(xdr_stream* xdr, u32 n) { return xdr_inline_decode(xdr, 4 * n) ? 0 : -ENOSPC; }

int get_name(xdr_stream* xdr, xdr_netobj* display) {
    int err = gssx_dec_buffer(xdr, display, display ? NAME_MAX_LEN : 0);
    if (!err) err = skip_buffers(xdr, 3);
    u32 attrs;
    if (!err && !xdr_stream_get_u32(xdr, &attrs)) err = -ENOSPC;
    for (u32 i = 0; !err && i < attrs && i < 1024; i++) {
        err = skip_buffers(xdr, 2);
        if (!err) err = skip_options(xdr);
    }
    if (!err) err = skip_options(xdr);
    return err;
}

// The credentials option: owner, group and groups in the host's order.
int get_creds(xdr_stream* xdr, svc_cred* cred) {
    u32 len;
    if (!xdr_stream_get_u32(xdr, &len) || len > (3u + 65536) * 4) return -ENOSPC;
    u32 head[3];
    auto* p = reinterpret_cast<u8*>(xdr_inline_decode(xdr, 12));
    if (!p) return -EINVAL;
    memcpy(head, p, 12);
    if ((3 + static_cast<u64>(head[2])) * 4 != len) return -EINVAL;
    group_info* gi = groups_alloc(static_cast<int>(head[2]));
    if (!gi) return -ENOMEM;
    for (u32 i = 0; i < head[2]; i++) {
        auto* g = reinterpret_cast<u8*>(xdr_inline_decode(xdr, 4));
        u32 v = 0xffffffffu;
        if (g) memcpy(&v, g, 4);
        if (v == 0xffffffffu) {
            put_group_info(gi);
            return -EINVAL;
        }
        gi->gid[i] = v;
    }
    cred->uid = head[0];
    cred->gid = head[1];
    cred->groups = gi;
    return 0;
}

int gssx_dec_accept_sec_context(rpc_rqst*, xdr_stream* xdr, void* obj) {
    auto* call = static_cast<gssx_call*>(obj);
    gssp_upcall_data* d = call->d;
    if (call->scratch) xdr_set_scratch_buffer(xdr, call->scratch, PAGE_SIZE);
    u32 w[2];
    auto get64 = [&](u32* low) {
        auto* p = xdr_inline_decode(xdr, 8);
        if (!p) return false;
        if (low) *low = be32_to_cpu(p[1]);
        return true;
    };
    if (!get64(&d->major_status)) return -ENOSPC;
    if (int err = skip_buffers(xdr, 1)) return err;  // mechanism
    if (!get64(&d->minor_status)) return -ENOSPC;
    if (int err = skip_buffers(xdr, 3)) return err;  // texts, server context
    if (int err = skip_options(xdr)) return err;
    if (!xdr_stream_get_u32(xdr, &w[0])) return -ENOSPC;
    if (w[0]) {
        if (int err = gssx_dec_buffer(xdr, &d->out_handle, EXPORTED_CTX_MAX)) return err;
        if (int err = skip_buffers(xdr, 1)) return err;  // state
        if (int err = skip_words(xdr, 1)) return err;    // needs release
        xdr_netobj mech = {};
        if (int err = gssx_dec_buffer(xdr, &mech, MECH_MAX)) return err;
        d->mech_oid.len = mech.len;
        memcpy(d->mech_oid.data, mech.data, mech.len);
        kfree(mech.data);
        if (int err = get_name(xdr, &d->client_name)) return err;
        if (int err = get_name(xdr, nullptr)) return err;
        if (int err = skip_words(xdr, 2 + 2 + 1 + 1)) return err;  // lifetime, flags, two bools
        if (int err = skip_options(xdr)) return err;
    }
    if (!xdr_stream_get_u32(xdr, &w[0])) return -ENOSPC;
    if (w[0])
        if (int err = gssx_dec_buffer(xdr, &d->out_token, TOKEN_MAX)) return err;
    if (!xdr_stream_get_u32(xdr, &w[0])) return -ENOSPC;
    if (w[0]) return -EINVAL;  // a delegated credential
    if (!xdr_stream_get_u32(xdr, &w[1])) return -ENOSPC;
    for (u32 i = 0; i < w[1] && i < 1024; i++) {
        xdr_netobj name = {};
        if (int err = gssx_dec_buffer(xdr, &name, 64)) return err;
        const bool creds = name.len == sizeof(CREDS_OPTION) && !memcmp(name.data, CREDS_OPTION, name.len);
        kfree(name.data);
        if (creds) {
            // One credential per context: a second would replace the first
            // unfreed (a peer could repeat it thousands of times a reply).
            if (d->found_creds) return -EINVAL;
            if (int err = get_creds(xdr, &d->creds)) return err;
            d->found_creds = true;
        } else if (int err = skip_buffers(xdr, 1)) {
            return err;
        }
    }
    return 0;
}

rpc_proc_entry gssp_procedures[16] = {
    {0, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr},
    {1, nullptr, nullptr, 0, 0, 0, 0, 1, "INDICATE_MECHS"},
    {2, nullptr, nullptr, 0, 0, 0, 0, 2, "GET_CALL_CONTEXT"},
    {3, nullptr, nullptr, 0, 0, 0, 0, 3, "IMPORT_AND_CANON_NAME"},
    {4, nullptr, nullptr, 0, 0, 0, 0, 4, "EXPORT_CRED"},
    {5, nullptr, nullptr, 0, 0, 0, 0, 5, "IMPORT_CRED"},
    {6, nullptr, nullptr, 0, 0, 0, 0, 6, "ACQUIRE_CRED"},
    {7, nullptr, nullptr, 0, 0, 0, 0, 7, "STORE_CRED"},
    {8, nullptr, nullptr, 0, 0, 0, 0, 8, "INIT_SEC_CONTEXT"},
    {GSSX_ACCEPT_SEC_CONTEXT, gssx_enc_accept_sec_context, gssx_dec_accept_sec_context, 220, 2316, 0, 0, 9,
     "ACCEPT_SEC_CONTEXT"},
    {10, nullptr, nullptr, 0, 0, 0, 0, 10, "RELEASE_HANDLE"},
    {11, nullptr, nullptr, 0, 0, 0, 0, 11, "GET_MIC"},
    {12, nullptr, nullptr, 0, 0, 0, 0, 12, "VERIFY"},
    {13, nullptr, nullptr, 0, 0, 0, 0, 13, "WRAP"},
    {14, nullptr, nullptr, 0, 0, 0, 0, 14, "UNWRAP"},
    {15, nullptr, nullptr, 0, 0, 0, 0, 15, "WRAP_SIZE_LIMIT"},
};
const rpc_version gssp_version1 = {1, 16, gssp_procedures, nullptr};
const rpc_version* const gssp_versions[2] = {nullptr, &gssp_version1};
extern const rpc_program gssp_program;
rpc_program_stats gssp_stats = {&gssp_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const rpc_program gssp_program = {"gssproxy", GSSP_PROGRAM, 2, gssp_versions, &gssp_stats, nullptr};

rpc_clnt* get_gssp_clnt(sunrpc_net* sn) {
    mutex_lock(&sn->gssp_lock);
    rpc_clnt* c = sn->gssp_client;
    if (c) atomic_inc(&c->ref_count);
    mutex_unlock(&sn->gssp_lock);
    return c;
}

}  // namespace

int gssp_decode_accept_reply(xdr_stream* xdr, gssp_upcall_data* d) {
    gssx_call call = {d, nullptr, 0, nullptr};
    return gssx_dec_accept_sec_context(nullptr, xdr, &call);
}

void init_gssp_clnt(sunrpc_net* sn) {
    mutex_init(&sn->gssp_lock);
    sn->gssp_client = nullptr;
}

int set_gssp_clnt(net* ns) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    static sockaddr_un addr = {AF_UNIX, "/var/run/gssproxy.sock"};
    rpc_create_params args = {};
    args.net_ns = ns;
    args.protocol = XPRT_TRANSPORT_LOCAL;
    args.address = reinterpret_cast<sockaddr*>(&addr);
    args.address_len = sizeof(addr);
    args.server_name = "localhost";
    args.program = &gssp_program;
    args.version = 1;
    args.auth_flavor = RPC_AUTH_NULL;
    args.create_flags = CREATE_NO_PING | CREATE_NO_IDLE_TIMEOUT;
    mutex_lock(&sn->gssp_lock);
    rpc_clnt* c = rpc_create(&args);
    int err = 0;
    if (IS_ERR(c)) {
        err = static_cast<int>(PTR_ERR(c));
    } else {
        if (sn->gssp_client) rpc_shutdown_client(sn->gssp_client);
        sn->gssp_client = c;
    }
    mutex_unlock(&sn->gssp_lock);
    return err;
}

void clear_gssp_clnt(sunrpc_net* sn) {
    mutex_lock(&sn->gssp_lock);
    if (sn->gssp_client) rpc_shutdown_client(sn->gssp_client);
    sn->gssp_client = nullptr;
    mutex_unlock(&sn->gssp_lock);
}

int gssp_accept_sec_context_upcall(net* ns, gssp_upcall_data* d) {
    gssx_call call = {d, nullptr, GSSX_MAX_REPLY_PAGES, nullptr};
    call.pages = static_cast<page**>(kcalloc(GSSX_MAX_REPLY_PAGES, sizeof(page*), GFP_KERNEL));
    call.scratch = kmalloc(PAGE_SIZE, GFP_KERNEL);
    auto release = [&] {
        for (u32 i = 0; call.pages && i < GSSX_MAX_REPLY_PAGES && call.pages[i]; i++) __free_page(call.pages[i]);
        kfree(call.pages);
        kfree(call.scratch);
    };
    if (!call.pages || !call.scratch) {
        release();
        return -ENOMEM;
    }
    rpc_clnt* c = get_gssp_clnt(sunrpc_net_of(ns));
    if (!c) {
        release();
        return -EIO;
    }
    rpc_message msg = {&gssp_procedures[GSSX_ACCEPT_SEC_CONTEXT], &call, &call, nullptr};
    int err = rpc_call_sync(c, &msg, 0);
    rpc_release_client(c);
    release();
    switch (err) {
    case -EPROTONOSUPPORT:
        err = -EINVAL;
        break;
    case -ECONNREFUSED:
    case -ETIMEDOUT:
    case -ENOTCONN:
        err = -EAGAIN;
        break;
    case -ERESTARTSYS:
        if (signal_pending(current)) err = -EINTR;
        break;
    default:
        break;
    }
    // The principal: a service's name "service/host@REALM" becomes
    // "service@host"; a user's name has none.
    if (d->found_creds && d->client_name.data) {
        char* name = static_cast<char*>(kmalloc(d->client_name.len + 1, GFP_KERNEL));
        if (name) {
            memcpy(name, d->client_name.data, d->client_name.len);
            name[d->client_name.len] = 0;
            char* at = strchr(name, '@');
            char* slash = at ? strchr(name, '/') : nullptr;
            if (slash && slash < at) {
                *at = 0;
                *slash = '@';
                d->creds.principal = name;
            } else {
                kfree(name);
            }
        }
    }
    kfree(d->client_name.data);
    d->client_name = {0, nullptr};
    return err;
}

void gssp_free_upcall_data(gssp_upcall_data* d) {
    kfree(d->in_handle.data);
    kfree(d->out_handle.data);
    kfree(d->out_token.data);
    if (d->creds.groups) put_group_info(d->creds.groups);
    kfree(d->creds.principal);
    gss_mech_put(static_cast<gss_mech*>(d->creds.mechanism));
    memset(d, 0, sizeof(*d));
}
