// FIFO copies in and out, from kernel and user memory, and records.
#include <asm/barrier.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/kfifo.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

inline unsigned int kfifo_unused(const kfifo* f) { return (f->index_mask + 1) - (f->put_count - f->get_count); }


// A copy of len elements at counter value off, in bytes: the offset in the
// buffer, the length, and the first part's length (up to the buffer's end).
struct copy_span {
    unsigned int off, len, first;
};

copy_span span_of(const kfifo* f, unsigned int len, unsigned int off) {
    unsigned int size = f->index_mask + 1, esize = f->elem_size;
    off &= f->index_mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    return {off, len, min(len, size - off)};
}

// Copies len elements into the buffer at counter value off, in at most two
// parts (to the buffer's end, then from its start).
void kfifo_copy_in(kfifo* f, const void* src, unsigned int len, unsigned int off) {
    copy_span c = span_of(f, len, off);
    off = c.off;
    len = c.len;
    unsigned int l = c.first;
    memcpy(static_cast<char*>(f->buffer) + off, src, l);
    memcpy(f->buffer, static_cast<const char*>(src) + l, len - l);
    // The data must be visible before the counter that publishes it.
    smp_wmb();
}

void kfifo_copy_out(kfifo* f, void* dst, unsigned int len, unsigned int off) {
    copy_span c = span_of(f, len, off);
    off = c.off;
    len = c.len;
    unsigned int l = c.first;
    memcpy(dst, static_cast<const char*>(f->buffer) + off, l);
    memcpy(static_cast<char*>(dst) + l, f->buffer, len - l);
    smp_wmb();
}

// User copies: returns the elements not copied. If the first part falls
// short, the whole second part counts as not copied.
template <bool FromUser>
unsigned long copy_user_parts(kfifo* f, void* user, unsigned int len, unsigned int off, unsigned int* copied) {
    unsigned int esize = f->elem_size;
    copy_span c = span_of(f, len, off);
    off = c.off;
    len = c.len;
    unsigned int l = c.first;
    char* buf = static_cast<char*>(f->buffer);
    char* u = static_cast<char*>(user);
    unsigned long ret;
    if constexpr (FromUser) {
        ret = copy_from_user(buf + off, u, l);
        ret = ret ? ret + (len - l) : copy_from_user(buf, u + l, len - l);
    } else {
        ret = copy_to_user(u, buf + off, l);
        ret = ret ? ret + (len - l) : copy_to_user(u + l, buf, len - l);
    }
    if (ret) ret = (ret + esize - 1) / esize;  // whole elements not copied
    smp_wmb();
    *copied = len - ret * esize;
    return ret;
}

unsigned long kfifo_copy_from_user(kfifo* f, const void* from, unsigned int len, unsigned int off,
                                   unsigned int* copied) {
    return copy_user_parts<true>(f, const_cast<void*>(from), len, off, copied);
}

unsigned long kfifo_copy_to_user(kfifo* f, void* to, unsigned int len, unsigned int off, unsigned int* copied) {
    return copy_user_parts<false>(f, to, len, off, copied);
}

// The length prefix of the record at get_count, low byte first; each byte
// at its own masked index, so a prefix may wrap.
unsigned int peek_n(const kfifo* f, size_t recsize) {
    const unsigned char* buf = static_cast<const unsigned char*>(f->buffer);
    unsigned int l = buf[f->get_count & f->index_mask];
    if (--recsize) l |= buf[(f->get_count + 1) & f->index_mask] << 8;
    return l;
}

void poke_n(kfifo* f, unsigned int n, size_t recsize) {
    unsigned char* buf = static_cast<unsigned char*>(f->buffer);
    buf[f->put_count & f->index_mask] = static_cast<unsigned char>(n);
    if (recsize > 1) buf[(f->put_count + 1) & f->index_mask] = static_cast<unsigned char>(n >> 8);
}

unsigned int out_copy_r(kfifo* f, void* buf, unsigned int len, size_t recsize, unsigned int* n) {
    *n = peek_n(f, recsize);
    if (len > *n) len = *n;
    kfifo_copy_out(f, buf, len, f->get_count + recsize);
    return len;
}

}  // namespace

int __kfifo_alloc(kfifo* f, unsigned int size, size_t esize, gfp_t gfp) {
    size = roundup_pow_of_two(size);
    f->put_count = f->get_count = 0;
    f->elem_size = esize;
    if (size < 2) {
        f->buffer = nullptr;
        f->index_mask = 0;
        return -EINVAL;
    }
    f->buffer = kmalloc_array(size, esize, gfp);
    if (!f->buffer) {
        f->index_mask = 0;
        return -ENOMEM;
    }
    f->index_mask = size - 1;
    return 0;
}
EXPORT_SYMBOL(__kfifo_alloc);

void __kfifo_free(kfifo* f) {
    kfree(f->buffer);
    f->put_count = f->get_count = 0;
    f->elem_size = 0;
    f->index_mask = 0;
    f->buffer = nullptr;
}
EXPORT_SYMBOL(__kfifo_free);

int __kfifo_init(kfifo* f, void* buffer, unsigned int size, size_t esize) {
    size /= esize;
    // Round down, so the FIFO never reaches past the caller's buffer.
    size = rounddown_pow_of_two(size);
    f->put_count = f->get_count = 0;
    f->elem_size = esize;
    f->buffer = buffer;
    if (size < 2) {
        f->index_mask = 0;
        return -EINVAL;
    }
    f->index_mask = size - 1;
    return 0;
}
EXPORT_SYMBOL(__kfifo_init);

unsigned int __kfifo_in(kfifo* f, const void* buf, unsigned int len) {
    len = min(len, kfifo_unused(f));
    kfifo_copy_in(f, buf, len, f->put_count);
    f->put_count += len;
    return len;
}
EXPORT_SYMBOL(__kfifo_in);

unsigned int __kfifo_out_peek(kfifo* f, void* buf, unsigned int len) {
    len = min(len, f->put_count - f->get_count);
    kfifo_copy_out(f, buf, len, f->get_count);
    return len;
}
EXPORT_SYMBOL(__kfifo_out_peek);

unsigned int __kfifo_out(kfifo* f, void* buf, unsigned int len) {
    len = __kfifo_out_peek(f, buf, len);
    f->get_count += len;
    return len;
}
EXPORT_SYMBOL(__kfifo_out);

int __kfifo_from_user(kfifo* f, const void* from, unsigned long len, unsigned int* copied) {
    if (f->elem_size != 1) len /= f->elem_size;
    len = min(static_cast<unsigned int>(len), kfifo_unused(f));
    unsigned long left = kfifo_copy_from_user(f, from, len, f->put_count, copied);
    f->put_count += len - left;
    return left ? -EFAULT : 0;
}
EXPORT_SYMBOL(__kfifo_from_user);

int __kfifo_to_user(kfifo* f, void* to, unsigned long len, unsigned int* copied) {
    if (f->elem_size != 1) len /= f->elem_size;
    len = min(static_cast<unsigned int>(len), f->put_count - f->get_count);
    unsigned long left = kfifo_copy_to_user(f, to, len, f->get_count, copied);
    f->get_count += len - left;
    return left ? -EFAULT : 0;
}
EXPORT_SYMBOL(__kfifo_to_user);

// ---- records ----

unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
    unsigned int max = (1u << (recsize << 3)) - 1;
    return len > max ? max : len;
}
EXPORT_SYMBOL(__kfifo_max_r);

unsigned int __kfifo_len_r(kfifo* f, size_t recsize) { return peek_n(f, recsize); }
EXPORT_SYMBOL(__kfifo_len_r);

unsigned int __kfifo_in_r(kfifo* f, const void* buf, unsigned int len, size_t recsize) {
    if (len + recsize > kfifo_unused(f)) return 0;
    poke_n(f, len, recsize);
    kfifo_copy_in(f, buf, len, f->put_count + recsize);
    f->put_count += len + recsize;
    return len;
}
EXPORT_SYMBOL(__kfifo_in_r);

unsigned int __kfifo_out_peek_r(kfifo* f, void* buf, unsigned int len, size_t recsize) {
    if (f->put_count == f->get_count) return 0;
    unsigned int n;
    return out_copy_r(f, buf, len, recsize, &n);
}
EXPORT_SYMBOL(__kfifo_out_peek_r);

unsigned int __kfifo_out_r(kfifo* f, void* buf, unsigned int len, size_t recsize) {
    if (f->put_count == f->get_count) return 0;
    unsigned int n;
    len = out_copy_r(f, buf, len, recsize, &n);
    // The rest of a record longer than the caller's buffer is dropped.
    f->get_count += n + recsize;
    return len;
}
EXPORT_SYMBOL(__kfifo_out_r);

void __kfifo_skip_r(kfifo* f, size_t recsize) { f->get_count += peek_n(f, recsize) + recsize; }
EXPORT_SYMBOL(__kfifo_skip_r);

int __kfifo_from_user_r(kfifo* f, const void* from, unsigned long len, unsigned int* copied,
                        size_t recsize) {
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(f)) {
        *copied = 0;
        return 0;
    }
    poke_n(f, len, recsize);
    unsigned int dummy;
    if (kfifo_copy_from_user(f, from, len, f->put_count + recsize, &dummy)) {
        *copied = 0;
        return -EFAULT;
    }
    f->put_count += len + recsize;
    *copied = len;
    return 0;
}
EXPORT_SYMBOL(__kfifo_from_user_r);

int __kfifo_to_user_r(kfifo* f, void* to, unsigned long len, unsigned int* copied, size_t recsize) {
    if (f->put_count == f->get_count) {
        *copied = 0;
        return 0;
    }
    unsigned int n = peek_n(f, recsize);
    if (len > n) len = n;
    if (kfifo_copy_to_user(f, to, len, f->get_count + recsize, copied)) {
        *copied = 0;
        return -EFAULT;
    }
    f->get_count += n + recsize;
    return 0;
}
EXPORT_SYMBOL(__kfifo_to_user_r);

void __kfifo_dma_in_finish_r(kfifo* f, unsigned int len, size_t recsize) {
    len = __kfifo_max_r(len, recsize);
    poke_n(f, len, recsize);
    f->put_count += len + recsize;
}
EXPORT_SYMBOL(__kfifo_dma_in_finish_r);

void __kfifo_dma_out_finish_r(kfifo* f, size_t recsize) { __kfifo_skip_r(f, recsize); }
EXPORT_SYMBOL(__kfifo_dma_out_finish_r);

// ---- scatter lists for DMA ----

namespace {

// Describes the bytes [buf, buf + len) into at most nents entries, one per
// run of physically contiguous pages.
int setup_sgl_buf(scatterlist* sgl, char* buf, int nents, unsigned int len) {
    if (nents <= 0 || !len) return 0;
    unsigned int off = reinterpret_cast<unsigned long>(buf) & (PAGE_SIZE - 1), l = 0;
    char* base = buf - off;
    page* pg = virt_to_page(base);
    int n = 0;
    while (len >= l + PAGE_SIZE - off) {
        l += PAGE_SIZE;
        page* next = virt_to_page(base + l);
        if (page_to_pfn(next) == page_to_pfn(pg) + (l >> PAGE_SHIFT)) continue;
        sg_set_page(sgl, pg, l - off, off);
        sgl = sg_next(sgl);
        if (++n == nents || !sgl) return n;
        base += l;
        pg = next;
        len -= l - off;
        l = off = 0;
    }
    sg_set_page(sgl, pg, len, off);
    return n + 1;
}

// len elements from counter value off, split where the buffer ends.
unsigned int setup_sgl(kfifo* f, scatterlist* sgl, int nents, unsigned int len, unsigned int off) {
    copy_span c = span_of(f, len, off);
    char* buf = static_cast<char*>(f->buffer);
    int n = setup_sgl_buf(sgl, buf + c.off, nents, c.first);
    n += setup_sgl_buf(sgl + n, buf, nents - n, c.len - c.first);
    return static_cast<unsigned int>(n);
}

}  // namespace

unsigned int __kfifo_dma_in_prepare(kfifo* f, scatterlist* sgl, int nents, unsigned int len) {
    return setup_sgl(f, sgl, nents, min(len, kfifo_unused(f)), f->put_count);
}
EXPORT_SYMBOL(__kfifo_dma_in_prepare);

unsigned int __kfifo_dma_out_prepare(kfifo* f, scatterlist* sgl, int nents, unsigned int len) {
    return setup_sgl(f, sgl, nents, min(len, f->put_count - f->get_count), f->get_count);
}
EXPORT_SYMBOL(__kfifo_dma_out_prepare);

unsigned int __kfifo_dma_in_prepare_r(kfifo* f, scatterlist* sgl, int nents, unsigned int len, size_t recsize) {
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(f)) return 0;
    return setup_sgl(f, sgl, nents, len, f->put_count + static_cast<unsigned int>(recsize));
}
EXPORT_SYMBOL(__kfifo_dma_in_prepare_r);

unsigned int __kfifo_dma_out_prepare_r(kfifo* f, scatterlist* sgl, int nents, unsigned int len, size_t recsize) {
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > f->put_count - f->get_count) return 0;
    return setup_sgl(f, sgl, nents, len, f->get_count + static_cast<unsigned int>(recsize));
}
EXPORT_SYMBOL(__kfifo_dma_out_prepare_r);
