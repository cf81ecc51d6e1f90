// Lists whose nodes may be removed while others iterate over them.
//
// Each node is reference counted; an iterator holds a reference on the
// node it stands on, so a removed node stays linked (dead, skipped by other
// iterators) until the last holder moves on.
#pragma once

#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>

struct klist_node;

struct klist {
    spinlock lock;  // guards: list, and each node's place in it
    list_link list;
    void (*get)(klist_node* n);
    void (*put)(klist_node* n);
} __aligned(sizeof(void*));

struct klist_node {
    unsigned long owner;  // klist address | dead mark (bit 0); 0 when on no list
    list_link link;
    kref refs;
};

struct klist_iter {
    klist* list;
    klist_node* node;  // the node the iterator stands on, or null
};

#define KLIST_INIT(name, get_fn, put_fn) {SPINLOCK_UNLOCKED, LIST_HEAD_INIT(name.list), get_fn, put_fn}

extern "C" {
void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_add_head(klist_node* n, klist* k);
void klist_add_tail(klist_node* n, klist* k);
void klist_add_behind(klist_node* n, klist_node* pos);
void klist_add_before(klist_node* n, klist_node* pos);
void klist_del(klist_node* n);
void klist_remove(klist_node* n);
int klist_node_attached(klist_node* n);
void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n);
void klist_iter_init(klist* k, klist_iter* i);
klist_node* klist_next(klist_iter* i);
void klist_iter_exit(klist_iter* i);
}
