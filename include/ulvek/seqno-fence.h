// Sequence-number fences: a fence whose completion a driver reads from a
// value in another shared buffer.
#pragma once

#include <ulvek/dma-buf.h>
#include <ulvek/fence.h>
#include <ulvek/fs.h>

struct seqno_fence {
    fence base;
    const fence_ops* ops;  // the creating driver's
    dma_buf* sync_buf;     // holds the sequence value; one reference
    u32 seqno_ofs;
};

extern "C" {
extern const fence_ops seqno_fence_ops;
}

static inline seqno_fence* to_seqno_fence(fence* f) {
    return f->ops == &seqno_fence_ops ? container_of(f, seqno_fence, base) : nullptr;
}

// Takes a reference on sync_buf, dropped when the fence is released.
static inline void seqno_fence_init(seqno_fence* sf, spinlock* lock, dma_buf* sync_buf, unsigned context,
                                    u32 seqno_ofs, u32 seqno, const fence_ops* ops) {
    get_file(sync_buf->file);
    sf->sync_buf = sync_buf;
    sf->seqno_ofs = seqno_ofs;
    sf->ops = ops;
    fence_init(&sf->base, &seqno_fence_ops, lock, context, seqno);
}
