// Declarations shared by the LRU and reclaim files only.
#pragma once

#include <ulvek/swap.h>

extern "C" {
// Caller holds the zone's lru_list_lock. A page lies on the lists of its
// memory group's lruvec of its zone; the sizes kept for the zone and for
// the group follow.
void del_page_from_lru(page* p);
void add_page_to_lru(page* p);
void add_page_to_lru_tail(page* p);
void add_page_to_lru_list(page* p, lruvec* lv, lru_list l);
void del_page_from_lru_list(page* p, lruvec* lv, lru_list l);
}

// Puts the vector's isolated pages on the LRU lists of their zones (the
// zone's lock once per run of one zone) and drops their references.
struct pagevec;
void __pagevec_lru_add(pagevec* pv);

// Reclaim met its target with scan targets nr[] left of targets[]: the
// type with less left stops, the other is cut back to the same share.
// False when one type has nothing left (nothing to balance).
bool scan_proportionally(unsigned long* nr, const unsigned long* targets);

static inline zone_stat_item lru_stat(lru_list l) { return static_cast<zone_stat_item>(static_cast<unsigned>(NR_INACTIVE_ANON) + static_cast<unsigned>(l)); }

// Whether reclaim may still free pages of the zone: it has scanned fewer
// than six times the pages it could reclaim since frames last came back.
bool zone_reclaimable(zone* z);
