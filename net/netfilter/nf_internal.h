// What the netfilter core's files share: the per-namespace state and the
// start-up steps of logging.
#pragma once

#include <net/netfilter.h>

struct proc_dir_entry;
struct sysctl_header;

struct netns_nf {
    proc_dir_entry* proc_netfilter;  // /proc/net/netfilter
    // The logger used when a rule names no type; guards: nf_log_mutex (readers: RCU).
    const packet_logger* nf_loggers[NFPROTO_NUMPROTO];
    sysctl_header* nf_log_dir_header;
};

netns_nf* nf_pernet(const net* ns);
