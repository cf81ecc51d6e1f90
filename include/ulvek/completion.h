// Completions: a count of events that happened, with a queue of waiters.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/wait.h>

struct completion {
    unsigned int done;
    waitqueue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, WAITQUEUE_HEAD_INIT((work).wait)}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(completion* x) {
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
static inline void reinit_completion(completion* x) { x->done = 0; }

extern "C" {
void complete(completion* x);
void complete_all(completion* x);
void wait_for_completion(completion* x);
unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout);
void wait_for_completion_io(completion* x);
unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout);
__must_check int wait_for_completion_interruptible(completion* x);
__must_check long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
__must_check int wait_for_completion_killable(completion* x);
__must_check long wait_for_completion_killable_timeout(completion* x, unsigned long timeout);
bool try_wait_for_completion(completion* x);
bool completion_done(completion* x);
}
