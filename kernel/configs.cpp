// /proc/config.gz: the compressed build configuration the image carries.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/proc_fs.h>

// Exposes a block of bytes linked into the image as a read-only proc file, sized by the distance
// between two symbols.
extern "C" const char kernel_config_gz[], kernel_config_gz_end[];

namespace {

size_t config_size() { return static_cast<size_t>(kernel_config_gz_end - kernel_config_gz); }

ssize_t ikconfig_read_current(file*, char* buf, size_t len, loff_t* ppos) {
    // simple_read_from_buffer cuts len to what is left after *ppos and advances it, so a read at
    // the end returns 0.
    return simple_read_from_buffer(buf, len, ppos, kernel_config_gz, config_size());
}

constexpr file_operations ikconfig_file_ops = {
    .llseek = default_llseek,
    .read = ikconfig_read_current,
};

int __init ikconfig_init() {
    proc_dir_entry* p = proc_create("config.gz", S_IFREG | S_IRUGO, nullptr, &ikconfig_file_ops);
    if (!p) return -ENOMEM;
    proc_set_size(p, static_cast<loff_t>(config_size()));
    return 0;
}

}  // namespace

device_initcall(ikconfig_init);
