// Interrupt lines: descriptors, controller operations and flow handlers.
//
// Every line 0..159 has one static descriptor. A controller fills a const
// irq_chip; a descriptor holds the chip, a flow handler and the actions
// (interrupt.h) that drivers attach.
#pragma once

#include <asm/atomic.h>
#include <asm/bitops.h>
#include <ulvek/cpumask.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

#ifndef __must_check
#define __must_check __attribute__((warn_unused_result))
#endif

#define NR_IRQS 160

// Descriptor settings (IRQ_*); only IRQ_MODIFIABLE may be changed.
enum : u32 {
    IRQ_TRIGGER_NONE = 0x0,
    IRQ_TRIGGER_RISING = 0x1,
    IRQ_TRIGGER_FALLING = 0x2,
    IRQ_TRIGGER_BOTH = 0x3,
    IRQ_TRIGGER_HIGH = 0x4,
    IRQ_TRIGGER_LOW = 0x8,
    IRQ_TRIGGER_LEVEL = 0xc,
    IRQ_TRIGGER_MASK = 0xf,
    IRQ_TRIGGER_PROBE = 0x10,

    IRQ_LEVEL = 0x100,
    IRQ_PER_CPU = 0x200,
    IRQ_NOPROBE = 0x400,
    IRQ_NOREQUEST = 0x800,
    IRQ_NOAUTOEN = 0x1000,
    IRQ_NOBALANCE = 0x2000,
    IRQ_MOVE_IN_PROCESS = 0x4000,
    IRQ_NESTED = 0x8000,
    IRQ_NOTHREAD = 0x10000,
    IRQ_PER_CPU_DEV = 0x20000,
    IRQ_POLLED = 0x40000,
    IRQ_MODIFIABLE = 0x7ff0f,
};

// Core state of a descriptor (IRQS_*).
enum : u32 {
    IRQS_AUTODETECT = 0x001,
    IRQS_SPURIOUS_OFF = 0x002,
    IRQS_POLLING = 0x008,
    IRQS_ONE_SHOT = 0x020,
    IRQS_REPLAY = 0x040,
    IRQS_WAITING = 0x080,
    IRQS_PENDING = 0x200,
    IRQS_SUSPEND = 0x800,
};

// State of irq_data (IRQ_STATE_*), changed under the descriptor lock.
enum : u32 {
    IRQ_STATE_TRIGGER = 0xf,
    IRQ_STATE_NO_BALANCE = 0x400,
    IRQ_STATE_PER_CPU = 0x800,
    IRQ_STATE_AFFINITY_SET = 0x1000,
    IRQ_STATE_LEVEL = 0x2000,
    IRQ_STATE_WAKEUP_SET = 0x4000,
    IRQ_STATE_MOVE_IN_PROCESS = 0x8000,
    IRQ_STATE_DISABLED = 0x10000,
    IRQ_STATE_MASKED = 0x20000,
    IRQ_STATE_IN_PROGRESS = 0x40000,
    IRQ_STATE_WAKEUP_ARMED = 0x80000,
    IRQ_STATE_UNBALANCEABLE = IRQ_STATE_PER_CPU | IRQ_STATE_NO_BALANCE,
};

// Chip flags.
enum : u32 {
    CHIP_SET_TYPE_MASKED = 0x01,
    CHIP_EOI_IF_HANDLED = 0x02,
    CHIP_MASK_ON_SUSPEND = 0x04,
    CHIP_ONOFFLINE_ENABLED = 0x08,
    CHIP_SKIP_SET_WAKE = 0x10,
    CHIP_ONESHOT_SAFE = 0x20,
    CHIP_EOI_THREADED = 0x40,
};

// Results of a chip's set-affinity and set-type operations.
enum : int { IRQ_SET_MASK_OK = 0, IRQ_SET_MASK_OK_NOCOPY = 1, IRQ_SET_MASK_OK_DONE = 2 };

struct irq_chip;
struct irq_desc;
struct irq_domain;
struct irqaction;
struct seq_file;
struct irq_affinity_notifier;
struct msi_msg;

using irq_flow_handler_t = void (*)(unsigned int irq, irq_desc* desc);

struct irq_data {
    u32 number;
    u32 hw_number;
    int numa_node;
    u32 state;
    const irq_chip* chip;
    irq_domain* owner_domain;
    void* flow_data;
    void* chip_private;
    void* msi;
    cpumask affinity_mask;
};

struct irq_chip {
    const char* name;
    unsigned int (*irq_startup)(irq_data* d);
    void (*irq_shutdown)(irq_data* d);
    void (*irq_enable)(irq_data* d);
    void (*irq_disable)(irq_data* d);
    void (*irq_ack)(irq_data* d);
    void (*irq_mask)(irq_data* d);
    void (*irq_mask_ack)(irq_data* d);
    void (*irq_unmask)(irq_data* d);
    void (*irq_eoi)(irq_data* d);
    int (*irq_set_affinity)(irq_data* d, const cpumask* dest, bool force);
    int (*irq_retrigger)(irq_data* d);
    int (*irq_set_type)(irq_data* d, unsigned int flow_type);
    int (*irq_set_wake)(irq_data* d, unsigned int on);
    void (*irq_bus_lock)(irq_data* d);
    void (*irq_bus_sync_unlock)(irq_data* d);
    void (*irq_cpu_online)(irq_data* d);
    void (*irq_cpu_offline)(irq_data* d);
    void (*irq_suspend)(irq_data* d);
    void (*irq_resume)(irq_data* d);
    void (*irq_pm_shutdown)(irq_data* d);
    void (*irq_calc_mask)(irq_data* d);
    void (*irq_print_chip)(irq_data* d, seq_file* p);
    int (*irq_request_resources)(irq_data* d);
    void (*irq_release_resources)(irq_data* d);
    void (*irq_compose_msi_msg)(irq_data* d, msi_msg* msg);
    void (*irq_write_msi_msg)(irq_data* d, msi_msg* msg);
    u32 flags;
};

struct irq_desc {
    ::irq_data irq_data;  // first: chip operations recover the descriptor from it
    u32 per_cpu_counts[NR_CPUS];
    irq_flow_handler_t handle_irq;
    irqaction* action;
    u32 settings;
    u32 core_state;
    u32 depth;
    u32 wake_nesting;
    u32 event_count;
    u32 last_unhandled;
    u32 unhandled;
    atomic_t thread_handled_count;
    int thread_handled_seen;
    raw_spinlock lock;  // guards every field of the descriptor
    cpumask* enabled_cpus;
    const cpumask* affinity_hint;
    irq_affinity_notifier* affinity_notifier;
    u32 oneshot_pending_mask;
    atomic_t active_threads;
    waitqueue_head wait_for_threads;  // synchronize_irq sleeps here until active_threads is 0
    u32 action_count;
    u32 no_suspend_count;
    u32 cond_suspend_count;
    u32 force_resume_count;
    void* proc_dir;
    void* owner_module;
    const char* flow_name;
};
static_assert(__builtin_offsetof(irq_desc, irq_data) == 0);

static inline irq_desc* irq_data_to_desc(irq_data* d) { return reinterpret_cast<irq_desc*>(d); }
static inline irq_data* irq_desc_get_irq_data(irq_desc* desc) { return &desc->irq_data; }
static inline const irq_chip* irq_desc_get_chip(irq_desc* desc) { return desc->irq_data.chip; }
static inline void* irq_data_get_irq_chip_data(irq_data* d) { return d->chip_private; }

static inline bool irqd_irq_disabled(const irq_data* d) { return d->state & IRQ_STATE_DISABLED; }
static inline bool irqd_irq_masked(const irq_data* d) { return d->state & IRQ_STATE_MASKED; }
static inline bool irqd_irq_inprogress(const irq_data* d) { return d->state & IRQ_STATE_IN_PROGRESS; }
static inline u32 irqd_get_trigger_type(const irq_data* d) { return d->state & IRQ_STATE_TRIGGER; }
static inline bool irqd_can_balance(const irq_data* d) { return !(d->state & IRQ_STATE_UNBALANCEABLE); }
static inline bool irq_settings_is_per_cpu_devid(const irq_desc* desc) { return desc->settings & IRQ_PER_CPU_DEV; }

// Which lock-and-look-up check a caller wants (bit 0: test, bit 1: answer).
enum : unsigned int {
    IRQ_GET_DESC_CHECK_GLOBAL = 1,
    IRQ_GET_DESC_CHECK_PERCPU = 3,
};

extern "C" {
// The descriptor array (named apart from its record type).
extern irq_desc irq_descs[NR_IRQS];
extern const irq_chip no_irq_chip;
extern const irq_chip dummy_irq_chip;
extern cpumask irq_default_affinity;
extern int nr_irqs;
extern bool noirqdebug;

irq_desc* irq_to_desc(unsigned int irq);
irq_data* irq_get_irq_data(unsigned int irq);
int generic_handle_irq(unsigned int irq);
irq_desc* __irq_get_desc_lock(unsigned int irq, unsigned long* flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(irq_desc* desc, unsigned long flags, bool bus);
unsigned int irq_get_next_irq(unsigned int offset);
void irq_mark_irq(unsigned int irq);
int __must_check __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node,
                                   void* owner);
void irq_free_descs(unsigned int from, unsigned int cnt);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);
int __must_check irq_set_percpu_devid(unsigned int irq);
void handle_bad_irq(unsigned int irq, irq_desc* desc);
void print_irq_desc(unsigned int irq, irq_desc* desc);

// Setters.
int irq_set_chip(unsigned int irq, const irq_chip* chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void* data);
int irq_set_chip_data(unsigned int irq, void* data);
int irq_set_msi_desc_off(unsigned int base, unsigned int offset, void* entry);
int irq_set_msi_desc(unsigned int irq, void* entry);
void irq_modify_status(unsigned int irq, u32 clear, u32 set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handler, int is_chained,
                       const char* name);
void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip* chip,
                                   irq_flow_handler_t handler, const char* name);

// Core line operations (descriptor locked).
int irq_startup(irq_desc* desc, bool resend);
void irq_shutdown(irq_desc* desc);
void irq_enable(irq_desc* desc);
void irq_disable(irq_desc* desc);
void irq_percpu_enable(irq_desc* desc, unsigned int cpu);
void irq_percpu_disable(irq_desc* desc, unsigned int cpu);
void mask_irq(irq_desc* desc);
void unmask_irq(irq_desc* desc);
void mask_ack_irq(irq_desc* desc);
void unmask_threaded_irq(irq_desc* desc);
void check_irq_resend(irq_desc* desc, unsigned int irq);
void irq_cpu_online();
void irq_cpu_offline();
int irq_chip_compose_msi_msg(irq_data* data, msi_msg* msg);

// Flow handlers.
void handle_simple_irq(unsigned int irq, irq_desc* desc);
void handle_level_irq(unsigned int irq, irq_desc* desc);
void handle_fasteoi_irq(unsigned int irq, irq_desc* desc);
void handle_edge_irq(unsigned int irq, irq_desc* desc);
void handle_percpu_irq(unsigned int irq, irq_desc* desc);
void handle_percpu_irq_unmasked(unsigned int irq, irq_desc* desc);
void handle_percpu_devid_irq(unsigned int irq, irq_desc* desc);
void handle_nested_irq(unsigned int irq);

// Platform hooks.
void ack_bad_irq(unsigned int irq);
int arch_early_irq_init();
int arch_probe_nr_irqs();
unsigned int arch_dynirq_lower_bound(unsigned int from);
void arch_init_irq();
void do_IRQ(unsigned int irq);

// Affinity.
int irq_can_set_affinity(unsigned int irq);
int __irq_set_affinity(unsigned int irq, const cpumask* mask, bool force);
int irq_set_affinity_locked(irq_data* data, const cpumask* mask, bool force);
int irq_do_set_affinity(irq_data* data, const cpumask* mask, bool force);
int irq_set_affinity_hint(unsigned int irq, const cpumask* m);
int irq_select_affinity_usr(unsigned int irq, const cpumask* mask);
void irq_set_thread_affinity(irq_desc* desc);

// Start-up steps.
int early_irq_init();
void init_IRQ();
void init_irq_proc();

void tick_init();
void init_timers();
void hrtimers_init();
void softirq_init();
void timekeeping_init();
void time_init();
void call_function_init();
void rcu_init();
void rcu_scheduler_starting();
}

static inline void irq_set_chip_and_handler(unsigned int irq, const irq_chip* chip,
                                            irq_flow_handler_t handler) {
    irq_set_chip_and_handler_name(irq, chip, handler, nullptr);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handler) {
    __irq_set_handler(irq, handler, 0, nullptr);
}
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handler) {
    __irq_set_handler(irq, handler, 1, nullptr);
}
static inline void irq_set_status_flags(unsigned int irq, u32 set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, u32 clr) { irq_modify_status(irq, clr, 0); }
static inline int irq_alloc_desc(int node) { return __irq_alloc_descs(-1, 0, 1, node, nullptr); }
static inline int irq_alloc_desc_from(unsigned int from, int node) {
    return __irq_alloc_descs(-1, from, 1, node, nullptr);
}
static inline int irq_alloc_desc_at(unsigned int at, int node) {
    return __irq_alloc_descs(static_cast<int>(at), at, 1, node, nullptr);
}
