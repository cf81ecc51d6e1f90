// The rate limiter: never spins, so any context may call it.
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>

int ___ratelimit(rate_limit_state* rs, const char* func) {
    if (!rs->interval) return 1;
    // A busy lock means someone else is deciding: suppress, uncounted.
    unsigned long flags = arch_local_irq_save();
    if (!_raw_spin_trylock(&rs->lock)) {
        arch_local_irq_restore(flags);
        return 0;
    }
    unsigned long now = jiffies;
    if (!rs->begin) rs->begin = now;
    if (time_is_before_jiffies(rs->begin + rs->interval)) {
        if (rs->missed) printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
        rs->begin = 0;
        rs->printed = 0;
        rs->missed = 0;
    }
    int ret;
    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    _raw_spin_unlock_irqrestore(&rs->lock, flags);
    return ret;
}
EXPORT_SYMBOL(___ratelimit);
