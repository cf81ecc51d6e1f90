// Causing faults on purpose in kernel mode and coming back: a die() in the
// code under test returns to the test instead of ending the task, and the
// console text of the report is kept for the checks.
#pragma once

#include <ulvek/types.h>

struct trap_jmp_buf {
    u32 regs[12];
};

extern "C" {
// 0 when saving; the value given to trap_jmp_resume when coming back.
[[gnu::returns_twice]] int trap_jmp_save(trap_jmp_buf* b);
[[noreturn]] void trap_jmp_resume(trap_jmp_buf* b, int v);

// Fixtures: the faulting instruction of each is at name_at.
// All take (a0, a1) and return v0; most ignore their arguments.
u32 fx_break7(u32, u32), fx_break_bug(u32, u32), fx_break_hi(u32, u32), fx_teq(u32, u32), fx_teqi(u32, u32);
u32 fx_reserved(u32, u32), fx_overflow(u32 a, u32), fx_load(u32 addr, u32), fx_store(u32 addr, u32 value);
u32 fx_load_fixup(u32 addr, u32), fx_dbe_fixup(u32 addr, u32);
extern const u32 fx_break7_at[], fx_break_bug_at[], fx_break_hi_at[], fx_teq_at[], fx_teqi_at[];
extern const u32 fx_overflow_at[], fx_reserved_at[], fx_load_at[], fx_store_at[], fx_load_fixup_at[];
extern const u32 fx_dbe_fixup_at[];
}

namespace trap_harness {

constexpr unsigned kLogSize = 16384;

// What a guarded call ended with.
struct outcome {
    bool died;      // die() ran
    int exit_sig;   // the signal die() would have ended the task with
    u32 value;      // the call's result when it returned
    bool irqs_off_at_exit;  // interrupts were still disabled where the task would exit
};

// Keeps the console text in log (NUL-terminated) for a scope; lines of
// both CPUs land there.
class console_capture {
public:
    console_capture(char* log, unsigned log_size);
    ~console_capture();
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;

private:
    void (*old_console_)(const char*, unsigned);
    int old_loglevel_;
};

// Runs fn(a, b) with the console captured into log (NUL-terminated).
outcome run_kernel(u32 (*fn)(u32, u32), u32 a, u32 b, char* log, unsigned log_size);

// The line of log that starts with prefix, copied into out; false if none.
bool find_line(const char* log, const char* prefix, char* out, unsigned out_size);

}  // namespace trap_harness
