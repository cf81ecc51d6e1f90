// References on compound pages. The head holds the count of the whole
// block, and its destructor frees all of it once that count is gone. A
// reference taken through a tail also counts on the head; for pages that
// are not slab pages the tail keeps a pin count of its own as well (in its
// map-count word), so a leaked pin shows when the block is freed.
#include <ulvek/memcontrol.h>
#include <ulvek/mm.h>
#include <ulvek/swap.h>

#include "internal.h"

namespace {

// The destructor sits in the first tail, beside the order.
void destroy_compound_page(page* head) {
    __page_cache_release(head);
    if (head->mem_cgroup) mem_cgroup_uncharge(head);
    auto* dtor = reinterpret_cast<compound_page_dtor*>(head[1].lru.next);
    dtor(head);
}

// A page whose last reference went: a block through its destructor while
// it is still a compound head, else a single frame.
void release_head(page* p) {
    if (PageHead(p))
        destroy_compound_page(p);
    else
        __put_single_page(p);
}

}  // namespace

bool __get_page_tail(page* p) {
    page* head = compound_head(p);
    if (head == p) return false;
    if (PageSlab(head)) {
        if (!PageTail(p)) return false;
        atomic_inc(&head->_count);
        return true;
    }
    if (!atomic_inc_not_zero(&head->_count)) return false;
    if (likely(PageTail(p))) {
        atomic_inc(&p->_mapcount);
        return true;
    }
    // The block came apart meanwhile: the caller counts on the frame.
    if (put_page_testzero(head)) release_head(head);
    return false;
}

void put_compound_page(page* p) {
    if (likely(!PageTail(p))) {
        if (put_page_testzero(p)) release_head(p);
        return;
    }
    page* head = compound_head(p);
    if (PageSlab(head)) {
        if (likely(PageTail(p))) {
            if (put_page_testzero(head)) destroy_compound_page(head);
        } else if (put_page_testzero(p)) {
            __put_single_page(p);
        }
        return;
    }
    // Hold the head while the tail is looked at again.
    if (!atomic_inc_not_zero(&head->_count)) {
        if (put_page_testzero(p)) __put_single_page(p);
        return;
    }
    if (unlikely(!PageTail(p))) {
        if (put_page_testzero(head)) release_head(head);
        if (put_page_testzero(p)) __put_single_page(p);
        return;
    }
    // The temporary reference cannot be the last: the caller's is still
    // counted on the head.
    atomic_dec(&head->_count);
    atomic_dec(&p->_mapcount);
    if (put_page_testzero(head)) destroy_compound_page(head);
}
