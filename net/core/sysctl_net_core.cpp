// The core network settings under /proc/sys/net/core: buffer-size ceilings
// and defaults, option memory, busy polling and the listen backlog limit.
#include <net/net_namespace.h>
#include <net/sock.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>

int sysctl_wmem_max = 163840;
int sysctl_rmem_max = 163840;
int sysctl_wmem_default = 163840;
int sysctl_rmem_default = 163840;
int sysctl_optmem_max = 10240;
unsigned sysctl_net_busy_read;
unsigned sysctl_net_busy_poll;
int sysctl_somaxconn = 128;

namespace {

int min_sndbuf = SOCK_MIN_SNDBUF;
int min_rcvbuf = SOCK_MIN_RCVBUF;
int zero;
int somaxconn_max = 65535;

ctl_table net_core_rows[] = {
    {.procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf},
    {.procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_sndbuf},
    {.procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_rcvbuf},
    {.procname = "optmem_max", .data = &sysctl_optmem_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "busy_read", .data = &sysctl_net_busy_read, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "busy_poll", .data = &sysctl_net_busy_poll, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {.procname = "somaxconn", .data = &sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &somaxconn_max},
    {},
};

int sysctl_core_init() {
    if (!register_net_sysctl(&init_net, "net/core", net_core_rows)) pr_err("net: the core rows could not be registered\n");
    return 0;
}

}  // namespace

fs_initcall(sysctl_core_init);
