// System-core callbacks: suspended newest first, resumed oldest first.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/mutex.h>
#include <ulvek/pm.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/syscore_ops.h>

namespace {

// Callback sets join the list at its tail, so list order is registration order and each walk takes
// its direction from that. A suspend that fails partway undoes its own work before returning.
// Resume and shutdown run through the whole list, skipping sets that lack the hook.
constinit DEFINE_MUTEX(syscore_ops_lock);  // guards: registration and shutdown's walk of syscore_ops_list
constinit list_link syscore_ops_list = LIST_HEAD_INIT(syscore_ops_list);

}  // namespace

// The list links the caller's own node, so ops must stay in memory until it is unregistered.
void register_syscore_ops(syscore_ops* ops) {
    mutex_guard guard(&syscore_ops_lock);
    list_add_tail(&ops->node, &syscore_ops_list);
}

void unregister_syscore_ops(syscore_ops* ops) {
    mutex_guard guard(&syscore_ops_lock);
    list_del(&ops->node);
}

static void log_call(void* fn) {
    if (initcall_debug) pr_info("PM: Calling %pF\n", fn);
}

// Suspend and resume walk without the mutex: one processor runs, with
// interrupts off, so nothing registers meanwhile.
int syscore_suspend() {
    // Leaves before any callback has run, so there is nothing to resume.
    if (pm_wakeup_pending()) return -EBUSY;
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");
    syscore_ops* ops;
    list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
        if (!ops->suspend) continue;
        log_call(reinterpret_cast<void*>(ops->suspend));
        int ret = ops->suspend();
        // The failing set is not resumed itself. With A, B, C registered in that order, a failure
        // in B resumes C only, and A was never called.
        if (ret) {
            pr_err("PM: System core suspend callback %pF failed.\n", reinterpret_cast<void*>(ops->suspend));
            // Resume the ones already suspended, oldest first.
            for (ops = list_next_entry(ops, node); &ops->node != &syscore_ops_list; ops = list_next_entry(ops, node))
                if (ops->resume) ops->resume();
            return ret;
        }
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void*>(ops->suspend));
    }
    return 0;
}

void syscore_resume() {
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
    syscore_ops* ops;
    list_for_each_entry(ops, &syscore_ops_list, node) {
        // A set without a suspend hook still gets its resume call here.
        if (!ops->resume) continue;
        log_call(reinterpret_cast<void*>(ops->resume));
        ops->resume();
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", reinterpret_cast<void*>(ops->resume));
    }
}

void syscore_shutdown() {
    // Held across the callbacks, so a shutdown hook that registers or unregisters a set would
    // deadlock.
    mutex_guard guard(&syscore_ops_lock);
    syscore_ops* ops;
    list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
        if (!ops->shutdown) continue;
        log_call(reinterpret_cast<void*>(ops->shutdown));
        ops->shutdown();
    }
}
