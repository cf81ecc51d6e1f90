// The key collector: frees keys whose last reference went, cuts keyrings'
// links to keys that expired, were revoked or invalidated (after a grace
// delay, so their state stays visible a while), and takes the keys of an
// unregistered type through three passes: marked dead, unlinked, emptied.
#include "internal.h"

#include <asm/bitops.h>
#include <ulvek/jiffies.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/wait.h>

namespace {

void key_garbage_collector(work_item* work);
void key_gc_timer_func(unsigned long);

enum : unsigned long {
    KEY_GC_KEY_EXPIRED = 0,      // links to expired keys need reaping
    KEY_GC_REAP_KEYTYPE = 1,     // a key type must be reaped
    KEY_GC_REAPING_KEYTYPE = 2,  // a type reaping is in progress
};

enum : u8 {
    KEY_GC_REAP_AGAIN = 0x01,
    KEY_GC_REAPING_LINKS = 0x02,
    KEY_GC_SET_TIMER = 0x04,
    KEY_GC_REAPING_DEAD_1 = 0x10,
    KEY_GC_REAPING_DEAD_2 = 0x20,
    KEY_GC_REAPING_DEAD_3 = 0x40,
    KEY_GC_FOUND_DEAD_KEY = 0x80,
};

constinit timer_list key_gc_timer = {};
// guards: key_gc_next_run (the timer's planned second)
constinit DEFINE_SPINLOCK(key_gc_timer_lock);
constinit key_time_t key_gc_next_run = KEY_TIME_MAX;
constinit bool key_gc_timer_ready;
constinit unsigned long key_gc_flags;
constinit key_type* key_gc_dead_keytype;
// Kept from pass to pass; only the collector (one work item) touches it.
constinit u8 gc_state;

void key_gc_timer_func(unsigned long) {
    spin_lock(&key_gc_timer_lock);
    key_gc_next_run = KEY_TIME_MAX;
    spin_unlock(&key_gc_timer_lock);
    key_schedule_gc_links();
}

// Frees the keys of the graveyard: their quota goes back to the owner.
void key_gc_unused_keys(list_link* keys) {
    while (!list_empty(keys)) {
        key* k = container_of(keys->next, key, graveyard_link);
        list_del(&k->graveyard_link);
        if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
            spin_lock(&k->user->lock);
            k->user->qnkeys--;
            k->user->qnbytes -= k->quotalen;
            spin_unlock(&k->user->lock);
        }
        atomic_dec(&k->user->nkeys);
        if (test_bit(KEY_FLAG_INSTANTIATED, &k->flags)) atomic_dec(&k->user->nikeys);
        if (k->type->destroy) k->type->destroy(k);
        key_user_put(k->user);
        kfree(k->description);
        memzero_explicit(k, sizeof(*k));
        kmem_cache_free(key_jar, k);
    }
}

// The walk lets go of the serial tree between keys when another CPU waits
// for it or this one should reschedule.
bool lock_contended() { return need_resched() || spin_is_contended(&key_serial_lock); }

void key_garbage_collector(work_item*) {
    LIST_HEAD(graveyard);
    key_time_t now = key_now();
    key_time_t limit = now > key_gc_delay ? now - key_gc_delay : key_gc_delay;
    key_time_t new_timer = KEY_TIME_MAX;

    gc_state = static_cast<u8>((gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) << 1);
    if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags)) gc_state |= KEY_GC_REAPING_LINKS | KEY_GC_SET_TIMER;
    if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) gc_state |= KEY_GC_REAPING_DEAD_1;
    key_type* dead = read_once(key_gc_dead_keytype);

    spin_lock(&key_serial_lock);
    rbtree_node* cursor = rb_first(&key_serial_tree);
    while (cursor) {
        key* k = container_of(cursor, key, serial_node);
        cursor = rb_next(cursor);

        if (atomic_read(&k->usage) == 0) {
            rb_erase(&k->serial_node, &key_serial_tree);
            spin_unlock(&key_serial_lock);
            list_add_tail(&k->graveyard_link, &graveyard);
            gc_state |= KEY_GC_REAP_AGAIN;
            spin_lock(&key_serial_lock);
            continue;
        }
        if ((gc_state & KEY_GC_REAPING_DEAD_1) && k->type == dead) {
            gc_state |= KEY_GC_FOUND_DEAD_KEY;
            set_bit(KEY_FLAG_DEAD, &k->flags);
            k->perm = 0;
        } else {
            if ((gc_state & KEY_GC_SET_TIMER) && k->expiry > limit && k->expiry < new_timer) new_timer = k->expiry;
            if ((gc_state & KEY_GC_REAPING_DEAD_2) && k->type == dead) gc_state |= KEY_GC_FOUND_DEAD_KEY;
            if ((gc_state & (KEY_GC_REAPING_LINKS | KEY_GC_REAPING_DEAD_2)) && k->type == &key_type_keyring) {
                // Hold the keyring while the lock is dropped (it cannot reach
                // the graveyard meanwhile: only this walk moves keys there).
                __key_get(k);
                spin_unlock(&key_serial_lock);
                keyring_gc(k, limit);
                if (atomic_dec_and_test(&k->usage)) gc_state |= KEY_GC_REAP_AGAIN;
                cond_resched();
                spin_lock(&key_serial_lock);
                continue;
            }
            if ((gc_state & KEY_GC_REAPING_DEAD_3) && k->type == dead) {
                spin_unlock(&key_serial_lock);
                down_write(&k->sem);
                k->index_key.type = &key_type_dead;
                if (dead->destroy) dead->destroy(k);
                memset(&k->payload, 0xbd, sizeof(k->payload.data2));
                up_write(&k->sem);
                spin_lock(&key_serial_lock);
                continue;
            }
        }
        if (lock_contended()) {
            spin_unlock(&key_serial_lock);
            cond_resched();
            spin_lock(&key_serial_lock);
        }
    }
    spin_unlock(&key_serial_lock);

    if ((gc_state & KEY_GC_SET_TIMER) && new_timer != KEY_TIME_MAX) key_schedule_gc(new_timer + key_gc_delay);

    if ((gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard)) synchronize_rcu();
    if (!list_empty(&graveyard)) key_gc_unused_keys(&graveyard);

    if (gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
        if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
            gc_state &= static_cast<u8>(~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2));
            gc_state |= KEY_GC_REAPING_DEAD_3;
        } else {
            gc_state |= KEY_GC_REAP_AGAIN;
        }
    }
    if (gc_state & KEY_GC_REAPING_DEAD_3) {
        smp_mb();
        clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
        gc_state &= static_cast<u8>(~KEY_GC_REAPING_DEAD_3);
    }
    gc_state &= static_cast<u8>(~(KEY_GC_FOUND_DEAD_KEY | KEY_GC_REAPING_LINKS | KEY_GC_SET_TIMER));
    if (gc_state & KEY_GC_REAP_AGAIN) {
        gc_state &= static_cast<u8>(~KEY_GC_REAP_AGAIN);
        schedule_work(&key_gc_work);
    }
}

}  // namespace

constinit int key_gc_delay = 5 * 60;
constinit work_item key_gc_work = __WORK_INITIALIZER(key_gc_work, key_garbage_collector);

void key_schedule_gc(key_time_t gc_at) {
    key_time_t now = key_now();
    if (gc_at <= now || test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
        schedule_work(&key_gc_work);
        return;
    }
    spin_lock(&key_gc_timer_lock);
    if (gc_at < key_gc_next_run) {
        key_gc_next_run = gc_at;
        if (!key_gc_timer_ready) {
            init_timer(&key_gc_timer);
            key_gc_timer.callback = key_gc_timer_func;
            key_gc_timer_ready = true;
        }
        mod_timer(&key_gc_timer, jiffies + static_cast<unsigned long>(gc_at - now) * HZ);
    }
    spin_unlock(&key_gc_timer_lock);
}

void key_schedule_gc_links() {
    set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
    schedule_work(&key_gc_work);
}

void key_gc_keytype(key_type* ktype) {
    key_gc_dead_keytype = ktype;
    set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    smp_mb();
    set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
    schedule_work(&key_gc_work);
    out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, key_wait_bit, TASK_UNINTERRUPTIBLE);
    key_gc_dead_keytype = nullptr;
}
