// What the sleep code shares: the power-management mutex and event chain,
// the /sys/power directory with its control files, the suspend statistics
// and the freezable "pm" workqueue.
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/kstrtox.h>
#include <ulvek/pm.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/sysfs.h>
#include <ulvek/workqueue.h>
#include <ulvek/export.h>

constinit DEFINE_MUTEX(pm_mutex);
constinit kobject* power_kobj;
constinit workqueue* pm_wq;

namespace {

constinit blocking_notifier_chain pm_chain_head = BLOCKING_NOTIFIER_INIT(pm_chain_head);

constexpr const char* kDisk = "disk";

// The text of a write up to its first newline.
size_t label_length(const char* buf, size_t n) {
    const char* nl = static_cast<const char*>(memchr(buf, '\n', n));
    return nl ? static_cast<size_t>(nl - buf) : n;
}

long state_show(kobject*, kobj_attr*, char* buf) {
    char* s = buf;
    for (suspend_state_t i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++)
        if (pm_states[i]) s += sprintf(s, "%s ", pm_states[i]);
    if (hibernation_available()) s += sprintf(s, "%s ", kDisk);
    if (s != buf) *(s - 1) = '\n';
    return s - buf;
}

suspend_state_t decode_state(const char* buf, size_t n) {
    size_t len = label_length(buf, n);
    for (suspend_state_t state = PM_SUSPEND_MIN; state < PM_SUSPEND_MAX; state++) {
        const char* label = pm_states[state];
        if (label && strlen(label) == len && !strncmp(buf, label, len)) return state;
    }
    if (len == 4 && !strncmp(buf, kDisk, 4)) return PM_SUSPEND_MAX;
    return PM_SUSPEND_ON;
}

long state_store(kobject*, kobj_attr*, const char* buf, size_t n) {
    suspend_state_t state = decode_state(buf, n);
    int error = state == PM_SUSPEND_MAX ? hibernate() : pm_suspend(state);
    return error ? error : static_cast<long>(n);
}

long pm_async_show(kobject*, kobj_attr*, char* buf) { return sprintf(buf, "%d\n", pm_async_enabled); }

long pm_async_store(kobject*, kobj_attr*, const char* buf, size_t n) {
    unsigned int val;
    if (kstrtouint(buf, 10, &val) || val > 1) return -EINVAL;
    pm_async_enabled = static_cast<int>(val);
    return static_cast<long>(n);
}

long wakeup_count_show(kobject*, kobj_attr*, char* buf) {
    unsigned int val;
    return pm_get_wakeup_count(&val, true) ? sprintf(buf, "%u\n", val) : -EINTR;
}

long wakeup_count_store(kobject*, kobj_attr*, const char* buf, size_t n) {
    unsigned int val;
    if (sscanf(buf, "%u", &val) != 1) return -EINVAL;
    if (pm_save_wakeup_count(val)) return static_cast<long>(n);
    pm_print_active_wakeup_sources();
    return -EINVAL;
}

long freeze_timeout_show(kobject*, kobj_attr*, char* buf) { return sprintf(buf, "%u\n", freeze_timeout_msecs); }

long freeze_timeout_store(kobject*, kobj_attr*, const char* buf, size_t n) {
    unsigned int val;
    if (kstrtouint(buf, 10, &val)) return -EINVAL;
    freeze_timeout_msecs = val;
    return static_cast<long>(n);
}

constinit kobj_attr state_attr = {{"state", 0644}, state_show, state_store};
constinit kobj_attr pm_async_attr = {{"pm_async", 0644}, pm_async_show, pm_async_store};
constinit kobj_attr wakeup_count_attr = {{"wakeup_count", 0644}, wakeup_count_show, wakeup_count_store};
constinit kobj_attr freeze_timeout_attr = {{"pm_freeze_timeout", 0644}, freeze_timeout_show,
                                                freeze_timeout_store};

constinit attribute* power_attrs[] = {&state_attr.attr, &pm_async_attr.attr, &wakeup_count_attr.attr,
                                      &freeze_timeout_attr.attr, nullptr};
constinit attribute_group power_attr_group = {nullptr, nullptr, power_attrs, nullptr};

const char* step_name(int step) {
    static constexpr const char* names[] = {"",        "freeze",        "prepare",      "suspend",
                                            "suspend_late", "suspend_noirq", "resume_noirq", "resume_early",
                                            "resume"};
    return step >= SUSPEND_FREEZE && step <= SUSPEND_RESUME ? names[step] : "";
}

int suspend_stats_show(seq_file* s, void*) {
    const struct suspend_stats& st = suspend_stats;
    const struct {
        const char* name;
        int value;
    } counters[] = {
        {"success", st.success},
        {"fail", st.fail},
        {"failed_freeze", st.failed_freeze},
        {"failed_prepare", st.failed_prepare},
        {"failed_suspend", st.failed_suspend},
        {"failed_suspend_late", st.failed_suspend_late},
        {"failed_suspend_noirq", st.failed_suspend_noirq},
        {"failed_resume", st.failed_resume},
        {"failed_resume_early", st.failed_resume_early},
        {"failed_resume_noirq", st.failed_resume_noirq},
    };
    for (const auto& c : counters) seq_printf(s, "%s: %d\n", c.name, c.value);
    // Each ring is shown newest first: the slot before its next-slot index.
    auto newest = [](int next, int age) { return (next + REC_FAILED_NUM - 1 - age) % REC_FAILED_NUM; };
    seq_printf(s, "failures:\n  last_failed_dev:\t%-s\n", st.failed_devs[newest(st.last_failed_dev, 0)]);
    seq_printf(s, "\t\t\t%-s\n", st.failed_devs[newest(st.last_failed_dev, 1)]);
    seq_printf(s, "  last_failed_errno:\t%-d\n", st.errno_[newest(st.last_failed_errno, 0)]);
    seq_printf(s, "\t\t\t%-d\n", st.errno_[newest(st.last_failed_errno, 1)]);
    seq_printf(s, "  last_failed_step:\t%-s\n", step_name(st.failed_steps[newest(st.last_failed_step, 0)]));
    seq_printf(s, "\t\t\t%-s\n", step_name(st.failed_steps[newest(st.last_failed_step, 1)]));
    return 0;
}

int suspend_stats_open(inode*, file* f) { return single_open(f, suspend_stats_show, nullptr); }

const file_operations suspend_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = suspend_stats_open,
    .release = single_release,
};

int __init pm_init() {
    pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
    if (!pm_wq) return -ENOMEM;
    power_kobj = kobject_create_and_add("power", nullptr);
    if (!power_kobj) return -ENOMEM;
    return sysfs_create_group(power_kobj, &power_attr_group);
}
core_initcall(pm_init);

int __init pm_debugfs_init() {
    debugfs_create_file("suspend_stats", 0444, nullptr, nullptr, &suspend_stats_fops);
    return 0;
}
late_initcall(pm_debugfs_init);

}  // namespace

int register_pm_notifier(notifier* nb) { return blocking_notifier_chain_register(&pm_chain_head, nb); }
EXPORT_SYMBOL(register_pm_notifier);

int unregister_pm_notifier(notifier* nb) { return blocking_notifier_chain_unregister(&pm_chain_head, nb); }
EXPORT_SYMBOL(unregister_pm_notifier);

int pm_notifier_call_chain(unsigned long event) {
    return notifier_to_errno(blocking_notifier_call_chain(&pm_chain_head, event, nullptr));
}

void lock_system_sleep() {
    current->flags |= PF_FREEZER_SKIP;
    mutex_lock(&pm_mutex);
}

void unlock_system_sleep() {
    // The mark goes after the mutex: the holder must not freeze while
    // holding it, or a suspend waiting for the mutex would never finish.
    mutex_unlock(&pm_mutex);
    current->flags &= ~PF_FREEZER_SKIP;
}
