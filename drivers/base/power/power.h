// Private declarations of device power management.
#pragma once

#include <ulvek/device.h>
#include <ulvek/pm.h>

// The table that decides a device's callbacks: its PM domain's, else its
// type's, class's or bus's, the first present; null when none is.
const dev_pm_ops* pm_provider_ops(device* dev);
