// What a NOR command set puts on the bus for each bank width, interleave,
// chip width and byte order (command words, command addresses, the query
// byte taken from a bus word), the fix-up table matcher, and the walk over
// erase blocks at region and chip boundaries.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/map.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/slab.h>

#include "drivers/mtd/chips/cfi.h"

namespace {

struct geometry {
    int bankwidth, interleave, device_width, swap;
};

void set_geometry(flash_map* map, cfi_probe_info* cfi, const geometry& g) {
    map->bankwidth = g.bankwidth;
    map->swap = g.swap;
    cfi->interleave = g.interleave;
    cfi->device_width = g.device_width;
}

}  // namespace

KTEST_SUITE(cfi_bus_words) {
    flash_map map = {};
    cfi_probe_info cfi = {};
    const struct {
        geometry g;
        u32 cmd;
        bus_word word;
    } words[] = {
        {{1, 1, 1, 0}, 0xAA, 0xAA},
        {{2, 2, 1, 0}, 0x98, 0x9898},          // two x8 chips: each gets the byte
        {{2, 1, 2, 0}, 0xAA, 0x00AA},
        {{2, 1, 2, MAP_SWAP_BIG}, 0xAA, 0xAA00},
        {{4, 2, 2, 0}, 0xAA, 0x00AA00AA},      // two x16 chips: low byte of each half
        {{4, 2, 2, MAP_SWAP_BIG}, 0xAA, 0xAA00AA00},
        {{4, 1, 4, 0}, 0x98, 0x98},
        {{4, 1, 4, MAP_SWAP_BIG}, 0x98, 0x98000000},
        {{2, 1, 2, 1}, 0x30, 0x0030},          // swap values other than 3 swap nothing here
    };
    for (auto& c : words) {
        set_geometry(&map, &cfi, c.g);
        if (!KT_EXPECT_EQ(t, build_command_word(c.cmd, &map, &cfi), c.word))
            pr_err("bank %d, %d x%d, swap %d\n", c.g.bankwidth, c.g.interleave, c.g.device_width * 8, c.g.swap);
    }

    // Chip addresses to window offsets; a chip wider than its lane takes
    // the extra low address bit on addresses ending in 0xAA.
    const struct {
        geometry g;
        u32 addr;
        unsigned long ofs;
    } addrs[] = {
        {{1, 1, 2, 0}, 0x555, 0xAAA}, {{1, 1, 2, 0}, 0x2AA, 0x555}, {{2, 1, 2, 0}, 0x2AA, 0x554},
        {{2, 2, 1, 0}, 0x555, 0xAAA}, {{2, 1, 4, 0}, 0x2AA, 0xAAA}, {{4, 2, 2, 0}, 0x5555, 0x15554},
        {{1, 1, 1, 0}, 0x2AAA, 0x2AAA},
    };
    for (auto& c : addrs) {
        set_geometry(&map, &cfi, c.g);
        if (!KT_EXPECT_EQ(t, command_offset(c.addr, &map, &cfi), c.ofs)) pr_err("address %#x\n", c.addr);
    }

    // Query bytes come from the low byte of the lowest chip's lane, after
    // the byte order is applied.
    u32 window[2] = {0x12345651, 0};
    map.virt = window;
    const struct {
        geometry g;
        u8 byte;
        u16 word;
    } queries[] = {
        {{1, 1, 1, 0}, 0x51, 0x51},
        {{2, 1, 2, 0}, 0x51, 0x5651},
        {{2, 1, 2, MAP_SWAP_BIG}, 0x56, 0x5156},
        {{4, 1, 4, MAP_SWAP_BIG}, 0x12, 0x3412},
    };
    for (auto& c : queries) {
        set_geometry(&map, &cfi, c.g);
        KT_EXPECT_EQ(t, read_query_byte(0, &map), c.byte);
        KT_EXPECT_EQ(t, read_query_word(0, &map), c.word);
    }
}

namespace {

int fixups_seen[4];
int fixup_order;
void fixup_a(mtd_device*) { fixups_seen[0] = ++fixup_order; }
void fixup_b(mtd_device*) { fixups_seen[1] = ++fixup_order; }
void fixup_c(mtd_device*) { fixups_seen[2] = ++fixup_order; }
void fixup_d(mtd_device*) { fixups_seen[3] = ++fixup_order; }

// One call of the erase-block walk.
struct frob_call {
    int chip;
    unsigned long adr;
    int len;
};
struct frob_log {
    cfi_probe_info* cfi;
    frob_call calls[8];
    int n;
    int fail_at;  // the call (1-based) that returns an error, 0: none
};

int record_frob(flash_map*, flash_chip* chip, unsigned long adr, int len, void* thunk) {
    auto* log = static_cast<frob_log*>(thunk);
    if (log->n < 8) log->calls[log->n] = {static_cast<int>(chip - log->cfi->chips), adr, len};
    log->n++;
    return log->n == log->fail_at ? -EIO : 0;
}

}  // namespace

KTEST_SUITE(cfi_fixups_and_block_walk) {
    // Every matching row applies, in table order; 0xFFFF matches any id.
    flash_map map = {};
    auto* cfi = static_cast<cfi_probe_info*>(kzalloc(sizeof(cfi_probe_info) + 2 * sizeof(flash_chip), GFP_KERNEL));
    KT_ASSERT(t, cfi);
    cfi->manufacturer_id = 0x0001;
    cfi->device_id = 0x227E;
    map.chip_data = cfi;
    mtd_device mtd = {};
    mtd.driver_data = &map;
    const cfi_fixup_entry table[] = {
        {0x0001, 0x227E, fixup_b}, {CFI_ID_ANY, CFI_ID_ANY, fixup_a}, {0x0020, CFI_ID_ANY, fixup_c},
        {0x0001, CFI_ID_ANY, fixup_d}, {0, 0, nullptr},           {CFI_ID_ANY, CFI_ID_ANY, fixup_c},
    };
    cfi_fixup(&mtd, table);
    KT_EXPECT(t, fixups_seen[1] == 1 && fixups_seen[0] == 2 && fixups_seen[3] == 3 && fixups_seen[2] == 0);

    // Two chips of 64 KiB, each with four 8 KiB blocks then two of 16 KiB.
    cfi->chip_count = 2;
    cfi->chip_shift = 16;
    erase_region regions[] = {
        {0, 8 << 10, 4, nullptr}, {32 << 10, 16 << 10, 2, nullptr},
        {64 << 10, 8 << 10, 4, nullptr}, {96 << 10, 16 << 10, 2, nullptr},
    };
    mtd.erase_regions = regions;
    mtd.numeraseregions = 4;
    constexpr int K = 1024;
    const struct {
        long long ofs;
        size_t len;
        int ret, fail_at, n;
        frob_call calls[4];
    } walks[] = {
        {0, 0, 0, 0, 0, {}},
        {4 * K, 4 * K, -EINVAL, 0, 0, {}},            // starts inside an 8 KiB block
        {0, 40 * K, -EINVAL, 0, 0, {}},               // ends inside a 16 KiB block
        {16 * K, 48 * K, 0, 0, 4, {{0, 16 * K, 8 * K}, {0, 24 * K, 8 * K}, {0, 32 * K, 16 * K}, {0, 48 * K, 16 * K}}},
        {48 * K, 32 * K, 0, 0, 3, {{0, 48 * K, 16 * K}, {1, 0, 8 * K}, {1, 8 * K, 8 * K}}},
        {96 * K, 64 * K, 0, 0, 2, {{1, 32 * K, 16 * K}, {1, 48 * K, 16 * K}}},  // past the last chip
        {0, 32 * K, -EIO, 2, 2, {{0, 0, 8 * K}, {0, 8 * K, 8 * K}}},
    };
    for (auto& w : walks) {
        frob_log log = {};
        log.cfi = cfi;
        log.fail_at = w.fail_at;
        int ret = cfi_varsize_frob(&mtd, record_frob, w.ofs, w.len, &log);
        bool ok = KT_EXPECT_EQ(t, ret, w.ret);
        ok &= KT_EXPECT_EQ(t, log.n, w.n);
        for (int i = 0; i < w.n && i < log.n; i++)
            ok &= KT_EXPECT(t, log.calls[i].chip == w.calls[i].chip && log.calls[i].adr == w.calls[i].adr &&
                                   log.calls[i].len == w.calls[i].len);
        if (!ok) pr_err("walk of %lld bytes at %lld\n", static_cast<long long>(w.len), w.ofs);
    }
    kfree(cfi);
}
