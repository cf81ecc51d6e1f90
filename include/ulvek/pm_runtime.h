// Runtime power management: devices powered down while the system runs.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/device.h>
#include <ulvek/jiffies.h>
#include <ulvek/pm.h>

extern "C" {
int __pm_runtime_idle(device* dev, int rpmflags);
int __pm_runtime_suspend(device* dev, int rpmflags);
int __pm_runtime_resume(device* dev, int rpmflags);
int pm_schedule_suspend(device* dev, unsigned int delay);
int pm_runtime_barrier(device* dev);
void __pm_runtime_disable(device* dev, bool check_resume);
void pm_runtime_enable(device* dev);
void pm_runtime_forbid(device* dev);
void pm_runtime_allow(device* dev);
void pm_runtime_no_callbacks(device* dev);
void pm_runtime_irq_safe(device* dev);
void pm_runtime_set_autosuspend_delay(device* dev, int delay);
void __pm_runtime_use_autosuspend(device* dev, bool use);
unsigned long pm_runtime_autosuspend_expiration(device* dev);
int __pm_runtime_set_status(device* dev, unsigned int status);
int pm_runtime_force_suspend(device* dev);
int pm_runtime_force_resume(device* dev);
void pm_runtime_set_memalloc_noio(device* dev, bool enable);
void pm_runtime_init(device* dev);
void pm_runtime_remove(device* dev);
void update_pm_runtime_accounting(device* dev);
// The runtime part of a device's "power" directory.
long control_show(device* dev, device_attr* attr, char* buf);
long control_store(device* dev, device_attr* attr, const char* buf, size_t n);
long runtime_status_show(device* dev, device_attr* attr, char* buf);
long autosuspend_delay_ms_show(device* dev, device_attr* attr, char* buf);
long autosuspend_delay_ms_store(device* dev, device_attr* attr, const char* buf, size_t n);
}

static inline int pm_runtime_idle(device* dev) { return __pm_runtime_idle(dev, 0); }
static inline int pm_runtime_suspend(device* dev) { return __pm_runtime_suspend(dev, 0); }
static inline int pm_runtime_autosuspend(device* dev) { return __pm_runtime_suspend(dev, RPM_AUTO); }
static inline int pm_runtime_resume(device* dev) { return __pm_runtime_resume(dev, 0); }
static inline int pm_request_idle(device* dev) { return __pm_runtime_idle(dev, RPM_ASYNC); }
static inline int pm_request_resume(device* dev) { return __pm_runtime_resume(dev, RPM_ASYNC); }
static inline int pm_request_autosuspend(device* dev) { return __pm_runtime_suspend(dev, RPM_ASYNC | RPM_AUTO); }
static inline int pm_runtime_get(device* dev) { return __pm_runtime_resume(dev, RPM_GET_PUT | RPM_ASYNC); }
static inline int pm_runtime_get_sync(device* dev) { return __pm_runtime_resume(dev, RPM_GET_PUT); }
static inline int pm_runtime_put(device* dev) { return __pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC); }
static inline int pm_runtime_put_autosuspend(device* dev) {
    return __pm_runtime_suspend(dev, RPM_GET_PUT | RPM_ASYNC | RPM_AUTO);
}
static inline int pm_runtime_put_sync(device* dev) { return __pm_runtime_idle(dev, RPM_GET_PUT); }
static inline int pm_runtime_put_sync_suspend(device* dev) { return __pm_runtime_suspend(dev, RPM_GET_PUT); }
static inline void pm_runtime_get_noresume(device* dev) { atomic_inc(&dev->power.usage_count); }
static inline void pm_runtime_put_noidle(device* dev) { atomic_add_unless(&dev->power.usage_count, -1, 0); }
static inline void pm_runtime_disable(device* dev) { __pm_runtime_disable(dev, true); }
static inline int pm_runtime_set_active(device* dev) { return __pm_runtime_set_status(dev, RPM_ACTIVE); }
static inline void pm_runtime_set_suspended(device* dev) { ignore_result(__pm_runtime_set_status(dev, RPM_SUSPENDED)); }
static inline bool pm_runtime_suspended(device* dev) {
    return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth;
}
static inline bool pm_runtime_enabled(device* dev) { return !dev->power.disable_depth; }
static inline void pm_runtime_mark_last_busy(device* dev) { write_once(dev->power.last_busy, jiffies); }
static inline void pm_runtime_use_autosuspend(device* dev) { __pm_runtime_use_autosuspend(dev, true); }
static inline void pm_runtime_dont_use_autosuspend(device* dev) { __pm_runtime_use_autosuspend(dev, false); }
