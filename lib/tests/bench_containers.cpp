// Container costs, in simulator instructions.
//
// CP0 Count ticks once per two retired instructions while one thread
// runs, so an operation's cost is twice the Count delta over the number of
// operations. Each structure is measured at 10^3 and 10^5 entries, so that
// the growth of the cost (logarithmic, or flat) shows. Nothing here fails on
// speed; the checks only make sure the measured work was really done.
#include <asm/timex.h>
#include <ulvek/idr.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/rbtree.h>
#include <ulvek/rhashtable.h>
#include <ulvek/slab.h>
#include <ulvek/workqueue.h>

#include "test_rng.h"

namespace {

constexpr u32 kCpuHz = 400000000;  // the box's CPU clock, one instruction a cycle
constexpr u32 kSizes[] = {1000, 100000};

// Instructions per operation for ops operations that took count_delta ticks.
u32 per_op(u32 count_delta, u32 ops) { return (count_delta / ops) * 2 + ((count_delta % ops) * 2) / ops; }

void report(const char* what, u32 n, u32 count_delta, u32 ops) {
    u32 cost = per_op(count_delta, ops);
    printk(KERN_INFO "bench: %-28s n=%-6u %6u instructions/op  %8u ops/s\n", what, n, cost,
           cost ? kCpuHz / cost : 0);
}

template <typename Fn>
u32 timed(Fn fn) {
    u32 start = get_cycles();
    fn();
    return get_cycles() - start;
}

struct rec {
    rbtree_node rb;
    u32 key;
};

struct hobj {
    u32 key;
    rht_link link;
};

u32 hash_u32(const void* key, u32, u32 seed) {
    u32 h = *static_cast<const u32*>(key) ^ seed;
    h ^= h >> 16;
    h *= 0x45d9f3b;
    h ^= h >> 16;
    return h * 0x45d9f3b;
}

// Bytes of radix-tree nodes below an entry of the tree.
u32 radix_nodes(void* entry, unsigned height) {
    if (!height) return 0;
    auto* n = reinterpret_cast<radix_tree_node*>(reinterpret_cast<unsigned long>(entry) & ~1UL);
    u32 count = 1;
    if (height > 1)
        for (void* s : n->slots)
            if (s) count += radix_nodes(s, height - 1);
    return count;
}

u32 idr_layers(idr_layer* l) {
    if (!l) return 0;
    u32 count = 1;
    if (l->height > 0)
        for (idr_layer* s : l->slots) count += idr_layers(s);
    return count;
}

}  // namespace

KTEST_SUITE(containers_bench) {
    test_rng r(0xbe4c0001);
    u32* keys = static_cast<u32*>(kmalloc(kSizes[1] * sizeof(u32), GFP_KERNEL));
    KT_ASSERT(t, keys);

    for (u32 n : kSizes) {
        // idr: fill with the lowest free ids, then free-and-allocate pairs.
        DEFINE_IDR(ids);
        u32 failed = 0;
        u32 d = timed([&] {
            for (u32 i = 0; i < n; i++) failed += idr_alloc(&ids, keys, 0, 0, GFP_KERNEL) < 0;
        });
        report("idr_alloc", n, d, n);
        KT_EXPECT(t, idr_lookup(&ids, n - 1) == keys);
        for (u32 i = 0; i < 1000; i++) keys[i] = r.below(n);
        d = timed([&] {
            for (u32 i = 0; i < 1000; i++) {
                idr_remove(&ids, keys[i]);
                failed += idr_alloc(&ids, keys, 0, 0, GFP_KERNEL) < 0;
            }
        });
        KT_EXPECT_EQ(t, failed, 0u);
        report("idr_remove+idr_alloc", n, d, 1000);
        u32 layers = idr_layers(ids.top_layer);
        printk(KERN_INFO "bench: idr memory n=%u: %u layers of %u bytes, %u.%02u bytes/id\n", n, layers,
               (u32)sizeof(idr_layer), layers * (u32)sizeof(idr_layer) / n,
               (layers * (u32)sizeof(idr_layer) % n) * 100 / n);
        idr_destroy(&ids);
        rcu_barrier();

        // Radix tree: random indexes at a density of one in four.
        RADIX_TREE(tree, GFP_KERNEL);
        u32 inserted = 0;
        for (u32 i = 0; i < n; i++) keys[i] = r.below(4 * n);
        d = timed([&] {
            for (u32 i = 0; i < n; i++) inserted += radix_tree_insert(&tree, keys[i], keys + i) == 0;
        });
        report("radix_tree_insert", n, d, n);
        u32 found = 0;
        d = timed([&] {
            for (u32 i = 0; i < n; i++) found += radix_tree_lookup(&tree, keys[i]) != nullptr;
        });
        report("radix_tree_lookup", n, d, n);
        KT_EXPECT_EQ(t, found, n);
        u32 nodes = radix_nodes(tree.root_entry, tree.height);
        printk(KERN_INFO "bench: radix memory n=%u: %u nodes of %u bytes, %u.%02u bytes/entry\n", inserted,
               nodes, (u32)sizeof(radix_tree_node), nodes * (u32)sizeof(radix_tree_node) / inserted,
               (nodes * (u32)sizeof(radix_tree_node) % inserted) * 100 / inserted);
        for (u32 i = 0; i < n; i++) radix_tree_delete(&tree, keys[i]);
        KT_EXPECT(t, tree.root_entry == nullptr);
        rcu_barrier();

        // Red-black tree of records keyed by random numbers.
        rec* recs = static_cast<rec*>(kmalloc(n * sizeof(rec), GFP_KERNEL));
        KT_ASSERT(t, recs);
        for (u32 i = 0; i < n; i++) recs[i].key = r.next();
        rbtree_root root = RB_ROOT;
        d = timed([&] {
            for (u32 i = 0; i < n; i++) {
                rbtree_node** link = &root.top_node;
                rbtree_node* parent = nullptr;
                while (*link) {
                    parent = *link;
                    link = recs[i].key < rb_entry(parent, rec, rb)->key ? &parent->left : &parent->right;
                }
                rb_link_node(&recs[i].rb, parent, link);
                rb_insert_color(&recs[i].rb, &root);
            }
        });
        report("rbtree search+insert", n, d, n);
        d = timed([&] {
            for (u32 i = 0; i < n; i++) rb_erase(&recs[i].rb, &root);
        });
        report("rb_erase", n, d, n);
        KT_EXPECT(t, root.top_node == nullptr);
        kfree(recs);

        // Resizable hash table: grown to n objects, then looked up.
        hobj* objs = static_cast<hobj*>(kmalloc(n * sizeof(hobj), GFP_KERNEL));
        KT_ASSERT(t, objs);
        rhashtable ht;
        rhashtable_config c = {};
        c.key_length = sizeof(u32);
        c.key_position = __builtin_offsetof(hobj, key);
        c.link_position = __builtin_offsetof(hobj, link);
        c.key_hash = hash_u32;
        c.seed = 1;
        KT_ASSERT(t, rhashtable_init(&ht, &c) == 0);
        for (u32 i = 0; i < n; i++) {
            objs[i].key = i * 2654435761u;
            rhashtable_insert(&ht, &objs[i].link);
            if (work_pending(&ht.resize_work)) flush_scheduled_work();
        }
        found = 0;
        d = timed([&] {
            for (u32 i = 0; i < n; i++) {
                u32 key = objs[(i * 7919) % n].key;
                found += rhashtable_lookup(&ht, &key) != nullptr;
            }
        });
        report("rhashtable_lookup", n, d, n);
        KT_EXPECT_EQ(t, found, n);
        printk(KERN_INFO "bench: rhashtable n=%u: %u buckets\n", n, (u32)ht.table->bucket_count);
        rhashtable_destroy(&ht);
        kfree(objs);
        rcu_barrier();
    }
    kfree(keys);
}
