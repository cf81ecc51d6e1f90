// The die chain: trap handlers report faults on it before acting, so that
// debuggers and probes may claim them.
#pragma once

#include <ulvek/notifier.h>

struct entry_regs;

// Die-chain events raised by the trap handlers.
enum die_val : unsigned long {
    DIE_OOPS = 1,
    DIE_FP = 2,
    DIE_TRAP = 3,
    DIE_RI = 4,
    DIE_PAGE_FAULT = 5,
    DIE_BREAK = 6,
    DIE_SSTEPBP = 7,
};

// The data of a die-chain event.
struct die_event_data {
    entry_regs* regs;
    const char* message;
    long fault_code;
    int trap_no;
    int signal;
};

extern "C" {
int register_die_notifier(notifier* nb);
__must_check int unregister_die_notifier(notifier* nb);
// The chain's result; NOTIFY_STOP means a member handled the event.
int notify_die(die_val val, const char* str, entry_regs* regs, long err, int trap, int sig);
}
