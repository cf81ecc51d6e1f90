// Handles and transactions: the update barrier that holds new handles off
// while the owner changes the journal under them.
#include <ulvek/errno.h>
#include <ulvek/sched.h>

#include "jbd2_int.h"

void jbd2_journal_lock_updates(jbd2_journal* j) {
    write_lock(&j->state_rwlock);
    ++j->barrier_holders;
    if (atomic_read(&j->reserved_total)) {
        write_unlock(&j->state_rwlock);
        wait_event(j->j_wait_reserved, atomic_read(&j->reserved_total) == 0);
        write_lock(&j->state_rwlock);
    }
    for (;;) {
        jbd2_transaction* t = j->j_running_transaction;
        if (!t) break;
        spin_lock(&t->handle_spinlock);
        DEFINE_WAIT(w);
        prepare_to_wait(&j->j_wait_updates, &w, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&t->open_handles)) {
            spin_unlock(&t->handle_spinlock);
            finish_wait(&j->j_wait_updates, &w);
            break;
        }
        spin_unlock(&t->handle_spinlock);
        write_unlock(&j->state_rwlock);
        schedule();
        finish_wait(&j->j_wait_updates, &w);
        write_lock(&j->state_rwlock);
    }
    write_unlock(&j->state_rwlock);
    mutex_lock(&j->j_barrier);
}

void jbd2_journal_unlock_updates(jbd2_journal* j) {
    BUG_ON(j->barrier_holders <= 0);
    mutex_unlock(&j->j_barrier);
    write_lock(&j->state_rwlock);
    --j->barrier_holders;
    write_unlock(&j->state_rwlock);
    wake_up(&j->j_wait_transaction_locked);
}
