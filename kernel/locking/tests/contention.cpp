// Locks under contention: exact totals when two contexts increment shared
// counters under each kind of lock, and the queueing rules of each.
#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mutex.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/semaphore.h>
#include <ulvek/signal.h>
#include <ulvek/spinlock.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "../../sched/tests/kthread_fixture.h"

namespace {

constexpr u32 SPIN_ITER = 20000;
constexpr u32 SPIN_YIELD_EVERY = 512;
constexpr unsigned THREADS_PER_CPU = 2;
constexpr unsigned NR_HAMMERS = THREADS_PER_CPU * 2;

struct spin_shared {
    spinlock lock;
    rwlock rw;
    volatile u32 under_spin;
    volatile u32 under_rw;
    volatile u32 readers_saw_writer;
    completion go;
};

constinit spin_shared ss = {};

int spin_hammer(void*) {
    wait_for_completion(&ss.go);
    for (u32 i = 0; i < SPIN_ITER; i++) {
        spin_lock(&ss.lock);
        ss.under_spin = ss.under_spin + 1;
        spin_unlock(&ss.lock);
        write_lock(&ss.rw);
        u32 v = ss.under_rw;
        ss.under_rw = v + 1;
        write_unlock(&ss.rw);
        read_lock(&ss.rw);
        u32 before = ss.under_rw;
        u32 after = ss.under_rw;
        if (before != after) ss.readers_saw_writer = ss.readers_saw_writer + 1;
        read_unlock(&ss.rw);
        // The threads sharing a CPU take turns too.
        if (i % SPIN_YIELD_EVERY == 0) cond_resched();
    }
    return 0;
}

// Starts fn on two threads bound to each CPU; false when one fails.
bool start_hammers(task_struct* (&k)[NR_HAMMERS], int (*fn)(void*)) {
    for (unsigned i = 0; i < NR_HAMMERS; i++) {
        k[i] = ktest_threads::start(fn, nullptr, "hammer", static_cast<int>(i % 2));
        if (!k[i]) return false;
    }
    return true;
}

}  // namespace

// Both CPUs, two threads each: plain increments under a ticket spinlock and
// under the writer side of an rwlock come out exact; readers never see a
// writer at work.
KTEST_SUITE(spin_and_rwlock_two_cpus) {
    KT_ASSERT(t, cpu_online(1));
    ss = {};
    spin_lock_init(&ss.lock);
    rwlock_init(&ss.rw);
    init_completion(&ss.go);
    task_struct* k[NR_HAMMERS];
    KT_ASSERT(t, start_hammers(k, spin_hammer));
    complete_all(&ss.go);
    for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
    KT_EXPECT_EQ(t, ss.under_spin, NR_HAMMERS * SPIN_ITER);
    KT_EXPECT_EQ(t, ss.under_rw, NR_HAMMERS * SPIN_ITER);
    KT_EXPECT_EQ(t, ss.readers_saw_writer, 0u);
    KT_EXPECT(t, !spin_is_locked(&ss.lock));
    KT_EXPECT_EQ(t, ss.rw.lock, 0);
}

KTEST_SUITE(rwlock_states) {
    DEFINE_RWLOCK(l);
    read_lock(&l);
    read_lock(&l);
    KT_EXPECT_EQ(t, l.lock, 2);
    KT_EXPECT_EQ(t, write_trylock(&l), 0);
    read_unlock(&l);
    read_unlock(&l);
    KT_EXPECT_EQ(t, write_trylock(&l), 1);
    KT_EXPECT_EQ(t, static_cast<u32>(l.lock), 0x80000000u);
    KT_EXPECT_EQ(t, read_trylock(&l), 0);
    write_unlock(&l);
    KT_EXPECT_EQ(t, read_trylock(&l), 1);
    read_unlock(&l);
    // A failed trylock_bh leaves the soft-interrupt count as it was.
    DEFINE_SPINLOCK(s);
    spin_lock(&s);
    u32 count = preempt_count();
    KT_EXPECT_EQ(t, spin_trylock_bh(&s), 0);
    KT_EXPECT_EQ(t, preempt_count(), count);
    spin_unlock(&s);
    // Lock functions lie in the lock text.
    KT_EXPECT(t, in_lock_functions(reinterpret_cast<unsigned long>(&_raw_spin_lock)));
    KT_EXPECT(t, !in_lock_functions(reinterpret_cast<unsigned long>(&mutex_lock)));
}

namespace {

constexpr u32 SLEEP_ITER = 300;

struct sleeping_shared {
    mutex m;
    rwsem sem;
    semaphore sema;
    volatile u32 under_mutex, under_rwsem, under_sema;
    volatile u32 errors;
};

sleeping_shared* sl;

// Each critical section gives the CPU away in the middle, so the other
// thread finds the lock taken and must queue and sleep.
int sleeping_hammer(void*) {
    for (u32 i = 0; i < SLEEP_ITER; i++) {
        mutex_lock(&sl->m);
        u32 v = sl->under_mutex;
        yield();
        sl->under_mutex = v + 1;
        mutex_unlock(&sl->m);

        down_write(&sl->sem);
        v = sl->under_rwsem;
        yield();
        sl->under_rwsem = v + 1;
        up_write(&sl->sem);

        down_read(&sl->sem);
        v = sl->under_rwsem;
        yield();
        if (v != sl->under_rwsem) sl->errors = sl->errors + 1;
        up_read(&sl->sem);

        down(&sl->sema);
        v = sl->under_sema;
        yield();
        sl->under_sema = v + 1;
        up(&sl->sema);
    }
    return 0;
}

}  // namespace

KTEST_SUITE(sleeping_locks_exact_totals) {
    sleeping_shared shared;
    mutex_init(&shared.m);
    init_rwsem(&shared.sem);
    sema_init(&shared.sema, 1);
    shared.under_mutex = 0;
    shared.under_rwsem = 0;
    shared.under_sema = 0;
    shared.errors = 0;
    sl = &shared;
    task_struct* k[NR_HAMMERS];
    KT_ASSERT(t, start_hammers(k, sleeping_hammer));
    for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
    KT_EXPECT_EQ(t, shared.under_mutex, NR_HAMMERS * SLEEP_ITER);
    KT_EXPECT_EQ(t, shared.under_rwsem, NR_HAMMERS * SLEEP_ITER);
    KT_EXPECT_EQ(t, shared.under_sema, NR_HAMMERS * SLEEP_ITER);
    KT_EXPECT_EQ(t, shared.errors, 0u);
    KT_EXPECT(t, !mutex_is_locked(&shared.m));
    KT_EXPECT_EQ(t, shared.sem.count, 0);
    KT_EXPECT_EQ(t, shared.sema.count, 1u);
}

// Semaphore and mutex edge rules that need no second thread.
KTEST_SUITE(semaphore_and_mutex_rules) {
    semaphore s;
    sema_init(&s, 2);
    KT_EXPECT_EQ(t, down_trylock(&s), 0);
    KT_EXPECT_EQ(t, s.count, 1u);
    KT_EXPECT_EQ(t, down_trylock(&s), 0);
    KT_EXPECT_EQ(t, down_trylock(&s), 1);
    KT_EXPECT_EQ(t, down_timeout(&s, 0), -ETIME);
    up(&s);
    KT_EXPECT_EQ(t, down_interruptible(&s), 0);
    up(&s);
    up(&s);

    DEFINE_MUTEX(m);
    mutex_lock(&m);
    KT_EXPECT_EQ(t, atomic_read(&m.count), 0);
    KT_EXPECT_EQ(t, mutex_trylock(&m), 0);
    mutex_unlock(&m);
    KT_EXPECT_EQ(t, atomic_read(&m.count), 1);
    atomic_t cnt = ATOMIC_INIT(3);
    KT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
    KT_EXPECT_EQ(t, atomic_read(&cnt), 2);
    KT_EXPECT(t, !mutex_is_locked(&m));
    atomic_set(&cnt, 1);
    KT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 1);
    KT_EXPECT(t, mutex_is_locked(&m) && atomic_read(&cnt) == 0);
    mutex_unlock(&m);

    // Wound/wait: the younger context backs off, the same one is refused.
    ww_mutex a, b;
    ww_mutex_init(&a);
    ww_mutex_init(&b);
    ww_acquire_ctx old_ctx = {5, 0}, young_ctx = {10, 0};
    KT_EXPECT_EQ(t, __ww_mutex_lock(&a, &old_ctx), 0);
    KT_EXPECT_EQ(t, __ww_mutex_lock(&a, &old_ctx), -EALREADY);
    KT_EXPECT_EQ(t, __ww_mutex_lock(&b, &young_ctx), 0);
    KT_EXPECT_EQ(t, __ww_mutex_lock(&a, &young_ctx), -EDEADLK);
    ww_mutex_unlock(&b);
    ww_mutex_unlock(&a);
    KT_EXPECT_EQ(t, old_ctx.acquired + young_ctx.acquired, 0u);
}

namespace {

struct rwsem_order {
    completion queued;
    rwsem* sem;
    volatile int* log;
    volatile int* pos;
    int id;
    bool writer;
};

int rwsem_client(void* p) {
    auto* r = static_cast<rwsem_order*>(p);
    // Nothing pre-empts this thread between the completion and its sleep
    // in the queue, so the creator resumes only once it is queued.
    complete(&r->queued);
    if (r->writer) down_write(r->sem);
    else down_read(r->sem);
    int at = *r->pos;
    r->log[at] = r->id;
    *r->pos = at + 1;
    if (r->writer) up_write(r->sem);
    else up_read(r->sem);
    return 0;
}

}  // namespace

// Queue reader, reader, writer, reader behind a writer: releasing the
// writer grants the two front readers at once, not the last one. The
// clients share the test's CPU, so none runs before the test sleeps.
KTEST_SUITE(rwsem_queue_order) {
    cpu_pin pin(0);
    rwsem sem;
    init_rwsem(&sem);
    volatile int log[4] = {};
    volatile int pos = 0;
    rwsem_order r[4] = {{{}, &sem, log, &pos, 1, false}, {{}, &sem, log, &pos, 2, false},
                        {{}, &sem, log, &pos, 3, true}, {{}, &sem, log, &pos, 4, false}};
    down_write(&sem);
    task_struct* k[4];
    for (int i = 0; i < 4; i++) {
        init_completion(&r[i].queued);
        k[i] = ktest_threads::start(rwsem_client, &r[i], "rwsem", 0);
        KT_ASSERT(t, k[i]);
        wait_for_completion(&r[i].queued);
    }
    KT_EXPECT_EQ(t, pos, 0);
    up_write(&sem);
    KT_EXPECT_EQ(t, sem.count, 2);  // both front readers granted
    for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
    KT_EXPECT_EQ(t, pos, 4);
    KT_EXPECT(t, (log[0] == 1 && log[1] == 2) || (log[0] == 2 && log[1] == 1));
    KT_EXPECT_EQ(t, log[2], 3);
    KT_EXPECT_EQ(t, log[3], 4);
}

namespace {

struct killable_reader {
    completion queued;
    rwsem* sem;
    volatile int rc;
};

int rwsem_killable_client(void* p) {
    auto* r = static_cast<killable_reader*>(p);
    allow_signal(SIGKILL);
    complete(&r->queued);
    r->rc = down_read_killable(r->sem);
    if (!r->rc) up_read(r->sem);
    return 0;
}

}  // namespace

// A reader killed while it waits behind the writer leaves the queue
// without the lock, and the writer queued behind it gets the lock at the
// release; only the holder is the lock's write owner.
KTEST_SUITE(rwsem_killable_read) {
    cpu_pin pin(0);
    rwsem sem;
    init_rwsem(&sem);
    down_write(&sem);
    KT_EXPECT(t, rwsem_is_write_owner(&sem));
    killable_reader r = {{}, &sem, 1};
    init_completion(&r.queued);
    task_struct* reader = ktest_threads::start(rwsem_killable_client, &r, "rwsemkill", 0);
    KT_ASSERT(t, reader);
    wait_for_completion(&r.queued);
    volatile int log[1] = {};
    volatile int pos = 0;
    rwsem_order w = {{}, &sem, log, &pos, 7, true};
    init_completion(&w.queued);
    task_struct* writer = ktest_threads::start(rwsem_client, &w, "rwsem", 0);
    KT_ASSERT(t, writer);
    wait_for_completion(&w.queued);
    force_sig(SIGKILL, reader);
    KT_EXPECT_EQ(t, ktest_threads::finish(reader), 0);
    KT_EXPECT_EQ(t, r.rc, -EINTR);
    KT_EXPECT_EQ(t, pos, 0);
    up_write(&sem);
    KT_EXPECT_EQ(t, ktest_threads::finish(writer), 0);
    KT_EXPECT_EQ(t, pos, 1);
    KT_EXPECT(t, !rwsem_is_write_owner(&sem));
    KT_EXPECT_EQ(t, sem.count, 0);
    KT_EXPECT(t, list_empty(&sem.wait_list));
}

namespace {

constexpr u32 HOG_CYCLES = 60;

struct handoff_shared {
    mutex m;
    completion hog_holds;
    volatile u32 cycles;         // the hog's lock-sleep-unlock rounds so far
    volatile u32 waiter_at;      // the round in which the waiter got the mutex
    volatile bool waiter_queued;
};

constinit handoff_shared hs = {};

// Takes the mutex back at once after every unlock, and sleeps holding it:
// as a task opening and closing a device in a loop does.
int mutex_hog(void*) {
    for (u32 i = 0; i < HOG_CYCLES; i++) {
        mutex_lock(&hs.m);
        if (i == 0) complete(&hs.hog_holds);
        msleep(1);
        hs.cycles = i + 1;
        mutex_unlock(&hs.m);
    }
    return 0;
}

int mutex_waiter_fn(void*) {
    wait_for_completion(&hs.hog_holds);
    hs.waiter_queued = true;
    mutex_lock(&hs.m);
    hs.waiter_at = hs.cycles;
    mutex_unlock(&hs.m);
    return 0;
}

}  // namespace

// A waiter on the other CPU queued behind a task that sleeps holding the
// mutex and takes it back at once after each unlock (before the woken
// waiter has run) gets it within a round or two, rather than only when the
// other task stops.
KTEST_SUITE(mutex_waiter_not_starved) {
    hs = {};
    mutex_init(&hs.m);
    init_completion(&hs.hog_holds);
    task_struct* hog = ktest_threads::start(mutex_hog, nullptr, "mutex-hog", 0);
    KT_ASSERT(t, hog);
    KT_ASSERT(t, cpu_online(1));
    task_struct* waiter = ktest_threads::start(mutex_waiter_fn, nullptr, "mutex-waiter", 1);
    KT_ASSERT(t, waiter);
    KT_EXPECT_EQ(t, ktest_threads::finish(waiter), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(hog), 0);
    KT_EXPECT(t, hs.waiter_queued);
    KT_EXPECT(t, hs.waiter_at <= 3);
}
