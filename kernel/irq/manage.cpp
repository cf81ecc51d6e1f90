// Handler registration and removal, enable/disable nesting, waiting for
// running handlers, wake-up sources and interrupt threads.
#include <ulvek/export.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/module.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

#include "internals.h"

extern "C" {
int task_work_add(task_struct* task, rcu_callback* work, bool notify);
rcu_callback* task_work_cancel(task_struct* task, void (*func)(rcu_callback*));
}

bool force_irqthreads;

namespace {
int __init setup_forced_irqthreads(char*) {
    force_irqthreads = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

irqreturn_t irq_nested_primary_handler(int irq, void*) {
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_RET_NONE;
}
}  // namespace

irqreturn_t irq_default_primary_handler(int, void*) { return IRQ_WAKE_THREAD; }

bool irq_thread_exiting(irqaction* action) {
    task_struct* t = action->thread_task;
    return t && (t->flags & PF_EXITING);
}

void irq_thread_wake(irqaction* action) {
    if (action->thread_task) wake_up_process(action->thread_task);
}

void wake_threads_waitq(irq_desc* desc) {
    if (waitqueue_active(&desc->wait_for_threads)) wake_up(&desc->wait_for_threads);
}

namespace {

constexpr int IRQ_THREAD_PRIO = MAX_RT_PRIO / 2;
constexpr int ANY_NODE = -1;

// Moves the thread where its line's interrupts go, once the line's
// affinity changed.
void irq_thread_check_affinity(irq_desc* desc, irqaction* action) {
    if (!test_and_clear_bit(THREAD_AFFINITY, &action->thread_state)) return;
    cpumask mask;
    spin_lock_irq(&desc->lock);
    cpumask_copy(&mask, &desc->irq_data.affinity_mask);
    spin_unlock_irq(&desc->lock);
    ignore_result(set_cpus_allowed_ptr(current, &mask));
}

// Sleeps until the hard handler asks for a pass; false when told to stop.
bool irq_wait_for_interrupt(irqaction* action) {
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if (test_and_clear_bit(THREAD_RUN, &action->thread_state)) {
            __set_current_state(TASK_RUNNING);
            return true;
        }
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return false;
}

irqreturn_t irq_thread_pass(irq_desc* desc, irqaction* action) {
    bool forced = force_irqthreads && test_bit(THREAD_FORCED, &action->thread_state);
    if (forced) local_bh_disable();
    irqreturn_t ret = action->thread_function(static_cast<int>(action->number), action->cookie);
    if (desc->core_state & IRQS_ONE_SHOT) irq_thread_finalize_oneshot(desc, action);
    if (forced) local_bh_enable();
    return ret;
}

// The exit hook of a thread that dies while its action is installed: the
// pass it died in, and one still asked for, must not keep synchronize_irq
// (and so free_irq) waiting for ever, nor leave a one-shot line masked. It
// lives on the thread's stack, below which the exit path runs.
struct irq_thread_exit_hook {
    rcu_callback work;
    irqaction* action;
    bool in_pass;
};

void irq_thread_dtor(rcu_callback* w) {
    irqaction* action = container_of(w, irq_thread_exit_hook, work)->action;
    task_struct* tsk = current;
    if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING))) return;
    pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
           action->number);
    irq_desc* desc = irq_to_desc(action->number);
    int ended = container_of(w, irq_thread_exit_hook, work)->in_pass;
    if (test_and_clear_bit(THREAD_RUN, &action->thread_state)) ended++;
    if (ended && atomic_sub_return(ended, &desc->active_threads) == 0) wake_threads_waitq(desc);
    if (desc->core_state & IRQS_ONE_SHOT) irq_thread_finalize_oneshot(desc, action);
}

int irq_thread(void* data) {
    auto* action = static_cast<irqaction*>(data);
    irq_desc* desc = irq_to_desc(action->number);
    irq_thread_exit_hook on_exit = {{nullptr, irq_thread_dtor}, action, false};
    ignore_result(task_work_add(current, &on_exit.work, false));
    irq_thread_check_affinity(desc, action);
    while (irq_wait_for_interrupt(action)) {
        irq_thread_check_affinity(desc, action);
        on_exit.in_pass = true;
        if (irq_thread_pass(desc, action) == IRQ_RET_HANDLED) atomic_inc(&desc->thread_handled_count);
        on_exit.in_pass = false;
        if (atomic_dec_and_test(&desc->active_threads)) wake_threads_waitq(desc);
    }
    task_work_cancel(current, irq_thread_dtor);
    return 0;
}

__must_check int irq_thread_create(unsigned int irq, irqaction* action) {
    task_struct* t = kthread_create_on_node(irq_thread, action, ANY_NODE, "irq/%d-%s", irq, action->name);
    if (IS_ERR(t)) return PTR_ERR(t);
    ignore_result(sched_setscheduler_nocheck(t, SCHED_FIFO, IRQ_THREAD_PRIO));
    get_task_struct(t);
    action->thread_task = t;
    set_bit(THREAD_AFFINITY, &action->thread_state);
    return 0;
}

void irq_thread_stop(irqaction* action) {
    task_struct* t = action->thread_task;
    if (!t) return;
    ignore_result(kthread_stop(t));
    put_task_struct(t);
    action->thread_task = nullptr;
}

}  // namespace

void synchronize_hardirq(unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return;
    bool inprogress;
    do {
        while (irqd_irq_inprogress(&desc->irq_data)) barrier();
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        inprogress = irqd_irq_inprogress(&desc->irq_data);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    } while (inprogress);
}

void synchronize_irq(unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return;
    synchronize_hardirq(irq);
    wait_event(desc->wait_for_threads, !atomic_read(&desc->active_threads));
}

void irq_thread_finalize_oneshot(irq_desc* desc, irqaction* action) {
    for (;;) {
        chip_bus_lock(desc);
        spin_lock_irq(&desc->lock);
        // The hard handler still runs on the other CPU: let it finish.
        if (!irqd_irq_inprogress(&desc->irq_data)) break;
        spin_unlock_irq(&desc->lock);
        chip_bus_sync_unlock(desc);
        barrier();
    }
    if (!test_bit(THREAD_RUN, &action->thread_state)) {
        desc->oneshot_pending_mask &= ~action->oneshot_bit;
        if (!desc->oneshot_pending_mask && !irqd_irq_disabled(&desc->irq_data) &&
            irqd_irq_masked(&desc->irq_data))
            unmask_threaded_irq(desc);
    }
    spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
}

void irq_wake_thread(unsigned int irq, void* cookie) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc))) return;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (irqaction* a = desc->action; a; a = a->next) {
        if (a->cookie == cookie) {
            if (a->thread_function) __irq_wake_thread(desc, a);
            break;
        }
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

int __irq_set_trigger(irq_desc* desc, unsigned int irq, unsigned long flags) {
    const irq_chip* chip = desc->irq_data.chip;
    if (!chip || !chip->irq_set_type) return 0;
    flags &= IRQ_TRIGGER_MASK;
    bool unmask = false;
    if (chip->flags & CHIP_SET_TYPE_MASKED) {
        if (!irqd_irq_masked(&desc->irq_data)) mask_irq(desc);
        if (!irqd_irq_disabled(&desc->irq_data)) unmask = true;
    }
    int ret = chip->irq_set_type(&desc->irq_data, static_cast<unsigned int>(flags));
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        desc->irq_data.state = (desc->irq_data.state & ~IRQ_STATE_TRIGGER) | flags;
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY: {
        u32 trig = desc->irq_data.state & IRQ_STATE_TRIGGER;
        desc->settings = (desc->settings & ~IRQ_TRIGGER_MASK) | trig;
        if (trig & IRQ_TRIGGER_LEVEL) {
            desc->settings |= IRQ_LEVEL;
            irqd_set(desc, IRQ_STATE_LEVEL);
        } else {
            desc->settings &= ~IRQ_LEVEL;
            irqd_clear(desc, IRQ_STATE_LEVEL);
        }
        ret = 0;
        break;
    }
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq,
               chip->irq_set_type);
    }
    if (unmask) unmask_irq(desc);
    return ret;
}

namespace {

// Installs the action on a line whose owner is held (see __setup_irq).
int setup_action(unsigned int irq, irq_desc* desc, irqaction* n) {
    const irq_chip* chip = desc->irq_data.chip;

    bool nested = desc->settings & IRQ_NESTED;
    if (nested) {
        if (!n->thread_function) return -EINVAL;
        n->handler = irq_nested_primary_handler;
    } else if (force_irqthreads && !(desc->settings & IRQ_NOTHREAD) &&
               !(n->flags & (IRQA_NO_THREAD | IRQA_PER_CPU | IRQA_ONE_SHOT))) {
        n->flags |= IRQA_ONE_SHOT;
        if (!n->thread_function) {
            set_bit(THREAD_FORCED, &n->thread_state);
            n->thread_function = n->handler;
            n->handler = irq_default_primary_handler;
        }
    }
    if (n->thread_function && !nested) {
        int ret = irq_thread_create(irq, n);
        if (ret) return ret;
    }
    if (chip->flags & CHIP_ONESHOT_SAFE) n->flags &= ~IRQA_ONE_SHOT;

    int ret = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    irqaction* old = desc->action;
    irqaction** tail = &desc->action;
    u32 oneshot_mask = 0;
    bool shared = false;
    if (old) {
        if (!((old->flags & n->flags) & IRQA_SHARED) ||
            ((old->flags ^ n->flags) & (IRQA_TRIGGER | IRQA_ONE_SHOT | IRQA_PER_CPU))) {
            if (!(n->flags & IRQA_PROBE_SHARED))
                pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, n->flags, n->name,
                       old->flags, old->name);
            ret = -EBUSY;
            goto out_unlock;
        }
        for (; *tail; tail = &(*tail)->next) oneshot_mask |= (*tail)->oneshot_bit;
        shared = true;
    }

    if (n->flags & IRQA_ONE_SHOT) {
        if (oneshot_mask == ~0u) {
            ret = -EBUSY;
            goto out_unlock;
        }
        n->oneshot_bit = ~oneshot_mask & (oneshot_mask + 1);
    } else if (n->handler == irq_default_primary_handler && !(chip->flags & CHIP_ONESHOT_SAFE)) {
        pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
        ret = -EINVAL;
        goto out_unlock;
    }

    if (!shared) {
        init_waitqueue_head(&desc->wait_for_threads);
        if (chip->irq_request_resources) {
            ret = chip->irq_request_resources(&desc->irq_data);
            if (ret) {
                pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", n->name, irq,
                       chip->name);
                goto out_unlock;
            }
        }
        if (n->flags & IRQA_TRIGGER) {
            ret = __irq_set_trigger(desc, irq, n->flags & IRQA_TRIGGER);
            if (ret) goto out_unlock;
        }
        desc->core_state &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONE_SHOT | IRQS_WAITING);
        irqd_clear(desc, IRQ_STATE_IN_PROGRESS);
        if (n->flags & IRQA_PER_CPU) {
            irqd_set(desc, IRQ_STATE_PER_CPU);
            desc->settings |= IRQ_PER_CPU;
        }
        if (n->flags & IRQA_ONE_SHOT) desc->core_state |= IRQS_ONE_SHOT;
        if (!(desc->settings & IRQ_NOAUTOEN))
            irq_startup(desc, true);
        else
            desc->depth = 1;  // stays disabled until enable_irq
        if (n->flags & IRQA_NO_BALANCE) {
            desc->settings |= IRQ_NOBALANCE;
            irqd_set(desc, IRQ_STATE_NO_BALANCE);
        }
        cpumask mask;
        setup_affinity(desc, &mask);
    } else if ((n->flags & IRQA_TRIGGER) && (n->flags & IRQA_TRIGGER) != (desc->settings & IRQ_TRIGGER_MASK)) {
        pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq,
                desc->settings & IRQ_TRIGGER_MASK, n->flags & IRQA_TRIGGER);
    }

    n->number = irq;
    *tail = n;
    irq_pm_install_action(desc, n);
    desc->event_count = 0;
    desc->unhandled = 0;
    if (shared && (desc->core_state & IRQS_SPURIOUS_OFF)) {
        desc->core_state &= ~IRQS_SPURIOUS_OFF;
        __enable_irq(desc, irq);
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);

    irq_thread_wake(n);
    register_irq_proc(irq, desc);
    n->proc_dir = nullptr;
    register_handler_proc(irq, n);
    return 0;

out_unlock:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (n->thread_function && !nested) irq_thread_stop(n);
    return ret;
}

module* line_owner(irq_desc* desc) { return static_cast<module*>(desc->owner_module); }

// The module that allocated the number stays loaded while any of its
// line's handlers is installed.
int __setup_irq(unsigned int irq, irq_desc* desc, irqaction* n) {
    if (!desc) return -EINVAL;
    if (desc->irq_data.chip == &no_irq_chip) return -ENOSYS;
    if (!try_module_get(line_owner(desc))) return -ENODEV;
    int ret = setup_action(irq, desc, n);
    if (ret) module_put(line_owner(desc));
    return ret;
}

irqaction* __free_irq(unsigned int irq, void* cookie) {
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return nullptr;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    irqaction** pp = &desc->action;
    for (; *pp && (*pp)->cookie != cookie; pp = &(*pp)->next) {}
    irqaction* action = *pp;
    if (!action) {
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    *pp = action->next;
    irq_pm_remove_action(desc, action);
    if (!desc->action) {
        irq_shutdown(desc);
        if (desc->irq_data.chip->irq_release_resources)
            desc->irq_data.chip->irq_release_resources(&desc->irq_data);
    }
    if (WARN_ON_ONCE(desc->affinity_hint)) desc->affinity_hint = nullptr;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    unregister_handler_proc(irq, action);
    synchronize_irq(irq);
    if (action->thread_function) irq_thread_stop(action);
    module_put(line_owner(desc));
    return action;
}

}  // namespace

int setup_irq(unsigned int irq, irqaction* act) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc))) return -EINVAL;
    chip_bus_lock(desc);
    int ret = __setup_irq(irq, desc, act);
    chip_bus_sync_unlock(desc);
    return ret;
}

void remove_irq(unsigned int irq, irqaction* act) {
    irq_desc* desc = irq_to_desc(irq);
    if (desc && !WARN_ON(irq_settings_is_per_cpu_devid(desc))) __free_irq(irq, act->cookie);
}

void free_irq(unsigned int irq, void* cookie) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc))) return;
    // The driver should have dropped its notifier before its last handler.
    if (WARN_ON(desc->affinity_notifier)) desc->affinity_notifier = nullptr;
    chip_bus_lock(desc);
    irqaction* action = __free_irq(irq, cookie);
    chip_bus_sync_unlock(desc);
    kfree(action);
}
EXPORT_SYMBOL(free_irq);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long irqflags, const char* name, void* cookie) {
    if (((irqflags & IRQA_SHARED) && !cookie) ||
        (!(irqflags & IRQA_SHARED) && (irqflags & IRQA_COND_SUSPEND)) ||
        ((irqflags & IRQA_NO_SUSPEND) && (irqflags & IRQA_COND_SUSPEND)))
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || (desc->settings & IRQ_NOREQUEST) || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
        return -EINVAL;
    if (!handler) {
        if (!thread_fn) return -EINVAL;
        handler = irq_default_primary_handler;
    }
    auto* action = static_cast<irqaction*>(kzalloc(sizeof(irqaction), GFP_KERNEL));
    if (!action) return -ENOMEM;
    action->handler = handler;
    action->thread_function = thread_fn;
    action->flags = static_cast<u32>(irqflags);
    action->name = name;
    action->cookie = cookie;
    chip_bus_lock(desc);
    int ret = __setup_irq(irq, desc, action);
    chip_bus_sync_unlock(desc);
    if (ret) kfree(action);
    return ret;
}
EXPORT_SYMBOL(request_threaded_irq);

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name,
                            void* cookie) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return -EINVAL;
    if (desc->settings & IRQ_NESTED) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, cookie);
        return ret ? ret : 1;
    }
    return request_threaded_irq(irq, handler, nullptr, flags, name, cookie);
}

int can_request_irq(unsigned int irq, unsigned long irqflags) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, 0);
    if (!desc) return 0;
    int can = 0;
    if (!(desc->settings & IRQ_NOREQUEST))
        can = !desc->action || ((irqflags & desc->action->flags) & IRQA_SHARED) ? 1 : 0;
    irq_put_desc_unlock(desc, flags);
    return can;
}

void __disable_irq(irq_desc* desc, unsigned int) {
    if (!desc->depth++) irq_disable(desc);
}

int disable_irq_nosync(unsigned int irq) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc) return -EINVAL;
    __disable_irq(desc, irq);
    irq_put_desc_busunlock(desc, flags);
    return 0;
}

void disable_irq(unsigned int irq) {
    if (!disable_irq_nosync(irq)) synchronize_irq(irq);
}

void __enable_irq(irq_desc* desc, unsigned int irq) {
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
        break;
    case 1:
        if (desc->core_state & IRQS_SUSPEND) goto err_out;
        desc->settings |= IRQ_NOPROBE;
        irq_enable(desc);
        check_irq_resend(desc, irq);
        [[fallthrough]];
    default:
        desc->depth--;
    }
}

void enable_irq(unsigned int irq) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc) return;
    if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq)) {
        irq_put_desc_busunlock(desc, flags);
        return;
    }
    __enable_irq(desc, irq);
    irq_put_desc_busunlock(desc, flags);
}

namespace {
int set_irq_wake_real(irq_desc* desc, unsigned int on) {
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->flags & CHIP_SKIP_SET_WAKE) return 0;
    return chip->irq_set_wake ? chip->irq_set_wake(&desc->irq_data, on) : -ENXIO;
}
}  // namespace

int irq_set_irq_wake(unsigned int irq, unsigned int on) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc) return -EINVAL;
    int ret = 0;
    if (on) {
        if (desc->wake_nesting++ == 0) {
            ret = set_irq_wake_real(desc, 1);
            if (ret)
                desc->wake_nesting = 0;
            else
                irqd_set(desc, IRQ_STATE_WAKEUP_SET);
        }
    } else if (desc->wake_nesting == 0) {
        WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
    } else if (--desc->wake_nesting == 0) {
        ret = set_irq_wake_real(desc, 0);
        if (ret)
            desc->wake_nesting = 1;
        else
            irqd_clear(desc, IRQ_STATE_WAKEUP_SET);
    }
    irq_put_desc_busunlock(desc, flags);
    return ret;
}

// Per-CPU-device lines.

int setup_percpu_irq(unsigned int irq, irqaction* act) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc)) return -EINVAL;
    chip_bus_lock(desc);
    int ret = __setup_irq(irq, desc, act);
    chip_bus_sync_unlock(desc);
    return ret;
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char* name, void* per_cpu_cookie) {
    irq_desc* desc = irq_to_desc(irq);
    if (!per_cpu_cookie || !desc || !irq_settings_is_per_cpu_devid(desc) || (desc->settings & IRQ_NOREQUEST))
        return -EINVAL;
    auto* action = static_cast<irqaction*>(kzalloc(sizeof(irqaction), GFP_KERNEL));
    if (!action) return -ENOMEM;
    action->handler = handler;
    action->flags = IRQA_PER_CPU | IRQA_NO_SUSPEND;
    action->name = name;
    action->per_cpu_cookie = per_cpu_cookie;
    chip_bus_lock(desc);
    int ret = __setup_irq(irq, desc, action);
    chip_bus_sync_unlock(desc);
    if (ret) kfree(action);
    return ret;
}

void enable_percpu_irq(unsigned int irq, unsigned int type) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc) return;
    type &= IRQ_TRIGGER_MASK;
    if (type != IRQ_TRIGGER_NONE && WARN(__irq_set_trigger(desc, irq, type), "failed to set type for IRQ%d\n", irq)) {
        irq_put_desc_unlock(desc, flags);
        return;
    }
    irq_percpu_enable(desc, smp_processor_id());
    irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc) return;
    irq_percpu_disable(desc, smp_processor_id());
    irq_put_desc_unlock(desc, flags);
}

namespace {
irqaction* __free_percpu_irq(unsigned int irq, void* per_cpu_cookie) {
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return nullptr;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    irqaction* action = desc->action;
    if (!action || action->per_cpu_cookie != per_cpu_cookie) {
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    if (!cpumask_empty(desc->enabled_cpus)) {
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->enabled_cpus));
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return nullptr;
    }
    desc->action = nullptr;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    unregister_handler_proc(irq, action);
    module_put(line_owner(desc));
    return action;
}
}  // namespace

void free_percpu_irq(unsigned int irq, void* per_cpu_cookie) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !irq_settings_is_per_cpu_devid(desc)) return;
    chip_bus_lock(desc);
    kfree(__free_percpu_irq(irq, per_cpu_cookie));
    chip_bus_sync_unlock(desc);
}

void remove_percpu_irq(unsigned int irq, irqaction* act) {
    irq_desc* desc = irq_to_desc(irq);
    if (desc && irq_settings_is_per_cpu_devid(desc)) __free_percpu_irq(irq, act->per_cpu_cookie);
}

// Affinity.

int irq_can_set_affinity(unsigned int irq) {
    irq_desc* desc = irq_to_desc(irq);
    return desc && irqd_can_balance(&desc->irq_data) && desc->irq_data.chip &&
                   desc->irq_data.chip->irq_set_affinity
               ? 1
               : 0;
}

void irq_set_thread_affinity(irq_desc* desc) {
    for (irqaction* a = desc->action; a; a = a->next)
        if (a->thread_function) set_bit(THREAD_AFFINITY, &a->thread_state);
}

int irq_do_set_affinity(irq_data* data, const cpumask* mask, bool force) {
    irq_desc* desc = irq_data_to_desc(data);
    int ret = data->chip->irq_set_affinity(data, mask, force);
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        cpumask_copy(&data->affinity_mask, mask);
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY:
        irq_set_thread_affinity(desc);
        ret = 0;
    }
    return ret;
}

int irq_set_affinity_locked(irq_data* data, const cpumask* mask, bool force) {
    if (!data->chip || !data->chip->irq_set_affinity) return -EINVAL;
    int ret = irq_do_set_affinity(data, mask, force);
    irq_affinity_notifier* notify = irq_data_to_desc(data)->affinity_notifier;
    if (notify) {
        // The worker's run drops this reference.
        kref_get(&notify->kref);
        if (!queue_work_on(WORK_CPU_UNBOUND, system_wq, &notify->work)) kref_put(&notify->kref, notify->release);
    }
    data->state |= IRQ_STATE_AFFINITY_SET;
    return ret;
}

namespace {

// Reads the mask afresh: several changes before the worker ran give one call.
void irq_affinity_notify(work_item* work) {
    auto* notify = container_of(work, irq_affinity_notifier, work);
    irq_desc* desc = irq_to_desc(notify->irq);
    if (desc) {
        cpumask mask;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        cpumask_copy(&mask, &desc->irq_data.affinity_mask);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        notify->notify(notify, &mask);
    }
    kref_put(&notify->kref, notify->release);
}

}  // namespace

int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier* notify) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return -EINVAL;
    if (notify) {
        notify->irq = irq;
        kref_init(&notify->kref);
        INIT_WORK(&notify->work, irq_affinity_notify);
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    irq_affinity_notifier* old = desc->affinity_notifier;
    desc->affinity_notifier = notify;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (old) kref_put(&old->kref, old->release);
    return 0;
}
EXPORT_SYMBOL_GPL(irq_set_affinity_notifier);

int __irq_set_affinity(unsigned int irq, const cpumask* mask, bool force) {
    irq_desc* desc = irq_to_desc(irq);
    if (!desc) return -EINVAL;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return ret;
}

int irq_set_affinity_hint(unsigned int irq, const cpumask* m) {
    unsigned long flags;
    irq_desc* desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!desc) return -EINVAL;
    desc->affinity_hint = m;
    irq_put_desc_unlock(desc, flags);
    if (m) __irq_set_affinity(irq, m, false);
    return 0;
}

// The first routing of a line (descriptor locked).
void setup_affinity(irq_desc* desc, cpumask* mask) {
    if (!irqd_can_balance(&desc->irq_data) || !desc->irq_data.chip->irq_set_affinity) return;
    const cpumask* set = &irq_default_affinity;
    if (desc->irq_data.state & IRQ_STATE_AFFINITY_SET) {
        if (cpumask_intersects(&desc->irq_data.affinity_mask, cpu_online_mask))
            set = &desc->irq_data.affinity_mask;
        else
            irqd_clear(desc, IRQ_STATE_AFFINITY_SET);
    }
    cpumask_and(mask, cpu_online_mask, set);
    irq_do_set_affinity(&desc->irq_data, mask, false);
}

int irq_select_affinity_usr(unsigned int irq, const cpumask*) {
    irq_desc* desc = irq_to_desc(irq);
    cpumask mask;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    setup_affinity(desc, &mask);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return 0;
}
