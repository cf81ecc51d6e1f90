// Asynchronous I/O: what file systems that complete requests later, the
// address-space teardown and the sysctl table need of it.
#pragma once

#include <ulvek/errno.h>  // EIOCBQUEUED: an operation's "completion comes later"
#include <ulvek/fs.h>

struct mm_struct;

// A request's cancel hook, called at most once with the context's lock held
// and interrupts off; it must not complete the request itself.
using kiocb_cancel_fn = int (*)(kiocb* req);

extern "C" {
// Sum of the request limits of all live contexts, and its bound (the
// fs.aio-nr and fs.aio-max-nr sysctls); guards: aio_nr_lock.
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

// Completes an asynchronous request (which the file operation returned
// EIOCBQUEUED for); any context, interrupts included.
// A synchronous request (init_sync_kiocb) is completed for the caller
// sleeping in wait_on_sync_kiocb.
void aio_complete(kiocb* req, long res, long res2);
// Sleeps (as I/O wait, not interruptible) until a synchronous request that
// its file queued has been completed; returns the completion's result.
long wait_on_sync_kiocb(kiocb* req);
void kiocb_set_cancel_fn(kiocb* req, kiocb_cancel_fn cancel);
// True for a request that came through io_submit (only those may queue).
bool is_aio_kiocb(const kiocb* req);
// The address space is going away: every context is killed and waited for.
void exit_aio(mm_struct* mm);
}
