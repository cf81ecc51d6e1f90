// The kinds' report records: one netlink attribute each, every field at its
// place, names cut at the field's size, and EMSGSIZE without room.
#include <net/netlink.h>
#include <ulvek/crypto.h>
#include <ulvek/ktest.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

namespace {

// 65 characters: the report keeps the first 64 and no terminator.
constexpr const char* long_geniv = "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefZ";

// One kind to report and what must come out: the attribute type and the record's len bytes, not
// counting the attribute header. The label what names the kind when the comparison fails.
struct report_case {
    const char* what;
    crypto_alg* alg;
    int attrtype;
    const void* record;
    unsigned len;
};

// The array reference carries the field's size. "shash" copies 6 bytes with its terminator; a
// 65-character name would need 66 and is cut to 64, with no terminator. Bytes after a short name
// are left alone, so the field must be zero beforehand.
void put_name(char (&field)[CRYPTO_REPORT_NAME], const char* name) {
    memcpy(field, name, min<size_t>(strlen(name) + 1, CRYPTO_REPORT_NAME));
}

}  // namespace

KTEST_SUITE(type_reports) {
    // Distinct values in every field, so a swapped or shifted field shows.
    sync_hash_alg sh = {};
    sh.digestsize = 20;
    sh.base.blocksize = 64;
    sh.base.type = &crypto_shash_type;
    async_hash_alg ah = {};
    ah.digestsize = 48;
    ah.base.blocksize = 128;
    ah.base.type = &crypto_ahash_type;
    crypto_alg rng = {};
    rng.type = &crypto_rng_type;
    rng.ops.rng.seedsize = 40;
    // No geniv is set here, and the report must then say "<default>"; the givcipher and aead kinds
    // with none must say "<built-in>".
    crypto_alg blk = {};
    blk.type = &crypto_blkcipher_type;
    blk.blocksize = 8;
    blk.ops.blkcipher.min_keysize = 17;
    blk.ops.blkcipher.max_keysize = 33;
    blk.ops.blkcipher.ivsize = 12;
    crypto_alg ablk = {};
    ablk.type = &crypto_ablkcipher_type;
    ablk.blocksize = 16;
    ablk.ops.ablkcipher.geniv = "eseqiv";
    ablk.ops.ablkcipher.min_keysize = 5;
    ablk.ops.ablkcipher.max_keysize = 7;
    ablk.ops.ablkcipher.ivsize = 9;
    // Copied from ablk, so the sizes match and the two reports may differ only in the type and
    // geniv names.
    crypto_alg giv = ablk;
    giv.type = &crypto_givcipher_type;
    giv.ops.ablkcipher.geniv = nullptr;
    crypto_alg aead = {};
    aead.type = &crypto_aead_type;
    aead.blocksize = 1;
    aead.ops.aead.ivsize = 8;
    aead.ops.aead.maxauthsize = 16;
    crypto_alg niv = aead;
    niv.type = &crypto_nivaead_type;
    niv.ops.aead.geniv = long_geniv;
    pcomp_alg pc = {};
    pc.base.blocksize = 32;
    pc.base.type = &crypto_pcomp_type;

    // Expected records start zeroed and are compared whole, so a report that left stray bytes
    // behind a name would fail.
    crypto_report_hash rsh = {}, rah = {};
    put_name(rsh.type, "shash");
    rsh.blocksize = 64;
    rsh.digestsize = 20;
    put_name(rah.type, "ahash");
    rah.blocksize = 128;
    rah.digestsize = 48;
    crypto_report_rng rrng = {};
    put_name(rrng.type, "rng");
    rrng.seedsize = 40;
    crypto_report_blkcipher rblk = {}, rablk = {}, rgiv = {};
    put_name(rblk.type, "blkcipher");
    put_name(rblk.geniv, "<default>");
    rblk.blocksize = 8;
    rblk.min_keysize = 17;
    rblk.max_keysize = 33;
    rblk.ivsize = 12;
    put_name(rablk.type, "ablkcipher");
    put_name(rablk.geniv, "eseqiv");
    rablk.blocksize = 16;
    rablk.min_keysize = 5;
    rablk.max_keysize = 7;
    rablk.ivsize = 9;
    rgiv = rablk;
    // Clears both names before new ones are written, as put_name does not wipe what follows. This
    // relies on type and geniv being the first two members, next to each other.
    memset(&rgiv, 0, sizeof rgiv.type + sizeof rgiv.geniv);
    put_name(rgiv.type, "givcipher");
    put_name(rgiv.geniv, "<built-in>");
    crypto_report_aead raead = {}, rniv = {};
    put_name(raead.type, "aead");
    put_name(raead.geniv, "<built-in>");
    raead.blocksize = 1;
    raead.maxauthsize = 16;
    raead.ivsize = 8;
    rniv = raead;
    memset(&rniv, 0, sizeof rniv.type + sizeof rniv.geniv);
    put_name(rniv.type, "nivaead");
    put_name(rniv.geniv, long_geniv);
    char rpc[CRYPTO_REPORT_NAME] = {};
    put_name(rpc, "pcomp");
    KT_EXPECT(t, rniv.geniv[63] == 'f');  // the fixture really fills the field

    // The lengths are written out to pin the record layout: 72 is a 64-byte name and two 4-byte
    // numbers, 144 is two names and four numbers, and 140 is two names and three.
    const report_case cases[] = {
        {"shash", &sh.base, CRYPTOCFGA_REPORT_HASH, &rsh, 72},
        {"ahash", &ah.base, CRYPTOCFGA_REPORT_HASH, &rah, 72},
        {"rng", &rng, CRYPTOCFGA_REPORT_RNG, &rrng, 68},
        {"blkcipher", &blk, CRYPTOCFGA_REPORT_BLKCIPHER, &rblk, 144},
        {"ablkcipher", &ablk, CRYPTOCFGA_REPORT_BLKCIPHER, &rablk, 144},
        {"givcipher", &giv, CRYPTOCFGA_REPORT_BLKCIPHER, &rgiv, 144},
        {"aead", &aead, CRYPTOCFGA_REPORT_AEAD, &raead, 140},
        {"nivaead", &niv, CRYPTOCFGA_REPORT_AEAD, &rniv, 140},
        {"pcomp", &pc.base, CRYPTOCFGA_REPORT_COMPRESS, rpc, 64},
    };
    for (const report_case& c : cases) {
        skbuff* skb = alloc_skb(512, GFP_KERNEL);
        KT_ASSERT(t, skb);
        skb_put(skb, 3);  // an odd start: the attribute goes where the tail is
        int err = c.alg->type->report(skb, c.alg);
        KT_EXPECT_EQ(t, err, 0);
        // The 4-byte attribute header comes before the record, so a shash report grows the buffer
        // from 3 to 3 + 76 = 79 bytes.
        KT_EXPECT_EQ(t, skb->len, 3 + NLA_ALIGN(4 + c.len));
        nlattr attr;
        // Copied out because the attribute starts at offset 3 and may not be aligned for reading
        // through an nlattr pointer.
        memcpy(&attr, skb->data + 3, sizeof attr);
        KT_EXPECT_EQ(t, attr.attr_type, c.attrtype);
        KT_EXPECT_EQ(t, attr.attr_len, 4 + c.len);
        ktest_check(t, !memcmp(skb->data + 3 + 4, c.record, c.len), c.what, __FILE__, __LINE__);
        kfree_skb(skb);

        // One byte short of the padded attribute: refused, nothing appended.
        skb = alloc_skb(512, GFP_KERNEL);
        KT_ASSERT(t, skb);
        // The fill is taken from the real tailroom, which may be more than the 512 asked for. For
        // shash it leaves 75 bytes where 76 are needed.
        skb_put(skb, skb_tailroom(skb) - (NLA_ALIGN(4 + c.len) - 1));
        u32 before = skb->len;
        KT_EXPECT_EQ(t, c.alg->type->report(skb, c.alg), -EMSGSIZE);
        // An unchanged length shows that the refused report left no header or partial record in
        // the message.
        KT_EXPECT_EQ(t, skb->len, before);
        kfree_skb(skb);
    }
}
