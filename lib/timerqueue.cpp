// Timer queue insertion and removal.
#include <ulvek/bug.h>
#include <ulvek/timerqueue.h>

void timerqueue_add(timer_queue* q, timerqueue_entry* e) {
    WARN_ON_ONCE(!RB_EMPTY_NODE(&e->rb));
    // An empty queue (a CPU's tick timer queued again after it ran, alone
    // on its base): the entry becomes the black root, as the general path
    // would leave it.
    if (!q->tree.top_node) {
        e->rb.parent_colour = RB_BLACK;
        e->rb.left = e->rb.right = nullptr;
        q->tree.top_node = &e->rb;
        q->earliest = e;
        return;
    }
    rbtree_node** p = &q->tree.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        auto* at = rb_entry(parent, timerqueue_entry, rb);
        // Equal expiries go right, so they come out in insertion order.
        p = e->expires < at->expires ? &parent->left : &parent->right;
    }
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, &q->tree);
    if (!q->earliest || e->expires < q->earliest->expires) q->earliest = e;
}

void timerqueue_del(timer_queue* q, timerqueue_entry* e) {
    WARN_ON_ONCE(RB_EMPTY_NODE(&e->rb));
    // The only entry: nothing to rebalance and nothing comes next.
    if (q->tree.top_node == &e->rb && !e->rb.left && !e->rb.right) {
        q->tree.top_node = nullptr;
        q->earliest = nullptr;
        RB_CLEAR_NODE(&e->rb);
        return;
    }
    if (q->earliest == e) q->earliest = rb_entry_safe(rb_next(&e->rb), timerqueue_entry, rb);
    rb_erase(&e->rb, &q->tree);
    RB_CLEAR_NODE(&e->rb);
}

timerqueue_entry* timerqueue_iterate_next(timerqueue_entry* e) {
    if (!e) return nullptr;
    return rb_entry_safe(rb_next(&e->rb), timerqueue_entry, rb);
}
