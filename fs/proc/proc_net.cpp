// /proc/net: the network namespace's tree of status files, shown as
// /proc/<pid>/net of each task in it; /proc/net itself links to self/net.
#include <net/net_namespace.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/nsproxy.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "internal.h"
#include "pid_internal.h"

namespace {

// The namespace of the directory's task: none once the task has left its
// namespaces (a zombie).
net* get_proc_task_net(inode* dir) {
    net* ns = nullptr;
    rcu_read_guard rcu;
    if (task_struct* task = pid_task(PROC_I(dir)->pid_ref, PIDTYPE_PID)) {
        task_lock(task);
        if (task->nsproxy) ns = &init_net;  // the one network namespace
        task_unlock(task);
    }
    return ns;
}

dentry* proc_tgid_net_lookup(inode* dir, dentry* d, unsigned int) {
    net* ns = get_proc_task_net(dir);
    if (!ns) return ERR_PTR<dentry>(-ENOENT);
    return proc_lookup_de(ns->proc_net, dir, d);
}

int proc_tgid_net_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    generic_fillattr(i, stat);
    if (net* ns = get_proc_task_net(i)) stat->nlink = ns->proc_net->nlink;
    return 0;
}

int proc_tgid_net_readdir(file* f, readdir_ctx* ctx) {
    net* ns = get_proc_task_net(file_inode(f));
    if (!ns) return -EINVAL;
    return proc_readdir_de(ns->proc_net, f, ctx);
}

// The namespace a file below some net directory belongs to.
net* file_net(inode* i) {
    proc_dir_entry* parent = PDE(i)->parent;
    return parent ? static_cast<net*>(parent->data) : nullptr;
}

int proc_net_ns_init(net* ns) {
    // Not linked under the root: only /proc/<pid>/net reaches it.
    proc_dir_entry* de = proc_create_unlinked("net", S_IFDIR | S_IRUGO | S_IXUGO, 2);
    if (!de) return -ENOMEM;
    de->data = ns;
    proc_dir_entry* stat = proc_mkdir_data("stat", 0, de, ns);
    if (!stat) {
        kfree(de);
        return -EEXIST;
    }
    ns->proc_net = de;
    ns->proc_net_stat = stat;
    return 0;
}

void proc_net_ns_exit(net* ns) {
    remove_proc_entry("stat", ns->proc_net);
    kfree(ns->proc_net);
    ns->proc_net = nullptr;
    ns->proc_net_stat = nullptr;
}

pernet_operations proc_net_ns_ops = {
    .list = LIST_HEAD_INIT(proc_net_ns_ops.list),
    .init = proc_net_ns_init,
    .exit = proc_net_ns_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

const inode_operations proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .getattr = proc_tgid_net_getattr,
};

const file_operations proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_net_readdir,
};

extern "C" {

int seq_open_net(inode* i, file* f, const seq_operations* ops, int size) {
    if (!file_net(i)) return -ENXIO;
    // The private block starts with the namespace link network files
    // expect; with one namespace it holds nothing.
    if (!__seq_open_private(f, ops, size)) return -ENOMEM;
    return 0;
}

int single_open_net(inode* i, file* f, int (*show)(seq_file*, void*)) {
    net* ns = file_net(i);
    if (!ns) return -ENXIO;
    return single_open(f, show, ns);
}

int seq_release_net(inode* i, file* f) { return seq_release_private(i, f); }

int single_release_net(inode* i, file* f) { return single_release(i, f); }

}  // extern "C"

void __init proc_net_init() {
    proc_symlink("net", nullptr, "self/net");
    if (register_pernet_subsys(&proc_net_ns_ops)) pr_err("proc: the network namespace's /proc/net is missing\n");
}
