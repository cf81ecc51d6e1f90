// Device power management with recording test devices: the order of the
// sleep callbacks, roll-back of a failing phase, direct-complete, wake-up
// aborts, and runtime PM requests, counts, autosuspend and the control file.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/pm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/suspend.h>
#include <ulvek/workqueue.h>
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/kthread.h>
#include <asm/page.h>

#include "tests/kernel/cpu-pin.h"

namespace {

// Every callback appends "<callback>:<device> " here.
char pm_log[1024];
struct kt_pm_dev {
    device dev;
    int fail_late;     // error of the late callbacks
    int prepare_ret;   // result of prepare
    int eagain_left;   // prepare results of EAGAIN before prepare_ret
    int rt_suspend_ret;
    task_struct* suspended_by;  // the task that ran the main suspend callback
};
kt_pm_dev* kt(device* d) { return container_of(d, kt_pm_dev, dev); }

// Asynchronous devices log from several workers at once.
constinit DEFINE_SPINLOCK(pm_log_lock);
void note(const char* what, device* dev) {
    spin_lock(&pm_log_lock);
    size_t n = strlen(pm_log);
    snprintf(pm_log + n, sizeof pm_log - n, "%s:%s ", what, dev_name(dev));
    spin_unlock(&pm_log_lock);
}

#define KT_CB(name, ret)            \
    int kt_##name(device* dev) {    \
        note(#name, dev);           \
        return ret;                 \
    }
int kt_suspend(device* dev) {
    note("suspend", dev);
    kt(dev)->suspended_by = current;
    return 0;
}
KT_CB(resume, 0)
KT_CB(freeze, 0)
KT_CB(thaw, 0)
KT_CB(suspend_noirq, 0)
KT_CB(resume_noirq, 0)
KT_CB(resume_early, 0)
KT_CB(thaw_early, 0)
KT_CB(runtime_resume, 0)
KT_CB(runtime_idle, 0)
int kt_suspend_late(device* dev) {
    note("suspend_late", dev);
    return kt(dev)->fail_late;
}
int kt_freeze_late(device* dev) {
    note("freeze_late", dev);
    return kt(dev)->fail_late;
}
int kt_prepare(device* dev) {
    note("prepare", dev);
    if (kt(dev)->eagain_left > 0) {
        kt(dev)->eagain_left--;
        return -EAGAIN;
    }
    return kt(dev)->prepare_ret;
}
void kt_complete(device* dev) { note("complete", dev); }
int kt_runtime_suspend(device* dev) {
    note(current->flags & PF_MEMALLOC_NOIO ? "runtime_suspend/noio" : "runtime_suspend", dev);
    return kt(dev)->rt_suspend_ret;
}

const dev_pm_ops kt_pm_ops = {
    .prepare = kt_prepare,
    .complete = kt_complete,
    .suspend = kt_suspend,
    .resume = kt_resume,
    .freeze = kt_freeze,
    .thaw = kt_thaw,
    .suspend_late = kt_suspend_late,
    .resume_early = kt_resume_early,
    .freeze_late = kt_freeze_late,
    .thaw_early = kt_thaw_early,
    .suspend_noirq = kt_suspend_noirq,
    .resume_noirq = kt_resume_noirq,
    .runtime_suspend = kt_runtime_suspend,
    .runtime_resume = kt_runtime_resume,
    .runtime_idle = kt_runtime_idle,
};
const device_type kt_pm_type = {.name = "kt-pm", .release = [](device* d) { kfree(kt(d)); }, .pm = &kt_pm_ops};

device* add_pm_dev(const char* name, device* parent) {
    auto* k = static_cast<kt_pm_dev*>(kzalloc(sizeof(kt_pm_dev), GFP_KERNEL));
    if (!k) return nullptr;
    device_initialize(&k->dev);
    k->dev.type = &kt_pm_type;
    k->dev.parent = parent;
    if (dev_set_name(&k->dev, "%s", name) || device_add(&k->dev)) {
        put_device(&k->dev);
        return nullptr;
    }
    return &k->dev;
}

// Only this file's devices, in log order: other devices have no callbacks that log.
void clear_log() { pm_log[0] = '\0'; }

struct family {
    device *p, *c1, *q, *c2;
    bool ok() const { return p && c1 && q && c2; }
    void remove() {
        device* all[] = {c2, q, c1, p};
        for (device* d : all)
            if (d) device_unregister(d);
    }
};

family make_family() {
    family f{};
    f.p = add_pm_dev("P", nullptr);
    f.c1 = add_pm_dev("C1", f.p);
    f.q = add_pm_dev("Q", nullptr);
    f.c2 = add_pm_dev("C2", f.p);
    return f;
}

}  // namespace

KTEST_SUITE(pm_sleep_callback_order) {
    family f = make_family();
    KT_ASSERT(t, f.ok());
    for (int round = 0; round < 2; round++) {  // the lists come back in order
        clear_log();
        KT_ASSERT(t, dpm_suspend_start(PMSG_SUSPEND) == 0);
        KT_ASSERT(t, dpm_suspend_end(PMSG_SUSPEND) == 0);
        KT_EXPECT(t, f.c1->power.is_suspended && f.c1->power.is_late_suspended && f.c1->power.is_noirq_suspended);
        dpm_resume_start(PMSG_RESUME);
        dpm_resume_end(PMSG_RESUME);
        KT_EXPECT_STREQ(t, pm_log,
                        "prepare:P prepare:C1 prepare:Q prepare:C2 "
                        "suspend:C2 suspend:Q suspend:C1 suspend:P "
                        "suspend_late:C2 suspend_late:Q suspend_late:C1 suspend_late:P "
                        "suspend_noirq:C2 suspend_noirq:Q suspend_noirq:C1 suspend_noirq:P "
                        "resume_noirq:P resume_noirq:C1 resume_noirq:Q resume_noirq:C2 "
                        "resume_early:P resume_early:C1 resume_early:Q resume_early:C2 "
                        "resume:P resume:C1 resume:Q resume:C2 "
                        "complete:C2 complete:Q complete:C1 complete:P ");
        KT_EXPECT(t, !f.p->power.is_prepared && !f.p->power.is_suspended && !f.p->power.is_late_suspended);
    }
    f.remove();
}

KTEST_SUITE(pm_sleep_rollback_and_aborts) {
    family f = make_family();
    KT_ASSERT(t, f.ok());
    // A failing late freeze undoes the late phase of the devices it finished, with "recover".
    kt(f.c1)->fail_late = -EIO;
    int failed_before = suspend_stats.failed_suspend_late;
    clear_log();
    KT_ASSERT(t, dpm_suspend_start(PMSG_FREEZE) == 0);
    KT_EXPECT_EQ(t, dpm_suspend_late(PMSG_FREEZE), -EIO);
    KT_EXPECT_EQ(t, suspend_stats.failed_suspend_late, failed_before + 1);
    int last = (suspend_stats.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
    KT_EXPECT_STREQ(t, suspend_stats.failed_devs[last], "C1");
    dpm_resume_end(PMSG_RECOVER);
    KT_EXPECT_STREQ(t, pm_log,
                    "prepare:P prepare:C1 prepare:Q prepare:C2 "
                    "freeze:C2 freeze:Q freeze:C1 freeze:P "
                    "freeze_late:C2 freeze_late:Q freeze_late:C1 "
                    "thaw_early:Q thaw_early:C2 "
                    "thaw:P thaw:C1 thaw:Q thaw:C2 "
                    "complete:C2 complete:Q complete:C1 complete:P ");
    KT_EXPECT(t, pm_runtime_enabled(f.c1) == false && f.c1->power.disable_depth == 1);  // back to its initial depth

    // The same failure on an asynchronous device, which the phase has moved
    // on already: the roll-back gives back its late disable, and only once.
    f.c1->power.async_suspend = 1;
    KT_ASSERT(t, dpm_suspend_start(PMSG_FREEZE) == 0);
    KT_EXPECT_EQ(t, dpm_suspend_late(PMSG_FREEZE), -EIO);
    dpm_resume_end(PMSG_RECOVER);
    KT_EXPECT_EQ(t, static_cast<int>(f.c1->power.disable_depth), 1);
    f.c1->power.async_suspend = 0;
    kt(f.c1)->fail_late = 0;

    // EAGAIN from prepare is asked again at once; another error stops the prepare phase.
    kt(f.q)->eagain_left = 2;
    kt(f.c2)->prepare_ret = -ENODEV;
    clear_log();
    KT_EXPECT_EQ(t, dpm_suspend_start(PMSG_SUSPEND), -ENODEV);
    dpm_resume_end(PMSG_RESUME);
    KT_EXPECT_STREQ(t, pm_log,
                    "prepare:P prepare:C1 prepare:Q prepare:Q prepare:Q prepare:C2 "
                    "complete:Q complete:C1 complete:P ");
    kt(f.c2)->prepare_ret = 0;

    // A wake-up event after the count was saved aborts the main phase.
    KT_ASSERT(t, device_init_wakeup(f.q, true) == 0);
    unsigned count;
    KT_ASSERT(t, pm_get_wakeup_count(&count, false));
    KT_ASSERT(t, pm_save_wakeup_count(count));
    pm_wakeup_event(f.q, 0);
    clear_log();
    KT_EXPECT_EQ(t, dpm_suspend_start(PMSG_SUSPEND), -EBUSY);
    dpm_resume_end(PMSG_RESUME);
    KT_EXPECT(t, !strstr(pm_log, "suspend:"));
    KT_EXPECT(t, f.q->power.wakeup && f.q->power.wakeup->event_count == 1);
    KT_EXPECT_EQ(t, device_init_wakeup(f.q, false), 0);
    f.remove();
}

// Devices that allow it are handled on the asynchronous workers, children
// before their parent on the way down and after it on the way up.
KTEST_SUITE(pm_sleep_async_devices) {
    family f = make_family();
    KT_ASSERT(t, f.ok());
    device* all[] = {f.p, f.c1, f.q, f.c2};
    for (device* d : all) d->power.async_suspend = 1;
    clear_log();
    KT_ASSERT(t, dpm_suspend_start(PMSG_SUSPEND) == 0);
    KT_ASSERT(t, dpm_suspend_end(PMSG_SUSPEND) == 0);
    for (device* d : all) KT_EXPECT(t, kt(d)->suspended_by && kt(d)->suspended_by != current);
    KT_EXPECT(t, f.p->power.is_suspended && f.c2->power.is_noirq_suspended);
    dpm_resume_start(PMSG_RESUME);
    dpm_resume_end(PMSG_RESUME);
    auto at = [&](const char* what) { const char* p = strstr(pm_log, what); return p ? p - pm_log : -1; };
    const char* const children[] = {"C1", "C2"};
    const char* const downs[] = {"suspend", "suspend_late", "suspend_noirq"};
    const char* const ups[] = {"resume_noirq", "resume_early", "resume"};
    for (const char* child : children) {
        char down[24], up[24];
        for (const char* phase : downs) {
            snprintf(down, sizeof down, "%s:%s ", phase, child);
            snprintf(up, sizeof up, "%s:P ", phase);
            KT_EXPECT(t, at(down) >= 0 && at(down) < at(up));
        }
        for (const char* phase : ups) {
            snprintf(down, sizeof down, "%s:P ", phase);
            snprintf(up, sizeof up, "%s:%s ", phase, child);
            KT_EXPECT(t, at(down) >= 0 && at(down) < at(up));
        }
    }
    KT_EXPECT(t, !f.p->power.is_prepared && !f.p->power.is_suspended && !f.c1->power.is_late_suspended);
    for (device* d : all) d->power.async_suspend = 0;
    f.remove();
}

KTEST_SUITE(pm_direct_complete) {
    device* d = add_pm_dev("D", nullptr);
    KT_ASSERT(t, d);
    kt(d)->prepare_ret = 1;
    pm_runtime_enable(d);  // runtime-suspended, enabled
    clear_log();
    KT_ASSERT(t, dpm_suspend_start(PMSG_SUSPEND) == 0);
    KT_ASSERT(t, dpm_suspend_end(PMSG_SUSPEND) == 0);
    dpm_resume_start(PMSG_RESUME);
    dpm_resume_end(PMSG_RESUME);
    KT_EXPECT_STREQ(t, pm_log, "prepare:D complete:D ");
    KT_EXPECT(t, pm_runtime_enabled(d));
    // The same device on a freeze gets every callback.
    clear_log();
    KT_ASSERT(t, dpm_suspend_start(PMSG_FREEZE) == 0);
    dpm_resume_end(PMSG_THAW);
    KT_EXPECT_STREQ(t, pm_log, "prepare:D freeze:D thaw:D complete:D ");
    device_unregister(d);

    // A suspend aborted before such a device was reached leaves its runtime
    // PM as its driver left it (here: never enabled).
    d = add_pm_dev("D", nullptr);
    KT_ASSERT(t, d);
    kt(d)->prepare_ret = 1;
    KT_ASSERT(t, device_init_wakeup(d, true) == 0);
    unsigned count;
    KT_ASSERT(t, pm_get_wakeup_count(&count, false));
    KT_ASSERT(t, pm_save_wakeup_count(count));
    pm_wakeup_event(d, 0);
    KT_EXPECT_EQ(t, dpm_suspend_start(PMSG_SUSPEND), -EBUSY);
    dpm_resume_end(PMSG_RESUME);
    KT_EXPECT(t, !pm_runtime_enabled(d) && d->power.disable_depth == 1);
    KT_EXPECT_EQ(t, device_init_wakeup(d, false), 0);
    device_unregister(d);
}

KTEST_SUITE(pm_runtime_requests) {
    device* parent = add_pm_dev("RP", nullptr);
    device* child = add_pm_dev("RC", parent);
    KT_ASSERT(t, parent && child);
    KT_EXPECT_EQ(t, pm_runtime_suspend(child), -EACCES);  // disabled at first
    KT_ASSERT(t, pm_runtime_set_active(parent) == 0);
    KT_ASSERT(t, pm_runtime_set_active(child) == 0);
    KT_EXPECT_EQ(t, atomic_read(&parent->power.child_count), 1);
    pm_runtime_enable(parent);
    pm_runtime_enable(child);
    // An active child keeps its parent up; a used device stays up.
    KT_EXPECT_EQ(t, pm_runtime_suspend(parent), -EBUSY);
    pm_runtime_get_noresume(child);
    KT_EXPECT_EQ(t, pm_runtime_suspend(child), -EAGAIN);
    // The asynchronous put queues an idle request: idle, then suspend, then the parent follows.
    clear_log();
    KT_EXPECT_EQ(t, pm_runtime_put(child), 0);
    // Each request may queue the next one (the child's suspend asks its
    // parent to idle) while a flush runs, and a flush waits only for work
    // queued before it began: flush until the chain has reached the parent.
    for (int k = 0; k < 8 && parent->power.runtime_status != static_cast<int>(RPM_SUSPENDED); k++) flush_workqueue(pm_wq);
    KT_EXPECT_STREQ(t, pm_log, "runtime_idle:RC runtime_suspend:RC runtime_idle:RP runtime_suspend:RP ");
    KT_EXPECT_EQ(t, child->power.runtime_status, static_cast<int>(RPM_SUSPENDED));
    KT_EXPECT_EQ(t, parent->power.runtime_status, static_cast<int>(RPM_SUSPENDED));
    // A synchronous get resumes the parent first.
    clear_log();
    KT_EXPECT_EQ(t, pm_runtime_get_sync(child), 0);
    KT_EXPECT_STREQ(t, pm_log, "runtime_resume:RP runtime_resume:RC ");
    flush_workqueue(pm_wq);
    KT_EXPECT_EQ(t, parent->power.runtime_status, static_cast<int>(RPM_ACTIVE));

    // A failing suspend is recorded; requests then fail until the status is set again.
    kt(child)->rt_suspend_ret = -EIO;
    KT_EXPECT_EQ(t, pm_runtime_put_sync_suspend(child), -EIO);
    char buf[PAGE_SIZE];
    runtime_status_show(child, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "error\n");
    KT_EXPECT_EQ(t, pm_runtime_resume(child), -EINVAL);
    kt(child)->rt_suspend_ret = 0;
    KT_EXPECT_EQ(t, pm_runtime_set_active(child), 0);
    runtime_status_show(child, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "active\n");

    // The control file: "on" twice takes one reference; bad words are refused.
    int usage = atomic_read(&child->power.usage_count);
    KT_EXPECT_EQ(t, control_store(child, nullptr, "on\n", 3), 3);
    KT_EXPECT_EQ(t, control_store(child, nullptr, "on", 2), 2);
    KT_EXPECT_EQ(t, atomic_read(&child->power.usage_count), usage + 1);
    control_show(child, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "on\n");
    KT_EXPECT_EQ(t, control_store(child, nullptr, "onx", 3), -EINVAL);
    KT_EXPECT_EQ(t, control_store(child, nullptr, "auto\n", 5), 5);
    KT_EXPECT_EQ(t, atomic_read(&child->power.usage_count), usage);
    flush_workqueue(pm_wq);

    // A device marked no-I/O (one a block device rests on) has its
    // callbacks run with the task's allocations starting no I/O, and the
    // mark goes with the call.
    pm_runtime_set_memalloc_noio(child, true);
    KT_EXPECT(t, pm_runtime_resume(child) >= 0);
    clear_log();
    KT_EXPECT_EQ(t, pm_runtime_suspend(child), 0);
    KT_EXPECT_STREQ(t, pm_log, "runtime_suspend/noio:RC ");
    KT_EXPECT(t, !(current->flags & PF_MEMALLOC_NOIO));
    pm_runtime_set_memalloc_noio(child, false);
    KT_EXPECT_EQ(t, pm_runtime_resume(child), 0);
    clear_log();
    KT_EXPECT_EQ(t, pm_runtime_suspend(child), 0);
    KT_EXPECT_STREQ(t, pm_log, "runtime_suspend:RC ");
    device_unregister(child);
    device_unregister(parent);
}

KTEST_SUITE(pm_runtime_autosuspend_and_depth) {
    device* d = add_pm_dev("AS", nullptr);
    KT_ASSERT(t, d);
    KT_ASSERT(t, pm_runtime_set_active(d) == 0);
    pm_runtime_enable(d);
    char buf[PAGE_SIZE];
    KT_EXPECT_EQ(t, autosuspend_delay_ms_show(d, nullptr, buf), -EIO);
    pm_runtime_get_noresume(d);  // keeps the settings below from suspending at once
    pm_runtime_set_autosuspend_delay(d, 2000);
    d->power.last_busy = jiffies - 500;
    pm_runtime_use_autosuspend(d);
    pm_runtime_put_noidle(d);
    // The idle request only arms the timer, at last-busy + 2 s rounded to a second.
    KT_EXPECT_EQ(t, pm_runtime_idle(d), 0);
    KT_EXPECT_EQ(t, d->power.runtime_status, static_cast<int>(RPM_ACTIVE));
    KT_EXPECT(t, d->power.timer_expires && d->power.timer_autosuspends);
    KT_EXPECT_EQ(t, d->power.timer_expires, round_jiffies(d->power.last_busy + 2000));
    // A negative delay holds the device up with a reference; a valid one lets go.
    int usage = atomic_read(&d->power.usage_count);
    KT_EXPECT_EQ(t, autosuspend_delay_ms_store(d, nullptr, "-1", 2), 2);
    KT_EXPECT_EQ(t, atomic_read(&d->power.usage_count), usage + 1);
    KT_EXPECT_EQ(t, autosuspend_delay_ms_store(d, nullptr, "0x10", 4), -EINVAL);
    KT_EXPECT_EQ(t, autosuspend_delay_ms_store(d, nullptr, "0", 1), 1);
    KT_EXPECT_EQ(t, atomic_read(&d->power.usage_count), usage);
    KT_EXPECT_EQ(t, d->power.runtime_status, static_cast<int>(RPM_SUSPENDED));

    // Nested disables saturate at the count's limit instead of wrapping to enabled.
    for (int i = 0; i < 9; i++) pm_runtime_disable(d);
    KT_EXPECT_EQ(t, d->power.disable_depth, RPM_MAX_DISABLE_DEPTH);
    for (int i = 0; i < 6; i++) pm_runtime_enable(d);
    KT_EXPECT(t, !pm_runtime_enabled(d));
    pm_runtime_enable(d);
    KT_EXPECT(t, pm_runtime_enabled(d));
    pm_runtime_enable(d);  // unbalanced: warns, stays enabled
    KT_EXPECT(t, pm_runtime_enabled(d));
    device_unregister(d);
}

namespace {
// An irq-safe device whose suspend callback runs 50 ms with interrupts off.
volatile int slow_entered, slow_done;
int slow_irq_safe_suspend(device*) {
    slow_entered = 1;
    mdelay(50);
    slow_done = 1;
    return 0;
}
const dev_pm_ops slow_pm_ops = {.runtime_suspend = slow_irq_safe_suspend, .runtime_resume = kt_runtime_resume};
const device_type slow_type = {.name = "kt-pm-slow", .release = [](device* d) { kfree(kt(d)); }, .pm = &slow_pm_ops};
completion slow_thread_done;
int slow_thread_ret;
int suspend_thread(void* dev) {
    slow_thread_ret = pm_runtime_put_sync_suspend(static_cast<device*>(dev));
    complete(&slow_thread_done);
    return 0;
}
// Drops the caller's reference in a synchronous suspend on CPU 1 and waits
// until its callback runs.
bool suspend_on_cpu1(device* d) {
    slow_entered = 0;
    slow_done = 0;
    init_completion(&slow_thread_done);
    task_struct* th = kthread_create(suspend_thread, d, "pm-slow");
    if (IS_ERR(th)) return false;
    kthread_bind(th, 1);
    wake_up_process(th);
    for (int i = 0; i < 1000 && !slow_entered; i++) msleep(1);
    return slow_entered;
}
}  // namespace

// Requests meeting a suspend that runs on the other CPU: the barrier waits
// for it even for an irq-safe device, which spins instead of sleeping, and
// a resume that may not wait is deferred until the suspend ends.
KTEST_SUITE(pm_runtime_irq_safe_suspend_in_progress) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned() && cpu_online(1));
    auto* k = static_cast<kt_pm_dev*>(kzalloc(sizeof(kt_pm_dev), GFP_KERNEL));
    KT_ASSERT(t, k);
    device* d = &k->dev;
    device_initialize(d);
    d->type = &slow_type;
    KT_ASSERT(t, dev_set_name(d, "IS") == 0 && device_add(d) == 0);
    pm_runtime_irq_safe(d);
    KT_ASSERT(t, pm_runtime_set_active(d) == 0);
    pm_runtime_enable(d);
    pm_runtime_get_noresume(d);
    KT_ASSERT(t, suspend_on_cpu1(d));
    KT_EXPECT_EQ(t, pm_runtime_barrier(d), 0);
    KT_EXPECT(t, slow_done);
    KT_EXPECT_EQ(t, d->power.runtime_status, static_cast<int>(RPM_SUSPENDED));
    wait_for_completion(&slow_thread_done);
    KT_EXPECT_EQ(t, slow_thread_ret, 0);
    // A resume that may not wait, asked while the suspend runs, is carried
    // out as soon as the suspend ends, and the suspend reports EAGAIN.
    // (The references keep the idle requests after each resume from
    // suspending the device on their own.)
    KT_ASSERT(t, pm_runtime_get_sync(d) == 0);
    flush_workqueue(pm_wq);
    KT_ASSERT(t, suspend_on_cpu1(d));
    KT_EXPECT_EQ(t, __pm_runtime_resume(d, RPM_GET_PUT | RPM_NOWAIT), 0);
    wait_for_completion(&slow_thread_done);
    KT_EXPECT_EQ(t, slow_thread_ret, -EAGAIN);
    KT_EXPECT_EQ(t, d->power.runtime_status, static_cast<int>(RPM_ACTIVE));
    pm_runtime_put_noidle(d);
    device_unregister(d);
}
