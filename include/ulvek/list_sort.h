// Stable merge sort of a circular doubly linked list.
#pragma once

#include <ulvek/list.h>

extern "C" {
void list_sort(void* priv, list_link* head, int (*cmp)(void* priv, list_link* a, list_link* b));
}
