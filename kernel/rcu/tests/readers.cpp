// RCU with both CPUs up: objects replaced under readers on the other CPU are
// poisoned by their callbacks and must never be seen so, and one long
// interrupts-off spin draws exactly one stall warning.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/time.h>
#include <asm/timex.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr u32 LIVE = 0x600dcafe;
constexpr u8 POISON = 0x6b;
constexpr int WORDS = 6;

struct guarded_obj {
    rcu_callback head;
    u32 magic;
    u32 seq[WORDS];  // every word holds the object's number
};

guarded_obj* shared_obj;  // guards: RCU (readers), the writer alone replaces it
constinit volatile int freed;

void poison_and_free(rcu_callback* head) {
    auto* o = container_of(head, guarded_obj, head);
    memset(&o->magic, POISON, sizeof(*o) - offsetof(guarded_obj, magic));
    kfree(o);
    freed = freed + 1;
}

struct reader_stats {
    unsigned long sections;
    unsigned long bad;
    unsigned long distinct;  // objects seen, counted when the number changes
    bool ran_elsewhere;      // a section ran off the reader's CPU
    unsigned cpu;
};

int reader(void* arg) {
    auto* s = static_cast<reader_stats*>(arg);
    u32 last = ~0u;
    while (!kthread_should_stop()) {
        rcu_read_lock();
        if (static_cast<unsigned>(smp_processor_id()) != s->cpu) s->ran_elsewhere = true;
        guarded_obj* o = rcu_dereference(shared_obj);
        // Look several times across the section: a grace period that ends
        // early lets the callback poison the object in between.
        for (int pass = 0; pass < 4 && o; pass++) {
            u32 n = read_once(o->seq[0]);
            bool ok = read_once(o->magic) == LIVE;
            for (int i = 1; i < WORDS; i++) ok = ok && read_once(o->seq[i]) == n;
            if (!ok) s->bad++;
            if (n != last) s->distinct++, last = n;
            cpu_relax();
        }
        rcu_read_unlock();
        s->sections++;
        if (!(s->sections & 63)) cond_resched();
    }
    return 0;
}

guarded_obj* new_obj(u32 n) {
    auto* o = static_cast<guarded_obj*>(kmalloc(sizeof(guarded_obj), gfp_kernel));
    if (!o) return nullptr;
    o->magic = LIVE;
    for (u32& w : o->seq) w = n;
    return o;
}

}  // namespace

KTEST_SUITE(freed_objects_unseen_by_readers) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned() && cpu_online(1));
    constexpr u32 REPLACEMENTS = 300;
    freed = 0;
    shared_obj = new_obj(0);
    KT_ASSERT(t, shared_obj != nullptr);
    reader_stats s = {};
    s.cpu = 1;
    task_struct* r = kthread_create(reader, &s, "kt-rcu-reader");
    KT_ASSERT(t, !IS_ERR(r));
    kthread_bind(r, 1);
    wake_up_process(r);
    while (!read_once(s.sections)) schedule_timeout_uninterruptible(1);

    for (u32 n = 1; n <= REPLACEMENTS; n++) {
        guarded_obj* next = new_obj(n);
        KT_ASSERT(t, next != nullptr);
        guarded_obj* old = shared_obj;
        rcu_assign_pointer(shared_obj, next);
        call_rcu(&old->head, poison_and_free);
        // Grace periods end while the reader keeps entering sections.
        if (!(n % 20)) schedule_timeout_uninterruptible(1);
    }
    KT_EXPECT_EQ(t, kthread_stop(r), 0);
    rcu_barrier();
    KT_EXPECT_EQ(t, static_cast<u32>(freed), REPLACEMENTS);
    KT_EXPECT_EQ(t, s.bad, 0UL);
    KT_EXPECT(t, !s.ran_elsewhere);
    // The reader really overlapped the replacements.
    KT_EXPECT(t, s.distinct > 10);
    guarded_obj* last = shared_obj;
    shared_obj = nullptr;
    kfree(last);
}

namespace {
constinit volatile bool spinning;
int start_grace_period(void*) {
    while (!spinning) schedule_timeout_uninterruptible(1);
    synchronize_sched();
    return 0;
}
}  // namespace

// 22 s with interrupts off on one CPU holds a grace period that the other
// CPU starts past the 21 s stall timeout: one report, not one per check.
KTEST_LONG_SUITE(stall_warning_once) {
    cpu_pin pin(1);
    KT_ASSERT(t, pin.pinned());
    int before = log_count("detected stall");
    // The report shows the task running on the stalled CPU.
    char task_line[32];
    snprintf(task_line, sizeof(task_line), "%-15.15s R running", current->comm);
    int shown_before = log_count(task_line);
    spinning = false;
    task_struct* k = kthread_create(start_grace_period, nullptr, "kt-rcu-gp");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 0);
    get_task_struct(k);
    wake_up_process(k);
    unsigned long flags;
    local_irq_save(flags);
    spinning = true;
    // Timed by the cycle counter: the delay loop is only a way to pass it.
    u64 elapsed = 0;
    u32 last = static_cast<u32>(get_cycles());
    while (elapsed < 22ull * mips_hpt_frequency) {
        mdelay(50);
        u32 now = static_cast<u32>(get_cycles());
        elapsed += now - last;
        last = now;
    }
    local_irq_restore(flags);
    // The grace period ends once this CPU passes a quiescent state.
    unsigned long end = jiffies + HZ;
    while (k->state != TASK_DEAD && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, k->state == TASK_DEAD);
    put_task_struct(k);
    KT_EXPECT_EQ(t, log_count("detected stall") - before, 1);
    KT_EXPECT(t, log_count(task_line) > shown_before);
}
