// Callback messages and operations: CB_NULL and CB_COMPOUND of the
// callback program. The compound is decoded straight from the call's
// head and answered straight into the reply's, one operation at a time;
// every length and count from the wire is checked against what arrived
// before it is used, and anything the server may not send (an operation
// out of place or for another minor version, a handle over the limit, a
// stateid we never held) is answered with the error the protocol gives.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/svc.h>

#include "nfs4_fs.h"
#include "nfs4callback.h"
#include "pnfs.h"

namespace nfs {

namespace {

enum : u32 {
    OP_CB_GETATTR = 3, OP_CB_RECALL = 4, OP_CB_LAYOUTRECALL = 5, OP_CB_NOTIFY = 6, OP_CB_PUSH_DELEG = 7,
    OP_CB_RECALL_ANY = 8, OP_CB_RECALLABLE_OBJ_AVAIL = 9, OP_CB_RECALL_SLOT = 10, OP_CB_SEQUENCE = 11,
    OP_CB_WANTS_CANCELLED = 12, OP_CB_NOTIFY_LOCK = 13, OP_CB_NOTIFY_DEVICEID = 14, OP_CB_OFFLOAD = 15,
    OP_CB_ILLEGAL = 10044,
};
constexpr u32 NFS4ERR_BADHANDLE = 10001, NFS4ERR_INVAL = 22,
              NFS4ERR_OP_NOT_IN_SESSION = 10071;
constexpr u32 CB_TAG_MAX = 500, CB_FH_MAX = 128;

// Reads the call's arguments in place. A call that ends before what it
// announced is said in the log, whichever field it cuts.
struct cb_reader {
    const u8* p;
    u32 left;
    static void cut() { pr_warn("NFS: NFSv4 callback reply buffer overflowed!\n"); }
    bool get(u32* v) {
        if (left < 4) {
            cut();
            return false;
        }
        *v = be32_to_cpu(*reinterpret_cast<const xdr_word*>(p));
        p += 4;
        left -= 4;
        return true;
    }
    bool get(u64* v) {
        u32 hi, lo;
        if (!get(&hi) || !get(&lo)) return false;
        *v = static_cast<u64>(hi) << 32 | lo;
        return true;
    }
    // N bytes and their padding; null when they did not all arrive.
    const u8* bytes(u32 n) {
        const u32 padded = (n + 3) & ~3u;
        if (n > left || padded > left) {
            cut();
            return nullptr;
        }
        const u8* b = p;
        p += padded;
        left -= padded;
        return b;
    }
};

// Writes the reply after what the RPC layer already put there.
struct cb_writer {
    kvec* v;
    u32 cap;
    u32 room() const { return cap > v->iov_len ? cap - static_cast<u32>(v->iov_len) : 0; }
    u8* reserve(u32 n) {
        if (room() < n) return nullptr;
        u8* at = static_cast<u8*>(v->iov_base) + v->iov_len;
        v->iov_len += n;
        return at;
    }
    bool put(u32 w) {
        u8* at = reserve(4);
        if (!at) return false;
        *reinterpret_cast<xdr_word*>(at) = cpu_to_be32(w);
        return true;
    }
    bool put(u64 w) { return put(static_cast<u32>(w >> 32)) && put(static_cast<u32>(w)); }
    bool put_bytes(const void* b, u32 n) {
        const u32 padded = (n + 3) & ~3u;
        u8* at = reserve(padded);
        if (!at) return false;
        memcpy(at, b, n);
        memset(at + n, 0, padded - n);
        return true;
    }
};

// What one compound carries from operation to operation.
struct cb_process_state {
    svc_rqst* rqstp;
    u32 minorversion;
    nfs4_client* c4;    // held (the clients' mutex) until the end
    u32 replay_status;  // CB_SEQUENCE found an uncached replay: every later operation fails with it
    u32 slotid;         // the back-channel slot CB_SEQUENCE took, given back at the end
};

u32 decode_fh(cb_reader* r, nfs_fh* fh) {
    u32 len;
    if (!r->get(&len)) return NFS4ERR_RESOURCE;
    if (len > CB_FH_MAX || len > sizeof(fh->bytes)) return NFS4ERR_BADHANDLE;
    const u8* b = r->bytes(len);
    if (!b) return NFS4ERR_RESOURCE;
    memset(fh, 0, sizeof(*fh));
    fh->length = static_cast<u16>(len);
    memcpy(fh->bytes, b, len);
    return 0;
}

// A bitmap's first two words; more are skipped.
u32 decode_bitmap(cb_reader* r, u32 words[2]) {
    u32 n;
    words[0] = words[1] = 0;
    if (!r->get(&n)) return NFS4ERR_RESOURCE;
    if (n > r->left / 4) return cb_reader::cut(), NFS4ERR_RESOURCE;
    for (u32 k = 0; k < n; k++) {
        u32 w;
        if (!r->get(&w)) return NFS4ERR_RESOURCE;
        if (k < 2) words[k] = w;
    }
    return 0;
}

u32 decode_stateid(cb_reader* r, nfs4_stateid* sid) {
    const u8* b = r->bytes(16);
    if (!b) return NFS4ERR_RESOURCE;
    sid->seqid = be32_to_cpu(*reinterpret_cast<const xdr_word*>(b));
    memcpy(sid->other, b + 4, NFS4_OTHER_SIZE);
    return 0;
}

bool need_client(const cb_process_state* ps) { return ps->c4 != nullptr; }

// ---- operations ----

struct cb_getattr_res {
    u32 w0, w1;
    u64 change, size;
    timespec ctime, mtime;
};

u32 cb_getattr(cb_reader* r, cb_process_state* ps, cb_getattr_res* res) {
    nfs_fh fh;
    u32 want[2];
    u32 st = decode_fh(r, &fh);
    if (!st) st = decode_bitmap(r, want);
    if (st) return st;
    if (!need_client(ps)) return NFS4ERR_OP_NOT_IN_SESSION;
    inode* i = nfs_delegation_find_inode(ps->c4, &fh);
    if (!i) return NFS4ERR_BADHANDLE;
    // Only a write delegation makes our view of the file the true one.
    const bool ok = nfs_delegation_for_getattr(i, &res->change);
    res->size = static_cast<u64>(i_size_read(i));
    res->ctime = i->i_ctime;
    res->mtime = i->i_mtime;
    iput(i);
    if (!ok) return NFS4ERR_BADHANDLE;
    res->w0 = want[0] & ((1u << FA_CHANGE) | (1u << FA_SIZE));
    res->w1 = want[1] & ((1u << (FA_TIME_METADATA - 32)) | (1u << (FA_TIME_MODIFY - 32)));
    return 0;
}

bool encode_getattr_res(cb_writer* w, const cb_getattr_res* res) {
    const u32 nwords = res->w1 ? 2 : (res->w0 ? 1 : 0);
    bool ok = w->put(nwords);
    if (nwords >= 1) ok = ok && w->put(res->w0);
    if (nwords >= 2) ok = ok && w->put(res->w1);
    u8* len_at = ok ? w->reserve(4) : nullptr;
    if (!len_at) return false;
    const size_t start = w->v->iov_len;
    auto put_time = [&](const timespec& t) {
        return w->put(static_cast<u64>(static_cast<s64>(t.tv_sec))) && w->put(static_cast<u32>(t.tv_nsec));
    };
    if (res->w0 & (1u << FA_CHANGE)) ok = ok && w->put(res->change);
    if (res->w0 & (1u << FA_SIZE)) ok = ok && w->put(res->size);
    if (res->w1 & (1u << (FA_TIME_METADATA - 32))) ok = ok && put_time(res->ctime);
    if (res->w1 & (1u << (FA_TIME_MODIFY - 32))) ok = ok && put_time(res->mtime);
    if (!ok) return false;
    *reinterpret_cast<xdr_word*>(len_at) = cpu_to_be32(static_cast<u32>(w->v->iov_len - start));
    return true;
}

u32 cb_recall(cb_reader* r, cb_process_state* ps) {
    nfs4_stateid sid;
    u32 truncate;
    nfs_fh fh;
    u32 st = decode_stateid(r, &sid);
    if (!st && !r->get(&truncate)) st = NFS4ERR_RESOURCE;
    if (!st) st = decode_fh(r, &fh);
    if (st) return st;
    if (!need_client(ps)) return NFS4ERR_OP_NOT_IN_SESSION;
    inode* i = nfs_delegation_find_inode(ps->c4, &fh);
    if (!i) return NFS4ERR_BADHANDLE;
    const int err = nfs_async_inode_return_delegation(i, &sid);
    iput(i);
    if (err == -ENOENT) return NFS4ERR_BAD_STATEID;
    return err ? NFS4ERR_RESOURCE : 0;
}

// A recall of one file's range, of a file system or of every layout: the
// segments under it are dropped, and the answer that we hold nothing
// matching stands for their return; while I/O still holds some, the server
// is told to ask again.
u32 cb_layoutrecall(cb_reader* r, cb_process_state* ps) {
    u32 type, iomode, changed, recall;
    if (!r->get(&type) || !r->get(&iomode) || !r->get(&changed) || !r->get(&recall)) return NFS4ERR_BADXDR;
    nfs_fh fh;
    nfs4_stateid sid;
    layout_range range = {iomode, 0, 0};
    u64 major = 0, minor = 0;
    if (recall == 1) {
        const u32 st = decode_fh(r, &fh);
        if (st) return st;
        if (!r->get(&range.offset) || !r->get(&range.length)) return NFS4ERR_BADXDR;
        if (decode_stateid(r, &sid)) return NFS4ERR_RESOURCE;
    } else if (recall == 2) {
        if (!r->get(&major) || !r->get(&minor)) return NFS4ERR_BADXDR;
    } else if (recall != 3) {
        return NFS4ERR_BADXDR;
    }
    if (!need_client(ps)) return NFS4ERR_OP_NOT_IN_SESSION;
    if (recall == 1) return pnfs_recall_file_layout(ps->c4, &fh, &range, &sid);
    return pnfs_recall_bulk(ps->c4, recall == 2, major, minor);
}

u32 cb_recall_any(cb_reader* r, cb_process_state* ps) {
    u32 keep, mask[2];
    if (!r->get(&keep)) return NFS4ERR_BADXDR;
    const u32 st = decode_bitmap(r, mask);
    if (st) return st;
    if (!need_client(ps)) return NFS4ERR_OP_NOT_IN_SESSION;
    if (mask[0] & ~0xF31Fu) return NFS4ERR_INVAL;
    u32 fmode = 0;
    if (mask[0] & 0x1) fmode |= FMODE_READ;
    if (mask[0] & 0x2) fmode |= FMODE_WRITE;
    if (mask[0] & (1u << 3)) ignore_result(pnfs_recall_bulk(ps->c4, false, 0, 0));  // file layouts
    if (fmode) nfs_expire_unused_delegation_types(ps->c4, fmode);
    return 0;
}

u32 cb_recall_slot(cb_reader* r, cb_process_state* ps) {
    u32 target;
    if (!r->get(&target)) return NFS4ERR_BADXDR;
    if (!need_client(ps)) return NFS4ERR_OP_NOT_IN_SESSION;
    // Slots above the target are used no more once they are free.
    nfs41_set_target_slotid(&ps->c4->session->fc, target);
    nfs41_server_notify_target_slotid_update(ps->c4);
    return 0;
}

// A changed or deleted device leaves the cache: it is fetched again when
// a layout names it.
u32 cb_notify_deviceid(cb_reader* r, cb_process_state* ps) {
    u32 n;
    if (!r->get(&n)) return NFS4ERR_BADXDR;
    // The count is a signed one on the wire: none or fewer is an empty list.
    if (static_cast<s32>(n) <= 0) n = 0;
    if (n > r->left / 32) return cb_reader::cut(), NFS4ERR_BADXDR;
    for (u32 k = 0; k < n; k++) {
        const u8* b = r->bytes(32);
        if (!b) return NFS4ERR_BADXDR;
        auto word = [&](u32 at) { return be32_to_cpu(*reinterpret_cast<const xdr_word*>(b + at)); };
        const u32 nbits = word(0), type_bit = word(4), len = word(8);
        if (nbits != 1) return NFS4ERR_INVAL;
        // The mask word of one kind: change is 1 << 1, delete 1 << 2.
        if (type_bit == 2) {  // a change: its immediate flag follows
            u32 immediate;
            if (len != 24) return NFS4ERR_INVAL;
            if (!r->get(&immediate)) return NFS4ERR_BADXDR;
        } else if (type_bit == 4) {
            if (len != 20) return NFS4ERR_INVAL;
        } else {
            return NFS4ERR_INVAL;
        }
        if (ps->c4 && word(12) == LAYOUT4_NFSV4_1_FILES) pnfs_forget_device(ps->c4, b + 16);
    }
    if (!need_client(ps)) return NFS4ERR_OP_NOT_IN_SESSION;
    return 0;
}

// The answer to a replay the server wants cached: no callback reply is kept.
constexpr u32 NFS4ERR_REP_TOO_BIG_TO_CACHE = 10067;

}  // namespace

// The back channel's slot for one CB_SEQUENCE: its sequence must follow
// on (or be the replay we cannot answer, or wrap). While the table drains
// the server is told to wait, or, when the drain is for a reset of the
// session, that the session is gone.
u32 back_channel_sequence(nfs4_client* c4, u32 slotid, u32 seqid, u32 cache_this) {
    nfs4_session* sess = c4->session;
    if (!sess || !sess->bc_max_requests) return NFS4ERR_BADSESSION;
    nfs4_slot_table* t = &sess->bc;
    spin_guard g(&t->lock);
    if (sess->dead) return NFS4ERR_BADSESSION;
    if (nfs4_slot_tbl_draining(t))
        return test_bit(CL_SESSION_RESET, &c4->cl_state) ? NFS4ERR_BADSESSION : NFS4ERR_DELAY;
    nfs4_slot* slot = slotid <= t->max_slotid ? nfs4_lookup_slot(t, slotid) : nullptr;
    if (!slot) return NFS4ERR_BADSLOT;
    if (seqid == slot->seq_nr + 1) {
        slot->seq_nr = seqid;
    } else if (seqid == slot->seq_nr && cache_this == 0) {
        return NFS4ERR_RETRY_UNCACHED_REP;
    } else if (seqid == slot->seq_nr && cache_this == 1) {
        return NFS4ERR_REP_TOO_BIG_TO_CACHE;  // we keep no callback replies
    } else if (seqid == 1 && slot->seq_nr == 0xFFFFFFFF) {
        slot->seq_nr = 1;
    } else {
        return NFS4ERR_SEQ_MISORDERED;
    }
    t->highest_used_slotid = slotid;
    return 0;
}

namespace {

// The end of the compound: the slot is free, and a session reset that
// waited for it goes on.
void back_channel_release(nfs4_session* sess, u32 slotid) {
    if (slotid == NFS4_NO_SLOT) return;
    nfs4_slot_table* t = &sess->bc;
    spin_guard g(&t->lock);
    t->highest_used_slotid = NFS4_NO_SLOT;
    nfs4_slot_tbl_drain_complete(t);
}

// Whether fore-channel slot SLOTID carries call SEQID now.
bool fore_call_in_flight(nfs4_slot_table* t, u32 slotid, u32 seqid) {
    if (slotid >= NFS4_MAX_SLOT_TABLE) return false;
    spin_guard g(&t->lock);
    if (!test_bit(slotid, t->used_slots)) return false;
    const nfs4_slot* slot = nfs4_lookup_slot(t, slotid);
    return slot && slot->seq_nr == seqid;
}

struct cb_sequence_res {
    u8 sessionid[NFS4_SESSIONID_SIZE];
    u32 seqid, slotid, highest, target;
};

u32 cb_sequence(cb_reader* r, cb_process_state* ps, cb_sequence_res* res) {
    memset(res, 0, sizeof(*res));
    const u8* sid = r->bytes(NFS4_SESSIONID_SIZE);
    u32 seqid, slotid, highest, cache_this, nlists;
    if (!sid || !r->get(&seqid) || !r->get(&slotid) || !r->get(&highest) || !r->get(&cache_this) ||
        !r->get(&nlists))
        return NFS4ERR_RESOURCE;
    // The referring-call lists are read whole before anything is done: a
    // request cut short takes no slot and moves no sequence.
    cb_reader lists = *r;
    if (nlists > r->left / 20) return cb_reader::cut(), NFS4ERR_RESOURCE;
    for (u32 l = 0; l < nlists; l++) {
        u32 ncalls;
        if (!r->bytes(NFS4_SESSIONID_SIZE) || !r->get(&ncalls)) return NFS4ERR_RESOURCE;
        if (ncalls > 0x1FFFFFFF) return cb_reader::cut(), NFS4ERR_RESOURCE;
        if (!r->bytes(ncalls * 8)) return NFS4ERR_RESOURCE;
    }
    nfs4_client* c4 = nfs4_find_client_sessionid(svc_addr_of(ps->rqstp), sid, ps->minorversion);
    if (!c4) return NFS4ERR_BADSESSION;
    ps->c4 = c4;
    u32 status = back_channel_sequence(c4, slotid, seqid, cache_this);
    if (status == 0) ps->slotid = slotid;
    // Referring calls: a callback that overtook the reply to a call of
    // ours still in flight waits for it.
    for (u32 l = 0; l < nlists && !status; l++) {
        const u8* lsid = lists.bytes(NFS4_SESSIONID_SIZE);
        u32 ncalls = 0;
        ignore_result(lists.get(&ncalls));
        const bool ours = !memcmp(lsid, c4->session->sessionid, NFS4_SESSIONID_SIZE);
        for (u32 k = 0; k < ncalls; k++) {
            u32 rseq = 0, rslot = 0;
            ignore_result(lists.get(&rseq) && lists.get(&rslot));
            if (ours && !status && fore_call_in_flight(&c4->session->fc, rslot, rseq)) status = NFS4ERR_DELAY;
        }
    }
    if (status == NFS4ERR_RETRY_UNCACHED_REP) {
        ps->replay_status = status;
        return 0;
    }
    if (status == 0) {
        memcpy(res->sessionid, sid, NFS4_SESSIONID_SIZE);
        res->seqid = seqid;
        res->slotid = slotid;
    }
    return status;
}

bool encode_cb_sequence_res(cb_writer* w, const cb_sequence_res* res) {
    return w->put_bytes(res->sessionid, NFS4_SESSIONID_SIZE) && w->put(res->seqid) && w->put(res->slotid) &&
           w->put(res->highest) && w->put(res->target);
}

// Which operations a minor version takes, and where (each taken one has
// its entry in callback_ops).
constexpr u32 check_op(u32 minor, u32 op, u32 index) {
    if (minor == 0) return op == OP_CB_GETATTR || op == OP_CB_RECALL ? 0 : NFS4ERR_OP_ILLEGAL;
    if (op == OP_CB_SEQUENCE) return index == 0 ? 0 : NFS4ERR_SEQUENCE_POS;
    if (index == 0) return NFS4ERR_OP_NOT_IN_SESSION;
    switch (op) {
    case OP_CB_GETATTR: case OP_CB_RECALL: case OP_CB_LAYOUTRECALL: case OP_CB_RECALL_ANY: case OP_CB_RECALL_SLOT:
    case OP_CB_NOTIFY_DEVICEID:
        return 0;
    case OP_CB_NOTIFY: case OP_CB_PUSH_DELEG: case OP_CB_RECALLABLE_OBJ_AVAIL: case OP_CB_WANTS_CANCELLED:
    case OP_CB_NOTIFY_LOCK:
        return NFS4ERR_NOTSUPP;
    case OP_CB_OFFLOAD: return minor >= 2 ? NFS4ERR_NOTSUPP : NFS4ERR_OP_ILLEGAL;
    default: return NFS4ERR_OP_ILLEGAL;
    }
}

// What an operation answers with beyond its status.
union cb_result {
    cb_getattr_res getattr;
    cb_sequence_res sequence;
};

// The callback operations by number: each reads its own arguments and
// acts on them; those with a result body have an encoder for it.
struct callback_op {
    u32 (*process)(cb_reader* r, cb_process_state* ps, cb_result* res);
    bool (*encode)(cb_writer* w, const cb_result* res);
};
constexpr callback_op callback_ops[OP_CB_NOTIFY_DEVICEID + 1] = {
    {}, {}, {},
    /* 3 CB_GETATTR */
    {[](cb_reader* r, cb_process_state* ps, cb_result* res) { return cb_getattr(r, ps, &res->getattr); },
     [](cb_writer* w, const cb_result* res) { return encode_getattr_res(w, &res->getattr); }},
    /* 4 CB_RECALL */ {[](cb_reader* r, cb_process_state* ps, cb_result*) { return cb_recall(r, ps); }, nullptr},
    /* 5 CB_LAYOUTRECALL */ {[](cb_reader* r, cb_process_state* ps, cb_result*) { return cb_layoutrecall(r, ps); }, nullptr},
    {}, {},
    /* 8 CB_RECALL_ANY */ {[](cb_reader* r, cb_process_state* ps, cb_result*) { return cb_recall_any(r, ps); }, nullptr},
    {},
    /* 10 CB_RECALL_SLOT */ {[](cb_reader* r, cb_process_state* ps, cb_result*) { return cb_recall_slot(r, ps); }, nullptr},
    /* 11 CB_SEQUENCE */
    {[](cb_reader* r, cb_process_state* ps, cb_result* res) { return cb_sequence(r, ps, &res->sequence); },
     [](cb_writer* w, const cb_result* res) { return encode_cb_sequence_res(w, &res->sequence); }},
    {}, {},
    /* 14 CB_NOTIFY_DEVICEID */
    {[](cb_reader* r, cb_process_state* ps, cb_result*) { return cb_notify_deviceid(r, ps); }, nullptr},
};

// Every operation some minor version takes has its entry, and no other.
constexpr bool callback_ops_match() {
    for (u32 op = 0; op < sizeof(callback_ops) / sizeof(callback_ops[0]); op++) {
        const bool taken = check_op(2, op, 0) == 0 || check_op(2, op, 1) == 0;
        if (taken != (callback_ops[op].process != nullptr)) return false;
    }
    return true;
}
static_assert(callback_ops_match());


u32 nfs4_callback_compound(svc_rqst* rqstp, void*, void*) {
    kvec* argv = &rqstp->arg.head_seg;
    cb_reader r = {static_cast<const u8*>(argv->iov_base), static_cast<u32>(argv->iov_len)};
    cb_writer w = {&rqstp->res.head_seg, rqstp->res.capacity ? rqstp->res.capacity : static_cast<u32>(PAGE_SIZE)};
    u32 taglen, minor, ident, nops;
    if (!r.get(&taglen)) return cpu_to_be32(RPC_GARBAGE_ARGS);
    if (taglen > CB_TAG_MAX) {
        printk("NFS: NFSv4 CALLBACK %s: client sent tag of length %u\n", "decode_compound_hdr_arg", taglen);
        return cpu_to_be32(RPC_GARBAGE_ARGS);
    }
    const u8* tag = r.bytes(taglen);
    if (!tag || !r.get(&minor) || !r.get(&ident) || !r.get(&nops)) return cpu_to_be32(RPC_GARBAGE_ARGS);
    cb_process_state ps = {rqstp, minor, nullptr, 0, NFS4_NO_SLOT};
    u32 status = 0;
    if (minor > 2) {
        if (__printk_ratelimit(__func__)) pr_warn("NFS: %s: NFSv4 server callback with illegal minor version %u!\n",
                            "decode_compound_hdr_arg", minor);
        status = NFS4ERR_MINOR_VERS_MISMATCH;
        nops = 0;
    } else if (minor == 0) {
        // Only the server that holds this client's state may call it.
        ps.c4 = nfs4_find_client_ident(ident, svc_addr_of(rqstp));
        if (ps.c4 && !check_gss_callback_principal(ps.c4, rqstp)) {
            nfs4_put_callback_client(ps.c4);
            ps.c4 = nullptr;
        }
        if (!ps.c4) {
            set_bit(REQ_DROP, &rqstp->req_flags);
            return cpu_to_be32(RPC_SUCCESS);
        }
    }
    u8* status_at = w.reserve(4);
    const bool head_ok = status_at && w.put(taglen) && w.put_bytes(tag, taglen);
    u8* count_at = head_ok ? w.reserve(4) : nullptr;
    if (!count_at) {
        if (ps.c4) nfs4_put_callback_client(ps.c4);
        return cpu_to_be32(RPC_SYSTEM_ERR);
    }
    u32 answered = 0;
    for (u32 k = 0; k < nops && status == 0; k++) {
        u32 op;
        if (!r.get(&op)) {
            status = NFS4ERR_RESOURCE;
            break;
        }
        u32 st = check_op(minor, op, k);
        const u32 op_out = st == NFS4ERR_OP_ILLEGAL ? OP_CB_ILLEGAL : op;
        if (!st && ps.replay_status) st = ps.replay_status;
        const bool run = st == 0;
        if (run && w.room() < 8) st = NFS4ERR_RESOURCE;
        if (!w.put(op_out)) {
            status = NFS4ERR_RESOURCE;
            break;
        }
        answered++;
        if (run && st == 0) {
            const callback_op& o = callback_ops[op];
            cb_result res = {};
            st = o.process(&r, &ps, &res);
            if (st == 0 && o.encode) {
                // The status word, then the body; a body that does not fit
                // fails the compound with its status word left at 0.
                if (!w.put(0u)) {
                    answered--;
                    status = NFS4ERR_RESOURCE;
                    break;
                }
                if (!o.encode(&w, &res)) status = NFS4ERR_RESOURCE;
                continue;
            }
        }
        if (!w.put(st)) {
            answered--;
            status = NFS4ERR_RESOURCE;
            break;
        }
        status = st;
    }
    *reinterpret_cast<xdr_word*>(status_at) = cpu_to_be32(status);
    *reinterpret_cast<xdr_word*>(count_at) = cpu_to_be32(answered);
    if (ps.c4) {
        back_channel_release(ps.c4->session, ps.slotid);
        nfs4_put_callback_client(ps.c4);
    }
    return cpu_to_be32(RPC_SUCCESS);
}

u32 cb_null(svc_rqst*, void*, void*) { return cpu_to_be32(RPC_SUCCESS); }

int decode_void(svc_rqst*, xdr_word*, void*) { return 1; }
int encode_void(svc_rqst* rqstp, xdr_word*, void*) { return rqstp->res.head_seg.iov_len <= 4096; }

// AUTH_NULL may only ping; GSS is not taken on a back channel. (A GSS
// caller's credential carries its pseudo-flavour: the flavour is that of
// the authenticator that took the call.)
int nfs_callback_authenticate(svc_rqst* rqstp) {
    if (nfs4_callback_is_gss(rqstp)) return rqstp->server->backchannel_transport ? VERDICT_DENIED : VERDICT_OK;
    if (rqstp->cred.flavour == RPC_AUTH_NULL) return rqstp->proc_number == 0 ? VERDICT_OK : VERDICT_DENIED;
    return VERDICT_OK;
}

constinit svc_proc_entry nfs4_callback_procedures1[2] = {
    {cb_null, decode_void, encode_void, nullptr, 0, 0, 0, 0, 1},
    {nfs4_callback_compound, nullptr, encode_void, nullptr, 256, 256, 0, 0, 3072},
};
constinit const svc_version nfs4_callback_version1 = {1, 2, nfs4_callback_procedures1, 2048, VERS_HIDDEN, nullptr};
constinit const svc_version nfs4_callback_version4 = {4, 2, nfs4_callback_procedures1, 2048, VERS_HIDDEN, nullptr};
constinit const svc_version* const nfs4_callback_versions[5] = {nullptr, &nfs4_callback_version1, nullptr, nullptr,
                                                                 &nfs4_callback_version4};
constinit svc_program_stats nfs4_callback_stats;

}  // namespace

constinit svc_program nfs4_callback_program = {
    .next = nullptr,
    .number = 0x40000000,
    .low_version = 1,
    .high_version = 4,
    .version_count = 5,
    .versions = nfs4_callback_versions,
    .name = "NFSv4 callback",
    .class_name = "nfs",
    .stats = &nfs4_callback_stats,
    .authenticate = nfs_callback_authenticate,
};

}  // namespace nfs
