// Priority-sorted lists: sorted by priority (smaller first), first come first
// within one priority. Insertion walks one node per distinct priority: the
// first node of each priority is also on the priority links.
#pragma once

#include <ulvek/list.h>

struct prio_list_node {
    int prio;
    list_link prio_link;
    list_link node_link;
};

struct prio_list_head {
    list_link nodes;
};
using plist_node = prio_list_node;
using plist_head = prio_list_head;

static inline void plist_head_init(prio_list_head* h) { INIT_LIST_HEAD(&h->nodes); }
static inline void plist_node_init(prio_list_node* n, int prio) {
    n->prio = prio;
    INIT_LIST_HEAD(&n->prio_link);
    INIT_LIST_HEAD(&n->node_link);
}
static inline bool plist_head_empty(const prio_list_head* h) { return list_empty(&h->nodes); }
static inline bool plist_node_empty(const prio_list_node* n) { return list_empty(&n->node_link); }
static inline prio_list_node* plist_first(const prio_list_head* h) {
    return list_entry(h->nodes.next, prio_list_node, node_link);
}
static inline prio_list_node* plist_last(const prio_list_head* h) {
    return list_entry(h->nodes.prev, prio_list_node, node_link);
}

#define plist_for_each_entry(pos, head, member) list_for_each_entry(pos, &(head)->nodes, member.node_link)

extern "C" {
void plist_add(prio_list_node* node, prio_list_head* head);
void plist_del(prio_list_node* node, prio_list_head* head);
void plist_requeue(prio_list_node* node, prio_list_head* head);
}
