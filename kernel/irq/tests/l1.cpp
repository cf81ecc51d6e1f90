// The level-1 controller with real interrupts from the simulator's test
// interrupt source (--test-irq-device): a shared level line, pulses, a
// stuck line that the storm detector disables while the other device on it
// is still served by polling, and routing between the thread processors.
// Without the device (its identity reads otherwise) the suites say so and
// check nothing.
#include <asm/brcmstb.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "../../time/tests/tick-running.h"
#include "fixture.h"
#include "tests/kernel/cpu-pin.h"

namespace {

enum : u32 {
    TIRQ_BASE = 0xff0000,
    TIRQ_ID = TIRQ_BASE + 0x00,
    TIRQ_STATE = TIRQ_BASE + 0x04,
    TIRQ_SET = TIRQ_BASE + 0x08,
    TIRQ_CLEAR = TIRQ_BASE + 0x0c,
    TIRQ_PULSE = TIRQ_BASE + 0x10,
    TIRQ_PULSE_WIDTH = TIRQ_BASE + 0x14,
    TIRQ_PULSES = TIRQ_BASE + 0x1c,
    PULSE_CYCLES = 20000,
    DEFAULT_PULSE_CYCLES = 64,
    TIRQ_MAGIC = 0x51524954,
    SHARED_LINE = 92,  // sources 0 and 1
    PULSE_LINE = 93,   // source 2
    L1_TP0_MASK_STATUS = 0x41140c,
    L1_TP1_MASK_STATUS = 0x41160c,
};

bool have_device(ktest* t) {
    if (BDEV_RD(TIRQ_ID) == TIRQ_MAGIC) return tick_running(t);
    pr_info("ktest: %s: no test interrupt source (--test-irq-device)\n", t->suite);
    return false;
}

// One source of the test device: handles its interrupt by lowering it.
struct source {
    u32 bit;
    bool acks;  // false: a device that never answers for its interrupt
    unsigned calls, handled;
};

irqreturn_t source_handler(int, void* cookie) {
    auto* s = static_cast<source*>(cookie);
    s->calls++;
    if (!s->acks || !(BDEV_RD(TIRQ_STATE) & s->bit)) return IRQ_RET_NONE;
    BDEV_WR(TIRQ_CLEAR, s->bit);
    s->handled++;
    return IRQ_RET_HANDLED;
}

irqreturn_t pulse_handler(int, void* cookie) {
    static_cast<source*>(cookie)->handled++;
    return IRQ_RET_HANDLED;
}

bool tp_masked(unsigned tp, unsigned irq) {
    u32 reg = (tp ? L1_TP1_MASK_STATUS : L1_TP0_MASK_STATUS) + 4 * ((irq - 1) / 32);
    return BDEV_RD(reg) & (1u << ((irq - 1) % 32));
}

}  // namespace

KTEST_SUITE(l1_startup_masks) {
    // TP1 runs nothing: every line is masked on its block.
    for (u32 w = 0; w < 3; w++) KT_EXPECT_EQ(t, BDEV_RD(L1_TP1_MASK_STATUS + 4 * w), 0xffffffffu);
}

KTEST_SUITE(l1_shared_level_line) {
    if (!have_device(t)) return;
    source a{1u << 0, true}, b{1u << 1, true};
    KT_ASSERT(t, request_irq(SHARED_LINE, source_handler, IRQA_SHARED, "tirq-a", &a) == 0);
    KT_ASSERT(t, request_irq(SHARED_LINE, source_handler, IRQA_SHARED, "tirq-b", &b) == 0);
    KT_EXPECT(t, !tp_masked(0, SHARED_LINE));
    unsigned before = kstat_irqs(SHARED_LINE);
    BDEV_WR(TIRQ_SET, b.bit);
    KT_EXPECT(t, wait_for([&] { return b.handled == 1; }, 50));
    KT_EXPECT_EQ(t, a.handled, 0u);
    KT_EXPECT(t, a.calls >= 1);  // both handlers of a shared line run
    BDEV_WR(TIRQ_SET, a.bit | b.bit);
    KT_EXPECT(t, wait_for([&] { return a.handled == 1 && b.handled == 2; }, 50));
    KT_EXPECT(t, kstat_irqs(SHARED_LINE) - before >= 2);
    free_irq(SHARED_LINE, &a);
    free_irq(SHARED_LINE, &b);
    KT_EXPECT(t, tp_masked(0, SHARED_LINE));
}

KTEST_SUITE(l1_pulses) {
    if (!have_device(t)) return;
    source p{1u << 2, true};
    KT_ASSERT(t, request_irq(PULSE_LINE, pulse_handler, 0, "tirq-pulse", &p) == 0);
    // A pulse longer than the interrupt latency: the level controller
    // sees it, perhaps more than once while it lasts.
    BDEV_WR(TIRQ_PULSE_WIDTH, PULSE_CYCLES);
    u32 pulses0 = BDEV_RD(TIRQ_PULSES);
    for (unsigned i = 0; i < 10; i++) {
        unsigned before = p.handled;
        BDEV_WR(TIRQ_PULSE, p.bit);
        KT_EXPECT(t, wait_for([&] { return p.handled > before && !(BDEV_RD(TIRQ_STATE) & p.bit); }, 20));
    }
    KT_EXPECT_EQ(t, BDEV_RD(TIRQ_PULSES) - pulses0, 10u);
    BDEV_WR(TIRQ_PULSE_WIDTH, DEFAULT_PULSE_CYCLES);
    free_irq(PULSE_LINE, &p);
}

// One device keeps its share of the line asserted and never answers: after
// 100000 interrupts the line is disabled, and the other device is served by
// the 100-jiffy poll.
KTEST_SUITE(l1_stuck_shared_line) {
    if (!have_device(t)) return;
    source good{1u << 0, true}, stuck{1u << 1, false};
    KT_ASSERT(t, request_irq(SHARED_LINE, source_handler, IRQA_SHARED, "tirq-good", &good) == 0);
    KT_ASSERT(t, request_irq(SHARED_LINE, source_handler, IRQA_SHARED, "tirq-stuck", &stuck) == 0);
    irq_desc* desc = irq_to_desc(SHARED_LINE);
    BDEV_WR(TIRQ_SET, stuck.bit);
    KT_EXPECT(t, wait_for([&] { return (desc->core_state & IRQS_SPURIOUS_OFF) != 0; }, 20000));
    KT_EXPECT(t, stuck.calls >= 100000);
    KT_EXPECT(t, wait_for([&] { return tp_masked(0, SHARED_LINE); }, 10));
    BDEV_WR(TIRQ_SET, good.bit);
    KT_EXPECT(t, wait_for([&] { return good.handled == 1; }, 300));
    BDEV_WR(TIRQ_CLEAR, stuck.bit);
    free_irq(SHARED_LINE, &good);
    free_irq(SHARED_LINE, &stuck);
}

KTEST_SUITE(l1_affinity_routing) {
    // Routing a line to CPU 1 masks it on TP0 and unmasks it on TP1.
    irq_desc* desc = irq_to_desc(PULSE_LINE);
    static int cookie;
    KT_ASSERT(t, request_irq(PULSE_LINE, pulse_handler, 0, "tirq-route", &cookie) == 0);
    KT_EXPECT(t, !tp_masked(0, PULSE_LINE));
    KT_EXPECT(t, tp_masked(1, PULSE_LINE));
    cpumask one = {{2}};
    KT_EXPECT_EQ(t, __irq_set_affinity(PULSE_LINE, &one, false), 0);
    KT_EXPECT(t, tp_masked(0, PULSE_LINE));
    KT_EXPECT(t, !tp_masked(1, PULSE_LINE));
    KT_EXPECT_EQ(t, desc->irq_data.affinity_mask.bits[0], 2ul);
    cpumask zero = {{1}};
    KT_EXPECT_EQ(t, __irq_set_affinity(PULSE_LINE, &zero, false), 0);
    KT_EXPECT(t, !tp_masked(0, PULSE_LINE));
    KT_EXPECT(t, tp_masked(1, PULSE_LINE));
    // With CPU 1 offline, masking touches TP0's block only.
    disable_irq(PULSE_LINE);
    enable_irq(PULSE_LINE);
    free_irq(PULSE_LINE, &cookie);
    KT_EXPECT(t, tp_masked(0, PULSE_LINE));
}

namespace {

struct route_watch {
    irq_affinity_notifier n;
    unsigned calls;
    unsigned long mask_seen;
    bool in_task;
    bool released;
};
void route_changed(irq_affinity_notifier* n, const cpumask* mask) {
    auto* w = container_of(n, route_watch, n);
    w->calls++;
    w->mask_seen = mask->bits[0];
    w->in_task = !in_interrupt();
}
void route_watch_release(kref* ref) {
    irq_affinity_notifier* n = container_of(ref, irq_affinity_notifier, kref);
    container_of(n, route_watch, n)->released = true;
}

}  // namespace

// A driver watching its line's routing hears of each change from a worker,
// with the new mask; replacing its notifier lets the old one go.
KTEST_SUITE(l1_affinity_notifier) {
    static int cookie;
    KT_ASSERT(t, request_irq(PULSE_LINE, pulse_handler, 0, "tirq-notify", &cookie) == 0);
    route_watch w = {};
    w.n.notify = route_changed;
    w.n.release = route_watch_release;
    KT_EXPECT_EQ(t, irq_set_affinity_notifier(PULSE_LINE, &w.n), 0);
    const unsigned long masks[] = {2, 1};
    for (unsigned long bits : masks) {
        cpumask m = {{bits}};
        KT_EXPECT_EQ(t, __irq_set_affinity(PULSE_LINE, &m, false), 0);
        flush_work(&w.n.work);
        KT_EXPECT_EQ(t, w.mask_seen, bits);
    }
    KT_EXPECT_EQ(t, w.calls, 2u);
    KT_EXPECT(t, w.in_task);
    KT_EXPECT(t, !w.released);
    KT_EXPECT_EQ(t, irq_set_affinity_notifier(PULSE_LINE, nullptr), 0);
    KT_EXPECT(t, w.released);
    KT_EXPECT_EQ(t, irq_set_affinity_notifier(NR_IRQS + 1, nullptr), -EINVAL);
    free_irq(PULSE_LINE, &cookie);
}

namespace {

struct oneshot_probe {
    unsigned primary, thread;
};
irqreturn_t oneshot_primary(int, void* cookie) {
    static_cast<oneshot_probe*>(cookie)->primary++;
    return IRQ_WAKE_THREAD;
}
irqreturn_t oneshot_thread(int, void* cookie) {
    auto* p = static_cast<oneshot_probe*>(cookie);
    msleep(20);  // the device is answered late, from the thread
    BDEV_WR(TIRQ_CLEAR, 1u << 0);
    p->thread++;
    return IRQ_RET_HANDLED;
}

}  // namespace

// A one-shot level line that may run on either CPU: handing it to the other
// thread processor after an interrupt must not unmask it there while its
// thread has not yet answered the device.
KTEST_SUITE(l1_oneshot_line_on_both_cpus) {
    if (!have_device(t)) return;
    if (!cpu_online(1)) {
        pr_info("ktest: %s: CPU 1 is offline\n", t->suite);
        return;
    }
    oneshot_probe p = {};
    KT_ASSERT(t, request_threaded_irq(SHARED_LINE, oneshot_primary, oneshot_thread, IRQA_ONE_SHOT, "tirq-oneshot",
                                      &p) == 0);
    cpumask both = {{3}};
    KT_EXPECT_EQ(t, __irq_set_affinity(SHARED_LINE, &both, false), 0);
    constexpr unsigned kRaises = 4;
    for (unsigned i = 0; i < kRaises; i++) {
        unsigned before = p.thread;
        BDEV_WR(TIRQ_SET, 1u << 0);
        // Sleeping: the interrupt thread may need this CPU.
        for (unsigned ms = 0; read_once(p.thread) == before && ms < 500; ms++) msleep(1);
        KT_EXPECT(t, read_once(p.thread) > before);
    }
    KT_EXPECT_EQ(t, p.thread, kRaises);
    KT_EXPECT_EQ(t, p.primary, kRaises);  // one interrupt per raise
    cpumask zero = {{1}};
    KT_EXPECT_EQ(t, __irq_set_affinity(SHARED_LINE, &zero, false), 0);
    free_irq(SHARED_LINE, &p);
}

namespace {

constexpr unsigned ORDER_LINE = 94;  // source 3
constexpr u32 CAUSE_IP_SHIFT = 8;
struct order_probe {
    unsigned ticks_seen;  // the timer's count on CPU 0 when the level line ran
    unsigned handled;
};

unsigned ticks_on_cpu0() { return kstat_irqs_cpu(MIPS_CPU_IRQ_BASE + cp0_compare_irq, 0); }

irqreturn_t order_handler(int, void* cookie) {
    auto* p = static_cast<order_probe*>(cookie);
    p->ticks_seen = ticks_on_cpu0();
    p->handled++;
    BDEV_WR(TIRQ_CLEAR, 1u << 3);
    return IRQ_RET_HANDLED;
}

}  // namespace

// The level-1 controller's CPU line (2) and the CPU's timer line (7)
// pending at once: one entry serves both, the lower line first.
KTEST_SUITE(cpu_lines_pending_together) {
    if (!have_device(t)) return;
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    static order_probe probe;
    probe = {};
    KT_ASSERT(t, request_irq(ORDER_LINE, order_handler, IRQA_NO_THREAD, "tirq-order", &probe) == 0);
    u32 both = (1u << (CAUSE_IP_SHIFT + 2)) | (1u << (CAUSE_IP_SHIFT + cp0_compare_irq));
    unsigned long flags;
    local_irq_save(flags);
    unsigned ticks = ticks_on_cpu0();
    BDEV_WR(TIRQ_SET, 1u << 3);
    // The tick comes within a jiffy; Count runs at 200 MHz.
    u32 start = read_c0_count();
    while ((read_c0_cause() & both) != both && read_c0_count() - start < 4000000) {
    }
    bool pending_together = (read_c0_cause() & both) == both;
    local_irq_restore(flags);
    KT_EXPECT(t, pending_together);
    KT_EXPECT_EQ(t, probe.handled, 1u);
    KT_EXPECT_EQ(t, probe.ticks_seen, ticks);
    KT_EXPECT(t, ticks_on_cpu0() > ticks);
    free_irq(ORDER_LINE, &probe);
}
