// The records of /proc/timer_list: a header, one report per online CPU,
// then one tick-device report per online CPU.
#pragma once

#include <ulvek/types.h>

struct seq_file;

struct timer_list_iter {
    int cpu;  // -1: the header (first pass) or nothing (second pass)
    bool second_pass;
    u64 now;
};

extern "C" {
void timer_list_start(timer_list_iter* iter);
bool timer_list_next(timer_list_iter* iter);
int timer_list_show(seq_file* m, timer_list_iter* iter);
// The whole report, to the kernel log.
void sysrq_timer_list_show();
}
