// System suspend: suspend-to-idle and the platform's standby and mem
// states. Freezes tasks, takes devices through their suspend phases,
// quiesces the processors and hands over to the platform; then the same
// steps back in reverse, each failure unwinding exactly what was done.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/console.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/init.h>
#include <ulvek/pm.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/suspend.h>
#include <ulvek/syscalls.h>
#include <ulvek/syscore_ops.h>
#include <ulvek/wait.h>
#include <ulvek/export.h>

// Takes a sleep request from pm_suspend down through nested steps and undoes them on the way out.
// enter_state holds pm_mutex for the whole cycle, suspend_prepare freezes tasks,
// suspend_devices_and_enter suspends devices, and suspend_enter runs the late phases before the
// path splits. Platform states go through enter_platform on one processor, while suspend-to-idle
// waits in freeze_enter until freeze_wake is called. Drivers register their hooks through
// suspend_set_ops, which also decides the state labels, and freeze_set_ops.
constinit const char* pm_states[PM_SUSPEND_MAX];
constinit const platform_suspend_ops* suspend_ops;
constinit bool relative_states;

namespace {

constexpr const char* pm_labels[] = {"mem", "standby", "freeze"};

// Only freeze_enter moves this to enter, and only freeze_wake moves it to wake.
enum class freeze_state : int { none = 0, enter = 1, wake = 2 };

constinit const platform_freeze_ops* freeze_ops;
constinit DEFINE_SPINLOCK(suspend_freeze_lock);  // guards: suspend_freeze_state
constinit freeze_state suspend_freeze_state;
constinit DECLARE_WAIT_QUEUE_HEAD(suspend_freeze_wait_head);

bool platform_state(suspend_state_t state) { return state != PM_SUSPEND_FREEZE; }

bool valid_state(suspend_state_t state) {
    // Suspend-to-idle needs nothing of the platform.
    if (state == PM_SUSPEND_FREEZE) return true;
    return suspend_ops && suspend_ops->valid && suspend_ops->valid(state);
}

// Passing this for a platform state proves suspend_ops is non-null, which is why suspend_enter and
// enter_platform use it unchecked.
bool can_enter(suspend_state_t state) { return state == PM_SUSPEND_FREEZE || (suspend_ops && suspend_ops->enter); }

int __init sleep_states_setup(char* str) {
    relative_states = str[0] == '1';
    // With no platform state labelled yet, suspend-to-idle is "mem" in relative mode and "freeze"
    // otherwise; suspend_set_ops works the label out again.
    pm_states[PM_SUSPEND_FREEZE] = pm_labels[relative_states ? 0 : 2];
    return 1;
}
__setup("relative_sleep_states=", sleep_states_setup);

void freeze_enter() {
    spin_lock_irq(&suspend_freeze_lock);
    // The check and the move to enter share one hold of the lock, so freeze_wake cannot run
    // between them; it ignores a state of none, and its wake-up would be lost.
    if (!pm_wakeup_pending()) {
        suspend_freeze_state = freeze_state::enter;
        spin_unlock_irq(&suspend_freeze_lock);
        get_online_cpus();
        // Each idle processor goes back to its idle loop and sleeps there.
        wake_up_all_idle_cpus();
        // The wait sleeps, so the spinlock is dropped around it. Both paths arrive at the reset
        // below with the lock held.
        wait_event(suspend_freeze_wait_head, suspend_freeze_state == freeze_state::wake);
        put_online_cpus();
        spin_lock_irq(&suspend_freeze_lock);
    }
    suspend_freeze_state = freeze_state::none;
    spin_unlock_irq(&suspend_freeze_lock);
}

// The core of one cycle: the platform sleeps with one processor left and
// interrupts off. Whether a wake-up event stopped it first goes to *wakeup.
int enter_platform(suspend_state_t state, bool* wakeup) {
    int error = disable_nonboot_cpus();
    if (!error) {
        arch_suspend_disable_irqs();
        BUG_ON(!irqs_disabled());
        error = syscore_suspend();
        if (!error) {
            *wakeup = pm_wakeup_pending();
            // A pending wake-up returns 0 with *wakeup set, so the caller's repeat loop ends
            // without an error.
            if (!*wakeup) {
                error = suspend_ops->enter(state);
                __atomic_store_n(&events_check_enabled, false, __ATOMIC_SEQ_CST);
            }
            syscore_resume();
        }
        arch_suspend_enable_irqs();
        BUG_ON(irqs_disabled());
    }
    // Also runs when disable_nonboot_cpus failed, as some processors may already be down.
    enable_nonboot_cpus();
    return error;
}

int suspend_enter(suspend_state_t state, bool* wakeup) {
    const bool plat = platform_state(state);
    int error = 0;
    if (plat && suspend_ops->prepare) error = suspend_ops->prepare();
    // finish is called even when prepare itself failed, whereas a failing freeze_ops->prepare
    // skips restore.
    if (error) goto platform_finish;
    error = dpm_suspend_late(PMSG_SUSPEND);
    if (error) {
        printk(KERN_ERR "PM: late suspend of devices failed\n");
        goto platform_finish;
    }
    if (!plat && freeze_ops && freeze_ops->prepare) error = freeze_ops->prepare();
    if (error) goto devices_early_resume;
    error = dpm_suspend_noirq(PMSG_SUSPEND);
    if (error) {
        printk(KERN_ERR "PM: noirq suspend of devices failed\n");
        goto platform_early_resume;
    }
    if (plat && suspend_ops->prepare_late) error = suspend_ops->prepare_late();
    if (!error) {
        if (plat) error = enter_platform(state, wakeup);
        else freeze_enter();
    }
    // Reached on failure of prepare_late or of the entry too, because the noirq phase is complete
    // by now and must be undone.
    if (plat && suspend_ops->wake) suspend_ops->wake();
    dpm_resume_noirq(PMSG_RESUME);
platform_early_resume:
    if (!plat && freeze_ops && freeze_ops->restore) freeze_ops->restore();
devices_early_resume:
    dpm_resume_early(PMSG_RESUME);
platform_finish:
    if (plat && suspend_ops->finish) suspend_ops->finish();
    return error;
}

void platform_end(suspend_state_t state) {
    if (!platform_state(state) && freeze_ops && freeze_ops->end) freeze_ops->end();
    else if (suspend_ops && suspend_ops->end) suspend_ops->end();
}

int platform_begin(suspend_state_t state) {
    // Suspend-to-idle without its own begin hook falls through to the one in suspend_ops, if there
    // is one; platform_end chooses in the same way.
    if (!platform_state(state) && freeze_ops && freeze_ops->begin) return freeze_ops->begin();
    return suspend_ops && suspend_ops->begin ? suspend_ops->begin(state) : 0;
}

int suspend_prepare(suspend_state_t state) {
    if (!can_enter(state)) return -EPERM;
    int error = pm_notifier_call_chain(PM_SUSPEND_PREPARE);
    if (error) return error;
    error = freeze_processes();
    if (!error) {
        error = freeze_kernel_threads();
        if (!error) return 0;
        // User tasks are already frozen here, so they are thawed before the failure is reported.
        thaw_processes();
    }
    suspend_stats.failed_freeze++;
    dpm_save_failed_step(SUSPEND_FREEZE);
    return error;
}

int enter_state(suspend_state_t state) {
    if (!valid_state(state)) return -EINVAL;
    // A second request fails with -EBUSY instead of queueing behind the running cycle.
    if (!mutex_trylock(&pm_mutex)) return -EBUSY;
    if (state == PM_SUSPEND_FREEZE) suspend_freeze_state = freeze_state::none;

    printk(KERN_INFO "PM: Syncing filesystems ... ");
    sys_sync();
    printk(KERN_CONT "done.\n");

    if (!can_enter(state)) {
        mutex_unlock(&pm_mutex);
        return -EPERM;
    }
    int error = suspend_prepare(state);
    if (!error) {
        // Until the mask is restored, allocations must not start I/O, since the devices it needs
        // are being suspended.
        pm_restrict_gfp_mask();
        error = suspend_devices_and_enter(state);
        pm_restore_gfp_mask();
        thaw_processes();
    }
    // Sent even if suspend_prepare failed, so notifiers must accept it after an aborted
    // preparation.
    pm_notifier_call_chain(PM_POST_SUSPEND);
    mutex_unlock(&pm_mutex);
    return error;
}

}  // namespace

void suspend_set_ops(const platform_suspend_ops* ops) {
    lock_system_sleep();
    suspend_ops = ops;
    unsigned j = 0;
    // Goes from the deepest state down. With only mem valid, fixed labels give mem "mem", standby
    // null and suspend-to-idle "freeze"; relative labels advance j just for valid states, so
    // suspend-to-idle becomes "standby".
    for (suspend_state_t state = PM_SUSPEND_MEM; state >= PM_SUSPEND_STANDBY; state--) {
        if (valid_state(state)) {
            pm_states[state] = pm_labels[j++];
        } else if (!relative_states) {
            pm_states[state] = nullptr;
            j++;
        }
    }
    pm_states[PM_SUSPEND_FREEZE] = pm_labels[j];
    unlock_system_sleep();
}
EXPORT_SYMBOL(suspend_set_ops);

void freeze_set_ops(const platform_freeze_ops* ops) {
    lock_system_sleep();
    freeze_ops = ops;
    unlock_system_sleep();
}

int suspend_valid_only_mem(suspend_state_t state) { return state == PM_SUSPEND_MEM; }
EXPORT_SYMBOL(suspend_valid_only_mem);

void freeze_wake() {
    spin_irqsave_guard guard(&suspend_freeze_lock);
    // Ignoring none keeps a stray call from leaving a wake behind when no one is waiting.
    if (suspend_freeze_state > freeze_state::none) {
        suspend_freeze_state = freeze_state::wake;
        wake_up(&suspend_freeze_wait_head);
    }
}
EXPORT_SYMBOL(freeze_wake);

int suspend_devices_and_enter(suspend_state_t state) {
    // Callable from outside enter_state, so it checks again before suspend_ops is used.
    if (!can_enter(state)) return -ENOSYS;
    const bool plat = platform_state(state);
    int error = platform_begin(state);
    if (!error) {
        suspend_console();
        error = dpm_suspend_start(PMSG_SUSPEND);
        if (error) {
            printk(KERN_ERR "PM: Some devices failed to suspend, or early wake event detected\n");
            if (plat && suspend_ops->recover) suspend_ops->recover();
        } else {
            bool wakeup;
            do {
                // Cleared on each pass because enter_platform writes it only if it gets as far as
                // the wake-up check.
                wakeup = false;
                error = suspend_enter(state, &wakeup);
            } while (!error && !wakeup && plat && suspend_ops->suspend_again && suspend_ops->suspend_again());
        }
        // Runs after a failed dpm_suspend_start as well, to bring back devices that had already
        // suspended.
        dpm_resume_end(PMSG_RESUME);
        resume_console();
    }
    platform_end(state);
    return error;
}

int pm_suspend(suspend_state_t state) {
    // Out-of-range requests leave the statistics alone; any error from enter_state, -EBUSY
    // included, counts as a failure.
    if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX) return -EINVAL;
    int error = enter_state(state);
    if (error) {
        suspend_stats.fail++;
        dpm_save_failed_errno(error);
    } else {
        suspend_stats.success++;
    }
    return error;
}
EXPORT_SYMBOL(pm_suspend);

void arch_suspend_disable_irqs() { local_irq_disable(); }
void arch_suspend_enable_irqs() { local_irq_enable(); }
