// The line-discipline semaphore: timed acquisitions, writers before readers,
// and tries that fail while a writer holds or waits.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/syscalls.h>
#include <ulvek/tty.h>

namespace {

struct ldsem_case {
    ld_semaphore sem;
    long writer_timeout, reader_timeout;
    volatile int writer_got = -1, reader_got = -1;
};

int writer(void* arg) {
    auto* c = static_cast<ldsem_case*>(arg);
    c->writer_got = ldsem_down_write(&c->sem, c->writer_timeout);
    if (c->writer_got) {
        schedule_timeout_uninterruptible(10);
        ldsem_up_write(&c->sem);
    }
    do_exit(0);
}

int reader(void* arg) {
    auto* c = static_cast<ldsem_case*>(arg);
    c->reader_got = ldsem_down_read(&c->sem, c->reader_timeout);
    if (c->reader_got) ldsem_up_read(&c->sem);
    do_exit(0);
}

// Waits up to about 2 s for cond.
template <typename Cond>
bool settle(Cond cond) {
    for (int i = 0; i < 2000 && !cond(); i++) schedule_timeout_uninterruptible(1);
    return cond();
}

void reap(int pid) { ignore_result(sys_wait4(pid, nullptr, 0, nullptr)); }

}  // namespace

KTEST_SUITE(ldsem_order_and_timeouts) {
    static ldsem_case c;
    __init_ldsem(&c.sem);
    // Tries: a writer needs nobody active, a reader needs no writer.
    KT_EXPECT_EQ(t, ldsem_down_read_trylock(&c.sem), 1);
    KT_EXPECT_EQ(t, ldsem_down_write_trylock(&c.sem), 0);
    ldsem_up_read(&c.sem);
    KT_EXPECT_EQ(t, ldsem_down_write_trylock(&c.sem), 1);
    KT_EXPECT_EQ(t, ldsem_down_read_trylock(&c.sem), 0);
    ldsem_up_write(&c.sem);
    KT_EXPECT_EQ(t, atomic_read(&c.sem.count), 0);

    // Two readers outlast a writer's timeout: the count is theirs again.
    KT_EXPECT_EQ(t, ldsem_down_read(&c.sem, 100), 1);
    KT_EXPECT_EQ(t, ldsem_down_read(&c.sem, 100), 1);
    KT_EXPECT_EQ(t, ldsem_down_write(&c.sem, 20), 0);
    KT_EXPECT_EQ(t, atomic_read(&c.sem.count), 2);
    ldsem_up_read(&c.sem);

    // A waiting writer holds back a new reader; the releases grant the
    // writer first, then the reader.
    c.writer_timeout = 5000;
    c.reader_timeout = MAX_SCHEDULE_TIMEOUT;
    c.writer_got = -1;
    c.reader_got = -1;
    int w = kernel_thread(writer, &c, SIGCHLD);
    KT_ASSERT(t, w > 0);
    KT_EXPECT(t, settle([] { return !list_empty(&c.sem.writer_queue); }));
    KT_EXPECT_EQ(t, ldsem_down_read_trylock(&c.sem), 0);
    int r = kernel_thread(reader, &c, SIGCHLD);
    KT_ASSERT(t, r > 0);
    KT_EXPECT(t, settle([] { return c.sem.waiting_readers == 1; }));
    KT_EXPECT_EQ(t, c.writer_got, -1);
    ldsem_up_read(&c.sem);
    reap(w);
    reap(r);
    KT_EXPECT_EQ(t, c.writer_got, 1);
    KT_EXPECT_EQ(t, c.reader_got, 1);
    KT_EXPECT_EQ(t, atomic_read(&c.sem.count), 0);

    // A reader that times out behind a writer leaves no trace in the queue.
    KT_EXPECT_EQ(t, ldsem_down_write(&c.sem, 100), 1);
    c.reader_timeout = 20;
    c.reader_got = -1;
    r = kernel_thread(reader, &c, SIGCHLD);
    KT_ASSERT(t, r > 0);
    reap(r);
    KT_EXPECT_EQ(t, c.reader_got, 0);
    KT_EXPECT_EQ(t, c.sem.waiting_readers, 0u);
    KT_EXPECT(t, list_empty(&c.sem.reader_queue));
    ldsem_up_write(&c.sem);
    KT_EXPECT_EQ(t, atomic_read(&c.sem.count), 0);
}
