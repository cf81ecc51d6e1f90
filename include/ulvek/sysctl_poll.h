// Change counters of /proc/sys rows: pollers of a row that has one learn
// when its value changed since they opened the file.
#pragma once

#include <asm/atomic.h>
#include <ulvek/wait.h>

struct ctl_table_poll {
    atomic_t event;
    waitqueue_head wait;
};

#define DEFINE_CTL_TABLE_POLL(name) ctl_table_poll name = {ATOMIC_INIT(0), WAITQUEUE_HEAD_INIT(name.wait)}

extern "C" {
// Counts a change and wakes the row's pollers; null is ignored.
void proc_sys_poll_notify(ctl_table_poll* poll);
}
