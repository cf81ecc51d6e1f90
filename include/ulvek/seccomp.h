// System-call confinement: a task's mode (strict or a chain of filter
// programs) and the hooks of the system-call entry, prctl and fork.
#pragma once

#include <ulvek/types.h>

struct task_struct;
struct seccomp_filter;

constexpr int SECCOMP_MODE_DISABLED = 0;
constexpr int SECCOMP_MODE_STRICT = 1;
constexpr int SECCOMP_MODE_FILTER = 2;

// Per task, changed under its signal-handler lock.
struct seccomp {
    int mode;
    seccomp_filter* filter;  // the newest link of the task's chain
};

// What a filter sees of a call (64 bytes, little-endian).
struct seccomp_input {
    int nr;
    u32 arch;
    u64 instruction_pointer;
    u64 args[6];
};
static_assert(sizeof(seccomp_input) == 64);

// MIPS, 32-bit, little-endian.
constexpr u32 AUDIT_ARCH_MIPSEL = 0x40000008;

// Filter results: the action in the top half, its data in the bottom.
constexpr u32 SECCOMP_RET_KILL = 0x00000000;
constexpr u32 SECCOMP_RET_TRAP = 0x00030000;
constexpr u32 SECCOMP_RET_ERRNO = 0x00050000;
constexpr u32 SECCOMP_RET_TRACE = 0x7ff00000;
constexpr u32 SECCOMP_RET_ALLOW = 0x7fff0000;
constexpr u32 SECCOMP_RET_ACTION = 0x7fff0000;
constexpr u32 SECCOMP_RET_DATA = 0x0000ffff;

extern "C" {
long sys_seccomp(unsigned op, unsigned flags, const char* uargs);
long prctl_get_seccomp();
long prctl_set_seccomp(unsigned long mode, char* filter);
// 0: perform the call; -1: skip it (the result registers are set).
int __secure_computing();
// 0 allow, 1 skip, or the whole trace result for phase two.
u32 seccomp_phase1(const seccomp_input* sd);
int seccomp_phase2(u32 phase1_result);
void get_seccomp_filter(task_struct* tsk);
void put_seccomp_filter(task_struct* tsk);
}
