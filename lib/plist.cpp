// Priority-sorted list operations.
#include <ulvek/bug.h>
#include <ulvek/plist.h>

void plist_add(prio_list_node* node, prio_list_head* head) {
    WARN_ON(!plist_node_empty(node));
    WARN_ON(!list_empty(&node->prio_link));
    list_link* node_next = &head->nodes;
    if (!plist_head_empty(head)) {
        prio_list_node* first = plist_first(head);
        prio_list_node* iter = first;
        prio_list_node* prev = nullptr;
        do {
            if (node->prio < iter->prio) {
                node_next = &iter->node_link;
                break;
            }
            prev = iter;
            iter = list_entry(iter->prio_link.next, prio_list_node, prio_link);
        } while (iter != first);
        // Only the first node of a priority joins the priority links.
        if (!prev || prev->prio != node->prio) list_add_tail(&node->prio_link, &iter->prio_link);
    }
    list_add_tail(&node->node_link, node_next);
}

void plist_del(prio_list_node* node, prio_list_head* head) {
    if (!list_empty(&node->prio_link)) {
        if (node->node_link.next != &head->nodes) {
            prio_list_node* next = list_entry(node->node_link.next, prio_list_node, node_link);
            // The next node of the same priority takes over the priority link.
            if (list_empty(&next->prio_link)) list_add(&next->prio_link, &node->prio_link);
        }
        list_del_init(&node->prio_link);
    }
    list_del_init(&node->node_link);
}

void plist_requeue(prio_list_node* node, prio_list_head* head) {
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));
    if (node == plist_last(head)) return;
    prio_list_node* iter = list_entry(node->node_link.next, prio_list_node, node_link);
    if (node->prio != iter->prio) return;
    plist_del(node, head);
    // Behind the last node of its priority: before the first that differs.
    list_link* node_next = &head->nodes;
    for (list_link* at = &iter->node_link; at != &head->nodes; at = at->next) {
        if (list_entry(at, prio_list_node, node_link)->prio != node->prio) {
            node_next = at;
            break;
        }
    }
    list_add_tail(&node->node_link, node_next);
}
