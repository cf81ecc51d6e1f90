// Every hash, MAC and cipher against the host's results (Python's hashlib
// and hmac, pycryptodome): standard vectors and random inputs of odd
// lengths, over linear buffers and over scatter lists whose pieces straddle
// page boundaries, in place and between different lists.
#include <ulvek/crypto.h>
#include <ulvek/crypto_aes.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "crypto-fixture.h"
#include "crypto_vectors.h"

namespace {

constexpr unsigned kOrder = 2;  // 16 KiB of contiguous room per list
constexpr unsigned kRoom = 4096u << kOrder;

// Data laid into one list: linear (one entry at the start), or split into
// up to three pieces at offsets that cross page boundaries.
enum class layout { linear, split, split_other };
constexpr layout kLinearAndSplit[] = {layout::linear, layout::split};

// Source and destination layouts of a cipher run.
struct run {
    layout in;
    layout out;
    // When set, the source list also serves as the destination. The out layout is then not laid at
    // all and shows up only in the failure message.
    bool in_place;
};
constexpr run kRuns[] = {{layout::linear, layout::linear, true},
                         {layout::split, layout::split_other, false},
                         {layout::split, layout::split, true},
                         {layout::linear, layout::split_other, false}};
constexpr bool kDirections[] = {true, false};

// Owns the pages that its list entries point into, so sg is usable only while the object lives.
// The allocation can fail; lay() needs mem to be non-null, which both callers test first.
struct sg_buf {
    u8* mem = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, kOrder));
    scatterlist sg[3];
    u8* piece[3] = {};
    u32 len[3] = {};
    int n = 0;
    ~sg_buf() {
        if (mem) free_pages(reinterpret_cast<unsigned long>(mem), kOrder);
    }

    // Sets up the list for total bytes and copies data in. With null data the list is built but
    // the memory keeps its old bytes. Split pieces stay apart for totals up to 8185: the middle
    // one is then 4090 bytes and ends exactly at 8190, where the last begins.
    void lay(const u8* data, u32 total, layout how) {
        static constexpr u32 offsets[2][3] = {{4093, 4100, 8190}, {4095, 6200, 12287}};
        n = 0;
        if (how == layout::linear) {
            piece[0] = mem;
            len[0] = total;
            n = 1;
        } else {
            const u32* off = offsets[how == layout::split_other];
            // For 20 bytes the sizes are 5, 8 and 7. In the split layout they start at 4093, 4100
            // and 8190, so the first piece crosses the boundary at 4096 and the last the one at
            // 8192. The odd byte of the remainder goes to the middle piece.
            u32 first = total < 5 ? total : 5;
            u32 second = (total - first) / 2 + ((total - first) & 1);
            u32 sizes[3] = {first, second, total - first - second};
            for (int i = 0; i < 3; i++) {
                // Short data gives fewer entries, none of them empty: 6 bytes split into 5 and 1,
                // and 3 bytes make a single piece.
                if (!sizes[i]) continue;
                piece[n] = mem + off[i];
                len[n] = sizes[i];
                n++;
            }
        }
        sg_init_table(sg, n);
        u32 at = 0;
        for (int i = 0; i < n; i++) {
            if (data) memcpy(piece[i], data + at, len[i]);
            at += len[i];
            // The entry names the page where the piece starts and the offset within it, so 8190
            // becomes offset 4094 of the second page. A piece may run on into the next page
            // because the allocation is contiguous.
            sg_set_page(&sg[i], virt_to_page(piece[i]), len[i], reinterpret_cast<unsigned long>(piece[i]) % 4096);
        }
    }

    // Gathers the pieces of the last lay() in order and compares them with data. Bytes between or
    // around the pieces are not looked at.
    bool holds(const u8* data) const {
        u32 at = 0;
        for (int i = 0; i < n; i++) {
            if (memcmp(piece[i], data + at, len[i])) return false;
            at += len[i];
        }
        return true;
    }
};

// Runs one vector through both hash interfaces: in one call and in steps on the synchronous one,
// then the same two ways over each list layout on the asynchronous one.
void check_hash(ktest* t, const vectors::hash_vec& v) {
    // Linear, through the synchronous kind.
    crypto_shash* tfm = crypto_alloc_shash(v.alg, 0, 0);
    // A failed allocation yields an error pointer, which must be neither used nor freed, hence the
    // return.
    if (!KT_EXPECT(t, !IS_ERR(tfm))) return;
    u8 out[64];
    if (v.klen) KT_EXPECT_EQ(t, crypto_shash_setkey(tfm, v.key, v.klen), 0);
    {
        // The descriptor carries the running hash state and refers to tfm, so its block closes
        // before tfm is freed.
        SHASH_DESC_ON_STACK(desc, tfm);
        desc->flags = 0;
        KT_EXPECT_EQ(t, crypto_shash_digest(desc, v.msg, v.mlen, out), 0);
        if (!KT_EXPECT(t, !memcmp(out, v.out, v.olen))) printk("  %s over %u bytes\n", v.alg, v.mlen);
        // The same message fed in uneven pieces.
        KT_EXPECT_EQ(t, crypto_shash_init(desc), 0);
        u32 at = 0;
        // Pieces grow as 1, 4, 13, 40 and so on, cut to what is left: 20 bytes go in as 1, 4, 13
        // and 2. An empty message gets no update at all, only init and final.
        for (u32 step = 1; at < v.mlen; step = step * 3 + 1) {
            u32 n = v.mlen - at < step ? v.mlen - at : step;
            KT_EXPECT_EQ(t, crypto_shash_update(desc, v.msg + at, n), 0);
            at += n;
        }
        // Without this the digest left by the one-call form could satisfy the comparison below.
        memset(out, 0, sizeof out);
        KT_EXPECT_EQ(t, crypto_shash_final(desc, out), 0);
        KT_EXPECT(t, !memcmp(out, v.out, v.olen));
    }
    crypto_free_shash(tfm);

    // Scatter lists, through the asynchronous interface.
    crypto_ahash* ah = crypto_alloc_ahash(v.alg, 0, 0);
    if (!KT_EXPECT(t, !IS_ERR(ah))) return;
    if (v.klen) KT_EXPECT_EQ(t, crypto_ahash_setkey(ah, v.key, v.klen), 0);
    // One zeroed block holds the request and the reqsize bytes the transform asks for. No
    // completion callback is set, and each call below is expected to return 0, so a deferred
    // completion counts as a failure.
    auto* req = static_cast<ahash_op_request*>(kzalloc(CRYPTO_MINALIGN + crypto_ahash_reqsize(ah), GFP_KERNEL));
    sg_buf b;
    // Empty messages skip the list runs. A failed allocation is recorded and then falls through to
    // the frees, where kfree accepts null.
    if (KT_EXPECT(t, req && b.mem) && v.mlen) {
        ahash_request_set_tfm(req, ah);
        for (layout how : kLinearAndSplit) {
            b.lay(v.msg, v.mlen, how);
            memset(out, 0, sizeof out);
            // Starting at out + 1 leaves 63 bytes, so olen must not exceed that here.
            ahash_request_set_crypt(req, b.sg, out + 1, v.mlen);  // an odd result address too
            KT_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
            if (!KT_EXPECT(t, !memcmp(out + 1, v.out, v.olen)))
                printk("  %s over %u bytes, layout %d\n", v.alg, v.mlen, static_cast<int>(how));
            // The digest call must leave nothing hanging on the request, which is set up again
            // just below for the stepwise form.
            KT_EXPECT(t, !req->priv);
            memset(out, 0, sizeof out);
            ahash_request_set_crypt(req, b.sg, out, v.mlen);
            KT_EXPECT_EQ(t, crypto_ahash_init(req), 0);
            KT_EXPECT_EQ(t, crypto_ahash_update(req), 0);
            KT_EXPECT_EQ(t, crypto_ahash_final(req), 0);
            KT_EXPECT(t, !memcmp(out, v.out, v.olen));
        }
    }
    kfree(req);
    crypto_free_ahash(ah);
}

// Makes eight calls per vector, each of the four layout pairs in both directions, and checks the
// status, the data and, where the vector gives one, the final IV.
void check_cipher(ktest* t, const vectors::cipher_vec& v) {
    crypto_blkcipher* tfm = crypto_alloc_blkcipher(v.alg, 0, 0);
    if (!KT_EXPECT(t, !IS_ERR(tfm))) return;
    sg_buf src, dst;
    // The buffers are declared before this jump because C++ forbids a goto past their
    // initialization. Their destructors still run on return.
    if (!KT_EXPECT(t, src.mem && dst.mem)) goto out;
    for (const run& r : kRuns) {
        for (bool encrypt : kDirections) {
            // A stream's position lives in the transform: key it afresh.
            KT_EXPECT_EQ(t, crypto_blkcipher_setkey(tfm, v.key, v.klen), 0);
            u8 iv[32];
            // The call may advance the IV in place, so it works on a copy and the vector stays
            // intact for the next run.
            memcpy(iv, v.iv, v.ivlen);
            blkcipher_call desc = {tfm, iv, 0};
            const u8* from = encrypt ? v.pt : v.ct;
            const u8* to = encrypt ? v.ct : v.pt;
            src.lay(from, v.len, r.in);
            sg_buf& target = r.in_place ? src : dst;
            // The destination is not cleared, yet a cipher that writes nothing is still caught:
            // directions alternate, so dst holds the previous result, which is the input of this
            // call and not its expected output.
            if (!r.in_place) target.lay(nullptr, v.len, r.out);
            int err = encrypt ? crypto_blkcipher_encrypt_iv(&desc, target.sg, src.sg, v.len)
                              : crypto_blkcipher_decrypt_iv(&desc, target.sg, src.sg, v.len);
            KT_EXPECT_EQ(t, err, 0);
            if (!KT_EXPECT(t, target.holds(to)))
                printk("  %s %s over %u bytes, layouts %d/%d\n", v.alg, encrypt ? "enc" : "dec", v.len,
                       static_cast<int>(r.in), static_cast<int>(r.out));
            // The same final IV is expected in both directions. In CBC, for example, it is the
            // last ciphertext block either way.
            if (v.iv_outlen) KT_EXPECT(t, !memcmp(iv, v.iv_out, v.iv_outlen));
        }
    }
out:
    crypto_free_blkcipher(tfm);
}

}  // namespace

KTEST_SUITE(hashes_match_host) {
    for (const auto& v : vectors::hash_vecs) check_hash(t, v);
}

KTEST_SUITE(ciphers_match_host) {
    for (const auto& v : vectors::cipher_vecs) check_cipher(t, v);
}

// Feeds 1000 chunks of 1000 bytes to each hash. With 64-byte blocks a chunk is 15 blocks and 40
// bytes over, so the updates keep starting at different fills of the partial block.
KTEST_SUITE(million_a) {
    auto* chunk = static_cast<u8*>(kmalloc(1000, GFP_KERNEL));
    KT_ASSERT(t, chunk);
    memset(chunk, 'a', 1000);
    for (const auto& v : vectors::million_vecs) {
        crypto_shash* tfm = crypto_alloc_shash(v.alg, 0, 0);
        if (!KT_EXPECT(t, !IS_ERR(tfm))) continue;
        SHASH_DESC_ON_STACK(desc, tfm);
        desc->flags = 0;
        KT_EXPECT_EQ(t, crypto_shash_init(desc), 0);
        for (int i = 0; i < 1000; i++) KT_EXPECT_EQ(t, crypto_shash_update(desc, chunk, 1000), 0);
        u8 out[32];
        KT_EXPECT_EQ(t, crypto_shash_final(desc, out), 0);
        KT_EXPECT(t, !memcmp(out, v.out, v.olen));
        crypto_free_shash(tfm);
    }
    kfree(chunk);
}

// A module that links against the round tables reads the tables' words at
// the exported address, not a pointer to them.
KTEST_SUITE(aes_tables_exported_as_data) {
    const struct {
        const char* name;
        const u32 (*table)[256];
        // AES maps byte 0 to 0x63, and 0x63 times 2 and 3 in its field gives 0xc6 and 0xa5, hence
        // 0xa56363c6. The inverse tables start from 0x52 in the same way.
        u32 first;  // the word for input byte 0 in column 0
    } cases[] = {
        {"crypto_ft_tab", crypto_ft_tab, 0xa56363c6},
        {"crypto_fl_tab", crypto_fl_tab, 0x00000063},
        {"crypto_it_tab", crypto_it_tab, 0x50a7f451},
        {"crypto_il_tab", crypto_il_tab, 0x00000052},
    };
    for (const auto& c : cases) {
        const auto* exported = static_cast<const u32*>(__symbol_get(c.name));
        KT_ASSERT(t, exported);
        // The literal pins the contents themselves; the comparison after it shows only that the
        // export and the linked table agree, over all 4096 bytes.
        KT_EXPECT_EQ(t, exported[0], c.first);
        KT_EXPECT(t, !memcmp(exported, c.table, 4 * 256 * sizeof(u32)));
        // Each successful lookup takes a reference that must be given back.
        __symbol_put(c.name);
    }
}

// What a loadable AEAD user, template or block-cipher mode links against
// resolves to the image's own definitions.
KTEST_SUITE(aead_and_walk_interface_exported) {
    const struct {
        const char* name;
        const void* addr;
    } cases[] = {
        {"crypto_aead_type", &crypto_aead_type},
        {"crypto_nivaead_type", &crypto_nivaead_type},
        {"crypto_alloc_aead", reinterpret_cast<const void*>(&crypto_alloc_aead)},
        {"crypto_aead_setauthsize", reinterpret_cast<const void*>(&crypto_aead_setauthsize)},
        {"crypto_lookup_aead", reinterpret_cast<const void*>(&crypto_lookup_aead)},
        {"crypto_grab_aead", reinterpret_cast<const void*>(&crypto_grab_aead)},
        {"aead_geniv_alloc", reinterpret_cast<const void*>(&aead_geniv_alloc)},
        {"aead_geniv_free", reinterpret_cast<const void*>(&aead_geniv_free)},
        {"aead_geniv_init", reinterpret_cast<const void*>(&aead_geniv_init)},
        {"aead_geniv_exit", reinterpret_cast<const void*>(&aead_geniv_exit)},
        {"blkcipher_walk_virt", reinterpret_cast<const void*>(&blkcipher_walk_virt)},
        {"blkcipher_walk_phys", reinterpret_cast<const void*>(&blkcipher_walk_phys)},
        {"blkcipher_walk_virt_block", reinterpret_cast<const void*>(&blkcipher_walk_virt_block)},
        {"blkcipher_aead_walk_virt_block", reinterpret_cast<const void*>(&blkcipher_aead_walk_virt_block)},
        {"blkcipher_walk_done", reinterpret_cast<const void*>(&blkcipher_walk_done)},
        {"ablkcipher_walk_phys", reinterpret_cast<const void*>(&ablkcipher_walk_phys)},
        {"ablkcipher_walk_done", reinterpret_cast<const void*>(&ablkcipher_walk_done)},
        {"__ablkcipher_walk_complete", reinterpret_cast<const void*>(&__ablkcipher_walk_complete)},
    };
    for (const auto& c : cases) {
        const void* exported = __symbol_get(c.name);
        // A missing symbol comes back as null and fails here. The loop goes on so that one run
        // reports each bad name, and only a found symbol is released.
        if (!KT_EXPECT(t, exported == c.addr)) pr_info("ktest: %s is not exported\n", c.name);
        if (exported) __symbol_put(c.name);
    }
}
