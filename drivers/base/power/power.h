// Private declarations of device power management.
#pragma once

#include <ulvek/device.h>
#include <ulvek/pm.h>

// The table that decides a device's callbacks: its PM domain's, else its
// type's, class's or bus's, the first present; null when none is.
const dev_pm_ops* pm_provider_ops(device* dev);

// The "power" directory of a device and the groups merged into it.
__must_check int dpm_sysfs_add(device* dev);
void dpm_sysfs_remove(device* dev);
__must_check int wakeup_sysfs_add(device* dev);
void wakeup_sysfs_remove(device* dev);
void rpm_sysfs_remove(device* dev);
__must_check int pm_qos_sysfs_add_resume_latency(device* dev);
void pm_qos_sysfs_remove_resume_latency(device* dev);
__must_check int pm_qos_sysfs_add_flags(device* dev);
void pm_qos_sysfs_remove_flags(device* dev);
