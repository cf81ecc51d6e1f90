// Readiness polling: the table a file's poll operation registers its wait
// queues with.
#pragma once

#include <ulvek/types.h>
#include <ulvek/wait.h>

struct file;
struct poll_wait_table;

using poll_queue_proc = void (*)(file*, waitqueue_head*, poll_wait_table*);

struct poll_wait_table {
    poll_queue_proc qproc;  // null: the caller only wants the mask
    unsigned long key;      // events the caller is interested in
};

// Poll bits (MIPS values).
constexpr unsigned POLLIN = 0x0001;
constexpr unsigned POLLPRI = 0x0002;
constexpr unsigned POLLOUT = 0x0004;
constexpr unsigned POLLERR = 0x0008;
constexpr unsigned POLLHUP = 0x0010;
constexpr unsigned POLLNVAL = 0x0020;
constexpr unsigned POLLRDNORM = 0x0040;
constexpr unsigned POLLRDBAND = 0x0080;
constexpr unsigned POLLWRNORM = POLLOUT;
constexpr unsigned POLLWRBAND = 0x0100;
constexpr unsigned POLLMSG = 0x0400;
constexpr unsigned POLLREMOVE = 0x1000;
constexpr unsigned POLLRDHUP = 0x2000;
// Wake-up key only: the wait queue is being freed; waiters must unhook.
constexpr unsigned POLLFREE = 0x4000;
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

static inline void poll_wait(file* f, waitqueue_head* q, poll_wait_table* p) {
    if (p && p->qproc && q) p->qproc(f, q, p);
}
