// /proc/tty/driver/<title>: the text a terminal driver gives about its lines.
#include <ulvek/fs.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/tty.h>

#include "tty_internal.h"

namespace {

int tty_driver_proc_show(seq_file* m, void*) {
    auto* driver = static_cast<tty_driver*>(m->private_data);
    return driver->ops->proc_show(m, driver);
}

int tty_driver_proc_open(inode* i, file* f) { return single_open(f, tty_driver_proc_show, PDE_DATA(i)); }

const file_operations tty_driver_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_driver_proc_open,
    .release = single_release,
};

void proc_name(const tty_driver* driver, char* buf, size_t size) {
    snprintf(buf, size, "tty/driver/%s", driver->title);
}

}  // namespace

// Only a named driver with a text of its own gets a file, and only once.
void proc_tty_register_driver(tty_driver* driver) {
    if (!driver->title || driver->proc_node || !driver->ops->proc_show) return;
    char name[80];
    proc_name(driver, name, sizeof(name));
    driver->proc_node = proc_create_data(name, S_IFREG | S_IRUGO, nullptr, &tty_driver_proc_fops, driver);
}

void proc_tty_unregister_driver(tty_driver* driver) {
    if (!driver->proc_node) return;
    char name[80];
    proc_name(driver, name, sizeof(name));
    remove_proc_entry(name, nullptr);
    driver->proc_node = nullptr;
}
