// Futexes: what process exit, exec and creation call, and the lock-word
// bits user space shares with the kernel.
#pragma once

#include <ulvek/types.h>

struct task_struct;

constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;
// A priority-inheritance or robust lock word: the owner's thread ID and
// two flags.
constexpr u32 FUTEX_WAITERS = 0x80000000;
constexpr u32 FUTEX_OWNER_DIED = 0x40000000;
constexpr u32 FUTEX_TID_MASK = 0x3fffffff;
// futex_wake's flags: wake waiters of the shared key (those that waited
// without the private flag).
constexpr unsigned FUTEX_KEY_SHARED = 1;

extern "C" {
long sys_futex(u32* uaddr, int op, u32 val, const struct timespec* utime, u32* uaddr2, u32 val3);
// timeout: an absolute time in nanoseconds, or none.
long do_futex(u32* uaddr, int op, u32 val, const s64* timeout, u32* uaddr2, u32 val2, u32 val3);
long sys_set_robust_list(void* head, unsigned long len);
long sys_get_robust_list(int pid, void** head_ptr, unsigned long* len_ptr);
// Marks one robust lock word of a dying owner; 0, or -1 when unreachable.
int handle_futex_death(u32* uaddr, task_struct* curr, int pi);
// flags: FUTEX_KEY_SHARED for a shared key, 0 for a private one.
int futex_wake(u32* uaddr, unsigned int flags, int nr_wake, u32 bitset);
// At exit and exec: the robust list's locks get the owner-died mark, and
// the PI states the task owns are released to their waiters.
void exit_robust_list(task_struct* curr);
void exit_pi_state_list(task_struct* curr);
}
