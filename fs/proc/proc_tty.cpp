// /proc/tty: the directories terminal drivers and line disciplines show
// themselves under, and the list of terminal drivers with their devices.
#include <ulvek/init.h>
#include <ulvek/kdev_t.h>
#include <ulvek/seq_file.h>
#include <ulvek/tty.h>

#include "internal.h"

namespace {
constinit proc_dir_entry* proc_tty_driver;

const char* kind_text(const tty_driver* d) {
    switch (d->type) {
    case TTYKIND_SYSTEM:
        return d->subtype == SYSTEM_TTY        ? "system:/dev/tty"
               : d->subtype == SYSTEM_CONSOLE  ? "system:console"
               : d->subtype == SYSTEM_VTMASTER ? "system:vtmaster"
                                               : "system";
    case TTYKIND_CONSOLE: return "console";
    case TTYKIND_SERIAL: return "serial";
    case TTYKIND_PTY:
        return d->subtype == PTYSIDE_MASTER ? "pty:master" : d->subtype == PTYSIDE_SLAVE ? "pty:slave" : "pty";
    default: return nullptr;
    }
}

// One line per piece of a driver's device numbers that lies within one major.
void show_tty_range(seq_file* m, const tty_driver* d, dev_t from, unsigned count) {
    seq_printf(m, "%-20s ", d->title ? d->title : "unknown");
    seq_printf(m, "/dev/%-8s ", d->name);
    if (d->lines > 1)
        seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + count - 1);
    else
        seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
    if (const char* kind = kind_text(d))
        seq_puts(m, kind);
    else
        seq_printf(m, "type:%d.%d", d->type, d->subtype);
    seq_putc(m, '\n');
}

int show_tty_driver(seq_file* m, void* v) {
    auto* d = list_entry(static_cast<list_link*>(v), tty_driver, driver_link);
    if (&d->driver_link == tty_drivers.next) {
        static constexpr struct {
            const char* path;
            const char* node;
            int major, minor;
            const char* kind;
        } fixed[] = {
            {"/dev/tty", "tty", 5, 0, "system:/dev/tty"},
            {"/dev/console", "console", 5, 1, "system:console"},
            {"/dev/ptmx", "ptmx", 5, 2, "system"},
            {"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster"},
        };
        for (const auto& f : fixed) seq_printf(m, "%-20s /dev/%-8s %3d %7d %s\n", f.path, f.node, f.major, f.minor, f.kind);
    }
    dev_t from = MKDEV(d->major, d->first_minor);
    dev_t to = from + d->lines;
    while (MAJOR(from) < MAJOR(to)) {
        dev_t next = MKDEV(MAJOR(from) + 1, 0);
        show_tty_range(m, d, from, next - from);
        from = next;
    }
    if (from != to) show_tty_range(m, d, from, to - from);
    return 0;
}

void* t_start(seq_file*, loff_t* pos) {
    mutex_lock(&tty_mutex);
    return seq_list_start(&tty_drivers, *pos);
}
void* t_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &tty_drivers, pos); }
void t_stop(seq_file*, void*) { mutex_unlock(&tty_mutex); }

constexpr seq_operations tty_drivers_op = {.start = t_start, .stop = t_stop, .next = t_next, .show = show_tty_driver};

int tty_drivers_open(inode*, file* f) { return seq_open(f, &tty_drivers_op); }

constexpr file_operations proc_tty_drivers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_drivers_open,
    .release = seq_release,
};

}  // namespace

void __init proc_tty_init() {
    if (!proc_mkdir("tty", nullptr)) return;
    proc_mkdir("tty/ldisc", nullptr);
    // Per-driver files may reveal the lines' traffic counters: owner only.
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}
