// Setting up the AMD/Fujitsu and Intel/Sharp command sets from what a
// chip's query shows: extended-table versions refused or repaired, the
// AMD boot-block location and the region order it implies, chips without
// an extended table, the geometry of two interleaved chips, and the split
// of an Intel chip into its hardware partitions. The chip is a window of
// RAM that answers every read as a chip in query mode would.
#include <ulvek/ktest.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "drivers/mtd/chips/cmdset_0001.h"
#include "tests/kernel/log-count.h"

namespace {

// Clear of the query command the window takes at 0x55.
constexpr u16 EXT_ADR = 0x100;

struct query_chip {
    // `window` bytes of map: enough for every command the set-up and the
    // teardown send (the teardown resets each chip record at its start).
    query_chip(int bankwidth, int interleave, u16 manufacturer, u16 device, u16 cmd_set = 0x0002,
               u32 window_size = 64 << 10) {
        window = vzalloc(window_size);
        cfi = static_cast<cfi_probe_info*>(kzalloc(sizeof(cfi_probe_info) + sizeof(flash_chip), GFP_KERNEL));
        query = static_cast<u8*>(kzalloc(CFI_QUERY_FIXED + 8, GFP_KERNEL));
        if (!window || !cfi || !query) return;
        map.name = "kt-amd";
        map.size = window_size;
        map.virt = window;
        map.bankwidth = bankwidth;
        map.chip_data = cfi;
        cfi->interleave = interleave;
        cfi->device_width = bankwidth / interleave;
        cfi->probe_mode = 1;
        cfi->manufacturer_id = manufacturer;
        cfi->device_id = device;
        cfi->chip_count = 1;
        cfi->query = query;
        cfi->sector_erase_command = build_command_word(0x30, &map, cfi);
        cfi->chips[0].state = FLASH_READY;
        mutex_init(&cfi->chips[0].mutex);
        init_waitqueue_head(&cfi->chips[0].wq);
        cfi_q_set_u16(query, CFI_Q_PRI_ID, cmd_set);
        query[CFI_Q_DEV_SIZE] = 22;  // 4 MiB per chip
        query[CFI_Q_BUF_SIZE] = 5;
        query[CFI_Q_NUM_REGIONS] = 2;
        // Bottom-boot order: eight 8 KiB blocks, then 63 of 64 KiB.
        cfi_q_set_region(query, 0, (8192 / 256) << 16 | 7);
        cfi_q_set_region(query, 1, (65536 / 256) << 16 | 62);
        put(0x10, 'Q');
        put(0x11, 'R');
        put(0x12, 'Y');
    }
    ~query_chip() {
        if (probed) {
            if (mtd) map_destroy(mtd);  // the probe's own record with it
            kfree(query);
            kfree(cfi);
        } else if (mtd) {
            map.chip_driver->destroy(mtd);  // frees the probe record, query and table
            kfree(mtd);
        } else {
            kfree(cfi ? cfi->vendor_table : nullptr);
            kfree(query);
            kfree(cfi);
        }
        vfree(window);
    }
    query_chip(const query_chip&) = delete;
    query_chip& operator=(const query_chip&) = delete;
    bool ok() const { return window && cfi && query; }

    // A query byte as every chip of the interleave shows it.
    void put(unsigned qofs, u8 v) {
        unsigned f = static_cast<unsigned>(cfi->interleave * cfi->device_width);
        bus_write(&map, build_command_word(v, &map, cfi), qofs * f);
    }
    void table(const u8* t, size_t n) {
        cfi_q_set_u16(query, CFI_Q_PRI_ADR, EXT_ADR);
        for (unsigned i = 0; i < n; i++) put(EXT_ADR + i, t[i]);
    }
    static void amd_table(u8* t, char major, char minor, u8 boot) {
        memset(t, 0, 16);
        const u8 head[] = {'P', 'R', 'I', static_cast<u8>(major), static_cast<u8>(minor)};
        memcpy(t, head, sizeof head);
        t[15] = boot;
    }
    void extended_table(char major, char minor, u8 boot) {
        u8 t[16];
        amd_table(t, major, minor, boot);
        table(t, sizeof t);
    }
    // The whole query and an AMD extended table laid out in an otherwise
    // blank window as chips of the fixture's geometry show them in query
    // mode, and the map handed to the CFI probe.
    mtd_device* probe() {
        memset(window, 0, map.size);
        query[0] = 'Q';
        query[1] = 'R';
        query[2] = 'Y';
        u8 t[16];
        amd_table(t, '1', '3', 2);
        table(t, sizeof t);
        for (unsigned i = 0; i < CFI_QUERY_FIXED + 4u * query[CFI_Q_NUM_REGIONS]; i++) put(0x10 + i, query[i]);
        map.chip_data = nullptr;
        probed = true;
        return mtd = do_map_probe("cfi_probe", &map);
    }
    bool probed = false;
    // As the generic probe leaves it: one chip set of the query's size.
    void geometry() { cfi->chip_shift = query[CFI_Q_DEV_SIZE] + (cfi->interleave == 2 ? 1 : 0); }
    mtd_device* setup() {
        geometry();
        return mtd = cfi_cmdset_0002(&map, 1);
    }
    mtd_device* setup_intel() {
        geometry();
        return mtd = cfi_cmdset_0001(&map, 1);
    }

    flash_map map = {};
    void* window = nullptr;
    cfi_probe_info* cfi = nullptr;
    u8* query = nullptr;
    mtd_device* mtd = nullptr;
};

bool regions_are(const mtd_device* mtd, const erase_region* want, int n) {
    if (mtd->numeraseregions != n) return false;
    for (int i = 0; i < n; i++) {
        const erase_region& r = mtd->erase_regions[i];
        if (r.offset != want[i].offset || r.erasesize != want[i].erasesize || r.numblocks != want[i].numblocks)
            return false;
    }
    return true;
}

}  // namespace

KTEST_SUITE(amd_setup_from_query) {
    static constexpr erase_region bottom[] = {{0, 8 << 10, 8, nullptr}, {64 << 10, 64 << 10, 63, nullptr}};
    static constexpr erase_region top[] = {{0, 64 << 10, 63, nullptr}, {63 << 16, 8 << 10, 8, nullptr}};
    const struct {
        const char* what;
        u16 manufacturer;
        char major, minor;
        u8 boot;
        const char* message;
        const erase_region* regions;  // none: no device
    } cases[] = {
        {"version 1.6", 0x0004, '1', '6', 2, "Unknown Amd/Fujitsu Extended Query version 1.6 (0x31/0x36).", nullptr},
        {"version 2.0", 0x0004, '2', '0', 2, "Unknown Amd/Fujitsu Extended Query version 2.0 (0x32/0x30).", nullptr},
        {"Samsung 3.3", 0x00EC, '3', '3', 2, "Fixing Samsung's Amd/Fujitsu Extended Query version to 1.3", bottom},
        {"top boot", 0x0004, '1', '3', 3, "kt-amd: Swapping erase regions for top-boot CFI table.", top},
        {"boot byte 7", 0x0004, '1', '3', 7, "kt-amd: CFI contains unrecognised boot bank location (7). Assuming bottom.",
         bottom},
        {"version 1.5", 0x0004, '1', '5', 2, "  Amd/Fujitsu Extended Query version 1.5.", bottom},
    };
    for (auto& c : cases) {
        query_chip chip(1, 1, c.manufacturer, 0x2201);
        KT_ASSERT(t, chip.ok());
        chip.extended_table(c.major, c.minor, c.boot);
        int before = log_count(c.message);
        mtd_device* mtd = chip.setup();
        bool ok = KT_EXPECT_EQ(t, mtd != nullptr, c.regions != nullptr);
        ok &= KT_EXPECT_EQ(t, log_count(c.message), before + 1);
        if (mtd && c.regions) {
            ok &= KT_EXPECT(t, regions_are(mtd, c.regions, 2));
            ok &= KT_EXPECT_EQ(t, mtd->size, 4ull << 20);
            ok &= KT_EXPECT_EQ(t, mtd->erasesize, 64u << 10);
        }
        if (!ok) pr_err("case: %s\n", c.what);
    }

    // No extended table: no device, unless the chip is one whose repair
    // supplies the unlock addresses.
    {
        query_chip chip(1, 1, 0x0004, 0x234A);
        KT_ASSERT(t, chip.ok());
        KT_EXPECT(t, !chip.setup());
    }
    {
        query_chip chip(1, 1, 0x00BF, 0x234A);
        KT_ASSERT(t, chip.ok());
        cfi_q_set_region(chip.query, 0, (65536 / 256) << 16 | 63);  // the whole chip
        KT_ASSERT(t, chip.setup());
        KT_EXPECT(t, chip.cfi->unlock_addr1 == 0x5555 && chip.cfi->unlock_addr2 == 0x2AAA);
        KT_EXPECT_EQ(t, chip.mtd->numeraseregions, 1);  // the repair keeps one region
    }

    // Two x16 chips side by side: blocks and write buffer twice as large.
    {
        query_chip chip(4, 2, 0x0004, 0x2201);
        KT_ASSERT(t, chip.ok());
        chip.extended_table('1', '3', 2);
        KT_ASSERT(t, chip.setup());
        static constexpr erase_region both[] = {{0, 16 << 10, 8, nullptr}, {128 << 10, 128 << 10, 63, nullptr}};
        KT_EXPECT(t, regions_are(chip.mtd, both, 2));
        KT_EXPECT_EQ(t, chip.mtd->size, 8ull << 20);
        KT_EXPECT_EQ(t, chip.mtd->write_buffer_size, 64u);
    }
}

namespace {

// An Intel/Sharp table of version 1.`minor` with erase suspend and, from
// 1.3, one partition region of `parts` identical partitions.
size_t intel_table(u8* t, char minor, int parts) {
    memset(t, 0, 64);
    const u8 head[] = {'P', 'R', 'I', '1', static_cast<u8>(minor)};
    memcpy(t, head, sizeof head);
    intelext_set_features(t, FEATURE_ERASE_SUSPEND | (parts ? FEATURE_SIMULT_OPS : 0));
    t[INTELEXT_NUM_PROT] = 1;
    size_t p = INTELEXT_FIXED;  // burst byte and its size 0
    p += 2;
    if (minor < '3') return p;
    t[p++] = 1;  // one partition region
    t[p] = static_cast<u8>(parts);
    t[p + 5] = 1;  // one block type
    return p + 6 + 8;
}

// The Intel set refuses the chip, saying why once.
bool intel_refused(query_chip& chip, const char* why) {
    int before = log_count(why);
    return !chip.setup_intel() && log_count(why) == before + 1;
}

}  // namespace

KTEST_SUITE(intel_setup_from_query) {
    u8 tab[64];
    // A version the set does not know.
    {
        query_chip chip(2, 1, 0x0089, 0x8801, 0x0001);
        KT_ASSERT(t, chip.ok());
        chip.table(tab, intel_table(tab, '6', 0));
        KT_EXPECT(t, intel_refused(chip, "  Unknown Intel/Sharp Extended Query version 1.6."));
    }
    // Partition regions whose block types take the table past 4 KiB.
    {
        query_chip chip(2, 1, 0x0089, 0x8801, 0x0001);
        KT_ASSERT(t, chip.ok());
        u8* fat = static_cast<u8*>(kzalloc(2 * 2046 + 64, GFP_KERNEL));
        KT_ASSERT(t, fat);
        size_t at = intel_table(fat, '3', 1) - 14 - 1;  // the region count
        fat[at] = 3;
        fat[at + 1 + 5] = 255;         // region 0: 255 block types
        fat[at + 1 + 2046 + 5] = 255;  // region 1 too; region 2 would start past 4 KiB
        chip.table(fat, 2 * 2046 + 64);
        kfree(fat);
        KT_EXPECT(t, intel_refused(chip, "read_pri_intelext: cfi_pri_intelext is too fat"));
    }
    // The one chip whose 1.3 table has the 1.1 layout: no partitions read.
    {
        query_chip chip(2, 1, 0x0089, 0x881C, 0x0001);
        KT_ASSERT(t, chip.ok());
        chip.table(tab, intel_table(tab, '3', 4));
        KT_ASSERT(t, chip.setup_intel());
        KT_EXPECT_EQ(t, intelext(chip.cfi)[INTELEXT_MINOR], '1');
        KT_EXPECT_EQ(t, chip.cfi->chip_count, 1);
    }
    // Four hardware partitions of a 16 MiB chip: four chip records of
    // 4 MiB sharing one engine.
    {
        query_chip chip(2, 1, 0x0089, 0x8801, 0x0001, 16 << 20);
        KT_ASSERT(t, chip.ok());
        chip.query[CFI_Q_DEV_SIZE] = 24;
        chip.query[CFI_Q_NUM_REGIONS] = 1;
        cfi_q_set_region(chip.query, 0, (131072 / 256) << 16 | 127);
        chip.table(tab, intel_table(tab, '3', 4));
        KT_ASSERT(t, chip.setup_intel());
        cfi_probe_info* cfi = map_cfi(&chip.map);
        chip.cfi = cfi;
        KT_EXPECT_EQ(t, cfi->chip_count, 4);
        KT_EXPECT_EQ(t, cfi->chip_shift, 22u);
        for (int j = 0; j < 4; j++)
            KT_EXPECT(t, cfi->chips[j].start == static_cast<unsigned long>(j) << 22 &&
                             cfi->chips[j].shared == cfi->chips[0].shared && cfi->chips[j].state == FLASH_READY);
        KT_EXPECT(t, cfi->chips[0].shared && !cfi->chips[0].shared->write_owner);
        KT_EXPECT_EQ(t, chip.mtd->size, 16ull << 20);
        // No typical times in the query: the defaults, in microseconds.
        KT_EXPECT(t, cfi->chips[3].word_write_time == 50000 && cfi->chips[3].erase_time == 2000000 &&
                         cfi->chips[3].erase_time_max == 16000000);
    }
    // Blocks larger than a partition: the split and the device refused.
    {
        query_chip chip(2, 1, 0x0089, 0x8801, 0x0001);
        KT_ASSERT(t, chip.ok());
        chip.query[CFI_Q_DEV_SIZE] = 24;
        chip.query[CFI_Q_NUM_REGIONS] = 1;
        cfi_q_set_region(chip.query, 0, (8 << 20) / 256 << 16 | 1);
        chip.table(tab, intel_table(tab, '3', 4));
        KT_EXPECT(t, intel_refused(chip, "cfi_intelext_partition_fixup: bad number of hw partitions (4)"));
    }
    // Regions that do not add up to the chip.
    {
        query_chip chip(2, 1, 0x0089, 0x8801, 0x0001);
        KT_ASSERT(t, chip.ok());
        chip.query[CFI_Q_NUM_REGIONS] = 1;  // only the 64 KiB of boot blocks
        chip.table(tab, intel_table(tab, '0', 0));
        KT_EXPECT(t, intel_refused(chip, "Sum of regions (10000) != total size of set of interleaved chips (400000)"));
    }
}

// The generic probe's geometry search over windows laid out as the chips
// would show their query: it tries narrower chips first and takes the first
// geometry whose every chip answers. Each window is smaller than its chip:
// one chip, and the device cut to the window.
KTEST_SUITE(cfi_probe_geometry) {
    const struct {
        const char* what;
        int bankwidth, interleave, device_width, swap;
        u32 window;
        const char* found;
    } cases[] = {
        {"x16 chip on an 8-bit bank", 1, 1, 2, 0, 256 << 10, "kt-amd: Found 1 x16 devices at 0x0 in 8-bit bank."},
        {"two x8 chips on a 16-bit bank", 2, 2, 1, 0, 256 << 10, "kt-amd: Found 2 x8 devices at 0x0 in 16-bit bank."},
        {"big-endian x16 chip on a 16-bit bank", 2, 1, 2, MAP_SWAP_BIG, 256 << 10,
         "kt-amd: Found 1 x16 devices at 0x0 in 16-bit bank."},
        {"4 MiB chip in a 2 MiB window", 1, 1, 1, 0, 2 << 20, "kt-amd: Found 1 x8 devices at 0x0 in 8-bit bank."},
    };
    for (auto& c : cases) {
        query_chip chip(c.bankwidth, c.interleave, 0, 0, 0x0002, c.window);
        KT_ASSERT(t, chip.ok());
        chip.map.swap = c.swap;
        chip.cfi->device_width = c.device_width;
        int found = log_count(c.found);
        int too_large = log_count("NOR chip too large to fit in mapping. Attempting to cope...");
        int reduced = log_count("Reducing visibility of 4096KiB chip to 2048KiB");
        mtd_device* mtd = chip.probe();
        bool ok = KT_EXPECT(t, mtd != nullptr);
        ok &= KT_EXPECT_EQ(t, log_count(c.found), found + 1);
        if (mtd) {
            const cfi_probe_info* cfi = map_cfi(&chip.map);
            ok &= KT_EXPECT(t, cfi->interleave == c.interleave && cfi->device_width == c.device_width);
            ok &= KT_EXPECT_EQ(t, cfi->chip_count, 1);
            const u32 il = static_cast<u32>(c.interleave);
            const erase_region want[] = {{0, il * 8 << 10, 8, nullptr}, {il * 64 << 10, il * 64 << 10, 63, nullptr}};
            ok &= KT_EXPECT(t, regions_are(mtd, want, 2));
            ok &= KT_EXPECT_EQ(t, log_count("NOR chip too large to fit in mapping. Attempting to cope..."), too_large + 1);
            ok &= KT_EXPECT_EQ(t, mtd->size, min<u64>(c.window, static_cast<u64>(il) << 22));
            if (c.window == 2u << 20) ok &= KT_EXPECT_EQ(t, log_count("Reducing visibility of 4096KiB chip to 2048KiB"), reduced + 1);
        }
        if (!ok) pr_err("case: %s\n", c.what);
    }
}
