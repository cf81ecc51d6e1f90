// Soft interrupts and tasklets, and the interrupt entry and exit
// bookkeeping that runs them on the way out of a hard interrupt.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kernel_stat.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/smpboot.h>
#include <ulvek/tick.h>

static_assert(KSTAT_NR_SOFTIRQS == NR_SOFTIRQS);

const char* const softirq_to_name[NR_SOFTIRQS] = {"HI",    "TIMER", "NET_TX",  "NET_RX",  "BLOCK",
                                                  "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};
DEFINE_PER_CPU(task_struct*, ksoftirqd);


namespace {

struct alignas(64) irq_cpustat {
    u32 softirq_pending;  // only the owning CPU changes it, interrupts off
};
constinit irq_cpustat irq_stat[NR_CPUS];
constinit softirq_action softirq_vec[NR_SOFTIRQS];

struct tasklet_head {
    tasklet_struct* head;
    tasklet_struct** tail;
};
DEFINE_PER_CPU(tasklet_head, tasklet_vec);
DEFINE_PER_CPU(tasklet_head, tasklet_hi_vec);

enum : u32 {
    MAX_SOFTIRQ_TIME_MS = 2,
    MAX_SOFTIRQ_RESTART = 10,
    PF_MEMALLOC_BIT = 0x800,
};

inline u32& pending_word() { return irq_stat[smp_processor_id()].softirq_pending; }

void wakeup_softirqd() {
    task_struct* tsk = this_cpu(ksoftirqd);
    if (tsk && tsk->state != TASK_RUNNING) wake_up_process(tsk);
}

void tasklet_run_list(tasklet_head* vec, unsigned int nr) {
    local_irq_disable();
    tasklet_struct* list = vec->head;
    vec->head = nullptr;
    vec->tail = &vec->head;
    local_irq_enable();
    while (list) {
        tasklet_struct* t = list;
        list = list->next;
        if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
            if (!atomic_read(&t->count)) {
                if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) BUG();
                t->func(t->data);
                clear_bit_unlock(TASKLET_STATE_RUN, &t->state);
                continue;
            }
            clear_bit_unlock(TASKLET_STATE_RUN, &t->state);
        }
        // Busy on another CPU, or disabled: queue it again.
        local_irq_disable();
        t->next = nullptr;
        *vec->tail = t;
        vec->tail = &t->next;
        __raise_softirq_irqoff(nr);
        local_irq_enable();
    }
}

void tasklet_action(softirq_action*) { tasklet_run_list(&this_cpu(tasklet_vec), TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_action*) { tasklet_run_list(&this_cpu(tasklet_hi_vec), HI_SOFTIRQ); }

void tasklet_append(tasklet_head* vec, tasklet_struct* t, unsigned int nr) {
    unsigned long flags;
    local_irq_save(flags);
    t->next = nullptr;
    *vec->tail = t;
    vec->tail = &t->next;
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

}  // namespace

u32 local_softirq_pending() { return pending_word(); }

void open_softirq(int nr, void (*action)(softirq_action*)) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned int nr) { pending_word() |= 1u << nr; }

__tick_hot void raise_softirq_irqoff(unsigned int nr) {
    __raise_softirq_irqoff(nr);
    if (!in_interrupt()) wakeup_softirqd();
}

// Every tick raises the timer soft interrupt through here.
void raise_softirq(unsigned int nr) {
    unsigned long flags = arch_local_irq_save_if_on();
    pending_word() |= 1u << nr;
    if (!in_interrupt()) wakeup_softirqd();
    arch_local_irq_restore_if_on(flags);
}

namespace {

// At HZ 1000 a millisecond is a jiffy; rounded up as msecs_to_jiffies does.
constexpr unsigned long MAX_SOFTIRQ_TIME_JIFFIES = (MAX_SOFTIRQ_TIME_MS * HZ + 999) / 1000;

[[gnu::noinline, gnu::cold]] void softirq_count_changed(unsigned int nr, softirq_action* h, u32 prev_count) {
    pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
           softirq_to_name[nr], h->action, prev_count, preempt_count());
    current_thread_info()->preempt_count = prev_count;
}

// Runs the actions of the pending bits, lowest number first. Every tick
// comes here for the timer wheel: one step per pending bit, not per bit.
inline void run_softirq_actions(u32 pending, unsigned int cpu) {
    while (pending) {
        unsigned int nr = static_cast<unsigned int>(__builtin_ctz(pending));
        pending &= pending - 1;
        softirq_action* h = &softirq_vec[nr];
        u32 prev_count = preempt_count();
        per_cpu(kstat, cpu).softirqs[nr]++;
        if (h->action) h->action(h);
        if (__builtin_expect(prev_count != preempt_count(), 0)) softirq_count_changed(nr, h, prev_count);
    }
}

}  // namespace

__tick_hot void __do_softirq() {
    unsigned long start = jiffies;
    int max_restart = MAX_SOFTIRQ_RESTART;
    unsigned int cpu = smp_processor_id();
    // The handlers serve the CPU, not the task they interrupted: a task in
    // reclaim must not lend them its right to the memory reserves.
    task_struct* tsk = current;  // none only before the first task exists
    const unsigned memalloc = tsk ? tsk->flags & PF_MEMALLOC : 0;
    if (tsk) tsk->flags &= ~PF_MEMALLOC;
    u32 pending = pending_word();
    preempt_count_add(SOFTIRQ_OFFSET);
    for (;;) {
        pending_word() = 0;
        local_irq_enable();
        run_softirq_actions(pending, cpu);
        rcu_bh_qs();
        (void)arch_local_irq_save_inline();
        pending = pending_word();
        if (!pending) break;
        if (time_before(jiffies, start + MAX_SOFTIRQ_TIME_JIFFIES) && !need_resched() && --max_restart) continue;
        wakeup_softirqd();
        break;
    }
    WARN_ON_ONCE(!irqs_disabled());
    preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ON_ONCE(in_interrupt());
    if (tsk) tsk->flags = (tsk->flags & ~PF_MEMALLOC) | memalloc;
}

void do_softirq() {
    if (in_interrupt()) return;
    unsigned long flags;
    local_irq_save(flags);
    if (pending_word()) __do_softirq();
    local_irq_restore(flags);
}

// Entered with interrupts off from the hard-interrupt paths.
__tick_hot void irq_enter() {
    if constexpr (!tick_irq_enter_has_work) {
        // Nothing runs between the two steps, and RCU's does not look at
        // the count: the count first leaves RCU's step a tail call, so that
        // every tick's entry here keeps no frame.
        preempt_count_add(HARDIRQ_OFFSET);
        return rcu_irq_enter();
    }
    rcu_irq_enter();
    if (current && current->pid == 0 && !in_interrupt()) {
        // The tick's hook runs with bottom halves counted; the drop after it
        // is _local_bh_enable's, whose checks this context always passes.
        preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
        tick_irq_enter();
        preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
    }
    preempt_count_add(HARDIRQ_OFFSET);
}

namespace {
// Soft interrupts are pending at the outermost exit: out of line, so that
// the usual exit keeps no frame and leaves by RCU's step.
[[gnu::noinline]] __tick_hot void irq_exit_pending() {
    if (!force_irqthreads)
        __do_softirq();
    else
        wakeup_softirqd();
    rcu_irq_exit();
}
}  // namespace

__tick_hot void irq_exit() {
    (void)arch_local_irq_save_if_on();  // the hard-interrupt paths come with them off
    preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && pending_word()) return irq_exit_pending();
    rcu_irq_exit();
}

void __local_bh_enable_ip(unsigned long, unsigned int cnt) {
    if (irqs_disabled()) {
        // Soft interrupts run with interrupts on, which this caller has off:
        // they wait for the next interrupt exit. A CPU lent to a bare test
        // job runs all its code so, bottom-half locks included, and has no
        // console to warn on: the count is only dropped.
        preempt_count_sub(cnt);
        return;
    }
    WARN_ON_ONCE(in_irq());
    preempt_count_sub(cnt - 1);
    if (!in_interrupt() && pending_word()) do_softirq();
    preempt_count_sub(1);
}

void _local_bh_enable() {
    WARN_ON_ONCE(in_irq());
    WARN_ON_ONCE(!irqs_disabled());
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

int ksoftirqd_should_run(unsigned int) { return pending_word() != 0; }

void run_ksoftirqd(unsigned int) {
    local_irq_disable();
    if (!pending_word()) {
        local_irq_enable();
        return;
    }
    __do_softirq();
    local_irq_enable();
    if (!_cond_resched()) rcu_all_qs();
}

namespace {

// A dead CPU's tasklets move here: nothing scheduled is lost.
void takeover_tasklets(unsigned int cpu) {
    local_irq_disable();
    tasklet_head* const lists[][2] = {{&per_cpu(tasklet_vec, cpu), &this_cpu(tasklet_vec)},
                                      {&per_cpu(tasklet_hi_vec, cpu), &this_cpu(tasklet_hi_vec)}};
    const unsigned int nrs[] = {TASKLET_SOFTIRQ, HI_SOFTIRQ};
    for (unsigned i = 0; i < 2; i++) {
        tasklet_head* dead = lists[i][0];
        tasklet_head* here = lists[i][1];
        if (dead->head) {
            *here->tail = dead->head;
            here->tail = dead->tail;
            dead->head = nullptr;
            dead->tail = &dead->head;
        }
        raise_softirq_irqoff(nrs[i]);
    }
    local_irq_enable();
}

int cpu_callback(notifier*, unsigned long action, void* hcpu) {
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DEAD)
        takeover_tasklets(static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu)));
    return NOTIFY_OK;
}

constinit notifier cpu_nfb = {.notifier_call = cpu_callback, .next = nullptr, .priority = 0};

constinit percpu_thread_desc softirq_threads = {
    .store = &ksoftirqd,
    .list = {},
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .pre_unpark = nullptr,
    .selfparking = false,
    .thread_comm = "ksoftirqd/%u",
};

}  // namespace

int __init spawn_ksoftirqd() {
    register_cpu_notifier(&cpu_nfb);
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}
early_initcall(spawn_ksoftirqd);

void tasklet_init(tasklet_struct* t, void (*func)(unsigned long), unsigned long data) {
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}

void __tasklet_schedule(tasklet_struct* t) { tasklet_append(&this_cpu(tasklet_vec), t, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet_struct* t) { tasklet_append(&this_cpu(tasklet_hi_vec), t, HI_SOFTIRQ); }

void __tasklet_hi_schedule_first(tasklet_struct* t) {
    BUG_ON(!irqs_disabled());
    tasklet_head* vec = &this_cpu(tasklet_hi_vec);
    t->next = vec->head;
    if (!vec->head) vec->tail = &t->next;
    vec->head = t;
    __raise_softirq_irqoff(HI_SOFTIRQ);
}

void tasklet_kill(tasklet_struct* t) {
    if (in_interrupt()) pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
    // Still queued: give the CPU to its soft interrupt (or ksoftirqd)
    // rather than spin against it.
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        do yield();
        while (test_bit(TASKLET_STATE_SCHED, &t->state));
    }
    while (test_bit(TASKLET_STATE_RUN, &t->state)) barrier();
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void tasklet_kill_immediate(tasklet_struct* t, unsigned int cpu) {
    BUG_ON(cpu_online(cpu));
    BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
    if (!test_bit(TASKLET_STATE_SCHED, &t->state)) return;
    tasklet_head* vec = &per_cpu(tasklet_vec, cpu);
    for (tasklet_struct** i = &vec->head; *i; i = &(*i)->next) {
        if (*i == t) {
            *i = t->next;
            if (!*i) vec->tail = i;
            return;
        }
    }
    BUG();
}

namespace {

// The timer's hard interrupt only schedules the tasklet...
hrtimer_restart __hrtimer_tasklet_trampoline(hrtimer* timer) {
    tasklet_hrtimer* ttimer = container_of(timer, tasklet_hrtimer, timer);
    tasklet_hi_schedule(&ttimer->tasklet);
    return HRTIMER_NORESTART;
}

// ...which runs the user's function, and starts the timer again at the
// expiry the function moved it to when it asks for a restart, keeping
// the slack it gave.
void __tasklet_hrtimer_trampoline(unsigned long data) {
    auto* ttimer = reinterpret_cast<tasklet_hrtimer*>(data);
    hrtimer* timer = &ttimer->timer;
    if (ttimer->function(timer) != HRTIMER_NORESTART) {
        ktime_t soft = hrtimer_get_softexpires(timer);
        ignore_result(hrtimer_start_range_ns(timer, soft,
                                             static_cast<unsigned long>(hrtimer_get_expires(timer) - soft), MODE_ABSOLUTE));
    }
}

}  // namespace

void tasklet_hrtimer_init(tasklet_hrtimer* ttimer, hrtimer_restart (*function)(hrtimer*), int which_clock, int mode) {
    hrtimer_init(&ttimer->timer, which_clock, mode);
    ttimer->timer.callback = __hrtimer_tasklet_trampoline;
    tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, reinterpret_cast<unsigned long>(ttimer));
    ttimer->function = function;
}

void softirq_init() {
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
        per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}
