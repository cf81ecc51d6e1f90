// The current task's stack dump, serialised across CPUs.
#include <asm/traps.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>
#include <ulvek/workqueue.h>

namespace {
// guards: the dump in progress; the number of the dumping CPU, or -1.
constinit int dump_lock = -1;
}  // namespace

// The release and version are never changed after boot: read without uts_sem,
// which a dump may not take.
void dump_stack_print_info(const char* log_lvl) {
    const char* version = init_uts_ns.version;
    printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, smp_processor_id(), current->pid, current->comm,
           print_tainted(), init_uts_ns.release, static_cast<int>(strcspn(version, " ")), version);
    if (dump_stack_arch_desc_str[0]) printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
    print_worker_info(log_lvl, current);
}

void show_regs_print_info(const char* log_lvl) {
    dump_stack_print_info(log_lvl);
    printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, static_cast<void*>(current),
           static_cast<void*>(current_thread_info()), static_cast<void*>(task_thread_info(current)));
}

void dump_stack() {
    int was_locked;
    for (;;) {
        int cpu = static_cast<int>(smp_processor_id());
        int old = -1;
        if (__atomic_compare_exchange_n(&dump_lock, &old, cpu, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            was_locked = 0;
            break;
        }
        if (old == cpu) {
            was_locked = 1;
            break;
        }
    }
    dump_stack_print_info(KERN_DEFAULT);
    show_stack(nullptr, nullptr);
    if (!was_locked) __atomic_store_n(&dump_lock, -1, __ATOMIC_RELEASE);
}
EXPORT_SYMBOL(dump_stack);
