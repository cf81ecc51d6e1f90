// The o32 system-call table: one slot per number from 4000 to 4356.
//
// Every handler is referenced weakly: a service whose subsystem has not
// been built yet leaves its slot empty (zero), and the entry code answers an
// empty slot with ENOSYS, exactly as for a number out of range. Numbers that
// no service owns call sys_ni_syscall.
#include <asm/unistd.h>
#include <ulvek/types.h>

extern "C" {
using syscall_fn = long (*)();
// Not weak, unlike the handlers below. build() puts this address in every slot first, so a link
// without it has to fail instead of leaving zeros in the slots that no service owns.
long sys_ni_syscall();

// The declarations take no parameters, whatever the handler really takes. C linkage keeps types
// out of the symbol name, so sys_mips_mmap() here and the six-argument function in syscall.cpp are
// one symbol. Only addresses are taken in this file; nothing is called through these types. A
// misspelt name also links as zero without an error, so check a new name against its definition.
// Fork and clone are bound under their __sys_ names, at 4002 and 4120.
[[gnu::weak]] long __sys_clone();
[[gnu::weak]] long __sys_fork();
// Several services have two numbers, an older call and a later one with a flags argument: accept
// 4168 and accept4 4334, dup2 4063 and dup3 4327, renameat 4295 and renameat2 4351. Both numbers
// are user ABI, so the later handler does not replace the older slot.
[[gnu::weak]] long sys_accept();
[[gnu::weak]] long sys_accept4();
[[gnu::weak]] long sys_access();
[[gnu::weak]] long sys_add_key();
[[gnu::weak]] long sys_adjtimex();
[[gnu::weak]] long sys_alarm();
[[gnu::weak]] long sys_bdflush();
[[gnu::weak]] long sys_bind();
[[gnu::weak]] long sys_brk();
// Defined in syscall.cpp, where it only returns -ENOSYS. Slot 4148 is therefore not empty: the
// call reaches that function, and the user sees the same error as for an empty slot.
[[gnu::weak]] long sys_cachectl();
[[gnu::weak]] long sys_cacheflush();
[[gnu::weak]] long sys_capget();
[[gnu::weak]] long sys_capset();
[[gnu::weak]] long sys_chdir();
[[gnu::weak]] long sys_chmod();
// chown is 4202, while the older number 4016 belongs to lchown, which does not follow a symbolic
// link. Swapping the two would change which file a call acts on.
[[gnu::weak]] long sys_chown();
[[gnu::weak]] long sys_chroot();
// The clock calls are not all together: 4262 to 4265 hold settime, gettime, getres and nanosleep,
// and clock_adjtime came to 4341. The numbers do not follow the alphabetical order of these
// declarations.
[[gnu::weak]] long sys_clock_adjtime();
[[gnu::weak]] long sys_clock_getres();
[[gnu::weak]] long sys_clock_gettime();
[[gnu::weak]] long sys_clock_nanosleep();
[[gnu::weak]] long sys_clock_settime();
[[gnu::weak]] long sys_close();
[[gnu::weak]] long sys_connect();
[[gnu::weak]] long sys_creat();
[[gnu::weak]] long sys_delete_module();
[[gnu::weak]] long sys_dup();
[[gnu::weak]] long sys_dup2();
[[gnu::weak]] long sys_dup3();
// epoll is spread over five slots: create, ctl and wait at 4248 to 4250, epoll_pwait at 4313 and
// epoll_create1 at 4326. The numbers in between belong to other services.
[[gnu::weak]] long sys_epoll_create();
[[gnu::weak]] long sys_epoll_create1();
[[gnu::weak]] long sys_epoll_ctl();
[[gnu::weak]] long sys_epoll_pwait();
[[gnu::weak]] long sys_epoll_wait();
[[gnu::weak]] long sys_eventfd();
[[gnu::weak]] long sys_eventfd2();
[[gnu::weak]] long sys_execve();
[[gnu::weak]] long sys_execveat();
[[gnu::weak]] long sys_exit();
[[gnu::weak]] long sys_exit_group();
[[gnu::weak]] long sys_faccessat();
// Under o32 a 64-bit argument starts at an even register, so a call with one may have an unused
// word before it. The table records neither argument counts nor such gaps; each handler has to
// match the register layout of its own call.
[[gnu::weak]] long sys_fadvise64_64();
[[gnu::weak]] long sys_fallocate();
[[gnu::weak]] long sys_fanotify_init();
[[gnu::weak]] long sys_fanotify_mark();
[[gnu::weak]] long sys_fchdir();
[[gnu::weak]] long sys_fchmod();
[[gnu::weak]] long sys_fchmodat();
[[gnu::weak]] long sys_fchown();
[[gnu::weak]] long sys_fchownat();
// fcntl at 4055 and fcntl64 at 4220 are separate entries. The 64 form exists for 32-bit callers
// that pass file locks with 64-bit offsets, so the two handlers read different structures.
[[gnu::weak]] long sys_fcntl();
[[gnu::weak]] long sys_fcntl64();
[[gnu::weak]] long sys_fdatasync();
// The twelve extended attribute calls fill 4224 to 4235 without a gap: set, get, list and remove,
// each in the order path, link, descriptor. So getxattr is 4227, lgetxattr 4228 and fgetxattr
// 4229.
[[gnu::weak]] long sys_fgetxattr();
[[gnu::weak]] long sys_finit_module();
[[gnu::weak]] long sys_flistxattr();
[[gnu::weak]] long sys_flock();
[[gnu::weak]] long sys_fremovexattr();
[[gnu::weak]] long sys_fsetxattr();
[[gnu::weak]] long sys_fstat64();
[[gnu::weak]] long sys_fstatat64();
[[gnu::weak]] long sys_fstatfs();
[[gnu::weak]] long sys_fstatfs64();
[[gnu::weak]] long sys_fsync();
[[gnu::weak]] long sys_ftruncate();
[[gnu::weak]] long sys_ftruncate64();
[[gnu::weak]] long sys_futex();
[[gnu::weak]] long sys_futimesat();
[[gnu::weak]] long sys_get_robust_list();
[[gnu::weak]] long sys_getcpu();
[[gnu::weak]] long sys_getcwd();
// The directory readers use three record layouts: old_readdir at 4089, getdents at 4141 and
// getdents64 at 4219. Pointing one slot at another's handler would give the caller records it
// cannot parse.
[[gnu::weak]] long sys_getdents();
[[gnu::weak]] long sys_getdents64();
[[gnu::weak]] long sys_getegid();
[[gnu::weak]] long sys_geteuid();
[[gnu::weak]] long sys_getgid();
[[gnu::weak]] long sys_getgroups();
[[gnu::weak]] long sys_getitimer();
[[gnu::weak]] long sys_getpeername();
[[gnu::weak]] long sys_getpgid();
[[gnu::weak]] long sys_getpgrp();
[[gnu::weak]] long sys_getpid();
[[gnu::weak]] long sys_getppid();
[[gnu::weak]] long sys_getpriority();
[[gnu::weak]] long sys_getrandom();
[[gnu::weak]] long sys_getresgid();
[[gnu::weak]] long sys_getresuid();
[[gnu::weak]] long sys_getrlimit();
[[gnu::weak]] long sys_getrusage();
[[gnu::weak]] long sys_getsid();
[[gnu::weak]] long sys_getsockname();
[[gnu::weak]] long sys_getsockopt();
[[gnu::weak]] long sys_gettid();
[[gnu::weak]] long sys_gettimeofday();
[[gnu::weak]] long sys_getuid();
[[gnu::weak]] long sys_getxattr();
[[gnu::weak]] long sys_init_module();
[[gnu::weak]] long sys_inotify_add_watch();
[[gnu::weak]] long sys_inotify_init();
[[gnu::weak]] long sys_inotify_init1();
[[gnu::weak]] long sys_inotify_rm_watch();
// The five asynchronous I/O calls sit at 4241 to 4245 in the order setup, destroy, getevents,
// submit, cancel, which is not the order of these declarations.
[[gnu::weak]] long sys_io_cancel();
[[gnu::weak]] long sys_io_destroy();
[[gnu::weak]] long sys_io_getevents();
[[gnu::weak]] long sys_io_setup();
[[gnu::weak]] long sys_io_submit();
[[gnu::weak]] long sys_ioctl();
[[gnu::weak]] long sys_ioprio_get();
[[gnu::weak]] long sys_ioprio_set();
// One number, 4117, serves all System V semaphore, message and shared memory operations; the first
// argument selects which. The table has no separate slots for semget, msgget or shmget.
[[gnu::weak]] long sys_ipc();
[[gnu::weak]] long sys_keyctl();
[[gnu::weak]] long sys_kill();
[[gnu::weak]] long sys_lchown();
[[gnu::weak]] long sys_lgetxattr();
[[gnu::weak]] long sys_link();
[[gnu::weak]] long sys_linkat();
[[gnu::weak]] long sys_listen();
[[gnu::weak]] long sys_listxattr();
[[gnu::weak]] long sys_llistxattr();
// Takes the 64-bit offset as two 32-bit halves and stores the resulting position through a
// pointer, because a 32-bit result register could not hold it. Plain lseek stays at 4019.
[[gnu::weak]] long sys_llseek();
[[gnu::weak]] long sys_lremovexattr();
[[gnu::weak]] long sys_lseek();
[[gnu::weak]] long sys_lsetxattr();
[[gnu::weak]] long sys_lstat64();
[[gnu::weak]] long sys_madvise();
[[gnu::weak]] long sys_memfd_create();
[[gnu::weak]] long sys_mincore();
// Both are defined in syscall.cpp and differ in the last argument: 4090 takes a byte offset, 4210
// a page number. Byte offset 0x5000 in the first is page 5 in the second.
[[gnu::weak]] long sys_mips_mmap();
[[gnu::weak]] long sys_mips_mmap2();
[[gnu::weak]] long sys_mkdir();
[[gnu::weak]] long sys_mkdirat();
[[gnu::weak]] long sys_mknod();
[[gnu::weak]] long sys_mknodat();
[[gnu::weak]] long sys_mlock();
[[gnu::weak]] long sys_mlockall();
[[gnu::weak]] long sys_mount();
[[gnu::weak]] long sys_mprotect();
[[gnu::weak]] long sys_mremap();
[[gnu::weak]] long sys_msync();
[[gnu::weak]] long sys_munlock();
[[gnu::weak]] long sys_munlockall();
[[gnu::weak]] long sys_munmap();
[[gnu::weak]] long sys_name_to_handle_at();
[[gnu::weak]] long sys_nanosleep();
// The stat calls bind the "new" names at 4106 to 4108 and the 64-bit forms at 4213 to 4215. Each
// trio keeps the order stat, lstat, fstat, and each handler fills the structure its own callers
// expect.
[[gnu::weak]] long sys_newfstat();
[[gnu::weak]] long sys_newlstat();
[[gnu::weak]] long sys_newstat();
[[gnu::weak]] long sys_newuname();
[[gnu::weak]] long sys_nice();
[[gnu::weak]] long sys_old_readdir();
// Slot 4022 is the old unmount call without flags; sys_umount at 4052 takes them. A handler that
// expects flags must not be put at 4022, where the second argument register holds whatever the
// caller left there.
[[gnu::weak]] long sys_oldumount();
[[gnu::weak]] long sys_olduname();
[[gnu::weak]] long sys_open();
[[gnu::weak]] long sys_open_by_handle_at();
[[gnu::weak]] long sys_openat();
[[gnu::weak]] long sys_pause();
[[gnu::weak]] long sys_personality();
// pipe2 at 4328 stores both descriptors through a user pointer, while the older pipe at 4042
// returns them in two registers. That is why 4042 is bound to sysm_pipe and not to a plain pipe
// handler.
[[gnu::weak]] long sys_pipe2();
[[gnu::weak]] long sys_pivot_root();
[[gnu::weak]] long sys_poll();
[[gnu::weak]] long sys_ppoll();
[[gnu::weak]] long sys_prctl();
[[gnu::weak]] long sys_pread64();
[[gnu::weak]] long sys_preadv();
[[gnu::weak]] long sys_prlimit64();
[[gnu::weak]] long sys_process_vm_readv();
[[gnu::weak]] long sys_process_vm_writev();
[[gnu::weak]] long sys_pselect6();
[[gnu::weak]] long sys_ptrace();
[[gnu::weak]] long sys_pwrite64();
[[gnu::weak]] long sys_pwritev();
[[gnu::weak]] long sys_read();
[[gnu::weak]] long sys_readahead();
[[gnu::weak]] long sys_readlink();
[[gnu::weak]] long sys_readlinkat();
[[gnu::weak]] long sys_readv();
[[gnu::weak]] long sys_reboot();
[[gnu::weak]] long sys_recv();
[[gnu::weak]] long sys_recvfrom();
[[gnu::weak]] long sys_recvmmsg();
[[gnu::weak]] long sys_recvmsg();
[[gnu::weak]] long sys_remap_file_pages();
[[gnu::weak]] long sys_removexattr();
[[gnu::weak]] long sys_rename();
[[gnu::weak]] long sys_renameat();
[[gnu::weak]] long sys_renameat2();
[[gnu::weak]] long sys_request_key();
// User programs do not normally ask for 4253 themselves. The kernel's signal code makes an
// interrupted call resume through this number, so the slot must stay filled for such calls to
// continue.
[[gnu::weak]] long sys_restart_syscall();
[[gnu::weak]] long sys_rmdir();
[[gnu::weak]] long sys_rt_sigaction();
[[gnu::weak]] long sys_rt_sigpending();
[[gnu::weak]] long sys_rt_sigprocmask();
[[gnu::weak]] long sys_rt_sigqueueinfo();
// Like sys_sigreturn at 4119, the handler at 4193 restores the registers saved in a signal frame,
// so there is no ordinary result for its caller. The signal trampoline carries the number, so it
// cannot move.
[[gnu::weak]] long sys_rt_sigreturn();
[[gnu::weak]] long sys_rt_sigsuspend();
[[gnu::weak]] long sys_rt_sigtimedwait();
[[gnu::weak]] long sys_rt_tgsigqueueinfo();
// The scheduler calls lie in three places: 4158 to 4165, the affinity pair at 4239 and 4240, and
// setattr and getattr at 4349 and 4350. In each pair with set and get, set has the lower number.
[[gnu::weak]] long sys_sched_get_priority_max();
[[gnu::weak]] long sys_sched_get_priority_min();
[[gnu::weak]] long sys_sched_getaffinity();
[[gnu::weak]] long sys_sched_getattr();
[[gnu::weak]] long sys_sched_getparam();
[[gnu::weak]] long sys_sched_getscheduler();
[[gnu::weak]] long sys_sched_rr_get_interval();
[[gnu::weak]] long sys_sched_setaffinity();
[[gnu::weak]] long sys_sched_setattr();
[[gnu::weak]] long sys_sched_setparam();
[[gnu::weak]] long sys_sched_setscheduler();
[[gnu::weak]] long sys_sched_yield();
[[gnu::weak]] long sys_seccomp();
[[gnu::weak]] long sys_select();
[[gnu::weak]] long sys_send();
[[gnu::weak]] long sys_sendfile();
[[gnu::weak]] long sys_sendfile64();
[[gnu::weak]] long sys_sendmmsg();
[[gnu::weak]] long sys_sendmsg();
[[gnu::weak]] long sys_sendto();
[[gnu::weak]] long sys_set_robust_list();
// Defined in syscall.cpp; thread libraries reach it at 4283 to set the thread pointer.
[[gnu::weak]] long sys_set_thread_area();
[[gnu::weak]] long sys_set_tid_address();
[[gnu::weak]] long sys_setdomainname();
[[gnu::weak]] long sys_setfsgid();
[[gnu::weak]] long sys_setfsuid();
[[gnu::weak]] long sys_setgid();
[[gnu::weak]] long sys_setgroups();
[[gnu::weak]] long sys_sethostname();
[[gnu::weak]] long sys_setitimer();
[[gnu::weak]] long sys_setns();
[[gnu::weak]] long sys_setpgid();
[[gnu::weak]] long sys_setpriority();
[[gnu::weak]] long sys_setregid();
[[gnu::weak]] long sys_setresgid();
[[gnu::weak]] long sys_setresuid();
[[gnu::weak]] long sys_setreuid();
[[gnu::weak]] long sys_setrlimit();
[[gnu::weak]] long sys_setsid();
[[gnu::weak]] long sys_setsockopt();
[[gnu::weak]] long sys_settimeofday();
[[gnu::weak]] long sys_setuid();
[[gnu::weak]] long sys_setxattr();
[[gnu::weak]] long sys_sgetmask();
[[gnu::weak]] long sys_shutdown();
[[gnu::weak]] long sys_sigaction();
[[gnu::weak]] long sys_sigaltstack();
[[gnu::weak]] long sys_signalfd();
[[gnu::weak]] long sys_signalfd4();
[[gnu::weak]] long sys_sigpending();
[[gnu::weak]] long sys_sigprocmask();
[[gnu::weak]] long sys_sigreturn();
[[gnu::weak]] long sys_sigsuspend();
[[gnu::weak]] long sys_socket();
// Multiplexes the socket operations through 4102. The direct calls also have slots: 4168 to 4184,
// in alphabetical order from accept to socketpair, with accept4, recvmmsg and sendmmsg added at
// 4334, 4335 and 4343.
[[gnu::weak]] long sys_socketcall();
[[gnu::weak]] long sys_socketpair();
[[gnu::weak]] long sys_splice();
[[gnu::weak]] long sys_ssetmask();
[[gnu::weak]] long sys_stat64();
[[gnu::weak]] long sys_statfs();
[[gnu::weak]] long sys_statfs64();
[[gnu::weak]] long sys_stime();
[[gnu::weak]] long sys_swapoff();
[[gnu::weak]] long sys_swapon();
[[gnu::weak]] long sys_symlink();
[[gnu::weak]] long sys_symlinkat();
[[gnu::weak]] long sys_sync();
[[gnu::weak]] long sys_sync_file_range();
[[gnu::weak]] long sys_syncfs();
// Owns the first number, 4000, and so slot 0. It is the indirect call: its first argument is the
// number of the call to make, and the remaining arguments belong to that call.
[[gnu::weak]] long sys_syscall();
[[gnu::weak]] long sys_sysctl();
[[gnu::weak]] long sys_sysfs();
[[gnu::weak]] long sys_sysinfo();
[[gnu::weak]] long sys_syslog();
// This is a different symbol from __sys_sysmips, the C function in syscall.cpp. Slot 4149 follows
// the name without the underscores, so defining or renaming __sys_sysmips alone does not fill it.
[[gnu::weak]] long sys_sysmips();
[[gnu::weak]] long sys_tee();
[[gnu::weak]] long sys_tgkill();
[[gnu::weak]] long sys_time();
[[gnu::weak]] long sys_timer_create();
[[gnu::weak]] long sys_timer_delete();
[[gnu::weak]] long sys_timer_getoverrun();
[[gnu::weak]] long sys_timer_gettime();
[[gnu::weak]] long sys_timer_settime();
[[gnu::weak]] long sys_timerfd_create();
[[gnu::weak]] long sys_timerfd_gettime();
[[gnu::weak]] long sys_timerfd_settime();
[[gnu::weak]] long sys_times();
[[gnu::weak]] long sys_tkill();
[[gnu::weak]] long sys_truncate();
[[gnu::weak]] long sys_truncate64();
[[gnu::weak]] long sys_umask();
[[gnu::weak]] long sys_umount();
// Three slots serve uname: olduname at 4059, uname at 4109 and newuname at 4122. The structures
// grew between them, so a handler in the wrong slot could write more than the caller's buffer
// holds.
[[gnu::weak]] long sys_uname();
[[gnu::weak]] long sys_unlink();
[[gnu::weak]] long sys_unlinkat();
[[gnu::weak]] long sys_unshare();
[[gnu::weak]] long sys_uselib();
[[gnu::weak]] long sys_ustat();
[[gnu::weak]] long sys_utime();
[[gnu::weak]] long sys_utimensat();
[[gnu::weak]] long sys_utimes();
[[gnu::weak]] long sys_vhangup();
[[gnu::weak]] long sys_vmsplice();
[[gnu::weak]] long sys_wait4();
[[gnu::weak]] long sys_waitid();
[[gnu::weak]] long sys_waitpid();
[[gnu::weak]] long sys_write();
[[gnu::weak]] long sys_writev();
// The pipe call for slot 4042, defined in syscall.cpp. It returns the read end as its result and
// places the write end in the saved register 3.
[[gnu::weak]] long sysm_pipe();
}

namespace {

// Pairs a user-visible number with its handler. Keeping the number beside the name lets the list
// leave gaps, which a bare list of handlers could not do without counting positions.
struct binding {
    // The full number with its base, such as 4003 for read, not the slot index. Sixteen bits hold
    // it easily.
    u16 nr;
    syscall_fn handler;
};

// The entries are in ascending order for the reader only; build() places each by its number.
// Numbers left out, such as 4017 or 4268 to 4277, keep sys_ni_syscall. A repeated number would
// compile without complaint, and the later entry would win. To add a call, declare its handler
// weak above and give it an entry here; a number past 4356 also needs a larger NR_syscalls.
constexpr binding bound[] = {
    {4000, sys_syscall},
    {4001, sys_exit},
    {4002, __sys_fork},
    {4003, sys_read},
    {4004, sys_write},
    {4005, sys_open},
    {4006, sys_close},
    {4007, sys_waitpid},
    {4008, sys_creat},
    {4009, sys_link},
    {4010, sys_unlink},
    {4011, sys_execve},
    {4012, sys_chdir},
    {4013, sys_time},
    {4014, sys_mknod},
    {4015, sys_chmod},
    {4016, sys_lchown},
    {4019, sys_lseek},
    {4020, sys_getpid},
    {4021, sys_mount},
    {4022, sys_oldumount},
    {4023, sys_setuid},
    {4024, sys_getuid},
    {4025, sys_stime},
    {4026, sys_ptrace},
    {4027, sys_alarm},
    {4029, sys_pause},
    {4030, sys_utime},
    {4033, sys_access},
    {4034, sys_nice},
    {4036, sys_sync},
    {4037, sys_kill},
    {4038, sys_rename},
    {4039, sys_mkdir},
    {4040, sys_rmdir},
    {4041, sys_dup},
    {4042, sysm_pipe},
    {4043, sys_times},
    {4045, sys_brk},
    {4046, sys_setgid},
    {4047, sys_getgid},
    {4049, sys_geteuid},
    {4050, sys_getegid},
    {4052, sys_umount},
    {4054, sys_ioctl},
    {4055, sys_fcntl},
    {4057, sys_setpgid},
    {4059, sys_olduname},
    {4060, sys_umask},
    {4061, sys_chroot},
    {4062, sys_ustat},
    {4063, sys_dup2},
    {4064, sys_getppid},
    {4065, sys_getpgrp},
    {4066, sys_setsid},
    {4067, sys_sigaction},
    {4068, sys_sgetmask},
    {4069, sys_ssetmask},
    {4070, sys_setreuid},
    {4071, sys_setregid},
    {4072, sys_sigsuspend},
    {4073, sys_sigpending},
    {4074, sys_sethostname},
    {4075, sys_setrlimit},
    {4076, sys_getrlimit},
    {4077, sys_getrusage},
    {4078, sys_gettimeofday},
    {4079, sys_settimeofday},
    {4080, sys_getgroups},
    {4081, sys_setgroups},
    {4083, sys_symlink},
    {4085, sys_readlink},
    {4086, sys_uselib},
    {4087, sys_swapon},
    {4088, sys_reboot},
    {4089, sys_old_readdir},
    {4090, sys_mips_mmap},
    {4091, sys_munmap},
    {4092, sys_truncate},
    {4093, sys_ftruncate},
    {4094, sys_fchmod},
    {4095, sys_fchown},
    {4096, sys_getpriority},
    {4097, sys_setpriority},
    {4099, sys_statfs},
    {4100, sys_fstatfs},
    {4102, sys_socketcall},
    {4103, sys_syslog},
    {4104, sys_setitimer},
    {4105, sys_getitimer},
    {4106, sys_newstat},
    {4107, sys_newlstat},
    {4108, sys_newfstat},
    {4109, sys_uname},
    {4111, sys_vhangup},
    {4114, sys_wait4},
    {4115, sys_swapoff},
    {4116, sys_sysinfo},
    {4117, sys_ipc},
    {4118, sys_fsync},
    {4119, sys_sigreturn},
    {4120, __sys_clone},
    {4121, sys_setdomainname},
    {4122, sys_newuname},
    {4124, sys_adjtimex},
    {4125, sys_mprotect},
    {4126, sys_sigprocmask},
    {4128, sys_init_module},
    {4129, sys_delete_module},
    {4132, sys_getpgid},
    {4133, sys_fchdir},
    {4134, sys_bdflush},
    {4135, sys_sysfs},
    {4136, sys_personality},
    {4138, sys_setfsuid},
    {4139, sys_setfsgid},
    {4140, sys_llseek},
    {4141, sys_getdents},
    {4142, sys_select},
    {4143, sys_flock},
    {4144, sys_msync},
    {4145, sys_readv},
    {4146, sys_writev},
    {4147, sys_cacheflush},
    {4148, sys_cachectl},
    {4149, sys_sysmips},
    {4151, sys_getsid},
    {4152, sys_fdatasync},
    {4153, sys_sysctl},
    {4154, sys_mlock},
    {4155, sys_munlock},
    {4156, sys_mlockall},
    {4157, sys_munlockall},
    {4158, sys_sched_setparam},
    {4159, sys_sched_getparam},
    {4160, sys_sched_setscheduler},
    {4161, sys_sched_getscheduler},
    {4162, sys_sched_yield},
    {4163, sys_sched_get_priority_max},
    {4164, sys_sched_get_priority_min},
    {4165, sys_sched_rr_get_interval},
    {4166, sys_nanosleep},
    {4167, sys_mremap},
    {4168, sys_accept},
    {4169, sys_bind},
    {4170, sys_connect},
    {4171, sys_getpeername},
    {4172, sys_getsockname},
    {4173, sys_getsockopt},
    {4174, sys_listen},
    {4175, sys_recv},
    {4176, sys_recvfrom},
    {4177, sys_recvmsg},
    {4178, sys_send},
    {4179, sys_sendmsg},
    {4180, sys_sendto},
    {4181, sys_setsockopt},
    {4182, sys_shutdown},
    {4183, sys_socket},
    {4184, sys_socketpair},
    {4185, sys_setresuid},
    {4186, sys_getresuid},
    {4188, sys_poll},
    {4190, sys_setresgid},
    {4191, sys_getresgid},
    {4192, sys_prctl},
    {4193, sys_rt_sigreturn},
    {4194, sys_rt_sigaction},
    {4195, sys_rt_sigprocmask},
    {4196, sys_rt_sigpending},
    {4197, sys_rt_sigtimedwait},
    {4198, sys_rt_sigqueueinfo},
    {4199, sys_rt_sigsuspend},
    {4200, sys_pread64},
    {4201, sys_pwrite64},
    {4202, sys_chown},
    {4203, sys_getcwd},
    {4204, sys_capget},
    {4205, sys_capset},
    {4206, sys_sigaltstack},
    {4207, sys_sendfile},
    {4210, sys_mips_mmap2},
    {4211, sys_truncate64},
    {4212, sys_ftruncate64},
    {4213, sys_stat64},
    {4214, sys_lstat64},
    {4215, sys_fstat64},
    {4216, sys_pivot_root},
    {4217, sys_mincore},
    {4218, sys_madvise},
    {4219, sys_getdents64},
    {4220, sys_fcntl64},
    {4222, sys_gettid},
    {4223, sys_readahead},
    {4224, sys_setxattr},
    {4225, sys_lsetxattr},
    {4226, sys_fsetxattr},
    {4227, sys_getxattr},
    {4228, sys_lgetxattr},
    {4229, sys_fgetxattr},
    {4230, sys_listxattr},
    {4231, sys_llistxattr},
    {4232, sys_flistxattr},
    {4233, sys_removexattr},
    {4234, sys_lremovexattr},
    {4235, sys_fremovexattr},
    {4236, sys_tkill},
    {4237, sys_sendfile64},
    {4238, sys_futex},
    {4239, sys_sched_setaffinity},
    {4240, sys_sched_getaffinity},
    {4241, sys_io_setup},
    {4242, sys_io_destroy},
    {4243, sys_io_getevents},
    {4244, sys_io_submit},
    {4245, sys_io_cancel},
    {4246, sys_exit_group},
    {4248, sys_epoll_create},
    {4249, sys_epoll_ctl},
    {4250, sys_epoll_wait},
    {4251, sys_remap_file_pages},
    {4252, sys_set_tid_address},
    {4253, sys_restart_syscall},
    {4254, sys_fadvise64_64},
    {4255, sys_statfs64},
    {4256, sys_fstatfs64},
    {4257, sys_timer_create},
    {4258, sys_timer_settime},
    {4259, sys_timer_gettime},
    {4260, sys_timer_getoverrun},
    {4261, sys_timer_delete},
    {4262, sys_clock_settime},
    {4263, sys_clock_gettime},
    {4264, sys_clock_getres},
    {4265, sys_clock_nanosleep},
    {4266, sys_tgkill},
    {4267, sys_utimes},
    {4278, sys_waitid},
    {4280, sys_add_key},
    {4281, sys_request_key},
    {4282, sys_keyctl},
    {4283, sys_set_thread_area},
    {4284, sys_inotify_init},
    {4285, sys_inotify_add_watch},
    {4286, sys_inotify_rm_watch},
    {4288, sys_openat},
    {4289, sys_mkdirat},
    {4290, sys_mknodat},
    {4291, sys_fchownat},
    {4292, sys_futimesat},
    {4293, sys_fstatat64},
    {4294, sys_unlinkat},
    {4295, sys_renameat},
    {4296, sys_linkat},
    {4297, sys_symlinkat},
    {4298, sys_readlinkat},
    {4299, sys_fchmodat},
    {4300, sys_faccessat},
    {4301, sys_pselect6},
    {4302, sys_ppoll},
    {4303, sys_unshare},
    {4304, sys_splice},
    {4305, sys_sync_file_range},
    {4306, sys_tee},
    {4307, sys_vmsplice},
    {4309, sys_set_robust_list},
    {4310, sys_get_robust_list},
    {4312, sys_getcpu},
    {4313, sys_epoll_pwait},
    {4314, sys_ioprio_set},
    {4315, sys_ioprio_get},
    {4316, sys_utimensat},
    {4317, sys_signalfd},
    {4319, sys_eventfd},
    {4320, sys_fallocate},
    {4321, sys_timerfd_create},
    {4322, sys_timerfd_gettime},
    {4323, sys_timerfd_settime},
    {4324, sys_signalfd4},
    {4325, sys_eventfd2},
    {4326, sys_epoll_create1},
    {4327, sys_dup3},
    {4328, sys_pipe2},
    {4329, sys_inotify_init1},
    {4330, sys_preadv},
    {4331, sys_pwritev},
    {4332, sys_rt_tgsigqueueinfo},
    {4334, sys_accept4},
    {4335, sys_recvmmsg},
    {4336, sys_fanotify_init},
    {4337, sys_fanotify_mark},
    {4338, sys_prlimit64},
    {4339, sys_name_to_handle_at},
    {4340, sys_open_by_handle_at},
    {4341, sys_clock_adjtime},
    {4342, sys_syncfs},
    {4343, sys_sendmmsg},
    {4344, sys_setns},
    {4345, sys_process_vm_readv},
    {4346, sys_process_vm_writev},
    {4348, sys_finit_module},
    {4349, sys_sched_setattr},
    {4350, sys_sched_getattr},
    {4351, sys_renameat2},
    {4352, sys_seccomp},
    {4353, sys_getrandom},
    {4354, sys_memfd_create},
    {4356, sys_execveat},
};

// A function cannot return an array by value, so the array is wrapped in a struct. With this
// single member the struct begins with slot 0, and the entry code can index the symbol like a
// plain array.
struct table {
    syscall_fn slot[NR_syscalls];
};

// Fills a table while compiling. It cannot replace an undefined handler by sys_ni_syscall, because
// whether a weak address is zero is known only at link time; this is why the entry code tests the
// slot itself.
constexpr table build() {
    table t{};
    // Must run before the bindings are placed, or it would overwrite them. Afterwards zero can
    // appear only where a bound handler is undefined.
    for (auto& s : t.slot) s = sys_ni_syscall;
    // With the base of 4000, number 4003 goes to slot 3 and 4356 to slot 356, the last. A number
    // outside the table makes an index outside the array, which constant evaluation rejects, so
    // the mistake stops the build.
    for (const binding& b : bound) t.slot[b.nr - NR_SYSCALL_BASE] = b.handler;
    return t;
}

}  // namespace

// constinit demands that build() run in the compiler, so the table is complete before any startup
// code and needs no constructor. A const object at namespace scope would normally be local to its
// file; the extern "C" placed directly on this declaration gives it external linkage and an
// unmangled name for the entry code. Moving it inside a braced extern "C" block would lose that
// linkage.
extern "C" constinit const table sys_call_table = build();
