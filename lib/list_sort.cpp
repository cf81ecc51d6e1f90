// Stable bottom-up merge sort of a circular doubly linked list.
//
// Runs of 2^k elements wait in slot k; each new element merges upwards like
// a binary counter, so no recursion and no allocation is needed.
#include <ulvek/export.h>
#include <ulvek/list_sort.h>
#include <ulvek/printk.h>

namespace {

constexpr int MAX_LIST_LENGTH_BITS = 20;

using cmp_fn = int (*)(void*, list_link*, list_link*);

// Merges two null-terminated lists by forward links only; ties take a first.
list_link* merge(void* priv, cmp_fn cmp, list_link* a, list_link* b) {
    list_link head;
    list_link* tail = &head;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a = a->next;
        } else {
            tail->next = b;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    return head.next;
}

// The last merge also rebuilds the backward links and closes the circle.
void merge_and_restore_back_links(void* priv, cmp_fn cmp, list_link* head, list_link* a,
                                  list_link* b) {
    list_link* tail = head;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            a = a->next;
        } else {
            tail->next = b;
            b->prev = tail;
            b = b->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;

    u8 count = 0;
    do {
        // A hook for long walks: the comparison may reschedule.
        if (!++count) cmp(priv, tail->next, tail->next);
        tail->next->prev = tail;
        tail = tail->next;
    } while (tail->next);

    tail->next = head;
    head->prev = tail;
}

constinit bool warned_too_long = false;

}  // namespace

extern "C" void list_sort(void* priv, list_link* head, cmp_fn cmp) {
    list_link* part[MAX_LIST_LENGTH_BITS + 1] = {};
    int max_lev = 0;

    if (head->next == head) return;

    head->prev->next = nullptr;
    list_link* list = head->next;

    while (list) {
        list_link* cur = list;
        list = list->next;
        cur->next = nullptr;

        int lev = 0;
        for (; part[lev]; lev++) {
            cur = merge(priv, cmp, part[lev], cur);
            part[lev] = nullptr;
        }
        if (lev > max_lev) {
            if (lev >= MAX_LIST_LENGTH_BITS) {
                if (!warned_too_long) {
                    warned_too_long = true;
                    printk(KERN_DEBUG "list too long for efficiency\n");
                }
                lev--;
            }
            max_lev = lev;
        }
        part[lev] = cur;
    }

    for (int lev = 0; lev < max_lev; lev++)
        if (part[lev]) list = merge(priv, cmp, part[lev], list);

    merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
EXPORT_SYMBOL(list_sort);
