// Hierarchical page counters: a charge counts on a node and every ancestor,
// and fails without a trace when any level would pass its limit.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/types.h>

constexpr u32 PAGE_COUNT_UNLIMITED = 0x7fffffff;

struct page_counter {
    atomic_t usage;
    u32 limit_pages;
    page_counter* parent_counter;
    u32 peak_usage;
    u32 failcnt;
};

static inline void page_counter_init(page_counter* c, page_counter* parent) {
    atomic_set(&c->usage, 0);
    c->limit_pages = PAGE_COUNT_UNLIMITED;
    c->parent_counter = parent;
    c->peak_usage = 0;
    c->failcnt = 0;
}

static inline u32 page_counter_read(const page_counter* c) { return static_cast<u32>(atomic_read(&c->usage)); }

extern "C" {
void page_counter_charge(page_counter* c, u32 nr_pages);
__must_check int page_counter_try_charge(page_counter* c, u32 nr_pages, page_counter** failing);
void page_counter_uncharge(page_counter* c, u32 nr_pages);
void page_counter_cancel(page_counter* c, u32 nr_pages);
__must_check int page_counter_limit(page_counter* c, u32 limit);
__must_check int page_counter_memparse(const char* text, const char* max_word, u32* nr_pages);
}
