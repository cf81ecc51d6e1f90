/* System-call numbers of the o32 convention. */
#pragma once

#define NR_SYSCALL_BASE 4000
#define NR_syscalls 357

/* The numbers the kernel itself uses. */
#define __NR_syscall (NR_SYSCALL_BASE + 0)
#define __NR_exit (NR_SYSCALL_BASE + 1)
#define __NR_read (NR_SYSCALL_BASE + 3)
#define __NR_write (NR_SYSCALL_BASE + 4)
#define __NR_rt_sigreturn (NR_SYSCALL_BASE + 193)
#define __NR_set_thread_area (NR_SYSCALL_BASE + 283)
