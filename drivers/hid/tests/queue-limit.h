// A transport queue filled past its limit: `n` requests queued with
// interrupts off, faster than the pipe moves them. The last finds n - 1
// waiting and is dropped with one `warning`; the rest go out in order (the
// device shows the (n - 1)th value), and the queue then takes a new request.
#pragma once

#include <asm/irqflags.h>
#include <ulvek/hid.h>
#include <ulvek/ktest.h>

#include "tests/kernel/log-count.h"

template <class Set, class Shown>
void check_queue_limit(ktest* t, hid_device* hid, unsigned n, unsigned mask, const char* warning, Set set,
                       Shown shown) {
    const int before = log_count(warning);
    unsigned long flags;
    local_irq_save(flags);
    for (unsigned i = 1; i <= n; ++i) set(i & mask);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, hid->ll_driver->wait(hid), 0);
    KT_EXPECT_EQ(t, log_count(warning) - before, 1);
    KT_EXPECT_EQ(t, shown(), (n - 1) & mask);
    set(5);
    KT_EXPECT_EQ(t, hid->ll_driver->wait(hid), 0);
    KT_EXPECT_EQ(t, shown(), 5u);
}
