// The password hashes and responses of the bare NTLM and NTLMv2 logons,
// against the published worked examples of the NTLM protocol (user "User",
// domain "Domain", password "Password", server challenge 0123456789abcdef);
// the choice of security type; the fields and names of the set-up
// requests that carry a blob; and the server strings of a session set-up
// answer read no further than the answer.
#include <ulvek/crypto.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/nls.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../../tests/fixture.h"
#include "../cifsglob.h"

namespace {

const u8 challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const u8 nt_hash[16] = {0xa4, 0xf4, 0x9c, 0x40, 0x65, 0x10, 0xbd, 0xca,
                        0xb6, 0x82, 0x4e, 0xe7, 0xc3, 0x0f, 0xd8, 0x52};
const u8 ntlm_response[24] = {0x67, 0xc4, 0x30, 0x11, 0xf3, 0x02, 0x98, 0xa2, 0xad, 0x35, 0xec, 0xe6,
                              0x4f, 0x16, 0x33, 0x1c, 0x44, 0xbd, 0xbe, 0xd9, 0x27, 0x84, 0x1f, 0x94};
const u8 session_base_key[16] = {0xd8, 0x72, 0x62, 0xb0, 0xcd, 0xe4, 0xb1, 0xcb,
                                 0x74, 0x99, 0xbe, 0xcc, 0xcd, 0xf1, 0x07, 0x84};
// The NTLMv2 hash of "User" (upper-cased) in "Domain" (as given).
const u8 ntlmv2_hash[16] = {0x0c, 0x86, 0x8a, 0x40, 0x3b, 0xfd, 0x7a, 0x93,
                            0xa3, 0x00, 0x1e, 0xf2, 0x2e, 0xf0, 0x2e, 0x3f};

int hmac_md5(const u8* key, const u8* data, u32 len, u8* out) {
    crypto_shash* tfm = crypto_alloc_shash("hmac(md5)", 0, 0);
    if (IS_ERR(tfm)) return static_cast<int>(PTR_ERR(tfm));
    int rc = crypto_shash_setkey(tfm, key, 16);
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->flags = 0;
    if (!rc) rc = crypto_shash_init(desc);
    if (!rc) rc = crypto_shash_update(desc, data, len);
    if (!rc) rc = crypto_shash_final(desc, out);
    crypto_free_shash(tfm);
    return rc;
}

struct session {
    cifs::cifs_tcp_session srv = {};
    cifs::cifs_ses ses = {};
    char user[8] = "User", password[16] = "Password";
    session() {
        ses.conn = &srv;
        ses.username = user;
        ses.password = password;
        srv.auth_flavor = cifs::auth_unencapsulated;
        memcpy(srv.crypt_key, challenge, 8);
    }
    ~session() {
        cifs::cifs_free_key(&ses.auth_response.response, &ses.auth_response.len);
        kfree(ses.domain);
    }
};

}  // namespace

KTEST_SUITE(cifs_ntlm_hashes) {
    const nls_charset* cp = load_nls_default();
    u8 out[24];
    KT_EXPECT_EQ(t, cifs::E_md4hash("Password", out, cp), 0);
    KT_EXPECT(t, !memcmp(out, nt_hash, 16));
    KT_EXPECT_EQ(t, cifs::SMBNTencrypt("Password", challenge, out, cp), 0);
    KT_EXPECT(t, !memcmp(out, ntlm_response, 24));
    // No password hashes the empty string; only 128 characters count.
    const u8 md4_empty[16] = {0x31, 0xd6, 0xcf, 0xe0, 0xd1, 0x6a, 0xe9, 0x31,
                              0xb7, 0x3c, 0x59, 0xd7, 0xe0, 0xc0, 0x89, 0xc0};
    KT_EXPECT_EQ(t, cifs::E_md4hash(nullptr, out, cp), 0);
    KT_EXPECT(t, !memcmp(out, md4_empty, 16));
    char longpw[200];
    memset(longpw, 'p', sizeof(longpw) - 1);
    longpw[sizeof(longpw) - 1] = 0;
    u8 full[16], cut[16];
    KT_EXPECT_EQ(t, cifs::E_md4hash(longpw, full, cp), 0);
    longpw[128] = 0;
    KT_EXPECT_EQ(t, cifs::E_md4hash(longpw, cut, cp), 0);
    KT_EXPECT(t, !memcmp(full, cut, 16));
    longpw[127] = 0;
    KT_EXPECT_EQ(t, cifs::E_md4hash(longpw, cut, cp), 0);
    KT_EXPECT(t, memcmp(full, cut, 16));
    // The NTLM key: MD4 of the NT hash, then the response.
    session s;
    KT_EXPECT_EQ(t, cifs::setup_ntlm_response(&s.ses, cp), 0);
    KT_ASSERT(t, s.ses.auth_response.len == 40);
    KT_EXPECT(t, !memcmp(s.ses.auth_response.response, session_base_key, 16));
    KT_EXPECT(t, !memcmp(s.ses.auth_response.response + 16, ntlm_response, 24));
    KT_EXPECT_EQ(t, cifs::setup_ntlm_response(nullptr, cp), -EINVAL);
}

// Whether an NTLMv2 key holds the proof and session key that the NTLMv2
// hash gives over the challenge and the blob as sent.
static bool ntlmv2_key_from(const cifs::cifs_ses& ses, const u8* v2hash) {
    const u8* k = ses.auth_response.response;
    const u32 len = ses.auth_response.len;
    u8 buf[8 + 64], mac[16];
    if (len < 32 || len - 32 > 64) return false;
    memcpy(buf, challenge, 8);
    memcpy(buf + 8, k + 32, len - 32);
    if (hmac_md5(v2hash, buf, 8 + len - 32, mac) || memcmp(k + 16, mac, 16)) return false;
    return !hmac_md5(v2hash, k + 16, 16, mac) && !memcmp(k, mac, 16);
}

KTEST_SUITE(cifs_ntlmv2_response) {
    const nls_charset* cp = load_nls_default();
    // With the domain given: the proof and the key follow from the
    // published NTLMv2 hash over the challenge and the blob as sent.
    {
        session s;
        s.ses.domain = kstrdup("Domain", GFP_KERNEL);
        KT_ASSERT(t, s.ses.domain);
        KT_EXPECT_EQ(t, cifs::setup_ntlmv2_rsp(&s.ses, cp), 0);
        const u8* k = s.ses.auth_response.response;
        const u32 len = s.ses.auth_response.len;
        KT_ASSERT(t, len == 60 + 8 + 12);
        KT_EXPECT(t, ntlmv2_key_from(s.ses, ntlmv2_hash));
        const u8 blob_head[8] = {1, 1, 0, 0, 0, 0, 0, 0};
        KT_EXPECT(t, !memcmp(k + 32, blob_head, 8));
        // The target information: the domain's pair, then the end pair.
        const u8 ti[20] = {2, 0, 12, 0, 'D', 0, 'o', 0, 'm', 0, 'a', 0, 'i', 0, 'n', 0, 0, 0, 0, 0};
        KT_EXPECT(t, !memcmp(k + 60, ti, 20));
    }
    // The user name is upper-cased as the server does, beyond ASCII too:
    // the NTLMv2 hash of Cyrillic "ivan" is that of its capitals.
    {
        static const u8 ivan_hash[16] = {0xef, 0x88, 0x9d, 0xd5, 0x34, 0x37, 0x18, 0xd5,
                                         0x88, 0xf0, 0xe9, 0x81, 0x87, 0xe2, 0x2f, 0x0f};
        session s;
        char ivan[] = "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd";
        s.ses.username = ivan;
        s.ses.domain = kstrdup("Domain", GFP_KERNEL);
        KT_ASSERT(t, s.ses.domain);
        KT_EXPECT_EQ(t, cifs::setup_ntlmv2_rsp(&s.ses, cp), 0);
        KT_EXPECT(t, ntlmv2_key_from(s.ses, ivan_hash));
    }
    // The AUTHENTICATE reads names and password in the mount's character
    // set: a Latin-1 user "jos\xe9" is sent as "jos\u00e9" and hashed as
    // its capitals.
    {
        static const u8 jose_hash[16] = {0x33, 0x10, 0xa3, 0xd2, 0xea, 0xed, 0x47, 0x85,
                                         0x70, 0x67, 0xcd, 0x64, 0x49, 0x8f, 0x31, 0x64};
        nls_charset* latin1 = load_nls("iso8859-1");
        KT_ASSERT(t, latin1);
        session s;
        s.srv.auth_flavor = cifs::auth_extended;
        cifs::ntlmssp_exchange x = {};
        s.ses.ntlmssp = &x;
        char jose[] = "jos\xe9";
        s.ses.username = jose;
        s.ses.domain = kstrdup("Domain", GFP_KERNEL);
        KT_ASSERT(t, s.ses.domain);
        u8 chal[48] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2};
        memcpy(chal + 24, challenge, 8);
        chal[44] = 48;
        KT_EXPECT_EQ(t, cifs::decode_ntlmssp_challenge(chal, sizeof(chal), &s.ses), 0);
        auto* buf = static_cast<u8*>(kzalloc(1024, GFP_KERNEL));
        KT_ASSERT(t, buf);
        u16 len = 0;
        KT_EXPECT_EQ(t, cifs::build_ntlmssp_auth_blob(buf, &len, &s.ses, latin1), 0);
        const u8 want_user[8] = {'j', 0, 'o', 0, 's', 0, 0xe9, 0};
        KT_EXPECT(t, cifs::get16(buf + 36) == 8 && cifs::get32(buf + 40) + 8 <= len && !memcmp(buf + cifs::get32(buf + 40), want_user, 8));
        KT_EXPECT(t, ntlmv2_key_from(s.ses, jose_hash));
        kfree(buf);
        unload_nls(latin1);
    }
    // A user name beyond Latin-1 is hashed upper-cased too: "łukasz" as
    // "ŁUKASZ", as the server hashes it.
    {
        session s;
        char user[] = "\xC5\x82ukasz";
        s.ses.username = user;
        s.ses.domain = kstrdup("Domain", GFP_KERNEL);
        KT_ASSERT(t, s.ses.domain);
        KT_EXPECT_EQ(t, cifs::setup_ntlmv2_rsp(&s.ses, cp), 0);
        const u16 upper[] = {0x141, 'U', 'K', 'A', 'S', 'Z', 'D', 'o', 'm', 'a', 'i', 'n'};
        u8 v2hash[16], buf[8 + 64], mac[16];
        KT_EXPECT_EQ(t, hmac_md5(nt_hash, reinterpret_cast<const u8*>(upper), sizeof(upper), v2hash), 0);
        const u8* k = s.ses.auth_response.response;
        const u32 len = s.ses.auth_response.len;
        KT_ASSERT(t, len == 60 + 8 + 12);
        memcpy(buf, challenge, 8);
        memcpy(buf + 8, k + 32, len - 32);
        KT_EXPECT_EQ(t, hmac_md5(v2hash, buf, 8 + len - 32, mac), 0);
        KT_EXPECT(t, !memcmp(k + 16, mac, 16));
    }
    // Without one, the session's domain becomes the workgroup.
    {
        session s;
        KT_EXPECT_EQ(t, cifs::setup_ntlmv2_rsp(&s.ses, cp), 0);
        KT_ASSERT(t, s.ses.domain);
        KT_EXPECT_STREQ(t, s.ses.domain, "WORKGROUP");
        KT_ASSERT(t, s.ses.auth_response.len == 60 + 8 + 18);
        const u8* ti = s.ses.auth_response.response + 60;
        KT_EXPECT(t, ti[0] == 2 && ti[2] == 18 && ti[4] == 'W' && ti[20] == 'P' && ti[22] == 0);
    }
    // The AUTHENTICATE fits its 1024-byte buffer or is refused: a server's
    // long target information with long user and domain names must not
    // run past it.
    {
        session s;
        s.srv.auth_flavor = cifs::auth_extended;
        cifs::ntlmssp_exchange x = {};
        s.ses.ntlmssp = &x;
        char name[2][257];
        for (auto& n : name) {
            memset(n, 'n', 256);
            n[256] = 0;
        }
        s.ses.username = name[0];
        s.ses.domain = kstrdup(name[1], GFP_KERNEL);
        KT_ASSERT(t, s.ses.domain);
        u8 chal[48 + 300] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2};
        chal[40] = 300 & 0xff;
        chal[41] = 300 >> 8;
        chal[44] = 48;
        chal[48] = 1;  // one 296-byte pair, then the end pair
        chal[50] = 296 & 0xff;
        chal[51] = 296 >> 8;
        KT_EXPECT_EQ(t, cifs::decode_ntlmssp_challenge(chal, sizeof(chal), &s.ses), 0);
        auto* buf = static_cast<u8*>(kzalloc(2048, GFP_KERNEL));
        KT_ASSERT(t, buf);
        u16 len = 0;
        KT_EXPECT_EQ(t, cifs::build_ntlmssp_auth_blob(buf, &len, &s.ses, cp), -EINVAL);
        bool clean = true;
        for (int k = 1024; k < 2048; k++) clean = clean && !buf[k];
        KT_EXPECT(t, clean && len <= 1024);
        // Short names fit beside the same target information.
        s.ses.username = s.user;
        KT_EXPECT_EQ(t, cifs::decode_ntlmssp_challenge(chal, sizeof(chal), &s.ses), 0);
        s.ses.domain[8] = 0;
        memset(buf, 0, 2048);
        KT_EXPECT_EQ(t, cifs::build_ntlmssp_auth_blob(buf, &len, &s.ses, cp), 0);
        KT_EXPECT_EQ(t, len, 64 + 44 + 300 + 16 + 8 + 2);
        kfree(buf);
    }
}

KTEST_SUITE(cifs_select_sectype) {
    using namespace cifs;
    const unsigned saved = global_secflags;
    struct {
        u8 flavor;
        bool ntlmssp, krb5;
        unsigned flags;
        int requested, chosen;
    } cases[] = {
        {auth_extended, true, true, CIFSSEC_DEF, sec_unspecified, sec_rawntlmssp},
        {auth_extended, true, true, CIFSSEC_DEF, sec_kerberos, sec_kerberos},
        {auth_extended, true, true, CIFSSEC_DEF, sec_ntlmv2, sec_unspecified},
        {auth_extended, false, true, CIFSSEC_DEF, sec_unspecified, sec_unspecified},  // Kerberos not allowed
        {auth_extended, false, true, 0x8F08F, sec_unspecified, sec_kerberos},
        {auth_extended, false, false, 0x8F08F, sec_unspecified, sec_unspecified},
        {auth_unencapsulated, false, false, CIFSSEC_DEF, sec_unspecified, sec_ntlmv2},
        {auth_unencapsulated, false, false, CIFSSEC_MUST_NTLM, sec_unspecified, sec_ntlm},
        {auth_unencapsulated, false, false, CIFSSEC_MAY_SIGN, sec_unspecified, sec_unspecified},
        {auth_unencapsulated, false, false, CIFSSEC_DEF, sec_ntlm, sec_ntlm},
        {auth_unencapsulated, false, false, CIFSSEC_DEF, sec_rawntlmssp, sec_unspecified},
        {auth_unencapsulated, false, false, CIFSSEC_DEF, sec_lanman, sec_lanman},
        {auth_lanman, false, false, CIFSSEC_DEF, sec_ntlmv2, sec_unspecified},
        {7, true, true, 0x8F08F, sec_rawntlmssp, sec_unspecified},
    };
    for (auto& c : cases) {
        cifs_tcp_session srv = {};
        srv.auth_flavor = c.flavor;
        srv.sec_ntlmssp = c.ntlmssp;
        srv.sec_kerberos = c.krb5;
        global_secflags = c.flags;
        const int got = select_sectype(&srv, c.requested);
        if (got != c.chosen) pr_info("flavor %u flags 0x%x asked %d\n", c.flavor, c.flags, c.requested);
        KT_EXPECT_EQ(t, got, c.chosen);
    }
    global_secflags = saved;
}

KTEST_SUITE(cifs_ssetup_strings) {
    const nls_charset* cp = load_nls_default();
    // UTF-16: OS, network OS and domain, each ended by a zero unit; the
    // last one unterminated at the end of the answer, with bytes beyond
    // that are not the answer's.
    alignas(2) u8 buf[64];
    memset(buf, 'X', sizeof(buf));
    const char* const words[] = {"Unix", "Samba", "TESTGROUP"};
    u32 n = 0;
    for (const char* w : words) {
        for (const char* c = w; *c; c++) {
            buf[n++] = static_cast<u8>(*c);
            buf[n++] = 0;
        }
        buf[n++] = 0;
        buf[n++] = 0;
    }
    struct {
        u32 left;
        const char *os, *nos, *dom;
    } cases[] = {
        {n, "Unix", "Samba", "TESTGROUP"},
        {n - 2, "Unix", "Samba", "TESTGROUP"},  // no terminator: the answer's end ends it
        {n - 5, "Unix", "Samba", "TESTGRO"},    // an odd byte left over
        {10, "Unix", nullptr, nullptr},
        {3, "U", nullptr, nullptr},
    };
    for (auto& c : cases) {
        cifs::cifs_ses ses = {};
        cifs::decode_ssetup_strings(&ses, buf, c.left, true, cp);
        KT_EXPECT(t, ses.server_os && !strcmp(ses.server_os, c.os));
        KT_EXPECT(t, c.nos ? ses.server_nos && !strcmp(ses.server_nos, c.nos) : !ses.server_nos);
        KT_EXPECT(t, c.dom ? ses.server_domain && !strcmp(ses.server_domain, c.dom) : !ses.server_domain);
        kfree(ses.server_os);
        kfree(ses.server_nos);
        kfree(ses.server_domain);
    }
    // ASCII: a string is taken only when its zero lies within the answer;
    // the domain is not read in this form.
    const char ascii[] = "Unix\0Samba\0TESTGROUP";
    struct {
        u32 left;
        const char *os, *nos;
    } acases[] = {
        {sizeof(ascii), "Unix", "Samba"},
        {10, "Unix", nullptr},
        {4, nullptr, nullptr},
    };
    for (auto& c : acases) {
        cifs::cifs_ses ses = {};
        cifs::decode_ssetup_strings(&ses, reinterpret_cast<const u8*>(ascii), c.left, false, cp);
        KT_EXPECT(t, c.os ? ses.server_os && !strcmp(ses.server_os, c.os) : !ses.server_os);
        KT_EXPECT(t, c.nos ? ses.server_nos && !strcmp(ses.server_nos, c.nos) : !ses.server_nos);
        KT_EXPECT(t, !ses.server_domain);
        kfree(ses.server_os);
        kfree(ses.server_nos);
    }
}

namespace {

// The UTF-16LE form of an ASCII string, with its terminator.
u32 utf16z(u8* at, const char* s) {
    u32 n = 0;
    for (; *s; s++) {
        at[n++] = static_cast<u8>(*s);
        at[n++] = 0;
    }
    at[n++] = 0;
    at[n++] = 0;
    return n;
}

}  // namespace

// The 12-word request that carries an NTLMSSP message or a Kerberos
// ticket: the session-key word is 0 whatever the server negotiated, the
// buffer size follows cifs.CIFSMaxBufSize, the capabilities and flags
// follow the server's, and the names after the blob are those of the kind.
KTEST_SUITE(cifs_ssetup_blob_request) {
    using namespace cifs;
    const nls_charset* cp = load_nls_default();
    const u32 saved_buf = CIFSMaxBufSize;
    const int saved_ext = ulvekExtEnabled;
    constexpr u32 ALL = 0x4 | 0x40 | 0x1000 | 0x800000 | 0x80000000;  // Unicode, status, DFS, Unix, ext.
    struct {
        u32 maxbuf, srv_caps;
        int ext;
        bool kerberos;
        int rc;
        u16 want_maxbuf, want_flags2;
        u32 want_caps;
    } cases[] = {
        {16384, ALL, 1, false, 0, 16468, 0xD801, 0x8080D0DC},
        {19968, ALL, 0, true, 0, 20052, 0xD801, 0x8000D0DC},
        {127 * 1024, 0x4 | 0x80000000, 1, false, 0, 0xFFFF, 0x8801, 0x8000C09C},
        {16384, 0x40 | 0x80000000, 1, true, 0, 16468, 0x4801, 0x8000C0D8},
        {16384, 0x40 | 0x80000000, 1, false, -ENOSYS, 0, 0, 0},
    };
    const u8 blob[32] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1};
    for (auto& c : cases) {
        session s;
        s.srv.smb1_caps = c.srv_caps;
        s.srv.smb1_max_mpx = 50;
        s.ses.domain = kstrdup("DOM", GFP_KERNEL);
        CIFSMaxBufSize = c.maxbuf;
        ulvekExtEnabled = c.ext;
        u8* f = nullptr;
        KT_EXPECT_EQ(t, cifs_ssetup_blob_frame(&s.ses, blob, sizeof(blob), c.kerberos, cp, &f), c.rc);
        if (!f) continue;
        const u8* h = f + 4;
        KT_EXPECT(t, h[4] == 0x73 && h[32] == 12 && h[33] == 0xFF);
        KT_EXPECT_EQ(t, get16(h + 10), c.want_flags2);
        KT_EXPECT_EQ(t, get16(h + 37), c.want_maxbuf);
        KT_EXPECT_EQ(t, get16(h + 39), 50);
        KT_EXPECT_EQ(t, get16(h + 41), 1);
        KT_EXPECT_EQ(t, get32(h + 43), 0u);
        KT_EXPECT_EQ(t, get16(h + 47), sizeof(blob));
        KT_EXPECT_EQ(t, get32(h + 53), c.want_caps);
        KT_EXPECT(t, !memcmp(h + 59, blob, sizeof(blob)));
        // What follows the blob (at odd offset 91: a pad byte in UTF-16).
        u8 want[256] = {};
        u32 n = 0;
        if (!(c.want_flags2 & 0x8000)) {
            static const char ascii[] = "User\0DOM\0Ulvek version 4.0.1\0CIFS VFS Client for Ulvek";
            memcpy(want, ascii, sizeof(ascii));
            n = sizeof(ascii);
        } else {
            want[n++] = 0;
            n += utf16z(want + n, "Ulvek version 4.0.1");
            n += utf16z(want + n, "CIFS VFS Client for Ulvek");
            if (c.kerberos) n += utf16z(want + n, "DOM");
        }
        KT_EXPECT_EQ(t, get16(h + 57), sizeof(blob) + n);
        KT_EXPECT_EQ(t, get_rfc1002_length(f), 59 + sizeof(blob) + n);
        KT_EXPECT(t, !memcmp(h + 59 + sizeof(blob), want, n));
        cifs_buf_release(f);
    }
    CIFSMaxBufSize = saved_buf;
    ulvekExtEnabled = saved_ext;
}

namespace {

// A 39-byte frame (header, no words, no bytes) asking for a signature.
void signed_frame(u8* f, u8 cmd, u8 flags) {
    memset(f, 0, 39);
    cifs::set_rfc1002_length(f, 35);
    memcpy(f + 4, "\xffSMB", 4);
    f[4 + 4] = cmd;
    f[4 + 9] = flags;
    cifs::put16(f + 4 + 10, 0x0004);
}

}  // namespace

KTEST_SUITE(cifs_ntlm_signing) {
    const nls_charset* cp = load_nls_default();
    // The first session of a signing connection hands over its whole
    // NTLM key (session key and response, 40 bytes): requests are signed
    // with MD5 over all of it, replies checked the same way.
    session s;
    s.srv.dialect_ops = &cifs::smb1_operations;
    s.srv.signing = true;
    mutex_init(&s.srv.srv_mutex);
    for (mutex& m : s.srv.verify_mutex) mutex_init(&m);
    KT_ASSERT(t, cifs::setup_ntlm_response(&s.ses, cp) == 0);
    KT_EXPECT_EQ(t, cifs::cifs_session_established(&s.ses), 0);
    KT_ASSERT(t, s.srv.signing_key_len == 40 && s.srv.sign_seq == 2);
    KT_EXPECT(t, !memcmp(s.srv.signing_key, s.ses.auth_response.response, 40));
    u8 f[39];
    signed_frame(f, 0x75, 0);
    kvec v = {f, sizeof(f)};
    cifs::smb_rqst r = {&v, 1};
    u32 expect_seq = 0;
    mutex_lock(&s.srv.srv_mutex);
    KT_EXPECT_EQ(t, s.srv.dialect_ops->sign_rqst(&r, &s.srv, &expect_seq), 0);
    mutex_unlock(&s.srv.srv_mutex);
    const u8 req_sig[8] = {0x90, 0x35, 0xef, 0xa2, 0x07, 0xa4, 0x53, 0x23};
    KT_EXPECT(t, !memcmp(f + 4 + 14, req_sig, 8));
    KT_EXPECT(t, expect_seq == 3 && s.srv.sign_seq == 4);
    const u8 rsp_sig[8] = {0xa5, 0xbc, 0xec, 0x82, 0xa5, 0x4c, 0x3e, 0x61};
    signed_frame(f, 0x75, 0x80);
    memcpy(f + 4 + 14, rsp_sig, 8);
    KT_EXPECT_EQ(t, s.srv.dialect_ops->verify_signature(&r, &s.srv, 3), 0);
    memcpy(f + 4 + 14, rsp_sig, 8);
    KT_EXPECT_EQ(t, s.srv.dialect_ops->verify_signature(&r, &s.srv, 5), -EACCES);
    // A second session on the connection changes neither key nor count.
    session other;
    other.ses.conn = &s.srv;
    KT_ASSERT(t, cifs::setup_ntlmv2_rsp(&other.ses, cp) == 0);
    KT_EXPECT_EQ(t, cifs::cifs_session_established(&other.ses), 0);
    KT_EXPECT(t, s.srv.signing_key_len == 40 && s.srv.sign_seq == 4);
    cifs::cifs_crypto_shash_release(&s.srv);
    cifs::cifs_free_key(&s.srv.signing_key, &s.srv.signing_key_len);
}

// A copy to UTF-16 takes at most the bytes it is given, with or without
// remapping, and reports the length of what it wrote.
KTEST_SUITE(cifs_utf16_copy) {
    const nls_charset* cp = load_nls_default();
    for (int style = 0; style < 3; style++) {
        int len = -1;
        u16* u = cifs::cifs_strndup_to_utf16("a:bcdefghijklmnopqrstuvwxyz", 4, &len, cp, style);
        KT_ASSERT(t, u);
        KT_EXPECT_EQ(t, len, 10);
        KT_EXPECT(t, u[0] == 'a' && u[2] == 'b' && u[3] == 'c' && u[4] == 0);
        KT_EXPECT_EQ(t, u[1], style == 1 ? 0xF022 : style == 2 ? 0xF03A : ':');
        kfree(u);
    }
}
