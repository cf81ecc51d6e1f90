// For suites that check SIGIO from a process of their own (signals to the
// first process are not delivered): SIGIO stays blocked, as its default
// action would end the process, and is looked for among the pending
// signals.
#pragma once

#include <asm/uaccess.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>

// The start of such a child: kernel buffers as user memory, SIGIO blocked.
inline void sigio_child_start() {
    set_fs(KERNEL_DS);
    sigset_t blocked = current->blocked;
    sigaddset(&blocked, SIGIO);
    set_current_blocked(&blocked);
}

inline bool sigio_pending() { return sigismember(&current->signal->shared_pending.signal, SIGIO); }
