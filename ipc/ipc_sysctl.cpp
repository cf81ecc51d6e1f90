// System V IPC limits as files under /proc/sys/kernel. Each row names a
// field of the IPC namespace; only the initial one exists, so the rows
// point at it directly.
#include <ulvek/init.h>
#include <ulvek/ipc.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sysctl.h>

#include "util.h"

namespace {

constinit int zero = 0;
constinit int one = 1;
constinit int int_max = __INT_MAX__;

// Turning the switch on sweeps the segments orphaned so far. Only a
// successful write sweeps: a read must not destroy anything.
int proc_ipc_dointvec_minmax_orphans(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!err && write && init_ipc_ns.shm_rmid_forced) shm_destroy_orphaned(&init_ipc_ns);
    return err;
}

// Inert: reads 0, accepts 0 or 1 and forgets it.
int proc_ipc_auto_msgmni(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos) {
    int dummy = 0;
    ctl_table row = *table;
    row.data = &dummy;
    static bool told;
    if (write && !told) {
        told = true;
        pr_info("writing to auto_msgmni has no effect\n");
    }
    return proc_dointvec_minmax(&row, write, buffer, lenp, ppos);
}

constinit ctl_table ipc_kern_table[] = {
    {.procname = "shmmax", .data = &init_ipc_ns.shm_ctlmax, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "shmall", .data = &init_ipc_ns.shm_ctlall, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "shmmni", .data = &init_ipc_ns.shm_ctlmni, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "shm_rmid_forced", .data = &init_ipc_ns.shm_rmid_forced, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec_minmax_orphans, .extra1 = &zero, .extra2 = &one},
    {.procname = "msgmax", .data = &init_ipc_ns.msg_ctlmax, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "msgmni", .data = &init_ipc_ns.msg_ctlmni, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "auto_msgmni", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_ipc_auto_msgmni,
     .extra1 = &zero, .extra2 = &one},
    {.procname = "msgmnb", .data = &init_ipc_ns.msg_ctlmnb, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "sem", .data = &init_ipc_ns.sem_ctls, .maxlen = 4 * sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

constinit ctl_table ipc_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = ipc_kern_table},
    {},
};

int __init ipc_sysctl_init() {
    register_sysctl_table(ipc_root_table);
    return 0;
}
device_initcall(ipc_sysctl_init);

}  // namespace
