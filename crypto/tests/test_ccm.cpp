// CCM as an AEAD against pycryptodome (RFC 3610's first packet and random
// shapes), with split scatter lists; its tag, length and IV rules. And
// rfc4309 under its default generator seqiv against the host, with the
// packet IV made from the sequence number.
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
    crypto_aead* tfm;
    aead_req* req = nullptr;
    aead_givcrypt_req* greq = nullptr;
    u8* buf = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 2));
    scatterlist assoc[2], data[2];
    explicit aead_fixture(const char* name = "ccm(aes)") : tfm(crypto_alloc_aead(name, 0, 0)) {
        if (IS_ERR(tfm)) return;
        req = static_cast<aead_req*>(kzalloc(CRYPTO_MINALIGN + crypto_aead_reqsize(tfm), GFP_KERNEL));
        greq = static_cast<aead_givcrypt_req*>(kzalloc(
            __builtin_offsetof(aead_givcrypt_req, areq) + CRYPTO_MINALIGN + crypto_aead_reqsize(tfm), GFP_KERNEL));
    }
    ~aead_fixture() {
        kfree(req);
        kfree(greq);
        if (!IS_ERR(tfm)) crypto_free_aead(tfm);
        if (buf) free_pages(reinterpret_cast<unsigned long>(buf), 2);
    }
    bool ok() const { return !IS_ERR(tfm) && req && greq && buf; }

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

    // A generating encryption of cryptlen bytes with sequence number seq.
    int give(u8* iv, u8* giv, u64 seq, u32 alen, u32 cryptlen) {
        aead_givcrypt_set_tfm(greq, tfm);
        aead_request_set_callback(&greq->areq, 0, nullptr, nullptr);
        aead_request_set_assoc(&greq->areq, assoc, alen);
        aead_request_set_crypt(&greq->areq, data, data, cryptlen, iv);
        aead_givcrypt_set_giv(greq, giv, seq);
        return crypto_aead_givencrypt(greq);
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
    // It takes its IVs from the caller only.
    u8 none[16] = {};
    KT_EXPECT_EQ(t, f.give(none, none, 1, 0, 0), -ENOSYS);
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

KTEST_SUITE(rfc4309_matches_host) {
    fixed_default_rng fixed("kt-4309-rng");
    KT_ASSERT(t, fixed.ok);

    {
        // The first allocation builds the default generator under the
        // algorithm's own names; the nivaead itself stays registered.
        aead_fixture f("rfc4309(ccm(aes))");
        KT_ASSERT(t, f.ok());
        crypto_alg* alg = crypto_aead_tfm(f.tfm)->alg;
        KT_EXPECT_STREQ(t, alg->name, "rfc4309(ccm(aes))");
        KT_EXPECT_STREQ(t, alg->driver, "rfc4309(ccm_base(ctr(aes-generic),aes-generic))");
        KT_EXPECT(t, alg->type == &crypto_aead_type && (alg->flags & CRYPTO_ALG_GENIV));
        KT_EXPECT_EQ(t, alg->priority, 200);
        KT_EXPECT_EQ(t, crypto_aead_ivsize(f.tfm), 8u);
        char* text = read_proc_crypto();
        char rec[512];
        const char* drv = "rfc4309(ccm_base(ctr(aes-generic),aes-generic))";
        KT_EXPECT(t, text && proc_crypto_record(text, drv, rec, sizeof rec, "type         : nivaead\n") &&
                         strstr(rec, "ivsize       : 8\nmaxauthsize  : 16\ngeniv        : seqiv\n"));
        KT_EXPECT(t, text && proc_crypto_record(text, drv, rec, sizeof rec, "type         : aead\n") &&
                         strstr(rec, "geniv        : seqiv\n"));
        kfree(text);

        // Tag lengths: ESP's three only; a refused one changes nothing.
        KT_EXPECT_EQ(t, crypto_aead_setauthsize(f.tfm, 4), -EINVAL);
        KT_EXPECT_EQ(t, crypto_aead_setauthsize(f.tfm, 17), -EINVAL);
        KT_EXPECT_EQ(t, crypto_aead_authsize(f.tfm), 16u);
        KT_EXPECT_EQ(t, crypto_aead_setkey(f.tfm, vectors::r4309_key_0, 2), -EINVAL);

        u8 area[24];
        for (const auto& v : vectors::rfc4309_vecs) {
            KT_EXPECT_EQ(t, crypto_aead_setkey(f.tfm, v.key, v.klen), 0);
            KT_EXPECT_EQ(t, crypto_aead_setauthsize(f.tfm, v.tag), 0);
            KT_EXPECT_EQ(t, crypto_aead_authsize(aead_geniv_base(f.tfm)), v.tag);
            // Odd sequence numbers put the IV buffer off its alignment,
            // which sends seqiv through a temporary buffer.
            u8* iv = area + (v.seq & 1) + 4;
            u8 giv[8];
            f.lay(v.assoc, v.alen, v.pt, v.len, v.len + v.tag);
            if (&v == vectors::rfc4309_vecs) {
                // A failed first salt fill fails the request, encrypts
                // nothing, and the next request fills it.
                failures = 1;
                KT_EXPECT_EQ(t, f.give(iv, giv, v.seq, v.alen, v.len), -EIO);
                KT_EXPECT(t, !memcmp(f.payload(v.len), v.pt, v.len));
            }
            KT_EXPECT_EQ(t, f.give(iv, giv, v.seq, v.alen, v.len), 0);
            KT_EXPECT(t, !memcmp(giv, v.giv, 8));
            if (!KT_EXPECT(t, !memcmp(f.payload(v.len), v.ct, v.ctlen)))
                printk("  rfc4309 encrypt: key %u, assoc %u, payload %u, tag %u\n", v.klen, v.alen, v.len, v.tag);
            // Plain requests on the generator transform run on the AEAD
            // under it: back to the payload with the IV sent along.
            memcpy(iv, giv, 8);
            f.lay(v.assoc, v.alen, v.ct, v.ctlen, v.ctlen);
            KT_EXPECT_EQ(t, f.run(false, iv, v.alen, v.ctlen), 0);
            KT_EXPECT(t, !memcmp(f.payload(v.ctlen), v.pt, v.len));
            f.lay(v.assoc, v.alen, v.ct, v.ctlen, v.ctlen);
            const_cast<u8*>(f.payload(v.ctlen))[0] ^= 1;
            KT_EXPECT_EQ(t, f.run(false, iv, v.alen, v.ctlen), -EBADMSG);
        }
    }
    // Named explicitly, the generator is an instance of its own.
    crypto_aead* named = crypto_alloc_aead("seqiv(rfc4309(ccm(aes)))", 0, 0);
    if (KT_EXPECT(t, !IS_ERR(named))) {
        KT_EXPECT_STREQ(t, crypto_aead_tfm(named)->alg->driver,
                        "seqiv(rfc4309(ccm_base(ctr(aes-generic),aes-generic)))");
        crypto_free_aead(named);
    }
    // Its child must be a CCM-shaped AEAD, and the child a 16-byte cipher.
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_aead("rfc4309(rfc4309(ccm(aes)))", 0, 0)), -ENOENT);
    KT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_aead("rfc4309(ccm(des))", 0, 0)), -ENOENT);

    KT_EXPECT(t, fixed.release());
}

namespace {

// An AEAD whose requests wait behind a busy queue: each is parked, its IV
// buffer overwritten as a chaining cipher would leave it.
aead_req* parked;
int busy_setkey(crypto_aead*, const u8*, unsigned) { return 0; }
int busy_encrypt(aead_req* req) {
    parked = req;
    memset(req->iv, 0xc3, 16);
    return -EBUSY;
}

}  // namespace

// seqiv over an AEAD that answers EBUSY, with the caller's IV buffer off
// its alignment: a request allowed to wait keeps the temporary buffer until
// its completion, which copies the final IV back; one refused outright
// completes nothing.
KTEST_SUITE(seqiv_aead_backlog) {
    fixed_default_rng fixed("kt-busy-rng");
    KT_ASSERT(t, fixed.ok);
    crypto_alg busy = {};
    busy.flags = CRYPTO_ALG_TYPE_AEAD;
    busy.blocksize = 1;
    busy.align_mask = 7;
    busy.type = &crypto_nivaead_type;
    strlcpy(busy.name, "kt-busy", sizeof busy.name);
    busy.ops.aead = {.setkey = busy_setkey, .encrypt = busy_encrypt, .decrypt = busy_encrypt, .geniv = "seqiv",
                     .ivsize = 16, .maxauthsize = 16};
    KT_ASSERT(t, crypto_register_alg(&busy) == 0);
    {
        aead_fixture f("kt-busy");
        KT_ASSERT(t, f.ok());
        KT_EXPECT(t, crypto_aead_tfm(f.tfm)->alg->flags & CRYPTO_ALG_GENIV);
        u8 pay[16] = {}, area[24] = {}, giv[16];
        u8* iv = area + 1;
        f.lay(pay, 0, pay, 16, 32);
        completions seen = {};
        constexpr u32 kFlags[] = {CRYPTO_TFM_REQ_MAY_BACKLOG, 0};
        for (u32 flags : kFlags) {
            parked = nullptr;
            aead_givcrypt_set_tfm(f.greq, f.tfm);
            aead_request_set_callback(&f.greq->areq, flags, note_completion, &seen);
            aead_request_set_assoc(&f.greq->areq, f.assoc, 0);
            aead_request_set_crypt(&f.greq->areq, f.data, f.data, 16, iv);
            aead_givcrypt_set_giv(f.greq, giv, 2);
            KT_EXPECT_EQ(t, crypto_aead_givencrypt(f.greq), -EBUSY);
            KT_ASSERT(t, parked && parked->iv != iv);
            KT_EXPECT(t, giv[15] == (0x5a ^ 2) && giv[0] == 0x5a);
            if (flags) {
                // Started from the backlog, then finished.
                parked->base.complete(&parked->base, -EINPROGRESS);
                KT_EXPECT(t, iv[0] == 0);
                parked->base.complete(&parked->base, 0);
                KT_EXPECT(t, seen.n == 2 && seen.results[0] == -EINPROGRESS && seen.results[1] == 0);
                KT_EXPECT(t, iv[0] == 0xc3 && iv[15] == 0xc3);
            } else {
                KT_EXPECT_EQ(t, seen.n, 2);
            }
        }
    }
    KT_EXPECT_EQ(t, crypto_unregister_alg(&busy), 0);
    KT_EXPECT(t, fixed.release());
}
