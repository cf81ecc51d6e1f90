// Test fences: on the caller's stack, counting how often signalling was
// enabled, with a completion flag the provider's poll reports.
#pragma once

#include <ulvek/fence.h>

struct kt_fence {
    fence base;
    int enables;
    bool done_by_hw;
};

extern const fence_ops kt_fence_ops;
extern spinlock kt_fence_lock;  // guards: the test fences' callback lists

static inline void kt_fence_init(kt_fence* f, unsigned context, unsigned seqno) {
    *f = {};
    fence_init(&f->base, &kt_fence_ops, &kt_fence_lock, context, seqno);
}
