// NLM messages of versions 1 and 3 (32-byte handles, 32-bit ranges) and 4
// (handles up to 128 bytes, 64-bit ranges): the server's argument decoders
// and result encoders, with the limits the program enforces.
#include <ulvek/string.h>

#include "xdr.h"

namespace lockd {

namespace {

// Arguments are read from the request's head segment alone, so a message decodes only if it lies
// wholly inside that segment.
xdr_word* head_end(svc_rqst* rqstp) {
    return reinterpret_cast<xdr_word*>(static_cast<u8*>(rqstp->arg.head_seg.iov_base) + rqstp->arg.head_seg.iov_len);
}

// Every reader checks its room first; a short call is undecodable.
struct reader {
    xdr_word* p;
    xdr_word* end;
    bool ok = true;
    // Failure sticks: once ok is false every later read fails too, so a decoder can run to its end
    // and test ok once. A null p, or one already beyond end, fails here as well.
    bool need(u32 words) {
        if (!ok || !p || end - p < static_cast<long>(words)) ok = false;
        return ok;
    }
    // A failed read yields 0, which the wire can also carry, so the value means nothing until ok
    // has been checked.
    u32 word() { return need(1) ? be32_to_cpu(*p++) : 0; }
    // An opaque of at most max bytes, kept in place.
    const u8* opaque(u32 max, u32* len) {
        u32 n = word();
        // The limit is tested before the length is rounded up to whole words. XDR pads to four
        // bytes, so a length of 5 takes two words and both must be present.
        if (!ok || n > max || !need(XDR_QUADLEN(n))) {
            ok = false;
            return nullptr;
        }
        // The result points into the request buffer and has no terminating null, so it must be
        // used together with its length and not after the buffer is gone.
        auto* b = reinterpret_cast<const u8*>(p);
        p += XDR_QUADLEN(n);
        *len = n;
        return b;
    }
};

void get_cookie(reader& r, nlm_cookie_buf* c) {
    u32 len = 0;
    const u8* b = r.opaque(NLM_MAXCOOKIELEN, &len);
    if (!r.ok) return;
    // An empty cookie is replaced by four zero bytes, so the encoders, which echo the cookie, send
    // a length of 4 and not 0.
    if (len == 0) {
        c->len = 4;
        memset(c->data, 0, 4);
    } else {
        c->len = len;
        memcpy(c->data, b, len);
    }
}

void get_fh(reader& r, svc_fh_bytes* fh, bool v4) {
    u32 len = r.word();
    // Both forms carry a length word; version 4 accepts 0 to 128 bytes, the older versions exactly
    // 32. The bound must hold before the copy below.
    if (!r.ok || (v4 ? len > 128 : len != 32) || !r.need(XDR_QUADLEN(len))) {
        r.ok = false;
        return;
    }
    // Clearing first leaves no bytes of an earlier handle behind a shorter one.
    memset(fh->data, 0, sizeof fh->data);
    memcpy(fh->data, r.p, len);
    fh->size = static_cast<u16>(len);
    r.p += XDR_QUADLEN(len);
}

void get_lock(reader& r, nlm_lock_desc* lock, bool v4) {
    lock->caller = reinterpret_cast<const char*>(r.opaque(NLM_MAXSTRLEN, &lock->len));
    get_fh(r, &lock->fh, v4);
    lock->oh = r.opaque(NLM_MAXSTRLEN, &lock->oh_len);
    lock->svid = r.word();
    file_lock* fl = &lock->fl;
    // This wipes the whole lock, so a decoder that wants another type must set it after get_lock
    // returns. The pid is the id the remote caller sent, not a local process.
    locks_init_lock(fl);
    fl->fl_owner = current->files;
    fl->fl_pid = lock->svid;
    fl->fl_flags = FL_POSIX;
    fl->fl_type = F_RDLCK;
    if (v4) {
        if (!r.need(4)) return;
        u64 start, len;
        r.p = xdr_decode_hyper(r.p, &start);
        r.p = xdr_decode_hyper(r.p, &len);
        // A range no lock can hold is not a decoding failure: the message still decodes, and the
        // flag leaves the answer to the code that acts on the lock.
        lock->bad_range = !nlm_set_range(fl, start, len);
    } else {
        u32 start = r.word();
        u32 len = r.word();
        lock->bad_range = !nlm_set_range32(fl, start, len);
    }
}

bool done(svc_rqst* rqstp, const reader& r) { return r.ok && xdr_argsize_check_lockd(rqstp, r.p); }

reader make_reader(svc_rqst* rqstp, xdr_word* p) { return reader{p, head_end(rqstp)}; }

s64 clamp(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// A peer's range becomes a lock only if a lock can hold it: a start past
// the largest offset (or, in 32 bits, a negative one) or an end that wraps
// below the start would make a lock no unlock-all range ever covers.
bool nlm_set_range(file_lock* fl, u64 start, u64 len) {
    // The sum may wrap. Start 100 with length 50 gives 100 to 149; start 10 with length 2^64 - 4
    // wraps to end 5, below the start, and is refused. A length of 0 or a negative end means up to
    // OFFSET_MAX.
    s64 end = static_cast<s64>(start + len - 1);
    fl->fl_start = static_cast<loff_t>(start & static_cast<u64>(OFFSET_MAX));
    fl->fl_end = (len == 0 || end < 0) ? OFFSET_MAX : end;
    return start <= static_cast<u64>(OFFSET_MAX) && fl->fl_end >= fl->fl_start;
}

bool nlm_set_range32(file_lock* fl, u32 start, u32 len) {
    // The sum is taken in 32 bits before it is widened. Start 0x7fffffff with length 2 gives a
    // negative end, hence OFFSET_MAX; start 0xfffffff0 is -16, is stored as 0 and makes the result
    // false.
    s32 s = static_cast<s32>(start);
    s32 end = static_cast<s32>(start + len - 1);
    fl->fl_start = s < 0 ? 0 : s;
    fl->fl_end = (len == 0 || end < 0) ? OFFSET_MAX : end;
    return s >= 0 && fl->fl_end >= fl->fl_start;
}

bool xdr_argsize_check_lockd(svc_rqst* rqstp, xdr_word* p) {
    auto* base = static_cast<u8*>(rqstp->arg.head_seg.iov_base);
    auto* pos = reinterpret_cast<u8*>(p);
    // A position equal to the end is valid: it means that the arguments filled the segment
    // exactly.
    return pos >= base && pos <= base + rqstp->arg.head_seg.iov_len;
}

xdr_word* encode_range(xdr_word* p, const file_lock* fl, bool v4) {
    if (v4) {
        // The inverse of nlm_set_range: 100 to 149 goes out as start 100, length 50, and a lock up
        // to OFFSET_MAX as length 0. The lowest 64-bit value is raised by one, so its magnitude
        // stays representable.
        constexpr s64 MIN = -0x7fffffffffffffffll;
        s64 start = fl->fl_start == (-0x7fffffffffffffffll - 1) ? MIN : fl->fl_start;
        s64 len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
        if (len == (-0x7fffffffffffffffll - 1)) len = MIN;
        p = xdr_encode_hyper(p, static_cast<u64>(start));
        return xdr_encode_hyper(p, static_cast<u64>(len));
    }
    // The older versions have 32-bit fields, so larger values are clamped, not truncated: a start
    // of 5000000000 is sent as 2147483647.
    s64 start = clamp(fl->fl_start, -2147483647, 2147483647);
    s64 len = fl->fl_end == OFFSET_MAX ? 0 : clamp(fl->fl_end - fl->fl_start + 1, -2147483647, 2147483647);
    *p++ = cpu_to_be32(static_cast<u32>(start));
    *p++ = cpu_to_be32(static_cast<u32>(len));
    return p;
}

template <bool V4>
int decode_testargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    reader r = make_reader(rqstp, p);
    get_cookie(r, &a->cookie);
    // This word precedes the lock on the wire, but get_lock resets the type to F_RDLCK, so it is
    // kept aside and applied afterwards.
    u32 exclusive = r.word();
    get_lock(r, &a->lock, V4);
    if (exclusive) a->lock.fl.fl_type = F_WRLCK;
    return done(rqstp, r);
}

template <bool V4>
int decode_lockargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    reader r = make_reader(rqstp, p);
    get_cookie(r, &a->cookie);
    a->block = r.word();
    u32 exclusive = r.word();
    get_lock(r, &a->lock, V4);
    if (exclusive) a->lock.fl.fl_type = F_WRLCK;
    a->reclaim = r.word();
    a->state = r.word();
    // Not read from the wire: every decoded lock request asks for monitoring of its peer.
    a->monitor = 1;
    return done(rqstp, r);
}

template <bool V4>
int decode_cancargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    reader r = make_reader(rqstp, p);
    get_cookie(r, &a->cookie);
    a->block = r.word();
    u32 exclusive = r.word();
    get_lock(r, &a->lock, V4);
    if (exclusive) a->lock.fl.fl_type = F_WRLCK;
    return done(rqstp, r);
}

template <bool V4>
int decode_unlockargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    reader r = make_reader(rqstp, p);
    get_cookie(r, &a->cookie);
    get_lock(r, &a->lock, V4);
    // Unlock arguments carry no exclusive word; the type is forced after get_lock has set a read
    // lock.
    a->lock.fl.fl_type = F_UNLCK;
    return done(rqstp, r);
}

template <bool V4>
int decode_shareargs(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    reader r = make_reader(rqstp, p);
    get_cookie(r, &a->cookie);
    nlm_lock_desc* l = &a->lock;
    // Share arguments have no owner id or range, and get_lock is not used, so the lock is cleared
    // here and both ids are set to all ones.
    memset(l, 0, sizeof(*l));
    locks_init_lock(&l->fl);
    l->svid = ~0u;
    l->fl.fl_pid = ~0u;
    l->caller = reinterpret_cast<const char*>(r.opaque(NLM_MAXSTRLEN, &l->len));
    get_fh(r, &l->fh, V4);
    l->oh = r.opaque(NLM_MAXSTRLEN, &l->oh_len);
    a->fsm_mode = r.word();
    a->fsm_access = r.word();
    a->reclaim = r.word();
    return done(rqstp, r);
}

int decode_notify(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<nlm_call_args*>(argp);
    reader r = make_reader(rqstp, p);
    a->lock.caller = reinterpret_cast<const char*>(r.opaque(NLM_MAXSTRLEN, &a->lock.len));
    a->state = r.word();
    return done(rqstp, r);
}

int decode_reboot(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<nlm_reboot*>(argp);
    reader r = make_reader(rqstp, p);
    a->mon = reinterpret_cast<const char*>(r.opaque(NLM_MAXSTRLEN, &a->len));
    a->state = r.word();
    // The private cookie is 16 bytes, four words with no length in front. If they are missing, ok
    // turns false and done rejects the message.
    if (r.need(4)) {
        memcpy(a->priv, r.p, 16);
        r.p += 4;
    }
    return done(rqstp, r);
}

int decode_res(svc_rqst* rqstp, xdr_word* p, void* argp) {
    auto* a = static_cast<nlm_call_res*>(argp);
    reader r = make_reader(rqstp, p);
    get_cookie(r, &a->cookie);
    // The status stays in network byte order, as the encoders also send it unswapped.
    if (r.need(1)) a->status = *r.p++;
    return done(rqstp, r);
}

int decode_void(svc_rqst* rqstp, xdr_word* p, void*) { return xdr_argsize_check_lockd(rqstp, p); }

namespace {

bool fits(svc_rqst* rqstp, xdr_word* p) {
    kvec* v = &rqstp->res.head_seg;
    // The reply's length is the distance from the buffer's start to p, so p must be the position
    // after the last word written.
    v->iov_len = static_cast<size_t>(reinterpret_cast<u8*>(p) - static_cast<u8*>(v->iov_base));
    return v->iov_len <= PAGE_SIZE;
}

}  // namespace

template <bool V4>
int encode_testres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<nlm_call_res*>(resp);
    p = xdr_encode_opaque(p, r->cookie.data, r->cookie.len);
    *p++ = r->status;
    // The holder's description follows the status only for a denied test; any other status ends
    // the reply here.
    if (r->status == nlm_status(NLM_LCK_DENIED)) {
        *p++ = r->lock.fl.fl_type == F_RDLCK ? xdr_zero : xdr_one;
        *p++ = cpu_to_be32(r->lock.svid);
        p = xdr_encode_opaque(p, r->lock.oh, r->lock.oh_len);
        p = encode_range(p, &r->lock.fl, V4);
    }
    return fits(rqstp, p);
}

int encode_res(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<nlm_call_res*>(resp);
    p = xdr_encode_opaque(p, r->cookie.data, r->cookie.len);
    *p++ = r->status;
    return fits(rqstp, p);
}

// A share reply has one more word than a plain one, the sequence, which is sent as zero.
int encode_shareres(svc_rqst* rqstp, xdr_word* p, void* resp) {
    auto* r = static_cast<nlm_call_res*>(resp);
    p = xdr_encode_opaque(p, r->cookie.data, r->cookie.len);
    *p++ = r->status;
    *p++ = xdr_zero;
    return fits(rqstp, p);
}

int encode_void(svc_rqst* rqstp, xdr_word* p, void*) { return fits(rqstp, p); }

// The template bodies are in this file, so users of the header link against these instances; a
// coder without its line here would not link.
template int decode_testargs<true>(svc_rqst*, xdr_word*, void*);
template int decode_testargs<false>(svc_rqst*, xdr_word*, void*);
template int decode_lockargs<true>(svc_rqst*, xdr_word*, void*);
template int decode_lockargs<false>(svc_rqst*, xdr_word*, void*);
template int decode_cancargs<true>(svc_rqst*, xdr_word*, void*);
template int decode_cancargs<false>(svc_rqst*, xdr_word*, void*);
template int decode_unlockargs<true>(svc_rqst*, xdr_word*, void*);
template int decode_unlockargs<false>(svc_rqst*, xdr_word*, void*);
template int decode_shareargs<true>(svc_rqst*, xdr_word*, void*);
template int decode_shareargs<false>(svc_rqst*, xdr_word*, void*);
template int encode_testres<true>(svc_rqst*, xdr_word*, void*);
template int encode_testres<false>(svc_rqst*, xdr_word*, void*);

}  // namespace lockd
