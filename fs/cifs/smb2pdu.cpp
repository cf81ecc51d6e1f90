// The SMB2 commands: negotiate, NTLMSSP session set-up, tree connect and
// the check that re-establishes them after a reconnect, then create,
// close, flush, information queries and changes, ioctl, directory
// listing, read, write and echo.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

extern cifs_ses* current_setup_ses;

namespace {

constexpr u16 smb2_req_struct_sizes[NUMBER_OF_SMB2_COMMANDS] = {36, 25, 4, 9, 4, 57, 24, 24, 49, 49,
                                                                 48, 57, 4, 4, 33, 32, 41, 33, 24};

// Commands whose file ids a reconnect invalidates.
bool carries_fid(u16 cmd) {
    switch (cmd) {
    case SMB2_FLUSH: case SMB2_READ: case SMB2_WRITE: case SMB2_LOCK: case SMB2_IOCTL:
    case SMB2_QUERY_DIRECTORY: case SMB2_CHANGE_NOTIFY: case SMB2_QUERY_INFO: case SMB2_SET_INFO:
        return true;
    default:
        return false;
    }
}

int smb2_reconnect(u16 cmd, cifs_tcon* tcon) {
    if (!tcon || cmd == SMB2_TREE_CONNECT) return 0;
    if (tcon->tree_state == state_exiting && cmd != SMB2_TREE_DISCONNECT && cmd != SMB2_CREATE &&
        cmd != SMB2_WRITE)
        return -ENODEV;
    const bool never_wait =
        cmd == SMB2_TREE_DISCONNECT || cmd == SMB2_CANCEL || cmd == SMB2_CLOSE || cmd == SMB2_OPLOCK_BREAK;
    return cifs_reconnect_tcon(tcon, never_wait, carries_fid(cmd));
}

// A request buffer: length prefix, header and a body of `body` bytes
// (zeroed); the transport length counts the whole body.
int small_smb2_init(u16 cmd, cifs_tcon* tcon, u32 body, u8** out) {
    int rc = smb2_reconnect(cmd, tcon);
    if (rc) return rc;
    const u32 fixed = smb2_req_struct_sizes[cmd];
    if (body < fixed) body = fixed;
    auto* buf = static_cast<u8*>(kzalloc(4 + 64 + body, GFP_NOFS));
    if (!buf) return -ENOMEM;
    set_rfc1002_length(buf, 64 + body);
    u8* hdr = buf + 4;
    put32(hdr, 0x424D53FE);
    put16(hdr + 4, 64);
    put16(hdr + 12, cmd);
    put16(hdr + 14, 2);
    put32(hdr + 32, static_cast<u32>(current->tgid) & 0xFFFF);
    if (tcon) {
        cifs_tcp_session* server = tcon->owner_ses->conn;
        if (server->server_caps & SMB2_GLOBAL_CAP_LARGE_MTU) put16(hdr + 6, 1);
        put32(hdr + 36, tcon->tree_id);
        put64(hdr + 40, tcon->owner_ses->session_id);
        if (server->signing) put32(hdr + 16, SMB2_FLAGS_SIGNED);
        atomic_inc(&tcon->requests_sent);
        cifs_stats_sent(tcon, cmd);
    }
    put16(hdr + 64, static_cast<u16>(fixed));
    *out = buf;
    return 0;
}

u32 frame_len(const u8* buf) { return get_rfc1002_length(buf) + 4; }

int send_one(unsigned xid, cifs_ses* ses, u8* req, u8** resp, u32* resp_len, int flags, const u8* extra = nullptr,
             u32 extra_len = 0) {
    kvec iov[2];
    iov[0].iov_base = req;
    iov[0].iov_len = frame_len(req) - extra_len;
    int n = 1;
    if (extra_len) {
        iov[1].iov_base = const_cast<u8*>(extra);
        iov[1].iov_len = extra_len;
        n = 2;
    }
    const int rc = SendReceive2(xid, ses, iov, n, resp, resp_len, flags);
    kfree(req);
    return rc;
}

// The area [offset, offset + length) of a response must lie in the frame.
int validate_buf(u32 offset, u32 length, const u8* rsp, u32 min_len) {
    const u32 rfclen = get_rfc1002_length(rsp);
    if (length < min_len || length > 0x7FFFFF || rfclen > 0x7FFFFF) return -EINVAL;
    if (static_cast<u64>(offset) + length > rfclen) return -EINVAL;
    return 0;
}

// Signing required where it is wanted, else offered where the client-wide
// policy allows it, else neither.
u16 offered_security_mode(bool signing) {
    if (signing) return SMB2_NEGOTIATE_SIGNING_REQUIRED;
    return (global_secflags & CIFSSEC_MAY_SIGN) ? SMB2_NEGOTIATE_SIGNING_ENABLED : 0;
}

cifs_ses* tcon_ses(cifs_tcon* tcon) {
    return tcon && tcon->owner_ses && tcon->owner_ses->conn ? tcon->owner_ses : nullptr;
}

}  // namespace

// ---- negotiate, session, tree ----

int SMB2_negotiate(unsigned xid, cifs_ses* ses) {
    cifs_tcp_session* server = ses->conn;
    if (!server) {
        WARN(true, "%s: server is NULL!\n", __func__);
        return -EIO;
    }
    u8* req;
    int rc = small_smb2_init(SMB2_NEGOTIATE, nullptr, 38, &req);
    if (rc) return rc;
    // Message ids start again at 0 on every connection: the server takes
    // no other id for its first request.
    mutex_lock(&server->srv_mutex);
    server->next_mid = 0;
    mutex_unlock(&server->srv_mutex);
    u8* b = req + 4 + 64;
    put16(b + 2, 1);
    server->neg_security_mode = offered_security_mode(ses->signing);
    put16(b + 4, server->neg_security_mode);
    put32(b + 8, server->dialect_vals->req_caps);
    if (server->dialect_vals->dialect_code != 0x0202) memcpy(b + 12, server->client_guid, 16);
    put16(b + 36, server->dialect_vals->dialect_code);
    u8* rsp;
    u32 rlen;
    rc = send_one(xid, ses, req, &rsp, &rlen, CIFS_LOG_ERROR | CIFS_NEG_OP);
    if (rc) {
        free_rsp_buf(rsp);
        return rc;
    }
    const u8* h = rsp + 4;
    const u16 dialect = get16(h + 68);
    if (dialect != 0x0202 && dialect != 0x0210 && dialect != 0x0300 && dialect != 0x0302) {
        pr_err("Illegal dialect returned by server 0x%x\n", dialect);
        free_rsp_buf(rsp);
        return -EIO;
    }
    server->dialect_rev = dialect;
    server->auth_flavor = auth_extended;
    server->security_mode = get16(h + 66);
    server->server_caps = get32(h + 88) | 0x00300000;
    const u32 maxtrans = get32(h + 92);
    server->max_buf = maxtrans < 65536 ? maxtrans : 65536;
    server->smb2_max_read = get32(h + 96);
    server->smb2_max_write = get32(h + 100);
    // The server's SPNEGO token says whether Kerberos is on offer; a token
    // that does not decode only leaves Kerberos unoffered.
    const u32 sb_off = get16(h + 120), sb_len = get16(h + 122);
    server->sec_ntlmssp = server->sec_kerberosu2u = server->sec_kerberos = server->sec_mskerberos = false;
    if (sb_len && !validate_buf(sb_off, sb_len, rsp, 0)) decode_negTokenInit(h + sb_off, static_cast<int>(sb_len), server);
    rc = server->smb2_max_read ? cifs_enable_signing(server, ses->signing) : -EIO;
    free_rsp_buf(rsp);
    return rc;
}

namespace {

u8* sess_setup_req(cifs_ses* ses, u64 session_id, u32 bloblen, int* rc) {
    u8* req;
    *rc = small_smb2_init(SMB2_SESSION_SETUP, nullptr, 24 + bloblen, &req);
    if (*rc) return nullptr;
    u8* h = req + 4;
    put16(h + 14, 3);
    put64(h + 40, session_id);
    u8* b = h + 64;
    b[3] = static_cast<u8>(offered_security_mode(ses->conn->signing));
    put16(b + 12, 88);
    put16(b + 14, static_cast<u16>(bloblen));
    return req;
}

// One exchange carrying the AP-REQ the helper made: the session key comes
// with it, and the server's answer (its AP-REP) is not examined.
int sess_setup_krb5(unsigned xid, cifs_ses* ses) {
    u8* blob;
    u32 blob_len;
    int rc = cifs_krb5_upcall(ses, &blob, &blob_len);
    if (rc) return rc;
    u8* req = sess_setup_req(ses, 0, blob_len, &rc);
    if (req) {
        memcpy(req + 4 + 64 + 24, blob, blob_len);
        u8* rsp = nullptr;
        u32 rlen;
        rc = send_one(xid, ses, req, &rsp, &rlen, CIFS_LOG_ERROR | CIFS_NEG_OP);
        if (!rc && rsp) {
            const u8* h = rsp + 4;
            ses->session_id = get64(h + 40);
            ses->setup_flags = get16(h + 66);
        } else if (!rc) {
            rc = -EIO;
        }
        free_rsp_buf(rsp);
    }
    kfree(blob);
    return rc;
}

}  // namespace

int SMB2_sess_setup(unsigned xid, cifs_ses* ses, nls_charset* nls) {
    cifs_tcp_session* server = ses->conn;
    if (!server) {
        WARN(true, "%s: server is NULL!\n", __func__);
        return -EIO;
    }
    kfree(ses->auth_response.response);
    ses->auth_response = {};
    kfree(ses->ntlmssp);
    ses->ntlmssp = static_cast<ntlmssp_exchange*>(kzalloc(sizeof(ntlmssp_exchange), GFP_KERNEL));
    if (!ses->ntlmssp) return -ENOMEM;
    ses->session_id = 0;
    int rc;
    u8* req = nullptr;
    if (ses->security_type == sec_kerberos) {
        rc = sess_setup_krb5(xid, ses);
        goto done;
    }
    ses->security_type = sec_rawntlmssp;
    req = sess_setup_req(ses, 0, 32, &rc);
    if (!req) goto out;
    build_ntlmssp_negotiate_blob(req + 4 + 64 + 24, ses);
    {
        u8* rsp;
        u32 rlen;
        rc = send_one(xid, ses, req, &rsp, &rlen, CIFS_LOG_ERROR | CIFS_NEG_OP);
        bool second = false;
        for (;;) {
            const u8* h = rsp ? rsp + 4 : nullptr;
            if (h && get32(h + 8) == STATUS_MORE_PROCESSING_REQUIRED) {
                if (second) {
                    free_rsp_buf(rsp);
                    break;
                }
                const u32 off = get16(h + 68), len = get16(h + 70);
                if (off != 72 || validate_buf(off, len, rsp, 0)) {
                    free_rsp_buf(rsp);
                    rc = -EIO;
                    break;
                }
                ses->session_id = get64(h + 40);
                rc = decode_ntlmssp_challenge(h + off, len, ses);
                ses->setup_flags = get16(h + 66);
                free_rsp_buf(rsp);
                if (rc) break;
                // Second exchange: the AUTHENTICATE message.
                auto* blob = static_cast<u8*>(kzalloc(1024, GFP_KERNEL));
                if (!blob) {
                    rc = -ENOMEM;
                    break;
                }
                u16 bloblen;
                rc = build_ntlmssp_auth_blob(blob, &bloblen, ses, nls);
                if (!rc) req = sess_setup_req(ses, ses->session_id, bloblen, &rc);
                if (rc) {
                    kfree(blob);
                    break;
                }
                memcpy(req + 4 + 64 + 24, blob, bloblen);
                kfree(blob);
                second = true;
                rc = send_one(xid, ses, req, &rsp, &rlen, CIFS_LOG_ERROR | CIFS_NEG_OP);
                continue;
            }
            if (!rc && h) ses->setup_flags = get16(h + 66);
            free_rsp_buf(rsp);
            break;
        }
    }
done:
    if (!rc) rc = cifs_session_established(ses);
out:
    // Only signing needs the session key afterwards.
    if (!server->signing) {
        kfree(ses->auth_response.response);
        ses->auth_response = {};
    }
    kfree(ses->ntlmssp);
    ses->ntlmssp = nullptr;
    return rc;
}

int SMB2_logoff(unsigned xid, cifs_ses* ses) {
    if (!ses || !ses->conn) return -EIO;
    if (ses->reconnect_needed || ses->ses_state == state_new) return 0;
    u8* req;
    int rc = small_smb2_init(SMB2_LOGOFF, nullptr, 4, &req);
    if (rc) return rc;
    put64(req + 4 + 40, ses->session_id);
    if (ses->conn->signing) put32(req + 4 + 16, SMB2_FLAGS_SIGNED);
    return send_one(xid, ses, req, nullptr, nullptr, CIFS_NO_RESP);
}

int SMB2_tcon(unsigned xid, cifs_ses* ses, const char* tree, cifs_tcon* tcon, nls_charset* nls) {
    if (!ses || !ses->conn || !tree) return -EIO;
    if (tcon && tcon->bad_share_name) return -ENOENT;
    const int tlen = static_cast<int>(strlen(tree));
    if (tlen > 500) return -EINVAL;
    auto* name = static_cast<u16*>(kmalloc(1024, GFP_KERNEL));
    if (!name) return -ENOMEM;
    const int units = cifs_strtoUTF16(name, tree, tlen, nls);
    if (units < 1) {
        kfree(name);
        return -EINVAL;
    }
    const u32 nbytes = units * 2;
    u8* req;
    int rc = small_smb2_init(SMB2_TREE_CONNECT, tcon, 8 + nbytes, &req);
    if (rc) {
        kfree(name);
        return rc;
    }
    u8* h = req + 4;
    if (!tcon) put64(h + 40, ses->session_id);
    put16(h + 64 + 4, 72);
    put16(h + 64 + 6, static_cast<u16>(nbytes));
    memcpy(h + 72, name, nbytes);
    kfree(name);
    u8* rsp;
    u32 rlen;
    rc = send_one(xid, ses, req, &rsp, &rlen, 0);
    if (rc) {
        if (tcon) {
            cifs_stats_fail(tcon, SMB2_TREE_CONNECT);
            tcon->reconnect_needed = true;
            if (rsp && get32(rsp + 4 + 8) == STATUS_BAD_NETWORK_NAME) tcon->bad_share_name = true;
        }
        free_rsp_buf(rsp);
        return rc;
    }
    const u8* r = rsp + 4;
    if (!tcon) {
        ses->ipc_tree_id = get32(r + 36);
        free_rsp_buf(rsp);
        return 0;
    }
    const u8 type = r[66];
    if (type & 1) {
    } else if (type & 2) {
        tcon->is_ipc = true;
    } else {
        free_rsp_buf(rsp);
        return -EOPNOTSUPP;
    }
    tcon->share_flags = get32(r + 68);
    tcon->share_caps = get32(r + 72);
    tcon->max_access = get32(r + 76);
    tcon->tree_state = state_good;
    tcon->reconnect_needed = false;
    tcon->tree_id = get32(r + 36);
    strlcpy(tcon->tree_name, tree, sizeof(tcon->tree_name));
    tcon->chunk_count_max = 256;
    tcon->chunk_bytes_max = 1048576;
    tcon->copy_bytes_max = 16777216;
    free_rsp_buf(rsp);
    if (ses->conn->dialect_ops->validate_negotiate) rc = ses->conn->dialect_ops->validate_negotiate(xid, tcon);
    return rc;
}

int SMB2_tdis(unsigned xid, cifs_tcon* tcon) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    if (tcon->reconnect_needed || ses->reconnect_needed) return 0;
    u8* req;
    int rc = small_smb2_init(SMB2_TREE_DISCONNECT, tcon, 4, &req);
    if (rc) return rc;
    rc = send_one(xid, ses, req, nullptr, nullptr, CIFS_NO_RESP);
    if (rc) cifs_stats_fail(tcon, SMB2_TREE_DISCONNECT);
    return rc;
}

// Re-checks over the signed channel what the negotiate agreed.
int smb3_validate_negotiate(unsigned xid, cifs_tcon* tcon) {
    cifs_tcp_session* server = tcon->owner_ses->conn;
    if (!server->signing) return 0;
    u8 in[26] = {};
    put32(in, server->dialect_vals->req_caps);
    memcpy(in + 4, server->client_guid, 16);
    // What the connection's negotiate said, whichever session sent it: a
    // session of other signing wishes sharing the connection must not
    // tell the server otherwise (it drops a connection that does).
    put16(in + 20, server->neg_security_mode);
    put16(in + 22, 1);
    put16(in + 24, server->dialect_vals->dialect_code);
    u8* out = nullptr;
    u32 outlen = 0;
    int rc = SMB2_ioctl(xid, tcon, ~0ULL, ~0ULL, 0x00140204, true, in, sizeof(in), &out, &outlen);
    if (rc) {
        pr_err("CIFS: validate protocol negotiate failed: %d\n", rc);
        kfree(out);
        return -EIO;
    }
    if (outlen != 24 || get16(out + 22) != server->dialect_vals->dialect_code ||
        get16(out + 20) != server->security_mode || (get32(out) | 0x00300000) != server->server_caps)
        rc = -EIO;
    if (rc) pr_err("CIFS: invalid validate negotiate response\n");
    kfree(out);
    return rc;
}

// ---- handles ----

namespace {

// The caching rights an oplock level grants.
u8 oplock_to_cache(u8 level) {
    switch (level) {
    case SMB2_OPLOCK_LEVEL_BATCH: return CIFS_CACHE_READ | CIFS_CACHE_HANDLE | CIFS_CACHE_WRITE;
    case SMB2_OPLOCK_LEVEL_EXCLUSIVE: return CIFS_CACHE_READ | CIFS_CACHE_WRITE;
    case SMB2_OPLOCK_LEVEL_II: return CIFS_CACHE_READ;
    default: return 0;
    }
}

bool uses_leases(const cifs_tcp_session* server) {
    return server->dialect_rev >= 0x0210 && (server->server_caps & SMB2_GLOBAL_CAP_LEASING);
}

// The lease create context ("RqLs"): version 1 for 2.1, version 2 (with
// parent key and epoch) for 3.x.
void put_lease_context(u8* c, u32 len, const u8* key, u8 level) {
    put16(c + 4, 16);
    put16(c + 6, 4);
    put16(c + 10, 24);
    put32(c + 12, len - 24);
    memcpy(c + 16, "RqLs", 4);
    memcpy(c + 24, key, 16);
    put32(c + 40, smb2_lease_state_of(level));
}

constexpr u32 durable_ctx_len = 40;

// The durable-handle create context: a new durable handle asked for
// ("DHnQ"), or the one named by `old` reclaimed ("DHnC").
void put_durable_context(u8* c, const cifs_fid* old) {
    put16(c + 4, 16);
    put16(c + 6, 4);
    put16(c + 10, 24);
    put32(c + 12, 16);
    memcpy(c + 16, old ? "DHnC" : "DHnQ", 4);
    if (old) {
        put64(c + 24, old->persistent_fid);
        put64(c + 32, old->volatile_fid);
    }
}

// The lease create context of a create's answer, or null; every offset
// is checked against the frame received. *data_len: its data's length.
const u8* find_lease_context(const u8* rsp, u32* data_len) {
    const u8* r = rsp + 4;
    const u32 frame = get_rfc1002_length(rsp);
    u32 at = get32(r + 144);
    const u32 total = get32(r + 148);
    if (at < 152 || at > frame || total > frame - at) return nullptr;
    const u32 end = at + total;
    for (int n = 0; n < 16 && at + 16 <= end; n++) {
        const u8* c = r + at;
        const u32 next = get32(c), name_off = get16(c + 4), name_len = get16(c + 6);
        const u32 data_off = get16(c + 10), dlen = get32(c + 12);
        const u32 clen = next ? next : end - at;
        if (clen > end - at) return nullptr;
        if (name_len == 4 && name_off + 4 <= clen && !memcmp(c + name_off, "RqLs", 4) && dlen >= 32 &&
            data_off <= clen && dlen <= clen - data_off) {
            *data_len = dlen;
            return c + data_off;
        }
        if (!next || next % 8) return nullptr;
        at += next;
    }
    return nullptr;
}

}  // namespace

u32 smb2_lease_state_of(u8 oplock_level) {
    switch (oplock_level) {
    case SMB2_OPLOCK_LEVEL_EXCLUSIVE: return CIFS_CACHE_READ | CIFS_CACHE_WRITE;
    case SMB2_OPLOCK_LEVEL_II: return CIFS_CACHE_READ;
    case SMB2_OPLOCK_LEVEL_BATCH: return CIFS_CACHE_READ | CIFS_CACHE_HANDLE | CIFS_CACHE_WRITE;
    default: return 0;
    }
}

// ctx: the context's data (LeaseKey first); data_len: at least 32.
u8 smb2_parse_lease_buf(const u8* ctx, u32, u32* epoch) {
    constexpr u32 break_in_progress = 2;
    *epoch = 0;
    if (get32(ctx + 20) & break_in_progress) return SMB2_OPLOCK_NOCHANGE;
    return static_cast<u8>(get32(ctx + 16) & 7);
}

u8 smb3_parse_lease_buf(const u8* ctx, u32 data_len, u32* epoch) {
    const u8 state = smb2_parse_lease_buf(ctx, data_len, epoch);
    // A server that answers with the first version of the context sends no epoch.
    if (data_len >= 52) *epoch = get16(ctx + 48);
    return state;
}

int SMB2_open(unsigned xid, cifs_open_parms* op, const u16* path, u8* oplock, smb2_file_all_info* attrs) {
    *oplock = 0;
    cifs_ses* ses = tcon_ses(op->tcon);
    if (!ses) return -EIO;
    cifs_tcp_session* server = ses->conn;
    u32 units = 0;
    while (units < PATH_MAX && path[units]) units++;
    // The name with its terminator, padded to 8 bytes (an empty name is
    // the share's root and still sends its terminator).
    const u32 padded = ((units + 1) * 2 + 7) & ~7u;
    // Only a file's own open asks for caching rights; the opens of path
    // operations live for one request and ask for none.
    const bool want = op->lease_key && read_once(server->oplocks_enabled);
    const bool lease = want && uses_leases(server);
    const u32 lease_len = lease ? (server->dialect_rev >= 0x0300 ? 76 : 56) : 0;
    // A durable handle goes with every open that asks for caching rights,
    // behind the lease context on an 8-byte boundary (a server refuses a
    // chain whose next context is not aligned).
    const u32 lease_step = (lease_len + 7) & ~7u;
    const u32 ctx_len = want ? lease_step + durable_ctx_len : 0;
    u8* req;
    int rc = small_smb2_init(SMB2_CREATE, op->tcon, 56 + padded + ctx_len, &req);
    if (rc) return rc;
    u8* h = req + 4;
    u8* b = h + 64;
    b[2] = 0;
    b[3] = lease ? SMB2_OPLOCK_LEVEL_LEASE : want ? SMB2_OPLOCK_LEVEL_BATCH : SMB2_OPLOCK_LEVEL_NONE;
    put32(b + 4, 2);  // impersonation
    put32(b + 24, op->desired_access);
    put32(b + 28, op->file_attributes ? op->file_attributes : ATTR_NORMAL);
    put32(b + 32, FILE_SHARE_ALL);
    put32(b + 36, op->disposition);
    put32(b + 40, op->create_options & 0x7FFFFF);
    put16(b + 44, 120);
    put16(b + 46, static_cast<u16>(units * 2));
    memcpy(h + 120, path, units * 2);
    if (want) {
        u8* c = h + 120 + padded;
        put32(b + 48, 120 + padded);
        put32(b + 52, ctx_len);
        if (lease) {
            put_lease_context(c, lease_len, op->lease_key, SMB2_OPLOCK_LEVEL_BATCH);
            put32(c, lease_step);
        }
        put_durable_context(c + lease_step, op->reconnect ? op->fid : nullptr);
        op->reconnect = false;
    }
    u8* rsp;
    u32 rlen;
    rc = send_one(xid, ses, req, &rsp, &rlen, 0);
    if (rc) {
        cifs_stats_fail(op->tcon, SMB2_CREATE);
        if (op->err_buf) *op->err_buf = rsp;
        else free_rsp_buf(rsp);
        return rc;
    }
    const u8* r = rsp + 4;
    op->fid->persistent_fid = get64(r + 128);
    op->fid->volatile_fid = get64(r + 136);
    constexpr u32 create_action_created = 2;
    op->created = get32(r + 68) == create_action_created;
    if (attrs) {
        memset(attrs, 0, sizeof(*attrs));
        attrs->CreationTime = get64(r + 72);
        attrs->LastAccessTime = get64(r + 80);
        attrs->LastWriteTime = get64(r + 88);
        attrs->ChangeTime = get64(r + 96);
        attrs->AllocationSize = get64(r + 104);
        attrs->EndOfFile = get64(r + 112);
        attrs->Attributes = get32(r + 120);
        attrs->NumberOfLinks = 1;
        attrs->DeletePending = 0;
    }
    op->fid->lease_epoch = 0;
    if (want && r[66] != SMB2_OPLOCK_LEVEL_LEASE) *oplock = oplock_to_cache(r[66]);
    u32 data_len;
    const u8* ctx = want && lease && r[66] == SMB2_OPLOCK_LEVEL_LEASE ? find_lease_context(rsp, &data_len) : nullptr;
    if (ctx)
        *oplock = (server->dialect_rev >= 0x0300 ? smb3_parse_lease_buf : smb2_parse_lease_buf)(
            ctx, data_len, &op->fid->lease_epoch);
    free_rsp_buf(rsp);
    return 0;
}

// An echo needs no session of its own: the transport is handed one that
// only names the connection.
int SMB2_echo(cifs_tcp_session* server) {
    cifs_ses ses = {};
    ses.conn = server;
    ses.ses_state = state_good;
    u8* req;
    int rc = small_smb2_init(SMB2_ECHO, nullptr, 4, &req);
    if (rc) return rc;
    put16(req + 4 + 14, 1);
    return send_one(0, &ses, req, nullptr, nullptr, CIFS_NO_RESP | CIFS_ECHO_OP);
}

namespace {

// An acknowledgement of a break: by lease key with the lease state kept,
// or by handle with the oplock level kept.
int send_break_ack(unsigned xid, cifs_tcon* tcon, const u8* lease_key, const cifs_fid* fid, u8 level) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(SMB2_OPLOCK_BREAK, tcon, lease_key ? 36 : 24, &req);
    if (rc) return rc;
    u8* h = req + 4;
    put16(h + 14, 1);
    u8* b = h + 64;
    if (lease_key) {
        put16(b, 36);
        memcpy(b + 8, lease_key, 16);
        put32(b + 24, level & 7);
    } else {
        b[2] = (level & CIFS_CACHE_READ) ? SMB2_OPLOCK_LEVEL_II : SMB2_OPLOCK_LEVEL_NONE;
        put64(b + 8, fid->persistent_fid);
        put64(b + 16, fid->volatile_fid);
    }
    rc = send_one(xid, ses, req, nullptr, nullptr, CIFS_NO_RESP | CIFS_OBREAK_OP);
    if (rc) cifs_stats_fail(tcon, SMB2_OPLOCK_BREAK);
    return rc;
}

}  // namespace

// Gives up caching rights the server broke: a lease break acknowledged
// with the lease state kept, an oplock break with the level kept. A
// server that grants leases may still grant (and break) a plain oplock;
// its break is answered by handle.
int SMB2_oplock_response(unsigned xid, cifs_tcon* tcon, cifsFileInfo* cfile, u8 level) {
    if (cfile->break_lease)
        return send_break_ack(xid, tcon, CIFS_I(cfile->file_dentry->d_inode)->lease_key, nullptr, level);
    return send_break_ack(xid, tcon, nullptr, &cfile->fid, level);
}

int SMB2_lease_break(unsigned xid, cifs_tcon* tcon, const u8* lease_key, u8 state) {
    return send_break_ack(xid, tcon, lease_key, nullptr, state);
}

namespace {
int close_or_flush(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u16 cmd) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(cmd, tcon, 24, &req);
    if (rc) return rc;
    put64(req + 4 + 72, pfid);
    put64(req + 4 + 80, vfid);
    rc = send_one(xid, ses, req, nullptr, nullptr, CIFS_NO_RESP);
    if (rc) cifs_stats_fail(tcon, cmd);
    return rc;
}
}  // namespace

int SMB2_close(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid) {
    return close_or_flush(xid, tcon, pfid, vfid, SMB2_CLOSE);
}
int SMB2_flush(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid) {
    return close_or_flush(xid, tcon, pfid, vfid, SMB2_FLUSH);
}

namespace {

// Asks for OUTLEN bytes of the class (what its longest answer needs: a
// shorter ask is answered STATUS_BUFFER_OVERFLOW) and keeps the first
// KEEP of them in DATA.
int query_info(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u8 type, u8 cls, u32 outlen, u32 min_len,
               u8* data, u32 keep, u32* got) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(SMB2_QUERY_INFO, tcon, 41, &req);
    if (rc) return rc;
    u8* b = req + 4 + 64;
    b[2] = type;
    b[3] = cls;
    put32(b + 4, outlen);
    put16(b + 8, 104);
    put64(b + 24, pfid);
    put64(b + 32, vfid);
    u8* rsp;
    u32 rlen;
    rc = send_one(xid, ses, req, &rsp, &rlen, 0);
    if (rc) {
        cifs_stats_fail(tcon, SMB2_QUERY_INFO);
        free_rsp_buf(rsp);
        return rc;
    }
    const u8* r = rsp + 4;
    const u32 off = get16(r + 66), len = get32(r + 68);
    rc = validate_buf(off, len, rsp, min_len);
    if (!rc) {
        const u32 n = len < keep ? len : keep;
        memcpy(data, r + off, n);
        if (got) *got = n;
    }
    free_rsp_buf(rsp);
    return rc;
}

}  // namespace

// The file-system classes are asked with room for a query-info answer's
// own header beside their data.
constexpr u32 QFS_SLACK = 72;

int SMB2_query_info(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, smb2_file_all_info* data) {
    // Room for the fixed part and the longest name the server may put
    // after it (the file's whole path); the name is not kept.
    constexpr u32 all_info_out = 101 + 8192;
    u8 buf[101];
    u32 got = 0;
    const int rc = query_info(xid, tcon, pfid, vfid, 1, 18, all_info_out, 101, buf, sizeof(buf), &got);
    if (!rc) memcpy(data, buf, sizeof(*data));
    return rc;
}

int SMB2_QFS_info(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, kstatfs* fsdata) {
    u8 buf[32];
    const int rc = query_info(xid, tcon, pfid, vfid, 2, 7, sizeof(buf) + QFS_SLACK, 32, buf, sizeof(buf), nullptr);
    if (rc) return rc;
    fsdata->f_bsize = static_cast<long>(get32(buf + 24) * get32(buf + 28));
    fsdata->f_blocks = get64(buf);
    fsdata->f_bfree = get64(buf + 16);
    fsdata->f_bavail = get64(buf + 8);
    return 0;
}

int SMB2_QFS_attr(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, int level) {
    constexpr int device = 4, attribute = 5, sector_size = 11;
    u8 buf[64] = {};
    u32 got = 0;
    switch (level) {
    case attribute: {
        const int rc = query_info(xid, tcon, pfid, vfid, 2, attribute, sizeof(buf) + QFS_SLACK, 12, buf, sizeof(buf),
                                  &got);
        if (!rc) memcpy(tcon->fs_attr_info, buf, sizeof(tcon->fs_attr_info));
        return rc;
    }
    case device: {
        const int rc = query_info(xid, tcon, pfid, vfid, 2, device, 8 + QFS_SLACK, 8, buf, 8, &got);
        if (!rc) memcpy(tcon->fs_dev_info, buf, sizeof(tcon->fs_dev_info));
        return rc;
    }
    case sector_size: {
        const int rc = query_info(xid, tcon, pfid, vfid, 2, sector_size, 28 + QFS_SLACK, 28, buf, 28, &got);
        if (!rc) {
            tcon->sector_flags = get32(buf + 16);
            tcon->optimal_sector_size = get32(buf + 8);
        }
        return rc;
    }
    default: return -EINVAL;
    }
}

int SMB2_set_info_raw(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u8 cls, const u8* data, u32 size,
                      const u8* data2, u32 size2) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(SMB2_SET_INFO, tcon, 32 + size + size2, &req);
    if (rc) return rc;
    u8* b = req + 4 + 64;
    b[2] = 1;
    b[3] = cls;
    put32(b + 4, size + size2);
    put16(b + 8, 96);
    put64(b + 16, pfid);
    put64(b + 24, vfid);
    memcpy(b + 32, data, size);
    if (size2) memcpy(b + 32 + size, data2, size2);
    rc = send_one(xid, ses, req, nullptr, nullptr, CIFS_NO_RESP);
    if (rc) cifs_stats_fail(tcon, SMB2_SET_INFO);
    return rc;
}

int SMB2_ioctl(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u32 code, bool is_fsctl, const u8* in, u32 inlen,
               u8** out, u32* outlen) {
    if (out) *out = nullptr;
    if (outlen) *outlen = 0;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(SMB2_IOCTL, tcon, 56 + inlen, &req);
    if (rc) return rc;
    u8* b = req + 4 + 64;
    put32(b + 4, code);
    put64(b + 8, pfid);
    put64(b + 16, vfid);
    if (inlen) {
        put32(b + 24, 120);
        put32(b + 28, inlen);
        memcpy(req + 4 + 120, in, inlen);
    }
    put32(b + 44, 0xFF00);
    put32(b + 48, is_fsctl ? 1 : 0);
    u8* rsp;
    u32 rlen;
    rc = send_one(xid, ses, req, &rsp, &rlen, 0);
    // A copy refused as too large still carries the server's own limits
    // in its output.
    const bool limits = rc == -EINVAL && (code == FSCTL_SRV_COPYCHUNK_WRITE || code == FSCTL_SRV_COPYCHUNK);
    if (rc && !limits) {
        cifs_stats_fail(tcon, SMB2_IOCTL);
        free_rsp_buf(rsp);
        return rc;
    }
    // (A bare error answer has no output fields to read.)
    if (out && rsp && get_rfc1002_length(rsp) >= 64 + 48) {
        const u8* r = rsp + 4;
        const u32 off = get32(r + 96), cnt = get32(r + 100);
        if (cnt) {
            if (cnt > 0xFF00 || static_cast<u64>(off) + cnt > get_rfc1002_length(rsp)) {
                rc = -EIO;
            } else {
                *out = static_cast<u8*>(kmemdup(r + off, cnt, GFP_KERNEL));
                if (!*out) rc = -ENOMEM;
                else *outlen = cnt;
            }
        }
    }
    free_rsp_buf(rsp);
    return rc;
}

// ---- directories ----

// One batch of FileIdFullDirectoryInformation entries; the response stays
// with the caller (*resp) and *data points at the entries in it.
int SMB2_query_directory(unsigned xid, cifs_tcon* tcon, u64 pfid, u64 vfid, u8 info_class, u8** resp,
                         const u8** data, u32* data_len) {
    *resp = nullptr;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(SMB2_QUERY_DIRECTORY, tcon, 32 + 2, &req);
    if (rc) return rc;
    u8* b = req + 4 + 64;
    b[2] = info_class;
    put64(b + 8, pfid);
    put64(b + 16, vfid);
    put16(b + 24, 96);
    put16(b + 26, 2);
    // One credit's worth, and an answer that fits a large buffer.
    u32 outlen = CIFSMaxBufSize < 65536 ? CIFSMaxBufSize : 65536;
    if (ses->conn->max_buf && ses->conn->max_buf < outlen) outlen = ses->conn->max_buf;
    put32(b + 28, outlen);
    put16(req + 4 + 96, '*');
    u8* rsp;
    u32 rlen;
    rc = send_one(xid, ses, req, &rsp, &rlen, 0);
    if (rc) {
        // (The answer that ends a listing counts as failed too.)
        cifs_stats_fail(tcon, SMB2_QUERY_DIRECTORY);
        free_rsp_buf(rsp);
        return rc;
    }
    const u8* r = rsp + 4;
    const u32 off = get16(r + 66), len = get32(r + 68);
    rc = validate_buf(off, len, rsp, 0);
    if (rc) {
        free_rsp_buf(rsp);
        return rc;
    }
    *resp = rsp;
    *data = r + off;
    *data_len = len;
    return 0;
}

// The entries of the search's level: FileIdFullDirectoryInformation or
// FileDirectoryInformation (their layouts are the SMB1 levels').
int smb2_query_dir_next(unsigned xid, cifs_tcon* tcon, cifs_search_info* s) {
    const u8 info_class = s->info_level == SMB_FIND_FILE_ID_FULL_DIR_INFO ? 38 : 1;
    const u8* data;
    u32 len;
    u8* rsp;
    const int rc =
        SMB2_query_directory(xid, tcon, s->fid.persistent_fid, s->fid.volatile_fid, info_class, &rsp, &data, &len);
    if (rc) return rc;
    s->unicode = true;
    s->ntwrk_buf = rsp;
    s->entry = const_cast<u8*>(data);
    s->buf_end = const_cast<u8*>(data) + len;
    return 0;
}

// The SMB2 form of a directory search: a handle on the directory and its
// first batch (so that a level the server lacks fails here).
int smb2_query_dir_first(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                         cifs_search_info* s) {
    int rc = smb2_path_op(xid, tcon, path, cifs_sb, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_OPEN, CREATE_NOT_FILE,
                          0, nullptr, &s->fid);
    if (rc) return rc;
    rc = smb2_query_dir_next(xid, tcon, s);
    if (rc == -ENODATA) {
        s->endOfSearch = true;
        return 0;
    }
    if (rc) ignore_result(SMB2_close(xid, tcon, s->fid.persistent_fid, s->fid.volatile_fid));
    return rc;
}

void smb2_close_dir(unsigned xid, cifs_tcon* tcon, cifs_search_info* s) {
    ignore_result(SMB2_close(xid, tcon, s->fid.persistent_fid, s->fid.volatile_fid));
}

// A path's attributes. A symbolic link the server will not follow for
// the client (STATUS_STOPPED_ON_SYMLINK) is asked about as the link itself
// (and is one only if it is a reparse point: other refusals map to the
// same error).
int smb2_query_path_info(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb,
                         smb2_file_all_info* info, bool* symlink) {
    *symlink = false;
    int rc = smb2_path_op(xid, tcon, path, cifs_sb, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, info, nullptr);
    if (rc != -EOPNOTSUPP) return rc;
    rc = smb2_path_op(xid, tcon, path, cifs_sb, FILE_READ_ATTRIBUTES, FILE_OPEN, CREATE_OPEN_REPARSE_POINT, 0, info,
                      nullptr);
    *symlink = !rc && (info->Attributes & ATTR_REPARSE);
    return rc;
}

// A symbolic link's target: the open that stops at the link answers with
// a record of it (SymLinkLength, the "SYML" tag, the reparse tag, then the
// substitute and print names' offsets and lengths, flags and the names).
int smb2_query_symlink(unsigned xid, cifs_tcon* tcon, const char* path, cifs_sb_info* cifs_sb, char** target) {
    constexpr u32 SYMLINK_ERROR_TAG = 0x4C4D5953, REPARSE_TAG_SYMLINK = 0xA000000C;
    *target = nullptr;
    u16* upath = cifs_convert_path_to_utf16(path, cifs_sb);
    if (!upath) return -ENOMEM;
    int rc;
    u8* err = nullptr;
    for (int tries = 0;; tries++) {
        cifs_fid fid;
        u8 oplock = SMB2_OPLOCK_LEVEL_NONE;
        cifs_open_parms op = {tcon, cifs_sb, FILE_OPEN, FILE_READ_ATTRIBUTES, 0, 0, &fid};
        op.err_buf = &err;
        rc = SMB2_open(xid, &op, upath, &oplock, nullptr);
        if (!rc) ignore_result(SMB2_close(xid, tcon, fid.persistent_fid, fid.volatile_fid));
        if (rc != -EAGAIN || tries >= 3) break;
        free_rsp_buf(err);
        err = nullptr;
    }
    kfree(upath);
    // Not a link (it opened, or the server said something else of it).
    if (!rc || !err || get32(err + 4 + 8) != STATUS_STOPPED_ON_SYMLINK) {
        free_rsp_buf(err);
        return rc ? rc : -ENOENT;
    }
    // The record and the name in it must lie in the frame.
    const u8* h = err + 4;
    const u32 frame = get_rfc1002_length(err);
    const u32 count = frame >= 72 ? get32(h + 68) : 0;
    const u8* rec = h + 72;
    rc = -EIO;
    if (count >= 28 && 72 + static_cast<u64>(count) <= frame && get32(rec + 4) == SYMLINK_ERROR_TAG &&
        get32(rec + 8) == REPARSE_TAG_SYMLINK) {
        const u32 off = get16(rec + 16), len = get16(rec + 18);
        if (28 + off + len <= count) {
            *target = link_target(rec + 28 + off, len, true, cifs_sb->charset);
            rc = *target ? 0 : -ENOMEM;
            for (char* c = *target; !rc && *c; c++)
                if (*c == '\\') *c = '/';
        }
    }
    free_rsp_buf(err);
    return rc;
}

// A rename (class 10, replacing unless told not to) or hard link (class
// 11) of a path: the source opened, the target named in the information,
// the source closed.
namespace {
enum class on_target : bool { keep, replace };
int smb2_set_name(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb, u8 cls,
                  on_target target) {
    u16* uto = cifs_convert_path_to_utf16(to, cifs_sb);
    if (!uto) return -ENOMEM;
    u32 units = 0;
    while (uto[units]) units++;
    u8 rec[20] = {};
    rec[0] = target == on_target::replace ? 1 : 0;
    put32(rec + 16, units * 2);
    cifs_fid fid;
    const u32 access = cls == 10 ? DELETE | FILE_READ_ATTRIBUTES : FILE_READ_ATTRIBUTES;
    int rc = smb2_path_op(xid, tcon, from, cifs_sb, access, FILE_OPEN, 0, 0, nullptr, &fid);
    if (!rc) {
        rc = SMB2_set_info_raw(xid, tcon, fid.persistent_fid, fid.volatile_fid, cls, rec, 20,
                               reinterpret_cast<const u8*>(uto), (units + 1) * 2);
        ignore_result(SMB2_close(xid, tcon, fid.persistent_fid, fid.volatile_fid));
    }
    kfree(uto);
    return rc;
}
}  // namespace

int smb2_rename_path(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
    return smb2_set_name(xid, tcon, from, to, cifs_sb, 10, on_target::replace);
}
int smb2_rename_noreplace(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
    return smb2_set_name(xid, tcon, from, to, cifs_sb, 10, on_target::keep);
}
int smb2_create_hardlink(unsigned xid, cifs_tcon* tcon, const char* from, const char* to, cifs_sb_info* cifs_sb) {
    return smb2_set_name(xid, tcon, from, to, cifs_sb, 11, on_target::keep);
}

// One lock element: SHARED 1, EXCLUSIVE 2, UNLOCK 4, FAIL_IMMEDIATELY 0x10.
int SMB2_lock(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u64 length, bool shared,
              bool unlock, bool wait) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(SMB2_LOCK, tcon, 48, &req);
    if (rc) return rc;
    put32(req + 4 + 32, pid);
    u8* b = req + 4 + 64;
    put16(b + 2, 1);
    put64(b + 8, fid->persistent_fid);
    put64(b + 16, fid->volatile_fid);
    u32 flags = unlock ? 4 : shared ? 1 : 2;
    if (!unlock && !wait) flags |= 0x10;
    put64(b + 24, offset);
    put64(b + 32, length);
    put32(b + 40, flags);
    rc = send_one(xid, ses, req, nullptr, nullptr, CIFS_NO_RESP);
    if (rc) cifs_stats_fail(tcon, SMB2_LOCK);
    return rc;
}

int SMB2_lockv(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, const cifs_lock_entry* const* locks, u32 count,
               bool unlock) {
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    if (!count || count > 0xFFFF) return -EINVAL;
    u8* req;
    int rc = small_smb2_init(SMB2_LOCK, tcon, 24 + 24 * count, &req);
    if (rc) return rc;
    put32(req + 4 + 32, static_cast<u32>(current->tgid));
    u8* b = req + 4 + 64;
    put16(b + 2, static_cast<u16>(count));
    put64(b + 8, fid->persistent_fid);
    put64(b + 16, fid->volatile_fid);
    for (u32 k = 0; k < count; k++) {
        u8* el = b + 24 + 24 * k;
        put64(el, locks[k]->range_start);
        put64(el + 8, locks[k]->range_length);
        put32(el + 16, unlock ? 4u : (locks[k]->shared ? 1u : 2u) | 0x10u);
    }
    rc = send_one(xid, ses, req, nullptr, nullptr, CIFS_NO_RESP);
    if (rc) cifs_stats_fail(tcon, SMB2_LOCK);
    return rc;
}

// ---- data ----

int SMB2_read(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u32 len, u8* dst,
              u32* nread) {
    *nread = 0;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(SMB2_READ, tcon, 49, &req);
    if (rc) return rc;
    put32(req + 4 + 32, pid);
    u8* b = req + 4 + 64;
    b[2] = 0x50;  // padding: data after the header and response body
    put32(b + 4, len);
    put64(b + 8, offset);
    put64(b + 16, fid->persistent_fid);
    put64(b + 24, fid->volatile_fid);
    put32(b + 32, 1);
    u8* rsp;
    u32 rlen;
    rc = send_one(xid, ses, req, &rsp, &rlen, 0);
    if (rc) {
        if (rc != -ENODATA) cifs_stats_fail(tcon, SMB2_READ);
        free_rsp_buf(rsp);
        return rc == -ENODATA ? 0 : rc;
    }
    const u8* r = rsp + 4;
    const u32 off = r[66], dlen = get32(r + 68);
    // Never more than asked for, nor past the frame received.
    if (dlen > len || validate_buf(off, dlen, rsp, 0)) {
        rc = -EIO;
    } else {
        memcpy(dst, r + off, dlen);
        *nread = dlen;
        cifs_stats_bytes_read(tcon, dlen);
    }
    free_rsp_buf(rsp);
    return rc;
}

int SMB2_write(unsigned xid, cifs_tcon* tcon, const cifs_fid* fid, u32 pid, u64 offset, u32 len, const u8* src,
               u32* nwritten) {
    *nwritten = 0;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) return -EIO;
    u8* req;
    int rc = small_smb2_init(SMB2_WRITE, tcon, 48, &req);
    if (rc) return rc;
    set_rfc1002_length(req, 64 + 48 + len);
    put32(req + 4 + 32, pid);
    u8* b = req + 4 + 64;
    put16(b + 2, 64 + 48);
    put32(b + 4, len);
    put64(b + 8, offset);
    put64(b + 16, fid->persistent_fid);
    put64(b + 24, fid->volatile_fid);
    u8* rsp;
    u32 rlen;
    rc = send_one(xid, ses, req, &rsp, &rlen, 0, src, len);
    if (rc) {
        cifs_stats_fail(tcon, SMB2_WRITE);
        free_rsp_buf(rsp);
        return rc;
    }
    const u32 count = get32(rsp + 4 + 68);
    *nwritten = count > len ? len : count;
    cifs_stats_bytes_written(tcon, *nwritten);
    free_rsp_buf(rsp);
    return 0;
}

}  // namespace cifs

// ---- asynchronous data ----

namespace cifs {

namespace {

constexpr u32 SMB2_READ_RSP_LEN = 64 + 16;  // header and the fixed response body

// The READ request of a record: data asked to follow the header and
// response body directly.
int new_read_req(cifs_tcon* tcon, const cifsFileInfo* cfile, u64 offset, u32 len, int pid, u8** out) {
    int rc = small_smb2_init(SMB2_READ, tcon, 49, out);
    if (rc) return rc;
    u8* h = *out + 4;
    put32(h + 32, static_cast<u32>(pid));
    u8* b = h + 64;
    b[2] = SMB2_READ_RSP_LEN;
    put32(b + 4, len);
    put64(b + 8, offset);
    put64(b + 16, cfile->fid.persistent_fid);
    put64(b + 24, cfile->fid.volatile_fid);
    return 0;
}

}  // namespace

// Where the data of a READ response start, and how many there are.
bool smb2_read_rsp_valid(const u8* hdr) { return get16(hdr + 64) == 17; }
u32 smb2_read_data_offset(const u8* hdr) { return hdr[66]; }
u32 smb2_read_data_length(const u8* hdr) { return get32(hdr + 68); }
// The bytes a WRITE response says were written (EIO: too short to say).
s64 smb2_write_rsp_count(const u8* frame, u32 len) { return len < 4 + 64 + 16 ? -EIO : get32(frame + 4 + 68); }

namespace {

// A request carrying credits reserved for it: CreditCharge is what its
// bytes need, the rest of the reserve goes back at once, and the
// transport takes no credit of its own. (The reserve is then the
// transport's, given back with the answer or when the send fails.)
int charge_credits(cifs_tcp_session* server, u8* req, u32 length, u32* reserved) {
    if (!*reserved) return 0;
    u32 charge = (length + SMB2_MAX_IO - 1) / SMB2_MAX_IO;
    if (!charge) charge = 1;
    if (charge > *reserved) charge = *reserved;
    put16(req + 4 + 6, static_cast<u16>(charge));
    if (*reserved > charge) {
        spin_lock(&server->credit_lock);
        server->credit_count += static_cast<int>(*reserved - charge);
        spin_unlock(&server->credit_lock);
        wake_up_all(&server->request_q);
    }
    *reserved = 0;
    return CIFS_HAS_CREDITS;
}

// A reserve whose request is not sent: a reconnect (EAGAIN) already set
// the connection's credits afresh, so only the request in flight goes;
// otherwise the credits go back too. Either way through the common
// return, which reconnects a connection left idle without credits.
void drop_reserved_credits(cifs_tcp_session* server, u32* reserved, int err) {
    if (*reserved && server) cifs_add_credits(server, err == -EAGAIN ? 0 : static_cast<int>(*reserved), 0);
    *reserved = 0;
}

}  // namespace

int smb2_async_readv(cifs_readdata* rdata) {
    cifs_tcon* tcon = rdata->handle->tcon;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) {
        drop_reserved_credits(nullptr, &rdata->credits, 0);
        return -ECONNABORTED;
    }
    u8* req;
    int rc = new_read_req(tcon, rdata->handle, rdata->file_offset, rdata->length, rdata->io_pid, &req);
    if (rc) {
        drop_reserved_credits(ses->conn, &rdata->credits, rc);
        return rc;
    }
    kvec iov = {req, frame_len(req)};
    smb_rqst rqst = {&iov, 1};
    kref_get(&rdata->refs);
    rdata->status = 0;
    rdata->received = 0;
    rc = cifs_call_async(ses, &rqst, cifs_readv_receive, cifs_readv_callback, rdata,
                         charge_credits(ses->conn, req, rdata->length, &rdata->credits));
    if (rc) {
        kref_put(&rdata->refs, [](kref*) {});  // the caller still holds its own
        cifs_stats_fail(tcon, SMB2_READ);
    }
    kfree(req);
    return rc;
}

int smb2_async_writev(cifs_writedata* wdata) {
    cifs_tcon* tcon = wdata->handle->tcon;
    cifs_ses* ses = tcon_ses(tcon);
    if (!ses) {
        drop_reserved_credits(nullptr, &wdata->credits, 0);
        return -ECONNABORTED;
    }
    u8* req;
    int rc = wdata->nvecs > CIFS_IO_MAX_VECS ? -EINVAL : small_smb2_init(SMB2_WRITE, tcon, 48, &req);
    if (rc) {
        drop_reserved_credits(ses->conn, &wdata->credits, rc);
        return rc;
    }
    set_rfc1002_length(req, 64 + 48 + wdata->length);
    u8* h = req + 4;
    put32(h + 32, static_cast<u32>(wdata->io_pid));
    u8* b = h + 64;
    put16(b + 2, 64 + 48);
    put32(b + 4, wdata->length);
    put64(b + 8, wdata->file_offset);
    put64(b + 16, wdata->handle->fid.persistent_fid);
    put64(b + 24, wdata->handle->fid.volatile_fid);
    kvec iov[1 + CIFS_IO_MAX_VECS];
    iov[0] = {req, 4 + 64 + 48};
    for (u32 k = 0; k < wdata->nvecs; k++) iov[1 + k] = wdata->vecs[k];
    smb_rqst rqst = {iov, 1 + wdata->nvecs};
    kref_get(&wdata->refs);
    wdata->status = 0;
    rc = cifs_call_async(ses, &rqst, nullptr, cifs_writev_callback, wdata,
                         charge_credits(ses->conn, req, wdata->length, &wdata->credits));
    if (rc) {
        kref_put(&wdata->refs, [](kref*) {});
        cifs_stats_fail(tcon, SMB2_WRITE);
    }
    kfree(req);
    return rc;
}

// CANCEL names the request by its message id, on the request's session
// and tree, and takes no credit of its own, nor gets an answer.
int smb2_send_cancel(cifs_tcp_session* server, const u8* rq) {
    u8 req[4 + 64 + 4] = {};
    set_rfc1002_length(req, 64 + 4);
    u8* h = req + 4;
    put32(h, 0x424D53FE);
    put16(h + 4, 64);
    put16(h + 12, SMB2_CANCEL);
    put32(h + 16, get32(rq + 16) & SMB2_FLAGS_SIGNED);
    memcpy(h + 24, rq + 24, 40 - 24);  // message id, process id and tree id
    put64(h + 40, get64(rq + 40));
    put16(h + 64, 4);
    kvec iov = {req, sizeof(req)};
    smb_rqst rqst = {&iov, 1};
    mutex_lock(&server->srv_mutex);
    int rc = server->signing ? server->dialect_ops->calc_signature(&rqst, server) : 0;
    if (!rc) rc = smb_send_rqst(server, &rqst);
    mutex_unlock(&server->srv_mutex);
    return rc;
}

}  // namespace cifs
