// /proc/filesystems: the registered file-system types, "nodev" marking
// those that need no block device.
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/slab.h>

#include "internal.h"

namespace {

int filesystems_proc_show(seq_file* m, void*) {
    auto* page = static_cast<char*>(kmalloc(PAGE_CACHE_SIZE, GFP_KERNEL));
    if (!page) return -ENOMEM;
    int len = get_filesystem_list(page);
    ignore_result(seq_write(m, page, static_cast<size_t>(len)));
    kfree(page);
    return 0;
}

int __init proc_filesystems_init() {
    proc_create("filesystems", 0, nullptr, &single_show_file<filesystems_proc_show>::fops);
    return 0;
}

}  // namespace

fs_initcall(proc_filesystems_init);
