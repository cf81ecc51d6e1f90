// The network namespace: the image runs only the initial one, but settings
// that belong to a namespace live here so that more can follow.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/sysctl.h>

struct net {
    int unx_sysctl_max_dgram_qlen;  // net.unix.max_dgram_qlen
    ctl_table_header* unx_ctl;
};

extern net init_net;

extern "C" {
// Registers a table under /proc/sys/<path> (for example "net/unix") for a
// namespace; none on failure.
ctl_table_header* register_net_sysctl(net* ns, const char* path, ctl_table* table);
void unregister_net_sysctl_table(ctl_table_header* header);
// Makes /proc/sys/net exist; first step of the socket layer's start-up.
__must_check int net_sysctl_init();
}
