// The runtime files of a device's "power" directory: control, runtime_status,
// the two accounted times and the autosuspend delay.
#include <ulvek/export.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/kstrtox.h>
#include <ulvek/ktime.h>
#include <ulvek/pm_qos.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/string.h>
#include <asm/page.h>

#include "power.h"

namespace {

constexpr char CTRL_AUTO[] = "auto";
constexpr char CTRL_ON[] = "on";

// The text up to the first newline equals word exactly.
bool is_word(const char* buf, size_t n, const char* word) {
    const char* nl = static_cast<const char*>(memchr(buf, '\n', n));
    size_t len = nl ? static_cast<size_t>(nl - buf) : n;
    return len == strlen(word) && !strncmp(buf, word, len);
}

// The text is word, or word and one newline.
bool is_exactly(const char* buf, size_t n, const char* word) {
    size_t len = strlen(word);
    return (n == len || (n == len + 1 && buf[len] == '\n')) && !memcmp(buf, word, len);
}

long show_time(device* dev, char* buf, bool suspended) {
    spin_lock_irq(&dev->power.lock);
    update_pm_runtime_accounting(dev);
    unsigned long t = suspended ? dev->power.suspended_jiffies : dev->power.active_jiffies;
    spin_unlock_irq(&dev->power.lock);
    return snprintf(buf, PAGE_SIZE, "%i\n", jiffies_to_msecs(t));
}

}  // namespace

long control_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%s\n", dev->power.runtime_auto ? CTRL_AUTO : CTRL_ON);
}

long control_store(device* dev, device_attr*, const char* buf, size_t n) {
    device_lock(dev);
    long ret = n;
    if (is_word(buf, n, CTRL_AUTO))
        pm_runtime_allow(dev);
    else if (is_word(buf, n, CTRL_ON))
        pm_runtime_forbid(dev);
    else
        ret = -EINVAL;
    device_unlock(dev);
    return ret;
}

long runtime_status_show(device* dev, device_attr*, char* buf) {
    const char* p;
    if (dev->power.runtime_error) {
        p = "error\n";
    } else if (dev->power.disable_depth) {
        p = "unsupported\n";
    } else {
        switch (dev->power.runtime_status) {
        case RPM_SUSPENDED:
            p = "suspended\n";
            break;
        case RPM_SUSPENDING:
            p = "suspending\n";
            break;
        case RPM_RESUMING:
            p = "resuming\n";
            break;
        case RPM_ACTIVE:
            p = "active\n";
            break;
        default:
            return -EIO;
        }
    }
    return snprintf(buf, PAGE_SIZE, "%s", p);
}

long runtime_suspended_time_show(device* dev, device_attr*, char* buf) { return show_time(dev, buf, true); }
long runtime_active_time_show(device* dev, device_attr*, char* buf) { return show_time(dev, buf, false); }

long autosuspend_delay_ms_show(device* dev, device_attr*, char* buf) {
    if (!dev->power.use_autosuspend) return -EIO;
    return snprintf(buf, PAGE_SIZE, "%d\n", dev->power.autosuspend_delay);
}

long autosuspend_delay_ms_store(device* dev, device_attr*, const char* buf, size_t n) {
    if (!dev->power.use_autosuspend) return -EIO;
    long delay;
    if (kstrtol(buf, 10, &delay) != 0 || delay != static_cast<int>(delay)) return -EINVAL;
    device_lock(dev);
    pm_runtime_set_autosuspend_delay(dev, static_cast<int>(delay));
    device_unlock(dev);
    return n;
}

// The runtime group of the "power" directory; sysfs merges it into the directory.
namespace {
device_attr dev_attr_runtime_status = {{"runtime_status", 0444}, runtime_status_show, nullptr};
device_attr dev_attr_control = {{"control", 0644}, control_show, control_store};
device_attr dev_attr_runtime_suspended_time = {{"runtime_suspended_time", 0444}, runtime_suspended_time_show, nullptr};
device_attr dev_attr_runtime_active_time = {{"runtime_active_time", 0444}, runtime_active_time_show, nullptr};
device_attr dev_attr_autosuspend_delay_ms = {{"autosuspend_delay_ms", 0644}, autosuspend_delay_ms_show,
                                             autosuspend_delay_ms_store};
attribute* runtime_attrs[] = {&dev_attr_runtime_status.attr, &dev_attr_control.attr,
                              &dev_attr_runtime_suspended_time.attr, &dev_attr_runtime_active_time.attr,
                              &dev_attr_autosuspend_delay_ms.attr, nullptr};
}  // namespace

const char power_group_name[] = "power";
EXPORT_SYMBOL(power_group_name);
const attribute_group pm_runtime_attr_group = {.name = power_group_name, .attrs = runtime_attrs};

// ---- wake-up files ----
namespace {

constexpr s64 NSEC_PER_MSEC_ = 1000000;

long wakeup_show(device* dev, device_attr*, char* buf) {
    const char* state = "";
    if (dev->power.can_wakeup) state = dev->power.wakeup ? "enabled" : "disabled";
    return snprintf(buf, PAGE_SIZE, "%s\n", state);
}

long wakeup_store(device* dev, device_attr*, const char* buf, size_t n) {
    if (!dev->power.can_wakeup) return -EINVAL;
    if (is_word(buf, n, "enabled"))
        ignore_result(device_set_wakeup_enable(dev, true));
    else if (is_word(buf, n, "disabled"))
        ignore_result(device_set_wakeup_enable(dev, false));
    else
        return -EINVAL;
    return n;
}

// One statistic of the device's source, read under the power lock; an empty
// line without a source.
enum class wstat { events, active_count, aborts, expires, active, total_ms, max_ms, last_ms };

long wakeup_stat_show(device* dev, char* buf, wstat which) {
    spin_lock_irq(&dev->power.lock);
    wakeup_source* ws = dev->power.wakeup;
    long long v = 0;
    if (ws) {
        switch (which) {
        case wstat::events: v = static_cast<long long>(ws->event_count); break;
        case wstat::active_count: v = static_cast<long long>(ws->active_count); break;
        case wstat::aborts: v = static_cast<long long>(ws->wakeup_count); break;
        case wstat::expires: v = static_cast<long long>(ws->expire_count); break;
        case wstat::active: v = ws->active; break;
        case wstat::total_ms: v = static_cast<long long>(__ktime_divns(ws->total_time, NSEC_PER_MSEC_)); break;
        case wstat::max_ms: v = static_cast<long long>(__ktime_divns(ws->max_time, NSEC_PER_MSEC_)); break;
        case wstat::last_ms: v = static_cast<long long>(__ktime_divns(ws->last_time, NSEC_PER_MSEC_)); break;
        }
    }
    spin_unlock_irq(&dev->power.lock);
    return ws ? snprintf(buf, PAGE_SIZE, "%lld\n", v) : snprintf(buf, PAGE_SIZE, "\n");
}

template <wstat W>
long wakeup_stat(device* dev, device_attr*, char* buf) {
    return wakeup_stat_show(dev, buf, W);
}

device_attr dev_attr_wakeup = {{"wakeup", 0644}, wakeup_show, wakeup_store};
device_attr wakeup_stat_attrs[] = {
    {{"wakeup_count", 0444}, wakeup_stat<wstat::events>, nullptr},
    {{"wakeup_active_count", 0444}, wakeup_stat<wstat::active_count>, nullptr},
    {{"wakeup_abort_count", 0444}, wakeup_stat<wstat::aborts>, nullptr},
    {{"wakeup_expire_count", 0444}, wakeup_stat<wstat::expires>, nullptr},
    {{"wakeup_active", 0444}, wakeup_stat<wstat::active>, nullptr},
    {{"wakeup_total_time_ms", 0444}, wakeup_stat<wstat::total_ms>, nullptr},
    {{"wakeup_max_time_ms", 0444}, wakeup_stat<wstat::max_ms>, nullptr},
    {{"wakeup_last_time_ms", 0444}, wakeup_stat<wstat::last_ms>, nullptr},
};
attribute* wakeup_attrs[] = {&dev_attr_wakeup.attr,          &wakeup_stat_attrs[0].attr, &wakeup_stat_attrs[1].attr,
                             &wakeup_stat_attrs[2].attr,     &wakeup_stat_attrs[3].attr, &wakeup_stat_attrs[4].attr,
                             &wakeup_stat_attrs[5].attr,     &wakeup_stat_attrs[6].attr, &wakeup_stat_attrs[7].attr,
                             nullptr};
const attribute_group pm_wakeup_attr_group = {.name = power_group_name, .attrs = wakeup_attrs};

// ---- QoS files ----

constexpr char LATENCY_AUTO[] = "auto";
constexpr char LATENCY_ANY[] = "any";

long latency_tolerance_show(device* dev, device_attr*, char* buf) {
    s32 value = dev_pm_qos_get_user_latency_tolerance(dev);
    if (value < 0) return snprintf(buf, PAGE_SIZE, "%s\n", LATENCY_AUTO);
    if (value == PM_QOS_LATENCY_ANY) return snprintf(buf, PAGE_SIZE, "%s\n", LATENCY_ANY);
    return snprintf(buf, PAGE_SIZE, "%d\n", value);
}

long latency_tolerance_store(device* dev, device_attr*, const char* buf, size_t n) {
    s32 value;
    if (kstrtos32(buf, 0, &value) == 0) {
        // A negative number drops the request, as "auto" does.
    } else if (is_exactly(buf, n, LATENCY_AUTO)) {
        value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
    } else if (is_exactly(buf, n, LATENCY_ANY)) {
        value = PM_QOS_LATENCY_ANY;
    } else {
        return -EINVAL;
    }
    int ret = dev_pm_qos_update_user_latency_tolerance(dev, value);
    return ret < 0 ? ret : static_cast<long>(n);
}

dev_qos_request* user_request(device* dev, dev_qos_request* dev_pm_qos::*slot) {
    return static_cast<dev_pm_qos*>(dev->power.qos)->*slot;
}

long resume_latency_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", user_request(dev, &dev_pm_qos::resume_latency_req)->data.pnode.prio);
}

long resume_latency_store(device* dev, device_attr*, const char* buf, size_t n) {
    s32 value;
    if (kstrtos32(buf, 0, &value) != 0 || value < 0) return -EINVAL;
    int ret = dev_pm_qos_update_request(user_request(dev, &dev_pm_qos::resume_latency_req), value);
    return ret < 0 ? ret : static_cast<long>(n);
}

template <s32 MASK>
long qos_flag_show(device* dev, device_attr*, char* buf) {
    s32 flags = user_request(dev, &dev_pm_qos::flags_req)->data.flr.flags;
    return snprintf(buf, PAGE_SIZE, "%d\n", (flags & MASK) ? 1 : 0);
}

template <s32 MASK>
long qos_flag_store(device* dev, device_attr*, const char* buf, size_t n) {
    int set;
    if (kstrtoint(buf, 0, &set) != 0 || set < 0 || set > 1) return -EINVAL;
    int ret = dev_pm_qos_update_flags(dev, MASK, set);
    return ret < 0 ? ret : static_cast<long>(n);
}

device_attr dev_attr_pm_qos_latency_tolerance_us = {{"pm_qos_latency_tolerance_us", 0644}, latency_tolerance_show,
                                                    latency_tolerance_store};
device_attr dev_attr_pm_qos_resume_latency_us = {{"pm_qos_resume_latency_us", 0644}, resume_latency_show,
                                                 resume_latency_store};
device_attr dev_attr_pm_qos_no_power_off = {{"pm_qos_no_power_off", 0644}, qos_flag_show<PM_QOS_FLAG_NO_POWER_OFF>,
                                            qos_flag_store<PM_QOS_FLAG_NO_POWER_OFF>};
device_attr dev_attr_pm_qos_remote_wakeup = {{"pm_qos_remote_wakeup", 0644}, qos_flag_show<PM_QOS_FLAG_REMOTE_WAKEUP>,
                                             qos_flag_store<PM_QOS_FLAG_REMOTE_WAKEUP>};
attribute* latency_tolerance_attrs[] = {&dev_attr_pm_qos_latency_tolerance_us.attr, nullptr};
attribute* resume_latency_attrs[] = {&dev_attr_pm_qos_resume_latency_us.attr, nullptr};
attribute* qos_flags_attrs[] = {&dev_attr_pm_qos_no_power_off.attr, &dev_attr_pm_qos_remote_wakeup.attr, nullptr};
const attribute_group pm_qos_latency_tolerance_attr_group = {.name = power_group_name,
                                                             .attrs = latency_tolerance_attrs};
const attribute_group pm_qos_resume_latency_attr_group = {.name = power_group_name, .attrs = resume_latency_attrs};
const attribute_group pm_qos_flags_attr_group = {.name = power_group_name, .attrs = qos_flags_attrs};

// The directory itself: no files of its own.
attribute* no_attrs[] = {nullptr};
const attribute_group pm_attr_group = {.name = power_group_name, .attrs = no_attrs};

}  // namespace

int dpm_sysfs_add(device* dev) {
    int rc = sysfs_create_group(&dev->kobj, &pm_attr_group);
    if (rc) return rc;
    if (!dev->power.no_callbacks) {
        rc = sysfs_merge_group(&dev->kobj, &pm_runtime_attr_group);
        if (rc) goto err_out;
    }
    if (dev->power.can_wakeup) {
        rc = sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group);
        if (rc) goto err_runtime;
    }
    if (dev->power.set_latency_tolerance) {
        rc = sysfs_merge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
        if (rc) goto err_wakeup;
    }
    return 0;
err_wakeup:
    sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
err_runtime:
    sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group);
err_out:
    sysfs_remove_group(&dev->kobj, &pm_attr_group);
    return rc;
}

void dpm_sysfs_remove(device* dev) {
    sysfs_unmerge_group(&dev->kobj, &pm_qos_latency_tolerance_attr_group);
    dev_pm_qos_constraints_destroy(dev);
    rpm_sysfs_remove(dev);
    sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group);
    sysfs_remove_group(&dev->kobj, &pm_attr_group);
}

int wakeup_sysfs_add(device* dev) { return sysfs_merge_group(&dev->kobj, &pm_wakeup_attr_group); }
void wakeup_sysfs_remove(device* dev) { sysfs_unmerge_group(&dev->kobj, &pm_wakeup_attr_group); }
void rpm_sysfs_remove(device* dev) { sysfs_unmerge_group(&dev->kobj, &pm_runtime_attr_group); }
int pm_qos_sysfs_add_resume_latency(device* dev) {
    return sysfs_merge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}
void pm_qos_sysfs_remove_resume_latency(device* dev) {
    sysfs_unmerge_group(&dev->kobj, &pm_qos_resume_latency_attr_group);
}
int pm_qos_sysfs_add_flags(device* dev) { return sysfs_merge_group(&dev->kobj, &pm_qos_flags_attr_group); }
void pm_qos_sysfs_remove_flags(device* dev) { sysfs_unmerge_group(&dev->kobj, &pm_qos_flags_attr_group); }
