// Process identifiers.
#include <ulvek/sched.h>

struct pid_namespace {
    int level;
};

constinit pid_namespace init_pid_ns = {0};

void pidhash_init() {}
void pidmap_init() {}

task_struct* find_task_by_pid_ns(int, pid_namespace*) { return nullptr; }
