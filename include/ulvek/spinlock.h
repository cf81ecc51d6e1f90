// The ticket spinlock: one 32-bit word, two 16-bit halves.
//
// The low half is the ticket now served, the high half the next ticket to
// hand out; the lock is held while they differ. Waiters are served in the
// order they arrived, so neither thread processor can starve the other.
#pragma once

#include <asm/irqflags.h>
#include <ulvek/compiler.h>
#include <ulvek/guard.h>
#include <ulvek/preempt.h>
#include <ulvek/types.h>

struct spinlock {
    union {
        u32 word;
        struct {
            u16 now_serving;  // little-endian: the low half
            u16 next_ticket;
        } tickets;
    };
};
static_assert(sizeof(spinlock) == 4);

using raw_spinlock = spinlock;
using spinlock_t = spinlock;

#define SPINLOCK_UNLOCKED {{0}}
#define DEFINE_SPINLOCK(name) spinlock name = SPINLOCK_UNLOCKED

static inline void spin_lock_init(spinlock* l) { l->word = 0; }
static inline bool spin_is_locked(const spinlock* l) {
    u32 w = read_once(l->word);
    return (w >> 16) != (w & 0xffff);
}
// Held, and another ticket is already handed out behind the holder's.
static inline bool spin_is_contended(const spinlock* l) {
    u32 w = read_once(l->word);
    return static_cast<u16>((w >> 16) - (w & 0xffff)) > 1;
}

extern "C" {
void _raw_spin_lock(spinlock* l);
void _raw_spin_unlock(spinlock* l);
int _raw_spin_trylock(spinlock* l);
int _raw_spin_trylock_bh(spinlock* l);
unsigned long _raw_spin_lock_irqsave(spinlock* l);
void _raw_spin_unlock_irqrestore(spinlock* l, unsigned long flags);
void _raw_spin_lock_irq(spinlock* l);
void _raw_spin_unlock_irq(spinlock* l);
void _raw_spin_lock_bh(spinlock* l);
void _raw_spin_unlock_bh(spinlock* l);
void local_bh_disable();
void local_bh_enable();
int in_lock_functions(unsigned long addr);
}

// Waits until the lock is free, without taking it.
static inline void spin_unlock_wait(const spinlock* l) {
    while (spin_is_locked(l)) __asm__ __volatile__("" ::: "memory");
}

#define spin_lock(l) _raw_spin_lock(l)
#define spin_unlock(l) _raw_spin_unlock(l)
#define spin_trylock(l) _raw_spin_trylock(l)
#define spin_trylock_bh(l) _raw_spin_trylock_bh(l)
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
#define spin_lock_irq(l) _raw_spin_lock_irq(l)
#define spin_unlock_irq(l) _raw_spin_unlock_irq(l)
#define spin_lock_bh(l) _raw_spin_lock_bh(l)
#define spin_unlock_bh(l) _raw_spin_unlock_bh(l)
#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_unlock spin_unlock
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore

// Scoped holders: the lock is released when the guard leaves scope.
using spin_guard = scoped_lock<spinlock, _raw_spin_lock, _raw_spin_unlock>;
using spin_bh_guard = scoped_lock<spinlock, _raw_spin_lock_bh, _raw_spin_unlock_bh>;

// Also saves and restores the interrupt state.
class spin_irqsave_guard {
  public:
    explicit spin_irqsave_guard(spinlock* l) : l_(l), flags_(_raw_spin_lock_irqsave(l)) {}
    ~spin_irqsave_guard() {
        if (l_) _raw_spin_unlock_irqrestore(l_, flags_);
    }
    spin_irqsave_guard(const spin_irqsave_guard&) = delete;
    spin_irqsave_guard& operator=(const spin_irqsave_guard&) = delete;

    // Releases early; the destructor then does nothing.
    void unlock() {
        _raw_spin_unlock_irqrestore(l_, flags_);
        l_ = nullptr;
    }

  private:
    spinlock* l_;
    unsigned long flags_;
};

#include <ulvek/rwlock.h>
