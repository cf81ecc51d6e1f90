// Running a function on the second CPU for the contention tests.
//
// While CPU 1 is online the job runs in a kernel thread bound to it, and
// the caller stays on CPU 0 until the job is over (it busy-waits for the
// job, which must not have to wait for it on CPU 1). When
// the kernel keeps thread processor 1 in reset ("maxcpus=1"), the job gets
// the raw processor instead:
//
// TP1 is pointed at physical 0 (its relocation register), where a stub
// jumps to a kernel entry that switches to the job's stack and calls the
// function; its boot-time trap vectors get stubs that record the trap.
// Either way it ends parked in a WAIT with every interrupt line masked.
// Stopping puts TP1 back into reset and restores the words, the relocation
// register and the thread-control bit that starting changed.
//
// The job runs as CPU 1: its own thread_info (CPU number 1, no task) makes
// per-CPU data, spinlocks and RCU read-side sections work there, and CPU 1
// counts as online while the job owns TP1, so that grace periods wait for
// its readers. It must not use "current" (there is no task) nor sleep.
#pragma once

#include <asm/thread_info.h>
#include <ulvek/types.h>

#include "cpu-pin.h"

enum : u32 { TP1_IDLE = 0, TP1_RUNNING = 1, TP1_DONE = 2, TP1_TRAPPED = 3 };

// Shared with the assembly entry (offsets below).
struct second_thread_job {
    void (*fn)(void* arg);
    void* arg;
    u32 stack_top;
    volatile u32 state;
    u32 cause, epc, badvaddr;  // where TP1 trapped
    thread_info* ti;           // TP1's global pointer while it runs the job
};
static_assert(__builtin_offsetof(second_thread_job, fn) == 0);
static_assert(__builtin_offsetof(second_thread_job, arg) == 4);
static_assert(__builtin_offsetof(second_thread_job, stack_top) == 8);
static_assert(__builtin_offsetof(second_thread_job, state) == 12);
static_assert(__builtin_offsetof(second_thread_job, cause) == 16);
static_assert(__builtin_offsetof(second_thread_job, epc) == 20);
static_assert(__builtin_offsetof(second_thread_job, badvaddr) == 24);
static_assert(__builtin_offsetof(second_thread_job, ti) == 28);

// A point outside read-side sections where a test's long busy loop, on
// either CPU, lets grace periods end and waiting tasks run: the kernel does
// not pre-empt kernel code, so a loop that never reaches one would hold up
// every grace period (and the task that drives them). Does nothing in a
// bare job on TP1, which has no task and takes part through its read-side
// counters.
void second_thread_pause();

class second_thread {
public:
    // Releases TP1 into fn(arg) on the given stack. False when TP1 is
    // already out of reset (someone else owns it): nothing is changed then.
    bool start(void (*fn)(void*), void* arg, void* stack, u32 stack_size);
    // Waits at most max_counts CP0 Count ticks for the job to end; the
    // final state (TP1_DONE unless it trapped or never finished).
    u32 wait(u32 max_counts);
    // Waits at most max_counts CP0 Count ticks for TP1 to enter the job;
    // true once it runs (or has already finished).
    bool wait_running(u32 max_counts);
    const second_thread_job& job() const { return job_; }
    // True when the job runs in a thread on an online CPU 1 (CPU 1 then
    // takes interrupts and cross-CPU calls); false for a bare job.
    bool in_thread() const { return thread_ != nullptr; }
    ~second_thread();

private:
    second_thread_job job_ = {};
    thread_info ti_ = {};
    bool started_ = false;
    struct task_struct* thread_ = nullptr;  // the job's thread on an online CPU 1
    cpu_pin caller_pin_;                    // the caller on CPU 0 meanwhile
    static int thread_fn(void* self);
    bool was_online_ = false;
    static constexpr u32 STUB_WORDS = 4;
    u32 saved_reset_[STUB_WORDS] = {}, saved_refill_[STUB_WORDS] = {}, saved_general_[STUB_WORDS] = {};
    u32 saved_reloc_ = 0;
};
