// The running CPU and cross-CPU calls.
#pragma once

#include <asm/thread_info.h>
#include <ulvek/compiler.h>
#include <ulvek/cpumask.h>
#include <ulvek/llist.h>
#include <ulvek/preempt.h>

extern "C" {
// Start-up: the boot CPU readies the others, then brings them online.
void smp_prepare_cpus(unsigned int max_cpus);
void smp_init();
}

static inline unsigned int smp_processor_id() { return current_thread_info()->cpu; }
static inline unsigned int get_cpu() { preempt_disable(); return smp_processor_id(); }
static inline void put_cpu() { preempt_enable(); }

using smp_call_func_t = void (*)(void* info);

#define SMP_CALL_LOCKED 0x01
#define SMP_CALL_WAITED 0x02

// One queued call.
struct smp_call_entry {
    lockless_list_node link;
    smp_call_func_t func;
    void* info;
    u16 flags;
};

// Inter-processor interrupt actions.
#define SMP_RESCHEDULE_YOURSELF 0x1
#define SMP_CALL_FUNCTION 0x2

extern "C" {
extern unsigned int setup_max_cpus;
int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
int smp_call_function_single_async(int cpu, smp_call_entry* entry);
int smp_call_function_any(const cpumask* mask, smp_call_func_t func, void* info, int wait);
void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait);
int smp_call_function(smp_call_func_t func, void* info, int wait);
int on_each_cpu(smp_call_func_t func, void* info, int wait);
void on_each_cpu_mask(const cpumask* mask, smp_call_func_t func, void* info, bool wait);
// func on every online CPU for which cond(cpu, info) holds.
void on_each_cpu_cond(bool (*cond)(int cpu, void* info), smp_call_func_t func, void* info, bool wait, gfp_t gfp);
void kick_all_cpus_sync();
void wake_up_all_idle_cpus();
void generic_smp_call_function_single_interrupt();
void smp_send_reschedule(int cpu);
void smp_send_stop();
}

// Which CPU the boot runs on needs no finding out here: it is always 0.
static inline void smp_setup_processor_id() {}

#include <asm/barrier.h>
