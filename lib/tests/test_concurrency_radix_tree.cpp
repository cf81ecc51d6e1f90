// Radix tree under concurrent change: lookups and gang lookups under RCU on
// one CPU while the other inserts (from its preloaded nodes, under the
// tree's spinlock), replaces and deletes, growing the tree to full height
// and shrinking it back to a direct entry at index 0; in both directions.
#include <ulvek/radix-tree.h>
#include <ulvek/spinlock.h>

#include "test_concurrency.h"

namespace {

struct item {
    race::object obj;
};

// Indexes at every height. Index 0 stays in the tree throughout, so the
// tree keeps shrinking to height 0 around it, where readers that hold the
// freed top's slot must retry.
constexpr u32 kIndexes[] = {0,        1,          5,          63,         64,
                            4095,     4096,       262143,     262144,     16777215,
                            16777216, 1073741823, 1073741824, 4294967295u};
constexpr unsigned kCount = ARRAY_SIZE(kIndexes);
constexpr unsigned kBatch = 8;

constexpr unsigned kPool = 64;
constinit race::pool<item, kPool> items;

class radix_fixture : public race::keyed_writer<radix_fixture, item, kPool, kCount> {
public:
    static constexpr bool kContainerFrees = false;

    radix_fixture(u32 seed, u32 ops) : keyed_writer(items, seed, ops) {
        INIT_RADIX_TREE(&tree_, GFP_ATOMIC);
        spin_lock_init(&lock_);
    }

    u32 key_of(unsigned i) const { return kIndexes[i]; }

    bool insert(unsigned i, item* x) {
        if (radix_tree_preload(GFP_KERNEL)) return false;
        spin_guard guard(&lock_);
        int err = radix_tree_insert(&tree_, kIndexes[i], x);
        radix_tree_preload_end();
        return !err;
    }

    bool replace(unsigned i, item* old, item* x) {
        spin_guard guard(&lock_);
        void** slot = radix_tree_lookup_slot(&tree_, kIndexes[i]);
        if (!slot || *slot != old) return false;
        radix_tree_replace_slot(slot, x);
        return true;
    }

    bool erase(unsigned i, item* old) {
        spin_guard guard(&lock_);
        return radix_tree_delete(&tree_, kIndexes[i]) == old;
    }

    void* find(unsigned i) { return radix_tree_lookup(&tree_, kIndexes[i]); }

    void after_write() { heights_ |= 1u << tree_.height; }

    void read(race::run_state&, race::reader_stats& s) {
        // Runs of lookups with index 0 (the one always there) between any
        // two others, then a walk that stops at the first entry, index 0's:
        // both start at the root, which races with the tree growing and
        // shrinking at the top.
        for (unsigned i = 0; i < kCount; i += 4) {
            look_up_run(s, i, 4);
            void* first;
            rcu_read_guard rcu;
            if (radix_tree_gang_lookup(&tree_, &first, 0, 1) != 1)
                s.missing++;
            else if (const race::object* o = race::check_walked(s, items, first))
                if (o->key != 0) s.missing++;
        }
        // Walks go up in index order and always start at index 0.
        if (s.passes % 2)
            walk_slots(s);
        else
            walk_entries(s);
    }

    void finish(ktest* t) {
        void* all[kCount + 1];
        KT_EXPECT_EQ(t, radix_tree_gang_lookup(&tree_, all, 0, kCount + 1), present());
        // The tree went all the way up and all the way down.
        KT_EXPECT(t, (heights_ & 1) && (heights_ & (1u << RADIX_TREE_MAX_PATH)));
        keyed_writer::finish(t);
        KT_EXPECT(t, !tree_.root_entry && tree_.height == 0);
        // TP1 is back in reset: its preloaded nodes go back to the cache.
        radix_tree_callback(RADIX_TREE_CPU_DEAD, 1);
    }

private:
    void walk_entries(race::reader_stats& s) {
        unsigned long first = 0;
        u32 last = 0;
        for (bool first_batch = true;; first_batch = false) {
            void* found[kBatch];
            race::held_objects<decltype(items)> held(items, s);
            rcu_read_guard rcu;
            unsigned n = radix_tree_gang_lookup(&tree_, found, first, kBatch);
            if (first_batch && n == 0) s.missing++;
            for (unsigned k = 0; k < n; k++) {
                const race::object* o = race::check_walked(s, items, found[k]);
                if (!o) continue;
                held.hold(found[k]);
                if (first_batch && k == 0 ? o->key != 0 : o->key <= last) s.disorder++;
                last = o->key;
            }
            held.recheck();
            if (n < kBatch || last == ~0u) break;
            first = last + 1;
        }
    }

    // By slots: a slot that reads with bit 0 set is looked up again.
    void walk_slots(race::reader_stats& s) {
        unsigned long first = 0;
        bool zero = false;
        for (;;) {
            void** slots[kBatch];
            unsigned long indices[kBatch];
            race::held_objects<decltype(items)> held(items, s);
            rcu_read_guard rcu;
            unsigned n = radix_tree_gang_lookup_slot(&tree_, slots, indices, first, kBatch);
            unsigned k;
            for (k = 0; k < n; k++) {
                void* p = radix_tree_deref_slot(slots[k]);
                if (radix_tree_deref_retry(p)) break;
                if (indices[k] < first) s.disorder++;
                race::check_object(s, items, p, indices[k]);
                held.hold(p);
                zero |= indices[k] == 0 && p;
                first = indices[k] + 1;
            }
            held.recheck();
            if (k == n && (n < kBatch || first == 0)) break;
        }
        if (!zero) s.missing++;
    }

    radix_tree tree_;  // GFP_ATOMIC: insertions under the lock use the preloads
    spinlock lock_;
    u32 heights_ = 0;
};

}  // namespace

KTEST_SUITE(radix_tree_concurrent) { race::run_both_ways<radix_fixture>(t, 0x7ad1c0de, 8000); }
