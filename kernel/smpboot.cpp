// Per-CPU hot-plug threads and the idle tasks of CPUs being brought up.
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/smpboot.h>
#include <ulvek/task_list.h>

namespace {

// Runs one thread per CPU for each registered descriptor; all share a loop that turns kthread stop
// and park requests into the descriptor's callbacks. Registering creates and unparks threads on
// the CPUs online then, while the create, unpark and park functions taking a CPU number walk the
// whole list for that CPU. A descriptor's per-CPU store holds its task pointers, null meaning no
// thread there yet. Idle tasks are kept apart, forked once and set up again whenever one is handed
// out.
DEFINE_PER_CPU(task_struct*, idle_threads);
constinit LIST_HEAD(hotplug_threads);
constinit DEFINE_MUTEX(smpboot_threads_lock);  // guards: hotplug_threads, the threads' stores

// A new thread starts at none, the zero that kzalloc leaves, so setup runs before any work.
enum class thread_status { none, active, parked };

struct smpboot_thread_data {
    unsigned int cpu;
    thread_status status;
    percpu_thread_desc* ht;
};

int smpboot_thread_fn(void* data) {
    auto* td = static_cast<smpboot_thread_data*>(data);
    percpu_thread_desc* ht = td->ht;
    for (;;) {
        // Set before the checks below: a wake-up arriving after them makes the task runnable
        // again, so schedule() does not sleep through it.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            if (ht->cleanup) ht->cleanup(td->cpu, cpu_online(td->cpu));
            // The thread owns td once created; the creator frees it only when creation fails.
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            // Only an active thread gets the park callback, so one parked before its setup skips
            // it and still reads none afterwards.
            if (ht->park && td->status == thread_status::active) {
                BUG_ON(td->cpu != smp_processor_id());
                ht->park(td->cpu);
                td->status = thread_status::parked;
            }
            kthread_parkme();
            continue;
        }
        BUG_ON(td->cpu != smp_processor_id());
        if (td->status == thread_status::none) {
            __set_current_state(TASK_RUNNING);
            if (ht->setup) ht->setup(td->cpu);
            td->status = thread_status::active;
            continue;
        }
        if (td->status == thread_status::parked) {
            __set_current_state(TASK_RUNNING);
            if (ht->unpark) ht->unpark(td->cpu);
            td->status = thread_status::active;
            continue;
        }
        // Called while still TASK_INTERRUPTIBLE, so thread_should_run must not sleep.
        if (!ht->thread_should_run(td->cpu)) {
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            ht->thread_fn(td->cpu);
        }
    }
}

int __smpboot_create_thread(percpu_thread_desc* ht, unsigned int cpu) {
    if (per_cpu(*ht->store, cpu)) return 0;
    auto* td = static_cast<smpboot_thread_data*>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
    if (!td) return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;
    task_struct* tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return PTR_ERR(tsk);
    }
    // This reference keeps the task_struct valid after the thread exits, until
    // smpboot_destroy_threads drops it.
    get_task_struct(tsk);
    per_cpu(*ht->store, cpu) = tsk;
    if (ht->create) {
        if (!wait_task_inactive(tsk, TASK_PARKED)) WARN_ON(1);
        else ht->create(cpu);
    }
    return 0;
}

void smpboot_unpark_thread(percpu_thread_desc* ht, unsigned int cpu) {
    task_struct* tsk = per_cpu(*ht->store, cpu);
    if (ht->pre_unpark) ht->pre_unpark(cpu);
    kthread_unpark(tsk);
}

void smpboot_park_thread(percpu_thread_desc* ht, unsigned int cpu) {
    task_struct* tsk = per_cpu(*ht->store, cpu);
    if (tsk && !ht->selfparking) kthread_park(tsk);
}

void smpboot_destroy_threads(percpu_thread_desc* ht) {
    unsigned cpu;
    // Possible rather than online CPUs, since a thread may remain in the store of a CPU that is
    // now offline.
    for_each_possible_cpu(cpu) {
        task_struct* tsk = per_cpu(*ht->store, cpu);
        if (tsk) {
            kthread_stop(tsk);
            put_task_struct(tsk);
            per_cpu(*ht->store, cpu) = nullptr;
        }
    }
}

}  // namespace

int smpboot_create_threads(unsigned int cpu) {
    mutex_guard g(&smpboot_threads_lock);
    percpu_thread_desc* ht;
    list_for_each_entry(ht, &hotplug_threads, list) {
        int ret = __smpboot_create_thread(ht, cpu);
        // Threads made before a failure stay; a later call skips them by their stores.
        if (ret) return ret;
    }
    return 0;
}

void smpboot_unpark_threads(unsigned int cpu) {
    mutex_guard g(&smpboot_threads_lock);
    percpu_thread_desc* ht;
    list_for_each_entry(ht, &hotplug_threads, list) smpboot_unpark_thread(ht, cpu);
}

void smpboot_park_threads(unsigned int cpu) {
    mutex_guard g(&smpboot_threads_lock);
    // Backwards, the reverse of unparking: with B registered after A, unparking goes B, A and
    // parking A, B.
    for (list_link* l = hotplug_threads.prev; l != &hotplug_threads; l = l->prev)
        smpboot_park_thread(list_entry(l, percpu_thread_desc, list), cpu);
}

int smpboot_register_percpu_thread(percpu_thread_desc* ht) {
    // Holds off CPU hot-plug until the descriptor is listed, so no CPU comes up between the loop
    // and list_add without its thread.
    get_online_cpus();
    int ret = 0;
    {
        mutex_guard g(&smpboot_threads_lock);
        unsigned cpu;
        for_each_online_cpu(cpu) {
            ret = __smpboot_create_thread(ht, cpu);
            if (ret) {
                // If CPU 2 fails, the threads of CPUs 0 and 1 are stopped too, and the descriptor
                // never joins the list.
                smpboot_destroy_threads(ht);
                break;
            }
            smpboot_unpark_thread(ht, cpu);
        }
        if (!ret) list_add(&ht->list, &hotplug_threads);
    }
    put_online_cpus();
    return ret;
}

void smpboot_unregister_percpu_thread(percpu_thread_desc* ht) {
    get_online_cpus();
    {
        mutex_guard g(&smpboot_threads_lock);
        list_del(&ht->list);
        smpboot_destroy_threads(ht);
    }
    put_online_cpus();
}

task_struct* idle_thread_get(unsigned int cpu) {
    task_struct* tsk = per_cpu(idle_threads, cpu);
    if (!tsk) return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
    init_idle(tsk, cpu);
    return tsk;
}

void idle_thread_set_boot_cpu() { this_cpu(idle_threads) = current; }

void idle_threads_init() {
    unsigned boot = smp_processor_id();
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        // Slots already filled are kept, so a repeated call forks only what is missing.
        if (cpu == boot || per_cpu(idle_threads, cpu)) continue;
        task_struct* tsk = fork_idle(cpu);
        // A failed fork leaves the slot null, which idle_thread_get later reports as -ENOMEM.
        if (IS_ERR(tsk)) pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
        else per_cpu(idle_threads, cpu) = tsk;
    }
}
