// The runtime files of a device's "power" directory: control, runtime_status,
// the two accounted times and the autosuspend delay.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/kstrtox.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/string.h>
#include <asm/page.h>

namespace {

constexpr char CTRL_AUTO[] = "auto";
constexpr char CTRL_ON[] = "on";

// The text up to the first newline equals word exactly.
bool is_word(const char* buf, size_t n, const char* word) {
    const char* nl = static_cast<const char*>(memchr(buf, '\n', n));
    size_t len = nl ? static_cast<size_t>(nl - buf) : n;
    return len == strlen(word) && !strncmp(buf, word, len);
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
const attribute_group pm_runtime_attr_group = {.name = power_group_name, .attrs = runtime_attrs};
