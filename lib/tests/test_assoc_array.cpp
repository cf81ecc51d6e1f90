// Associative array: random inserts, replacements, deletions and garbage
// collection against a model, with the tree's links and counts checked
// after every few changes; then the shapes the edge cases describe.
#include <ulvek/assoc_array.h>
#include <ulvek/err.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "test_rng.h"

namespace {

constexpr int kWords = 3;

struct tkey {
    u32 w[kWords];
};

struct tobj {
    tkey key;
    bool live;   // stored in the array
    bool freed;  // handed to free_object
};

unsigned long chunk_of(const tkey* k, int level) {
    int w = level / 32;
    return w < kWords ? k->w[w] : 0;
}

unsigned long get_key_chunk(const void* key, int level) { return chunk_of(static_cast<const tkey*>(key), level); }
unsigned long get_object_key_chunk(const void* obj, int level) {
    return chunk_of(&static_cast<const tobj*>(obj)->key, level);
}
bool compare_object(const void* obj, const void* key) {
    return !memcmp(&static_cast<const tobj*>(obj)->key, key, sizeof(tkey));
}
int diff_objects(const void* obj, const void* key) {
    const tkey* a = &static_cast<const tobj*>(obj)->key;
    const tkey* b = static_cast<const tkey*>(key);
    for (int i = 0; i < kWords; i++)
        if (a->w[i] != b->w[i]) return i * 32 + __builtin_ctz(a->w[i] ^ b->w[i]);
    return kWords * 32;
}
int frees;
void free_object(void* obj) {
    static_cast<tobj*>(obj)->freed = true;
    frees++;
}

constexpr assoc_array_ops test_ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object};

int shortcuts_seen, nodes_seen;

// Walks the whole tree checking back links, slot numbers and leaf counts;
// returns the number of leaves below p, or -1 after a failed check.
long check_branch(ktest* t, assoc_array_ptr* p, assoc_array_ptr* parent, int slot) {
    if (assoc_array_ptr_is_shortcut(p)) {
        assoc_shortcut* s = assoc_array_ptr_to_shortcut(p);
        shortcuts_seen++;
        if (!KT_EXPECT(t, s->back_link == parent && s->slot_in_parent == slot)) return -1;
        if (!KT_EXPECT(t, s->onward && assoc_array_ptr_is_node(s->onward))) return -1;
        return check_branch(t, s->onward, p, 0);
    }
    assoc_node* n = assoc_array_ptr_to_node(p);
    nodes_seen++;
    if (!KT_EXPECT(t, n->back_link == parent && n->slot_in_parent == slot)) return -1;
    long leaves = 0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr* c = n->slots[i];
        if (!c) continue;
        if (assoc_array_ptr_is_leaf(c)) {
            leaves++;
            continue;
        }
        long below = check_branch(t, c, p, i);
        if (below < 0) return -1;
        leaves += below;
    }
    if (!KT_EXPECT_EQ(t, (long)n->leaves_below, leaves)) return -1;
    return leaves;
}

void apply(assoc_array_change* edit) {
    if (edit && !IS_ERR(edit)) assoc_array_apply_edit(edit);
}

int count_leaf(const void*, void* data) {
    ++*static_cast<int*>(data);
    return 0;
}

bool keep_odd_first_word(void* obj, void*) { return static_cast<tobj*>(obj)->key.w[0] & 1; }

}  // namespace

KTEST_SUITE(assoc_array_random) {
    constexpr u32 seed = 0x5eed0008;
    seed_reporter rep(t, "assoc_array_random", seed);
    test_rng r(seed);
    // Keys cluster: few distinct first and second words, and low bits that
    // often agree, so nodes fill, split and grow shortcuts.
    constexpr int kKeys = 160, kObjs = 1200;
    static tkey keys[kKeys];
    static tobj objs[kObjs];
    static tobj* current[kKeys];
    u32 firsts[3] = {r.next(), r.next(), r.next()};
    for (int i = 0; i < kKeys; i++) {
        keys[i].w[0] = firsts[r.below(3)] ^ (r.below(4) ? 0 : r.below(16) << 28);
        keys[i].w[1] = r.below(3) ? 0x1234 : r.next();
        keys[i].w[2] = r.below(64) << (r.below(2) * 20);
        for (int j = 0; j < i; j++)
            if (!memcmp(&keys[i], &keys[j], sizeof(tkey))) keys[i].w[2] ^= 0x40000000 | i;
    }
    int next_obj = 0;
    shortcuts_seen = nodes_seen = 0;
    assoc_array a;
    assoc_array_init(&a);
    int live = 0;
    frees = 0;
    int expected_frees = 0;
    for (int step = 0; step < 1500; step++) {
        int k = r.below(kKeys);
        u32 op = r.below(10);
        if (op < 5) {
            if (next_obj == kObjs) break;
            tobj* o = &objs[next_obj++];
            o->key = keys[k];
            apply(assoc_array_insert(&a, &test_ops, &keys[k], o));
            if (current[k]) {
                current[k]->live = false;  // replaced: freed after a grace period
                expected_frees++;
            } else {
                live++;
            }
            current[k] = o;
            o->live = true;
        } else if (op < 8) {
            assoc_array_change* edit = assoc_array_delete(&a, &test_ops, &keys[k]);
            KT_EXPECT_EQ(t, edit != nullptr, current[k] != nullptr);
            apply(edit);
            if (current[k]) {
                current[k]->live = false;
                expected_frees++;
                current[k] = nullptr;
                live--;
            }
        } else if (op < 9) {
            rcu_read_guard rcu;
            KT_EXPECT(t, assoc_array_find(&a, &test_ops, &keys[k]) == current[k]);
        } else if (r.below(8) == 0) {
            // Garbage collection keeps the objects whose first word is odd.
            KT_ASSERT(t, assoc_array_gc(&a, &test_ops, keep_odd_first_word, nullptr) == 0);
            for (int i = 0; i < kKeys; i++) {
                if (!current[i]) continue;
                // Every object of the old tree is released once; the kept
                // ones are the user's own references again.
                expected_frees++;
                if (!(current[i]->key.w[0] & 1)) {
                    current[i]->live = false;
                    current[i] = nullptr;
                    live--;
                }
            }
        }
        KT_EXPECT_EQ(t, (int)a.leaf_count, live);
        if (step % 25 == 0 && a.root) KT_EXPECT_EQ(t, check_branch(t, a.root, nullptr, 0), (long)live);
    }
    // The sequence must have built deep trees with shortcuts.
    KT_EXPECT(t, shortcuts_seen > 10 && nodes_seen > 100);
    int seen = 0;
    assoc_array_iterate(&a, count_leaf, &seen);
    KT_EXPECT_EQ(t, seen, live);
    for (int k = 0; k < kKeys; k++) KT_EXPECT(t, assoc_array_find(&a, &test_ops, &keys[k]) == current[k]);
    rcu_barrier();
    KT_EXPECT_EQ(t, frees, expected_frees);
    // Clearing frees the objects still stored.
    apply(assoc_array_clear(&a, &test_ops));
    rcu_barrier();
    KT_EXPECT_EQ(t, frees, expected_frees + live);
    KT_EXPECT(t, a.root == nullptr && a.leaf_count == 0);
    KT_EXPECT(t, assoc_array_clear(&a, &test_ops) == nullptr);
}

KTEST_SUITE(assoc_array_shapes) {
    static tobj o[20];
    assoc_array a;
    assoc_array_init(&a);
    // Sixteen distinct first segments fill the root; the 17th splits it.
    for (int i = 0; i < 17; i++) {
        o[i].key = {{static_cast<u32>(i & 15) | static_cast<u32>(i << 4), 0, 0}};
        apply(assoc_array_insert(&a, &test_ops, &o[i].key, &o[i]));
        if (i == 0) KT_EXPECT(t, assoc_array_ptr_is_node(a.root));
    }
    KT_EXPECT_EQ(t, a.leaf_count, 17ul);
    assoc_node* root = assoc_array_ptr_to_node(a.root);
    int metas = 0;
    for (auto* p : root->slots) metas += assoc_array_ptr_is_meta(p);
    KT_EXPECT_EQ(t, metas, 1);
    KT_EXPECT_EQ(t, check_branch(t, a.root, nullptr, 0), 17l);
    // Deleting from the 17 collapses them into one node of 16 leaves.
    apply(assoc_array_delete(&a, &test_ops, &o[16].key));
    rcu_barrier();
    root = assoc_array_ptr_to_node(a.root);
    metas = 0;
    for (auto* p : root->slots) metas += assoc_array_ptr_is_meta(p);
    KT_EXPECT_EQ(t, metas, 0);
    KT_EXPECT_EQ(t, root->leaves_below, 16ul);
    assoc_array_destroy(&a, nullptr);

    // Seventeen keys sharing their first 40 bits: a shortcut to level 40
    // with two key words.
    assoc_array_init(&a);
    for (int i = 0; i < 17; i++) {
        o[i].key = {{0xabcdef01, 0x55u | static_cast<u32>(i << 8), 0}};
        apply(assoc_array_insert(&a, &test_ops, &o[i].key, &o[i]));
    }
    KT_ASSERT(t, assoc_array_ptr_is_shortcut(a.root));
    assoc_shortcut* s = assoc_array_ptr_to_shortcut(a.root);
    KT_EXPECT_EQ(t, s->target_level, 40);
    KT_EXPECT_EQ(t, s->key_words[0], 0xabcdef01ul);
    KT_EXPECT_EQ(t, s->key_words[1], 0x55ul);
    KT_EXPECT_EQ(t, check_branch(t, a.root, nullptr, 0), 17l);
    for (int i = 0; i < 17; i++) KT_EXPECT(t, assoc_array_find(&a, &test_ops, &o[i].key) == &o[i]);
    // A key that leaves the shortcut's path early gets a node in between.
    o[17].key = {{0xabcdef01, 0x75, 0}};
    apply(assoc_array_insert(&a, &test_ops, &o[17].key, &o[17]));
    KT_EXPECT_EQ(t, check_branch(t, a.root, nullptr, 0), 18l);
    KT_EXPECT(t, assoc_array_find(&a, &test_ops, &o[17].key) == &o[17]);
    KT_EXPECT(t, assoc_array_find(&a, &test_ops, &o[3].key) == &o[3]);

    // Re-inserting a key replaces the object; the old one goes after the
    // grace period and the count stays.
    frees = 0;
    o[18].key = o[3].key;
    o[3].freed = false;
    apply(assoc_array_insert(&a, &test_ops, &o[18].key, &o[18]));
    KT_EXPECT_EQ(t, a.leaf_count, 18ul);
    rcu_barrier();
    KT_EXPECT(t, o[3].freed && frees == 1);
    KT_EXPECT(t, assoc_array_find(&a, &test_ops, &o[3].key) == &o[18]);

    // gc keeping nothing leaves an empty root node.
    KT_EXPECT_EQ(t, assoc_array_gc(&a, &test_ops, [](void*, void*) { return false; }, nullptr), 0);
    rcu_barrier();
    KT_ASSERT(t, a.root && assoc_array_ptr_is_node(a.root));
    KT_EXPECT_EQ(t, a.leaf_count, 0ul);
    for (auto* p : assoc_array_ptr_to_node(a.root)->slots) KT_EXPECT(t, p == nullptr);
    assoc_array_destroy(&a, nullptr);

    // The only object deleted: root null, count 0, object freed.
    assoc_array_init(&a);
    apply(assoc_array_insert(&a, &test_ops, &o[0].key, &o[0]));
    o[0].freed = false;
    apply(assoc_array_delete(&a, &test_ops, &o[0].key));
    KT_EXPECT(t, a.root == nullptr && a.leaf_count == 0);
    rcu_barrier();
    KT_EXPECT(t, o[0].freed);
    KT_EXPECT(t, assoc_array_delete(&a, &test_ops, &o[0].key) == nullptr);

    // A prepared insertion can be cancelled without touching the tree.
    assoc_array_change* edit = assoc_array_insert(&a, &test_ops, &o[1].key, &o[1]);
    KT_ASSERT(t, edit && !IS_ERR(edit));
    assoc_array_insert_set_object(edit, &o[2]);
    assoc_array_cancel_edit(edit);
    KT_EXPECT(t, a.root == nullptr);
}
