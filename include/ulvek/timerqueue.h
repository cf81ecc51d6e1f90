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

static inline void timerqueue_init_head(timer_queue* q) {
    q->tree.top_node = nullptr;
    q->earliest = nullptr;
}
static inline void timerqueue_init(timerqueue_entry* e) { RB_CLEAR_NODE(&e->rb); }
static inline timerqueue_entry* timerqueue_getnext(timer_queue* q) { return q->earliest; }
