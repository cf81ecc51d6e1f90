// Lock debugging is switched off once, at the first sign of trouble.
#include <ulvek/compiler.h>
#include <asm/cmpxchg.h>
#include <ulvek/debug_locks.h>
#include <ulvek/export.h>
#include <ulvek/printk.h>

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off() {
    if (xchg(&debug_locks, 0) && !debug_locks_silent) {
        // Make what follows reach the console.
        if (console_level) console_level = 15;
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(debug_locks_off);
