// What the test SPI master module (spitest_master.ko) shares with the
// kernel tests that load it: fault switches and counters, reached through
// the exported symbol spitest_master_ctl.
#pragma once

#include <ulvek/types.h>

struct task_struct;

struct spitest_master_ctl_block {
    int fail_power;    // runtime resume of the controller fails with this (0: works)
    int fail_prepare;  // preparing the transfer hardware fails with this
    unsigned resumes, suspends;  // runtime power-ups and power-downs
    unsigned prepares, unprepares;
    task_struct* last_task;  // the thread that started the last transfer
    // Clears a failed power-up so that the controller can be resumed again.
    void (*recover)();
};
