// Associative array under concurrent change: finds and iterations under
// RCU on one CPU while the other prepares and applies insertions,
// replacements, deletions and garbage collections (nodes split and
// collapse, shortcuts appear and go, the whole tree is rebuilt); objects
// are freed by the array itself after the grace period; in both directions.
#include <ulvek/assoc_array.h>
#include <ulvek/err.h>
#include <ulvek/ktest_values.h>
#include <ulvek/spinlock.h>

#include "test_concurrency.h"

namespace {

struct item {
    race::object obj;
};

struct index_key {
    u32 w[2];
};

// Keys 0 to 15 spread over the root's slots; then 24 keys that share 40
// bits, 24 that share 56 and 16 that share 12. More than 16 keys sharing a
// slot split nodes behind shortcuts, and the spread keys run into those
// shortcuts half-way.
constexpr unsigned kCount = 80;

constexpr index_key key_words(u32 k) {
    if (k < 16) return {{k, 0}};
    if (k < 40) return {{0xa5a5a5a5, (k - 16) << 8}};
    if (k < 64) return {{0x3c3c3c3c, 0x003c3c3c | ((k - 40) << 24)}};
    return {{0xabc | ((k - 64) << 12), 1}};
}

constexpr auto kKeys = [] {
    value_list<index_key, kCount> k = {};
    for (u32 i = 0; i < kCount; i++) k.v[i] = key_words(i);
    return k;
}();

// One key of each group stays throughout: key number i is key
// kFirstOfGroup[i] for the first four, the others follow in order.
constexpr u32 kFirstOfGroup[] = {0, 16, 40, 64};
constexpr unsigned kStable = ARRAY_SIZE(kFirstOfGroup);

constexpr u32 key_number(unsigned i) {
    if (i < kStable) return kFirstOfGroup[i];
    u32 k = i - kStable;  // the k-th key that is no group's first
    for (u32 first : kFirstOfGroup)
        if (k >= first) k++;
    return k;
}
static_assert(key_number(4) == 1 && key_number(19) == 17 && key_number(kCount - 1) == kCount - 1);

unsigned long chunk(const index_key& k, int level) { return level < 64 ? k.w[level / 32] : 0; }

index_key key_of_object(const void* object) {
    return key_words(read_once(static_cast<const item*>(object)->obj.key));
}

unsigned long get_key_chunk(const void* key, int level) {
    return chunk(*static_cast<const index_key*>(key), level);
}
unsigned long get_object_key_chunk(const void* object, int level) {
    return chunk(key_of_object(object), level);
}
bool compare_object(const void* object, const void* key) {
    index_key a = key_of_object(object);
    const auto* b = static_cast<const index_key*>(key);
    return a.w[0] == b->w[0] && a.w[1] == b->w[1];
}
int diff_objects(const void* object, const void* key) {
    index_key a = key_of_object(object);
    const auto* b = static_cast<const index_key*>(key);
    for (int i = 0; i < 2; i++)
        if (a.w[i] != b->w[i]) return i * 32 + __builtin_ctz(a.w[i] ^ b->w[i]);
    return 64;
}
void free_object(void* object) { race::put(&static_cast<item*>(object)->obj); }

constexpr assoc_array_ops ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects,
                                 free_object};

constexpr unsigned kPool = 128;
constinit race::pool<item, kPool> items;

class assoc_fixture : public race::keyed_writer<assoc_fixture, item, kPool, kCount, kStable> {
public:
    static constexpr bool kContainerFrees = true;

    assoc_fixture(u32 seed, u32 ops_count)
        : keyed_writer(items, seed, ops_count), gc_rng_(seed ^ 0x9c) {
        assoc_array_init(&array_);
        spin_lock_init(&lock_);
    }

    u32 key_of(unsigned i) const { return key_number(i); }

    bool insert(unsigned i, item* x) {
        spin_guard guard(&lock_);
        unsigned long before = array_.leaf_count;
        if (!apply(assoc_array_insert(&array_, &ops, &kKeys.v[key_number(i)], x))) return false;
        return array_.leaf_count == before + 1;
    }

    // The array frees the object it replaces (through free_object).
    bool replace(unsigned i, item* old, item* x) {
        spin_guard guard(&lock_);
        if (assoc_array_find(&array_, &ops, &kKeys.v[key_number(i)]) != old) return false;
        return apply(assoc_array_insert(&array_, &ops, &kKeys.v[key_number(i)], x));
    }

    bool erase(unsigned i, item* old) {
        spin_guard guard(&lock_);
        assoc_array_change* edit = assoc_array_delete(&array_, &ops, &kKeys.v[key_number(i)]);
        if (IS_ERR_OR_NULL(edit)) return false;
        if (assoc_array_ptr_to_leaf(edit->old_leaf) != old) {
            assoc_array_cancel_edit(edit);
            return false;
        }
        return apply(edit);
    }

    void* find(unsigned i) { return assoc_array_find(&array_, &ops, &kKeys.v[key_number(i)]); }

    // Now and then the whole tree is rebuilt, dropping one key.
    void after_write() {
        if (gc_rng_.below(32)) return;
        unsigned drop = kStable + gc_rng_.below(kCount - kStable);
        gc_drop_ = model_[drop];
        {
            spin_guard guard(&lock_);
            if (assoc_array_gc(&array_, &ops, keep, this)) return;
        }
        gcs_++;
        if (gc_drop_) {
            model_[drop] = nullptr;
            present_--;
        }
    }

    void read(race::run_state&, race::reader_stats& s) {
        for (unsigned i = 0; i < kCount; i += 8) look_up_run(s, i, 8);
        if (s.passes % 2 == 0) return;
        // Every object once or more (a split may show some twice), all the
        // stable ones among them.
        race::held_objects<decltype(items)> held(items, s);
        walk w = {this, &s, &held, 0};
        {
            rcu_read_guard rcu;
            assoc_array_iterate(&array_, walk::visit, &w);
            held.recheck();
        }
        if (w.stable != kAllStable) s.missing++;
    }

    void finish(ktest* t) {
        KT_EXPECT(t, gcs_ > 0);
        unsigned n = 0;
        assoc_array_iterate(
            &array_, [](const void*, void* data) { return ++*static_cast<unsigned*>(data), 0; },
            &n);
        KT_EXPECT_EQ(t, n, present());
        KT_EXPECT_EQ(t, array_.leaf_count, present());
        keyed_writer::finish(t);
        KT_EXPECT(t, !array_.root && array_.leaf_count == 0);
    }

private:
    struct walk {
        assoc_fixture* f;
        race::reader_stats* s;
        race::held_objects<decltype(items)>* held;
        u32 stable;
        static int visit(const void* object, void* data) {
            auto* w = static_cast<walk*>(data);
            if (const race::object* o = race::check_walked(*w->s, items, object))
                w->stable |= w->f->stable_bit(o->key);
            w->held->hold(object);
            return 0;
        }
    };

    // gc keeps a reference on what it keeps; the old tree's references go
    // after the grace period.
    static bool keep(void* object, void* data) {
        auto* f = static_cast<assoc_fixture*>(data);
        auto* x = static_cast<item*>(object);
        if (x == f->gc_drop_) return false;
        x->obj.refs++;
        return true;
    }

    bool apply(assoc_array_change* edit) {
        if (IS_ERR_OR_NULL(edit)) return false;
        assoc_array_apply_edit(edit);
        return true;
    }

    assoc_array array_;
    spinlock lock_;
    test_rng gc_rng_;
    item* gc_drop_ = nullptr;
    unsigned gcs_ = 0;
};

}  // namespace

KTEST_SUITE(assoc_array_concurrent) { race::run_both_ways<assoc_fixture>(t, 0xa550c0de, 3000); }
