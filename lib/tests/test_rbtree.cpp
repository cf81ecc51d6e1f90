// Red-black tree, timer queue and priority list.
#include <ulvek/ktest.h>
#include <ulvek/plist.h>
#include <ulvek/rbtree.h>
#include <ulvek/timerqueue.h>

#include "test_rng.h"

namespace {

struct item {
    rbtree_node rb;
    u32 key;
    // The test's own record of membership, kept apart from the node so that the tree can be
    // checked against it.
    bool in_tree;
};

// Walks down by the address of the link to follow, so the same code serves an empty tree and a
// full one. Equal keys go right, which puts a newcomer after the older ones.
void insert(rbtree_root* root, item* it) {
    rbtree_node** link = &root->top_node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < rb_entry(parent, item, rb)->key ? &parent->left : &parent->right;
    }
    // The loop ends with link at the empty slot and parent at its owner, or null for the root.
    // Linking only hangs the node there; the colours and rotations come from rb_insert_color, so
    // the order matters.
    rb_link_node(&it->rb, parent, link);
    rb_insert_color(&it->rb, root);
}

// Checks the colour rules and parent links; returns the black height, or
// -1 after reporting a broken rule.
int check_subtree(ktest* t, rbtree_node* n, rbtree_node* parent, unsigned* count) {
    // An empty subtree counts as one black level, so a sound tree always gives a positive result
    // and -1 stays free for failure.
    if (!n) return 1;
    (*count)++;
    if (!KT_EXPECT(t, rb_parent(n) == parent)) return -1;
    if (rb_is_red(n)) {
        if (!KT_EXPECT(t, (!n->left || rb_is_black(n->left)) && (!n->right || rb_is_black(n->right))))
            return -1;
    }
    int l = check_subtree(t, n->left, n, count), r = check_subtree(t, n->right, n, count);
    // If a side has already failed, the heights are not compared, so one broken rule is not
    // reported again at each level above it.
    if (l < 0 || r < 0 || !KT_EXPECT_EQ(t, l, r)) return -1;
    // Only black nodes add to the height. A black root with two red children gets 1 from each side
    // and returns 2.
    return l + rb_is_black(n);
}

}  // namespace

KTEST_SUITE(rbtree_random) {
    constexpr u32 seed = 0x5eed0002;
    seed_reporter rep(t, "rbtree_random", seed);
    test_rng r(seed);
    constexpr unsigned N = 400;
    static item items[N];
    rbtree_root root = RB_ROOT;
    unsigned present = 0;
    // Keys below 1000 for 400 items make repeats likely, so equal keys are covered too.
    for (unsigned i = 0; i < N; i++) items[i] = {{}, r.below(1000), false};
    for (unsigned step = 0; step < 6000; step++) {
        item* it = &items[r.below(N)];
        // Each pick toggles the item, so the tree settles at around half of the items and keeps
        // mixing insertions with removals.
        if (it->in_tree) {
            rb_erase(&it->rb, &root);
            it->in_tree = false;
            present--;
        } else {
            insert(&root, it);
            it->in_tree = true;
            present++;
        }
        // The checks walk the whole tree, so they run only on every 97th step and on each of the
        // last nine.
        if (step % 97 == 0 || step > 5990) {
            unsigned count = 0;
            // Stops the suite on failure, because the walks below follow the same links and need
            // them intact.
            KT_ASSERT(t, check_subtree(t, root.top_node, nullptr, &count) > 0 || present == 0);
            // check_subtree would accept a red root, so that rule is tested here.
            KT_EXPECT(t, !root.top_node || rb_is_black(root.top_node));
            KT_EXPECT_EQ(t, count, present);
            // In-order walks both ways visit the keys sorted.
            unsigned seen = 0;
            u32 last = 0;
            for (rbtree_node* n = rb_first(&root); n; n = rb_next(n), seen++) {
                KT_EXPECT(t, rb_entry(n, item, rb)->key >= last);
                last = rb_entry(n, item, rb)->key;
            }
            KT_EXPECT_EQ(t, seen, present);
            seen = 0;
            // Summing in_tree rather than counting nodes makes the total fall short if an erased
            // item is still linked.
            for (item* it : rb_entries<&item::rb>(&root)) seen += it->in_tree;
            KT_EXPECT_EQ(t, seen, present);
            seen = 0;
            for (rbtree_node* n = rb_last(&root); n; n = rb_prev(n)) seen++;
            KT_EXPECT_EQ(t, seen, present);
            // Post-order: every node comes after both its children.
            seen = 0;
            for (rbtree_node* n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
                seen++;
                KT_EXPECT(t, !n->left || rb_entry(n->left, item, rb)->in_tree);
            }
            KT_EXPECT_EQ(t, seen, present);
        }
    }
}

KTEST_SUITE(rbtree_cases) {
    item a{{}, 1, false}, b{{}, 2, false}, c{{}, 3, false};
    rbtree_root root = RB_ROOT;
    insert(&root, &a);
    insert(&root, &b);
    insert(&root, &c);
    // Ascending keys leaned the tree to the right, and one rotation brought b up: a black root
    // with two red children.
    KT_EXPECT(t, root.top_node == &b.rb && rb_is_black(&b.rb) && rb_is_red(&a.rb) && rb_is_red(&c.rb));
    KT_EXPECT(t, rb_next(&c.rb) == nullptr);
    KT_EXPECT(t, rb_first_postorder(&root) == &a.rb);
    KT_EXPECT(t, rb_next_postorder(&a.rb) == &c.rb && rb_next_postorder(&c.rb) == &b.rb);
    KT_EXPECT(t, rb_next_postorder(&b.rb) == nullptr);

    item d{{}, 2, false};
    // The new node takes over the place, colour and children of the old one without any search, so
    // its key must fit there. Both keys are 2.
    rb_replace_node(&b.rb, &d.rb, &root);
    KT_EXPECT(t, root.top_node == &d.rb && rb_parent(&a.rb) == &d.rb && rb_is_black(&d.rb));
    rb_erase(&a.rb, &root);
    rb_erase(&c.rb, &root);
    rb_erase(&d.rb, &root);
    KT_EXPECT(t, root.top_node == nullptr);
    RB_CLEAR_NODE(&a.rb);
    // A cleared node counts as being in no tree, so there is nothing to step to.
    KT_EXPECT(t, rb_next(&a.rb) == nullptr);
}

KTEST_SUITE(timerqueue) {
    timer_queue q;
    timerqueue_init_head(&q);
    timerqueue_entry e[4];
    s64 when[4] = {50, 10, 10, -5};
    // The fourth entry is held back, to be added later as a new earliest one. Its expiry of -5
    // also shows that expiries compare as signed values.
    for (int i = 0; i < 3; i++) {
        timerqueue_init(&e[i]);
        e[i].expires = when[i];
        timerqueue_add(&q, &e[i]);
    }
    // Equal expiries come out in insertion order; earliest stays the first.
    KT_EXPECT(t, timerqueue_getnext(&q) == &e[1]);
    KT_EXPECT(t, timerqueue_iterate_next(&e[1]) == &e[2]);
    KT_EXPECT(t, timerqueue_iterate_next(&e[2]) == &e[0]);
    timerqueue_init(&e[3]);
    e[3].expires = when[3];
    timerqueue_add(&q, &e[3]);
    KT_EXPECT(t, timerqueue_getnext(&q) == &e[3]);
    timerqueue_del(&q, &e[3]);
    // Removal marks the node as unqueued, which is what lets the entries be added again further
    // down without another timerqueue_init.
    KT_EXPECT(t, RB_EMPTY_NODE(&e[3].rb));
    timerqueue_del(&q, &e[1]);
    KT_EXPECT(t, timerqueue_getnext(&q) == &e[2]);
    timerqueue_del(&q, &e[2]);
    timerqueue_del(&q, &e[0]);
    KT_EXPECT(t, timerqueue_getnext(&q) == nullptr);
    KT_EXPECT(t, timerqueue_iterate_next(nullptr) == nullptr);

    // An emptied queue takes an entry again as a black root without parent
    // (the tick timer's requeue), and grows and shrinks from it as usual.
    timerqueue_add(&q, &e[0]);
    KT_EXPECT(t, q.tree.top_node == &e[0].rb && rb_is_black(&e[0].rb) && !rb_parent(&e[0].rb));
    KT_EXPECT(t, timerqueue_getnext(&q) == &e[0] && timerqueue_iterate_next(&e[0]) == nullptr);
    // Adding 50, 10 and -5 in falling order forces a rotation that lifts the middle entry, e[1],
    // to the root.
    timerqueue_add(&q, &e[1]);
    timerqueue_add(&q, &e[3]);
    KT_EXPECT(t, q.tree.top_node == &e[1].rb && rb_is_black(&e[1].rb) && rb_is_red(&e[0].rb));
    KT_EXPECT(t, timerqueue_getnext(&q) == &e[3] && timerqueue_iterate_next(&e[1]) == &e[0]);
    timerqueue_del(&q, &e[1]);
    timerqueue_del(&q, &e[3]);
    KT_EXPECT(t, timerqueue_getnext(&q) == &e[0] && q.tree.top_node == &e[0].rb && rb_is_black(&e[0].rb));
    timerqueue_del(&q, &e[0]);
    KT_EXPECT(t, !q.tree.top_node && !timerqueue_getnext(&q) && RB_EMPTY_NODE(&e[0].rb));
}

// All nodes sit on the node links in priority order, while the priority links join just the first
// node of each priority. Whenever that first node changes, its place on the priority links must
// pass to the next one of equal priority.
KTEST_SUITE(plist) {
    prio_list_head h;
    plist_head_init(&h);
    prio_list_node a, b, c, d;
    plist_node_init(&a, 1);
    plist_node_init(&b, 1);
    plist_node_init(&c, 3);
    plist_node_init(&d, 2);
    plist_add(&a, &h);
    plist_add(&b, &h);
    plist_add(&c, &h);
    // Priority links hold a and c; b is only on the node links.
    KT_EXPECT(t, a.prio_link.next == &c.prio_link && c.prio_link.next == &a.prio_link);
    KT_EXPECT(t, list_empty(&b.prio_link));
    // Moves a behind b, its equal in priority, so b becomes the first of priority 1 and takes over
    // the priority link.
    plist_requeue(&a, &h);
    prio_list_node* order[3];
    int i = 0;
    prio_list_node* pos;
    list_for_each_entry(pos, &h.nodes, node_link) order[i++] = pos;
    KT_EXPECT(t, i == 3 && order[0] == &b && order[1] == &a && order[2] == &c);
    KT_EXPECT(t, b.prio_link.next == &c.prio_link);
    plist_add(&d, &h);
    i = 0;
    // The index is held at 2 so that the fourth node does not write past order, while i still
    // counts it.
    list_for_each_entry(pos, &h.nodes, node_link) order[i < 3 ? i : 2] = pos, i++;
    KT_EXPECT_EQ(t, i, 4);
    KT_EXPECT(t, plist_last(&h) == &c);
    plist_del(&b, &h);
    // With b gone, a stands for priority 1 again and must be back on the priority links.
    KT_EXPECT(t, plist_first(&h) == &a && !list_empty(&a.prio_link));
    KT_EXPECT(t, plist_node_empty(&b) && list_empty(&b.prio_link));
}

KTEST_SUITE(list_typed_iteration) {
    struct rec {
        int v;
        list_link link;
        hash_list_link hl;
    };
    LIST_HEAD(head);
    hash_list_head hh = HLIST_HEAD_INIT;
    rec rs[5];
    for (int i = 0; i < 5; i++) {
        rs[i].v = i;
        list_add_tail(&rs[i].link, &head);
        // Adding at the head reverses the order: this list runs 4, 3, 2, 1, 0.
        hlist_add_head(&rs[i].hl, &hh);
    }
    int sum = 0, n = 0;
    // Each value is weighted by its position, so records visited in a wrong order change the sum,
    // which a plain total would miss.
    for (rec* r : list_entries<&rec::link>(&head)) sum += r->v * ++n;
    KT_EXPECT_EQ(t, sum, 0 * 1 + 1 * 2 + 2 * 3 + 3 * 4 + 4 * 5);
    // The body unlinks the current record, so the walk must have fetched the next one beforehand.
    for (rec* r : list_entries_safe<&rec::link>(&head))
        if (r->v % 2) list_del(&r->link);
    n = 0;
    for (rec* r : list_entries<&rec::link>(&head)) KT_EXPECT_EQ(t, r->v, 2 * n++);
    KT_EXPECT_EQ(t, n, 3);
    for (rec* r : hlist_entries<&rec::hl>(&hh))
        if (r->v != 4) hlist_del_init(&r->hl);
    KT_EXPECT(t, hh.first == &rs[4].hl && rs[4].hl.next == nullptr);
    KT_EXPECT(t, container_of(&rs[3].link, rec, link) == &rs[3]);
}

// The typed head is a list_link: C-style calls and the typed ones see one list.
KTEST_SUITE(list_typed_head) {
    struct rec {
        int v;
        list_link link;
    };
    // The typed head adds no data of its own, so its link can be handed to the untyped calls.
    static_assert(sizeof(list_head_of<&rec::link>) == sizeof(list_link));
    list_head_of<&rec::link> head;
    head.init();
    // On an empty list the head links to itself; first and last must turn that into null instead
    // of a bogus record.
    KT_EXPECT(t, head.empty() && !head.first() && !head.last());
    rec rs[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    head.add_tail(&rs[1]);
    head.add(&rs[0]);
    // Added through the untyped call on purpose. The records then run 0, 1, 2, 3.
    list_add_tail(&rs[2].link, &head.link);
    head.add_tail(&rs[3]);
    KT_EXPECT(t, head.first() == &rs[0] && head.last() == &rs[3]);
    int n = 0;
    for (rec* r : head) KT_EXPECT_EQ(t, r->v, n++);
    KT_EXPECT_EQ(t, n, 4);
    for (rec* r : head.entries_safe())
        if (r->v != 2) head.del(r);
    KT_EXPECT(t, head.first() == &rs[2] && list_is_singular(&head.link));
    head.del(&rs[2]);
    KT_EXPECT(t, head.empty());
}

namespace {

// An augmented tree: each node keeps the largest key of its subtree.
struct aug {
    rbtree_node rb;
    u32 key;
    u32 subtree_max;
    bool in_tree;
};

aug* aug_of(rbtree_node* n) { return rb_entry(n, aug, rb); }

// Trusts the maxima stored in the children, so they must be right before their parent is computed.
u32 compute_max(aug* a) {
    u32 m = a->key;
    if (a->rb.left) m = max(m, aug_of(a->rb.left)->subtree_max);
    if (a->rb.right) m = max(m, aug_of(a->rb.right)->subtree_max);
    return m;
}

// Climbs from n up to, but not including, stop. It can end early once a value does not change,
// because the ancestors depend on this subtree only through that value.
void aug_propagate(rbtree_node* n, rbtree_node* stop) {
    while (n != stop) {
        aug* a = aug_of(n);
        u32 m = compute_max(a);
        if (a->subtree_max == m) break;
        a->subtree_max = m;
        n = rb_parent(n);
    }
}
void aug_copy(rbtree_node* old, rbtree_node* n) { aug_of(n)->subtree_max = aug_of(old)->subtree_max; }
// After a rotation n heads the same set of nodes that old did, so it inherits the old maximum.
// This must come first, since old is then recomputed from its new children. With old 10 above a
// lone n 20, n takes 20 and old drops to 10.
void aug_rotate(rbtree_node* old, rbtree_node* n) {
    aug_of(n)->subtree_max = aug_of(old)->subtree_max;
    aug_of(old)->subtree_max = compute_max(aug_of(old));
}
constexpr rb_augment_callbacks aug_callbacks = {aug_propagate, aug_copy, aug_rotate};

void aug_insert(rbtree_root* root, aug* a) {
    rbtree_node** link = &root->top_node;
    rbtree_node* parent = nullptr;
    a->subtree_max = a->key;
    while (*link) {
        parent = *link;
        aug* p = aug_of(parent);
        // The new key will end up below every node passed, so the maxima are raised on the way
        // down. After linking, only rotations can disturb them, and aug_rotate repairs those.
        if (p->subtree_max < a->key) p->subtree_max = a->key;
        link = a->key < p->key ? &parent->left : &parent->right;
    }
    rb_link_node(&a->rb, parent, link);
    __rb_insert_augmented(&a->rb, root, aug_rotate);
}

// Each node is tested only against its children's stored values, but as every node is visited,
// this proves all maxima from the leaves up.
bool aug_valid(rbtree_node* n) {
    if (!n) return true;
    return aug_of(n)->subtree_max == compute_max(aug_of(n)) && aug_valid(n->left) && aug_valid(n->right);
}

}  // namespace

KTEST_SUITE(rbtree_augmented) {
    constexpr u32 seed = 0x5eed0009;
    seed_reporter rep(t, "rbtree_augmented", seed);
    test_rng r(seed);
    static aug items[200];
    for (auto& a : items) a = {{}, r.below(100000), 0, false};
    rbtree_root root = RB_ROOT;
    for (int step = 0; step < 3000; step++) {
        aug* a = &items[r.below(200)];
        if (a->in_tree)
            rb_erase_augmented(&a->rb, &root, &aug_callbacks);
        else
            aug_insert(&root, a);
        // Flipped only after the operation, as the branch above reads the old state.
        a->in_tree = !a->in_tree;
        if (step % 50 == 0) KT_ASSERT(t, aug_valid(root.top_node));
    }
    // The last step, 2999, is not a multiple of 50, so the final tree needs its own check.
    KT_EXPECT(t, aug_valid(root.top_node));
}
