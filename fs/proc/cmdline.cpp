// /proc/cmdline: the command line the kernel was started with.
#include <ulvek/init.h>

#include "internal.h"

namespace {

int cmdline_proc_show(seq_file* m, void*) {
    seq_printf(m, "%s\n", saved_command_line);
    return 0;
}

int __init proc_cmdline_init() {
    proc_create("cmdline", 0, nullptr, &single_show_file<cmdline_proc_show>::fops);
    return 0;
}

}  // namespace

fs_initcall(proc_cmdline_init);
