// Lock and atomic helpers: ticket lock, lockref, dec-and-lock, lock-less
// list, 64-bit atomics, rate limiting, lock-debugging switch.
#include <ulvek/atomic64.h>
#include <ulvek/debug_locks.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/llist.h>
#include <ulvek/lockref.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/rcupdate.h>
#include <ulvek/workqueue.h>

// Drives locks, reference counts, lock-less lists and deferred callbacks, checking return values
// along with the state each call leaves behind. Within a suite the steps build on one another: a
// call that returns with a lock held is followed by the unlock that the next step needs. The
// rate-limit suite writes the global clock and console level and puts both back from saved copies.
// The last suite counts callback runs in file-level counters, which it zeroes before queuing
// anything.
extern "C" int _atomic_dec_and_lock(atomic_t* atomic, spinlock* lock);

KTEST_SUITE(ticket_spinlock) {
    DEFINE_SPINLOCK(l);
    KT_EXPECT(t, !spin_is_locked(&l));
    spin_lock(&l);
    KT_EXPECT(t, spin_is_locked(&l));
    KT_EXPECT_EQ(t, spin_trylock(&l), 0);
    spin_unlock(&l);
    // Equal halves mean the lock is free. Both stand at 1 after one lock and unlock, which also
    // shows that the failed trylock drew no ticket.
    KT_EXPECT_EQ(t, l.tickets.now_serving, 1);
    KT_EXPECT_EQ(t, l.tickets.next_ticket, 1);
    KT_EXPECT_EQ(t, spin_trylock(&l), 1);
    spin_unlock(&l);
    // The ticket halves wrap at 16 bits without touching each other.
    l.word = 0xffffffff;
    // Both halves start at 0xffff. Locking moves the next ticket in the upper half on to 0, which
    // gives 0x0000ffff. Unlocking wraps the lower half to 0, and a carry out of it would leave
    // 0x00010000 instead of 0.
    spin_lock(&l);
    KT_EXPECT_EQ(t, l.word, 0x0000ffffu);
    spin_unlock(&l);
    KT_EXPECT_EQ(t, l.word, 0u);
    {
        spin_irqsave_guard g(&l);
        KT_EXPECT(t, spin_is_locked(&l) && irqs_disabled());
    }
    KT_EXPECT(t, !spin_is_locked(&l) && !irqs_disabled());
    // After an early unlock() the guard's end releases nothing: a second
    // release would move the serving ticket past the next one handed out.
    {
        spin_guard g(&l);
        g.unlock();
        KT_EXPECT(t, !spin_is_locked(&l));
    }
    {
        spin_irqsave_guard g(&l);
        g.unlock();
        KT_EXPECT(t, !spin_is_locked(&l) && !irqs_disabled());
    }
    KT_EXPECT_EQ(t, l.tickets.now_serving, l.tickets.next_ticket);
    DEFINE_MUTEX(m);
    KT_EXPECT_EQ(t, mutex_trylock(&m), 1);
    // A second attempt by the same task fails as well: the mutex does not nest.
    KT_EXPECT_EQ(t, mutex_trylock(&m), 0);
    mutex_unlock(&m);
    KT_EXPECT(t, !mutex_is_locked(&m));
}

KTEST_SUITE(lockref_and_dec_and_lock) {
    lockref r = {SPINLOCK_UNLOCKED, 1};
    // The last reference is not dropped here. The call returns 0 with the lock held and the count
    // still 1, so the caller decides what happens next and must unlock.
    KT_EXPECT_EQ(t, lockref_put_or_lock(&r), 0);
    KT_EXPECT(t, spin_is_locked(&r.lock) && r.count == 1);
    spin_unlock(&r.lock);
    lockref_get(&r);
    // With a count of 2 the put needs no lock: it returns 1 and leaves 1.
    KT_EXPECT_EQ(t, lockref_put_or_lock(&r), 1);
    KT_EXPECT(t, !spin_is_locked(&r.lock) && r.count == 1);
    KT_EXPECT_EQ(t, lockref_get_or_lock(&r), 1);
    KT_EXPECT_EQ(t, r.count, 2);
    spin_lock(&r.lock);
    // Marking dead is done under the lock. From then on both conditional gets fail, and the put
    // reports -1 instead of a new count.
    lockref_mark_dead(&r);
    spin_unlock(&r.lock);
    KT_EXPECT_EQ(t, lockref_get_not_dead(&r), 0);
    KT_EXPECT_EQ(t, lockref_get_not_zero(&r), 0);
    KT_EXPECT_EQ(t, lockref_put_return(&r), -1);

    atomic_t c = ATOMIC_INIT(2);
    DEFINE_SPINLOCK(l);
    KT_EXPECT_EQ(t, _atomic_dec_and_lock(&c, &l), 0);
    KT_EXPECT(t, !spin_is_locked(&l) && atomic_read(&c) == 1);
    // Going from 1 to 0 returns 1 with the lock held, so the caller has to release it. The step
    // from 2 to 1 above left the lock alone.
    KT_EXPECT_EQ(t, _atomic_dec_and_lock(&c, &l), 1);
    KT_EXPECT(t, spin_is_locked(&l) && atomic_read(&c) == 0);
    spin_unlock(&l);
}

KTEST_SUITE(llist) {
    lockless_list_head h;
    init_llist_head(&h);
    lockless_list_node n[4];
    KT_EXPECT(t, llist_add(&n[0], &h));
    KT_EXPECT(t, !llist_add(&n[1], &h));
    n[2].next = &n[3];
    // The batch must be linked from first to last beforehand. The result tells whether the list
    // was empty before the add, so it is false here and true just for n[0].
    KT_EXPECT(t, !llist_add_batch(&n[2], &n[3], &h));
    // Newest first: 2, 3, 1, 0.
    KT_EXPECT(t, llist_del_first(&h) == &n[2]);
    lockless_list_node* all = llist_del_all(&h);
    KT_EXPECT(t, llist_empty(&h) && all == &n[3]);
    // The detached chain is 3, 1, 0. Reversed it is 0, 1, 3, and n[3], once the first, must now
    // end it with a null link.
    all = llist_reverse_order(all);
    KT_EXPECT(t, all == &n[0] && n[0].next == &n[1] && n[1].next == &n[3] && n[3].next == nullptr);
    KT_EXPECT(t, llist_del_first(&h) == nullptr);
}

KTEST_SUITE(atomic64) {
    // The alignment puts v[0] and v[1] in the same 64-byte block, which the lock address checks
    // below rely on.
    static atomic64_t v[17] __aligned(64);
    atomic64_set(&v[0], 0x100000000LL);
    // Taking 1 from 0x100000000 has to borrow from the upper 32 bits.
    KT_EXPECT_EQ(t, atomic64_add_return(-1, &v[0]), 0xffffffffLL);
    KT_EXPECT_EQ(t, atomic64_sub_return(0xffffffffLL, &v[0]), 0LL);
    // The result is the value the decrement would have given, -1, although nothing is stored and
    // the counter stays 0.
    KT_EXPECT_EQ(t, atomic64_dec_if_positive(&v[0]), -1LL);
    KT_EXPECT_EQ(t, atomic64_read(&v[0]), 0LL);
    KT_EXPECT_EQ(t, atomic64_cmpxchg(&v[0], 1, 5), 0LL);
    // The old value comes back whether or not the swap took place, so both calls return 0. The
    // exchange below returns 5, which proves that this one stored.
    KT_EXPECT_EQ(t, atomic64_cmpxchg(&v[0], 0, 5), 0LL);
    KT_EXPECT_EQ(t, atomic64_xchg(&v[0], -7), 5LL);
    KT_EXPECT_EQ(t, atomic64_add_unless(&v[0], 3, -7), 0);
    KT_EXPECT_EQ(t, atomic64_add_unless(&v[0], 3, 0), 1);
    KT_EXPECT_EQ(t, atomic64_read(&v[0]), -4LL);
    // 8 bytes apart share a lock; 64 bytes apart do not.
    KT_EXPECT(t, atomic64_lock_addr(&v[0]) == atomic64_lock_addr(&v[1]));
    KT_EXPECT(t, atomic64_lock_addr(&v[0]) != atomic64_lock_addr(&v[8]));
}

KTEST_SUITE(ratelimit_and_debug_locks) {
    rate_limit_state rs = RATELIMIT_STATE_INIT(5000, 10);
    unsigned long saved = jiffies;
    jiffies = 1000;
    int allowed = 0;
    for (int i = 0; i < 20; i++) allowed += ___ratelimit(&rs, "tester");
    KT_EXPECT_EQ(t, allowed, 10);
    KT_EXPECT_EQ(t, rs.missed, 10);
    // One tick more than the interval of 5000 after the window began at 1000, so a new window
    // opens and the missed count starts again at 0.
    jiffies = 1000 + 5001;
    KT_EXPECT_EQ(t, ___ratelimit(&rs, "tester"), 1);  // and reports 10 suppressed
    KT_EXPECT_EQ(t, rs.missed, 0);
    rate_limit_state off = RATELIMIT_STATE_INIT(0, 0);
    // An interval of 0 switches limiting off; the burst of 0 would otherwise let nothing through.
    KT_EXPECT_EQ(t, ___ratelimit(&off, "tester"), 1);
    jiffies = saved;

    int level = console_level;
    debug_locks_silent = 1;
    KT_EXPECT_EQ(t, debug_locks_off(), 0);  // silent: switched off quietly
    // The silent call cleared the switch although it returned 0, so it is set again. The next call
    // then returns 1 and raises the console level to 15, and the one after finds the switch
    // already off.
    debug_locks = 1;
    debug_locks_silent = 0;
    KT_EXPECT_EQ(t, debug_locks_off(), 1);
    KT_EXPECT_EQ(t, debug_locks_off(), 0);
    KT_EXPECT_EQ(t, console_level, 15);
    console_level = level;
    debug_locks = 1;
}

namespace {
int rcu_runs;
// Queued from inside a callback, so it has static storage and does not depend on a stack frame.
rcu_callback chained;
void rcu_count(rcu_callback*) { rcu_runs++; }
void rcu_requeue(rcu_callback*) {
    rcu_runs++;
    call_rcu_sched(&chained, rcu_count);
}
int work_runs;
void work_count(work_item*) { work_runs++; }
}  // namespace

KTEST_SUITE(rcu_and_deferred_work) {
    rcu_callback a, b;
    rcu_runs = 0;
    unsigned long before = rcu_pending_callbacks();
    call_rcu_sched(&a, rcu_count);
    call_rcu(&b, rcu_requeue);
    // Never from call_rcu itself (the caller may still use the object).
    KT_EXPECT_EQ(t, rcu_runs, 0);
    KT_EXPECT_EQ(t, rcu_pending_callbacks(), before + 2);
    // A barrier waits for what was queued before it; a second one for
    // what those callbacks queued.
    rcu_barrier();
    // The chained callback may or may not have run by now, so the exact total of 3 is checked
    // after the second barrier.
    KT_EXPECT(t, rcu_runs >= 2);
    rcu_barrier();
    KT_EXPECT_EQ(t, rcu_runs, 3);
    KT_EXPECT_EQ(t, rcu_pending_callbacks(), 0ul);
    {
        rcu_read_guard outer;
        rcu_read_guard inner;
        KT_EXPECT(t, rcu_read_lock_held());
    }
    KT_EXPECT(t, !rcu_read_lock_held());

    work_item w;
    INIT_WORK(&w, work_count);
    work_runs = 0;
    KT_EXPECT(t, schedule_work(&w));
    KT_EXPECT(t, !schedule_work(&w));  // pending already
    // True means the work was still pending and was taken off the queue. The flush then finds
    // nothing to wait for and the run count stays 0.
    KT_EXPECT(t, cancel_work_sync(&w));
    KT_EXPECT(t, !flush_work(&w));
    KT_EXPECT_EQ(t, work_runs, 0);
    schedule_work(&w);
    KT_EXPECT(t, flush_work(&w));
    KT_EXPECT_EQ(t, work_runs, 1);
    schedule_work(&w);
    // The callback head can be queued again because the barriers above saw its first run finish.
    call_rcu_sched(&a, rcu_count);
    flush_scheduled_work();
    // Both waits also protect the stack: the work item and the callback head are locals and must
    // be idle before the suite returns.
    rcu_barrier_sched();
    KT_EXPECT_EQ(t, work_runs, 2);
    KT_EXPECT_EQ(t, rcu_runs, 4);
}
