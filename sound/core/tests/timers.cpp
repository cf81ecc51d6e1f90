// The timer core on a timer of the test's own: delayed starts promoted at
// the next interrupt, one-shot expiry, slaves that follow a master, and
// a timer freed under its open instances.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sound.h>

namespace {

struct hw_log {
    int starts, stops;
} hw;
int kt_start(snd_timer*) { return ++hw.starts, 0; }
int kt_stop(snd_timer*) { return ++hw.stops, 0; }

// Ticks each instance was called back with, by its callback_data.
unsigned long got[3];
void kt_callback(snd_timer_instance* ti, unsigned long, unsigned long ticks) {
    got[reinterpret_cast<uintptr_t>(ti->callback_data)] += ticks;
}

snd_timer_instance* open_on(ktest* t, int sclass, unsigned slave_id, int slot) {
    snd_timer_ident id = {SNDRV_TIMER_CLASS_GLOBAL, sclass, -1, 7, 0};
    snd_timer_instance* ti = nullptr;
    KT_EXPECT_EQ(t, snd_timer_open(&ti, "kt", &id, slave_id), 0);
    if (!ti) return nullptr;
    ti->flags |= SNDRV_TIMER_IFLG_FAST;  // called back at the end of the interrupt
    ti->callback = kt_callback;
    ti->callback_data = reinterpret_cast<void*>(uintptr_t(slot));
    return ti;
}

}  // namespace

KTEST_SUITE(timer_instances) {
    snd_timer* timer = nullptr;
    KT_ASSERT(t, snd_timer_global_new("kt", 7, &timer) == 0);
    timer->hw = {.flags = 0, .resolution = 1000, .ticks = 100, .start = kt_start, .stop = kt_stop};
    KT_ASSERT(t, snd_timer_global_register(timer) == 0);
    hw = {};
    snd_timer_instance* a = open_on(t, SNDRV_TIMER_SCLASS_NONE, 0, 0);
    snd_timer_instance* b = open_on(t, SNDRV_TIMER_SCLASS_APPLICATION, 42, 1);
    KT_ASSERT(t, a && b);

    // The first start programs the idle timer; the second waits for the
    // next interrupt, which does not count it but promotes it.
    KT_EXPECT_EQ(t, snd_timer_start(a, 10), 0);
    KT_EXPECT_EQ(t, snd_timer_start(b, 5), 1);
    KT_EXPECT(t, hw.starts == 1 && timer->sched_ticks == 10 && (b->flags & SNDRV_TIMER_IFLG_START));
    snd_timer_interrupt(timer, 12);
    KT_EXPECT(t, got[0] == 12 && got[1] == 0);
    KT_EXPECT(t, !(a->flags & SNDRV_TIMER_IFLG_RUNNING) && (b->flags & SNDRV_TIMER_IFLG_RUNNING));
    KT_EXPECT(t, b->ticks_left == 5 && timer->sched_ticks == 5 && timer->running == 1);
    // More ticks than are left expire it; with nothing running the
    // hardware stops, and the expired one-shot starts again cleanly.
    snd_timer_interrupt(timer, 50);
    KT_EXPECT(t, b->ticks_left == 0 && got[1] == 50 && timer->running == 0 && hw.stops >= 1);
    KT_EXPECT_EQ(t, snd_timer_start(a, 3), 0);
    KT_EXPECT_EQ(t, snd_timer_stop(a), 0);

    // A slave takes its id from the identity's device field and follows
    // the master of the same class and id; unattached it has no timer.
    snd_timer_ident sid = {SNDRV_TIMER_CLASS_SLAVE, SNDRV_TIMER_SCLASS_APPLICATION, -1, 42, 0};
    snd_timer_instance* s = nullptr;
    sid.dev_sclass = 4;
    KT_EXPECT_EQ(t, snd_timer_open(&s, "kt", &sid, 0), -EINVAL);
    sid.dev_sclass = SNDRV_TIMER_SCLASS_APPLICATION;
    KT_ASSERT(t, snd_timer_open(&s, "kt", &sid, 0) == 0);
    KT_EXPECT(t, s->master == b && s->timer == timer);
    s->callback = kt_callback;
    s->callback_data = reinterpret_cast<void*>(uintptr_t(2));
    KT_EXPECT_EQ(t, snd_timer_start(s, 1), 1);
    KT_EXPECT_EQ(t, snd_timer_start(b, 4), 0);
    snd_timer_interrupt(timer, 4);
    KT_EXPECT_EQ(t, got[2], 4u);
    // The master goes: the running slave waits for the next one.
    KT_EXPECT_EQ(t, snd_timer_close(b), 0);
    KT_EXPECT(t, !s->master && !s->timer && (s->flags & SNDRV_TIMER_IFLG_RUNNING));
    KT_EXPECT_EQ(t, snd_timer_stop(s), -EINVAL);
    KT_EXPECT(t, !(s->flags & SNDRV_TIMER_IFLG_RUNNING));
    KT_EXPECT_EQ(t, snd_timer_close(s), 0);

    // Freed under an open instance, which is then closed without it.
    KT_EXPECT_EQ(t, snd_timer_global_free(timer), 0);
    KT_EXPECT(t, !a->timer);
    KT_EXPECT_EQ(t, snd_timer_close(a), 0);
}
