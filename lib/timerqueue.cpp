// Timer queue insertion and removal.
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/timerqueue.h>

// Keeps entries in a red-black tree ordered by expiry and caches the first in q->earliest.
// timerqueue_add_sole and timerqueue_del_sole are tried first, and the tree is touched only when
// they return false.
void timerqueue_add(timer_queue* q, timerqueue_entry* e) {
    WARN_ON_ONCE(!RB_EMPTY_NODE(&e->rb));
    if (timerqueue_add_sole(q, e)) return;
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
EXPORT_SYMBOL(timerqueue_add);

void timerqueue_del(timer_queue* q, timerqueue_entry* e) {
    WARN_ON_ONCE(RB_EMPTY_NODE(&e->rb));
    if (timerqueue_del_sole(q, e)) return;
    // The successor has to be found before rb_erase unlinks the node; without one, earliest
    // becomes null.
    if (q->earliest == e) q->earliest = rb_entry_safe(rb_next(&e->rb), timerqueue_entry, rb);
    rb_erase(&e->rb, &q->tree);
    // Marks the entry as unqueued, which both warnings test.
    RB_CLEAR_NODE(&e->rb);
}
EXPORT_SYMBOL(timerqueue_del);

timerqueue_entry* timerqueue_iterate_next(timerqueue_entry* e) {
    if (!e) return nullptr;
    return rb_entry_safe(rb_next(&e->rb), timerqueue_entry, rb);
}
EXPORT_SYMBOL(timerqueue_iterate_next);
