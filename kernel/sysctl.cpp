// The base sysctl tables: kernel, vm, fs, debug and dev, registered when
// /proc/sys is set up. Rows point at the owners' variables.
#include <ulvek/devpts_fs.h>
#include <ulvek/eventpoll.h>
#include <ulvek/filelock.h>
#include <ulvek/fsnotify.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/oom.h>
#include <ulvek/panic.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/swap.h>
#include <ulvek/syslog.h>
#include <ulvek/sysctl.h>
#include <ulvek/task_list.h>

extern "C" int show_unhandled_signals;

namespace {

constinit int zero = 0;
constinit int one = 1;
constinit int two = 2;
constinit int minus_one = -1;
constinit int one_hundred = 100;
constinit int int_max = __INT_MAX__;
constinit unsigned long long_zero = 0;

template <typename T>
constexpr int size_of(const T&) {
    return static_cast<int>(sizeof(T));
}

constinit ctl_table pty_table[] = {
    {.procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
    {},
};

constinit ctl_table kern_table[] = {
    {.procname = "panic", .data = &panic_timeout, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "sysctl_writes_strict", .data = &sysctl_writes_strict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &minus_one, .extra2 = &one},
    {.procname = "threads-max", .data = &max_threads, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
    {.procname = "panic_on_oops", .data = &panic_on_oops, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk", .data = &console_printk, .maxlen = size_of(console_printk), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "dmesg_restrict", .data = &dmesg_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &one},
    {.procname = "kptr_restrict", .data = &kptr_restrict, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin, .extra1 = &zero, .extra2 = &two},
    {.procname = "panic_on_warn", .data = &panic_on_warn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
    {.procname = "pty", .mode = 0555, .child = pty_table},
    {},
};

constinit ctl_table vm_table[] = {
    {.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "swappiness", .data = &vm_swappiness, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &one_hundred},
    {.procname = "max_map_count", .data = &sysctl_max_map_count, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

constinit ctl_table inotify_table[] = {
    {.procname = "max_user_instances", .data = &inotify_max_user_instances, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "max_user_watches", .data = &inotify_max_user_watches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

constinit ctl_table epoll_table[] = {
    {.procname = "max_user_watches", .data = &max_user_watches, .maxlen = sizeof(long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .extra1 = &long_zero},
    {},
};

constinit ctl_table fs_table[] = {
    {.procname = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "dir-notify-enable", .data = &dir_notify_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "lease-break-time", .data = &lease_break_time, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "inotify", .mode = 0555, .child = inotify_table},
    {.procname = "epoll", .mode = 0555, .child = epoll_table},
    {},
};

constinit ctl_table debug_table[] = {
    {.procname = "exception-trace", .data = &show_unhandled_signals, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

constinit ctl_table dev_table[] = {{}};

constinit ctl_table sysctl_base_table[] = {
    {.procname = "kernel", .mode = 0555, .child = kern_table},
    {.procname = "vm", .mode = 0555, .child = vm_table},
    {.procname = "fs", .mode = 0555, .child = fs_table},
    {.procname = "debug", .mode = 0555, .child = debug_table},
    {.procname = "dev", .mode = 0555, .child = dev_table},
    {},
};

}  // namespace

int __init sysctl_init() {
    ctl_table_header* h = register_sysctl_table(sysctl_base_table);
    if (!h) pr_err("sysctl: the base tables could not be registered\n");
    return 0;
}
