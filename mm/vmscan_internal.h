// Declarations shared by the LRU and reclaim files only.
#pragma once

#include <ulvek/swap.h>

extern "C" {
// Caller holds the zone's lru_list_lock.
void del_page_from_lru(page* p);
void add_page_to_lru(page* p);
void add_page_to_lru_tail(page* p);
}

static inline zone_stat_item lru_stat(lru_list l) { return static_cast<zone_stat_item>(static_cast<unsigned>(NR_INACTIVE_ANON) + static_cast<unsigned>(l)); }
