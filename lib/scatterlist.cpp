// Scatter lists: tables of (page, offset, length) entries, their
// allocation, iteration by page and by mapped piece, and copies between a
// list and a linear buffer.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/preempt.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Pages an entry touches; an empty entry at offset 0 touches none.
u32 sg_page_count(const scatterlist* sg) {
    // The sum is rounded up to whole pages. With 4096-byte pages, offset 100 and length 4096 give
    // 8291 >> 12 = 2, because the data spills into a second page.
    return (sg->data_offset + sg->data_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

// Steps by frame number, since page structs of adjacent frames need not be adjacent in memory.
page* nth_page(page* p, u32 n) { return pfn_to_page(page_to_pfn(p) + n); }

// A whole-page block comes from the page allocator, any other size from
// kmalloc.
scatterlist* sg_kmalloc(unsigned nents, gfp_t gfp) {
    if (nents == SG_MAX_SINGLE_ALLOC) return reinterpret_cast<scatterlist*>(__get_free_page(gfp));
    return static_cast<scatterlist*>(kmalloc(nents * sizeof(scatterlist), gfp));
}

// nents must be the count given to sg_kmalloc; it alone decides which allocator gets the block
// back.
void sg_kfree(scatterlist* sg, unsigned nents) {
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_page(reinterpret_cast<unsigned long>(sg));
    else
        kfree(sg);
}

// Page faults stay disabled while an atomic mapping is held.
void pagefault_off() { preempt_count_add(1); }
void pagefault_on() { preempt_count_sub(1); }

}  // namespace

// nents must be at least 1, since the end mark goes on entry nents - 1. sg_next relies on that
// mark to stop.
void sg_init_table(scatterlist* sgl, unsigned nents) {
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}
EXPORT_SYMBOL(sg_init_table);

void sg_init_one(scatterlist* sg, const void* buf, unsigned buflen) {
    sg_init_table(sg, 1);
    // The low bits of the address become the offset within the first page, the rest selects the
    // page.
    sg_set_page(sg, virt_to_page(buf), buflen, reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1));
}
EXPORT_SYMBOL(sg_init_one);

scatterlist* sg_next(scatterlist* sg) {
    // Tested before stepping, so the entry after the last one is never read.
    if (sg_is_last(sg)) return nullptr;
    sg++;
    // A chain entry carries no data, only the address of the next block, so callers never see it.
    if (sg_is_chain(sg)) sg = sg_chain_ptr(sg);
    return sg;
}
EXPORT_SYMBOL(sg_next);

int sg_nents(scatterlist* sg) {
    int n = 0;
    for (; sg; sg = sg_next(sg)) n++;
    return n;
}
EXPORT_SYMBOL(sg_nents);

// Plain indexing that follows no chain entries: sgl must be one contiguous array.
scatterlist* sg_last(scatterlist* sgl, unsigned nents) { return &sgl[nents - 1]; }
EXPORT_SYMBOL(sg_last);

int __sg_alloc_table(scatterlist_table* table, unsigned nents, unsigned max_ents,
                     scatterlist* first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn) {
    *table = {};
    if (nents == 0) return -EINVAL;
    // Tables are built in one block; a longer request is refused, not chained.
    if (WARN_ON_ONCE_AT(nents > max_ents, "lib/scatterlist", 259)) return -EINVAL;
    // A caller's first_chunk must have room for all nents entries, and the table must later be
    // freed with skip_first_chunk set, or free_fn would be handed the caller's memory.
    scatterlist* sg = first_chunk ? first_chunk : alloc_fn(nents, gfp);
    if (!sg) return -ENOMEM;
    sg_init_table(sg, nents);
    table->first = sg;
    table->allocated += nents;
    table->used = table->allocated;
    return 0;
}
EXPORT_SYMBOL(__sg_alloc_table);

// Frees block by block. In a chained table a full block holds max_ents - 1 data entries plus the
// chain entry: with max_ents 128 and 200 allocated, the first round frees 128 slots and leaves 73
// for the second.
void __sg_free_table(scatterlist_table* table, unsigned max_ents, bool skip_first_chunk,
                     sg_free_fn free_fn) {
    scatterlist* sgl = table->first;
    if (!sgl) return;
    while (table->allocated) {
        unsigned alloc_size = table->allocated;
        scatterlist* next = nullptr;
        if (alloc_size > max_ents) {
            // Read before free_fn runs, because the chain entry lies inside the block about to be
            // freed.
            next = sg_chain_ptr(&sgl[max_ents - 1]);
            alloc_size = max_ents;
            table->allocated -= max_ents - 1;
        } else {
            table->allocated = 0;
        }
        if (skip_first_chunk)
            skip_first_chunk = false;
        else
            free_fn(sgl, alloc_size);
        sgl = next;
    }
    // Makes a repeated call return at once.
    table->first = nullptr;
}
EXPORT_SYMBOL(__sg_free_table);

int sg_alloc_table(scatterlist_table* table, unsigned nents, gfp_t gfp) {
    int err = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp, sg_kmalloc);
    // The table was cleared before anything could fail, so first is null here and this call frees
    // nothing.
    if (err) sg_free_table(table);
    return err;
}
EXPORT_SYMBOL(sg_alloc_table);

void sg_free_table(scatterlist_table* table) {
    __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
}
EXPORT_SYMBOL(sg_free_table);

// Builds one entry per run of consecutive page frames: frames 10, 11, 12, 20 need two entries.
// n_pages must be at least 1, since chunks starts at 1 and pages[0] is used.
int sg_alloc_table_from_pages(scatterlist_table* table, page** pages, unsigned n_pages,
                              unsigned long offset, unsigned long size, gfp_t gfp) {
    unsigned chunks = 1;
    for (unsigned i = 1; i < n_pages; i++)
        if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1) chunks++;
    int err = sg_alloc_table(table, chunks, gfp);
    if (err) return err;
    unsigned cur = 0;
    for (scatterlist* s = table->first; s; s = sg_next(s)) {
        unsigned j = cur + 1;
        while (j < n_pages && page_to_pfn(pages[j]) == page_to_pfn(pages[j - 1]) + 1) j++;
        // Only the first run loses offset bytes. With 4096-byte pages, a three-page run, offset
        // 100 and size 13000, the first entry gets 12188 bytes and the next the remaining 812.
        unsigned long chunk = (j - cur) * PAGE_SIZE - offset;
        sg_set_page(s, pages[cur], chunk < size ? chunk : size, offset);
        size -= chunk < size ? chunk : size;
        offset = 0;
        cur = j;
    }
    return 0;
}
EXPORT_SYMBOL(sg_alloc_table_from_pages);

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned nents,
                          unsigned long pgoffset) {
    piter->entry = sglist;
    piter->entries_left = nents;
    piter->page_index = pgoffset;
    // A zero step makes the first __sg_page_iter_next land on pgoffset itself instead of the page
    // after it.
    piter->step = 0;
}
EXPORT_SYMBOL(__sg_page_iter_start);

bool __sg_page_iter_next(sg_page_iter* piter) {
    if (!piter->entries_left || !piter->entry) return false;
    piter->page_index += piter->step;
    piter->step = 1;
    // Carries an index beyond the current entry into the following ones. With entries of 2 and 3
    // pages, index 3 becomes page 1 of the second. Entries that touch no page are passed over the
    // same way.
    while (piter->page_index >= sg_page_count(piter->entry)) {
        piter->page_index -= sg_page_count(piter->entry);
        piter->entry = sg_next(piter->entry);
        if (!--piter->entries_left || !piter->entry) return false;
    }
    return true;
}
EXPORT_SYMBOL(__sg_page_iter_next);

page* sg_page_iter_page(const sg_page_iter* piter) {
    return nth_page(sg_page(piter->entry), piter->page_index);
}

void sg_miter_start(sg_miter* miter, scatterlist* sgl, unsigned nents, unsigned flags) {
    // Zeroed piece_left and map_addr tell the first sg_miter_next that no piece is mapped and a
    // page must be fetched.
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON_AT(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)), "lib/scatterlist", 462);
    miter->flags = flags;
}
EXPORT_SYMBOL(sg_miter_start);

namespace {

// Moves to the next page with data and sets up the piece bounds in it.
bool sg_miter_get_next_page(sg_miter* miter) {
    if (!__sg_page_iter_next(&miter->piter)) return false;
    const scatterlist* sg = miter->piter.entry;
    u32 index = miter->piter.page_index;
    // Only the first page of an entry starts at the data offset; later pages start at 0.
    miter->piece_offset = index ? 0 : sg->data_offset;
    // With 4096-byte pages, offset 100 and length 5000, page 0 has left 5000 but room 3996, so the
    // piece is 3996 bytes; page 1 has left 5100 - 4096 = 1004.
    u32 left = sg->data_offset + sg->data_len - index * PAGE_SIZE - miter->piece_offset;
    u32 room = PAGE_SIZE - miter->piece_offset;
    miter->piece_left = left < room ? left : room;
    return true;
}

}  // namespace

bool sg_miter_next(sg_miter* miter) {
    sg_miter_stop(miter);
    // If the caller lowered piece_used, the stop above left a remainder in piece_left, and the
    // same page is mapped again from that point.
    if (!miter->piece_left && !sg_miter_get_next_page(miter)) return false;
    miter->cur_page = sg_page_iter_page(&miter->piter);
    // piece_used starts at the full length, so a caller that consumes the whole piece need not set
    // it.
    miter->piece_len = miter->piece_used = miter->piece_left;
    if (miter->flags & SG_MITER_ATOMIC) pagefault_off();
    miter->map_addr = static_cast<char*>(page_address(miter->cur_page)) + miter->piece_offset;
    return true;
}
EXPORT_SYMBOL(sg_miter_next);

// Advances without mapping anything. Ending inside a piece leaves piece_offset there, so the next
// sg_miter_next maps from mid-page. False means the list ended before bytes were skipped.
bool sg_miter_skip(sg_miter* miter, u32 bytes) {
    sg_miter_stop(miter);
    while (bytes) {
        if (!miter->piece_left && !sg_miter_get_next_page(miter)) return false;
        u32 n = bytes < miter->piece_left ? bytes : miter->piece_left;
        miter->piece_offset += n;
        miter->piece_left -= n;
        bytes -= n;
    }
    return true;
}
EXPORT_SYMBOL(sg_miter_skip);

void sg_miter_stop(sg_miter* miter) {
    WARN_ON_AT(miter->piece_used > miter->piece_len, "lib/scatterlist", 583);
    // A null map_addr means nothing is mapped, which makes repeated calls harmless and keeps
    // pagefault_on paired with one pagefault_off.
    if (!miter->map_addr) return;
    miter->piece_offset += miter->piece_used;
    miter->piece_left -= miter->piece_used;
    if (miter->flags & SG_MITER_ATOMIC) pagefault_on();
    miter->cur_page = nullptr;
    miter->map_addr = nullptr;
    miter->piece_len = 0;
    miter->piece_used = 0;
}
EXPORT_SYMBOL(sg_miter_stop);

size_t sg_copy_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, u32 skip,
                      bool to_buffer) {
    sg_miter miter;
    sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG));
    // Runs before interrupts go off and leaves nothing mapped, so the early return has nothing to
    // undo.
    if (!sg_miter_skip(&miter, skip)) return 0;
    unsigned long flags;
    local_irq_save(flags);
    size_t offset = 0;
    while (sg_miter_next(&miter) && offset < buflen) {
        // The last piece is cut to what the buffer still holds: for buflen 4500 and a first piece
        // of 3996, the second copy is at most 504 bytes.
        size_t len = miter.piece_len < buflen - offset ? miter.piece_len : buflen - offset;
        char* b = static_cast<char*>(buf) + offset;
        if (to_buffer)
            memcpy(b, miter.map_addr, len);
        else
            memcpy(miter.map_addr, b, len);
        offset += len;
    }
    // The loop can end on the buflen test with a piece just mapped; this releases it.
    sg_miter_stop(&miter);
    local_irq_restore(flags);
    // Less than buflen when the list ran out first.
    return offset;
}

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen) {
    // Dropping const is sound because to_buffer is false, so buf is only read.
    return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, 0, false);
}
EXPORT_SYMBOL(sg_copy_from_buffer);
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen) {
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
EXPORT_SYMBOL(sg_copy_to_buffer);
// skip counts bytes in the list; buf is still read from its start.
size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned nents, const void* buf, size_t buflen, u32 skip) {
    return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, skip, false);
}
EXPORT_SYMBOL(sg_pcopy_from_buffer);
size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned nents, void* buf, size_t buflen, u32 skip) {
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}
EXPORT_SYMBOL(sg_pcopy_to_buffer);
