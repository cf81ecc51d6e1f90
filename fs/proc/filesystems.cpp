// /proc/filesystems: the registered file-system types, "nodev" marking
// those that need no block device.
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/fs.h>
#include <ulvek/seq_file.h>

#include "internal.h"

namespace {

// Every registered type, in registration order (the root-mounting list
// stops at a page; this one does not).
int filesystems_proc_show(seq_file* m, void*) {
    spin_guard g(&file_systems_lock);
    for (fs_type* p = file_systems; p; p = p->next)
        seq_printf(m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
    return 0;
}

int __init proc_filesystems_init() {
    proc_create("filesystems", 0, nullptr, &single_show_file<filesystems_proc_show>::fops);
    return 0;
}

}  // namespace

device_initcall(proc_filesystems_init);
