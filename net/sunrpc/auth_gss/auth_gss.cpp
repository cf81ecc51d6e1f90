// RPCSEC_GSS client: the flavour instance of a client, per-user
// credentials holding a security context, the credential and verifier of
// each call, and integrity and privacy protection of arguments and
// results. Contexts come from the context daemon (gss_upcall.cpp); the
// cryptography is the mechanism's.
#include <asm/bitops.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/xprt.h>
#include "auth_gss.h"
#include "svcauth_gss.h"

namespace {

// Creates GSS instances keyed by client, pseudoflavour and target, and runs calls through
// credentials that hold a security context. gss_marshal draws a sequence number and signs the
// header with it, gss_wrap_req protects the arguments, and gss_validate and gss_unwrap_resp check
// the reply against that number. Each of these steps holds its own context reference while it
// works. When the mechanism reports expiry, CRED_UPTODATE is cleared and gss_match stops offering
// the credential to later lookups.
unsigned key_expire_timeo = 240;
module_param_prefixed(auth_rpcgss, key_expire_timeo, key_expire_timeo, uint, 0644);

// Four words of call and reply header around the credential, verifier
// and wrap overhead.
constexpr u32 GSS_CRED_SLACK = 200;
constexpr u32 GSS_VERF_SLACK = 25;

constexpr unsigned GSS_HASH_BITS = 4;
// The chains hold no reference on their instances. gss_destroy unlinks an instance under the lock
// before tearing it down.
constinit hash_list_head gss_auth_hash_table[1u << GSS_HASH_BITS];
constinit DEFINE_SPINLOCK(gss_auth_hash_lock);

extern const rpc_auth_ops authgss_ops;
extern const rpc_cred_ops gss_credops;
extern const rpc_cred_ops gss_nullops;

// Takes the low 32 bits of the client's address and keeps the top four bits of the product, so the
// index lies between 0 and 15.
unsigned hash_client(const rpc_clnt* clnt) {
    return (static_cast<u32>(reinterpret_cast<uintptr_t>(clnt)) * 0x9E370001u) >> (32 - GSS_HASH_BITS);
}

xdr_word* err_word(int err) { return static_cast<xdr_word*>(ERR_PTR(err)); }

// ---- contexts ----

void free_ctx_rcu(rcu_callback* head) {
    // Reached a grace period after the last put, because gss_match, gss_key_timeout and
    // gss_stringify_acceptor read a context under RCU without a reference.
    auto* ctx = container_of(head, gss_client_ctx, rcu);
    ignore_result(gss_delete_sec_context(&ctx->mech_ctx));
    kfree(ctx->wire_handle.data);
    kfree(ctx->acceptor.data);
    kfree(ctx);
}

bool ctx_expired(const gss_client_ctx* ctx) { return time_after(jiffies, ctx->expiry); }

// ---- instances ----

void gss_free_auth(kref* k) {
    auto* a = container_of(k, gss_auth, kref_count);
    gss_mech_put(a->mech);
    kfree(a->target);
    kfree(a);
}

// Two null targets are equal, and a null target does not equal a string.
bool same_target(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

gss_auth* find_auth(rpc_clnt* clnt, u32 pf, const char* target) {
    hash_list_head* head = &gss_auth_hash_table[hash_client(clnt)];
    gss_auth* a;
    hlist_for_each_entry(a, head, hash_link) {
        if (a->client != clnt || a->auth.pseudoflavor != pf || !same_target(a->target, target)) continue;
        // The caller holds gss_auth_hash_lock. A count of zero means gss_destroy is about to
        // unlink the instance, and raising it would hand out memory that is going away, so the
        // search passes over it.
        if (atomic_add_unless(&a->auth.refcount, 1, 0)) return a;
    }
    return nullptr;
}

// Skips empty slots, which also suits an instance whose second pipe failed to open.
void release_pipes(gss_auth* a) {
    for (auto*& p : a->pipes) {
        if (p) gss_pipe_put(p);
        p = nullptr;
    }
}

// The cache is emptied while this function's kref still holds the instance, since destroying a
// credential reads the instance and drops a kref of its own.
void gss_destroy_instance(gss_auth* a) {
    release_pipes(a);
    rpcauth_destroy_credcache(&a->auth);
    gss_put_auth(a);
}

// Returns an instance that is not yet hashed, with a refcount of one, or an ERR_PTR. The labels at
// the end run in reverse order of acquisition, each falling into the next.
gss_auth* gss_create_new(const auth_create_args* args, rpc_clnt* clnt) {
    auto* a = static_cast<gss_auth*>(kzalloc(sizeof(gss_auth), GFP_KERNEL));
    if (!a) return static_cast<gss_auth*>(ERR_PTR(-ENOMEM));
    int err = -ENOMEM;
    kref_init(&a->kref_count);
    INIT_HLIST_NODE(&a->hash_link);
    if (args->target) {
        a->target = kstrdup(args->target, GFP_KERNEL);
        if (!a->target) goto out_free;
    }
    a->client = clnt;
    a->net_ns = rpc_net_ns(clnt);
    // Covers the next three tests: an unknown pseudoflavour, one without a service, and no running
    // daemon.
    err = -EINVAL;
    a->mech = gss_mech_get_by_pseudoflavor(args->pseudoflavor);
    if (!a->mech) goto out_free;
    a->service = gss_pseudoflavor_to_service(a->mech, args->pseudoflavor);
    if (!a->service || !gssd_running(a->net_ns)) goto out_mech;
    a->auth.call_slack = GSS_CRED_SLACK;
    a->auth.reply_slack = GSS_VERF_SLACK;
    a->auth.ops = &authgss_ops;
    a->auth.pseudoflavor = args->pseudoflavor;
    // Two counts are kept. refcount counts users of the instance, and its end triggers
    // gss_destroy; kref_count keeps the memory for credentials that outlive that.
    atomic_set(&a->auth.refcount, 1);
    err = rpcauth_init_credcache(&a->auth);
    if (err) goto out_mech;
    {
        gss_pipe* p = gss_pipe_get(clnt, "gssd", &gss_upcall_ops_v1);
        if (IS_ERR(p)) {
            err = static_cast<int>(PTR_ERR(p));
            goto out_cache;
        }
        a->pipes[1] = p;
        // This pipe is named after the mechanism and fills slot 0, while the gssd pipe is already
        // in slot 1. A failure here releases that first pipe through out_pipe.
        p = gss_pipe_get(clnt, a->mech->name, &gss_upcall_ops_v0);
        if (IS_ERR(p)) {
            err = static_cast<int>(PTR_ERR(p));
            goto out_pipe;
        }
        a->pipes[0] = p;
    }
    return a;
out_pipe:
    release_pipes(a);
out_cache:
    rpcauth_destroy_credcache(&a->auth);
out_mech:
    gss_mech_put(a->mech);
out_free:
    kfree(a->target);
    kfree(a);
    return static_cast<gss_auth*>(ERR_PTR(err));
}

rpc_auth* gss_create(const auth_create_args* args, rpc_clnt* clnt) {
    // Clones of a client over the same transport share the instance of
    // their top-level client.
    while (clnt->parent != clnt && clnt->parent->transport == clnt->transport) clnt = clnt->parent;
    // The spinlock cannot be held across gss_create_new, which may sleep. The search is therefore
    // repeated after building: of two racing creators one inserts its instance, and the other
    // destroys its own unhashed one and uses the winner's.
    spin_lock(&gss_auth_hash_lock);
    gss_auth* a = find_auth(clnt, args->pseudoflavor, args->target);
    spin_unlock(&gss_auth_hash_lock);
    if (a) return &a->auth;
    gss_auth* fresh = gss_create_new(args, clnt);
    if (IS_ERR(fresh)) return reinterpret_cast<rpc_auth*>(fresh);
    spin_lock(&gss_auth_hash_lock);
    a = find_auth(clnt, args->pseudoflavor, args->target);
    if (!a) hlist_add_head(&fresh->hash_link, &gss_auth_hash_table[hash_client(clnt)]);
    spin_unlock(&gss_auth_hash_lock);
    if (!a) return &fresh->auth;
    gss_destroy_instance(fresh);
    return &a->auth;
}

void gss_destroy(rpc_auth* auth) {
    gss_auth* a = to_gss_auth(auth);
    spin_lock(&gss_auth_hash_lock);
    hlist_del_init(&a->hash_link);
    spin_unlock(&gss_auth_hash_lock);
    gss_destroy_instance(a);
}

// ---- credentials ----

rpc_cred* gss_lookup_cred(rpc_auth* auth, auth_identity* id, int flags) {
    return rpcauth_lookup_credcache(auth, id, flags);
}

rpc_cred* gss_create_cred(rpc_auth* auth, auth_identity* id, int) {
    gss_auth* a = to_gss_auth(auth);
    // GFP_NOFS keeps reclaim from re-entering a filesystem that may itself be waiting for this
    // credential.
    auto* c = static_cast<gss_cred*>(kzalloc(sizeof(gss_cred), GFP_NOFS));
    if (!c) return static_cast<rpc_cred*>(ERR_PTR(-ENOMEM));
    rpcauth_init_cred(&c->head, id, auth, &gss_credops);
    // CRED_NEW makes the lookup call gss_cred_init. It also lets gss_match accept the entry before
    // it has a context, so tasks with the same identity share it.
    c->head.cred_flags = 1UL << CRED_NEW;
    c->service = a->service;
    // The pointer is borrowed, so the string must outlive the credential.
    if (id->machine_cred) c->principal = id->principal;
    kref_get(&a->kref_count);
    return &c->head;
}

void free_cred_rcu(rcu_callback* head) { kfree(to_gss_cred(container_of(head, rpc_cred, rcu))); }

// Frees without telling the server. The context and instance pointers are read first, because the
// credential may be gone at any time after call_rcu.
void gss_destroy_nullcred(rpc_cred* cred) {
    gss_cred* c = to_gss_cred(cred);
    gss_auth* a = to_gss_auth(cred->auth);
    gss_client_ctx* ctx = c->ctx;
    rcu_assign_pointer(c->ctx, nullptr);
    call_rcu(&cred->rcu, free_cred_rcu);
    if (ctx) gss_put_ctx(ctx);
    gss_put_auth(a);
}

// A credential still up to date tells the server to drop its context with
// one NULL call carrying RPCSEC_GSS_DESTROY; the call's end frees it.
void gss_destroy_cred(rpc_cred* cred) {
    gss_cred* c = to_gss_cred(cred);
    if (test_bit(CRED_UPTODATE, &cred->cred_flags) && c->ctx) {
        c->ctx->gss_proc = RPC_GSS_PROC_DESTROY;
        // With these operations the next last put ends in gss_destroy_nullcred, so destruction
        // cannot start a second call.
        cred->ops = &gss_nullops;
        // The count had reached zero. This one reference is dropped at the end of the branch, and
        // a call bound to the credential takes its own through bind_cred, so the later of the two
        // puts frees it. That also covers a call that could not be started.
        atomic_set(&cred->refcount, 1);
        rpc_task* task = rpc_call_null(to_gss_auth(cred->auth)->client, cred, TF_ASYNC | TF_SOFT);
        if (!IS_ERR(task)) rpc_put_task(task);
        put_rpccred(cred);
        return;
    }
    gss_destroy_nullcred(cred);
}

// Returns -EACCES when there is no context or it expires within key_expire_timeo seconds. With
// 240, a context with 200 seconds left is reported and one with 300 is not.
int gss_key_timeout(rpc_cred* cred) {
    rcu_read_lock();
    gss_client_ctx* ctx = rcu_dereference(to_gss_cred(cred)->ctx);
    const bool soon = !ctx || time_after(jiffies + static_cast<unsigned long>(key_expire_timeo) * HZ, ctx->expiry);
    rcu_read_unlock();
    return soon ? -EACCES : 0;
}

int gss_match(auth_identity* id, rpc_cred* cred, int) {
    gss_cred* c = to_gss_cred(cred);
    // A new credential has no context to judge, so only its identity is compared. Any other needs
    // a live context and CRED_UPTODATE; failing here makes the lookup build a replacement.
    if (!test_bit(CRED_NEW, &cred->cred_flags)) {
        rcu_read_lock();
        gss_client_ctx* ctx = rcu_dereference(c->ctx);
        const bool usable = ctx && !ctx_expired(ctx);
        rcu_read_unlock();
        if (!usable || !test_bit(CRED_UPTODATE, &cred->cred_flags)) return 0;
    }
    // Principals compare by text and leave the uid out of it. An identity without a principal
    // needs a credential that has none either and the same uid.
    if (id->principal) {
        if (!c->principal || strcmp(id->principal, c->principal) != 0) return 0;
    } else if (c->principal || cred->uid != id->uid) {
        return 0;
    }
    // Tells the owner of the identity that the key is running out. For a generic credential, id is
    // its stored identity, so generic_key_to_expire then reports true, and clearing the notify
    // flag makes generic_key_timeout test again.
    if (test_bit(KEY_NOTIFY_TIMEOUT, &id->key_flags) && gss_key_timeout(cred)) {
        clear_bit(KEY_NOTIFY_TIMEOUT, &id->key_flags);
        set_bit(KEY_EXPIRE_SOON, &id->key_flags);
    }
    return 1;
}

// Returns a string the caller must free, or null when there is no acceptor name or no memory. The
// allocation may sleep, so the RCU section ends before it and the context is fetched again
// afterwards, as it may have changed.
char* gss_stringify_acceptor(rpc_cred* cred) {
    gss_cred* c = to_gss_cred(cred);
    for (;;) {
        rcu_read_lock();
        gss_client_ctx* ctx = rcu_dereference(c->ctx);
        const u32 len = ctx ? ctx->acceptor.len : 0;
        rcu_read_unlock();
        if (!len) return nullptr;
        auto* s = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
        if (!s) return nullptr;
        rcu_read_lock();
        ctx = rcu_dereference(c->ctx);
        if (!ctx || !ctx->acceptor.len) {
            rcu_read_unlock();
            kfree(s);
            return nullptr;
        }
        // A buffer sized for 10 bytes can take a new name of 8, while a new name of 12 starts the
        // loop over.
        if (ctx->acceptor.len > len) {
            rcu_read_unlock();
            kfree(s);
            continue;
        }
        memcpy(s, ctx->acceptor.data, ctx->acceptor.len);
        s[ctx->acceptor.len] = 0;
        rcu_read_unlock();
        return s;
    }
}

// ---- the call header ----

u8* bytes(xdr_word* p) { return reinterpret_cast<u8*>(p); }

// Writes the credential and verifier at p and returns the next free word, or null when there is no
// context or signing fails.
xdr_word* gss_marshal(rpc_task* task, xdr_word* p) {
    rpc_rqst* req = task->rqst;
    rpc_cred* cred = req->bound_cred;
    gss_client_ctx* ctx = gss_cred_get_ctx(cred);
    if (!ctx) return nullptr;
    *p++ = cpu_to_be32(RPC_AUTH_GSS);
    // Reserved until the credential's length is known. Four fixed words and a 16 byte handle,
    // which takes a length word and four data words, make 9 words, so 36 is stored.
    xdr_word* cred_len = p++;
    // Calls on one context share the counter, so each number is drawn under the lock. It is kept
    // in the request for the body and for the reply checks, and encoding the call again draws a
    // new one.
    spin_lock(&ctx->seq_lock);
    req->gss_seqno = ctx->next_seq++;
    spin_unlock(&ctx->seq_lock);
    *p++ = cpu_to_be32(RPC_GSS_VERSION);
    *p++ = cpu_to_be32(ctx->gss_proc);
    *p++ = cpu_to_be32(req->gss_seqno);
    *p++ = cpu_to_be32(to_gss_cred(cred)->service);
    p = xdr_encode_opaque(p, ctx->wire_handle.data, ctx->wire_handle.len);
    *cred_len = cpu_to_be32(static_cast<u32>((p - cred_len - 1) << 2));

    // The MIC covers the header from the XID to the end of the credential.
    u8* start = bytes(static_cast<xdr_word*>(req->send_buf.head_seg.iov_base)) + (req->transport->marker_words << 2);
    kvec iov = {start, static_cast<size_t>(bytes(p) - start)};
    xdr_buf hdr;
    xdr_buf_from_iov(&iov, &hdr);
    *p++ = cpu_to_be32(RPC_AUTH_GSS);
    // The MIC is built one word past p, leaving p itself for the length that xdr_encode_opaque
    // writes.
    xdr_netobj mic = {0, bytes(p + 1)};
    const u32 maj = gss_get_mic(ctx->mech_ctx, &hdr, &mic);
    xdr_word* ret = nullptr;
    // Expiry does not stop this call: the verifier is still encoded, and the cleared flag makes
    // later lookups pass the credential over.
    if (maj == GSS_S_CONTEXT_EXPIRED) {
        clear_bit(CRED_UPTODATE, &cred->cred_flags);
    } else if (maj) {
        printk("gss_marshal: gss_get_mic FAILED (%d)\n", static_cast<int>(maj));
        goto out;
    }
    p = xdr_encode_opaque(p, mic.data, mic.len);
    ret = p;
out:
    gss_put_ctx(ctx);
    return ret;
}

// Returns the word after the verifier. A missing context or malformed verifier gives -EIO, and a
// MIC that does not verify gives -EACCES. The MIC covers the sequence number of this request, so a
// verifier made for another number fails.
xdr_word* gss_validate(rpc_task* task, xdr_word* p) {
    rpc_cred* cred = task->rqst->bound_cred;
    gss_client_ctx* ctx = gss_cred_get_ctx(cred);
    if (!ctx) return err_word(-EIO);
    xdr_word* ret = err_word(-EIO);
    const u32 flavor = be32_to_cpu(*p++);
    const u32 len = be32_to_cpu(*p++);
    // The mechanism reads the MIC in place: all of it must have arrived.
    const xdr_buf* rcv = &task->rqst->recv_buf;
    const u32 got = min(static_cast<u32>(rcv->head_seg.iov_len), rcv->msg_len);
    const u32 at = static_cast<u32>(bytes(p) - static_cast<u8*>(rcv->head_seg.iov_base));
    // Comparing at with got first keeps got - at from wrapping. With got 100 and at 60, a length
    // of 40 passes and 41 fails.
    if (flavor == RPC_AUTH_GSS && len <= GSS_VERF_MAX && at <= got && len <= got - at) {
        xdr_word seq = cpu_to_be32(task->rqst->gss_seqno);
        kvec iov = {&seq, 4};
        xdr_buf verf_buf;
        xdr_buf_from_iov(&iov, &verf_buf);
        xdr_netobj mic = {len, bytes(p)};
        const u32 maj = gss_verify_mic(ctx->mech_ctx, &verf_buf, &mic);
        if (maj == GSS_S_CONTEXT_EXPIRED) clear_bit(CRED_UPTODATE, &cred->cred_flags);
        // Unlike in gss_marshal, expiry is a failure here.
        if (maj) {
            ret = err_word(-EACCES);
        } else {
            // In words: the padded MIC plus its flavour and length. A MIC of 37 bytes gives 10 + 2
            // = 12.
            cred->auth->verifier_words = XDR_QUADLEN(len) + 2;
            ret = p + XDR_QUADLEN(len);
        }
    }
    gss_put_ctx(ctx);
    return ret;
}

void encode_plain(kxdreproc_t encode, rpc_rqst* rqstp, xdr_word* p, void* obj) {
    xdr_stream xdr;
    xdr_init_encode(&xdr, &rqstp->send_buf, p);
    encode(rqstp, &xdr, obj);
}

// The segment that ends the message: the tail when there is page data or
// a tail, else the head.
kvec* last_segment(xdr_buf* buf) { return buf->page_bytes || buf->tail_seg.iov_len ? &buf->tail_seg : &buf->head_seg; }

// Lays out a length, the sequence number with the arguments, and a MIC over those two. offset
// points at the sequence number, so the length word is neither counted nor signed.
int wrap_integ(gss_cred* c, gss_client_ctx* ctx, kxdreproc_t encode, rpc_rqst* rqstp, xdr_word* p, void* obj) {
    xdr_buf* snd = &rqstp->send_buf;
    xdr_word* len_word = p++;
    const u32 offset = static_cast<u32>(bytes(p) - static_cast<u8*>(snd->head_seg.iov_base));
    *p++ = cpu_to_be32(rqstp->gss_seqno);
    encode_plain(encode, rqstp, p, obj);
    xdr_buf integ;
    // The protected span is known only after encoding has set msg_len, so it is cut out here and
    // its length stored in the reserved word.
    if (xdr_buf_subsegment(snd, &integ, offset, snd->msg_len - offset)) return -EIO;
    *len_word = cpu_to_be32(integ.msg_len);
    // The MIC must follow the last byte of the message, which lies in the head or the tail
    // depending on how the arguments were encoded.
    kvec* seg = last_segment(snd);
    xdr_word* q = reinterpret_cast<xdr_word*>(static_cast<u8*>(seg->iov_base) + seg->iov_len);
    xdr_netobj mic = {0, bytes(q + 1)};
    const u32 maj = gss_get_mic(ctx->mech_ctx, &integ, &mic);
    if (maj == GSS_S_CONTEXT_EXPIRED)
        clear_bit(CRED_UPTODATE, &c->head.cred_flags);
    else if (maj)
        return -EIO;
    xdr_word* end = xdr_encode_opaque(q, mic.data, mic.len);
    // Includes the length word and padding: a MIC of 37 bytes adds 4 + 40 = 44 to both the segment
    // and the message.
    const u32 grew = static_cast<u32>(bytes(end) - bytes(q));
    seg->iov_len += grew;
    snd->msg_len += grew;
    return 0;
}

// Also cleans up a partial allocation, since enc_page_count holds the number of pages obtained so
// far. Clearing release_send_buf keeps alloc_enc_pages from releasing the same pages twice.
void priv_release_snd_buf(rpc_rqst* rqstp) {
    for (int i = 0; i < rqstp->enc_page_count; i++) __free_page(rqstp->enc_pages[i]);
    kfree(rqstp->enc_pages);
    rqstp->enc_pages = nullptr;
    rqstp->enc_page_count = 0;
    rqstp->release_send_buf = nullptr;
}

// One page more than the data spans: the tail moves to the last one. A
// tail without page data still needs that one page.
int alloc_enc_pages(rpc_rqst* rqstp) {
    xdr_buf* snd = &rqstp->send_buf;
    // A call encoded again (each retransmission takes a new sequence
    // number) gives back the pages of its previous encoding first.
    if (rqstp->release_send_buf) rqstp->release_send_buf(rqstp);
    int n = 1;
    if (snd->page_bytes) {
        const u32 first = snd->page_offset >> PAGE_SHIFT;
        const u32 last = (snd->page_offset + snd->page_bytes - 1) >> PAGE_SHIFT;
        // With 4096 byte pages, an offset of 100 and 8000 bytes of data, first is 0 and last is
        // 8099 >> 12 = 1, so n is 3: two pages for data and one for the tail.
        n = static_cast<int>(last - first + 2);
    }
    rqstp->enc_pages = static_cast<page**>(kmalloc(n * sizeof(page*), GFP_NOFS));
    if (!rqstp->enc_pages) return -EAGAIN;
    // The loop counts in the request's own field, so a failure midway leaves exactly the pages
    // that have to be freed.
    for (rqstp->enc_page_count = 0; rqstp->enc_page_count < n; rqstp->enc_page_count++) {
        page* pg = alloc_page(GFP_NOFS);
        if (!pg) {
            priv_release_snd_buf(rqstp);
            return -EAGAIN;
        }
        rqstp->enc_pages[rqstp->enc_page_count] = pg;
    }
    rqstp->release_send_buf = priv_release_snd_buf;
    return 0;
}

// Lays out a length and then the wrapped sequence number and arguments. The sequence number goes
// in before wrapping, so it is protected with the data.
int wrap_priv(gss_cred* c, gss_client_ctx* ctx, kxdreproc_t encode, rpc_rqst* rqstp, xdr_word* p, void* obj) {
    xdr_buf* snd = &rqstp->send_buf;
    xdr_word* len_word = p++;
    const u32 offset = static_cast<u32>(bytes(p) - static_cast<u8*>(snd->head_seg.iov_base));
    *p++ = cpu_to_be32(rqstp->gss_seqno);
    encode_plain(encode, rqstp, p, obj);
    page** inpages = nullptr;
    if (snd->page_bytes || snd->tail_seg.iov_len) {
        const int err = alloc_enc_pages(rqstp);
        if (err) return err;
        if (snd->page_bytes) {
            // inpages keeps the original pages as the source while the buffer now points at fresh
            // ones, so wrapping does not overwrite the caller's data. With 4096 byte pages, an
            // offset of 5000 starts at the second page and becomes 904.
            inpages = snd->page_list + (snd->page_offset >> PAGE_SHIFT);
            snd->page_list = rqstp->enc_pages;
            snd->page_offset &= ~PAGE_MASK;
        }
        // The tail moves to the last fresh page so the head can grow.
        u8* tail = static_cast<u8*>(page_address(rqstp->enc_pages[rqstp->enc_page_count - 1]));
        memcpy(tail, snd->tail_seg.iov_base, snd->tail_seg.iov_len);
        snd->tail_seg.iov_base = tail;
    }
    // Wrapping can change msg_len, so the length word is filled in after it.
    const u32 maj = gss_wrap(ctx->mech_ctx, static_cast<int>(offset), snd, inpages);
    if (maj == GSS_S_CONTEXT_EXPIRED)
        clear_bit(CRED_UPTODATE, &c->head.cred_flags);
    else if (maj)
        return -EIO;
    *len_word = cpu_to_be32(snd->msg_len - offset);
    kvec* seg = last_segment(snd);
    // XDR fills the opaque up to a multiple of four, and the length word leaves that filling out.
    // A msg_len of 101 gets 3 zero bytes and 104 gets none.
    const u32 pad = (4 - (snd->msg_len & 3)) & 3;
    memset(static_cast<u8*>(seg->iov_base) + seg->iov_len, 0, pad);
    seg->iov_len += pad;
    snd->msg_len += pad;
    return 0;
}

int gss_wrap_req(rpc_task* task, kxdreproc_t encode, void* rqstp, xdr_word* p, void* obj) {
    rpc_cred* cred = task->rqst->bound_cred;
    gss_cred* c = to_gss_cred(cred);
    gss_client_ctx* ctx = gss_cred_get_ctx(cred);
    if (!ctx) return -EIO;
    auto* req = static_cast<rpc_rqst*>(rqstp);
    int status;
    // Control calls, such as the one that destroys a context, go out unwrapped whatever the
    // service is.
    if (ctx->gss_proc != RPC_GSS_PROC_DATA || c->service == RPC_GSS_SVC_NONE) {
        encode_plain(encode, req, p, obj);
        status = 0;
    } else if (c->service == RPC_GSS_SVC_INTEGRITY) {
        status = wrap_integ(c, ctx, encode, req, p, obj);
    } else if (c->service == RPC_GSS_SVC_PRIVACY) {
        status = wrap_priv(c, ctx, encode, req, p, obj);
    } else {
        status = -EIO;
    }
    gss_put_ctx(ctx);
    return status;
}

int decode_plain(kxdrdproc_t decode, rpc_rqst* rqstp, xdr_word* p, void* obj) {
    xdr_stream xdr;
    xdr_init_decode(&xdr, &rqstp->recv_buf, p);
    return decode(rqstp, &xdr, obj);
}

u32 head_offset(const xdr_buf* buf, const xdr_word* p) {
    return static_cast<u32>(reinterpret_cast<const u8*>(p) - static_cast<const u8*>(buf->head_seg.iov_base));
}

// On success *pp moves past the length and sequence number to the results; on failure it stays
// where it was.
int unwrap_integ(gss_cred* c, gss_client_ctx* ctx, rpc_rqst* rqstp, xdr_word** pp) {
    xdr_buf* rcv = &rqstp->recv_buf;
    xdr_word* p = *pp;
    const u32 len = be32_to_cpu(*p++);
    const u32 offset = head_offset(rcv, p);
    // The length is compared with what remains after offset, because offset + len could wrap. The
    // signed part consists of whole words, hence the test of the low two bits.
    if (len & 3 || offset > rcv->msg_len || len > rcv->msg_len - offset) return -EIO;
    u32 seq;
    // Ties the body to this request: a body signed for another sequence number is refused even if
    // its MIC is good.
    if (xdr_decode_word(rcv, offset, &seq) || seq != rqstp->gss_seqno) return -EIO;
    xdr_buf integ;
    if (xdr_buf_subsegment(rcv, &integ, offset, len)) return -EIO;
    netobj mic;
    if (xdr_buf_read_netobj(rcv, &mic, offset + len)) return -EIO;
    xdr_netobj m = {mic.len, mic.data};
    const u32 maj = gss_verify_mic(ctx->mech_ctx, &integ, &m);
    if (maj == GSS_S_CONTEXT_EXPIRED) clear_bit(CRED_UPTODATE, &c->head.cred_flags);
    if (maj) return -EIO;
    *pp = p + 1;
    return 0;
}

int unwrap_priv(gss_cred* c, gss_client_ctx* ctx, rpc_rqst* rqstp, xdr_word** pp) {
    xdr_buf* rcv = &rqstp->recv_buf;
    xdr_word* p = *pp;
    const u32 len = be32_to_cpu(*p++);
    const u32 offset = head_offset(rcv, p);
    if (offset > rcv->msg_len || len > rcv->msg_len - offset) return -EIO;
    // gss_unwrap is given no length and works to the end of the buffer, so the padding has to go
    // first. With msg_len 200, offset 60 and len 137, 3 bytes are cut.
    xdr_buf_trim(rcv, rcv->msg_len - offset - len);
    const u32 maj = gss_unwrap(ctx->mech_ctx, static_cast<int>(offset), rcv);
    if (maj == GSS_S_CONTEXT_EXPIRED) clear_bit(CRED_UPTODATE, &c->head.cred_flags);
    if (maj) return -EIO;
    u32 seq;
    // The sequence number was inside the wrapped data, so it can be read only now, at the offset
    // where that data began.
    if (xdr_decode_word(rcv, offset, &seq) || seq != rqstp->gss_seqno) return -EIO;
    *pp = p + 1;
    return 0;
}

// Removes the protection and then decodes from the position the unwrap step left in p. If a check
// fails, decode is not called and obj is left alone.
int gss_unwrap_resp(rpc_task* task, kxdrdproc_t decode, void* rqstp, xdr_word* p, void* obj) {
    rpc_cred* cred = task->rqst->bound_cred;
    gss_cred* c = to_gss_cred(cred);
    gss_client_ctx* ctx = gss_cred_get_ctx(cred);
    if (!ctx) return -EIO;
    auto* req = static_cast<rpc_rqst*>(rqstp);
    rpc_auth* auth = cred->auth;
    const u32 head_len = static_cast<u32>(req->recv_buf.head_seg.iov_len);
    int status = 0;
    // Mirrors gss_wrap_req: replies to control calls carry no wrapping and go straight to
    // decoding.
    if (ctx->gss_proc == RPC_GSS_PROC_DATA) {
        if (c->service == RPC_GSS_SVC_INTEGRITY)
            status = unwrap_integ(c, ctx, req, &p);
        else if (c->service == RPC_GSS_SVC_PRIVACY)
            status = unwrap_priv(c, ctx, req, &p);
        else
            auth->reply_slack = auth->verifier_words;
        if (!status && (c->service == RPC_GSS_SVC_INTEGRITY || c->service == RPC_GSS_SVC_PRIVACY))
            auth->reply_slack = auth->verifier_words + 2 +
                                (head_len - static_cast<u32>(req->recv_buf.head_seg.iov_len));
    }
    if (!status) status = decode_plain(decode, req, p, obj);
    gss_put_ctx(ctx);
    return status;
}

// Lets the call that destroys a context go out with the context the credential already has.
int gss_refresh_null(rpc_task*) { return 0; }

}  // namespace

// ---- shared with the upcall side ----

void gss_put_ctx(gss_client_ctx* ctx) {
    if (atomic_dec_and_test(&ctx->refcount)) call_rcu(&ctx->rcu, free_ctx_rcu);
}

gss_client_ctx* gss_cred_get_ctx(rpc_cred* cred) {
    gss_client_ctx* ctx = nullptr;
    rcu_read_lock();
    gss_client_ctx* c = rcu_dereference(to_gss_cred(cred)->ctx);
    // The pointer can still be visible after the last reference has gone, and such a context is
    // already queued for freeing, so a zero count is not raised. A non-null result must be paired
    // with gss_put_ctx.
    if (c && atomic_add_unless(&c->refcount, 1, 0)) ctx = c;
    rcu_read_unlock();
    return ctx;
}

// Installs a context in a credential that has none yet.
void gss_cred_set_ctx(rpc_cred* cred, gss_client_ctx* ctx) {
    // An installed context is therefore not replaced here, which would lose the reference held on
    // it.
    if (!test_bit(CRED_NEW, &cred->cred_flags)) return;
    atomic_inc(&ctx->refcount);
    rcu_assign_pointer(to_gss_cred(cred)->ctx, ctx);
    // gss_match begins to judge the context once CRED_NEW is clear. The pointer and this flag must
    // be in place by then, and the barrier keeps that order; otherwise a lookup could reject a
    // credential that had just become usable.
    set_bit(CRED_UPTODATE, &cred->cred_flags);
    smp_mb__before_atomic();
    clear_bit(CRED_NEW, &cred->cred_flags);
}

void gss_put_auth(gss_auth* a) { kref_put(&a->kref_count, gss_free_auth); }

namespace {

// The last entry, key_timeout, is null, so rpcauth_key_timeout_notify returns 0 for a GSS
// credential. The expiry test sits in gss_credops, where generic_key_timeout finds it.
const rpc_auth_ops authgss_ops = {
    nullptr,        RPC_AUTH_GSS, "RPCSEC_GSS", gss_create, gss_destroy, gss_lookup_cred,
    gss_create_cred, gss_mech_list_pseudoflavors, gss_mech_info2flavor, gss_mech_flavor2info, nullptr,
};

const rpc_cred_ops gss_credops = {
    "AUTH_GSS",   gss_cred_init,  gss_destroy_cred, gss_match,       rpcauth_generic_bind_cred,
    gss_marshal,  gss_refresh,    gss_validate,     gss_wrap_req,    gss_unwrap_resp,
    gss_key_timeout, nullptr,     gss_stringify_acceptor,
};

// In force from the moment gss_destroy_cred starts its call. Marshalling and checking stay the
// same, but refresh does nothing and destroy just frees.
const rpc_cred_ops gss_nullops = {
    "AUTH_GSS",      nullptr,          gss_destroy_nullcred, gss_match,       rpcauth_generic_bind_cred,
    gss_marshal,     gss_refresh_null, gss_validate,         gss_wrap_req,    gss_unwrap_resp,
    nullptr,         nullptr,          gss_stringify_acceptor,
};

int init_rpcsec_gss() {
    int err = rpcauth_register(&authgss_ops);
    if (err) return err;
    err = gss_svc_init();
    if (err) {
        // The flavour is withdrawn again so that a failed start does not leave it available to
        // rpcauth_create.
        ignore_result(rpcauth_unregister(&authgss_ops));
        return err;
    }
    rpc_init_wait_queue(&pipe_version_rpc_waitqueue, "gss pipe version");
    return 0;
}
late_initcall(init_rpcsec_gss);

}  // namespace
