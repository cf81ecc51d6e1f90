// Memory pressure for high orders: every free block of 2^order frames or
// more that an allocation with kQuiet may have is taken, its first frame
// kept and the rest given back, so no block of that order can form again
// while plenty of smaller ones stay free. The kept frames are chained
// through their own first word.
#pragma once

#include <ulvek/mm.h>

class order_hog {
public:
    explicit order_hog(unsigned order) {
        while (page* p = alloc_pages(kQuiet, order)) {
            split_page(p, order);
            for (unsigned i = 1; i < (1u << order); ++i) __free_page(p + i);
            *static_cast<page**>(page_address(p)) = held_;
            held_ = p;
            count_++;
        }
    }
    ~order_hog() {
        while (page* p = held_) {
            held_ = *static_cast<page**>(page_address(p));
            __free_page(p);
        }
    }
    unsigned long count() const { return count_; }

    // No sleeping, no reclaim, no report: a request fails at once.
    static constexpr gfp_t kQuiet = gfp_no_warn | gfp_no_retry | gfp_no_kswapd;

private:
    page* held_ = nullptr;
    unsigned long count_ = 0;
};
