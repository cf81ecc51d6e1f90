// The interrupt core driven through a counting chip: sharing, one-shot
// threads, disable nesting, the storm detector and edge replay.
#include <asm/irq.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/irqdomain.h>
#include <ulvek/jiffies.h>
#include <ulvek/module.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/string.h>

#include "../../time/tests/tick-running.h"
#include "fixture.h"

namespace {

// A device on a shared line: handles the interrupt only while it asserts.
struct fake_device {
    bool asserting;
    unsigned calls, handled;
};

irqreturn_t fake_handler(int, void* cookie) {
    auto* d = static_cast<fake_device*>(cookie);
    d->calls++;
    if (!d->asserting) return IRQ_RET_NONE;
    d->handled++;
    d->asserting = false;
    return IRQ_RET_HANDLED;
}

irqreturn_t stuck_handler(int, void* cookie) {
    static_cast<fake_device*>(cookie)->calls++;
    return IRQ_RET_NONE;
}

irqreturn_t thread_fn(int, void* cookie) {
    static_cast<fake_device*>(cookie)->handled++;
    return IRQ_RET_HANDLED;
}

}  // namespace

KTEST_SUITE(shared_level_line) {
    counting_line line(handle_level_irq);
    fake_device a{}, b{};
    KT_ASSERT(t, request_irq(line.irq, fake_handler, IRQA_SHARED, "dev-a", &a) == 0);
    KT_ASSERT(t, request_irq(line.irq, fake_handler, IRQA_SHARED, "dev-b", &b) == 0);
    KT_EXPECT(t, !line.st.masked);

    b.asserting = true;
    line.fire();
    KT_EXPECT_EQ(t, a.calls, 1u);  // both handlers run, in request order
    KT_EXPECT_EQ(t, b.handled, 1u);
    KT_EXPECT_EQ(t, line.st.mask, 1u);  // masked and acknowledged, then unmasked
    KT_EXPECT(t, !line.st.masked);
    KT_EXPECT_EQ(t, kstat_irqs(line.irq), 1u);

    // A non-shared request on a shared line, and a trigger mismatch, are refused.
    fake_device c{};
    KT_EXPECT_EQ(t, request_irq(line.irq, fake_handler, 0, "dev-c", &c), -EBUSY);
    KT_EXPECT_EQ(t, request_irq(line.irq, fake_handler, IRQA_SHARED | static_cast<u32>(IRQ_TRIGGER_RISING), "dev-c", &c), -EBUSY);
    KT_EXPECT_EQ(t, request_irq(line.irq, fake_handler, IRQA_SHARED, "dev-c", nullptr), -EINVAL);

    // Freeing one keeps the line; freeing the last shuts it down at depth 1.
    free_irq(line.irq, &a);
    KT_EXPECT(t, !line.st.masked);
    free_irq(line.irq, &b);
    KT_EXPECT(t, line.st.masked);
    KT_EXPECT_EQ(t, line.desc()->depth, 1u);
    KT_EXPECT(t, line.desc()->action == nullptr);
}

// What the interrupt thread saw of its line while it ran.
constinit const counting_line* threaded_line;
constinit bool masked_in_thread;

irqreturn_t oneshot_thread_fn(int irq, void* cookie) {
    masked_in_thread = threaded_line->st.masked;
    return thread_fn(irq, cookie);
}

KTEST_SUITE(threaded_oneshot) {
    counting_line line(handle_level_irq);
    fake_device dev{};
    threaded_line = &line;
    // A thread-only request must be one-shot.
    KT_EXPECT_EQ(t, request_threaded_irq(line.irq, nullptr, oneshot_thread_fn, 0, "thr", &dev), -EINVAL);
    KT_ASSERT(t, request_threaded_irq(line.irq, nullptr, oneshot_thread_fn, IRQA_ONE_SHOT, "thr", &dev) == 0);
    irqaction* action = line.desc()->action;
    KT_ASSERT(t, action->thread_task != nullptr);
    KT_EXPECT(t, !strncmp(action->thread_task->comm, "irq/", 4));
    KT_EXPECT_EQ(t, action->thread_task->rt_priority, 50u);

    for (unsigned round = 1; round <= 2; round++) {
        line.fire();
        // The line stays masked until the thread has run, and unmasked after.
        synchronize_irq(line.irq);
        KT_EXPECT_EQ(t, dev.handled, round);
        KT_EXPECT(t, masked_in_thread);
        KT_EXPECT(t, !line.st.masked);
        KT_EXPECT_EQ(t, line.desc()->oneshot_pending_mask, 0u);
        KT_EXPECT_EQ(t, atomic_read(&line.desc()->active_threads), 0);
    }
    KT_EXPECT_EQ(t, static_cast<unsigned>(atomic_read(&line.desc()->thread_handled_count)), 2u);
    free_irq(line.irq, &dev);
}

irqreturn_t dying_thread_fn(int, void* cookie) {
    static_cast<fake_device*>(cookie)->handled++;
    do_exit(0);
}

// A thread that dies in its pass while installed: its exit hook ends the
// pass, so the line's waiters return and the one-shot line is unmasked;
// freeing the action later stops nothing.
KTEST_SUITE(threaded_handler_dies) {
    counting_line line(handle_level_irq);
    fake_device dev{};
    KT_ASSERT(t, request_threaded_irq(line.irq, nullptr, dying_thread_fn, IRQA_ONE_SHOT, "dies", &dev) == 0);
    line.fire();
    synchronize_irq(line.irq);
    KT_EXPECT_EQ(t, dev.handled, 1u);
    KT_EXPECT_EQ(t, atomic_read(&line.desc()->active_threads), 0);
    KT_EXPECT(t, !line.st.masked);
    KT_EXPECT_EQ(t, line.desc()->oneshot_pending_mask, 0u);
    free_irq(line.irq, &dev);
    KT_EXPECT(t, line.desc()->action == nullptr);
}

KTEST_SUITE(disable_depth) {
    counting_line line(handle_level_irq);
    fake_device dev{true};
    KT_ASSERT(t, request_irq(line.irq, fake_handler, 0, "dev", &dev) == 0);
    disable_irq(line.irq);
    disable_irq(line.irq);
    KT_EXPECT_EQ(t, line.desc()->depth, 2u);
    // Lazy disable: the chip has no disable operation, so the line is masked
    // only when an interrupt comes, and its handler does not run.
    KT_EXPECT(t, !line.st.masked);
    line.fire();
    KT_EXPECT(t, line.st.masked);
    KT_EXPECT_EQ(t, dev.calls, 0u);
    KT_EXPECT(t, line.desc()->core_state & IRQS_PENDING);
    enable_irq(line.irq);
    KT_EXPECT(t, line.st.masked);
    enable_irq(line.irq);
    KT_EXPECT_EQ(t, line.desc()->depth, 0u);
    KT_EXPECT(t, !line.st.masked);
    // A level line is not replayed: it asserts again by itself.
    KT_EXPECT(t, !(line.desc()->core_state & IRQS_PENDING));
    KT_EXPECT_EQ(t, dev.calls, 0u);
    // One enable too many warns and changes nothing.
    enable_irq(line.irq);
    KT_EXPECT_EQ(t, line.desc()->depth, 0u);
    free_irq(line.irq, &dev);
}

constexpr bool kRetrigger[] = {false, true};

// An edge that came while its line was disabled is replayed in software
// when the chip cannot retrigger it, and by the chip when it can.
KTEST_SUITE(edge_replay) {
    for (bool can_retrigger : kRetrigger) {
        counting_line line(handle_edge_irq, can_retrigger);
        fake_device dev{};
        KT_ASSERT(t, request_irq(line.irq, fake_handler, 0, "edge", &dev) == 0);
        disable_irq(line.irq);
        dev.asserting = true;
        line.fire();
        KT_EXPECT_EQ(t, dev.calls, 0u);
        KT_EXPECT(t, line.st.masked);
        enable_irq(line.irq);
        if (can_retrigger) {
            KT_EXPECT_EQ(t, line.st.retrigger, 1u);
        } else {
            do_softirq();
            KT_EXPECT_EQ(t, dev.handled, 1u);
        }
        free_irq(line.irq, &dev);
    }
}

// A stuck line with its one handler, or shared with a working device:
// disabled after the window, then polled so a working device is still
// served.
KTEST_SUITE(stuck_line_nobody_cared) {
    {
        counting_line line(handle_level_irq);
        fake_device stuck{};
        KT_ASSERT(t, request_irq(line.irq, stuck_handler, 0, "stuck", &stuck) == 0);
        unsigned fired = 0;
        while (!(line.desc()->core_state & IRQS_SPURIOUS_OFF) && fired < 100001) {
            line.fire();
            fired++;
        }
        KT_EXPECT_EQ(t, fired, 100000u);
        KT_EXPECT(t, irqd_irq_disabled(&line.desc()->irq_data));
        free_irq(line.irq, &stuck);
    }
    counting_line line(handle_level_irq);
    fake_device stuck{}, good{};
    KT_ASSERT(t, request_irq(line.irq, stuck_handler, IRQA_SHARED, "stuck", &stuck) == 0);
    KT_ASSERT(t, request_irq(line.irq, fake_handler, IRQA_SHARED, "good", &good) == 0);
    unsigned fired = 0;
    while (!(line.desc()->core_state & IRQS_SPURIOUS_OFF) && fired < 100001) {
        line.fire();
        fired++;
    }
    KT_EXPECT_EQ(t, fired, 100000u);
    KT_EXPECT_EQ(t, line.desc()->depth, 1u);
    KT_EXPECT(t, irqd_irq_disabled(&line.desc()->irq_data));
    // The poll runs every 100 jiffies and serves the good device.
    if (tick_running(t)) {
        good.asserting = true;
        KT_EXPECT(t, wait_for([&] { return good.handled != 0; }, 300));
    }
    free_irq(line.irq, &good);
    free_irq(line.irq, &stuck);
}

// The module that allocated a number is held while any handler of its line
// is installed; a module on its way out gets no new handler.
KTEST_SUITE(line_owner_held) {
    static module owner;
    owner.load_state = MODULE_STATE_LIVE;
    atomic_set(&owner.ref_count, 1);
    int irq = __irq_alloc_descs(-1, 137, 1, 0, &owner);
    KT_ASSERT(t, irq >= 137);
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    fake_device a{}, b{};
    KT_ASSERT(t, request_irq(irq, fake_handler, IRQA_SHARED, "owned-a", &a) == 0);
    KT_ASSERT(t, request_irq(irq, fake_handler, IRQA_SHARED, "owned-b", &b) == 0);
    KT_EXPECT_EQ(t, module_refcount(&owner), 2ul);
    KT_EXPECT_EQ(t, request_irq(irq, fake_handler, IRQA_PROBE_SHARED, "owned-c", &b), -EBUSY);
    KT_EXPECT_EQ(t, module_refcount(&owner), 2ul);  // a refused request holds nothing
    free_irq(irq, &a);
    free_irq(irq, &b);
    KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);
    owner.load_state = MODULE_STATE_GOING;
    KT_EXPECT_EQ(t, request_irq(irq, fake_handler, 0, "owned-a", &a), -ENODEV);
    KT_EXPECT(t, irq_to_desc(irq)->action == nullptr);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    irq_free_descs(irq, 1);
}

KTEST_SUITE(descriptor_numbers) {
    KT_EXPECT_EQ(t, generic_handle_irq(NR_IRQS), -EINVAL);
    KT_EXPECT_EQ(t, __irq_alloc_descs(5, 6, 1, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, __irq_alloc_descs(5, 5, 1, 0, nullptr), -EEXIST);  // a level-1 line
    KT_EXPECT_EQ(t, __irq_alloc_descs(158, 158, 3, 0, nullptr), -ENOMEM);
    // The last number taken: no free run after it, still EEXIST.
    int last = __irq_alloc_descs(NR_IRQS - 1, 0, 1, 0, nullptr);
    KT_EXPECT_EQ(t, __irq_alloc_descs(NR_IRQS - 1, 0, 1, 0, nullptr), -EEXIST);
    if (last == NR_IRQS - 1) irq_free_descs(last, 1);
    KT_EXPECT_EQ(t, kstat_irqs(NR_IRQS), 0u);
    // A freed and reallocated number starts from the defaults.
    int irq = irq_alloc_desc_from(137, 0);
    KT_ASSERT(t, irq >= 137);
    irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
    irq_free_descs(irq, 1);
    KT_EXPECT_EQ(t, irq_alloc_desc_from(137, 0), irq);
    irq_desc* desc = irq_to_desc(irq);
    KT_EXPECT(t, desc->irq_data.chip == &no_irq_chip);
    KT_EXPECT_EQ(t, desc->depth, 1u);
    KT_EXPECT(t, irqd_irq_disabled(&desc->irq_data));
    // A line nobody set up goes to handle_bad_irq, which counts it.
    unsigned int before = kstat_irqs(irq);
    KT_EXPECT_EQ(t, generic_handle_irq(irq), 0);
    KT_EXPECT_EQ(t, kstat_irqs(irq), before + 1);
    // Ranges past the end, even ones whose sum wraps, free nothing.
    irq_set_chip(irq, &dummy_irq_chip);
    irq_free_descs(NR_IRQS - 1, 2);
    irq_free_descs(irq, 0u - irq + 1);
    KT_EXPECT(t, desc->irq_data.chip == &dummy_irq_chip);
    irq_free_descs(irq, 1);
}

namespace {

counting_chip_state* chip_state(irq_data* d) { return static_cast<counting_chip_state*>(d->chip_private); }
void eoi_mask(irq_data* d) { chip_state(d)->mask++, chip_state(d)->masked = true; }
void eoi_unmask(irq_data* d) { chip_state(d)->unmask++, chip_state(d)->masked = false; }
void eoi_eoi(irq_data* d) { chip_state(d)->eoi++; }
constinit const irq_chip eoi_always_chip = {
    .name = "eoi", .irq_mask = eoi_mask, .irq_unmask = eoi_unmask, .irq_eoi = eoi_eoi};
constinit const irq_chip eoi_if_handled_chip = {.name = "eoi-if",
                                                .irq_mask = eoi_mask,
                                                .irq_unmask = eoi_unmask,
                                                .irq_eoi = eoi_eoi,
                                                .flags = CHIP_EOI_IF_HANDLED};

irqreturn_t disabling_handler(int irq, void* cookie) {
    static_cast<fake_device*>(cookie)->calls++;
    disable_irq_nosync(static_cast<unsigned int>(irq));
    return IRQ_RET_HANDLED;
}

}  // namespace

// The setters keep the state mirror in step, refuse a flow handler on a line
// with no chip, and the flows leave a line they could not run masked.
KTEST_SUITE(chip_setters_and_flows) {
    {
        counting_line line(handle_simple_irq);
        const irq_data* d = &line.desc()->irq_data;
        irq_modify_status(line.irq, 0, IRQ_LEVEL | IRQ_NOBALANCE | IRQ_TRIGGER_HIGH);
        KT_EXPECT_EQ(t, d->state & (IRQ_STATE_LEVEL | IRQ_STATE_NO_BALANCE | IRQ_STATE_TRIGGER),
                     IRQ_STATE_LEVEL | IRQ_STATE_NO_BALANCE | IRQ_TRIGGER_HIGH);
        irq_modify_status(line.irq, IRQ_LEVEL | IRQ_NOBALANCE | IRQ_TRIGGER_MASK, 0);
        KT_EXPECT_EQ(t, d->state & (IRQ_STATE_LEVEL | IRQ_STATE_NO_BALANCE | IRQ_STATE_TRIGGER), 0u);
    }
    {
        int irq = irq_alloc_desc_from(137, 0);
        KT_ASSERT(t, irq >= 0);
        irq_set_handler(irq, handle_simple_irq);  // warns: the line has no chip
        KT_EXPECT(t, irq_to_desc(irq)->handle_irq == handle_bad_irq);
        irq_free_descs(irq, 1);
    }
    // A fast-EOI line that comes while it cannot run is masked; the EOI is
    // skipped only on a chip that asks for it.
    static constexpr struct {
        const irq_chip* chip;
        unsigned eoi;
    } fasteoi[] = {{&eoi_always_chip, 1}, {&eoi_if_handled_chip, 0}};
    for (const auto& c : fasteoi) {
        counting_line line(handle_fasteoi_irq);
        irq_set_chip(line.irq, c.chip);
        line.fire();
        KT_EXPECT(t, line.st.masked);
        KT_EXPECT_EQ(t, line.st.eoi, c.eoi);
        KT_EXPECT(t, line.desc()->core_state & IRQS_PENDING);
    }
    // A level line its handler disabled stays masked after the handler.
    {
        counting_line line(handle_level_irq);
        fake_device dev{};
        KT_ASSERT(t, request_irq(line.irq, disabling_handler, 0, "dev", &dev) == 0);
        line.fire();
        KT_EXPECT_EQ(t, dev.calls, 1u);
        KT_EXPECT(t, line.st.masked);
        enable_irq(line.irq);
        KT_EXPECT(t, !line.st.masked);
        free_irq(line.irq, &dev);
    }
}

// Requests refused before anything is installed, and the one-shot bits of
// a shared line running out.
KTEST_SUITE(request_refusals) {
    counting_line line(handle_level_irq);
    fake_device dev{};
    static constexpr u32 bad_flags[] = {IRQA_SHARED, IRQA_COND_SUSPEND, IRQA_SHARED | IRQA_NO_SUSPEND | IRQA_COND_SUSPEND};
    for (u32 f : bad_flags)
        KT_EXPECT_EQ(t, request_irq(line.irq, fake_handler, f, "bad", f == IRQA_SHARED ? nullptr : &dev), -EINVAL);
    KT_EXPECT(t, !line.desc()->action);
    constexpr unsigned kBits = 32;
    static fake_device devs[kBits + 1];
    static char names[kBits + 1][8];
    unsigned installed = 0;
    for (unsigned i = 0; i <= kBits; i++) {
        snprintf(names[i], sizeof(names[i]), "os%u", i);
        int rc = request_irq(line.irq, fake_handler, IRQA_SHARED | IRQA_ONE_SHOT, names[i], &devs[i]);
        if (i < kBits) {
            KT_EXPECT_EQ(t, rc, 0);
            installed += rc == 0;
        } else {
            KT_EXPECT_EQ(t, rc, -EBUSY);
        }
    }
    KT_EXPECT_EQ(t, installed, kBits);
    for (unsigned i = 0; i < installed; i++) free_irq(line.irq, &devs[i]);
    KT_EXPECT(t, !line.desc()->action);
    KT_EXPECT_EQ(t, line.desc()->depth, 1u);
}

// The detector's verdicts: a wake-only result is judged by the thread's
// progress at the next interrupt, and unhandled interrupts far apart do not
// add up.
KTEST_SUITE(spurious_verdicts) {
    counting_line line(handle_level_irq);
    irq_desc* desc = line.desc();
    auto note = [&](irqreturn_t res) {
        unsigned long flags;
        local_irq_save(flags);
        note_interrupt(line.irq, desc, res);
        local_irq_restore(flags);
    };
    // The descriptor outlives the line: leave its thread counters as found.
    const int count_before = atomic_read(&desc->thread_handled_count);
    const int seen_before = desc->thread_handled_seen;
    atomic_set(&desc->thread_handled_count, 0);
    desc->thread_handled_seen = 0;
    desc->unhandled = 0;
    note(IRQ_WAKE_THREAD);  // deferred: nothing counted yet
    KT_EXPECT_EQ(t, desc->unhandled, 0u);
    atomic_inc(&desc->thread_handled_count);
    note(IRQ_WAKE_THREAD);  // the thread handled the previous one
    KT_EXPECT_EQ(t, desc->unhandled, 0u);
    note(IRQ_WAKE_THREAD);  // no progress since
    KT_EXPECT_EQ(t, desc->unhandled, 1u);
    desc->unhandled = 50;
    desc->last_unhandled = jiffies - HZ;
    note(IRQ_RET_NONE);
    KT_EXPECT_EQ(t, desc->unhandled, 1u);
    note(IRQ_RET_NONE);
    KT_EXPECT_EQ(t, desc->unhandled, 2u);
    atomic_set(&desc->thread_handled_count, count_before);
    desc->thread_handled_seen = seen_before;
}

KTEST_SUITE(domains) {
    static constexpr irq_domain_ops ops = {.xlate = irq_domain_xlate_onecell};
    int base = __irq_alloc_descs(-1, 137, 8, 0, nullptr);
    KT_ASSERT(t, base >= 137);
    irq_domain* d = irq_domain_add_legacy(nullptr, 8, base, 0, &ops, nullptr);
    KT_ASSERT(t, d != nullptr);
    KT_EXPECT_EQ(t, irq_find_mapping(d, 7), static_cast<unsigned>(base + 7));
    KT_EXPECT_EQ(t, irq_domain_associate(d, base, 8), -EINVAL);  // hwirq too large
    for (int i = 0; i < 8; i++) irq_dispose_mapping(base + i);
    KT_EXPECT_EQ(t, irq_find_mapping(d, 7), 0u);
    irq_domain_remove(d);

    // Beyond the linear map: a hardware number already mapped is refused
    // and the first line keeps its entry; a map slot's -EPERM undoes the
    // association.
    int pair = __irq_alloc_descs(-1, 137, 2, 0, nullptr);
    KT_ASSERT(t, pair >= 137);
    static constexpr irq_domain_ops tree_ops = {};
    static constexpr irq_domain_ops refusing_ops = {.map = [](irq_domain*, unsigned int, unsigned long) { return -EPERM; }};
    irq_domain* tree = __irq_domain_add(nullptr, 0, 1000, 0, &tree_ops, nullptr);
    KT_ASSERT(t, tree != nullptr);
    KT_EXPECT_EQ(t, irq_domain_associate(tree, pair, 300), 0);
    KT_EXPECT_EQ(t, irq_domain_associate(tree, pair + 1, 300), -EEXIST);
    KT_EXPECT(t, !irq_domain_get_irq_data(tree, pair + 1));
    KT_EXPECT_EQ(t, irq_find_mapping(tree, 300), static_cast<unsigned>(pair));
    irq_domain* refusing = __irq_domain_add(nullptr, 0, 1000, 0, &refusing_ops, nullptr);
    KT_ASSERT(t, refusing != nullptr);
    KT_EXPECT_EQ(t, irq_domain_associate(refusing, pair + 1, 301), -EPERM);
    KT_EXPECT(t, !irq_domain_get_irq_data(refusing, pair + 1));
    KT_EXPECT_EQ(t, irq_find_mapping(refusing, 301), 0u);
    irq_domain_remove(refusing);
    irq_dispose_mapping(pair);
    KT_EXPECT_EQ(t, irq_find_mapping(tree, 300), 0u);
    irq_domain_remove(tree);
    irq_free_descs(pair + 1, 1);
}

KTEST_SUITE(proc_interrupts_text) {
    counting_line line(handle_level_irq);
    fake_device a{}, b{};
    KT_ASSERT(t, request_irq(line.irq, fake_handler, IRQA_SHARED, "dev-a", &a) == 0);
    KT_ASSERT(t, request_irq(line.irq, fake_handler, IRQA_SHARED, "dev-b", &b) == 0);
    line.fire();
    line.fire();
    static char buf[4096];
    seq_file m;
    seq_init(&m, buf, sizeof(buf));
    int positions[] = {0, line.irq, NR_IRQS};
    for (int pos : positions) show_interrupts(&m, &pos);
    char want[256];
    unsigned n = 0;
    // Header: width 3 + 8 blanks, then one 11-character column per online CPU.
    n += snprintf(want + n, sizeof(want) - n, "%11s", "");
    unsigned cpu;
    for_each_cpu(cpu, cpu_online_mask) n += snprintf(want + n, sizeof(want) - n, "CPU%-8d", cpu);
    n += snprintf(want + n, sizeof(want) - n, "\n%3d: ", line.irq);
    for_each_cpu(cpu, cpu_online_mask)
        n += snprintf(want + n, sizeof(want) - n, "%10u ", kstat_irqs_cpu(line.irq, cpu));
    snprintf(want + n, sizeof(want) - n, "    count  dev-a, dev-b\nERR: %10u\n", read_once(irq_err_count));
    KT_EXPECT_STREQ(t, buf, want);
    free_irq(line.irq, &a);
    free_irq(line.irq, &b);
    // Its handlers gone, a line that took interrupts is still listed.
    seq_init(&m, buf, sizeof(buf));
    show_interrupts(&m, &line.irq);
    n = snprintf(want, sizeof(want), "%3d: ", line.irq);
    for_each_cpu(cpu, cpu_online_mask)
        n += snprintf(want + n, sizeof(want) - n, "%10u ", kstat_irqs_cpu(line.irq, cpu));
    snprintf(want + n, sizeof(want) - n, "    count\n");
    KT_EXPECT_STREQ(t, buf, want);
    // Two handlers of one name on a line make one directory.
    KT_ASSERT(t, request_irq(line.irq, fake_handler, IRQA_SHARED, "dup", &a) == 0);
    KT_ASSERT(t, request_irq(line.irq, fake_handler, IRQA_SHARED, "dup", &b) == 0);
    KT_EXPECT(t, line.desc()->proc_dir != nullptr);
    KT_EXPECT(t, line.desc()->action->proc_dir != nullptr);
    KT_EXPECT(t, line.desc()->action->next->proc_dir == nullptr);
    free_irq(line.irq, &a);
    free_irq(line.irq, &b);
}

KTEST_SUITE(proc_irq_affinity) {
    static char buf[64];
    seq_file m;
    // The default affinity is CPU 0; a zero mask is refused for it.
    seq_init(&m, buf, sizeof(buf));
    default_affinity_show(&m);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT_EQ(t, default_affinity_write("0\n", 2), -EINVAL);
    // A per-CPU line cannot be re-routed.
    KT_EXPECT_EQ(t, irq_affinity_write(136, "1\n", 2, false), -EIO);
    // A level-1 line takes a mask, and a mask without online CPU gives
    // its default back.
    static int cookie;
    const unsigned line = 90;
    KT_ASSERT(t, request_irq(line, no_action, 0, "route", &cookie) == 0);
    KT_EXPECT_EQ(t, irq_affinity_write(line, "1\n", 2, false), 2);
    seq_init(&m, buf, sizeof(buf));
    irq_affinity_proc_show(&m, line, true);
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT_EQ(t, irq_affinity_write(line, "0\n", 2, false), 2);
    seq_init(&m, buf, sizeof(buf));
    irq_affinity_proc_show(&m, line, false);
    KT_EXPECT_STREQ(t, buf, "1\n");
    free_irq(line, &cookie);
}

namespace {

// A controller that routes as told and answers what the test chooses.
struct routing_chip_state {
    int answer;
    unsigned calls;
    unsigned long last;
};
constinit routing_chip_state routing;
void r_nop(irq_data*) {}
int r_set_affinity(irq_data*, const cpumask* dest, bool) {
    routing.calls++;
    routing.last = dest->bits[0];
    return routing.answer;
}
constinit const irq_chip routing_chip = {
    .name = "route",
    .irq_mask = r_nop,
    .irq_unmask = r_nop,
    .irq_set_affinity = r_set_affinity,
};

}  // namespace

// The first handler routes a line to the default CPU, or to its own
// explicit mask while that has an online CPU; the chip's answers decide
// what is kept; a hint routes the line and a null one only clears it.
KTEST_SUITE(affinity_setup_and_answers) {
    int irq = irq_alloc_desc_from(137, 0);
    KT_ASSERT(t, irq >= 137);
    irq_set_chip_and_handler(irq, &routing_chip, handle_simple_irq);
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
    irq_data* d = &irq_to_desc(irq)->irq_data;
    routing = {};
    fake_device dev{};
    KT_ASSERT(t, request_threaded_irq(irq, nullptr, thread_fn, IRQA_ONE_SHOT, "routed", &dev) == 0);
    KT_EXPECT_EQ(t, d->affinity_mask.bits[0], 1ul);  // the default, CPU 0
    KT_EXPECT_EQ(t, routing.calls, 1u);
    cpumask second = {{2}}, both = {{3}};
    KT_EXPECT_EQ(t, __irq_set_affinity(irq, &second, false), 0);
    KT_EXPECT(t, d->state & IRQ_STATE_AFFINITY_SET);
    KT_EXPECT_EQ(t, irq_select_affinity_usr(irq, nullptr), 0);
    KT_EXPECT_EQ(t, routing.last, 2ul);  // the explicit mask stands
    // An explicit mask with no online CPU gives way to the default.
    cpumask_clear(&d->affinity_mask);
    KT_EXPECT_EQ(t, irq_select_affinity_usr(irq, nullptr), 0);
    KT_EXPECT_EQ(t, d->affinity_mask.bits[0], 1ul);
    KT_EXPECT(t, !(d->state & IRQ_STATE_AFFINITY_SET));
    // Answers: 1 keeps the mask but flags the thread; an error is passed on.
    irqaction* action = irq_to_desc(irq)->action;
    clear_bit(THREAD_AFFINITY, &action->thread_state);
    routing.answer = IRQ_SET_MASK_OK_NOCOPY;
    KT_EXPECT_EQ(t, __irq_set_affinity(irq, &both, false), 0);
    KT_EXPECT_EQ(t, d->affinity_mask.bits[0], 1ul);
    KT_EXPECT(t, test_bit(THREAD_AFFINITY, &action->thread_state));
    clear_bit(THREAD_AFFINITY, &action->thread_state);
    routing.answer = -EINVAL;
    KT_EXPECT_EQ(t, __irq_set_affinity(irq, &both, false), -EINVAL);
    KT_EXPECT_EQ(t, d->affinity_mask.bits[0], 1ul);
    KT_EXPECT(t, !test_bit(THREAD_AFFINITY, &action->thread_state));
    routing.answer = IRQ_SET_MASK_OK;
    // A hint is stored and routes the line; a null hint only clears it.
    KT_EXPECT_EQ(t, irq_set_affinity_hint(irq, &second), 0);
    KT_EXPECT(t, irq_to_desc(irq)->affinity_hint == &second);
    KT_EXPECT_EQ(t, d->affinity_mask.bits[0], 2ul);
    unsigned calls = routing.calls;
    KT_EXPECT_EQ(t, irq_set_affinity_hint(irq, nullptr), 0);
    KT_EXPECT(t, irq_to_desc(irq)->affinity_hint == nullptr);
    KT_EXPECT_EQ(t, routing.calls, calls);
    KT_EXPECT_EQ(t, d->affinity_mask.bits[0], 2ul);
    KT_EXPECT_EQ(t, irq_set_affinity_hint(NR_IRQS, &second), -EINVAL);
    free_irq(irq, &dev);
    irq_set_chip_and_handler(irq, nullptr, nullptr);
    irq_free_descs(irq, 1);
}
