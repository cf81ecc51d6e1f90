// /proc/tty: the directories terminal drivers and line disciplines show
// themselves under.
#include <ulvek/init.h>

#include "internal.h"

namespace {
constinit proc_dir_entry* proc_tty_driver;
}

void __init proc_tty_init() {
    if (!proc_mkdir("tty", nullptr)) return;
    proc_mkdir("tty/ldisc", nullptr);
    // Per-driver files may reveal the lines' traffic counters: owner only.
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
}
