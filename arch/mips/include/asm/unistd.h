/* System-call numbers of the o32 convention. */
#pragma once

#define NR_SYSCALL_BASE 4000
#define NR_syscalls 357

/* The numbers the kernel itself uses. */
#define __NR_syscall (NR_SYSCALL_BASE + 0)
#define __NR_set_thread_area (NR_SYSCALL_BASE + 283)
