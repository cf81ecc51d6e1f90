// Reader-writer spinlocks and local/global locks.
//
// An rwlock is one word: 0 free, n > 0 held by n readers, bit 31 held by
// one writer. Readers get in whenever no writer holds it, even while a
// writer waits. An lglock is one spinlock per CPU: local users take their
// CPU's, a global user takes them all in CPU order.
#pragma once

#include <ulvek/percpu.h>
#include <ulvek/types.h>

struct spinlock;

struct rwlock {
    volatile s32 lock;
};
using rwlock_t = rwlock;

#define RWLOCK_UNLOCKED {0}
#define DEFINE_RWLOCK(name) rwlock name = RWLOCK_UNLOCKED
static inline void rwlock_init(rwlock* l) { l->lock = 0; }

extern "C" {
void _raw_read_lock(rwlock* l);
void _raw_read_lock_bh(rwlock* l);
void _raw_read_lock_irq(rwlock* l);
unsigned long _raw_read_lock_irqsave(rwlock* l);
int _raw_read_trylock(rwlock* l);
void _raw_read_unlock(rwlock* l);
void _raw_read_unlock_bh(rwlock* l);
void _raw_read_unlock_irq(rwlock* l);
void _raw_read_unlock_irqrestore(rwlock* l, unsigned long flags);
void _raw_write_lock(rwlock* l);
void _raw_write_lock_bh(rwlock* l);
void _raw_write_lock_irq(rwlock* l);
unsigned long _raw_write_lock_irqsave(rwlock* l);
int _raw_write_trylock(rwlock* l);
void _raw_write_unlock(rwlock* l);
void _raw_write_unlock_bh(rwlock* l);
void _raw_write_unlock_irq(rwlock* l);
void _raw_write_unlock_irqrestore(rwlock* l, unsigned long flags);
}

#define read_lock(l) _raw_read_lock(l)
#define read_lock_bh(l) _raw_read_lock_bh(l)
#define read_lock_irq(l) _raw_read_lock_irq(l)
#define read_lock_irqsave(l, flags) ((flags) = _raw_read_lock_irqsave(l))
#define read_trylock(l) _raw_read_trylock(l)
#define read_unlock(l) _raw_read_unlock(l)
#define read_unlock_bh(l) _raw_read_unlock_bh(l)
#define read_unlock_irq(l) _raw_read_unlock_irq(l)
#define read_unlock_irqrestore(l, flags) _raw_read_unlock_irqrestore(l, flags)
#define write_lock(l) _raw_write_lock(l)
#define write_lock_bh(l) _raw_write_lock_bh(l)
#define write_lock_irq(l) _raw_write_lock_irq(l)
#define write_lock_irqsave(l, flags) ((flags) = _raw_write_lock_irqsave(l))
#define write_trylock(l) _raw_write_trylock(l)
#define write_unlock(l) _raw_write_unlock(l)
#define write_unlock_bh(l) _raw_write_unlock_bh(l)
#define write_unlock_irq(l) _raw_write_unlock_irq(l)
#define write_unlock_irqrestore(l, flags) _raw_write_unlock_irqrestore(l, flags)

struct lglock {
    per_cpu_var<spinlock>* lock;
};

#define DEFINE_LGLOCK(name)                          \
    per_cpu_var<spinlock> name##_lock_percpu;        \
    lglock name = {&name##_lock_percpu}

extern "C" {
void lg_lock_init(lglock* lg, const char* name);
void lg_local_lock(lglock* lg);
void lg_local_unlock(lglock* lg);
void lg_local_lock_cpu(lglock* lg, int cpu);
void lg_local_unlock_cpu(lglock* lg, int cpu);
void lg_global_lock(lglock* lg);
void lg_global_unlock(lglock* lg);
}
