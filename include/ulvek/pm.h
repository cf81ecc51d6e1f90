// Device power management: the callback table, the power record every
// device carries, system-sleep phases and the wake-up sources they consult.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/completion.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct device;
struct wakeup_source;

// Transition events: legacy callbacks and modules see these codes.
constexpr int PM_EVENT_ON = 0x0000;
constexpr int PM_EVENT_FREEZE = 0x0001;
constexpr int PM_EVENT_SUSPEND = 0x0002;
constexpr int PM_EVENT_HIBERNATE = 0x0004;
constexpr int PM_EVENT_QUIESCE = 0x0008;
constexpr int PM_EVENT_RESUME = 0x0010;
constexpr int PM_EVENT_THAW = 0x0020;
constexpr int PM_EVENT_RESTORE = 0x0040;
constexpr int PM_EVENT_RECOVER = 0x0080;
// Set in the event of a runtime (automatic) transition.
constexpr int PM_EVENT_AUTO = 0x0400;

struct pm_message {
    int event;
};
using pm_message_t = pm_message;

constexpr pm_message PMSG_ON = {PM_EVENT_ON};
constexpr pm_message PMSG_FREEZE = {PM_EVENT_FREEZE};
constexpr pm_message PMSG_SUSPEND = {PM_EVENT_SUSPEND};
constexpr pm_message PMSG_HIBERNATE = {PM_EVENT_HIBERNATE};
constexpr pm_message PMSG_QUIESCE = {PM_EVENT_QUIESCE};
constexpr pm_message PMSG_RESUME = {PM_EVENT_RESUME};
constexpr pm_message PMSG_THAW = {PM_EVENT_THAW};
constexpr pm_message PMSG_RESTORE = {PM_EVENT_RESTORE};
constexpr pm_message PMSG_RECOVER = {PM_EVENT_RECOVER};

// The 23 callbacks of a PM domain, type, class, bus or driver; a null slot
// has nothing to do and succeeds.
struct dev_pm_ops {
    int (*prepare)(device* dev);
    void (*complete)(device* dev);
    int (*suspend)(device* dev);
    int (*resume)(device* dev);
    int (*freeze)(device* dev);
    int (*thaw)(device* dev);
    int (*poweroff)(device* dev);
    int (*restore)(device* dev);
    int (*suspend_late)(device* dev);
    int (*resume_early)(device* dev);
    int (*freeze_late)(device* dev);
    int (*thaw_early)(device* dev);
    int (*poweroff_late)(device* dev);
    int (*restore_early)(device* dev);
    int (*suspend_noirq)(device* dev);
    int (*resume_noirq)(device* dev);
    int (*freeze_noirq)(device* dev);
    int (*thaw_noirq)(device* dev);
    int (*poweroff_noirq)(device* dev);
    int (*restore_noirq)(device* dev);
    int (*runtime_suspend)(device* dev);
    int (*runtime_resume)(device* dev);
    int (*runtime_idle)(device* dev);
};

// A PM domain: its record begins with the callbacks.
struct dev_pm_domain {
    dev_pm_ops ops;
    void (*detach)(device* dev, bool power_off);
};

enum rpm_status : int { RPM_ACTIVE = 0, RPM_RESUMING = 1, RPM_SUSPENDED = 2, RPM_SUSPENDING = 3 };
enum rpm_request : int { RPM_REQ_NONE = 0, RPM_REQ_IDLE = 1, RPM_REQ_SUSPEND = 2, RPM_REQ_AUTOSUSPEND = 3, RPM_REQ_RESUME = 4 };

// Request flags.
constexpr int RPM_ASYNC = 0x01;
constexpr int RPM_NOWAIT = 0x02;
constexpr int RPM_GET_PUT = 0x04;
constexpr int RPM_AUTO = 0x08;

constexpr unsigned RPM_MAX_DISABLE_DEPTH = 7;  // the depth is a 3-bit count

// The power part of every device.
struct dev_pm_info {
    pm_message power_state;
    unsigned can_wakeup : 1;
    unsigned async_suspend : 1;
    unsigned is_prepared : 1;
    unsigned is_suspended : 1;
    unsigned is_noirq_suspended : 1;
    unsigned is_late_suspended : 1;
    unsigned ignore_children : 1;
    unsigned early_init : 1;
    unsigned direct_complete : 1;
    spinlock lock;  // guards: the flags and the runtime fields below
    list_link entry;  // place in the sleep lists; empty while on none
    ::completion completion;
    wakeup_source* wakeup;
    unsigned wakeup_path : 1;
    unsigned syscore : 1;
    // Runtime PM.
    timer_list suspend_timer;
    unsigned long timer_expires;
    work_item work;
    waitqueue_head wait_queue;
    atomic_t usage_count;
    atomic_t child_count;
    unsigned disable_depth : 3;
    unsigned idle_notification : 1;
    unsigned request_pending : 1;
    unsigned deferred_resume : 1;
    unsigned run_wake : 1;
    unsigned runtime_auto : 1;
    unsigned no_callbacks : 1;
    unsigned irq_safe : 1;
    unsigned use_autosuspend : 1;
    unsigned timer_autosuspends : 1;
    unsigned memalloc_noio : 1;
    int request;
    int runtime_status;
    int runtime_error;
    int autosuspend_delay;
    unsigned long last_busy;
    unsigned long active_jiffies;
    unsigned long suspended_jiffies;
    unsigned long accounting_timestamp;
    void* subsys_data;
    void (*set_latency_tolerance)(device* dev, s32 value);
    void* qos;
};
using device_power_state = dev_pm_info;

// System-sleep statistics of the last transitions.
constexpr int REC_FAILED_NUM = 2;
enum suspend_stat_step : int {
    SUSPEND_FREEZE = 1,
    SUSPEND_PREPARE,
    SUSPEND_SUSPEND,
    SUSPEND_SUSPEND_LATE,
    SUSPEND_SUSPEND_NOIRQ,
    SUSPEND_RESUME_NOIRQ,
    SUSPEND_RESUME_EARLY,
    SUSPEND_RESUME,
};
struct suspend_stats {
    int success, fail;
    int failed_freeze, failed_prepare, failed_suspend, failed_suspend_late, failed_suspend_noirq;
    int failed_resume, failed_resume_early, failed_resume_noirq;
    int last_failed_dev;
    char failed_devs[REC_FAILED_NUM][40];
    int last_failed_errno;
    int errno_[REC_FAILED_NUM];
    int last_failed_step;
    suspend_stat_step failed_steps[REC_FAILED_NUM];
};

extern "C" {
extern struct suspend_stats suspend_stats;
extern int pm_async_enabled;

const char* pm_verb(int event);
// Write the next slot of a statistics ring.
void dpm_save_failed_step(suspend_stat_step step);
void dpm_save_failed_errno(int err);

// Phases, in the order a sleep transition calls them.
__must_check int dpm_prepare(pm_message_t state);
__must_check int dpm_suspend(pm_message_t state);
__must_check int dpm_suspend_start(pm_message_t state);
__must_check int dpm_suspend_late(pm_message_t state);
__must_check int dpm_suspend_noirq(pm_message_t state);
__must_check int dpm_suspend_end(pm_message_t state);
void dpm_resume_noirq(pm_message_t state);
void dpm_resume_early(pm_message_t state);
void dpm_resume_start(pm_message_t state);
void dpm_resume(pm_message_t state);
void dpm_complete(pm_message_t state);
void dpm_resume_end(pm_message_t state);

// The device core's side.
void device_pm_sleep_init(device* dev);
void device_pm_add(device* dev);
void device_pm_remove(device* dev);
void device_pm_lock();
void device_pm_unlock();
void device_pm_move_before(device* deva, device* devb);
void device_pm_move_after(device* deva, device* devb);
void device_pm_move_last(device* dev);
void dpm_for_each_dev(void* data, void (*fn)(device* dev, void* data));
int device_pm_wait_for_dev(device* sub, device* dev);
void __suspend_report_result(const char* function, void* fn, int ret);

// Generic callbacks: the bound driver's slot, or 0 without one.
int pm_generic_prepare(device* dev);
void pm_generic_complete(device* dev);
int pm_generic_suspend(device* dev);
int pm_generic_suspend_late(device* dev);
int pm_generic_suspend_noirq(device* dev);
int pm_generic_resume(device* dev);
int pm_generic_resume_early(device* dev);
int pm_generic_resume_noirq(device* dev);
int pm_generic_freeze(device* dev);
int pm_generic_freeze_late(device* dev);
int pm_generic_freeze_noirq(device* dev);
int pm_generic_thaw(device* dev);
int pm_generic_thaw_early(device* dev);
int pm_generic_thaw_noirq(device* dev);
int pm_generic_poweroff(device* dev);
int pm_generic_poweroff_late(device* dev);
int pm_generic_poweroff_noirq(device* dev);
int pm_generic_restore(device* dev);
int pm_generic_restore_early(device* dev);
int pm_generic_restore_noirq(device* dev);
int pm_generic_runtime_suspend(device* dev);
int pm_generic_runtime_resume(device* dev);

// PM domains: no provider exists on this board, so attaching finds none.
__must_check int dev_pm_domain_attach(device* dev, bool power_on);
void dev_pm_domain_detach(device* dev, bool power_off);

// A reference-counted per-device record for a bus or domain (its clock list).
__must_check int dev_pm_get_subsys_data(device* dev);
void dev_pm_put_subsys_data(device* dev);

// Wake-up sources.
struct wakeup_source {
    const char* name;
    list_link entry;
    spinlock lock;  // guards: the fields below
    timer_list timer;
    unsigned long timer_expires;  // 0: no timer armed
    s64 total_time;               // of completed activities, ns
    s64 max_time;
    s64 last_time;  // monotonic ns of the last activation or relax
    s64 start_prevent_time;
    s64 prevent_sleep_time;  // automatic sleep does not exist here: stays 0
    unsigned long event_count, active_count, relax_count, expire_count, wakeup_count;
    bool active;
    bool autosleep_enabled;
};
void wakeup_source_prepare(wakeup_source* ws, const char* name);
wakeup_source* wakeup_source_create(const char* name);
void wakeup_source_add(wakeup_source* ws);
void wakeup_source_remove(wakeup_source* ws);
void wakeup_source_drop(wakeup_source* ws);
void wakeup_source_destroy(wakeup_source* ws);
wakeup_source* wakeup_source_register(const char* name);
void wakeup_source_unregister(wakeup_source* ws);
int device_wakeup_enable(device* dev);
int device_wakeup_disable(device* dev);
int device_init_wakeup(device* dev, bool enable);
// Adds or removes the wake-up files of a registered device first.
void device_set_wakeup_capable(device* dev, bool capable);
int device_set_wakeup_enable(device* dev, bool enable);
void __pm_stay_awake(wakeup_source* ws);
void __pm_relax(wakeup_source* ws);
void __pm_wakeup_event(wakeup_source* ws, unsigned int msec);
void pm_stay_awake(device* dev);
void pm_relax(device* dev);
void pm_wakeup_event(device* dev, unsigned int msec);
// Reads the completed-event count (with block, once no event is in
// progress or a signal came); false while events are in progress.
bool pm_get_wakeup_count(unsigned int* count, bool block);
// Arms the abort check of a transition; false when events arrived since count.
bool pm_save_wakeup_count(unsigned int count);
extern bool events_check_enabled;
bool pm_wakeup_pending();
void pm_system_wakeup();
void pm_wakeup_clear();
void pm_print_active_wakeup_sources();
// The name of every device's "power" directory, for drivers merging groups into it.
extern const char power_group_name[];
}
