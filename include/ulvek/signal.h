// Signals: numbers, sets, the siginfo record, dispositions, the pending
// queues and the per-group signal state.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

constexpr int SIGHUP = 1;
constexpr int SIGINT = 2;
constexpr int SIGQUIT = 3;
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGEMT = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGBUS = 10;
constexpr int SIGSEGV = 11;
constexpr int SIGSYS = 12;
constexpr int SIGPIPE = 13;
constexpr int SIGALRM = 14;
constexpr int SIGTERM = 15;
constexpr int SIGUSR1 = 16;
constexpr int SIGUSR2 = 17;
constexpr int SIGCHLD = 18;
constexpr int SIGPWR = 19;
constexpr int SIGWINCH = 20;
constexpr int SIGURG = 21;
constexpr int SIGIO = 22;
constexpr int SIGSTOP = 23;
constexpr int SIGTSTP = 24;
constexpr int SIGCONT = 25;
constexpr int SIGTTIN = 26;
constexpr int SIGTTOU = 27;
constexpr int SIGVTALRM = 28;
constexpr int SIGPROF = 29;
constexpr int SIGXCPU = 30;
constexpr int SIGXFSZ = 31;
constexpr int SIGRTMIN = 32;
constexpr int _NSIG = 128;
constexpr int _NSIG_BPW = 32;
constexpr int _NSIG_WORDS = _NSIG / _NSIG_BPW;

// Classes over word 0 of a set (bit n-1 = signal n).
constexpr u32 SIG_SYNCHRONOUS_MASK = 0xE98;
constexpr u32 SIG_KERNEL_ONLY_MASK = 0x400100;
constexpr u32 SIG_KERNEL_STOP_MASK = 0x6C00000;
constexpr u32 SIG_KERNEL_IGNORE_MASK = 0x11A0000;
constexpr u32 SIG_KERNEL_COREDUMP_MASK = 0x60000EFC;

struct sigset_t {
    u32 sig[_NSIG_WORDS];
};
static_assert(sizeof(sigset_t) == 16);

// Signal 128 exists in the sets but may not be sent or handled: as a fatal
// signal it would set the core-dump bit (0x80) of the exit code, so a wait
// status could not tell it apart from a dump.
static inline bool valid_signal(unsigned long sig) { return sig < _NSIG; }
static inline u32 sigmask(int sig) { return 1u << (sig - 1); }
static inline bool sig_in_class(int sig, u32 mask) { return sig < SIGRTMIN && (mask & sigmask(sig)); }
static inline bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIG_KERNEL_COREDUMP_MASK); }

static inline void sigaddset(sigset_t* s, int sig) { s->sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32); }
static inline void sigdelset(sigset_t* s, int sig) { s->sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32)); }
static inline bool sigismember(const sigset_t* s, int sig) { return (s->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }
static inline void sigemptyset(sigset_t* s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = 0; }
static inline void sigfillset(sigset_t* s) { s->sig[0] = s->sig[1] = s->sig[2] = s->sig[3] = ~0u; }
static inline bool sigisemptyset(const sigset_t* s) { return !(s->sig[0] | s->sig[1] | s->sig[2] | s->sig[3]); }
static inline void sigaddsetmask(sigset_t* s, u32 mask) { s->sig[0] |= mask; }
static inline void sigdelsetmask(sigset_t* s, u32 mask) { s->sig[0] &= ~mask; }
static inline void sigorsets(sigset_t* r, const sigset_t* a, const sigset_t* b) {
    for (int i = 0; i < _NSIG_WORDS; i++) r->sig[i] = a->sig[i] | b->sig[i];
}
static inline void sigandnsets(sigset_t* r, const sigset_t* a, const sigset_t* b) {
    for (int i = 0; i < _NSIG_WORDS; i++) r->sig[i] = a->sig[i] & ~b->sig[i];
}
static inline bool sigequalsets(const sigset_t* a, const sigset_t* b) {
    for (int i = 0; i < _NSIG_WORDS; i++)
        if (a->sig[i] != b->sig[i]) return false;
    return true;
}

// Codes. Inside the kernel the upper 16 bits of a non-negative code name the
// union member the record carries; user space sees the low 16 bits.
constexpr int __SI_KILL = 0 << 16;
constexpr int __SI_TIMER = 1 << 16;
constexpr int __SI_POLL = 2 << 16;
constexpr int __SI_FAULT = 3 << 16;
constexpr int __SI_CHLD = 4 << 16;
constexpr int __SI_RT = 5 << 16;
constexpr int __SI_MESGQ = 6 << 16;
constexpr int __SI_SYS = 7 << 16;
constexpr int SI_USER = 0;
constexpr int SI_KERNEL = 0x80;
constexpr int SI_QUEUE = -1;
constexpr int SI_ASYNCIO = -2;
constexpr int SI_TIMER = __SI_TIMER | 0xFFFD;
constexpr int SI_SIGIO = -5;
constexpr int SI_TKILL = -6;
constexpr int ILL_ILLOPC = __SI_FAULT | 1;
constexpr int FPE_INTDIV = __SI_FAULT | 1;
constexpr int FPE_INTOVF = __SI_FAULT | 2;
constexpr int FPE_FLTDIV = __SI_FAULT | 3;
constexpr int FPE_FLTOVF = __SI_FAULT | 4;
constexpr int FPE_FLTUND = __SI_FAULT | 5;
constexpr int FPE_FLTRES = __SI_FAULT | 6;
constexpr int FPE_FLTINV = __SI_FAULT | 7;
constexpr int SEGV_MAPERR = __SI_FAULT | 1;
constexpr int SEGV_ACCERR = __SI_FAULT | 2;
constexpr int BUS_ADRERR = __SI_FAULT | 2;
constexpr int BUS_MCEERR_AR = __SI_FAULT | 4;  // memory error, action required
constexpr int BUS_MCEERR_AO = __SI_FAULT | 5;  // memory error, action optional
constexpr int TRAP_BRKPT = __SI_FAULT | 1;
constexpr int SYS_SECCOMP = __SI_SYS | 1;
constexpr int CLD_EXITED = __SI_CHLD | 1;
constexpr int CLD_KILLED = __SI_CHLD | 2;
constexpr int CLD_DUMPED = __SI_CHLD | 3;
constexpr int CLD_TRAPPED = __SI_CHLD | 4;
constexpr int CLD_STOPPED = __SI_CHLD | 5;
constexpr int CLD_CONTINUED = __SI_CHLD | 6;

// The o32 record: number, code, error number (the code precedes the error
// number), then a union; 128 bytes. The fault member comes first so that
// {signo, code, 0, addr} fills a fault record.
struct siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    union {
        struct {
            u32 si_addr;
            short si_addr_lsb;  // machine-check bus codes only
            short si_addr_pad;
            u32 si_lower;  // bounds of a bound-check fault
            u32 si_upper;
        };
        struct {
            int si_pid;
            u32 si_uid;
            int si_status;  // child status; for rt/timer records this word is si_value
            int si_utime;
            int si_stime;
        };
        struct {
            int si_tid;
            int si_overrun;
            int si_value;
        };
        struct {
            long si_band;
            int si_fd;
        };
        struct {  // SIGSYS from a system-call filter
            u32 si_call_addr;
            int si_syscall;
            u32 si_arch;
        };
        int _pad[29];
    };
};
static_assert(sizeof(siginfo) == 128);
static_assert(__builtin_offsetof(siginfo, si_pid) == 12);
static_assert(__builtin_offsetof(siginfo, si_status) == 20);
static_assert(__builtin_offsetof(siginfo, si_value) == 20);
static_assert(__builtin_offsetof(siginfo, si_arch) == 20);
static_assert(__builtin_offsetof(siginfo, si_addr_lsb) == 16);
static_assert(__builtin_offsetof(siginfo, si_upper) == 24);
using siginfo_t = siginfo;
// The generation stamp of a timer signal, kept in a word user space never
// sees (after si_value).
static inline int& siginfo_timer_stamp(siginfo* info) { return info->_pad[3]; }
static inline int siginfo_timer_stamp(const siginfo* info) { return info->_pad[3]; }

// Special information arguments of the sending functions.
#define SIGINFO_NONE (reinterpret_cast<siginfo*>(0))
#define SIGINFO_KERNEL (reinterpret_cast<siginfo*>(1))
#define SIGINFO_FORCED (reinterpret_cast<siginfo*>(2))
static inline bool is_si_special(const siginfo* info) { return reinterpret_cast<unsigned long>(info) <= 2; }

// Dispositions (the o32 sigaction layout: flags, handler, mask).
constexpr u32 SA_NOCLDSTOP = 0x00000001;
constexpr u32 SA_SIGINFO = 0x00000008;
constexpr u32 SA_NOCLDWAIT = 0x00010000;
constexpr u32 SA_RESTORER = 0x04000000;
constexpr u32 SA_ONSTACK = 0x08000000;
constexpr u32 SA_RESTART = 0x10000000;
constexpr u32 SA_NODEFER = 0x40000000;
constexpr u32 SA_RESETHAND = 0x80000000;
constexpr unsigned long SIG_DFL = 0;
constexpr unsigned long SIG_IGN = 1;

struct k_sigaction {
    u32 sa_flags;
    unsigned long sa_handler;
    sigset_t sa_mask;
};
static_assert(sizeof(k_sigaction) == 24);

struct user_struct;

struct sigqueue {
    list_link list;
    u32 flags;  // SIGQUEUE_PREALLOC: a POSIX timer's entry, never freed on dequeue
    siginfo info;
    user_struct* user;
};
constexpr u32 SIGQUEUE_PREALLOC = 1;

struct sigpending {
    list_link list;
    sigset_t signal;
};

// A signal taken for delivery to a handler.
struct ksignal {
    k_sigaction ka;
    siginfo info;
    int sig;
};

// The o32 alternate-stack record: base, size, flags.
struct stack_t {
    unsigned long ss_sp;
    u32 ss_size;
    int ss_flags;
};
static_assert(sizeof(stack_t) == 12);
constexpr int SS_ONSTACK = 1;
constexpr int SS_DISABLE = 2;
constexpr u32 MINSIGSTKSZ = 2048;

struct task_struct;
struct pid;
struct signal_group;
struct sighand_struct;
struct restart_block;

// Non-zero: fatal signals and signals dropped at RLIMIT_SIGPENDING are logged.
extern int print_fatal_signals;

extern "C" {

void force_sig(int sig, task_struct* t);
int force_sig_info(int sig, const siginfo* info, task_struct* t);
int send_sig_info(int sig, siginfo* info, task_struct* p);
int send_sig(int sig, task_struct* p, int priv);
int group_send_sig_info(int sig, siginfo* info, task_struct* p);
int __group_send_sig_info(int sig, siginfo* info, task_struct* p);
// A POSIX timer's preallocated signal entry.
sigqueue* sigqueue_alloc();
void sigqueue_free(sigqueue* q);
// 0 queued (or counted as an overrun), 1 ignored, -1 the target is gone.
int send_sigqueue(sigqueue* q, task_struct* t, bool group);
// Re-arms the periodic timer whose signal is being taken.
void do_schedule_next_timer(siginfo* info);
int kill_pid_info(int sig, siginfo* info, pid* pid);
struct cred;
// Sends as the given credentials would (their uid against the target's), not as current.
int kill_pid_info_as_cred(int sig, siginfo* info, pid* pid, const cred* c, u32 secid);
int kill_pid(pid* pid, int sig, int priv);
int kill_pgrp(pid* pid, int sig, int priv);
int __kill_pgrp_info(int sig, siginfo* info, pid* pgrp);
bool do_notify_parent(task_struct* tsk, int sig);
void recalc_sigpending();
void recalc_sigpending_and_wake(task_struct* t);
void signal_wake_up_state(task_struct* t, unsigned int state);
void flush_signals(task_struct* t);
void flush_sigqueue(sigpending* queue);
// Drops the caller's queued POSIX-timer signals (exec deletes the timers).
void flush_itimer_signals();
void flush_signal_handlers(task_struct* t, int force_default);
void ignore_signals(task_struct* t);
// A kernel thread's handler for one signal; SIG_IGN also drops it if pending.
void kernel_sigaction(int sig, unsigned long handler);
void allow_signal(int sig);
int zap_other_threads(task_struct* p);
int dequeue_signal(task_struct* tsk, sigset_t* mask, siginfo* info);
void exit_signals(task_struct* tsk);
void __cleanup_sighand(sighand_struct* sighand);
// Gives tsk a private copy of a handler table it shares (exec).
__must_check int unshare_sighand(task_struct* tsk);
int unhandled_signal(task_struct* tsk, int sig);
void signal_wake_up(task_struct* t, bool fatal);
int get_signal(siginfo* info, k_sigaction* ka);
void set_current_blocked(sigset_t* newset);
int sigprocmask(int how, sigset_t* set, sigset_t* oldset);
// Delivery helpers for the architecture's frame code.
unsigned long sigsp(unsigned long sp, const ksignal* ksig);
sigset_t* sigmask_to_save();
void signal_setup_done(int failed, ksignal* ksig, int stepping);
void restore_saved_sigmask();
int __save_altstack(stack_t* uss, unsigned long sp);
int restore_altstack(const stack_t* uss);
int copy_siginfo_to_user(siginfo* to, const siginfo* from);
long do_no_restart_syscall(restart_block* parm);
}

