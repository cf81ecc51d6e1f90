// Network sysctl tables: the registration calls the network subsystems use
// and the start-up step that makes /proc/sys/net exist.
#include <net/net_namespace.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>

namespace {

ctl_table empty_net_rows[] = {{}};

// The network administrator (or root) may do with a setting what its owner
// may; a member of group 0 what its group may.
u16 net_ctl_permissions(sysctl_header*, ctl_table* row) {
    const u16 mode = row->mode;
    const cred* c = current_cred();
    if (capable(CAP_NET_ADMIN) || c->euid == GLOBAL_ROOT_UID) return static_cast<u16>(((mode >> 6) & 7) * 0111);
    if (c->egid == GLOBAL_ROOT_GID || (c->group_info && groups_search(c->group_info, GLOBAL_ROOT_GID)))
        return static_cast<u16>(((mode >> 3) & 7) * 011);
    return mode;
}

constexpr sysctl_root net_sysctl_root = {.permissions = net_ctl_permissions};

}  // namespace

sysctl_header* register_net_sysctl(net*, const char* path, ctl_table* table) {
    // One namespace: its set is the global one.
    sysctl_header* h = register_sysctl(path, table);
    if (h) h->root = &net_sysctl_root;
    return h;
}

void unregister_net_sysctl_table(sysctl_header* header) {
    if (header) unregister_sysctl_table(header);
}

int net_sysctl_init() { return register_sysctl("net", empty_net_rows) ? 0 : -ENOMEM; }
