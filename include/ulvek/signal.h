// Signals sent by the kernel to a task, with the record the trap handlers
// fill.
#pragma once

#include <ulvek/types.h>

constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGBUS = 10;
constexpr int SIGSEGV = 11;

// Codes carry the fault class in their upper 16 bits.
constexpr int __SI_FAULT = 3 << 16;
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

// The record of a fault signal: number, code, errno (always 0), address.
struct siginfo {
    int si_signo;
    int si_code;
    int si_errno;
    u32 si_addr;
};

struct task_struct;

extern "C" {
void force_sig(int sig, task_struct* t);
void force_sig_info(int sig, const siginfo* info, task_struct* t);
}
