// Interrupt handlers drivers attach to lines, and the deferred work that
// runs after hard interrupts: soft interrupts, tasklets and irq_work.
#pragma once

#include <ulvek/hrtimer.h>
#include <ulvek/irq.h>
#include <ulvek/kref.h>
#include <ulvek/llist.h>
#include <ulvek/workqueue.h>

struct task_struct;
struct device;

// A handler's answer.
enum irqreturn_t : int {
    IRQ_RET_NONE = 0,     // not my device
    IRQ_RET_HANDLED = 1,
    IRQ_WAKE_THREAD = 2,  // run the action's thread
};
using irq_handler_t = irqreturn_t (*)(int irq, void* cookie);

// Request flags (IRQA_*).
enum : u32 {
    IRQA_TRIGGER = 0x0000f,
    IRQA_SHARED = 0x00080,
    IRQA_PROBE_SHARED = 0x00100,
    IRQA_TIMER = 0x00200,
    IRQA_PER_CPU = 0x00400,
    IRQA_NO_BALANCE = 0x00800,
    IRQA_POLL = 0x01000,
    IRQA_ONE_SHOT = 0x02000,
    IRQA_NO_SUSPEND = 0x04000,
    IRQA_FORCE_RESUME = 0x08000,
    IRQA_NO_THREAD = 0x10000,
    IRQA_EARLY_RESUME = 0x20000,
    IRQA_COND_SUSPEND = 0x40000,
};

// Bits of irqaction::thread_state.
enum : unsigned long { THREAD_RUN = 0, THREAD_WARNED = 1, THREAD_AFFINITY = 2, THREAD_FORCED = 3 };

struct irqaction {
    irq_handler_t handler;
    void* cookie;
    void* per_cpu_cookie;  // per-CPU-device lines: CPU 0's copy of a per-CPU area
    irqaction* next;
    irq_handler_t thread_function;
    task_struct* thread_task;
    unsigned int number;
    u32 flags;
    unsigned long thread_state;
    u32 oneshot_bit;
    const char* name;
    void* proc_dir;
};

// A driver's wish to hear when a line is routed elsewhere: notify runs
// from a worker with the new mask; release when the last reference goes.
struct irq_affinity_notifier {
    unsigned int irq;
    struct kref kref;
    work_item work;
    void (*notify)(irq_affinity_notifier* notify, const cpumask* mask);
    void (*release)(struct kref* ref);
};

extern "C" {
extern bool force_irqthreads;

int __must_check request_threaded_irq(unsigned int irq, irq_handler_t handler,
                                      irq_handler_t thread_fn, unsigned long flags,
                                      const char* name, void* cookie);
int __must_check request_any_context_irq(unsigned int irq, irq_handler_t handler,
                                         unsigned long flags, const char* name, void* cookie);
int __must_check setup_irq(unsigned int irq, irqaction* action);
int can_request_irq(unsigned int irq, unsigned long flags);
void free_irq(unsigned int irq, void* cookie);
void remove_irq(unsigned int irq, irqaction* action);
// Handlers freed with the device's managed resources.
int __must_check devm_request_threaded_irq(struct device* dev, unsigned int irq, irq_handler_t handler,
                                           irq_handler_t thread_fn, unsigned long flags, const char* name,
                                           void* cookie);
int __must_check devm_request_any_context_irq(struct device* dev, unsigned int irq, irq_handler_t handler,
                                              unsigned long flags, const char* name, void* cookie);
void devm_free_irq(struct device* dev, unsigned int irq, void* cookie);
// Auto-probing: the candidate lines below 32, then the lines below 16
// that fired (masked), or the one line that fired (0 none, minus the
// first when several).
unsigned long probe_irq_on();
unsigned int probe_irq_mask(unsigned long mask);
int probe_irq_off(unsigned long mask);
// Replaces the line's notifier (null: none); the old one's reference is dropped.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notifier* notify);
int __must_check request_percpu_irq(unsigned int irq, irq_handler_t handler, const char* name,
                                    void* per_cpu_cookie);
int __must_check setup_percpu_irq(unsigned int irq, irqaction* action);
void free_percpu_irq(unsigned int irq, void* per_cpu_cookie);
void remove_percpu_irq(unsigned int irq, irqaction* action);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);

int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void __disable_irq(irq_desc* desc, unsigned int irq);
void __enable_irq(irq_desc* desc, unsigned int irq);
void synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
void irq_wake_thread(unsigned int irq, void* cookie);
int __irq_set_trigger(irq_desc* desc, unsigned int irq, unsigned long flags);

irqreturn_t handle_irq_event_percpu(irq_desc* desc, irqaction* action);
irqreturn_t handle_irq_event(irq_desc* desc);
void __irq_wake_thread(irq_desc* desc, irqaction* action);
irqreturn_t no_action(int irq, void* cookie);
irqreturn_t irq_default_primary_handler(int irq, void* cookie);

// Spurious-interrupt detection and polling.
void note_interrupt(unsigned int irq, irq_desc* desc, irqreturn_t action_ret);
bool irq_wait_for_poll(irq_desc* desc);
void __report_bad_irq(unsigned int irq, irq_desc* desc, irqreturn_t action_ret);
extern int irqfixup;

// Suspend accounting and wake-up.
void irq_pm_install_action(irq_desc* desc, irqaction* action);
void irq_pm_remove_action(irq_desc* desc, irqaction* action);
bool irq_pm_check_wakeup(irq_desc* desc);
void suspend_device_irqs();
void resume_device_irqs();

// /proc.
void register_irq_proc(unsigned int irq, irq_desc* desc);
void unregister_irq_proc(unsigned int irq, irq_desc* desc);
void register_handler_proc(unsigned int irq, irqaction* action);
void unregister_handler_proc(unsigned int irq, irqaction* action);
int show_interrupts(seq_file* p, void* v);
int arch_show_interrupts(seq_file* p, int prec);
int irq_spurious_proc_show(seq_file* m, unsigned int irq);
int irq_affinity_proc_show(seq_file* m, unsigned int irq, bool list);
int irq_affinity_hint_proc_show(seq_file* m, unsigned int irq);
int irq_node_proc_show(seq_file* m, unsigned int irq);
int default_affinity_show(seq_file* m);
ssize_t irq_affinity_write(unsigned int irq, const char* buf, size_t count, bool list);
ssize_t default_affinity_write(const char* buf, size_t count);
}

static inline int __must_check request_irq(unsigned int irq, irq_handler_t handler,
                                           unsigned long flags, const char* name, void* cookie) {
    return request_threaded_irq(irq, handler, nullptr, flags, name, cookie);
}

// Soft interrupts.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    BLOCK_IOPOLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

struct softirq_action {
    void (*action)(softirq_action* h);
};

struct tasklet_struct {
    tasklet_struct* next;
    unsigned long state;
    atomic_t count;
    void (*func)(unsigned long);
    unsigned long data;
};
enum : unsigned long { TASKLET_STATE_SCHED = 0, TASKLET_STATE_RUN = 1 };

// An hrtimer whose function runs from the high-priority tasklet soft
// interrupt instead of in the timer's hard interrupt. Started and
// cancelled through timer.
struct tasklet_hrtimer {
    hrtimer timer;
    tasklet_struct tasklet;
    hrtimer_restart (*function)(hrtimer*);
};

struct irq_work {
    unsigned long flags;
    llist_node node;
    void (*func)(irq_work* work);
};
enum : unsigned long { IRQ_WORK_PENDING = 1, IRQ_WORK_BUSY = 2, IRQ_WORK_LAZY = 4 };

extern "C" {
extern const char* const softirq_to_name[NR_SOFTIRQS];
DECLARE_PER_CPU(task_struct*, ksoftirqd);

void open_softirq(int nr, void (*action)(softirq_action*));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void do_softirq();
void __do_softirq();
void irq_enter();
void irq_exit();
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void _local_bh_enable();
u32 local_softirq_pending();
int ksoftirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);
int spawn_ksoftirqd();

void tasklet_init(tasklet_struct* t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet_struct* t);
void __tasklet_hi_schedule(tasklet_struct* t);
void __tasklet_hi_schedule_first(tasklet_struct* t);
void tasklet_kill(tasklet_struct* t);
// Takes t off the list of a CPU that went offline (t must not run).
void tasklet_kill_immediate(tasklet_struct* t, unsigned int cpu);
void tasklet_hrtimer_init(tasklet_hrtimer* ttimer, hrtimer_restart (*function)(hrtimer*), int which_clock, int mode);

void init_irq_work(irq_work* work, void (*func)(irq_work*));
bool irq_work_queue(irq_work* work);
bool irq_work_queue_on(irq_work* work, int cpu);
void irq_work_run();
void irq_work_tick();
bool irq_work_needs_cpu();
void irq_work_sync(irq_work* work);
}

static inline void tasklet_schedule(tasklet_struct* t) {
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(tasklet_struct* t) {
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_hi_schedule(t);
}
static inline void tasklet_disable_nosync(tasklet_struct* t) { atomic_inc(&t->count); }
static inline void tasklet_enable(tasklet_struct* t) { atomic_dec(&t->count); }
