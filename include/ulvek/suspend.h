// System sleep: the states, the platform's operation tables, the
// power-management mutex and event chain, and the /sys/power directory.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/types.h>

struct kobject;
struct workqueue;

using suspend_state_t = int;
constexpr suspend_state_t PM_SUSPEND_ON = 0;
constexpr suspend_state_t PM_SUSPEND_FREEZE = 1;
constexpr suspend_state_t PM_SUSPEND_STANDBY = 2;
constexpr suspend_state_t PM_SUSPEND_MEM = 3;
constexpr suspend_state_t PM_SUSPEND_MIN = PM_SUSPEND_FREEZE;
constexpr suspend_state_t PM_SUSPEND_MAX = 4;

// The platform's side of standby and mem; a null slot is skipped.
struct platform_suspend_ops {
    int (*valid)(suspend_state_t state);
    int (*begin)(suspend_state_t state);
    int (*prepare)();
    int (*prepare_late)();
    int (*enter)(suspend_state_t state);
    void (*wake)();
    void (*finish)();
    bool (*suspend_again)();
    void (*end)();
    void (*recover)();
};

struct platform_freeze_ops {
    int (*begin)();
    int (*prepare)();
    void (*restore)();
    void (*end)();
};

// Events of the power-management chain.
constexpr unsigned long PM_HIBERNATION_PREPARE = 1;
constexpr unsigned long PM_POST_HIBERNATION = 2;
constexpr unsigned long PM_SUSPEND_PREPARE = 3;
constexpr unsigned long PM_POST_SUSPEND = 4;
constexpr unsigned long PM_RESTORE_PREPARE = 5;
constexpr unsigned long PM_POST_RESTORE = 6;

extern "C" {
extern mutex pm_mutex;  // serialises suspend, hibernation and the snapshot device
extern kobject* power_kobj;
extern workqueue* pm_wq;
extern const char* pm_states[PM_SUSPEND_MAX];
extern const platform_suspend_ops* suspend_ops;
extern bool relative_states;

int register_pm_notifier(notifier* nb);
int unregister_pm_notifier(notifier* nb);
int pm_notifier_call_chain(unsigned long event);

// The lock configuration paths take: the holder is never waited for by the freezer.
void lock_system_sleep();
void unlock_system_sleep();

void suspend_set_ops(const platform_suspend_ops* ops);
void freeze_set_ops(const platform_freeze_ops* ops);
int suspend_valid_only_mem(suspend_state_t state);
__must_check int pm_suspend(suspend_state_t state);
__must_check int suspend_devices_and_enter(suspend_state_t state);
void freeze_wake();
__must_check int hibernate();
// Looks for a hibernation image on the resume device and restores it.
__must_check int software_resume();
bool hibernation_available();
// A platform's own way into and out of hibernation; every slot but
// recover must be given.
struct platform_hibernation_ops {
    int (*begin)();
    void (*end)();
    int (*pre_snapshot)();
    void (*finish)();
    int (*prepare)();
    int (*enter)();
    void (*leave)();
    int (*pre_restore)();
    void (*restore_cleanup)();
    void (*recover)();
};
// Installing selects the "platform" mode; removing (null) turns it back
// into "shutdown".
void hibernation_set_ops(const platform_hibernation_ops* ops);
// Powers down through the platform operations: -ENOSYS without them.
__must_check int hibernation_platform_enter();
// True while hibernation_platform_enter has the devices suspended.
bool system_entering_hibernation();

void arch_suspend_disable_irqs();
void arch_suspend_enable_irqs();

// The allocator may not start I/O while devices sleep.
void pm_restrict_gfp_mask();
void pm_restore_gfp_mask();
// True while the allocator may not start I/O or file-system work.
bool pm_suspended_storage();

// The other processors, taken down around the platform's sleep.
__must_check int disable_nonboot_cpus();
void enable_nonboot_cpus();
}
