// Byte and record FIFOs over a power-of-two buffer.
//
// Two free-running counters index the buffer, so one producer and one
// consumer may work at once without a lock. A record FIFO stores each
// record behind a one- or two-byte length.
#pragma once

#include <ulvek/compiler.h>

#include <ulvek/gfp.h>
#include <ulvek/types.h>

struct kfifo {
    u32 put_count;
    u32 get_count;
    u32 index_mask;  // capacity - 1
    u32 elem_size;
    void* buffer;
};
using __kfifo = kfifo;
struct scatterlist;

extern "C" {
__must_check int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t elem_size, gfp_t gfp);
void __kfifo_free(kfifo* fifo);
__must_check int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t elem_size);
unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len);
unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len);
__must_check int __kfifo_from_user(kfifo* fifo, const void* from, unsigned long len, unsigned int* copied);
__must_check int __kfifo_to_user(kfifo* fifo, void* to, unsigned long len, unsigned int* copied);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(kfifo* fifo, size_t recsize);
void __kfifo_skip_r(kfifo* fifo, size_t recsize);
__must_check int __kfifo_from_user_r(kfifo* fifo, const void* from, unsigned long len, unsigned int* copied,
                        size_t recsize);
__must_check int __kfifo_to_user_r(kfifo* fifo, void* to, unsigned long len, unsigned int* copied, size_t recsize);
// A region of the buffer as scatter-list entries, for a device to fill
// (in) or drain (out): the number of entries filled, 0 for none.
unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(kfifo* fifo, size_t recsize);
}

static inline unsigned int kfifo_capacity(const kfifo* f) { return f->index_mask + 1; }
static inline unsigned int kfifo_len(const kfifo* f) { return f->put_count - f->get_count; }
static inline unsigned int kfifo_avail(const kfifo* f) { return kfifo_capacity(f) - kfifo_len(f); }
static inline bool kfifo_is_empty(const kfifo* f) { return f->put_count == f->get_count; }
static inline bool kfifo_is_full(const kfifo* f) { return kfifo_len(f) > f->index_mask; }
static inline void kfifo_reset(kfifo* f) { f->put_count = f->get_count = 0; }
