// The SMB1 dialect (NT LM 0.12): its frame, MD5 signatures with sequence
// numbers, and the commands behind the dialect table: negotiate with
// extended security, the NTLM, NTLMv2, NTLMSSP and Kerberos session
// set-ups, tree connect, NT create, close, flush, reads and writes, and
// the TRANSACTION2 queries, changes and directory searches.
#include <ulvek/bug.h>
#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/filelock.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/rwsem.h>
#include <ulvek/utsname.h>

#include "cifsglob.h"

namespace cifs {

namespace {

enum : u8 {
    SMB_COM_CLOSE = 0x04, SMB_COM_FLUSH = 0x05, SMB_COM_LOCKING_ANDX = 0x24, SMB_COM_READ_ANDX = 0x2E,
    SMB_COM_WRITE_ANDX = 0x2F, SMB_COM_TRANSACTION2 = 0x32, SMB_COM_FIND_CLOSE2 = 0x34,
    SMB_COM_TREE_DISCONNECT = 0x71, SMB_COM_NEGOTIATE = 0x72, SMB_COM_SESSION_SETUP_ANDX = 0x73,
    SMB_COM_LOGOFF_ANDX = 0x74, SMB_COM_TREE_CONNECT_ANDX = 0x75, SMB_COM_NT_CREATE_ANDX = 0xA2,
    SMB_COM_ECHO = 0x2B, SMB_COM_NT_CANCEL = 0xA4, SMB_COM_CREATE_DIRECTORY = 0x00,
    SMB_COM_DELETE_DIRECTORY = 0x01, SMB_COM_DELETE = 0x06, SMB_COM_NT_TRANSACT = 0xA0,
    SMB_COM_QUERY_INFORMATION = 0x08, SMB_COM_OPEN_ANDX = 0x2D, SMB_COM_RENAME = 0x07, SMB_COM_NT_RENAME = 0xA5,
};
enum : u16 {
    TRANS2_FIND_FIRST = 1, TRANS2_FIND_NEXT = 2, TRANS2_QUERY_FS_INFORMATION = 3, TRANS2_QUERY_FILE_INFORMATION = 7,
    TRANS2_SET_FILE_INFORMATION = 8, TRANS2_GET_DFS_REFERRAL = 0x10,
};
constexpr u32 CAP_UNICODE = 0x4, CAP_LARGE_FILES = 0x8, CAP_NT_SMBS = 0x10, CAP_STATUS32 = 0x40,
              CAP_LEVEL_II_OPLOCKS = 0x80, CAP_LARGE_READ_X = 0x4000,
              CAP_LARGE_WRITE_X = 0x8000, CAP_EXTENDED_SECURITY = 0x80000000;
constexpr u32 CAP_UNIX = 0x00800000;
constexpr u32 SMB1_MAX_IO = 61440;

// A request: the header written, the caller fills words and bytes, then
// finish() sets the byte count and the length.
struct smb1_req {
    u8* buf;
    u8* words;
    u8* bytes;
    u8 wct;
    cifs_tcon* tcon;  // whose statistics count it, or null
};

// The statistics counter a request frame (from its header) counts in, or
// SMB1_STAT_COUNT for none.
smb1_stat smb1_stat_of(const u8* h) {
    switch (h[4]) {
    case SMB_COM_NT_CREATE_ANDX:
    case SMB_COM_OPEN_ANDX: return SMB1_OPENS;
    case SMB_COM_CLOSE: return SMB1_CLOSES;
    case SMB_COM_FLUSH: return SMB1_FLUSHES;
    case SMB_COM_READ_ANDX: return SMB1_READS;
    case SMB_COM_WRITE_ANDX: return SMB1_WRITES;
    case SMB_COM_LOCKING_ANDX: return SMB1_LOCKS;
    case SMB_COM_DELETE: return SMB1_DELETES;
    case SMB_COM_CREATE_DIRECTORY: return SMB1_MKDIRS;
    case SMB_COM_DELETE_DIRECTORY: return SMB1_RMDIRS;
    case SMB_COM_RENAME: return SMB1_RENAMES;
    case SMB_COM_NT_RENAME: return SMB1_HARDLINKS;
    case SMB_COM_FIND_CLOSE2: return SMB1_FCLOSE;
    case SMB_COM_TRANSACTION2: break;
    default: return SMB1_STAT_COUNT;
    }
    const u8* params = h + get16(h + 33 + 20);
    const u8* data = h + get16(h + 33 + 24);
    switch (get16(h + 33 + 28)) {
    case TRANS2_FIND_FIRST: return SMB1_FFIRST;
    case TRANS2_FIND_NEXT: return SMB1_FNEXT;
    case 6:  // set path information
        switch (get16(params)) {
        case 0x0209: return (get32(data + 4) & SMB_O_DIRECTORY) ? SMB1_POSIXMKDIRS : SMB1_POSIXOPENS;
        case 0x020A: return SMB1_DELETES;
        case 0x0201: return SMB1_SYMLINKS;
        case 0x0203: return SMB1_HARDLINKS;
        }
        break;
    case TRANS2_SET_FILE_INFORMATION:
        if (get16(params + 2) == 0x03F2) return SMB1_T2RENAMES;
        break;
    }
    return SMB1_STAT_COUNT;
}

// Counts a request once it went, whatever its answer.
void smb1_count(cifs_tcon* tcon, const u8* frame) {
    const smb1_stat which = smb1_stat_of(frame + 4);
    if (which != SMB1_STAT_COUNT) cifs_stats_inc(tcon, which);
}

// The process a request is sent for: its high half, then its low.
void smb1_set_pid(u8* frame, u32 pid) {
    put16(frame + 4 + 12, static_cast<u16>(pid >> 16));
    put16(frame + 4 + 26, static_cast<u16>(pid));
}

int smb1_init(u8 cmd, u8 wct, u32 maxbytes, cifs_ses* ses, cifs_tcon* tcon, smb1_req* r) {
    r->tcon = tcon;
    // A tree being unmounted by force takes only what lets the unmount
    // finish: the writes of what is dirty, the opens they need, and the
    // disconnect.
    if (tcon && tcon->tree_state == state_exiting && cmd != SMB_COM_WRITE_ANDX && cmd != SMB_COM_OPEN_ANDX &&
        cmd != SMB_COM_TREE_DISCONNECT)
        return -ENODEV;
    if (tcon) {
        // Requests that let go of something are not worth a reconnect.
        const bool never_wait = cmd == SMB_COM_TREE_DISCONNECT || cmd == SMB_COM_CLOSE ||
                                cmd == SMB_COM_LOCKING_ANDX || cmd == SMB_COM_FIND_CLOSE2;
        // Requests naming a file or search handle: after a reconnect the
        // handle is another one's, or none, on the server.
        const bool carries_fid = cmd == SMB_COM_READ_ANDX || cmd == SMB_COM_WRITE_ANDX || cmd == SMB_COM_FLUSH ||
                                 cmd == SMB_COM_LOCKING_ANDX || cmd == SMB_COM_CLOSE || cmd == SMB_COM_FIND_CLOSE2;
        const int rc = cifs_reconnect_tcon(tcon, never_wait, carries_fid);
        if (rc) return rc;
    }
    const u32 size = 4 + 32 + 1 + 2 * wct + 2 + maxbytes;
    r->buf = cifs_buf_get(size);
    if (!r->buf) return -ENOMEM;
    u8* h = r->buf + 4;
    h[0] = 0xFF;
    h[1] = 'S';
    h[2] = 'M';
    h[3] = 'B';
    h[4] = cmd;
    u16 flags2 = SMBFLG2_KNOWS_LONG_NAMES | SMBFLG2_UNICODE | SMBFLG2_ERR_STATUS;
    if (cmd == SMB_COM_NEGOTIATE || cmd == SMB_COM_SESSION_SETUP_ANDX) flags2 |= SMBFLG2_EXT_SEC;
    if (ses && ses->conn->signing) flags2 |= SMBFLG2_SECURITY_SIGNATURE;
    if (tcon && tcon->nocase) h[9] = 0x08;
    if (tcon && (tcon->share_flags & SMB_SHARE_IS_IN_DFS)) flags2 |= SMBFLG2_DFS;
    put16(h + 10, flags2);
    smb1_set_pid(r->buf, static_cast<u32>(current->tgid));
    if (tcon) {
        put16(h + 24, static_cast<u16>(tcon->tree_id));
        atomic_inc(&tcon->requests_sent);
    }
    if (ses) put16(h + 28, static_cast<u16>(ses->session_id));
    h[32] = wct;
    r->wct = wct;
    r->words = h + 33;
    r->bytes = r->words + 2 * wct + 2;
    return 0;
}

void smb1_finish(smb1_req* r, u32 nbytes) {
    put16(r->words + 2 * r->wct, static_cast<u16>(nbytes));
    set_rfc1002_length(r->buf, 32 + 1 + 2 * r->wct + 2 + nbytes);
}

// A response's parameter words and bytes, checked to lie in the frame.
struct smb1_rsp {
    const u8* hdr;
    const u8* words;
    const u8* bytes;
    u32 wct, bcc, len;
};

int smb1_parse(const u8* rsp, smb1_rsp* out, u32 min_wct) {
    out->hdr = rsp + 4;
    out->len = get_rfc1002_length(rsp);
    if (out->len < 35) return -EIO;
    out->wct = out->hdr[32];
    if (33 + 2 * out->wct + 2 > out->len || out->wct < min_wct) return -EIO;
    out->words = out->hdr + 33;
    out->bcc = get16(out->words + 2 * out->wct);
    out->bytes = out->words + 2 * out->wct + 2;
    if (33 + 2 * out->wct + 2 + out->bcc > out->len) return -EIO;
    return 0;
}

int smb1_send(unsigned xid, cifs_ses* ses, smb1_req* r, u8** rsp, int flags) {
    kvec iov = {r->buf, get_rfc1002_length(r->buf) + 4};
    u32 rlen;
    const int rc = SendReceive2(xid, ses, &iov, 1, rsp, &rlen, flags);
    smb1_count(r->tcon, r->buf);
    cifs_buf_release(r->buf);
    return rc;
}

cifs_ses* tcon_ses(cifs_tcon* tcon) {
    return tcon && tcon->owner_ses && tcon->owner_ses->conn ? tcon->owner_ses : nullptr;
}

// ---- TRANSACTION2 ----

// Sends one TRANSACTION2 and hands back its parameters and data, which
// must come in one frame and lie within it.
// Without a tree record the request goes to tree `tid` (the IPC$ tree).
}  // namespace

// With a single request allowed, the acknowledgement of an oplock break
// would wait behind the open that caused the break, for as long as the
// server waits for it: no oplocks then.
void cifs_set_credits(cifs_tcp_session* server, int value) {
    spin_lock(&server->credit_lock);
    server->credit_count = value;
    server->oplocks_enabled = value > 1 && enable_oplocks;
    spin_unlock(&server->credit_lock);
}

int validate_t2(const u8* rsp) {
    smb1_rsp p;
    if (!smb1_parse(rsp, &p, 10)) {
        const u32 pc = get16(p.words + 6), po = get16(p.words + 8), dc = get16(p.words + 12),
                  dof = get16(p.words + 14);
        if (po <= 1024 && dof <= 1024 && pc < 512 && pc + dc <= p.bcc && pc + dc < CIFSMaxBufSize + 88) return 0;
    }
    const u32 len = get_rfc1002_length(rsp) + 4;
    dump_smb(rsp, len < 73 ? len : 73);
    return -EINVAL;
}

namespace {

int trans2(unsigned xid, cifs_ses* ses, cifs_tcon* tcon, u32 tid, u16 sub, const u8* params, u32 plen,
           const u8* data, u32 dlen, u32 max_data, u8** rsp, const u8** rparams, u32* rplen, const u8** rdata,
           u32* rdlen, bool blocking = false) {
    *rsp = nullptr;
    if (!ses) return -EIO;
    smb1_req r;
    const u32 poff = 68, doff = (poff + plen + 3) & ~3u;
    int rc = smb1_init(SMB_COM_TRANSACTION2, 15, doff - 65 + dlen + 4, ses, tcon, &r);
    if (rc) return rc;
    if (!tcon) put16(r.buf + 4 + 24, static_cast<u16>(tid));
    u8* w = r.words;
    put16(w + 0, static_cast<u16>(plen));
    put16(w + 2, static_cast<u16>(dlen));
    put16(w + 4, 64);
    put16(w + 6, static_cast<u16>(max_data));
    put16(w + 18, static_cast<u16>(plen));
    put16(w + 20, static_cast<u16>(poff));
    put16(w + 22, static_cast<u16>(dlen));
    put16(w + 24, static_cast<u16>(dlen ? doff : 0));
    // A request that waits on the server (a POSIX lock) has no timeout.
    if (blocking) put32(w + 12, 0xFFFFFFFF);
    w[26] = 1;
    put16(w + 28, sub);
    u8* h = r.buf + 4;
    memcpy(h + poff, params, plen);
    if (dlen) memcpy(h + doff, data, dlen);
    smb1_finish(&r, (dlen ? doff + dlen : poff + plen) - 65);
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, blocking ? CIFS_BLOCKING_OP : 0);
    if (rc) {
        free_rsp_buf(resp);
        return rc;
    }
    smb1_rsp p;
    rc = validate_t2(resp) ? -EIO : smb1_parse(resp, &p, 10);
    if (!rc) {
        const u32 tpc = get16(p.words), tdc = get16(p.words + 2), pc = get16(p.words + 6), po = get16(p.words + 8),
                  dc = get16(p.words + 12), dof = get16(p.words + 14);
        // Answers in several parts are not asked for (max_data fits one).
        if (tpc > pc || tdc > dc || po + pc > p.len || dof + dc > p.len) rc = -EIO;
        if (!rc) {
            *rparams = p.hdr + po;
            *rplen = pc;
            *rdata = p.hdr + dof;
            *rdlen = dc;
            *rsp = resp;
            return 0;
        }
    }
    free_rsp_buf(resp);
    return rc;
}

int smb1_trans2(unsigned xid, cifs_tcon* tcon, u16 sub, const u8* params, u32 plen, const u8* data, u32 dlen,
                u32 max_data, u8** rsp, const u8** rparams, u32* rplen, const u8** rdata, u32* rdlen) {
    return trans2(xid, tcon_ses(tcon), tcon, 0, sub, params, plen, data, dlen, max_data, rsp, rparams, rplen, rdata,
                  rdlen);
}

u32 max_trans_data(cifs_tcon* tcon) {
    const u32 mb = tcon->owner_ses->conn->max_buf;
    return mb > 1024 ? (mb - 512 < 16384 ? mb - 512 : 16384) : 512;
}

// ---- frame and signing ----

// The MD5 signature of a frame through the transform in *tfm (made at its
// first use and kept by the connection).
int cifs_calc_signature(smb_rqst* rqst, cifs_tcp_session* server, u8* out, crypto_shash** tfm) {
    if (!*tfm) {
        crypto_shash* t = crypto_alloc_shash("md5", 0, 0);
        if (IS_ERR(t)) return static_cast<int>(PTR_ERR(t));
        *tfm = t;
    }
    crypto_shash* md5 = *tfm;
    SHASH_DESC_ON_STACK(desc, md5);
    desc->flags = 0;
    u8 digest[16];
    int rc = crypto_shash_init(desc);
    if (!rc) rc = crypto_shash_update(desc, server->signing_key, server->signing_key_len);
    for (unsigned k = 0; !rc && k < rqst->vector_count; k++) {
        const u8* p = static_cast<const u8*>(rqst->vectors[k].iov_base);
        u32 len = static_cast<u32>(rqst->vectors[k].iov_len);
        if (k == 0) {
            p += 4;
            len -= 4;
        }
        if (len) rc = crypto_shash_update(desc, p, len);
    }
    if (!rc) rc = crypto_shash_final(desc, digest);
    if (!rc) memcpy(out, digest, 8);
    return rc;
}

int cifs_sign_rqst(smb_rqst* rqst, cifs_tcp_session* server, u32* resp_seq) {
    u8* h = static_cast<u8*>(rqst->vectors[0].iov_base) + 4;
    if (!(get16(h + 10) & SMBFLG2_SECURITY_SIGNATURE)) return 0;
    if (!server->session_established) {
        memcpy(h + 14, "BSRSPYL", 8);
        return 0;
    }
    put32(h + 14, server->sign_seq);
    put32(h + 18, 0);
    *resp_seq = server->sign_seq + 1;
    server->sign_seq += 2;
    u8 sig[8];
    const int rc = cifs_calc_signature(rqst, server, sig, &server->md5_tfm);
    if (rc) memset(h + 14, 0, 8);
    else memcpy(h + 14, sig, 8);
    return rc;
}

int cifs_verify_signature(smb_rqst* rqst, cifs_tcp_session* server, u32 seq) {
    u8* h = static_cast<u8*>(rqst->vectors[0].iov_base) + 4;
    if (!server->session_established) return 0;
    if (h[4] == SMB_COM_LOCKING_ANDX && get_rfc1002_length(static_cast<u8*>(rqst->vectors[0].iov_base)) > 39 &&
        (h[39] & 0x02))
        return 0;
    u8 saved[8], sig[8];
    memcpy(saved, h + 14, 8);
    put32(h + 14, seq);
    put32(h + 18, 0);
    const unsigned k = cifs_get_verify_slot(server);
    const int rc = cifs_calc_signature(rqst, server, sig, &server->verify_tfm[k]);
    cifs_put_verify_slot(server, k);
    if (rc) return rc;
    return memcmp(saved, sig, 8) ? -EACCES : 0;
}

// 0 when the frame is acceptable, 1 when it is malformed.
int checkSMB(u8* buf, u32 length) {
    u8* h = buf + 4;
    if (length < 39) {
        if (length >= 36 && get32(h + 5)) {
            if (length > 36) h[32] = 0;
            return 0;
        }
        if (length == 38 && h[32] == 0 && h[33] == 0) {
            // Half a byte count: the half not sent is 0.
            h[34] = 0;
            return 0;
        }
        return 1;
    }
    if (h[0] != 0xFF || h[1] != 'S' || h[2] != 'M' || h[3] != 'B') return 1;
    if (!(h[9] & 0x80) && h[4] != SMB_COM_LOCKING_ANDX) return 1;
    if (get_rfc1002_length(buf) + 4 != length) return 1;
    const u32 wct = h[32];
    if (37 + 2 * wct + 2 > length) return 1;
    const u32 calc = 37 + 2 * wct + 2 + get16(h + 33 + 2 * wct);
    if (length == calc) return 0;
    if (length > 65536 && length > calc && (length % 65536) == (calc % 65536)) return 0;
    if (calc <= length && length - calc <= 512) return 0;
    return 1;
}

// A break the server sends: a LOCKING_ANDX request of its own with the
// oplock-release type, naming the handle of a tree and the level left
// (none or level II). Other such requests are consumed.
bool is_valid_oplock_break(const u8* buf, cifs_tcp_session* server) {
    const u8* h = buf + 4;
    if (h[4] != SMB_COM_LOCKING_ANDX || (h[9] & 0x80)) return false;
    const u8* w = h + 33;
    if (h[32] < 8 || !(w[6] & 0x02)) return true;
    cifs_break b = {};
    b.fid.persistent_fid = b.fid.volatile_fid = get16(w + 4);
    b.level = w[7] ? CIFS_CACHE_READ : 0;
    const u32 tid = get16(h + 24);
    ignore_result(cifs_dispatch_break(server, b, &tid, nullptr));
    return true;
}

// One echo of one byte, on a session that only names the connection.
int CIFSSMBEcho(cifs_tcp_session* server) {
    cifs_ses ses = {};
    ses.conn = server;
    ses.ses_state = state_good;
    smb1_req r;
    int rc = smb1_init(SMB_COM_ECHO, 1, 1, &ses, nullptr, &r);
    if (rc) return rc;
    put16(r.buf + 4 + 24, 0xFFFF);  // no tree
    put16(r.words, 1);
    r.bytes[0] = 'a';
    smb1_finish(&r, 1);
    // Without a credit free an echo is outstanding already: EAGAIN at once.
    return smb1_send(0, &ses, &r, nullptr, CIFS_NO_RESP | CIFS_ECHO_OP);
}

// Gives up the rights of a broken oplock: an oplock release of the handle
// at the level kept, which the server does not answer.
int cifs_oplock_response(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile, u8 level) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    smb1_req r;
    int rc = smb1_init(SMB_COM_LOCKING_ANDX, 8, 0, ses, tcon, &r);
    if (rc) return rc;
    u8* w = r.words;
    w[0] = 0xFF;
    put16(w + 4, static_cast<u16>(cfile->fid.persistent_fid));
    w[6] = 0x02;
    w[7] = (level & CIFS_CACHE_READ) ? 1 : 0;
    smb1_finish(&r, 0);
    return smb1_send(xid, ses, &r, nullptr, CIFS_NO_SRV_RSP | CIFS_ASYNC_OP);
}

// ---- negotiate, session, tree ----

// Extended security (a SPNEGO blob) is asked for when the session is to
// use NTLMSSP or Kerberos, or leaves the choice to the policy and the
// policy allows one of them; NTLM and NTLMv2 need the bare challenge.
bool wants_extended_security(const cifs_ses* ses) {
    if (ses->security_type == sec_rawntlmssp || ses->security_type == sec_kerberos) return true;
    return ses->security_type == sec_unspecified && (global_secflags & (CIFSSEC_MAY_KRB5 | CIFSSEC_MAY_NTLMSSP));
}

// The 17-word answer's way of authenticating: an 8-byte challenge, or the
// server's GUID and a SPNEGO blob naming its mechanisms.
int negotiate_flavor(cifs_tcp_session* server, const smb1_rsp* p) {
    const u8 keylen = p->words[33];
    server->sec_ntlmssp = server->sec_kerberosu2u = server->sec_kerberos = server->sec_mskerberos = false;
    if (keylen == 8) {
        if (p->bcc < 8) return -EIO;
        server->auth_flavor = auth_unencapsulated;
        memcpy(server->crypt_key, p->bytes, 8);
        return 0;
    }
    if (((get16(p->hdr + 10) & SMBFLG2_EXT_SEC) || (server->smb1_caps & CAP_EXTENDED_SECURITY)) && keylen == 0) {
        server->auth_flavor = auth_extended;
        if (p->bcc < 16) return -EIO;
        if (p->bcc == 16) {
            // A GUID alone: the server takes raw NTLMSSP.
            server->sec_ntlmssp = true;
            return 0;
        }
        return decode_negTokenInit(p->bytes + 16, static_cast<int>(p->bcc - 16), server) == 1 ? 0 : -EINVAL;
    }
    // It wants encrypted passwords but sent nothing to encrypt them with.
    if (server->security_mode & 0x02) return -EIO;
    server->auth_flavor = auth_unencapsulated;
    server->smb1_caps &= ~CAP_EXTENDED_SECURITY;
    server->server_caps = server->smb1_caps;
    return 0;
}

int CIFSSMBNegotiate(unsigned xid, cifs_ses* ses) {
    cifs_tcp_session* server = ses->conn;
    if (!server) {
        WARN_AT(true, "fs/cifs/cifssmb", 556, "%s: server is NULL!\n", __func__);
        return -EIO;
    }
    smb1_req r;
    int rc = smb1_init(SMB_COM_NEGOTIATE, 0, 16, ses, nullptr, &r);
    if (rc) return rc;
    u16 flags2 = get16(r.buf + 4 + 10) & ~SMBFLG2_SECURITY_SIGNATURE;
    if (!wants_extended_security(ses)) flags2 &= ~SMBFLG2_EXT_SEC;
    put16(r.buf + 4 + 10, flags2);
    static const char dialect[] = "\x02NT LM 0.12";
    memcpy(r.bytes, dialect, sizeof(dialect));
    smb1_finish(&r, sizeof(dialect));
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, 0);
    smb1_rsp p;
    if (!rc) rc = smb1_parse(resp, &p, 0);
    if (!rc && p.wct < 13) rc = -EOPNOTSUPP;
    if (!rc) {
        server->dialect_rev = get16(p.words);
        // One dialect was offered: any other index is a refusal. A
        // 13-word answer is LAN Manager's, whose logon is not built.
        if (p.wct == 13) server->auth_flavor = auth_lanman;
        if (p.wct != 17 || server->dialect_rev != 0) rc = -EOPNOTSUPP;
    }
    if (!rc) {
        const u8* w = p.words;
        server->security_mode = w[2];
        server->smb1_max_mpx = get16(w + 3) ? get16(w + 3) : 1;
        server->max_buf = get32(w + 7);
        server->smb1_caps = get32(w + 19);
        server->server_caps = server->smb1_caps;
        // The server's zone in minutes west of UTC: what its local times lack.
        server->smb1_time_adj = static_cast<s16>(get16(w + 31)) * 60;
        if (server->max_buf < 1024) rc = -EOPNOTSUPP;
        if (!rc) rc = negotiate_flavor(server, &p);
        const u32 io = (server->smb1_caps & CAP_LARGE_READ_X) ? SMB1_MAX_IO : (server->max_buf - 512) & ~4095u;
        server->smb2_max_read = server->smb2_max_write = io ? io : 4096;
        // A buffer that holds no page beside the header: reads of what it
        // holds (such a server answers no more, and a short answer would
        // read as the end of the file).
        if (!io) server->smb2_max_read = server->max_buf - 63;
        cifs_set_credits(server, static_cast<int>(server->smb1_max_mpx < cifs_max_pending ? server->smb1_max_mpx
                                                                                           : cifs_max_pending));
    }
    if (!rc) rc = cifs_enable_signing(server, ses->signing);
    free_rsp_buf(resp);
    return rc;
}

// The largest read or write one request of this client carries.
u32 smb1_io_ceiling(u32 v) { return v > SMB1_MAX_IO ? SMB1_MAX_IO : v; }

// Writes beyond what the server's buffer holds need its large-write
// capability; a signed frame is checked whole, so without the Unix
// extensions signing holds it to the buffer too.
u32 cifs_negotiate_wsize(cifs_tcon* tcon, const cifs_volume_info* vol) {
    const cifs_tcp_session* server = tcon->owner_ses->conn;
    const bool unix_large = tcon->unix_enabled && (tcon->unix_caps & CIFS_UNIX_LARGE_WRITE_CAP);
    u32 v = vol->wsize ? vol->wsize : unix_large ? 1048576 : 65536;
    if (!unix_large && v > 131007) v = 131007;
    if (!(server->smb1_caps & CAP_LARGE_WRITE_X) || (!(server->smb1_caps & CAP_UNIX) && server->signing)) {
        const u32 room = server->max_buf > 64 ? server->max_buf - 64 : 0;
        if (v > room) v = room;
    }
    if (v > 16777151) v = 16777151;
    return smb1_io_ceiling(v);
}

u32 cifs_negotiate_rsize(cifs_tcon* tcon, const cifs_volume_info* vol) {
    const cifs_tcp_session* server = tcon->owner_ses->conn;
    const bool large = server->smb1_caps & CAP_LARGE_READ_X;
    u32 v = tcon->unix_enabled && (tcon->unix_caps & CIFS_UNIX_LARGE_READ_CAP) ? 1048576
            : large                                                              ? 61440
            : server->max_buf > 63                                               ? server->max_buf - 63
                                                                                 : 0;
    if (vol->rsize) v = vol->rsize;
    if (!large && v > CIFSMaxBufSize) v = CIFSMaxBufSize;
    if (v > 16777157) v = 16777157;
    return smb1_io_ceiling(v);
}

}  // namespace

int select_sectype(const cifs_tcp_session* server, int requested) {
    switch (server->auth_flavor) {
    case auth_extended:
        if (requested == sec_rawntlmssp || requested == sec_kerberos) return requested;
        if (requested != sec_unspecified) return sec_unspecified;
        if (server->sec_ntlmssp && (global_secflags & CIFSSEC_MAY_NTLMSSP)) return sec_rawntlmssp;
        if (!server->sec_kerberos && !server->sec_mskerberos) return sec_unspecified;
        return (global_secflags & CIFSSEC_MAY_KRB5) ? sec_kerberos : sec_unspecified;
    case auth_unencapsulated:
        if (requested == sec_ntlm || requested == sec_ntlmv2) return requested;
        if (requested == sec_unspecified) {
            if (global_secflags & CIFSSEC_MAY_NTLMV2) return sec_ntlmv2;
            if (global_secflags & CIFSSEC_MAY_NTLM) return sec_ntlm;
        }
        [[fallthrough]];
    case auth_lanman:
        return requested == sec_lanman ? sec_lanman : sec_unspecified;
    default:
        return sec_unspecified;
    }
}

namespace {

constexpr u32 NT_SSETUP_CAPS = CAP_LARGE_FILES | CAP_NT_SMBS | CAP_LEVEL_II_OPLOCKS | CAP_LARGE_READ_X | CAP_LARGE_WRITE_X;
constexpr u32 CAP_DFS = 0x1000;
// Room for the names after a response or a blob: user and domain of up
// to 256 characters each and our own two names.
constexpr u32 NT_SSETUP_BYTES = 2048;
constexpr int SSETUP_NAME_MAX = 256, SSETUP_OSLM_MAX = 32;
constexpr char SSETUP_OS[] = "Ulvek version ";
constexpr char SSETUP_LANMAN[] = "CIFS VFS Client for Ulvek";

// Appends a string in UTF-16LE with its 2-byte terminator (the pieces
// given are joined); returns the bytes written.
u32 put_utf16(u8* at, const char* const* pieces, int n, int limit, const nls_charset* nls) {
    u32 len = 0;
    for (int k = 0; k < n; k++)
        if (pieces[k]) len += 2 * cifs_strtoUTF16(reinterpret_cast<u16*>(at + len), pieces[k], limit, nls);
    at[len] = at[len + 1] = 0;
    return len + 2;
}

u32 put_ascii(u8* at, const char* s, u32 limit) {
    const u32 len = s ? static_cast<u32>(strnlen(s, limit)) : 0;
    if (len) memcpy(at, s, len);
    at[len] = 0;
    return len + 1;
}

// Which names follow the response or blob in UTF-16: the password logons
// name the user and domain first, Kerberos the domain after our names
// (the ticket names the user), NTLMSSP only ours (its message names both).
enum class ssetup_names { user_first, kerberos, ntlmssp };

// The names in the request's character form; without Unicode always the
// user, the domain and ours, as bytes.
u32 ssetup_strings(u8* at, const cifs_ses* ses, bool unicode, ssetup_names which, const nls_charset* nls) {
    char release[UTS_FIELD_LEN];
    down_read(&uts_sem);
    strlcpy(release, init_uts_ns.release, sizeof(release));
    up_read(&uts_sem);
    u32 n = 0;
    if (unicode) {
        const char* user[1] = {ses->username};
        const char* dom[1] = {ses->domain};
        const char* os[2] = {SSETUP_OS, release};
        const char* lm[1] = {SSETUP_LANMAN};
        if (which == ssetup_names::user_first) {
            n += put_utf16(at + n, user, 1, SSETUP_NAME_MAX, nls);
            n += put_utf16(at + n, dom, 1, SSETUP_NAME_MAX, nls);
        }
        n += put_utf16(at + n, os, 2, SSETUP_OSLM_MAX, nls);
        n += put_utf16(at + n, lm, 1, SSETUP_OSLM_MAX, nls);
        if (which == ssetup_names::kerberos) n += put_utf16(at + n, dom, 1, SSETUP_NAME_MAX, nls);
        return n;
    }
    n += put_ascii(at + n, ses->username, SSETUP_NAME_MAX);
    n += put_ascii(at + n, ses->domain, SSETUP_NAME_MAX);
    memcpy(at + n, SSETUP_OS, sizeof(SSETUP_OS) - 1);
    n += sizeof(SSETUP_OS) - 1;
    n += put_ascii(at + n, release, SSETUP_OSLM_MAX);
    n += put_ascii(at + n, SSETUP_LANMAN, SSETUP_OSLM_MAX);
    return n;
}

// One string of the server's answer, taken when its terminator lies
// within what is left; *left and *at move past it.
char* take_ascii(const u8** at, u32* left) {
    const u32 len = static_cast<u32>(strnlen(reinterpret_cast<const char*>(*at), *left));
    if (len == *left) return nullptr;
    char* s = kstrndup(reinterpret_cast<const char*>(*at), len, GFP_KERNEL);
    *at += len + 1;
    *left -= len + 1;
    return s;
}

char* take_utf16(const u8** at, u32* left, const nls_charset* nls) {
    u32 units = 0;
    while (units < *left / 2 && get16(*at + 2 * units)) units++;
    const u32 tolen = units * NLS_MAX_CHARSET_SIZE + NLS_MAX_CHARSET_SIZE + 2;
    char* s = static_cast<char*>(kmalloc(tolen, GFP_KERNEL));
    if (s) cifs_from_utf16(s, reinterpret_cast<const u16*>(*at), static_cast<int>(tolen), static_cast<int>(2 * units), nls, 0);
    const u32 used = 2 * units + 2 < *left ? 2 * units + 2 : *left;
    *at += used;
    *left -= used;
    return s;
}

// DebugData prints the strings under cifs_tcp_ses_lock.
void replace_string(char** field, char* s) {
    spin_lock(&cifs_tcp_ses_lock);
    char* old = *field;
    *field = s;
    spin_unlock(&cifs_tcp_ses_lock);
    kfree(old);
}

}  // namespace

void decode_ssetup_strings(cifs_ses* ses, const u8* at, u32 left, bool unicode, const nls_charset* nls) {
    if (unicode) {
        replace_string(&ses->server_os, take_utf16(&at, &left, nls));
        if (left) replace_string(&ses->server_nos, take_utf16(&at, &left, nls));
        if (left) replace_string(&ses->server_domain, take_utf16(&at, &left, nls));
        return;
    }
    char* os = take_ascii(&at, &left);
    if (!os) return;
    replace_string(&ses->server_os, os);
    if (char* nos = take_ascii(&at, &left)) replace_string(&ses->server_nos, nos);
}

namespace {

// The words and header flags every set-up request shares. Capabilities:
// what we always do, plus what the server offered of Unicode, 32-bit
// status, DFS and (while enabled) the Unix extensions; a blob-carrying
// request adds extended security. Returns the capabilities sent.
u32 cifs_ssetup_hdr(cifs_ses* ses, smb1_req* r, bool extended) {
    cifs_tcp_session* server = ses->conn;
    const u32 srv_caps = server->smb1_caps;
    ses->unix_ext = ulvekExtEnabled != 0;
    u32 caps = NT_SSETUP_CAPS | (srv_caps & (CAP_UNICODE | CAP_STATUS32 | CAP_DFS));
    if (ses->unix_ext) caps |= srv_caps & CAP_UNIX;
    if (extended) caps |= CAP_EXTENDED_SECURITY;
    u8* h = r->buf + 4;
    u16 flags2 = get16(h + 10) & ~(SMBFLG2_EXT_SEC | SMBFLG2_UNICODE | SMBFLG2_ERR_STATUS | SMBFLG2_DFS);
    if (caps & CAP_UNICODE) flags2 |= SMBFLG2_UNICODE;
    if (caps & CAP_STATUS32) flags2 |= SMBFLG2_ERR_STATUS;
    if (caps & CAP_DFS) flags2 |= SMBFLG2_DFS;
    if (extended) flags2 |= SMBFLG2_EXT_SEC;
    put16(h + 10, flags2);
    u8* w = r->words;
    w[0] = 0xFF;
    // What we can take in one answer: a large buffer less its bookkeeping.
    const u32 maxbuf = CIFSMaxBufSize + 84;
    put16(w + 4, static_cast<u16>(maxbuf < 0xFFFF ? maxbuf : 0xFFFF));
    put16(w + 6, server->smb1_max_mpx);
    put16(w + 8, 1);
    // The session key stays 0: the server's negotiated one names a
    // virtual circuit we never reuse.
    put32(w + 10, 0);
    put32(w + (r->wct == 13 ? 22 : 20), caps);
    return caps;
}

// The 12-word request carrying an NTLMSSP message or a Kerberos ticket,
// then our names: NTLMSSP needs UTF-16; Kerberos sends the domain after
// them (or everything as bytes without Unicode).
int sess_blob_req(cifs_ses* ses, const u8* blob, u16 bloblen, bool kerberos, const nls_charset* nls, smb1_req* r) {
    // The byte count (16 bits) covers the blob and the names.
    if (bloblen > 0xFFFF - NT_SSETUP_BYTES) return -EINVAL;
    int rc = smb1_init(SMB_COM_SESSION_SETUP_ANDX, 12, bloblen + NT_SSETUP_BYTES, ses, nullptr, r);
    if (rc) return rc;
    const bool unicode = cifs_ssetup_hdr(ses, r, true) & CAP_UNICODE;
    if (!unicode && !kerberos) {
        cifs_buf_release(r->buf);
        return -ENOSYS;
    }
    put16(r->words + 14, bloblen);
    memcpy(r->bytes, blob, bloblen);
    u32 n = bloblen;
    if (unicode && ((r->bytes + n - (r->buf + 4)) & 1)) r->bytes[n++] = 0;
    n += ssetup_strings(r->bytes + n, ses, unicode, kerberos ? ssetup_names::kerberos : ssetup_names::ntlmssp, nls);
    smb1_finish(r, n);
    return 0;
}

// The server's names after the blob of a 4-word answer (or after the
// words of a 3-word one), aligned in UTF-16.
void decode_answer_strings(cifs_ses* ses, const smb1_rsp* p, u32 skip, bool unicode, const nls_charset* nls) {
    const u8* at = p->bytes + skip;
    u32 left = p->bcc - skip;
    if (unicode && left && ((at - p->hdr) & 1)) {
        at++;
        left--;
    }
    if (left) decode_ssetup_strings(ses, at, left, unicode, nls);
}

// A 4-word answer: its session id taken, its blob (within the byte area)
// handed back.
int blob_answer(cifs_ses* ses, const u8* resp, smb1_rsp* p, const u8** blob, u32* bloblen) {
    int rc = smb1_parse(resp, p, 4);
    if (rc) return rc;
    if (p->wct != 4) return -EIO;
    *bloblen = get16(p->words + 6);
    if (*bloblen > p->bcc) return -EINVAL;
    *blob = p->bytes;
    ses->session_id = get16(p->hdr + 28);
    return 0;
}

// Sends a set-up request whose answer ends the logon: the 4-word
// answer's session id and the server's names after its blob are kept.
int send_final_blob_req(unsigned xid, cifs_ses* ses, smb1_req* r, bool unicode, const nls_charset* nls) {
    u8* resp;
    int rc = smb1_send(xid, ses, r, &resp, CIFS_LOG_ERROR);
    smb1_rsp p;
    const u8* blob;
    u32 bloblen;
    if (!rc) rc = blob_answer(ses, resp, &p, &blob, &bloblen);
    if (!rc) decode_answer_strings(ses, &p, bloblen, unicode, nls);
    free_rsp_buf(resp);
    return rc;
}

// One request with the helper's ticket; the server's answer blob is not
// examined, its names are kept.
int sess_auth_kerberos(unsigned xid, cifs_ses* ses, const nls_charset* nls) {
    u8* ticket;
    u32 ticket_len;
    int rc = cifs_krb5_upcall(ses, &ticket, &ticket_len);
    if (rc) return rc;
    smb1_req r;
    rc = sess_blob_req(ses, ticket, static_cast<u16>(ticket_len), true, nls, &r);
    kfree(ticket);
    if (rc) return rc;
    return send_final_blob_req(xid, ses, &r, get16(r.buf + 4 + 10) & SMBFLG2_UNICODE, nls);
}

// NTLMSSP's NEGOTIATE; the server's CHALLENGE comes back as "more
// processing required" (a plain success must carry one too).
int sess_auth_rawntlmssp_negotiate(unsigned xid, cifs_ses* ses, const nls_charset* nls) {
    u8 neg[32];
    build_ntlmssp_negotiate_blob(neg, ses);
    smb1_req r;
    int rc = sess_blob_req(ses, neg, sizeof(neg), false, nls, &r);
    if (rc) return rc;
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, CIFS_LOG_ERROR);
    if (rc && resp && get32(resp + 4 + 5) == STATUS_MORE_PROCESSING_REQUIRED) rc = 0;
    smb1_rsp p;
    const u8* blob;
    u32 bloblen;
    if (!rc) rc = blob_answer(ses, resp, &p, &blob, &bloblen);
    if (!rc) rc = decode_ntlmssp_challenge(blob, bloblen, ses);
    free_rsp_buf(resp);
    return rc;
}

// NTLMSSP's AUTHENTICATE, answering the CHALLENGE; the server's names
// come with its answer.
int sess_auth_rawntlmssp_authenticate(unsigned xid, cifs_ses* ses, const nls_charset* nls) {
    auto* msg = static_cast<u8*>(kzalloc(1024, GFP_KERNEL));
    if (!msg) return -ENOMEM;
    u16 msglen;
    int rc = build_ntlmssp_auth_blob(msg, &msglen, ses, nls);
    smb1_req r;
    if (!rc) rc = sess_blob_req(ses, msg, msglen, false, nls, &r);
    kfree(msg);
    if (rc) return rc;
    return send_final_blob_req(xid, ses, &r, true, nls);
}

// NTLM and NTLMv2 in the 13-word request: the server's challenge answered
// with the session's password hash; nothing in clear.
int sess_auth_ntlm(unsigned xid, cifs_ses* ses, const nls_charset* nls, int type) {
    int rc = type == sec_ntlm ? setup_ntlm_response(ses, nls) : setup_ntlmv2_rsp(ses, nls);
    if (rc) return rc;
    const u32 rsplen = ses->auth_response.len - 16;
    smb1_req r;
    rc = rsplen > 1024 ? -EINVAL : smb1_init(SMB_COM_SESSION_SETUP_ANDX, 13, rsplen + 24 + NT_SSETUP_BYTES, ses, nullptr, &r);
    if (rc) return rc;
    const bool unicode = cifs_ssetup_hdr(ses, &r, false) & CAP_UNICODE;
    u8* w = r.words;
    put16(w + 14, type == sec_ntlm ? 24 : 0);
    put16(w + 16, static_cast<u16>(rsplen));
    u32 n = 0;
    const u8* resp16 = ses->auth_response.response + 16;
    // NTLM answers in both the case-insensitive and the case-sensitive
    // place; NTLMv2 only in the second.
    if (type == sec_ntlm) {
        memcpy(r.bytes, resp16, 24);
        n = 24;
    }
    memcpy(r.bytes + n, resp16, rsplen);
    n += rsplen;
    if (unicode && ((r.bytes + n - (r.buf + 4)) & 1)) r.bytes[n++] = 0;
    n += ssetup_strings(r.bytes + n, ses, unicode, ssetup_names::user_first, nls);
    smb1_finish(&r, n);
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, CIFS_LOG_ERROR);
    smb1_rsp p;
    if (!rc) rc = smb1_parse(resp, &p, 3);
    if (!rc && p.wct != 3) rc = -EIO;
    if (!rc) {
        ses->session_id = get16(p.hdr + 28);
        decode_answer_strings(ses, &p, 0, unicode, nls);
    }
    free_rsp_buf(resp);
    return rc;
}

}  // namespace

// The first request of an NTLMSSP or Kerberos set-up as it would be sent;
// the caller releases it with cifs_buf_release.
int cifs_ssetup_blob_frame(cifs_ses* ses, const u8* blob, u16 bloblen, bool kerberos, const nls_charset* nls, u8** frame) {
    smb1_req r;
    const int rc = sess_blob_req(ses, blob, bloblen, kerberos, nls, &r);
    *frame = rc ? nullptr : r.buf;
    return rc;
}

namespace {

int CIFS_SessSetup(unsigned xid, cifs_ses* ses, nls_charset* nls) {
    if (!ses) {
        pr_warn("%s: ses == NULL!\n", __func__);
        return -EINVAL;
    }
    const int type = select_sectype(ses->conn, ses->security_type);
    if (type == sec_unspecified) return -EINVAL;
    // LAN Manager's logon is not built: its hash gives the password away.
    if (type != sec_ntlm && type != sec_ntlmv2 && type != sec_rawntlmssp && type != sec_kerberos) return -EOPNOTSUPP;
    ses->security_type = type;
    cifs_free_key(&ses->auth_response.response, &ses->auth_response.len);
    ses->session_id = 0;
    int rc;
    if (type == sec_rawntlmssp) {
        kfree(ses->ntlmssp);
        ses->ntlmssp = static_cast<ntlmssp_exchange*>(kzalloc(sizeof(ntlmssp_exchange), GFP_KERNEL));
        if (!ses->ntlmssp) return -ENOMEM;
        rc = sess_auth_rawntlmssp_negotiate(xid, ses, nls);
        if (!rc) rc = sess_auth_rawntlmssp_authenticate(xid, ses, nls);
        kfree(ses->ntlmssp);
        ses->ntlmssp = nullptr;
    } else if (type == sec_kerberos) {
        rc = sess_auth_kerberos(xid, ses, nls);
    } else {
        rc = sess_auth_ntlm(xid, ses, nls, type);
    }
    if (!rc) rc = cifs_session_established(ses);
    cifs_free_key(&ses->auth_response.response, &ses->auth_response.len);
    return rc;
}

int CIFSSMBLogoff(unsigned xid, cifs_ses* ses) {
    if (!ses || !ses->conn) return -EIO;
    if (ses->reconnect_needed || ses->ses_state == state_new) return 0;
    smb1_req r;
    int rc = smb1_init(SMB_COM_LOGOFF_ANDX, 2, 0, ses, nullptr, &r);
    if (rc) return rc;
    r.words[0] = 0xFF;
    smb1_finish(&r, 0);
    return smb1_send(xid, ses, &r, nullptr, CIFS_NO_RESP);
}

void reset_cifs_unix_caps(unsigned xid, cifs_tcon* tcon);
int CIFSSMBQFSDeviceInfo(unsigned xid, cifs_tcon* tcon);
int CIFSSMBQFSAttributeInfo(unsigned xid, cifs_tcon* tcon);

int CIFSTCon(unsigned xid, cifs_ses* ses, const char* tree, cifs_tcon* tcon, nls_charset* nls) {
    if (!ses || !ses->conn || !tree) return -EIO;
    const int tlen = static_cast<int>(strlen(tree));
    if (tlen > 500) return -EINVAL;
    smb1_req r;
    int rc = smb1_init(SMB_COM_TREE_CONNECT_ANDX, 4, 1 + 2 * tlen + 2 + 8, ses, nullptr, &r);
    if (rc) return rc;
    r.words[0] = 0xFF;
    put16(r.words + 4, 0x0008);
    put16(r.words + 6, 1);
    u32 n = 1;
    const int units = cifs_strtoUTF16(reinterpret_cast<u16*>(r.bytes + n), tree, tlen, nls);
    n += (units + 1) * 2;
    memcpy(r.bytes + n, "?????", 6);
    n += 6;
    smb1_finish(&r, n);
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, 0);
    if (!rc) {
        smb1_rsp p;
        rc = smb1_parse(resp, &p, 3);
        if (!rc) {
            tcon->tree_id = get16(p.hdr + 24);
            tcon->share_flags = get16(p.words + 4);
            tcon->tree_state = state_good;
            tcon->reconnect_needed = false;
            strlcpy(tcon->tree_name, tree, sizeof(tcon->tree_name));
            // The service type in bytes, then the share's native file system.
            const char* svc = reinterpret_cast<const char*>(p.bytes);
            const u32 svc_len = p.bcc >= 2 ? static_cast<u32>(strnlen(svc, p.bcc - 2)) : 0;
            tcon->is_ipc = svc_len == 3 && !memcmp(svc, "IPC", 3);
            tcon->native_fs[0] = 0;
            if (p.bcc > svc_len + 1) {
                const u8* fs = p.bytes + svc_len + 1;
                const u32 len = p.bcc - svc_len - 1;
                if (get16(p.hdr + 10) & 0x8000) {
                    cifs_from_utf16(tcon->native_fs, reinterpret_cast<const u16*>(fs), sizeof(tcon->native_fs),
                                    static_cast<int>(len), nls, 0);  // (no remapping)
                } else {
                    const u32 n = len < sizeof(tcon->native_fs) - 1 ? len : sizeof(tcon->native_fs) - 1;
                    strlcpy(tcon->native_fs, reinterpret_cast<const char*>(fs), n + 1);
                }
            }
        }
        free_rsp_buf(resp);
        resp = nullptr;
        if (!rc) reset_cifs_unix_caps(xid, tcon);
        // What the share is (the answers only inform DebugData); not
        // over a connection lost meanwhile (the mount looks at why first).
        if (!rc && !strstr(tree, "\\IPC$") && read_once(ses->conn->conn_state) != state_need_reconnect) {
            ignore_result(CIFSSMBQFSDeviceInfo(xid, tcon));
            ignore_result(CIFSSMBQFSAttributeInfo(xid, tcon));
        }
    } else {
        tcon->reconnect_needed = true;
    }
    free_rsp_buf(resp);
    return rc;
}

// The share's Unix extensions: what the server offers of fcntl locks and
// POSIX path names (ACLs are not used), told back to the server. A failed
// query leaves them off.
void reset_cifs_unix_caps(unsigned xid, cifs_tcon* tcon) {
    tcon->unix_enabled = false;
    tcon->unix_caps = 0;
    if (tcon->nounix || !tcon->owner_ses->unix_ext || !(tcon->owner_ses->conn->smb1_caps & CAP_UNIX)) return;
    u8 params[6] = {};
    put16(params, 0x200);
    u8* resp;
    const u8 *rp, *rd;
    u32 rpl, rdl;
    if (smb1_trans2(xid, tcon, TRANS2_QUERY_FS_INFORMATION, params, 2, nullptr, 0, 64, &resp, &rp, &rpl, &rd, &rdl))
        return;
    // The server offers Unix levels only on POSIX path names.
    // fcntl locks, POSIX path names, POSIX opens and removals
    const u64 offered = rdl >= 12 ? get64(rd + 4) : 0;
    const u64 caps = offered & 0x31;
    const bool ok = rdl >= 12;
    free_rsp_buf(resp);
    if (!ok) return;
    u8 data[12] = {};
    put16(data, 1);
    put64(data + 4, caps);
    put16(params, 0);
    put16(params + 2, 0x200);
    if (smb1_trans2(xid, tcon, 4, params, 4, data, 12, 16, &resp, &rp, &rpl, &rd, &rdl) == 0) free_rsp_buf(resp);
    // Kept beside those in use: the mount refuses a share that demands
    // an encrypted transport once the server ends the connection.
    tcon->unix_caps = caps | (offered & CIFS_UNIX_TRANSPORT_ENCRYPTION_MANDATORY_CAP);
    tcon->unix_enabled = true;
}

// TRANSACTION2 on a path (QUERY_PATH_INFORMATION 5, SET_PATH_INFORMATION
// 6): the level, four reserved bytes and the path in the parameters. A
// connection lost on the way sends it again once the gate reconnected.
int path_trans2(unsigned xid, cifs_tcon* tcon, u16 sub, u16 level, const char* path, cifs_sb_info* cifs_sb,
                const u8* data, u32 dlen, u8** resp, const u8** rd, u32* rdl) {
    int ulen;
    u16* upath = cifs_strndup_to_utf16(path, PATH_MAX, &ulen, cifs_sb->charset, cifs_remap(cifs_sb));
    if (!upath) return -ENOMEM;
    auto* params = static_cast<u8*>(kzalloc(6 + ulen, GFP_KERNEL));
    int rc = -ENOMEM;
    if (params) {
        put16(params, level);
        memcpy(params + 6, upath, ulen);
        const u8* rp;
        u32 rpl;
        do {
            rc = smb1_trans2(xid, tcon, sub, params, 6 + ulen, data, dlen, max_trans_data(tcon), resp, &rp, &rpl, rd,
                             rdl);
        } while (rc == -EAGAIN && !fatal_signal_pending(current));
        kfree(params);
    }
    kfree(upath);
    return rc;
}

// What a file's own open asks for: an exclusive oplock (batch, 0x4,
// would only add keeping the handle past its close, which we never do).
constexpr u32 SMB1_OPLOCK_ASKED = 0x2;

// The caching an oplock level the server granted allows: none 0,
// exclusive 1, batch 2, level II 3.
u8 oplock_granted(u8 level) {
    static constexpr u8 granted[4] = {0, CIFS_CACHE_READ | CIFS_CACHE_WRITE,
                                      CIFS_CACHE_READ | CIFS_CACHE_HANDLE | CIFS_CACHE_WRITE, CIFS_CACHE_READ};
    return granted[level & 3];
}

// An open (or create) with POSIX flags and mode; the server's Unix basic
// record of the file comes back with it (its type field all ones when the
// server sent none).
int CIFSPOSIXCreate(unsigned xid, cifs_tcon* tcon, u32 posix_flags, u64 mode, cifs_fid* fid, u8* rec, u32* oplock,
                    const char* path, cifs_sb_info* cifs_sb) {
    constexpr u16 SMB_POSIX_OPEN = 0x0209, SMB_QUERY_FILE_UNIX_BASIC = 0x0200;
    u8 data[18];
    put32(data, *oplock ? SMB1_OPLOCK_ASKED : 0);
    put32(data + 4, posix_flags);
    put64(data + 8, mode);
    put16(data + 16, SMB_QUERY_FILE_UNIX_BASIC);
    u8* resp;
    const u8* rd;
    u32 rdl;
    int rc = path_trans2(xid, tcon, 6, SMB_POSIX_OPEN, path, cifs_sb, data, sizeof(data), &resp, &rd, &rdl);
    if (rc) return rc;
    if (rdl < 12) {
        free_rsp_buf(resp);
        return -EIO;
    }
    // The level is told as the NT open's is.
    *oplock = oplock_granted(static_cast<u8>(get16(rd)));
    // Both halves carry the id, as the other opens leave them: breaks and
    // closes name the handle by it.
    if (fid) fid->persistent_fid = fid->volatile_fid = get16(rd + 2);
    if (get32(rd + 4) == 2) *oplock |= CIFS_CREATE_ACTION;
    if (get16(rd + 8) == SMB_QUERY_FILE_UNIX_BASIC && rdl >= 112) memcpy(rec, rd + 12, 100);
    else put32(rec + 56, 0xFFFFFFFF);
    free_rsp_buf(resp);
    return 0;
}

int CIFSSMBUnixQPathInfo(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, u8* rec) {
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 5, 0x200, path, cifs_sb, nullptr, 0, &resp, &rd, &rdl);
    if (rc) return rc;
    const int ok = rdl >= 100;
    if (ok) memcpy(rec, rd, 100);
    free_rsp_buf(resp);
    return ok ? 0 : -EIO;
}

// The whole EA list of a path: with a name, that attribute's value; without,
// the names as "user.NAME" strings. A size of 0 asks only for the size.
ssize_t CIFSSMBQAllEAs(unsigned xid, cifs_tcon* tcon, const char* path, const char* name, char* buf, size_t size,
                       cifs_sb_info* cifs_sb) {
    u8* resp;
    const u8* rd;
    u32 rdl;
    int rc = path_trans2(xid, tcon, 5, 0x0004, path, cifs_sb, nullptr, 0, &resp, &rd, &rdl);
    if (rc) return rc;
    const size_t nlen = name ? strlen(name) : 0;
    ssize_t result = 0;
    const u32 list_len = rdl >= 4 ? get32(rd) : 0;
    if (rdl < 4 || list_len > rdl) {
        result = -EIO;
    } else if (list_len <= 8) {
        result = name ? -ENODATA : 0;
    } else {
        const u8* p = rd + 4;
        long remaining = static_cast<long>(list_len) - 4;
        bool found = false;
        while (remaining > 0 && result >= 0 && !found) {
            remaining -= 4;
            if (remaining < 0) {
                result = -EIO;
                break;
            }
            const u32 elen = p[1], vlen = get16(p + 2);
            remaining -= static_cast<long>(elen) + 1 + vlen;
            if (remaining < 0) {
                result = -EIO;
                break;
            }
            const u8* ename = p + 4;
            const u8* value = ename + elen + 1;
            if (name) {
                if (elen == nlen && !memcmp(ename, name, nlen)) {
                    found = true;
                    result = vlen;
                    if (size && vlen > size) result = -ERANGE;
                    else if (size) memcpy(buf, value, vlen);
                }
            } else {
                const size_t at = static_cast<size_t>(result);
                result += 5 + elen + 1;
                if (static_cast<size_t>(result) <= size) {
                    memcpy(buf + at, "user.", 5);
                    memcpy(buf + at + 5, ename, elen);
                    buf[at + 5 + elen] = 0;
                } else if (size) {
                    result = -ERANGE;
                }
            }
            p = value + vlen;
        }
        if (name && !found && result >= 0) result = -ENODATA;
    }
    free_rsp_buf(resp);
    return result;
}

// One EA set; a value of no bytes removes it.
int CIFSSMBSetEA(unsigned xid, cifs_tcon* tcon, const char* path, const char* name, const void* value, u16 size,
                 cifs_sb_info* cifs_sb) {
    const size_t nlen = name ? strlen(name) : 0;
    if (nlen > 255) return -ERANGE;
    const u32 list_len = 9 + static_cast<u32>(nlen) + size;
    // The request, path and all, must fit what the server takes in one.
    if (list_len + 2 * strlen(path) + 128 > tcon->owner_ses->conn->max_buf) return -E2BIG;
    auto* data = static_cast<u8*>(kzalloc(list_len, GFP_KERNEL));
    if (!data) return -ENOMEM;
    put32(data, list_len);
    data[5] = static_cast<u8>(nlen);
    put16(data + 6, size);
    if (nlen) memcpy(data + 8, name, nlen);
    if (size) memcpy(data + 9 + nlen, value, size);
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 6, 0x0002, path, cifs_sb, data, list_len, &resp, &rd, &rdl);
    kfree(data);
    if (!rc) free_rsp_buf(resp);
    return rc;
}

}  // namespace

// A link's target from n bytes of a reply: UTF-16 (copied to be aligned
// first: a reply may place it anywhere) or the bytes as they are.
char* link_target(const u8* at, u32 n, bool unicode, const nls_charset* nls) {
    if (n > 2 * PATH_MAX) n = 2 * PATH_MAX;
    if (!unicode) return kstrndup(reinterpret_cast<const char*>(at), n, GFP_KERNEL);
    auto* units = static_cast<u16*>(kmalloc(n + 2, GFP_KERNEL));
    auto* target = units ? static_cast<char*>(kmalloc(n * 3 / 2 + 8, GFP_KERNEL)) : nullptr;
    if (target) {
        memcpy(units, at, n);
        cifs_from_utf16(target, units, static_cast<int>(n * 3 / 2 + 8), static_cast<int>(n & ~1u), nls, 0);
    }
    kfree(units);
    return target;
}

namespace {

int CIFSSMBUnixQuerySymLink(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, char** target) {
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 5, 0x201, path, cifs_sb, nullptr, 0, &resp, &rd, &rdl);
    if (rc) return rc;
    if (rdl < 2) {
        free_rsp_buf(resp);
        return -EIO;
    }
    // The target is in the character form the reply says it is in.
    *target = link_target(rd, rdl, get16(resp + 4 + 10) & SMBFLG2_UNICODE, cifs_sb->charset);
    free_rsp_buf(resp);
    return *target ? 0 : -ENOMEM;
}

int CIFSUnixCreateSymLink(unsigned xid, cifs_tcon* tcon, const char* path, const char* target,
                          cifs_sb_info* cifs_sb) {
    int tlen;
    u16* utarget = cifs_strndup_to_utf16(target, PATH_MAX, &tlen, cifs_sb->charset, 0);
    if (!utarget) return -ENOMEM;
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 6, 0x201, path, cifs_sb, reinterpret_cast<const u8*>(utarget), tlen,
                               &resp, &rd, &rdl);
    if (!rc) free_rsp_buf(resp);
    kfree(utarget);
    return rc;
}

// A Unix basic record that changes nothing but the mode.
// The Unix basic record of a path set: fields left all ones stay as
// they are; a type and device given make a special file of a new path.
int CIFSSMBUnixSetPathInfo(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                           const cifs_unix_set_info_args* args) {
    u8 rec[100];
    memset(rec, 0xFF, sizeof(rec));
    put64(rec + 40, args->uid);
    put64(rec + 48, args->gid);
    static constexpr struct {
        u16 fmt;
        u32 type;
    } types[] = {{S_IFREG, 0}, {S_IFDIR, 1}, {S_IFLNK, 2}, {S_IFCHR, 3}, {S_IFBLK, 4}, {S_IFIFO, 5}, {S_IFSOCK, 6}};
    for (const auto& t : types) {
        if ((args->mode & S_IFMT) != t.fmt) continue;
        put32(rec + 56, t.type);
        put64(rec + 60, MAJOR(args->device));
        put64(rec + 68, MINOR(args->device));
    }
    if (!args->keep_mode) put64(rec + 84, args->mode & 07777);
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 6, 0x200, path, cifs_sb, rec, sizeof(rec), &resp, &rd, &rdl);
    if (!rc) free_rsp_buf(resp);
    return rc;
}

int CIFSSMBTDis(unsigned xid, cifs_tcon* tcon) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    if (tcon->reconnect_needed || ses->reconnect_needed) return 0;
    smb1_req r;
    int rc = smb1_init(SMB_COM_TREE_DISCONNECT, 0, 0, ses, tcon, &r);
    if (!rc) {
        smb1_finish(&r, 0);
        rc = smb1_send(xid, ses, &r, nullptr, CIFS_NO_RESP);
    }
    // The tree went with the connection.
    return rc == -EAGAIN ? 0 : rc;
}

// ---- handles ----

// An open request (no AndX command) with its UTF-16 path after a pad
// byte; the caller fills the words. *units: the path's length.
int open_req(cifs_open_parms* op, const u16* path, u8 cmd, u8 wct, cifs_ses** ses, smb1_req* r, u32* units) {
    *ses = tcon_ses(op->tcon);
    if (!*ses) return -EIO;
    *units = 0;
    while (*units < PATH_MAX && path[*units]) (*units)++;
    const int rc = smb1_init(cmd, wct, 1 + (*units + 1) * 2, *ses, op->tcon, r);
    if (rc) return rc;
    r->words[0] = 0xFF;
    memcpy(r->bytes + 1, path, (*units + 1) * 2);
    smb1_finish(r, 1 + (*units + 1) * 2);
    return 0;
}

int CIFS_open(unsigned xid, cifs_open_parms* op, const u16* path, u8* oplock, smb2_file_all_info* attrs) {
    cifs_ses* ses;
    smb1_req r;
    u32 units;
    int rc = open_req(op, path, SMB_COM_NT_CREATE_ANDX, 24, &ses, &r, &units);
    if (rc) return rc;
    u8* w = r.words;
    put16(w + 5, static_cast<u16>((units + 1) * 2));  // the terminator counted
    put32(w + 15, op->desired_access);
    u32 fattr = op->file_attributes ? op->file_attributes : ATTR_NORMAL;
    // With the Unix extensions the name is taken as POSIX names are.
    if (ses->unix_ext && (ses->conn->smb1_caps & CAP_UNIX)) fattr |= ATTR_POSIX_SEMANTICS;
    put32(w + 27, fattr);
    put32(w + 31, FILE_SHARE_ALL);
    put32(w + 35, op->disposition);
    put32(w + 39, op->create_options & 0x7FFFFF);
    put32(w + 43, 2);  // impersonation
    w[47] = 3;         // security flags: context tracking, effective only
    // A file's own open asks for a batch oplock.
    const bool want = op->lease_key && read_once(ses->conn->oplocks_enabled);
    if (want) put32(w + 7, SMB1_OPLOCK_ASKED);
    *oplock = 0;
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, 0);
    smb1_rsp p;
    if (!rc) rc = smb1_parse(resp, &p, 34);
    if (!rc) {
        const u8* rw = p.words;
        op->fid->persistent_fid = op->fid->volatile_fid = get16(rw + 5);
        op->created = get32(rw + 7) == 2;  // the create action: opened 1, created 2, overwritten 3
        if (want) *oplock = oplock_granted(rw[4]);
        if (attrs) {
            memset(attrs, 0, sizeof(*attrs));
            attrs->CreationTime = get64(rw + 11);
            attrs->LastAccessTime = get64(rw + 19);
            attrs->LastWriteTime = get64(rw + 27);
            attrs->ChangeTime = get64(rw + 35);
            attrs->Attributes = get32(rw + 43);
            attrs->AllocationSize = get64(rw + 47);
            attrs->EndOfFile = get64(rw + 55);
            attrs->NumberOfLinks = 1;
        }
    }
    free_rsp_buf(resp);
    return rc;
}

// OPEN_ANDX's open function for a create disposition: bits 0x10 create
// when missing, 0x01 open and 0x02 truncate when present.
u16 legacy_open_function(u32 disposition) {
    static constexpr u16 functions[] = {0x12, 0x01, 0x10, 0x11, 0x02, 0x12};
    return disposition < sizeof(functions) / sizeof(functions[0]) ? functions[disposition] : 0x01;
}

// The open of servers without the NT SMBs (OPEN_ANDX): the access as a
// DOS mode sharing with everyone, the disposition as an open function;
// the answer tells only the attributes and a 32-bit size, and no oplock
// level the client would act on.
int SMBLegacyOpen(unsigned xid, cifs_open_parms* op, const u16* path, u8* oplock, smb2_file_all_info* attrs) {
    cifs_ses* ses;
    smb1_req r;
    u32 units;
    int rc = open_req(op, path, SMB_COM_OPEN_ANDX, 15, &ses, &r, &units);
    if (rc) return rc;
    u8* w = r.words;
    // Additional information; with an exclusive oplock where one is asked.
    const bool want = op->lease_key && read_once(ses->conn->oplocks_enabled);
    put16(w + 4, want ? 0x3 : 0x1);
    // Read 0, write 1, both 2, deny none 0x40. Reading the attributes
    // comes with any open, so asking for it alone opens for reading.
    const u32 access = op->desired_access & ~FILE_READ_ATTRIBUTES;
    const u16 mode = access == GENERIC_WRITE ? 1 : (access == GENERIC_READ || !access) ? 0 : 2;
    put16(w + 6, mode | 0x40);
    put16(w + 8, ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY);
    // A new file's attributes: of those we ask for, only read-only and
    // system (a special file) mean anything to such a server.
    put16(w + 10, static_cast<u16>(op->file_attributes & (ATTR_READONLY | ATTR_SYSTEM)));
    put16(w + 16, legacy_open_function(op->disposition));
    *oplock = 0;
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, 0);
    smb1_rsp p;
    if (!rc) rc = smb1_parse(resp, &p, 15);
    if (!rc) {
        op->fid->persistent_fid = op->fid->volatile_fid = get16(p.words + 4);
        op->created = (get16(p.words + 22) & 3) == 2;  // the open's result: opened 1, created 2, truncated 3
        if (attrs) {
            memset(attrs, 0, sizeof(*attrs));
            attrs->Attributes = get16(p.words + 6);
            attrs->AllocationSize = attrs->EndOfFile = get32(p.words + 12);
            attrs->NumberOfLinks = 1;
        }
    }
    free_rsp_buf(resp);
    return rc;
}

// The NT open where the server has the NT SMBs, else the legacy one.
int cifs_open_file(unsigned xid, cifs_open_parms* op, const u16* path, u8* oplock, smb2_file_all_info* attrs) {
    cifs_ses* ses = tcon_ses(op->tcon);
    if (ses && !(ses->conn->smb1_caps & CAP_NT_SMBS)) return SMBLegacyOpen(xid, op, path, oplock, attrs);
    return CIFS_open(xid, op, path, oplock, attrs);
}

int CIFSSMBClose(unsigned xid, cifs_tcon* tcon, u64 pfid, u64);

// ---- path information ----

// The NT all-information level of a path (its first 64 bytes are the
// record's).
int CIFSSMBQPathInfo(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, smb2_file_all_info* info) {
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 5, 0x107, path, cifs_sb, nullptr, 0, &resp, &rd, &rdl);
    if (rc) return rc;
    const bool ok = rdl >= 40;
    if (ok) {
        memset(info, 0, sizeof(*info));
        memcpy(info, rd, rdl < 64 ? rdl : 64);
    }
    free_rsp_buf(resp);
    return ok ? 0 : -EIO;
}

// QUERY_INFORMATION, the query of servers older than the NT levels:
// attributes, a 32-bit size and the last write in seconds, in the
// server's local time.
int SMBQueryInformation(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                        smb2_file_all_info* info) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    int ulen;
    u16* upath = cifs_strndup_to_utf16(path, PATH_MAX, &ulen, cifs_sb->charset, cifs_remap(cifs_sb));
    if (!upath) return -ENOMEM;
    smb1_req r;
    int rc = smb1_init(SMB_COM_QUERY_INFORMATION, 0, 1 + ulen, ses, tcon, &r);
    if (!rc) {
        r.bytes[0] = 0x04;
        memcpy(r.bytes + 1, upath, ulen);
        smb1_finish(&r, 1 + ulen);
        u8* resp;
        rc = smb1_send(xid, ses, &r, &resp, 0);
        smb1_rsp p;
        if (!rc) rc = smb1_parse(resp, &p, 10);
        if (!rc) {
            memset(info, 0, sizeof(*info));
            constexpr u64 NT_1970 = 116444736000000000ULL;
            info->ChangeTime = info->LastWriteTime = NT_1970 + get32(p.words + 2) * 10000000ULL;
            info->AllocationSize = info->EndOfFile = get32(p.words + 6);
            info->Attributes = get16(p.words);
        }
        free_rsp_buf(resp);
    }
    kfree(upath);
    return rc;
}

// The server's own number for a path's file (the internal-information level).
int CIFSGetSrvInodeNumber(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, u64* ino) {
    if (!tcon) return -ENODEV;
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 5, 0x3EE, path, cifs_sb, nullptr, 0, &resp, &rd, &rdl);
    if (rc) return rc;
    const bool ok = rdl >= 8;
    if (ok) *ino = get64(rd);
    free_rsp_buf(resp);
    return ok ? 0 : -EIO;
}

// A path's attributes: the NT level, else (a server without it) the
// legacy query, whose times are made UTC here; on a ",serverino" mount
// the server's number for the file.
int cifs_query_path_info(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                         smb2_file_all_info* info, bool* symlink) {
    *symlink = false;
    int rc = CIFSSMBQPathInfo(xid, tcon, path, cifs_sb, info);
    if (rc == -EOPNOTSUPP || rc == -EINVAL) {
        rc = SMBQueryInformation(xid, tcon, path, cifs_sb, info);
        if (!rc) {
            const s64 adj = static_cast<s64>(tcon->owner_ses->conn->smb1_time_adj) * 10000000;
            info->LastWriteTime += static_cast<u64>(adj);
            info->ChangeTime += static_cast<u64>(adj);
        }
    }
    if (rc) return rc;
    u64 ino;
    if ((cifs_sb->mount_flags & MF_SERVER_INUM) && !CIFSGetSrvInodeNumber(xid, tcon, path, cifs_sb, &ino))
        info->IndexNumber = ino;
    // A reparse point that a server other than Windows cannot open is a
    // symbolic link.
    if (info->Attributes & ATTR_REPARSE) {
        u16* upath = cifs_convert_path_to_utf16(path, cifs_sb);
        if (!upath) return -ENOMEM;
        cifs_fid fid;
        cifs_open_parms op = {tcon, cifs_sb, FILE_OPEN, FILE_READ_ATTRIBUTES, 0, 0, &fid};
        u8 oplock = 0;
        const int orc = cifs_open_file(xid, &op, upath, &oplock, nullptr);
        kfree(upath);
        if (orc == -EOPNOTSUPP) *symlink = true;
        else if (!orc) ignore_result(CIFSSMBClose(xid, tcon, fid.persistent_fid, fid.volatile_fid));
    }
    return 0;
}

int fid_cmd(unsigned xid, cifs_tcon* tcon, u8 cmd, u8 wct, u64 fid) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    smb1_req r;
    int rc = smb1_init(cmd, wct, 0, ses, tcon, &r);
    if (rc) return rc == -EAGAIN && (cmd == SMB_COM_CLOSE || cmd == SMB_COM_FIND_CLOSE2) ? 0 : rc;
    put16(r.words, static_cast<u16>(fid));
    if (cmd == SMB_COM_CLOSE) put32(r.words + 2, 0xFFFFFFFF);
    smb1_finish(&r, 0);
    rc = smb1_send(xid, ses, &r, nullptr, CIFS_NO_RESP);
    // A handle that went with the connection is closed already.
    return rc == -EAGAIN && (cmd == SMB_COM_CLOSE || cmd == SMB_COM_FIND_CLOSE2) ? 0 : rc;
}

int CIFSSMBClose(unsigned xid, cifs_tcon* tcon, u64 pfid, u64) { return fid_cmd(xid, tcon, SMB_COM_CLOSE, 3, pfid); }
int CIFSSMBFlush(unsigned xid, cifs_tcon* tcon, u64 pfid, u64) { return fid_cmd(xid, tcon, SMB_COM_FLUSH, 1, pfid); }

// FileAllInformation from the SMB1 all-information level (the same first
// 64 bytes) and the internal-information level (the index number).
int CIFSSMBQFileInfo(unsigned xid, cifs_tcon* tcon, u64 pfid, u64, smb2_file_all_info* data) {
    u8 params[4];
    put16(params, static_cast<u16>(pfid));
    put16(params + 2, 0x107);
    u8* resp;
    const u8 *rp, *rd;
    u32 rpl, rdl;
    int rc = smb1_trans2(xid, tcon, TRANS2_QUERY_FILE_INFORMATION, params, 4, nullptr, 0, max_trans_data(tcon), &resp,
                         &rp, &rpl, &rd, &rdl);
    if (rc) return rc;
    if (rdl < 64) {
        free_rsp_buf(resp);
        return -EINVAL;
    }
    memset(data, 0, sizeof(*data));
    memcpy(data, rd, 64);
    free_rsp_buf(resp);
    put16(params + 2, 1006);
    if (smb1_trans2(xid, tcon, TRANS2_QUERY_FILE_INFORMATION, params, 4, nullptr, 0, 64, &resp, &rp, &rpl, &rd,
                    &rdl) == 0) {
        if (rdl >= 8) data->IndexNumber = get64(rd);
        free_rsp_buf(resp);
    }
    return 0;
}

// One QUERY_FS_INFORMATION level; its data at *rd when at least `need`
// bytes came.
int qfs_level(unsigned xid, cifs_tcon* tcon, u16 level, u32 max_data, u32 need, u8** resp, const u8** rd,
              u32* got = nullptr) {
    u8 params[2];
    put16(params, level);
    const u8* rp;
    u32 rpl, rdl;
    const int rc = smb1_trans2(xid, tcon, TRANS2_QUERY_FS_INFORMATION, params, 2, nullptr, 0, max_data, resp, &rp,
                               &rpl, rd, &rdl);
    if (rc) return rc;
    if (rdl < need) {
        free_rsp_buf(*resp);
        return -EIO;
    }
    if (got) *got = rdl;
    return 0;
}

// The POSIX statistics of a share with the Unix extensions: block counts
// and file nodes (all ones: not known).
int CIFSSMBQFSPosixInfo(unsigned xid, cifs_tcon* tcon, kstatfs* fsdata) {
    u8* resp;
    const u8* rd;
    const int rc = qfs_level(xid, tcon, 0x0201, 100, 56, &resp, &rd);
    if (rc) return rc;
    fsdata->f_bsize = static_cast<long>(get32(rd + 4));
    fsdata->f_blocks = get64(rd + 8);
    fsdata->f_bfree = get64(rd + 16);
    const u64 user_avail = get64(rd + 24);
    fsdata->f_bavail = user_avail == ~0ULL ? fsdata->f_bfree : user_avail;
    if (get64(rd + 32) != ~0ULL) fsdata->f_files = get64(rd + 32);
    if (get64(rd + 40) != ~0ULL) fsdata->f_ffree = get64(rd + 40);
    free_rsp_buf(resp);
    return 0;
}

int CIFSSMBQFSInfo(unsigned xid, cifs_tcon* tcon, kstatfs* fsdata) {
    u8* resp;
    const u8* rd;
    const int rc = qfs_level(xid, tcon, 0x0103, 1000, 24, &resp, &rd);
    if (rc) return rc;
    fsdata->f_bsize = static_cast<long>(get32(rd + 16) * get32(rd + 20));
    fsdata->f_blocks = get64(rd);
    fsdata->f_bfree = fsdata->f_bavail = get64(rd + 8);
    free_rsp_buf(resp);
    return 0;
}

// The allocation level of servers older than the NT dialects.
int SMBOldQFSInfo(unsigned xid, cifs_tcon* tcon, kstatfs* fsdata) {
    u8* resp;
    const u8* rd;
    const int rc = qfs_level(xid, tcon, 0x0001, 1000, 18, &resp, &rd);
    if (rc) return rc;
    fsdata->f_bsize = static_cast<long>(get16(rd + 16) * get32(rd + 4));
    fsdata->f_blocks = get32(rd + 8);
    fsdata->f_bfree = fsdata->f_bavail = get32(rd + 12);
    free_rsp_buf(resp);
    return 0;
}

// Statistics through the richest level the share answers (the size
// level is an NT one).
int cifs_queryfs(unsigned xid, cifs_tcon* tcon, u64, u64, kstatfs* fsdata) {
    int rc = -EOPNOTSUPP;
    if (tcon->unix_enabled && (tcon->unix_caps & CIFS_UNIX_POSIX_PATHNAMES_CAP))
        rc = CIFSSMBQFSPosixInfo(xid, tcon, fsdata);
    if (rc && (tcon->owner_ses->conn->smb1_caps & CAP_NT_SMBS)) rc = CIFSSMBQFSInfo(xid, tcon, fsdata);
    if (rc) rc = SMBOldQFSInfo(xid, tcon, fsdata);
    return rc;
}

// The share's device (type, characteristics) and file-system attributes
// (flags, longest name, the file system's name), kept for DebugData.
int CIFSSMBQFSDeviceInfo(unsigned xid, cifs_tcon* tcon) {
    u8* resp;
    const u8* rd;
    const int rc = qfs_level(xid, tcon, 0x0104, 1000, 8, &resp, &rd);
    if (rc) return rc;
    memcpy(tcon->fs_dev_info, rd, sizeof(tcon->fs_dev_info));
    free_rsp_buf(resp);
    return 0;
}

int CIFSSMBQFSAttributeInfo(unsigned xid, cifs_tcon* tcon) {
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = qfs_level(xid, tcon, 0x0105, 1000, 12, &resp, &rd, &rdl);
    if (rc) return rc;
    // The name may be shorter than what is kept: only what came is copied.
    memset(tcon->fs_attr_info, 0, sizeof(tcon->fs_attr_info));
    memcpy(tcon->fs_attr_info, rd, rdl < sizeof(tcon->fs_attr_info) ? rdl : sizeof(tcon->fs_attr_info));
    free_rsp_buf(resp);
    return 0;
}

// The SMB2 information classes the client sets, in SMB1 levels: basic,
// disposition and end of file by their own levels; rename and link pass
// through with the SMB1 layout of their record.
int CIFSSMBSetFileInfo(unsigned xid, cifs_tcon* tcon, u64 pfid, u64, u8 cls, const u8* data, u32 size,
                       const u8* data2, u32 size2) {
    u16 level;
    u8 rec[12 + 1024];
    const u8* payload = data;
    u32 plen = size;
    switch (cls) {
    case 4: level = 0x101; break;
    case 13: level = 0x102; break;
    case 20: level = 0x104; break;
    case 10:
    case 11:
        if (size < 20 || size2 > 1024) return -EINVAL;
        level = cls == 10 ? 1010 : 1011;
        memset(rec, 0, 12);
        rec[0] = data[0];
        put32(rec + 8, get32(data + 16));
        memcpy(rec + 12, data2, size2);
        payload = rec;
        plen = 12 + size2;
        size2 = 0;
        break;
    default: return -EOPNOTSUPP;
    }
    u8 params[6] = {};
    put16(params, static_cast<u16>(pfid));
    put16(params + 2, level);
    u8* resp;
    const u8 *rp, *rd;
    u32 rpl, rdl;
    (void)data2;
    const int rc = smb1_trans2(xid, tcon, TRANS2_SET_FILE_INFORMATION, params, 6, payload, plen, 16, &resp, &rp,
                               &rpl, &rd, &rdl);
    free_rsp_buf(resp);
    return rc;
}

// A server without large files knows no high offset word: READ_ANDX and
// WRITE_ANDX then go two words shorter, and an offset past 4 GiB cannot be
// said at all. Returns the word count to use, or -EIO.
int andx_words(const cifs_ses* ses, u64 offset, u8 large) {
    if (!ses->conn || (ses->conn->smb1_caps & CAP_LARGE_FILES)) return large;
    return offset >> 32 ? -EIO : large - 2;
}

int CIFSSMBRead(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u32 len, u8* dst,
                u32* nread) {
    *nread = 0;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    const int wct = andx_words(ses, offset, 12);
    if (wct < 0) return wct;
    smb1_req r;
    int rc = smb1_init(SMB_COM_READ_ANDX, static_cast<u8>(wct), 0, ses, tcon, &r);
    if (rc) return rc;
    smb1_set_pid(r.buf, pid);
    u8* w = r.words;
    w[0] = 0xFF;
    put16(w + 4, static_cast<u16>(fid->persistent_fid));
    put32(w + 6, static_cast<u32>(offset));
    put16(w + 10, static_cast<u16>(len));
    put32(w + 14, len >> 16);
    if (wct == 12) put32(w + 20, static_cast<u32>(offset >> 32));
    smb1_finish(&r, 0);
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, 0);
    smb1_rsp p;
    if (!rc) rc = smb1_parse(resp, &p, 12);
    if (!rc) {
        const u32 dlen = get16(p.words + 10) | (static_cast<u32>(get16(p.words + 14)) << 16);
        const u32 doff = get16(p.words + 12);
        // Never more than asked for, nor past the frame received.
        if (dlen > len || static_cast<u64>(doff) + dlen > p.len) {
            rc = -EIO;
        } else {
            memcpy(dst, p.hdr + doff, dlen);
            *nread = dlen;
            cifs_stats_bytes_read(tcon, dlen);
        }
    }
    free_rsp_buf(resp);
    return rc == -ENODATA ? 0 : rc;
}

int CIFSSMBWrite(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u32 len, const u8* src,
                 u32* nwritten) {
    *nwritten = 0;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    // One buffer's worth at most: ours where the server takes large
    // writes, else the server's less the largest header, in whole 256s.
    const cifs_tcp_session* server = ses->conn;
    const u32 hdr = server->dialect_vals->max_header_len;
    const u32 most = (server->smb1_caps & CAP_LARGE_WRITE_X) ? CIFSMaxBufSize
                     : server->max_buf > hdr                 ? (server->max_buf - hdr) & ~0xFFu
                                                             : 0;
    if (len > most) len = most;
    const int wct = andx_words(ses, offset, 14);
    if (wct < 0) return wct;
    // The data start at byte 64 of the header either way.
    const u32 pad = wct == 14 ? 1 : 5;
    smb1_req r;
    int rc = smb1_init(SMB_COM_WRITE_ANDX, static_cast<u8>(wct), pad + len, ses, tcon, &r);
    if (rc) return rc;
    smb1_set_pid(r.buf, pid);
    u8* w = r.words;
    w[0] = 0xFF;
    put16(w + 4, static_cast<u16>(fid->persistent_fid));
    put32(w + 6, static_cast<u32>(offset));
    put32(w + 10, 0xFFFFFFFF);
    put16(w + 18, static_cast<u16>(len >> 16));
    put16(w + 20, static_cast<u16>(len));
    put16(w + 22, static_cast<u16>(r.bytes + pad - (r.buf + 4)));
    if (wct == 14) put32(w + 24, static_cast<u32>(offset >> 32));
    memset(r.bytes, 0, pad);
    memcpy(r.bytes + pad, src, len);
    smb1_finish(&r, pad + len);
    u8* resp;
    rc = smb1_send(xid, ses, &r, &resp, 0);
    smb1_rsp p;
    if (!rc) rc = smb1_parse(resp, &p, 6);
    if (!rc) {
        u32 count = get16(p.words + 4) | (static_cast<u32>(get16(p.words + 8)) << 16);
        // Some servers report a wrong high half: past what was sent, only
        // the low half counts (a short write the caller sends on from).
        // Never more than was sent, whatever the low half says.
        if (count > len) count &= 0xFFFF;
        *nwritten = count > len ? len : count;
        cifs_stats_bytes_written(tcon, *nwritten);
    }
    free_rsp_buf(resp);
    return rc;
}

// LOCKING_ANDX with one 64-bit range (lock type 0x10, shared 0x01).
int CIFSSMBLock(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u64 length, bool shared,
                bool unlock, bool wait) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    smb1_req r;
    int rc = smb1_init(SMB_COM_LOCKING_ANDX, 8, 20, ses, tcon, &r);
    if (rc) return rc;
    u8* w = r.words;
    w[0] = 0xFF;
    put16(w + 4, static_cast<u16>(fid->persistent_fid));
    w[6] = static_cast<u8>(0x10 | (shared ? 0x01 : 0));
    put32(w + 8, wait ? 0xFFFFFFFF : 0);
    put16(w + 12, unlock ? 1 : 0);
    put16(w + 14, unlock ? 0 : 1);
    u8* e = r.bytes;
    put16(e, static_cast<u16>(pid));
    put32(e + 4, static_cast<u32>(offset >> 32));
    put32(e + 8, static_cast<u32>(offset));
    put32(e + 12, static_cast<u32>(length >> 32));
    put32(e + 16, static_cast<u32>(length));
    smb1_finish(&r, 20);
    // A lock that may wait on the server holds none of the connection's
    // request slots while it does.
    return smb1_send(xid, ses, &r, nullptr, CIFS_NO_RESP | (wait && !unlock ? CIFS_BLOCKING_OP : 0));
}

// Many Windows-kind locks, none waiting, or unlocks of them: one
// LOCKING_ANDX for each kind (its lock type covers every range of the
// frame), exclusive ones first, as many ranges to a frame as the server's
// buffer takes. The last error, or 0.
int cifs_lockv(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, const cifs_lock_entry* const* locks, u32 count,
               bool unlock) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    constexpr u32 frame_head = 32 + 1 + 2 * 8 + 2, range_bytes = 20;
    const u32 max_buf = ses->conn->max_buf;
    if (max_buf < frame_head + range_bytes) return -EINVAL;
    u32 per_frame = (max_buf - frame_head) / range_bytes;
    if (per_frame > 0xFFFF) per_frame = 0xFFFF;
    int last = 0;
    for (int pass = 0; pass < 2; pass++) {
        const bool shared = pass == 1;
        u32 k = 0;
        while (k < count) {
            u32 n = 0;
            for (u32 j = k; j < count && n < per_frame; j++) n += locks[j]->shared == shared;
            if (!n) break;
            smb1_req r;
            int rc = smb1_init(SMB_COM_LOCKING_ANDX, 8, n * range_bytes, ses, tcon, &r);
            if (rc) return rc;
            u8* w = r.words;
            w[0] = 0xFF;
            put16(w + 4, static_cast<u16>(fid->persistent_fid));
            w[6] = static_cast<u8>(0x10 | (shared ? 0x01 : 0));
            put16(w + (unlock ? 12 : 14), static_cast<u16>(n));
            u8* e = r.bytes;
            for (u32 put = 0; put < n; k++) {
                const cifs_lock_entry* l = locks[k];
                if (l->shared != shared) continue;
                put16(e, static_cast<u16>(l->pid));
                put32(e + 4, static_cast<u32>(l->range_start >> 32));
                put32(e + 8, static_cast<u32>(l->range_start));
                put32(e + 12, static_cast<u32>(l->range_length >> 32));
                put32(e + 16, static_cast<u32>(l->range_length));
                e += range_bytes;
                put++;
            }
            smb1_finish(&r, n * range_bytes);
            rc = smb1_send(xid, ses, &r, nullptr, CIFS_NO_RESP);
            if (rc) last = rc;
        }
    }
    return last;
}

// A POSIX byte-range lock of the Unix extensions (type 0 read, 1 write,
// 2 unlock); with a file lock to fill, a test that reports the
// conflicting lock, or none.
int CIFSSMBPosixLock(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 start, u64 length,
                     file_lock* test, u16 type, bool wait) {
    constexpr u16 SMB_SET_POSIX_LOCK = 0x0208;
    u8 params[6] = {};
    put16(params, static_cast<u16>(fid->persistent_fid));
    put16(params + 2, SMB_SET_POSIX_LOCK);
    u8 data[24];
    put16(data, type);
    put16(data + 2, wait ? 1 : 0);
    put32(data + 4, pid);
    put64(data + 8, start);
    put64(data + 16, length);
    u8* resp;
    const u8 *rp, *rd;
    u32 rpl, rdl;
    int rc = trans2(xid, tcon_ses(tcon), tcon, 0, test ? 7 : 8, params, sizeof(params), data, sizeof(data), 1000,
                    &resp, &rp, &rpl, &rd, &rdl, wait);
    if (rc) return rc;
    if (test) {
        if (rdl < 24) {
            rc = -EIO;
        } else {
            const u16 got = get16(rd);
            if (got == 2) {
                test->fl_type = F_UNLCK;
            } else if (got <= 1) {
                test->fl_type = got ? F_WRLCK : F_RDLCK;
                const u64 s0 = get64(rd + 8), len = get64(rd + 16);
                test->fl_start = static_cast<loff_t>(s0);
                const u64 end = s0 + len - 1;
                test->fl_end = !len || end < s0 || end > static_cast<u64>(OFFSET_MAX) ? OFFSET_MAX
                                                                                   : static_cast<loff_t>(end);
                test->fl_pid = get32(rd + 4);
            }
        }
    }
    free_rsp_buf(resp);
    return rc;
}

// The default compression on an open file: an NT_TRANSACT IOCTL with the
// set-compression control and its 2-byte state.
// An NT_TRANSACT IOCTL with a file-system control on a handle: dlen
// bytes of data (at offset 84, after 3 pad bytes), up to max_data back.
int nt_fsctl(unsigned xid, cifs_tcon* tcon, u16 fid, u32 code, const u8* data, u32 dlen, u32 max_data, u8** resp) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    smb1_req r;
    int rc = smb1_init(SMB_COM_NT_TRANSACT, 23, dlen ? 3 + dlen : 0, ses, tcon, &r);
    if (rc) return rc;
    u8* h = r.buf + 4;
    h[33] = 4;                    // maximum setup count
    put32(h + 40, dlen);          // total data count
    put32(h + 44, 2);             // maximum parameter count
    put32(h + 48, max_data);
    put32(h + 60, dlen);          // data count
    put32(h + 64, dlen ? 84 : 0); // data offset
    h[68] = 4;                    // setup count
    put16(h + 69, 2);             // IOCTL
    put32(h + 71, code);
    put16(h + 75, fid);
    h[77] = 1;                    // a file-system control
    if (dlen) memcpy(h + 84, data, dlen);
    smb1_finish(&r, dlen ? 3 + dlen : 0);
    return smb1_send(xid, ses, &r, resp, resp ? 0 : CIFS_NO_RESP);
}

int CIFSSMB_set_compression(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile) {
    constexpr u32 FSCTL_SET_COMPRESSION = 0x0009C040;
    const u8 state[2] = {1, 0};  // the default format
    const int rc = nt_fsctl(xid, tcon, static_cast<u16>(cfile->fid.persistent_fid), FSCTL_SET_COMPRESSION, state,
                            sizeof(state), 0, nullptr);
    if (!rc) CIFS_I(cfile->file_dentry->d_inode)->cifsAttrs |= ATTR_COMPRESSED;
    return rc;
}

// The target of a reparse point, a symbolic link in the published form
// or the NFS one; any other kind is not a link the client can follow.
int CIFSSMBQuerySymLink(unsigned xid, cifs_tcon* tcon, u16 fid, char** target, const nls_charset* nls) {
    constexpr u32 FSCTL_GET_REPARSE_POINT = 0x000900A8;
    constexpr u32 TAG_SYMLINK = 0xA000000C, TAG_NFS = 0x80000014;
    constexpr u64 NFS_TYPE_SYMLINK = 0x014B4E4C;
    *target = nullptr;
    u8* resp;
    int rc = nt_fsctl(xid, tcon, fid, FSCTL_GET_REPARSE_POINT, nullptr, 0, CIFSMaxBufSize & ~0xFFu, &resp);
    smb1_rsp p;
    if (!rc) rc = smb1_parse(resp, &p, 19);
    if (!rc) {
        const u32 dcount = get32(p.hdr + 56), doff = get32(p.hdr + 60);
        const u32 end = 33 + 2 * p.wct + 2 + p.bcc;  // the frame's end, from the header
        // The reparse data must lie in the frame, its fields too.
        if (p.bcc < 2 || doff > 512 || dcount == 0 || dcount > 2048 || doff >= end || doff + 8 > end) {
            rc = -EIO;
        } else {
            const u8* d = p.hdr + doff;
            const u32 room = end - doff;
            const u32 tag = get32(d);
            const bool unicode = get16(p.hdr + 10) & SMBFLG2_UNICODE;
            if (tag == TAG_NFS) {
                const u32 len = get16(d + 4);
                if (room < 16 || get64(d + 8) != NFS_TYPE_SYMLINK) rc = room < 16 ? -EIO : -EOPNOTSUPP;
                else if (16 + len > room) rc = -EIO;
                else *target = link_target(d + 16, len, true, nls);
            } else if (tag == TAG_SYMLINK) {
                const u32 off = room >= 20 ? get16(d + 8) : 0, len = room >= 20 ? get16(d + 10) : 0;
                if (room < 20 || 20 + off + len > room) rc = -EIO;
                else *target = link_target(d + 20 + off, len, unicode, nls);
            } else {
                rc = -EOPNOTSUPP;
            }
            if (!rc && !*target) rc = -ENOMEM;
        }
    }
    free_rsp_buf(resp);
    return rc;
}

// A symbolic link's target: the Unix extensions' link level, else the
// reparse point of the path opened as one (backslashes made slashes).
int cifs_query_symlink(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, char** target) {
    if (tcon->unix_enabled) return CIFSSMBUnixQuerySymLink(xid, tcon, path, cifs_sb, target);
    u16* upath = cifs_convert_path_to_utf16(path, cifs_sb);
    if (!upath) return -ENOMEM;
    cifs_fid fid;
    cifs_open_parms op = {tcon, cifs_sb, FILE_OPEN, FILE_READ_ATTRIBUTES, CREATE_OPEN_REPARSE_POINT, 0, &fid};
    u8 oplock = 0;
    int rc = cifs_open_file(xid, &op, upath, &oplock, nullptr);
    kfree(upath);
    if (rc) return rc;
    rc = CIFSSMBQuerySymLink(xid, tcon, static_cast<u16>(fid.persistent_fid), target, cifs_sb->charset);
    if (!rc)
        for (char* c = *target; *c; c++)
            if (*c == '\\') *c = '/';
    ignore_result(CIFSSMBClose(xid, tcon, fid.persistent_fid, fid.volatile_fid));
    return rc;
}

// READ_ANDX and WRITE_ANDX sent without waiting (12 and 14 words: the
// session negotiated large files), their data straight between the socket
// and the record's vectors.
bool cifs_read_rsp_valid(const u8* hdr) { return hdr[4] == SMB_COM_READ_ANDX && hdr[32] == 12; }
u32 cifs_read_data_offset(const u8* hdr) { return get16(hdr + 33 + 12); }
u32 cifs_read_data_length(const u8* hdr) { return get16(hdr + 33 + 10) | (static_cast<u32>(get16(hdr + 33 + 14)) << 16); }

s64 cifs_write_rsp_count(const u8* frame, u32) {
    smb1_rsp p;
    if (frame[4 + 4] != SMB_COM_WRITE_ANDX || smb1_parse(frame, &p, 6)) return -EIO;
    return get16(p.words + 4) | (static_cast<u32>(get16(p.words + 8)) << 16);
}

int cifs_async_readv(cifs_readdata* rdata) {
    cifs_tcon* tcon = rdata->handle->tcon;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -ECONNABORTED;
    const int wct = andx_words(ses, rdata->file_offset, 12);
    if (wct < 0) return wct;
    smb1_req r;
    int rc = smb1_init(SMB_COM_READ_ANDX, static_cast<u8>(wct), 0, ses, tcon, &r);
    if (rc) return rc;
    smb1_set_pid(r.buf, static_cast<u32>(rdata->io_pid));
    u8* w = r.words;
    w[0] = 0xFF;
    put16(w + 4, static_cast<u16>(rdata->handle->fid.persistent_fid));
    put32(w + 6, static_cast<u32>(rdata->file_offset));
    put16(w + 10, static_cast<u16>(rdata->length));
    put32(w + 14, rdata->length >> 16);
    if (wct == 12) put32(w + 20, static_cast<u32>(rdata->file_offset >> 32));
    smb1_finish(&r, 0);
    kvec iov = {r.buf, get_rfc1002_length(r.buf) + 4};
    smb_rqst rqst = {&iov, 1};
    kref_get(&rdata->refs);
    rdata->status = 0;
    rdata->received = 0;
    rc = cifs_call_async(ses, &rqst, cifs_readv_receive, cifs_readv_callback, rdata, 0);
    smb1_count(tcon, r.buf);
    if (rc) kref_put(&rdata->refs, [](kref*) {});  // the caller still holds its own
    cifs_buf_release(r.buf);
    return rc;
}

int cifs_async_writev(cifs_writedata* wdata) {
    cifs_tcon* tcon = wdata->handle->tcon;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -ECONNABORTED;
    if (wdata->nvecs > CIFS_IO_MAX_VECS) return -EINVAL;
    const int wct = andx_words(ses, wdata->file_offset, 14);
    if (wct < 0) return wct;
    const u32 pad = wct == 14 ? 1 : 5;
    smb1_req r;
    int rc = smb1_init(SMB_COM_WRITE_ANDX, static_cast<u8>(wct), pad, ses, tcon, &r);
    if (rc) return rc;
    smb1_set_pid(r.buf, static_cast<u32>(wdata->io_pid));
    u8* w = r.words;
    w[0] = 0xFF;
    put16(w + 4, static_cast<u16>(wdata->handle->fid.persistent_fid));
    put32(w + 6, static_cast<u32>(wdata->file_offset));
    put32(w + 10, 0xFFFFFFFF);
    put16(w + 18, static_cast<u16>(wdata->length >> 16));
    put16(w + 20, static_cast<u16>(wdata->length));
    put16(w + 22, static_cast<u16>(r.bytes + pad - (r.buf + 4)));
    if (wct == 14) put32(w + 24, static_cast<u32>(wdata->file_offset >> 32));
    // The pad bytes end the first vector; the data follow them.
    memset(r.bytes, 0, pad);
    smb1_finish(&r, pad + wdata->length);
    kvec iov[1 + CIFS_IO_MAX_VECS];
    iov[0] = {r.buf, static_cast<size_t>(r.bytes + pad - r.buf)};
    for (u32 k = 0; k < wdata->nvecs; k++) iov[1 + k] = wdata->vecs[k];
    smb_rqst rqst = {iov, 1 + wdata->nvecs};
    kref_get(&wdata->refs);
    wdata->status = 0;
    rc = cifs_call_async(ses, &rqst, nullptr, cifs_writev_callback, wdata, 0);
    smb1_count(tcon, r.buf);
    if (rc) kref_put(&wdata->refs, [](kref*) {});
    cifs_buf_release(r.buf);
    return rc;
}

// A LOCKING_ANDX waiting on the server, given up by its caller: the same
// request as a cancel (lock type 0x18: cancel, large files) with no
// time-out makes the server answer the waiting one at once. The cancel's
// own answer is dropped; its id, given no other request until then, is
// one of its own.
// A TRANSACTION2 waiting on the server (a POSIX lock) is given up with an
// NT_CANCEL naming its message id; the cancel itself has no answer.
int cancel_trans2(cifs_tcp_session* server, const u8* hdr) {
    u8* buf = cifs_buf_get(4 + 35);
    if (!buf) return -ENOMEM;
    memset(buf, 0, 4 + 35);
    set_rfc1002_length(buf, 35);
    u8* h = buf + 4;
    memcpy(h, hdr, 32);
    h[4] = SMB_COM_NT_CANCEL;
    put32(h + 5, 0);
    kvec iov = {buf, 4 + 35};
    smb_rqst rqst = {&iov, 1};
    mutex_lock(&server->srv_mutex);
    u32 seq;
    int rc = server->dialect_ops->sign_rqst(&rqst, server, &seq);
    // Only the cancel itself counts in the signing sequence.
    if (!rc && (get16(h + 10) & SMBFLG2_SECURITY_SIGNATURE) && server->session_established) server->sign_seq--;
    if (!rc) rc = smb_send_rqst(server, &rqst);
    mutex_unlock(&server->srv_mutex);
    cifs_buf_release(buf);
    return rc;
}

int cifs_send_cancel(cifs_tcp_session* server, const u8* hdr) {
    if (hdr[4] == SMB_COM_TRANSACTION2) return cancel_trans2(server, hdr);
    if (hdr[4] != SMB_COM_LOCKING_ANDX) return 0;
    const u8* frame = hdr - 4;
    const u32 len = get_rfc1002_length(frame) + 4;
    if (len < 4 + 45) return -EIO;
    u8* buf = cifs_buf_get(len);
    if (!buf) return -ENOMEM;
    memcpy(buf, frame, len);
    u8* h = buf + 4;
    h[39] = 0x18;
    put32(h + 41, 0);
    kvec iov = {buf, len};
    smb_rqst rqst = {&iov, 1};
    const int rc = cifs_send_unawaited(server, &rqst);
    cifs_buf_release(buf);
    return rc;
}

// SMB_COM_RENAME and NT_RENAME (a hard link): both paths in the bytes,
// each after a buffer-format byte.
int smb1_rename(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb, bool link) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    int flen, tlen;
    u16* ufrom = cifs_strndup_to_utf16(from, PATH_MAX, &flen, cifs_sb->charset, cifs_remap(cifs_sb));
    u16* uto = cifs_strndup_to_utf16(to, PATH_MAX, &tlen, cifs_sb->charset, cifs_remap(cifs_sb));
    int rc = -ENOMEM;
    // A connection lost on the way sends it again once the gate reconnected.
    while (ufrom && uto) {
        smb1_req r;
        rc = smb1_init(link ? 0xA5 : 0x07, link ? 4 : 1, 4 + flen + tlen, ses, tcon, &r);
        if (rc) break;
        put16(r.words, 0x16);
        if (link) put16(r.words + 2, 0x103);
        // The bytes start at an odd offset for one word, an even one for four.
        u32 n = 0;
        r.bytes[n++] = 0x04;
        if (((r.bytes + n) - (r.buf + 4)) & 1) n++;
        memcpy(r.bytes + n, ufrom, flen);
        n += flen;
        r.bytes[n++] = 0x04;
        if (((r.bytes + n) - (r.buf + 4)) & 1) n++;
        memcpy(r.bytes + n, uto, tlen);
        n += tlen;
        smb1_finish(&r, n);
        rc = smb1_send(xid, ses, &r, nullptr, CIFS_NO_RESP);
        if (rc != -EAGAIN || fatal_signal_pending(current)) break;
    }
    kfree(ufrom);
    kfree(uto);
    return rc;
}

// DELETE (search attributes read-only, hidden, system), CREATE_DIRECTORY
// and DELETE_DIRECTORY: one path after its buffer-format byte.
int smb1_path_command(unsigned xid, cifs_tcon* tcon, u8 cmd, const char* path, cifs_sb_info* cifs_sb) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    int ulen;
    u16* upath = cifs_strndup_to_utf16(path, PATH_MAX, &ulen, cifs_sb->charset, cifs_remap(cifs_sb));
    if (!upath) return -ENOMEM;
    const u8 wct = cmd == SMB_COM_DELETE ? 1 : 0;
    int rc;
    // A connection lost on the way sends it again once the gate reconnected.
    for (;;) {
        smb1_req r;
        rc = smb1_init(cmd, wct, 2 + ulen, ses, tcon, &r);
        if (rc) break;
        if (wct) put16(r.words, 0x0007);
        u32 n = 0;
        r.bytes[n++] = 0x04;
        if (((r.bytes + n) - (r.buf + 4)) & 1) n++;
        memcpy(r.bytes + n, upath, ulen);
        n += ulen;
        smb1_finish(&r, n);
        rc = smb1_send(xid, ses, &r, nullptr, CIFS_NO_RESP);
        if (rc != -EAGAIN || fatal_signal_pending(current)) break;
    }
    kfree(upath);
    return rc;
}

int cifs_rename_pending_delete(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb);

// The Unix extensions' unlink (type 0 a file, 1 a directory): the name
// goes at once, as on a local disk, even while the file is open elsewhere.
int CIFSPOSIXDelFile(unsigned xid, cifs_tcon* tcon, const char* path, u16 type, cifs_sb_info* cifs_sb) {
    constexpr u16 SMB_POSIX_UNLINK = 0x020A;
    u8 data[2];
    put16(data, type);
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 6, SMB_POSIX_UNLINK, path, cifs_sb, data, sizeof(data), &resp, &rd, &rdl);
    if (!rc) free_rsp_buf(resp);
    return rc;
}

// A POSIX unlink where the share has the Unix path operations (its
// answer, or a missing name, is final); else DELETE, and a file the
// server will not delete while it is open elsewhere is moved out of the
// way and deleted at its last close.
int CIFSSMBDelFile(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb) {
    if (tcon->unix_enabled && (tcon->unix_caps & CIFS_UNIX_POSIX_PATH_OPS_CAP)) {
        const int rc = CIFSPOSIXDelFile(xid, tcon, path, 0, cifs_sb);
        if (rc == 0 || rc == -ENOENT) return rc;
    }
    const int rc = smb1_path_command(xid, tcon, SMB_COM_DELETE, path, cifs_sb);
    return rc == -EBUSY ? cifs_rename_pending_delete(xid, tcon, path, cifs_sb) : rc;
}
int CIFSSMBMkDir(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb) {
    return smb1_path_command(xid, tcon, SMB_COM_CREATE_DIRECTORY, path, cifs_sb);
}
int CIFSSMBRmDir(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb) {
    return smb1_path_command(xid, tcon, SMB_COM_DELETE_DIRECTORY, path, cifs_sb);
}

// Renames an open file within its directory: the pass-through rename
// level on the handle (sent whatever the session's capabilities), the new
// last name always in UTF-16, replacing what has that name. A reconnect
// took the handle with it: EAGAIN goes to the caller.
int CIFSSMBRenameOpenFile(unsigned xid, cifs_tcon* tcon, u16 fid, const char* name, cifs_sb_info* cifs_sb) {
    int ulen;
    u16* uname = cifs_strndup_to_utf16(name, NAME_MAX, &ulen, cifs_sb->charset, cifs_remap(cifs_sb));
    if (!uname) return -ENOMEM;
    const u32 nbytes = static_cast<u32>(ulen) - 2;  // no terminator
    u8 params[6] = {};
    put16(params, fid);
    put16(params + 2, 0x03F2);
    auto* data = static_cast<u8*>(kzalloc(12 + nbytes, GFP_KERNEL));
    int rc = -ENOMEM;
    if (data) {
        put32(data, 1);
        put32(data + 8, nbytes);
        memcpy(data + 12, uname, nbytes);
        u8* resp;
        const u8 *rp, *rd;
        u32 rpl, rdl;
        rc = smb1_trans2(xid, tcon, TRANS2_SET_FILE_INFORMATION, params, 6, data, 12 + nbytes, 1000, &resp, &rp, &rpl,
                         &rd, &rdl);
        if (!rc) free_rsp_buf(resp);
        kfree(data);
    }
    kfree(uname);
    return rc;
}

namespace {

// The part of a path up to its last name.
size_t parent_len(const char* path) {
    size_t n = strlen(path);
    while (n && path[n - 1] != '\\' && path[n - 1] != '/') n--;
    return n;
}

}  // namespace

// A busy file's removal where the server has the pass-through levels: on
// a handle opened for deletion, hidden, renamed to a name of the client's
// own in its directory and marked to go at its last close. Whatever fails
// is undone and the file is busy.
int cifs_rename_pending_delete(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb) {
    constexpr u32 CAP_INFOLEVEL_PASSTHRU = 0x2000;
    cifs_tcp_session* server = tcon->owner_ses->conn;
    if (!(server->smb1_caps & CAP_INFOLEVEL_PASSTHRU)) return -EBUSY;
    u16* upath = cifs_convert_path_to_utf16(path, cifs_sb);
    if (!upath) return -ENOMEM;
    cifs_fid fid;
    cifs_open_parms op = {tcon, cifs_sb, FILE_OPEN, DELETE | FILE_WRITE_ATTRIBUTES, CREATE_NOT_DIR, 0, &fid};
    u8 oplock = 0;
    smb2_file_all_info info;
    int rc = CIFS_open(xid, &op, upath, &oplock, &info);
    kfree(upath);
    if (rc) return rc;
    const u64 f = fid.persistent_fid;
    const u32 saved = info.Attributes ? info.Attributes : ATTR_NORMAL;
    const u32 plain = saved & ~ATTR_READONLY;
    const u32 wanted = (plain ? plain : ATTR_NORMAL) | ATTR_HIDDEN;
    u8 basic[40] = {};
    bool hidden = false;
    if (wanted != saved) {
        put32(basic + 32, wanted);
        hidden = CIFSSMBSetFileInfo(xid, tcon, f, 0, 4, basic, sizeof(basic), nullptr, 0) == 0;
    }
    // The name: the connection's next multiplex id, as no other client's.
    spin_lock(&GlobalMid_Lock);
    const unsigned mid = static_cast<unsigned>(server->next_mid & 0xFFFF);
    spin_unlock(&GlobalMid_Lock);
    char name[24];
    snprintf(name, sizeof(name), "cifs%x", mid);
    rc = CIFSSMBRenameOpenFile(xid, tcon, static_cast<u16>(f), name, cifs_sb) ? -EBUSY : 0;
    if (!rc) {
        const u8 pending = 1;
        const int drc = CIFSSMBSetFileInfo(xid, tcon, f, 0, 13, &pending, 1, nullptr, 0);
        // (Some servers answer that the file is gone.)
        if (drc && drc != -ENOENT) {
            ignore_result(CIFSSMBRenameOpenFile(xid, tcon, static_cast<u16>(f), path + parent_len(path), cifs_sb));
            rc = -EBUSY;
        }
    }
    if (rc && hidden) {
        put32(basic + 32, saved);
        ignore_result(CIFSSMBSetFileInfo(xid, tcon, f, 0, 4, basic, sizeof(basic), nullptr, 0));
    }
    ignore_result(CIFSSMBClose(xid, tcon, f, f));
    return rc;
}

// RENAME; a file the server calls busy (open elsewhere) and renamed within
// its directory is renamed through a handle opened for deleting it.
int CIFSSMBRename(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
    int rc = smb1_rename(xid, tcon, from, to, cifs_sb, false);
    const size_t dir = parent_len(from);
    if (rc != -EBUSY || dir != parent_len(to) || strncmp(from, to, dir)) return rc;
    u16* upath = cifs_convert_path_to_utf16(from, cifs_sb);
    if (!upath) return -ENOMEM;
    cifs_fid fid;
    cifs_open_parms op = {tcon, cifs_sb, FILE_OPEN, DELETE, CREATE_NOT_DIR, 0, &fid};
    u8 oplock = 0;
    rc = CIFS_open(xid, &op, upath, &oplock, nullptr);
    kfree(upath);
    if (rc) return rc;
    rc = CIFSSMBRenameOpenFile(xid, tcon, static_cast<u16>(fid.persistent_fid), to + dir, cifs_sb);
    ignore_result(CIFSSMBClose(xid, tcon, fid.persistent_fid, fid.volatile_fid));
    return rc;
}
int CIFSCreateHardLink(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
    return smb1_rename(xid, tcon, from, to, cifs_sb, true);
}

// ---- directory searches (entries at the search's information level) ----

constexpr u16 CIFS_SEARCH_CLOSE_AT_END = 0x2, CIFS_SEARCH_RETURN_RESUME = 0x4,
              CIFS_SEARCH_BACKUP_SEARCH = 0x10;

void keep_batch(cifs_search_info* s, u8* resp, const u8* data, u32 dlen, bool end) {
    s->ntwrk_buf = resp;
    s->unicode = get16(resp + 4 + 10) & SMBFLG2_UNICODE;
    s->entry = dlen ? const_cast<u8*>(data) : nullptr;
    s->buf_end = const_cast<u8*>(data) + dlen;
    if (end) s->fid.volatile_fid = 1;  // the server has closed the search
}

int CIFSFindFirst(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, cifs_search_info* s) {
    const size_t plen = strlen(path);
    auto* pattern = static_cast<char*>(kmalloc(plen + 3, GFP_KERNEL));
    if (!pattern) return -ENOMEM;
    memcpy(pattern, path, plen);
    size_t at = plen;
    if (plen) pattern[at++] = (cifs_sb->mount_flags & MF_POSIX_PATHS) ? '/' : '\\';
    pattern[at++] = '*';
    pattern[at] = 0;
    // '*' is the wildcard here, not a character to carry.
    auto* params = static_cast<u8*>(kzalloc(12 + (at + 1) * 4, GFP_KERNEL));
    int rc = -ENOMEM;
    if (params) {
        put16(params, 0x16);
        put16(params + 2, 150);
        s->srch_flags = CIFS_SEARCH_CLOSE_AT_END | CIFS_SEARCH_RETURN_RESUME |
                        (backup_cred(cifs_sb) ? CIFS_SEARCH_BACKUP_SEARCH : 0);
        put16(params + 4, s->srch_flags);
        put16(params + 6, s->info_level);
        pattern[at - 1] = 0;
        int units = cifsConvertToUTF16(reinterpret_cast<u16*>(params + 12), pattern, static_cast<int>(at - 1),
                                       cifs_sb->charset, cifs_remap(cifs_sb));
        put16(params + 12 + units * 2, '*');
        put16(params + 12 + units * 2 + 2, 0);
        units++;
        u8* resp;
        const u8 *rp, *rd;
        u32 rpl, rdl;
        rc = smb1_trans2(xid, tcon, TRANS2_FIND_FIRST, params, 12 + (units + 1) * 2, nullptr, 0,
                         max_trans_data(tcon), &resp, &rp, &rpl, &rd, &rdl);
        if (!rc && rpl < 10) {
            free_rsp_buf(resp);
            rc = -EIO;
        }
        if (!rc) {
            s->sid = get16(rp);
            s->fid.volatile_fid = 0;
            keep_batch(s, resp, rd, rdl, get16(rp + 4) != 0);
            s->endOfSearch = false;
        }
        kfree(params);
    }
    kfree(pattern);
    return rc;
}

int CIFSFindNext(unsigned xid, cifs_tcon* tcon, cifs_search_info* s) {
    if (s->fid.volatile_fid) return -ENODATA;
    if (s->resume_name_len >= 4096) return -EINVAL;
    // The search goes on after the last entry handed out, named as the
    // server wrote it.
    const u32 plen = 14 + s->resume_name_len;
    auto* params = static_cast<u8*>(kzalloc(plen, GFP_KERNEL));
    if (!params) return -ENOMEM;
    put16(params, s->sid);
    put16(params + 2, 150);
    put16(params + 4, s->info_level);
    put32(params + 6, s->resume_key);
    put16(params + 10, s->srch_flags);
    if (s->resume_name_len) memcpy(params + 12, s->resume_name, s->resume_name_len);
    u8* resp;
    const u8 *rp, *rd;
    u32 rpl, rdl;
    int rc = smb1_trans2(xid, tcon, TRANS2_FIND_NEXT, params, plen, nullptr, 0, max_trans_data(tcon), &resp, &rp,
                         &rpl, &rd, &rdl);
    kfree(params);
    // A search the server no longer knows has ended: the listing is what came.
    if (rc == -EBADF) {
        s->fid.volatile_fid = 1;
        return -ENODATA;
    }
    if (rc) return rc;
    if (rpl < 8) {
        free_rsp_buf(resp);
        return -EIO;
    }
    const bool end = get16(rp + 2) != 0;
    if (!rdl || get16(rp) == 0) {
        free_rsp_buf(resp);
        s->fid.volatile_fid = 1;
        return -ENODATA;
    }
    keep_batch(s, resp, rd, rdl, end);
    return 0;
}

void CIFSFindClose(unsigned xid, cifs_tcon* tcon, cifs_search_info* s) {
    if (s->fid.volatile_fid) return;
    ignore_result(fid_cmd(xid, tcon, SMB_COM_FIND_CLOSE2, 1, s->sid));
}

// A string of a referral: UTF-16 (or bytes) from `at` up to its zero or
// the end of the referral data, whichever comes first.
char* referral_string(const u8* at, const u8* end, bool unicode, nls_charset* nls) {
    if (at >= end) return nullptr;
    const u32 room = static_cast<u32>(end - at);
    if (!unicode) return kstrndup(reinterpret_cast<const char*>(at), room, GFP_KERNEL);
    u32 units = 0;
    while (2 * units + 1 < room && get16(at + 2 * units)) units++;
    auto* out = static_cast<char*>(kmalloc(units * NLS_MAX_CHARSET_SIZE + 1, GFP_KERNEL));
    if (out) cifs_from_utf16(out, reinterpret_cast<const u16*>(at), units * NLS_MAX_CHARSET_SIZE + 1,
                             static_cast<int>(2 * units), nls, 0);
    return out;
}

}  // namespace

int CIFSGetDFSRefer(unsigned xid, cifs_ses* ses, const char* path, dfs_referral** refs, unsigned* count,
                    nls_charset* nls, int remap) {
    *refs = nullptr;
    *count = 0;
    if (!ses) return -ENODEV;
    int ulen;
    u16* upath = cifs_strndup_to_utf16(path, PATH_MAX, &ulen, nls, remap);
    if (!upath) return -ENOMEM;
    auto* params = static_cast<u8*>(kzalloc(2 + ulen, GFP_KERNEL));
    if (!params) {
        kfree(upath);
        return -ENOMEM;
    }
    put16(params, 3);  // the highest referral level understood
    memcpy(params + 2, upath, ulen);
    u8* resp;
    const u8 *rp, *rd;
    u32 rpl, rdl;
    int rc;
    do {
        rc = trans2(xid, ses, nullptr, ses->ipc_tree_id, TRANS2_GET_DFS_REFERRAL, params, 2 + ulen, nullptr, 0, 4000,
                    &resp, &rp, &rpl, &rd, &rdl);
    } while (rc == -EAGAIN);
    kfree(params);
    if (rc) {
        kfree(upath);
        return rc;
    }
    // Path consumed, count, flags, then 34-byte version-3 entries whose
    // strings lie within the data the frame holds.
    const u8* end = rd + rdl;
    const unsigned n = rdl >= 8 ? get16(rd + 2) : 0;
    const bool unicode = get16(resp + 4 + 10) & SMBFLG2_UNICODE;
    if (rdl < 8) rc = -EIO;
    else if (!n || 8 + 34ull * n > rdl || get16(rd + 8) != 3) rc = -EINVAL;
    dfs_referral* out = rc ? nullptr : static_cast<dfs_referral*>(kcalloc(n, sizeof(dfs_referral), GFP_KERNEL));
    if (!rc && !out) rc = -ENOMEM;
    for (unsigned k = 0; !rc && k < n; k++) {
        const u8* e = rd + 8 + 34 * k;
        dfs_referral* r = &out[k];
        r->ref_flags = static_cast<int>(get32(rd + 4));
        const u32 consumed = get16(rd);
        if (unicode) {
            // The local bytes that the first `consumed` bytes of the name
            // as sent stand for.
            const u32 units = consumed / 2 < static_cast<u32>(ulen) / 2 ? consumed / 2 : ulen / 2;
            char* local = static_cast<char*>(kmalloc(units * NLS_MAX_CHARSET_SIZE + 1, GFP_KERNEL));
            if (!local) {
                rc = -ENOMEM;
                break;
            }
            r->consumed = cifs_from_utf16(local, upath, units * NLS_MAX_CHARSET_SIZE + 1, static_cast<int>(2 * units),
                                          nls, remap) - 1;
            kfree(local);
        } else {
            r->consumed = static_cast<int>(consumed);
        }
        r->server_kind = get16(e + 4);
        r->entry_flags = get16(e + 6);
        if (e + get16(e + 12) >= end || e + get16(e + 16) >= end) {
            rc = -EINVAL;
            break;
        }
        r->dfs_path = referral_string(e + get16(e + 12), end, unicode, nls);
        r->target_unc = referral_string(e + get16(e + 16), end, unicode, nls);
        if (!r->dfs_path || !r->target_unc) rc = -ENOMEM;
    }
    if (rc) free_dfs_info_array(out, out ? n : 0);
    else {
        *refs = out;
        *count = n;
    }
    free_rsp_buf(resp);
    kfree(upath);
    return rc;
}

constinit const smb_version_operations smb1_operations = {
    .smb1 = true,
    .sign_rqst = cifs_sign_rqst,
    .verify_signature = cifs_verify_signature,
    .calc_signature = nullptr,
    .status_to_errno = map_smb_to_ulvek_error,
    .check_message = checkSMB,
    .is_valid_oplock_break = is_valid_oplock_break,
    .negotiate = CIFSSMBNegotiate,
    .sess_setup = CIFS_SessSetup,
    .logoff = CIFSSMBLogoff,
    .tcon = CIFSTCon,
    .tdis = CIFSSMBTDis,
    .generate_smb3signingkey = nullptr,
    .validate_negotiate = nullptr,
    .open = cifs_open_file,
    .close = CIFSSMBClose,
    .flush = CIFSSMBFlush,
    .query_info = CIFSSMBQFileInfo,
    .queryfs = cifs_queryfs,
    .set_info = CIFSSMBSetFileInfo,
    .read = CIFSSMBRead,
    .write = CIFSSMBWrite,
    .mand_lock = CIFSSMBLock,
    .mand_lockv = cifs_lockv,
    .posix_lock = CIFSSMBPosixLock,
    .delete_file = CIFSSMBDelFile,
    .mkdir = CIFSSMBMkDir,
    .rmdir = CIFSSMBRmDir,
    .rename_path = CIFSSMBRename,
    .rename_noreplace = CIFSSMBRename,  // an SMB1 rename never replaces
    .create_hardlink = CIFSCreateHardLink,
    .query_path_unix = CIFSSMBUnixQPathInfo,
    .query_symlink = cifs_query_symlink,
    .create_symlink = CIFSUnixCreateSymLink,
    .posix_create = CIFSPOSIXCreate,
    .unix_set_path_info = CIFSSMBUnixSetPathInfo,
    .query_dir_first = CIFSFindFirst,
    .query_dir_next = CIFSFindNext,
    .close_dir = CIFSFindClose,
    .oplock_response = cifs_oplock_response,
    .echo = CIFSSMBEcho,
    .GetDFSRefer = CIFSGetDFSRefer,
    .QAllEAs = CIFSSMBQAllEAs,
    .SetEA = CIFSSMBSetEA,
    .async_readv = cifs_async_readv,
    .async_writev = cifs_async_writev,
    .read_rsp_valid = cifs_read_rsp_valid,
    .read_data_offset = cifs_read_data_offset,
    .read_data_length = cifs_read_data_length,
    .write_rsp_count = cifs_write_rsp_count,
    .send_cancel = cifs_send_cancel,
    .set_compression = CIFSSMB_set_compression,
    .query_path_info = cifs_query_path_info,
    .print_stats = cifs_print_stats,
    .clear_stats = cifs_clear_stats,
    .set_oplock_level = smb21_set_oplock_level,
    .negotiate_wsize = cifs_negotiate_wsize,
    .negotiate_rsize = cifs_negotiate_rsize,
};

// A hard link through the Unix extensions: the new name's path in the
// parameters, the existing one's in the data.
int CIFSUnixCreateHardLink(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
    constexpr u16 SMB_SET_FILE_UNIX_HLINK = 0x0203;
    int flen;
    u16* ufrom = cifs_strndup_to_utf16(from, PATH_MAX, &flen, cifs_sb->charset, cifs_remap(cifs_sb));
    if (!ufrom) return -ENOMEM;
    u8* resp;
    const u8* rd;
    u32 rdl;
    const int rc = path_trans2(xid, tcon, 6, SMB_SET_FILE_UNIX_HLINK, to, cifs_sb, reinterpret_cast<const u8*>(ufrom),
                               flen, &resp, &rd, &rdl);
    if (!rc) free_rsp_buf(resp);
    kfree(ufrom);
    return rc;
}

}  // namespace cifs
