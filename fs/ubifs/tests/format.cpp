// UBIFS on-flash formats: name hashes, LEB-properties geometry and bit
// packing, node checks, padding and the classification of scanned bytes.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../ubifs.h"
#include "ubifs_mount_fixture.h"

namespace {

KTEST_SUITE(name_hashes) {
    struct {
        const char* name;
        int len;
        u32 r5, test;
    } cases[] = {
        {"", 0, 3, 3},
        {"abc", 3, 0x22d0aa, 0x636261},
        // Bytes from 0x80 count as negative in the R5 hash.
        {"\x80\xff", 2, 0x1ffc337d, 0xff80},
        {"rootfs", 6, 0x1429cdff, 0x746f6f72 & 0x1FFFFFFF},
    };
    for (auto& k : cases) {
        KT_EXPECT_EQ(t, key_r5_hash(k.name, k.len), k.r5);
        KT_EXPECT_EQ(t, key_test_hash(k.name, k.len), k.test);
    }
    // Only the first four bytes count in the test hash.
    KT_EXPECT_EQ(t, key_test_hash("abcdef", 6), key_test_hash("abcdxyz", 7));
}

KTEST_SUITE(key_order) {
    ubifs_key ino, data0, data9, dent, xent, next_ino;
    ino_key_init(&ino, 7);
    data_key_init(&data0, 7, 0);
    data_key_init(&data9, 7, 9);
    key_make(&dent, 7, UBIFS_DENT_KEY, 5);
    key_make(&xent, 7, UBIFS_XENT_KEY, 3);
    ino_key_init(&next_ino, 8);
    const ubifs_key* order[] = {&ino, &data0, &data9, &dent, &xent, &next_ino};
    for (unsigned i = 0; i + 1 < sizeof(order) / sizeof(order[0]); i++) KT_EXPECT(t, keys_cmp(order[i], order[i + 1]) < 0);
    u8 raw[16];
    key_write(&data9, raw);
    ubifs_key back;
    key_read(raw, &back);
    KT_EXPECT(t, keys_eq(&back, &data9));
    KT_EXPECT_EQ(t, raw[15], 0);
}

// The geometry of a 1000-LEB volume that may grow to 2048 LEBs.
KTEST_SUITE(lpt_geometry) {
    ubifs_info* c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
    KT_ASSERT(t, c);
    c->leb_size = 126976;
    c->min_io_size = 2048;
    c->max_leb_cnt = 2048;
    c->leb_cnt = 1000;
    c->main_lebs = 980;
    c->lpt_lebs = 2;
    c->lsave_cnt = 256;
    ubifs_calc_lpt_geom_only(c);
    KT_EXPECT_EQ(t, c->lpt_hght, 5);
    KT_EXPECT_EQ(t, c->pnode_cnt, 245);
    KT_EXPECT_EQ(t, c->nnode_cnt, 84);
    KT_EXPECT_EQ(t, c->space_bits, 14);
    KT_EXPECT_EQ(t, c->lpt_lnum_bits, 2);
    KT_EXPECT_EQ(t, c->lpt_offs_bits, 17);
    KT_EXPECT_EQ(t, c->lpt_spc_bits, 17);
    KT_EXPECT_EQ(t, c->pcnt_bits, 9);
    KT_EXPECT_EQ(t, c->lnum_bits, 11);
    KT_EXPECT_EQ(t, c->ltab_sz, 11);
    KT_EXPECT_EQ(t, c->lsave_sz, 355);
    KT_EXPECT_EQ(t, c->pnode_sz, 17);
    KT_EXPECT_EQ(t, c->nnode_sz, 12);
    KT_EXPECT_EQ(t, c->lpt_sz, 6144);
    c->big_lpt = 1;
    ubifs_calc_lpt_geom_only(c);
    KT_EXPECT_EQ(t, c->pnode_sz, 19);
    KT_EXPECT_EQ(t, c->nnode_sz, 14);
    KT_EXPECT_EQ(t, c->lpt_sz, 8192);
    kfree(c);
}

KTEST_SUITE(lpt_bit_unpacking) {
    const u8 buf[] = {0x78, 0x56, 0x34, 0x12, 0xA5, 0x0F};
    const u8* p = buf;
    int pos = 0;
    // A 32-bit value at bit 0 is four little-endian bytes.
    KT_EXPECT_EQ(t, ubifs_unpack_bits(&p, &pos, 32), 0x12345678u);
    KT_EXPECT(t, p == buf + 4 && pos == 0);
    KT_EXPECT_EQ(t, ubifs_unpack_bits(&p, &pos, 4), 0x5u);
    KT_EXPECT_EQ(t, ubifs_unpack_bits(&p, &pos, 6), 0x3Au);  // 0xA5 >> 4, then two bits of 0x0F
    KT_EXPECT(t, p == buf + 5 && pos == 2);
}

// What is kept compressed: not data below 128 bytes, not a saving below 64
// bytes; an unknown type does not decompress.
KTEST_SUITE(compressors) {
    static u8 in[4096], out[4096 + 256], back[4096];
    for (int i = 0; i < 4096; i++) in[i] = static_cast<u8>(i % 7);
    const int types[] = {UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB};
    for (int type : types) {
        struct {
            int len;
            bool compressible;
            bool kept;
        } cases[] = {{127, true, false}, {128, true, true}, {4096, true, true}, {4096, false, false}};
        for (auto& k : cases) {
            if (!k.compressible) {
                u32 x = 1;
                for (int i = 0; i < k.len; i++) {
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    in[i] = static_cast<u8>(x);
                }
            }
            int out_len = sizeof(out), t2 = type;
            ubifs_compress(in, k.len, out, &out_len, &t2);
            KT_EXPECT_EQ(t, t2 == type, k.kept);
            if (k.kept) KT_EXPECT(t, out_len <= k.len - UBIFS_MIN_COMPRESS_DIFF);
            int back_len = sizeof(back);
            KT_EXPECT_EQ(t, ubifs_decompress(out, out_len, back, &back_len, t2), 0);
            KT_EXPECT(t, back_len == k.len && !memcmp(back, in, k.len));
            for (int i = 0; i < 4096; i++) in[i] = static_cast<u8>(i % 7);
        }
    }
    int len = sizeof(back);
    KT_EXPECT_EQ(t, ubifs_decompress(in, 16, back, &len, 3), -EINVAL);
}

// Node checks, padding and scanning need a mounted file system's limits.
KTEST_SUITE(node_checks) {
    ubifs_mount_fixture m("lzo", "fmt_lzo");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    alignas(8) static u8 buf[4096];

    auto make_pad = [&](int pad_len) {
        memset(buf, 0, sizeof(buf));
        ubifs_pad(c, buf, UBIFS_PAD_NODE_SZ + pad_len);
    };
    // A gap of 32 bytes gets a padding node and four zero bytes; 24 bytes
    // get padding bytes.
    memset(buf, 0x11, sizeof(buf));
    ubifs_pad(c, buf, 32);
    auto* pad = reinterpret_cast<ubifs_pad_node*>(buf);
    KT_EXPECT_EQ(t, pad->ch.node_type, UBIFS_PAD_NODE);
    KT_EXPECT_EQ(t, pad->pad_len, 4u);
    KT_EXPECT_EQ(t, buf[28] | buf[29] | buf[30] | buf[31], 0);
    KT_EXPECT_EQ(t, ubifs_check_node(c, buf, c->main_first, 0, 1, 1), 0);
    memset(buf, 0x11, sizeof(buf));
    ubifs_pad(c, buf, 24);
    KT_EXPECT(t, buf[0] == UBIFS_PADDING_BYTE && buf[23] == UBIFS_PADDING_BYTE && buf[24] == 0x11);

    struct {
        const char* what;
        void (*spoil)(u8*);
        int err;
    } cases[] = {
        {"bad magic", [](u8* b) { b[0] ^= 1; }, -EUCLEAN},
        {"type 12", [](u8* b) { b[20] = 12; }, -EINVAL},
        {"pad node 27 bytes", [](u8* b) { b[16] = 27; }, -EINVAL},
        {"bad crc", [](u8* b) { b[24] ^= 1; }, -EUCLEAN},
    };
    for (auto& k : cases) {
        make_pad(4);
        k.spoil(buf);
        if (!KT_EXPECT_EQ(t, ubifs_check_node(c, buf, c->main_first, 0, 1, 1), k.err)) printk("  case: %s\n", k.what);
    }

    // A directory entry with a 255-byte name is 312 bytes; 256 is too long.
    for (int nlen = 255; nlen <= 256; nlen++) {
        memset(buf, 0, sizeof(buf));
        auto* dent = reinterpret_cast<ubifs_dent_node*>(buf);
        dent->ch.node_type = UBIFS_DENT_NODE;
        dent->nlen = nlen;
        memset(dent->name, 'n', nlen);
        int len = UBIFS_DENT_NODE_SZ + nlen + 1;
        dent->ch.magic = UBIFS_NODE_MAGIC;
        dent->ch.len = len;
        dent->ch.crc = crc32_le(0xFFFFFFFF, buf + 8, len - 8);
        KT_EXPECT_EQ(t, ubifs_check_node(c, buf, c->main_first, 0, 1, 1), nlen == 255 ? 0 : -EINVAL);
    }

    // What scanning makes of the bytes at one position.
    memset(buf, 0xFF, sizeof(buf));
    KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, 4096, c->main_first, 0, 1), SCANNED_EMPTY_SPACE);
    memset(buf, UBIFS_PADDING_BYTE, 8);
    KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, 4096, c->main_first, 0, 1), 8);
    buf[1] = 0;
    KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, 4096, c->main_first, 0, 1), SCANNED_GARBAGE);
    make_pad(12);
    KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, 4096, c->main_first, 0, 1), 40);
    // A padding node whose length and padding do not end 8-aligned.
    pad->pad_len = 13;
    pad->ch.crc = crc32_le(0xFFFFFFFF, buf + 8, UBIFS_PAD_NODE_SZ - 8);
    KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, 4096, c->main_first, 0, 1), SCANNED_A_BAD_PAD_NODE);
}

}  // namespace
