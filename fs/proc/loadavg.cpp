// /proc/loadavg: the three load averages, running/total threads and the
// last process number handed out.
#include <ulvek/init.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/sched.h>
#include <ulvek/task_list.h>

#include "internal.h"

namespace {

constexpr int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1UL << FSHIFT;

unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

int loadavg_proc_show(seq_file* m, void*) {
    unsigned long avnrun[3];
    get_avenrun(avnrun, FIXED_1 / 200, 0);  // + 10: round to hundredths
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]), load_frac(avnrun[0]),
               load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]), load_frac(avnrun[2]),
               static_cast<long>(nr_running()), nr_threads, init_pid_ns.last_pid);
    return 0;
}

int __init proc_loadavg_init() {
    proc_create("loadavg", 0, nullptr, &single_show_file<loadavg_proc_show>::fops);
    return 0;
}

}  // namespace

fs_initcall(proc_loadavg_init);
