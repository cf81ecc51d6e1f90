// The network namespace: the image runs only the initial one, but state
// that belongs to a namespace lives here, and subsystems set theirs up
// through per-namespace operations so that more namespaces could follow.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/idr.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/sysctl.h>
#include <net/netns_ipv4.h>
#include <net/netns_ipv6.h>

struct net_device;
struct sock;

// The generic-data array: slot id - 1 holds a set's per-namespace block.
// A longer copy replaces it; the old one goes after a grace period.
struct net_generic {
    unsigned len;
    rcu_callback rcu;
    void* ptr[];
};

// The per-namespace part of net.core.
struct netns_core {
    sysctl_header* sysctl_hdr;
    int sysctl_somaxconn;  // the largest listen backlog
};

struct net {
    atomic_t passive;
    atomic_t count;
    list_link list;       // in net_namespace_list
    list_link exit_list;  // while being torn down
    idr netns_ids;        // ids of peer namespaces; guards: RTNL
    unsigned proc_inum;
    list_link dev_base_head;  // devices in registration order; guards: dev_base_lock and RTNL
    hash_list_head* dev_name_head;
    hash_list_head* dev_index_head;
    unsigned dev_base_seq;  // advanced on every list change, never 0
    int ifindex;            // the last index handed out
    unsigned dev_unreg_count;  // devices still being unregistered; guards: RTNL
    sock* rtnl;             // the route-netlink kernel socket
    sock* diag_nlsk;        // the socket-diagnostics kernel socket
    net_generic* gen;
    net_device* loopback_dev;
    int unx_sysctl_max_dgram_qlen;  // net.unix.max_dgram_qlen
    sysctl_header* unx_ctl;
    list_link rules_ops;      // policy-rule families; changed under rules_mod_lock, read under RCU
    spinlock rules_mod_lock;
    netns_core core;
    netns_ipv4 ipv4;
    netns_ipv6 ipv6;
    struct proc_dir_entry* proc_net;       // its /proc/net tree
    struct proc_dir_entry* proc_net_stat;  // and the net/stat directory in it
};

extern net init_net;
extern list_link net_namespace_list;

// A subsystem's per-namespace set-up and tear-down.
struct pernet_operations {
    list_link list;
    int (*init)(net* ns);
    void (*exit)(net* ns);
    void (*exit_batch)(list_link* net_exit_list);
    unsigned* id;  // generic-data id, assigned at registration when not null
    size_t size;   // per-namespace block allocated for the id
};

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)

extern "C" {
// Registers a table under /proc/sys/<path> (for example "net/unix") for a
// namespace; none on failure.
sysctl_header* register_net_sysctl(net* ns, const char* path, ctl_table* table);
void unregister_net_sysctl_table(sysctl_header* header);
// Makes /proc/sys/net exist; first step of the socket layer's start-up.
__must_check int net_sysctl_init();

__must_check int register_pernet_subsys(pernet_operations* ops);
void unregister_pernet_subsys(pernet_operations* ops);
__must_check int register_pernet_device(pernet_operations* ops);
void unregister_pernet_device(pernet_operations* ops);
net* get_net_ns_by_pid(int pid);
net* get_net_ns_by_fd(int fd);
net* get_net_ns_by_id(net* ns, int id);
int peernet2id(net* ns, net* peer);
}

// The per-namespace block of the set with generic-data id `id`.
static inline void* net_generic_ptr(const net* ns, unsigned id) { return ns->gen->ptr[id - 1]; }
