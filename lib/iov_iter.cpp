// The I/O vector iterator: every mover takes bytes from the front of the
// iterator and advances it by what it moved, so a request can be served in
// several calls. User pieces go through the user-copy routines and may fall
// short on a fault; kernel and page pieces never do.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mm.h>
#include <ulvek/preempt.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/vmalloc.h>

namespace {

// Page faults stay disabled while a page is mapped for an atomic copy.
void pagefault_off() { preempt_count_add(1); }
void pagefault_on() { preempt_count_sub(1); }

char* page_ptr(page* p, u32 offset) { return static_cast<char*>(page_address(p)) + offset; }

enum class iter_kind { user, kernel, pages };

iter_kind kind_of(const iov_iter* i) {
    if (i->mode & ITER_BVEC) return iter_kind::pages;
    if (i->mode & ITER_KVEC) return iter_kind::kernel;
    return iter_kind::user;
}

u32 seg_len(const iov_iter* i, u32 idx) {
    switch (kind_of(i)) {
    case iter_kind::pages:
        return i->bvec[idx].len;
    case iter_kind::kernel:
        return i->kvec[idx].iov_len;
    default:
        return i->iov[idx].iov_len;
    }
}

// One piece of the walk: where it lies and how long it is. For user and
// kernel pieces `addr` is the address; for page pieces `pg` and the offset
// within it.
struct piece {
    u32 addr;
    page* pg;
    u32 len;
    u32 done;  // bytes of the request before this piece
};

// The common walk over min(n, bytes_left) bytes. fn(piece) returns the
// bytes of the piece it could not move; a short piece ends the walk. With
// advance, the iterator moves past what was moved. Returns the bytes moved.
template <class Fn>
u32 iterate(iov_iter* i, u32 n, bool advance, Fn fn) {
    if (n > i->bytes_left) n = i->bytes_left;
    if (!n) return 0;
    u32 idx = 0, skip = i->skip, moved = 0;
    iter_kind k = kind_of(i);
    while (n) {
        u32 len = seg_len(i, idx);
        if (skip == len) {  // an empty or finished segment
            idx++;
            skip = 0;
            continue;
        }
        piece p{0, nullptr, len - skip < n ? len - skip : n, moved};
        if (k == iter_kind::pages) {
            p.pg = i->bvec[idx].page;
            p.addr = i->bvec[idx].offset + skip;
        } else {
            p.addr = reinterpret_cast<u32>(k == iter_kind::user ? i->iov[idx].iov_base
                                                                 : i->kvec[idx].iov_base) +
                     skip;
        }
        u32 left = fn(p);
        u32 done = p.len - left;
        moved += done;
        skip += done;
        n -= done;
        if (left) break;
    }
    if (advance) {
        if (skip == seg_len(i, idx)) {
            idx++;
            skip = 0;
        }
        i->segs = static_cast<const char*>(i->segs) +
                  idx * (k == iter_kind::pages ? sizeof(bio_segment) : sizeof(iovec));
        i->segs_left -= idx;
        i->skip = skip;
        i->bytes_left -= moved;
    }
    return moved;
}

void* user_ptr(const piece& p) { return reinterpret_cast<void*>(p.addr); }

// Copies between a kernel buffer and the iterator's memory. to_iter picks
// the direction; atomic uses the in-atomic user copy.
u32 copy_iter(char* buf, u32 bytes, iov_iter* i, bool to_iter, bool advance, bool atomic) {
    iter_kind k = kind_of(i);
    return iterate(i, bytes, advance, [&](const piece& p) -> u32 {
        char* b = buf + p.done;
        switch (k) {
        case iter_kind::user:
            if (to_iter) return __copy_to_user(user_ptr(p), b, p.len);
            return atomic ? __copy_from_user_inatomic(b, user_ptr(p), p.len)
                          : __copy_from_user(b, user_ptr(p), p.len);
        case iter_kind::kernel:
            if (to_iter)
                memcpy(user_ptr(p), b, p.len);
            else
                memcpy(b, user_ptr(p), p.len);
            return 0;
        default:
            if (to_iter)
                memcpy_to_page(p.pg, p.addr, b, p.len);
            else
                memcpy_from_page(b, p.pg, p.addr, p.len);
            return 0;
        }
    });
}

// Adds a piece's partial checksum at byte offset off of the whole: an odd
// offset swaps the bytes within each 16-bit half first.
__wsum csum_block_add(__wsum sum, __wsum piece, u32 off) {
    if (off & 1) piece = ((piece & 0x00FF00FF) << 8) | ((piece >> 8) & 0x00FF00FF);
    return csum_add(sum, piece);
}

u32 csum_iter(char* buf, u32 bytes, __wsum* csum, iov_iter* i, bool to_iter) {
    iter_kind k = kind_of(i);
    __wsum sum = *csum;
    u32 moved = iterate(i, bytes, true, [&](const piece& p) -> u32 {
        char* b = buf + p.done;
        __wsum part;
        if (k == iter_kind::user) {
            // Not yet checked against the address limit on this path.
            if (!access_ok(user_ptr(p), p.len)) return p.len;
            int err = 0;
            part = to_iter ? __csum_partial_copy_kernel(b, user_ptr(p), p.len, 0, &err)
                           : __csum_partial_copy_kernel(user_ptr(p), b, p.len, 0, &err);
            if (err) return p.len;  // counts as not copied at all
        } else {
            char* mem = k == iter_kind::kernel ? static_cast<char*>(user_ptr(p)) : nullptr;
            if (!mem) {
                pagefault_off();
                mem = page_ptr(p.pg, p.addr);
            }
            part = to_iter ? csum_partial_copy_nocheck(b, mem, p.len, 0)
                           : csum_partial_copy_nocheck(mem, b, p.len, 0);
            if (k == iter_kind::pages) pagefault_on();
        }
        sum = csum_block_add(sum, part, p.done);
        return 0;
    });
    *csum = sum;
    return moved;
}

}  // namespace

void iov_iter_init(iov_iter* i, u32 direction, const iovec* iov, u32 nr_segs, u32 count) {
    // With the kernel's address limit the segments are kernel memory.
    i->mode = get_fs().seg == KERNEL_DS.seg ? direction | ITER_KVEC : direction;
    i->iov = iov;
    i->segs_left = nr_segs;
    i->skip = 0;
    i->bytes_left = count;
}
EXPORT_SYMBOL(iov_iter_init);

void iov_iter_kvec(iov_iter* i, u32 mode, const kvec* kv, u32 nr_segs, u32 count) {
    BUG_ON(!(mode & ITER_KVEC));
    *i = {};
    i->mode = mode;
    i->kvec = kv;
    i->segs_left = nr_segs;
    i->bytes_left = count;
}
EXPORT_SYMBOL(iov_iter_kvec);

void iov_iter_bvec(iov_iter* i, u32 mode, const bio_segment* bv, u32 nr_segs, u32 count) {
    BUG_ON(!(mode & ITER_BVEC));
    *i = {};
    i->mode = mode;
    i->bvec = bv;
    i->segs_left = nr_segs;
    i->bytes_left = count;
}
EXPORT_SYMBOL(iov_iter_bvec);

const void* dup_iter(iov_iter* new_iter, iov_iter* old, gfp_t gfp) {
    *new_iter = *old;
    u32 size = old->mode & ITER_BVEC ? sizeof(bio_segment) : sizeof(iovec);
    new_iter->segs = kmemdup(old->segs, new_iter->segs_left * size, gfp);
    return new_iter->segs;
}
EXPORT_SYMBOL(dup_iter);

// The bytes of the segment the next copy starts in: empty segments before
// it count for nothing.
u32 iov_iter_single_seg_count(const iov_iter* i) {
    if (!i->bytes_left) return 0;
    u32 idx = 0, skip = i->skip;
    while (seg_len(i, idx) == skip) {
        idx++;
        skip = 0;
    }
    u32 rest = seg_len(i, idx) - skip;
    return rest < i->bytes_left ? rest : i->bytes_left;
}
EXPORT_SYMBOL(iov_iter_single_seg_count);

unsigned long iov_iter_alignment(const iov_iter* i) {
    unsigned long res = 0;
    iov_iter probe = *i;
    iterate(&probe, i->bytes_left, false, [&](const piece& p) -> u32 {
        res |= p.addr | p.len;
        return 0;
    });
    return res;
}
EXPORT_SYMBOL(iov_iter_alignment);

int iov_iter_npages(const iov_iter* i, int max_pages) {
    u32 npages = 0;
    iov_iter probe = *i;
    bool pages = kind_of(i) == iter_kind::pages;
    iterate(&probe, i->bytes_left, false, [&](const piece& p) -> u32 {
        if (npages >= u32(max_pages)) return p.len;  // enough: stop the walk
        npages += pages ? 1 : ((p.addr + p.len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (p.addr >> PAGE_SHIFT);
        return 0;
    });
    return npages < u32(max_pages) ? int(npages) : max_pages;
}
EXPORT_SYMBOL(iov_iter_npages);

namespace {

// The first non-empty piece of the next max_size bytes; false when there
// is none.
bool first_piece(iov_iter* i, u32 max_size, piece* out) {
    bool found = false;
    iterate(i, max_size, false, [&](const piece& p) {
        *out = p;
        found = true;
        return p.len;  // moves nothing: the walk ends at this piece
    });
    return found;
}

// Pins the pages under the user piece p into pages (npages of them).
ssize_t pin_user_piece(const iov_iter* i, const piece& p, u32 len, u32 start, page** pages) {
    int npages = static_cast<int>((len + PAGE_SIZE - 1) / PAGE_SIZE);
    int pinned = get_user_pages_fast(p.addr & PAGE_MASK, npages, !(i->mode & WRITE), pages);
    if (pinned < 0) return pinned;
    return pinned == npages ? ssize_t(len - start) : ssize_t(u32(pinned) * PAGE_SIZE - start);
}

}  // namespace

ssize_t iov_iter_get_pages(iov_iter* i, page** pages, size_t max_size, unsigned max_pages, size_t* start) {
    piece p;
    if (!first_piece(i, static_cast<u32>(max_size), &p)) return 0;
    switch (kind_of(i)) {
    case iter_kind::pages:
        get_page(p.pg);
        pages[0] = p.pg;
        *start = p.addr;
        return p.len;
    case iter_kind::kernel:
        return -EFAULT;
    default: {
        u32 off = p.addr & ~PAGE_MASK;
        *start = off;
        u32 len = min(p.len + off, max_pages * static_cast<u32>(PAGE_SIZE));
        return pin_user_piece(i, p, len, off, pages);
    }
    }
}
EXPORT_SYMBOL(iov_iter_get_pages);

ssize_t iov_iter_get_pages_alloc(iov_iter* i, page*** pages, size_t max_size, size_t* start) {
    piece p;
    if (!first_piece(i, static_cast<u32>(max_size), &p)) return 0;
    iter_kind k = kind_of(i);
    if (k == iter_kind::kernel) return -EFAULT;
    u32 off = k == iter_kind::pages ? 0 : p.addr & ~PAGE_MASK;
    u32 len = p.len + off;
    size_t n = k == iter_kind::pages ? 1 : (len + PAGE_SIZE - 1) / PAGE_SIZE;
    auto* array = static_cast<page**>(kmalloc(n * sizeof(page*), gfp_kernel | __GFP_NOWARN));
    if (!array) array = static_cast<page**>(vmalloc(n * sizeof(page*)));
    if (!array) return -ENOMEM;
    if (k == iter_kind::pages) {
        get_page(p.pg);
        array[0] = p.pg;
        *start = p.addr;
        *pages = array;
        return p.len;
    }
    *start = off;
    ssize_t r = pin_user_piece(i, p, len, off, array);
    if (r < 0) {
        kvfree(array);
        return r;
    }
    *pages = array;
    return r;
}
EXPORT_SYMBOL(iov_iter_get_pages_alloc);

void iov_iter_advance(iov_iter* i, u32 bytes) {
    iterate(i, bytes, true, [](const piece&) -> u32 { return 0; });
}
EXPORT_SYMBOL(iov_iter_advance);

u32 copy_to_iter(const void* addr, u32 bytes, iov_iter* i) {
    return copy_iter(const_cast<char*>(static_cast<const char*>(addr)), bytes, i, true, true, false);
}
EXPORT_SYMBOL(copy_to_iter);

u32 copy_from_iter(void* addr, u32 bytes, iov_iter* i) {
    return copy_iter(static_cast<char*>(addr), bytes, i, false, true, false);
}
EXPORT_SYMBOL(copy_from_iter);

u32 copy_from_iter_nocache(void* addr, u32 bytes, iov_iter* i) { return copy_from_iter(addr, bytes, i); }
EXPORT_SYMBOL(copy_from_iter_nocache);

// Low memory only: a page's kernel address is always mapped, so the copy
// through it gives the result of a plain copy that stops at the first
// fault.
u32 copy_page_to_iter(page* p, u32 offset, u32 bytes, iov_iter* i) {
    bool atomic = kind_of(i) != iter_kind::user;
    if (atomic) pagefault_off();
    u32 n = copy_to_iter(page_ptr(p, offset), bytes, i);
    if (atomic) pagefault_on();
    return n;
}
EXPORT_SYMBOL(copy_page_to_iter);

u32 copy_page_from_iter(page* p, u32 offset, u32 bytes, iov_iter* i) {
    bool atomic = kind_of(i) != iter_kind::user;
    if (atomic) pagefault_off();
    u32 n = copy_from_iter(page_ptr(p, offset), bytes, i);
    if (atomic) pagefault_on();
    return n;
}
EXPORT_SYMBOL(copy_page_from_iter);

u32 iov_iter_zero(u32 bytes, iov_iter* i) {
    iter_kind k = kind_of(i);
    return iterate(i, bytes, true, [&](const piece& p) -> u32 {
        switch (k) {
        case iter_kind::user:
            return __clear_user(user_ptr(p), p.len);
        case iter_kind::kernel:
            memset(user_ptr(p), 0, p.len);
            return 0;
        default:
            memzero_page(p.pg, p.addr, p.len);
            return 0;
        }
    });
}
EXPORT_SYMBOL(iov_iter_zero);

u32 csum_and_copy_to_iter(const void* addr, u32 bytes, __wsum* csum, iov_iter* i) {
    return csum_iter(const_cast<char*>(static_cast<const char*>(addr)), bytes, csum, i, true);
}
EXPORT_SYMBOL(csum_and_copy_to_iter);

u32 csum_and_copy_from_iter(void* addr, u32 bytes, __wsum* csum, iov_iter* i) {
    return csum_iter(static_cast<char*>(addr), bytes, csum, i, false);
}
EXPORT_SYMBOL(csum_and_copy_from_iter);

u32 iov_iter_copy_from_user_atomic(page* p, iov_iter* i, u32 offset, u32 bytes) {
    pagefault_off();
    u32 n = copy_iter(page_ptr(p, offset), bytes, i, false, false, true);
    pagefault_on();
    return n;
}
EXPORT_SYMBOL(iov_iter_copy_from_user_atomic);

// Touches every page of the first `bytes` bytes just as the copy will walk
// them (past empty segments, across segment ends), so that an atomic copy
// right after finds them mapped. Only an unreadable first byte is an
// error: a later one ends that copy short, after what could be taken.
int iov_iter_fault_in_readable(iov_iter* i, u32 bytes) {
    if (kind_of(i) != iter_kind::user) return 0;
    iov_iter probe = *i;
    int err = 0;
    iterate(&probe, bytes, false, [&](const piece& p) -> u32 {
        const u32 last = p.addr + p.len - 1;
        for (u32 at = p.addr;; at = (at & PAGE_MASK) + PAGE_SIZE) {
            char c;
            if (__get_user(c, reinterpret_cast<const char*>(at))) {
                if (at == p.addr && !p.done) err = -EFAULT;
                return p.len;
            }
            if ((at & PAGE_MASK) == (last & PAGE_MASK)) return 0;
        }
    });
    return err;
}
EXPORT_SYMBOL(iov_iter_fault_in_readable);

void memcpy_to_page(page* p, u32 offset, const void* from, u32 len) {
    pagefault_off();
    memcpy(page_ptr(p, offset), from, len);
    pagefault_on();
}

void memcpy_from_page(void* to, page* p, u32 offset, u32 len) {
    pagefault_off();
    memcpy(to, page_ptr(p, offset), len);
    pagefault_on();
}

// Zeroes through the kernel's mapping like any page-cache write: what
// processes hold dirty under their colour goes to memory first, the zeros
// after it.
void memzero_page(page* p, u32 offset, u32 len) {
    if (page_mapped(p)) flush_dcache_page(p);
    pagefault_off();
    memset(page_ptr(p, offset), 0, len);
    pagefault_on();
    flush_dcache_page(p);
}
