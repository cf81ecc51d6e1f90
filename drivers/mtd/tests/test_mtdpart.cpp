// Partitions of a RAM-backed chip: placement rules of a table, forced
// read-only and disabled entries, per-partition statistics, offsets undone
// in erase results, and partitions added and removed one at a time.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/partitions.h>

#include "drivers/mtd/tests/ram_flash.h"

namespace {

constexpr unsigned KB = 1024;

// The chip's partitions, by registry walk, in number order.
int find_parts(mtd_device* out[], int max, const char* prefix) {
    int n = 0;
    mutex_guard g(&mtd_table_mutex);
    for (mtd_device* m = __mtd_next_device(0); m && n < max; m = __mtd_next_device(m->index + 1))
        if (strncmp(m->name, prefix, strlen(prefix)) == 0) out[n++] = m;
    return n;
}

}  // namespace

// A 1 MiB chip of 16 KiB blocks (32 pages of 512 bytes).
KTEST_SUITE(mtd_partition_tables) {
    ram_flash chip("kt-chip", 64, 32, 512, 16);
    KT_ASSERT(t, chip.ok());
    chip.set_bad(60);
    chip.set_bad(61);
    const mtd_partition table[] = {
        {"ktp-a", 100 * KB, 0, 0},                     // ends inside a block: read-only
        {"ktp-b", 64 * KB, OFFSET_NEXT_BLOCK, 0},      // moved to 112 KiB
        {"ktp-c", 4 * KB, 2048 * KB, 0},               // out of reach: disabled, still numbered
        {"ktp-d", 16 * KB, OFFSET_APPEND, FLAG_WRITEABLE},  // after the disabled one: at 0
        {"ktp-e", 128 * KB, OFFSET_RETAIN, 0},         // leaves 128 KiB free at the end
        {"ktp-f", SIZE_FULL, OFFSET_APPEND, 0},        // the rest, holding blocks 60 and 61
    };
    KT_ASSERT(t, mtd_device_parse_register(&chip.mtd, nullptr, nullptr, table, ARRAY_SIZE(table)) == 0);
    mtd_device* p[8];
    KT_ASSERT(t, find_parts(p, 8, "ktp-") == 6);
    for (int i = 1; i < 6; i++) KT_EXPECT_EQ(t, p[i]->index, p[0]->index + i);
    KT_EXPECT(t, !device_is_registered(&chip.mtd.device));  // the master stays unregistered

    struct {
        u64 size;
        bool writeable;
    } want[] = {
        {100 * KB, false}, {64 * KB, true}, {0, true}, {16 * KB, false}, {(1024 - 16 - 128) * KB, true},
        {128 * KB, true},
    };
    for (int i = 0; i < 6; i++) {
        KT_EXPECT_EQ(t, p[i]->size, want[i].size);
        KT_EXPECT_EQ(t, !!(p[i]->flags & FLAG_WRITEABLE), want[i].writeable);
        KT_EXPECT(t, mtd_is_partition(p[i]));
        KT_EXPECT_EQ(t, mtd_get_device_size(p[i]), 1024ull * KB);
    }
    KT_EXPECT(t, !mtd_is_partition(&chip.mtd));
    KT_EXPECT_EQ(t, p[5]->ecc_stats.bad_blocks, 2u);
    KT_EXPECT_EQ(t, p[4]->ecc_stats.bad_blocks, 0u);

    // I/O lands at the partition's place in the chip; "b" starts at 112 KiB.
    u8 page[512], buf[512];
    memset(page, 0xa5, sizeof page);
    size_t ret;
    KT_ASSERT(t, mtd_write(p[1], 512, 512, &ret, page) == 0);
    KT_EXPECT(t, memcmp(chip.page_data(112 * KB / 512 + 1), page, 512) == 0);
    // Statistics: the partition gains what the chip gained in this read.
    chip.flip(112 * KB / 512 + 1, 7, 2);
    chip.flip(112 * KB / 512 + 1, 8, 2);
    KT_EXPECT_EQ(t, mtd_read(p[1], 512, 512, &ret, buf), 0);
    KT_EXPECT(t, memcmp(buf, page, 512) == 0);
    KT_EXPECT_EQ(t, p[1]->ecc_stats.corrected, 2u);
    KT_EXPECT_EQ(t, p[0]->ecc_stats.corrected, 0u);

    // An erase's addresses come back in the partition's terms, also on failure.
    erase_request req = {};
    req.device = p[5];
    req.address = 0;
    req.length = 16 * KB;
    KT_EXPECT_EQ(t, mtd_erase(p[5], &req), 0);
    KT_EXPECT(t, req.state == ERASE_DONE && req.address == 0);
    req.address = (60 * 16 - 896) * KB;  // chip block 60, bad
    KT_EXPECT_EQ(t, mtd_erase(p[5], &req), -EIO);
    KT_EXPECT_EQ(t, req.fail_address, static_cast<u64>((60 * 16 - 896) * KB));
    KT_EXPECT_EQ(t, req.address, static_cast<u64>((60 * 16 - 896) * KB));
    KT_EXPECT_EQ(t, mtd_block_isbad(p[5], static_cast<loff_t>(req.address)), 1);
    KT_EXPECT_EQ(t, mtd_block_markbad(p[1], 0), 0);
    KT_EXPECT_EQ(t, p[1]->ecc_stats.bad_blocks, 1u);

    // Spare-area reads are bounded by the partition's pages.
    u8 oob[64];
    mtd_oob_request oreq = {OOB_PLACE, 0, 0, 16, 0, 0, nullptr, oob};
    KT_EXPECT_EQ(t, mtd_read_oob(p[3], 16 * KB - 512, &oreq), 0);
    oreq.oob_length = 32;
    KT_EXPECT_EQ(t, mtd_read_oob(p[3], 16 * KB - 512, &oreq), -EINVAL);
    KT_EXPECT_EQ(t, mtd_read_oob(p[3], 16 * KB, &oreq), -EINVAL);

    // Held partitions stay; the others go.
    mtd_device* held = get_mtd_device(p[2], -1);
    KT_ASSERT(t, !IS_ERR(held));
    KT_EXPECT_EQ(t, mtd_device_unregister(&chip.mtd), -EBUSY);
    KT_EXPECT_EQ(t, find_parts(p, 8, "ktp-"), 1);
    put_mtd_device(held);
    KT_EXPECT_EQ(t, mtd_device_unregister(&chip.mtd), 0);
    KT_EXPECT_EQ(t, find_parts(p, 8, "ktp-"), 0);
}

KTEST_SUITE(mtd_partition_add_and_delete) {
    ram_flash chip("kt-chip2", 64, 32, 512, 16);
    KT_ASSERT(t, chip.ok());
    const mtd_partition table[] = {{"ktq-a", 256 * KB, 256 * KB, 0}};
    KT_ASSERT(t, mtd_device_parse_register(&chip.mtd, nullptr, nullptr, table, 1) == 0);
    struct {
        long long offset, length;
        int want;
    } cases[] = {
        {0, 256 * KB, -EINVAL},                 // ends exactly where "a" starts
        {300 * KB, 16 * KB, -EINVAL},           // inside "a"
        {128 * KB, 256 * KB, -EINVAL},          // ends inside "a"
        {-1, 16 * KB, -EINVAL},                 // append has no meaning here
        {-2, 16 * KB, -EINVAL},
        {640 * KB, -16LL * KB, -EINVAL},
        {1024 * KB, 0, -EINVAL},                // length 0 = to the end: nothing left
        {0, 128 * KB, 0},
        {512 * KB, 0, 0},                       // to the end of the chip
    };
    for (auto& c : cases) KT_EXPECT_EQ(t, mtd_add_partition(&chip.mtd, "ktq-x", c.offset, c.length), c.want);
    mtd_device* p[4];
    KT_ASSERT(t, find_parts(p, 4, "ktq-") == 3);
    KT_EXPECT_EQ(t, p[2]->size, 512ull * KB);
    KT_EXPECT_EQ(t, mtd_del_partition(&chip.mtd, p[2]->index + 100), -EINVAL);
    KT_EXPECT_EQ(t, mtd_del_partition(&chip.mtd, p[1]->index), 0);
    KT_EXPECT_EQ(t, find_parts(p, 4, "ktq-"), 2);
    KT_EXPECT_EQ(t, mtd_device_unregister(&chip.mtd), 0);
}
