// Concatenated flash devices over RAM-backed chips: geometry and erase
// regions, operations split at the chips' boundary (reads, writes,
// gathered writes, spare areas, erases with their failure address, bad
// blocks), ECC outcomes kept across pieces, and the chips that cannot join.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/concat.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>

#include "drivers/mtd/tests/ram_flash.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr u32 KB = 1024;

int erase(mtd_device* m, u64 at, u64 len, u64* fail = nullptr) {
    erase_request req = {};
    req.device = m;
    req.address = at;
    req.length = len;
    int ret = mtd_erase(m, &req);
    if (fail) *fail = req.fail_address;
    return ret;
}

}  // namespace

// Two 1 MiB chips of 64 KiB blocks (32 pages of 2 KiB).
KTEST_SUITE(mtd_concat_uniform_chips) {
    ram_flash a("kt-cat-a", 16, 32, 2048, 64), b("kt-cat-b", 16, 32, 2048, 64);
    KT_ASSERT(t, a.ok() && b.ok());
    a.mtd.flags = 0;  // a read-only chip beside a writeable one
    b.set_bad(3);
    b.mtd.ecc_stats.bad_blocks = 1;
    a.mtd.bitflip_threshold = b.mtd.bitflip_threshold = 1;  // one corrected bit is worth scrubbing
    mtd_device* subs[] = {&a.mtd, &b.mtd};
    mtd_device* m = mtd_concat_create(subs, 2, "kt-cat");
    KT_ASSERT(t, m != nullptr);
    KT_EXPECT_EQ(t, m->size, 2048ull * KB);
    KT_EXPECT_EQ(t, m->erasesize, 64 * KB);
    KT_EXPECT_EQ(t, m->numeraseregions, 0);
    KT_EXPECT_EQ(t, m->writesize, 2048u);
    KT_EXPECT_EQ(t, m->oobsize, 64u);
    KT_EXPECT(t, m->flags & FLAG_WRITEABLE);
    KT_EXPECT_EQ(t, m->ecc_stats.bad_blocks, 1u);
    KT_EXPECT_STREQ(t, m->name, "kt-cat");
    KT_EXPECT(t, log_count("into device \"kt-cat\"") > 0);
    a.mtd.flags = FLAG_WRITEABLE;

    // 128 KiB across the boundary: 64 KiB from each chip.
    auto* buf = static_cast<u8*>(vmalloc(128 * KB));
    auto* back = static_cast<u8*>(vmalloc(128 * KB));
    KT_ASSERT(t, buf && back);
    for (u32 i = 0; i < 128 * KB; i++) buf[i] = static_cast<u8>(i * 7 + 1);
    size_t ret;
    const u64 at = 1024 * KB - 64 * KB;
    KT_EXPECT_EQ(t, mtd_write(m, at, 128 * KB, &ret, buf), 0);
    KT_EXPECT_EQ(t, ret, 128 * KB);
    KT_EXPECT(t, memcmp(a.page_data(15 * 32), buf, 2048) == 0);
    KT_EXPECT(t, memcmp(b.page_data(0), buf + 64 * KB, 2048) == 0);
    unsigned reads_a = a.reads, reads_b = b.reads;
    KT_EXPECT_EQ(t, mtd_read(m, at, 128 * KB, &ret, back), 0);
    KT_EXPECT_EQ(t, ret, 128 * KB);
    KT_EXPECT(t, memcmp(back, buf, 128 * KB) == 0);
    KT_EXPECT_EQ(t, a.reads, reads_a + 1);
    KT_EXPECT_EQ(t, b.reads, reads_b + 1);

    // Spare areas of the last page of one chip and the first of the next.
    u8 oob[128], oob_back[128];
    for (u32 i = 0; i < sizeof oob; i++) oob[i] = static_cast<u8>(0x40 + i);
    mtd_oob_request ops = {OOB_PLACE, 0, 0, 128, 0, 0, nullptr, oob};
    KT_EXPECT_EQ(t, mtd_write_oob(m, 1024 * KB - 2048, &ops), 0);
    KT_EXPECT_EQ(t, ops.oob_returned_length, 128u);
    KT_EXPECT_EQ(t, a.page_oob(511)[63], oob[63]);
    KT_EXPECT_EQ(t, b.page_oob(0)[0], oob[64]);
    mtd_oob_request rd = {OOB_PLACE, 0, 0, 128, 0, 0, nullptr, oob_back};
    KT_EXPECT_EQ(t, mtd_read_oob(m, 1024 * KB - 2048, &rd), 0);
    KT_EXPECT_EQ(t, rd.oob_returned_length, 128u);
    KT_EXPECT(t, memcmp(oob, oob_back, sizeof oob) == 0);

    // The first piece uncorrectable, the second corrected: uncorrectable
    // wins, and both count.
    a.make_uncorrectable(15 * 32);
    b.flip(0, 5, 3);
    KT_EXPECT_EQ(t, mtd_read(m, at, 128 * KB, &ret, back), -EBADMSG);
    KT_EXPECT_EQ(t, ret, 128 * KB);
    KT_EXPECT_EQ(t, m->ecc_stats.failed, 1u);
    KT_EXPECT_EQ(t, m->ecc_stats.corrected, 1u);
    KT_EXPECT_EQ(t, mtd_read(m, at, 128 * KB, &ret, back), -EUCLEAN);
    KT_EXPECT(t, memcmp(back, buf, 128 * KB) == 0);

    // A gathered write of three vectors over the boundary.
    KT_EXPECT_EQ(t, erase(m, at, 128 * KB), 0);
    kvec v[3] = {{buf, 60 * KB}, {buf + 60 * KB, 8 * KB}, {buf + 68 * KB, 60 * KB}};
    KT_EXPECT_EQ(t, mtd_writev(m, v, 3, at, &ret), 0);
    KT_EXPECT_EQ(t, ret, 128 * KB);
    KT_EXPECT_EQ(t, mtd_read(m, at, 128 * KB, &ret, back), 0);
    KT_EXPECT(t, memcmp(back, buf, 128 * KB) == 0);
    kvec odd[1] = {{buf, 1000}};
    KT_EXPECT_EQ(t, mtd_writev(m, odd, 1, at, &ret), -EINVAL);

    // Erases: alignment, and a failure reported at its joined address.
    KT_EXPECT_EQ(t, erase(m, at + 2048, 64 * KB), -EINVAL);
    u64 fail = 0;
    KT_EXPECT_EQ(t, erase(m, at, 5 * 64 * KB, &fail), -EIO);  // b's block 3 is bad
    KT_EXPECT_EQ(t, fail, 1024ull * KB + 3 * 64 * KB);
    KT_EXPECT(t, a.page_data(15 * 32)[0] == 0xff && b.page_data(0)[0] == 0xff);

    // Bad blocks on the chip that holds them.
    KT_EXPECT_EQ(t, mtd_block_isbad(m, 1024 * KB + 3 * 64 * KB), 1);
    KT_EXPECT_EQ(t, mtd_block_isbad(m, 3 * 64 * KB), 0);
    KT_EXPECT_EQ(t, mtd_block_markbad(m, 1024 * KB + 5 * 64 * KB), 0);
    KT_EXPECT_EQ(t, mtd_block_isbad(m, 1024 * KB + 5 * 64 * KB), 1);
    KT_EXPECT_EQ(t, m->ecc_stats.bad_blocks, 2u);

    // Registered like any device, it reads through the registry.
    KT_ASSERT(t, add_mtd_device(m) == 0);
    mtd_device* found = get_mtd_device_nm("kt-cat");
    KT_EXPECT(t, found == m);
    if (!IS_ERR(found)) put_mtd_device(found);
    KT_EXPECT_EQ(t, del_mtd_device(m), 0);
    mtd_concat_destroy(m);
    vfree(buf);
    vfree(back);
}

// Chips of 64 KiB and 128 KiB blocks: two erase regions.
KTEST_SUITE(mtd_concat_erase_regions) {
    ram_flash small("kt-cat-s", 4, 32, 2048, 64), big("kt-cat-l", 2, 64, 2048, 64);
    KT_ASSERT(t, small.ok() && big.ok());
    mtd_device* subs[] = {&small.mtd, &big.mtd};
    mtd_device* m = mtd_concat_create(subs, 2, "kt-cat-r");
    KT_ASSERT(t, m != nullptr);
    KT_EXPECT_EQ(t, m->erasesize, 128 * KB);
    KT_ASSERT(t, m->numeraseregions == 2);
    KT_EXPECT_EQ(t, m->erase_regions[0].offset, 0ull);
    KT_EXPECT_EQ(t, m->erase_regions[0].erasesize, 64 * KB);
    KT_EXPECT_EQ(t, m->erase_regions[0].numblocks, 4u);
    KT_EXPECT_EQ(t, m->erase_regions[1].offset, 256ull * KB);
    KT_EXPECT_EQ(t, m->erase_regions[1].erasesize, 128 * KB);
    KT_EXPECT_EQ(t, m->erase_regions[1].numblocks, 2u);
    // Starting at a 64 KiB boundary of the first region and ending at a
    // 128 KiB one of the second: accepted; ending 64 KiB into a 128 KiB
    // block: refused.
    KT_EXPECT_EQ(t, erase(m, 64 * KB, 320 * KB), 0);
    KT_EXPECT_EQ(t, erase(m, 64 * KB, 256 * KB), -EINVAL);
    mtd_concat_destroy(m);
}

// Chips that cannot join: each refusal names the chip that differs.
KTEST_SUITE(mtd_concat_incompatible_chips) {
    ram_flash a("kt-cat-x", 4, 32, 2048, 64), other_oob("kt-cat-oob", 4, 32, 2048, 16),
        other_type("kt-cat-nor", 4, 32, 2048, 64);
    KT_ASSERT(t, a.ok() && other_oob.ok() && other_type.ok());
    other_type.mtd.type = MTD_TYPE_NOR;
    mtd_device* oob_pair[] = {&a.mtd, &other_oob.mtd};
    KT_EXPECT(t, mtd_concat_create(oob_pair, 2, "kt-cat-bad1") == nullptr);
    KT_EXPECT(t, log_count("Incompatible OOB or ECC data on \"kt-cat-oob\"") > 0);
    mtd_device* type_pair[] = {&a.mtd, &other_type.mtd};
    KT_EXPECT(t, mtd_concat_create(type_pair, 2, "kt-cat-bad2") == nullptr);
    KT_EXPECT(t, log_count("Incompatible device type on \"kt-cat-nor\"") > 0);
    other_type.mtd.type = MTD_TYPE_NAND;
    other_type.mtd.flags |= FLAG_NO_ERASE;
    KT_EXPECT(t, mtd_concat_create(type_pair, 2, "kt-cat-bad3") == nullptr);
    KT_EXPECT(t, log_count("Incompatible device flags on \"kt-cat-nor\"") > 0);
}
