// Calls from the lock manager to a client: the GRANTED_MSG of a lock it
// waited for, and the _RES answers of asynchronous requests; the
// program's encoders for those, in versions 1, 3 and 4.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

#include "lockd.h"
#include "xdr.h"

namespace lockd {

namespace {

// The last cookie given out; each call takes the next value.
constinit atomic_t nlm_cookie = ATOMIC_INIT(0x1234);

xdr_word* put_cookie(xdr_word* p, const nlm_cookie_buf* c) { return xdr_encode_opaque(p, c->data, c->len); }

// Writes without any bounds check, so the caller must first have reserved what lock_bytes() gives
// for the same lock and version.
xdr_word* put_lock(xdr_word* p, const nlm_lock_desc* l, bool v4) {
    p = xdr_encode_opaque(p, l->caller, l->len);
    // Before version 4 the handle is a fixed 32 bytes on the wire, whatever fh.size says.
    p = v4 ? xdr_encode_opaque(p, l->fh.data, l->fh.size) : xdr_encode_opaque(p, l->fh.data, 32);
    p = xdr_encode_opaque(p, l->oh, l->oh_len);
    *p++ = cpu_to_be32(l->svid);
    return encode_range(p, &l->fl, v4);
}

bool is_v4(rpc_rqst* req) { return req->task->client->version_number == 4; }

// A length word, then the data padded to whole words: 5 bytes take 4 + 2 * 4 = 12.
u32 opaque_bytes(u32 len) { return 4 + XDR_QUADLEN(len) * 4; }

// Must change together with put_lock(). In version 3, a 5-byte caller and a 7-byte owner handle
// give 12 + 36 + 12 + 4 + 8 = 72.
u32 lock_bytes(const nlm_lock_desc* l, bool v4) {
    return opaque_bytes(l->len) + opaque_bytes(v4 ? l->fh.size : 32) + opaque_bytes(l->oh_len) + 4 + (v4 ? 16 : 8);
}

void enc_testargs(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* a = static_cast<const nlm_call_args*>(obj);
    bool v4 = is_v4(req);
    xdr_word* p = xdr_reserve_space(xdr, opaque_bytes(a->cookie.len) + 4 + lock_bytes(&a->lock, v4));
    if (!p) return;
    p = put_cookie(p, &a->cookie);
    *p++ = a->lock.fl.fl_type == F_WRLCK ? xdr_one : xdr_zero;
    put_lock(p, &a->lock, v4);
}

// Serves all the _RES procedures. The caller field is not sent, only tested: non-null marks an
// answer that may carry a holder, so a denied LOCK_RES must leave it null or extra words would
// follow the status.
void enc_res(rpc_rqst* req, xdr_stream* xdr, const void* obj) {
    auto* r = static_cast<const nlm_call_res*>(obj);
    bool v4 = is_v4(req);
    // A TEST answer names the holder.
    bool holder = r->lock.caller && r->status == nlm_status(NLM_LCK_DENIED);
    // The 8 covers the exclusive flag and the svid. A version 4 denial with a 4-byte cookie and a
    // 7-byte owner handle takes 8 + 4 + 8 + 12 + 16 = 48 bytes; without a holder it is 12.
    u32 n = opaque_bytes(r->cookie.len) + 4 + (holder ? 8 + opaque_bytes(r->lock.oh_len) + (v4 ? 16 : 8) : 0);
    xdr_word* p = xdr_reserve_space(xdr, n);
    if (!p) return;
    p = put_cookie(p, &r->cookie);
    *p++ = r->status;
    if (!holder) return;
    *p++ = r->lock.fl.fl_type == F_WRLCK ? xdr_one : xdr_zero;
    *p++ = cpu_to_be32(r->lock.svid);
    p = xdr_encode_opaque(p, r->lock.oh, r->lock.oh_len);
    encode_range(p, &r->lock.fl, v4);
}

// The null after the encoder is the decoder slot: these calls read no result body.
#define NLM_PROC(n, enc, name) {n, enc, nullptr, 600, 0, 0, 0, n, name}
// Indexed by procedure number, so the empty entries hold 10 to 15 in their places.
rpc_proc_entry nlm_procedures[16] = {
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    NLM_PROC(10, enc_testargs, "GRANTED_MSG"),
    NLM_PROC(11, enc_res, "TEST_RES"),
    NLM_PROC(12, enc_res, "LOCK_RES"),
    NLM_PROC(13, enc_res, "CANCEL_RES"),
    NLM_PROC(14, enc_res, "UNLOCK_RES"),
    NLM_PROC(15, enc_res, "GRANTED_RES"),
};
#undef NLM_PROC
u32 nlm_counts1[16], nlm_counts3[16], nlm_counts4[16];
constinit const rpc_version nlm_version1 = {1, 16, nlm_procedures, nlm_counts1};
constinit const rpc_version nlm_version3 = {3, 16, nlm_procedures, nlm_counts3};
constinit const rpc_version nlm_version4 = {4, 16, nlm_procedures, nlm_counts4};
// Indexed by version number; the null entries are versions with no table here.
constinit const rpc_version* const nlm_versions[5] = {nullptr, &nlm_version1, nullptr, &nlm_version3,
                                                      &nlm_version4};
rpc_program_stats nlm_stats = {&nlm_program, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// With no client there is no task to run the release callback, so it is called here. After -ENOLCK
// the caller may use req only if it holds another reference.
int do_async(nlm_rqst* req, u32 proc, void* argp, const rpc_call_ops* ops) {
    rpc_clnt* clnt = nlm_bind_host(req->host);
    if (!clnt) {
        ops->release(req);
        return -ENOLCK;
    }
    rpc_message msg = {&nlm_procedures[proc], argp, nullptr, nullptr};
    return rpc_call_async(clnt, &msg, TF_ASYNC | TF_SOFT, ops, req);
}

}  // namespace

constinit const rpc_program nlm_program = {"lockd", NLM_PROGRAM, 5, nlm_versions, &nlm_stats, nullptr};

// The counter is copied in host byte order, which does no harm as the cookie is opaque. The atomic
// increment gives concurrent callers different values until the 32 bits wrap.
void nlmclnt_next_cookie(nlm_cookie_buf* c) {
    u32 n = static_cast<u32>(atomic_inc_return(&nlm_cookie));
    memcpy(c->data, &n, 4);
    c->len = 4;
}

// A call record; without memory the caller waits for it, 5 s at a time,
// unless a signal asks it to give up.
nlm_rqst* nlm_alloc_call(nlm_host* host) {
    nlm_rqst* call;
    while (!(call = static_cast<nlm_rqst*>(kzalloc(sizeof(nlm_rqst), GFP_KERNEL)))) {
        if (signal_pending(current)) return nullptr;
        printk("nlm_alloc_call: failed, waiting for memory\n");
        schedule_timeout_interruptible(5 * HZ);
    }
    // This first reference is the caller's; nlmsvc_release_call() drops it, and with the last one
    // the host taken below.
    atomic_set(&call->count, 1);
    locks_init_lock(&call->args.lock.fl);
    locks_init_lock(&call->res.lock.fl);
    call->host = nlm_get_host(host);
    return call;
}

void nlmsvc_release_call(nlm_rqst* call) {
    if (!call || !atomic_dec_and_test(&call->count)) return;
    nlmsvc_release_host(call->host);
    kfree(call);
}

// The encoders cast an untyped pointer, so proc must match the payload: GRANTED_MSG goes through
// here with args, the _RES procedures through nlm_async_reply() with res.
int nlm_async_call(nlm_rqst* req, u32 proc, const rpc_call_ops* ops) { return do_async(req, proc, &req->args, ops); }

int nlm_async_reply(nlm_rqst* req, u32 proc, const rpc_call_ops* ops) { return do_async(req, proc, &req->res, ops); }

}  // namespace lockd
