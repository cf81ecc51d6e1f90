// The compressors: "deflate" gives byte for byte what the host's zlib gives
// with the same settings and reads it back; "lzo" round-trips; both refuse
// short output room and damaged input with EINVAL, leaving the length.
#include <ulvek/crypto.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/lzo.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "crypto-fixture.h"
#include "crypto_vectors.h"

namespace {

constexpr unsigned kRoom = 16384;

struct buffers {
    u8* out = static_cast<u8*>(vmalloc(kRoom));
    u8* back = static_cast<u8*>(vmalloc(kRoom));
    ~buffers() {
        vfree(out);
        vfree(back);
    }
};

}  // namespace

KTEST_SUITE(deflate_matches_host) {
    crypto_comp* c = crypto_alloc_comp("deflate", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    KT_EXPECT_STREQ(t, crypto_comp_tfm(c)->alg->driver, "deflate-generic");
    buffers b;
    KT_ASSERT(t, b.out && b.back);
    for (const auto& v : vectors::deflate_vecs) {
        unsigned dlen = kRoom;
        KT_EXPECT_EQ(t, crypto_comp_compress(c, v.in, v.in_len, b.out, &dlen), 0);
        KT_EXPECT_EQ(t, dlen, v.out_len);
        KT_EXPECT(t, dlen == v.out_len && !memcmp(b.out, v.out, dlen));
        dlen = kRoom;
        KT_EXPECT_EQ(t, crypto_comp_decompress(c, v.out, v.out_len, b.back, &dlen), 0);
        KT_EXPECT(t, dlen == v.in_len && !memcmp(b.back, v.in, dlen));
    }

    // 4096 zero bytes fit their own size; incompressible data does not.
    const auto& zeros = vectors::deflate_vecs[2];
    unsigned dlen = 4096;
    KT_EXPECT_EQ(t, crypto_comp_compress(c, zeros.in, 4096, b.out, &dlen), 0);
    const auto& noise = vectors::deflate_vecs[6];
    dlen = noise.in_len;
    KT_EXPECT_EQ(t, crypto_comp_compress(c, noise.in, noise.in_len, b.out, &dlen), -EINVAL);
    KT_EXPECT_EQ(t, dlen, noise.in_len);

    // Output room short by one, a cut stream and a damaged one.
    const auto& text = vectors::deflate_vecs[3];
    dlen = text.in_len - 1;
    KT_EXPECT_EQ(t, crypto_comp_decompress(c, text.out, text.out_len, b.back, &dlen), -EINVAL);
    KT_EXPECT_EQ(t, dlen, text.in_len - 1);
    dlen = kRoom;
    KT_EXPECT_EQ(t, crypto_comp_decompress(c, text.out, text.out_len / 2, b.back, &dlen), -EINVAL);
    memcpy(b.out, text.out, text.out_len);
    b.out[0] ^= 0x06;  // an invalid block type
    dlen = kRoom;
    KT_EXPECT_EQ(t, crypto_comp_decompress(c, b.out, text.out_len, b.back, &dlen), -EINVAL);
    crypto_free_comp(c);
}

KTEST_SUITE(lzo_round_trip) {
    crypto_comp* c = crypto_alloc_comp("lzo", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    buffers b;
    KT_ASSERT(t, b.out && b.back);
    for (const auto& v : vectors::deflate_vecs) {
        unsigned clen = kRoom;
        KT_EXPECT_EQ(t, crypto_comp_compress(c, v.in, v.in_len, b.out, &clen), 0);
        KT_EXPECT(t, clen <= lzo1x_worst_compress(v.in_len));
        unsigned dlen = kRoom;
        KT_EXPECT_EQ(t, crypto_comp_decompress(c, b.out, clen, b.back, &dlen), 0);
        KT_EXPECT(t, dlen == v.in_len && !memcmp(b.back, v.in, dlen));
        if (v.in_len < 64) continue;
        // Cut short, or too little room: refused, length kept.
        dlen = kRoom;
        KT_EXPECT_EQ(t, crypto_comp_decompress(c, b.out, clen - 1, b.back, &dlen), -EINVAL);
        KT_EXPECT_EQ(t, dlen, kRoom);
        dlen = v.in_len - 1;
        KT_EXPECT_EQ(t, crypto_comp_decompress(c, b.out, clen, b.back, &dlen), -EINVAL);
    }
    crypto_free_comp(c);
}

// The record names the algorithm; its count goes up by one for each
// transform held (the flash file system holds one of each compressor for
// as long as it is registered, so the count is taken, not assumed).
KTEST_SUITE(compressors_in_proc) {
    auto refcnt = [](const char* rec) {
        const char* r = strstr(rec, "refcnt       : ");
        return r ? static_cast<int>(simple_strtol(r + 15, nullptr, 10)) : -1;
    };
    char* text = read_proc_crypto();
    KT_ASSERT(t, text);
    char rec[512];
    KT_EXPECT(t, proc_crypto_record(text, "deflate-generic", rec, sizeof rec));
    kfree(text);
    int before = refcnt(rec);
    KT_EXPECT(t, before >= 1);
    char* cut = strstr(rec, "refcnt");
    char* eol = cut ? strchr(cut, '\n') : nullptr;
    if (KT_EXPECT(t, eol)) memmove(cut, eol + 1, strlen(eol + 1) + 1);
    KT_EXPECT_STREQ(t, rec,
                    "name         : deflate\n"
                    "driver       : deflate-generic\n"
                    "module       : kernel\n"
                    "priority     : 0\n"
                    "selftest     : passed\n"
                    "type         : compression\n");

    crypto_comp* c = crypto_alloc_comp("deflate", 0, 0);
    KT_ASSERT(t, !IS_ERR(c));
    text = read_proc_crypto();
    KT_ASSERT(t, text);
    KT_EXPECT(t, proc_crypto_record(text, "deflate-generic", rec, sizeof rec));
    KT_EXPECT_EQ(t, refcnt(rec), before + 1);
    KT_EXPECT(t, proc_crypto_record(text, "lzo-generic", rec, sizeof rec) && strstr(rec, "name         : lzo\n"));
    kfree(text);
    crypto_free_comp(c);
    text = read_proc_crypto();
    KT_ASSERT(t, text);
    KT_EXPECT(t, proc_crypto_record(text, "deflate-generic", rec, sizeof rec));
    KT_EXPECT_EQ(t, refcnt(rec), before);
    kfree(text);
}
