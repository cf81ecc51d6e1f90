// Server side of RPCSEC_GSS: the context cache that a daemon fills through
// "auth.rpcsec.context", and for every data call the check of its
// credential, header checksum and sequence number, the unwrapping of
// integrity- or privacy-protected arguments and the protection of the
// results. The mechanism does the cryptography.
#include <asm/bitops.h>
#include <asm/cmpxchg.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/gss_api.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svc_xprt.h>
#include <ulvek/sunrpc/svcauth.h>
#include "auth_gss.h"
#include "gss_rpc_upcall.h"
#include "svcauth_gss.h"
#include <ulvek/atomic64.h>
#include <ulvek/kstrtox.h>
#include <ulvek/proc_fs.h>

namespace {

constexpr u32 GSS_SEQ_MAX = 0x80000000u;
// Room that reply code sets aside for one MIC, and the longest checksum unwrap_integ accepts from
// a client. The wrapping functions and auth_slack count in multiples of it.
constexpr u32 MAX_CHECKSUM = 400;
// Bound on the bytes used in the reply's head segment. Writers test against it before they append,
// since svc_putnl and xdr_encode_opaque are given no limit.
constexpr u32 REPLY_HEAD = 4096;
constexpr u32 RSC_HASH_BITS = 10;
constexpr int MAX_GROUPS = 65536;

// Replay state of one context. Bit n % GSS_SEQ_WINDOW stands for number n among the last
// GSS_SEQ_WINDOW numbers up to highest, so a bit is reused as highest moves on and has to be
// cleared at that moment. The lock covers both fields.
struct gss_seq_window {
    s32 highest;
    unsigned long bits[GSS_SEQ_WINDOW / BITS_PER_LONG];
    spinlock lock;
};

// One established context, found by its handle. The entry owns the handle bytes, the cred's group,
// principal and mechanism references, and mechctx; rsc_free gives them back when the last
// reference goes.
struct rsc {
    cache_entry_head h;
    xdr_netobj handle;
    svc_cred cred;
    gss_seq_window seqdata;
    gss_sec_context* mechctx;
};

// Per-request state kept in rqstp->auth_data between accept, set_client and release. The handle
// points into the received call and is not owned. verf_start marks the reply verifier for the
// wrapping in release, and ctx holds a cache reference that release drops.
struct svcgss_req_data {
    u32 gss_proc, seq_num, service;
    xdr_netobj handle;
    xdr_word* verf_start;
    rsc* ctx;
};

rsc* rsc_of(cache_entry_head* h) { return container_of(h, rsc, h); }

// The caches' hash of a byte string followed by its length byte.
u32 hash_bytes(const u8* p, u32 len, int bits) {
    u32 hash = 0, acc = 0;
    const u32 n = len + 1;
    for (u32 i = 0; i < n; i++) {
        const u8 c = i < len ? p[i] : static_cast<u8>(len);
        acc = (acc << 8) | c;
        if ((i & 3) == 3) hash = (hash ^ acc) * 0x9E370001u;
    }
    if (n & 3) hash = (hash ^ acc) * 0x9E370001u;
    return hash >> (32 - bits);
}

void free_cred(svc_cred* c) {
    if (c->groups) put_group_info(c->groups);
    kfree(c->principal);
    gss_mech_put(static_cast<gss_mech*>(c->mechanism));
    // Clearing the struct keeps a second call from dropping the same references again.
    memset(c, 0, sizeof(*c));
}

// Frees what the entry holds but not the entry, so it also serves the rsc contents built on the
// stack by the parse and proxy paths. Members that update_rsc has moved out are null by then and
// are left alone.
void rsc_free(rsc* r) {
    kfree(r->handle.data);
    if (r->mechctx) ignore_result(gss_delete_sec_context(&r->mechctx));
    free_cred(&r->cred);
}

void rsc_put(kref* ref) {
    rsc* r = rsc_of(container_of(ref, cache_entry_head, ref_count));
    rsc_free(r);
    kfree(r);
}

cache_entry_head* rsc_alloc() {
    auto* r = static_cast<rsc*>(kzalloc(sizeof(rsc), GFP_KERNEL));
    return r ? &r->h : nullptr;
}

int rsc_match(cache_entry_head* a, cache_entry_head* b) {
    const rsc* x = rsc_of(a);
    const rsc* y = rsc_of(b);
    return x->handle.len == y->handle.len && memcmp(x->handle.data, y->handle.data, x->handle.len) == 0;
}

// The key gives its handle to the new entry.
void rsc_init(cache_entry_head* n, cache_entry_head* key) {
    rsc* r = rsc_of(n);
    rsc* k = rsc_of(key);
    r->handle = k->handle;
    k->handle = {0, nullptr};
    r->mechctx = nullptr;
    memset(&r->cred, 0, sizeof(r->cred));
}

// Moves context and credentials out of content, leaving nulls so that the caller's
// rsc_free(&content) does not release what the entry now owns. The sequence window starts empty
// here, with highest 0 and the lock initialised, before seq_check can use it.
void update_rsc(cache_entry_head* n, cache_entry_head* content) {
    rsc* r = rsc_of(n);
    rsc* c = rsc_of(content);
    r->mechctx = c->mechctx;
    c->mechctx = nullptr;
    r->cred = c->cred;
    memset(&c->cred, 0, sizeof(c->cred));
    memset(&r->seqdata, 0, sizeof(r->seqdata));
    spin_lock_init(&r->seqdata.lock);
}

// Returns the entry with a reference the caller must put, creating an empty one when the handle is
// new. The key's handle must be heap memory, because rsc_init may take it over.
rsc* rsc_lookup(cache_detail* cd, rsc* key) {
    const u32 hash = hash_bytes(key->handle.data, key->handle.len, RSC_HASH_BITS);
    cache_entry_head* h = sunrpc_cache_lookup(cd, &key->h, static_cast<int>(hash));
    return h ? rsc_of(h) : nullptr;
}

// A hex or plain word of the channel text as a new allocation.
int get_netobj_word(char** mesg, xdr_netobj* o) {
    char buf[1024];
    const int len = qword_get(mesg, buf, sizeof(buf));
    if (len < 0) return -EINVAL;
    // An empty word still gets a one-byte allocation, so a null data pointer means failed memory
    // and an empty handle or token is data with len 0.
    o->data = static_cast<u8*>(kmemdup(buf, static_cast<size_t>(len ? len : 1), GFP_KERNEL));
    if (!o->data) return -ENOMEM;
    o->len = static_cast<u32>(len);
    return 0;
}

// "handle expiry [uid gid N gid... mechanism context [principal]]"
int rsc_parse(cache_detail* cd, char* mesg, int mlen) {
    if (mlen < 1 || mesg[mlen - 1] != '\n') return -EINVAL;
    mesg[mlen - 1] = 0;
    rsc key = {};
    int err = get_netobj_word(&mesg, &key.handle);
    if (err) return -ENOMEM;
    rsc content = {};
    rsc* found = nullptr;
    int uid;
    char buf[1024];
    content.h.expiry = read_expiry_word(&mesg);
    if (!content.h.expiry) {
        err = -ENOMEM;
        goto out;
    }
    found = rsc_lookup(cd, &key);
    if (!found) {
        err = -ENOMEM;
        goto out;
    }
    // Running out of words here is the daemon's way of saying that the handle has no context;
    // -ENOENT is kept apart from other errors for that reason.
    err = read_int_word(&mesg, &uid);
    if (err == -ENOENT) {
        set_bit(CE_NEGATIVE, &content.h.entry_flags);  // no owner: a negative answer
    } else if (err) {
        goto out;  // a malformed owner is an error, not a negative answer
    } else {
        // Stands as the result for the malformed words below; branches with another cause set
        // their own code before leaving.
        err = -EINVAL;
        int gid, n;
        // The count is bounded before groups_alloc sees it, so a negative or huge n from the
        // channel does not become an allocation size.
        if (read_int_word(&mesg, &gid) || read_int_word(&mesg, &n) || n < 0 || n > MAX_GROUPS) goto out;
        content.cred.uid = static_cast<u32>(uid);
        content.cred.gid = static_cast<u32>(gid);
        content.cred.groups = groups_alloc(n);
        if (!content.cred.groups) {
            err = -ENOMEM;
            goto out;
        }
        for (int i = 0; i < n; i++) {
            int g;
            // -1 is the kernel's invalid group id and is refused. The half-filled group list is
            // released through content.cred at out.
            if (read_int_word(&mesg, &g) || g == -1) goto out;
            content.cred.groups->gid[i] = static_cast<u32>(g);
        }
        if (qword_get(&mesg, buf, sizeof(buf)) <= 0) goto out;
        gss_mech* gm = gss_mech_get_by_name(buf);
        if (!gm) {
            err = -EOPNOTSUPP;
            goto out;
        }
        // Stored before the import, so that a failure from here on drops the mechanism reference
        // through rsc_free.
        content.cred.mechanism = gm;
        const int len = qword_get(&mesg, buf, sizeof(buf));
        if (len < 0) goto out;
        err = gss_import_sec_context(buf, static_cast<size_t>(len), gm, &content.mechctx, nullptr, GFP_KERNEL);
        if (err) goto out;
        // The principal is optional: without a further word it stays null, which svc_gss_principal
        // passes on to its callers.
        const int plen = qword_get(&mesg, buf, sizeof(buf));
        if (plen > 0) {
            content.cred.principal = kstrdup(buf, GFP_KERNEL);
            if (!content.cred.principal) {
                err = -ENOMEM;
                goto out;
            }
        }
    }
    {
        const u32 hash = hash_bytes(found->handle.data, found->handle.len, RSC_HASH_BITS);
        cache_entry_head* h = sunrpc_cache_update(cd, &content.h, &found->h, static_cast<int>(hash));
        // The update has taken over the reference from the lookup. Clearing found keeps the
        // cleanup from putting it a second time.
        found = nullptr;
        err = h ? 0 : -ENOMEM;
        if (h) cache_put(h, cd);
    }
out:
    rsc_free(&content);
    kfree(key.handle.data);
    if (found) cache_put(&found->h, cd);
    return err;
}

const cache_detail rsc_cache_template = {
    .owner = nullptr,
    .bucket_count = 1 << RSC_HASH_BITS,
    .cache_name = "auth.rpcsec.context",
    .put = rsc_put,
    .parse = rsc_parse,
    .alloc = rsc_alloc,
    .match = rsc_match,
    .init = rsc_init,
    .update = update_rsc,
};

// Finds a usable context for a handle and returns it with a reference, or null. Callers put that
// reference themselves or, as accept does for a data call, hand it to the request.
rsc* find_context(cache_detail* cd, xdr_netobj* handle) {
    rsc key = {};
    key.handle = *handle;  // only compared; the lookup copies it for a new entry
    // The key needs its own copy: the caller's handle may point into the request or a local
    // variable, while rsc_init may move this allocation into a new cache entry.
    key.handle.data = static_cast<u8*>(kmemdup(handle->data, handle->len ? handle->len : 1, GFP_KERNEL));
    if (!key.handle.data) return nullptr;
    rsc* found = rsc_lookup(cd, &key);
    kfree(key.handle.data);
    if (!found) return nullptr;
    // The lookup creates an empty entry for an unknown handle, so finding one proves nothing;
    // cache_check decides whether it holds a valid answer. No request is passed for deferral, so a
    // missing context fails at once.
    if (cache_check(cd, &found->h, nullptr)) return nullptr;
    return found;
}

// The window of the last 128 sequence numbers: true when seq may pass.
bool seq_check(gss_seq_window* sd, u32 seq_num) {
    const s32 seq = static_cast<s32>(seq_num);
    spin_lock(&sd->lock);
    bool ok = true;
    if (seq > sd->highest) {
        // A jump of a whole window or more leaves no old number in range, so the bitmap is wiped
        // at once instead of stepping through the gap.
        if (seq >= sd->highest + static_cast<s32>(GSS_SEQ_WINDOW)) {
            memset(sd->bits, 0, sizeof(sd->bits));
            sd->highest = seq;
        } else {
            // Going from 200 to 203 clears the bits of 201, 202 and 203, which until now stood for
            // 73, 74 and 75. Without this, 201 arriving late would look like a repeat.
            while (sd->highest < seq) {
                sd->highest++;
                clear_bit(sd->highest % GSS_SEQ_WINDOW, sd->bits);
            }
        }
        set_bit(seq % GSS_SEQ_WINDOW, sd->bits);
    } else if (seq <= sd->highest - static_cast<s32>(GSS_SEQ_WINDOW)) {
        ok = false;
    } else {
        ok = !test_and_set_bit(seq % GSS_SEQ_WINDOW, sd->bits);
    }
    spin_unlock(&sd->lock);
    return ok;
}

u8* head_end(kvec* v) { return static_cast<u8*>(v->iov_base) + v->iov_len; }

// The reply verifier: the mechanism's MIC over a 32-bit number.
int gss_write_verf(svc_rqst* rqstp, gss_sec_context* ctx, u32 number) {
    kvec* resv = &rqstp->res.head_seg;
    // The 8 bytes are the flavour and length words, so a MIC of up to MAX_CHECKSUM fits before
    // anything is written.
    if (resv->iov_len + 8 + MAX_CHECKSUM > REPLY_HEAD) return -1;
    xdr_word seq = cpu_to_be32(number);
    kvec iov = {&seq, 4};
    xdr_buf msg;
    xdr_buf_from_iov(&iov, &msg);
    svc_putnl(resv, RPC_AUTH_GSS);
    auto* lenp = reinterpret_cast<xdr_word*>(head_end(resv));
    // The MIC is made where it will lie on the wire, just past the length word. The encoding then
    // adds the length and the padding: a 37-byte MIC takes 4 + 40 = 44 bytes.
    xdr_netobj mic = {0, reinterpret_cast<u8*>(lenp + 1)};
    if (gss_get_mic(ctx, &msg, &mic)) {
        // Takes back the flavour word already written.
        resv->iov_len -= 4;
        return -1;
    }
    xdr_word* end = xdr_encode_opaque(lenp, mic.data, mic.len);
    resv->iov_len += static_cast<size_t>(reinterpret_cast<u8*>(end) - reinterpret_cast<u8*>(lenp));
    return 0;
}

// ---- the init cache: the daemon's answers to context establishment ----

constexpr u32 RSI_HASH_BITS = 6;

// One step of context establishment. The incoming handle and token are the key; the outgoing pair
// and the two status words are the daemon's answer. All four buffers belong to the entry.
struct rsi {
    cache_entry_head h;
    xdr_netobj in_handle, in_token, out_handle, out_token;
    u32 major_status, minor_status;
};

rsi* rsi_of(cache_entry_head* h) { return container_of(h, rsi, h); }

// Both halves are below 64, so their XOR still fits the 1 << 6 buckets. Swapped or equal pairs may
// collide, which costs just a comparison, because rsi_match compares handle and token separately.
u32 rsi_hash(const rsi* r) {
    return hash_bytes(r->in_handle.data, r->in_handle.len, RSI_HASH_BITS) ^
           hash_bytes(r->in_token.data, r->in_token.len, RSI_HASH_BITS);
}

void free_netobj(xdr_netobj* o) {
    kfree(o->data);
    *o = {0, nullptr};
}

void rsi_free(rsi* r) {
    free_netobj(&r->in_handle);
    free_netobj(&r->in_token);
    free_netobj(&r->out_handle);
    free_netobj(&r->out_token);
}

void rsi_put(kref* ref) {
    rsi* r = rsi_of(container_of(ref, cache_entry_head, ref_count));
    rsi_free(r);
    kfree(r);
}

cache_entry_head* rsi_alloc() {
    auto* r = static_cast<rsi*>(kzalloc(sizeof(rsi), GFP_KERNEL));
    return r ? &r->h : nullptr;
}

bool same_netobj(const xdr_netobj& a, const xdr_netobj& b) {
    return a.len == b.len && memcmp(a.data, b.data, a.len) == 0;
}

int rsi_match(cache_entry_head* a, cache_entry_head* b) {
    return same_netobj(rsi_of(a)->in_handle, rsi_of(b)->in_handle) &&
           same_netobj(rsi_of(a)->in_token, rsi_of(b)->in_token);
}

// Moves the key's two buffers into the new entry and nulls them in the key, so callers can run
// rsi_free on the key after a lookup whether or not an entry was made.
void rsi_init(cache_entry_head* n, cache_entry_head* key) {
    rsi* r = rsi_of(n);
    rsi* k = rsi_of(key);
    r->in_handle = k->in_handle;
    r->in_token = k->in_token;
    k->in_handle = k->in_token = {0, nullptr};
    r->out_handle = r->out_token = {0, nullptr};
    r->major_status = r->minor_status = 0;
}

void update_rsi(cache_entry_head* n, cache_entry_head* content) {
    rsi* r = rsi_of(n);
    rsi* c = rsi_of(content);
    // The pointers are overwritten without a free, so the entry must not hold an earlier answer.
    WARN_ON(r->out_handle.data || r->out_token.data);
    r->out_handle = c->out_handle;
    r->out_token = c->out_token;
    c->out_handle = c->out_token = {0, nullptr};
    r->major_status = c->major_status;
    r->minor_status = c->minor_status;
}

// Writes the question for the daemon as two hex words. qword_addhex ends each word with a space,
// and the last of these is turned into the newline that ends the line.
void rsi_request(cache_detail*, cache_entry_head* h, char** bpp, int* blen) {
    rsi* r = rsi_of(h);
    qword_addhex(bpp, blen, reinterpret_cast<const char*>(r->in_handle.data), static_cast<int>(r->in_handle.len));
    qword_addhex(bpp, blen, reinterpret_cast<const char*>(r->in_token.data), static_cast<int>(r->in_token.len));
    (*bpp)[-1] = '\n';
}

// Status words use the full 32 bits: 2147483648 would not fit the int that read_int_word delivers.
// An empty word or trailing characters, as in "12x", make it fail.
bool read_unsigned_word(char** mesg, u32* out) {
    char buf[16];
    const int len = qword_get(mesg, buf, sizeof(buf));
    if (len <= 0) return false;
    char* end;
    const unsigned long v = simple_strtoul(buf, &end, 10);
    if (*end) return false;
    *out = static_cast<u32>(v);
    return true;
}

rsi* rsi_lookup(cache_detail* cd, rsi* key) {
    cache_entry_head* h = sunrpc_cache_lookup(cd, &key->h, static_cast<int>(rsi_hash(key)));
    return h ? rsi_of(h) : nullptr;
}

// "in-handle in-token expiry major minor out-handle out-token"
int rsi_parse(cache_detail* cd, char* mesg, int mlen) {
    if (mlen < 1 || mesg[mlen - 1] != '\n') return -EINVAL;
    mesg[mlen - 1] = 0;
    rsi key = {}, content = {};
    rsi* found = nullptr;
    int err = -ENOMEM;
    if (get_netobj_word(&mesg, &key.in_handle) || get_netobj_word(&mesg, &key.in_token)) goto out;
    // Finds the entry a waiting request created, or makes one if the answer comes first. The key's
    // buffers may have moved into it, which is why the hash below is taken from found and not from
    // key.
    found = rsi_lookup(cd, &key);
    if (!found) goto out;
    err = -EINVAL;
    content.h.expiry = read_expiry_word(&mesg);
    if (!content.h.expiry) goto out;
    if (!read_unsigned_word(&mesg, &content.major_status) || !read_unsigned_word(&mesg, &content.minor_status))
        goto out;
    if (get_netobj_word(&mesg, &content.out_handle) || get_netobj_word(&mesg, &content.out_token)) goto out;
    {
        cache_entry_head* h = sunrpc_cache_update(cd, &content.h, &found->h, static_cast<int>(rsi_hash(found)));
        // As in rsc_parse, the update has used up the lookup's reference.
        found = nullptr;
        err = h ? 0 : -ENOMEM;
        if (h) cache_put(h, cd);
    }
out:
    rsi_free(&key);
    rsi_free(&content);
    if (found) cache_put(&found->h, cd);
    return err;
}

const cache_detail rsi_cache_template = {
    .owner = nullptr,
    .bucket_count = 1 << RSI_HASH_BITS,
    .cache_name = "auth.rpcsec.init",
    .put = rsi_put,
    .request = rsi_request,
    .parse = rsi_parse,
    .alloc = rsi_alloc,
    .match = rsi_match,
    .init = rsi_init,
    .update = update_rsi,
};

void put_null_verf(kvec* resv) {
    svc_putnl(resv, RPC_AUTH_NULL);
    svc_putnl(resv, 0);
}

bool put_opaque(kvec* resv, const xdr_netobj* o) {
    // Counts the length word and the padded data: five bytes need 4 + 8 = 12. On false nothing has
    // been written.
    if (resv->iov_len + 4 + XDR_QUADLEN(o->len) * 4 > REPLY_HEAD) return false;
    xdr_word* end = xdr_encode_opaque(reinterpret_cast<xdr_word*>(head_end(resv)), o->data, o->len);
    resv->iov_len = static_cast<size_t>(reinterpret_cast<u8*>(end) - static_cast<u8*>(resv->iov_base));
    return true;
}

// Context establishment through the daemon: the answer for (handle, token)
// from the init cache, its context from the context cache.
int establish_legacy(svc_rqst* rqstp, svcgss_req_data* d, xdr_word* authp, sunrpc_net* sn) {
    kvec* argv = &rqstp->arg.head_seg;
    kvec* resv = &rqstp->res.head_seg;
    // Establishment calls carry an empty verifier, flavour null and length 0, as there is no
    // context yet to sign with.
    if (argv->iov_len < 8 || svc_getnl(argv) != RPC_AUTH_NULL || svc_getnl(argv) != 0) return VERDICT_DENIED;
    *authp = cpu_to_be32(RPC_AUTH_BADCRED);
    // A first call has no context to name; a handle belongs to the continuing calls.
    if (d->gss_proc == RPC_GSS_PROC_INIT && d->handle.len) return VERDICT_DENIED;
    rsi key = {};
    key.in_handle.data = static_cast<u8*>(kmemdup(d->handle.data, d->handle.len ? d->handle.len : 1, GFP_KERNEL));
    if (!key.in_handle.data) return VERDICT_CLOSE;
    key.in_handle.len = d->handle.len;
    *authp = cpu_to_be32(RPC_AUTH_BADVERF);
    if (argv->iov_len < 4) {
        rsi_free(&key);
        return VERDICT_DENIED;
    }
    const u32 tlen = svc_getnl(argv);
    // The length comes from the client, so it is held against the bytes left in the head before it
    // sizes the copy.
    if (tlen > argv->iov_len) {
        rsi_free(&key);
        return VERDICT_DENIED;
    }
    key.in_token.data = static_cast<u8*>(kmemdup(argv->iov_base, tlen ? tlen : 1, GFP_KERNEL));
    key.in_token.len = tlen;
    if (!key.in_token.data || !sn->rsi_cache || !sn->rsc_cache) {
        rsi_free(&key);
        return VERDICT_CLOSE;
    }
    rsi* found = rsi_lookup(sn->rsi_cache, &key);
    // Frees the copies if the entry existed already; for a new entry rsi_init has emptied the key
    // and this does nothing.
    rsi_free(&key);
    if (!found) return VERDICT_CLOSE;
    // Passing the request's cache handle lets the cache defer the call until the daemon has
    // answered. svcauth_gss_accept then runs again for the replayed call.
    if (cache_check(sn->rsi_cache, &found->h, &rqstp->cache_handle.w)) return VERDICT_CLOSE;
    int verdict = VERDICT_CLOSE;
    u32 major = found->major_status;
    // A step that is not complete, whether it continues or failed, has no usable context to sign
    // with and gets a null verifier. The major status still goes to the client in the body.
    if (major != GSS_S_COMPLETE) {
        put_null_verf(resv);
    } else if (rsc* ctx = find_context(sn->rsc_cache, &found->out_handle)) {
        const int bad = gss_write_verf(rqstp, ctx->mechctx, GSS_SEQ_WINDOW);
        cache_put(&ctx->h, sn->rsc_cache);
        if (bad) goto out;
    } else {
        // The daemon reported success but its context is not in the context cache, so the client
        // is told that there is none.
        major = GSS_S_NO_CONTEXT;
        put_null_verf(resv);
    }
    if (resv->iov_len + 4 > REPLY_HEAD) goto out;
    svc_putnl(resv, RPC_SUCCESS);
    // The 12 bytes are the major status, minor status and window words that follow the handle.
    if (!put_opaque(resv, &found->out_handle) || resv->iov_len + 12 > REPLY_HEAD) goto out;
    svc_putnl(resv, major);
    svc_putnl(resv, found->minor_status);
    svc_putnl(resv, GSS_SEQ_WINDOW);
    if (!put_opaque(resv, &found->out_token)) goto out;
    verdict = VERDICT_COMPLETE;
out:
    cache_put(&found->h, sn->rsi_cache);
    return verdict;
}

// ---- context establishment through gss-proxy ----

// The handles of contexts made through the proxy.
constinit atomic64_t gssp_handle_counter = ATOMIC64_INIT(0);

// Files a context made by the proxy under a new handle of our own and reports that handle. The
// counter is raised before use, so the first handle is 1, and it is shared by all network
// namespaces. The client sends the eight bytes back unread, so host byte order will do.
int store_proxy_context(cache_detail* cd, gssp_upcall_data* ud, u64* handle) {
    *handle = static_cast<u64>(atomic64_inc_return(&gssp_handle_counter));
    rsc key = {};
    key.handle.data = static_cast<u8*>(kmemdup(handle, sizeof(*handle), GFP_KERNEL));
    if (!key.handle.data) return -ENOMEM;
    key.handle.len = sizeof(*handle);
    rsc* found = rsc_lookup(cd, &key);
    // Null if the lookup made a new entry, which then owns the bytes.
    kfree(key.handle.data);
    if (!found) return -ENOMEM;
    rsc content = {};
    int err = -ENOMEM;
    if (ud->found_creds) {
        content.cred = ud->creds;
        // The credentials have moved to content. Clearing the source keeps gssp_free_upcall_data
        // from releasing the same group list and principal again.
        memset(&ud->creds, 0, sizeof(ud->creds));
        gss_mech* gm = gss_mech_get_by_OID(&ud->mech_oid);
        err = -EOPNOTSUPP;
        if (gm) {
            content.cred.mechanism = gm;
            u32 endtime = 0;
            err = gss_import_sec_context(ud->out_handle.data, ud->out_handle.len, gm, &content.mechctx, &endtime,
                                         GFP_KERNEL);
            // Cache entries count their expiry from boot, while the import gives a wall-clock end
            // time. With boot at 1000 and an end at 4600 the entry expires at 3600.
            content.h.expiry = static_cast<s32>(endtime) - cache_boot_time();
        }
    }
    if (!err) {
        const u32 hash = hash_bytes(found->handle.data, found->handle.len, RSC_HASH_BITS);
        cache_entry_head* h = sunrpc_cache_update(cd, &content.h, &found->h, static_cast<int>(hash));
        found = nullptr;
        err = h ? 0 : -ENOMEM;
        if (h) cache_put(h, cd);
    }
    rsc_free(&content);
    if (found) cache_put(&found->h, cd);
    return err;
}

// Does the same job as establish_legacy, but asks the proxy in a direct call, so nothing is
// deferred and the init cache is not used. The single exit frees the upcall data after the reply
// has been encoded, because client_handle may borrow from it.
int establish_proxy(svc_rqst* rqstp, svcgss_req_data* d, xdr_word* authp, sunrpc_net* sn) {
    kvec* argv = &rqstp->arg.head_seg;
    kvec* resv = &rqstp->res.head_seg;
    if (argv->iov_len < 8 || svc_getnl(argv) != RPC_AUTH_NULL || svc_getnl(argv) != 0) return VERDICT_DENIED;
    *authp = cpu_to_be32(RPC_AUTH_BADCRED);
    if (d->gss_proc == RPC_GSS_PROC_INIT && d->handle.len) return VERDICT_DENIED;
    gssp_upcall_data ud = {};
    ud.in_handle.data = static_cast<u8*>(kmemdup(d->handle.data, d->handle.len ? d->handle.len : 1, GFP_KERNEL));
    if (!ud.in_handle.data) return VERDICT_CLOSE;
    ud.in_handle.len = d->handle.len;
    *authp = cpu_to_be32(RPC_AUTH_BADVERF);
    int verdict = VERDICT_DENIED;
    u64 handle = 0;
    xdr_netobj client_handle = {};
    page* head_page = nullptr;
    if (argv->iov_len < 4) goto out;
    ud.in_token_len = svc_getnl(argv);
    {
        // The token goes to the proxy from where it lies: the head's page
        // and, for a token longer than the head's rest (a ticket with a
        // large authorisation part), the argument pages that follow it.
        xdr_buf* arg = &rqstp->arg;
        // (argv has been read up to the token: its base is the position.)
        const bool pages_follow = arg->page_bytes && arg->page_offset == 0 && arg->page_list == rqstp->pages + 1 &&
                                  virt_to_page(argv->iov_base) == rqstp->pages[0];
        // A head with 300 bytes left and 4096 bytes of argument pages allows a token of up to
        // 4396. Without following pages the head's rest is the limit.
        const u32 room = static_cast<u32>(argv->iov_len) + (pages_follow ? arg->page_bytes : 0);
        if (ud.in_token_len > room) goto out;
        if (pages_follow) {
            // The test above has shown that pages[0] is the head's page and pages[1] the first
            // argument page, so this one array describes both.
            ud.in_token_pages = rqstp->pages;
            ud.in_token_pgbase = static_cast<u32>(static_cast<u8*>(argv->iov_base) -
                                                  static_cast<u8*>(page_address(rqstp->pages[0])));
        } else {
            head_page = virt_to_page(argv->iov_base);
            ud.in_token_pages = &head_page;
            ud.in_token_pgbase = static_cast<u32>(reinterpret_cast<uintptr_t>(argv->iov_base) & (PAGE_SIZE - 1));
            // head_page is a single page, so a token running over its end cannot be described and
            // is refused.
            if (ud.in_token_pgbase + ud.in_token_len > PAGE_SIZE) goto out;
        }
    }
    // Up to here a bad call was denied; from the upcall on, a failure closes the connection.
    verdict = VERDICT_CLOSE;
    if (gssp_accept_sec_context_upcall(rqstp->transport->ns, &ud)) goto out;
    if (ud.major_status == GSS_S_CONTINUE_NEEDED) {
        // Borrowed from ud and valid until the cleanup at out. In the completed case the handle is
        // the local counter value instead, and the proxy's out_handle has served as the exported
        // context to import.
        client_handle = ud.out_handle;
    } else if (ud.major_status == GSS_S_COMPLETE) {
        if (store_proxy_context(sn->rsc_cache, &ud, &handle)) goto out;
        client_handle = {sizeof(handle), reinterpret_cast<u8*>(&handle)};
    } else {
        goto out;
    }
    if (ud.major_status == GSS_S_COMPLETE) {
        // Looks up the context just stored, to sign the reply with it. This takes a separate
        // reference, which is put as soon as the MIC has been written.
        rsc* ctx = find_context(sn->rsc_cache, &client_handle);
        if (!ctx) goto out;
        const int bad = gss_write_verf(rqstp, ctx->mechctx, GSS_SEQ_WINDOW);
        cache_put(&ctx->h, sn->rsc_cache);
        if (bad) goto out;
    } else {
        put_null_verf(resv);
    }
    if (resv->iov_len + 4 > REPLY_HEAD) goto out;
    svc_putnl(resv, RPC_SUCCESS);
    if (!put_opaque(resv, &client_handle) || resv->iov_len + 12 > REPLY_HEAD) goto out;
    svc_putnl(resv, ud.major_status);
    svc_putnl(resv, ud.minor_status);
    svc_putnl(resv, GSS_SEQ_WINDOW);
    if (!put_opaque(resv, &ud.out_token)) goto out;
    verdict = VERDICT_COMPLETE;
out:
    gssp_free_upcall_data(&ud);
    return verdict;
}

// The switch: set once from -1 to the wanted value, never changed after.
int set_gss_proxy(sunrpc_net* sn, int type) {
    const int old = cmpxchg(&sn->use_gss_proxy, -1, type);
    return old == -1 || old == type ? 0 : -EBUSY;
}

ssize_t write_gssp(file* f, const char* buf, size_t count, loff_t* ppos) {
    net* ns = static_cast<net*>(PDE_DATA(file_inode(f)));
    // The value must come in a single write at offset 0.
    if (*ppos || count > 19) return -EINVAL;
    unsigned long v;
    int err = kstrtoul_from_user(buf, count, 0, &v);
    if (err) return err;
    if (v != 1) return -EINVAL;
    // The client is set up before the switch is turned, so an establishment that reads 1 finds the
    // proxy connection prepared.
    err = set_gssp_clnt(ns);
    if (err) return err;
    err = set_gss_proxy(sunrpc_net_of(ns), 1);
    if (err) return err;
    return static_cast<ssize_t>(count);
}

ssize_t read_gssp(file* f, char* buf, size_t count, loff_t* ppos) {
    net* ns = static_cast<net*>(PDE_DATA(file_inode(f)));
    char text[16];
    // Shows -1 while undecided, 0 for the legacy path and 1 for the proxy.
    const int len = snprintf(text, sizeof(text), "%d\n", sunrpc_net_of(ns)->use_gss_proxy);
    return simple_read_from_buffer(buf, count, ppos, text, static_cast<size_t>(len));
}

const file_operations use_gss_proxy_ops = {
    .read = read_gssp,
    .write = write_gssp,
    .open = nonseekable_open,
};

// The body's first word must be the call's sequence number.
int take_seq(kvec* head, u32 seq) {
    if (head->iov_len < 4 || svc_getnl(head) != seq) return -EINVAL;
    return 0;
}

// The arguments keep counting from the start of the call (a deferral
// copies the call from there), while the helpers below count from the
// body: `before` is what precedes it.
int unwrap_integ(svc_rqst* rqstp, xdr_buf* buf, u32 seq, gss_sec_context* ctx) {
    kvec* head = &buf->head_seg;
    if (head->iov_len < 4) return -EINVAL;
    const u32 len = svc_getnl(head);
    const u32 left = xdr_buf_len(buf);
    const u32 before = buf->msg_len - left;
    // The length must be a multiple of four, since the MIC's length word follows the body
    // directly, and must lie within what was received.
    if (len & 3 || len > left) return -EINVAL;
    // A replayed call was checked, and its checksum cut off, the first time.
    if (rqstp->deferred) return take_seq(head, seq);
    buf->msg_len = left;
    xdr_buf integ;
    if (xdr_buf_subsegment(buf, &integ, 0, len)) return -EINVAL;
    u32 mic_len;
    // The MIC's length is bounded before it sizes the allocation, and the whole must fit: body,
    // length word and MIC.
    if (xdr_decode_word(buf, len, &mic_len) || mic_len > MAX_CHECKSUM || len + 4 + mic_len > buf->msg_len)
        return -EINVAL;
    u8* mic = static_cast<u8*>(kmalloc(mic_len ? mic_len : 1, GFP_KERNEL));
    if (!mic) return -ENOMEM;
    int err = -EINVAL;
    xdr_netobj m = {mic_len, mic};
    if (!read_bytes_from_xdr_buf(buf, len + 4, mic, mic_len) && !gss_verify_mic(ctx, &integ, &m)) {
        xdr_buf_trim(buf, buf->msg_len - len);
        buf->msg_len += before;
        err = take_seq(head, seq);
    }
    kfree(mic);
    return err;
}

// Decrypts the body in place and leaves the head at the arguments, with msg_len counted from the
// start of the call again, as in unwrap_integ.
int unwrap_priv(svc_rqst* rqstp, xdr_buf* buf, u32 seq, gss_sec_context* ctx) {
    kvec* head = &buf->head_seg;
    // The reply will be encrypted in place, so its data must be in the request's own pages and not
    // spliced in from the page cache. This comes before the return for replayed calls because
    // their replies are encrypted too.
    clear_bit(REQ_SPLICE_OK, &rqstp->req_flags);
    if (head->iov_len < 4) return -EINVAL;
    const u32 len = svc_getnl(head);
    // A replayed call was decrypted in place the first time.
    if (rqstp->deferred) return take_seq(head, seq);
    const u32 left = xdr_buf_len(buf);
    const u32 before = buf->msg_len - left;
    if (len > left) return -EINVAL;
    buf->msg_len = left;
    // Drops the padding behind the token, so that gss_unwrap sees exactly len bytes.
    xdr_buf_trim(buf, left - len);
    if (gss_unwrap(ctx, 0, buf)) return -EINVAL;
    buf->msg_len += before;
    return take_seq(head, seq);
}

// Allocated at the first call and then reused. svcauth_gss_release leaves it in place, so accept
// must reset verf_start and ctx before anything can fail.
svcgss_req_data* req_data(svc_rqst* rqstp) {
    if (!rqstp->auth_data) rqstp->auth_data = kzalloc(sizeof(svcgss_req_data), GFP_KERNEL);
    return static_cast<svcgss_req_data*>(rqstp->auth_data);
}

// Parses the credential, then either runs an establishment step or looks up the context, verifies
// the header, marks the sequence number and prepares arguments and reply. authp is set ahead of
// each stage to the error that stage would report, so the order of those assignments matters.
int svcauth_gss_accept(svc_rqst* rqstp, xdr_word* authp) {
    kvec* argv = &rqstp->arg.head_seg;
    kvec* resv = &rqstp->res.head_seg;
    const size_t res_len_on_entry = resv->iov_len;
    *authp = cpu_to_be32(RPC_AUTH_BADCRED);
    svcgss_req_data* d = req_data(rqstp);
    if (!d) return VERDICT_DENIED;
    d->verf_start = nullptr;
    d->ctx = nullptr;
    sunrpc_net* sn = sunrpc_net_of(rqstp->transport->ns);
    // The head stands at the credential's length. Seven words precede it: xid, message type, RPC
    // version, program, version, procedure and credential flavour. The header checksum starts at
    // the xid.
    auto* call_start = static_cast<xdr_word*>(argv->iov_base) - 7;
    rsc* ctx = nullptr;
    int verdict = VERDICT_DENIED;
    u32 crlen, handle_len;
    if (argv->iov_len < 5 * 4) goto out;
    crlen = svc_getnl(argv);
    if (svc_getnl(argv) != RPC_GSS_VERSION) goto out;
    d->gss_proc = svc_getnl(argv);
    d->seq_num = svc_getnl(argv);
    d->service = svc_getnl(argv);
    if (argv->iov_len < 4) goto out;
    handle_len = svc_getnl(argv);
    // The plain length is tested first because rounding up can wrap: 0xFFFFFFFE would round to 0
    // words and pass the second test.
    if (handle_len > argv->iov_len || XDR_QUADLEN(handle_len) * 4 > argv->iov_len) goto out;
    d->handle = {handle_len, static_cast<u8*>(argv->iov_base)};
    argv->iov_base = static_cast<u8*>(argv->iov_base) + XDR_QUADLEN(handle_len) * 4;
    argv->iov_len -= XDR_QUADLEN(handle_len) * 4;
    // The length covers five words, from the version to the handle's length, plus the padded
    // handle. An 8-byte handle needs 28.
    if (crlen != 20 + XDR_QUADLEN(handle_len) * 4) goto out;
    // Establishment and destruction travel as calls to procedure 0; with another number the
    // service would be asked to do real work.
    if (d->gss_proc != RPC_GSS_PROC_DATA && rqstp->proc_number != 0) goto out;

    *authp = cpu_to_be32(RPC_AUTH_BADVERF);
    if (d->gss_proc == RPC_GSS_PROC_INIT || d->gss_proc == RPC_GSS_PROC_CONTINUE_INIT) {
        // The first establishment without the proxy decides for the
        // legacy path for good.
        if (read_once(sn->use_gss_proxy) == -1) ignore_result(set_gss_proxy(sn, 0));
        verdict = read_once(sn->use_gss_proxy) == 1 ? establish_proxy(rqstp, d, authp, sn)
                                                      : establish_legacy(rqstp, d, authp, sn);
        if (verdict == VERDICT_COMPLETE) return verdict;
        goto out;
    }
    if (d->gss_proc != RPC_GSS_PROC_DATA && d->gss_proc != RPC_GSS_PROC_DESTROY) {
        *authp = cpu_to_be32(RPC_AUTH_REJECTEDCRED);
        goto out;
    }
    *authp = cpu_to_be32(RPCSEC_GSS_CREDPROBLEM);
    if (!sn->rsc_cache || !(ctx = find_context(sn->rsc_cache, &d->handle))) goto out;
    {
        // The header checksum over the call up to the end of the credential.
        if (argv->iov_len < 8) {
            *authp = cpu_to_be32(RPC_AUTH_BADVERF);
            goto out;
        }
        // The signed part ends where the verifier begins, so the position is kept before the
        // verifier is read.
        u8* cred_end = static_cast<u8*>(argv->iov_base);
        const u32 vflavor = svc_getnl(argv);
        const u32 vlen = svc_getnl(argv);
        if (vflavor != RPC_AUTH_GSS || vlen > argv->iov_len) {
            *authp = cpu_to_be32(RPC_AUTH_BADVERF);
            goto out;
        }
        xdr_netobj mic = {vlen, static_cast<u8*>(argv->iov_base)};
        argv->iov_base = static_cast<u8*>(argv->iov_base) + XDR_QUADLEN(vlen) * 4;
        // The padding may be cut short at the end of the head: five bytes of MIC with six left
        // would take off eight. The minimum stops the length at 0 instead of letting it wrap.
        argv->iov_len -= min<size_t>(argv->iov_len, XDR_QUADLEN(vlen) * 4);
        // A deferred call had its header verified and its number marked the first time. Running
        // seq_check again would find that mark and drop the replay.
        if (!rqstp->deferred) {
            kvec iov = {call_start, static_cast<size_t>(cred_end - reinterpret_cast<u8*>(call_start))};
            xdr_buf hdr;
            xdr_buf_from_iov(&iov, &hdr);
            // Verified before the window is touched, so a header that fails cannot use up a number
            // or push highest forward.
            if (gss_verify_mic(ctx->mechctx, &hdr, &mic)) goto out;
            if (d->seq_num > GSS_SEQ_MAX) {
                *authp = cpu_to_be32(RPCSEC_GSS_CTXPROBLEM);
                goto out;
            }
            if (!seq_check(&ctx->seqdata, d->seq_num)) {
                // A repeated or too old number gets no reply at all, not an error.
                verdict = VERDICT_DROP;
                goto out;
            }
        }
    }
    if (d->gss_proc == RPC_GSS_PROC_DESTROY) {
        if (gss_write_verf(rqstp, ctx->mechctx, d->seq_num)) goto out;
        // The cache keeps the entry for now, but expired and negative, so the handle stops being
        // accepted. The verifier was written first, while the context was still in normal use.
        ctx->h.expiry = seconds_since_boot();
        set_bit(CE_NEGATIVE, &ctx->h.entry_flags);
        if (resv->iov_len + 4 > REPLY_HEAD) {
            verdict = VERDICT_DROP;
            goto out_keep;
        }
        svc_putnl(resv, RPC_SUCCESS);
        verdict = VERDICT_COMPLETE;
        goto out_keep;
    }
    *authp = cpu_to_be32(RPCSEC_GSS_CTXPROBLEM);
    // Kept for svcauth_gss_release, which finds the accept status and body by stepping over the
    // verifier from here.
    d->verf_start = reinterpret_cast<xdr_word*>(head_end(resv));
    if (gss_write_verf(rqstp, ctx->mechctx, d->seq_num)) goto out;
    // A plain copy of the struct. The group list gets its own reference, dropped in release;
    // principal and mechanism stay the context's property and are nulled so that nobody releases
    // them through the request.
    rqstp->cred = ctx->cred;
    if (rqstp->cred.groups) get_group_info(rqstp->cred.groups);
    rqstp->cred.principal = nullptr;
    rqstp->cred.mechanism = nullptr;
    *authp = cpu_to_be32(RPC_AUTH_BADCRED);
    switch (d->service) {
    case RPC_GSS_SVC_NONE:
        break;
    case RPC_GSS_SVC_INTEGRITY:
        // Reserves two words between verifier and accept status. In release they become the final
        // status and the body length, and the word where the service wrote its status becomes the
        // sequence number.
        svc_putnl(resv, 0);
        svc_putnl(resv, 0);
        if (unwrap_integ(rqstp, &rqstp->arg, d->seq_num, ctx->mechctx)) {
            verdict = VERDICT_GARBAGE;
            goto out_keep;
        }
        // Reserves reply room for the MIC that wrap_integ_reply appends.
        rqstp->auth_slack = static_cast<s32>(MAX_CHECKSUM);
        break;
    case RPC_GSS_SVC_PRIVACY:
        svc_putnl(resv, 0);
        svc_putnl(resv, 0);
        if (unwrap_priv(rqstp, &rqstp->arg, d->seq_num, ctx->mechctx)) {
            verdict = VERDICT_GARBAGE;
            goto out_keep;
        }
        // Twice the integrity slack: wrap_priv_reply needs one share for the gap before the tail
        // and one for growth behind it.
        rqstp->auth_slack = static_cast<s32>(2 * MAX_CHECKSUM);
        break;
    default:
        goto out;
    }
    d->ctx = ctx;
    ctx = nullptr;  // the request keeps the lookup's reference
    rqstp->cred.flavour = gss_svc_to_pseudoflavor(d->ctx->mechctx->mech, 0, d->service);
    return VERDICT_OK;
out:
    // Drops whatever was written to the reply, such as a verifier or a partial establishment
    // answer. Exits through out_keep leave it in place.
    resv->iov_len = res_len_on_entry;
out_keep:
    if (verdict == VERDICT_GARBAGE) {
        // The verifier stays; the rest of the request data is released.
        d->ctx = ctx;
        ctx = nullptr;
    }
    // Null on the early failures and after the reference has gone to the request, so the lookup's
    // reference is put once.
    if (ctx) cache_put(&ctx->h, sn->rsc_cache);
    return verdict;
}

// Integrity: [stat][len][seq results...] then the MIC after the body.
int wrap_integ_reply(svc_rqst* rqstp, svcgss_req_data* d, xdr_word* p) {
    xdr_buf* resbuf = &rqstp->res;
    const u32 body_off = static_cast<u32>(reinterpret_cast<u8*>(p + 2) - static_cast<u8*>(resbuf->head_seg.iov_base));
    const u32 body_len = resbuf->msg_len - body_off;
    p[1] = cpu_to_be32(body_len);
    p[2] = cpu_to_be32(d->seq_num);
    xdr_buf body;
    if (xdr_buf_subsegment(resbuf, &body, body_off, body_len)) return -EINVAL;
    kvec* tail = &resbuf->tail_seg;
    if (!tail->iov_base) {
        if (resbuf->head_seg.iov_len + MAX_CHECKSUM > REPLY_HEAD) return -EINVAL;
        // Without a tail, an empty one is opened in the head's page behind the used part, so that
        // the MIC follows the page data.
        tail->iov_base = head_end(&resbuf->head_seg);
        tail->iov_len = 0;
    }
    auto* lenp = reinterpret_cast<xdr_word*>(head_end(tail));
    xdr_netobj mic = {0, reinterpret_cast<u8*>(lenp + 1)};
    if (gss_get_mic(d->ctx->mechctx, &body, &mic)) return -EINVAL;
    xdr_word* end = xdr_encode_opaque(lenp, mic.data, mic.len);
    const u32 grew = static_cast<u32>(reinterpret_cast<u8*>(end) - reinterpret_cast<u8*>(lenp));
    tail->iov_len += grew;
    resbuf->msg_len += grew;
    return 0;
}

// Privacy: [stat][len][wrap token of seq results...], padded. The token
// grows at its end, into the tail, which lives in the head's page: it is
// moved (or placed) 400 bytes on to make room.
int wrap_priv_reply(svc_rqst* rqstp, svcgss_req_data* d, xdr_word* p) {
    xdr_buf* resbuf = &rqstp->res;
    kvec* head = &resbuf->head_seg;
    kvec* tail = &resbuf->tail_seg;
    const u32 off = static_cast<u32>(reinterpret_cast<u8*>(p + 2) - static_cast<u8*>(head->iov_base));
    p[2] = cpu_to_be32(d->seq_num);
    if (tail->iov_base) {
        // Two shares of room: one for the gap opened between head and tail, one for what the token
        // adds behind the tail.
        if (head->iov_len + tail->iov_len + 2 * MAX_CHECKSUM > REPLY_HEAD) return -ENOMEM;
        u8* to = static_cast<u8*>(tail->iov_base) + MAX_CHECKSUM;
        // Old and new place can overlap, hence memmove.
        memmove(to, tail->iov_base, tail->iov_len);
        tail->iov_base = to;
    } else {
        if (head->iov_len + 2 * MAX_CHECKSUM > REPLY_HEAD) return -ENOMEM;
        tail->iov_base = head_end(head) + MAX_CHECKSUM;
        tail->iov_len = 0;
    }
    resbuf->capacity = resbuf->msg_len + 2 * MAX_CHECKSUM;
    if (gss_wrap(d->ctx->mechctx, static_cast<int>(off), resbuf, resbuf->page_list)) return -ENOMEM;
    // The length is that of the token without padding, so it is taken before the padding is added.
    // A msg_len of 203 then gets one zero byte, and 204 gets none.
    p[1] = cpu_to_be32(resbuf->msg_len - off);
    const u32 pad = (4 - (resbuf->msg_len & 3)) & 3;
    memset(head_end(tail), 0, pad);
    tail->iov_len += pad;
    resbuf->msg_len += pad;
    return 0;
}

// Wraps the finished reply if the call was an accepted data call, then drops the references the
// request collected. The wrapping has to come first, as it needs d->ctx. Pointers are cleared
// along the way, so a second call neither wraps nor puts again.
int svcauth_gss_release(svc_rqst* rqstp) {
    auto* d = static_cast<svcgss_req_data*>(rqstp->auth_data);
    xdr_buf* resbuf = &rqstp->res;
    int stat = 0;
    if (d && d->verf_start && d->ctx && d->gss_proc == RPC_GSS_PROC_DATA) {
        // Appending to the reply changed segment lengths but not the total, so that is worked out
        // afresh before offsets are taken from it.
        resbuf->msg_len = xdr_buf_len(resbuf);
        xdr_word* p = d->verf_start;
        d->verf_start = nullptr;
        // The word before the verifier is the reply status; 0 means the call was accepted. A
        // rejected reply has no verifier here to step over.
        if (p[-1] == 0) {
            // Skips flavour, length and padded MIC: with 37 bytes that is 2 + 10 = 12 words.
            p += 2 + XDR_QUADLEN(be32_to_cpu(p[1]));  // the verifier
            if (d->service == RPC_GSS_SVC_INTEGRITY || d->service == RPC_GSS_SVC_PRIVACY) {
                p[0] = p[2];  // the accept status the service wrote
                // An error reply is sent unprotected, so the two reserved words must go. The
                // status is already at p[0]; what follows the old status, such as the two version
                // words of a mismatch, moves from p + 3 to p + 1, and the head shrinks by 8.
                if (p[0] != cpu_to_be32(RPC_SUCCESS)) {
                    kvec* head = &resbuf->head_seg;
                    u8* from = reinterpret_cast<u8*>(p + 3);
                    memmove(p + 1, from, static_cast<size_t>(head_end(head) - from));
                    head->iov_len -= 8;
                    resbuf->msg_len -= 8;
                } else if (d->service == RPC_GSS_SVC_INTEGRITY) {
                    stat = wrap_integ_reply(rqstp, d, p);
                } else {
                    stat = wrap_priv_reply(rqstp, d, p);
                }
            }
        }
    }
    if (rqstp->client) auth_domain_put(rqstp->client);
    rqstp->client = nullptr;
    if (rqstp->gss_client) auth_domain_put(rqstp->gss_client);
    rqstp->gss_client = nullptr;
    if (rqstp->cred.groups) put_group_info(rqstp->cred.groups);
    rqstp->cred.groups = nullptr;
    if (d && d->ctx) {
        cache_put(&d->ctx->h, sunrpc_net_of(rqstp->transport->ns)->rsc_cache);
        d->ctx = nullptr;
    }
    return stat;
}

// Maps mechanism and service to an auth domain, and then lets the address-based lookup set the
// ordinary client as well. It depends on the context that accept left in d->ctx.
int svcauth_gss_set_client(svc_rqst* rqstp) {
    auto* d = static_cast<svcgss_req_data*>(rqstp->auth_data);
    if (!d || !d->ctx) return VERDICT_DENIED;
    const char* name = gss_service_to_auth_domain_name(d->ctx->mechctx->mech, d->service);
    auth_domain* dom = name ? auth_domain_find(name) : nullptr;
    if (!dom) return VERDICT_DENIED;
    // The request now holds the domain's reference, and release puts it.
    rqstp->gss_client = dom;
    const int v = svcauth_unix_set_client(rqstp);
    // Drop and close are passed on because the address lookup has to be tried again or given up.
    // Other results, a denial included, become OK: the domain found above already identifies the
    // caller.
    return v == VERDICT_DROP || v == VERDICT_CLOSE ? v : VERDICT_OK;
}

// Empties the slot before tearing the cache down. A slot that is null is skipped, which the
// shutdown relies on when gss_svc_init_net fails before the second cache is in place.
void drop_cache(net* ns, cache_detail** slot) {
    cache_detail* cd = *slot;
    if (!cd) return;
    *slot = nullptr;
    cache_purge(cd);
    cache_unregister_net(cd, ns);
    cache_destroy_net(cd, ns);
}

void gss_svc_shutdown_net(net* ns) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    // The proc file goes first, so that no write can set up a proxy client while the rest is being
    // removed.
    if (sn->use_gssp_entry) remove_proc_entry("use-gss-proxy", sn->proc_net_rpc);
    sn->use_gssp_entry = nullptr;
    clear_gssp_clnt(sn);
    drop_cache(ns, &sn->rsi_cache);
    drop_cache(ns, &sn->rsc_cache);
}

int gss_svc_init_net(net* ns) {
    sunrpc_net* sn = sunrpc_net_of(ns);
    cache_detail* cd = cache_create_net(&rsc_cache_template, ns);
    if (IS_ERR(cd)) return static_cast<int>(PTR_ERR(cd));
    const int err = cache_register_net(cd, ns);
    if (err) {
        cache_destroy_net(cd, ns);
        return err;
    }
    sn->rsc_cache = cd;
    cd = cache_create_net(&rsi_cache_template, ns);
    if (IS_ERR(cd) || cache_register_net(cd, ns)) {
        // This cache is not in its slot yet, so the shutdown would not find it and it is destroyed
        // here.
        if (!IS_ERR(cd)) cache_destroy_net(cd, ns);
        gss_svc_shutdown_net(ns);
        return -ENOMEM;
    }
    sn->rsi_cache = cd;
    sn->use_gss_proxy = -1;
    init_gssp_clnt(sn);
    // Created last: a write may arrive as soon as the file exists, and it needs the switch at -1
    // and the proxy client state initialised.
    sn->use_gssp_entry = proc_create_data("use-gss-proxy", 0600, sn->proc_net_rpc, &use_gss_proxy_ops, ns);
    if (!sn->use_gssp_entry) {
        gss_svc_shutdown_net(ns);
        return -ENOMEM;
    }
    return 0;
}

pernet_operations rpcsec_gss_net_ops = {{}, gss_svc_init_net, gss_svc_shutdown_net, nullptr, nullptr, 0};

}  // namespace

const svc_auth_ops svcauthops_gss = {
    "rpcsec_gss",           nullptr, RPC_AUTH_GSS, svcauth_gss_accept, svcauth_gss_release,
    svcauth_gss_domain_release, svcauth_gss_set_client,
};

extern "C" {

int gss_svc_init() {
    int err = svc_auth_register(RPC_AUTH_GSS, &svcauthops_gss);
    if (err) return err;
    err = register_pernet_subsys(&rpcsec_gss_net_ops);
    // Undoes the flavour's registration, so a failed start leaves nothing registered.
    if (err) svc_auth_unregister(RPC_AUTH_GSS);
    return err;
}

void gss_svc_shutdown() {
    // Takes things down in the reverse order of gss_svc_init.
    unregister_pernet_subsys(&rpcsec_gss_net_ops);
    svc_auth_unregister(RPC_AUTH_GSS);
}

// The string belongs to the context, not to the caller, and is covered by the request's reference,
// which svcauth_gss_release drops. Null for another auth flavour, without a context, or when no
// principal was given.
const char* svc_gss_principal(svc_rqst* rqstp) {
    if (rqstp->auth_ops != &svcauthops_gss) return nullptr;
    auto* d = static_cast<const svcgss_req_data*>(rqstp->auth_data);
    return d && d->ctx ? d->ctx->cred.principal : nullptr;
}

// The window check alone, for the in-image suites.
bool svcauth_gss_seq_window_check(void* window, u32 seq) { return seq_check(static_cast<gss_seq_window*>(window), seq); }
unsigned svcauth_gss_seq_window_size() { return sizeof(gss_seq_window); }
}
