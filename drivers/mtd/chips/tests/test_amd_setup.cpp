// Setting up the AMD/Fujitsu command set from what a chip's query shows:
// extended-table versions refused or repaired, the boot-block location and
// the region order it implies, chips without an extended table, and the
// geometry of two interleaved chips. The chip is a window of RAM that
// answers every read as a chip in query mode would.
#include <ulvek/ktest.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "drivers/mtd/chips/cfi.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr u16 EXT_ADR = 0x40;

struct query_chip {
    query_chip(int bankwidth, int interleave, u16 manufacturer, u16 device) {
        window = vzalloc(64 << 10);
        cfi = static_cast<cfi_probe_info*>(kzalloc(sizeof(cfi_probe_info) + sizeof(flash_chip), GFP_KERNEL));
        query = static_cast<u8*>(kzalloc(CFI_QUERY_FIXED + 8, GFP_KERNEL));
        if (!window || !cfi || !query) return;
        map.name = "kt-amd";
        map.size = 64 << 10;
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
        cfi_q_set_u16(query, CFI_Q_PRI_ID, 0x0002);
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
        if (mtd) {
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
    void extended_table(char major, char minor, u8 boot) {
        cfi_q_set_u16(query, CFI_Q_PRI_ADR, EXT_ADR);
        const u8 t[16] = {'P', 'R', 'I', static_cast<u8>(major), static_cast<u8>(minor), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, boot};
        for (unsigned i = 0; i < sizeof t; i++) put(EXT_ADR + i, t[i]);
    }
    mtd_device* setup() { return mtd = cfi_cmdset_0002(&map, 1); }

    flash_map map = {};
    void* window = nullptr;
    cfi_probe_info* cfi = nullptr;
    u8* query = nullptr;
    mtd_device* mtd = nullptr;
};

bool regions_are(mtd_device* mtd, const erase_region* want, int n) {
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
