// The image's exports to loadable modules: the library, log, memory,
// locking, parameter and device calls a driver built as a module needs.
// Each row carries the version CRC of the declaration in its header.
#include <asm/uaccess.h>
#include <ulvek/delay.h>
#include <ulvek/kernel.h>
#include <ulvek/miscdevice.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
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

// User memory (the user-copy routines' entry points).
EXPORT_SYMBOL(__copy_user);
EXPORT_SYMBOL(__bzero);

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
