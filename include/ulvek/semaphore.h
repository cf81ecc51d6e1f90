// Counting semaphores: free units and a first-come queue of sleepers; a
// release hands its unit straight to the first sleeper.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>

struct semaphore {
    spinlock lock;  // guards: count, wait_list (taken with interrupts saved)
    unsigned int count;
    list_link wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) {SPINLOCK_UNLOCKED, (n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name) semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(semaphore* sem, int val) {
    spin_lock_init(&sem->lock);
    sem->count = val;
    INIT_LIST_HEAD(&sem->wait_list);
}

extern "C" {
void down(semaphore* sem);
__must_check int down_interruptible(semaphore* sem);
__must_check int down_killable(semaphore* sem);
__must_check int down_trylock(semaphore* sem);
__must_check int down_timeout(semaphore* sem, long jiffies);
void up(semaphore* sem);
}
