// Register caches and the debug files: hits without bus reads, cache-only
// writes replayed by a sync (patch first, defaults skipped), the tree
// cache's merging and growing downward, defaults read back from the device,
// and the text of the "registers", "range" and "rbtree" files.
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/platform_device.h>
#include <ulvek/regmap.h>

#include "regfile.h"
#include "tests/kernel/sysfs-files.h"

namespace {

regmap_setup cached(regcache_type type) {
    regmap_setup s = {};
    s.reg_bits = 8;
    s.val_bits = 8;
    s.max_register = 0x7f;
    s.cache_type = type;
    return s;
}

bool is_status(device*, unsigned reg) { return reg == 0x7f; }

}  // namespace

KTEST_SUITE(regcache_only_and_sync) {
    const reg_value_pair defaults[] = {{0x02, 0x20}, {0x01, 0x10}, {0x03, 0x30}};
    {
        regfile rf;
        regmap_setup s = cached(REGCACHE_RBTREE);
        s.reg_defaults = defaults;
        s.num_reg_defaults = 3;
        s.volatile_reg = is_status;
        regmap* map = regmap_init(nullptr, &regfile_bus, &rf, &s);
        KT_ASSERT(t, !IS_ERR(map));
        unsigned v;
        KT_EXPECT_EQ(t, regmap_read(map, 0x02, &v), 0);  // a default: no bus read
        KT_EXPECT_EQ(t, v, 0x20u);
        KT_EXPECT_EQ(t, rf.reads, 0);
        rf.image[0x7f] = 0x77;
        KT_EXPECT_EQ(t, regmap_read(map, 0x7f, &v), 0);  // volatile: always the device
        KT_EXPECT_EQ(t, regmap_read(map, 0x7f, &v), 0);
        KT_EXPECT_EQ(t, rf.reads, 2);

        // Nothing dirty: a sync writes nothing.
        KT_EXPECT_EQ(t, regcache_sync(map), 0);
        KT_EXPECT_EQ(t, rf.writes, 0);

        const reg_value_pair patch[] = {{0x40, 0x44}};
        KT_EXPECT_EQ(t, regmap_register_patch(map, patch, 1), 0);
        rf.reset_counts();
        regcache_cache_only(map, true);
        KT_EXPECT_EQ(t, regmap_write(map, 0x01, 0x11), 0);  // differs from its default
        KT_EXPECT_EQ(t, regmap_write(map, 0x02, 0x20), 0);  // equals its default
        KT_EXPECT_EQ(t, regmap_read(map, 0x01, &v), 0);
        KT_EXPECT_EQ(t, v, 0x11u);
        KT_EXPECT_EQ(t, regmap_read(map, 0x7f, &v), -EBUSY);
        KT_EXPECT_EQ(t, rf.writes + rf.reads, 0);
        regcache_cache_only(map, false);
        KT_EXPECT_EQ(t, regcache_sync(map), 0);
        KT_EXPECT(t, rf.wrote(0, 0x40, 0x44));  // the patch first
        KT_EXPECT(t, rf.wrote(1, 0x01, 0x11));  // not 0x02: it holds its default
        KT_EXPECT_EQ(t, rf.writes, 2);
        rf.reset_counts();
        KT_EXPECT_EQ(t, regcache_sync(map), 0);  // clean again
        KT_EXPECT_EQ(t, rf.writes, 0);
        regmap_exit(map);
    }
}

KTEST_SUITE(regcache_defaults_from_hardware) {
    regfile rf;
    const u8 hw[] = {0x5a, 0x6b, 0x7c, 0x8d};
    memcpy(rf.image, hw, sizeof hw);
    regmap_setup s = cached(REGCACHE_FLAT);
    s.max_register = 0;
    s.num_reg_defaults_raw = 4;
    regmap* map = regmap_init(nullptr, &regfile_bus, &rf, &s);  // warns: reads back
    KT_ASSERT(t, !IS_ERR(map));
    KT_EXPECT_EQ(t, rf.reads, 1);  // one raw read of the whole image
    unsigned v;
    KT_EXPECT_EQ(t, regmap_read(map, 0x03, &v), 0);
    KT_EXPECT_EQ(t, v, 0x8du);
    KT_EXPECT_EQ(t, rf.reads, 1);
    // The flat cache's sync walks every register up to the raw count.
    regcache_cache_only(map, true);
    KT_EXPECT_EQ(t, regmap_write(map, 0x03, 0x11), 0);
    regcache_cache_only(map, false);
    KT_EXPECT_EQ(t, regcache_sync(map), 0);
    KT_EXPECT(t, rf.wrote(0, 0x03, 0x11));
    KT_EXPECT(t, rf.wrote(1, 0x04, 0x00));  // no default for 4
    KT_EXPECT_EQ(t, rf.writes, 2);
    regmap_exit(map);

    // The tree cache grows a block downward; a gap reads as uncached.
    regfile rf2;
    regmap* tree = regmap_init(nullptr, &regfile_bus, &rf2, &(s = cached(REGCACHE_RBTREE)));
    KT_ASSERT(t, !IS_ERR(tree));
    KT_EXPECT_EQ(t, regmap_write(tree, 0x10, 0xa1), 0);
    KT_EXPECT_EQ(t, regmap_write(tree, 0x0c, 0xa2), 0);
    regcache_cache_only(tree, true);
    KT_EXPECT_EQ(t, regmap_read(tree, 0x10, &v), 0);
    KT_EXPECT_EQ(t, v, 0xa1u);
    KT_EXPECT_EQ(t, regmap_read(tree, 0x0c, &v), 0);
    KT_EXPECT_EQ(t, v, 0xa2u);
    KT_EXPECT_EQ(t, regmap_read(tree, 0x0e, &v), -EBUSY);  // in the block, never written
    regcache_cache_only(tree, false);
    KT_EXPECT_EQ(t, regcache_drop_region(tree, 0x10, 0x10), 0);
    rf2.image[0x10] = 0x33;
    KT_EXPECT_EQ(t, regmap_read(tree, 0x10, &v), 0);  // dropped: read from the device
    KT_EXPECT_EQ(t, v, 0x33u);
    regmap_exit(tree);

    s = cached(static_cast<regcache_type>(7));  // no such kind
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &regfile_bus, &rf, &s)), -EINVAL);
    s = cached(REGCACHE_NONE);
    map = regmap_init(nullptr, &regfile_bus, &rf, &s);
    KT_ASSERT(t, !IS_ERR(map));
    KT_EXPECT_EQ(t, regcache_drop_region(map, 0, 1), -EINVAL);
    regmap_exit(map);
}

// The compressed cache over 20 sixteen-bit registers: eight blocks of three
// words (a block size in bytes that is not a whole number of words would
// shift every register after the first block), reads without bus traffic,
// and a sync that writes back only what was written since creation.
KTEST_SUITE(regcache_compressed) {
    u8 raw[40];
    for (unsigned i = 0; i < 20; i++) {
        raw[2 * i] = 0x10;
        raw[2 * i + 1] = static_cast<u8>(i);
    }
    regfile rf;
    rf.val_bytes = 2;
    regmap_setup s = cached(REGCACHE_COMPRESSED);
    s.val_bits = 16;
    s.max_register = 19;
    s.reg_defaults_raw = raw;
    s.num_reg_defaults_raw = 20;
    regmap* map = regmap_init(nullptr, &regfile_bus, &rf, &s);
    KT_ASSERT(t, !IS_ERR(map));
    unsigned v = 0;
    bool all = true;
    for (unsigned r = 0; r < 20; r++) all &= regmap_read(map, r, &v) == 0 && v == 0x1000 + r;
    KT_EXPECT(t, all);
    KT_EXPECT_EQ(t, rf.reads, 0);

    regcache_cache_only(map, true);
    KT_EXPECT_EQ(t, regmap_write(map, 5, 0xbeef), 0);
    KT_EXPECT_EQ(t, regmap_write(map, 13, 0x100d), 0);  // its default: nothing to sync
    KT_EXPECT_EQ(t, regmap_write(map, 0, 0x2222), 0);
    KT_EXPECT_EQ(t, regmap_write(map, 0, 0x1000), 0);   // back to its default, but the first
    KT_EXPECT_EQ(t, regmap_read(map, 5, &v), 0);
    KT_EXPECT_EQ(t, v, 0xbeefu);
    KT_EXPECT_EQ(t, regmap_read(map, 6, &v), 0);  // its block neighbour is untouched
    KT_EXPECT_EQ(t, v, 0x1006u);
    KT_EXPECT_EQ(t, rf.writes + rf.reads, 0);
    regcache_cache_only(map, false);
    KT_EXPECT_EQ(t, regcache_sync(map), 0);
    KT_EXPECT(t, rf.wrote(0, 0x00, 0x10, 0x00));
    KT_EXPECT(t, rf.wrote(1, 0x05, 0xbe, 0xef));
    KT_EXPECT_EQ(t, rf.writes, 2);
    regmap_exit(map);

    // Fewer raw words than blocks: refused.
    s.num_reg_defaults_raw = 4;
    s.max_register = 3;
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &regfile_bus, &rf, &s)), -EINVAL);
}

namespace {

bool unreadable_or_precious(device*, unsigned reg) { return reg == 0x05; }

}  // namespace

KTEST_SUITE(regmap_debug_files) {
    sysfs_files dbg("/ktregdbg", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    platform_device* pdev = platform_device_register_resndata(nullptr, "kt-regdbg", -1, nullptr, 0, nullptr, 0);
    KT_ASSERT(t, !IS_ERR(pdev));
    regfile rf;
    rf.val_bytes = 2;
    regmap_setup s = {};
    s.name = "dump";
    s.reg_bits = 8;
    s.val_bits = 16;
    s.max_register = 0x1ff;
    s.precious_reg = unreadable_or_precious;
    s.cache_type = REGCACHE_NONE;
    rf.image[2 * 0x0a] = 0x12;
    rf.image[2 * 0x0a + 1] = 0x34;
    rf.fail_reg = 0x0b;
    regmap* map = regmap_init(&pdev->dev, &regfile_bus, &rf, &s);
    KT_ASSERT(t, !IS_ERR(map));

    // Lines of 10: three register digits, a colon, a blank, four digits.
    char buf[256];
    KT_EXPECT_EQ(t, dbg.read("regmap/kt-regdbg-dump/registers", buf, 41, 0x0a * 10 - 10), 40L);
    KT_EXPECT(t, strncmp(buf, "00a: 1234\n00b: XXXX\n00c: 0000\n00d: 0000\n", 40) == 0);
    KT_EXPECT(t, dbg.read("regmap/kt-regdbg-dump/registers", buf, 21, 3) > 0);  // mid-line: next line
    KT_EXPECT(t, strncmp(buf, "001: 0000\n002: 0000\n", 20) == 0);
    KT_EXPECT(t, dbg.read("regmap/kt-regdbg-dump/range", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0-4\n6-1ff\n");  // the precious register splits the blocks
    KT_EXPECT(t, dbg.read("regmap/kt-regdbg-dump/name", buf, sizeof buf) > 0);
    regmap_exit(map);

    // The tree cache's node list: word size 1, so blocks join within 28.
    regfile rf2;
    regmap_setup c = cached(REGCACHE_RBTREE);
    c.name = "tree";
    map = regmap_init(&pdev->dev, &regfile_bus, &rf2, &c);
    KT_ASSERT(t, !IS_ERR(map));
    for (unsigned reg : values<unsigned>(10, 20, 60, 40)) KT_EXPECT_EQ(t, regmap_write(map, reg, reg), 0);
    KT_EXPECT(t, dbg.read("regmap/kt-regdbg-tree/rbtree", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf,
                    "a-28 (31)\n3c-3c (1)\n2 nodes, 32 registers, average 16 registers, used 104 bytes\n");
    KT_EXPECT(t, dbg.read("regmap/kt-regdbg-tree/cache_only", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "N\n");
    regmap_exit(map);
    KT_EXPECT_EQ(t, dbg.read("regmap/kt-regdbg-tree/rbtree", buf, sizeof buf), static_cast<long>(-ENOENT));
    platform_device_unregister(pdev);
}
