// The fragment-queue engine on a descriptor of the test's own: eviction
// that meets a queue whose timer runs on the other CPU waits for that
// timer, looks at the bucket again, and still expires every queue it had
// already taken off the hash.
#include <net/inet_frag.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>

#include "tests/kernel/cpu-pin.h"

namespace {

struct test_queue {
    frag_queue q;
    int key;
};

inet_frags tf;
frags_net_state tnf;
test_queue* first_evicted;  // evicted before the worker meets the running timer
atomic_t expired_by_eviction, destroyed;
volatile bool timer_ran;

unsigned tq_hash(const frag_queue*) { return 7; }  // every queue in one bucket
bool tq_match(const frag_queue* q, const void* key) {
    return container_of(q, test_queue, q)->key == *static_cast<const int*>(key);
}
void tq_init(frag_queue* q, const void* key) { container_of(q, test_queue, q)->key = *static_cast<const int*>(key); }
void tq_free(frag_queue*) { atomic_inc(&destroyed); }

// A timer that fires holds on until the worker has evicted the queue ahead
// of it in the chain; its kill then waits for the bucket the worker holds,
// so the worker meets this timer running.
void tq_expire(unsigned long data) {
    auto* q = reinterpret_cast<frag_queue*>(data);
    spin_lock(&q->lock);
    if (q->flags & INET_FRAG_EVICTED) {
        atomic_inc(&expired_by_eviction);
    } else {
        timer_ran = true;
        const unsigned long until = jiffies + 2 * HZ;
        while (!(read_once(first_evicted->q.flags) & INET_FRAG_EVICTED) && time_before(jiffies, until)) cpu_relax();
    }
    inet_frag_kill(q, &tf);
    spin_unlock(&q->lock);
    inet_frag_put(q, &tf);
}

test_queue* make_queue(int key) {
    frag_queue* q = inet_frag_find(&tnf, &tf, &key, 7);
    if (IS_ERR_OR_NULL(q)) return nullptr;
    inet_frag_put(q, &tf);  // the hash and the timer hold it
    return container_of(q, test_queue, q);
}

}  // namespace

KTEST_SUITE(frag_eviction_meets_a_running_timer) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    tf.hashfn = tq_hash;
    tf.match = tq_match;
    tf.constructor = tq_init;
    tf.destructor = tq_free;
    tf.skb_free = nullptr;
    tf.frag_expire = tq_expire;
    tf.qsize = sizeof(test_queue);
    tf.frags_cache_name = "test-frags";
    KT_ASSERT(t, inet_frags_init(&tf) == 0);
    KT_ASSERT(t, inet_frags_init_net(&tnf) == 0);
    tnf.timeout = 100 * HZ;
    tnf.high_thresh = 1 << 20;
    tnf.low_thresh = 1 << 20;
    // The chain: the queue evicted first, then the one whose timer runs.
    test_queue* running = make_queue(1);
    first_evicted = make_queue(2);
    KT_ASSERT(t, running && first_evicted);
    // Its timer fires now, on CPU 1.
    KT_ASSERT(t, del_timer(&running->q.timer));
    running->q.timer.expiry = jiffies;
    add_timer_on(&running->q.timer, 1);
    const unsigned long until = jiffies + 2 * HZ;
    while (!timer_ran && time_before(jiffies, until)) cpu_relax();
    KT_ASSERT(t, timer_ran);
    tnf.low_thresh = 0;  // evict everything
    schedule_work(&tf.frags_work);
    flush_work(&tf.frags_work);
    KT_EXPECT_EQ(t, atomic_read(&expired_by_eviction), 1);
    KT_EXPECT_EQ(t, atomic_read(&destroyed), 2);
    KT_EXPECT_EQ(t, sum_frag_mem_limit(&tnf), 0);
    inet_frags_exit_net(&tnf, &tf);
    inet_frags_fini(&tf);
}
