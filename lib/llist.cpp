// Lock-less list pushes and pops by compare-and-exchange on the head.
#include <ulvek/export.h>
#include <ulvek/llist.h>

bool llist_add_batch(lockless_list_node* new_first, lockless_list_node* new_last, lockless_list_head* head) {
    lockless_list_node* first = read_once(head->first);
    for (;;) {
        new_last->next = first;
        lockless_list_node* seen = cmpxchg(&head->first, first, new_first);
        if (seen == first) return first == nullptr;
        first = seen;
    }
}
EXPORT_SYMBOL(llist_add_batch);

lockless_list_node* llist_del_first(lockless_list_head* head) {
    lockless_list_node* entry = read_once(head->first);
    for (;;) {
        if (!entry) return nullptr;
        lockless_list_node* seen = cmpxchg(&head->first, entry, read_once(entry->next));
        if (seen == entry) return entry;
        entry = seen;
    }
}
EXPORT_SYMBOL(llist_del_first);

lockless_list_node* llist_reverse_order(lockless_list_node* head) {
    lockless_list_node* reversed = nullptr;
    while (head) {
        lockless_list_node* next = head->next;
        head->next = reversed;
        reversed = head;
        head = next;
    }
    return reversed;
}
EXPORT_SYMBOL(llist_reverse_order);
