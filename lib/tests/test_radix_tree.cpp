// Radix tree: a long random sequence against a model over a fixed pool of
// indexes (small ones, middling ones and a few near the top), then the
// growth, shrink, tag and chunk edge cases.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/percpu.h>
#include <ulvek/radix-tree.h>
#include <ulvek/workqueue.h>

#include "test_rng.h"

namespace {

// The three ranges drawn from must offer more than this many distinct indexes between them, or
// filling the pool would never end.
constexpr unsigned kPool = 400;

// Row i of the three arrays describes one index. The rows from k upward are therefore what the
// tree should return, in order, from index[k] on.
struct model {
    unsigned long index[kPool];  // sorted, distinct
    bool present[kPool];
    // Bit n mirrors tag n. A row that is not present has no bits set: deletion zeroes them and
    // only a present row gains any.
    u8 tags[kPool];
};

// Makes a pointer-like value that is never followed. Setting bit 2 keeps it non-null (index 0
// gives 4), and bit 0 stays clear, which is how the root tells an item from a node.
void* item_of(unsigned long index) { return reinterpret_cast<void*>((index << 2) | 4); }

void make_pool(test_rng& r, model& m) {
    unsigned n = 0;
    while (n < kPool) {
        unsigned long v;
        u32 kind = r.below(10);
        // Six draws in ten fall below 300 and crowd the same few leaves, three spread out below
        // 300000, and one lands among the last 5000 values up to 0xffffffff, which forces the
        // tallest tree.
        if (kind < 6)
            v = r.below(300);
        else if (kind < 9)
            v = r.below(300000);
        else
            v = 0xffffffffUL - r.below(5000);
        bool dup = false;
        for (unsigned i = 0; i < n; i++) dup |= m.index[i] == v;
        if (!dup) m.index[n++] = v;
    }
    // Insertion sort. Only the indexes need to move, because this runs before any row is marked
    // present or tagged.
    for (unsigned i = 1; i < kPool; i++)
        for (unsigned j = i; j > 0 && m.index[j - 1] > m.index[j]; j--) {
            unsigned long x = m.index[j];
            m.index[j] = m.index[j - 1];
            m.index[j - 1] = x;
        }
}

}  // namespace

KTEST_SUITE(radix_tree_random) {
    constexpr u32 seed = 0x5eed0005;
    seed_reporter rep(t, "radix_tree_random", seed);
    test_rng r(seed);
    static model m;
    make_pool(r, m);
    RADIX_TREE(tree, GFP_KERNEL);
    for (int step = 0; step < 8000; step++) {
        unsigned k = r.below(kPool);
        unsigned long idx = m.index[k];
        // Three results in nine insert and two delete, so in the long run about three fifths of
        // the pool is present and the other operations meet both hits and misses.
        switch (r.below(9)) {
        case 0:
        case 1:
        case 2: {
            int ret = radix_tree_insert(&tree, idx, item_of(idx));
            // A taken index must be refused and keep its tags, so the model leaves m.tags alone
            // here.
            KT_EXPECT_EQ(t, ret, m.present[k] ? -EEXIST : 0);
            m.present[k] = true;
            break;
        }
        case 3:
        case 4:
            KT_EXPECT(t, radix_tree_delete(&tree, idx) == (m.present[k] ? item_of(idx) : nullptr));
            m.present[k] = false;
            m.tags[k] = 0;
            break;
        case 5: {
            unsigned tag = r.below(3);
            // Tags are set only on present indexes. Absent ones go to the clear branch, which must
            // return null for them.
            if (m.present[k] && r.below(2)) {
                KT_EXPECT(t, radix_tree_tag_set(&tree, idx, tag) == item_of(idx));
                m.tags[k] |= 1 << tag;
            } else {
                KT_EXPECT(t, radix_tree_tag_clear(&tree, idx, tag) == (m.present[k] ? item_of(idx) : nullptr));
                m.tags[k] &= ~(1 << tag);
            }
            break;
        }
        case 6: {
            rcu_read_guard rcu;
            KT_EXPECT(t, radix_tree_lookup(&tree, idx) == (m.present[k] ? item_of(idx) : nullptr));
            for (unsigned tag = 0; tag < 3; tag++)
                KT_EXPECT_EQ(t, radix_tree_tag_get(&tree, idx, tag), (m.tags[k] >> tag) & 1);
            break;
        }
        case 7: {
            // Plain or tagged gang lookup from a random start.
            void* got[8];
            // Gives -1, 0, 1 or 2, where -1 asks for the plain lookup.
            int tag = r.below(4) - 1;
            unsigned n = tag < 0 ? radix_tree_gang_lookup(&tree, got, idx, 8)
                                 : radix_tree_gang_lookup_tag(&tree, got, idx, 8, tag);
            unsigned want = 0;
            for (unsigned i = k; i < kPool && want < 8; i++) {
                if (!m.present[i] || (tag >= 0 && !(m.tags[i] >> tag & 1))) continue;
                // Entries of got from n on were not filled in, so they are not compared; a result
                // that is too short is caught by the count below.
                if (want < n) KT_EXPECT(t, got[want] == item_of(m.index[i]));
                want++;
            }
            KT_EXPECT_EQ(t, n, want);
            break;
        }
        case 8: {
            // Copy tag 0 to tag 2 over a range, a few at a time.
            unsigned long first = idx, last = m.index[min(k + 20, kPool - 1)];
            unsigned long from = first;
            unsigned long n = radix_tree_range_tag_if_tagged(&tree, &from, last, 3, 0, 2);
            unsigned long want = 0;
            // An entry that already has tag 2 still counts towards the limit of 3, so want grows
            // whether or not the bit was set before.
            for (unsigned i = k; i < kPool && m.index[i] <= last && want < 3; i++) {
                if (m.present[i] && (m.tags[i] & 1)) {
                    m.tags[i] |= 4;
                    want++;
                }
            }
            KT_EXPECT_EQ(t, n, want);
            break;
        }
        }
        // Each root tag must be set exactly when some present entry has that tag. The last of
        // these checks falls on step 7999, the final one.
        if (step % 1000 == 999) {
            bool any[3] = {};
            for (unsigned i = 0; i < kPool; i++)
                for (unsigned tag = 0; tag < 3; tag++) any[tag] |= m.present[i] && (m.tags[i] >> tag & 1);
            for (unsigned tag = 0; tag < 3; tag++) KT_EXPECT_EQ(t, radix_tree_tagged(&tree, tag) != 0, any[tag]);
            rcu_barrier();  // let freed nodes go back
        }
    }
    for (unsigned i = 0; i < kPool; i++)
        if (m.present[i]) radix_tree_delete(&tree, m.index[i]);
    KT_EXPECT(t, tree.root_entry == nullptr && tree.height == 0);
    rcu_barrier();
}

// Each level resolves six bits of the index: height 1 holds 0 to 63, height 2 up to 4095 and
// height 3 up to 262143. So 64 needs two levels, 5000 three, and 0xffffffff six, as five levels
// reach only 30 bits.
KTEST_SUITE(radix_tree_shape) {
    RADIX_TREE(a, GFP_KERNEL);
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 0, item_of(0)), 0);
    // A lone item at index 0 is stored in the root itself, without a node.
    KT_EXPECT(t, a.height == 0 && a.root_entry == item_of(0));
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 1, item_of(1)), 0);
    KT_EXPECT_EQ(t, a.height, 1u);
    // Bit 0 of root_entry marks a node and must be masked off before the pointer is used.
    auto* top = reinterpret_cast<radix_tree_node*>(reinterpret_cast<unsigned long>(a.root_entry) & ~1UL);
    KT_EXPECT(t, top->slots[0] == item_of(0) && top->used == 2);
    radix_tree_delete(&a, 1);
    radix_tree_delete(&a, 0);

    KT_EXPECT_EQ(t, radix_tree_insert(&a, 64, item_of(64)), 0);
    KT_EXPECT_EQ(t, a.height, 2u);
    radix_tree_delete(&a, 64);
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 0xffffffff, item_of(1)), 0);
    KT_EXPECT_EQ(t, a.height, 6u);
    KT_EXPECT(t, radix_tree_lookup(&a, 0xffffffff) == item_of(1));
    KT_EXPECT(t, radix_tree_lookup(&a, 0xfffffffe) == nullptr);
    radix_tree_delete(&a, 0xffffffff);

    // The last entry of a height-3 tree: everything goes, root tags too.
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 5000, item_of(5000)), 0);
    radix_tree_tag_set(&a, 5000, 1);
    KT_EXPECT_EQ(t, a.height, 3u);
    KT_EXPECT(t, radix_tree_delete(&a, 5000) == item_of(5000));
    KT_EXPECT(t, a.height == 0 && a.root_entry == nullptr && !radix_tree_tagged(&a, 1));

    // 5 and 64: deleting 64 leaves the leaf of 5 as the top.
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 5, item_of(5)), 0);
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 64, item_of(64)), 0);
    radix_tree_delete(&a, 64);
    // A tree of height 0 can hold only index 0, so the leaf must stay for index 5.
    KT_EXPECT_EQ(t, a.height, 1u);
    radix_tree_delete(&a, 5);
    // 0 and 64: down to height 0, and the freed leaf's slot 0 says "retry".
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 0, item_of(0)), 0);
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 64, item_of(64)), 0);
    auto* top2 = reinterpret_cast<radix_tree_node*>(reinterpret_cast<unsigned long>(a.root_entry) & ~1UL);
    // Links below the root carry no mark, so the slot is used as it stands. It is read before the
    // deletion, after which the tree no longer leads to this leaf.
    radix_tree_node* leaf = static_cast<radix_tree_node*>(top2->slots[0]);
    radix_tree_delete(&a, 64);
    KT_EXPECT(t, a.height == 0 && a.root_entry == item_of(0));
    KT_EXPECT(t, radix_tree_deref_retry(leaf->slots[0]));
    KT_EXPECT_EQ(t, radix_tree_locate_item(&a, item_of(0)), 0ul);
    // Not found is ~0ul, since 0 is a real index.
    KT_EXPECT_EQ(t, radix_tree_locate_item(&a, item_of(7)), ~0ul);
    void* results[1];
    KT_EXPECT_EQ(t, radix_tree_gang_lookup(&a, results, 0, 0), 0u);
    radix_tree_delete(&a, 0);
    rcu_barrier();
}

KTEST_SUITE(radix_tree_tags_and_chunks) {
    RADIX_TREE(a, GFP_KERNEL);
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 3, item_of(3)), 0);
    KT_EXPECT_EQ(t, radix_tree_tag_get(&a, 3, 0), 0);
    static constexpr unsigned long tagged_at[] = {5, 6, 40, 100};
    for (unsigned long i : tagged_at) {
        KT_EXPECT_EQ(t, radix_tree_insert(&a, i, item_of(i)), 0);
        radix_tree_tag_set(&a, i, 0);
    }
    radix_cursor iter;
    radix_tree_iter_init(&iter, 0);
    void** slot = radix_tree_next_chunk(&a, &iter, RADIX_TREE_ITER_TAGGED | 0);
    // The chunk skips the untagged 3 and starts at 5. It spans 32 indexes, 5 to 36, and bit 0 of
    // tag_bits stands for its first index.
    KT_EXPECT(t, slot && iter.index == 5 && iter.chunk_end == 37);
    KT_EXPECT_EQ(t, iter.tag_bits, 3ul);  // slots 5 and 6
    // The next call resumes from chunk_end, so 7 makes it search just past the two entries seen.
    // It finds 40, and that chunk is cut at 64, where the leaf ends.
    iter.chunk_end = 7;
    slot = radix_tree_next_chunk(&a, &iter, RADIX_TREE_ITER_TAGGED | 0);
    KT_EXPECT(t, slot && iter.index == 40 && iter.chunk_end == 64);

    // Range tagging with count 1 tags one entry and says where to go on.
    unsigned long first = 0;
    KT_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&a, &first, 1000, 1, 0, 1), 1ul);
    KT_EXPECT(t, radix_tree_tagged(&a, 1));
    // Index 5 was the one entry tagged, so the scan goes on from 6.
    KT_EXPECT_EQ(t, first, 6ul);
    KT_EXPECT_EQ(t, radix_tree_tag_get(&a, 5, 1), 1);

    // Contiguous walk stops at the first hole.
    unsigned n = 0;
    radix_tree_for_each_contig(slot, &a, &iter, 5) n++;
    KT_EXPECT_EQ(t, n, 2u);

    // Clearing the last tagged entry clears the root tag.
    radix_tree_tag_clear(&a, 5, 1);
    KT_EXPECT(t, !radix_tree_tagged(&a, 1));
    radix_tree_delete(&a, 3);
    for (unsigned long i : tagged_at) radix_tree_delete(&a, i);
    rcu_barrier();
}

KTEST_SUITE(radix_tree_preload) {
    // Preloading fills this CPU's stack to 11 nodes; an insertion that
    // cannot sleep then builds a six-level path from it.
    RADIX_TREE(a, GFP_ATOMIC);
    KT_ASSERT(t, radix_tree_preload(GFP_KERNEL) == 0);
    radix_tree_preloads& rtp = this_cpu(radix_tree_preloads_pcpu);
    KT_EXPECT_EQ(t, rtp.nr, 11);
    KT_EXPECT_EQ(t, radix_tree_insert(&a, 0xffffffff, item_of(1)), 0);
    // The six-level path took six nodes: 11 - 6 = 5.
    KT_EXPECT_EQ(t, rtp.nr, 5);
    radix_tree_preload_end();
    // With flags that do not allow sleeping this succeeds without refilling the stack, and still
    // has to be paired with radix_tree_preload_end.
    KT_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_ATOMIC), 0);
    KT_EXPECT_EQ(t, rtp.nr, 5);
    radix_tree_preload_end();
    radix_tree_delete(&a, 0xffffffff);
    rcu_barrier();
}
