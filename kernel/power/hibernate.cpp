// Hibernation: freezing the system, making the image with the devices
// quiesced, writing it to swap and powering down; at boot, finding an
// image, loading it and jumping back into it. Also the /sys/power files
// and boot options that steer it.
#include <asm/irqflags.h>
#include <ulvek/async.h>
#include <ulvek/bug.h>
#include <ulvek/console.h>
#include <ulvek/cpu.h>
#include <ulvek/ctype.h>
#include <ulvek/delay.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/freezer.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/kobject.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/pm.h>
#include <ulvek/printk.h>
#include <ulvek/reboot.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/syscalls.h>
#include <ulvek/syscore_ops.h>
#include <ulvek/sysfs.h>

#include "../../init/do_mounts.h"
#include "power.h"

constinit int in_suspend;
constinit int nocompress;
constinit dev_t swsusp_resume_device;
constinit u64 swsusp_resume_block;
constinit int noresume, resume_wait;
constinit char resume_file[256];

namespace {

enum hibernation_mode_t : int { HIBERNATION_PLATFORM = 1, HIBERNATION_SHUTDOWN, HIBERNATION_REBOOT, HIBERNATION_SUSPEND };

constinit int hibernation_mode = HIBERNATION_SHUTDOWN;
constinit int nohibernate;
constinit unsigned resume_delay;
// 1 while neither hibernation, a resume nor the snapshot device is busy.
constinit atomic_t snapshot_device_available = ATOMIC_INIT(1);

constexpr const char* mode_names[] = {nullptr, "platform", "shutdown", "reboot", "suspend"};

// Installed by the platform, if at all; guards: pm_mutex (system-sleep lock).
constinit const platform_hibernation_ops* hibernation_ops;
constinit bool entering_platform_hibernation;

}  // namespace

bool take_snapshot_device() { return atomic_add_unless(&snapshot_device_available, -1, 0); }
void release_snapshot_device() { atomic_inc(&snapshot_device_available); }

namespace {

pm_message_t resume_event(int error) { return !in_suspend ? PMSG_RESTORE : error ? PMSG_RECOVER : PMSG_THAW; }

// The platform's hooks around each phase, when hibernating in its mode.
int platform_begin(bool platform_mode) { return platform_mode ? hibernation_ops->begin() : 0; }
void platform_end(bool platform_mode) {
    if (platform_mode) hibernation_ops->end();
}
int platform_pre_snapshot(bool platform_mode) { return platform_mode ? hibernation_ops->pre_snapshot() : 0; }
void platform_leave(bool platform_mode) {
    if (platform_mode) hibernation_ops->leave();
}
void platform_finish(bool platform_mode) {
    if (platform_mode) hibernation_ops->finish();
}
int platform_pre_restore(bool platform_mode) { return platform_mode ? hibernation_ops->pre_restore() : 0; }
void platform_restore_cleanup(bool platform_mode) {
    if (platform_mode) hibernation_ops->restore_cleanup();
}
void platform_recover(bool platform_mode) {
    if (platform_mode && hibernation_ops->recover) hibernation_ops->recover();
}

// The atomic part: one processor, interrupts off, every device stopped.
int create_image(bool platform_mode) {
    int error = dpm_suspend_end(PMSG_FREEZE);
    if (error) {
        printk(KERN_ERR "PM: Some devices failed to power down, aborting hibernation\n");
        return error;
    }
    error = platform_pre_snapshot(platform_mode);
    if (!error) {
        error = disable_nonboot_cpus();
        if (!error) {
            local_irq_disable();
            error = syscore_suspend();
            if (error) {
                printk(KERN_ERR "PM: Some system devices failed to power down, aborting hibernation\n");
            } else {
                if (!pm_wakeup_pending()) {
                    in_suspend = 1;
                    save_processor_state();
                    error = swsusp_arch_suspend();
                    if (error) printk(KERN_ERR "PM: Error %d creating hibernation image\n", error);
                    // Both the kernel that made the image and, after a resume,
                    // the restored one go on from here.
                    restore_processor_state();
                    if (!in_suspend) events_check_enabled = false;
                    platform_leave(platform_mode);
                }
                syscore_resume();
            }
            local_irq_enable();
        }
        enable_nonboot_cpus();
    }
    platform_finish(platform_mode);
    dpm_resume_start(resume_event(error));
    return error;
}

}  // namespace

int hibernation_snapshot(bool platform_mode) {
    int error = platform_begin(platform_mode);
    if (error) goto close;
    error = hibernate_preallocate_memory();
    if (error) goto close;
    error = freeze_kernel_threads();
    if (error) {
        swsusp_free();
        goto close;
    }
    error = dpm_prepare(PMSG_FREEZE);
    if (error) {
        dpm_complete(PMSG_RECOVER);
        thaw_kernel_threads();
        swsusp_free();
        goto close;
    }
    suspend_console();
    pm_restrict_gfp_mask();
    error = dpm_suspend(PMSG_FREEZE);
    if (error)
        platform_recover(platform_mode);
    else
        error = create_image(platform_mode);
    {
        if (error || !in_suspend) swsusp_free();
        pm_message_t msg = resume_event(error);
        dpm_resume(msg);
        if (error || !in_suspend) pm_restore_gfp_mask();
        resume_console();
        dpm_complete(msg);
    }
close:
    platform_end(platform_mode);
    return error;
}

int hibernation_restore(bool platform_mode) {
    suspend_console();
    pm_restrict_gfp_mask();
    int error = dpm_suspend_start(PMSG_QUIESCE);
    if (!error) {
        error = dpm_suspend_end(PMSG_QUIESCE);
        if (error) {
            printk(KERN_ERR "PM: Some devices failed to power down, aborting resume\n");
        } else {
            error = platform_pre_restore(platform_mode);
            if (!error) {
                error = disable_nonboot_cpus();
                if (!error) {
                    local_irq_disable();
                    error = syscore_suspend();
                    if (!error) {
                        save_processor_state();
                        error = swsusp_arch_resume();
                        // Only a failure comes back here.
                        BUG_ON(!error);
                        swsusp_free();
                        restore_processor_state();
                        syscore_resume();
                    }
                    local_irq_enable();
                }
                enable_nonboot_cpus();
            }
            platform_restore_cleanup(platform_mode);
            dpm_resume_start(PMSG_RECOVER);
        }
    }
    dpm_resume_end(PMSG_RECOVER);
    pm_restore_gfp_mask();
    resume_console();
    return error;
}

int hibernation_platform_enter() {
    if (!hibernation_ops) return -ENOSYS;
    int error = hibernation_ops->begin();
    if (error) goto close;
    entering_platform_hibernation = true;
    suspend_console();
    error = dpm_suspend_start(PMSG_HIBERNATE);
    if (error) {
        platform_recover(true);
        goto resume_devices;
    }
    error = dpm_suspend_end(PMSG_HIBERNATE);
    if (error) goto resume_devices;
    error = hibernation_ops->prepare();
    if (!error) error = disable_nonboot_cpus();
    if (!error) {
        local_irq_disable();
        ignore_result(syscore_suspend());
        if (!pm_wakeup_pending()) {
            ignore_result(hibernation_ops->enter());
            // The platform switched the power off.
            for (;;) {
            }
        }
        error = -EAGAIN;
        syscore_resume();
        local_irq_enable();
        enable_nonboot_cpus();
    }
    hibernation_ops->finish();
    dpm_resume_start(PMSG_RESTORE);
resume_devices:
    entering_platform_hibernation = false;
    dpm_resume_end(PMSG_RESTORE);
    resume_console();
close:
    hibernation_ops->end();
    return error;
}

void hibernation_set_ops(const platform_hibernation_ops* ops) {
    if (ops && !(ops->begin && ops->end && ops->pre_snapshot && ops->prepare && ops->finish && ops->enter &&
                 ops->pre_restore && ops->restore_cleanup && ops->leave)) {
        printk(KERN_WARNING "PM: hibernation operations without a mandatory slot, not installed\n");
        return;
    }
    lock_system_sleep();
    hibernation_ops = ops;
    if (ops)
        hibernation_mode = HIBERNATION_PLATFORM;
    else if (hibernation_mode == HIBERNATION_PLATFORM)
        hibernation_mode = HIBERNATION_SHUTDOWN;
    unlock_system_sleep();
}
EXPORT_SYMBOL(hibernation_set_ops);

bool system_entering_hibernation() { return entering_platform_hibernation; }
EXPORT_SYMBOL(system_entering_hibernation);

namespace {

[[noreturn]] void halt_here() {
    kernel_halt();
    printk(KERN_CRIT "PM: Please power down manually\n");
    for (;;) {
    }
}

void power_down() {
    switch (hibernation_mode) {
    case HIBERNATION_SUSPEND:
        if (suspend_devices_and_enter(PM_SUSPEND_MEM)) {
            hibernation_mode = hibernation_ops ? HIBERNATION_PLATFORM : HIBERNATION_SHUTDOWN;
            power_down();
        }
        // Back from sleep with the image still on swap: it must not be
        // taken at the next boot.
        if (swsusp_unmark()) printk(KERN_ERR "PM: Swap will be unusable! Try swapon -a.\n");
        return;
    case HIBERNATION_REBOOT:
        kernel_restart(nullptr);
        break;
    case HIBERNATION_PLATFORM:
        ignore_result(hibernation_platform_enter());
        [[fallthrough]];
    case HIBERNATION_SHUTDOWN:
    default:
        if (pm_power_off) kernel_power_off();
        break;
    }
    halt_here();
}

long disk_show(kobject*, kobj_attr*, char* buf) {
    if (!hibernation_available()) return sprintf(buf, "[disabled]\n");
    char* s = buf;
    for (int i = HIBERNATION_PLATFORM; i <= HIBERNATION_SUSPEND; i++) {
        if (i == HIBERNATION_PLATFORM && !hibernation_ops) continue;
        s += sprintf(s, i == hibernation_mode ? "[%s] " : "%s ", mode_names[i]);
    }
    s += sprintf(s, "\n");
    return s - buf;
}

long disk_store(kobject*, kobj_attr*, const char* buf, size_t n) {
    if (!hibernation_available()) return -EPERM;
    const char* nl = static_cast<const char*>(memchr(buf, '\n', n));
    size_t len = nl ? static_cast<size_t>(nl - buf) : n;
    int mode = 0;
    for (int i = HIBERNATION_PLATFORM; i <= HIBERNATION_SUSPEND; i++)
        if (len == strlen(mode_names[i]) && !strncmp(buf, mode_names[i], len)) mode = i;
    lock_system_sleep();
    int error = 0;
    if (!mode || (mode == HIBERNATION_PLATFORM && !hibernation_ops))
        error = -EINVAL;
    else
        hibernation_mode = mode;
    unlock_system_sleep();
    return error ? error : static_cast<long>(n);
}

long resume_show(kobject*, kobj_attr*, char* buf) {
    return sprintf(buf, "%d:%d\n", MAJOR(swsusp_resume_device), MINOR(swsusp_resume_device));
}

long resume_store(kobject*, kobj_attr*, const char* buf, size_t n) {
    char name[sizeof(resume_file)];
    size_t len = n < sizeof(name) - 1 ? n : sizeof(name) - 1;
    memcpy(name, buf, len);
    name[len] = 0;
    if (len && name[len - 1] == '\n') name[len - 1] = 0;
    dev_t dev = name_to_dev_t(name);
    if (!dev) return -EINVAL;
    lock_system_sleep();
    swsusp_resume_device = dev;
    unlock_system_sleep();
    printk(KERN_INFO "PM: Starting manual resume from disk\n");
    noresume = 0;
    ignore_result(software_resume());
    return static_cast<long>(n);
}

long image_size_show(kobject*, kobj_attr*, char* buf) { return sprintf(buf, "%lu\n", image_size); }

long image_size_store(kobject*, kobj_attr*, const char* buf, size_t n) {
    unsigned long v;
    if (sscanf(buf, "%lu", &v) != 1) return -EINVAL;
    image_size = v;
    return static_cast<long>(n);
}

long reserved_size_show(kobject*, kobj_attr*, char* buf) { return sprintf(buf, "%lu\n", reserved_size); }

long reserved_size_store(kobject*, kobj_attr*, const char* buf, size_t n) {
    unsigned long v;
    if (sscanf(buf, "%lu", &v) != 1) return -EINVAL;
    reserved_size = v;
    return static_cast<long>(n);
}

constinit kobj_attr disk_attr = {{"disk", 0644}, disk_show, disk_store};
constinit kobj_attr resume_attr = {{"resume", 0644}, resume_show, resume_store};
constinit kobj_attr image_size_attr = {{"image_size", 0644}, image_size_show, image_size_store};
constinit kobj_attr reserved_size_attr = {{"reserved_size", 0644}, reserved_size_show, reserved_size_store};
constinit attribute* hibernate_attrs[] = {&disk_attr.attr, &resume_attr.attr, &image_size_attr.attr,
                                          &reserved_size_attr.attr, nullptr};
constinit attribute_group hibernate_attr_group = {nullptr, nullptr, hibernate_attrs, nullptr};

int __init pm_disk_init() {
    image_size = ((totalram_pages * 2) / 5) * PAGE_SIZE;
    return sysfs_create_group(power_kobj, &hibernate_attr_group);
}
postcore_initcall(pm_disk_init);

int __init resume_setup(char* str) {
    if (!noresume) strlcpy(resume_file, str, sizeof(resume_file));
    return 1;
}
__setup("resume=", resume_setup);

int __init resume_offset_setup(char* str) {
    unsigned long long offset;
    if (!noresume && sscanf(str, "%llu", &offset) == 1) swsusp_resume_block = offset;
    return 1;
}
__setup("resume_offset=", resume_offset_setup);

int __init noresume_setup(char*) {
    noresume = 1;
    return 1;
}
__setup("noresume", noresume_setup);

int __init nohibernate_setup(char*) {
    noresume = 1;
    nohibernate = 1;
    return 1;
}
__setup("nohibernate", nohibernate_setup);
__setup_param("kaslr", kaslr_setup, nohibernate_setup, 0);

int __init hibernate_setup(char* str) {
    if (!strncmp(str, "noresume", 8)) noresume = 1;
    else if (!strncmp(str, "nocompress", 10)) nocompress = 1;
    else if (!strncmp(str, "no", 2)) nohibernate_setup(str);
    return 1;
}
__setup("hibernate=", hibernate_setup);

int __init resumewait_setup(char*) {
    resume_wait = 1;
    return 1;
}
__setup("resumewait", resumewait_setup);

int __init resumedelay_setup(char* str) {
    unsigned v;
    int error = kstrtouint(str, 0, &v);
    if (error) return error;
    resume_delay = v;
    return 1;
}
__setup("resumedelay=", resumedelay_setup);

int __init software_resume_initcall() {
    ignore_result(software_resume());
    return 0;
}
late_initcall(software_resume_initcall);

}  // namespace

bool hibernation_available() { return !nohibernate; }

void swsusp_show_speed(u64 start_ns, u64 stop_ns, unsigned nr_pages, const char* label) {
    u64 centisecs = (stop_ns - start_ns) / 10000000;
    if (!centisecs) centisecs = 1;
    unsigned kbytes = nr_pages * 4;
    unsigned kps = static_cast<unsigned>(kbytes * 100ULL / centisecs);
    printk(KERN_INFO "PM: %s %u kbytes in %u.%02u seconds (%u.%02u MB/s)\n", label, kbytes,
           static_cast<unsigned>(centisecs / 100), static_cast<unsigned>(centisecs % 100), kps / 1000,
           (kps % 1000) / 10);
}

int hibernate() {
    if (!hibernation_available()) return -EPERM;
    lock_system_sleep();
    int error = -EBUSY;
    if (!take_snapshot_device()) goto unlock;
    error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
    if (error) goto exit;
    printk(KERN_INFO "PM: Syncing filesystems ... ");
    sys_sync();
    printk(KERN_CONT "done.\n");
    error = freeze_processes();
    if (error) goto exit;
    lock_device_hotplug();
    error = create_basic_memory_bitmaps();
    if (!error) {
        const bool platform_mode = hibernation_mode == HIBERNATION_PLATFORM;
        error = hibernation_snapshot(platform_mode);
        if (!error && in_suspend) {
            const unsigned flags =
                (platform_mode ? SF_PLATFORM_MODE : 0) | (nocompress ? SF_NOCOMPRESS_MODE : SF_CRC32_MODE);
            error = swsusp_write(flags);
            swsusp_free();
            if (!error) power_down();
            in_suspend = 0;
            pm_restore_gfp_mask();
        } else if (!error) {
            printk(KERN_DEBUG "PM: Image restored successfully.\n");
        }
        free_basic_memory_bitmaps();
    }
    unlock_device_hotplug();
    thaw_processes();
exit:
    pm_notifier_call_chain(PM_POST_HIBERNATION);
    release_snapshot_device();
unlock:
    unlock_system_sleep();
    return error;
}

int software_resume() {
    if (noresume || !hibernation_available()) return 0;
    mutex_lock(&pm_mutex);
    int error = 0;
    if (!swsusp_resume_device) {
        if (!resume_file[0]) {
            error = -ENOENT;
            goto unlock;
        }
        if (resume_delay) {
            printk(KERN_INFO "Waiting %dsec before reading resume device...\n", resume_delay);
            msleep(resume_delay * 1000);
        }
        swsusp_resume_device = name_to_dev_t(resume_file);
        // A number names a device whether or not its disk is there yet:
        // with resumewait, wait for the disk (a late USB stick, say).
        if (swsusp_resume_device && isdigit(resume_file[0]) && resume_wait) {
            gendisk* disk;
            while (!(disk = get_gendisk(swsusp_resume_device))) msleep(10);
            put_disk(disk);
        }
        if (!swsusp_resume_device) {
            wait_for_device_probe();
            while (resume_wait && !(swsusp_resume_device = name_to_dev_t(resume_file))) msleep(10);
            async_synchronize_full();
            if (!swsusp_resume_device) swsusp_resume_device = name_to_dev_t(resume_file);
        }
        if (!swsusp_resume_device) {
            error = -ENODEV;
            goto unlock;
        }
    }
    printk(KERN_DEBUG "PM: Checking hibernation image partition %s\n", resume_file);
    error = swsusp_check();
    if (error) goto unlock;
    if (!take_snapshot_device()) {
        swsusp_close(FMODE_READ | FMODE_WRITE);
        error = -EBUSY;
        goto unlock;
    }
    error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
    if (!error) error = freeze_processes();
    if (error) {
        swsusp_close(FMODE_READ | FMODE_WRITE);
    } else {
        lock_device_hotplug();
        error = create_basic_memory_bitmaps();
        if (!error) {
            unsigned flags = 0;
            error = swsusp_read(&flags);
            swsusp_close(FMODE_READ | FMODE_WRITE);
            if (!error) error = hibernation_restore(flags & SF_PLATFORM_MODE);
            printk(KERN_ERR "PM: Failed to load hibernation image, recovering.\n");
            swsusp_free();
            free_basic_memory_bitmaps();
        }
        unlock_device_hotplug();
        thaw_processes();
    }
    pm_notifier_call_chain(PM_POST_RESTORE);
    release_snapshot_device();
unlock:
    mutex_unlock(&pm_mutex);
    return error;
}
