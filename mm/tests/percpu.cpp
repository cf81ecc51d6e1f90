// The per-CPU allocator: sizes, alignment and zeroing through the public
// calls, and the area map's head, tail and merge rules on a private chunk.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "mm/percpu_internal.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"

KTEST_SUITE(percpu_sizes_and_alignment) {
    static constexpr struct {
        size_t size, align;
    } cases[] = {{1, 1}, {3, 2}, {24, 8}, {4, 64}, {100, 128}, {2048, 4096}};
    void* h[ARRAY_SIZE(cases)];
    for (unsigned i = 0; i < ARRAY_SIZE(cases); ++i) {
        h[i] = __alloc_percpu(cases[i].size, cases[i].align);
        if (!KT_EXPECT(t, h[i] != nullptr)) continue;
        unsigned cpu;
        for_each_possible_cpu(cpu) {
            auto* p = static_cast<u8*>(per_cpu_ptr(h[i], cpu));
            KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(p) & (cases[i].align - 1), 0ul);
            bool zero = true;
            for (size_t k = 0; k < cases[i].size; ++k) zero &= p[k] == 0;
            KT_EXPECT(t, zero);
            memset(p, 0xa5, cases[i].size);
        }
    }
    // CPU copies are distinct.
    KT_EXPECT(t, per_cpu_ptr(h[2], 0) != per_cpu_ptr(h[2], 1));
    for (void* x : h) free_percpu(x);
    // Freed space comes back zeroed.
    void* again = __alloc_percpu(24, 8);
    KT_ASSERT(t, again);
    KT_EXPECT_EQ(t, *static_cast<u32*>(per_cpu_ptr(again, 1)), 0u);
    free_percpu(again);
    // Illegal sizes and alignments: each call is reported, at the place
    // the limits are known by.
    printk("percpu-illegal-mark\n");
    KT_EXPECT(t, __alloc_percpu(0, 4) == nullptr);
    KT_EXPECT(t, __alloc_percpu(32769, 4) == nullptr);
    KT_EXPECT(t, __alloc_percpu(8, 8192) == nullptr);
    KT_EXPECT_EQ(t, log_count(" at mm/percpu:895 ", "percpu-illegal-mark"), 3);
    KT_EXPECT_EQ(t, log_count("illegal size (8) or align (8192) for percpu allocation", "percpu-illegal-mark"), 1);
    free_percpu(nullptr);
    // The reserved area serves its own requests.
    void* r = __alloc_reserved_percpu(64, 8);
    KT_EXPECT(t, r != nullptr);
    free_percpu(r);
    // A request that may sleep and still fails says where it came from.
    printk("percpu-fail-mark\n");
    KT_EXPECT(t, __alloc_reserved_percpu(16384, 8) == nullptr);
    KT_EXPECT_EQ(t, log_count("reserved chunk failed", "percpu-fail-mark"), 1);
    KT_EXPECT_EQ(t, log_count("Call Trace:", "percpu-fail-mark"), 1);
}

KTEST_SUITE(percpu_area_map_rules) {
    static int map[64];
    static pcpu_chunk c;
    memset(&c, 0, sizeof(c));
    INIT_LIST_HEAD(&c.slot_link);
    c.area_map = map;
    c.map_capacity = 64;
    c.map_is_static = true;
    c.fixed = true;
    const int unit = static_cast<int>(pcpu_unit_size);
    map[0] = 0;
    map[1] = unit | 1;
    c.map_count = 1;
    c.free_bytes = c.max_free_run = unit;
    int occ;
    // One byte rounds up to two at an even offset.
    KT_EXPECT_EQ(t, pcpu_alloc_area(&c, 2, 2, false, &occ), 0);
    KT_EXPECT_EQ(t, pcpu_alloc_area(&c, 2, 2, false, &occ), 2);
    KT_EXPECT_EQ(t, pcpu_alloc_area(&c, 2, 2, false, &occ), 4);
    // A 2-byte head before an 8-aligned area joins the used area before it.
    KT_EXPECT_EQ(t, pcpu_alloc_area(&c, 8, 8, false, &occ), 8);
    KT_EXPECT_EQ(t, c.free_bytes, unit - 16);
    KT_EXPECT_EQ(t, map[2], 4 | 1);  // now [4, 8)
    KT_EXPECT_EQ(t, map[3], 8 | 1);
    KT_EXPECT_EQ(t, map[4], 16);
    // An 8-byte head after a used area becomes a free area of its own.
    KT_EXPECT_EQ(t, pcpu_alloc_area(&c, 16, 32, false, &occ), 32);
    KT_EXPECT_EQ(t, c.free_bytes, unit - 32);
    KT_EXPECT_EQ(t, map[4], 16);
    KT_EXPECT_EQ(t, map[5], 32 | 1);
    KT_EXPECT_EQ(t, map[6], 48);
    // Freeing the area between two free ones leaves one free area.
    int before = c.map_count;
    pcpu_free_area(&c, 8, &occ);  // frees [8, 16): merges with the free head [16, 32)
    KT_EXPECT_EQ(t, c.map_count, before - 1);
    int count = c.map_count;
    pcpu_free_area(&c, 32, &occ);  // between [8, 32) and the tail: both merge
    KT_EXPECT_EQ(t, c.map_count, count - 2);
    KT_EXPECT_EQ(t, c.free_bytes, unit - 8);
    list_del(&c.slot_link);  // the private chunk leaves the slot lists
}

// Chunks beyond the first come and go in the background: a second wholly
// free chunk is freed, and a few populated pages stay ready for atomic
// requests (which cannot populate).
KTEST_SUITE(percpu_balance_work) {
    // Read without the allocator's lock: nothing else allocates meanwhile.
    auto free_chunks = [] {
        int n = 0;
        for (list_link* l = pcpu_slot[pcpu_nr_slots - 1].next; l != &pcpu_slot[pcpu_nr_slots - 1]; l = l->next) n++;
        return n;
    };
    // Three quarters of a unit each: every one needs a chunk of its own.
    const size_t big = pcpu_unit_size * 3 / 4;
    void* h[3];
    for (void*& p : h) {
        p = __alloc_percpu(big, PAGE_SIZE);
        KT_ASSERT(t, p);
    }
    for (void* p : h) free_percpu(p);
    flush_scheduled_work();
    KT_EXPECT(t, free_chunks() <= 1);
    KT_EXPECT(t, pcpu_nr_empty_pop_pages >= 2);
}

namespace {

// Keeps CPU 0's worker busy without sleeping, so that nothing else queued
// there runs until the test lets it go.
struct worker_hold {
    work_item work;
    volatile bool running, release;
};

void hold_worker(work_item* w) {
    worker_hold* h = container_of(w, worker_hold, work);
    h->running = true;
    while (!h->release) cpu_relax();
}

// Objects of one kmalloc size taken on each CPU in turn: an object freed
// twice shows up twice.
unsigned duplicate_objects(size_t size) {
    constexpr unsigned per_cpu_count = 32;
    void* objs[2 * per_cpu_count];
    unsigned n = 0, dups = 0;
    for (unsigned cpu = 0; cpu < 2; cpu++) {
        cpu_pin pin(1 - cpu);
        for (unsigned i = 0; i < per_cpu_count; i++) {
            void* p = kmalloc(size, GFP_KERNEL);
            for (unsigned j = 0; j < n; j++) dups += objs[j] == p;
            objs[n++] = p;
        }
    }
    for (unsigned i = 0; i < n; i++) {
        bool again = false;
        for (unsigned j = 0; j < i; j++) again |= objs[j] == objs[i];
        if (!again) kfree(objs[i]);
    }
    return dups;
}

}  // namespace

// An atomic request that meets a chunk with a short map (a fresh one the
// balance work made) queues the map's growth; when the balance work frees
// that chunk before the growth has run, the growth must not run on the
// freed record (it would free the old map a second time).
KTEST_SUITE(percpu_balance_cancels_map_growth) {
    if (!cpu_online(1)) return;  // the held worker needs a CPU of its own
    flush_scheduled_work();
    list_link* free_list = &pcpu_slot[pcpu_nr_slots - 1];
    // A wholly free chunk ahead of the fresh one: the balance keeps that one.
    void* h = __alloc_percpu(pcpu_unit_size * 3 / 4, PAGE_SIZE);
    KT_ASSERT(t, h);
    // The system's own balance work stays out until the end, from before
    // the free: queued by that free or by any other, it would free the
    // emptied chunk or the fresh one below before the test has queued its
    // growth (on the other CPU it could run between the free and here).
    struct quiet_balance {
        quiet_balance() {
            pcpu_async_enabled = false;
            cancel_work_sync(&pcpu_balance_work);
        }
        ~quiet_balance() { pcpu_async_enabled = true; }
    } quiet;
    free_percpu(h);
    // The free may have left a chunk in use by others (where earlier
    // allocations fell decides it): then one is made wholly free here.
    if (list_empty(free_list)) {
        pcpu_chunk* spare = pcpu_create_chunk();
        KT_ASSERT(t, spare);
        unsigned long flags;
        local_irq_save(flags);
        list_add_tail(&spare->slot_link, free_list);
        local_irq_restore(flags);
    }
    KT_ASSERT(t, !list_empty(free_list));
    pcpu_chunk* fresh = pcpu_create_chunk();
    KT_ASSERT(t, fresh);
    KT_EXPECT_EQ(t, fresh->map_capacity, PCPU_DFL_MAP_ALLOC);
    {
        unsigned long flags;
        local_irq_save(flags);
        list_add_tail(&fresh->slot_link, free_list);
        local_irq_restore(flags);
    }
    static worker_hold hold;
    hold = {};
    INIT_WORK(&hold.work, hold_worker);
    {
        cpu_pin pin(1);
        KT_ASSERT(t, queue_work_on(0, system_wq, &hold.work));
        while (!hold.running) cpu_relax();
        // What an atomic request does on meeting the short map; the growth
        // waits behind the held worker while the balance frees the chunk.
        KT_EXPECT(t, queue_work_on(0, system_wq, &fresh->map_grow_work));
        pcpu_balance_workfn(nullptr);
        hold.release = true;
        flush_work(&hold.work);
    }
    flush_scheduled_work();
    KT_EXPECT_EQ(t, duplicate_objects(PCPU_DFL_MAP_ALLOC * sizeof(int)), 0u);
}
