// The image's exports to loadable modules: the library, log, memory,
// locking, parameter and device calls a driver built as a module needs.
// Each row carries the version CRC of the declaration in its header.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/firmware.h>
#include <ulvek/device.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/miscdevice.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vmalloc.h>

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

// Sleeping and locks.
EXPORT_SYMBOL(mutex_lock);
EXPORT_SYMBOL(mutex_unlock);
EXPORT_SYMBOL(msleep);
EXPORT_SYMBOL(schedule);
EXPORT_SYMBOL(__init_waitqueue_head);
EXPORT_SYMBOL(complete);
EXPORT_SYMBOL(wait_for_completion_timeout);

// Time.
EXPORT_SYMBOL(ktime_get);

// Where firmware files are looked for first.
EXPORT_SYMBOL(firmware_class_set_path);

// Interrupts.
EXPORT_SYMBOL(request_threaded_irq);
EXPORT_SYMBOL(free_irq);

// Parameters.
EXPORT_SYMBOL(param_ops_byte);
EXPORT_SYMBOL(param_ops_short);
EXPORT_SYMBOL(param_ops_ushort);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_long);
EXPORT_SYMBOL(param_ops_ulong);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);

// Devices.
EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);
EXPORT_SYMBOL(__root_device_register);
EXPORT_SYMBOL(root_device_unregister);
EXPORT_SYMBOL(device_create_file);
EXPORT_SYMBOL(device_remove_file);
