// I/O vectors and the iterator that walks the memory of one read or write
// request: user segments, kernel segments or page segments.
#pragma once

#include <asm/checksum.h>
#include <ulvek/compiler.h>
#include <ulvek/gfp.h>
#include <ulvek/types.h>

struct page;

struct iovec {
    void* iov_base;  // a user address
    u32 iov_len;
};
static_assert(sizeof(iovec) == 8);

struct kvec {
    void* iov_base;
    u32 iov_len;
};
static_assert(sizeof(kvec) == 8);

// The most segments one readv/writev-style call accepts, and how many a
// caller keeps on its stack before it allocates an array.
constexpr u32 UIO_MAXIOV = 1024;
constexpr u32 UIO_FASTIOV = 8;

// Copies nr_segs user iovecs (into fast_pointer when they fit, else into
// *ret_pointer, which the caller frees when it differs) and checks them;
// the total length capped at MAX_RW_COUNT, or an error. Vectors that name
// another process's memory are checked with IOVEC_CHECK_ONLY: lengths and
// overflow, not addresses.
enum class iovec_check { access, lengths_only };
constexpr iovec_check IOVEC_CHECK_ONLY = iovec_check::lengths_only;
ssize_t rw_copy_check_uvector(const iovec* uvector, unsigned long nr_segs, unsigned long fast_segs,
                              iovec* fast_pointer, iovec** ret_pointer, iovec_check check = iovec_check::access);
// Shortens a vector to a total of `to` bytes; returns the entries kept.
unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t to);

struct bio_segment {
    struct page* page;
    u32 len;
    u32 offset;  // within the page
};
static_assert(sizeof(bio_segment) == 12);

// iov_iter mode bits.
#define READ 0       // data is stored into the iterator's memory
#define WRITE 1      // data is taken from it
#define ITER_KVEC 2  // kernel segments
#define ITER_BVEC 4  // page segments

struct iov_iter {
    u32 mode;
    u32 skip;        // bytes of the current segment already consumed
    u32 bytes_left;  // in the whole iterator
    union {
        const iovec* iov;
        const struct kvec* kvec;
        const bio_segment* bvec;
        const void* segs;
    };
    u32 segs_left;  // counting the current one
};

static inline u32 iov_iter_count(const iov_iter* i) { return i->bytes_left; }

extern "C" {
void iov_iter_init(iov_iter* i, u32 direction, const iovec* iov, u32 nr_segs, u32 count);
void iov_iter_kvec(iov_iter* i, u32 mode, const kvec* kvec, u32 nr_segs, u32 count);
void iov_iter_bvec(iov_iter* i, u32 mode, const bio_segment* bvec, u32 nr_segs, u32 count);
const void* dup_iter(iov_iter* new_iter, iov_iter* old, gfp_t gfp);

u32 iov_iter_single_seg_count(const iov_iter* i);
unsigned long iov_iter_alignment(const iov_iter* i);
int iov_iter_npages(const iov_iter* i, int max_pages);
// Pins the pages under the iterator's next piece (at most max_size bytes,
// max_pages pages): the bytes they hold from *start in the first page, or
// an error (-EFAULT for kernel segments). The _alloc form allocates the
// array too (freed with kvfree).
ssize_t iov_iter_get_pages(iov_iter* i, page** pages, size_t max_size, unsigned max_pages, size_t* start);
ssize_t iov_iter_get_pages_alloc(iov_iter* i, page*** pages, size_t max_size, size_t* start);

void iov_iter_advance(iov_iter* i, u32 bytes);
u32 copy_to_iter(const void* addr, u32 bytes, iov_iter* i);
u32 copy_from_iter(void* addr, u32 bytes, iov_iter* i);
u32 copy_from_iter_nocache(void* addr, u32 bytes, iov_iter* i);
u32 copy_page_to_iter(page* p, u32 offset, u32 bytes, iov_iter* i);
u32 copy_page_from_iter(page* p, u32 offset, u32 bytes, iov_iter* i);
u32 iov_iter_zero(u32 bytes, iov_iter* i);
u32 csum_and_copy_to_iter(const void* addr, u32 bytes, __wsum* csum, iov_iter* i);
u32 csum_and_copy_from_iter(void* addr, u32 bytes, __wsum* csum, iov_iter* i);

u32 iov_iter_copy_from_user_atomic(page* p, iov_iter* i, u32 offset, u32 bytes);
[[nodiscard]] int iov_iter_fault_in_readable(iov_iter* i, u32 bytes);

void memcpy_to_page(page* p, u32 offset, const void* from, u32 len);
void memcpy_from_page(void* to, page* p, u32 offset, u32 len);
void memzero_page(page* p, u32 offset, u32 len);
}
