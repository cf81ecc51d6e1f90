// The server's SPNEGO token as the client reads it: which mechanisms a
// real server's token offers, look-alike and open-ended encodings, every
// cut of a good token, and the Kerberos key's payload checks.
#include <ulvek/errno.h>
#include <ulvek/key.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "../../tests/fixture.h"
#include "../cifsglob.h"

namespace {

// Samba's negotiate token: Microsoft Kerberos, Kerberos and NTLMSSP, then
// the negotiation hints.
const u8 samba_token[] = {
    0x60, 0x5e, 0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02, 0xa0, 0x54, 0x30, 0x52, 0xa0, 0x24, 0x30, 0x22,
    0x06, 0x09, 0x2a, 0x86, 0x48, 0x82, 0xf7, 0x12, 0x01, 0x02, 0x02, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
    0x12, 0x01, 0x02, 0x02, 0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a, 0xa3, 0x2a,
    0x30, 0x28, 0xa0, 0x26, 0x1b, 0x24, 'n', 'o', 't', '_', 'd', 'e', 'f', 'i', 'n', 'e', 'd', '_', 'i', 'n',
    '_', 'R', 'F', 'C', '4', '1', '7', '8', '@', 'p', 'l', 'e', 'a', 's', 'e', '_', 'i', 'g', 'n', 'o', 'r', 'e'};

// NTLMSSP's identifier without its last component.
const u8 lookalike_token[] = {0x60, 0x1b, 0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02, 0xa0, 0x11, 0x30, 0x0f, 0xa0,
                              0x0d, 0x30, 0x0b, 0x06, 0x09, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02};

// Open-ended lengths throughout; the list holds Kerberos.
const u8 open_token[] = {0x60, 0x80, 0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02, 0xa0, 0x80, 0x30,
                         0x80, 0xa0, 0x80, 0x30, 0x80, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12,
                         0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

struct offered {
    bool ntlmssp, u2u, krb5, mskrb5;
};

int decode(const u8* blob, unsigned len, offered* o) {
    cifs::cifs_tcp_session s = {};
    const int r = cifs::decode_negTokenInit(blob, static_cast<int>(len), &s);
    *o = {s.sec_ntlmssp, s.sec_kerberosu2u, s.sec_kerberos, s.sec_mskerberos};
    return r;
}

}  // namespace

KTEST_SUITE(spnego_negotiate_token) {
    struct {
        const char* what;
        const u8* blob;
        unsigned len;
        int result;
        offered want;
    } cases[] = {
        {"Samba's token", samba_token, sizeof(samba_token), 1, {true, false, true, true}},
        {"a look-alike identifier", lookalike_token, sizeof(lookalike_token), 1, {false, false, false, false}},
        {"open-ended lengths", open_token, sizeof(open_token), 1, {false, false, true, false}},
    };
    for (auto& c : cases) {
        offered got;
        const int r = decode(c.blob, c.len, &got);
        KT_EXPECT_EQ(t, r, c.result);
        KT_EXPECT(t, got.ntlmssp == c.want.ntlmssp && got.u2u == c.want.u2u && got.krb5 == c.want.krb5 &&
                         got.mskrb5 == c.want.mskrb5);
        if (r != c.result) pr_info("spnego: %s decoded to %d\n", c.what, r);
    }
    // Another outer identifier is not SPNEGO at all.
    u8 other[sizeof(samba_token)];
    memcpy(other, samba_token, sizeof(other));
    other[9] = 0x03;
    offered got;
    KT_EXPECT_EQ(t, decode(other, sizeof(other), &got), 0);
    KT_EXPECT(t, !got.krb5 && !got.mskrb5 && !got.ntlmssp);
    // Cut anywhere, the token decodes to nothing (its outer length no
    // longer fits), though the rest of a good token lies just past the cut.
    for (unsigned cut = 0; cut < sizeof(samba_token); cut++) KT_EXPECT_EQ(t, decode(samba_token, cut, &got), 0);
}

KTEST_SUITE(spnego_key_payload) {
    struct {
        u32 words[4];
        unsigned extra;
        int result;
    } cases[] = {
        {{2, 0, 16, 8}, 24, 0},
        {{3, 0, 16, 8}, 24, -EKEYREJECTED},  // another helper version
        {{2, 0, 16, 9}, 24, -EINVAL},        // the blob runs past the payload
        {{2, 0, 0xfffffff0u, 0x20}, 24, -EINVAL},
    };
    for (auto& c : cases) {
        u8 buf[16 + 24] = {};
        memcpy(buf, c.words, 16);
        key k = {};
        k.payload.data = buf;
        k.datalen = static_cast<u16>(16 + c.extra);
        const u8 *skey = nullptr, *blob = nullptr;
        u32 skey_len = 0, blob_len = 0;
        KT_EXPECT_EQ(t, cifs::cifs_spnego_key_payload(&k, &skey, &skey_len, &blob, &blob_len), c.result);
        if (c.result == 0)
            KT_EXPECT(t, skey == buf + 16 && skey_len == 16 && blob == buf + 32 && blob_len == 8);
    }
}
