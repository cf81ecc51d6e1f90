// A transport queue filled past its limit: `n` requests queued faster than
// the pipe moves them. The last finds n - 1 waiting and is dropped with one
// `warning`; the rest go out in order (the device shows the (n - 1)th
// value), and the queue then takes a new request.
#pragma once

#include <ulvek/clockchips.h>
#include <ulvek/hid.h>
#include <ulvek/ktest.h>
#include <ulvek/stop_machine.h>

#include "tests/kernel/log-count.h"

template <class Set>
struct queue_fill {
    Set* set;
    unsigned n, mask;
};

template <class Set>
int fill_queue(void* data) {
    auto* f = static_cast<queue_fill<Set>*>(data);
    for (unsigned i = 1; i <= f->n; ++i) (*f->set)(i & f->mask);
    return 0;
}

template <class Set, class Shown>
void check_queue_limit(ktest* t, hid_device* hid, unsigned n, unsigned mask, const char* warning, Set set,
                       Shown shown) {
    // Whatever the device's set-up queued (its first LED report) goes out
    // first: the count starts from an empty queue.
    KT_EXPECT_EQ(t, hid->transport->wait(hid), 0);
    const int before = log_count(warning);
    // Interrupts off on this CPU alone would not do: the controller's
    // interrupt may be taken on the other one, whose completions would
    // drain the queue while it fills. Both CPUs are held, and the filling
    // runs on the second, away from where device interrupts go by default.
    queue_fill<Set> fill{&set, n, mask};
    KT_EXPECT_EQ(t, stop_machine(fill_queue<Set>, &fill, cpumask_of_cpu(1)), 0);
    KT_EXPECT_EQ(t, hid->transport->wait(hid), 0);
    KT_EXPECT_EQ(t, log_count(warning) - before, 1);
    KT_EXPECT_EQ(t, shown(), (n - 1) & mask);
    set(5);
    KT_EXPECT_EQ(t, hid->transport->wait(hid), 0);
    KT_EXPECT_EQ(t, shown(), 5u);
}
