/* The kernel's basic types as the o32 ABI has them. */
#ifndef ULVEK_ASM_POSIX_TYPES_H
#define ULVEK_ASM_POSIX_TYPES_H
/* A long is 32 bits under o32, so the inode, offset, time and clock types built on these two are
   32 bits wide as well. */
typedef long __kernel_long_t;
typedef unsigned long __kernel_ulong_t;
typedef __kernel_ulong_t __kernel_ino_t;
typedef unsigned int __kernel_mode_t;
typedef int __kernel_pid_t;
typedef int __kernel_ipc_pid_t;
typedef unsigned int __kernel_uid_t;
typedef unsigned int __kernel_gid_t;
typedef __kernel_long_t __kernel_suseconds_t;
typedef int __kernel_daddr_t;
typedef unsigned int __kernel_uid32_t;
typedef unsigned int __kernel_gid32_t;
typedef __kernel_uid_t __kernel_old_uid_t;
typedef __kernel_gid_t __kernel_old_gid_t;
typedef unsigned int __kernel_old_dev_t;
typedef unsigned int __kernel_size_t;
typedef int __kernel_ssize_t;
typedef int __kernel_ptrdiff_t;
typedef struct { long val[2]; } __kernel_fsid_t;
typedef __kernel_long_t __kernel_off_t;
/* Spelled long long because __kernel_off_t stops at 2 GiB - 1 here. */
typedef long long __kernel_loff_t;
typedef __kernel_long_t __kernel_old_time_t;
typedef __kernel_long_t __kernel_time_t;
/* Keeps counting past January 2038, where the 32-bit __kernel_time_t runs out. */
typedef long long __kernel_time64_t;
typedef __kernel_long_t __kernel_clock_t;
typedef int __kernel_timer_t;
typedef int __kernel_clockid_t;
typedef char * __kernel_caddr_t;
/* Short ids hold at most 65535; a larger __kernel_uid32_t loses its upper half when stored here. */
typedef unsigned short __kernel_uid16_t;
typedef unsigned short __kernel_gid16_t;
#endif
