// Scatter lists: one logical buffer in pieces on pages, as an array of
// entries (page, offset, length), possibly chained across blocks.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/types.h>

struct page;

struct scatterlist {
    unsigned long page_word;  // page descriptor address | SG_CHAIN | SG_END
    u32 data_offset;          // below 4096
    u32 data_len;
    u32 bus_addr;             // written by the DMA mapping layer
};
static_assert(sizeof(scatterlist) == 16);

#define SG_CHAIN 0x1UL
#define SG_END 0x2UL
#define SG_MARKS (SG_CHAIN | SG_END)

// Entries in one block: exactly one page.
#define SG_MAX_SINGLE_ALLOC 256

struct scatterlist_table {
    scatterlist* first;
    u32 used;       // entries in use
    u32 allocated;  // entries allocated
};

static inline bool sg_is_chain(const scatterlist* sg) { return sg->page_word & SG_CHAIN; }
static inline bool sg_is_last(const scatterlist* sg) { return sg->page_word & SG_END; }
static inline scatterlist* sg_chain_ptr(const scatterlist* sg) {
    return reinterpret_cast<scatterlist*>(sg->page_word & ~SG_MARKS);
}
static inline page* sg_page(const scatterlist* sg) {
    return reinterpret_cast<page*>(sg->page_word & ~SG_MARKS);
}
static inline void sg_assign_page(scatterlist* sg, page* p) {
    sg->page_word = (sg->page_word & SG_MARKS) | reinterpret_cast<unsigned long>(p);
}
static inline void sg_set_page(scatterlist* sg, page* p, u32 len, u32 offset) {
    sg_assign_page(sg, p);
    sg->data_offset = offset;
    sg->data_len = len;
}
static inline void sg_mark_end(scatterlist* sg) {
    sg->page_word = (sg->page_word | SG_END) & ~SG_CHAIN;
}
// Makes slot nents - 1 of prv a link to the block at next.
static inline void sg_chain(scatterlist* prv, unsigned nents, scatterlist* next) {
    prv[nents - 1].data_offset = 0;
    prv[nents - 1].data_len = 0;
    prv[nents - 1].page_word = reinterpret_cast<unsigned long>(next) | SG_CHAIN;
}

// The page cursor.
struct sg_page_iter {
    scatterlist* entry;
    u32 page_index;    // of the current page within the entry
    u32 entries_left;  // counting the current one
    s32 step;          // 0 before the first step, 1 after
};

// The mapping cursor: one piece (never crossing a page) mapped at a time.
struct sg_miter {
    page* cur_page;
    void* map_addr;
    u32 piece_len;
    u32 piece_used;  // the caller may lower it before the next step
    sg_page_iter piter;
    u32 piece_offset;
    u32 piece_left;
    u32 flags;
};

#define SG_MITER_ATOMIC 0x1u   // page faults off while a piece is mapped
#define SG_MITER_TO_SG 0x2u    // data is written into the list
#define SG_MITER_FROM_SG 0x4u  // data is read from the list

using sg_alloc_fn = scatterlist* (*)(unsigned nents, gfp_t gfp);
using sg_free_fn = void (*)(scatterlist* sg, unsigned nents);

extern "C" {
void sg_init_table(scatterlist* sgl, unsigned nents);
void sg_init_one(scatterlist* sg, const void* buf, unsigned buflen);
scatterlist* sg_next(scatterlist* sg);
int sg_nents(scatterlist* sg);
scatterlist* sg_last(scatterlist* sgl, unsigned nents);

[[nodiscard]] int __sg_alloc_table(scatterlist_table* table, unsigned nents, unsigned max_ents,
                                  scatterlist* first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn);
void __sg_free_table(scatterlist_table* table, unsigned max_ents, bool skip_first_chunk,
                     sg_free_fn free_fn);
[[nodiscard]] int sg_alloc_table(scatterlist_table* table, unsigned nents, gfp_t gfp);
void sg_free_table(scatterlist_table* table);
[[nodiscard]] int sg_alloc_table_from_pages(scatterlist_table* table, page** pages, unsigned n_pages,
                                           unsigned long offset, unsigned long size, gfp_t gfp);

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned nents,
                          unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter* piter);
page* sg_page_iter_page(const sg_page_iter* piter);

void sg_miter_start(sg_miter* miter, scatterlist* sgl, unsigned nents, unsigned flags);
bool sg_miter_next(sg_miter* miter);
bool sg_miter_skip(sg_miter* miter, u32 bytes);
void sg_miter_stop(sg_miter* miter);

size_t sg_copy_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, u32 skip,
                      bool to_buffer);
size_t sg_copy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen, u32 skip);
size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, u32 skip);
}
