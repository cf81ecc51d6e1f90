// Kerberos for the SMB client: reading which mechanisms a server offers in
// its SPNEGO negotiation token, and the "cifs.spnego" key through which a
// user-space helper hands over a session key and the security blob to send.
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/key.h>
#include <ulvek/kernel.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

namespace {

// ---- BER, as far as a negTokenInit needs it ----

enum : int { ASN1_ERR_NONE = 0, ASN1_ERR_DEC_EMPTY = 2, ASN1_ERR_DEC_EOC_MISMATCH = 3,
             ASN1_ERR_DEC_LENGTH_MISMATCH = 4, ASN1_ERR_DEC_BADVALUE = 5 };
enum : unsigned { ASN1_UNI = 0, ASN1_APL = 1, ASN1_CTX = 2, ASN1_PRV = 3 };
enum : unsigned { ASN1_PRI = 0, ASN1_CON = 1 };
constexpr unsigned ASN1_EOC = 0, ASN1_OJI = 6, ASN1_SEQ = 16;

// Read cursor over one token. pointer moves from begin towards end, which lies one past the last
// octet. Not all failures set error: a length that runs past the end makes length_decode return
// false and leaves error as it was, so callers go by the return value first.
struct asn1_ctx {
    int error;
    const u8* begin;
    const u8* pointer;
    const u8* end;
};

bool octet_decode(asn1_ctx* c, u8* ch) {
    if (c->pointer >= c->end) {
        c->error = ASN1_ERR_DEC_EMPTY;
        return false;
    }
    *ch = *c->pointer++;
    return true;
}

// High-form tag number, seven bits an octet, most significant first, with the top bit set on all
// but the last. The octets 0x81 0x01 give (1 << 7) | 1 = 129.
bool tag_decode(asn1_ctx* c, unsigned* tag) {
    *tag = 0;
    u8 ch;
    do {
        if (!octet_decode(c, &ch)) return false;
        *tag = (*tag << 7) | (ch & 0x7f);
    } while (ch & 0x80);
    return true;
}

// Three forms: 0x80 alone leaves the length open, a first octet below 0x80 is the length itself,
// and otherwise its low seven bits count the length octets that follow, high octet first. So 0x82
// 0x01 0x0A gives 266. On success the length fits in what is left, which lets asn1_header_decode
// add it to pointer.
bool length_decode(asn1_ctx* c, bool* definite, unsigned* len) {
    u8 ch;
    if (!octet_decode(c, &ch)) return false;
    *definite = ch != 0x80;
    if (ch == 0x80) {
        *len = 0;
    } else if (ch < 0x80) {
        *len = ch;
    } else {
        unsigned n = ch & 0x7f;
        *len = 0;
        while (n--) {
            if (!octet_decode(c, &ch)) return false;
            *len = (*len << 8) | ch;
        }
    }
    // A length beyond what is left cannot be honest.
    return *len <= static_cast<unsigned>(c->end - c->pointer);
}

// The end of the element is null for an indefinite length.
bool asn1_header_decode(asn1_ctx* c, const u8** eoc, unsigned* cls, unsigned* con, unsigned* tag) {
    u8 ch;
    // The identifier octet packs class, form and tag: 0x60 splits into class 1, constructed 1 and
    // tag 0, the opening that decode_negTokenInit expects. Tag 31 is the escape to the multi-octet
    // form. On success pointer stands on the first content octet.
    if (!octet_decode(c, &ch)) return false;
    *cls = (ch & 0xc0) >> 6;
    *con = (ch & 0x20) >> 5;
    *tag = ch & 0x1f;
    if (*tag == 0x1f && !tag_decode(c, tag)) return false;
    bool definite;
    unsigned len;
    if (!length_decode(c, &definite, &len)) return false;
    // Only constructed elements may leave their length open.
    if (!definite && *con == ASN1_PRI) return false;
    *eoc = definite ? c->pointer + len : nullptr;
    return true;
}

// An open-ended element ends at two zero octets; anything else there is
// left for the caller to read.
bool eoc_decode(asn1_ctx* c, const u8* eoc) {
    // True means the element is finished. False means either more content or no data, and the loop
    // in decode_negTokenInit tells the two apart by c->error.
    if (!eoc) {
        if (c->end - c->pointer < 2) {
            c->error = ASN1_ERR_DEC_EMPTY;
            return false;
        }
        if (c->pointer[0] || c->pointer[1]) {
            c->error = ASN1_ERR_DEC_EOC_MISMATCH;
            return false;
        }
        c->pointer += 2;
        return true;
    }
    if (c->pointer != eoc) {
        c->error = ASN1_ERR_DEC_LENGTH_MISMATCH;
        return false;
    }
    return true;
}

bool subid_decode(asn1_ctx* c, unsigned long* subid) {
    *subid = 0;
    u8 ch;
    do {
        if (!octet_decode(c, &ch)) return false;
        *subid = (*subid << 7) | (ch & 0x7f);
    } while (ch & 0x80);
    return true;
}

// On success the caller gets a kmalloc'd array to free; on failure *oid is null and nothing stays
// allocated. The contents need a known end, so an open-ended or empty element is refused.
bool asn1_oid_decode(asn1_ctx* c, const u8* eoc, unsigned long** oid, unsigned* len) {
    *oid = nullptr;
    if (!eoc || eoc <= c->pointer) return false;
    // A sub-identifier takes at least one octet and the first one yields two numbers, so octets
    // plus one are enough slots. The nine content octets of KRB5_OID fill seven of ten.
    const unsigned size = static_cast<unsigned>(eoc - c->pointer) + 1;
    auto* optr = static_cast<unsigned long*>(kmalloc_array(size, sizeof(unsigned long), GFP_ATOMIC));
    if (!optr) return false;
    unsigned long subid;
    if (!subid_decode(c, &subid)) goto fail;
    // The first value packs two numbers as 40 * first + second, with first at most 2. 0x2A is 42,
    // in the range 40 to 79, and so opens an identifier with 1, 2; 0x2B is 43 and gives 1, 3.
    if (subid < 40) {
        optr[0] = 0;
        optr[1] = subid;
    } else if (subid < 80) {
        optr[0] = 1;
        optr[1] = subid - 40;
    } else {
        optr[0] = 2;
        optr[1] = subid - 80;
    }
    *len = 2;
    while (c->pointer < eoc) {
        if (*len >= size) {
            c->error = ASN1_ERR_DEC_BADVALUE;
            goto fail;
        }
        if (!subid_decode(c, &optr[*len])) goto fail;
        ++*len;
    }
    *oid = optr;
    return true;
fail:
    kfree(optr);
    return false;
}

bool compare_oid(const unsigned long* a, unsigned alen, const unsigned long* b, unsigned blen) {
    if (alen != blen) return false;
    for (unsigned i = 0; i < alen; i++)
        if (a[i] != b[i]) return false;
    return true;
}

const unsigned long SPNEGO_OID[] = {1, 3, 6, 1, 5, 5, 2};
const unsigned long MSKRB5_OID[] = {1, 2, 840, 48018, 1, 2, 2};
const unsigned long KRB5U2U_OID[] = {1, 2, 840, 113554, 1, 2, 2, 3};
const unsigned long KRB5_OID[] = {1, 2, 840, 113554, 1, 2, 2};
const unsigned long NTLMSSP_OID[] = {1, 3, 6, 1, 4, 1, 311, 2, 2, 10};

// Reads one header and demands this class, form and tag. A mismatch has already moved pointer past
// the header, so a caller cannot try a second guess on the same element.
bool expect(asn1_ctx* c, const u8** eoc, unsigned cls, unsigned con, unsigned tag) {
    unsigned hcls, hcon, htag;
    return asn1_header_decode(c, eoc, &hcls, &hcon, &htag) && hcls == cls && hcon == con && htag == tag;
}

// ---- the key type ----

int cifs_spnego_key_instantiate(key* k, key_preparsed_payload* prep) {
    // The key owns this copy until cifs_spnego_key_destroy frees it. The layout is not looked at
    // here; cifs_spnego_key_payload checks it when the key is used.
    void* copy = kmemdup(prep->data, prep->datalen, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    k->payload.data = copy;
    k->datalen = static_cast<u16>(prep->datalen);
    return 0;
}

void cifs_spnego_key_destroy(key* k) { kfree(k->payload.data); }

}  // namespace

key_type cifs_spnego_key_type = {
    .name = "cifs.spnego",
    .instantiate = cifs_spnego_key_instantiate,
    .destroy = cifs_spnego_key_destroy,
    .describe = user_describe,
};

// Returns 1 when the mechanism list was read to its end and 0 otherwise. It walks down the nesting
// header by header: application tag, SPNEGO identifier, context 0, sequence, context 0, and the
// sequence that lists the mechanisms. Flags on the server are set as identifiers are met and are
// not cleared here; unknown identifiers are passed over.
int decode_negTokenInit(const u8* blob, int length, cifs_tcp_session* server) {
    // A zero or negative length makes end equal to blob, and the first read then fails as empty.
    asn1_ctx c = {ASN1_ERR_NONE, blob, blob, blob + (length > 0 ? length : 0)};
    const u8* end;
    unsigned long* oid = nullptr;
    unsigned oidlen = 0;
    unsigned cls, con, tag;
    if (!expect(&c, &end, ASN1_APL, ASN1_CON, ASN1_EOC)) return 0;
    if (!asn1_header_decode(&c, &end, &cls, &con, &tag) || cls != ASN1_UNI || con != ASN1_PRI || tag != ASN1_OJI)
        return 0;
    if (!asn1_oid_decode(&c, end, &oid, &oidlen)) return 0;
    const bool spnego = compare_oid(oid, oidlen, SPNEGO_OID, ARRAY_SIZE(SPNEGO_OID));
    kfree(oid);
    if (!spnego) return 0;
    if (!expect(&c, &end, ASN1_CTX, ASN1_CON, 0)) return 0;
    if (!expect(&c, &end, ASN1_UNI, ASN1_CON, ASN1_SEQ)) return 0;
    if (!expect(&c, &end, ASN1_CTX, ASN1_CON, 0)) return 0;
    // The list's end needs its own variable, because end is overwritten by the headers read inside
    // the loop.
    const u8* seq_end;
    if (!expect(&c, &seq_end, ASN1_UNI, ASN1_CON, ASN1_SEQ)) return 0;
    // An element of the list that is not an identifier is stepped into.
    while (!eoc_decode(&c, seq_end)) {
        // With a known end, a length mismatch is the normal answer until pointer reaches seq_end.
        // EMPTY comes from an open-ended list with fewer than two octets left, where no terminator
        // can follow.
        if (c.error == ASN1_ERR_DEC_EMPTY) return 0;
        if (!asn1_header_decode(&c, &end, &cls, &con, &tag)) return 0;
        if (tag != ASN1_OJI || con != ASN1_PRI) continue;
        if (!asn1_oid_decode(&c, end, &oid, &oidlen)) continue;
        if (compare_oid(oid, oidlen, MSKRB5_OID, ARRAY_SIZE(MSKRB5_OID)))
            server->sec_mskerberos = true;
        else if (compare_oid(oid, oidlen, KRB5U2U_OID, ARRAY_SIZE(KRB5U2U_OID)))
            server->sec_kerberosu2u = true;
        else if (compare_oid(oid, oidlen, KRB5_OID, ARRAY_SIZE(KRB5_OID)))
            server->sec_kerberos = true;
        else if (compare_oid(oid, oidlen, NTLMSSP_OID, ARRAY_SIZE(NTLMSSP_OID)))
            server->sec_ntlmssp = true;
        kfree(oid);
    }
    return 1;
}

// Describes the server and the user in a key description and requests the key for it. Errors come
// back as error pointers: -EINVAL when the address is neither IPv4 nor IPv6, or when the server
// offered neither plain nor Microsoft Kerberos. User-to-user Kerberos alone is not enough.
key* cifs_get_spnego_key(cifs_ses* ses) {
    cifs_tcp_session* server = ses->conn;
    const char* host = server->host_name ? server->host_name : ses->server_name;
    // 129 covers the fixed text at its longest: 14 for the version and host parts, 43 for an IPv6
    // address with its label, 11 for ";sec=mskrb5", 15 for uid, 19 for creduid, 15 for pid and 1
    // for the terminator make 118. Keep it in step with the formats below: snprintf returns the
    // length it wanted, and size - n would wrap if n passed size.
    size_t size = strlen(host) + 129;
    if (ses->username) size += 6 + strlen(ses->username);
    auto* desc = static_cast<char*>(kmalloc(size, GFP_KERNEL));
    if (!desc) return static_cast<key*>(ERR_PTR(-ENOMEM));
    int n = snprintf(desc, size, "ver=0x%x;host=%s;", 2, host);
    key* k;
    // Plain Kerberos wins when both are offered.
    const char* sec = server->sec_kerberos ? "krb5" : server->sec_mskerberos ? "mskrb5" : nullptr;
    if ((server->dest_addr.sa.sa_family != AF_INET && server->dest_addr.sa.sa_family != AF_INET6) || !sec) {
        k = static_cast<key*>(ERR_PTR(-EINVAL));
        goto out;
    }
    if (server->dest_addr.sa.sa_family == AF_INET6)
        n += snprintf(desc + n, size - n, "ip6=%pI6", &server->dest_addr.sin6.sin6_addr);
    else
        n += snprintf(desc + n, size - n, "ip4=%pI4", &server->dest_addr.sin.sin_addr);
    n += snprintf(desc + n, size - n, ";sec=%s;uid=0x%x;creduid=0x%x", sec, ses->local_uid, ses->cred_uid);
    if (ses->username) n += snprintf(desc + n, size - n, ";user=%s", ses->username);
    snprintf(desc + n, size - n, ";pid=0x%x", task_tgid_vnr(current));
    k = request_key(&cifs_spnego_key_type, desc, "");
out:
    kfree(desc);
    return k;
}

// The results point into the key's payload, so they hold only as long as the payload does. The
// layout is four 32-bit words (version, one that is not read, session key length, blob length),
// then the session key, then the blob.
int cifs_spnego_key_payload(const key* k, const u8** sess_key, u32* sess_key_len, const u8** blob, u32* blob_len) {
    const auto* p = static_cast<const u8*>(k->payload.data);
    if (!p || k->datalen < 16) return -EINVAL;
    u32 w[4];
    memcpy(w, p, sizeof(w));
    if (w[0] != 2) return -EKEYREJECTED;
    // Subtracting from the room left avoids a sum of two 32-bit lengths that could wrap. With
    // datalen 100 there are 84 bytes behind the header; a 16-byte session key leaves 68, so a blob
    // length of 69 is refused.
    if (w[2] > k->datalen - 16u || w[3] > k->datalen - 16u - w[2]) return -EINVAL;
    *sess_key = p + 16;
    *sess_key_len = w[2];
    *blob = p + 16 + w[2];
    *blob_len = w[3];
    return 0;
}

int cifs_krb5_upcall(cifs_ses* ses, u8** blob, u32* blob_len) {
    key* k = cifs_get_spnego_key(ses);
    if (IS_ERR(k)) return static_cast<int>(PTR_ERR(k));
    // Held from validation until both copies are made, since skey and b point into the payload.
    down_read(&k->sem);
    const u8 *skey, *b;
    u32 skey_len;
    int rc = key_validate(k);
    if (!rc) rc = cifs_spnego_key_payload(k, &skey, &skey_len, &b, blob_len);
    if (!rc && (*blob_len == 0 || *blob_len > 0xffff)) rc = -EINVAL;
    if (!rc) {
        kfree(ses->auth_response.response);
        ses->auth_response.response = static_cast<u8*>(kmemdup(skey, skey_len, GFP_KERNEL));
        ses->auth_response.len = skey_len;
        *blob = static_cast<u8*>(kmemdup(b, *blob_len, GFP_KERNEL));
        if (!ses->auth_response.response || !*blob) {
            kfree(*blob);
            rc = -ENOMEM;
        }
    }
    up_read(&k->sem);
    // Done on failure too. An invalidated key is no longer found by a search, so the next call
    // asks the helper again instead of reusing this answer.
    key_invalidate(k);
    key_put(k);
    return rc;
}

}  // namespace cifs
