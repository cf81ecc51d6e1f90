// The SMB2 frame as received and signed: length and structure checks of
// every frame the demultiplex thread reads, the data area of a response,
// HMAC-SHA256 signatures (2.0, 2.1) and AES-CMAC ones under the derived
// SMB 3 key (3.0, 3.02), and break notifications that match no request.
#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

namespace {

// Body StructureSize of each response, by command.
constexpr u16 smb2_rsp_struct_sizes[NUMBER_OF_SMB2_COMMANDS] = {65, 9, 4, 16, 4, 89, 60, 4, 17, 17,
                                                                 4,  49, 0, 4, 9,  9, 9, 2, 24};

bool warned_bad_len = false;

int alloc_shash(crypto_shash** tfm, const char* name) {
    if (*tfm) return 0;
    crypto_shash* t = crypto_alloc_shash(name, 0, 0);
    if (IS_ERR(t)) return static_cast<int>(PTR_ERR(t));
    *tfm = t;
    return 0;
}

cifs_ses* smb2_find_smb_ses(const u8* hdr, cifs_tcp_session* server) {
    const u64 id = get64(hdr + 40);
    spin_lock(&cifs_tcp_ses_lock);
    cifs_ses* ses;
    list_for_each_entry(ses, &server->sessions, smb_ses_link) {
        if (ses->session_id == id) {
            spin_unlock(&cifs_tcp_ses_lock);
            return ses;
        }
    }
    spin_unlock(&cifs_tcp_ses_lock);
    return nullptr;
}

// The session a frame names, or the one being set up (not yet listed).
cifs_ses* signing_session(const u8* hdr, cifs_tcp_session* server);

// Hashes the frame's bytes past the length prefix.
int hash_rqst(shash_op_desc* desc, smb_rqst* rqst) {
    for (unsigned k = 0; k < rqst->vector_count; k++) {
        const kvec& v = rqst->vectors[k];
        if (!v.iov_len) continue;
        if (!v.iov_base) return -EIO;
        const u8* p = static_cast<const u8*>(v.iov_base);
        u32 len = static_cast<u32>(v.iov_len);
        if (k == 0) {
            if (len <= 4) continue;
            p += 4;
            len -= 4;
        }
        const int rc = crypto_shash_update(desc, p, len);
        if (rc) return rc;
    }
    return 0;
}

u8* signature_field(smb_rqst* rqst) { return static_cast<u8*>(rqst->vectors[0].iov_base) + 4 + 48; }

}  // namespace

cifs_ses* current_setup_ses = nullptr;  // guards: srv_mutex of its connection

namespace {
cifs_ses* signing_session(const u8* hdr, cifs_tcp_session* server) {
    cifs_ses* ses = smb2_find_smb_ses(hdr, server);
    if (!ses && current_setup_ses && current_setup_ses->conn == server &&
        current_setup_ses->session_id == get64(hdr + 40))
        ses = current_setup_ses;
    return ses;
}
}  // namespace

// The signature of a frame with the key the dialect signs with: HMAC-
// SHA256 of the session key (2.x, cmac false) or AES-CMAC of the derived
// key (3.x), through the transform in *tfm (made at its first use).
int calc_signature_with(smb_rqst* rqst, cifs_tcp_session* server, crypto_shash** tfm, bool cmac) {
    const u8* hdr = static_cast<const u8*>(rqst->vectors[0].iov_base) + 4;
    cifs_ses* ses = signing_session(hdr, server);
    if (!ses) return 0;
    int rc = alloc_shash(tfm, cmac ? "cmac(aes)" : "hmac(sha256)");
    if (rc) return rc;
    if (cmac) {
        rc = crypto_shash_setkey(*tfm, ses->smb3_signing_key, 16);
    } else {
        if (ses->auth_response.len < 16) return -EIO;
        rc = crypto_shash_setkey(*tfm, ses->auth_response.response, 16);
    }
    if (rc) return rc;
    u8* sig = signature_field(rqst);
    memset(sig, 0, 16);
    SHASH_DESC_ON_STACK(desc, *tfm);
    desc->flags = 0;
    u8 mac[32];
    rc = crypto_shash_init(desc);
    if (!rc) rc = hash_rqst(desc, rqst);
    if (!rc) rc = crypto_shash_final(desc, mac);
    if (!rc) memcpy(sig, mac, 16);
    return rc;
}

int smb2_calc_signature(smb_rqst* rqst, cifs_tcp_session* server) {
    return calc_signature_with(rqst, server, &server->hmac_sha256_tfm, false);
}

int smb3_calc_signature(smb_rqst* rqst, cifs_tcp_session* server) {
    return calc_signature_with(rqst, server, &server->cmac_aes_tfm, true);
}

// SP800-108 counter mode, one round: HMAC-SHA256(session key, 1 || label
// || 0 || context || 128).
int generate_smb3signingkey(cifs_ses* ses) {
    cifs_tcp_session* server = ses->conn;
    memset(ses->smb3_signing_key, 0, 16);
    int rc = alloc_shash(&server->hmac_sha256_tfm, "hmac(sha256)");
    if (!rc) rc = alloc_shash(&server->cmac_aes_tfm, "cmac(aes)");
    if (rc) return rc;
    if (ses->auth_response.len < 16) return -EIO;
    rc = crypto_shash_setkey(server->hmac_sha256_tfm, ses->auth_response.response, 16);
    if (rc) return rc;
    static const u8 counter[4] = {0, 0, 0, 1};
    static const u8 label[] = "SMB2AESCMAC";
    static const u8 zero = 0;
    static const u8 context[] = "SmbSign";
    static const u8 length[4] = {0, 0, 0, 128};
    SHASH_DESC_ON_STACK(desc, server->hmac_sha256_tfm);
    desc->flags = 0;
    u8 mac[32];
    rc = crypto_shash_init(desc);
    if (!rc) rc = crypto_shash_update(desc, counter, 4);
    if (!rc) rc = crypto_shash_update(desc, label, sizeof(label));
    if (!rc) rc = crypto_shash_update(desc, &zero, 1);
    if (!rc) rc = crypto_shash_update(desc, context, sizeof(context));
    if (!rc) rc = crypto_shash_update(desc, length, 4);
    if (!rc) rc = crypto_shash_final(desc, mac);
    if (!rc) memcpy(ses->smb3_signing_key, mac, 16);
    return rc;
}

// Signs a request whose header carries the SIGNED flag; before the first
// session is established the field gets the placeholder instead.
int smb2_sign_rqst(smb_rqst* rqst, cifs_tcp_session* server, u32*) {
    u8* hdr = static_cast<u8*>(rqst->vectors[0].iov_base) + 4;
    if (!(get32(hdr + 16) & SMB2_FLAGS_SIGNED) || !server->signing) return 0;
    if (!server->session_established) {
        memcpy(hdr + 48, "BSRSPYL", 8);
        return 0;
    }
    return server->dialect_ops->calc_signature(rqst, server);
}

int smb2_verify_signature(smb_rqst* rqst, cifs_tcp_session* server, u32) {
    u8* hdr = static_cast<u8*>(rqst->vectors[0].iov_base) + 4;
    const u16 cmd = get16(hdr + 12);
    if (cmd == SMB2_NEGOTIATE || cmd == SMB2_SESSION_SETUP || cmd == SMB2_OPLOCK_BREAK ||
        !server->session_established)
        return 0;
    u8 saved[16];
    memcpy(saved, hdr + 48, 16);
    const unsigned k = cifs_get_verify_slot(server);
    const bool cmac = server->dialect_ops->calc_signature == smb3_calc_signature;
    const int rc = calc_signature_with(rqst, server, &server->verify_tfm[k], cmac);
    cifs_put_verify_slot(server, k);
    if (rc) return rc;
    if (memcmp(saved, hdr + 48, 16)) {
        memcpy(hdr + 48, saved, 16);
        return -EACCES;
    }
    return 0;
}

void cifs_crypto_shash_release(cifs_tcp_session* server) {
    if (server->hmac_sha256_tfm) crypto_free_shash(server->hmac_sha256_tfm);
    if (server->cmac_aes_tfm) crypto_free_shash(server->cmac_aes_tfm);
    if (server->hmacmd5_tfm) crypto_free_shash(server->hmacmd5_tfm);
    if (server->md5_tfm) crypto_free_shash(server->md5_tfm);
    server->hmac_sha256_tfm = server->cmac_aes_tfm = server->hmacmd5_tfm = server->md5_tfm = nullptr;
    for (crypto_shash*& t : server->verify_tfm) {
        if (t) crypto_free_shash(t);
        t = nullptr;
    }
}

// The data area a response describes; null when it has none or its offset
// and length are absurd.
const u8* smb2_get_data_area_len(u32* off, u32* len, const u8* hdr) {
    *off = *len = 0;
    const u32 status = get32(hdr + 8);
    if (status && status != STATUS_MORE_PROCESSING_REQUIRED && get16(hdr + 64) == 9) return nullptr;
    switch (get16(hdr + 12)) {
    case SMB2_NEGOTIATE: *off = get16(hdr + 120); *len = get16(hdr + 122); break;
    case SMB2_SESSION_SETUP: *off = get16(hdr + 68); *len = get16(hdr + 70); break;
    case SMB2_CREATE: *off = get32(hdr + 144); *len = get32(hdr + 148); break;
    case SMB2_READ: *off = hdr[66]; *len = get32(hdr + 68); break;
    case SMB2_IOCTL: *off = get32(hdr + 96); *len = get32(hdr + 100); break;
    case SMB2_QUERY_DIRECTORY:
    case SMB2_QUERY_INFO: *off = get16(hdr + 66); *len = get32(hdr + 68); break;
    default: break;
    }
    if (*off > 4096) {
        *off = *len = 0;
    } else if (*len > 131072) {
        *len = 0;
    }
    return (*off && *len) ? hdr + *off : nullptr;
}

u32 smb2_calc_size(const u8* buf) {
    const u8* hdr = buf + 4;
    u32 len = 4 + get16(hdr + 4) + get16(hdr + 64);
    u32 off, dlen;
    if (smb2_get_data_area_len(&off, &dlen, hdr) && dlen) {
        if (off + 4 + 1 >= len) len = 4 + off + dlen;
    }
    return len;
}

// 0 when the frame is acceptable, 1 when it is malformed.
int smb2_check_message(u8* buf, u32 length) {
    u8* hdr = buf + 4;
    if (length < 70) {
        if (length >= 68 && get32(hdr + 8)) {
            // An error without its body: the body size the parsers read
            // is 0, not what the buffer held before.
            put16(hdr + 64, 0);
            return 0;
        }
        return 1;
    }
    const u32 rfclen = get_rfc1002_length(buf);
    if (rfclen > CIFSMaxBufSize + MAX_SMB2_HDR - 4 + SMB2_MAX_IO) return 1;
    if (get32(hdr) != 0x424D53FE) return 1;
    const u16 cmd = get16(hdr + 12);
    if (!(get32(hdr + 16) & SMB2_FLAGS_SERVER_TO_REDIR) && cmd != SMB2_OPLOCK_BREAK) return 1;
    if (get16(hdr + 4) != 64 || cmd >= NUMBER_OF_SMB2_COMMANDS) return 1;
    const u32 status = get32(hdr + 8);
    const u16 size = get16(hdr + 64);
    if (size != smb2_rsp_struct_sizes[cmd]) {
        if (cmd == SMB2_OPLOCK_BREAK) {
            if (status == 0 && size != 36 && size != 44) return 1;
        } else if (!(status && size == 9)) {
            return 1;
        }
    }
    if (length != rfclen + 4) return 1;
    const u32 clen = smb2_calc_size(buf);
    if (clen == length) return 0;
    if (cmd == SMB2_CREATE && status == STATUS_STOPPED_ON_SYMLINK) return 0;
    if (cmd == SMB2_OPLOCK_BREAK && rfclen == clen + 20) return 0;
    if (clen == length + 1) return 0;
    if (clen < length) {
        if (!warned_bad_len) {
            warned_bad_len = true;
            pr_warn("SMB2 server sent bad RFC1001 len %d not %d\n", rfclen, clen - 4);
        }
        return 0;
    }
    return 1;
}

namespace {

void send_lease_ack(work_item* work) {
    cifs_lease_ack* a = container_of(work, cifs_lease_ack, work);
    const unsigned xid = _get_xid();
    ignore_result(SMB2_lease_break(xid, a->tcon, a->lease_key, a->state));
    _free_xid(xid);
    atomic_dec(&a->tcon->owner_ses->conn->lease_acks_queued);
    cifs_put_tcon(a->tcon);
    kfree(a);
}

}  // namespace

// A break the server sends unasked: an oplock break names a handle, a
// lease break the lease key of an inode (or of an open still in flight).
// An oplock break is this connection's when it has a tree connection
// (the handle may be closed already); a lease break only when something
// holds its key.
bool smb2_is_valid_oplock_break(const u8* buf, cifs_tcp_session* server) {
    const u8* hdr = buf + 4;
    if (get16(hdr + 12) != SMB2_OPLOCK_BREAK) return false;
    const u16 size = get16(hdr + 64);
    if (size != 24 && size != 44) return false;
    cifs_break b = {};
    if (size == 24) {
        b.level = hdr[66] == SMB2_OPLOCK_LEVEL_II ? CIFS_CACHE_READ : 0;
        b.fid.persistent_fid = get64(hdr + 72);
        b.fid.volatile_fid = get64(hdr + 80);
        return cifs_dispatch_break(server, b, nullptr, nullptr) != break_match::no_tree;
    }
    b.lease = true;
    memcpy(b.lease_key, hdr + 72, 16);
    b.level = static_cast<u8>(get32(hdr + 92) & 7);
    b.ack = get32(hdr + 68) & 1;  // SMB2_NOTIFY_BREAK_LEASE_FLAG_ACK_REQUIRED
    // Made before the search, which may not sleep.
    cifs_lease_ack* ack = nullptr;
    if (b.ack) {
        ack = static_cast<cifs_lease_ack*>(kzalloc(sizeof(*ack), GFP_KERNEL));
        if (!ack) return false;
        INIT_WORK(&ack->work, send_lease_ack);
    }
    const break_match m = cifs_dispatch_break(server, b, nullptr, &ack);
    kfree(ack);
    return m == break_match::taken;
}

}  // namespace cifs
