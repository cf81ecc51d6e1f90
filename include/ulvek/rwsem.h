// Reader-writer semaphores: many readers or one writer, sleeping. Readers
// queue behind a waiting writer, so a stream of readers cannot starve it.
#pragma once

#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/guard.h>

struct task_struct;

struct rwsem {
    s32 count;              // 0 free, n > 0 readers, -1 one writer
    spinlock wait_lock;     // guards: count, wait_list (interrupts saved)
    list_link wait_list;
    task_struct* owner;     // the writer, so that it can tell it holds the lock
};
using rw_semaphore = rwsem;

#define __RWSEM_INITIALIZER(name) {0, SPINLOCK_UNLOCKED, LIST_HEAD_INIT((name).wait_list), nullptr}
#define DECLARE_RWSEM(name) rwsem name = __RWSEM_INITIALIZER(name)

extern "C" {
void __init_rwsem(rw_semaphore* sem, const char* name, void* key);
void down_read(rw_semaphore* sem);
[[nodiscard]] int down_read_killable(rw_semaphore* sem);
int down_read_trylock(rw_semaphore* sem);
void down_write(rw_semaphore* sem);
int down_write_trylock(rw_semaphore* sem);
void up_read(rw_semaphore* sem);
void up_write(rw_semaphore* sem);
void downgrade_write(rw_semaphore* sem);
int rwsem_is_locked(rw_semaphore* sem);
// Whether the calling task holds it for writing.
bool rwsem_is_write_owner(const rw_semaphore* sem);
}

static inline void init_rwsem(rw_semaphore* sem) { __init_rwsem(sem, nullptr, nullptr); }

using rwsem_read_guard = scoped_lock<rw_semaphore, down_read, up_read>;
using rwsem_write_guard = scoped_lock<rw_semaphore, down_write, up_write>;
