// The fault path's tunables set from outside: the debug file
// "fault_around_bytes" and the boot option "norandmaps".
#include <ulvek/debugfs.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/seq_file.h>

namespace {

constexpr unsigned long FAULT_AROUND_MAX = 1024 * PAGE_SIZE;  // 4 MiB

int fault_around_show(seq_file* m, void*) {
    seq_printf(m, "%llu\n", static_cast<unsigned long long>(read_once(fault_around_bytes)));
    return 0;
}

int fault_around_open(inode* i, file* f) { return single_open(f, fault_around_show, i->i_private); }

// At least one page (which turns fault-around off), else the largest
// power of two not above the value.
ssize_t fault_around_write(file*, const char* ubuf, size_t count, loff_t*) {
    unsigned long long v;
    int err = kstrtoull_from_user(ubuf, count, 0, &v);
    if (err) return err;
    if (v / PAGE_SIZE > FAULT_AROUND_MAX / PAGE_SIZE) return -EINVAL;
    unsigned long bytes = PAGE_SIZE;
    if (v > PAGE_SIZE)
        while (bytes * 2 <= v) bytes *= 2;
    fault_around_bytes = bytes;
    return static_cast<ssize_t>(count);
}

const file_operations fault_around_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = fault_around_write,
    .open = fault_around_open,
    .release = single_release,
};

int fault_around_debugfs() {
    dentry* d = debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_fops);
    if (!d || IS_ERR(d)) pr_warn("Failed to create fault_around_bytes in debugfs");
    return 0;
}
late_initcall(fault_around_debugfs);

int __init disable_randmaps(char*) {
    randomize_va_space = 0;
    return 1;
}
__setup("norandmaps", disable_randmaps);

}  // namespace
