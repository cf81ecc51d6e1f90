// /proc/consoles: one line per registered console with its access letters,
// flags and device number.
#include <ulvek/console.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/kernel.h>
#include <ulvek/tty.h>

namespace {

constexpr struct {
    short flag;
    char letter;
} kFlagLetters[] = {
    {CONSOLE_F_ENABLED, 'E'}, {CONSOLE_F_PREFERRED, 'C'}, {CONSOLE_F_BOOT, 'B'},
    {CONSOLE_F_REPLAY, 'p'},  {CON_BRL, 'b'},             {CONSOLE_F_OFFLINE_OK, 'a'},
};

void show_console_dev(console* con, void* arg) {
    auto* m = static_cast<seq_file*>(arg);
    int index = 0;
    tty_driver* drv = con->device ? con->device(con, &index) : nullptr;
    char flags[sizeof kFlagLetters / sizeof kFlagLetters[0] + 1];
    unsigned i = 0;
    for (const auto& f : kFlagLetters) flags[i++] = con->flags & f.flag ? f.letter : ' ';
    flags[i] = '\0';

    char name[32];
    snprintf(name, sizeof name, "%s%d", con->name, con->index);
    seq_printf(m, "%-20s %c%c%c (%s)", name, con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-',
               flags);
    if (drv) seq_printf(m, " %4d:%d", drv->major, drv->first_minor + index);
    seq_putc(m, '\n');
}

int consoles_show(seq_file* m, void*) {
    console_list_walk(show_console_dev, m);
    return 0;
}

const file_operations proc_consoles_operations = single_show_fops<consoles_show>;

int __init proc_consoles_init() {
    proc_create("consoles", 0, nullptr, &proc_consoles_operations);
    return 0;
}
fs_initcall(proc_consoles_init);

}  // namespace
