// Panic, oops bracketing, warnings and the taint mask.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/notifier.h>

// Taint bits.
constexpr unsigned TAINT_PROPRIETARY_MODULE = 0;
// These are bit positions, not masks: TAINT_FORCED_RMMOD = 3 stands for 1 << 3 = 8, not for bits 0
// and 1 together.
constexpr unsigned TAINT_FORCED_MODULE = 1;
constexpr unsigned TAINT_CPU_OUT_OF_SPEC = 2;
constexpr unsigned TAINT_FORCED_RMMOD = 3;
constexpr unsigned TAINT_MACHINE_CHECK = 4;
constexpr unsigned TAINT_BAD_PAGE = 5;
constexpr unsigned TAINT_USER = 6;
constexpr unsigned TAINT_DIE = 7;
constexpr unsigned TAINT_OVERRIDDEN_ACPI_TABLE = 8;
constexpr unsigned TAINT_WARN = 9;
constexpr unsigned TAINT_CRAP = 10;
constexpr unsigned TAINT_FIRMWARE_WORKAROUND = 11;
constexpr unsigned TAINT_OOT_MODULE = 12;
constexpr unsigned TAINT_UNSIGNED_MODULE = 13;
constexpr unsigned TAINT_SOFTLOCKUP = 14;
constexpr unsigned TAINT_LIVEPATCH = 15;

// Passed to add_taint beside the taint bit, so each caller states whether lock checking can still
// be relied on.
enum lockdep_ok { LOCKDEP_STILL_OK = 0, LOCKDEP_NOW_UNRELIABLE = 1 };

struct atomic_notifier_chain;

extern "C" {
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern atomic_notifier_chain panic_notifier_list;
extern long (*panic_blink)(int state);

void add_taint(unsigned flag, lockdep_ok lockdep);
int test_taint(unsigned flag);
// Gives the whole mask, whereas test_taint takes one bit number: with only TAINT_DIE set the mask
// is 1 << 7 = 128.
unsigned long get_taint();
const char* print_tainted();

void oops_enter();
void oops_exit();
int oops_may_print();
void print_oops_end_marker();
// Never returns, so the compiler may drop code placed after a call.
__noreturn void panic_smp_self_stop();
void warn_slowpath_fmt_taint(const char* file, int line, unsigned taint, const char* fmt, ...);

// The header of register and stack dumps: CPU, task, taint, release.
void dump_stack_print_info(const char* log_lvl);
void show_regs_print_info(const char* log_lvl);
void dump_stack();
}
