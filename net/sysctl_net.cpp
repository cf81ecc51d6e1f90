// Network sysctl tables: the registration calls the network subsystems use
// and the start-up step that makes /proc/sys/net exist.
#include <net/net_namespace.h>
#include <ulvek/errno.h>

namespace {

ctl_table empty_net_rows[] = {{}};

}  // namespace

ctl_table_header* register_net_sysctl(net*, const char* path, ctl_table* table) {
    // One namespace: its set is the global one.
    return register_sysctl(path, table);
}

void unregister_net_sysctl_table(ctl_table_header* header) {
    if (header) unregister_sysctl_table(header);
}

int net_sysctl_init() { return register_sysctl("net", empty_net_rows) ? 0 : -ENOMEM; }
