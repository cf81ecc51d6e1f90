// Page vectors: small arrays of referenced pages that the page cache and
// the LRU batches work on in bulk.
#pragma once

#include <ulvek/swap.h>
#include <ulvek/types.h>

struct address_space;
struct kvec;

struct pagevec {
    unsigned nr;
    unsigned cold;  // released pages go to the cold end of the free lists
    page* pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(pagevec* pv, unsigned cold) {
    pv->nr = 0;
    pv->cold = cold;
}
static inline unsigned pagevec_count(const pagevec* pv) { return pv->nr; }
static inline unsigned pagevec_space(const pagevec* pv) { return PAGEVEC_SIZE - pv->nr; }
// Adds a page (its reference goes with it); the room left after it.
static inline unsigned pagevec_add(pagevec* pv, page* p) {
    pv->pages[pv->nr++] = p;
    return pagevec_space(pv);
}

// Fills the vector with pages of the mapping from start on (up to count);
// the number found, each referenced.
unsigned pagevec_lookup(pagevec* pv, address_space* mapping, unsigned long start, unsigned count);
// The same for pages carrying a tag, from *index on (moved past the last).
unsigned pagevec_lookup_tag(pagevec* pv, address_space* mapping, unsigned long* index, unsigned tag,
                            unsigned count);
// Pages and shadow entries from start on, with their indices.
unsigned pagevec_lookup_entries(pagevec* pv, address_space* mapping, unsigned long start, unsigned count,
                                unsigned long* indices);
// Drops the shadow entries, keeping the pages in order.
void pagevec_remove_exceptionals(pagevec* pv);
// Drops the vector's references, after this CPU's LRU batches are applied
// so that pages only they still held are freed now.
void __pagevec_release(pagevec* pv);
static inline void pagevec_release(pagevec* pv) {
    if (pagevec_count(pv)) __pagevec_release(pv);
}

// Drops one reference of each page; pages that reach zero leave their LRU
// list and are freed together.
void release_pages(page** pages, unsigned nr, bool cold);
// put_page on every page of a list linked through page::lru.
void put_pages_list(list_link* pages);
// The pages of page-sized kernel buffers, referenced; stops at a buffer
// that is not exactly one page. The number taken.
int get_kernel_pages(const kvec* kiov, int nr_segs, int write, page** pages);
int get_kernel_page(unsigned long start, int write, page** pages);

// LRU batches of this CPU.
void lru_cache_add_anon(page* p);
void lru_cache_add_file(page* p);
// Moves a page to the head of its active list (batched).
void activate_page(page* p);
// Moves an unmapped page towards reclaim: to the tail of its inactive list,
// or, dirty or under writeback, to the head marked for reclaim when its
// write ends (batched).
void deactivate_page(page* p);
// Applies the batches of a CPU (this one, or one that went offline).
void lru_add_drain_cpu(unsigned cpu);
