// Drop a reference, taking the lock only when it is the last one.
#include <ulvek/compiler.h>
#include <asm/atomic.h>
#include <ulvek/export.h>
#include <ulvek/spinlock.h>

extern "C" int _atomic_dec_and_lock(atomic_t* atomic, spinlock* lock) {
    // Fast path: not the last reference, no lock.
    int v = atomic_read(atomic);
    while (v != 1) {
        int old = atomic_cmpxchg(atomic, v, v - 1);
        if (old == v) return 0;
        v = old;
    }
    spin_lock(lock);
    if (atomic_dec_and_test(atomic)) return 1;
    spin_unlock(lock);
    return 0;
}
EXPORT_SYMBOL(_atomic_dec_and_lock);
