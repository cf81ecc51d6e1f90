// Asynchronous I/O as a process sees it: the request and event records of
// io_submit/io_getevents, the ring header, and one-request helpers.
#pragma once

#include <ulvek/ktime.h>
#include <ulvek/types.h>

extern "C" {
long sys_io_setup(unsigned nr_events, unsigned long* ctxp);
long sys_io_destroy(unsigned long ctx);
long sys_io_submit(unsigned long ctx, long nr, void** iocbpp);
long sys_io_cancel(unsigned long ctx, void* iocb, void* result);
long sys_io_getevents(unsigned long ctx, long min_nr, long nr, void* events, timespec* timeout);
}

namespace aio_test {

struct iocb_rec {
    u64 data;
    u32 key, reserved1;
    u16 opcode;
    s16 prio;
    u32 fd;
    u64 buf, nbytes;
    s64 offset;
    u64 reserved2;
    u32 flags, resfd;
};
static_assert(sizeof(iocb_rec) == 64);

struct event_rec {
    u64 data, obj;
    s64 res, res2;
};

struct ring_rec {
    u32 id, nr, head, tail, magic, compat, incompat, header_length;
};

inline iocb_rec request(u16 opcode, int fd, void* buf, u64 n, s64 offset, u64 data) {
    iocb_rec r = {};
    r.opcode = opcode;
    r.fd = static_cast<u32>(fd);
    r.buf = reinterpret_cast<unsigned long>(buf);
    r.nbytes = n;
    r.offset = offset;
    r.data = data;
    return r;
}

inline long submit(unsigned long ctx, iocb_rec* r) {
    void* one[] = {r};
    return sys_io_submit(ctx, 1, one);
}

// Every event ready now.
inline long take(unsigned long ctx, event_rec* ev, long max) {
    timespec zero = {0, 0};
    return sys_io_getevents(ctx, 0, max, ev, &zero);
}

}  // namespace aio_test
