// memblock arrays: inserting around existing areas, merging, removing back
// to the empty form, clamping at the top of the address space and the
// fixed capacity before resizing is allowed.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/memblock.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "tests/kernel/log-count.h"

namespace {

constexpr unsigned kCap = 128;
constinit memblock_area slots[kCap];

memblock_area_array fresh() {
    slots[0] = {0, 0, 0, 1};
    return {1, kCap, 0, slots, "test"};
}

bool areas_are(const memblock_area_array& a, size_t n, const phys_addr_t (*want)[3]) {
    if (a.count != n) return false;
    for (unsigned i = 0; i < n; ++i)
        if (a.areas[i].base != want[i][0] || a.areas[i].size != want[i][1] ||
            a.areas[i].nid != static_cast<int>(want[i][2]))
            return false;
    return true;
}

}  // namespace

KTEST_SUITE(memblock_insert_merge_remove) {
    memblock_area_array a = fresh();
    KT_EXPECT_EQ(t, memblock_add_range(&a, 0x1000, 0x1000, 0, 0), 0);
    KT_EXPECT(t, a.count == 1 && a.areas[0].base == 0x1000 && a.total_size == 0x1000);
    KT_EXPECT_EQ(t, memblock_add_range(&a, 0x4000, 0x1000, 0, 0), 0);
    // Overlapping both: only the gaps are new, with the new node; touching
    // pieces of one node merge.
    KT_EXPECT_EQ(t, memblock_add_range(&a, 0x1800, 0x3000, 1, 0), 0);
    static constexpr phys_addr_t want1[][3] = {{0x1000, 0x1000, 0}, {0x2000, 0x2000, 1}, {0x4000, 0x1000, 0}};
    KT_EXPECT(t, areas_are(a, 3, want1));
    KT_EXPECT_EQ(t, a.total_size, 0x4000u);
    KT_EXPECT_EQ(t, memblock_add_range(&a, 0x2000, 0x2000, 1, 0), 0);  // already there: nothing changes
    KT_EXPECT(t, areas_are(a, 3, want1));
    // Below every area: it goes first (it went last, out of order).
    KT_EXPECT_EQ(t, memblock_add_range(&a, 0x200, 0x100, 0, 0), 0);
    KT_EXPECT(t, a.count == 4 && a.areas[0].base == 0x200 && a.areas[1].base == 0x1000);
    KT_EXPECT_EQ(t, memblock_remove_range(&a, 0x200, 0x100), 0);
    // Cutting the middle of one area splits it.
    KT_EXPECT_EQ(t, memblock_remove_range(&a, 0x2800, 0x800), 0);
    static constexpr phys_addr_t want2[][3] = {
        {0x1000, 0x1000, 0}, {0x2000, 0x800, 1}, {0x3000, 0x1000, 1}, {0x4000, 0x1000, 0}};
    KT_EXPECT(t, areas_are(a, 4, want2));
    // Removing everything gives the empty form back.
    KT_EXPECT_EQ(t, memblock_remove_range(&a, 0, 0x10000), 0);
    KT_EXPECT(t, a.count == 1 && a.areas[0].size == 0 && a.areas[0].nid == 1 && a.total_size == 0);
    // A range that would wrap ends at the top of the address space.
    KT_EXPECT_EQ(t, memblock_add_range(&a, 0xFFFFF000u, 0x2000, 0, 0), 0);
    KT_EXPECT_EQ(t, a.areas[0].size, 0xFFFu);
}

KTEST_SUITE(memblock_fixed_capacity) {
    memblock_area_array a = fresh();
    int err = 0;
    for (unsigned i = 0; i < kCap && !err; ++i) err = memblock_add_range(&a, i * 0x2000, 0x1000, 0, 0);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, a.count, kCap);
    // The 129th disjoint area does not fit before resizing is allowed, and
    // the array is left as it was.
    KT_EXPECT_EQ(t, memblock_add_range(&a, kCap * 0x2000, 0x1000, 0, 0), -ENOMEM);
    KT_EXPECT_EQ(t, a.count, kCap);
    KT_EXPECT_EQ(t, a.total_size, kCap * 0x1000u);
}

// The top-down finder on the kernel's own map never returns the first frame
// and returns the highest aligned fit.
KTEST_SUITE(memblock_find_top_down) {
    phys_addr_t top = memblock_find_in_range(0, 0x100000, 0x1000, 0x1000);
    KT_EXPECT(t, top >= 0x1000 && top < 0x100000);
    phys_addr_t low = memblock_find_in_range(0, 0x2000, 0x1000, 0x1000);
    KT_EXPECT(t, low == 0 || low == 0x1000);
}

namespace {

// The global map swapped for a small one of the test's own while the
// suite edits it.
struct own_map {
    memblock_state saved = memblock;
    memblock_area mem_slots[8] = {}, res_slots[8] = {};
    own_map() {
        mem_slots[0] = {0, 0, 0, 1};
        res_slots[0] = {0, 0, 0, 1};
        memblock.memory = {1, 8, 0, mem_slots, "memory"};
        memblock.reserved = {1, 8, 0, res_slots, "reserved"};
        memblock.current_limit = 0xFFFFFFFFu;
    }
    ~own_map() { memblock = saved; }
};

}  // namespace

// Allocation top-down below a limit (and the current limit), the memory
// limit cutting memory and reservations alike, trimming to an alignment.
KTEST_SUITE(memblock_alloc_limits_trim) {
    own_map m;
    KT_ASSERT(t, memblock_add(0x10000, 0x10000) == 0 && memblock_add(0x40000, 0x8000) == 0);
    KT_EXPECT_EQ(t, memblock_start_of_DRAM(), 0x10000u);
    KT_EXPECT_EQ(t, memblock_end_of_DRAM(), 0x48000u);
    phys_addr_t a = memblock_alloc_range_nid(0x1000, 0, 0, 0, -1);
    KT_EXPECT_EQ(t, a, 0x47000u);
    KT_EXPECT(t, memblock_is_reserved(a) && !memblock_is_reserved(a - 1));
    KT_EXPECT_EQ(t, __memblock_alloc_base(0x2000, 0x1000, 0x20000), 0x1e000u);
    KT_EXPECT_EQ(t, __memblock_alloc_base(0x20000, 0, 0), 0u);  // no gap that large
    memblock_set_current_limit(0x30000);
    KT_EXPECT_EQ(t, memblock_alloc_nid(0x1000, 0x1000, -1), 0x1d000u);
    // The node count itself stands for any node (with a warning).
    KT_EXPECT_EQ(t, memblock_alloc_nid(0x1000, 0x1000, 1), 0x1c000u);
    KT_EXPECT_EQ(t, memblock_get_current_limit(), 0x30000u);
    memblock_set_current_limit(0xFFFFFFFFu);

    // A limit beyond all memory cuts nothing; 0x14000 keeps the first area
    // and 0x4000 of the second, reservations above go too.
    memblock_enforce_memory_limit(0x100000);
    KT_EXPECT_EQ(t, memblock.memory.total_size, 0x18000u);
    memblock_enforce_memory_limit(0x14000);
    KT_EXPECT_EQ(t, memblock_end_of_DRAM(), 0x44000u);
    KT_EXPECT(t, !memblock_is_reserved(0x47000));
    KT_EXPECT(t, memblock_is_reserved(0x1e000));

    // Trimming to 0x8000 shrinks the first area's ragged end and removes
    // an area smaller than the alignment.
    KT_ASSERT(t, memblock_add(0x60100, 0x7000) == 0);
    memblock_trim_memory(0x8000);
    KT_EXPECT_EQ(t, memblock.memory.count, 1u);
    KT_EXPECT_EQ(t, memblock_end_of_DRAM(), 0x20000u);
    KT_EXPECT_EQ(t, memblock.memory.total_size, 0x10000u);

    // Hot-plug marks split and merge again.
    KT_EXPECT_EQ(t, memblock_mark_hotplug(0x14000, 0x1000), 0);
    KT_EXPECT(t, memblock.memory.count == 3 && memblock.memory.areas[1].flags == MEMBLOCK_HOTPLUG);
    KT_EXPECT_EQ(t, memblock_clear_hotplug(0x14000, 0x1000), 0);
    KT_EXPECT_EQ(t, memblock.memory.count, 1u);

    // Once the slab allocator runs, an early allocation is served by it,
    // zeroed, and reported once where the logs look for it.
    printk(KERN_INFO "memblock: late alloc mark\n");
    auto* late = static_cast<u8*>(memblock_virt_alloc_try_nid_nopanic(64, 0, 0, 0, -1));
    KT_ASSERT(t, late);
    KT_EXPECT(t, !late[0] && !late[63]);
    kfree(late);
    KT_EXPECT_EQ(t, log_count(" at mm/memblock:1151 ", "memblock: late alloc mark"), 1);
}
