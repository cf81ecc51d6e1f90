// Lock-less stack: many producers push without locks; the whole list is
// taken by exchanging its head with null. Only one task at a time may pop
// single nodes (llist_del_first).
#pragma once

#include <ulvek/compiler.h>
#include <asm/cmpxchg.h>

struct lockless_list_node {
    lockless_list_node* next;
};

struct lockless_list_head {
    lockless_list_node* first;
};
using llist_node = lockless_list_node;
using llist_head = lockless_list_head;

extern "C" {
bool llist_add_batch(lockless_list_node* new_first, lockless_list_node* new_last, lockless_list_head* head);
lockless_list_node* llist_del_first(lockless_list_head* head);
lockless_list_node* llist_reverse_order(lockless_list_node* head);
}

static inline void init_llist_head(lockless_list_head* h) { h->first = nullptr; }
static inline bool llist_empty(const lockless_list_head* h) { return read_once(h->first) == nullptr; }
static inline bool llist_add(lockless_list_node* n, lockless_list_head* h) { return llist_add_batch(n, n, h); }
static inline lockless_list_node* llist_del_all(lockless_list_head* h) {
    return xchg(&h->first, static_cast<lockless_list_node*>(nullptr));
}
