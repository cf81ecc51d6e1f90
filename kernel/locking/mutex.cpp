// Mutexes (waiting spins until the scheduler can sleep, see mutex.h).
#include <ulvek/compiler.h>
#include <asm/atomic.h>
#include <ulvek/mutex.h>
#include <ulvek/sched.h>

void __mutex_init(mutex* lock, const char*, void*) {
    atomic_set(&lock->count, 1);
    lock->owner = nullptr;
}

int mutex_trylock(mutex* lock) {
    if (atomic_cmpxchg(&lock->count, 1, 0) != 1) return 0;
    lock->owner = current;
    return 1;
}

void mutex_lock(mutex* lock) {
    while (!mutex_trylock(lock)) {
    }
}

void mutex_unlock(mutex* lock) {
    lock->owner = nullptr;
    smp_mb();
    atomic_set(&lock->count, 1);
}
