// Timer queue: a red-black tree by 64-bit expiry that remembers its
// earliest entry.
#pragma once

#include <ulvek/rbtree.h>

struct timerqueue_entry {
    rbtree_node rb;
    alignas(8) s64 expires;
};

struct timer_queue {
    rbtree_root tree;
    timerqueue_entry* earliest;
};
using timerqueue_head = timer_queue;
using timerqueue_node = timerqueue_entry;

extern "C" {
void timerqueue_add(timer_queue* q, timerqueue_entry* e);
void timerqueue_del(timer_queue* q, timerqueue_entry* e);
timerqueue_entry* timerqueue_iterate_next(timerqueue_entry* e);
}

// The only entry of a queue (a CPU's tick timer, run and queued again every
// tick) goes in and out without the tree's rebalancing; false when the
// queue holds others (or the entry is already linked).
static inline bool timerqueue_add_sole(timer_queue* q, timerqueue_entry* e) {
    if (q->tree.top_node || !RB_EMPTY_NODE(&e->rb)) return false;
    e->rb.parent_colour = RB_BLACK;  // the root, as the general path leaves it
    e->rb.left = e->rb.right = nullptr;
    q->tree.top_node = &e->rb;
    q->earliest = e;
    return true;
}
static inline bool timerqueue_del_sole(timer_queue* q, timerqueue_entry* e) {
    if (q->tree.top_node != &e->rb || e->rb.left || e->rb.right) return false;
    q->tree.top_node = nullptr;
    q->earliest = nullptr;
    RB_CLEAR_NODE(&e->rb);
    return true;
}
// The forms for the per-tick paths: the sole entry without a call.
static inline void timerqueue_add_inline(timer_queue* q, timerqueue_entry* e) {
    if (!timerqueue_add_sole(q, e)) timerqueue_add(q, e);
}
static inline void timerqueue_del_inline(timer_queue* q, timerqueue_entry* e) {
    if (!timerqueue_del_sole(q, e)) timerqueue_del(q, e);
}

static inline void timerqueue_init_head(timer_queue* q) {
    q->tree.top_node = nullptr;
    q->earliest = nullptr;
}
static inline void timerqueue_init(timerqueue_entry* e) { RB_CLEAR_NODE(&e->rb); }
static inline timerqueue_entry* timerqueue_getnext(timer_queue* q) { return q->earliest; }
