// A byte FIFO between one producer (a demux callback, the CI thread) and
// one reader; in packet mode every record carries a 3-byte header (length
// high, length low, status). The owners do the locking they need.
#pragma once

#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct dvb_ringbuffer {
    u8* data;
    ssize_t size;
    ssize_t pread;
    ssize_t pwrite;
    int error;
    waitqueue_head queue;
    spinlock lock;
    int blocking_allowed;
};

constexpr int DVB_RINGBUFFER_PKTHDRSIZE = 3;
constexpr u8 PKT_READY = 0, PKT_DISPOSED = 1;

extern "C" {
void dvb_ringbuffer_init(dvb_ringbuffer* rbuf, void* data, size_t len);
int dvb_ringbuffer_empty(dvb_ringbuffer* rbuf);
ssize_t dvb_ringbuffer_free(dvb_ringbuffer* rbuf);
ssize_t dvb_ringbuffer_avail(dvb_ringbuffer* rbuf);
void dvb_ringbuffer_flush(dvb_ringbuffer* rbuf);
void dvb_ringbuffer_reset(dvb_ringbuffer* rbuf);
void dvb_ringbuffer_flush_spinlock_wakeup(dvb_ringbuffer* rbuf);
ssize_t dvb_ringbuffer_read_user(dvb_ringbuffer* rbuf, u8* buf, size_t len);
void dvb_ringbuffer_read(dvb_ringbuffer* rbuf, u8* buf, size_t len);
ssize_t dvb_ringbuffer_write(dvb_ringbuffer* rbuf, const u8* buf, size_t len);
ssize_t dvb_ringbuffer_write_user(dvb_ringbuffer* rbuf, const u8* buf, size_t len);
ssize_t dvb_ringbuffer_pkt_write(dvb_ringbuffer* rbuf, const u8* buf, size_t len);
ssize_t dvb_ringbuffer_pkt_read_user(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len);
ssize_t dvb_ringbuffer_pkt_read(dvb_ringbuffer* rbuf, size_t idx, int offset, u8* buf, size_t len);
void dvb_ringbuffer_pkt_dispose(dvb_ringbuffer* rbuf, size_t idx);
ssize_t dvb_ringbuffer_pkt_next(dvb_ringbuffer* rbuf, size_t idx, size_t* pktlen);
}

// The byte at `pos` (already reduced modulo the size).
static inline u8 dvb_ringbuffer_peek(const dvb_ringbuffer* rbuf, ssize_t offs) {
    return rbuf->data[(rbuf->pread + offs) % rbuf->size];
}
