// Per-CPU threads that follow their CPU through hot-plug, and the cache
// of idle tasks for CPUs being brought up.
#pragma once

#include <ulvek/list.h>
#include <ulvek/percpu.h>

struct task_struct;

// The descriptor is chained through its own list member, so it must stay in place from
// registration until it is unregistered.
struct percpu_thread_desc {
    // One task pointer per CPU, so a single descriptor serves them all.
    per_cpu_var<task_struct*>* store;
    list_link list;
    // The callbacks receive only a CPU number, not the descriptor, so a handler has to find its
    // state from that number.
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);
    void (*setup)(unsigned int cpu);
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    void (*pre_unpark)(unsigned int cpu);
    bool selfparking;
    const char* thread_comm;
};

extern "C" {
__must_check int smpboot_register_percpu_thread(percpu_thread_desc* ht);
void smpboot_unregister_percpu_thread(percpu_thread_desc* ht);
__must_check int smpboot_create_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);
void smpboot_park_threads(unsigned int cpu);
task_struct* idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu();
void idle_threads_init();
}
