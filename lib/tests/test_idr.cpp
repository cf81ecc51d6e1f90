// Identifier allocators against a plain array model, and the edge cases of
// growth, shrinking, cyclic allocation and the 31-bit limit.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/idr.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>

#include "test_rng.h"

namespace {

// Distinct, non-null, 4-byte aligned marker values, for example 0x1008 for 2. They are only
// compared, never dereferenced.
void* ptr_of(int id) { return reinterpret_cast<void*>(static_cast<unsigned long>(id) * 4 + 0x1000); }

// Returning 0 lets the walk go on, so the total covers every entry.
int count_entries(int, void*, void* data) {
    ++*static_cast<int*>(data);
    return 0;
}

}  // namespace

KTEST_SUITE(idr_random) {
    constexpr u32 seed = 0x5eed0003;
    seed_reporter rep(t, "idr_random", seed);
    test_rng r(seed);
    constexpr int N = 1500;  // ids stay below N: six leaves, two layers
    // Static storage starts out null, and a null slot means the id is free.
    static void* model[N];
    DEFINE_IDR(tree);
    int live = 0;
    for (int step = 0; step < 5000; step++) {
        int op = r.below(10);
        if (op < 5) {
            int start = r.below(N);
            // The allocator must return the lowest free id at or above start, which this scan
            // finds in the model. N is the exclusive end, so want == N means that no id is left in
            // the range.
            int want = start;
            while (want < N && model[want]) want++;
            void* p = ptr_of(step + 1);
            int id = idr_alloc(&tree, p, start, N, GFP_KERNEL);
            if (want == N) {
                KT_EXPECT_EQ(t, id, -ENOSPC);
            } else if (KT_EXPECT_EQ(t, id, want)) {
                // Recorded only when the ids agree, so an error code is never used as an index.
                model[id] = p;
                live++;
            }
        } else if (op < 7) {
            int id = r.below(N);
            if (!model[id]) continue;
            idr_remove(&tree, id);
            model[id] = nullptr;
            live--;
        } else if (op < 8) {
            int id = r.below(N);
            if (!model[id]) {
                // Replacing needs an existing entry: an absent id gives -ENOENT and nothing is
                // inserted, so the model stays as it is.
                KT_EXPECT(t, PTR_ERR(idr_replace(&tree, ptr_of(1), id)) == -ENOENT);
                continue;
            }
            void* p = ptr_of(step + 7);
            KT_EXPECT(t, idr_replace(&tree, p, id) == model[id]);
            model[id] = p;
        } else if (op < 9) {
            int id = r.below(N), want = id;
            while (want < N && !model[want]) want++;
            // The search includes the starting id itself. If nothing is found, the result is null
            // and got keeps its starting value.
            int got = id;
            void* p = idr_get_next(&tree, &got);
            if (want == N) {
                KT_EXPECT(t, p == nullptr && got == id);
            } else {
                KT_EXPECT_EQ(t, got, want);
                KT_EXPECT(t, p == model[want]);
            }
        } else {
            int id = r.below(N);
            rcu_read_lock();
            KT_EXPECT(t, idr_lookup(&tree, id) == model[id]);
            rcu_read_unlock();
        }
        // A full walk is costly, so the count and the emptiness test are compared with live only
        // every 500 steps.
        if (step % 500 == 0) {
            int n = 0;
            idr_for_each(&tree, count_entries, &n);
            KT_EXPECT_EQ(t, n, live);
            KT_EXPECT_EQ(t, idr_is_empty(&tree), live == 0);
        }
    }
    // Ids are removed one at a time rather than through idr_destroy, so that the next check shows
    // that removal alone gives back every layer.
    for (int id = 0; id < N; id++)
        if (model[id]) idr_remove(&tree, id);
    KT_EXPECT(t, tree.top_layer == nullptr && tree.depth == 0);
    idr_destroy(&tree);
    // Waits for the RCU callbacks already queued, so that none is still pending when the suite
    // ends.
    rcu_barrier();
}

KTEST_SUITE(idr_growth_and_shrink) {
    DEFINE_IDR(a);
    KT_EXPECT_EQ(t, idr_alloc(&a, ptr_of(0), 0, 0, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, a.depth, 1);
    idr_layer* first_leaf = a.top_layer;
    // A leaf holds 256 ids, so ids 1 to 255 fit without growth and 256 is the first to need a
    // second layer.
    for (int i = 1; i < 256; i++) KT_EXPECT(t, idr_alloc(&a, ptr_of(i), 0, 0, GFP_KERNEL) >= 0);
    KT_EXPECT_EQ(t, a.depth, 1);
    KT_EXPECT_EQ(t, idr_alloc(&a, ptr_of(256), 0, 0, GFP_KERNEL), 256);
    KT_EXPECT_EQ(t, a.depth, 2);
    // Growth puts a new top above the old one, which becomes slot 0 as the same object and not a
    // copy.
    KT_EXPECT(t, a.top_layer->slots[0] == first_leaf);
    KT_EXPECT(t, bitmap_test(a.top_layer->full_bits, 0));  // the first leaf is full
    idr_destroy(&a);
    KT_EXPECT(t, a.top_layer == nullptr && a.depth == 0);

    DEFINE_IDR(b);
    KT_EXPECT_EQ(t, idr_alloc(&b, ptr_of(1), 1000, 0, GFP_KERNEL), 1000);
    KT_EXPECT_EQ(t, b.depth, 2);
    KT_EXPECT_EQ(t, b.top_layer->id_prefix, 0);
    // 1000 = 3 * 256 + 232, so the id lies in slot 3 of the top, in the leaf that starts at 768.
    KT_EXPECT_EQ(t, b.top_layer->slots[3]->id_prefix, 768);
    idr_remove(&b, 1000);
    KT_EXPECT(t, b.top_layer == nullptr && b.depth == 0);

    // Ids 0 and 256: removing 256 drops a level; removing 0 keeps two.
    KT_EXPECT(t, idr_alloc(&b, ptr_of(1), 0, 0, GFP_KERNEL) >= 0);
    KT_EXPECT(t, idr_alloc(&b, ptr_of(2), 256, 0, GFP_KERNEL) >= 0);
    // The leaf that remains sits in slot 0, so it can become the top itself. After id 0 is removed
    // below, the remaining leaf is in slot 1, and dropping the upper layer would lose the 256 in
    // its ids.
    idr_remove(&b, 256);
    KT_EXPECT_EQ(t, b.depth, 1);
    KT_EXPECT(t, idr_alloc(&b, ptr_of(2), 256, 0, GFP_KERNEL) >= 0);
    idr_remove(&b, 0);
    KT_EXPECT_EQ(t, b.depth, 2);
    KT_EXPECT(t, idr_lookup(&b, 256) == ptr_of(2));
    idr_remove(&b, 256);

    // get_next skips empty subtrees.
    KT_EXPECT(t, idr_alloc(&b, ptr_of(3), 3, 0, GFP_KERNEL) >= 0);
    KT_EXPECT(t, idr_alloc(&b, ptr_of(300), 300, 0, GFP_KERNEL) >= 0);
    int id = 5;
    KT_EXPECT(t, idr_get_next(&b, &id) == ptr_of(300));
    KT_EXPECT_EQ(t, id, 300);
    // A negative start finds nothing and is left unchanged.
    id = -1;
    KT_EXPECT(t, idr_get_next(&b, &id) == nullptr && id == -1);
    idr_destroy(&b);
    rcu_barrier();
}

KTEST_SUITE(idr_limits) {
    DEFINE_IDR(a);
    // The end is exclusive, so 7 to 7 is an empty range, and the failed call must leave no layer
    // behind. An end of 0 sets no upper limit.
    KT_EXPECT_EQ(t, idr_alloc(&a, ptr_of(1), 7, 7, GFP_KERNEL), -ENOSPC);
    KT_EXPECT(t, a.top_layer == nullptr);
    KT_EXPECT_EQ(t, idr_alloc(&a, ptr_of(1), -1, 0, GFP_KERNEL), -EINVAL);
    KT_EXPECT_EQ(t, idr_alloc(&a, ptr_of(1), -1, 0, GFP_KERNEL), -EINVAL);
    KT_EXPECT(t, PTR_ERR(idr_replace(&a, ptr_of(1), -3)) == -EINVAL);
    KT_EXPECT(t, PTR_ERR(idr_replace(&a, ptr_of(1), 3)) == -ENOENT);

    // The last identifier: 2^31 - 1 needs four layers, and nothing lies above.
    KT_EXPECT_EQ(t, idr_alloc(&a, ptr_of(9), 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
    // Each layer resolves 8 bits: three reach only 24 bits, so a 31-bit id takes a fourth.
    KT_EXPECT_EQ(t, a.depth, 4);
    KT_EXPECT_EQ(t, idr_alloc(&a, ptr_of(9), 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);
    KT_EXPECT(t, idr_lookup(&a, 0x7fffffff) == ptr_of(9));
    KT_EXPECT(t, idr_find_slowpath(&a, 0x7ffffffe) == nullptr);

    // Cyclic allocation wraps to start after the last identifier.
    a.next_cyclic = 0x7ffffffe;
    // The search begins at the cursor, not at the start argument of 10, and the cursor then moves
    // to one past the id returned.
    KT_EXPECT_EQ(t, idr_alloc_cyclic(&a, ptr_of(5), 10, 0, GFP_KERNEL), 0x7ffffffe);
    KT_EXPECT_EQ(t, a.next_cyclic, 0x7fffffff);
    // The cursor stands at 0x7fffffff, which is taken, so the search begins again at 10.
    KT_EXPECT_EQ(t, idr_alloc_cyclic(&a, ptr_of(5), 10, 0, GFP_KERNEL), 10);
    KT_EXPECT_EQ(t, a.next_cyclic, 11);
    idr_remove(&a, 0x7fffffff);
    // Freeing the last id does not pull the cursor back: allocation goes on from 11.
    KT_EXPECT_EQ(t, idr_alloc_cyclic(&a, ptr_of(5), 10, 0, GFP_KERNEL), 11);
    int n = 0;
    idr_for_each(&a, count_entries, &n);
    // Left in the tree are 10, 11 and 0x7ffffffe.
    KT_EXPECT_EQ(t, n, 3);
    idr_destroy(&a);

    // Preloaded layers serve an allocation that may not sleep.
    idr_preload(GFP_KERNEL);
    // 70000 lies above 65535, so the empty tree needs three new layers at once.
    KT_EXPECT_EQ(t, idr_alloc(&a, ptr_of(1), 70000, 0, GFP_ATOMIC), 70000);
    idr_preload_done();
    idr_destroy(&a);
    rcu_barrier();
}

KTEST_SUITE(ida_random) {
    constexpr u32 seed = 0x5eed0004;
    seed_reporter rep(t, "ida_random", seed);
    test_rng r(seed);
    constexpr unsigned N = 2500;  // three chunks
    static DECLARE_BITMAP(model, N);
    DEFINE_IDA(a);
    for (int step = 0; step < 6000; step++) {
        // Two steps in three allocate, so the range tends to fill up and the -ENOSPC path gets
        // exercised.
        if (r.below(3)) {
            unsigned start = r.below(N);
            // Returns N when no bit is clear, which doubles as the sign that the range is full.
            unsigned want = find_next_zero_bit(model, N, start);
            int id = ida_simple_get(&a, start, N, GFP_KERNEL);
            if (want == N) {
                KT_EXPECT_EQ(t, id, -ENOSPC);
            } else if (KT_EXPECT_EQ(t, id, (int)want)) {
                bitmap_set(model, id, 1);
            }
        } else {
            unsigned id = r.below(N);
            if (!bitmap_test(model, id)) continue;
            ida_simple_remove(&a, id);
            bitmap_clear(model, id, 1);
        }
    }
    // Ids may still be allocated here; destroying the allocator releases them together.
    ida_destroy(&a);
    rcu_barrier();
}

KTEST_SUITE(ida_cases) {
    DEFINE_IDA(a);
    int id = -1;
    // This call does not allocate memory itself: it reports -EAGAIN until ida_pre_get has stocked
    // some, and then the same request succeeds.
    KT_EXPECT_EQ(t, ida_get_new_above(&a, 992, &id), -EAGAIN);
    KT_ASSERT(t, ida_pre_get(&a, GFP_KERNEL));
    KT_EXPECT_EQ(t, ida_get_new_above(&a, 992, &id), 0);
    KT_EXPECT_EQ(t, id, 992);
    ida_remove(&a, 992);

    // Filling a chunk marks it full; the next id comes from the next chunk.
    for (int i = 0; i < 992; i++) KT_EXPECT_EQ(t, ida_simple_get(&a, 0, 0, GFP_KERNEL), i);
    // Bit 0 stands for the first chunk, ids 0 to 991. Removing 500 must clear it again, or the
    // search would pass over the chunk and never reuse that id.
    KT_EXPECT(t, bitmap_test(a.tree.top_layer->full_bits, 0));
    KT_EXPECT_EQ(t, ida_simple_get(&a, 0, 0, GFP_KERNEL), 992);
    ida_simple_remove(&a, 500);
    KT_EXPECT(t, !bitmap_test(a.tree.top_layer->full_bits, 0));
    KT_EXPECT_EQ(t, ida_simple_get(&a, 0, 0, GFP_KERNEL), 500);
    ida_destroy(&a);

    DEFINE_IDA(b);
    // The exclusive end of 6 leaves 5 as the only candidate, so the second request fails.
    KT_EXPECT_EQ(t, ida_simple_get(&b, 5, 6, GFP_KERNEL), 5);
    KT_EXPECT_EQ(t, ida_simple_get(&b, 5, 6, GFP_KERNEL), -ENOSPC);
    // The top of the identifier space.
    KT_EXPECT_EQ(t, ida_simple_get(&b, 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
    KT_EXPECT_EQ(t, ida_simple_get(&b, 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);
    ida_simple_remove(&b, 0x7fffffff);
    // Once freed, the highest id can be handed out again.
    KT_EXPECT_EQ(t, ida_simple_get(&b, 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
    ida_destroy(&b);
    rcu_barrier();
}
