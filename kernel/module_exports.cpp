// The image's exports to loadable modules: the library, log, memory,
// locking, parameter and device calls a driver built as a module needs.
// Each row carries the version CRC of the declaration in its header.
#include <asm/bitops.h>
#include <asm/cpu-info.h>
#include <asm/uaccess.h>
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/firmware.h>
#include <ulvek/device.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/miscdevice.h>
#include <ulvek/module.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/radix-tree.h>
#include <ulvek/params.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/semaphore.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timer.h>
#include <ulvek/vmalloc.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

// Strings and memory.
EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strncmp);
EXPORT_SYMBOL(strlcpy);
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(vsnprintf);

// The kernel log.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(vprintk);

// Allocation.
EXPORT_SYMBOL(__kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vzalloc);
EXPORT_SYMBOL(vfree);
EXPORT_SYMBOL(__alloc_pages_nodemask);
EXPORT_SYMBOL(__free_pages);
// What page_address and the page-flag calls reach.
EXPORT_SYMBOL(mem_section);
EXPORT_SYMBOL(contig_page_data);
EXPORT_SYMBOL(cpu_data);
EXPORT_SYMBOL(__mips_set_bit);

// Radix trees.
EXPORT_SYMBOL(radix_tree_insert);
EXPORT_SYMBOL(radix_tree_lookup);
EXPORT_SYMBOL(radix_tree_delete);
EXPORT_SYMBOL(radix_tree_gang_lookup);

// Sleeping and locks.
EXPORT_SYMBOL(mutex_lock);
EXPORT_SYMBOL(mutex_unlock);
EXPORT_SYMBOL(msleep);
EXPORT_SYMBOL(schedule);
EXPORT_SYMBOL(__init_waitqueue_head);
EXPORT_SYMBOL(complete);
EXPORT_SYMBOL(wait_for_completion_timeout);
EXPORT_SYMBOL(wait_for_completion);
EXPORT_SYMBOL(_raw_spin_lock);
EXPORT_SYMBOL(_raw_spin_unlock);
EXPORT_SYMBOL(__wake_up);
EXPORT_SYMBOL(prepare_to_wait_event);
EXPORT_SYMBOL(finish_wait);
EXPORT_SYMBOL(autoremove_wake_function);
EXPORT_SYMBOL(flush_work);
EXPORT_SYMBOL(down_interruptible);
EXPORT_SYMBOL(up);

// Where firmware files are looked for first.
EXPORT_SYMBOL(firmware_class_set_path);

// User memory (what copy_from_user, copy_to_user and clear_user call).
EXPORT_SYMBOL(__copy_user);
EXPORT_SYMBOL(__bzero);

// Spinlocks with interrupts saved, timers and time (drivers that take
// interrupts).
EXPORT_SYMBOL(_raw_spin_lock_irqsave);
EXPORT_SYMBOL(_raw_spin_unlock_irqrestore);
EXPORT_SYMBOL(msecs_to_jiffies);
EXPORT_SYMBOL(init_timer_key);
EXPORT_SYMBOL(mod_timer);
EXPORT_SYMBOL(del_timer_sync);
EXPORT_SYMBOL(ktime_get);
EXPORT_SYMBOL(ktime_get_real_seconds);


// Devices.
EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
EXPORT_SYMBOL(__root_device_register);
EXPORT_SYMBOL(root_device_unregister);
EXPORT_SYMBOL(device_create_file);
EXPORT_SYMBOL(device_remove_file);
EXPORT_SYMBOL(device_initialize);
EXPORT_SYMBOL(driver_unregister);  // behind spi_unregister_driver
EXPORT_SYMBOL(dev_set_name);
EXPORT_SYMBOL(get_device);
EXPORT_SYMBOL(put_device);
EXPORT_SYMBOL(devm_ioremap_resource);

// Platform drivers: their devices' resources and interrupts.
EXPORT_SYMBOL(__platform_driver_register);
EXPORT_SYMBOL(platform_driver_unregister);
EXPORT_SYMBOL(platform_get_resource);
EXPORT_SYMBOL(platform_get_irq);

// Runtime power management of a driver's device.
EXPORT_SYMBOL(pm_runtime_enable);
EXPORT_SYMBOL(__pm_runtime_disable);
EXPORT_SYMBOL(__pm_runtime_set_status);
