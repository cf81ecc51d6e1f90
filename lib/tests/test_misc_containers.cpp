// Flexible arrays, dynamic queue limits, moving average, CPU masks and the
// CPU reverse map.
#include <asm/topology.h>
#include <ulvek/average.h>
#include <ulvek/cpu_rmap.h>
#include <ulvek/dynamic_queue_limits.h>
#include <ulvek/errno.h>
#include <ulvek/flex_array.h>
#include <ulvek/irq.h>
#include <ulvek/workqueue.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>

#include "tests/kernel/fake-cpu-online.h"

// Checks flexible arrays, queue limits, a moving average, CPU masks and the CPU reverse map, often
// by reading their internal fields as well as their results. The suites share no objects, but two
// of them change global state. One moves the clock by hand to get past hold times. The other
// pretends there are two CPUs, and its mask and reverse map checks depend on that count. Each puts
// the saved values back at its end.
KTEST_SUITE(flex_array) {
    flex_array* base = flex_array_alloc(4, 1019, GFP_KERNEL);
    KT_ASSERT(t, base);
    u32 v = 0xabcd;
    KT_EXPECT_EQ(t, flex_array_put(base, 1018, &v, GFP_KERNEL), 0);
    // 1019 elements of 4 bytes take 4076 bytes and lie in the base block itself, right behind the
    // header.
    KT_EXPECT(t, flex_array_get(base, 1018) == base->base + FLEX_ARRAY_HEADER_BYTES + 1018 * 4);
    // An element that was never written reads as the free marker. Shrinking relies on the same
    // marker to find unused parts.
    KT_EXPECT_EQ(t, *static_cast<u8*>(flex_array_get(base, 3)), FLEX_ARRAY_FREE);
    KT_EXPECT_EQ(t, flex_array_put(base, 1019, &v, GFP_KERNEL), -ENOSPC);
    KT_EXPECT_EQ(t, flex_array_shrink(base), 0);
    flex_array_free(base);

    // The limit is 1019 part pointers times 1024 elements of 4 bytes each; one element more is
    // refused.
    KT_EXPECT(t, flex_array_alloc(4, 1019 * 1024 + 1, GFP_KERNEL) == nullptr);
    KT_EXPECT(t, flex_array_alloc(0, 1, GFP_KERNEL) == nullptr);
    // One element more than fits the base, so the data moves to separate parts of 4096 / 4 = 1024
    // elements. Parts are allocated on the first put, which is why index 5 has no address yet and
    // cannot be cleared.
    flex_array* fa = flex_array_alloc(4, 1020, GFP_KERNEL);
    KT_ASSERT(t, fa && fa->per_part == 1024);
    KT_EXPECT(t, flex_array_get(fa, 5) == nullptr);
    KT_EXPECT_EQ(t, flex_array_clear(fa, 5), -EINVAL);
    KT_EXPECT_EQ(t, flex_array_put(fa, 1019, &v, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, *static_cast<u32*>(flex_array_get(fa, 1019)), 0xabcdu);
    // Index 1019 lies in part 0 and is in use, so nothing is freed. Once it is cleared the whole
    // part is free, and the next shrink returns 1.
    KT_EXPECT_EQ(t, flex_array_shrink(fa), 0);
    KT_EXPECT_EQ(t, flex_array_clear(fa, 1019), 0);
    KT_EXPECT_EQ(t, flex_array_shrink(fa), 1);
    KT_EXPECT(t, flex_array_get(fa, 1019) == nullptr);
    KT_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
    // 1000 + 21 ends at 1021, one past the 1020 elements, while 20 from the same start fits
    // exactly.
    KT_EXPECT_EQ(t, flex_array_prealloc(fa, 1000, 21, GFP_KERNEL), -ENOSPC);
    // 5 + 0xFFFFFFFC wraps to 1 in 32 bits, so an end computed without an overflow check would
    // look valid.
    KT_EXPECT_EQ(t, flex_array_prealloc(fa, 5, 0xFFFFFFFC, GFP_KERNEL), -ENOSPC);
    KT_EXPECT_EQ(t, flex_array_prealloc(fa, 1000, 20, GFP_KERNEL), 0);
    KT_EXPECT(t, flex_array_get(fa, 1000) != nullptr);
    flex_array_free(fa);

    // Elements of 3 bytes: parts of 1365, divided by reciprocal multiply.
    flex_array* odd = flex_array_alloc(3, 5000, GFP_KERNEL);
    KT_ASSERT(t, odd);
    // Steps of 97 reach index 4947 and touch all four parts, so both the part number and the
    // offset from the division are tested.
    for (u32 i = 0; i < 5000; i += 97) KT_EXPECT_EQ(t, flex_array_put(odd, i, &i, GFP_KERNEL), 0);
    for (u32 i = 0; i < 5000; i += 97) {
        // Zeroed first because three bytes are copied and the fourth would otherwise be left
        // undefined.
        u32 got = 0;
        __builtin_memcpy(&got, flex_array_get(odd, i), 3);
        KT_EXPECT_EQ(t, got, i & 0xffffff);
    }
    flex_array_free(odd);
}

KTEST_SUITE(dynamic_queue_limits) {
    unsigned long saved = jiffies;
    jiffies = 100;
    static dql q;
    dql_init(&q, 1000);
    dql_queued(&q, 1500);
    KT_EXPECT(t, dql_avail(&q) < 0);  // limit 0: over at once
    // All 1500 finished while the queue was over its limit, so the limit grows from 0 by the 1500
    // that ran out.
    dql_completed(&q, 1500);
    KT_EXPECT_EQ(t, q.limit, 1500u);  // ran dry with work held back

    // Busy with slack all the time: the limit drops by the smallest slack,
    // but only once the hold time has passed.
    q.limit = 10000;
    // The adjusted limit is counted from the running completion total, so it has to follow when
    // the limit is set by hand: 10000 + 1500 = 11500.
    q.adjusted_limit = q.limit + q.completed_total;
    dql_queued(&q, 3000);
    // 2000 stay in flight from here on, so the queue never runs empty in the rounds below and the
    // limit has no cause to grow.
    dql_completed(&q, 1000);
    for (int i = 0; i < 5; i++) {
        dql_queued(&q, 1000);
        dql_completed(&q, 1000);
    }
    KT_EXPECT_EQ(t, q.limit, 10000u);
    // One tick past the hold time of 1000 given at init, so the next completion may lower the
    // limit.
    jiffies = jiffies + 1001;
    dql_queued(&q, 1000);
    dql_completed(&q, 1000);
    KT_EXPECT(t, q.limit < 10000u && q.limit >= q.limit_floor);
    // The floor stops the next decrease, however much slack was measured.
    q.limit_floor = 9000;
    jiffies = jiffies + 1001;
    dql_queued(&q, 1000);
    dql_completed(&q, 1000);
    KT_EXPECT(t, q.limit >= 9000u);
    KT_EXPECT(t, q.limit <= q.limit_ceiling && q.limit_ceiling == 0x70000000u);
    jiffies = saved;

    ewma avg;
    ewma_init(&avg, 1024, 8);
    ewma_add(&avg, 100);
    KT_EXPECT_EQ(t, ewma_read(&avg), 100ul);
    // The first sample counts in full, later ones by one eighth: (100 * 7 + 0) / 8 = 87.5, which
    // reads as 87. The factor 1024 keeps the fraction inside.
    ewma_add(&avg, 0);
    KT_EXPECT_EQ(t, ewma_read(&avg), 87ul);
    ewma_init(&avg, 3, 8);  // warns: 3 is not a power of two
}

KTEST_SUITE(cpumask_and_rmap) {
    cpumask m = CPU_MASK_NONE, other = CPU_MASK_NONE, dst = CPU_MASK_NONE;
    unsigned ids = nr_cpu_ids;
    bool possible1 = cpu_possible(1);
    nr_cpu_ids = 2;
    set_cpu_possible(1, true);
    fake_cpu_online one;
    cpumask_set_cpu(1, &m);
    // A search that finds nothing returns the CPU count, here 2, not a negative number.
    KT_EXPECT_EQ(t, __next_cpu(1, &m), 2);
    KT_EXPECT_EQ(t, __first_cpu(&m), 1);
    KT_EXPECT_EQ(t, __first_cpu(&other), 2);
    cpumask_set_cpu(0, &other);
    KT_EXPECT(t, cpumask_any_but(&other, 0) >= (int)nr_cpu_ids);
    KT_EXPECT(t, cpumask_next_and(-1, &m, &other) >= (int)nr_cpu_ids);
    cpumask_set_cpu(1, &other);
    KT_EXPECT_EQ(t, cpumask_next_and(-1, &m, &other), 1);
    // Index 3 wraps round the two online CPUs, 3 % 2 = 1, and node -1 gives no node preference.
    KT_EXPECT_EQ(t, cpumask_set_cpu_local_first(3, -1, &dst), 0);
    KT_EXPECT(t, cpumask_test_cpu(1, &dst) && !cpumask_test_cpu(0, &dst));
    KT_EXPECT(t, cpumask_test_and_clear_cpu(1, &dst) && cpumask_empty(&dst));
    // The in-place searches against the general bit search, every mask word
    // (a stray bit above the CPUs included), start and CPU count.
    for (unsigned n_ids = 1; n_ids <= NR_CPUS; n_ids++) {
        nr_cpu_ids = n_ids;
        for (unsigned long w = 0; w < 8; w++) {
            // b is a subset of a, so their intersection is w & 5, and the combined search must
            // agree with a plain search of both. With w = 4 and one CPU, bit 2 is a stray and the
            // answer must be 1, not 2.
            cpumask a = {{w}}, b = {{w & 5}}, both = {{w & 5}};
            KT_EXPECT_EQ(t, cpumask_first(&a), find_next_bit(&w, n_ids, 0));
            for (int n = -1; n <= NR_CPUS; n++) {
                unsigned long want = n + 1 >= static_cast<int>(n_ids) ? n_ids : find_next_bit(&w, n_ids, n + 1);
                KT_EXPECT_EQ(t, cpumask_next(n, &a), want);
                KT_EXPECT_EQ(t, static_cast<unsigned long>(cpumask_next_and(n, &a, &b)), cpumask_next(n, &both));
            }
        }
    }
    // The loop leaves the count at NR_CPUS, and the maps below are built for two CPUs.
    nr_cpu_ids = 2;

    KT_EXPECT(t, alloc_cpu_rmap(65536, GFP_KERNEL) == nullptr);
    cpu_rmap* rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    KT_ASSERT(t, rmap);
    int objs[2];
    KT_EXPECT_EQ(t, cpu_rmap_add(rmap, &objs[0]), 0);
    KT_EXPECT_EQ(t, cpu_rmap_add(rmap, &objs[1]), 1);
    KT_EXPECT(t, cpu_rmap_lookup_index(rmap, 0) == 0 && cpu_rmap_lookup_index(rmap, 1) == 1);
    // Before any affinity is known, lookups already give a usable object, and the infinite
    // distance lets the first real update replace it.
    KT_EXPECT(t, rmap->nearest[0].distance == CPU_RMAP_DIST_INF && rmap->nearest[1].distance == CPU_RMAP_DIST_INF);
    cpumask cpu0 = CPU_MASK_NONE;
    cpumask_set_cpu(0, &cpu0);
    KT_EXPECT_EQ(t, cpu_rmap_update(rmap, 1, &cpu0), 0);
    KT_EXPECT(t, rmap->nearest[0].index == 1 && rmap->nearest[0].distance == 0);
    // CPU 1 takes it at the distance of its first topology mask (sibling
    // threads, core, node) that holds CPU 0.
    const u16 want = cpumask_test_cpu(0, topology_thread_cpumask(1))  ? 1
                     : cpumask_test_cpu(0, topology_core_cpumask(1)) ? 2
                                                                     : 3;
    // CPU 1 is no sibling thread of CPU 0, so the expected distance is 2 or 3.
    KT_EXPECT(t, !cpumask_test_cpu(0, topology_thread_cpumask(1)));
    KT_EXPECT(t, rmap->nearest[1].index == 1);
    KT_EXPECT_EQ(t, rmap->nearest[1].distance, want);
    KT_EXPECT(t, cpu_rmap_lookup_obj(rmap, 1) == &objs[1]);
    KT_EXPECT_EQ(t, cpu_rmap_put(rmap), 1);

    // Interrupts as objects: a slot follows its line's affinity. Line 120
    // lies above the controller's registers, so routing it writes none.
    constexpr unsigned kLine = 120;
    cpu_rmap* irqs = alloc_cpu_rmap(2, GFP_KERNEL);
    KT_ASSERT(t, irqs);
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(irqs, 100000), -EINVAL);
    // The failed add must give its slot back, or the next line would not get index 0.
    KT_EXPECT_EQ(t, irqs->used, 0);
    KT_EXPECT_EQ(t, irq_cpu_rmap_add(irqs, kLine), 0);
    // One reference belongs to the caller and one to the glue that listens for affinity changes.
    KT_EXPECT(t, atomic_read(&irqs->refs.refcount) == 2);
    cpumask saved = irq_to_desc(kLine)->irq_data.affinity_mask;
    cpumask cpu1 = CPU_MASK_NONE;
    cpumask_set_cpu(1, &cpu1);
    KT_EXPECT_EQ(t, __irq_set_affinity(kLine, &cpu1, false), 0);
    // The change reaches the map through a work item, so it has to finish before the nearest table
    // is read.
    flush_work(&static_cast<irq_rmap_glue*>(irqs->objects[0])->notify.work);
    KT_EXPECT(t, irqs->nearest[1].index == 0 && irqs->nearest[1].distance == 0);
    ignore_result(__irq_set_affinity(kLine, &saved, false));
    flush_work(&static_cast<irq_rmap_glue*>(irqs->objects[0])->notify.work);
    // The notifier's release drops the glue's reference: only the caller's is left.
    kref_get(&irqs->refs);
    // The extra reference makes three; this call drops the glue's and the caller's first one.
    // Without the extra one the map would be freed before the checks below read it.
    free_irq_cpu_rmap(irqs);
    KT_EXPECT(t, atomic_read(&irqs->refs.refcount) == 1);
    KT_EXPECT(t, irq_to_desc(kLine)->affinity_notifier == nullptr);
    KT_EXPECT_EQ(t, cpu_rmap_put(irqs), 1);

    // Undone in reverse order: the faked CPU goes offline while it still counts as possible, then
    // the possible bit and the CPU count return.
    one.die();
    set_cpu_possible(1, possible1);
    nr_cpu_ids = ids;
}
