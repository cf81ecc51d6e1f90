// Frame buffers and request entries: small and large buffers come from
// caches of their own with a reserve each, so that a connection under
// memory pressure still gets its answers read; larger frames (big reads)
// come from the general allocator.
#include <ulvek/errno.h>
#include <ulvek/mempool.h>
#include <ulvek/moduleparam.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "cifsglob.h"

namespace cifs {

u32 CIFSMaxBufSize = CIFSMaxBufSize_default;
unsigned cifs_min_rcv = 4, cifs_min_small = 30, cifs_max_pending = CIFS_MAX_REQ;
atomic_t smBufAllocCount;

namespace {

kmem_cache *cifs_req_cachep, *cifs_sm_req_cachep, *cifs_mid_cachep;
mempool *cifs_req_poolp, *cifs_sm_req_poolp, *cifs_mid_poolp;

// Each buffer begins with where it came from, so that whoever frees it
// needs not know its size.
enum class buf_kind : u32 { small, large, heap };
constexpr u32 BUF_HDR = 8;

u32 large_buf_size() { return CIFSMaxBufSize + MAX_CIFS_HDR_SIZE; }

unsigned clamp(unsigned v, unsigned lo, unsigned hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Applies the start-up rules to the parameters the command line set.
void cifs_clamp_params() {
    cifs_max_pending = clamp(cifs_max_pending, 2, CIFS_MAX_REQ);
    if (CIFSMaxBufSize < 8192) CIFSMaxBufSize = 8192;
    else if (CIFSMaxBufSize > 1024 * 127) CIFSMaxBufSize = 1024 * 127;
    else CIFSMaxBufSize &= ~0x1FFu;
    cifs_min_rcv = clamp(cifs_min_rcv, 1, CIFS_MAX_MIN_RCV);
    cifs_min_small = clamp(cifs_min_small, 2, CIFS_MAX_MIN_SMALL);
}

int cifs_init_mids() {
    cifs_mid_cachep = kmem_cache_create("cifs_mpx_ids", sizeof(MidQEntry), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!cifs_mid_cachep) return -ENOMEM;
    cifs_mid_poolp = mempool_create(3, mempool_alloc_slab, mempool_free_slab, cifs_mid_cachep);
    if (!cifs_mid_poolp) {
        kmem_cache_destroy(cifs_mid_cachep);
        return -ENOMEM;
    }
    return 0;
}

int cifs_init_request_bufs() {
    cifs_req_cachep = kmem_cache_create("cifs_request", large_buf_size(), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!cifs_req_cachep) return -ENOMEM;
    cifs_req_poolp = mempool_create(static_cast<int>(cifs_min_rcv), mempool_alloc_slab, mempool_free_slab,
                                    cifs_req_cachep);
    if (cifs_req_poolp) {
        cifs_sm_req_cachep = kmem_cache_create("cifs_small_rq", MAX_CIFS_SMALL_BUFFER_SIZE, 0, SLAB_HWCACHE_ALIGN,
                                               nullptr);
        if (cifs_sm_req_cachep) {
            cifs_sm_req_poolp = mempool_create(static_cast<int>(cifs_min_small), mempool_alloc_slab,
                                               mempool_free_slab, cifs_sm_req_cachep);
            if (cifs_sm_req_poolp) return 0;
            kmem_cache_destroy(cifs_sm_req_cachep);
        }
        mempool_destroy(cifs_req_poolp);
    }
    kmem_cache_destroy(cifs_req_cachep);
    return -ENOMEM;
}

MidQEntry* cifs_alloc_mid() {
    auto* mid = static_cast<MidQEntry*>(mempool_alloc(cifs_mid_poolp, GFP_NOFS));
    if (mid) {
        memset(mid, 0, sizeof(*mid));
        atomic_inc(&midCount);
    }
    return mid;
}

void cifs_free_mid(MidQEntry* mid) {
    mempool_free(mid, cifs_mid_poolp);
    atomic_dec(&midCount);
}

// A zeroed buffer for a frame of len bytes (length prefix included).
u8* cifs_buf_get(u32 len) {
    void* raw;
    buf_kind kind;
    if (len + BUF_HDR <= MAX_CIFS_SMALL_BUFFER_SIZE) {
        raw = mempool_alloc(cifs_sm_req_poolp, GFP_NOFS);
        kind = buf_kind::small;
    } else if (len + BUF_HDR <= large_buf_size()) {
        raw = mempool_alloc(cifs_req_poolp, GFP_NOFS);
        kind = buf_kind::large;
    } else {
        raw = kmalloc(len + BUF_HDR, GFP_NOFS);
        kind = buf_kind::heap;
    }
    if (!raw) return nullptr;
    if (kind == buf_kind::small) atomic_inc(&smBufAllocCount);
    else if (kind == buf_kind::large) atomic_inc(&bufAllocCount);
    memset(raw, 0, len + BUF_HDR);
    *static_cast<buf_kind*>(raw) = kind;
    return static_cast<u8*>(raw) + BUF_HDR;
}

void cifs_buf_release(u8* buf) {
    if (!buf) return;
    void* raw = buf - BUF_HDR;
    switch (*static_cast<buf_kind*>(raw)) {
    case buf_kind::small:
        atomic_dec(&smBufAllocCount);
        mempool_free(raw, cifs_sm_req_poolp);
        break;
    case buf_kind::large:
        atomic_dec(&bufAllocCount);
        mempool_free(raw, cifs_req_poolp);
        break;
    case buf_kind::heap:
        kfree(raw);
        break;
    }
}

void free_rsp_buf(u8* buf) { cifs_buf_release(buf); }

}  // namespace cifs

// "cifs.NAME" on the kernel command line; the first two are also shown
// under /sys/module/cifs/parameters.
module_param_prefixed(cifs, enable_oplocks, cifs::enable_oplocks, bool, 0644);
module_param_prefixed(cifs, cifs_max_pending, cifs::cifs_max_pending, uint, 0444);
module_param_prefixed(cifs, cifs_min_small, cifs::cifs_min_small, uint, 0);
module_param_prefixed(cifs, cifs_min_rcv, cifs::cifs_min_rcv, uint, 0);
module_param_prefixed(cifs, CIFSMaxBufSize, cifs::CIFSMaxBufSize, uint, 0);
