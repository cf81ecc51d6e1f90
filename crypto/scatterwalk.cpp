// Copying between linear buffers and scatter lists a page at a time. Memory
// has no high part, so mapping a page is taking its kernel address.
#include <asm/cacheflush.h>
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/mmzone.h>
#include <ulvek/scatterlist.h>

#include "internal.h"

namespace {

// Moves bytes between a linear buffer and a scatter list through a cursor: a list entry plus an
// offset counted from the start of that entry's first page. A copy repeats one cycle of measuring
// what is left in the page, mapping it, copying and advancing. Finishing a page flushes it if it
// was written and moves the cursor on, so a copy loop must be followed by scatterwalk_done for its
// last page.
constexpr u32 kPage = 4096;

void scatterwalk_pagedone(scatterwalk_cursor* walk, int out, unsigned more) {
    if (out && walk->offset) {
        // The offset is already past the last byte written, hence the minus one: after filling
        // page 0 it is 4096, and 4095 / 4096 still picks page 0.
        page* pg = sg_page(walk->sg) + ((walk->offset - 1) / kPage);
        // Slab pages are never mapped to user space: no alias to clean.
        if (!PageSlab(pg)) flush_dcache_page(pg);
    }
    if (more) {
        walk->offset = (walk->offset + kPage - 1) & ~(kPage - 1);
        if (walk->offset >= walk->sg->data_offset + walk->sg->data_len) scatterwalk_start(walk, sg_next(walk->sg));
    }
}

}  // namespace

unsigned scatterwalk_pagelen(const scatterwalk_cursor* walk) {
    unsigned len = walk->sg->data_offset + walk->sg->data_len - walk->offset;
    // With data_offset 4000 and data_len 200 the chunks are 96 bytes, then 104; after that the
    // result is 0.
    unsigned len_this_page = kPage - (walk->offset % kPage);
    return len_this_page > len ? len : len_this_page;
}

void scatterwalk_start(scatterwalk_cursor* walk, scatterlist* sg) {
    walk->sg = sg;
    BUG_ON(!sg->data_len);
    walk->offset = sg->data_offset;
}
EXPORT_SYMBOL(scatterwalk_start);

void* scatterwalk_map(scatterwalk_cursor* walk) {
    return static_cast<u8*>(page_address(sg_page(walk->sg) + walk->offset / kPage)) + walk->offset % kPage;
}
EXPORT_SYMBOL(scatterwalk_map);

void scatterwalk_done(scatterwalk_cursor* walk, int out, int more) {
    if (!more || !(scatterwalk_pagelen(walk) % kPage)) scatterwalk_pagedone(walk, out, more);
}
EXPORT_SYMBOL(scatterwalk_done);

void scatterwalk_copychunks(void* buf, scatterwalk_cursor* walk, size_t nbytes, int out) {
    auto* b = static_cast<u8*>(buf);
    for (;;) {
        unsigned len_this_page = scatterwalk_pagelen(walk);
        if (len_this_page > nbytes) len_this_page = nbytes;
        u8* vaddr = static_cast<u8*>(scatterwalk_map(walk));
        if (out)
            memcpy(vaddr, b, len_this_page);
        else
            memcpy(b, vaddr, len_this_page);
        scatterwalk_advance(walk, len_this_page);
        // Leaves before finishing the last page, as there may be no next entry for the cursor to
        // step to.
        if (nbytes == len_this_page) break;
        b += len_this_page;
        nbytes -= len_this_page;
        scatterwalk_pagedone(walk, out, 1);
    }
}
EXPORT_SYMBOL(scatterwalk_copychunks);

void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned start, unsigned nbytes, int out) {
    if (!nbytes) return;
    for (;;) {
        BUG_ON(!sg->data_len);
        // For entries of 16 and 64 bytes and start 20, the first is skipped and the copy begins 4
        // bytes into the second.
        if (start < sg->data_len) break;
        start -= sg->data_len;
        sg = sg_next(sg);
    }
    scatterwalk_cursor walk;
    scatterwalk_start(&walk, sg);
    scatterwalk_advance(&walk, start);
    scatterwalk_copychunks(buf, &walk, nbytes, out);
    scatterwalk_done(&walk, out, 0);
}
EXPORT_SYMBOL(scatterwalk_map_and_copy);

int scatterwalk_bytes_sglen(scatterlist* sg, int num_bytes) {
    // The first entry must be covered whole, while the last one counted may be partly used: for
    // two entries of 16 bytes, 20 gives 2 but 10 gives -1.
    if (num_bytes < static_cast<int>(sg->data_len)) return -1;
    int total = 0, n = 0;
    for (; sg; sg = sg_next(sg)) {
        total += sg->data_len;
        n++;
        if (total >= num_bytes) return n;
    }
    return -1;  // more bytes than the whole list holds
}
EXPORT_SYMBOL(scatterwalk_bytes_sglen);
