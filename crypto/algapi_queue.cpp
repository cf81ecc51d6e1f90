// The bounded queue of asynchronous requests with its backlog, and the byte
// operations modes and MACs share.
#include <ulvek/export.h>

#include "internal.h"

// Keeps requests on one list in arrival order, where backlog points at the first request taken in
// beyond max_length, or at the list head when there is none. Enqueue sets that pointer and dequeue
// moves it along. Neither takes a lock, so callers must serialise access to a queue. The remaining
// functions work on plain byte buffers and share no state.
void crypto_init_queue(crypto_queue* queue, unsigned max_length) {
    INIT_LIST_HEAD(&queue->requests);
    queue->backlog = &queue->requests;
    queue->length = 0;
    queue->max_length = max_length;
}
EXPORT_SYMBOL(crypto_init_queue);

int crypto_enqueue_request(crypto_queue* queue, crypto_request* req) {
    int err = -EINPROGRESS;
    if (unlikely(queue->length >= queue->max_length)) {
        err = -EBUSY;
        // -EBUSY covers both a refused request and a backlogged one, so the caller must tell them
        // apart by the flag it set.
        if (!(req->flags & CRYPTO_TFM_REQ_MAY_BACKLOG)) return err;
        if (queue->backlog == &queue->requests) queue->backlog = &req->queue_link;
    }
    queue->length++;
    list_add_tail(&req->queue_link, &queue->requests);
    return err;
}
EXPORT_SYMBOL(crypto_enqueue_request);

void* __crypto_dequeue_request(crypto_queue* queue, unsigned offset) {
    if (unlikely(!queue->length)) return nullptr;
    queue->length--;
    // With max_length 2 and A, B, C, D queued, backlog is C, and taking A moves it to D. This
    // comes before list_del because with max_length 0 the entry leaving can be backlog itself.
    if (queue->backlog != &queue->requests) queue->backlog = queue->backlog->next;
    list_link* request = queue->requests.next;
    list_del(request);
    return reinterpret_cast<u8*>(list_entry(request, crypto_request, queue_link)) - offset;
}
EXPORT_SYMBOL(__crypto_dequeue_request);

crypto_request* crypto_dequeue_request(crypto_queue* queue) {
    return static_cast<crypto_request*>(__crypto_dequeue_request(queue, 0));
}
EXPORT_SYMBOL(crypto_dequeue_request);

int crypto_tfm_in_queue(crypto_queue* queue, crypto_tfm* tfm) {
    crypto_request* req;
    list_for_each_entry(req, &queue->requests, queue_link) {
        if (req->tfm == tfm) return 1;
    }
    return 0;
}
EXPORT_SYMBOL(crypto_tfm_in_queue);

void crypto_xor(u8* dst, const u8* src, unsigned size) {
    // Whole words where both buffers allow them.
    if ((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & 3) {
        while (size--) *dst++ ^= *src++;
        return;
    }
    auto* a = reinterpret_cast<u32*>(dst);
    auto* b = reinterpret_cast<const u32*>(src);
    for (; size >= 4; size -= 4) *a++ ^= *b++;
    dst = reinterpret_cast<u8*>(a);
    src = reinterpret_cast<const u8*>(b);
    while (size--) *dst++ ^= *src++;
}
EXPORT_SYMBOL(crypto_xor);

void crypto_inc(u8* counter, unsigned size) {
    // Big-endian, last word first: 00000001 ffffffff wraps its low word to 0 and carries, giving
    // 00000002 00000000. All ones wrap to zero.
    for (; size >= 4; size -= 4) {
        u32 c = load_be32(counter + size - 4) + 1;
        store_be32(counter + size - 4, c);
        if (c) return;
    }
    while (size) {
        u8 c = ++counter[--size];
        if (c) return;
    }
}
EXPORT_SYMBOL(crypto_inc);

unsigned long __crypto_memneq(const void* a, const void* b, size_t size) {
    auto* x = static_cast<const volatile u8*>(a);
    auto* y = static_cast<const volatile u8*>(b);
    unsigned long neq = 0;
    // No early exit, so the time taken does not show where the buffers differ.
    for (size_t i = 0; i < size; i++) neq |= x[i] ^ y[i];
    return neq;
}
EXPORT_SYMBOL(__crypto_memneq);
