// Releasing thread processor 1 into a test job, and putting it back.
#include "second-thread.h"

#include <asm/barrier.h>
#include <asm/bmips.h>
#include <asm/mipsregs.h>
#include <ulvek/cpumask.h>
#include <ulvek/err.h>
#include <ulvek/kthread.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>

#include "vector-slot.h"

extern "C" {
extern const u32 tp1_reset_stub[], tp1_reset_stub_end[];
extern const u32 tp1_trap_stub[], tp1_trap_stub_end[];
constinit second_thread_job* tp1_job = nullptr;  // read by tp1_entry
}

namespace {

// TP1's reset vector and its boot-time (BEV) refill and general vectors
// once its relocation register names physical 0, written through the
// cached window: 0x80000000 is physical 0 with or without XKS01.
constexpr u32 RESET_SLOT = 0x80000000;
constexpr u32 REFILL_SLOT = 0x80000200;
constexpr u32 GENERAL_SLOT = 0x80000380;

// Relocation register value that starts TP1 at 0xA0000000 (physical 0,
// uncached: TP1 comes out of reset without XKS01).
constexpr u32 RELOC_UNCACHED_ZERO = 0xA0080800;
constexpr u32 RELOC_TP1 = 0x38000;
constexpr u32 CMT_CTRL_RELEASE_TP1 = 1;
constexpr unsigned TP1_CPU = 1;

volatile u32* core_reg(u32 offset) {
    u32 base = (read_c0_brcm_cbr() & 0xfffc0000) | 0x80000000;
    return reinterpret_cast<volatile u32*>(base + offset);
}

u32 reset_words() { return vector_slot::words(tp1_reset_stub, tp1_reset_stub_end); }
u32 trap_words() { return vector_slot::words(tp1_trap_stub, tp1_trap_stub_end); }

}  // namespace

void second_thread_pause() {
    if (!current_thread_info()->task) return;
    if (!cond_resched()) rcu_all_qs();
}

// The job's thread on an online CPU 1: it waits to be stopped after the
// job, so the destructor can always stop it.
int second_thread::thread_fn(void* self) {
    auto* st = static_cast<second_thread*>(self);
    st->job_.state = TP1_RUNNING;
    mb();
    st->job_.fn(st->job_.arg);
    mb();
    st->job_.state = TP1_DONE;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

bool second_thread::start(void (*fn)(void*), void* arg, void* stack, u32 stack_size) {
    if (started_) return false;
    if (cpu_online(TP1_CPU)) {
        job_ = {};
        job_.fn = fn;
        job_.arg = arg;
        job_.state = TP1_IDLE;
        if (!caller_pin_.pin(0)) return false;
        task_struct* k = kthread_create(thread_fn, this, "tp1job");
        if (IS_ERR(k)) {
            caller_pin_.unpin();
            return false;
        }
        kthread_bind(k, TP1_CPU);
        get_task_struct(k);  // dropped by the destructor, which frees the thread
        thread_ = k;
        started_ = true;
        wake_up_process(k);
        return true;
    }
    // Taken offline, TP1 is parked where it stopped: back into reset first.
    bmips_cpu_reset(TP1_CPU);
    if (read_c0_brcm_cmt_ctrl() & CMT_CTRL_RELEASE_TP1) return false;
    if (reset_words() > STUB_WORDS || trap_words() > STUB_WORDS) return false;
    job_ = {};
    job_.fn = fn;
    job_.arg = arg;
    job_.stack_top = (reinterpret_cast<u32>(stack) + stack_size - 16) & ~7u;
    job_.state = TP1_IDLE;
    ti_ = {};
    set_thread_cpu(&ti_, TP1_CPU);
    job_.ti = &ti_;
    tp1_job = &job_;
    // A job that trapped inside a read-side section left its count behind.
    rcu_readers[TP1_CPU].nesting = 0;
    was_online_ = cpu_online(TP1_CPU);
    set_cpu_online(TP1_CPU, true);
    // Online for grace periods only: no scheduler runs there, so no task
    // may be woken onto it (and it stays inactive once the job is over).
    set_cpu_active(TP1_CPU, false);
    // Grace periods wait for the job's read-side sections from now on.
    rcu_bare_cpu_start(TP1_CPU);

    vector_slot::install(RESET_SLOT, tp1_reset_stub, reset_words(), saved_reset_);
    vector_slot::install(REFILL_SLOT, tp1_trap_stub, trap_words(), saved_refill_);
    vector_slot::install(GENERAL_SLOT, tp1_trap_stub, trap_words(), saved_general_);
    saved_reloc_ = *core_reg(RELOC_TP1);
    *core_reg(RELOC_TP1) = RELOC_UNCACHED_ZERO;
    mb();
    started_ = true;
    write_c0_brcm_cmt_ctrl(read_c0_brcm_cmt_ctrl() | CMT_CTRL_RELEASE_TP1);
    return true;
}

bool second_thread::wait_running(u32 max_counts) {
    u32 t0 = read_c0_count();
    while (job_.state == TP1_IDLE && read_c0_count() - t0 < max_counts) second_thread_pause();
    mb();
    return job_.state != TP1_IDLE;
}

u32 second_thread::wait(u32 max_counts) {
    u32 t0 = read_c0_count();
    while (job_.state != TP1_DONE && job_.state != TP1_TRAPPED && read_c0_count() - t0 < max_counts)
        second_thread_pause();
    mb();
    return job_.state;
}

second_thread::~second_thread() {
    if (!started_) return;
    if (thread_) {
        // A job that never ends keeps CPU 1: the suite has failed already.
        if (job_.state == TP1_DONE) {
            ignore_result(kthread_stop(thread_));
            // Callers count free memory once the job is over: the thread's
            // record and stack must be back by then. Its last references go
            // after it has switched away for good and after a grace period,
            // both of which may still be ahead when kthread_stop returns.
            while (atomic_read(&thread_->usage) > 1) schedule_timeout_uninterruptible(1);
            put_task_struct(thread_);
            rcu_barrier();
        }
        caller_pin_.unpin();
        return;
    }
    // Back into reset, wherever it is; then everything as it was.
    write_c0_brcm_cmt_ctrl(read_c0_brcm_cmt_ctrl() & ~CMT_CTRL_RELEASE_TP1);
    // In reset TP1 holds no read-side section, whatever the job left.
    rcu_readers[TP1_CPU].nesting = 0;
    rcu_bare_cpu_stop(TP1_CPU);
    set_cpu_online(TP1_CPU, was_online_);
    *core_reg(RELOC_TP1) = saved_reloc_;
    vector_slot::restore(GENERAL_SLOT, saved_general_, trap_words());
    vector_slot::restore(REFILL_SLOT, saved_refill_, trap_words());
    vector_slot::restore(RESET_SLOT, saved_reset_, reset_words());
    tp1_job = nullptr;
}
