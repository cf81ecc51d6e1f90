// Interrupt lines through a whole suspend on a platform table of the
// test's own: an interrupt on a wake-up line stops the sleep before the
// platform enters it, and early-resume lines are back before the rest.
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/ktest.h>
#include <ulvek/pm.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>

#include "../internals.h"
#include "fixture.h"

namespace {

unsigned handled;
irqreturn_t count_handler(int, void*) {
    handled++;
    return IRQ_RET_HANDLED;
}

struct sleep_plan {
    counting_line* wake_line;  // fired once the lines are suspended
    counting_line* early;
    counting_line* late;
    counting_line* awake;  // its handler asks not to be suspended
    bool entered;
    unsigned early_depth_at_wake, late_depth_at_wake, awake_depth_in_sleep;
} plan;

int mem_only(suspend_state_t state) { return state == PM_SUSPEND_MEM; }
int prepare_late() {
    if (plan.wake_line) plan.wake_line->fire();
    return 0;
}
int enter(suspend_state_t) {
    plan.entered = true;
    plan.awake_depth_in_sleep = plan.awake->desc()->depth;
    return 0;
}
void wake() {
    plan.early_depth_at_wake = plan.early->desc()->depth;
    plan.late_depth_at_wake = plan.late->desc()->depth;
}

constexpr platform_suspend_ops test_ops = {
    .valid = mem_only, .begin = nullptr, .prepare = nullptr, .prepare_late = prepare_late, .enter = enter,
    .wake = wake, .finish = nullptr, .suspend_again = nullptr, .end = nullptr, .recover = nullptr,
};

int sleep_once() {
    plan.entered = false;
    freezer_do_not_count();
    int err = pm_suspend(PM_SUSPEND_MEM);
    freezer_count();
    return err;
}

}  // namespace

KTEST_SUITE(lines_through_suspend) {
    counting_line wake_line(handle_level_irq), early(handle_level_irq), late(handle_level_irq),
        awake(handle_level_irq);
    int cookie;
    KT_ASSERT(t, request_irq(wake_line.irq, count_handler, 0, "kt-wake", &cookie) == 0);
    KT_ASSERT(t, request_irq(early.irq, count_handler, IRQA_EARLY_RESUME, "kt-early", &cookie) == 0);
    KT_ASSERT(t, request_irq(late.irq, count_handler, 0, "kt-late", &cookie) == 0);
    KT_ASSERT(t, request_irq(awake.irq, count_handler, IRQA_NO_SUSPEND, "kt-awake", &cookie) == 0);
    irqd_set(wake_line.desc(), IRQ_STATE_WAKEUP_SET);
    const platform_suspend_ops* saved = suspend_ops;
    suspend_set_ops(&test_ops);
    plan = {nullptr, &early, &late, &awake, false, 0, 0, 1};

    // A quiet sleep: the system-core pass brings back only the early line.
    KT_EXPECT_EQ(t, sleep_once(), 0);
    KT_EXPECT(t, plan.entered);
    KT_EXPECT_EQ(t, plan.early_depth_at_wake, 0u);
    KT_EXPECT_EQ(t, plan.late_depth_at_wake, 1u);
    KT_EXPECT_EQ(t, plan.awake_depth_in_sleep, 0u);
    KT_EXPECT_EQ(t, late.desc()->depth, 0u);

    // The wake-up line fires while the others sleep: no handler runs, the
    // platform is not entered, and the line is back (handled) after resume.
    plan.wake_line = &wake_line;
    handled = 0;
    sleep_once();
    KT_EXPECT(t, !plan.entered);
    KT_EXPECT_EQ(t, wake_line.desc()->depth, 0u);
    KT_EXPECT(t, !(wake_line.desc()->core_state & IRQS_SUSPEND));
    pm_wakeup_clear();

    suspend_set_ops(saved);
    irqd_clear(wake_line.desc(), IRQ_STATE_WAKEUP_SET);
    free_irq(wake_line.irq, &cookie);
    free_irq(early.irq, &cookie);
    free_irq(late.irq, &cookie);
    free_irq(awake.irq, &cookie);
}
