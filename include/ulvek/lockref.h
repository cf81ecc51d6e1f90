// A reference count that lives next to a spinlock and changes only under it.
#pragma once

#include <ulvek/spinlock.h>

struct lockref {
    spinlock lock;  // guards: count, when the lock-free update cannot be used
    int count;  // -128 marks the object dead
};

extern "C" {
void lockref_get(lockref* l);
int lockref_get_not_zero(lockref* l);
int lockref_get_not_dead(lockref* l);
int lockref_get_or_lock(lockref* l);
int lockref_put_or_lock(lockref* l);
int lockref_put_return(lockref* l);
void lockref_mark_dead(lockref* l);
}

static inline bool __lockref_is_dead(const lockref* l) { return l->count < 0; }
