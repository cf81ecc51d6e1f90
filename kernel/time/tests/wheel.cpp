// The timer wheel on an isolated base, with jiffies moved by the test:
// timers at the cascade boundaries run at their exact jiffy, also across
// the wrap of the 32-bit counter; a running callback and its own timer.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/tick.h>
#include <ulvek/timer.h>

#include "../timer-internal.h"
#include "tests/kernel/cpu-pin.h"

namespace {

struct probe {
    timer_list timer;
    unsigned long fired_at;
    unsigned hits;
};

void probe_fn(unsigned long data) {
    auto* p = reinterpret_cast<probe*>(data);
    p->fired_at = jiffies;
    p->hits++;
}

// An isolated wheel with jiffies under the test's control; everything is
// put back (jiffies too: the tick makes up the ticks it missed). It runs
// on the CPU whose tick advances jiffies: on the other one, that tick
// would move the test's jiffies on under it.
class private_wheel {
  public:
    explicit private_wheel(unsigned long start) : pin_(static_cast<unsigned>(tick_do_timer_cpu)) {
        // The wheel's own unlock enables interrupts: with the tick's line
        // open, a tick would add the ticks it missed to the test's jiffies.
        disable_irq_nosync(MIPS_CPU_IRQ_BASE + cp0_compare_irq);
        local_irq_save(flags_);
        saved_jiffies_ = jiffies_64;
        base_ = static_cast<tvec_base*>(kzalloc(tvec_base_size, GFP_ATOMIC));
        jiffies_64 = (jiffies_64 & ~0xffffffffULL) | start;
        tvec_base_init(base_);
        old_ = tvec_base_swap(base_);
    }
    ~private_wheel() {
        tvec_base_swap(old_);
        jiffies_64 = saved_jiffies_;
        local_irq_restore(flags_);
        enable_irq(MIPS_CPU_IRQ_BASE + cp0_compare_irq);
        kfree(base_);
    }
    // Advances jiffies one at a time up to `to`, running the wheel each time.
    void run_until(unsigned long to) {
        while (jiffies != to) {
            jiffies_64 = jiffies_64 + 1;
            run_timers_this_cpu();
        }
    }
    // The same, but up to `to` the wheel catches up `step` jiffies at a
    // time (it still visits every jiffy; a timer it runs inside a step
    // sees the step's end as the time).
    void run_in_steps_until(unsigned long to, unsigned long step) {
        while (to - jiffies > step) {
            jiffies_64 = jiffies_64 + step;
            run_timers_this_cpu();
        }
        run_until(to);
    }

  private:
    cpu_pin pin_;
    unsigned long flags_;
    u64 saved_jiffies_;
    tvec_base* base_;
    tvec_base* old_;
};

void arm(probe* p, unsigned long expires) {
    setup_timer(&p->timer, probe_fn, reinterpret_cast<unsigned long>(p));
    p->hits = 0;
    p->fired_at = 0;
    mod_timer_pinned(&p->timer, expires);
}

}  // namespace

KTEST_SUITE(wheel_cascade_boundaries) {
    // Distances at each side of a level boundary; the start sits just
    // below a level-3 boundary so every cascade level is crossed.
    static constexpr unsigned long distances[] = {1, 255, 256, 16383, 16384, (1ul << 20) - 1, 1ul << 20};
    constexpr unsigned long start = (1ul << 20) - 3;
    static probe probes[ARRAY_SIZE(distances)];
    private_wheel w(start);
    for (unsigned i = 0; i < ARRAY_SIZE(distances); i++) arm(&probes[i], start + distances[i]);
    w.run_until(start + (1ul << 20) + 1);
    for (unsigned i = 0; i < ARRAY_SIZE(distances); i++) {
        KT_EXPECT_EQ(t, probes[i].hits, 1u);
        KT_EXPECT_EQ(t, probes[i].fired_at, start + distances[i]);
    }
}

// The top level: timers 2^26 - 1 and 2^26 jiffies away (the last slot of
// level 4 and the first distance that level 5 holds) run at their exact
// jiffy after the wheel has gone through every jiffy in between. About 4
// virtual seconds of wheel work, so it runs on its own.
KTEST_LONG_SUITE(wheel_level5) {
    constexpr unsigned long start = 5;
    static constexpr unsigned long distances[] = {(1ul << 26) - 1, 1ul << 26};
    static probe probes[ARRAY_SIZE(distances)];
    private_wheel w(start);
    for (unsigned i = 0; i < ARRAY_SIZE(distances); i++) arm(&probes[i], start + distances[i]);
    w.run_in_steps_until(start + distances[0] - 2, 1ul << 16);
    for (const probe& p : probes) KT_EXPECT_EQ(t, p.hits, 0u);
    w.run_until(start + distances[1] + 1);
    for (unsigned i = 0; i < ARRAY_SIZE(distances); i++) {
        KT_EXPECT_EQ(t, probes[i].hits, 1u);
        KT_EXPECT_EQ(t, probes[i].fired_at, start + distances[i]);
    }
}

KTEST_SUITE(wheel_across_wrap) {
    // Armed before the 32-bit wrap, due after it: level 1 and level 2.
    constexpr unsigned long start = 0xffffff00ul;
    static probe near, far, past, too_far;
    private_wheel w(start);
    arm(&near, start + 0x180);
    arm(&far, start + 0x1000);
    arm(&past, start - 5);                  // already due: the next processed jiffy
    arm(&too_far, start + (1ul << 31));     // as far as a signed distance reaches: the same
    w.run_until(start + 1);
    KT_EXPECT_EQ(t, past.hits, 1u);
    KT_EXPECT_EQ(t, past.fired_at, start + 1);
    KT_EXPECT_EQ(t, too_far.hits, 1u);
    KT_EXPECT_EQ(t, too_far.fired_at, start + 1);
    w.run_until(start + 0x1001);
    KT_EXPECT_EQ(t, near.fired_at, 0x80ul);
    KT_EXPECT_EQ(t, far.fired_at, 0xf00ul);
    KT_EXPECT_EQ(t, near.hits + far.hits, 2u);
}

KTEST_SUITE(wheel_rearm_and_delete) {
    static probe p;
    constexpr unsigned long start = 1000;
    private_wheel w(start);
    arm(&p, start + 10);
    KT_EXPECT_EQ(t, mod_timer_pinned(&p.timer, start + 10), 1);  // same expiry: stays
    KT_EXPECT_EQ(t, mod_timer_pending(&p.timer, start + 20), 1);
    KT_EXPECT_EQ(t, del_timer(&p.timer), 1);
    KT_EXPECT_EQ(t, del_timer(&p.timer), 0);
    KT_EXPECT_EQ(t, mod_timer_pending(&p.timer, start + 30), 0);  // not pending: stays idle
    w.run_until(start + 40);
    KT_EXPECT_EQ(t, p.hits, 0u);
}

namespace {

// A callback that looks at its own timer while it runs: not pending, but
// running, and re-armed where it runs even when another base is current.
struct self_probe {
    timer_list timer;
    tvec_base* other;
    int del_ret, try_ret;
    bool stayed;
    unsigned hits;
    unsigned long fired_at;
};

void self_probe_fn(unsigned long data) {
    auto* p = reinterpret_cast<self_probe*>(data);
    p->fired_at = jiffies;
    if (p->hits++) return;
    p->del_ret = del_timer(&p->timer);
    p->try_ret = try_to_del_timer_sync(&p->timer);
    unsigned long own = p->timer.base_flags & ~WHEEL_FLAG_MASK;
    tvec_base* mine = tvec_base_swap(p->other);  // as if on another CPU
    mod_timer_pinned(&p->timer, jiffies + 5);
    p->stayed = (p->timer.base_flags & ~WHEEL_FLAG_MASK) == own;
    tvec_base_swap(mine);
}

}  // namespace

KTEST_SUITE(wheel_running_callback) {
    constexpr unsigned long start = 2000;
    static self_probe p;
    p = {};
    p.other = static_cast<tvec_base*>(kzalloc(tvec_base_size, GFP_KERNEL));
    KT_ASSERT(t, p.other != nullptr);
    {
        private_wheel w(start);
        tvec_base_init(p.other);
        setup_timer(&p.timer, self_probe_fn, reinterpret_cast<unsigned long>(&p));
        mod_timer_pinned(&p.timer, start + 3);
        w.run_until(start + 10);
    }
    kfree(p.other);
    KT_EXPECT_EQ(t, p.del_ret, 0);
    KT_EXPECT_EQ(t, p.try_ret, -1);
    KT_EXPECT(t, p.stayed);
    KT_EXPECT_EQ(t, p.hits, 2u);
    KT_EXPECT_EQ(t, p.fired_at, start + 8);
}

KTEST_SUITE(wheel_slack_and_rounding) {
    static timer_list tl;
    constexpr unsigned long start = 0;
    private_wheel w(start);
    struct {
        int slack;
        unsigned long expires, want;
    } const cases[] = {
        {-1, 255, 255}, {-1, 300, 301}, {-1, 1000, 1002}, {100, 1000, 1024}, {0, 1000, 1000},
    };
    for (const auto& c : cases) {
        setup_timer(&tl, probe_fn, 0);
        set_timer_slack(&tl, c.slack);
        mod_timer(&tl, c.expires);
        KT_EXPECT_EQ(t, tl.expiry, c.want);
        del_timer(&tl);
    }
    KT_EXPECT_EQ(t, __round_jiffies(5100, 0), 5000ul);
    KT_EXPECT_EQ(t, __round_jiffies(5300, 0), 6000ul);
    KT_EXPECT_EQ(t, __round_jiffies_up(5100, 0), 6000ul);
    KT_EXPECT_EQ(t, __round_jiffies(5100, 1), 4997ul);
}

KTEST_SUITE(jiffies_start_and_wrap) {
    // The counter starts five minutes before its low word wraps.
    u64 j = get_jiffies_64();
    KT_EXPECT(t, j >= INITIAL_JIFFIES);
    KT_EXPECT(t, j < static_cast<u64>(INITIAL_JIFFIES) + 300u * HZ);  // the tests run in the first minutes
    KT_EXPECT_EQ(t, static_cast<unsigned long>(INITIAL_JIFFIES), 0xfffb6c20ul);
}
