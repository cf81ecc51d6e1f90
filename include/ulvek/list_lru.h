// Per-node lists of reclaimable objects with a count, walked by shrinkers
// with an isolate callback that decides each item's fate.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>

// What an isolate callback did with an item.
enum class isolate_result : int {
    removed = 0,        // taken off the list
    removed_retry = 1,  // taken off; the lock was dropped and retaken: walk again from the head
    rotate = 2,         // move it to the tail
    skip = 3,
    retry = 4,          // the lock was dropped and retaken: walk again from the head, not counted
};

struct list_lru_part {
    spinlock lock;  // guards: list, item_count
    list_link list;
    long item_count;  // signed, so that an imbalance shows
} __attribute__((aligned(32)));

struct list_lru {
    list_lru_part* node;  // one part: there is one memory node
};

using list_lru_walk_cb = isolate_result (*)(list_link* item, list_lru_part* part, spinlock* lock, void* arg);

extern "C" {
__must_check int __list_lru_init(list_lru* lru);
void list_lru_destroy(list_lru* lru);
bool list_lru_add(list_lru* lru, list_link* item);
bool list_lru_del(list_lru* lru, list_link* item);
unsigned long list_lru_count_one(list_lru* lru, int nid, void* memcg);
unsigned long list_lru_count_node(list_lru* lru, int nid);
unsigned long list_lru_walk_one(list_lru* lru, int nid, void* memcg, list_lru_walk_cb isolate, void* arg,
                                unsigned long* nr_to_walk);
unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* arg,
                                 unsigned long* nr_to_walk);
// For isolate callbacks (the part's lock held).
void list_lru_isolate(list_lru_part* part, list_link* item);
void list_lru_isolate_move(list_lru_part* part, list_link* item, list_link* head);
}

static inline int list_lru_init(list_lru* lru) { return __list_lru_init(lru); }
static inline unsigned long list_lru_count(list_lru* lru) { return list_lru_count_node(lru, 0); }
