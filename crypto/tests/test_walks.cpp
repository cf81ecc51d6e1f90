// The block-cipher walks over scatter lists: the steps they offer (fast,
// bounced across a boundary, through the scratch page), the IV copy, the
// physical and AEAD forms, and the asynchronous walk with its queue of
// bounced blocks written out at completion. A stand-in cipher inverts each
// byte, so the data shows whether every byte was processed once.
#include <ulvek/crypto.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/string.h>

namespace {

constexpr unsigned kPage = 4096;

struct fake_cipher {
    crypto_alg alg = {};
    crypto_blkcipher tfm = {};
    fake_cipher(unsigned blocksize, unsigned alignmask, unsigned ivsize) {
        alg.blocksize = blocksize;
        alg.align_mask = alignmask;
        alg.ops.blkcipher.ivsize = ivsize;
        tfm.base.alg = &alg;
    }
};

// Two pages: source and destination lists point into them.
struct pages {
    u8* src = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 1));
    u8* dst = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 1));
    ~pages() {
        free_pages(reinterpret_cast<unsigned long>(src), 1);
        free_pages(reinterpret_cast<unsigned long>(dst), 1);
    }
    void fill() {
        for (unsigned k = 0; k < 2 * kPage; k++) src[k] = static_cast<u8>(k * 13 + 1);
        memset(dst, 0, 2 * kPage);
    }
};

void set_buf(scatterlist* sg, u8* buf, unsigned len) {
    sg_set_page(sg, virt_to_page(buf), len, reinterpret_cast<unsigned long>(buf) & (kPage - 1));
}

// Entries of the given lengths, one after another from buf.
void make_list(scatterlist* sg, u8* buf, const unsigned* lens, unsigned n) {
    sg_init_table(sg, n);
    for (unsigned k = 0; k < n; k++) {
        set_buf(&sg[k], buf, lens[k]);
        buf += lens[k];
    }
}

bool inverted(const u8* dst, const u8* src, unsigned n) {
    for (unsigned k = 0; k < n; k++)
        if (dst[k] != static_cast<u8>(~src[k])) return false;
    return true;
}

void invert(u8* d, const u8* s, unsigned n) {
    for (unsigned k = 0; k < n; k++) d[k] = static_cast<u8>(~s[k]);
}

}  // namespace

KTEST_SUITE(blkcipher_walk_steps) {
    pages p;
    KT_ASSERT(t, p.src && p.dst);
    fake_cipher c(16, 0, 16);
    u8 iv[16] = {};
    blkcipher_call desc = {&c.tfm, iv, 0};
    scatterlist s[2], d[2];
    blkcipher_walk walk;

    // Nothing to do: 0, no step.
    p.fill();
    const unsigned one[] = {64};
    make_list(s, p.src, one, 1);
    blkcipher_walk_init(&walk, s, s, 0);
    KT_EXPECT_EQ(t, blkcipher_walk_virt(&desc, &walk), 0);
    KT_EXPECT_EQ(t, walk.nbytes, 0u);

    // 64 aligned bytes in place: one step, source and destination the same.
    blkcipher_walk_init(&walk, s, s, 64);
    KT_EXPECT_EQ(t, blkcipher_walk_virt(&desc, &walk), 0);
    KT_EXPECT_EQ(t, walk.nbytes, 64u);
    KT_EXPECT(t, walk.src.virt.addr == p.src && walk.dst.virt.addr == p.src);
    KT_EXPECT_EQ(t, blkcipher_walk_done(&desc, &walk, 0), 0);
    KT_EXPECT_EQ(t, walk.nbytes, 0u);

    // A block split 8 + 24 between entries: a bounced step of 16, then a
    // fast one of 16; every byte processed once.
    p.fill();
    const unsigned split[] = {8, 24};
    make_list(s, p.src, split, 2);
    make_list(d, p.dst, split, 2);
    blkcipher_walk_init(&walk, d, s, 32);
    int err = blkcipher_walk_virt(&desc, &walk);
    unsigned steps[4] = {}, nsteps = 0;
    while (walk.nbytes && nsteps < 4) {
        steps[nsteps++] = walk.nbytes;
        invert(walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
        err = blkcipher_walk_done(&desc, &walk, 0);
    }
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, nsteps, 2u);
    KT_EXPECT(t, steps[0] == 16 && steps[1] == 16);
    KT_EXPECT(t, inverted(p.dst, p.src, 32));

    // Source and destination at different offsets of one page: mapped apart.
    p.fill();
    const unsigned whole[] = {32};
    make_list(s, p.src, whole, 1);
    make_list(d, p.src + 64, whole, 1);
    blkcipher_walk_init(&walk, d, s, 32);
    KT_EXPECT_EQ(t, blkcipher_walk_virt(&desc, &walk), 0);
    KT_EXPECT(t, walk.src.virt.addr == p.src && walk.dst.virt.addr == p.src + 64);
    KT_EXPECT_EQ(t, blkcipher_walk_done(&desc, &walk, 0), 0);

    // Too short for one block: EINVAL, the bad-length flag set.
    blkcipher_walk_init(&walk, s, s, 15);
    KT_EXPECT_EQ(t, blkcipher_walk_virt(&desc, &walk), -EINVAL);
    KT_EXPECT(t, desc.flags & CRYPTO_TFM_RES_BAD_BLKLEN);

    // Steps of 16 for a cipher of block 1 over 20 bytes: 20 offered, 16
    // taken, the other 4 offered next.
    fake_cipher stream(1, 0, 16);
    blkcipher_call sdesc = {&stream.tfm, iv, 0};
    make_list(s, p.src, whole, 1);
    blkcipher_walk_init(&walk, s, s, 20);
    KT_EXPECT_EQ(t, blkcipher_walk_virt_block(&sdesc, &walk, 16), 0);
    KT_EXPECT_EQ(t, walk.nbytes, 20u);
    KT_EXPECT_EQ(t, blkcipher_walk_done(&sdesc, &walk, 4), 0);
    KT_EXPECT_EQ(t, walk.nbytes, 4u);
    KT_EXPECT_EQ(t, blkcipher_walk_done(&sdesc, &walk, 0), 0);
}

KTEST_SUITE(blkcipher_walk_iv_phys_and_aead) {
    pages p;
    KT_ASSERT(t, p.src && p.dst);
    // An IV at an odd address, alignment mask 3: the walk works on an
    // aligned copy, and the caller's IV holds the last value.
    fake_cipher c(16, 3, 16);
    alignas(4) u8 ivbuf[20] = {};
    u8* iv = ivbuf + 1;
    blkcipher_call desc = {&c.tfm, iv, 0};
    scatterlist s[2], d[2];
    const unsigned whole[] = {48};
    p.fill();
    make_list(s, p.src, whole, 1);
    blkcipher_walk walk;
    blkcipher_walk_init(&walk, s, s, 48);
    KT_EXPECT_EQ(t, blkcipher_walk_virt(&desc, &walk), 0);
    KT_EXPECT(t, walk.iv != iv && !(reinterpret_cast<unsigned long>(walk.iv) & 3));
    memset(walk.iv, 0x5a, 16);
    KT_EXPECT_EQ(t, blkcipher_walk_done(&desc, &walk, 0), 0);
    u8 want[16];
    memset(want, 0x5a, 16);
    KT_EXPECT(t, !memcmp(iv, want, 16));
    // With nothing to do the IV is left alone, copied nowhere.
    blkcipher_walk_init(&walk, s, s, 0);
    memset(iv, 0x11, 16);
    KT_EXPECT_EQ(t, blkcipher_walk_virt(&desc, &walk), 0);
    KT_EXPECT(t, walk.iv == iv && iv[0] == 0x11 && iv[15] == 0x11);

    // Misaligned data goes through the scratch page: an aligned step of
    // which only the processed part is copied out; the bytes handed back
    // come again in the next step.
    alignas(4) u8 aligned_iv[16] = {};
    blkcipher_call adesc = {&c.tfm, aligned_iv, 0};
    p.fill();
    make_list(s, p.src + 1, whole, 1);
    make_list(d, p.dst + 1, whole, 1);
    blkcipher_walk_init(&walk, d, s, 48);
    KT_EXPECT_EQ(t, blkcipher_walk_virt(&adesc, &walk), 0);
    KT_EXPECT_EQ(t, walk.nbytes, 48u);
    u8* step = walk.src.virt.addr;
    KT_EXPECT(t, step == walk.dst.virt.addr && !(reinterpret_cast<unsigned long>(step) & 3));
    KT_EXPECT(t, (step < p.src || step >= p.src + 2 * kPage) && (step < p.dst || step >= p.dst + 2 * kPage));
    invert(walk.dst.virt.addr, walk.src.virt.addr, 32);
    KT_EXPECT_EQ(t, blkcipher_walk_done(&adesc, &walk, 16), 0);
    KT_EXPECT_EQ(t, walk.nbytes, 16u);
    invert(walk.dst.virt.addr, walk.src.virt.addr, 16);
    KT_EXPECT_EQ(t, blkcipher_walk_done(&adesc, &walk, 0), 0);
    KT_EXPECT(t, inverted(p.dst + 1, p.src + 1, 48) && p.dst[0] == 0 && p.dst[49] == 0);

    // The physical walk names pages and offsets: a fast step where the data
    // lies, a bounced one across the entries, data processed once.
    fake_cipher plain(16, 0, 16);
    blkcipher_call pdesc = {&plain.tfm, ivbuf, 0};
    const unsigned split[] = {8, 40};
    p.fill();
    make_list(s, p.src + 100, split, 2);
    make_list(d, p.dst + 100, split, 2);
    blkcipher_walk_init(&walk, d, s, 48);
    int err = blkcipher_walk_phys(&pdesc, &walk);
    unsigned nsteps = 0;
    bool first_bounced = false;
    while (walk.nbytes && nsteps < 8) {
        u8* sa = static_cast<u8*>(page_address(walk.src.phys.pg)) + walk.src.phys.offset;
        u8* da = static_cast<u8*>(page_address(walk.dst.phys.pg)) + walk.dst.phys.offset;
        if (!nsteps) first_bounced = sa < p.src || sa >= p.src + 2 * kPage;
        invert(da, sa, walk.nbytes);
        nsteps++;
        err = blkcipher_walk_done(&pdesc, &walk, 0);
    }
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, nsteps, 2u);
    KT_EXPECT(t, first_bounced);
    KT_EXPECT(t, inverted(p.dst + 100, p.src + 100, 48));

    // The AEAD form takes the cipher block size, IV size and alignment of
    // the AEAD transform.
    crypto_alg aalg = {};
    aalg.blocksize = 8;
    aalg.align_mask = 0;
    crypto_aead aead = {};
    aead.base.alg = &aalg;
    aead.base.ops.aead.ivsize = 12;
    make_list(s, p.src, whole, 1);
    blkcipher_walk_init(&walk, s, s, 12);
    KT_EXPECT_EQ(t, blkcipher_aead_walk_virt_block(&pdesc, &walk, &aead, 4), 0);
    KT_EXPECT(t, walk.cipher_blocksize == 8 && walk.ivsize == 12 && walk.walk_blocksize == 4);
    KT_EXPECT_EQ(t, walk.nbytes, 12u);
    KT_EXPECT_EQ(t, blkcipher_walk_done(&pdesc, &walk, 0), 0);
}

KTEST_SUITE(ablkcipher_walk_queue) {
    pages p;
    KT_ASSERT(t, p.src && p.dst);
    fake_cipher c(16, 3, 16);
    c.tfm.base.ops.ablkcipher.ivsize = 16;
    u8 iv[16] = {};
    ablkcipher_req req = {};
    req.base.tfm = &c.tfm.base;
    req.info = iv;
    scatterlist s[3], d[3];
    // A block split 8 + 24, and a misaligned entry at the end.
    p.fill();
    sg_init_table(s, 3);
    set_buf(&s[0], p.src, 8);
    set_buf(&s[1], p.src + 8, 24);
    set_buf(&s[2], p.src + 1001, 16);
    sg_init_table(d, 3);
    set_buf(&d[0], p.dst, 8);
    set_buf(&d[1], p.dst + 8, 24);
    set_buf(&d[2], p.dst + 1001, 16);
    ablkcipher_walk walk;
    ablkcipher_walk_init(&walk, d, s, 48);
    int err = ablkcipher_walk_phys(&req, &walk);
    unsigned nsteps = 0, slow = 0;
    while (walk.nbytes && nsteps < 8) {
        u8* sa = static_cast<u8*>(page_address(walk.src.pg)) + walk.src.offset;
        u8* da = static_cast<u8*>(page_address(walk.dst.pg)) + walk.dst.offset;
        if (walk.flags & ABLK_WALK_SLOW) {
            slow++;
            KT_EXPECT(t, sa == da);  // the bounce block works in place
        }
        invert(da, sa, walk.nbytes);
        nsteps++;
        err = ablkcipher_walk_done(&req, &walk, 0);
    }
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, nsteps, 3u);
    KT_EXPECT_EQ(t, slow, 2u);
    // The fast step wrote in place; the bounced blocks wait for completion.
    KT_EXPECT(t, inverted(p.dst + 16, p.src + 16, 16));
    KT_EXPECT(t, !inverted(p.dst, p.src, 16) && !inverted(p.dst + 1001, p.src + 1001, 16));
    KT_EXPECT(t, !list_empty(&walk.buffers));
    ablkcipher_walk_complete(&walk);
    KT_EXPECT(t, list_empty(&walk.buffers));
    KT_EXPECT(t, inverted(p.dst, p.src, 32));
    KT_EXPECT(t, inverted(p.dst + 1001, p.src + 1001, 16));
}

// How many entries a byte count spans: too short for the first entry, or
// longer than the whole list, is -1.
KTEST_SUITE(scatter_entries_spanned) {
    pages p;
    const unsigned lens[] = {100, 100, 50};
    scatterlist sg[3];
    make_list(sg, p.src, lens, 3);
    const struct {
        int nbytes, entries;
    } cases[] = {{99, -1}, {100, 1}, {101, 2}, {150, 2}, {200, 2}, {201, 3}, {250, 3}, {251, -1}, {1000, -1}};
    // The byte count rides along in the compared values, so a failure names its row.
    for (const auto& c : cases)
        KT_EXPECT_EQ(t, c.nbytes * 10 + scatterwalk_bytes_sglen(sg, c.nbytes), c.nbytes * 10 + c.entries);
}
