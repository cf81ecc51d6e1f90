// The Kerberos 5 GSS mechanism for RPCSEC_GSS: per-message tokens of the
// newer (CFX) kind with the AES encryption types. MIC tokens carry a
// truncated HMAC-SHA1 over the message and the token header; wrap tokens
// carry the message encrypted with a confounder and a copy of the header,
// followed by their HMAC. The context comes from the context daemon as the
// session key with its enctype, direction, sequence number and end time.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/krb5_enc.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/sunrpc/gss_api.h>

namespace {

// Exported context as the daemon writes it (host byte order).
constexpr u32 CONTEXT_FORMAT = 1;
// Packed so that seq_send can follow three u32 fields at offset 12 without padding. The sizes add
// up to 12 + 8 + 12 = 32 bytes, and the key follows directly behind.
struct [[gnu::packed]] exported_head {
    u32 format;
    u32 initiator;
    u32 endtime;  // wall-clock seconds
    u64 seq_send;
    u32 enctype;
    u32 acceptor_subkey;
    u32 keylen;
};
static_assert(sizeof(exported_head) == 32);

// Token ids are sent high byte first: 04 04 starts a MIC token, 05 04 a wrap token.
constexpr u16 TOK_MIC = 0x0404;
constexpr u16 TOK_WRAP = 0x0504;
constexpr u8 FLAG_SENT_BY_ACCEPTOR = 0x01;
constexpr u8 FLAG_SEALED = 0x02;
constexpr u8 FLAG_ACCEPTOR_SUBKEY = 0x04;
constexpr unsigned HDR = 16;
constexpr unsigned CONF = KRB5_AES_BLOCK;
// With a 96-bit HMAC this is 16 + 12 = 28 bytes.
constexpr unsigned MIC_LEN = HDR + KRB5_HMAC_TRUNC;
// What wrapping adds to a message: header, confounder, encrypted header copy and HMAC, 16 + 16 +
// 16 + 12 = 60 bytes. It is also the length of the shortest valid wrap token, one with no
// plaintext.
constexpr unsigned WRAP_GROWTH = HDR + CONF + HDR + KRB5_HMAC_TRUNC;

// Key usages.
constexpr u32 ACCEPTOR_SEAL = 22;
constexpr u32 ACCEPTOR_SIGN = 23;
constexpr u32 INITIATOR_SEAL = 24;
constexpr u32 INITIATOR_SIGN = 25;

// After the import only seq_send changes, under seq_lock. The keys are derived once for each
// direction and purpose and are then only read.
struct krb5_ctx {
    bool initiator;
    bool acceptor_subkey;
    u32 endtime;
    u64 seq_send;
    spinlock seq_lock;
    krb5_usage_keys sign_out, sign_in, seal_out, seal_in;
};

// Also called by a failed import, when the later key sets may still be all zero from kzalloc.
void free_ctx(krb5_ctx* k) {
    krb5_usage_keys_free(&k->sign_out);
    krb5_usage_keys_free(&k->sign_in);
    krb5_usage_keys_free(&k->seal_out);
    krb5_usage_keys_free(&k->seal_in);
    kfree(k);
}

int import_sec_context(const void* bytes, size_t len, gss_sec_context* ctx, u32* endtime, gfp_t gfp) {
    exported_head h;
    if (len < sizeof(h)) return -EFAULT;
    // Copied out because the daemon's bytes need not be aligned for the struct.
    memcpy(&h, bytes, sizeof(h));
    if (h.format != CONTEXT_FORMAT) return -EINVAL;
    const unsigned keylen = krb5_enctype_keylen(h.enctype);
    // A key length of zero means an unknown enctype. Once this test has passed, keylen is a known
    // small size, so the sum in the next length check cannot overflow.
    if (!keylen || h.keylen != keylen) return -EINVAL;
    if (len < sizeof(h) + keylen) return -EFAULT;
    const u8* key = static_cast<const u8*>(bytes) + sizeof(h);
    auto* k = static_cast<krb5_ctx*>(kzalloc(sizeof(krb5_ctx), gfp));
    if (!k) return -ENOMEM;
    k->initiator = h.initiator;
    k->acceptor_subkey = h.acceptor_subkey;
    k->endtime = h.endtime;
    k->seq_send = h.seq_send;
    spin_lock_init(&k->seq_lock);
    // The usage number follows the role of the sender. An initiator signs with 25 and verifies
    // with 23, an acceptor the other way round, so what one side sends matches what the other
    // expects.
    const u32 sign_out = k->initiator ? INITIATOR_SIGN : ACCEPTOR_SIGN;
    const u32 sign_in = k->initiator ? ACCEPTOR_SIGN : INITIATOR_SIGN;
    const u32 seal_out = k->initiator ? INITIATOR_SEAL : ACCEPTOR_SEAL;
    const u32 seal_in = k->initiator ? ACCEPTOR_SEAL : INITIATOR_SEAL;
    int err = krb5_usage_keys_init(&k->sign_out, key, keylen, sign_out, false);
    if (!err) err = krb5_usage_keys_init(&k->sign_in, key, keylen, sign_in, false);
    // The signing sets are used only through integ; the sealing sets need enc as well, hence the
    // different last argument.
    if (!err) err = krb5_usage_keys_init(&k->seal_out, key, keylen, seal_out, true);
    if (!err) err = krb5_usage_keys_init(&k->seal_in, key, keylen, seal_in, true);
    if (err) {
        free_ctx(k);
        return err == -ENOMEM ? -ENOMEM : -EINVAL;
    }
    // Set only on success, so after a failure the caller's context holds no pointer to freed
    // memory.
    ctx->mech_data = k;
    if (endtime) *endtime = k->endtime;
    return 0;
}

void delete_sec_context(void* data) { free_ctx(static_cast<krb5_ctx*>(data)); }

// The end second itself still counts as valid. The comparison is made in 64 bits.
bool expired(const krb5_ctx* k) { return ktime_get_real_seconds() > static_cast<time64_t>(k->endtime); }

u8 out_flags(const krb5_ctx* k, u8 extra) {
    return static_cast<u8>((k->initiator ? 0 : FLAG_SENT_BY_ACCEPTOR) | (k->acceptor_subkey ? FLAG_ACCEPTOR_SUBKEY : 0) |
                           extra);
}

// Fills all 16 header bytes and uses up a sequence number, which stays used even if the token
// fails later.
void make_header(krb5_ctx* k, u8* h, u16 tok, u8 extra) {
    unsigned long flags;
    spin_lock_irqsave(&k->seq_lock, flags);
    // Read and increment under the lock, so two tokens made at the same time never carry the same
    // number.
    const u64 seq = k->seq_send++;
    spin_unlock_irqrestore(&k->seq_lock, flags);
    h[0] = static_cast<u8>(tok >> 8);
    h[1] = static_cast<u8>(tok);
    h[2] = out_flags(k, extra);
    // Bytes 3 to 7 are filler in a MIC token. A wrap token keeps only byte 3 as filler and has its
    // two counts in bytes 4 to 7.
    memset(h + 3, 0xff, 5);
    if (tok == TOK_WRAP) memset(h + 4, 0, 4);  // EC and RRC
    // High byte first: sequence number 0x0102 ends in h[14] = 1 and h[15] = 2.
    for (int i = 0; i < 8; i++) h[8 + i] = static_cast<u8>(seq >> (56 - 8 * i));
}

// The peer's token: the direction bit must be the other side's.
bool from_peer(const krb5_ctx* k, u8 flags) { return !(flags & FLAG_SENT_BY_ACCEPTOR) == !k->initiator; }

// The truncated HMAC over a whole message followed by the token header.
int hmac_message(crypto_shash* h, const xdr_buf* msg, const u8* header, u8 out[KRB5_HMAC_TRUNC]) {
    // A msg_len of zero is taken as not filled in, and the length is summed from the segments.
    const u32 len = msg->msg_len ? msg->msg_len : xdr_buf_len(msg);
    const u8* flat = static_cast<const u8*>(msg->head_seg.iov_base);
    u8* copy = nullptr;
    // The HMAC needs one flat range, so a message that reaches past the head is copied together
    // first; one that fits is hashed in place.
    if (len > msg->head_seg.iov_len) {
        copy = static_cast<u8*>(kmalloc(len, GFP_NOFS));
        if (!copy || read_bytes_from_xdr_buf(msg, 0, copy, len)) {
            kfree(copy);
            return -ENOMEM;
        }
        flat = copy;
    }
    const int err = krb5_hmac96(h, flat, len, header, HDR, nullptr, 0, out);
    kfree(copy);
    return err;
}

// Builds the token straight into mic->data, which must have room for MIC_LEN bytes. An expired
// context still yields a full token along with its status.
u32 get_mic(gss_sec_context* ctx, xdr_buf* msg, xdr_netobj* mic) {
    auto* k = static_cast<krb5_ctx*>(ctx->mech_data);
    u8* h = mic->data;
    make_header(k, h, TOK_MIC, 0);
    if (hmac_message(k->sign_out.integ, msg, h, h + HDR))
        return GSS_S_FAILURE;
    mic->len = MIC_LEN;
    return expired(k) ? GSS_S_CONTEXT_EXPIRED : GSS_S_COMPLETE;
}

// The token's form is checked before any hashing, and expiry last, so GSS_S_CONTEXT_EXPIRED
// implies that the signature matched.
u32 verify_mic(gss_sec_context* ctx, xdr_buf* msg, xdr_netobj* mic) {
    auto* k = static_cast<krb5_ctx*>(ctx->mech_data);
    const u8* h = mic->data;
    if (mic->len != MIC_LEN || h[0] != (TOK_MIC >> 8) || h[1] != (TOK_MIC & 0xff) || !from_peer(k, h[2]))
        return GSS_S_DEFECTIVE_TOKEN;
    for (int i = 3; i < 8; i++)
        if (h[i] != 0xff) return GSS_S_DEFECTIVE_TOKEN;
    u8 sum[KRB5_HMAC_TRUNC];
    if (hmac_message(k->sign_in.integ, msg, h, sum))
        return GSS_S_FAILURE;
    if (!krb5_hmac96_equal(sum, h + HDR)) return GSS_S_BAD_SIG;
    return expired(k) ? GSS_S_CONTEXT_EXPIRED : GSS_S_COMPLETE;
}

// Copies [offset, end) of the message out, taking page data from pages.
void read_plain(const xdr_buf* buf, u32 offset, page** pages, u8* out) {
    // A shallow copy, so that the page list can be exchanged without changing the caller's buffer.
    xdr_buf view = *buf;
    if (pages) view.page_list = pages;
    ignore_result(read_bytes_from_xdr_buf(&view, offset, out, buf->msg_len - offset));
}

void free_sensitive(u8* p, u32 len) {
    if (p) memset(p, 0, len);
    kfree(p);
}

// The end of the message lies in the tail as soon as there is page or tail data, otherwise in the
// head. That segment takes the growth.
kvec* last_segment(xdr_buf* buf) {
    return buf->page_bytes || buf->tail_seg.iov_len ? &buf->tail_seg : &buf->head_seg;
}

// Replaces the message from offset on with its wrap token. With msg_len 200 and offset 40, the
// plaintext is 160 bytes, the token 220 and the new msg_len 260.
u32 wrap(gss_sec_context* ctx, int offset, xdr_buf* buf, page** inpages) {
    auto* k = static_cast<krb5_ctx*>(ctx->mech_data);
    const u32 off = static_cast<u32>(offset);
    const u32 plain_len = buf->msg_len - off;
    if (buf->msg_len + WRAP_GROWTH > buf->capacity) return GSS_S_FAILURE;
    u8* tok = static_cast<u8*>(kmalloc(plain_len + WRAP_GROWTH, GFP_NOFS));
    if (!tok) return GSS_S_FAILURE;
    u8* body = tok + HDR;  // confounder | plain | header copy, then the HMAC
    // Made first because the finished header is copied behind the plaintext and encrypted with it.
    make_header(k, tok, TOK_WRAP, FLAG_SEALED);
    krb5_confounder(body, CONF);
    read_plain(buf, off, inpages, body + CONF);
    memcpy(body + CONF + plain_len, tok, HDR);
    const u32 enc_len = CONF + plain_len + HDR;
    u32 status = GSS_S_FAILURE;
    // The HMAC covers the plaintext form of the body, so it has to be computed before the
    // encryption in place. It is itself sent unencrypted.
    if (!krb5_hmac96(k->seal_out.integ, body, enc_len, nullptr, 0, nullptr, 0, body + enc_len)) {
        krb5_cts_encrypt(k->seal_out.enc, body, enc_len);
        kvec* seg = last_segment(buf);
        // The lengths grow before the write so that the longer token lies within the buffer's
        // bounds.
        seg->iov_len += WRAP_GROWTH;
        buf->msg_len += WRAP_GROWTH;
        if (!write_bytes_to_xdr_buf(buf, off, tok, plain_len + WRAP_GROWTH))
            status = expired(k) ? GSS_S_CONTEXT_EXPIRED : GSS_S_COMPLETE;
    }
    free_sensitive(tok, plain_len + WRAP_GROWTH);
    return status;
}

// Undoes wrap in place and shortens the buffer. The status is set ahead of each group of tests, so
// a jump to the end reports the right failure.
u32 unwrap(gss_sec_context* ctx, int offset, xdr_buf* buf) {
    auto* k = static_cast<krb5_ctx*>(ctx->mech_data);
    const u32 off = static_cast<u32>(offset);
    if (off > buf->msg_len) return GSS_S_DEFECTIVE_TOKEN;
    const u32 len = buf->msg_len - off;
    if (len < WRAP_GROWTH) return GSS_S_DEFECTIVE_TOKEN;
    // The second half is scratch space for undoing the rotation.
    u8* tok = static_cast<u8*>(kmalloc(len * 2, GFP_NOFS));
    if (!tok) return GSS_S_FAILURE;
    u32 status = GSS_S_DEFECTIVE_TOKEN;
    u8* rot = tok + len;
    u8* body = tok + HDR;
    const u32 body_len = len - HDR;
    if (read_bytes_from_xdr_buf(buf, off, tok, len)) goto out;
    if (tok[0] != (TOK_WRAP >> 8) || tok[1] != (TOK_WRAP & 0xff) || tok[3] != 0xff || !(tok[2] & FLAG_SEALED) ||
        !from_peer(k, tok[2]))
        goto out;
    {
        const u32 ec = static_cast<u32>(tok[4]) << 8 | tok[5];
        // Reduced because a count above the body length just goes round again: with 100 body
        // bytes, 128 acts as 28. Bytes 28 to 99 then come first, followed by bytes 0 to 27. The
        // length check above keeps body_len above zero.
        const u32 rrc = (static_cast<u32>(tok[6]) << 8 | tok[7]) % body_len;
        // Undo the sender's right rotation of everything after the header.
        memcpy(rot, body + rrc, body_len - rrc);
        memcpy(rot + body_len - rrc, body, rrc);
        memcpy(body, rot, body_len);
        const u32 enc_len = body_len - KRB5_HMAC_TRUNC;
        // Keeps the subtraction for plain_len below from wrapping when the sender claims more
        // filler than the token holds.
        if (enc_len < CONF + HDR + ec) goto out;
        krb5_cts_decrypt(k->seal_in.enc, body, enc_len);
        u8 sum[KRB5_HMAC_TRUNC];
        status = GSS_S_FAILURE;
        if (krb5_hmac96(k->seal_in.integ, body, enc_len, nullptr, 0, nullptr, 0, sum)) goto out;
        status = GSS_S_BAD_SIG;
        if (!krb5_hmac96_equal(sum, body + enc_len)) goto out;
        // The encrypted header copy must match, its rotation count aside.
        const u8* copy = body + enc_len - HDR;
        status = GSS_S_DEFECTIVE_TOKEN;
        // Bytes 6 and 7 hold the rotation count, which may be changed after the encryption; all
        // others must agree.
        if (memcmp(copy, tok, 6) != 0 || memcmp(copy + 8, tok + 8, 8) != 0) goto out;
        // For the 220-byte token of the example at wrap, the body is 204 bytes, enc_len 192 and
        // the plaintext again 160.
        const u32 plain_len = enc_len - CONF - HDR - ec;
        if (write_bytes_to_xdr_buf(buf, off, body + CONF, plain_len)) goto out;
        // Trimmed only after the plaintext is written to the front. In the example 60 bytes go,
        // and msg_len is back at 200.
        xdr_buf_trim(buf, len - plain_len);
        status = expired(k) ? GSS_S_CONTEXT_EXPIRED : GSS_S_COMPLETE;
    }
out:
    // Covers both halves, since the scratch half holds a copy of the token body too.
    free_sensitive(tok, len * 2);
    return status;
}

const gss_mech_ops krb5_ops = {import_sec_context, get_mic, verify_mic, wrap, unwrap, delete_sec_context};

// The flavors share one mechanism and differ in the service applied to each call. Each number
// appears again in a module alias below.
gss_pseudoflavor_desc krb5_flavors[] = {
    {390003, 0, RPC_GSS_SVC_NONE, "krb5", nullptr},
    {390004, 0, RPC_GSS_SVC_INTEGRITY, "krb5i", nullptr},
    {390005, 0, RPC_GSS_SVC_PRIVACY, "krb5p", nullptr},
};

// 1.2.840.113554.1.2.2
gss_mech krb5_mech = {{},
                      THIS_MODULE,
                      {9, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02}},
                      "krb5",
                      &krb5_ops,
                      3,
                      krb5_flavors,
                      "18,17"};

// A failed registration is returned as the module's own result, so the load fails with it.
int init_kerberos_module() { return gss_mech_register(&krb5_mech); }
void cleanup_kerberos_module() { gss_mech_unregister(&krb5_mech); }

}  // namespace

MODULE_LICENSE("GPL");
MODULE_ALIAS("rpc-auth-gss-krb5");
// The aliases let the module be found by flavor number or by mechanism OID, so they must agree
// with the tables above.
MODULE_ALIAS("rpc-auth-gss-390003");
MODULE_ALIAS("rpc-auth-gss-390004");
MODULE_ALIAS("rpc-auth-gss-390005");
MODULE_ALIAS("rpc-auth-gss-1.2.840.113554.1.2.2");
module_init(init_kerberos_module);
module_exit(cleanup_kerberos_module);
