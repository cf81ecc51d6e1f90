// CCM as an AEAD against pycryptodome (RFC 3610's first packet and random
// shapes), with split scatter lists; its tag, length and IV rules.
#include <ulvek/crypto.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "crypto-fixture.h"
#include "crypto_vectors.h"

namespace {

struct aead_fixture {
    crypto_aead* tfm = crypto_alloc_aead("ccm(aes)", 0, 0);
    aead_req* req = nullptr;
    u8* buf = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 2));
    scatterlist assoc[2], data[2];
    aead_fixture() {
        if (!IS_ERR(tfm)) req = static_cast<aead_req*>(kzalloc(CRYPTO_MINALIGN + crypto_aead_reqsize(tfm), GFP_KERNEL));
    }
    ~aead_fixture() {
        kfree(req);
        if (!IS_ERR(tfm)) crypto_free_aead(tfm);
        if (buf) free_pages(reinterpret_cast<unsigned long>(buf), 2);
    }
    bool ok() const { return !IS_ERR(tfm) && req && buf; }

    // Associated data split in two at a page boundary; the payload (with
    // room for the tag) split in two across another.
    void lay(const u8* a, u32 alen, const u8* p, u32 plen, u32 room) {
        u8* am = buf + 4096 - alen / 2;
        memcpy(am, a, alen);
        u8* pm = buf + 3 * 4096 - plen / 3;
        memcpy(pm, p, plen);
        sg_init_table(assoc, 2);
        sg_set_page(&assoc[0], virt_to_page(am), alen / 2 ? alen / 2 : alen, reinterpret_cast<unsigned long>(am) % 4096);
        if (alen / 2) {
            sg_set_page(&assoc[1], virt_to_page(buf + 4096), alen - alen / 2, 0);
        } else {
            sg_init_table(assoc, 1);
            sg_set_page(&assoc[0], virt_to_page(am), alen, reinterpret_cast<unsigned long>(am) % 4096);
        }
        u32 first = plen / 3 ? plen / 3 : room;
        sg_init_table(data, 2);
        sg_set_page(&data[0], virt_to_page(pm), first, reinterpret_cast<unsigned long>(pm) % 4096);
        sg_set_page(&data[1], virt_to_page(buf + 3 * 4096), room - first, 0);
        if (room == first) {
            sg_init_table(data, 1);
            sg_set_page(&data[0], virt_to_page(pm), first, reinterpret_cast<unsigned long>(pm) % 4096);
        }
    }
    const u8* payload(u32 plen) const { return buf + 3 * 4096 - plen / 3; }

    int run(bool encrypt, u8* iv, u32 alen, u32 cryptlen) {
        aead_request_set_tfm(req, tfm);
        aead_request_set_callback(req, 0, nullptr, nullptr);
        aead_request_set_assoc(req, assoc, alen);
        aead_request_set_crypt(req, data, data, cryptlen, iv);
        return encrypt ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    }
};

}  // namespace

KTEST_SUITE(ccm_matches_host) {
    aead_fixture f;
    KT_ASSERT(t, f.ok());
    crypto_alg* alg = crypto_aead_tfm(f.tfm)->alg;
    KT_EXPECT_STREQ(t, alg->driver, "ccm_base(ctr(aes-generic),aes-generic)");
    KT_EXPECT_EQ(t, alg->priority, 200);
    for (const auto& v : vectors::ccm_vecs) {
        KT_EXPECT_EQ(t, crypto_aead_setkey(f.tfm, v.key, v.klen), 0);
        KT_EXPECT_EQ(t, crypto_aead_setauthsize(f.tfm, v.tag), 0);
        u8 iv[16];
        // Encrypt: payload in, payload and tag out.
        memcpy(iv, v.iv, 16);
        f.lay(v.assoc, v.alen, v.pt, v.len, v.len + v.tag);
        KT_EXPECT_EQ(t, f.run(true, iv, v.alen, v.len), 0);
        if (!KT_EXPECT(t, !memcmp(f.payload(v.len), v.ct, v.ctlen)))
            printk("  ccm(aes) encrypt: assoc %u, payload %u, tag %u\n", v.alen, v.len, v.tag);
        // Decrypt: back to the payload, then a flipped tag bit is refused.
        memcpy(iv, v.iv, 16);
        f.lay(v.assoc, v.alen, v.ct, v.ctlen, v.ctlen);
        KT_EXPECT_EQ(t, f.run(false, iv, v.alen, v.ctlen), 0);
        KT_EXPECT(t, !memcmp(f.payload(v.ctlen), v.pt, v.len));
        memcpy(iv, v.iv, 16);
        f.lay(v.assoc, v.alen, v.ct, v.ctlen, v.ctlen);
        const_cast<u8*>(f.payload(v.ctlen))[v.ctlen - 1] ^= 0x10;
        KT_EXPECT_EQ(t, f.run(false, iv, v.alen, v.ctlen), -EBADMSG);
    }
}

KTEST_SUITE(ccm_rules) {
    aead_fixture f;
    KT_ASSERT(t, f.ok());
    u8 key[16] = {7};
    KT_EXPECT_EQ(t, crypto_aead_setkey(f.tfm, key, 16), 0);
    KT_EXPECT_EQ(t, crypto_aead_setauthsize(f.tfm, 17), -EINVAL);
    KT_EXPECT_EQ(t, crypto_aead_setauthsize(f.tfm, 5), -EINVAL);
    KT_EXPECT_EQ(t, crypto_aead_authsize(f.tfm), 16u);
    KT_EXPECT_EQ(t, crypto_aead_setauthsize(f.tfm, 4), 0);
    KT_EXPECT_EQ(t, crypto_aead_setauthsize(f.tfm, 8), 0);
    u8 pay[24] = {}, iv[16] = {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // L = 4
    u8 a[1] = {9};
    f.lay(a, 1, pay, 20, 28);
    KT_EXPECT_EQ(t, f.run(true, iv, 1, 20), 0);
    // The tag block and two payload blocks used counters 0, 1 and 2.
    KT_EXPECT(t, iv[15] == 3 && iv[14] == 0 && iv[1] == 1 && iv[11] == 11);
    // Too short for the tag; a bad L; a payload beyond a 2-byte length.
    KT_EXPECT_EQ(t, f.run(false, iv, 1, 7), -EINVAL);
    u8 bad[16] = {0};
    KT_EXPECT_EQ(t, f.run(true, bad, 1, 20), -EINVAL);
    bad[0] = 8;
    KT_EXPECT_EQ(t, f.run(true, bad, 1, 20), -EINVAL);
    u8 big[16] = {1};  // L = 2: at most 65535 bytes
    aead_request_set_tfm(f.req, f.tfm);
    aead_request_set_assoc(f.req, f.assoc, 0);
    aead_request_set_crypt(f.req, f.data, f.data, 65536, big);
    KT_EXPECT_EQ(t, crypto_aead_encrypt(f.req), -EOVERFLOW);
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_aead("ccm(des)", 0, 0)), -ENOENT);

    // Asked for by its driver-style name, the base template gives the
    // same construction (asynchronous: its counter mode's default
    // generator, chainiv, is).
    crypto_aead* base = crypto_alloc_aead("ccm_base(ctr(aes-generic),aes-generic)", 0, 0);
    KT_ASSERT(t, !IS_ERR(base));
    KT_EXPECT_EQ(t, crypto_aead_tfm(base)->alg->priority, 200);
    char* text = read_proc_crypto();
    char rec[512];
    KT_EXPECT(t, text && proc_crypto_record(text, "ccm_base(ctr(aes-generic),aes-generic)", rec, sizeof rec,
                                            "name         : ccm(aes)\n") &&
                     strstr(rec, "type         : aead\nasync        : yes\nblocksize    : 1\nivsize       : 16\n"
                                 "maxauthsize  : 16\ngeniv        : <built-in>\n"));
    kfree(text);
    crypto_free_aead(base);
}
