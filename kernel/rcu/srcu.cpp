// Sleepable RCU: per-CPU reader counts of two ranks; a grace period flips
// the rank new readers take and waits until the old rank's counts sum to
// zero, once for each rank. Callbacks are processed by delayed work.
#include <ulvek/export.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/percpu.h>
#include <ulvek/spinlock.h>
#include <ulvek/srcu.h>

namespace {
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;
constexpr unsigned SRCU_RETRY_CHECK_DELAY_US = 5;
constexpr int SRCU_CALLBACK_BATCH = 10;
constexpr unsigned long SRCU_INTERVAL = 1;

void rcu_batch_init(rcu_batch* b) {
    b->head = nullptr;
    b->tail = &b->head;
}
bool rcu_batch_empty(const rcu_batch* b) { return b->tail == &b->head; }
void rcu_batch_queue(rcu_batch* b, rcu_callback* head) {
    head->next = nullptr;
    *b->tail = head;
    b->tail = &head->next;
}
rcu_callback* rcu_batch_dequeue(rcu_batch* b) {
    if (rcu_batch_empty(b)) return nullptr;
    rcu_callback* head = b->head;
    b->head = head->next;
    if (b->tail == &head->next) rcu_batch_init(b);
    return head;
}
void rcu_batch_move(rcu_batch* to, rcu_batch* from) {
    if (rcu_batch_empty(from)) return;
    *to->tail = from->head;
    to->tail = from->tail;
    rcu_batch_init(from);
}

unsigned long srcu_readers_sum(srcu_struct* sp, int idx, bool entries) {
    unsigned long sum = 0;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        srcu_reader_counts* c = per_cpu_ptr(sp->reader_counts, cpu);
        sum += read_once(entries ? c->entries[idx] : c->active[idx]);
    }
    return sum;
}

// The rank is empty, and no reader entered it while it was summed (one
// that moved between CPUs cannot hide its count then).
bool srcu_readers_active_idx_check(srcu_struct* sp, int idx) {
    unsigned long seq = srcu_readers_sum(sp, idx, true);
    smp_mb();
    if (srcu_readers_sum(sp, idx, false) != 0) return false;
    smp_mb();
    return srcu_readers_sum(sp, idx, true) == seq;
}

bool try_check_zero(srcu_struct* sp, int idx, int trycount) {
    for (;;) {
        if (srcu_readers_active_idx_check(sp, idx)) return true;
        if (--trycount <= 0) return false;
        __udelay(SRCU_RETRY_CHECK_DELAY_US);
    }
}

void srcu_advance_batches(srcu_struct* sp, int trycount) {
    int idx = 1 - static_cast<int>(read_once(sp->flips) & 1);
    if (rcu_batch_empty(&sp->check0_batch) && rcu_batch_empty(&sp->check1_batch)) return;
    if (!try_check_zero(sp, idx, trycount)) return;
    rcu_batch_move(&sp->done_batch, &sp->check1_batch);
    if (rcu_batch_empty(&sp->check0_batch)) return;
    smp_mb();
    sp->flips++;
    smp_mb();
    rcu_batch_move(&sp->check1_batch, &sp->check0_batch);
    if (!try_check_zero(sp, idx ^ 1, trycount < 2 ? 2 : trycount)) return;
    rcu_batch_move(&sp->done_batch, &sp->check1_batch);
}

void srcu_invoke_callbacks(srcu_struct* sp) {
    for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
        rcu_callback* head = rcu_batch_dequeue(&sp->done_batch);
        if (!head) break;
        local_bh_disable();
        head->func(head);
        local_bh_enable();
    }
}

void srcu_reschedule(srcu_struct* sp) {
    bool pending = true;
    if (rcu_batch_empty(&sp->done_batch) && rcu_batch_empty(&sp->check1_batch) &&
        rcu_batch_empty(&sp->check0_batch) && rcu_batch_empty(&sp->new_batch)) {
        spin_lock_irq(&sp->batch_lock);
        if (rcu_batch_empty(&sp->done_batch) && rcu_batch_empty(&sp->check1_batch) &&
            rcu_batch_empty(&sp->check0_batch) && rcu_batch_empty(&sp->new_batch)) {
            sp->owned = false;
            pending = false;
        }
        spin_unlock_irq(&sp->batch_lock);
    }
    if (pending) queue_delayed_work(system_power_efficient_wq, &sp->drain_work, SRCU_INTERVAL);
}

struct srcu_wait {
    rcu_callback head;
    completion done;
};
void wakeme_after_srcu(rcu_callback* head) { complete(&container_of(head, srcu_wait, head)->done); }

void __synchronize_srcu(srcu_struct* sp, int trycount) {
    srcu_wait w;
    init_completion(&w.done);
    w.head.next = nullptr;
    w.head.func = wakeme_after_srcu;
    spin_lock_irq(&sp->batch_lock);
    if (sp->owned) {
        rcu_batch_queue(&sp->new_batch, &w.head);
        spin_unlock_irq(&sp->batch_lock);
        wait_for_completion(&w.done);
        return;
    }
    // Nobody processes the domain: do it here, without waiting for a tick.
    sp->owned = true;
    rcu_batch_queue(&sp->check0_batch, &w.head);
    spin_unlock_irq(&sp->batch_lock);
    srcu_advance_batches(sp, trycount);
    bool done = false;
    if (!rcu_batch_empty(&sp->done_batch)) {
        BUG_ON(sp->done_batch.head != &w.head);
        rcu_batch_dequeue(&sp->done_batch);
        done = true;
    }
    srcu_reschedule(sp);
    if (!done) wait_for_completion(&w.done);
}
}  // namespace

int init_srcu_struct(srcu_struct* sp) {
    sp->flips = 0;
    spin_lock_init(&sp->batch_lock);
    sp->owned = false;
    rcu_batch_init(&sp->new_batch);
    rcu_batch_init(&sp->check0_batch);
    rcu_batch_init(&sp->check1_batch);
    rcu_batch_init(&sp->done_batch);
    INIT_DELAYED_WORK(&sp->drain_work, process_srcu);
    sp->reader_counts = alloc_percpu<srcu_reader_counts>();
    return sp->reader_counts ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(init_srcu_struct);

void cleanup_srcu_struct(srcu_struct* sp) {
    if (WARN_ON(srcu_readers_sum(sp, 0, false) + srcu_readers_sum(sp, 1, false))) return;
    free_percpu(sp->reader_counts);
    sp->reader_counts = nullptr;
}
EXPORT_SYMBOL(cleanup_srcu_struct);

int __srcu_read_lock(srcu_struct* sp) {
    int idx = static_cast<int>(read_once(sp->flips) & 1);
    srcu_reader_counts* c = this_cpu_ptr(sp->reader_counts);
    write_once(c->active[idx], c->active[idx] + 1);
    smp_mb();  // pairs with the zero check's barriers
    write_once(c->entries[idx], c->entries[idx] + 1);
    return idx;
}
EXPORT_SYMBOL(__srcu_read_lock);

void __srcu_read_unlock(srcu_struct* sp, int idx) {
    smp_mb();
    unsigned long flags;
    local_irq_save(flags);
    srcu_reader_counts* c = this_cpu_ptr(sp->reader_counts);
    write_once(c->active[idx], c->active[idx] - 1);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(__srcu_read_unlock);

void call_srcu(srcu_struct* sp, rcu_callback* head, void (*func)(rcu_callback* head)) {
    head->next = nullptr;
    head->func = func;
    unsigned long flags;
    spin_lock_irqsave(&sp->batch_lock, flags);
    rcu_batch_queue(&sp->new_batch, head);
    if (!sp->owned) {
        sp->owned = true;
        queue_delayed_work(system_power_efficient_wq, &sp->drain_work, 0);
    }
    spin_unlock_irqrestore(&sp->batch_lock, flags);
}
EXPORT_SYMBOL(call_srcu);

void synchronize_srcu(srcu_struct* sp) {
    __synchronize_srcu(sp, rcu_expedited ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT : SYNCHRONIZE_SRCU_TRYCOUNT);
}
EXPORT_SYMBOL(synchronize_srcu);
void synchronize_srcu_expedited(srcu_struct* sp) { __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT); }
EXPORT_SYMBOL(synchronize_srcu_expedited);
void srcu_barrier(srcu_struct* sp) { synchronize_srcu(sp); }
EXPORT_SYMBOL(srcu_barrier);
unsigned long srcu_batches_completed(srcu_struct* sp) { return sp->flips; }
EXPORT_SYMBOL(srcu_batches_completed);

void process_srcu(work_item* work) {
    srcu_struct* sp = container_of(to_delayed_work(work), srcu_struct, drain_work);
    if (!rcu_batch_empty(&sp->new_batch)) {
        spin_lock_irq(&sp->batch_lock);
        rcu_batch_move(&sp->check0_batch, &sp->new_batch);
        spin_unlock_irq(&sp->batch_lock);
    }
    srcu_advance_batches(sp, 1);
    srcu_invoke_callbacks(sp);
    srcu_reschedule(sp);
}
EXPORT_SYMBOL(process_srcu);
