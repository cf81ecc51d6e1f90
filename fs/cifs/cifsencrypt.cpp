// Authentication: the NT password hash, the DES primitives of the NTLM
// response, the NTLMv2 response with its blob and session key, the key
// exchange, and the three NTLMSSP messages.
#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/random.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "cifsglob.h"

namespace cifs {

namespace {

constexpr u32 NTLMSSP_NEGOTIATE_UNICODE = 0x00000001, NTLMSSP_REQUEST_TARGET = 0x00000004,
              NTLMSSP_NEGOTIATE_SIGN = 0x00000010, NTLMSSP_NEGOTIATE_NTLM = 0x00000200,
              NTLMSSP_NEGOTIATE_EXTENDED_SEC = 0x00080000, NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000,
              NTLMSSP_NEGOTIATE_128 = 0x20000000, NTLMSSP_NEGOTIATE_KEY_XCH = 0x40000000,
              NTLMSSP_NEGOTIATE_56 = 0x80000000;
constexpr u32 NTLMSSP_AV_NB_DOMAIN_NAME = 2;
constexpr u64 NTFS_TIME_OFFSET = 116444736000000000ULL;
const char NTLMSSP_SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Hashes the n parts in order as if they were one buffer and writes the digest to out, 16 bytes
// for the MD4 and MD5 used here. A null key means a plain hash. After the first error the
// remaining steps are skipped, but the transform is still freed.
int digest(const char* alg, const u8* key, unsigned keylen, const u8* const* parts, const u32* lens, int n, u8* out) {
    crypto_shash* tfm = crypto_alloc_shash(alg, 0, 0);
    if (IS_ERR(tfm)) return static_cast<int>(PTR_ERR(tfm));
    int rc = key ? crypto_shash_setkey(tfm, key, keylen) : 0;
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->flags = 0;
    if (!rc) rc = crypto_shash_init(desc);
    for (int k = 0; !rc && k < n; k++) rc = crypto_shash_update(desc, parts[k], lens[k]);
    if (!rc) rc = crypto_shash_final(desc, out);
    crypto_free_shash(tfm);
    return rc;
}

// The key is 16 bytes, the size of both keys used with it, the NT hash and the NTLMv2 hash. A null
// b hashes a alone.
int hmac_md5(const u8* key, const u8* a, u32 alen, const u8* b, u32 blen, u8* out) {
    const u8* parts[2] = {a, b};
    const u32 lens[2] = {alen, blen};
    return digest("hmac(md5)", key, 16, parts, lens, b ? 2 : 1, out);
}

// A UTF-16LE copy of a local string into a new buffer; its byte length out.
u8* to_utf16(const char* s, u32* bytes, bool upper, const nls_charset* cp) {
    // A null s gives a real buffer with length 0, so a null return means that memory ran out and
    // nothing else. The extra unit is for the terminator, which *bytes leaves out.
    const int len = s ? static_cast<int>(strlen(s)) : 0;
    auto* w = static_cast<u16*>(kmalloc((len + 1) * 2, GFP_KERNEL));
    if (!w) return nullptr;
    const int units = s ? cifs_strtoUTF16(w, s, len, cp) : 0;
    if (upper)
        for (int k = 0; k < units; k++) w[k] = cifs_uni_toupper(w[k]);
    *bytes = static_cast<u32>(units) * 2;
    return reinterpret_cast<u8*>(w);
}

// The session's domain from the target information, when it has none.
void find_domain_name(cifs_ses* ses, const nls_charset* cp) {
    // ses->domain has to be null on entry, as the pointer is overwritten. The list is a run of
    // pairs, each a 16-bit type, a 16-bit length and the value, closed by type 0. A value that
    // would run past end stops the search and leaves the domain unset.
    const u8* p = ses->auth_response.response;
    if (!p) return;
    const u8* end = p + ses->auth_response.len;
    while (end - p >= 4) {
        const u16 type = get16(p), len = get16(p + 2);
        if (type == 0 || p + 4 + len > end) return;
        if (type == NTLMSSP_AV_NB_DOMAIN_NAME) {
            if (len >= 1 && len <= 255) {
                // len counts UTF-16 bytes: a name of ten ASCII letters has len 20 and uses 11 of
                // the 21 bytes. A name that needs more in the local set is cut by cifs_from_utf16.
                char* d = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
                if (!d) return;
                cifs_from_utf16(d, reinterpret_cast<const u16*>(p + 4), len + 1, len, cp, 0);
                ses->domain = d;
            }
            return;
        }
        p += 4 + len;
    }
}

// A random session key, sent to the server under RC4 of the NTLMv2 one.
int calc_seckey(cifs_ses* ses) {
    // The first 16 bytes of auth_response must hold the NTLMv2 session key. If the cipher cannot
    // be set up, that key stays in place and the error is returned.
    u8 sec_key[16];
    get_random_bytes(sec_key, 16);
    crypto_cipher* rc4 = crypto_alloc_cipher("arc4", 0, 0);
    if (IS_ERR(rc4)) return static_cast<int>(PTR_ERR(rc4));
    int rc = crypto_cipher_setkey(rc4, ses->auth_response.response, 16);
    if (!rc) {
        // One byte at a time and in order, because RC4 carries its state from each byte to the
        // next.
        for (int k = 0; k < 16; k++) crypto_cipher_encrypt_one(rc4, ses->ntlmssp->ciphertext + k, sec_key + k);
        // From here the random key is the session key. The length drops to 16, so the NTLMv2
        // response behind the key has to be copied out before this function is called.
        memcpy(ses->auth_response.response, sec_key, 16);
        ses->auth_response.len = 16;
    }
    crypto_free_cipher(rc4);
    memzero_explicit(sec_key, 16);
    return rc;
}

// Serves both the NEGOTIATE and the AUTHENTICATE message. Key exchange is requested only with
// signing on, and then when the connection has no established session yet or when sessions have
// keys of their own.
u32 negotiate_flags(cifs_ses* ses) {
    u32 flags = NTLMSSP_NEGOTIATE_56 | NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_EXTENDED_SEC |
                NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_UNICODE;
    if (ses->conn->signing) {
        flags |= NTLMSSP_NEGOTIATE_SIGN;
        if (!ses->conn->session_established || ses->ntlmssp->sesskey_per_smbsess) flags |= NTLMSSP_NEGOTIATE_KEY_XCH;
    }
    return flags;
}

// Eight bytes describing a variable part of the message: its length, the space allotted to it
// (here the same) and its offset from the start of the message.
void put_field(u8* field, u16 len, u32 offset) {
    put16(field, len);
    put16(field + 2, len);
    put32(field + 4, offset);
}

// Without extended security the server sent no target information: the
// blob names the session's domain alone (the workgroup when none was
// given), in one NetBIOS-domain pair and the end pair.
u8* build_target_info(cifs_ses* ses, const nls_charset* cp, u32* len) {
    // The default is kept in ses->domain, so the NTLMv2 hash is computed over the same name that
    // the blob carries.
    if (!ses->domain && !(ses->domain = kstrdup("WORKGROUP", GFP_KERNEL))) return nullptr;
    const int n = static_cast<int>(strlen(ses->domain));
    // For WORKGROUP, n is 9 and 28 bytes are allocated: 4 for the pair header, 18 for the name and
    // 4 for the end pair give the 26 reported in *len. The terminator of cifs_strtoUTF16 lands
    // where the end pair is then written.
    auto* ti = static_cast<u8*>(kzalloc(8 + 2 * (n + 1), GFP_KERNEL));
    if (!ti) return nullptr;
    const int units = cifs_strtoUTF16(reinterpret_cast<u16*>(ti + 4), ses->domain, n, cp);
    put16(ti, NTLMSSP_AV_NB_DOMAIN_NAME);
    put16(ti + 2, static_cast<u16>(2 * units));
    memset(ti + 4 + 2 * units, 0, 4);
    *len = 8 + 2 * units;
    return ti;
}

}  // namespace

// *len bounds the wipe, so it must match the buffer. Clearing both values makes a second call do
// nothing.
void cifs_free_key(u8** key, u32* len) {
    if (*key) memzero_explicit(*key, *len);
    kfree(*key);
    *key = nullptr;
    *len = 0;
}

int mdfour(u8* md4_hash, const u8* data, u32 len) {
    const u8* parts[1] = {data};
    const u32 lens[1] = {len};
    return digest("md4", nullptr, 0, parts, lens, 1, md4_hash);
}

int E_md4hash(const char* passwd, u8* p16, const nls_charset* cp) {
    // At most 128 characters count, as every client and server cuts them.
    u16 wpwd[129];
    // A null password hashes zero bytes, as an empty one does. The 129th unit of wpwd is for the
    // terminator.
    const int units = passwd ? cifs_strtoUTF16(wpwd, passwd, 128, cp) : 0;
    const int rc = mdfour(p16, reinterpret_cast<const u8*>(wpwd), 2 * units);
    memzero_explicit(wpwd, sizeof(wpwd));
    return rc;
}

// Encrypts one 8-byte block with DES under a 7-byte key. out is written on success only.
int smbhash(u8* out, const u8* in, const u8* key7) {
    // Seven key bits in the high bits of each of eight bytes; the low
    // (parity) bit stays clear.
    u8 key[8];
    // Seven 0xFF bytes give groups of 0x7F, which the final shift turns into 0xFE. If the first
    // byte is 0x01 and the rest are zero, that bit moves to the top of the second group: 1 << 6 is
    // 0x40, then 0x80 after the shift.
    key[0] = key7[0] >> 1;
    for (int k = 1; k < 7; k++)
        key[k] = static_cast<u8>(((key7[k - 1] & ((1 << k) - 1)) << (7 - k)) | (key7[k] >> (k + 1)));
    key[7] = key7[6] & 0x7F;
    for (u8& b : key) b = static_cast<u8>(b << 1);
    crypto_blkcipher* des = crypto_alloc_blkcipher("ecb(des)", 0, 0);
    if (IS_ERR(des)) {
        memzero_explicit(key, sizeof(key));
        return static_cast<int>(PTR_ERR(des));
    }
    int rc = crypto_blkcipher_setkey(des, key, 8);
    memzero_explicit(key, sizeof(key));
    if (!rc) {
        alignas(4) u8 block[8];
        memcpy(block, in, 8);
        scatterlist sg;
        sg_init_one(&sg, block, 8);
        blkcipher_call desc = {des, nullptr, 0};
        rc = crypto_blkcipher_encrypt_iv(&desc, &sg, &sg, 8);
        if (!rc) memcpy(out, block, 8);
        memzero_explicit(block, sizeof(block));
    }
    crypto_free_blkcipher(des);
    return rc;
}

// Takes the 21 bytes as three 7-byte keys and encrypts the same 8-byte challenge under each of
// them, which gives 24 bytes.
int E_P24(const u8* p21, const u8* c8, u8* p24) {
    int rc = smbhash(p24, c8, p21);
    if (!rc) rc = smbhash(p24 + 8, c8, p21 + 7);
    if (!rc) rc = smbhash(p24 + 16, c8, p21 + 14);
    return rc;
}

int SMBNTencrypt(const char* passwd, const u8* c8, u8* p24, const nls_charset* cp) {
    // The zero fill is part of the result: the hash covers 16 of the 21 bytes, so the third DES
    // key is the last two hash bytes followed by five zero bytes.
    u8 p21[21] = {};
    int rc = E_md4hash(passwd, p21, cp);
    if (!rc) rc = E_P24(p21, c8, p24);
    memzero_explicit(p21, sizeof(p21));
    return rc;
}

namespace {

// A new authentication key becomes the session's when it was computed
// (rc 0); either way the key that loses is wiped and freed.
int install_auth_response(cifs_ses* ses, u8* key, u32 len, int rc) {
    // Ownership of key passes to this function, so callers must not touch it afterwards.
    if (rc) {
        cifs_free_key(&key, &len);
        return rc;
    }
    cifs_free_key(&ses->auth_response.response, &ses->auth_response.len);
    ses->auth_response = {key, len};
    return 0;
}

}  // namespace

int setup_ntlm_response(cifs_ses* ses, const nls_charset* cp) {
    if (!ses) return -EINVAL;
    // The 16-byte session key, MD4 of the NT hash, comes first and the 24-byte response follows at
    // offset 16. setup_ntlmv2_rsp uses the same order.
    constexpr u32 len = 16 + 24;
    auto* key = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!key) return -ENOMEM;
    u8 nthash[16];
    int rc = SMBNTencrypt(ses->password, ses->conn->crypt_key, key + 16, cp);
    if (!rc) rc = E_md4hash(ses->password, nthash, cp);
    if (!rc) rc = mdfour(key, nthash, 16);
    memzero_explicit(nthash, sizeof(nthash));
    return install_auth_response(ses, key, len, rc);
}

// Leaves in auth_response a 16-byte session key followed by the NTLMv2 response, and may fill in
// ses->domain on the way. With extended security, decode_ntlmssp_challenge has to run first: it
// supplies the target information, which is used up here, and the server challenge.
int setup_ntlmv2_rsp(cifs_ses* ses, const nls_charset* cp) {
    // Extended security: the server's target information, which the
    // CHALLENGE left in the authentication key; otherwise built here.
    const bool extended = ses->conn->auth_flavor == auth_extended;
    u8* built = nullptr;
    u32 tilen = 0;
    if (extended) {
        if (!ses->domain) find_domain_name(ses, cp);
        tilen = ses->auth_response.len;
    } else if (!(built = build_target_info(ses, cp, &tilen))) {
        return -ENOMEM;
    }
    const u8* ti = extended ? ses->auth_response.response : built;
    // Offsets in buf are 0 for the session key, 16 for the proof, 32 for the blob and 60 for the
    // target information; 44 is the proof plus the blob's 28 fixed bytes. The buffer must be
    // zeroed, because some of those bytes are not written below.
    const u32 baselen = 16 + 44;
    auto* buf = static_cast<u8*>(kzalloc(baselen + tilen, GFP_KERNEL));
    if (!buf) {
        kfree(built);
        ses->auth_response.len = 0;
        return -ENOMEM;
    }
    u8* blob = buf + 16 + 16;
    put32(blob, 0x00000101);
    const timespec now = current_kernel_time();
    // Ticks of 100 nanoseconds, counted from 1601 instead of 1970. A time of 1 s and 500 ns is
    // 10000000 + 5 ticks plus the offset.
    const u64 nt = static_cast<u64>(static_cast<s64>(now.tv_sec)) * 10000000ULL + now.tv_nsec / 100 + NTFS_TIME_OFFSET;
    put64(blob + 8, nt);
    get_random_bytes(blob + 16, 8);
    // With extended security ti points into the old auth_response, which install_auth_response
    // frees, so the copy has to be made before that.
    if (tilen) memcpy(buf + baselen, ti, tilen);
    kfree(built);
    int rc;
    u8 nthash[16], v2hash[16];
    rc = E_md4hash(ses->password, nthash, cp);
    if (!rc) {
        u32 ulen = 0, dlen = 0;
        // The hash runs over the user name and then the domain, keyed with the NT hash. Only the
        // user name is upper-cased. Without a domain the server name takes its place.
        u8* user = to_utf16(ses->username, &ulen, true, cp);
        u8* dom = to_utf16(ses->domain ? ses->domain : ses->server_name, &dlen, false, cp);
        rc = (user && dom) ? hmac_md5(nthash, user, ulen, dom, dlen, v2hash) : -ENOMEM;
        kfree(user);
        kfree(dom);
    }
    if (!rc) {
        // NT proof over the server challenge and the blob, then the key.
        memcpy(buf + 24, extended ? ses->ntlmssp->cryptkey : ses->conn->crypt_key, 8);
        // The challenge sits in the last 8 bytes of the proof's slot, directly before the blob, so
        // one range covers both: 8 + 28 + tilen, which is baselen + tilen - 24. The proof then
        // overwrites the challenge, and an HMAC of the proof under the same hash becomes the
        // session key.
        u8 proof[16];
        rc = hmac_md5(v2hash, buf + 24, baselen + tilen - 24, nullptr, 0, proof);
        if (!rc) {
            memcpy(buf + 16, proof, 16);
            rc = hmac_md5(v2hash, proof, 16, nullptr, 0, buf);
        }
    }
    memzero_explicit(nthash, sizeof(nthash));
    memzero_explicit(v2hash, sizeof(v2hash));
    return install_auth_response(ses, buf, baselen + tilen, rc);
}

void build_ntlmssp_negotiate_blob(u8* buf, cifs_ses* ses) {
    // buf must hold 32 bytes. The 16 behind the flags stay zero, so no domain or workstation name
    // is announced.
    memset(buf, 0, 32);
    memcpy(buf, NTLMSSP_SIGNATURE, 8);
    put32(buf + 8, 1);
    put32(buf + 12, negotiate_flags(ses));
}

int decode_ntlmssp_challenge(const u8* blob, u32 len, cifs_ses* ses) {
    // 48 bytes reach the end of the last fixed field read below, the 32-bit offset at 44.
    if (len < 48 || memcmp(blob, NTLMSSP_SIGNATURE, 8) || get32(blob + 8) != 2) return -EINVAL;
    ses->ntlmssp->server_flags = get32(blob + 20);
    memcpy(ses->ntlmssp->cryptkey, blob + 24, 8);
    const u32 tioffset = get32(blob + 44);
    const u32 tilen = get16(blob + 40);
    // tioffset is bounded before it goes into the sum. With len 200 and offset 150, a tilen of 50
    // is accepted and 51 is refused.
    if (tioffset > len || tioffset + tilen > len) return -EINVAL;
    // Until setup_ntlmv2_rsp replaces it, auth_response holds the target information and not a
    // key. A challenge without any leaves it null with length 0.
    kfree(ses->auth_response.response);
    ses->auth_response.response = nullptr;
    ses->auth_response.len = 0;
    if (tilen) {
        ses->auth_response.response = static_cast<u8*>(kmemdup(blob + tioffset, tilen, GFP_KERNEL));
        if (!ses->auth_response.response) return -ENOMEM;
        ses->auth_response.len = tilen;
    }
    return 0;
}

// Writes the AUTHENTICATE message into buf (1024 bytes, zeroed).
int build_ntlmssp_auth_blob(u8* buf, u16* out_len, cifs_ses* ses, const nls_charset* cp) {
    // The fixed part takes 64 bytes, with descriptors at 12 (LM response, left empty), 20 (NT
    // response), 28 (domain), 36 (user), 44 (workstation) and 52 (session key), and the flags at
    // 60. The data follows from offset 64, tracked in at.
    memcpy(buf, NTLMSSP_SIGNATURE, 8);
    put32(buf + 8, 3);
    put32(buf + 60, negotiate_flags(ses) | NTLMSSP_NEGOTIATE_TARGET_INFO);
    put_field(buf + 12, 0, 64);
    put32(buf + 24, 64);
    u32 at = 64;
    *out_len = 64;
    // This has to come before the sizes are added up, as it produces the response and may set
    // ses->domain. If it fails, *out_len stays at 64.
    const int rc = setup_ntlmv2_rsp(ses, cp);
    if (rc) return rc;
    const u32 ntlen = ses->auth_response.len - 16;
    // Room for the response, both names (at most 256 units each, or two
    // bytes when absent), the workstation and the session key.
    u32 need = ntlen + 2 + 16;
    const char* names[2] = {ses->domain, ses->username};
    // An upper bound, since a local byte yields at most one unit. With a 144-byte response, domain
    // CORP and user alice, need is 144 + 18 + 8 + 10 = 180, and the message ends by offset 244.
    for (const char* s : names) need += s ? 2 * static_cast<u32>(strnlen(s, 256)) : 2;
    if (at + need > 1024) return -EINVAL;
    // Skips the session key in the first 16 bytes, which must not be sent in clear. The copy comes
    // before calc_seckey, which cuts auth_response down to the key.
    memcpy(buf + at, ses->auth_response.response + 16, ntlen);
    put_field(buf + 20, static_cast<u16>(ntlen), at);
    at += ntlen;
    for (int k = 0; k < 2; k++) {
        const char* s = k == 0 ? ses->domain : ses->username;
        u8* field = buf + (k == 0 ? 28 : 36);
        if (!s) {
            put_field(field, 0, at);
            at += 2;
            continue;
        }
        // The terminator written behind the name is not counted. The next item overwrites it, or
        // it falls into the two zero bytes kept for the empty workstation name.
        const int units = cifs_strtoUTF16(reinterpret_cast<u16*>(buf + at), s, 256, cp);
        put_field(field, static_cast<u16>(units * 2), at);
        at += units * 2;
    }
    put_field(buf + 44, 0, at);
    at += 2;
    const u32 sflags = ses->ntlmssp->server_flags;
    // Either of the two server flags is enough, but our own flags must also ask for a key
    // exchange. Once calc_seckey succeeds, auth_response holds the random key and the message
    // carries its encrypted form.
    if ((sflags & (NTLMSSP_NEGOTIATE_KEY_XCH | NTLMSSP_NEGOTIATE_EXTENDED_SEC)) && (negotiate_flags(ses) & NTLMSSP_NEGOTIATE_KEY_XCH) &&
        calc_seckey(ses) == 0) {
        memcpy(buf + at, ses->ntlmssp->ciphertext, 16);
        put_field(buf + 52, 16, at);
        at += 16;
    } else {
        put_field(buf + 52, 0, at);
        // Without a key exchange the NTLMv2 session key signs.
    }
    *out_len = static_cast<u16>(at);
    return 0;
}

}  // namespace cifs
