// The real-time bandwidth and round-robin rows under /proc/sys/kernel.
#include "sched.h"

#include <ulvek/init.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/sysctl.h>

namespace {

// guards: a bandwidth row's read-parse-apply, so two writers of the pair
// never apply a half they read before the other's change.
constinit DEFINE_MUTEX(rt_rows_mutex);
// guards: the same for the round-robin slice row.
constinit DEFINE_MUTEX(rr_row_mutex);

// Both bandwidth rows: the text is parsed into copies of the pair, which
// the setting takes whole. It checks everything before it changes
// anything and stores the two variables itself, so a refused write leaves
// the variables, the default records and every CPU's budget as they were.
int sched_rt_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    mutex_guard guard(&rt_rows_mutex);
    int period = sysctl_sched_rt_period;
    int runtime = sysctl_sched_rt_runtime;
    ctl_table row = *table;
    row.data = table->data == &sysctl_sched_rt_period ? &period : &runtime;
    int err = proc_dointvec(&row, write, buffer, lenp, ppos);
    if (err || !write) return err;
    return sched_rt_bandwidth_write(period, runtime);
}

// Written in milliseconds, kept in jiffies (the same at 1000 Hz); a value
// of 0 or less restores the default slice.
int sched_rr_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    mutex_guard guard(&rr_row_mutex);
    int slice = sched_rr_timeslice;
    ctl_table row = *table;
    row.data = &slice;
    int err = proc_dointvec(&row, write, buffer, lenp, ppos);
    if (err || !write) return err;
    return sched_rr_timeslice_write(slice);
}

constinit ctl_table sched_rows[] = {
    {.procname = "sched_rt_period_us", .data = &sysctl_sched_rt_period, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler},
    {.procname = "sched_rt_runtime_us", .data = &sysctl_sched_rt_runtime, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rt_handler},
    {.procname = "sched_rr_timeslice_ms", .data = &sched_rr_timeslice, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sched_rr_handler},
    {},
};

int __init sched_sysctl_init() {
    if (!register_sysctl("kernel", sched_rows)) pr_err("sched: the kernel rows could not be registered\n");
    return 0;
}
device_initcall(sched_sysctl_init);

}  // namespace
