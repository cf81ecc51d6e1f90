// A wake-up of a long wait queue gives interrupts back between batches,
// wakes every entry once, and still stops at its exclusive count.
#include <asm/delay.h>
#include <ulvek/hrtimer.h>
#include <ulvek/ktest.h>
#include <ulvek/wait.h>

#include "../../../tests/kernel/cpu-pin.h"

namespace {

constexpr int ENTRIES = 64;
constexpr unsigned ENTRY_US = 20;  // each wake function's work
constexpr ktime_t TIMER_NS = 100000;

struct walk {
    int woken[ENTRIES];
    int visited;       // entries woken so far
    int timer_at = -1;  // how many had been woken when the timer ran
    hrtimer timer;
};
walk* current_walk;

int slow_wake(waitqueue_entry* e, unsigned, int, void*) {
    walk* w = current_walk;
    w->woken[reinterpret_cast<uintptr_t>(e->task)]++;
    w->visited++;
    udelay(ENTRY_US);
    return 1;
}

hrtimer_restart note_timer(hrtimer* timer) {
    walk* w = container_of(timer, walk, timer);
    w->timer_at = w->visited;
    return HRTIMER_NORESTART;
}

}  // namespace

KTEST_SUITE(wake_up_in_batches) {
    cpu_pin pin(0);
    static walk w;
    static waitqueue_entry entries[ENTRIES];
    DECLARE_WAIT_QUEUE_HEAD(q);
    w = {};
    current_walk = &w;
    for (int i = 0; i < ENTRIES; i++) {
        entries[i] = {.flags = 0, .task = reinterpret_cast<void*>(static_cast<uintptr_t>(i)),
                      .wake_fn = slow_wake, .link = {}};
        add_wait_queue_exclusive(&q, &entries[i]);
    }
    // The walk takes 64 x 20 us; a timer due after 100 us on this CPU runs
    // at the first batch boundary after it, not when the walk ends.
    hrtimer_init(&w.timer, CLOCK_MONOTONIC, MODE_RELATIVE | MODE_PINNED);
    w.timer.callback = note_timer;
    KT_EXPECT_EQ(t, hrtimer_start(&w.timer, TIMER_NS, MODE_RELATIVE | MODE_PINNED), 0);
    wake_up_all(&q);
    KT_EXPECT(t, w.timer_at > 0 && w.timer_at < ENTRIES);
    int once = 0;
    for (int n : w.woken) once += n == 1;
    KT_EXPECT_EQ(t, once, ENTRIES);

    // An exclusive count that runs out in the second batch.
    w.visited = 0;
    for (int& n : w.woken) n = 0;
    __wake_up(&q, TASK_NORMAL, 20, nullptr);
    KT_EXPECT_EQ(t, w.visited, 20);
    KT_EXPECT_EQ(t, w.woken[19], 1);
    KT_EXPECT_EQ(t, w.woken[20], 0);
    hrtimer_cancel(&w.timer);
    for (auto& e : entries) remove_wait_queue(&q, &e);
    KT_EXPECT(t, !waitqueue_active(&q));
    current_walk = nullptr;
}
