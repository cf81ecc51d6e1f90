// /proc/cpuinfo: the processor's own records (cpuinfo_op, from the
// architecture code), one per CPU.
#include <ulvek/init.h>

#include "internal.h"

extern "C" const seq_operations cpuinfo_op;

namespace {

int cpuinfo_open(inode*, file* f) { return seq_open(f, &cpuinfo_op); }

constexpr file_operations proc_cpuinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuinfo_open,
    .release = seq_release,
};

int __init proc_cpuinfo_init() {
    proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
    return 0;
}

}  // namespace

fs_initcall(proc_cpuinfo_init);
